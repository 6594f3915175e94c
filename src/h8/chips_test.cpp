// H8S chip tests (H8S/2357 and H8S/2633 layouts): memory maps, register
// rules, TPU, TMR, interrupt levels and mode 2, DTC, DMAC and A/D.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "h8/chip.h"
#include "h8/flatbus.h"

namespace pelorin::h8 {
namespace {

constexpr uint32_t kOrigin = 0x1000;
constexpr uint32_t kHandler = 0x4000;

struct SBoard {
  FlatBus board;
  std::unique_ptr<Chip> chip;
  const Layout& l;
  std::vector<int> vectors;
  std::vector<int> dtcs;

  explicit SBoard(const Layout& layout) : l(layout) {
    board.Put32(0, kOrigin);
    for (int v = 1; v < 128; v++) board.Put32(uint32_t(v) * 4, kHandler);
    chip = NewChipS(&board, layout);
    chip->User = this;
    chip->OnInterrupt = [](void* u, int v) { static_cast<SBoard*>(u)->vectors.push_back(v); };
    chip->OnDTC = [](void* u, int v) { static_cast<SBoard*>(u)->dtcs.push_back(v); };
    chip->Reset();
    chip->CPU.CCR = 0;
    chip->CPU.ER[7] = 0xFFEF00;  // on-chip RAM in both layouts
  }
  void W(uint32_t a, uint8_t v) { chip->Write8(0xFF0000u + a, v); }
  void W16(uint32_t a, uint16_t v) {
    W(a, uint8_t(v >> 8));
    W(a + 1, uint8_t(v));
  }
  uint8_t R(uint32_t a) { return chip->Read8(0xFF0000u + a); }
  uint16_t R16(uint32_t a) { return uint16_t((R(a) << 8) | R(a + 1)); }
};

TEST(ChipS, MemoryMaps) {
  {
    SBoard b(H8S2357);
    b.board.mem[0xFFDBFF] = 0x5A;
    EXPECT_EQ(b.chip->Read8(0xFFDBFF), 0x5A);
    for (uint32_t a : {0xFFDC00u, 0xFFFBFFu}) {
      b.chip->Write8(a, 0x77);
      EXPECT_EQ(b.board.mem[a], 0);
      EXPECT_EQ(b.chip->Read8(a), 0x77);
    }
    b.chip->Write8(0xFFFC00, 0x42);
    EXPECT_EQ(b.board.mem[0xFFFC00], 0);
    EXPECT_EQ(b.chip->Reg(0xFFFC00), 0x42);
  }
  {
    SBoard b(H8S2633);
    b.board.mem[0xFFEFC0] = 0x5A;
    b.board.mem[0xFFAFFF] = 0x6B;
    EXPECT_EQ(b.chip->Read8(0xFFEFC0), 0x5A);
    EXPECT_EQ(b.chip->Read8(0xFFAFFF), 0x6B);
    for (uint32_t a : {0xFFB000u, 0xFFEFBFu}) {
      b.chip->Write8(a, 0x77);
      EXPECT_EQ(b.board.mem[a], 0);
      EXPECT_EQ(b.chip->Read8(a), 0x77);
    }
    // Between RAM end and the register file: the board.
    b.chip->Write8(0xFFF000, 0x33);
    EXPECT_EQ(b.board.mem[0xFFF000], 0x33);
  }
}

TEST(ChipS, Presets) {
  for (const Layout* l : {&H8S2357, &H8S2633}) {
    SBoard b(*l);
    SCOPED_TRACE(std::string(l->Name));
    EXPECT_EQ(b.chip->ClockHz, l->ClockHz);
    EXPECT_TRUE(b.chip->CPU.UE);
    EXPECT_TRUE(b.chip->CPU.H8S);
    EXPECT_FALSE(b.chip->CPU.IntMode2);
    EXPECT_EQ(b.chip->CPU.EXR, 7);
    for (int i = 0; i < 11; i++) EXPECT_EQ(b.R(l->IPR + i), 0x77);
    for (int i = 0; i < 6; i++) {
      EXPECT_EQ(b.R(l->TPU[i] + 5), 0xC0);
      EXPECT_EQ(b.R16(l->TPU[i] + 8), 0xFFFF);
      EXPECT_EQ(b.R16(l->TPU[i] + 10), 0xFFFF);
      EXPECT_EQ(b.R16(l->TPU[i] + 14), (i == 0 || i == 3) ? 0xFFFF : 0);
    }
    for (uint16_t sci : l->SCI) {
      EXPECT_EQ(b.R(sci + 4), 0x84);
      b.W(sci + 4, 0x00);
      EXPECT_EQ(b.R(sci + 4), 0x84);
    }
    EXPECT_EQ(b.R(l->SYSCR), 0x01);
  }
  EXPECT_EQ(H8S2357.Name, "H8S/2357");
  EXPECT_EQ(H8S2633.Name, "H8S/2633");
}

TEST(ChipS, TSRFlagsOnlyClear) {
  SBoard b(H8S2357);
  const uint16_t t0 = b.l.TPU[0];
  b.W16(t0 + 6, 0xFFF0);
  b.W16(t0 + 14, 0x1234);  // TGRD below TCNT: not matched
  b.W(t0, 0x01);           // TPSC 1: every 4 cycles
  b.W(b.l.TSTR, 0x01);
  b.chip->Run(15);  // 15 NOPs, 15 counts
  EXPECT_EQ(b.R16(t0 + 6), 0xFFFF);
  EXPECT_EQ(b.R(t0 + 5), 0xC7);
  b.W(t0 + 5, 0x00);
  EXPECT_EQ(b.R(t0 + 5), 0xC0);
}

TEST(ChipS, TPUWrapAndClear) {
  for (bool cclr : {false, true}) {
    SCOPED_TRACE(cclr ? "CCLR=1" : "no clear");
    SBoard b(H8S2633);
    const uint16_t t0 = b.l.TPU[0];
    b.W16(t0 + 6, 0xFFF0);
    b.W(t0, uint8_t((cclr ? 0x20 : 0x00) | 0x01));
    b.W(b.l.TSTR, 0x01);
    b.chip->Run(15);
    EXPECT_EQ(b.R(t0 + 5), 0xCF);
    EXPECT_EQ(b.R16(t0 + 6), cclr ? 0x0000 : 0xFFFF);
    b.chip->Run(1);
    EXPECT_EQ(b.R16(t0 + 6), cclr ? 0x0001 : 0x0000);
    EXPECT_EQ(b.R(t0 + 5), cclr ? 0xCF : 0xDF);
  }
}

TEST(ChipS, PerChannelPrescalers) {
  SBoard b(H8S2357);
  b.W(b.l.TPU[0], 0x06);
  b.W(b.l.TPU[1], 0x06);
  b.W(b.l.TSTR, 0x03);
  b.chip->Run(63);  // 252 cycles
  EXPECT_EQ(b.R16(b.l.TPU[1] + 6), 0);
  b.chip->Run(1);  // 256
  EXPECT_EQ(b.R16(b.l.TPU[1] + 6), 1);
  b.chip->Run(64);
  EXPECT_EQ(b.R16(b.l.TPU[1] + 6), 2);
  EXPECT_EQ(b.R16(b.l.TPU[0] + 6), 0);
}

TEST(ChipS, EightBitTimer) {
  SBoard b(H8S2357);
  const uint16_t t = b.l.TMR;
  b.W(t + 4, 2);     // TCORA0
  b.W(t, 0x09);      // CCLR 1, every 8 cycles
  b.chip->Run(4);    // 16 cycles, 2 counts
  EXPECT_EQ(b.R(t + 2) & 0x40, 0x40);
  EXPECT_EQ(b.R(t + 8), 0);
  b.W(t + 2, 0x00);  // flags only clear
  EXPECT_EQ(b.R(t + 2), 0x00);
}

TEST(ChipS, Mode2Levels) {
  auto setup = [](SBoard& b, uint8_t level, uint8_t exr) {
    b.W(b.l.SYSCR, 0x21);  // interrupt control mode 2
    b.W(b.l.IPR, uint8_t(level << 4));
    b.W(b.l.IER, 0x01);
    b.chip->SetIRQ(0, true);  // level-sensitive IRQ0
    b.chip->CPU.EXR = exr;
  };
  {
    SBoard b(H8S2357);
    setup(b, 6, 0x85);
    EXPECT_TRUE(b.chip->CPU.IntMode2);
    uint64_t c0 = b.chip->CPU.Cycles;
    b.chip->Run(1);
    EXPECT_EQ(b.vectors, std::vector<int>{16});
    EXPECT_EQ(b.chip->CPU.EXR, 0x06);
    EXPECT_EQ(b.chip->CPU.Cycles - c0, 18u + 4);
    const uint32_t sp = b.chip->CPU.ER[7];
    EXPECT_EQ(sp, 0xFFEEFAu);
    EXPECT_EQ(b.chip->Read8(sp), 0x85);  // EXR word below CCR and PC
    EXPECT_EQ(b.chip->Read8(sp + 2), 0x00);  // CCR as it was
  }
  {
    SBoard b(H8S2357);
    setup(b, 5, 0x05);
    b.chip->Run(2);
    EXPECT_TRUE(b.vectors.empty());
  }
  {
    SBoard b(H8S2357);
    setup(b, 7, 0x07);
    b.chip->Run(1);
    EXPECT_EQ(b.vectors, std::vector<int>{16});
  }
  {
    SBoard b(H8S2357);
    setup(b, 0, 0x00);
    b.chip->Run(2);
    EXPECT_TRUE(b.vectors.empty());
    b.W(b.l.SYSCR, 0x01);  // mode 0, I clear: level 0 is taken
    b.chip->Run(1);
    EXPECT_EQ(b.vectors, std::vector<int>{16});
  }
}

TEST(ChipS, IRQSense) {
  SBoard b(H8S2633);
  b.W(b.l.ISCRH + 1, 0x09);  // IRQ0 falling (1), IRQ1 rising (2)
  b.chip->SetIRQ(0, true);
  EXPECT_EQ(b.R(b.l.ISR) & 1, 1);
  b.chip->SetIRQ(1, true);
  EXPECT_EQ(b.R(b.l.ISR) & 2, 0);
  b.chip->SetIRQ(1, false);
  EXPECT_EQ(b.R(b.l.ISR) & 2, 2);
  b.W(b.l.ISR, 0x00);
  b.chip->SetIRQ(2, true);  // level: follows the line
  EXPECT_EQ(b.R(b.l.ISR), 0x04);
  b.chip->SetIRQ(2, false);
  EXPECT_EQ(b.R(b.l.ISR), 0x00);
  // Taking an edge IRQ clears its flag.
  b.W(b.l.IER, 0x01);
  b.chip->SetIRQ(0, false);
  b.chip->SetIRQ(0, true);
  b.chip->Run(1);
  EXPECT_EQ(b.vectors, std::vector<int>{16});
  EXPECT_EQ(b.R(b.l.ISR) & 1, 0);
}

TEST(ChipS, DTCServesTPUCompare) {
  SBoard b(H8S2357);
  const uint16_t t0 = b.l.TPU[0];
  // Register information for vector 32 at 0xFFEC00 (on-chip RAM).
  b.board.Put16(0x400 + 2 * 32, 0xEC00);
  b.chip->Write8(0xFFEC00, 0x80);  // MRA: source increments, normal, byte
  b.chip->Write8(0xFFEC01, 0x00);
  b.chip->Write8(0xFFEC02, 0x20);
  b.chip->Write8(0xFFEC03, 0x00);  // SAR 0x002000
  b.chip->Write8(0xFFEC04, 0x00);  // MRB
  b.chip->Write8(0xFFEC05, 0x00);
  b.chip->Write8(0xFFEC06, 0x30);
  b.chip->Write8(0xFFEC07, 0x00);  // DAR 0x003000
  b.chip->Write8(0xFFEC08, 0x00);
  b.chip->Write8(0xFFEC09, 0x03);  // CRA 3
  b.board.Load(0x2000, std::vector<uint8_t>{0xA1, 0xA2, 0xA3});
  b.W(b.l.DTCER + 1, 0x20);  // DTCE for vector 32
  b.W16(t0 + 8, 1);          // TGRA
  b.W(t0, 0x23);             // CCLR 1, every 64 cycles
  b.W(t0 + 4, 0x01);         // TGIEA
  b.W(b.l.TSTR, 0x01);
  for (int i = 0; i < 3; i++) {
    for (int k = 0; k < 40 && !(b.R(t0 + 5) & 1); k++) b.chip->Run(1);
    EXPECT_EQ(b.R(t0 + 5) & 1, 1);
    EXPECT_EQ(b.dtcs.size(), size_t(i));
    b.chip->Run(1);  // the DTC serves it
    EXPECT_EQ(b.dtcs.size(), size_t(i + 1));
    if (i < 2) {
      EXPECT_TRUE(b.vectors.empty());
      EXPECT_EQ(b.R(t0 + 5) & 1, 0);
    }
  }
  EXPECT_EQ(b.board.mem[0x3000], 0xA3);  // fixed destination, last byte
  EXPECT_EQ(b.R(b.l.DTCER + 1) & 0x20, 0);
  EXPECT_EQ(b.vectors, std::vector<int>{32});
  EXPECT_EQ(b.chip->Read8(0xFFEC03), 0x03);  // SAR written back
  EXPECT_EQ(b.chip->Read8(0xFFEC09), 0x00);
}

TEST(ChipS, ADCEndThroughDMAC) {
  SBoard b(H8S2357);
  const uint16_t d = b.l.DMACR;
  b.W(0xFEE1, 0x00);
  b.W16(0xFEE2, 0x2000);          // MAR0A
  b.W16(0xFEE4, b.l.ADDRA);       // IOAR0A
  b.W16(0xFEE6, 1);               // ETCR0A
  b.W(d, 0x11);                   // byte, I/O to memory, source 1 (A/D)
  b.W(d + 4, 0x01);               // DTA0A
  b.W(d + 5, 0x10);               // DTE0A
  b.W(b.l.ADDRA + 8, 0x60);       // ADIE, ADST, channel 0
  b.chip->Run(50);                // 200 cycles
  EXPECT_EQ(b.board.mem[0x2000], 0xFF);
  EXPECT_EQ(b.R(b.l.ADDRA + 8) & 0xA0, 0);  // ADF cleared, ADST cleared
  EXPECT_EQ(b.R(d + 5) & 0x10, 0);          // ETCR ran out
  b.chip->Run(2);
  EXPECT_TRUE(b.vectors.empty());
}

TEST(ChipS, ADCWithoutCallbackReadsFullScale) {
  SBoard b(H8S2633);
  b.W(b.l.ADDRA + 8, 0x23);
  b.chip->CPU.Cycles += 200;
  EXPECT_EQ(b.R(b.l.ADDRA + 8), 0x83);
  EXPECT_EQ(b.R(b.l.ADDRA + 6), 0xFF);
  EXPECT_EQ(b.R(b.l.ADDRA + 7), 0xC0);
}

TEST(ChipS, FullAddressAutoRequest) {
  SBoard b(H8S2633);
  const uint16_t d = b.l.DMACR;
  for (int i = 0; i < 16; i++) b.board.mem[0x20000 + i] = uint8_t(0x40 + i);
  b.W(0xFEE1, 0x02);
  b.W16(0xFEE2, 0x0000);  // MARA
  b.W16(0xFEE6, 16);      // ETCRA
  b.W(0xFEE9, 0x03);
  b.W16(0xFEEA, 0x0000);  // MARB
  b.W(d + 4, 0x40);       // FAE0
  b.W(d, 0x20);           // source moves, byte
  b.W(d + 1, 0x26);       // destination moves, auto-request
  uint64_t c0 = b.chip->CPU.Cycles;
  b.W(d + 5, 0x30);  // DTE, DTME
  EXPECT_EQ(b.chip->CPU.Cycles - c0, 32u);
  for (int i = 0; i < 16; i++) EXPECT_EQ(b.board.mem[0x30000 + i], 0x40 + i);
  EXPECT_EQ(b.R16(0xFEE6), 0);
  EXPECT_EQ(b.R16(0xFEE2), 0x0010);
  EXPECT_EQ(b.R16(0xFEEA), 0x0010);
  EXPECT_EQ(b.R(d + 5) & 0x10, 0);
}

TEST(ChipS, WatchdogIgnoredAndPorts) {
  SBoard b(H8S2357);
  b.W(b.l.WDT, 0x5A);
  EXPECT_EQ(b.R(b.l.WDT), 0x00);
  b.chip->PortIn = [](void*, int port) -> uint8_t { return port == 3 ? 0xA5 : 0; };
  b.W(b.l.DDR + 2, 0x0F);
  b.W(b.l.DR + 2, 0x3C);
  EXPECT_EQ(b.R(b.l.PORT + 2), 0xAC);
}

TEST(ChipS, PulseGenerator) {
  SBoard b(H8S2357);
  std::vector<std::tuple<int, int, int>> steps;
  b.chip->User = &steps;
  b.chip->TPCStep = [](void* u, int c, int p, uint8_t v) {
    static_cast<std::vector<std::tuple<int, int, int>>*>(u)->emplace_back(c, p, v);
  };
  const uint16_t p = b.l.PPG;
  b.W(p, 0x00);      // every group triggered by channel 0
  b.W(p + 3, 0xFF);  // NDERL
  b.W(p + 7, 0x5A);  // NDRL
  const uint16_t t0 = b.l.TPU[0];
  b.W16(t0 + 8, 4);
  b.W(t0, 0x20);
  b.W(b.l.TSTR, 0x01);
  b.chip->Run(1);
  EXPECT_EQ(b.R(p + 5), 0x5A);  // PODRL
  EXPECT_EQ(steps, (std::vector<std::tuple<int, int, int>>{{0, 1, 0x5A}}));
  b.W(p, 0x04);      // group 1 to channel 1: group 0 takes the second NDRL
  b.W(p + 9, 0x03);
  b.chip->Run(1);
  EXPECT_EQ(b.R(p + 5), 0x53);
}

TEST(ChipS, DTCBlockMode) {
  SBoard b(H8S2357);
  b.board.Put16(0x400 + 2 * 16, 0xEC00);
  const uint8_t rec[12] = {0xAA, 0x00, 0x20, 0x00, 0x00, 0x00, 0x30, 0x00, 0x04, 0x00, 0x00, 0x02};
  for (int i = 0; i < 12; i++) b.chip->Write8(0xFFEC00u + uint32_t(i), rec[i]);
  b.board.Load(0x2000, std::vector<uint8_t>{1, 2, 3, 4});
  b.W(b.l.DTCER, 0x80);       // DTCE for IRQ0
  b.W(b.l.ISCRH + 1, 0x01);  // IRQ0 falling edge
  b.W(b.l.IER, 0x01);
  b.chip->SetIRQ(0, true);
  b.chip->Run(1);
  EXPECT_EQ(b.board.Get32(0x3000), 0x01020304u);
  EXPECT_EQ(b.R(b.l.ISR) & 1, 0);  // served: the request is cleared
  EXPECT_TRUE(b.vectors.empty());
  EXPECT_EQ(b.chip->Read8(0xFFEC03), 0x00);  // block source restored
  EXPECT_EQ(b.chip->Read8(0xFFEC07), 0x04);  // destination moved on
  b.chip->SetIRQ(0, false);
  b.chip->SetIRQ(0, true);
  b.chip->Run(1);  // the last block: DTCE cleared, the CPU takes IRQ0
  EXPECT_EQ(b.board.Get32(0x3004), 0x01020304u);
  EXPECT_EQ(b.R(b.l.DTCER), 0x00);
  EXPECT_EQ(b.vectors, std::vector<int>{16});
  EXPECT_EQ(b.dtcs, (std::vector<int>{16, 16}));
}

TEST(ChipS, DMACRepeatMode) {
  SBoard b(H8S2357);
  const uint16_t d = b.l.DMACR;
  b.W(0xFEE1, 0x00);
  b.W16(0xFEE2, 0x2000);
  b.W16(0xFEE4, b.l.ADDRA);
  b.W(0xFEE6, 2);  // ETCRH: reload value
  b.W(0xFEE7, 2);  // ETCRL: count
  b.W(d, 0x31);    // byte, repeat, I/O to memory, source 1
  b.W(d + 4, 0x01);
  b.W(d + 5, 0x10);
  b.chip->ADC = [](void*, int) -> uint16_t { return 0x3FC; };
  const uint16_t wantMar[3] = {0x2001, 0x2000, 0x2001};
  for (int i = 0; i < 3; i++) {
    b.W(b.l.ADDRA + 8, 0x20);
    b.chip->CPU.Cycles += 200;
    EXPECT_EQ(b.R(b.l.ADDRA + 8) & 0x80, 0);  // DTA: ADF cleared
    EXPECT_EQ(b.R16(0xFEE2), wantMar[i]);
  }
  EXPECT_EQ(b.board.mem[0x2000], 0xFF);
  EXPECT_EQ(b.R(d + 5) & 0x10, 0x10);  // repeat mode never ends
}

TEST(ChipS, WriteCallbacksAndUnknown) {
  SBoard b(H8S2633);
  struct Seen {
    std::vector<std::pair<int, int>> trace;
    std::vector<uint32_t> writes;
    std::vector<std::pair<bool, uint32_t>> unknown;
  } seen;
  b.chip->User = &seen;
  b.chip->IOTrace = [](void* u, uint8_t r, uint8_t v) { static_cast<Seen*>(u)->trace.emplace_back(r, v); };
  b.chip->IOWrite = [](void* u, uint32_t a, uint8_t) { static_cast<Seen*>(u)->writes.push_back(a); };
  b.chip->Unknown = [](void* u, bool w, uint32_t a, uint8_t) { static_cast<Seen*>(u)->unknown.emplace_back(w, a); };
  b.W(0xFC10, 0x12);  // below every Known range of the H8S/2633
  b.R(0xFC10);
  b.W(0xFF10, 0x34);  // TPU channel 0 block: known
  b.R(0xFE26);        // PPG: known
  EXPECT_EQ(seen.trace, (std::vector<std::pair<int, int>>{{0x10, 0x12}, {0x10, 0x34}}));
  EXPECT_EQ(seen.writes, (std::vector<uint32_t>{0xFFFC10, 0xFFFF10}));
  EXPECT_EQ(seen.unknown, (std::vector<std::pair<bool, uint32_t>>{{true, 0xFFFC10}, {false, 0xFFFC10}}));
  EXPECT_EQ(b.R(0xFC10), 0x12);  // unknown registers are storage
}

TEST(ChipS, EightBitTimerCompareBAndOverflow) {
  SBoard b(H8S2357);
  const uint16_t t = b.l.TMR;
  b.W(t + 1, 0x11);   // channel 1: CCLR 2, every 8 cycles
  b.W(t + 7, 0x02);   // TCORB1
  b.W(t + 5, 0xFF);   // TCORA1 out of the way
  b.chip->Run(4);     // 2 counts: CMFB, cleared
  EXPECT_EQ(b.R(t + 3) & 0x80, 0x80);
  EXPECT_EQ(b.R(t + 9), 0);
  b.W(t + 1, 0x01);   // no clearing: count to the overflow
  b.W(t + 9, 0xFE);
  b.chip->Run(4);     // 0xFF, then 0x00 with OVF
  EXPECT_EQ(b.R(t + 3) & 0x20, 0x20);
  EXPECT_EQ(b.R(t + 9), 0x00);
}

TEST(ChipS, String) {
  SBoard b(H8S2357);
  b.W(b.l.TSTR, 0x05);
  b.W(b.l.IER, 0x80);
  b.chip->CPU.PC = 0x001000;
  EXPECT_EQ(b.chip->String(),
            "PC=001000 CCR=00 ER0=00000000 ER1=00000000 ER2=00000000 ER3=00000000 ER4=00000000 "
            "ER5=00000000 ER6=00000000 SP=00ffef00 EXR=07 TSTR=05 IER=80 ISR=00");
}

}  // namespace
}  // namespace pelorin::h8
