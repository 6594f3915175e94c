/*
 * Turns files that appear in a watched folder into frames and answers /api/watch. startWatch
 * records what is already there and returns a stop signal; watchTick, called repeatedly with that
 * signal, moves files from pending_ to seen_ as they settle and are imported through the injected
 * function. Every change of settings makes a new signal id, so a look begun with an old one ends
 * at its next id check. A POST checks the settings, saves them and restarts the watch, and both
 * methods answer with the Watcher's status.
 */
#include "server/watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "base/lower.h"
#include "http/multipart.h"
#include "http/request.h"
#include "server/app.h"
#include "server/importapi.h"
#include "server/routes.h"

namespace pelorin::server {

namespace json = base::json;

// lastAt has no OmitEmpty, so the zero time is written until something was imported, while an
// empty "last" or "error" is left out. The record is built once, on first use.
const json::Record<WatchStatus>& WatchStatus::JSONRecord() {
  static const json::Record<WatchStatus> r("WatchStatus", {
      json::Field("dir", &WatchStatus::dir),
      json::Field("on", &WatchStatus::on),
      json::Field("roll", &WatchStatus::roll),
      json::Field("imported", &WatchStatus::imported),
      json::Field("last", &WatchStatus::last, json::OmitEmpty),
      json::Field("lastAt", &WatchStatus::lastAt),
      json::Field("error", &WatchStatus::error, json::OmitEmpty),
  });
  return r;
}

namespace {

class OSWatchFS final : public WatchFS {
 public:
  bool statDir(const std::string& dir) override {
    struct stat st;
    return ::stat(dir.c_str(), &st) == 0;
  }

  std::vector<std::string> regularFiles(const std::string& dir) override {
    std::vector<std::string> out;
    // closedir runs on every way out, and is not called when opendir gave null.
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    if (!d) return out;
    while (const dirent* e = readdir(d.get())) {
      std::string name = e->d_name;
      if (e->d_type == DT_REG) {
        out.push_back(std::move(name));
        continue;
      }
      // Links (and file systems that do not tell the type) are followed:
      // a link to a regular file is a regular file here.
      if (e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) continue;
      struct stat st;
      // Flag 0 makes fstatat follow links, and the name is resolved against the open folder. A
      // broken link fails here and is left out.
      if (fstatat(dirfd(d.get()), e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode)) out.push_back(std::move(name));
    }
    return out;
  }

  std::optional<Stat> stat(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return Stat{static_cast<int64_t>(st.st_size), base::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
  }

  // The qualifier is needed: a plain canOpen would call this method again without end.
  bool canOpen(const std::string& path) override { return server::canOpen(path); }
};

std::string baseName(const std::string& path) { return http::BaseName(path); }

}  // namespace

WatchFS& RealWatchFS() {
  static OSWatchFS fs;
  return fs;
}

bool canOpen(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::vector<std::string> watchFiles(WatchFS& fs, const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& name : fs.regularFiles(dir)) {
    if (name.empty() || name[0] == '.' || !isImportable(name)) continue;
    out.push_back(dir + "/" + name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The raw file and its picture must give the same stem for pairing: "/d/IMG_1.CR2" and
// "/d/img_1.jpg" match. The folder is lower-cased too, which does no harm as the compared paths
// share it.
std::string stemOf(std::string_view path) { return base::ToLower(path.substr(0, path.size() - extOf(path).size())); }

Watcher::Watcher(base::Clock& clock, WatchFS& fs, ImportFn import, SendFn send)
    : clock_(clock), fs_(fs), import_(std::move(import)), send_(std::move(send)) {}

std::optional<WatchStop> Watcher::startWatch(const WatchConfig& cfg, const base::Context& parent) {
  std::optional<WatchStop> stop;
  {
    std::lock_guard lock(mu_);
    // The old signal is ended first, also when the new settings switch watching off.
    if (current_ != 0) {
      cancel_();
      cancel_ = nullptr;
      current_ = 0;
    }
    st_.dir = cfg.Dir;
    st_.on = cfg.On;
    st_.roll = cfg.Roll;
    st_.error.clear();
    if (cfg.On && !cfg.Dir.empty()) {
      seen_.clear();
      pending_.clear();
      // Files already in the folder go straight into seen_, so only later arrivals become
      // candidates.
      for (auto& p : watchFiles(fs_, cfg.Dir)) seen_.insert(std::move(p));
      auto [ctx, cancel] = base::WithCancel(parent);
      cancel_ = cancel;
      // Ids only count up and start at 1, so an old signal never matches a new one and 0 can mean
      // none.
      current_ = ++lastId_;
      stop = WatchStop{ctx, current_};
    }
  }
  // Outside the lock, because pushWatch takes mu_ again and the mutex is not recursive.
  pushWatch();
  return stop;
}

void Watcher::stop() {
  std::lock_guard lock(mu_);
  if (current_ == 0) return;
  cancel_();
  cancel_ = nullptr;
  current_ = 0;
}

void Watcher::watchTick(const WatchConfig& cfg, const WatchStop& stop) {
  // 1. A folder that cannot be examined: say so and look again next time.
  if (!fs_.statDir(cfg.Dir)) {
    {
      std::lock_guard lock(mu_);
      if (stop.id != current_) return;
      st_.error = "the folder isn't there: " + cfg.Dir;
    }
    pushWatch();
    return;
  }

  // 2-4. Note every file's size and time; collect the ready ones.
  const base::Time now = clock_.Now();
  std::vector<std::string> ready;
  {
    std::lock_guard lock(mu_);
    // The lock was free during the folder check, so the signal may have been replaced since.
    if (stop.id != current_) return;
    for (const auto& p : watchFiles(fs_, cfg.Dir)) {
      if (seen_.count(p) > 0) continue;
      const auto s = fs_.stat(p);
      if (!s) continue;
      auto it = pending_.find(p);
      // A new file or any change starts the wait again. With a look every second, a file first
      // noted at 0 s has waited 1 s at the next look, too short for 1.5 s, and is ready at 2 s if
      // unchanged.
      if (it == pending_.end() || it->second.size != s->size || !it->second.mod.Equal(s->mod)) {
        pending_[p] = Cand{s->size, s->mod, now};
        continue;
      }
      // The open comes last, so files still being written are not touched. One that cannot be
      // opened stays pending and is tried at the next look.
      if (s->size > 0 && now.Sub(it->second.since) >= kWatchSettle && fs_.canOpen(p)) ready.push_back(p);
    }
  }
  if (ready.empty()) return;

  // 5. The stems of pending camera raw files.
  std::set<std::string> rawStems;
  {
    std::lock_guard lock(mu_);
    // Takes all pending raw files, not just the ready ones, so a finished JPEG also waits for a
    // raw file still being written.
    for (const auto& [p, c] : pending_) {
      if (isRawExt(p)) rawStems.insert(stemOf(p));
    }
  }

  // 6. Import in listing order; a picture whose raw file is pending waits,
  // one whose raw file is done is skipped.
  for (const auto& p : ready) {
    const std::string stem = stemOf(p);
    const bool raw = isRawExt(p);
    if (!raw && rawStems.count(stem) > 0) {
      std::lock_guard lock(mu_);
      if (seen_.count(p) > 0) continue;
      bool rawWaiting = false;
      // Sorted order puts A.JPG before A.NEF. When both are ready, the JPEG is passed over here
      // and stays pending; the raw import that follows then marks it as seen.
      for (const auto& [q, c] : pending_) {
        if (isRawExt(q) && stemOf(q) == stem && seen_.count(q) == 0) rawWaiting = true;
      }
      if (!rawWaiting) {
        seen_.insert(p);
        pending_.erase(p);
      }
      continue;
    }
    {
      // A companion skipped by an import earlier in this look.
      std::lock_guard lock(mu_);
      if (seen_.count(p) > 0) continue;
    }
    std::optional<std::string> failure;
    try {
      // Called without the lock, so status() can answer during a long copy.
      import_(cfg, p);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    {
      std::lock_guard lock(mu_);
      // Done for success and failure alike, which is what prevents a second try.
      seen_.insert(p);
      pending_.erase(p);
      if (failure) {
        st_.error = base::Sprintf("%s: %v", baseName(p), *failure);
      } else {
        ++st_.imported;
        st_.last = baseName(p);
        st_.lastAt = clock_.Now();
        st_.error.clear();
        if (raw) {
          for (auto it = pending_.begin(); it != pending_.end();) {
            if (!isRawExt(it->first) && stemOf(it->first) == stem) {
              // The path is copied into seen_ before erase destroys the entry; erase returns the
              // next position, so the loop goes on safely.
              seen_.insert(it->first);
              it = pending_.erase(it);
            } else {
              ++it;
            }
          }
        }
      }
    }
    pushWatch();
  }
}

void Watcher::pushWatch() {
  // An empty send function is allowed. status() returns a copy, so the receiver runs without the
  // lock.
  if (send_) send_(status());
}

WatchStatus Watcher::status() {
  std::lock_guard lock(mu_);
  return st_;
}

void Watcher::resetImported() {
  std::lock_guard lock(mu_);
  st_.imported = 0;
}

// ----- The App's side: importing and the route -----

void watchImport(App& a, const WatchConfig& cfg, const std::string& path) {
  // The roll was checked when the settings were saved but may have been deleted since. The text
  // ends up in the status error.
  if (!a.Lib->Roll(cfg.Roll)) {
    throw base::Error("the roll new captures go to no longer exists: pick one in the Capture panel");
  }
  library::NamedData file;
  file.Name = baseName(path);
  file.Path = path;
  const library::Frame f = a.Lib->AddFrame(cfg.Roll, "import", {file});
  a.Ingest(f.id);
  base::Logf("watch folder: %s -> %s", file.Name, f.id);
}

namespace {

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void hWatch(App& a, http::Reply& w, http::Request& r) {
  if (r.method == "POST") {
    WatchConfig body;
    try {
      readBody(r, body);
    } catch (const base::Error& e) {
      fail(w, 400, e);
      return;
    }
    body.Dir = std::string(base::TrimSpace(body.Dir));
    // Only switching on is checked, so watching can be switched off even after the folder or roll
    // has gone.
    if (body.On) {
      if (body.Dir.empty()) {
        fail(w, 400, "choose the folder your camera's tethering app saves to");
        return;
      }
      if (!isDir(body.Dir)) {
        fail(w, 400, base::Sprintf("%s isn't a folder", body.Dir));
        return;
      }
      if (!a.Lib->Roll(body.Roll)) {
        fail(w, 400, "pick the roll new captures go to");
        return;
      }
    }
    std::optional<base::Error> saveErr;
    {
      std::lock_guard lock(a.cfgMu);
      a.Cfg.Watch = body;
      try {
        a.Cfg.Save();
      } catch (const base::Error& e) {
        saveErr = e;
      }
    }
    if (saveErr) {
      fail(w, 500, *saveErr);
      return;
    }
    // Reset before the restart, so a status sent from there on already shows 0. A POST that leaves
    // watching on keeps the count.
    if (!body.On) a.Watch().resetImported();
    a.startWatch();
  }
  writeJSON(w, a.Watch().status());
}

}  // namespace

void watchRoutes(App& a, const Handle& handle) {
  // The handlers hold a reference to the App, which must outlive them.
  handle("GET /api/watch", [&a](http::Reply& w, http::Request& r) { hWatch(a, w, r); });
  handle("POST /api/watch", [&a](http::Reply& w, http::Request& r) { hWatch(a, w, r); });
}

}  // namespace pelorin::server
