#include "imgproc/warp.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "base/testing/simd.h"

#include "imgproc/testutil.h"
#include "imgproc/warprows.h"

namespace pelorin::imgproc {
namespace {

using testutil::Ramp;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The samples of the block x0..x0+w-1, y0..y0+h-1 of p.
Samples Block(const RGB& p, int x0, int y0, int w, int h) {
  Samples v;
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x)
      for (float s : p.At(x, y)) v.push_back(s);
  return v;
}

TEST(RotateCrop, CopyPath) {
  auto p = Ramp(10, 6);
  p->IR.assign(60, 1.0f);
  struct Case {
    Rect crop;
    double angle;
    int x0, y0, w, h;
  };
  const std::vector<Case> cases = {
      {{0, 0, 0, 0}, 0, 0, 0, 10, 6},              // zero Rect: the whole picture
      {{0, 0, 0, 0}, 0.00005, 0, 0, 10, 6},        // below 1e-4 still copies
      {{0, 0, 0, 0}, -0.00009, 0, 0, 10, 6},
      {{0.15, 0.2, 0.5, 0.5}, 0, 1, 1, 5, 3},      // whole parts of 1.5, 1.2, 5, 3
      {{0.55, 0.5, 0.9, 0.9}, 0, 5, 3, 5, 3},      // clamped at the right and bottom
      {{0.99, 0.99, 0.001, 0.001}, 0, 9, 5, 1, 1}, // at least 1 x 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.crop.X << "," << c.crop.Y << "," << c.crop.W << "," << c.crop.H);
    auto r = p->RotateCrop(c.crop, c.angle, 0);
    ASSERT_EQ(r->W, c.w);
    ASSERT_EQ(r->H, c.h);
    EXPECT_EQ(r->Pix, Block(*p, c.x0, c.y0, c.w, c.h));
    EXPECT_TRUE(r->IR.empty());
  }
  EXPECT_NE(p->RotateCrop({}, 0, 0).get(), p.get());
}

// Crops come from recipes patched over HTTP: starts outside the unit square
// and non-finite values must stay inside the picture.
TEST(RotateCrop, HostileCropsStayInside) {
  auto p = Ramp(10, 6);
  struct Case {
    Rect crop;
    int x0, y0, w, h;
  };
  const std::vector<Case> cases = {
      {{1.5, 0, 0.5, 1}, 9, 0, 1, 6},
      {{0.2, 3, 0.5, 0.5}, 2, 5, 5, 1},
      {{-0.5, -2, 0.5, 0.5}, 0, 0, 5, 3},
      {{-0.5, 0.1, 0.5, 0.5}, 0, 0, 5, 3},
      {{1, 1, 1, 1}, 9, 5, 1, 1},
      {{0.2, 0.2, 1e300, 1e300}, 2, 1, 8, 5},
      {{kNaN, kNaN, 0.5, 0.5}, 0, 0, 5, 3},
      {{kInf, -kInf, 0.5, 0.5}, 9, 0, 1, 3},
      {{0.2, 0.2, kInf, kNaN}, 2, 1, 8, 1},
      {{-1e300, 1e300, 0.3, 0.3}, 0, 5, 3, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.crop.X << "," << c.crop.Y << "," << c.crop.W << "," << c.crop.H);
    auto r = p->RotateCrop(c.crop, 0, 0);
    ASSERT_EQ(r->W, c.w);
    ASSERT_EQ(r->H, c.h);
    EXPECT_EQ(r->Pix, Block(*p, c.x0, c.y0, c.w, c.h));
  }
  // The resampling path samples through Bilinear and stays inside too.
  for (const Rect& crop : {Rect{kNaN, 0.5, 0.5, 0.5}, Rect{5, -5, 0.5, 0.5}, Rect{0, 0, kNaN, 1}}) {
    for (double angle : {0.0, 30.0, kNaN, kInf}) {
      auto r = p->RotateCrop(crop, angle, 4);
      EXPECT_GE(r->W, 1);
      EXPECT_GE(r->H, 1);
    }
  }
  // A picture without pixels gives a 1 x 1 copy of zeros.
  auto e = NewRGB(0, 0)->RotateCrop({0.5, 0.5, 0.5, 0.5}, 0, 0);
  EXPECT_EQ(e->Pix, Samples(3, 0.0f));
}

TEST(RotateCrop, OutputWidthResamples) {
  auto p = Ramp(10, 6);
  // Same size, no turn, but an output width: Bilinear at the shifted
  // centres, so a half-pixel offset interpolates between columns 1 and 2.
  auto r = p->RotateCrop({0.15, 0, 0.5, 1}, 0, 5);
  ASSERT_EQ(r->W, 5);
  ASSERT_EQ(r->H, 6);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_EQ(r->At(x, y), p->Bilinear(x + 0.5 + 1.5, y + 0.5));
  // The whole picture at its own width reproduces it exactly.
  EXPECT_EQ(p->RotateCrop({}, 0, 10)->Pix, p->Pix);
  // Output width scales both sides: 5 x 3 pixels of crop to 8 wide.
  auto s = p->RotateCrop({0, 0, 0.5, 0.5}, 0, 8);
  EXPECT_EQ(s->W, 8);
  EXPECT_EQ(s->H, 5);  // round(3 * 1.6) = round(4.8)
  auto t = p->RotateCrop({0, 0, 0.5, 0.25}, 0, 4);
  EXPECT_EQ(t->H, 1);  // round(1.5 * 0.8) = round(1.2)
}

// The turned crop sampled per pixel through RGB::Bilinear, written out as
// the plain scalar formula in double, against the vectorised rows on every
// target. The rows take their positions in float lanes stepped from a
// double position per vector, within kRowPositionError pixels of the
// double ones, so each sample is held to testutil::BilinearMoveBound for
// that error. Sound: at that error a sample moves by at most 5e-7 of its
// neighbours' spread, far below the 1.5e-5 step of a 16-bit output and the
// 2e-4 the browser's float renderer is held to. Cases with no turn at a
// scale whose steps are exact in float (the whole crop at its own size,
// whole-pixel offsets, doubling) must give the bits. Covered too: positions
// far outside, NaN positions (the scalar path), positions thousands of
// pixels from the origin (float lanes must not lose them) and rows shorter
// than a vector.
TEST(RotateCrop, EveryTargetIsBilinearWithinThePositionError) {
  // Two terms below 2 rounded to float (2^-25 each) and their sum (2^-24),
  // with a factor of 2 for the double positions' own rounding.
  constexpr double kRowPositionError = 0x1p-22;
  const auto pic = [](int w, int h) {
    auto p = NewRGB(w, h);
    std::mt19937 rng(static_cast<unsigned>(w * 131 + h));
    std::uniform_real_distribution<float> u(-0.2f, 1.5f);
    for (float& v : p->Pix) v = u(rng);
    return p;
  };
  struct Case {
    int w, h;
    Rect crop;
    double angle;
    int outW;
    bool exact;
  } cases[] = {
      {37, 23, {0, 0, 1, 1}, 1.5, 0, false},            // a slight turn, own size
      {37, 23, {0.1, 0.2, 0.7, 0.6}, -7.25, 0, false},  // cropped
      {37, 23, {0.1, 0.2, 0.7, 0.6}, 33, 61, false},    // enlarged
      {64, 40, {0, 0, 1, 1}, 90, 13, false},            // quarter turn, shrunk
      {64, 40, {0.3, 0.3, 0.01, 0.5}, 181, 3, false},   // rows narrower than a vector
      {5, 3, {-2, 0.5, 5, 4}, 45, 40, false},           // crop far outside the picture
      {1, 1, {0, 0, 1, 1}, 10, 9, false},               // one pixel
      {9, 7, {0, 0, 1, 1}, 1e-6, 17, false},            // no turn, only scaling
      {9, 7, {0, 0, 1, 1}, kNaN, 11, true},             // NaN positions
      {9, 7, {0, 0, 1, 1}, kInf, 11, true},             // infinite angle gives NaN too
      {9, 7, {1e300, -1e300, 1, 1}, 3, 8, false},       // huge offsets
      {3001, 9, {0.9, 0, 0.1, 1}, -2.5, 0, false},      // thousands of pixels from the origin
      {3001, 9, {0.4, 0, 0.6, 1}, 0.3, 517, false},     // shrunk by about 3.5
      {40, 24, {0, 0, 1, 1}, 0, 40, true},              // whole crop, own size
      {40, 24, {0.25, 0.5, 0.5, 0.5}, 0, 20, true},     // whole-pixel offsets
      {40, 24, {0.25, 0.5, 0.5, 0.5}, 0, 40, true},     // doubled
  };
  double worst = 0;  // largest error as a fraction of its bound
  for (const Case& c : cases) {
    const auto src = pic(c.w, c.h);
    const double W = c.w, H = c.h;
    const double cw = c.crop.W * W;
    const double s = c.outW > 0 ? c.outW / cw : 1;
    const double theta = -c.angle * std::numbers::pi / 180;
    const double co = std::cos(theta), si = std::sin(theta);
    const double hw = W / 2.0, hh = H / 2.0, ox = c.crop.X * W, oy = c.crop.Y * H;
    for (const auto& t : base::testing::SimdTargets()) {
      base::testing::ForceSimdTarget force(t.bits);
      const auto got = src->RotateCrop(c.crop, c.angle, c.outW);
      for (int y = 0; y < got->H; ++y) {
        const double dy = (y + 0.5) / s + oy - hh;
        for (int x = 0; x < got->W; ++x) {
          const double dx = (x + 0.5) / s + ox - hw;
          const double px = hw + dx * co - dy * si, py = hh + dx * si + dy * co;
          const auto want = src->Bilinear(px, py);
          const float* o = got->Pix.data() + (static_cast<size_t>(y) * got->W + x) * 3;
          for (int k = 0; k < 3; ++k) {
            const auto where = testing::Message() << t.name << " " << c.w << "x" << c.h << " angle " << c.angle
                                                  << " at " << x << "," << y << " channel " << k;
            if (c.exact) {
              ASSERT_EQ(std::bit_cast<uint32_t>(o[k]), std::bit_cast<uint32_t>(want[k])) << where;
              continue;
            }
            const double bound = testutil::BilinearMoveBound(*src, k, px, py, kRowPositionError);
            const double err = std::abs(static_cast<double>(o[k]) - want[k]);
            ASSERT_LE(err, bound) << where << ": " << o[k] << " vs " << want[k];
            if (bound > 0) worst = std::max(worst, err / bound);
          }
        }
      }
    }
  }
  RecordProperty("worst_fraction_of_bound", testing::PrintToString(worst));
  std::printf("worst error: %.3g of the bound\n", worst);
}

TEST(RotateCrop, QuarterTurnOfCentre) {
  auto p = Ramp(8, 8);
  auto r = p->RotateCrop({0.25, 0.25, 0.5, 0.5}, 90, 0);
  ASSERT_EQ(r->W, 4);
  ASSERT_EQ(r->H, 4);
  auto centre = p->RotateCrop({0.25, 0.25, 0.5, 0.5}, 0, 0)->Rotate90(1, false);
  ASSERT_EQ(centre->Pix.size(), r->Pix.size());
  for (size_t i = 0; i < r->Pix.size(); ++i) EXPECT_NEAR(r->Pix[i], centre->Pix[i], 1e-4) << i;
}

TEST(SquareToQuad, Cases) {
  {
    auto [m, ok] = SquareToQuad(0, 0, 1, 0, 1, 1, 0, 1);
    EXPECT_TRUE(ok);
    EXPECT_EQ(m.M, (std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  }
  {
    // A parallelogram of zero area: the affine matrix is still filled.
    auto [m, ok] = SquareToQuad(0, 0, 1, 0, 2, 0, 1, 0);
    EXPECT_FALSE(ok);
    EXPECT_EQ(m.M, (std::array<double, 9>{1, 1, 0, 0, 0, 0, 0, 0, 1}));
  }
  {
    // Corners 1, 2 and 3 on one line: all zeros.
    auto [m, ok] = SquareToQuad(0, 0, 1, 0, 2, 1, 3, 2);
    EXPECT_FALSE(ok);
    EXPECT_EQ(m.M, (std::array<double, 9>{}));
  }
  {
    // A real keystone maps each corner of the unit square onto its corner.
    const double q[8] = {10, 20, 300, 5, 280, 250, 30, 200};
    auto [m, ok] = SquareToQuad(q[0], q[1], q[2], q[3], q[4], q[5], q[6], q[7]);
    EXPECT_TRUE(ok);
    const double u[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    for (int i = 0; i < 4; ++i) {
      auto p = m.Apply(u[i][0], u[i][1]);
      EXPECT_NEAR(p[0], q[2 * i], 1e-9) << i;
      EXPECT_NEAR(p[1], q[2 * i + 1], 1e-9) << i;
    }
  }
}

TEST(WarpHomography, ScaleIsIdentity) {
  auto p = testutil::Random(9, 7, 3);
  p->IR.assign(63, 1);
  Homography m{{9, 0, 0, 0, 7, 0, 0, 0, 1}};
  auto r = p->WarpHomography(9, 7, m);
  EXPECT_EQ(r->Pix, p->Pix);
  EXPECT_TRUE(r->IR.empty());
}

// A degenerate matrix puts d = 0 (or NaN) into Apply; the samples land on
// the picture's edge instead of an undefined conversion.
TEST(WarpHomography, DegenerateMatrices) {
  auto p = Ramp(5, 4);
  struct Case {
    Homography m;
    int x, y;  // the source pixel every output takes
  };
  const std::vector<Case> cases = {
      {{{0, 0, 0, 0, 0, 0, 0, 0, 0}}, 0, 0},           // 0/0: NaN counts as 0
      {{{1, 0, 0, 0, 1, 0, 0, 0, 0}}, 4, 3},           // +x/0: +Inf
      {{{-1, 0, 0, 0, -1, 0, 0, 0, 0}}, 0, 0},         // -Inf
      {{{kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN}}, 0, 0},
      {{{1e308, 0, 0, 0, -1e308, 0, 0, 0, 1e-308}}, 4, 0},
  };
  for (const auto& c : cases) {
    auto r = p->WarpHomography(3, 2, c.m);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) EXPECT_EQ(r->At(x, y), p->At(c.x, c.y)) << c.x << "," << c.y;
  }
  auto [m, ok] = SquareToQuad(0, 0, 1, 0, 2, 1, 3, 2);
  ASSERT_FALSE(ok);
  auto r = p->WarpHomography(4, 4, m);
  for (float v : r->Pix) EXPECT_TRUE(std::isfinite(v));
}

}  // namespace
}  // namespace pelorin::imgproc
