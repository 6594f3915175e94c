// The process-wide worker pool behind RunTasks and imgproc::ParallelRows.
//
// Decoders, encoders and picture operations split one call's work into
// numbered tasks. Starting threads for every call costs far more than small
// calls do, so the tasks run on workers that are started once and parked
// between calls.
//
// The pool holds ProcessorCount() workers, started on first use and added
// when a later call sees a larger count (a wider affinity mask or a pin in a
// test). It never shrinks.
//
// A call runs its tasks, waits for every task it started and returns; no
// task of a call runs after the call has returned, so data on the caller's
// stack only has to live for the call. A call on a worker (a task that
// itself splits its work) always works on its own tasks while it waits, so
// nesting never deadlocks, however deep and however many workers are inside
// such tasks.
//
// Process lifetime:
// - The pool is never destroyed and its workers are detached: parked
//   workers do not keep the process alive, and exit() does not wait for
//   them. exit() while tasks run ends those tasks with the process (as for
//   any other thread); their callers never return.
// - A child of fork() starts with an empty pool (the parent's workers do not
//   exist there) and starts its own workers on first use. A child forked
//   from inside a task must not return from that task; it should exec or
//   _exit, as usual after fork() in a threaded process.
#pragma once

#include <cstddef>
#include <functional>

namespace pelorin::base {

// Who runs the tasks of one RunOnPool call.
enum class PoolCaller {
  // The calling thread is one of the `limit` threads and works on its own
  // tasks until none is left.
  kWorks,
  // The calling thread only waits when the pool has `limit` idle workers to
  // give the call at once; otherwise (or on a worker) it works as above.
  kWaitsWhenServed,
};

// Runs task(i) once for every i in 0..n-1 on at most `limit` threads (the
// same thread may run many tasks), handed out in ascending order. limit <= 1
// or n <= 1 runs the tasks on the calling thread, in order.
//
// An exception escaping a task stops the handing-out of further tasks; once
// every running task has ended, the exception of the lowest failing index is
// rethrown. task must stay valid until the call returns.
void RunOnPool(size_t n, int limit, PoolCaller caller, const std::function<void(size_t i)>& task);

// The workers started so far in this process (0 before first use).
int PoolWorkers();

}  // namespace pelorin::base
