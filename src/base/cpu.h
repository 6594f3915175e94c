// The number of processors this process may run on.
//
// Worker pools size themselves with ProcessorCount(). It counts the CPUs in
// the calling thread's affinity mask (sched_getaffinity), so `taskset -c 0,1`
// or a container's cpuset gives 2 even on a larger machine, and is never
// below 1.
//
// Tests whose output depends on the count pin it with ScopedProcessorCount,
// so they behave the same on 2 cores and on 64.
#pragma once

namespace pelorin::base {

// The processors available to the process, at least 1; or the value pinned
// by the innermost live ScopedProcessorCount. Safe to call from any thread.
// Each thread reads its mask again at most every 50 ms (and at once in a
// child of fork()), so a change of the mask shows within that time.
int ProcessorCount();

// Pins ProcessorCount() to n (n >= 1) for every thread until destruction,
// then restores the previous value (an outer pin or none). Scopes must nest
// (destroyed in reverse order of creation); meant for tests, made on one
// thread while workers may read the count.
class ScopedProcessorCount {
 public:
  explicit ScopedProcessorCount(int n);
  ~ScopedProcessorCount();
  ScopedProcessorCount(const ScopedProcessorCount&) = delete;
  ScopedProcessorCount& operator=(const ScopedProcessorCount&) = delete;

 private:
  int previous_;
};

}  // namespace pelorin::base
