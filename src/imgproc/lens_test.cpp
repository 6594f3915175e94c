#include "imgproc/lens.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <random>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "base/cpu.h"
#include "base/testing/simd.h"
#include "imgproc/testutil.h"
#include "imgproc/warp.h"
#include "imgproc/warprows.h"

#ifdef PELORIN_HAVE_LENSFUN
#include <lensfun/lensfun.h>
#endif

namespace pelorin::imgproc {
namespace {

using testutil::Ramp;
using testutil::Random;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A 3:2 frame in model units, as a lens calibrated on such a frame sees it.
LensMap Frame() {
  LensMap m;
  m.HW = 1.5;
  m.HH = 1;
  return m;
}

LensMap Poly3(double a) {
  LensMap m = Frame();
  m.Model = LensPoly3;
  m.A = a;
  return m;
}

// Every border sample of FitScale's test (33 per edge) maps inside the
// frame within 0.0001, for every channel, under the whole-frame gate.
bool BorderInside(LensMap m, double s) {
  m.CU = m.CV = m.SU = m.SV = 0;
  m.S = s;
  for (int i = 0; i <= 32; ++i) {
    const double t = i / 32.0;
    for (auto [u, v] : {std::pair{t, 0.0}, {t, 1.0}, {0.0, t}, {1.0, t}}) {
      for (const LensPoint& p : m.Map(u, v).Pos) {
        if (p.X < -0.0001 || p.X > 1.0001 || p.Y < -0.0001 || p.Y > 1.0001) return false;
      }
    }
  }
  return true;
}

TEST(LensMap, GateDefaultsToWholeFrame) {
  struct Case {
    double cu, cv, su, sv;
    LensGate want;
  };
  const std::vector<Case> cases = {
      {0.3, 0.7, 0, 4, {0.5, 0.5, 2, 2}},
      {0.3, 0.7, 4, 0, {0.5, 0.5, 2, 2}},
      {0, 0, 0, 0, {0.5, 0.5, 2, 2}},
      {0.3, 0.7, 4, 5, {0.3, 0.7, 4, 5}},
      {0, 0, -2, 2, {0, 0, -2, 2}},
  };
  for (const auto& c : cases) {
    LensMap m;
    m.CU = c.cu;
    m.CV = c.cv;
    m.SU = c.su;
    m.SV = c.sv;
    EXPECT_EQ(m.Gate(), c.want) << c.cu << " " << c.cv << " " << c.su << " " << c.sv;
  }
}

TEST(LensMap, DistRatio) {
  struct Case {
    int model;
    double a, b, c, m, ms, r, want;
  };
  const std::vector<Case> cases = {
      {LensPoly3, 0.1, 0, 0, 0, 0, 1, 1},
      {LensPoly3, 0.1, 0, 0, 0, 0, 0, 0.9},
      {LensPoly3, 0.1, 0, 0, 0, 0, 2, 0.1 * 4 + 0.9},
      {LensPoly5, 0.1, -0.02, 0, 0, 0, 2, (0.1 * 4 + 1) + (-0.02 * 4) * 4},
      {LensPTLens, 0.01, -0.03, 0.02, 0, 0, 0, 1},
      {LensPTLens, 0.01, -0.03, 0.02, 0, 0, 1, 1},
      {LensPTLens, 0.01, -0.03, 0.02, 0, 0, 2, ((((0.02 * 2 + ((0.01 * 4) * 2 + -0.03 * 4)) + 1) - 0.01) + 0.03) - 0.02},
      {LensNone, 0.5, 0.5, 0.5, 0, 0, 3, 1},
      {7, 0.5, 0.5, 0.5, 0, 0, 3, 1},
      // The hand-set term: times m*(M*q) + (1 - M), MS 0 meaning 1.
      {LensNone, 0, 0, 0, 0.2, 0, 2, 1 * (0.2 * 4) + 0.8},
      {LensNone, 0, 0, 0, 0.2, 0.5, 2, 0.5 * (0.2 * 4) + 0.8},
      {LensPoly3, 0.1, 0, 0, 0.2, 0, 2, (0.1 * 4 + 0.9) * ((0.2 * 4) + 0.8)},
  };
  for (const auto& c : cases) {
    LensMap m = Frame();
    m.Model = c.model;
    m.A = c.a;
    m.B = c.b;
    m.C = c.c;
    m.M = c.m;
    m.MS = c.ms;
    EXPECT_NEAR(m.distRatio(c.r), c.want, 1e-15) << "model " << c.model << " r " << c.r;
  }
}

TEST(LensMap, IdentityMap) {
  // No model, no extra term, no TCA or vignetting, S = 1: every channel
  // reads where it is drawn, with and without a gate.
  std::vector<LensMap> maps = {Frame()};
  LensMap gated = Frame();
  gated.CU = 0.3;
  gated.CV = 0.6;
  gated.SU = 3;
  gated.SV = 2.5;
  maps.push_back(gated);
  for (const LensMap& m : maps) {
    for (double u : {0.0, 0.1, 0.5, 0.77, 1.0}) {
      for (double v : {0.0, 0.25, 0.5, 1.0}) {
        const LensSample s = m.Map(u, v);
        EXPECT_EQ(s.Gain, 1);
        for (const LensPoint& p : s.Pos) {
          EXPECT_NEAR(p.X, u, 1e-15);
          EXPECT_NEAR(p.Y, v, 1e-15);
        }
      }
    }
  }
}

// The map's radius is the rounded square root of the rounded sum of
// squares: within 2 ulp of the exact radius (worked out in long double,
// whose 64-bit products leave it off by 2^-63 at most), where hypot is
// within 1, for positions across the frame and far outside it; hypot
// itself for infinite, NaN and out-of-range coordinates.
TEST(LensRadius, WithinTwoUlpOfTheExactRadiusAndHypotAtTheEdges) {
  std::mt19937 rng(105);
  std::uniform_real_distribution<double> u(-1, 1);
  std::uniform_real_distribution<double> e(-40, 40);
  for (int i = 0; i < 200000; ++i) {
    const double x = u(rng) * std::exp2(i % 2 == 0 ? 0.0 : e(rng));
    const double y = (i % 7 == 0 ? 0.0 : u(rng)) * std::exp2(i % 3 == 0 ? 0.0 : e(rng));
    const double r = LensRadius(x, y);
    const long double exact = std::sqrt(static_cast<long double>(x) * x + static_cast<long double>(y) * y);
    const double ulp = std::nextafter(static_cast<double>(exact), INFINITY) - static_cast<double>(exact);
    ASSERT_LE(std::abs(static_cast<long double>(r) - exact), 2 * static_cast<long double>(ulp)) << x << ", " << y;
  }
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double edges[][2] = {{kInf, kNaN}, {kNaN, -kInf}, {kNaN, 1},  {1e300, 1e300}, {0x1p501, 3},
                             {3e-160, 4e-160}, {0, 0},     {-0.0, 0}, {0x1p-600, 0}, {kInf, 1}};
  for (const auto& [x, y] : edges) {
    const double want = std::hypot(x, y);
    const double got = LensRadius(x, y);
    EXPECT_TRUE(std::memcmp(&got, &want, sizeof got) == 0 || (std::isnan(got) && std::isnan(want)))
        << x << ", " << y << ": " << got << " vs " << want;
  }
}

TEST(LensMap, ScaleComesBeforeDistortion) {
  // With S = 0.5 the corner (1, 1) is at half the frame: the distortion is
  // taken at r = hypot(0.75, 0.5), not at the corner's radius.
  LensMap m = Poly3(0.1);
  m.S = 0.5;
  const LensSample s = m.Map(1, 1);
  const double r = std::hypot(0.75, 0.5);
  const double k = 0.1 * (r * r) + 0.9;
  EXPECT_NEAR(s.Pos[1].X, 0.5 + (0.75 * k) / 3, 1e-15);
  EXPECT_NEAR(s.Pos[1].Y, 0.5 + (0.5 * k) / 2, 1e-15);
}

TEST(LensMap, ChromaticAberrationFromDistortedRadius) {
  LensMap m = Poly3(-0.05);
  m.UseTCA = true;
  m.TCA = {1.001, 0.002, -0.0005, 0.998, 0, 0.0003};
  const double u = 0.9, v = 0.2;
  const double x = 0.4 * 2 * 1.5, y = -0.3 * 2 * 1;
  const double r = std::hypot(x, y);
  const double k = -0.05 * (r * r) + 1.05;
  const double rd = r * k;
  const double kr = ((0.002 * rd + (-0.0005 * rd) * rd) + 1.001) * k;
  const double kb = ((0 * rd + (0.0003 * rd) * rd) + 0.998) * k;
  const LensSample s = m.Map(u, v);
  EXPECT_DOUBLE_EQ(s.Pos[0].X, 0.5 + (x * kr) / 3);
  EXPECT_DOUBLE_EQ(s.Pos[1].X, 0.5 + (x * k) / 3);
  EXPECT_DOUBLE_EQ(s.Pos[2].X, 0.5 + (x * kb) / 3);
  EXPECT_DOUBLE_EQ(s.Pos[0].Y, 0.5 + (y * kr) / 2);
  EXPECT_DOUBLE_EQ(s.Pos[2].Y, 0.5 + (y * kb) / 2);
}

TEST(LensMap, VignettingGain) {
  LensMap m = Frame();
  m.UseVig = true;
  m.VigRatio = 1 / std::hypot(1.5, 1.0);  // the half-diagonal becomes radius 1
  m.VigExp = -1;
  struct Case {
    std::array<double, 3> vig;
    double u, v, want;
  };
  const std::vector<Case> cases = {
      {{-0.3, 0, 0}, 0.5, 0.5, 1},                        // the axis
      {{-0.3, 0, 0}, 1, 1, 1 / 0.7},                      // the corner is at t = 1
      {{-0.3, 0.1, -0.05}, 1, 1, 1 / (1 - 0.3 + 0.1 - 0.05)},
      {{-0.3, 0, 0}, 1, 0.5, 1 / (1 - 0.3 * (2.25 / 3.25))},
      {{-0.96, 0, 0}, 1, 1, 1},                           // P = 0.04: no gain
      {{-0.9, 0, 0}, 1, 1, 10},                           // P = 0.1
      {{-2, 0, 0}, 1, 1, 1},                              // P below 0
  };
  for (const auto& c : cases) {
    m.Vig = c.vig;
    EXPECT_NEAR(m.Map(c.u, c.v).Gain, c.want, 1e-12) << c.vig[0] << " at " << c.u << "," << c.v;
  }
  // Beyond the half-diagonal the radius is held there.
  m.Vig = {-0.3, 0, 0};
  m.S = 2;
  EXPECT_NEAR(m.Map(1, 1).Gain, 1 / 0.7, 1e-12);
  EXPECT_EQ(m.vigRadius(5), std::hypot(1.5, 1.0));
  EXPECT_EQ(m.vigRadius(1), 1);
  LensMap empty;
  EXPECT_EQ(empty.vigRadius(5), 5);
  // The exponent scales the correction: -0.5 is half of it in stops.
  m.S = 1;
  m.VigExp = -0.5;
  EXPECT_NEAR(m.Map(1, 1).Gain, std::pow(0.7, -0.5), 1e-12);
}

// The lens rows' vignetting gains are std::pow's bits on every target,
// including the reciprocal taken for exponent -1: 300,000 polynomial
// values spread over the useful range, powers of two and their neighbours,
// the 0.05 cut-off and non-finite values.
TEST(LensMap, VignettingGainsArePowOnEveryTarget) {
  std::vector<double> p;
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int i = 0; i < 300000; ++i) p.push_back(0.04 + 30 * u(rng) * u(rng));
  for (int k = -5; k <= 8; ++k) {
    const double t = std::ldexp(1.0, k);
    p.insert(p.end(), {t, std::nextafter(t, 0.0), std::nextafter(t, kInf), 3 * t});
  }
  p.insert(p.end(), {0.05, std::nextafter(0.05, 1.0), 0.0, -1.0, 1e300, 5e-324, kInf, -kInf, kNaN});
  std::vector<double> got(p.size());
  for (double e : {-1.0, -0.5, 2.5, 0.0}) {
    for (const auto& t : base::testing::SimdTargets()) {
      base::testing::ForceSimdTarget force(t.bits);
      detail::VignettingGains(p.data(), got.data(), p.size(), e);
      for (size_t i = 0; i < p.size(); ++i) {
        const double want = p[i] > 0.05 ? std::pow(p[i], e) : 1.0;
        uint64_t a, b;
        std::memcpy(&a, &got[i], 8);
        std::memcpy(&b, &want, 8);
        ASSERT_EQ(a, b) << t.name << " p=" << p[i] << " e=" << e;
      }
    }
  }
}

// The vignetting gain as one polynomial in t^2: where it is fitted it is
// pow(P, e) within 2^-26 relative at 100,000 random t^2 over its whole range
// and at both ends; it is not fitted where a cut-off or the float range is
// near (P dipping below 0.05 between the ends included), for exponent -1
// and without vignetting or a half-diagonal.
TEST(LensMap, VignettingFitIsPowWhereItIsFitted) {
  const auto vig = [](std::array<double, 3> v, double e, double diagRatio) {
    LensMap m = Frame();
    m.UseVig = true;
    m.Vig = v;
    m.VigExp = e;
    m.VigRatio = diagRatio / std::hypot(1.5, 1.0);
    return m;
  };
  LensMap none = vig({-0.3, 0, 0}, 0.6, 1);
  none.UseVig = false;
  LensMap noFrame = vig({-0.3, 0, 0}, 0.6, 1);
  noFrame.HW = noFrame.HH = 0;
  struct Case {
    const char* name;
    LensMap m;
    bool fitted;
  } cases[] = {
      {"colour negative gamma", vig({-0.3, 0.05, -0.01}, 0.6, 1), true},
      {"slide", vig({-0.3, 0.05, -0.01}, -1.5, 1), true},
      {"strong, squared", vig({-0.8, 0.1, 0}, 2.5, 1), true},
      {"brightening corners", vig({0.4, 0.2, 0.1}, -0.8, 1.2), true},
      {"weak", vig({-0.01, 0, 0}, 0.3, 1), true},
      {"tiny range, huge coefficients", vig({-0.3e100, 0, 0}, 0.6, 1e-50), true},
      {"steep", vig({-0.5, 0, 0}, 40, 1), false},
      {"exponent -1", vig({-0.3, 0.05, -0.01}, -1, 1), false},
      {"no vignetting", none, false},
      {"no frame", noFrame, false},
      {"below the cut-off in the corners", vig({-0.9, 0.1, 0}, 2.5, 1.2), false},
      {"dip below the cut-off between the ends", vig({-2, 1.05, 0}, 2, 1.1), false},
      {"cubic dip below the cut-off", vig({-1.6, 0, 0.65}, 2, 1.1), false},
      {"cubic dip on a tiny range", vig({-1.6e100, 0, 0.65e300}, 2, 1.1e-50), false},
      {"past float's range", vig({0, 0, 1e36}, 0.5, 1), false},
      {"not finite", vig({kNaN, 0, 0}, 0.6, 1), false},
  };
  std::mt19937_64 rng(11);
  for (const auto& c : cases) {
    const detail::VignettingFit fit = detail::FitVignetting(c.m);
    ASSERT_EQ(fit.Degree >= 0, c.fitted) << c.name << " degree " << fit.Degree;
    if (!c.fitted) continue;
    const double diag = std::hypot(1.5, 1.0) * c.m.VigRatio;
    EXPECT_GE(fit.SMax, diag * diag * (1 - 1e-15)) << c.name;
    std::uniform_real_distribution<double> s(0, fit.SMax);
    std::vector<double> at = {0, fit.SMax};
    for (int i = 0; i < 100000; ++i) at.push_back(s(rng));
    for (double t2 : at) {
      const double p = (((c.m.Vig[2] * t2) * t2) * t2) + ((1 + c.m.Vig[0] * t2) + (c.m.Vig[1] * t2) * t2);
      const double want = std::pow(p, c.m.VigExp);
      ASSERT_LE(std::abs(fit.At(t2) - want), 0x1p-26 * want) << c.name << " t^2 " << t2;
    }
  }
}

TEST(LensMap, Folds) {
  struct Case {
    LensMap m;
    bool want;
  };
  LensMap nan = Poly3(kNaN);
  LensMap strongPincushion = Poly3(0.5);
  LensMap mildBarrel = Poly3(-0.1);
  LensMap ptlensBack = Frame();
  ptlensBack.Model = LensPTLens;
  ptlensBack.A = -0.3;
  const std::vector<Case> cases = {
      {Poly3(-2), true},  // 3r - 2r^3 stops growing near r = 0.71
      {Poly3(0), false},
      {Frame(), false},
      {mildBarrel, false},
      {strongPincushion, false},
      {ptlensBack, true},  // 1.3r - 0.3r^4 turns at r = 1.03 < 1.02 * 1.80
      {nan, true},
  };
  for (const auto& c : cases) EXPECT_EQ(c.m.Folds(), c.want) << "model " << c.m.Model << " A " << c.m.A;
}

TEST(LensMap, FitScale) {
  // Distortions that push the border outward need a zoom; barrel ones and
  // none keep S = 1; a channel far outside everywhere ends at 0.5.
  struct Case {
    const char* name;
    LensMap m;
    bool zoom;
  };
  std::vector<Case> cases;
  cases.push_back({"none", Frame(), false});
  cases.push_back({"barrel", Poly3(-0.05), false});
  cases.push_back({"pincushion", Poly3(0.04), true});
  LensMap p5 = Frame();
  p5.Model = LensPoly5;
  p5.A = 0.02;
  p5.B = 0.005;
  cases.push_back({"poly5", p5, true});
  LensMap tca = Poly3(-0.02);
  tca.UseTCA = true;
  tca.TCA = {1.002, 0, 0, 0.999, 0, 0};
  cases.push_back({"barrel with red outward", tca, true});
  LensMap far = Frame();
  far.UseTCA = true;
  far.TCA = {3, 0, 0, 1, 0, 0};
  cases.push_back({"red tripled", far, true});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A gate of a crop and some S left over must not matter, and the gate
    // must come back.
    c.m.CU = 0.4;
    c.m.CV = 0.45;
    c.m.SU = 3;
    c.m.SV = 2.5;
    c.m.S = 0.8;
    c.m.FitScale();
    EXPECT_EQ(c.m.CU, 0.4);
    EXPECT_EQ(c.m.CV, 0.45);
    EXPECT_EQ(c.m.SU, 3);
    EXPECT_EQ(c.m.SV, 2.5);
    if (!c.zoom) {
      EXPECT_EQ(c.m.S, 1);
      continue;
    }
    ASSERT_GE(c.m.S, 0.5);
    ASSERT_LT(c.m.S, 1);
    if (c.m.S > 0.5) {
      EXPECT_TRUE(BorderInside(c.m, c.m.S));
    } else {
      EXPECT_FALSE(BorderInside(c.m, 0.5));
    }
    // The bisection's last upper bound lies 0.5 / 2^30 above S and fails.
    EXPECT_FALSE(BorderInside(c.m, c.m.S + std::ldexp(0.5, -30)));
  }
}

TEST(LensMap, Undistort) {
  // The axis, and no distortion: the offset of step one.
  LensMap none = Frame();
  EXPECT_EQ(none.Undistort(0.5, 0.5), (LensPoint{0, 0}));
  const LensPoint p = none.Undistort(0.9, 0.1);
  EXPECT_NEAR(p.X, 0.4 * 2 * 1.5, 1e-15);
  EXPECT_NEAR(p.Y, -0.4 * 2 * 1, 1e-15);

  // Barrel (bracket found by walking outward) and pincushion (bracket
  // [0, rd]), with S ignored: distorting the result gives back the input.
  LensMap barrel = Poly3(-0.03);
  LensMap pin = Frame();
  pin.Model = LensPoly5;
  pin.A = 0.05;
  pin.B = 0.01;
  LensMap pt = Frame();
  pt.Model = LensPTLens;
  pt.A = 0.01;
  pt.B = -0.04;
  pt.C = 0.015;
  for (LensMap m : {barrel, pin, pt}) {
    m.S = 0.7;
    for (double u : {0.0, 0.2, 0.5, 0.93, 1.0}) {
      for (double v : {0.0, 0.4, 1.0}) {
        if (u == 0.5 && v == 0.5) continue;
        const double x = (u - 0.5) * 3, y = (v - 0.5) * 2;
        const double rd = std::hypot(x, y);
        const LensPoint q = m.Undistort(u, v);
        const double ru = std::hypot(q.X, q.Y);
        EXPECT_NEAR(ru * m.distRatio(ru), rd, 1e-11 * rd) << "model " << m.Model << " at " << u << "," << v;
        EXPECT_NEAR(q.X * y, q.Y * x, 1e-12);  // same direction
      }
    }
  }

  // No radius up to 4 rd reaches rd (the distorted radius of this lens
  // never exceeds 1.07): the distorted offset comes back unchanged.
  LensMap hopeless = Poly3(-0.9);
  EXPECT_EQ(hopeless.Undistort(1, 0.5), (LensPoint{1.5, 0}));
}

TEST(BilinearC, MatchesBilinear) {
  auto p = Random(7, 5, 3, -1, 2);
  const std::vector<std::pair<double, double>> at = {
      {0, 0}, {7, 5}, {3.5, 2.5}, {1.2, 4.9}, {-3, 2}, {9, -4}, {6.99, 0.01}, {2.25, 3.75}};
  for (auto [x, y] : at) {
    const auto want = p->Bilinear(x, y);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(bilinearC(*p, c, x, y), want[c]) << x << "," << y << " c " << c;
  }
  EXPECT_EQ(bilinearC(*NewRGB(0, 0), 1, 1, 1), 0);
}

TEST(BilinearC, NonFinitePositionsLandOnTheEdge) {
  // NaN counts as 0, infinities and huge values take the nearest edge; none
  // may reach an integer conversion out of range.
  auto p = Ramp(4, 3);
  struct Case {
    double x, y;
    int ex, ey;
  };
  const std::vector<Case> cases = {
      {kNaN, kNaN, 0, 0},   {kNaN, 2.5, 0, 2},     {kInf, 1.5, 3, 1},   {-kInf, -kInf, 0, 0},
      {1e300, -1e300, 3, 0}, {3e9, 5e9, 3, 2},     {-3e9, 1.5, 0, 1},   {2.5, kInf, 2, 2},
      {9.2e18, 1.5, 3, 1},  {-9.3e18, kNaN, 0, 0},
  };
  for (const auto& c : cases) {
    for (int ch = 0; ch < 3; ++ch) {
      EXPECT_EQ(bilinearC(*p, ch, c.x, c.y), p->At(c.ex, c.ey)[ch]) << c.x << "," << c.y;
    }
  }
}

TEST(RemapLens, DegenerateMapsGiveEdgeSamples) {
  // A map without frame size puts every channel at 0/0; a homography with a
  // vanishing denominator sends positions to infinity or NaN.
  auto src = Ramp(5, 4);
  LensMap empty;
  auto a = RemapLens(*src, 3, 2, [](double x, double y) { return std::array<double, 2>{x, y}; }, empty);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(a->At(x, y), src->At(0, 0));

  LensMap id = Frame();
  Homography zero;
  auto b = WarpHomographyLens(*src, 3, 2, &id, zero);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(b->At(x, y), src->At(0, 0));
  Homography toInf;
  toInf.M = {1, 0, 0, 0, 1, 0, 0, 0, 0};  // d = 0, numerators positive
  auto c = WarpHomographyLens(*src, 3, 2, &id, toInf);
  EXPECT_EQ(c->At(2, 1), src->At(4, 3));
}

TEST(RemapLens, ChannelsGeometryAndGain) {
  // Each channel is sampled at its own position through the geometry and
  // scaled by the gain (in double, then rounded to float).
  auto src = Random(16, 12, 9);
  LensMap m = Poly3(0.03);
  m.UseTCA = true;
  m.TCA = {1.004, 0, 0, 0.997, 0.001, 0};
  m.UseVig = true;
  m.Vig = {-0.4, 0.1, 0};
  m.VigRatio = 0.5;
  m.VigExp = -1;
  const auto geom = [](double x, double y) { return std::array<double, 2>{x * 0.5 + 3, y * 0.5 + 2}; };
  auto out = RemapLens(*src, 10, 8, geom, m);
  ASSERT_EQ(out->W, 10);
  ASSERT_EQ(out->H, 8);
  EXPECT_TRUE(out->IR.empty());
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 10; ++x) {
      const LensSample s = m.Map((x + 0.5) / 10, (y + 0.5) / 8);
      for (int j = 0; j < 3; ++j) {
        const auto g = geom(s.Pos[j].X * 10, s.Pos[j].Y * 8);
        const float want = static_cast<float>(static_cast<double>(bilinearC(*src, j, g[0], g[1])) * s.Gain);
        EXPECT_EQ(out->At(x, y)[j], want);
      }
    }
  }
  // The rows do not depend on how they are spread over threads.
  base::ScopedProcessorCount one(1);
  EXPECT_EQ(RemapLens(*src, 10, 8, geom, m)->Pix, out->Pix);
}

TEST(RotateCropLens, WithoutLensIsRotateCrop) {
  auto src = Random(20, 14, 5);
  struct Case {
    int outW;
    double angle, x, y, w, h;
  };
  const std::vector<Case> cases = {
      {0, 0, 0, 0, 0, 0},  {0, 0, 0.1, 0.2, 0.5, 0.6}, {0, 7.5, 0.1, 0.2, 0.5, 0.6},
      {13, -3, 0, 0, 1, 1}, {0, 90, 0.25, 0.25, 0.5, 0.5},
  };
  for (const auto& c : cases) {
    auto want = src->RotateCrop({c.x, c.y, c.w, c.h}, c.angle, c.outW);
    auto got = RotateCropLens(*src, c.outW, nullptr, c.angle, c.x, c.y, c.w, c.h);
    ASSERT_EQ(got->W, want->W);
    ASSERT_EQ(got->H, want->H);
    EXPECT_EQ(got->Pix, want->Pix);
  }
}

TEST(RotateCropLens, IdentityLensMatchesRotateCrop) {
  auto src = Random(20, 14, 6);
  const LensMap id = Frame();
  struct Case {
    int outW;
    double angle, x, y, w, h;
  };
  const std::vector<Case> cases = {
      {0, 7.5, 0.1, 0.2, 0.5, 0.6}, {13, -3, 0, 0, 1, 1}, {0, 90, 0.25, 0.25, 0.5, 0.5}, {30, 0, 0, 0, 0, 0},
      // No turn, no output width: RotateCrop copies, and so the resampled
      // pixel centres give the same samples.
      {0, 0, 0.1, 0.5, 0.5, 0.5},
  };
  for (const auto& c : cases) {
    auto want = src->RotateCrop({c.x, c.y, c.w, c.h}, c.angle, c.outW);
    auto got = RotateCropLens(*src, c.outW, &id, c.angle, c.x, c.y, c.w, c.h);
    ASSERT_EQ(got->W, want->W) << c.angle;
    ASSERT_EQ(got->H, want->H);
    for (size_t i = 0; i < got->Pix.size(); ++i) ASSERT_NEAR(got->Pix[i], want->Pix[i], 2e-6) << i;
  }
}

// The lens-corrected turned crop is RemapLens through the turn-and-crop
// geometry, written out here, on every target: each distortion model, the
// extra term, TCA, vignetting with gains far from 1, gates, rows shorter
// than a vector, non-finite maps and sources, positions thousands of pixels
// from the axis, lateral colour past the short move, vignetting polynomials
// past float's range. The vectorised rows take each channel's position
// within kLensRowPositionError pixels of Map's through the turned crop:
// green's position in double (the turned crop's stepped along the row plus
// the displacement), floored, only its fraction rounded to float (2^-25),
// and red and blue, where the lateral colour moves them at most 2 pixels
// from green, as that move in float added to green's position (the move's
// three roundings, 6 2^-24 of 2 pixels, and the sum's, 2^-23 below 4):
// 17 2^-25 in all, so 2^-20 holds with room for the double terms' errors
// (and for the radius's square taken without the root, 2^-50 relative of
// the distortion ratio, where no term needs the radius itself). And the
// gain in float: 1 / p, or Exp(e Log p) whose argument x = e log p
// carries the errors of p and e rounded to float (2^-24 |e| and 2^-24 |x|),
// of Log (4 units in the last place of log p, 2^-21 |x|) and of the product
// (2^-24 |x|), then Exp's and the final product's units; 2^-22 (1 + |e| +
// 4 |x|) relative covers them, |x| being |log gain|. So a sample is held to
// the gain times testutil::BilinearMoveBound at that error, plus that
// relative gain error and a unit in the last place for the final rounding
// (two units of 2^-149 for subnormal results, which the steep case gives);
// where the rows take the scalar path (non-finite maps, the tail of a row)
// the bits are RemapLens's. Sound for the same reason as the turned crop's
// bound (warp_test.cpp): a position error of 1e-6 of the neighbours'
// spread, and for exponents up to 2 and gains up to 4.5 a relative error
// below 2.2e-6, both far below a 16-bit step (1.5e-5) and the browser
// renderer's 2e-4.
TEST(RotateCropLens, EveryTargetIsTheRemapThroughTheTurnedCrop) {
  constexpr double kLensRowPositionError = 0x1p-20;
  const auto lens = [](int model, double a, double b, double c) {
    LensMap m = Frame();
    m.Model = model;
    m.A = a;
    m.B = b;
    m.C = c;
    return m;
  };
  LensMap ptTcaVig = lens(LensPTLens, 0.012, -0.041, 0.003);
  ptTcaVig.UseTCA = true;
  ptTcaVig.TCA = {1.0003, 0.0002, -0.0001, 0.9998, -0.0001, 0.00005};
  ptTcaVig.UseVig = true;
  ptTcaVig.Vig = {-0.35, 0.08, -0.02};
  ptTcaVig.VigRatio = 1 / std::hypot(1.5, 1.0);
  ptTcaVig.VigExp = -1;
  ptTcaVig.FitScale();
  // Lateral colour moving red and blue up to 6 pixels from green at the
  // sides of a wide frame: past 2 pixels they take green's way, nearer the
  // axis the short move.
  LensMap strongTca = ptTcaVig;
  strongTca.TCA = {1.004, 0, 0, 0.996, 0.0001, 0};
  LensMap strongVig = lens(LensPoly5, -0.05, 0.02, 0);
  strongVig.UseVig = true;
  strongVig.Vig = {-0.9, 0.1, 0};  // p falls below 0.05 in the corners
  strongVig.VigRatio = 0.7;
  strongVig.VigExp = 2.5;
  // A steep exponent: |e log p| past the range the lens rows approximate,
  // so most corners take std::pow and the centre the approximation.
  LensMap steepVig = strongVig;
  steepVig.VigExp = 60;
  // The colour negative's usual exponent: gains from the fitted polynomial.
  LensMap fittedVig = lens(LensPoly3, 0.02, 0, 0);
  fittedVig.UseTCA = true;
  fittedVig.TCA = {1.0005, 0, 0, 0.9995, 0, 0};
  fittedVig.UseVig = true;
  fittedVig.Vig = {-0.3, 0.05, -0.01};
  fittedVig.VigRatio = 1 / std::hypot(1.5, 1.0);
  fittedVig.VigExp = 0.6;
  fittedVig.FitScale();
  LensMap extra = lens(LensPoly3, 0.02, 0, 0);
  extra.M = 0.01;
  extra.MS = 1.7;
  LensMap gated = lens(LensPoly3, -0.03, 0, 0);
  gated.CU = 0.3;
  gated.CV = 0.6;
  gated.SU = 3;
  gated.SV = 2.5;
  gated.UseTCA = true;
  gated.TCA = {1.01, 0, 0, 0.99, 0, 0};
  LensMap huge = lens(LensPoly3, 1e300, 0, 0);  // infinite and NaN positions
  LensMap noFrame = lens(LensPoly3, 0.02, 0, 0);
  noFrame.HW = noFrame.HH = 0;  // every offset 0, positions 0/0
  noFrame.UseVig = true;
  noFrame.VigRatio = 1;
  noFrame.VigExp = -1;
  // The axis near the left edge and a vignetting polynomial past 1e30 from
  // a tenth of a unit on: the rows stop part way along for the scalar path.
  LensMap hugeVig = lens(LensPoly3, 0.01, 0, 0);
  hugeVig.CU = 0.02;
  hugeVig.CV = 0.5;
  hugeVig.SU = 2;
  hugeVig.SV = 2;
  hugeVig.UseVig = true;
  hugeVig.Vig = {0, 0, 1e36};
  hugeVig.VigRatio = 1;
  hugeVig.VigExp = 0.5;
  struct Case {
    const char* name;
    LensMap m;
    int w, h;
    double angle, X, Y, W, H;
    int outW;
  } cases[] = {
      {"ptlens tca vig", ptTcaVig, 61, 41, 1.5, 0, 0, 1, 1, 0},
      {"ptlens cropped enlarged", ptTcaVig, 30, 20, -12, 0.1, 0.2, 0.6, 0.5, 47},
      {"poly5 strong vig", strongVig, 33, 22, 0, 0, 0, 1, 1, 29},
      {"poly5 steep vig", steepVig, 33, 22, 0, 0, 0, 1, 1, 29},
      {"fitted vig", fittedVig, 97, 65, 0.7, 0.04, 0.05, 0.92, 0.9, 0},
      {"extra term", extra, 40, 27, 90, 0.05, 0, 0.9, 1, 0},
      {"gated", gated, 25, 19, 3, 0, 0, 1, 1, 0},
      {"none, narrow", lens(LensNone, 0, 0, 0), 12, 9, 7, 0.2, 0.3, 0.2, 0.5, 3},
      {"non-finite", huge, 17, 13, 2, 0, 0, 1, 1, 0},
      {"no frame", noFrame, 17, 13, 2, 0, 0, 1, 1, 0},
      {"NaN angle", ptTcaVig, 17, 13, kNaN, 0, 0, 1, 1, 0},
      {"far from the axis", ptTcaVig, 3001, 7, 1.2, 0, 0, 1, 1, 0},
      {"strong lateral colour", strongTca, 3001, 9, -2.5, 0, 0, 1, 1, 0},
      {"vignetting past float", hugeVig, 3001, 9, 0.5, 0, 0, 1, 1, 0},
  };
  double worst = 0;        // largest error as a fraction of its bound
  double worstNormal = 0;  // the same over results that are not subnormal
  for (Case& c : cases) {
    auto src = Random(c.w, c.h, 5, -0.5f, 2);
    if (std::string(c.name) == "non-finite") src->Pix[7] = std::numeric_limits<float>::infinity();
    const double ws = c.w, hs = c.h;
    const double f = c.outW <= 0 ? 1 : c.outW / (c.W * ws);
    const int ow = std::max(1, static_cast<int>(std::lround((c.W * ws) * f)));
    const int oh = std::max(1, static_cast<int>(std::lround((c.H * hs) * f)));
    const double theta = (c.angle * (-std::numbers::pi)) / 180;
    const double cosT = std::cos(theta), sinT = std::sin(theta);
    const double cx = 0.5 * ws, cy = 0.5 * hs, ox = c.X * ws, oy = c.Y * hs;
    const auto geometry = [=](double px, double py) {
      const double a = (px / f + ox) - cx;
      const double b = (py / f + oy) - cy;
      return std::array<double, 2>{cx + (a * cosT - b * sinT), (b * cosT + a * sinT) + cy};
    };
    const auto want = RemapLens(*src, ow, oh, geometry, c.m);
    for (const auto& t : base::testing::SimdTargets()) {
      base::testing::ForceSimdTarget force(t.bits);
      const auto got = RotateCropLens(*src, c.outW, &c.m, c.angle, c.X, c.Y, c.W, c.H);
      ASSERT_EQ(got->W, ow) << c.name;
      ASSERT_EQ(got->H, oh) << c.name;
      for (size_t i = 0; i < got->Pix.size(); ++i) {
        uint32_t a, b;
        std::memcpy(&a, &got->Pix[i], 4);
        std::memcpy(&b, &want->Pix[i], 4);
        if (a == b) continue;
        const int k = static_cast<int>(i % 3);
        const int x = static_cast<int>(i / 3 % static_cast<size_t>(ow));
        const int y = static_cast<int>(i / 3 / static_cast<size_t>(ow));
        const LensSample ms = c.m.Map((x + 0.5) / ow, (y + 0.5) / oh);
        const auto pos = geometry(ms.Pos[k].X * ow, ms.Pos[k].Y * oh);
        const double gainError = 0x1p-22 * (1 + std::abs(c.m.VigExp) + 4 * std::abs(std::log(ms.Gain)));
        const double bound = std::abs(ms.Gain) * testutil::BilinearMoveBound(*src, k, pos[0], pos[1],
                                                                            kLensRowPositionError) +
                             (0x1p-23 + gainError) * std::abs(static_cast<double>(want->Pix[i])) +
                             0x1p-148;  // subnormal results round in units of 2^-149
        const double err = std::abs(static_cast<double>(got->Pix[i]) - want->Pix[i]);
        ASSERT_LE(err, bound) << t.name << " " << c.name << " sample " << i << ": " << got->Pix[i] << " vs "
                              << want->Pix[i];
        worst = std::max(worst, err / bound);
        if (std::abs(want->Pix[i]) >= std::numeric_limits<float>::min()) {
          worstNormal = std::max(worstNormal, err / bound);
        }
      }
    }
  }
  RecordProperty("worst_fraction_of_bound", testing::PrintToString(worst));
  std::printf("worst error: %.3g of the bound (%.3g over normal results)\n", worst, worstNormal);
}

TEST(RotateCropLens, SizesAndNoCopyShortcut) {
  auto src = NewRGB(10, 6);
  for (float& v : src->Pix) v = 0.5f;
  LensMap m = Frame();
  m.UseVig = true;
  m.Vig = {-0.5, 0, 0};
  m.VigRatio = 1 / std::hypot(1.5, 1.0);
  m.VigExp = -1;
  struct Case {
    int outW;
    double x, y, w, h;
    int ow, oh;
  };
  const std::vector<Case> cases = {
      {0, 0, 0, 0, 0, 10, 6},        {0, 0.25, 0.25, 0.5, 0.5, 5, 3}, {8, 0.25, 0.25, 0.5, 0.5, 8, 5},
      {0, 0, 0, 2, 2, 10, 6},        // X, Y <= 0 and W, H >= 1: the whole picture
      {0, 0.5, 0.5, 0.01, 0.01, 1, 1},  // at least one pixel
      {0, 0.1, 0.1, 0.25, 0.25, 3, 2},  // 2.5 and 1.5 round away from zero
  };
  for (const auto& c : cases) {
    auto out = RotateCropLens(*src, c.outW, &m, 0, c.x, c.y, c.w, c.h);
    EXPECT_EQ(out->W, c.ow) << c.outW << " " << c.w;
    EXPECT_EQ(out->H, c.oh) << c.outW << " " << c.h;
  }
  // With no turn and no output width the lens still applies: a flat
  // picture comes out brightened toward the corners.
  auto out = RotateCropLens(*src, 0, &m, 0, 0, 0, 1, 1);
  const double gain = m.Map(0.5 / 10, 0.5 / 6).Gain;
  EXPECT_GT(gain, 1.3);
  EXPECT_EQ(out->At(0, 0)[1], static_cast<float>(0.5 * gain));
}

TEST(WarpHomographyLens, MatchesWarpHomography) {
  auto src = Random(16, 12, 7);
  const auto [h, ok] = SquareToQuad(1, 2, 14, 0.5, 15, 11, 0.5, 10);
  ASSERT_TRUE(ok);
  auto want = src->WarpHomography(9, 7, h);
  EXPECT_EQ(WarpHomographyLens(*src, 9, 7, nullptr, h)->Pix, want->Pix);
  const LensMap id = Frame();
  auto got = WarpHomographyLens(*src, 9, 7, &id, h);
  ASSERT_EQ(got->Pix.size(), want->Pix.size());
  for (size_t i = 0; i < got->Pix.size(); ++i) EXPECT_NEAR(got->Pix[i], want->Pix[i], 2e-6) << i;
}

#ifdef PELORIN_HAVE_LENSFUN

// Comparisons with Lensfun (liblensfun-dev) over its lens database
// (liblensfun-data-v1).
//
// How Lensfun's coordinates meet ours: lfModifier normalises pixel
// coordinates as n = p * NormScale - Center, where pixel p runs over the
// (width - 1) steps between the first and last pixel centre, the half
// diagonal of those steps is made hypot(AspectRatio, 1) of the lens's
// calibration frame, and a camera crop factor other than the lens's scales
// it by lens crop / camera crop. On a 3001 x 2001 image with camera crop
// CropFactor * hypot(AspectRatio, 1) / hypot(1.5, 1), NormScale is exactly
// 1/1000 and the centre (1.5, 1): Lensfun pixel (3000 u, 2000 v) is our
// output fraction (u, v) of a frame with HW = 1.5 and HH = 1. Lensfun's
// vignetting radius is the distortion radius over hypot(AspectRatio, 1) (1 at
// the calibration frame's corner), so VigRatio = 1 / hypot(AspectRatio, 1),
// and its correction divides by the polynomial: VigExp = -1.
//
// Lensfun computes in single precision; "equal" here means within 1e-6 of
// the frame (1e-6 relative for coordinates beyond it) for positions, and
// within 1e-6 for the vignetting polynomial, whose constant term is 1.

constexpr int kLW = 3000;  // Lensfun image of kLW + 1 by kLH + 1 pixels
constexpr int kLH = 2000;

const lfDatabase& Database() {
  static lfDatabase* db = [] {
    auto* d = new lfDatabase();
    d->Load();
    return d;
  }();
  return *db;
}

std::vector<const lfLens*> DatabaseLenses() {
  std::vector<const lfLens*> out;
  const lfLens* const* all = Database().GetLenses();
  for (int i = 0; all != nullptr && all[i] != nullptr; ++i) out.push_back(all[i]);
  return out;
}

#define SKIP_WITHOUT_DATABASE()                                                   \
  if (DatabaseLenses().empty()) {                                                 \
    GTEST_SKIP() << "the Lensfun database (liblensfun-data-v1) is not installed"; \
  }

float CameraCrop(const lfLens& l) {
  return static_cast<float>(l.CropFactor * std::hypot(static_cast<double>(l.AspectRatio), 1.0) / std::hypot(1.5, 1.0));
}

std::string Name(const lfLens& l) {
  return std::string(l.Maker != nullptr ? lf_mlstr_get(l.Maker) : "?") + " " +
         (l.Model != nullptr ? lf_mlstr_get(l.Model) : "?");
}

int ModelOf(lfDistortionModel m) {
  switch (m) {
    case LF_DIST_MODEL_POLY3:
      return LensPoly3;
    case LF_DIST_MODEL_POLY5:
      return LensPoly5;
    case LF_DIST_MODEL_PTLENS:
      return LensPTLens;
    default:
      return LensNone;
  }
}

// Our map of a lens's interpolated calibrations at one focal length.
LensMap MapOf(const lfLens& l, const lfLensCalibDistortion* d, const lfLensCalibTCA* t,
              const lfLensCalibVignetting* v) {
  LensMap m = Frame();
  if (d != nullptr) {
    m.Model = ModelOf(d->Model);
    m.A = d->Terms[0];
    m.B = d->Terms[1];
    m.C = d->Terms[2];
  }
  if (t != nullptr && t->Model == LF_TCA_MODEL_LINEAR) {
    m.UseTCA = true;
    m.TCA = {t->Terms[0], 0, 0, t->Terms[1], 0, 0};
  } else if (t != nullptr && t->Model == LF_TCA_MODEL_POLY3) {
    // Lensfun keeps vr, vb, cr, cb, br, bb.
    m.UseTCA = true;
    m.TCA = {t->Terms[0], t->Terms[2], t->Terms[4], t->Terms[1], t->Terms[3], t->Terms[5]};
  }
  if (v != nullptr && v->Model == LF_VIGNETTING_MODEL_PA) {
    m.UseVig = true;
    m.Vig = {v->Terms[0], v->Terms[1], v->Terms[2]};
    m.VigRatio = 1 / std::hypot(static_cast<double>(l.AspectRatio), 1.0);
    m.VigExp = -1;
  }
  return m;
}

// The focal lengths a lens is checked at: every calibrated one and the
// midpoints between them (where Lensfun interpolates).
std::vector<float> Focals(const lfLens& l) {
  std::vector<float> f;
  for (int i = 0; l.CalibDistortion != nullptr && l.CalibDistortion[i] != nullptr; ++i)
    f.push_back(l.CalibDistortion[i]->Focal);
  for (int i = 0; l.CalibTCA != nullptr && l.CalibTCA[i] != nullptr; ++i) f.push_back(l.CalibTCA[i]->Focal);
  for (int i = 0; l.CalibVignetting != nullptr && l.CalibVignetting[i] != nullptr; ++i)
    f.push_back(l.CalibVignetting[i]->Focal);
  std::sort(f.begin(), f.end());
  f.erase(std::unique(f.begin(), f.end()), f.end());
  const size_t n = f.size();
  for (size_t i = 1; i < n; ++i) f.push_back((f[i - 1] + f[i]) / 2);
  return f;
}

bool Centred(const lfLens& l) { return l.CenterX == 0 && l.CenterY == 0; }

double RelErr(double got, double want) { return std::abs(got - want) / std::max(1.0, std::abs(want)); }

TEST(Lensfun, MapMatchesModifier) {
  SKIP_WITHOUT_DATABASE();
  size_t lenses = 0, points = 0, gains = 0, dark = 0, shifted = 0;
  size_t byModel[4] = {};
  double worstPos = 0, worstGain = 0;
  for (const lfLens* l : DatabaseLenses()) {
    if (!Centred(*l)) {
      ++shifted;
      continue;
    }
    bool used = false;
    for (float focal : Focals(*l)) {
      lfLensCalibDistortion d{};
      lfLensCalibTCA t{};
      lfLensCalibVignetting v{};
      const bool hasD = l->InterpolateDistortion(focal, d) && ModelOf(d.Model) != LensNone;
      const bool hasT = l->InterpolateTCA(focal, t) && t.Model != LF_TCA_MODEL_NONE;
      float aperture = 8, distance = 1000;
      if (l->CalibVignetting != nullptr && l->CalibVignetting[0] != nullptr) {
        aperture = l->CalibVignetting[0]->Aperture;
        distance = l->CalibVignetting[0]->Distance;
      }
      const bool hasV = l->InterpolateVignetting(focal, aperture, distance, v) && v.Model == LF_VIGNETTING_MODEL_PA;
      if (!hasD && !hasT && !hasV) continue;
      if (hasD) ++byModel[ModelOf(d.Model)];
      used = true;
      const LensMap m = MapOf(*l, hasD ? &d : nullptr, hasT ? &t : nullptr, hasV ? &v : nullptr);

      lfModifier mod(l, CameraCrop(*l), kLW + 1, kLH + 1);
      int flags = 0;
      if (hasD) flags |= LF_MODIFY_DISTORTION;
      if (hasT) flags |= LF_MODIFY_TCA;
      if (hasV) flags |= LF_MODIFY_VIGNETTING;
      mod.Initialize(l, LF_PF_F32, focal, aperture, distance, 1, l->Type, flags, false);

      for (int iy = 0; iy <= 16; ++iy) {
        for (int ix = 0; ix <= 16; ++ix) {
          const double u = ix / 16.0, vv = iy / 16.0;
          const LensSample s = m.Map(u, vv);
          alignas(16) float res[6];
          const float fx = static_cast<float>(u * kLW), fy = static_cast<float>(vv * kLH);
          if (!mod.ApplySubpixelGeometryDistortion(fx, fy, 1, 1, res)) {
            for (int j = 0; j < 3; ++j) {
              res[2 * j] = fx;
              res[2 * j + 1] = fy;
            }
          }
          for (int j = 0; j < 3; ++j) {
            const double ex = RelErr(s.Pos[j].X, res[2 * j] / double(kLW));
            const double ey = RelErr(s.Pos[j].Y, res[2 * j + 1] / double(kLH));
            worstPos = std::max({worstPos, ex, ey});
            ASSERT_LE(std::max(ex, ey), 1e-6) << Name(*l) << " at " << focal << "mm, channel " << j << " at " << u
                                               << "," << vv << ": ours " << s.Pos[j].X << "," << s.Pos[j].Y
                                               << " Lensfun " << res[2 * j] / kLW << "," << res[2 * j + 1] / kLH;
          }
          ++points;
          // Vignetting at our green source position, inside the frame.
          const LensPoint g = s.Pos[1];
          if (hasV && g.X >= 0 && g.X <= 1 && g.Y >= 0 && g.Y <= 1) {
            // Where the polynomial falls to 0.05 or below (circular fisheyes
            // outside their image circle) we leave the picture alone while
            // Lensfun blacks it out.
            const double t = std::hypot((g.X - 0.5) * 3, (g.Y - 0.5) * 2) * m.VigRatio;
            const double p = 1 + m.Vig[0] * t * t + m.Vig[1] * std::pow(t, 4) + m.Vig[2] * std::pow(t, 6);
            if (p <= 0.05 + 1e-9) {
              if (p < 0.05 - 1e-9) {
                EXPECT_EQ(s.Gain, 1);
              }
              ++dark;
              continue;
            }
            alignas(16) float px[4] = {1, 1, 1, 0};
            mod.ApplyColorModification(px, static_cast<float>(g.X * kLW), static_cast<float>(g.Y * kLH), 1, 1,
                                       LF_CR_3(RED, GREEN, BLUE), 3 * sizeof(float));
            // Compared as the polynomial (1 / gain), whose leading term is
            // 1: near the corners of strongly vignetting lenses it falls to
            // 0.1 or so by cancellation, which single precision cannot
            // resolve to 1e-6 of the result.
            const double e = std::abs(1 / s.Gain - 1 / double(px[1]));
            worstGain = std::max(worstGain, e);
            ASSERT_LE(e, 1e-6) << Name(*l) << " at " << focal << "mm f/" << aperture << ", " << u << "," << vv
                               << ": ours " << s.Gain << " Lensfun " << px[1];
            ++gains;
          }
        }
      }
    }
    if (used) ++lenses;
  }
  std::printf("lensfun: %zu lenses (poly3 %zu, poly5 %zu, ptlens %zu calibrations), %zu positions, %zu gains, "
              "%zu dark, %zu off-centre lenses left out; worst position %.3g, polynomial %.3g\n",
              lenses, byModel[LensPoly3], byModel[LensPoly5], byModel[LensPTLens], points, gains, dark, shifted,
              worstPos, worstGain);
  EXPECT_GT(byModel[LensPoly3], 0u);
  EXPECT_GT(byModel[LensPoly5], 0u);
  EXPECT_GT(byModel[LensPTLens], 0u);
  EXPECT_GT(gains, 0u);
}

TEST(Lensfun, UndistortMatchesInverse) {
  SKIP_WITHOUT_DATABASE();
  // Lensfun inverts the distortion by Newton's method in single precision
  // to |f| < 1e-5 and leaves a point unchanged when six steps do not get
  // there; ours must agree wherever Lensfun converged, and must itself be an
  // exact inverse wherever a root exists.
  size_t points = 0, unconverged = 0, noRoot = 0, folding = 0;
  double worst = 0;
  for (const lfLens* l : DatabaseLenses()) {
    if (!Centred(*l)) continue;
    for (float focal : Focals(*l)) {
      lfLensCalibDistortion d{};
      if (!l->InterpolateDistortion(focal, d) || ModelOf(d.Model) == LensNone) continue;
      const LensMap m = MapOf(*l, &d, nullptr, nullptr);
      if (m.Folds()) {
        // Two radii distort to the same one: both inverses are right.
        ++folding;
        continue;
      }
      lfModifier mod(l, CameraCrop(*l), kLW + 1, kLH + 1);
      mod.Initialize(l, LF_PF_F32, focal, 8, 1000, 1, l->Type, LF_MODIFY_DISTORTION, true);
      for (int iy = 0; iy <= 12; ++iy) {
        for (int ix = 0; ix <= 12; ++ix) {
          const double u = ix / 12.0, v = iy / 12.0;
          const double x = (u - 0.5) * 3, y = (v - 0.5) * 2;
          const double rd = std::hypot(x, y);
          const LensPoint q = m.Undistort(u, v);
          const double ru = std::hypot(q.X, q.Y);
          const bool inverted = rd < 1e-12 || std::abs(ru * m.distRatio(ru) - rd) <= 1e-11 * rd;
          if (!inverted) {
            // Only when no radius up to 4 rd reaches rd: then the offset
            // comes back unchanged.
            EXPECT_EQ(q, (LensPoint{x, y})) << Name(*l) << " at " << focal << "mm, " << u << "," << v;
            for (int i = 0; i <= 300; ++i) {
              const double r = rd * (1 + 0.01 * i);
              ASSERT_LT(r * m.distRatio(r), rd) << Name(*l) << " at " << focal << "mm: a root was missed";
            }
            ++noRoot;
            continue;
          }
          alignas(16) float res[2];
          if (!mod.ApplyGeometryDistortion(static_cast<float>(u * kLW), static_cast<float>(v * kLH), 1, 1, res)) {
            continue;
          }
          const double lx = (res[0] / double(kLW) - 0.5) * 3, ly = (res[1] / double(kLH) - 0.5) * 2;
          const double lr = std::hypot(lx, ly);
          if (!(std::abs(lr * m.distRatio(lr) - rd) < 2e-5)) {
            ++unconverged;
            continue;
          }
          const double e = std::max(std::abs(q.X - lx), std::abs(q.Y - ly));
          worst = std::max(worst, e);
          ASSERT_LE(e, 5e-5) << Name(*l) << " at " << focal << "mm, " << u << "," << v << ": ours " << q.X << ","
                             << q.Y << " Lensfun " << lx << "," << ly;
          ++points;
        }
      }
    }
  }
  std::printf("lensfun inverse: %zu points agree (worst %.3g model units), %zu where Lensfun did not converge, "
              "%zu without a root, %zu folding calibrations left out\n",
              points, worst, unconverged, noRoot, folding);
  EXPECT_GT(points, 10000u);
}

TEST(Lensfun, FoldsScanOfTheDatabase) {
  SKIP_WITHOUT_DATABASE();
  // Every calibration of the database: Folds must run without fault and
  // agree with the distorted radius Lensfun itself gives along the frame's
  // diagonal at the same 200 radii (ties within Lensfun's single precision
  // are not judged).
  size_t calibrations = 0, folding = 0, undecided = 0;
  std::string folds;
  const double diag = std::hypot(1.5, 1.0);
  for (const lfLens* l : DatabaseLenses()) {
    if (!Centred(*l)) continue;
    for (int i = 0; l->CalibDistortion != nullptr && l->CalibDistortion[i] != nullptr; ++i) {
      const lfLensCalibDistortion& d = *l->CalibDistortion[i];
      if (ModelOf(d.Model) == LensNone) continue;
      ++calibrations;
      const LensMap m = MapOf(*l, &d, nullptr, nullptr);
      const bool ours = m.Folds();

      lfModifier mod(l, CameraCrop(*l), kLW + 1, kLH + 1);
      lfLensCalibDistortion copy = d;
      ASSERT_TRUE(mod.AddCoordCallbackDistortion(copy, false));
      const double R = 1.02 * diag;
      double previous = 0;
      bool theirs = false, tie = false;
      for (int k = 1; k <= 200; ++k) {
        const double r = (R * k) / 200;
        // Along the diagonal towards the corner (1, 1).
        const double px = (0.5 + (r * 1.5 / diag) / 3) * kLW, py = (0.5 + (r * 1 / diag) / 2) * kLH;
        alignas(16) float res[2];
        mod.ApplyGeometryDistortion(static_cast<float>(px), static_cast<float>(py), 1, 1, res);
        const double dr = std::hypot((res[0] / double(kLW) - 0.5) * 3, (res[1] / double(kLH) - 0.5) * 2);
        ASSERT_TRUE(std::isfinite(dr));
        if (std::abs(dr - previous) < 1e-5) tie = true;
        if (dr <= previous) theirs = true;
        previous = dr;
      }
      if (ours) {
        ++folding;
        folds += "\n  " + Name(*l) + " at " + std::to_string(d.Focal) + "mm";
      }
      if (tie) {
        ++undecided;
        continue;
      }
      EXPECT_EQ(ours, theirs) << Name(*l) << " at " << d.Focal << "mm";
    }
  }
  std::printf("lensfun folds scan: %zu calibrations, %zu fold within 1.02 half-diagonals, %zu too close to "
              "judge by Lensfun:%s\n",
              calibrations, folding, undecided, folds.c_str());
  EXPECT_GT(calibrations, 1000u);
}

#else

TEST(Lensfun, Comparisons) { GTEST_SKIP() << "Lensfun comparisons need liblensfun-dev; not built"; }

#endif  // PELORIN_HAVE_LENSFUN

}  // namespace
}  // namespace pelorin::imgproc
