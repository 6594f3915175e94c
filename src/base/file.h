// Whole-file reads and writes with the program's durability rules.
//
// Records, settings and captured originals are never rewritten in place:
// WriteFileAtomic (or the streaming AtomicFile) writes a temporary file
// beside the target, flushes it to the disk, renames it over the target and
// then flushes the folder, so after a crash the target holds either the old
// or the new bytes, never a mix and never an empty file. Derived files that
// can be rebuilt (proxies, thumbnails, reports) use WriteFileDirect.
//
// Modes are applied with fchmod/chmod after creation, so they hold whatever
// the process umask is: 0644 files in 0755 folders by default, 0600/0700 for
// the configuration and the log (callers pass those). Only folders that are
// created here get dirMode; existing folders are left as they are.
//
// Failures throw PathError with Go's operation names ("mkdir", "open",
// "chmod", "write", "sync", "close", "rename", "read"), e.g.
// "open /x/a.json.tmp: permission denied". A failed rename reads like Go's
// LinkError, "rename /x/a.json.tmp /x/a.json: is a directory" (its Path() is
// then "old new").
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace pelorin::base {

// How the temporary file of an atomic write is named.
enum class TempName {
  // "<path>.tmp", replaced when a stale one exists. For paths that only one
  // writer at a time writes.
  Fixed,
  // "<path>.tmp-<random>", created exclusively. For writers that may race on
  // one path: each renames a complete file of its own.
  Unique,
};

// The folder part of path: everything before its last '/', "/" for a
// path in the root and "." for a bare name. No cleaning is done.
std::string DirOf(const std::string& path);

// Makes a rename or a new entry in dir durable (fsync of the folder). A
// file system that cannot sync a folder (EINVAL: some network and FUSE
// mounts) is not an error.
void SyncDir(const std::string& dir);

// Whether something (a file, folder or link, dangling or not) is at path.
bool Exists(const std::string& path);

// Creates dir and its missing parents; each folder made here gets mode
// dirMode whatever the umask. An existing folder is fine; an existing
// non-folder fails ("mkdir /a/b: not a directory").
void MkdirAll(const std::string& dir, mode_t dirMode = 0755);

// Replaces the file at path with bytes atomically (see above). The folders
// are made first. On failure the temporary file is removed and the old file
// is left untouched.
void WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode = 0644,
                     mode_t dirMode = 0755, TempName temp = TempName::Fixed);

// The streaming form of WriteFileAtomic for output produced in pieces.
// The constructor makes the folders and opens the temporary file; Write
// appends; Commit makes the file durable and renames it into place. Without
// Commit (Abort, destruction, or a failed Write/Commit) the temporary file is
// removed and the target is untouched. The object owns its file descriptor;
// it is used from one thread at a time.
class AtomicFile {
 public:
  explicit AtomicFile(std::string path, mode_t mode = 0644, mode_t dirMode = 0755,
                      TempName temp = TempName::Fixed);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  void Write(std::string_view bytes);
  // fchmod is done at open; Commit fsyncs and closes the temporary file,
  // renames it onto the path and fsyncs the folder. After the rename the new
  // file is in place even when the folder sync fails (that is still thrown).
  void Commit();
  // Drops the temporary file; harmless after Commit or a second time.
  void Abort() noexcept;

  const std::string& Path() const noexcept { return path_; }
  const std::string& TempPath() const noexcept { return temp_; }

 private:
  std::string path_;
  std::string temp_;
  int fd_ = -1;
  bool done_ = false;  // committed or aborted
};

// Writes bytes to path in place (created or truncated, mode applied with
// fchmod), making the folders first. A failure may leave a partial file; use
// it only for files that can be rebuilt.
void WriteFileDirect(const std::string& path, std::string_view bytes, mode_t mode = 0644,
                     mode_t dirMode = 0755);

// The whole content of the file at path.
std::string ReadFile(const std::string& path);

// The whole content of a file in a buffer that is never zero-filled: for
// large files a decoder reads once, where writing zeros first would cost
// about as much as the read itself.
struct FileBytes {
  std::unique_ptr<uint8_t[]> data;  // owns size bytes (perhaps more)
  size_t size = 0;

  std::span<const uint8_t> Span() const { return {data.get(), size}; }
};

// Like ReadFile, into a FileBytes.
FileBytes ReadFileBytes(const std::string& path);

// An open file read piece by piece at offsets (pread), for decoders that
// need only parts of a large file at a time. The object owns its
// descriptor; ReadAt may be called from any number of threads at once.
class FileAt {
 public:
  // Opens path for reading; PathError("open", ...) when it cannot.
  explicit FileAt(const std::string& path);
  ~FileAt();
  FileAt(const FileAt&) = delete;
  FileAt& operator=(const FileAt&) = delete;

  // Whether the file is a regular file, and then its size when opened.
  bool Regular() const { return regular_; }
  uint64_t Size() const { return size_; }

  // Reads exactly n bytes at off into dst. PathError("read", ...) on a
  // failed read; ErrUnexpectedEOF when the file ends first (it shrank).
  void ReadAt(uint64_t off, void* dst, size_t n) const;

 private:
  std::string path_;
  int fd_ = -1;
  bool regular_ = false;
  uint64_t size_ = 0;
};

}  // namespace pelorin::base
