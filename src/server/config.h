// The configuration: the one record of user settings, its file
// "config.json" in the configuration folder, and the folder itself.
//
// The file is JSON, two-space indented, keys in the order of the record
// below, map keys sorted, no line end after the closing brace, mode 0600 in
// a 0700 folder. It is read over built-in defaults: keys present replace
// them, absent keys keep them, unknown keys are ignored, key names match
// without regard to letter case, a value of the wrong type keeps that key's
// default while every other key is read, and a file that is not JSON (or is
// larger than 64 MiB, or cannot be read) leaves the defaults whole.
//
// The two secrets (the "backup" SMB password and the "remote" pairing token)
// live in the credential store (credstore.h), never in the file: Save writes
// them empty. A value that an existing file still holds is read and moved
// into the store at the next save.
//
// Config is a plain value with no lock: the application object guards it
// with its configuration mutex, and every read, change and Save happens
// under that mutex. Copies are independent, except that they share the
// credential store.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backup/records.h"
#include "base/json_fwd.h"
#include "base/time.h"
#include "camera/camera.h"
#include "server/credstore.h"

namespace pelorin::server {

// How rolls get compressed: "off" and "manual" compress nothing by
// themselves; "auto" compresses rolls unused for Days days (below 2 counts
// as 1); "always" compresses rolls unused for one hour.
struct CompressionConfig {
  std::string Mode;  // "mode", default "manual"
  int Days = 0;      // "days", default 90

  bool operator==(const CompressionConfig&) const = default;
  static const base::json::Record<CompressionConfig>& JSONRecord();
};

// Moving idle rolls offline.
struct OfflineConfig {
  int Days = 0;     // "days": rolls unused this many days go offline; <= 0 off
  std::string Dir;  // "dir": offline folder; empty falls back to "archiveDir"

  bool operator==(const OfflineConfig&) const = default;
  static const base::json::Record<OfflineConfig>& JSONRecord();
};

// Recovery data and regular checks.
struct IntegrityConfig {
  int Recovery = 0;   // "recovery": percent of recovery data, default 5 (clamped 0..100 when applied)
  int CheckDays = 0;  // "checkDays": check when the last is older; <= 0 off; default 30

  bool operator==(const IntegrityConfig&) const = default;
  static const base::json::Record<IntegrityConfig>& JSONRecord();
};

// Export defaults.
struct ExportOptions {
  std::string Format;      // "format", default "tiff16"
  std::string ColorSpace;  // "colorSpace", default "adobergb"
  int LongEdge = 0;        // "longEdge": pixels
  int Quality = 0;         // "quality", default 95
  double Sharpen = 0;      // "sharpen", default 0.25
  std::string Dir;         // "dir"

  bool operator==(const ExportOptions&) const = default;
  static const base::json::Record<ExportOptions>& JSONRecord();
};

// The identity written into exported files.
struct Photographer {
  std::string Name;        // "name"
  std::string Copyright;   // "copyright": a template with {year} and {name}
  std::string Email;       // "email"
  std::string Website;     // "website"
  bool NoMetadata = false; // "noMetadata", written only when true

  bool operator==(const Photographer&) const = default;
  static const base::json::Record<Photographer>& JSONRecord();
};

// The phone remote. Changed only by the phone-remote operations.
struct RemoteConfig {
  bool Enabled = false;  // "enabled"
  int Port = 0;          // "port": 8643 after the first change of the setting
  std::string Token;     // "token": the pairing token, a secret (written empty)

  bool operator==(const RemoteConfig&) const = default;
  static const base::json::Record<RemoteConfig>& JSONRecord();
};

// The watch folder.
struct WatchConfig {
  std::string Dir;   // "dir"
  bool On = false;   // "on"
  std::string Roll;  // "roll": the roll that receives new captures

  bool operator==(const WatchConfig&) const = default;
  static const base::json::Record<WatchConfig>& JSONRecord();
};

// The saved Epson holder and focus set-up of one scanner model and holder.
struct EpsonProfile {
  std::string Model;                     // "model"
  std::string Holder;                    // "holder": key in the holder table
  std::array<double, 2> Offset{};        // "offset": mm, added to frame X and Y
  std::string Focus;                     // "focus": "holder", "glass", "mm:<h>" or empty
  std::string Height;                    // "height": feet height label
  std::map<std::string, double> Corners; // "corners", written only when non-empty
  double Sharpness = 0;                  // "sharpness"
  int EffDPI = 0;                        // "effDpi"
  int RecDPI = 0;                        // "recDpi"
  base::Time Updated;                    // "updated"

  bool operator==(const EpsonProfile&) const = default;
  static const base::json::Record<EpsonProfile>& JSONRecord();
};

// The update policy. Changed only by the update settings.
struct UpdatesConfig {
  std::optional<bool> Check;  // "check", written only when set; unset means on

  bool CheckOn() const { return Check.value_or(true); }
  bool operator==(const UpdatesConfig&) const = default;
  static const base::json::Record<UpdatesConfig>& JSONRecord();
};

// The configuration record. A value-initialised Config is empty (texts
// empty, numbers 0, flags false, no maps): the form a whole record sent by
// the settings page is decoded into. Defaults() and LoadConfig give the
// built-in defaults.
struct Config {
  std::string Library;                // "library"
  std::string Listen;                 // "listen"
  std::string CameraSpec;             // "cameraSpec"
  std::string ScannerSpec;            // "scannerSpec"
  std::string SaneAddr;               // "saneAddr"
  CompressionConfig Compression;      // "compression"
  OfflineConfig Offline;              // "offline"
  std::optional<bool> AutoCalibrate;  // "autoCalibrate", absent when unset (read as true)
  std::optional<bool> IT8Online;      // "it8Online", absent when unset (read as true)
  IntegrityConfig Integrity;          // "integrity"
  std::string ArchiveDir;             // "archiveDir": empty means "<library>/archives"
  camera::EOSOptions EOS;             // "eos"
  backup::Config Backup;              // "backup": runner "backup"
  backup::Config Drive;               // "drive": runner "drive-backup", mode always "drive"
  ExportOptions Export;               // "export"
  struct Photographer Photographer;   // "photographer"
  RemoteConfig Remote;                // "remote"
  WatchConfig Watch;                  // "watch"
  std::map<std::string, EpsonProfile> EpsonProfiles;  // "epsonProfiles", absent when empty
  UpdatesConfig Updates;              // "updates"

  // The built-in defaults, bound to no file. Library is "<home>/Pictures/
  // Pelorin" ("Pictures/Pelorin" when $HOME is unset).
  static Config Defaults();

  bool AutoCalibrateOn() const { return AutoCalibrate.value_or(true); }
  bool IT8OnlineOn() const { return IT8Online.value_or(true); }

  // The file this record was loaded from and is saved to ("" for a record
  // that LoadConfig did not make).
  const std::string& Path() const;

  // Sets "drive"."mode" to "drive". Done by LoadConfig; every update of the
  // record does it too.
  void ForceDriveMode();

  // For an update that replaces the record as a whole with one decoded from
  // a request: takes over the stored record's file binding (path, credential
  // store and what the store is known to hold) and forces the drive mode.
  void KeepFileOf(const Config& stored);

  // Writes the record to Path(): first the secrets that changed since
  // loading or the last save go to the credential store (an empty value
  // clears it), then the text with both secrets empty goes to "<path>.tmp"
  // (mode 0600, folders 0700, flushed to disk) and is renamed over the file.
  // Throws base::Error: "credential store: <store's error>" when the store
  // fails (the file is then left as it was), or the file system's error.
  void Save();

  // Encoded text of the record as it is written (secrets as they are held;
  // Save blanks them first).
  std::string Text() const;

  static const base::json::Record<Config>& JSONRecord();

  // File binding; not serialised. Shared by copies of the record.
  struct Binding {
    std::string path;
    std::shared_ptr<CredentialStore> store;
    // What the store is known to hold for each secret: the value read at
    // load or written by the last save ("" for none stored); nullopt when
    // the store could not be read and nothing has been written since.
    std::optional<std::string> storedPassword;
    std::optional<std::string> storedToken;
  };

 private:
  friend Config LoadConfig(const std::string&, std::shared_ptr<CredentialStore>);
  std::shared_ptr<Binding> file_;
};

// The configuration file's path: "config.json" in the folder "Pelorin" of
// the user's configuration folder ($XDG_CONFIG_HOME when absolute, else
// $HOME/.config, else "."). A folder of an earlier product name
// ("Tembrova", then "Sivrel", then "korvanel") is renamed to "Pelorin" when
// "Pelorin" does not exist yet; when that rename fails, the earlier folder's
// "config.json" is the result. Runs on every start.
std::string ConfigPath();

// The defaults overlaid with the file at path when it can be read; the
// secrets come from store (the system store when none is given): a value
// stored there wins; when none is stored, or the store cannot be asked, the
// file's value stays. Never fails.
Config LoadConfig(const std::string& path, std::shared_ptr<CredentialStore> store = nullptr);

// Overlays the JSON text of a configuration file on cfg with the file rules
// above (a syntax error changes nothing, a wrongly typed value keeps its
// key). Never throws on bad input.
void DecodeConfigText(std::string_view text, Config& cfg);

}  // namespace pelorin::server
