// The unsharp mask's luminance, 0.2126 R + 0.7152 G + 0.0722 B of linear
// output, as one vector helper for every kernel that makes it (the
// luminance rows of sharpenrows.cpp, the converter of convertrows.cpp as it
// writes its pixels). Included once per Highway target by those files
// (the usual per-target include guard); LumaOf in sharpenrows.h is the
// plain loop's, with the same operations in the same order.
#if defined(PELORIN_NEG_LUMA_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef PELORIN_NEG_LUMA_INL_H_
#undef PELORIN_NEG_LUMA_INL_H_
#else
#define PELORIN_NEG_LUMA_INL_H_
#endif

#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace pelorin::neg {
namespace HWY_NAMESPACE {

template <class D>
HWY_INLINE hwy::HWY_NAMESPACE::Vec<D> LumaOf(D d, hwy::HWY_NAMESPACE::Vec<D> r, hwy::HWY_NAMESPACE::Vec<D> g,
                                             hwy::HWY_NAMESPACE::Vec<D> b) {
  namespace hn = hwy::HWY_NAMESPACE;
  return hn::Add(hn::Add(hn::Mul(hn::Set(d, 0.2126f), r), hn::Mul(hn::Set(d, 0.7152f), g)),
                 hn::Mul(hn::Set(d, 0.0722f), b));
}

}  // namespace HWY_NAMESPACE
}  // namespace pelorin::neg
HWY_AFTER_NAMESPACE();

#endif  // PELORIN_NEG_LUMA_INL_H_
