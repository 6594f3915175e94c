// Offline rolls: a roll's files go into a verified roll archive (usually
// on another drive), a small thumbnail and a larger view of every frame are
// kept in the roll's "thumbs" folder, and the local sources are deleted;
// frames come back on request or when their sources are read (needRaw).
// Moving offline and bringing back run one at a time under
// App::offlineMu.
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <random>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "archive/rollarchive.h"
#include "base/error.h"
#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "library/library.h"
#include "neg/analyze.h"
#include "server/api.h"
#include "server/app.h"
#include "server/jobs.h"
#include "server/pictureapi.h"
#include "server/routes.h"
#include "server/storage.h"

namespace pelorin::server {

namespace fs = std::filesystem;
namespace json = base::json;

namespace {

// The job's output lines or error, and finished.
void finish(App& a, const std::shared_ptr<Job>& job, const std::optional<std::string>& err, const std::string& line) {
  // Failed jobs are marked finished too, or they would look as if they were still running. An
  // error takes precedence over the line, and an empty line adds no output.
  a.Jobs().update(job, [&](Job& j) {
    j.finished = true;
    if (err) {
      j.error = *err;
    } else if (!line.empty()) {
      j.output.push_back(line);
    }
  });
}

// The job is made before the work starts, so whatever fails afterwards has a place to be shown.
// The caller has to hand it to finish on success and on failure alike.
std::shared_ptr<Job> announce(App& a, const std::string& kind, const std::string& title) {
  auto job = a.Jobs().add(kind, title, 0);
  a.Jobs().update(job, [](Job&) {});
  return job;
}

bool isDir(const std::string& p) {
  // With the error code, a missing path or an unplugged drive is simply "no directory" instead of
  // an exception.
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The compared files of a roll folder: archivable regular files other than
// roll.json and the frame records, as relative path -> size.
std::map<std::string, int64_t> comparedFiles(const std::string& rollDir) {
  std::map<std::string, int64_t> out;
  std::error_code ec;
  // The walk uses error codes throughout, so a folder that is missing or can't be listed ends the
  // loop without an exception.
  for (auto it = fs::recursive_directory_iterator(rollDir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code e2;
    // is_regular_file follows links, so links have to be ruled out separately.
    if (!it->is_regular_file(e2) || it->is_symlink(e2)) continue;
    // Paths are made relative and slash-separated, such as "raw/a.tif", because they are looked up
    // in the archive's manifest as text.
    std::string rel = it->path().lexically_relative(rollDir).generic_string();
    // Leaving out the records means that a changed note or setting alone does not make an archive
    // count as outdated.
    if (!App::inArchive(rel) || rel == "roll.json" || rel.rfind("frames/", 0) == 0) continue;
    auto size = it->file_size(e2);
    if (e2) continue;
    out[rel] = int64_t(size);
  }
  return out;
}

// The local date and time as YYYYMMDD-HHMM.
std::string localStamp(const base::Time& t) {
  std::time_t sec = std::time_t(t.Unix());
  std::tm tm{};
  // localtime_r fills the caller's own struct, where localtime would share one between threads.
  localtime_r(&sec, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M", &tm);
  return buf;
}

// Writes bytes to path with mode 0644.
void writeFile0644(const std::string& path, const std::string& bytes) {
  base::WriteFileDirect(path, bytes, 0644);
}

// The source names of a frame's files as archive paths.
std::vector<std::string> rawPaths(const library::Frame& f) {
  std::vector<std::string> out;
  for (const auto& file : f.files) out.push_back("raw/" + file.name);
  return out;
}

}  // namespace

std::string App::offlineDir() {
  {
    // The lock covers just the read and is released before archiveDir is called, which leaves that
    // function free to take cfgMu.
    std::lock_guard lock(cfgMu);
    if (!Cfg.Offline.Dir.empty()) return Cfg.Offline.Dir;
  }
  return archiveDir();
}

// Creates at most the last folder of the path. If the parent is missing too, the drive is probably
// not mounted, and creating the whole path would put the archive on the local disk under the empty
// mount point.
void App::archiveReady(const std::string& dir) {
  if (isDir(dir)) return;
  std::string parent = fs::path(dir).parent_path().string();
  if (!parent.empty() && isDir(parent)) {
    // EEXIST is accepted because another thread may create the folder between the test and this
    // call.
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      throw base::PathError("mkdir", dir, errno);
    }
    return;
  }
  throw base::Error(fmt::format("the archive folder {} isn't reachable (drive disconnected?)", dir));
}

// Decides what belongs in an archive and also serves as the filter for WriteFiles. The slash makes
// it match whole folder names: "thumbs" and "thumbs/1.jpg" are left out, while "thumbs2/1.jpg"
// goes in.
bool App::inArchive(const std::string& rel) {
  for (const char* top : {"thumbs", "cache", ".expanding"}) {
    std::string t = top;
    if (rel == t || rel.rfind(t + "/", 0) == 0) return false;
  }
  return !(rel.size() >= 4 && rel.compare(rel.size() - 4, 4, ".tmp") == 0);
}

// Has to run while the sources are still on disk, since both pictures are rendered from the frame.
// A failure throws, which stops the move before anything is deleted.
void App::makePreviews(const std::string& rollId, const std::function<void(int, int)>& progress) {
  const std::string dir = Lib->ThumbDir(rollId);
  base::MkdirAll(dir, 0755);
  auto frames = Lib->Frames(rollId, false, 0, "", "");
  const int n = int(frames.size());
  for (int i = 0; i < n; ++i) {
    const auto& f = frames[size_t(i)];
    // An offline frame has no local source to render from; its previews date from the move that
    // took it offline. Progress skips its number as well.
    if (f.offline) continue;
    std::string thumb, view;
    // Both pictures are rendered before either is written, so a failed render leaves no new
    // thumbnail without its view.
    try {
      thumb = Cache().Thumb(f);
      view = Cache().RenderJPEG(1280, "srgb", f);
    } catch (const base::Error& e) {
      throw base::Error(fmt::format("preview of {}: {}", f.id, e.what()), e);
    }
    writeFile0644(dir + "/" + f.id + ".jpg", thumb);
    writeFile0644(dir + "/" + f.id + "-view.jpg", view);
    if (progress) progress(i + 1, n);
  }
}

// Returns a verified archive that holds every compared local file, writing one only if no recorded
// archive will do. Candidates go through checks of rising cost: the file size, then the checksum,
// then a full Verify of the archive.
archive::Stats App::currentArchive(const std::string& rollId, const std::string& dir,
                                   const archive::Progress& progress) {
  const std::string rollDir = Lib->RollDir(rollId);
  auto local = comparedFiles(rollDir);
  for (const auto& rec : Lib->Archives()) {
    if (rec.rollId != rollId) continue;
    archive::Manifest m;
    try {
      m = archive::ReadManifest(rec.path);
    } catch (const base::Error&) {
      continue;
    }
    std::map<std::string, const archive::Entry*> byPath;
    for (const auto& e : m.Files) byPath[e.Path] = &e;
    bool current = true;
    // The comparison goes one way: the archive may hold more than the disk, as it does after some
    // frames have gone offline, but each local file must be in it with the same content.
    for (const auto& [rel, size] : local) {
      auto it = byPath.find(rel);
      if (it == byPath.end() || it->second->Size != size) {
        current = false;
        break;
      }
      try {
        if (archive::fileSum(rollDir + "/" + rel) != it->second->SHA256) current = false;
      } catch (const base::Error&) {
        // A local file that can't be read can't be shown to match, so this archive is not
        // accepted.
        current = false;
      }
      if (!current) break;
    }
    if (!current) continue;
    try {
      archive::Verify(rec.path, progress);
    } catch (const base::Error& e) {
      base::Logf("archive %s doesn't verify (%v): writing a new one", rec.path, e);
      continue;
    }
    archive::Stats st;
    // A reused archive gets its figures from the manifest and the record. Its size is read from
    // disk and falls back to 0, as it only serves for information.
    st.Files = int64_t(m.Files.size());
    st.Original = rec.original;
    std::error_code ec;
    auto size = fs::file_size(rec.path, ec);
    st.Archive = ec ? 0 : int64_t(size);
    st.SHA256 = rec.sha256;
    st.Path = rec.path;
    return st;
  }
  // The target folder is needed only from here on. A roll whose existing archive still matches
  // never gets this far, so it can go offline while the default folder is out of reach.
  archiveReady(dir);
  std::string path = dir + "/" + rollId + ".pelorin.tar";
  // An existing file is not overwritten, because an earlier record may still point to it; the new
  // name gets the time added.
  if (base::Exists(path)) path = dir + "/" + rollId + "-" + localStamp(Clock().Now()) + ".pelorin.tar";
  archive::Stats st = archive::WriteFiles(rollDir, rollId, path, &App::inArchive, progress);
  // Writing can take long, so the roll is looked up afterwards: one that was deleted meanwhile
  // gets no record.
  auto roll = Lib->Roll(rollId);
  if (!roll) throw library::ErrNoSuchRoll;
  library::ArchiveRecord rec;
  rec.rollId = rollId;
  rec.name = roll->name;
  rec.stock = roll->stock;
  rec.format = roll->format;
  rec.frames = roll->frames;
  rec.path = path;
  rec.created = Clock().Now();
  rec.original = st.Original;
  rec.archive = st.Archive;
  rec.sha256 = st.SHA256;
  // The record is what lets the next call find this archive and reuse it.
  Lib->AddArchive(rec);
  return st;
}

// A lighter test than currentArchive: it compares checksums against the archive the roll is
// offline in, but neither verifies that archive nor writes one. It throws at the first file that
// is missing or different.
std::string App::currentArchiveCheckOnly(const std::string& rollId) {
  auto info = Lib->Offline(rollId);
  if (!info) throw base::Error("not archived");
  archive::Manifest m = archive::ReadManifest(info->archive);
  std::map<std::string, std::string> sums;
  for (const auto& e : m.Files) sums[e.Path] = e.SHA256;
  const std::string rollDir = Lib->RollDir(rollId);
  for (const auto& [rel, size] : comparedFiles(rollDir)) {
    auto it = sums.find(rel);
    std::string sum;
    // A file that can't be read is reported in the same way as one that isn't in the archive.
    try {
      sum = archive::fileSum(rollDir + "/" + rel);
    } catch (const base::Error&) {
    }
    if (it == sums.end() || it->second != sum) throw base::Error(fmt::format("{} isn't in the archive", rel));
  }
  return info->archive;
}

void App::moveOfflineTo(const std::string& rollId, const std::string& folder) {
  std::lock_guard lock(offlineMu);
  auto roll = Lib->Roll(rollId);
  if (!roll) throw library::ErrNoSuchRoll;
  auto job = announce(*this, "offline", "Archive " + roll->name + " (free disk space)");
  std::optional<std::string> err;
  std::string line;
  // From here on errors are collected instead of leaving at once, so that finish always closes the
  // job before the error goes to the caller.
  try {
    // 4. Files on disk that the roll's archive lacks (frames captured after
    // an earlier move): bring everything back so the new archive is whole.
    if (!Lib->OfflineFrames(rollId).empty()) {
      try {
        currentArchiveCheckOnly(rollId);
      } catch (const base::Error&) {
        // offlineMu is already held, so this has to be the variant that doesn't lock; bringBack
        // would wait for its own caller.
        bringBackLocked(rollId, std::nullopt);
      }
    }
    // 5.
    std::string dir = folder.empty() ? offlineDir() : folder;
    try {
      archiveReady(dir);
    } catch (const base::Error&) {
      // A roll that is already offline may have an archive elsewhere that still fits, so an
      // unreachable folder is tolerated here. currentArchive checks it again if it really has to
      // write.
      if (!Lib->Offline(rollId)) throw;
    }
    // 6.
    makePreviews(rollId, [&](int done, int total) {
      Jobs().update(job, [&](Job& j) {
        j.done = done;
        j.total = total;
      });
    });
    // 7-11 under the roll's pack lock, so no pack or expansion changes the
    // sources between the archive check and the deletion.
    archive::Stats st;
    {
      std::lock_guard packLock(Lib->PackLock(rollId));
      st = currentArchive(rollId, dir, [&](int done, int total, const std::string&) {
        Jobs().update(job, [&](Job& j) {
          j.done = done;
          j.total = total;
        });
      });
      // Runs after the archive is settled but before the frames are listed, so a frame added at
      // this moment is still tested against the manifest below.
      if (beforeRemoveLocal) beforeRemoveLocal(rollId);
      // Only what the verified archive holds may be marked offline and
      // deleted: a frame captured meanwhile stays local.
      archive::Manifest m = archive::readManifest(st.Path);
      std::map<std::string, std::string> held;
      for (const auto& e : m.Files) held[e.Path] = e.SHA256;
      auto now = Lib->Roll(rollId);
      if (!now) throw library::ErrNoSuchRoll;
      library::OfflineInfo info;
      info.archive = st.Path;
      info.sha256 = st.SHA256;
      info.original = st.Original;
      info.stored = st.Archive;
      info.at = Clock().Now();
      // The pack details are saved here before SetPacked clears them below; restoreFrames uses
      // them to put the roll back as it was.
      info.pack = now->packed;
      // In a packed roll the archive holds one pack file instead of separate raw files, so looking
      // for each frame's paths would find none. The frames then count as inside through the pack
      // file.
      const bool packed = now->packed.has_value() && held.count("raw.korvanel.tar");
      std::vector<std::string> ids;
      for (const auto& f : Lib->Frames(rollId, false, 0, "", "")) {
        // A frame needs all its files in the archive. With two files of which only one is held, it
        // stays local; a frame without files passes.
        bool inside = true;
        if (!packed) {
          for (const auto& p : rawPaths(f)) inside = inside && held.count(p);
        }
        if (inside) ids.push_back(f.id);
      }
      // Marking comes before deleting: if the process stops in between, files are left over on
      // disk, but no frame is taken for local whose source is gone.
      Lib->SetOffline(rollId, info, ids, true);
      if (now->packed) {
        try {
          Lib->SetPacked(rollId, std::nullopt);
        } catch (const base::Error&) {
        }
      }
      // The list comes from the manifest, not from the folder, so a file that arrived after the
      // archive was written is not in it.
      Lib->RemoveLocal(rollId, m.Files);
    }
    line = fmt::format("verified in {}; {} freed", st.Path, human(st.Original));
  } catch (const base::Error& e) {
    err = e.what();
  }
  finish(*this, job, err, line);
  // The caller gets the error as well as the job: autoOffline logs it, and the route's background
  // task drops it.
  if (err) throw base::Error(*err);
}

void App::bringBack(const std::string& rollId, const std::optional<std::vector<std::string>>& frames) {
  std::lock_guard lock(offlineMu);
  bringBackLocked(rollId, frames);
}

// The caller must hold offlineMu. A roll that isn't offline, or ids that match no offline frame,
// is no error: the function returns without creating a job.
void App::bringBackLocked(const std::string& rollId, const std::optional<std::vector<std::string>>& frames) {
  auto info = Lib->Offline(rollId);
  if (!info) return;
  auto offline = Lib->OfflineFrames(rollId);
  std::vector<library::Frame> chosen;
  std::set<std::string> want;
  if (frames) want.insert(frames->begin(), frames->end());
  for (const auto& f : offline) {
    if (!frames || want.count(f.id)) chosen.push_back(f);
  }
  if (chosen.empty()) return;
  // Naming every offline frame counts as all: with three offline and those three asked for, the
  // whole archive is restored and a packed roll stays packed.
  const bool all = chosen.size() == offline.size();
  auto roll = Lib->Roll(rollId);
  const std::string name = roll ? roll->name : rollId;
  auto job = announce(*this, "restore",
                      all ? "Bring back " + name : fmt::format("Bring back {} frame(s) of {}", chosen.size(), name));
  std::optional<std::string> err;
  try {
    // The files are restored before the frames are marked local, so a failure halfway leaves them
    // offline and the request can be repeated.
    restoreFrames(rollId, *info, chosen, all, [&](int done) { Jobs().update(job, [&](Job& j) { j.done = done; }); });
    std::vector<std::string> ids;
    for (const auto& f : chosen) ids.push_back(f.id);
    Lib->SetOffline(rollId, std::nullopt, ids, false);
    // While other frames of the roll are still offline, their previews are the only pictures at
    // hand, so the folder goes only with the last of them.
    if (!Lib->Offline(rollId)) {
      std::error_code ec;
      fs::remove_all(Lib->ThumbDir(rollId), ec);
    }
  } catch (const base::Error& e) {
    err = e.what();
  }
  finish(*this, job, err, err ? "" : fmt::format("{} frame(s) back on disk", chosen.size()));
  if (err) throw base::Error(*err);
}

// Works in three ways: straight from an unpacked archive, the whole of a packed one, or single
// frames by way of the pack file. When it throws, the caller leaves the frames marked offline.
void App::restoreFrames(const std::string& rollId, const library::OfflineInfo& info,
                        const std::vector<library::Frame>& frames, bool all, const std::function<void(int)>& progress) {
  if (!base::Exists(info.archive)) {
    throw base::Error(fmt::format("the archive {} isn't reachable (drive disconnected?)", info.archive));
  }
  const std::string rollDir = Lib->RollDir(rollId);
  std::set<std::string> wanted;
  for (const auto& f : frames) {
    for (const auto& p : rawPaths(f)) wanted.insert(p);
  }
  // The records on disk are newer than those in the archive, so restoring the archived ones would
  // undo edits made while the roll was offline.
  auto records = [](const std::string& rel) { return rel == "roll.json" || rel.rfind("frames/", 0) == 0; };
  auto prog = [&](int done, int, const std::string&) {
    if (progress) progress(done);
  };
  if (!info.pack) {
    archive::RestoreFiles(info.archive, rollDir,
                          [&](const std::string& rel) {
                            if (records(rel)) return false;
                            return all || wanted.count(rel) > 0 || rel.rfind("flat/", 0) == 0;
                          },
                          prog);
    return;
  }
  if (all) {
    archive::RestoreFiles(info.archive, rollDir, [&](const std::string& rel) { return !records(rel); }, prog);
    // Set only after the pack file is back, so the roll is never called packed without it.
    Lib->SetPacked(rollId, info.pack);
    return;
  }
  // Some frames of a packed roll: their sources come out of the pack file,
  // restored into a temporary folder of the roll first.
  std::random_device rd;
  // The random suffix keeps this folder apart from one left behind by an interrupted run.
  const std::string tmp = rollDir + "/.unpack-" + fmt::format("{:08x}", rd());
  base::MkdirAll(tmp, 0755);
  // A destructor removes the folder on every way out, including an exception from one of the
  // restores below.
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{tmp};
  archive::RestoreFiles(info.archive, rollDir, [](const std::string& rel) { return rel.rfind("flat/", 0) == 0; }, {});
  archive::RestoreFiles(info.archive, tmp, [](const std::string& rel) { return rel == "raw.korvanel.tar"; }, {});
  // The order matters: the pack file must have been extracted before it can be read as an archive
  // itself. Its entries carry the same "raw/" paths as wanted. Progress is reported for this step
  // only, the one that yields the requested files.
  archive::RestoreFiles(tmp + "/raw.korvanel.tar", rollDir,
                        [&](const std::string& rel) { return wanted.count(rel) > 0; }, prog);
}

void App::autoOffline() {
  int days;
  {
    // The setting is copied, so cfgMu isn't held during archiving, which may take long and reads
    // the configuration itself through offlineDir.
    std::lock_guard lock(cfgMu);
    days = Cfg.Offline.Days;
  }
  // Zero or a negative number of days turns automatic archiving off.
  if (days <= 0) return;
  try {
    archiveReady(offlineDir());
  } catch (const base::Error&) {
    // A missing drive is normal here, so the run ends quietly and creates no failed jobs.
    return;
  }
  for (const auto& r : Lib->Rolls()) {
    if (Ctx().Err()) return;
    if (r.frames == 0) continue;
    // Skips a roll only when all its frames are offline. One with frames added since then is taken
    // again.
    if (Lib->Offline(r.id) && int64_t(Lib->OfflineFrames(r.id).size()) == r.frames) continue;
    // The days are widened before the multiplication so that a large setting can't overflow an
    // int; 30 days are 720 hours.
    if (Clock().Now().Sub(Lib->IdleSince(r.id)) < std::chrono::hours(24 * int64_t(days))) continue;
    try {
      moveOfflineTo(r.id, "");
    } catch (const base::Error& e) {
      // One roll's failure is logged and the remaining rolls still get their turn.
      base::Logf("archive %s: %v", r.id, e);
    }
  }
}

namespace {

struct OfflineBody {
  std::string dir;
  static const json::Record<OfflineBody>& JSONRecord() {
    static const json::Record<OfflineBody> r("OfflineBody", {json::Field("dir", &OfflineBody::dir)});
    return r;
  }
};

struct BringBackBody {
  std::vector<std::string> frames;
  static const json::Record<BringBackBody>& JSONRecord() {
    static const json::Record<BringBackBody> r("BringBackBody", {json::Field("frames", &BringBackBody::frames)});
    return r;
  }
};

struct FilmAreaReply {
  imgproc::Rect filmArea;
  static const json::Record<FilmAreaReply>& JSONRecord() {
    static const json::Record<FilmAreaReply> r("FilmAreaReply", {json::Field("filmArea", &FilmAreaReply::filmArea)});
    return r;
  }
};

// Makes the body optional: an absent or malformed one counts as empty, which means the default
// folder for offline and all frames for bringback. dst is reset because the failed read may have
// filled part of it.
template <class T>
void readLoose(http::Request& r, T& dst) {
  try {
    readBody(r, dst);
  } catch (const base::Error&) {
    dst = T{};
  }
}

// When it returns nothing, the 404 has already been sent, so the caller has to return without
// writing.
std::optional<library::Frame> frameOf(App& a, http::Reply& w, http::Request& r) {
  auto f = a.Lib->Frame(r.PathValue("id"));
  if (!f) fail(w, 404, "no such frame");
  return f;
}

}  // namespace

void offlineRoutes(App& a, const Handle& handle) {
  handle("POST /api/rolls/{id}/offline", [&a](http::Reply& w, http::Request& r) {
    auto roll = a.Lib->Roll(r.PathValue("id"));
    if (!roll) return fail(w, 404, "no such roll");
    OfflineBody b;
    readLoose(r, b);
    std::string dir = b.dir.empty() ? a.offlineDir() : b.dir;
    try {
      // Checked before the task starts so that the user gets a 409 at once; after that, a failure
      // appears only in the job. Rolls that are already offline pass, as in moveOfflineTo.
      a.archiveReady(dir);
    } catch (const base::Error& e) {
      if (!a.Lib->Offline(roll->id)) return fail(w, 409, e);
    }
    std::string id = roll->id;
    // id and dir are copied into the task, because it runs on after this handler and its local
    // variables are gone.
    a.spawn([&a, id, dir] {
      survive([&] {
        try {
          a.moveOfflineTo(id, dir);
        } catch (const base::Error&) {
          // Shown in the job.
        }
      });
    });
    // The reply means that the work was started, not that it is done.
    writeJSON(w, okReply);
  });

  handle("POST /api/rolls/{id}/bringback", [&a](http::Reply& w, http::Request& r) {
    auto roll = a.Lib->Roll(r.PathValue("id"));
    if (!roll) return fail(w, 404, "no such roll");
    auto info = a.Lib->Offline(roll->id);
    if (!info) return fail(w, 409, "this roll isn't archived");
    if (!base::Exists(info->archive)) {
      return fail(w, 409, fmt::format("the archive {} isn't reachable: connect its drive first", info->archive));
    }
    a.Lib->Touch(roll->id);
    BringBackBody b;
    readLoose(r, b);
    std::optional<std::vector<std::string>> frames;
    // An empty list leaves frames unset, which bringBack takes as all offline frames.
    if (!b.frames.empty()) frames = b.frames;
    std::string id = roll->id;
    a.spawn([&a, id, frames] {
      survive([&] {
        try {
          a.bringBack(id, frames);
        } catch (const base::Error&) {
          // Shown in the job.
        }
      });
    });
    writeJSON(w, okReply);
  });

  handle("GET /api/frames/{id}/view", [&a](http::Reply& w, http::Request& r) {
    auto f = frameOf(a, w, r);
    if (!f) return;
    // True means that the stored preview has been sent and the response is complete.
    if (servePreview(a, w, Preview::view, *f)) return;
    std::string bytes;
    try {
      // The same width and colour space as the view makePreviews stores, so a frame looks alike
      // before and after it goes offline.
      bytes = a.Cache().RenderJPEG(1280, "srgb", *f);
    } catch (const std::exception& e) {
      return fail(w, 500, e);
    }
    w.Header().Set("Content-Type", "image/jpeg");
    w.Write(bytes);
  });

  handle("POST /api/frames/{id}/filmarea", [&a](http::Reply& w, http::Request& r) {
    auto f = frameOf(a, w, r);
    if (!f) return;
    // The measurement needs a proxy made from the sources, and the small previews are no
    // substitute for it.
    if (f->offline) return fail(w, 409, "archived: bring the frame back first");
    imgproc::RGBPtr proxy;
    try {
      proxy = a.Cache().Proxy(*f).first;
    } catch (const std::exception& e) {
      return fail(w, 500, e);
    }
    writeJSON(w, FilmAreaReply{neg::MeasureFilmArea(proxy, f->params)});
  });
}

}  // namespace pelorin::server
