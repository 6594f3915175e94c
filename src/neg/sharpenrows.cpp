// Vectorised luminance and unsharp mask rows (see sharpenrows.h). Compiled
// once per Highway target (foreach_target includes this file again for
// each); the part under HWY_ONCE is compiled once. Only +, -, *, / and
// comparisons of floats, in the plain loop's order, multiply and add apart:
// every target gives the plain loop's bits.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "neg/sharpenrows.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "neg/luma-inl.h"
#include "neg/sharpenrows.h"

HWY_BEFORE_NAMESPACE();
namespace pelorin::neg {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using VF = hn::Vec<DF>;

void Luma(const float* s, float* y, size_t n) {
  const DF d;
  const size_t N = hn::Lanes(d);
  size_t i = 0;
  for (; i + N <= n; i += N) {
    VF r, g, b;
    hn::LoadInterleaved3(d, s + 3 * i, r, g, b);
    hn::StoreU(LumaOf(d, r, g, b), d, y + i);
  }
  for (; i < n; ++i) y[i] = neg::LumaOf(s[3 * i], s[3 * i + 1], s[3 * i + 2]);
}

size_t Interior(float* row, const float* up, const float* mid, const float* dn, size_t x0, size_t x1, float a) {
  const DF d;
  const size_t N = hn::Lanes(d);
  const VF va = hn::Set(d, a);
  const VF half = hn::Set(d, 0.5f);
  const VF two = hn::Set(d, 2.0f);
  size_t x = x0;
  for (; x + N <= x1; x += N) {
    const VF v = hn::LoadU(d, mid + x);
    const VF s1 = hn::Add(hn::Add(hn::Add(hn::LoadU(d, up + x), hn::LoadU(d, dn + x)), hn::LoadU(d, mid + x - 1)),
                          hn::LoadU(d, mid + x + 1));
    const VF s2 = hn::Add(hn::Add(hn::Add(hn::LoadU(d, up + x - 1), hn::LoadU(d, up + x + 1)), hn::LoadU(d, dn + x - 1)),
                          hn::LoadU(d, dn + x + 1));
    // The weights sum to 8: * 0.125 is that division, exactly.
    const VF m = hn::Mul(hn::Add(hn::Add(hn::Mul(two, v), s1), hn::Mul(half, s2)), hn::Set(d, 0.125f));
    VF f = hn::Div(hn::Add(v, hn::Mul(hn::Sub(v, m), va)), v);
    // The plain loop's ifs: NaN passes both.
    f = hn::IfThenElse(hn::Lt(f, half), half, f);
    f = hn::IfThenElse(hn::Gt(f, two), two, f);
    const auto on = hn::Gt(v, hn::Set(d, 1e-6f));
    float* p = row + 3 * x;
    VF r, g, b;
    hn::LoadInterleaved3(d, p, r, g, b);
    r = hn::IfThenElse(on, hn::Mul(r, f), r);
    g = hn::IfThenElse(on, hn::Mul(g, f), g);
    b = hn::IfThenElse(on, hn::Mul(b, f), b);
    hn::StoreInterleaved3(r, g, b, d, p);
  }
  return x;
}

}  // namespace HWY_NAMESPACE
}  // namespace pelorin::neg
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace pelorin::neg {

HWY_EXPORT(Luma);
HWY_EXPORT(Interior);

void LumaPixels(const float* s, float* y, size_t n) { HWY_DYNAMIC_DISPATCH(Luma)(s, y, n); }

size_t SharpenInterior(float* row, const float* up, const float* mid, const float* dn, size_t x0, size_t x1,
                       float a) {
  return HWY_DYNAMIC_DISPATCH(Interior)(row, up, mid, dn, x0, x1, a);
}

}  // namespace pelorin::neg
#endif  // HWY_ONCE
