/*
 * Checks what opening a Scanner does and what the opened object can then do: identification,
 * limits, serial number, readiness, focus and the film operations. Two tests open a simulated
 * scanner. Most others script a device's answers by command prefix, run a Scanner method and
 * compare the recorded commands, the fields filled in or the error text. Open takes the device
 * over, so a test keeps a raw pointer to it or reaches it through the fixture. Timing tests read
 * elapsed time from the fixture's own clock.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "base/testing/testutil.h"
#include "coolscan/scanner.h"
#include "coolscan/sim.h"
#include "coolscan/simpipe.h"
#include "coolscan/testing/fixture.h"

namespace pelorin::coolscan {
namespace {

using namespace std::chrono_literals;
using testing::PageC1;
using testing::Reply;
using testing::ScannerFixture;
using testing::ScriptedDevice;
using testing::textOf;
using Bytes = std::vector<uint8_t>;

// Sense key 2 with ASC 3A is SCSI's "not ready, medium not present": the scanner answers but holds
// no film.
const Sense kNoFilm{2, 0x3A, 0, 0, 0};
// Sense key 5 with ASC 24 is "illegal request, invalid field in CDB"; it stands here for a command
// the device refuses.
const Sense kInvalidField{5, 0x24, 0, 0, 0};

TEST(Open, SimulatedLS40) {
  std::unique_ptr<Device> dev = NewSimulatedScanner();
  Scanner s = Scanner::Open(dev);
  // A successful Open moves the device out of the caller's pointer, so dev is null here and s owns
  // the device.
  EXPECT_FALSE(dev);
  EXPECT_EQ(s.Vendor, "Nikon");
  EXPECT_EQ(s.Product, "LS-40 ED");
  EXPECT_EQ(s.Revision, "1.02");
  EXPECT_EQ(s.Model, ModelLS40);
  EXPECT_EQ(s.ResXMax, 2900);
  EXPECT_EQ(s.ResXMin, 290);
  EXPECT_EQ(s.BoundX, 2842u);
  EXPECT_EQ(s.BoundY, 26106u);
  EXPECT_EQ(s.Frames, 6);
  EXPECT_EQ(s.MaxBits, 12);
  // The six frames fill the bounds exactly: 6 x 4351 = 26106, the BoundY above.
  EXPECT_EQ(s.FramePitch, 4351u);
  EXPECT_EQ(s.FocusMax, 800);
  EXPECT_FALSE(s.MultiRead);
  EXPECT_EQ(s.Transport(), "USB (simulated LS-40)");
  EXPECT_EQ(s.Serial, "00123456");  // read from memory
  EXPECT_EQ(s.UnitTag(), "LS-40ED-sn00123456");
  s.Close();
}

TEST(Open, SimulatedLS2000) {
  std::unique_ptr<Device> dev = NewUSBDevice(std::make_unique<SimPipe>(NewSim(4)), "USB (simulated LS-2000)");
  Scanner s = Scanner::Open(dev);
  EXPECT_EQ(s.Model, ModelLS2000);
  EXPECT_TRUE(s.MultiRead);
  // Agrees with the LS-40's pitch of 4351 at 2900 dpi scaled to 2700 dpi: 4351 x 2700 / 2900 =
  // 4050.9, rounded to 4051.
  EXPECT_EQ(s.FramePitch, 4051u);
  EXPECT_EQ(s.ResXMax, 2700);
}

// Open against scripted answers: identification, limits and page D1.
TEST(Open, Identification) {
  struct Case {
    const char* name;
    std::string vendor, product;
    PageC1 c1;
    // Bit 4 of this byte announces multi-read: 0x42 has it clear, 0x52 has it set. When the page
    // is refused the model decides, giving true for the LS-4000 and false for the LS-40. A page
    // that answers wins over the model, as the LS-4000 row with 0x42 shows.
    int d1;  // byte 5 of page D1; -1 refused
    std::string err;
    Model model;
    int maxBits;
    bool multiRead;
  };
  // A variable may be called std: the lookup of a name before :: ignores variables, so
  // std::make_unique further down still finds the namespace.
  PageC1 std;
  PageC1 bits0 = std;
  // Depths of 0 and 17 fall back to 12, while 14 is taken as given. The LS-30 row passes 14 and
  // still expects 10, so for that model the page's depth doesn't count.
  bits0.bits = 0;
  PageC1 bits14 = std;
  bits14.bits = 14;
  PageC1 bits17 = std;
  bits17.bits = 17;
  PageC1 noRes = std;
  noRes.resYMax = 0;
  PageC1 noMin = std;
  // The error text for this page prints the two maximum resolutions, 2900/2900, so the numbers in
  // it look valid although the zero minimum caused the refusal.
  noMin.resXMin = 0;
  const Case cases[] = {
      {"upper-case vendor", "NIKON", "LS-50 ED", std, 0x42, "", ModelLS50, 12, false},
      {"product not in the table", "Nikon", "LS-50", std, 0x42,
       "not a supported Nikon Coolscan (\"Nikon\" \"LS-50\")", ModelUnknown, 0, false},
      {"another vendor", "Acme", "LS-40 ED", std, 0x42, "not a supported Nikon Coolscan (\"Acme\" \"LS-40 ED\")",
       ModelUnknown, 0, false},
      {"bits 0 become 12", "Nikon", "LS-40 ED", bits0, 0x42, "", ModelLS40, 12, false},
      {"bits 14", "Nikon", "LS-40 ED", bits14, 0x42, "", ModelLS40, 14, false},
      {"bits 17 become 12", "Nikon", "LS-40 ED", bits17, 0x42, "", ModelLS40, 12, false},
      {"LS-30 is 10 bits", "Nikon", "COOLSCANIII", bits14, 0x42, "", ModelLS30, 10, false},
      {"LS-4000 without multi-read", "Nikon", "LS-4000 ED", std, 0x42, "", ModelLS4000, 12, false},
      {"LS-4000 with multi-read", "Nikon", "LS-4000 ED", std, 0x52, "", ModelLS4000, 12, true},
      {"LS-4000, D1 refused", "Nikon", "LS-4000 ED", std, -1, "", ModelLS4000, 12, true},
      {"LS-40, D1 refused", "Nikon", "LS-40 ED", std, -1, "", ModelLS40, 12, false},
      {"LS-40, D1 with bit 4", "Nikon", "LS-40 ED", std, 0x52, "", ModelLS40, 12, true},
      {"no resolution", "Nikon", "LS-40 ED", noRes, 0x42, "inquiry page c1: no resolution (2900/0 dpi)", ModelUnknown,
       0, false},
      {"no minimum resolution", "Nikon", "LS-40 ED", noMin, 0x42, "inquiry page c1: no resolution (2900/2900 dpi)",
       ModelUnknown, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto owned = std::make_unique<ScriptedDevice>();
    // Taken before ownership moves on, because d is null after a successful Open and the device's
    // state is still to be inspected.
    ScriptedDevice* dev = owned.get();
    testing::ScriptOpen(*dev, c.vendor, c.product, c.c1, c.d1);
    std::unique_ptr<Device> d = std::move(owned);
    base::FakeClock clock;
    // Stays empty when Open succeeds, and textOf gives an empty text for that, so rows expecting
    // success and rows expecting an error share one comparison.
    std::exception_ptr ex;
    Scanner s;
    try {
      s = Scanner::Open(d, clock);
    } catch (...) {
      ex = std::current_exception();
    }
    EXPECT_EQ(textOf(ex), c.err);
    if (!c.err.empty()) {
      // The device stays the caller's, unclosed.
      EXPECT_EQ(d.get(), dev);
      EXPECT_FALSE(dev->closed);
      // After a failed Open, s is still the default-constructed Scanner, so its fields say nothing
      // about the row.
      continue;
    }
    EXPECT_EQ(s.Model, c.model);
    EXPECT_EQ(s.MaxBits, c.maxBits);
    EXPECT_EQ(s.MultiRead, c.multiRead);
    EXPECT_EQ(s.FramePitch, 4351u);
  }
}

TEST(Open, SendsModeSelectAndReserves) {
  auto owned = std::make_unique<ScriptedDevice>();
  ScriptedDevice* dev = owned.get();
  PageC1 c1;
  c1.resXMax = 4000;
  c1.resYMax = 4000;
  testing::ScriptOpen(*dev, "Nikon", "LS-50 ED", c1);
  dev->On({0x16}, {Reply(kInvalidField)});  // a refused reservation is ignored
  dev->serial = "AB12";
  std::unique_ptr<Device> d = std::move(owned);
  Scanner s = Scanner::Open(d);
  // 4351 scaled from 2900 to 4000 dpi is 6001.4, rounded to 6001.
  EXPECT_EQ(s.FramePitch, 6001u);
  EXPECT_EQ(s.Serial, "AB12");
  EXPECT_EQ(s.UnitTag(), "LS-50ED-snAB12");
  std::vector<Bytes> cdbs = dev->CDBs();
  // The order is part of the check. Page C1 is read twice: 4 bytes first to learn its length, then
  // all 92. The mode select comes after the unit reports ready, and the reservation is last.
  const std::vector<Bytes> want{
      cdbInquiry(), {0x12, 0x01, 0xC1, 0, 4, 0}, {0x12, 0x01, 0xC1, 0, 92, 0}, {0x12, 0x01, 0xD1, 0, 8, 0},
      cdbTestUnitReady(), cdbModeSelect(), cdbReserve()};
  EXPECT_EQ(cdbs, want);
  // Bytes 16 and 17 carry the resolution from page C1, big-endian: 0x0FA0 = 4000.
  const Bytes mode{0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 1, 3, 6, 0, 0, 0x0F, 0xA0, 0, 0};
  // Call 5 is the mode select, counting from 0 in the list above; adding a command before it to
  // Open moves this index.
  EXPECT_EQ(dev->calls[5].out, mode);
  s.Close();
  EXPECT_TRUE(dev->closed);
  // The release undoes the reservation made by Open and has to go out before the device is closed.
  EXPECT_EQ(dev->calls.back().cdb, cdbRelease());
}

TEST(Open, LS5000ReadsItsNominalExposures) {
  struct Case {
    uint32_t green;
    std::array<uint32_t, 3> nominal;
  };
  // One zero exposure voids all three: with green at 0 the red and blue windows still answer
  // 240000, yet the expected result is zero throughout.
  for (const Case& c : {Case{240000, {240000, 240000, 240000}}, Case{0, {0, 0, 0}}}) {
    auto owned = std::make_unique<ScriptedDevice>();
    ScriptedDevice* dev = owned.get();
    testing::ScriptOpen(*dev, "Nikon", "LS-5000 ED", PageC1{});
    // A window answer is 58 bytes with the exposure big-endian at its end. 0x03A980 is 240000;
    // byte 54 stays 0 because the values here fit in three bytes.
    Bytes win(58);
    win[55] = 0x03;
    win[56] = 0xA9;
    win[57] = 0x80;  // 240000
    Bytes green = win;
    green[55] = static_cast<uint8_t>(c.green >> 16);
    green[56] = static_cast<uint8_t>(c.green >> 8);
    green[57] = static_cast<uint8_t>(c.green);
    // The last byte of the prefix picks the window, 1 to 3, with 2 as green.
    dev->On({0x25, 0x01, 0, 0, 0, 1}, {Reply{win}});
    dev->On({0x25, 0x01, 0, 0, 0, 2}, {Reply{green}});
    dev->On({0x25, 0x01, 0, 0, 0, 3}, {Reply{win}});
    std::unique_ptr<Device> d = std::move(owned);
    Scanner s = Scanner::Open(d);
    EXPECT_EQ(s.nominal, c.nominal);
    // The three windows are read even when green is 0, so the values are judged after the reads
    // and not between them.
    EXPECT_EQ(dev->Count(opGetWindow), 3);
  }
}

TEST(Open, ShortPageC1IsRetriedOnceAfterAWait) {
  ScannerFixture f(ModelLS40);
  PageC1 shortC1;
  shortC1.length = 79;
  // A lone scripted reply answers every matching command, so the second attempt sees the short
  // page too. The length byte 79 plus the 4 header bytes gives the 83 in the error text.
  f.dev->On({0x12, 0x01, 0xC1}, {Reply{shortC1.Bytes()}});
  EXPECT_EQ(textOf(f.drive([&] { f.s.inquire(); })), "inquiry page c1: short (83 bytes)");
  // One INQUIRY per attempt: the header already shows that the page is too short, so the full read
  // isn't sent.
  EXPECT_EQ(f.dev->Count(opInquiry), 2);
  EXPECT_EQ(f.dev->Count(opTestUnitReady), 1);

  // Short first, whole the second time.
  ScannerFixture g(ModelLS40);
  PageC1 c1;
  // The short page answers the first header read. The whole page then answers both the second
  // header read and the full read after it, as the last reply is repeated.
  g.dev->On({0x12, 0x01, 0xC1}, {Reply{shortC1.Bytes()}, Reply{c1.Bytes()}});
  // Cleared so that the value checked below can only come from the page just read.
  g.s.BoundY = 0;
  EXPECT_EQ(textOf(g.drive([&] { g.s.inquire(); })), "");
  EXPECT_EQ(g.s.BoundY, 26106u);
}

TEST(Open, PageC1LengthByteCarriesLowBits) {
  ScannerFixture f(ModelLS40);
  PageC1 c1;
  c1.length = 0xFE;  // 258 bytes: the CDB carries 0x02
  f.dev->On({0x12, 0x01, 0xC1}, {Reply{c1.Bytes()}});
  f.s.inquire();
  EXPECT_EQ(f.dev->calls[1].cdb, (Bytes{0x12, 0x01, 0xC1, 0, 0x02, 0}));
  // The device is still handed a buffer for the full 258 bytes, although the CDB's length byte
  // holds just the low 8 bits.
  EXPECT_EQ(f.dev->calls[1].inLen, 258u);
}

TEST(Open, Resolutions) {
  ScannerFixture f(ModelLS40);
  f.s.ResXMin = 181;
  // Entry n is 2900 / n in whole numbers. 2900 / 16 = 181 equals the minimum and is kept; 2900 /
  // 17 = 170 is below it and ends the list.
  EXPECT_EQ(f.s.Resolutions(),
            (std::vector<int>{2900, 1450, 966, 725, 580, 483, 414, 362, 322, 290, 263, 241, 223, 207, 193, 181}));
  f.s.ResXMin = 1;
  const auto all = f.s.Resolutions();
  // The list stops at divisor 64, 2900 / 64 = 45 dpi, even though a minimum of 1 would let it go
  // on.
  EXPECT_EQ(all.size(), 64u);
  EXPECT_EQ(all.back(), 2900 / 64);
}

// The transport's serial comes first, then memory, on the LS-40 alone. The 4 bytes are a
// big-endian number printed with at least 8 digits: 0x0001E240 = 123456 gives "00123456". Zero and
// values from 0x00FFFFFF up count as no serial. Only the tag drops characters such as slash, space
// and colon; Serial keeps them.
TEST(Open, SerialAndUnitTag) {
  struct Case {
    const char* name;
    Model model;
    std::string devSerial;
    Bytes memory;  // the 4 bytes at 0x400528; empty: the read fails
    std::string serial, tag;
  };
  const Case cases[] = {
      {"from memory", ModelLS40, "", {0x00, 0x01, 0xE2, 0x40}, "00123456", "LS-40ED-sn00123456"},
      {"erased memory", ModelLS40, "", {0xFF, 0xFF, 0xFF, 0xFF}, "", "LS-40ED"},
      {"zero", ModelLS40, "", {0, 0, 0, 0}, "", "LS-40ED"},
      {"just below the limit", ModelLS40, "", {0x00, 0xFF, 0xFF, 0xFE}, "16777214", "LS-40ED-sn16777214"},
      {"the limit", ModelLS40, "", {0x00, 0xFF, 0xFF, 0xFF}, "", "LS-40ED"},
      {"read fails silently", ModelLS40, "", {}, "", "LS-40ED"},
      {"the transport's first", ModelLS40, "X9", {0x00, 0x01, 0xE2, 0x40}, "X9", "LS-40ED-snX9"},
      {"memory only on the LS-40", ModelLS50, "", {0x00, 0x01, 0xE2, 0x40}, "", "LS-50ED"},
      {"unsafe characters dropped", ModelLS5000, "../A B/c:1", {}, "../A B/c:1", "LS-5000ED-sn..ABc1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScannerFixture f(c.model);
    f.dev->serial = c.devSerial;
    if (!c.memory.empty()) {
      f.dev->readMemory = [&](uint32_t addr, uint32_t len) {
        EXPECT_EQ(addr, 0x400528u);
        EXPECT_EQ(len, 4u);
        return c.memory;
      };
    } else {
      // With the memory command refused, readSerial must return an empty string and not throw.
      f.dev->On({0x3C}, {Reply(kInvalidField)});
    }
    // readSerial returns the serial without relying on the field, so it is stored by hand for
    // UnitTag to pick up.
    f.s.Serial = f.s.readSerial(base::Background());
    EXPECT_EQ(f.s.Serial, c.serial);
    EXPECT_EQ(f.s.UnitTag(), c.tag);
  }
}

TEST(Open, ReadyNeedsTwoChecksASecondApart) {
  {
    ScannerFixture f(ModelLS40);
    EXPECT_EQ(textOf(f.drive([&] { f.s.Ready(base::Background()); })), "");
    // The test's clock moves in 150 ms steps.
    EXPECT_GE(f.elapsed(), 1s);
    // Seven steps of 150 ms make 1050 ms, the first step past one second.
    EXPECT_LT(f.elapsed(), 1200ms);
    EXPECT_EQ(f.dev->Count(opTestUnitReady), 2);
  }
  {
    ScannerFixture f(ModelLS40);
    // The scanner never gets film, so Ready keeps asking for about 15 seconds before it gives up.
    f.dev->On({0x00}, {Reply(kNoFilm)});
    const auto ex = f.drive([&] { f.s.Ready(base::Background()); });
    EXPECT_EQ(textOf(ex), errNoFilm.Text());
    EXPECT_GE(f.elapsed(), 15s);
    EXPECT_LE(f.elapsed(), 17s);
  }
  {
    ScannerFixture f(ModelLS40);
    f.dev->On({0x00}, {Reply(Sense{4, 0x44, 0, 0, 0})});
    const auto ex = f.drive([&] { f.s.Ready(base::Background()); });
    EXPECT_NE(textOf(ex), "");
    // The sense error is retried by the ready wait (3 times, 150 ms
    // apart), not by Ready.
    EXPECT_EQ(f.elapsed(), 450ms);
  }
  {
    // Film, then none, then film twice: the count starts again.
    ScannerFixture f(ModelLS40);
    // The checks come about a second apart, so four of them span three gaps, roughly 3150 ms. If
    // the empty answer didn't reset the count, Ready would return at the third check, near 2
    // seconds.
    f.dev->On({0x00}, {Reply{}, Reply(kNoFilm), Reply{}, Reply{}});
    EXPECT_EQ(textOf(f.drive([&] { f.s.Ready(base::Background()); })), "");
    EXPECT_GE(f.elapsed(), 3s);
    EXPECT_LT(f.elapsed(), 3600ms);
  }
}

TEST(Open, HasFilm) {
  ScannerFixture f(ModelLS40);
  EXPECT_TRUE(f.s.HasFilm(base::Background()));
  f.dev->On({0x00}, {Reply(kNoFilm)});
  EXPECT_FALSE(f.s.HasFilm(base::Background()));
  // Only the no-film sense means false. Any other failure must reach the caller, or a lost
  // connection would look like an empty scanner.
  f.dev->On({0x00}, {Reply::Failure(base::Error("usb: gone"))});
  EXPECT_EQ(textOf(f.drive([&] { f.s.HasFilm(base::Background()); })), "usb: gone");
}

TEST(Open, FocusOperations) {
  ScannerFixture f(ModelLS40);
  // The position is read from bytes 3 and 4: 0x0190 = 400.
  f.dev->On({0xE1, 0x00, 0xC1}, {Reply{{0, 0, 0, 0x01, 0x90, 0, 0, 0, 0, 0, 0, 0, 0}}});
  EXPECT_EQ(f.s.Focus(base::Background()), 400);
  // AutoFocus returns the position read back from the scanner, hence the same 400, and not one of
  // its arguments.
  EXPECT_EQ(f.s.AutoFocus(base::Background(), 0x0102, 0x030405), 400);
  f.s.SetFocus(base::Background(), 0x1234);
  std::vector<Bytes> params;
  for (const auto& c : f.dev->calls) {
    if (c.cdb[0] == opSetOperation) params.push_back(c.out);
  }
  ASSERT_EQ(params.size(), 2u);
  // After a zero byte come two 32-bit big-endian values, x then y. SetFocus puts its position in
  // the first and leaves the second at zero.
  EXPECT_EQ(params[0], (Bytes{0, 0, 0, 0x01, 0x02, 0, 0x03, 0x04, 0x05}));
  EXPECT_EQ(params[1], (Bytes{0, 0, 0, 0x12, 0x34, 0, 0, 0, 0}));
}

TEST(Open, FilmOperationsClearTheCustomCalibration) {
  struct Case {
    const char* name;
    std::function<void(Scanner&)> op;
    uint8_t vop;
  };
  const Case cases[] = {
      {"eject", [](Scanner& s) { s.Eject(base::Background()); }, vopEject},
      {"load", [](Scanner& s) { s.Load(base::Background()); }, vopLoad},
      {"reset", [](Scanner& s) { s.Reset(base::Background()); }, vopInitialise},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScannerFixture f(ModelLS40);
    // Reset reads the limits again, so the answers Open needs must be scripted here as well.
    testing::ScriptOpen(*f.dev, "Nikon", "LS-40 ED", PageC1{});
    f.s.customCal = true;
    // Marks the session's copy of the frame table. Once it is empty, place reads the table from
    // the scanner again.
    f.s.savedFrames = {1, 2, 3};
    f.dev->On({0x00}, {Reply(kNoFilm)});  // accepted by the film operations
    c.op(f.s);
    EXPECT_FALSE(f.s.CustomCalibration());
    ASSERT_GE(f.dev->calls.size(), 2u);
    const auto& set = *std::find_if(f.dev->calls.begin(), f.dev->calls.end(),
                                    [](const testing::Call& k) { return k.cdb[0] == opSetOperation; });
    // Byte 2 of the CDB names the operation; the 13 data bytes are all zero for these three.
    EXPECT_EQ(set.cdb[2], c.vop);
    EXPECT_EQ(set.out, Bytes(13, 0));
    // Reset refreshes: the session fields go, the limits are read again.
    EXPECT_EQ(f.s.savedFrames.empty(), c.vop == vopInitialise);
  }
}

}  // namespace
}  // namespace pelorin::coolscan
