// IT8 reference files, sampling and the scanner-profile fit.
//
// Reference texts are checked against Little CMS's own CGATS reader
// (cmsIT8LoadFromMem): wherever it accepts a text, every Lab we store must
// equal the one it reads (XYZ turned into Lab with cmsXYZ2Lab under our D50
// white). The maker files come from ArgyllCMS's reference folder
// (argyll-ref); without it those cases are skipped.
#include "neg/it8.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "neg/colour.h"

#ifdef PELORIN_HAVE_LCMS2
#include <lcms2.h>
#endif

namespace pelorin::neg {
namespace {

const std::string kArgyllRef = "/usr/share/color/argyll/ref/";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string parseError(std::string_view text) {
  try {
    ParseIT8(text);
  } catch (const base::Error& e) {
    return e.Text();
  }
  return "";
}

std::string countError(int n) {
  return base::Sprintf("the reference file has %d of the 264 IT8.7/1 grid patches (A1-L22) with Lab or XYZ values", n);
}

// A plausible Lab for grid patch (r, c): distinct per patch.
Vec3 gridLab(int r, int c) { return {20 + 3.0 * r + 0.25 * c, -40 + 3.5 * c, 30 - 5.0 * r}; }

// One synthetic reference text. rows: the data lines; format: the field
// names; header lines come first.
std::string cgats(const std::vector<std::string>& header, const std::string& format,
                  const std::vector<std::string>& rows) {
  std::string t = "IT8.7/1\n";
  for (const auto& h : header) t += h + "\n";
  const size_t nf = base::Fields(format).size();
  t += "NUMBER_OF_FIELDS " + std::to_string(nf) + "\nBEGIN_DATA_FORMAT\n" + format + "\nEND_DATA_FORMAT\n";
  t += "NUMBER_OF_SETS " + std::to_string(rows.size()) + "\nBEGIN_DATA\n";
  for (const auto& r : rows) t += r + "\n";
  t += "END_DATA\n";
  return t;
}

std::string num(double v) { return base::Sprintf("%.6f", v); }

// Grid rows "ID L a b" for the first n grid patches in row order.
std::vector<std::string> labRows(int n, const std::string& idPrefix = "") {
  std::vector<std::string> rows;
  for (int k = 0; k < n; ++k) {
    const int r = k / 22, c = k % 22;
    const Vec3 lab = gridLab(r, c);
    rows.push_back(idPrefix + IT8ID(r, c) + " " + num(lab[0]) + " " + num(lab[1]) + " " + num(lab[2]));
  }
  return rows;
}

// ---------------------------------------------------------------------------
// Little CMS's reading of the same text.

#ifdef PELORIN_HAVE_LCMS2
// Every patch id of the first table, as our rules pick it, with the Lab
// Little CMS reads for it (the last row of an id wins). False when Little
// CMS does not accept the text.
bool lcmsRead(const std::string& text, std::map<std::string, Vec3>& out) {
  cmsContext ctx = cmsCreateContext(nullptr, nullptr);
  cmsSetLogErrorHandlerTHR(ctx, [](cmsContext, cmsUInt32Number, const char*) {});
  cmsHANDLE h = cmsIT8LoadFromMem(ctx, text.data(), static_cast<cmsUInt32Number>(text.size()));
  if (h == nullptr) {
    cmsDeleteContext(ctx);
    return false;
  }
  char** names = nullptr;
  const int nf = cmsIT8EnumDataFormat(h, &names);
  auto col = [&](const char* name) {
    for (int i = 0; i < nf; ++i) {
      if (names[i] != nullptr && strcasecmp(names[i], name) == 0) return i;
    }
    return -1;
  };
  const int cid = col("SAMPLE_ID"), cname = col("SAMPLE_NAME");
  const int cl = col("LAB_L"), ca = col("LAB_A"), cb = col("LAB_B");
  const int cx = col("XYZ_X"), cy = col("XYZ_Y"), cz = col("XYZ_Z");
  const int sets = static_cast<int>(cmsIT8GetPropertyDbl(h, "NUMBER_OF_SETS"));
  const cmsCIEXYZ white{kD50[0], kD50[1], kD50[2]};
  for (int row = 0; row < sets; ++row) {
    int c = cid;
    const char* idv = cid >= 0 ? cmsIT8GetDataRowCol(h, row, cid) : nullptr;
    if (cid < 0 || (idv != nullptr && base::Atoi(idv).has_value())) {
      if (cname >= 0) c = cname;
    }
    if (c < 0) continue;
    const char* id = cmsIT8GetDataRowCol(h, row, c);
    if (id == nullptr) continue;
    Vec3 lab{};
    if (cl >= 0 && ca >= 0 && cb >= 0) {
      lab = {cmsIT8GetDataRowColDbl(h, row, cl), cmsIT8GetDataRowColDbl(h, row, ca),
             cmsIT8GetDataRowColDbl(h, row, cb)};
    } else if (cx >= 0 && cy >= 0 && cz >= 0) {
      cmsCIEXYZ xyz{cmsIT8GetDataRowColDbl(h, row, cx) / 100, cmsIT8GetDataRowColDbl(h, row, cy) / 100,
                    cmsIT8GetDataRowColDbl(h, row, cz) / 100};
      cmsCIELab l;
      cmsXYZ2Lab(&white, &l, &xyz);
      lab = {l.L, l.a, l.b};
    } else {
      continue;
    }
    out[normIT8ID(id)] = lab;
  }
  cmsIT8Free(h);
  cmsDeleteContext(ctx);
  return true;
}
#endif

// Where Little CMS accepts the text, every Lab we store equals its reading.
// Returns whether it accepted.
bool agreesWithLcms(const std::string& text, const std::map<std::string, Vec3>& ours) {
#ifdef PELORIN_HAVE_LCMS2
  std::map<std::string, Vec3> theirs;
  if (!lcmsRead(text, theirs)) return false;
  for (const auto& [id, lab] : ours) {
    auto it = theirs.find(id);
    if (it == theirs.end()) {
      ADD_FAILURE() << "Little CMS has no row for " << id;
      continue;
    }
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(lab[c], it->second[c], 1e-9) << id << " channel " << c;
  }
  return true;
#else
  (void)text;
  (void)ours;
  return false;
#endif
}

// ---------------------------------------------------------------------------
// Synthetic texts, one per rule.

TEST(IT8Parse, FullFileWithGreyScaleLabWinsOverXYZ) {
  std::vector<std::string> rows;
  for (int r = 0; r < 12; ++r) {
    for (int c = 0; c < 22; ++c) {
      const Vec3 lab = gridLab(r, c);
      // XYZ columns deliberately disagree with the Lab columns.
      rows.push_back(IT8ID(r, c) + " 10 20 30 " + num(lab[0]) + " " + num(lab[1]) + " " + num(lab[2]));
    }
  }
  for (int g = 0; g < 24; ++g) rows.push_back("GS" + std::to_string(g) + " 1 2 3 " + num(4 * g) + " 0 0");
  const std::string text =
      cgats({"ORIGINATOR \"Maker\"", "DESCRIPTOR \"Batch 1\""}, "SAMPLE_ID XYZ_X XYZ_Y XYZ_Z LAB_L LAB_A LAB_B", rows);
  const IT8Ref ref = ParseIT8(text);
  EXPECT_EQ(ref.Lab.size(), 288u);
  EXPECT_EQ(ref.Desc, "Batch 1");
  for (int r = 0; r < 12; ++r) {
    for (int c = 0; c < 22; ++c) {
      const Vec3 want = gridLab(r, c);
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(ref.Lab.at(IT8ID(r, c))[k], want[k], 1e-9);
    }
  }
  EXPECT_EQ(ref.Lab.at("GS23")[0], 92.0);
  EXPECT_TRUE(agreesWithLcms(text, ref.Lab)) << "Little CMS should read this text";
}

TEST(IT8Parse, XYZOnlyDividedByHundred) {
  std::vector<std::string> rows;
  for (int k = 0; k < 264; ++k) {
    const Vec3 xyz = labToXYZ(gridLab(k / 22, k % 22)[0], gridLab(k / 22, k % 22)[1], gridLab(k / 22, k % 22)[2]);
    rows.push_back(IT8ID(k / 22, k % 22) + " " + num(xyz[0] * 100) + " " + num(xyz[1] * 100) + " " + num(xyz[2] * 100));
  }
  rows[5] = "A6 96.422 100 82.521";
  const std::string text = cgats({}, "SAMPLE_ID XYZ_X XYZ_Y XYZ_Z", rows);
  const IT8Ref ref = ParseIT8(text);
  const Vec3 white = ref.Lab.at("A6");
  EXPECT_NEAR(white[0], 100, 1e-12);
  EXPECT_NEAR(white[1], 0, 1e-12);
  EXPECT_NEAR(white[2], 0, 1e-12);
  EXPECT_NEAR(ref.Lab.at("B3")[0], gridLab(1, 2)[0], 1e-4);
  EXPECT_TRUE(agreesWithLcms(text, ref.Lab)) << "Little CMS should read this text";
}

TEST(IT8Parse, DecimalCommas) {
  auto rows = labRows(264);
  rows[0] = "A1 45,12 1,5 -2,25";
  rows[1] = "A2 1,2,3 4 5";  // only the first comma becomes a point: no number, the row is skipped
  const std::string text = cgats({}, "SAMPLE_ID LAB_L LAB_A LAB_B", rows);
  const IT8Ref ref = ParseIT8(text);
  EXPECT_EQ(ref.Lab.at("A1"), (Vec3{45.12, 1.5, -2.25}));
  EXPECT_FALSE(ref.Lab.contains("A2"));
  // Little CMS reads decimal commas its own way; compare only the rows
  // written with points.
  IT8Ref plain = ref;
  plain.Lab.erase("A1");
  agreesWithLcms(text, plain.Lab);
}

TEST(IT8Parse, NumericIdsUseNames) {
  std::vector<std::string> rows;
  for (int k = 0; k < 264; ++k) {
    const Vec3 lab = gridLab(k / 22, k % 22);
    rows.push_back(std::to_string(k + 1) + " " + IT8ID(k / 22, k % 22) + " " + num(lab[0]) + " " + num(lab[1]) + " " +
                   num(lab[2]));
  }
  const std::string text = cgats({}, "SAMPLE_ID SAMPLE_NAME LAB_L LAB_A LAB_B", rows);
  const IT8Ref ref = ParseIT8(text);
  EXPECT_EQ(ref.Lab.size(), 264u);
  EXPECT_TRUE(ref.Lab.contains("L22"));
  EXPECT_TRUE(agreesWithLcms(text, ref.Lab)) << "Little CMS should read this text";

  // Without a name column the numbers are the ids: no grid patch at all.
  std::vector<std::string> bare;
  for (int k = 0; k < 264; ++k) bare.push_back(std::to_string(k + 1) + " 50 0 0");
  EXPECT_EQ(parseError(cgats({}, "SAMPLE_ID LAB_L LAB_A LAB_B", bare)), countError(0));

  // A signed number counts as numeric; a non-numeric SAMPLE_ID is kept.
  auto mixed = rows;
  mixed[0] = "+1 A1 1 2 3";
  mixed[1] = "X9 A2 4 5 6";
  const IT8Ref m = ParseIT8(cgats({}, "SAMPLE_ID SAMPLE_NAME LAB_L LAB_A LAB_B", mixed));
  EXPECT_EQ(m.Lab.at("A1"), (Vec3{1, 2, 3}));
  EXPECT_EQ(m.Lab.at("X9"), (Vec3{4, 5, 6}));
  EXPECT_FALSE(m.Lab.contains("A2"));

  // Only SAMPLE_NAME: it is the id column.
  std::vector<std::string> named;
  for (int k = 0; k < 264; ++k) named.push_back(IT8ID(k / 22, k % 22) + " 50 0 0");
  EXPECT_EQ(ParseIT8(cgats({}, "SAMPLE_NAME LAB_L LAB_A LAB_B", named)).Lab.size(), 264u);
}

TEST(IT8Parse, IdsNormaliseAndLaterRowWins) {
  auto rows = labRows(264);
  rows.push_back("A01 11 12 13");
  rows.push_back("a1 21 22 23");
  rows.push_back("\"B007\" 31 32 33");
  rows.push_back("Dmin 1 1 1");
  rows.push_back("gs10 2 2 2");
  const std::string text = cgats({}, "SAMPLE_ID LAB_L LAB_A LAB_B", rows);
  const IT8Ref ref = ParseIT8(text);
  EXPECT_EQ(ref.Lab.at("A1"), (Vec3{21, 22, 23}));
  EXPECT_EQ(ref.Lab.at("B7"), (Vec3{31, 32, 33}));
  EXPECT_TRUE(ref.Lab.contains("DMIN"));
  EXPECT_TRUE(ref.Lab.contains("GS10"));
  agreesWithLcms(text, ref.Lab);
}

TEST(IT8Parse, NormIDTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a01", "A1"},    {"B007", "B7"},   {"\"C3\"", "C3"},
      {"gs10", "GS10"}, {"Dmin", "DMIN"}, {"A", "A"},
      {"A+5", "A5"},    {"A-0", "A0"},    {"A1.5", "A1.5"},
      {"\"\"", ""},     {"1A", "1A"},     {"L22", "L22"},
      {"a00", "A0"},    {"Z99", "Z99"},   {"A99999999999999999999", "A99999999999999999999"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normIT8ID(in), want) << in;
  EXPECT_EQ(IT8ID(0, 0), "A1");
  EXPECT_EQ(IT8ID(11, 21), "L22");
  EXPECT_EQ(IT8ID(1, 9), "B10");
}

TEST(IT8Parse, GridCountThreshold) {
  EXPECT_EQ(parseError(cgats({}, "SAMPLE_ID LAB_L LAB_A LAB_B", labRows(99))), countError(99));
  const std::string text = cgats({}, "SAMPLE_ID LAB_L LAB_A LAB_B", labRows(100));
  EXPECT_EQ(ParseIT8(text).Lab.size(), 100u);
  agreesWithLcms(text, ParseIT8(text).Lab);
}

TEST(IT8Parse, FormatBlockRules) {
  const std::string noFormat = "IT8.7/1\nBEGIN_DATA\nA1 1 2 3\nEND_DATA\n";
  EXPECT_EQ(parseError(noFormat), "not a CGATS reference file (no BEGIN_DATA_FORMAT)");
  EXPECT_EQ(parseError(""), "not a CGATS reference file (no BEGIN_DATA_FORMAT)");
  // An empty format block counts as none.
  EXPECT_EQ(parseError("BEGIN_DATA_FORMAT\nEND_DATA_FORMAT\nBEGIN_DATA\nA1 1 2 3\nEND_DATA\n"),
            "not a CGATS reference file (no BEGIN_DATA_FORMAT)");

  // A format spread over several lines.
  std::string split = "BEGIN_DATA_FORMAT\nSAMPLE_ID\nLAB_L LAB_A\nLAB_B\nEND_DATA_FORMAT\nBEGIN_DATA\n";
  for (const auto& r : labRows(264)) split += r + "\n";
  split += "END_DATA\n";
  EXPECT_EQ(ParseIT8(split).Lab.size(), 264u);

  // A second format block replaces the first: its table's rows are read by
  // the new names (here without an id column, so nothing more is added).
  std::string two = cgats({}, "SAMPLE_ID LAB_L LAB_A LAB_B", labRows(264));
  two += "BEGIN_DATA_FORMAT\nINDEX LAB_L LAB_A LAB_B\nEND_DATA_FORMAT\nBEGIN_DATA\nA1 0 0 0\nEND_DATA\n";
  const IT8Ref ref = ParseIT8(two);
  EXPECT_EQ(ref.Lab.at("A1"), gridLab(0, 0));
}

TEST(IT8Parse, KeywordsAnyCaseAndHeaderOrder) {
  std::string lower =
      "it8.7/1\noriginator \"Maker\"\nbegin_data_format\nsample_id lab_l lab_a lab_b\nend_data_format\n"
      "begin_data\n";
  for (const auto& r : labRows(264)) lower += r + "\n";
  lower += "end_data\n";
  const IT8Ref ref = ParseIT8(lower);
  EXPECT_EQ(ref.Lab.size(), 264u);
  EXPECT_EQ(ref.Desc, "Maker");
  agreesWithLcms(lower, ref.Lab);

  const std::vector<std::pair<std::vector<std::string>, std::string>> headers = {
      {{"ORIGINATOR \"Maker\"", "DESCRIPTOR \"Batch 2024\""}, "Batch 2024"},
      {{"DESCRIPTOR \"Batch 2024\"", "ORIGINATOR \"Maker\""}, "Batch 2024"},
      {{"MANUFACTURER \"M\"", "ORIGINATOR \"O\""}, "M"},
      {{"DESCRIPTOR \"one\"", "DESCRIPTOR \"two\""}, "two"},
      {{"DESCRIPTOR"}, ""},
      {{"DESCRIPTOR \"\"", "ORIGINATOR\tTabbed value  "}, "Tabbed value"},
      {{"DESCRIPTORS extra"}, "extra"},
      {{"descriptor 'single'"}, "'single'"},
  };
  for (const auto& [lines, want] : headers) {
    EXPECT_EQ(ParseIT8(cgats(lines, "SAMPLE_ID LAB_L LAB_A LAB_B", labRows(100))).Desc, want) << lines[0];
  }
  // Header lines after the data still count.
  std::string late = cgats({}, "SAMPLE_ID LAB_L LAB_A LAB_B", labRows(100)) + "DESCRIPTOR \"late\"\n";
  EXPECT_EQ(ParseIT8(late).Desc, "late");
}

TEST(IT8Parse, LinesCommentsAndShortRows) {
  std::string t =
      "# comment\r\nBEGIN_DATA_FORMAT\r\nSAMPLE_ID LAB_L LAB_A LAB_B\r\nEND_DATA_FORMAT\r\n\r\nBEGIN_DATA\r\n";
  for (const auto& r : labRows(264)) t += "  " + r + "  \r\n";
  t += "#A1 0 0 0\r\nL22 1 2\r\nL21 x 2 3\r\nEND_DATA";
  const IT8Ref ref = ParseIT8(t);
  EXPECT_EQ(ref.Lab.size(), 264u);
  EXPECT_EQ(ref.Lab.at("A1"), gridLab(0, 0));
  EXPECT_EQ(ref.Lab.at("L22"), gridLab(11, 21));
  EXPECT_EQ(ref.Lab.at("L21"), gridLab(11, 20));
}

TEST(IT8Parse, OverlongLineEndsReading) {
  std::string head = cgats({}, "SAMPLE_ID LAB_L LAB_A LAB_B", labRows(150));
  head.resize(head.size() - std::string("END_DATA\n").size());
  // A line of 1 MiB stops the reader: the rows after it are not read.
  std::string longLine = head + std::string(1 << 20, 'x') + "\n";
  for (const auto& r : labRows(264)) longLine += r + "\n";
  EXPECT_EQ(ParseIT8(longLine).Lab.size(), 150u);
  // One byte shorter is an ordinary (useless) line.
  std::string fits = head + std::string((1 << 20) - 1, 'x') + "\n";
  for (const auto& r : labRows(264)) fits += r + "\n";
  EXPECT_EQ(ParseIT8(fits).Lab.size(), 264u);
}

TEST(IT8Parse, InvalidUTF8DescriptionStaysBytes) {
  const std::string text = cgats({"DESCRIPTOR \"Lot \xff\xfe 7\""}, "SAMPLE_ID LAB_L LAB_A LAB_B", labRows(100));
  const IT8Ref ref = ParseIT8(text);
  EXPECT_EQ(ref.Desc, "Lot \xff\xfe 7");
  ScanProfile p;
  p.Target = ref.Desc;
  const std::string json = base::json::Marshal(p);
  EXPECT_NE(json.find("\"target\":\"Lot \\ufffd\\ufffd 7\""), std::string::npos) << json;
}

// ---------------------------------------------------------------------------
// ArgyllCMS's maker files.

bool haveArgyll() { return std::filesystem::exists(kArgyllRef + "it8.cht"); }

std::string renameLoc(std::string text) {
  const std::string from = "SAMPLE_LOC", to = "SAMPLE_NAME";
  for (size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size())) {
    text.replace(p, from.size(), to);
  }
  return text;
}

int gridCount(const IT8Ref& ref) {
  int n = 0;
  for (int r = 0; r < 12; ++r) {
    for (int c = 0; c < 22; ++c) n += ref.Lab.contains(IT8ID(r, c)) ? 1 : 0;
  }
  return n;
}

TEST(IT8Parse, ArgyllReferenceFiles) {
  if (!haveArgyll()) GTEST_SKIP() << "argyll-ref is not installed";
  EXPECT_TRUE(parseError(readFile(kArgyllRef + "ColorChecker.cie")).starts_with(countError(24).substr(0, 40)));
  EXPECT_EQ(parseError(readFile(kArgyllRef + "ColorChecker.cie")), countError(24));
  EXPECT_EQ(parseError(readFile(kArgyllRef + "FograStrip2.ti1")), countError(0));

  struct Case {
    std::string file;
    int grid;
  };
  for (const Case& c : {Case{"CMP_Digital_Target-4.cie", 228}, Case{"ECI2002R.ti2", 264}}) {
    const std::string text = renameLoc(readFile(kArgyllRef + c.file));
    const IT8Ref ref = ParseIT8(text);
    EXPECT_EQ(gridCount(ref), c.grid) << c.file;
    EXPECT_FALSE(ref.Desc.empty());
    EXPECT_TRUE(agreesWithLcms(text, ref.Lab)) << c.file << ": Little CMS should read it";
  }
}

}  // namespace
}  // namespace pelorin::neg

namespace pelorin::neg {
namespace {

// ---------------------------------------------------------------------------
// Sampling

// A picture whose red is the column, green the row and blue a constant.
imgproc::RGBPtr coordPicture(int w, int h) {
  auto img = imgproc::NewRGB(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      float* p = img->Pix.data() + (static_cast<size_t>(y) * w + x) * 3;
      p[0] = static_cast<float>(x);
      p[1] = static_cast<float>(y);
      p[2] = 7;
    }
  }
  return img;
}

std::array<NormPoint, 4> pixelCorners(const imgproc::RGB& img, double x0, double y0, double x1, double y1) {
  const double W = img.W, H = img.H;
  return {NormPoint{x0 / W, y0 / H}, NormPoint{x1 / W, y0 / H}, NormPoint{x1 / W, y1 / H}, NormPoint{x0 / W, y1 / H}};
}

std::string sampleError(const imgproc::RGB& img, const std::array<NormPoint, 4>& c) {
  try {
    SampleIT8(img, c);
  } catch (const base::Error& e) {
    return e.Text();
  }
  return "";
}

const std::string kTooSmall =
    "the target is too small in the frame (patches under ~6 px) - scan it at a higher resolution or check the clicks";

TEST(IT8Sample, WindowSizeAndUpperMedian) {
  auto img = coordPicture(300, 200);
  // 252 x 132 pixels between the outer patch centres: pitches of 12, h = 2.
  const auto s = SampleIT8(*img, pixelCorners(*img, 20.5, 30.5, 272.5, 162.5));
  ASSERT_EQ(s.size(), 264u);
  EXPECT_EQ(s.at("A1"), (Vec3{20, 30, 7}));
  EXPECT_EQ(s.at("A22"), (Vec3{272, 30, 7}));
  EXPECT_EQ(s.at("L22"), (Vec3{272, 162, 7}));
  EXPECT_EQ(s.at("B2"), (Vec3{32, 42, 7}));
  for (int r = 0; r < 12; ++r) {
    for (int c = 0; c < 22; ++c) ASSERT_TRUE(s.contains(IT8ID(r, c)));
  }

  // The window of A1 centred on pixel (1, 1) holds columns and rows 0..3:
  // 16 values per channel, the upper middle of 1 and 2 is 2.
  const auto edge = SampleIT8(*img, pixelCorners(*img, 1.9, 1.2, 253.9, 133.2));
  EXPECT_EQ(edge.at("A1"), (Vec3{2, 2, 7}));
}

TEST(IT8Sample, Refusals) {
  auto img = coordPicture(300, 200);
  struct Case {
    const char* name;
    std::array<NormPoint, 4> corners;
    std::string want;
  };
  const double nan = std::nan(""), inf = HUGE_VAL;
  const std::vector<Case> cases = {
      {"60x30 span", pixelCorners(*img, 10, 10, 70, 40), kTooSmall},
      {"row runs out of the picture", pixelCorners(*img, 200, 30, 452, 162),
       "patch A10 is outside the image - check the corner clicks"},
      {"NaN corner",
       {NormPoint{nan, 0.1}, NormPoint{0.9, 0.1}, NormPoint{0.9, 0.9}, NormPoint{0.1, 0.9}},
       "patch A1 is outside the image - check the corner clicks"},
      {"infinite corner",
       {NormPoint{0.1, 0.1}, NormPoint{0.9, 0.1}, NormPoint{0.9, inf}, NormPoint{0.1, 0.9}},
       "patch A1 is outside the image - check the corner clicks"},
      {"huge corners",
       {NormPoint{1e300, 0.1}, NormPoint{-1e300, 0.1}, NormPoint{0.9, 1e300}, NormPoint{0.1, 0.9}},
       "patch A12 is outside the image - check the corner clicks"},
  };
  for (const Case& c : cases) EXPECT_EQ(sampleError(*img, c.corners), c.want) << c.name;
  // Corners outside the unit square are fine while every window touches
  // the picture.
  EXPECT_EQ(sampleError(*img, pixelCorners(*img, -1, -1, 299.9, 199.9)), "");
}

TEST(IT8Sample, RandomCornersAndNaNPixelsNeverCrash) {
  auto img = coordPicture(97, 61);
  for (size_t i = 0; i < img->Pix.size(); i += 5) img->Pix[i] = std::nanf("");
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> d(-2, 3);
  std::uniform_int_distribution<int> pick(0, 9);
  const double odd[] = {std::nan(""), HUGE_VAL, -HUGE_VAL, 1e300, -1e300, 0.5, 2e9, -2e9, 1e-300, 0};
  int ok = 0;
  for (int t = 0; t < 2000; ++t) {
    std::array<NormPoint, 4> c{};
    for (auto& p : c) {
      p = {d(rng), d(rng)};
      if (pick(rng) == 0) p[0] = odd[pick(rng)];
      if (pick(rng) == 0) p[1] = odd[pick(rng)];
    }
    try {
      const auto s = SampleIT8(*img, c);
      EXPECT_EQ(s.size(), 264u);
      ++ok;
    } catch (const base::Error&) {
    }
  }
  EXPECT_GT(ok, 0);
}

// ---------------------------------------------------------------------------
// Profile fit

// n reference patches under grid ids, with plausible colours: linear sRGB
// up to 0.9 per channel, spread evenly in lightness (many dark patches, as
// a real target has).
struct RefSet {
  IT8Ref ref;
  std::map<std::string, Vec3> linear;  // the reference as linear sRGB
};

RefSet makeRef(int n, unsigned seed) {
  RefSet r;
  r.ref.Desc = "synthetic";
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> d(0.12, 1.0);
  auto q = [&] { return 0.9 * std::pow(d(rng), 2.2); };
  for (int k = 0; k < n; ++k) {
    const Vec3 rgb = {q(), q(), q()};
    const std::string id = IT8ID(k / 22, k % 22);
    r.ref.Lab[id] = LinearSRGBToLab(rgb);
    r.linear[id] = rgb;
  }
  return r;
}

TEST(IT8Profile, RecoversMatrixScaleAndShaper) {
  const RefSet rs = makeRef(120, 3);
  const Mat3 Mk = {{{1.12, -0.08, -0.04}, {-0.05, 1.09, -0.04}, {0.02, -0.1, 1.08}}};
  const auto [inv, ok] = inv3(Mk);
  ASSERT_TRUE(ok);
  // The shaper search moves black and each gamma alone and refits the
  // matrix only briefly for every trial: a shaper this far from (0, 1) is
  // found; a stronger one (gammas 0.8/1.1/1.3) stops in a valley short of
  // it, which is how that search behaves.
  const double scale = 1.6, black = 0.02;
  const Vec3 gamma = {0.9, 1.0, 1.1};
  std::map<std::string, Vec3> samples;
  for (const auto& [id, rgb] : rs.linear) {
    const Vec3 x = mul3(inv, rgb);
    Vec3 v{};
    for (int c = 0; c < 3; ++c) {
      ASSERT_GT(x[c], 0) << id;
      v[c] = black + (1 - black) * std::pow(x[c] / scale, 1 / gamma[c]);
    }
    samples[id] = v;
  }
  const ScanProfile p = FitScanProfile(samples, rs.ref);
  EXPECT_EQ(p.Patches, 120);
  EXPECT_EQ(p.Target, "synthetic");
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(p.M[r * 3 + c], Mk[r][c], 0.01) << r << "," << c;
  }
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(p.Black[c], black, 0.005);
    EXPECT_EQ(p.Black[c], p.Black[0]);
    EXPECT_NEAR(p.Gamma[c], gamma[c], 0.03);
  }
  EXPECT_LT(p.DEAfter, 0.3);
  EXPECT_GT(p.DEBefore, p.DEAfter);
  EXPECT_GE(p.DELOO, 0);
  EXPECT_LT(p.DELOO, 1);
  ASSERT_EQ(p.Worst.size(), 8u);
  for (size_t i = 1; i < p.Worst.size(); ++i) EXPECT_GE(p.Worst[i - 1].DE, p.Worst[i].DE);
  EXPECT_EQ(p.Worst[0].DE, p.DEMax);
  EXPECT_TRUE(p.Model.empty());
  EXPECT_TRUE(p.FromFrame.empty());
  // "created" carries fractions and the local offset.
  EXPECT_FALSE(p.Created.IsZero());
}

TEST(IT8Profile, IdentitySamplesKeepNoShaper) {
  const RefSet rs = makeRef(30, 5);
  const ScanProfile p = FitScanProfile(rs.linear, rs.ref);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(p.M[r * 3 + c], r == c ? 1.0 : 0.0, 0.01);
  }
  EXPECT_LT(p.DEAfter, 0.05);
  EXPECT_EQ(p.Black, (std::array<float, 3>{0, 0, 0}));
  EXPECT_EQ(p.Gamma, (std::array<float, 3>{0, 0, 0}));
  const std::string json = base::json::Marshal(p);
  EXPECT_NE(json.find("\"black\":[0,0,0],\"gamma\":[0,0,0]"), std::string::npos) << json;
  ASSERT_EQ(p.Worst.size(), 8u);
  // Each row of the matrix sums to 1 (before narrowing).
  for (int r = 0; r < 3; ++r) EXPECT_NEAR(p.M[r * 3] + p.M[r * 3 + 1] + p.M[r * 3 + 2], 1.0, 1e-6);
}

std::string fitError(const std::map<std::string, Vec3>& s, const IT8Ref& ref) {
  try {
    FitScanProfile(s, ref);
  } catch (const base::Error& e) {
    return e.Text();
  }
  return "";
}

TEST(IT8Profile, TooFewMatchingAndNonFiniteSamples) {
  const RefSet rs = makeRef(23, 9);
  auto samples = rs.linear;
  for (int k = 0; k < 40; ++k) samples["X" + std::to_string(k)] = {0.5, 0.5, 0.5};  // not in the reference
  EXPECT_EQ(fitError(samples, rs.ref), "only 23 patches match the reference");

  const RefSet rs24 = makeRef(25, 11);
  auto bad = rs24.linear;
  bad.begin()->second[1] = std::nan("");
  // 24 finite samples are still enough.
  EXPECT_EQ(fitError(bad, rs24.ref), "");
  std::next(bad.begin())->second[0] = HUGE_VAL;
  EXPECT_EQ(fitError(bad, rs24.ref), "only 23 patches match the reference");
}

TEST(IT8Profile, HeldOutFoldsFollowByteOrder) {
  // 60 patches: twelve folds by position in the byte-ordered ids (A10
  // sorts before A2).
  const RefSet rs = makeRef(60, 13);
  std::vector<std::string> ids;
  for (const auto& [id, v] : rs.linear) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  ASSERT_LT(std::find(ids.begin(), ids.end(), "A10"), std::find(ids.begin(), ids.end(), "A2"));
  auto samples = rs.linear;
  for (auto& [id, v] : samples) v = {v[0] * 0.8, v[1] * 0.8, v[2] * 0.8};
  const ScanProfile p = FitScanProfile(samples, rs.ref);
  ASSERT_EQ(p.Gamma, (std::array<float, 3>{0, 0, 0}));  // no shaper, so the folds see the samples

  std::vector<Vec3> rgb, lab;
  for (const auto& id : ids) {
    rgb.push_back(samples.at(id));
    lab.push_back(rs.ref.Lab.at(id));
  }
  const ScanMatrix first = fitScanMatrix(rgb, lab, -1, std::nullopt);
  double sum = 0;
  for (size_t k = 0; k < 12; ++k) {
    const ScanMatrix f = fitScanMatrixOut(
        rgb, lab, [k](size_t i) { return i % 12 == k; }, first.M);
    double fold = 0;
    for (size_t i = k; i < rgb.size(); i += 12) {
      const Vec3 v = mul3(f.M, rgb[i]);
      fold += DE2000(LinearSRGBToLab(f.S * v[0], f.S * v[1], f.S * v[2]), lab[i]);
    }
    sum += fold;
  }
  EXPECT_EQ(p.DELOO, sum / 60);
}

TEST(IT8Profile, ShaperPieces) {
  // shapeRGB at its black gives 1e-6 to the gamma, never 0 or negative.
  const Vec3 at = shapeRGB({0.05, 0.02, 0.01}, {0.05, 0.02, 0.01}, {1, 1.5, 0.5});
  EXPECT_DOUBLE_EQ(at[0], 1e-6);
  EXPECT_DOUBLE_EQ(at[1], std::pow(1e-6, 1.5));
  EXPECT_DOUBLE_EQ(at[2], 1e-3);
  EXPECT_DOUBLE_EQ(shapeRGB({0.5, 1, 0}, {0, 0, 0}, {2, 1, 1})[0], 0.25);

  struct Trial {
    Vec3 black, gamma;
    bool ok;
  };
  const std::vector<Trial> trials = {
      {{0.1, 0.1, 0.1}, {1, 1, 1}, true},       {{0.11, 0.11, 0.11}, {1, 1, 1}, false},
      {{-0.06, -0.06, -0.06}, {1, 1, 1}, true}, {{-0.07, -0.07, -0.07}, {1, 1, 1}, false},
      {{0, 0, 0}, {1.6, 0.6, 1}, true},         {{0, 0, 0}, {1, 1.7, 1}, false},
      {{0, 0, 0}, {1, 1, 0.5}, false},
  };
  for (const Trial& t : trials)
    EXPECT_EQ(shaperTrialAllowed(t.black, t.gamma), t.ok) << t.black[0] << " " << t.gamma[1];

  // bestScale: 1 when nothing can be worked out, else the luminance ratio.
  const std::vector<Vec3> zero(3, Vec3{0, 0, 0});
  const std::vector<Vec3> grey = {{50, 0, 0}, {70, 0, 0}, {30, 0, 0}};
  const Mat3 I = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  EXPECT_EQ(bestScale(zero, grey, I), 1.0);
  std::vector<Vec3> half;
  for (const Vec3& l : grey) {
    const double y = labToXYZ(l[0], l[1], l[2])[1] / 2;
    half.push_back({y, y, y});
  }
  EXPECT_NEAR(bestScale(half, grey, I), 2.0, 1e-12);
}

TEST(IT8Profile, NelderMeadFindsMinimumAndTreatsNaNAsWorst) {
  auto bowl = [](const std::vector<double>& x) {
    return (x[0] - 1) * (x[0] - 1) + 2 * (x[1] + 2) * (x[1] + 2) + 0.5 * (x[2] - 0.3) * (x[2] - 0.3);
  };
  const auto best = nelderMead(bowl, {0, 0, 0}, 2000, 0.5);
  EXPECT_NEAR(best[0], 1, 1e-4);
  EXPECT_NEAR(best[1], -2, 1e-4);
  EXPECT_NEAR(best[2], 0.3, 1e-4);
  // NaN outside x > -1: the search stays in the numeric region.
  auto fenced = [](const std::vector<double>& x) { return x[0] < -1 ? std::nan("") : (x[0] + 0.5) * (x[0] + 0.5); };
  const auto f = nelderMead(fenced, {0, 5}, 500, 4);
  EXPECT_FALSE(std::isnan(fenced(f)));
  EXPECT_LT(fenced(f), fenced({0, 5}));
  // No iterations: the start's best point.
  EXPECT_EQ(nelderMead(bowl, {1, -2, 0.3}, 0, 0.1), (std::vector<double>{1, -2, 0.3}));
}

}  // namespace
}  // namespace pelorin::neg
