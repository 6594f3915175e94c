/*
 * Turns the library's records into JSON files and back, and makes and checks the names used for
 * rolls, frames and originals. Each record type has one field table that both directions share, so
 * the order and spelling of the keys are settled in one place. Writing goes from recordText
 * through writeRecordText, which fills a temporary file and then commits it; reading goes from
 * readRecordText, which limits the size, to the JSON parser. The name functions work on plain text
 * without touching the disk. The JSON templates are defined here and can be used elsewhere only
 * for the types instantiated at the end.
 */
#include "library/records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/error.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"

namespace pelorin::library {

namespace json = base::json;

// Test hook, empty by default. writeRecordText calls it when the temporary file has its text but
// isn't committed yet, the moment at which an interruption is most interesting.
std::function<void(const std::string& tempPath)> afterRecordTempWritten;

// ----- Field tables: the key order of the record files -----

const json::Record<FileRef>& FileRef::JSONRecord() {
  // Built once on first use and then shared; C++ makes this initialisation safe between threads.
  // The other tables work the same way.
  static const json::Record<FileRef> r("FileRef", {
                                                      json::Field("name", &FileRef::name),
                                                      json::Field("size", &FileRef::size),
                                                      json::Field("ev", &FileRef::ev),
                                                  });
  // The reference stays valid for the life of the program, because the table is static.
  return r;
}

// The value of "packed" in roll.json. Compress fills it from the archive statistics and hands the
// same value back to callers, so a field added here also shows up in what they get.
const json::Record<PackInfo>& PackInfo::JSONRecord() {
  static const json::Record<PackInfo> r("PackInfo", {
                                                        json::Field("files", &PackInfo::files),
                                                        json::Field("original", &PackInfo::original),
                                                        json::Field("stored", &PackInfo::stored),
                                                        json::Field("at", &PackInfo::at),
                                                    });
  return r;
}

// The value of "offline" in roll.json. "pack" is left out when it is empty, while the other keys
// are written even then.
const json::Record<OfflineInfo>& OfflineInfo::JSONRecord() {
  static const json::Record<OfflineInfo> r("OfflineInfo",
                                           {
                                               json::Field("archive", &OfflineInfo::archive),
                                               json::Field("sha256", &OfflineInfo::sha256),
                                               json::Field("at", &OfflineInfo::at),
                                               json::Field("original", &OfflineInfo::original),
                                               json::Field("stored", &OfflineInfo::stored),
                                               json::Field("pack", &OfflineInfo::pack, json::OmitEmpty),
                                           });
  return r;
}

// "de" and "applied" appear only when they hold something, so a reader of the file must cope with
// their absence.
const json::Record<TargetInfo>& TargetInfo::JSONRecord() {
  static const json::Record<TargetInfo> r("TargetInfo",
                                          {
                                              json::Field("kind", &TargetInfo::kind),
                                              json::Field("corners", &TargetInfo::corners),
                                              json::Field("result", &TargetInfo::result),
                                              json::Field("de", &TargetInfo::de, json::OmitEmpty),
                                              json::Field("applied", &TargetInfo::applied, json::OmitEmpty),
                                              json::Field("at", &TargetInfo::at),
                                          });
  return r;
}

// The table of roll.json. The keys are the file format: renaming one means that existing files no
// longer supply that field, and moving one changes the text of each roll written afterwards.
const json::Record<Roll>& Roll::JSONRecord() {
  // "packed" and "offline" are optional values and disappear from the file when unset. The packing
  // code relies on this, since a missing "packed" is what marks a roll as unpacked.
  static const json::Record<Roll> r("Roll", {
                                                json::Field("id", &Roll::id),
                                                json::Field("name", &Roll::name),
                                                json::Field("stock", &Roll::stock),
                                                json::Field("format", &Roll::format),
                                                json::Field("camera", &Roll::camera),
                                                json::Field("lab", &Roll::lab),
                                                json::Field("notes", &Roll::notes),
                                                json::Field("created", &Roll::created),
                                                json::Field("shot", &Roll::shot),
                                                json::Field("photographer", &Roll::photographer, json::OmitEmpty),
                                                json::Field("defaults", &Roll::defaults),
                                                json::Field("hasFlat", &Roll::hasFlat),
                                                json::Field("flatRev", &Roll::flatRev),
                                                json::Field("frames", &Roll::frames),
                                                json::Field("hearts", &Roll::hearts),
                                                json::Field("cover", &Roll::cover),
                                                json::Field("packed", &Roll::packed, json::OmitEmpty),
                                                json::Field("lastUsed", &Roll::lastUsed),
                                                json::Field("offline", &Roll::offline, json::OmitEmpty),
                                            });
  return r;
}

// The table of a frame's file. The offline flag is written only when it is true, so an ordinary
// frame has no such key, and clearing the flag removes it again.
const json::Record<Frame>& Frame::JSONRecord() {
  static const json::Record<Frame> r("Frame", {
                                                  json::Field("id", &Frame::id),
                                                  json::Field("rollId", &Frame::rollId),
                                                  json::Field("index", &Frame::index),
                                                  json::Field("files", &Frame::files),
                                                  json::Field("mode", &Frame::mode),
                                                  json::Field("captured", &Frame::captured),
                                                  json::Field("heart", &Frame::heart),
                                                  json::Field("rating", &Frame::rating),
                                                  json::Field("label", &Frame::label),
                                                  json::Field("tags", &Frame::tags),
                                                  json::Field("notes", &Frame::notes),
                                                  json::Field("params", &Frame::params),
                                                  json::Field("analyzed", &Frame::analyzed),
                                                  json::Field("diagnostics", &Frame::diagnostics, json::OmitEmpty),
                                                  json::Field("rev", &Frame::rev),
                                                  json::Field("srcRev", &Frame::srcRev),
                                                  json::Field("width", &Frame::width),
                                                  json::Field("height", &Frame::height),
                                                  json::Field("exported", &Frame::exported, json::OmitEmpty),
                                                  json::Field("offline", &Frame::offline, json::OmitEmpty),
                                                  json::Field("target", &Frame::target, json::OmitEmpty),
                                                  json::Field("calChain", &Frame::calChain, json::OmitEmpty),
                                              });
  return r;
}

// One entry of the archive list. Such records are stored together as one array, which is why the
// instantiations below name the vector and not the single record.
const json::Record<ArchiveRecord>& ArchiveRecord::JSONRecord() {
  static const json::Record<ArchiveRecord> r("ArchiveRecord",
                                             {
                                                 json::Field("rollId", &ArchiveRecord::rollId),
                                                 json::Field("name", &ArchiveRecord::name),
                                                 json::Field("stock", &ArchiveRecord::stock),
                                                 json::Field("format", &ArchiveRecord::format),
                                                 json::Field("frames", &ArchiveRecord::frames),
                                                 json::Field("path", &ArchiveRecord::path),
                                                 json::Field("created", &ArchiveRecord::created),
                                                 json::Field("original", &ArchiveRecord::original),
                                                 json::Field("archive", &ArchiveRecord::archive),
                                                 json::Field("sha256", &ArchiveRecord::sha256),
                                                 json::Field("removed", &ArchiveRecord::removed),
                                             });
  return r;
}

// No key here is optional, so a reader finds all of them, with zero where there is nothing to
// report.
const json::Record<Usage>& Usage::JSONRecord() {
  static const json::Record<Usage> r("Usage", {
                                                  json::Field("rolls", &Usage::rolls),
                                                  json::Field("cache", &Usage::cache),
                                                  json::Field("trash", &Usage::trash),
                                                  json::Field("trashItems", &Usage::trashItems),
                                                  json::Field("archived", &Usage::archived),
                                                  json::Field("saved", &Usage::saved),
                                                  json::Field("packed", &Usage::packed),
                                                  json::Field("packSaved", &Usage::packSaved),
                                                  json::Field("offline", &Usage::offline),
                                                  json::Field("offSaved", &Usage::offSaved),
                                              });
  return r;
}

// ----- Names -----

namespace {

// ASCII only and independent of the locale, unlike std::isalnum, so the same id is valid on every
// machine.
bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

// Throws at the first bad value and names it. These strings become parts of paths, so a frame
// should pass here before its paths are built. An empty file list passes.
void Frame::check() const {
  if (!ValidID(id)) throw base::Errorf("frame id %q isn't valid", id);
  if (!ValidID(rollId)) throw base::Errorf("frame %s: roll id %q isn't valid", id, rollId);
  for (const auto& f : files) {
    if (!ValidFileName(f.name)) throw base::Errorf("frame %s: file name %q isn't valid", id, f.name);
  }
}

// Accepts 1 to 128 characters from ASCII letters, digits, dot, underscore and hyphen.
// "20240305-trip-007" passes; "a/b" fails on the slash.
bool ValidID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  // A letter or digit in front rules out hidden names such as ".x" and names like "-x" that a
  // command could take for an option.
  if (!isAlnum(id[0])) return false;
  for (char c : id) {
    if (!isAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  // Single dots are fine, two in a row are not: "a.b" passes, "a..b" fails.
  return id.find("..") == std::string_view::npos;
}

// Wider than ValidID, because spaces and bytes above ASCII are allowed. The limit of 255 counts
// bytes, not characters, so a name in a non-Latin script reaches it sooner.
bool ValidFileName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  if (name == "." || name == "..") return false;
  for (char c : name) {
    // The slash and the zero byte can't occur in a file name on Unix; the other characters listed
    // are the ones Windows refuses, so names stay usable when files are copied there.
    switch (c) {
      case '/':
      case '\\':
      case ':':
      case '*':
      case '?':
      case '"':
      case '<':
      case '>':
      case '|':
      case '\0':
        return false;
      default:
        break;
    }
  }
  return true;
}

// Makes the readable part of a roll id: lower-case letters and digits with single hyphens between
// the words. "Summer -- 2023!" becomes "summer-2023". A name without any usable character gives an
// empty string, which callers have to expect.
std::string Slug(std::string_view name) {
  // Go's strings.ToLower maps each rune by its simple lower-case mapping
  // (invalid bytes become U+FFFD). Only ASCII letters, U+0130 (capital I with
  // dot) and U+212A (Kelvin sign) end up inside a–z; every other rune that is
  // not a–z or 0–9 is a separator, whatever its lower case is.
  std::string out;
  // Remembers that a separator was seen without writing it. The hyphen is written only when
  // another character follows, so none ends up at the end.
  bool pendingHyphen = false;
  while (!name.empty()) {
    auto [r, width] = base::DecodeRune(name);
    // Moves on by at least one byte, so the loop ends even if the decoder reports a width of zero.
    name.remove_prefix(width == 0 ? 1 : width);
    // Zero stands for a separator; the branches below set c for each rune that is kept.
    char c = 0;
    if (r >= 'A' && r <= 'Z') {
      c = static_cast<char>(r - 'A' + 'a');
    } else if ((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9')) {
      c = static_cast<char>(r);
    } else if (r == 0x130) {
      c = 'i';
    } else if (r == 0x212A) {
      c = 'k';
    }
    if (c == 0) {
      pendingHyphen = true;
      continue;
    }
    // A run of separators becomes one hyphen; leading ones are trimmed.
    if (pendingHyphen && !out.empty()) out += '-';
    pendingHyphen = false;
    // Only ASCII is added, so the later cut at 40 bytes can't split a character.
    out += c;
  }
  // Trailing separators were never written. The cut comes after trimming,
  // so a hyphen at position 40 stays.
  if (out.size() > 40) out.resize(40);
  return out;
}

// Date first, so that ids sort by day. A roll created on 5 March 2024 and named "Summer Trip"
// gives "20240305-summer-trip". The day is taken in local time, so near midnight it can differ
// from the UTC date. If the slug is empty the result ends in the hyphen. Two rolls of the same day
// and name get the same text, so it isn't unique by itself.
std::string RollIDBase(std::string_view name, const base::Time& created) {
  base::Time t = created.Local();
  return base::Sprintf("%04d%02d%02d-", t.Year(), t.Month(), t.Day()) + Slug(name);
}

// Three digits are a minimum, not a limit: index 7 gives "-007" and 1234 gives "-1234". From 1000
// on, sorting the ids as text no longer follows the index.
std::string FrameID(std::string_view rollId, int64_t index) { return base::Sprintf("%s-%03d", rollId, index); }

// Takes the extension from a name supplied from outside, in capitals: "img.cr3" gives ".CR3" and
// "a.tar.gz" gives ".GZ". Whatever doesn't look like a plain extension gives an empty string
// instead of an error, so a file with an odd name can still be stored.
std::string OriginalExt(std::string_view handedName) {
  size_t dot = handedName.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string_view ext = handedName.substr(dot + 1);
  // The last dot belongs to a folder, as in "scans.old/img", so the file itself has no extension.
  if (ext.find('/') != std::string_view::npos) return "";
  // "img." has nothing after the dot, and more than ten characters are not taken as an extension.
  if (ext.empty() || ext.size() > 10) return "";
  std::string out = ".";
  for (char c : ext) {
    if (!isAlnum(c)) return "";
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

// Only the extension of the handed name survives; the rest comes from the numbers. With index 7
// and "img.cr3", a single file becomes "007.CR3", and position 2 of 3 becomes "007_02.CR3". The
// position is ignored when count is 1 or less.
std::string OriginalName(int64_t index, int position, int count, std::string_view handedName) {
  std::string ext = OriginalExt(handedName);
  if (count <= 1) return base::Sprintf("%03d%s", index, ext);
  return base::Sprintf("%03d_%02d%s", index, position, ext);
}

// ----- Record files -----

void writeRecordText(const std::string& path, std::string_view text) {
  // The temporary name is fixed, so two writers of the same path must not run at once. The packing
  // code's setPacked, Touch and SetOffline write while holding the library's lock exclusively.
  base::AtomicFile f(path, 0644, 0755, base::TempName::Fixed);
  f.Write(text);
  if (afterRecordTempWritten) afterRecordTempWritten(f.TempPath());
  // Comes last, so an exception from the write or from the hook leaves before the new text is
  // committed.
  f.Commit();
}

// Reads a whole record file and throws a path error for anything that isn't a regular file of
// acceptable size. The checks use the open descriptor, so they apply to the very file that is then
// read, even if the path is replaced meanwhile.
std::string readRecordText(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw base::PathError("open", path, errno);
  // Closes the descriptor on each way out, including the exceptions below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) throw base::PathError("stat", path, errno);
  // Opening a folder for reading succeeds on Linux, so it has to be turned away here.
  if (!S_ISREG(st.st_mode)) throw base::PathError("read", path, base::Error("not a regular file"));
  if (st.st_size > kMaxRecordBytes) throw base::PathError("read", path, base::Error("record file larger than 64 MiB"));
  // One byte more than the file holds. For a file of 10 bytes the buffer has 11: the first read
  // fills 10, and the second still has room to ask for one and gets 0, the real end. With a full
  // buffer a read of zero bytes would look like the end as well.
  std::string out(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t len = 0;
  for (;;) {
    // The size check above saw only the size at opening, so the limit has to be applied again as
    // the text gets longer.
    if (len == out.size()) {
      // The file grew while being read.
      if (static_cast<int64_t>(len) > kMaxRecordBytes) {
        throw base::PathError("read", path, base::Error("record file larger than 64 MiB"));
      }
      // Doubles the buffer but stops one byte above the limit. That last byte is what lets the
      // check above tell a file of exactly the limit from a larger one.
      out.resize(std::min<size_t>(out.size() * 2, static_cast<size_t>(kMaxRecordBytes) + 1));
    }
    ssize_t n = ::read(fd, out.data() + len, out.size() - len);
    if (n < 0) {
      // Interrupted by a signal before any data came; the same read is simply tried again.
      if (errno == EINTR) continue;
      throw base::PathError("read", path, errno);
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  // Cuts off the unused rest of the buffer, whose zero bytes would otherwise reach the JSON
  // parser.
  out.resize(len);
  return out;
}

// Gives the exact text that writeJSON would store, so a caller can compare or send a record
// without writing a file.
template <class T>
std::string recordText(const T& v) {
  return json::MarshalIndent(v);
}

// The text is complete before the file is opened, so a record that can't be turned into JSON
// leaves the existing file alone.
template <class T>
void writeJSON(const std::string& path, const T& v) {
  writeRecordText(path, recordText(v));
}

// Errors from reading and from parsing both reach the caller as exceptions; there is no default
// for a missing file.
template <class T>
void readJSON(const std::string& path, T& v) {
  json::UnmarshalAll(readRecordText(path), v);
}

// The record types of the library folder.
template std::string recordText<Roll>(const Roll&);
// The template bodies are only in this file, so other sources can link only against the types
// named in this list. A new record type needs its own lines here, or the program fails to link.
template std::string recordText<Frame>(const Frame&);
template std::string recordText<std::vector<ArchiveRecord>>(const std::vector<ArchiveRecord>&);
// Usage is only turned into text here; it has no instantiation for reading or writing a file.
template std::string recordText<Usage>(const Usage&);
template void writeJSON<Roll>(const std::string&, const Roll&);
template void writeJSON<Frame>(const std::string&, const Frame&);
template void writeJSON<std::vector<ArchiveRecord>>(const std::string&, const std::vector<ArchiveRecord>&);
template void readJSON<Roll>(const std::string&, Roll&);
template void readJSON<Frame>(const std::string&, Frame&);
template void readJSON<std::vector<ArchiveRecord>>(const std::string&, std::vector<ArchiveRecord>&);

}  // namespace pelorin::library
