/*
 * Opens a backup target and decides whether a configured drive folder may be used. For a drive,
 * resolveDrive has to run first, since dial takes the folder as given and does not create it; the
 * other modes go straight to dial. What dial returns hides whether files go to a local folder or
 * to an SMB share, whose address and paths are put into standard form here. The marker file in a
 * drive folder names the library it belongs to, which lets resolveDrive refuse the backup of
 * another one. testWith goes through the same steps with a small file.
 */
#include "backup/remote.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "backup/backup.h"
#include "backup/smb.h"
#include "base/error.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"
#include "library/archives.h"

namespace pelorin::backup {

namespace json = base::json;

namespace {

// A local file as a RemoteFile; owns fd.
class osFile final : public RemoteFile {
 public:
  osFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~osFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  // A signal may interrupt the call before any data arrives, which is no failure, so the read is
  // repeated. A return of 0 means the end of the file.
  size_t Read(std::span<uint8_t> buf) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) throw base::PathError("read", path_, errno);
    }
  }
  // write may take only part of the data, so the loop goes on with what is left: if 4 of 10 bytes
  // are taken, the next call gets the remaining 6.
  void Write(std::span<const uint8_t> buf) override {
    while (!buf.empty()) {
      const ssize_t n = ::write(fd_, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw base::PathError("write", path_, errno);
      }
      buf = buf.subspan(static_cast<size_t>(n));
    }
  }
  void Sync() override {
    if (::fsync(fd_) != 0) throw base::PathError("sync", path_, errno);
  }
  void Close() override {
    if (fd_ < 0) return;
    const int rc = ::close(fd_);
    // Cleared before the check that may throw, so the destructor or a second Close can't close a
    // number that by then may belong to another file.
    fd_ = -1;
    if (rc != 0 && errno != EINTR) throw base::PathError("close", path_, errno);
  }

 private:
  int fd_;
  std::string path_;
};

std::string joinClean(const std::string& base, const std::string& rel) {
  return base::CleanPath(base + "/" + rel);
}

}  // namespace

std::string osRemote::Path(const std::string& rel) const { return joinClean(base_, rel); }

std::unique_ptr<RemoteFile> osRemote::Create(const std::string& rel) {
  const std::string p = Path(rel);
  const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw base::PathError("open", p, errno);
  return std::make_unique<osFile>(fd, p);
}

void osRemote::MkdirAll(const std::string& rel) { base::MkdirAll(Path(rel), 0755); }

std::unique_ptr<RemoteFile> osRemote::Open(const std::string& rel) {
  const std::string p = Path(rel);
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw base::PathError("open", p, errno);
  return std::make_unique<osFile>(fd, p);
}

void osRemote::Remove(const std::string& rel) {
  const std::string p = Path(rel);
  if (::unlink(p.c_str()) != 0) throw base::PathError("remove", p, errno);
}

// rename(2) replaces the destination atomically: there is no moment without
// a copy under the final name.
void osRemote::Rename(const std::string& from, const std::string& to) {
  const std::string a = Path(from), b = Path(to);
  if (::rename(a.c_str(), b.c_str()) != 0) {
    // Saved first, because building the message may change errno.
    const int e = errno;
    throw base::Error(base::Sprintf("rename %s %s: %s", a, b, base::ErrnoError(e).Text()),
                      base::ErrnoError(e));
  }
}

// Examples: "nas:445" has exactly one colon and is returned as it is. "fe80::1" has more than one,
// so they are taken as part of an IPv6 address, which needs brackets before a port can follow.
std::string smbAddress(const std::string& server) {
  // Has it a port? "[v6]:p" or "host:p" with exactly one colon.
  if (!server.empty() && server.front() == '[') {
    const auto close = server.find(']');
    if (close != std::string::npos && close + 1 < server.size() && server[close + 1] == ':') return server;
  } else {
    const auto colon = server.find(':');
    if (colon != std::string::npos && server.find(':', colon + 1) == std::string::npos) return server;
  }
  if (server.find(':') != std::string::npos) return "[" + server + "]:445";
  return server + ":445";
}

std::string smbBase(const std::string& dir) {
  std::string d = dir;
  for (char& c : d) {
    if (c == '\\') c = '/';
  }
  // Nothing but slashes, or an empty setting, means the top of the share. Otherwise "\backup\"
  // becomes "/backup/" and then "backup".
  const auto first = d.find_first_not_of('/');
  if (first == std::string::npos) return "";
  const auto last = d.find_last_not_of('/');
  return d.substr(first, last - first + 1);
}

std::string smbSharePath(const std::string& base, const std::string& rel) {
  std::string p = base::CleanPath(base.empty() ? rel : base + "/" + rel);
  // A cleaned "." is the base itself; with an empty base that is the top of the share, written as
  // "".
  if (p == ".") return "";
  while (!p.empty() && p.front() == '/') p.erase(0, 1);
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  return p;
}

// Only mode "path" makes the folder here. Doing so for "drive" could create it on the system disk,
// under the mount point of an unplugged drive.
std::unique_ptr<remote> dial(const Config& cfg) {
  if (cfg.Mode == "path") {
    if (cfg.TargetPath.empty()) throw base::Error("backup: target path not set");
    base::MkdirAll(cfg.TargetPath, 0755);
    return std::make_unique<osRemote>(cfg.TargetPath, false);
  }
  if (cfg.Mode == "drive") return std::make_unique<osRemote>(cfg.TargetPath, true);
  if (cfg.Server.empty() || cfg.Share.empty()) throw base::Error("backup: SMB server/share not set");
  return dialSMB(smbAddress(cfg.Server), cfg.Share, smbBase(cfg.Dir), cfg.User, cfg.Password,
                 cfg.Domain);
}

int osStat(const std::string& path, struct ::stat* st) { return ::stat(path.c_str(), st); }

bool mountParent(std::string_view p) {
  const std::string c = base::CleanPath(p);
  if (c == "/Volumes" || c == "/media" || c == "/mnt" || c == "/run/media") return true;
  // Counting slashes finds the level: "/media/ann" has 2 and is a place for mounts, while
  // "/media/ann/DISK" has 3 and is not.
  const auto slashes = std::count(c.begin(), c.end(), '/');
  if (c.starts_with("/media/") && slashes == 2) return true;
  if (c.starts_with("/run/media/") && slashes == 3) return true;
  return false;
}

namespace {

// The lexical parent of a cleaned absolute path.
std::string parentOf(const std::string& p) {
  const auto slash = p.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return p.substr(0, slash);
}

// Whether the relative path of target from root stays inside root.
bool insideRoot(const std::string& root, const std::string& target) {
  const std::string r = base::CleanPath(root);
  if (r.empty() || r[0] != '/') return false;  // no relative path can be computed
  if (target == r) return true;
  if (r == "/") return true;
  // The added "/" keeps "/photos2" from counting as inside "/photos".
  return target.starts_with(r + "/");
}

// Whether the folder whose stat is st lies on a file system of its own:
// not that of "/" and not that of the library.
bool onOwnDevice(const struct ::stat& st, const std::string& root, const StatFn& stat) {
  struct ::stat s {};
  if (stat("/", &s) == 0 && s.st_dev == st.st_dev) return false;
  if (stat(root, &s) == 0 && s.st_dev == st.st_dev) return false;
  return true;
}

}  // namespace

// The checks on the text of the path come first, so a bad setting is reported as such even while
// the drive is unplugged.
std::string resolveDrive(const std::string& root, const std::string& folder, bool create,
                         const StatFn& stat) {
  if (folder.empty()) throw base::Error("backup: drive folder not set");
  const std::string dir = base::CleanPath(folder);
  if (dir[0] != '/') throw base::Errorf("backup: %s is not a full path", dir);
  if (insideRoot(root, dir)) throw base::Error("backup: the drive folder can't be inside the library");
  struct ::stat st {};
  if (stat(dir, &st) != 0) {
    const std::string parent = parentOf(dir);
    struct ::stat ps {};
    // A missing folder is accepted only when its parent lies on a mounted drive. If
    // "/media/ann/DISK" is missing, its parent "/media/ann" is a place for mounts and the drive
    // counts as absent. If "/media/ann/DISK/Pelorin" is missing while DISK is mounted, the path is
    // returned, and the folder is made only when create is set.
    if (parent != dir && stat(parent, &ps) == 0 && S_ISDIR(ps.st_mode) && !mountParent(parent) &&
        onOwnDevice(ps, root, stat)) {
      // EEXIST is no failure, since the folder may have appeared after the look-up.
      if (create && ::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        throw base::PathError("mkdir", dir, errno);
      }
      return dir;
    }
    throw ErrNotConnected;
  }
  if (S_ISDIR(st.st_mode)) {
    // Comes before the marker is read, so a folder left on the system disk is reported as an
    // absent drive, whatever it contains.
    if (!onOwnDevice(st, root, stat)) throw ErrNotConnected;
    const auto m = readMarker(dir);
    // A folder without a readable marker is accepted, which is what lets a new drive be used for
    // the first time.
    if (!m || library::samePath(m->Library, root)) return dir;
    throw base::Errorf("backup: %s holds the backup of another library (%s)", dir, m->Library);
  }
  throw base::Errorf("backup: %s is a file", dir);
}

int64_t diskFree(const std::string& path) {
  struct ::statvfs s {};
  if (::statvfs(path.c_str(), &s) != 0) return -1;
  // statvfs counts blocks in units of f_frsize, so that is the factor to use, not f_bsize.
  return static_cast<int64_t>(s.f_bavail) * static_cast<int64_t>(s.f_frsize);
}

const json::Record<marker>& marker::JSONRecord() {
  static const json::Record<marker> r("marker", {
      json::Field("library", &marker::Library),
      json::Field("created", &marker::Created),
      json::Field("host", &marker::Host, json::OmitEmpty),
  });
  return r;
}

std::optional<marker> decodeMarker(std::string_view text) {
  try {
    marker m;
    json::Unmarshal(text, m);
    return m;
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

std::optional<marker> readMarker(const std::string& dir) {
  std::string text;
  try {
    text = base::ReadFile(dir + "/" + kMarkerName);
  } catch (const base::Error&) {
    return std::nullopt;
  }
  return decodeMarker(text);
}

// A marker that already names this library is left alone, which keeps its original "created" time.
// A marker naming another library is replaced, so the refusal has to come from resolveDrive
// beforehand.
void writeMarker(const std::string& dir, const std::string& root) {
  const auto m = readMarker(dir);
  if (m && library::samePath(m->Library, root)) return;
  marker n;
  n.Library = root;
  n.Created = base::Time::Now().Local();
  char host[256] = {};
  // The size passed is one less than the buffer, so the last byte stays zero and the name is
  // terminated even if it was cut off.
  if (::gethostname(host, sizeof host - 1) == 0) n.Host = host;
  base::WriteFileDirect(dir + "/" + kMarkerName, json::MarshalIndent1(n), 0644);
}

void Test(const std::string& root, const Config& target) { testWith(root, target, osStat); }

void testWith(const std::string& root, const Config& target, const StatFn& stat) {
  Config cfg = target;
  // Only the local copy gets the resolved folder; the caller's settings keep the configured one.
  if (cfg.Mode == "drive") cfg.TargetPath = resolveDrive(root, cfg.TargetPath, true, stat);
  auto r = dial(cfg);
  // Ends the connection on every way out, including a throw from the calls below. Errors from
  // Close are swallowed because an exception leaving a destructor would end the program. It is
  // declared after r, so it runs while the target still exists.
  struct Closer {
    remote& r;
    ~Closer() {
      try {
        r.Close();
      } catch (...) {
      }
    }
  } closer{*r};
  r->MkdirAll(".");
  auto f = r->Create(".pelorin-write-test");
  try {
    const uint8_t ok[] = {'o', 'k'};
    f->Write(ok);
    f->Close();
  } catch (const base::Error&) {
  }
  // Releases the file before it is removed, so that the target is not asked to delete a file this
  // test still holds open.
  f.reset();
  r->Remove(".pelorin-write-test");
}

}  // namespace pelorin::backup
