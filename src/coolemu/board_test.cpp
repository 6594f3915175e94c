// Board routing, the once-only message log and the flash command machine.
#include "coolemu/board.h"
#include "coolemu/isp1581.h"
#include "coolemu/usb40.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelorin::coolemu {
namespace {

// One sink for both hooks: the board hands the same User pointer to Log and Watch, so the two
// records have to live in one object.
struct Logged {
  std::vector<std::string> lines;
  std::vector<std::pair<uint32_t, uint8_t>> watched;
};

void logTo(void* u, const std::string& t) { static_cast<Logged*>(u)->lines.push_back(t); }

// A 256 KiB flash with 8 KiB sectors from 0x4000 on (16 KiB boot sector).
Flash testFlash() {
  std::vector<uint8_t> img(0x40000, 0);
  // Seven is odd, so the pattern runs through all 256 byte values before repeating and
  // neighbouring bytes differ; a read from a slightly wrong address shows up.
  for (size_t i = 0; i < img.size(); i++) img[i] = uint8_t(i * 7 + 3);
  std::vector<uint32_t> sectors{0};
  // Ascending start addresses: the boot sector at 0, then 30 sectors up to 0x3E000.
  for (uint32_t s = 0x4000; s < 0x40000; s += 0x2000) sectors.push_back(s);
  return Flash(std::move(img), std::move(sectors));
}

// The context is a plain uint32_t: reads treat it as the base address, while writes overwrite it
// with address and value packed together. A device that has been written to therefore no longer
// holds its base.
uint8_t devRead(void* ctx, uint32_t a) { return uint8_t(a - *static_cast<uint32_t*>(ctx)); }
void devWrite(void* ctx, uint32_t a, uint8_t v) { *static_cast<uint32_t*>(ctx) = a << 8 | v; }

TEST(Board, RoutesFlashThenRAMThenDevicesInOrder) {
  Board b;
  b.Flash = testFlash();
  b.addRAM(0x100, 0x400000);
  // Covers 0x400080 to 0x40017F, so 0x400080 to 0x4000FF belongs to both blocks and shows which
  // one wins.
  b.addRAM(0x100, 0x400080);  // overlapped by the first block
  uint32_t base = 0x400000, last = 0;
  b.addDev(device{0x400000, 0x4FFFFF, "shadowed", devRead, devWrite, &base});
  b.addDev(device{0x500000, 0x5000FF, "dev", devRead, devWrite, &last});
  Logged lg;
  b.User = &lg;
  b.Log = logTo;
  b.Watch = [](void* u, uint32_t a, uint8_t v) { static_cast<Logged*>(u)->watched.emplace_back(a, v); };

  EXPECT_EQ(b.Read8(0x10), uint8_t(0x10 * 7 + 3));
  b.Write8(0x400090, 0x5A);
  EXPECT_EQ(b.rams[0].mem[0x90], 0x5A);
  EXPECT_EQ(b.rams[1].mem[0x10], 0);
  EXPECT_EQ(b.Read8(0x400090), 0x5A);
  // Beyond the first block, the second one answers, then the device.
  b.Write8(0x400150, 0x11);
  EXPECT_EQ(b.rams[1].mem[0xD0], 0x11);
  // The offset 0x200 is cut to its low byte, so the expected value is 0x00, not the 0xFF of an
  // unmapped read.
  EXPECT_EQ(b.Read8(0x400200), uint8_t(0x200));
  b.Write8(0x500004, 0x77);
  EXPECT_EQ(last, 0x500004u << 8 | 0x77);
  // Flash writes never reach Watch.
  b.Write8(0x5555, 0xAA);
  ASSERT_EQ(lg.watched.size(), 3u);
  EXPECT_EQ(lg.watched[0], std::make_pair(0x400090u, uint8_t(0x5A)));
  // Joins the 0x5A written above with the untouched zero after it, high byte first.
  EXPECT_EQ(b.read16(0x400090), 0x5A00);
  EXPECT_TRUE(lg.lines.empty());
}

TEST(Board, UnmappedAccessesAreLoggedOncePerText) {
  Board b;
  b.Flash = testFlash();
  Logged lg;
  b.User = &lg;
  b.Log = logTo;
  EXPECT_EQ(b.Read8(0x900000), 0xFF);
  EXPECT_EQ(b.Read8(0x900000), 0xFF);
  b.Write8(0x900001, 0x3C);
  b.Write8(0x900001, 0x3C);
  b.Write8(0x900001, 0x3D);
  // The value is part of the text, so writing 3d counts as a new message while the second 3c does
  // not. With no chip fitted, the program counter reads 0.
  EXPECT_EQ(lg.lines, (std::vector<std::string>{"read unmapped 900000 (pc 000000)",
                                                "write unmapped 900001 = 3c (pc 000000)",
                                                "write unmapped 900001 = 3d (pc 000000)"}));
  // The suppressed repeat is still counted.
  EXPECT_EQ(b.seen["read unmapped 900000 (pc 000000)"], 2);
}

// A value whose formatting is counted, to show that note without Log never
// formats.
struct Counting {
  static inline int calls = 0;
  std::string String() const {
    calls++;
    return "x";
  }
};

TEST(Board, NoteWithoutLogDoesNothing) {
  Board b;
  Counting::calls = 0;
  b.note("value %v", Counting{});
  EXPECT_EQ(Counting::calls, 0);
  EXPECT_TRUE(b.seen.empty());
  // An unmapped read goes through note as well, so without Log it must leave no entry in seen
  // either.
  b.Read8(0x900000);
  EXPECT_TRUE(b.seen.empty());
  Logged lg;
  b.User = &lg;
  b.Log = logTo;
  b.note("value %v", Counting{});
  EXPECT_EQ(Counting::calls, 1);
  EXPECT_EQ(lg.lines, std::vector<std::string>{"value x"});
}

TEST(Board, UsbPrefersTheUSB2Controller) {
  Board b;
  EXPECT_EQ(b.usb(), nullptr);
  b.USB = std::make_unique<USB40>(b);
  EXPECT_EQ(b.usb(), static_cast<usbPort*>(b.USB.get()));
  // USB stays set here, so the result shows precedence rather than replacement.
  b.ISP = std::make_unique<ISP1581>(b);
  EXPECT_EQ(b.usb(), static_cast<usbPort*>(b.ISP.get()));
}

// Sends the two unlock writes and a command. After 0xA0 the next write is data; after 0x80 an
// erase still needs both unlock writes again, then 0x30 in a sector or 0x10 at 0x5555.
void unlock(Flash& f, uint8_t cmd) {
  f.write(0x5555, 0xAA);
  f.write(0x2AAA, 0x55);
  f.write(0x5555, cmd);
}

TEST(Flash, ProgramsByAndAndKeepsThePristineCopy) {
  Flash f = testFlash();
  // Set directly in mem, bypassing the command machine, so the pristine copy keeps its 0x03.
  // Programming can only clear bits: 0xF0 and 0x0F give 0x00.
  f.mem[0x100] = 0xF0;
  unlock(f, 0xA0);
  EXPECT_EQ(f.state, 3);
  f.write(0x100, 0x0F);
  EXPECT_EQ(f.mem[0x100], 0x00);
  EXPECT_EQ(f.state, 0);
  // In program state even 0xF0 is data; the unlock compares the low 16 bits.
  f.mem[0x30000] = 0xFF;
  f.write(0x35555, 0xAA);
  f.write(0x12AAA, 0x55);
  f.write(0x05555, 0xA0);
  f.write(0x30000, 0xF0);
  EXPECT_EQ(f.mem[0x30000], 0xF0);
  EXPECT_EQ(f.Writes, 2);
  EXPECT_EQ(f.pristine[0x100], uint8_t(0x100 * 7 + 3));
  EXPECT_EQ(&f.Bytes(), &f.mem);
}

TEST(Flash, BrokenSequencesWriteNothing) {
  struct Case {
    std::vector<std::pair<uint32_t, uint8_t>> writes;
    int state;
  };
  // Each sequence goes wrong at its last write or stops early, and state is what remains
  // afterwards. The last two complete the erase unlock but end with an unknown command, or with
  // the chip erase command at a sector address.
  const Case cases[] = {
      {{{0x1234, 0xF0}}, 0},
      {{{0x5555, 0xAA}}, 1},
      {{{0x5555, 0xAA}, {0x5555, 0x55}}, 0},
      {{{0x5555, 0xAA}, {0x2AAA, 0x55}, {0x2AAA, 0xA0}}, 0},
      {{{0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0x80}, {0x5555, 0xAB}}, 0},
      {{{0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0x80}, {0x5555, 0xAA}, {0x2AAA, 0x55}, {0x4000, 0x31}}, 0},
      {{{0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0x80}, {0x5555, 0xAA}, {0x2AAA, 0x55}, {0x4000, 0x10}}, 0},
  };
  for (auto& c : cases) {
    Flash f = testFlash();
    for (auto [a, v] : c.writes) f.write(a, v);
    EXPECT_EQ(f.state, c.state);
    EXPECT_EQ(f.mem, f.pristine);
    // The counters would also reveal an operation that happened to leave the bytes unchanged.
    EXPECT_EQ(f.Writes + f.Erases, 0);
  }
}

TEST(Flash, SectorAndChipErase) {
  Flash f = testFlash();
  Logged lg;
  f.Log = logTo;
  f.LogUser = &lg;
  EXPECT_EQ(f.sector(0x4123), std::make_pair(0x4000u, 0x5FFFu));
  EXPECT_EQ(f.sector(0x3FFF), std::make_pair(0x0u, 0x3FFFu));
  // The last sector has no following start, so its end comes from the flash size.
  EXPECT_EQ(f.sector(0x3FFFF), std::make_pair(0x3E000u, 0x3FFFFu));
  unlock(f, 0x80);
  f.write(0x5555, 0xAA);
  f.write(0x2AAA, 0x55);
  f.write(0x4123, 0x30);
  // Runs 16 bytes past the sector on both sides. The image holds no 0xFF in those margins, so an
  // erase that spills over would be seen.
  for (uint32_t a = 0x3FF0; a < 0x6010; a++) {
    const bool in = a >= 0x4000 && a <= 0x5FFF;
    ASSERT_EQ(f.mem[a], in ? 0xFF : f.pristine[a]) << std::hex << a;
  }
  EXPECT_EQ(f.Erases, 1);
  EXPECT_EQ(lg.lines, std::vector<std::string>{"flash: erase sector 004000-005fff"});
  unlock(f, 0x80);
  f.write(0x5555, 0xAA);
  f.write(0x2AAA, 0x55);
  f.write(0x5555, 0x10);
  EXPECT_EQ(f.mem, std::vector<uint8_t>(0x40000, 0xFF));
  // Erasing the whole chip counts as one erase, not one per sector.
  EXPECT_EQ(f.Erases, 2);
}

TEST(Flash, SixteenBitBus) {
  Flash f = testFlash();
  f.word16 = true;
  // Byte addresses of the usual unlock words, twice 0x5555 and 0x2AAA.
  f.unlockA = 0xAAAA;
  f.unlockB = 0x5554;
  // An odd byte with nothing latched is ignored.
  f.write(0xAAAB, 0xAA);
  EXPECT_EQ(f.state, 0);
  // 0x00AA to 0xAAAA: even byte 0x00, then odd byte 0xAA.
  f.write(0xAAAA, 0x00);
  EXPECT_EQ(f.state, 0);
  f.write(0xAAAB, 0xAA);
  EXPECT_EQ(f.state, 1);
  f.write(0x5554, 0x00);
  f.write(0x5555, 0x55);
  f.write(0xAAAA, 0x00);
  f.write(0xAAAB, 0xA0);
  EXPECT_EQ(f.state, 3);
  // Preset to 0xFF because programming only clears bits; otherwise the old contents would mask the
  // data.
  f.mem[0x200] = 0xFF, f.mem[0x201] = 0xFF;
  f.write(0x200, 0x12);
  f.write(0x201, 0x34);
  EXPECT_EQ(f.mem[0x200], 0x12);
  EXPECT_EQ(f.mem[0x201], 0x34);
  // Both bytes go in as a single word when the odd one arrives, hence one write.
  EXPECT_EQ(f.Writes, 1);
  EXPECT_EQ(f.state, 0);
  // A latch consumed once: a second odd write is ignored.
  f.write(0xAAAA, 0x00);
  f.write(0xAAAB, 0xAA);
  f.write(0xAAAB, 0xAA);
  // Had the latch survived, the repeated word would have been a wrong second unlock step and
  // dropped the state to 0.
  EXPECT_EQ(f.state, 1);
}

TEST(Flash, UnsetUnlockAddressesDefault) {
  Flash f = testFlash();
  EXPECT_EQ(f.unlockA, 0);
  // Any first write fills in the defaults, even this one, which matches no unlock step.
  f.write(0x1, 0xF0);
  EXPECT_EQ(f.unlockA, 0x5555);
  EXPECT_EQ(f.unlockB, 0x2AAA);
}

}  // namespace
}  // namespace pelorin::coolemu
