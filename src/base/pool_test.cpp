// The worker pool's contract: every index once, ascending hand-out, the
// thread limit, failures, nesting deeper than the pool and many callers at
// once.
#include "base/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/cpu.h"
#include "base/tasks.h"

namespace pelorin::base {
namespace {

// What one call did: how often each index ran, which thread ran it, and the
// most tasks running at once.
struct Record {
  explicit Record(size_t n) : hits(n) {}
  std::vector<std::atomic<int>> hits;
  std::mutex mu;
  std::map<std::thread::id, std::vector<size_t>> byThread;  // in the order run
  std::atomic<int> running{0};
  std::atomic<int> peak{0};

  void Task(size_t i) {
    const int now = ++running;
    int p = peak.load();
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    hits[i]++;
    {
      std::lock_guard<std::mutex> lock(mu);
      byThread[std::this_thread::get_id()].push_back(i);
    }
    volatile int sink = 0;
    for (int k = 0; k < 200; ++k) sink = sink + k;
    --running;
  }
};

const PoolCaller kCallers[] = {PoolCaller::kWorks, PoolCaller::kWaitsWhenServed};

std::string Name(PoolCaller c) { return c == PoolCaller::kWorks ? "works" : "waits"; }

TEST(Pool, ContractTable) {
  const int procs = ProcessorCount();
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, size_t{100}, size_t{5000}}) {
    for (int limit : {-1, 0, 1, 2, 3, procs, procs + 5, 64}) {
      for (PoolCaller caller : kCallers) {
        SCOPED_TRACE(testing::Message() << "n=" << n << " limit=" << limit << " caller " << Name(caller));
        Record r(n);
        RunOnPool(n, limit, caller, [&](size_t i) { r.Task(i); });
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(r.hits[i].load(), 1) << i;
        const size_t most = std::max<size_t>(1, std::min(n, static_cast<size_t>(std::max(1, limit))));
        EXPECT_LE(static_cast<size_t>(r.peak.load()), most);
        EXPECT_LE(r.byThread.size(), most);
        // Every thread took its tasks in ascending order.
        for (const auto& [id, order] : r.byThread) EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
        // One thread at most: all on the caller, in order.
        if (most == 1 && n > 0) {
          ASSERT_EQ(r.byThread.size(), 1u);
          EXPECT_EQ(r.byThread.begin()->first, std::this_thread::get_id());
        }
      }
    }
  }
}

// A caller that may wait does so while the idle pool takes every task.
TEST(Pool, AServedCallerWaits) {
  ScopedProcessorCount pin(4);
  for (int limit : {2, 4}) {
    Record r(400);
    RunOnPool(400, limit, PoolCaller::kWaitsWhenServed, [&](size_t i) { r.Task(i); });
    EXPECT_EQ(r.byThread.count(std::this_thread::get_id()), 0u) << limit;
    EXPECT_LE(r.byThread.size(), static_cast<size_t>(limit));
  }
  EXPECT_GE(PoolWorkers(), 4);
}

TEST(Pool, LowestFailingIndexAndNothingRunsAfterReturn) {
  for (PoolCaller caller : kCallers) {
    for (int limit : {1, 2, 8}) {
      SCOPED_TRACE(testing::Message() << "limit=" << limit << " caller " << Name(caller));
      std::atomic<int> running{0}, started{0};
      try {
        RunOnPool(200, limit, caller, [&](size_t i) {
          ++running;
          ++started;
          volatile int sink = 0;
          for (int k = 0; k < 20000; ++k) sink = sink + k;
          // Later tasks take long enough that the handing-out cannot reach
          // the end while the failing worker waits for a processor on a
          // loaded machine (a few time slices).
          if (i > 9) std::this_thread::sleep_for(std::chrono::microseconds(500));
          --running;
          if (i == 9 || i == 40) throw std::runtime_error("task " + std::to_string(i));
        });
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        // Index 9 is handed out before 40, so it fails whenever 40 does.
        EXPECT_EQ(std::string(e.what()), "task 9");
      }
      EXPECT_EQ(running.load(), 0);
      if (limit == 1) {
        EXPECT_EQ(started.load(), 10) << "one at a time, nothing after the failure";
      } else {
        EXPECT_LT(started.load(), 200) << "the handing-out went on after a failure";
      }
    }
  }
}

// Every task splits itself in two down to a depth beyond the pool's worker
// count, so every worker ends up waiting on a nested call; each call must
// still finish, with every leaf run once.
int Nest(int depth, PoolCaller caller, int limit) {
  if (depth == 0) return 1;
  std::atomic<int> leaves{0};
  RunOnPool(2, limit, caller, [&](size_t) { leaves += Nest(depth - 1, caller, limit); });
  return leaves.load();
}

TEST(Pool, NestedDeeperThanThePool) {
  RunTasks(64, ProcessorCount(), [](size_t) {});  // start the workers
  const int depth = std::max(PoolWorkers(), ProcessorCount()) + 2;
  for (PoolCaller caller : kCallers) {
    EXPECT_EQ(Nest(depth, caller, ProcessorCount()), 1 << depth) << Name(caller);
    // With two threads per call, nested calls also queue for workers.
    EXPECT_EQ(Nest(depth, caller, 2), 1 << depth) << Name(caller);
  }
}

TEST(Pool, ManyCallersAtOnce) {
  const int procs = ProcessorCount();
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 8; ++c) {
    callers.emplace_back([&, c] {
      for (int round = 0; round < 150; ++round) {
        const size_t n = static_cast<size_t>((round * 7 + c * 13) % 97);
        const int limit = 1 + (round + c) % (procs + 2);
        const PoolCaller caller = kCallers[(round + c) % 2];
        std::vector<std::atomic<int>> hits(n);
        RunOnPool(n, limit, caller, [&](size_t i) {
          if (i % 5 == 0) {
            // Some tasks split again, so nested and outer calls mix.
            std::atomic<int> inner{0};
            RunOnPool(3, 2, caller, [&](size_t) { inner++; });
            if (inner.load() != 3) wrong++;
          }
          hits[i]++;
        });
        for (size_t i = 0; i < n; ++i) {
          if (hits[i].load() != 1) wrong++;
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A caller whose data other calls' tasks are blocked on still finishes: it
// works on its own tasks while every worker is taken.
TEST(Pool, ProgressWhileEveryWorkerIsBlocked) {
  RunTasks(64, ProcessorCount(), [](size_t) {});
  const int workers = PoolWorkers();
  std::atomic<bool> release{false};
  std::atomic<int> blocked{0};
  std::thread holder([&] {
    RunOnPool(static_cast<size_t>(workers + 1), workers + 1, PoolCaller::kWorks, [&](size_t) {
      ++blocked;
      while (!release.load()) std::this_thread::yield();
    });
  });
  while (blocked.load() < workers + 1) std::this_thread::yield();
  for (PoolCaller caller : kCallers) {
    std::atomic<int> ran{0};
    RunOnPool(50, 4, caller, [&](size_t) { ran++; });
    EXPECT_EQ(ran.load(), 50) << Name(caller);
  }
  release = true;
  holder.join();
}

}  // namespace
}  // namespace pelorin::base
