// The targets: addresses and share paths, the drive rules over a look-up
// seam, the marker file, the local folder target and the connection test.

#include "backup/remote.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "backup/backup.h"
#include "backup/testlib_test.h"
#include "base/error.h"
#include "base/json.h"
#include "base/path.h"
#include "base/testing/testutil.h"

namespace pelorin::backup {
namespace {

namespace fs = std::filesystem;
using testutil::errorText;
using testutil::TempDir;

TEST(Remote, SMBAddressAndSharePaths) {
  struct Case {
    std::string server, address;
  };
  for (const Case& c : {Case{"nas", "nas:445"}, Case{"nas:1445", "nas:1445"}, Case{"fe80::1", "[fe80::1]:445"},
                        Case{"[fe80::1]:1445", "[fe80::1]:1445"}, Case{"10.0.0.2", "10.0.0.2:445"}}) {
    EXPECT_EQ(smbAddress(c.server), c.address) << c.server;
  }
  EXPECT_EQ(smbBase("\\photos\\backup\\"), "photos/backup");
  EXPECT_EQ(smbBase("/photos/backup"), "photos/backup");
  EXPECT_EQ(smbBase("//"), "");
  EXPECT_EQ(smbBase(""), "");
  EXPECT_EQ(smbSharePath("photos/backup", "rolls/r1/raw/001.CR3"), "photos\\backup\\rolls\\r1\\raw\\001.CR3");
  EXPECT_EQ(smbSharePath("", "rolls/r1/raw/001.CR3"), "rolls\\r1\\raw\\001.CR3");
  EXPECT_EQ(smbSharePath("", "."), "");
  EXPECT_EQ(smbSharePath("photos", "."), "photos");
  EXPECT_EQ(smbSharePath("photos", "a/../b"), "photos\\b");
}

TEST(Remote, DialRefusesIncompleteTargets) {
  Config path;
  path.Mode = "path";
  EXPECT_EQ(errorText([&] { dial(path); }), "backup: target path not set");
  Config smb;
  smb.Mode = "smb";
  smb.Server = "nas";
  EXPECT_EQ(errorText([&] { dial(smb); }), "backup: SMB server/share not set");
  smb.Server = "";
  smb.Share = "photos";
  EXPECT_EQ(errorText([&] { dial(smb); }), "backup: SMB server/share not set");
}

TEST(Remote, MountParents) {
  struct Case {
    const char* path;
    bool want;
  };
  for (const Case& c : {Case{"/Volumes", true}, Case{"/media", true}, Case{"/mnt", true}, Case{"/run/media", true},
                        Case{"/media/anna", true}, Case{"/media/anna/", true}, Case{"/run/media/anna", true},
                        Case{"/media/anna/DRIVE", false}, Case{"/run/media/anna/DRIVE", false},
                        Case{"/mnt/x", false}, Case{"/home", false}, Case{"/", false}, Case{"/Volumes/Backup", false}}) {
    EXPECT_EQ(mountParent(c.path), c.want) << c.path;
  }
}

// A library at tmp/lib and a drive mounted at tmp/media/anna/DRIVE.
struct DriveFixture {
  TempDir tmp;
  std::string lib = tmp / "lib";
  std::string mount = tmp / "media/anna/DRIVE";
  testlib::FakeDrive drive{mount};
  DriveFixture() {
    fs::create_directories(lib);
    fs::create_directories(mount);
  }
};

TEST(Remote, ResolveDriveRules) {
  DriveFixture f;
  const StatFn st = f.drive.stat();
  const std::string folder = f.mount + "/photos";
  // Missing folder on a mounted drive: usable, made only with creation on.
  EXPECT_EQ(resolveDrive(f.lib, folder, false, st), folder);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(resolveDrive(f.lib, folder + "/", true, st), folder);
  EXPECT_TRUE(fs::is_directory(folder));
  // The mount point itself is never made: its parent is a mount parent.
  const std::string other = f.tmp / "media/anna/OTHER";
  EXPECT_TRUE(testutil::isError([&] { resolveDrive(f.lib, other, true, st); }, ErrNotConnected));
  EXPECT_FALSE(fs::exists(other));
  // Two levels missing.
  EXPECT_TRUE(testutil::isError([&] { resolveDrive(f.lib, f.mount + "/a/b", true, st); }, ErrNotConnected));
  EXPECT_FALSE(fs::exists(f.mount + "/a"));

  struct Case {
    std::string folder, text;
  };
  testlib::put(f.mount, "file", "x");
  for (const Case& c : {Case{"", "backup: drive folder not set"},
                        Case{"photos/x", "backup: photos/x is not a full path"},
                        Case{f.lib, "backup: the drive folder can't be inside the library"},
                        Case{f.lib + "/sub/", "backup: the drive folder can't be inside the library"},
                        Case{f.mount + "/file", "backup: " + f.mount + "/file is a file"}}) {
    EXPECT_EQ(errorText([&] { resolveDrive(f.lib, c.folder, true, st); }), c.text) << c.folder;
  }
  // A library below the drive folder is fine (the drive holds it).
  EXPECT_EQ(resolveDrive(f.mount + "/photos/lib", f.mount + "/photos", false, st), f.mount + "/photos");
}

TEST(Remote, UnmountedMountPointIsNotADrive) {
  // The mount point stays as an empty folder of the system disk after the
  // drive goes: neither it nor a folder below it may pass for the drive.
  DriveFixture f;
  fs::create_directories(f.mount + "/photos");
  f.drive.keepMountPoint = true;
  *f.drive.plugged = false;
  const StatFn st = f.drive.stat();
  for (const std::string& folder : {f.mount, f.mount + "/photos", f.mount + "/new"}) {
    EXPECT_TRUE(testutil::isError([&] { resolveDrive(f.lib, folder, true, st); }, ErrNotConnected)) << folder;
  }
  EXPECT_FALSE(fs::exists(f.mount + "/new"));
  // The real look-up: the temporary folder shares "/"'s device, so a folder
  // there is never a drive.
  EXPECT_TRUE(testutil::isError([&] { resolveDrive(f.lib, f.tmp / "plain", true); }, ErrNotConnected));
  EXPECT_FALSE(fs::exists(f.tmp / "plain"));
}

TEST(Remote, MarkersTieAFolderToOneLibrary) {
  DriveFixture f;
  const StatFn st = f.drive.stat();
  const std::string folder = f.mount + "/photos";
  fs::create_directories(folder);
  writeMarker(folder, f.lib);
  const auto m = readMarker(folder);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Library, f.lib);
  const std::string text = testutil::readFile(folder + "/.korvanel-backup.json");
  EXPECT_EQ(text.substr(0, 14), "{\n \"library\": ") << text;  // one blank per level
  EXPECT_NE(text.find("\"host\""), std::string::npos);
  EXPECT_EQ(resolveDrive(f.lib, folder, false, st), folder);
  // Paths compare exactly: another letter case is another library.
  EXPECT_EQ(errorText([&] { resolveDrive(f.tmp / "LIB", folder, false, st); }),
            "backup: " + folder + " holds the backup of another library (" + f.lib + ")");
  // Same library: the marker is left alone.
  const auto before = testlib::mtimeOf(folder + "/.korvanel-backup.json");
  testlib::put(folder, ".korvanel-backup.json", text, 1000000000);
  writeMarker(folder, f.lib + "/");
  EXPECT_EQ(testlib::mtimeOf(folder + "/.korvanel-backup.json"), 1000000000) << before;
  // An unreadable marker is ignored and replaced.
  testlib::put(folder, ".korvanel-backup.json", "{not json");
  EXPECT_FALSE(readMarker(folder));
  EXPECT_EQ(resolveDrive(f.lib, folder, false, st), folder);
  writeMarker(folder, f.lib);
  EXPECT_TRUE(readMarker(folder));
  // jq reads the file as an object with the library.
  if (testutil::haveTool("jq")) {
    EXPECT_EQ(testutil::output("jq -r .library " + folder + "/.korvanel-backup.json"), f.lib + "\n");
  }
}

TEST(Remote, DecodeMarker) {
  EXPECT_FALSE(decodeMarker(""));
  EXPECT_FALSE(decodeMarker("[]"));
  EXPECT_FALSE(decodeMarker("{\"library\": 3}"));
  const auto m = decodeMarker(R"({"library":"/x","created":"2024-05-01T10:00:00+02:00"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Library, "/x");
  EXPECT_EQ(m->Host, "");
  EXPECT_EQ(base::json::Marshal(*m), R"({"library":"/x","created":"2024-05-01T10:00:00+02:00"})");
}

TEST(Remote, FolderTargetOperations) {
  TempDir tmp;
  osRemote r(tmp.path(), false);
  r.MkdirAll("a/b");
  EXPECT_TRUE(fs::is_directory(tmp / "a/b"));
  // Open of a missing file is the standard not-exist error.
  try {
    r.Open("a/missing");
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_TRUE(base::Is(e, base::ErrNotExist)) << e.what();
  }
  testlib::put(tmp.path(), "a/new", "new");
  testlib::put(tmp.path(), "a/old", "old");
  r.Rename("a/new", "a/old");  // replaces
  EXPECT_EQ(testutil::readFile(tmp / "a/old"), "new");
  EXPECT_FALSE(fs::exists(tmp / "a/new"));
  auto f = r.Open("a/old");
  uint8_t buf[8];
  EXPECT_EQ(f->Read(buf), 3u);
  EXPECT_EQ(f->Read(buf), 0u);
  f->Close();
  r.Remove("a/old");
  EXPECT_FALSE(fs::exists(tmp / "a/old"));
  EXPECT_EQ(r.Path("../x/./y"), base::CleanPath(tmp.path() + "/../x/y"));
}

TEST(Remote, ConnectionTest) {
  TempDir tmp;
  Config cfg;
  cfg.Mode = "path";
  cfg.TargetPath = tmp / "target/deep";
  backup::Test(tmp / "lib", cfg);
  EXPECT_TRUE(fs::is_directory(cfg.TargetPath));
  EXPECT_TRUE(fs::is_empty(cfg.TargetPath));  // no write-test file left
  // A target that cannot hold files: a file where the folder should be.
  testlib::put(tmp.path(), "afile", "x");
  cfg.TargetPath = tmp / "afile";
  EXPECT_NE(errorText([&] { backup::Test(tmp / "lib", cfg); }), "");
  // A read-only folder fails at the creation of the test file (root ignores
  // modes, so a read-only bind mount would be needed; checked when not root).
  if (::geteuid() != 0) {
    fs::create_directories(tmp / "ro");
    ::chmod((tmp / "ro").c_str(), 0555);
    cfg.TargetPath = tmp / "ro";
    EXPECT_NE(errorText([&] { backup::Test(tmp / "lib", cfg); }).find(".pelorin-write-test"), std::string::npos);
  }
  // Drive mode resolves the folder first.
  DriveFixture f;
  Config drive;
  drive.Mode = "drive";
  drive.TargetPath = f.mount + "/photos";
  testWith(f.lib, drive, f.drive.stat());
  EXPECT_TRUE(fs::is_directory(drive.TargetPath));
  *f.drive.plugged = false;
  EXPECT_TRUE(testutil::isError([&] { testWith(f.lib, drive, f.drive.stat()); }, ErrNotConnected));
}

TEST(Remote, DiskFreeMatchesDf) {
  TempDir tmp;
  EXPECT_EQ(diskFree(tmp / "missing"), -1);
  const int64_t free = diskFree(tmp.path());
  EXPECT_GT(free, 0);
  const std::string df = testutil::output("df -B1 --output=avail " + tmp.path() + " | tail -1");
  const int64_t want = std::stoll(df);
  // Other processes write to the same disk meanwhile: within 64 MiB.
  EXPECT_LT(std::llabs(free - want), 64LL << 20) << free << " vs " << want;
}

}  // namespace
}  // namespace pelorin::backup
