// Backup targets: the small interface a backup run writes through (`remote`),
// a local folder (`osRemote`, also used for drive folders), a folder on an
// SMB share, the rules that decide when a drive folder is connected, its
// marker file, and the connection test.
//
// A target lives from dial to Close within one run, scrub or test and is
// used by the one thread that dialled it. Every path given to a target is
// relative to its base folder, with "/" between components; "." is the base.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backup/records.h"
#include "base/json_fwd.h"
#include "base/time.h"

namespace pelorin::backup {

// A file open on a target. Owned by the caller, used from one thread.
// Destruction closes it quietly; call Close to learn whether closing failed.
class RemoteFile {
 public:
  virtual ~RemoteFile() = default;
  // Reads up to buf.size() bytes; 0 at the end. Throws on failure.
  virtual size_t Read(std::span<uint8_t> buf) = 0;
  // Writes all of buf. Throws on failure.
  virtual void Write(std::span<const uint8_t> buf) = 0;
  // Flushes the file to the device (fsync).
  virtual void Sync() = 0;
  // Closes the file; later calls do nothing.
  virtual void Close() = 0;
};

// The operations of a target. Open of a missing file throws an error that
// base::Is ErrNotExist on every kind of target.
class remote {
 public:
  virtual ~remote() = default;
  // Ends the connection.
  virtual void Close() = 0;
  // Creates or truncates the file, open for writing.
  virtual std::unique_ptr<RemoteFile> Create(const std::string& rel) = 0;
  // Makes the folder and any missing parents.
  virtual void MkdirAll(const std::string& rel) = 0;
  virtual std::unique_ptr<RemoteFile> Open(const std::string& rel) = 0;
  virtual void Remove(const std::string& rel) = 0;
  // Moves from onto to, replacing an existing file without a moment in
  // which to is missing.
  virtual void Rename(const std::string& from, const std::string& to) = 0;
  // True for a drive folder: every copy is flushed to the device.
  virtual bool Drive() const { return false; }
};

// A folder of the local file system.
class osRemote final : public remote {
 public:
  osRemote(std::string base, bool drive) : base_(std::move(base)), drive_(drive) {}
  void Close() override {}
  std::unique_ptr<RemoteFile> Create(const std::string& rel) override;
  void MkdirAll(const std::string& rel) override;
  std::unique_ptr<RemoteFile> Open(const std::string& rel) override;
  void Remove(const std::string& rel) override;
  void Rename(const std::string& from, const std::string& to) override;
  bool Drive() const override { return drive_; }
  // The local path of rel: the base joined with rel, cleaned.
  std::string Path(const std::string& rel) const;

 private:
  std::string base_;
  bool drive_;
};

// Opens the target cfg names ("path", "drive" or an SMB share). Mode "drive"
// expects TargetPath already resolved by resolveDrive. Throws on failure.
std::unique_ptr<remote> dial(const Config& cfg);

// The SMB address of a configured server: host and port as given, else
// port 445 added ("nas" → "nas:445", "fe80::1" → "[fe80::1]:445").
std::string smbAddress(const std::string& server);
// The folder inside the share: back slashes as slashes, no leading or
// trailing "/"; may be empty.
std::string smbBase(const std::string& dir);
// The share path of rel under base: joined with "/", cleaned, every "/"
// then "\" ("photos\backup\rolls\a.CR3"); "" for the share's top.
std::string smbSharePath(const std::string& base, const std::string& rel);

// Looks a path up, following links, as stat(2): 0 or -1 with errno set.
// Tests replace it to stand in for mounted and unmounted drives.
using StatFn = std::function<int(const std::string& path, struct ::stat* st)>;
// stat(2) itself.
int osStat(const std::string& path, struct ::stat* st);

// The drive folder to use for the configured folder, or a thrown error:
// ErrNotConnected (unwrapped) when the drive is absent. With create set a
// missing folder whose parent is on a mounted drive is made (this level
// only). A folder (or, when missing, its parent) counts as on a drive only
// when its device differs from that of "/" and from that of the library, so
// a mount point whose drive is unplugged never passes for the drive.
std::string resolveDrive(const std::string& root, const std::string& folder, bool create,
                         const StatFn& st = osStat);

// Whether p (cleaned) is a folder under which drives are mounted: "/Volumes",
// "/media", "/mnt", "/run/media", "/media/<user>", "/run/media/<user>".
bool mountParent(std::string_view p);

// Bytes free for an unprivileged user on the file system of path, or -1.
int64_t diskFree(const std::string& path);

// The marker file ".korvanel-backup.json" at the top of a drive folder.
inline constexpr const char* kMarkerName = ".korvanel-backup.json";
struct marker {
  std::string Library;  // "library": the library whose backup this is
  base::Time Created;   // "created": when written (local time)
  std::string Host;     // "host", left out when empty

  static const base::json::Record<marker>& JSONRecord();
};
// Parses a marker's text; nothing when it is not a marker. Outside bytes.
std::optional<marker> decodeMarker(std::string_view text);
// Reads the marker of dir; nothing when missing or unreadable.
std::optional<marker> readMarker(const std::string& dir);
// Writes a marker naming root into dir unless one naming root is there.
void writeMarker(const std::string& dir, const std::string& root);

// The connection test: the target is reachable and writable. Makes the
// folder as a run would, writes ".pelorin-write-test" and removes it.
void Test(const std::string& libraryRoot, const Config& target);
// Test with the drive rules' look-up given (tests).
void testWith(const std::string& libraryRoot, const Config& target, const StatFn& st);

}  // namespace pelorin::backup
