#include "imgproc/logs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "base/testing/simd.h"

namespace pelorin::imgproc {
namespace {

// Every compiled instruction set against the scalar expression, bit for
// bit, on inputs that stress the check: all floats in the binades around 1
// (where the logarithm is near 0) stepped finely, a wide sweep of positive
// floats, the floor and its neighbours, and samples that skip the vector
// path (zero, negative, subnormal, infinite, NaN). Lengths that are not a
// multiple of any vector or of the block exercise the tails. Both bases,
// each with the floor its callers use; powers of two have exact base-2
// logarithms.
TEST(FlooredLogs, EveryTargetGivesTheScalarBits) {
  struct Base {
    const char* name;
    double floor;
    float (*scalar)(float, double);
    void (*many)(std::span<const float>, std::span<float>, double);
  };
  for (const Base& kind : {Base{"ln", 1e-6, flooredLog, FlooredLogs}, Base{"log2", 1e-4, flooredLog2, FlooredLog2s}}) {
    SCOPED_TRACE(kind.name);
    const double kFloor = kind.floor;
    std::vector<float> in;
    for (uint32_t b = 0x3f000000u; b < 0x40000000u; b += 37) {  // [0.5, 2)
      float v;
      std::memcpy(&v, &b, 4);
      in.push_back(v);
    }
    for (uint32_t b = 0x00000001u; b < 0x7f800000u; b += 4099) {  // every binade
      float v;
      std::memcpy(&v, &b, 4);
      in.push_back(v);
    }
    const float fl = float(kFloor);
    for (float v : {fl, std::nextafter(fl, 0.0f), std::nextafter(fl, 1.0f), 0.0f, -0.0f, -1.0f, 1.0f,
                    std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::max(),
                    std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                    std::numeric_limits<float>::quiet_NaN(), 0.25f, 0.5f, 2.0f, 4.0f, 1024.0f}) {
      in.push_back(v);
    }
    std::vector<float> want(in.size());
    for (size_t i = 0; i < in.size(); ++i) want[i] = kind.scalar(in[i], kFloor);

    const auto targets = base::testing::SimdTargets();
    ASSERT_FALSE(targets.empty());
    for (const auto& t : targets) {
      base::testing::ForceSimdTarget force(t.bits);
      for (size_t len : {in.size(), size_t(1), size_t(3), size_t(257), size_t(1000)}) {
        std::vector<float> got(len, -7.0f);
        kind.many(std::span(in).first(len), got, kFloor);
        size_t bad = 0, first = len;
        for (size_t i = 0; i < len; ++i) {
          if (std::memcmp(&got[i], &want[i], 4) != 0) {
            ++bad;
            first = std::min(first, i);
          }
        }
        EXPECT_EQ(bad, 0u) << t.name << " length " << len << ", first at input " << (first < len ? in[first] : 0.0f);
      }
      // In place.
      std::vector<float> same = in;
      kind.many(same, same, kFloor);
      EXPECT_EQ(0, std::memcmp(same.data(), want.data(), 4 * want.size())) << t.name << " in place";
    }
  }
}

}  // namespace
}  // namespace pelorin::imgproc
