// Records and seams that the application object and the route table share
// with subsystems built elsewhere: the job record and the job-list seam
// (jobs.h), the decoded-image cache seam (cache.h), the records of
// property learning (learn.cpp), hands-free capture (autocapture.cpp) and
// auto exposure (autoexpose.cpp), and the phone remote's status
// record (remote.h). The records carry their final JSON.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "base/time.h"

namespace pelorin::server {

// One background job as the job list shows it.
struct Job {
  int64_t id = 0;  // 1, 2, 3 ... in the order jobs were added
  std::string kind;
  std::string title;
  int64_t done = 0;
  int64_t total = 0;
  std::string error;  // the latest failure; left out when empty
  bool finished = false;
  base::Time started;
  std::vector<std::string> output;  // left out when empty
  static const base::json::Record<Job>& JSONRecord();
};

// The job list seam. A Job is shared between the list and the code that
// runs it; every change goes through update. All calls are thread-safe.
class JobList {
 public:
  virtual ~JobList() = default;
  // A new job {kind, title, total, started now}; sends nothing (callers
  // follow it with update).
  virtual std::shared_ptr<Job> add(const std::string& kind, const std::string& title, int64_t total) = 0;
  // Applies change to the job under the list's lock and announces the job.
  virtual void update(const std::shared_ptr<Job>& job, const std::function<void(Job&)>& change) = 0;
  // Copies of the listed jobs, oldest first.
  virtual std::vector<Job> snapshot() = 0;
};

// The decoded-image cache seam.
class ImageCache {
 public:
  virtual ~ImageCache() = default;
  // The number of pictures held.
  virtual size_t Len() = 0;
};

// ----- Property learning -----

struct LearnCandidate {
  std::string prop;  // "%04X" of the property code
  uint32_t a = 0;
  uint32_t b = 0;
  static const base::json::Record<LearnCandidate>& JSONRecord();
};

struct LearnResult {
  bool saved = false;
  std::string prop;  // left out when empty
  std::vector<LearnCandidate> candidates;
  static const base::json::Record<LearnResult>& JSONRecord();
};

// ----- Hands-free capture -----

struct AutoState {
  bool on = false;
  std::string phase;
  std::string message;
  double progress = 0;
  int shots = 0;
  std::string rollId;
  std::string error;  // left out when empty
  bool operator==(const AutoState&) const = default;
  static const base::json::Record<AutoState>& JSONRecord();
};

// ----- Auto exposure -----

struct AEResult {
  std::string tv;
  double level = 0;
  double stops = 0;
  std::string limited;
  int iter = 0;
  static const base::json::Record<AEResult>& JSONRecord();
};

// ----- Phone remote -----

struct RemoteInfo {
  bool enabled = false;
  std::string url;    // left out when empty
  std::string error;  // left out when empty
  static const base::json::Record<RemoteInfo>& JSONRecord();
};

}  // namespace pelorin::server
