// What the storage services (archives, offline rolls, packing, backups and
// integrity checks) rely on of the library, proven against the real one in
// the order those services use it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "archive/rollarchive.h"
#include "base/file.h"
#include "base/json.h"
#include "base/testing/testutil.h"
#include "library/library.h"

namespace pelorin::library {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

std::string random(size_t n, unsigned seed) { return testutil::randomBytes(n, seed); }

std::string errorOf(const std::function<void()>& f) { return testutil::errorText(f); }

Roll newRoll(const std::string& name, const base::Time& created) {
  Roll r;
  r.name = name;
  r.created = created;
  return r;
}

// The folders, the roll and frame reads, the archive records and the
// import path.
TEST(StorageContract, FoldersRollsFramesArchivesImport) {
  TempDir dir;
  auto lib = Library::Open(dir.path());
  for (const char* sub : {"rolls", "cache", "trash"}) {
    struct stat st;
    ASSERT_EQ(::stat((dir.path() + "/" + sub).c_str(), &st), 0) << sub;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u) << sub;
  }
  const Roll older = lib->CreateRoll(newRoll("Older", base::Time::Date(2024, 1, 1, 12, 0, 0, 0)));
  const Roll newer = lib->CreateRoll(newRoll("Newer", base::Time::Date(2024, 6, 1, 12, 0, 0, 0)));
  std::vector<std::string> frameIds;
  for (int i = 0; i < 3; i++) {
    frameIds.push_back(lib->AddFrame(older.id, "c41", {NamedData{"IMG.CR3", random(1000, i), "", 0, false}}).id);
  }
  const auto rolls = lib->Rolls();
  ASSERT_EQ(rolls.size(), 2u);
  EXPECT_EQ(rolls[0].id, newer.id);  // newest "created" first
  EXPECT_EQ(rolls[1].frames, 3);
  EXPECT_TRUE(lib->Roll(older.id).has_value());
  EXPECT_FALSE(lib->Roll("20990101-none").has_value());
  const auto frames = lib->Frames(older.id, false, 0, "", "");
  ASSERT_EQ(frames.size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(frames[i].id, frameIds[i]);
    EXPECT_EQ(frames[i].rollId, older.id);
    EXPECT_FALSE(frames[i].files.empty());
  }
  EXPECT_EQ(lib->ThumbDir(older.id), dir.path() + "/rolls/" + older.id + "/thumbs");
  EXPECT_FALSE(fs::exists(lib->ThumbDir(older.id)));

  // roll.json holds valid JSON and is embedded as the manifest's "roll".
  const std::string archivePath = dir.path() + "/out/" + older.id + ".pelorin.tar";
  fs::create_directories(dir.path() + "/out");
  archive::Stats st = archive::WriteFiles(lib->RollDir(older.id), older.id, archivePath, nullptr, nullptr);
  archive::Manifest m = archive::ReadManifest(archivePath);
  Roll embedded;
  base::json::UnmarshalAll(m.Roll.text, embedded);
  EXPECT_EQ(embedded.id, older.id);

  // Archive records: a record with the same path (cleaned; letter case
  // counts, as on this file system) is replaced; forgetting an unknown path
  // fails.
  ArchiveRecord rec{older.id, older.name, older.stock, older.format, 3, archivePath, base::Time::Now(),
                    st.Original, st.Archive, st.SHA256, false};
  lib->AddArchive(rec);
  ArchiveRecord again = rec;
  again.path = dir.path() + "/out/./" + older.id + ".pelorin.tar";
  again.removed = true;
  lib->AddArchive(again);
  ASSERT_EQ(lib->Archives().size(), 1u);
  EXPECT_TRUE(lib->Archives()[0].removed);
  EXPECT_EQ(errorOf([&] { lib->ForgetArchive("/nowhere.pelorin.tar"); }), "no such archive");

  // Import beside the living roll: a free id, restore, adopt.
  ImportPlace place = lib->ImportDir(older.id);
  EXPECT_EQ(place.id, older.id + "-2");
  EXPECT_EQ(place.dir, dir.path() + "/rolls/" + older.id + "-2");
  archive::Restore(archivePath, place.dir, nullptr);
  const Roll adopted = lib->Adopt(older.id, place.id);
  EXPECT_EQ(adopted.name, older.name + " (imported)");
  EXPECT_EQ(lib->Frames(place.id, false, 0, "", "").size(), 3u);
  EXPECT_FALSE(adopted.offline.has_value());

  // Usage: the archive counts as archived and, its roll removed, as saved.
  Usage u = lib->DiskUsage();
  EXPECT_EQ(u.archived, st.Archive);
  EXPECT_EQ(u.saved, st.Original - st.Archive);

  // DeleteRoll moves the folder into the trash; EmptyTrash frees it.
  lib->DeleteRoll(place.id);
  EXPECT_FALSE(lib->Roll(place.id).has_value());
  auto trash = fs::directory_iterator(dir.path() + "/trash");
  ASSERT_NE(trash, fs::directory_iterator());
  EXPECT_EQ(trash->path().filename().string().rfind(place.id + "-", 0), 0u);
  EXPECT_EQ(errorOf([&] { lib->DeleteRoll(place.id); }), "no such roll");
  TrashEmptied emptied = lib->EmptyTrash();
  EXPECT_GT(emptied.freed, 0);
  EXPECT_FALSE(emptied.error.has_value());
  lib->ForgetArchive(archivePath);
  EXPECT_TRUE(lib->Archives().empty());
}

// Packing, last use and the offline marks, with the default progress hook.
TEST(StorageContract, PackingAndOfflineState) {
  TempDir dir;
  auto lib = Library::Open(dir.path());
  archive::Redundancy = 0.05;
  std::vector<std::string> calls;
  lib->OnPack = [&](const std::string& id, const std::string& phase, int64_t done, int64_t total) {
    calls.push_back(phase + " " + std::to_string(done) + "/" + std::to_string(total));
  };
  const Roll r = lib->CreateRoll(newRoll("Pack", base::Time::Date(2024, 1, 1, 12, 0, 0, 0)));
  std::vector<std::string> ids;
  for (int i = 0; i < 2; i++) ids.push_back(lib->AddFrame(r.id, "c41", {NamedData{"IMG.CR3", random(5000, i), "", 0, false}}).id);
  EXPECT_FALSE(lib->IdleSince(r.id).IsZero());

  const PackInfo info = lib->Compress(r.id);
  EXPECT_EQ(calls, (std::vector<std::string>{"compress 1/2", "compress 2/2"}));
  EXPECT_TRUE(lib->Packed(r.id));
  EXPECT_EQ(lib->Roll(r.id)->packed, info);
  Usage u = lib->DiskUsage();
  EXPECT_EQ(u.packed, 1);
  EXPECT_EQ(u.packSaved, info.original - info.stored);
  auto health = lib->CheckPack(r.id);
  ASSERT_TRUE(health.has_value());
  EXPECT_TRUE(health->Intact);

  calls.clear();
  lib->EnsureExpanded(r.id);
  EXPECT_EQ(calls, (std::vector<std::string>{"expand 1/2", "expand 2/2"}));

  OfflineInfo off;
  off.archive = "/drive/" + r.id + ".pelorin.tar";
  off.original = 10000;
  off.pack = info;
  lib->SetOffline(r.id, off, ids, true);
  EXPECT_EQ(lib->Offline(r.id), off);
  EXPECT_TRUE(lib->FrameOffline(ids[1]));
  EXPECT_FALSE(lib->FrameOffline("nope"));
  EXPECT_FALSE(lib->Offline("nope").has_value());
  EXPECT_EQ(lib->OfflineFrames(r.id).size(), 2u);
  u = lib->DiskUsage();
  EXPECT_EQ(u.offline, 1);
  EXPECT_EQ(u.offSaved, 10000);
  lib->RemoveLocal(r.id);
  EXPECT_FALSE(fs::exists(lib->RollDir(r.id) + "/raw"));
  EXPECT_TRUE(fs::exists(lib->RollDir(r.id) + "/roll.json"));
  EXPECT_TRUE(fs::exists(lib->RollDir(r.id) + "/frames"));

  // The record fields by their JSON names, as the storage services read them.
  const std::string rollText = base::ReadFile(lib->RollDir(r.id) + "/roll.json");
  for (const char* key : {"\"lastUsed\"", "\"offline\"", "\"archive\"", "\"sha256\"", "\"at\"", "\"original\"",
                          "\"stored\"", "\"pack\"", "\"files\""}) {
    EXPECT_NE(rollText.find(key), std::string::npos) << key;
  }
  EXPECT_EQ(base::json::Marshal(PackInfo{1, 2, 3, base::Time::Date(2024, 1, 1, 0, 0, 0, 0)}),
            R"({"files":1,"original":2,"stored":3,"at":"2024-01-01T00:00:00Z"})");
  EXPECT_EQ(base::json::Marshal(Usage{}),
            R"({"rolls":0,"cache":0,"trash":0,"trashItems":0,"archived":0,"saved":0,"packed":0,"packSaved":0,"offline":0,"offSaved":0})");
}

}  // namespace
}  // namespace pelorin::library
