/*
 * Holds the roll archive interface in place while archives can't be made: the calls that would
 * write, read, restore or check one throw the same base::Error before using their arguments.
 * Deletion and the JSON form of Health do work.
 */
#include "backup/rollarchive.h"

#include <unistd.h>

#include "base/error.h"

namespace pelorin::backup {

namespace json = base::json;

const char* const kArchivesNotBuilt = "roll archives aren't built yet";

// The record is built on the first call and shared by later ones.
const json::Record<Health>& Health::JSONRecord() {
  static const json::Record<Health> r("Health", {
      json::Field("intact", &Health::Intact),
      json::Field("repaired", &Health::Repaired),
      json::Field("badSlices", &Health::BadSlices),
      json::Field("hasRecovery", &Health::HasRecovery),
      json::Field("rewritten", &Health::Rewritten),
      json::Field("detail", &Health::Detail, json::OmitEmpty),
  });
  return r;
}

Stats WriteFiles(const std::string&, const std::string&, const std::string&, const Filter&,
                 const Progress&) {
  throw base::Error(kArchivesNotBuilt);
}

Manifest ReadManifest(const std::string&) { throw base::Error(kArchivesNotBuilt); }

void Restore(const std::string&, const std::string&, const Progress&) {
  throw base::Error(kArchivesNotBuilt);
}

// The recovery files go first, so an interrupted removal can't leave them without their archive.
void RemoveFile(const std::string& archive) {
  ::unlink((archive + ".par2").c_str());
  ::unlink((archive + ".par2.tmp").c_str());
  ::unlink(archive.c_str());
}

Health Check(const std::string&) { throw base::Error(kArchivesNotBuilt); }

}  // namespace pelorin::backup
