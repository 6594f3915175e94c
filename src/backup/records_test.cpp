// The JSON of the backup records: key order, which keys are left out when
// empty, and that the texts read back.

#include "backup/records.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/time.h"

namespace pelorin::backup {
namespace {

namespace json = base::json;

// The literal text fixes the key names and their order as well as their presence, so moving a
// field in the record's table fails here.
TEST(Records, ConfigWritesEveryKey) {
  // An empty target keeps every key, the password included (the application
  // blanks it before saving, the record itself never drops it).
  EXPECT_EQ(json::Marshal(Config{}),
            R"({"enabled":false,"mode":"","server":"","share":"","dir":"","user":"","password":"",)"
            R"("domain":"","targetPath":"","intervalMin":0,"afterCapture":false,"syncOnConnect":false})");
  // Every field gets a value other than its default, so a key that is written but not read back
  // shows up as a difference between the two texts.
  Config c;
  c.Enabled = true;
  c.Mode = "smb";
  c.Server = "nas:445";
  c.Share = "photos";
  c.Dir = "pelorin";
  c.User = "ann";
  c.Password = "pw";
  c.Domain = "HOME";
  c.TargetPath = "/mnt/x";
  c.IntervalMin = 60;
  c.AfterCapture = true;
  c.SyncOnConnect = true;
  Config back;
  json::UnmarshalAll(json::Marshal(c), back);
  EXPECT_EQ(json::Marshal(back), json::Marshal(c));
  // Key names match without regard to letter case when read.
  Config folded;
  json::UnmarshalAll(R"({"TARGETPATH":"/a","intervalmin":5})", folded);
  EXPECT_EQ(folded.TargetPath, "/a");
  EXPECT_EQ(folded.IntervalMin, 5);
}

// Checks both ends: a default Status, where the omittable keys are gone, and one with every field
// set, where all fourteen keys appear in table order.
TEST(Records, StatusOmissions) {
  // Idle: the six omittable keys are absent; times are the unset time.
  EXPECT_EQ(json::Marshal(Status{}),
            R"({"running":false,"lastRun":"0001-01-01T00:00:00Z","lastOk":"0001-01-01T00:00:00Z",)"
            R"("total":0,"done":0,"bytes":0,"doneBytes":0,"pending":0})");
  Status s;
  s.Running = true;
  s.LastRun = base::Time::Date(2026, 3, 1, 10, 0, 0, 0);
  // Half a second is written as ".5", without trailing zeros, and a time on the full second has no
  // fraction at all.
  s.LastOK = base::Time::Date(2026, 3, 1, 9, 0, 0, 500000000);
  s.LastError = "disk full";
  s.Total = 3;
  s.Done = 1;
  // Equals 21474836480, which does not fit in 32 bits, so a narrower type anywhere on the way
  // would change the text.
  s.Bytes = int64_t{5} << 32;  // 64-bit counts
  s.DoneBytes = 7;
  s.Current = "rolls/a/roll.json";
  s.Pending = 2;
  s.Offline = true;
  s.Target = "/media/d/Pelorin";
  s.Checking = true;
  // Filled through a pointer to a non-const result first, since Status holds it as const and could
  // not change it afterwards. Its empty lists are left out of the nested object too.
  auto cr = std::make_shared<CheckResult>();
  cr->At = base::Time::Date(2026, 2, 1, 0, 0, 0, 0);
  cr->Checked = 4;
  s.LastCheck = cr;
  const std::string text = json::Marshal(s);
  EXPECT_EQ(text,
            R"({"running":true,"lastRun":"2026-03-01T10:00:00Z","lastOk":"2026-03-01T09:00:00.5Z",)"
            R"("lastError":"disk full","total":3,"done":1,"bytes":21474836480,"doneBytes":7,)"
            R"("current":"rolls/a/roll.json","pending":2,"offline":true,"target":"/media/d/Pelorin",)"
            R"("checking":true,"lastCheck":{"at":"2026-02-01T00:00:00Z","checked":4}})");
  Status back;
  json::UnmarshalAll(text, back);
  EXPECT_EQ(json::Marshal(back), text);
  // ASSERT ends the test here on a null pointer, before the next line would dereference it.
  ASSERT_NE(back.LastCheck, nullptr);
  EXPECT_EQ(back.LastCheck->Checked, 4);
}

// An unknown amount of free space is written as -1 and not left out; only an empty error drops its
// key.
TEST(Records, DriveInfoOmitsEmptyError) {
  DriveInfo d;  // free starts unknown
  EXPECT_EQ(json::Marshal(d), R"({"path":"","online":false,"free":-1,"pending":0,"bytes":0})");
  d.Error = "not a folder";
  EXPECT_EQ(json::Marshal(d),
            R"({"path":"","online":false,"free":-1,"pending":0,"bytes":0,"error":"not a folder"})");
}

// A default report keeps four keys; the lists and the map appear once they hold something.
TEST(Records, IntegrityReportOmissions) {
  IntegrityReport r;
  EXPECT_EQ(json::Marshal(r),
            R"({"at":"0001-01-01T00:00:00Z","running":false,"checked":0,"added":0})");
  r.At = base::Time::Date(2026, 1, 2, 3, 4, 5, 0);
  r.Checked = 2;
  r.Repaired = {"roll a"};
  r.Added = 1;
  r.Problems = {"archive b: gone"};
  CheckResult drive;
  drive.Checked = 1;
  drive.Recopied = {"x.tar"};
  // "drive-backup" goes in first but is written second, because a std::map is walked in key order.
  r.Backups["drive-backup"] = drive;
  // An all-default result still counts as an entry: the map is left out only when it has no
  // entries, so this one is written with its unset time and a count of 0.
  r.Backups["backup"] = CheckResult{};
  const std::string text = json::Marshal(r);
  EXPECT_EQ(text,
            R"({"at":"2026-01-02T03:04:05Z","running":false,"checked":2,"repaired":["roll a"],)"
            R"("added":1,"problems":["archive b: gone"],"backups":{)"
            R"("backup":{"at":"0001-01-01T00:00:00Z","checked":0},)"
            R"("drive-backup":{"at":"0001-01-01T00:00:00Z","checked":1,"recopied":["x.tar"]}}})");
  IntegrityReport back;
  // The texts are compared because the record has no equality operator of its own.
  json::UnmarshalAll(text, back);
  EXPECT_EQ(json::Marshal(back), text);
}

}  // namespace
}  // namespace pelorin::backup
