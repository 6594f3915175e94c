#include "backup/backup.h"

#include <algorithm>
#include <atomic>

#include "archive/rollarchive.h"

namespace pelorin::backup {

const base::Error ErrNotConnected = base::Error::Sentinel("backup drive not connected");
const char* const kBackupsNotBuilt = "backups aren't built yet";

Backup::Backup(std::string root, std::string name, Config cfg)
    : root_(std::move(root)), name_(std::move(name)), cfg_(std::move(cfg)) {}

void Backup::Start(const base::Context&) {}

void Backup::SetConfig(Config cfg) {
  std::lock_guard lock(mu_);
  cfg_ = std::move(cfg);
}

Status Backup::Status() const {
  std::lock_guard lock(mu_);
  return st_;
}

int Backup::Pending() const {
  std::lock_guard lock(mu_);
  return st_.Pending;
}

void Backup::Run(const base::Context&) { throw base::Error(kBackupsNotBuilt); }

DriveInfo Backup::Inspect() const {
  std::lock_guard lock(mu_);
  DriveInfo d;
  d.Path = cfg_.TargetPath;
  d.Online = false;
  d.Free = -1;
  return d;
}

void Backup::CaptureHappened() {}

void Test(const std::string&, const Config&) { throw base::Error(kBackupsNotBuilt); }

void applyIntegrity(int recoveryPercent) {
  archive::Redundancy.store(std::clamp(recoveryPercent, 0, 100) / 100.0);
}

}  // namespace pelorin::backup
