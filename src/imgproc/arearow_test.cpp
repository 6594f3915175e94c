// The area average (AreaResample::Rows and Resize's shrinking path) against
// the plain double loop it replaced, bit for bit, on every instruction set.
#include "imgproc/arearow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/cpu.h"
#include "base/testing/simd.h"
#include "imgproc/image.h"

namespace pelorin::imgproc {
namespace {

// The area average of a sw x sh R, G, B picture to dw x dh as the direct
// loop computes it: for every output pixel, source rows top to bottom and
// within each row columns left to right, the weight of a term the column
// overlap times the row overlap, one running double sum per channel and
// one for the weights, then each channel sum over the weight sum.
std::vector<float> plainArea(const std::vector<float>& src, int sw, int sh, int dw, int dh) {
  std::vector<float> out(static_cast<size_t>(dw) * dh * 3);
  const double sx = static_cast<double>(sw) / dw, sy = static_cast<double>(sh) / dh;
  for (int y = 0; y < dh; ++y) {
    const double a = sy * y, b = sy * (y + 1);
    for (int x = 0; x < dw; ++x) {
      const double ax = sx * x, bx = sx * (x + 1);
      double s[3] = {0, 0, 0}, ws = 0;
      for (int r = static_cast<int>(a); r < std::ceil(b) && r < sh; ++r) {
        const double wy = std::min(b, r + 1.0) - std::max(a, static_cast<double>(r));
        for (int c = static_cast<int>(ax); c < std::ceil(bx) && c < sw; ++c) {
          const double wt = (std::min(bx, c + 1.0) - std::max(ax, static_cast<double>(c))) * wy;
          const float* p = &src[(static_cast<size_t>(r) * sw + c) * 3];
          for (int k = 0; k < 3; ++k) s[k] += wt * static_cast<double>(p[k]);
          ws += wt;
        }
      }
      float* o = &out[(static_cast<size_t>(y) * dw + x) * 3];
      for (int k = 0; k < 3; ++k) o[k] = ws > 0 ? static_cast<float>(s[k] / ws) : 0.0f;
    }
  }
  return out;
}

struct Case {
  std::string name;
  int sw, sh, dw, dh;
};

// Sizes and factors: the fitted load's 6000 -> 4096 ratio in small, whole
// and fractional factors below and above what one vector window holds
// (1.46, 1.9, just below 2, 2, 3), widths that leave a tail after the last
// group, a wider-than-tall and a taller-than-wide picture, a horizontal
// stretch with a vertical shrink, steep reductions (more rows per output
// row than the ring keeps), single rows, columns and pixels.
const Case kCases[] = {
    {"ratio of 6000 to 4096", 375, 64, 256, 44},
    {"1.9", 190, 57, 100, 30},
    {"just below 2", 199, 41, 100, 21},
    {"halves", 128, 64, 64, 32},
    {"thirds", 99, 33, 33, 11},
    {"tail after the groups", 61, 37, 50, 30},
    {"tall", 29, 83, 17, 41},
    {"stretch and shrink", 20, 100, 31, 40},
    {"steep", 300, 200, 7, 9},
    {"one row out", 90, 13, 40, 1},
    {"one column out", 13, 90, 1, 40},
    {"one pixel out", 9, 9, 1, 1},
    {"one source row", 300, 1, 200, 1},
};

std::vector<float> samples(int w, int h, int kind) {
  std::vector<float> v(static_cast<size_t>(w) * h * 3);
  std::mt19937 rng(static_cast<uint32_t>(w * 7919 + h * 31 + kind));
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (size_t i = 0; i < v.size(); ++i) {
    switch (kind) {
      case 0: v[i] = unit(rng); break;
      case 1: v[i] = (unit(rng) - 0.5f) * 1e6f; break;  // negative and large
      default: v[i] = unit(rng); break;
    }
  }
  if (kind == 2 && h > 1) {
    // Samples that are not finite in one row: the rows that read it keep
    // the plain loop's NaN and infinities, and the others are untouched.
    const size_t row = static_cast<size_t>(h / 2) * w * 3;
    v[row] = std::numeric_limits<float>::infinity();
    v[row + 4] = std::numeric_limits<float>::quiet_NaN();
    v[row + 3 * static_cast<size_t>(w) - 1] = -std::numeric_limits<float>::infinity();
  }
  return v;
}

bool sameBits(const float* a, const float* b, size_t n) { return std::memcmp(a, b, n * sizeof(float)) == 0; }

// Rows over every output row, and over runs of rows given only the source
// rows they read (copied into a buffer of their own, so a read outside
// them is caught by the sanitizers), on every instruction set, give the
// plain loop's bits; so does Row.
TEST(AreaRows, EveryTargetGivesThePlainLoopsBits) {
  const auto targets = base::testing::SimdTargets();
  ASSERT_FALSE(targets.empty());
  for (const auto& t : targets) {
    base::testing::ForceSimdTarget force(t.bits);
    for (const Case& c : kCases) {
      for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(t.name + ", " + c.name + ", contents " + std::to_string(kind));
        const std::vector<float> src = samples(c.sw, c.sh, kind);
        const std::vector<float> want = plainArea(src, c.sw, c.sh, c.dw, c.dh);
        const detail::AreaResample area(c.sw, c.sh, c.dw, c.dh);
        const size_t stride = static_cast<size_t>(c.sw) * 3, outRow = static_cast<size_t>(c.dw) * 3;
        std::vector<float> got(want.size(), -1.0f);
        area.Rows(0, c.dh, src.data(), 0, stride, got.data());
        EXPECT_TRUE(sameBits(got.data(), want.data(), want.size())) << "all rows";
        for (const int run : {1, 3, 7}) {
          std::fill(got.begin(), got.end(), -1.0f);
          for (int y0 = 0; y0 < c.dh; y0 += run) {
            const int y1 = std::min(c.dh, y0 + run);
            const int r0 = area.FirstRow(y0), r1 = area.LastRow(y1 - 1);
            const std::vector<float> part(src.begin() + static_cast<ptrdiff_t>(r0 * stride),
                                          src.begin() + static_cast<ptrdiff_t>(r1 * stride));
            area.Rows(y0, y1, part.data(), r0, stride, got.data() + static_cast<size_t>(y0) * outRow);
          }
          EXPECT_TRUE(sameBits(got.data(), want.data(), want.size())) << "runs of " << run;
        }
        std::fill(got.begin(), got.end(), -1.0f);
        for (int y = 0; y < c.dh; ++y) area.Row(y, src.data(), 0, stride, got.data() + static_cast<size_t>(y) * outRow);
        EXPECT_TRUE(sameBits(got.data(), want.data(), want.size())) << "Row";
      }
    }
  }
}

// Resize shrinks in bands of rows on the pool: on any number of processors
// it gives the plain loop's bits.
TEST(AreaRows, ResizeOnAnyProcessorCount) {
  const Case c = kCases[0];
  RGB src;
  src.W = c.sw;
  src.H = c.sh;
  const std::vector<float> v = samples(c.sw, c.sh, 0);
  src.Pix.assign(v.begin(), v.end());
  const std::vector<float> want = plainArea(v, c.sw, c.sh, c.dw, c.dh);
  for (const int cpus : {1, 2, 3, 8}) {
    base::ScopedProcessorCount pin(cpus);
    const RGBPtr got = src.Resize(c.dw, c.dh);
    EXPECT_TRUE(sameBits(got->Pix.data(), want.data(), want.size())) << cpus << " processors";
  }
}

}  // namespace
}  // namespace pelorin::imgproc
