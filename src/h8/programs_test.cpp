// Programs assembled and compiled with the H8 cross toolchain
// (binutils-h8300-hms, gcc-h8300-hms), run on a flat 16 MiB bus.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "h8/chip.h"
#include "h8/cpu.h"
#include "h8/flatbus.h"

namespace pelorin::h8 {
namespace host_oracle {
typedef uint32_t u32;
typedef int32_t s32;
typedef uint16_t u16;
typedef int16_t s16;
typedef uint8_t u8;
typedef int8_t s8;
#include "../../testdata/h8/oracle.c"
}  // namespace host_oracle

namespace {

// This has to be a macro: GTEST_SKIP returns from the function it is expanded in, so inside a
// helper it would leave only the helper and the test would run on.
#define REQUIRE_TOOLCHAIN()                                                                          \
  do {                                                                                               \
    if (!H8_TOOLCHAIN) GTEST_SKIP() << "H8 cross toolchain (binutils-h8300-hms, gcc-h8300-hms) missing"; \
  } while (0)

// A file that cannot be opened is a non-fatal failure here, because ASSERT macros need a void
// function; the caller then goes on with an empty image.
std::vector<uint8_t> LoadProgram(const std::string& name) {
  std::ifstream in(std::string(H8_PROGRAM_DIR) + "/" + name + ".bin", std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The trace hook keeps a pointer to this object, so a Runner must stay where it was constructed; a
// copy would still record into the original's starts.
struct Runner {
  FlatBus bus;
  CPU cpu;
  std::vector<uint64_t> starts;  // Cycles at the start of each instruction

  Runner(const std::string& program, bool h8s) {
    bus.Load(0, LoadProgram(program));
    cpu.Bus = &bus;
    cpu.H8S = h8s;
    cpu.Trace = [](void* u, CPU& c) { static_cast<Runner*>(u)->starts.push_back(c.Cycles); };
    cpu.TraceUser = this;
  }
  // Runs from addr until SLEEP (or an illegal instruction, or the limit).
  void From(uint32_t addr, int limit = 1000) {
    // Only CCR, PC, ER7 and starts are set here. A caller reusing the Runner must clear Sleep and
    // Illegal itself, or the loop below ends before the first step.
    cpu.CCR = 0x80;
    cpu.PC = addr;
    cpu.ER[7] = 0x200000;
    starts.clear();
    for (int i = 0; i < limit && !cpu.Sleep && !cpu.Illegal; i++) cpu.Step();
  }
  // Cycles of the instruction that ran just before the final SLEEP.
  uint64_t LastCycles() const { return starts.size() < 2 ? 0 : starts[starts.size() - 1] - starts[starts.size() - 2]; }
};

struct AsmCase {
  const char* name;
  uint32_t addr;
  std::vector<std::pair<int, uint32_t>> want;
  // The whole byte is compared. For INC.B 0x7F, 0x0B is N and V from the increment plus a carry
  // that INC leaves alone; the interrupt mask bit set by From is gone, so the program loads CCR
  // itself.
  uint8_t ccr;
  uint64_t cycles;
};

TEST(Programs, H8300HInstructions) {
  REQUIRE_TOOLCHAIN();
  const std::vector<AsmCase> cases = {
      {"INC.B 0x7F", 0x1000, {{0, 0x80}}, 0x0B, 2},
      {"DEC.W 0x8000", 0x1100, {{1, 0x7FFF}}, 0x03, 2},
      {"ADDX 0 keeps Z clear", 0x1200, {{0, 0xFF00}}, 0x21, 2},
      {"ADDX 0 keeps Z set", 0x1300, {{0, 0xFF00}}, 0x25, 2},
      {"ADD 0 sets Z", 0x1400, {{0, 0xFF00}}, 0x25, 2},
      {"DIVXU.B by 0", 0x1500, {{1, 0x1234}}, 0x04, 14},
      {"EEPMOV.W R4=0", 0x1700, {{5, 0x2000}, {6, 0x3000}}, 0x80, 4},
      {"odd word read", 0x1800, {{0, 0x1122}}, 0x80, 4},
      {"odd long read", 0x1900, {{2, 0x11223344}}, 0x80, 8},
      {"MULXU.W then DIVXU.W", 0x1B00, {{1, 0x0001FFFC}}, 0x88, 22},
  };
  Runner r("insn_h", false);
  // A 16-bit absolute address is sign-extended, so 0x8000 becomes 0xFF8000; the marker must be in
  // place before the block that reads it.
  r.bus.Put16(0xFF8000, 0xBEEF);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Registers are compared at full 32 bits, so leftovers from the previous case would show in
    // the upper halves.
    r.cpu.ER = {};
    r.cpu.Sleep = false;
    r.From(c.addr);
    ASSERT_TRUE(r.cpu.Sleep);
    ASSERT_FALSE(r.cpu.Illegal);
    for (auto [reg, v] : c.want) EXPECT_EQ(r.cpu.ER[reg], v) << "ER" << reg;
    EXPECT_EQ(r.cpu.CCR, c.ccr);
    EXPECT_EQ(r.LastCycles(), c.cycles);
  }
  {  // MOV.W @0x8000:16 reads 0xFF8000
    // ER keeps the last case's values here, which is why only the low word of ER0 is checked.
    r.cpu.Sleep = false;
    r.From(0x1A00);
    EXPECT_EQ(r.cpu.ER[0] & 0xFFFF, 0xBEEFu);
    EXPECT_EQ(r.LastCycles(), 6u);
  }
  {  // TRAPA #3: vector 11, the next instruction's address pushed
    r.cpu.Sleep = false;
    r.cpu.ER = {};
    r.From(0x1600);
    EXPECT_EQ(r.cpu.PC, 0x1F02u);
    // The pushed long holds CCR in its top byte and the 24-bit return address below: CCR 0x00,
    // then 0x001604, the address after the two-byte TRAPA at 0x1602.
    EXPECT_EQ(r.bus.Get32(0x1FFFFC), 0x00001604u);
    EXPECT_EQ(r.cpu.CCR, 0xC0);
    EXPECT_EQ(r.starts[2] - r.starts[1], 18u);  // TRAPA, entry included
  }
  {  // 0x0001
    r.cpu.Sleep = false;
    r.From(0x1C00);
    ASSERT_TRUE(r.cpu.Illegal);
    EXPECT_EQ(std::string(r.cpu.Illegal->what()), "illegal instruction [0001] at 001c00");
    // PC stays on the rejected instruction. Illegal stays set as well, so this block has to come
    // last on this Runner.
    EXPECT_EQ(r.cpu.PC, 0x1C00u);
  }
}

TEST(Programs, SleepAndWakeOnChip) {
  REQUIRE_TOOLCHAIN();
  FlatBus board;
  board.Load(0, LoadProgram("insn_h"));
  auto chip = NewChip(&board);
  chip->Reset();
  chip->CPU.PC = 0x1D00;
  chip->CPU.CCR = 0;
  chip->CPU.ER[7] = 0x200000;
  chip->Run(1);
  ASSERT_TRUE(chip->CPU.Sleep);
  for (int i = 0; i < 3; i++) {
    // Time goes on during sleep: each Run(1) without a wake-up must add 6 cycles.
    uint64_t c0 = chip->CPU.Cycles;
    chip->Run(1);
    EXPECT_EQ(chip->CPU.Cycles - c0, 6u);
  }
  chip->Write8(0xFFFFF4, 0x01);  // IRQ0 edge-sensitive
  chip->Write8(0xFFFFF5, 0x01);
  chip->SetIRQ(0, true);
  uint64_t c0 = chip->CPU.Cycles;
  chip->Run(1);
  EXPECT_FALSE(chip->CPU.Sleep);
  // One Run(1) covers both the interrupt entry (16 cycles) and the handler's first instruction (4
  // cycles), so PC is already past 0x1E00.
  EXPECT_EQ(chip->CPU.PC, 0x1E02u);
  EXPECT_EQ(board.Get32(0x1FFFFC), 0x00001D02u);
  EXPECT_EQ(chip->CPU.Cycles - c0, 16u + 4);
}

TEST(Programs, H8SInstructions) {
  REQUIRE_TOOLCHAIN();
  Runner r("insn_s", true);
  r.From(0x1000);
  EXPECT_EQ(r.cpu.ER[0], 0x80u);
  EXPECT_EQ(r.cpu.CCR, 0x0B);
  // Mode 2: run to the NOP, take an interrupt at level 6, RTE back.
  r.cpu.Sleep = false;
  r.cpu.IntMode2 = true;
  r.cpu.UE = true;
  r.cpu.PC = 0x1100;
  r.cpu.ER[7] = 0x200000;
  r.cpu.Step();
  r.cpu.Step();
  EXPECT_EQ(r.cpu.EXR, 0x85);
  uint64_t c0 = r.cpu.Cycles;
  r.cpu.InterruptLevel(40, 6);
  EXPECT_EQ(r.cpu.Cycles - c0, 18u);
  // Entry clears the trace bit and raises the mask to the accepted level, 0x85 to 0x06. The old
  // EXR is pushed as a word below the CCR and PC long, six bytes in all, and RTE must take back
  // all six.
  EXPECT_EQ(r.cpu.EXR, 0x06);
  EXPECT_EQ(r.bus.Get16(0x1FFFFA), 0x8500);
  EXPECT_EQ(r.bus.Get32(0x1FFFFC), 0x01001106u);
  r.cpu.Step();  // RTE
  EXPECT_EQ(r.cpu.EXR, 0x85);
  EXPECT_EQ(r.cpu.CCR, 0x01);
  EXPECT_EQ(r.cpu.PC, 0x1106u);
  EXPECT_EQ(r.cpu.ER[7], 0x200000u);
}

TEST(Programs, H8SOnlyFormsIllegalWithoutH8S) {
  REQUIRE_TOOLCHAIN();
  const std::vector<std::pair<uint32_t, const char*>> forms = {
      {0x1200, "[0110 6d71]"}, {0x1210, "[0130 6df0]"}, {0x1220, "[01e0 7b2c]"}, {0x1230, "[0218]"},
      {0x1240, "[0318]"},      {0x1250, "[1048]"},      {0x1260, "[11f3]"},      {0x1270, "[6a18]"},
      {0x1280, "[6a30]"},      {0x1290, "[0141 6910]"}, {0x12A0, "[0141 6df0]"}, {0x12B0, "[0141 0401]"},
      {0x12C0, "[0141 06f8]"}, {0x12D0, "[0141 0703]"},
  };
  for (bool h8s : {false, true}) {
    Runner r("insn_s", h8s);
    for (const auto& [addr, words] : forms) {
      SCOPED_TRACE(words);
      // Forms share one Runner, and some move their address register or the stack pointer, so the
      // state is set anew for each.
      r.cpu.Illegal.reset();
      r.cpu.PC = addr;
      r.cpu.ER[1] = 0x3000;
      r.cpu.ER[2] = 0x3000;
      r.cpu.ER[7] = 0x200000;
      r.cpu.Step();
      if (h8s) {
        // With H8S on, only acceptance is checked, not the result.
        EXPECT_FALSE(r.cpu.Illegal);
        continue;
      }
      ASSERT_TRUE(r.cpu.Illegal);
      char at[16];
      std::snprintf(at, sizeof at, "%06x", addr);
      EXPECT_EQ(std::string(r.cpu.Illegal->what()), std::string("illegal instruction ") + words + " at " + at);
    }
  }
}

// Interrupt control mode 2 on an H8S/2357 running assembled firmware.
TEST(Programs, H8SMode2Firmware) {
  REQUIRE_TOOLCHAIN();
  struct Case {
    uint8_t level, exr;  // IRQ0 level; EXR after the firmware's set-up
    int entries;
  };
  for (const Case& c : {Case{6, 0x05, 1}, Case{5, 0x05, 0}, Case{7, 0x07, 1}, Case{0, 0x00, 0}}) {
    SCOPED_TRACE(int(c.level));
    FlatBus board;
    board.Load(0, LoadProgram("mode2_s"));
    auto chip = NewChipS(&board, H8S2357);
    chip->Reset();
    chip->Run(20);  // set-up, then idling
    ASSERT_TRUE(chip->CPU.IntMode2);
    ASSERT_EQ(chip->CPU.EXR, 0x05);
    // The firmware's own mask of 5 is replaced before the request is raised. Level 6 against mask
    // 5 enters the handler once; level 5 against mask 5 stays pending.
    chip->CPU.EXR = c.exr;
    chip->Write8(0xFFFEC0, uint8_t(c.level << 4));  // IPRA: IRQ0
    chip->SetIRQ(0, true);
    chip->Run(20);
    EXPECT_EQ(chip->Read8(0xFFEC00), c.entries);
    if (c.entries > 0) {
      EXPECT_EQ(chip->Read8(0xFFEC01), c.level);  // the mask became the level
      EXPECT_EQ(chip->CPU.EXR, c.exr);            // RTE restored it
      EXPECT_EQ(chip->Reg(0xFFFF2F) & 1, 0);      // the edge flag was taken
    } else {
      EXPECT_EQ(chip->Reg(0xFFFF2F) & 1, 1);      // still waiting
    }
  }
}

// Freestanding C compiled for the H8 computes the same result words as the
// host build of the same source.
TEST(Programs, SemanticOracle) {
  REQUIRE_TOOLCHAIN();
  std::vector<uint32_t> want(128, 0);
  host_oracle::oracle_run(want.data());
  // Word 0 is the number of result words, itself included, and bounds the comparison below; this
  // check keeps a near-empty run from passing.
  ASSERT_GT(want[0], 10u);
  for (const char* name : {"oracle_h", "oracle_s"}) {
    SCOPED_TRACE(name);
    Runner r(name, std::string(name) == "oracle_s");
    // Tracing would add an entry to starts for every step, up to 50 million of them.
    r.cpu.Trace = nullptr;
    // Reset fetches the start address from the vector table, so it relies on the image the
    // constructor has loaded at address 0.
    r.cpu.Reset();
    for (int i = 0; i < 50000000 && !r.cpu.Sleep && !r.cpu.Illegal; i++) r.cpu.Step();
    ASSERT_FALSE(r.cpu.Illegal) << r.cpu.Illegal->what();
    ASSERT_TRUE(r.cpu.Sleep);
    for (uint32_t i = 0; i < want[0]; i++) EXPECT_EQ(r.bus.Get32(0x100000 + 4 * i), want[i]) << "word " << i;
  }
}

}  // namespace
}  // namespace pelorin::h8
