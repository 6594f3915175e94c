// The turned and scaled crop's bilinear sampling (RotateCropRows) over a
// whole output row, vectorised. Compiled once per Highway target
// (foreach_target includes this file again for each); the part under
// HWY_ONCE is compiled once.
//
// Accuracy. The turned crop's positions are taken in float lanes stepped
// from a double position per vector (see LaneSteps below), within 2^-23
// pixels of the scalar path's double positions; edge clamping, flooring and
// the fraction are exact, and the blend is RGB::Bilinear's float arithmetic.
// So a sample differs from RGB::Bilinear's by at most that position error
// times its neighbours' spread (and the blend's rounding); with no turn at
// a scale whose steps are exact in float (the whole crop at its own size,
// whole-pixel offsets) the positions and so the bits are RGB::Bilinear's.
// Non-finite and far-away positions take the scalar path.
// The lens rows' vignetting powers (other than 1/p) are Exp(e Log p) in the
// lanes; a sample keeps that only where every value within the
// approximation's error bound rounds to the same float, else it is made
// again with std::pow, so the lens rows give std::pow's bits too.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "imgproc/warprows.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>
#include <hwy/contrib/math/math-inl.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "imgproc/warprows.h"

HWY_BEFORE_NAMESPACE();
namespace pelorin::imgproc {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using D64 = hn::ScalableTag<double>;
using D32 = hn::Rebind<float, D64>;
using DI32 = hn::Rebind<int32_t, D64>;
using V = hn::Vec<D64>;

// detail::bilinearAxis for a lane of positions v on an axis of n pixels:
// the lower neighbour a, the upper b and the weight t of b.
HWY_INLINE void Axis(V v, int n, hn::Vec<DI32>& a, hn::Vec<DI32>& b, hn::Vec<D32>& t) {
  const D64 d;
  const D32 f;
  const DI32 di;
  V s = hn::Sub(v, hn::Set(d, 0.5));
  // NaN counts as position 0 (shifted: -0.5); the rest is clamped to
  // [-1, n], where both neighbours of a sample stay on the edge pixel.
  s = hn::IfThenElse(hn::IsNaN(s), hn::Set(d, -0.5), s);
  s = hn::Min(hn::Max(s, hn::Set(d, -1.0)), hn::Set(d, static_cast<double>(n)));
  const V fl = hn::Floor(s);
  t = hn::DemoteTo(f, hn::Sub(s, fl));
  const hn::Vec<DI32> i0 = hn::DemoteTo(di, fl);
  const hn::Vec<DI32> last = hn::Set(di, n - 1);
  const hn::Vec<DI32> zero = hn::Zero(di);
  a = hn::Min(hn::Max(i0, zero), last);
  b = hn::Min(hn::Max(hn::Add(i0, hn::Set(di, 1)), zero), last);
}

// The four neighbours (sample offsets of channel 0) and weights of
// RGB::Bilinear at lanes of positions (x, y) in a w x h picture.
struct Taps {
  hn::Vec<DI32> i00, i10, i01, i11;
  hn::Vec<D32> tx, ty;
};

HWY_INLINE Taps TapsAt(V x, V y, int w, int h) {
  const DI32 di;
  Taps t;
  hn::Vec<DI32> xa, xb, ya, yb;
  Axis(x, w, xa, xb, t.tx);
  Axis(y, h, ya, yb, t.ty);
  const hn::Vec<DI32> stride = hn::Set(di, 3 * w);
  const hn::Vec<DI32> three = hn::Set(di, 3);
  const hn::Vec<DI32> ra = hn::Mul(ya, stride);
  const hn::Vec<DI32> rb = hn::Mul(yb, stride);
  const hn::Vec<DI32> ca = hn::Mul(xa, three);
  const hn::Vec<DI32> cb = hn::Mul(xb, three);
  t.i00 = hn::Add(ra, ca);
  t.i10 = hn::Add(ra, cb);
  t.i01 = hn::Add(rb, ca);
  t.i11 = hn::Add(rb, cb);
  return t;
}

// The float blend of RGB::Bilinear of the four neighbours' samples.
HWY_INLINE hn::Vec<D32> Blend(hn::Vec<D32> p00, hn::Vec<D32> p10, hn::Vec<D32> p01, hn::Vec<D32> p11,
                              const Taps& t) {
  const hn::Vec<D32> top = hn::Add(p00, hn::Mul(hn::Sub(p10, p00), t.tx));
  const hn::Vec<D32> bottom = hn::Add(p01, hn::Mul(hn::Sub(p11, p01), t.tx));
  return hn::Add(top, hn::Mul(hn::Sub(bottom, top), t.ty));
}

// The blends of channels first .. first + count - 1 at taps t. The samples
// are fetched by plain loads, a neighbour's channels together: faster than
// one gather per neighbour and channel on the processors measured.
HWY_INLINE void BlendChannels(const float* pix, const Taps& t, int first, int count, hn::Vec<D32>* out) {
  const D32 f;
  const DI32 di;
  const size_t N = hn::Lanes(f);
  HWY_ALIGN int32_t at[4][HWY_MAX_BYTES / 8];
  HWY_ALIGN float v[4][3][HWY_MAX_BYTES / 8];
  hn::Store(t.i00, di, at[0]);
  hn::Store(t.i10, di, at[1]);
  hn::Store(t.i01, di, at[2]);
  hn::Store(t.i11, di, at[3]);
  for (size_t j = 0; j < N; ++j) {
    for (size_t k = 0; k < 4; ++k) {
      const float* s = pix + at[k][j] + first;
      for (int c = 0; c < count; ++c) v[k][c][j] = s[c];
    }
  }
  for (int c = 0; c < count; ++c) {
    out[c] = Blend(hn::Load(f, v[0][c]), hn::Load(f, v[1][c]), hn::Load(f, v[2][c]), hn::Load(f, v[3][c]), t);
  }
}

// Sampling in float lanes. A vector of pixels takes lane 0's position in
// double, as the scalar path computes it, and each further lane j adds j
// times the position's step along the row. That offset is worked out once
// per row in double and split into a whole number of pixels and a fraction
// in [0, 1] (rounded to float), so the float lanes only ever add numbers
// below 4: the fraction of lane 0's position, lane j's fraction and, for
// the lens rows, the fraction of the lens's displacement. Each of those
// three rounds once to float (2^-25 of a pixel at most) and so does their
// sum (2^-23 below 4), so a lane's position is within 2^-21 pixels of the
// double one wherever the step's fraction is; whole parts are exact
// integers.
using DF = hn::ScalableTag<float>;
using DIF = hn::RebindToSigned<DF>;
using VF = hn::Vec<DF>;
using VI = hn::Vec<DIF>;

// Positions whose whole part (with every lane's offset) keeps 32-bit sample
// indexes defined: further out the vector takes the scalar path.
constexpr double kFloatReach = 0x1p29;

// Lane j's offset j * step from lane 0 on one axis: whole part and
// fraction, for the lanes of float tag DFl.
struct LaneSteps {
  HWY_ALIGN int32_t whole[HWY_MAX_BYTES / 4];
  HWY_ALIGN float frac[HWY_MAX_BYTES / 4];
};

// False when the offsets leave the float lanes' reach (or are not finite).
template <class DFl>
HWY_INLINE bool MakeSteps(DFl df, double step, LaneSteps& s) {
  const size_t N = hn::Lanes(df);
  for (size_t j = 0; j < N; ++j) {
    const double v = static_cast<double>(j) * step;
    if (!(std::abs(v) <= kFloatReach)) return false;
    const double fl = std::floor(v);
    s.whole[j] = static_cast<int32_t>(fl);
    s.frac[j] = static_cast<float>(v - fl);
  }
  return true;
}

// The neighbours a, b and weight t of the lanes on an axis of n pixels,
// lane 0 at shifted position s0 (position - 0.5; finite, |s0| <= kFloatReach),
// lane j at s0 + j * step + disp: disp is a float displacement per lane
// whose whole part is dWhole and the rest dFrac (both 0 without a lens).
// Clamping the indexes instead of the positions gives bilinearAxis's
// neighbours: past an edge both are the edge pixel and the weight does not
// count.
template <class DFl, class VFl = hn::Vec<DFl>, class VIl = hn::Vec<hn::RebindToSigned<DFl>>>
HWY_INLINE void AxisF(DFl df, double s0, const LaneSteps& st, VIl dWhole, VFl dFrac, int n, VIl& a, VIl& b,
                      VFl& t) {
  const hn::RebindToSigned<DFl> di;
  const double fl0 = std::floor(s0);
  const VFl rel = hn::Add(hn::Add(hn::Set(df, static_cast<float>(s0 - fl0)), hn::Load(df, st.frac)), dFrac);
  const VFl fl = hn::Floor(rel);
  t = hn::Sub(rel, fl);
  const VIl i0 = hn::Add(hn::Add(hn::Set(di, static_cast<int32_t>(fl0)), hn::Load(di, st.whole)),
                         hn::Add(dWhole, hn::ConvertTo(di, fl)));
  const VIl last = hn::Set(di, n - 1);
  const VIl zero = hn::Zero(di);
  a = hn::Min(hn::Max(i0, zero), last);
  b = hn::Min(hn::Max(hn::Add(i0, hn::Set(di, 1)), zero), last);
}

// Float-lane taps: sample offsets of channel 0 and the weights.
template <class DFl>
struct TapsF {
  hn::Vec<hn::RebindToSigned<DFl>> i00, i10, i01, i11;
  hn::Vec<DFl> tx, ty;
};

template <class DFl, class VIl = hn::Vec<hn::RebindToSigned<DFl>>>
HWY_INLINE TapsF<DFl> TapsFrom(DFl, VIl xa, VIl xb, VIl ya, VIl yb, int w) {
  const hn::RebindToSigned<DFl> di;
  TapsF<DFl> t;
  const VIl stride = hn::Set(di, 3 * w);
  const VIl three = hn::Set(di, 3);
  const VIl ra = hn::Mul(ya, stride);
  const VIl rb = hn::Mul(yb, stride);
  const VIl ca = hn::Mul(xa, three);
  const VIl cb = hn::Mul(xb, three);
  t.i00 = hn::Add(ra, ca);
  t.i10 = hn::Add(ra, cb);
  t.i01 = hn::Add(rb, ca);
  t.i11 = hn::Add(rb, cb);
  return t;
}

// The blends of channels first .. first + count - 1 at taps t, RGB::Bilinear's
// float arithmetic; samples fetched by plain loads (see BlendChannels).
template <class DFl>
HWY_INLINE void BlendChannelsF(DFl f, const float* pix, const TapsF<DFl>& t, int first, int count,
                               hn::Vec<DFl>* out) {
  const hn::RebindToSigned<DFl> di;
  const size_t N = hn::Lanes(f);
  HWY_ALIGN int32_t at[4][HWY_MAX_BYTES / 4];
  HWY_ALIGN float v[4][3][HWY_MAX_BYTES / 4];
  hn::Store(t.i00, di, at[0]);
  hn::Store(t.i10, di, at[1]);
  hn::Store(t.i01, di, at[2]);
  hn::Store(t.i11, di, at[3]);
  for (size_t j = 0; j < N; ++j) {
    for (size_t k = 0; k < 4; ++k) {
      const float* s = pix + at[k][j] + first;
      for (int c = 0; c < count; ++c) v[k][c][j] = s[c];
    }
  }
  for (int c = 0; c < count; ++c) {
    const auto p00 = hn::Load(f, v[0][c]), p10 = hn::Load(f, v[1][c]);
    const auto p01 = hn::Load(f, v[2][c]), p11 = hn::Load(f, v[3][c]);
    const auto top = hn::Add(p00, hn::Mul(hn::Sub(p10, p00), t.tx));
    const auto bottom = hn::Add(p01, hn::Mul(hn::Sub(p11, p01), t.tx));
    out[c] = hn::Add(top, hn::Mul(hn::Sub(bottom, top), t.ty));
  }
}

// All three channels of the lanes' pixels at taps t into o (interleaved),
// the same float operations as BlendChannelsF. A pixel's channels and its
// right neighbour's first sit together, so each neighbour is one unaligned
// load of four samples and the blend runs on a pixel's channels at once:
// fewer memory operations than a load per sample. A load reaching past the
// picture's last sample (total) takes BlendChannelsF's way instead.
template <class DFl>
HWY_INLINE void BlendPixels(DFl f, const float* pix, size_t total, const TapsF<DFl>& t, float* o) {
#if HWY_TARGET == HWY_SCALAR
  (void)total;
  hn::Vec<DFl> out[3];
  BlendChannelsF(f, pix, t, 0, 3, out);
  hn::StoreInterleaved3(out[0], out[1], out[2], f, o);
#else
  const hn::RebindToSigned<DFl> di;
  const hn::Full128<float> d4;
  const size_t N = hn::Lanes(f);
  HWY_ALIGN int32_t at[4][HWY_MAX_BYTES / 4];
  HWY_ALIGN float tx[HWY_MAX_BYTES / 4];
  HWY_ALIGN float ty[HWY_MAX_BYTES / 4];
  hn::Store(t.i00, di, at[0]);
  hn::Store(t.i10, di, at[1]);
  hn::Store(t.i01, di, at[2]);
  hn::Store(t.i11, di, at[3]);
  hn::Store(t.tx, f, tx);
  hn::Store(t.ty, f, ty);
  // i11 is the largest offset of a pixel's four.
  const int32_t safe = static_cast<int32_t>(total) - 4;
  for (size_t j = 0; j < N; ++j) {
    HWY_ALIGN float px[4];
    float* dst = j + 1 < N ? o + 3 * j : px;  // the last pixel's fourth lane would spill
    if (at[3][j] <= safe) {
      const auto p00 = hn::LoadU(d4, pix + at[0][j]);
      const auto p10 = hn::LoadU(d4, pix + at[1][j]);
      const auto p01 = hn::LoadU(d4, pix + at[2][j]);
      const auto p11 = hn::LoadU(d4, pix + at[3][j]);
      const auto wx = hn::Set(d4, tx[j]);
      const auto wy = hn::Set(d4, ty[j]);
      const auto top = hn::Add(p00, hn::Mul(hn::Sub(p10, p00), wx));
      const auto bottom = hn::Add(p01, hn::Mul(hn::Sub(p11, p01), wx));
      hn::StoreU(hn::Add(top, hn::Mul(hn::Sub(bottom, top), wy)), d4, dst);
    } else {
      const auto v = detail::blend3(pix + at[0][j], pix + at[1][j], pix + at[2][j], pix + at[3][j], tx[j], ty[j]);
      dst[0] = v[0];
      dst[1] = v[1];
      dst[2] = v[2];
    }
    if (dst == px) std::copy(px, px + 3, o + 3 * j);
  }
#endif
}

// True when shifted positions s0 (lane 0 of a vector) may take the float
// lanes.
HWY_INLINE bool InReach(double s0) { return std::abs(s0) <= kFloatReach; }

// Pixels x0 .. x0 + count - 1 of one output row (count a multiple of the
// float lane count), written to o.
void RotateRow(const detail::TurnedCrop& g, const float* pix, int w, int h, double dy, int x0, int count, float* o) {
  const DF f;
  const DIF di;
  const size_t N = hn::Lanes(f);
  LaneSteps sx, sy;
  const bool steps = MakeSteps(f, g.C / g.S, sx) && MakeSteps(f, g.N / g.S, sy);
  const double dyn = dy * g.N;
  const double dyc = dy * g.C;
  const VI zi = hn::Zero(di);
  const VF zf = hn::Zero(f);
  const size_t total = static_cast<size_t>(w) * static_cast<size_t>(h) * 3;
  for (int done = 0; done < count; done += static_cast<int>(N), o += 3 * N) {
    const int x = x0 + done;
    const double dx = (x + 0.5) / g.S + g.OX - g.HW;
    const double px = g.HW + dx * g.C - dyn - 0.5;
    const double py = g.HH + dx * g.N + dyc - 0.5;
    if (!steps || !InReach(px) || !InReach(py)) {
      // Non-finite or far-away positions: the scalar path.
      for (size_t j = 0; j < N; ++j) {
        const double dxj = (x + static_cast<int>(j) + 0.5) / g.S + g.OX - g.HW;
        const auto v = detail::bilinear3(pix, w, h, g.HW + dxj * g.C - dyn, g.HH + dxj * g.N + dyc);
        o[3 * j] = v[0];
        o[3 * j + 1] = v[1];
        o[3 * j + 2] = v[2];
      }
      continue;
    }
    VI xa, xb, ya, yb;
    VF tx, ty;
    AxisF(f, px, sx, zi, zf, w, xa, xb, tx);
    AxisF(f, py, sy, zi, zf, h, ya, yb, ty);
    TapsF<DF> taps = TapsFrom(f, xa, xb, ya, yb, w);
    taps.tx = tx;
    taps.ty = ty;
    BlendPixels(f, pix, total, taps, o);
  }
}

size_t SampleLanes() { return hn::Lanes(DF()); }

// v rounded to float, as a cast of the double: past the largest float that
// is infinity (the emulated targets' conversion would saturate instead).
HWY_INLINE hn::Vec<D32> ToFloat(V v) {
  const D64 d;
  const D32 f;
#if HWY_TARGET == HWY_SCALAR || HWY_TARGET == HWY_EMU128
  const hn::Mask<D64> over = hn::Ge(hn::Abs(v), hn::Set(d, 0x1.ffffffp127));
  v = hn::IfThenElse(over, hn::CopySign(hn::Inf(d), v), v);
#endif
  return hn::DemoteTo(f, v);
}

// The vignetting gain of LensMap::Map for lanes of polynomial values p:
// pow(p, e) where p > 0.05, else 1. The C library's pow is called lane by
// lane, except for the usual e = -1, where 1 / p (correctly rounded) is
// taken wherever it must be pow's answer: glibc's pow is within 0.54 units
// in the last place of the exact power, so when the exact 1 / p lies within
// 0.4 units of the quotient q (and q is no power of two, whose lower
// neighbour is nearer), no other double is close enough to be pow's answer.
// The distance comes from the residual 1 - p q, made exact by splitting
// both factors (Veltkamp and Dekker, no fused operations).
HWY_INLINE V Gains(V p, double e) {
  const D64 d;
  const hn::RebindToUnsigned<D64> du;
  HWY_ALIGN double lanes[HWY_MAX_BYTES / 8];
  HWY_ALIGN double gains[HWY_MAX_BYTES / 8];
  const size_t N = hn::Lanes(d);
  const auto applies = hn::Gt(p, hn::Set(d, 0.05));
  auto sure = hn::Not(applies);  // lanes settled without pow
  V g = hn::Set(d, 1.0);
  if (e == -1) {
    const V one = hn::Set(d, 1.0);
    const V q = hn::Div(one, p);
    const V split = hn::Set(d, 134217729.0);  // 2^27 + 1
    const auto halves = [&](V a, V& hi, V& lo) {
      const V c = hn::Mul(split, a);
      hi = hn::Sub(c, hn::Sub(c, a));
      lo = hn::Sub(a, hi);
    };
    V ph, pl, qh, ql;
    halves(p, ph, pl);
    halves(q, qh, ql);
    const V prod = hn::Mul(p, q);
    const V err = hn::Add(hn::Add(hn::Add(hn::Sub(hn::Mul(ph, qh), prod), hn::Mul(ph, ql)), hn::Mul(pl, qh)),
                          hn::Mul(pl, ql));
    const V residual = hn::Sub(hn::Sub(one, prod), err);  // 1 - p q, to a relative 2^-52
    const auto bits = hn::BitCast(du, q);
    const V binade = hn::BitCast(d, hn::And(bits, hn::Set(du, 0x7FF0000000000000ull)));
    const auto fraction = hn::And(bits, hn::Set(du, 0x000FFFFFFFFFFFFFull));
    const V ulp = hn::Mul(binade, hn::Set(d, 0x1p-52));
    // |1/p - q| = |residual| / p < 0.4 ulp, q normal and finite.
    const auto close = hn::Lt(hn::Abs(residual), hn::Mul(hn::Mul(ulp, hn::Set(d, 0.4)), p));
    const auto normal = hn::And(hn::Ge(q, hn::Set(d, 0x1p-1022)), hn::Lt(q, hn::Inf(d)));
    const auto notPower = hn::RebindMask(d, hn::Ne(fraction, hn::Zero(du)));
    const auto good = hn::And(applies, hn::And(close, hn::And(normal, notPower)));
    g = hn::IfThenElse(good, q, g);
    sure = hn::Or(sure, good);
  }
  if (hn::AllTrue(d, sure)) return g;
  hn::Store(p, d, lanes);
  hn::Store(g, d, gains);
  HWY_ALIGN double settled[HWY_MAX_BYTES / 8];
  hn::Store(hn::IfThenElseZero(sure, hn::Set(d, 1.0)), d, settled);
  for (size_t j = 0; j < N; ++j) {
    if (settled[j] == 0) gains[j] = std::pow(lanes[j], e);
  }
  return hn::Load(d, gains);
}

// Relative bound on the error of pow(p, e) as Exp(e Log(p)) where |e log p|
// <= kFastPowArg: Log within 4 ulp, the product's rounding, Exp within 1
// ulp: 40 * 1e-15 + 3e-16, with a wide margin.
constexpr double kFastPowBound = 1e-13;
constexpr double kFastPowArg = 40;

// True where every value within rel * |v| of v rounds to the same float.
HWY_INLINE hn::Mask<D64> SameFloat(V v, double rel) {
  const D64 d;
  const V m = hn::Mul(hn::Abs(v), hn::Set(d, rel));
  return hn::Eq(hn::PromoteTo(d, ToFloat(hn::Sub(v, m))), hn::PromoteTo(d, ToFloat(hn::Add(v, m))));
}

// Gains over n values (n a multiple of the lane count), for tests.
void GainsOf(const double* p, double* out, size_t n, double e) {
  const D64 d;
  for (size_t i = 0; i < n; i += hn::Lanes(d)) hn::StoreU(Gains(hn::LoadU(d, p + i), e), d, out + i);
}

// LensMap::distRatio in lanes.
HWY_INLINE V DistRatio(const LensMap& m, V r) {
  const D64 d;
  const V q = hn::Mul(r, r);
  const V one = hn::Set(d, 1.0);
  const V A = hn::Set(d, m.A);
  const V B = hn::Set(d, m.B);
  const V C = hn::Set(d, m.C);
  V k = one;
  switch (m.Model) {
    case LensPoly3:
      k = hn::Add(hn::Mul(A, q), hn::Set(d, 1 - m.A));
      break;
    case LensPoly5:
      k = hn::Add(hn::Add(hn::Mul(A, q), one), hn::Mul(hn::Mul(B, q), q));
      break;
    case LensPTLens:
      k = hn::Sub(hn::Sub(hn::Sub(hn::Add(hn::Add(hn::Mul(C, r), hn::Add(hn::Mul(hn::Mul(A, q), r), hn::Mul(B, q))), one), A), B), C);
      break;
    default:
      break;
  }
  if (m.M != 0) {
    const double ms = m.MS != 0 ? m.MS : 1;
    k = hn::Mul(k, hn::Add(hn::Mul(hn::Set(d, ms), hn::Mul(hn::Set(d, m.M), q)), hn::Set(d, 1 - m.M)));
  }
  return k;
}

// Pixels 0 .. count - 1 of output row y (count a multiple of the lane
// count), written to o. The radius is LensRadius's in every lane; the gains
// come from Gains.
void LensRow(const detail::LensTurnedCrop& g, const float* pix, int w, int h, int y, int count, float* o) {
  const D64 d;
  const D32 f;
  const size_t N = hn::Lanes(d);
  const LensMap& m = *g.Lens;
  const LensGate gate = m.Gate();
  const V ow = hn::Set(d, static_cast<double>(g.OutW));
  const V oh = hn::Set(d, static_cast<double>(g.OutH));
  const double v = (y + 0.5) / g.OutH;
  const V Y = hn::Set(d, (((v - gate.CV) * gate.SV) * m.HH) * m.S);
  const V cu = hn::Set(d, gate.CU);
  const V cv = hn::Set(d, gate.CV);
  const V xDen = hn::Set(d, m.HW * gate.SU);
  const V yDen = hn::Set(d, m.HH * gate.SV);
  const V F = hn::Set(d, g.F);
  const bool unscaled = g.F == 1;
  const V ox = hn::Set(d, g.OX);
  const V oy = hn::Set(d, g.OY);
  const V cx = hn::Set(d, g.CX);
  const V cy = hn::Set(d, g.CY);
  const V cosT = hn::Set(d, g.Cos);
  const V sinT = hn::Set(d, g.Sin);
  const double diag = std::hypot(m.HW, m.HH);
  const V radiusMin = hn::Set(d, kLensRadiusMin);
  const V radiusMax = hn::Set(d, kLensRadiusMax);
  const V ay = hn::Abs(Y);
  for (int done = 0; done < count; done += static_cast<int>(N), o += 3 * N) {
    const V X = hn::LoadU(d, g.Cols->data() + done);
    // LensRadius: the square root in the lanes, hypot where it says so.
    const V ax = hn::Abs(X);
    const auto roots = hn::And(hn::And(hn::Le(ax, radiusMax), hn::Le(ay, radiusMax)),
                               hn::Or(hn::Ge(ax, radiusMin), hn::Ge(ay, radiusMin)));
    V r = hn::Sqrt(hn::Add(hn::Mul(X, X), hn::Mul(Y, Y)));
    if (!hn::AllTrue(d, roots)) {
      HWY_ALIGN double root[HWY_MAX_BYTES / 8];
      HWY_ALIGN double take[HWY_MAX_BYTES / 8];
      hn::Store(r, d, root);
      hn::Store(hn::IfThenElseZero(roots, hn::Set(d, 1.0)), d, take);
      const double* xs = g.Cols->data() + done;
      const double y = hn::GetLane(Y);
      for (size_t j = 0; j < N; ++j) {
        if (take[j] == 0) root[j] = std::hypot(xs[j], y);
      }
      r = hn::Load(d, root);
    }
    const V k = DistRatio(m, r);
    const V rd = hn::Mul(r, k);
    V ku[3] = {k, k, k};
    if (m.UseTCA) {
      const auto& t = m.TCA;
      ku[0] = hn::Mul(hn::Add(hn::Add(hn::Mul(hn::Set(d, t[1]), rd), hn::Mul(hn::Mul(hn::Set(d, t[2]), rd), rd)),
                              hn::Set(d, t[0])),
                      k);
      ku[2] = hn::Mul(hn::Add(hn::Add(hn::Mul(hn::Set(d, t[4]), rd), hn::Mul(hn::Mul(hn::Set(d, t[5]), rd), rd)),
                              hn::Set(d, t[3])),
                      k);
    }
    V gain = hn::Set(d, 1.0);
    V vigP = gain;
    // Lanes whose gain is the approximate power: their samples are checked
    // below and, where the rounding is in doubt, made again with std::pow.
    auto approx = hn::FirstN(d, 0);
    if (m.UseVig) {
      const V dv = hn::Set(d, diag);
      const V vr = diag > 0 ? hn::IfThenElse(hn::Gt(rd, dv), dv, rd) : rd;
      const V t = hn::Mul(vr, hn::Set(d, m.VigRatio));
      const V t2 = hn::Mul(t, t);
      const V p = hn::Add(hn::Mul(hn::Mul(hn::Mul(hn::Set(d, m.Vig[2]), t2), t2), t2),
                          hn::Add(hn::Add(hn::Set(d, 1.0), hn::Mul(hn::Set(d, m.Vig[0]), t2)),
                                  hn::Mul(hn::Mul(hn::Set(d, m.Vig[1]), t2), t2)));
      if (m.VigExp == -1) {
        gain = Gains(p, m.VigExp);
      } else {
        // pow(p, e) as Exp(e Log p), in range only; every other lane where
        // the power applies takes std::pow below.
        vigP = p;
        approx = hn::And(hn::Gt(p, hn::Set(d, 0.05)), hn::Le(p, hn::Set(d, 1e300)));
        const V x = hn::Mul(hn::Set(d, m.VigExp), hn::Log(d, hn::IfThenElse(approx, p, hn::Set(d, 1.0))));
        approx = hn::And(approx, hn::Le(hn::Abs(x), hn::Set(d, kFastPowArg)));
        gain = hn::IfThenElse(approx, hn::Exp(d, x), gain);
      }
    }
    // Lanes settled: those whose gain is exact (1, or from Gains), and
    // approximate ones once every channel's rounding is sure.
    auto sure = hn::Not(approx);
    if (m.UseVig && m.VigExp != -1) sure = hn::Not(hn::Gt(vigP, hn::Set(d, 0.05)));
    auto checked = approx;
    hn::Vec<D32> blends[3];
    hn::Vec<D32> out[3];
    for (int c = 0; c < 3; ++c) {
      const V posX = hn::Add(cu, hn::Div(hn::Mul(X, ku[c]), xDen));
      const V posY = hn::Add(cv, hn::Div(hn::Mul(Y, ku[c]), yDen));
      // Dividing by a scale of 1 changes no bits (NaN included): skipped.
      const V pxF = unscaled ? hn::Mul(posX, ow) : hn::Div(hn::Mul(posX, ow), F);
      const V pyF = unscaled ? hn::Mul(posY, oh) : hn::Div(hn::Mul(posY, oh), F);
      const V a = hn::Sub(hn::Add(pxF, ox), cx);
      const V b = hn::Sub(hn::Add(pyF, oy), cy);
      const V sx = hn::Add(cx, hn::Sub(hn::Mul(a, cosT), hn::Mul(b, sinT)));
      const V sy = hn::Add(hn::Add(hn::Mul(b, cosT), hn::Mul(a, sinT)), cy);
      BlendChannels(pix, TapsAt(sx, sy, w, h), c, 1, &blends[c]);
      const V prod = hn::Mul(hn::PromoteTo(d, blends[c]), gain);
      out[c] = ToFloat(prod);
      if (!hn::AllFalse(d, checked)) checked = hn::And(checked, SameFloat(prod, kFastPowBound));
    }
    sure = hn::Or(sure, checked);
    if (!hn::AllTrue(d, sure)) {
      // The rest: powers out of the approximation's range, and samples
      // whose rounding it leaves in doubt.
      HWY_ALIGN double ps[HWY_MAX_BYTES / 8];
      HWY_ALIGN double ok[HWY_MAX_BYTES / 8];
      HWY_ALIGN float bs[3][HWY_MAX_BYTES / 8];
      HWY_ALIGN float os[3][HWY_MAX_BYTES / 8];
      hn::Store(vigP, d, ps);
      hn::Store(hn::IfThenElseZero(sure, hn::Set(d, 1.0)), d, ok);
      for (int c = 0; c < 3; ++c) {
        hn::Store(blends[c], f, bs[c]);
        hn::Store(out[c], f, os[c]);
      }
      for (size_t j = 0; j < N; ++j) {
        if (ok[j] != 0) continue;
        const double g = std::pow(ps[j], m.VigExp);
        for (int c = 0; c < 3; ++c) os[c][j] = static_cast<float>(static_cast<double>(bs[c][j]) * g);
      }
      for (int c = 0; c < 3; ++c) out[c] = hn::Load(f, os[c]);
    }
    hn::StoreInterleaved3(out[0], out[1], out[2], f, o);
  }
}

size_t Lanes() { return hn::Lanes(D64()); }

}  // namespace HWY_NAMESPACE
}  // namespace pelorin::imgproc
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace pelorin::imgproc::detail {

HWY_EXPORT(RotateRow);
HWY_EXPORT(SampleLanes);
HWY_EXPORT(Lanes);
HWY_EXPORT(LensRow);
HWY_EXPORT(GainsOf);

void VignettingGains(const double* p, double* out, size_t n, double e) {
  const size_t lanes = HWY_DYNAMIC_DISPATCH(Lanes)();
  const size_t whole = n / lanes * lanes;
  HWY_DYNAMIC_DISPATCH(GainsOf)(p, out, whole, e);
  for (size_t i = whole; i < n; ++i) out[i] = p[i] > 0.05 ? std::pow(p[i], e) : 1.0;
}

void TurnedCrop::Row(const RGB& src, int y, float* o) const {
  const double dy = (y + 0.5) / S + OY - HH;
  int vectorised = 0;
  // Sample offsets must fit the gathers' 32-bit indexes.
  const int64_t samples = static_cast<int64_t>(src.W) * src.H * 3;
  if (src.W >= 1 && src.H >= 1 && samples < (int64_t{1} << 31)) {
    const int lanes = static_cast<int>(HWY_DYNAMIC_DISPATCH(SampleLanes)());
    vectorised = OutW / lanes * lanes;
    HWY_DYNAMIC_DISPATCH(RotateRow)(*this, src.Pix.data(), src.W, src.H, dy, 0, vectorised, o);
  }
  o += static_cast<size_t>(vectorised) * 3;
  for (int x = vectorised; x < OutW; ++x, o += 3) {
    const double dx = (x + 0.5) / S + OX - HW;
    const auto v = src.Bilinear(HW + dx * C - dy * N, HH + dx * N + dy * C);
    o[0] = v[0];
    o[1] = v[1];
    o[2] = v[2];
  }
}

LensTurnedCrop::LensTurnedCrop(const LensMap* lens, double f, double ox, double oy, double cx, double cy,
                               double cosT, double sinT, int outW, int outH)
    : Lens(lens), F(f), OX(ox), OY(oy), CX(cx), CY(cy), Cos(cosT), Sin(sinT), OutW(outW), OutH(outH) {
  // LensMap::Map's horizontal offset x of column c (row-invariant).
  const LensGate g = lens->Gate();
  auto cols = std::make_shared<std::vector<double>>(static_cast<size_t>(std::max(outW, 0)));
  for (int c = 0; c < outW; ++c) {
    const double u = (c + 0.5) / static_cast<double>(outW);
    (*cols)[static_cast<size_t>(c)] = (((u - g.CU) * g.SU) * lens->HW) * lens->S;
  }
  Cols = std::move(cols);
}

int LensTurnedCrop::Row(const RGB& src, int y, float* o) const {
  const int64_t samples = static_cast<int64_t>(src.W) * src.H * 3;
  if (src.W < 1 || src.H < 1 || samples >= (int64_t{1} << 31)) return 0;
  const int lanes = static_cast<int>(HWY_DYNAMIC_DISPATCH(Lanes)());
  const int vectorised = OutW / lanes * lanes;
  HWY_DYNAMIC_DISPATCH(LensRow)(*this, src.Pix.data(), src.W, src.H, y, vectorised, o);
  return vectorised;
}

}  // namespace pelorin::imgproc::detail
#endif  // HWY_ONCE
