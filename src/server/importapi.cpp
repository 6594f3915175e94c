// Import and upload: files that already exist become frames of a roll, one
// frame of the mode "import" per file, queued for ingestion.
//
// Import names files and folders on this computer; the library copies them
// by path. Upload streams each multipart part into a temporary file in the
// roll's "raw" folder, which AddFrame renames into place, so a file of any
// size passes with a fixed amount of memory. Every temporary file is
// removed again when its part fails.
#include "server/importapi.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/lower.h"
#include "http/multipart.h"
#include "server/api.h"
#include "server/app.h"
#include "server/frameapi.h"
#include "server/routes.h"
#include "server/watch.h"

namespace pelorin::server {

namespace {

// The pictures other than camera raw files (isRawExt), compared in lower
// case with their dot.
constexpr std::array<std::string_view, 8> kPictureExts = {".tif",  ".tiff", ".hif", ".heic",
                                                          ".heif", ".jpg",  ".jpeg", ".png"};

}  // namespace

bool isImportable(std::string_view name) {
  if (isRawExt(name)) return true;
  const std::string ext = base::ToLower(extOf(name));
  return !ext.empty() && std::find(kPictureExts.begin(), kPictureExts.end(), ext) != kPictureExts.end();
}

std::vector<std::string> importableExtensions() {
  std::vector<std::string> out;
  for (auto e : rawExtensions()) out.emplace_back(e);
  for (auto e : kPictureExts) out.emplace_back(e);
  return out;
}

namespace {

// The largest upload request and the largest single file in it.
constexpr uint64_t kMaxUpload = uint64_t(16) << 30;
constexpr uint64_t kMaxUploadFile = uint64_t(2) << 30;
// The most parts one upload may hold, pictures or not: a drop of a whole
// shoot fits, a stream of tiny parts ends early.
constexpr int kMaxUploadParts = 1000;
// The answer, for the log, when the client is gone before the upload ends.
constexpr const char* kClientGone = "the upload stopped: the client went away";

// The body of POST /api/rolls/{id}/import.
struct ImportRequest {
  std::string dir;
  std::vector<std::string> paths;
  bool positive = false;
  static const base::json::Record<ImportRequest>& JSONRecord() {
    static const base::json::Record<ImportRequest> r("ImportRequest", {
        base::json::Field("dir", &ImportRequest::dir),
        base::json::Field("paths", &ImportRequest::paths),
        base::json::Field("positive", &ImportRequest::positive),
    });
    return r;
  }
};

// Every entry under root (root included) that is not a folder and has an
// importable extension. Links are not followed below the root; entries that
// cannot be read are skipped.
void walkImportable(const std::string& root, std::vector<std::string>& out) {
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    if (isImportable(root)) out.push_back(root);
    return;
  }
  std::string top = root;
  while (top.size() > 1 && top.back() == '/') top.pop_back();
  std::vector<std::string> folders{top};
  while (!folders.empty()) {
    const std::string dir = std::move(folders.back());
    folders.pop_back();
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) continue;
    const std::string prefix = dir == "/" ? dir : dir + "/";
    while (struct dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string path = prefix + std::string(name);
      bool folder = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat es;
        if (::lstat(path.c_str(), &es) != 0) continue;
        folder = S_ISDIR(es.st_mode);
      }
      if (folder) {
        folders.push_back(std::move(path));
      } else if (isImportable(name)) {
        out.push_back(std::move(path));
      }
    }
    ::closedir(d);
  }
}

// Answers the frames added, JSON null when none.
void writeFrames(http::Reply& w, const std::vector<library::Frame>& added) {
  if (added.empty()) {
    writeJSONText(w, "null");
    return;
  }
  writeJSON(w, added);
}

// Why an import request cannot be carried out, checked before anything is
// added: the folder and every file that would be read are paths of this
// computer and must be absolute (a relative one would be read against
// whatever folder the app was started in), and a folder that does not exist
// is named rather than walked as an empty one. Empty when the request is
// sound.
std::string importRefusal(const ImportRequest& req) {
  if (req.dir.empty() && req.paths.empty()) return "no folder or files to import";
  const auto relative = [](const std::string& p) { return !p.empty() && p.front() != '/'; };
  if (relative(req.dir)) return "not an absolute path: " + req.dir;
  for (const auto& p : req.paths) {
    if (isImportable(p) && relative(p)) return "not an absolute path: " + p;
  }
  if (!req.dir.empty()) {
    struct stat st;
    if (::stat(req.dir.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return "no such folder: " + req.dir;
      return base::PathError("stat", req.dir, errno).Text();
    }
  }
  return {};
}

void hImport(App& a, http::Reply& w, http::Request& r) {
  ImportRequest req;
  try {
    readBody(r, req);
  } catch (const base::Error& e) {
    fail(w, 400, e);
    return;
  }
  const std::string rollId = r.PathValue("id");
  if (!a.Lib->Roll(rollId)) {
    fail(w, 404, library::ErrNoSuchRoll);
    return;
  }
  if (const std::string why = importRefusal(req); !why.empty()) {
    fail(w, 400, why);
    return;
  }
  std::vector<std::string> paths;
  for (const auto& p : req.paths) {
    if (isImportable(p)) paths.push_back(p);
  }
  if (!req.paths.empty() && paths.empty()) {
    fail(w, 400, "none of those files is a picture Pelorin AI can import");
    return;
  }
  if (!req.dir.empty()) walkImportable(req.dir, paths);
  std::sort(paths.begin(), paths.end());

  std::set<std::string> rawStems;
  for (const auto& p : paths) {
    if (isRawExt(p)) rawStems.insert(stemOf(p));
  }
  std::vector<library::Frame> added;
  for (const auto& p : paths) {
    if (!isRawExt(p) && rawStems.count(stemOf(p)) > 0) continue;
    library::NamedData file;
    file.Name = http::BaseName(p);
    file.Path = p;
    library::Frame f;
    try {
      f = a.Lib->AddFrame(rollId, "import", {file});
    } catch (const base::Error& e) {
      fail(w, 500, e);
      return;
    }
    if (req.positive) f = markPositive(a, f);
    a.Ingest(f.id);
    added.push_back(std::move(f));
  }
  writeFrames(w, added);
}

// A temporary file in a roll's "raw" folder that is removed when dropped,
// unless Keep was called (AddFrame took it).
class TempOriginal {
 public:
  explicit TempOriginal(const std::string& rawDir) {
    path_ = rawDir + "/upload-XXXXXX.tmp";
    fd_ = ::mkstemps(path_.data(), 4);
    if (fd_ < 0) throw base::PathError("open", rawDir + "/upload-*.tmp", errno);
    ::fchmod(fd_, 0644);
  }
  ~TempOriginal() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }
  TempOriginal(const TempOriginal&) = delete;
  TempOriginal& operator=(const TempOriginal&) = delete;

  void Write(const char* p, size_t n) {
    while (n > 0) {
      ssize_t k = ::write(fd_, p, n);
      if (k < 0) {
        if (errno == EINTR) continue;
        throw base::PathError("write", path_, errno);
      }
      p += k;
      n -= static_cast<size_t>(k);
    }
  }
  // Makes the content durable and closes the file; the original it becomes
  // must survive a crash once the frame is recorded.
  void Finish() {
    if (::fsync(fd_) != 0) throw base::PathError("sync", path_, errno);
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) throw base::PathError("close", path_, errno);
  }
  void Keep() { kept_ = true; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  bool kept_ = false;
};

void hUpload(App& a, http::Reply& w, http::Request& r) {
  const std::string rollId = r.PathValue("id");
  if (!a.Lib->Roll(rollId)) {
    fail(w, 404, library::ErrNoSuchRoll);
    return;
  }
  const bool positive = r.Query("positive") == "1";
  const std::string rawDir = a.Lib->RollDir(rollId) + "/raw";
  http::Body body = r.OpenBody(kMaxUpload);
  std::vector<library::Frame> added;
  std::vector<char> buf(64 << 10);
  try {
    http::MultipartReader reader(body, http::MultipartBoundary(r));
    http::Part part;
    int parts = 0;
    while (reader.NextPart(part)) {
      // A client that went away wants no more frames: what is still
      // buffered is not stored.
      if (r.ctx.Done()) {
        fail(w, 400, kClientGone);
        return;
      }
      if (++parts > kMaxUploadParts) {
        fail(w, 400, base::Sprintf("an upload holds at most %d files; send the rest in another one", kMaxUploadParts));
        return;
      }
      const std::string name = part.fileName;
      if (!isImportable(name)) continue;
      // Every roll has its "raw" folder; one made by hand may lack it. Only
      // that one level is made: a roll deleted meanwhile gets no folder back.
      if (::mkdir(rawDir.c_str(), 0755) != 0 && errno != EEXIST) {
        fail(w, 500, base::PathError("mkdir", rawDir, errno));
        return;
      }
      std::optional<TempOriginal> temp;
      try {
        temp.emplace(rawDir);
      } catch (const base::Error& e) {
        fail(w, 500, e);
        return;
      }
      uint64_t size = 0;
      for (;;) {
        size_t n = reader.Read(buf.data(), buf.size());
        if (n == 0) break;
        size += n;
        if (size > kMaxUploadFile) {
          fail(w, 400, base::Sprintf("%s is larger than 2 GiB", name));
          return;
        }
        try {
          temp->Write(buf.data(), n);
        } catch (const base::Error& e) {
          fail(w, 500, e);
          return;
        }
      }
      if (size == 0) {
        fail(w, 400, base::Sprintf("%s is empty", name));
        return;
      }
      if (r.ctx.Done()) {
        fail(w, 400, kClientGone);
        return;
      }
      library::NamedData file;
      file.Name = name;
      file.Path = temp->Path();
      file.TempInRaw = true;
      library::Frame f;
      try {
        temp->Finish();
        f = a.Lib->AddFrame(rollId, "import", {file});
      } catch (const base::Error& e) {
        fail(w, 500, e);
        return;
      }
      temp->Keep();
      if (positive) f = markPositive(a, f);
      a.Ingest(f.id);
      added.push_back(std::move(f));
    }
  } catch (const base::Error& e) {
    // Not a multipart body, a broken part, or more than the upload limit.
    fail(w, 400, e);
    return;
  }
  writeFrames(w, added);
}

}  // namespace

void importRoutes(App& a, const Handle& handle) {
  handle("POST /api/rolls/{id}/import", [&a](http::Reply& w, http::Request& r) { hImport(a, w, r); });
  handle("POST /api/rolls/{id}/upload", [&a](http::Reply& w, http::Request& r) { hUpload(a, w, r); });
}

}  // namespace pelorin::server
