// The background machinery: the job list the interface shows, the ingest
// queue that prepares every new frame, the export queue, and the two
// guards every worker and every queued unit of work runs under.
//
// Ownership and lifetime: the application object makes one jobs at start
// and keeps it. The constructor starts two ingest workers and one export
// runner on threads of their own; stop (and the destructor, which calls it)
// closes both queues (ids and units still waiting are dropped), waits for
// the unit each thread is running and joins them. The hub and everything
// the IngestSteps and the queued units reach must stay usable until stop
// has returned: an owner that hands the jobs out through a pointer calls
// stop before it clears that pointer.
//
// Locks: mu_ guards the id counter, the list and every change of a Job that
// goes through update; it is never held while an event is sent or picture
// work runs. The queues have locks of their own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "base/log.h"
#include "library/records.h"
#include "server/hub.h"
#include "server/standins.h"

namespace pelorin::server {

// Runs body; when it throws, logs "internal error: %v\n%s" (the exception's
// text and the stack) through the process logger and returns normally. The
// guard of every long-lived worker and one-shot background thread: a worker
// whose body threw ends and is not restarted.
void survive(const std::function<void()>& body);

// Runs fn; when it throws, logs "internal error: %v\n%s" and stores the
// error "internal error: %v" in slot. When fn returns normally slot is left
// as it is. The guard of every unit of queued work.
void trap(std::optional<base::Error>& slot, const std::function<void()>& fn);

// A first-in first-out queue of at most cap items. push blocks while it is
// full, pop while it is empty; after close both return false at once
// (items still waiting are dropped). Thread-safe.
template <class T>
class workQueue {
 public:
  explicit workQueue(size_t cap) : cap_(cap) {}
  bool push(T v) {
    std::unique_lock l(mu_);
    notFull_.wait(l, [&] { return closed_ || items_.size() < cap_; });
    if (closed_) return false;
    items_.push_back(std::move(v));
    notEmpty_.notify_one();
    return true;
  }
  bool pop(T& out) {
    std::unique_lock l(mu_);
    notEmpty_.wait(l, [&] { return closed_ || !items_.empty(); });
    if (closed_) return false;
    out = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return true;
  }
  void close() {
    std::lock_guard l(mu_);
    closed_ = true;
    items_.clear();
    notFull_.notify_all();
    notEmpty_.notify_all();
  }
  size_t size() {
    std::lock_guard l(mu_);
    return items_.size();
  }

 private:
  const size_t cap_;
  std::mutex mu_;
  std::condition_variable notFull_, notEmpty_;
  std::deque<T> items_;
  bool closed_ = false;
};

// The payloads of "ingested" and "frameError".
struct IngestedEvent {
  std::string id;
  int64_t ms = 0;  // whole milliseconds from the proxy to the announcement
  static const base::json::Record<IngestedEvent>& JSONRecord();
};
struct FrameErrorEvent {
  std::string id;
  std::string error;
  static const base::json::Record<FrameErrorEvent>& JSONRecord();
};

// What ingesting a frame does, as the application wires it: the library
// and the frame pipeline. base::Error is the failure of a step; any other
// exception is an internal fault that trap catches. Every member must be
// set and callable from two threads at once.
struct IngestSteps {
  // The frame or the roll, or none when unknown.
  std::function<std::optional<library::Frame>(const std::string& id)> frame;
  std::function<std::optional<library::Roll>(const std::string& id)> roll;
  // Builds (or finds) the frame's proxy.
  std::function<void(const library::Frame&)> proxy;
  // Analyses the frame and stores the result in its record, keeping a
  // measured base when keepBase; geometry and switches as they are.
  std::function<void(const std::string& frameId, bool keepBase)> analyze;
  // Makes and stores the thumbnail.
  std::function<void(const library::Frame&)> thumb;
  // Looks for colour targets and calibrates from them (not forced).
  std::function<void(const std::string& frameId)> findTargets;
  // Precomputes the full-resolution dust mask when it is due.
  std::function<void(const std::string& frameId)> precomputeDust;
};

class jobs final : public JobList {
 public:
  static constexpr size_t kListed = 30;
  static constexpr size_t kIngestQueue = 1024;
  static constexpr size_t kExportQueue = 64;
  static constexpr int kIngestWorkers = 2;

  // The list of h's "job" events; starts the three workers.
  jobs(hub& h, IngestSteps steps);
  ~jobs() override;
  jobs(const jobs&) = delete;
  jobs& operator=(const jobs&) = delete;

  // A new job {id = next id, kind, title, total, started now}; the oldest
  // beyond 30 leave the list (their runners may go on updating them).
  // Sends nothing.
  std::shared_ptr<Job> add(const std::string& kind, const std::string& title, int64_t total) override;
  // Applies change under mu_, then sends a copy as "job" outside it; also
  // when the change does nothing (that is how a new job is announced).
  void update(const std::shared_ptr<Job>& job, const std::function<void(Job&)>& change) override;
  // Copies of the listed jobs, oldest first.
  std::vector<Job> snapshot() override;

  // Queues a frame id for ingestion; blocks while 1024 wait.
  void Ingest(const std::string& frameId);
  // Queues a unit of export work; blocks while 64 wait. Units run one at a
  // time in queue order under trap; their errors are their own business.
  void Export(std::function<void()> unit);

  // Closes both queues (waiting ids and units are dropped; later Ingest and
  // Export calls drop theirs), waits for the units running now and joins
  // the three workers. Idempotent; call from the owner's thread only.
  void stop();

  // The steps of one ingest (exposed for tests): see jobs.cpp.
  void ingestOne(const std::string& frameId);

 private:
  void ingestWorker();
  void exportRunner();

  hub& hub_;
  IngestSteps steps_;

  std::mutex mu_;
  int64_t next_ = 0;
  std::deque<std::shared_ptr<Job>> list_;

  workQueue<std::string> ingest_{kIngestQueue};
  workQueue<std::function<void()>> export_{kExportQueue};
  std::vector<std::thread> threads_;
};

}  // namespace pelorin::server
