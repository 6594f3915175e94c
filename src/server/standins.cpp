#include "server/standins.h"

#include <mutex>

#include "base/json.h"

namespace pelorin::server {

namespace json = base::json;

const json::Record<Job>& Job::JSONRecord() {
  static const json::Record<Job> r("Job", {
      json::Field("id", &Job::id),
      json::Field("kind", &Job::kind),
      json::Field("title", &Job::title),
      json::Field("done", &Job::done),
      json::Field("total", &Job::total),
      json::Field("error", &Job::error, json::OmitEmpty),
      json::Field("finished", &Job::finished),
      json::Field("started", &Job::started),
      json::Field("output", &Job::output, json::OmitEmpty),
  });
  return r;
}

namespace {

// Numbers and updates jobs but lists none.
class NoJobs final : public JobList {
 public:
  std::shared_ptr<Job> add(const std::string& kind, const std::string& title, int64_t total) override {
    auto j = std::make_shared<Job>();
    std::lock_guard lock(mu_);
    j->id = ++next_;
    j->kind = kind;
    j->title = title;
    j->total = total;
    j->started = base::Time::Now();
    return j;
  }
  void update(const std::shared_ptr<Job>& job, const std::function<void(Job&)>& change) override {
    std::lock_guard lock(mu_);
    change(*job);
  }
  std::vector<Job> snapshot() override { return {}; }

 private:
  std::mutex mu_;
  int64_t next_ = 0;
};

class EmptyCache final : public ImageCache {
 public:
  size_t Len() override { return 0; }
};

}  // namespace

std::unique_ptr<JobList> noJobs() { return std::make_unique<NoJobs>(); }
std::unique_ptr<ImageCache> emptyCache() { return std::make_unique<EmptyCache>(); }

const json::Record<LearnCandidate>& LearnCandidate::JSONRecord() {
  static const json::Record<LearnCandidate> r("LearnCandidate", {
      json::Field("prop", &LearnCandidate::prop),
      json::Field("a", &LearnCandidate::a),
      json::Field("b", &LearnCandidate::b),
  });
  return r;
}

const json::Record<LearnResult>& LearnResult::JSONRecord() {
  static const json::Record<LearnResult> r("LearnResult", {
      json::Field("saved", &LearnResult::saved),
      json::Field("prop", &LearnResult::prop, json::OmitEmpty),
      json::Field("candidates", &LearnResult::candidates, json::NeverNull),
  });
  return r;
}

const json::Record<AutoState>& AutoState::JSONRecord() {
  static const json::Record<AutoState> r("AutoState", {
      json::Field("on", &AutoState::on),
      json::Field("phase", &AutoState::phase),
      json::Field("message", &AutoState::message),
      json::Field("progress", &AutoState::progress),
      json::Field("shots", &AutoState::shots),
      json::Field("rollId", &AutoState::rollId),
      json::Field("error", &AutoState::error, json::OmitEmpty),
  });
  return r;
}

const json::Record<AEResult>& AEResult::JSONRecord() {
  static const json::Record<AEResult> r("AEResult", {
      json::Field("tv", &AEResult::tv),
      json::Field("level", &AEResult::level),
      json::Field("stops", &AEResult::stops),
      json::Field("limited", &AEResult::limited),
      json::Field("iter", &AEResult::iter),
  });
  return r;
}

const json::Record<RemoteInfo>& RemoteInfo::JSONRecord() {
  static const json::Record<RemoteInfo> r("RemoteInfo", {
      json::Field("enabled", &RemoteInfo::enabled),
      json::Field("url", &RemoteInfo::url, json::OmitEmpty),
      json::Field("error", &RemoteInfo::error, json::OmitEmpty),
  });
  return r;
}

}  // namespace pelorin::server
