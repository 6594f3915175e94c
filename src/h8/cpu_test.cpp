// CPU tests with hand-assembled code on a flat 16 MiB bus. Cycle counts here
// are the CPU's own (the chip adds 2 per step on top).
#include "h8/cpu.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "h8/flatbus.h"

namespace pelorin::h8 {
namespace {

// Hard-coded expectations depend on this value, such as the "at 001000" and "at 001008" texts in
// the illegal-instruction tests. It also lies above the vectors the tests fill in (the highest is
// 40 * 4 = 0xA0) and below their data at 0x2000 and up.
constexpr uint32_t kOrigin = 0x1000;

struct Machine {
  FlatBus bus;
  CPU cpu;
  explicit Machine(std::vector<uint8_t> code, bool h8s = false) {
    cpu.Bus = &bus;
    cpu.H8S = h8s;
    bus.Put32(0, kOrigin);
    bus.Load(kOrigin, code);
    cpu.Reset();
    // Reading the vector costs 4 cycles, two word reads. Clearing the count here lets each test
    // state the cost of its own instructions alone.
    cpu.Cycles = 0;
    // Reset does not touch the ER registers, so the stack pointer is set here. The first long
    // pushed lands at 0xFFEFFC and the first word at 0xFFEFFE, addresses the call and exception
    // tests rely on.
    cpu.ER[7] = 0xFFF000;
  }
};

// One row of the instruction table. Registers missing from in start at zero, and registers missing
// from want are not checked, so a row that must prove a register unchanged has to list it there
// too.
struct Case {
  const char* name;
  std::vector<uint8_t> code;
  std::vector<std::pair<int, uint32_t>> in;  // ER index, value
  uint8_t ccrIn;
  std::vector<std::pair<int, uint32_t>> want;
  // Compared as a whole byte, so a flag the instruction must leave alone has to appear here with
  // its starting value.
  uint8_t ccrWant;
  // Starts from 2 per fetched word: CMP.L #5 is three words, so 6. MULXU.B is one word plus 12
  // extra, so 14.
  uint64_t cycles;
  bool h8s = false;
};

// One instruction each: registers, flags and cycles.
TEST(CPU, InstructionTable) {
  // Byte operands 0x08 mean source R0H and destination R0L, so one ER0 value supplies both. In the
  // ADDX rows 0xFF01 gives 0xFF + 0x01 = 0x100: R0L becomes 0 and H and C are set (0x21), while Z
  // keeps its earlier state. In "DIVXU.B quotient cut", 0x1234 / 0x10 is 0x123 remainder 4; the
  // quotient is cut to 0x23 and the remainder goes in the high byte, giving 0x0423.
  const std::vector<Case> cases = {
      {"INC.B 0x7F", {0x0A, 0x08}, {{0, 0x7F}}, 0x00, {{0, 0x80}}, 0x0A, 2},
      {"INC.B keeps C", {0x0A, 0x08}, {{0, 0x7F}}, 0x01, {{0, 0x80}}, 0x0B, 2},
      {"DEC.W #1 0x8000", {0x1B, 0x51}, {{1, 0x8000}}, 0x01, {{1, 0x7FFF}}, 0x03, 2},
      {"INC.L #2", {0x0B, 0xF1}, {{1, 0x7FFFFFFF}}, 0x00, {{1, 0x80000001}}, 0x0A, 2},
      {"ADDX result 0 keeps Z clear", {0x0E, 0x08}, {{0, 0xFF01}}, 0x00, {{0, 0xFF00}}, 0x21, 2},
      {"ADDX result 0 keeps Z set", {0x0E, 0x08}, {{0, 0xFF01}}, 0x04, {{0, 0xFF00}}, 0x25, 2},
      {"ADDX uses C", {0x0E, 0x08}, {{0, 0x0101}}, 0x01, {{0, 0x0103}}, 0x00, 2},
      {"ADD.B result 0 sets Z", {0x08, 0x08}, {{0, 0xFF01}}, 0x00, {{0, 0xFF00}}, 0x25, 2},
      {"ADD.W #1 overflow", {0x79, 0x11, 0x00, 0x01}, {{1, 0x7FFF}}, 0x00, {{1, 0x8000}}, 0x2A, 4},
      {"ADD.L H from bit 27", {0x0A, 0xA1}, {{1, 0x0FFFFFFF}, {2, 1}}, 0x00, {{1, 0x10000000}}, 0x20, 2},
      {"SUBX result 0 keeps Z", {0x1E, 0x08}, {{0, 0x0001}}, 0x05, {{0, 0x0000}}, 0x04, 2},
      {"SUB.L borrow", {0x1A, 0xA1}, {{1, 0}, {2, 1}}, 0x00, {{1, 0xFFFFFFFF}}, 0x29, 2},
      {"CMP.L #5", {0x7A, 0x21, 0x00, 0x00, 0x00, 0x05}, {{1, 5}}, 0x00, {{1, 5}}, 0x04, 6},
      {"CMP.B #imm borrow", {0xA8, 0x10}, {{0, 0x0F}}, 0x00, {{0, 0x0F}}, 0x09, 2},
      {"NEG.B 1", {0x17, 0x88}, {{0, 0x01}}, 0x00, {{0, 0xFF}}, 0x29, 2},
      {"NEG.B 0x80", {0x17, 0x88}, {{0, 0x80}}, 0x00, {{0, 0x80}}, 0x0B, 2},
      {"NEG.L 0", {0x17, 0xB1}, {{1, 0}}, 0x0F, {{1, 0}}, 0x04, 2},
      {"EXTS.W", {0x17, 0xD1}, {{1, 0x0080}}, 0x02, {{1, 0xFF80}}, 0x08, 2},
      {"EXTS.L", {0x17, 0xF1}, {{1, 0x12348000}}, 0x00, {{1, 0xFFFF8000}}, 0x08, 2},
      {"EXTU.W", {0x17, 0x51}, {{1, 0xAB80}}, 0x0A, {{1, 0x0080}}, 0x00, 2},
      {"EXTU.L", {0x17, 0x72}, {{2, 0xFFFF8000}}, 0x00, {{2, 0x00008000}}, 0x00, 2},
      {"NOT.W", {0x17, 0x11}, {{1, 0x00FF}}, 0x03, {{1, 0xFF00}}, 0x09, 2},
      {"NOT.L", {0x17, 0x31}, {{1, 0xFFFFFFFF}}, 0x00, {{1, 0}}, 0x04, 2},
      {"SHLL.B", {0x10, 0x08}, {{0, 0x81}}, 0x00, {{0, 0x02}}, 0x01, 2},
      {"SHAL.B #2 sticky V", {0x10, 0xC8}, {{0, 0x60}}, 0x00, {{0, 0x80}}, 0x0B, 2, true},
      {"SHAL.B #1 V", {0x10, 0x88}, {{0, 0x40}}, 0x00, {{0, 0x80}}, 0x0A, 2},
      {"SHLL.L #2", {0x10, 0x71}, {{1, 0x40000001}}, 0x00, {{1, 0x00000004}}, 0x01, 2, true},
      {"SHLR.W", {0x11, 0x11}, {{1, 0x8001}}, 0x00, {{1, 0x4000}}, 0x01, 2},
      {"SHAR.W", {0x11, 0x91}, {{1, 0x8001}}, 0x00, {{1, 0xC000}}, 0x09, 2},
      {"SHAR.B #2", {0x11, 0xC8}, {{0, 0x82}}, 0x00, {{0, 0xE0}}, 0x09, 2, true},
      {"ROTXL.B uses C", {0x12, 0x08}, {{0, 0x80}}, 0x01, {{0, 0x01}}, 0x01, 2},
      {"ROTXL.B #2 previous C", {0x12, 0x48}, {{0, 0x80}}, 0x00, {{0, 0x01}}, 0x00, 2, true},
      {"ROTXR.L", {0x13, 0x32}, {{2, 1}}, 0x00, {{2, 0}}, 0x05, 2},
      {"ROTL.W", {0x12, 0x93}, {{3, 0x8000}}, 0x00, {{3, 0x0001}}, 0x01, 2},
      {"ROTR.B", {0x13, 0x88}, {{0, 0x01}}, 0x00, {{0, 0x80}}, 0x09, 2},
      {"DAA low nibble", {0x0F, 0x08}, {{0, 0x3C}}, 0x00, {{0, 0x42}}, 0x00, 2},
      {"DAA both", {0x0F, 0x08}, {{0, 0x9A}}, 0x00, {{0, 0x00}}, 0x05, 2},
      {"DAA keeps H and V", {0x0F, 0x08}, {{0, 0x12}}, 0x22, {{0, 0x18}}, 0x22, 2},
      {"DAS with H", {0x1F, 0x08}, {{0, 0x0F}}, 0x20, {{0, 0x09}}, 0x20, 2},
      {"DAS with C keeps C", {0x1F, 0x08}, {{0, 0xF0}}, 0x01, {{0, 0x90}}, 0x09, 2},
      {"MULXU.B no flags", {0x50, 0x01}, {{0, 0x1000}, {1, 0xFF20}}, 0x0F, {{1, 0x0200}}, 0x0F, 14},
      {"MULXU.W", {0x52, 0x01}, {{0, 0xFFFF}, {1, 0xAAAAFFFF}}, 0x00, {{1, 0xFFFE0001}}, 0x00, 22},
      {"DIVXU.B by 0", {0x51, 0x01}, {{0, 0x0000}, {1, 0x1234}}, 0x00, {{1, 0x1234}}, 0x04, 14},
      {"DIVXU.B by 0x80 sets N", {0x51, 0x01}, {{0, 0x8000}, {1, 0x0100}}, 0x00, {{1, 0x0002}}, 0x08, 14},
      {"DIVXU.B quotient cut", {0x51, 0x01}, {{0, 0x1000}, {1, 0x1234}}, 0x04, {{1, 0x0423}}, 0x00, 14},
      {"DIVXU.W", {0x53, 0x01}, {{0, 0x8000}, {1, 0x00012345}}, 0x00, {{1, 0x23450002}}, 0x08, 22},
      {"MULXS.B", {0x01, 0xC0, 0x50, 0x01}, {{0, 0xFF00}, {1, 0x0002}}, 0x00, {{1, 0xFFFE}}, 0x08, 24},
      {"MULXS.W zero", {0x01, 0xC0, 0x52, 0x01}, {{0, 0x8000}, {1, 0x0000}}, 0x00, {{1, 0}}, 0x04, 24},
      {"DIVXS.W truncates", {0x01, 0xD0, 0x53, 0x01}, {{0, 0xFFFD}, {1, 0xFFFFFFF9}}, 0x00, {{1, 0xFFFF0002}}, 0x00, 24},
      {"DIVXS.B negative", {0x01, 0xD0, 0x51, 0x01}, {{0, 0x0200}, {1, 0xFFF9}}, 0x00, {{1, 0xFFFD}}, 0x08, 24},
      {"DIVXS.W by 0", {0x01, 0xD0, 0x53, 0x01}, {{0, 0}, {1, 7}}, 0x08, {{1, 7}}, 0x0C, 24},
      {"DIVXS.W min by -1", {0x01, 0xD0, 0x53, 0x01}, {{0, 0xFFFF}, {1, 0x80000000}}, 0x00, {{1, 0x00000000}}, 0x00, 24},
      {"ADDS #4 no flags", {0x0B, 0x93}, {{3, 0xFFFFFFFE}}, 0x0F, {{3, 2}}, 0x0F, 2},
      {"SUBS #2", {0x1B, 0x83}, {{3, 1}}, 0x00, {{3, 0xFFFFFFFF}}, 0x00, 2},
      {"MOV.L clears V", {0x0F, 0x92}, {{1, 0x80000000}}, 0x03, {{2, 0x80000000}}, 0x09, 2},
      {"MOV.B imm", {0xF2, 0x80}, {}, 0x00, {{2, 0x8000}}, 0x08, 2},
      {"MOV.W E reg", {0x0D, 0x09}, {{0, 0x1234}, {1, 0x5678}}, 0x00, {{1, 0x12345678}}, 0x00, 2},
      {"AND.B imm", {0xE8, 0x0F}, {{0, 0xF0}}, 0x02, {{0, 0x00}}, 0x04, 2},
      {"OR.L", {0x01, 0xF0, 0x64, 0x12}, {{1, 1}, {2, 0x80000000}}, 0x00, {{2, 0x80000001}}, 0x08, 4},
      {"XOR.W", {0x65, 0x01}, {{0, 0xFFFF}, {1, 0xFFFF}}, 0x00, {{1, 0}}, 0x04, 2},
      {"AND.L imm", {0x7A, 0x61, 0x00, 0xFF, 0x00, 0xFF}, {{1, 0x12345678}}, 0x00, {{1, 0x00340078}}, 0x00, 6},
      {"BTST #7 set", {0x73, 0x78}, {{0, 0x80}}, 0x04, {{0, 0x80}}, 0x00, 2},
      {"BTST #6 clear", {0x73, 0x68}, {{0, 0x80}}, 0x00, {{0, 0x80}}, 0x04, 2},
      {"BSET R0H,R1L", {0x60, 0x09}, {{0, 0x0300}, {1, 0}}, 0x00, {{1, 0x08}}, 0x00, 2},
      {"BNOT #0", {0x71, 0x08}, {{0, 0x01}}, 0x00, {{0, 0x00}}, 0x00, 2},
      {"BLD #0", {0x77, 0x08}, {{0, 0x01}}, 0x00, {{0, 0x01}}, 0x01, 2},
      {"BILD #0", {0x77, 0x88}, {{0, 0x01}}, 0x01, {{0, 0x01}}, 0x00, 2},
      {"BIST #1", {0x67, 0x98}, {{0, 0x00}}, 0x00, {{0, 0x02}}, 0x00, 2},
      {"BST #1", {0x67, 0x18}, {{0, 0x02}}, 0x00, {{0, 0x00}}, 0x00, 2},
      {"BAND #0", {0x76, 0x08}, {{0, 0x00}}, 0x01, {{0, 0x00}}, 0x00, 2},
      {"BIXOR #0", {0x75, 0x88}, {{0, 0x00}}, 0x00, {{0, 0x00}}, 0x01, 2},
      {"BOR #0", {0x74, 0x08}, {{0, 0x01}}, 0x00, {{0, 0x01}}, 0x01, 2},
      {"STC CCR", {0x02, 0x08}, {{0, 0}}, 0x2A, {{0, 0x2A}}, 0x2A, 2},
      {"LDC R0L,CCR", {0x03, 0x08}, {{0, 0x45}}, 0x00, {{0, 0x45}}, 0x45, 2},
      {"ANDC", {0x06, 0x7F}, {}, 0x85, {}, 0x05, 2},
      {"ORC", {0x04, 0x10}, {}, 0x01, {}, 0x11, 2},
  };
  for (const Case& c : cases) {
    // All rows share the assertions below, so the name is what identifies the row that failed.
    SCOPED_TRACE(c.name);
    // A fresh Machine for each row keeps registers, memory and the cycle count from leaking into
    // the next one.
    Machine m(c.code, c.h8s);
    for (auto [r, v] : c.in) m.cpu.ER[r] = v;
    m.cpu.CCR = c.ccrIn;
    m.cpu.Step();
    // A fatal check: on failure the test function returns and the remaining rows do not run. The
    // message is evaluated only on failure, so the empty optional is not dereferenced when the row
    // passes.
    ASSERT_FALSE(m.cpu.Illegal) << m.cpu.Illegal->what();
    for (auto [r, v] : c.want) EXPECT_EQ(m.cpu.ER[r], v) << "ER" << r;
    EXPECT_EQ(m.cpu.CCR, c.ccrWant);
    EXPECT_EQ(m.cpu.Cycles, c.cycles);
    // Valid because each row is exactly one instruction that does not branch. It catches a decoder
    // that consumes too few or too many extension words. A branch or call needs its own test.
    EXPECT_EQ(m.cpu.PC, kOrigin + c.code.size());
  }
}

// Fields 3 and 11 name two halves of the same register: R3H and R3L as bytes, R3 and E3 as words.
// Each write must replace its own field only, which the full 32-bit comparisons check.
TEST(CPU, RegisterViews) {
  CPU cpu;
  cpu.ER[3] = 0x11223344;
  EXPECT_EQ(cpu.R8(3), 0x33);
  EXPECT_EQ(cpu.R8(11), 0x44);
  EXPECT_EQ(cpu.R16(3), 0x3344);
  EXPECT_EQ(cpu.R16(11), 0x1122);
  cpu.SetR8(3, 0xAA);
  cpu.SetR8(11, 0xBB);
  EXPECT_EQ(cpu.ER[3], 0x1122AABBu);
  cpu.SetR16(11, 0xCCDD);
  EXPECT_EQ(cpu.ER[3], 0xCCDDAABBu);
  cpu.SetR16(3, 0x0102);
  EXPECT_EQ(cpu.ER[3], 0xCCDD0102u);
}

TEST(CPU, Addressing) {
  {  // word read at an odd address reaches the even-aligned word
    Machine m({0x69, 0x10});  // MOV.W @ER1,R0
    m.cpu.ER[1] = 0x2001;
    m.bus.Put16(0x2000, 0x1234);
    // A decoy: a read that did not align the address would combine the bytes at 0x2001 and 0x2002
    // and return 0x3499.
    m.bus.mem[0x2002] = 0x99;
    m.cpu.Step();
    EXPECT_EQ(m.cpu.ER[0], 0x1234u);
    // One fetched word costs 2 and the data word another 2.
    EXPECT_EQ(m.cpu.Cycles, 4u);
  }
  {  // long at 0x3001: words at 0x3000 and 0x3002
    Machine m({0x01, 0x00, 0x69, 0x10});  // MOV.L @ER1,ER0
    // The long is read as two words, at 0x3001 and 0x3003, and each is aligned on its own to
    // 0x3000 and 0x3002.
    m.cpu.ER[1] = 0x3001;
    m.bus.Put32(0x3000, 0x11223344);
    m.cpu.Step();
    EXPECT_EQ(m.cpu.ER[0], 0x11223344u);
    EXPECT_EQ(m.cpu.Cycles, 8u);
  }
  {  // MOV.W @0x8000:16 reaches 0xFF8000
    Machine m({0x6B, 0x00, 0x80, 0x00});
    // A 16-bit absolute address is sign-extended: 0x8000 becomes 0xFFFF8000, which is cut to
    // 0xFF8000.
    m.bus.Put16(0xFF8000, 0xBEEF);
    m.cpu.Step();
    EXPECT_EQ(m.cpu.ER[0], 0xBEEFu);
    EXPECT_EQ(m.cpu.CCR & kFlagN, kFlagN);
    EXPECT_EQ(m.cpu.Cycles, 6u);
  }
  {  // MOV.B R0L,@0x12:8 writes 0xFFFF12; the store's flags come from R0L
    Machine m({0x38, 0x12});
    m.cpu.ER[0] = 0x80;
    m.cpu.Step();
    EXPECT_EQ(m.bus.mem[0xFFFF12], 0x80);
    EXPECT_EQ(m.cpu.CCR & (kFlagN | kFlagZ), kFlagN);
    EXPECT_EQ(m.cpu.Cycles, 3u);
  }
  {  // (d:24,ERs): low byte of the first extension word, then the second
    // The displacement is 0x12 joined with 0x3456, so the address is 0x123456 + 0x10 = 0x123466.
    // The 0xFF in front of it must have no effect.
    Machine m({0x78, 0x10, 0x6A, 0x28, 0xFF, 0x12, 0x34, 0x56});
    m.cpu.ER[1] = 0x10;
    m.bus.mem[0x123466] = 0x5A;
    m.cpu.Step();
    EXPECT_EQ(m.cpu.R8(8), 0x5A);
    // Four fetched words make 8, and the byte read adds 1.
    EXPECT_EQ(m.cpu.Cycles, 9u);
    EXPECT_EQ(m.cpu.PC, kOrigin + 8);
  }
  {  // aa:24 drops the top byte
    Machine m({0x6B, 0xA0, 0xFF, 0x12, 0x34, 0x56});  // MOV.W R0,@aa:24
    m.cpu.ER[0] = 0xCAFE;
    m.cpu.Step();
    EXPECT_EQ(m.bus.Get16(0x123456), 0xCAFE);
  }
  {  // (d:16,ERs) with a negative displacement, MOV.L store
    // The displacement 0xFFFC is -4, so the store goes to 0x5004 - 4 = 0x5000. Three fetched words
    // and a long write make 10 cycles.
    Machine m({0x01, 0x00, 0x6F, 0xA1, 0xFF, 0xFC});  // MOV.L ER1,@(-4,ER2)
    m.cpu.ER[1] = 0xDEADBEEF;
    m.cpu.ER[2] = 0x5004;
    m.cpu.Step();
    EXPECT_EQ(m.bus.Get32(0x5000), 0xDEADBEEFu);
    EXPECT_EQ(m.cpu.Cycles, 10u);
  }
  {  // push and pop through -(ER7) and (ER7)+
    Machine m({0x6D, 0xF0, 0x6D, 0x71});  // MOV.W R0,@-ER7; MOV.W @ER7+,R1
    m.cpu.ER[0] = 0xABCD;
    m.cpu.Step();
    EXPECT_EQ(m.cpu.ER[7], 0xFFEFFEu);
    EXPECT_EQ(m.bus.Get16(0xFFEFFE), 0xABCD);
    m.cpu.Step();
    EXPECT_EQ(m.cpu.ER[7], 0xFFF000u);
    EXPECT_EQ(m.cpu.ER[1], 0xABCDu);
  }
  {  // JMP @@aa:8 takes the pointer at 0x0000aa, top byte dropped
    Machine m({0x5B, 0x20});
    // The pointer address is zero-extended and so lies in low memory, unlike the 8-bit data
    // address above, which lands in the 0xFFFF00 page.
    m.bus.Put32(0x20, 0xAB123456);
    m.cpu.Step();
    EXPECT_EQ(m.cpu.PC, 0x123456u);
    EXPECT_EQ(m.cpu.Cycles, 6u);
  }
  {  // every address is cut to 24 bits
    Machine m({0x68, 0x18});  // MOV.B @ER1,R0L
    // Register bits above 23 are ignored, so 0xFF000010 and 0x10 name the same byte.
    m.cpu.ER[1] = 0xFF000010;
    m.bus.mem[0x10] = 0x77;
    m.cpu.Step();
    EXPECT_EQ(m.cpu.R8(8), 0x77);
  }
}

TEST(CPU, BranchesAndCalls) {
  {  // BSR pushes the next address as a long with a zero top byte; RTS
    // The displacement counts from the address after the instruction: 0x1002 + 2 = 0x1004, where
    // the RTS bytes sit. The two zero bytes between are skipped, and RTS comes back to them.
    Machine m({0x55, 0x02, 0x00, 0x00, 0x54, 0x70});
    m.cpu.Step();
    EXPECT_EQ(m.cpu.PC, kOrigin + 4);
    // The stacked top byte is zero here, whereas exception entry stores CCR in that byte.
    EXPECT_EQ(m.bus.Get32(0xFFEFFC), kOrigin + 2);
    EXPECT_EQ(m.cpu.Cycles, 6u);
    m.cpu.Step();
    EXPECT_EQ(m.cpu.PC, kOrigin + 2);
    EXPECT_EQ(m.cpu.ER[7], 0xFFF000u);
  }
  {  // Bcc d:16 backwards, condition taken on Z
    // After both words are fetched PC is 0x1004, and 4 less is the start of the instruction. An
    // untaken branch would leave 0x1004, so the PC check alone tells the two apart.
    Machine m({0x58, 0x70, 0xFF, 0xFC});  // BEQ -4
    m.cpu.CCR = kFlagZ;
    m.cpu.Step();
    EXPECT_EQ(m.cpu.PC, kOrigin);
  }
  {  // conditions GT/LE
    Machine m({0x4E, 0x10});  // BGT +16
    // GT needs Z clear and N equal to V. Setting both shows that the two are compared, since N
    // alone would suggest a negative result.
    m.cpu.CCR = kFlagN | kFlagV;
    m.cpu.Step();
    EXPECT_EQ(m.cpu.PC, kOrigin + 0x12);
  }
  {  // JSR @aa:24
    Machine m({0x5E, 0x12, 0x34, 0x56});
    m.cpu.Step();
    EXPECT_EQ(m.cpu.PC, 0x123456u);
    EXPECT_EQ(m.bus.Get32(0xFFEFFC), kOrigin + 4);
  }
}

// The operand 0x30 selects trap 3, and the four traps begin at vector 8, hence vector 11 and its
// pointer at 11 * 4.
TEST(CPU, TrapaEntersVector11) {
  Machine m({0x57, 0x30});
  m.bus.Put32(11 * 4, 0x4000);
  m.cpu.Step();
  EXPECT_EQ(m.cpu.PC, 0x4000u);
  // The saved long holds the old CCR in its top byte, here the 0x80 from Reset, and the address
  // after the TRAPA in the lower 24 bits.
  EXPECT_EQ(m.bus.Get32(0xFFEFFC), 0x80000000u | (kOrigin + 2));
  EXPECT_EQ(m.cpu.CCR, kFlagI | kFlagUI);  // UE false: UI set too
  // In order: the instruction fetch, the push of CCR and PC, the vector read and the fixed part of
  // exception entry.
  EXPECT_EQ(m.cpu.Cycles, 2u + 4 + 4 + 8);
}

// Calls InterruptLevel directly, so the code at the origin is never executed and only supplies the
// return address. The RTE placed at the handler then has to restore exactly what entry stacked.
TEST(CPU, Mode2EntryAndRTE) {
  Machine m({0x00, 0x00}, true);
  m.cpu.IntMode2 = true;
  m.cpu.UE = true;
  m.cpu.EXR = 0x85;
  m.cpu.CCR = 0x01;
  m.bus.Put32(40 * 4, 0x4000);
  m.bus.Put16(0x4000, 0x5670);  // RTE
  m.cpu.InterruptLevel(40, 6);
  EXPECT_EQ(m.cpu.PC, 0x4000u);
  // Entry clears the T bit and sets the mask to the accepted level, so 0x85 becomes 0x06.
  EXPECT_EQ(m.cpu.EXR, 0x06);
  EXPECT_EQ(m.cpu.CCR, 0x81);
  EXPECT_EQ(m.bus.Get32(0xFFEFFC), 0x01000000u | kOrigin);
  EXPECT_EQ(m.bus.Get16(0xFFEFFA), 0x8500);  // EXR below CCR and PC
  EXPECT_EQ(m.cpu.ER[7], 0xFFEFFAu);
  // No instruction fetch is counted: 4 for CCR and PC, 2 for the EXR word, 4 for the vector and 8
  // fixed.
  EXPECT_EQ(m.cpu.Cycles, 4u + 2 + 4 + 8);
  // RTE pops in reverse, the EXR word first and then CCR with PC, and so returns ER7 to its start.
  // IntMode2 must still be set, as it is what puts the extra word in the frame.
  m.cpu.Step();
  EXPECT_EQ(m.cpu.EXR, 0x85);
  EXPECT_EQ(m.cpu.CCR, 0x01);
  EXPECT_EQ(m.cpu.PC, kOrigin);
  EXPECT_EQ(m.cpu.ER[7], 0xFFF000u);
}

TEST(CPU, Mode2LevelMinusOneKeepsMask) {
  Machine m({0x00, 0x00}, true);
  m.cpu.IntMode2 = true;
  m.cpu.EXR = 0x83;
  m.cpu.Interrupt(8);
  // Interrupt passes level -1, so the mask stays 3, but the T bit is still cleared by entry.
  EXPECT_EQ(m.cpu.EXR, 0x03);
}

TEST(CPU, SleepAndWake) {
  Machine m({0x01, 0x80, 0x00, 0x00});
  int traced = 0;
  m.cpu.TraceUser = &traced;
  // Trace is a plain function pointer, so the lambda cannot capture; the counter reaches it
  // through TraceUser.
  m.cpu.Trace = [](void* u, CPU&) { ++*static_cast<int*>(u); };
  m.bus.Put32(12 * 4, 0x4000);
  m.cpu.Step();
  EXPECT_TRUE(m.cpu.Sleep);
  EXPECT_EQ(traced, 1);
  uint64_t c0 = m.cpu.Cycles;
  m.cpu.Step();
  m.cpu.Step();
  // Two idle slots of 4 cycles each. Time moves on while PC and the trace count stand still.
  EXPECT_EQ(m.cpu.Cycles - c0, 8u);
  EXPECT_EQ(traced, 1);
  EXPECT_EQ(m.cpu.PC, kOrigin + 2);
  m.cpu.Interrupt(12);
  EXPECT_FALSE(m.cpu.Sleep);
  // The return address is the instruction after SLEEP, so a handler's return does not go back to
  // sleep. The mask removes the CCR saved in the top byte.
  EXPECT_EQ(m.bus.Get32(0xFFEFFC) & 0xFFFFFF, kOrigin + 2);
}

TEST(CPU, Eepmov) {
  {  // EEPMOV.W with R4 = 0 copies nothing
    Machine m({0x7B, 0xD4, 0x59, 0x8F});
    // Only the low half is the count. The 0xFFFF in E4 would show up as a huge copy if the whole
    // register were used.
    m.cpu.ER[4] = 0xFFFF0000;
    m.cpu.ER[5] = 0x2000;
    m.cpu.ER[6] = 0x3000;
    m.cpu.Step();
    EXPECT_EQ(m.cpu.ER[5], 0x2000u);
    EXPECT_EQ(m.cpu.ER[6], 0x3000u);
    EXPECT_EQ(m.cpu.Cycles, 4u);
  }
  {  // EEPMOV.B copies R4L bytes and clears R4L only
    Machine m({0x7B, 0x5C, 0x59, 0x8F});
    // R4L holds the count 3, while R4H holds 5 and must survive. The source has a fourth byte,
    // which must not be copied.
    m.cpu.ER[4] = 0x0503;
    m.cpu.ER[5] = 0x2000;
    m.cpu.ER[6] = 0x3000;
    m.bus.Load(0x2000, std::vector<uint8_t>{1, 2, 3, 4});
    m.cpu.Step();
    EXPECT_EQ(m.bus.Get32(0x3000), 0x01020300u);
    EXPECT_EQ(m.cpu.ER[4], 0x0500u);
    EXPECT_EQ(m.cpu.ER[5], 0x2003u);
    EXPECT_EQ(m.cpu.ER[6], 0x3003u);
    // Two fetched words make 4, then each of the 3 bytes costs one read and one write. The whole
    // block is moved within a single Step.
    EXPECT_EQ(m.cpu.Cycles, 4u + 6);
  }
}

TEST(CPU, LdmStmAndTas) {
  Machine m({0x01, 0x20, 0x6D, 0xF0,   // STM.L ER0-ER2,@-SP
             0x01, 0x20, 0x6D, 0x75,   // LDM.L @SP+,ER3-ER5
             0x01, 0xE0, 0x7B, 0x2C},  // TAS @ER2
            true);
  m.cpu.ER[0] = 0x10;
  m.cpu.ER[1] = 0x11;
  // Serves twice: as the third value stored by STM and as the address TAS uses later.
  m.cpu.ER[2] = 0x2000;
  m.cpu.Step();
  // STM pushes the lowest-numbered register first, so ER0 ends at the highest address.
  EXPECT_EQ(m.bus.Get32(0xFFEFFC), 0x10u);
  EXPECT_EQ(m.bus.Get32(0xFFEFF8), 0x11u);
  EXPECT_EQ(m.bus.Get32(0xFFEFF4), 0x2000u);
  // Two fetched words, three long writes and 6 fixed cycles.
  EXPECT_EQ(m.cpu.Cycles, 4u + 12 + 6);
  m.cpu.Step();
  // LDM pops the highest-numbered register first, mirroring STM, so the values of ER0 to ER2
  // arrive in ER3 to ER5 in the same order.
  EXPECT_EQ(m.cpu.ER[5], 0x2000u);
  EXPECT_EQ(m.cpu.ER[4], 0x11u);
  EXPECT_EQ(m.cpu.ER[3], 0x10u);
  EXPECT_EQ(m.cpu.ER[7], 0xFFF000u);
  m.bus.mem[0x2000] = 0x05;
  m.cpu.CCR = kFlagV;
  uint64_t c0 = m.cpu.Cycles;
  m.cpu.Step();
  EXPECT_EQ(m.bus.mem[0x2000], 0x85);
  // The flags come from the old value 0x05, so N and Z stay clear even though the byte written
  // back, 0x85, has bit 7 set. V is cleared.
  EXPECT_EQ(m.cpu.CCR, 0);
  EXPECT_EQ(m.cpu.Cycles - c0, 6u);
}

TEST(CPU, MemoryBitOperations) {
  {  // BSET #3,@ER1 reads and writes back
    Machine m({0x7D, 0x10, 0x70, 0x30});
    m.cpu.ER[1] = 0x2000;
    m.cpu.Step();
    EXPECT_EQ(m.bus.mem[0x2000], 0x08);
    // Two fetched words make 4, plus one byte read and one byte write. The BTST below has no write
    // and so takes 5.
    EXPECT_EQ(m.cpu.Cycles, 6u);
  }
  {  // BTST #0,@0x40:8 only reads
    Machine m({0x7E, 0x40, 0x73, 0x00});
    m.bus.mem[0xFFFF40] = 0x01;
    // Z starts set so that clearing it is visible: BTST sets Z to the inverse of the tested bit.
    m.cpu.CCR = kFlagZ;
    m.cpu.Step();
    EXPECT_EQ(m.cpu.CCR & kFlagZ, 0);
    EXPECT_EQ(m.cpu.Cycles, 5u);
  }
  {  // BCLR R0H,@0x40:8
    Machine m({0x7F, 0x40, 0x62, 0x00});
    // R0H supplies the bit number, 7, so 0xFF becomes 0x7F.
    m.cpu.ER[0] = 0x0700;
    m.bus.mem[0xFFFF40] = 0xFF;
    m.cpu.Step();
    EXPECT_EQ(m.bus.mem[0xFFFF40], 0x7F);
  }
  {  // H8S: BSET #3,@0x8000:16 and BILD #7,@aa:32
    Machine m({0x6A, 0x18, 0x80, 0x00, 0x70, 0x30, 0x6A, 0x30, 0x00, 0x12, 0x34, 0x56, 0x77, 0xF0}, true);
    m.bus.mem[0x123456] = 0x00;
    m.cpu.Step();
    EXPECT_EQ(m.bus.mem[0xFF8000], 0x08);
    m.cpu.Step();
    // BILD loads the inverse of bit 7. The byte is 0 and C is clear after Reset, so a set C can
    // only come from this instruction.
    EXPECT_EQ(m.cpu.CCR & kFlagC, kFlagC);
    EXPECT_FALSE(m.cpu.Illegal);
  }
}

TEST(CPU, LdcStcMemory) {
  Machine m({0x01, 0x40, 0x6D, 0xF0,    // STC CCR,@-ER7
             0x01, 0x40, 0x69, 0x10,    // LDC @ER1,CCR
             0x01, 0x41, 0x07, 0x03});  // LDC #3,EXR
  m.cpu.CCR = 0x8A;
  m.cpu.ER[1] = 0x2000;
  // LDC from memory reads a word and uses its high byte, so CCR becomes 0x45 and the 0xFF is
  // dropped. STC stores the same way, with CCR in the high byte.
  m.bus.Put16(0x2000, 0x45FF);
  m.cpu.Step();
  EXPECT_EQ(m.bus.Get16(0xFFEFFE), 0x8A00);
  EXPECT_EQ(m.cpu.Cycles, 6u);
  m.cpu.Step();
  EXPECT_EQ(m.cpu.CCR, 0x45);
  m.cpu.Step();  // LDC #xx,EXR is H8S only
  ASSERT_TRUE(m.cpu.Illegal);
  // The two instructions before it take 4 bytes each, so the reported address is 0x1008. Both
  // words appear because the second was needed to reject the encoding.
  EXPECT_EQ(std::string(m.cpu.Illegal->what()), "illegal instruction [0141 0703] at 001008");
}

TEST(CPU, IllegalStopsForGood) {
  Machine m({0x00, 0x01, 0x00, 0x00});
  m.cpu.Step();
  ASSERT_TRUE(m.cpu.Illegal);
  EXPECT_EQ(std::string(m.cpu.Illegal->what()), "illegal instruction [0001] at 001000");
  // PC is put back to the start of the instruction, although its fetch still counts 2 cycles.
  EXPECT_EQ(m.cpu.PC, kOrigin);
  EXPECT_EQ(m.cpu.pc0, kOrigin);
  uint64_t c = m.cpu.Cycles;
  EXPECT_EQ(c, 2u);
  m.cpu.Step();
  m.cpu.Step();
  // Further steps cost nothing and move nothing; a caller that loops until a cycle target must
  // therefore check Illegal itself.
  EXPECT_EQ(m.cpu.Cycles, c);
  EXPECT_EQ(m.cpu.PC, kOrigin);
  m.cpu.Reset();
  EXPECT_FALSE(m.cpu.Illegal);
}

// The bytes of one encoding and the words the error must quote. Only words needed to reach the
// decision are listed: 0x79 0x70 is refused on its first word, so its immediate is absent. An
// empty string marks an encoding that must be accepted.
struct IllegalCase {
  std::vector<uint8_t> code;
  const char* words;  // as reported
  bool h8s;
};

TEST(CPU, IllegalEncodings) {
  // The first group runs with H8S set, so those encodings are refused even with the extensions
  // enabled. Among the bit operations, 0x7C and 0x7E take forms that only read, and 0x7D forms
  // that write back, so BTST under 0x7D and BSET under 0x7C are both refused.
  const std::vector<IllegalCase> cases = {
      {{0x0A, 0x10}, "[0a10]", true},
      {{0x0A, 0x70}, "[0a70]", true},
      {{0x1A, 0x30}, "[1a30]", true},
      {{0x0F, 0x40}, "[0f40]", true},
      {{0x1F, 0x10}, "[1f10]", true},
      {{0x0B, 0x10}, "[0b10]", true},
      {{0x1B, 0x60}, "[1b60]", true},
      {{0x10, 0x20}, "[1020]", true},
      {{0x13, 0xE0}, "[13e0]", true},
      {{0x17, 0x20}, "[1720]", true},
      {{0x17, 0xC0}, "[17c0]", true},
      {{0x79, 0x70, 0, 0}, "[7970]", true},
      {{0x7A, 0xF0, 0, 0, 0, 0}, "[7af0]", true},
      {{0x6A, 0x40, 0, 0}, "[6a40]", true},  // MOVFPE
      {{0x6B, 0x30, 0, 0}, "[6b30]", true},
      {{0x70, 0x80}, "[7080]", true},
      {{0x7B, 0x5C, 0x59, 0x8E}, "[7b5c 598e]", true},
      {{0x7B, 0xD5, 0x59, 0x8F}, "[7bd5 598f]", true},
      {{0x78, 0x10, 0x6C, 0x20}, "[7810 6c20]", true},
      {{0x78, 0x10, 0x6A, 0x30}, "[7810 6a30]", true},
      {{0x7D, 0x10, 0x73, 0x00}, "[7d10 7300]", true},
      {{0x7C, 0x10, 0x70, 0x00}, "[7c10 7000]", true},
      {{0x7C, 0x18, 0x73, 0x00}, "[7c18 7300]", true},
      {{0x7E, 0x10, 0x73, 0x01}, "[7e10 7301]", true},
      {{0x01, 0x00, 0x6C, 0x00}, "[0100 6c00]", true},
      {{0x01, 0x00, 0x6B, 0x40}, "[0100 6b40]", true},
      {{0x01, 0x50}, "[0150]", true},
      {{0x01, 0x01}, "[0101]", true},
      {{0x01, 0xC0, 0x51, 0x00}, "[01c0 5100]", true},
      {{0x01, 0xF0, 0x64, 0x80}, "[01f0 6480]", true},
      {{0x01, 0xF0, 0x67, 0x00}, "[01f0 6700]", true},
      {{0x01, 0x10, 0x6D, 0x79}, "[0110 6d79]", true},
      {{0x01, 0x40, 0x6B, 0x10}, "[0140 6b10]", true},
      {{0x01, 0xE0, 0x7B, 0xAC}, "[01e0 7bac]", true},
      {{0x02, 0x20}, "[0220]", true},
      {{0x00, 0x80}, "[0080]", true},
      {{0x5D, 0x00}, "", true},  // JSR @ER0 is legal: control case
      // H8S-only forms on a CPU without H8S
      {{0x01, 0x10, 0x6D, 0x71}, "[0110 6d71]", false},
      {{0x01, 0x30, 0x6D, 0xF0}, "[0130 6df0]", false},
      {{0x01, 0xE0, 0x7B, 0x2C}, "[01e0 7b2c]", false},
      {{0x01, 0x41, 0x69, 0x10}, "[0141 6910]", false},
      {{0x01, 0x41, 0x04, 0x10}, "[0141 0410]", false},
      {{0x02, 0x10}, "[0210]", false},
      {{0x03, 0x10}, "[0310]", false},
      {{0x10, 0x48}, "[1048]", false},
      {{0x11, 0xD1}, "[11d1]", false},
      {{0x12, 0xF1}, "[12f1]", false},
      {{0x6A, 0x18, 0x80, 0x00, 0x70, 0x30}, "[6a18]", false},
      {{0x6A, 0x30, 0x00, 0x12, 0x34, 0x56}, "[6a30]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    Machine m(c.code, c.h8s);
    m.bus.Put32(0, kOrigin);
    m.cpu.Step();
    // The accepted case leaves the loop body here, because JSR moves PC and the checks below
    // expect it unchanged.
    if (std::string(c.words).empty()) {
      EXPECT_FALSE(m.cpu.Illegal);
      continue;
    }
    ASSERT_TRUE(m.cpu.Illegal);
    EXPECT_EQ(std::string(m.cpu.Illegal->what()), std::string("illegal instruction ") + c.words + " at 001000");
    EXPECT_EQ(m.cpu.PC, kOrigin);
  }
}

// Every H8S-only form is legal with H8S set.
TEST(CPU, H8SFormsLegalWithH8S) {
  // Each row also appears in IllegalEncodings with h8s false, so the pair shows that the H8S
  // switch alone decides. A new extension form belongs in both lists.
  const std::vector<std::vector<uint8_t>> forms = {
      {0x01, 0x10, 0x6D, 0x71}, {0x01, 0x30, 0x6D, 0xF0}, {0x01, 0xE0, 0x7B, 0x2C}, {0x01, 0x41, 0x69, 0x10},
      {0x01, 0x41, 0x04, 0x10}, {0x02, 0x10},             {0x03, 0x10},             {0x10, 0x48},
      {0x11, 0xD1},             {0x12, 0xF1},             {0x6A, 0x18, 0x80, 0x00, 0x70, 0x30},
  };
  for (const auto& f : forms) {
    Machine m(f, true);
    // TAS addresses memory through ER2 and the LDC row through ER1, so both get a plain data
    // address. The other rows do not depend on them.
    m.cpu.ER[2] = 0x2000;
    m.cpu.ER[1] = 0x2000;
    m.cpu.Step();
    EXPECT_FALSE(m.cpu.Illegal) << m.cpu.Illegal->what();
  }
}

// Wires the CPU by hand because Machine already resets and clears Cycles, which would hide what is
// tested here. Every field starts with a value that differs from the one expected after Reset,
// apart from ER3 and the running cycle count, which must carry over.
TEST(CPU, ResetReadsVector) {
  FlatBus bus;
  CPU cpu;
  cpu.Bus = &bus;
  bus.Put32(0, 0xAB012345);
  cpu.CCR = 0x0F;
  cpu.EXR = 0;
  cpu.Sleep = true;
  cpu.ER[3] = 9;
  cpu.Cycles = 100;
  cpu.Reset();
  // The top byte of the vector, 0xAB, is dropped to keep PC within 24 bits.
  EXPECT_EQ(cpu.PC, 0x012345u);
  EXPECT_EQ(cpu.CCR, 0x80);
  EXPECT_EQ(cpu.EXR, 7);
  EXPECT_FALSE(cpu.Sleep);
  EXPECT_EQ(cpu.ER[3], 9u);
  EXPECT_EQ(cpu.Cycles, 104u);
}

TEST(CPU, String) {
  CPU cpu;
  cpu.PC = 0x1234;
  cpu.CCR = 0x84;
  // Each register gets a different repeated digit, so a swapped or missing one shows in the text.
  // ER7 is printed under the label SP.
  for (int i = 0; i < 8; i++) cpu.ER[i] = 0x11111111u * uint32_t(i);
  EXPECT_EQ(cpu.String(),
            "PC=001234 CCR=84 ER0=00000000 ER1=11111111 ER2=22222222 ER3=33333333 ER4=44444444 "
            "ER5=55555555 ER6=66666666 SP=77777777");
}

}  // namespace
}  // namespace pelorin::h8
