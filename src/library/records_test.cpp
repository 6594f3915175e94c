/*
 * Checks the record texts, the name rules and the file handling of the library records against
 * fixed expectations. The golden test turns sample records into text, compares the bytes with
 * stored files, then reads those files back; the other tests feed small case tables to the
 * reading, naming and checking functions. The last group tests the write path: a killed writer,
 * the order of system calls and the file modes. The time zone is set during static initialisation,
 * so date expectations hold in each test. Two tests need outside tools (jq, strace) and leave out
 * the dependent checks when these are not installed.
 */
#include "library/records.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/testutil.h"
#include "base/time.h"

namespace pelorin::library {
namespace {

using testutil::TempDir;

// The trailing slash is needed, since the tests append bare file names to this text.
const std::string kGolden = std::string(PELORIN_SOURCE_DIR) + "/testdata/library/";

// Dates in these tests are read in UTC.
const bool kUTC = [] {
  // The 1 overwrites a TZ already in the environment, and tzset makes the C library take it up. As
  // the initialiser of a namespace constant this runs before main, so before a test computes a
  // date.
  setenv("TZ", "UTC", 1);
  tzset();
  return true;
}();

// The last argument is the zone offset in seconds east of UTC: 7200 is +02:00, -18000 is -05:00.
// The one before it is nanoseconds.
base::Time at(int y, int mo, int d, int h, int mi, int s, int ns, int off) {
  return base::Time::Date(y, mo, d, h, mi, s, ns, off);
}

// Leaves photographer, packed, offline and lastUsed unset, so its text shows both rules for empty
// values: the first three keys vanish, while lastUsed is written as the zero time.
Roll goldenRoll() {
  Roll r;
  r.id = "20240501-lisbon";
  r.name = "Lisbon";
  r.stock = "portra400";
  r.format = "135";
  r.camera = "Nikon FM2";
  r.lab = "Carmencita";
  // JSON writers differ in whether they escape <, > and &, so these characters pin the choice in
  // the golden bytes; the quotes have to be escaped in any case.
  r.notes = "first roll <of> spring & \"more\"";
  // Nine fraction digits and an offset other than UTC make a loss of precision or a change of zone
  // visible in the text.
  r.created = at(2024, 5, 1, 10, 30, 0, 123456789, 7200);
  r.shot = "2024-05 Lisbon";
  r.defaults = neg::Defaults(neg::StockByKey("portra400"));
  r.hasFlat = true;
  r.flatRev = 2;
  r.frames = 3;
  r.hearts = 1;
  r.cover = "20240501-lisbon-002";
  return r;
}

// Sets neither tags nor the omittable members, so the text must hold "tags" as null and lack
// "diagnostics", "exported", "offline", "target" and "calChain".
Frame goldenFrame() {
  Frame f;
  f.id = "20240501-lisbon-002";
  f.rollId = "20240501-lisbon";
  f.index = 2;
  // The first size is above 4294967295 and so needs 64 bits; the second is the 0 of an unreadable
  // size. The offsets cover a negative and a fractional value.
  f.files = {{"002_01.CR3", 25123456789LL, -1}, {"002_02.CR3", 0, 1.5}};
  f.mode = "hdr";
  f.captured = at(2024, 5, 1, 11, 0, 5, 0, 0);
  f.heart = true;
  f.rating = 4;
  f.label = "red";
  f.notes = "tram 28";
  f.params = neg::Defaults(neg::StockByKey("c41"));
  f.analyzed = true;
  f.rev = 7;
  f.srcRev = 3;
  f.width = 6000;
  f.height = 4000;
  return f;
}

// keys_unsorted gives the keys in file order, where jq's plain keys would sort them and hide a
// wrong order. The output ends with a line end, which callers add to their expectation.
std::string jqKeys(const std::string& path) {
  return testutil::output("jq -c keys_unsorted " + path);
}

// The record files are byte for byte those in testdata/library, and their
// keys come in the order the format fixes (read by jq, not by us).
TEST(Records, GoldenFiles) {
  TempDir dir;
  struct Case {
    std::string file;
    std::string text;
    // Expected top-level keys as compact JSON; empty for archives.json, which is an array and has
    // its first element checked after the loop.
    std::string keys;
  };
  Roll packed = goldenRoll();
  packed.photographer = "Ana";
  packed.packed = PackInfo{40, 1000000000000LL, 600000000000LL, at(2024, 6, 1, 8, 0, 0, 0, 0)};
  packed.lastUsed = at(2024, 6, 2, 9, 0, 0, 500000000, -18000);
  // Neighbouring numbers differ (5 and 4, then 1, 2, 3), so two swapped members would change the
  // bytes. The pack in here is separate from the roll's own packed value.
  packed.offline = OfflineInfo{"/Volumes/A/lisbon.korvanel", "ab12", at(2024, 7, 1, 0, 0, 0, 0, 0), 5, 4,
                               PackInfo{1, 2, 3, at(2024, 6, 1, 8, 0, 0, 0, 0)}};
  Frame full = goldenFrame();
  full.tags = {"tram", "yellow"};
  full.diagnostics = {"The film base is blue."};
  full.exported = {"/out/a.tif"};
  full.offline = true;
  // A non-zero de and a non-empty applied are needed for both keys to be written; the check of the
  // target's keys below expects them.
  full.target = TargetInfo{"colorchecker", {{{0.1, 0.2}, {0.9, 0.2}, {0.9, 0.8}, {0.1, 0.8}}}, "calibrated", 1.25,
                           "node:abc", at(2024, 5, 2, 0, 0, 0, 0, 0)};
  full.calChain = {"n1", "n2"};
  std::vector<ArchiveRecord> archives = {
      {"20240501-lisbon", "Lisbon", "portra400", "135", 36, "/a/lisbon.korvanel", at(2024, 8, 1, 0, 0, 0, 0, 0),
       9000000000LL, 7000000000LL, "00ff", true},
      {"20240601-porto", "Porto", "c41", "", 2, "/a/porto.korvanel", at(2024, 8, 2, 0, 0, 0, 0, 0), 10, 9, "11", false}};
  const std::vector<Case> cases = {
      {"roll.json", recordText(goldenRoll()),
       R"(["id","name","stock","format","camera","lab","notes","created","shot","defaults","hasFlat","flatRev","frames","hearts","cover","lastUsed"])"},
      {"roll_full.json", recordText(packed),
       R"(["id","name","stock","format","camera","lab","notes","created","shot","photographer","defaults","hasFlat","flatRev","frames","hearts","cover","packed","lastUsed","offline"])"},
      {"frame.json", recordText(goldenFrame()),
       R"(["id","rollId","index","files","mode","captured","heart","rating","label","tags","notes","params","analyzed","rev","srcRev","width","height"])"},
      {"frame_full.json", recordText(full),
       R"(["id","rollId","index","files","mode","captured","heart","rating","label","tags","notes","params","analyzed","diagnostics","rev","srcRev","width","height","exported","offline","target","calChain"])"},
      {"archives.json", recordText(archives), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // PELORIN_UPDATE_GOLDEN=1 rewrites the files (review the diff by hand).
    const std::string golden = testutil::golden(kGolden + c.file, c.text);
    // An empty golden text ends the test here, before the comparisons that would mean nothing
    // without it.
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(c.text, golden);
    EXPECT_NE(c.text.back(), '\n');
    // jq reads the stored file, not c.text; the byte comparison above ties the two together.
    // Without jq that comparison still covers the order.
    if (!c.keys.empty() && testutil::haveTool("jq")) {
      EXPECT_EQ(jqKeys(kGolden + c.file), c.keys + "\n");
    }
  }
  // The key lists above reach only the top level, so the nested records are checked one by one
  // here.
  if (testutil::haveTool("jq")) {
    EXPECT_EQ(testutil::output("jq -c '.[0]|keys_unsorted' " + kGolden + "archives.json"),
              R"(["rollId","name","stock","format","frames","path","created","original","archive","sha256","removed"])"
              "\n");
    EXPECT_EQ(testutil::output("jq -c '.files[0]|keys_unsorted' " + kGolden + "frame.json"),
              "[\"name\",\"size\",\"ev\"]\n");
    EXPECT_EQ(testutil::output("jq -c '.packed|keys_unsorted' " + kGolden + "roll_full.json"),
              "[\"files\",\"original\",\"stored\",\"at\"]\n");
    EXPECT_EQ(testutil::output("jq -c '.offline|keys_unsorted' " + kGolden + "roll_full.json"),
              "[\"archive\",\"sha256\",\"at\",\"original\",\"stored\",\"pack\"]\n");
    EXPECT_EQ(testutil::output("jq -c '.target|keys_unsorted' " + kGolden + "frame_full.json"),
              "[\"kind\",\"corners\",\"result\",\"de\",\"applied\",\"at\"]\n");
    // jq also prints null for a key that is absent, as lastUsed is in a frame. That "tags" is
    // really written follows from the key list of frame.json above.
    EXPECT_EQ(testutil::output("jq -c '[.tags, .lastUsed]' " + kGolden + "frame.json"), "[null,null]\n");
    EXPECT_EQ(testutil::output("jq -r .lastUsed " + kGolden + "roll.json"), "0001-01-01T00:00:00Z\n");
  }

  // Reading a golden file and writing it again gives the same bytes.
  Roll r;
  // The full variants are read because they have the optional members set. Roll and Frame declare
  // no operator==, so equality is judged by their text; ArchiveRecord has one, and the list is
  // compared directly.
  readJSON(kGolden + "roll_full.json", r);
  EXPECT_EQ(recordText(r), testutil::readFile(kGolden + "roll_full.json"));
  Frame f;
  readJSON(kGolden + "frame_full.json", f);
  EXPECT_EQ(recordText(f), testutil::readFile(kGolden + "frame_full.json"));
  std::vector<ArchiveRecord> list;
  readJSON(kGolden + "archives.json", list);
  EXPECT_EQ(list, archives);
}

TEST(Records, ReadingRules) {
  TempDir dir;
  struct Case {
    std::string text;
    bool ok;
    // Looked at only when ok is true.
    std::vector<std::string> tags;
  };
  // null and [] both read as an empty list. The failing cases include a fraction for an integer
  // member and a second value after the first, so the whole file has to be one record.
  const std::vector<Case> cases = {
      {R"({"id":"a-001","tags":null})", true, {}},
      {R"({"id":"a-001","tags":[]})", true, {}},
      {R"({"id":"a-001","tags":["x"],"future":{"k":[1,2]}})", true, {"x"}},
      {R"({"ID":"a-001","TAGS":["y"]})", true, {"y"}},  // keys match without regard to case
      {"", false, {}},
      {"not json", false, {}},
      {R"({"id":"a-001","tags":["x"])", false, {}},     // truncated
      {R"({"id":"a-001","rating":"five"})", false, {}},  // wrong type
      {R"({"id":"a-001","rev":3.5})", false, {}},
      {R"({"id":"a-001"} {"id":"b"})", false, {}},
      {"[1,2,3]", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testutil::writeFile(dir / "f.json", c.text);
    // A new frame for each case, since a failed read may leave members of the previous text
    // behind.
    Frame f;
    if (c.ok) {
      ASSERT_NO_THROW(readJSON(dir / "f.json", f));
      EXPECT_EQ(f.id, "a-001");
      EXPECT_EQ(f.tags, c.tags);
    } else {
      EXPECT_THROW(readJSON(dir / "f.json", f), base::Error);
    }
  }
  // Invalid UTF-8 inside a text reads as U+FFFD; the id then fails check.
  testutil::writeFile(dir / "f.json", "{\"id\":\"a\xff\",\"rollId\":\"a\"}");
  Frame f;
  ASSERT_NO_THROW(readJSON(dir / "f.json", f));
  // The single bad byte has become the three bytes of U+FFFD, which lie outside the ASCII set that
  // ValidID accepts.
  EXPECT_EQ(f.id, "a\xEF\xBF\xBD");
  EXPECT_THROW(f.check(), base::Error);
  // A file past 64 MiB is not read at all.
  {
    // The notes alone are 67108874 bytes against a limit of 67108864. The text is otherwise well
    // formed, so only its size can make the read fail.
    std::string big = "{\"id\":\"a\",\"notes\":\"" + std::string((64 << 20) + 10, 'x') + "\"}";
    testutil::writeFile(dir / "big.json", big);
    Frame b;
    EXPECT_NE(testutil::errorText([&] { readJSON(dir / "big.json", b); }).find("larger than 64 MiB"),
              std::string::npos);
  }
  // A missing file must be recognisable as ErrNotExist, so that a caller can tell it from a
  // damaged record.
  EXPECT_TRUE(testutil::isError([&] { readJSON(dir / "missing.json", f); }, base::ErrNotExist));
  // POSIX lets a folder be opened for reading and fails only at the read, so this covers a
  // different failure from the missing file.
  EXPECT_THROW(readJSON(dir.path(), f), base::Error);  // a folder
}

TEST(Records, RollIDs) {
  // Noon UTC keeps the date at 1 May. The last check uses 01:00 at +02:00, which is 23:00 UTC on
  // 30 April, hence its "20240430".
  const base::Time may1 = at(2024, 5, 1, 12, 0, 0, 0, 0);
  struct Case {
    std::string name;
    std::string want;
  };
  // Three blocks of ten letters with their hyphens take 33 bytes. Eight more letters are cut to
  // seven, seven fit exactly, and after six the following hyphen is the 40th byte and stays,
  // because trimming comes before the cut.
  const std::vector<Case> cases = {
      {"Iceland trip \xE2\x80\x94 roll 3!", "20240501-iceland-trip-roll-3"},
      {"", "20240501-"},
      {"!!! ---", "20240501-"},
      {"  Lisbon  ", "20240501-lisbon"},
      {"a__b", "20240501-a-b"},
      // Go's simple lower-case mapping: only these two non-ASCII letters
      // become a–z.
      {"\xC4\xB0stanbul", "20240501-istanbul"},        // U+0130
      {"\xE2\x84\xAA" "elvin", "20240501-kelvin"},     // U+212A
      {"Caf\xC3\xA9 M\xC3\xBCnchen", "20240501-caf-m-nchen"},
      {"\xC3\x89t\xC3\xA9", "20240501-t"},              // É → é, outside a–z
      {"\xCE\xA3\xCE\xB1", "20240501-"},                // Greek
      {"a\xFF" "b", "20240501-a-b"},                    // invalid byte
      // 40 characters after trimming; the cut may leave a hyphen.
      {"abcdefghij abcdefghij abcdefghij abcdefgh xyz", "20240501-abcdefghij-abcdefghij-abcdefghij-abcdefg"},
      {"abcdefghij abcdefghij abcdefghij abcdefg xyz", "20240501-abcdefghij-abcdefghij-abcdefghij-abcdefg"},
      {"abcdefghij abcdefghij abcdefghij abcdef xyz", "20240501-abcdefghij-abcdefghij-abcdefghij-abcdef-"},
      {"--" + std::string(50, 'z'), "20240501-" + std::string(40, 'z')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RollIDBase(c.name, may1), c.want);
    // The date puts a digit first, so even an empty slug gives a usable id, "20240501-".
    EXPECT_TRUE(ValidID(c.want) || c.want.back() == '-');
  }
  // The date is the local one (here UTC).
  EXPECT_EQ(RollIDBase("x", at(2024, 5, 1, 1, 0, 0, 0, 7200)), "20240430-x");
}

TEST(Records, FrameIDsAndOriginalNames) {
  EXPECT_EQ(FrameID("20240501-lisbon", 7), "20240501-lisbon-007");
  // Three digits are a minimum: 1000 widens the id instead of being cut, so ids sort as text in
  // number order only up to 999.
  EXPECT_EQ(FrameID("20240501-lisbon", 1000), "20240501-lisbon-1000");
  struct Case {
    int64_t index;
    int position, count;
    std::string handed, want;
  };
  // The count, not the position, decides on the suffix: file 1 of 1 is "012", file 1 of 2 is
  // "012_01". An extension with one unfit character is dropped whole, not cleaned, so "x.cr3" with
  // a line end gives "007".
  const std::vector<Case> cases = {
      {12, 1, 1, "IMG_0001.cr3", "012.CR3"},
      {12, 1, 2, "a.jpg", "012_01.JPG"},
      {12, 2, 2, "b.cr3", "012_02.CR3"},
      {12, 1, 1, "README", "012"},
      {7, 1, 1, "dir.x/file", "007"},          // the dot is in a folder name
      {7, 1, 1, "archive.tar.gz", "007.GZ"},
      {7, 1, 1, "x.", "007"},
      {7, 1, 1, "x.abcdefghij", "007.ABCDEFGHIJ"},
      {7, 1, 1, "x.abcdefghijk", "007"},     // longer than 10
      {7, 1, 1, "x.c:r3", "007"},
      {7, 1, 1, "x.cr\\3", "007"},
      {7, 1, 1, "x.cr3\r\n", "007"},
      {7, 1, 1, "x.c r3", "007"},
      {7, 1, 1, "x.\xC3\xA9", "007"},
      {7, 12, 12, "x.nef", "007_12.NEF"},
      {1000, 1, 1, "x.dng", "1000.DNG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handed);
    const std::string name = OriginalName(c.index, c.position, c.count, c.handed);
    EXPECT_EQ(name, c.want);
    // Frame::check demands valid names for a frame's files, so a generated name must pass whatever
    // name was handed in.
    EXPECT_TRUE(ValidFileName(name));
  }
}

TEST(Records, ValidIDAndFileName) {
  const std::string id128(128, 'a'), id129(129, 'a');
  // The explicit length 3 keeps the NUL inside the text; without it the string would end there and
  // be the valid id "a".
  for (const std::string& bad : {std::string(), std::string("-a"), std::string("a..b"), std::string("a/b"), id129,
                                 std::string(".a"), std::string("_a"), std::string("a b"), std::string("a\0b", 3),
                                 std::string("\xC3\xA9")}) {
    EXPECT_FALSE(ValidID(bad)) << bad;
  }
  for (const std::string& good : {std::string("a"), std::string("A.b_c-1"), id128, std::string("20240501-"),
                                  std::string("9"), std::string("a.b.c")}) {
    EXPECT_TRUE(ValidID(good)) << good;
  }
  for (const std::string& bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                                 std::string("a:b"), std::string("a?b"), std::string(256, 'x'), std::string("a\\b"),
                                 std::string("a*b"), std::string("a\"b"), std::string("a<b"), std::string("a>b"),
                                 std::string("a|b"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(ValidFileName(bad)) << bad;
  }
  // Only the exact names "." and ".." are refused, so three dots pass, as does a leading dot,
  // which ValidID rejects.
  for (const std::string& good : {std::string("001.CR3"), std::string(255, 'x'), std::string("..."),
                                  std::string(".hidden"), std::string("a b")}) {
    EXPECT_TRUE(ValidFileName(good)) << good;
  }
}

TEST(Records, CheckOrderAndTexts) {
  struct Case {
    std::string id, rollId;
    std::vector<std::string> files;
    // Empty when check must not throw.
    std::string want;
  };
  // The second case breaks all three rules, yet only the frame id is reported; later cases repair
  // one part at a time to reveal the next failure. Bad names appear quoted, with a line end as \n
  // and control or invalid bytes as \x01 and \xff.
  const std::vector<Case> cases = {
      {"a-001", "a", {"001.CR3"}, ""},
      {"", "", {"a:b"}, R"(frame id "" isn't valid)"},
      {"a\n", "x/y", {}, R"(frame id "a\n" isn't valid)"},
      {"a-001", "../x", {"a:b"}, R"(frame a-001: roll id "../x" isn't valid)"},
      {"a-001", "a", {"001.CR3", "a:b", "c/d"}, R"(frame a-001: file name "a:b" isn't valid)"},
      {"a-001", "a", {"\x01\xff|"}, R"(frame a-001: file name "\x01\xff|" isn't valid)"},
  };
  for (const auto& c : cases) {
    Frame f;
    f.id = c.id;
    f.rollId = c.rollId;
    for (const auto& n : c.files) f.files.push_back({n, 0, 0});
    EXPECT_EQ(testutil::errorText([&] { f.check(); }), c.want);
  }
}

// A writer killed between writing the temporary file and renaming it
// leaves the old record.
TEST(Records, CrashBeforeRenameKeepsOldRecord) {
  TempDir dir;
  const std::string path = dir / "rolls/a/roll.json";
  Roll old = goldenRoll();
  writeJSON(path, old);
  const std::string before = testutil::readFile(path);
  // The child gets its own copy of memory, so the hook it sets stays unset in the parent and the
  // later write there runs through.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // SIGKILL cannot be caught, so no handler, destructor or clean-up runs, as in a real crash.
    afterRecordTempWritten = [](const std::string&) { ::kill(::getpid(), SIGKILL); };
    Roll changed = old;
    changed.name = "changed";
    writeJSON(path, changed);
    // Should the hook not fire, the child ends with status 0 and the signal check in the parent
    // fails. _exit also skips destructors and exit handlers of the copied test process.
    _exit(0);  // not reached
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // WTERMSIG has a meaning only for a child ended by a signal, hence the ASSERT.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_EQ(testutil::readFile(path), before);
  // Shows that the kill came after the new text was written. The text can be read although it was
  // never flushed, since the system's file cache outlives the process.
  EXPECT_TRUE(testutil::readFile(path + ".tmp").find("changed") != std::string::npos);
  // The next write replaces the left-over temporary file.
  Roll again = old;
  again.name = "again";
  writeJSON(path, again);
  Roll back;
  readJSON(path, back);
  EXPECT_EQ(back.name, "again");
  struct stat st;
  // The rename has moved the temporary file onto the record, so stat must fail.
  EXPECT_NE(::stat((path + ".tmp").c_str(), &st), 0);
}

// Writes one record at $PELORIN_RECORD_PATH; run under strace by the test
// below.
TEST(Records, DISABLED_WriteOneRecord) {
  // The DISABLED_ prefix keeps this out of normal runs, where the variable need not be set.
  const char* p = std::getenv("PELORIN_RECORD_PATH");
  ASSERT_NE(p, nullptr);
  writeJSON(p, goldenRoll());
}

TEST(Records, WriteIsDurableUnderStrace) {
  if (!testutil::haveTool("strace")) GTEST_SKIP() << "strace not installed";
  TempDir dir;
  const std::string path = dir / "r/roll.json";
  const std::string log = dir / "trace.txt";
  // LeakSanitizer cannot run under ptrace; the leak check is not the point here.
  const std::string cmd = "ASAN_OPTIONS=detect_leaks=0 PELORIN_RECORD_PATH=" + path + " strace -f -qq -e trace=openat,write,fsync,rename,renameat2 -o " +
                          log + " /proc/" + std::to_string(::getpid()) +
                          "/exe --gtest_also_run_disabled_tests --gtest_filter=Records.DISABLED_WriteOneRecord >/dev/null 2>&1";
  // The path under /proc uses this process's id, so the shell starts the same test binary again.
  // strace passes on the exit status of the traced program, so 0 also means that the inner test
  // passed.
  ASSERT_EQ(testutil::run(cmd), 0);
  const std::string trace = testutil::readFile(log);
  // The temporary file is opened, written, flushed, renamed, then the
  // folder is opened and flushed, in that order.
  size_t open = trace.find("openat(AT_FDCWD, \"" + path + ".tmp\"");
  ASSERT_NE(open, std::string::npos) << trace;
  // Each search starts at the previous hit, which is what checks the order. A miss gives npos, and
  // a search from npos misses too, so an absent step also fails the ones after it.
  size_t write = trace.find("write(", open);
  size_t fsync1 = trace.find("fsync(", write);
  size_t rename = trace.find("rename(\"" + path + ".tmp\", \"" + path + "\")", fsync1);
  size_t openDir = trace.find("openat(AT_FDCWD, \"" + dir.path() + "/r\", O_RDONLY|O_CLOEXEC|O_DIRECTORY", rename);
  // Falls back to an open of the folder with other flags, or with flags printed in another order.
  if (openDir == std::string::npos) openDir = trace.find("openat(AT_FDCWD, \"" + dir.path() + "/r\"", rename);
  // Flushing the file before the rename keeps a power cut from leaving the new name with
  // incomplete text; flushing the folder makes the rename itself last. If the folder's open was
  // not found, the search goes on from the rename.
  size_t fsync2 = trace.find("fsync(", openDir == std::string::npos ? rename : openDir);
  EXPECT_NE(write, std::string::npos) << trace;
  EXPECT_NE(fsync1, std::string::npos) << trace;
  EXPECT_NE(rename, std::string::npos) << trace;
  EXPECT_NE(openDir, std::string::npos) << trace;
  EXPECT_NE(fsync2, std::string::npos) << trace;
}

TEST(Records, ModesIgnoreUmask) {
  TempDir dir;
  // Under 077 plain creation would give 0600 and 0700, so the modes below show that the writer
  // sets them itself. The umask belongs to the whole process and is put back right after the
  // write.
  mode_t old = ::umask(077);
  writeJSON(dir / "a/b/roll.json", goldenRoll());
  ::umask(old);
  // The / binds tighter than +, so the path is joined before it is added to the command.
  EXPECT_EQ(testutil::output("stat -c %a " + dir / "a/b/roll.json"), "644\n");
  EXPECT_EQ(testutil::output("stat -c %a " + dir / "a/b"), "755\n");
  // The outer folder was created by the same call, so the mode must be set on each new level, not
  // just the last.
  EXPECT_EQ(testutil::output("stat -c %a " + dir / "a"), "755\n");
}

}  // namespace
}  // namespace pelorin::library
