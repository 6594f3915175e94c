// Compiled once per instruction set (Highway's foreach_target re-includes
// this file); the plain forms and the dispatch tables are compiled once.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "raw/crxlift.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <algorithm>
#include <cassert>

#include "raw/crxlift.h"

#ifndef PELORIN_RAW_CRXLIFT_PLAIN_ONCE
#define PELORIN_RAW_CRXLIFT_PLAIN_ONCE
namespace pelorin::raw::detail {
namespace {

// Wrapping 32-bit sums, formed in 64 bits and cut back (modular since C++20).
inline int32_t add(int64_t a, int64_t b) { return static_cast<int32_t>(a + b); }

void VerticalPlain(const int32_t* l0, const int32_t* l1, const int32_t* l2, const int32_t* E, int32_t* F, int32_t* G,
                   size_t n) {
  for (size_t x = 0; x < n; x++) {
    const int32_t d = add(l0[x], -static_cast<int64_t>(add(add(l2[x], l1[x]), 2) >> 2));
    F[x] = add(l1[x], add(d, E[x]) >> 1);
    G[x] = d;
  }
}

void HorizontalPlain(int32_t* O, const int32_t* L, const int32_t* H, size_t n) {
  for (size_t j = 0; j < n; j++) {
    const int32_t d = add(L[j], -static_cast<int64_t>(add(add(H[j], H[j + 1]), 2) >> 2));
    O[2 * j + 1] = add(H[j], add(O[2 * j], d) >> 1);
    O[2 * j + 2] = d;
  }
}

void ToSamplesPlain(const int32_t* v, size_t n, int32_t offset, int32_t hi, uint16_t* out) {
  for (size_t i = 0; i < n; i++) {
    out[i] = static_cast<uint16_t>(std::clamp<int64_t>(static_cast<int64_t>(offset) + v[i], 0, hi));
  }
}

}  // namespace
}  // namespace pelorin::raw::detail
#endif  // PELORIN_RAW_CRXLIFT_PLAIN_ONCE

HWY_BEFORE_NAMESPACE();
namespace pelorin::raw::detail::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Highway's Add and Sub on int32 lanes wrap, and ShiftRight is arithmetic:
// the plain form's operations lane by lane.
void VerticalSimd(const int32_t* l0, const int32_t* l1, const int32_t* l2, const int32_t* E, int32_t* F, int32_t* G,
                  size_t n) {
  const hn::ScalableTag<int32_t> d;
  const size_t N = hn::Lanes(d);
  const auto two = hn::Set(d, 2);
  size_t x = 0;
  for (; x + N <= n; x += N) {
    const auto b = hn::LoadU(d, l1 + x);
    const auto dv = hn::Sub(hn::LoadU(d, l0 + x), hn::ShiftRight<2>(hn::Add(hn::Add(hn::LoadU(d, l2 + x), b), two)));
    hn::StoreU(hn::Add(b, hn::ShiftRight<1>(hn::Add(dv, hn::LoadU(d, E + x)))), d, F + x);
    hn::StoreU(dv, d, G + x);
  }
  if (x < n) VerticalPlain(l0 + x, l1 + x, l2 + x, E + x, F + x, G + x, n - x);
}

// The first step is plain (its left value O[0] is given); from j = 1 on,
// O[2j] is d(j - 1), which the vector recomputes from the inputs one
// position back rather than carrying it across lanes.
void HorizontalSimd(int32_t* O, const int32_t* L, const int32_t* H, size_t n) {
  if (n == 0) return;
  HorizontalPlain(O, L, H, 1);
  const hn::ScalableTag<int32_t> d;
  const size_t N = hn::Lanes(d);
  const auto two = hn::Set(d, 2);
  size_t j = 1;
  for (; j + N <= n; j += N) {
    const auto h0 = hn::LoadU(d, H + j - 1);
    const auto h1 = hn::LoadU(d, H + j);
    const auto h2 = hn::LoadU(d, H + j + 1);
    const auto prev = hn::Sub(hn::LoadU(d, L + j - 1), hn::ShiftRight<2>(hn::Add(hn::Add(h0, h1), two)));
    const auto cur = hn::Sub(hn::LoadU(d, L + j), hn::ShiftRight<2>(hn::Add(hn::Add(h1, h2), two)));
    const auto odd = hn::Add(h1, hn::ShiftRight<1>(hn::Add(prev, cur)));
    hn::StoreInterleaved2(odd, cur, d, O + 2 * j + 1);
  }
  if (j < n) HorizontalPlain(O + 2 * j, L + j, H + j, n - j);
}

// Clamping v to [-offset, hi - offset] before adding keeps the sum inside
// 32 bits; the result then lies in 0..65535, where the saturating narrowing
// is exact.
void ToSamplesSimd(const int32_t* v, size_t n, int32_t offset, int32_t hi, uint16_t* out) {
  assert(offset >= 0 && offset <= hi && hi <= 65535);
  const hn::ScalableTag<int32_t> d;
  const hn::Rebind<uint16_t, decltype(d)> d16;
  const size_t N = hn::Lanes(d);
  const auto lo = hn::Set(d, -offset), top = hn::Set(d, hi - offset), off = hn::Set(d, offset);
  size_t i = 0;
  for (; i + N <= n; i += N) {
    const auto c = hn::Min(hn::Max(hn::LoadU(d, v + i), lo), top);
    hn::StoreU(hn::DemoteTo(d16, hn::Add(c, off)), d16, out + i);
  }
  if (i < n) ToSamplesPlain(v + i, n - i, offset, hi, out + i);
}

}  // namespace pelorin::raw::detail::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace pelorin::raw::detail {

HWY_EXPORT(VerticalSimd);
HWY_EXPORT(HorizontalSimd);
HWY_EXPORT(ToSamplesSimd);

namespace {

void VerticalDispatch(const int32_t* l0, const int32_t* l1, const int32_t* l2, const int32_t* E, int32_t* F, int32_t* G,
                      size_t n) {
  HWY_DYNAMIC_DISPATCH(VerticalSimd)(l0, l1, l2, E, F, G, n);
}

void HorizontalDispatch(int32_t* O, const int32_t* L, const int32_t* H, size_t n) {
  HWY_DYNAMIC_DISPATCH(HorizontalSimd)(O, L, H, n);
}

void ToSamplesDispatch(const int32_t* v, size_t n, int32_t offset, int32_t hi, uint16_t* out) {
  HWY_DYNAMIC_DISPATCH(ToSamplesSimd)(v, n, offset, hi, out);
}

}  // namespace

const CrxLiftKernels& CrxPlainLift() {
  static constexpr CrxLiftKernels k{VerticalPlain, HorizontalPlain, ToSamplesPlain};
  return k;
}

const CrxLiftKernels& CrxSimdLift() {
  static constexpr CrxLiftKernels k{VerticalDispatch, HorizontalDispatch, ToSamplesDispatch};
  return k;
}

}  // namespace pelorin::raw::detail
#endif  // HWY_ONCE
