/*
 * Checks the placement arithmetic, the reading and checking of the frame table, and the commands
 * that placed scans, ordinary scans and focusing send. The fixture answers image reads with zeros
 * and the tests script the frame table, so results are judged by image size and by the bytes
 * recorded at the device. The tests of placed scans follow the table through its life: read once,
 * patched for a position, then written back before an ordinary scan.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "base/format.h"
#include "base/testing/testutil.h"
#include "coolscan/scanner.h"
#include "coolscan/testing/fixture.h"

namespace pelorin::coolscan {
namespace {

using testing::Call;
using testing::Reply;
using testing::ScannerFixture;
using testing::ScriptedDevice;
using Bytes = std::vector<uint8_t>;

const Sense kInvalidField{5, 0x24, 0, 0, 0};
const base::Context bg = base::Background();

// An LS-40 strip: 6 frames, BoundY 4200, FramePitch 4351, 100 units wide.
struct Strip : ScannerFixture {
  // BoundY is set below FramePitch so that the two can be told apart in results: Tile takes the
  // smaller, and positions on an LS-40 are split by 4200, not 4351.
  explicit Strip(Model m = ModelLS40) : ScannerFixture(m) {
    s.BoundY = 4200;
    s.BoundX = 100;
    // Image READs answer zeros of the length asked.
    dev->hook = [](const Call& c) -> std::optional<Reply> {
      if (c.cdb[0] != opRead || c.cdb[2] != dtImage) return std::nullopt;
      // Bytes 6 to 8 of a READ hold the transfer length, high byte first.
      return Reply{Bytes(uint32_t{c.cdb[6]} << 16 | uint32_t{c.cdb[7]} << 8 | c.cdb[8])};
    };
  }
};

// A frame table of n slots as the scanner answers READ 0x8F: the 6-byte
// reply header, L, the slot count, then slot i starting at perforation 8i.
Bytes tableReply(int n) {
  Bytes b(6 + 8 * static_cast<size_t>(n) + 4);
  b[0] = 0x8F;
  // L counts what follows its own two bytes: the slot count, the unused byte and the slots. Six
  // slots give 50, so the table is 52 bytes and the reply 58.
  const int L = 8 * n + 2;
  b[6] = static_cast<uint8_t>(L >> 8);
  b[7] = static_cast<uint8_t>(L);
  b[8] = static_cast<uint8_t>(n);
  for (int i = 0; i < n; ++i) {
    const size_t at = 10 + 8 * static_cast<size_t>(i);
    b[at] = 0xA0;  // kept as read
    // Low byte of the start perforation. The high byte stays 0, which holds up to slot 31, at 8 x
    // 31 = 248.
    b[at + 5] = static_cast<uint8_t>(8 * i);
  }
  return b;
}

std::vector<Bytes> frameTableSends(const ScriptedDevice& d) {
  std::vector<Bytes> out;
  for (const Call& c : d.calls) {
    if (c.cdb[0] == opSend && c.cdb[2] == dtFrameTable) out.push_back(c.out);
  }
  return out;
}

TEST(Placement, Geometry) {
  Strip f;
  EXPECT_DOUBLE_EQ(f.s.perfUnits(), 542.3228346456693);
  EXPECT_DOUBLE_EQ(f.s.stepUnits(), 2.685185185185185);
  // 1000 holds one whole perforation of 542.32 units; the 457.68 left over are 170.4 fine steps,
  // rounded to 170. Perforations count from 1, hence 2.
  EXPECT_EQ(f.s.placeSteps(1000), (std::pair<int, int>{2, 170}));
  EXPECT_EQ(f.s.placeSteps(0), (std::pair<int, int>{1, 0}));
  EXPECT_EQ(f.s.placeSteps(-50), (std::pair<int, int>{1, 0}));
  EXPECT_EQ(f.s.placeSteps(542), (std::pair<int, int>{1, 202}));
  // Eight perforations for each frame after the first: 5 x 8 = 40. From 7 frames on the count
  // stays at 40.
  EXPECT_EQ(f.s.placePerfs(), 40);
  f.s.Frames = 12;
  EXPECT_EQ(f.s.placePerfs(), 40);
  f.s.Frames = 4;
  EXPECT_EQ(f.s.placePerfs(), 24);
  f.s.Frames = 6;
  EXPECT_EQ(f.s.Tile(), 4200);
  EXPECT_EQ(f.s.StripLength(), static_cast<int>(std::floor(542.3228346456693 * 40)) + 4200);
  EXPECT_EQ(f.s.FrameWindow(), (std::tuple<int, int, bool>{0, 0, false}));
  // 10000 lies 1600 past the start of frame 3, at 2 x 4200.
  EXPECT_EQ(f.s.At(10000), (std::pair<int, int>{3, 1600}));
  f.s.NoPlace = true;
  EXPECT_EQ(f.s.StripLength(), 25955);
  EXPECT_EQ(f.s.At(10000), (std::pair<int, int>{3, 1600}));
  // Past the end the last frame is used. The offset would be 30000 - 21000 = 9000, but is capped
  // at 31/32 of BoundY, 4068.
  EXPECT_EQ(f.s.At(30000), (std::pair<int, int>{6, 4068}));
  EXPECT_EQ(f.s.At(-7), (std::pair<int, int>{1, 0}));
  EXPECT_EQ(f.s.FrameWindow(), (std::tuple<int, int, bool>{80, 4280, true}));
  EXPECT_EQ(f.s.UnitsPerInch(), 2900);
  EXPECT_EQ(f.s.RowUnits(1450), 2);
  EXPECT_EQ(f.s.RowUnits(0), 1);
  // 2900 / 100000 is 0 in whole numbers; the lower limit of 1 keeps a row from having no height.
  EXPECT_EQ(f.s.RowUnits(100000), 1);

  // Frame starts: the caller's list of the right length, else the pitch.
  f.s.SetFrameStarts({1, 2, 3, 4, 5});
  EXPECT_EQ(f.s.FrameStarts(), (std::vector<int>{0, 4200, 8400, 12600, 16800, 21000}));
  f.s.SetFrameStarts({1, 2, 3, 4, 5, 6});
  EXPECT_EQ(f.s.FrameStarts(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  // A unit attention drops the caller's list, and the starts fall back to the pitch.
  f.s.unitAttention();
  EXPECT_EQ(f.s.FrameStarts()[1], 4200);

  // Other models and holders.
  Strip g(ModelLS2000);
  EXPECT_EQ(g.s.At(10000), (std::pair<int, int>{3, 1298}));  // by FramePitch 4351, no cap
  EXPECT_EQ(g.s.StripLength(), 5 * 4351 + 4200);
  g.s.Frames = 1;
  EXPECT_EQ(g.s.Tile(), 4200);
  EXPECT_EQ(g.s.StripLength(), 4200);
  EXPECT_EQ(g.s.At(10000), (std::pair<int, int>{1, 0}));
  EXPECT_EQ(g.s.FrameStarts(), (std::vector<int>{0}));
}

TEST(Placement, ReadFrameTable) {
  struct Case {
    const char* name;
    Bytes reply;
    std::string err;
  };
  Bytes notType = tableReply(6);
  notType[0] = 0x00;
  Bytes longL = tableReply(6);
  longL[6] = 0x01;
  // 322 is the largest L accepted, which is 40 slots: 8 x 40 + 2.
  longL[7] = 0x43;  // 323
  Bytes oneSlot = tableReply(6);
  oneSlot[8] = 1;
  Bytes tooMany = tableReply(6);
  // Seven slots need 8 x 7 + 4 = 60 bytes, more than the 52 that L announces.
  tooMany[8] = 7;
  const Case cases[] = {
      {"six slots", tableReply(6), ""},
      {"type byte", notType, "read frame table: unexpected header 00 00 00 00 00 00 00 32 06 00"},
      {"L above 322", longL, "read frame table: unexpected header 8f 00 00 00 00 00 01 43 06 00"},
      {"one slot", oneSlot, "read frame table: 1 slots in 52 bytes"},
      {"slots past L", tooMany, "read frame table: 7 slots in 52 bytes"},
      {"refused", {}, "read frame table: scanner rejected a command (illegal request): the scanner rejected a "
                      "command (ASC 24) (sense 05-24-00-00)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Strip f;
    // One reply serves both reads: the first takes its 10 leading bytes, the second all 58.
    f.dev->On({0x28, 0, 0x8F}, {c.reply.empty() ? Reply(kInvalidField) : Reply{c.reply}});
    frameTable t;
    EXPECT_EQ(testutil::errorText([&] { t = f.s.readFrameTable(bg); }), c.err);
    if (!c.err.empty()) continue;
    EXPECT_EQ(t, Bytes(c.reply.begin() + 6, c.reply.end()));
    const auto cdbs = f.dev->CDBs();
    EXPECT_EQ(cdbs[1], (Bytes{0x28, 0, 0x8F, 0, 0, 0, 0, 0, 10, 0}));
    // The second read asks for L + 8 = 58 bytes: the 6-byte reply header, L itself and the 50
    // bytes it counts.
    EXPECT_EQ(cdbs[3], (Bytes{0x28, 0, 0x8F, 0, 0, 0, 0, 0, 58, 0}));
  }
}

TEST(Placement, PlacedScanAndRestore) {
  Strip f;
  f.dev->On({0x28, 0, 0x8F}, {Reply{tableReply(6)}});
  Request r;
  r.DPI = 290;
  const Image img = f.s.ScanAt(bg, r, 1000);
  // 290 dpi is a tenth of 2900, so 100 by 4200 units become 10 by 420 pixels.
  EXPECT_EQ(img.W, 10);
  EXPECT_EQ(img.H, 420);
  auto sends = frameTableSends(*f.dev);
  ASSERT_EQ(sends.size(), 1u);
  const Bytes full = tableReply(6);
  Bytes want(full.begin() + 6, full.end());
  const Bytes saved = want;
  // Slot 1 starts at byte 12 and its perforation at byte 16. Position 1000 gives perforation 2 and
  // fine step 170; the rest of the table must go back as it was read.
  want[16] = 0;
  want[17] = 2;
  want[18] = 0;
  want[19] = 170;
  EXPECT_EQ(sends[0], want);
  EXPECT_TRUE(f.s.framesPlaced);
  // Frame 2 at offset 0: the window starts one BoundY down.
  for (const Call& c : f.dev->calls) {
    if (c.cdb[0] == opSetWindow) {
      EXPECT_EQ(c.out[21], 4200 & 0xFF);
    }
  }

  // The next ordinary scan writes the saved table back, once.
  Request one;
  one.Frame = 1;
  one.DPI = 290;
  f.s.Scan(bg, one);
  sends = frameTableSends(*f.dev);
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[1], saved);
  EXPECT_FALSE(f.s.framesPlaced);
  // framesPlaced is now false, so this scan must not send the table again.
  f.s.Scan(bg, one);
  EXPECT_EQ(frameTableSends(*f.dev).size(), 2u);
  // The table was read once for the session.
  int tableReads = 0;
  for (const Call& c : f.dev->calls) tableReads += c.cdb[0] == opRead && c.cdb[2] == dtFrameTable;
  // Reading the table once takes two READs, one for the header and one for the whole.
  EXPECT_EQ(tableReads, 2);
}

TEST(Placement, PositionBeyondTheStrip) {
  Strip f;
  f.dev->On({0x28, 0, 0x8F}, {Reply{tableReply(6)}});
  // Perforation 41 is the last a 6-frame strip places.
  EXPECT_EQ(testutil::errorText([&] { f.s.place(bg, 40 * 542 + 300); }), "");
  // 41 whole perforations come before this position, so it falls in perforation 42, one past the
  // limit of 40 + 1.
  const int past = static_cast<int>(41 * 542.3228346456693) + 1;
  EXPECT_EQ(testutil::errorText([&] { f.s.place(bg, past); }), base::Sprintf("position %d is beyond the strip", past));
  // The refused position throws before the table is sent, so the one SEND belongs to the first
  // call.
  EXPECT_EQ(frameTableSends(*f.dev).size(), 1u);
}

TEST(Placement, UnplacedScansAndFocus) {
  {
    Strip f;
    f.s.Frames = 1;
    EXPECT_EQ(testutil::errorText([&] { f.s.ScanAt(bg, Request{}, 10); }), "no strip adapter");
  }
  {
    // With placement off, a position is a frame and an offset.
    Strip f;
    f.s.NoPlace = true;
    Request r;
    r.DPI = 290;
    f.s.ScanAt(bg, r, 10000);
    EXPECT_TRUE(frameTableSends(*f.dev).empty());
    for (const Call& c : f.dev->calls) {
      if (c.cdb[0] == opSend && c.cdb[2] == dtBoundaries) {
        EXPECT_EQ(c.out[7], 1600 & 0xFF);  // first line of frame 1 = the offset
      }
      if (c.cdb[0] == opSetWindow) {
        // Frame 3 starts at 2 x 4200 = 8400, and the offset of 1600 brings the window to position
        // 10000.
        EXPECT_EQ(uint32_t{c.out[20]} << 8 | c.out[21], 8400u + 1600u);
      }
    }
    const Image img = f.s.ScanFrameWindow(bg, r, 2, 80, 500);
    EXPECT_EQ(img.H, 50);
  }
  {
    // Focus on a placed frame: place, boundaries at 0, autofocus at the
    // centre of frame 2.
    Strip f;
    f.dev->On({0x28, 0, 0x8F}, {Reply{tableReply(6)}});
    f.dev->On({0xE1}, {Reply{{0, 0, 0, 0x02, 0x00, 0, 0, 0, 0, 0, 0, 0, 0}}});
    // The value comes from the focus read after the autofocus: 0x0200 = 512.
    EXPECT_EQ(f.s.FocusAt(bg, 1000), 512);
    EXPECT_EQ(frameTableSends(*f.dev).size(), 1u);
    for (const Call& c : f.dev->calls) {
      if (c.cdb[0] == opSetOperation) {
        EXPECT_EQ(c.out, (Bytes{0, 0, 0, 0, 50, 0, 0, 0x18, 0x9C}));  // (50, 4200 + 2100)
      }
    }
  }
}

}  // namespace
}  // namespace pelorin::coolscan
