/*
 * Finds the library files to back up, describes each by size and time, and copies single files to
 * a remote. walk reports paths relative to the root, the same form that sortOriginalsFirst ranks
 * and upload takes as its target name. The manifest functions turn path-to-entry maps into JSON
 * and back, and manifestTarget gives the text that tells one target from another. No state is kept
 * between calls.
 */
#include "backup/copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "backup/remote.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/path.h"

namespace pelorin::backup {

namespace json = base::json;

const json::Record<entry>& entry::JSONRecord() {
  static const json::Record<entry> r("entry", {
      json::Field("s", &entry::Size),
      json::Field("m", &entry::MTime),
  });
  return r;
}

// The map is local to the try block, so a parse that fails halfway leaves no partial entries
// behind.
manifest decodeManifest(std::string_view text) {
  try {
    manifest m;
    json::Unmarshal(text, m);
    return m;
  } catch (const base::Error&) {
    return {};
  }
}

std::string encodeManifest(const manifest& m) { return json::Marshal(m); }

namespace {

struct targetID {
  std::string Mode, Server, Share, Dir, TargetPath;
  static const json::Record<targetID>& JSONRecord() {
    static const json::Record<targetID> r("targetID", {
        json::Field("mode", &targetID::Mode),
        json::Field("server", &targetID::Server),
        json::Field("share", &targetID::Share),
        json::Field("dir", &targetID::Dir),
        json::Field("targetPath", &targetID::TargetPath),
    });
    return r;
  }
};

}  // namespace

std::string manifestTarget(const Config& cfg) {
  targetID id;
  // Any mode other than these two is treated as SMB, an empty one included. The mode is part of
  // the identity, so "path" and "drive" differ even for the same folder.
  if (cfg.Mode == "path" || cfg.Mode == "drive") {
    id.Mode = cfg.Mode;
    id.TargetPath = cfg.TargetPath.empty() ? "" : base::CleanPath(cfg.TargetPath);
  } else {
    id.Mode = "smb";
    id.Server = smbAddress(cfg.Server);
    id.Share = cfg.Share;
    id.Dir = smbBase(cfg.Dir);
  }
  return json::Marshal(id);
}

namespace {

// Paths carry no leading slash, so "cache" matches at the top only and "photos/cache" is still
// walked. A match drops the whole subtree.
bool skipFolder(std::string_view rel) {
  return rel == "cache" || rel == "trash" || rel.starts_with("exports/.") || rel.starts_with(".archive-");
}

bool skipFile(std::string_view rel) {
  return rel.ends_with(".tmp") || rel.ends_with(".part") || rel.ends_with(".repair") ||
         rel == ".korvanel-backup.json";
}

int64_t mtimeNs(const struct ::stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Walks the folder at abs (relative path rel, "" for the root).
void walkDir(const std::string& abs, const std::string& rel,
             const std::function<void(const std::string&, const entry&)>& fn) {
  DIR* d = ::opendir(abs.c_str());
  if (d == nullptr) return;  // an unreadable folder is passed over
  // Names are gathered and the handle closed before recursing, so deep trees don't hold one open
  // directory per level.
  std::vector<std::pair<std::string, unsigned char>> names;
  while (const dirent* de = ::readdir(d)) {
    const std::string_view n = de->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(std::string(n), de->d_type);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (auto& [name, type] : names) {
    const std::string childAbs = abs + "/" + name;
    const std::string childRel = rel.empty() ? name : rel + "/" + name;
    struct ::stat st {};
    bool haveStat = false;
    // Some file systems give no type in the listing, so lstat decides. Whatever is neither folder
    // nor regular file becomes DT_LNK and falls out at the S_ISREG test.
    if (type == DT_UNKNOWN) {
      if (::lstat(childAbs.c_str(), &st) != 0) continue;
      haveStat = true;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (type == DT_DIR) {
      if (!skipFolder(childRel)) walkDir(childAbs, childRel, fn);
      continue;
    }
    if (skipFile(childRel)) continue;
    if (!haveStat && ::lstat(childAbs.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    fn(childRel, entry{static_cast<int64_t>(st.st_size), mtimeNs(st)});
  }
}

// The raw test comes first, so "a/raw/x.json" ranks 0, not 1. A path starting with "raw/" lacks
// the leading slash and doesn't match.
int rank(std::string_view p) {
  if (p.find("/raw/") != std::string_view::npos) return 0;
  if (p.ends_with(".json")) return 1;
  return 2;
}

}  // namespace

void walk(const std::string& root, const std::function<void(const std::string&, const entry&)>& fn) {
  walkDir(root, "", fn);
}

void sortOriginalsFirst(std::vector<std::string>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
}

bool sameFile(const std::string& path, const entry& e) {
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_size != e.Size) return false;
  // A difference of 1999999999 ns still matches; 2000000000 doesn't, in either direction.
  const int64_t d = mtimeNs(st) - e.MTime;
  return d > -2000000000 && d < 2000000000;
}

int64_t upload(remote& r, const std::string& src, const std::string& rel) {
  const int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw base::PathError("open", src, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const std::string part = rel + ".part";
  auto out = r.Create(part);
  int64_t copied = 0;
  try {
    std::vector<uint8_t> buf(1 << 20);
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0) {
        // An interrupted read delivered nothing, so it is simply repeated.
        if (errno == EINTR) continue;
        throw base::PathError("read", src, errno);
      }
      if (n == 0) break;
      out->Write(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
      copied += n;
    }
    // Sync has to precede the rename, or a power cut could leave the final name on incomplete
    // data.
    if (r.Drive()) out->Sync();
    // Closing inside the try makes a failed close count as a failed copy.
    out->Close();
  } catch (...) {
    out.reset();
    // A failing removal is swallowed so that the caller gets the original error.
    try {
      r.Remove(part);
    } catch (...) {
    }
    throw;
  }
  out.reset();
  r.Rename(part, rel);
  return copied;
}

// 5242880 gives "5 MB" and 1610612736 gives "1.5 GB". Rounding can show "1024 MB" just below the
// limit.
std::string gb(int64_t n) {
  constexpr double kGiB = 1073741824.0;
  if (static_cast<double>(n) < kGiB) return base::Sprintf("%.0f MB", static_cast<double>(n) / 1048576.0);
  return base::Sprintf("%.1f GB", static_cast<double>(n) / kGiB);
}

}  // namespace pelorin::backup
