/*
 * Checks how the settings record is loaded, saved and located, using real files in a temporary
 * folder and an in-memory credential store. EnvGuard pins the environment variables that defaults
 * and paths depend on, and restores them afterwards. ConfigTest covers the file rules and the two
 * secrets, mostly by loading, changing, saving and loading again; the secret tests run once for
 * each entry of kSecrets, with a new store each time. ConfigPathTest covers the choice of folder
 * and the renaming of earlier ones.
 */
#include "server/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/testing/testutil.h"
#include "base/time.h"

namespace pelorin::server {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;
using testutil::errorText;
using testutil::readFile;
using testutil::writeFile;

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
 public:
  // A variable that was unset before the test is removed again, not left as an empty text.
  ~EnvGuard() {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void Set(const std::string& name, const std::optional<std::string>& value) {
    // Only the first Set of a name records the old value. When SetUp sets HOME and the test then
    // sets it again, the value from before SetUp is still the one put back.
    if (!saved_.count(name)) {
      const char* v = std::getenv(name.c_str());
      // Copied into a string before the variable is changed, because setenv may invalidate the
      // pointer from getenv.
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// The file a fresh installation writes, with HOME=/home/u.
const char* const kDefaultFile = R"({
  "library": "/home/u/Pictures/Pelorin",
  "listen": "127.0.0.1:8642",
  "cameraSpec": "auto",
  "scannerSpec": "",
  "saneAddr": "",
  "compression": {
    "mode": "manual",
    "days": 90
  },
  "offline": {
    "days": 0,
    "dir": ""
  },
  "integrity": {
    "recovery": 5,
    "checkDays": 30
  },
  "archiveDir": "",
  "eos": {
    "SaveToCard": false,
    "HighResProp": 0,
    "HighResOn": 0,
    "HighResOff": 0,
    "ShutterProp": 0,
    "ShutterMech": 0,
    "ShutterElec": 0,
    "ManageHDRPQ": true
  },
  "backup": {
    "enabled": false,
    "mode": "smb",
    "server": "",
    "share": "",
    "dir": "",
    "user": "",
    "password": "",
    "domain": "",
    "targetPath": "",
    "intervalMin": 60,
    "afterCapture": true,
    "syncOnConnect": false
  },
  "drive": {
    "enabled": false,
    "mode": "drive",
    "server": "",
    "share": "",
    "dir": "",
    "user": "",
    "password": "",
    "domain": "",
    "targetPath": "",
    "intervalMin": 0,
    "afterCapture": true,
    "syncOnConnect": true
  },
  "export": {
    "format": "tiff16",
    "colorSpace": "adobergb",
    "longEdge": 0,
    "quality": 95,
    "sharpen": 0.25,
    "dir": ""
  },
  "photographer": {
    "name": "",
    "copyright": "",
    "email": "",
    "website": ""
  },
  "remote": {
    "enabled": false,
    "port": 0,
    "token": ""
  },
  "watch": {
    "dir": "",
    "on": false,
    "roll": ""
  },
  "updates": {}
})";

class ConfigTest : public ::testing::Test {
 protected:
  // The default library path is derived from HOME, and kDefaultFile spells it out for this value.
  void SetUp() override { env.Set("HOME", "/home/u"); }

  // Writes the text as the configuration file and loads it with the fixture's store, replacing the
  // file of an earlier case.
  Config load(const std::string& text) {
    fs::create_directories(dir / "Pelorin");
    writeFile(path, text);
    return LoadConfig(path, store);
  }

  EnvGuard env;
  TempDir dir;
  // Initialised from dir, so dir has to be declared before it.
  std::string path = dir / "Pelorin/config.json";
  std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();

  void SetUpFolder() { fs::create_directories(dir / "Pelorin"); }
  void writeConfig(const std::string& text) {
    SetUpFolder();
    writeFile(path, text);
  }
};

TEST_F(ConfigTest, MissingFileSavesTheDefaultsExactly) {
  // Neither the file nor its folder exists yet, so the Save below also has to create the folder.
  Config c = LoadConfig(path, store);
  EXPECT_EQ(c.Path(), path);
  EXPECT_TRUE(c.AutoCalibrateOn());
  EXPECT_TRUE(c.IT8OnlineOn());
  EXPECT_TRUE(c.Updates.CheckOn());
  c.Save();
  EXPECT_EQ(readFile(path), kDefaultFile);  // also: no line end after the brace
  EXPECT_EQ(store->Writes(), 0);            // nothing secret to store
}

TEST_F(ConfigTest, DefaultLibraryFollowsHome) {
  env.Set("HOME", "/srv/film");
  EXPECT_EQ(Config::Defaults().Library, "/srv/film/Pictures/Pelorin");
  // Without HOME the library path becomes relative.
  env.Set("HOME", std::nullopt);
  EXPECT_EQ(Config::Defaults().Library, "Pictures/Pelorin");
}

// Each file is read over the defaults; `want` changes the defaults the way
// the file should have.
TEST_F(ConfigTest, FilesReadOverTheDefaults) {
  struct Case {
    std::string name;
    std::string text;
    std::function<void(Config&)> want;
  };
  // "cut short" and "trailing text" both contain a complete listen value, yet it must not be
  // applied: a syntax error anywhere discards the whole text. A value of the wrong type costs only
  // its own key: 90.5 is not rounded, so quality stays 95, while a whole number is accepted for
  // sharpen.
  const Case cases[] = {
      {"only listen", R"({"listen": "0.0.0.0:8642"})", [](Config& c) { c.Listen = "0.0.0.0:8642"; }},
      {"drive mode is forced", R"({"drive": {"mode": "smb", "targetPath": "/media/x"}})",
       [](Config& c) { c.Drive.TargetPath = "/media/x"; }},
      {"compression keeps days", R"({"compression": {"mode": "auto"}})",
       [](Config& c) { c.Compression.Mode = "auto"; }},
      {"not JSON", "listen = 1", [](Config&) {}},
      {"cut short", R"({"listen": "0.0.0.0:1", "cameraSpec": )", [](Config&) {}},
      {"empty file", "", [](Config&) {}},
      {"trailing text", R"({"listen": "0.0.0.0:1"} x)", [](Config&) {}},
      {"wrong type keeps that key only",
       R"({"listen": 8642, "cameraSpec": "sim", "integrity": {"recovery": "10", "checkDays": 7}})",
       [](Config& c) {
         // The numeric listen and the quoted recovery keep their defaults; their neighbours are
         // read, even inside the same nested object.
         c.CameraSpec = "sim";
         c.Integrity.CheckDays = 7;
       }},
      {"fraction into an integer", R"({"export": {"quality": 90.5, "sharpen": 1}})",
       [](Config& c) { c.Export.Sharpen = 1; }},
      {"keys in any case, unknown keys ignored",
       R"({"LISTEN": "[::]:9000", "Eos": {"savetocard": true}, "shoeSize": 44})",
       [](Config& c) {
         // "LISTEN", "Eos" and "savetocard" reach the keys written as "listen", "eos" and
         // "SaveToCard".
         c.Listen = "[::]:9000";
         c.EOS.SaveToCard = true;
       }},
      {"null keeps defaults", R"({"compression": null, "listen": null, "epsonProfiles": null})",
       [](Config&) {}},
      {"flags set false stay set",
       R"({"autoCalibrate": false, "it8Online": true, "updates": {"check": false}})",
       [](Config& c) {
         // An explicit true equals the default in effect but not in the text: it is written out,
         // whereas an unset flag is absent.
         c.AutoCalibrate = false;
         c.IT8Online = true;
         c.Updates.Check = false;
       }},
      {"top level not an object", R"([1, 2])", [](Config&) {}},
  };
  for (const auto& tc : cases) {
    Config got = load(tc.text);
    Config want = Config::Defaults();
    tc.want(want);
    // Comparing the encoded text covers all serialised settings at once.
    EXPECT_EQ(got.Text(), want.Text()) << tc.name;
    EXPECT_EQ(got.Drive.Mode, "drive") << tc.name;
  }
}

TEST_F(ConfigTest, FileOver64MiBCountsAsUnreadable) {
  // This text is 23 bytes long. 67108841 spaces bring it to exactly 64 MiB, which is still read;
  // one space more makes the loader fall back to the default address.
  const std::string head = R"({"listen": "0.0.0.0:1"})";
  // Valid JSON either way: only the size differs.
  load(head + std::string((64 << 20) - head.size(), ' '));
  EXPECT_EQ(LoadConfig(path, store).Listen, "0.0.0.0:1");
  load(head + std::string((64 << 20) - head.size() + 1, ' '));
  EXPECT_EQ(LoadConfig(path, store).Listen, "127.0.0.1:8642");
}

TEST_F(ConfigTest, UnsetKeysStayAbsentAndMapsAreSorted) {
  Config c = LoadConfig(path, store);
  c.Save();
  std::string text = readFile(path);
  // Three kinds of empty value are covered: unset optional flags, a false plain flag and empty
  // maps. "corners" is missing here simply because there are no profiles yet.
  for (const char* key : {"\"autoCalibrate\"", "\"it8Online\"", "\"check\"", "\"epsonProfiles\"",
                          "\"noMetadata\"", "\"corners\""}) {
    EXPECT_EQ(text.find(key), std::string::npos) << key;
  }

  EpsonProfile p;
  p.Model = "Perfection V700";
  p.Holder = "v700-35mm";
  p.Offset = {0.5, -1.25};
  // Given out of order on purpose; the map sorts its keys, so "centre" must come first in the
  // file.
  p.Corners = {{"top-right", 0.2}, {"centre", 0.1}};
  p.Updated = base::Time::ParseRFC3339("2026-03-01T10:00:00+01:00");
  c.EpsonProfiles["sim:Perfection V700|v700-35mm"] = p;
  c.EpsonProfiles["Perfection V700|v700-35mm"] = p;
  c.AutoCalibrate = false;
  c.Updates.Check = true;
  c.Photographer.NoMetadata = true;
  c.Save();
  text = readFile(path);
  EXPECT_NE(text.find("\"autoCalibrate\": false"), std::string::npos);
  EXPECT_NE(text.find("\"updates\": {\n    \"check\": true\n  }"), std::string::npos);
  EXPECT_NE(text.find("\"noMetadata\": true"), std::string::npos);
  // Keys sort by byte value, and a capital P comes before a small s.
  EXPECT_LT(text.find("\"Perfection V700|"), text.find("\"sim:Perfection V700|"));
  EXPECT_LT(text.find("\"centre\""), text.find("\"top-right\""));
  // The +01:00 offset is kept as given; the time is not rewritten to UTC.
  EXPECT_NE(text.find("\"updated\": \"2026-03-01T10:00:00+01:00\""), std::string::npos);

  Config back = LoadConfig(path, store);
  // The profiles are compared as values as well as through the text, so their Offset, Corners and
  // Updated must survive the round trip.
  EXPECT_EQ(back.EpsonProfiles, c.EpsonProfiles);
  EXPECT_EQ(back.Text(), c.Text());
}

TEST_F(ConfigTest, SaveModesHoldWhateverTheUmask) {
  // With a mask of 0 the system removes no permission bits, so the modes found below come from
  // Save itself. Both folder levels are new and must be private.
  const mode_t old = ::umask(0);
  Config c = LoadConfig(dir / "a/b/config.json", store);
  c.Save();
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat((dir / "a/b/config.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((dir / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(ConfigTest, StaleTemporaryFileIsOverwritten) {
  SetUpFolder();
  // Far longer than a real configuration. If it were overwritten in place without being cut,
  // trailing x characters would make the file invalid JSON, and the reload would give the default
  // address.
  writeFile(path + ".tmp", std::string(100000, 'x'));
  Config c = LoadConfig(path, store);
  c.Listen = "127.0.0.1:9000";
  c.Save();
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  EXPECT_EQ(LoadConfig(path, store).Listen, "127.0.0.1:9000");
}

TEST_F(ConfigTest, FailedWriteLeavesTheOldFile) {
  SetUpFolder();
  Config c = LoadConfig(path, store);
  c.Save();
  const std::string before = readFile(path);
  // A folder with the temporary name blocks the write before the rename, which is the step that
  // would replace the old file.
  fs::create_directory(path + ".tmp");  // the temporary file cannot be made
  c.Listen = "127.0.0.1:9000";
  // Only the presence of an error is checked, since its wording comes from the file system.
  EXPECT_NE(errorText([&] { c.Save(); }), "");
  EXPECT_EQ(readFile(path), before);
}

// ----- Secrets -----

struct Secret {
  const char* account;
  // Returns a reference to the member, so the tests can both read and assign the secret through
  // it.
  std::string& (*field)(Config&);
  const char* fileKey;       // a file that still holds the secret
};

std::string& backupPassword(Config& c) { return c.Backup.Password; }
std::string& remoteToken(Config& c) { return c.Remote.Token; }

const Secret kSecrets[] = {
    {kBackupPasswordAccount, backupPassword, R"({"backup": {"password": "%s"}})"},
    {kRemoteTokenAccount, remoteToken, R"({"remote": {"token": "%s"}})"},
};

// Puts the value in place of the single %s. Nothing is escaped, so the value must not contain
// quotes or backslashes.
std::string fileWith(const Secret& s, const std::string& value) {
  std::string t = s.fileKey;
  return t.replace(t.find("%s"), 2, value);
}

TEST_F(ConfigTest, StoredSecretWinsAndNeverReachesTheFile) {
  for (const auto& s : kSecrets) {
    SCOPED_TRACE(s.account);
    auto st = std::make_shared<MemoryCredentialStore>();
    st->Put(s.account, "from-store");
    writeConfig(fileWith(s, "from-file"));
    Config c = LoadConfig(path, st);
    EXPECT_EQ(s.field(c), "from-store");
    c.Save();
    // The common prefix catches either value, the store's or the file's.
    EXPECT_EQ(readFile(path).find("from-"), std::string::npos);
    // Put fills the store without being counted, so Writes counts only what Save did.
    EXPECT_EQ(st->Writes(), 0);  // unchanged since loading
    EXPECT_EQ(LoadConfig(path, st).Text(), c.Text());
  }
}

TEST_F(ConfigTest, SecretLeftInAnOldFileMovesIntoTheStore) {
  for (const auto& s : kSecrets) {
    SCOPED_TRACE(s.account);
    auto st = std::make_shared<MemoryCredentialStore>();
    writeConfig(fileWith(s, "legacy"));
    Config c = LoadConfig(path, st);
    EXPECT_EQ(s.field(c), "legacy");
    c.Save();
    // The store answered "none" at load, so the value from the file differs from what is known and
    // gets written.
    EXPECT_EQ(st->Peek(s.account), "legacy");
    EXPECT_EQ(readFile(path).find("legacy"), std::string::npos);
    // The file no longer holds the secret, so this load can only have it from the store.
    Config again = LoadConfig(path, st);
    EXPECT_EQ(s.field(again), "legacy");
  }
}

TEST_F(ConfigTest, OnlyChangedSecretsAreWrittenAndEmptyClears) {
  for (const auto& s : kSecrets) {
    SCOPED_TRACE(s.account);
    auto st = std::make_shared<MemoryCredentialStore>();
    st->Put(s.account, "old");
    Config c = LoadConfig(path, st);
    c.Listen = "127.0.0.1:1";
    c.Save();
    // Changing another setting must not touch the store.
    EXPECT_EQ(st->Writes(), 0);
    s.field(c) = "new";
    c.Save();
    c.Save();
    // Two saves but one write: the first records "new" as known, so the second finds no
    // difference.
    EXPECT_EQ(st->Writes(), 1);
    EXPECT_EQ(st->Peek(s.account), "new");
    s.field(c) = "";
    c.Save();
    EXPECT_EQ(st->Writes(), 2);
    // Clearing is a write of its own, and it removes the entry instead of storing an empty text.
    EXPECT_EQ(st->Peek(s.account), std::nullopt);
  }
}

// The mended fault: a store that cannot answer at load is not "none
// stored", so the next save does not write an empty value over the secret.
TEST_F(ConfigTest, StoreFailingAtLoadIsNotReadAsNoneStored) {
  for (const auto& s : kSecrets) {
    SCOPED_TRACE(s.account);
    auto st = std::make_shared<MemoryCredentialStore>();
    st->Put(s.account, "kept");
    st->SetFailing(true);
    Config c = LoadConfig(path, st);
    EXPECT_EQ(s.field(c), "");
    st->SetFailing(false);
    c.Listen = "127.0.0.1:1";
    c.Save();
    // What the store holds is unknown and the value is empty, so the save leaves the store alone
    // even though it works again.
    EXPECT_EQ(st->Writes(), 0);
    EXPECT_EQ(st->Peek(s.account), "kept");
    // A value the user sets afterwards is written.
    s.field(c) = "typed";
    c.Save();
    EXPECT_EQ(st->Peek(s.account), "typed");
  }
}

TEST_F(ConfigTest, StoreFailingAtSaveFailsTheSaveAndKeepsTheFile) {
  for (const auto& s : kSecrets) {
    SCOPED_TRACE(s.account);
    auto st = std::make_shared<MemoryCredentialStore>();
    st->Put(s.account, "old");
    Config c = LoadConfig(path, st);
    // Gives the file a known content to compare with after the failed save.
    c.Save();
    const std::string before = readFile(path);
    st->SetFailing(true);
    s.field(c) = "new";
    c.Listen = "127.0.0.1:1";
    // Save adds the prefix; the rest is the message of the test store.
    EXPECT_EQ(errorText([&] { c.Save(); }), "credential store: secret store unavailable");
    EXPECT_EQ(readFile(path), before);
    EXPECT_EQ(s.field(c), "new");  // still in force in memory
    // Once the store answers again, the next save writes it.
    st->SetFailing(false);
    // The failed attempt left "old" as the known value, so "new" still counts as changed.
    c.Save();
    EXPECT_EQ(st->Peek(s.account), "new");
    EXPECT_EQ(LoadConfig(path, st).Listen, "127.0.0.1:1");
  }
}

TEST_F(ConfigTest, WholeRecordUpdateKeepsTheFileBinding) {
  // Stored before loading, so the binding remembers "pw" as already held.
  store->Put(kBackupPasswordAccount, "pw");
  Config stored = LoadConfig(path, store);
  stored.Save();

  // A record decoded from a request: empty, then the body's keys.
  Config next{};
  base::json::Unmarshal(R"({"listen": "127.0.0.1:7", "drive": {"mode": "path"}, )"
                        R"("backup": {"password": "pw"}})",
                        next);
  // A record decoded on its own has no file binding, and Save would throw. The call also turns the
  // requested mode "path" back into "drive".
  next.KeepFileOf(stored);
  EXPECT_EQ(next.Path(), path);
  EXPECT_EQ(next.Drive.Mode, "drive");
  next.Save();
  EXPECT_EQ(store->Writes(), 0);  // the password is the one the store holds
  // Shows that the save went to the stored record's file.
  EXPECT_EQ(LoadConfig(path, store).Listen, "127.0.0.1:7");
}

// ----- The configuration folder -----

class ConfigPathTest : public ::testing::Test {
 protected:
  // The temporary folder is an absolute path, so it is used as the configuration folder and HOME
  // does not matter until a test changes the first variable.
  void SetUp() override {
    env.Set("XDG_CONFIG_HOME", dir.path());
    env.Set("HOME", dir / "home");
  }
  // The marker becomes the content of config.json, which shows after a rename whose folder it was.
  // Without one, the folder stays empty.
  void mkdir(const std::string& name, const std::string& marker = "") {
    fs::create_directories(dir / name);
    if (!marker.empty()) writeFile(dir / (name + "/config.json"), marker);
  }
  EnvGuard env;
  TempDir dir;
};

TEST_F(ConfigPathTest, UserConfigurationFolder) {
  struct Case {
    // Nullopt means unset, "" means set but empty; both must lead to the same fallback.
    std::optional<std::string> xdg, home;
    std::string want;
  };
  const std::string d = dir.path();
  // A relative XDG_CONFIG_HOME is passed over in favour of HOME. When HOME is unset or empty too,
  // the path starts at the working directory.
  const Case cases[] = {
      {d + "/xdg", d + "/h", d + "/xdg/Pelorin/config.json"},
      {"relative/xdg", d + "/h", d + "/h/.config/Pelorin/config.json"},
      {"", d + "/h", d + "/h/.config/Pelorin/config.json"},
      {std::nullopt, d + "/h", d + "/h/.config/Pelorin/config.json"},
      {std::nullopt, std::nullopt, "./Pelorin/config.json"},
      {"relative", "", "./Pelorin/config.json"},
  };
  for (const auto& c : cases) {
    env.Set("XDG_CONFIG_HOME", c.xdg);
    env.Set("HOME", c.home);
    EXPECT_EQ(ConfigPath(), c.want) << c.xdg.value_or("unset") << " " << c.home.value_or("unset");
  }
}

TEST_F(ConfigPathTest, EarlierFoldersMigrateInOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> present;  // folders before the call
    std::string moved;                 // whose config ends in Pelorin ("" none)
    std::vector<std::string> left;     // earlier folders still there
  };
  const Case cases[] = {
      {"Tembrova before Sivrel", {"Tembrova", "Sivrel"}, "Tembrova", {"Sivrel"}},
      {"Sivrel before korvanel", {"Sivrel", "korvanel"}, "Sivrel", {"korvanel"}},
      {"korvanel alone", {"korvanel"}, "korvanel", {}},
      {"Pelorin already there", {"Pelorin", "Tembrova"}, "Pelorin", {"Tembrova"}},
      {"nothing yet", {}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A Pelorin folder left by the previous case would stop the rename in this one.
    fs::remove_all(dir / "cfg");
    env.Set("XDG_CONFIG_HOME", dir / "cfg");
    // Each folder's config holds the folder's own name, so reading it back tells which one was
    // moved.
    for (const auto& p : c.present) mkdir("cfg/" + p, p);
    EXPECT_EQ(ConfigPath(), dir / "cfg/Pelorin/config.json");
    if (c.moved.empty()) {
      // With no folder present, ConfigPath only names the file and creates nothing.
      EXPECT_FALSE(fs::exists(dir / "cfg/Pelorin"));
    } else {
      EXPECT_EQ(readFile(dir / "cfg/Pelorin/config.json"), c.moved);
    }
    for (const auto& p : c.left) EXPECT_TRUE(fs::exists(dir / ("cfg/" + p))) << p;
    // Every start looks again: a second call finds the same file.
    EXPECT_EQ(ConfigPath(), dir / "cfg/Pelorin/config.json");
  }
}

TEST_F(ConfigPathTest, FailedRenameUsesTheEarlierFolder) {
  mkdir("Tembrova", "old");
  mkdir("Sivrel", "older");
  // A dangling link named Pelorin: it does not exist as a folder, and a
  // folder cannot be renamed over it.
  fs::create_symlink(dir / "nowhere", dir / "Pelorin");
  // The link's target is missing, so Pelorin counts as absent and the rename is tried and fails.
  // The oldest folder is then used where it is, and Sivrel is not considered.
  EXPECT_EQ(ConfigPath(), dir / "Tembrova/config.json");
  EXPECT_TRUE(fs::exists(dir / "Tembrova"));
  EXPECT_TRUE(fs::exists(dir / "Sivrel"));
}

}  // namespace
}  // namespace pelorin::server
