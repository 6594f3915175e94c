/*
 * Builds synthetic RAF files in memory from edited options, parses them, and compares geometry,
 * pattern, levels and samples with values worked out by hand from those options. Unsupported or
 * malformed files must fail in parseRAF, while missing sample data must go unnoticed there and
 * fail in decode. The compressed header and the camera table are also tested directly, below the
 * level of a whole file. Because a parsed file only views its bytes, the tests that decode keep
 * the fixture's string in a named variable until decoding is done.
 */
#include "raw/raf.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "base/error.h"
#include "raw/camtable.h"
#include "raw/testing/rafenc.h"
#include "raw/testing/testutil.h"

namespace pelorin::raw {
namespace {

using testing::bytesOf;
using testing::errorText;
using testing::isError;

using testing::FujiHeader;
using testing::MakeRAF;
using testing::RAFOptions;

// A generation block of the given kind whose size pair is (w, h).
std::string generationBlock(int gen, uint32_t w, uint32_t h) {
  // The kinds differ in what precedes the size pair, which starts at byte 0 for kind 1, byte 4 for
  // kind 3 and byte 8 for kinds 2 and 4. Kinds 2 and 4 are told apart only by those first eight
  // bytes.
  std::string v;
  switch (gen) {
    case 1: break;  // the size pair itself: a width below 10000 and a zero high half
    case 2: base::PutLE16(v, 20000), base::PutLE16(v, 0), base::PutLE32(v, 0); break;
    case 3: base::PutLE32(v, 0); break;
    case 4: base::PutLE32(v, 0), v += "WRTS"; break;
  }
  base::PutLE32(v, w);
  base::PutLE32(v, h);
  // Zero padding gives each kind the same length, so the length cannot reveal the kind.
  v.resize(20001, '\0');
  return v;
}

TEST(RAF, DecodeUncompressed) {
  for (bool be : {false, true}) {
    RAFOptions o;
    o.exifBigEndian = be;
    const auto fx = MakeRAF(o);
    const rafFile f = parseRAF(bytesOf(fx.bytes));
    // top ((84 - 76) >> 2) * 2 = 4 -> 6, height 74; left (12 >> 2) * 2 = 6.
    EXPECT_EQ(f.top, 6);
    EXPECT_EQ(f.left, 6);
    EXPECT_EQ(f.width, 108);
    EXPECT_EQ(f.height, 74);
    EXPECT_EQ(f.pixelOrder, be ? base::Endian::Big : base::Endian::Little);
    const Image img = f.decode();
    ASSERT_EQ(img.Data.size(), static_cast<size_t>(108 * 74));
    for (int y = 0; y < 74; y++) {
      for (int x = 0; x < 108; x++) {
        // The fixture's frame has rows of 120 samples and the crop starts at (6, 6), so the first
        // picture sample is frame index 6 * 120 + 6 = 726.
        ASSERT_EQ(img.Data[static_cast<size_t>(y * 108 + x)], fx.frame[static_cast<size_t>((y + 6) * 120 + x + 6)]);
      }
    }
    EXPECT_TRUE(img.XTrans);
    EXPECT_EQ(img.Make, "FUJIFILM");
    EXPECT_EQ(img.Model, "X-T3");
    EXPECT_EQ(img.ISO, 640);
    EXPECT_EQ(img.White, 16383);
    EXPECT_EQ(img.Time.FormatEXIF(), "2022:08:09 10:11:12");
    for (int i = 0; i < 6; i++) {
      // Indexing the string turns colour codes 0, 1 and 2 into the letters R, G and B. The crop
      // starts one whole period in from the raw origin on both axes, so the pattern appears
      // unshifted.
      for (int j = 0; j < 6; j++) EXPECT_EQ(img.CFA6[i][j], "RGB"[testing::kXTrans[i][j]]);
    }
    EXPECT_EQ(img.CFA[0][1], img.CFA6[0][1]);
    EXPECT_FLOAT_EQ(img.ColorMatrix[0], 1.3426f);
  }
}

TEST(RAF, CFAShiftedToCrop) {
  RAFOptions o;
  o.rawW = 132;
  o.width = 108;  // left (24 >> 2) * 2 = 12, a whole period
  o.height = 0;
  o.rawH = 84;
  o.extraDir = {{0x0121, std::string("\x00\x48\x00\x68", 4)}};  // 72 x 104: left 14 -> 18
  const rafFile f = parseRAF(bytesOf(MakeRAF(o).bytes));
  EXPECT_EQ(f.left, 18);
  // Moving the left edge from 14 to 18 costs 4 columns, 104 - 4 = 100, so the right edge stays at
  // 118.
  EXPECT_EQ(f.width, 100);
  EXPECT_EQ(f.top, 6);
  EXPECT_EQ(f.height, 72 - 0);
  const Image img = f.image();
  for (int i = 0; i < 6; i++) {
    // The expected letter is taken at the crop cell plus the crop origin. Both 6 and 18 are
    // multiples of 6, which is why rounding the edges up keeps the pattern in phase.
    for (int j = 0; j < 6; j++) EXPECT_EQ(img.CFA6[i][j], "RGB"[testing::kXTrans[(i + 6) % 6][(j + 18) % 6]]);
  }
}

TEST(RAF, GenerationGeometry) {
  struct Case {
    std::string name;
    int gen, rawW, rawH, cropMode;
    uint32_t tableW, tableH;
    std::string model;
    int64_t left, top, width, height;
  };
  // The first two rows give the same crop from different generations and size tables. The two 6336
  // rows show the model changing the width, 6264 against 6252, with a model name in lower case.
  // The expected tops are multiples of 6 and the lefts are 0, so the pattern keeps its phase.
  const Case cases[] = {
      {"6384 crop 0", 1, 6384, 4182, 0, 6240, 4160, "X-T3", 0, 6, 6246, 4170},
      {"6384 crop 0, gen 4", 4, 6384, 4182, 0, 100, 100, "X-T3", 0, 6, 6246, 4170},
      {"6336 crop 0", 2, 6336, 4182, 0, 6000, 4000, "X-T5", 0, 6, 6264, 4176},
      {"6336 crop 0, X-S20", 3, 6336, 4182, 0, 6000, 4000, "x-s20", 0, 6, 6252, 4176},
      {"7872 crop 0", 1, 7872, 5196, 0, 7000, 5000, "X-H2", 0, 6, 7752, 5178},
      {"6048 left 0", 1, 6048, 4032, 0, 6000, 4000, "X-T2", 0, 18, 6000, 3998},
      {"9696", 1, 9696, 7308, 0, 9000, 7000, "GFX 100", 0, 6, 9696 - 146, 7308 - 8 - 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RAFOptions o;
    o.rawW = c.rawW;
    o.rawH = c.rawH;
    o.exifModel = c.model;
    o.cropMode = c.cropMode;
    o.generation = generationBlock(c.gen, c.tableW, c.tableH);
    // Only the declared length matches a full frame of 16-bit samples; 64 bytes are really stored.
    // That is enough here because the test parses and never decodes.
    o.data = std::string(64, '\0');
    o.dataLen = 2 * int64_t{c.rawW} * c.rawH;
    const rafFile f = parseRAF(bytesOf(MakeRAF(o).bytes));
    EXPECT_EQ(f.rafGen, c.gen);
    EXPECT_EQ(f.left, c.left);
    EXPECT_EQ(f.top, c.top);
    EXPECT_EQ(f.width, c.width);
    EXPECT_EQ(f.height, c.height);
  }
}

TEST(RAF, WhiteBalanceAndBlack) {
  RAFOptions o;
  // The directory stores green, red, green, blue, so red is 500 / 302 and blue 700 / 302 once
  // green is scaled to 1.
  o.dirWB = {302, 500, 302, 700};
  EXPECT_EQ(parseRAF(bytesOf(MakeRAF(o).bytes)).image().AsShotWB, (std::array<float, 3>{500.f / 302, 1, 700.f / 302}));
  // Sixteen bytes: the two groups averaged.
  o.dirWB = {300, 500, 300, 700, 304, 601, 304, 801};
  // The averages drop the fraction: red (500 + 601) / 2 gives 550 and blue (700 + 801) / 2 gives
  // 750, while the greens are exactly 302.
  EXPECT_EQ(parseRAF(bytesOf(MakeRAF(o).bytes)).camMul, (std::array<double, 4>{550, 302, 750, 302}));
  // Twelve bytes: the first group only.
  o.dirWB = {300, 500, 300, 700, 304, 601};
  EXPECT_EQ(parseRAF(bytesOf(MakeRAF(o).bytes)).camMul, (std::array<double, 4>{500, 300, 700, 300}));
  // The CFA block's balance beats the directory's.
  o.cfaWB = {400, 800, 600};
  // These three values are in green, red, blue order: 800 / 400 = 2 for red and 600 / 400 = 1.5
  // for blue.
  EXPECT_EQ(parseRAF(bytesOf(MakeRAF(o).bytes)).image().AsShotWB, (std::array<float, 3>{2, 1, 1.5f}));

  // Directory blacks by colour.
  RAFOptions b;
  b.dirBlack = {1024, 1020, 1026, 1030};
  rafFile f = parseRAF(bytesOf(MakeRAF(b).bytes));
  Image img = f.image();
  // The stored order is again green, red, green, blue, and Black is red, green, blue, second
  // green, so neighbouring values swap places.
  EXPECT_EQ(img.Black, (std::array<float, 4>{1020, 1024, 1030, 1026}));
  EXPECT_EQ(img.Black6[0][0], 1024 + (testing::kXTrans[0][0] == 1 ? 0 : 0));
  // Per-site blacks replace them.
  b.black36.clear();
  // Numbering the sites row by row gives each its own value, 1000 + 6 * row + column, so a swapped
  // axis or a wrong offset would show.
  for (uint32_t k = 0; k < 36; k++) b.black36.push_back(1000 + k);
  f = parseRAF(bytesOf(MakeRAF(b).bytes));
  img = f.image();
  // The per-colour blacks no longer come from the directory: all four are 1000, the lowest of the
  // 36 site values.
  EXPECT_EQ(img.Black, (std::array<float, 4>{1000, 1000, 1000, 1000}));
  for (int i = 0; i < 6; i++) {
    for (int j = 0; j < 6; j++) EXPECT_EQ(img.Black6[i][j], 1000 + 6 * ((i + 6) % 6) + (j + 6) % 6);
  }
}

TEST(RAF, WhiteLevel) {
  RAFOptions o;
  o.bps = 0;
  o.data = std::string(2 * 120 * 84, '\0');
  // A bit depth of zero falls back to the 12-bit maximum, (1 << 12) - 1 = 4095.
  EXPECT_EQ(parseRAF(bytesOf(MakeRAF(o).bytes)).image().White, 4095);
  o.bps = 16;
  EXPECT_EQ(parseRAF(bytesOf(MakeRAF(o).bytes)).image().White, 65535);
}

TEST(RAF, Refusals) {
  struct Case {
    std::string name;
    std::function<void(RAFOptions&)> edit;
    std::string text;
    bool layout;
  };
  // The last field says whether the error must also match ErrRAFLayout, which separates
  // unsupported layouts from damaged files. The 14-bit case is recognised by its size, 120 * 84 *
  // 7 / 4 = 17640 bytes where 16-bit samples need 20160. In the geometry case a height of 2 gives
  // top ((84 - 2) >> 2) * 2 = 40, rounded up to 42, and those 2 rows use up the whole height.
  const Case cases[] = {
      {"no X-Trans", [](RAFOptions& o) { o.xtrans = false; }, "raw: unsupported RAF layout: only X-Trans RAFs are supported",
       true},
      {"SuperCCD", [](RAFOptions& o) { o.layout = {0x00, 0x00}; }, "raw: unsupported RAF layout: SuperCCD (rotated) sensor",
       true},
      {"bit-packed",
       [](RAFOptions& o) {
         o.packed = true;
         o.bps = 12;
       },
       "raw: unsupported RAF layout: bit-packed raw data", true},
      {"14-bit packed", [](RAFOptions& o) { o.data = std::string(120 * 84 * 7 / 4, '\0'); },
       "raw: unsupported RAF layout: 14-bit packed raw data", true},
      {"compressed Bayer", [](RAFOptions& o) { o.data = FujiHeader(1, 0, 14, 84, 768) + std::string(100, '\0'); },
       "raw: unsupported RAF layout: compressed Bayer RAF", true},
      {"bad compressed header", [](RAFOptions& o) { o.data = std::string("IS") + std::string(100, '\0'); },
       "raw: unrecognised Fujifilm compressed header", false},
      {"more than 255 directory entries: nothing read", [](RAFOptions& o) { o.dirCount = 256; },
       "raw: unsupported RAF layout: only X-Trans RAFs are supported", true},
      {"no raw size",
       [](RAFOptions& o) {
         o.rawW = 0;
         o.width = 0;
       },
       "raw: RAF without raw data", false},
      {"geometry", [](RAFOptions& o) { o.height = 2; }, "raw: bad RAF geometry 108x0+6+42 in 120x84", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RAFOptions o;
    c.edit(o);
    const std::string bytes = MakeRAF(o).bytes;
    EXPECT_EQ(errorText([&] { parseRAF(bytesOf(bytes)); }), c.text);
    EXPECT_EQ(isError([&] { parseRAF(bytesOf(bytes)); }, ErrRAFLayout), c.layout);
  }
  EXPECT_EQ(errorText([] { parseRAF(bytesOf(std::string(200, 'F'))); }), "raw: not a Fujifilm RAF");
  // One byte short of 128, so even an intact signature is not enough for the file to be accepted.
  std::string shortFile = MakeRAF({}).bytes.substr(0, 127);
  EXPECT_EQ(errorText([&] { parseRAF(bytesOf(shortFile)); }), "raw: not a Fujifilm RAF");
  std::string badDir = MakeRAF({}).bytes;
  // Bytes 92 to 95 hold the directory's offset, and zero is refused as out of range.
  badDir.replace(92, 4, std::string("\0\0\0\0", 4));
  EXPECT_EQ(errorText([&] { parseRAF(bytesOf(badDir)); }), "raw: RAF directory out of range");
  std::string badCFA = MakeRAF({}).bytes;
  // Bytes 100 to 103 hold the CFA block's offset; read as big-endian this is 0x7F000000, far past
  // the end of the file.
  badCFA.replace(100, 4, std::string("\x7F\0\0\0", 4));
  EXPECT_EQ(errorText([&] { parseRAF(bytesOf(badCFA)); }), "raw: RAF CFA block out of range");
}

TEST(RAF, DecodeFaults) {
  // Data shorter than the picture.
  RAFOptions o;
  const auto fx = MakeRAF(o);
  const std::string cut = fx.bytes.substr(0, fx.bytes.size() - 10);
  // Parsing must accept the shortened file, since an exception here would fail the test; the
  // shortage is reported only by decode.
  const rafFile f = parseRAF(bytesOf(cut));
  EXPECT_TRUE(isError([&] { f.decode(); }, ErrTruncated));
  // A frame far larger than the file.
  RAFOptions big;
  big.rawW = 6000;
  big.rawH = 4002;
  big.width = 5994;
  big.height = 3996;
  big.data = std::string(64, '\0');
  big.dataLen = 2 * 6000 * 4002;
  const std::string bb = MakeRAF(big).bytes;
  // Both edges start at (6 >> 2) * 2 = 2 and round up to 6, which takes 4 off each dimension: 5994
  // x 3996 becomes 5990 x 3992. The file is tiny beside the 24012000 samples it declares, so
  // decode refuses it.
  EXPECT_EQ(errorText([&] { parseRAF(bytesOf(bb)).decode(); }), "raw: implausible RAF frame 5990x3992 in 6000x4002");
}

TEST(RAF, CompressedHeader) {
  const std::string ok = FujiHeader(1, 16, 14, 4176, 6384);
  const fujiHeader h = parseFujiHeader(bytesOf(ok), 0);
  EXPECT_TRUE(h.lossless);
  EXPECT_EQ(h.rawType, 16);
  EXPECT_EQ(h.bits, 14);
  EXPECT_EQ(h.rawHeight, 4176);
  EXPECT_EQ(h.rawWidth, 6384);
  // Strips are 768 columns wide and a partial one counts: 6384 / 768 is 8.3, rounded up to 9. A
  // line group covers 6 rows, so 4176 / 6 = 696.
  EXPECT_EQ(h.blocks, 9);
  EXPECT_EQ(h.totalLines, 696);
  // Starting one byte late leaves too few bytes for a header. The length is checked before the
  // signature, or this would be reported as unrecognised.
  EXPECT_TRUE(isError([&] { parseFujiHeader(bytesOf(ok), 1); }, ErrTruncated));
  EXPECT_TRUE(isError([&] { parseFujiHeader(bytesOf(ok), -1); }, ErrTruncated));
  struct Bad {
    std::string name, bytes;
  };
  // Each entry departs from the good header in one respect. The narrow one, 744 = 31 * 24, passes
  // the multiple-of-24 rule and fails for being less than one 768-column strip.
  std::vector<Bad> bad = {
      {"lossless byte 2", FujiHeader(2, 16, 14, 4176, 6384)},
      {"height not a multiple of 6", FujiHeader(1, 16, 14, 4177, 6384)},
      {"width not a multiple of 24", FujiHeader(1, 16, 14, 4176, 6380)},
      {"bits 13", FujiHeader(1, 16, 13, 4176, 6384)},
      {"raw type 8", FujiHeader(1, 8, 14, 4176, 6384)},
      {"strip count", FujiHeader(1, 16, 14, 4176, 6384, 8)},
      {"narrow", FujiHeader(1, 16, 14, 4176, 744)},
  };
  std::string sig = ok;
  sig[0] = 'X';
  bad.push_back({"signature", sig});
  for (const Bad& b : bad) {
    EXPECT_EQ(errorText([&] { parseFujiHeader(bytesOf(b.bytes), 0); }), "raw: unrecognised Fujifilm compressed header")
        << b.name;
  }
  // A compressed X-Trans RAF takes the header's size.
  RAFOptions o;
  o.rawW = 768;
  o.rawH = 84;
  o.width = 768;
  o.height = 84;
  // Zeros stand where the strips would be, because this test reads only the header and never
  // decodes.
  o.data = FujiHeader(1, 16, 14, 84, 768) + std::string(100, '\0');
  const rafFile f = parseRAF(bytesOf(MakeRAF(o).bytes));
  ASSERT_TRUE(f.comp.has_value());
  EXPECT_EQ(f.rawW, 768);
  EXPECT_EQ(f.image().White, 16383);
}

TEST(RAF, CameraTable) {
  const auto rows = rafCameraTable();
  ASSERT_EQ(rows.size(), 78u);
  EXPECT_STREQ(rows.front().prefix, "DBP for GX680");
  EXPECT_STREQ(rows.back().prefix, "X-T5");
  int given = 0;
  for (const cameraRow& r : rows) given += r.documented;
  EXPECT_EQ(given, 2);
  EXPECT_EQ(lookupCameraRow(rows, "X-T3")->matrix,
            (std::array<int32_t, 9>{13426, -6334, -1177, -4244, 12136, 2371, -580, 1303, 5980}));
  EXPECT_EQ(lookupCameraRow(rows, "X-T5")->matrix,
            (std::array<int32_t, 9>{11809, -5358, -1141, -4248, 12164, 2343, -514, 1097, 5848}));
  struct Case {
    const char* model;
    const char* want;
  };
  // The longest matching prefix must win: X100VI also begins with X100V, and X-T100 with X-T1.
  // Case is ignored, and GFX 100S falls back to the GFX 100 row although GFX 100S II has its own.
  const Case cases[] = {{"X100VI", "X100VI"}, {"X100V", "X100V"},      {"x100f", "X100F"}, {"X-T100", "X-T100"},
                        {"X-T1", "X-T1"},     {"GFX 100S II", "GFX 100S II"}, {"GFX 100S", "GFX 100"}};
  for (const Case& c : cases) EXPECT_STREQ(lookupCameraRow(rows, c.model)->prefix, c.want) << c.model;
  // Surrounding spaces are ignored and the table's integers are divided by 10000. An unknown model
  // gives nine zeros rather than an error.
  EXPECT_EQ(lookupFujiMatrix("  X-T3 ")[0], 1.3426f);
  EXPECT_EQ(lookupFujiMatrix("Z-1"), (std::array<float, 9>{}));

  const std::string path = std::string(PELORIN_SHARED_DIR) + "/data/raf-matrices.tsv";
  std::ifstream in(path, std::ios::binary);
  // Skipping returns from here, after the checks on the embedded rows have already run.
  if (!in) GTEST_SKIP() << "no " << path << ": the embedded copy is not compared";
  std::stringstream ss;
  ss << in.rdbuf();
  std::string out;
  for (const char* h : rafCameraTableHeader()) out += std::string(h) + "\n";
  for (const cameraRow& r : rows) {
    out += std::string(r.documented ? "yes" : "no") + "\t" + r.maker + "\t" + r.prefix + "\t" +
           std::to_string(r.black) + "\t" + std::to_string(r.maximum);
    // Twelve matrix columns are written but only nine can be filled; the last three stay empty,
    // and a standIn row leaves all twelve empty. The tabs must still be there for the text to
    // match.
    for (int i = 0; i < 12; i++) out += "\t" + (i < 9 && !r.standIn ? std::to_string(r.matrix[i]) : std::string());
    out += "\n";
  }
  // Comparing inside EXPECT_TRUE makes a mismatch print the short instruction instead of both
  // tables.
  EXPECT_TRUE(testing::embeddedTableText(ss.str()) == out) << "src/raw/raf_data.inc differs from " << path
                               << "; run scripts/import-camera-matrices.py --raf";
}

}  // namespace
}  // namespace pelorin::raw
