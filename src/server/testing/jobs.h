// A job list for tests of background work: keeps every job it made and
// lets a test block until a number of them have finished, without timers
// (a test that never gets there is ended by the test runner's timeout).
// Header-only; for test binaries of the server package.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/standins.h"

namespace pelorin::server::testing {

class WaitingJobs final : public JobList {
 public:
  std::shared_ptr<Job> add(const std::string& kind, const std::string& title, int64_t total) override {
    std::lock_guard lock(mu_);
    auto j = std::make_shared<Job>();
    j->id = static_cast<int64_t>(jobs_.size()) + 1;
    j->kind = kind;
    j->title = title;
    j->total = total;
    jobs_.push_back(j);
    return j;
  }
  void update(const std::shared_ptr<Job>& job, const std::function<void(Job&)>& change) override {
    {
      std::lock_guard lock(mu_);
      change(*job);
      ++updates_;
    }
    cv_.notify_all();
  }
  std::vector<Job> snapshot() override {
    std::lock_guard lock(mu_);
    std::vector<Job> out;
    for (const auto& j : jobs_) out.push_back(*j);
    return out;
  }
  // Blocks until at least n jobs are finished; returns a snapshot.
  std::vector<Job> waitFinished(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      size_t k = 0;
      for (const auto& j : jobs_) k += j->finished ? 1 : 0;
      return k >= n;
    });
    std::vector<Job> out;
    for (const auto& j : jobs_) out.push_back(*j);
    return out;
  }
  // Blocks until the job list holds a finished job of that kind; returns it.
  Job waitKind(const std::string& kind) {
    std::unique_lock lock(mu_);
    Job found;
    cv_.wait(lock, [&] {
      for (const auto& j : jobs_) {
        if (j->kind == kind && j->finished) {
          found = *j;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Job>> jobs_;
  int64_t updates_ = 0;
};

// Seams whose job list is a WaitingJobs; *out points to it for the App's
// life.
inline std::function<std::unique_ptr<JobList>(hub&)> waitingJobs(WaitingJobs** out) {
  return [out](hub&) {
    auto j = std::make_unique<WaitingJobs>();
    *out = j.get();
    return j;
  };
}

}  // namespace pelorin::server::testing
