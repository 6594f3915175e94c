// The records of the backup runners and of the integrity check, with their
// JSON: the settings of one backup target (`Config`), what the user sees of
// a runner (`Status`), the state of a drive folder (`DriveInfo`), the result
// of one scrub of a target (`CheckResult`) and the report of an integrity
// check (`IntegrityReport`).
//
// The backup `Config` and `Status` are this package's own records, not the
// application's configuration nor a camera's status. Plain values: copy
// them freely; nothing here is shared between threads by itself.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "base/time.h"

namespace pelorin::backup {

// The settings of one backup target. Every key is always written. The
// password is a credential: it goes to the SMB authentication and nowhere
// else (the application keeps it in the credential store, not in its file).
struct Config {
  bool Enabled = false;       // "enabled": scheduled and after-capture runs happen
  std::string Mode;           // "mode": "path", "drive", anything else is SMB ("smb")
  std::string Server;         // "server": host, or host and port
  std::string Share;          // "share"
  std::string Dir;            // "dir": folder inside the share
  std::string User;           // "user"
  std::string Password;       // "password"
  std::string Domain;         // "domain"
  std::string TargetPath;     // "targetPath": folder for "path" and "drive"
  int IntervalMin = 0;        // "intervalMin": minutes between runs, <= 0 none
  bool AfterCapture = false;  // "afterCapture": run about 90 s after a capture
  bool SyncOnConnect = false; // "syncOnConnect": "drive": run when it appears

  static const base::json::Record<Config>& JSONRecord();
};

// The outcome of one scrub of a target.
struct CheckResult {
  base::Time At;                      // "at": when the scrub began
  int Checked = 0;                    // "checked": archives read back
  std::vector<std::string> Recopied;  // "recopied", left out when empty
  std::vector<std::string> Problems;  // "problems", left out when empty

  static const base::json::Record<CheckResult>& JSONRecord();
};

// What the user sees of a runner. Unset times are written as
// "0001-01-01T00:00:00Z" ("never").
struct Status {
  bool Running = false;        // "running"
  base::Time LastRun;          // "lastRun": when the last run ended
  base::Time LastOK;           // "lastOk": when the last successful run ended
  std::string LastError;       // "lastError", left out when empty
  int Total = 0;               // "total": files planned
  int Done = 0;                // "done": files copied
  int64_t Bytes = 0;           // "bytes": bytes planned
  int64_t DoneBytes = 0;       // "doneBytes": bytes copied
  std::string Current;         // "current", left out when empty
  int Pending = 0;             // "pending": files not yet copied
  bool Offline = false;        // "offline", left out when false: drive absent
  std::string Target;          // "target", left out when empty: drive folder
  bool Checking = false;       // "checking", left out when false: scrub running
  // "lastCheck", left out when absent. Shared, not copied, with the
  // integrity report that holds the same result.
  std::shared_ptr<const CheckResult> LastCheck;

  static const base::json::Record<Status>& JSONRecord();
};

// The state of a drive folder for the drive information reply.
struct DriveInfo {
  std::string Path;   // "path": the resolved folder, or as configured
  bool Online = false;  // "online"
  int64_t Free = -1;  // "free": free bytes, -1 when unknown or offline
  int Pending = 0;    // "pending": files a sync would copy now
  int64_t Bytes = 0;  // "bytes": their total size
  std::string Error;  // "error", left out when empty (an absent drive is no error)

  static const base::json::Record<DriveInfo>& JSONRecord();
};

// The report of one integrity check of the pack files, archives and backups.
struct IntegrityReport {
  base::Time At;                       // "at": when the check started
  bool Running = false;                // "running"
  int Checked = 0;                     // "checked": packs and archives checked
  std::vector<std::string> Repaired;   // "repaired", left out when empty
  int Added = 0;                       // "added": recovery files (re)written
  std::vector<std::string> Problems;   // "problems", left out when empty
  // "backups", left out when empty: runner label to its scrub result.
  std::map<std::string, CheckResult> Backups;

  static const base::json::Record<IntegrityReport>& JSONRecord();
};

}  // namespace pelorin::backup
