#include "imgproc/grainrows.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "imgproc/grainrows.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>
#include <hwy/contrib/math/math-inl.h>

HWY_BEFORE_NAMESPACE();
namespace pelorin::imgproc::detail::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

void windowResidualsVec(const float* packed, size_t stride, float* const d[4], float* bound, uint8_t* wide) {
  const hn::ScalableTag<float> df;
  const size_t N = hn::Lanes(df);
  assert(stride % N == 0);  // kResidualLanes is a multiple of every x86 target's lanes
  const auto floor = hn::Set(df, 1e-6f);  // a float just under 1e-6: the gap is far inside the bound
  const auto big = hn::Set(df, 0x1p60f);
  const auto one = hn::Set(df, 1.0f);
  const auto zero = hn::Zero(df);
  const auto third = hn::Set(df, 3.0f);
  const auto n25 = hn::Set(df, 25.0f);
  // The approximation's error per logarithm relative to its size (twice
  // the 2^-22 it is held to), and a floor for logarithms near 0.
  const auto rel = hn::Set(df, 0x1p-21f);
  const auto tiny = hn::Set(df, 0x1p-40f);
  const auto sumRound = hn::Set(df, 0x1p-18f);  // 24 additions, two paths: 48 * 2^-24 < 2^-18
  const auto opRound = hn::Set(df, 0x1p-22f);   // one operation, two paths, with slack
  const auto mixRound = hn::Set(df, 0x1p-21f);  // three divisions and two additions, two paths
  HWY_ALIGN float wideLanes[HWY_MAX_BYTES / sizeof(float)];
  for (size_t q = 0; q < stride; q += N) {
    hn::Vec<decltype(df)> S[3] = {zero, zero, zero}, A[3] = {zero, zero, zero}, C[3] = {zero, zero, zero};
    auto out = zero;  // 1 in lanes with a sample the approximation does not cover
    for (int k = 0; k < 75; ++k) {
      const int c = k % 3;
      const auto v = hn::LoadU(df, packed + size_t(k) * stride + q);
      out = hn::Max(out, hn::IfThenZeroElse(hn::Le(v, big), one));
      const auto L = hn::Log(df, hn::Max(v, floor));
      S[c] = hn::Add(S[c], L);
      A[c] = hn::Add(A[c], hn::Abs(L));
      if (k >= 36 && k < 39) C[c] = L;
    }
    hn::Vec<decltype(df)> e[3], de[3];
    for (int c = 0; c < 3; ++c) {
      e[c] = hn::Sub(C[c], hn::Div(S[c], n25));
      // The sum's error: each logarithm's own plus the two paths' roundings
      // of partial sums no larger than T.
      const auto D = hn::Add(hn::Mul(A[c], rel), tiny);
      const auto T = hn::Add(A[c], D);
      const auto dS = hn::Add(D, hn::Mul(T, sumRound));
      // The mean's, with its division's rounding; the centre's logarithm's;
      // then the subtraction's rounding.
      const auto dq = hn::Div(hn::Add(dS, hn::Mul(T, opRound)), n25);
      const auto E1 = hn::Add(hn::Add(hn::Mul(hn::Abs(C[c]), rel), tiny), dq);
      de[c] = hn::Add(E1, hn::Mul(hn::Add(hn::Abs(e[c]), E1), opRound));
      hn::StoreU(hn::Abs(e[c]), df, d[c] + q);
    }
    const auto w = hn::Add(hn::Add(hn::Div(e[0], third), hn::Div(e[1], third)), hn::Div(e[2], third));
    hn::StoreU(hn::Abs(w), df, d[3] + q);
    const auto sumDe = hn::Add(hn::Add(de[0], de[1]), de[2]);
    const auto sumE = hn::Add(hn::Add(hn::Abs(e[0]), hn::Abs(e[1])), hn::Abs(e[2]));
    const auto dw = hn::Add(hn::Div(sumDe, third), hn::Mul(hn::Add(sumE, sumDe), mixRound));
    const auto b = hn::Max(hn::Max(de[0], de[1]), hn::Max(de[2], dw));
    hn::StoreU(hn::Add(b, b), df, bound + q);
    hn::Store(out, df, wideLanes);
    for (size_t k = 0; k < N; ++k) wide[q + k] = uint8_t(wideLanes[k] != 0.0f);
  }
}

void markNonFinitePiecesVec(const float* row, int W, int piece, uint8_t* out) {
  const hn::ScalableTag<float> df;
  const hn::RebindToUnsigned<decltype(df)> du;
  const size_t N = hn::Lanes(df);
  const auto exp = hn::Set(du, 0x7f800000u);
  const int pieces = (W + piece - 1) / piece;
  for (int b = 0; b < pieces; ++b) {
    const size_t len = size_t(3) * size_t(std::min(W, (b + 1) * piece) - b * piece);
    const float* s = row + size_t(b) * piece * 3;
    auto any = hn::Zero(du);
    size_t k = 0;
    for (; k + N <= len; k += N) any = hn::Or(any, hn::VecFromMask(du, hn::Eq(hn::And(hn::BitCast(du, hn::LoadU(df, s + k)), exp), exp)));
    bool found = !hn::AllTrue(du, hn::Eq(any, hn::Zero(du)));
    for (; k < len && !found; ++k) {
      uint32_t bits;
      std::memcpy(&bits, s + k, 4);
      found = (bits & 0x7f800000u) == 0x7f800000u;
    }
    out[b] = uint8_t(found);
  }
}

}  // namespace pelorin::imgproc::detail::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace pelorin::imgproc::detail {

HWY_EXPORT(windowResidualsVec);
HWY_EXPORT(markNonFinitePiecesVec);

void WindowResiduals(const float* packed, size_t stride, float* const d[4], float* bound, uint8_t* wide) {
  assert(stride % kResidualLanes == 0);
  if (stride == 0) return;
  HWY_DYNAMIC_DISPATCH(windowResidualsVec)(packed, stride, d, bound, wide);
}

void MarkNonFinitePieces(const float* row, int W, int piece, uint8_t* out) {
  assert(piece > 0 && piece % 32 == 0);
  if (W <= 0) return;
  HWY_DYNAMIC_DISPATCH(markNonFinitePiecesVec)(row, W, piece, out);
}

}  // namespace pelorin::imgproc::detail
#endif
