/*
 * Exercises packing and unpacking a roll's originals, through the HTTP routes and by calling the
 * application object directly, and checks the jobs that result. Env builds a fake server with one
 * roll, "Summer", holding one 40000-byte original, and installs a job recorder that the tests read
 * back. Work started by a request is awaited with waitFinished, which takes the number of jobs
 * expected so far; direct calls are inspected with snapshot as soon as they return.
 */
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/testutil.h"
#include "server/storage.h"
#include "server/testing/apitest.h"
#include "server/testing/jobs.h"
#include "server/testing/pictures.h"

namespace pelorin::server {
namespace {

namespace fs = std::filesystem;
using apitest::errorOf;
using testing::WaitingJobs;

struct Env {
  WaitingJobs* jobs = nullptr;
  std::unique_ptr<apitest::FakeEnv> env;
  std::string rollId, frameId;
  Env() {
    Seams s;
    // The seams are moved into FakeEnv, so the recorder has to be put in first. Env does not
    // delete the raw pointer.
    s.jobs = testing::waitingJobs(&jobs);
    env = std::make_unique<apitest::FakeEnv>("Summer", std::move(s));
    rollId = env->rollId;
    auto f = env->fx->frame(rollId, "a.cr3", std::string(40000, 'q'));
    frameId = f.id;
  }
  library::Library& lib() { return env->lib(); }
  App& app() { return env->app(); }
  http::Recorder call(const std::string& m, const std::string& t) { return env->fx->call(m, t); }
  // The path is built for a packed roll too, although the file is then absent.
  std::string raw() {
    auto f = lib().Frame(frameId);
    return lib().RawPath(*f, f->files[0].name);
  }
  void setMode(const std::string& mode, int days) {
    std::lock_guard lock(app().cfgMu);
    app().Cfg.Compression.Mode = mode;
    app().Cfg.Compression.Days = days;
  }
  void idleFor(std::chrono::hours h) {
    // Moves the last-used time into the past, so idle limits can be tested without waiting.
    lib().UpdateRoll(rollId, [h](library::Roll& r) { r.lastUsed = base::Time::Now().Add(-h); });
  }
};

TEST(CompressRoute, PacksThenReportsTheExistingPack) {
  Env e;
  EXPECT_EQ(e.call("POST", "/api/rolls/nope/compress").Code(), 404);
  EXPECT_EQ(errorOf(e.call("POST", "/api/rolls/nope/expand")), "no such roll");

  ASSERT_EQ(e.call("POST", "/api/rolls/" + e.rollId + "/compress").BodyText(), "{\"ok\":true}\n");
  auto jobs = e.jobs->waitFinished(1);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].kind, "compress");
  EXPECT_EQ(jobs[0].title, "Compress Summer");
  EXPECT_EQ(jobs[0].error, "");
  auto p = e.lib().Roll(e.rollId)->packed;
  ASSERT_TRUE(p);
  std::string line = human(p->original) + " → " + human(p->stored) + " (saved " + human(p->original - p->stored) + ")";
  EXPECT_EQ(jobs[0].output, std::vector<std::string>{line});
  EXPECT_FALSE(fs::exists(e.raw()));

  // Already packed: a job made only at the end, with the same line.
  e.app().compressRoll(e.rollId);
  jobs = e.jobs->snapshot();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[1].title, "compress " + e.rollId);
  EXPECT_EQ(jobs[1].output, std::vector<std::string>{line});

  // Expanding marks the roll used and brings the same bytes back.
  e.idleFor(std::chrono::hours(48));
  ASSERT_EQ(e.call("POST", "/api/rolls/" + e.rollId + "/expand").Code(), 200);
  jobs = e.jobs->waitFinished(3);
  EXPECT_EQ(jobs[2].title, "Expand Summer");
  EXPECT_EQ(jobs[2].kind, "expand");
  EXPECT_EQ(testutil::readFile(e.raw()), std::string(40000, 'q'));
  EXPECT_LT(base::Time::Now().Sub(e.lib().IdleSince(e.rollId)), std::chrono::hours(1));
}

TEST(CompressRoute, NoOriginalsAndTwoAtOnce) {
  Env e;
  auto empty = e.env->fx->roll("Empty");
  // The failure reaches the caller as an exception and is also kept as a finished job, titled with
  // the roll's id instead of its name.
  EXPECT_THROW(e.app().compressRoll(empty.id), base::Error);
  auto jobs = e.jobs->snapshot();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].title, "compress " + empty.id);
  EXPECT_EQ(jobs[0].error, "this roll has no originals to compress");
  EXPECT_TRUE(jobs[0].finished);

  // Two requests at once: each ends with one finished job.
  std::thread a([&] { e.app().compressRoll(e.rollId); });
  std::thread b([&] { e.app().compressRoll(e.rollId); });
  a.join();
  b.join();
  jobs = e.jobs->snapshot();
  // One job from the empty roll and one from each thread. Which thread packs first is not fixed,
  // so only completion is checked.
  ASSERT_EQ(jobs.size(), 3u);
  for (const auto& j : jobs) EXPECT_TRUE(j.finished) << j.title;
}

TEST(AutoCompress, ModesAndIdleThresholds) {
  // In "auto" mode 0 days counts as 1, so 23 idle hours stay below the limit and 25 pass it.
  // "always" needs one hour, and an unknown mode packs nothing.
  struct Case {
    std::string mode;
    int days;
    int idleHours;
    bool packed;
  } cases[] = {
      {"auto", 0, 23, false}, {"auto", 0, 25, true},   {"auto", 1, 25, true},   {"auto", 90, 24 * 89, false},
      {"auto", 90, 24 * 91, true}, {"always", 0, 2, true}, {"always", 0, 0, false}, {"manual", 0, 24 * 999, false},
      {"off", 0, 24 * 999, false}, {"other", 5, 24 * 999, false},
  };
  for (const auto& c : cases) {
    Env e;
    e.setMode(c.mode, c.days);
    e.idleFor(std::chrono::hours(c.idleHours));
    e.app().autoCompress();
    EXPECT_EQ(e.lib().Packed(e.rollId), c.packed) << c.mode << " " << c.days << " " << c.idleHours;
  }
}

TEST(NeedRaw, ExpandsAPackedRollWithAJob) {
  Env e;
  e.app().compressRoll(e.rollId);
  ASSERT_TRUE(e.lib().Packed(e.rollId));
  // There is no wait here: the file is read right after, so needRaw has to finish expanding before
  // it returns.
  e.app().needRaw(*e.lib().Frame(e.frameId));
  EXPECT_FALSE(e.lib().Packed(e.rollId));
  EXPECT_EQ(testutil::readFile(e.raw()), std::string(40000, 'q'));
  auto jobs = e.jobs->snapshot();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[1].title, "Expand Summer");
  EXPECT_TRUE(jobs[1].finished);
  // Not packed: no job.
  e.app().needRaw(*e.lib().Frame(e.frameId));
  EXPECT_EQ(e.jobs->snapshot().size(), 2u);
}

}  // namespace
}  // namespace pelorin::server
