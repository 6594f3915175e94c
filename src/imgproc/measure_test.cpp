/*
 * Checks the measurements against three kinds of reference: pictures painted in code whose answer
 * follows by arithmetic, charts drawn by ImageMagick, and Python scripts that recompute the same
 * formula with numpy or OpenCV. The small helpers build the pictures, and table tests run named
 * cases through one measurement at a time. The Python tests pass data through raw files in a
 * temporary directory, so script and C++ loop must agree on the order of the values. The last two
 * tests run the measurements together, feeding the detected base into the later ones, once to
 * compare processor counts and once on damaged pictures.
 */
#include "imgproc/measure.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <sstream>

#include "base/cpu.h"
#include "imgproc/measuretest.h"

namespace pelorin::imgproc {
namespace {

using testutil::Fill;
using testutil::Flat;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(LuminanceLog, WeightsAndFloor) {
  auto p = NewRGB(5, 1);
  p->Pix = {1, 1, 1, 0.4f, 0.2f, 0.8f, 0, 0, 0, -1, -1, -1, kNaN, 0.5f, 0.5f};
  const auto l = luminanceLog(*p);
  ASSERT_EQ(l.size(), 5u);
  EXPECT_EQ(l[0], 0.0f);
  EXPECT_EQ(l[1], static_cast<float>(std::log(0.25 * 0.4f + 0.5 * 0.2f + 0.25 * 0.8f)));
  const float floor = static_cast<float>(std::log(0.00001));
  EXPECT_EQ(l[2], floor);
  // A negative sum must meet the same floor as zero, since its logarithm would otherwise be NaN
  // and look like a bad sample.
  EXPECT_EQ(l[3], floor);
  EXPECT_TRUE(std::isnan(l[4]));
}

TEST(TrimEdges, Table) {
  struct Case {
    std::vector<double> p;
    int n;
    double t;
    int first, end;
  };
  // In the third row n is 2. From the left, the 1 at index 1 is followed by a 0, so the first pair
  // starts at index 3. From the right, the 1 at index 8 stands alone and the pair at 5 and 6 ends
  // the range, which gives 7 because the end is exclusive.
  const Case cases[] = {
      {{1, 1, 1, 1, 1}, 2, 0.5, 0, 5},               // all above
      {{0, 0, 0, 0}, 2, 0.5, 4, 4},                  // all below
      {{0, 1, 0, 1, 1, 1, 1, 0, 1, 0}, 2, 0.5, 3, 7},  // lone entries cut off at both ends
      {{0, 0, 1, 1, 1, 0, 1}, 3, 0.5, 2, 5},         // the last entry alone is a band to the end... but ends short
      {{0.5, 0.5, 0.49}, 2, 0.5, 0, 2},               // at the threshold counts
      {{}, 2, 0.5, 0, 0},
  };
  for (const Case& c : cases) {
    const auto [f, e] = trimEdges(c.p, c.n, c.t);
    // The cases carry no name, so the profile itself labels a failure.
    std::ostringstream name;
    for (double v : c.p) name << v << ' ';
    EXPECT_EQ(f, c.first) << name.str();
    EXPECT_EQ(e, c.end) << name.str();
  }
}

// Straight dark lines on grey, drawn by ImageMagick and turned clockwise by
// `turn` degrees.
RGBPtr chart(const testutil::TempDir& dir, double turn) {
  std::ostringstream a;
  a << "-size 1200x800 xc:gray70 -stroke black -strokewidth 4";
  // Five horizontal lines (y = 100 to 700) and five vertical ones (x = 150 to 1050) cross in a
  // grid that stays clear of the picture's border.
  for (int y = 100; y <= 700; y += 150) a << " -draw \"line 100," << y << " 1100," << y << "\"";
  for (int x = 150; x <= 1050; x += 225) a << " -draw \"line " << x << ",100 " << x << ",700\"";
  a << " -distort SRT " << turn;
  return testutil::Magick(dir, a.str(), 1200, 800);
}

TEST(DetectAngle, ImageMagickCharts) {
  testutil::TempDir dir;
  for (double turn : {2.0, -3.0, 0.0}) {
    auto p = chart(dir, turn);
    // A null picture means the tool could not be run. The skip leaves the whole test, so the
    // remaining turns are not tried either.
    if (!p) GTEST_SKIP() << "ImageMagick not available";
    const AngleResult r = DetectAngle(*p, 5);
    // The sign flips because the result is the correction: content turned clockwise by 2 degrees
    // must read as about -2.
    EXPECT_NEAR(r.angle, -turn, 0.05) << turn;
    EXPECT_GT(r.confidence, 0.15) << turn;
  }
}

// Horizontal dark bands falling to the right (clockwise) by phi degrees,
// drawn in code so the sign does not depend on ImageMagick.
RGBPtr stripes(int w, int h, double phi) {
  auto p = NewRGB(w, h);
  // The vertical shift per column. For phi = 2 it is about 0.035, so a band drops some 24 rows
  // across a 700-pixel picture.
  const double s = std::tan(phi * 3.14159265358979 / 180);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double yy = y - (x - w / 2.0) * s;  // rows counted downward
      // The bands repeat every 40 rows. The absolute value matters: fmod keeps the sign of its
      // first argument, so without it every negative yy would pass the "< 6" test and the area
      // above the centre line would turn solid dark.
      const float v = std::fmod(std::fabs(yy), 40.0) < 6 ? 0.05f : 0.6f;
      for (int c = 0; c < 3; ++c) p->Pix[3 * (static_cast<size_t>(y) * w + x) + c] = v;
    }
  }
  return p;
}

TEST(DetectAngle, Table) {
  struct Case {
    std::string name;
    RGBPtr pic;
    double maxAngle;
    double angle, tol, minConf;
  };
  // With limit 0 the two pictures skewed by 0.6 degrees behave differently. The rising one needs
  // +0.6, which the fine search reaches by following the score. The falling one needs -0.6, which
  // lies below the fixed start, so the answer stays at -0.3.
  const Case cases[] = {
      {"uniform", Flat(400, 300, {0.5f, 0.5f, 0.5f}), 5, 0, 0, 0},
      {"1x1", Flat(1, 1, {0.5f, 0.5f, 0.5f}), 5, 0, 0, 0},
      {"2 wide", Flat(2, 300, {0.5f, 0.5f, 0.5f}), 5, 0, 0, 0},
      {"falls right 2", stripes(700, 500, 2), 5, -2, 0.1, 0.15},
      {"rises right 1.5", stripes(700, 500, -1.5), 5, 1.5, 0.1, 0.15},
      // The coarse search tries only 0; the fine search starts at -0.3 and
      // its end follows a rising score beyond +0.3.
      {"limit 0 rising", stripes(700, 500, -0.6), 0, 0.6, 0.03, 0},
      {"limit 0 falling", stripes(700, 500, 0.6), 0, -0.3, 1e-9, 0},
      {"negative limit", stripes(700, 500, 2), -1, 0, 0, 0},
      {"NaN limit", stripes(700, 500, 2), std::nan(""), 0, 0, 0},
      {"infinite limit", stripes(700, 500, 2), std::numeric_limits<double>::infinity(), 0, 0, 0},
  };
  for (const Case& c : cases) {
    const AngleResult r = DetectAngle(*c.pic, c.maxAngle);
    // A tolerance of 0 marks the cases that must return the exact fallback, angle and confidence
    // both 0.
    if (c.tol == 0) {
      EXPECT_EQ(r.angle, c.angle) << c.name;
      EXPECT_EQ(r.confidence, 0) << c.name;
    } else {
      EXPECT_NEAR(r.angle, c.angle, c.tol) << c.name;
      EXPECT_GE(r.confidence, c.minConf) << c.name;
    }
  }
}

TEST(DetectBase, Table) {
  // 40 x 50 = 2000 candidates: the brightest 5 per cent are 100 pixels.
  auto mixed = Flat(40, 50, {0.2f, 0.1f, 0.05f});
  // 60 orange-mask pixels and 60 brighter neutral ones.
  Fill(*mixed, 0, 0, 40, 1, {0.8f, 0.5f, 0.25f});
  Fill(*mixed, 0, 1, 20, 2, {0.8f, 0.5f, 0.25f});
  // The neutral pixels fill the rest of row 1 and all of row 2, 20 + 40 = 60, as many as the
  // orange ones in rows 0 and 1.
  Fill(*mixed, 20, 1, 40, 2, {0.6f, 0.6f, 0.6f});
  Fill(*mixed, 0, 2, 40, 3, {0.6f, 0.6f, 0.6f});
  // Fewer than 40 candidates: the single brightest pixel.
  auto few = Flat(6, 6, {0.99f, 0.99f, 0.99f});
  Fill(*few, 0, 0, 6, 1, {0.3f, 0.2f, 0.1f});
  // This must follow the fill of row 0, which would otherwise overwrite the bright pixel. The 0.99
  // background lies above the 0.98 limit, so only the 6 pixels of row 0 are candidates.
  Fill(*few, 2, 0, 3, 1, {0.5f, 0.4f, 0.3f});
  struct Case {
    std::string name;
    RGBPtr pic;
    bool colour;
    BaseColor want;
  };
  // The first two cases put one sample on or beyond a limit while the others are fine. The limits
  // are strict and apply to all three samples, so one such channel rules the pixel out.
  const Case cases[] = {
      {"all clipped", Flat(50, 50, {0.5f, 0.98f, 0.5f}), true, {1, 1, 1}},
      {"all dark", Flat(50, 50, {0.00001f, 0.3f, 0.3f}), true, {1, 1, 1}},
      {"uniform", Flat(50, 50, {0.7f, 0.5f, 0.3f}), true, {0.7f, 0.5f, 0.3f}},
      {"fewer than 40", few, true, {0.5f, 0.4f, 0.3f}},
      // The kept 100 are 60 neutral (0.6 green) and 40 orange; with the
      // flag the 60 orange... only 40 of them are among the brightest 100.
      {"orange group", mixed, true, {0.8f, 0.5f, 0.25f}},
      // Without the flag, the brighter half of the 100 is all neutral.
      {"no flag", mixed, false, {0.6f, 0.6f, 0.6f}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DetectBase(*c.pic, c.colour), c.want) << c.name;
  }
}

TEST(DetectBase, MixedHalfWithoutFlag) {
  // Equal greens: the brightest half mixes orange and neutral pixels, and
  // the median per channel comes from both groups.
  auto p = Flat(40, 50, {0.2f, 0.1f, 0.05f});
  // Each fill covers two rows, 80 pixels. The 100 brightest come from these 160, so at least 20
  // are orange however ties are ordered.
  Fill(*p, 0, 0, 40, 2, {0.8f, 0.5f, 0.25f});
  Fill(*p, 0, 2, 40, 4, {0.5f, 0.5f, 0.5f});
  // 100 kept of 2000: 80 orange (green 0.5) and 20 neutral (green 0.5);
  // the redder group holds 80 >= 11 pixels.
  EXPECT_EQ(DetectBase(*p, true), (BaseColor{0.8f, 0.5f, 0.25f}));
}

// A strip of base colour b, with a denser frame [x0, x1) x [y0, y1).
RGBPtr strip(int w, int h, int x0, int y0, int x1, int y1) {
  auto p = Flat(w, h, {0.8f, 0.5f, 0.3f});
  // The fixed seed restarts on every call, so equal arguments give the same picture.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> d(0.05f, 0.4f);
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      // One factor scales all three channels, so the frame has the same density in each, between
      // -log10(0.4) = 0.40 and -log10(0.05) = 1.30 above the base.
      const float k = d(rng);
      Fill(*p, x, y, x + 1, y + 1, {0.8f * k, 0.5f * k, 0.3f * k});
    }
  }
  return p;
}

TEST(DetectFrame, Table) {
  const BaseColor base{0.8f, 0.5f, 0.3f};
  struct Case {
    std::string name;
    RGBPtr pic;
    bool found;
    Rect want;  // expected frame, before the 0.8 per cent inset
  };
  auto opaque = strip(600, 400, 60, 50, 540, 350);
  // The fill covers the whole picture, frame included, so only the size of the strip remains. Red
  // then has a density of -log10(0.001 / 0.8) = 2.9 everywhere.
  Fill(*opaque, 0, 0, 600, 400, {0.001f, 0.001f, 0.001f});
  auto clearFilm = strip(600, 400, 60, 50, 540, 350);
  // Full transmission is brighter than the base, so the densities are negative: -log10(1 / 0.8) =
  // -0.10 in red.
  Fill(*clearFilm, 0, 0, 600, 400, {1, 1, 1});
  const Case cases[] = {
      {"frame", strip(600, 400, 60, 50, 540, 350), true, {60 / 600.0, 50 / 400.0, 480 / 600.0, 300 / 400.0}},
      {"large picture", strip(1500, 1000, 150, 100, 1350, 900), true, {0.1, 0.1, 0.8, 0.8}},
      {"bare base", Flat(600, 400, {0.8f, 0.5f, 0.3f}), false, {}},
      {"no film", clearFilm, false, {}},
      {"opaque", opaque, false, {}},
      {"narrow frame", strip(600, 400, 250, 50, 350, 350), false, {}},
      {"1x1 exposed", Flat(1, 1, {0.1f, 0.1f, 0.1f}), true, {0, 0, 1, 1}},
  };
  for (const Case& c : cases) {
    const FrameResult r = DetectFrame(*c.pic, base);
    EXPECT_EQ(r.found, c.found) << c.name;
    if (!c.found) {
      EXPECT_EQ(r.rect, Rect{}) << c.name;
      continue;
    }
    // Repeats the size of the working copy, because the inset is measured in its pixels: 1500 x
    // 1000 becomes 600 x 400.
    const int W = std::min(c.pic->W, 600), H = c.pic->H * W / c.pic->W;
    // The inset is a share of the width on all sides, so the vertical share is larger by W / H. At
    // 600 x 400 it is 4.8 pixels, which is 0.008 of the width but 0.012 of the height.
    const double a = static_cast<double>(W) / H;
    EXPECT_NEAR(r.rect.X, c.want.X + 0.008, 1e-9) << c.name;
    EXPECT_NEAR(r.rect.Y, c.want.Y + 0.008 * a, 1e-9) << c.name;
    EXPECT_NEAR(r.rect.W, c.want.W - 0.016, 1e-9) << c.name;
    EXPECT_NEAR(r.rect.H, c.want.H - 0.016 * a, 1e-9) << c.name;
  }
}

TEST(DensityLevels, NumpyLowerPercentiles) {
  testutil::TempDir dir;
  // At 640 pixels the long edge stays below the 800 of the working copy, so nothing is resized and
  // numpy can start from the same samples. A larger picture would break the comparison.
  auto p = testutil::Random(640, 480, 21, 0, 1.1f);
  // Zero, negative and clipped samples.
  for (size_t i = 0; i < p->Pix.size(); i += 97) p->Pix[i] = 0;
  for (size_t i = 3; i < p->Pix.size(); i += 89) p->Pix[i] = -0.5f;
  for (size_t i = 5; i < p->Pix.size(); i += 83) p->Pix[i] = 1;
  struct Case {
    BaseColor base;
    double lo, hi;
  };
  // The second base checks the floor of 1e-6 for zero and negative channels, and the third takes
  // the plain minimum and maximum.
  const Case cases[] = {{{0.8f, 0.5f, 0.3f}, 0.002, 0.998}, {{0, -1, 1}, 0.1, 0.9}, {{1, 1, 1}, 0, 1}};
  testutil::WriteRaw(dir / "pix.f32", p->Pix);
  std::ostringstream script;
  script << R"(import sys, numpy as np
d = sys.argv[1]
pix = np.fromfile(d + '/pix.f32', dtype=np.float32).reshape(-1, 3).astype(np.float64)
out = []
)";
  for (const Case& c : cases) {
    // Seventeen digits carry the base and the fractions into Python without loss, which the exact
    // comparison below relies on.
    script.precision(17);
    script << "base = np.array([" << c.base[0] << "," << c.base[1] << "," << c.base[2] << "], dtype=np.float32)\n"
           << "for ch in range(3):\n"
           << "    b = max(float(base[ch]), 1e-6)\n"
           << "    dens = (-np.log10(np.maximum(pix[:, ch] / b, 1e-5))).astype(np.float32)\n"
           << "    for q in (" << c.lo << ", " << c.hi << "):\n"
           << "        out.append(np.quantile(dens, q, method='lower'))\n";
  }
  script << "np.array(out, dtype=np.float32).tofile(d + '/out.f32')\n";
  std::string log;
  ASSERT_EQ(testutil::RunPython(dir.path(), script.str(), &log), 0) << log;
  const auto want = testutil::ReadRaw<float>(dir / "out.f32");
  // Three bases, three channels and two fractions make 18 values.
  ASSERT_EQ(want.size(), 18u);
  size_t k = 0;
  for (const Case& c : cases) {
    const LevelsResult r = DensityLevels(*p, c.base, c.lo, c.hi);
    // The step of 2 follows the order in which the script appends: low, then high, for each
    // channel of each base.
    for (int ch = 0; ch < 3; ++ch, k += 2) {
      EXPECT_EQ(r.low[static_cast<size_t>(ch)], want[k]) << ch;
      EXPECT_EQ(r.high[static_cast<size_t>(ch)], want[k + 1]) << ch;
    }
  }
}

TEST(DensityLevels, WorkingCopyAndEmpty) {
  // A 1600 x 10 picture is reduced to 800 x 5 first: a single bright
  // column among dark ones is averaged away.
  auto p = Flat(1600, 10, {0.1f, 0.1f, 0.1f});
  Fill(*p, 0, 0, 1, 10, {1, 1, 1});
  // At full size the bright column would give a lowest density of 0. Averaged evenly with its dark
  // neighbour it becomes 0.55, a density of 0.26, so the 0.1 bound tells the two apart.
  const LevelsResult r = DensityLevels(*p, {1, 1, 1}, 0, 1);
  EXPECT_GT(r.low[0], 0.1f);
  EXPECT_EQ(r.high[0], 1.0f);
  const LevelsResult e = DensityLevels(*NewRGB(0, 0), {1, 1, 1}, 0.002, 0.998);
  EXPECT_EQ(e.low, (std::array<float, 3>{}));
  EXPECT_EQ(e.high, (std::array<float, 3>{}));
}

TEST(FocusScore, OpenCVLaplacian) {
  testutil::TempDir dir;
  auto p = testutil::Random(301, 203, 5, 0.1f, 0.9f);
  testutil::WriteRaw(dir / "pix.f32", p->Pix);
  // The script clips each region to the inner pixels, so OpenCV's border handling has no
  // influence. For the second region that leaves columns 1 to 299 and rows 1 to 100. The sign
  // change of the Laplacian does not alter its variance.
  const std::string script = R"(import sys, numpy as np, cv2
d = sys.argv[1]
g = np.fromfile(d + '/pix.f32', dtype=np.float32).reshape(203, 301, 3)[:, :, 1].astype(np.float64)
lap = cv2.Laplacian(g, cv2.CV_64F, ksize=1)
out = []
for (X, Y, W, H) in ((0.3, 0.3, 0.4, 0.4), (0.0, 0.0, 1.0, 0.5), (0.1, 0.2, 0.25, 0.7)):
    x0 = max(int(X * 301), 1); y0 = max(int(Y * 203), 1)
    x1 = min(int((X + W) * 301), 300); y1 = min(int((Y + H) * 203), 202)
    reg = -lap[y0:y1, x0:x1]
    gm = g[y0:y1, x0:x1].mean()
    out.append(1000 * reg.var() / max(gm * gm, 1e-4))
np.array(out).tofile(d + '/out.f64')
)";
  std::string log;
  ASSERT_EQ(testutil::RunPython(dir.path(), script, &log), 0) << log;
  const auto want = testutil::ReadRaw<double>(dir / "out.f64");
  ASSERT_EQ(want.size(), 3u);
  // The order must match the script's list. The empty rectangle stands for the central square that
  // the script spells out.
  const Rect regions[] = {{}, {0, 0, 1, 0.5}, {0.1, 0.2, 0.25, 0.7}};
  for (int i = 0; i < 3; ++i) {
    const double got = FocusScore(*p, regions[i]);
    // The tolerance is relative to the expected score, leaving room for rounding in sums taken in
    // a different order.
    EXPECT_NEAR(got, want[static_cast<size_t>(i)], 1e-9 * want[static_cast<size_t>(i)]) << i;
  }
}

TEST(FocusScore, Table) {
  struct Case {
    std::string name;
    RGBPtr pic;
    Rect region;
    double want;
  };
  const Case cases[] = {
      {"uniform", Flat(50, 50, {0.5f, 0.5f, 0.5f}), {}, 0},
      {"2x2 has no inner pixel", Flat(2, 2, {0.5f, 0.5f, 0.5f}), {}, 0},
      {"empty picture", NewRGB(0, 0), {}, 0},
      {"region off the picture", testutil::Random(50, 50, 1), {1.5, 1.5, 0.2, 0.2}, 0},
      {"NaN region", testutil::Random(50, 50, 1), {std::nan(""), 0.1, 0.5, 0.5}, -1},
      // A single bright pixel in the middle of a 3x3 picture: Laplacian 4
      // over one pixel has no variance.
      {"3x3", Flat(3, 3, {0, 0, 0}), {}, 0},
  };
  for (const Case& c : cases) {
    const double s = FocusScore(*c.pic, c.region);
    // A negative expectation marks a case where the call only has to return, whatever the score.
    if (c.want >= 0) {
      EXPECT_EQ(s, c.want) << c.name;
    }
  }
  // The zero rectangle measures the central 40 per cent square.
  auto p = testutil::Random(100, 100, 2);
  EXPECT_EQ(FocusScore(*p, Rect{}), FocusScore(*p, Rect{0.3, 0.3, 0.4, 0.4}));
  // A rectangle over the whole picture also selects the central square, so it cannot be used to
  // score the full area.
  EXPECT_EQ(FocusScore(*p, Rect{0, 0, 1, 1}), FocusScore(*p, Rect{0.3, 0.3, 0.4, 0.4}));
}

TEST(Measure, SameAnswerOnAnyNumberOfThreads) {
  // At 1500 pixels the picture exceeds the long edge of every working copy, so the reduction is
  // part of the comparison too.
  auto p = strip(1500, 1000, 150, 100, 1350, 900);
  auto run = [&] {
    std::ostringstream o;
    // Seventeen digits distinguish any two different doubles, so equal strings mean equal printed
    // results, not merely close ones.
    o.precision(17);
    const AngleResult a = DetectAngle(*p, 5);
    const BaseColor b = DetectBase(*p, true);
    const FrameResult f = DetectFrame(*p, b);
    const LevelsResult l = DensityLevels(*p, b, 0.002, 0.998);
    o << a.angle << ' ' << a.confidence << ' ' << b[0] << b[1] << b[2] << ' ' << f.found << f.rect.X << f.rect.Y
      << f.rect.W << f.rect.H << ' ' << l.low[0] << l.low[1] << l.high[2] << ' ' << FocusScore(*p, {});
    return o.str();
  };
  std::string one;
  {
    // The inner block ends this setting before the next one, with 8 processors, begins.
    base::ScopedProcessorCount n(1);
    one = run();
  }
  base::ScopedProcessorCount n(8);
  EXPECT_EQ(run(), one);
}

TEST(Measure, BadPicturesGiveFallbacks) {
  for (const auto& [name, p] : testutil::BadPictures()) {
    SCOPED_TRACE(name);
    const AngleResult a = DetectAngle(*p, 5);
    EXPECT_TRUE(std::isfinite(a.angle));
    const BaseColor b = DetectBase(*p, true);
    // Besides the detected base, a zero, a negative and a NaN base are tried, as a caller may pass
    // any floats.
    for (const BaseColor& base : {b, BaseColor{0, 0, 0}, BaseColor{-1, -1, -1}, BaseColor{kNaN, 1, 1}}) {
      const FrameResult f = DetectFrame(*p, base);
      if (!f.found) {
        EXPECT_EQ(f.rect, Rect{});
      }
      if (p->W > 0) DensityLevels(*p, base, 0.002, 0.998);
    }
    FocusScore(*p, {});
    // This region runs from -1 to 2 on both axes, past the picture on every side. As above, the
    // call only has to return.
    FocusScore(*p, {-1, -1, 3, 3});
  }
  // Comparisons with NaN are false, so the red sample fails the range test, no pixel qualifies and
  // the unknown base comes back.
  EXPECT_EQ(DetectBase(*Flat(10, 10, {kNaN, 0.5f, 0.5f}), true), (BaseColor{1, 1, 1}));
}

}  // namespace
}  // namespace pelorin::imgproc
