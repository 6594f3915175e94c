// Helpers of the backup tests: a small library on disk and a drive that a
// test plugs in and out through the drive rules' look-up. Test code only.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>

#include "backup/remote.h"
#include "base/testing/testutil.h"

namespace pelorin::backup::testlib {

// Writes bytes to root/rel (folders made) and sets its modification time to
// mtimeNs nanoseconds since 1970 when that is not 0.
inline void put(const std::string& root, const std::string& rel, const std::string& bytes,
                int64_t mtimeNs = 0) {
  const std::string path = root + "/" + rel;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  testutil::writeFile(path, bytes);
  if (mtimeNs != 0) {
    const struct ::timespec ts[2] = {{mtimeNs / 1000000000, mtimeNs % 1000000000},
                                     {mtimeNs / 1000000000, mtimeNs % 1000000000}};
    ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
  }
}

inline int64_t mtimeOf(const std::string& path) {
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// A drive mounted at mountPoint: while plugged, paths under it look like a
// file system of their own (another device number); unplugged, they are
// missing, while the mount point itself (a folder of the system disk, as an
// empty mount point is) is still there when keepMountPoint is set.
struct FakeDrive {
  std::string mountPoint;
  std::shared_ptr<std::atomic<bool>> plugged = std::make_shared<std::atomic<bool>>(true);
  bool keepMountPoint = false;

  StatFn stat() const {
    return [mp = mountPoint, plugged = plugged, keep = keepMountPoint](const std::string& path,
                                                                       struct ::stat* st) {
      const bool under = path == mp || path.starts_with(mp + "/");
      if (under && !plugged->load()) {
        if (keep && path == mp) return ::stat(path.c_str(), st);  // same device as "/"
        errno = ENOENT;
        return -1;
      }
      const int rc = ::stat(path.c_str(), st);
      if (rc == 0 && under) st->st_dev += 1000;
      return rc;
    };
  }
};

}  // namespace pelorin::backup::testlib
