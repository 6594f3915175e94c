// The walk, the copy order, the manifest text, the drive comparison, the
// copy of one file and the size text.

#include "backup/copy.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "backup/remote.h"
#include "backup/testlib_test.h"
#include "base/error.h"
#include "base/testing/testutil.h"

namespace pelorin::backup {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

// Keeps the order in which walk reports the files, so comparing the result with a list checks the
// order as well as the names.
std::vector<std::string> walked(const std::string& root) {
  std::vector<std::string> out;
  walk(root, [&](const std::string& rel, const entry&) { out.push_back(rel); });
  return out;
}

// Each skip rule has a near miss that must stay. "cache/x" goes but "rolls/a/cache/x" stays,
// because that rule holds only at the top of the library. "exports/.work/x" goes but
// "exports/.DS_Store" stays, because there the rule is for hidden folders and not for hidden
// files.
TEST(Copy, WalkSkipsWhatIsNotBackedUp) {
  TempDir tmp;
  const std::string lib = tmp.path();
  for (const char* rel : {"cache/x", "trash/y", "rolls/a/cache/x", "exports/.work/x", "exports/.DS_Store",
                          "exports/2024-01-01/x.tif", ".archive-123/m", ".archive-keep", "rolls/a/raw/001.CR3.tmp",
                          "x.part", "y.repair", ".korvanel-backup.json", "rolls/.korvanel-backup.json",
                          "rolls/a/raw/001.CR3", "b"}) {
    testlib::put(lib, rel, "data");
  }
  // Neither link may show up in the result. Following link-to-rolls would report the files under
  // rolls a second time.
  fs::create_symlink(lib + "/rolls", lib + "/link-to-rolls");
  fs::create_symlink(lib + "/b", lib + "/link-to-b");
  ::mkfifo((lib + "/fifo").c_str(), 0644);
  // A file named like the archive writer's folder is an ordinary file.
  const std::vector<std::string> want = {".archive-keep", "b", "exports/.DS_Store", "exports/2024-01-01/x.tif",
                                         "rolls/.korvanel-backup.json", "rolls/a/cache/x", "rolls/a/raw/001.CR3"};
  EXPECT_EQ(walked(lib), want);
  // rsync with the same exclusions sees the same files.
  if (testutil::haveTool("rsync")) {
    const std::string out = testutil::output(
        "cd " + lib +
        " && rsync -rn --out-format='%n' --exclude='/cache/' --exclude='/trash/' --exclude='/exports/.*/' "
        "--exclude='/.archive-*/' --exclude='*.tmp' --exclude='*.part' --exclude='*.repair' "
        "--exclude='/.korvanel-backup.json' --no-links --no-specials . /nonexistent-dest/ 2>/dev/null "
        "| grep -v -e '/$' -e '^skipping ' | sort");
    std::string mine;
    for (const auto& w : want) mine += w + "\n";
    EXPECT_EQ(out, mine);
  }
}

// The time ends in 123456789 ns, so a walk that kept whole seconds, or passed the value through a
// double, would fail the comparison.
TEST(Copy, WalkReportsSizeAndNanosecondTime) {
  TempDir tmp;
  testlib::put(tmp.path(), "a", "12345", 1700000000123456789);
  entry got;
  walk(tmp.path(), [&](const std::string&, const entry& e) { got = e; });
  EXPECT_EQ(got, (entry{5, 1700000000123456789}));
}

// The order has three classes: files in a raw folder, then .json files, then everything else.
TEST(Copy, OriginalsFirstThenRecordsThenTheRest) {
  std::vector<std::string> list = {"rolls/a/raw/001.CR3", "rolls/a/roll.json", "rolls/a/thumbs/001.jpg",
                                   "rolls/b/raw/001.CR3"};
  sortOriginalsFirst(list);
  EXPECT_EQ(list, (std::vector<std::string>{"rolls/a/raw/001.CR3", "rolls/b/raw/001.CR3", "rolls/a/roll.json",
                                            "rolls/a/thumbs/001.jpg"}));
  // Inside a class the incoming order stays as it was: c.json remains before b.json and z.tif
  // before y.tif. A plain sort by name within the classes would fail here.
  std::vector<std::string> mixed = {"z.tif", "c.json", "a/raw/z", "b.json", "y.tif", "b/raw/a"};
  sortOriginalsFirst(mixed);
  EXPECT_EQ(mixed, (std::vector<std::string>{"a/raw/z", "b/raw/a", "c.json", "b.json", "z.tif", "y.tif"}));
}

// Keys come out in map order, so "b" is written first although it is listed second. The time
// 1700000000000000001 is too large for a double to hold exactly, so it has to be read as an
// integer.
TEST(Copy, ManifestText) {
  manifest m{{"rolls/a/raw/001.CR3", {12, 1700000000000000001}}, {"b", {0, -5}}};
  const std::string text = encodeManifest(m);
  EXPECT_EQ(text, R"({"b":{"s":0,"m":-5},"rolls/a/raw/001.CR3":{"s":12,"m":1700000000000000001}})");
  EXPECT_EQ(decodeManifest(text), m);
  // Damaged text gives an empty manifest and no exception. The cases cover text that is cut short,
  // valid JSON of the wrong shape, a size of the wrong type, trailing text and a byte that is not
  // UTF-8.
  for (const char* bad : {"", "[", "[]", "{\"a\":1}", "{\"a\":{\"s\":\"x\"}}", "null x", "\xff"}) {
    EXPECT_TRUE(decodeManifest(bad).empty()) << bad;
  }
}

// Two settings name the same target when they lead to the same folder, however they are spelled.
// The default port 445 and the kind of slash make no difference, and neither do the user and the
// interval.
TEST(Copy, ManifestTargetIdentity) {
  Config a;
  a.Mode = "smb";
  a.Server = "nas";
  a.Share = "photos";
  a.Dir = "\\backup\\";
  Config same = a;
  same.Server = "nas:445";
  same.Dir = "/backup";
  same.User = "other";
  same.IntervalMin = 5;
  EXPECT_EQ(manifestTarget(a), manifestTarget(same));
  // Changes one field at a time, so that each is shown to matter by itself.
  for (auto change : std::vector<std::function<void(Config&)>>{
           [](Config& c) { c.Server = "nas2"; }, [](Config& c) { c.Share = "other"; },
           [](Config& c) { c.Dir = "elsewhere"; }, [](Config& c) { c.Mode = "path"; }}) {
    Config b = a;
    change(b);
    EXPECT_NE(manifestTarget(a), manifestTarget(b));
  }
  Config p;
  p.Mode = "path";
  p.TargetPath = "/backup/x/";
  Config q = p;
  // Both spellings clean to "/backup/x".
  q.TargetPath = "/backup/./x";
  EXPECT_EQ(manifestTarget(p), manifestTarget(q));
  q.TargetPath = "/backup/y";
  EXPECT_NE(manifestTarget(p), manifestTarget(q));
}

// The limit applies in both directions and is exclusive: a difference of 1999999999 ns still
// matches, 2000000000 ns does not. A different size fails even when the times are equal, and a
// missing file counts as different without throwing.
TEST(Copy, SameFileAllowsLessThanTwoSeconds) {
  TempDir tmp;
  const int64_t t = 1700000000000000000;
  struct Case {
    int64_t size, mtime;
    bool want;
  };
  testlib::put(tmp.path(), "f", "abc", t);
  for (const Case& c : {Case{3, t, true}, Case{3, t + 1900000000, true}, Case{3, t - 1900000000, true},
                        Case{3, t + 1999999999, true}, Case{3, t + 2000000000, false}, Case{3, t - 2000000000, false},
                        Case{4, t, false}}) {
    EXPECT_EQ(sameFile(tmp / "f", entry{c.size, c.mtime}), c.want) << c.size << " " << c.mtime - t;
  }
  EXPECT_FALSE(sameFile(tmp / "missing", entry{3, t}));
}

TEST(Copy, UploadGoesThroughAPartFile) {
  TempDir tmp;
  // The 17 bytes past 3 MiB give 3145745 in all, so a copy loop that dropped a short last block
  // would be noticed.
  const std::string data = testutil::randomBytes(3 * (1 << 20) + 17, 7);
  testlib::put(tmp.path(), "src", data);
  fs::create_directories(tmp / "t/a");
  testlib::put(tmp / "t", "a/f", "older copy");
  osRemote r(tmp / "t", true);
  EXPECT_EQ(upload(r, tmp / "src", "a/f"), static_cast<int64_t>(data.size()));
  EXPECT_EQ(testutil::readFile(tmp / "t/a/f"), data);
  EXPECT_FALSE(fs::exists(tmp / "t/a/f.part"));
  // A missing source: nothing made on the target.
  EXPECT_NE(testutil::errorText([&] { upload(r, tmp / "nope", "a/g"); }).find("no such file"), std::string::npos);
  EXPECT_FALSE(fs::exists(tmp / "t/a/g.part"));
  // A source that fails mid-read (a folder): the .part file is removed and
  // the older copy stays.
  fs::create_directories(tmp / "dir");
  EXPECT_NE(testutil::errorText([&] { upload(r, tmp / "dir", "a/f"); }), "");
  EXPECT_FALSE(fs::exists(tmp / "t/a/f.part"));
  EXPECT_EQ(testutil::readFile(tmp / "t/a/f"), data);
}

// The unit is chosen from the byte count before rounding. 1073741823 is one byte short of 1 GB, so
// it stays in MB and rounds up to "1024 MB"; one byte more gives "1.0 GB".
TEST(Copy, SizeText) {
  struct Case {
    int64_t n;
    const char* text;
  };
  for (const Case& c : {Case{0, "0 MB"}, Case{1048576, "1 MB"}, Case{1073741823, "1024 MB"},
                        Case{1073741824, "1.0 GB"}, Case{1610612736, "1.5 GB"}, Case{52428800, "50 MB"}}) {
    EXPECT_EQ(gb(c.n), c.text) << c.n;
  }
}

}  // namespace
}  // namespace pelorin::backup
