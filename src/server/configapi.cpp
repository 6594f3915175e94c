// GET /api/state, GET /api/config and PUT /api/config.
//
// Secrets never leave through these routes: the reply of GET /api/config
// carries the "backup" and "drive" passwords and the "remote" pairing
// token empty, and says only whether a "backup" password is set. PUT
// /api/config decodes the page's record over a copy of the stored one, so a
// partial or stale page changes only the keys it sends; the keys other
// endpoints own ("remote", "updates", "epsonProfiles", the "drive"
// password) always keep their stored values.
#include "server/configapi.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/lower.h"
#include "camera/camera.h"
#include "nn/gpu.h"
#include "server/api.h"
#include "server/app.h"
#include "server/importapi.h"
#include "server/listen.h"
#include "server/routes.h"
#include "server/scanner.h"

namespace pelorin::server {

namespace json = base::json;

bool sameBackupTarget(const backup::Config& a, const backup::Config& b) {
  // Host, share, user and domain names are matched without regard to
  // letter case (as SMB and DNS treat them); the mode is a keyword.
  return a.Mode == b.Mode && base::ToLower(a.Server) == base::ToLower(b.Server) &&
         base::ToLower(a.Share) == base::ToLower(b.Share) && base::ToLower(a.User) == base::ToLower(b.User) &&
         base::ToLower(a.Domain) == base::ToLower(b.Domain);
}

namespace {

// Minutes between scheduled backup runs: 0 (or less, as files may hold)
// means none; a year is the longest schedule taken, so that the runner's
// arithmetic on it stays far from overflowing.
constexpr int kMaxIntervalMin = 525'600;

void checkInterval(std::string_view key, int next, int stored) {
  if (next == stored || (next >= 0 && next <= kMaxIntervalMin)) return;
  throw base::Errorf("%s.intervalMin: %d is not a number of minutes from 0 (no scheduled runs) to %d (a year)", key,
                     next, kMaxIntervalMin);
}

}  // namespace

ConfigUpdate completeConfig(const Config& stored, std::string_view body) {
  ConfigUpdate u;
  Config& next = u.next;
  // With the secrets as the page saw them (empty): after decoding, a
  // password is the body's own.
  next = stored;
  next.Backup.Password.clear();
  next.Drive.Password.clear();
  next.Remote.Token.clear();
  json::Unmarshal(body, next);
  if (next.Library.empty()) throw base::Error("the library folder can't be empty");
  // Values the next start or a runner could not use are refused before
  // anything is stored. A value equal to the stored one is never refused:
  // the application runs with it (a -listen or -library given at start, a
  // library folder that had to stay relative without a home folder).
  if (next.Library != stored.Library && !next.Library.starts_with('/')) {
    throw base::Errorf("library: %q is not an absolute path", next.Library);
  }
  if (next.Listen != stored.Listen) {
    try {
      CheckListenForm(next.Listen);
    } catch (const base::Error& e) {
      throw base::Errorf("listen: %v", e);
    }
  }
  checkInterval("backup", next.Backup.IntervalMin, stored.Backup.IntervalMin);
  checkInterval("drive", next.Drive.IntervalMin, stored.Drive.IntervalMin);
  // A password never follows a changed target.
  if (next.Backup.Password.empty() && sameBackupTarget(next.Backup, stored.Backup)) {
    next.Backup.Password = stored.Backup.Password;
  }
  next.Drive.Password = stored.Drive.Password;
  // Both are read at start only.
  u.restartRequired = next.Library != stored.Library || next.Listen != stored.Listen;
  next.Remote = stored.Remote;
  next.Updates = stored.Updates;
  next.EpsonProfiles = stored.EpsonProfiles;
  next.KeepFileOf(stored);
  return u;
}

namespace {

// GET /api/state.
struct stateReply {
  camera::Status camera;
  ScannerStatus scanner;
  LiveInfo live;
  backup::Status backup;
  int backupPending = 0;
  backup::Status backupDrive;
  std::vector<Job> jobs;
  std::string library;
  // The extensions an import or upload accepts, for the page's texts.
  std::vector<std::string> importable;
  static const json::Record<stateReply>& JSONRecord() {
    static const json::Record<stateReply> r("stateReply", {
        json::Field("camera", &stateReply::camera),
        json::Field("scanner", &stateReply::scanner),
        json::Field("live", &stateReply::live),
        json::Field("backup", &stateReply::backup),
        json::Field("backupPending", &stateReply::backupPending),
        json::Field("backupDrive", &stateReply::backupDrive),
        json::Field("jobs", &stateReply::jobs),
        json::Field("library", &stateReply::library),
        json::Field("importable", &stateReply::importable, json::NeverNull),
    });
    return r;
  }
};

// GET /api/config.
struct configReply {
  Config config;
  bool hasPassword = false;
  std::string configPath;
  std::string gpu;
  static const json::Record<configReply>& JSONRecord() {
    static const json::Record<configReply> r("configReply", {
        json::Field("config", &configReply::config),
        json::Field("hasPassword", &configReply::hasPassword),
        json::Field("configPath", &configReply::configPath),
        json::Field("gpu", &configReply::gpu),
    });
    return r;
  }
};

// PUT /api/config.
struct putReply {
  bool ok = true;
  bool restartRequired = false;
  static const json::Record<putReply>& JSONRecord() {
    static const json::Record<putReply> r("putReply", {
        json::Field("ok", &putReply::ok),
        json::Field("restartRequired", &putReply::restartRequired),
    });
    return r;
  }
};

// Every part is read through its owner's own lock; none is held here.
void hState(App& a, http::Reply& w, http::Request&) {
  stateReply s;
  s.camera = a.cameraStatus();
  s.scanner = a.scannerStatus();
  s.live = a.liveInfo();
  if (a.Bak) {
    s.backup = a.Bak->Status();
    s.backupPending = a.Bak->Pending();
  }
  if (a.Drive) s.backupDrive = a.Drive->Status();
  s.jobs = a.Jobs().snapshot();
  // The running library: a changed "library" takes effect at the next start.
  s.library = a.Lib->Root;
  s.importable = importableExtensions();
  writeJSON(w, s);
}

void hGetConfig(App& a, http::Reply& w, http::Request&) {
  configReply c;
  {
    std::lock_guard lock(a.cfgMu);
    c.config = a.Cfg;
  }
  c.hasPassword = !c.config.Backup.Password.empty();
  c.config.Backup.Password.clear();
  c.config.Drive.Password.clear();
  c.config.Remote.Token.clear();
  c.configPath = c.config.Path();
  c.gpu = nn::GPUName();
  if (c.hasPassword) w.Header().Set("X-Has-Password", "1");
  writeJSON(w, c);
}

// The "listen" that a PUT body sets, when it sets one, read by the rules
// that decode the whole record.
struct listenOf {
  std::optional<std::string> listen;
  static const json::Record<listenOf>& JSONRecord() {
    static const json::Record<listenOf> r("listenOf", {json::Field("listen", &listenOf::listen)});
    return r;
  }
};

void hPutConfig(App& a, http::Reply& w, http::Request& r) {
  std::string body;
  try {
    body = readBodyText(r);
  } catch (const base::Error& e) {
    fail(w, 400, e);
    return;
  }

  // A new listen address must open on this computer. Its name lookup may
  // take a while, so it runs before the configuration mutex is taken; a body
  // that does not decode is left to the completion below to report.
  listenOf peek;
  try {
    json::Unmarshal(body, peek);
  } catch (const base::Error&) {
    peek.listen.reset();
  }
  if (peek.listen) {
    std::string storedListen;
    {
      std::lock_guard lock(a.cfgMu);
      storedListen = a.Cfg.Listen;
    }
    if (*peek.listen != storedListen) {
      try {
        CheckListenUsable(*peek.listen);
      } catch (const base::Error& e) {
        fail(w, 400, base::Errorf("listen: %v", e));
        return;
      }
    }
  }

  ConfigUpdate u;
  std::optional<base::Error> badBody, saveErr;
  {
    std::lock_guard lock(a.cfgMu);
    try {
      u = completeConfig(a.Cfg, body);
    } catch (const base::Error& e) {
      badBody = e;
    }
    if (!badBody) {
      a.Cfg = u.next;
      try {
        a.Cfg.Save();
      } catch (const base::Error& e) {
        saveErr = e;
      }
    }
  }
  // Replies are written with no lock held.
  if (badBody) {
    fail(w, 400, *badBody);
    return;
  }

  // The new values are in force in memory even when the save failed, so
  // the runners, the integrity setting and the camera follow them.
  if (a.Bak) a.Bak->SetConfig(u.next.Backup);
  if (a.Drive) a.Drive->SetConfig(u.next.Drive);
  a.applyIntegrity();
  if (auto setter = std::dynamic_pointer_cast<camera::OptionsSetter>(a.Camera())) {
    try {
      setter->SetOptions(u.next.EOS);
    } catch (const base::Error& e) {
      base::Logf("config: camera options: %v", e);
    }
  }

  if (saveErr) {
    fail(w, 500, *saveErr);
    return;
  }
  writeJSON(w, putReply{true, u.restartRequired});
}

}  // namespace

void configRoutes(App& a, const Handle& handle) {
  handle("GET /api/state", [&a](http::Reply& w, http::Request& r) { hState(a, w, r); });
  handle("GET /api/config", [&a](http::Reply& w, http::Request& r) { hGetConfig(a, w, r); });
  handle("PUT /api/config", [&a](http::Reply& w, http::Request& r) { hPutConfig(a, w, r); });
}

}  // namespace pelorin::server
