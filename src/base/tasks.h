// Splitting one piece of work into numbered tasks.
//
// Decoders and encoders cut a picture into tiles, strips or bands and run
// them on all processors at once. The tasks run on the process-wide worker
// pool (base/pool.h) and the calling thread: no task outlives the call, and
// the caller's data only has to stay valid until it returns. A task may
// itself call RunTasks without deadlock.
#pragma once

#include <cstddef>
#include <functional>

namespace pelorin::base {

// Runs task(i) once for every i in 0..n-1 on at most `workers` threads, the
// calling thread being one of them; workers <= 1 (or n <= 1) runs every task
// on the calling thread in order. Tasks are handed out in ascending order.
//
// An exception escaping a task stops the handing-out of further tasks; once
// every running task has ended, the exception of the lowest failing index is
// rethrown (so the error reported does not depend on timing). Tasks that
// catch their own errors all run. The pool may give fewer threads than
// `workers` (it has ProcessorCount() workers, shared by every caller); the
// calling thread then does more of the work itself.
void RunTasks(size_t n, int workers, const std::function<void(size_t i)>& task);

}  // namespace pelorin::base
