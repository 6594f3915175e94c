// The scrub of backed-up archives: damaged and missing copies, the
// library's own damage, absent drives and the check-state file.

#include <gtest/gtest.h>

#include <filesystem>

#include "backup/backup.h"
#include "backup/scrub.h"
#include "backup/testlib_test.h"
#include "base/error.h"
#include "base/testing/testutil.h"
#include "par2/par2.h"

namespace pelorin::backup {
namespace {

namespace fs = std::filesystem;
using testutil::errorText;
using testutil::TempDir;

// The two names end differently, and both must count as archives: the tests below expect Checked
// to be 2.
const std::string kA = "rolls/a/a.pelorin.tar";
const std::string kB = "rolls/b/b.korvanel.tar";

// A library with two archives and their recovery files, backed up to a
// folder.
struct Scrub {
  TempDir tmp;
  std::string root = tmp / "lib";
  std::string target = tmp / "target";
  Config cfg;
  std::unique_ptr<Backup> b;

  // Fixed seeds give the two archives different but repeatable contents. The run at the end fills
  // the target, so each test starts from a complete backup and then spoils one side.
  Scrub() {
    fs::create_directories(root + "/cache");
    for (const auto& [rel, seed] : {std::pair{kA, 1u}, std::pair{kB, 2u}}) {
      testlib::put(root, rel, testutil::randomBytes(300000, seed));
      par2::Create(root + "/" + rel, root + "/" + rel + ".par2", {}, 0.1);
    }
    // An archive name without a .par2 beside it: the scrub must pass over it, which keeps Checked
    // and Total at 2 rather than 3.
    testlib::put(root, "rolls/c/c.pelorin.tar", "no recovery file beside it");
    testlib::put(root, "rolls/a/raw/001.CR3", "raw");
    cfg.Enabled = true;
    cfg.Mode = "path";
    cfg.TargetPath = target;
    b = std::make_unique<Backup>(root, "backup", cfg);
    b->Run(base::Background());
  }
  // Overwrites one byte of a file at offset.
  static void damage(const std::string& path, int64_t offset) {
    // With bs=1 the seek counts bytes, and conv=notrunc keeps the rest of the file, so its size
    // doesn't change. A failed ASSERT here leaves only this helper, not the calling test.
    ASSERT_EQ(testutil::run("printf 'Z' | dd of=" + path + " bs=1 seek=" + std::to_string(offset) +
                            " conv=notrunc status=none"),
              0);
  }
  std::shared_ptr<const CheckResult> check() {
    CheckOutcome o = b->Check(base::Background());
    // The message is evaluated only when the expectation fails, so an empty error is never
    // dereferenced.
    EXPECT_FALSE(o.error) << o.error->what();
    EXPECT_TRUE(o.result);
    // Compares pointers: the status must hold the very object that was returned, not an equal
    // copy.
    EXPECT_EQ(b->Status().LastCheck, o.result);
    return o.result;
  }
};

using Paths = std::vector<std::string>;

TEST(Scrub, DamagedCopyIsCopiedAgain) {
  Scrub s;
  s.damage(s.target + "/" + kA, 1000);
  auto r = s.check();
  EXPECT_EQ(r->Checked, 2);
  // Just the archive is listed; its recovery copy still matches and must not be sent again.
  EXPECT_EQ(r->Recopied, Paths{kA});
  EXPECT_TRUE(r->Problems.empty());
  EXPECT_EQ(testutil::readFile(s.target + "/" + kA), testutil::readFile(s.root + "/" + kA));
  if (testutil::haveTool("par2")) {
    EXPECT_EQ(testutil::run("cd " + s.target + "/rolls/a && par2 verify -q a.pelorin.tar.par2 >/dev/null 2>&1"), 0);
  }
  // A second scrub reads the new copy back from the target, so finding nothing to do proves the
  // repair.
  r = s.check();
  EXPECT_EQ(r->Checked, 2);
  EXPECT_TRUE(r->Recopied.empty());
  if (testutil::haveTool("jq")) {
    // An empty Recopied list is written as null, not as [].
    EXPECT_EQ(testutil::output("jq -c '{checked, recopied}' " + s.root + "/cache/backup-check.json"),
              "{\"checked\":2,\"recopied\":null}\n");
  }
  const Status st = s.b->Status();
  EXPECT_FALSE(st.Checking);
  EXPECT_EQ(st.Current, "");
  // Total outlives the scrub, while Checking and Current are reset.
  EXPECT_EQ(st.Total, 2);
}

// The two cases reach the same repair by different ways: a missing file makes sameAs throw, a
// changed one makes it return false. The archive itself is intact, so it is counted but not
// copied.
TEST(Scrub, RecoveryFileCopies) {
  struct Case {
    const char* name;
    std::function<void(Scrub&)> spoil;
  };
  for (const Case& c : {Case{"missing", [](Scrub& s) { fs::remove(s.target + "/" + kB + ".par2"); }},
                        Case{"differs", [](Scrub& s) { s.damage(s.target + "/" + kB + ".par2", 100); }}}) {
    Scrub s;
    c.spoil(s);
    auto r = s.check();
    EXPECT_EQ(r->Checked, 2) << c.name;
    EXPECT_EQ(r->Recopied, Paths{kB + ".par2"}) << c.name;
    EXPECT_EQ(testutil::readFile(s.target + "/" + kB + ".par2"), testutil::readFile(s.root + "/" + kB + ".par2"));
  }
}

TEST(Scrub, WhatIsNotCheckedOrNotRepaired) {
  Scrub s;
  // Missing on the target: not counted, not copied, no problem.
  fs::remove(s.target + "/" + kB);
  // The library's own copy damaged: a problem; its backup left alone.
  s.damage(s.root + "/" + kA, 5000);
  // With both sides damaged, the backup must keep its own bad byte: the comparison with "before"
  // shows that nothing was written over it.
  s.damage(s.target + "/" + kA, 7);
  const std::string before = testutil::readFile(s.target + "/" + kA);
  auto r = s.check();
  // Neither archive gets as far as the count: kA stops at the library check, kB at opening the
  // copy.
  EXPECT_EQ(r->Checked, 0);
  EXPECT_TRUE(r->Recopied.empty());
  EXPECT_EQ(r->Problems, Paths{kA + ": the library's copy is damaged; its backup copy is left as it is"});
  EXPECT_EQ(testutil::readFile(s.target + "/" + kA), before);
  EXPECT_FALSE(fs::exists(s.target + "/" + kB));
  // An unreadable recovery file in the library.
  testlib::put(s.root, kA + ".par2", "not a recovery file");
  r = s.check();
  ASSERT_EQ(r->Problems.size(), 1u);
  // rfind with position 0 matches only at the start, so this tests the prefix and leaves the
  // wording of the par2 error open.
  EXPECT_EQ(r->Problems[0].rfind(kA + ": the library's recovery file: ", 0), 0u) << r->Problems[0];
}

// Dialling this config would throw "backup: target path not set", so a check without an error
// shows that the scrub ended before it connected.
TEST(Scrub, NoArchivesNoConnection) {
  TempDir tmp;
  const std::string root = tmp / "lib";
  testlib::put(root, "rolls/a/raw/001.CR3", "raw");
  testlib::put(root, "rolls/a/x.pelorin.tar", "no recovery file");
  Config cfg;
  cfg.Mode = "path";  // no folder: dialling would fail
  Backup b(root, "backup", cfg);
  const CheckOutcome o = b.Check(base::Background());
  ASSERT_FALSE(o.error) << o.error->what();
  EXPECT_EQ(o.result->Checked, 0);
  // The brace in the pattern requires "checked" to be the last member of the object.
  EXPECT_NE(testutil::readFile(root + "/cache/backup-check.json").find("\"checked\":0}"), std::string::npos);
}

TEST(Scrub, FailuresAndTheLastCheck) {
  Scrub s;
  auto first = s.check();
  // A target that cannot be reached: the partial result is published, the
  // state file is not rewritten.
  const auto stateTime = testlib::mtimeOf(s.root + "/cache/backup-check.json");
  Config broken = s.cfg;
  // The library has archives to check, so the scrub does reach dial, which throws on the empty
  // server.
  broken.Mode = "smb";  // no server
  s.b->SetConfig(broken);
  CheckOutcome o = s.b->Check(base::Background());
  ASSERT_TRUE(o.error);
  EXPECT_EQ(std::string(o.error->what()), "backup: SMB server/share not set");
  // Unlike an absent drive, this failure replaces the last check with the new, empty result.
  EXPECT_EQ(s.b->Status().LastCheck, o.result);
  EXPECT_EQ(testlib::mtimeOf(s.root + "/cache/backup-check.json"), stateTime);
  // Cancelled: the context's error.
  s.b->SetConfig(s.cfg);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the check begins, so the loop throws ahead of its first archive and Checked
  // stays 0.
  cancel();
  o = s.b->Check(ctx);
  ASSERT_TRUE(o.error);
  EXPECT_EQ(std::string(o.error->what()), "context canceled");
  EXPECT_EQ(o.result->Checked, 0);
}

TEST(Scrub, UnpluggedDriveLeavesTheLastCheck) {
  TempDir media;
  const std::string mount = media / "media/anna/DRIVE";
  fs::create_directories(mount);
  testlib::FakeDrive drive{mount};
  Scrub s;
  Config cfg = s.cfg;
  cfg.Mode = "drive";
  cfg.TargetPath = mount + "/photos";
  // The fake look-up has to be in place before the run: the real one would see a temporary folder
  // on the system disk and refuse it as a drive.
  s.b->SetStatForTest(drive.stat());
  s.b->SetConfig(cfg);
  // The fixture's own run filled the path target; this one puts the copies on the drive.
  s.b->Run(base::Background());
  s.damage(cfg.TargetPath + "/" + kA, 10);
  auto r = s.check();
  EXPECT_EQ(r->Recopied, Paths{kA});
  // The copy made by the scrub takes the library file's time.
  EXPECT_EQ(testlib::mtimeOf(cfg.TargetPath + "/" + kA), testlib::mtimeOf(s.root + "/" + kA));
  const auto stateTime = testlib::mtimeOf(s.root + "/cache/backup-check.json");
  *drive.plugged = false;
  const CheckOutcome o = s.b->Check(base::Background());
  ASSERT_TRUE(o.error);
  EXPECT_TRUE(base::Is(*o.error, ErrNotConnected));
  // The earlier result must still be published, although the failed check returned a result of its
  // own.
  EXPECT_EQ(s.b->Status().LastCheck, r);
  EXPECT_EQ(testlib::mtimeOf(s.root + "/cache/backup-check.json"), stateTime);
}

TEST(Scrub, RunIsRefusedDuringAScrub) {
  Scrub s;
  std::string refusal;
  bool sawChecking = false;
  s.b->OnStatus = [&](Status st) {
    // Waits for the status naming the first archive, when the scrub is under way, and tries a
    // backup from inside the callback. The empty refusal limits this to one attempt.
    if (st.Current == "checking " + kA && refusal.empty()) {
      refusal = errorText([&] { s.b->Run(base::Background()); });
      sawChecking = s.b->Status().Checking;
    }
  };
  s.check();
  EXPECT_EQ(refusal, "backup already running");
  EXPECT_TRUE(sawChecking);
  EXPECT_FALSE(s.b->Status().Checking);
}

TEST(Scrub, Hashes) {
  TempDir tmp;
  testlib::put(tmp.path(), "a", "abc");
  EXPECT_EQ(fileHash(tmp / "a"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  testlib::put(tmp.path(), "t/a", "abc");
  osRemote r(tmp / "t", false);
  EXPECT_TRUE(sameAs(r, "a", tmp / "a"));
  // Same length, one letter changed: the contents must decide, not the size.
  testlib::put(tmp.path(), "t/a", "abd");
  EXPECT_FALSE(sameAs(r, "a", tmp / "a"));
  // A missing copy is an error, not a plain "differs"; Backup::check turns it into a new copy
  // itself.
  EXPECT_TRUE(testutil::isError([&] { sameAs(r, "missing", tmp / "a"); }, base::ErrNotExist));
  // The folder "deep" doesn't exist yet, so this also covers its creation.
  writeJSONFile(tmp / "deep/state.json", R"({"x":1})");
  EXPECT_EQ(testutil::readFile(tmp / "deep/state.json"), R"({"x":1})");
  EXPECT_FALSE(fs::exists(tmp / "deep/state.json.tmp"));
}

}  // namespace
}  // namespace pelorin::backup
