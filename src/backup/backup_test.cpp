// The runner: runs to a folder and to a drive, their status, the scheduler
// on a fake clock, and the runner's entry points used from many threads.

#include "backup/backup.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "backup/testlib_test.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/testing/testutil.h"

namespace pelorin::backup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::errorText;
using testutil::TempDir;

constexpr int64_t kT0 = 1700000000000000000;  // a library file time, ns

// A library at tmp/lib with a "cache" folder.
struct Lib {
  TempDir tmp;
  std::string root = tmp / "lib";
  Lib() { fs::create_directories(root + "/cache"); }
  void put(const std::string& rel, const std::string& bytes, int64_t t = kT0) { testlib::put(root, rel, bytes, t); }
  // n files rolls/r/NNN.jpg of a few bytes each.
  void many(int n) {
    for (int i = 0; i < n; ++i) put(base::Sprintf("rolls/r/%03d.jpg", i), base::Sprintf("frame %d", i));
  }
};

// The runner's saved manifest ("backup"), empty when there is none.
manifest manifestAt(const std::string& root) {
  std::error_code ec;
  if (!fs::exists(root + "/cache/backup-manifest.json", ec)) return {};
  return decodeManifest(testutil::readFile(root + "/cache/backup-manifest.json"));
}

Config folderCfg(const std::string& target) {
  Config c;
  c.Enabled = true;
  c.Mode = "path";
  c.TargetPath = target;
  return c;
}

// rsync's list of differences between the library and a target, with the
// walk's exclusions; empty when the target holds every file.
std::string rsyncDiff(const std::string& lib, const std::string& target) {
  return testutil::output("rsync -rn --itemize-changes --exclude='/cache/' --exclude='/trash/' "
                          "--exclude='/exports/.*/' --exclude='/.archive-*/' --exclude='*.tmp' "
                          "--exclude='*.part' --exclude='*.repair' --exclude='/.korvanel-backup.json' "
                          "--checksum " + lib + "/ " + target + "/ | grep -v '^cd' | grep -v '/$'");
}

TEST(Backup, FolderRunCopiesNewAndChangedFilesOriginalsFirst) {
  Lib lib;
  lib.put("rolls/a/raw/001.CR3", "raw a");
  lib.put("rolls/a/roll.json", "{}");
  lib.put("rolls/a/thumbs/001.jpg", "thumb");
  lib.put("rolls/b/raw/001.CR3", "raw b");
  lib.put("cache/thumb.bin", "cache");
  lib.put("trash/old.jpg", "trash");
  const std::string target = lib.tmp / "target";
  Backup b(lib.root, "backup", folderCfg(target));
  std::vector<std::string> order;
  b.OnStatus = [&](Status st) {
    if (!st.Current.empty() && (order.empty() || order.back() != st.Current)) order.push_back(st.Current);
  };
  EXPECT_EQ(b.Pending(), 4);
  b.Run(base::Background());
  EXPECT_EQ(order, (std::vector<std::string>{"rolls/a/raw/001.CR3", "rolls/b/raw/001.CR3", "rolls/a/roll.json",
                                             "rolls/a/thumbs/001.jpg"}));
  Status st = b.Status();
  EXPECT_FALSE(st.Running);
  EXPECT_EQ(st.Total, 4);
  EXPECT_EQ(st.Done, 4);
  EXPECT_EQ(st.Bytes, 17);
  EXPECT_EQ(st.DoneBytes, 17);
  EXPECT_EQ(st.Pending, 0);
  EXPECT_EQ(st.Current, "");
  EXPECT_EQ(st.LastError, "");
  EXPECT_FALSE(st.LastOK.IsZero());
  EXPECT_EQ(st.LastRun, st.LastOK);
  if (testutil::haveTool("rsync")) {
    EXPECT_EQ(rsyncDiff(lib.root, target), "");
  }
  EXPECT_FALSE(fs::exists(target + "/cache"));
  EXPECT_FALSE(fs::exists(target + "/trash"));
  // The manifest: compact, one entry per copied file.
  const std::string man = testutil::readFile(lib.root + "/cache/backup-manifest.json");
  EXPECT_EQ(man.find('\n'), std::string::npos);
  EXPECT_NE(man.find(R"("rolls/a/raw/001.CR3":{"s":5,"m":1700000000000000000})"), std::string::npos) << man;
  if (testutil::haveTool("jq")) {
    EXPECT_EQ(testutil::output("jq length " + lib.root + "/cache/backup-manifest.json"), "4\n");
  }
  // A second run copies nothing.
  EXPECT_EQ(b.Pending(), 0);
  b.Run(base::Background());
  EXPECT_EQ(b.Status().Total, 0);
  // One nanosecond later is a change.
  ASSERT_EQ(testutil::run("touch -d @1700000000.000000001 " + lib.root + "/rolls/a/roll.json"), 0);
  EXPECT_EQ(b.Pending(), 1);
  b.Run(base::Background());
  EXPECT_EQ(b.Status().Total, 1);
  // A copy deleted by hand is not copied again while the manifest holds it.
  fs::remove(target + "/rolls/a/thumbs/001.jpg");
  EXPECT_EQ(b.Pending(), 0);
}

TEST(Backup, CancelledRunKeepsWhatItCopied) {
  Lib lib;
  lib.many(40);
  Backup b(lib.root, "backup", folderCfg(lib.tmp / "target"));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  b.OnStatus = [&, cancel = cancel](Status st) {
    if (st.Done == 30) cancel();
  };
  EXPECT_EQ(errorText([&] { b.Run(ctx); }), "context canceled");
  EXPECT_EQ(b.Status().LastError, "context canceled");
  EXPECT_TRUE(b.Status().LastOK.IsZero());
  EXPECT_EQ(b.Status().Pending, 10);
  EXPECT_EQ(decodeManifest(testutil::readFile(lib.root + "/cache/backup-manifest.json")).size(), 30u);
  if (testutil::haveTool("jq")) {
    EXPECT_EQ(testutil::output("jq length " + lib.root + "/cache/backup-manifest.json"), "30\n");
  }
  EXPECT_EQ(b.Pending(), 10);
}

TEST(Backup, CheckpointEveryTwentyFiveCopies) {
  Lib lib;
  lib.many(27);
  Backup b(lib.root, "backup", folderCfg(lib.tmp / "target"));
  std::vector<size_t> seen;  // manifest size when each copy is reported
  b.OnStatus = [&](Status st) {
    if (st.Running && st.Done > static_cast<int>(seen.size())) {
      seen.push_back(manifestAt(lib.root).size());
    }
  };
  b.Run(base::Background());
  ASSERT_EQ(seen.size(), 27u);
  EXPECT_EQ(seen[23], 0u);   // nothing saved before the 25th copy
  EXPECT_EQ(seen[25], 25u);  // the checkpoint after it
  EXPECT_EQ(manifestAt(lib.root).size(), 27u);
}

TEST(Backup, ANewTargetIsFilledCompletely) {
  Lib lib;
  lib.many(3);
  Backup b(lib.root, "backup", folderCfg(lib.tmp / "one"));
  b.Run(base::Background());
  EXPECT_EQ(b.Pending(), 0);
  // Another folder: the manifest described the old one.
  b.SetConfig(folderCfg(lib.tmp / "two"));
  EXPECT_EQ(b.Pending(), 3);
  b.Run(base::Background());
  EXPECT_EQ(b.Status().Done, 3);
  if (testutil::haveTool("rsync")) {
    EXPECT_EQ(rsyncDiff(lib.root, lib.tmp / "two"), "");
  }
  // The same folder written differently is the same target.
  b.SetConfig(folderCfg(lib.tmp / "./two/"));
  EXPECT_EQ(b.Pending(), 0);
  // A damaged target record counts as another target.
  testlib::put(lib.root, "cache/backup-manifest-target.json", "garbage");
  EXPECT_EQ(b.Pending(), 3);
}

TEST(Backup, RunWithoutACacheFolderMakesNone) {
  TempDir tmp;
  testlib::put(tmp / "lib", "a.jpg", "a");
  Backup b(tmp / "lib", "backup", folderCfg(tmp / "target"));
  b.Run(base::Background());
  EXPECT_TRUE(fs::exists(tmp / "target/a.jpg"));
  EXPECT_FALSE(fs::exists(tmp / "lib/cache"));
}

TEST(Backup, EmptyPlanSucceedsWithoutConnecting) {
  Lib lib;
  Config cfg = folderCfg("");  // dial would refuse: no folder
  Backup b(lib.root, "backup", cfg);
  b.Run(base::Background());
  const Status st = b.Status();
  EXPECT_EQ(st.Total, 0);
  EXPECT_EQ(st.Bytes, 0);
  EXPECT_EQ(st.Pending, 0);
  EXPECT_FALSE(st.LastOK.IsZero());
  // With something to copy the missing folder is the failure.
  lib.put("a", "a");
  EXPECT_EQ(errorText([&] { b.Run(base::Background()); }), "backup: target path not set");
}

TEST(Backup, OutcomesInTheStatus) {
  Lib lib;
  lib.put("a", "a");
  testutil::TempDir media;
  const std::string mount = media / "media/anna/DRIVE";
  fs::create_directories(mount);
  testlib::FakeDrive drive{mount};
  Config cfg;
  cfg.Enabled = true;
  cfg.Mode = "drive";
  cfg.TargetPath = mount + "/photos";
  Backup b(lib.root, "drive-backup", cfg);
  b.SetStatForTest(drive.stat());
  b.Run(base::Background());
  const Status ok = b.Status();
  EXPECT_EQ(ok.Target, mount + "/photos");
  EXPECT_FALSE(ok.LastOK.IsZero());
  // Unplugged: offline, no error, the last success kept, no line printed.
  *drive.plugged = false;
  testing::internal::CaptureStdout();
  b.runIfEnabled(base::Background());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The error value itself, not wrapped.
  EXPECT_EQ(errorText([&] { b.Run(base::Background()); }), "backup drive not connected");
  EXPECT_TRUE(testutil::isError([&] { b.Run(base::Background()); }, ErrNotConnected));
  Status st = b.Status();
  EXPECT_TRUE(st.Offline);
  EXPECT_EQ(st.LastError, "");
  EXPECT_EQ(st.LastOK, ok.LastOK);
  EXPECT_FALSE(st.LastRun.IsZero());
  // Another failure: its text, offline cleared, the success kept, a line.
  *drive.plugged = true;
  b.SetConfig([&] {
    Config c = cfg;
    c.TargetPath = "relative";
    return c;
  }());
  testing::internal::CaptureStdout();
  b.runIfEnabled(base::Background());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "drive-backup: backup: relative is not a full path\n");
  st = b.Status();
  EXPECT_FALSE(st.Offline);
  EXPECT_EQ(st.LastError, "backup: relative is not a full path");
  EXPECT_EQ(st.LastOK, ok.LastOK);
  // Disabled: runIfEnabled does nothing, Run runs.
  Config off = cfg;
  off.Enabled = false;
  b.SetConfig(off);
  const base::Time before = b.Status().LastRun;
  b.runIfEnabled(base::Background());
  EXPECT_EQ(b.Status().LastRun, before);
  b.Run(base::Background());
  EXPECT_EQ(b.Status().LastError, "");
}

// ---- Drive runs ----

struct DriveLib : Lib {
  std::string mount = tmp / "media/anna/DRIVE";
  std::string folder = mount + "/photos";
  testlib::FakeDrive drive{mount};
  Config cfg;
  DriveLib() {
    fs::create_directories(mount);
    cfg.Enabled = true;
    cfg.Mode = "drive";
    cfg.TargetPath = folder;
    cfg.SyncOnConnect = true;
    cfg.AfterCapture = true;
  }
};

TEST(Backup, DriveRunSetsTheLibraryTimesOnEveryCopy) {
  DriveLib d;
  d.put("rolls/a/raw/001.CR3", "raw", kT0 + 123456789);
  d.put("rolls/a/roll.json", "{}", kT0 + 1);
  d.put("top.txt", "t", kT0 - 999999999);
  Backup b(d.root, "drive-backup", d.cfg);
  b.SetStatForTest(d.drive.stat());
  DriveInfo info = b.Inspect();
  EXPECT_EQ(info.Path, d.folder);
  EXPECT_TRUE(info.Online);
  EXPECT_EQ(info.Free, -1);  // not made yet
  EXPECT_EQ(info.Pending, 3);
  EXPECT_EQ(info.Bytes, 6);
  b.Run(base::Background());
  for (const char* rel : {"rolls/a/raw/001.CR3", "rolls/a/roll.json", "top.txt"}) {
    const std::string lib = d.root + "/" + rel, copy = d.folder + "/" + rel;
    EXPECT_EQ(testutil::output("stat -c '%.9Y' " + copy), testutil::output("stat -c '%.9Y' " + lib)) << rel;
  }
  EXPECT_TRUE(readMarker(d.folder));
  EXPECT_FALSE(fs::exists(d.root + "/cache/drive-backup-manifest.json"));
  info = b.Inspect();
  EXPECT_EQ(info.Pending, 0);
  EXPECT_GT(info.Free, 0);
  EXPECT_EQ(b.Pending(), 0);
  // The drive itself is the record: a copy deleted by hand comes back.
  fs::remove(d.folder + "/rolls/a/roll.json");
  EXPECT_EQ(b.Pending(), 1);
  b.Run(base::Background());
  EXPECT_EQ(b.Status().Done, 1);
  // Unplugged: Inspect shows the folder as configured, offline, no error.
  *d.drive.plugged = false;
  info = b.Inspect();
  EXPECT_EQ(info.Path, d.folder);
  EXPECT_FALSE(info.Online);
  EXPECT_EQ(info.Free, -1);
  EXPECT_EQ(info.Error, "");
  EXPECT_EQ(b.Pending(), 0);
  // Unusable folder: its error.
  Config rel = d.cfg;
  rel.TargetPath = "x";
  b.SetConfig(rel);
  EXPECT_EQ(b.Inspect().Error, "backup: x is not a full path");
  b.SetConfig(Config{});
  info = b.Inspect();
  EXPECT_EQ(info.Path, "");
  EXPECT_EQ(info.Free, -1);
  EXPECT_FALSE(info.Online);
}

TEST(Backup, DriveRunRefusesAnotherLibrarysFolder) {
  DriveLib d;
  d.put("a", "a");
  fs::create_directories(d.folder);
  writeMarker(d.folder, "/home/other/library");
  Backup b(d.root, "drive-backup", d.cfg);
  b.SetStatForTest(d.drive.stat());
  EXPECT_EQ(errorText([&] { b.Run(base::Background()); }),
            "backup: " + d.folder + " holds the backup of another library (/home/other/library)");
  EXPECT_FALSE(fs::exists(d.folder + "/a"));
}

TEST(Backup, DriveUnpluggedDuringARun) {
  DriveLib d;
  d.many(5);
  Backup b(d.root, "drive-backup", d.cfg);
  b.SetStatForTest(d.drive.stat());
  b.OnStatus = [&](Status st) {
    if (st.Current == "rolls/r/002.jpg" && d.drive.plugged->load()) {
      fs::rename(d.mount, d.mount + ".gone");  // the drive goes away
      *d.drive.plugged = false;
    }
  };
  EXPECT_EQ(errorText([&] { b.Run(base::Background()); }),
            "the drive was disconnected during the backup (at rolls/r/002.jpg)");
  EXPECT_EQ(b.Status().Done, 2);
}

// fsync and utimensat once per copy, seen by strace from outside: the test
// runs the next one in a child process under strace.
TEST(Backup, DriveCopiesAreFlushedAndTimed) {
  if (std::getenv("PELORIN_BACKUP_STRACE_CHILD") == nullptr) GTEST_SKIP() << "run by DriveRunUnderStrace";
  const std::string out = std::getenv("PELORIN_BACKUP_STRACE_CHILD");
  DriveLib d;
  d.many(7);
  Backup b(d.root, "drive-backup", d.cfg);
  b.SetStatForTest(d.drive.stat());
  b.Run(base::Background());
  EXPECT_EQ(b.Status().Done, 7);
  testutil::writeFile(out, d.folder);
}

TEST(Backup, DriveRunUnderStrace) {
  if (!testutil::haveTool("strace")) GTEST_SKIP() << "no strace";
  TempDir tmp;
  const std::string self = fs::read_symlink("/proc/self/exe");
  const std::string cmd = "PELORIN_BACKUP_STRACE_CHILD=" + tmp / "folder" + " strace -f -y -qq -o " + tmp / "trace" +
                          " -e trace=fsync,utimensat " + self +
                          " --gtest_filter=Backup.DriveCopiesAreFlushedAndTimed >/dev/null 2>&1";
  ASSERT_EQ(testutil::run(cmd), 0);
  const std::string folder = testutil::readFile(tmp / "folder");
  const std::string trace = testutil::readFile(tmp / "trace");
  int fsyncs = 0, times = 0;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("fsync(") != std::string::npos && line.find(".part>") != std::string::npos) ++fsyncs;
    if (line.find("utimensat(") != std::string::npos && line.find(folder + "/rolls/r/") != std::string::npos) ++times;
  }
  EXPECT_EQ(fsyncs, 7) << trace;
  EXPECT_EQ(times, 7) << trace;
}

// A real drive: an ext4 image mounted under media/<user>/DRIVE (root and
// loop devices needed).
struct MountedDrive {
  TempDir tmp;
  std::string mount = tmp / "media/anna/DRIVE";
  std::string image = tmp / "drive.img";
  bool mounted = false;
  std::string why;
  explicit MountedDrive(const std::string& size = "16M") {
    fs::create_directories(mount);
    if (::geteuid() != 0) {
      why = "needs root";
      return;
    }
    if (testutil::run("truncate -s " + size + " " + image + " && mkfs.ext4 -q -F " + image + " >/dev/null 2>&1") != 0) {
      why = "mkfs.ext4 failed";
      return;
    }
    mounted = testutil::run("mount -o loop " + image + " " + mount + " >/dev/null 2>&1") == 0;
    if (!mounted) why = "loop mounts don't work here";
  }
  void unmount() {
    if (mounted) testutil::run("umount " + mount);
    mounted = false;
  }
  ~MountedDrive() { unmount(); }
};

TEST(Backup, RealDriveFreeSpaceAndUnmount) {
  MountedDrive m;
  if (!m.mounted) GTEST_SKIP() << m.why;
  Lib lib;
  lib.put("rolls/a/raw/001.CR3", std::string(1 << 20, 'x'));
  Config cfg;
  cfg.Enabled = true;
  cfg.Mode = "drive";
  cfg.TargetPath = m.mount + "/photos";
  Backup b(lib.root, "drive-backup", cfg);  // the real look-up
  // 1 MB to copy, but less than 64 MiB free.
  const std::string free = base::TrimSpace(testutil::output("df -B1 --output=avail " + m.mount + " | tail -1")).data();
  EXPECT_EQ(diskFree(m.mount), std::stoll(free));
  const std::string text = errorText([&] { b.Run(base::Background()); });
  EXPECT_EQ(text, "not enough space on the drive: 1 MB to copy, " + gb(diskFree(m.mount + "/photos")) + " free");
  EXPECT_TRUE(fs::exists(m.mount + "/photos/.korvanel-backup.json"));
  EXPECT_FALSE(fs::exists(m.mount + "/photos/rolls"));
  // Unmounted: the empty mount point is a folder of the system disk.
  m.unmount();
  EXPECT_TRUE(testutil::isError([&] { b.Run(base::Background()); }, ErrNotConnected));
  EXPECT_TRUE(b.Status().Offline);
  EXPECT_TRUE(fs::is_empty(m.mount));  // nothing made
}

TEST(Backup, RealDriveWithRoom) {
  MountedDrive m("100M");
  if (!m.mounted) GTEST_SKIP() << m.why;
  Lib lib;
  lib.many(3);
  Config cfg;
  cfg.Mode = "drive";
  cfg.TargetPath = m.mount + "/photos";
  Backup b(lib.root, "drive-backup", cfg);
  b.Run(base::Background());
  EXPECT_EQ(b.Status().Done, 3);
  EXPECT_EQ(b.Pending(), 0);
}

// ---- The scheduler ----

struct Sched {
  base::FakeClock clock;
  Lib lib;
  std::unique_ptr<Backup> b;
  std::atomic<int> runs{0};  // finished runs
  std::pair<base::Context, base::CancelFunc> ctx = base::WithCancel(base::Background());

  explicit Sched(Config cfg, const StatFn& st = osStat) {
    b = std::make_unique<Backup>(lib.root, "backup", cfg, clock);
    b->SetStatForTest(st);
    b->OnStatus = [this](Status s) {
      if (!s.Running) ++runs;
    };
  }
  ~Sched() {
    ctx.second();
    b.reset();
  }
  void start() {
    b->Start(ctx.first);
    b->WaitIdleForTest();
  }
  // Moves the clock on in steps of one second, letting the scheduler
  // handle each step.
  void advance(base::Duration d) {
    for (base::Duration done{}; done < d; done += 1s) {
      clock.Advance(std::min<base::Duration>(1s, d - done));
      b->WaitIdleForTest();
    }
  }
};

Config schedCfg(const std::string& target, int interval) {
  Config c = folderCfg(target);
  c.IntervalMin = interval;
  c.AfterCapture = true;
  return c;
}

TEST(Backup, IntervalRunsWhenStrictlyMoreTimeHasPassed) {
  Sched s(schedCfg("", 60));
  s.start();
  s.advance(60min);  // exactly 60 minutes: not more
  EXPECT_EQ(s.runs, 0);
  s.advance(1min);
  EXPECT_EQ(s.runs, 1);
  s.advance(60min);
  EXPECT_EQ(s.runs, 1);
  s.advance(1min);
  EXPECT_EQ(s.runs, 2);
}

TEST(Backup, IntervalZeroNeverRunsByTime) {
  Sched s(schedCfg("", 0));
  s.start();
  s.advance(3h);
  EXPECT_EQ(s.runs, 0);
  s.b->Trigger();
  s.b->WaitIdleForTest();
  s.advance(2s);
  EXPECT_EQ(s.runs, 1);
}

TEST(Backup, CapturesLeadToOneDebouncedRun) {
  Sched s(schedCfg("", 60));
  s.start();
  s.b->CaptureHappened();
  s.advance(1s);
  s.b->CaptureHappened();
  s.advance(91s);  // tokens at 90 s and 91 s
  EXPECT_EQ(s.runs, 0);
  s.advance(1s);  // 2 s after the second token
  EXPECT_EQ(s.runs, 1);
  s.advance(10min);
  EXPECT_EQ(s.runs, 1);
  // The debounced run restarted the interval count: 93 s + 60 min is not
  // more than 60 min after it, the tick after is.
  // At 61 min 40 s more than 60 min have passed since the start but not
  // since the run at 93 s; the tick at 62 min is the first after that.
  s.advance(3700s - 693s);
  EXPECT_EQ(s.runs, 1);
  s.advance(30s);
  EXPECT_EQ(s.runs, 2);
}

TEST(Backup, CaptureWhileDisabledStartsNothing) {
  Config cfg = schedCfg("", 0);
  cfg.Enabled = false;
  Sched s(cfg);
  s.start();
  const size_t timers = s.clock.PendingTimers();
  s.b->CaptureHappened();
  EXPECT_EQ(s.clock.PendingTimers(), timers);
  cfg.Enabled = true;
  s.b->SetConfig(cfg);
  s.advance(100s);
  EXPECT_EQ(s.runs, 0);
  // Without "afterCapture" neither.
  cfg.AfterCapture = false;
  s.b->SetConfig(cfg);
  s.b->CaptureHappened();
  EXPECT_EQ(s.clock.PendingTimers(), timers);
}

TEST(Backup, TriggerQueueHoldsOneToken) {
  Sched s(schedCfg("", 0));
  // Not started: tokens collect in the queue of one.
  s.b->Trigger();
  s.b->Trigger();
  s.b->Trigger();
  s.start();
  s.advance(2s);
  EXPECT_EQ(s.runs, 1);
  s.advance(10s);
  EXPECT_EQ(s.runs, 1);
}

// Blocks runs of a runner in their first status change while a gate is
// closed, and tells when one is held there.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int held = 0;
  void hold() {
    std::unique_lock l(mu);
    ++held;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
  }
  void waitHeld(int n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return held >= n; });
  }
  void release() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(Backup, TokenDuringAScheduledRunWaits) {
  Sched s(schedCfg("", 0));
  Gate gate;
  s.b->OnStatus = [&](Status st) {
    if (st.Running && gate.held == 0) gate.hold();
    if (!st.Running) ++s.runs;
  };
  s.start();
  s.b->Trigger();
  s.b->WaitIdleForTest();
  s.clock.Advance(2s);  // the debounced run starts and is held
  gate.waitHeld(1);
  s.b->Trigger();       // arrives while the scheduler runs
  s.clock.Advance(10s); // nothing handled meanwhile
  gate.release();
  s.b->WaitIdleForTest();
  EXPECT_EQ(s.runs, 1);
  s.advance(1s);
  EXPECT_EQ(s.runs, 1);
  s.advance(1s);  // 2 s after the run ended
  EXPECT_EQ(s.runs, 2);
}

TEST(Backup, DebouncedRunRefusedWhileARouteRunCopies) {
  Sched s(schedCfg("", 0));
  Gate gate;
  s.b->OnStatus = [&](Status st) {
    if (st.Running && gate.held == 0) gate.hold();
    if (!st.Running) ++s.runs;
  };
  s.start();
  auto route = std::async(std::launch::async, [&] { s.b->Run(base::Background()); });
  gate.waitHeld(1);
  s.b->Trigger();
  s.b->WaitIdleForTest();  // the debounce is armed now
  testing::internal::CaptureStdout();
  s.advance(2s);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "backup: backup already running\n");
  gate.release();
  route.get();
  EXPECT_EQ(s.runs, 1);
  s.advance(10s);  // nothing repeats the request
  EXPECT_EQ(s.runs, 1);
}

// A drive whose look-ups the test counts.
struct CountingDrive {
  testlib::FakeDrive drive;
  std::shared_ptr<std::atomic<int>> lookups = std::make_shared<std::atomic<int>>(0);
  StatFn stat() const {
    return [inner = drive.stat(), n = lookups](const std::string& p, struct ::stat* st) {
      ++*n;
      return inner(p, st);
    };
  }
};

TEST(Backup, DriveSyncOnConnect) {
  TempDir media;
  const std::string mount = media / "media/anna/DRIVE";
  fs::create_directories(mount);
  CountingDrive cd{testlib::FakeDrive{mount}};
  Config cfg;
  cfg.Enabled = true;
  cfg.Mode = "drive";
  cfg.TargetPath = mount + "/photos";
  cfg.SyncOnConnect = true;
  Sched s(cfg, cd.stat());
  s.start();
  s.advance(59s);
  EXPECT_EQ(s.runs, 0);
  s.advance(1s);  // the first tick: present at start
  EXPECT_EQ(s.runs, 1);
  s.advance(60s);  // still there: nothing
  EXPECT_EQ(s.runs, 1);
  *cd.drive.plugged = false;
  s.advance(3min);  // absent: nothing, no lines
  EXPECT_EQ(s.runs, 0 + 1);
  *cd.drive.plugged = true;
  s.advance(60s);  // back: synced at the next tick
  EXPECT_EQ(s.runs, 2);
  s.advance(60s);
  EXPECT_EQ(s.runs, 2);
  // Disabled: the ticker does not look at the drive, and the flag keeps
  // its value: no sync when enabled again with the drive still there.
  cfg.Enabled = false;
  s.b->SetConfig(cfg);
  const int before = *cd.lookups;
  s.advance(5min);
  EXPECT_EQ(*cd.lookups, before);
  cfg.Enabled = true;
  s.b->SetConfig(cfg);
  s.advance(60s);
  EXPECT_EQ(s.runs, 2);
}

TEST(Backup, DriveWithoutSyncOnConnectFollowsTheInterval) {
  TempDir media;
  const std::string mount = media / "media/anna/DRIVE";
  fs::create_directories(mount);
  testlib::FakeDrive drive{mount};
  *drive.plugged = false;
  Config cfg;
  cfg.Enabled = true;
  cfg.Mode = "drive";
  cfg.TargetPath = mount + "/photos";
  cfg.IntervalMin = 2;
  Sched s(cfg, drive.stat());
  s.start();
  s.advance(10min);  // absent: the interval is not looked at
  EXPECT_EQ(s.runs, 0);
  *drive.plugged = true;
  s.advance(60s);  // back after more than the interval: a run
  EXPECT_EQ(s.runs, 1);
  s.advance(2min);
  EXPECT_EQ(s.runs, 1);
  s.advance(1min);
  EXPECT_EQ(s.runs, 2);
}

TEST(Backup, DestroyingARunnerCancelsPendingCaptures) {
  base::FakeClock clock;
  Lib lib;
  {
    Backup b(lib.root, "backup", schedCfg("", 0), clock);
    b.Start(base::Background());
    b.CaptureHappened();
    b.CaptureHappened();
  }
  clock.Advance(200s);  // the timers fire into nothing
  SUCCEED();
}

// ---- Threads ----

TEST(Backup, ReadersDuringARunAndARefusedScrub) {
  Lib lib;
  lib.many(60);
  Backup b(lib.root, "backup", folderCfg(lib.tmp / "target"));
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        (void)b.Status();
        (void)b.Pending();
        (void)b.Inspect();
      }
    });
  }
  std::atomic<int> refused{0};
  b.OnStatus = [&](Status st) {
    if (st.Running && st.Done == 10 && refused == 0) {
      const CheckOutcome o = b.Check(base::Background());
      if (!o.result && o.error && std::string(o.error->what()) == "a backup or a check is running; try again when it's done") {
        ++refused;
      }
      EXPECT_EQ(errorText([&] { b.Run(base::Background()); }), "backup already running");
    }
  };
  b.Run(base::Background());
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(b.Status().Done, 60);
  EXPECT_FALSE(b.Status().Checking);
}

}  // namespace
}  // namespace pelorin::backup
