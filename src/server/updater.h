// Self-update on the server side: the status record, the options a build
// (or a test) gives, the manifest check and the download of a release.
//
// This build has no installation step (no package or bundle that could
// replace itself), so "canInstall" is false and the install route tells the
// user where to download the new version; the download is built and tested
// for an installer to come.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/clock.h"
#include "base/json_fwd.h"
#include "base/time.h"
#include "update/manifest.h"

namespace pelorin::server {

// What the routes answer and the "update" event carries.
struct UpdateStatus {
  std::string version;                   // the build's
  std::optional<update::Release> latest;  // left out when none
  bool available = false;                // latest is newer than the build
  std::optional<base::Time> checked;     // left out when never
  std::string error;                     // left out when empty
  bool autoCheck = true;                 // "auto": the daily check is on
  bool canInstall = false;
  bool installing = false;               // left out when false
  double progress = 0;                   // left out when 0
  bool enabled = false;                  // version not "dev" and a site set
  static const base::json::Record<UpdateStatus>& JSONRecord();
};

// The build's update settings; tests replace them.
struct UpdateOptions {
  std::string version;  // the build's version text
  std::string site;     // "https://host[:port][/base]"; empty: no checks
  std::vector<update::PublicKey> keys;
  std::string caFile;   // an extra CA (tests); the system's CAs always count
  // The build's values: base::kVersion, PELORIN_UPDATE_SITE and Trusted().
  static UpdateOptions Build();
  bool Enabled() const { return version != "dev" && !site.empty(); }
};

// The host of an address without scheme, port or path ("example.com").
std::string siteHost(const std::string& address);

// This build's platform: "linux-" and the processor ("amd64", "arm64").
std::string platformName();

// GETs the signed manifest at address within 30 s and opens it with the
// options' keys; the release must be for platformName(). Throws the texts
// of the update failure table.
update::Release fetchManifest(const base::Context& ctx, const std::string& address, const UpdateOptions& opt);

// Downloads a release within 30 minutes into a new private folder (0700,
// under $TMPDIR or the system default) as a file opened exclusively (0600,
// never through a link), hashing while writing; at most size + 1 bytes are
// taken. progress(share) is called at most every 500 ms. Returns the file's
// path; on any failure the folder is removed and the failure thrown:
// "couldn't download the update", "the download answered HTTP %d", "the
// download was interrupted", "the downloaded update doesn't match its
// signature; it wasn't installed", or the file system's error.
std::string download(const base::Context& ctx, const update::Release& r, const UpdateOptions& opt,
                     base::Clock& clock, const std::function<void(double)>& progress);

}  // namespace pelorin::server
