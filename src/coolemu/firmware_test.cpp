// Assembled firmware on an emulated H8/3003 board: programming and erasing
// the flash, and a minimal SCSI target answering the host through the
// controller on IRQ5.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "coolemu/board.h"
#include "coolemu/fsc.h"
#include "h8/chip.h"

namespace pelorin::coolemu {
namespace {

#define NEED_TOOLCHAIN() \
  if (!H8_TOOLCHAIN) GTEST_SKIP() << "H8 cross toolchain (binutils-h8300-hms) missing"

std::vector<uint8_t> program(const std::string& name) {
  std::ifstream in(std::string(H8_PROGRAM_DIR) + "/" + name + ".bin", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A 256 KiB flash holding the program, the rest a fixed pattern; 16 KiB boot
// sector, then 8 KiB sectors.
void loadFlash(Board& b, const std::vector<uint8_t>& code) {
  std::vector<uint8_t> img(0x40000);
  for (size_t i = 0; i < img.size(); i++) img[i] = uint8_t(0xF0 | (i & 0x0F));
  std::copy(code.begin(), code.end(), img.begin());
  std::vector<uint32_t> sectors{0};
  for (uint32_t s = 0x4000; s < 0x40000; s += 0x2000) sectors.push_back(s);
  b.Flash = Flash(std::move(img), std::move(sectors));
}

// Runs until cond holds, at most limit slices of 1000 steps.
template <class F>
bool runUntil(h8::Chip& c, F cond, int limit = 1000) {
  for (int i = 0; i < limit && !cond(); i++) c.Run(1000);
  return cond();
}

TEST(Firmware, ProgramsAndErasesItsFlash) {
  NEED_TOOLCHAIN();
  Board b;
  const auto code = program("coolemu_flash_h");
  ASSERT_GT(code.size(), 0x100u);
  ASSERT_LT(code.size(), 0x3000u);
  loadFlash(b, code);
  b.addRAM(0x1000, 0x400000);
  std::vector<std::string> log;
  b.Flash.LogUser = &log;
  b.Flash.Log = [](void* u, const std::string& t) { static_cast<std::vector<std::string>*>(u)->push_back(t); };
  b.Chip = h8::NewChip(&b);
  b.Chip->Reset();
  ASSERT_TRUE(runUntil(*b.Chip, [&] { return b.rams[0].mem[0] == 0x77; }));
  EXPECT_EQ(b.Flash.Writes, 2);
  EXPECT_EQ(b.Flash.Erases, 1);
  EXPECT_EQ(log, std::vector<std::string>{"flash: erase sector 004000-005fff"});
  const auto& mem = b.Flash.Bytes();
  const auto& pristine = b.Flash.pristine;
  for (uint32_t a = 0; a < mem.size(); a++) {
    uint8_t want = pristine[a];
    if (a == 0x3000) want = 0x00;  // 0x0F over 0xF0
    if (a == 0x3001) want = pristine[a] & 0x5A;
    if (a >= 0x4000 && a <= 0x5FFF) want = 0xFF;
    ASSERT_EQ(mem[a], want) << std::hex << a;
  }
}

struct SCSIBoard {
  Board b;
  SCSIBoard() {
    loadFlash(b, program("coolemu_scsi_h"));
    b.addRAM(0x10000, 0x400000);
    b.FSC = std::make_unique<FSC>();
    b.addDev(device{0x800000, 0x80FFFF, "scsi", [](void* c, uint32_t a) { return static_cast<FSC*>(c)->read(a); },
                    [](void* c, uint32_t a, uint8_t v) { static_cast<FSC*>(c)->write(a, v); }, b.FSC.get()});
    b.Chip = h8::NewChip(&b);
    b.FSC->User = &b;
    b.FSC->irq = [](void* u, bool level) { static_cast<Board*>(u)->Chip->SetIRQ(5, level); };
    b.Chip->Reset();
  }
  // One command from the host; false when the firmware never ends it.
  bool command(const std::vector<uint8_t>& cdb) {
    if (!runUntil(*b.Chip, [&] { return b.FSC->Ready(); })) return false;
    b.FSC->Start(cdb, {}, 7, 0);
    return runUntil(*b.Chip, [&] { return b.FSC->Done(); });
  }
};

TEST(Firmware, AnswersTestUnitReadyAndInquiry) {
  NEED_TOOLCHAIN();
  SCSIBoard s;
  ASSERT_TRUE(s.command({0x00, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(s.b.FSC->gotStat);
  EXPECT_EQ(s.b.FSC->status, 0x00);
  EXPECT_EQ(s.b.FSC->msgs, std::vector<uint8_t>{0x00});
  EXPECT_TRUE(s.b.FSC->in.empty());

  ASSERT_TRUE(s.command({0x12, 0, 0, 0, 36, 0}));
  EXPECT_TRUE(s.b.FSC->gotStat);
  EXPECT_EQ(s.b.FSC->status, 0x00);
  ASSERT_EQ(s.b.FSC->in.size(), 36u);
  EXPECT_EQ(s.b.FSC->in[0], 0x06);
  EXPECT_EQ(std::string(s.b.FSC->in.begin() + 8, s.b.FSC->in.end()), "Nikon   LS-2000 emulated1.00");

  // And again: the firmware took the next selection after the disconnect.
  ASSERT_TRUE(s.command({0x00, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(s.b.FSC->in.empty());
}

}  // namespace
}  // namespace pelorin::coolemu
