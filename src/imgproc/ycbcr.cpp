// The kernel is compiled for several instruction sets (Highway's run-time
// dispatch). color3's fixed-point sums are exact in 32-bit lanes, and its
// clip (0 below zero, 255 from 2^24 on, else the top byte of 24 bits) is a
// clamp to 0..0xFFFFFF followed by a shift, so every set matches the plain
// loop bit for bit.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "imgproc/ycbcr.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "imgproc/jpegdec.h"
#include "imgproc/ycbcr.h"

HWY_BEFORE_NAMESPACE();
namespace pelorin::imgproc::detail::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void YCbCrToLinearKernel(const uint8_t* HWY_RESTRICT y, const uint8_t* HWY_RESTRICT cb,
                         const uint8_t* HWY_RESTRICT cr, size_t n, const float* HWY_RESTRICT lin,
                         float* HWY_RESTRICT out) {
  const hn::ScalableTag<float> df;
  const hn::RebindToSigned<decltype(df)> di;
  const hn::Rebind<uint8_t, decltype(di)> d8;
  const size_t N = hn::Lanes(df);
  const auto c128 = hn::Set(di, 128);
  const auto kY = hn::Set(di, 65793), kRCr = hn::Set(di, 91881), kGCb = hn::Set(di, 22554),
             kGCr = hn::Set(di, 46802), kBCb = hn::Set(di, 116130);
  const auto lo = hn::Zero(di), hi = hn::Set(di, 0xFFFFFF);
  auto clip = [&](decltype(lo) v) { return hn::ShiftRight<16>(hn::Min(hn::Max(v, lo), hi)); };
  size_t i = 0;
  for (; i + N <= n; i += N) {
    const auto y1 = hn::Mul(hn::PromoteTo(di, hn::LoadU(d8, y + i)), kY);
    const auto b = hn::Sub(hn::PromoteTo(di, hn::LoadU(d8, cb + i)), c128);
    const auto r = hn::Sub(hn::PromoteTo(di, hn::LoadU(d8, cr + i)), c128);
    const auto R = clip(hn::Add(y1, hn::Mul(kRCr, r)));
    const auto G = clip(hn::Sub(hn::Sub(y1, hn::Mul(kGCb, b)), hn::Mul(kGCr, r)));
    const auto B = clip(hn::Add(y1, hn::Mul(kBCb, b)));
    hn::StoreInterleaved3(hn::GatherIndex(df, lin, R), hn::GatherIndex(df, lin, G), hn::GatherIndex(df, lin, B), df,
                          out + 3 * i);
  }
  for (; i < n; ++i) {
    const auto rgb = color3(y[i], cb[i], cr[i]);
    out[3 * i] = lin[rgb[0]];
    out[3 * i + 1] = lin[rgb[1]];
    out[3 * i + 2] = lin[rgb[2]];
  }
}

}  // namespace pelorin::imgproc::detail::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace pelorin::imgproc::detail {

HWY_EXPORT(YCbCrToLinearKernel);

void YCbCrToLinear(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, size_t n, const float* lin, float* out) {
  HWY_DYNAMIC_DISPATCH(YCbCrToLinearKernel)(y, cb, cr, n, lin, out);
}

}  // namespace pelorin::imgproc::detail
#endif  // HWY_ONCE
