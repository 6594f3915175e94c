#include "par2/pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "base/cpu.h"

namespace pelorin::par2 {

namespace {

struct Job {
  const std::function<void(int)>* fn = nullptr;
  int tasks = 0;
  int next = 0;  // next task index to hand out
  int done = 0;  // tasks finished
  std::exception_ptr err;
  std::condition_variable finished;
};

class Pool {
 public:
  explicit Pool(int workers) {
    threads_.reserve(workers);
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
  }
  // The pool lives for the whole process and is never destroyed, so no
  // static destructor waits on its threads.
  ~Pool() = delete;

  int width() const { return static_cast<int>(threads_.size()) + 1; }

  void run(int tasks, const std::function<void(int)>& fn) {
    Job job;
    job.fn = &fn;
    job.tasks = tasks;
    std::unique_lock lock(mu_);
    queue_.push_back(&job);
    wake_.notify_all();
    // The caller works on its own job until every task is handed out.
    while (job.next < job.tasks) {
      const int i = job.next++;
      lock.unlock();
      std::exception_ptr err = runTask(job, i);
      lock.lock();
      finish(job, err);
    }
    job.finished.wait(lock, [&] { return job.done == job.tasks; });
    auto it = std::find(queue_.begin(), queue_.end(), &job);
    if (it != queue_.end()) queue_.erase(it);
    if (job.err) std::rethrow_exception(job.err);
  }

 private:
  // Runs one task outside the lock; its exception is handed to finish().
  static std::exception_ptr runTask(Job& job, int i) {
    try {
      (*job.fn)(i);
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }

  // Called with the lock held; keeps the first exception of the job.
  static void finish(Job& job, const std::exception_ptr& err) {
    if (err && !job.err) job.err = err;
    if (++job.done == job.tasks) job.finished.notify_all();
  }

  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      Job* job = queue_.front();
      if (job->next >= job->tasks) {
        queue_.pop_front();
        continue;
      }
      const int i = job->next++;
      lock.unlock();
      std::exception_ptr err = runTask(*job, i);
      lock.lock();
      finish(*job, err);
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Job*> queue_;
  std::vector<std::thread> threads_;
};

Pool& pool() {
  static std::once_flag once;
  static Pool* p = nullptr;
  std::call_once(once, [] {
    const int workers = std::max(1, base::ProcessorCount() - 1);
    p = new Pool(workers);
  });
  return *p;
}

}  // namespace

void parallelFor(int tasks, const std::function<void(int)>& fn) {
  if (tasks <= 0) return;
  if (tasks == 1) {
    fn(0);
    return;
  }
  pool().run(tasks, fn);
}

int poolWidth() { return pool().width(); }

}  // namespace pelorin::par2
