// The application's side of self-update: the status, the check, the
// installation refusal and the daily watcher's pass.
#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "server/app.h"
#include "server/updater.h"

namespace pelorin::server {

UpdateStatus App::updateStatus() {
  UpdateStatus st;
  {
    std::lock_guard lock(cfgMu);
    st.autoCheck = Cfg.Updates.CheckOn();
  }
  st.version = updOpt_.version;
  st.enabled = updOpt_.Enabled();
  st.canInstall = canInstallUpdates();
  std::lock_guard lock(updMu_);
  st.latest = upd_.latest;
  st.available = upd_.latest && update::Newer(upd_.latest->version, updOpt_.version);
  st.checked = upd_.checked;
  st.error = upd_.err;
  st.installing = upd_.installing;
  st.progress = upd_.progress;
  return st;
}

void App::CheckUpdate(const base::Context& ctx) {
  if (!updOpt_.Enabled()) throw base::Error("this build doesn't check for updates");
  // The site's base without a trailing "/".
  std::string site = updOpt_.site;
  while (!site.empty() && site.back() == '/') site.pop_back();
  std::optional<base::Error> failure;
  std::optional<update::Release> got;
  try {
    got = fetchManifest(ctx, site + "/download/latest-linux.json", updOpt_);
  } catch (const base::Error& e) {
    failure = e;
  }
  {
    std::lock_guard lock(updMu_);
    upd_.checked = clock_->Now();
    if (failure) {
      upd_.err = failure->what();
    } else {
      upd_.err.clear();
      upd_.latest = std::move(got);
    }
  }
  hub_->send("update", updateStatus());
  if (failure) throw *failure;
}

void App::InstallUpdate(const base::Context&) {
  UpdateStatus st = updateStatus();
  if (!st.canInstall) {
    throw base::Errorf("on this system, download the new version from %s", siteHost(updOpt_.site));
  }
  if (!st.available) throw base::Error("no newer version is available");
  std::lock_guard lock(updMu_);
  if (upd_.installing) throw base::Error("the update is already being installed");
  // No installation step exists on this system (canInstall is false above).
}

// The "update" worker's pass: 60 s after start, then every 24 h.
void App::updatePass() {
  if (!updOpt_.Enabled()) return;
  bool on;
  {
    std::lock_guard lock(cfgMu);
    on = Cfg.Updates.CheckOn();
  }
  if (!on) return;
  try {
    CheckUpdate(ctx_);
  } catch (const base::Error&) {
    // Recorded in the status.
  }
}

}  // namespace pelorin::server
