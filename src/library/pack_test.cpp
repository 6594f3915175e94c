/*
 * Tests packing, expanding, the offline state and the removal of local files against real folders
 * in a temporary directory. Most tests start from a fixture with one roll of three frames, change
 * files behind the library's back or through shell commands, and reopen the library to see what
 * the repair at Open makes of it. One test forks a child that is killed at a named packing step,
 * another runs packing, expanding, checking and adding in parallel. The shell tools sha256sum, tar
 * and par2 have to be installed, as they serve as a check independent of the library's own code.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "archive/rollarchive.h"
#include "base/file.h"
#include "base/testing/testutil.h"
#include "library/library.h"

namespace pelorin::library {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

std::string random(size_t n, unsigned seed) { return testutil::randomBytes(n, seed); }

std::string errorOf(const std::function<void()>& f) { return testutil::errorText(f); }

// The members depend on their order: dir comes first, so the library opens inside it and is
// destroyed before the folder is.
struct Fixture {
  TempDir dir;
  std::unique_ptr<Library> lib = Library::Open(dir.path());
  std::string id;
  std::vector<std::string> frames;

  Fixture() {
    // A global setting, so each fixture sets it again; ConcurrentPackExpandCheck changes it to 0
    // and would otherwise affect later tests in the same process.
    archive::Redundancy = 0.05;
    Roll r;
    r.name = "Pack";
    id = lib->CreateRoll(r).id;
    for (int i = 0; i < 3; i++) {
      // The three originals have 20000, 20001 and 20002 bytes and different seeds, so a mix-up
      // between them would show in both size and content.
      frames.push_back(lib->AddFrame(id, "c41", {NamedData{"IMG.CR3", random(20000 + i, i), "", 0, false}}).id);
    }
  }
  std::string rollDir() const { return lib->RollDir(id); }
  std::string pack() const { return rollDir() + "/raw.korvanel.tar"; }
  // Runs in the roll folder and returns the wait status of std::system, not the exit code: success
  // is 0, but exit code 1 comes back as 256.
  int sh(const std::string& cmd) const {
    return std::system(("cd '" + rollDir() + "' && (" + cmd + ") >/dev/null 2>&1").c_str());
  }
  // The new Library reads the folder before the old object is destroyed by the assignment. What a
  // test sees afterwards therefore comes from disk.
  void reopen() { lib = Library::Open(dir.path()); }
};

TEST(Pack, CompressAndExpandBitForBit) {
  Fixture f;
  // Checksums from before packing, kept outside the roll folder. They are compared at the end,
  // after the full way there and back.
  ASSERT_EQ(f.sh("sha256sum raw/* > ../sums"), 0);
  // Two unfinished files that packing must neither include nor delete; the total of 3 expected
  // below shows that they aren't counted.
  base::WriteFileDirect(f.rollDir() + "/raw/upload-abc.tmp", "half written");
  base::WriteFileDirect(f.rollDir() + "/raw/004.CR3.tmp", "capture being placed");
  std::vector<std::string> seen;
  PackInfo info = f.lib->Compress(f.id, [&](const std::string& rid, const std::string& phase, int64_t done, int64_t total) {
    EXPECT_EQ(rid, f.id);
    EXPECT_EQ(phase, "compress");
    EXPECT_EQ(total, 3);
    seen.push_back(std::to_string(done));
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(info.files, 3);
  EXPECT_EQ(info.original, 20000 + 20001 + 20002);
  EXPECT_EQ(info.stored, static_cast<int64_t>(fs::file_size(f.pack())));
  EXPECT_TRUE(f.lib->Packed(f.id));
  // The capture still being written stays; nothing else of raw.
  EXPECT_TRUE(fs::exists(f.rollDir() + "/raw/upload-abc.tmp"));
  EXPECT_TRUE(fs::exists(f.rollDir() + "/raw/004.CR3.tmp"));
  // Once these two are removed by hand, removing raw itself proves that nothing else was left,
  // since fs::remove throws on a folder that isn't empty.
  fs::remove(f.rollDir() + "/raw/upload-abc.tmp");
  fs::remove(f.rollDir() + "/raw/004.CR3.tmp");
  fs::remove(f.rollDir() + "/raw");
  // The greps strip every expected member name, and the last one looks for any remaining line. 256
  // is exit code 1, meaning that no unexpected member was found.
  EXPECT_EQ(f.sh("tar -tf raw.korvanel.tar | grep -v '^files/raw/' | grep -vx 'README.txt' | grep -vx 'manifest.json' | grep -q ."), 256);
  EXPECT_EQ(f.sh("par2 verify raw.korvanel.tar.par2"), 0);
  // Already packed: the stored info, nothing written.
  EXPECT_EQ(f.lib->Compress(f.id), info);
  // The record survives a reopen.
  f.reopen();
  // Equality covers the time too, so PackInfo must come through JSON without loss.
  EXPECT_EQ(f.lib->Roll(f.id)->packed, info);

  int expanded = 0;
  f.lib->EnsureExpanded(f.id, [&](const std::string&, const std::string& phase, int64_t done, int64_t total) {
    EXPECT_EQ(phase, "expand");
    EXPECT_EQ(total, 3);
    expanded = static_cast<int>(done);
  });
  EXPECT_EQ(expanded, 3);
  EXPECT_FALSE(f.lib->Packed(f.id));
  EXPECT_FALSE(fs::exists(f.pack()));
  EXPECT_FALSE(fs::exists(f.pack() + ".par2"));
  EXPECT_FALSE(fs::exists(f.rollDir() + "/.expanding"));
  EXPECT_EQ(f.sh("sha256sum -c ../sums"), 0);
  EXPECT_FALSE(f.lib->IdleSince(f.id).IsZero());
}

// An unknown roll, an empty raw folder and a missing raw folder. The last two give the same
// message, because both count as having no entries.
TEST(Pack, CompressErrors) {
  Fixture f;
  EXPECT_EQ(errorOf([&] { f.lib->Compress("nope"); }), "no such roll");
  Roll r;
  r.name = "Empty";
  std::string empty = f.lib->CreateRoll(r).id;
  EXPECT_EQ(errorOf([&] { f.lib->Compress(empty); }), "this roll has no originals to compress");
  fs::remove_all(f.lib->RollDir(empty) + "/raw");
  EXPECT_EQ(errorOf([&] { f.lib->Compress(empty); }), "this roll has no originals to compress");
}

TEST(Pack, ExpandRefusesDifferingOriginal) {
  Fixture f;
  f.lib->Compress(f.id);
  // Compress removed the emptied raw folder, so it has to be made again before a file can be
  // planted in it.
  base::MkdirAll(f.rollDir() + "/raw");
  const std::string name = f.lib->Frame(f.frames[0])->files[0].name;
  // Same name as a packed original but different content. Neither copy may win, so the expansion
  // has to stop.
  base::WriteFileDirect(f.rollDir() + "/raw/" + name, "something else");
  EXPECT_EQ(errorOf([&] { f.lib->EnsureExpanded(f.id); }),
            "expanding " + f.id + ": raw/" + name + " exists and differs from the compressed copy; left both in place");
  // The roll must still count as packed and keep its pack, because the exact original now exists
  // only there.
  EXPECT_TRUE(f.lib->Packed(f.id));
  EXPECT_TRUE(fs::exists(f.pack()));
  EXPECT_FALSE(fs::exists(f.rollDir() + "/.expanding"));
}

// Adding to a packed roll has to unpack it first; otherwise raw would hold only the new file while
// the record says packed.
TEST(Pack, AddFrameExpandsFirst) {
  Fixture f;
  f.lib->Compress(f.id);
  f.lib->AddFrame(f.id, "c41", {NamedData{"IMG.CR3", "new", "", 0, false}});
  EXPECT_FALSE(f.lib->Packed(f.id));
  EXPECT_EQ(fs::directory_iterator(f.rollDir() + "/raw") == fs::directory_iterator(), false);
}

// The states of an interrupted pack or expand, mended at the next Open.
TEST(Pack, OpenMendsInterruptedStates) {
  {  // packing: a .part beside intact originals
    Fixture f;
    base::WriteFileDirect(f.pack() + ".part", "half");
    f.reopen();
    EXPECT_FALSE(fs::exists(f.pack() + ".part"));
    EXPECT_FALSE(f.lib->Packed(f.id));
  }
  {  // packed, cleaning: originals equal to the pack are deleted
    Fixture f;
    // The copy goes two levels up, out of the rolls folder, so that opening the library doesn't
    // come across it.
    ASSERT_EQ(f.sh("cp -a raw ../../raw.keep"), 0);
    f.lib->Compress(f.id);
    // Raw no longer exists at this point, so cp creates it under that name instead of nesting the
    // copy inside. The result is what a stop between recording and deleting leaves behind.
    ASSERT_EQ(f.sh("cp -a ../../raw.keep raw"), 0);
    // A file the pack doesn't hold. The repair may delete the three proven copies but not this
    // one.
    base::WriteFileDirect(f.rollDir() + "/raw/extra.CR3", "not in the pack");
    f.reopen();
    EXPECT_TRUE(f.lib->Packed(f.id));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(f.rollDir() + "/raw")) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"extra.CR3"});
  }
  {  // packed but the pack is gone while originals are there: unpacked
    Fixture f;
    ASSERT_EQ(f.sh("cp -a raw ../../raw.keep"), 0);
    f.lib->Compress(f.id);
    // The record says packed, the pack is gone and the originals are back, so reopening has to
    // correct the record.
    ASSERT_EQ(f.sh("cp -a ../../raw.keep raw && rm raw.korvanel.tar"), 0);
    f.reopen();
    EXPECT_FALSE(f.lib->Packed(f.id));
  }
  {  // expanding: .expanding left; unpacked, cleaning: the pack goes
    Fixture f;
    ASSERT_EQ(f.sh("cp -a raw ../../raw.keep"), 0);
    f.lib->Compress(f.id);
    fs::create_directories(f.rollDir() + "/.expanding/raw");
    f.reopen();
    EXPECT_FALSE(fs::exists(f.rollDir() + "/.expanding"));
    EXPECT_TRUE(f.lib->Packed(f.id));
    f.lib->EnsureExpanded(f.id);
  }
  {  // unpacked with a pack whose originals are all present: pack removed
    Fixture f;
    ASSERT_EQ(f.sh("cp -a raw ../../raw.keep"), 0);
    f.lib->Compress(f.id);
    ASSERT_EQ(f.sh("cp raw.korvanel.tar ../../pack.keep"), 0);
    f.lib->EnsureExpanded(f.id);
    // Puts a pack beside an unpacked roll with all its originals, as if the process had stopped
    // just before the pack was dropped.
    ASSERT_EQ(f.sh("cp ../../pack.keep raw.korvanel.tar"), 0);
    f.reopen();
    EXPECT_FALSE(fs::exists(f.pack()));
    // ... but kept when an original it lists is missing.
    ASSERT_EQ(f.sh("cp ../../pack.keep raw.korvanel.tar && rm raw/$(ls raw | head -1)"), 0);
    f.reopen();
    EXPECT_TRUE(fs::exists(f.pack()));
  }
}

// An unpacked roll has no result at all, while a fresh pack has one that is intact and comes with
// recovery data.
TEST(Pack, CheckPack) {
  Fixture f;
  EXPECT_FALSE(f.lib->CheckPack(f.id).has_value());
  f.lib->Compress(f.id);
  auto h = f.lib->CheckPack(f.id);
  ASSERT_TRUE(h.has_value());
  EXPECT_TRUE(h->Intact);
  EXPECT_TRUE(h->HasRecovery);
}

// The first Touch finds no earlier use and writes. The second, a few milliseconds later, must
// leave roll.json byte for byte the same and still move the time held in memory.
TEST(Pack, TouchWritesAtMostHourly) {
  Fixture f;
  const std::string rollJson = f.rollDir() + "/roll.json";
  f.lib->Touch(f.id);
  std::string first = base::ReadFile(rollJson);
  base::Time t1 = f.lib->IdleSince(f.id);
  // Makes sure the clock has advanced, as After below needs a strictly later time.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  f.lib->Touch(f.id);
  EXPECT_EQ(base::ReadFile(rollJson), first);
  EXPECT_TRUE(f.lib->IdleSince(f.id).After(t1));
  EXPECT_TRUE(f.lib->IdleSince("nope").IsZero());
}

TEST(Pack, SetOffline) {
  Fixture f;
  OfflineInfo info;
  info.archive = "/a/R.pelorin.tar";
  f.lib->SetOffline(f.id, info, {f.frames[0], f.frames[1]}, true);
  EXPECT_TRUE(f.lib->FrameOffline(f.frames[0]));
  EXPECT_FALSE(f.lib->FrameOffline(f.frames[2]));
  EXPECT_EQ(f.lib->OfflineFrames(f.id).size(), 2u);
  EXPECT_EQ(f.lib->Offline(f.id)->archive, info.archive);
  // Going offline or coming back must not count as an edit, so rev is compared before and after.
  const int64_t rev = f.lib->Frame(f.frames[0])->rev;
  f.lib->SetOffline(f.id, std::nullopt, {f.frames[0]}, false);
  EXPECT_TRUE(f.lib->Offline(f.id).has_value());  // one frame still offline
  f.lib->SetOffline(f.id, std::nullopt, {f.frames[1]}, false);
  EXPECT_FALSE(f.lib->Offline(f.id).has_value());
  EXPECT_EQ(f.lib->Frame(f.frames[0])->rev, rev);
  EXPECT_EQ(errorOf([&] { f.lib->SetOffline("nope", std::nullopt, {}, true); }), "no such roll");
  // Shows that the cleared flag reached the frame's file and not only memory.
  f.reopen();
  EXPECT_FALSE(f.lib->FrameOffline(f.frames[0]));
  f.lib->RemoveLocal(f.id);
  EXPECT_FALSE(fs::exists(f.rollDir() + "/raw"));
  EXPECT_TRUE(fs::exists(f.rollDir() + "/roll.json"));
}

// A process killed in each state of packing or expanding leaves a library
// that the next Open mends: no original is lost, and the roll then expands
// (or already is) to the exact originals.
TEST(Pack, KilledInEveryStateLosesNothing) {
  // These must match the names passed to step() in pack.cpp. A step that occurs once per file,
  // such as "compress:deleting", kills at its first occurrence, with one original deleted and two
  // still there.
  const char* steps[] = {"compress:encoding", "compress:written", "compress:recorded", "compress:deleting",
                         "expand:restored",   "expand:moving",    "expand:recorded"};
  for (const char* target : steps) {
    TempDir dir;
    std::string id;
    {
      // This Library is gone at the end of the block, before the fork, so that child and parent
      // each open their own.
      auto lib = Library::Open(dir.path());
      archive::Redundancy = 0.05;
      Roll r;
      r.name = "Crash";
      id = lib->CreateRoll(r).id;
      for (int i = 0; i < 3; i++) lib->AddFrame(id, "c41", {NamedData{"IMG.CR3", random(30000 + i, 9 + i), "", 0, false}});
    }
    const std::string rollDir = dir.path() + "/rolls/" + id;
    ASSERT_EQ(std::system(("cd " + rollDir + " && sha256sum raw/* > " + dir.path() + "/sums").c_str()), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto lib = Library::Open(dir.path());
      // Set after the fork, so the hook exists only in the child and the parent's repair runs
      // without it.
      packStep = [&](const std::string& s) {
        // SIGKILL can't be caught and runs no destructors, so the clean-up objects in the packing
        // code don't get a chance to tidy up.
        if (s == target) ::kill(::getpid(), SIGKILL);
      };
      try {
        lib->Compress(id);
        lib->EnsureExpanded(id);
      } catch (...) {
      }
      ::_exit(3);  // the step never came
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // If the step never came, the child exits with 3 and this fails, which keeps the test from
    // passing without having interrupted anything.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << target << " status " << status;
    auto lib = Library::Open(dir.path());
    EXPECT_FALSE(fs::exists(rollDir + "/raw.korvanel.tar.part")) << target;
    EXPECT_FALSE(fs::exists(rollDir + "/.expanding")) << target;
    // Whichever side the repair settles on, record and disk have to agree: a packed roll has its
    // pack, an unpacked one has none.
    if (lib->Packed(id)) {
      EXPECT_TRUE(fs::exists(rollDir + "/raw.korvanel.tar")) << target;
    } else {
      EXPECT_FALSE(fs::exists(rollDir + "/raw.korvanel.tar")) << target;
    }
    // Does nothing if the roll is already unpacked, so the checksums below apply to both outcomes.
    lib->EnsureExpanded(id);
    EXPECT_EQ(std::system(("cd " + rollDir + " && sha256sum --quiet -c " + dir.path() + "/sums").c_str()), 0) << target;
  }
}

// Three threads pack, expand and check one roll while frames are added.
TEST(Pack, ConcurrentPackExpandCheck) {
  Fixture f;
  // Has to follow the fixture, whose constructor sets 0.05.
  archive::Redundancy = 0;
  std::vector<std::thread> ts;
  ts.emplace_back([&] {
    for (int i = 0; i < 3; i++) {
      try {
        f.lib->Compress(f.id);
      } catch (const base::Error&) {
      }
    }
  });
  ts.emplace_back([&] {
    // No handler here: expanding isn't expected to fail, and an exception leaving a thread ends
    // the whole test program.
    for (int i = 0; i < 3; i++) f.lib->EnsureExpanded(f.id);
  });
  ts.emplace_back([&] {
    for (int i = 0; i < 3; i++) {
      try {
        f.lib->CheckPack(f.id);
      } catch (const base::Error&) {
      }
    }
  });
  ts.emplace_back([&] {
    for (int i = 0; i < 3; i++) f.lib->AddFrame(f.id, "c41", {NamedData{"IMG.CR3", random(100, 50 + i), "", 0, false}});
  });
  for (auto& t : ts) t.join();
  // The last thread to finish may have been the packing one, so the roll is brought to a known
  // state before the files are looked at.
  f.lib->EnsureExpanded(f.id);
  // Three frames from the fixture and three added by the fourth thread.
  EXPECT_EQ(f.lib->Frames(f.id, false, 0, "", "").size(), 6u);
  for (const auto& fr : f.lib->Frames(f.id, false, 0, "", "")) {
    EXPECT_TRUE(fs::exists(f.rollDir() + "/raw/" + fr.files[0].name)) << fr.id;
  }
}

// Deleting a roll's sources after archiving keeps every file the archive
// does not hold as it is now: a file not listed, and a listed file that
// changed since.
TEST(RemoveLocalKept, DeletesOnlyListedUnchangedSources) {
  Fixture f;
  auto raw = [&](const std::string& frameId) {
    auto fr = f.lib->Frame(frameId);
    return f.lib->RawPath(*fr, fr->files[0].name);
  };
  std::vector<archive::Entry> kept;
  // Only the first two frames are listed. The second is changed afterwards and the third isn't
  // listed, which covers the three cases: delete, keep as changed, keep as unknown.
  for (size_t i = 0; i < 2; ++i) {
    archive::Entry e;
    e.Path = "raw/" + f.lib->Frame(f.frames[i])->files[0].name;
    e.SHA256 = archive::fileSum(raw(f.frames[i]));
    kept.push_back(e);
  }
  testutil::writeFile(raw(f.frames[1]), "changed after the archive was written");
  testutil::writeFile(f.rollDir() + "/cache/x", "derived");
  f.lib->RemoveLocal(f.id, kept);
  EXPECT_FALSE(std::filesystem::exists(raw(f.frames[0])));
  EXPECT_EQ(testutil::readFile(raw(f.frames[1])), "changed after the archive was written");
  EXPECT_TRUE(std::filesystem::exists(raw(f.frames[2]))) << "not in the archive";
  EXPECT_FALSE(std::filesystem::exists(f.rollDir() + "/cache")) << "caches go whole";
  EXPECT_TRUE(std::filesystem::exists(f.rollDir() + "/roll.json"));
}

}  // namespace
}  // namespace pelorin::library
