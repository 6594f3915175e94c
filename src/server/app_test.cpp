/*
 * Checks how New puts an App together: which workers it starts and when they run, how it fails,
 * and which settings it applies. It then checks how library, backup and pack notifications come
 * out as hub events or as jobs. Seams passed to New replace the clock, the pass hook or the job
 * list, so timing tests move time by hand and pack tests read back recorded jobs. While workers
 * run, the clock moves only after their timers are armed, because a pass happens on another
 * thread.
 */
#include "server/app.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>

#include "archive/rollarchive.h"
#include "backup/backup.h"
#include "base/log.h"
#include "base/testing/testutil.h"
#include "camera/camera.h"

namespace pelorin::server {
namespace {

using namespace std::chrono_literals;
using testutil::eventually;
using testutil::TempDir;

Config testConfig(const TempDir& dir) {
  Config cfg = Config::Defaults();
  cfg.Library = dir / "lib";
  return cfg;
}

// Counts the passes of each worker.
class PassCounter {
 public:
  // The returned function keeps a pointer to this counter, so the counter has to outlive the App
  // that calls it. The lock is needed because workers report from their own threads while the test
  // reads.
  std::function<void(std::string_view)> hook() {
    return [this](std::string_view name) {
      std::lock_guard lock(mu_);
      ++counts_[std::string(name)];
    };
  }
  // Looking up a name that has not reported yet inserts it with 0, so "no pass so far" reads as 0.
  int operator[](const std::string& name) {
    std::lock_guard lock(mu_);
    return counts_[name];
  }
  std::map<std::string, int> all() {
    std::lock_guard lock(mu_);
    return counts_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> counts_;
};

struct WorkerCase {
  std::string name;
  base::Duration first;
  base::Duration period;
};

// For compression (first 3min, period 15min) the count must be 0 at 3min less 1ms, 1 at 3min,
// still 1 at 18min less 1ms and 2 at 18min. The 1ms steps pin both edges of the schedule.
TEST(Workers, FirstRunPeriodAndStop) {
  const WorkerCase cases[] = {
      {"integrity", 10min, 1h}, {"compression", 3min, 15min}, {"camera", 0s, 3s},
      {"scanner", 0s, 4s},      {"live", 0s, 300ms},          {"status", 500ms, 500ms},
      {"update", 60s, 24h},     {"watch", 1s, 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Config cfg = testConfig(dir);
    // The watch worker needs both the switch and a folder; without them only seven workers would
    // start and the count of 8 below would fail.
    cfg.Watch.On = true;
    cfg.Watch.Dir = dir.path();
    // The clock and the counter are declared before app, so they are destroyed after it and the
    // pointers in seams stay valid for the App's whole life.
    base::FakeClock clock;
    PassCounter passes;
    auto [ctx, cancel] = base::WithCancel(base::Background());
    Seams seams;
    seams.clock = &clock;
    seams.onPass = passes.hook();
    auto app = New(ctx, cfg, seams);
    ASSERT_EQ(app->workersRunning(), 8u);
    // Every worker waits on one timer once it has finished its pass; the
    // two backup runners' tickers make ten.
    auto settle = [&] { clock.BlockUntilTimers(10); };

    settle();
    if (c.first == 0s) {
      EXPECT_EQ(passes[c.name], 1) << "runs at once";
    } else {
      EXPECT_EQ(passes[c.name], 0);
      clock.Advance(c.first - 1ms);
      settle();
      EXPECT_EQ(passes[c.name], 0) << "not before its first run";
      clock.Advance(1ms);
      settle();
      EXPECT_EQ(passes[c.name], 1) << "first run";
    }
    clock.Advance(c.period - 1ms);
    settle();
    EXPECT_EQ(passes[c.name], 1) << "not before one period";
    clock.Advance(1ms);
    settle();
    EXPECT_EQ(passes[c.name], 2) << "after one period";

    // Cancelling the root context stops every worker without moving the
    // clock, so well within one period.
    cancel();
    EXPECT_TRUE(eventually([&] { return app->workersRunning() == 0; }));
    // Taken once no worker is left, so a pass still under way at the cancel can't change the
    // counts between the two snapshots.
    auto before = passes.all();
    // 25h is longer than the longest period in the table (24h), so a worker that was still alive
    // would come due.
    clock.Advance(25h);
    EXPECT_EQ(passes.all(), before);
  }
}

TEST(Workers, WatchFolderOnlyWhenSwitchedOnWithAFolder) {
  TempDir dir;
  base::FakeClock clock;
  // Covers each half of the condition alone: a folder without the switch, then the switch without
  // a folder. Either way the watch worker is left out of the eight.
  for (auto [on, folder] : {std::pair{false, true}, std::pair{true, false}}) {
    Config cfg = testConfig(dir);
    cfg.Watch.On = on;
    cfg.Watch.Dir = folder ? dir.path() : "";
    Seams seams;
    seams.clock = &clock;
    auto app = New(base::Background(), cfg, seams);
    EXPECT_EQ(app->workersRunning(), 7u);
  }
}

TEST(Workers, AFailingPassEndsOnlyThatWorkerAndIsLogged) {
  TempDir dir;
  std::string logPath = dir / "log";
  int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  base::SetLogOutput(fd);

  base::FakeClock clock;
  Seams seams;
  seams.clock = &clock;
  seams.onPass = [](std::string_view name) {
    if (name == "scanner") throw std::runtime_error("scanner pass blew up");
  };
  {
    auto app = New(base::Background(), testConfig(dir), seams);
    // Seven workers start, as the watch folder isn't set up. The scanner's first pass runs at once
    // and throws, which leaves six.
    EXPECT_TRUE(eventually([&] { return app->workersRunning() == 6; }));
    clock.BlockUntilTimers(8);  // six workers and the two backup tickers
    // Long enough for the camera, live and status workers to come due again after the scanner has
    // ended.
    clock.Advance(10s);
    EXPECT_EQ(app->workersRunning(), 6u) << "the others go on";
  }
  // The App went out of scope above, before the log moves back to standard error and the
  // descriptor is closed.
  base::SetLogOutput(2);
  close(fd);
  std::string log = testutil::readFile(logPath);
  EXPECT_NE(log.find("internal error: scanner pass blew up\n"), std::string::npos) << log;
}

TEST(App, LibraryThatCannotOpenIsTheOnlyFailure) {
  TempDir dir;
  testutil::writeFile(dir / "file", "x");
  Config cfg = testConfig(dir);
  cfg.Library = dir / "file";
  std::string text = testutil::errorText([&] { New(base::Background(), cfg); });
  // rfind with start 0 matches only at the very beginning, so this is a prefix test; the reason
  // after the colon is left open.
  EXPECT_EQ(text.rfind("open library " + cfg.Library + ": ", 0), 0u) << text;
}

TEST(App, ApplyIntegrityClampsThePercentage) {
  TempDir dir;
  auto app = New(base::Background(), testConfig(dir));
  // A percentage is held to 0..100 and divided by 100: -3 gives 0.0, 5 gives 0.05 and 250 gives
  // 1.0.
  for (auto [percent, share] : {std::pair{-3, 0.0}, {5, 0.05}, {250, 1.0}, {0, 0.0}, {100, 1.0}}) {
    {
      std::lock_guard lock(app->cfgMu);
      app->Cfg.Integrity.Recovery = percent;
    }
    app->applyIntegrity();
    EXPECT_DOUBLE_EQ(archive::Redundancy.load(), share) << percent;
  }
  // Redundancy is one value for the whole process, so the last case's 1.0 would otherwise carry
  // over into later tests.
  archive::Redundancy.store(0.05);
}

TEST(App, NewAppliesTheConfiguredRecovery) {
  TempDir dir;
  Config cfg = testConfig(dir);
  cfg.Integrity.Recovery = 12;
  auto app = New(base::Background(), cfg);
  EXPECT_DOUBLE_EQ(archive::Redundancy.load(), 0.12);
  archive::Redundancy.store(0.05);
}

// Pops frames from a hub queue until one matches or time runs out.
std::string waitFrame(const hub::Queue& q, std::string_view event) {
  std::string found;
  eventually([&] {
    // Frames of other events are popped and lost on the way, so callers have to wait for events in
    // the order they are sent.
    while (auto f = q->tryPop()) {
      // The newline belongs to the match: without it, waiting for "backup" would also accept a
      // "backupDrive" frame.
      if (f->rfind("event: " + std::string(event) + "\n", 0) == 0) {
        found = *f;
        return true;
      }
    }
    return false;
  });
  // Still empty when time ran out, which is why a caller can compare with "" to see whether a
  // frame came.
  return found;
}

TEST(App, LibraryChangesAndRunnerStatusBecomeEvents) {
  TempDir dir;
  auto app = New(base::Background(), testConfig(dir));
  // Subscribed before the roll is created, so that the queue exists when the event goes out.
  auto q = app->Hub().subscribe();

  library::Roll r;
  r.name = "Test roll";
  auto roll = app->Lib->CreateRoll(r);
  EXPECT_EQ(waitFrame(q, "library"), "event: library\ndata: {\"kind\":\"roll\",\"id\":\"" + roll.id + "\"}\n\n");

  // Calls the installed status hook directly, so no backup has to run.
  app->Bak->OnStatus(backup::Status{});
  EXPECT_NE(waitFrame(q, "backup").find("\"running\":false"), std::string::npos);
  app->Drive->OnStatus(backup::Status{});
  EXPECT_NE(waitFrame(q, "backupDrive"), "");
  EXPECT_EQ(app->Bak->Name(), "backup");
  EXPECT_EQ(app->Drive->Name(), "drive-backup");
  app->Hub().unsubscribe(q);
}

TEST(App, NoCameraStatus) {
  TempDir dir;
  auto app = New(base::Background(), testConfig(dir));
  EXPECT_EQ(app->Camera(), nullptr);
  camera::Status st = app->cameraStatus();
  EXPECT_EQ(base::json::Marshal(st),
            "{\"connected\":false,\"model\":\"\",\"serial\":\"\",\"transport\":\"\",\"battery\":-1,\"shots\":0,"
            "\"liveView\":false,\"zoom\":0,\"settings\":null,\"busy\":false,\"simulated\":false}");
}

// A job list that keeps every job it made, for the pack hook's tests.
class RecordingJobs final : public JobList {
 public:
  // The id is the list's size before the push plus one, so ids count from 1. The caller gets the
  // same object the list keeps, and later updates show up in snapshots.
  std::shared_ptr<Job> add(const std::string& kind, const std::string& title, int64_t total) override {
    std::lock_guard lock(mu_);
    auto j = std::make_shared<Job>();
    j->id = static_cast<int64_t>(jobs_.size()) + 1;
    j->kind = kind;
    j->title = title;
    j->total = total;
    jobs_.push_back(j);
    return j;
  }
  // Runs the change with the mutex held, so a change must not call back into this list.
  void update(const std::shared_ptr<Job>& job, const std::function<void(Job&)>& change) override {
    std::lock_guard lock(mu_);
    change(*job);
  }
  std::vector<Job> snapshot() override {
    std::lock_guard lock(mu_);
    std::vector<Job> out;
    for (const auto& j : jobs_) out.push_back(*j);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Job>> jobs_;
};

struct PackFixture {
  TempDir dir;
  RecordingJobs* jobs = nullptr;
  std::unique_ptr<App> app;
  std::string rollId;

  PackFixture() {
    Seams seams;
    seams.jobs = [this](hub&) {
      auto j = std::make_unique<RecordingJobs>();
      // The plain pointer is taken before ownership leaves with the return value; it is good only
      // as long as the App keeps the list.
      jobs = j.get();
      return j;
    };
    app = New(base::Background(), testConfig(dir), seams);
    library::Roll r;
    r.name = "Summer";
    rollId = app->Lib->CreateRoll(r).id;
  }
};

TEST(PackJobs, OneJobPerRollAndKind) {
  PackFixture f;
  auto& pack = f.app->Lib->OnPack;  // the hook New installed
  pack(f.rollId, "compress", 1, 3);
  pack(f.rollId, "compress", 2, 3);
  pack(f.rollId, "expand", 1, 4);
  auto jobs = f.jobs->snapshot();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].kind, "compress");
  EXPECT_EQ(jobs[0].title, "Compress Summer");
  EXPECT_EQ(jobs[0].done, 2);
  EXPECT_EQ(jobs[0].total, 3);
  EXPECT_FALSE(jobs[0].finished);
  EXPECT_EQ(jobs[1].kind, "expand");
  EXPECT_EQ(jobs[1].title, "Expand Summer");
  EXPECT_EQ(jobs[1].done, 1);

  // Done equal to total finishes the job and empties its slot: the next
  // notification files a new job.
  pack(f.rollId, "compress", 3, 3);
  pack(f.rollId, "compress", 0, 5);
  jobs = f.jobs->snapshot();
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_TRUE(jobs[0].finished);
  EXPECT_EQ(jobs[0].done, 3);
  EXPECT_TRUE(jobs[0].error.empty());
  EXPECT_FALSE(jobs[2].finished);
  EXPECT_EQ(jobs[2].total, 5);
}

TEST(PackJobs, GoneRollAndEmptyWork) {
  PackFixture f;
  // No roll has this id, so the title falls back to the id itself.
  f.app->packProgress("gone-roll", "compress", 1, 2);
  f.app->Lib->OnPack(f.rollId, "expand", 0, 0);  // the library's own expansion
  auto jobs = f.jobs->snapshot();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].title, "Compress gone-roll");
  EXPECT_EQ(jobs[1].title, "Expand Summer");
  EXPECT_TRUE(jobs[1].finished) << "total 0 finishes at once";
  EXPECT_EQ(jobs[1].total, 0);
}

TEST(PackJobs, FinishWithErrorOrOutput) {
  PackFixture f;
  // With an entry: the error becomes the job's error.
  f.app->packProgress(f.rollId, "compress", 1, 9);
  f.app->finishPackJob("compress", f.rollId, "", base::Error("disk full"));
  // Without an entry: nothing to show adds nothing ...
  f.app->finishPackJob("expand", f.rollId, "", std::nullopt);
  // ... an output or an error adds a finished job.
  f.app->finishPackJob("expand", f.rollId, "expanded 12 files", std::nullopt);
  f.app->finishPackJob("compress", "gone-roll", "", base::Error("no such roll"));
  auto jobs = f.jobs->snapshot();
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_TRUE(jobs[0].finished);
  EXPECT_EQ(jobs[0].error, "disk full");
  EXPECT_EQ(jobs[1].title, "expand " + f.rollId) << "made only at the end: phase and roll id";
  EXPECT_TRUE(jobs[1].finished);
  EXPECT_EQ(jobs[1].output, std::vector<std::string>{"expanded 12 files"});
  EXPECT_EQ(jobs[2].title, "compress gone-roll");
  EXPECT_EQ(jobs[2].error, "no such roll");
  // The finished entry is gone: progress starts a new job.
  f.app->packProgress(f.rollId, "compress", 1, 2);
  // Three jobs from before plus the new one; had the finished entry stayed, the count would still
  // be 3.
  EXPECT_EQ(f.jobs->snapshot().size(), 4u);
}

TEST(PackJobs, ConcurrentNotificationsShareOneJob) {
  PackFixture f;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // The done values run from 0 to 7, far below 1000, so no call finishes the job and all 400
      // calls must land on the one that the first of them made.
      for (int k = 0; k < 50; ++k) f.app->packProgress(f.rollId, "compress", i, 1000);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.jobs->snapshot().size(), 1u);
}

}  // namespace
}  // namespace pelorin::server
