// Recovery protection and the integrity check of one archive.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "archive/rollarchive.h"
#include "base/format.h"
#include "par2/par2.h"

namespace pelorin::archive {

// The share of recovery data that Protect asks par2::Create for. Zero or less turns protection
// off: Protect then deletes the recovery file, and Check neither creates nor enlarges one.
std::atomic<double> Redundancy{0.05};

const base::json::Record<Health>& Health::JSONRecord() {
  namespace json = base::json;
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

CheckError::CheckError(Health health, const base::Error& err) : base::Error(err.Text(), err), health_(std::move(health)) {}

// Copies as a CheckError, so the health stays with an error held through a base::Error pointer.
std::shared_ptr<const base::Error> CheckError::Clone() const { return std::make_shared<CheckError>(*this); }

void Protect(const std::string& archive) {
  const double share = Redundancy.load();
  const std::string par = archive + ".par2";
  if (share <= 0) {
    // With protection off, a recovery file that is already gone counts as success.
    if (::unlink(par.c_str()) != 0 && errno != ENOENT) throw base::PathError("remove", par, errno);
    return;
  }
  par2::Create(archive, par, {}, share);
}

// Failures to remove the recovery files are ignored, since either may not exist; only a failure on
// the archive itself throws.
void RemoveFile(const std::string& archive) {
  ::unlink((archive + ".par2").c_str());
  ::unlink((archive + ".par2.tmp").c_str());
  if (::unlink(archive.c_str()) != 0) throw base::PathError("remove", archive, errno);
}

// A missing or unreadable recovery file and a failed repair all come back as false.
bool repairFromRecovery(const std::string& archive) {
  try {
    par2::Set set = par2::Open(archive + ".par2");
    return set.Repair(archive).Repaired;
  } catch (const base::Error&) {
    return false;
  }
}

Health Check(const std::string& archive) {
  Health h;
  // Captures h by reference, so the thrown CheckError carries whatever was found up to that
  // moment. It never returns; the Health return type only allows "return fail(...)".
  auto fail = [&](const base::Error& e) -> Health { throw CheckError(h, e); };
  struct stat st;
  if (::stat(archive.c_str(), &st) != 0) fail(base::PathError("stat", archive, errno));

  std::optional<par2::Set> set;
  try {
    set = par2::Open(archive + ".par2");
  } catch (const base::Error&) {
  }
  // A recovery file that can't be opened is treated like a missing one. The archive must pass its
  // own Verify before Protect runs, or recovery data would be computed from damaged bytes.
  if (!set) {
    try {
      Verify(archive, nullptr);
    } catch (const base::Error& e) {
      return fail(e);
    }
    h.Intact = true;
    if (Redundancy.load() <= 0) return h;
    try {
      Protect(archive);
    } catch (const base::Error& e) {
      return fail(base::Errorf("the archive is intact, but its recovery file couldn't be written: %w", e));
    }
    h.HasRecovery = true;
    h.Rewritten = true;
    return h;
  }

  par2::Report rep;
  try {
    rep = set->Verify(archive);
  } catch (const base::Error& e) {
    h = Health{};
    return fail(e);
  }
  h.HasRecovery = true;
  h.BadSlices = static_cast<int64_t>(rep.Bad.size());
  if (rep.Intact) {
    h.Intact = true;
    // The wanted count comes from the same function Create writes by, so
    // a file written at the current share is never rewritten.
    const double share = Redundancy.load();
    // Only too few recovery slices lead to a rewrite; a lowered share leaves a larger file alone.
    // If Protect throws, Rewritten stays false and the check still succeeds, because the archive
    // itself is intact.
    if (share > 0 && set->Recovery() < par2::RecoveryCount(static_cast<int64_t>(set->Slices.size()), share)) {
      try {
        Protect(archive);
        h.Rewritten = true;
      } catch (const base::Error&) {
      }
    }
    return h;
  }
  if (rep.CanRepair) {
    try {
      set->Repair(archive);
    } catch (const base::Error& e) {
      return fail(base::Errorf("repair failed: %w", e));
    }
    // Set before the second Verify, so if that fails the error reports Repaired without Intact.
    h.Repaired = true;
    try {
      Verify(archive, nullptr);
    } catch (const base::Error& e) {
      return fail(base::Errorf("repaired, but the archive doesn't verify: %w", e));
    }
    h.Intact = true;
    h.Detail = base::Sprintf("repaired %d damaged slice(s) from the recovery file", h.BadSlices);
    return h;
  }
  h.Detail = base::Sprintf("%d of %d slices damaged; the recovery file covers %d", h.BadSlices, rep.Slices,
                           rep.Recovery);
  return fail(base::Error("damaged beyond what its recovery file can repair: " + h.Detail));
}

}  // namespace pelorin::archive
