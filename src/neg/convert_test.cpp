// Tests of the pixel converter: the tone curve and its table, the edge
// cases of Prepare and Convert, the calibration operations it applies, and
// a comparison of Convert with an independent float64 reference on 10^6
// random (recipe, sample) cases.
#include "neg/convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "base/testing/simd.h"
#include "imgproc/image.h"
#include "neg/sharpenrows.h"
#include "neg/testing/floatbound.h"

// Counts heap allocations on every thread, so that a test can prove that
// the per-sample path allocates nothing.
namespace {
// The counter is atomic because operator new below can run on any thread, and its constant initial
// value is in place before the program's dynamic initialisation, which may already allocate.
std::atomic<long> gAllocations{0};
}  // namespace

// The replacements pair malloc with free, as the standard allows; GCC cannot
// see that inlined library code uses these.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  // Relaxed order is enough: the count guards no other data, and NoAllocationPerSample compares
  // two readings taken on its own thread.
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  // malloc may return null for a size of 0, which would be mistaken here for exhausted memory, so
  // an empty request takes one byte.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// The default array forms of new and delete forward to these single-object forms, so the storage
// of arrays is counted and released here too.
void operator delete(void* p) noexcept { std::free(p); }
// The size is ignored because free finds the block from its address alone.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace pelorin::neg {
namespace {

using F3 = std::array<float, 3>;
using D3 = std::array<double, 3>;
// Camera matrix for sources whose colour needs no change. Prepare copies it into mat, but Convert
// applies it only where useMat is set, so many tests pass it as a neutral argument.
constexpr std::array<float, 9> kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
// Density of one stop. Dividing a density by it gives stops: 0.14 / 0.30103 is about 0.465 stops.
const double kLog10_2 = std::log10(2.0);

// ---------------------------------------------------------------------------
// The float64 reference: the conversion written straight from its
// description, every step in double precision, the tone curve evaluated
// directly instead of through the table. The table's range is part of the
// behaviour (inputs are taken into [2^-16, 64], 0 and below give 0), and so
// are the two limits black <= 0.95 and whitePoint in [-8, 8].
namespace ref {

// The reference's counterpart of Pixel, all in double. It has no tone table and no precomputed
// gain, so a mistake in either shows up as a difference. The defaults stand for steps that change
// nothing: exponent 1, scanner black 0, and A = 0 for the linear curve.
struct Conv {
  int mode = 0;
  D3 invBase{}, flare{}, lo{}, scale{}, offs{}, fadeA{1, 1, 1}, shBlack{};
  double stops = 0, sat = 1, c = 1, A = 0, K = 0, W = 1, black = 0;
  std::array<double, 9> mat{};
  bool useMat = false, useCalib = false;
  std::array<std::array<double, 3>, 3> C{};
  D3 B{};
};

// Compiles the same recipe as Prepare and in the same order, which matters because later steps
// overwrite earlier ones: profile over camera matrix, calibration over both, and the settings of
// mode 4 over the curve. Recipe floats are widened before they are subtracted, so a field differs
// from Pixel's by float rounding at most.
Conv prepare(const Params& p, const std::array<float, 9>& cam) {
  Conv v;
  // The texts and codes are spelled out instead of calling modeCode, so that an error there would
  // not cancel out. Any text not listed becomes 0, like "c41".
  v.mode = p.Mode == "bw" ? 1 : p.Mode == "e6" ? 2 : p.Mode == "pos" ? 4 : 0;
  double lookBlack = 0, lookContrast = 1, lookSat = 1;
  // Without a look the neutral 0, 1, 1 remain. With one, entry 15 is a black offset and entries 16
  // and 17 are exponents of factors, so a zero entry is neutral as well.
  if (p.Look) {
    lookBlack = 0.05 * double((*p.Look)[15]);
    lookContrast = std::exp(0.2 * double((*p.Look)[16]));
    lookSat = std::exp(0.2 * double((*p.Look)[17]));
  }
  v.sat = lookSat * p.Saturation;
  for (int i = 0; i < 9; ++i) v.mat[i] = cam[i];
  for (int i = 0; i < 3; ++i) {
    const double base = p.Base[i], flare = p.Flare[i];
    // A base of 0 or less means that the sample already is a relative transmission. A positive
    // base that does not exceed the flare would give a zero or negative divisor, hence the floor
    // of 1e-6.
    v.invBase[i] = base > 0 ? 1 / std::max(base - flare, 1e-6) : 1;
    v.flare[i] = flare;
    v.lo[i] = p.DLo[i];
    // Levels closer than 0.05, or inverted, count as 0.05 apart, so the scale never exceeds 20 and
    // never turns negative.
    v.scale[i] = 1 / std::max(double(p.DHi[i]) - double(p.DLo[i]), 0.05);
  }
  double g = p.FilmGamma;
  // This tests the recipe's text, not the code in v.mode. A mode such as "negative" also gets code
  // 0, yet it keeps the recipe's own film gamma.
  if (p.Calib && p.Calib->Gamma > 0 && p.Mode == "c41") g = p.Calib->Gamma;
  if (g <= 0) g = 0.6;
  // Green's density span divided by film gamma is the scene's range, here in stops. A span of 1.3
  // at gamma 0.6 gives 1.3 / (0.6 * 0.30103), about 7.2 stops, inside the limits 4 and 14.
  v.stops = std::min(std::max((double(p.DHi[1]) - double(p.DLo[1])) / (g * kLog10_2), 4.0), 14.0);
  const double E = p.Exposure + p.AutoEV, T = 0.6 * p.Temp, N = 0.4 * p.Tint;
  // The temperature terms (+T, 0, -T) and the tint terms (N/2, -N, N/2) each sum to zero over the
  // three channels, so they shift colour without changing the mean exposure in stops.
  v.offs = {E + T + 0.5 * N + p.WB[0], E - N + p.WB[1], E - T + 0.5 * N + p.WB[2]};
  if (v.mode == 2) {
    double anchor = 0;
    bool listed = true;
    // The listed densities are repeated here so that a wrong entry in the converter's own table
    // cannot go unnoticed.
    if (p.Stock == "provia") anchor = 0.09;
    else if (p.Stock == "velvia") anchor = 0.14;
    else if (p.Stock == "velvia100") anchor = 0.13;
    else if (p.Stock == "ektachrome") anchor = 0.15;
    else listed = false;
    // Green's low level replaces the listed density when SlideAuto asks for it or the stock is
    // unknown, provided that green's levels are in order. An unknown stock without usable levels
    // keeps 0.
    if ((p.SlideAuto || !listed) && p.DHi[1] > p.DLo[1]) anchor = p.DLo[1];
    // A density of v becomes v / log10(2) stops of extra exposure, which offsets the film's
    // minimum density. For 0.14 that is 0.465 - 0.15, about 0.315 stops.
    for (double& o : v.offs) o += anchor / kLog10_2 - 0.15;
    if (p.Restore) {
      const double gLo = p.DLo[1], gSpan = double(p.DHi[1]) - double(p.DLo[1]);
      if (gSpan >= 0.05) {
        for (int i = 0; i < 3; ++i) {
          const double span = double(p.DHi[i]) - double(p.DLo[i]);
          // A channel with almost no span keeps exponent 1 and offset 0, since the quotient below
          // would be meaningless or divide by zero.
          if (span < 0.05) continue;
          const double a = std::min(std::max(gSpan / span, 0.4), 2.5);
          // Raising a transmission to the power a multiplies its density by a. Blue levels 0.3 to
          // 1.3 against green's 0.2 to 2.2 give a = 2, and with b = 0.2 - 0.6 = -0.4 the ends map
          // to 0.2 and 2.2.
          v.fadeA[i] = a;
          // Adding b to a density divides the light by 10^b, so the exposure drops by b / log10(2)
          // stops. With b = -0.4 it rises by about 1.33 stops.
          v.offs[i] -= (gLo - a * p.DLo[i]) / kLog10_2;
        }
      }
    }
  }
  v.useMat = p.Colorimetric || v.mode == 2;
  if ((v.mode == 2 || v.mode == 4) && p.ScanProfile) {
    // The profile's matrix takes the place of the camera matrix; the two are not multiplied.
    for (int i = 0; i < 9; ++i) v.mat[i] = p.ScanProfile->M[i];
    v.useMat = true;
    for (int i = 0; i < 3; ++i) {
      v.shBlack[i] = p.ScanProfile->Black[i];
      // The profile's gamma multiplies the exponent that the fade restoration may have left here,
      // so both take effect. A gamma of 0 or less leaves it alone.
      if (p.ScanProfile->Gamma[i] > 0) v.fadeA[i] *= p.ScanProfile->Gamma[i];
    }
  }
  // This must follow the matrix choices above, because it cancels them. Mode 4 also comes through
  // here, but convert uses C and B only in the density branch, so for positives just the matrix
  // changes.
  if (p.Calib && v.mode != 2) {
    v.useCalib = true;
    v.useMat = false;
    v.C = p.Calib->C;
    v.B = p.Calib->B;
    if (p.Calib->Space == "rec2020") {
      const double r2s[9] = {1.660491,   -0.5876411, -0.0728499, -0.1245505, 1.1328999,
                             -0.0083494, -0.0181508, -0.1005789, 1.1187297};
      // An N of zeros would turn every colour black, so it is read as "no matrix given" and
      // replaced by the identity in the product below.
      bool zero = true;
      for (auto& row : p.Calib->N)
        for (double x : row) zero = zero && x == 0;
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
          double s = 0;
          // The product is r2s * N in that order: N acts on the colour first and the Rec.2020
          // conversion second. The term double(k == j) is the identity's entry.
          for (int k = 0; k < 3; ++k) s += r2s[i * 3 + k] * (zero ? double(k == j) : p.Calib->N[k][j]);
          v.mat[i * 3 + j] = s;
        }
      v.useMat = true;
    }
  }
  // This comes after the look and the recipe have set the saturation, so neither can bring colour
  // back into a black and white picture.
  if (v.mode == 1) v.sat = 0;
  // A contrast of 0 or less counts as 1 before the look's factor is applied, and the limits hold
  // the product. A contrast of 2 with a look factor of e ends at 3.
  v.c = std::min(std::max((p.Contrast > 0 ? p.Contrast : 1) * lookContrast, 0.5), 3.0);
  v.W = 1.6 * std::pow(2.0, 1.5 * std::min(std::max(p.WhitePoint, -8.0), 8.0));
  const double gg = std::pow(0.18, v.c), ww = std::pow(v.W, v.c), den = 0.18 * ww - gg;
  // K and A solve curve(0.18) = 0.18 and curve(W) = 1. For c = 1 and W = 1.6, den is 0.108, K =
  // 0.82 * 0.288 / 0.108 = 2.187 and A = 2.367, and 2.367 * 0.18 / (0.18 + 2.187) gives 0.18
  // again. When den is not positive no such curve exists, and A stays 0 for the straight line.
  if (den > 1e-9) {
    v.K = 0.82 * gg * ww / den;
    v.A = (ww + v.K) / ww;
  }
  // Overwrites what the contrast and white point set above, so a positive keeps its tones; the
  // black point still applies.
  if (v.mode == 4) {
    v.A = v.K = 0;
    v.W = v.c = 1;
  }
  // Only the upper end is limited, as 1 - black is a divisor. A negative black is allowed and
  // lifts the shadows.
  v.black = std::min(0.04 * p.Black + p.AutoBlack + lookBlack, 0.95);
  return v;
}

// The curve before the black point.
double curve(const Conv& v, double x) {
  // The value stays without the black point so that tone can see on which side of the black point
  // each neighbour of x lies.
  return v.A != 0 ? v.A * std::pow(x, v.c) / (std::pow(x, v.c) + v.K) : x / v.W;
}

// The tone of x and, in slack, how far a table with knots 22/4096 stop apart
// may stray from it: where a knot interval spans the black point's corner,
// interpolating across the corner is off by up to the curve's rise over that
// interval. Elsewhere slack is 0.
double tone(const Conv& v, double x, double& slack) {
  // The slack is reset first, since the early return below must not leave the caller with an old
  // value.
  slack = 0;
  // This test has to come before the range is applied: zero light gives 0, while a tiny positive x
  // takes the value of the table's first entry.
  if (x <= 0) return 0;
  x = std::min(std::max(x, std::pow(2.0, -16)), 64.0);
  // One knot interval as a factor, about 1.0037. The interval of the table that holds x lies
  // within x / step to x * step, so looking one full step each way cannot miss the corner.
  const double step = std::exp2(22.0 / 4096);
  const double below = curve(v, x / step), above = curve(v, x * step);
  // Only a rise from below the black point to above it makes a corner. The table's straight
  // segment can then be too high by no more than the output at the upper end.
  if (below < v.black && above > v.black) slack = (above - v.black) / (1 - v.black);
  const double y = (curve(v, x) - v.black) / (1 - v.black);
  return std::max(y, 0.0);
}

// The converted sample, with each channel's own slack, since one channel may sit at the black
// corner while the others do not.
struct Result {
  D3 out{};
  D3 slack{};
};

// Takes a sample through the stages of Pixel::Convert in the same order: relative light or
// density, gain, matrix, saturation, roll-off, tone. The float inputs are widened exactly, so both
// converters start from the same numbers.
Result convert(const Conv& v, float r, float g, float b) {
  const double in[3] = {r, g, b};
  D3 e{};
  if (v.mode == 2 || v.mode == 4) {
    for (int i = 0; i < 3; ++i) {
      // Negative or flare-swamped samples are raised to 1e-6, which keeps the power below defined.
      double x = v.invBase[i] * std::max(in[i] - v.flare[i], 1e-6);
      // The scanner's black maps to 0 and full light stays at 1: with black 0.02, 0.51 becomes
      // 0.49 / 0.98 = 0.5. Light below the black would turn negative, so it is floored again.
      if (v.shBlack[i] != 0) x = std::max((x - v.shBlack[i]) / (1 - v.shBlack[i]), 1e-6);
      if (v.fadeA[i] != 1) x = std::pow(x, v.fadeA[i]);
      e[i] = x;
    }
  } else {
    D3 d{};
    // The inner floor guards the subtraction of the flare, the outer one limits the density to 5.
    // Without it a black sample under a small base would reach still higher densities.
    for (int i = 0; i < 3; ++i) d[i] = -std::log10(std::max(v.invBase[i] * std::max(in[i] - v.flare[i], 1e-6), 1e-5));
    // The densities are averaged, not the light, so grey follows the geometric mean of the three
    // relative transmissions.
    if (v.mode == 1) d[0] = d[1] = d[2] = (d[0] + d[1] + d[2]) / 3;
    D3 L{};
    // Density lo lands on -stops and density hi on 0, that is, on a positive of 1 before exposure.
    // Densities outside the levels continue on the same line.
    for (int i = 0; i < 3; ++i) L[i] = v.stops * ((d[i] - v.lo[i]) * v.scale[i] - 1);
    if (v.useCalib) {
      // Each output needs all three inputs, so a copy is kept while L is overwritten.
      const D3 l = L;
      for (int j = 0; j < 3; ++j) L[j] = v.C[j][0] * l[0] + v.C[j][1] * l[1] + v.C[j][2] * l[2] + v.B[j];
    }
    // Held at 100 stops so that float never overflows.
    for (int i = 0; i < 3; ++i) e[i] = std::pow(2.0, std::min(L[i], 100.0));
  }
  // The exposure is applied to linear light, after the calibration, so changing it does not alter
  // what the calibration sees.
  for (int i = 0; i < 3; ++i) e[i] *= std::pow(2.0, v.offs[i]);
  if (v.useMat) {
    const D3 s = e;
    for (int i = 0; i < 3; ++i) e[i] = v.mat[i * 3] * s[0] + v.mat[i * 3 + 1] * s[1] + v.mat[i * 3 + 2] * s[2];
  }
  // Saturation moves each channel along the line through the luminance: 0 puts Y into all three, 1
  // changes nothing, and above 1 the channels spread and may turn negative, which tone maps to 0.
  const double Y = 0.2126 * e[0] + 0.7152 * e[1] + 0.0722 * e[2];
  for (double& x : e) x = Y + (x - Y) * v.sat;
  if (v.mode != 2 && v.mode != 4) {
    const double m = std::max({e[0], e[1], e[2]});
    // The brightest channel decides for all three. Between 0.75 W and 2 W the smooth step s rises
    // from 0 to 1, so the other channels meet the brightest one at 2 W and a highlight ends
    // neutral.
    if (m > 0.75 * v.W) {
      const double t = std::min((m - 0.75 * v.W) / (1.25 * v.W), 1.0);
      const double s = (3 - 2 * t) * t * t;
      for (double& x : e) x = x + (m - x) * s;
    }
  }
  Result res;
  for (int i = 0; i < 3; ++i) res.out[i] = tone(v, e[i], res.slack[i]);
  return res;
}

}  // namespace ref

// Passes within tol absolute plus tol relative, the tolerance of MatchesFloat64Reference without
// its slack. The absolute part keeps results near zero from being judged by relative error alone.
bool near(double got, double want, double tol = 2e-4) {
  return std::abs(got - want) <= tol + tol * std::abs(want);
}

// A colour-negative recipe with measured levels.
Params negative(const std::string& stock = "c41") {
  // Base and levels are set here because many expectations are worked out from them: green spans
  // 1.3, which gives about 7.2 stops at film gamma 0.6. The mode and the remaining settings come
  // from the stock.
  Params p = Defaults(StockByKey(stock));
  p.Base = {0.8f, 0.55f, 0.35f};
  p.DLo = {0.15f, 0.2f, 0.25f};
  p.DHi = {1.4f, 1.5f, 1.65f};
  return p;
}

// Builds the calibration shared by the tests. Each row of C sums to 1, so a neutral log-domain
// positive stays neutral before B is added. With "rec2020", N converts sRGB to Rec.2020, which
// makes the output matrix nearly the identity.
std::shared_ptr<const Calibration> calibration(const std::string& space) {
  auto c = std::make_shared<Calibration>();
  c->K = {1.05, 1, 0.92};
  c->O = {0.03, 0, -0.02};
  c->Gamma = 0.55;
  c->C = {{{0.9, 0.15, -0.05}, {0.05, 0.92, 0.03}, {-0.04, 0.1, 0.94}}};
  c->B = {0.1, 0, -0.12};
  if (space == "rec2020") {
    c->N = {{{0.627404, 0.329282, 0.0433136}, {0.069097, 0.91954, 0.0113612}, {0.0163916, 0.0880132, 0.895595}}};
  }
  c->Space = space;
  return c;
}

// ----- Tone curve ---------------------------------------------------------

TEST(ToneCurve, PassesMidGreyAndWhiteBeforeBlack) {
  struct Row {
    double contrast, whitePoint;
  };
  // Each pair satisfies 0.18 * W^c > 0.18^c, the condition for the filmic curve. At contrast 0.5
  // the white point has to be raised to 1.5 for that, which puts W at about 7.6.
  for (const Row r : {Row{1, 0}, Row{0.5, 1.5}, Row{3, 0}, Row{1.15, 0.7}, Row{2, -0.3}, Row{1, 3}, Row{0.7, 1.5}}) {
    Params p = negative();
    p.Contrast = r.contrast;
    p.WhitePoint = r.whitePoint;
    const Pixel px = Prepare(p, kIdentity);
    // On the straight line mid-grey would not map to itself, so the checks below have meaning only
    // for the filmic curve.
    ASSERT_NE(px.A, 0) << r.contrast << " " << r.whitePoint;
    EXPECT_NEAR(px.tone(0.18), 0.18, 1e-12) << r.contrast << " " << r.whitePoint;
    EXPECT_NEAR(px.tone(px.W), 1, 1e-12) << r.contrast << " " << r.whitePoint;
    EXPECT_DOUBLE_EQ(px.W, 1.6 * std::exp2(1.5 * r.whitePoint));
    // The black point moves both: (y - black) / (1 - black).
    p.Black = 2.5;  // 0.1 of the output range
    const Pixel pb = Prepare(p, kIdentity);
    EXPECT_NEAR(pb.tone(0.18), (0.18 - 0.1) / 0.9, 1e-12);
    // White stays at 1 whatever the black point is: (1 - 0.1) / 0.9 = 1.
    EXPECT_NEAR(pb.tone(pb.W), 1, 1e-12);
  }
}

// With base 1 and no curve, what comes out is the input passed through the table, so the test
// measures the table's interpolation over its whole range. A black of -0.05 covers the lifted
// case, (x + 0.05) / 1.05.
TEST(ToneCurve, PositiveWithUnitBaseIsIdentityUpToBlack) {
  for (double black : {0.0, 0.1, -0.05}) {
    Params p = Defaults(StockByKey("positive"));
    p.Base = {1, 1, 1};
    p.AutoBlack = black;
    const Pixel px = Prepare(p, kIdentity);
    EXPECT_EQ(px.mode, kModePos);
    EXPECT_EQ(px.A, 0);
    EXPECT_EQ(px.W, 1);
    // The factor 1.37 is unrelated to the knot spacing, so the samples fall at varied places
    // between knots.
    for (double x = std::exp2(-16); x <= 64; x *= 1.37) {
      const float xf = static_cast<float>(x);
      // The table interpolates across the black point's corner; skip it.
      if (std::abs(xf - black) < 0.01 * xf) continue;
      const double want = std::max((double(xf) - black) / (1 - black), 0.0);
      const F3 got = px.Convert(xf, xf, xf);
      // The table's error is relative to the light before the black point.
      for (float v : got) EXPECT_NEAR(v, want, 1e-5 * xf + 1e-7) << x << " black " << black;
    }
    // Colours stay apart: no saturation change, no roll-off above 1.
    const F3 got = px.Convert(0.2f, 3.0f, 0.05f);
    // With black 0.1 the three channels give about 0.111, 3.22 and 0: the middle one is not held
    // at 1 and the last is floored. Saturation or roll-off would pull them towards each other.
    EXPECT_NEAR(got[0], std::max((0.2 - black) / (1 - black), 0.0), 1e-5);
    EXPECT_NEAR(got[1], (3.0 - black) / (1 - black), 3e-5);
    EXPECT_NEAR(got[2], std::max((0.05 - black) / (1 - black), 0.0), 1e-5);
  }
}

TEST(ToneCurve, TableEdges) {
  Params p = negative();
  // A black of 0.01 lies above the curve's value at 2^-16, so the first table entry is floored to
  // 0.
  p.AutoBlack = 0.01;
  const Pixel px = Prepare(p, kIdentity);
  struct Row {
    const char* what;
    float x;
    float want;
  };
  const float tiny = std::exp2(-16.0f);
  // The comparisons are exact because these inputs either skip the interpolation or hit a knot.
  // Knot 2048 lies at log2 x = -16 + 11 = -5, a power of two, so no fraction is left over.
  const Row rows[] = {
      {"zero", 0.0f, 0.0f},
      {"negative", -0.5f, 0.0f},
      {"negative infinity", -std::numeric_limits<float>::infinity(), 0.0f},
      {"NaN", std::numeric_limits<float>::quiet_NaN(), 0.0f},
      {"2^-16 exactly", tiny, px.lut[0]},
      {"below 2^-16", tiny / 3, px.lut[0]},
      {"smallest float", std::numeric_limits<float>::denorm_min(), px.lut[0]},
      {"64 exactly", 64.0f, px.lut[4096]},
      {"above 64", 1000.0f, px.lut[4096]},
      {"infinity", std::numeric_limits<float>::infinity(), px.lut[4096]},
      {"a table knot", std::exp2(-16.0f + 2048 * 22.0f / 4096), px.lut[2048]},
  };
  for (const Row& r : rows) EXPECT_EQ(px.toneLUT(r.x), r.want) << r.what;
  // lut[0] is tone(2^-16), here 0 because of the black point.
  EXPECT_EQ(px.lut[0], 0.0f);
  EXPECT_FLOAT_EQ(px.lut[4096], static_cast<float>(px.tone(64)));
  // Between knots: linear in log2 x, close to the curve itself.
  p.AutoBlack = 0;
  // Without a black point there is no corner inside the table, so a purely relative bound can hold
  // down to the darkest sample.
  const Pixel smooth = Prepare(p, kIdentity);
  for (double x = 0.001; x < 60; x *= 1.1) {
    const float xf = static_cast<float>(x);
    EXPECT_NEAR(smooth.toneLUT(xf), smooth.tone(xf), 1e-5 * smooth.tone(xf)) << x;
  }
}

// ----- Edge cases of Prepare and Convert ------------------------------------

TEST(Prepare, ZeroBaseTakesTransmissionAsRelative) {
  Params p = negative();
  p.Base = {0, 0, 0};
  const Pixel px = Prepare(p, kIdentity);
  EXPECT_EQ(px.invBase, (F3{1, 1, 1}));
  p.Base = {1, 1, 1};
  const Pixel unit = Prepare(p, kIdentity);
  EXPECT_EQ(unit.invBase, (F3{1, 1, 1}));
  // Both recipes compile to the same fields, so the results must agree to the bit.
  for (float v : {0.01f, 0.2f, 0.7f}) EXPECT_EQ(px.Convert(v, v / 2, v / 3), unit.Convert(v, v / 2, v / 3));
  // A base below the flare is held at 1e-6 instead of dividing by <= 0.
  p.Base = {0.01f, 0.5f, 0.5f};
  p.Flare = {0.02f, 0, 0};
  // Here base - flare is -0.01, and 1 / 1e-6 is the factor left by the floor.
  EXPECT_FLOAT_EQ(Prepare(p, kIdentity).invBase[0], 1e6f);
}

// Checks the two limits that protect the density mapping: the 0.05 floor under each channel's span
// and the range of 4 to 14 stops, which depends on green's span and the film gamma alone.
TEST(Prepare, LevelAndRangeLimits) {
  struct Row {
    const char* what;
    F3 dlo, dhi;
    double filmGamma;
    F3 wantScale;
    float wantStops;
  };
  const float s = 1.0f / 0.05f;
  // At film gamma 0.6 a green span of 0.5 would be 2.8 stops and a span of 3 would be 16.6, so
  // both hit a limit. The span of 1.2 gives 6.64 stops, or 4.43 at gamma 0.9.
  const Row rows[] = {
      {"levels 0.01 apart act as 0.05", {0.2f, 0.2f, 0.2f}, {0.21f, 0.21f, 0.21f}, 0.6, {s, s, s}, 4},
      {"inverted levels act as 0.05", {1, 1, 1}, {0.5f, 0.5f, 0.5f}, 0.6, {s, s, s}, 4},
      {"green range below 4 stops", {0, 0, 0}, {0.5f, 0.5f, 0.5f}, 0.6, {2, 2, 2}, 4},
      {"green range above 14 stops", {0, 0, 0}, {3, 3, 3}, 0.6, {1 / 3.0f, 1 / 3.0f, 1 / 3.0f}, 14},
      {"in range", {0, 0.1f, 0}, {1, 1.3f, 1}, 0.6, {1, 1 / 1.2f, 1}, float(1.2 / (0.6 * std::log10(2.0)))},
      {"film gamma 0 counts as 0.6", {0, 0.1f, 0}, {1, 1.3f, 1}, 0, {1, 1 / 1.2f, 1}, float(1.2 / (0.6 * std::log10(2.0)))},
      {"film gamma 0.9", {0, 0.1f, 0}, {1, 1.3f, 1}, 0.9, {1, 1 / 1.2f, 1}, float(1.2 / (0.9 * std::log10(2.0)))},
  };
  for (const Row& r : rows) {
    Params p = negative();
    p.DLo = r.dlo;
    p.DHi = r.dhi;
    p.FilmGamma = r.filmGamma;
    const Pixel px = Prepare(p, kIdentity);
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(px.scale[i], r.wantScale[i]) << r.what;
    EXPECT_FLOAT_EQ(px.stops, r.wantStops) << r.what;
  }
}

TEST(Prepare, ContrastAndWhitePoint) {
  struct Row {
    const char* what;
    double contrast, look16, whitePoint;
    double wantC;
    bool linear;
  };
  // At contrast 1 the filmic condition reduces to W > 1, and the white points -0.44 and -0.46 sit
  // on either side of it: W is about 1.013 and 0.992.
  const Row rows[] = {
      {"contrast 0 acts as 1", 0, 0, 0, 1, false},
      {"negative contrast acts as 1", -2, 0, 0, 1, false},
      {"contrast clamped to 3", 5, 0, 0, 3, false},
      // At c = 0.5 the filmic curve needs W above 5.56; 1.6 gives the line.
      {"contrast clamped to 0.5", 0.2, 0, 0, 0.5, true},
      {"look factor multiplies", 1.5, 1, 0, 1.5 * std::exp(0.2), false},
      {"product clamped to 3", 2, 5, 0, 3, false},
      {"W just above 1 keeps the filmic curve", 1, 0, -0.44, 1, false},
      {"W <= 1 gives the linear curve", 1, 0, -0.46, 1, true},
      {"far below", 1, 0, -3, 1, true},
  };
  for (const Row& r : rows) {
    Params p = negative();
    p.Contrast = r.contrast;
    p.WhitePoint = r.whitePoint;
    // The look is attached only when the row uses it, so the other rows also cover a recipe
    // without one.
    if (r.look16 != 0) {
      LookValues look{};
      look[16] = static_cast<float>(r.look16);
      p.Look = std::make_shared<const LookValues>(look);
    }
    const Pixel px = Prepare(p, kIdentity);
    EXPECT_NEAR(px.c, r.wantC, 1e-7) << r.what;
    EXPECT_EQ(px.A == 0, r.linear) << r.what;
    if (r.linear) {
      EXPECT_EQ(px.K, 0) << r.what;
      EXPECT_DOUBLE_EQ(px.tone(0.3), 0.3 / px.W) << r.what;
    }
  }
  // Contrast 0 converts exactly as contrast 1.
  Params a = negative(), b = negative();
  a.Contrast = 0;
  b.Contrast = 1;
  EXPECT_EQ(Prepare(a, kIdentity).lut, Prepare(b, kIdentity).lut);
}

// Contrast and white point are set to values that would change a negative; a positive must ignore
// both and still honour the black point.
TEST(Prepare, PositiveIsLinearWithoutRollOff) {
  Params p = Defaults(StockByKey("positive"));
  p.Base = {1, 1, 1};
  p.Contrast = 2;
  p.WhitePoint = 1;
  p.Black = 2.5;  // 0.1
  const Pixel px = Prepare(p, kIdentity);
  EXPECT_EQ(px.A, 0);
  EXPECT_EQ(px.K, 0);
  EXPECT_EQ(px.W, 1);
  EXPECT_EQ(px.c, 1);
  EXPECT_DOUBLE_EQ(px.tone(0.5), (0.5 - 0.1) / 0.9);
  EXPECT_EQ(px.tone(0.05), 0);  // floored
  // With W = 1 the value 5 lies far beyond 2 W, where a negative's channels would all become 5.
  const F3 hot = {5, 0.5f, 0.2f};
  EXPECT_EQ(px.rolloff(hot), hot);
  const F3 got = px.Convert(5, 0.5f, 0.2f);
  EXPECT_NEAR(got[0], (5 - 0.1) / 0.9, 1e-4);
  EXPECT_NEAR(got[1], (0.5 - 0.1) / 0.9, 1e-5);
  EXPECT_NEAR(got[2], (0.2 - 0.1) / 0.9, 1e-5);
}

// Unequal bases, unequal samples and opposite red and blue white balance are used so that equal
// outputs can come only from averaging the densities and from saturation 0.
TEST(Prepare, BlackAndWhiteIsGreyFromAveragedDensities) {
  Params p = negative("hp5");
  p.Base = {0.7f, 0.6f, 0.5f};
  p.DLo = {0.1f, 0.1f, 0.1f};
  p.DHi = {1.2f, 1.2f, 1.2f};
  p.Saturation = 1.3;
  p.WB = {0.3f, 0, -0.3f};
  const Pixel px = Prepare(p, kIdentity);
  EXPECT_EQ(px.mode, kModeBW);
  EXPECT_EQ(px.sat, 0);
  const F3 got = px.Convert(0.3f, 0.12f, 0.2f);
  // The mean of the densities is the density of the geometric mean of the
  // base-relative transmissions.
  const double gm = std::cbrt((0.3 / 0.7) * (0.12 / 0.6) * (0.2 / 0.5));
  // The comparison recipe keeps levels and white balance and changes just the base to 1. Because
  // the three channels share the same levels, one neutral sample at the geometric mean has the
  // same averaged density.
  const F3 grey = Prepare([&] {
                    Params q = p;
                    q.Base = {1, 1, 1};
                    return q;
                  }(),
                          kIdentity)
                      .Convert(float(gm), float(gm), float(gm));
  // With WB offsets the channels get different gains, but saturation 0 puts
  // the luminance into all three.
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(got[1], got[2]);
  EXPECT_NEAR(got[1], grey[1], 2e-5);
}

TEST(Prepare, SlideAnchor) {
  const double l2 = std::log10(2.0);
  struct Row {
    const char* what;
    const char* stock;
    bool slideAuto;
    F3 dlo, dhi;
    double anchor;
  };
  // Passing these two the wrong way round, as some rows do, stands for a recipe without usable
  // levels: green's high level is then not above its low one.
  const F3 lo = {0.2f, 0.25f, 0.3f}, hi = {2.8f, 2.9f, 3.0f};
  const Row rows[] = {
      {"velvia, auto off, with levels", "velvia", false, lo, hi, 0.14},
      {"velvia, auto off, no levels", "velvia", false, {}, {}, 0.14},
      {"provia", "provia", false, lo, hi, 0.09},
      {"velvia100", "velvia100", false, lo, hi, 0.13},
      {"ektachrome", "ektachrome", false, lo, hi, 0.15},
      {"velvia, auto on", "velvia", true, lo, hi, 0.25f},
      {"velvia, auto on, no levels keeps the table", "velvia", true, hi, lo, 0.14},
      {"unlisted with levels", "e6", false, lo, hi, 0.25f},
      {"unlisted without levels", "e6", false, hi, lo, 0},
      {"unlisted, equal levels", "e6", false, lo, lo, 0},
  };
  for (const Row& r : rows) {
    Params p = Defaults(StockByKey("e6"));
    p.Stock = r.stock;
    p.SlideAuto = r.slideAuto;
    p.DLo = r.dlo;
    p.DHi = r.dhi;
    p.Base = {0.9f, 0.9f, 0.9f};
    const Pixel px = Prepare(p, kIdentity);
    // Unlisted stock without levels keeps an anchor of 0, so just the constant -0.15 stops
    // remains.
    const float want = static_cast<float>(r.anchor / l2 - 0.15);
    // The channels' low levels differ, yet the three offsets must agree, because the anchor is
    // taken from green alone.
    for (float o : px.offs) EXPECT_FLOAT_EQ(o, want) << r.what;
    EXPECT_TRUE(px.useMat) << r.what;  // slides always apply the camera matrix
  }
  // Exposure, temperature and tint add to the anchor.
  Params p = Defaults(StockByKey("velvia"));
  p.Exposure = 0.5;
  p.AutoEV = 0.25;
  p.Temp = 1;
  p.Tint = 1;
  p.WB = {0.1f, 0.2f, 0.3f};
  const Pixel px = Prepare(p, kIdentity);
  const double a = 0.14 / l2 - 0.15;
  // Here E is 0.75, T is 0.6 and N is 0.4. Before the anchor, red comes to 1.65 stops, green to
  // 0.55 and blue to 0.65.
  EXPECT_FLOAT_EQ(px.offs[0], float(0.75 + 0.6 + 0.2 + 0.1 + a));
  EXPECT_FLOAT_EQ(px.offs[1], float(0.75 - 0.4 + 0.2 + a));
  EXPECT_FLOAT_EQ(px.offs[2], float(0.75 - 0.6 + 0.2 + 0.3 + a));
  for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(px.gain[i], std::exp2(px.offs[i]));
}

TEST(Prepare, Calibration) {
  struct Row {
    const char* what;
    const char* stock;
    std::string mode;
    bool colorimetric;
    std::string space;
    bool wantCalib, wantMat, wantOutputMatrix;
  };
  // Rows that expect no matrix set colorimetric to true, so that the calibration has something to
  // switch off. In the slide row the calibration is present but must leave no trace.
  const Row rows[] = {
      {"c41 switches the matrix off", "c41", "c41", true, "", true, false, false},
      {"c41 rec2020 uses OutputMatrix", "c41", "c41", false, "rec2020", true, true, true},
      {"bw switches the matrix off", "hp5", "bw", true, "", true, false, false},
      {"bw rec2020", "hp5", "bw", false, "rec2020", true, true, true},
      {"unknown mode text acts as c41", "c41", "negative", true, "", true, false, false},
      {"slide ignores it", "e6", "e6", true, "rec2020", false, true, false},
      {"positive: matrix off", "positive", "pos", true, "", true, false, false},
  };
  for (const Row& r : rows) {
    Params p = negative(r.stock);
    p.Mode = r.mode;
    p.Colorimetric = r.colorimetric;
    p.Calib = calibration(r.space);
    // The matrix is clearly not the identity, since the calibration's output matrix nearly is and
    // the two could not be told apart otherwise.
    const std::array<float, 9> cam = {1.2f, -0.1f, -0.1f, -0.05f, 1.1f, -0.05f, 0, -0.2f, 1.2f};
    const Pixel px = Prepare(p, cam);
    EXPECT_EQ(px.useCalib, r.wantCalib) << r.what;
    // The pointers are compared to show that Pixel shares the recipe's calibration instead of
    // copying it; on slides it stays null.
    EXPECT_EQ(px.calib.get() == p.Calib.get(), r.wantCalib) << r.what;
    EXPECT_EQ(px.useMat, r.wantMat) << r.what;
    // Where the matrix is switched off, mat still holds the camera matrix, so useMat alone decides
    // whether it takes effect.
    EXPECT_EQ(px.mat, r.wantOutputMatrix ? p.Calib->OutputMatrix() : cam) << r.what;
  }
  // The calibration's gamma replaces the film gamma only in mode "c41".
  Params p = negative();
  p.Calib = calibration("");
  // The calibration's gamma of 0.55 gives about 7.85 stops. The unknown mode text below falls back
  // to the film gamma and about 7.20.
  EXPECT_FLOAT_EQ(Prepare(p, kIdentity).stops, float(1.3 / (0.55 * std::log10(2.0))));
  p.Mode = "negative";
  EXPECT_FLOAT_EQ(Prepare(p, kIdentity).stops, float(1.3 / (0.6 * std::log10(2.0))));
  // In Convert the transform is C L + B on the log-domain positive.
  p = negative();
  p.Calib = calibration("");
  const Pixel px = Prepare(p, kIdentity);
  Params plain = negative();
  const Pixel pl = Prepare(plain, kIdentity);
  // Guards the comparison with the reference: a calibration that had no effect would be noticed
  // here first.
  EXPECT_NE(px.Convert(0.3f, 0.2f, 0.1f), pl.Convert(0.3f, 0.2f, 0.1f));
  const ref::Conv rc = ref::prepare(p, kIdentity);
  const D3 want = ref::convert(rc, 0.3f, 0.2f, 0.1f).out;
  const F3 got = px.Convert(0.3f, 0.2f, 0.1f);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(near(got[i], want[i])) << got[i] << " " << want[i];
}

TEST(Prepare, ScanProfileOnSlidesAndPositives) {
  auto sp = std::make_shared<ScanProfile>();
  sp->M = {1.1f, -0.05f, -0.05f, 0, 1, 0, -0.1f, 0, 1.1f};
  sp->Black = {0.02f, 0, 0.01f};
  // One usable gamma, a zero and a negative one: just the first may change its channel's exponent.
  sp->Gamma = {1.1f, 0, -1};
  for (const char* stock : {"e6", "positive", "c41"}) {
    Params p = Defaults(StockByKey(stock));
    p.ScanProfile = sp;
    const Pixel px = Prepare(p, kIdentity);
    const bool applies = std::string(stock) != "c41";
    EXPECT_EQ(px.mat, applies ? sp->M : kIdentity) << stock;
    EXPECT_EQ(px.useMat, applies) << stock;
    EXPECT_EQ(px.shBlack, (applies ? sp->Black : F3{})) << stock;
    EXPECT_EQ(px.fadeA, (applies ? F3{1.1f, 1, 1} : F3{1, 1, 1})) << stock;
  }
}

TEST(Convert, NoClampAtOne) {
  Params p = negative();
  const Pixel px = Prepare(p, kIdentity);
  ASSERT_NE(px.A, 0);
  // A sample far beyond the white point (dense negative, density 2.5 above
  // the base): above 1, below A.
  const float t = std::pow(10.0f, -2.5f);
  // Scaling each channel by its own base gives all three the same density of 2.5. A is what the
  // filmic curve tends to as light grows, so no output can reach it.
  const F3 hot = px.Convert(0.8f * t, 0.55f * t, 0.35f * t);
  for (float v : hot) {
    EXPECT_GT(v, 1.0f);
    EXPECT_LT(v, px.A);
  }
  EXPECT_LT(px.lut[4096], px.A);
  EXPECT_GT(px.lut[4096], 1.0f);
  // The linear curve gives x / W beyond 1.
  Params q = Defaults(StockByKey("positive"));
  q.Base = {1, 1, 1};
  EXPECT_NEAR(Prepare(q, kIdentity).Convert(3, 3, 3)[0], 3, 1e-4);
}

TEST(Convert, RollOff) {
  Params p = negative();
  const Pixel px = Prepare(p, kIdentity);
  const double W = px.W;
  struct Row {
    const char* what;
    F3 in;
    F3 want;
  };
  const float w = static_cast<float>(W);
  // The knee is taken from the Pixel's own W, so these rows stay valid if the stock's default
  // white point changes.
  const Row rows[] = {
      {"below 0.75 W unchanged", {0.7f * w, 0.1f, 0.2f}, {0.7f * w, 0.1f, 0.2f}},
      {"at 2 W all white", {2 * w, 0.1f, 0.3f}, {2 * w, 2 * w, 2 * w}},
      {"beyond 2 W all white", {5 * w, 0, 1}, {5 * w, 5 * w, 5 * w}},
  };
  for (const Row& r : rows) {
    const F3 got = px.rolloff(r.in);
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(got[i], r.want[i]) << r.what;
  }
  // Half way: t = 0.5, s = 0.5.
  const float m = static_cast<float>(0.75 * W + 0.625 * W);
  // The brightest value is 1.375 W, which lies 0.625 W past the knee, half of the 1.25 W that the
  // fade spans.
  const F3 half = px.rolloff({m, 0.2f, m / 2});
  EXPECT_FLOAT_EQ(half[0], m);
  EXPECT_NEAR(half[1], 0.2f + (m - 0.2f) * 0.5f, 1e-6);
  EXPECT_NEAR(half[2], m / 2 + (m / 2) * 0.5f, 1e-6);
  // Slides and positives never roll off.
  for (const char* stock : {"e6", "positive"}) {
    const Pixel s = Prepare(Defaults(StockByKey(stock)), kIdentity);
    EXPECT_EQ(s.rolloff({5, 0, 1}), (F3{5, 0, 1})) << stock;
  }
}

TEST(Convert, ModeCodes) {
  struct Row {
    const char* text;
    int code;
  };
  // The match is exact and case-sensitive. "positive" is a stock's key, not a mode text, and so it
  // falls back to code 0.
  for (const Row r : {Row{"c41", 0}, Row{"bw", 1}, Row{"e6", 2}, Row{"pos", 4}, Row{"", 0}, Row{"C41", 0},
                      Row{"BW", 0}, Row{"slide", 0}, Row{"positive", 0}}) {
    EXPECT_EQ(modeCode(r.text), r.code) << r.text;
    Params p = negative();
    p.Mode = r.text;
    EXPECT_EQ(Prepare(p, kIdentity).mode, r.code) << r.text;
  }
}

// ----- Mended faults: the black point and the white point -------------------

TEST(Prepare, BlackAndWhitePointAreHeldFinite) {
  struct Row {
    const char* what;
    double black, autoBlack, whitePoint;
    double wantBlack, wantW;
  };
  // The black setting counts 0.04 per unit, so 25 is exactly 1 and 23.5 is 0.94, just short of the
  // limit. W ranges from 1.6 * 2^-12 to 1.6 * 2^12, that is 6553.6.
  const Row rows[] = {
      {"black exactly 1", 25, 0, 0, 0.95, 1.6},
      {"black above 1", 40, 0.2, 0, 0.95, 1.6},
      {"black just under the limit", 23.5, 0.0, 0, 0.94, 1.6},
      {"white point huge", 0, 0, 1e6, 0, 1.6 * std::exp2(12)},
      {"white point very low", 0, 0, -1e6, 0, 1.6 * std::exp2(-12)},
      {"white point at the limit", 0, 0, 8, 0, 1.6 * std::exp2(12)},
      {"both", 100, 0, -50, 0.95, 1.6 * std::exp2(-12)},
  };
  for (const Row& r : rows) {
    Params p = negative();
    p.Black = r.black;
    p.AutoBlack = r.autoBlack;
    p.WhitePoint = r.whitePoint;
    const Pixel px = Prepare(p, kIdentity);
    EXPECT_NEAR(px.black, r.wantBlack, 1e-12) << r.what;
    EXPECT_DOUBLE_EQ(px.W, r.wantW) << r.what;
    for (float v : px.lut) ASSERT_TRUE(std::isfinite(v)) << r.what;
    // The curve still rises: a thinner negative is never brighter.
    float prev = std::numeric_limits<float>::infinity();
    // The transmission grows by half in each step, so the negative gets thinner and the positive
    // may only stay level or darken. Starting prev at infinity lets the first step pass.
    for (float t = 0.001f; t < 1; t *= 1.5f) {
      const F3 out = px.Convert(0.8f * t, 0.55f * t, 0.35f * t);
      for (float v : out) ASSERT_TRUE(std::isfinite(v) && v >= 0) << r.what;
      ASSERT_LE(out[1], prev) << r.what << " at " << t;
      prev = out[1];
    }
  }
}

// Mended: a dense sample under narrow levels used to pass 128 stops,
// overflow float and become NaN in the matrix (inf - inf); a NaN sample sent
// the table lookup out of range.
TEST(Convert, OverflowAndNaNStayInRange) {
  Params p = negative();
  p.DLo = {0.1f, 0.1f, 0.1f};
  p.DHi = {0.2f, 0.2f, 0.2f};  // 4 stops over 0.1 density: 40 stops per density unit
  p.Colorimetric = true;
  const std::array<float, 9> cam = {1.3f, -0.2f, -0.1f, -0.1f, 1.2f, -0.1f, 0, -0.3f, 1.3f};
  // Both ways to a positive are tried, since the stop limit is applied separately with and without
  // a calibration.
  for (const auto& calib : {std::shared_ptr<const Calibration>(), calibration("rec2020")}) {
    p.Calib = calib;
    const Pixel px = Prepare(p, cam);
    // Density 4.5 above the base: about 170 stops.
    const float t = std::pow(10.0f, -4.5f);
    const F3 out = px.Convert(0.8f * t, 0.55f * t, 0.35f * t);
    // The held values are still about 2^100, far above 64, so each channel ends at the last table
    // entry. The camera matrix has rows that sum to 1, so equal channels stay positive through it.
    for (float v : out) EXPECT_EQ(v, px.lut[4096]) << (calib ? "with" : "without") << " calibration";
  }
  const Pixel px = Prepare(negative(), kIdentity);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const F3 out = px.Convert(nan, 0.1f, 0.1f);
  // The NaN spreads through the luminance to the other channels as well, and toneLUT turns each of
  // them into 0.
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_TRUE(std::isfinite(out[1]));
}

// ----- Calibration operations ---------------------------------------------

TEST(Calibration, OutputMatrixAndApplyLog) {
  // N all zero: the Rec.2020-to-sRGB matrix itself.
  Calibration none;
  const std::array<float, 9> m = none.OutputMatrix();
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(m[i], static_cast<float>(kRec2020ToSRGB[i])) << i;
  // N = sRGB-to-Rec.2020: the identity to about 1e-6.
  const std::array<float, 9> id = calibration("rec2020")->OutputMatrix();
  // The two matrices are rounded decimals, so their product misses the identity slightly.
  for (size_t i = 0; i < 9; ++i) EXPECT_NEAR(id[i], kIdentity[i], 2e-6) << i;
  // A general N, in double precision.
  Calibration c;
  // N is not symmetric, so a transposed index or a swapped product would change the result.
  c.N = {{{0.9, 0.1, 0}, {0.05, 0.9, 0.05}, {0, 0.2, 0.8}}};
  const std::array<float, 9> g = c.OutputMatrix();
  for (size_t i = 0; i < 3; ++i)
    for (size_t j = 0; j < 3; ++j) {
      double s = 0;
      for (size_t k = 0; k < 3; ++k) s += kRec2020ToSRGB[i * 3 + k] * c.N[k][j];
      EXPECT_EQ(g[i * 3 + j], static_cast<float>(s));
    }

  // C the identity and B zero: ApplyLog returns its input.
  Calibration ident;
  ident.C = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  for (const D3 L : {D3{0, 0, 0}, D3{-3.5, 1.25, 7}, D3{1e-9, -1e9, 0.1}}) EXPECT_EQ(ident.ApplyLog(L), L);
  // Row by row: C[j] . L + B[j].
  const auto cal = calibration("");
  const D3 L = {-2, 0.5, 1.5};
  const D3 got = cal->ApplyLog(L);
  // Red comes to -1.8 + 0.075 - 0.075 + 0.1 = -1.7. Using a column of C in place of a row would
  // give another value.
  EXPECT_DOUBLE_EQ(got[0], 0.9 * -2 + 0.15 * 0.5 - 0.05 * 1.5 + 0.1);
  EXPECT_DOUBLE_EQ(got[1], 0.05 * -2 + 0.92 * 0.5 + 0.03 * 1.5);
  EXPECT_DOUBLE_EQ(got[2], -0.04 * -2 + 0.1 * 0.5 + 0.94 * 1.5 - 0.12);
}

TEST(Calibration, LevelsFromGreen) {
  const auto cal = calibration("");
  // The 9s are markers that must be overwritten from green's 0.2 and 1.5. Red becomes 0.24 and
  // 1.605, blue 0.164 and 1.36.
  F3 dlo = {9, 0.2f, 9}, dhi = {9, 1.5f, 9};
  applyCalibLevels(*cal, dlo, dhi);
  EXPECT_EQ(dlo[0], static_cast<float>(double(0.2f) * 1.05 + 0.03));
  EXPECT_EQ(dlo[1], 0.2f);
  EXPECT_EQ(dlo[2], static_cast<float>(double(0.2f) * 0.92 - 0.02));
  EXPECT_EQ(dhi[0], static_cast<float>(double(1.5f) * 1.05 + 0.03));
  EXPECT_EQ(dhi[1], 1.5f);
  EXPECT_EQ(dhi[2], static_cast<float>(double(1.5f) * 0.92 - 0.02));
}

TEST(Calibration, LogPositive) {
  Params p = negative();
  p.Flare = {0.01f, 0.01f, 0.01f};
  const Pixel px = Prepare(p, kIdentity);
  // The density DHi gives 0 stops, DLo gives -stops.
  D3 atHi{}, atLo{};
  for (size_t c = 0; c < 3; ++c) {
    const double base = double(p.Base[c]) - p.Flare[c];
    // Runs the density formula backwards: density D above the base is base * 10^-D of net light,
    // and the flare is added because logPositive subtracts it again.
    atHi[c] = base * std::pow(10.0, -double(p.DHi[c])) + p.Flare[c];
    atLo[c] = base * std::pow(10.0, -double(p.DLo[c])) + p.Flare[c];
  }
  const D3 hi = px.logPositive(atHi), lo = px.logPositive(atLo);
  for (size_t c = 0; c < 3; ++c) {
    // The tolerance covers Pixel's base factor and scale, which are stored as floats although the
    // formula runs in double.
    EXPECT_NEAR(hi[c], 0, 1e-5) << c;
    EXPECT_NEAR(lo[c], -px.stops, 1e-5) << c;
  }
  // Below the flare the transmission is floored at 1e-5 (density 5).
  const D3 dark = px.logPositive({0, 0, 0});
  EXPECT_NEAR(dark[1], double(px.stops) * (double(px.scale[1]) * (5 - double(px.lo[1])) - 1), 1e-9);
}

// ----- Tables ---------------------------------------------------------------

TEST(Tables, SlideDmin) {
  struct Row {
    const char* stock;
    std::optional<double> want;
  };
  // Keys match exactly, so a capital letter or the generic slide key finds nothing, and Prepare
  // then looks to the levels for its anchor.
  for (const Row& r : {Row{"provia", 0.09}, Row{"velvia", 0.14}, Row{"velvia100", 0.13}, Row{"ektachrome", 0.15},
                       Row{"e6", std::nullopt}, Row{"Velvia", std::nullopt}, Row{"", std::nullopt}}) {
    EXPECT_EQ(slideDmin(r.stock), r.want) << r.stock;
  }
}

TEST(Tables, SRGBEncoding) {
  const auto& t = srgbEncLUT();
  EXPECT_EQ(&t, &srgbEncLUT());  // built once
  EXPECT_EQ(t[0], 0.0f);
  EXPECT_EQ(t[4096], 1.0f);
  for (size_t i = 0; i < t.size(); ++i) {
    const double x = double(i) / 4096;
    // The picture model's own encoder, a separate implementation.
    EXPECT_NEAR(t[i], imgproc::LinearToSRGB(x), 1e-7) << i;
  }
  // Entry 12 (x = 0.00293) is on the linear part, 13 (x = 0.00317) on the power part.
  EXPECT_FLOAT_EQ(t[12], float(12.92 * 12 / 4096));
  EXPECT_FLOAT_EQ(t[13], float(1.055 * std::pow(13.0 / 4096, 1 / 2.4) - 0.055));
}

TEST(Tables, LookTone) {
  EXPECT_EQ(lookTone(negative()).black, 0);
  EXPECT_EQ(lookTone(negative()).contrast, 1);
  EXPECT_EQ(lookTone(negative()).saturation, 1);
  Params p = negative();
  LookValues look{};
  // A value in the entry just before the three in use would reveal an index that is off by one.
  look[14] = 9;  // not read
  look[15] = 0.4f;
  look[16] = -1;
  look[17] = 2;
  p.Look = std::make_shared<const LookValues>(look);
  const LookTone t = lookTone(p);
  EXPECT_DOUBLE_EQ(t.black, 0.05 * double(0.4f));
  EXPECT_DOUBLE_EQ(t.contrast, std::exp(-0.2));
  EXPECT_DOUBLE_EQ(t.saturation, std::exp(0.4));
  // Prepare folds them into black, contrast and saturation.
  p.Saturation = 1.1;
  p.Contrast = 1.2;
  const Pixel px = Prepare(p, kIdentity);
  EXPECT_DOUBLE_EQ(px.black, 0.05 * double(0.4f));
  // The product is about 0.98, inside the limits 0.5 and 3, so the clamp does not hide the factor.
  EXPECT_DOUBLE_EQ(px.c, 1.2 * std::exp(-0.2));
  EXPECT_FLOAT_EQ(px.sat, float(1.1 * std::exp(0.4)));
}

TEST(Tables, RestoreFade) {
  struct Row {
    const char* what;
    std::string mode;
    bool restore;
    F3 dlo, dhi;
    D3 wantA, wantB;
  };
  const D3 one = {1, 1, 1}, zero = {0, 0, 0};
  // Exponents are green's span of 2 over the channel's own. A red span of 0.5 asks for 4 and gets
  // 2.5, one of 6 asks for 0.33 and gets 0.4; the offset is then computed from the limited
  // exponent, so the low level still lands on green's 0.2.
  const Row rows[] = {
      {"off", "e6", false, {0.1f, 0.2f, 0.3f}, {2, 2.2f, 2.5f}, one, zero},
      {"not a slide", "c41", true, {0.1f, 0.2f, 0.3f}, {2, 2.2f, 2.5f}, one, zero},
      {"green span below 0.05", "e6", true, {0.1f, 0.2f, 0.3f}, {2, 0.24f, 2.5f}, one, zero},
      {"maps ranges onto green",
       "e6",
       true,
       {0.1f, 0.2f, 0.3f},
       {2.1f, 2.2f, 1.3f},
       {1, 1, 2},
       {0.2 - 0.1, 0, 0.2 - 2 * 0.3}},
      {"red span below 0.05 keeps 1 and 0", "e6", true, {0.1f, 0.2f, 0.3f}, {0.12f, 2.2f, 2.3f}, {1, 1, 1}, {0, 0, -0.1}},
      {"clamped to 2.5", "e6", true, {0.1f, 0.2f, 0.3f}, {0.6f, 2.2f, 2.3f}, {2.5, 1, 1}, {0.2 - 2.5 * 0.1, 0, -0.1}},
      {"clamped to 0.4", "e6", true, {0.1f, 0.2f, 0.3f}, {6.1f, 2.2f, 2.3f}, {0.4, 1, 1}, {0.2 - 0.4 * 0.1, 0, -0.1}},
  };
  for (const Row& r : rows) {
    Params p = Defaults(StockByKey("e6"));
    p.Mode = r.mode;
    p.Restore = r.restore;
    p.DLo = r.dlo;
    p.DHi = r.dhi;
    const auto [a, b] = restoreFade(p);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(a[i], r.wantA[i], 1e-6) << r.what << " a" << i;
      EXPECT_NEAR(b[i], r.wantB[i], 1e-6) << r.what << " b" << i;
    }
  }
  // In Prepare: the exponents become fadeA, the offsets enter offs.
  Params p = Defaults(StockByKey("velvia"));
  p.Restore = true;
  p.DLo = {0.1f, 0.2f, 0.3f};
  p.DHi = {2.1f, 2.2f, 1.3f};
  const Pixel px = Prepare(p, kIdentity);
  EXPECT_FLOAT_EQ(px.fadeA[0], 1);
  EXPECT_FLOAT_EQ(px.fadeA[1], 1);
  EXPECT_FLOAT_EQ(px.fadeA[2], 2);
  const double anchor = 0.14 / std::log10(2.0) - 0.15;
  // The offsets are subtracted after conversion to stops. Red drops from about 0.315 to -0.017,
  // and blue, whose offset is -0.4, rises to about 1.64.
  EXPECT_NEAR(px.offs[0], anchor - (0.2 - 0.1) / std::log10(2.0), 1e-6);
  EXPECT_NEAR(px.offs[1], anchor, 1e-6);
  EXPECT_NEAR(px.offs[2], anchor - (0.2 - 2 * 0.3) / std::log10(2.0), 1e-6);
}

// ----- The per-sample path allocates nothing --------------------------------

TEST(Convert, NoAllocationPerSample) {
  Params p = negative();
  // A calibration with an output matrix sends the samples through the log-domain transform and the
  // colour matrix as well.
  p.Calib = calibration("rec2020");
  p.Look = std::make_shared<const LookValues>(LookValues{});
  const Pixel px = Prepare(p, kIdentity);
  // Read after Prepare, which is free to allocate; just the loop below is measured.
  const long before = gAllocations.load();
  float sink = 0;
  for (int i = 0; i < 10000; ++i) {
    const float v = 0.001f + float(i) / 10000;
    const F3 o = px.Convert(v, v * 0.7f, v * 0.4f);
    // The results are summed and checked at the end, so that the compiler cannot drop the calls as
    // unused.
    sink += o[0] + o[1] + o[2] + px.toneLUT(v) + float(px.tone(v));
  }
  EXPECT_EQ(gAllocations.load(), before);
  EXPECT_TRUE(std::isfinite(sink));
}

// ----- Convert against the float64 reference --------------------------------

// A random recipe over the ranges analysis and the user produce.
Params randomRecipe(std::mt19937_64& rng) {
  // Every choice below draws from the same generator, so adding, removing or reordering a draw
  // changes the recipes that follow for a given seed.
  std::uniform_real_distribution<double> u(0, 1);
  auto uni = [&](double a, double b) { return a + (b - a) * u(rng); };
  auto chance = [&](double p) { return u(rng) < p; };
  const auto& stocks = Stocks();
  Params p = Defaults(stocks[std::uniform_int_distribution<size_t>(0, stocks.size() - 1)(rng)]);
  if (chance(0.05)) p.Mode = chance(0.5) ? "" : "negative";  // unknown mode text
  if (chance(0.1)) p.Stock = "unlisted";
  for (int i = 0; i < 3; ++i) {
    p.Base[i] = chance(0.08) ? 0.0f : float(uni(0.15, 1));
    p.Flare[i] = chance(0.5) ? 0.0f : float(uni(0, 0.01));
    p.DLo[i] = float(uni(0, 0.5));
    // One time in ten the high level is drawn independently and may lie below the low one.
    // Otherwise spans start at 0.02, so some fall under the 0.05 floor.
    p.DHi[i] = chance(0.1) ? float(uni(0, 0.5)) : p.DLo[i] + float(uni(0.02, 3));
    p.WB[i] = float(uni(-0.5, 0.5));
  }
  p.SlideAuto = chance(0.3);
  p.Restore = chance(0.3);
  // The zero, like that of the contrast below, exercises the fallback value.
  p.FilmGamma = chance(0.1) ? 0 : uni(0.4, 1);
  p.Exposure = uni(-2, 2);
  p.AutoEV = uni(-1.5, 1.5);
  p.Contrast = chance(0.1) ? 0 : uni(0.4, 2.5);
  p.WhitePoint = uni(-1.5, 1.5);
  p.Black = uni(-1, 4);
  p.AutoBlack = uni(-0.05, 0.08);
  p.Temp = uni(-0.5, 0.5);
  p.Tint = uni(-0.5, 0.5);
  p.Saturation = uni(0, 1.6);
  p.Colorimetric = chance(0.4);
  if (chance(0.3)) {
    LookValues look{};
    for (float& v : look) v = float(uni(-1, 1));
    p.Look = std::make_shared<const LookValues>(look);
  }
  if (chance(0.3)) {
    auto c = std::make_shared<Calibration>();
    c->Gamma = chance(0.3) ? 0 : uni(0.4, 0.8);
    for (int j = 0; j < 3; ++j) {
      const double a = uni(-0.15, 0.15), b = uni(-0.15, 0.15);
      c->C[j] = {a, b, 0};
      // For row 0 this turns {a, b, 0} into {1 - b, b, 0}; the other rows are completed in the
      // same way on their own diagonal entry.
      c->C[j][j] += 1 - a - b;  // rows sum to 1
      c->B[j] = uni(-0.3, 0.3);
    }
    if (chance(0.6)) {
      c->Space = "rec2020";
      // One calibration to Rec.2020 in five leaves N as constructed, which covers the replacement
      // by the identity.
      if (chance(0.8)) {
        for (int j = 0; j < 3; ++j) {
          const double a = uni(0, 0.3), b = uni(0, 0.1);
          c->N[j] = {a, b, b};
          c->N[j][j] += 1 - a - 2 * b;
        }
      }
    }
    p.Calib = c;
  }
  if (chance(0.25)) {
    auto sp = std::make_shared<ScanProfile>();
    // In a row-major 3x3 matrix the diagonal entries are 0, 4 and 8, the multiples of 4.
    for (int j = 0; j < 9; ++j) sp->M[j] = (j % 4 == 0 ? 1.0f : 0.0f) + float(uni(-0.1, 0.1));
    for (int j = 0; j < 3; ++j) {
      sp->Black[j] = chance(0.5) ? 0.0f : float(uni(0, 0.05));
      // A zero gamma leaves the exponent as the fade restoration set it.
      sp->Gamma[j] = chance(0.3) ? 0.0f : float(uni(0.5, 1.5));
    }
    p.ScanProfile = sp;
  }
  return p;
}

// A camera matrix: the identity, or half the time the identity with every
// entry moved by up to 0.1.
std::array<float, 9> randomCamera(std::mt19937_64& rng) {
  // Entries are moved independently, so rows need not sum to 1 and off-diagonal entries may be
  // negative.
  std::uniform_real_distribution<double> u(0, 1);
  std::array<float, 9> cam = kIdentity;
  if (u(rng) < 0.5) {
    for (float& v : cam) v += float(u(rng) * 0.2 - 0.1);
  }
  return cam;
}

// Mostly film-like light, log-uniform over 2^-14..1.5 of the base; some
// zeros, negatives and over-range values.
F3 randomSample(std::mt19937_64& rng, const Params& p) {
  std::uniform_real_distribution<double> u(0, 1);
  F3 in;
  for (int i = 0; i < 3; ++i) {
    const double pick = u(rng);
    if (pick < 0.01) in[i] = 0;
    else if (pick < 0.02) in[i] = -float(u(rng));
    else if (pick < 0.04) in[i] = float(1 + 3 * u(rng));
    else in[i] = float(std::exp2(-14 + 14.6 * u(rng)) * (p.Base[i] > 0 ? p.Base[i] : 1));
  }
  return in;
}

TEST(Convert, MatchesFloat64Reference) {
  // The fixed seed makes a failure repeatable with the same standard library.
  std::mt19937_64 rng(20261216);
  constexpr int kRecipes = 1000, kSamples = 1000;
  long cases = 0, failures = 0, atCorner = 0;
  double worst = 0;
  for (int k = 0; k < kRecipes; ++k) {
    const Params p = randomRecipe(rng);
    const std::array<float, 9> cam = randomCamera(rng);
    const Pixel px = Prepare(p, cam);
    const ref::Conv rc = ref::prepare(p, cam);
    for (int s = 0; s < kSamples; ++s) {
      const F3 in = randomSample(rng, p);
      const F3 got = px.Convert(in[0], in[1], in[2]);
      const ref::Result res = ref::convert(rc, in[0], in[1], in[2]);
      const D3& want = res.out;
      ++cases;
      for (int i = 0; i < 3; ++i) {
        if (res.slack[i] > 0) ++atCorner;
        // The error is a fraction of what is allowed, so 1 is the limit. The slack widens the
        // limit just for channels whose table interval spans the black corner.
        const double err = std::abs(got[i] - want[i]) / (2e-4 * (1 + std::abs(want[i])) + res.slack[i]);
        worst = std::max(worst, err);
        // Written as a negation so that a NaN error counts as a failure. The counter advances on
        // failures alone, and after five of them the messages stop while the counting goes on.
        if (!(err <= 1) && ++failures <= 5) {
          ADD_FAILURE() << "recipe " << k << " mode " << p.Mode << " stock " << p.Stock << " sample (" << in[0]
                        << ", " << in[1] << ", " << in[2] << ") channel " << i << ": got " << got[i] << ", want "
                        << want[i];
        }
      }
    }
  }
  EXPECT_EQ(cases, 1000000);
  EXPECT_EQ(failures, 0);
  // The worst error as a fraction of the tolerance, for the record.
  RecordProperty("worstFractionOfTolerance", std::to_string(worst));
  std::printf("worst error: %.3g of the tolerance; %ld channels at the black corner\n", worst, atCorner);
}

// Any number of threads may convert with one Pixel at once.
TEST(Convert, SharedAcrossThreads) {
  Params p = negative();
  p.Calib = calibration("rec2020");
  const Pixel px = Prepare(p, kIdentity);
  constexpr int kRows = 64, kCols = 256;
  std::vector<float> serial(kRows * kCols * 3), parallel(kRows * kCols * 3);
  // Writes rows y0 to y1 - 1 and nothing else, so threads given separate row ranges never touch
  // the same floats.
  auto fill = [&](std::vector<float>& out, int y0, int y1) {
    for (int y = y0; y < y1; ++y)
      for (int x = 0; x < kCols; ++x) {
        const float v = 0.002f + 0.7f * float(y * kCols + x) / (kRows * kCols);
        const F3 o = px.Convert(v, v * 0.8f, v * 0.5f);
        std::copy(o.begin(), o.end(), out.begin() + (y * kCols + x) * 3);
      }
  };
  fill(serial, 0, kRows);
  imgproc::ParallelRows(kRows, [&](int y0, int y1) { fill(parallel, y0, y1); });
  // Exact equality is expected: a sample's result depends on the Pixel and the sample, not on the
  // thread or the order of rows.
  EXPECT_EQ(serial, parallel);
}

// ----- The vectorised converter and sRGB curve, on every SIMD target ------

constexpr std::array<float, 9> kSimdCamera = {1.6f, -0.45f, -0.15f, -0.2f, 1.5f, -0.3f, 0.05f, -0.5f, 1.45f};

// A named recipe with its camera matrix; the name appears in failure messages.
struct SimdRecipe {
  std::string name;
  Params p;
  std::array<float, 9> cam = kIdentity;
};

std::vector<SimdRecipe> simdRecipes() {
  std::vector<SimdRecipe> out;
  out.push_back({"c41", negative()});
  SimdRecipe r{"c41 colorimetric, flare, saturation", negative(), kSimdCamera};
  r.p.Colorimetric = true;
  r.p.Flare = {0.004f, 0.003f, 0.002f};
  r.p.Saturation = 1.4;
  out.push_back(r);
  // Assigning a whole new value also resets cam to the identity, so edits of one recipe do not
  // leak into the next.
  r = {"bw", negative()};
  r.p.Mode = "bw";
  out.push_back(r);
  r = {"calibration", negative()};
  r.p.Calib = calibration("");
  out.push_back(r);
  r = {"calibration rec2020", negative()};
  r.p.Calib = calibration("rec2020");
  out.push_back(r);
  // Highlights past the roll-off's knee, a hard curve and a black point.
  r = {"roll-off, contrast, black", negative()};
  // The white point puts W at about 0.34 and the knee at about 0.25, so with three stops of extra
  // exposure many samples reach the roll-off.
  r.p.Exposure = 3;
  r.p.WhitePoint = -1.5;
  r.p.Contrast = 2.5;
  r.p.Black = 3;
  out.push_back(r);
  // Narrow levels: positives past kMaxLogStops and far below any float.
  r = {"narrow levels", negative()};
  r.p.DLo = {1.0f, 1.0f, 1.0f};
  // The span of 0.02 counts as 0.05, so a unit of density makes 4 * 20 = 80 stops. Density 5 would
  // reach 316 stops and is held at 100.
  r.p.DHi = {1.02f, 1.02f, 1.02f};
  out.push_back(r);
  // The density in float: levels as narrow as it takes (the amplification
  // just inside Prepare's limit), and a colour matrix without negative
  // entries.
  r = {"float density, levels at its limit", negative()};
  r.p.Mode = "bw";
  r.p.DLo = {0.3f, 0.3f, 0.3f};
  // A span of 0.31 gives 4 stops times 3.23, an amplification of about 12.9 before the curve's
  // slope is counted.
  r.p.DHi = {0.61f, 0.61f, 0.61f};
  out.push_back(r);
  r = {"float density, grey colour, positive matrix", negative(),
       {0.9f, 0.08f, 0.02f, 0.05f, 0.9f, 0.05f, 0, 0.1f, 0.9f}};
  r.p.Saturation = 0;
  r.p.Colorimetric = true;
  out.push_back(r);
  r = {"no base, dark", negative()};
  r.p.Base = {0, 0, 0};
  // Six stops of underexposure push the results towards the dark end of the tone table.
  r.p.Exposure = -6;
  out.push_back(r);
  // The scalar path: slides and positives.
  r = {"e6", negative()};
  r.p.Mode = "e6";
  out.push_back(r);
  r = {"pos", negative()};
  r.p.Mode = "pos";
  out.push_back(r);
  return out;
}

// Samples of every kind: a log-uniform spread over 12 decades, each sign,
// the recipe's own base and its neighbours in float, the clamps' edges,
// zeros, subnormals, huge values, infinities and NaN; 1001 pixels, so that
// no lane count divides them.
std::vector<float> simdSamples(const Params& p) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  std::vector<float> s = {1, 1, 1, 0, 0, 0, -0.0f, -1, 2, 1e-6f, 1e-5f, 1e-7f, 1e-40f, 3e38f, -3e38f,
                          kNaN, 0.5f, 0.5f, kInf, 0.2f, 0.3f, 0.1f, -kInf, 0.4f, 64, 65, 1e9f};
  for (size_t c = 0; c < 3; ++c) {
    const float b = p.Base[c];
    s.push_back(b);
    // The base itself has density 0, where a logarithm's relative error is hardest to keep small;
    // its neighbours fall just on either side.
    s.push_back(std::nextafter(b, 0.0f));
    s.push_back(std::nextafter(b, 2.0f));
  }
  std::mt19937 rng(36);
  std::uniform_real_distribution<float> decade(-10, 2);
  std::uniform_real_distribution<float> u(0, 1);
  while (s.size() < 3003) {
    const float v = std::pow(10.0f, decade(rng));
    s.push_back(u(rng) < 0.03f ? -v : v);
  }
  s.resize(3003);
  return s;
}

std::string bits(const std::vector<float>& v, size_t i) {
  uint32_t b;
  // Copying the bytes shows the stored pattern, which tells apart values that may print alike,
  // such as two nearby floats.
  std::memcpy(&b, &v[i], 4);
  return std::to_string(v[i]) + " (0x" + std::to_string(b) + ")";
}

using pelorin::neg::testing::floatError;

// The luminance rows ConvertPixels writes beside its pixels: LumaPixels of
// the pixels it wrote (luma[i] for pixel i), to the bit.
void expectLumaOfPixels(const std::vector<float>& rgb, const std::vector<float>& luma, const std::string& what) {
  ASSERT_EQ(luma.size() * 3, rgb.size());
  std::vector<float> want(luma.size());
  LumaPixels(rgb.data(), want.data(), want.size());
  for (size_t i = 0; i < luma.size(); ++i) {
    // The bytes are compared because == would reject equal NaNs and accept 0 for -0.
    ASSERT_EQ(std::memcmp(&luma[i], &want[i], 4), 0) << what << ", pixel " << i << ": luminance " << bits(luma, i)
                                                     << ", LumaPixels " << bits(want, i);
  }
}

// Every target gives ConvertFloat's bits, whatever the start and length of
// the run (vector part and tail alike), with or without the luminance
// beside, and ConvertFloat stays within the bound of Convert on samples of
// every kind.
TEST(ConvertPixels, EveryTargetGivesConvertFloatsBitsNearConvert) {
  const auto targets = base::testing::SimdTargets();
  // With no targets the loops below would run zero times and the test would pass without checking
  // anything.
  ASSERT_FALSE(targets.empty());
  double worst = 0;
  for (const SimdRecipe& r : simdRecipes()) {
    const Pixel px = Prepare(r.p, r.cam);
    const std::vector<float> in = simdSamples(r.p);
    std::vector<float> want = in;
    for (size_t i = 0; i < want.size(); i += 3) {
      const auto o = px.ConvertFloat(in[i], in[i + 1], in[i + 2]);
      std::copy(o.begin(), o.end(), want.begin() + static_cast<std::ptrdiff_t>(i));
      // Two comparisons are chained here: ConvertFloat is held near Convert by the bound, and
      // ConvertPixels is later held to ConvertFloat by bits, so the vector path inherits the
      // bound.
      const auto exact = px.Convert(in[i], in[i + 1], in[i + 2]);
      for (size_t c = 0; c < 3; ++c) {
        const double err = floatError(o[c], exact[c]);
        worst = std::max(worst, err);
        ASSERT_LE(err, 1) << r.name << ", pixel " << i / 3 << " channel " << c << ": input " << in[i + c]
                          << ", ConvertFloat " << o[c] << ", Convert " << exact[c];
      }
      if (px.mode == kModeE6 || px.mode == kModePos) {
        ASSERT_TRUE(std::memcmp(o.data(), exact.data(), sizeof o) == 0) << r.name << ": slides keep Convert";
      }
    }
    for (const auto& t : targets) {
      base::testing::ForceSimdTarget force(t.bits);
      // Skipping 0, 1 or 5 pixels shifts the samples to other vector lanes and leaves runs of
      // 1001, 1000 and 996 pixels, so the same pixel is met in different positions.
      for (size_t skip : {size_t{0}, size_t{1}, size_t{5}}) {
        const std::vector<float> run(in.begin() + static_cast<std::ptrdiff_t>(3 * skip), in.end());
        // ConvertPixels works in place, so it gets a copy and run keeps the input for the second
        // call.
        std::vector<float> got = run;
        ConvertPixels(px, got.data(), got.size() / 3);
        for (size_t i = 0; i < got.size(); ++i) {
          const size_t at = i + 3 * skip;
          const bool same = std::memcmp(&got[i], &want[at], 4) == 0;
          ASSERT_TRUE(same) << r.name << " on " << t.name << ", pixel " << at / 3 << " channel " << at % 3
                            << ": input " << in[at] << ", got " << bits(got, i) << ", want " << bits(want, at);
        }
        std::vector<float> withLuma = run;
        // Converted pixels are never negative for ordinary input, so a -1 left behind marks a
        // luminance that was not written.
        std::vector<float> luma(run.size() / 3, -1.0f);
        ConvertPixels(px, withLuma.data(), luma.size(), luma.data());
        // Asking for the luminance must not alter the pixels.
        ASSERT_EQ(std::memcmp(withLuma.data(), got.data(), got.size() * 4), 0) << r.name << " on " << t.name;
        expectLumaOfPixels(got, luma, r.name + " on " + t.name);
      }
    }
  }
  std::printf("worst: %.3g of the bound\n", worst);
}

// The vectorised path works on blocks of pixels: pixels that Convert takes
// over (a sample not finite, or a transmission past float) land in their
// own places anywhere in a long run, in any block, with their luminance,
// and every other pixel is ConvertFloat's, on every target.
TEST(ConvertPixels, PixelsConvertTakesOverAnywhereInALongRun) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  for (const char* mode : {"c41", "bw"}) {
    Params p = negative();
    p.Mode = mode;
    const Pixel px = Prepare(p, kIdentity);
    constexpr size_t kPixels = 2100;
    std::vector<float> in(kPixels * 3);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-12, 0.5f);
    for (float& v : in) v = std::exp2(u(rng));
    // The positions surround multiples of 256 and 1024 and include the last pixel, with the odd
    // value in different channels. The 3e38 is finite, but red's base of 0.8 multiplies it by
    // 1.25, past float's largest value.
    const std::array<std::pair<size_t, float>, 8> odd = {{{3 * 255 + 1, kNaN},
                                                          {3 * 256, kInf},
                                                          {3 * 257 + 2, -kInf},
                                                          {3 * 700, 3e38f},
                                                          {3 * 1023 + 1, kNaN},
                                                          {3 * 1024 + 2, kNaN},
                                                          {3 * 1500, kInf},
                                                          {3 * (kPixels - 1) + 1, kNaN}}};
    for (const auto& [at, v] : odd) in[at] = v;
    std::vector<float> want = in;
    for (size_t i = 0; i < kPixels; ++i) {
      const F3 o = px.ConvertFloat(in[i * 3], in[i * 3 + 1], in[i * 3 + 2]);
      std::copy(o.begin(), o.end(), want.begin() + static_cast<std::ptrdiff_t>(i * 3));
    }
    for (const auto& [at, v] : odd) {
      // Integer division drops the channel: index 766 belongs to pixel 255, whose samples start at
      // 765.
      const size_t i = at / 3 * 3;
      const F3 o = px.Convert(in[i], in[i + 1], in[i + 2]);
      // Checks the expectation itself: for these pixels ConvertFloat must already give Convert's
      // bits, or the comparison below would prove less than it claims.
      ASSERT_EQ(std::memcmp(o.data(), &want[i], sizeof o), 0) << mode << ": Convert takes pixel " << i / 3;
    }
    for (const auto& t : base::testing::SimdTargets()) {
      base::testing::ForceSimdTarget force(t.bits);
      std::vector<float> got = in;
      std::vector<float> luma(kPixels, -1.0f);
      ConvertPixels(px, got.data(), kPixels, luma.data());
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(std::memcmp(&got[i], &want[i], 4), 0)
            << mode << " on " << t.name << ", pixel " << i / 3 << " channel " << i % 3 << ": got " << bits(got, i)
            << ", want " << bits(want, i);
      }
      expectLumaOfPixels(got, luma, std::string(mode) + " on " + t.name);
    }
  }
}

// ConvertFloat of sample `in` against Convert: the worst error as a
// fraction of the bound so far, and the first five failures reported.
void checkWithinBound(const Pixel& px, int recipe, const std::string& mode, const F3& in, double& worst,
                      long& failures) {
  const F3 got = px.ConvertFloat(in[0], in[1], in[2]);
  const F3 want = px.Convert(in[0], in[1], in[2]);
  for (size_t c = 0; c < 3; ++c) {
    const double err = floatError(got[c], want[c]);
    worst = std::max(worst, err);
    // An error that is NaN fails the comparison and is counted too. The limit of five reports
    // applies to the whole run, as the caller keeps the counter.
    if (!(err <= 1) && ++failures <= 5) {
      ADD_FAILURE() << "recipe " << recipe << " mode " << mode << " sample (" << in[0] << ", " << in[1] << ", "
                    << in[2] << ") channel " << c << ": got " << got[c] << ", want " << want[c];
    }
  }
}

// ConvertFloat within the bound of Convert over random recipes of the ranges
// analysis and the user produce (calibrations, looks, levels narrow and
// wide, camera matrices) and film-like samples.
TEST(ConvertFloat, WithinTheBoundOfConvertOnRandomRecipes) {
  std::mt19937_64 rng(20261217);
  double worst = 0;
  long failures = 0;
  for (int k = 0; k < 400; ++k) {
    const Params p = randomRecipe(rng);
    const Pixel px = Prepare(p, randomCamera(rng));
    for (int s = 0; s < 1000; ++s) {
      const F3 in = randomSample(rng, p);
      checkWithinBound(px, k, p.Mode, in, worst, failures);
    }
  }
  EXPECT_EQ(failures, 0);
  std::printf("worst: %.3g of the bound\n", worst);
}

// Prepare takes the float density only where the recipe's amplification of
// a density error keeps it inside the bound: grey pictures (black and white,
// or saturation 0), no colour matrix with negative entries, levels not too
// narrow for the tone curve's slope and black point; negatives only.
TEST(Prepare, FloatDensityOnlyWhereTheRecipeKeepsItsErrorInsideTheBound) {
  // Each case edits a fresh negative() recipe, so cases are independent. Since want has no
  // default, each row has to give it explicitly.
  struct Case {
    std::string name;
    std::function<void(Params&)> edit;
    std::array<float, 9> cam = kIdentity;
    bool want;
  };
  // Gives the channels equal levels, so their scales agree and the span alone sets the
  // amplification.
  const auto levels = [](Params& p, float span) {
    p.DLo = {0.3f, 0.3f, 0.3f};
    p.DHi = {0.3f + span, 0.3f + span, 0.3f + span};
  };
  // Up to a green span of about 0.72 at film gamma 0.6 the range is held at 4 stops, so the
  // amplification is 4 / span: 12.9 for 0.31, 13.8 for 0.29 and 40 for 0.1. The limit lies between
  // the first two at this recipe's slope. Saturation has to be exactly 0, hence the case 0.02. A
  // black of 20 is 0.8 of the range and cuts the allowed error to 2e-6 * 0.2 / 0.8 = 5e-7.
  const std::vector<Case> cases = {
      {"colour", [](Params&) {}, kIdentity, false},
      {"colour, saturation 1", [](Params& p) { p.Saturation = 1; }, kIdentity, false},
      {"colour, saturation 0.02", [](Params& p) { p.Saturation = 0.02; }, kIdentity, false},
      {"colour, saturation 0", [](Params& p) { p.Saturation = 0; }, kIdentity, true},
      {"black and white", [](Params& p) { p.Mode = "bw"; }, kIdentity, true},
      {"black and white, narrow levels", [&](Params& p) { p.Mode = "bw"; levels(p, 0.1f); }, kIdentity, false},
      {"levels just wide enough", [&](Params& p) { p.Mode = "bw"; levels(p, 0.31f); }, kIdentity, true},
      {"levels just too narrow", [&](Params& p) { p.Mode = "bw"; levels(p, 0.29f); }, kIdentity, false},
      {"one channel narrow", [](Params& p) { p.Mode = "bw"; p.DHi[2] = p.DLo[2] + 0.1f; }, kIdentity, false},
      {"hard curve", [&](Params& p) { p.Mode = "bw"; p.Contrast = 2.5; levels(p, 0.6f); }, kIdentity, false},
      {"high black point", [](Params& p) { p.Mode = "bw"; p.Black = 20; }, kIdentity, false},
      {"matrix with negative entries", [](Params& p) { p.Mode = "bw"; p.Colorimetric = true; }, kSimdCamera,
       false},
      {"matrix without negative entries",
       [](Params& p) {
         p.Mode = "bw";
         p.Colorimetric = true;
       },
       {0.9f, 0.08f, 0.02f, 0.05f, 0.9f, 0.05f, 0, 0.1f, 0.9f}, true},
      {"unused matrix with negative entries", [](Params& p) { p.Mode = "bw"; }, kSimdCamera, true},
      {"calibration", [](Params& p) { p.Mode = "bw"; p.Calib = calibration(""); }, kIdentity, true},
      {"calibration to rec2020 (negative entries)",
       [](Params& p) {
         // The output matrix here is the identity to about 2e-6, so its negative entries are tiny;
         // a single entry below zero is still enough to refuse the float density.
         p.Mode = "bw";
         p.Calib = calibration("rec2020");
       },
       kIdentity, false},
      {"slide", [](Params& p) { p.Saturation = 0; p.Mode = "e6"; }, kIdentity, false},
      {"positive", [](Params& p) { p.Saturation = 0; p.Mode = "pos"; }, kIdentity, false},
  };
  for (const Case& c : cases) {
    Params p = negative();
    c.edit(p);
    EXPECT_EQ(Prepare(p, c.cam).floatDensity, c.want) << c.name;
  }
}

// Wherever Prepare takes the float density, ConvertFloat stays within the
// bound of Convert: random recipes as above, half of them without a colour
// matrix and black and white, grey (saturation 0) or of saturation up to
// 1.6, many with narrow levels, so that the float density is taken often
// and near its limit.
TEST(ConvertFloat, FloatDensityWithinTheBoundWherePrepareTakesIt) {
  std::mt19937_64 rng(36036);
  std::uniform_real_distribution<double> u(0, 1);
  double worst = 0;
  long failures = 0;
  int taken = 0;
  for (int k = 0; k < 2000; ++k) {
    Params p = randomRecipe(rng);
    if (u(rng) < 0.5) {
      const double pick = u(rng);
      if (pick < 0.2) p.Mode = "bw";
      p.Saturation = pick < 0.4 ? 0 : 1.6 * u(rng);
      // Looks, colour matrices and calibrations to Rec.2020 are removed in this half, because
      // their contrast, black offset or negative matrix entries would often rule the float density
      // out.
      p.Look.reset();
      p.Colorimetric = false;
      if (p.Calib && p.Calib->Space == "rec2020") p.Calib.reset();
    }
    if (u(rng) < 0.5) {
      // Spans from 0.2 to 0.6 lie on both sides of the limit that the level cases of the previous
      // Prepare test bracket.
      for (size_t c = 0; c < 3; ++c) p.DHi[c] = p.DLo[c] + float(0.2 + 0.4 * u(rng));
    }
    const Pixel px = Prepare(p, randomCamera(rng));
    const bool floatDensity = px.floatDensity;
    for (int s = 0; s < 1000; ++s) {
      const F3 in = randomSample(rng, p);
      // The sample is drawn before this test, so the random sequence, and with it the later
      // recipes, does not depend on which recipes take the float density.
      if (!floatDensity) continue;
      checkWithinBound(px, k, p.Mode, in, worst, failures);
    }
    taken += floatDensity ? 1 : 0;
  }
  EXPECT_EQ(failures, 0);
  // Without a minimum the test could pass simply because the float density was hardly ever chosen.
  EXPECT_GE(taken, 200);
  std::printf("float density on %d of 2000 recipes, worst: %.3g of the bound\n", taken, worst);
}

TEST(SRGBToLinearFloats, EqualsTheDoubleCurveOnEveryTarget) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // The inputs surround 0.04045, where the sRGB curve changes from its linear part to the power,
  // and add signed zeros, a subnormal, values out of range, infinities and NaN.
  std::vector<float> in = {0, -0.0f, 1, 0.04045f, std::nextafter(0.04045f, 1.0f), std::nextafter(0.04045f, 0.0f),
                           -0.5f, 2, 1e-30f, 1e-40f, 1e15f, 1e20f, 3e38f, kInf, -kInf, kNaN};
  std::mt19937 rng(24);
  std::uniform_real_distribution<float> u(0, 1);
  while (in.size() < 4001) in.push_back(u(rng));
  std::vector<float> want = in;
  // The expectation is the double-precision function narrowed to float, so an approximation that
  // rounds differently by one bit fails.
  for (float& v : want) v = static_cast<float>(imgproc::SRGBToLinear(v));
  for (const auto& t : base::testing::SimdTargets()) {
    base::testing::ForceSimdTarget force(t.bits);
    // Starting three values later moves each input to another lane and changes the length of the
    // tail.
    for (size_t skip : {size_t{0}, size_t{3}}) {
      std::vector<float> got(in.begin() + static_cast<std::ptrdiff_t>(skip), in.end());
      SRGBToLinearFloats(got.data(), got.size());
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(std::memcmp(&got[i], &want[i + skip], 4), 0)
            << t.name << ": input " << in[i + skip] << ", got " << bits(got, i) << ", want " << bits(want, i + skip);
      }
    }
  }
}

}  // namespace
}  // namespace pelorin::neg
