/*
 * Tests moving a roll's originals into an archive and bringing them back, both through the HTTP
 * routes and by calling the App directly. Apart from the path-filter table, the tests build an
 * Env, whose frames have originals of known length and letter, so restored bytes can be compared
 * exactly. The offline and bringback routes hand the work to a job, so a test waits on the job
 * list before it looks at the disk. Direct calls to moveOfflineTo and bringBack are checked as
 * soon as they return. Between moves, the library's offline record and the files on disk are
 * expected to change together.
 */
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "archive/rollarchive.h"
#include "base/json.h"
#include "base/testing/testutil.h"
#include "server/testing/apitest.h"
#include "server/testing/jobs.h"
#include "server/testing/pictures.h"

namespace pelorin::server {
namespace {

namespace fs = std::filesystem;
using apitest::errorOf;
using testing::WaitingJobs;

// The excluded folders count only as a whole leading path component: "thumbs/a.jpg" stays out,
// while "thumbsX/a.jpg" and "raw/cache/a" go in. A source still carrying ".tmp" stays out even
// inside raw.
TEST(InArchive, LeavesOutCachesThumbsAndTemporaries) {
  struct Case {
    std::string rel;
    bool want;
  } cases[] = {
      {"roll.json", true},         {"frames/a.json", true},    {"raw/001.CR3", true},
      {"flat/flat.tif", true},     {"raw.korvanel.tar", true}, {"thumbs/a.jpg", false},
      {"cache/x", false},          {".expanding/raw/a", false}, {"raw/001.CR3.tmp", false},
      {"thumbsX/a.jpg", true},     {"raw/cache/a", true},
  };
  for (const auto& c : cases) EXPECT_EQ(App::inArchive(c.rel), c.want) << c.rel;
}

// An App over fake picture services with a waiting job list and a roll
// "Summer" with two frames whose originals decode to small gradients.
struct Env {
  // Filled in through the pointer passed to waitingJobs. The tests use it to wait for work that a
  // route started.
  WaitingJobs* jobs = nullptr;
  std::unique_ptr<apitest::FakeEnv> env;
  std::string rollId;
  // Frame ids in the order they were added, so frames[0] has the original made of 'a' and
  // frames[1] the one made of 'b'.
  std::vector<std::string> frames;
  explicit Env(int n = 2) {
    Seams s;
    // The job list has to be in the seams before they are moved into FakeEnv on the next line.
    s.jobs = testing::waitingJobs(&jobs);
    env = std::make_unique<apitest::FakeEnv>("Summer", std::move(s));
    // addFrame uses both env and rollId, so they are set before the loop.
    rollId = env->rollId;
    for (int i = 0; i < n; ++i) addFrame(i);
  }
  std::string addFrame(int i) {
    // Length and letter both depend on i, which makes each original recognisable: i = 0 gives 3000
    // times 'a', i = 7 gives 3007 times 'h'.
    auto f = env->fx->frame(rollId, "f" + std::to_string(i) + ".cr3", std::string(3000 + i, char('a' + i)));
    // The original's bytes are no real picture, so the fake is given the decoded result for
    // exactly this path.
    env->fake.put(lib().RawPath(f, f.files[0].name), testing::gradient(1500, 1000, 0.3f));
    frames.push_back(f.id);
    return f.id;
  }
  library::Library& lib() { return env->lib(); }
  App& app() { return env->app(); }
  http::Recorder call(const std::string& m, const std::string& t, std::string body = {}) {
    return env->fx->call(m, t, std::move(body));
  }
  std::string dir(const std::string& name) { return env->fx->dir / name; }
  // Gives the path of the frame's first file whether or not that file is on disk now, so tests can
  // also use it to check that an original is gone. The id must exist, as the lookup is
  // dereferenced unchecked.
  std::string raw(const std::string& frameId) {
    auto f = lib().Frame(frameId);
    return lib().RawPath(*f, f->files[0].name);
  }
};

TEST(ArchiveReady, CreatesOnlyWithAParent) {
  Env e(0);
  std::string base = e.dir("drive");
  EXPECT_THROW(e.app().archiveReady(base + "/sub"), base::Error);
  // EXPECT_THROW above checks only the type, so a second call is needed to compare the message.
  try {
    e.app().archiveReady(base + "/sub");
  } catch (const base::Error& err) {
    EXPECT_EQ(std::string(err.what()),
              "the archive folder " + base + "/sub isn't reachable (drive disconnected?)");
  }
  // Neither refused call may leave the missing parent behind, or a disconnected drive's path would
  // come to exist as an ordinary folder.
  EXPECT_FALSE(fs::exists(base));
  fs::create_directories(base);
  EXPECT_NO_THROW(e.app().archiveReady(base + "/sub"));
  EXPECT_TRUE(fs::is_directory(base + "/sub"));
  // The default offline folder: archives inside the library.
  EXPECT_EQ(e.app().offlineDir(), e.lib().Root + "/archives");
}

TEST(MoveOffline, RoundTripKeepsPreviewsAndBringsSourcesBack) {
  Env e;
  // Read now, because the move deletes these files and the restored bytes are compared with them
  // later.
  std::string before0 = testutil::readFile(e.raw(e.frames[0]));
  std::string before1 = testutil::readFile(e.raw(e.frames[1]));

  // An unreachable folder is refused at once and nothing is written.
  auto bad = e.call("POST", "/api/rolls/" + e.rollId + "/offline", R"({"dir":"/no/such/drive/x"})");
  EXPECT_EQ(bad.Code(), 409);
  EXPECT_EQ(errorOf(bad), "the archive folder /no/such/drive/x isn't reachable (drive disconnected?)");
  EXPECT_TRUE(e.jobs->snapshot().empty());

  // A body that doesn't parse is accepted and leads to the default folder, as the archive path
  // checked below shows.
  auto rec = e.call("POST", "/api/rolls/" + e.rollId + "/offline", "not json");
  ASSERT_EQ(rec.Code(), 200);
  EXPECT_EQ(rec.BodyText(), "{\"ok\":true}\n");
  Job j = e.jobs->waitKind("offline");
  ASSERT_EQ(j.error, "");
  EXPECT_EQ(j.title, "Archive Summer (free disk space)");
  std::string path = e.lib().Root + "/archives/" + e.rollId + ".pelorin.tar";
  // Guards the index on the next line, since an ASSERT ends the test here if the output is empty.
  ASSERT_EQ(j.output.size(), 1u);
  // Only the start of the line is compared; what follows the semicolon is left open.
  EXPECT_EQ(j.output[0].rfind("verified in " + path + "; ", 0), 0u) << j.output[0];

  // Offline: sources gone, previews kept, records marked.
  EXPECT_FALSE(fs::exists(e.raw(e.frames[0])));
  auto info = e.lib().Offline(e.rollId);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->archive, path);
  for (const auto& id : e.frames) {
    EXPECT_TRUE(e.lib().FrameOffline(id));
    EXPECT_TRUE(fs::exists(e.lib().ThumbDir(e.rollId) + "/" + id + ".jpg"));
    EXPECT_TRUE(fs::exists(e.lib().ThumbDir(e.rollId) + "/" + id + "-view.jpg"));
    EXPECT_EQ(fs::status(e.lib().ThumbDir(e.rollId) + "/" + id + ".jpg").permissions() & fs::perms::all,
              fs::perms(0644));
  }
  if (testutil::haveTool("identify")) {
    std::string sizes = testutil::output("identify -format '%w %h\\n' '" + e.lib().ThumbDir(e.rollId) + "/" +
                                         e.frames[0] + ".jpg' '" + e.lib().ThumbDir(e.rollId) + "/" + e.frames[0] +
                                         "-view.jpg'");
    // The 1500 x 1000 gradient keeps its 3:2 shape: a long edge of 480 gives 320, and 1280 gives
    // 853.3, cut to 853.
    EXPECT_EQ(sizes, "480 320\n1280 853\n");
  }
  if (testutil::haveTool("tar")) {
    std::string list = testutil::output("tar -tf '" + path + "'");
    EXPECT_EQ(list.find("thumbs/"), std::string::npos) << list;
    EXPECT_EQ(list.find("cache/"), std::string::npos) << list;
    EXPECT_EQ(list.find(".tmp"), std::string::npos) << list;
  }

  // The kept view answers for the frame's view, thumbnail and render.
  auto view = e.call("GET", "/api/frames/" + e.frames[0] + "/view");
  EXPECT_EQ(view.Code(), 200);
  EXPECT_EQ(view.SentHeader().Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(view.SentHeader().Get("X-Archived"), "1");
  // Kept previews are sent before any tagging happens, so the reply has no cache header.
  EXPECT_EQ(view.SentHeader().Get("Cache-Control"), "");
  EXPECT_EQ(view.BodyText(), testutil::readFile(e.lib().ThumbDir(e.rollId) + "/" + e.frames[0] + "-view.jpg"));
  auto area = e.call("POST", "/api/frames/" + e.frames[0] + "/filmarea");
  EXPECT_EQ(area.Code(), 409);
  EXPECT_EQ(errorOf(area), "archived: bring the frame back first");
  auto archived = e.call("POST", "/api/rolls/" + e.rollId + "/archive");
  EXPECT_EQ(archived.Code(), 409);

  // One frame comes back through a source read (the raw route).
  auto f0 = e.lib().Frame(e.frames[0]);
  // This GET is itself what restores the frame: the raw route calls needRaw before it serves the
  // file.
  auto got = e.call("GET", "/api/frames/" + e.frames[0] + "/raw/" + f0->files[0].name);
  EXPECT_EQ(got.Code(), 200);
  EXPECT_TRUE(got.BodyText() == before0);
  EXPECT_FALSE(e.lib().FrameOffline(e.frames[0]));
  EXPECT_TRUE(e.lib().FrameOffline(e.frames[1]));
  EXPECT_TRUE(fs::exists(e.lib().ThumbDir(e.rollId))) << "kept while a frame is offline";
  auto restore = e.jobs->waitKind("restore");
  EXPECT_EQ(restore.title, "Bring back 1 frame(s) of Summer");
  EXPECT_EQ(restore.output, std::vector<std::string>{"1 frame(s) back on disk"});

  // A list naming no offline frame makes no job but answers ok.
  size_t jobsBefore = e.jobs->snapshot().size();
  auto none = e.call("POST", "/api/rolls/" + e.rollId + "/bringback", R"({"frames":["nope"]})");
  EXPECT_EQ(none.BodyText(), "{\"ok\":true}\n");
  // The rest comes back through the route.
  ASSERT_EQ(e.call("POST", "/api/rolls/" + e.rollId + "/bringback").Code(), 200);
  // Waits for exactly one more job than before the empty request. A job made by that request would
  // show up in the title or in the count below.
  auto all = e.jobs->waitFinished(jobsBefore + 1);
  EXPECT_EQ(all.back().title, "Bring back Summer");
  EXPECT_EQ(e.jobs->snapshot().size(), jobsBefore + 1) << "the empty list made no job";
  EXPECT_TRUE(testutil::readFile(e.raw(e.frames[1])) == before1);
  EXPECT_FALSE(e.lib().Offline(e.rollId));
  EXPECT_FALSE(fs::exists(e.lib().ThumbDir(e.rollId))) << "previews go with the last offline frame";

  auto notArchived = e.call("POST", "/api/rolls/" + e.rollId + "/bringback");
  EXPECT_EQ(notArchived.Code(), 409);
  EXPECT_EQ(errorOf(notArchived), "this roll isn't archived");

  // Moving it again reuses the verified archive: no second file.
  size_t n = e.jobs->snapshot().size();
  ASSERT_EQ(e.call("POST", "/api/rolls/" + e.rollId + "/offline").Code(), 200);
  auto again = e.jobs->waitFinished(n + 1);
  EXPECT_EQ(again.back().error, "");
  EXPECT_EQ(e.lib().Archives().size(), 1u);
  ASSERT_TRUE(e.lib().Offline(e.rollId));
  EXPECT_EQ(e.lib().Offline(e.rollId)->archive, path);
}

TEST(MoveOffline, UnreachableArchiveOnBringBack) {
  Env e(1);
  std::string drive = e.dir("drive");
  fs::create_directories(drive);
  // The pieces join to {"dir":"<drive>"}. The path is inserted unescaped, so it must hold no
  // quotes or backslashes.
  ASSERT_EQ(e.call("POST", "/api/rolls/" + e.rollId + "/offline", R"({"dir":")" + drive + R"("})").Code(), 200);
  ASSERT_EQ(e.jobs->waitKind("offline").error, "");
  // Renaming the folder stands for unplugging the drive: the record still names the old path, but
  // nothing is there.
  fs::rename(drive, e.dir("unplugged"));
  auto rec = e.call("POST", "/api/rolls/" + e.rollId + "/bringback");
  EXPECT_EQ(rec.Code(), 409);
  EXPECT_EQ(errorOf(rec), "the archive " + drive + "/" + e.rollId + ".pelorin.tar isn't reachable: connect its drive first");
  // needRaw fails with the job's text.
  auto f = e.lib().Frame(e.frames[0]);
  try {
    e.app().needRaw(*f);
    // Reached only if needRaw returns normally; without it the test would pass when nothing is
    // thrown.
    ADD_FAILURE() << "needRaw succeeded";
  } catch (const base::Error& err) {
    EXPECT_EQ(std::string(err.what()),
              "the archive " + drive + "/" + e.rollId + ".pelorin.tar isn't reachable (drive disconnected?)");
  }
}

// A frame captured between the archive write and the deletion stays local,
// not offline, and keeps its original.
TEST(MoveOffline, FrameCapturedDuringTheMoveStaysLocal) {
  Env e(1);
  std::string added;
  // Runs inside the move, at the point between writing the archive and deleting the originals. It
  // captures by reference, so e and added must outlive the job.
  e.app().beforeRemoveLocal = [&](const std::string& rollId) { added = e.addFrame(7); };
  ASSERT_EQ(e.call("POST", "/api/rolls/" + e.rollId + "/offline").Code(), 200);
  Job j = e.jobs->waitKind("offline");
  ASSERT_EQ(j.error, "");
  ASSERT_FALSE(added.empty());
  EXPECT_TRUE(e.lib().FrameOffline(e.frames[0]));
  EXPECT_FALSE(e.lib().FrameOffline(added));
  EXPECT_EQ(testutil::readFile(e.raw(added)), std::string(3007, 'h'));
  EXPECT_FALSE(fs::exists(e.raw(e.frames[0])));

  // Moving again first brings the offline frame back, then writes an
  // archive that holds both.
  e.app().beforeRemoveLocal = nullptr;
  // The hook was cleared first, otherwise this second move would add yet another frame.
  e.app().moveOfflineTo(e.rollId, "");
  EXPECT_TRUE(e.lib().FrameOffline(added));
  EXPECT_TRUE(e.lib().FrameOffline(e.frames[0]));
  // The first archive stays listed beside the new one, which therefore needs a different file
  // name.
  EXPECT_EQ(e.lib().Archives().size(), 2u);
  auto m = archive::ReadManifest(e.lib().Offline(e.rollId)->archive);
  int raws = 0;
  // Counts entries whose path starts with "raw/", one for each of the two frames' originals.
  for (const auto& f : m.Files) raws += f.Path.rfind("raw/", 0) == 0 ? 1 : 0;
  EXPECT_EQ(raws, 2);
  EXPECT_NE(e.lib().Offline(e.rollId)->archive.find(e.rollId + "-"), std::string::npos) << "suffixed name";
}

TEST(MoveOffline, PackedRollComesBackPacked) {
  Env e;
  // Pictures made while the sources were there come from the cache, so the
  // previews do not expand the pack again.
  for (const auto& id : e.frames) {
    e.app().Cache().Thumb(*e.lib().Frame(id));
    e.app().Cache().RenderJPEG(1280, "srgb", *e.lib().Frame(id));
  }
  e.lib().Compress(e.rollId);
  // Kept to compare with the record after the full return, since the move clears it on the roll.
  auto pack = e.lib().Roll(e.rollId)->packed;
  ASSERT_TRUE(pack);
  e.app().moveOfflineTo(e.rollId, "");
  EXPECT_FALSE(e.lib().Roll(e.rollId)->packed);
  EXPECT_FALSE(fs::exists(e.lib().RollDir(e.rollId) + "/raw.korvanel.tar"));
  ASSERT_TRUE(e.lib().Offline(e.rollId)->pack);

  // One frame first: it comes out of the pack as a plain file.
  e.app().bringBack(e.rollId, std::vector<std::string>{e.frames[0]});
  EXPECT_EQ(testutil::readFile(e.raw(e.frames[0])), std::string(3000, 'a'));
  EXPECT_FALSE(e.lib().Roll(e.rollId)->packed);
  // No temporary unpacking folder may remain in the roll after a single frame was taken out.
  for (const auto& entry : fs::directory_iterator(e.lib().RollDir(e.rollId))) {
    EXPECT_EQ(entry.path().filename().string().rfind(".unpack-", 0), std::string::npos);
  }
  // The rest: the pack comes back with its record.
  e.app().bringBack(e.rollId, std::nullopt);
  EXPECT_EQ(e.lib().Roll(e.rollId)->packed, pack);
  EXPECT_TRUE(fs::exists(e.lib().RollDir(e.rollId) + "/raw.korvanel.tar"));
  // The second original is still inside the returned pack, so it must be expanded before its file
  // can be read.
  e.lib().EnsureExpanded(e.rollId);
  EXPECT_EQ(testutil::readFile(e.raw(e.frames[1])), std::string(3001, 'b'));
}

TEST(AutoOffline, IdleRollsOnlyAndNothingWhenOff) {
  Env e;
  e.app().autoOffline();  // days 0: off
  EXPECT_FALSE(e.lib().Offline(e.rollId));
  {
    // The lock covers only the settings change; the block ends before autoOffline is called.
    std::lock_guard lock(e.app().cfgMu);
    e.app().Cfg.Offline.Days = 3;
  }
  e.app().autoOffline();  // used just now
  EXPECT_FALSE(e.lib().Offline(e.rollId));
  auto empty = e.env->fx->roll("Empty");
  // The rolls' last use lies 4 days back.
  e.lib().UpdateRoll(e.rollId, [](library::Roll& r) { r.lastUsed = base::Time::Now().Add(-std::chrono::hours(96)); });
  // Both rolls get the same age, 96 hours against a limit of 3 days, so the lack of frames is the
  // only reason left for this one to stay.
  e.lib().UpdateRoll(empty.id, [](library::Roll& r) { r.lastUsed = base::Time::Now().Add(-std::chrono::hours(96)); });
  e.app().autoOffline();
  EXPECT_TRUE(e.lib().Offline(e.rollId));
  EXPECT_FALSE(e.lib().Offline(empty.id)) << "a roll without frames stays";
}

TEST(FrameView, RendersLocalFramesAndRefusesUnknown) {
  Env e(1);
  auto rec = e.call("GET", "/api/frames/" + e.frames[0] + "/view");
  EXPECT_EQ(rec.Code(), 200);
  EXPECT_EQ(rec.SentHeader().Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(rec.SentHeader().Get("X-Archived"), "");
  EXPECT_EQ(e.call("GET", "/api/frames/nope/view").Code(), 404);
  EXPECT_EQ(errorOf(e.call("POST", "/api/frames/nope/filmarea")), "no such frame");
  auto area = e.call("POST", "/api/frames/" + e.frames[0] + "/filmarea");
  EXPECT_EQ(area.Code(), 200) << area.BodyText();
  EXPECT_EQ(area.BodyText().rfind("{\"filmArea\":{\"X\":", 0), 0u) << area.BodyText();
}

// Two movers for each roll and two restorers for the first run at once. Which calls succeed
// depends on timing, so only the final bytes are checked.
TEST(Offline, ConcurrentMovesAndBringBacks) {
  Env e;
  auto other = e.env->fx->roll("Winter");
  auto f = e.env->fx->frame(other.id, "w.cr3", std::string(2000, 'w'));
  e.env->fake.put(e.lib().RawPath(f, f.files[0].name), testing::gradient(300, 200, 0.3f));
  std::vector<std::thread> ts;
  for (int i = 0; i < 2; ++i) {
    ts.emplace_back([&] {
      // An exception leaving a thread function would end the whole process, and a call may be
      // refused when another got there first.
      try {
        e.app().moveOfflineTo(e.rollId, "");
      } catch (const base::Error&) {
      }
    });
    ts.emplace_back([&] {
      try {
        e.app().moveOfflineTo(other.id, "");
      } catch (const base::Error&) {
      }
    });
    ts.emplace_back([&] {
      try {
        e.app().bringBack(e.rollId, std::nullopt);
      } catch (const base::Error&) {
      }
    });
  }
  // The threads use e and other by reference, and the final restore needs a settled state, so all
  // are joined first.
  for (auto& t : ts) t.join();
  // Outside any try block: this must succeed whether the last thread left the roll offline or
  // already back.
  e.app().bringBack(e.rollId, std::nullopt);
  e.app().bringBack(other.id, std::nullopt);
  EXPECT_EQ(testutil::readFile(e.raw(e.frames[0])), std::string(3000, 'a'));
  EXPECT_EQ(testutil::readFile(e.lib().RawPath(f, f.files[0].name)), std::string(2000, 'w'));
}

}  // namespace
}  // namespace pelorin::server
