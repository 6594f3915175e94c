// The backup routes: run a backup now, test a target before it is saved,
// and show the drive's state. The runners and the test belong to the backup
// package; these handlers only start them and word their outcome.
#include "backup/backup.h"
#include "base/error.h"
#include "base/json.h"
#include "server/api.h"
#include "server/app.h"
#include "server/configapi.h"
#include "server/routes.h"

namespace pelorin::server {

namespace {

namespace json = base::json;

// The reply of GET /api/backup/drive.
struct DriveReply {
  backup::Status status;
  backup::DriveInfo drive;
  static const json::Record<DriveReply>& JSONRecord() {
    static const json::Record<DriveReply> r("DriveReply", {
        json::Field("status", &DriveReply::status),
        json::Field("drive", &DriveReply::drive),
    });
    return r;
  }
};

constexpr const char* kDriveAbsent = "the drive isn't connected (or the folder above the backup folder doesn't exist)";

// Decodes a target record; answers 400 and returns false on a bad body.
bool readTarget(http::Request& r, http::Reply& w, backup::Config& target) {
  try {
    readBody(r, target);
  } catch (const base::Error& e) {
    fail(w, 400, e);
    return false;
  }
  return true;
}

}  // namespace

void backupRoutes(App& a, const Handle& handle) {
  handle("POST /api/backup/run", [&a](http::Reply& w, http::Request&) {
    // The outcome (or the runner's refusal while it is busy) shows in its
    // status and the "backup" event, not here.
    a.spawn([&a] {
      try {
        a.Bak->Run(a.Ctx());
      } catch (const base::Error&) {
      }
    });
    writeJSON(w, okReply);
  });

  handle("POST /api/backup/test", [&a](http::Reply& w, http::Request& r) {
    backup::Config target;
    if (!readTarget(r, w, target)) return;
    if (target.Password.empty()) {
      // The page never sees the stored password: an empty one means "the
      // one you have", but only for the same target.
      std::lock_guard lock(a.cfgMu);
      if (sameBackupTarget(target, a.Cfg.Backup)) target.Password = a.Cfg.Backup.Password;
    }
    try {
      a.backupTest(a.Lib->Root, target);
    } catch (const base::Error& e) {
      return fail(w, 502, e);
    }
    writeJSON(w, okReply);
  });

  handle("GET /api/backup/drive", [&a](http::Reply& w, http::Request&) {
    writeJSON(w, DriveReply{a.Drive->Status(), a.Drive->Inspect()});
  });

  handle("POST /api/backup/drive/run", [&a](http::Reply& w, http::Request&) {
    if (a.Drive->Status().Running) return fail(w, 409, "a drive backup is already running");
    a.spawn([&a] {
      try {
        a.Drive->Run(a.Ctx());  // the outcome shows in the status
      } catch (const base::Error&) {
      }
    });
    writeJSON(w, okReply);
  });

  handle("POST /api/backup/drive/test", [&a](http::Reply& w, http::Request& r) {
    backup::Config target;
    if (!readTarget(r, w, target)) return;
    target.Mode = "drive";
    try {
      a.backupTest(a.Lib->Root, target);
    } catch (const base::Error& e) {
      if (base::Is(e, backup::ErrNotConnected)) return fail(w, 502, kDriveAbsent);
      return fail(w, 502, e);
    }
    writeJSON(w, okReply);
  });
}

}  // namespace pelorin::server
