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

// Step is the luma columns per chroma sample: 1, 2 or 4 (kStep), or any
// (kStep 0, read from step).
template <int kStep>
HWY_INLINE void ycbcrToLinear(const uint8_t* HWY_RESTRICT y, const uint8_t* HWY_RESTRICT cb,
                              const uint8_t* HWY_RESTRICT cr, size_t n, int step, const float* HWY_RESTRICT lin,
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
  const size_t s = kStep > 0 ? static_cast<size_t>(kStep) : static_cast<size_t>(step);
  // Subsampled chroma: the N bytes from sample i/s on are widened and
  // lane j takes sample j/s of them, so only whole vectors of chroma that
  // lie within the row (n/s samples, rounded up) are read.
  const auto spread = hn::IndicesFromVec(di, hn::ShiftRight<kStep == 4 ? 2 : 1>(hn::Iota(di, 0)));
  const size_t cn = (n + s - 1) / s;
  for (; kStep != 0 && i + N <= n && (kStep == 1 || i / s + N <= cn); i += N) {
    const auto y1 = hn::Mul(hn::PromoteTo(di, hn::LoadU(d8, y + i)), kY);
    auto vb = hn::PromoteTo(di, hn::LoadU(d8, cb + i / s));
    auto vr = hn::PromoteTo(di, hn::LoadU(d8, cr + i / s));
    if (kStep != 1) {
      vb = hn::TableLookupLanes(vb, spread);
      vr = hn::TableLookupLanes(vr, spread);
    }
    const auto b = hn::Sub(vb, c128);
    const auto r = hn::Sub(vr, c128);
    const auto R = clip(hn::Add(y1, hn::Mul(kRCr, r)));
    const auto G = clip(hn::Sub(hn::Sub(y1, hn::Mul(kGCb, b)), hn::Mul(kGCr, r)));
    const auto B = clip(hn::Add(y1, hn::Mul(kBCb, b)));
    hn::StoreInterleaved3(hn::GatherIndex(df, lin, R), hn::GatherIndex(df, lin, G), hn::GatherIndex(df, lin, B), df,
                          out + 3 * i);
  }
  for (; i < n; ++i) {
    const auto rgb = color3(y[i], cb[i / s], cr[i / s]);
    out[3 * i] = lin[rgb[0]];
    out[3 * i + 1] = lin[rgb[1]];
    out[3 * i + 2] = lin[rgb[2]];
  }
}

void YCbCrToLinearKernel(const uint8_t* HWY_RESTRICT y, const uint8_t* HWY_RESTRICT cb,
                         const uint8_t* HWY_RESTRICT cr, size_t n, int step, const float* HWY_RESTRICT lin,
                         float* HWY_RESTRICT out) {
  switch (step) {
    case 1: return ycbcrToLinear<1>(y, cb, cr, n, step, lin, out);
    case 2: return ycbcrToLinear<2>(y, cb, cr, n, step, lin, out);
    case 4: return ycbcrToLinear<4>(y, cb, cr, n, step, lin, out);
    default: return ycbcrToLinear<0>(y, cb, cr, n, step, lin, out);
  }
}

}  // namespace pelorin::imgproc::detail::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace pelorin::imgproc::detail {

HWY_EXPORT(YCbCrToLinearKernel);

void YCbCrToLinear(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, size_t n, int step, const float* lin,
                   float* out) {
  HWY_DYNAMIC_DISPATCH(YCbCrToLinearKernel)(y, cb, cr, n, step, lin, out);
}

}  // namespace pelorin::imgproc::detail
#endif  // HWY_ONCE
