// The integrity check: reads back every packed roll's pack file and every
// reachable recorded archive, repairing them from their recovery files and
// writing missing recovery files, then scrubs the enabled backup runners'
// copies. Runs as a job on request and from the integrity worker when the
// last report is older than "integrity"."checkDays". The report is kept in
// "<library>/cache/integrity.json" and sent as the event "integrity".
#include <fmt/format.h>

#include "archive/rollarchive.h"
#include "backup/backup.h"
#include "base/error.h"
#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "library/library.h"
#include "server/api.h"
#include "server/app.h"
#include "server/jobs.h"
#include "server/routes.h"

namespace pelorin::server {

namespace json = base::json;

namespace {

// The report file of a library.
std::string reportPath(App& a) { return a.Lib->Root + "/cache/integrity.json"; }

// One thing to check: a packed roll (rollId) or an archive (path).
struct Item {
  std::string label, rollId, path;
};

// GET /api/integrity.
struct LastReply {
  std::optional<backup::IntegrityReport> last;
  static const json::Record<LastReply>& JSONRecord() {
    static const json::Record<LastReply> r("LastReply", {json::Field("last", &LastReply::last)});
    return r;
  }
};

// The last element of a slash-separated path.
std::string fileName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::optional<backup::IntegrityReport> App::lastIntegrity() {
  backup::IntegrityReport r;
  try {
    json::Unmarshal(base::ReadFile(reportPath(*this)), r);
  } catch (const base::Error&) {
    return std::nullopt;
  }
  if (r.At.IsZero()) return std::nullopt;
  return r;
}

backup::IntegrityReport App::checkIntegrity(const std::shared_ptr<Job>& job) {
  std::lock_guard whole(integrityMu);
  backup::IntegrityReport rep;
  rep.At = Clock().Now();

  std::vector<Item> items;
  for (const auto& r : Lib->Rolls()) {
    if (r.packed) items.push_back({"compressed roll " + r.name, r.id, ""});
  }
  for (const auto& rec : Lib->Archives()) {
    // Records whose file is missing (an unplugged drive, cold storage) are
    // neither checked nor reported.
    if (base::Exists(rec.path)) items.push_back({"archive " + fileName(rec.path), "", rec.path});
  }
  if (job) Jobs().update(job, [&](Job& j) { j.total = int64_t(items.size()) + 2; });

  // The health a check reached, also when it failed.
  auto account = [&](const Item& it, const std::optional<archive::Health>& h, const base::Error* err) {
    ++rep.Checked;
    if (err) {
      rep.Problems.push_back(fmt::format("{}: {}", it.label, err->what()));
    } else if (h && h->Repaired) {
      rep.Repaired.push_back(fmt::format("{} ({} damaged slice(s))", it.label, h->BadSlices));
    }
    if (h && h->Rewritten) ++rep.Added;
  };
  for (size_t i = 0; i < items.size(); ++i) {
    if (Ctx().Done()) break;
    const Item& it = items[i];
    std::optional<archive::Health> health;
    try {
      if (!it.rollId.empty()) {
        health = Lib->CheckPack(it.rollId);
      } else {
        std::lock_guard lock(archiveMu);
        health = archive::Check(it.path);
      }
      account(it, health, nullptr);
    } catch (const archive::CheckError& e) {
      account(it, e.health(), &e);
    } catch (const base::Error& e) {
      account(it, std::nullopt, &e);
    }
    if (job) Jobs().update(job, [&](Job& j) { j.done = int64_t(i) + 1; });
  }

  struct Runner {
    const char* label;
    backup::Backup* runner;
    bool enabled;
  };
  std::vector<Runner> runners;
  {
    std::lock_guard lock(cfgMu);
    runners.push_back({"network backup", Bak.get(), Cfg.Backup.Enabled});
    runners.push_back({"drive backup", Drive.get(), Cfg.Drive.Enabled});
  }
  for (const auto& r : runners) {
    if (!r.enabled || !r.runner || Ctx().Done()) continue;
    try {
      rep.Backups[r.label] = backupCheck(*r.runner, Ctx());
    } catch (const base::Error& e) {
      if (base::Is(e, backup::ErrNotConnected)) {
        rep.Problems.push_back(std::string(r.label) + ": not connected; checked next time it is");
      } else {
        rep.Problems.push_back(fmt::format("{}: {}", r.label, e.what()));
      }
    }
    if (job) Jobs().update(job, [&](Job& j) { ++j.done; });
  }

  try {
    base::WriteFileDirect(reportPath(*this), json::Marshal(rep), 0644, 0755);
  } catch (const base::Error&) {
    // The old report stays; the job and the event carry the new one.
  }
  return rep;
}

std::vector<std::string> App::integrityLines(const backup::IntegrityReport& r) {
  std::vector<std::string> out;
  out.push_back(fmt::format("{} archive(s) and compressed roll(s) checked", r.Checked));
  for (const auto& l : r.Repaired) out.push_back("Repaired: " + l);
  if (r.Added > 0) out.push_back(fmt::format("Recovery data written for {} archive(s)", r.Added));
  for (const auto& [label, res] : r.Backups) {
    std::string line = fmt::format("{}: {} copies checked", label, res.Checked);
    if (!res.Recopied.empty()) {
      line += fmt::format(", {} copied again (they had changed on the backup)", res.Recopied.size());
    }
    out.push_back(line);
    for (const auto& p : res.Problems) out.push_back("  " + p);
  }
  for (const auto& p : r.Problems) out.push_back("Problem: " + p);
  return out;
}

std::shared_ptr<Job> App::runIntegrityJob() {
  auto job = Jobs().add("check", "Check archives and backups for damage", 0);
  spawn([this, job] {
    survive([&] {
      backup::IntegrityReport rep = checkIntegrity(job);
      auto lines = integrityLines(rep);
      Jobs().update(job, [&](Job& j) {
        j.finished = true;
        j.output = lines;
        if (!rep.Problems.empty()) j.error = fmt::format("{} problem(s): see the details", rep.Problems.size());
      });
      Hub().send("integrity", rep);
    });
  });
  return job;
}

void App::integrityPass() {
  int days;
  {
    std::lock_guard lock(cfgMu);
    days = Cfg.Integrity.CheckDays;
  }
  if (days <= 0) return;
  auto last = lastIntegrity();
  if (last && Clock().Now().Sub(last->At) <= std::chrono::hours(24 * int64_t(days))) return;
  base::Logf("integrity: checking archives and backups");
  runIntegrityJob();
}

void integrityRoutes(App& a, const Handle& handle) {
  handle("GET /api/integrity", [&a](http::Reply& w, http::Request&) { writeJSON(w, LastReply{a.lastIntegrity()}); });
  handle("POST /api/integrity", [&a](http::Reply& w, http::Request&) {
    auto job = a.runIntegrityJob();
    // The reply is the job as it was added; copy it under the list's lock.
    Job reply;
    a.Jobs().update(job, [&](Job& j) { reply = j; });
    writeJSON(w, reply);
  });
}

}  // namespace pelorin::server
