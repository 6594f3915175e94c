#include "imgproc/grainrows.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "base/testing/simd.h"
#include "imgproc/inpaint.h"
#include "imgproc/logs.h"

namespace pelorin::imgproc::detail {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// The exact residuals of one window (75 samples in window order), as the
// grain curve defines them: floored logs, each channel's float sum in
// order, centre less mean, and the mean of the three signed residuals.
std::array<float, 4> exactOf(const std::array<float, 75>& v) {
  float ln[75], S[3] = {0, 0, 0};
  for (int k = 0; k < 75; ++k) {
    ln[k] = flooredLog(v[size_t(k)], 1e-6);
    S[k % 3] += ln[k];
  }
  std::array<float, 4> d{};
  float w = 0;
  for (int c = 0; c < 3; ++c) {
    const float e = ln[36 + c] - S[c] / 25;
    d[size_t(c)] = std::fabs(e);
    w = w + e / 3;
  }
  d[3] = std::fabs(w);
  return d;
}

// Every target's approximate residuals lie within their bound of the exact
// ones, over windows of film-like light (fine grain, 8-bit levels), light
// around 1 (logarithms near 0), below the floor, negative and -infinity
// (floored), bright up to 2^60, and mixtures of all; windows holding NaN,
// +infinity or light above 2^60 are flagged wide, and only they. The bound
// stays small enough to be of use (under 1e-4 where light lies within
// [1e-6, 1e3]).
TEST(WindowResiduals, EveryTargetIsWithinItsBoundOfTheExactResiduals) {
  struct Kind {
    std::string name;
    float lo, hi;        // light drawn log-uniformly in [lo, hi]
    float odd = 0;       // if set: one sample of the window replaced by it
    bool wide = false;   // whether the window is out of the approximation's reach
    bool levels = false; // 8-bit levels
  };
  const std::vector<Kind> kinds = {
      {"grain", 0.1f, 0.12f},
      {"8-bit levels", 0.05f, 0.9f, 0, false, true},
      {"around 1", 0.999f, 1.001f},
      {"under the floor", 1e-9f, 2e-6f},
      {"dark to bright", 1e-6f, 1e3f},
      {"very bright", 1e15f, 1e18f},
      {"zero sample", 0.1f, 0.2f, 0.0f},
      {"negative sample", 0.1f, 0.2f, -3.0f},
      {"-infinity", 0.1f, 0.2f, -kInf},
      {"NaN", 0.1f, 0.2f, std::numeric_limits<float>::quiet_NaN(), true},
      {"+infinity", 0.1f, 0.2f, kInf, true},
      {"above 2^60", 0.1f, 0.2f, 0x1p61f, true},
  };
  // Windows per call: not a whole number of vectors, spanning more than
  // one of the kernel's chunks of 128 centres.
  constexpr size_t kCount = 3 * kResidualLanes - 3;
  const size_t kStride = ResidualStride(kCount);
  // The windows side by side on a picture 5 rows tall, at uneven gaps:
  // window q centred on column 7q + 2 + q%3 of row 2, the gaps holding
  // light no window may read (NaN).
  constexpr size_t kRow = 21 * kCount + 12;  // floats per picture row
  std::vector<float> pix(5 * kRow, std::numeric_limits<float>::quiet_NaN());
  std::vector<int> xs(kCount);
  std::vector<std::array<float, 75>> windows(kCount);
  std::vector<uint8_t> wantWide(kCount);
  normalSource z(11);
  for (size_t q = 0; q < kCount; ++q) {
    const Kind& k = kinds[q % kinds.size()];
    for (size_t s = 0; s < 75; ++s) {
      const double u = 0.5 + 0.5 * std::erf(z.Next() / std::sqrt(2.0));  // uniform in (0, 1)
      float v = float(std::exp(std::log(double(k.lo)) + u * (std::log(double(k.hi)) - std::log(double(k.lo)))));
      if (k.levels) v = std::round(v * 255) / 255;
      windows[q][s] = v;
    }
    if (k.odd != 0 || k.name == "zero sample") windows[q][size_t(q * 7 % 75)] = k.odd;
    wantWide[q] = uint8_t(k.wide);
    xs[q] = int(7 * q + 2 + q % 3);
    for (size_t s = 0; s < 75; ++s) pix[(s / 15) * kRow + 3 * size_t(xs[q] - 2) + s % 15] = windows[q][s];
  }

  const auto targets = base::testing::SimdTargets();
  ASSERT_FALSE(targets.empty());
  for (const auto& t : targets) {
    base::testing::ForceSimdTarget force(t.bits);
    std::vector<float> d0(kStride), d1(kStride), d2(kStride), d3(kStride), bound(kStride);
    std::vector<uint8_t> wide(kStride, 7);
    std::vector<float> scratch(10 * kStride);
    float* const d[4] = {d0.data(), d1.data(), d2.data(), d3.data()};
    WindowResiduals(pix.data(), kRow, 2, xs.data(), kCount, d, bound.data(), wide.data(), scratch.data());
    for (size_t q = 0; q < kCount; ++q) {
      const Kind& k = kinds[q % kinds.size()];
      ASSERT_EQ(wide[q], wantWide[q]) << t.name << ", " << k.name << ", window " << q;
      if (wide[q] != 0) continue;
      const std::array<float, 4> want = exactOf(windows[q]);
      ASSERT_TRUE(std::isfinite(bound[q]) && bound[q] > 0) << t.name << ", " << k.name;
      for (int j = 0; j < 4; ++j) {
        EXPECT_LE(std::fabs(double(d[j][q]) - double(want[size_t(j)])), double(bound[q]))
            << t.name << ", " << k.name << ", window " << q << ", residual " << j;
      }
      if (k.lo >= 1e-6f && k.hi <= 1e3f && k.odd == 0) {
        EXPECT_LT(bound[q], 1e-4f) << t.name << ", " << k.name;
      }
    }
  }
}

// Every target marks exactly the 32- and 64-pixel pieces holding a sample
// whose exponent is all ones (+infinity, -infinity, NaN), on rows shorter
// than a piece, a whole number of pieces and a ragged end, with the odd
// sample at a piece's first and last sample and in the ragged end.
TEST(MarkNonFinitePieces, EveryTargetMarksThePiecesWithAnInfinityOrNaN) {
  struct Case {
    int W, piece;
    std::vector<size_t> at;  // samples made non-finite, in turn +inf, NaN, -inf
  };
  const Case cases[] = {
      {1, 32, {}},          {1, 32, {2}},          {31, 32, {0}},           {32, 32, {95}},
      {33, 32, {96}},       {100, 32, {0, 97, 299}}, {257, 32, {95, 96, 770}}, {257, 64, {191, 192, 768}},
      {6000, 32, {17999}},  {6000, 32, {}},
  };
  const float odd[3] = {kInf, std::numeric_limits<float>::quiet_NaN(), -kInf};
  const auto targets = base::testing::SimdTargets();
  for (const Case& c : cases) {
    std::vector<float> row(size_t(3) * c.W, 0.25f);
    row[0] = std::numeric_limits<float>::max();  // largest finite: not marked
    for (size_t i = 0; i < c.at.size(); ++i) row[c.at[i]] = odd[i % 3];
    const int pieces = (c.W + c.piece - 1) / c.piece;
    std::vector<uint8_t> want(size_t(pieces), 0);
    for (size_t s : c.at) want[s / 3 / size_t(c.piece)] = 1;
    for (const auto& t : targets) {
      base::testing::ForceSimdTarget force(t.bits);
      std::vector<uint8_t> got(size_t(pieces) + 1, 9);
      MarkNonFinitePieces(row.data(), c.W, c.piece, got.data());
      EXPECT_EQ(got[size_t(pieces)], 9) << t.name << ": wrote past the pieces";
      got.pop_back();
      EXPECT_EQ(got, want) << t.name << ", W " << c.W << ", piece " << c.piece;
    }
  }
}

}  // namespace
}  // namespace pelorin::imgproc::detail
