// GET /api/fs/dirs and POST /api/fs/mkdir. Paths are the server machine's
// own; the browser page only shows what these answer.
#include "server/folderapi.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/lower.h"
#include "base/path.h"
#include "server/api.h"
#include "server/routes.h"

namespace pelorin::server {

namespace json = base::json;

namespace {

// The folder above path, as Go's filepath.Dir: everything before the last
// separator, cleaned ("/" for "/a", "." for "a").
std::string parentOf(const std::string& path) {
  size_t i = path.rfind('/');
  return base::CleanPath(i == std::string::npos ? std::string_view() : std::string_view(path).substr(0, i + 1));
}

// Whether path is a folder, following links.
bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string homeDir() {
  const char* h = std::getenv("HOME");
  return h != nullptr ? h : "";
}

enum class kind { dir, file, other };

struct entry {
  std::string name;
  kind k = kind::other;
};

// The entries of a folder with their kind: folders and links to folders
// are folders; regular files are files (a link to a file is not); the rest
// is other. Names are as the file system gives them, "." and ".." left out.
// Throws PathError ("open <dir>: permission denied") when the folder cannot
// be read.
std::vector<entry> readDir(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) throw base::PathError("open", dir, errno);
  std::vector<entry> out;
  for (;;) {
    errno = 0;
    const dirent* de = ::readdir(d.get());
    if (de == nullptr) {
      if (errno != 0) throw base::PathError("readdirent", dir, errno);
      break;
    }
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    std::string full = dir == "/" ? "/" + name : dir + "/" + name;
    kind k = kind::other;
    unsigned char type = de->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(full.c_str(), &st) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
      }
    }
    if (type == DT_DIR) {
      k = kind::dir;
    } else if (type == DT_REG) {
      k = kind::file;
    } else if (type == DT_LNK && isDir(full)) {
      k = kind::dir;
    }
    out.push_back({std::move(name), k});
  }
  return out;
}

// By lower-case name; names equal but for letter case by their bytes, so
// the order never depends on the file system's.
void sortNames(std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::string>> keyed;
  keyed.reserve(names.size());
  for (auto& n : names) keyed.emplace_back(base::ToLower(n), std::move(n));
  std::sort(keyed.begin(), keyed.end());
  names.clear();
  for (auto& [_, n] : keyed) names.push_back(std::move(n));
}

bool hidden(std::string_view name) { return name.starts_with('.') || name.starts_with('$'); }

struct dirListing {
  std::string path;
  std::string parent;             // left out at the root
  std::vector<std::string> dirs;  // [] when there are none
  std::vector<std::string> files; // left out when empty
  std::vector<std::string> roots;
  std::string sep = "/";
  static const json::Record<dirListing>& JSONRecord() {
    static const json::Record<dirListing> r("dirListing", {
        json::Field("path", &dirListing::path),
        json::Field("parent", &dirListing::parent, json::OmitEmpty),
        json::Field("dirs", &dirListing::dirs, json::NeverNull),
        json::Field("files", &dirListing::files, json::OmitEmpty),
        json::Field("roots", &dirListing::roots),
        json::Field("sep", &dirListing::sep),
    });
    return r;
  }
};

void hFSDirs(http::Reply& w, http::Request& r) {
  std::string p = r.Query("path");
  if (p.empty()) p = homeDir();
  p = base::CleanPath(p);
  // A file, or a folder that no longer exists, lists its nearest existing
  // ancestor.
  while (!isDir(p)) {
    std::string up = parentOf(p);
    if (up == p) break;
    p = up;
  }
  std::vector<entry> entries;
  try {
    entries = readDir(p);
  } catch (const base::Error& e) {
    fail(w, 400, e);
    return;
  }

  dirListing out;
  out.path = p;
  if (std::string up = parentOf(p); up != p) out.parent = up;
  out.roots = fsRoots();

  // "ext": file-name endings separated by "|", e.g. ".tif|.tiff".
  std::vector<std::string> endings;
  bool wantFiles = r.HasQuery("ext") && !r.Query("ext").empty();
  if (wantFiles) {
    std::string ext = base::ToLower(r.Query("ext"));
    size_t start = 0;
    for (;;) {
      size_t bar = ext.find('|', start);
      std::string e = ext.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
      if (!e.empty()) endings.push_back(std::move(e));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
  }

  for (auto& e : entries) {
    if (hidden(e.name)) continue;
    if (e.k == kind::dir) {
      out.dirs.push_back(std::move(e.name));
    } else if (e.k == kind::file && wantFiles) {
      std::string lower = base::ToLower(e.name);
      if (std::any_of(endings.begin(), endings.end(), [&](const std::string& end) { return lower.ends_with(end); })) {
        out.files.push_back(std::move(e.name));
      }
    }
  }
  sortNames(out.dirs);
  sortNames(out.files);
  writeJSON(w, out);
}

struct mkdirBody {
  std::string parent;
  std::string name;
  static const json::Record<mkdirBody>& JSONRecord() {
    static const json::Record<mkdirBody> r("mkdirBody", {
        json::Field("parent", &mkdirBody::parent),
        json::Field("name", &mkdirBody::name),
    });
    return r;
  }
};

struct mkdirReply {
  std::string path;
  static const json::Record<mkdirReply>& JSONRecord() {
    static const json::Record<mkdirReply> r("mkdirReply", {json::Field("path", &mkdirReply::path)});
    return r;
  }
};

// Names that are not one folder, or that other systems refuse.
bool badFolderName(std::string_view name) {
  return name.empty() || name == "." || name == ".." || name.find_first_of("/\\:*?\"<>|") != std::string_view::npos;
}

void hFSMkdir(http::Reply& w, http::Request& r) {
  mkdirBody b;
  try {
    readBody(r, b);
  } catch (const base::Error& e) {
    fail(w, 400, e);
    return;
  }
  if (badFolderName(b.name)) {
    fail(w, 400, "not a folder name");
    return;
  }
  // A relative parent would be taken from the server's working folder,
  // which the browser neither sees nor chose.
  if (!b.parent.starts_with('/')) {
    fail(w, 400, "the parent folder must be an absolute path");
    return;
  }
  std::string p = base::CleanPath(base::CleanPath(b.parent) + "/" + b.name);
  if (::mkdir(p.c_str(), 0755) != 0) {
    fail(w, 400, base::PathError("mkdir", p, errno));
    return;
  }
  writeJSON(w, mkdirReply{p});
}

}  // namespace

std::vector<std::string> fsRoots() {
  std::vector<std::string> roots = {"/"};
  for (const char* top : {"/Volumes", "/media", "/mnt"}) {
    std::vector<std::string> names;
    try {
      for (auto& e : readDir(top)) {
        if (e.k != kind::dir || e.name.starts_with('.') || e.name.starts_with("com.apple.")) continue;
        names.push_back(std::move(e.name));
      }
    } catch (const base::Error&) {
      continue;  // most systems have only some of the three
    }
    std::sort(names.begin(), names.end());
    for (auto& n : names) roots.push_back(std::string(top) + "/" + n);
  }
  if (std::string home = homeDir(); !home.empty()) roots.push_back(home);
  return roots;
}

void folderRoutes(App&, const Handle& handle) {
  handle("GET /api/fs/dirs", hFSDirs);
  handle("POST /api/fs/mkdir", hFSMkdir);
}

}  // namespace pelorin::server
