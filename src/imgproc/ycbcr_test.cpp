#include "imgproc/ycbcr.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/testing/simd.h"
#include "imgproc/jpegdec.h"

namespace pelorin::imgproc {
namespace {

// Y, Cb, Cr triples, on every instruction set this build has and this
// processor runs, give color3's R, G, B looked up in the table: the clip at
// both ends included. Rows of 256 pixels (every Y) for every Cb and every
// third Cr plus the Cr values at the ends and the middle, then short runs at
// odd addresses for the tails.
TEST(YCbCr, EveryTargetMatchesColor3) {
  std::vector<float> lin(256);
  for (int i = 0; i < 256; ++i) lin[static_cast<size_t>(i)] = static_cast<float>(i) * 0.75f + 0.125f;
  auto want = [&](uint8_t y, uint8_t cb, uint8_t cr, int k) { return lin[color3(y, cb, cr)[static_cast<size_t>(k)]]; };
  std::vector<uint8_t> ys(257), cbs(257), crs(257);
  for (int i = 0; i < 256; ++i) ys[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  const auto targets = base::testing::SimdTargets();
  ASSERT_FALSE(targets.empty());
  for (const auto& t : targets) {
    SCOPED_TRACE(t.name);
    base::testing::ForceSimdTarget force(t.bits);
    std::vector<float> out(3 * 256 + 1);
    for (int cb = 0; cb < 256; ++cb) {
      for (int cr = 0; cr < 256; ++cr) {
        if (cr % 3 != 0 && cr > 3 && cr < 252 && (cr < 124 || cr > 132)) continue;
        std::fill(cbs.begin(), cbs.end(), static_cast<uint8_t>(cb));
        std::fill(crs.begin(), crs.end(), static_cast<uint8_t>(cr));
        detail::YCbCrToLinear(ys.data(), cbs.data(), crs.data(), 256, 1, lin.data(), out.data());
        for (int y = 0; y < 256; ++y) {
          for (int k = 0; k < 3; ++k) {
            const float w = want(static_cast<uint8_t>(y), static_cast<uint8_t>(cb), static_cast<uint8_t>(cr), k);
            ASSERT_EQ(std::bit_cast<uint32_t>(out[static_cast<size_t>(3 * y + k)]), std::bit_cast<uint32_t>(w))
                << "Y " << y << " Cb " << cb << " Cr " << cr << " channel " << k;
          }
        }
      }
    }
    // Tails: n = 0..40 from an odd start; the float after the run stays.
    for (size_t i = 0; i < 257; ++i) {
      cbs[i] = static_cast<uint8_t>(i * 37);
      crs[i] = static_cast<uint8_t>(255 - i * 11);
    }
    for (size_t n = 0; n <= 40; ++n) {
      std::vector<float> o(3 * n + 1, -1.0f);
      detail::YCbCrToLinear(ys.data() + 1, cbs.data() + 1, crs.data() + 1, n, 1, lin.data(), o.data());
      for (size_t i = 0; i < n; ++i) {
        for (int k = 0; k < 3; ++k) ASSERT_EQ(o[3 * i + k], want(ys[1 + i], cbs[1 + i], crs[1 + i], k)) << n << " " << i;
      }
      EXPECT_EQ(o[3 * n], -1.0f) << n;
    }
  }
}

// Subsampled chroma read in place: pixel i takes chroma sample i / step,
// for steps 1, 2, 3 and 4, rows of every length 0..130 from an odd start,
// on every instruction set. The chroma rows end right after their last
// sample (heap blocks of their own, so a read past it is caught by the
// sanitizers), and the float after the output stays.
TEST(YCbCr, SubsampledChromaOnEveryTarget) {
  std::vector<float> lin(256);
  for (int i = 0; i < 256; ++i) lin[static_cast<size_t>(i)] = static_cast<float>(i) * 0.5f + 0.25f;
  const auto targets = base::testing::SimdTargets();
  ASSERT_FALSE(targets.empty());
  for (const auto& t : targets) {
    SCOPED_TRACE(t.name);
    base::testing::ForceSimdTarget force(t.bits);
    for (const int step : {1, 2, 3, 4}) {
      for (size_t n = 0; n <= 130; ++n) {
        const size_t cn = (n + static_cast<size_t>(step) - 1) / static_cast<size_t>(step);
        std::vector<uint8_t> ys(n + 1);
        auto cbs = std::make_unique<uint8_t[]>(cn + 1);
        auto crs = std::make_unique<uint8_t[]>(cn + 1);
        for (size_t i = 0; i < n + 1; ++i) ys[i] = static_cast<uint8_t>(i * 53 + 7);
        for (size_t i = 0; i < cn + 1; ++i) {
          cbs[i] = static_cast<uint8_t>(i * 89 + 3);
          crs[i] = static_cast<uint8_t>(250 - i * 41);
        }
        std::vector<float> o(3 * n + 1, -1.0f);
        detail::YCbCrToLinear(ys.data() + 1, cbs.get() + 1, crs.get() + 1, n, step, lin.data(), o.data());
        for (size_t i = 0; i < n; ++i) {
          const auto rgb = color3(ys[1 + i], cbs[1 + i / static_cast<size_t>(step)], crs[1 + i / static_cast<size_t>(step)]);
          for (int k = 0; k < 3; ++k) {
            ASSERT_EQ(std::bit_cast<uint32_t>(o[3 * i + static_cast<size_t>(k)]),
                      std::bit_cast<uint32_t>(lin[rgb[static_cast<size_t>(k)]]))
                << "step " << step << ", " << n << " pixels, pixel " << i << " channel " << k;
          }
        }
        EXPECT_EQ(o[3 * n], -1.0f) << "step " << step << ", " << n << " pixels";
      }
    }
  }
}

}  // namespace
}  // namespace pelorin::imgproc
