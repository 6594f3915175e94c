/*
 * Sends requests to the backup routes through a Fixture and checks status codes, reply bodies and
 * the target that reaches the backup test. ScriptedTest supplies the backupTest seam: it keeps
 * each Config it is handed and then throws the error a case has set, if there is one. Since the
 * seam points back at its ScriptedTest, that object is declared before the Fixture and so outlives
 * it. The last test uses a plain Fixture and looks at the run and drive-state routes instead.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "backup/backup.h"
#include "base/testing/testutil.h"
#include "server/testing/apitest.h"

namespace pelorin::server {
namespace {

using apitest::errorBody;
using apitest::Fixture;

// A scripted target test: records what it was asked and fails as told.
struct ScriptedTest {
  std::mutex mu;
  std::vector<backup::Config> seen;
  std::optional<base::Error> fail;

  // The lambda captures this, so the ScriptedTest must neither move nor die while a Fixture still
  // holds these seams.
  Seams seams() {
    Seams s;
    s.backupTest = [this](const std::string&, const backup::Config& c) {
      std::lock_guard lock(mu);
      seen.push_back(c);
      // Thrown after the push, so a failing call is recorded in seen as well.
      if (fail) throw *fail;
    };
    return s;
  }
};

void storeTarget(Config& c) {
  c.Backup.Mode = "smb";
  c.Backup.Server = "nas.local";
  c.Backup.Share = "photos";
  c.Backup.User = "ann";
  c.Backup.Password = "s3cret";
}

// Server, share and user may differ in case and dir may differ altogether, and the target still
// counts as the same. Another share, or the mode spelled "SMB", makes it a different one and the
// test sees an empty password. A typed password is passed on unchanged.
TEST(BackupRoutes, TestUsesTheStoredPasswordOnlyForTheSameTarget) {
  ScriptedTest t;
  Fixture f(t.seams(), storeTarget);
  struct {
    std::string body;
    std::string password;  // what the test saw
  } cases[] = {
      {R"({"mode":"smb","server":"NAS.local","share":"Photos","user":"ANN","dir":"other"})", "s3cret"},
      {R"({"mode":"smb","server":"nas.local","share":"other","user":"ann"})", ""},
      {R"({"mode":"SMB","server":"nas.local","share":"photos","user":"ann"})", ""},
      {R"({"mode":"smb","server":"nas.local","share":"photos","user":"ann","password":"typed"})", "typed"},
  };
  for (const auto& c : cases) {
    auto rec = f.call("POST", "/api/backup/test", c.body);
    EXPECT_EQ(rec.Code(), 200) << c.body;
    EXPECT_EQ(rec.BodyText(), "{\"ok\":true}\n");
    // Taken only after the call has returned, because the seam locks the same mutex while the
    // handler runs.
    std::lock_guard lock(t.mu);
    ASSERT_FALSE(t.seen.empty());
    EXPECT_EQ(t.seen.back().Password, c.password) << c.body;
  }
}

TEST(BackupRoutes, TestFailures) {
  ScriptedTest t;
  Fixture f(t.seams(), storeTarget);
  // The first two bodies fail while being decoded, so they script no error. The wrapped
  // ErrNotConnected must be recognised through its "resolve:" prefix and answered with the fixed
  // sentence, while other errors keep their own text.
  struct {
    std::string route, body;
    std::optional<base::Error> fail;
    int code;
    std::string reply;
  } cases[] = {
      {"/api/backup/test", "{", std::nullopt, 400, errorBody("unexpected EOF")},
      {"/api/backup/drive/test", R"({"mode":1})", std::nullopt, 400,
       errorBody("json: cannot unmarshal number into Go struct field Config.mode of type string")},
      {"/api/backup/test", "{}", base::Error("dial tcp: connection refused"), 502,
       errorBody("dial tcp: connection refused")},
      {"/api/backup/drive/test", "{}", base::Errorf("resolve: %w", backup::ErrNotConnected), 502,
       errorBody("the drive isn't connected (or the folder above the backup folder doesn't exist)")},
      {"/api/backup/drive/test", "{}", base::Error("permission denied"), 502, errorBody("permission denied")},
  };
  for (const auto& c : cases) {
    t.fail = c.fail;
    auto rec = f.call("POST", c.route, c.body);
    EXPECT_EQ(rec.Code(), c.code) << c.route << " " << c.body;
    EXPECT_EQ(rec.BodyText(), c.reply) << c.route << " " << c.body;
    EXPECT_EQ(rec.BodyText().find("s3cret"), std::string::npos);
  }
}

// The body says "smb", but the handler overwrites the mode after decoding and leaves the other
// fields alone.
TEST(BackupRoutes, DriveTestForcesDriveMode) {
  ScriptedTest t;
  Fixture f(t.seams());
  auto rec = f.call("POST", "/api/backup/drive/test", R"({"mode":"smb","targetPath":"/media/x/bak"})");
  EXPECT_EQ(rec.Code(), 200);
  std::lock_guard lock(t.mu);
  ASSERT_EQ(t.seen.size(), 1u);
  EXPECT_EQ(t.seen[0].Mode, "drive");
  EXPECT_EQ(t.seen[0].TargetPath, "/media/x/bak");
}

TEST(BackupRoutes, RunsAnswerAtOnceAndDriveState) {
  Fixture f;
  EXPECT_EQ(f.call("POST", "/api/backup/run").BodyText(), "{\"ok\":true}\n");
  // A second run straight after the first gets the same reply whether or not the first has
  // finished, because the runner's refusal is swallowed in the spawned task.
  EXPECT_EQ(f.call("POST", "/api/backup/run").BodyText(), "{\"ok\":true}\n");
  EXPECT_EQ(f.call("POST", "/api/backup/drive/run").BodyText(), "{\"ok\":true}\n");
  auto drive = f.call("GET", "/api/backup/drive");
  ASSERT_EQ(drive.Code(), 200);
  // The JSON fields are checked only where jq is installed; the status code is checked regardless.
  if (testutil::haveTool("jq")) {
    testutil::TempDir tmp;
    testutil::writeFile(tmp / "d.json", drive.BodyText());
    EXPECT_EQ(testutil::output("jq -c '[.drive.online, .drive.free, (.drive | has(\"error\")), (.status | has(\"running\"))]' " +
                               (tmp / "d.json")),
              "[false,-1,false,true]\n");
  }
}

}  // namespace
}  // namespace pelorin::server
