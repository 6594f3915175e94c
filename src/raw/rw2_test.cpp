/*
 * Builds RW2 files in memory with MakeRW2, parses and decodes them, and compares the result with
 * the frame and options they were made from. The cases cover both block layouts, an incomplete
 * last group of 16 rows, an odd margin from the geometry table, the choice between competing
 * balance and ISO tags, the four patterns and the refusals. An rw2File views the fixture's bytes,
 * so each fixture has to outlive the file parsed from it.
 */
#include "raw/rw2.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/error.h"
#include "raw/testing/rw2enc.h"
#include "raw/testing/testutil.h"

namespace pelorin::raw {
namespace {

using testing::bytesOf;
using testing::errorText;

using testing::MakeRW2;
using testing::RW2Options;

TEST(RW2, DecodeFormat7) {
  for (int bps : {14, 12}) {
    SCOPED_TRACE(bps);
    RW2Options o;
    o.bps = bps;
    const auto fx = MakeRW2(o);
    const rw2File f = parseRW2(bytesOf(fx.bytes));
    const Image img = decodeRW2(bytesOf(fx.bytes));
    // 48 rows: all three groups of 16 decode; height min(40 + 12, 48).
    ASSERT_EQ(img.Width, 86);
    ASSERT_EQ(img.Height, 48);
    for (int y = 0; y < img.Height; y++) {
      for (int x = 0; x < img.Width; x++) {
        // Both margins are 0 here, so visible and raw columns match and only the row strides
        // differ.
        ASSERT_EQ(img.Data[static_cast<size_t>(y * img.Width + x)], fx.frame[static_cast<size_t>(y) * o.w + x]) << x << "," << y;
      }
    }
    EXPECT_EQ(f.filters, 0x94);
    EXPECT_EQ(img.CFA[0][0], 'R');
    EXPECT_EQ(img.CFA[1][1], 'B');
    EXPECT_EQ(img.Black, (std::array<float, 4>{512, 513, 513, 514}));
    // 16319 is what linear() makes of 16383.
    EXPECT_EQ(img.White, 16319);
    EXPECT_EQ(img.AsShotWB, (std::array<float, 3>{500.f / 256, 1, 400.f / 256}));
    EXPECT_EQ(img.ISO, 200);
    EXPECT_EQ(img.Make, "Panasonic");
    EXPECT_EQ(f.previews.size(), 1u);
  }
}

TEST(RW2, IncompleteRowGroup) {
  RW2Options o;
  o.h = 40;  // 2 x 16 rows decode, the last 8 stay 0 and fall outside Height
  o.height = 40;
  const auto fx = MakeRW2(o);
  const Image img = decodeRW2(bytesOf(fx.bytes));
  // min(40 + 12, 40) = 40 rows would be visible, but decoding stops after 32.
  EXPECT_EQ(img.Height, 32);
  EXPECT_EQ(img.Data.size(), static_cast<size_t>(86 * 32));
}

TEST(RW2, OddLeftMarginFromTable) {
  // 3330 x 2463: left 9, width - 5. The odd margin moves the origin to
  // column 10 and takes one column off.
  RW2Options o;
  o.bps = 12;
  o.w = 3330;
  o.h = 2463;
  o.width = 3300;
  o.height = 2440;
  o.pattern = 1;
  const auto fx = MakeRW2(o);
  const rw2File f = parseRW2(bytesOf(fx.bytes));
  EXPECT_EQ(f.leftMargin, 9);
  EXPECT_EQ(f.topMargin, 0);
  // 3300 - 5 wide, and min(2440 + 12, 2463) high.
  EXPECT_EQ(f.width, 3295);
  EXPECT_EQ(f.height, 2452);
  EXPECT_EQ(f.filters, 0x61);  // pattern 1 read one column on: G R / B G
  const Image img = decodeRW2(bytesOf(fx.bytes));
  ASSERT_EQ(img.Width, 3294);
  // 2463 rows: 153 whole groups of 16 = 2448 decoded rows.
  ASSERT_EQ(img.Height, 2448);
  for (int y : {0, 1, 2447}) {
    // Column 3293 is the last visible one and reads raw column 3303.
    for (int x : {0, 1, 3293}) {
      EXPECT_EQ(img.Data[static_cast<size_t>(y) * 3294 + x], fx.frame[static_cast<size_t>(y) * 3330 + x + 10]);
    }
  }
}

TEST(RW2, LevelsAndBalance) {
  RW2Options o;
  // linear() lowers 4095 to 4079, still the largest of the three, so it becomes White.
  o.linearMax = {4095, 4000, 3000};
  o.wb.clear();
  // Gains are in units of 1/256: 512 is 2 and 384 is 1.5. They decide only while tag 36 gives no
  // positive red level.
  o.redGain = 512;
  o.blueGain = 384;
  o.tagISO = 800;
  o.exifISO = 0;
  // The temporary file bytes live until the end of this full expression, long enough for image()
  // to run.
  Image img = parseRW2(bytesOf(MakeRW2(o).bytes)).image();
  EXPECT_EQ(img.White, 4079);
  EXPECT_EQ(img.AsShotWB, (std::array<float, 3>{2, 1, 1.5f}));
  EXPECT_EQ(img.ISO, 800);
  // Tag 36 wins over the gains; EXIF ISO over tag 23.
  o.wb = {300, 300, 600};
  o.exifISO = 100;
  img = parseRW2(bytesOf(MakeRW2(o).bytes)).image();
  EXPECT_EQ(img.AsShotWB, (std::array<float, 3>{1, 1, 2}));
  EXPECT_EQ(img.ISO, 100);
}

TEST(RW2, Patterns) {
  const uint8_t want[4] = {0x94, 0x61, 0x49, 0x16};
  for (int p = 1; p <= 4; p++) {
    RW2Options o;
    o.pattern = p;
    EXPECT_EQ(parseRW2(bytesOf(MakeRW2(o).bytes)).filters, want[p - 1]) << p;
  }
}

TEST(RW2, Refusals) {
  struct Case {
    std::string name;
    std::function<void(RW2Options&)> edit;
    std::string text;
  };
  const Case cases[] = {
      {"format 6", [](RW2Options& o) { o.encoding = 6; },
       "raw: Panasonic RW2 raw format 6 is not supported yet (only pixel-shift high-res, format 7)"},
      {"width not whole blocks", [](RW2Options& o) { o.sizeOverride = 1000; }, "raw: RW2 data size mismatch"},
      {"empty crop", [](RW2Options& o) { o.width = 0; }, "raw: bad RW2 crop"},
  };
  for (const Case& c : cases) {
    RW2Options o;
    c.edit(o);
    const std::string b = MakeRW2(o).bytes;
    EXPECT_EQ(errorText([&] { decodeRW2(bytesOf(b)); }), c.text) << c.name;
  }
  // A frame far larger than the file.
  RW2Options big;
  std::string b = MakeRW2(big).bytes;
  // Tags 2 and 3 are the first entries after the count: value bytes at 8+2+12+8 and 8+2+24+8.
  b[8 + 2 + 12 + 8] = static_cast<char>(0x30);
  // Little-endian 0x7530 is 30000, the largest side that parseRW2 takes, so the refusal must come
  // from the bound on samples per byte.
  b[8 + 2 + 12 + 9] = static_cast<char>(0x75);  // 30000
  b[8 + 2 + 24 + 8] = static_cast<char>(0x30);
  b[8 + 2 + 24 + 9] = static_cast<char>(0x75);
  EXPECT_EQ(errorText([&] { decodeRW2(bytesOf(b)); }), "raw: bad RW2 size 30000x30000");
  // Data cut short.
  const std::string full = MakeRW2({}).bytes;
  // The tags still promise the full data size, so the check against the end of the file must fire.
  const std::string cut = full.substr(0, full.size() - 100);
  bool truncated = false;
  try {
    decodeRW2(bytesOf(cut));
  } catch (const base::Error& e) {
    truncated = base::Is(e, ErrTruncated);
  }
  EXPECT_TRUE(truncated);
}

}  // namespace
}  // namespace pelorin::raw
