// A short-lived pool for splitting one piece of work into numbered tasks.
//
// Decoders and encoders cut a picture into tiles, strips or bands and run
// them on all processors at once. RunTasks owns the threads for the length
// of one call: nothing outlives it, and the caller's data only has to stay
// valid until it returns.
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
// catch their own errors all run. When the system refuses a thread, the
// threads already started and the caller share the work.
void RunTasks(size_t n, int workers, const std::function<void(size_t i)>& task);

}  // namespace pelorin::base
