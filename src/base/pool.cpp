#include "base/pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/cpu.h"

namespace pelorin::base {

namespace {

// The tasks of one RunOnPool call. Lives on the caller's stack; the call
// returns only once no worker is attached to it.
struct Job {
  Job(size_t count, const std::function<void(size_t)>& fn) : task(&fn), n(count) {}

  const std::function<void(size_t)>* task;
  const size_t n;
  std::atomic<size_t> next{0};  // the next index to hand out
  std::atomic<bool> failed{false};

  std::mutex failMu;  // guards failedAt and failure
  size_t failedAt = SIZE_MAX;
  std::exception_ptr failure;

  // Guarded by Pool::mu.
  size_t open = 0;       // workers that may still join when they come free
  bool queued = false;   // in Pool::open
  int attached = 0;      // workers inside Work()
  std::condition_variable left;  // signalled when attached drops to 0

  bool Exhausted() const {
    return failed.load(std::memory_order_relaxed) || next.load(std::memory_order_relaxed) >= n;
  }

  // Takes tasks in ascending order until none is left or one has failed.
  void Work() {
    while (!failed.load(std::memory_order_relaxed)) {
      const size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return;
      try {
        (*task)(i);
      } catch (...) {
        std::lock_guard<std::mutex> lock(failMu);
        if (i < failedAt) {
          failedAt = i;
          failure = std::current_exception();
        }
        failed.store(true, std::memory_order_relaxed);
      }
    }
  }
};

// One worker thread's mailbox. Never freed (the pool is never destroyed).
struct Worker {
  std::condition_variable wake;
  Job* job = nullptr;  // set (under Pool::mu) to hand the parked worker a job
};

class Pool {
 public:
  std::mutex mu;  // guards everything below and the Pool fields of every Job
  std::vector<Worker*> idle;  // parked workers; the most recently parked last
  std::deque<Job*> open;      // jobs that took fewer workers than they may use
  int started = 0;

  // Starts workers until there are `target`; a refused thread ends the
  // growth (the callers then do more of their own work).
  void Grow(int target) {
    while (started < target) {
      auto* w = new Worker;
      try {
        std::thread(&Pool::Loop, this, w).detach();
      } catch (const std::system_error&) {
        delete w;
        return;
      }
      idle.push_back(w);
      ++started;
    }
  }

  // Called with mu held: attaches to the oldest job that may take another
  // worker and still has tasks, or returns nullptr.
  Job* TakeOpen() {
    while (!open.empty()) {
      Job* j = open.front();
      if (j->Exhausted()) {
        open.pop_front();
        j->queued = false;
        continue;
      }
      if (--j->open == 0) {
        open.pop_front();
        j->queued = false;
      }
      ++j->attached;
      return j;
    }
    return nullptr;
  }

  static void Detach(Job* j) {
    if (--j->attached == 0) j->left.notify_all();
  }

  void Loop(Worker* w);
};

// The pool of this process; replaced by an empty one in a child of fork().
std::atomic<Pool*> current{nullptr};

// The worker the calling thread is, if any.
thread_local Worker* self = nullptr;

void Pool::Loop(Worker* w) {
  self = w;
  std::unique_lock<std::mutex> lock(mu);
  for (;;) {
    w->wake.wait(lock, [&] { return w->job != nullptr; });
    Job* j = w->job;
    w->job = nullptr;
    while (j != nullptr) {
      lock.unlock();
      j->Work();
      lock.lock();
      Detach(j);
      j = TakeOpen();
    }
    idle.push_back(w);
  }
}

// The parent's workers do not exist in a child of fork(), and its lock may
// have been held by one of them: the child forgets the old pool (leaking it)
// and starts a fresh one when it first needs it.
void forgetPoolInChild() {
  current.store(nullptr, std::memory_order_relaxed);
  self = nullptr;
}

Pool& pool() {
  Pool* p = current.load(std::memory_order_acquire);
  if (p != nullptr) return *p;
  static std::atomic<bool> registered{false};
  if (!registered.exchange(true)) pthread_atfork(nullptr, nullptr, forgetPoolInChild);
  auto* made = new Pool;
  if (current.compare_exchange_strong(p, made, std::memory_order_acq_rel)) return *made;
  delete made;
  return *p;
}

}  // namespace

void RunOnPool(size_t n, int limit, PoolCaller caller, const std::function<void(size_t)>& task) {
  const size_t want = std::min(n, static_cast<size_t>(std::max(1, limit)));
  if (want <= 1) {
    for (size_t i = 0; i < n; ++i) task(i);
    return;
  }
  Job job(n, task);
  Pool& p = pool();
  const int target = ProcessorCount();
  std::vector<Worker*> reserved;
  bool callerWorks = false;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    p.Grow(target);
    callerWorks = caller == PoolCaller::kWorks || self != nullptr || p.idle.size() < want;
    const size_t helpers = want - (callerWorks ? 1 : 0);
    const size_t now = std::min(helpers, p.idle.size());
    reserved.reserve(now);
    for (size_t k = 0; k < now; ++k) {
      Worker* w = p.idle.back();
      p.idle.pop_back();
      w->job = &job;
      ++job.attached;
      reserved.push_back(w);
    }
    job.open = helpers - now;
    if (job.open > 0) {
      p.open.push_back(&job);
      job.queued = true;
    }
  }
  for (Worker* w : reserved) w->wake.notify_one();
  if (callerWorks) job.Work();
  {
    std::unique_lock<std::mutex> lock(p.mu);
    // A waiting caller has at least two workers attached, which leave only
    // once the tasks are exhausted; a working caller got here the same way.
    job.left.wait(lock, [&] { return job.attached == 0; });
    if (job.queued) {
      p.open.erase(std::find(p.open.begin(), p.open.end(), &job));
      job.queued = false;
    }
  }
  if (job.failure) std::rethrow_exception(job.failure);
}

int PoolWorkers() {
  Pool* p = current.load(std::memory_order_acquire);
  if (p == nullptr) return 0;
  std::lock_guard<std::mutex> lock(p->mu);
  return p->started;
}

}  // namespace pelorin::base
