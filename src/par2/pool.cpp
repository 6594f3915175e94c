#include "par2/pool.h"

#include <algorithm>
#include <exception>
#include <mutex>

#include "base/cpu.h"
#include "base/tasks.h"

namespace pelorin::par2 {

void parallelFor(int tasks, const std::function<void(int)>& fn) {
  if (tasks <= 0) return;
  if (tasks == 1) {
    fn(0);
    return;
  }
  // Every task runs even when another fails; the failure of the lowest
  // index is rethrown once all have ended.
  std::mutex mu;
  int failedAt = tasks;
  std::exception_ptr failure;
  base::RunTasks(static_cast<size_t>(tasks), poolWidth(), [&](size_t i) {
    try {
      fn(static_cast<int>(i));
    } catch (...) {
      std::lock_guard<std::mutex> lock(mu);
      if (static_cast<int>(i) < failedAt) {
        failedAt = static_cast<int>(i);
        failure = std::current_exception();
      }
    }
  });
  if (failure) std::rethrow_exception(failure);
}

// At least two, as the recovery code always had: a worker and the caller.
int poolWidth() { return std::max(2, base::ProcessorCount()); }

}  // namespace pelorin::par2
