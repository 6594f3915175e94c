/*
 * Reads, writes and locates the settings record. The JSONRecord tables tie JSON keys to members
 * and serve both decoding and encoding. LoadConfig starts from the defaults, overlays the file,
 * then lets the credential store override the two secrets, and notes in a shared Binding what the
 * store held. Save compares against that note to write only changed secrets, and does so before it
 * replaces the file. ConfigPath stands apart: it yields a path that LoadConfig can take, and may
 * rename an earlier folder on the way.
 */
#include "server/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"

namespace pelorin::server {

namespace json = base::json;

// ----- Records -----

const json::Record<CompressionConfig>& CompressionConfig::JSONRecord() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The language makes this first initialisation thread-safe. The other records below work
  // the same way.
  static const json::Record<CompressionConfig> r("CompressionConfig", {
      json::Field("mode", &CompressionConfig::Mode),
      json::Field("days", &CompressionConfig::Days),
  });
  return r;
}

const json::Record<OfflineConfig>& OfflineConfig::JSONRecord() {
  static const json::Record<OfflineConfig> r("OfflineConfig", {
      json::Field("days", &OfflineConfig::Days),
      json::Field("dir", &OfflineConfig::Dir),
  });
  return r;
}

const json::Record<IntegrityConfig>& IntegrityConfig::JSONRecord() {
  static const json::Record<IntegrityConfig> r("IntegrityConfig", {
      json::Field("recovery", &IntegrityConfig::Recovery),
      json::Field("checkDays", &IntegrityConfig::CheckDays),
  });
  return r;
}

const json::Record<ExportOptions>& ExportOptions::JSONRecord() {
  static const json::Record<ExportOptions> r("ExportOptions", {
      json::Field("format", &ExportOptions::Format),
      json::Field("colorSpace", &ExportOptions::ColorSpace),
      json::Field("longEdge", &ExportOptions::LongEdge),
      json::Field("quality", &ExportOptions::Quality),
      json::Field("sharpen", &ExportOptions::Sharpen),
      json::Field("dir", &ExportOptions::Dir),
  });
  return r;
}

const json::Record<Photographer>& Photographer::JSONRecord() {
  // OmitEmpty on a plain flag leaves the key out when it is false.
  static const json::Record<Photographer> r("Photographer", {
      json::Field("name", &Photographer::Name),
      json::Field("copyright", &Photographer::Copyright),
      json::Field("email", &Photographer::Email),
      json::Field("website", &Photographer::Website),
      json::Field("noMetadata", &Photographer::NoMetadata, json::OmitEmpty),
  });
  return r;
}

const json::Record<RemoteConfig>& RemoteConfig::JSONRecord() {
  static const json::Record<RemoteConfig> r("RemoteConfig", {
      json::Field("enabled", &RemoteConfig::Enabled),
      json::Field("port", &RemoteConfig::Port),
      json::Field("token", &RemoteConfig::Token),
  });
  return r;
}

const json::Record<WatchConfig>& WatchConfig::JSONRecord() {
  static const json::Record<WatchConfig> r("WatchConfig", {
      json::Field("dir", &WatchConfig::Dir),
      json::Field("on", &WatchConfig::On),
      json::Field("roll", &WatchConfig::Roll),
  });
  return r;
}

const json::Record<EpsonProfile>& EpsonProfile::JSONRecord() {
  static const json::Record<EpsonProfile> r("EpsonProfile", {
      json::Field("model", &EpsonProfile::Model),
      json::Field("holder", &EpsonProfile::Holder),
      json::Field("offset", &EpsonProfile::Offset),
      json::Field("focus", &EpsonProfile::Focus),
      json::Field("height", &EpsonProfile::Height),
      json::Field("corners", &EpsonProfile::Corners, json::OmitEmpty),
      json::Field("sharpness", &EpsonProfile::Sharpness),
      json::Field("effDpi", &EpsonProfile::EffDPI),
      json::Field("recDpi", &EpsonProfile::RecDPI),
      json::Field("updated", &EpsonProfile::Updated),
  });
  return r;
}

const json::Record<UpdatesConfig>& UpdatesConfig::JSONRecord() {
  static const json::Record<UpdatesConfig> r("UpdatesConfig", {
      json::Field("check", &UpdatesConfig::Check, json::OmitEmpty),
  });
  return r;
}

const json::Record<Config>& Config::JSONRecord() {
  // The order here is the order of keys in the file. The file binding is not listed, so neither
  // the path nor the store reaches the JSON. OmitEmpty on an optional flag drops it only while it
  // is unset: an explicit false is still written and survives a reload.
  static const json::Record<Config> r("Config", {
      json::Field("library", &Config::Library),
      json::Field("listen", &Config::Listen),
      json::Field("cameraSpec", &Config::CameraSpec),
      json::Field("scannerSpec", &Config::ScannerSpec),
      json::Field("saneAddr", &Config::SaneAddr),
      json::Field("compression", &Config::Compression),
      json::Field("offline", &Config::Offline),
      json::Field("autoCalibrate", &Config::AutoCalibrate, json::OmitEmpty),
      json::Field("it8Online", &Config::IT8Online, json::OmitEmpty),
      json::Field("integrity", &Config::Integrity),
      json::Field("archiveDir", &Config::ArchiveDir),
      json::Field("eos", &Config::EOS),
      json::Field("backup", &Config::Backup),
      json::Field("drive", &Config::Drive),
      json::Field("export", &Config::Export),
      json::Field("photographer", &Config::Photographer),
      json::Field("remote", &Config::Remote),
      json::Field("watch", &Config::Watch),
      json::Field("epsonProfiles", &Config::EpsonProfiles, json::OmitEmpty),
      json::Field("updates", &Config::Updates),
  });
  return r;
}

// ----- Defaults and folders -----

namespace {

// A set environment variable's value, or "" (unset and empty read alike).
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The user's configuration folder, "" when unknown: $XDG_CONFIG_HOME when it
// is an absolute path, else $HOME/.config.
std::string userConfigDir() {
  std::string xdg = env("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg[0] == '/') return xdg;
  std::string home = env("HOME");
  if (home.empty()) return "";
  return home + "/.config";
}

// Follows symbolic links, so a dangling link counts as missing, as does a path that cannot be
// examined for another reason.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Files larger than this are not configuration files; they count as
// unreadable.
constexpr off_t kMaxConfigBytes = 64 << 20;

// The whole file, or nullopt when it cannot be read or is too large.
std::optional<std::string> readSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st;
  // Checks the opened descriptor, not the path, so the file examined is the one that is read. A
  // folder of that name is refused. The limit is inclusive: 67108864 bytes pass, one more does
  // not.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxConfigBytes) {
    std::string text;
    char buf[65536];
    bool ok = true;
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        // A signal interrupted the read before it delivered data; try again. Other errors discard
        // what has been collected.
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
      // The file grew while it was read.
      if (text.size() > static_cast<size_t>(kMaxConfigBytes)) {
        ok = false;
        break;
      }
    }
    // Text is handed over only after a complete read, so a partial file cannot be taken for a
    // whole one.
    if (ok) out = std::move(text);
  }
  ::close(fd);
  return out;
}

}  // namespace

Config Config::Defaults() {
  // Members not set below keep their empty values, for example Remote.Port 0 and Offline.Days 0.
  Config c;
  std::string home = env("HOME");
  c.Library = home.empty() ? "Pictures/Pelorin" : home + "/Pictures/Pelorin";
  c.Listen = "127.0.0.1:8642";
  c.CameraSpec = "auto";
  c.Compression = {"manual", 90};
  // Values are given by position: Recovery 5, CheckDays 30. Swapping these two members in the
  // header would swap the defaults and still compile.
  c.Integrity = {5, 30};
  c.EOS.ManageHDRPQ = true;
  c.Backup.Mode = "smb";
  c.Backup.IntervalMin = 60;
  c.Backup.AfterCapture = true;
  c.Drive.Mode = "drive";
  c.Drive.AfterCapture = true;
  c.Drive.SyncOnConnect = true;
  c.Export.Format = "tiff16";
  c.Export.ColorSpace = "adobergb";
  c.Export.Quality = 95;
  c.Export.Sharpen = 0.25;
  return c;
}

std::string ConfigPath() {
  std::string base = userConfigDir();
  if (base.empty()) base = ".";
  const std::string current = base + "/Pelorin";
  // Folders of earlier product names, oldest first.
  for (const char* earlier : {"Tembrova", "Sivrel", "korvanel"}) {
    const std::string old = base + "/" + earlier;
    // Pelorin is looked for again on each pass, so at most one folder is moved. With Tembrova and
    // Sivrel present, Tembrova is renamed, and Sivrel is then skipped because Pelorin exists.
    if (exists(current) || !exists(old)) continue;
    // A failed rename ends the search at once and keeps using the settings where they are; a later
    // call tries the rename again.
    if (::rename(old.c_str(), current.c_str()) != 0) return old + "/config.json";
  }
  return current + "/config.json";
}

// ----- Loading -----

void DecodeConfigText(std::string_view text, Config& cfg) {
  try {
    // Only keys found in the text overwrite cfg, so the caller must have put the defaults in it
    // beforehand.
    json::UnmarshalAll(text, cfg);
  } catch (const base::Error&) {
    // Not reported: a syntax error applied nothing, a type error kept its
    // key's value and everything else was read.
  }
}

namespace {

// Reads one secret for LoadConfig: a stored value replaces the file's; when
// none is stored or the store fails, the file's value stays. Returns what the
// store is known to hold (nullopt when it could not be asked).
std::optional<std::string> loadSecret(CredentialStore& store, const char* account,
                                      std::string& value) {
  try {
    std::optional<std::string> stored = store.Get(account);
    if (stored) {
      value = *stored;
      return stored;
    }
    // Empty means the store answered and holds nothing. A secret still in the file then differs
    // from it, which makes the next Save move it into the store.
    return std::string();
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

}  // namespace

Config LoadConfig(const std::string& path, std::shared_ptr<CredentialStore> store) {
  Config c = Config::Defaults();
  if (std::optional<std::string> text = readSmallFile(path)) DecodeConfigText(*text, c);
  // Must follow the decoding, since the file may name another mode.
  c.ForceDriveMode();
  auto b = std::make_shared<Config::Binding>();
  b->path = path;
  b->store = store ? std::move(store) : SystemCredentialStore();
  // Runs after the file was decoded, so that a stored secret replaces the file's value and not the
  // other way round.
  b->storedPassword = loadSecret(*b->store, kBackupPasswordAccount, c.Backup.Password);
  b->storedToken = loadSecret(*b->store, kRemoteTokenAccount, c.Remote.Token);
  c.file_ = std::move(b);
  return c;
}

// ----- The record's file -----

const std::string& Config::Path() const {
  // The function returns a reference, so the empty path needs an object that outlives the call.
  static const std::string none;
  return file_ ? file_->path : none;
}

void Config::ForceDriveMode() { Drive.Mode = "drive"; }

void Config::KeepFileOf(const Config& stored) {
  // The binding is shared, not copied: a Save through either record updates what both know about
  // the store.
  file_ = stored.file_;
  ForceDriveMode();
}

std::string Config::Text() const { return json::MarshalIndent(*this); }

namespace {

// Writes value to the store when it differs from what the store is known to
// hold; with nothing known, only a non-empty value is written, so a store
// that could not be read is never cleared by a value that was never set.
void syncSecret(CredentialStore& store, const char* account, const std::string& value,
                std::optional<std::string>& known) {
  // With "old" known, "old" is skipped, while "new" or "" is written. With nothing known, "" is
  // skipped and "typed" is written.
  if (known ? *known == value : value.empty()) return;
  try {
    store.Set(account, value);
  } catch (const base::Error& e) {
    throw base::Errorf("credential store: %w", e);
  }
  // Reached only when Set succeeded. After a failure the old knowledge stays, so the next Save
  // sees a difference and tries again.
  known = value;
}

}  // namespace

void Config::Save() {
  if (!file_) throw base::Error("config: no file to save to");
  Binding& b = *file_;
  if (b.store) {
    // The secrets go first: if the store fails, the exception leaves before the file is replaced,
    // and a secret that exists only there is not blanked.
    syncSecret(*b.store, kBackupPasswordAccount, Backup.Password, b.storedPassword);
    syncSecret(*b.store, kRemoteTokenAccount, Remote.Token, b.storedToken);
  }
  // Blanks a copy, so the record in memory keeps its secrets.
  Config out = *this;
  out.Backup.Password.clear();
  out.Remote.Token.clear();
  base::WriteFileAtomic(b.path, out.Text(), 0600, 0700);
}

}  // namespace pelorin::server
