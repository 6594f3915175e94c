/*
 * Runs numbered tasks on the shared pool, the caller working too.
 */
#include "base/tasks.h"

#include "base/pool.h"

namespace pelorin::base {

void RunTasks(size_t n, int workers, const std::function<void(size_t)>& task) {
  RunOnPool(n, workers, PoolCaller::kWorks, task);
}

}  // namespace pelorin::base
