// Decoding and execution of one H8/300H (advanced mode) or H8S instruction.
//
// Decoding is by plain tests on the first byte (b0) and the nibbles of the
// second byte (hi, lo). Encodings follow the Renesas H8/300H and H8S
// programming manuals; the executed subset and the cycle model are ours:
//   2 cycles per fetched word; 1/2/4 per byte/word/long data access;
//   +12 MULXU.B/DIVXU.B; +20 MULXU.W/DIVXU.W and every MULXS/DIVXS;
//   +2 per register for LDM/STM; +8 per exception entry; 4 per sleeping step.
// The chip adds 2 to every step, so NOP costs 4 in all.
#include "h8/cpu.h"

#include <span>

#include "base/format.h"

namespace pelorin::h8 {
namespace {

// Addresses are 24 bits wide. PC and the effective addresses of MOV are cut to this mask, while
// the ER registers keep all 32 bits, so pointer arithmetic in a register can carry into its top
// byte without harm to the access.
constexpr uint32_t kAddrMask = 0xFFFFFF;

// The 32-bit case stands apart because shifting a 32-bit one by 32 places is undefined in C++. For
// 8 bits the other branch gives 0x100 - 1 = 0xFF.
inline uint32_t SizeMask(int bits) { return bits == 32 ? 0xFFFFFFFFu : ((1u << bits) - 1); }
inline uint32_t SignBit(int bits) { return 1u << (bits - 1); }
// The step through the signed type copies bit 15 upward: 0x8000 becomes 0xFFFF8000. Added to an
// address and masked, that moves backward; as a 16-bit absolute address it lands at 0xFF8000.
inline uint32_t Sext16(uint16_t v) { return uint32_t(int32_t(int16_t(v))); }
inline uint32_t Sext8(uint8_t v) { return uint32_t(int32_t(int8_t(v))); }

}  // namespace

// Keeps only the first error, printing one or both opcode words and the address where the
// instruction began. PC goes back to that address, and Step then does nothing until Reset clears
// Illegal. Callers must return right after this call, since it does not stop the handler itself.
void CPU::illegal(uint16_t w0, uint16_t w1, int words) {
  if (!Illegal) {
    const uint16_t list[2] = {w0, w1};
    Illegal.emplace(base::Errorf("illegal instruction %04x at %06x", std::span<const uint16_t>(list, size_t(words)), pc0));
  }
  PC = pc0;
}

// Reads the start address from the vector at address 0, so memory must hold it before this runs.
// The ER registers and Cycles keep their values; a program has to load its own stack pointer. CCR
// 0x80 starts with interrupts masked.
void CPU::Reset() {
  CCR = 0x80;
  EXR = 7;
  Sleep = false;
  Illegal.reset();
  PC = r32(0) & kAddrMask;
}

// Builds the frame that RTE (0x56) takes apart: CCR in the top byte of a long word with PC below
// it, then in mode 2 a word with EXR in its high byte at the lower address. Both registers are
// pushed before they change, so the handler returns to the old mask. A negative level leaves the
// mask level in EXR as it was.
void CPU::InterruptLevel(int vec, int level) {
  Sleep = false;
  push32((uint32_t(CCR) << 24) | (PC & kAddrMask));
  if (H8S && IntMode2) {
    push16(uint16_t(EXR << 8));
    // Drops the trace bit for the handler, then the level replaces the low three bits: EXR 0x85
    // with level 6 goes to 0x05 and then 0x06.
    EXR &= 0x7F;
    if (level >= 0) EXR = uint8_t((EXR & 0xF8) | (level & 7));
  }
  CCR |= kFlagI;
  // With UE clear, UI is a second interrupt mask bit and is set along with I. With UE set it is an
  // ordinary user bit, so it must come through untouched.
  if (!UE) CCR |= kFlagUI;
  PC = r32(uint32_t(vec) * 4) & kAddrMask;
  Cycles += 8;
}

std::string CPU::String() const {
  return base::Sprintf(
      "PC=%06x CCR=%02x ER0=%08x ER1=%08x ER2=%08x ER3=%08x ER4=%08x ER5=%08x ER6=%08x SP=%08x", PC, CCR, ER[0],
      ER[1], ER[2], ER[3], ER[4], ER[5], ER[6], ER[7]);
}

// Serves both the 8-bit and the 16-bit branch forms. Each odd code is the opposite of the even
// code before it. Signed tests compare N with V because overflow inverts the sign: 0x80 - 0x01
// gives 0x7F with N=0 and V=1, so N != V correctly says -128 is less than 1.
bool CPU::cond(unsigned c) const {
  bool C = CCR & kFlagC, V = CCR & kFlagV, Z = CCR & kFlagZ, N = CCR & kFlagN;
  switch (c & 15) {
    case 0: return true;
    case 1: return false;
    case 2: return !(C || Z);
    case 3: return C || Z;
    case 4: return !C;
    case 5: return C;
    case 6: return !Z;
    case 7: return Z;
    case 8: return !V;
    case 9: return V;
    case 10: return !N;
    case 11: return N;
    case 12: return N == V;
    case 13: return N != V;
    case 14: return !Z && N == V;
    default: return Z || N != V;
  }
}

// Addition with carry input; H from bit 3/11/27. keepZ (ADDX) only clears Z.
uint32_t CPU::add(uint32_t a, uint32_t b, uint32_t carry, int bits, bool keepZ) {
  // hmask covers the bits below the top nibble, 0x0F for a byte and 0xFFF for a word, so a partial
  // sum above it means a carry into that nibble.
  uint32_t mask = SizeMask(bits), sign = SignBit(bits), hmask = (1u << (bits - 4)) - 1;
  a &= mask;
  b &= mask;
  // The sum is kept in 64 bits so that the carry out of a 32-bit addition is not lost: 0xFFFFFFFF
  // + 1 gives 0x100000000, which is above the mask and sets C.
  uint64_t wide = uint64_t(a) + b + carry;
  uint32_t r = uint32_t(wide) & mask;
  uint8_t f = CCR & (kFlagI | kFlagUI | kFlagU | (keepZ ? kFlagZ : 0));
  if ((a & hmask) + (b & hmask) + carry > hmask) f |= kFlagH;
  if (r & sign) f |= kFlagN;
  if (r == 0 && !keepZ) f |= kFlagZ;
  // Signed overflow needs both operands to differ in sign from the result: 0x7F + 0x01 = 0x80 sets
  // V, while 0xFF + 0x01 = 0x00 sets C but not V.
  if (((a ^ r) & (b ^ r) & sign) != 0) f |= kFlagV;
  if (wide > mask) f |= kFlagC;
  CCR = f;
  return r;
}

// Subtraction a - b - borrow with the subtraction flags; keepZ for SUBX.
uint32_t CPU::sub(uint32_t a, uint32_t b, uint32_t borrow, int bits, bool keepZ) {
  uint32_t mask = SizeMask(bits), sign = SignBit(bits), hmask = (1u << (bits - 4)) - 1;
  a &= mask;
  b &= mask;
  uint32_t r = (a - b - borrow) & mask;
  uint8_t f = CCR & (kFlagI | kFlagUI | kFlagU | (keepZ ? kFlagZ : 0));
  if ((a & hmask) < (b & hmask) + borrow) f |= kFlagH;
  if (r & sign) f |= kFlagN;
  if (r == 0 && !keepZ) f |= kFlagZ;
  // A subtraction overflows only when the operands have different signs and the result's sign is
  // not that of a: 0x80 - 0x01 = 0x7F sets V.
  if (((a ^ b) & (a ^ r) & sign) != 0) f |= kFlagV;
  // The comparison is widened so that b + borrow cannot wrap: 0xFFFFFFFF + 1 would become 0 in 32
  // bits and the borrow would be missed.
  if (uint64_t(a) < uint64_t(b) + borrow) f |= kFlagC;
  CCR = f;
  return r;
}

// MOV and logic: N and Z from the value, V cleared, C and H unchanged.
void CPU::logicFlags(uint32_t v, int bits) {
  v &= SizeMask(bits);
  uint8_t f = CCR & ~(kFlagN | kFlagZ | kFlagV);
  if (v & SignBit(bits)) f |= kFlagN;
  if (v == 0) f |= kFlagZ;
  CCR = f;
}

// INC/DEC: N, Z, and V when the sign flips the wrong way; C and H unchanged.
void CPU::incDec(unsigned reg, int bits, uint32_t amount, bool dec) {
  uint32_t mask = SizeMask(bits), sign = SignBit(bits);
  uint32_t a = bits == 8 ? R8(reg) : bits == 16 ? R16(reg) : ER[reg & 7];
  uint32_t r = (dec ? a - amount : a + amount) & mask;
  uint8_t f = CCR & ~(kFlagN | kFlagZ | kFlagV);
  if (r & sign) f |= kFlagN;
  if (r == 0) f |= kFlagZ;
  // An increment overflows from clear sign to set sign, as in 0x7F to 0x80, and a decrement the
  // other way. Testing the sign bits also covers steps of 2, such as 0x7FFF + 2 = 0x8001.
  if (dec ? ((a & sign) && !(r & sign)) : (!(a & sign) && (r & sign))) f |= kFlagV;
  CCR = f;
  if (bits == 8) {
    SetR8(reg, uint8_t(r));
  } else if (bits == 16) {
    SetR16(reg, uint16_t(r));
  } else {
    ER[reg & 7] = r;
  }
}

// Runs one instruction, or one idle slice while asleep. The first switch takes the groups whose
// whole high nibble is one operation and returns from each; the nibbles 0, 1, 5, 6 and 7 drop
// through to the switch on the full first byte.
void CPU::Step() {
  if (Illegal) return;
  if (Sleep) {
    Cycles += 4;
    return;
  }
  if (Trace != nullptr) Trace(TraceUser, *this);
  // The start address must be saved before fetch moves PC, because illegal reports it and restores
  // PC from it.
  pc0 = PC;
  const uint16_t w0 = fetch();
  const uint8_t b0 = uint8_t(w0 >> 8), b1 = uint8_t(w0);
  const unsigned hi = b1 >> 4, lo = b1 & 15;

  switch (b0 >> 4) {
    // The 8-bit absolute form reaches the top 256 bytes of the address space, 0xFFFF00 to
    // 0xFFFFFF.
    case 0x2: {  // MOV.B aa:8,Rr
      uint8_t v = r8(0xFFFF00u + b1);
      logicFlags(v, 8);
      SetR8(b0 & 15, v);
      return;
    }
    case 0x3: {  // MOV.B Rr,aa:8
      uint8_t v = R8(b0 & 15);
      logicFlags(v, 8);
      w8(0xFFFF00u + b1, v);
      return;
    }
    case 0x4:  // Bcc d:8
      // PC already points past the instruction, so the displacement counts from there. At 0x1000 a
      // displacement of 0xFE gives 0x1002 - 2 = 0x1000, a branch to itself.
      if (cond(b0 & 15)) PC = (PC + Sext8(b1)) & kAddrMask;
      return;
    case 0x8: SetR8(b0 & 15, uint8_t(add(R8(b0 & 15), b1, 0, 8, false))); return;
    case 0x9: SetR8(b0 & 15, uint8_t(add(R8(b0 & 15), b1, CCR & kFlagC, 8, true))); return;
    // CMP is a subtraction whose result is thrown away; only the flags remain.
    case 0xA: sub(R8(b0 & 15), b1, 0, 8, false); return;
    case 0xB: SetR8(b0 & 15, uint8_t(sub(R8(b0 & 15), b1, CCR & kFlagC, 8, true))); return;
    case 0xC: {
      uint8_t v = R8(b0 & 15) | b1;
      logicFlags(v, 8);
      SetR8(b0 & 15, v);
      return;
    }
    case 0xD: {
      uint8_t v = R8(b0 & 15) ^ b1;
      logicFlags(v, 8);
      SetR8(b0 & 15, v);
      return;
    }
    case 0xE: {
      uint8_t v = R8(b0 & 15) & b1;
      logicFlags(v, 8);
      SetR8(b0 & 15, v);
      return;
    }
    case 0xF:
      logicFlags(b1, 8);
      SetR8(b0 & 15, b1);
      return;
    default:
      break;
  }

  switch (b0) {
    case 0x00:
      if (b1 != 0) return illegal(w0, 0, 1);
      return;
    case 0x01: return prefix01(w0);
    case 0x02:
      if (hi == 0) return SetR8(lo, CCR);
      if (hi == 1 && H8S) return SetR8(lo, EXR);
      return illegal(w0, 0, 1);
    case 0x03:
      if (hi == 0) {
        CCR = R8(lo);
        return;
      }
      if (hi == 1 && H8S) {
        EXR = R8(lo);
        return;
      }
      return illegal(w0, 0, 1);
    case 0x04: CCR |= b1; return;
    case 0x05: CCR ^= b1; return;
    case 0x06: CCR &= b1; return;
    case 0x07: CCR = b1; return;
    case 0x08: SetR8(lo, uint8_t(add(R8(lo), R8(hi), 0, 8, false))); return;
    case 0x09: SetR16(lo, uint16_t(add(R16(lo), R16(hi), 0, 16, false))); return;
    case 0x0A:
      if (hi == 0) return incDec(lo, 8, 1, false);
      if (hi >= 8) {
        ER[lo & 7] = add(ER[lo & 7], ER[hi & 7], 0, 32, false);
        return;
      }
      return illegal(w0, 0, 1);
    case 0x0B:
    case 0x1B: {
      bool dec = b0 == 0x1B;
      switch (hi) {
        // ADDS and SUBS are meant for address arithmetic and leave every flag alone, unlike the
        // INC and DEC forms below, which go through incDec.
        case 0x0: ER[lo & 7] += dec ? -1u : 1u; return;
        case 0x8: ER[lo & 7] += dec ? -2u : 2u; return;
        case 0x9: ER[lo & 7] += dec ? -4u : 4u; return;
        case 0x5: return incDec(lo, 16, 1, dec);
        case 0xD: return incDec(lo, 16, 2, dec);
        case 0x7: return incDec(lo, 32, 1, dec);
        case 0xF: return incDec(lo, 32, 2, dec);
        default: return illegal(w0, 0, 1);
      }
    }
    case 0x0C: {
      uint8_t v = R8(hi);
      logicFlags(v, 8);
      SetR8(lo, v);
      return;
    }
    case 0x0D: {
      uint16_t v = R16(hi);
      logicFlags(v, 16);
      SetR16(lo, v);
      return;
    }
    case 0x0E: SetR8(lo, uint8_t(add(R8(lo), R8(hi), CCR & kFlagC, 8, true))); return;
    case 0x0F:
      if (hi == 0) {  // DAA
        // Decimal adjust after an addition. 0x19 + 0x28 leaves 0x41 with H set, and adding 0x06
        // gives 0x47. For 0x9A both corrections apply, and the result is 0x00 with C set. A carry
        // that was already set stays set, so longer decimal sums can be chained.
        uint8_t v = R8(lo);
        unsigned adj = 0;
        if ((CCR & kFlagH) || (v & 15) > 9) adj += 0x06;
        bool c = (CCR & kFlagC) || v > 0x99;
        if (c) adj += 0x60;
        uint8_t r = uint8_t(v + adj);
        uint8_t f = CCR & ~(kFlagN | kFlagZ | kFlagC);
        if (r & 0x80) f |= kFlagN;
        if (r == 0) f |= kFlagZ;
        if (c) f |= kFlagC;
        CCR = f;
        SetR8(lo, r);
        return;
      }
      if (hi >= 8) {
        uint32_t v = ER[hi & 7];
        logicFlags(v, 32);
        ER[lo & 7] = v;
        return;
      }
      return illegal(w0, 0, 1);
    case 0x10:
    case 0x11:
    case 0x12:
    case 0x13: return shift(b0, b1);
    case 0x14:
    case 0x15:
    case 0x16: {
      uint8_t a = R8(lo), b = R8(hi);
      uint8_t v = b0 == 0x14 ? (a | b) : b0 == 0x15 ? (a ^ b) : (a & b);
      logicFlags(v, 8);
      SetR8(lo, v);
      return;
    }
    case 0x17: return oneOperand(b1);
    case 0x18: SetR8(lo, uint8_t(sub(R8(lo), R8(hi), 0, 8, false))); return;
    case 0x19: SetR16(lo, uint16_t(sub(R16(lo), R16(hi), 0, 16, false))); return;
    case 0x1A:
      if (hi == 0) return incDec(lo, 8, 1, true);
      if (hi >= 8) {
        ER[lo & 7] = sub(ER[lo & 7], ER[hi & 7], 0, 32, false);
        return;
      }
      return illegal(w0, 0, 1);
    case 0x1C: sub(R8(lo), R8(hi), 0, 8, false); return;
    case 0x1D: sub(R16(lo), R16(hi), 0, 16, false); return;
    case 0x1E: SetR8(lo, uint8_t(sub(R8(lo), R8(hi), CCR & kFlagC, 8, true))); return;
    case 0x1F:
      if (hi == 0) {  // DAS
        // After a subtraction only the borrows in H and C decide the correction, not the digits:
        // 0x42 - 0x15 leaves 0x2D with H set, and taking off 0x06 gives 0x27. C is kept for the
        // next byte.
        uint8_t v = R8(lo);
        unsigned adj = 0;
        if (CCR & kFlagH) adj += 0x06;
        if (CCR & kFlagC) adj += 0x60;
        uint8_t r = uint8_t(v - adj);
        uint8_t f = CCR & ~(kFlagN | kFlagZ);
        if (r & 0x80) f |= kFlagN;
        if (r == 0) f |= kFlagZ;
        CCR = f;
        SetR8(lo, r);
        return;
      }
      if (hi >= 8) {
        sub(ER[lo & 7], ER[hi & 7], 0, 32, false);
        return;
      }
      return illegal(w0, 0, 1);
    case 0x50:  // MULXU.B Rs,Rd
      Cycles += 12;
      SetR16(lo, uint16_t(unsigned(R16(lo) & 0xFF) * R8(hi)));
      return;
    case 0x52:  // MULXU.W Rs,ERd
      Cycles += 20;
      // The cast keeps the product unsigned. The largest case, 0xFFFF times 0xFFFF, is 0xFFFE0001
      // and still fits the 32-bit register.
      ER[lo & 7] = (ER[lo & 7] & 0xFFFF) * uint32_t(R16(hi));
      return;
    case 0x51: {  // DIVXU.B Rs,Rd
      Cycles += 12;
      // N and Z describe the divisor, not the quotient. A zero divisor raises no exception: Z is
      // set, the destination keeps its value, and the cycles are still charged.
      uint8_t d = R8(hi);
      uint8_t f = CCR & ~(kFlagN | kFlagZ);
      if (d & 0x80) f |= kFlagN;
      if (d == 0) {
        CCR = f | kFlagZ;
        return;
      }
      CCR = f;
      uint16_t n = R16(lo);
      // The remainder goes to the high byte and the quotient to the low byte: 0x0064 / 7 gives
      // 0x020E. A quotient above 0xFF loses its upper bits, with no flag to show it.
      SetR16(lo, uint16_t(((n % d) << 8) | ((n / d) & 0xFF)));
      return;
    }
    case 0x53: {  // DIVXU.W Rs,ERd
      Cycles += 20;
      uint16_t d = R16(hi);
      uint8_t f = CCR & ~(kFlagN | kFlagZ);
      if (d & 0x8000) f |= kFlagN;
      if (d == 0) {
        CCR = f | kFlagZ;
        return;
      }
      CCR = f;
      uint32_t n = ER[lo & 7];
      ER[lo & 7] = ((n % d) << 16) | ((n / d) & 0xFFFF);
      return;
    }
    case 0x54: PC = pop32() & kAddrMask; return;
    case 0x55:
      push32(PC);
      PC = (PC + Sext8(b1)) & kAddrMask;
      return;
    case 0x56:
      // The order mirrors InterruptLevel in reverse. The EXR word is taken only in mode 2, so
      // IntMode2 must have the same value here as when the frame was pushed, or PC is read from
      // the wrong place.
      if (H8S && IntMode2) EXR = uint8_t(pop16() >> 8);
      {
        uint32_t v = pop32();
        CCR = uint8_t(v >> 24);
        PC = v & kAddrMask;
      }
      return;
    // The two-bit trap number selects vectors 8 to 11; a second byte of 0x20 is trap 2 and uses
    // vector 10.
    case 0x57: return Interrupt(8 + int((b1 >> 4) & 3));
    case 0x58: {
      uint16_t d = fetch();
      if (cond(hi)) PC = (PC + Sext16(d)) & kAddrMask;
      return;
    }
    case 0x59: PC = ER[hi & 7] & kAddrMask; return;
    case 0x5D: {
      // The target is read before the push, since push32 moves ER7 and ER7 may itself be the
      // register that holds the target.
      uint32_t t = ER[hi & 7] & kAddrMask;
      push32(PC);
      PC = t;
      return;
    }
    case 0x5A:
    case 0x5E: {
      // The second word is fetched before the return address is pushed, so that the called routine
      // comes back after the whole instruction.
      uint32_t t = (uint32_t(b1) << 16) | fetch();
      if (b0 == 0x5E) push32(PC);
      PC = t;
      return;
    }
    case 0x5B:
    case 0x5F: {
      // The operand byte is the address of a long word in the first 256 bytes of memory, and that
      // long word holds the target.
      uint32_t t = r32(b1) & kAddrMask;
      if (b0 == 0x5F) push32(PC);
      PC = t;
      return;
    }
    case 0x5C: {
      uint16_t d = fetch();
      push32(PC);
      PC = (PC + Sext16(d)) & kAddrMask;
      return;
    }
    case 0x60:
    case 0x61:
    case 0x62:
    case 0x63: return bitReg(b0, 0, lo, R8(hi) & 7);
    case 0x64:
    case 0x65:
    case 0x66: {
      uint16_t a = R16(lo), b = R16(hi);
      uint16_t v = b0 == 0x64 ? (a | b) : b0 == 0x65 ? (a ^ b) : (a & b);
      logicFlags(v, 16);
      SetR16(lo, v);
      return;
    }
    case 0x67: return bitReg(b0, b1 & 0x80, lo, (b1 >> 4) & 7);
    case 0x68:
    case 0x69:
    case 0x6B:
    case 0x6C:
    case 0x6D:
    case 0x6E:
    case 0x6F:
    // For 0x78 the size passed here is only a placeholder; movMem sets it from the next word.
    case 0x78: return movMem(b0, b1, (b0 & 1) ? 16 : 8, w0, 0, false);
    case 0x6A:
      if (lo == 0 || lo == 8) {
        // These two nibbles mark bit operations on a 16-bit or 32-bit absolute address rather than
        // a move. The low nibble, 0 or 8, picks the read-only or the read-modify-write group.
        if (hi == 1 || hi == 3) {
          if (!H8S) return illegal(w0, 0, 1);
          uint32_t addr = fetch();
          addr = hi == 1 ? Sext16(uint16_t(addr)) : ((addr << 16) | fetch());
          return bitMem(w0, addr & kAddrMask, lo == 8);
        }
      }
      return movMem(b0, b1, 8, w0, 0, false);
    case 0x70:
    case 0x71:
    case 0x72:
    case 0x73:
      if (b1 & 0x80) return illegal(w0, 0, 1);
      return bitReg(b0, 0, lo, (b1 >> 4) & 7);
    case 0x74:
    case 0x75:
    case 0x76:
    case 0x77: return bitReg(b0, b1 & 0x80, lo, (b1 >> 4) & 7);
    case 0x79:
    case 0x7A: {
      if (hi > 6) return illegal(w0, 0, 1);
      int bits = b0 == 0x79 ? 16 : 32;
      uint32_t imm = fetch();
      if (bits == 32) imm = (imm << 16) | fetch();
      uint32_t d = bits == 16 ? R16(lo) : ER[lo & 7];
      uint32_t r;
      switch (hi) {
        case 0: r = imm; logicFlags(r, bits); break;
        case 1: r = add(d, imm, 0, bits, false); break;
        // The compare returns at once so that the shared write-back below cannot change the
        // register.
        case 2: sub(d, imm, 0, bits, false); return;
        case 3: r = sub(d, imm, 0, bits, false); break;
        case 4: r = d | imm; logicFlags(r, bits); break;
        case 5: r = d ^ imm; logicFlags(r, bits); break;
        default: r = d & imm; logicFlags(r, bits); break;
      }
      if (bits == 16) {
        SetR16(lo, uint16_t(r));
      } else {
        ER[lo & 7] = r;
      }
      return;
    }
    case 0x7B: {
      uint16_t w1 = fetch();
      // The second word of EEPMOV is fixed, so any other value is reported together with the first
      // word.
      if (w1 != 0x598F || (b1 != 0x5C && b1 != 0xD4)) return illegal(w0, w1, 2);
      return eepmov(b1 == 0xD4);
    }
    case 0x7C:
    case 0x7D:
      if ((b1 & 0x8F) != 0) {
        uint16_t w1 = fetch();
        return illegal(w0, w1, 2);
      }
      return bitMem(w0, ER[hi & 7] & kAddrMask, b0 == 0x7D);
    case 0x7E:
    case 0x7F: return bitMem(w0, 0xFFFF00u + b1, b0 == 0x7F);
    default: return illegal(w0, 0, 1);
  }
}

// Shifts and rotates, b0 0x10-0x13. Bits 6-4 of b1: size and step count.
void CPU::shift(uint8_t b0, uint8_t b1) {
  unsigned code = (b1 >> 4) & 7;
  unsigned lo = b1 & 15;
  int bits, steps = 1;
  switch (code) {
    case 0: bits = 8; break;
    case 1: bits = 16; break;
    case 3: bits = 32; break;
    case 4: bits = 8; steps = 2; break;
    case 5: bits = 16; steps = 2; break;
    case 7: bits = 32; steps = 2; break;
    default: return illegal(uint16_t((b0 << 8) | b1), 0, 1);
  }
  if (steps == 2 && !H8S) return illegal(uint16_t((b0 << 8) | b1), 0, 1);
  bool alt = b1 & 0x80;
  uint32_t mask = SizeMask(bits), sign = SignBit(bits);
  uint32_t v = bits == 8 ? R8(lo) : bits == 16 ? R16(lo) : ER[lo & 7];
  // The carry lives outside the loop because a two-step ROTXL feeds the first bit out back in:
  // 0x80 with C set becomes 0x01 with C set, then 0x03 with C clear. C ends as the last bit
  // shifted out.
  bool c = CCR & kFlagC, vflag = false;
  for (int i = 0; i < steps; i++) {
    switch (b0) {
      case 0x10: {  // SHLL / SHAL
        uint32_t r = (v << 1) & mask;
        c = v & sign;
        // V is sticky over both steps. Shifting 0x40 left twice gives 0x80 and then 0x00, and the
        // sign change in the first step must still be reported.
        if (alt && ((r ^ v) & sign)) vflag = true;
        v = r;
        break;
      }
      case 0x11:  // SHLR / SHAR
        c = v & 1;
        v = alt ? ((v >> 1) | (v & sign)) : (v >> 1);
        break;
      case 0x12: {  // ROTXL / ROTL
        bool out = v & sign;
        v = ((v << 1) & mask) | (alt ? uint32_t(out) : uint32_t(c));
        c = out;
        break;
      }
      default: {  // ROTXR / ROTR
        bool out = v & 1;
        bool in = alt ? out : c;
        v = (v >> 1) | (in ? sign : 0);
        c = out;
        break;
      }
    }
  }
  uint8_t f = CCR & ~(kFlagN | kFlagZ | kFlagV | kFlagC);
  if (v & sign) f |= kFlagN;
  if (v == 0) f |= kFlagZ;
  if (vflag) f |= kFlagV;
  if (c) f |= kFlagC;
  CCR = f;
  if (bits == 8) {
    SetR8(lo, uint8_t(v));
  } else if (bits == 16) {
    SetR16(lo, uint16_t(v));
  } else {
    ER[lo & 7] = v;
  }
}

// b0 0x17: NOT, EXTU, NEG, EXTS by hi.
void CPU::oneOperand(uint8_t b1) {
  unsigned hi = b1 >> 4, lo = b1 & 15;
  switch (hi) {
    case 0x0: {
      uint8_t v = uint8_t(~R8(lo));
      logicFlags(v, 8);
      SetR8(lo, v);
      return;
    }
    case 0x1: {
      uint16_t v = uint16_t(~R16(lo));
      logicFlags(v, 16);
      SetR16(lo, v);
      return;
    }
    case 0x3: {
      uint32_t v = ~ER[lo & 7];
      logicFlags(v, 32);
      ER[lo & 7] = v;
      return;
    }
    case 0x5: {
      uint16_t v = R16(lo) & 0xFF;
      logicFlags(v, 16);
      SetR16(lo, v);
      return;
    }
    case 0x7: {
      uint32_t v = ER[lo & 7] & 0xFFFF;
      logicFlags(v, 32);
      ER[lo & 7] = v;
      return;
    }
    // Negation is 0 - x through sub, which supplies all the flags: 0x80 stays 0x80 with V set, and
    // any nonzero value sets C.
    case 0x8: SetR8(lo, uint8_t(sub(0, R8(lo), 0, 8, false))); return;
    case 0x9: SetR16(lo, uint16_t(sub(0, R16(lo), 0, 16, false))); return;
    case 0xB: ER[lo & 7] = sub(0, ER[lo & 7], 0, 32, false); return;
    case 0xD: {
      uint16_t v = uint16_t(Sext8(uint8_t(R16(lo))));
      logicFlags(v, 16);
      SetR16(lo, v);
      return;
    }
    case 0xF: {
      uint32_t v = Sext16(uint16_t(ER[lo & 7]));
      logicFlags(v, 32);
      ER[lo & 7] = v;
      return;
    }
    default: return illegal(uint16_t(0x1700 | b1), 0, 1);
  }
}

// MOV between a register and memory. op/b1 are the first byte and second
// byte of the word that names the addressing mode (68-6F or 78); bits is 8,
// 16 or 32 (32 only under the 01 00 prefix, where w0/w1 are the prefix word
// and this word for the report).
void CPU::movMem(uint8_t op, uint8_t b1, int bits, uint16_t w0, uint16_t w1, bool prefixed) {
  const int words = prefixed ? 2 : 1;
  unsigned hi = b1 >> 4, lo = b1 & 15;
  uint32_t ea = 0;
  bool store = b1 & 0x80;
  unsigned reg = lo;
  const uint32_t size = uint32_t(bits / 8);
  switch (op) {
    case 0x68:
    case 0x69:
      ea = ER[hi & 7];
      break;
    case 0x6A:
    case 0x6B:
      switch (hi) {
        case 0x0:
        case 0x8: ea = Sext16(fetch()); break;
        case 0x2:
        case 0xA: {
          // The high word gets a statement of its own because C++ does not fix the order in which
          // the two sides of | are evaluated; two fetches in one expression could swap the halves.
          uint32_t h = fetch();
          ea = (h << 16) | fetch();
          break;
        }
        default: return illegal(w0, w1, words);
      }
      break;
    case 0x6C:
    case 0x6D:
      if (store) {
        // The register moves before the value is read further down, so a push of the address
        // register itself stores the reduced value.
        ER[hi & 7] -= size;
        ea = ER[hi & 7];
      } else {
        ea = ER[hi & 7];
      }
      break;
    case 0x6E:
    case 0x6F:
      ea = ER[hi & 7] + Sext16(fetch());
      break;
    default: {  // 0x78: (d:24,ERs)
      uint16_t w2 = fetch();
      uint8_t m0 = uint8_t(w2 >> 8), m1 = uint8_t(w2);
      if ((m0 != 0x6A && m0 != 0x6B) || ((m1 >> 4) & 7) != 2) {
        // Only two words fit the report, so with the prefix it shows the prefix and the 0x78 word
        // and leaves this third word out.
        return prefixed ? illegal(w0, w1, 2) : illegal(w0, w2, 2);
      }
      // Without the prefix the size comes from this third word. Direction and data register come
      // from it in both cases, replacing what b1 suggested.
      if (!prefixed) bits = m0 == 0x6B ? 16 : 8;
      store = m1 & 0x80;
      reg = m1 & 15;
      uint32_t d = uint32_t(fetch() & 0xFF) << 16;
      d |= fetch();
      ea = ER[hi & 7] + d;
      break;
    }
  }
  ea &= kAddrMask;
  if (store) {
    uint32_t v = bits == 8 ? R8(reg) : bits == 16 ? R16(reg) : ER[reg & 7];
    logicFlags(v, bits);
    if (bits == 8) {
      w8(ea, uint8_t(v));
    } else if (bits == 16) {
      w16(ea, uint16_t(v));
    } else {
      w32(ea, v);
    }
    return;
  }
  uint32_t v = bits == 8 ? r8(ea) : bits == 16 ? r16(ea) : r32(ea);
  // The increment comes before the register is written, so when a load targets its own address
  // register the loaded data wins.
  if (op == 0x6C || op == 0x6D) ER[hi & 7] += size;
  logicFlags(v, bits);
  if (bits == 8) {
    SetR8(reg, uint8_t(v));
  } else if (bits == 16) {
    SetR16(reg, uint16_t(v));
  } else {
    ER[reg & 7] = v;
  }
}

// The second byte picks the group, and each case fetches its own second word, as SLEEP has none.
// PC is therefore past both words when movMem or ldcStc goes on to fetch an address or
// displacement.
void CPU::prefix01(uint16_t w0) {
  const uint8_t b1 = uint8_t(w0);
  switch (b1) {
    case 0x00: {  // MOV.L
      uint16_t w1 = fetch();
      uint8_t op = uint8_t(w1 >> 8);
      if (op != 0x69 && op != 0x6B && op != 0x6D && op != 0x6F && op != 0x78) return illegal(w0, w1, 2);
      return movMem(op, uint8_t(w1), 32, w0, w1, true);
    }
    case 0x10:
    case 0x20:
    case 0x30: {  // LDM.L / STM.L
      uint16_t w1 = fetch();
      uint8_t c0 = uint8_t(w1 >> 8), c1 = uint8_t(w1);
      if (!H8S || c0 != 0x6D || (c1 & 0x08) || ((c1 & 0x70) != 0x70)) return illegal(w0, w1, 2);
      // The prefix nibbles 1, 2 and 3 mean two, three and four registers. STM pushes upward from n
      // and LDM pops downward from n, so the load names the highest register: a store from ER0 of
      // two registers is undone by a load with n = 1.
      unsigned count = (b1 >> 4) + 1u;
      unsigned n = c1 & 7;
      for (unsigned i = 0; i < count; i++) {
        if (c1 & 0x80) {
          push32(ER[(n + i) & 7]);
        } else {
          ER[(n - i) & 7] = pop32();
        }
      }
      Cycles += 2 * count;
      return;
    }
    case 0x40:
    case 0x41: {
      uint16_t w1 = fetch();
      if (b1 == 0x41) {
        if (!H8S) return illegal(w0, w1, 2);
        uint8_t c0 = uint8_t(w1 >> 8), imm = uint8_t(w1);
        switch (c0) {
          case 0x04: EXR |= imm; return;
          case 0x05: EXR ^= imm; return;
          case 0x06: EXR &= imm; return;
          case 0x07: EXR = imm; return;
          default: break;
        }
      }
      return ldcStc(w0, w1, b1 == 0x41);
    }
    case 0x80:
      // PC is already past SLEEP, so the interrupt that clears the flag pushes the address of the
      // next instruction and the program goes on there after RTE.
      Sleep = true;
      return;
    case 0xC0:
    case 0xD0: {  // MULXS / DIVXS
      uint16_t w1 = fetch();
      uint8_t c0 = uint8_t(w1 >> 8), c1 = uint8_t(w1);
      unsigned hi = c1 >> 4, lo = c1 & 15;
      bool mul = b1 == 0xC0;
      if (mul ? (c0 != 0x50 && c0 != 0x52) : (c0 != 0x51 && c0 != 0x53)) return illegal(w0, w1, 2);
      Cycles += 20;
      bool word = c0 >= 0x52;
      if (mul) {
        uint8_t f = CCR & ~(kFlagN | kFlagZ);
        if (!word) {
          int32_t p = int32_t(int8_t(R16(lo) & 0xFF)) * int32_t(int8_t(R8(hi)));
          uint16_t r = uint16_t(p);
          if (r & 0x8000) f |= kFlagN;
          if (r == 0) f |= kFlagZ;
          SetR16(lo, r);
        } else {
          int64_t p = int64_t(int16_t(ER[lo & 7] & 0xFFFF)) * int64_t(int16_t(R16(hi)));
          uint32_t r = uint32_t(p);
          if (r & 0x80000000u) f |= kFlagN;
          if (r == 0) f |= kFlagZ;
          ER[lo & 7] = r;
        }
        CCR = f;
        return;
      }
      // DIVXS: truncation toward zero; remainder takes the dividend's sign.
      int64_t d = word ? int64_t(int16_t(R16(hi))) : int64_t(int8_t(R8(hi)));
      if (d == 0) {
        CCR |= kFlagZ;
        return;
      }
      // Working in 64 bits keeps the most negative dividend divided by -1 in range, which would
      // overflow in 32. For bytes, -7 / 2 gives quotient -3 and remainder -1, stored as 0xFFFD. N
      // follows the stored quotient, and Z stays clear even if the quotient is 0.
      int64_t n = word ? int64_t(int32_t(ER[lo & 7])) : int64_t(int16_t(R16(lo)));
      int64_t q = n / d, r = n % d;
      uint8_t f = CCR & ~(kFlagN | kFlagZ);
      if (!word) {
        if (q & 0x80) f |= kFlagN;
        SetR16(lo, uint16_t(((uint32_t(r) & 0xFF) << 8) | (uint32_t(q) & 0xFF)));
      } else {
        if (q & 0x8000) f |= kFlagN;
        ER[lo & 7] = ((uint32_t(r) & 0xFFFF) << 16) | (uint32_t(q) & 0xFFFF);
      }
      CCR = f;
      return;
    }
    case 0xE0: {  // TAS (ERd)
      uint16_t w1 = fetch();
      uint8_t c1 = uint8_t(w1);
      if (!H8S || (w1 >> 8) != 0x7B || (c1 & 0x8F) != 0x0C) return illegal(w0, w1, 2);
      uint32_t ea = ER[(c1 >> 4) & 7] & kAddrMask;
      uint8_t v = r8(ea);
      // The flags describe the byte as it was before bit 7 is set, which lets a program see
      // whether the lock was already taken.
      logicFlags(v, 8);
      w8(ea, v | 0x80);
      return;
    }
    case 0xF0: {  // OR.L, XOR.L, AND.L ERs,ERd
      uint16_t w1 = fetch();
      uint8_t c0 = uint8_t(w1 >> 8), c1 = uint8_t(w1);
      if (c0 < 0x64 || c0 > 0x66 || (c1 & 0x88)) return illegal(w0, w1, 2);
      uint32_t a = ER[c1 & 7], b = ER[(c1 >> 4) & 7];
      uint32_t v = c0 == 0x64 ? (a | b) : c0 == 0x65 ? (a ^ b) : (a & b);
      logicFlags(v, 32);
      ER[c1 & 7] = v;
      return;
    }
    default: return illegal(w0, 0, 1);
  }
}

// LDC/STC CCR or EXR with memory (01 40 / 01 41): always a word; LDC takes
// the high byte, STC writes the register as the high byte and 0 as the low.
void CPU::ldcStc(uint16_t w0, uint16_t w1, bool exr) {
  uint8_t c0 = uint8_t(w1 >> 8), c1 = uint8_t(w1);
  unsigned hi = (c1 >> 4) & 7;
  bool store = c1 & 0x80;
  uint32_t ea;
  switch (c0) {
    case 0x69: ea = ER[hi]; break;
    case 0x6B:
      if ((c1 & 0x7F) == 0x00) {
        ea = Sext16(fetch());
      } else if ((c1 & 0x7F) == 0x20) {
        uint32_t h = fetch();
        ea = (h << 16) | fetch();
      } else {
        return illegal(w0, w1, 2);
      }
      break;
    case 0x6D:
      if (store) ER[hi] -= 2;
      // The address is taken between the two adjustments: after the decrement for a store, before
      // the increment for a load. The step is 2 because the transfer is a word.
      ea = ER[hi];
      if (!store) ER[hi] += 2;
      break;
    case 0x6F: ea = ER[hi] + Sext16(fetch()); break;
    case 0x78: {
      uint16_t w2 = fetch();
      store = w2 & 0x80;
      uint32_t d = uint32_t(fetch() & 0xFF) << 16;
      d |= fetch();
      ea = ER[hi] + d;
      break;
    }
    default: return illegal(w0, w1, 2);
  }
  ea &= kAddrMask;
  if (store) {
    w16(ea, uint16_t((exr ? EXR : CCR) << 8));
  } else {
    uint8_t v = uint8_t(r16(ea) >> 8);
    if (exr) {
      EXR = v;
    } else {
      CCR = v;
    }
  }
}

// Register bit operations (60-63 with the bit from a register, 67, 70-77).
void CPU::bitReg(uint8_t op, uint8_t b1, unsigned reg, uint8_t bit) {
  uint8_t v = R8(reg);
  if (bitOp(op, b1 & 0x80, v, bit)) SetR8(reg, v);
}

// Applies bit operation op (60-63, 67, 70-77) to value; returns true when the
// value is to be written back.
bool CPU::bitOp(uint8_t op, bool invert, uint8_t& value, uint8_t bit) {
  // Callers must pass a bit number from 0 to 7; they mask it, as a larger one would shift the mask
  // out of the byte.
  const uint8_t m = uint8_t(1u << bit);
  const bool b = value & m;
  const bool c = CCR & kFlagC;
  auto setC = [this](bool on) { CCR = on ? (CCR | kFlagC) : (CCR & ~kFlagC); };
  switch (op) {
    case 0x60:
    case 0x70: value |= m; return true;
    case 0x61:
    case 0x71: value ^= m; return true;
    case 0x62:
    case 0x72: value &= uint8_t(~m); return true;
    case 0x63:
    // Z receives the opposite of the tested bit: testing bit 3 of 0x08 clears Z. The other flags
    // stay as they are.
    case 0x73: CCR = b ? (CCR & ~kFlagZ) : (CCR | kFlagZ); return false;
    case 0x67: {
      bool on = invert ? !c : c;
      value = on ? (value | m) : (value & uint8_t(~m));
      return true;
    }
    // Comparing the bit with invert flips it for the inverted forms, so one line covers both the
    // plain and the inverted instruction.
    case 0x74: setC(c || (b != invert)); return false;
    case 0x75: setC(c != (b != invert)); return false;
    case 0x76: setC(c && (b != invert)); return false;
    default: setC(b != invert); return false;  // 0x77 BLD/BILD
  }
}

// Bit operations on memory. The operation word follows; write selects the
// read-modify-write group (7D, 7F, 6A 18, 6A 38).
void CPU::bitMem(uint16_t w0, uint32_t addr, bool write) {
  uint16_t w1 = fetch();
  uint8_t op = uint8_t(w1 >> 8), c1 = uint8_t(w1);
  bool ok = (c1 & 15) == 0;
  if (ok) {
    if (write) {
      // For 0x70 to 0x72 bit 7 of the second byte must be clear, since they have no inverted form.
      // For 0x60 to 0x62 it is part of a register number, and for 0x67 it selects the inverted
      // store.
      ok = (op >= 0x60 && op <= 0x62) || ((op >= 0x70 && op <= 0x72) && !(c1 & 0x80)) || op == 0x67;
    } else {
      ok = op == 0x63 || (op == 0x73 && !(c1 & 0x80)) || (op >= 0x74 && op <= 0x77);
    }
  }
  if (!ok) return illegal(w0, w1, 2);
  // The 0x60 group takes the whole high nibble as an 8-bit register and uses that register's low
  // three bits; the others hold the bit number directly in bits 4 to 6.
  uint8_t bit = (op == 0x60 || op == 0x61 || op == 0x62 || op == 0x63) ? (R8(c1 >> 4) & 7) : ((c1 >> 4) & 7);
  uint8_t v = r8(addr);
  bitOp(op, c1 & 0x80, v, bit);
  // The result of bitOp can be ignored because the check above lets exactly the modifying
  // operations through when write is set. Tests and loads must not write, as the address may be an
  // I/O register.
  if (write) w8(addr, v);
}

// EEPMOV.B copies R4L bytes, EEPMOV.W R4 bytes, from (ER5) to (ER6), all
// within this one step.
void CPU::eepmov(bool word) {
  // Register 12 is R4L, the low byte of R4. A count of 0 copies nothing.
  uint32_t n = word ? R16(4) : R8(12);
  // Bytes go one at a time in rising order, so overlap matters: with ER6 = ER5 + 1 the first byte
  // is repeated through the whole destination. ER5 and ER6 move only after the loop, since i is
  // the offset from their starting values.
  for (uint32_t i = 0; i < n; i++) {
    uint8_t v = r8(ER[5] + i);
    w8(ER[6] + i, v);
  }
  ER[5] += n;
  ER[6] += n;
  if (word) {
    SetR16(4, 0);
  } else {
    SetR8(12, 0);
  }
}

}  // namespace pelorin::h8
