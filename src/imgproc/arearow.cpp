// The kernel is compiled for several instruction sets (Highway's run-time
// dispatch). Each lane of a vector is one output pixel and does exactly the
// plain loop's multiplies, adds and division for that pixel, in the same
// order, so every set gives the same bits; the source values a lane needs
// are moved into it by a permutation of a window of the row, not gathered.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "imgproc/arearow.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "imgproc/arearow.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

HWY_BEFORE_NAMESPACE();
namespace pelorin::imgproc::detail::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void AreaRowPlanarKernel(const float* const* HWY_RESTRICT planes, int nrows, const double* HWY_RESTRICT wy,
                         const int* HWY_RESTRICT c0, const double* HWY_RESTRICT wxT, int taps,
                         const AreaSpan* HWY_RESTRICT spans, const double* HWY_RESTRICT wx, int n,
                         float* HWY_RESTRICT out) {
  int x = 0;
#if HWY_TARGET != HWY_SCALAR
  const hn::ScalableTag<float> df;
  {
    // A group of G pixels: G double lanes, each lane one pixel, every term
    // the plain loop's multiply and add for that pixel. The group's source
    // values come from one window of L floats of each plane, moved into
    // place by a lane permutation.
    const hn::Half<decltype(df)> dfh;
    const hn::Rebind<double, decltype(dfh)> dd;
    const hn::RebindToSigned<decltype(df)> di;
    const hn::Half<decltype(di)> dih;
    const int L = static_cast<int>(hn::Lanes(df));
    const int G = static_cast<int>(hn::Lanes(dd));
    using Idx = decltype(hn::IndicesFromVec(df, hn::Zero(di)));
    constexpr int kMaxTaps = static_cast<int>(hn::MaxLanes(df));
    Idx idx[kMaxTaps];
    const auto zero = hn::Zero(dd);
    for (; x + G <= n; x += G) {
      const int first = c0[x];
      if (taps > L || c0[x + G - 1] + taps - first > L) {
        for (int i = x; i < x + G; ++i) {
          AreaPixel(nrows, wy, spans[i], wx, [&](int r, int c, int k) { return planes[3 * r + k][c]; },
                    out + 3 * static_cast<size_t>(i));
        }
        continue;
      }
      const auto base = hn::Sub(hn::LoadU(dih, c0 + x), hn::Set(dih, first));
      for (int t = 0; t < taps; ++t) {
        idx[t] = hn::IndicesFromVec(df, hn::ZeroExtendVector(di, hn::Add(base, hn::Set(dih, t))));
      }
      auto sr = zero, sg = zero, sb = zero, ws = zero;
      for (int r = 0; r < nrows; ++r) {
        const size_t at = static_cast<size_t>(first);
        const auto wr = hn::LoadU(df, planes[3 * r] + at);
        const auto wg = hn::LoadU(df, planes[3 * r + 1] + at);
        const auto wb = hn::LoadU(df, planes[3 * r + 2] + at);
        const auto wyr = hn::Set(dd, wy[r]);
        for (int t = 0; t < taps; ++t) {
          const auto wt = hn::Mul(hn::LoadU(dd, wxT + static_cast<size_t>(t) * n + x), wyr);
          sr = hn::Add(sr, hn::Mul(wt, hn::PromoteTo(dd, hn::LowerHalf(dfh, hn::TableLookupLanes(wr, idx[t])))));
          sg = hn::Add(sg, hn::Mul(wt, hn::PromoteTo(dd, hn::LowerHalf(dfh, hn::TableLookupLanes(wg, idx[t])))));
          sb = hn::Add(sb, hn::Mul(wt, hn::PromoteTo(dd, hn::LowerHalf(dfh, hn::TableLookupLanes(wb, idx[t])))));
          ws = hn::Add(ws, wt);
        }
      }
      // Each sum over the weight sum, rounded to float; 0 where no weight.
      const auto some = hn::Gt(ws, zero);
      const hn::Rebind<float, decltype(dd)> dq;
      hn::StoreInterleaved3(hn::DemoteTo(dq, hn::IfThenElseZero(some, hn::Div(sr, ws))),
                            hn::DemoteTo(dq, hn::IfThenElseZero(some, hn::Div(sg, ws))),
                            hn::DemoteTo(dq, hn::IfThenElseZero(some, hn::Div(sb, ws))), dq,
                            out + 3 * static_cast<size_t>(x));
    }
  }
#endif
  for (; x < n; ++x) {
    AreaPixel(nrows, wy, spans[x], wx, [&](int r, int c, int k) { return planes[3 * r + k][c]; },
              out + 3 * static_cast<size_t>(x));
  }
}

bool SplitRowKernel(const float* HWY_RESTRICT src, int n, float* HWY_RESTRICT r, float* HWY_RESTRICT g,
                    float* HWY_RESTRICT b) {
  const hn::ScalableTag<float> df;
  const hn::RebindToUnsigned<decltype(df)> du;
  const size_t N = hn::Lanes(df);
  // Finite: the exponent bits are not all ones.
  const auto expo = hn::Set(du, 0x7f800000u);
  auto worst = hn::Zero(du);
  size_t x = 0;
  const size_t len = static_cast<size_t>(n);
  for (; x + N <= len; x += N) {
    hn::Vec<decltype(df)> vr, vg, vb;
    hn::LoadInterleaved3(df, src + 3 * x, vr, vg, vb);
    hn::StoreU(vr, df, r + x);
    hn::StoreU(vg, df, g + x);
    hn::StoreU(vb, df, b + x);
    worst = hn::Max(worst, hn::And(hn::BitCast(du, vr), expo));
    worst = hn::Max(worst, hn::And(hn::BitCast(du, vg), expo));
    worst = hn::Max(worst, hn::And(hn::BitCast(du, vb), expo));
  }
  uint32_t w = hn::GetLane(hn::MaxOfLanes(du, worst));
  for (; x < len; ++x) {
    const float v[3] = {src[3 * x], src[3 * x + 1], src[3 * x + 2]};
    r[x] = v[0];
    g[x] = v[1];
    b[x] = v[2];
    for (const float f : v) {
      uint32_t bits;
      std::memcpy(&bits, &f, sizeof bits);
      w = std::max(w, bits & 0x7f800000u);
    }
  }
  return w != 0x7f800000u;
}

}  // namespace pelorin::imgproc::detail::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace pelorin::imgproc::detail {

HWY_EXPORT(AreaRowPlanarKernel);
HWY_EXPORT(SplitRowKernel);

void AreaRowPlanar(const float* const* planes, int nrows, const double* wy, const int* c0, const double* wxT, int taps,
                   const AreaSpan* spans, const double* wx, int n, float* out) {
  HWY_DYNAMIC_DISPATCH(AreaRowPlanarKernel)(planes, nrows, wy, c0, wxT, taps, spans, wx, n, out);
}

bool SplitRow(const float* src, int n, float* r, float* g, float* b) {
  return HWY_DYNAMIC_DISPATCH(SplitRowKernel)(src, n, r, g, b);
}

}  // namespace pelorin::imgproc::detail
#endif  // HWY_ONCE
