// The database archive on hand-made archives (testdata/lensdb, written by
// src/lensdb/testing/maketar.py with Python's tarfile) and on ones that GNU
// tar and bzip2 make here.
#include <gtest/gtest.h>

#include "base/testing/testutil.h"
#include "lensdb/lensdb.h"

namespace pelorin::lensdb {
namespace {

std::string fixture(const std::string& name) {
  return testutil::readFile(std::string(PELORIN_SOURCE_DIR) + "/testdata/lensdb/" + name);
}

std::vector<std::string> idsAndSources(const DB& db) {
  std::vector<std::string> out;
  for (const auto& l : db.Lenses) out.push_back(l->ID + " @ " + l->Source);
  return out;
}

// Regular ".xml" members of any case and of at most 16 MiB are read, with
// the old type flag too; directories (also old-style ones), links, devices,
// fifos, other names and a member one byte over 16 MiB are not; "../" in a
// name is only a label; a damaged member is skipped.
TEST(ParseTarBz2, MemberRules) {
  const std::string data = fixture("mixed.tar.bz2");
  const DB db = ParseTarBz2(testutil::bytesOf(data));
  EXPECT_EQ(idsAndSources(db), (std::vector<std::string>{
                                   "A|Lens A 50mm|1 @ a.xml",
                                   "B|Lens B 50mm|1 @ B.XML",
                                   "C|Lens C 50mm|1 @ old.xml",
                                   "D|Lens D 50mm|1 @ evil.xml",
                                   "E|Edge 50mm|1 @ edge.xml",
                               }));
}

TEST(ParseTarBz2, Failures) {
  const std::string mixed = fixture("mixed.tar.bz2");
  struct {
    const char* name;
    std::string data;
    const char* want;  // "" : any error text
  } cases[] = {
      {"broken only", fixture("broken-only.tar.bz2"), "no lens files in the database archive"},
      {"empty", "", "bzip2 data invalid: bad magic value"},
      {"not bzip2", std::string(1024, '\0'), "bzip2 data invalid: bad magic value"},
      {"truncated", mixed.substr(0, mixed.size() / 2), ""},
      {"damaged", mixed.substr(0, 40) + std::string(64, 'x') + mixed.substr(104), ""},
      {"one huge skipped member", fixture("bomb-one.tar.bz2"), "the lens database archive is too large"},
      {"many members", fixture("bomb-many.tar.bz2"), "the lens database archive is too large"},
  };
  for (const auto& c : cases) {
    const std::string err = testutil::errorText([&] { ParseTarBz2(testutil::bytesOf(c.data)); });
    if (*c.want != '\0') {
      EXPECT_EQ(err, c.want) << c.name;
    } else {
      EXPECT_NE(err, "") << c.name;
      EXPECT_NE(err, "no lens files in the database archive") << c.name;
    }
  }
}

// A member that parses but holds no lens still counts as parsed.
TEST(ParseTarBz2, DocumentWithoutLenses) {
  const std::string data = fixture("empty-doc.tar.bz2");
  EXPECT_TRUE(ParseTarBz2(testutil::bytesOf(data)).Lenses.empty());
}

// GNU tar's own archives: "./" prefixes, directory entries, and a plain
// (uncompressed) tar refused as not bzip2.
TEST(ParseTarBz2, GNUTar) {
  if (!testutil::haveTool("tar") || !testutil::haveTool("bzip2")) GTEST_SKIP() << "tar and bzip2 needed";
  testutil::TempDir dir;
  ASSERT_EQ(testutil::run("mkdir -p " + dir / "src/sub"), 0);
  testutil::writeFile(dir / "src/one.xml",
                      "<db><lens><maker>M</maker><model>One 35mm</model><cropfactor>1.5</cropfactor></lens></db>");
  testutil::writeFile(dir / "src/sub/two.Xml",
                      "<db><lens><maker>M</maker><model>Two 85mm</model><cropfactor>1</cropfactor></lens></db>");
  ASSERT_EQ(testutil::run("cd " + dir / "src" + " && tar --sort=name -cjf ../a.tar.bz2 . && tar -cf ../a.tar ."), 0);
  ASSERT_EQ(testutil::run("bzip2 -t " + dir / "a.tar.bz2"), 0);
  ASSERT_EQ(testutil::output("tar -tjf " + dir / "a.tar.bz2"), "./\n./one.xml\n./sub/\n./sub/two.Xml\n");
  const std::string data = testutil::readFile(dir / "a.tar.bz2");
  EXPECT_EQ(idsAndSources(ParseTarBz2(testutil::bytesOf(data))),
            (std::vector<std::string>{"M|One 35mm|1.5 @ one.xml", "M|Two 85mm|1 @ two.Xml"}));
  const std::string plain = testutil::readFile(dir / "a.tar");
  EXPECT_EQ(testutil::errorText([&] { ParseTarBz2(testutil::bytesOf(plain)); }), "bzip2 data invalid: bad magic value");
}

}  // namespace
}  // namespace pelorin::lensdb
