// The H8/3003 chip: memory map, I/O registers, ITU timers and pulse output
// (TPC), DMA controller, A/D converter, serial transmit and interrupts. The
// H8S forms of the same operations live in chip_s.cpp and take over when the
// chip has its H8S state.
//
// Registers are addressed by the low byte of 0xFFFF00 + r, as in the H8/3003
// hardware manual.
#include "h8/chip.h"

#include <algorithm>

#include "base/format.h"
#include "h8/chip_s.h"

namespace pelorin::h8 {
namespace {

// The 512 bytes of RAM end at 0xFFFF10 and the registers start at 0xFFFF1C; the twelve addresses
// between them go to the board.
constexpr uint32_t kRAMBase = 0xFFFD10;
constexpr uint32_t kRAMEnd = 0xFFFF10;  // exclusive
constexpr uint32_t kRegBase = 0xFFFF1C;

constexpr uint8_t kTSTR = 0x60;
constexpr uint8_t kTPCR = 0xA1;
constexpr uint8_t kNDERB = 0xA2, kNDERA = 0xA3, kNDRB = 0xA4, kNDRA = 0xA5, kNDRB2 = 0xA6, kNDRA2 = 0xA7;
constexpr uint8_t kWdtTCSR = 0xA8, kWdtTCNT = 0xA9;
constexpr uint8_t kSCR0 = 0xB2, kTDR0 = 0xB3, kSSR0 = 0xB4;
constexpr uint8_t kSCR1 = 0xBA, kTDR1 = 0xBB, kSSR1 = 0xBC;
constexpr uint8_t kPortA = 0xD3, kPortB = 0xD6;
constexpr uint8_t kADDRA = 0xE0, kADCSR = 0xE8;
constexpr uint8_t kMDCR = 0xF1, kSYSCR = 0xF2, kISCR = 0xF4, kIER = 0xF5, kISR = 0xF6, kIPRA = 0xF8, kIPRB = 0xF9;

// Offsets from each base as used below: +0 control, +2 interrupt enables, +3 status flags, +4/+5
// counter, +6/+7 GRA, +8/+9 GRB, high byte first.
constexpr std::array<uint8_t, 5> kITUBase = {0x64, 0x6E, 0x78, 0x82, 0x92};

// Port data register -> port number and direction register (0: input only).
struct PortInfo {
  uint8_t dr, port, ddr;
};
constexpr std::array<PortInfo, 9> kPorts = {{
    {0xC7, 4, 0xC5},
    {0xCA, 5, 0xC8},
    {0xCB, 6, 0xC9},
    {0xCE, 7, 0x00},
    {0xCF, 8, 0xCD},
    {0xD2, 9, 0xD0},
    {0xD3, 10, 0xD1},
    {0xD6, 11, 0xD4},
    {0xD7, 12, 0xD5},
}};

// Per register byte: ITU channel + 1 (0 when none) and port table index + 1.
struct RegMap {
  std::array<uint8_t, 256> itu{};
  std::array<uint8_t, 256> port{};
  constexpr RegMap() {
    // For example, 0x6E is offset 10 of channel 0 but offset 0 of channel 1, and must end up as
    // channel 1's control register.
    for (int ch = 0; ch < 5; ch++) {
      // A later channel's block wins where the 12-byte blocks overlap.
      for (int i = 0; i < 12; i++) itu[kITUBase[ch] + i] = uint8_t(ch + 1);
    }
    for (size_t i = 0; i < kPorts.size(); i++) port[kPorts[i].dr] = uint8_t(i + 1);
  }
};
constexpr RegMap kMap;

// The registers the H8/3003 model knows about; accesses elsewhere in the
// register file are reported through Unknown.
bool Modelled(uint8_t r) {
  return (r >= 0x20 && r <= 0xBF) || (r >= 0xC4 && r <= 0xDB) || (r >= 0xE0 && r <= 0xEF) ||
         (r >= 0xF1 && r <= 0xF9);
}

}  // namespace

// Defined here because chip.h only declares SState, and the unique_ptr holding it needs the
// complete type to delete it.
Chip::~Chip() = default;

std::unique_ptr<Chip> NewChip(Bus* board) {
  std::unique_ptr<Chip> c(new Chip());
  c->Board = board;
  c->ClockHz = 16000000;
  // The CPU keeps this raw pointer to the chip for its memory accesses, which is why the chip must
  // stay at one address.
  c->CPU.Bus = c.get();
  c->regs[kWdtTCSR] = 0x18;
  c->regs[kSSR0] = 0x84;
  c->regs[kSSR1] = 0x84;
  c->regs[kMDCR] = 0x03;
  c->regs[kSYSCR] = 0x0B;
  for (int ch = 0; ch < 5; ch++) {
    c->itu[ch].gra = 0xFFFF;
    // The compare registers live twice, in the timer and in regs, so both copies get the same
    // starting value.
    c->itu[ch].grb = 0xFFFF;
    for (int i = 6; i < 10; i++) c->regs[kITUBase[ch] + i] = 0xFF;
  }
  return c;
}

void Chip::Reset() {
  if (s) {
    s->reset(*this);
    return;
  }
  // Only the CPU is reset on this path; RAM, peripheral registers and running timers keep their
  // contents.
  CPU.UE = regs[kSYSCR] & 0x08;
  CPU.Reset();
}

uint8_t Chip::Reg(uint32_t addr) const {
  if (s) return s->reg(addr);
  return regs[addr & 0xFF];
}

std::string Chip::String() const {
  if (s) return s->string(*this);
  return base::Sprintf("%s TSTR=%02x IER=%02x ISR=%02x", CPU.String(), tstr, regs[kIER], regs[kISR]);
}

// Addresses wrap to 24 bits. A register read can have side effects, such as calling PortIn or
// finishing a due A/D conversion; with no board, outside addresses read as 0xFF.
uint8_t Chip::Read8(uint32_t addr) {
  addr &= 0xFFFFFF;
  if (s) {
    if (addr >= s->ramBase && addr < s->ramEnd) return s->ram[addr - s->ramBase];
    if (addr < 0xFFFC00) return Board != nullptr ? Board->Read8(addr) : 0xFF;
    return s->readReg(*this, addr);
  }
  if (addr >= kRAMBase && addr < kRAMEnd) return ram[addr - kRAMBase];
  if (addr >= kRegBase) return readReg(uint8_t(addr));
  return Board != nullptr ? Board->Read8(addr) : 0xFF;
}

void Chip::Write8(uint32_t addr, uint8_t v) {
  addr &= 0xFFFFFF;
  if (s) return s->write8(*this, addr, v);
  if (addr >= kRAMBase && addr < kRAMEnd) {
    ram[addr - kRAMBase] = v;
  } else if (addr >= kRegBase) {
    writeReg(uint8_t(addr), v);
  } else if (Board != nullptr) {
    Board->Write8(addr, v);
  }
}

uint8_t Chip::readReg(uint8_t r) {
  if (int ch = kMap.itu[r]; ch != 0) {
    const Timer& t = itu[ch - 1];
    switch (r - kITUBase[ch - 1]) {
      case 4: return uint8_t(t.tcnt >> 8);
      case 5: return uint8_t(t.tcnt);
      case 6: return uint8_t(t.gra >> 8);
      case 7: return uint8_t(t.gra);
      case 8: return uint8_t(t.grb >> 8);
      case 9: return uint8_t(t.grb);
      default: return regs[r];
    }
  }
  if (r == kTSTR) return tstr;
  if (r == kWdtTCNT) return 0;
  if (int p = kMap.port[r]; p != 0) {
    const PortInfo& info = kPorts[p - 1];
    // Without a PortIn callback the pins read as all high.
    uint8_t pins = PortIn != nullptr ? PortIn(User, info.port) : 0xFF;
    if (info.ddr == 0) return pins;
    uint8_t ddr = regs[info.ddr];
    // Output bits come from the latch and input bits from the pins. With direction 0x0F, latch
    // 0xA5 and pins 0x3C the result is 0x05 | 0x30 = 0x35.
    return uint8_t((regs[r] & ddr) | (pins & ~ddr));
  }
  // A conversion may have come due since the last tick, so it is completed here before the status
  // is returned.
  if (r == kADCSR && (regs[kADCSR] & 0x20) && CPU.Cycles >= adcAt) adcComplete();
  if (!Modelled(r) && Unknown != nullptr) Unknown(User, false, 0xFFFF00u + r, regs[r]);
  return regs[r];
}

void Chip::writeReg(uint8_t r, uint8_t v) {
  if (IOTrace != nullptr) IOTrace(User, r, v);
  if (int ch = kMap.itu[r]; ch != 0) {
    Timer& t = itu[ch - 1];
    int off = r - kITUBase[ch - 1];
    switch (off) {
      // Status flags can only be cleared, by writing 0 to them; a 1 leaves a flag alone. With
      // flags 0x03, writing 0xFE clears bit 0 and leaves 0x02.
      case 3: regs[r] &= uint8_t(v | 0xF8); return;
      case 4: t.tcnt = uint16_t((t.tcnt & 0x00FF) | (v << 8)); break;
      case 5: t.tcnt = uint16_t((t.tcnt & 0xFF00) | v); break;
      case 6: t.gra = uint16_t((t.gra & 0x00FF) | (v << 8)); break;
      case 7: t.gra = uint16_t((t.gra & 0xFF00) | v); break;
      case 8: t.grb = uint16_t((t.grb & 0x00FF) | (v << 8)); break;
      case 9: t.grb = uint16_t((t.grb & 0xFF00) | v); break;
      default: break;
    }
    regs[r] = v;
    return;
  }
  if (r >= 0x20 && r < 0x60 && (r & 7) == 7) {  // DTCR of a DMA sub-channel
    int sub = (r - 0x20) >> 3;
    regs[r] = v;
    // Saves the address that repeat and block mode reload later. Firmware must therefore set MAR
    // before it writes DTCR.
    marInit[sub] = mar(sub);
    dmaAutoRequest(sub >> 1);
    return;
  }
  // The input-only port has no direction register and falls through to the plain store below,
  // without calling PortOut.
  if (int p = kMap.port[r]; p != 0 && kPorts[p - 1].ddr != 0) {
    regs[r] = v;
    if (PortOut != nullptr) PortOut(User, kPorts[p - 1].port, v);
    return;
  }
  switch (r) {
    case kTSTR: tstr = v & 0x1F; return;
    case kWdtTCSR:
      if (v != 0x5A && v != 0xA5) regs[r] = v;
      return;
    case kWdtTCNT: regs[r] = v; return;
    case kTDR0:
    case kTDR1:
      if (SCIOut != nullptr) SCIOut(User, r == kTDR0 ? 0 : 1, v);
      regs[r] = v;
      return;
    case kSSR0:
    // Bits 7 and 2 always stay set, so the transmitter looks ready at once after each byte. Bit 1
    // cannot be changed by a write, and the remaining bits can only be cleared.
    case kSSR1: regs[r] = uint8_t((regs[r] & (v | 0x06)) | 0x84); return;
    case kADCSR: {
      uint8_t old = regs[r];
      // Bit 7, the end flag, survives only if it was set and is written as 1. Only a 0 to 1 change
      // of the start bit schedules a conversion, so rewriting 1 does not restart one in progress.
      regs[r] = uint8_t((old & v & 0x80) | (v & 0x7F));
      if (!(old & 0x20) && (v & 0x20)) adcAt = CPU.Cycles + 134;
      return;
    }
    case kSYSCR:
      CPU.UE = v & 0x08;
      regs[r] = v;
      return;
    case kISR: regs[r] &= v; return;
    default:
      if (!Modelled(r) && Unknown != nullptr) Unknown(User, true, 0xFFFF00u + r, v);
      regs[r] = v;
      return;
  }
}

// A/D completion: channel CH, or in scan mode the channels (CH & 4)..CH;
// values are stored left-aligned in ADDRA-ADDRD.
void Chip::adcComplete() {
  uint8_t csr = regs[kADCSR];
  unsigned ch = csr & 7;
  bool scan = csr & 0x10;
  for (unsigned c = scan ? (ch & 4) : ch; c <= ch; c++) {
    unsigned v = ADC != nullptr ? (ADC(User, int(c)) & 0x3FFu) : 512u;
    regs[kADDRA + 2 * (c & 3)] = uint8_t(v >> 2);
    regs[kADDRA + 2 * (c & 3) + 1] = uint8_t((v & 3) << 6);
  }
  csr |= 0x80;
  if (scan) {
    adcAt = CPU.Cycles + 266;
  } else {
    csr &= uint8_t(~0x20);
  }
  regs[kADCSR] = csr;
}

void Chip::tick(uint64_t cycles) {
  // A zero marks clock selections that are not driven by the CPU clock here; such a channel does
  // not advance.
  static constexpr uint8_t kPrescale[8] = {1, 2, 4, 8, 0, 0, 0, 0};
  for (int ch = 0; ch < 5 && tstr != 0; ch++) {
    if (!(tstr & (1u << ch))) continue;
    const uint8_t base = kITUBase[ch];
    const uint8_t tcr = regs[base];
    uint64_t psc = kPrescale[tcr & 7];
    if (psc == 0) continue;
    Timer& t = itu[ch];
    uint64_t total = cycles + t.sub;
    uint64_t counts = total / psc;
    // The remainder carries over so that short steps lose no time: with prescaler 8, a remainder
    // of 5 plus 6 cycles gives one count and leaves 3.
    t.sub = total % psc;
    const unsigned cclr = (tcr >> 5) & 3;
    while (counts > 0) {
      // Counts up to the next one that wraps or meets GRA or GRB need no
      // work but the addition.
      auto until = [&t](uint16_t x) -> uint64_t { return uint64_t(uint16_t(x - t.tcnt - 1)) + 1; };
      // The distance is 1 to 65536: from 5 to 8 it is 3, and to a value equal to the counter it is
      // a full lap. It is worked out anew on each pass because a DMA transfer below may rewrite
      // GRA or GRB.
      const uint64_t next = std::min({until(0), until(t.gra), until(t.grb)});
      if (counts < next) {
        t.tcnt = uint16_t(t.tcnt + counts);
        break;
      }
      t.tcnt = uint16_t(t.tcnt + (next - 1));
      counts -= next;
      t.tcnt++;
      // Tested before the compare matches can clear the counter, so a clear to zero is not taken
      // for an overflow.
      if (t.tcnt == 0) regs[base + 3] |= 0x04;
      if (t.tcnt == t.gra) {
        regs[base + 3] |= 0x01;
        if (ch < 4) {
          // Pulse output goes first: it uses the data already waiting, and the DMA transfer may
          // then load the data for the next match. In the other order a step of the pattern would
          // be skipped.
          tpc(ch);
          if (dmaWaits(ch)) {
            dmaCompare(ch);
            // The DMA controller has consumed this match, so the flag must not remain to raise an
            // interrupt as well.
            regs[base + 3] &= uint8_t(~0x01);
          }
        }
        if (cclr == 1) t.tcnt = 0;
      }
      if (t.tcnt == t.grb) {
        regs[base + 3] |= 0x02;
        if (cclr == 2) t.tcnt = 0;
      }
    }
  }
  if ((regs[kADCSR] & 0x20) && CPU.Cycles >= adcAt) adcComplete();
  uint8_t iscr = regs[kISCR];
  regs[kISR] = uint8_t((regs[kISR] & iscr) | (irq & ~iscr));
}

// Pulse output for a compare match A of ITU channel ch.
void Chip::tpc(int ch) {
  const uint8_t tpcr = regs[kTPCR];
  bool touchedA = false, touchedB = false;
  for (int g = 0; g < 4; g++) {
    unsigned trig = (tpcr >> (2 * g)) & 3;
    if (int(trig) != ch) continue;
    unsigned partner = (tpcr >> (2 * (g ^ 1))) & 3;
    const bool a = g < 2;
    const uint8_t nibble = (g & 1) ? 0xF0 : 0x0F;
    uint8_t data = regs[a ? kNDRA : kNDRB];
    // Two groups with the same trigger share one data byte. Otherwise the low group has its own
    // register: with TPCR 0xE4, a match on channel 0 moves only group 0, using NDRA2.
    if (partner != trig && g == 0) data = regs[kNDRA2];
    if (partner != trig && g == 2) data = regs[kNDRB2];
    const uint8_t enabled = regs[a ? kNDERA : kNDERB] & nibble;
    if (enabled == 0) continue;
    const uint8_t port = a ? kPortA : kPortB;
    (a ? touchedA : touchedB) = true;
    uint8_t nv = uint8_t((regs[port] & ~enabled) | (data & enabled));
    // PortOut hears only of changed values, whereas TPCStep below is called for each port with an
    // enabled group, even when the output stays the same.
    if (nv != regs[port]) {
      regs[port] = nv;
      if (PortOut != nullptr) PortOut(User, a ? 10 : 11, nv);
    }
  }
  if (TPCStep != nullptr) {
    if (touchedA) TPCStep(User, ch, 10, regs[kPortA]);
    if (touchedB) TPCStep(User, ch, 11, regs[kPortB]);
  }
}

// DMA sub-channel registers: 8 bytes from 0x20 + 8 * sub; +1..+3 MAR,
// +4/+5 ETCR, +6 IOAR, +7 DTCR.
uint32_t Chip::mar(int sub) const {
  const uint8_t b = uint8_t(0x20 + 8 * sub);
  return (uint32_t(regs[b + 1]) << 16) | (uint32_t(regs[b + 2]) << 8) | regs[b + 3];
}

void Chip::setMar(int sub, uint32_t v) {
  const uint8_t b = uint8_t(0x20 + 8 * sub);
  regs[b + 1] = uint8_t(v >> 16);
  regs[b + 2] = uint8_t(v >> 8);
  regs[b + 3] = uint8_t(v);
}

namespace {
// With both bits set, the two sub-channels of a pair work as one: A holds the source address and B
// the destination.
inline bool FullMode(const std::array<uint8_t, 256>& regs, int ch) { return (regs[0x27 + 16 * ch] & 0x06) == 0x06; }
}  // namespace

// Whether a DMA transfer waits for compare match A of ITU channel ch.
bool Chip::dmaWaits(int ch) const {
  // In full mode only block transfers wait for a timer, with the channel chosen in DTCRB and both
  // enable bits required. Otherwise each sub-channel is checked on its own.
  for (int c = 0; c < 4; c++) {
    const uint8_t a = regs[0x27 + 16 * c], b = regs[0x2F + 16 * c];
    if (FullMode(regs, c)) {
      if ((a & 0x01) && (a & 0x80) && (b & 0x80) && int(b & 7) == ch) return true;
    } else {
      if ((a & 0x80) && int(a & 7) == ch) return true;
      if ((b & 0x80) && int(b & 7) == ch) return true;
    }
  }
  return false;
}

void Chip::dmaCompare(int ch) {
  for (int c = 0; c < 4; c++) {
    if (FullMode(regs, c)) {
      const uint8_t a = regs[0x27 + 16 * c], b = regs[0x2F + 16 * c];
      if (!((a & 0x01) && (a & 0x80) && (b & 0x80) && int(b & 7) == ch)) continue;
      // Read once before the loop, because dmaFullUnit counts this register down and reloads it at
      // the end of the block.
      unsigned n = regs[0x24 + 16 * c];  // ETCRAH: units per block
      for (unsigned i = 0; i < n; i++) {
        if (!dmaFullUnit(c)) break;
      }
      continue;
    }
    for (int sub = 2 * c; sub < 2 * c + 2; sub++) {
      const uint8_t d = regs[0x27 + 8 * sub];
      if ((d & 0x80) && int(d & 7) == ch) dmaShort(sub);
    }
  }
}

// Moves one unit (byte, or word as two bytes at the even and odd address)
// through the chip's own bus; 4 cycles per unit.
namespace {
void MoveUnit(Chip& chip, uint32_t from, uint32_t to, bool word) {
  if (word) {
    uint8_t hi = chip.Read8(from & 0xFFFFFE), lo = chip.Read8((from & 0xFFFFFF) | 1);
    chip.Write8(to & 0xFFFFFE, hi);
    chip.Write8((to & 0xFFFFFF) | 1, lo);
  } else {
    chip.Write8(to & 0xFFFFFF, chip.Read8(from & 0xFFFFFF));
  }
  // An auto-request runs inside the CPU's step, so these cycles are part of what Run then hands to
  // the timers.
  chip.CPU.Cycles += 4;
}
}  // namespace

void Chip::dmaShort(int sub) {
  const uint8_t b = uint8_t(0x20 + 8 * sub);
  uint8_t dtcr = regs[b + 7];
  const bool word = dtcr & 0x40;
  const uint32_t size = word ? 2 : 1;
  const uint32_t io = 0xFFFF00u + regs[b + 6];
  uint32_t m = mar(sub);
  // Source 5 moves data from the I/O register to memory; the other sources move from memory to the
  // register.
  if ((dtcr & 7) == 5) {
    MoveUnit(*this, io, m, word);
  } else {
    MoveUnit(*this, m, io, word);
  }
  dtcr = regs[b + 7];  // the transfer itself may have written it
  const bool rpe = dtcr & 0x10, dtie = dtcr & 0x08;
  // With RPE and DTIE both set the memory address stays fixed; otherwise it moves by one unit,
  // downwards if bit 5 is set.
  if (!(rpe && dtie)) m = (dtcr & 0x20) ? m - size : m + size;
  if (rpe && !dtie) {  // repeat mode
    // The high byte counts and the low byte holds the reload value. DTE is left set, so repeat
    // mode goes on until firmware stops it.
    uint8_t h = uint8_t(regs[b + 4] - 1);
    if (h == 0) {
      h = regs[b + 5];
      m = marInit[sub];
    }
    regs[b + 4] = h;
  } else {
    // A starting count of 0 wraps to 0xFFFF and so means 65536 units. Reaching zero clears DTE,
    // which pending reports as an interrupt if DTIE is set.
    uint16_t etcr = uint16_t(((regs[b + 4] << 8) | regs[b + 5]) - 1);
    regs[b + 4] = uint8_t(etcr >> 8);
    regs[b + 5] = uint8_t(etcr);
    if (etcr == 0) dtcr &= 0x7F;
  }
  setMar(sub, m & 0xFFFFFF);
  regs[b + 7] = dtcr;
}

// One full-address-mode unit on channel ch; returns whether DTE is still set.
bool Chip::dmaFullUnit(int ch) {
  const int sa = 2 * ch, sb = 2 * ch + 1;
  const uint8_t ba = uint8_t(0x20 + 8 * sa), bb = uint8_t(0x20 + 8 * sb);
  const uint8_t a = regs[ba + 7], b = regs[bb + 7];
  const bool word = a & 0x40;
  const uint32_t size = word ? 2 : 1;
  uint32_t src = mar(sa), dst = mar(sb);
  MoveUnit(*this, src, dst, word);
  // Bit 4 lets the address move and bit 5 sets the direction; without bit 4 the address stays
  // fixed, as for a data port.
  if (a & 0x10) src = (a & 0x20) ? src - size : src + size;
  if (b & 0x10) dst = (b & 0x20) ? dst - size : dst + size;
  setMar(sa, src & 0xFFFFFF);
  setMar(sb, dst & 0xFFFFFF);
  uint8_t dtcra = regs[ba + 7];
  if (!(dtcra & 0x01)) {  // normal mode
    uint16_t etcr = uint16_t(((regs[ba + 4] << 8) | regs[ba + 5]) - 1);
    regs[ba + 4] = uint8_t(etcr >> 8);
    regs[ba + 5] = uint8_t(etcr);
    if (etcr == 0) dtcra &= 0x7F;
  } else {  // block mode: ETCRAH counts units of a block, ETCRB blocks
    uint8_t h = uint8_t(regs[ba + 4] - 1);
    if (h == 0) {
      h = regs[ba + 5];
      // One side is the block area and returns to its saved start after each block, while the
      // other runs on. With ETCRA 0x0404 and ETCRB 2, eight units move before DTE is cleared.
      if (b & 0x08) {
        setMar(sa, marInit[sa]);
      } else {
        setMar(sb, marInit[sb]);
      }
      uint16_t blocks = uint16_t(((regs[bb + 4] << 8) | regs[bb + 5]) - 1);
      regs[bb + 4] = uint8_t(blocks >> 8);
      regs[bb + 5] = uint8_t(blocks);
      if (blocks == 0) dtcra &= 0x7F;
    }
    regs[ba + 4] = h;
  }
  regs[ba + 7] = dtcra;
  return dtcra & 0x80;
}

// Auto-request: a full-mode channel in normal mode with DTE and DTME set and
// DTCRB source 0 or 2 runs its whole transfer inside the DTCR write.
void Chip::dmaAutoRequest(int ch) {
  // Called for a write to either DTCR of the pair, so the transfer starts with whichever write
  // completes the conditions.
  if (!FullMode(regs, ch)) return;
  const uint8_t a = regs[0x27 + 16 * ch], b = regs[0x2F + 16 * ch];
  if ((a & 0x01) || !(a & 0x80) || !(b & 0x80)) return;
  if ((b & 7) != 0 && (b & 7) != 2) return;
  // A transfer that writes a DTCR must not start another one inside it.
  if (dmaBusy) return;
  dmaBusy = true;
  // 65536 is the longest run a 16-bit count allows; the limit also ends a transfer that keeps
  // rewriting its own count.
  for (int i = 0; i < 0x10000; i++) {
    if (!dmaFullUnit(ch)) break;
  }
  dmaBusy = false;
}

// The interrupt to take before the next step, or -1.
int Chip::pending(int& level) {
  level = -1;
  if (s) return s->pending(*this, level);
  // Most steps have no source at all: test every condition at once first.
  const uint8_t* r = regs.data();
  // This test may let a step through that has nothing to take, but it must never miss a source. A
  // source added to the scan below has to be added here too.
  unsigned any = (r[kIER] & r[kISR]) | (((r[0x66] & r[0x67]) | (r[0x70] & r[0x71]) | (r[0x7A] & r[0x7B]) |
                                         (r[0x84] & r[0x85]) | (r[0x94] & r[0x95])) & 7);
  // DMA end: DTIE (bit 3) set and DTE (bit 7) clear in some DTCR.
  unsigned dtie = r[0x27] | r[0x2F] | r[0x37] | r[0x3F] | r[0x47] | r[0x4F] | r[0x57] | r[0x5F];
  if (dtie & 0x08) any = 1;
  any |= (r[kSCR0] | r[kSCR1]) & 0x84;
  if ((r[kADCSR] & 0xC0) == 0xC0) any = 1;
  if (any == 0) return -1;
  const uint8_t ipra = regs[kIPRA], iprb = regs[kIPRB];
  int best = -1, bestPrio = -1;
  auto consider = [&](int vec, bool prio) {
    // A strict comparison keeps the first candidate of equal priority, so the order of the calls
    // is the default ranking. IRQ1 (13) beats timer vector 24 at equal priority but loses when
    // only the timer's priority bit is set.
    if (int(prio) > bestPrio) {
      best = vec;
      bestPrio = prio;
    }
  };
  const uint8_t irqs = regs[kIER] & regs[kISR];
  if (irqs != 0) {
    static constexpr uint8_t kIRQPrio[8] = {0x80, 0x40, 0x20, 0x20, 0x10, 0x10, 0x10, 0x10};
    for (int n = 0; n < 8; n++) {
      if (irqs & (1u << n)) consider(12 + n, ipra & kIRQPrio[n]);
    }
  }
  static constexpr uint8_t kITUPrio[5] = {0x04, 0x02, 0x01, 0x80, 0x40};
  for (int j = 0; j < 5; j++) {
    const uint8_t base = kITUBase[j];
    uint8_t act = regs[base + 2] & regs[base + 3] & 7;
    if (act == 0) continue;
    const bool prio = (j < 3 ? ipra : iprb) & kITUPrio[j];
    for (int k = 0; k < 3; k++) {
      if (!(act & (1u << k))) continue;
      // A match that a DMA channel is waiting for belongs to that channel and does not interrupt
      // the CPU.
      if (k == 0 && j < 4 && dmaWaits(j)) continue;
      // Four vectors are set aside per channel: compare match B of channel 2 is 24 + 8 + 1 = 33.
      consider(24 + 4 * j + k, prio);
    }
  }
  for (int i = 0; i < 8; i++) {
    const uint8_t d = regs[0x27 + 8 * i];
    if (!(d & 0x08) || (d & 0x80)) continue;
    // In full mode the A half alone reports the end of the transfer.
    if ((i & 1) && FullMode(regs, i >> 1)) continue;
    consider(44 + i, iprb & (i < 4 ? 0x20 : 0x10));
  }
  // The transmitter is always ready, so the enable bits alone make these requests, and they last
  // until firmware clears them.
  if (regs[kSCR0] & 0x80) consider(54, iprb & 0x08);
  if (regs[kSCR0] & 0x04) consider(55, iprb & 0x08);
  if (regs[kSCR1] & 0x80) consider(58, iprb & 0x04);
  if (regs[kSCR1] & 0x04) consider(59, iprb & 0x04);
  if ((regs[kADCSR] & 0xC0) == 0xC0) consider(60, iprb & 0x02);
  if (best < 0) return -1;
  const uint8_t ccr = CPU.CCR;
  if (!(ccr & kFlagI)) return best;
  if (!CPU.UE && bestPrio == 1 && !(ccr & kFlagUI)) return best;
  return -1;
}

void Chip::Run(int n) {
  for (int i = 0; i < n; i++) {
    if (CPU.Illegal) throw *CPU.Illegal;
    // Taken before interrupt entry, so any cycles spent entering the handler also advance the
    // timers.
    const uint64_t start = CPU.Cycles;
    int level;
    int vec = pending(level);
    if (vec >= 0) {
      if (OnInterrupt != nullptr) OnInterrupt(User, vec);
      if (s) {
        s->taken(*this, vec);
      } else if (vec >= 12 && vec <= 19 && (regs[kISCR] & (1u << (vec - 12)))) {
        // Taking an edge-triggered IRQ clears its latch. A level-triggered one stays pending for
        // as long as the line is asserted.
        regs[kISR] &= uint8_t(~(1u << (vec - 12)));
      }
      CPU.InterruptLevel(vec, level);
    }
    if (OnStep != nullptr) OnStep(User, CPU.PC);
    CPU.Step();
    CPU.Cycles += 2;
    if (s) {
      s->tick(*this, CPU.Cycles - start);
    } else {
      tick(CPU.Cycles - start);
    }
  }
  // Catches an illegal instruction in the last step, which the check at the top of the loop would
  // not reach.
  if (CPU.Illegal) throw *CPU.Illegal;
}

void Chip::SetIRQ(int line, bool asserted) {
  if (line < 0 || line > 7) return;
  if (s) return s->setIRQ(*this, line, asserted);
  const uint8_t bit = uint8_t(1u << line);
  // An edge is latched only when the line goes from inactive to active; asserting it again adds
  // nothing. A level-triggered line reaches ISR at the next tick, and line numbers outside 0 to 7
  // are ignored.
  if (asserted && !(irq & bit) && (regs[kISCR] & bit)) regs[kISR] |= bit;
  irq = asserted ? (irq | bit) : (irq & ~bit);
}

}  // namespace pelorin::h8
