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

// out[i] = float(log(max(in[i], floor))) taken from Highway's log in
// double, for i < n rounded down to whole vectors; redo[i] = 1 where that
// rounding is not certain to be std::log's (the double lies within 2^-40
// of its size from a float rounding boundary, or is 0), or where in[i] is
// not a finite value above the floor; 0 elsewhere. Answers how many were done.
// Highway's log may fuse multiplies and adds on some targets: its result is
// only a candidate checked here, so the bits kept are the scalar ones on
// every target.
size_t candidateLogs(const float* in, float* out, double* redo, size_t n, double floor) {
  const hn::ScalableTag<double> d;
  const hn::Rebind<float, decltype(d)> df;
  const size_t N = hn::Lanes(d);
  const auto lo = hn::Set(d, floor);
  const auto inf = hn::Set(d, std::numeric_limits<double>::infinity());
  const auto tiny = hn::Set(d, 0x1p-40);
  const auto one = hn::Set(d, 1.0);
  size_t i = 0;
  for (; i + N <= n; i += N) {
    const auto v = hn::PromoteTo(d, hn::LoadU(df, in + i));
    const auto a = hn::Log(d, hn::Max(v, lo));
    const auto e = hn::Mul(hn::Abs(a), tiny);
    const auto l = hn::DemoteTo(df, hn::Sub(a, e));
    const auto h = hn::DemoteTo(df, hn::Add(a, e));
    auto ok = hn::And(hn::Gt(v, lo), hn::Lt(v, inf));
    ok = hn::And(ok, hn::Ne(a, hn::Zero(d)));
    ok = hn::And(ok, hn::Eq(hn::PromoteTo(d, l), hn::PromoteTo(d, h)));
    hn::StoreU(l, df, out + i);
    hn::StoreU(hn::IfThenZeroElse(ok, one), d, redo + i);
  }
  return i;
}

}  // namespace pelorin::imgproc::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace pelorin::imgproc {

HWY_EXPORT(candidateLogs);

void FlooredLogs(std::span<const float> in, std::span<float> out, double floor) {
  assert(in.size() == out.size());
  constexpr size_t kBlock = 256;
  double redo[kBlock];
  float candidate[kBlock];
  const float* src = in.data();
  float* dst = out.data();
  for (size_t b = 0; b < in.size(); b += kBlock) {
    const size_t n = std::min(kBlock, in.size() - b);
    const size_t done = HWY_DYNAMIC_DISPATCH(candidateLogs)(src + b, candidate, redo, n, floor);
    for (size_t k = 0; k < n; ++k) dst[b + k] = k < done && redo[k] == 0.0 ? candidate[k] : flooredLog(src[b + k], floor);
  }
}

}  // namespace pelorin::imgproc
#endif
