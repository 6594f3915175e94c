#include "pjpeg/kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <vector>

#include "base/testing/simd.h"
#include "pjpeg/writer.h"

namespace pelorin::pjpeg::detail {
namespace {

using base::testing::ForceSimdTarget;
using base::testing::SimdTargets;

// Every 8-bit colour, a slice of 65536 (one red value) at a time; slice
// lengths vary so the vector loops end on every tail length.
TEST(Kernels, ColourConversionOfEveryColour) {
  std::vector<uint8_t> rgba(4 * 65536);
  for (const auto& target : SimdTargets()) {
    ForceSimdTarget force(target.bits);
    std::vector<uint8_t> y(65536), cb(65536), cr(65536), y0(65536), cb0(65536), cr0(65536);
    for (int r = 0; r < 256; ++r) {
      for (int i = 0; i < 65536; ++i) {
        rgba[4 * i] = static_cast<uint8_t>(r);
        rgba[4 * i + 1] = static_cast<uint8_t>(i >> 8);
        rgba[4 * i + 2] = static_cast<uint8_t>(i);
        rgba[4 * i + 3] = static_cast<uint8_t>(i * 7);  // alpha must not matter
      }
      const size_t n = 65536 - r % 19;
      PlainKernels().RGBAToYCbCr(rgba.data(), n, y0.data(), cb0.data(), cr0.data());
      SimdKernels().RGBAToYCbCr(rgba.data(), n, y.data(), cb.data(), cr.data());
      ASSERT_EQ(y, y0) << target.name << " red " << r;
      ASSERT_EQ(cb, cb0) << target.name << " red " << r;
      ASSERT_EQ(cr, cr0) << target.name << " red " << r;
    }
  }
}

TEST(Kernels, DownsampleEveryLength) {
  std::mt19937 rng(4);
  std::vector<uint8_t> r0(260), r1(260);
  for (auto& v : r0) v = static_cast<uint8_t>(rng());
  for (auto& v : r1) v = static_cast<uint8_t>(rng());
  // The extremes: all 255 (sum 1020) and the rounding of every remainder.
  for (int i = 0; i < 16; ++i) r0[i] = r1[i] = 255;
  for (int i = 16; i < 24; ++i) r0[i] = static_cast<uint8_t>(i % 4), r1[i] = 0;
  for (const auto& target : SimdTargets()) {
    ForceSimdTarget force(target.bits);
    for (size_t n = 0; n <= 130; ++n) {
      std::vector<uint8_t> want(n + 1, 0x5a), got(n + 1, 0x5a);
      PlainKernels().Downsample2x2(r0.data(), r1.data(), n, want.data());
      SimdKernels().Downsample2x2(r0.data(), r1.data(), n, got.data());
      ASSERT_EQ(got, want) << target.name << " n " << n;  // the byte past n untouched too
    }
  }
}

// Blocks that reach the transform's extremes (flat black and white, the
// strongest checkerboards and stripes) and random ones, side by side in one
// plane, at every quality: the quantised coefficients and the non-zero masks
// equal the plain form's, for odd and even counts of blocks.
TEST(Kernels, TransformAndQuantiseAtEveryQuality) {
  std::vector<std::function<int(int, int)>> kinds = {
      [](int, int) { return 0; },
      [](int, int) { return 255; },
      [](int, int) { return 128; },
      [](int x, int y) { return (x + y) % 2 ? 255 : 0; },
      [](int x, int) { return x % 2 ? 255 : 0; },
      [](int, int y) { return y < 4 ? 255 : 0; },
      [](int x, int y) { return x < 4 && y < 4 ? 0 : 255; },
      [](int x, int y) { return x * 32 + y; },
  };
  std::mt19937 rng(9);
  for (int k = 0; k < 199; ++k) {  // 207 in all: odd, so the slack is read
    const int lo = static_cast<int>(rng() % 256), span = static_cast<int>(rng() % 257);
    kinds.push_back([lo, span, seed = rng()](int x, int y) {
      return std::min(255, lo + static_cast<int>((seed >> ((x + 3 * y) % 24)) % (span + 1)));
    });
  }
  const size_t nb = kinds.size(), stride = 8 * nb + 8 + 3;  // a block of slack, odd stride
  std::vector<uint8_t> plane(8 * stride, 0x77);
  for (size_t b = 0; b < nb; ++b) {
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x) plane[y * stride + 8 * b + x] = static_cast<uint8_t>(kinds[b](x, y));
    }
  }
  for (const auto& target : SimdTargets()) {
    ForceSimdTarget force(target.bits);
    for (int quality = 1; quality <= 100; ++quality) {
      for (int table = 0; table < 2; ++table) {
        const QuantDivisors q = MakeDivisors(QuantTable(quality, table));
        for (const size_t n : {nb, nb - 1, size_t{1}}) {
          std::vector<int16_t> want(64 * n), got(64 * n);
          std::vector<uint64_t> wantMasks(n), gotMasks(n);
          PlainKernels().FdctQuant(plane.data(), stride, n, q, want.data(), wantMasks.data());
          SimdKernels().FdctQuant(plane.data(), stride, n, q, got.data(), gotMasks.data());
          ASSERT_EQ(got, want) << target.name << " quality " << quality << " table " << table << " blocks " << n;
          ASSERT_EQ(gotMasks, wantMasks) << target.name << " quality " << quality << " blocks " << n;
        }
      }
    }
  }
}

}  // namespace
}  // namespace pelorin::pjpeg::detail
