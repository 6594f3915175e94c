/*
 * Fetches the description of a published release and downloads the file that it names. The two
 * steps run in that order: fetchManifest turns the opened and platform-checked description into a
 * Release, and download uses its url, size, version and hash to store and verify the file. Both go
 * through Fetch with limits of their own and turn its failures into short messages for the user.
 * UpdateOptions carries the site, keys and version that they work with.
 */
#include "server/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/version.h"
#include "server/fetch.h"

#ifndef PELORIN_UPDATE_SITE
#define PELORIN_UPDATE_SITE ""
#endif

namespace pelorin::server {

namespace json = base::json;
using namespace std::chrono_literals;

namespace {

constexpr base::Duration kManifestTimeout = 30s;
constexpr base::Duration kDownloadTimeout = 30min;
constexpr base::Duration kProgressEvery = 500ms;
constexpr int64_t kMaxManifest = int64_t(1) << 20;
constexpr size_t kPiece = size_t(1) << 20;

std::string userAgent(const UpdateOptions& opt) { return "Pelorin/" + opt.version; }

// Removes the private download folder and everything in it.
void removeDir(const std::string& dir) {
  // With an error_code a failed removal doesn't throw, so the error that download is rethrowing
  // still reaches its caller.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

const json::Record<UpdateStatus>& UpdateStatus::JSONRecord() {
  static const json::Record<UpdateStatus> r("UpdateStatus", {
      json::Field("version", &UpdateStatus::version),
      json::Field("latest", &UpdateStatus::latest, json::OmitEmpty),
      json::Field("available", &UpdateStatus::available),
      json::Field("checked", &UpdateStatus::checked, json::OmitEmpty),
      json::Field("error", &UpdateStatus::error, json::OmitEmpty),
      json::Field("auto", &UpdateStatus::autoCheck),
      json::Field("canInstall", &UpdateStatus::canInstall),
      json::Field("installing", &UpdateStatus::installing, json::OmitEmpty),
      json::Field("progress", &UpdateStatus::progress, json::OmitEmpty),
      json::Field("enabled", &UpdateStatus::enabled),
  });
  return r;
}

UpdateOptions UpdateOptions::Build() {
  UpdateOptions o;
  o.version = std::string(base::kVersion);
  o.site = PELORIN_UPDATE_SITE;
  o.keys = update::Trusted();
  return o;
}

std::string siteHost(const std::string& address) {
  std::string_view s = address;
  if (size_t i = s.find("://"); i != std::string_view::npos) s = s.substr(i + 3);
  // The path goes before the search for '@', since a path may hold one too. "u@host:8443/x"
  // becomes "u@host:8443", then "host:8443", and finally "host".
  s = s.substr(0, s.find_first_of("/?#"));
  if (size_t at = s.rfind('@'); at != std::string_view::npos) s = s.substr(at + 1);
  // A bracketed IPv6 host has colons of its own, so it must be handled before the cut at ':'.
  // "[a::b]:80" gives "a::b".
  if (s.starts_with("[")) {
    size_t close = s.find(']');
    return std::string(s.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return std::string(s.substr(0, s.find(':')));
}

std::string platformName() {
  utsname u{};
  // If uname fails the result is just "linux-"; machine names other than the two below pass
  // through unchanged.
  std::string machine = uname(&u) == 0 ? u.machine : "";
  if (machine == "x86_64") machine = "amd64";
  if (machine == "aarch64") machine = "arm64";
  return "linux-" + machine;
}

update::Release fetchManifest(const base::Context& ctx, const std::string& address, const UpdateOptions& opt) {
  FetchOptions fo;
  fo.userAgent = userAgent(opt);
  fo.timeout = kManifestTimeout;
  fo.limit = kMaxManifest;
  fo.caFile = opt.caFile;
  Fetched got;
  try {
    got = Fetch(ctx, address, fo);
  } catch (const FetchFailed&) {
    throw base::Errorf("couldn't reach %s to check for updates", siteHost(opt.site));
  }
  if (got.status != 200) throw base::Errorf("the update server answered HTTP %d", got.status);
  update::Signed s;
  try {
    // Thrown inside the try so that an oversized body gives the same message as malformed JSON.
    if (got.cut) throw base::Error("too large");
    // The first JSON value of the body, as a stream decoder reads it.
    json::Unmarshal(got.body, s);
  } catch (const base::Error&) {
    throw base::Error("the update information couldn't be read");
  }
  // Outside the try above, so an error from Open keeps its own message.
  update::Release r = update::Open(s, opt.keys);
  if (r.platform != platformName()) throw base::Errorf("the published update is for %s", r.platform);
  return r;
}

std::string download(const base::Context& ctx, const update::Release& r, const UpdateOptions& opt,
                     base::Clock& clock, const std::function<void(double)>& progress) {
  // A private folder of our own and an exclusive, link-refusing open: a
  // predictable name in the shared temporary folder could be planted as a
  // link to another file, or swapped between the check and its use.
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : std::filesystem::temp_directory_path().string();
  std::string templ = base + "/pelorin-update-XXXXXX";
  // mkdtemp replaces the X's in templ itself, so the folder's real name is known only after this
  // call.
  if (!mkdtemp(templ.data())) throw base::Errorf("couldn't make a download folder: %w", base::ErrnoError(errno));
  const std::string dir = templ;
  // Only the last path component of the version is used, so a version of "a/b" adds "b" and can't
  // lead out of dir.
  const std::string file = dir + "/PelorinAI-" + std::filesystem::path(r.version).filename().string() + "-linux";
  int fd = -1;
  try {
    fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw base::ErrnoError(errno);

    update::HashingReader hash;
    // The sink can only answer false, so the cause of a failed write is kept here for the handler
    // after Fetch.
    std::optional<base::Error> writeErr;
    base::Time last = clock.Now();
    FetchOptions fo;
    fo.userAgent = userAgent(opt);
    fo.timeout = kDownloadTimeout;
    fo.limit = r.size + 1;  // one byte more shows a body that is too long
    fo.caFile = opt.caFile;
    fo.sink = [&](std::string_view bytes) {
      // Written in pieces of at most 1 MiB.
      for (size_t off = 0; off < bytes.size(); off += kPiece) {
        std::string_view piece = bytes.substr(off, kPiece);
        hash.Write({reinterpret_cast<const uint8_t*>(piece.data()), piece.size()});
        size_t done = 0;
        // write may take only part of a piece; the loop continues from done until all of it is
        // stored.
        while (done < piece.size()) {
          ssize_t n = write(fd, piece.data() + done, piece.size() - done);
          if (n < 0) {
            if (errno == EINTR) continue;
            writeErr = base::ErrnoError(errno);
            return false;
          }
          done += size_t(n);
        }
      }
      // The size test also guards the division. Reports are throttled, so a final 1.0 isn't
      // guaranteed.
      if (clock.Since(last) > kProgressEvery && r.size > 0) {
        last = clock.Now();
        if (progress) progress(double(hash.Count()) / double(r.size));
      }
      return true;
    };
    Fetched got;
    try {
      got = Fetch(ctx, r.url, fo);
    } catch (const FetchFailed& e) {
      // Checked first, so that a full disk isn't reported as a network failure.
      if (writeErr) throw *writeErr;
      if (e.midBody) throw base::Error("the download was interrupted");
      throw base::Error("couldn't download the update");
    }
    if (got.status != 200) throw base::Errorf("the download answered HTTP %d", got.status);
    int closed = close(fd);
    // Cleared before the result is tested; otherwise the handler below would close the descriptor
    // a second time.
    fd = -1;
    if (closed != 0) throw base::ErrnoError(errno);
    if (!hash.Matches(r)) throw base::Error("the downloaded update doesn't match its signature; it wasn't installed");
    // On success the folder stays, and removing it along with the file is left to the caller.
    return file;
  } catch (...) {
    if (fd >= 0) close(fd);
    removeDir(dir);
    throw;
  }
}

}  // namespace pelorin::server
