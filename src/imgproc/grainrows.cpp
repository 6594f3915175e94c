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

// Window centres handled per chunk, and the samples a chunk's windows
// span at most (5 pixels more than its centres, 3 samples each), rounded
// up to whole vectors of any target.
constexpr size_t kChunkPixels = 128;
constexpr size_t kChunkSpan = (3 * (kChunkPixels + 4) + kResidualLanes - 1) / kResidualLanes * kResidualLanes;

void windowResidualsVec(const float* pix, size_t rowFloats, int y, const int* xs, size_t count, float* const d[4],
                        float* bound, uint8_t* wide, float* scratch) {
  const hn::ScalableTag<float> df;
  const size_t N = hn::Lanes(df);
  const size_t stride = (count + kResidualLanes - 1) / kResidualLanes * kResidualLanes;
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
  const auto sumRound = hn::Set(df, 0x1p-18f);  // 24 additions in any order, two paths: 48 * 2^-24 < 2^-18
  const auto opRound = hn::Set(df, 0x1p-22f);   // one operation, two paths, with slack
  const auto mixRound = hn::Set(df, 0x1p-21f);  // three divisions and two additions, two paths

  // Per window, stride floats each: the sums of the logarithms of each
  // channel (S), of their sizes (A), the centre's logarithms (C) and the
  // count of samples out of reach (F).
  float* const wS = scratch;
  float* const wA = scratch + 3 * stride;
  float* const wC = scratch + 6 * stride;
  float* const wF = scratch + 9 * stride;
  std::fill(scratch, scratch + 10 * stride, 0.0f);

  // Chunk by chunk of window centres, sample by sample along the rows: per
  // sample column the sums over the five rows, then over five pixels.
  const float* rows[5];
  for (int j = 0; j < 5; ++j) rows[j] = pix + size_t(y - 2 + j) * rowFloats;
  HWY_ALIGN float cS[kChunkSpan + kResidualLanes], cA[kChunkSpan + kResidualLanes],
      cF[kChunkSpan + kResidualLanes], cC[kChunkSpan + kResidualLanes];
  HWY_ALIGN float tail[5][kResidualLanes];
  for (size_t qa = 0; qa < count;) {
    size_t qb = qa;
    while (qb < count && size_t(xs[qb] - xs[qa]) < kChunkPixels) ++qb;
    const size_t lo = size_t(xs[qa] - 2) * 3, n = size_t(xs[qb - 1] + 3) * 3 - lo;
    for (size_t s = 0; s < n; s += N) {
      auto S = zero, A = zero, F = zero, C = zero;
      for (int j = 0; j < 5; ++j) {
        hn::Vec<decltype(df)> v;
        if (s + N <= n) {
          v = hn::LoadU(df, rows[j] + lo + s);
        } else {
          // The last, partial vector: the rest of the lanes read 1 (log 0).
          std::fill_n(tail[j], N, 1.0f);
          std::copy_n(rows[j] + lo + s, n - s, tail[j]);
          v = hn::Load(df, tail[j]);
        }
        F = hn::Add(F, hn::IfThenZeroElse(hn::Le(v, big), one));
        const auto L = hn::Log(df, hn::Max(v, floor));
        S = hn::Add(S, L);
        A = hn::Add(A, hn::Abs(L));
        if (j == 2) C = L;
      }
      hn::Store(S, df, cS + s);
      hn::Store(A, df, cA + s);
      hn::Store(F, df, cF + s);
      hn::Store(C, df, cC + s);
    }
    for (size_t q = qa; q < qb; ++q) {
      const size_t o = size_t(xs[q] - 2) * 3 - lo;
      float f = 0;
      for (size_t c = 0; c < 3; ++c) {
        const size_t k = o + c;
        wS[c * stride + q] = ((cS[k] + cS[k + 3]) + (cS[k + 6] + cS[k + 9])) + cS[k + 12];
        wA[c * stride + q] = ((cA[k] + cA[k + 3]) + (cA[k + 6] + cA[k + 9])) + cA[k + 12];
        wC[c * stride + q] = cC[k + 6];
        f += ((cF[k] + cF[k + 3]) + (cF[k + 6] + cF[k + 9])) + cF[k + 12];
      }
      wF[q] = f;
    }
    qa = qb;
  }

  HWY_ALIGN float wideLanes[HWY_MAX_BYTES / sizeof(float)];
  for (size_t q = 0; q < stride; q += N) {
    hn::Vec<decltype(df)> e[3], de[3];
    for (size_t c = 0; c < 3; ++c) {
      const auto S = hn::LoadU(df, wS + c * stride + q), A = hn::LoadU(df, wA + c * stride + q);
      const auto C = hn::LoadU(df, wC + c * stride + q);
      e[c] = hn::Sub(C, hn::Div(S, n25));
      // The sum's error: each logarithm's own plus the two paths' roundings
      // of partial sums no larger than T.
      const auto D = hn::Add(hn::Mul(A, rel), tiny);
      const auto T = hn::Add(A, D);
      const auto dS = hn::Add(D, hn::Mul(T, sumRound));
      // The mean's, with its division's rounding; the centre's logarithm's;
      // then the subtraction's rounding.
      const auto dq = hn::Div(hn::Add(dS, hn::Mul(T, opRound)), n25);
      const auto E1 = hn::Add(hn::Add(hn::Mul(hn::Abs(C), rel), tiny), dq);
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
    hn::Store(hn::LoadU(df, wF + q), df, wideLanes);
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

void WindowResiduals(const float* pix, size_t rowFloats, int y, const int* xs, size_t count, float* const d[4],
                     float* bound, uint8_t* wide, float* scratch) {
  if (count == 0) return;
  HWY_DYNAMIC_DISPATCH(windowResidualsVec)(pix, rowFloats, y, xs, count, d, bound, wide, scratch);
}

void MarkNonFinitePieces(const float* row, int W, int piece, uint8_t* out) {
  assert(piece > 0 && piece % 32 == 0);
  if (W <= 0) return;
  HWY_DYNAMIC_DISPATCH(markNonFinitePiecesVec)(row, W, piece, out);
}

}  // namespace pelorin::imgproc::detail
#endif
