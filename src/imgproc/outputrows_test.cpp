#include "imgproc/outputrows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "base/testing/simd.h"
#include "imgproc/encode.h"
#include "imgproc/writers.h"

namespace pelorin::imgproc::detail {
namespace {

// Every compiled target encodes pixels into each output space with the
// scalar step's bits: values spread over and beyond [0, 1], the curve's
// sample points and their neighbours, 0, -0, 1, the floats around 1,
// subnormals, infinities and NaN, in place and into another buffer, for
// lengths that are and are not multiples of the lane count.
// Encoded samples: spread over and beyond [0, 1], the curve's sample points
// and their neighbours, the 8-bit steps and their halves with neighbours,
// 0, -0, 1, the floats around 1, subnormals, infinities and NaN, shuffled.
std::vector<float> EncodedSamples() {
  std::vector<float> in;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> spread(-0.3f, 1.4f);
  for (int i = 0; i < 30000; ++i) in.push_back(spread(rng));
  for (int i = 0; i <= 4096; ++i) {
    const float v = static_cast<float>(i / 4096.0);
    in.insert(in.end(), {v, std::nextafter(v, 0.0f), std::nextafter(v, 2.0f)});
  }
  for (int i = 0; i <= 510; ++i) {
    const float v = static_cast<float>(i / 510.0);
    in.insert(in.end(), {v, std::nextafter(v, 0.0f), std::nextafter(v, 2.0f)});
  }
  const float inf = std::numeric_limits<float>::infinity();
  in.insert(in.end(), {0.0f, -0.0f, 1.0f, std::nextafter(1.0f, 0.0f), std::nextafter(1.0f, 2.0f),
                       std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min(), inf,
                       -inf, std::numeric_limits<float>::quiet_NaN(), 1e30f, -1e30f});
  while (in.size() % 3 != 0) in.push_back(0.5f);
  // Neighbouring channels mixed: the matrices turn each into all three.
  std::shuffle(in.begin(), in.end(), rng);
  return in;
}

TEST(EncodePixels, EveryTargetGivesTheScalarBits) {
  const std::vector<float> in = EncodedSamples();
  const size_t pixels = in.size() / 3;

  const auto targets = base::testing::SimdTargets();
  ASSERT_FALSE(targets.empty());
  for (const auto& [key, cs] : Spaces) {
    OutputCurve T;
    for (int i = 0; i <= 4096; ++i) T[i] = static_cast<float>(cs.Encode(i / 4096.0));
    std::vector<float> want(in.size());
    EncodePixels(in.data(), want.data(), pixels, cs.FromSRGB, T);
    for (const auto& t : targets) {
      base::testing::ForceSimdTarget force(t.bits);
      for (size_t n : {pixels, size_t(1), size_t(3), size_t(17), size_t(1001)}) {
        for (bool inPlace : {false, true}) {
          std::vector<float> got(in.begin(), in.begin() + static_cast<ptrdiff_t>(3 * n));
          std::vector<float> other(3 * n, -7.0f);
          float* dst = inPlace ? got.data() : other.data();
          const size_t done = EncodePixelsVectorised(got.data(), dst, n, cs.FromSRGB, T);
          ASSERT_LE(done, n);
          EncodePixels(got.data() + 3 * done, dst + 3 * done, n - done, cs.FromSRGB, T);
          ASSERT_EQ(std::memcmp(dst, want.data(), 3 * n * sizeof(float)), 0)
              << key << " on " << t.name << ", " << n << " pixels" << (inPlace ? " in place" : "");
        }
      }
    }
  }
}

// Every compiled target dithers to the scalar loop's bytes and leaves its
// generator state, from any starting state, for lengths that are and are
// not multiples of the lane count.
TEST(DitherPixels, EveryTargetGivesTheScalarBytesAndState) {
  const std::vector<float> in = EncodedSamples();
  const size_t pixels = in.size() / 3;
  const auto targets = base::testing::SimdTargets();
  ASSERT_FALSE(targets.empty());
  for (uint32_t seed : {0u, 12345u, 0xffffffffu, 2654435761u * 977u}) {
    for (size_t n : {pixels, size_t(1), size_t(5), size_t(16), size_t(33), size_t(1001)}) {
      std::vector<uint8_t> want(4 * n);
      uint32_t wantState = seed;
      DitherPixels(in.data(), want.data(), n, wantState);
      for (const auto& t : targets) {
        base::testing::ForceSimdTarget force(t.bits);
        std::vector<uint8_t> got(4 * n, 7);
        uint32_t s = seed;
        const size_t done = DitherPixelsVectorised(in.data(), got.data(), n, s);
        ASSERT_LE(done, n);
        DitherPixels(in.data() + 3 * done, got.data() + 4 * done, n - done, s);
        EXPECT_EQ(got, want) << t.name << ", seed " << seed << ", " << n << " pixels";
        EXPECT_EQ(s, wantState) << t.name << ", seed " << seed << ", " << n << " pixels";
      }
    }
  }
}

// Every compiled target gives sample16's little-endian bytes, for lengths
// that are and are not multiples of the lane count.
TEST(Samples16, EveryTargetGivesTheScalarBytes) {
  std::vector<float> in = EncodedSamples();
  for (int i = 0; i <= 65535; i += 7) {
    const float v = static_cast<float>((i + 0.5) / 65535.0);
    in.insert(in.end(), {v, std::nextafter(v, 0.0f), std::nextafter(v, 2.0f)});
  }
  std::vector<uint8_t> want(2 * in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const uint16_t v = sample16(in[i]);
    want[2 * i] = static_cast<uint8_t>(v);
    want[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
  const auto targets = base::testing::SimdTargets();
  ASSERT_FALSE(targets.empty());
  for (const auto& t : targets) {
    base::testing::ForceSimdTarget force(t.bits);
    for (size_t n : {in.size(), size_t(1), size_t(7), size_t(16), size_t(1001)}) {
      std::vector<uint8_t> got(2 * n, 7);
      const size_t done = Samples16Vectorised(in.data(), got.data(), n);
      ASSERT_LE(done, n);
      for (size_t i = done; i < n; ++i) {
        const uint16_t v = sample16(in[i]);
        got[2 * i] = static_cast<uint8_t>(v);
        got[2 * i + 1] = static_cast<uint8_t>(v >> 8);
      }
      EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin())) << t.name << ", " << n << " samples";
    }
  }
}

}  // namespace
}  // namespace pelorin::imgproc::detail
