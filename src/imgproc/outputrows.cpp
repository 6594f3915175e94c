// The output encoding's per-pixel step (EncodePixels), and the same over
// many pixels in vector lanes. Compiled once per Highway target
// (foreach_target includes this file again for each); the part under
// HWY_ONCE is compiled once.
//
// Exactness. The matrix product is the scalar step's double multiplies and
// adds in the same order, kept apart; the table position, its whole part
// (truncation) and the fraction's rounding to float are exact operations;
// the interpolation is the scalar step's float arithmetic in float lanes.
// So every target gives EncodePixels's bits.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "imgproc/outputrows.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>

#include "imgproc/outputrows.h"

HWY_BEFORE_NAMESPACE();
namespace pelorin::imgproc {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using D64 = hn::ScalableTag<double>;
using D32 = hn::Rebind<float, D64>;
using DI32 = hn::Rebind<int32_t, D64>;
using V = hn::Vec<D64>;

// The curve at lanes of linear values v, as the scalar step's look().
HWY_INLINE hn::Vec<D32> Look(V v, const float* T) {
  const D64 d;
  const D32 f;
  const DI32 di;
  const hn::Mask<D64> inside = hn::And(hn::Gt(v, hn::Zero(d)), hn::Lt(v, hn::Set(d, 1.0)));
  // Lanes outside (0, 1), NaN among them, read position 0 and are replaced
  // below. Inside, t lies below 4096 (v * 4096 for the largest double below
  // 1 is exact), so both samples exist.
  const V t = hn::Mul(hn::IfThenElseZero(inside, v), hn::Set(d, 4096.0));
  const hn::Vec<DI32> i = hn::DemoteTo(di, t);  // toward zero, as the int cast
  const hn::Vec<D32> fr = hn::DemoteTo(f, hn::Sub(t, hn::PromoteTo(d, i)));
  const hn::Vec<D32> a = hn::Mul(hn::Sub(hn::Set(f, 1.0f), fr), hn::GatherIndex(f, T, i));
  const hn::Vec<D32> b = hn::Mul(fr, hn::GatherIndex(f, T + 1, i));
  // The choice is made in double lanes (widening and narrowing a float is
  // exact), where the masks are.
  V r = hn::IfThenElseZero(inside, hn::PromoteTo(d, hn::Add(a, b)));
  r = hn::IfThenElse(hn::Ge(v, hn::Set(d, 1.0)), hn::Set(d, 1.0), r);
  return hn::DemoteTo(f, r);
}

size_t EncodeLanes() { return hn::Lanes(D64()); }

// Pixels 0 .. n - 1 (n a multiple of the lane count).
void EncodeRows(const float* src, float* dst, size_t n, const double* F, const float* T) {
  const D64 d;
  const D32 f;
  const size_t N = hn::Lanes(d);
  V m[9];
  for (int k = 0; k < 9; ++k) m[k] = hn::Set(d, F[k]);
  for (size_t k = 0; k < n; k += N) {
    hn::Vec<D32> r32, g32, b32;
    hn::LoadInterleaved3(f, src + 3 * k, r32, g32, b32);
    const V r = hn::PromoteTo(d, r32), g = hn::PromoteTo(d, g32), b = hn::PromoteTo(d, b32);
    const V o0 = hn::Add(hn::Add(hn::Mul(m[0], r), hn::Mul(m[1], g)), hn::Mul(m[2], b));
    const V o1 = hn::Add(hn::Add(hn::Mul(m[3], r), hn::Mul(m[4], g)), hn::Mul(m[5], b));
    const V o2 = hn::Add(hn::Add(hn::Mul(m[6], r), hn::Mul(m[7], g)), hn::Mul(m[8], b));
    hn::StoreInterleaved3(Look(o0, T), Look(o1, T), Look(o2, T), f, dst + 3 * k);
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace pelorin::imgproc
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace pelorin::imgproc::detail {

HWY_EXPORT(EncodeLanes);
HWY_EXPORT(EncodeRows);

void EncodePixels(const float* src, float* dst, size_t n, const std::array<double, 9>& F, const OutputCurve& T) {
  auto look = [&T](double v) -> float {
    if (!(v > 0)) return 0;  // NaN too
    if (v >= 1) return 1;
    const double t = v * 4096;
    const int i = static_cast<int>(t);
    const float f = static_cast<float>(t - i);
    const float a = (1 - f) * T[i];
    const float b = f * T[std::min(i + 1, 4096)];
    return a + b;
  };
  for (size_t k = 0; k < n; ++k) {
    const double r = src[3 * k], g = src[3 * k + 1], b = src[3 * k + 2];
    const float o0 = look(F[0] * r + F[1] * g + F[2] * b);
    const float o1 = look(F[3] * r + F[4] * g + F[5] * b);
    const float o2 = look(F[6] * r + F[7] * g + F[8] * b);
    dst[3 * k] = o0;
    dst[3 * k + 1] = o1;
    dst[3 * k + 2] = o2;
  }
}

size_t EncodePixelsVectorised(const float* src, float* dst, size_t n, const std::array<double, 9>& F,
                              const OutputCurve& T) {
  const size_t lanes = HWY_DYNAMIC_DISPATCH(EncodeLanes)();
  const size_t whole = n / lanes * lanes;
  HWY_DYNAMIC_DISPATCH(EncodeRows)(src, dst, whole, F.data(), T.data());
  return whole;
}

}  // namespace pelorin::imgproc::detail
#endif  // HWY_ONCE
