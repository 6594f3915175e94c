// The fan-out of the recovery-file code onto the process-wide worker pool.
//
// Create and Repair fan out up to a thousand slices per pass, each fanned out
// and joined; the tasks run on the shared workers of base::RunTasks (started
// once for the process), so no call starts threads of its own. Several
// callers may fan out at the same time; each waits only for its own tasks.
#pragma once

#include <functional>

namespace pelorin::par2 {

// parallelFor runs fn(0), ..., fn(tasks - 1) on at most poolWidth() threads,
// the calling thread among them, and returns when all of them have finished.
// Every task runs even when another throws; the exception of the lowest
// failing index is rethrown here after every task ended. fn must stay valid
// until parallelFor returns, which it does.
void parallelFor(int tasks, const std::function<void(int)>& fn);

// The most threads that run one call's tasks: ProcessorCount(), at least 2.
int poolWidth();

}  // namespace pelorin::par2
