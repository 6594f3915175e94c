#include "base/cpu.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdint>

namespace pelorin::base {

namespace {

// 0 when no pin is set.
std::atomic<int> pinned{0};

int AffinityCount() {
  // The kernel refuses a mask smaller than its own CPU limit with EINVAL;
  // grow until it fits (machines with more than 1024 CPUs exist).
  for (int n = 1024; n <= (1 << 20); n *= 2) {
    cpu_set_t* set = CPU_ALLOC(n);
    if (set == nullptr) break;
    size_t size = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(size, set);
    int rc = sched_getaffinity(0, size, set);
    int err = errno;
    int count = rc == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return count;
    if (err != EINVAL) break;
  }
  // No mask available: fall back to the processors online.
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

// Reading the mask is a system call, which small row-parallel calls would
// otherwise pay every time; masks seldom change (taskset at start, a
// container's cpuset), so each thread keeps its count for a while.
constexpr int64_t kRecheckNs = 50'000'000;

struct Cached {
  int count = 0;  // 0: read the mask
  int64_t at = 0;
};
thread_local Cached cached;

int64_t CoarseNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// A child of fork() often changes its mask before its first count.
void ForgetInChild() { cached.count = 0; }
[[maybe_unused]] const int registered = pthread_atfork(nullptr, nullptr, ForgetInChild);

}  // namespace

int ProcessorCount() {
  int n = pinned.load(std::memory_order_acquire);
  if (n > 0) return n;
  const int64_t now = CoarseNow();
  if (cached.count > 0 && now - cached.at < kRecheckNs && now >= cached.at) return cached.count;
  n = std::max(1, AffinityCount());
  cached = {n, now};
  return n;
}

ScopedProcessorCount::ScopedProcessorCount(int n) : previous_(pinned.load(std::memory_order_acquire)) {
  assert(n >= 1);
  pinned.store(n < 1 ? 1 : n, std::memory_order_release);
}

ScopedProcessorCount::~ScopedProcessorCount() { pinned.store(previous_, std::memory_order_release); }

}  // namespace pelorin::base
