// The records of the library folder and the rules for its names.
//
// Layout under the library root:
//   rolls/<roll id>/roll.json              the roll record (Roll)
//   rolls/<roll id>/frames/<frame id>.json one record per frame (Frame)
//   rolls/<roll id>/raw/                   the originals ("007.CR3", "007_01.CR3")
//   rolls/<roll id>/flat/, thumbs/, cache/ flat field, thumbnails, derived data
//   rolls/<roll id>/raw.korvanel.tar       the pack file of a packed roll
//   cache/<frame id>/                      derived data of one frame
//   trash/<roll id>-<YYYYMMDD>-<HHMMSS>/   a deleted roll's folder
//   trash/<frame id>-<HHMMSS>/             a deleted frame's originals and "frame.json"
//   archives.json                          the list of written roll archives
// Folders are 0755, files 0644 whatever the umask.
//
// Record files are two-space indented JSON with keys in the order of the
// field tables in records.cpp, no line end after the last brace; empty lists
// are written null, unset times "0001-01-01T00:00:00Z". Reading ignores
// unknown keys and leaves missing ones at zero, so records of older and newer
// versions load. Every record file is replaced atomically (writeJSON).
//
// All records are plain values; copy them freely.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "base/time.h"
#include "neg/recipe.h"

namespace pelorin::library {

// One original of a frame. JSON: "name", "size", "ev".
struct FileRef {
  std::string name;  // file name inside the roll's "raw" folder
  int64_t size = 0;  // bytes when stored; 0 when that could not be read
  double ev = 0;     // exposure offset within a bracket; 0 for a single exposure

  bool operator==(const FileRef&) const = default;
  static const base::json::Record<FileRef>& JSONRecord();
};

// A roll's pack file. JSON: "files", "original", "stored", "at".
struct PackInfo {
  int64_t files = 0;     // originals in the pack
  int64_t original = 0;  // their total size, bytes
  int64_t stored = 0;    // size of the pack file, bytes
  base::Time at;         // when the roll was packed

  bool operator==(const PackInfo&) const = default;
  static const base::json::Record<PackInfo>& JSONRecord();
};

// Where a roll's originals went when they were moved out of the library.
// JSON: "archive", "sha256", "at", "original", "stored", "pack" (omitted
// when absent).
struct OfflineInfo {
  std::string archive;  // path of the roll archive
  std::string sha256;   // lowercase hex SHA-256 of that archive
  base::Time at;        // when the originals were moved away
  int64_t original = 0;
  int64_t stored = 0;
  std::optional<PackInfo> pack;  // the pack the roll had when it went offline

  bool operator==(const OfflineInfo&) const = default;
  static const base::json::Record<OfflineInfo>& JSONRecord();
};

// The colour target found in a frame. JSON: "kind", "corners", "result",
// "de" (omitted when 0), "applied" (omitted when empty), "at".
struct TargetInfo {
  std::string kind;  // "it8", "colorchecker", "grayscale", "colorbar", "graycard"
  std::array<std::array<double, 2>, 4> corners{};  // [x, y] normalised to the frame
  std::string result;   // what the calibration did, for the user
  double de = 0;        // colour error of the fitted calibration
  std::string applied;  // such as "node:<id>"
  base::Time at;

  bool operator==(const TargetInfo&) const = default;
  static const base::json::Record<TargetInfo>& JSONRecord();
};

// The roll record, "roll.json". JSON keys in member order; "photographer",
// "packed" and "offline" are omitted when empty.
struct Roll {
  std::string id;  // equals the roll's folder name
  std::string name;
  std::string stock;   // key of neg::Stocks()
  std::string format;  // film format key ("135", "120-67")
  std::string camera;
  std::string lab;
  std::string notes;
  base::Time created;
  std::string shot;
  std::string photographer;
  neg::Params defaults;  // every new frame starts from a copy
  bool hasFlat = false;
  int64_t flatRev = 0;
  int64_t frames = 0;  // derived by the index (Library::recount)
  int64_t hearts = 0;  // derived by the index
  std::string cover;   // frame shown for the roll; filled in by the index
  std::optional<PackInfo> packed;
  base::Time lastUsed;
  std::optional<OfflineInfo> offline;

  static const base::json::Record<Roll>& JSONRecord();
};

// The frame record, "frames/<frame id>.json". JSON keys in member order;
// "diagnostics", "exported", "offline", "target" and "calChain" are omitted
// when empty; "tags" is always written (null when empty).
struct Frame {
  std::string id;
  std::string rollId;
  int64_t index = 0;  // position in the roll, from 1
  std::vector<FileRef> files;
  std::string mode;  // "import", "scanner" or a capture mode
  base::Time captured;
  bool heart = false;
  int64_t rating = 0;  // 0 … 5
  std::string label;
  std::vector<std::string> tags;
  std::string notes;
  neg::Params params;
  bool analyzed = false;
  std::vector<std::string> diagnostics;
  int64_t rev = 0;     // raised on every update
  int64_t srcRev = 0;  // raised when the source preparation changes
  int64_t width = 0;
  int64_t height = 0;
  std::vector<std::string> exported;
  bool offline = false;
  std::optional<TargetInfo> target;
  std::vector<std::string> calChain;

  // The frame id, the roll id and every file name in order must be valid;
  // throws the first failure: "frame id %q isn't valid", "frame %s: roll id
  // %q isn't valid" or "frame %s: file name %q isn't valid".
  void check() const;

  static const base::json::Record<Frame>& JSONRecord();
};

// One written roll archive, an element of "archives.json".
struct ArchiveRecord {
  std::string rollId;
  std::string name;
  std::string stock;
  std::string format;
  int64_t frames = 0;
  std::string path;  // the archive file
  base::Time created;
  int64_t original = 0;  // bytes of the archived files
  int64_t archive = 0;   // size of the archive file
  std::string sha256;    // lowercase hex
  bool removed = false;  // the roll left the library after archiving

  bool operator==(const ArchiveRecord&) const = default;
  static const base::json::Record<ArchiveRecord>& JSONRecord();
};

// Disk use and savings of the library (Library::DiskUsage), in bytes unless
// named a count.
struct Usage {
  int64_t rolls = 0;
  int64_t cache = 0;
  int64_t trash = 0;
  int64_t trashItems = 0;  // entries directly in "trash"
  int64_t archived = 0;
  int64_t saved = 0;
  int64_t packed = 0;  // packed rolls
  int64_t packSaved = 0;
  int64_t offline = 0;  // rolls with offline information
  int64_t offSaved = 0;

  bool operator==(const Usage&) const = default;
  static const base::json::Record<Usage>& JSONRecord();
};

// A file handed to Library::AddFrame (memory only). Exactly one source:
// Data holds the bytes, or Path names a file that is streamed in (Data is
// then ignored). With TempInRaw, Path is a finished temporary file that the
// caller already wrote into the roll's "raw" folder (an upload); it is
// renamed into place instead of copied. Only Name's extension is used.
struct NamedData {
  std::string Name;
  std::string Data;
  std::string Path;
  double EV = 0;  // copied into the FileRef
  bool TempInRaw = false;
};

// Progress of packing or expanding: (roll id, "compress" or "expand", files
// done, total files).
using PackProgress = std::function<void(const std::string& rollId, const std::string& phase, int64_t done, int64_t total)>;

// ----- Names -----

// 1 to 128 characters of letters, digits, ".", "_", "-", starting with a
// letter or digit, without "..".
bool ValidID(std::string_view id);

// An original's name: 1 to 255 bytes, a bare name (not "." or ".."), none of
// / \ : * ? " < > | and no NUL byte (a NUL would silently cut the path the
// system sees).
bool ValidFileName(std::string_view name);

// The slug of a roll name: lower-cased as Go's strings.ToLower does (so
// U+0130 becomes "i" and U+212A "k"; no other non-ASCII rune lands in
// a–z), each run outside a–z0–9 one "-", hyphens trimmed, cut to 40 bytes.
std::string Slug(std::string_view name);

// "YYYYMMDD-<slug>" from the local date of created (the Time's own zone).
std::string RollIDBase(std::string_view name, const base::Time& created);

// "<roll id>-%03d".
std::string FrameID(std::string_view rollId, int64_t index);

// The extension kept for an original: the handed name's part from its last
// dot (when no slash follows it), upper-cased, but only when what follows
// the dot is 1 to 10 ASCII letters or digits; otherwise none (""). Names
// from outside may carry ":", "\", control characters or line ends there.
std::string OriginalExt(std::string_view handedName);

// "%03d%s" for a frame that receives one file, "%03d_%02d%s" (position from
// 1) when it receives several.
std::string OriginalName(int64_t index, int position, int count, std::string_view handedName);

// ----- Record files -----

// The largest record file readJSON accepts.
inline constexpr int64_t kMaxRecordBytes = int64_t{64} << 20;

// Writes v as an indented record to path: folders made (0755), the text
// written to "<path>.tmp" (0644), flushed, renamed onto path, the folder
// flushed. The file is then either the old or the new record. Failures
// throw base::PathError and leave the old record.
template <class T>
void writeJSON(const std::string& path, const T& v);

// Reads the record at path into v (reading rules above). Throws for a
// missing, unreadable, oversized (over kMaxRecordBytes) or undecodable file;
// v may then be partly filled.
template <class T>
void readJSON(const std::string& path, T& v);

// The record texts, for writeJSON and tests.
template <class T>
std::string recordText(const T& v);

// Test seam: when set, writeJSON calls it with the temporary path after the
// text is written and before the file is flushed and renamed. Set it only
// while no other thread writes records.
extern std::function<void(const std::string& tempPath)> afterRecordTempWritten;

// Writes bytes to "<path>.tmp" the same way as writeJSON (for the explicit
// instantiations below and for archives.json).
void writeRecordText(const std::string& path, std::string_view text);
// The text of a record file, at most kMaxRecordBytes.
std::string readRecordText(const std::string& path);

}  // namespace pelorin::library
