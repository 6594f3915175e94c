// H8S/2357 and H8S/2633: the register file, TPU, TMR, PPG, A/D converter,
// interrupt controller (levels, interrupt control mode 2), DMAC and DTC.
// Register addresses are 16-bit; the full address is 0xFF0000 plus the value.
#include "h8/chip_s.h"

#include "base/format.h"

namespace pelorin::h8 {

// Models the on-chip peripherals as rules over one byte array, regs, with the addresses taken from
// a Layout table so that the same code serves both chips. tick advances the timers and sets their
// flags; a compare match A feeds the pulse output and the DMAC on the spot. write8 applies the
// special write rule of a register and can itself start a DMA transfer. pending then scans enabled
// flags, lets the DTC serve its share, and offers the best remaining vector to the CPU; taken
// drops the flag of an edge-sensitive IRQ. A zero TMR, DMACR or DTCER address in a Layout switches
// that unit off.
const Layout H8S2357 = {
    .Name = "H8S/2357",
    .TPU = {0xFFD0, 0xFFE0, 0xFFF0, 0xFE80, 0xFE90, 0xFEA0},
    .TSTR = 0xFFC0,
    .IPR = 0xFEC0,
    .ISCRH = 0xFF2C,
    .IER = 0xFF2E,
    .ISR = 0xFF2F,
    .SYSCR = 0xFF39,
    .DDR = 0xFEB0,
    .DR = 0xFF60,
    .PORT = 0xFF50,
    .PPG = 0xFF46,
    .ADDRA = 0xFF90,
    .SCI = {0xFF78, 0xFF80, 0xFF88},
    .WDT = 0xFFBC,
    .TMR = 0xFFB0,
    .DTCER = 0xFF30,
    .DMACR = 0xFF02,
    .Known = {{0xFE80, 0xFEAF}, {0xFEB0, 0xFEFF}, {0xFF00, 0xFF07}, {0xFF2C, 0xFF4F}, {0xFF50, 0xFF9F},
              {0xFFBC, 0xFFFF}},
    .RAMBase = 0xFFDC00,
    .RAMEnd = 0xFFFC00,
    .ClockHz = 20000000,
};

const Layout H8S2633 = {
    .Name = "H8S/2633",
    .TPU = {0xFF10, 0xFF20, 0xFF30, 0xFE80, 0xFE90, 0xFEA0},
    .TSTR = 0xFEB0,
    .IPR = 0xFEC0,
    .ISCRH = 0xFE12,
    .IER = 0xFE14,
    .ISR = 0xFE15,
    .SYSCR = 0xFDE5,
    .DDR = 0xFE30,
    .DR = 0xFF00,
    .PORT = 0xFFB0,
    .PPG = 0xFE26,
    .ADDRA = 0xFF90,
    .SCI = {0xFF78, 0xFF80, 0xFF88},
    .WDT = 0xFF74,
    .TMR = 0xFF68,
    .DTCER = 0xFE16,
    .DMACR = 0xFF62,
    .Known = {{0xFDE4, 0xFDEC}, {0xFE12, 0xFE1F}, {0xFE26, 0xFE4F}, {0xFE80, 0xFEB1}, {0xFEC0, 0xFEDB},
              {0xFF00, 0xFF3B}, {0xFF68, 0xFF9F}, {0xFFB0, 0xFFBF}},
    .RAMBase = 0xFFB000,
    .RAMEnd = 0xFFEFC0,
    .ClockHz = 25000000,
};

namespace {

// Start of the register file. write8 tests RAM before this bound, and the H8S/2357 RAM ends
// exactly here, so the two areas do not overlap.
constexpr uint32_t kRegFile = 0xFFFC00;
// DMAC sub-channel s (0A, 0B, 1A, 1B): MAR at 0xFEE0 + 8s (+1..+3 the
// address), IOAR at +4, ETCR at +6. Full address mode: MARA at 0xFEE0 + 16c,
// ETCRA at +6, MARB at +8.
constexpr uint16_t kDMACRegs = 0xFEE0;
// First vector of each TPU channel. The compare matches take consecutive vectors from here and the
// overflow follows them: channel 0 uses 32 to 35 and then 36, channel 1 uses 40, 41 and then 42.
constexpr std::array<int, 6> kTPUVector = {32, 40, 44, 48, 56, 60};

// Number of compare registers of a channel. It also places the overflow vector in scan, so a
// change here moves interrupts as well.
inline int Compares(int ch) { return (ch == 0 || ch == 3) ? 4 : 2; }

// Cycles per count of TPU channel ch for TPSC value tpsc; 0: does not count.
uint64_t TPUPrescale(int ch, unsigned tpsc) {
  // Values 0 to 3 mean the same on every channel; the higher ones depend on the channel. For a 0
  // result tick skips the channel and leaves its remainder alone.
  switch (tpsc) {
    case 0: return 1;
    case 1: return 4;
    case 2: return 16;
    case 3: return 64;
    default: break;
  }
  switch (ch) {
    case 1: return tpsc == 6 ? 256 : 0;
    case 2: return tpsc == 7 ? 1024 : 0;
    case 3: return tpsc == 5 ? 1024 : tpsc == 6 ? 256 : 4096;
    case 4: return tpsc == 6 ? 1024 : 0;
    case 5: return tpsc == 6 ? 256 : tpsc == 7 ? 4096 : 0;
    default: return 0;
  }
}

}  // namespace

// Builds the tables derived from the layout: the known map for the Unknown hook, the level mask,
// and the regs indexes that scan uses for its quick test.
SState::SState(const Layout& layout) : l(layout), ramBase(layout.RAMBase), ramEnd(layout.RAMEnd) {
  ram.assign(ramEnd > ramBase ? ramEnd - ramBase : 0, 0);
  for (int i = 0; i < 6; i++) tpu[i].base = l.TPU[i];
  for (const auto& r : l.Known) {
    // The counter is 32 bits wide because a range may end at 0xFFFF; a 16-bit counter would wrap
    // to 0 and the loop would not end.
    for (uint32_t a = r.lo; a <= r.hi; a++) {
      if (a >= 0xFC00) known[a - 0xFC00] = true;
    }
  }
  // TPU blocks count as known over their full 16 bytes, even past a Known range: on the H8S/2633
  // this adds 0xFF3C to 0xFF3F, since the range there stops at 0xFF3B.
  for (uint16_t b : l.TPU) {
    for (uint32_t a = b; a < uint32_t(b) + 16; a++) {
      if (a >= 0xFC00 && a <= 0xFFFF) known[a - 0xFC00] = true;
    }
  }
  updateLevelMask();
  // Turns a register address into an index into regs, for example 0xFF2E into 0x32E. The mask
  // keeps the index in range for a zero address too; scan checks for absent units before using
  // theirs.
  auto at = [](uint16_t a) -> uint16_t { return uint16_t((a - 0xFC00u) & 0x3FF); };
  idx.ier = at(l.IER);
  idx.isr = at(l.ISR);
  idx.adcsr = at(uint16_t(l.ADDRA + 8));
  for (int i = 0; i < 6; i++) idx.tier[i] = at(uint16_t(l.TPU[i] + 4));
  for (int j = 0; j < 3; j++) idx.scr[j] = at(uint16_t(l.SCI[j] + 2));
  idx.tmr = at(l.TMR);
  idx.dmacr = at(l.DMACR);
}

// Creates a chip with its registers at their starting values. These are stored straight into regs,
// so no write rule or hook runs.
std::unique_ptr<Chip> NewChipS(Bus* board, const Layout& layout) {
  std::unique_ptr<Chip> c(new Chip());
  c->Board = board;
  c->ClockHz = layout.ClockHz;
  // The CPU's bus is the chip itself, so CPU, DMAC and DTC accesses pass through the chip's memory
  // map. The chip lives on the heap, so this pointer stays valid when the unique_ptr is moved.
  c->CPU.Bus = c.get();
  c->CPU.UE = true;
  c->CPU.H8S = true;
  c->s = std::make_unique<SState>(layout);
  SState& s = *c->s;
  for (int i = 0; i < 6; i++) {
    // Compare registers start at 0xFFFF, so one that was not programmed matches just before the
    // counter wraps and not at a low count.
    for (int x = 0; x < Compares(i); x++) s.SetR16(uint16_t(layout.TPU[i] + 8 + 2 * x), 0xFFFF);
    s.R(uint16_t(layout.TPU[i] + 5)) = 0xC0;
  }
  // 0x77 gives level 7 in both halves, the level that pending accepts in mode 2 whatever the EXR
  // mask is.
  for (int i = 0; i < 11; i++) s.R(uint16_t(layout.IPR + i)) = 0x77;
  for (uint16_t sci : layout.SCI) s.R(uint16_t(sci + 4)) = 0x84;
  s.R(layout.SYSCR) = 0x01;
  return c;
}

// Derives the interrupt mode from SYSCR and resets the CPU; this method clears no peripheral
// register and no RAM. Bits 5-4 equal to 2 select mode 2, so SYSCR 0x21 does and 0x01 does not.
void SState::reset(Chip& c) {
  c.CPU.IntMode2 = ((R(l.SYSCR) >> 4) & 3) == 2;
  c.CPU.Reset();
}

// Looks at a register without side effects: no hook runs and a due A/D conversion is not
// completed. Only the low 16 bits of the address count; below 0xFC00 the result is 0.
uint8_t SState::reg(uint32_t addr) const {
  uint32_t a = addr & 0xFFFF;
  if (a < 0xFC00) return 0;
  return regs[a - 0xFC00];
}

std::string SState::string(const Chip& c) const {
  return base::Sprintf("%s EXR=%02x TSTR=%02x IER=%02x ISR=%02x", c.CPU.String(), c.CPU.EXR, R(l.TSTR), R(l.IER),
                       R(l.ISR));
}

uint8_t SState::readReg(Chip& c, uint32_t addr) {
  const uint16_t a = uint16_t(addr);
  if (a >= l.PORT && a < l.PORT + 16) {
    const int k = a - l.PORT + 1;
    uint8_t pins = c.PortIn != nullptr ? c.PortIn(c.User, k) : 0xFF;
    // Output bits read back from the data latch and input bits from the pins. With DDR 0x0F, DR
    // 0x3C and pins 0xA5 the result is 0x0C | 0xA0 = 0xAC.
    uint8_t ddr = R(uint16_t(l.DDR + k - 1)), dr = R(uint16_t(l.DR + k - 1));
    return uint8_t((dr & ddr) | (pins & ~ddr));
  }
  // Completing a due conversion on the read lets a polling program see the flag at the right
  // cycle, without waiting for the next tick.
  if (a == l.ADDRA + 8 && (R(a) & 0x20) && c.CPU.Cycles >= adcAt) adcComplete(c);
  if (!known[a - 0xFC00] && c.Unknown != nullptr) c.Unknown(c.User, false, addr, R(a));
  return R(a);
}

// Routes a write to RAM, board or register file, in that order. For a register the trace hooks run
// before the value is stored, and most registers with a rule of their own return early; the rest
// reach the plain store at the end.
void SState::write8(Chip& c, uint32_t addr, uint8_t v) {
  if (addr >= ramBase && addr < ramEnd) {
    ram[addr - ramBase] = v;
    return;
  }
  if (addr < kRegFile) {
    if (c.Board != nullptr) c.Board->Write8(addr, v);
    return;
  }
  const uint16_t a = uint16_t(addr);
  if (c.IOTrace != nullptr) c.IOTrace(c.User, uint8_t(addr), v);
  if (c.IOWrite != nullptr) c.IOWrite(c.User, addr, v);
  if (!known[a - 0xFC00] && c.Unknown != nullptr) c.Unknown(c.User, true, addr, v);
  uint8_t& r = R(a);
  // Flags can be cleared here but not set. A level-sensitive line that is still asserted gets its
  // bit back at the next levelRule.
  if (a == l.ISR) {
    r &= v;
    return;
  }
  if (a == l.ISCRH || a == l.ISCRH + 1) {
    r = v;
    // levelMask is a cached form of the sense registers, so it must be rebuilt after the new value
    // is stored.
    updateLevelMask();
    return;
  }
  if (a == l.SYSCR) {
    r = v;
    c.CPU.IntMode2 = ((v >> 4) & 3) == 2;
    return;
  }
  if (a == l.ADDRA + 8) {  // ADCSR: ADF can only be cleared
    uint8_t old = r;
    v = uint8_t((old & v & 0x80) | (v & 0x7F));
    // A conversion starts on the 0 to 1 change of bit 0x20 and is due 200 cycles later; writing
    // the bit again while it is set does not move the due time. The adjusted value is stored by
    // the last line of the method.
    if (!(old & 0x20) && (v & 0x20)) adcAt = c.CPU.Cycles + 200;
  }
  if (a >= l.DR && a < l.DR + 16) {
    r = v;
    if (c.PortOut != nullptr) c.PortOut(c.User, a - l.DR + 1, v);
    return;
  }
  // Watchdog writes are dropped after the hooks have seen them, so these registers keep their
  // starting value.
  if (a >= l.WDT && a < l.WDT + 4) return;
  for (int j = 0; j < 3; j++) {
    if (a == l.SCI[j] + 4) {
      // The two status bits in 0x84 are forced on, so the transmitter looks ready at once. scan
      // relies on this and tests the enable bits alone.
      r = v | 0x84;
      return;
    }
    if (a == l.SCI[j] + 3) {
      if (c.SCIOut != nullptr) c.SCIOut(c.User, j, v);
      r = v;
      return;
    }
  }
  if (l.DMACR != 0 && a == l.DMACR + 5) {
    // A sub-channel enable going from 0 to 1 clears run, so the next request latches a fresh start
    // address for repeat mode. The comparison needs the old value and must come before the store,
    // while autoRequest needs the new one and comes after it.
    for (int s = 0; s < 4; s++) {
      const uint8_t bit = uint8_t(0x10 << s);
      if (!(r & bit) && (v & bit)) dmac[s].run = false;
    }
    r = v;
    autoRequest(c);
    return;
  }
  // The other DMAC control registers also try to start a transfer, because a program may write the
  // enable bits before the mode.
  if (l.DMACR != 0 && a >= l.DMACR && a < l.DMACR + 5) {
    r = v;
    autoRequest(c);
    return;
  }
  if (l.TMR != 0 && (a == l.TMR + 2 || a == l.TMR + 3)) {
    // The top three bits are flags that a write can clear but not set; the low five are stored as
    // given. With 0x40 held, writing 0xE3 leaves 0x43.
    r = uint8_t((v & r & 0xE0) | (v & 0x1F));
    return;
  }
  for (const TPU& t : tpu) {
    if (a == t.base + 5) {
      // The five flag bits can only be cleared by a write, and the top three bits keep their
      // value: 0xC1 with 0xFE written becomes 0xC0.
      r &= uint8_t(v | 0xE0);
      return;
    }
  }
  r = v;
}

// A/D completion: CH, or in scan mode (CH & 4)..CH; 0x3FF without ADC.
void SState::adcComplete(Chip& c) {
  const uint16_t csrAddr = uint16_t(l.ADDRA + 8);
  uint8_t csr = R(csrAddr);
  unsigned ch = csr & 7;
  bool scan = csr & 0x10;
  // In scan mode the range starts at channel 0 or 4: CH 6 converts 4, 5 and 6. The result register
  // is the channel modulo 4, so channel 5 lands in the second one.
  for (unsigned k = scan ? (ch & 4) : ch; k <= ch; k++) {
    unsigned v = c.ADC != nullptr ? (c.ADC(c.User, int(k)) & 0x3FFu) : 0x3FFu;
    // The 10-bit result is stored left-aligned over two bytes: 0x2FF becomes 0xBF and 0xC0.
    R(uint16_t(l.ADDRA + 2 * (k & 3))) = uint8_t(v >> 2);
    R(uint16_t(l.ADDRA + 2 * (k & 3) + 1)) = uint8_t((v & 3) << 6);
  }
  // The start bit is cleared in scan mode as well, so another conversion needs a new write. When a
  // DMA sub-channel with DTA takes the result, the flag goes too and no interrupt follows.
  csr = uint8_t((csr | 0x80) & ~0x20);
  R(csrAddr) = csr;
  if (dmacRequest(c, 1)) R(csrAddr) &= 0x7F;
}

// DMAC, short address mode: one transfer on every enabled sub-channel whose
// activation source is source. Returns whether a sub-channel with DTA took it.
bool SState::dmacRequest(Chip& c, unsigned source) {
  if (l.DMACR == 0) return false;
  bool took = false;
  const uint16_t bcrh = uint16_t(l.DMACR + 4), bcrl = uint16_t(l.DMACR + 5);
  for (int s = 0; s < 4; s++) {
    if (R(bcrh) & (0x40 << (s >> 1))) continue;  // full address mode
    if (!(R(bcrl) & (0x10 << s))) continue;
    const uint8_t cr = R(uint16_t(l.DMACR + s));
    if ((cr & 0x0F) != source) continue;
    const uint16_t base = uint16_t(kDMACRegs + 8 * s);
    uint32_t mar = (uint32_t(R(uint16_t(base + 1))) << 16) | R16(uint16_t(base + 2));
    // The first transfer after an enable remembers MAR, which repeat mode returns to when its
    // count runs out.
    if (!dmac[s].run) {
      dmac[s].mar0 = mar;
      dmac[s].run = true;
    }
    // IOAR holds 16 bits and points into the top 64 KiB. Bit 0x10 of the control byte makes it the
    // source instead of the destination.
    const uint32_t io = 0xFF0000u + R16(uint16_t(base + 4));
    const bool word = cr & 0x80;
    const uint32_t from = (cr & 0x10) ? io : mar, to = (cr & 0x10) ? mar : io;
    if (word) {
      c.CPU.w16(to, c.CPU.r16(from));
    } else {
      c.CPU.w8(to, c.CPU.r8(from));
    }
    const bool rpe = cr & 0x20, dtie = R(bcrl) & (1u << s);
    const uint32_t size = word ? 2 : 1;
    // With both RPE and DTIE set MAR stays where it is; otherwise bit 0x40 selects down or up by
    // the transfer size.
    if (!(rpe && dtie)) mar = (cr & 0x40) ? mar - size : mar + size;
    // The low ETCR byte counts and the high byte reloads it. ETCR 0x0404 gives four transfers,
    // then count and MAR are back at their start; the channel stays enabled. A count of 0 goes to
    // 0xFF and so lasts 256 transfers.
    if (rpe && !dtie) {  // repeat mode
      uint8_t cnt = R(uint16_t(base + 7));
      if (cnt == 1) {
        R(uint16_t(base + 7)) = R(uint16_t(base + 6));
        mar = dmac[s].mar0;
      } else {
        R(uint16_t(base + 7)) = uint8_t(cnt - 1);
      }
    } else {
      // Here ETCR is one 16-bit count, and a start value of 0 means 65536 transfers. At the end
      // the enable bit is cleared, which scan reports as a transfer-end interrupt if DTIE is set.
      uint16_t etcr = uint16_t(R16(uint16_t(base + 6)) - 1);
      SetR16(uint16_t(base + 6), etcr);
      if (etcr == 0) {
        R(bcrl) &= uint8_t(~(0x10 << s));
        dmac[s].run = false;
      }
    }
    mar &= 0xFFFFFF;
    R(base) = 0;
    R(uint16_t(base + 1)) = uint8_t(mar >> 16);
    SetR16(uint16_t(base + 2), uint16_t(mar));
    // Without DTA the transfer still happens, but the caller keeps the flag set and the same event
    // can also raise an interrupt.
    if (R(bcrh) & (1u << s)) took = true;
  }
  return took;
}

// DMAC, full address mode, auto-request: the whole transfer runs at once.
void SState::autoRequest(Chip& c) {
  // The transfers below may write DMAC registers and come back here through write8; autoBusy stops
  // a second transfer from starting inside the first.
  if (l.DMACR == 0 || autoBusy) return;
  const uint16_t bcrh = uint16_t(l.DMACR + 4), bcrl = uint16_t(l.DMACR + 5);
  for (int ch = 0; ch < 2; ch++) {
    if (!(R(bcrh) & (0x40 << ch))) continue;
    const uint8_t dte = uint8_t(0x10 << (2 * ch)), dtme = uint8_t(0x20 << (2 * ch));
    // Both enable bits of the channel must be set, and the activation field in the second control
    // byte must be 3; other sources start nothing here.
    if ((R(bcrl) & (dte | dtme)) != (dte | dtme)) continue;
    const uint8_t cra = R(uint16_t(l.DMACR + 2 * ch)), crb = R(uint16_t(l.DMACR + 2 * ch + 1));
    if (((crb >> 1) & 7) != 3) continue;
    autoBusy = true;
    const uint16_t base = uint16_t(kDMACRegs + 16 * ch);
    uint32_t n = R16(uint16_t(base + 6));
    // A count of 0 stands for 65536 units. Count and addresses are held in locals, so writes to
    // these registers during the loop do not change its course.
    if (n == 0) n = 0x10000;
    uint32_t src = (uint32_t(R(uint16_t(base + 1))) << 16) | R16(uint16_t(base + 2));
    uint32_t dst = (uint32_t(R(uint16_t(base + 9))) << 16) | R16(uint16_t(base + 10));
    const bool word = cra & 0x80;
    const uint32_t size = word ? 2 : 1;
    for (uint32_t i = 0; i < n; i++) {
      if (word) {
        c.CPU.w16(dst, c.CPU.r16(src));
      } else {
        c.CPU.w8(dst, c.CPU.r8(src));
      }
      if (cra & 0x20) src = (cra & 0x40) ? src - size : src + size;
      if (crb & 0x20) dst = (crb & 0x40) ? dst - size : dst + size;
    }
    src &= 0xFFFFFF;
    dst &= 0xFFFFFF;
    R(base) = 0;
    R(uint16_t(base + 1)) = uint8_t(src >> 16);
    SetR16(uint16_t(base + 2), uint16_t(src));
    R(uint16_t(base + 8)) = 0;
    R(uint16_t(base + 9)) = uint8_t(dst >> 16);
    SetR16(uint16_t(base + 10), uint16_t(dst));
    // The final addresses and a zero count replace the register values, and DTE alone is cleared;
    // DTME stays set. Clearing DTE is also what lets scan see the end of the transfer.
    SetR16(uint16_t(base + 6), 0);
    R(bcrl) &= uint8_t(~dte);
    autoBusy = false;
  }
}

// PPG output for a TGRA match of TPU channel ch.
void SState::ppg(Chip& c, int ch) {
  const uint16_t p = l.PPG;
  const uint8_t pcr = R(p);
  bool lowMarked = false, highMarked = false;
  for (int g = 0; g < 4; g++) {
    const unsigned trig = (pcr >> (2 * g)) & 3;
    if (int(trig) != ch) continue;
    const unsigned partner = (pcr >> (2 * (g ^ 1))) & 3;
    const bool low = g < 2;
    const uint8_t nibble = (g & 1) ? 0xF0 : 0x0F;
    // Two groups with the same trigger share one next-data byte. If the triggers differ, groups 0
    // and 2 take their nibble from a separate address, p + 9 or p + 8, while groups 1 and 3 stay
    // with the shared one.
    uint8_t data = R(uint16_t(p + (low ? 7 : 6)));
    if (partner != trig && g == 0) data = R(uint16_t(p + 9));
    if (partner != trig && g == 2) data = R(uint16_t(p + 8));
    const uint8_t enabled = R(uint16_t(p + (low ? 3 : 2))) & nibble;
    if (enabled == 0) continue;
    uint8_t& podr = R(uint16_t(p + (low ? 5 : 4)));
    // Bits that are not enabled keep their level: 0x5A with enable 0x0F and data 0x03 becomes
    // 0x53.
    podr = uint8_t((podr & ~enabled) | (data & enabled));
    (low ? lowMarked : highMarked) = true;
  }
  // Hooks run after all groups are updated, so a byte whose two groups moved together is reported
  // once, with both nibbles in place.
  if (c.TPCStep != nullptr) {
    if (lowMarked) c.TPCStep(c.User, ch, 1, R(uint16_t(p + 5)));
    if (highMarked) c.TPCStep(c.User, ch, 2, R(uint16_t(p + 4)));
  }
}

// Advances the timers by cycles, completes a due A/D conversion and refreshes the level-sensitive
// IRQ flags. A TPU channel jumps from one event to the next instead of stepping through each
// count.
void SState::tick(Chip& c, uint64_t cycles) {
  const uint8_t tstr = R(l.TSTR);
  for (int i = 0; i < 6; i++) {
    if (!(tstr & (1u << i))) continue;
    const uint16_t b = tpu[i].base;
    const uint8_t tcr = R(b);
    const uint64_t psc = TPUPrescale(i, tcr & 7);
    if (psc == 0) continue;
    // Cycles that do not fill a whole count carry over. With a prescaler of 4, 10 cycles and 3
    // left over make 13: three counts, and 1 is kept.
    const uint64_t total = cycles + tpu[i].sub;
    uint64_t f = total / psc;
    tpu[i].sub = total % psc;
    const int n = Compares(i);
    const unsigned cclr = tcr >> 5;
    while (f > 0) {
      const uint32_t tcnt = R16(uint16_t(b + 6));
      // Distance to the next event: the wrap, or a nearer compare value above the counter. A value
      // equal to the counter is skipped because its match came when the counter arrived there.
      // From 0xFFF0 with TGR 0x0010 the wrap comes first, after 16 counts. The distance is at
      // least 1, so the loop ends.
      uint32_t dist = 0x10000 - tcnt;
      for (int x = 0; x < n; x++) {
        uint32_t tgr = R16(uint16_t(b + 8 + 2 * x));
        if (tgr > tcnt && tgr - tcnt < dist) dist = tgr - tcnt;
      }
      if (f < dist) {
        SetR16(uint16_t(b + 6), uint16_t(tcnt + f));
        break;
      }
      // Cutting to 16 bits turns the wrap into 0, which sets the overflow flag and can also match
      // a compare register holding 0.
      const uint16_t u = uint16_t(tcnt + dist);
      uint8_t tsr = R(uint16_t(b + 5));
      if (u == 0) tsr |= 0x10;
      unsigned matched = 0;
      for (int x = 0; x < n; x++) {
        if (R16(uint16_t(b + 8 + 2 * x)) == u) matched |= 1u << x;
      }
      tsr |= uint8_t(matched);
      R(uint16_t(b + 5)) = tsr;
      SetR16(uint16_t(b + 6), u);
      if (matched & 1) {
        ppg(c, i);
        // Match A requests DMA source 8 plus the channel number, provided its interrupt enable is
        // set. The flag is cleared if a DTA sub-channel took the request, so no interrupt follows.
        // A transfer may rewrite compare registers; the next pass reads them again.
        if ((R(uint16_t(b + 4)) & 1) && dmacRequest(c, 8u + unsigned(i))) R(uint16_t(b + 5)) &= 0xFE;
      }
      // The clear belongs to the same count as the match, so TGRA 0x10 with CCLR 1 repeats every
      // 16 counts.
      if ((cclr == 1 && (matched & 1)) || (cclr == 2 && (matched & 2)) || (cclr == 5 && (matched & 4)) ||
          (cclr == 6 && (matched & 8))) {
        SetR16(uint16_t(b + 6), 0);
      }
      f -= dist;
    }
  }
  // Skips both 8-bit timers when neither has a clock selected. Clock values 4 to 7 have prescaler
  // 0 and do not count.
  if (l.TMR != 0 && ((R(l.TMR) | R(uint16_t(l.TMR + 1))) & 7) != 0) {
    static constexpr uint64_t kTMRPrescale[8] = {0, 8, 64, 8192, 0, 0, 0, 0};
    for (int t = 0; t < 2; t++) {
      const uint8_t tcr = R(uint16_t(l.TMR + t));
      const uint64_t psc = kTMRPrescale[tcr & 7];
      if (psc == 0) continue;
      const uint64_t total = cycles + tmrSub[t];
      const uint64_t counts = total / psc;
      tmrSub[t] = total % psc;
      const unsigned cclr = (tcr >> 3) & 3;
      uint8_t& tcsr = R(uint16_t(l.TMR + 2 + t));
      uint8_t& tcnt = R(uint16_t(l.TMR + 8 + t));
      const uint8_t cora = R(uint16_t(l.TMR + 4 + t)), corb = R(uint16_t(l.TMR + 6 + t));
      for (uint64_t k = 0; k < counts; k++) {
        if (tcnt == 0xFF) tcsr |= 0x20;
        tcnt = uint8_t(tcnt + 1);
        if (tcnt == cora) {
          tcsr |= 0x40;
          if (cclr == 1) tcnt = 0;
        }
        // The zero test keeps compare B from firing on a counter that compare A has just cleared.
        if (tcnt == corb && tcnt != 0) {
          tcsr |= 0x80;
          if (cclr == 2) tcnt = 0;
        }
      }
    }
  }
  const uint16_t csr = uint16_t(l.ADDRA + 8);
  if ((R(csr) & 0x20) && c.CPU.Cycles >= adcAt) adcComplete(c);
  // Runs last so that a line still held asserted regains an ISR bit that the program cleared.
  levelRule();
}

unsigned SState::sense(int line) const {
  if (line < 4) return (R(uint16_t(l.ISCRH + 1)) >> (2 * line)) & 3;
  return (R(l.ISCRH) >> (2 * (line - 4))) & 3;
}

// The IRQ lines whose 2-bit sense field is 0 (level-sensitive).
void SState::updateLevelMask() {
  // Yields one bit per 2-bit field, set where the field is 0. For 0x0D the fields from the top are
  // 0, 0, 3, 1: t is 0x50 and the result 0x0C.
  auto zeroFields = [](uint8_t x) -> uint8_t {
    uint8_t t = uint8_t(~(x | (x >> 1)) & 0x55);
    return uint8_t((t & 1) | ((t >> 1) & 2) | ((t >> 2) & 4) | ((t >> 3) & 8));
  };
  levelMask = uint8_t(zeroFields(R(uint16_t(l.ISCRH + 1))) | (zeroFields(R(l.ISCRH)) << 4));
}

// Level-sensitive lines have their ISR bit equal to their level.
void SState::levelRule() {
  uint8_t& isr = R(l.ISR);
  isr = uint8_t((isr & ~levelMask) | (irq & levelMask));
}

void SState::setIRQ(Chip&, int line, bool asserted) {
  const uint8_t bit = uint8_t(1u << line);
  const bool was = irq & bit;
  // An edge is a change against the level stored in irq, so repeating the same level latches
  // nothing. Sense 1 latches on assertion, 2 on release and 3 on both. irq must be updated before
  // levelRule copies it.
  if (was != asserted) {
    const unsigned sn = sense(line);
    if ((sn == 1 && asserted) || (sn == 2 && !asserted) || sn == 3) R(l.ISR) |= bit;
  }
  irq = asserted ? (irq | bit) : (irq & ~bit);
  levelRule();
}

// The DTCE bit of a vector, when it has one.
bool SState::dtce(int v, uint16_t& addr, uint8_t& bit) const {
  int r, b;
  if (v >= 16 && v <= 23) {
    r = 0, b = 23 - v;
  } else if (v == 28) {
    r = 1, b = 6;
  } else if (v >= 32 && v <= 35) {
    r = 1, b = 37 - v;
  } else if (v == 40 || v == 41) {
    r = 1, b = 41 - v;
  } else if (v == 44 || v == 45) {
    r = 2, b = 51 - v;
  } else if (v >= 48 && v <= 51) {
    r = 2, b = 53 - v;
  } else if (v == 56 || v == 57) {
    r = 2, b = 57 - v;
  } else if (v == 60 || v == 61) {
    r = 3, b = 65 - v;
  } else if (v == 64 || v == 65) {
    r = 3, b = 67 - v;
  } else if (v == 68 || v == 69) {
    r = 3, b = 69 - v;
  } else if (v >= 72 && v <= 75) {
    r = 4, b = 79 - v;
  } else if (v == 81 || v == 82) {
    r = 4, b = 84 - v;
  } else if (v == 85 || v == 86) {
    r = 4, b = 86 - v;
  } else if (v == 89 || v == 90) {
    r = 5, b = 96 - v;
  } else {
    return false;
  }
  addr = uint16_t(l.DTCER + r);
  bit = uint8_t(1u << b);
  return true;
}

// The highest-ordered sources (level, highest first, then vector, lowest
// first): the one served by the DTC and the one for the CPU; -1 when none.
void SState::scan(Best& dtcBest, Best& cpuBest) const {
  dtcBest = Best{};
  cpuBest = Best{};
  // Most steps have no source at all: test every condition at once first.
  const uint8_t* r = regs.data();
  // This quick test must cover every source examined further down; one left out here would go
  // unnoticed whenever it is the sole request. It may let through more than is finally accepted.
  unsigned any = (r[idx.ier] & r[idx.isr]) | ((r[idx.scr[0]] | r[idx.scr[1]] | r[idx.scr[2]]) & 0x84);
  if ((r[idx.adcsr] & 0xC0) == 0xC0) any = 1;
  any |= ((r[idx.tier[0]] & r[idx.tier[0] + 1]) | (r[idx.tier[1]] & r[idx.tier[1] + 1]) |
          (r[idx.tier[2]] & r[idx.tier[2] + 1]) | (r[idx.tier[3]] & r[idx.tier[3] + 1]) |
          (r[idx.tier[4]] & r[idx.tier[4] + 1]) | (r[idx.tier[5]] & r[idx.tier[5] + 1])) & 0x1F;
  if (l.TMR != 0) {
    any |= ((r[idx.tmr] & r[idx.tmr + 2]) | (r[idx.tmr + 1] & r[idx.tmr + 3])) & 0xE0;
  }
  if (l.DMACR != 0) {
    const uint8_t bcrl = r[idx.dmacr + 5];
    // A transfer-end request is DTIE set with DTE clear: 0x01 is a request, 0x11 is not.
    any |= bcrl & ~(bcrl >> 4) & 0x0F;
  }
  if (any == 0) return;
  auto consider = [&](int vec, unsigned lvl) {
    bool served = false;
    if (l.DTCER != 0) {
      uint16_t a;
      uint8_t bit;
      served = dtce(vec, a, bit) && (R(a) & bit);
    }
    Best& b = served ? dtcBest : cpuBest;
    // A tie keeps the earlier candidate, so the calls below must run in ascending vector order.
    // The starting level of -1 lets a level 0 source be chosen.
    if (int(lvl) > b.level) {
      b.vec = vec;
      b.level = int(lvl);
    }
  };
  auto ipr = [&](int i, bool high) -> unsigned {
    uint8_t v = R(uint16_t(l.IPR + i));
    return high ? (v >> 4) & 7 : v & 7;
  };
  const uint8_t irqs = R(l.IER) & R(l.ISR);
  if (irqs != 0) {
    static constexpr int kIdx[8] = {0, 0, 1, 1, 1, 1, 2, 2};
    static constexpr bool kHigh[8] = {true, false, true, true, false, false, true, true};
    for (int n = 0; n < 8; n++) {
      if (irqs & (1u << n)) consider(16 + n, ipr(kIdx[n], kHigh[n]));
    }
  }
  if ((R(uint16_t(l.ADDRA + 8)) & 0xC0) == 0xC0) consider(28, ipr(4, false));
  for (int i = 0; i < 6; i++) {
    const uint16_t b = tpu[i].base;
    const uint8_t act = R(uint16_t(b + 4)) & R(uint16_t(b + 5));
    if ((act & 0x1F) == 0) continue;
    // Two channels share one priority register, the even one in the high half: channel 3 uses the
    // low half of IPR + 6.
    const unsigned lvl = ipr(5 + i / 2, i % 2 == 0);
    const int n = Compares(i);
    for (int x = 0; x < n; x++) {
      if (act & (1u << x)) consider(kTPUVector[i] + x, lvl);
    }
    if (act & 0x10) consider(kTPUVector[i] + n, lvl);
  }
  if (l.TMR != 0) {
    for (int t = 0; t < 2; t++) {
      const uint8_t act = R(uint16_t(l.TMR + t)) & R(uint16_t(l.TMR + 2 + t));
      if ((act & 0xE0) == 0) continue;
      const unsigned lvl = ipr(8, t == 0);
      if (act & 0x40) consider(64 + 4 * t, lvl);
      if (act & 0x80) consider(65 + 4 * t, lvl);
      if (act & 0x20) consider(66 + 4 * t, lvl);
    }
  }
  if (l.DMACR != 0) {
    const uint8_t bcrh = R(uint16_t(l.DMACR + 4)), bcrl = R(uint16_t(l.DMACR + 5));
    for (int s = 0; s < 4; s++) {
      if (!(bcrl & (1u << s)) || (bcrl & (0x10u << s))) continue;
      // In full address mode a channel has one end interrupt, reported through its even
      // sub-channel.
      if ((bcrh & (0x40u << (s >> 1))) && (s & 1)) continue;
      consider(72 + s, ipr(9, true));
    }
  }
  for (int j = 0; j < 3; j++) {
    const uint8_t scr = R(uint16_t(l.SCI[j] + 2));
    if (!(scr & 0x84)) continue;
    const unsigned lvl = j == 0 ? ipr(9, false) : ipr(10, j == 1);
    if (scr & 0x80) consider(82 + 4 * j, lvl);
    if (scr & 0x04) consider(83 + 4 * j, lvl);
  }
}

// One DTC activation for vector v: up to 8 chained 12-byte records of
// register information, read and written back through the CPU's bus access.
void SState::dtc(Chip& c, int v) {
  if (c.OnDTC != nullptr) c.OnDTC(c.User, v);
  CPU& cpu = c.CPU;
  // The vector table holds 16-bit pointers from 0x400; vector 16 reads 0x420, and the result
  // points into the top 64 KiB.
  uint32_t addr = 0xFF0000u + cpu.r16(0x400u + 2u * unsigned(v));
  bool release = false;
  for (int rec = 0; rec < 8; rec++) {
    const uint32_t l1 = cpu.r32(addr), l2 = cpu.r32(addr + 4);
    const uint8_t mra = uint8_t(l1 >> 24), mrb = uint8_t(l2 >> 24);
    uint32_t sar = l1 & 0xFFFFFF, dar = l2 & 0xFFFFFF;
    uint16_t cra = cpu.r16(addr + 8), crb = cpu.r16(addr + 10);
    const bool word = mra & 1;
    const uint32_t size = word ? 2 : 1;
    // A downward step is a wrapped 32-bit value; the addresses are cut to 24 bits when they are
    // written back.
    auto step = [size](unsigned mode) -> uint32_t { return mode == 2 ? size : mode == 3 ? uint32_t(0) - size : 0; };
    const uint32_t sstep = step((mra >> 6) & 3), dstep = step((mra >> 4) & 3);
    const bool dts = mra & 2;
    auto unit = [&]() {
      if (word) {
        cpu.w16(dar, cpu.r16(sar));
      } else {
        cpu.w8(dar, cpu.r8(sar));
      }
      sar += sstep;
      dar += dstep;
    };
    bool ended = false;
    switch ((mra >> 2) & 3) {
      case 0:  // normal
        unit();
        // The last transfer is the one that starts with a count of 1. A count of 0 wraps and so
        // lasts 65536 activations.
        ended = cra == 1;
        cra = uint16_t(cra - 1);
        break;
      case 1: {  // repeat
        unit();
        uint8_t cral = uint8_t(cra - 1), crah = uint8_t(cra >> 8);
        if (cral == 0) {
          cral = crah;
          // At the end of a round the side chosen by dts goes back to its start, by undoing n
          // steps. A reload byte of 0 means 256. Repeat mode does not set ended.
          uint32_t n = crah == 0 ? 256 : crah;
          if (dts) {
            sar -= sstep * n;
          } else {
            dar -= dstep * n;
          }
        }
        cra = uint16_t((crah << 8) | cral);
        break;
      }
      case 2: {  // block
        // One activation moves a whole block, whose size is the high byte of CRA, with 0 meaning
        // 256. The side chosen by dts returns to its start, and CRB counts the blocks.
        uint32_t n = (cra >> 8) == 0 ? 256 : (cra >> 8);
        const uint32_t start = dts ? sar : dar;
        for (uint32_t k = 0; k < n; k++) unit();
        if (dts) {
          sar = start;
        } else {
          dar = start;
        }
        ended = crb == 1;
        crb = uint16_t(crb - 1);
        break;
      }
      default:
        unit();
        break;
    }
    cpu.w32(addr, (uint32_t(mra) << 24) | (sar & 0xFFFFFF));
    cpu.w32(addr + 4, (uint32_t(mrb) << 24) | (dar & 0xFFFFFF));
    cpu.w16(addr + 8, cra);
    cpu.w16(addr + 10, crb);
    // One record that ran out, or that has bit 0x40 set, is enough to hand the request to the CPU;
    // the chain still continues while bit 0x80 is set.
    if (ended || (mrb & 0x40)) release = true;
    if (!(mrb & 0x80)) break;
    addr += 12;
  }
  if (release) {
    uint16_t a;
    uint8_t bit;
    // Clearing the enable bit while the source flag stays set makes the next scan offer this
    // vector to the CPU.
    if (dtce(v, a, bit)) R(a) &= uint8_t(~bit);
    return;
  }
  // The transfer served the request: clear the source's flag.
  if (v >= 16 && v <= 23) {
    R(l.ISR) &= uint8_t(~(1u << (v - 16)));
  } else if (v == 28) {
    R(uint16_t(l.ADDRA + 8)) &= 0x7F;
  } else if (v >= 32 && v < 64) {
    for (int i = 0; i < 6; i++) {
      int x = v - kTPUVector[i];
      // Just the channel whose compare vectors contain v passes the test: 41 is x = 1 on channel
      // 1, while on channel 0 it gives 9, past its four compares.
      if (x >= 0 && x < Compares(i)) R(uint16_t(tpu[i].base + 5)) &= uint8_t(~(1u << x));
    }
  } else if (v >= 64 && v < 72 && l.TMR != 0) {
    int t = (v - 64) / 4, k = (v - 64) % 4;
    static constexpr uint8_t kFlag[3] = {0x40, 0x80, 0x20};
    if (k < 3) R(uint16_t(l.TMR + 2 + t)) &= uint8_t(~kFlag[k]);
  }
}

// Up to four DTC activations, then the CPU's candidate and its acceptance.
int SState::pending(Chip& c, int& level) {
  Best dtcBest, cpuBest;
  scan(dtcBest, cpuBest);
  // Scans again after each activation, because a transfer can clear a flag, raise another or pass
  // its vector to the CPU. The limit of four bounds the work per call; what remains waits for the
  // next one.
  for (int i = 0; i < 4 && dtcBest.vec >= 0; i++) {
    dtc(c, dtcBest.vec);
    scan(dtcBest, cpuBest);
  }
  level = cpuBest.level;
  const int v = cpuBest.vec;
  if (v < 0) return -1;
  if (c.CPU.IntMode2) {
    if (level != 0 && (level > (c.CPU.EXR & 7) || level == 7)) return v;
    return -1;
  }
  if (!(c.CPU.CCR & kFlagI)) return v;
  return -1;
}

void SState::taken(Chip&, int vec) {
  // Entry clears the flag of an edge-sensitive IRQ. Level-sensitive lines keep following their
  // input, and other sources keep their flags until something else clears them.
  if (vec >= 16 && vec <= 23 && sense(vec - 16) != 0) R(l.ISR) &= uint8_t(~(1u << (vec - 16)));
}

}  // namespace pelorin::h8
