// Backup runners and the process-wide recovery share.
//
// Copying the library to a share, folder or drive is not built yet: the
// runner here is a stand-in with the real runner's interface. Its status
// stays idle, `Run` and `Test` fail with "backups aren't built yet", and it
// starts no thread. What is real already: the error value `ErrNotConnected`
// and the recovery share that the archive writer reads.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "backup/records.h"
#include "base/context.h"
#include "base/error.h"

namespace pelorin::backup {

// "backup drive not connected": the drive that holds the configured drive
// folder is absent. Compare by identity (base::Is); an absent drive is a
// state shown as offline, never a failure.
extern const base::Error ErrNotConnected;

// The text of the stand-ins' failures until backups are built.
extern const char* const kBackupsNotBuilt;  // "backups aren't built yet"

// One backup runner ("backup" or "drive-backup") over the library folder
// root. Stand-in: it keeps its configuration and an idle status. All
// operations may be called from any thread; the runner's own lock guards its
// configuration and status.
class Backup {
 public:
  Backup(std::string root, std::string name, Config cfg);
  Backup(const Backup&) = delete;
  Backup& operator=(const Backup&) = delete;

  // Called with a copy of the new status after every status change; set it
  // before Start. The stand-in never changes its status, so never calls it.
  std::function<void(backup::Status)> OnStatus;

  const std::string& Root() const { return root_; }
  const std::string& Name() const { return name_; }

  // Starts the scheduler; it ends with ctx. The stand-in schedules nothing.
  void Start(const base::Context& ctx);
  // Replaces the configuration; it takes effect at the next run.
  void SetConfig(Config cfg);
  // A copy of the status (idle: nothing running, times unset).
  backup::Status Status() const;
  // Files waiting to be copied.
  int Pending() const;
  // Runs one backup now. Stand-in: throws "backups aren't built yet".
  void Run(const base::Context& ctx);
  // The drive folder's state: with no target folder configured an empty
  // path; otherwise the folder as configured; offline, free -1, no error.
  DriveInfo Inspect() const;
  // Asks for a backup after a capture; the stand-in does nothing.
  void CaptureHappened();

 private:
  const std::string root_;
  const std::string name_;
  mutable std::mutex mu_;  // guards cfg_ and st_
  Config cfg_;
  backup::Status st_;
};

// Tests a target before it is saved: connects, makes its folder, writes and
// removes a small file. Stand-in: throws "backups aren't built yet".
void Test(const std::string& libraryRoot, const Config& target);

// Sets the recovery share from the configured "integrity"."recovery"
// percentage, clamped to 0..100 and divided by 100. The application calls it
// at start and after every configuration change, with the value it read
// under its configuration lock.
void applyIntegrity(int recoveryPercent);

}  // namespace pelorin::backup
