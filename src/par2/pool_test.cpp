// The shared worker pool: every task runs once, callers at the same time
// each get their own results, and a task's exception reaches its caller.
#include "par2/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "par2/par2.h"
#include "base/testing/testutil.h"

namespace pelorin::par2 {
namespace {

TEST(Pool, EveryTaskOnceFromConcurrentCallers) {
  std::vector<std::thread> callers;
  std::atomic<int> failures{0};
  for (int c = 0; c < 4; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < 200; ++round) {
        const int n = 1 + (round + c) % 13;
        std::vector<int> hits(static_cast<size_t>(n), 0);
        parallelFor(n, [&](int i) { hits[static_cast<size_t>(i)]++; });
        for (int h : hits) {
          if (h != 1) failures++;
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(poolWidth(), 2);
}

TEST(Pool, ExceptionReachesCaller) {
  std::atomic<int> ran{0};
  EXPECT_THROW(parallelFor(8,
                           [&](int i) {
                             ran++;
                             if (i == 3) throw std::runtime_error("task failed");
                           }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 8);
  // The pool still works afterwards.
  std::atomic<int> again{0};
  parallelFor(5, [&](int) { again++; });
  EXPECT_EQ(again.load(), 5);
}

TEST(Pool, ConcurrentCreateAndRepair) {
  // Two recovery files made and repaired at once share the pool.
  testutil::TempDir dir;
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int k = 0; k < 3; ++k) {
    ts.emplace_back([&, k] {
      const std::string in = dir / ("f" + std::to_string(k));
      const std::string data = testutil::randomBytes(50000 + 1000 * k, static_cast<uint32_t>(k));
      testutil::writeFile(in, data);
      Create(in, in + ".par2", nullptr, 0.3);
      std::string bad = data;
      bad[7] ^= 1;
      bad[20000] ^= 1;
      testutil::writeFile(in, bad);
      const Report r = Open(in + ".par2").Repair(in);
      if (r.Repaired && testutil::readFile(in) == data) ok++;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 3);
}

}  // namespace
}  // namespace pelorin::par2
