#include "imgproc/logs.h"

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <limits>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "imgproc/logs.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>
#include <hwy/contrib/math/math-inl.h>

HWY_BEFORE_NAMESPACE();
namespace pelorin::imgproc::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// out[i] = float(log(max(in[i], floor))) (log2 when Base2) for i < n
// rounded down to whole vectors; answers how many were done. The candidate
// is taken from Highway's log (log2) in double and kept where its rounding
// is certain to be std::log's (std::log2's): the double lies more than
// 2^-40 of its size from a float rounding boundary and is not 0, and in[i]
// is a finite value above the floor. The other lanes of a vector (rare) go
// through the scalar reference. Each lane reads its input before writing
// its output, so out may be in. Highway's log may fuse multiplies and adds
// on some targets: its result is only a candidate checked here, so the bits
// kept are the scalar ones on every target.
template <bool Base2>
size_t flooredLogsOf(const float* in, float* out, size_t n, double floor) {
  const hn::ScalableTag<double> d;
  const hn::Rebind<float, decltype(d)> df;
  const size_t N = hn::Lanes(d);
  const auto lo = hn::Set(d, floor);
  const auto inf = hn::Set(d, std::numeric_limits<double>::infinity());
  const auto tiny = hn::Set(d, 0x1p-40);
  const auto one = hn::Set(d, 1.0);
  constexpr size_t kMaxLanes = HWY_MAX_BYTES / sizeof(double);
  HWY_ALIGN float candidate[kMaxLanes];
  HWY_ALIGN double keep[kMaxLanes];
  size_t i = 0;
  for (; i + N <= n; i += N) {
    const auto v = hn::PromoteTo(d, hn::LoadU(df, in + i));
    const auto a = Base2 ? hn::Log2(d, hn::Max(v, lo)) : hn::Log(d, hn::Max(v, lo));
    const auto e = hn::Mul(hn::Abs(a), tiny);
    const auto l = hn::DemoteTo(df, hn::Sub(a, e));
    const auto h = hn::DemoteTo(df, hn::Add(a, e));
    auto ok = hn::And(hn::Gt(v, lo), hn::Lt(v, inf));
    ok = hn::And(ok, hn::Ne(a, hn::Zero(d)));
    ok = hn::And(ok, hn::Eq(hn::PromoteTo(d, l), hn::PromoteTo(d, h)));
    if (hn::AllTrue(d, ok)) {
      hn::StoreU(l, df, out + i);
      continue;
    }
    hn::Store(l, df, candidate);
    hn::Store(hn::IfThenElseZero(ok, one), d, keep);
    for (size_t k = 0; k < N; ++k) {
      if (keep[k] != 0.0) {
        out[i + k] = candidate[k];
      } else {
        out[i + k] = Base2 ? flooredLog2(in[i + k], floor) : flooredLog(in[i + k], floor);
      }
    }
  }
  return i;
}

size_t flooredLogsVec(const float* in, float* out, size_t n, double floor) {
  return flooredLogsOf<false>(in, out, n, floor);
}

size_t flooredLog2sVec(const float* in, float* out, size_t n, double floor) {
  return flooredLogsOf<true>(in, out, n, floor);
}

}  // namespace pelorin::imgproc::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace pelorin::imgproc {

HWY_EXPORT(flooredLogsVec);
HWY_EXPORT(flooredLog2sVec);

void FlooredLogs(std::span<const float> in, std::span<float> out, double floor) {
  assert(in.size() == out.size());
  const size_t n = in.size();
  const size_t done = n == 0 ? 0 : HWY_DYNAMIC_DISPATCH(flooredLogsVec)(in.data(), out.data(), n, floor);
  for (size_t k = done; k < n; ++k) out[k] = flooredLog(in[k], floor);
}

void FlooredLog2s(std::span<const float> in, std::span<float> out, double floor) {
  assert(in.size() == out.size());
  const size_t n = in.size();
  const size_t done = n == 0 ? 0 : HWY_DYNAMIC_DISPATCH(flooredLog2sVec)(in.data(), out.data(), n, floor);
  for (size_t k = done; k < n; ++k) out[k] = flooredLog2(in[k], floor);
}

}  // namespace pelorin::imgproc
#endif
