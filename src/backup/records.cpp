/*
 * Ties each backup record to its JSON form through a table of key names and members, built on
 * first use and shared from then on. The order of the fields in a table is the order of the keys
 * in the written text, and OmitEmpty marks the keys that disappear when their value is empty. A
 * codec for the shared pointer to a scrub result sits between the tables, because the table of
 * Status needs it for "lastCheck".
 */
#include "backup/records.h"

#include "base/json.h"

namespace pelorin::backup {

namespace json = base::json;

// No field carries OmitEmpty, so a default Config still writes all twelve keys, the password as
// "". Adding the flag to one would change the stored text.
const json::Record<Config>& Config::JSONRecord() {
  static const json::Record<Config> r("Config", {
      json::Field("enabled", &Config::Enabled),
      json::Field("mode", &Config::Mode),
      json::Field("server", &Config::Server),
      json::Field("share", &Config::Share),
      json::Field("dir", &Config::Dir),
      json::Field("user", &Config::User),
      json::Field("password", &Config::Password),
      json::Field("domain", &Config::Domain),
      json::Field("targetPath", &Config::TargetPath),
      json::Field("intervalMin", &Config::IntervalMin),
      json::Field("afterCapture", &Config::AfterCapture),
      json::Field("syncOnConnect", &Config::SyncOnConnect),
  });
  return r;
}

// The time and the count are written even when unset, so a result without findings is just "at"
// and "checked".
const json::Record<CheckResult>& CheckResult::JSONRecord() {
  static const json::Record<CheckResult> r("CheckResult", {
      json::Field("at", &CheckResult::At),
      json::Field("checked", &CheckResult::Checked),
      json::Field("recopied", &CheckResult::Recopied, json::OmitEmpty),
      json::Field("problems", &CheckResult::Problems, json::OmitEmpty),
  });
  return r;
}

}  // namespace pelorin::backup

namespace pelorin::base::json {

// "lastCheck" is shared by pointer, as the runner and the integrity report
// hold the same result; a decoded one is a fresh result of its own.
template <>
struct Codec<std::shared_ptr<const backup::CheckResult>> {
  using P = std::shared_ptr<const backup::CheckResult>;
  static void Encode(Encoder& e, const P& v, unsigned options) {
    if (!v) {
      e.Null();
    } else {
      Codec<backup::CheckResult>::Encode(e, *v, options);
    }
  }
  // With OmitEmpty on the field, a null pointer drops the key, so Encode's null branch is not
  // reached through Status.
  static bool Empty(const P& v) { return v == nullptr; }
  static bool Decode(Decoder& d, P& v) {
    if (d.Peek() == Decoder::Kind::Null) {
      d.ReadNull();
      v.reset();
      return true;
    }
    // The object behind v is const and may have other holders, so decoding works on a copy and
    // then swaps the pointer. Other holders keep the result they had, and v stays unchanged if
    // decoding fails.
    backup::CheckResult x = v ? *v : backup::CheckResult{};
    if (!Codec<backup::CheckResult>::Decode(d, x)) return false;
    v = std::make_shared<const backup::CheckResult>(std::move(x));
    return true;
  }
  static std::string TypeName() { return "*backup.CheckResult"; }
};

}  // namespace pelorin::base::json

namespace pelorin::backup {

// Must stay below the codec above: a template specialization has to be declared before the first
// use that would instantiate it. "running" is written even when false, while "checking" and
// "offline" appear only when true.
const json::Record<Status>& Status::JSONRecord() {
  static const json::Record<Status> r("Status", {
      json::Field("running", &Status::Running),
      json::Field("lastRun", &Status::LastRun),
      json::Field("lastOk", &Status::LastOK),
      json::Field("lastError", &Status::LastError, json::OmitEmpty),
      json::Field("total", &Status::Total),
      json::Field("done", &Status::Done),
      json::Field("bytes", &Status::Bytes),
      json::Field("doneBytes", &Status::DoneBytes),
      json::Field("current", &Status::Current, json::OmitEmpty),
      json::Field("pending", &Status::Pending),
      json::Field("offline", &Status::Offline, json::OmitEmpty),
      json::Field("target", &Status::Target, json::OmitEmpty),
      json::Field("checking", &Status::Checking, json::OmitEmpty),
      json::Field("lastCheck", &Status::LastCheck, json::OmitEmpty),
  });
  return r;
}

// "free" has no OmitEmpty, so the unknown value -1 reaches the reader as a number.
const json::Record<DriveInfo>& DriveInfo::JSONRecord() {
  static const json::Record<DriveInfo> r("DriveInfo", {
      json::Field("path", &DriveInfo::Path),
      json::Field("online", &DriveInfo::Online),
      json::Field("free", &DriveInfo::Free),
      json::Field("pending", &DriveInfo::Pending),
      json::Field("bytes", &DriveInfo::Bytes),
      json::Field("error", &DriveInfo::Error, json::OmitEmpty),
  });
  return r;
}

// "added" is written even at 0, unlike the lists and the map of backups, which vanish when empty.
const json::Record<IntegrityReport>& IntegrityReport::JSONRecord() {
  static const json::Record<IntegrityReport> r("IntegrityReport", {
      json::Field("at", &IntegrityReport::At),
      json::Field("running", &IntegrityReport::Running),
      json::Field("checked", &IntegrityReport::Checked),
      json::Field("repaired", &IntegrityReport::Repaired, json::OmitEmpty),
      json::Field("added", &IntegrityReport::Added),
      json::Field("problems", &IntegrityReport::Problems, json::OmitEmpty),
      json::Field("backups", &IntegrityReport::Backups, json::OmitEmpty),
  });
  return r;
}

}  // namespace pelorin::backup
