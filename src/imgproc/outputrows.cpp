// The output encoding's per-pixel step (EncodePixels) and the JPEG
// writer's dither (DitherPixels), and the same over many pixels in vector
// lanes. Compiled once per Highway target
// (foreach_target includes this file again for each); the part under
// HWY_ONCE is compiled once.
//
// Exactness. The matrix product is the scalar step's double multiplies and
// adds in the same order, kept apart; the table position, its whole part
// (truncation) and the fraction's rounding to float are exact operations;
// the interpolation is the scalar step's float arithmetic in float lanes.
// So every target gives EncodePixels's bits.
//
// The dither's generator is sequential, but k steps of it are one affine
// map, s -> A_k s + C_k modulo 2^32: each lane starts from the scalar state
// moved on by its own sample's number of steps, and the scalar state moves
// on by a whole block's. The noise and the rounding are exact float
// operations in the scalar order.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "imgproc/outputrows.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <bit>
#include <cstdint>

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

// The generator's affine map for k steps: s -> A s + C (modulo 2^32).
struct Jump {
  uint32_t A = 1, C = 0;
};
HWY_INLINE Jump Steps(size_t k) {
  Jump j;
  for (size_t i = 0; i < k; ++i) {
    j.A *= 1664525u;
    j.C = j.C * 1664525u + 1013904223u;
  }
  return j;
}

// Pixels 0 .. n - 1 (n a multiple of the lane count), the state s as the
// scalar loop leaves it.
void DitherRows(const float* src, uint8_t* rgba, size_t n, uint32_t& s) {
  const hn::ScalableTag<float> f;
  const hn::RebindToUnsigned<decltype(f)> du;
  const hn::RebindToSigned<decltype(f)> di;
  const hn::Rebind<uint8_t, decltype(f)> d8;
  const size_t N = hn::Lanes(f);
  // Lane j of channel c is sample 3 j + c of the block: 3 j + c + 1 steps.
  HWY_ALIGN uint32_t a[3][hn::MaxLanes(du)];
  HWY_ALIGN uint32_t c[3][hn::MaxLanes(du)];
  for (size_t ch = 0; ch < 3; ++ch) {
    for (size_t j = 0; j < N; ++j) {
      const Jump k = Steps(3 * j + ch + 1);
      a[ch][j] = k.A;
      c[ch][j] = k.C;
    }
  }
  hn::Vec<decltype(du)> A[3], C[3];
  for (size_t ch = 0; ch < 3; ++ch) {
    A[ch] = hn::Load(du, a[ch]);
    C[ch] = hn::Load(du, c[ch]);
  }
  const Jump block = Steps(3 * N);
  const auto scale = hn::Set(f, 0x1p-24f);
  const auto half = hn::Set(f, 0.5f);
  const auto k255 = hn::Set(f, 255.0f);
  const auto zero = hn::Zero(f);
  const auto alpha = hn::Set(d8, uint8_t{255});
  for (size_t k = 0; k < n; k += N) {
    hn::Vec<decltype(f)> in[3];
    hn::LoadInterleaved3(f, src + 3 * k, in[0], in[1], in[2]);
    const auto base = hn::Set(du, s);
    hn::Vec<decltype(d8)> out[3];
    for (size_t ch = 0; ch < 3; ++ch) {
      const auto st = hn::Add(hn::Mul(A[ch], base), C[ch]);
      const auto noise = hn::Sub(hn::Mul(hn::ConvertTo(f, hn::BitCast(di, hn::ShiftRight<8>(st))), scale), half);
      const auto v = hn::Add(noise, hn::Mul(in[ch], k255));
      // v + 0.5 below 256 from 0 on, so the truncation fits; lanes above
      // 255 become 255, the rest (below 0, NaN) 0.
      const auto low = hn::Ge(v, zero);
      const auto high = hn::Gt(v, k255);
      const auto t = hn::ConvertTo(di, hn::IfThenElseZero(hn::AndNot(high, low), hn::Add(v, half)));
      const auto b = hn::IfThenElse(hn::RebindMask(di, high), hn::Set(di, 255), t);
      out[ch] = hn::DemoteTo(d8, b);
    }
    hn::StoreInterleaved4(out[0], out[1], out[2], alpha, d8, rgba + 4 * k);
    s = block.A * s + block.C;
  }
}

size_t FloatLanes() { return hn::Lanes(hn::ScalableTag<float>()); }

// Samples 0 .. n - 1 (n a multiple of the lane count) as host-order 16-bit
// values: 0 at or below 0 and for NaN, 65535 at or above 1, else the
// truncation of v * 65535 + 0.5 (below 65535.5, so it fits).
void Samples16(const float* src, uint16_t* out, size_t n) {
  const hn::ScalableTag<float> f;
  const hn::RebindToSigned<decltype(f)> di;
  const hn::Rebind<uint16_t, decltype(f)> d16;
  const size_t N = hn::Lanes(f);
  const auto zero = hn::Zero(f);
  const auto one = hn::Set(f, 1.0f);
  const auto scale = hn::Set(f, 65535.0f);
  const auto half = hn::Set(f, 0.5f);
  for (size_t k = 0; k < n; k += N) {
    const auto v = hn::LoadU(f, src + k);
    const auto top = hn::Ge(v, one);
    const auto inside = hn::AndNot(top, hn::Gt(v, zero));
    const auto t = hn::ConvertTo(di, hn::IfThenElseZero(inside, hn::Add(hn::Mul(v, scale), half)));
    const auto b = hn::IfThenElse(hn::RebindMask(di, top), hn::Set(di, 65535), t);
    hn::StoreU(hn::DemoteTo(d16, b), d16, out + k);
  }
}

}  // namespace HWY_NAMESPACE
}  // namespace pelorin::imgproc
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace pelorin::imgproc::detail {

HWY_EXPORT(EncodeLanes);
HWY_EXPORT(EncodeRows);
HWY_EXPORT(FloatLanes);
HWY_EXPORT(DitherRows);
HWY_EXPORT(Samples16);

void DitherPixels(const float* src, uint8_t* rgba, size_t n, uint32_t& s) {
  for (size_t x = 0; x < n; ++x, src += 3, rgba += 4) {
    for (int c = 0; c < 3; ++c) {
      s = s * 1664525u + 1013904223u;
      // Uniform in [-0.5, 0.5) from the top 24 bits.
      const float noise = static_cast<float>(s >> 8) * 0x1p-24f - 0.5f;
      const float v = noise + src[c] * 255.0f;
      // Written so that NaN fails every test and gives 0 without an
      // undefined float-to-integer conversion.
      uint8_t b = 0;
      if (v > 255) {
        b = 255;
      } else if (v >= 0) {
        b = static_cast<uint8_t>(static_cast<int>(v + 0.5f));
      }
      rgba[c] = b;
    }
    rgba[3] = 255;
  }
}

size_t DitherPixelsVectorised(const float* src, uint8_t* rgba, size_t n, uint32_t& s) {
  const size_t lanes = HWY_DYNAMIC_DISPATCH(FloatLanes)();
  const size_t whole = n / lanes * lanes;
  HWY_DYNAMIC_DISPATCH(DitherRows)(src, rgba, whole, s);
  return whole;
}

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

size_t Samples16Vectorised(const float* src, uint8_t* out, size_t n) {
  if constexpr (std::endian::native != std::endian::little) return 0;
  const size_t lanes = HWY_DYNAMIC_DISPATCH(FloatLanes)();
  const size_t whole = n / lanes * lanes;
  // Host order is little-endian here; the values go straight into the bytes.
  HWY_DYNAMIC_DISPATCH(Samples16)(src, reinterpret_cast<uint16_t*>(out), whole);
  return whole;
}

}  // namespace pelorin::imgproc::detail
#endif  // HWY_ONCE
