/*
 * Tests the NEF reader from recognition through metadata to samples, using small files built in
 * memory. The usual path fills an NEFOptions, lets MakeNEF turn it into file bytes plus the sample
 * frame they encode, and compares that frame or fixed numbers with what comes back. parseNEF
 * serves where metadata is enough; decodeNEF serves where samples or refusals matter. handMade
 * writes the raw SubIFD tag by tag instead, so that declared sizes can disagree with the data. The
 * camera table, visible areas and Huffman tables are also checked directly, without a file.
 */
#include "raw/nef.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "base/error.h"
#include "raw/testing/nefenc.h"
#include "raw/testing/testutil.h"

namespace pelorin::raw {
namespace {

using testing::bytesOf;
using testing::errorText;
using testing::isError;

using testing::MakeNEF;
using testing::NEFLayout;
using testing::NEFOptions;
using testing::TiffBuilder;

// The visible crop of a raw frame.
std::vector<uint16_t> crop(const std::vector<uint16_t>& f, int w, int left, int cw, int ch) {
  // Only a left offset is needed because the visible area starts at raw row 0. The caller must
  // keep left + cw within w, or a row would run on into the next one.
  std::vector<uint16_t> out;
  for (int y = 0; y < ch; y++) {
    for (int x = 0; x < cw; x++) out.push_back(f[static_cast<size_t>(y) * w + left + x]);
  }
  return out;
}

// A 12-bit frame whose rows from `from` on change by less than 32 between
// same-colour neighbours, so that the trees after a split row code it.
std::vector<uint16_t> smoothFrom(int w, int h, int from) {
  std::vector<uint16_t> f = testing::TestFrame(w, h, 4095);
  for (int y = from; y < h; y++) {
    // Two columns on, the value changes by 6, or by -25 where the remainder wraps; two rows down
    // it changes by 10 or -21. Same-colour neighbours in the mosaic are two apart, so these are
    // the differences that get coded.
    for (int x = 0; x < w; x++) f[static_cast<size_t>(y) * w + x] = static_cast<uint16_t>(1000 + (x * 3 + y * 5) % 31);
  }
  return f;
}

// The Make is accepted in capitals and in mixed case, and input that is no TIFF at all gives
// false, not an exception.
TEST(NEF, Recognition) {
  NEFOptions o;
  EXPECT_TRUE(isNikonTIFF(bytesOf(MakeNEF(o).bytes)));
  o.make = "Nikon";
  EXPECT_TRUE(isNikonTIFF(bytesOf(MakeNEF(o).bytes)));
  o.make = "Canon";
  EXPECT_FALSE(isNikonTIFF(bytesOf(MakeNEF(o).bytes)));
  EXPECT_FALSE(isNikonTIFF(bytesOf(std::string("not a tiff at all"))));

  // DNGVersion ends the walk with "no", even after a Nikon Make.
  TiffBuilder tb;
  // Sorting is switched off so that the tags are stored in the order they are added here, which is
  // what these two cases depend on.
  tb.SetSorted(false);
  const int ifd0 = tb.AddIFD();
  tb.Ascii(ifd0, 271, "NIKON CORPORATION");
  tb.Bytes(ifd0, 50706, {1, 4, 0, 0});
  EXPECT_FALSE(isNikonTIFF(bytesOf(tb.Build(ifd0))));
  // Stored order counts: a Make after DNGVersion is never reached.
  TiffBuilder tb2;
  tb2.SetSorted(false);
  const int i2 = tb2.AddIFD();
  tb2.Bytes(i2, 50706, {1, 4, 0, 0});
  tb2.Ascii(i2, 271, "NIKON");
  EXPECT_FALSE(isNikonTIFF(bytesOf(tb2.Build(i2))));
}

TEST(NEF, ModelNames) {
  struct Case {
    std::string in, want;
  };
  // The prefix that is cut off includes a space and is matched without regard to case. A bare
  // "NIKON" therefore stays whole, while "NIKON   Z 9 " loses the prefix first and then the spaces
  // left around "Z 9".
  const Case cases[] = {
      {"NIKON D750", "D750"}, {"NIKON   Z 9 ", "Z 9"}, {"nikon D3", "D3"}, {"NIKON", "NIKON"}, {"D810", "D810"}};
  for (const Case& c : cases) {
    NEFOptions o;
    o.layout = NEFLayout::Unpacked;
    o.bps = 14;
    o.model = c.in;
    EXPECT_EQ(parseNEF(bytesOf(MakeNEF(o).bytes)).model, c.want) << c.in;
  }
}

TEST(NEF, MakerNoteLevelsAndWB) {
  NEFOptions o;
  o.layout = NEFLayout::Unpacked;
  o.bps = 14;
  o.blackLevel = {600, 602, 601, 600};
  o.wb = {{2, 1}, {3, 2}, {1, 1}, {1, 1}};
  // The maker note has its own byte order, so the same values must come out whichever way it is
  // written.
  for (bool be : {false, true}) {
    o.makerNoteBigEndian = be;
    const auto fx = MakeNEF(o);
    const nefFile f = parseNEF(bytesOf(fx.bytes));
    EXPECT_EQ(f.black, 600);
    // The common black is the smallest stored value, 600, and the rest is kept as excess. The note
    // stores R, G beside R, G beside B, B, but cblack puts blue before the second green, so 600,
    // 602, 601, 600 becomes 0, 2, 0, 1.
    EXPECT_EQ(f.cblack, (std::array<int64_t, 4>{0, 2, 0, 1}));
    EXPECT_EQ(f.white, 16383);
    EXPECT_EQ(f.mnBO, be ? base::Endian::Big : base::Endian::Little);
    const Image img = f.image();
    // RGGB: R, G beside R, G beside B, B.
    EXPECT_EQ(img.Black, (std::array<float, 4>{600, 602, 601, 600}));
    // The note stores red, blue and then the greens, so 2/1 and 3/2 land in the first and last
    // places with green at 1.
    EXPECT_EQ(img.AsShotWB, (std::array<float, 3>{2.0f, 1, 1.5f}));
    EXPECT_EQ(img.ISO, 400);
    EXPECT_EQ(img.Make, "Nikon");
    EXPECT_EQ(img.Model, "D750");
    EXPECT_EQ(img.Orientation, 1);
    EXPECT_DOUBLE_EQ(img.ExposureSec, 1.0 / 250);
    EXPECT_EQ(img.Time.FormatEXIF(), "2023:04:05 06:07:08");
    EXPECT_EQ(f.previews.size(), 1u);
  }
  // White balance needs exactly four RATIONALs.
  o.wb = {{2, 1}, {3, 2}, {1, 1}};
  // With three ratios the whole tag is ignored and the neutral 1, 1, 1 remains; the red and blue
  // that could be read are not used.
  EXPECT_EQ(parseNEF(bytesOf(MakeNEF(o).bytes)).image().AsShotWB, (std::array<float, 3>{1, 1, 1}));
}

TEST(NEF, TableLevels) {
  struct Case {
    std::string model;
    int bps;
    std::vector<uint32_t> blackLevel;
    int64_t black, white;
    int64_t width;
  };
  // Widths follow from the fixture's 96 columns: the D800 and D600 lose 46 and keep 50, the
  // COOLPIX A loses 44 and keeps 52. The quartered blacks are 600 / 4 = 150 and 400 / 4 = 100.
  const Case cases[] = {
      // D750 without BlackLevel: the table's default black.
      {"NIKON D750", 14, {}, 600, 16383, 96},
      // A measured black keeps the measurement.
      {"NIKON D750", 14, {512, 512, 512, 512}, 512, 16383, 96},
      // 12-bit, not a COOLPIX: white 4095, a quarter of the black.
      {"NIKON D750", 12, {}, 150, 4095, 96},
      {"NIKON D800", 12, {400, 400, 400, 400}, 100, 4095, 50},
      // COOLPIX A: the quarter rule does not apply; visible width -44.
      {"COOLPIX A", 12, {200, 200, 200, 200}, 200, 4095, 52},
      // A table maximum.
      {"NIKON D600", 14, {}, 0, 15879, 50},
      // No row: no table black or maximum, the full width, the D750 matrix.
      {"NIKON D9999", 14, {}, 0, 16383, 96},
  };
  for (const Case& c : cases) {
    NEFOptions o;
    o.layout = NEFLayout::Unpacked;
    // The unpacked fixture is never asked for 12 bits; those cases are parsed again below from a
    // packed file, and that second result replaces the first.
    o.bps = c.bps == 12 ? 14 : c.bps;
    o.model = c.model;
    o.blackLevel = c.blackLevel;
    auto fx = MakeNEF(o);
    nefFile f = parseNEF(bytesOf(fx.bytes));
    if (c.bps == 12) {
      // The levels of a 12-bit packed file of the same model.
      NEFOptions p = o;
      p.layout = NEFLayout::Packed;
      p.bps = 12;
      // The file bytes are a temporary that ends with this statement, so only the plain number
      // fields of f may be read afterwards, not the views t.b and lin.
      f = parseNEF(bytesOf(MakeNEF(p).bytes));
    }
    EXPECT_EQ(f.black, c.black) << c.model;
    EXPECT_EQ(f.white, c.white) << c.model;
    EXPECT_EQ(f.width, c.width) << c.model;
  }
  NEFOptions o;
  o.layout = NEFLayout::Unpacked;
  o.bps = 14;
  o.model = "NIKON D9999";
  // image() runs within the same expression, while the temporary file bytes that the nefFile views
  // still exist.
  const Image img = parseNEF(bytesOf(MakeNEF(o).bytes)).image();
  EXPECT_EQ(img.ColorMatrix, lookupNikonMatrix("D750"));
  // The table holds whole ten-thousandths: 9020 becomes 0.9020 and -2890 becomes -0.2890.
  EXPECT_FLOAT_EQ(img.ColorMatrix[0], 0.9020f);
  EXPECT_FLOAT_EQ(img.ColorMatrix[1], -0.2890f);
}

TEST(NEF, VisibleArea) {
  struct Case {
    std::string model;
    int64_t left, width, height;
  };
  const int64_t W = 6080, H = 4044;
  // Margins are written as differences from W and H, so each entry shows what is removed.
  // Neighbouring names guard the matching: the D40X loses 4 columns and 3 rows but the D40 one
  // column, and "COOLPIX AW" must not pick up the margin of "COOLPIX A".
  const Case cases[] = {
      {"D1X", 0, W - 4, H},        {"D40X", 0, W - 4, H - 3},  {"D3000", 0, W - 4, H - 3},
      {"D3S", 2, W - 4, H},        {"D3100", 6, W - 28, H},    {"D90", 0, W - 42, H},
      {"COOLPIX A", 0, W - 44, H}, {"D610", 0, W - 46, H},     {"D800E", 0, W - 46, H},
      {"Df", 2, W - 52, H},        {"D500", 0, W, H},          {"D40", 0, W - 1, H},
      {"D5", 0, W, H},             {"D50", 0, W - 1, H},       {"D7000", 0, W - 44, H},
      {"D70s", 0, W - 1, H},       {"D200", 1, W - 4, H},      {"D2Hs", 6, W - 14, H},
      {"D2Xs", 0, W - 8, H},       {"D300S", 0, W - 32, H},    {"1 J5", 0, W, H - 2},
      {"D3X", 0, W, H},            {"COOLPIX AW", 0, W, H},    {"Z 9", 0, W, H},
  };
  for (const Case& c : cases) {
    const nikonVisible v = nikonVisibleArea(c.model, W, H);
    EXPECT_EQ(v.left, c.left) << c.model;
    EXPECT_EQ(v.width, c.width) << c.model;
    EXPECT_EQ(v.height, c.height) << c.model;
  }
  // At 3264 columns the D2X loses 32, where the 6080-column D2Xs case above loses 8.
  EXPECT_EQ(nikonVisibleArea("D2X", 3264, 2448).width, 3232);
}

TEST(NEF, CameraTable) {
  const auto rows = nefCameraTable();
  // Stops the test on a wrong count, since the loop below uses the row number as an index into the
  // 66 expected names.
  ASSERT_EQ(rows.size(), 66u);
  // The order is part of the behaviour because the first matching prefix wins. A longer name has
  // to precede its own prefix: "D810A" before "D810", "D5000" before "D500" before "D5", "Z fc"
  // before "Z f", and "1 " after the named models of that series.
  const char* order[] = {"1 AW1", "1 J3",  "1 J4",  "1 J5",  "1 S2",  "1 V2",  "1 V3",  "1 ",    "D3000", "D3100",
                         "D3200", "D3300", "D3400", "D3500", "D5000", "D5100", "D5200", "D5300", "D5500", "D5600",
                         "D7000", "D7100", "D7200", "D7500", "D100",  "D200",  "D300",  "D500",  "D600",  "D610",
                         "D700",  "D750",  "D780",  "D800",  "D810A", "D810",  "D850",  "D40X",  "D40",   "D50",
                         "D60",   "D70",   "D80",   "D90",   "D1H",   "D1X",   "D1",    "D2H",   "D2X",   "D3S",
                         "D3X",   "D3",    "D4",    "D5",    "D6",    "Df",    "Z 30",  "Z 50",  "Z 5",   "Z6_3",
                         "Z 6",   "Z 7",   "Z 8",   "Z 9",   "Z fc",  "Z f"};
  for (size_t i = 0; i < rows.size(); i++) {
    EXPECT_STREQ(rows[i].prefix, order[i]) << i;
    EXPECT_FALSE(rows[i].standIn) << rows[i].prefix;
  }
  // Each pair is black, then maximum. A negative black is a default for files without a measured
  // one, as the D750 cases in TableLevels show: -600 gives 600 without a BlackLevel, but a
  // measured 512 stays. A maximum of 0 leaves the white level to the bit depth.
  std::map<std::string, std::pair<int, int>> levels = {
      {"1 S2", {-200, 0}},  {"1 V3", {-200, 0}},   {"D750", {-600, 0}},  {"D780", {-600, 0}},
      {"D3200", {0, 4025}}, {"D5000", {0, 3840}},  {"D90", {0, 3840}},   {"D5100", {0, 15846}},
      {"D200", {0, 4028}},  {"D600", {0, 15879}}};
  // Rows absent from the map must hold 0, 0, so a level added to any other row by accident fails
  // here too.
  for (const cameraRow& r : rows) {
    const auto it = levels.find(r.prefix);
    const std::pair<int, int> want = it == levels.end() ? std::pair<int, int>{0, 0} : it->second;
    EXPECT_EQ(std::make_pair(r.black, r.maximum), want) << r.prefix;
  }
  // The rows printed in the format's description.
  EXPECT_EQ(lookupNikonEntry("D750")->matrix,
            (std::array<int32_t, 9>{9020, -2890, -715, -4535, 12436, 2348, -934, 1919, 7086}));
  EXPECT_EQ(lookupNikonEntry("Z 9")->matrix,
            (std::array<int32_t, 9>{13389, -6049, -1441, -4544, 12757, 1969, 229, 498, 7390}));
  int given = 0;
  for (const cameraRow& r : rows) given += r.documented;
  EXPECT_EQ(given, 2);
  // Prefix matching: first row, ignoring case, prefix no longer than the model.
  struct Case {
    const char* model;
    const char* want;
  };
  // "Z 6_2" has no row of its own and falls to "Z 6", and "1 J1" falls to the catch-all "1 ".
  // "D3S" must find its own row before the shorter "D3" can match.
  const Case cases[] = {{"D810A", "D810A"}, {"d810", "D810"},  {"D40X", "D40X"}, {"D40", "D40"},
                        {"Z6_3", "Z6_3"},   {"Z 6_2", "Z 6"},  {"Z fc", "Z fc"}, {"Z f", "Z f"},
                        {"1 J1", "1 "},     {"1 V3", "1 V3"},  {"D3", "D3"},     {"D3S", "D3S"}};
  for (const Case& c : cases) {
    const cameraRow* r = lookupNikonEntry(c.model);
    ASSERT_NE(r, nullptr) << c.model;
    EXPECT_STREQ(r->prefix, c.want) << c.model;
  }
  // Each prefix beginning with Z is longer than this model, so nothing matches and the result is
  // null. Callers have to test for that before reading a row.
  EXPECT_EQ(lookupNikonEntry("Z"), nullptr);
  EXPECT_EQ(lookupNikonEntry("COOLPIX A"), nullptr);
}

// Rebuilds the table as tab-separated text from the compiled rows and compares it with the shared
// file, so that an edit to one without the other shows up. The test is skipped where the shared
// file cannot be opened.
TEST(NEF, CameraTableEqualsSharedFile) {
  const std::string path = std::string(PELORIN_SHARED_DIR) + "/data/nef-matrices.tsv";
  std::ifstream in(path, std::ios::binary);
  if (!in) GTEST_SKIP() << "no " << path << ": the embedded copy is not compared";
  std::stringstream ss;
  ss << in.rdbuf();
  std::string out;
  for (const char* h : nefCameraTableHeader()) out += std::string(h) + "\n";
  for (const cameraRow& r : nefCameraTable()) {
    out += std::string(r.documented ? "yes" : "no") + "\t" + r.maker + "\t" + r.prefix + "\t" +
           std::to_string(r.black) + "\t" + std::to_string(r.maximum);
    // A line always has twelve matrix columns, but a row holds nine numbers, so the last three
    // stay empty while their tabs are still written.
    for (int i = 0; i < 12; i++) out += "\t" + (i < 9 && !r.standIn ? std::to_string(r.matrix[i]) : std::string());
    out += "\n";
  }
  // Comparing inside EXPECT_TRUE keeps a failure from printing both whole tables; the message
  // names the script to run instead.
  EXPECT_TRUE(testing::embeddedTableText(ss.str()) == out) << "src/raw/nef_data.inc differs from " << path
                               << "; run scripts/import-camera-matrices.py --nef";
}

TEST(NEF, HuffTables) {
  const nikonHuffTable t0 = nikonHuff(0);
  // The longest code has 10 bits, so the table has 1024 entries, indexed by the next 10 bits of
  // input. A code of n bits fills 2^(10 - n) neighbouring entries: the 2-bit "00" takes 0 to 255
  // and the next code starts at 256.
  EXPECT_EQ(t0.maxBits, 10);
  ASSERT_EQ(t0.table.size(), 1024u);
  EXPECT_EQ(t0.table[0], 2 << 8 | 5);    // "00": symbol 5
  EXPECT_EQ(t0.table[255], 2 << 8 | 5);
  EXPECT_EQ(t0.table[256], 3 << 8 | 4);  // "010"
  EXPECT_EQ(t0.table[1022], 10 << 8 | 12);
  EXPECT_EQ(t0.table[1023], 10 << 8 | 0);  // the fourteenth code takes the padding symbol 0
  EXPECT_EQ(nikonHuff(2).maxBits, 7);
  EXPECT_EQ(nikonHuff(4).maxBits, 11);
}

TEST(NEF, Layouts) {
  struct Case {
    std::string name;
    NEFOptions o;
    nefLoader load;
    int64_t flags;
  };
  std::vector<Case> cases;
  // Each case starts from fresh default options and edits only what it names, so no setting leaks
  // from one layout into the next.
  auto add = [&](std::string name, nefLoader load, int64_t flags, const std::function<void(NEFOptions&)>& edit) {
    NEFOptions o;
    edit(o);
    cases.push_back({std::move(name), o, load, flags});
  };
  add("packed 12-bit, flags 0", nefLoader::packed, 0, [](NEFOptions& o) { o.layout = NEFLayout::Packed; });
  add("packed, flags 1", nefLoader::packed, 1, [](NEFOptions& o) {
    o.layout = NEFLayout::Packed;
    o.flags = 1;
    o.w = 90;
  });
  add("packed, flags 80 (D810)", nefLoader::packed, 80, [](NEFOptions& o) {
    o.layout = NEFLayout::Packed;
    o.flags = 80;
    o.model = "NIKON D810";
  });
  add("packed, flags 81", nefLoader::packed, 81, [](NEFOptions& o) {
    o.layout = NEFLayout::Packed;
    o.flags = 81;
    o.w = 90;
  });
  add("unpacked 14-bit LE", nefLoader::unpacked, 0, [](NEFOptions& o) {
    o.layout = NEFLayout::Unpacked;
    o.bps = 14;
  });
  add("unpacked 16-bit BE", nefLoader::unpacked, 0, [](NEFOptions& o) {
    o.layout = NEFLayout::Unpacked;
    o.bps = 16;
    o.bigEndian = true;
  });
  // For this loader loadFlags is the shift passed to nikonUnpacked, not a set of packing flags.
  add("unpacked, compressed tag, shift 4", nefLoader::unpacked, 4, [](NEFOptions& o) {
    o.layout = NEFLayout::Unpacked;
    o.flags = 4;
  });
  add("packed 14-bit Z", nefLoader::packed14, 0, [](NEFOptions& o) {
    o.layout = NEFLayout::Packed14;
    o.bps = 14;
    o.model = "NIKON Z 9";
  });
  add("packed 14-bit D6, width not a multiple of 4", nefLoader::packed14, 0, [](NEFOptions& o) {
    o.layout = NEFLayout::Packed14;
    o.bps = 14;
    o.w = 94;
    o.model = "NIKON D6";
  });
  add("Huffman tree 0, no curve", nefLoader::huffman, 0, [](NEFOptions&) {});
  add("Huffman tree 3, 14-bit", nefLoader::huffman, 0, [](NEFOptions& o) {
    o.bps = 14;
    o.frame = testing::TestFrame(o.w, o.h, 16383);
  });
  // File and maker note use opposite byte orders here, so reading the curve block in the file's
  // order would fail. One start predictor is negative, which needs signed reading.
  add("Huffman, start predictors, big-endian file", nefLoader::huffman, 0, [](NEFOptions& o) {
    o.vpred = {100, -50, 2000, 7};
    o.bigEndian = true;
    o.makerNoteBigEndian = false;
  });
  add("Huffman, block at 2112", nefLoader::huffman, 0, [](NEFOptions& o) { o.linV = 0x49; });
  add("Huffman, tag 0x008C", nefLoader::huffman, 0, [](NEFOptions& o) { o.linTag = 0x008C; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fx = MakeNEF(c.o);
    const nefFile f = parseNEF(bytesOf(fx.bytes));
    // The loader choice is checked on its own first, so that a wrong choice is not mistaken for a
    // decoding fault.
    EXPECT_EQ(f.load, c.load);
    EXPECT_EQ(f.loadFlags, c.flags);
    const Image img = decodeNEF(bytesOf(fx.bytes));
    ASSERT_EQ(img.Width, f.width);
    ASSERT_EQ(img.Height, f.height);
    std::vector<uint16_t> want = crop(fx.frame, c.o.w, static_cast<int>(f.left), static_cast<int>(f.width),
                                      static_cast<int>(f.height));
    if (c.load == nefLoader::packed14) {
      // Columns past the last full group of four stay 0.
      for (int y = 0; y < f.height; y++) {
        // Integer division rounds down to a full group: 94 / 4 * 4 = 92, so columns 92 and 93 are
        // expected to be 0. A width of 96 leaves nothing to clear. Raw and visible columns are
        // treated as equal, which requires a left margin of 0.
        for (int64_t x = c.o.w / 4 * 4; x < f.width; x++) want[static_cast<size_t>(y * f.width + x)] = 0;
      }
    }
    EXPECT_EQ(img.Data, want);
  }
}

TEST(NEF, HuffmanCurveAndSplit) {
  // Curve of 257 points over 12 bits: step 16, point i = 32 i, so every
  // sample comes out doubled after interpolation.
  NEFOptions o;
  o.w = 64;
  o.h = 40;
  // Sample 4095 shows the interpolation: entry 4080 is point 255, or 8160, and 15 of the 16 steps
  // towards 8192 add 30, giving 8190.
  for (int i = 0; i < 257; i++) o.curve.push_back(static_cast<uint16_t>(32 * i));
  o.splitRow = 20;
  // The smooth part starts two rows before the split because the first samples of row 20 are coded
  // against row 18, the nearest row of the same colours. A rough row 18 could give differences too
  // large for the second tree.
  o.frame = smoothFrom(o.w, o.h, 18);
  const auto fx = MakeNEF(o);
  const Image img = decodeNEF(bytesOf(fx.bytes));
  std::vector<uint16_t> want;
  for (uint16_t v : fx.frame) want.push_back(static_cast<uint16_t>(2 * v));
  EXPECT_EQ(img.Data, want);

  // W = 0x40 divides step and max by 4: step 16 becomes 4 and max 1024, so
  // points 4 i land on entries 4 i and the curve stays the identity (with
  // step 16 it would have been 4 i at entry 16 i).
  NEFOptions q = o;
  q.linW = 0x40;
  q.curve.clear();
  // The last point reaches only entry 1024, while the smooth rows hold samples up to 1030. The
  // comparison therefore also covers entries past the curve, which must keep their own value.
  for (int i = 0; i < 257; i++) q.curve.push_back(static_cast<uint16_t>(4 * i));
  q.frame = smoothFrom(q.w, q.h, 18);
  const auto fq = MakeNEF(q);
  EXPECT_EQ(decodeNEF(bytesOf(fq.bytes)).Data, fq.frame);

  // 14-bit: tree 3, then tree 4 after the split row.
  NEFOptions r;
  r.bps = 14;
  r.splitRow = 10;
  r.frame = testing::TestFrame(r.w, r.h, 16383);
  // Again two rows ahead of the split at row 10. Same-colour neighbours differ by 2, or by -98
  // where the remainder wraps.
  for (int y = 8; y < r.h; y++) {
    for (int x = 0; x < r.w; x++) r.frame[static_cast<size_t>(y) * r.w + x] = static_cast<uint16_t>(9000 + (x + y) % 100);
  }
  const auto fr = MakeNEF(r);
  EXPECT_EQ(decodeNEF(bytesOf(fr.bytes)).Data, fr.frame);

  // A plain curve (not 0x44): the c points replace entries 0..c-1.
  NEFOptions p;
  p.linV = 0x43;
  p.curve = {7, 9, 11, 13};
  p.frame.assign(static_cast<size_t>(p.w) * p.h, 0);
  // Samples run from 0 to 5 and so cross the end of the curve: 3 is the last replaced entry and
  // gives 13, while 4 and 5 come back unchanged.
  for (size_t i = 0; i < p.frame.size(); i++) p.frame[i] = static_cast<uint16_t>(i % 6);
  const auto fp = MakeNEF(p);
  const Image ip = decodeNEF(bytesOf(fp.bytes));
  for (size_t i = 0; i < ip.Data.size(); i++) {
    // Using one index for both frames works because the default D750 has no margins, so the
    // visible image is the whole raw frame.
    const uint16_t v = fp.frame[i];
    ASSERT_EQ(ip.Data[i], v < 4 ? p.curve[v] : v) << i;
  }
}

TEST(NEF, HuffmanEndsEarly) {
  NEFOptions o;
  const auto fx = MakeNEF(o);
  // The pixel data is the last node of the file: cut most of it off.
  const std::string cut = fx.bytes.substr(0, fx.bytes.size() - 2000);
  // Missing Huffman data is no error: the image keeps its full size, the samples before the cut
  // are right and only later ones differ.
  const Image img = decodeNEF(bytesOf(cut));
  ASSERT_EQ(img.Data.size(), fx.frame.size());
  EXPECT_EQ(img.Data[0], fx.frame[0]);
  EXPECT_NE(img.Data, fx.frame);
}

TEST(NEF, HuffmanCutAnywhereReadsAsZeroBits) {
  // Past the end the data reads as zero bits: a file cut at any point
  // decodes like the whole file with everything from that point zeroed.
  // The cuts end the input at every offset within an eight-byte word near
  // the end, and at a few points far from it.
  for (int bps : {12, 14}) {
    NEFOptions o;
    o.bps = bps;
    o.frame = testing::TestFrame(o.w, o.h, (1 << bps) - 1);
    const auto fx = MakeNEF(o);
    std::vector<size_t> cuts;
    for (size_t k = 1; k <= 20; k++) cuts.push_back(fx.bytes.size() - k);
    // Even the farthest cut, 3333 bytes, has to fall inside the pixel data. A cut reaching further
    // forward would remove tags and test something else.
    for (size_t k : {100, 1000, 2001, 3333}) cuts.push_back(fx.bytes.size() - k);
    for (size_t cut : cuts) {
      std::string zeroed = fx.bytes;
      // Zeroing in place keeps the file length, and with it the declared strip, unchanged.
      std::fill(zeroed.begin() + static_cast<std::ptrdiff_t>(cut), zeroed.end(), '\0');
      // Both sides come from decodeNEF, so this pins only how the end of input is treated; Layouts
      // compares the samples with the source frame.
      EXPECT_EQ(decodeNEF(bytesOf(fx.bytes.substr(0, cut))).Data, decodeNEF(bytesOf(zeroed)).Data)
          << bps << "-bit, cut at " << cut << " of " << fx.bytes.size();
    }
  }
}

TEST(NEF, Refusals) {
  struct Case {
    std::string name;
    std::function<void(NEFOptions&)> edit;
    std::string text;
    const base::Error* sentinel;
  };
  const Case cases[] = {
      {"HE kind 13", [](NEFOptions& o) { o.nefCompression = 13; }, "", &ErrNikonHE},
      {"HE kind 14", [](NEFOptions& o) { o.nefCompression = 14; }, "", &ErrNikonHE},
      {"HE signature",
       [](NEFOptions& o) {
         o.layout = NEFLayout::Unpacked;
         o.bps = 16;
         o.bigEndian = true;
         o.frame.assign(static_cast<size_t>(o.w) * o.h, 0);
         // As big-endian 16-bit words these two samples put the bytes FF 10 FF 50 at the start of
         // the data. Little-endian storage would swap each pair and the signature would not be
         // there.
         o.frame[0] = 0xFF10;
         o.frame[1] = 0xFF50;
       },
       "", &ErrNikonHE},
      {"10-bit uncompressed",
       [](NEFOptions& o) {
         o.layout = NEFLayout::Unpacked;
         o.bps = 10;
       },
       "raw: unsupported 10-bit uncompressed NEF", nullptr},
      {"no linearisation block", [](NEFOptions& o) { o.makerNote = false; }, "raw: NEF linearization table missing",
       nullptr},
      {"too narrow", [](NEFOptions& o) { o.w = 21; }, "raw: bad NEF size 21x64", nullptr},
      {"too low", [](NEFOptions& o) { o.h = 21; }, "raw: bad NEF size 96x21", nullptr},
      {"margins wider than the frame",
       [](NEFOptions& o) {
         o.layout = NEFLayout::Unpacked;
         o.bps = 14;
         o.w = 40;
         // The message reports the raw size, 40x64, although it is the visible width that cannot
         // be formed.
         o.model = "NIKON D4";
       },
       "raw: bad NEF size 40x64", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NEFOptions o;
    c.edit(o);
    const std::string bytes = MakeNEF(o).bytes;
    // A sentinel case is judged by the error's identity and leaves its text empty; the others must
    // match the full message.
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(isError([&] { decodeNEF(bytesOf(bytes)); }, *c.sentinel)) << errorText([&] { decodeNEF(bytesOf(bytes)); });
    } else {
      EXPECT_EQ(errorText([&] { decodeNEF(bytesOf(bytes)); }), c.text);
    }
  }
}

// A file whose raw SubIFD is written by hand: size, compression, strips.
std::string handMade(uint32_t w, uint32_t h, uint32_t compression, std::vector<uint32_t> counts, size_t dataLen,
                     const std::string& model = "NIKON D750", int cfaIFDs = 1, uint32_t bps = 12) {
  TiffBuilder tb;
  const int ifd0 = tb.AddIFD();
  tb.Ascii(ifd0, 271, "NIKON CORPORATION");
  tb.Ascii(ifd0, 272, model);
  std::vector<int> subs;
  const int data = tb.AddBlob(std::string(dataLen, '\x11'));
  for (int k = 0; k < cfaIFDs; k++) {
    const int raw = tb.AddIFD();
    subs.push_back(raw);
    tb.Long(raw, 256, {w});
    tb.Long(raw, 257, {h});
    tb.Short(raw, 258, {bps});
    tb.Short(raw, 259, {compression});
    tb.Short(raw, 262, {32803});
    // Every strip points at the same blob, so strips may overlap and counts may claim more bytes
    // than dataLen provides. That is how the short-data case is made.
    std::vector<int> offs(counts.size(), data);
    tb.Offsets(raw, 273, offs);
    tb.Long(raw, 279, counts);
    tb.Short(raw, 33421, {2, 2});
    // The first SubIFD gets the pattern 2, 1, 1, 0 (BGGR) and later ones 0, 1, 1, 2 (RGGB), so a
    // decoded image reveals which SubIFD was taken.
    tb.Bytes(raw, 33422, {static_cast<uint8_t>(k == 0 ? 2 : 0), 1, 1, static_cast<uint8_t>(k == 0 ? 0 : 2)});
  }
  tb.Offsets(ifd0, 330, subs);
  return tb.Build(ifd0);
}

TEST(NEF, LayoutRefusals) {
  struct Case {
    std::string name, bytes, text;
  };
  // At 12 bits, 100 columns take 150 bytes and 60 rows take 9000. The sRAW case declares 18000
  // bytes, or 3 per pixel, and the striped case 10000 in two strips. The short case declares the
  // right 9000 but only 8000 exist.
  const Case cases[] = {
      {"sRAW", handMade(100, 60, 34713, {18000}, 18000), "raw: Nikon sRAW (YUV) NEF is not supported"},
      {"striped", handMade(100, 60, 34713, {5000, 5000}, 10000),
       "raw: unsupported NEF layout (striped/padded packed)"},
      // 92 columns: 138 bytes padded to 144.
      {"padded", handMade(92, 60, 34713, {144 * 60}, 144 * 60),
       "raw: unsupported NEF layout (striped/padded packed)"},
      {"compression 7", handMade(100, 60, 7, {1000}, 1000), "raw: unsupported NEF compression 7"},
      // 20000 x 20000 samples from a file of a few kB.
      {"frame far larger than the file", handMade(20000, 20000, 1, {1000}, 1000), "raw: bad NEF size 20000x20000"},
      {"packed data short", handMade(100, 60, 1, {9000}, 8000), "raw: truncated data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorText([&] { decodeNEF(bytesOf(c.bytes)); }), c.text);
  }
  // The same short file again, this time checking that the error is ErrTruncated itself and not
  // just one with equal text.
  EXPECT_TRUE(isError([&] { decodeNEF(bytesOf(handMade(100, 60, 1, {9000}, 8000))); }, ErrTruncated));
  // The explicit length keeps the zero byte, which would otherwise end the string. Four bytes are
  // only half a TIFF header.
  EXPECT_EQ(errorText([&] { decodeNEF(bytesOf(std::string("II*\0", 4))); }), "raw: not a TIFF file");

  // No CFA SubIFD.
  TiffBuilder tb;
  const int ifd0 = tb.AddIFD();
  tb.Ascii(ifd0, 271, "NIKON CORPORATION");
  EXPECT_TRUE(isError([&] { parseNEF(bytesOf(tb.Build(ifd0))); }, ErrNoCFA));
}

TEST(NEF, EqualCFASubIFDsTakeTheFirst) {
  // Two CFA SubIFDs of the same size; the first says BGGR, the second RGGB.
  const std::string b = handMade(100, 60, 1, {9000}, 9000, "NIKON D750", 2);
  // The D750 has no left margin, so the letters appear exactly as stored. Choosing the largest
  // SubIFD must not let a later one of equal size replace the first.
  const Image img = parseNEF(bytesOf(b)).image();
  EXPECT_EQ(img.CFA[0][0], 'B');
  EXPECT_EQ(img.CFA[1][1], 'R');
}

TEST(NEF, CFAShiftedByLeftMargin) {
  // D3: left margin 2 keeps the pattern; D200: left 1 shifts it.
  NEFOptions o;
  o.layout = NEFLayout::Unpacked;
  o.bps = 14;
  o.model = "NIKON D200";
  o.blackLevel = {10, 20, 30, 40};  // stored R, G(R), G(B), B: cblack (0, 10, 30, 20) above 10
  // The raw rows read R G R G and G B G B; starting one column in, they begin G R and B G.
  const Image img = parseNEF(bytesOf(MakeNEF(o).bytes)).image();
  EXPECT_EQ(img.CFA[0][0], 'G');
  EXPECT_EQ(img.CFA[0][1], 'R');
  EXPECT_EQ(img.CFA[1][0], 'B');
  EXPECT_EQ(img.CFA[1][1], 'G');
  // Black follows the shifted pattern position by position: green beside red 10 + 10, red 10 + 0,
  // blue 10 + 30, green beside blue 10 + 20.
  EXPECT_EQ(img.Black, (std::array<float, 4>{20, 10, 40, 30}));
}

}  // namespace
}  // namespace pelorin::raw
