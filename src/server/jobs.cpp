#include "server/jobs.h"

#include <chrono>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/memory.h"

namespace pelorin::server {

namespace json = base::json;

const json::Record<IngestedEvent>& IngestedEvent::JSONRecord() {
  static const json::Record<IngestedEvent> r("IngestedEvent", {
      json::Field("id", &IngestedEvent::id),
      json::Field("ms", &IngestedEvent::ms),
  });
  return r;
}

const json::Record<FrameErrorEvent>& FrameErrorEvent::JSONRecord() {
  static const json::Record<FrameErrorEvent> r("FrameErrorEvent", {
      json::Field("id", &FrameErrorEvent::id),
      json::Field("error", &FrameErrorEvent::error),
  });
  return r;
}

namespace {

// The text of what a unit threw: an exception's what(), else a fixed word.
std::string thrownText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Runs fn; a throw is logged with the stack and its text answered.
std::optional<std::string> guarded(const std::function<void()>& fn) {
  try {
    fn();
    return std::nullopt;
  } catch (...) {
    std::string text = thrownText(std::current_exception());
    base::internalError(std::string_view(text));
    return text;
  }
}

}  // namespace

void survive(const std::function<void()>& body) { (void)guarded(body); }

void trap(std::optional<base::Error>& slot, const std::function<void()>& fn) {
  if (auto text = guarded(fn)) slot = base::Errorf("internal error: %v", *text);
}

jobs::jobs(hub& h, IngestSteps steps) : hub_(h), steps_(std::move(steps)) {
  for (int i = 0; i < kIngestWorkers; ++i) threads_.emplace_back([this] { survive([this] { ingestWorker(); }); });
  threads_.emplace_back([this] { survive([this] { exportRunner(); }); });
}

jobs::~jobs() { stop(); }

void jobs::stop() {
  ingest_.close();
  export_.close();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

std::shared_ptr<Job> jobs::add(const std::string& kind, const std::string& title, int64_t total) {
  auto j = std::make_shared<Job>();
  j->kind = kind;
  j->title = title;
  j->total = total;
  j->started = base::Time::Now();
  std::lock_guard l(mu_);
  j->id = ++next_;
  list_.push_back(j);
  while (list_.size() > kListed) list_.pop_front();
  return j;
}

void jobs::update(const std::shared_ptr<Job>& job, const std::function<void(Job&)>& change) {
  Job copy;
  {
    std::lock_guard l(mu_);
    change(*job);
    copy = *job;
  }
  hub_.send("job", copy);
}

std::vector<Job> jobs::snapshot() {
  std::lock_guard l(mu_);
  std::vector<Job> out;
  out.reserve(list_.size());
  for (const auto& j : list_) out.push_back(*j);
  return out;
}

void jobs::Ingest(const std::string& frameId) { ingest_.push(frameId); }

void jobs::Export(std::function<void()> unit) { export_.push(std::move(unit)); }

void jobs::ingestWorker() {
  std::string id;
  while (ingest_.pop(id)) {
    std::optional<base::Error> err;
    trap(err, [&] { ingestOne(id); });
    if (err) hub_.send("frameError", FrameErrorEvent{id, err->what()});
  }
}

void jobs::exportRunner() {
  std::function<void()> unit;
  while (export_.pop(unit)) {
    std::optional<base::Error> ignored;  // a unit records its failures in its job
    trap(ignored, unit);
    unit = nullptr;
  }
}

// The steps of one ingest, in order:
//  1. an unknown frame ends it without an event;
//  2. the clock starts;
//  3. the proxy: a failure is logged, announced as "frameError" and ends it;
//  4. unless already analysed, the analysis, keeping the film base when the
//     roll's default recipe has its levels locked on a measured base; a
//     failure is only logged;
//  5. the frame is read again (the analysed recipe) and, while it exists,
//     thumbnailed; the thumbnail's failure is ignored;
//  6. colour targets;
//  7. "ingested" with the milliseconds since step 2;
//  8. the full-resolution dust mask;
//  9. freed memory goes back to the system.
// Anything but a base::Error thrown by a step passes to the caller's trap,
// which skips the remaining steps.
void jobs::ingestOne(const std::string& frameId) {
  auto f = steps_.frame(frameId);
  if (!f) return;
  const auto start = std::chrono::steady_clock::now();

  try {
    steps_.proxy(*f);
  } catch (const base::Error& e) {
    base::Logf("ingest %s: %v", frameId, e);
    hub_.send("frameError", FrameErrorEvent{frameId, e.what()});
    return;
  }

  if (!f->analyzed) {
    bool keepBase = false;
    if (auto r = steps_.roll(f->rollId)) keepBase = r->defaults.LevelsLocked && r->defaults.Base[1] > 0;
    try {
      steps_.analyze(frameId, keepBase);
    } catch (const base::Error& e) {
      base::Logf("analyze %s: %v", frameId, e);
    }
  }

  if (auto again = steps_.frame(frameId)) {
    try {
      steps_.thumb(*again);
    } catch (const base::Error&) {
    }
  }

  steps_.findTargets(frameId);

  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  hub_.send("ingested", IngestedEvent{frameId, static_cast<int64_t>(ms.count())});

  steps_.precomputeDust(frameId);
  base::ReturnFreedMemory();
}

}  // namespace pelorin::server
