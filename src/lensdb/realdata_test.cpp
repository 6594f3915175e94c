// The whole Lensfun database of the Debian package liblensfun-data-v1,
// checked against readers we did not write: the lens ids of every file
// against a small Python reader (src/lensdb/testing/lensids.py, xml.etree),
// its lens counts against xmlstarlet, and an archive made by GNU tar and
// bzip2.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "base/testing/testutil.h"
#include "lensdb/internal.h"
#include "lensdb/lensdb.h"
#include "lensdb/testing/realdb.h"

namespace pelorin::lensdb {
namespace {

using testing::BaseName;
using testing::DebianFiles;

// The tests take the installed package's file list as their input, and each passes or skips on
// that list alone. The macro declares files in the test's own scope, and GTEST_SKIP returns from
// the enclosing function, so it has to be expanded directly in a test body, before the first use
// of files.
#define NEED_DATABASE()                                 \
  const std::vector<std::string> files = DebianFiles(); \
  if (files.empty()) GTEST_SKIP() << "the Lensfun database (liblensfun-data-v1) is not installed"

// Keeps the order of db.Lenses within each source, so comparing the lists checks the order of
// lenses as well as their ids. A file that added no lens has no key here.
std::map<std::string, std::vector<std::string>> idsBySource(const DB& db) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& l : db.Lenses) out[l->Source].push_back(l->ID);
  return out;
}

TEST(RealData, EveryFileParsesAndMatchesPython) {
  NEED_DATABASE();
  if (!testutil::haveTool("xmlstarlet")) GTEST_SKIP() << "xmlstarlet not installed";
  DB db;
  for (const auto& f : files) {
    ASSERT_NO_THROW(db.ParseXML(testing::ReadAll(f), BaseName(f))) << f;
  }
  std::string args;
  for (const auto& f : files) args += " " + f;
  const std::string out =
      testutil::output("/usr/bin/python3 " + std::string(PELORIN_SOURCE_DIR) + "/src/lensdb/testing/lensids.py" + args);
  std::map<std::string, std::vector<std::string>> want;
  std::map<std::string, int> counts;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // A line is a kind, a file name and a rest, split at the first two spaces only, so the rest
    // may hold spaces itself: "count a.xml 12" gives "count", "a.xml" and "12". With no space at
    // all, a is npos, a + 1 wraps to 0 and b is npos too, so the assertion below still catches the
    // line.
    const size_t a = line.find(' '), b = line.find(' ', a + 1);
    ASSERT_NE(b, std::string::npos) << line;
    const std::string kind = line.substr(0, a), file = line.substr(a + 1, b - a - 1), rest = line.substr(b + 1);
    if (kind == "count") {
      counts[file] = std::stoi(rest);
    } else {
      want[file].push_back(rest);
    }
  }
  // Every file needs its count line, even one without lenses; otherwise a reader that stopped
  // early would look like files with nothing in them.
  ASSERT_EQ(counts.size(), files.size()) << out;
  const auto got = idsBySource(db);
  size_t lenses = 0;
  for (const auto& f : files) {
    const std::string name = BaseName(f);
    EXPECT_EQ(got.count(name) ? got.at(name) : std::vector<std::string>{},
              want.count(name) ? want.at(name) : std::vector<std::string>{})
        << name;
    // The Python reader's count of lens elements, against xmlstarlet's.
    const std::string n = testutil::output("xmlstarlet sel -t -v 'count(/*/lens)' " + f);
    // This counts elements, not ids: ParseXML drops a lens without a model or a positive crop
    // factor, and one whose id is already in the database, so the number can exceed the ids
    // compared above.
    EXPECT_EQ(std::to_string(counts[name]), n) << name;
    lenses += want[name].size();
  }
  // The loop looks up only the names in files; the total also catches a lens stored under another
  // source.
  EXPECT_EQ(db.Lenses.size(), lenses);
  EXPECT_GT(lenses, 1000u);
  std::printf("lensdb: %zu files, %zu lenses\n", files.size(), db.Lenses.size());
}

// An archive of the package's folder made by GNU tar (with "./" names and
// the directory entry) gives the same lenses in member order.
TEST(RealData, ArchiveFromGNUTar) {
  NEED_DATABASE();
  if (!testutil::haveTool("tar") || !testutil::haveTool("bzip2")) GTEST_SKIP() << "tar and bzip2 needed";
  testutil::TempDir dir;
  // The target does not exist yet, so cp makes the copy itself version_1 instead of placing the
  // folder inside it.
  ASSERT_EQ(testutil::run("cp -r " + testing::DebianFolder() + " " + dir / "version_1"), 0);
  ASSERT_EQ(testutil::run("cd " + dir.path() + " && tar -cjf db.tar.bz2 ./version_1"), 0);
  ASSERT_EQ(testutil::run("bzip2 -t " + dir / "db.tar.bz2"), 0);
  std::vector<std::string> members;
  std::istringstream list(testutil::output("tar -tjf " + dir / "db.tar.bz2"));
  bool sawDir = false;
  for (std::string m; std::getline(list, m);) {
    if (m == "./version_1/") sawDir = true;
    if (m.ends_with(".xml")) members.push_back(dir.path() + "/" + m);
  }
  ASSERT_TRUE(sawDir);
  ASSERT_EQ(members.size(), files.size());
  // Read in the archive's member order, not sorted, because the first lens under an id wins and
  // order decides which file supplies it.
  const DB loose = testing::LoadFiles(members);
  const std::string data = testutil::readFile(dir / "db.tar.bz2");
  const DB db = ParseTarBz2(testutil::bytesOf(data));
  // Must stop the test on a mismatch, since the loop indexes both lists by one size.
  ASSERT_EQ(db.Lenses.size(), loose.Lenses.size());
  for (size_t i = 0; i < db.Lenses.size(); ++i) {
    EXPECT_EQ(db.Lenses[i]->ID, loose.Lenses[i]->ID) << i;
    EXPECT_EQ(db.Lenses[i]->Source, loose.Lenses[i]->Source) << i;
    EXPECT_EQ(db.Lenses[i]->Source.find('/'), std::string::npos);
  }
}

// Compact-camera and action-camera files are never offered.
TEST(RealData, CompactAndActionCamerasAreUnusable) {
  NEED_DATABASE();
  const DB db = testing::LoadFiles(files);
  size_t compact = 0, action = 0, usableCount = 0;
  for (const auto& l : db.Lenses) {
    if (l->Source.starts_with("compact-")) {
      ++compact;
      EXPECT_FALSE(usable(*l)) << l->ID;
    } else if (l->Source == "actioncams.xml") {
      ++action;
      EXPECT_FALSE(usable(*l)) << l->ID;
    } else if (usable(*l)) {
      ++usableCount;
    }
  }
  // Without these lower bounds the checks in the loop could pass by never running.
  EXPECT_GT(compact, 0u);
  EXPECT_GT(action, 0u);
  EXPECT_GT(usableCount, 500u);
  for (const auto& l : db.Find("", "", "", 100000)) {
    EXPECT_FALSE(l->Source.starts_with("compact-") || l->Source == "actioncams.xml") << l->ID;
  }
}

}  // namespace
}  // namespace pelorin::lensdb
