// Roll archives: one tar file holding the files of a roll folder, each
// re-encoded losslessly by the codec that proved to give it back, with a
// manifest and a PAR 2.0 recovery file "<archive>.par2" beside it.
//
// The tar (POSIX pax interchange format), members in this order:
//   README.txt                 fixed text explaining the format
//   manifest.json              the Manifest, indented one space per level
//   files/<path>.<codec>       one member per file, in manifest order
// Every member is a regular file, mode 0644, uid/gid 0 with empty owner and
// group names, mtime = the manifest's "created" (a pax "mtime" record when
// that has a fraction of a second); names that do not fit the ustar name
// field or are not ASCII go into pax "path" records. No folder members.
// Readers take any standard tar (ustar, pax, GNU) through libarchive and
// skip folder members.
//
// Nothing here locks a file: callers serialise work on one archive.
// Failures are thrown as base::Error; the texts are the user's.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace pelorin::archive {

// "already exists": Restore's destination is taken.
extern const base::Error ErrAlreadyExists;

// The manifest's "format" value.
extern const char* const kFormat;  // "korvanel-roll-archive"

// Called once per file: files done (from 1), the total (0 when unknown) and
// the path relative to the roll folder. WriteFiles calls it from its
// workers, one call at a time; everything else calls it on the caller's
// thread.
using Progress = std::function<void(int done, int total, const std::string& path)>;

// Chooses files by their relative, slash-separated path.
using Filter = std::function<bool(const std::string& rel)>;

// One archived file.
struct Entry {
  std::string Path;    // "path": relative to the roll folder, "/" between names
  int64_t Size = 0;    // "size": bytes of the file
  std::string SHA256;  // "sha256": 64 lower-case hexadecimal digits
  std::string Codec;   // "codec": "store", "zstd", "tiff-px" or "jxl-jpeg"
  int64_t Stored = 0;  // "stored": bytes of the member
  std::string Note;    // "note", left out when empty: why a codec was passed over

  // The tar member name, "files/" + path + "." + codec.
  std::string Member() const { return "files/" + Path + "." + Codec; }
  bool operator==(const Entry&) const = default;
  static const base::json::Record<Entry>& JSONRecord();
};

// "manifest.json".
struct Manifest {
  std::string Format;        // "format"
  int64_t Version = 0;       // "version"
  base::Time Created;        // "created", UTC
  std::string RollID;        // "rollId"
  base::json::RawJSON Roll;  // "roll": the roll folder's roll.json
  std::vector<Entry> Files;  // "files", [] when empty, in member order
  static const base::json::Record<Manifest>& JSONRecord();
};

// The result of WriteFiles.
struct Stats {
  int64_t Files = 0;     // "files"
  int64_t Original = 0;  // "original": summed file sizes
  int64_t Archive = 0;   // "archive": size of the archive (0 when unreadable)
  // "byCodec": codec -> [file bytes, member bytes].
  std::map<std::string, std::array<int64_t, 2>> ByCodec;
  std::string SHA256;       // "sha256" of the archive file (empty when unreadable)
  int64_t Recovery = 0;     // "recovery", left out when 0: size of "<archive>.par2"
  std::string RecoveryErr;  // "recoveryErr", left out when empty
  std::string Path;         // "path"
  static const base::json::Record<Stats>& JSONRecord();
};

// The result of Check.
struct Health {
  bool Intact = false;       // "intact": whole now (after any repair)
  bool Repaired = false;     // "repaired"
  int64_t BadSlices = 0;     // "badSlices" the recovery file's verification found
  bool HasRecovery = false;  // "hasRecovery"
  bool Rewritten = false;    // "rewritten": this check wrote the recovery file
  std::string Detail;        // "detail", left out when empty
  bool operator==(const Health&) const = default;
  static const base::json::Record<Health>& JSONRecord();
};

// The share of recovery data written beside archives, process-wide; 0.05
// at start; 0 or less: no recovery files.
extern std::atomic<double> Redundancy;

// Writes the regular files of dir (a roll folder holding roll.json) that
// filter accepts (all when empty) into the archive dest: through
// "<dest>.part", verified in full before the rename, then protected.
// Replaces an archive of that name only once the new one has verified.
Stats WriteFiles(const std::string& dir, const std::string& rollID, const std::string& dest,
                 const Filter& filter, const Progress& progress);
// Reads the whole archive, decodes and checks every member.
Manifest Verify(const std::string& path, const Progress& progress);
// Reads only the manifest (within the first four members); one repair from
// the recovery file is tried when that fails.
Manifest ReadManifest(const std::string& path);
// Restores every file into dest, which must not exist, through
// "<dest>.restoring".
Manifest Restore(const std::string& archive, const std::string& dest, const Progress& progress);
// Restores the files want selects that are missing under dest; returns the
// paths written.
std::vector<std::string> RestoreFiles(const std::string& archive, const std::string& dest,
                                      const Filter& want, const Progress& progress);
// Whether a file name is a roll archive's (".pelorin.tar", ".korvanel.tar",
// ".sivrel.tar", ".tembrova.tar", any case).
bool IsArchiveName(std::string_view name);

// SHA-256 as 64 lower-case hexadecimal digits of bytes / of a file (read as
// a stream; open and read errors are thrown).
std::string sum(std::string_view bytes);
std::string fileSum(const std::string& path);

// Writes "<archive>.par2" at the current Redundancy, or deletes it when the
// share is 0 or less.
void Protect(const std::string& archive);
// Deletes "<archive>.par2" and "<archive>.par2.tmp" (errors ignored), then
// the archive, whose error is thrown.
void RemoveFile(const std::string& archive);
// Verifies the archive, repairs it in place from its recovery file and
// writes a recovery file that is missing or holds too few slices. The
// Health is filled as far as the check got; on failure it is thrown inside
// a CheckError.
Health Check(const std::string& archive);

// A failed Check with the Health it reached.
class CheckError : public base::Error {
 public:
  CheckError(Health health, const base::Error& err);
  const Health& health() const noexcept { return health_; }
  std::shared_ptr<const base::Error> Clone() const override;

 private:
  Health health_;
};

// ---- Inside the package; exposed for tests and fuzz targets. ----

// One checked file handed to a walk's callback. In-memory members (every
// codec but "store") carry their decoded bytes, already checked against
// the entry; "store" members are streamed: Stream feeds the bytes to sink
// and throws the checksum error at the end when they do not match. A
// member the callback does not stream is read and checked after it.
class Body {
 public:
  using Sink = std::function<void(std::string_view)>;
  virtual ~Body() = default;
  // Feeds the whole file to sink once; a second call throws.
  virtual void Stream(const Sink& sink) = 0;
};

using WalkFn = std::function<void(const Entry& e, Body& body)>;

// Reads an archive and hands each checked file to fn, whose error stops
// the walk and is thrown unchanged.
Manifest walk(const std::string& path, const WalkFn& fn);
// The same for the files want accepts (all when empty); the others are
// skipped unread.
Manifest walkSome(const std::string& path, const Filter& want, const WalkFn& fn);
// One attempt at the manifest (see ReadManifest).
Manifest readManifest(const std::string& path);
// Chooses the codec of one file: (codec, member, note).
struct Encoded {
  std::string codec;
  std::string member;
  std::string note;
};
Encoded encode(std::string_view path, std::string_view bytes);
// Repairs the archive from "<archive>.par2"; whether it did.
bool repairFromRecovery(const std::string& archive);
// Decodes a manifest member (at most 64 MiB).
Manifest decodeManifest(std::string_view text);
// The README.txt member.
std::string readmeText();

// A pax tar writer over a file descriptor it does not own: regular file
// members with the fixed header fields above, then the end marker.
class TarWriter {
 public:
  TarWriter(int fd, const base::Time& mtime);
  // Writes the header of a member of size bytes; its data follows through
  // Data and must add up to size.
  void Header(const std::string& name, int64_t size);
  void Data(std::string_view bytes);
  // Pads the last member and writes the end-of-archive marker.
  void Close();

 private:
  void write(std::string_view bytes);
  void pad();
  int fd_;
  base::Time mtime_;
  int64_t left_ = 0;  // bytes still owed to the current member
  int64_t written_ = 0;
};

}  // namespace pelorin::archive
