// What the recipe geometry and the converter rely on from the picture model
// and the lens map (imgproc): these fail when a change there would silently
// change a render.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "imgproc/image.h"
#include "imgproc/lens.h"
#include "imgproc/testutil.h"
#include "imgproc/warp.h"

namespace pelorin::neg {
namespace {

using imgproc::LensMap;
using imgproc::Rect;
using imgproc::RGBPtr;

// Callers compare FitLongEdge's answer with its input to know whether the
// picture was resized, so "not resized" must be the very same object.
TEST(PictureContract, FitLongEdgeSameObjectWhenNotResizing) {
  auto p = imgproc::testutil::Ramp(40, 30);
  p->IR.assign(40 * 30, 0.5f);
  for (int m : {40, 41, 1000, std::numeric_limits<int>::max()}) {
    EXPECT_EQ(p->FitLongEdge(m).get(), p.get()) << m;
  }
  auto tall = imgproc::testutil::Ramp(30, 40);
  EXPECT_EQ(tall->FitLongEdge(40).get(), tall.get());

  struct Case {
    int w, h, m, wantW, wantH;
  };
  const std::vector<Case> cases = {
      {40, 30, 20, 20, 15},
      {30, 40, 20, 15, 20},
      {41, 20, 20, 20, 10},   // 9.76 rounds to 10
      {40, 3, 20, 20, 2},     // 1.5: halves away from zero
      {100, 1, 10, 10, 1},    // 0.1: at least 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " to " << c.m);
    auto src = imgproc::testutil::Ramp(c.w, c.h);
    src->IR.assign(static_cast<size_t>(c.w) * c.h, 0.25f);
    const imgproc::Samples before = src->Pix;
    const RGBPtr got = src->FitLongEdge(c.m);
    ASSERT_NE(got.get(), src.get());
    EXPECT_EQ(got->W, c.wantW);
    EXPECT_EQ(got->H, c.wantH);
    EXPECT_EQ(got->IR.size(), static_cast<size_t>(c.wantW) * c.wantH);  // resized with it
    EXPECT_EQ(src->Pix, before);
    EXPECT_EQ(src->W, c.w);
  }
}

TEST(PictureContract, FullRule) {
  struct Case {
    Rect r;
    bool full;
  };
  const std::vector<Case> cases = {
      {{0, 0, 0, 0}, true},          // the zero rectangle
      {{0.2, 0.3, 0, 0.5}, true},    // W <= 0
      {{0.2, 0.3, 0.5, -1}, true},   // H <= 0
      {{0.2, 0.3, -0.1, 0.5}, true},
      {{0, 0, 1, 1}, true},
      {{-0.1, -0.2, 1.3, 1.2}, true},
      {{0, 0, 2, 1}, true},
      {{0.01, 0, 1, 1}, false},      // starts after the origin
      {{0, 0.01, 1, 1}, false},
      {{0, 0, 0.999, 1}, false},     // narrower than the picture
      {{0, 0, 1, 0.999}, false},
      {{0.1, 0.1, 0.8, 0.8}, false},
      {{-0.5, -0.5, 0.9, 2}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.r.Full(), c.full) << c.r.X << "," << c.r.Y << "," << c.r.W << "," << c.r.H;
  }
}

// With no turn and no output width RotateCrop copies the crop's pixels:
// columns from trunc(X*W), width min(W - left, trunc(width*W)) but at least
// 1, rows alike; the infrared plane stays behind.
TEST(PictureContract, RotateCropExactPathDropsIR) {
  auto p = imgproc::testutil::Ramp(10, 8);
  p->IR.assign(80, 1.0f);
  struct Case {
    Rect crop;
    double angle;
    int x0, y0, w, h;
  };
  const std::vector<Case> cases = {
      {{0.2, 0.25, 0.5, 0.5}, 0, 2, 2, 5, 4},
      {{0.29, 0.26, 0.58, 0.49}, 0, 2, 2, 5, 3},   // truncated, not rounded
      {{0.6, 0.5, 0.8, 0.9}, 0, 6, 4, 4, 4},       // limited to what remains
      {{0.5, 0.5, 0.05, 0.1}, 0, 5, 4, 1, 1},      // at least 1 x 1
      {{0, 0, 0, 0}, 0.00009, 0, 0, 10, 8},        // full; |angle| below 1e-4
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.crop.X << "," << c.crop.Y << "," << c.crop.W << "," << c.crop.H);
    const RGBPtr got = p->RotateCrop(c.crop, c.angle, 0);
    ASSERT_EQ(got->W, c.w);
    ASSERT_EQ(got->H, c.h);
    EXPECT_TRUE(got->IR.empty());
    for (int y = 0; y < c.h; ++y) {
      for (int x = 0; x < c.w; ++x) EXPECT_EQ(got->At(x, y), p->At(c.x0 + x, c.y0 + y)) << x << "," << y;
    }
  }
  EXPECT_EQ(p->IR.size(), 80u);  // the input keeps its own
}

// Degenerate quads are refused at 1e-12: an affine quad (a parallelogram)
// when its determinant is at most 1e-12, a projective one when the
// denominator of its solution is below 1e-12.
TEST(PictureContract, SquareToQuadRefusesAt1e12) {
  struct Case {
    std::string name;
    double c[8];
    bool ok;
  };
  const std::vector<Case> cases = {
      // Rectangle 1 x b: affine with determinant b.
      {"affine 1e-12", {0, 0, 1, 0, 1, 1e-12, 0, 1e-12}, false},
      {"affine 0.5e-12", {0, 0, 1, 0, 1, 0.5e-12, 0, 0.5e-12}, false},
      {"affine 2e-12", {0, 0, 1, 0, 1, 2e-12, 0, 2e-12}, true},
      {"affine unit", {0, 0, 1, 0, 1, 1, 0, 1}, true},
      // Corners 1 = (2, 0), 2 = (1, 0), 3 = (0, d), 0 = (0, -5): not a
      // parallelogram, and the denominator is (x1-x2)(y3-y2) - (x3-x2)(y1-y2)
      // = d.
      {"projective 0", {0, -5, 2, 0, 1, 0, 0, 0}, false},
      {"projective 0.5e-12", {0, -5, 2, 0, 1, 0, 0, 0.5e-12}, false},
      {"projective 1e-12", {0, -5, 2, 0, 1, 0, 0, 1e-12}, true},
      {"projective 2e-12", {0, -5, 2, 0, 1, 0, 0, 2e-12}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [m, ok] = imgproc::SquareToQuad(c.c[0], c.c[1], c.c[2], c.c[3], c.c[4], c.c[5], c.c[6], c.c[7]);
    EXPECT_EQ(ok, c.ok);
    if (ok) {
      // An accepted map sends the unit square's corners to the quad.
      const double u[4] = {0, 1, 1, 0}, v[4] = {0, 0, 1, 1};
      for (int i = 0; i < 4; ++i) {
        const auto p = m.Apply(u[i], v[i]);
        EXPECT_NEAR(p[0], c.c[2 * i], 1e-9) << i;
        EXPECT_NEAR(p[1], c.c[2 * i + 1], 1e-9) << i;
      }
    }
  }
}

// The lens map as the recipe geometry fills it: an unset gate is the whole
// frame, a map without corrections moves nothing, Folds looks out to 1.02
// half diagonals, FitScale sets only S.
TEST(PictureContract, LensMap) {
  LensMap m;
  m.HW = 1.5;
  m.HH = 1;
  EXPECT_EQ(m.Gate(), (imgproc::LensGate{0.5, 0.5, 2, 2}));
  m.SU = 3;  // SV still 0
  EXPECT_EQ(m.Gate(), (imgproc::LensGate{0.5, 0.5, 2, 2}));
  m.CU = 0.4;
  m.CV = 0.6;
  m.SV = 4;
  EXPECT_EQ(m.Gate(), (imgproc::LensGate{0.4, 0.6, 3, 4}));

  for (double u : {0.0, 0.37, 1.0}) {
    for (double v : {0.0, 0.81, 1.0}) {
      const auto s = m.Map(u, v);
      EXPECT_EQ(s.Gain, 1);
      for (const auto& p : s.Pos) {
        EXPECT_NEAR(p.X, u, 1e-12);
        EXPECT_NEAR(p.Y, v, 1e-12);
      }
    }
  }

  // poly3 with A < 0 turns back at r = sqrt((1 - A) / (-3 A)); the half
  // diagonal is hypot(1.5, 1) = 1.803, the search ends at 1.839.
  const auto poly3Turning = [](double r) {
    LensMap p;
    p.HW = 1.5;
    p.HH = 1;
    p.Model = imgproc::LensPoly3;
    p.A = 1 / (1 - 3 * r * r);
    return p;
  };
  EXPECT_TRUE(poly3Turning(1.7).Folds());
  EXPECT_TRUE(poly3Turning(1.82).Folds());  // beyond the half diagonal, inside 1.02 of it
  EXPECT_FALSE(poly3Turning(1.9).Folds());

  // A pincushion lens leaves empty corners at S = 1: FitScale zooms in and
  // leaves the gate as it was.
  LensMap pin;
  pin.HW = 1.5;
  pin.HH = 1;
  pin.CU = 0.4;
  pin.CV = 0.6;
  pin.SU = 3;
  pin.SV = 4;
  pin.Model = imgproc::LensPoly3;
  pin.A = 0.05;
  pin.FitScale();
  EXPECT_LT(pin.S, 1);
  EXPECT_GE(pin.S, 0.5);
  EXPECT_EQ(pin.Gate(), (imgproc::LensGate{0.4, 0.6, 3, 4}));
  LensMap plain;
  plain.HW = 1.5;
  plain.HH = 1;
  plain.S = 0.7;
  plain.FitScale();
  EXPECT_EQ(plain.S, 1);
}

}  // namespace
}  // namespace pelorin::neg
