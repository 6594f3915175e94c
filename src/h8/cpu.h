// The H8/300H processor in advanced mode (24-bit addresses), with the H8S
// extensions the later scanner boards need, run one instruction at a time.
//
// Every byte the CPU reads or writes goes through one Bus. Time is counted in
// emulated clock cycles (Cycles), never in wall time: 2 per fetched word,
// 1/2/4 per byte/word/long data access, plus the fixed extras documented in
// cpu.cpp. The chip that owns the CPU decides when interrupts are taken.
//
// Ownership: the CPU does not own its Bus; the Bus must outlive the CPU. The
// CPU is not thread-safe: one emulation thread steps it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace pelorin::h8 {

// The byte-wide memory interface. Addresses passed by the CPU are always
// below 0x1000000.
class Bus {
 public:
  virtual uint8_t Read8(uint32_t addr) = 0;
  virtual void Write8(uint32_t addr, uint8_t v) = 0;

 protected:
  ~Bus() = default;
};

// Condition code bits.
inline constexpr uint8_t kFlagI = 0x80;
inline constexpr uint8_t kFlagUI = 0x40;
inline constexpr uint8_t kFlagH = 0x20;
inline constexpr uint8_t kFlagU = 0x10;
inline constexpr uint8_t kFlagN = 0x08;
inline constexpr uint8_t kFlagZ = 0x04;
inline constexpr uint8_t kFlagV = 0x02;
inline constexpr uint8_t kFlagC = 0x01;

class CPU {
 public:
  // Callback run before every executed instruction (never while sleeping).
  using TraceFunc = void (*)(void* user, CPU& cpu);

  std::array<uint32_t, 8> ER{};  // ER7 is the stack pointer
  uint32_t PC = 0;               // always below 0x1000000
  uint8_t CCR = 0;               // I UI H U N Z V C, bit 7 to bit 0
  h8::Bus* Bus = nullptr;        // not owned
  uint64_t Cycles = 0;           // never reset
  bool Sleep = false;
  // Set by an illegal instruction; the CPU then executes nothing until Reset.
  std::optional<base::Error> Illegal;
  TraceFunc Trace = nullptr;
  void* TraceUser = nullptr;
  bool UE = false;   // user-bit enable: when false, entry also sets UI
  bool H8S = false;  // enables the H8S-only instructions
  uint8_t EXR = 0;   // H8S: bit 7 T, bits 2-0 interrupt mask
  bool IntMode2 = false;
  uint32_t pc0 = 0;  // address of the instruction being executed

  // One instruction, or one idle slot (4 cycles) while sleeping.
  void Step();
  // CCR = 0x80, EXR = 7, Sleep and Illegal cleared, PC from the vector at 0.
  void Reset();
  // Exception entry for vector vec. level is the H8S priority of an accepted
  // interrupt (mode 2 sets the EXR mask to it), or -1 to leave the mask.
  void InterruptLevel(int vec, int level);
  void Interrupt(int vec) { InterruptLevel(vec, -1); }
  std::string String() const;

  // Register views: 8-bit fields 0-7 are RnH, 8-15 RnL; 16-bit fields 0-7
  // are Rn, 8-15 En.
  uint8_t R8(unsigned n) const {
    return n < 8 ? uint8_t(ER[n] >> 8) : uint8_t(ER[n & 7]);
  }
  void SetR8(unsigned n, uint8_t v) {
    if (n < 8) {
      ER[n] = (ER[n] & 0xFFFF00FFu) | (uint32_t(v) << 8);
    } else {
      ER[n & 7] = (ER[n & 7] & 0xFFFFFF00u) | v;
    }
  }
  uint16_t R16(unsigned n) const {
    return n < 8 ? uint16_t(ER[n]) : uint16_t(ER[n & 7] >> 16);
  }
  void SetR16(unsigned n, uint16_t v) {
    if (n < 8) {
      ER[n] = (ER[n] & 0xFFFF0000u) | v;
    } else {
      ER[n & 7] = (ER[n & 7] & 0x0000FFFFu) | (uint32_t(v) << 16);
    }
  }

  // Cycle-counting memory access. Addresses are cut to 24 bits; a word at an
  // odd address reaches the even-aligned word; a long is two words.
  uint8_t r8(uint32_t a) {
    Cycles += 1;
    return Bus->Read8(a & 0xFFFFFF);
  }
  void w8(uint32_t a, uint8_t v) {
    Cycles += 1;
    Bus->Write8(a & 0xFFFFFF, v);
  }
  uint16_t r16(uint32_t a) {
    Cycles += 2;
    uint8_t hi = Bus->Read8(a & 0xFFFFFE);
    uint8_t lo = Bus->Read8((a & 0xFFFFFF) | 1);
    return uint16_t((hi << 8) | lo);
  }
  void w16(uint32_t a, uint16_t v) {
    Cycles += 2;
    Bus->Write8(a & 0xFFFFFE, uint8_t(v >> 8));
    Bus->Write8((a & 0xFFFFFF) | 1, uint8_t(v));
  }
  uint32_t r32(uint32_t a) {
    uint32_t hi = r16(a);
    return (hi << 16) | r16(a + 2);
  }
  void w32(uint32_t a, uint32_t v) {
    w16(a, uint16_t(v >> 16));
    w16(a + 2, uint16_t(v));
  }
  void push16(uint16_t v) {
    ER[7] -= 2;
    w16(ER[7], v);
  }
  uint16_t pop16() {
    uint16_t v = r16(ER[7]);
    ER[7] += 2;
    return v;
  }
  void push32(uint32_t v) {
    ER[7] -= 4;
    w32(ER[7], v);
  }
  uint32_t pop32() {
    uint32_t v = r32(ER[7]);
    ER[7] += 4;
    return v;
  }

 private:
  uint16_t fetch() {
    uint16_t w = r16(PC);
    PC = (PC + 2) & 0xFFFFFF;
    return w;
  }
  void illegal(uint16_t w0, uint16_t w1, int words);
  bool cond(unsigned c) const;
  uint32_t add(uint32_t a, uint32_t b, uint32_t carry, int bits, bool keepZ);
  uint32_t sub(uint32_t a, uint32_t b, uint32_t borrow, int bits, bool keepZ);
  void logicFlags(uint32_t v, int bits);
  void incDec(unsigned reg, int bits, uint32_t amount, bool dec);
  void shift(uint8_t b0, uint8_t b1);
  void oneOperand(uint8_t b1);
  void prefix01(uint16_t w0);
  void ldcStc(uint16_t w0, uint16_t w1, bool exr);
  void movMem(uint8_t op, uint8_t b1, int bits, uint16_t w0, uint16_t w1, bool prefixed);
  void bitReg(uint8_t op, uint8_t b1, unsigned reg, uint8_t bit);
  void bitMem(uint16_t w0, uint32_t addr, bool write);
  bool bitOp(uint8_t op, bool invert, uint8_t& value, uint8_t bit);
  void eepmov(bool word);
};

}  // namespace pelorin::h8
