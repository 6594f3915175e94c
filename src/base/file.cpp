#include "base/file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "base/error.h"
#include "base/memory.h"

namespace pelorin::base {

namespace {

// Closes a descriptor on scope exit (read paths, where a close error after a
// successful read does not matter).
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

void WriteAll(int fd, std::string_view bytes, const std::string& name) {
  while (!bytes.empty()) {
    // Linux moves at most about 2 GiB per call; larger writes come back short.
    size_t chunk = std::min<size_t>(bytes.size(), size_t{1} << 30);
    ssize_t n = ::write(fd, bytes.data(), chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw PathError("write", name, errno);
    }
    if (n == 0) throw PathError("write", name, Error("short write"));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// A random decimal suffix, as Go's os.CreateTemp makes them.
std::string RandomSuffix() {
  static std::atomic<uint32_t> counter{0};
  uint32_t v = 0;
  if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
    v = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (counter.fetch_add(1) * 2654435761u);
  }
  return std::to_string(v);
}

// Opens the temporary file for path and gives it mode; returns the
// descriptor and sets temp to its name.
int OpenTemp(const std::string& path, mode_t mode, TempName kind, std::string& temp) {
  int fd = -1;
  if (kind == TempName::Fixed) {
    temp = path + ".tmp";
    // A stale temporary file from an interrupted write is simply replaced.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) throw PathError("open", temp, errno);
  } else {
    for (int attempt = 0;; ++attempt) {
      temp = path + ".tmp-" + RandomSuffix();
      fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd >= 0) break;
      if (errno != EEXIST || attempt >= 100) throw PathError("open", temp, errno);
    }
  }
  // The mode is set before any byte is written, so a stale temporary file
  // with a wider mode never holds the new content (the configuration holds
  // secrets), and the umask cannot narrow it either.
  if (::fchmod(fd, mode & 07777) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    throw PathError("chmod", temp, err);
  }
  return fd;
}

}  // namespace

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A completed rename is durable only once the folder entry itself reaches
// the disk; otherwise a crash can bring back the old entry (or none).
void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw PathError("open", dir, errno);
  FdCloser closer{fd};
  // EINVAL: the file system cannot sync a folder (some network and FUSE
  // mounts); the rename is then as durable as that file system allows.
  if (::fsync(fd) != 0 && errno != EINVAL) throw PathError("sync", dir, errno);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void MkdirAll(const std::string& dir, mode_t dirMode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw PathError("mkdir", dir, ENOTDIR);
  }
  // Make the parent first (the path without its last element and any
  // trailing slashes).
  size_t end = dir.size();
  while (end > 0 && dir[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && dir[start - 1] != '/') --start;
  if (start > 1) MkdirAll(dir.substr(0, start - 1), dirMode);

  if (::mkdir(dir.c_str(), dirMode & 07777) != 0) {
    int err = errno;
    // Someone else may have made it in the meantime.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    throw PathError("mkdir", dir, err);
  }
  // mkdir applied the umask; set the mode asked for.
  if (::chmod(dir.c_str(), dirMode & 07777) != 0) throw PathError("chmod", dir, errno);
}

AtomicFile::AtomicFile(std::string path, mode_t mode, mode_t dirMode, TempName temp)
    : path_(std::move(path)) {
  MkdirAll(DirOf(path_), dirMode);
  fd_ = OpenTemp(path_, mode, temp, temp_);
}

AtomicFile::~AtomicFile() { Abort(); }

void AtomicFile::Write(std::string_view bytes) {
  if (done_) throw PathError("write", temp_, Error("file already closed"));
  try {
    WriteAll(fd_, bytes, temp_);
  } catch (...) {
    Abort();
    throw;
  }
}

void AtomicFile::Commit() {
  if (done_) throw PathError("sync", temp_, Error("file already closed"));
  if (::fsync(fd_) != 0) {
    int err = errno;
    Abort();
    throw PathError("sync", temp_, err);
  }
  int rc = ::close(fd_);
  int err = errno;
  fd_ = -1;
  if (rc != 0) {
    Abort();
    throw PathError("close", temp_, err);
  }
  if (::rename(temp_.c_str(), path_.c_str()) != 0) {
    err = errno;
    Abort();
    // Go's LinkError reads "rename old new: cause".
    throw PathError("rename", temp_ + " " + path_, err);
  }
  done_ = true;
  SyncDir(DirOf(path_));
}

void AtomicFile::Abort() noexcept {
  if (done_) return;
  done_ = true;
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  ::unlink(temp_.c_str());
}

void WriteFileAtomic(const std::string& path, std::string_view bytes, mode_t mode, mode_t dirMode,
                     TempName temp) {
  AtomicFile f(path, mode, dirMode, temp);
  f.Write(bytes);
  f.Commit();
}

void WriteFileDirect(const std::string& path, std::string_view bytes, mode_t mode, mode_t dirMode) {
  MkdirAll(DirOf(path), dirMode);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 07777);
  if (fd < 0) throw PathError("open", path, errno);
  {
    FdCloser closer{fd};
    if (::fchmod(fd, mode & 07777) != 0) throw PathError("chmod", path, errno);
    WriteAll(fd, bytes, path);
    closer.fd = -1;
  }
  if (::close(fd) != 0) throw PathError("close", path, errno);
}

namespace {

// Reads the whole file at path into a buffer that grow(n) provides: n bytes
// at least, keeping what was read so far. Returns the number of bytes read.
template <class Grow>
size_t readAll(const std::string& path, Grow grow) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw PathError("open", path, errno);
  FdCloser closer{fd};
  struct stat st;
  size_t cap = 512;
  // One spare byte so that a file of the stated size ends with a 0 read
  // instead of a buffer growth.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) cap = static_cast<size_t>(st.st_size) + 1;
  char* buf = grow(cap);
  size_t len = 0;
  for (;;) {
    if (len == cap) {
      cap *= 2;
      buf = grow(cap);
    }
    ssize_t n = ::read(fd, buf + len, cap - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw PathError("read", path, errno);
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  return len;
}

}  // namespace

std::string ReadFile(const std::string& path) {
  std::string out;
  const size_t len = readAll(path, [&](size_t n) {
    out.resize(n);
    return out.data();
  });
  out.resize(len);
  return out;
}

FileBytes ReadFileBytes(const std::string& path) {
  FileBytes out;
  size_t cap = 0;
  out.size = readAll(path, [&](size_t n) {
    auto bigger = std::make_unique_for_overwrite<uint8_t[]>(n);
    // A scan of a hundred megabytes or more: its first touch by read() costs
    // far less in huge pages than in 4 KiB faults.
    AdviseHugePages(bigger.get(), n);
    // Growth happens only with the buffer full, so all cap bytes are data.
    if (cap > 0) std::memcpy(bigger.get(), out.data.get(), cap);
    out.data = std::move(bigger);
    cap = n;
    return reinterpret_cast<char*>(out.data.get());
  });
  return out;
}

FileAt::FileAt(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw PathError("open", path, errno);
  struct stat st;
  if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
    regular_ = true;
    size_ = static_cast<uint64_t>(st.st_size);
  }
}

FileAt::~FileAt() {
  if (fd_ >= 0) ::close(fd_);
}

void FileAt::ReadAt(uint64_t off, void* dst, size_t n) const {
  auto* p = static_cast<char*>(dst);
  while (n > 0) {
    const ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(off));
    if (got < 0) {
      if (errno == EINTR) continue;
      throw PathError("read", path_, errno);
    }
    if (got == 0) throw ErrUnexpectedEOF;
    p += got;
    off += static_cast<uint64_t>(got);
    n -= static_cast<size_t>(got);
  }
}

}  // namespace pelorin::base
