#include "imgproc/dustmask.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/cpu.h"
#include "imgproc/testutil.h"

namespace pelorin::imgproc {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using Pt = std::pair<int, int>;  // (x, y)

std::set<Pt> setPixels(const DefectMask& m, int W) {
  std::set<Pt> s;
  for (size_t i = 0; i < m.size(); ++i) {
    if (m[i] != 0) s.insert({static_cast<int>(i % W), static_cast<int>(i / W)});
  }
  return s;
}

// A w x h picture of one colour.
RGBPtr Flat(int w, int h, float r, float g, float b) {
  auto p = NewRGB(w, h);
  for (size_t i = 0; i < p->Pix.size(); i += 3) {
    p->Pix[i] = r;
    p->Pix[i + 1] = g;
    p->Pix[i + 2] = b;
  }
  return p;
}

void Paint(RGB& p, int x0, int y0, int w, int h, std::array<float, 3> c) {
  for (int y = y0; y < y0 + h; ++y) {
    for (int x = x0; x < x0 + w; ++x) {
      for (int k = 0; k < 3; ++k) p.Pix[3 * (static_cast<size_t>(y) * p.W + x) + k] = c[k];
    }
  }
}

std::set<Pt> Block(int x0, int y0, int w, int h) {
  std::set<Pt> s;
  for (int y = y0; y < y0 + h; ++y) {
    for (int x = x0; x < x0 + w; ++x) s.insert({x, y});
  }
  return s;
}

DustOptions AutoOn(double s = 0.5, double maxSize = 0) {
  DustOptions o;
  o.Auto = true;
  o.Sensitivity = s;
  o.MaxSize = maxSize;
  return o;
}

// ---- Oracle runner --------------------------------------------------------

struct OracleCase {
  std::string kind;  // "closing", "dilate" or "droplarge"
  int W = 0, H = 0;
  int64_t r = 0, A = 0;
  std::vector<float> plane;  // closing
  DefectMask mask;           // dilate, droplarge
};

// Runs every case through testdata/imgproc/dustmask_oracle.py in one Python
// run; answers each case's output bytes.
std::vector<std::string> RunOracle(const std::vector<OracleCase>& cases) {
  testutil::TempDir dir;
  std::ostringstream list;
  for (size_t k = 0; k < cases.size(); ++k) {
    const auto& c = cases[k];
    const std::string in = dir / ("in" + std::to_string(k) + ".bin");
    if (c.kind == "closing") {
      testutil::WriteRaw(in, c.plane);
    } else {
      testutil::WriteRaw(in, c.mask);
    }
    list << c.kind << ' ' << c.W << ' ' << c.H << ' ' << c.r << ' ' << c.A << '\n';
  }
  pelorin::testutil::writeFile(dir / "cases.txt", list.str());
  const std::string script = std::string(PELORIN_SOURCE_DIR) + "/testdata/imgproc/dustmask_oracle.py";
  const std::string out = pelorin::testutil::output("/usr/bin/python3 '" + script + "' '" + dir.path() + "' 2>&1; echo rc=$?");
  EXPECT_NE(out.find("rc=0"), std::string::npos) << "python3-scipy and python3-skimage are needed (make setup)\n" << out;
  std::vector<std::string> res;
  for (size_t k = 0; k < cases.size(); ++k) res.push_back(pelorin::testutil::readFile(dir / ("out" + std::to_string(k) + ".bin")));
  return res;
}

DefectMask RandomMask(int W, int H, uint32_t seed, double density) {
  std::mt19937 rng(seed);
  std::bernoulli_distribution d(density);
  DefectMask m(static_cast<size_t>(W) * H);
  for (auto& b : m) b = d(rng);
  return m;
}

// ---- runMinMax ------------------------------------------------------------

TEST(RunMinMax, Lines) {
  struct Row {
    std::vector<float> src;
    int64_t r;
    bool maximum;
    std::vector<float> want;
  };
  const std::vector<Row> rows = {
      // The first sample takes the extreme of the whole first block.
      {{1, 1, 9, 1, 1, 1, 1}, 1, true, {9, 9, 9, 9, 1, 1, 1}},
      {{5, 1, 1, 1, 9, 1, 1}, 1, true, {5, 5, 1, 9, 9, 9, 1}},
      // The same lines negated, as minima.
      {{-1, -1, -9, -1, -1, -1, -1}, 1, false, {-9, -9, -9, -9, -1, -1, -1}},
      {{-5, -1, -1, -1, -9, -1, -1}, 1, false, {-5, -5, -1, -9, -9, -9, -1}},
      // r = 0 and a negative r copy the line.
      {{3, 1, 2}, 0, true, {3, 1, 2}},
      {{3, 1, 2}, -4, false, {3, 1, 2}},
      // A radius reaching past the line gives the whole line's extreme,
      // however large.
      {{3, 1, 2, 7, 0}, 4, true, {7, 7, 7, 7, 7}},
      {{3, 1, 2, 7, 0}, std::numeric_limits<int64_t>::max(), false, {0, 0, 0, 0, 0}},
      {{4}, 3, true, {4}},
      // The last block (samples 3..4 with b = 3) is short; the end samples
      // still see their whole window.
      {{0, 0, 0, 0, 8}, 1, true, {0, 0, 0, 8, 8}},
  };
  for (const auto& row : rows) {
    std::vector<float> dst(row.src.size(), -100);
    runMinMax(row.src, dst, row.r, row.maximum);
    EXPECT_EQ(dst, row.want) << "r=" << row.r << " max=" << row.maximum << " first=" << row.src[0];
  }
}

TEST(RunMinMax, InteriorIsTheWindowExtreme) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-5, 5);
  for (int64_t r : {1, 2, 3, 6}) {
    for (bool mx : {true, false}) {
      std::vector<float> src(53), dst(53);
      for (float& v : src) v = d(rng);
      runMinMax(src, dst, r, mx);
      for (int64_t i = r; i + r < 53; ++i) {
        float want = src[i - r];
        for (int64_t j = i - r; j <= i + r; ++j) want = mx ? std::max(want, src[j]) : std::min(want, src[j]);
        ASSERT_EQ(dst[i], want) << "r=" << r << " i=" << i;
      }
    }
  }
}

TEST(RunMinMax, MismatchedLengthsWriteNothing) {
  const std::vector<float> src = {1, 2, 3};
  std::vector<float> dst = {9, 9};
  runMinMax(src, dst, 1, true);
  EXPECT_EQ(dst, (std::vector<float>{9, 9}));
  std::vector<float> none;
  runMinMax(none, none, 1, true);
}

// ---- closing / morph --------------------------------------------------------

TEST(Closing, MatchesScipyAwayFromTheBorder) {
  struct Row {
    int W, H;
    int64_t r;
  };
  const std::vector<Row> rows = {{37, 29, 1}, {40, 31, 2}, {33, 47, 3}, {64, 50, 5}, {90, 70, 8}};
  std::vector<OracleCase> cases;
  for (size_t k = 0; k < rows.size(); ++k) {
    auto p = testutil::Random(rows[k].W, rows[k].H, 100 + static_cast<uint32_t>(k));
    OracleCase c{"closing", rows[k].W, rows[k].H, rows[k].r, 0, {}, {}};
    for (size_t i = 0; i < p->Pix.size(); i += 3) c.plane.push_back(p->Pix[i]);
    cases.push_back(std::move(c));
  }
  const auto want = RunOracle(cases);
  for (size_t k = 0; k < cases.size(); ++k) {
    const auto& c = cases[k];
    // Several worker counts: the answer must not depend on the bands.
    for (int workers : {1, 3}) {
      base::ScopedProcessorCount pin(workers);
      const Plane got = closing(c.plane, c.W, c.H, c.r);
      ASSERT_EQ(got.size(), c.plane.size());
      ASSERT_EQ(want[k].size(), got.size() * sizeof(float));
      const auto* ref = reinterpret_cast<const float*>(want[k].data());
      int checked = 0;
      for (int y = 2 * static_cast<int>(c.r); y < c.H - 2 * c.r; ++y) {
        for (int x = 2 * static_cast<int>(c.r); x < c.W - 2 * c.r; ++x) {
          const size_t i = static_cast<size_t>(y) * c.W + x;
          ASSERT_EQ(got[i], ref[i]) << c.W << "x" << c.H << " r=" << c.r << " at " << x << "," << y;
          ++checked;
        }
      }
      EXPECT_GT(checked, 0);
    }
  }
}

TEST(Closing, LiftsNarrowDarkFeaturesOnly) {
  // A 3-wide dark bar is lifted by r = 2 (5-square) but not by r = 1.
  const int W = 20, H = 20;
  Plane p(W * H, 1.0f);
  for (int y = 0; y < H; ++y) {
    for (int x = 8; x < 11; ++x) p[y * W + x] = 0.2f;
  }
  const Plane c2 = closing(p, W, H, 2);
  const Plane c1 = closing(p, W, H, 1);
  EXPECT_EQ(c2[10 * W + 9], 1.0f);
  EXPECT_EQ(c1[10 * W + 9], 0.2f);
  // morph itself: a maximum by r = 1 widens a bright dot to a 3 x 3 block.
  Plane dot(W * H, 0.0f);
  dot[5 * W + 5] = 2;
  const Plane m = morph(dot, W, H, 1, true);
  for (int y = 3; y < 8; ++y) {
    for (int x = 3; x < 8; ++x) {
      EXPECT_EQ(m[y * W + x], (std::abs(x - 5) <= 1 && std::abs(y - 5) <= 1) ? 2.0f : 0.0f) << x << "," << y;
    }
  }
}

TEST(Closing, BadSizesAnswerTheInput) {
  const Plane p = {1, 2, 3, 4, 5};
  EXPECT_EQ(closing(p, 2, 2, 1), p);
  EXPECT_EQ(morph(p, 2, 3, 1, true), p);
  EXPECT_EQ(closing({}, 0, 0, 3), Plane{});
  EXPECT_EQ(closing({7}, 1, 1, 1000), Plane{7});
}

// ---- dilate -------------------------------------------------------------------

TEST(Dilate, SmallCases) {
  struct Row {
    const char* name;
    int W, H;
    std::set<Pt> in;
    int64_t r;
    std::set<Pt> want;
  };
  const std::vector<Row> rows = {
      {"middle r1", 7, 6, {{3, 3}}, 1, Block(2, 2, 3, 3)},
      {"corner r1 clipped", 7, 6, {{0, 0}}, 1, Block(0, 0, 2, 2)},
      {"far corner r2 clipped", 7, 6, {{6, 5}}, 2, Block(4, 3, 3, 3)},
      {"radius beyond picture", 5, 4, {{2, 1}}, 1000000000000LL, Block(0, 0, 5, 4)},
      {"one row", 9, 1, {{4, 0}}, 2, Block(2, 0, 5, 1)},
      {"one column", 1, 9, {{0, 4}}, 3, Block(0, 1, 1, 7)},
      {"empty stays empty", 6, 6, {}, 2, {}},
  };
  for (const auto& row : rows) {
    for (int workers : {1, 2, 5, 8}) {
      base::ScopedProcessorCount pin(workers);
      DefectMask m(static_cast<size_t>(row.W) * row.H, 0);
      for (auto [x, y] : row.in) m[static_cast<size_t>(y) * row.W + x] = 1;
      const DefectMask got = dilate(m, row.W, row.H, row.r);
      EXPECT_EQ(setPixels(got, row.W), row.want) << row.name << " workers=" << workers;
    }
  }
}

TEST(Dilate, NonPositiveRadiusOrWrongLengthAnswersTheInput) {
  // Bytes other than 0/1 show that nothing was rewritten.
  const DefectMask m = {0, 7, 0, 0, 0, 0};
  EXPECT_EQ(dilate(m, 3, 2, 0), m);
  EXPECT_EQ(dilate(m, 3, 2, -5), m);
  EXPECT_EQ(dilate(m, 4, 2, 1), m);
  EXPECT_EQ(dilate(m, -3, -2, 1), m);
  EXPECT_EQ(dilate({}, 0, 0, 2), DefectMask{});
  // Any non-zero byte counts as set.
  EXPECT_EQ(dilate(m, 3, 2, 1), DefectMask(6, 1));
}

TEST(Dilate, MatchesScipyBinaryDilation) {
  struct Row {
    int W, H;
    int64_t r;
    double density;
  };
  const std::vector<Row> rows = {{31, 23, 1, 0.02}, {40, 17, 2, 0.01}, {13, 50, 3, 0.03}, {64, 64, 5, 0.002},
                                 {3, 40, 2, 0.05},  {50, 2, 4, 0.05},  {25, 25, 12, 0.004}};
  std::vector<OracleCase> cases;
  for (size_t k = 0; k < rows.size(); ++k) {
    cases.push_back({"dilate", rows[k].W, rows[k].H, rows[k].r, 0, {}, RandomMask(rows[k].W, rows[k].H, 200 + static_cast<uint32_t>(k), rows[k].density)});
  }
  const auto want = RunOracle(cases);
  for (size_t k = 0; k < cases.size(); ++k) {
    for (int workers : {1, 4, 7}) {
      base::ScopedProcessorCount pin(workers);
      const DefectMask got = dilate(cases[k].mask, cases[k].W, cases[k].H, cases[k].r);
      EXPECT_EQ(std::string(got.begin(), got.end()), want[k]) << cases[k].W << "x" << cases[k].H << " r=" << cases[k].r << " workers=" << workers;
    }
  }
}

// ---- dropLarge ------------------------------------------------------------------

TEST(DropLarge, HairStaysDiscGoes) {
  // r = 4: A = 96, thickness limit 2.4. A 2 x 60 hair (N = 120, E = 60,
  // N/E = 2) stays; a filled disc of about the same area (N/E about 9) goes.
  const int W = 80, H = 80;
  const int64_t r = 4, A = 96;
  DefectMask m(W * H, 0);
  for (int y = 5; y < 65; ++y) m[y * W + 5] = m[y * W + 6] = 1;
  int disc = 0;
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      if ((x - 50) * (x - 50) + (y - 40) * (y - 40) <= 38) {
        m[y * W + x] = 1;
        ++disc;
      }
    }
  }
  ASSERT_GT(disc, A);
  ASSERT_LE(disc, 130);
  dropLarge(m, W, H, A, r);
  EXPECT_EQ(setPixels(m, W), [] {
    std::set<Pt> s = Block(5, 5, 2, 60);
    return s;
  }());
}

TEST(DropLarge, ConnectivityAndLimits) {
  // With A = 1 and r = 0 every component of two or more pixels goes and
  // single pixels stay, which shows how pixels are grouped.
  struct Row {
    const char* name;
    int W, H;
    std::set<Pt> in;
    int64_t A, r;
    std::set<Pt> want;
  };
  const std::vector<Row> rows = {
      {"row end and next row start are apart", 4, 3, {{3, 0}, {0, 1}}, 1, 0, {{3, 0}, {0, 1}}},
      {"diagonal neighbours are apart", 4, 3, {{1, 1}, {2, 2}}, 1, 0, {{1, 1}, {2, 2}}},
      {"side neighbours join", 4, 3, {{1, 1}, {2, 1}, {3, 2}}, 1, 0, {{3, 2}}},
      {"upper neighbours join", 4, 3, {{2, 0}, {2, 1}}, 1, 0, {}},
      // N = A exactly stays (N > A is needed).
      {"N equal to A stays", 5, 5, Block(0, 0, 3, 3), 9, 0, Block(0, 0, 3, 3)},
      {"N above A goes", 5, 5, Block(0, 0, 3, 3), 8, 0, {}},
      // A 3 x 3 block: N/E = 3; the limit 0.6 r = 3 at r = 5 keeps it.
      {"thickness equal to limit stays", 5, 5, Block(0, 0, 3, 3), 1, 5, Block(0, 0, 3, 3)},
      {"thickness above limit goes", 5, 5, Block(0, 0, 3, 3), 1, 4, {}},
      // A U shape is one component even though a scan line meets it twice.
      {"U shape is one component", 5, 4, {{0, 0}, {0, 1}, {0, 2}, {1, 2}, {2, 2}, {2, 1}, {2, 0}}, 6, 0, {}},
  };
  for (const auto& row : rows) {
    DefectMask m(static_cast<size_t>(row.W) * row.H, 0);
    for (auto [x, y] : row.in) m[static_cast<size_t>(y) * row.W + x] = 1;
    dropLarge(m, row.W, row.H, row.A, row.r);
    EXPECT_EQ(setPixels(m, row.W), row.want) << row.name;
  }
  DefectMask wrong = {1, 1, 1};
  dropLarge(wrong, 2, 2, 0, 0);
  EXPECT_EQ(wrong, (DefectMask{1, 1, 1}));
}

TEST(DropLarge, MatchesSkimageComponents) {
  struct Row {
    int W, H;
    double density;
    int64_t A, r;
  };
  // Dense random masks make components of every size and shape.
  const std::vector<Row> rows = {{40, 30, 0.45, 6, 2}, {64, 48, 0.55, 24, 2}, {33, 61, 0.5, 10, 3}, {50, 50, 0.6, 96, 4}, {1, 40, 0.7, 2, 1}};
  std::vector<OracleCase> cases;
  for (size_t k = 0; k < rows.size(); ++k) {
    cases.push_back({"droplarge", rows[k].W, rows[k].H, rows[k].r, rows[k].A, {}, RandomMask(rows[k].W, rows[k].H, 300 + static_cast<uint32_t>(k), rows[k].density)});
  }
  const auto want = RunOracle(cases);
  for (size_t k = 0; k < cases.size(); ++k) {
    DefectMask m = cases[k].mask;
    dropLarge(m, cases[k].W, cases[k].H, cases[k].A, cases[k].r);
    EXPECT_NE(m, cases[k].mask) << "case " << k << " removes nothing";
    EXPECT_EQ(std::string(m.begin(), m.end()), want[k]) << "case " << k;
  }
}

// ---- Classic engine ----------------------------------------------------------

TEST(ClassicSizes, FromTheLongEdge) {
  struct Row {
    int W, H;
    double maxSize;
    int64_t r, A;
    double thickness;
    int64_t dilation;
  };
  const std::vector<Row> rows = {
      {4000, 3000, 0, 16, 1536, 9.6, 2},
      {3000, 4000, 0.004, 16, 1536, 9.6, 2},
      {400, 300, 0, 2, 24, 1.2, 1},    // trunc(1.6) = 1, raised to 2
      {400, 300, -1, 2, 24, 1.2, 1},   // not above 0: the default
      {400, 300, kNaN, 2, 24, 1.2, 1}, // not above 0: the default
      {100, 100, 0.12, 12, 864, 7.2, 2},
      // Sizes past the whole long edge count as the long edge, and A is
      // never more than the picture's pixels.
      {300, 200, 5, 300, 60000, 180, 50},
      {300, 200, 1e300, 300, 60000, 180, 50},
      {300, 200, kInf, 300, 60000, 180, 50},
      // r and A beyond 32 bits' reach.
      {50000, 50000, 0.4, 20000, 2400000000LL, 12000, 3333},
      {65536, 65536, 1e30, 65536, 4294967296LL, 0.6 * 65536, 10922},
  };
  for (const auto& row : rows) {
    const ClassicSizes s = classicSizes(row.W, row.H, row.maxSize);
    EXPECT_EQ(s.r, row.r) << row.W << "x" << row.H << " m=" << row.maxSize;
    EXPECT_EQ(s.A, row.A) << row.W << "x" << row.H << " m=" << row.maxSize;
    EXPECT_DOUBLE_EQ(s.thickness, row.thickness) << row.W << "x" << row.H << " m=" << row.maxSize;
    EXPECT_EQ(s.dilation, row.dilation) << row.W << "x" << row.H << " m=" << row.maxSize;
  }
}

// On an even background of (1, 1, 1) a 2 x 2 speck at (20, 20) and a 2 x 2
// detail at (40, 40) of a 64 x 64 picture (r = 2, dilation 1): which of the
// two ends in the mask.
TEST(ClassicEngine, ThresholdAndColourTest) {
  // Many small pictures: two workers keep thread start-up from dominating.
  base::ScopedProcessorCount pin(2);
  struct Row {
    const char* name;
    double s;
    std::array<float, 3> background, speck, detail;
    bool speckKept, detailKept;
  };
  const std::array<float, 3> white = {1, 1, 1};
  const std::vector<Row> rows = {
      // t1 = 0.735, t2 = 0.7: a grey speck is marked and kept; a red
      // detail, as dark in the channel sum, is unmarked by the red test
      // (|ln 0.1 - ln 0.7| = 1.95).
      {"speck kept, red detail dropped", 0.5, white, {0.7f, 0.7f, 0.7f}, {0.1f, 1, 1}, true, false},
      {"sensitivity 0 acts as 0.5", 0, white, {0.7f, 0.7f, 0.7f}, {0.1f, 1, 1}, true, false},
      {"sensitivity -1 acts as 0.5", -1, white, {0.7f, 0.7f, 0.7f}, {0.1f, 1, 1}, true, false},
      // Just below and above t1 * C = 2.205.
      {"speck at 0.73 marked", 0.5, white, {0.73f, 0.73f, 0.73f}, white, true, false},
      {"speck at 0.74 not marked", 0.5, white, {0.74f, 0.74f, 0.74f}, white, false, false},
      // t1 = 0.587 at s = 0.1, 0.92 at s = 1.
      {"low sensitivity misses a faint speck", 0.1, white, {0.7f, 0.7f, 0.7f}, white, false, false},
      {"full sensitivity takes a fainter one", 1, white, {0.9f, 0.9f, 0.9f}, white, true, false},
      // A slightly tinted defect passes the colour test:
      // |ln 0.6 - ln 0.7| = 0.15 < 0.7.
      {"tinted speck kept", 0.5, white, {0.7f, 0.7f, 0.7f}, {0.6f, 0.75f, 0.75f}, true, true},
      // s = 0.9: t1 = 0.883, t2 = 0.54; |ln 0.3 - ln 0.767| = 0.94 drops,
      // |ln 0.5 - ln 0.767| = 0.43 keeps.
      {"t2 at s 0.9", 0.9, white, {0.3f, 1, 1}, {0.5f, 0.9f, 0.9f}, false, true},
      // A channel with no light (closed value 0) is not tested, so the
      // speck stays although its red quotient would be 0 / 0.
      {"dark channel not tested", 0.5, {0, 1, 1}, {0, 0.5f, 0.5f}, {0, 1, 1}, true, false},
      // A channel sample of 0 under light gives a = 0, which is not tested.
      {"zero sample not tested", 0.5, {0.5f, 1, 1}, {0, 0.5f, 0.5f}, {0.5f, 1, 1}, true, false},
  };
  for (const auto& row : rows) {
    auto p = Flat(64, 64, row.background[0], row.background[1], row.background[2]);
    Paint(*p, 20, 20, 2, 2, row.speck);
    Paint(*p, 40, 40, 2, 2, row.detail);
    std::set<Pt> want;
    if (row.speckKept) want.merge(Block(19, 19, 4, 4));
    if (row.detailKept) want.merge(Block(39, 39, 4, 4));
    EXPECT_EQ(setPixels(DustMask(*p, AutoOn(row.s)), 64), want) << row.name;
  }
}

TEST(ClassicEngine, HugeMaxSizeActsAsTheWholeLongEdge) {
  auto p = Flat(40, 30, 1, 1, 1);
  Paint(*p, 10, 10, 2, 2, {0.5f, 0.5f, 0.5f});
  const DefectMask one = DustMask(*p, AutoOn(0.5, 1));
  for (double m : {5.0, 1e30, kInf}) EXPECT_EQ(DustMask(*p, AutoOn(0.5, m)), one) << m;
}

TEST(ClassicEngine, SameAnswerOnAnyWorkerCount) {
  auto p = testutil::Random(97, 61, 11, 0.3f, 1.0f);
  for (int i = 0; i < 40; ++i) Paint(*p, (i * 37) % 94, (i * 13) % 58, 1 + i % 3, 1 + i % 2, {0.05f, 0.05f, 0.05f});
  std::vector<DefectMask> got;
  for (int workers : {1, 2, 6}) {
    base::ScopedProcessorCount pin(workers);
    got.push_back(DustMask(*p, AutoOn(0.7, 0.05)));
  }
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(got[0], got[2]);
  EXPECT_GT(setPixels(got[0], 97).size(), 40u);
}

TEST(ClassicEngine, ConcurrentCallsAgree) {
  auto p = testutil::Random(64, 48, 12, 0.2f, 1.0f);
  const DefectMask want = DustMask(*p, AutoOn(0.8));
  std::vector<DefectMask> got(3);
  std::vector<std::thread> threads;
  for (auto& g : got) threads.emplace_back([&] { g = DustMask(*p, AutoOn(0.8)); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

// ---- Spots ---------------------------------------------------------------------

// Pixels within rho of (cx, cy), brute force over a generous box.
std::set<Pt> Disc(int W, int H, double cx, double cy, double rho) {
  std::set<Pt> s;
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      if (std::hypot(x - cx, y - cy) <= rho) s.insert({x, y});
    }
  }
  return s;
}

TEST(Spots, Painting) {
  // Many small pictures: two workers keep thread start-up from dominating.
  base::ScopedProcessorCount pin(2);
  struct Row {
    const char* name;
    int W, H;
    std::vector<Spot> spots;
    std::set<Pt> want;
  };
  const std::set<Pt> plus = {{5, 5}, {4, 5}, {6, 5}, {5, 4}, {5, 6}};
  std::set<Pt> two = Disc(10, 10, 2, 2, 2);
  two.merge(std::set<Pt>(plus));
  const std::vector<Row> rows = {
      // r = 0 still covers 1 pixel around an integer centre, no half-pixel
      // offset: the centre and its four side neighbours.
      {"r 0 marks within one pixel", 10, 10, {{0.5, 0.5, 0}}, plus},
      {"two spots", 10, 10, {{0.5, 0.5, 0}, {0.2, 0.2, 0.2}}, two},
      {"radius from the long edge", 20, 10, {{0.5, 0.5, 0.1}}, Disc(20, 10, 10, 5, 2)},
      // Centre (-1, 5), rho 3: columns 0 to 2 of the disc.
      {"centre outside", 10, 10, {{-0.1, 0.5, 0.3}}, {{0, 3}, {0, 4}, {0, 5}, {0, 6}, {0, 7}, {1, 3}, {1, 4}, {1, 5}, {1, 6}, {1, 7}, {2, 5}}},
      {"centre below the picture", 10, 10, {{0.5, 1.125, 0.25}}, {{4, 9}, {5, 9}, {6, 9}}},
      {"fractional centre", 10, 10, {{0.33, 0.47, 0.15}}, Disc(10, 10, 3.3, 4.7, 1.5)},
      {"disc far outside", 10, 10, {{3, 3, 0.5}}, {}},
      // Outside input: any radius costs at most the picture, and values
      // beyond any integer convert safely.
      {"huge radius covers all", 12, 9, {{0.5, 0.5, 1e300}}, Block(0, 0, 12, 9)},
      {"infinite radius covers all", 12, 9, {{0.5, 0.5, kInf}}, Block(0, 0, 12, 9)},
      {"huge centre", 12, 9, {{1e300, -1e300, 0.1}}, {}},
      {"infinite centre", 12, 9, {{-kInf, 0.5, 0.1}}, {}},
      {"NaN centre", 12, 9, {{kNaN, 0.5, 0.1}}, {}},
      {"NaN radius", 12, 9, {{0.5, 0.5, kNaN}}, {}},
      {"negative radius acts as 1 pixel", 10, 10, {{0.5, 0.5, -3}}, plus},
      {"one pixel picture", 1, 1, {{0.5, 0.5, 0}}, {{0, 0}}},
  };
  for (const auto& row : rows) {
    DustOptions o;  // Auto off: only the spots
    o.Spots = row.spots;
    auto p = Flat(row.W, row.H, 1, 1, 1);
    const DefectMask m = DustMask(*p, o);
    ASSERT_EQ(m.size(), static_cast<size_t>(row.W) * row.H) << row.name;
    EXPECT_EQ(setPixels(m, row.W), row.want) << row.name;
  }
}

TEST(Spots, AutoOffWithoutSpotsIsAllClear) {
  auto p = Flat(30, 20, 1, 1, 1);
  Paint(*p, 5, 5, 2, 2, {0.1f, 0.1f, 0.1f});
  EXPECT_EQ(DustMask(*p, DustOptions{}), DefectMask(600, 0));
}

TEST(Spots, PaintedAfterTheDilationAndNeverDilated) {
  // With Auto on the classic engine dilates its own marks by 1 but leaves
  // the spot exactly as painted.
  auto p = Flat(40, 40, 1, 1, 1);
  Paint(*p, 30, 30, 2, 2, {0.5f, 0.5f, 0.5f});
  DustOptions o = AutoOn();
  o.Spots = {{10.0 / 40, 10.0 / 40, 0}};
  std::set<Pt> want = {{10, 10}, {9, 10}, {11, 10}, {10, 9}, {10, 11}};
  want.merge(Block(29, 29, 4, 4));
  EXPECT_EQ(setPixels(DustMask(*p, o), 40), want);
}

// ---- Engine choice -------------------------------------------------------------

// The real engine table on a picture with an infrared plane, without a
// dust network file (none is built in).
TEST(DustMaskEngines, WithoutADustNetworkEveryEngineEndsInClassic) {
  ::unsetenv("KV_DUST_MODEL");
  auto p = Flat(8, 8, 1, 1, 1);
  p->IR.assign(64, 1.0f);
  // 64 pixels hold fewer clear pairs than the infrared engine needs.
  EXPECT_FALSE(irDustMask(*p, 0.5, 0.004).has_value());
  EXPECT_FALSE(DustAIAvailable());
  EXPECT_FALSE(dustMaskAIWith(*p, 0.5, AutoOn()).has_value());
  // So every engine setting ends in the classic engine.
  Paint(*p, 3, 3, 1, 1, {0.3f, 0.3f, 0.3f});
  const DefectMask classic = classicDustMask(*p, 0.5, 0);
  EXPECT_FALSE(setPixels(classic, 8).empty());
  for (const char* engine : {"", "ai", "classic", "experimental"}) {
    DustOptions o = AutoOn();
    o.Engine = engine;
    EXPECT_EQ(DustMask(*p, o), classic) << engine;
  }
}

TEST(DustMaskEngines, Choice) {
  // Many small pictures: two workers keep thread start-up from dominating.
  base::ScopedProcessorCount pin(2);
  // Each fake engine answers a mask with one pixel of its own, so the
  // answer shows which engine it came from; the picture has a speck at
  // (10, 10) for the classic engine.
  enum Answer { kNone, kMask, kWrongLength };
  struct Row {
    const char* name;
    bool autoOn;
    std::string engine;
    bool withIR;
    Answer ir;
    bool available;
    Answer ai;
    // Expected calls and source of the answer.
    bool irCalled, askedAvailable, aiCalled;
    const char* from;  // "ir", "ai", "classic", "none"
  };
  const std::vector<Row> rows = {
      {"classic skips ir and network", true, "classic", true, kMask, true, kMask, false, false, false, "classic"},
      {"ai skips ir, does not ask", true, "ai", true, kMask, false, kMask, false, false, true, "ai"},
      {"ai failing falls back to classic", true, "ai", true, kMask, false, kNone, false, false, true, "classic"},
      {"automatic takes ir first", true, "", true, kMask, true, kMask, true, false, false, "ir"},
      {"automatic: ir unusable, network available", true, "", true, kNone, true, kMask, true, true, true, "ai"},
      {"automatic: ir unusable, network unavailable", true, "", true, kNone, false, kMask, true, true, false, "classic"},
      {"automatic without IR plane", true, "", false, kMask, true, kMask, false, true, true, "ai"},
      {"automatic, network without mask", true, "", false, kNone, true, kNone, false, true, true, "classic"},
      {"unknown engine acts as automatic", true, "experimental", true, kMask, true, kMask, true, false, false, "ir"},
      {"engine compared byte for byte", true, "Classic", true, kMask, true, kMask, true, false, false, "ir"},
      {"ir mask of the wrong length is no mask", true, "", true, kWrongLength, true, kMask, true, true, true, "ai"},
      {"network mask of the wrong length is no mask", true, "ai", false, kNone, true, kWrongLength, false, false, true, "classic"},
      {"auto off runs no engine", false, "", true, kMask, true, kMask, false, false, false, "none"},
  };
  const int W = 24, H = 20;
  auto p = Flat(W, H, 1, 1, 1);
  Paint(*p, 10, 10, 1, 1, {0.3f, 0.3f, 0.3f});
  const std::set<Pt> classic = Block(9, 9, 3, 3);
  const auto answer = [&](Answer a, Pt px) -> std::optional<DefectMask> {
    if (a == kNone) return std::nullopt;
    DefectMask m(a == kWrongLength ? W * H - 1 : W * H, 0);
    m[static_cast<size_t>(px.second) * W + px.first] = 1;
    return m;
  };
  for (const auto& row : rows) {
    auto pic = p->Clone();
    if (row.withIR) pic->IR.assign(W * H, 1.0f);
    bool irCalled = false, asked = false, aiCalled = false;
    double gotS = -1, gotIRS = -1, gotIRM = -1;
    DustEngines e;
    e.ir = [&](const RGB& q, double s, double m) {
      EXPECT_EQ(&q, pic.get());
      irCalled = true;
      gotIRS = s;
      gotIRM = m;
      return answer(row.ir, {1, 1});
    };
    e.aiAvailable = [&] {
      asked = true;
      return row.available;
    };
    e.ai = [&](const RGB& q, double s, const DustOptions& o) {
      EXPECT_EQ(&q, pic.get());
      EXPECT_EQ(o.Engine, row.engine);
      aiCalled = true;
      gotS = s;
      return answer(row.ai, {2, 2});
    };
    DustOptions o;
    o.Auto = row.autoOn;
    o.Engine = row.engine;
    o.Sensitivity = 0;  // stored 0: the network gets 0.5, the ir engine 0
    o.MaxSize = -2;
    o.Spots = {{0.75, 0.25, 0}};  // pixel (18, 5)
    const DefectMask m = dustMaskWith(*pic, o, e);
    EXPECT_EQ(irCalled, row.irCalled) << row.name;
    EXPECT_EQ(asked, row.askedAvailable) << row.name;
    EXPECT_EQ(aiCalled, row.aiCalled) << row.name;
    if (irCalled) {
      EXPECT_EQ(gotIRS, 0) << row.name;
      EXPECT_EQ(gotIRM, -2) << row.name;
    }
    if (aiCalled) {
      EXPECT_EQ(gotS, 0.5) << row.name;
    }
    std::set<Pt> want = {{18, 5}, {17, 5}, {19, 5}, {18, 4}, {18, 6}};  // the spot
    const std::string from = row.from;
    if (from == "ir") want.insert({1, 1});
    if (from == "ai") want.insert({2, 2});
    if (from == "classic") want.merge(std::set<Pt>(classic));
    EXPECT_EQ(setPixels(m, W), want) << row.name;
  }
}

// ---- Bad input -----------------------------------------------------------------

TEST(DustMaskBadInput, AnswersAMaskOfThePictureSize) {
  // Many small pictures: two workers keep thread start-up from dominating.
  base::ScopedProcessorCount pin(2);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Row {
    const char* name;
    int W, H;
    std::vector<float> pix;  // empty: a flat picture of W x H
    size_t wantSize;
  };
  std::vector<float> nanPix(3 * 20 * 20, 1.0f), infPix(3 * 20 * 20, 1.0f), allNaN(3 * 20 * 20, nan);
  nanPix[3 * 55] = nan;
  nanPix[3 * 210 + 1] = nan;
  infPix[3 * 77] = inf;
  infPix[3 * 300 + 2] = -inf;
  const std::vector<Row> rows = {
      {"0x0", 0, 0, {}, 0},
      {"1x1", 1, 1, {}, 1},
      {"1x1 dark", 1, 1, {0.1f, 0.1f, 0.1f}, 1},
      {"one row", 30, 1, {}, 30},
      {"one column", 1, 30, {}, 30},
      {"negative sides", -3, -4, {}, 0},
      {"NaN samples", 20, 20, nanPix, 400},
      {"all NaN", 20, 20, allNaN, 400},
      {"infinite samples", 20, 20, infPix, 400},
      {"short Pix", 20, 20, std::vector<float>(100, 0.5f), 400},
      {"long Pix", 4, 4, std::vector<float>(100, 0.5f), 16},
  };
  for (const auto& row : rows) {
    RGB pic;
    pic.W = row.W;
    pic.H = row.H;
    if (row.pix.empty() && row.W > 0 && row.H > 0) {
      pic.Pix.assign(3 * static_cast<size_t>(row.W) * row.H, 1.0f);
    } else {
      pic.Pix.assign(row.pix.begin(), row.pix.end());
    }
    for (const char* engine : {"", "ai", "classic"}) {
      DustOptions o = AutoOn(kNaN, kNaN);
      o.Engine = engine;
      o.Spots = {{0.5, 0.5, 0}};
      const DefectMask m = DustMask(pic, o);
      ASSERT_EQ(m.size(), row.wantSize) << row.name;
      if (row.wantSize > 0) {
        // The spot is painted whatever the samples hold.
        const size_t centre = static_cast<size_t>(pic.H / 2) * pic.W + pic.W / 2;
        EXPECT_EQ(m[centre], 1) << row.name;
      }
      for (uint8_t b : m) ASSERT_LE(b, 1) << row.name;
    }
  }
}

TEST(DustMaskBadInput, WrongSizedPixGetsOnlyTheSpots) {
  RGB pic;
  pic.W = 10;
  pic.H = 10;
  pic.Pix.assign(150, 0.0f);  // half a picture, all dark
  DustOptions o = AutoOn();
  EXPECT_EQ(DustMask(pic, o), DefectMask(100, 0));
  o.Spots = {{0.5, 0.5, 0}};
  EXPECT_EQ(setPixels(DustMask(pic, o), 10), (std::set<Pt>{{5, 5}, {4, 5}, {6, 5}, {5, 4}, {5, 6}}));
}

TEST(DustMaskBadInput, ExtremeSettings) {
  // Many small pictures: two workers keep thread start-up from dominating.
  base::ScopedProcessorCount pin(2);
  auto p = testutil::Random(30, 25, 5, 0.0f, 1.0f);
  for (double s : {kInf, -kInf, kNaN, 1e300, 5.0}) {
    for (double m : {kInf, -kInf, kNaN, 1e300, 1e-300}) {
      const DefectMask got = DustMask(*p, AutoOn(s, m));
      ASSERT_EQ(got.size(), 750u) << s << " " << m;
    }
  }
}

TEST(DustMaskBadInput, RandomPicturesAreRepeatable) {
  // Many small pictures: two workers keep thread start-up from dominating.
  base::ScopedProcessorCount pin(2);
  std::mt19937 rng(99);
  for (int k = 0; k < 30; ++k) {
    const int W = 1 + static_cast<int>(rng() % 40), H = 1 + static_cast<int>(rng() % 40);
    auto p = testutil::Random(W, H, static_cast<uint32_t>(rng()), -0.2f, 1.5f);
    DustOptions o = AutoOn(static_cast<double>(rng() % 1000) / 800.0, static_cast<double>(rng() % 1000) / 5000.0);
    for (int i = 0; i < static_cast<int>(rng() % 3); ++i) {
      o.Spots.push_back({static_cast<double>(rng() % 300) / 200.0 - 0.25, static_cast<double>(rng() % 300) / 200.0 - 0.25,
                         static_cast<double>(rng() % 100) / 400.0});
    }
    const DefectMask a = DustMask(*p, o);
    ASSERT_EQ(a.size(), static_cast<size_t>(W) * H);
    EXPECT_EQ(DustMask(*p, o), a) << W << "x" << H;
  }
}

}  // namespace
}  // namespace pelorin::imgproc
