// Backup runners and the process-wide recovery share.
//
// A runner keeps one incremental copy of the library folder on one target:
// a local folder, a folder on a drive that comes and goes, or a folder on an
// SMB share. The application has two, "backup" (network) and "drive-backup"
// (drive), each with its own configuration, status, lock and scheduler
// thread. Runs and scrubs of one runner exclude each other through the
// status flags `Running` and `Checking`, tested and set under the lock; the
// lock is never held across file, network or hook work.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backup/copy.h"
#include "backup/records.h"
#include "backup/remote.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace pelorin::backup {

// "backup drive not connected": the drive that holds the configured drive
// folder is absent. Always thrown unwrapped; compare by identity (base::Is).
// An absent drive is a state shown as offline, never a failure.
extern const base::Error ErrNotConnected;

// The outcome of one scrub: the result (null only when the scrub was
// refused) and the error, if any.
struct CheckOutcome {
  std::shared_ptr<const CheckResult> result;
  std::optional<base::Error> error;
};

// One backup runner over the library folder root. All operations may be
// called from any thread. The clock must outlive the runner. Destroying the
// runner stops its scheduler (waiting for a run it is doing) and cancels
// the pending after-capture requests.
class Backup {
 public:
  Backup(std::string root, std::string name, Config cfg, base::Clock& clock = base::SystemClock());
  ~Backup();
  Backup(const Backup&) = delete;
  Backup& operator=(const Backup&) = delete;

  // Called with a copy of the new status after every status change, on the
  // thread that made it and never under the lock; set it before Start.
  std::function<void(backup::Status)> OnStatus;

  const std::string& Root() const { return root_; }
  const std::string& Name() const { return name_; }

  // Starts the scheduler thread; it ends with ctx (or the runner). Once.
  void Start(const base::Context& ctx);
  // Replaces the configuration; runs in progress keep theirs.
  void SetConfig(Config cfg);
  // A copy of the status (LastCheck shared, not copied).
  backup::Status Status() const;
  // Files the next run would copy (walks the library on every call).
  int Pending() const;
  // The drive folder's state.
  DriveInfo Inspect() const;
  // After a capture: when Enabled and AfterCapture, a run request 90 s on.
  void CaptureHappened();
  // Asks the scheduler for a run (one request waits at most; never blocks).
  void Trigger();
  // One backup run now, on the caller's thread. Throws its failure
  // ("backup already running" while a run or scrub is in progress).
  void Run(const base::Context& ctx);
  // The scrub of the backed-up archives (see scrub.cpp).
  CheckOutcome Check(const base::Context& ctx);

  // Tests: the look-up the drive rules use (set before Start).
  void SetStatForTest(StatFn st) { stat_ = std::move(st); }
  // Tests: waits until the scheduler has handled every event so far and
  // waits for the next one (returns at once when it is not running).
  void WaitIdleForTest();

  // The plan of a run: paths to copy in copy order, the manifest it starts
  // from and the current entries of all library files.
  struct Plan {
    std::vector<std::string> list;
    manifest man;
    manifest current;
  };
  // Manifest targets (folder, SMB).
  Plan plan(const Config& cfg) const;
  // Drive targets: compared with the copies in folder.
  Plan planDrive(const std::string& folder) const;
  // "Run when enabled", a failure other than ErrNotConnected printed as
  // "<name>: <error>" on standard output.
  void runIfEnabled(const base::Context& ctx);

 private:
  struct Sched;
  void update(const std::function<void(backup::Status&)>& change);
  void run(const base::Context& ctx, Config cfg);
  void check(const base::Context& ctx, CheckResult& result, Config cfg);
  void schedule(base::Context ctx);
  void saveManifest(const manifest& m, const std::string& target) const;
  std::string manifestPath() const;
  std::string manifestTargetPath() const;
  std::string checkStatePath() const;

  const std::string root_;
  const std::string name_;
  base::Clock& clock_;
  StatFn stat_ = osStat;
  mutable std::mutex mu_;  // guards cfg_ and st_
  Config cfg_;
  backup::Status st_;
  std::shared_ptr<Sched> sched_;
  std::thread thread_;
};

// Sets the recovery share from the configured "integrity"."recovery"
// percentage, clamped to 0..100 and divided by 100. The application calls it
// at start and after every configuration change, with the value it read
// under its configuration lock.
void applyIntegrity(int recoveryPercent);

// The local path of a relative path: root joined with rel.
std::string libPath(const std::string& root, const std::string& rel);

}  // namespace pelorin::backup
