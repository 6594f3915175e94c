/*
 * Checks RunTasks from the outside: each index runs once, a single worker keeps to the calling
 * thread in order, and failures are reported by lowest index and stop further tasks.
 */
#include "base/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pelorin::base {
namespace {

TEST(RunTasks, EveryTaskRunsOnce) {
  // The pairs cover no tasks, a single task, one worker, more tasks than workers and more workers
  // than tasks.
  for (const auto& [n, workers] : std::vector<std::pair<size_t, int>>{{0, 4}, {1, 4}, {7, 1}, {100, 3}, {5, 64}}) {
    std::vector<std::atomic<int>> seen(n);
    RunTasks(n, workers, [&](size_t i) { seen[i]++; });
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(seen[i].load(), 1) << "n=" << n << " i=" << i;
  }
}

TEST(RunTasks, OneWorkerRunsInOrderOnTheCallingThread) {
  std::vector<size_t> order;
  const std::thread::id me = std::this_thread::get_id();
  RunTasks(5, 1, [&](size_t i) {
    EXPECT_EQ(std::this_thread::get_id(), me);
    // No lock is needed, since one worker means every task runs on this thread.
    order.push_back(i);
  });
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 3, 4}));
}

TEST(RunTasks, LowestFailingIndexWins) {
  // Task 3 fails late, task 5 at once: the error of index 3 is reported
  // whatever the timing, because task 3 was handed out before task 5.
  for (int workers : {1, 2, 8}) {
    try {
      RunTasks(8, workers, [](size_t i) {
        if (i == 3) {
          // With several threads, the sleep gives task 5 time to fail first; with one worker, task
          // 5 never starts.
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          throw std::runtime_error("task 3");
        }
        if (i == 5) throw std::runtime_error("task 5");
      });
      ADD_FAILURE() << "no exception with " << workers << " workers";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "task 3") << workers << " workers";
    }
  }
}

TEST(RunTasks, AFailureStopsTheHandingOut) {
  std::atomic<int> ran{0};
  EXPECT_THROW(RunTasks(1000, 1,
                        [&](size_t i) {
                          ran++;
                          if (i == 2) throw std::runtime_error("stop");
                        }),
               std::runtime_error);
  // Indices 0, 1 and 2 ran; one worker makes this count exact.
  EXPECT_EQ(ran.load(), 3);
}

}  // namespace
}  // namespace pelorin::base
