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
// The lens rows take green's position in double lanes and only its
// fraction in float (see LensRow), red's and blue's as a float move from
// green's where that move is short, all within 2^-20 pixels, and the
// vignetting gain in float or from a polynomial fitted to it (see LensRow).
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "imgproc/warprows.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/cache_control.h>
#include <hwy/highway.h>
#include <hwy/contrib/math/math-inl.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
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

// Sampling in float lanes. A vector of pixels takes lane 0's position in
// double, as the scalar path computes it, and each further lane j adds j
// times the position's step along the row. That offset is worked out once
// per row in double and split into a whole number of pixels and a fraction
// in [0, 1] (rounded to float), so the float lanes only ever add numbers
// below 4: the fraction of lane 0's position, lane j's fraction and that
// of a displacement AxisPos allows for (none for the turned crop). Each of
// those three rounds once to float (2^-25 of a pixel at most) and so does their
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

// Whole floats of magnitude below 2^22 as int32, exactly: added to 1.5 *
// 2^23 they land where the unit in the last place is 1, so the sum's bits
// are those of the constant plus the number. Cheaper than ConvertTo, which
// also mends lanes that overflow int32 (none can here).
template <class DFl, class VFl = hn::Vec<DFl>>
HWY_INLINE hn::Vec<hn::RebindToSigned<DFl>> SmallWholeToInt(DFl df, VFl v) {
  const hn::RebindToSigned<DFl> di;
  return hn::Sub(hn::BitCast(di, hn::Add(v, hn::Set(df, 12582912.0f))), hn::Set(di, 0x4B400000));
}

// The neighbours a, b and weight t of the lanes on an axis of n pixels,
// lane 0 at shifted position s0 (position - 0.5; finite, |s0| <= kFloatReach),
// lane j at s0 + j * step + disp: disp is a float displacement per lane
// whose whole part is dWhole and the rest dFrac (both 0 for the turned crop).
// Clamping the indexes instead of the positions gives bilinearAxis's
// neighbours: past an edge both are the edge pixel and the weight does not
// count.
// AxisF in two halves: the lanes' unclamped lower neighbour i0 and weight
// t (the position is i0 + t), then the clamped neighbours.
template <class DFl, class VFl = hn::Vec<DFl>, class VIl = hn::Vec<hn::RebindToSigned<DFl>>>
HWY_INLINE void AxisPos(DFl df, double s0, const LaneSteps& st, VIl dWhole, VFl dFrac, VIl& i0, VFl& t) {
  const hn::RebindToSigned<DFl> di;
  const double fl0 = std::floor(s0);
  const VFl rel = hn::Add(hn::Add(hn::Set(df, static_cast<float>(s0 - fl0)), hn::Load(df, st.frac)), dFrac);
  const VFl fl = hn::Floor(rel);
  t = hn::Sub(rel, fl);
  i0 = hn::Add(hn::Add(hn::Set(di, static_cast<int32_t>(fl0)), hn::Load(di, st.whole)),
               hn::Add(dWhole, SmallWholeToInt(df, fl)));
}

template <class DIl, class VIl = hn::Vec<DIl>>
HWY_INLINE void AxisClamp(DIl di, VIl i0, int n, VIl& a, VIl& b) {
  const VIl last = hn::Set(di, n - 1);
  const VIl zero = hn::Zero(di);
  a = hn::Min(hn::Max(i0, zero), last);
  b = hn::Min(hn::Max(hn::Add(i0, hn::Set(di, 1)), zero), last);
}

template <class DFl, class VFl = hn::Vec<DFl>, class VIl = hn::Vec<hn::RebindToSigned<DFl>>>
HWY_INLINE void AxisF(DFl df, double s0, const LaneSteps& st, VIl dWhole, VFl dFrac, int n, VIl& a, VIl& b,
                      VFl& t) {
  VIl i0;
  AxisPos(df, s0, st, dWhole, dFrac, i0, t);
  AxisClamp(hn::RebindToSigned<DFl>(), i0, n, a, b);
}

// Position i0 + t (t in [0, 1)) moved by d (|d| <= kShortMove): the new
// lower neighbour and weight. t + d lies below 4, so the sum rounds by 2^-23
// at most; flooring and the fraction are exact.
constexpr float kShortMove = 2;

template <class DFl, class VFl = hn::Vec<DFl>, class VIl = hn::Vec<hn::RebindToSigned<DFl>>>
HWY_INLINE void AxisMove(DFl df, VIl i0, VFl t, VFl d, VIl& i0m, VFl& tm) {
  const VFl rel = hn::Add(t, d);
  const VFl fl = hn::Floor(rel);
  tm = hn::Sub(rel, fl);
  i0m = hn::Add(i0, SmallWholeToInt(df, fl));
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
// float arithmetic. The samples are fetched by plain loads, a neighbour's
// channels together: faster than one gather per neighbour and channel on
// the processors measured.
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

// Gains over n values (n a multiple of the lane count), for tests.
void GainsOf(const double* p, double* out, size_t n, double e) {
  const D64 d;
  for (size_t i = 0; i < n; i += hn::Lanes(d)) hn::StoreU(Gains(hn::LoadU(d, p + i), e), d, out + i);
}

// LensMap::distRatio in lanes, given r and q = r r (r is used by the
// ptlens model alone).
HWY_INLINE V DistRatio(const LensMap& m, V r, V q) {
  const D64 d;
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

// The lens rows take a row in chunks of kLensChunk pixels, each in passes
// over small arrays: the positions (double lanes), the gains, the taps
// (full float lanes) and the blends. Each pass is a short loop that
// vectorises and pipelines on its own; one body doing all of it per vector
// is a long dependent chain the processor cannot overlap.
constexpr size_t kLensChunk = HWY_MAX(size_t{128}, HWY_MAX_BYTES / 4);

// A chunk's pixels between the passes, pixel i at index i.
struct LensChunk {
  // Channel c's unclamped lower neighbour and weight on each axis. Red's
  // and blue's only where moved (below) is 0, and none without lateral
  // colour (they are green's).
  HWY_ALIGN int32_t ix[3][kLensChunk];
  HWY_ALIGN int32_t iy[3][kLensChunk];
  HWY_ALIGN float tx[3][kLensChunk];
  HWY_ALIGN float ty[3][kLensChunk];
  // Red's (0) and blue's (1) short move from green's position on each
  // axis, and -1 where the channel takes it, else 0.
  HWY_ALIGN float mx[2][kLensChunk];
  HWY_ALIGN float my[2][kLensChunk];
  HWY_ALIGN int32_t moved[2][kLensChunk];
  HWY_ALIGN double p[kLensChunk];  // t^2, then the vignetting polynomial
  HWY_ALIGN float gain[kLensChunk];
  // Sample offsets of channel 0 of channel c's neighbours 00, 10, 01, 11.
  HWY_ALIGN int32_t at[3][4][kLensChunk];
  // Pixel i's weights of red, green and blue (and a 0) at 4 i.
  HWY_ALIGN float wx[4 * kLensChunk];
  HWY_ALIGN float wy[4 * kLensChunk];
  // Per vector of the taps pass: whether every pixel's channels share
  // their neighbours.
  bool shared[kLensChunk];
  // Per pixel, -1 where each channel's right neighbour is the next pixel
  // and its lower neighbours the next row's (no edge clamps them) and eight
  // samples from its lower left neighbour stay inside the picture, else 0.
  HWY_ALIGN int32_t fast[kLensChunk];
};

// Pixel j of chunk c into dst by the four-sample loads or sample by sample
// (the first writes four floats, the fourth spilling into the next pixel's
// place).
HWY_INLINE void BlendLensPixelInline(const LensChunk& c, size_t j, bool shared, const float* pix, size_t total,
                                     float* dst) {
#if HWY_TARGET != HWY_SCALAR
  const hn::Full128<float> d4;
  const int32_t safe = static_cast<int32_t>(total) - 4;
  if (c.at[0][3][j] <= safe && c.at[1][3][j] <= safe && c.at[2][3][j] <= safe) {
    // Neighbour k's samples: channel c from its own neighbour k.
    const auto load = [&](int k) {
      const auto r = hn::LoadU(d4, pix + c.at[0][k][j]);
      if (shared) return r;
      return hn::IfThenElse(hn::FirstN(d4, 1), r,
                            hn::IfThenElse(hn::FirstN(d4, 2), hn::LoadU(d4, pix + c.at[1][k][j]),
                                           hn::LoadU(d4, pix + c.at[2][k][j])));
    };
    const auto p00 = load(0);
    const auto p10 = load(1);
    const auto p01 = load(2);
    const auto p11 = load(3);
    const auto wx = hn::Load(d4, c.wx + 4 * j);
    const auto wy = hn::Load(d4, c.wy + 4 * j);
    const auto top = hn::Add(p00, hn::Mul(hn::Sub(p10, p00), wx));
    const auto bottom = hn::Add(p01, hn::Mul(hn::Sub(p11, p01), wx));
    const auto v = hn::Add(top, hn::Mul(hn::Sub(bottom, top), wy));
    hn::StoreU(hn::Mul(v, hn::Set(d4, c.gain[j])), d4, dst);
    return;
  }
#else
  (void)shared;
  (void)total;
#endif
  for (size_t k = 0; k < 3; ++k) {
    const float p00 = pix[c.at[k][0][j] + static_cast<int32_t>(k)];
    const float p10 = pix[c.at[k][1][j] + static_cast<int32_t>(k)];
    const float p01 = pix[c.at[k][2][j] + static_cast<int32_t>(k)];
    const float p11 = pix[c.at[k][3][j] + static_cast<int32_t>(k)];
    const float wx = c.wx[4 * j + k], wy = c.wy[4 * j + k];
    const float top = p00 + (p10 - p00) * wx;
    const float bottom = p01 + (p11 - p01) * wx;
    dst[k] = (top + (bottom - top) * wy) * c.gain[j];
  }
}

// The same out of line, for the rare pixels the eight-sample loads do not
// take: it keeps the loop that calls it short.
HWY_NOINLINE void BlendLensPixel(const LensChunk& c, size_t j, bool shared, const float* pix, size_t total,
                                 float* dst) {
  BlendLensPixelInline(c, j, shared, pix, total, dst);
}

// Pixels j0 .. j1 - 1 of chunk c into o, all of one vector of the taps
// pass (kShared its shared flag).
template <bool kShared>
HWY_INLINE void BlendLensRun(const LensChunk& c, size_t j0, size_t j1, const float* pix, size_t rowSamples,
                             size_t total, float* o) {
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2
  // Where c.fast says so a lower neighbour is its upper one a row down.
  const float* down = pix + rowSamples;
  const hn::Full256<float> d8;
  const hn::Full256<int32_t> di8;
  const hn::Full128<float> d4;
  HWY_ALIGN static constexpr int32_t kGreen[8] = {0, -1, 0, 0, -1, 0, 0, 0};
  HWY_ALIGN static constexpr int32_t kBlue[8] = {0, 0, -1, 0, 0, -1, 0, 0};
  const auto green = hn::MaskFromVec(hn::BitCast(d8, hn::Load(di8, kGreen)));
  const auto blue = hn::MaskFromVec(hn::BitCast(d8, hn::Load(di8, kBlue)));
  for (size_t j = j0; j < j1; ++j) {
    float* dst = o + 3 * j;
    if (HWY_UNLIKELY(!c.fast[j])) {
      BlendLensPixel(c, j, kShared, pix, total, dst);
      continue;
    }
    // Each row: lanes 0-2 the left neighbour's channels, 3-5 the right's.
    const int32_t at0 = c.at[0][0][j];
    auto top = hn::LoadU(d8, pix + at0);
    auto bottom = hn::LoadU(d8, down + at0);
    if (!kShared) {
      const int32_t at1 = c.at[1][0][j];
      const int32_t at2 = c.at[2][0][j];
      top = hn::IfThenElse(green, hn::LoadU(d8, pix + at1), top);
      top = hn::IfThenElse(blue, hn::LoadU(d8, pix + at2), top);
      bottom = hn::IfThenElse(green, hn::LoadU(d8, down + at1), bottom);
      bottom = hn::IfThenElse(blue, hn::LoadU(d8, down + at2), bottom);
    }
    // (p00 | p01) and (p10 | p11), channel k in lane k of each half.
    const auto left = hn::ConcatLowerLower(d8, bottom, top);
    const auto right = hn::CombineShiftRightBytes<12>(d8, hn::ConcatUpperUpper(d8, bottom, top), left);
    const auto rows = hn::Add(left, hn::Mul(hn::Sub(right, left), hn::LoadDup128(d8, c.wx + 4 * j)));
    const auto t = hn::LowerHalf(d4, rows);
    const auto b = hn::UpperHalf(d4, rows);
    const auto v = hn::Add(t, hn::Mul(hn::Sub(b, t), hn::Load(d4, c.wy + 4 * j)));
    hn::StoreU(hn::Mul(v, hn::Set(d4, c.gain[j])), d4, dst);
  }
#else
  (void)rowSamples;
  for (size_t j = j0; j < j1; ++j) BlendLensPixelInline(c, j, kShared, pix, total, o + 3 * j);
#endif
}

// The blends of pixels 0 .. n - 1 of chunk c into o (interleaved): channel
// k blended at its own taps (BlendChannelsF's float operations), times the
// gain. A neighbour's three channels come into one vector, each from its
// own channel's neighbour: one load where the channels of every pixel of
// the taps pass's vector share their neighbours (the lateral colour moves
// them apart by less than a pixel near the axis), else a load per channel
// merged; then the channels blend at once with their own weights. Near the
// picture's last sample (and on one-lane targets) sample by sample. nf is
// the taps pass's lane count.
//
// On targets with eight float lanes a row's two neighbours come in one
// load of eight samples (a pixel's and its right neighbour's channels) per
// channel where c.fast says so (the lower row's from the upper row's
// offset, rowSamples further): the channels merged, the left neighbours of
// both rows put side by side and so the right ones, the rows blend at once,
// then the rows with each other.
HWY_NOINLINE void BlendLensChunk(const LensChunk& c, size_t n, size_t nf, const float* pix, size_t rowSamples,
                                 size_t total, float* o) {
  // A vector of the taps pass at a time, the shared case decided once;
  // the last pixel apart, as its fourth float would spill past the row.
  for (size_t v0 = 0; v0 + 1 < n; v0 += nf) {
    const size_t end = std::min(v0 + nf, n - 1);
    if (c.shared[v0 / nf]) {
      BlendLensRun<true>(c, v0, end, pix, rowSamples, total, o);
    } else {
      BlendLensRun<false>(c, v0, end, pix, rowSamples, total, o);
    }
  }
  HWY_ALIGN float px[4];
  BlendLensPixel(c, n - 1, c.shared[(n - 1) / nf], pix, total, px);
  std::copy(px, px + 3, o + 3 * (n - 1));
}

// The taps of pixels 0 .. n - 1 of chunk c (n a multiple of the full float
// lane count): each channel's neighbours clamped to the picture as
// AxisClamp does, their sample offsets, the weights side by side.
//
// And the cache lines one source row below green's lower neighbours,
// which the next output row takes, are fetched ahead, every fourth pixel
// (a line holds five). Without that the rows the distortion bends across
// the source come from memory a line at a time, each a new stream the
// processor's own prefetching does not follow.
//
// Red's and blue's positions come here too: green's (kColour kNone), moved
// by their short moves (kMoved), or that where c.moved says so and their
// own elsewhere (kMixed).
enum class LensColour { kNone, kMoved, kMixed };

template <LensColour kColour>
HWY_NOINLINE void LensChunkTaps(LensChunk& c, size_t n, const float* pix, int w, int h, size_t total) {
  const DF f;
  const DIF di;
  const size_t N = hn::Lanes(f);
  const VI stride = hn::Set(di, 3 * w);
  const VI three = hn::Set(di, 3);
  const VF zero = hn::Zero(f);
  const VI end = hn::Set(di, static_cast<int32_t>(total) - 7);
  const int32_t lastSample = static_cast<int32_t>(total) - 1;
  for (size_t i = 0; i < n; i += N) {
    VI at[3][4];
    VI ix[3], iy[3];
    VF tx[3], ty[3];
    ix[1] = hn::Load(di, c.ix[1] + i);
    iy[1] = hn::Load(di, c.iy[1] + i);
    tx[1] = hn::Load(f, c.tx[1] + i);
    ty[1] = hn::Load(f, c.ty[1] + i);
    for (size_t k = 0; k < 3; k += 2) {
      if (kColour == LensColour::kNone) {
        ix[k] = ix[1], iy[k] = iy[1], tx[k] = tx[1], ty[k] = ty[1];
        continue;
      }
      AxisMove(f, ix[1], tx[1], hn::Load(f, c.mx[k / 2] + i), ix[k], tx[k]);
      AxisMove(f, iy[1], ty[1], hn::Load(f, c.my[k / 2] + i), iy[k], ty[k]);
      if (kColour == LensColour::kMixed) {
        const auto m = hn::RebindMask(f, hn::MaskFromVec(hn::Load(di, c.moved[k / 2] + i)));
        const auto mi = hn::RebindMask(di, m);
        ix[k] = hn::IfThenElse(mi, ix[k], hn::Load(di, c.ix[k] + i));
        iy[k] = hn::IfThenElse(mi, iy[k], hn::Load(di, c.iy[k] + i));
        tx[k] = hn::IfThenElse(m, tx[k], hn::Load(f, c.tx[k] + i));
        ty[k] = hn::IfThenElse(m, ty[k], hn::Load(f, c.ty[k] + i));
      }
    }
    for (size_t k = 0; k < 3; ++k) {
      VI xa, xb, ya, yb;
      AxisClamp(di, ix[k], w, xa, xb);
      AxisClamp(di, iy[k], h, ya, yb);
      const VI ra = hn::Mul(ya, stride);
      const VI rb = hn::Mul(yb, stride);
      const VI ca = hn::Mul(xa, three);
      const VI cb = hn::Mul(xb, three);
      at[k][0] = hn::Add(ra, ca);
      at[k][1] = hn::Add(ra, cb);
      at[k][2] = hn::Add(rb, ca);
      at[k][3] = hn::Add(rb, cb);
      for (size_t q = 0; q < 4; ++q) hn::Store(at[k][q], di, c.at[k][q] + i);
    }
    // For the blends' eight-sample loads: each channel's right neighbours
    // one pixel on, eight samples from its lower left one inside the
    // picture.
    const auto fits = [&](size_t k) {
      return hn::And(hn::And(hn::Eq(at[k][1], hn::Add(at[k][0], three)), hn::Eq(at[k][2], hn::Add(at[k][0], stride))),
                     hn::Lt(at[k][2], end));
    };
    const auto fast = hn::And(fits(0), hn::And(fits(1), fits(2)));
    hn::Store(hn::VecFromMask(di, fast), di, c.fast + i);
    // The lines the next row takes.
    for (size_t j = i; j < i + N; j += 4) {
      hwy::Prefetch(pix + std::min(c.at[1][2][j] + 3 * w, lastSample));
    }
    c.shared[i / N] =
        hn::AllTrue(di, hn::And(hn::And(hn::Eq(at[0][0], at[1][0]), hn::Eq(at[0][0], at[2][0])),
                                hn::And(hn::Eq(at[0][3], at[1][3]), hn::Eq(at[0][3], at[2][3]))));
    hn::StoreInterleaved4(tx[0], tx[1], tx[2], zero, f, c.wx + 4 * i);
    hn::StoreInterleaved4(ty[0], ty[1], ty[2], zero, f, c.wy + 4 * i);
  }
}

// The gains of pixels 0 .. n - 1 of chunk c (n a multiple of the double
// lane count) from their t^2 (c.p, overwritten): the vignetting polynomial
// P, then pow(P, e) where P > 0.05, else 1. For the usual e = -1 Gains's
// double (pow's bits) rounded to float, else Exp(e Log P) in float.
// Answers how many pixels have gains: it stops before a vector with a
// polynomial past 1e30 (or NaN), which the caller samples with the scalar
// path.
//
// Where the map's gain has a polynomial in t^2 (fit, FitVignetting) and
// every t^2 of the chunk lies in its range, that polynomial's value rounded
// to float instead: one multiply-add per degree, in place of the vignetting
// polynomial, a logarithm and an exponential.
HWY_NOINLINE size_t LensChunkGains(const LensMap& m, const detail::VignettingFit& fit, LensChunk& c, size_t n) {
  const D64 d;
  const D32 f;
  const size_t N = hn::Lanes(d);
  if (!m.UseVig) {
    std::fill_n(c.gain, n, 1.0f);
    return n;
  }
  if (fit.Degree >= 0) {
    const V zero = hn::Zero(d);
    const V sMax = hn::Set(d, fit.SMax);
    const V scale = hn::Set(d, fit.Scale);
    const V minusOne = hn::Set(d, -1.0);
    const int degree = fit.Degree;
    const V top = hn::Set(d, fit.C[degree]);
    size_t i = 0;
    for (; i < n; i += N) {
      const V s = hn::Load(d, c.p + i);
      // Not inside also fails NaN.
      if (!hn::AllTrue(d, hn::And(hn::Ge(s, zero), hn::Le(s, sMax)))) break;
      const V x = hn::MulAdd(s, scale, minusOne);
      V h = top;
      for (int k = degree - 1; k >= 0; --k) h = hn::MulAdd(h, x, hn::Set(d, fit.C[k]));
      hn::Store(hn::DemoteTo(f, h), f, c.gain + i);
    }
    if (i >= n) return n;
    // A t^2 outside the range: the whole chunk the general way below.
  }
  // The polynomial from t^2, up to the first vector with a value past 1e30
  // (or NaN), which takes the scalar path.
  const V v0 = hn::Set(d, m.Vig[0]), v1 = hn::Set(d, m.Vig[1]), v2 = hn::Set(d, m.Vig[2]);
  const V dOne = hn::Set(d, 1.0);
  const V most = hn::Set(d, 1e30);
  for (size_t i = 0; i < n; i += N) {
    const V t2 = hn::Load(d, c.p + i);
    const V p = hn::Add(hn::Mul(hn::Mul(hn::Mul(v2, t2), t2), t2),
                        hn::Add(hn::Add(dOne, hn::Mul(v0, t2)), hn::Mul(hn::Mul(v1, t2), t2)));
    if (!hn::AllTrue(d, hn::Le(p, most))) {
      n = i;
      break;
    }
    hn::Store(p, d, c.p + i);
  }
  if (m.VigExp == -1) {
    for (size_t i = 0; i < n; i += N) hn::Store(hn::DemoteTo(f, Gains(hn::Load(d, c.p + i), -1)), f, c.gain + i);
  } else {
#if HWY_TARGET == HWY_SCALAR
    const DF ff;
    using DH = DF;
    const size_t NF = N;
#else
    // Two double vectors to one of full float lanes.
    const DF ff;
    using DH = hn::Half<DF>;
    const size_t NF = 2 * N;
    std::fill(c.p + n, c.p + (n + NF - 1) / NF * NF, 1.0);
#endif
    const DH dh;
    const VF e = hn::Set(ff, static_cast<float>(m.VigExp));
    const VF one = hn::Set(ff, 1.0f);
    const V low = hn::Set(d, 0.05);
    for (size_t i = 0; i < n; i += NF) {
      const V p0 = hn::Load(d, c.p + i);
      const auto f0 = hn::DemoteTo(dh, hn::IfThenElse(hn::Gt(p0, low), p0, dOne));
#if HWY_TARGET == HWY_SCALAR
      const VF pf = f0;
#else
      const V p1 = hn::Load(d, c.p + i + N);
      const VF pf = hn::Combine(ff, hn::DemoteTo(dh, hn::IfThenElse(hn::Gt(p1, low), p1, dOne)), f0);
#endif
      const VF gain = hn::Exp(ff, hn::Mul(e, hn::Log(ff, pf)));
      hn::Store(hn::IfThenElse(hn::Eq(pf, one), one, gain), ff, c.gain + i);
    }
  }
  return n;
}

// The first whole vectors of output row y (count pixels at most, a multiple
// of the lane count) into o; answers how many pixels were written: it stops
// before a vector whose positions are not finite or out of the float lanes'
// reach, which the caller samples with the scalar path. The radius is
// LensRadius's in every lane.
//
// Positions: a channel's source position is the turned crop of the pixel's
// own centre (the undistorted position, a step along the row as in
// RotateRow) plus the lens's displacement. That displacement, in source
// pixels before the turn, is X (ku - 1/S) ow / (F HW SU) across and the same
// with Y, OutH, HH and SV down (ku the channel's distortion ratio): Map's
// position minus the pixel's own, so after the turn (ku - 1/S) P with P the
// turned vector (X ow / (F HW SU), Y OutH / (F HH SV)), the same for every
// channel. Green's is worked out in double lanes (no divisions): lane 0's
// undistorted position, plus the lane's step j Cos / F, plus the
// displacement, floored; only the fraction goes to float, so green is
// within 2^-25 pixels of Map's through the turned crop, besides the double
// terms' roundings (2^-53 of the positions). Red and blue are green's
// position moved by (ku - k) P, the lateral colour alone, taken in float
// where it is at most kShortMove pixels on both axes in every lane (else
// as green's): P and ku - k rounded to float and their product each add
// 2^-24 relative, 6 2^-24 pixels at most, and the moved position's sum
// 2^-23 (AxisMove), so every channel is within 17 2^-25 < 2^-20 pixels
// (the double terms' errors, near 2^-40 pixels for pictures below 8192
// pixels, and the second-order terms fit the rest).
//
// Where no term needs the radius itself (no ptlens model, lateral colour a
// constant ratio) the lanes take its square as X X + Y Y rather than the
// square of the root: within two units in the last place of it, which
// moves k, rd^2 and the vignetting polynomial by a relative 2^-50 at most,
// far below the rounding of the positions' fractions and of the gain to
// float.
//
// The gain: pow(p, e) where p > 0.05, else 1. For the usual e = -1 Gains's
// double (pow's bits) rounded to float; else the map's gain polynomial in
// t^2 (g.Vig) where it has one, otherwise Exp(e Log p) in float.
// Polynomial values past 1e30 (or NaN) take the scalar path.
int LensRow(const detail::LensTurnedCrop& g, const float* pix, int w, int h, int y, int count, float* o) {
  const D64 d;
  const D32 f;
  const DI32 di;
  const size_t N = hn::Lanes(d);
  const size_t NF = hn::Lanes(DF());
  // A copy: the stores into the chunk cannot touch it, so its coefficients
  // stay in registers across the loop.
  const LensMap m = *g.Lens;
  const LensGate gate = m.Gate();
  // Lateral colour as a constant ratio (Lensfun's linear model).
  const bool tcaConstant = m.TCA[1] == 0 && m.TCA[2] == 0 && m.TCA[4] == 0 && m.TCA[5] == 0;
  const double v = (y + 0.5) / g.OutH;
  const V Y = hn::Set(d, (((v - gate.CV) * gate.SV) * m.HH) * m.S);
  // Lane j's step j Cos / F across and j Sin / F down from lane 0.
  const V stepX = hn::Mul(hn::Iota(d, 0), hn::Set(d, g.Cos / g.F));
  const V stepY = hn::Mul(hn::Iota(d, 0), hn::Set(d, g.Sin / g.F));
  // Source pixels per model unit, and 1/S.
  const double kx = g.OutW / (g.F * (m.HW * gate.SU));
  const double ky = g.OutH / (g.F * (m.HH * gate.SV));
  const double invS = 1 / m.S;
  if (!std::isfinite(kx) || !std::isfinite(ky) || !std::isfinite(invS)) return 0;
  const double b0 = ((y + 0.5) / g.F + g.OY) - g.CY;
  const V vkx = hn::Set(d, kx);
  const V vky = hn::Set(d, ky);
  const V vinvS = hn::Set(d, invS);
  const V cosT = hn::Set(d, g.Cos);
  const V sinT = hn::Set(d, g.Sin);
  const V reach = hn::Set(d, kFloatReach);
  const double diag = std::hypot(m.HW, m.HH);
  const V radiusMin = hn::Set(d, kLensRadiusMin);
  const V radiusMax = hn::Set(d, kLensRadiusMax);
  const V ay = hn::Abs(Y);
  const V YY = hn::Mul(Y, Y);
  // Terms that need the radius itself, not only its square: the ptlens
  // model's odd powers, lateral colour varying with the radius.
  const bool needRadius = m.Model == LensPTLens || (m.UseTCA && !tcaConstant);
  const V diag2 = hn::Set(d, diag * diag);
  const V ratio2 = hn::Set(d, m.VigRatio * m.VigRatio);
  const size_t total = static_cast<size_t>(w) * static_cast<size_t>(h) * 3;
  LensChunk c;
  // In locals, which the stores into the chunk cannot touch.
  const double* colA = g.ColA->data();
  const double* cols = g.Cols->data();
  const double CX = g.CX, CY = g.CY, Cos = g.Cos, Sin = g.Sin;
  const detail::VignettingFit vigFit = *g.Vig;
  int done = 0;
  while (done < count) {
    const size_t n = std::min(kLensChunk, static_cast<size_t>(count - done));
    // Positions and vignetting t^2 of the chunk's vectors, up to
    // the first that must take the scalar path.
    size_t valid = 0;
    bool allMoved = true;
    for (; valid < n; valid += N) {
      const int x = done + static_cast<int>(valid);
      // The undistorted position of lane 0, shifted by half a pixel as
      // bilinearAxis takes it.
      const double a0 = colA[x];
      const double sx0 = CX + (a0 * Cos - b0 * Sin) - 0.5;
      const double sy0 = (b0 * Cos + a0 * Sin) + CY - 0.5;
      const V s0x = hn::Set(d, sx0);
      const V s0y = hn::Set(d, sy0);
      const V X = hn::LoadU(d, cols + x);
      // LensRadius: the square root in the lanes, hypot where it says so.
      // Where no term needs the radius itself its square X X + Y Y serves
      // without the root (see above).
      const V ax = hn::Abs(X);
      const auto roots = hn::And(hn::And(hn::Le(ax, radiusMax), hn::Le(ay, radiusMax)),
                                 hn::Or(hn::Ge(ax, radiusMin), hn::Ge(ay, radiusMin)));
      const V sum = hn::Add(hn::Mul(X, X), YY);
      const bool squareOnly = !needRadius && hn::AllTrue(d, roots);
      V r = sum;  // unused when squareOnly
      V q = sum;
      if (!squareOnly) {
        r = hn::Sqrt(sum);
        if (!hn::AllTrue(d, roots)) {
          HWY_ALIGN double root[HWY_MAX_BYTES / 8];
          HWY_ALIGN double take[HWY_MAX_BYTES / 8];
          hn::Store(r, d, root);
          hn::Store(hn::IfThenElseZero(roots, hn::Set(d, 1.0)), d, take);
          const double* xs = cols + x;
          const double yv = hn::GetLane(Y);
          for (size_t j = 0; j < N; ++j) {
            if (take[j] == 0) root[j] = std::hypot(xs[j], yv);
          }
          r = hn::Load(d, root);
        }
        q = hn::Mul(r, r);
      }
      const V k = DistRatio(m, r, q);
      const V rd = squareOnly ? r : hn::Mul(r, k);  // rd only where not squareOnly
      V ku[3] = {k, k, k};
      if (m.UseTCA && tcaConstant) {
        // (0 rd + (0 rd) rd) + t0 is t0 for the finite rd the lanes go on
        // with (elsewhere the positions fail the reach).
        ku[0] = hn::Mul(hn::Set(d, m.TCA[0]), k);
        ku[2] = hn::Mul(hn::Set(d, m.TCA[3]), k);
      } else if (m.UseTCA) {
        const auto& t = m.TCA;
        ku[0] = hn::Mul(hn::Add(hn::Add(hn::Mul(hn::Set(d, t[1]), rd), hn::Mul(hn::Mul(hn::Set(d, t[2]), rd), rd)),
                                hn::Set(d, t[0])),
                        k);
        ku[2] = hn::Mul(hn::Add(hn::Add(hn::Mul(hn::Set(d, t[4]), rd), hn::Mul(hn::Mul(hn::Set(d, t[5]), rd), rd)),
                                hn::Set(d, t[3])),
                        k);
      }
      // Each channel's position: the displacement (ku - 1/S) P, split, and
      // added to the stepped undistorted position; red and blue as a short
      // move from green where they can.
      const V qx = hn::Mul(X, vkx);
      const V qy = hn::Mul(Y, vky);
      const V Px = hn::Sub(hn::Mul(qx, cosT), hn::Mul(qy, sinT));
      const V Py = hn::Add(hn::Mul(qy, cosT), hn::Mul(qx, sinT));
      bool inReach = true;
      const auto exact = [&](size_t ch) {
        const V e = hn::Sub(ku[ch], vinvS);
        const V px = hn::Add(hn::Add(s0x, stepX), hn::Mul(e, Px));
        const V py = hn::Add(hn::Add(s0y, stepY), hn::Mul(e, Py));
        // Not above the reach also fails NaN.
        inReach = hn::AllTrue(d, hn::And(hn::Le(hn::Abs(px), reach), hn::Le(hn::Abs(py), reach)));
        if (!inReach) return;
        const V fx = hn::Floor(px);
        const V fy = hn::Floor(py);
        hn::Store(hn::DemoteTo(di, fx), di, c.ix[ch] + valid);
        hn::Store(hn::DemoteTo(f, hn::Sub(px, fx)), f, c.tx[ch] + valid);
        hn::Store(hn::DemoteTo(di, fy), di, c.iy[ch] + valid);
        hn::Store(hn::DemoteTo(f, hn::Sub(py, fy)), f, c.ty[ch] + valid);
      };
      exact(1);
      if (!inReach) break;
      if (m.UseTCA) {
        // Red's and blue's short moves go to the taps pass, which applies
        // them in full float lanes.
        const hn::Vec<D32> Pxf = hn::DemoteTo(f, Px);
        const hn::Vec<D32> Pyf = hn::DemoteTo(f, Py);
        const hn::Vec<D32> most = hn::Set(f, kShortMove);
        for (size_t ch = 0; ch < 3 && inReach; ch += 2) {
          const hn::Vec<D32> dk = hn::DemoteTo(f, hn::Sub(ku[ch], k));
          const hn::Vec<D32> mx = hn::Mul(dk, Pxf);
          const hn::Vec<D32> my = hn::Mul(dk, Pyf);
          // Not above the bound also fails NaN.
          const bool isShort = hn::AllTrue(f, hn::And(hn::Le(hn::Abs(mx), most), hn::Le(hn::Abs(my), most)));
          hn::Store(isShort ? mx : hn::Zero(f), f, c.mx[ch / 2] + valid);
          hn::Store(isShort ? my : hn::Zero(f), f, c.my[ch / 2] + valid);
          hn::Store(hn::Set(di, isShort ? -1 : 0), di, c.moved[ch / 2] + valid);
          if (!isShort) {
            exact(ch);
            allMoved = false;
          }
        }
        if (!inReach) break;
      }
      if (m.UseVig) {
        V t2;
        if (squareOnly) {
          // (rd VigRatio)^2 as rd^2 VigRatio^2, rd^2 = (q k) k, limited to
          // the half-diagonal's square.
          const V rd2 = hn::Mul(hn::Mul(q, k), k);
          const V vr2 = diag > 0 ? hn::IfThenElse(hn::Gt(rd2, diag2), diag2, rd2) : rd2;
          t2 = hn::Mul(vr2, ratio2);
        } else {
          const V dv = hn::Set(d, diag);
          const V vr = diag > 0 ? hn::IfThenElse(hn::Gt(rd, dv), dv, rd) : rd;
          const V t = hn::Mul(vr, hn::Set(d, m.VigRatio));
          t2 = hn::Mul(t, t);
        }
        hn::Store(t2, d, c.p + valid);
      }
    }
    // The gains, which may stop the chunk sooner.
    valid = LensChunkGains(m, vigFit, c, valid);
    if (valid == 0) break;
    // The taps, over whole vectors of full float lanes: past the valid
    // pixels every neighbour is 0.
    const size_t whole = (valid + NF - 1) / NF * NF;
    for (size_t ch = 0; ch < 3; ++ch) {
      std::fill(c.ix[ch] + valid, c.ix[ch] + whole, 0);
      std::fill(c.iy[ch] + valid, c.iy[ch] + whole, 0);
      std::fill(c.tx[ch] + valid, c.tx[ch] + whole, 0.0f);
      std::fill(c.ty[ch] + valid, c.ty[ch] + whole, 0.0f);
    }
    if (!m.UseTCA) {
      LensChunkTaps<LensColour::kNone>(c, whole, pix, w, h, total);
    } else {
      for (size_t k = 0; k < 2; ++k) {
        std::fill(c.mx[k] + valid, c.mx[k] + whole, 0.0f);
        std::fill(c.my[k] + valid, c.my[k] + whole, 0.0f);
        std::fill(c.moved[k] + valid, c.moved[k] + whole, 0);
      }
      if (allMoved) {
        LensChunkTaps<LensColour::kMoved>(c, whole, pix, w, h, total);
      } else {
        LensChunkTaps<LensColour::kMixed>(c, whole, pix, w, h, total);
      }
    }
    BlendLensChunk(c, valid, NF, pix, static_cast<size_t>(w) * 3, total, o);
    done += static_cast<int>(valid);
    o += 3 * valid;
    if (valid < n) break;
  }
  return done;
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

namespace {

// Map's vignetting polynomial P at t2, in Map's order.
double vigPoly(const LensMap& m, double t2) {
  return (((m.Vig[2] * t2) * t2) * t2) + ((1 + m.Vig[0] * t2) + (m.Vig[1] * t2) * t2);
}

}  // namespace

double VignettingFit::At(double s) const {
  const double x = s * Scale - 1;
  double h = C[Degree];
  for (int k = Degree - 1; k >= 0; --k) h = h * x + C[k];
  return h;
}

VignettingFit FitVignetting(const LensMap& m) {
  VignettingFit fit;
  const double e = m.VigExp;
  if (!m.UseVig || e == -1 || !std::isfinite(e)) return fit;
  // The lens rows' t^2 at the half-diagonal, in both of their orders
  // (rounding is monotone, so no t^2 they take from a radius inside the
  // limit is larger).
  const double diag = std::hypot(m.HW, m.HH);
  const double r = m.VigRatio;
  const double sMax = std::max((diag * diag) * (r * r), (diag * r) * (diag * r));
  if (!(diag > 0) || !(sMax > 0) || !std::isfinite(sMax)) return fit;
  // P's extremes over [0, sMax]: at the ends or where P' = V0 + 2 V1 s +
  // 3 V2 s^2 is 0.
  double lo = std::min(vigPoly(m, 0), vigPoly(m, sMax));
  double hi = std::max(vigPoly(m, 0), vigPoly(m, sMax));
  const auto consider = [&](double s) {
    if (!(s > 0 && s < sMax)) return;
    const double p = vigPoly(m, s);
    lo = std::min(lo, p);
    hi = std::max(hi, p);
  };
  const double a = 3 * m.Vig[2], b = 2 * m.Vig[1], c = m.Vig[0];
  if (a == 0) {
    if (b != 0) consider(-c / b);
  } else {
    const double disc = b * b - 4 * a * c;
    // Coefficients so large that this overflows: no fit rather than
    // extremes missed.
    if (!std::isfinite(disc)) return fit;
    if (disc >= 0) {
      consider((-b + std::sqrt(disc)) / (2 * a));
      consider((-b - std::sqrt(disc)) / (2 * a));
    }
  }
  if (!(lo > 0.0501) || !(hi < 1e29) || !(std::abs(e * std::log(lo)) < 80) || !(std::abs(e * std::log(hi)) < 80)) {
    return fit;
  }
  // The gains at the check points (where P is past the cut-off as well,
  // which the extremes above already say).
  constexpr int kChecks = 2048;
  std::vector<double> want(kChecks + 1);
  for (int i = 0; i <= kChecks; ++i) {
    const double p = vigPoly(m, sMax * i / kChecks);
    if (!(p > 0.0501)) return fit;
    want[static_cast<size_t>(i)] = std::pow(p, e);
  }
  fit.SMax = sMax;
  fit.Scale = 2 / sMax;
  constexpr int kMax = VignettingFit::kMaxDegree;
  for (int n = 2; n <= kMax; n += 2) {
    // Chebyshev coefficients from the values at the n + 1 nodes.
    double node[kMax + 1], value[kMax + 1], cheb[kMax + 1];
    for (int j = 0; j <= n; ++j) {
      node[j] = std::cos(std::numbers::pi * (j + 0.5) / (n + 1));
      value[j] = std::pow(vigPoly(m, (node[j] + 1) * (sMax / 2)), e);
    }
    for (int k = 0; k <= n; ++k) {
      double sum = 0;
      for (int j = 0; j <= n; ++j) sum += value[j] * std::cos(std::numbers::pi * k * (j + 0.5) / (n + 1));
      cheb[k] = (k == 0 ? 1.0 : 2.0) * sum / (n + 1);
    }
    // To powers of x: T0 = 1, T1 = x, T(k+1) = 2 x Tk - T(k-1).
    double tPrev[kMax + 1] = {1}, tCur[kMax + 1] = {0, 1}, tNext[kMax + 1];
    std::fill(fit.C, fit.C + kMax + 1, 0.0);
    fit.C[0] = cheb[0];
    fit.C[1] = cheb[1];
    for (int k = 2; k <= n; ++k) {
      for (int j = 0; j <= kMax; ++j) tNext[j] = (j > 0 ? 2 * tCur[j - 1] : 0.0) - tPrev[j];
      for (int j = 0; j <= k; ++j) fit.C[j] += cheb[k] * tNext[j];
      std::copy(tCur, tCur + kMax + 1, tPrev);
      std::copy(tNext, tNext + kMax + 1, tCur);
    }
    fit.Degree = n;
    bool good = true;
    const auto close = [&](double s, double g) { return std::abs(fit.At(s) - g) <= 0x1p-27 * std::abs(g); };
    for (int i = 0; i <= kChecks && good; ++i) good = close(sMax * i / kChecks, want[static_cast<size_t>(i)]);
    for (int j = 0; j <= n && good; ++j) good = close((node[j] + 1) * (sMax / 2), value[j]);
    if (good) return fit;
  }
  return VignettingFit{};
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
  auto colA = std::make_shared<std::vector<double>>(static_cast<size_t>(std::max(outW, 0)));
  for (int c = 0; c < outW; ++c) (*colA)[static_cast<size_t>(c)] = ((c + 0.5) / F + OX) - CX;
  ColA = std::move(colA);
  Vig = std::make_shared<const VignettingFit>(FitVignetting(*lens));
}

int LensTurnedCrop::Row(const RGB& src, int y, float* o) const {
  const int64_t samples = static_cast<int64_t>(src.W) * src.H * 3;
  if (src.W < 1 || src.H < 1 || samples >= (int64_t{1} << 31)) return 0;
  const int lanes = static_cast<int>(HWY_DYNAMIC_DISPATCH(Lanes)());
  return HWY_DYNAMIC_DISPATCH(LensRow)(*this, src.Pix.data(), src.W, src.H, y, OutW / lanes * lanes, o);
}

}  // namespace pelorin::imgproc::detail
#endif  // HWY_ONCE
