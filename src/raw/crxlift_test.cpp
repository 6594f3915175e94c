#include "raw/crxlift.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/testing/simd.h"

namespace pelorin::raw::detail {
namespace {

using base::testing::ForceSimdTarget;
using base::testing::SimdTargets;

// Inputs of one kind: samples a decoder produces (small), any 32-bit value
// (sums wrap), and the extremes alone (every shift and wrap at its edge).
enum class kind { small, any, extremes };

std::vector<int32_t> samples(kind k, size_t n, std::mt19937& rng) {
  std::vector<int32_t> v(n);
  std::uniform_int_distribution<int32_t> small(-70000, 70000);
  std::uniform_int_distribution<int32_t> any(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  constexpr int32_t kEdges[] = {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min() + 1, -3, -2,
                                -1, 0, 1, 2, std::numeric_limits<int32_t>::max() - 1,
                                std::numeric_limits<int32_t>::max()};
  for (int32_t& s : v) {
    switch (k) {
      case kind::small: s = small(rng); break;
      case kind::any: s = any(rng); break;
      case kind::extremes: s = kEdges[rng() % std::size(kEdges)]; break;
    }
  }
  return v;
}

// Every compiled instruction set against the plain loops, byte for byte,
// at every length up to a few vectors (every tail) and one long line.
// Inputs are sized exactly, so a read past them shows under ASan.
TEST(CrxLift, EveryTargetGivesThePlainBits) {
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 70; n++) lengths.push_back(n);
  lengths.push_back(1501);
  for (const auto& target : SimdTargets()) {
    ForceSimdTarget force(target.bits);
    std::mt19937 rng(35);
    for (const kind k : {kind::small, kind::any, kind::extremes}) {
      for (const size_t n : lengths) {
        const std::string what = target.name + " kind " + std::to_string(static_cast<int>(k)) + " n " +
                                 std::to_string(n);
        {
          const auto l0 = samples(k, n, rng), l1 = samples(k, n, rng), l2 = samples(k, n, rng),
                     E = samples(k, n, rng);
          std::vector<int32_t> F0(n), G0(n), F(n), G(n);
          CrxPlainLift().vertical(l0.data(), l1.data(), l2.data(), E.data(), F0.data(), G0.data(), n);
          CrxSimdLift().vertical(l0.data(), l1.data(), l2.data(), E.data(), F.data(), G.data(), n);
          ASSERT_EQ(F, F0) << what;
          ASSERT_EQ(G, G0) << what;
        }
        {
          const auto L = samples(k, n, rng), H = samples(k, n + 1, rng);
          std::vector<int32_t> O0(2 * n + 1), O(2 * n + 1);
          O0[0] = O[0] = samples(k, 1, rng)[0];
          CrxPlainLift().horizontal(O0.data(), L.data(), H.data(), n);
          CrxSimdLift().horizontal(O.data(), L.data(), H.data(), n);
          ASSERT_EQ(O, O0) << what;
        }
        // Sample ranges of 1, 10, 14 and 16 bits.
        for (const int bits : {1, 10, 14, 16}) {
          const auto v = samples(k, n, rng);
          std::vector<uint16_t> out0(n), out(n);
          const int32_t offset = 1 << (bits - 1), hi = (1 << bits) - 1;
          CrxPlainLift().toSamples(v.data(), n, offset, hi, out0.data());
          CrxSimdLift().toSamples(v.data(), n, offset, hi, out.data());
          ASSERT_EQ(out, out0) << what << " bits " << bits;
        }
      }
    }
  }
}

// The plain loops against the lifting steps written out in 64-bit
// arithmetic and cut to 32 bits, on a few hand-picked values.
TEST(CrxLift, PlainStepsAreTheWrappedLifting) {
  auto wrap = [](int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); };
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max(), kMin = std::numeric_limits<int32_t>::min();
  const std::vector<int32_t> l0 = {10, -7, kMax, kMin, 0}, l1 = {3, 5, kMax, kMin, -1}, l2 = {5, -9, 1, -1, -1},
                             E = {1, 2, kMax, kMin, 3};
  std::vector<int32_t> F(5), G(5);
  CrxPlainLift().vertical(l0.data(), l1.data(), l2.data(), E.data(), F.data(), G.data(), 5);
  for (size_t x = 0; x < 5; x++) {
    const int32_t d = wrap(int64_t{l0[x]} - (wrap(int64_t{l1[x]} + l2[x] + 2) >> 2));
    EXPECT_EQ(G[x], d) << x;
    EXPECT_EQ(F[x], wrap(int64_t{l1[x]} + (wrap(int64_t{d} + E[x]) >> 1))) << x;
  }
  // Horizontal: O[0] = 4, then two steps.
  const int32_t L[] = {20, kMax}, H[] = {3, 5, kMax};
  int32_t O[5] = {4};
  CrxPlainLift().horizontal(O, L, H, 2);
  const int32_t d0 = 20 - ((3 + 5 + 2) >> 2);
  const int32_t d1 = wrap(int64_t{kMax} - (wrap(int64_t{5} + kMax + 2) >> 2));
  EXPECT_EQ(O[1], 3 + ((4 + d0) >> 1));
  EXPECT_EQ(O[2], d0);
  EXPECT_EQ(O[3], wrap(5 + (wrap(int64_t{d0} + d1) >> 1)));
  EXPECT_EQ(O[4], d1);
  // Samples: offset 8192 and top 16383, values beyond both ends and beyond
  // 32 bits once offset.
  const int32_t v[] = {kMin, -8193, -8192, -1, 0, 8191, 8192, kMax};
  uint16_t out[8];
  CrxPlainLift().toSamples(v, 8, 8192, 16383, out);
  EXPECT_EQ(std::vector<uint16_t>(out, out + 8), (std::vector<uint16_t>{0, 0, 0, 8191, 8192, 16383, 16383, 16383}));
}

}  // namespace
}  // namespace pelorin::raw::detail
