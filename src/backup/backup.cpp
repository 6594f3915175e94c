/*
 * Copies new and changed library files to one target and decides when to do so. Timers, Trigger
 * and the context's end set flags in the shared Sched and wake the scheduler thread, which turns
 * them into calls of runIfEnabled and so of Run. Run claims the runner through the Running flag,
 * lets run plan and copy, then puts the outcome in the status and rethrows a failure. Folder and
 * SMB runs plan against a saved manifest, drive runs against the copies on the drive. The
 * configuration and status have one mutex, the scheduler's events another, and the code here holds
 * one at a time.
 */
#include "backup/backup.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>

#include "archive/rollarchive.h"
#include "base/file.h"
#include "base/format.h"
#include "base/path.h"

namespace pelorin::backup {

using namespace std::chrono_literals;

const base::Error ErrNotConnected = base::Error::Sentinel("backup drive not connected");

namespace {

// Free space a drive run leaves beyond what it copies: 64 MiB.
constexpr int64_t kDriveMargin = 64LL << 20;
// The manifest is saved after every 25 copies.
constexpr int kCheckpointEvery = 25;

// The error held by an exception thrown from a run: base::Error as it is,
// anything else by its text.
base::Error errorOf(const std::exception_ptr& ep) {
  // base::Error is caught first and returned as it is, so base::Is can still recognise
  // ErrNotConnected in the result.
  try {
    std::rethrow_exception(ep);
  } catch (const base::Error& e) {
    return e;
  } catch (const std::exception& e) {
    return base::Error(e.what());
  } catch (...) {
    return base::Error("unknown error");
  }
}

}  // namespace

std::string libPath(const std::string& root, const std::string& rel) { return root + "/" + rel; }

// The scheduler's inbox: filled by timers, Trigger and the context's end,
// read by the scheduler thread alone. Timer functions hold it weakly, so a
// timer that fires after the runner is gone does nothing.
struct Backup::Sched {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;       // the context ended or the runner is going
  bool token = false;      // the one-place trigger queue
  bool tick = false;       // the 60 s ticker fired (missed ticks collapse)
  bool debounced = false;  // the current debounce timer fired
  // Raised with each re-arm. A debounce callback compares it with the number it captured, so an
  // earlier timer that fires despite Stop sets nothing.
  uint64_t gen = 0;        // the current debounce timer
  base::Timer ticker, debounce;
  std::vector<base::Timer> captures;  // pending after-capture requests
  std::function<bool()> stopCtxWatch;
  bool waiting = false;  // the scheduler waits for the next event
  bool ended = false;    // the scheduler thread has returned
  std::condition_variable idle;
};

Backup::Backup(std::string root, std::string name, Config cfg, base::Clock& clock)
    : root_(std::move(root)),
      name_(std::move(name)),
      clock_(clock),
      cfg_(std::move(cfg)),
      sched_(std::make_shared<Sched>()) {}

// Sets stop and stops the timers under the lock, then joins, which waits for a run in progress.
// The context watch is moved out and called last without the lock, because its callback takes the
// same mutex.
Backup::~Backup() {
  std::function<bool()> unwatch;
  {
    std::lock_guard lock(sched_->mu);
    sched_->stop = true;
    sched_->ticker.Stop();
    sched_->debounce.Stop();
    for (auto& t : sched_->captures) t.Stop();
    sched_->captures.clear();
    unwatch = std::move(sched_->stopCtxWatch);
  }
  sched_->cv.notify_all();
  if (thread_.joinable()) thread_.join();
  if (unwatch) unwatch();
}


void Backup::Start(const base::Context& ctx) {
  auto s = sched_;
  std::weak_ptr<Sched> weak = s;
  auto unwatch = base::AfterFunc(ctx, [weak] {
    if (auto p = weak.lock()) {
      {
        std::lock_guard lock(p->mu);
        p->stop = true;
      }
      p->cv.notify_all();
    }
  });
  // The ticker: every 60 s from now, re-armed by each firing.
  struct Ticker {
    static void arm(const std::weak_ptr<Sched>& weak, base::Clock& clock) {
      base::Timer t = clock.AfterFunc(60s, [weak, &clock] {
        auto p = weak.lock();
        if (!p) return;
        {
          std::lock_guard lock(p->mu);
          if (p->stop) return;
          p->tick = true;
        }
        p->cv.notify_all();
        arm(weak, clock);
      });
      // The runner may have stopped while the timer was being made. The new timer is then stopped
      // here, as nothing else would hold it.
      if (auto p = weak.lock()) {
        std::lock_guard lock(p->mu);
        if (p->stop) {
          t.Stop();
        } else {
          p->ticker = t;
        }
      }
    }
  };
  {
    std::lock_guard lock(s->mu);
    s->stopCtxWatch = std::move(unwatch);
  }
  Ticker::arm(weak, clock_);
  thread_ = std::thread([this, ctx] { schedule(ctx); });
}

void Backup::schedule(base::Context ctx) {
  auto s = sched_;
  std::weak_ptr<Sched> weak = s;
  // The interval counts from the start of the thread, so a restart of the application does not
  // itself cause a run.
  base::Time last = clock_.Now();  // the last scheduled or debounced run
  bool seen = false;               // the drive folder resolved at the last tick
  for (;;) {
    std::unique_lock lock(s->mu);
    s->waiting = true;
    s->idle.notify_all();
    s->cv.wait(lock, [&] { return s->stop || s->token || s->debounced || s->tick; });
    s->waiting = false;
    if (s->stop) {
      s->ended = true;
      s->idle.notify_all();
      return;
    }
    // Requests come before a fired debounce and before ticks: a request that arrives together with
    // a fired debounce cancels it and starts the 2 s again.
    if (s->token) {
      // A request: (re-)arm the 2 s debounce; an earlier timer is no
      // longer waited for.
      s->token = false;
      s->debounced = false;
      s->debounce.Stop();
      const uint64_t gen = ++s->gen;
      // The timer is made without the lock, since its callback takes this mutex.
      lock.unlock();
      base::Timer t = clock_.AfterFunc(2s, [weak, gen] {
        auto p = weak.lock();
        if (!p) return;
        {
          std::lock_guard l(p->mu);
          if (p->gen != gen || p->stop) return;
          p->debounced = true;
        }
        p->cv.notify_all();
      });
      lock.lock();
      if (s->gen == gen) s->debounce = t;
      continue;
    }
    if (s->debounced) {
      s->debounced = false;
      s->debounce = base::Timer();
      lock.unlock();
      runIfEnabled(ctx);
      // Taken after the run, so the interval counts from its end, and moved on even when the run
      // failed or was skipped as disabled.
      last = clock_.Now();
      continue;
    }
    // Cleared before the work below, so that a tick arriving during a run is kept and handled
    // afterwards.
    s->tick = false;
    lock.unlock();
    Config cfg;
    {
      std::lock_guard l(mu_);
      cfg = cfg_;
    }
    if (cfg.Mode == "drive" && cfg.Enabled) {
      bool online = true;
      try {
        resolveDrive(root_, cfg.TargetPath, false, stat_);
      } catch (...) {
        online = false;
      }
      if (!online) {
        // Skips the interval check too and leaves last alone, so a drive that returns after more
        // than the interval is backed up at the next tick even without SyncOnConnect.
        seen = false;
        continue;
      }
      if (!seen && cfg.SyncOnConnect) {
        runIfEnabled(ctx);
        last = clock_.Now();
        // Set whatever the outcome: a failed sync is not repeated at each tick but waits for the
        // interval, a request or a reconnection.
        seen = true;
        continue;
      }
      seen = true;
    }
    // Strictly more than the interval: with 60 and ticks exactly on the minute, the tick at 60 min
    // does nothing and the one at 61 min runs. Zero or less turns timed runs off.
    if (cfg.IntervalMin > 0 && clock_.Now().Sub(last) > std::chrono::minutes(cfg.IntervalMin)) {
      runIfEnabled(ctx);
      last = clock_.Now();
    }
  }
}

void Backup::WaitIdleForTest() {
  std::unique_lock lock(sched_->mu);
  if (!thread_.joinable()) return;
  sched_->idle.wait(lock, [&] {
    // After the thread has returned, waiting stays false, so ended is needed to release the
    // caller.
    return sched_->ended || (sched_->waiting && !sched_->token && !sched_->tick && !sched_->debounced);
  });
}

// The run follows about 2 s later through the debounce, if the configuration is enabled by then. A
// request made before Start stays queued until the thread begins.
void Backup::Trigger() {
  {
    std::lock_guard lock(sched_->mu);
    if (sched_->stop || sched_->token) return;
    sched_->token = true;
  }
  sched_->cv.notify_all();
}

// Each capture gets its own 90 s timer. Captures at 0 s and 1 s give requests at 90 s and 91 s;
// the second re-arms the debounce, so one run starts at 93 s.
void Backup::CaptureHappened() {
  {
    std::lock_guard lock(mu_);
    if (!cfg_.Enabled || !cfg_.AfterCapture) return;
  }
  std::weak_ptr<Sched> weak = sched_;
  base::Timer t = clock_.AfterFunc(90s, [weak] {
    auto p = weak.lock();
    if (!p) return;
    {
      std::lock_guard lock(p->mu);
      if (p->stop || p->token) return;
      p->token = true;
    }
    p->cv.notify_all();
  });
  std::lock_guard lock(sched_->mu);
  if (sched_->stop) {
    t.Stop();
    return;
  }
  // Fired timers are dropped here so that the list does not grow with every capture.
  std::erase_if(sched_->captures, [](const base::Timer& x) { return x.Fired(); });
  sched_->captures.push_back(t);
}

void Backup::SetConfig(Config cfg) {
  std::lock_guard lock(mu_);
  cfg_ = std::move(cfg);
}

Status Backup::Status() const {
  std::lock_guard lock(mu_);
  return st_;
}

// The change runs under the lock and must not call methods that take it. The hook is copied and
// called after the lock is released, so it may call Status or even Run.
void Backup::update(const std::function<void(backup::Status&)>& change) {
  backup::Status copy;
  std::function<void(backup::Status)> hook;
  {
    std::lock_guard lock(mu_);
    change(st_);
    copy = st_;
    hook = OnStatus;
  }
  if (hook) hook(std::move(copy));
}

void Backup::runIfEnabled(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (!cfg_.Enabled) return;
  }
  try {
    Run(ctx);
  } catch (const base::Error& e) {
    if (base::Is(e, ErrNotConnected)) return;
    std::fputs((name_ + ": " + e.what() + "\n").c_str(), stdout);
    std::fflush(stdout);
  } catch (const std::exception& e) {
    std::fputs((name_ + ": " + e.what() + "\n").c_str(), stdout);
    std::fflush(stdout);
  }
}

// Enabled is not looked at here. Running is set without update, so the hook first hears of the run
// from inside run.
void Backup::Run(const base::Context& ctx) {
  Config cfg;
  {
    std::lock_guard lock(mu_);
    if (st_.Running || st_.Checking) throw base::Error("backup already running");
    st_.Running = true;
    cfg = cfg_;
  }
  std::exception_ptr failure;
  try {
    run(ctx, std::move(cfg));
  } catch (...) {
    failure = std::current_exception();
  }
  std::optional<base::Error> err;
  if (failure) err = errorOf(failure);
  const bool offline = err && base::Is(*err, ErrNotConnected);
  const base::Time now = clock_.Now();
  // An absent drive sets Offline and leaves LastError empty. LastOK moves only on success, so a
  // failure keeps the time of the last good run.
  update([&](backup::Status& s) {
    s.Running = false;
    s.Current.clear();
    s.LastRun = now;
    s.Offline = offline;
    s.LastError = (!err || offline) ? "" : err->Text();
    if (!err) s.LastOK = now;
  });
  // Rethrown after the status is final, so a caller that catches the failure already sees Running
  // cleared.
  if (failure) std::rethrow_exception(failure);
}

// ---- Plans, counts and the run ----

std::string Backup::manifestPath() const { return root_ + "/cache/" + name_ + "-manifest.json"; }
std::string Backup::manifestTargetPath() const { return root_ + "/cache/" + name_ + "-manifest-target.json"; }
std::string Backup::checkStatePath() const { return root_ + "/cache/" + name_ + "-check.json"; }

Backup::Plan Backup::plan(const Config& cfg) const {
  Plan p;
  // The manifest counts only for the target it was written for.
  std::string target;
  try {
    target = base::ReadFile(manifestTargetPath());
  } catch (const base::Error&) {
  }
  // A missing, unreadable or different target record leaves the manifest empty, and then every
  // library file is listed for copying.
  if (target == manifestTarget(cfg)) {
    try {
      p.man = decodeManifest(base::ReadFile(manifestPath()));
    } catch (const base::Error&) {
    }
  }
  walk(root_, [&](const std::string& rel, const entry& e) {
    p.current.emplace(rel, e);
    const auto it = p.man.find(rel);
    if (it == p.man.end() || !(it->second == e)) p.list.push_back(rel);
  });
  sortOriginalsFirst(p.list);
  return p;
}

// The manifest in the result stays empty, because the copies on the drive are the record: one
// deleted by hand is listed again.
Backup::Plan Backup::planDrive(const std::string& folder) const {
  Plan p;
  walk(root_, [&](const std::string& rel, const entry& e) {
    p.current.emplace(rel, e);
    if (!sameFile(folder + "/" + rel, e)) p.list.push_back(rel);
  });
  sortOriginalsFirst(p.list);
  return p;
}

int Backup::Pending() const {
  Config cfg;
  {
    std::lock_guard lock(mu_);
    cfg = cfg_;
  }
  if (cfg.Mode == "drive") return Inspect().Pending;
  return static_cast<int>(plan(cfg).list.size());
}

DriveInfo Backup::Inspect() const {
  Config cfg;
  {
    std::lock_guard lock(mu_);
    cfg = cfg_;
  }
  DriveInfo d;
  // -1 means that the free space is not known; run skips its space check for negative values.
  d.Free = -1;
  if (cfg.TargetPath.empty()) return d;
  std::string folder;
  try {
    folder = resolveDrive(root_, cfg.TargetPath, false, stat_);
  } catch (const base::Error& e) {
    d.Path = cfg.TargetPath;
    if (!base::Is(e, ErrNotConnected)) d.Error = e.Text();
    return d;
  }
  const Plan p = planDrive(folder);
  d.Path = folder;
  d.Online = true;
  d.Free = diskFree(folder);
  d.Pending = static_cast<int>(p.list.size());
  for (const auto& rel : p.list) d.Bytes += p.current.at(rel).Size;
  return d;
}

void Backup::saveManifest(const manifest& m, const std::string& target) const {
  // The manifest first, then the target it describes: when the second write
  // fails the next run finds the old identity and starts afresh.
  // The runner never makes the library's "cache" folder.
  if (!base::Exists(root_ + "/cache")) return;
  // A failed save is swallowed, so it does not turn a finished copy run into a failure.
  try {
    base::WriteFileAtomic(manifestPath(), encodeManifest(m), 0644);
    base::WriteFileAtomic(manifestTargetPath(), target, 0644);
  } catch (const base::Error&) {
  }
}

void Backup::run(const base::Context& ctx, Config cfg) {
  const bool drive = cfg.Mode == "drive";
  Plan p;
  if (drive) {
    // The resolved folder replaces the configured one in this run's own copy of the configuration,
    // so all later steps use it.
    cfg.TargetPath = resolveDrive(root_, cfg.TargetPath, true, stat_);
    update([&](backup::Status& s) { s.Target = cfg.TargetPath; });
    try {
      // Written before planning, so a drive that refuses writes fails the run even when there is
      // nothing to copy.
      writeMarker(cfg.TargetPath, root_);
    } catch (const base::Error& e) {
      throw base::Errorf("drive not writable: %w", e);
    }
    p = planDrive(cfg.TargetPath);
  } else {
    p = plan(cfg);
  }
  int64_t sum = 0;
  for (const auto& rel : p.list) sum += p.current.at(rel).Size;
  const int n = static_cast<int>(p.list.size());
  update([&](backup::Status& s) {
    s.Total = n;
    s.Done = 0;
    s.Bytes = sum;
    s.DoneBytes = 0;
    s.Pending = n;
  });
  // Ends as a success before dial, so an empty plan needs no reachable target.
  if (n == 0) return;
  if (drive) {
    const int64_t free = diskFree(cfg.TargetPath);
    // For 1 MiB to copy, 1048576 + 67108864 = 68157440 bytes must be free.
    if (free >= 0 && free < sum + kDriveMargin) {
      throw base::Errorf("not enough space on the drive: %s to copy, %s free", gb(sum), gb(free));
    }
  }
  const std::string target = manifestTarget(cfg);
  std::unique_ptr<remote> r = dial(cfg);
  // On every way out: the manifest saved (not for drives), then the target
  // closed.
  struct Finish {
    // Holds references, so it must be declared after the plan, the target and the connection to be
    // destroyed before them. Close's exceptions are swallowed because one leaving a destructor
    // would end the process.
    Backup& b;
    remote& r;
    const manifest& m;
    const std::string& target;
    bool drive;
    ~Finish() {
      if (!drive) b.saveManifest(m, target);
      try {
        r.Close();
      } catch (...) {
      }
    }
  } finish{*this, *r, p.man, target, drive};
  std::vector<std::string> made;
  for (int i = 0; i < n; ++i) {
    // Looked at between files; a copy already under way is finished first.
    if (const base::Error* e = ctx.Err()) throw *e;
    const std::string& rel = p.list[static_cast<size_t>(i)];
    update([&](backup::Status& s) { s.Current = rel; });
    const auto slash = rel.rfind('/');
    // "rolls/r/001.jpg" gives "rolls/r", a file at the top gives ".". Each parent is made once per
    // run.
    const std::string parent = slash == std::string::npos ? "." : rel.substr(0, slash);
    if (std::find(made.begin(), made.end(), parent) == made.end()) {
      try {
        r->MkdirAll(parent);
      } catch (const base::Error& e) {
        throw base::Errorf("mkdir %s: %w", parent, e);
      }
      made.push_back(parent);
    }
    int64_t copied = 0;
    try {
      copied = upload(*r, libPath(root_, rel), rel);
    } catch (const base::Error& e) {
      struct ::stat st {};
      // Tells a vanished drive from a fault of one file. The new error does not wrap
      // ErrNotConnected, so the status shows it as a failure and not as offline.
      if (drive && stat_(cfg.TargetPath, &st) != 0) {
        throw base::Errorf("the drive was disconnected during the backup (at %s)", rel);
      }
      throw base::Errorf("%s: %w", rel, e);
    }
    // The entry seen while planning, not a fresh look: a file that changes after that differs from
    // it at the next run and is copied again.
    const entry& cur = p.current.at(rel);
    if (drive) {
      // The copy takes the library file's time, so sameFile matches it.
      const struct ::timespec ts[2] = {{cur.MTime / 1000000000, cur.MTime % 1000000000},
                                       {cur.MTime / 1000000000, cur.MTime % 1000000000}};
      ::utimensat(AT_FDCWD, (cfg.TargetPath + "/" + rel).c_str(), ts, 0);
    }
    // Entered only after the upload succeeded, so the manifest saved by a cancelled run lists
    // finished copies alone.
    p.man[rel] = cur;
    update([&](backup::Status& s) {
      s.Done = i + 1;
      s.DoneBytes += copied;
      s.Pending = n - i - 1;
    });
    // True for i = 24, 49, 74 and so on. It comes after update, so the hook for the 25th copy
    // still sees the earlier manifest on disk.
    if (!drive && i % kCheckpointEvery == kCheckpointEvery - 1) saveManifest(p.man, target);
  }
}

void applyIntegrity(int recoveryPercent) {
  // 10 gives 0.1, 150 gives 1.0 and -5 gives 0.
  archive::Redundancy.store(std::clamp(recoveryPercent, 0, 100) / 100.0);
}

}  // namespace pelorin::backup
