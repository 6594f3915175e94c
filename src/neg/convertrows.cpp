// ConvertPixels: the renderer's converter over runs of pixels, vectorised
// for negatives. Compiled once per Highway target (foreach_target includes
// this file again for each); the part under HWY_ONCE is compiled once.
//
// Precision. Negatives (modes c41 and bw) are converted by Convert's steps
// with its float steps as they stand, and its double steps made cheap: the
// density's log10 is, for grey pictures whose levels keep a density error
// small (Prepare decides: Pixel::floatDensity), a float polynomial of the
// mantissa plus the exponent, within one unit in the last place of
// Convert's float density; otherwise a polynomial in double lanes rounded
// to float where Convert rounds it, which nearly always gives Convert's
// float (narrow levels multiply a density's error by hundreds, colour
// mixing and the roll-off more); the calibration's log-domain matrix stays
// in double; the exp2 of the positive, the roll-off, the tone
// table's position (log2 as a polynomial) and its interpolation are float.
// The result stays within 1e-5 relative (plus 2e-6 absolute near zero) of
// Convert (kFloatRel in neg/convert.h says why that is sound). Every Highway
// target and the plain loop (Pixel::ConvertFloat) run the same operations
// in the same order, multiply and add apart, so they give the same bits
// wherever a picture is cut. Pixels with a sample that is not finite, or
// whose transmission overflows float, are converted by Convert itself in
// both.
//
// Slides and positives keep Convert's bits (the plain loop calls it).
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "neg/convertrows.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>
#include <hwy/contrib/math/math-inl.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "imgproc/image.h"
#include "neg/convert.h"
#include "neg/luma-inl.h"
#include "neg/sharpenrows.h"

#ifndef PELORIN_NEG_CONVERTROWS_CONSTANTS
#define PELORIN_NEG_CONVERTROWS_CONSTANTS
namespace pelorin::neg::convfloat {

// log2 m for m in [sqrt(1/2), sqrt(2)) through t = (m - 1) / (m + 1), |t|
// <= 0.1716: log m = 2 atanh t = 2 (t + t^3/3 + t^5/5 + ...), cut after t^9
// (the next term is below 1e-9 of the result), scaled by 1/ln 2; in float.
inline constexpr float kLog2C[5] = {2.88539008f, 0.961796694f, 0.577078016f, 0.412198583f, 0.320598898f};
inline constexpr float kSqrt2 = 1.41421356f;
// log10 m in double as t P(t^2), P the polynomial of degree 5 of least
// largest error of t P(t^2) against log10 m = 2 atanh(t) / ln 10 for |t|
// <= 0.1716 (Remez' exchange at 40 digits), within 3e-15 with its double
// rounding (the atanh series would need a term more for 2e-13): the
// density rounded to float is then the correctly rounded one but within
// 3e-15 of a tie. Negated, as is log10 2 below, so that the density -(e
// log10 2 + log10 m) comes out without a negation: negating every term of
// a sum negates each rounding, so the bits are those of the negated sum.
inline constexpr double kNegLog10C[6] = {-0.868588963806352,   -0.2895296547458899, -0.1737177538831381,
                                         -0.12408863836181638, -0.096257437133371,  -0.08570204222135985};
inline constexpr double kNegLog10Of2 = -0.3010299956639812;
// The same series for log10 m in float, cut after t^9 (the rest is below
// 4e-10), and log10 2 split into a part with 11 significant bits, whose
// product with an exponent (|e| < 256) is exact, and the rest: the float
// density -(e hi + (e lo + log10 m)) is then within 3e-8 of the exact one
// before its last rounding.
inline constexpr float kLog10CF[5] = {0.868588964f, 0.289529655f, 0.173717793f, 0.124084138f, 0.0965098849f};
inline constexpr float kLog10Of2Hi = 0.301025390625f;  // 19728 / 65536
inline constexpr float kLog10Of2Lo = 4.60503898e-6f;
// 2^f for |f| <= 1/2 as 1 + f P(f), P of degree 5 (Cephes' exp2f
// coefficients), in float: within about an ulp.
inline constexpr float kExp2C[6] = {1.535336188319500e-4f, 1.339887440266574e-3f, 9.618437357674640e-3f,
                                    5.550332471162809e-2f, 2.402264791363012e-1f, 6.931472028550421e-1f};
// Below 2^-151 every float rounds to 0.
inline constexpr float kExp2Floor = -151;
// The tone table's position (log2 x + 16) * 4096/22 as e * 186 + (e * 2/11
// + log2(m) * 4096/22) for x = m 2^(e - 16): the integer part is exact and
// the rest stays below 98, so the position keeps about 4e-6 of absolute
// accuracy instead of a float near 4096's 1.2e-4.
inline constexpr int kToneSteps = 186;
inline constexpr float kToneFrac = 2.0f / 11;
inline constexpr float kTonePerStop = 4096.0f / 22;

}  // namespace pelorin::neg::convfloat
#endif

HWY_BEFORE_NAMESPACE();
namespace pelorin::neg {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using D64 = hn::ScalableTag<double>;
using D32 = hn::Rebind<float, D64>;
using DI32 = hn::Rebind<int32_t, D64>;
using V = hn::Vec<D64>;
using VF = hn::Vec<D32>;
using M = hn::Mask<D64>;

// Relative bound on the error of x^2.4 as Exp(2.4 Log x) for finite x: Log
// within 4 ulp of |log x| <= 70 and the product's rounding, through Exp.
constexpr double kPowBound = 1e-12;

// v rounded to float (and back to double). Magnitudes that round past the
// largest float become infinite, as float arithmetic makes them (the
// emulated targets' conversion would saturate instead).
HWY_INLINE V F(V v) {
  const D64 d;
  const D32 f;
  const V r = hn::PromoteTo(d, hn::DemoteTo(f, v));
#if HWY_TARGET == HWY_SCALAR || HWY_TARGET == HWY_EMU128
  const M over = hn::Ge(hn::Abs(v), hn::Set(d, 0x1.ffffffp127));
  return hn::IfThenElse(over, hn::CopySign(hn::Inf(d), v), r);
#else
  return r;  // the hardware conversion rounds to infinity itself
#endif
}

// True where every value within rel * |v| of v rounds to the same float.
HWY_INLINE M SameFloat(V v, double rel) {
  const D64 d;
  const V m = hn::Mul(hn::Abs(v), hn::Set(d, rel));
  return hn::Eq(F(hn::Sub(v, m)), F(hn::Add(v, m)));
}

// ---- The float converter, full float lanes ----

using DF = hn::ScalableTag<float>;
using DI = hn::RebindToSigned<DF>;
using VFF = hn::Vec<DF>;
using VI = hn::Vec<DI>;
using MF = hn::Mask<DF>;

// x = m 2^e for a positive normal x, m in [sqrt(1/2), sqrt(2)).
HWY_INLINE void SplitLog(VFF x, VFF& m, VI& e) {
  const DF df;
  const DI di;
  const VI bits = hn::BitCast(di, x);
  e = hn::Sub(hn::ShiftRight<23>(bits), hn::Set(di, 127));
  m = hn::BitCast(df, hn::Or(hn::And(bits, hn::Set(di, 0x7fffff)), hn::Set(di, 0x3f800000)));
  const MF big = hn::Gt(m, hn::Set(df, convfloat::kSqrt2));
  m = hn::IfThenElse(big, hn::Mul(m, hn::Set(df, 0.5f)), m);
  e = hn::IfThenElse(hn::RebindMask(di, big), hn::Add(e, hn::Set(di, 1)), e);
}

// Whole floats of magnitude below 2^22 as int32, exactly: added to 1.5 *
// 2^23 they land where the unit in the last place is 1, so the sum's bits
// are those of the constant plus the number. Cheaper than ConvertTo, which
// also mends lanes that overflow int32 (none can here).
HWY_INLINE VI SmallWholeToInt(VFF v) {
  const DF df;
  const DI di;
  return hn::Sub(hn::BitCast(di, hn::Add(v, hn::Set(df, 12582912.0f))), hn::Set(di, 0x4B400000));
}

// The atanh series of log m (coefficients c) for m from SplitLog.
HWY_INLINE VFF LogOfMantissa(VFF m, const float* c) {
  const DF df;
  const VFF one = hn::Set(df, 1.0f);
  const VFF t = hn::Div(hn::Sub(m, one), hn::Add(m, one));
  const VFF t2 = hn::Mul(t, t);
  VFF p = hn::Add(hn::Set(df, c[3]), hn::Mul(t2, hn::Set(df, c[4])));
  p = hn::Add(hn::Set(df, c[2]), hn::Mul(t2, p));
  p = hn::Add(hn::Set(df, c[1]), hn::Mul(t2, p));
  p = hn::Add(hn::Set(df, c[0]), hn::Mul(t2, p));
  return hn::Mul(t, p);
}

// The densities -log10 t of three lanes of positive normal t, rounded to
// float: t = m 2^e split in float (exact), the rest in double lanes. (A
// float reciprocal of m + 1 refined by a Newton step in double instead of
// the division was measured slower on AVX-512 hardware: the division is
// not what bounds this loop.)
HWY_INLINE void Densities(const VFF t[3], VFF D[3]) {
  const DF df;
  const D64 d;
  const D32 dh;
  const size_t N = hn::Lanes(df);
  const size_t NH = hn::Lanes(d);
  const DI32 dhi;
  HWY_ALIGN float ms[3][HWY_MAX_BYTES / 4];
  HWY_ALIGN int32_t es[3][HWY_MAX_BYTES / 4];
  for (size_t c = 0; c < 3; ++c) {
    VFF m;
    VI e;
    SplitLog(t[c], m, e);
    hn::Store(m, df, ms[c]);
    hn::Store(e, DI(), es[c]);
  }
  const hn::Vec<D64> one = hn::Set(d, 1.0);
  for (size_t at = 0; at < N; at += NH) {
    for (size_t c = 0; c < 3; ++c) {
      const hn::Vec<D64> m = hn::PromoteTo(d, hn::Load(dh, ms[c] + at));
      const hn::Vec<D64> e = hn::PromoteTo(d, hn::Load(dhi, es[c] + at));
      const hn::Vec<D64> u = hn::Div(hn::Sub(m, one), hn::Add(m, one));
      const hn::Vec<D64> u2 = hn::Mul(u, u);
      const double* k = convfloat::kNegLog10C;
      // Horner's scheme written out: a loop here is left rolled by the
      // compiler, a branch per step on the critical path.
      hn::Vec<D64> p = hn::Add(hn::Mul(hn::Set(d, k[5]), u2), hn::Set(d, k[4]));
      p = hn::Add(hn::Mul(p, u2), hn::Set(d, k[3]));
      p = hn::Add(hn::Mul(p, u2), hn::Set(d, k[2]));
      p = hn::Add(hn::Mul(p, u2), hn::Set(d, k[1]));
      p = hn::Add(hn::Mul(p, u2), hn::Set(d, k[0]));
      const hn::Vec<D64> density = hn::Add(hn::Mul(e, hn::Set(d, convfloat::kNegLog10Of2)), hn::Mul(u, p));
      hn::Store(hn::DemoteTo(dh, density), dh, ms[c] + at);
    }
  }
  for (size_t c = 0; c < 3; ++c) D[c] = hn::Load(df, ms[c]);
}

// The densities -log10 t of three lanes of positive normal t in float.
HWY_INLINE void FloatDensities(const VFF t[3], VFF D[3]) {
  const DF df;
  for (size_t c = 0; c < 3; ++c) {
    VFF m;
    VI e;
    SplitLog(t[c], m, e);
    const VFF ef = hn::ConvertTo(df, e);
    const VFF rest =
        hn::Add(hn::Mul(ef, hn::Set(df, convfloat::kLog10Of2Lo)), LogOfMantissa(m, convfloat::kLog10CF));
    D[c] = hn::Neg(hn::Add(hn::Mul(ef, hn::Set(df, convfloat::kLog10Of2Hi)), rest));
  }
}

// 2^(n + f) for whole n in [-151, 100] and |f| <= 1/2 (a little more is
// fine), in float; below 2^-150 that is 0.
HWY_INLINE VFF Exp2(VFF n, VFF f) {
  const DF df;
  const DI di;
  const float* c = convfloat::kExp2C;
  VFF p = hn::Add(hn::Mul(hn::Set(df, c[0]), f), hn::Set(df, c[1]));
  p = hn::Add(hn::Mul(p, f), hn::Set(df, c[2]));
  p = hn::Add(hn::Mul(p, f), hn::Set(df, c[3]));
  p = hn::Add(hn::Mul(p, f), hn::Set(df, c[4]));
  p = hn::Add(hn::Mul(p, f), hn::Set(df, c[5]));
  p = hn::Add(hn::Mul(p, f), hn::Set(df, 1.0f));
  // 2^n in two factors, each a normal float, so that results below 2^-126
  // are rounded once, into the subnormals.
  const VI ni = SmallWholeToInt(n);
  const VI n1 = hn::ShiftRight<1>(ni);
  const VI n2 = hn::Sub(ni, n1);
  const VFF s1 = hn::BitCast(df, hn::ShiftLeft<23>(hn::Add(n1, hn::Set(di, 127))));
  const VFF s2 = hn::BitCast(df, hn::ShiftLeft<23>(hn::Add(n2, hn::Set(di, 127))));
  return hn::Mul(hn::Mul(p, s1), s2);
}

// Log-domain positives L (stops) cut to [-151, kMaxLogStops] and split into
// n + f, n whole and |f| <= 1/2, for Exp2; through the calibration's l = C L
// + B first when cal is not null, in double as Convert does it (its
// products of values up to a hundred stops lose too much in float).
HWY_INLINE void SplitExp(const Calibration* cal, const VFF L[3], VFF n[3], VFF f[3]) {
  const DF df;
  if (cal == nullptr) {
    for (size_t c = 0; c < 3; ++c) {
      const VFF x = hn::Max(hn::Min(L[c], hn::Set(df, static_cast<float>(kMaxLogStops))),
                            hn::Set(df, convfloat::kExp2Floor));
      n[c] = hn::Floor(hn::Add(x, hn::Set(df, 0.5f)));
      f[c] = hn::Sub(x, n[c]);
    }
    return;
  }
  const D64 d;
  const D32 dh;
  const size_t N = hn::Lanes(df);
  const size_t NH = hn::Lanes(d);
  HWY_ALIGN float lanes[3][HWY_MAX_BYTES / 4];
  HWY_ALIGN float ns[3][HWY_MAX_BYTES / 4];
  for (size_t c = 0; c < 3; ++c) hn::Store(L[c], df, lanes[c]);
  for (size_t at = 0; at < N; at += NH) {
    hn::Vec<D64> x[3];
    for (size_t c = 0; c < 3; ++c) x[c] = hn::PromoteTo(d, hn::Load(dh, lanes[c] + at));
    for (size_t j = 0; j < 3; ++j) {
      hn::Vec<D64> l =
          hn::Add(hn::Add(hn::Add(hn::Mul(hn::Set(d, cal->C[j][0]), x[0]), hn::Mul(hn::Set(d, cal->C[j][1]), x[1])),
                          hn::Mul(hn::Set(d, cal->C[j][2]), x[2])),
                  hn::Set(d, cal->B[j]));
      l = hn::Max(hn::Min(l, hn::Set(d, kMaxLogStops)), hn::Set(d, static_cast<double>(convfloat::kExp2Floor)));
      const hn::Vec<D64> whole = hn::Floor(hn::Add(l, hn::Set(d, 0.5)));
      hn::Store(hn::DemoteTo(dh, whole), dh, ns[j] + at);
      hn::Store(hn::DemoteTo(dh, hn::Sub(l, whole)), dh, lanes[j] + at);
    }
  }
  for (size_t c = 0; c < 3; ++c) {
    n[c] = hn::Load(df, ns[c]);
    f[c] = hn::Load(df, lanes[c]);
  }
}

// Pixel::toneLUT in float, in three steps over a block of samples: the
// table position of each (ToneAt: entry index and weight), the two
// neighbouring entries of every position by plain 8-byte loads (faster
// than gathers here, also measured on AMD's AVX-512, and done for the
// whole block at once so that no load waits for the store of the indices
// just before it), then the interpolation (ToneFrom). 0 for x <= 0 and NaN (marked by the weight
// -1, with the index 0 so that every load stays in the table: no branch
// per entry), the table's ends beyond 2^-16 and 2^6, the position made as
// in convfloat.
HWY_INLINE void ToneAt(VFF x, int32_t* idx, float* weight) {
  const DF df;
  const DI di;
  const MF positive = hn::Gt(x, hn::Zero(df));  // false for NaN
  VFF xs = hn::IfThenElse(positive, x, hn::Set(df, 1.0f));
  xs = hn::Min(hn::Max(xs, hn::Set(df, 0x1p-16f)), hn::Set(df, 0x1p6f));
  VFF m;
  VI e;
  SplitLog(xs, m, e);
  e = hn::Add(e, hn::Set(di, 16));  // 0..22
  const VFF q = hn::Add(hn::Mul(hn::ConvertTo(df, e), hn::Set(df, convfloat::kToneFrac)),
                        hn::Mul(LogOfMantissa(m, convfloat::kLog2C), hn::Set(df, convfloat::kTonePerStop)));
  const VFF fl = hn::Floor(q);
  VI i = hn::Add(hn::Mul(e, hn::Set(di, convfloat::kToneSteps)), SmallWholeToInt(fl));
  VFF t = hn::Sub(q, fl);
  // Position 4096 (x = 64) is entry 4095 at weight 1; nothing lies below 0.
  const MF end = hn::RebindMask(df, hn::Gt(i, hn::Set(di, kToneLUTSize - 2)));
  i = hn::Min(hn::Max(i, hn::Zero(di)), hn::Set(di, kToneLUTSize - 2));
  t = hn::IfThenElse(end, hn::Set(df, 1.0f), t);
  hn::Store(hn::IfThenElseZero(hn::RebindMask(di, positive), i), di, idx);
  hn::Store(hn::IfThenElse(positive, t, hn::Set(df, -1.0f)), df, weight);
}

// The two entries at each of n positions, as pairs.
HWY_INLINE void TonePairs(const Pixel& px, const int32_t* idx, float* pairs, size_t n) {
  const float* lut = px.lut.data();
  for (size_t j = 0; j < n; ++j) std::memcpy(pairs + 2 * j, lut + idx[j], 8);
}

HWY_INLINE VFF ToneFrom(const float* pairs, const float* weight) {
  const DF df;
  VFF a, b;
  hn::LoadInterleaved2(df, pairs, a, b);
  const VFF t = hn::Load(df, weight);
  const VFF y = hn::Add(hn::Mul(hn::Sub(hn::Set(df, 1.0f), t), a), hn::Mul(t, b));
  return hn::IfThenZeroElse(hn::Lt(t, hn::Zero(df)), y);
}

// Pixels per block of the converter's stages: their densities (then
// positives), tone positions, weights and entry pairs (60 bytes a pixel)
// stay in the first-level cache.
constexpr size_t kToneBlock = 256;

// Converts n pixels in place, n a multiple of the lane count, and writes
// their luminance to luma unless it is null; negatives (modes c41 and bw)
// only; kFloatDensity is px.floatDensity.
// Pixel::ConvertFloat is the same, one pixel at a time. The steps of one
// vector of pixels make a chain of dependent operations far longer than
// the processor looks ahead, so they run as stages over a block, each
// through every vector of it before the next (the densities; the
// positives 2^L; their colour mix and roll-off; the tone positions; the
// table's entries; the interpolation): the vectors of a stage are
// independent and overlap.
template <bool kFloatDensity>
HWY_INLINE void ConvertNegativesOf(const Pixel& px, float* rgb, size_t n, float* luma) {
  const DF df;
  const size_t N = hn::Lanes(df);
  HWY_ALIGN float stage[3][kToneBlock];  // densities, then positives, then mixed
  HWY_ALIGN int32_t idx[3][kToneBlock];
  HWY_ALIGN float weight[3][kToneBlock];
  HWY_ALIGN float pairs[3][2 * kToneBlock];
  // Pixels of the block that Convert takes over, and its results.
  size_t fixAt[kToneBlock];
  std::array<float, 3> fixOut[kToneBlock];
  HWY_ALIGN float good[HWY_MAX_BYTES / 4];
  const VFF one = hn::Set(df, 1.0f);
  const VFF finiteMax = hn::Set(df, 3.40282347e38f);
  const float knee = static_cast<float>(0.75 * px.W);
  const float width = static_cast<float>(1.25 * px.W);
  for (size_t start = 0; start < n; start += kToneBlock) {
    const size_t count = std::min(kToneBlock, n - start);  // a multiple of N
    size_t fixes = 0;
    for (size_t j = 0; j < count; j += N) {
      const float* s = rgb + (start + j) * 3;
      VFF v[3];
      hn::LoadInterleaved3(df, s, v[0], v[1], v[2]);
      MF ok = hn::FirstN(df, N);
      VFF T[3];
      for (size_t c = 0; c < 3; ++c) {
        ok = hn::And(ok, hn::Le(hn::Abs(v[c]), finiteMax));  // also false for NaN
        const VFF u = hn::Max(hn::Sub(v[c], hn::Set(df, px.flare[c])), hn::Set(df, 0.000001f));
        T[c] = hn::Max(hn::Mul(hn::Set(df, px.invBase[c]), u), hn::Set(df, 0.00001f));
        ok = hn::And(ok, hn::Le(T[c], finiteMax));
      }
      if (!hn::AllTrue(df, ok)) {
        // Convert takes these pixels (their samples are still in place);
        // placeholders for the lanes below.
        hn::Store(hn::IfThenElseZero(ok, one), df, good);
        for (size_t k = 0; k < N; ++k) {
          if (good[k] != 0) continue;
          fixAt[fixes] = start + j + k;
          fixOut[fixes++] = px.Convert(s[k * 3], s[k * 3 + 1], s[k * 3 + 2]);
        }
        for (size_t c = 0; c < 3; ++c) T[c] = hn::IfThenElse(ok, T[c], one);
      }
      VFF D[3];
      if constexpr (kFloatDensity) {
        FloatDensities(T, D);
      } else {
        Densities(T, D);
      }
      if (px.mode == kModeBW) {
        const VFF m = hn::Div(hn::Add(hn::Add(D[0], D[1]), D[2]), hn::Set(df, 3.0f));
        D[0] = D[1] = D[2] = m;
      }
      for (size_t c = 0; c < 3; ++c) hn::Store(D[c], df, stage[c] + j);
    }
    for (size_t j = 0; j < count; j += N) {
      VFF L[3];
      for (size_t c = 0; c < 3; ++c) {
        const VFF D = hn::Load(df, stage[c] + j);
        const VFF u = hn::Mul(hn::Sub(D, hn::Set(df, px.lo[c])), hn::Set(df, px.scale[c]));
        L[c] = hn::Mul(hn::Set(df, px.stops), hn::Sub(u, one));
      }
      VFF en[3], ef[3];
      SplitExp(px.useCalib ? px.calib.get() : nullptr, L, en, ef);
      for (size_t c = 0; c < 3; ++c) hn::Store(hn::Mul(Exp2(en[c], ef[c]), hn::Set(df, px.gain[c])), df, stage[c] + j);
    }
    for (size_t j = 0; j < count; j += N) {
      VFF e[3];
      for (size_t c = 0; c < 3; ++c) e[c] = hn::Load(df, stage[c] + j);
      if (px.useMat) {
        VFF r[3];
        for (size_t i = 0; i < 3; ++i) {
          const VFF a = hn::Mul(hn::Set(df, px.mat[i * 3]), e[0]);
          const VFF b = hn::Mul(hn::Set(df, px.mat[i * 3 + 1]), e[1]);
          const VFF c = hn::Mul(hn::Set(df, px.mat[i * 3 + 2]), e[2]);
          r[i] = hn::Add(hn::Add(a, b), c);
        }
        for (size_t i = 0; i < 3; ++i) e[i] = r[i];
      }
      const VFF Y = hn::Add(hn::Add(hn::Mul(hn::Set(df, 0.2126f), e[0]), hn::Mul(hn::Set(df, 0.7152f), e[1])),
                            hn::Mul(hn::Set(df, 0.0722f), e[2]));
      for (size_t c = 0; c < 3; ++c) e[c] = hn::Add(Y, hn::Mul(hn::Sub(e[c], Y), hn::Set(df, px.sat)));
      if (px.W > 0) {
        const VFF m = hn::Max(hn::Max(e[0], e[1]), e[2]);
        const MF fade = hn::Gt(m, hn::Set(df, knee));
        if (!hn::AllFalse(df, fade)) {
          const VFF t = hn::Min(hn::Div(hn::Sub(m, hn::Set(df, knee)), hn::Set(df, width)), one);
          const VFF sm = hn::Mul(hn::Mul(hn::Sub(hn::Set(df, 3.0f), hn::Mul(hn::Set(df, 2.0f), t)), t), t);
          for (size_t c = 0; c < 3; ++c) {
            e[c] = hn::IfThenElse(fade, hn::Add(e[c], hn::Mul(hn::Sub(m, e[c]), sm)), e[c]);
          }
        }
      }
      for (size_t c = 0; c < 3; ++c) hn::Store(e[c], df, stage[c] + j);
    }
    for (size_t c = 0; c < 3; ++c) {
      for (size_t j = 0; j < count; j += N) ToneAt(hn::Load(df, stage[c] + j), idx[c] + j, weight[c] + j);
    }
    for (size_t c = 0; c < 3; ++c) TonePairs(px, idx[c], pairs[c], count);
    for (size_t j = 0; j < count; j += N) {
      const VFF r = ToneFrom(pairs[0] + 2 * j, weight[0] + j);
      const VFF g = ToneFrom(pairs[1] + 2 * j, weight[1] + j);
      const VFF b = ToneFrom(pairs[2] + 2 * j, weight[2] + j);
      hn::StoreInterleaved3(r, g, b, df, rgb + (start + j) * 3);
      if (luma != nullptr) hn::StoreU(LumaOf(df, r, g, b), df, luma + start + j);
    }
    for (size_t k = 0; k < fixes; ++k) {
      const std::array<float, 3>& o = fixOut[k];
      std::copy(o.begin(), o.end(), rgb + fixAt[k] * 3);
      if (luma != nullptr) luma[fixAt[k]] = neg::LumaOf(o[0], o[1], o[2]);
    }
  }
}

void ConvertNegatives(const Pixel& px, float* rgb, size_t n, float* luma) {
  if (px.floatDensity) {
    ConvertNegativesOf<true>(px, rgb, n, luma);
  } else {
    ConvertNegativesOf<false>(px, rgb, n, luma);
  }
}

// imgproc::SRGBToLinear on n floats in place, n a multiple of the lane
// count: v / 12.92 up to 0.04045, else ((v + 0.055) / 1.055)^2.4 as
// Exp(2.4 Log(base)). Any lane whose float rounding the approximation
// leaves in doubt (or that is not finite) takes the exact call.
void SRGBToLinear(float* v, size_t n) {
  const D64 d;
  const D32 f;
  const size_t N = hn::Lanes(d);
  HWY_ALIGN double good[HWY_MAX_BYTES / 8];
  const V one = hn::Set(d, 1.0);
  for (size_t at = 0; at < n; at += N) {
    const V x = hn::PromoteTo(d, hn::LoadU(f, v + at));
    const M low = hn::Le(x, hn::Set(d, 0.04045));
    const V base = hn::Div(hn::Add(x, hn::Set(d, 0.055)), hn::Set(d, 1.055));
    // A placeholder base where the lane is low. Bases beyond 1e30 (results
    // far past the largest float), infinity and NaN take the exact call.
    const M pow = hn::And(hn::Not(low), hn::Le(base, hn::Set(d, 1e30)));
    const V y = hn::Exp(d, hn::Mul(hn::Set(d, 2.4), hn::Log(d, hn::IfThenElse(pow, base, one))));
    const V r = hn::IfThenElse(low, hn::Div(x, hn::Set(d, 12.92)), y);
    // Results past the largest float go the exact way too: some targets'
    // conversion saturates instead of giving infinity.
    const M ok = hn::And(hn::Or(low, hn::And(pow, SameFloat(y, kPowBound))),
                         hn::Lt(hn::Abs(r), hn::Set(d, 3.4e38)));
    hn::StoreU(hn::DemoteTo(f, r), f, v + at);
    if (hn::AllTrue(d, ok)) continue;
    hn::Store(hn::IfThenElseZero(ok, one), d, good);
    HWY_ALIGN double in[HWY_MAX_BYTES / 8];  // the inputs, overwritten above
    hn::Store(x, d, in);
    for (size_t j = 0; j < N; ++j) {
      if (good[j] == 0) v[at + j] = static_cast<float>(imgproc::SRGBToLinear(in[j]));
    }
  }
}

size_t Lanes() { return hn::Lanes(D64()); }
size_t FloatLanes() { return hn::Lanes(DF()); }

}  // namespace HWY_NAMESPACE
}  // namespace pelorin::neg
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace pelorin::neg {

HWY_EXPORT(ConvertNegatives);
HWY_EXPORT(Lanes);
HWY_EXPORT(FloatLanes);
HWY_EXPORT(SRGBToLinear);

namespace {

// The plain loop of the kernel's helpers above, operation for operation.

void splitLog(float x, float& m, int32_t& e) {
  uint32_t bits;
  std::memcpy(&bits, &x, 4);
  e = static_cast<int32_t>(bits >> 23) - 127;
  const uint32_t mb = (bits & 0x7fffff) | 0x3f800000;
  std::memcpy(&m, &mb, 4);
  if (m > convfloat::kSqrt2) {
    m *= 0.5f;
    e += 1;
  }
}

float logOfMantissa(float m, const float* c) {
  const float t = (m - 1.0f) / (m + 1.0f);
  const float t2 = t * t;
  float p = c[3] + t2 * c[4];
  p = c[2] + t2 * p;
  p = c[1] + t2 * p;
  p = c[0] + t2 * p;
  return t * p;
}

float density(float x) {
  float m;
  int32_t e;
  splitLog(x, m, e);
  const double md = m;
  const double u = (md - 1.0) / (md + 1.0);
  const double u2 = u * u;
  const double* k = convfloat::kNegLog10C;
  double p = k[5] * u2 + k[4];
  for (int i = 3; i >= 0; --i) p = p * u2 + k[i];
  return static_cast<float>(static_cast<double>(e) * convfloat::kNegLog10Of2 + u * p);
}

float densityInFloat(float x) {
  float m;
  int32_t e;
  splitLog(x, m, e);
  const auto ef = static_cast<float>(e);
  const float rest = ef * convfloat::kLog10Of2Lo + logOfMantissa(m, convfloat::kLog10CF);
  return -(ef * convfloat::kLog10Of2Hi + rest);
}

float exp2Float(float n, float f) {
  const float* c = convfloat::kExp2C;
  float p = c[0] * f + c[1];
  for (int k = 2; k < 6; ++k) p = p * f + c[k];
  p = p * f + 1.0f;
  const auto ni = static_cast<int32_t>(n);
  const int32_t n1 = ni >> 1;
  const int32_t n2 = ni - n1;
  const auto pow2 = [](int32_t k) {
    const auto bits = static_cast<uint32_t>(k + 127) << 23;
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
  };
  return p * pow2(n1) * pow2(n2);
}

float toneFloat(const Pixel& px, float x) {
  if (!(x > 0)) return 0;
  const float xs = std::min(std::max(x, 0x1p-16f), 0x1p6f);
  float m;
  int32_t e;
  splitLog(xs, m, e);
  e += 16;
  const float q = static_cast<float>(e) * convfloat::kToneFrac +
                  logOfMantissa(m, convfloat::kLog2C) * convfloat::kTonePerStop;
  const float fl = std::floor(q);
  int32_t i = e * convfloat::kToneSteps + static_cast<int32_t>(fl);
  float t = q - fl;
  if (i > kToneLUTSize - 2) t = 1;
  i = std::min(std::max(i, 0), kToneLUTSize - 2);
  const auto u = static_cast<size_t>(i);
  return (1.0f - t) * px.lut[u] + t * px.lut[u + 1];
}

}  // namespace

std::array<float, 3> Pixel::ConvertFloat(float r, float g, float b) const {
  if (mode != kModeC41 && mode != kModeBW) return Convert(r, g, b);
  constexpr float kFiniteMax = 3.40282347e38f;
  const float in[3] = {r, g, b};
  float d[3];
  for (size_t c = 0; c < 3; ++c) {
    if (!(std::abs(in[c]) <= kFiniteMax)) return Convert(r, g, b);
    const float u = std::max(in[c] - flare[c], 0.000001f);
    const float t = std::max(invBase[c] * u, 0.00001f);
    if (!(t <= kFiniteMax)) return Convert(r, g, b);
    d[c] = floatDensity ? densityInFloat(t) : density(t);
  }
  if (mode == kModeBW) {
    const float m = (d[0] + d[1] + d[2]) / 3.0f;
    d[0] = d[1] = d[2] = m;
  }
  float L[3];
  for (size_t c = 0; c < 3; ++c) L[c] = stops * ((d[c] - lo[c]) * scale[c] - 1.0f);
  // 2^L as 2^(n + f), n whole and |f| <= 1/2; the calibration in double.
  float n[3], f[3];
  if (useCalib) {
    const Vec3 l = calib->ApplyLog({L[0], L[1], L[2]});
    for (size_t c = 0; c < 3; ++c) {
      const double x = std::max(std::min(l[c], kMaxLogStops), static_cast<double>(convfloat::kExp2Floor));
      const double whole = std::floor(x + 0.5);
      n[c] = static_cast<float>(whole);
      f[c] = static_cast<float>(x - whole);
    }
  } else {
    for (size_t c = 0; c < 3; ++c) {
      const float x = std::max(std::min(L[c], static_cast<float>(kMaxLogStops)), convfloat::kExp2Floor);
      n[c] = std::floor(x + 0.5f);
      f[c] = x - n[c];
    }
  }
  std::array<float, 3> e;
  for (size_t c = 0; c < 3; ++c) e[c] = exp2Float(n[c], f[c]) * gain[c];
  if (useMat) {
    const std::array<float, 3> s = e;
    for (size_t i = 0; i < 3; ++i) e[i] = mat[i * 3] * s[0] + mat[i * 3 + 1] * s[1] + mat[i * 3 + 2] * s[2];
  }
  const float Y = 0.2126f * e[0] + 0.7152f * e[1] + 0.0722f * e[2];
  for (float& v : e) v = Y + (v - Y) * sat;
  if (W > 0) {
    const float m = std::max(std::max(e[0], e[1]), e[2]);
    const auto knee = static_cast<float>(0.75 * W);
    if (m > knee) {
      const float t = std::min((m - knee) / static_cast<float>(1.25 * W), 1.0f);
      const float s = (3.0f - 2.0f * t) * t * t;
      for (float& v : e) v = v + (m - v) * s;
    }
  }
  return {toneFloat(*this, e[0]), toneFloat(*this, e[1]), toneFloat(*this, e[2])};
}

void SRGBToLinearFloats(float* v, size_t n) {
  const size_t N = HWY_DYNAMIC_DISPATCH(Lanes)();
  const size_t whole = n / N * N;
  HWY_DYNAMIC_DISPATCH(SRGBToLinear)(v, whole);
  for (size_t i = whole; i < n; ++i) v[i] = static_cast<float>(imgproc::SRGBToLinear(v[i]));
}

void ConvertPixels(const Pixel& px, float* rgb, size_t n, float* luma) {
  size_t whole = 0;
  if (px.mode == kModeC41 || px.mode == kModeBW) {
    const size_t N = HWY_DYNAMIC_DISPATCH(FloatLanes)();
    whole = n / N * N;
    HWY_DYNAMIC_DISPATCH(ConvertNegatives)(px, rgb, whole, luma);
  }
  for (size_t i = whole; i < n; ++i) {
    float* s = rgb + i * 3;
    const std::array<float, 3> o = px.ConvertFloat(s[0], s[1], s[2]);
    s[0] = o[0];
    s[1] = o[1];
    s[2] = o[2];
    if (luma != nullptr) luma[i] = LumaOf(o[0], o[1], o[2]);
  }
}

}  // namespace pelorin::neg
#endif  // HWY_ONCE
