#include "base/cpu.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <cerrno>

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

}  // namespace

int ProcessorCount() {
  int n = pinned.load(std::memory_order_acquire);
  if (n > 0) return n;
  n = AffinityCount();
  return n < 1 ? 1 : n;
}

ScopedProcessorCount::ScopedProcessorCount(int n) : previous_(pinned.load(std::memory_order_acquire)) {
  assert(n >= 1);
  pinned.store(n < 1 ? 1 : n, std::memory_order_release);
}

ScopedProcessorCount::~ScopedProcessorCount() { pinned.store(previous_, std::memory_order_release); }

}  // namespace pelorin::base
