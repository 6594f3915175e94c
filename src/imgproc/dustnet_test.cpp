#include "imgproc/dustnet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/cpu.h"
#include "base/error.h"
#include "imgproc/testing/models.h"
#include "imgproc/testutil.h"

namespace pelorin::imgproc {
namespace {

using testing::FailingModel;
using testing::ModelShape;
using testing::ScriptedModel;

constexpr size_t kPlane = size_t(kDustTile) * kDustTile;
const ModelShape kDustShape{"dust", 3, 1, 1};
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

std::string oracle() { return std::string(PELORIN_SOURCE_DIR) + "/testdata/imgproc/dustnet_oracle.py"; }

// Runs the oracle of kind over dir; fails the test when it does not run.
std::string runOracle(const std::string& kind, const testutil::TempDir& dir) {
  const std::string out =
      pelorin::testutil::output("/usr/bin/python3 '" + oracle() + "' " + kind + " '" + dir.path() + "' 2>&1; echo rc=$?");
  EXPECT_NE(out.find("rc=0"), std::string::npos) << "python3 with numpy, scipy and OpenCV is needed (make setup)\n" << out;
  return out;
}

// A W x H picture whose three channels rise strictly from left to right
// (0.1 at the left edge, 0.9 at the right), the same on every row.
RGBPtr ramp(int W, int H) {
  auto p = NewRGB(W, H);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      const float v = W == 1 ? 0.5f : float(0.1 + 0.8 * x / (W - 1));
      for (int c = 0; c < 3; ++c) p->Pix[(size_t(y) * W + x) * 3 + c] = v;
    }
  }
  return p;
}

// What a tile of a rising picture shows about where it lies: on its first
// core row, whether the picture's left edge is mirrored at the core's start
// (samples 63 and 64 equal) and the core offset of its right edge (the
// first later pair of equal neighbours, at 64 + r - 1 and 64 + r), 0 when
// none. A picture narrower than a core, scaled to width w, shows r = w.
struct Seen {
  bool left = false;
  int right = 0;
};
Seen seenIn(std::span<const float> input) {
  const float* row = input.data() + size_t(kDustMargin) * kDustTile;
  Seen s;
  s.left = row[kDustMargin - 1] == row[kDustMargin];
  for (int j = kDustMargin + 1; j < kDustTile && s.right == 0; ++j) {
    if (row[j] == row[j - 1]) s.right = j - kDustMargin;
  }
  return s;
}

// Checks that the calls seen, in order, are the tiles of one row of tiles
// at each of the widths in turn: ceil(w / 1920) tiles each, of which one
// starts at the picture's left edge and one ends at its right edge.
void expectWidths(const std::vector<Seen>& seen, const std::vector<int>& widths, const std::string& what) {
  size_t total = 0;
  for (int w : widths) total += size_t((w + kDustCore - 1) / kDustCore);
  ASSERT_EQ(seen.size(), total) << what << ": tiles inferred";
  size_t at = 0;
  for (int w : widths) {
    const size_t k = size_t((w + kDustCore - 1) / kDustCore);
    const int r = w - int(k - 1) * kDustCore;
    int lefts = 0, rights = 0;
    for (size_t i = at; i < at + k; ++i) {
      lefts += seen[i].left;
      rights += seen[i].right == r;
    }
    EXPECT_EQ(lefts, 1) << what << ": width " << w;
    EXPECT_EQ(rights, 1) << what << ": width " << w;
    at += k;
  }
}

// A model that notes what each tile shows and answers zeros.
struct WidthModel {
  std::vector<Seen> seen;
  ScriptedModel model{[this](std::span<const float> in, int w, int h, int) {
                        seen.push_back(seenIn(in));
                        return std::vector<float>(size_t(w) * h, 0.0f);
                      },
                      kDustShape, false};
  DustLoader loader() {
    return [this](std::string_view) -> Model* { return &model; };
  }
};

// ---- Thresholds and sizes ---------------------------------------------------

TEST(DustNet, ThresholdsBySensitivity) {
  struct Case {
    double s, high, low;
  };
  const Case cases[] = {
      {0.05, 4.595, -0.634}, {0.25, 1.735, -0.859}, {0.5, 0.619, -1.222}, {0.75, -0.201, -1.677},
      {1, -1.099, -2.344},
      // p clamped to 0.99 and 0.01; q floored at 0.05.
      {0, 4.595, -0.634},    {2, -4.595, -2.944},
  };
  // To three decimals (ln(0.0875 / 0.9125) = -2.34455 is listed as -2.344).
  for (const Case& c : cases) {
    const auto t = detail::dustThresholds(c.s);
    EXPECT_NEAR(t.high, c.high, 1e-3) << "s " << c.s;
    EXPECT_NEAR(t.low, c.low, 1e-3) << "s " << c.s;
  }
}

TEST(DustNet, DilationByLongEdge) {
  const std::pair<int, int64_t> cases[] = {{100, 1}, {3000, 1}, {5000, 2}, {7500, 2}, {10000, 3}, {15000, 5}};
  for (const auto& [longEdge, want] : cases) EXPECT_EQ(detail::dustDilation(longEdge), want) << longEdge;
}

// ---- Scales ---------------------------------------------------------------------

// Pictures two rows high keep every scale to one row of tiles; the 8000 px
// one costs ten tiles, a full 8000 x 8000 picture would cost 55.
TEST(DustNet, ScalesTheNetworkSees) {
  base::ScopedProcessorCount pin(3);
  struct Case {
    int longEdge;
    std::vector<int> widths;
  };
  const Case cases[] = {
      {1000, {1000}}, {1199, {1199}}, {1200, {1200, 600}}, {5000, {5000, 2500}}, {8000, {5000, 2500, 8000}},
  };
  for (const Case& c : cases) {
    WidthModel m;
    const auto p = ramp(c.longEdge, 2);
    const auto L = detail::dustProbNet(*p, "", m.loader());
    ASSERT_TRUE(L.has_value()) << c.longEdge;
    EXPECT_EQ(L->size(), size_t(c.longEdge) * 2);
    expectWidths(m.seen, c.widths, "long edge " + std::to_string(c.longEdge));
    // The list the tools read is the one the engine runs.
    EXPECT_EQ(dustScales(c.longEdge), c.widths) << c.longEdge;
  }
}

TEST(DustNet, CropScales) {
  struct Case {
    const char* name;
    int cropLong, frameLong;
    std::vector<int> widths;  // empty: none
  };
  const Case cases[] = {
      {"100 of 6000: 83, 42 skipped, full size", 100, 6000, {83, 100}},
      {"100 of 1000: full size only", 100, 1000, {100}},
      {"100 of 3000: half scale below 64", 100, 3000, {100}},
      {"200 of 2000: full and half", 200, 2000, {200, 100}},
      {"40 of 1000: every scale below 64", 40, 1000, {}},
      {"frame of 0 px", 100, 0, {}},
  };
  for (const Case& c : cases) {
    WidthModel m;
    const auto crop = ramp(c.cropLong, 3);
    const auto Q = detail::dustProbCrop(*crop, "", c.frameLong, m.loader());
    if (c.widths.empty()) {
      EXPECT_FALSE(Q.has_value()) << c.name;
      EXPECT_TRUE(m.seen.empty()) << c.name;
      continue;
    }
    ASSERT_TRUE(Q.has_value()) << c.name;
    EXPECT_EQ(Q->size(), size_t(c.cropLong) * 3) << c.name;
    expectWidths(m.seen, c.widths, c.name);
  }
}

// The logits are the largest over the scales, each brought back to the
// picture's size: a model answering its input's red plane gives, at a
// pixel, the larger of the two scales' resized answers.
TEST(DustNet, ScalesMeetByTheirMaximum) {
  ScriptedModel model([](std::span<const float> in, int w, int h, int) {
    return std::vector<float>(in.begin(), in.begin() + std::ptrdiff_t(w) * h);
  }, kDustShape, false);
  auto p = testutil::Random(1300, 40, 5, 0.05f, 1.0f);
  const DustLoader load = [&](std::string_view) -> Model* { return &model; };
  const auto L = detail::dustProbNet(*p, "", load);
  ASSERT_TRUE(L.has_value());
  const auto full = probAt(model, *p);
  auto halfPic = p->FitLongEdge(650);
  const auto half = probAt(model, *halfPic);
  ASSERT_TRUE(full && half);
  Plane want = *full;
  maxInto(want, resizePlane(*half, halfPic->W, halfPic->H, p->W, p->H), p->W, p->H);
  EXPECT_EQ(*L, want);
}

// ---- Tiles ---------------------------------------------------------------------

// Every tile's input against numpy: symmetric padding, log2, less the
// channel means. One-pixel and odd pictures mirror many times; the two long
// ones have a second tile whose core runs past the picture's end.
TEST(DustNet, TileInputsMatchNumpy) {
  base::ScopedProcessorCount pin(4);  // three builders
  struct Case {
    int W, H;
  };
  const Case cases[] = {{1, 1}, {31, 31}, {63, 23}, {2100, 37}, {29, 1990}};
  testutil::TempDir dir;
  std::ostringstream list;
  std::map<int, int> tilesOf;
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    const auto p = testutil::Random(c.W, c.H, uint32_t(100 + k), 0.05f, 1.0f);
    // Samples at and below the log floor (1e-4): black, a tiny value, just under.
    const float low[] = {0.0f, 1e-6f, 9e-5f};
    for (size_t i = 0; i < std::size(low) && 3 * i < p->Pix.size(); ++i) p->Pix[p->Pix.size() - 1 - 3 * i] = low[i];
    testutil::WriteRaw(dir / ("pic" + std::to_string(k) + ".bin"), p->Pix);
    list << k << ' ' << c.W << ' ' << c.H << '\n';
    int j = 0;
    ScriptedModel model([&](std::span<const float> in, int w, int h, int) {
      testutil::WriteRaw(dir / ("tile" + std::to_string(k) + "_" + std::to_string(j++) + ".bin"),
                         std::vector<float>(in.begin(), in.end()));
      return std::vector<float>(size_t(w) * h, 0.0f);
    }, kDustShape, false);
    ASSERT_TRUE(probAt(model, *p).has_value());
    tilesOf[int(k)] = j;
  }
  pelorin::testutil::writeFile(dir / "cases.txt", list.str());
  std::istringstream out(runOracle("tiles", dir));
  std::map<int, std::set<std::pair<int, int>>> origins;
  int lines = 0;
  for (std::string line; std::getline(out, line);) {
    std::istringstream in(line);
    int k, j, tx, ty;
    double err;
    if (!(in >> k >> j >> tx >> ty >> err)) continue;
    ++lines;
    EXPECT_LE(err, 1e-6) << "picture " << k << " tile " << j << " at " << tx << "," << ty;
    EXPECT_TRUE(origins[k].insert({tx, ty}).second) << "picture " << k << ": origin " << tx << "," << ty << " twice";
  }
  EXPECT_EQ(lines, 7);
  EXPECT_EQ(tilesOf[3], 2);
  EXPECT_EQ(origins[3], (std::set<std::pair<int, int>>{{0, 0}, {1920, 0}}));
  EXPECT_EQ(origins[4], (std::set<std::pair<int, int>>{{0, 0}, {0, 1920}}));
}

// Each pixel takes the logit of the tile whose core holds it, from its own
// place in that tile. Red rises from left to right and green from top to
// bottom, so a tile's mirrored edges tell which tile it is; the model
// answers (tile - 3) * 2^22 + the place in the core, exact in float.
TEST(DustNet, EveryPixelComesFromItsOwnCore) {
  base::ScopedProcessorCount pin(3);
  const int W = 3900, H = 2000;  // 3 x 2 tiles, the last ones cut
  auto p = NewRGB(W, H);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      float* s = p->Pix.data() + (size_t(y) * W + x) * 3;
      s[0] = 0.1f + float(x) * 2e-4f;
      s[1] = 0.1f + float(y) * 4e-4f;
      s[2] = 0.5f;
    }
  }
  ScriptedModel model([&](std::span<const float> in, int w, int h, int) {
    const Seen across = seenIn(in);
    // Down the first core column of green, as a row.
    std::vector<float> column(kDustTile);
    for (int y = 0; y < kDustTile; ++y) column[size_t(y)] = in[kPlane + size_t(y) * kDustTile + kDustMargin];
    std::vector<float> asRow(size_t(kDustTile) * (kDustMargin + 1));
    std::copy(column.begin(), column.end(), asRow.begin() + std::ptrdiff_t(kDustMargin) * kDustTile);
    const Seen down = seenIn(asRow);
    const int col = across.left ? 0 : across.right == W - 2 * kDustCore ? 2 : 1;
    const int row = down.left ? 0 : 1;
    const float tile = float(row * 3 + col - 3) * 4194304.0f;
    std::vector<float> out(size_t(w) * h, 1e9f);
    for (int y = 0; y < kDustCore; ++y) {
      for (int x = 0; x < kDustCore; ++x) {
        out[size_t(y + kDustMargin) * w + x + kDustMargin] = tile + float(x + kDustCore * y);
      }
    }
    return out;
  }, kDustShape, false);
  const auto L = probAt(model, *p);
  ASSERT_TRUE(L.has_value());
  EXPECT_EQ(model.CallCount(), 6);
  size_t bad = 0;
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      const int tile = (y / kDustCore) * 3 + x / kDustCore;
      const float want = float(tile - 3) * 4194304.0f + float(x % kDustCore + kDustCore * (y % kDustCore));
      bad += (*L)[size_t(y) * W + x] != want;
    }
  }
  EXPECT_EQ(bad, 0u);
}

// ---- Plane helpers ----------------------------------------------------------

TEST(DustNet, ResizePlaneMatchesOpenCV) {
  struct Case {
    int w, h, W, H;
  };
  const Case cases[] = {{7, 5, 13, 11}, {13, 11, 7, 5}, {1, 1, 4, 3}, {5, 1, 9, 2}, {300, 200, 1000, 667}, {1000, 667, 300, 200}};
  testutil::TempDir dir;
  std::ostringstream list;
  std::vector<Plane> planes;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-6, 6);
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    Plane q(size_t(c.w) * c.h);
    for (float& v : q) v = u(rng);
    planes.push_back(q);
    testutil::WriteRaw(dir / ("plane" + std::to_string(k) + ".bin"), q);
    list << k << ' ' << c.w << ' ' << c.h << ' ' << c.W << ' ' << c.H << '\n';
  }
  pelorin::testutil::writeFile(dir / "cases.txt", list.str());
  runOracle("resize", dir);
  for (int procs : {1, 3}) {
    base::ScopedProcessorCount pin(procs);
    for (size_t k = 0; k < std::size(cases); ++k) {
      const Case& c = cases[k];
      const auto want = testutil::ReadRaw<float>(dir / ("resized" + std::to_string(k) + ".bin"));
      const Plane got = resizePlane(planes[k], c.w, c.h, c.W, c.H);
      ASSERT_EQ(got.size(), want.size()) << k;
      // OpenCV keeps source positions in float: up to half a unit in the
      // last place of the position, times neighbour differences up to 12.
      const double tol = 1e-5 + 12 * 0x1p-24 * std::max(c.w, c.h);
      for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], tol) << "case " << k << " at " << i;
    }
  }
  // The same size answers the plane itself; a plane of the wrong length,
  // zeros.
  EXPECT_EQ(resizePlane(planes[0], 7, 5, 7, 5), planes[0]);
  EXPECT_EQ(resizePlane(planes[0], 6, 5, 3, 2), Plane(6, 0.0f));
}

TEST(DustNet, MaxInto) {
  Plane a = {1, -2, 3, kNaN, 0, 7};
  maxInto(a, {0, 5, 3, 1, -1, 9}, 3, 2);
  EXPECT_EQ(a[0], 1);
  EXPECT_EQ(a[1], 5);
  EXPECT_EQ(a[2], 3);
  EXPECT_EQ(a[4], 0);
  EXPECT_EQ(a[5], 9);
  const Plane before = a;
  maxInto(a, {100, 100}, 3, 2);  // wrong length: nothing
  EXPECT_EQ(a[5], before[5]);
}

// hysteresis against scipy.ndimage.label (a 3 x 3 block of ones: eight
// neighbours), keeping the components that hold a confident pixel; thin
// pictures and every density from sparse to solid.
TEST(DustNet, HysteresisMatchesScipyLabel) {
  struct Case {
    int W, H;
    double possible, confident;  // shares of 1 and 2
  };
  const Case cases[] = {{1, 1, 0, 1},       {1, 1, 1, 0},        {7, 1, 0.6, 0.2},    {1, 9, 0.6, 0.2},
                        {40, 30, 0.3, 0.02}, {40, 30, 0.5, 0.01}, {64, 48, 0.45, 0.005}, {33, 17, 0.9, 0.001}};
  testutil::TempDir dir;
  std::ostringstream list;
  std::vector<std::vector<uint8_t>> seeds;
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(0, 1);
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    std::vector<uint8_t> s(size_t(c.W) * c.H);
    for (auto& b : s) {
      const double r = u(rng);
      b = r < c.confident ? 2 : r < c.confident + c.possible ? 1 : 0;
    }
    seeds.push_back(s);
    testutil::WriteRaw(dir / ("seeds" + std::to_string(k) + ".u8"), s);
    list << k << ' ' << c.W << ' ' << c.H << '\n';
  }
  pelorin::testutil::writeFile(dir / "cases.txt", list.str());
  runOracle("hysteresis", dir);
  for (int procs : {1, 3}) {
    base::ScopedProcessorCount pin(procs);
    for (size_t k = 0; k < std::size(cases); ++k) {
      std::vector<uint8_t> got = seeds[k];
      hysteresis(got, cases[k].W, cases[k].H);
      EXPECT_EQ(got, testutil::ReadRaw<uint8_t>(dir / ("want" + std::to_string(k) + ".u8"))) << "case " << k;
    }
  }
}

TEST(DustNet, HysteresisByHand) {
  struct Case {
    const char* name;
    int W, H;
    std::vector<uint8_t> seeds, want;
  };
  const std::vector<Case> cases = {
      {"diagonal touch is kept", 3, 3, {2, 0, 0, 0, 1, 0, 0, 0, 1}, {1, 0, 0, 0, 1, 0, 0, 0, 1}},
      {"possible alone is dropped", 3, 2, {1, 1, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}},
      {"no wrap between rows", 3, 2, {0, 0, 2, 1, 0, 0}, {0, 0, 1, 0, 0, 0}},
      {"wrong length left alone", 3, 3, {2, 1}, {2, 1}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> got = c.seeds;
    hysteresis(got, c.W, c.H);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// ---- Failures --------------------------------------------------------------------

TEST(DustNet, FailuresGiveNoneWithoutHanging) {
  auto wide = ramp(6000, 8);  // four tiles
  // A failing third tile: none, and nothing inferred after it, with one
  // builder and with several (whose built tiles are drained).
  for (int procs : {1, 2, 5}) {
    base::ScopedProcessorCount pin(procs);
    FailingModel model(3, nullptr, kDustShape);
    EXPECT_FALSE(probAt(model, *wide).has_value()) << procs;
    EXPECT_EQ(model.CallCount(), 3) << procs;
  }
  // dustProbNet on 1200 px: the first scale's failure is the answer's, a
  // later one only drops its scale.
  auto p = testutil::Random(1200, 30, 9, 0.05f, 1.0f);
  const auto red = [](std::span<const float> in, int w, int h, int) {
    return std::vector<float>(in.begin(), in.begin() + std::ptrdiff_t(w) * h);
  };
  ScriptedModel plain(red, kDustShape, false);
  const auto first = probAt(plain, *p);
  ASSERT_TRUE(first.has_value());
  {
    FailingModel model(1, red, kDustShape);
    EXPECT_FALSE(detail::dustProbNet(*p, "", [&](std::string_view) -> Model* { return &model; }).has_value());
  }
  {
    FailingModel model(2, red, kDustShape);
    const auto L = detail::dustProbNet(*p, "", [&](std::string_view) -> Model* { return &model; });
    ASSERT_TRUE(L.has_value());
    EXPECT_EQ(*L, *first);
  }
  // A network answering too little is a failed inference.
  ScriptedModel shortAnswer([](std::span<const float>, int, int, int) { return std::vector<float>(5); }, kDustShape);
  EXPECT_FALSE(probAt(shortAnswer, *p).has_value());
  // A network that cannot be loaded: none everywhere, with the name asked.
  std::vector<std::string> names;
  const DustLoader missing = [&](std::string_view name) -> Model* {
    names.emplace_back(name);
    throw base::Error("nn: no built-in model dust");
  };
  DustOptions o;
  o.Auto = true;
  o.Hair = "experimental";
  EXPECT_FALSE(detail::dustProbNet(*p, "v4b", missing).has_value());
  EXPECT_FALSE(detail::dustProbCrop(*p, "", 1200, missing).has_value());
  EXPECT_FALSE(detail::dustMaskAI(*p, 0.5, o, missing).has_value());
  EXPECT_EQ(names, (std::vector<std::string>{"v4b", "", "v4b"}));
}

// Pictures from files: tiny and odd sizes, NaN and infinite samples, NaN
// logits. The network path answers a mask of the picture's size (all set
// when the network is sure of every pixel, none when it is sure of none or
// answers NaN), or none for samples that do not fit the size.
TEST(DustNet, BadPicturesNeverCrash) {
  base::ScopedProcessorCount pin(2);
  enum Logit { kSure, kNever, kNaNLogit };
  struct Case {
    const char* name;
    int W, H;
    float sample;  // every sample; NaN or Inf for bad pictures
    Logit logit;
    bool wantMask;
    size_t wantSet;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {
      {"1x1 sure", 1, 1, 0.5f, kSure, true, 1},
      {"1x1 never", 1, 1, 0.5f, kNever, true, 0},
      {"31x31 sure", 31, 31, 0.5f, kSure, true, 961},
      {"63x63 sure", 63, 63, 0.5f, kSure, true, 3969},
      {"63x63 NaN logits", 63, 63, 0.5f, kNaNLogit, true, 0},
      {"NaN picture", 40, 40, kNaN, kSure, true, 1600},
      {"infinite picture", 40, 40, inf, kNever, true, 0},
      {"negative infinite picture", 40, 40, -inf, kSure, true, 1600},
  };
  for (const Case& c : cases) {
    auto p = NewRGB(c.W, c.H);
    std::fill(p->Pix.begin(), p->Pix.end(), c.sample);
    const float logit = c.logit == kSure ? 5.0f : c.logit == kNever ? -5.0f : kNaN;
    ScriptedModel model([&](std::span<const float>, int w, int h, int) { return std::vector<float>(size_t(w) * h, logit); },
                        kDustShape, false);
    const DustLoader load = [&](std::string_view) -> Model* { return &model; };
    const auto m = detail::dustMaskAI(*p, 0.5, DustOptions{}, load);
    ASSERT_EQ(m.has_value(), c.wantMask) << c.name;
    ASSERT_EQ(m->size(), size_t(c.W) * c.H) << c.name;
    EXPECT_EQ(size_t(std::count(m->begin(), m->end(), 1)), c.wantSet) << c.name;
  }
  // Samples that do not fit the size: none, and no network run.
  ScriptedModel model(nullptr, kDustShape, false);
  const DustLoader load = [&](std::string_view) -> Model* { return &model; };
  auto shortPix = NewRGB(20, 20);
  shortPix->Pix.pop_back();
  EXPECT_FALSE(detail::dustMaskAI(*shortPix, 0.5, DustOptions{}, load).has_value());
  EXPECT_FALSE(probAt(model, *shortPix).has_value());
  EXPECT_EQ(model.CallCount(), 0);
}

// ---- The whole path ------------------------------------------------------------

// A 300 x 200 negative with fine grain: a dark area left of x = 40, three
// dark specks and a faint curved hair 2 px wide. The network is sure of the
// specks, of a band along the dark side of the tonal edge, and of the
// hair's middle only; it is sure of nothing else.
TEST(DustNet, WholePathClearsTheEdgeAndExtendsTheHair) {
  const int W = 300, H = 200;
  auto p = NewRGB(W, H);
  std::mt19937 rng(2026);
  std::normal_distribution<float> grain(0, 0.003f);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      const float v = (x < 40 ? 0.3f : 0.8f) * (1 + grain(rng));
      for (int c = 0; c < 3; ++c) p->Pix[(size_t(y) * W + x) * 3 + c] = v;
    }
  }
  std::vector<uint8_t> sure(size_t(W) * H, 0);
  const auto darken = [&](int x, int y, float f) {
    for (int c = 0; c < 3; ++c) p->Pix[(size_t(y) * W + x) * 3 + c] *= f;
  };
  // Specks.
  const std::pair<int, int> specks[] = {{150, 40}, {200, 160}, {260, 170}};
  for (const auto& [sx, sy] : specks) {
    for (int y = sy - 1; y <= sy + 1; ++y) {
      for (int x = sx - 1; x <= sx + 1; ++x) {
        darken(x, y, 0.5f);
        sure[size_t(y) * W + x] = 1;
      }
    }
  }
  // The band on the dark side of the edge.
  for (int y = 20; y <= 180; ++y) {
    for (int x = 34; x <= 39; ++x) sure[size_t(y) * W + x] = 1;
  }
  // The hair: 18 % darker (a contrast of 0.29 in log2, below the 0.35 at
  // which a line running on beyond a tip counts), columns 80 to 240, the
  // network sure of columns 130 to 190 only.
  std::set<std::pair<int, int>> hair;
  for (int x = 80; x <= 240; ++x) {
    const int yc = int(std::lround(100 + 20 * std::sin((x - 80) / 30.0)));
    const int yn = int(std::lround(100 + 20 * std::sin((x + 1 - 80) / 30.0)));
    for (int y = std::min(yc, yn); y <= std::max(yc, yn) + 1; ++y) hair.insert({x, y});
  }
  for (const auto& [x, y] : hair) {
    darken(x, y, 0.82f);
    if (x >= 130 && x <= 190) sure[size_t(y) * W + x] = 1;
  }
  ScriptedModel model([&](std::span<const float>, int w, int h, int) {
    std::vector<float> out(size_t(w) * h, -5.0f);
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) {
        if (sure[size_t(y) * W + x] != 0) out[size_t(y + kDustMargin) * w + x + kDustMargin] = 5;
      }
    }
    return out;
  }, kDustShape, false);
  const DustLoader load = [&](std::string_view) -> Model* { return &model; };
  const auto m = detail::dustMaskAI(*p, 0.5, DustOptions{}, load);
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->size(), size_t(W) * H);
  const auto at = [&](int x, int y) { return (*m)[size_t(y) * W + x] != 0; };
  // The band is cleared as one-sided: nothing near the edge.
  size_t nearEdge = 0;
  for (int y = 0; y < H; ++y) {
    for (int x = 28; x <= 46; ++x) nearEdge += at(x, y);
  }
  EXPECT_EQ(nearEdge, 0u);
  // The specks stay, dilated by one pixel.
  for (const auto& [sx, sy] : specks) {
    for (int y = sy - 2; y <= sy + 2; ++y) {
      for (int x = sx - 2; x <= sx + 2; ++x) EXPECT_TRUE(at(x, y)) << "speck pixel " << x << "," << y;
    }
  }
  // The hair is extended beyond the part the network was sure of.
  size_t beyond = 0, found = 0;
  for (const auto& [x, y] : hair) {
    if (x >= 125 && x <= 195) continue;
    ++beyond;
    found += at(x, y);
  }
  EXPECT_GE(double(found), 0.8 * double(beyond)) << found << " of " << beyond << " hair pixels beyond the sure part";
  // Far from every drawn defect nothing is marked.
  size_t stray = 0;
  for (int y = 0; y < H; ++y) {
    for (int x = 50; x < W; ++x) {
      bool near = false;
      for (const auto& [sx, sy] : specks) near = near || (std::abs(x - sx) <= 6 && std::abs(y - sy) <= 6);
      for (int dy = -6; dy <= 6 && !near; ++dy) {
        for (int dx = -6; dx <= 6 && !near; ++dx) near = hair.count({x + dx, y + dy}) != 0;
      }
      stray += !near && at(x, y);
    }
  }
  EXPECT_EQ(stray, 0u);
}

// Without a dust file the network engine has no network: it is not
// available, and it answers no mask, so DustMask takes the classic engine.
TEST(DustNet, WithoutANetworkNothingRuns) {
  ::unsetenv("KV_DUST_MODEL");
  auto p = testutil::Random(80, 60, 3, 0.2f, 1.0f);
  EXPECT_FALSE(DustAIAvailable());
  EXPECT_FALSE(dustProbNet(*p, "").has_value());
  EXPECT_FALSE(dustProbNet(*p, "v4b").has_value());
  EXPECT_FALSE(dustProbCrop(*p, "", 1000).has_value());
  DustOptions o;
  o.Auto = true;
  EXPECT_FALSE(dustMaskAIWith(*p, 0.5, o).has_value());
}

}  // namespace
}  // namespace pelorin::imgproc
