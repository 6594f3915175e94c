// Board set-ups: image checks, memory maps, interrupt wiring, film and
// adapter settings, the strip feeder's rules and the scan-motor tracking.
#include "coolemu/setup.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "coolemu/asic.h"
#include "coolemu/asic40.h"
#include "coolemu/film.h"
#include "coolemu/fsc.h"
#include "coolemu/fw1394.h"
#include "coolemu/isp1581.h"
#include "coolemu/usb40.h"

namespace pelorin::coolemu {
namespace {

constexpr size_t KiB = 1024;

// Starts from 0xFF, the value erased flash reads, and lays each text over it without a terminating
// zero, so the byte after a text stays 0xFF. The copy has no bounds check: offset plus text length
// must stay within n.
std::vector<uint8_t> image(size_t n, std::vector<std::pair<size_t, std::string>> texts = {}) {
  std::vector<uint8_t> img(n, 0xFF);
  for (auto& [at, t] : texts) std::memcpy(img.data() + at, t.data(), t.size());
  return img;
}

// Carries the two texts the LS-8000 set-up is tested with, the maker and family line at 0x100 and
// the model at 0x200. Both offsets are even, so swapping the bytes of each pair garbles the texts
// without moving them to another pair.
std::vector<uint8_t> ls8000Dump(const std::string& model) {
  return image(512 * KiB, {{0x100, "Nikon   LS-8000"}, {0x200, model}});
}

// The refusal text of a set-up, or "" when it built a board.
std::string refusal(const std::function<std::unique_ptr<Board>()>& f) {
  // Catches base::Error alone; another exception type escapes to the test framework and fails the
  // test instead of passing for a refusal. A null board is reported as a failure here, yet still
  // yields "".
  try {
    auto b = f();
    EXPECT_TRUE(b != nullptr);
    return "";
  } catch (const base::Error& e) {
    return e.what();
  }
}

// Drives the size limits from both sides and compares the whole refusal text. The set-ups are
// wrapped in lambdas so that they run, and throw, inside refusal() rather than while the table is
// being built.
TEST(Setup, ImageChecks) {
  const std::string ls40Text = "LS-40 update image looks wrong (expected the ~243 KB PT17035 file)";
  const std::string bootText = "need a full LS-50 flash dump to borrow its boot sector";
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Board>()> make;
    std::string want;
  };
  // The largest LS-40 update, 458752 bytes, is 448 KiB, which with the 64 KiB boot sector fills
  // the 512 KiB flash exactly. Where both LS-40 inputs are bad, the expected text fixes the order
  // of the checks: update first, then boot dump.
  const std::vector<Case> cases = {
      {"ls2000 262143", [] { return NewLS2000(image(262143)); }, "LS-2000 flash image must be 256 KB"},
      {"ls2000 262144", [] { return NewLS2000(image(262144)); }, ""},
      {"ls2000 262145", [] { return NewLS2000(image(262145)); }, "LS-2000 flash image must be 256 KB"},
      {"ls40 4095", [] { return NewLS40(image(4095), image(64 * KiB)); }, ls40Text},
      {"ls40 4096", [] { return NewLS40(image(4096), image(64 * KiB)); }, ""},
      {"ls40 458752", [] { return NewLS40(image(458752), image(512 * KiB)); }, ""},
      {"ls40 458753", [] { return NewLS40(image(458753), image(512 * KiB)); }, ls40Text},
      {"ls40 update checked first", [] { return NewLS40(image(4095), image(10)); }, ls40Text},
      {"ls40 boot 65535", [] { return NewLS40(image(4096), image(65535)); }, bootText},
      {"ls4000 short", [] { return NewLS4000(image(512 * KiB - 1)); }, "LS-4000 flash dump should be 512 KB"},
      {"ls4000 512K", [] { return NewLS4000(image(512 * KiB)); }, ""},
      {"ls4000 long", [] { return NewLS4000(image(512 * KiB + 1)); }, "LS-4000 flash dump should be 512 KB"},
      {"ls50 short", [] { return NewLS50(image(512 * KiB - 1)); }, "LS-50 flash dump should be 512 KB (MBM29F400)"},
      {"ls50 512K", [] { return NewLS50(image(512 * KiB)); }, ""},
      {"ls8000 long", [] { return NewLS8000(image(512 * KiB + 2)); }, "LS-8000/9000 flash dump should be 512 KB"},
      {"ls8000 no model", [] { return NewLS8000(image(512 * KiB)); }, "not an LS-8000/9000 flash dump"},
      {"ls8000 nikon only", [] { return NewLS8000(image(512 * KiB, {{0, "Nikon   LS-"}})); },
       "not an LS-8000/9000 flash dump"},
      {"ls8000", [] { return NewLS8000(ls8000Dump("LS-8000 ED")); }, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.make), c.want) << c.name;
}

// The two inputs follow different byte patterns, so a byte taken from the wrong source shows. At
// 0x10000, for example, the boot dump holds 1 and the update's first byte is 2.
TEST(Setup, LS40ImageIsBootSectorPlusUpdate) {
  std::vector<uint8_t> boot(512 * KiB);
  for (size_t i = 0; i < boot.size(); i++) boot[i] = uint8_t(i * 13 + 1);
  std::vector<uint8_t> update(5000);
  for (size_t i = 0; i < update.size(); i++) update[i] = uint8_t(i * 7 + 2);
  auto b = NewLS40(update, boot);
  const auto& m = b->Flash.mem;
  ASSERT_EQ(m.size(), 512 * KiB);
  // Keeps the next two checks meaningful: the source byte is 0x4000 * 13 + 1, which is 1 modulo
  // 256, so a zero in the flash must have been put there by the set-up.
  ASSERT_NE(boot[0x4000], 0);
  EXPECT_EQ(m[0x4000], 0);
  EXPECT_EQ(m[0x4001], 0);
  // The neighbours on both sides, 0x3FFF and 0x4002, keep their boot-dump values, so exactly two
  // bytes are cleared.
  EXPECT_EQ(m[0x3FFF], boot[0x3FFF]);
  EXPECT_EQ(m[0x4002], boot[0x4002]);
  EXPECT_EQ(m[0xFFFF], boot[0xFFFF]);
  EXPECT_EQ(m[0x10000], update[0]);
  EXPECT_EQ(m[0x10000 + 4999], update[4999]);
  // The first byte after the 5000-byte update. The boot dump holds 233 at this offset, so 0xFF
  // shows that nothing of the dump past its first 64 KiB is used and that the rest is filled as
  // erased.
  EXPECT_EQ(m[0x10000 + 5000], 0xFF);
  EXPECT_EQ(m.back(), 0xFF);
  // The pristine copy is taken after the image is put together, so it includes the two cleared
  // bytes and the fill.
  EXPECT_EQ(b->Flash.pristine, m);
  EXPECT_EQ(b->Model, "LS-40");
}

TEST(Setup, LS8000SwappedDumpBehavesLikeTheRightOrder) {
  auto right = ls8000Dump("LS-9000 ED");
  // A ramp of 256 differing bytes. In the 0xFF filler a byte swap would change nothing, so without
  // the ramp just the texts would reveal a wrong order.
  for (size_t i = 0x1000; i < 0x1100; i++) right[i] = uint8_t(i);
  auto swapped = right;
  // Swaps within pairs, which needs an even size. The set-up has to recognise this order and undo
  // it, in the flash and in the pristine copy alike.
  for (size_t i = 0; i < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
  auto a = NewLS8000(right), b = NewLS8000(swapped);
  EXPECT_EQ(a->Flash.mem, right);
  EXPECT_EQ(b->Flash.mem, right);
  EXPECT_EQ(b->Flash.pristine, right);
  EXPECT_EQ(a->Model, "LS-9000");
  EXPECT_EQ(b->Model, "LS-9000");
  EXPECT_EQ(b->ASIC40->CaptureMax, 10000);
}

TEST(Setup, LS50OrLS5000) {
  struct Case {
    std::vector<std::pair<size_t, std::string>> texts;
    std::string model;
    size_t ram3;
    uint64_t clock;
  };
  // With neither text the board is an LS-50. When both occur the LS-50 text wins, but just with
  // its trailing space: in the last row "LS-50 ED" is followed by the 0xFF filler, does not count,
  // and the board becomes an LS-5000.
  const std::vector<Case> cases = {
      {{}, "LS-50", 64 * KiB, 16000000},
      {{{0x300, "LS-5000 ED"}}, "LS-5000", 256 * KiB, h8::H8S2633.ClockHz},
      {{{0x300, "LS-5000 ED"}, {0x400, "LS-50 ED "}}, "LS-50", 64 * KiB, 16000000},
      {{{0x300, "LS-5000 ED"}, {0x400, "LS-50 ED"}}, "LS-5000", 256 * KiB, h8::H8S2633.ClockHz},
  };
  for (const auto& c : cases) {
    auto b = NewLS50(image(512 * KiB, c.texts));
    EXPECT_EQ(b->Model, c.model);
    // An ASSERT, because the next check indexes the third block and would read out of range if
    // there were fewer. That block starts at 0xC00000 and is the one whose size differs between
    // the two models.
    ASSERT_EQ(b->rams.size(), 3u);
    EXPECT_EQ(b->rams[2].mem.size(), c.ram3) << c.model;
    EXPECT_EQ(b->Chip->ClockHz, c.clock) << c.model;
  }
}

// The end is the last address inside the window, not one past it: 0x200000 to 0x2004FF covers
// 0x500 bytes. The defaulted comparison lets whole lists be compared at once.
struct Window {
  std::string name;
  uint32_t start, end;
  bool operator==(const Window&) const = default;
};

// Keeps the board's own device order, so the expected lists below depend on the order in which a
// set-up adds its windows. The same holds for rams().
std::vector<Window> windows(const Board& b) {
  std::vector<Window> w;
  for (const auto& d : b.devs) w.push_back({d.name, d.start, d.end});
  return w;
}

std::vector<std::pair<uint32_t, size_t>> rams(const Board& b) {
  std::vector<std::pair<uint32_t, size_t>> r;
  for (const auto& m : b.rams) r.emplace_back(m.start, m.mem.size());
  return r;
}

TEST(Setup, MemoryMaps) {
  // Start offsets of the flash sectors: 16, 8, 8 and 32 KiB, then 64 KiB each up to 512 KiB. The
  // LS-2000 list further down is this one cut off at 256 KiB.
  const std::vector<uint32_t> s512 = {0,       0x4000,  0x6000,  0x8000,  0x10000, 0x20000,
                                      0x30000, 0x40000, 0x50000, 0x60000, 0x70000};
  const Window asic40{"asic", 0x200000, 0x2004FF};
  struct Case {
    std::unique_ptr<Board> b;
    std::vector<Window> devs;
    std::vector<std::pair<uint32_t, size_t>> rams;
    std::vector<uint32_t> sectors;
    uint16_t unlockA, unlockB;
    bool word16;
  };
  // Filled by push_back because a row owns its board through a unique_ptr, and an initializer list
  // could not move the rows into the vector.
  std::vector<Case> cases;
  cases.push_back({NewLS2000(image(256 * KiB)),
                   {{"asic", 0x200000, 0x2001FF}, {"scsi", 0x800000, 0x80FFFF}, {"dac", 0xC00000, 0xC0000F}},
                   {{0x400000, 32 * KiB}, {0x600000, 32 * KiB}, {0xA00000, 96 * KiB}, {0xB00000, 32 * KiB},
                    {0xB80000, 32 * KiB}},
                   {0, 0x4000, 0x6000, 0x8000, 0x10000, 0x20000, 0x30000},
                   0, 0, false});
  cases.push_back({NewLS40(image(4096), image(64 * KiB)),
                   {asic40, {"usb", 0x700000, 0x7000FF}, {"io_dc", 0xDC0000, 0xDC00FF}},
                   {{0x400000, 128 * KiB}, {0x800000, 256 * KiB}, {0xC00000, 64 * KiB}}, s512, 0xAAAA, 0x5555, false});
  cases.push_back({NewLS4000(image(512 * KiB)),
                   {asic40, {"fw1394", 0x600000, 0x6000FF}},
                   {{0x400000, 128 * KiB}, {0x800000, 256 * KiB}, {0xC00000, 64 * KiB}}, s512, 0xAAAA, 0x5555, false});
  cases.push_back({NewLS50(image(512 * KiB, {{0, "LS-5000 ED"}})),
                   {asic40, {"isp1581", 0x600000, 0x6000FF}},
                   {{0x400000, 128 * KiB}, {0x800000, 256 * KiB}, {0xC00000, 256 * KiB}}, s512, 0xAAAA, 0x5555, false});
  // The one board with 16-bit flash. Its second unlock address is 0x5554 where the others have
  // 0x5555, since a 16-bit access falls on an even address.
  cases.push_back({NewLS8000(ls8000Dump("LS-8000 ED")),
                   {asic40, {"fw1394", 0x600000, 0x6000FF}},
                   {{0x400000, 512 * KiB}, {0x800000, 2048 * KiB}, {0xC00000, 256 * KiB}}, s512, 0xAAAA, 0x5554, true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.b->Model);
    EXPECT_EQ(windows(*c.b), c.devs);
    EXPECT_EQ(rams(*c.b), c.rams);
    EXPECT_EQ(c.b->Flash.sectors, c.sectors);
    EXPECT_EQ(c.b->Flash.unlockA, c.unlockA);
    EXPECT_EQ(c.b->Flash.unlockB, c.unlockB);
    EXPECT_EQ(c.b->Flash.word16, c.word16);
    // -1 means that the phase of the scan motor is not yet known; the first valid pattern then
    // sets it without a move.
    EXPECT_EQ(c.b->scanIdx, -1);
    // The pointer is tested first because a board may have no ASIC40; the LS-2000 sensor test
    // works with a different member, ASIC.
    if (c.b->ASIC40) {
      EXPECT_EQ(c.b->ASIC40->r[0x41], 2);
      EXPECT_EQ(c.b->ASIC40->FineStep, c.b->Model == "LS-40" ? 0.0 : 0.75);
    }
  }
}

TEST(Setup, DeviceWindowsReachTheirChips) {
  auto b = NewLS40(image(4096), image(64 * KiB));
  std::vector<std::string> log;
  // User comes back as the first argument of Log. The lambda captures nothing, so this pointer is
  // its way to the list.
  b->User = &log;
  b->Log = [](void* u, const std::string& t) { static_cast<std::vector<std::string>*>(u)->push_back(t); };
  // Gives the log lines a known program counter, printed as six hex digits: "(pc 001234)".
  b->Chip->CPU.PC = 0x1234;
  EXPECT_EQ(b->Read8(0xDC0010), 0);
  b->Write8(0xDC0011, 5);
  EXPECT_EQ(log, (std::vector<std::string>{"io_dc read dc0010 (pc 001234)", "io_dc write dc0011 (pc 001234)"}));
  // The window's start is subtracted before the chip sees the address, so 0x200050 lands in
  // register 0x50.
  b->Write8(0x200000 + 0x50, 0x5A);
  EXPECT_EQ(b->ASIC40->r[0x50], 0x5A);

  auto l2 = NewLS2000(image(256 * KiB));
  EXPECT_EQ(l2->Read8(0xC00003), 0xFF);
  l2->User = &log;
  l2->Log = [](void* u, const std::string& t) { static_cast<std::vector<std::string>*>(u)->push_back(t); };
  log.clear();
  // The second argument is true for a write. The value is logged for writes alone, and the read
  // text has an extra space that lines it up with the write text.
  l2->Chip->Unknown(l2->Chip->User, true, 0xFFFF10, 0x3C);
  l2->Chip->Unknown(l2->Chip->User, false, 0xFFFF11, 0);
  EXPECT_EQ(log, (std::vector<std::string>{"chip write ffff10 = 3c", "chip read  ffff11"}));
}

// Whether the host-interface chip's interrupt output reaches IRQ line.
bool irqReaches(Board& b, int line, const std::function<void(bool)>& raise) {
  // The clock tells the chip families apart: the H8/3003 boards run at 16 MHz and the H8S boards
  // do not. A further H8S model with another register layout would need its own choice of ISR
  // address below.
  const bool h8s = b.Chip->ClockHz != 16000000;
  uint32_t isr;
  if (h8s) {
    // Level-sensed lines: the flag follows the level.
    isr = 0xFF0000 + (b.Model == "LS-5000" ? h8::H8S2633.ISR : h8::H8S2357.ISR);
  } else {
    b.Chip->Write8(0xFFFFF4, 0xFF);  // ISCR: every line edge-sensed
    isr = 0xFFFFF6;
  }
  // Lowering the output first makes the following raise a real change of level, which an
  // edge-sensed line needs before it sets its flag.
  raise(false);
  raise(true);
  const uint8_t flags = b.Chip->Reg(isr);
  return flags == (1u << line);
}

// Calls the interface chip's interrupt callback directly with its own User pointer, so the wiring
// is tested without firmware or bus traffic.
TEST(Setup, InterruptWiring) {
  auto ls2000 = NewLS2000(image(256 * KiB));
  EXPECT_TRUE(irqReaches(*ls2000, 5, [&](bool l) { ls2000->FSC->irq(ls2000->FSC->User, l); }));
  auto ls40 = NewLS40(image(4096), image(64 * KiB));
  EXPECT_TRUE(irqReaches(*ls40, 5, [&](bool l) { ls40->USB->irq(ls40->USB->User, l); }));
  auto ls4000 = NewLS4000(image(512 * KiB));
  EXPECT_TRUE(irqReaches(*ls4000, 4, [&](bool l) { ls4000->FW->irq(ls4000->FW->User, l); }));
  auto ls50 = NewLS50(image(512 * KiB));
  EXPECT_TRUE(irqReaches(*ls50, 4, [&](bool l) { ls50->ISP->irq(ls50->ISP->User, l); }));
  auto ls5000 = NewLS50(image(512 * KiB, {{0, "LS-5000 ED"}}));
  EXPECT_TRUE(irqReaches(*ls5000, 5, [&](bool l) { ls5000->ISP->irq(ls5000->ISP->User, l); }));
  auto ls8000 = NewLS8000(ls8000Dump("LS-8000 ED"));
  EXPECT_TRUE(irqReaches(*ls8000, 4, [&](bool l) { ls8000->FW->irq(ls8000->FW->User, l); }));
}

TEST(Setup, AdapterAndFilm) {
  auto b = NewLS4000(image(512 * KiB));
  EXPECT_EQ(b->Adapter, 4);
  EXPECT_EQ(b->FilmAt, 0u);
  EXPECT_FALSE(b->HasFilm());
  // Adapter 4 without film: the open light path everywhere.
  for (double x : {0.0, 2000.0, 9000.0}) EXPECT_EQ(b->ASIC40->Scene(b->ASIC40->User, 1, x, 5000), 1.0);

  struct Case {
    int64_t code;
    uint64_t filmAt;
  };
  // FilmAt counts processor cycles, and 0 means that no film is due. At 16 MHz, adapter 1 gets its
  // film after 10 s (160000000) and adapter 4 after 8 s (128000000).
  for (const Case c : {Case{0, 0}, Case{1, 160000000}, Case{2, 0}, Case{3, 0}, Case{4, 128000000}}) {
    // Cleared before each call, so a true afterwards can come from this SetAdapter alone.
    b->Reload = false;
    b->SetAdapter(c.code);
    EXPECT_EQ(b->FilmAt, c.filmAt) << c.code;
    EXPECT_TRUE(b->Reload);
  }
  b->SetAdapter(2);
  // At 16 MHz this is 62.5 s, well past the delays of adapters 1 and 4, so a pending film would
  // have shown by now.
  b->Chip->CPU.Cycles = 1000000000;
  EXPECT_FALSE(b->HasFilm());  // such an adapter never shows film by itself
  b->SetFilm(true);
  EXPECT_EQ(b->FilmAt, 1000000000u);
  EXPECT_TRUE(b->HasFilm());
  // At cycle 0 the current time cannot be stored as it is, because a FilmAt of 0 means no film.
  // SetFilm stores 1 instead, so the film appears one cycle later.
  b->Chip->CPU.Cycles = 0;
  b->SetFilm(true);
  EXPECT_EQ(b->FilmAt, 1u);
  EXPECT_FALSE(b->HasFilm());
  b->Chip->CPU.Cycles = 1;
  EXPECT_TRUE(b->HasFilm());
  // With film the mount shows the slide, 4000-dpi pixels scaled by 0.725.
  EXPECT_EQ(b->ASIC40->Scene(b->ASIC40->User, 0, 3000, 4000), LS40SlideAt(0, 0.725 * 3000, 0.725 * 4000));
  // Adapter 0 overrides FilmAt: even film set by hand is not reported.
  b->SetAdapter(0);
  b->SetFilm(true);
  EXPECT_FALSE(b->HasFilm());
}

// A pattern is looked up in the 16-entry table, and its distance from the previous entry, taken
// the short way round, is subtracted from scanPos. Going forward through the table therefore
// lowers the position.
TEST(Setup, ScanPhase) {
  auto b = NewLS40(image(4096), image(64 * KiB));
  const auto& t = b->scanTable;
  EXPECT_EQ(b->scanPos, 13536);
  b->scanPhase(t[5]);
  EXPECT_EQ(b->scanPos, 13536);  // the first pattern only places the phase
  b->scanPhase(uint8_t(t[6] | 0xC0));  // pins above the six are ignored
  EXPECT_EQ(b->scanPos, 13535);
  EXPECT_EQ(b->Motors["scan"].Steps, 1);
  EXPECT_EQ(b->Motors["scan"].Pos, 13535);
  // From entry 6 to entry 4 is -2, so the position rises from 13535 to 13537. Two entries at once
  // is still accepted without a fault.
  b->scanPhase(t[4]);
  EXPECT_EQ(b->scanPos, 13537);
  // All coils off loses the phase without a fault; the next pattern moves
  // nothing.
  b->scanPhase(0);
  EXPECT_EQ(b->scanIdx, -1);
  // Entry 12 is eight away from entry 4, but since the phase was lost it just sets the new
  // starting point.
  b->scanPhase(t[12]);
  EXPECT_EQ(b->scanPos, 13537);
  EXPECT_TRUE(b->MotorFaults.empty());
  // Three entries further on: a fault, and the move all the same.
  b->scanPhase(t[15]);
  // Entry 12 to 15 is +3, so 13537 becomes 13534. The fault is recorded but does not hold back the
  // move.
  EXPECT_EQ(b->scanPos, 13534);
  // Across the wrap: 15 -> 1 is +2, 1 -> 10 is d = 9 - 16 = -7.
  b->scanPhase(t[1]);
  EXPECT_EQ(b->scanPos, 13532);
  b->scanPhase(t[10]);
  EXPECT_EQ(b->scanPos, 13539);
  // Not in the table, so there is no distance to compute: a fault is recorded and the phase is
  // lost, as the -1 below shows.
  b->scanPhase(0x05);
  EXPECT_EQ(b->MotorFaults, (std::vector<std::string>{
                                "scan motor: phase jumped 3 micro-steps (0x18 after 0xe)",
                                "scan motor: phase jumped -7 micro-steps (0x2d after 0x10)",
                                "scan motor: pattern 0x5 is not a phase of the motor",
                            }));
  EXPECT_EQ(b->scanIdx, -1);
  // Clamped to +-30000.
  b->scanPos = 29999;
  // The phase is unknown here, so entry 0 only places it. Entry 14 is then -2, and 29999 + 2 =
  // 30001 is cut to 30000. On the other side, 14 to 0 is +2, and -29999 - 2 is cut to -30000.
  b->scanPhase(t[0]);
  b->scanPhase(t[14]);
  EXPECT_EQ(b->scanPos, 30000);
  b->scanPos = -29999;
  b->scanPhase(t[0]);
  EXPECT_EQ(b->scanPos, -30000);
}

TEST(Setup, LS2000ScanTableIsTheLiveFlash) {
  auto img = image(256 * KiB);
  // Sixteen distinct values at the table's place in the flash, so each pattern names one entry:
  // 0x20 is entry 0 and 0x22 is entry 2, which takes the position from 1 to -1.
  for (int i = 0; i < 16; i++) img[0x2AECE + i] = uint8_t(0x20 + i);
  auto b = NewLS2000(img);
  EXPECT_EQ(b->scanPos, 1500);
  b->scanPos = 1;
  b->scanPhase(0x20);
  b->scanPhase(0x22);
  EXPECT_EQ(b->scanPos, -1);  // not clamped
  // Carriage home sensor: port C bit 5 low at 0 and below.
  EXPECT_EQ(b->Chip->PortIn(b->Chip->User, 12) & 0x20, 0);
  b->scanPos = 1;
  EXPECT_EQ(b->Chip->PortIn(b->Chip->User, 12) & 0x20, 0x20);
  // A change of the flash is seen at once.
  b->Flash.mem[0x2AECE + 3] = 0x07;
  // 0x07 was not in the table at set-up, so a copy made then would give a fault. Read from the
  // live flash it is entry 3, one past entry 2, and the position goes from 1 to 0.
  b->scanPhase(0x07);
  EXPECT_EQ(b->scanPos, 0);
  EXPECT_TRUE(b->MotorFaults.empty());
}

TEST(Setup, LS2000Sensors) {
  auto b = NewLS2000(image(256 * KiB));
  auto portIn = [&](int p) { return b->Chip->PortIn(b->Chip->User, p); };
  auto adc = [&](int ch) { return b->Chip->ADC(b->Chip->User, ch); };
  struct Case {
    int64_t adapter;
    uint8_t port4, portC;
  };
  // The adapter shows as bits pulled low: port 4 bit 2 for adapters 2 and 3, port C bit 3 for 1
  // and 3, port C bit 7 for 0. Port C bit 5 stays high because the carriage starts at 1500, away
  // from home.
  for (const Case c : {Case{0, 0xFF, 0x7F}, Case{1, 0xFF, 0xF7}, Case{2, 0xFB, 0xFF}, Case{3, 0xFB, 0xF7},
                       Case{4, 0xFF, 0xFF}}) {
    // Sets the field directly instead of calling SetAdapter, which would also change FilmAt; the
    // 128000000-cycle check further down relies on the set-up's value.
    b->Adapter = c.adapter;
    EXPECT_EQ(portIn(4), c.port4) << c.adapter;
    EXPECT_EQ(portIn(12), c.portC) << c.adapter;
  }
  EXPECT_EQ(portIn(3), 0xFF);
  // The strip feeder's sensors with adapter 1.
  b->Adapter = 1;
  EXPECT_EQ(adc(5), 300);
  b->Strip.Insert();
  EXPECT_EQ(adc(5), 900);
  // A perforation over the sensor reads 300, the same as no film, so a low reading on channel 4
  // does not by itself mean that the strip is absent.
  EXPECT_EQ(adc(4), b->Strip.Perforation() ? 300 : 900);
  b->Strip.Lead = b->Strip.AN4() + 200 + 253 + 10;  // over film base behind the first hole
  EXPECT_EQ(adc(4), 300);
  b->Strip.Lead = b->Strip.AN4() + 200 + 253 + 300;  // between holes
  EXPECT_EQ(adc(4), 900);
  EXPECT_EQ(adc(6), 300);
  b->Strip = NewStrip();
  // Film on the mount from FilmAt: channels 4 and above read 900.
  b->Adapter = 4;
  EXPECT_EQ(adc(4), 300);
  b->Chip->CPU.Cycles = 128000000;
  EXPECT_EQ(adc(4), 900);
  EXPECT_EQ(adc(7), 900);
  EXPECT_EQ(adc(3), 300);
  // Focus motor on port B: home after 120 steps backwards.
  Stepper& focus = b->Motors["focus"];
  EXPECT_EQ(portIn(7), 0xFF);
  const uint8_t cyc[4] = {1, 2, 4, 8};
  // Five patterns make four steps, because the first one only places the phase. The loop ends on
  // pattern 1, where the backward loop takes over: 124 steps down from 4 reach -120.
  for (int i = 0; i < 5; i++) b->Chip->PortOut(b->Chip->User, 11, cyc[i % 4]);
  EXPECT_EQ(focus.Pos, 4);
  for (int i = 1; i <= 124; i++) b->Chip->PortOut(b->Chip->User, 11, cyc[(4 - i % 4) % 4]);
  EXPECT_EQ(focus.Pos, -120);
  EXPECT_EQ(focus.homeSide, -1);
  EXPECT_EQ(portIn(7), 0xFE);
  // The blur grows with the distance from step 166 counted from home, in either direction, by 1
  // for every 12 steps: 154 and 178 both give 1.0.
  EXPECT_DOUBLE_EQ(b->ASIC->Blur(b->ASIC->User), std::abs(double(focus.FromHome() - 166)) / 12);
}

// Firmware RAM bytes through the board.
void setRAM(Board& b, uint32_t a, uint8_t v) { b.Write8(a, v); }

TEST(Setup, LS2000StripFeeder) {
  auto b = NewLS2000(image(256 * KiB));
  b->SetAdapter(1);
  // A reference, so assigning to it moves the board's clock; the cases below need no emulated
  // instructions to let time pass.
  auto& now = b->Chip->CPU.Cycles;
  now = 160000000 - 1;
  setRAM(*b, 0x4009CA, 3);
  b->Tick();
  EXPECT_FALSE(b->Strip.In);  // not yet time
  now++;
  // Insertion needs three things together: FilmAt reached, 3 at 0x4009CA and 0 at 0x406237. The
  // time is now right, and this byte alone holds the strip back.
  setRAM(*b, 0x406237, 1);
  b->Tick();
  EXPECT_FALSE(b->Strip.In);  // the firmware's second byte is not 0
  setRAM(*b, 0x406237, 0);
  b->Tick();
  EXPECT_TRUE(b->Strip.In);
  EXPECT_EQ(b->Strip.Lead, 150);
  // Cleared on insertion, so no further strip is due until an ejection sets a new time.
  EXPECT_EQ(b->FilmAt, 0u);
  // Ejection: the bytes read 2 and 0 with the leading edge before the line.
  setRAM(*b, 0x4009CA, 2);
  b->Tick();
  EXPECT_FALSE(b->Strip.In);
  // Four seconds at 16 MHz are 64000000 cycles, so the next strip is due at cycle 224000000.
  EXPECT_EQ(b->FilmAt, now + 4 * 16000000);
  const uint64_t next = b->FilmAt;
  // The next strip: no earlier than 4 s later, and only once the bytes read
  // 3 and 0 again.
  now = next - 1;
  setRAM(*b, 0x4009CA, 3);
  b->Tick();
  EXPECT_FALSE(b->Strip.In);
  now = next;
  setRAM(*b, 0x4009CA, 2);
  b->Tick();
  EXPECT_FALSE(b->Strip.In);
  setRAM(*b, 0x4009CA, 3);
  b->Tick();
  EXPECT_TRUE(b->Strip.In);
  // With the leading edge past the scan line it stays in.
  b->Strip.Lead = b->Strip.ScanLine + 1;
  setRAM(*b, 0x4009CA, 2);
  b->Tick();
  EXPECT_TRUE(b->Strip.In);
}

TEST(Setup, LS40StripFeeder) {
  // On this board the time alone brings the strip in; no firmware bytes are set. Ejection is
  // judged from the feeder motor instead of from RAM.
  auto b = NewLS4000(image(512 * KiB));
  b->SetAdapter(1);
  auto& now = b->Chip->CPU.Cycles;
  const uint64_t hz = b->Chip->ClockHz;
  now = 160000000;
  b->Tick();
  ASSERT_TRUE(b->Strip.In);
  // Feed the strip outward with the feeder motor (channel 2 on port B):
  // forward through the phase table.
  for (size_t i = 0; i < 4; i++) b->Chip->TPCStep(b->Chip->User, 2, 11, uint8_t(b->Strip.Phases[i] << 4));
  // Four patterns make three steps of 2.5 each, so the leading edge goes from 150 to 142.5.
  EXPECT_EQ(b->Strip.Lead, 150 - 3 * 2.5);
  EXPECT_LT(b->Strip.dir, 0);
  EXPECT_LT(b->Strip.Lead, b->Strip.ScanLine);
  b->Tick();
  // A copy, needed because now is a reference and is about to be changed.
  const uint64_t moved = now;
  EXPECT_EQ(b->stripMovedAt, moved);
  now = moved + 3 * hz;
  b->Tick();
  EXPECT_TRUE(b->Strip.In);  // idle for exactly 3 s: not yet
  // The idle time must exceed 3 s, so one more cycle ejects the strip. It also has to have moved
  // outward last, with its leading edge before the scan line, as checked above.
  now++;
  b->Tick();
  EXPECT_FALSE(b->Strip.In);
  EXPECT_EQ(b->FilmAt, now + 4 * hz);
}

TEST(Setup, HolderAndControllerTicks) {
  auto b = NewLS8000(ls8000Dump("LS-8000 ED"));
  b->HolderAt = 40 * b->Chip->ClockHz;
  b->Chip->CPU.Cycles = b->HolderAt - 1;
  b->Tick();
  EXPECT_FALSE(b->LS8000Holder);
  b->Chip->CPU.Cycles++;
  b->Tick();
  EXPECT_TRUE(b->LS8000Holder);
  // Zeroed once the holder is in, so later ticks do not act on it again.
  EXPECT_EQ(b->HolderAt, 0u);
  // The link presents its queued event on the tick.
  b->FW->Event(0x83);
  b->Tick();
  EXPECT_EQ(b->FW->ev, 0x83);
}

// A raw capture of 8000 pixels: all 8000 on the LS-9000 (its CaptureMax
// of 10000), 4096 on the LS-4000.
TEST(Setup, RawCaptureLength) {
  struct Case {
    std::unique_ptr<Board> b;
    uint32_t samples;
  };
  std::vector<Case> cases;
  cases.push_back({NewLS8000(ls8000Dump("LS-9000 ED")), 8000});
  cases.push_back({NewLS4000(image(512 * KiB)), 4096});
  for (auto& c : cases) {
    Board& b = *c.b;
    SCOPED_TRACE(b.Model);
    const uint32_t A = 0x200000;
    b.Write8(A + 0x1C1, 0x80);
    b.Write8(A + 0x1CA, 0x90);  // light, channel 1
    // The registers take the index of the last pixel, not the count: 7999 is 0x1F3F, written as
    // 0x1F and 0x3F.
    b.Write8(A + 0x1C6, uint8_t(7999 >> 8));
    b.Write8(A + 0x1C7, uint8_t(7999 & 0xFF));
    b.Write8(A + 0x472, 0x20);  // exposure 0x2000
    b.Write8(A + 0x01, 0xC0);
    // Moves the clock past the capture time; without this the busy bit, 0x20 of register 0x02,
    // would have no reason to be clear.
    b.Chip->CPU.Cycles += ASIC40::captureCycles;
    EXPECT_EQ(b.Read8(A + 0x02) & 0x20, 0);
    auto at = [&](uint32_t i) { return b.read16(0xC00000 + 2 * i); };
    // Sample i is the 16-bit word at 0xC00000 + 2 * i. A non-zero last sample followed by a zero
    // fixes the length from both sides, given that the RAM starts out as zeros.
    EXPECT_NE(at(c.samples - 1), 0);
    EXPECT_EQ(at(c.samples), 0);
  }
}

TEST(Setup, USBReady) {
  auto ls50 = NewLS50(image(512 * KiB));
  EXPECT_FALSE(ls50->usbReady());
  ls50->Write8(0x400086, 1);
  EXPECT_TRUE(ls50->usbReady());
  // The flag must equal 1; another non-zero value does not count as ready.
  ls50->Write8(0x400086, 2);
  EXPECT_FALSE(ls50->usbReady());
  auto ls5000 = NewLS50(image(512 * KiB, {{0, "LS-5000 ED"}}));
  ls5000->Write8(0x400086, 1);
  EXPECT_FALSE(ls5000->usbReady());
  // The LS-5000 keeps its flag at an address served by the processor chip itself, so the write
  // goes through Chip and not through the board. The byte at 0x400086 has no effect there.
  ls5000->Chip->Write8(0xFFE08A, 1);
  EXPECT_TRUE(ls5000->usbReady());
}

TEST(Setup, LS40StripScene) {
  auto b = NewLS40(image(4096), image(64 * KiB));
  b->SetAdapter(1);
  EXPECT_EQ(b->ls40Strip(0, 1000, 2198), 1.0);  // no strip in
  b->Strip.Insert();
  b->Strip.Lead = b->Strip.ScanLine + 500;
  // Scale from this scanner's pixels to the units of StripScene and SlideScene: 100 pixels become
  // about 93.1.
  const double k = 27.0 / 29.0;
  // At y = 2198 the line sees the scan line itself.
  EXPECT_EQ(b->ls40Strip(1, 1000, 2198), StripScene(1, 1000 * k, 500));
  // 100 lines further on, the view is 500 - 93.1 = 406.9 behind the leading edge. The doubles are
  // compared exactly, so the expected value has to be computed with the same order of operations
  // as the code.
  EXPECT_EQ(b->ls40Strip(1, 1000, 2198 + 100), StripScene(1, 1000 * k, 500 - 100 * k));
  EXPECT_EQ(b->ls40Strip(1, 1000, 2198 + 5001), 1.0);
  // 1000 lines are about 931 units, more than the 500 the strip reaches past the scan line, so the
  // light path is open.
  EXPECT_EQ(b->ls40Strip(1, 1000, 2198 + 1000), 1.0);  // past the leading edge
  EXPECT_EQ(b->ASIC40->Scene(b->ASIC40->User, 1, 1000, 2198), b->ls40Strip(1, 1000, 2198));
  // The slide is scaled and also shifted in y: 200 becomes 2346 * 27 / 29 + 1221, about 3405.2.
  EXPECT_EQ(LS40SlideAt(2, 100, 200), SlideScene(2, 100 * k, (200 + 2146) * k + 1221));
}

}  // namespace
}  // namespace pelorin::coolemu
