/*
 * Checks the backup target comparison on plain records, and the three routes through an
 * application that a fixture sets up. Most route tests fetch the page's record with GET, change
 * it, send it back with PUT, and then compare the reply with the record in memory, the credential
 * store, the file or the running parts. Table tests build a new fixture for each row, because an
 * accepted PUT changes both memory and file. The record in memory is shared with the handlers, so
 * it is read and changed under `cfgMu`.
 */
#include "server/configapi.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "archive/rollarchive.h"
#include "backup/backup.h"
#include "base/testing/testutil.h"
#include "camera/fake.h"
#include "cl/device.h"
#include "cl/testing/fake_bridge.h"
#include "nn/gpu.h"
#include "server/importapi.h"
#include "server/testing/apitest.h"

namespace pelorin::server {
namespace {

using nlohmann::json;

// ----- sameBackupTarget -----

TEST(SameBackupTarget, Table) {
  // Fields the comparison must ignore (`Dir`, `Password`, `TargetPath`) are filled as well, so a
  // row that changes one of them proves that it does not count.
  backup::Config base;
  base.Mode = "smb";
  base.Server = "nas.local";
  base.Share = "Photos";
  base.User = "ann";
  base.Domain = "HOME";
  base.Dir = "pelorin";
  base.Password = "pw";
  base.TargetPath = "/mnt/x";

  // `change` is applied to a copy of `base`; `same` is the answer expected for the pair.
  struct Case {
    const char* what;
    std::function<void(backup::Config&)> change;
    bool same;
  };
  // Names are compared as whole text with only letter case folded: "NAS.Local" matches
  // "nas.local", but "nas.local:445" does not, as no port is split off. The mode is not folded, so
  // "SMB" differs from "smb".
  const Case cases[] = {
      {"identical", [](backup::Config&) {}, true},
      {"server case", [](backup::Config& c) { c.Server = "NAS.Local"; }, true},
      {"share case", [](backup::Config& c) { c.Share = "PHOTOS"; }, true},
      {"user case", [](backup::Config& c) { c.User = "Ann"; }, true},
      {"domain case", [](backup::Config& c) { c.Domain = "home"; }, true},
      {"dir", [](backup::Config& c) { c.Dir = "other"; }, true},
      {"targetPath", [](backup::Config& c) { c.TargetPath = "/elsewhere"; }, true},
      {"password", [](backup::Config& c) { c.Password = ""; }, true},
      {"enabled and interval", [](backup::Config& c) { c.Enabled = true; c.IntervalMin = 5; }, true},
      {"mode case counts", [](backup::Config& c) { c.Mode = "SMB"; }, false},
      {"mode", [](backup::Config& c) { c.Mode = "path"; }, false},
      {"server", [](backup::Config& c) { c.Server = "nas2.local"; }, false},
      {"share", [](backup::Config& c) { c.Share = "Photo"; }, false},
      {"user", [](backup::Config& c) { c.User = "bob"; }, false},
      {"domain", [](backup::Config& c) { c.Domain = ""; }, false},
      {"server with port", [](backup::Config& c) { c.Server = "nas.local:445"; }, false},
  };
  for (const auto& c : cases) {
    backup::Config other = base;
    c.change(other);
    EXPECT_EQ(sameBackupTarget(base, other), c.same) << c.what;
    // The answer may not depend on the order of the arguments; `completeConfig` passes the new
    // record first and the stored one second.
    EXPECT_EQ(sameBackupTarget(other, base), c.same) << c.what << " (swapped)";
  }
}

// ----- The routes -----

// A stored configuration with every secret and every key that other
// endpoints own set.
void storedSetup(Config& c) {
  // The secrets are three different, unusual strings, so that a text search of a reply or file
  // finds each one by itself.
  c.Backup.Mode = "smb";
  c.Backup.Server = "nas.local";
  c.Backup.Share = "photos";
  c.Backup.User = "ann";
  c.Backup.Password = "s3cret-smb";
  c.Drive.Password = "drive-pw";
  c.Drive.TargetPath = "/media/ann/Backup";
  c.Remote.Port = 8643;
  c.Remote.Token = "pairing-token-xyz";
  // False here, so that the true sent by `OwnedKeysIgnored` would show if it got through.
  c.Updates.Check = false;
  EpsonProfile p;
  p.Model = "Perfection V850";
  p.Holder = "35mm";
  p.EffDPI = 2300;
  // The map key is model and holder joined by a bar; the tests below look the profile up by this
  // exact text.
  c.EpsonProfiles["Perfection V850|35mm"] = p;
  // No PUT body below changes this key. It is set so that losing it in the decode over the stored
  // copy would be noticed.
  c.Watch.Dir = "/watched";
}

// An application that starts with the record of `storedSetup`. Tests that need a record without
// these secrets use `apitest::Fixture` directly.
struct ConfigFixture : apitest::Fixture {
  explicit ConfigFixture(Seams seams = {}) : apitest::Fixture(std::move(seams), storedSetup) {}

  // The stored record as the page sees it: GET /api/config's "config".
  json pageConfig() {
    // An EXPECT, because the fatal ASSERT macros of GoogleTest work only in functions that return
    // void.
    auto rec = call("GET", "/api/config");
    EXPECT_EQ(rec.Code(), 200) << rec.BodyText();
    return json::parse(rec.BodyText())["config"];
  }
  // Returns a copy made under the mutex, so a record kept as `before` stays as it was when a later
  // PUT replaces the application's own.
  Config stored() {
    std::lock_guard lock(app->cfgMu);
    return app->Cfg;
  }
};

// Holds a null GPU state from before the test body until after it, so the "gpu" text is empty
// whatever device the machine has. `ConfigGPU` sets a device of its own and therefore does not use
// this class.
class NoGPU : public ::testing::Test {
 protected:
  nn::ScopedGPU noGPU_{nullptr};
};

using ConfigAPI = NoGPU;

TEST_F(ConfigAPI, GetNeverShowsASecret) {
  ConfigFixture f;
  auto rec = f.call("GET", "/api/config");
  ASSERT_EQ(rec.Code(), 200) << rec.BodyText();
  EXPECT_EQ(rec.SentHeader().Get("X-Has-Password"), "1");
  EXPECT_EQ(rec.SentHeader().Get("Cache-Control"), "no-store");
  // The whole reply is searched, so a secret that appeared under some other key would fail too.
  for (const char* secret : {"s3cret-smb", "drive-pw", "pairing-token-xyz"}) {
    EXPECT_EQ(rec.BodyText().find(secret), std::string::npos) << secret;
  }
  json j = json::parse(rec.BodyText());
  // The four keys are those of `configReply`; a key added there needs this count raised.
  EXPECT_EQ(j.size(), 4u);
  EXPECT_EQ(j["hasPassword"], true);
  EXPECT_EQ(j["configPath"], f.configPath());
  EXPECT_EQ(j["gpu"], "");
  // The handler blanks the secrets in its own copy of the record, so the keys are still sent, with
  // empty text.
  EXPECT_EQ(j["config"]["backup"]["password"], "");
  EXPECT_EQ(j["config"]["drive"]["password"], "");
  EXPECT_EQ(j["config"]["remote"]["token"], "");
  EXPECT_EQ(j["config"]["backup"]["server"], "nas.local");
  EXPECT_EQ(j["config"]["library"], f.dir / "lib");
  // Reading changed nothing that is held.
  EXPECT_EQ(f.stored().Backup.Password, "s3cret-smb");
  EXPECT_EQ(f.stored().Remote.Token, "pairing-token-xyz");
}

TEST_F(ConfigAPI, GetWithoutPassword) {
  apitest::Fixture f;
  auto rec = f.call("GET", "/api/config");
  ASSERT_EQ(rec.Code(), 200);
  // Without a password the header is absent, not sent with another value.
  EXPECT_FALSE(rec.SentHeader().Has("X-Has-Password"));
  EXPECT_EQ(json::parse(rec.BodyText())["hasPassword"], false);
}

TEST(ConfigGPU, NamesTheDevice) {
  // `st` points at the device without owning it, and `scoped` points at `st`. Declared in this
  // order, they are destroyed in reverse, so neither pointer outlives what it refers to.
  auto dev = cl::OpenBridge(std::make_shared<cl::testing::FakeBridge>(), cl::DeviceInfo{"Fake GPU", 1 << 30, 1 << 30});
  nn::gpuState st;
  st.dev = dev.get();
  nn::ScopedGPU scoped(&st);
  apitest::Fixture f;
  auto rec = f.call("GET", "/api/config");
  EXPECT_EQ(json::parse(rec.BodyText())["gpu"], "Fake GPU");
}

// Each PUT starts from the stored record of storedSetup; the body is the
// page's record with a change applied (or a literal body).
TEST_F(ConfigAPI, PutTable) {
  // Each row sets either `page` or `literal`, never both. With `literal` null the loop calls
  // `page`, so a row with neither would throw `std::bad_function_call`.
  struct Case {
    const char* what;
    std::function<void(json&)> page;  // applied to the page's record
    const char* literal;              // a body of its own instead
    std::string password;             // the "backup" password afterwards
    bool restart;
    // The stored "library" afterwards, from the one before; null: unchanged.
    std::function<std::string(const std::string&)> library;
  };
  // The page's record arrives with an empty password, so these rows show when the stored one is
  // put back. {"backup":{"enabled":true}} leaves the target as stored and keeps "s3cret-smb";
  // {"backup":{"server":"other"}} changes the target and ends with no password. A password in the
  // body wins in both cases.
  const Case cases[] = {
      {"the page's record sent back", [](json&) {}, nullptr, "s3cret-smb", false, nullptr},
      {"same target in other letter case", [](json& c) { c["backup"]["server"] = "NAS.LOCAL"; c["backup"]["user"] = "Ann"; },
       nullptr, "s3cret-smb", false, nullptr},
      {"other folder on the same target", [](json& c) { c["backup"]["dir"] = "elsewhere"; }, nullptr, "s3cret-smb", false,
       nullptr},
      {"changed server without a password", [](json& c) { c["backup"]["server"] = "nas2.local"; }, nullptr, "", false, nullptr},
      {"changed share without a password", [](json& c) { c["backup"]["share"] = "other"; }, nullptr, "", false, nullptr},
      {"changed mode without a password", [](json& c) { c["backup"]["mode"] = "path"; }, nullptr, "", false, nullptr},
      {"changed server with a password", [](json& c) {
         c["backup"]["server"] = "nas2.local";
         c["backup"]["password"] = "new-pw";
       }, nullptr, "new-pw", false, nullptr},
      {"new password for the same target", [](json& c) { c["backup"]["password"] = "newer"; }, nullptr, "newer", false, nullptr},
      {"library changed", [](json& c) { c["library"] = "/somewhere/else"; }, nullptr, "s3cret-smb", true,
       [](const std::string&) { return std::string("/somewhere/else"); }},
      // The same folder written otherwise: the comparison is of the text.
      {"library with a trailing slash", [](json& c) { c["library"] = c["library"].get<std::string>() + "/"; },
       nullptr, "s3cret-smb", true, [](const std::string& lib) { return lib + "/"; }},
      // A new listen address, like a new library, takes effect at the next
      // start.
      {"partial body", nullptr, R"({"listen":"127.0.0.1:9000"})", "s3cret-smb", true, nullptr},
      {"listen on every interface", [](json& c) { c["listen"] = "0.0.0.0:8642"; }, nullptr, "s3cret-smb", true,
       nullptr},
      {"backup intervals at their ends", nullptr, R"({"backup":{"intervalMin":0},"drive":{"intervalMin":525600}})",
       "s3cret-smb", false, nullptr},
      {"partial backup without its target", nullptr, R"({"backup":{"enabled":true}})", "s3cret-smb", false, nullptr},
      {"partial backup with a new server", nullptr, R"({"backup":{"server":"other"}})", "", false, nullptr},
      {"keys in other letter case", nullptr, R"({"LISTEN":"127.0.0.1:9001","Backup":{"Password":""}})", "s3cret-smb",
       true, nullptr},
      {"null body", nullptr, "null", "s3cret-smb", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ConfigFixture f;
    Config before = f.stored();
    std::string body;
    if (c.literal != nullptr) {
      body = c.literal;
    } else {
      json page = f.pageConfig();
      c.page(page);
      body = page.dump();
    }
    auto rec = f.call("PUT", "/api/config", body);
    ASSERT_EQ(rec.Code(), 200) << rec.BodyText();
    // The reply is compared as exact text, which also fixes the key order and the closing newline.
    EXPECT_EQ(rec.BodyText(), std::string(R"({"ok":true,"restartRequired":)") + (c.restart ? "true" : "false") + "}\n");
    Config after = f.stored();
    EXPECT_EQ(after.Backup.Password, c.password);
    // What the credential store holds follows the password; none for none.
    EXPECT_EQ(f.store->Peek(kBackupPasswordAccount).value_or(""), c.password);
    // The expected library is computed from the earlier one because it lies in the fixture's own
    // folder, which the table cannot know. For the slash row, a path ending in "/lib" must become
    // one ending in "/lib/".
    EXPECT_EQ(after.Library, c.library ? c.library(before.Library) : before.Library);
    // The running library stays until the next start.
    EXPECT_EQ(f.app->Lib->Root, before.Library);
    // Keys other endpoints own keep their stored values.
    EXPECT_EQ(after.Remote, before.Remote);
    EXPECT_EQ(after.Updates, before.Updates);
    EXPECT_EQ(after.EpsonProfiles, before.EpsonProfiles);
    EXPECT_EQ(after.Drive.Password, "drive-pw");
    EXPECT_EQ(after.Drive.Mode, "drive");
    EXPECT_EQ(after.Watch, before.Watch);
    // The record must stay bound to its file through the decode, since `Save` is called on the new
    // record.
    EXPECT_EQ(after.Path(), f.configPath());
    // The file holds the record without its secrets.
    std::string file = testutil::readFile(f.configPath());
    // Stops here on an empty file, in which the two searches below would find nothing and pass
    // without proving anything.
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file.find("s3cret-smb"), std::string::npos);
    EXPECT_EQ(file.find("pairing-token-xyz"), std::string::npos);
    EXPECT_EQ(json::parse(file)["library"], after.Library);
  }
}

// Keys that other endpoints own cannot be changed through the page.
TEST_F(ConfigAPI, OwnedKeysIgnored) {
  ConfigFixture f;
  Config before = f.stored();
  json page = f.pageConfig();
  page["remote"] = {{"enabled", true}, {"port", 1}, {"token", "forged"}};
  page["updates"] = {{"check", true}};
  // Null in place of the map: the stored profiles are put back after decoding, so the effect of
  // null on the decoded map does not matter.
  page["epsonProfiles"] = nullptr;
  page["drive"]["password"] = "forged";
  page["drive"]["mode"] = "smb";
  // The target path is the page's to change, unlike the password and mode beside it, so the
  // "drive" section is not ignored as a whole.
  page["drive"]["targetPath"] = "/media/ann/Other";
  auto rec = f.call("PUT", "/api/config", page.dump());
  ASSERT_EQ(rec.Code(), 200) << rec.BodyText();
  Config after = f.stored();
  EXPECT_EQ(after.Remote, before.Remote);
  EXPECT_EQ(after.Updates, before.Updates);
  EXPECT_EQ(after.EpsonProfiles, before.EpsonProfiles);
  EXPECT_EQ(after.Drive.Password, "drive-pw");
  EXPECT_EQ(after.Drive.Mode, "drive");
  EXPECT_EQ(after.Drive.TargetPath, "/media/ann/Other");
  EXPECT_EQ(f.store->Peek(kRemoteTokenAccount).value_or(""), "pairing-token-xyz");
  EXPECT_FALSE(f.app->remoteInfo().enabled);
}

// A page opened before the Epson wizard saved a set-up sends the old
// profiles back; the wizard's stay.
TEST_F(ConfigAPI, StalePageKeepsEpsonProfiles) {
  ConfigFixture f;
  // Taken before the profiles change, so this body carries 2300 for the 35mm holder and has no
  // entry for "120".
  json stale = f.pageConfig();
  {
    std::lock_guard lock(f.app->cfgMu);
    f.app->Cfg.EpsonProfiles["Perfection V850|35mm"].EffDPI = 3200;
    f.app->Cfg.EpsonProfiles["Perfection V850|120"].Holder = "120";
  }
  Config wizard = f.stored();
  stale["photographer"]["name"] = "Ann";
  auto rec = f.call("PUT", "/api/config", stale.dump());
  ASSERT_EQ(rec.Code(), 200) << rec.BodyText();
  Config after = f.stored();
  EXPECT_EQ(after.EpsonProfiles, wizard.EpsonProfiles);
  // Shows that the PUT was applied, so the profiles did not survive merely because the body was
  // dropped.
  EXPECT_EQ(after.Photographer.Name, "Ann");
  // The profiles were changed in memory only, so the 3200 in the file was written by the save of
  // this PUT.
  EXPECT_EQ(json::parse(testutil::readFile(f.configPath()))["epsonProfiles"]["Perfection V850|35mm"]["effDpi"], 3200);
}

TEST_F(ConfigAPI, PutRefusals) {
  struct Case {
    std::string body;
    std::string error;  // "" when only the status is checked
  };
  // An unusable "listen" is refused by the handler's own check before `completeConfig` runs; a
  // body that does not decode passes that step silently and is reported by the completion. The
  // interval 525601 is one past the limit that `PutTable` sees accepted.
  const Case cases[] = {
      {R"({"library":""})", "the library folder can't be empty"},
      {"not json", "invalid character 'o' in literal null (expecting 'u')"},
      {"", "EOF"},
      {"[1,2]", ""},
      {R"({"listen": 5})", ""},
      {R"({"backup": {"intervalMin": "often"}})", ""},
      {R"({"listen":")" + std::string(9 << 20, 'x') + R"("})", ""},
      // Values the next start or a runner could not use.
      {R"({"listen":"not-an-address"})", R"(listen: "not-an-address" is not host:port, such as 127.0.0.1:8642)"},
      {R"({"listen":""})", R"(listen: "" is not host:port, such as 127.0.0.1:8642)"},
      {R"({"Listen":"127.0.0.1:0"})", R"(listen: "127.0.0.1:0" has no port from 1 to 65535)"},
      {R"({"listen":"127.0.0.1:70000"})", R"(listen: "127.0.0.1:70000" has no port from 1 to 65535)"},
      {R"({"listen":"192.0.2.1:8642"})", "listen: 192.0.2.1 is not an address of this computer"},
      {R"({"library":"relative/lib"})", R"(library: "relative/lib" is not an absolute path)"},
      {R"({"library":"~/Pictures"})", R"(library: "~/Pictures" is not an absolute path)"},
      {R"({"backup":{"intervalMin":-5}})",
       "backup.intervalMin: -5 is not a number of minutes from 0 (no scheduled runs) to 525600 (a year)"},
      {R"({"drive":{"intervalMin":525601}})",
       "drive.intervalMin: 525601 is not a number of minutes from 0 (no scheduled runs) to 525600 (a year)"},
  };
  for (const auto& c : cases) {
    ConfigFixture f;
    Config before = f.stored();
    std::string fileBefore = testutil::readFile(f.configPath());
    auto rec = f.call("PUT", "/api/config", c.body);
    EXPECT_EQ(rec.Code(), 400) << c.body.substr(0, 60) << rec.BodyText();
    if (!c.error.empty()) {
      // Built by the JSON library because several messages contain double quotes, which must be
      // escaped in the reply.
      std::string want = json{{"error", c.error}}.dump() + "\n";
      EXPECT_EQ(rec.BodyText(), want);
    }
    Config after = f.stored();
    EXPECT_EQ(after.Text(), before.Text()) << c.body.substr(0, 60);
    EXPECT_EQ(testutil::readFile(f.configPath()), fileBefore);
  }
}

// Values the application already runs with are never refused when the page
// sends them back unchanged (a -listen given at start, an interval a file
// holds), and the completion alone checks only the form of a new address.
TEST_F(ConfigAPI, StoredValuesPassBack) {
  // Both values would be refused as new ones: port 0 is outside 1 to 65535 and -3 is below 0. They
  // pass only because they equal the stored text and number.
  apitest::Fixture f({}, [](Config& c) {
    c.Listen = "127.0.0.1:0";
    c.Backup.IntervalMin = -3;
  });
  auto rec = f.call("GET", "/api/config");
  json page = json::parse(rec.BodyText())["config"];
  page["photographer"]["name"] = "Ann";
  rec = f.call("PUT", "/api/config", page.dump());
  ASSERT_EQ(rec.Code(), 200) << rec.BodyText();
  EXPECT_EQ(rec.BodyText(), R"({"ok":true,"restartRequired":false})" "\n");
  // Held to the end of the test, as `completeConfig` requires. No request may follow it here,
  // since the configuration handlers take the same mutex.
  std::lock_guard lock(f.app->cfgMu);
  EXPECT_EQ(f.app->Cfg.Listen, "127.0.0.1:0");
  EXPECT_EQ(f.app->Cfg.Backup.IntervalMin, -3);
  EXPECT_EQ(f.app->Cfg.Photographer.Name, "Ann");
  // The form only: a documentation address passes completeConfig, and the
  // handler's own check refuses it (PutRefusals).
  EXPECT_TRUE(completeConfig(f.app->Cfg, R"({"listen":"192.0.2.1:8642"})").restartRequired);
}

// A save that fails answers 500 with the file system's message; the new
// values are in force anyway, also in the runners.
TEST_F(ConfigAPI, FailedSave) {
  ConfigFixture f;
  // The configuration folder becomes a file: the next save cannot make it.
  std::filesystem::path cfgDir = std::filesystem::path(f.configPath()).parent_path();
  std::filesystem::remove_all(cfgDir);
  { std::ofstream(cfgDir.string()) << "x"; }
  // GET still works, because it answers from the record in memory and not from the file.
  json page = f.pageConfig();
  // A loopback address, so that the listen check lets it through; a refusal there would answer 400
  // before any save was tried.
  page["listen"] = "127.0.0.1:9100";
  page["drive"]["targetPath"] = "/media/ann/New";
  auto rec = f.call("PUT", "/api/config", page.dump());
  EXPECT_EQ(rec.Code(), 500);
  EXPECT_NE(rec.BodyText().find(cfgDir.string()), std::string::npos) << rec.BodyText();
  EXPECT_EQ(f.stored().Listen, "127.0.0.1:9100");
  // The handler passes the new records to the runners before it reports the failed save.
  EXPECT_EQ(f.app->Drive->Inspect().Path, "/media/ann/New");
}

// After the update: the runners get their records, the integrity setting
// and the camera's driver options follow.
TEST_F(ConfigAPI, AppliesAfterUpdate) {
  // The test keeps its own pointer to the driver to read back the options. The handler reaches
  // them by casting the camera to `camera::OptionsSetter`.
  auto cam = std::make_shared<camera::FakeCanon>();
  Seams seams;
  seams.camera = cam;
  ConfigFixture f(std::move(seams));
  json page = f.pageConfig();
  page["backup"]["mode"] = "path";
  page["backup"]["targetPath"] = "/srv/backup";
  page["drive"]["targetPath"] = "/media/ann/Disk";
  page["integrity"]["recovery"] = 40;
  page["eos"]["SaveToCard"] = true;
  page["eos"]["ShutterProp"] = 53531;
  auto rec = f.call("PUT", "/api/config", page.dump());
  ASSERT_EQ(rec.Code(), 200) << rec.BodyText();
  EXPECT_EQ(f.app->Bak->Inspect().Path, "/srv/backup");
  EXPECT_EQ(f.app->Drive->Inspect().Path, "/media/ann/Disk");
  // The setting is in percent: 40 becomes a redundancy of 0.40.
  EXPECT_DOUBLE_EQ(archive::Redundancy.load(), 0.40);
  auto opts = cam->Options();
  // Fatal on failure, because the lines below read through the optional.
  ASSERT_TRUE(opts.has_value());
  EXPECT_TRUE(opts->SaveToCard);
  EXPECT_EQ(opts->ShutterProp, 53531u);
  // The redundancy belongs to the process and not to the fixture, so it is set back for the tests
  // that run after this one.
  archive::Redundancy.store(0.05);
}

TEST_F(ConfigAPI, State) {
  apitest::Fixture f;
  f.app->Jobs().add("export", "Export 2 frames", 2);
  auto rec = f.call("GET", "/api/state");
  ASSERT_EQ(rec.Code(), 200) << rec.BodyText();
  EXPECT_EQ(rec.SentHeader().Get("Cache-Control"), "no-store");
  json j = json::parse(rec.BodyText());
  // nlohmann sorts keys; the order on the wire is checked on the text.
  const std::vector<std::string> order = {"camera", "scanner", "live", "backup", "backupPending", "backupDrive", "jobs",
                                          "library", "importable"};
  // Each key is searched for from the place where the one before it was found, so a key sent too
  // early is missed and fails. The quotes and colon keep "backup" from matching "backupPending".
  size_t at = 0;
  for (const auto& k : order) {
    size_t pos = rec.BodyText().find("\"" + k + "\":", at);
    ASSERT_NE(pos, std::string::npos) << k;
    at = pos;
  }
  EXPECT_EQ(j.size(), order.size());
  EXPECT_EQ(j["camera"]["connected"], false);
  EXPECT_EQ(j["camera"]["battery"], -1);
  EXPECT_EQ(j["scanner"]["connected"], false);
  EXPECT_EQ(j["live"]["seq"], 0);
  EXPECT_FALSE(j["live"].contains("frame"));
  EXPECT_EQ(j["live"]["roi"], json::parse(R"({"X":0,"Y":0,"W":0,"H":0})"));
  EXPECT_EQ(j["live"]["base"], json::parse("[0,0,0]"));
  EXPECT_EQ(j["backupPending"], 0);
  EXPECT_EQ(j["backup"]["running"], false);
  EXPECT_EQ(j["backupDrive"]["running"], false);
  ASSERT_TRUE(j["jobs"].is_array());
  ASSERT_EQ(j["jobs"].size(), 1u);
  EXPECT_EQ(j["jobs"][0]["title"], "Export 2 frames");
  EXPECT_EQ(j["library"], f.app->Lib->Root);
  EXPECT_EQ(j["importable"], json(importableExtensions()));
}

TEST_F(ConfigAPI, StateShowsTheCamera) {
  Seams seams;
  seams.camera = std::make_shared<camera::FakeCamera>();
  apitest::Fixture f(std::move(seams));
  json j = json::parse(f.call("GET", "/api/state").BodyText());
  EXPECT_EQ(j["camera"]["connected"], true);
  EXPECT_EQ(j["camera"]["model"], "Fake");
  // Without a camera the `State` test sees -1, so 100 shows that the value came from the driver.
  EXPECT_EQ(j["camera"]["battery"], 100);
}

}  // namespace
}  // namespace pelorin::server
