/*
 * Runs the library and backup check inside an App built by a fixture and compares its report, its
 * job and its text lines with exact values. Env replaces two seams: the job list becomes one that
 * tests can wait on, and the backup scrub becomes a fake that notes which runner it was given. A
 * check started by request, by runIntegrityJob or by integrityPass works in the background, so the
 * tests wait for its job before reading files or output. A direct checkIntegrity call returns the
 * report on the test's own thread.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/rollarchive.h"
#include "backup/backup.h"
#include "base/json.h"
#include "base/testing/testutil.h"
#include "server/testing/apitest.h"
#include "server/testing/jobs.h"

namespace pelorin::server {
namespace {

namespace fs = std::filesystem;
using testing::WaitingJobs;

// An App with a waiting job list and a fake backup scrub.
struct Env {
  WaitingJobs* jobs = nullptr;
  std::unique_ptr<apitest::Fixture> fx;
  std::vector<std::string> scrubbed;
  Env(std::function<void(Config&)> edit = {}) {
    Seams s;
    s.jobs = testing::waitingJobs(&jobs);
    // The lambda keeps this, so an Env has to stay where it was built. It runs on the job's thread
    // when the check was started in the background.
    s.backupCheck = [this](backup::Backup& runner, const base::Context&) {
      scrubbed.push_back(runner.Name());
      // This takes the not-connected branch of checkIntegrity: a line in the report's Problems and
      // no entry in Backups.
      if (runner.Name() == "drive-backup") throw backup::ErrNotConnected;
      backup::CheckResult r;
      r.Checked = 3;
      r.Recopied = {"rolls/a/roll.json"};
      // A problem inside the runner's own result becomes an indented line below that runner and
      // does not count towards the job's error.
      r.Problems = {"rolls/b/x: unreadable"};
      return r;
    };
    fx = std::make_unique<apitest::Fixture>(std::move(s), edit);
  }
  App& app() { return *fx->app; }
  library::Library& lib() { return *app().Lib; }
  // A recorded archive of a small roll at dir/name.
  std::string archive(const std::string& name) {
    auto r = fx->roll(name);
    fx->frame(r.id, "a.cr3", std::string(200000, 'z') + name);
    std::string dir = fx->dir / "arch";
    fs::create_directories(dir);
    std::string path = dir + "/" + r.id + ".pelorin.tar";
    auto st = archive::WriteFiles(lib().RollDir(r.id), r.id, path, {}, {});
    library::ArchiveRecord rec;
    rec.rollId = r.id;
    rec.path = path;
    rec.archive = st.Archive;
    lib().AddArchive(rec);
    return path;
  }
};

TEST(Integrity, EmptyLibrary) {
  Env e;
  auto job = e.app().Jobs().add("check", "t", 0);
  auto rep = e.app().checkIntegrity(job);
  EXPECT_EQ(rep.Checked, 0);
  EXPECT_TRUE(rep.Problems.empty());
  auto j = e.jobs->snapshot()[0];
  // The total is 0 items plus 2 places reserved for the runners. Disabled runners are skipped
  // before their update, so done stays 0.
  EXPECT_EQ(j.total, 2);
  EXPECT_EQ(j.done, 0);
  EXPECT_EQ(App::integrityLines(rep), std::vector<std::string>{"0 archive(s) and compressed roll(s) checked"});
  EXPECT_TRUE(e.scrubbed.empty()) << "no runner is enabled";
  // checkIntegrity stores the report itself, so the route finds it although no background job ran.
  // The time varies, hence the comparison of the beginning alone.
  EXPECT_EQ(e.fx->call("GET", "/api/integrity").BodyText().rfind("{\"last\":{\"at\":", 0), 0u);
}

TEST(Integrity, RepairsDamageAndWritesMissingRecovery) {
  Env e;
  std::string damaged = e.archive("Alpha");
  std::string bare = e.archive("Beta");
  // Nothing creates this file. checkIntegrity leaves such a record out, so it shows up neither in
  // Checked nor in Problems.
  std::string missingFile = e.fx->dir / "cold/gone.pelorin.tar";
  library::ArchiveRecord gone;
  gone.rollId = "gone";
  gone.path = missingFile;
  e.lib().AddArchive(gone);
  std::string pristine = testutil::readFile(damaged);
  ASSERT_TRUE(fs::exists(damaged + ".par2"));
  fs::remove(bare + ".par2");
  // Damage a few bytes in the middle (one slice).
  std::string bytes = pristine;
  // XOR with a nonzero value changes each of the 16 bytes whatever it held, and the length stays
  // the same.
  for (size_t i = 0; i < 16; ++i) bytes[bytes.size() / 2 + i] ^= 0x5a;
  testutil::writeFile(damaged, bytes);

  auto rec = e.fx->call("POST", "/api/integrity");
  ASSERT_EQ(rec.Code(), 200);
  // The background thread may already have changed the job when the reply is copied, so just the
  // fixed fields are compared.
  Job reply;
  base::json::Unmarshal(rec.BodyText(), reply);
  EXPECT_EQ(reply.kind, "check");
  EXPECT_EQ(reply.title, "Check archives and backups for damage");
  Job j = e.jobs->waitKind("check");
  EXPECT_EQ(j.error, "");
  // Two archives that exist plus the two runner places; the record without a file adds nothing.
  EXPECT_EQ(j.total, 4);
  EXPECT_TRUE(testutil::readFile(damaged) == pristine) << "repaired bit for bit";
  EXPECT_TRUE(fs::exists(bare + ".par2"));
  std::string rel = damaged.substr(damaged.find_last_of('/') + 1);
  std::vector<std::string> want = {"2 archive(s) and compressed roll(s) checked",
                                   "Repaired: archive " + rel + " (1 damaged slice(s))",
                                   "Recovery data written for 1 archive(s)"};
  EXPECT_EQ(j.output, want);
  auto last = e.app().lastIntegrity();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Checked, 2);
  EXPECT_EQ(fs::status(e.lib().Root + "/cache/integrity.json").permissions() & fs::perms::all, fs::perms(0644));
  if (testutil::haveTool("jq")) {
    EXPECT_EQ(testutil::output("jq -r '.repaired[0]' '" + e.lib().Root + "/cache/integrity.json'"),
              "archive " + rel + " (1 damaged slice(s))\n");
  }
  if (testutil::haveTool("par2")) {
    EXPECT_EQ(testutil::run("par2 verify -q '" + damaged + ".par2' >/dev/null 2>&1"), 0);
  }
}

TEST(Integrity, BackupsAndTheUnpluggedDrive) {
  Env e([](Config& c) {
    c.Backup.Enabled = true;
    c.Drive.Enabled = true;
  });
  e.app().runIntegrityJob();
  Job j = e.jobs->waitKind("check");
  EXPECT_EQ(e.scrubbed, (std::vector<std::string>{"backup", "drive-backup"}));
  // Only the unplugged drive counts. The unreadable copy belongs to the network runner's result,
  // so the number is 1 and not 2.
  EXPECT_EQ(j.error, "1 problem(s): see the details");
  std::vector<std::string> want = {
      "0 archive(s) and compressed roll(s) checked",
      "network backup: 3 copies checked, 1 copied again (they had changed on the backup)",
      "  rolls/b/x: unreadable",
      "Problem: drive backup: not connected; checked next time it is",
  };
  EXPECT_EQ(j.output, want);
  // A runner that throws advances done as well, because the update follows the catch.
  EXPECT_EQ(j.done, 2);
}

// Without a seam the check asks the runners themselves: a folder target is
// scrubbed, a drive target that is not a mounted drive is "not connected".
TEST(Integrity, RealRunnersAreAsked) {
  WaitingJobs* jobs = nullptr;
  Seams s;
  s.jobs = testing::waitingJobs(&jobs);
  testutil::TempDir tmp;
  fs::create_directories(tmp / "copies");
  apitest::Fixture fx(std::move(s), [&](Config& c) {
    c.Backup.Enabled = true;
    c.Backup.Mode = "path";
    c.Backup.TargetPath = tmp / "copies";
    c.Drive.Enabled = true;
    c.Drive.Mode = "drive";
    c.Drive.TargetPath = tmp / "no-drive/photos";
  });
  fx.app->runIntegrityJob();
  Job j = jobs->waitKind("check");
  std::vector<std::string> want = {
      "0 archive(s) and compressed roll(s) checked",
      "network backup: 0 copies checked",
      "Problem: drive backup: not connected; checked next time it is",
  };
  EXPECT_EQ(j.output, want);
  auto rep = fx.app->lastIntegrity();
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->Backups.count("network backup"), 1u);
  // The right side of the assignment into Backups is evaluated first, so a throwing scrub leaves
  // no empty entry behind.
  EXPECT_EQ(rep->Backups.count("drive backup"), 0u);
}

TEST(Integrity, StoredReportReadsAndRecoveryShare) {
  Env e;
  std::string path = e.lib().Root + "/cache/integrity.json";
  EXPECT_EQ(e.fx->call("GET", "/api/integrity").BodyText(), "{\"last\":null}\n");
  // Three ways through lastIntegrity: a parse error, a readable report whose zero time counts as
  // none, and a real one.
  struct Case {
    std::string text;
    bool some;
  } cases[] = {
      {"not json", false},
      {R"({"at":"0001-01-01T00:00:00Z","checked":3})", false},
      {R"({"at":"2026-01-02T03:04:05Z","checked":3})", true},
  };
  for (const auto& c : cases) {
    testutil::writeFile(path, c.text);
    EXPECT_EQ(e.app().lastIntegrity().has_value(), c.some) << c.text;
  }
  struct Share {
    int percent;
    // Percent divided by 100 and held within 0 to 1: 5 gives 0.05, while -5 ends at 0 and 250 at
    // 1.
    double want;
  } shares[] = {{-5, 0}, {0, 0}, {5, 0.05}, {100, 1}, {250, 1}};
  for (const auto& s : shares) {
    {
      std::lock_guard lock(e.app().cfgMu);
      e.app().Cfg.Integrity.Recovery = s.percent;
    }
    e.app().applyIntegrity();
    EXPECT_DOUBLE_EQ(archive::Redundancy.load(), s.want) << s.percent;
  }
  // Redundancy is shared by the whole process, so the 1 left by the last case must not reach later
  // tests.
  archive::Redundancy.store(0.05);
}

TEST(Integrity, WorkerLooksAtCheckDays) {
  Env e;
  struct Case {
    int days;
    bool report;  // a report of now exists
    // With 0 or -1 days the pass returns before it looks for a report. With 30, a missing report
    // starts a check, and one made just now is well within 720 hours.
    bool starts;
  } cases[] = {{0, false, false}, {-1, false, false}, {30, false, true}, {30, true, false}};
  size_t jobs = 0;
  for (const auto& c : cases) {
    std::string path = e.lib().Root + "/cache/integrity.json";
    fs::remove(path);
    if (c.report) {
      backup::IntegrityReport r;
      r.At = base::Time::Now();
      testutil::writeFile(path, base::json::Marshal(r));
    }
    {
      // The lock must be gone before integrityPass, which takes cfgMu itself.
      std::lock_guard lock(e.app().cfgMu);
      e.app().Cfg.Integrity.CheckDays = c.days;
    }
    e.app().integrityPass();
    if (c.starts) {
      // Without this wait the running check could write its report after the next case has removed
      // the file.
      e.jobs->waitFinished(++jobs);
    }
    // The job is added before integrityPass returns, so an unwanted one would already be listed
    // here. The count is cumulative over the cases.
    EXPECT_EQ(e.jobs->snapshot().size(), jobs) << c.days << " " << c.report;
  }
}

}  // namespace
}  // namespace pelorin::server
