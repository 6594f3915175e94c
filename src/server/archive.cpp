// Archive, import and storage routes: writing a roll into a roll archive
// outside the library (optionally taking the roll out), importing an
// archive back as a roll, the library's list of written archives, disk
// usage and emptying the trash. Writing and importing run as jobs on
// threads of their own, one at a time under App::archiveMu.
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "archive/codec.h"
#include "archive/rollarchive.h"
#include "base/error.h"
#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "library/archives.h"
#include "library/library.h"
#include "server/api.h"
#include "server/app.h"
#include "server/config.h"
#include "server/jobs.h"
#include "server/routes.h"
#include "server/storage.h"

namespace pelorin::server {

namespace fs = std::filesystem;
namespace json = base::json;

std::string human(int64_t n) {
  constexpr int64_t kKB = 1024, kMB = kKB << 10, kGB = kMB << 10;
  if (n >= kGB) return fmt::format("{:.2f} GB", double(n) / double(kGB));
  if (n >= kMB) return fmt::format("{:.1f} MB", double(n) / double(kMB));
  if (n >= kKB) return fmt::format("{:.0f} KB", double(n) / double(kKB));
  return fmt::format("{} B", n);
}

bool samePathFS(std::string_view a, std::string_view b) { return library::samePath(a, b); }

std::string App::archiveDir() {
  std::lock_guard lock(cfgMu);
  if (!Cfg.ArchiveDir.empty()) return Cfg.ArchiveDir;
  return Cfg.Library + "/archives";
}

namespace {

// The body of POST /api/rolls/{id}/archive.
struct ArchiveBody {
  std::string dir;
  bool remove = false;
  static const json::Record<ArchiveBody>& JSONRecord() {
    static const json::Record<ArchiveBody> r("ArchiveBody", {
        json::Field("dir", &ArchiveBody::dir),
        json::Field("remove", &ArchiveBody::remove),
    });
    return r;
  }
};

// The body of POST /api/archives/import.
struct ImportBody {
  std::string path;
  static const json::Record<ImportBody>& JSONRecord() {
    static const json::Record<ImportBody> r("ImportBody", {json::Field("path", &ImportBody::path)});
    return r;
  }
};

// The reply of GET /api/archives/inspect.
struct ArchiveSummary {
  std::string rollId;
  json::RawJSON roll;
  base::Time created;
  int64_t files = 0;
  int64_t original = 0;
  int64_t stored = 0;
  bool exists = false;
  static const json::Record<ArchiveSummary>& JSONRecord() {
    static const json::Record<ArchiveSummary> r("ArchiveSummary", {
        json::Field("rollId", &ArchiveSummary::rollId),
        json::Field("roll", &ArchiveSummary::roll),
        json::Field("created", &ArchiveSummary::created),
        json::Field("files", &ArchiveSummary::files),
        json::Field("original", &ArchiveSummary::original),
        json::Field("stored", &ArchiveSummary::stored),
        json::Field("exists", &ArchiveSummary::exists),
    });
    return r;
  }
};

// The reply of GET /api/storage.
struct StorageSummary {
  library::Usage usage;
  std::string archiveDir;
  bool jxl = false;
  CompressionConfig compression;
  static const json::Record<StorageSummary>& JSONRecord() {
    static const json::Record<StorageSummary> r("StorageSummary", {
        json::Field("usage", &StorageSummary::usage),
        json::Field("archiveDir", &StorageSummary::archiveDir),
        json::Field("jxl", &StorageSummary::jxl),
        json::Field("compression", &StorageSummary::compression),
    });
    return r;
  }
};

// The reply of POST /api/storage/empty-trash.
struct FreedReply {
  int64_t freed = 0;
  static const json::Record<FreedReply>& JSONRecord() {
    static const json::Record<FreedReply> r("FreedReply", {json::Field("freed", &FreedReply::freed)});
    return r;
  }
};

// Decodes the body into dst; a missing or undecodable body leaves dst as
// it is (counts as empty).
template <class T>
void readLoose(http::Request& r, T& dst) {
  try {
    readBody(r, dst);
  } catch (const base::Error&) {
  }
}

// The last element of a slash-separated path.
std::string fileName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Adds a job and announces it at once (an update that changes nothing, so
// the job list sends it as a "job" event).
std::shared_ptr<Job> announce(App& a, const std::string& kind, const std::string& title, int64_t total) {
  auto job = a.Jobs().add(kind, title, total);
  a.Jobs().update(job, [](Job&) {});
  return job;
}

// Whether the archive path lies inside the roll's folder: its path relative
// to the folder can be worked out and does not climb out of it. Both sides
// are made absolute first, so a relative folder is judged by where it
// really is.
bool insideRoll(const std::string& archivePath, const std::string& rollDir) {
  std::error_code ec;
  fs::path a = fs::absolute(archivePath, ec);
  if (ec) return false;
  fs::path d = fs::absolute(rollDir, ec);
  if (ec) return false;
  std::string rel = fs::path(base::CleanPath(a.string())).lexically_relative(base::CleanPath(d.string())).string();
  if (rel.empty()) return false;
  return rel.rfind("..", 0) != 0;
}

// The job output of a written archive.
std::vector<std::string> archiveLines(const archive::Stats& st) {
  std::vector<std::string> out;
  out.push_back(st.Path);
  double denom = st.Original < 1 ? 1.0 : double(st.Original);
  out.push_back(fmt::format("{} → {} ({:.0f}%)", human(st.Original), human(st.Archive),
                            100.0 * double(st.Archive) / denom));
  for (const char* codec : {"tiff-px", "jxl-jpeg", "zstd", "store"}) {
    auto it = st.ByCodec.find(codec);
    if (it == st.ByCodec.end()) continue;
    out.push_back(fmt::format("  {}: {} → {}", codec, human(it->second[0]), human(it->second[1])));
  }
  return out;
}

// Finishes a job with the error's text, or with the output lines.
void finishJob(App& a, const std::shared_ptr<Job>& job, const std::optional<std::string>& err,
               std::vector<std::string> lines) {
  a.Jobs().update(job, [&](Job& j) {
    j.finished = true;
    if (err) {
      j.error = *err;
    } else {
      for (auto& l : lines) j.output.push_back(std::move(l));
    }
  });
}

// The archive task of POST /api/rolls/{id}/archive.
void archiveTask(App& a, const std::shared_ptr<Job>& job, const library::Roll& roll, const std::string& path,
                 bool remove) {
  std::lock_guard lock(a.archiveMu);
  std::optional<std::string> err;
  std::vector<std::string> lines;
  try {
    auto progress = [&a, &job](int done, int total, const std::string&) {
      a.Jobs().update(job, [&](Job& j) {
        j.done = done;
        j.total = total;
      });
    };
    archive::Stats st = archive::WriteFiles(a.Lib->RollDir(roll.id), roll.id, path, {}, progress);
    library::ArchiveRecord rec;
    rec.rollId = roll.id;
    rec.name = roll.name;
    rec.stock = roll.stock;
    rec.format = roll.format;
    rec.frames = roll.frames;
    rec.path = path;
    rec.created = a.Clock().Now();
    rec.original = st.Original;
    rec.archive = st.Archive;
    rec.sha256 = st.SHA256;
    rec.removed = remove;
    a.Lib->AddArchive(rec);
    // The record already says "removed": a failed deletion leaves the roll
    // in the library with that record (the list still shows it in the
    // library).
    if (remove) a.Lib->DeleteRoll(roll.id);
    lines = archiveLines(st);
  } catch (const base::Error& e) {
    err = e.what();
  }
  finishJob(a, job, err, std::move(lines));
}

// The import task of POST /api/archives/import.
void importTask(App& a, const std::shared_ptr<Job>& job, const std::string& path, const std::string& rollId) {
  std::lock_guard lock(a.archiveMu);
  std::optional<std::string> err;
  std::vector<std::string> lines;
  try {
    library::ImportPlace place = a.Lib->ImportDir(rollId);
    archive::Restore(path, place.dir, [&a, &job](int done, int, const std::string&) {
      a.Jobs().update(job, [&](Job& j) { j.done = done; });
    });
    library::Roll roll;
    try {
      roll = a.Lib->Adopt(rollId, place.id);
    } catch (const base::Error&) {
      std::error_code ec;
      fs::remove_all(place.dir, ec);
      throw;
    }
    auto frames = a.Lib->Frames(roll.id, false, 0, "", "");
    for (const auto& f : frames) a.Ingest(f.id);
    for (auto rec : a.Lib->Archives()) {
      if (!rec.removed || !samePathFS(rec.path, path)) continue;
      rec.removed = false;
      a.Lib->AddArchive(rec);
    }
    lines.push_back(fmt::format("{}: {} frames restored and verified", roll.name, frames.size()));
  } catch (const base::Error& e) {
    err = e.what();
  }
  finishJob(a, job, err, std::move(lines));
}

// The list of GET /api/archives: each record's own keys, then "present" and
// "inLibrary"; [] when there is none.
std::string archiveList(App& a) {
  std::string out = "[";
  bool first = true;
  for (const auto& rec : a.Lib->Archives()) {
    std::string obj = json::Marshal(rec);
    // The record is a JSON object: reopen it to add the two keys.
    obj.pop_back();
    obj += ",\"present\":";
    obj += base::Exists(rec.path) ? "true" : "false";
    obj += ",\"inLibrary\":";
    obj += a.Lib->Roll(rec.rollId) ? "true" : "false";
    obj += "}";
    if (!first) out += ",";
    out += obj;
    first = false;
  }
  return out + "]";
}

}  // namespace

void archiveRoutes(App& a, const Handle& handle) {
  handle("POST /api/rolls/{id}/archive", [&a](http::Reply& w, http::Request& r) {
    auto roll = a.Lib->Roll(r.PathValue("id"));
    if (!roll) return fail(w, 404, "no such roll");
    if (auto off = a.Lib->Offline(roll->id)) {
      return fail(w, 409,
                  fmt::format("this roll is already archived ({}); bring it back first to make another archive",
                              off->archive));
    }
    ArchiveBody b;
    readLoose(r, b);
    std::string dir = b.dir.empty() ? a.archiveDir() : b.dir;
    try {
      base::MkdirAll(dir, 0755);
    } catch (const base::Error& e) {
      return fail(w, 400, e);
    }
    std::string path = dir + "/" + roll->id + ".pelorin.tar";
    if (base::Exists(path)) return fail(w, 409, fmt::format("{} already exists: move or delete it first", path));
    if (insideRoll(path, a.Lib->RollDir(roll->id))) {
      return fail(w, 400, "the archive can't go inside the roll's own folder");
    }
    auto job = announce(a, "archive",
                        fmt::format("{} {} → {}", b.remove ? "Archive and remove" : "Archive", roll->name, path), 0);
    Job reply = *job;  // copied before the task can change it
    library::Roll rl = *roll;
    bool remove = b.remove;
    a.spawn([&a, job, rl, path, remove] { survive([&] { archiveTask(a, job, rl, path, remove); }); });
    writeJSON(w, reply);
  });

  handle("POST /api/archives/import", [&a](http::Reply& w, http::Request& r) {
    ImportBody b;
    try {
      readBody(r, b);
    } catch (const base::Error&) {
      b.path.clear();
    }
    if (b.path.empty()) return fail(w, 400, "path required");
    archive::Manifest m;
    try {
      // One read-only attempt: a request never repairs (rewrites) a file.
      m = archive::readManifest(b.path);
    } catch (const base::Error& e) {
      return fail(w, 400, fmt::format("{}: {}", b.path, e.what()));
    }
    auto job = announce(a, "import", "Import archive " + fileName(b.path), int64_t(m.Files.size()));
    Job reply = *job;  // copied before the task can change it
    std::string path = b.path, rollId = m.RollID;
    a.spawn([&a, job, path, rollId] { survive([&] { importTask(a, job, path, rollId); }); });
    writeJSON(w, reply);
  });

  handle("GET /api/archives", [&a](http::Reply& w, http::Request&) { writeJSONText(w, archiveList(a)); });

  handle("GET /api/archives/inspect", [&a](http::Reply& w, http::Request& r) {
    archive::Manifest m;
    try {
      // One read-only attempt: looking at an archive never repairs it.
      m = archive::readManifest(r.Query("path"));
    } catch (const base::Error& e) {
      return fail(w, 400, e);
    }
    ArchiveSummary s;
    s.rollId = m.RollID;
    s.roll = m.Roll;
    s.created = m.Created;
    s.files = int64_t(m.Files.size());
    for (const auto& e : m.Files) {
      s.original += e.Size;
      s.stored += e.Stored;
    }
    s.exists = a.Lib->Roll(m.RollID).has_value();
    writeJSON(w, s);
  });

  handle("DELETE /api/archives", [&a](http::Reply& w, http::Request& r) {
    try {
      a.Lib->ForgetArchive(r.Query("path"));
    } catch (const base::Error& e) {
      return fail(w, 404, e);
    }
    writeJSON(w, okReply);
  });

  handle("GET /api/storage", [&a](http::Reply& w, http::Request&) {
    StorageSummary s;
    {
      std::lock_guard lock(a.cfgMu);
      s.compression = a.Cfg.Compression;
    }
    s.usage = a.Lib->DiskUsage();
    s.archiveDir = a.archiveDir();
    s.jxl = !archive::findJXL().cjxl.empty();
    writeJSON(w, s);
  });

  handle("POST /api/storage/empty-trash", [&a](http::Reply& w, http::Request&) {
    library::TrashEmptied t = a.Lib->EmptyTrash();
    if (t.error) return fail(w, 500, *t.error);
    writeJSON(w, FreedReply{t.freed});
  });
}

}  // namespace pelorin::server
