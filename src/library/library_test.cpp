/*
 * Drives an on-disk store of rolls and frames through its public calls and pins down what each
 * call must leave in memory and in the folders. A store test opens a library in a fresh temporary
 * folder, creates a roll, adds frames to it, then compares the returned records with the JSON
 * files and originals on disk. The roll has to come first, because frame ids are built from its id
 * and new frames start from its recipe. Failures are provoked by planting files or folders in the
 * store's way, or through the beforeTrashMove hook, and the tests then check that nothing was half
 * done. The last test opens no store and checks the recipe functions that roll defaults rest on.
 */
#include "library/library.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/testing/testutil.h"
#include "base/time.h"
#include "library/neg5.h"

namespace pelorin::library {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

// Initialised before main and so before any test runs, which gives local-time conversions the same
// dates and hours on every machine. tzset makes the C library take up the changed TZ.
const bool kUTC = [] {
  setenv("TZ", "UTC", 1);
  tzset();
  return true;
}();

// lstat does not follow links, so a dangling symbolic link counts as present. Any other lstat
// failure, such as a denied parent folder, reads as absent.
bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Sorted because directory iteration has no defined order and callers index into the result. With
// the error_code overload a missing folder gives an empty list instead of throwing, so an empty
// result alone does not prove that the folder exists.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Collects what the library logs while it lives.
class LogCapture {
 public:
  LogCapture() {
    char tmpl[] = "/tmp/pelorin-log-XXXXXX";
    // mkstemp replaces the X characters inside tmpl, so the path may only be copied after this
    // call.
    fd_ = ::mkstemp(tmpl);
    path_ = tmpl;
    base::SetLogOutput(fd_);
  }
  ~LogCapture() {
    // Logging goes back to standard error before the descriptor is closed; otherwise later log
    // lines would go to a closed number, or to whatever file is opened under it next.
    base::SetLogOutput(2);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // Reads by path and not through fd_, so the logger's write position is not disturbed.
  std::string Text() const { return testutil::readFile(path_); }

 private:
  int fd_;
  std::string path_;
};

// The fixed default date lets tests spell out ids in full: a roll named "Good" becomes
// "20240501-good".
Roll newRoll(const std::string& name, const base::Time& created = base::Time::Date(2024, 5, 1, 12, 0, 0, 0)) {
  Roll r;
  r.name = name;
  r.created = created;
  return r;
}

// Path stays unset, so the bytes in d.Data are what gets stored. The ev value comes back as the
// third member of the frame's FileRef.
NamedData data(const std::string& name, const std::string& bytes, double ev = 0) {
  NamedData d;
  d.Name = name;
  d.Data = bytes;
  d.EV = ev;
  return d;
}

TEST(Library, OpenCreatesFoldersInOrderWithModes) {
  TempDir dir;
  // Under this mask a plain mkdir would give 700, so the expected 755 shows that the modes are set
  // regardless of the mask. The mask belongs to the whole process and is put back straight after
  // Open.
  mode_t old = ::umask(077);
  auto lib = Library::Open(dir / "lib/");
  ::umask(old);
  // The trailing slash given to Open is dropped, so paths joined to Root do not get a double one.
  EXPECT_EQ(lib->Root, dir / "lib");
  for (const char* sub : {"rolls", "cache", "trash"}) {
    EXPECT_EQ(testutil::output("stat -c %a " + dir / "lib/" + sub), "755\n") << sub;
  }
  EXPECT_TRUE(lib->Rolls().empty());
  EXPECT_TRUE(lib->Frames("", false, 0, "", "").empty());
  // A root that is a file cannot be opened.
  testutil::writeFile(dir / "file", "x");
  EXPECT_THROW(Library::Open(dir / "file"), base::Error);
}

TEST(Library, OpenSkipsBrokenRecordsAndSaysWhy) {
  TempDir dir;
  {
    // This library is destroyed at the end of the block, so the second Open below has to build its
    // index from the files.
    auto lib = Library::Open(dir.path());
    Roll r = lib->CreateRoll(newRoll("Good"));
    lib->AddFrame(r.id, "import", {data("a.jpg", "x")});
    lib->AddFrame(r.id, "import", {data("b.jpg", "y")});
  }
  const std::string good = "20240501-good";
  const std::string frames = dir / "rolls/" + good + "/frames/";
  // A frame of another roll, a frame that fails check, a damaged file.
  Frame foreign;
  // Starting from a real stored record leaves only the edited fields wrong. Here the id matches
  // the file name and the roll id alone is false.
  readJSON(frames + good + "-001.json", foreign);
  foreign.id = good + "-003";
  foreign.rollId = "c";
  writeJSON(frames + good + "-003.json", foreign);
  Frame badName = foreign;
  badName.id = good + "-004";
  // The roll id is put right again, so the file name with a colon is the one remaining reason to
  // refuse this record.
  badName.rollId = good;
  badName.files = {{"a:b", 1, 0}};
  writeJSON(frames + good + "-004.json", badName);
  testutil::writeFile(frames + good + "-005.json", "{not json");
  testutil::writeFile(frames + "notes.txt", "{}");
  // A roll folder whose record names another id, and one that is damaged.
  Roll other;
  other.id = "b";
  writeJSON(dir / "rolls/a/roll.json", other);
  // This frame sits in a folder whose roll is refused, so it must not turn up in the listing
  // either.
  writeJSON(dir / "rolls/a/frames/b-001.json", foreign);
  fs::create_directories(dir / "rolls/damaged");
  testutil::writeFile(dir / "rolls/damaged/roll.json", "[1,");
  testutil::writeFile(dir / "rolls/notafolder", "x");

  LogCapture log;
  auto lib = Library::Open(dir.path());
  const std::string text = log.Text();
  EXPECT_THAT(text, testing::HasSubstr(R"(library: skipping roll folder "a" (its roll.json names id "b"))"));
  EXPECT_THAT(text, testing::HasSubstr(R"(library: skipping roll folder "damaged" ()"));
  EXPECT_THAT(text, testing::HasSubstr("library: skipping " + frames + good + "-003.json (frame " + good +
                                       "-003: roll id \"c\" is not this roll's)"));
  EXPECT_THAT(text, testing::HasSubstr("library: skipping " + frames + good + "-004.json (frame " + good +
                                       "-004: file name \"a:b\" isn't valid)"));
  // A frame file that is not JSON is left out without a log line naming it, unlike a damaged
  // roll.json, which is reported with its folder.
  EXPECT_THAT(text, testing::Not(testing::HasSubstr("-005")));
  ASSERT_EQ(lib->Rolls().size(), 1u);
  auto listed = lib->Frames("", false, 0, "", "");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, good + "-001");
  // The count covers loaded frames only: 001 and 002 count, while the skipped 003, 004 and 005 do
  // not.
  EXPECT_EQ(lib->Roll(good)->frames, 2);
  // Nothing was rewritten.
  EXPECT_EQ(testutil::readFile(dir / "rolls/damaged/roll.json"), "[1,");
}

TEST(Library, CreateRollFillsDefaults) {
  TempDir dir;
  auto lib = Library::Open(dir.path());
  Roll empty;
  // With no name given, the name is made from the stock's display name and the date, and the id is
  // then made from that name. This is why the date appears twice in the id, once as 20250303 and
  // once as 2025-03-03.
  empty.created = base::Time::Date(2025, 3, 3, 9, 0, 0, 0);
  Roll r = lib->CreateRoll(empty);
  EXPECT_EQ(r.stock, "c41");
  EXPECT_EQ(r.name, "Generic colour negative 2025-03-03");
  EXPECT_EQ(r.id, "20250303-generic-colour-negative-2025-03-03");
  Roll want;
  want.defaults = neg5::Defaults(neg5::StockByKey("c41"));
  // The recipes are compared inside two otherwise blank rolls, so the id, name and dates of the
  // created roll cannot make the texts differ.
  Roll got;
  got.defaults = r.defaults;
  EXPECT_EQ(recordText(got), recordText(want));
  // entries() is also empty for a missing folder, so the next line has to check separately that
  // "raw" was created.
  EXPECT_TRUE(entries(dir / "rolls/" + r.id + "/raw").empty());
  EXPECT_TRUE(exists(dir / "rolls/" + r.id + "/raw"));
  EXPECT_EQ(lib->Roll(r.id)->name, r.name);
  Roll onDisk;
  readJSON(dir / "rolls/" + r.id + "/roll.json", onDisk);
  EXPECT_EQ(recordText(onDisk), recordText(r));

  struct Case {
    std::string stock;
    std::string mode;
    bool colorimetric;
  };
  // The stock key is stored as given even when it is unknown: "nonsense" stays in the record but
  // gets the c41 recipe, because the stock lookup falls back to that entry.
  for (const Case& c : {Case{"e6", "e6", true}, Case{"portra400", "c41", false}, Case{"positive", "pos", false},
                        Case{"velvia", "e6", true}, Case{"nonsense", "c41", false}}) {
    Roll in = newRoll("");
    in.stock = c.stock;
    Roll out = lib->CreateRoll(in);
    EXPECT_EQ(out.stock, c.stock);
    EXPECT_EQ(out.defaults.Mode, c.mode) << c.stock;
    EXPECT_EQ(out.defaults.Colorimetric, c.colorimetric) << c.stock;
  }
  // A recipe the caller brings is kept.
  Roll withRecipe = newRoll("Kept");
  // Setting the mode alone is enough for the recipe to count as the caller's own.
  withRecipe.defaults.Mode = "bw";
  EXPECT_EQ(lib->CreateRoll(withRecipe).defaults.Mode, "bw");
}

TEST(Library, CreateRollPicksAFreeID) {
  TempDir dir;
  auto lib = Library::Open(dir.path());
  const base::Time may1 = base::Time::Date(2024, 5, 1, 12, 0, 0, 0);
  // The bytes are an em dash in UTF-8. A run of spaces and punctuation becomes a single hyphen and
  // the final "!" leaves none, giving "iceland-trip-roll-3". Further rolls with that id get a
  // counter from 2 upwards, so the last "-3" below is the counter and not the roll number.
  const std::string name = "Iceland trip \xE2\x80\x94 roll 3!";
  EXPECT_EQ(lib->CreateRoll(newRoll(name, may1)).id, "20240501-iceland-trip-roll-3");
  EXPECT_EQ(lib->CreateRoll(newRoll(name, may1)).id, "20240501-iceland-trip-roll-3-2");
  EXPECT_EQ(lib->CreateRoll(newRoll(name, may1)).id, "20240501-iceland-trip-roll-3-3");
  // A name without usable characters leaves only the date and its hyphen, and the counter then
  // adds a second hyphen.
  EXPECT_EQ(lib->CreateRoll(newRoll("!!!", may1)).id, "20240501-");
  EXPECT_EQ(lib->CreateRoll(newRoll("!!!", may1)).id, "20240501--2");
  // A folder that Open skipped still holds someone's files: its id is taken.
  fs::create_directories(dir / "rolls/20240501-lisbon/raw");
  // The folder is made after Open and has no roll.json, so the index knows nothing of it. Only
  // looking at the disk while creating the roll can show that the id is taken.
  testutil::writeFile(dir / "rolls/20240501-lisbon/raw/001.CR3", "precious");
  Roll r = lib->CreateRoll(newRoll("Lisbon", may1));
  EXPECT_EQ(r.id, "20240501-lisbon-2");
  EXPECT_EQ(testutil::readFile(dir / "rolls/20240501-lisbon/raw/001.CR3"), "precious");
}

TEST(Library, AddFrameNamesAndStoresOriginals) {
  TempDir dir;
  auto lib = Library::Open(dir.path());
  Roll roll = newRoll("Lisbon");
  roll.defaults = neg5::Defaults(neg5::StockByKey("portra400"));
  roll.defaults.Exposure = 0.25;
  Roll r = lib->CreateRoll(roll);
  // A big original given by path is streamed in.
  const std::string big = testutil::randomBytes(3 << 20, 7);
  testutil::writeFile(dir / "in.cr3", big);
  NamedData byPath;
  byPath.Name = "IMG_0001.cr3";
  byPath.Path = dir / "in.cr3";
  // Path wins over Data when both are set: the stored size must be the 3 MiB of the source file,
  // not the 7 bytes given here.
  byPath.Data = "ignored";
  Frame f1 = lib->AddFrame(r.id, "import", {byPath});
  EXPECT_EQ(f1.id, "20240501-lisbon-001");
  EXPECT_EQ(f1.index, 1);
  EXPECT_EQ(f1.mode, "import");
  // A new frame takes its parameters from its roll's defaults, including the exposure changed
  // above.
  EXPECT_EQ(f1.params.Exposure, 0.25);
  ASSERT_EQ(f1.files.size(), 1u);
  // A single original is named after the frame number alone, with its extension in upper case. The
  // name it came with is not used.
  EXPECT_EQ(f1.files[0], (FileRef{"001.CR3", static_cast<int64_t>(big.size()), 0}));
  EXPECT_EQ(testutil::readFile(lib->RawPath(f1, "001.CR3")), big);
  EXPECT_EQ(testutil::output("stat -c %a " + lib->RawPath(f1, "001.CR3")), "644\n");

  // Several originals make one frame, and each name gets a two-digit part number in the order
  // given: 002_01, 002_02, 002_03. A name without a dot, such as README, gets no extension.
  Frame f2 = lib->AddFrame(r.id, "hdr", {data("a.jpg", "A", -1), data("b.cr3", "BB", 1), data("README", "C")});
  EXPECT_EQ(f2.id, "20240501-lisbon-002");
  ASSERT_EQ(f2.files.size(), 3u);
  EXPECT_EQ(f2.files[0], (FileRef{"002_01.JPG", 1, -1}));
  EXPECT_EQ(f2.files[1], (FileRef{"002_02.CR3", 2, 1}));
  EXPECT_EQ(f2.files[2], (FileRef{"002_03", 1, 0}));
  // Outside names with unsafe extensions give none.
  Frame f3 = lib->AddFrame(r.id, "import", {data("evil.c:r\r\n", "x")});
  EXPECT_EQ(f3.files[0].name, "003");
  EXPECT_NO_THROW(f3.check());

  // Nothing in "raw" is ever replaced.
  testutil::writeFile(dir / "rolls/" + r.id + "/raw/004.JPG", "someone else's");
  EXPECT_EQ(testutil::errorText([&] { lib->AddFrame(r.id, "import", {data("x.jpg", "new")}); }),
            dir / "rolls/" + r.id + "/raw/004.JPG already exists; nothing was replaced");
  EXPECT_EQ(testutil::readFile(dir / "rolls/" + r.id + "/raw/004.JPG"), "someone else's");
  EXPECT_FALSE(exists(dir / "rolls/" + r.id + "/raw/004.JPG.tmp"));
  // The failed call does not use up the number, so the next successful frame is 004 again.
  EXPECT_FALSE(lib->Frame(r.id + "-004"));

  // An upload's temporary file in "raw" is renamed into place.
  ::unlink((dir / "rolls/" + r.id + "/raw/004.JPG").c_str());
  testutil::writeFile(dir / "rolls/" + r.id + "/raw/upload-1.part", "uploaded");
  NamedData up;
  up.Name = "scan.tif";
  up.Path = dir / "rolls/" + r.id + "/raw/upload-1.part";
  up.TempInRaw = true;
  Frame f4 = lib->AddFrame(r.id, "import", {up});
  // The size is the length of "uploaded".
  EXPECT_EQ(f4.files[0], (FileRef{"004.TIF", 8, 0}));
  EXPECT_FALSE(exists(up.Path));
  // A "temporary" file from elsewhere is refused.
  testutil::writeFile(dir / "elsewhere", "x");
  // TempInRaw is still set from the case above, which makes this path outside "raw" an error.
  up.Path = dir / "elsewhere";
  EXPECT_THROW(lib->AddFrame(r.id, "import", {up}), base::Error);
  EXPECT_TRUE(exists(dir / "elsewhere"));

  EXPECT_TRUE(testutil::isError([&] { lib->AddFrame("nope", "import", {}); }, ErrNoSuchRoll));
  EXPECT_EQ(testutil::errorText([&] { lib->AddFrame("nope", "import", {}); }), "no such roll");
  // A missing source file fails and adds nothing.
  NamedData missing;
  missing.Name = "m.jpg";
  missing.Path = dir / "missing.jpg";
  // The error keeps its kind, so callers can tell a missing source from other failures.
  EXPECT_TRUE(testutil::isError([&] { lib->AddFrame(r.id, "import", {missing}); }, base::ErrNotExist));
  // Only f1 to f4 count; the refused calls in between have left no frame behind.
  EXPECT_EQ(lib->Roll(r.id)->frames, 4);
}

TEST(Library, FrameIndexesAndReusedIDs) {
  TempDir dir;
  auto lib = Library::Open(dir.path());
  Roll r = lib->CreateRoll(newRoll("Porto"));
  for (int i = 0; i < 5; ++i) lib->AddFrame(r.id, "import", {data("a.jpg", "x")});
  lib->DeleteFrame(r.id + "-003");
  lib->DeleteFrame(r.id + "-004");
  // The next number is one above the highest in use, not the number of frames plus one. Frames 1,
  // 2 and 5 remain, so the new one is 6 and not 4, which still belongs to nobody but lies below 5.
  Frame six = lib->AddFrame(r.id, "import", {data("a.jpg", "six")});
  EXPECT_EQ(six.index, 6);
  // Derived files of the deleted frame 6 must not pass for the new one's.
  const std::string dust = dir / "rolls/" + r.id + "/cache/dust/" + six.id + ".msk";
  const std::string thumb = lib->ThumbDir(r.id) + "/" + six.id + ".jpg";
  const std::string view = lib->ThumbDir(r.id) + "/" + six.id + "-view.jpg";
  // This thumbnail belongs to frame 001 in the same folder and must survive, so deletion has to
  // pick files by frame id and not clear the folder.
  const std::string other = lib->ThumbDir(r.id) + "/" + r.id + "-001.jpg";
  for (const auto& p : {dust, thumb, view, other, lib->CacheDir(six.id) + "/proxy.bin"}) {
    fs::create_directories(fs::path(p).parent_path());
    testutil::writeFile(p, "derived");
  }
  lib->DeleteFrame(six.id);
  for (const auto& p : {dust, thumb, view, lib->CacheDir(six.id)}) EXPECT_FALSE(exists(p)) << p;
  EXPECT_TRUE(exists(other));
  // With 6 gone the highest number is 5 again, so the id is handed out a second time. Any
  // thumbnail or mask left under it would show the old picture.
  Frame again = lib->AddFrame(r.id, "import", {data("a.jpg", "again")});
  EXPECT_EQ(again.id, six.id);
  EXPECT_EQ(testutil::readFile(lib->RawPath(again, "006.JPG")), "again");
}

TEST(Library, UpdateFrameAndRoll) {
  TempDir dir;
  auto lib = Library::Open(dir.path());
  Roll r = lib->CreateRoll(newRoll("Porto"));
  Frame f = lib->AddFrame(r.id, "import", {data("a.jpg", "x")});
  // The callback's return value decides which revisions move. Each update raises rev; srcRev rises
  // only on true. Returning false here gives 1 and 0, and the later true gives 2 and 1.
  Frame u = lib->UpdateFrame(f.id, [](Frame& x) {
    x.rating = 3;
    x.tags = {"a"};
    return false;
  });
  EXPECT_EQ(u.rev, 1);
  EXPECT_EQ(u.srcRev, 0);
  u = lib->UpdateFrame(f.id, [](Frame& x) {
    // The callback may write to the whole record, but both ids are restored afterwards, so a frame
    // cannot be renamed or moved to another roll this way.
    x.id = "other";
    x.rollId = "other";
    x.heart = true;
    return true;
  });
  EXPECT_EQ(u.rev, 2);
  EXPECT_EQ(u.srcRev, 1);
  EXPECT_EQ(u.id, f.id);
  EXPECT_EQ(u.rollId, r.id);
  EXPECT_FALSE(lib->Frame("other"));
  Frame onDisk;
  readJSON(dir / "rolls/" + r.id + "/frames/" + f.id + ".json", onDisk);
  EXPECT_EQ(recordText(onDisk), recordText(u));
  // The index recounts after a frame change, memory only.
  EXPECT_EQ(lib->Roll(r.id)->hearts, 1);
  Roll stored;
  // The file may lag behind the index: it still says 0 hearts while memory says 1, until
  // UpdateRoll writes the roll.
  readJSON(dir / "rolls/" + r.id + "/roll.json", stored);
  EXPECT_EQ(stored.hearts, 0);
  // UpdateRoll writes the counts it has and keeps the id.
  Roll ur = lib->UpdateRoll(r.id, [](Roll& x) {
    x.id = "zzz";
    x.notes = "n";
  });
  EXPECT_EQ(ur.id, r.id);
  readJSON(dir / "rolls/" + r.id + "/roll.json", stored);
  EXPECT_EQ(stored.hearts, 1);
  EXPECT_EQ(stored.notes, "n");

  EXPECT_TRUE(testutil::isError([&] { lib->UpdateFrame("x", [](Frame&) { return false; }); }, ErrNoSuchFrame));
  EXPECT_TRUE(testutil::isError([&] { lib->UpdateRoll("x", [](Roll&) {}); }, ErrNoSuchRoll));

  // A failed write leaves file and index as they were.
  const std::string path = dir / "rolls/" + r.id + "/frames/" + f.id + ".json";
  const std::string before = testutil::readFile(path);
  // A folder in the place of the temporary file makes the write fail. The index must therefore
  // change only after the write has succeeded, or memory would show "lost" and revision 3 while
  // the file still held revision 2.
  fs::create_directories(path + ".tmp");
  EXPECT_THROW(lib->UpdateFrame(f.id, [](Frame& x) { x.notes = "lost"; return false; }), base::Error);
  EXPECT_EQ(lib->Frame(f.id)->notes, "");
  EXPECT_EQ(lib->Frame(f.id)->rev, 2);
  EXPECT_EQ(testutil::readFile(path), before);
  const std::string rollPath = dir / "rolls/" + r.id + "/roll.json";
  fs::create_directories(rollPath + ".tmp");
  EXPECT_THROW(lib->UpdateRoll(r.id, [](Roll& x) { x.notes = "lost"; }), base::Error);
  EXPECT_EQ(lib->Roll(r.id)->notes, "n");
}

TEST(Library, DeleteFrameMovesToTrashAndPicksCover) {
  TempDir dir;
  auto lib = Library::Open(dir.path());
  Roll r = lib->CreateRoll(newRoll("Porto"));
  Frame a = lib->AddFrame(r.id, "import", {data("a.jpg", "A")});
  Frame b = lib->AddFrame(r.id, "import", {data("b.jpg", "B")});
  const std::string cover = lib->Roll(r.id)->cover;
  // Either frame may be the cover at this point, so the rest of the test works out which one it is
  // and deletes that first.
  ASSERT_TRUE(cover == a.id || cover == b.id);
  const std::string other = cover == a.id ? b.id : a.id;
  lib->DeleteFrame(cover);
  EXPECT_EQ(lib->Roll(r.id)->cover, other);
  lib->DeleteFrame(other);
  EXPECT_EQ(lib->Roll(r.id)->cover, "");
  EXPECT_EQ(lib->Roll(r.id)->frames, 0);
  EXPECT_TRUE(entries(dir / "rolls/" + r.id + "/raw").empty());
  // Each frame's folder in the trash holds its original and "frame.json".
  auto trash = entries(dir / "trash");
  ASSERT_EQ(trash.size(), 2u);
  for (const auto& t : trash) {
    auto inside = entries(dir / "trash/" + t);
    ASSERT_EQ(inside.size(), 2u) << t;
    // The list is sorted and digits come before letters, so the original named 001 or 002 is first
    // and "frame.json" second.
    EXPECT_EQ(inside[1], "frame.json");
    // The folder name is the frame id followed by the time of day as six digits.
    EXPECT_THAT(t, testing::MatchesRegex(r.id + "-00[12]-[0-9]{6}"));
  }
  EXPECT_TRUE(testutil::isError([&] { lib->DeleteFrame(a.id); }, ErrNoSuchFrame));
}

TEST(Library, DeleteFrameIsAllOrNothing) {
  TempDir dir;
  auto lib = Library::Open(dir.path());
  Roll r = lib->CreateRoll(newRoll("Porto"));
  Frame f = lib->AddFrame(r.id, "hdr", {data("a.cr3", "one"), data("b.cr3", "two")});
  int moves = 0;
  // The hook runs before each move. Throwing on the second call means the first original is
  // already in the trash and has to be brought back.
  beforeTrashMove = [&](const std::string&, const std::string&) {
    if (++moves == 2) throw base::Error("injected failure");
  };
  EXPECT_EQ(testutil::errorText([&] { lib->DeleteFrame(f.id); }), "injected failure");
  // The hook outlives this test and refers to the local counter, so it must be cleared before the
  // test ends.
  beforeTrashMove = nullptr;
  EXPECT_EQ(testutil::readFile(lib->RawPath(f, "001_01.CR3")), "one");
  EXPECT_EQ(testutil::readFile(lib->RawPath(f, "001_02.CR3")), "two");
  EXPECT_TRUE(exists(dir / "rolls/" + r.id + "/frames/" + f.id + ".json"));
  EXPECT_TRUE(lib->Frame(f.id));
  // The folder begun for the failed delete has to go as well, not just its contents.
  EXPECT_TRUE(entries(dir / "trash").empty());

  // A taken trash name gets "-2"; what is there stays.
  base::Time now = base::Time::Now();
  // Trash names resolve to one second, and the delete may run slightly later than the time read
  // here. Taking the names for now and the next two seconds, such as 101558, 101559 and 101600,
  // makes a clash very likely however the clock ticks.
  for (int s = 0; s < 3; ++s) {
    base::Time t = now.Add(std::chrono::seconds(s));
    const std::string name = dir / "trash/" + f.id + base::Sprintf("-%02d%02d%02d", t.Hour(), t.Minute(), t.Second());
    fs::create_directories(name);
    testutil::writeFile(name + "/001_01.CR3", "older");
  }
  lib->DeleteFrame(f.id);
  bool found = false;
  for (const auto& t : entries(dir / "trash")) {
    // Planted names end in two digits of seconds, so a hyphen before the last character can only
    // come from the counter.
    if (t.size() > 2 && t.compare(t.size() - 2, 2, "-2") == 0) {
      found = true;
      EXPECT_EQ(testutil::readFile(dir / "trash/" + t + "/001_01.CR3"), "one");
      EXPECT_EQ(testutil::readFile(dir / "trash/" + t + "/001_02.CR3"), "two");
    } else {
      EXPECT_EQ(testutil::readFile(dir / "trash/" + t + "/001_01.CR3"), "older");
    }
  }
  EXPECT_TRUE(found);
  EXPECT_FALSE(lib->Frame(f.id));
}

TEST(Library, DeleteRollMovesItsFolder) {
  TempDir dir;
  auto lib = Library::Open(dir.path());
  Roll r = lib->CreateRoll(newRoll("Porto"));
  Frame f = lib->AddFrame(r.id, "import", {data("a.jpg", "A")});
  Roll keep = lib->CreateRoll(newRoll("Keep"));
  Frame k = lib->AddFrame(keep.id, "import", {data("a.jpg", "K")});
  // Both cache folders are made by hand, so that the removal of one and the survival of the other
  // can be seen.
  fs::create_directories(lib->CacheDir(f.id));
  fs::create_directories(lib->CacheDir(k.id));
  // A trash entry with the same name is never replaced.
  base::Time now = base::Time::Now();
  for (int s = 0; s < 3; ++s) {
    base::Time t = now.Add(std::chrono::seconds(s));
    // The "old" folder marks the planted entries for the check below. It also makes them
    // non-empty, which matters because a POSIX rename can replace an empty folder.
    fs::create_directories(dir / "trash/" + r.id +
                           base::Sprintf("-%04d%02d%02d-%02d%02d%02d", t.Year(), t.Month(), t.Day(), t.Hour(),
                                         t.Minute(), t.Second()) + "/old");
  }
  lib->DeleteRoll(r.id);
  EXPECT_FALSE(lib->Roll(r.id));
  EXPECT_FALSE(lib->Frame(f.id));
  EXPECT_TRUE(lib->Frame(k.id));
  EXPECT_FALSE(exists(lib->CacheDir(f.id)));
  EXPECT_TRUE(exists(lib->CacheDir(k.id)));
  EXPECT_FALSE(exists(lib->RollDir(r.id)));
  int withRoll = 0;
  for (const auto& t : entries(dir / "trash")) {
    // Only the moved roll has a roll.json, which tells it apart from the planted folders.
    if (exists(dir / "trash/" + t + "/roll.json")) {
      ++withRoll;
      EXPECT_THAT(t, testing::EndsWith("-2"));
      EXPECT_EQ(testutil::readFile(dir / "trash/" + t + "/raw/001.JPG"), "A");
    } else {
      EXPECT_TRUE(exists(dir / "trash/" + t + "/old"));
    }
  }
  EXPECT_EQ(withRoll, 1);
  EXPECT_TRUE(testutil::isError([&] { lib->DeleteRoll(r.id); }, ErrNoSuchRoll));
}

TEST(Library, FramesFilterAndOrder) {
  TempDir dir;
  auto lib = Library::Open(dir.path());
  Roll old = newRoll("Old roll", base::Time::Date(2024, 1, 1, 0, 0, 0, 0));
  Roll r24 = lib->CreateRoll(old);
  Roll lisbon = newRoll("Trip", base::Time::Date(2025, 1, 1, 0, 0, 0, 0));
  lisbon.shot = "2026-06 Lisbon";
  lisbon.camera = "Leica M6";
  Roll r25 = lib->CreateRoll(lisbon);
  Roll same = newRoll("Same time", base::Time::Date(2025, 1, 1, 0, 0, 0, 0));
  Roll rs = lib->CreateRoll(same);  // id "20250101-same-time" < "20250101-trip"
  // Adding to the two rolls in turn makes the order of insertion differ from the order expected in
  // the listing.
  for (int i = 0; i < 10; ++i) {
    lib->AddFrame(r24.id, "import", {data("a.jpg", "x")});
    lib->AddFrame(r25.id, "import", {data("a.jpg", "x")});
  }
  lib->AddFrame(rs.id, "import", {data("a.jpg", "x")});
  lib->UpdateFrame(r25.id + "-002", [](Frame& f) {
    f.label = "red";
    f.heart = true;
    f.rating = 5;
    return false;
  });
  lib->UpdateFrame(r25.id + "-003", [](Frame& f) {
    f.label = "Red";
    // The literal is split because "e" is a hexadecimal digit and would otherwise be read as part
    // of the escape before it.
    f.tags = {"Stra\xC3\x9F" "e", "TRAM"};
    f.rating = 2;
    return false;
  });
  lib->UpdateFrame(r24.id + "-001", [](Frame& f) {
    f.notes = "\xC3\x84rger";
    return false;
  });
  auto ids = [](const std::vector<Frame>& v) {
    std::vector<std::string> out;
    for (const auto& f : v) out.push_back(f.id);
    return out;
  };
  auto all = ids(lib->Frames("", false, 0, "", ""));
  ASSERT_EQ(all.size(), 21u);
  // Rolls come newest first and frames within a roll by ascending number. The 21 entries are
  // therefore ten from r25 at 0 to 9, one from rs at 10, and ten from r24 from 11 on.
  EXPECT_EQ(all[0], r25.id + "-001");
  EXPECT_EQ(all[1], r25.id + "-002");
  EXPECT_EQ(all[9], r25.id + "-010");  // 2 before 10
  EXPECT_EQ(all[10], rs.id + "-001");  // same time: roll id descending
  EXPECT_EQ(all[11], r24.id + "-001");

  struct Case {
    std::string roll;
    bool hearts;
    int64_t minRating;
    std::string query, label;
    size_t count;
  };
  // The query is trimmed, lower-cased and sought as one piece in the roll's and the frame's texts,
  // so a match on a roll's text brings in all its frames. The label must match exactly, so "red"
  // and "Red" find one frame each. A rating of 0 filters nothing; 2 lets through the ratings 5 and
  // 2, and 3 only the 5. Lower-casing does not turn "ss" into a sharp s, so "STRASSE" finds
  // nothing. The id prefix ending in "-00" fits 001 to 009 but not 010, hence 9.
  const std::vector<Case> cases = {
      {"", false, 0, "  LISBON ", "", 10},
      {"", false, 0, "leica m6", "", 10},
      {"", false, 0, "lisbon 2026", "", 0},  // a substring, not words
      {"", false, 0, "", "red", 1},
      {"", false, 0, "", "Red", 1},
      {"", true, 0, "", "", 1},
      {"", false, 2, "", "", 2},
      {"", false, 3, "", "", 1},
      {r24.id, false, 0, "", "", 10},
      {"", false, 0, "tram", "", 1},
      {"", false, 0, "STRASSE", "", 0},
      {"", false, 0, "stra\xC3\x9F", "", 1},
      {"", false, 0, "\xC3\xA4rger", "", 1},  // Unicode lower-casing of the notes
      {"", false, 0, r24.id + "-00", "", 9},
      {"", false, 0, "old roll", "", 10},
      {"", false, 0, "c41", "", 21},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lib->Frames(c.roll, c.hearts, c.minRating, c.query, c.label).size(), c.count)
        << c.roll << "|" << c.query << "|" << c.label << "|" << c.minRating;
  }
  // The counts above cannot show which frame was found, so one result is checked by id.
  EXPECT_EQ(ids(lib->Frames("", false, 0, "", "red")), std::vector<std::string>{r25.id + "-002"});
}

TEST(Library, ReopenedLibraryIsTheSame) {
  TempDir dir;
  std::vector<std::string> rollsBefore, framesBefore;
  {
    auto lib = Library::Open(dir.path());
    Roll a = lib->CreateRoll(newRoll("A", base::Time::Date(2024, 2, 1, 0, 0, 0, 5, 3600)));
    Roll b = lib->CreateRoll(newRoll("B", base::Time::Date(2024, 3, 1, 0, 0, 0, 0)));
    for (int i = 0; i < 3; ++i) lib->AddFrame(a.id, "import", {data("a.jpg", "x"), data("b.nef", "yy", 2)});
    lib->AddFrame(b.id, "scanner", {data("s.tif", "t")});
    lib->UpdateFrame(a.id + "-002", [](Frame& f) {
      f.heart = true;
      f.tags = {"x", "y"};
      f.target = TargetInfo{"it8", {}, "ok", 0, "", base::Time::Now()};
      return true;
    });
    // No frame has this id. The text comparison below requires it to come back as stored, so
    // opening must not choose a new cover in its place.
    lib->UpdateRoll(b.id, [](Roll& r) { r.cover = "keep-me"; });
    // A use within the hour is kept in memory only (Touch): write it out.
    lib->UpdateRoll(a.id, [](Roll&) {});
    // The records are kept as text because this library is gone before the second one opens.
    // Comparing the lists also checks that the order is the same.
    for (const auto& r : lib->Rolls()) rollsBefore.push_back(recordText(r));
    for (const auto& f : lib->Frames("", false, 0, "", "")) framesBefore.push_back(recordText(f));
  }
  auto lib = Library::Open(dir.path());
  std::vector<std::string> rollsAfter, framesAfter;
  for (const auto& r : lib->Rolls()) rollsAfter.push_back(recordText(r));
  for (const auto& f : lib->Frames("", false, 0, "", "")) framesAfter.push_back(recordText(f));
  EXPECT_EQ(rollsAfter, rollsBefore);
  EXPECT_EQ(framesAfter, framesBefore);
}

// A roll recorded as packed whose pack file is gone cannot be expanded, and
// nothing that needs its originals goes ahead.
TEST(Library, PackedRollWithoutPackStaysPut) {
  TempDir dir;
  auto lib = Library::Open(dir.path());
  Roll r = lib->CreateRoll(newRoll("P"));
  Frame f = lib->AddFrame(r.id, "import", {data("a.jpg", "x")});
  EXPECT_FALSE(lib->Packed(r.id));
  EXPECT_NO_THROW(lib->EnsureExpanded(r.id));
  // Only the record is changed: the original still lies in "raw" and no pack is written. The
  // errors below therefore follow from the record, not from the state of the folder.
  lib->UpdateRoll(r.id, [](Roll& x) { x.packed = PackInfo{1, 1, 1, {}}; });
  EXPECT_TRUE(lib->Packed(r.id));
  // An unknown roll simply counts as not packed; this query does not throw.
  EXPECT_FALSE(lib->Packed("nope"));
  const std::string want = "compressed roll " + r.id + ": open " + lib->RollDir(r.id) +
                           "/raw.korvanel.tar: no such file or directory";
  EXPECT_EQ(testutil::errorText([&] { lib->EnsureExpanded(r.id); }), want);
  EXPECT_EQ(testutil::errorText([&] { lib->AddFrame(r.id, "import", {data("b.jpg", "y")}); }), want);
  EXPECT_EQ(testutil::errorText([&] { lib->DeleteFrame(f.id); }), want);
  EXPECT_TRUE(lib->Frame(f.id));
}

TEST(Library, EveryChangeIsAnnounced) {
  TempDir dir;
  auto lib = Library::Open(dir.path());
  std::mutex m;
  std::condition_variable cv;
  std::multiset<std::string> seen;
  // The hook can be called from another thread, so the set is guarded by the mutex. A multiset
  // keeps repeated events, and it leaves the order of their arrival out of the comparison.
  lib->OnChange = [&](const std::string& kind, const std::string& id) {
    std::lock_guard<std::mutex> l(m);
    seen.insert(kind + ":" + id);
    cv.notify_all();
  };
  Roll r = lib->CreateRoll(newRoll("N"));
  Frame f = lib->AddFrame(r.id, "import", {data("a.jpg", "x")});
  // Returning false changes no field and leaves srcRev alone, but the update is still announced.
  lib->UpdateFrame(f.id, [](Frame&) { return false; });
  lib->UpdateRoll(r.id, [](Roll&) {});
  lib->DeleteFrame(f.id);
  lib->DeleteRoll(r.id);
  // Failed operations announce nothing.
  EXPECT_THROW(lib->DeleteRoll(r.id), base::Error);
  std::unique_lock<std::mutex> l(m);
  // Six calls succeed, three on the roll and three on the frame, and each announces one event. The
  // time limit turns a lost event into a failure instead of a hang.
  ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return seen.size() >= 6; }));
  std::multiset<std::string> want = {"roll:" + r.id, "roll:" + r.id, "roll:" + r.id,
                                     "frame:" + f.id, "frame:" + f.id, "frame:" + f.id};
  // The lock must be released before the reset: the reset waits for running hooks, and a hook
  // waiting for this mutex would block both for good.
  l.unlock();
  lib.reset();  // waits for the hooks
  // No hook can run any more, so the set is read without the lock. Comparing only now also catches
  // a surplus seventh event that arrived after the wait.
  EXPECT_EQ(seen, want);
}

// What the library relies on of the recipe code.
TEST(Library, RecipeContract) {
  // Unknown and empty keys give the c41 entry and not an error, which CreateRoll depends on for
  // rolls with no stock or an unknown one.
  EXPECT_EQ(neg5::StockByKey("no such stock").Key, "c41");
  EXPECT_EQ(neg5::StockByKey("").Key, "c41");
  EXPECT_EQ(neg5::Stocks().front().Key, "c41");
  EXPECT_EQ(neg5::StockByKey("c41").Name, "Generic colour negative");
  EXPECT_EQ(neg5::StockByKey("positive").Mode, "pos");
  bool haveE6 = false;
  for (const auto& s : neg5::Stocks()) haveE6 = haveE6 || s.Mode == "e6";
  EXPECT_TRUE(haveE6);
  const auto& portra = neg5::StockByKey("portra400");
  neg5::Params d = neg5::Defaults(portra);
  EXPECT_EQ(d.Dust.Sensitivity, 0.5);
  EXPECT_EQ(d.Mode, "c41");
  EXPECT_EQ(d.Stock, "portra400");
  // The expected values are read from the stock entry itself, so its figures can be tuned without
  // touching this test.
  EXPECT_EQ(d.FilmGamma, portra.Gamma);
  EXPECT_EQ(d.Contrast, portra.Contrast);
  EXPECT_EQ(d.Saturation, portra.Saturation);
  EXPECT_EQ(d.Temp, portra.Temp);
  EXPECT_EQ(d.Tint, portra.Tint);
  EXPECT_FALSE(d.Colorimetric);
  EXPECT_TRUE(neg5::Defaults(neg5::StockByKey("e6")).Colorimetric);

  // ApplyStock keeps the frame's own measurements and geometry.
  neg5::Params p = d;
  p.Base = {0.5f, 0.6f, 0.7f};
  p.DLo = {0.1f, 0.2f, 0.3f};
  p.DHi = {1.1f, 1.2f, 1.3f};
  p.LevelsLocked = true;
  p.Rotate90 = 2;
  p.FlipH = true;
  p.Angle = 1.5;
  p.Crop = {0.1, 0.1, 0.8, 0.8};
  p.Border = "film";
  p.Grain = 0.3;
  p.Balance = "lab";
  p.Exposure = 2;
  p.Dust.Sensitivity = 0.9;
  p.ApplyStock("ektar100");
  EXPECT_EQ(p.Stock, "ektar100");
  EXPECT_EQ(p.Base, (std::array<float, 3>{0.5f, 0.6f, 0.7f}));
  EXPECT_EQ(p.DLo, (std::array<float, 3>{0.1f, 0.2f, 0.3f}));
  EXPECT_TRUE(p.LevelsLocked);
  EXPECT_EQ(p.Rotate90, 2);
  EXPECT_TRUE(p.FlipH);
  EXPECT_EQ(p.Angle, 1.5);
  EXPECT_EQ(p.Crop.W, 0.8);
  EXPECT_EQ(p.Border, "film");
  EXPECT_EQ(p.Grain, 0.3);
  EXPECT_EQ(p.Balance, "lab");
  EXPECT_EQ(p.Dust.Sensitivity, 0.9);
  EXPECT_EQ(p.Exposure, 0);  // not kept
  // Levels survived the change to ektar100 above but are cleared here. The check depends on the
  // mode the table gives this stock, hence the condition.
  p.ApplyStock("hp5");       // to black and white: levels cleared
  if (neg5::StockByKey("hp5").Mode == "bw") {
    EXPECT_EQ(p.DLo, (std::array<float, 3>{}));
    EXPECT_EQ(p.DHi, (std::array<float, 3>{}));
  }

  neg5::Params lv;
  EXPECT_FALSE(lv.HasLevels());
  // Only the middle channel is filled, which shows that one channel is enough. It needs a base as
  // well as an upper level above the lower one: 0.3 over 0.2 fails while the base is 0 and passes
  // once it is 0.4.
  lv.DLo = {0, 0.2f, 0};
  lv.DHi = {0, 0.3f, 0};
  EXPECT_FALSE(lv.HasLevels());  // no base
  lv.Base = {0, 0.4f, 0};
  EXPECT_TRUE(lv.HasLevels());
  // Equal levels of 0.2 leave no range, so they do not count as levels.
  lv.DHi[1] = 0.2f;
  EXPECT_FALSE(lv.HasLevels());

  EXPECT_EQ(neg5::slideDmin("provia"), 0.09);
  EXPECT_EQ(neg5::slideDmin("velvia"), 0.14);
  EXPECT_EQ(neg5::slideDmin("velvia100"), 0.13);
  EXPECT_EQ(neg5::slideDmin("ektachrome"), 0.15);
  EXPECT_FALSE(neg5::slideDmin("e6"));

  // keys_unsorted lists the keys as they stand in the text, so this fixes their order as well as
  // their names. The JSON passes through the shell in single quotes and must not contain one
  // itself.
  EXPECT_EQ(testutil::output("echo '" + base::json::Marshal(neg5::StockByKey("c41")) + "' | jq -c keys_unsorted"),
            R"(["Key","Name","Mode","Gamma","Saturation","Contrast","Temp","Tint"])"
            "\n");
}

}  // namespace
}  // namespace pelorin::library
