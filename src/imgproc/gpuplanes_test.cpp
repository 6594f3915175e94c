#include "imgproc/gpuplanes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "cl/device.h"
#include "cl/testing/fake_bridge.h"

namespace pelorin::imgproc {
namespace {

// Bands of max(1, 67108864 div 3W) rows, the last one with the remainder:
// ceil(H / rows) bands.
TEST(UploadBands, RowsAndRemainder) {
  struct Case {
    int64_t W, H;
    std::vector<int64_t> rows;
  };
  const Case cases[] = {
      {30000, 1600, {745, 745, 110}},
      {30000, 745, {745}},
      {30000, 746, {745, 1}},
      {8000, 6000, {2796, 2796, 408}},  // 67108864 / 24000 = 2796
      {100, 50, {50}},                   // narrow: one band
      {1, 3, {3}},
      {22369622, 2, {1, 1}},  // one row already fills a band: at least 1
  };
  for (const Case& c : cases) {
    std::vector<int64_t> got;
    int64_t next = 0;
    for (const UploadBand& b : uploadBands(c.W, c.H)) {
      EXPECT_EQ(b.y0, next) << c.W << "x" << c.H;
      next += b.rows;
      got.push_back(b.rows);
    }
    EXPECT_EQ(got, c.rows) << c.W << "x" << c.H;
    EXPECT_EQ(int64_t(got.size()), (c.H + uploadBandRows(c.W) - 1) / uploadBandRows(c.W));
  }
  EXPECT_EQ(uploadBandRows(30000), 745);
  EXPECT_EQ(uploadBandRows(1), 22369621);
  EXPECT_LE(3 * 30000 * uploadBandRows(30000), kUploadBandFloats);
  // The staging buffer holds the largest band, not more rows than the
  // picture has.
  EXPECT_EQ(stagingFloats(30000, 1600), 3 * 30000 * 745);
  EXPECT_EQ(stagingFloats(30000, 100), 3 * 30000 * 100);
  EXPECT_EQ(stagingFloats(7, 5), 3 * 7 * 5);
}

// Concurrent first callers share one build; a set that failed stays
// failed.
TEST(BuildOnce, BuildsOnceForAllCallers) {
  for (const bool ok : {true, false}) {
    const auto dev = cl::OpenBridge(std::make_shared<cl::testing::FakeBridge>(), {"fake", 1 << 30, 1 << 28});
    BuildOnce<int> once;
    std::atomic<int> builds{0};
    const auto build = [&](cl::Device&) -> std::unique_ptr<int> {
      ++builds;
      return ok ? std::make_unique<int>(7) : nullptr;
    };
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        const int* got = once.Get(*dev, build);
        if (got != nullptr && *got == 7) ++ready;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(builds, 1);
    EXPECT_EQ(ready, ok ? 4 : 0);
  }
}

}  // namespace
}  // namespace pelorin::imgproc
