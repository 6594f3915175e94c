// The process-wide worker pool of the recovery-file code.
//
// Made once on first use and kept for the life of the process, so the
// per-slice fan-out of Create and Repair (up to a thousand slices per pass,
// each fanned out and joined) starts no threads of its own. Several callers
// may use it at the same time; each waits only for its own tasks.
#pragma once

#include <functional>

namespace pelorin::par2 {

// parallelFor runs fn(0), ..., fn(tasks - 1) on the pool's threads and the
// calling thread and returns when all of them have finished. An exception
// thrown by a task is rethrown here (the first one) after every task ended.
// fn must stay valid until parallelFor returns, which it does.
void parallelFor(int tasks, const std::function<void(int)>& fn);

// The number of threads that run tasks: the pool's workers plus the caller.
int poolWidth();

}  // namespace pelorin::par2
