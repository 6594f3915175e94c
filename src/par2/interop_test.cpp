// Interoperation with par2cmdline, the reference PAR 2.0 tool, both ways:
// its verify and repair accept our recovery files, and our Open, Verify and
// Repair work on the files it writes.
#include <gtest/gtest.h>

#include <filesystem>

#include "par2/par2.h"
#include "base/testing/testutil.h"

namespace pelorin::par2 {
namespace {

using pelorin::testutil::readFile;
using pelorin::testutil::run;
using pelorin::testutil::TempDir;
using pelorin::testutil::writeFile;

// Gives each test its own folder and the means to quote paths, damage files and find a volume
// file.
class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so a machine without the tool reports a
    // skip, not a failure.
    if (!testutil::haveTool("par2")) GTEST_SKIP() << "par2 (par2cmdline) is not installed";
  }
  TempDir dir;
  // Quotes a path for the shell; p must not contain a single quote itself.
  std::string q(const std::string& p) { return "'" + p + "'"; }
  // Changes n bytes at off in place, as a damaged disk would. Each byte is
  // flipped, so the file always differs (random bytes can equal the old
  // ones: one byte in 256 times).
  void damage(const std::string& path, int64_t off, int n) {
    std::string bytes = readFile(path);
    // A failed ASSERT returns from damage only; the calling test goes on with the file unchanged.
    ASSERT_LE(off + n, static_cast<int64_t>(bytes.size()));
    for (int i = 0; i < n; i++) bytes[static_cast<size_t>(off + i)] ^= static_cast<char>(0xA5);
    writeFile(path, bytes);
  }
  std::string volumeFile(const std::string& stem) {
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      const std::string name = e.path().filename().string();
      // rfind with position 0 can match only at the start, so this is a prefix test. Directory
      // order is unspecified, so the tests create a single volume (-n1).
      if (name.rfind(stem + ".vol", 0) == 0) return e.path().string();
    }
    return "";
  }
};

TEST_F(Interop, OurFilesVerifyAndRepairWithPar2cmdline) {
  // The sizes cover one byte in a padded slice, exactly one slice, short last slices (20000 and
  // 123457), exactly 1000 slices of 4096 bytes, and a file large enough to raise the slice size to
  // 100000.
  const int64_t sizes[] = {1, 4096, 20000, 123457, 4096000, 100000000};
  for (const int64_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string in = dir / ("roll-" + std::to_string(size) + ".tar");
    const std::string data = testutil::randomBytes(static_cast<size_t>(size), static_cast<uint32_t>(size));
    writeFile(in, data);
    writeFile(in + ".orig", data);
    Create(in, in + ".par2", nullptr, 0.05);
    ASSERT_EQ(run("par2 verify -q -q " + q(in + ".par2")), 0);
    // Damage within one slice: 5 % is at least one recovery slice.
    const int64_t off = size / 3;
    // The one-byte file gets off = 0 and a single damaged byte. For 20000, bytes 6666 to 6765 lie
    // inside slice 1.
    damage(in, off, static_cast<int>(std::min<int64_t>(size - off, 100)));
    ASSERT_NE(readFile(in), data);
    // The damage must be noticed first, or the repair below would prove nothing.
    EXPECT_NE(run("par2 verify -q -q " + q(in + ".par2")), 0);
    ASSERT_EQ(run("par2 repair -q -q " + q(in + ".par2")), 0);
    EXPECT_EQ(run("cmp -s " + q(in) + " " + q(in + ".orig")), 0);
    // Clears each size away before the next, as the largest input alone takes 100 MB.
    std::filesystem::remove(in);
    std::filesystem::remove(in + ".orig");
    std::filesystem::remove(in + ".par2");
    std::filesystem::remove(in + ".1");  // par2cmdline keeps the damaged file as .1
  }
}

TEST_F(Interop, TheirFilesOpenVerifyAndRepair) {
  const std::string in = dir / "gfile";
  const std::string data = testutil::randomBytes(40000, 9);
  writeFile(in, data);
  // 40000 bytes in slices of 4096 make 10 slices, the last one short, and 10 % of them is one
  // recovery slice.
  ASSERT_EQ(run("cd " + q(dir.path()) + " && par2 create -q -q -s4096 -r10 -n1 gfile"), 0);
  const std::string vol = volumeFile("gfile");
  ASSERT_FALSE(vol.empty());

  const Set index = Open(in + ".par2");
  EXPECT_EQ(index.Size, 40000);
  EXPECT_EQ(index.SliceSize, 4096);
  EXPECT_EQ(index.Name, "gfile");
  EXPECT_EQ(index.Slices.size(), 10u);
  EXPECT_EQ(index.HashFull, Md5::Of(data));
  EXPECT_EQ(index.Hash16k, Md5::Of(std::string_view(data).substr(0, 16384)));
  // The index file describes the input but holds no recovery slices; those are in the volume file
  // opened below.
  EXPECT_EQ(index.Recovery(), 0);
  EXPECT_TRUE(index.Verify(in).Intact);

  const Set set = Open(vol);
  EXPECT_EQ(set.Recovery(), 1);
  EXPECT_EQ(set.HashFull, index.HashFull);
  // Bytes 12298 to 12347 all lie in slice 3, so the single recovery slice is enough.
  damage(in, 3 * 4096 + 10, 50);
  const Report r = set.Verify(in);
  EXPECT_EQ(r.Bad, std::vector<int>{3});
  EXPECT_TRUE(set.Repair(in).Repaired);
  EXPECT_TRUE(readFile(in) == data);
  EXPECT_EQ(run("par2 verify -q -q " + q(in + ".par2")), 0);
}

TEST_F(Interop, DeletedFileRebuiltFromFullRedundancy) {
  const std::string in = dir / "gone.bin";
  const std::string data = testutil::randomBytes(30001, 4);
  writeFile(in, data);
  // 30001 bytes make 8 slices, and 100 % gives 8 recovery slices, enough to rebuild every one.
  ASSERT_EQ(run("cd " + q(dir.path()) + " && par2 create -q -q -s4096 -r100 -n1 gone.bin"), 0);
  const std::string vol = volumeFile("gone.bin");
  ASSERT_FALSE(vol.empty());
  std::filesystem::remove(in);
  const Set set = Open(vol);
  EXPECT_EQ(set.Recovery(), 8);
  // With the file missing, all 8 slices count as bad and the content comes from the volume file
  // alone.
  const Report r = set.Repair(in);
  EXPECT_TRUE(r.Repaired);
  EXPECT_EQ(r.Bad.size(), 8u);
  EXPECT_TRUE(readFile(in) == data);
  EXPECT_EQ(run("par2 verify -q -q " + q(in + ".par2")), 0);
}

TEST_F(Interop, TheirTwoFileSetIsRefused) {
  writeFile(dir / "first.bin", testutil::randomBytes(9000, 1));
  writeFile(dir / "second.bin", testutil::randomBytes(7000, 2));
  ASSERT_EQ(run("cd " + q(dir.path()) + " && par2 create -q -q -s4096 -r10 -n1 pair.par2 first.bin second.bin"), 0);
  try {
    Open(dir / "pair.par2");
    // Reached only when Open accepts the set. An exception of another type is not caught here and
    // fails the test as well.
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "par2: a recovery set for more than one file");
  }
}

}  // namespace
}  // namespace pelorin::par2
