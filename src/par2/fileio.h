// Thin owners of POSIX file descriptors for the recovery-file code. Every
// failure throws base::PathError naming the operation and the path.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>

namespace pelorin::par2 {

class File {
 public:
  File() = default;
  // Opens path with open(2) flags and mode; O_CLOEXEC is added.
  File(const std::string& path, int flags, mode_t mode = 0);
  ~File();
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }

  int64_t Size() const;
  // Reads at an offset until buf is full or the file ends; returns the count.
  size_t ReadAt(std::span<uint8_t> buf, int64_t off) const;
  // Reads from the current position until buf is full or the file ends.
  size_t Read(std::span<uint8_t> buf) const;
  void Rewind() const;
  void Write(std::span<const uint8_t> data) const;
  void Write(std::string_view data) const;
  void Sync() const;
  // Closes and reports a failure of close(2); the destructor ignores it.
  void Close();

 private:
  int fd_ = -1;
  std::string path_;
};

// Flushes the folder holding path, so that a rename into it is durable.
void syncParent(const std::string& path);
// Removes path, ignoring every failure (cleanup of a temporary file).
void removeQuietly(const std::string& path);
// The last element of a slash-separated path.
std::string baseName(const std::string& path);

}  // namespace pelorin::par2
