// The worker pool and the life of the process: exit() with workers parked or
// busy ends the process, and a child of fork() gets a pool of its own.
// (Not labelled "threads": ThreadSanitizer refuses threads started in a child
// of a threaded fork().)
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "base/cpu.h"
#include "base/pool.h"
#include "base/tasks.h"

namespace pelorin::base {
namespace {

// Runs body in a child process and returns its exit status (-1 when it did
// not exit normally). A child that hangs hangs the test, which the test
// runner's timeout reports.
int InChild(const std::function<void()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(100);  // body must end the process itself
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Every index of a fresh call runs once; used inside the child.
bool Covers(size_t n, int limit, PoolCaller caller) {
  std::vector<std::atomic<int>> hits(n);
  RunOnPool(n, limit, caller, [&](size_t i) { hits[i]++; });
  for (auto& h : hits) {
    if (h.load() != 1) return false;
  }
  return true;
}

TEST(PoolProcess, ExitWithWorkersParked) {
  EXPECT_EQ(InChild([] {
              ScopedProcessorCount pin(4);
              if (!Covers(100, 4, PoolCaller::kWorks) || PoolWorkers() < 4) _exit(1);
              std::exit(7);
            }),
            7);
}

TEST(PoolProcess, ExitWhileTasksRun) {
  EXPECT_EQ(InChild([] {
              ScopedProcessorCount pin(4);
              static std::atomic<int> inside{0};
              static std::atomic<bool> never{false};
              std::thread([] {
                RunTasks(4, 4, [](size_t) {
                  ++inside;
                  while (!never.load()) std::this_thread::yield();
                });
              }).detach();
              while (inside.load() < 4) std::this_thread::yield();
              std::exit(9);
            }),
            9);
}

TEST(PoolProcess, ForkedChildStartsItsOwnPool) {
  ScopedProcessorCount pin(4);
  ASSERT_TRUE(Covers(100, 4, PoolCaller::kWorks));  // the parent's workers exist
  // A parent thread is inside a call while the child is forked.
  std::atomic<bool> release{false};
  std::atomic<int> inside{0};
  std::thread busy([&] {
    RunTasks(3, 3, [&](size_t) {
      ++inside;
      while (!release.load()) std::this_thread::yield();
    });
  });
  while (inside.load() < 3) std::this_thread::yield();
  for (PoolCaller caller : {PoolCaller::kWorks, PoolCaller::kWaitsWhenServed}) {
    EXPECT_EQ(InChild([caller] {
                if (PoolWorkers() != 0) _exit(2);
                _exit(Covers(500, 4, caller) && PoolWorkers() == 4 ? 0 : 1);
              }),
              0);
  }
  release = true;
  busy.join();
  EXPECT_TRUE(Covers(100, 4, PoolCaller::kWaitsWhenServed));  // the parent's pool still works
}

}  // namespace
}  // namespace pelorin::base
