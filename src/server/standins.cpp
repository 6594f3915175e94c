/*
 * Tells the JSON library how six plain records map to objects: each JSONRecord pairs a key with a
 * pointer to the member that holds its value. Every table is a function-local static, so it is
 * built on the first call, once even when threads race, and the returned reference stays valid for
 * later calls. Clients see the key strings, so a member can be renamed freely while a key cannot.
 */
#include "server/standins.h"

#include "base/json.h"

namespace pelorin::server {

namespace json = base::json;

// The counters and finished are written even at zero or false, so a job that was just added still
// shows its progress; error and output are the two keys that can be absent.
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

const json::Record<LearnCandidate>& LearnCandidate::JSONRecord() {
  static const json::Record<LearnCandidate> r("LearnCandidate", {
      json::Field("prop", &LearnCandidate::prop),
      json::Field("a", &LearnCandidate::a),
      json::Field("b", &LearnCandidate::b),
  });
  return r;
}

// NeverNull makes a result without candidates give an empty list rather than null, so a reader can
// loop over it unchecked.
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
