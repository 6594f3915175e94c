// ConvertPixels: Pixel::Convert over runs of pixels, vectorised for
// negatives. Compiled once per Highway target (foreach_target includes this
// file again for each); the part under HWY_ONCE is compiled once.
//
// Exactness. Convert's float steps are float operations in float lanes (as
// many as the double lanes), in Convert's order; the roll-off's float
// results are computed in double and rounded to float: for +, -, * and / of
// floats, rounding the double result to float gives the float operation's
// own result. Its double
// steps (roll-off, table interpolation, calibration) are the same double
// operations in the same order, multiply and add kept apart. Its three
// transcendental calls (log2 of the density, exp2 of the positive, log2 of
// the tone-table position) use Highway's vectorised Log and Exp, which stay
// within a few units in the last place of the double result. Wherever a
// value then decides a float rounding or a table index, the lane checks
// that everything within a generous bound of the approximate value (many
// times the approximation's error) rounds or indexes the same way; only
// then can the exact value not give another result. A pixel with any lane
// failing such a check, or with a sample that is not finite, is converted
// by Convert itself. So every target gives Convert's bits.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "neg/convertrows.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>
#include <hwy/contrib/math/math-inl.h>

#include <algorithm>

#include "imgproc/image.h"
#include "neg/convert.h"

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

// Relative bounds on the error of the approximations against the C
// library's log2 and exp2, with a wide margin: Highway's Log is within 4
// ulp and Exp within 1 ulp (2^-52 relative each); the argument rounding of
// exp2 as Exp(x ln 2) adds at most 100 * ln 2 * 2^-53 absolute.
constexpr double kLogBound = 1e-13;
constexpr double kExpBound = 1e-13;
// Absolute bound on the error of the tone-table position p = (log2 x + 16)
// / 22 * 4096 made from the approximate log2, inside the table (|log2 x| <=
// 16): log2 within 2e-14 of the C library's, scaled by 4096/22, plus the
// roundings of Convert's three steps and of the two here (a few ulp of p <
// 4096, 1e-12 each), come to under 1e-11.
constexpr double kPosBound = 3e-11;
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

HWY_INLINE V Exp2(V x) {
  const D64 d;
  return hn::Exp(d, hn::Mul(x, hn::Set(d, 0.69314718055994530942)));
}

// Pixel::toneLUT in double lanes; clears ok where the approximate log2
// leaves the table entry or the float rounding in doubt.
HWY_INLINE V ToneLUT(const Pixel& px, V x, M& ok) {
  const D64 d;
  const D32 f;
  const DI32 di;
  const V zero = hn::Zero(d);
  const M positive = hn::Gt(x, zero);
  // Log of a positive placeholder where x <= 0: those lanes answer 0.
  const V safe = hn::IfThenElse(positive, x, hn::Set(d, 1.0));
  const V l2 = hn::Mul(hn::Log(d, safe), hn::Set(d, 1.44269504088896340736));
  // One product where Convert divides by 22 and multiplies by 4096: a few
  // roundings of p (< 4096) apart, inside kPosBound.
  const V p = hn::Mul(hn::Add(l2, hn::Set(d, 16.0)), hn::Set(d, 4096.0 / 22));
  const V bound = hn::Set(d, kPosBound);
  const V lo = hn::Sub(p, bound);
  const V hi = hn::Add(p, bound);
  const M below = hn::Le(hi, zero);
  const M above = hn::Ge(lo, hn::Set(d, 4096.0));
  const V pc = hn::Min(hn::Max(p, zero), hn::Set(d, 4095.0));
  const V fl = hn::Floor(pc);
  const M inside = hn::And(hn::And(hn::Gt(lo, zero), hn::Lt(hi, hn::Set(d, 4096.0))),
                           hn::And(hn::Eq(hn::Floor(lo), fl), hn::Eq(hn::Floor(hi), fl)));
  // The table entries by plain loads: faster than gathers on some
  // processors, and never slower here.
  HWY_ALIGN int32_t idx[HWY_MAX_BYTES / 8];
  HWY_ALIGN float ea[HWY_MAX_BYTES / 8];
  HWY_ALIGN float eb[HWY_MAX_BYTES / 8];
  hn::Store(hn::DemoteTo(di, fl), di, idx);
  for (size_t j = 0, n = hn::Lanes(d); j < n; ++j) {
    ea[j] = px.lut[static_cast<size_t>(idx[j])];
    eb[j] = px.lut[static_cast<size_t>(idx[j]) + 1];
  }
  const V a = hn::PromoteTo(d, hn::Load(f, ea));
  const V b = hn::PromoteTo(d, hn::Load(f, eb));
  const V t = hn::Sub(pc, fl);
  const V r = hn::Add(hn::Mul(hn::Sub(hn::Set(d, 1.0), t), a), hn::Mul(t, b));
  // t is within kPosBound of Convert's, so r moves by at most |b - a|
  // kPosBound; the roundings of r, here and in Convert, add a few ulp of
  // |a| + |b|.
  const V spread = hn::Add(hn::Mul(hn::Abs(hn::Sub(b, a)), bound),
                           hn::Mul(hn::Add(hn::Abs(a), hn::Abs(b)), hn::Set(d, 2e-15)));
  const M sure = hn::Eq(F(hn::Sub(r, spread)), F(hn::Add(r, spread)));
  ok = hn::And(ok, hn::Or(hn::Not(positive), hn::Or(below, hn::Or(above, hn::And(inside, sure)))));
  V out = F(r);
  out = hn::IfThenElse(below, hn::Set(d, static_cast<double>(px.lut[0])), out);
  out = hn::IfThenElse(above, hn::Set(d, static_cast<double>(px.lut[kToneLUTSize - 1])), out);
  return hn::IfThenElseZero(positive, out);
}

// Converts n pixels in place, n a multiple of the lane count; negatives
// (modes c41 and bw) only.
void ConvertNegatives(const Pixel& px, float* rgb, size_t n) {
  const D64 d;
  const D32 f;
  const size_t N = hn::Lanes(d);
  float in[3 * HWY_MAX_BYTES / 8];
  HWY_ALIGN double good[HWY_MAX_BYTES / 8];
  const V one = hn::Set(d, 1.0);
  const V finiteMax = hn::Set(d, 3.4e38);
  for (size_t at = 0; at < n; at += N) {
    float* s = rgb + at * 3;
    std::copy(s, s + 3 * N, in);  // for the pixels Convert takes over
    VF planes[3];
    hn::LoadInterleaved3(f, s, planes[0], planes[1], planes[2]);
    M ok = hn::FirstN(d, N);
    VF D[3];
    for (size_t c = 0; c < 3; ++c) {
      ok = hn::And(ok, hn::Le(hn::Abs(hn::PromoteTo(d, planes[c])), finiteMax));  // also false for NaN
      const VF v = hn::Max(hn::Sub(planes[c], hn::Set(f, px.flare[c])), hn::Set(f, 0.000001f));
      const V t = hn::PromoteTo(d, hn::Max(hn::Mul(hn::Set(f, px.invBase[c]), v), hn::Set(f, 0.00001f)));
      ok = hn::And(ok, hn::Le(t, finiteMax));  // Log is not checked at infinity
      const V l2 = hn::Mul(hn::Log(d, t), hn::Set(d, 1.44269504088896340736));
      const V dd = hn::Mul(hn::Neg(l2), hn::Set(d, 0.30102999566398119521));
      ok = hn::And(ok, SameFloat(dd, kLogBound));
      D[c] = hn::DemoteTo(f, dd);  // |dd| < 40: no overflow
    }
    if (px.mode == kModeBW) {
      const VF m = hn::Div(hn::Add(hn::Add(D[0], D[1]), D[2]), hn::Set(f, 3.0f));
      D[0] = D[1] = D[2] = m;
    }
    VF Lf[3];
    for (size_t c = 0; c < 3; ++c) {
      const VF u = hn::Mul(hn::Sub(D[c], hn::Set(f, px.lo[c])), hn::Set(f, px.scale[c]));
      Lf[c] = hn::Mul(hn::Set(f, px.stops), hn::Sub(u, hn::Set(f, 1.0f)));
    }
    V L[3];
    for (size_t c = 0; c < 3; ++c) L[c] = hn::PromoteTo(d, Lf[c]);
    if (px.useCalib) {
      const Calibration& cal = *px.calib;
      V l[3];
      for (size_t j = 0; j < 3; ++j) {
        l[j] = hn::Add(hn::Add(hn::Add(hn::Mul(hn::Set(d, cal.C[j][0]), L[0]), hn::Mul(hn::Set(d, cal.C[j][1]), L[1])),
                               hn::Mul(hn::Set(d, cal.C[j][2]), L[2])),
                       hn::Set(d, cal.B[j]));
      }
      for (size_t j = 0; j < 3; ++j) L[j] = l[j];
    }
    VF ef[3];
    for (size_t c = 0; c < 3; ++c) {
      const V x = hn::Min(L[c], hn::Set(d, kMaxLogStops));
      // Far below any float the approximation's underflow is not checked.
      ok = hn::And(ok, hn::Gt(x, hn::Set(d, -120.0)));
      const V y = Exp2(x);
      ok = hn::And(ok, SameFloat(y, kExpBound));
      // y <= 2^100: no overflow in the narrowing; the product may overflow
      // to infinity as in Convert.
      ef[c] = hn::Mul(hn::DemoteTo(f, y), hn::Set(f, px.gain[c]));
    }
    if (px.useMat) {
      VF r[3];
      for (size_t i = 0; i < 3; ++i) {
        const VF a = hn::Mul(hn::Set(f, px.mat[i * 3]), ef[0]);
        const VF b = hn::Mul(hn::Set(f, px.mat[i * 3 + 1]), ef[1]);
        const VF c = hn::Mul(hn::Set(f, px.mat[i * 3 + 2]), ef[2]);
        r[i] = hn::Add(hn::Add(a, b), c);
      }
      for (size_t i = 0; i < 3; ++i) ef[i] = r[i];
    }
    const VF Y = hn::Add(hn::Add(hn::Mul(hn::Set(f, 0.2126f), ef[0]), hn::Mul(hn::Set(f, 0.7152f), ef[1])),
                         hn::Mul(hn::Set(f, 0.0722f), ef[2]));
    V e[3];
    for (size_t c = 0; c < 3; ++c) {
      e[c] = hn::PromoteTo(d, hn::Add(Y, hn::Mul(hn::Sub(ef[c], Y), hn::Set(f, px.sat))));
    }
    // Roll-off (negatives: mode c41 or bw), in double.
    if (px.W > 0) {
      const V m = hn::Max(hn::Max(e[0], e[1]), e[2]);
      const V knee = hn::Mul(hn::Set(d, 0.75), hn::Set(d, px.W));
      const M fade = hn::Gt(m, knee);
      const V t = hn::Min(hn::Div(hn::Sub(m, knee), hn::Mul(hn::Set(d, 1.25), hn::Set(d, px.W))), one);
      const V sm = hn::Mul(hn::Mul(hn::Sub(hn::Set(d, 3.0), hn::Mul(hn::Set(d, 2.0), t)), t), t);
      for (size_t c = 0; c < 3; ++c) {
        e[c] = hn::IfThenElse(fade, F(hn::Add(e[c], hn::Mul(hn::Sub(m, e[c]), sm))), e[c]);
      }
    }
    for (size_t c = 0; c < 3; ++c) ok = hn::And(ok, hn::Le(hn::Abs(e[c]), finiteMax));
    const hn::Vec<D32> o0 = hn::DemoteTo(f, ToneLUT(px, e[0], ok));
    const hn::Vec<D32> o1 = hn::DemoteTo(f, ToneLUT(px, e[1], ok));
    const hn::Vec<D32> o2 = hn::DemoteTo(f, ToneLUT(px, e[2], ok));
    hn::StoreInterleaved3(o0, o1, o2, f, s);
    if (hn::AllTrue(d, ok)) continue;
    hn::Store(hn::IfThenElseZero(ok, one), d, good);
    for (size_t j = 0; j < N; ++j) {
      if (good[j] != 0) continue;
      const std::array<float, 3> v = px.Convert(in[j * 3], in[j * 3 + 1], in[j * 3 + 2]);
      std::copy(v.begin(), v.end(), s + j * 3);
    }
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

}  // namespace HWY_NAMESPACE
}  // namespace pelorin::neg
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace pelorin::neg {

HWY_EXPORT(ConvertNegatives);
HWY_EXPORT(Lanes);
HWY_EXPORT(SRGBToLinear);

void SRGBToLinearFloats(float* v, size_t n) {
  const size_t N = HWY_DYNAMIC_DISPATCH(Lanes)();
  const size_t whole = n / N * N;
  HWY_DYNAMIC_DISPATCH(SRGBToLinear)(v, whole);
  for (size_t i = whole; i < n; ++i) v[i] = static_cast<float>(imgproc::SRGBToLinear(v[i]));
}

void ConvertPixels(const Pixel& px, float* rgb, size_t n) {
  size_t whole = 0;
  if (px.mode == kModeC41 || px.mode == kModeBW) {
    const size_t N = HWY_DYNAMIC_DISPATCH(Lanes)();
    whole = n / N * N;
    HWY_DYNAMIC_DISPATCH(ConvertNegatives)(px, rgb, whole);
  }
  for (size_t i = whole; i < n; ++i) {
    float* s = rgb + i * 3;
    const std::array<float, 3> o = px.Convert(s[0], s[1], s[2]);
    s[0] = o[0];
    s[1] = o[1];
    s[2] = o[2];
  }
}

}  // namespace pelorin::neg
#endif  // HWY_ONCE
