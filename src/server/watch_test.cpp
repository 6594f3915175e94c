/*
 * Exercises the folder watcher at two levels. The lower tests drive a Watcher by hand: Rig gives
 * it an in-memory folder and a fake clock, startWatch returns the stop handle that a look needs,
 * and tick() alternates one look with one second of fake time, so settling times come out exact.
 * The route tests send requests to a whole application over a real temporary folder, where the
 * app's own worker looks and the test only moves the clock. At both levels the watcher has to be
 * started before a file is added that should be imported, since files present at the start are
 * skipped.
 */
#include "server/watch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/format.h"
#include "base/testing/testutil.h"
#include "server/testing/apitest.h"

namespace pelorin::server {
namespace {

using namespace std::chrono_literals;
using testutil::TempDir;

// A folder in memory. Files have a size, a modification time (seconds),
// and may be unopenable or not regular.
class FakeFS final : public WatchFS {
 public:
  // The defaults describe a regular, openable but empty file. That is enough for the listing
  // tests; an import test must set a size, because an empty file stays pending.
  struct File {
    int64_t size = 0;
    int64_t mod = 0;
    bool regular = true;
    bool openable = true;
    // The name is still listed while stat() finds nothing, as when a file is deleted between the
    // two calls.
    bool statFails = false;
  };
  std::string dir = "/cap";
  // Clearing this hides the folder but keeps the files map, so a test can take the folder away and
  // bring it back with its contents.
  bool dirThere = true;
  std::map<std::string, File> files;  // by name within dir

  bool statDir(const std::string& d) override { return d == dir && dirThere; }
  // Returns bare names, without the folder, in the byte order of the map's keys. A missing folder
  // gives an empty list, not an error.
  std::vector<std::string> regularFiles(const std::string& d) override {
    std::vector<std::string> out;
    if (d != dir || !dirThere) return out;
    for (const auto& [name, f] : files) {
      if (f.regular) out.push_back(name);
    }
    return out;
  }
  std::optional<Stat> stat(const std::string& path) override {
    // Cuts the folder and its slash: "/cap/a.jpg" loses 5 characters and becomes the key "a.jpg".
    // The path must lie under dir, as substr throws when the start is past the end.
    auto it = files.find(path.substr(dir.size() + 1));
    if (it == files.end() || it->second.statFails) return std::nullopt;
    return Stat{it->second.size, base::Time::FromUnix(it->second.mod, 0)};
  }
  bool canOpen(const std::string& path) override {
    auto it = files.find(path.substr(dir.size() + 1));
    return it != files.end() && it->second.openable;
  }
};

// A watcher over a FakeFS and a FakeClock; imports are recorded by file
// name and may be made to fail.
struct Rig {
  // Member order matters: the clock, the folder and the recording fields are built before the
  // Watcher that refers to them, and cfg reads fs.dir. The callbacks capture this, so a Rig must
  // stay where it was built.
  base::FakeClock clock;
  FakeFS fs;
  std::vector<std::string> imported;
  std::vector<WatchStatus> sent;
  std::string failWith;  // non-empty: every import throws this
  Watcher w{clock, fs,
            [this](const WatchConfig&, const std::string& path) {
              // Throwing before the push keeps failed attempts out of imported, which therefore
              // lists successes only.
              if (!failWith.empty()) throw base::Error(failWith);
              imported.push_back(path.substr(fs.dir.size() + 1));
            },
            [this](const WatchStatus& st) { sent.push_back(st); }};
  WatchConfig cfg{fs.dir, true, "r1"};
  WatchStop stop;

  // Can be called again to restart; stop then holds the newest handle. A failed ASSERT leaves only
  // this function, not the calling test.
  void start() {
    auto s = w.startWatch(cfg, base::Background());
    ASSERT_TRUE(s.has_value());
    stop = *s;
  }
  // One look, then the clock moves one second on, as the worker does.
  void tick() {
    // The look comes before the step, so the first tick after start() sees the folder at second 0
    // and the n-th at second n-1.
    w.watchTick(cfg, stop);
    clock.Advance(1s);
  }
  void ticks(int n) {
    for (int i = 0; i < n; ++i) tick();
  }
  int64_t nowSec() { return clock.Now().Unix(); }
};

TEST(WatchFiles, KeepsImportableRegularFilesInByteOrder) {
  FakeFS fs;
  // Mixes what must be kept (any letter case of a known extension) with what must be dropped: a
  // dot file, a foreign extension, a non-regular entry and a name without an extension.
  fs.files = {{"b.JPG", {}}, {"A.cr3", {}}, {".hidden.jpg", {}}, {"notes.txt", {}}, {"a.jpeg", {}},
              {"sub.jpg", {.regular = false}}, {"noext", {}}, {"c.Png", {}}};
  // Byte order puts capitals first: "A" (0x41) comes before "a" (0x61), so A.cr3 leads a.jpeg.
  EXPECT_EQ(watchFiles(fs, "/cap"),
            (std::vector<std::string>{"/cap/A.cr3", "/cap/a.jpeg", "/cap/b.JPG", "/cap/c.Png"}));
  fs.dirThere = false;
  EXPECT_TRUE(watchFiles(fs, "/cap").empty());
}

TEST(WatchFiles, RealFolderListsRegularFilesAndLinksToThemOnly) {
  TempDir dir;
  testutil::writeFile(dir / "a.jpg", "x");
  testutil::writeFile(dir / ".b.jpg", "x");
  // A folder with an image extension must neither be listed itself nor be descended into, hence
  // the file inside it.
  ASSERT_EQ(mkdir((dir / "sub.jpg").c_str(), 0755), 0);
  testutil::writeFile(dir / "sub.jpg/inner.jpg", "x");
  ASSERT_EQ(mkfifo((dir / "pipe.jpg").c_str(), 0644), 0);
  ASSERT_EQ(symlink((dir / "a.jpg").c_str(), (dir / "link.jpg").c_str()), 0);
  // The link's target doesn't exist, so following it finds no regular file; link.jpg above leads
  // to one and is kept.
  ASSERT_EQ(symlink((dir / "gone").c_str(), (dir / "dangling.jpg").c_str()), 0);
  EXPECT_EQ(watchFiles(RealWatchFS(), dir.path()),
            (std::vector<std::string>{dir / "a.jpg", dir / "link.jpg"}));
  EXPECT_TRUE(watchFiles(RealWatchFS(), dir / "missing").empty());
}

TEST(WatchFiles, CanOpenNeverBlocksOnAFIFO) {
  TempDir dir;
  // Opening a FIFO for reading normally waits until someone opens it for writing, and nobody does
  // here. A blocking open would hang the test.
  ASSERT_EQ(mkfifo((dir / "x.jpg").c_str(), 0644), 0);
  canOpen(dir / "x.jpg");  // returns at all: the point of the test
  testutil::writeFile(dir / "y.jpg", "x");
  EXPECT_TRUE(canOpen(dir / "y.jpg"));
  EXPECT_FALSE(canOpen(dir / "missing.jpg"));
}

TEST(StemOf, DropsTheExtensionAndLowerCases) {
  // The whole path is lower-cased, folders included, so a raw file and its JPEG get the same stem
  // whatever their case.
  EXPECT_EQ(stemOf("/a/B/IMG_01.CR3"), "/a/b/img_01");
  // A dot in a folder name doesn't count as the start of an extension.
  EXPECT_EQ(stemOf("/a/x.y/noext"), "/a/x.y/noext");
  // Just the last extension goes, so "img.tar" keeps its inner dot.
  EXPECT_EQ(stemOf("img.tar.JPG"), "img.tar");
}

TEST(Watch, AFileWrittenInChunksIsImportedOnceAfterItSettles) {
  Rig r;
  r.start();
  // Four writes one second apart (0 s .. 3 s); the file then stays.
  int64_t lastWrite = 0;
  for (int i = 1; i <= 4; ++i) {
    // Both size and time change before each look, so every look finds a file that is still being
    // written.
    r.fs.files["shot.jpg"] = {.size = 1000 * i, .mod = r.nowSec()};
    lastWrite = r.nowSec();
    r.tick();
    EXPECT_TRUE(r.imported.empty());
  }
  int64_t importedAt = 0;
  // Bounded to five looks: if the import never comes, the assertion below fails instead of the
  // loop running forever.
  for (int i = 0; i < 5 && r.imported.empty(); ++i) {
    // Read before the tick, because tick() moves the clock on after its look.
    importedAt = r.nowSec();
    r.tick();
  }
  ASSERT_EQ(r.imported, std::vector<std::string>{"shot.jpg"});
  const int64_t after = importedAt - lastWrite;
  // Both times are whole seconds, so the two bounds admit just one value, 2: the last write is at
  // second 3 and the import at second 5.
  EXPECT_GE(after, 1.5) << "imported too early";
  EXPECT_LE(after, 2.5) << "imported too late";
  r.ticks(5);
  EXPECT_EQ(r.imported.size(), 1u) << "imported once";
  WatchStatus st = r.w.status();
  EXPECT_EQ(st.imported, 1);
  EXPECT_EQ(st.last, "shot.jpg");
  EXPECT_EQ(st.lastAt.Unix(), importedAt);
  // The last status pushed to the callback must equal the one that status() returns.
  EXPECT_EQ(r.sent.back(), st);
}

TEST(Watch, RawIsPreferredOverItsJPEGInAnyCase) {
  struct Case {
    std::string raw, jpg;
  };
  // The pairs put the raw file first in byte order in some cases (IMG_1.CR3) and the companion
  // first in others (IMG_1.jpg before img_1.nef), so the preference can't rest on listing order.
  for (const Case& c : {Case{"IMG_1.CR3", "IMG_1.JPG"}, Case{"img_1.nef", "IMG_1.jpg"}, Case{"Z.dng", "z.JPEG"},
                        Case{"a.ARW", "A.heic"}}) {
    SCOPED_TRACE(c.raw + " + " + c.jpg);
    Rig r;
    r.start();
    r.fs.files[c.raw] = {.size = 50, .mod = 1};
    r.fs.files[c.jpg] = {.size = 10, .mod = 1};
    r.ticks(6);
    EXPECT_EQ(r.imported, std::vector<std::string>{c.raw});
    EXPECT_EQ(r.w.status().imported, 1);
    // The skipped companion sends no status of its own.
    size_t statuses = r.sent.size();
    r.ticks(3);
    EXPECT_EQ(r.sent.size(), statuses);
  }
}

TEST(Watch, AJPEGWaitsForItsRawStillBeingWritten) {
  Rig r;
  r.start();
  // The JPEG is complete from the first look on, so nothing but the unfinished raw file holds it
  // back.
  r.fs.files["p.jpg"] = {.size = 10, .mod = 1};
  r.fs.files["p.raf"] = {.size = 1, .mod = r.nowSec()};
  for (int i = 0; i < 6; ++i) {  // the raw file keeps growing
    r.fs.files["p.raf"] = {.size = 1 + i, .mod = r.nowSec()};
    r.tick();
  }
  EXPECT_TRUE(r.imported.empty()) << "the JPEG waits";
  // The raw file was last written at second 5. These looks at seconds 6 to 9 give it time to
  // settle and be imported.
  r.ticks(4);
  EXPECT_EQ(r.imported, std::vector<std::string>{"p.raf"});
  // Further looks show that the JPEG is dropped once its raw file is in, not merely delayed.
  r.ticks(3);
  EXPECT_EQ(r.imported.size(), 1u);
}

TEST(Watch, AJPEGWhoseRawFailedIsSkipped) {
  Rig r;
  r.start();
  r.failWith = "disk full";
  r.fs.files["q.ORF"] = {.size = 5, .mod = 1};
  r.fs.files["q.jpg"] = {.size = 5, .mod = 1};
  r.ticks(5);
  EXPECT_EQ(r.w.status().error, "q.ORF: disk full");
  // With the failure lifted, an attempt on either file would now succeed and show up in imported.
  r.failWith.clear();
  r.ticks(5);
  EXPECT_TRUE(r.imported.empty()) << "neither retried nor taken instead";
}

TEST(Watch, IgnoresDotFilesOtherExtensionsAndSubfolders) {
  Rig r;
  r.start();
  r.fs.files[".x.jpg"] = {.size = 5, .mod = 1};
  r.fs.files["notes.txt"] = {.size = 5, .mod = 1};
  r.fs.files["folder.jpg"] = {.size = 5, .mod = 1, .regular = false};
  r.ticks(5);
  EXPECT_TRUE(r.imported.empty());
}

TEST(Watch, FilesPresentAtStartAreNeverImported) {
  Rig r;
  r.fs.files["old.jpg"] = {.size = 5, .mod = 1};
  r.start();
  // Same size and time as old.jpg: what separates the two is that one was there when the watcher
  // started.
  r.fs.files["new.jpg"] = {.size = 5, .mod = 1};
  r.ticks(4);
  EXPECT_EQ(r.imported, std::vector<std::string>{"new.jpg"});
}

TEST(Watch, PendingCasesStayPendingAndAreLookedAtAgain) {
  struct Case {
    std::string name;
    FakeFS::File file;
  };
  const Case cases[] = {
      {"empty", {.size = 0, .mod = 1}},
      {"unopenable", {.size = 9, .mod = 1, .openable = false}},
      {"vanishes between listing and stat", {.size = 9, .mod = 1, .statFails = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.start();
    r.fs.files["f.jpg"] = c.file;
    r.ticks(6);
    EXPECT_TRUE(r.imported.empty());
    // Waiting isn't a failure, so none of these cases may show up as an error.
    EXPECT_EQ(r.w.status().error, "");
    // Once it is fine it is imported.
    r.fs.files["f.jpg"] = {.size = 9, .mod = 2};
    // The file had been passed over in six looks; importing it now shows that a pending file isn't
    // written off.
    r.ticks(4);
    EXPECT_EQ(r.imported, std::vector<std::string>{"f.jpg"});
  }
}

TEST(Watch, AFailedImportIsNotRetriedAndIsTheStatusError) {
  Rig r;
  r.start();
  const std::string gone = "the roll new captures go to no longer exists: pick one in the Capture panel";
  r.failWith = gone;
  r.fs.files["a.jpg"] = {.size = 5, .mod = 1};
  r.ticks(4);
  EXPECT_EQ(r.w.status().error, "a.jpg: " + gone);
  // Counting the statuses sent, not just comparing the text, catches a failure that is reported
  // again on every look.
  const size_t statuses = r.sent.size();
  r.ticks(4);
  EXPECT_EQ(r.sent.size(), statuses) << "once per file";
  r.fs.files["b.jpg"] = {.size = 5, .mod = 1};
  r.ticks(4);
  EXPECT_EQ(r.w.status().error, "b.jpg: " + gone);
  // Exactly one more status: the one for b.jpg, with nothing repeated for a.jpg.
  EXPECT_EQ(r.sent.size(), statuses + 1);
  // A success clears the error.
  r.failWith.clear();
  r.fs.files["c.jpg"] = {.size = 5, .mod = 1};
  r.ticks(4);
  EXPECT_EQ(r.w.status().error, "");
  EXPECT_EQ(r.imported, std::vector<std::string>{"c.jpg"});
}

TEST(Watch, AMissingFolderIsReportedAndLookingGoesOn) {
  Rig r;
  r.start();
  r.fs.dirThere = false;
  r.ticks(2);
  EXPECT_EQ(r.w.status().error, "the folder isn't there: /cap");
  r.fs.dirThere = true;
  r.fs.files["a.jpg"] = {.size = 5, .mod = 1};
  r.ticks(4);
  EXPECT_EQ(r.imported, std::vector<std::string>{"a.jpg"});
  // The successful import has replaced the missing-folder error.
  EXPECT_EQ(r.w.status().error, "");
}

TEST(Watch, AReplacedWorkerDoesNothing) {
  Rig r;
  r.start();
  // Keeps the first handle, because start() overwrites stop. Starting again must end the earlier
  // worker's context and leave the new one running.
  const WatchStop old = r.stop;
  r.start();
  EXPECT_TRUE(old.ctx.Done());
  EXPECT_FALSE(r.stop.ctx.Done());
  r.fs.files["a.jpg"] = {.size = 5, .mod = 1};
  for (int i = 0; i < 4; ++i) {
    // Calls watchTick directly, since tick() would pass the new handle. The configuration is the
    // same, so the ended handle alone must stop the work.
    r.w.watchTick(r.cfg, old);
    r.clock.Advance(1s);
  }
  EXPECT_TRUE(r.imported.empty());
  // An outdated worker must not report either: the missing folder leaves the status error empty.
  r.fs.dirThere = false;
  r.w.watchTick(r.cfg, old);
  EXPECT_EQ(r.w.status().error, "");
}

TEST(Watch, StartingKeepsCountsClearsTheErrorAndOffStartsNoWorker) {
  Rig r;
  r.start();
  r.fs.files["a.jpg"] = {.size = 5, .mod = 1};
  r.ticks(4);
  r.fs.dirThere = false;
  r.tick();
  // Makes sure there is an error to clear; otherwise the check after the restart would prove
  // nothing.
  ASSERT_NE(r.w.status().error, "");
  r.fs.dirThere = true;
  r.start();
  WatchStatus st = r.w.status();
  EXPECT_EQ(st.imported, 1);
  EXPECT_EQ(st.last, "a.jpg");
  EXPECT_EQ(st.error, "");
  WatchConfig off = r.cfg;
  off.On = false;
  // Switching off returns no handle, so there is no worker to run, and it ends the context of the
  // previous one.
  EXPECT_FALSE(r.w.startWatch(off, base::Background()).has_value());
  EXPECT_TRUE(r.stop.ctx.Done());
  EXPECT_FALSE(r.w.status().on);
  WatchConfig noDir = r.cfg;
  noDir.Dir = "";
  // An empty folder name counts as off, even with On set.
  EXPECT_FALSE(r.w.startWatch(noDir, base::Background()).has_value());
}

TEST(Watch, NamesWithControlCharactersReachTheStatusAsText) {
  Rig r;
  r.start();
  r.failWith = "boom";
  // The name holds a line break, an escape sequence and the byte 0xFF, which can't occur in valid
  // UTF-8. The status must still become JSON without raw control characters and parse back.
  const std::string name = std::string("a\x01\n\x1b[31m\xff.jpg");
  r.fs.files[name] = {.size = 5, .mod = 1};
  r.ticks(4);
  const std::string text = base::json::Marshal(r.w.status());
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  WatchStatus back;
  base::json::Unmarshal(text, back);
  // Compares just the last 10 characters, the length of ".jpg: boom", as the odd bytes before them
  // need not come back unchanged.
  EXPECT_EQ(back.error.substr(back.error.size() - 10), ".jpg: boom");
}

TEST(WatchStatus, JSONKeysAndTheZeroTime) {
  WatchStatus st{"/d", true, "r", 0, "", {}, ""};
  // Empty last and error are left out of the JSON, while the zero count and the zero time are
  // written.
  EXPECT_EQ(base::json::Marshal(st),
            R"({"dir":"/d","on":true,"roll":"r","imported":0,"lastAt":"0001-01-01T00:00:00Z"})");
  st.last = "x.jpg";
  st.error = "e";
  st.lastAt = base::Time::Date(2026, 3, 5, 10, 0, 0, 0);
  EXPECT_EQ(base::json::Marshal(st),
            R"({"dir":"/d","on":true,"roll":"r","imported":0,"last":"x.jpg","lastAt":"2026-03-05T10:00:00Z","error":"e"})");
}

}  // namespace
}  // namespace pelorin::server

// ----- Through the application: the route, the worker and the library -----

namespace pelorin::server {
namespace {

// The clock is declared before env because the application keeps a pointer to it: members are
// destroyed in reverse, so the clock outlives the application.
struct AppRig {
  base::FakeClock clock;
  std::unique_ptr<apitest::FakeEnv> env;
  TempDir folder;
  AppRig() {
    Seams seams;
    seams.clock = &clock;
    env = std::make_unique<apitest::FakeEnv>("Watched", std::move(seams));
  }
  apitest::Fixture& fx() { return *env->fx; }
  http::Recorder post(const std::string& body) { return fx().call("POST", "/api/watch", body); }
  WatchStatus get() {
    WatchStatus st;
    base::json::Unmarshal(fx().call("GET", "/api/watch").BodyText(), st);
    return st;
  }
  std::string on() {
    // The blanks around the folder are deliberate: the route has to trim them. The path is pasted
    // in unescaped, so it must hold no quotes or backslashes.
    return base::Sprintf(R"({"dir":" %s ","on":true,"roll":"%s"})", folder.path(), env->rollId);
  }
  // Every worker (eight) waits on its timer again; with the two backup
  // runners' tickers, ten timers.
  void settle() { clock.BlockUntilTimers(10); }
  // Settling before each step makes sure the workers are waiting when the clock moves, so none
  // misses a second. The final settle lets the work set off by the last step finish before the
  // test checks it.
  void seconds(int n) {
    for (int i = 0; i < n; ++i) {
      settle();
      clock.Advance(1s);
    }
    settle();
  }
  size_t frames() { return env->lib().Frames(env->rollId, false, 0, "", "").size(); }
};

TEST(WatchRoute, PostChecksOnlyWhenSwitchedOn) {
  AppRig r;
  testutil::writeFile(r.folder / "file.jpg", "x");
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {R"({"dir":"  ","on":true,"roll":"x"})", 400, "choose the folder your camera's tethering app saves to"},
      {base::Sprintf(R"({"dir":"%s","on":true,"roll":"x"})", r.folder / "file.jpg"), 400,
       r.folder / "file.jpg" + " isn't a folder"},
      {base::Sprintf(R"({"dir":"%s","on":true,"roll":"x"})", r.folder / "missing"), 400,
       r.folder / "missing" + " isn't a folder"},
      {base::Sprintf(R"({"dir":"%s","on":true,"roll":"nope"})", r.folder.path()), 400,
       "pick the roll new captures go to"},
      {R"({"on":)", 400, ""},
      {R"({"dir":"/nowhere","on":false,"roll":"nope"})", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto rec = r.post(c.body);
    EXPECT_EQ(rec.Code(), c.status);
    // An empty error in the table means that the message isn't compared, as for the malformed
    // JSON.
    if (!c.error.empty()) {
      EXPECT_EQ(apitest::errorOf(rec), c.error);
    }
  }
  // The last one was stored and saved.
  std::lock_guard lock(r.fx().app->cfgMu);
  // The last case names a folder and a roll that don't exist and is still accepted, because it is
  // switched off. The lock is declared after the rig, so it is released before the application is
  // torn down.
  EXPECT_EQ(r.fx().app->Cfg.Watch.Dir, "/nowhere");
  EXPECT_NE(testutil::readFile(r.fx().configPath()).find("/nowhere"), std::string::npos);
}

TEST(WatchRoute, ImportsThroughTheWorkerAndOffOnResetsAndSkips) {
  AppRig r;
  auto rec = r.post(r.on());
  ASSERT_EQ(rec.Code(), 200) << rec.BodyText();
  WatchStatus st = r.get();
  EXPECT_EQ(st.dir, r.folder.path()) << "trimmed";
  EXPECT_TRUE(st.on);
  EXPECT_EQ(r.fx().app->workersRunning(), 8u);

  testutil::writeFile(r.folder / "a.jpg", "jpeg bytes");
  r.seconds(4);
  EXPECT_EQ(r.frames(), 1u);
  st = r.get();
  EXPECT_EQ(st.imported, 1);
  EXPECT_EQ(st.last, "a.jpg");

  // Off: the count goes back to 0; a file arriving meanwhile is never taken.
  ASSERT_EQ(r.post(base::Sprintf(R"({"dir":"%s","on":false,"roll":"%s"})", r.folder.path(), r.env->rollId)).Code(),
            200);
  EXPECT_EQ(r.get().imported, 0);
  EXPECT_EQ(r.get().last, "a.jpg");
  // The worker ends on its own thread, possibly after the response, so the drop from eight to
  // seven is polled for.
  EXPECT_TRUE(testutil::eventually([&] { return r.fx().app->workersRunning() == 7u; }));
  // Written while off, so the next start finds it already there and skips it; the frame count
  // stays at the one from a.jpg.
  testutil::writeFile(r.folder / "b.jpg", "jpeg bytes");
  ASSERT_EQ(r.post(r.on()).Code(), 200);
  r.seconds(4);
  EXPECT_EQ(r.frames(), 1u);
  EXPECT_EQ(r.get().imported, 0);
}

TEST(WatchRoute, ADeletedRollFailsEachFileOnceAndAFIFOBlocksNothing) {
  AppRig r;
  ASSERT_EQ(r.post(r.on()).Code(), 200);
  ASSERT_EQ(mkfifo((r.folder / "x.jpg").c_str(), 0644), 0);
  // The roll goes away after the watcher was accepted, so the failure arises at import time and
  // not in the route's checks.
  r.env->lib().DeleteRoll(r.env->rollId);
  testutil::writeFile(r.folder / "a.jpg", "jpeg bytes");
  r.seconds(4);
  EXPECT_EQ(r.get().error,
            "a.jpg: the roll new captures go to no longer exists: pick one in the Capture panel");
  testutil::writeFile(r.folder / "b.jpg", "jpeg bytes");
  r.seconds(4);
  // The second file's own error shows that looks went on after the first failure and with the FIFO
  // still in the folder.
  EXPECT_EQ(r.get().error,
            "b.jpg: the roll new captures go to no longer exists: pick one in the Capture panel");
  EXPECT_EQ(r.fx().app->workersRunning(), 8u) << "the worker still runs";
}

}  // namespace
}  // namespace pelorin::server
