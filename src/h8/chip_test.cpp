// H8/3003 chip tests: memory map, register rules, timers, pulse output, DMA,
// A/D converter and interrupt priority, with a flat board behind the chip.
#include "h8/chip.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "h8/flatbus.h"

namespace pelorin::h8 {
namespace {

constexpr uint32_t kOrigin = 0x1000;
constexpr uint32_t kHandler = 0x4000;

// A chip on a flat board running NOPs at 0x1000 with I clear; every vector
// points at kHandler (NOPs too).
struct Board {
  FlatBus board;
  std::unique_ptr<Chip> chip;
  std::vector<int> vectors;
  std::vector<std::pair<int, int>> portOut;
  std::vector<std::tuple<int, int, int>> tpcSteps;
  std::vector<int> sci;
  std::vector<std::pair<bool, uint32_t>> unknown;

  Board() {
    board.Put32(0, kOrigin);
    for (int v = 1; v < 64; v++) board.Put32(uint32_t(v) * 4, kHandler);
    chip = NewChip(&board);
    chip->User = this;
    chip->OnInterrupt = [](void* u, int v) { static_cast<Board*>(u)->vectors.push_back(v); };
    chip->PortOut = [](void* u, int p, uint8_t v) { static_cast<Board*>(u)->portOut.emplace_back(p, v); };
    chip->TPCStep = [](void* u, int c, int p, uint8_t v) { static_cast<Board*>(u)->tpcSteps.emplace_back(c, p, v); };
    chip->SCIOut = [](void* u, int, uint8_t v) { static_cast<Board*>(u)->sci.push_back(v); };
    chip->Reset();
    chip->CPU.CCR = 0;
  }
  void W(uint8_t r, uint8_t v) { chip->Write8(0xFFFF00u + r, v); }
  uint8_t R(uint8_t r) { return chip->Read8(0xFFFF00u + r); }
};

TEST(Chip3003, MemoryMapBoundaries) {
  Board b;
  b.board.mem[0xFFFF10] = 0x5A;
  b.board.mem[0xFFFD0F] = 0x6B;
  EXPECT_EQ(b.chip->Read8(0xFFFF10), 0x5A);
  EXPECT_EQ(b.chip->Read8(0xFFFD0F), 0x6B);
  b.chip->Write8(0xFFFF1B, 0x11);
  EXPECT_EQ(b.board.mem[0xFFFF1B], 0x11);
  for (uint32_t a : {0xFFFD10u, 0xFFFF0Fu}) {
    b.chip->Write8(a, 0x77);
    EXPECT_EQ(b.board.mem[a], 0);
    EXPECT_EQ(b.chip->Read8(a), 0x77);
  }
  b.chip->Write8(0xFFFF1C, 0x42);
  EXPECT_EQ(b.board.mem[0xFFFF1C], 0);
  EXPECT_EQ(b.chip->Reg(0xFFFF1C), 0x42);
  // Addresses are cut to 24 bits.
  EXPECT_EQ(b.chip->Read8(0x01FFFF10), 0x5A);
}

TEST(Chip3003, Presets) {
  Board b;
  EXPECT_EQ(b.chip->ClockHz, 16000000u);
  EXPECT_EQ(b.chip->Reg(0xA8), 0x18);
  EXPECT_EQ(b.chip->Reg(0xB4), 0x84);
  EXPECT_EQ(b.chip->Reg(0xBC), 0x84);
  EXPECT_EQ(b.chip->Reg(0xF1), 0x03);
  EXPECT_EQ(b.chip->Reg(0xF2), 0x0B);
  EXPECT_TRUE(b.chip->CPU.UE);
  for (uint8_t base : {0x64, 0x6E, 0x78, 0x82, 0x92}) {
    EXPECT_EQ(b.R(uint8_t(base + 6)), 0xFF);
    EXPECT_EQ(b.R(uint8_t(base + 9)), 0xFF);
  }
}

TEST(Chip3003, PortReadBack) {
  Board b;
  b.chip->PortIn = [](void*, int port) -> uint8_t { return port == 10 ? 0xA5 : 0x3C; };
  b.W(0xD1, 0x0F);  // port A direction
  b.W(0xD3, 0x3C);
  EXPECT_EQ(b.R(0xD3), 0xAC);
  b.W(0xCE, 0xFF);  // port 7 is input only
  EXPECT_EQ(b.R(0xCE), 0x3C);
  EXPECT_EQ(b.portOut, (std::vector<std::pair<int, int>>{{10, 0x3C}}));
  b.chip->PortIn = nullptr;
  b.W(0xD1, 0x00);
  EXPECT_EQ(b.R(0xD3), 0xFF);
}

TEST(Chip3003, WatchdogSerialAndFlagRegisters) {
  Board b;
  b.W(0xA8, 0x5A);
  b.W(0xA8, 0xA5);
  EXPECT_EQ(b.chip->Reg(0xA8), 0x18);
  b.W(0xA8, 0x19);
  EXPECT_EQ(b.chip->Reg(0xA8), 0x19);
  EXPECT_EQ(b.R(0xA9), 0);
  b.W(0xB4, 0x00);
  EXPECT_EQ(b.chip->Reg(0xB4), 0x84);
  b.W(0xB3, 0x41);
  EXPECT_EQ(b.sci, std::vector<int>{0x41});
  b.W(0x67, 0xFF);  // TSR flags can only be cleared
  EXPECT_EQ(b.chip->Reg(0x67), 0x00);
  b.W(0xF2, 0x03);
  EXPECT_FALSE(b.chip->CPU.UE);
}

TEST(Chip3003, UnknownBeforeAccess) {
  Board b;
  b.chip->Unknown = [](void* u, bool w, uint32_t a, uint8_t) { static_cast<Board*>(u)->unknown.emplace_back(w, a); };
  b.R(0x1C);
  b.W(0xF0, 1);
  b.R(0x20);  // modelled: silent
  b.W(0xE0, 1);
  EXPECT_EQ(b.unknown, (std::vector<std::pair<bool, uint32_t>>{{false, 0xFFFF1C}, {true, 0xFFFFF0}}));
}

TEST(Chip3003, NopAndSleepCycles) {
  Board b;
  b.board.Put16(kOrigin, 0x0180);  // SLEEP
  uint64_t c0 = b.chip->CPU.Cycles;
  b.chip->Run(1);
  EXPECT_EQ(b.chip->CPU.Cycles - c0, 4u);  // SLEEP word + chip
  c0 = b.chip->CPU.Cycles;
  b.chip->Run(3);
  EXPECT_EQ(b.chip->CPU.Cycles - c0, 18u);
  EXPECT_EQ(b.chip->CPU.PC, kOrigin + 2);
}

TEST(Chip3003, ITUChannel0EntersVector24) {
  Board b;
  b.W(0x64, 0x20);  // CCLR 01, prescaler 0
  b.W(0x66, 0x01);  // IMIEA
  b.W(0x6A, 0x00);
  b.W(0x6B, 0x10);  // GRA 0x0010
  b.W(0x60, 0x01);
  b.chip->Run(3);  // 3 NOPs, 12 counts
  EXPECT_EQ(b.R(0x69), 12);
  EXPECT_EQ(b.chip->Reg(0x67) & 1, 0);
  b.chip->Run(1);  // 16th count: IMFA and clear
  EXPECT_EQ(b.chip->Reg(0x67) & 1, 1);
  EXPECT_EQ(b.R(0x69), 0);
  EXPECT_TRUE(b.vectors.empty());
  uint64_t c0 = b.chip->CPU.Cycles;
  b.chip->Run(1);
  EXPECT_EQ(b.vectors, std::vector<int>{24});
  EXPECT_EQ(b.chip->CPU.PC, kHandler + 2);
  EXPECT_EQ(b.chip->CPU.Cycles - c0, 16u + 4);
}

TEST(Chip3003, ITUWrapAndCompareB) {
  Board b;
  b.W(0x64, 0x40);  // CCLR 10 (GRB), every cycle
  b.W(0x68, 0xFF);
  b.W(0x69, 0xF0);  // TCNT 0xFFF0; GRA stays 0xFFFF
  b.W(0x6C, 0x00);
  b.W(0x6D, 0x02);  // GRB 2
  b.W(0x60, 0x01);
  b.chip->Run(3);  // 12 counts
  EXPECT_EQ(b.R(0x68), 0xFF);
  EXPECT_EQ(b.R(0x69), 0xFC);
  EXPECT_EQ(b.chip->Reg(0x67), 0x00);
  b.chip->Run(1);  // 0xFFFF (IMFA), then the wrap to 0 (OVF)
  EXPECT_EQ(b.chip->Reg(0x67), 0x05);
  EXPECT_EQ(b.R(0x69), 0x00);
  b.chip->Run(1);  // 2 (IMFB, cleared), then 2 again (cleared)
  EXPECT_EQ(b.chip->Reg(0x67), 0x07);
  EXPECT_EQ(b.R(0x68), 0x00);
  EXPECT_EQ(b.R(0x69), 0x00);
  b.chip->Run(1);  // 1, 2 (cleared), 1, 2 (cleared)
  EXPECT_EQ(b.R(0x69), 0x00);
  b.W(0x60, 0x00);  // stopped: no counting
  b.chip->Run(2);
  EXPECT_EQ(b.R(0x69), 0x00);
}

TEST(Chip3003, InterruptPriority) {
  {  // two priority-0 sources: the lower vector
    Board b;
    b.W(0xBA, 0x80);  // SCI1 TXI, 58
    b.W(0xB2, 0x80);  // SCI0 TXI, 54
    b.chip->Run(1);
    EXPECT_EQ(b.vectors, std::vector<int>{54});
  }
  {  // priority 1 wins over a lower-numbered priority 0
    Board b;
    b.W(0xB2, 0x80);
    b.W(0xBA, 0x80);
    b.W(0xF9, 0x04);  // IPRB bit 2: SCI1
    b.chip->Run(1);
    EXPECT_EQ(b.vectors, std::vector<int>{58});
  }
  {  // UE = 0, I set, UI clear: only priority 1
    Board b;
    b.W(0xF2, 0x03);
    b.chip->CPU.CCR = kFlagI;
    b.W(0xB2, 0x80);
    b.chip->Run(1);
    EXPECT_TRUE(b.vectors.empty());
    b.W(0xBA, 0x80);
    b.W(0xF9, 0x04);
    b.chip->Run(1);
    EXPECT_EQ(b.vectors, std::vector<int>{58});
    // Entry set UI too (UE false): nothing more is taken.
    b.chip->Run(1);
    EXPECT_EQ(b.vectors.size(), 1u);
  }
  {  // UE = 1 and I set: nothing
    Board b;
    b.chip->CPU.CCR = kFlagI;
    b.W(0xBA, 0x80);
    b.W(0xF9, 0x04);
    b.chip->Run(1);
    EXPECT_TRUE(b.vectors.empty());
  }
}

TEST(Chip3003, AnalogConversion) {
  Board b;
  b.chip->CPU.Cycles = 1000;
  b.W(0xE8, 0x21);  // ADST, channel 1
  b.chip->CPU.Cycles = 1133;
  EXPECT_EQ(b.R(0xE8) & 0x80, 0);
  b.chip->CPU.Cycles = 1134;
  EXPECT_EQ(b.R(0xE8), 0x81);  // ADF set, ADST cleared
  EXPECT_EQ(b.R(0xE2), 0x80);
  EXPECT_EQ(b.R(0xE3), 0x00);
  b.W(0xE8, 0x01);  // clearing ADF
  EXPECT_EQ(b.R(0xE8), 0x01);
  b.chip->ADC = [](void*, int ch) -> uint16_t { return uint16_t(0xFC00 | (ch == 5 ? 0x2FF : 0x001)); };
  b.W(0xE8, 0x35);  // scan 4..5
  b.chip->CPU.Cycles += 134;
  EXPECT_EQ(b.R(0xE8), 0xB5);  // scan keeps ADST
  EXPECT_EQ(b.R(0xE0), 0x00);
  EXPECT_EQ(b.R(0xE1), 0x40);
  EXPECT_EQ(b.R(0xE2), 0xBF);
  EXPECT_EQ(b.R(0xE3), 0xC0);
}

TEST(Chip3003, EdgeAndLevelIRQ) {
  {
    Board b;
    b.W(0xF4, 0x01);  // IRQ0 edge, IRQ1 level
    b.W(0xF5, 0x03);
    b.chip->SetIRQ(1, true);
    b.chip->SetIRQ(1, false);
    b.chip->Run(1);
    EXPECT_TRUE(b.vectors.empty());
    b.chip->SetIRQ(0, true);
    b.chip->SetIRQ(0, false);
    b.chip->Run(1);
    EXPECT_EQ(b.vectors, std::vector<int>{12});
    EXPECT_EQ(b.chip->Reg(0xF6) & 1, 0);
    b.chip->CPU.CCR = 0;
    b.chip->Run(2);
    EXPECT_EQ(b.vectors.size(), 1u);
  }
  {  // a level held across a tick is taken
    Board b;
    b.W(0xF5, 0x02);
    b.chip->SetIRQ(1, true);
    b.chip->Run(2);
    EXPECT_EQ(b.vectors, std::vector<int>{13});
  }
}

TEST(Chip3003, PulseOutput) {
  Board b;
  b.W(0xA1, 0x00);  // every group triggered by channel 0
  b.W(0xA3, 0xFF);
  b.W(0xA5, 0x5A);
  b.W(0xA2, 0x00);
  b.W(0x64, 0x20);
  b.W(0x6A, 0x00);
  b.W(0x6B, 0x04);
  b.W(0x60, 0x01);
  b.chip->Run(1);  // 4 counts: match
  EXPECT_EQ(b.chip->Reg(0xD3), 0x5A);
  // Each group that changes the port reports it.
  EXPECT_EQ(b.portOut, (std::vector<std::pair<int, int>>{{10, 0x0A}, {10, 0x5A}}));
  b.chip->Run(1);  // same value: TPCStep again, no PortOut
  EXPECT_EQ(b.portOut.size(), 2u);
  EXPECT_EQ(b.tpcSteps, (std::vector<std::tuple<int, int, int>>{{0, 10, 0x5A}, {0, 10, 0x5A}}));
  // Group 1 moves to channel 1: group 0 now takes its data from 0xA7.
  b.W(0xA1, 0x04);
  b.W(0xA7, 0x03);
  b.chip->Run(1);
  EXPECT_EQ(b.chip->Reg(0xD3), 0x53);
}

TEST(Chip3003, ShortDMAOnCompareMatch) {
  Board b;
  b.board.Load(0x2000, std::vector<uint8_t>{0x11, 0x22});
  b.W(0x21, 0x00);
  b.W(0x22, 0x20);
  b.W(0x23, 0x00);  // MAR 0x2000
  b.W(0x24, 0x00);
  b.W(0x25, 0x02);  // ETCR 2
  b.W(0x26, 0xB3);  // IOAR: TDR0
  b.W(0x27, 0x80);  // DTE, byte, increment, source IMIA0
  b.W(0x64, 0x20);
  b.W(0x66, 0x01);  // IMIEA: no interrupt while DMA waits
  b.W(0x6A, 0x00);
  b.W(0x6B, 0x04);
  b.W(0x60, 0x01);
  uint64_t c0 = b.chip->CPU.Cycles;
  b.chip->Run(1);
  EXPECT_EQ(b.chip->CPU.Cycles - c0, 4u + 4);
  EXPECT_EQ(b.sci, std::vector<int>{0x11});
  EXPECT_EQ(b.chip->Reg(0x67) & 1, 0);
  b.chip->Run(1);
  EXPECT_EQ(b.sci, (std::vector<int>{0x11, 0x22}));
  EXPECT_EQ(b.chip->Reg(0x27) & 0x80, 0);
  EXPECT_TRUE(b.vectors.empty());
  b.chip->Run(2);  // DMA done: IMIA is a source again
  EXPECT_EQ(b.vectors, std::vector<int>{24});
}

TEST(Chip3003, AutoRequestInsideDTCRWrite) {
  Board b;
  for (int i = 0; i < 0x100; i++) b.board.mem[0x20000 + i] = uint8_t(i);
  b.W(0x21, 0x02);
  b.W(0x22, 0x00);
  b.W(0x23, 0x00);  // MARA 0x020000
  b.W(0x24, 0x01);
  b.W(0x25, 0x00);  // ETCRA 0x0100
  b.W(0x29, 0x03);
  b.W(0x2A, 0x00);
  b.W(0x2B, 0x00);  // MARB 0x030000
  b.W(0x2F, 0x90);  // DTME, destination increments, auto-request
  uint64_t c0 = b.chip->CPU.Cycles;
  b.W(0x27, 0x96);  // DTE, source increments, full address, normal
  EXPECT_EQ(b.chip->CPU.Cycles - c0, 1024u);
  for (int i = 0; i < 0x100; i++) ASSERT_EQ(b.board.mem[0x30000 + i], uint8_t(i));
  EXPECT_EQ(b.chip->Reg(0x27) & 0x80, 0);
  EXPECT_EQ(b.chip->Reg(0x22), 0x01);
  EXPECT_EQ(b.chip->Reg(0x2A), 0x01);
}

TEST(Chip3003, RunReportsIllegal) {
  Board b;
  b.board.Put16(kOrigin + 2, 0x0001);
  try {
    b.chip->Run(10);
    FAIL() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(std::string(e.what()), "illegal instruction [0001] at 001002");
  }
  uint64_t c = b.chip->CPU.Cycles;
  EXPECT_THROW(b.chip->Run(1), base::Error);
  EXPECT_EQ(b.chip->CPU.Cycles, c);
}

TEST(Chip3003, String) {
  Board b;
  b.W(0x60, 0x1F);
  b.W(0xF5, 0x81);
  b.chip->CPU.PC = 0x123456;
  b.chip->CPU.ER[7] = 0xFFFF00;
  EXPECT_EQ(b.chip->String(),
            "PC=123456 CCR=00 ER0=00000000 ER1=00000000 ER2=00000000 ER3=00000000 ER4=00000000 "
            "ER5=00000000 ER6=00000000 SP=00ffff00 TSTR=1f IER=81 ISR=00");
}

}  // namespace
}  // namespace pelorin::h8
