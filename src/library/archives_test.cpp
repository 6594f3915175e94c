// Archive records, archive import, disk usage and the trash.

#include "library/archives.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/path.h"
#include "base/testing/testutil.h"
#include "base/time.h"
#include "library/library.h"

namespace pelorin::library {
namespace {

namespace fs = std::filesystem;
using testutil::errorText;
using testutil::readFile;
using testutil::TempDir;
using testutil::writeFile;

// Collects change notifications; Wait blocks until one with kind and id
// arrived (notifications run on threads of their own).
class Changes {
 public:
  // The hook captures this, and it runs on threads other than the test's, so the list is only
  // touched under mu_. Each change is stored as "kind:id", for example "archives:r4". A change
  // that has no id leaves the colon at the end, as in "trash:".
  void Attach(Library& lib) {
    lib.OnChange = [this](const std::string& kind, const std::string& id) {
      std::lock_guard l(mu_);
      seen_.push_back(kind + ":" + id);
      cv_.notify_all();
    };
  }
  // Searches everything collected so far, so a notification that came before the call counts too
  // and the caller can't miss it. The text must match in full. After 10 seconds without a match it
  // returns false, so a lost notification fails the test instead of hanging it.
  bool Wait(const std::string& what) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] {
      return std::find(seen_.begin(), seen_.end(), what) != seen_.end();
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_. Entries stay for the life of the object, so waiting twice for the same text
  // succeeds at once the second time.
  std::vector<std::string> seen_;
};

// The sizes are fixed and needn't match a real file; a test that depends on them sets its own. day
// only moves the creation time, which is what the list is sorted by.
ArchiveRecord record(const std::string& rollId, const std::string& path, int day = 1) {
  ArchiveRecord r;
  r.rollId = rollId;
  r.name = rollId;
  r.path = path;
  r.created = base::Time::Date(2024, 5, day, 12, 0, 0, 0);
  r.original = 1000;
  r.archive = 600;
  return r;
}

// Reads the file itself and not Library::Archives, so a test sees the stored order; Archives sorts
// by creation time and would hide it.
std::vector<ArchiveRecord> fileRecords(const std::string& root) {
  return decodeArchiveList(readFile(root + "/archives.json"));
}

TEST(Archives, CleanPathAndSamePath) {
  struct Case {
    const char* in;
    const char* clean;
  };
  // A ".." cancels the element before it, is dropped at the root and is kept at the start of a
  // relative path. So in "../a/.." the last ".." removes "a" and the first one stays, giving "..",
  // while "a/.." leaves nothing and becomes ".".
  for (const Case& c : {Case{"", "."}, Case{"/", "/"}, Case{"a//b", "a/b"}, Case{"a/./b/", "a/b"},
                        Case{"/a/b/../c", "/a/c"}, Case{"/../a", "/a"}, Case{"../a/..", ".."},
                        Case{"a/..", "."}, Case{"/x/y.tar/", "/x/y.tar"}, Case{"./", "."}}) {
    EXPECT_EQ(base::CleanPath(c.in), c.clean) << c.in;
  }
  struct Same {
    const char* a;
    const char* b;
    bool same;
  };
  for (const Same& c : {Same{"/arch/a.tar", "/arch/a.tar/", true}, Same{"/arch//a.tar", "/arch/./a.tar", true},
                        Same{"/arch/x/../a.tar", "/arch/a.tar", true},
                        // Linux names are case-sensitive: two different archives.
                        Same{"/arch/A.tar", "/arch/a.tar", false}, Same{"/arch/a.tar", "/arch/b.tar", false}}) {
    EXPECT_EQ(samePath(c.a, c.b), c.same) << c.a << " " << c.b;
  }
}

TEST(Archives, AddReplacesSamePathAndAppends) {
  TempDir dir;
  Changes ch;  // outlives the library and its notifications
  auto lib = Library::Open(dir.path());
  ch.Attach(*lib);
  lib->AddArchive(record("r1", "/arch/Lisbon.tar"));
  lib->AddArchive(record("r2", "/arch/other.tar"));
  // Letter case differs: another archive, kept.
  lib->AddArchive(record("r3", "/arch/lisbon.tar"));
  // A trailing separator and a "." element: the same path, replaced, and the
  // new record goes last.
  lib->AddArchive(record("r4", "/arch/./Lisbon.tar/"));
  // The fourth path cleans to "/arch/Lisbon.tar", the path of r1. So r1 is dropped and r4 goes to
  // the end, not into the place r1 had: r1, r2, r3 becomes r2, r3, r4.
  auto recs = fileRecords(dir.path());
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].rollId, "r2");
  EXPECT_EQ(recs[1].rollId, "r3");
  EXPECT_EQ(recs[2].rollId, "r4");
  EXPECT_TRUE(ch.Wait("archives:r4"));
}

TEST(Archives, ListIsNewestFirstAndStable) {
  TempDir dir;
  auto lib = Library::Open(dir.path());
  lib->AddArchive(record("old", "/a/1.tar", 1));
  lib->AddArchive(record("tieA", "/a/2.tar", 5));
  lib->AddArchive(record("new", "/a/3.tar", 9));
  lib->AddArchive(record("tieB", "/a/4.tar", 5));
  std::vector<std::string> ids;
  for (const auto& r : lib->Archives()) ids.push_back(r.rollId);
  // The days are 1, 5, 9 and 5. Day 9 leads and day 1 ends the list; the two records of day 5
  // compare equal and keep the order they were added in, so tieA stays before tieB.
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "tieA", "tieB", "old"}));
}

TEST(Archives, ForgetUnknownPathTouchesNothing) {
  TempDir dir;
  Changes ch;  // outlives the library and its notifications
  auto lib = Library::Open(dir.path());
  ch.Attach(*lib);
  lib->AddArchive(record("r1", "/arch/a.tar"));
  // Equal text can't tell a skipped write from one that put the same bytes back, so the inode
  // number is compared as well; it differs once a new file takes the old one's place.
  const std::string before = readFile(dir / "archives.json");
  struct stat st1;
  ASSERT_EQ(::stat((dir / "archives.json").c_str(), &st1), 0);
  EXPECT_EQ(errorText([&] { lib->ForgetArchive("/arch/b.tar"); }), "no such archive");
  struct stat st2;
  ASSERT_EQ(::stat((dir / "archives.json").c_str(), &st2), 0);
  EXPECT_EQ(readFile(dir / "archives.json"), before);
  EXPECT_EQ(st1.st_ino, st2.st_ino);  // not rewritten
  lib->ForgetArchive("/arch//a.tar");
  EXPECT_TRUE(fileRecords(dir.path()).empty());
  // Forgetting the last record leaves the file in place with the text of an empty list; it isn't
  // deleted.
  EXPECT_EQ(readFile(dir / "archives.json"), "null");
  EXPECT_TRUE(ch.Wait("archives:"));
}

TEST(Archives, DamagedListIsKeptAside) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Four ways to fail decoding: no JSON at all, a list cut off inside a string, a number where the
  // roll id needs text, and a valid record that isn't wrapped in a list.
  for (const Case& c : {Case{"not json", "{{{ garbage"}, Case{"cut", R"([{"rollId":"a","path":"/x)"},
                        Case{"wrong type", R"([{"rollId":1}])"}, Case{"object", R"({"rollId":"a"})"}}) {
    TempDir dir;
    auto lib = Library::Open(dir.path());
    // Written after Open, so the test also shows that the list is read from disk when it is asked
    // for and not held from the start.
    writeFile(dir / "archives.json", c.text);
    EXPECT_TRUE(lib->Archives().empty()) << c.name;  // reads as empty
    EXPECT_EQ(readFile(dir / "archives.json"), c.text) << c.name;  // reading changes nothing
    lib->AddArchive(record("r1", "/arch/a.tar"));
    EXPECT_EQ(readFile(dir / "archives.json.damaged"), c.text) << c.name;
    ASSERT_EQ(fileRecords(dir.path()).size(), 1u) << c.name;
  }
  // A missing list is simply empty: nothing is kept aside.
  TempDir dir;
  auto lib = Library::Open(dir.path());
  lib->AddArchive(record("r1", "/arch/a.tar"));
  EXPECT_FALSE(fs::exists(dir / "archives.json.damaged"));
}

// Writes a roll folder as a restored archive leaves it.
void writeRoll(const std::string& root, const std::string& folder, const Roll& r) {
  // The folder name and r.id are passed apart because they may differ: an archive restored under a
  // new id still has the old id in its record until Adopt changes it.
  writeJSON(root + "/rolls/" + folder + "/roll.json", r);
}

// Without id the frame gets the id that belongs to its roll and index. Passing one builds records
// that contradict their roll or their file name, which the refusal tests need. The original's name
// comes from the index alone, so index 1 gives "001.CR3", and no such file is written.
Frame frame(const std::string& rollId, int index, const std::string& id = "") {
  Frame f;
  f.rollId = rollId;
  f.index = index;
  f.id = id.empty() ? FrameID(rollId, index) : id;
  f.files = {FileRef{base::Sprintf("%03d.CR3", index), 3, 0}};
  return f;
}

TEST(Archives, ImportDirFindsAFreeId) {
  TempDir dir;
  auto lib = Library::Open(dir.path());
  Roll r;
  r.name = "Lisbon";
  r.created = base::Time::Date(2024, 5, 1, 12, 0, 0, 0).Local();
  // CreateRoll derives the id from the local date of "created".
  const Roll made = lib->CreateRoll(r);
  const std::string id = made.id;
  ImportPlace p = lib->ImportDir(id);
  // The living roll holds the plain id, so the first suffix tried is 2.
  EXPECT_EQ(p.id, id + "-2");
  EXPECT_EQ(p.dir, dir.path() + "/rolls/" + id + "-2");
  EXPECT_FALSE(fs::exists(p.dir));  // not created
  fs::create_directories(p.dir);    // a folder not in the index
  p = lib->ImportDir(id);
  // "-2" is now taken by a folder on disk that the library has no record of, so a free id must be
  // unused in both places. An id that nobody uses comes back without a suffix, as the next check
  // shows.
  EXPECT_EQ(p.id, id + "-3");
  EXPECT_EQ(lib->ImportDir("20240501-porto").id, "20240501-porto");
  // The id becomes a folder name under "rolls", and "../x" would lead out of it, so the id rules
  // are checked here too.
  EXPECT_EQ(errorText([&] { lib->ImportDir("../x"); }), R"(the archive's roll id "../x" isn't valid)");
  EXPECT_EQ(errorText([&] { lib->ImportDir(""); }), R"(the archive's roll id "" isn't valid)");
}

TEST(Archives, AdoptRenamesRollFramesAndCover) {
  TempDir dir;
  Changes ch;  // outlives the library and its notifications
  const std::string oldId = "20240501-lisbon", newId = "20240501-lisbon-2";
  Roll r;
  r.id = oldId;
  // The space at the end is deliberate: the suffix " (imported)" is added to the name as it
  // stands, so the result has two spaces.
  r.name = "Lisbon ";
  r.cover = oldId + "-002";
  r.offline = OfflineInfo{};
  r.offline->archive = "/arch/lisbon.tar";
  writeRoll(dir.path(), newId, r);
  const std::string frames = dir / ("rolls/" + newId + "/frames");
  writeJSON(frames + "/" + oldId + "-001.json", frame(oldId, 1));
  writeJSON(frames + "/" + oldId + "-002.json", frame(oldId, 2));
  writeFile(frames + "/notes.txt", "kept");
  writeFile(frames + "/broken.json", "{");  // undecodable: skipped, left in place
  // The cache folder is named after a frame id. This one belongs to the id the first frame is
  // about to receive, so if it stayed, the adopted frame would pick up another picture's data.
  fs::create_directories(dir / ("cache/" + newId + "-001"));
  writeFile(dir / ("cache/" + newId + "-001/proxy.bin"), "stale");

  auto lib = Library::Open(dir.path());
  ASSERT_FALSE(lib->Roll(newId));  // Open skipped the folder: its record names another id
  ch.Attach(*lib);
  const Roll got = lib->Adopt(oldId, newId);
  EXPECT_EQ(got.id, newId);
  EXPECT_EQ(got.name, "Lisbon  (imported)");
  EXPECT_EQ(got.cover, newId + "-002");
  EXPECT_FALSE(got.offline);
  // Only the two decodable records count; broken.json and notes.txt stay in the folder but are no
  // frames.
  EXPECT_EQ(got.frames, 2);
  EXPECT_TRUE(ch.Wait("roll:" + newId));

  for (int i : {1, 2}) {
    const std::string fid = FrameID(newId, i);
    auto f = lib->Frame(fid);
    ASSERT_TRUE(f) << fid;
    EXPECT_EQ(f->rollId, newId);
    // The renamed record is checked on disk as well as in the index, since a change made only in
    // memory would be lost at the next start.
    Frame onDisk;
    readJSON(frames + "/" + fid + ".json", onDisk);
    EXPECT_EQ(onDisk.id, fid);
    EXPECT_EQ(onDisk.rollId, newId);
    EXPECT_EQ(onDisk.files, f->files);  // originals keep their names
    EXPECT_FALSE(fs::exists(frames + "/" + FrameID(oldId, i) + ".json"));
  }
  EXPECT_TRUE(fs::exists(frames + "/broken.json"));
  EXPECT_TRUE(fs::exists(frames + "/notes.txt"));
  EXPECT_FALSE(fs::exists(dir / ("cache/" + newId + "-001")));

  Roll onDisk;
  readJSON(dir / ("rolls/" + newId + "/roll.json"), onDisk);
  EXPECT_EQ(onDisk.id, newId);
  EXPECT_EQ(onDisk.name, "Lisbon  (imported)");
  EXPECT_EQ(onDisk.cover, newId + "-002");
  EXPECT_FALSE(onDisk.offline);

  // The next start finds the same roll.
  auto again = Library::Open(dir.path());
  auto back = again->Roll(newId);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->frames, 2);
  EXPECT_EQ(again->Frames(newId, false, 0, "", "").size(), 2u);
}

TEST(Archives, AdoptUnderItsOwnIdKeepsNameAndFiles) {
  TempDir dir;
  auto lib = Library::Open(dir.path());
  // Restored after the library was opened: not in the index yet.
  Roll r;
  r.id = "20240501-porto";
  r.name = "Porto";
  writeRoll(dir.path(), r.id, r);
  const std::string file = dir / "rolls/20240501-porto/frames/20240501-porto-001.json";
  writeJSON(file, frame("20240501-porto", 1));
  const std::string before = readFile(file);
  // An empty old id is accepted. The record's own id equals the new one, so no id is replaced and
  // the name gets no " (imported)".
  const Roll got = lib->Adopt("", "20240501-porto");
  EXPECT_EQ(got.name, "Porto");  // the record's id is the new id: nothing renamed
  // The record was written without a cover, so Adopt filled in the first frame.
  EXPECT_EQ(got.cover, "20240501-porto-001");
  EXPECT_TRUE(lib->Frame("20240501-porto-001"));
  EXPECT_EQ(readFile(file), before);  // nothing to change: not rewritten
}

// Each case prepares its folder after Open, so Adopt is the first to look at it. want is compared
// as a prefix, because some messages go on with text that the table leaves out.
TEST(Archives, AdoptRefusals) {
  const std::string id = "20240501-lisbon-2";
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> prepare;
    std::string oldId;
    std::string newId;
    std::string want;
  };
  auto roll = [](const std::string& root, const std::string& folder, const std::string& recId) {
    Roll r;
    r.id = recId;
    r.name = "L";
    writeRoll(root, folder, r);
  };
  const std::string fr = "/rolls/" + id + "/frames/";
  std::vector<Case> cases = {
      {"invalid new id", [](const std::string&) {}, "", "../x", R"(roll id "../x" isn't valid)"},
      {"no roll.json", [&](const std::string& root) { fs::create_directories(root + "/rolls/" + id); }, "", id,
       "not a roll folder: "},
      {"frame file names another id",
       [&](const std::string& root) {
         roll(root, id, id);
         // The file is called "a" but its record says "b". A frame's file name without ".json"
         // must equal its id.
         writeJSON(root + fr + "a.json", frame(id, 1, "b"));
       },
       "", id, R"(the archive isn't safe to import: frame file a.json names id "b")"},
      {"frame fails check",
       [&](const std::string& root) {
         roll(root, id, id);
         Frame f = frame(id, 1);
         // Id and file name agree here, so the record gets as far as the check of its original's
         // name, which must not lead out of the roll's folder.
         f.files[0].name = "../../etc/passwd";
         writeJSON(root + fr + f.id + ".json", f);
       },
       "", id,
       R"(the archive isn't safe to import: frame 20240501-lisbon-2-001: file name "../../etc/passwd" isn't valid)"},
      {"frame record with a foreign roll id that fails the id rules",
       [&](const std::string& root) {
         roll(root, id, id);
         // The frame id is given explicitly so that it fits the file name; only the roll id inside
         // the record is bad.
         writeJSON(root + fr + id + "-001.json", frame("bad..id", 1, id + "-001"));
       },
       "", id, R"(the archive isn't safe to import: frame 20240501-lisbon-2-001: roll id "bad..id" isn't valid)"},
      {"renamed frame would replace another file",
       [&](const std::string& root) {
         roll(root, id, "20240501-lisbon");
         writeJSON(root + fr + "20240501-lisbon-001.json", frame("20240501-lisbon", 1));
         // The frame above would be renamed to exactly this file. Adopt must refuse, as going on
         // would overwrite a record.
         writeJSON(root + fr + id + "-001.json", frame(id, 1));
       },
       "20240501-lisbon", id,
       R"(the archive isn't safe to import: frame file 20240501-lisbon-001.json names id "20240501-lisbon-001")"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto lib = Library::Open(dir.path());
    c.prepare(dir.path());
    const std::string got = errorText([&] { lib->Adopt(c.oldId, c.newId); });
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.name << ": " << got;
    // A refusal must leave the index as it was: neither the roll nor any frame read before the
    // failure may show up.
    EXPECT_TRUE(lib->Rolls().empty()) << c.name;
    EXPECT_TRUE(lib->Frames("", false, 0, "", "").empty()) << c.name;
  }
}

TEST(Archives, AdoptRefusesIdsInTheLibrary) {
  TempDir dir;
  auto lib = Library::Open(dir.path());
  Roll r;
  r.name = "Lisbon";
  const Roll made = lib->CreateRoll(r);
  EXPECT_EQ(errorText([&] { lib->Adopt("", made.id); }), "a roll with that id is already in the library");

  // A frame id already taken by another roll's frame.
  lib->AddFrame(made.id, "import", {NamedData{"a.cr3", "xyz", "", 0, false}});
  const std::string taken = FrameID(made.id, 1);
  Roll other;
  other.id = "20240501-other";
  writeRoll(dir.path(), "20240501-other", other);
  // The record is sound in itself, with file name and id in agreement. It is refused only because
  // frame ids are unique across the whole library, not just within a roll.
  writeJSON(dir / ("rolls/20240501-other/frames/" + taken + ".json"), frame("20240501-other", 1, taken));
  EXPECT_EQ(errorText([&] { lib->Adopt("", "20240501-other"); }), "frame " + taken + " is already in the library");
  EXPECT_FALSE(lib->Roll("20240501-other"));
  // The frame still belongs to its first roll; the refused import didn't take it over.
  EXPECT_EQ(lib->Frame(taken)->rollId, made.id);
}

TEST(Archives, EmptyTrashFreesDeletedRolls) {
  TempDir dir;
  Changes ch;  // outlives the library and its notifications
  auto lib = Library::Open(dir.path());
  ch.Attach(*lib);
  int64_t total = 0;
  for (const char* name : {"Lisbon", "Porto"}) {
    Roll r;
    r.name = name;
    const Roll made = lib->CreateRoll(r);
    lib->AddFrame(made.id, "import", {NamedData{"x.dng", std::string(1000, 'a'), "", 0, false}});
    // Measured before DeleteRoll, which moves the folder into the trash; afterwards RollDir has
    // nothing left to measure.
    total += Library::dirSize(lib->RollDir(made.id));
    lib->DeleteRoll(made.id);
  }
  Usage u = lib->DiskUsage();
  EXPECT_EQ(u.trashItems, 2);
  EXPECT_EQ(u.trash, total);
  const TrashEmptied done = lib->EmptyTrash();
  EXPECT_EQ(done.freed, total);
  EXPECT_FALSE(done.error);
  // The entries are gone but the trash folder itself remains, ready for the next deletion.
  EXPECT_TRUE(fs::is_empty(dir / "trash"));
  u = lib->DiskUsage();
  EXPECT_EQ(u.trashItems, 0);
  EXPECT_EQ(u.trash, 0);
  EXPECT_TRUE(ch.Wait("trash:"));
}

TEST(Archives, DiskUsageCountsArchivesPacksAndOffline) {
  TempDir dir;
  auto lib = Library::Open(dir.path());
  writeFile(dir / "a.tar", std::string(400, 'a'));
  ArchiveRecord kept = record("r1", dir / "a.tar");
  // This record's roll wasn't removed, so the large figure must not reach the saved total.
  kept.original = 5000;
  lib->AddArchive(kept);
  ArchiveRecord removed = record("r2", dir / "b.tar");
  writeFile(dir / "b.tar", std::string(300, 'b'));
  removed.original = 1000;
  removed.removed = true;
  lib->AddArchive(removed);
  lib->AddArchive(record("r3", dir / "gone.tar"));  // no file: not counted
  Roll r;
  r.name = "Packed";
  const Roll p = lib->CreateRoll(r);
  lib->UpdateRoll(p.id, [](Roll& x) { x.packed = PackInfo{3, 900, 200, {}}; });
  r.name = "Away";
  const Roll o = lib->CreateRoll(r);
  lib->UpdateRoll(o.id, [](Roll& x) {
    x.offline = OfflineInfo{};
    x.offline->original = 7000;
  });
  writeFile(dir / "cache/x.bin", std::string(10, 'c'));
  const Usage u = lib->DiskUsage();
  // Sizes come from the files on disk, not from the records: 400 + 300 = 700, where the recorded
  // 600 each would give 1200. Only r2 has its roll removed, so saved is 1000 - 300 = 700. The pack
  // saves 900 - 200 = 700, and the offline roll counts with its full 7000.
  EXPECT_EQ(u.archived, 700);
  EXPECT_EQ(u.saved, 700);
  EXPECT_EQ(u.packed, 1);
  EXPECT_EQ(u.packSaved, 700);
  EXPECT_EQ(u.offline, 1);
  EXPECT_EQ(u.offSaved, 7000);
  EXPECT_EQ(u.cache, 10);
  EXPECT_EQ(u.rolls, Library::dirSize(dir / "rolls"));
  EXPECT_GT(u.rolls, 0);
}

// ----- Checks that run as another user (the tests run as root in CI) -----

struct Nobody {
  uid_t uid;
  gid_t gid;
};

// Only root can switch to another user, so for other users, or where the account doesn't exist,
// there is no value and the callers skip their test. The ids are copied out because getpwnam
// returns storage that later calls may overwrite.
std::optional<Nobody> nobody() {
  if (::geteuid() != 0) return std::nullopt;
  const passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) return std::nullopt;
  return Nobody{pw->pw_uid, pw->pw_gid};
}

// Runs fn in a child process as nobody and returns what it wrote.
std::string asNobody(const Nobody& who, const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // This text is what the parent gets if any step of the switch fails, and fn then doesn't run
    // with root's rights. The order matters: groups first, then the group id, the user id last,
    // because after setuid the process may no longer change its groups. The child leaves through
    // _exit, so it doesn't run the test program's exit handlers a second time.
    std::string out = "setuid failed";
    if (::setgroups(0, nullptr) == 0 && ::setgid(who.gid) == 0 && ::setuid(who.uid) == 0) out = fn();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // Reading ends when every write end of the pipe is closed: the parent's own, closed just above,
  // and the child's, closed by its exit. The parent reads before it waits, since a child blocked
  // on a full pipe would never exit.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int st;
  ::waitpid(pid, &st, 0);
  return out;
}

TEST(Archives, DirSizeMatchesFind) {
  if (!testutil::haveTool("setpriv")) GTEST_SKIP() << "setpriv (util-linux) not found";
  const auto who = nobody();
  if (!who) GTEST_SKIP() << "needs root to act as nobody";
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  const std::string d = tmp / "lib";
  fs::create_directories(d + "/a/b");
  writeFile(d + "/one", std::string(1234, 'x'));
  writeFile(d + "/a/two", std::string(77, 'y'));
  writeFile(d + "/a/b/three", "");
  // A sparse file past 4 GiB: sizes are 64-bit.
  { int fd = ::open((d + "/a/big").c_str(), O_CREAT | O_WRONLY, 0644); ASSERT_GE(fd, 0); ASSERT_EQ(::ftruncate(fd, (int64_t{5} << 30) + 3), 0); ::close(fd); }
  // 5000 bytes outside the measured folder, reachable only through the links below. The second
  // link points at a parent of that folder, so following it would also walk in a circle.
  writeFile(tmp / "outside", std::string(5000, 'o'));
  fs::create_symlink(tmp / "outside", d + "/link-to-file");
  fs::create_directory_symlink(tmp.path(), d + "/link-to-dir");
  // Only regular files count. A pipe must not be opened either, as that can block until someone
  // opens the other end.
  ASSERT_EQ(::mkfifo((d + "/fifo").c_str(), 0644), 0);
  fs::create_directories(d + "/locked/inner");
  writeFile(d + "/locked/hidden", std::string(999, 'h'));
  writeFile(d + "/locked/inner/more", std::string(111, 'm'));
  // Done last, once the folder is filled. Without any permission bits nobody can't list it, so its
  // 999 + 111 bytes drop out of that user's sum without failing the walk.
  ASSERT_EQ(::chmod((d + "/locked").c_str(), 0), 0);

  // find runs as the same user as the child below, so both meet the same locked folder. Its
  // complaints are discarded, and s+0 prints 0 if no file was found.
  const std::string cmd = "setpriv --reuid=" + std::to_string(who->uid) + " --regid=" + std::to_string(who->gid) +
                          " --clear-groups find " + d + " -type f -printf '%s\\n' 2>/dev/null | awk '{s+=$1} END {printf \"%.0f\\n\", s+0}'";
  // awk's own print would round a sum past 2^31 to six digits ("%.6g").
  const std::string want = std::string(base::TrimSpace(testutil::output(cmd)));
  const std::string got = asNobody(*who, [&] { return std::to_string(Library::dirSize(d)); });
  EXPECT_EQ(got, want);
  // 1234 + 77 + 0 + 5368709123 = 5368710434. This guards against find and dirSize being wrong in
  // the same way. The sparse file counts with its length, not with the few blocks it takes up.
  EXPECT_EQ(got, std::to_string(1234 + 77 + (int64_t{5} << 30) + 3));
  // As root the locked folder is readable and counts.
  EXPECT_EQ(Library::dirSize(d), 1234 + 77 + (int64_t{5} << 30) + 3 + 999 + 111);
  EXPECT_EQ(Library::dirSize(tmp / "missing"), 0);
  EXPECT_EQ(Library::dirSize(d + "/link-to-dir"), 0);  // a link is not followed
  ::chmod((d + "/locked").c_str(), 0755);
}

TEST(Archives, EmptyTrashJoinsFailures) {
  const auto who = nobody();
  if (!who) GTEST_SKIP() << "needs root to act as nobody";
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  const std::string root = tmp / "lib";
  // Opened as root just to create the folders, and closed again at once; the child opens the
  // library anew under its own user.
  Library::Open(root);
  const std::string trash = root + "/trash";
  // Entries "x" and "y" hold files in folders nobody may not change; "z" is
  // nobody's own.
  for (const char* n : {"x", "y"}) {
    fs::create_directories(trash + "/" + n);
    writeFile(trash + "/" + n + "/f", "12345");
  }
  writeFile(trash + "/z", "abc");
  // Removing an entry needs write access to the folder that holds it. Nobody now owns the trash,
  // so "z" can go, while the files in "x" and "y" lie in folders that still belong to root.
  ASSERT_EQ(::chown(trash.c_str(), who->uid, who->gid), 0);
  ASSERT_EQ(::chown((trash + "/z").c_str(), who->uid, who->gid), 0);
  const std::string got = asNobody(*who, [&] {
    auto lib = Library::Open(root);
    const TrashEmptied t = lib->EmptyTrash();
    return std::to_string(t.freed) + "|" + (t.error ? t.error->what() : "");
  });
  // Only the 3 bytes of "z" were freed; the 5 bytes each in "x" and "y" aren't counted. A failure
  // doesn't stop the sweep, since "z" comes after both, and the errors are joined one per line in
  // name order.
  EXPECT_EQ(got, "3|unlinkat " + trash + "/x/f: permission denied\nunlinkat " + trash + "/y/f: permission denied");
  EXPECT_FALSE(fs::exists(trash + "/z"));
  EXPECT_TRUE(fs::exists(trash + "/x/f"));
}

}  // namespace
}  // namespace pelorin::library
