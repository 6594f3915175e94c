/*
 * Checks the processor count against the nproc tool and against a child process with a narrowed
 * affinity mask, then checks that pins override it. The CPU numbers come from the mask the test
 * itself runs under, so the mask tests also work in a restricted container.
 */
#include "base/cpu.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace pelorin::base {
namespace {

// `nproc` counts the affinity mask too; OMP_* variables would change it.
int Nproc(const std::string& prefix = "") {
  // The prefix goes in front of env so that taskset restricts the whole command, as in "taskset -c
  // 0 env -u ... nproc".
  std::string cmd = prefix + "env -u OMP_NUM_THREADS -u OMP_THREAD_LIMIT nproc";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  int n = -1;
  if (fscanf(p, "%d", &n) != 1) n = -1;
  pclose(p);
  return n;
}

TEST(ProcessorCount, MatchesNproc) {
  int n = ProcessorCount();
  EXPECT_GE(n, 1);
  EXPECT_EQ(n, Nproc());
}

// The CPUs this process may use now.
std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  // An empty list means the mask could not be read; FollowsAffinityMask stops on it before using
  // cpus[0].
  if (sched_getaffinity(0, sizeof set, &set) != 0) return out;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) out.push_back(c);
  }
  return out;
}

// ProcessorCount() in a child restricted to the given CPUs (as
// `taskset -c` would), or -1 on failure.
int CountInChild(const std::vector<int>& cpus) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    // Only the child's mask is narrowed. A count cached by the parent is dropped at fork(), so
    // this call reads the new mask.
    int n = sched_setaffinity(0, sizeof set, &set) == 0 ? ProcessorCount() : -1;
    ssize_t w = write(fds[1], &n, sizeof n);
    // _exit skips the exit handlers and the stdio flush, which belong to the parent's copy of the
    // process.
    _exit(w == sizeof n ? 0 : 1);
  }
  // The parent must drop its own write end first: if the child died without writing, read() would
  // otherwise never see the end of the pipe.
  close(fds[1]);
  int n = -1;
  if (pid < 0 || read(fds[0], &n, sizeof n) != sizeof n) n = -1;
  close(fds[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return n;
}

TEST(ProcessorCount, FollowsAffinityMask) {
  auto cpus = AllowedCpus();
  ASSERT_FALSE(cpus.empty());
  EXPECT_EQ(CountInChild({cpus[0]}), 1);
  // The external tool agrees under the same restriction.
  EXPECT_EQ(Nproc("taskset -c " + std::to_string(cpus[0]) + " "), 1);
  if (cpus.size() >= 2) {
    EXPECT_EQ(CountInChild({cpus[0], cpus[1]}), 2);
    EXPECT_EQ(Nproc("taskset -c " + std::to_string(cpus[0]) + "," + std::to_string(cpus[1]) + " "), 2);
  }
}

TEST(ScopedProcessorCount, PinsNestsAndRestores) {
  const int real = ProcessorCount();
  {
    ScopedProcessorCount two(2);
    EXPECT_EQ(ProcessorCount(), 2);
    {
      ScopedProcessorCount seven(7);
      EXPECT_EQ(ProcessorCount(), 7);
      // Pinned for every thread, not just this one.
      int seen = 0;
      std::thread([&] { seen = ProcessorCount(); }).join();
      EXPECT_EQ(seen, 7);
    }
    EXPECT_EQ(ProcessorCount(), 2);
  }
  EXPECT_EQ(ProcessorCount(), real);
}

TEST(ScopedProcessorCount, ReadersOnOtherThreadsSeeAWholeValue) {
  const int real = ProcessorCount();
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        int n = ProcessorCount();
        // With one level of pinning, a reader may see the unpinned count or 3, depending on
        // timing, and nothing else.
        if (n != real && n != 3) bad.fetch_add(1);
      }
    });
  }
  // The pin is the whole loop body, so each pass sets and restores it once.
  for (int i = 0; i < 2000; ++i) ScopedProcessorCount pin(3);
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace pelorin::base
