/*
 * Exercises the plane filters in three ways: against planes computed by a Python script, against
 * windows and samples worked out by hand, and against inputs the filters must hand back unchanged.
 * The script comparison passes raw files through a temporary directory, where the index of a case
 * ties together its input file, its line in the case list and its expected output. The remaining
 * tests build small planes in memory and need no outside program.
 */
#include "imgproc/planes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/cpu.h"
#include "imgproc/testutil.h"

namespace pelorin::imgproc {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The fixed seed gives the same samples on each run; the default range keeps values within 3 in
// size, which the tolerance of the script comparison relies on.
Plane randomPlane(int W, int H, uint32_t seed, float lo = -3, float hi = 3) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  Plane p(static_cast<size_t>(W) * H);
  for (float& v : p) v = d(rng);
  return p;
}

struct Case {
  std::string kind;  // binomial3, box, gauss, max, min
  int W, H;
  // Cut to an int for the box, max and min radii; binomial3 ignores it.
  double arg;  // r, or sigma for gauss
};

// A kind that matches no other name runs the minimum filter, so a misspelt kind is not reported
// here.
Plane ours(const Case& c, const Plane& in) {
  const int r = static_cast<int>(c.arg);
  if (c.kind == "binomial3") return binomial3(in, c.W, c.H);
  if (c.kind == "box") return boxBlurF(in, c.W, c.H, r);
  if (c.kind == "gauss") return gaussPlane(in, c.W, c.H, c.arg);
  return minMaxPlane(in, c.W, c.H, r, c.kind == "max");
}

// Every filter against scipy.ndimage with edges repeated, on odd sizes,
// lines one pixel wide and radii wider than the picture, on 1 and 3
// processors (row bands cut differently).
TEST(Planes, MatchScipyNdimage) {
  const std::vector<Case> cases = {
      {"binomial3", 37, 23, 0}, {"binomial3", 1, 9, 0},  {"binomial3", 9, 1, 0},  {"box", 41, 29, 4},
      {"box", 41, 29, 12},      {"box", 7, 5, 12},       {"box", 1, 1, 3},        {"gauss", 53, 31, 2},
      {"gauss", 17, 40, 0.8},   {"gauss", 5, 3, 2.5},    {"max", 37, 23, 4},      {"min", 37, 23, 4},
      {"max", 6, 50, 9},        {"min", 50, 1, 100},     {"max", 64, 64, 1},
  };
  testutil::TempDir dir;
  std::ostringstream list;
  std::vector<Plane> inputs;
  for (size_t k = 0; k < cases.size(); ++k) {
    const auto& c = cases[k];
    inputs.push_back(randomPlane(c.W, c.H, static_cast<uint32_t>(k + 1)));
    testutil::WriteRaw(dir / ("in" + std::to_string(k) + ".bin"), inputs.back());
    list << c.kind << ' ' << c.W << ' ' << c.H << ' ' << c.arg << '\n';
  }
  pelorin::testutil::writeFile(dir / "cases.txt", list.str());
  const std::string script = std::string(PELORIN_SOURCE_DIR) + "/testdata/imgproc/planes_oracle.py";
  // The echo puts the script's exit status into the captured text, and 2>&1 adds its error output,
  // so a failed run shows its reason in the assertion message.
  const std::string out = pelorin::testutil::output("/usr/bin/python3 '" + script + "' '" + dir.path() + "' 2>&1; echo rc=$?");
  ASSERT_NE(out.find("rc=0"), std::string::npos) << "python3-scipy is needed (make setup)\n" << out;
  // The script has run once by now; both processor counts are held to the same expected planes.
  // The cut matters most to the box filter, whose column sums start afresh at each band's first
  // row.
  for (int procs : {1, 3}) {
    base::ScopedProcessorCount pc(procs);
    for (size_t k = 0; k < cases.size(); ++k) {
      const auto& c = cases[k];
      SCOPED_TRACE(c.kind + " " + std::to_string(c.W) + "x" + std::to_string(c.H) + " arg " + std::to_string(c.arg) +
                   " on " + std::to_string(procs));
      const auto want = testutil::ReadRaw<float>(dir / ("out" + std::to_string(k) + ".bin"));
      const Plane got = ours(c, inputs[k]);
      // Must hold before the loop below indexes both planes by got's size.
      ASSERT_EQ(got.size(), want.size());
      // Extremes pick samples: exact. The weighted sums are in float here
      // and in double in scipy: a few float roundings of values up to 3.
      const double tol = c.kind == "max" || c.kind == "min" ? 0 : 4e-6;
      for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], tol) << "at " << i;
    }
  }
}

TEST(Planes, NaNReachesEveryOutputWhoseWindowHoldsIt) {
  const int W = 15, H = 11;
  Plane p(static_cast<size_t>(W) * H, 1.0f);
  // The NaN sits at x = 7, y = 5, so even the widest window here, radius 3, touches only columns 4
  // to 10 and rows 2 to 8, leaving clean samples on all sides. Those past it show that the box's
  // running sums recover once the NaN leaves the window.
  p[5 * W + 7] = kNaN;
  struct Row {
    const char* name;
    Plane out;
    int r;  // window radius
  };
  // For gauss the radius is ceil(3 * sigma), so sigma 1 gives 3.
  const std::vector<Row> rows = {
      {"binomial3", binomial3(p, W, H), 1}, {"box 2", boxBlurF(p, W, H, 2), 2}, {"gauss 1", gaussPlane(p, W, H, 1), 3},
      {"max 2", minMaxPlane(p, W, H, 2, true), 2}, {"min 3", minMaxPlane(p, W, H, 3, false), 3},
  };
  for (const auto& row : rows) {
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) {
        const bool inside = std::abs(x - 7) <= row.r && std::abs(y - 5) <= row.r;
        EXPECT_EQ(std::isnan(row.out[static_cast<size_t>(y) * W + x]), inside) << row.name << " at " << x << "," << y;
      }
    }
  }
}

TEST(Planes, WrongSizesAndZeroRadiiAnswerTheInput) {
  const Plane p = randomPlane(6, 4, 9);
  // 23 samples where 6 x 4 needs 24.
  const Plane shortPlane(p.begin(), p.end() - 1);
  EXPECT_EQ(binomial3(shortPlane, 6, 4), shortPlane);
  EXPECT_EQ(boxBlurF(shortPlane, 6, 4, 2), shortPlane);
  EXPECT_EQ(gaussPlane(shortPlane, 6, 4, 2), shortPlane);
  EXPECT_EQ(minMaxPlane(shortPlane, 6, 4, 2, true), shortPlane);
  EXPECT_EQ(binomial3(p, 0, 4), p);
  EXPECT_EQ(boxBlurF(p, 6, 4, 0), p);
  EXPECT_EQ(gaussPlane(p, 6, 4, 0), p);
  EXPECT_EQ(gaussPlane(p, 6, 4, std::nan("")), p);
  EXPECT_EQ(minMaxPlane(p, 6, 4, -1, false), p);
}

TEST(Planes, BilinearF) {
  const int W = 3, H = 2;
  const Plane p = {0, 1, 4,  //
                   2, 5, 8};
  struct Row {
    double x, y;
    float want;
  };
  // At (1.25, 0.75) the top pair gives 1 + 3 * 0.25 = 1.75, the bottom 5 + 3 * 0.25 = 5.75, and
  // the mix 1.75 + 4 * 0.75 = 4.75. At x = 2 the cell would need column 3, so the fill -7 comes
  // back.
  const std::vector<Row> rows = {
      {0, 0, 0},          {1, 0, 1},       {0.5, 0, 0.5},  {0, 0.5, 1},    {0.5, 0.5, 2},   {1.25, 0.75, 4.75},
      {1.999, 0.999, 7.993},  // the last whole cell
      {2, 0, -7},         {0, 1, -7},      {-0.001, 0, -7},  // the cell must lie inside
      {std::nan(""), 0, -7}, {std::numeric_limits<double>::infinity(), 0, -7}, {-1e300, 0, -7},
  };
  for (const auto& r : rows) {
    EXPECT_NEAR(bilinearF(p, W, H, r.x, r.y, -7), r.want, 2e-3) << r.x << "," << r.y;
  }
  // A NaN fill needs isnan, since NaN compares unequal even to itself.
  EXPECT_TRUE(std::isnan(bilinearF(p, W, H, 5, 5, kNaN)));
}

TEST(Planes, GaussTapsSumToOneAndKeepAFlatPlane) {
  const int W = 40, H = 30;
  const Plane flat(static_cast<size_t>(W) * H, 0.375f);
  // The radii are 2, 6 and 21; the last window, 43 taps, is wider than the picture, so repeated
  // edge samples must carry their full weight.
  for (double sigma : {0.5, 2.0, 7.0}) {
    for (float v : gaussPlane(flat, W, H, sigma)) ASSERT_NEAR(v, 0.375f, 1e-6) << sigma;
  }
  for (float v : boxBlurF(flat, W, H, 12)) ASSERT_NEAR(v, 0.375f, 1e-7);
}

}  // namespace
}  // namespace pelorin::imgproc
