/*
 * Wraps POSIX calls so that one object owns one descriptor and failures become exceptions carrying
 * path and errno. Reads and writes loop until the whole span is done, retrying calls that a signal
 * interrupted; a read that ends early returns a short count and leaves the judgement to the
 * caller. To replace a file durably, callers write, Sync, Close and rename, then call syncParent.
 */
#include "par2/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/error.h"

namespace pelorin::par2 {

File::File(const std::string& path, int flags, mode_t mode) : path_(path) {
  fd_ = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd_ < 0) throw base::PathError("open", path, errno);
}

File::~File() {
  // A destructor must not throw, so a failed close goes unnoticed here; writers call Close()
  // first.
  if (fd_ >= 0) ::close(fd_);
}

// The source is left with -1, so its destructor does not close the descriptor that moved here.
File::File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

int64_t File::Size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) throw base::PathError("stat", path_, errno);
  return st.st_size;
}

size_t File::ReadAt(std::span<uint8_t> buf, int64_t off) const {
  size_t got = 0;
  while (got < buf.size()) {
    // pread leaves the file position alone, so this can be mixed with Read, which depends on it.
    const ssize_t n = ::pread(fd_, buf.data() + got, buf.size() - got, off + static_cast<int64_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw base::PathError("read", path_, errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

size_t File::Read(std::span<uint8_t> buf) const {
  size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd_, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw base::PathError("read", path_, errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

void File::Rewind() const {
  if (::lseek(fd_, 0, SEEK_SET) != 0) throw base::PathError("seek", path_, errno);
}

void File::Write(std::span<const uint8_t> data) const {
  size_t done = 0;
  // write may accept only part of the data; the loop goes on from the first byte not yet taken.
  while (done < data.size()) {
    const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw base::PathError("write", path_, errno);
    }
    done += static_cast<size_t>(n);
  }
}

void File::Write(std::string_view data) const {
  Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

void File::Sync() const {
  if (::fsync(fd_) != 0) throw base::PathError("sync", path_, errno);
}

void File::Close() {
  if (fd_ < 0) return;
  // Given up before close, so that after a failure the destructor does not close the same number
  // again, which may by then belong to another file.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) throw base::PathError("close", path_, errno);
}

void syncParent(const std::string& path) {
  const auto slash = path.rfind('/');
  // "a.par2" gives ".", "/a.par2" gives "/" and "/x/a.par2" gives "/x".
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  File d(dir, O_RDONLY | O_DIRECTORY);
  d.Sync();
}

void removeQuietly(const std::string& path) { ::unlink(path.c_str()); }

std::string baseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace pelorin::par2
