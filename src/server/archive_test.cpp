/*
 * Drives the archive, import and storage routes through an App with fake picture services, and
 * checks two helpers, human and samePathFS, directly. A request is either refused at once with an
 * error text or answered with a copy of a new job, while the work goes on in another thread. Tests
 * therefore wait for the job with waitKind before they look at the library, the archive file or
 * the record list. Several tests build on an archive written earlier in the same test, since
 * importing and inspecting need a real one.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/rollarchive.h"
#include "base/json.h"
#include "base/testing/testutil.h"
#include "server/storage.h"
#include "server/testing/apitest.h"
#include "server/testing/jobs.h"

namespace pelorin::server {
namespace {

namespace fs = std::filesystem;
using apitest::errorOf;
using testing::WaitingJobs;

// The unit is picked before rounding, so a value just under a threshold keeps the smaller unit:
// 1048575 is one byte short of 1 MB and prints as "1024 KB". 1535/1024 is just under 1.5 and gives
// 1, while 1536/1024 is 1.5 and gives 2. GB is the largest unit, and negative numbers fall through
// to plain bytes.
TEST(Human, BinaryThresholds) {
  struct Case {
    int64_t n;
    std::string want;
  } cases[] = {
      {-5, "-5 B"},          {0, "0 B"},           {1023, "1023 B"},         {1024, "1 KB"},
      {1535, "1 KB"},        {1536, "2 KB"},       {1048575, "1024 KB"},     {1048576, "1.0 MB"},
      {1073741823, "1024.0 MB"}, {1073741824, "1.00 GB"}, {int64_t(5) << 40, "5120.00 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(human(c.n), c.want) << c.n;
}

TEST(SamePathFS, ExactAfterCleaning) {
  EXPECT_TRUE(samePathFS("/a/b/../c.tar", "/a/c.tar"));
  EXPECT_TRUE(samePathFS("/a//c.tar", "/a/c.tar"));
  EXPECT_FALSE(samePathFS("/a/C.tar", "/a/c.tar")) << "Linux names differ by case";
}

// An App over fake picture services with a waiting job list and one roll
// "Summer" holding a frame with one original.
struct Env {
  WaitingJobs* jobs = nullptr;
  std::unique_ptr<apitest::FakeEnv> env;
  std::string rollId, frameId;
  Env() {
    Seams s;
    // The seam gets the address of jobs so that the pointer can be filled in when the App's list
    // is made; it has to be set before FakeEnv builds the App.
    s.jobs = testing::waitingJobs(&jobs);
    env = std::make_unique<apitest::FakeEnv>("Summer", std::move(s));
    rollId = env->rollId;
    // The 5000 equal bytes are compared again after an import, and their count is a lower bound
    // for the trash size in the last test.
    frameId = env->fx->frame(rollId, "a.dat", std::string(5000, 'x')).id;
  }
  apitest::Fixture& fx() { return *env->fx; }
  library::Library& lib() { return env->lib(); }
  http::Recorder call(const std::string& m, const std::string& t, std::string body = {}) {
    return fx().call(m, t, std::move(body));
  }
  std::string dir(const std::string& name) { return fx().dir / name; }
};

Job parseJob(const http::Recorder& rec) {
  Job j;
  base::json::Unmarshal(rec.BodyText(), j);
  return j;
}

// The cases follow the route's order of checks: unknown roll, roll already offline, folder that
// can't be made, archive already there, and target inside the roll's own folder. A job is
// announced only after the last of these.
TEST(ArchiveRoll, RefusalsBeforeAnyJob) {
  Env e;
  std::string rollDir = e.lib().RollDir(e.rollId);
  // A regular file, so making a folder "sub" beneath it must fail.
  testutil::writeFile(e.dir("file"), "x");
  fs::create_directories(e.dir("taken"));
  testutil::writeFile(e.dir("taken") + "/" + e.rollId + ".pelorin.tar", "old");
  // An offline roll of its own.
  auto off = e.fx().roll("Gone");
  library::OfflineInfo info;
  info.archive = "/mnt/cold/x.pelorin.tar";
  e.lib().SetOffline(off.id, info, {}, true);

  // An empty error means the text comes from the system and isn't compared; the request after the
  // loop checks that there is some text.
  struct Case {
    std::string id, body;
    int code;
    std::string error;
  } cases[] = {
      {"nope", "", 404, "no such roll"},
      {off.id, "", 409,
       "this roll is already archived (/mnt/cold/x.pelorin.tar); bring it back first to make another archive"},
      {e.rollId, R"({"dir":")" + e.dir("file") + R"(/sub"})", 400, ""},
      {e.rollId, R"({"dir":")" + e.dir("taken") + R"("})", 409,
       e.dir("taken") + "/" + e.rollId + ".pelorin.tar already exists: move or delete it first"},
      {e.rollId, R"({"dir":")" + rollDir + R"(/out"})", 400, "the archive can't go inside the roll's own folder"},
      {e.rollId, R"({"dir":")" + rollDir + R"("})", 400, "the archive can't go inside the roll's own folder"},
  };
  for (const auto& c : cases) {
    auto rec = e.call("POST", "/api/rolls/" + c.id + "/archive", c.body);
    EXPECT_EQ(rec.Code(), c.code) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(rec), c.error) << c.body;
    }
  }
  EXPECT_NE(errorOf(e.call("POST", "/api/rolls/" + e.rollId + "/archive",
                           R"({"dir":")" + e.dir("file") + R"(/sub"})")),
            "");
  EXPECT_TRUE(e.jobs->snapshot().empty()) << "no refusal makes a job";
}

TEST(ArchiveRoll, WritesRecordsAndReportsPerCodec) {
  Env e;
  // A folder beside the roll's own is fine; a non-JSON body counts as empty
  // only for the default folder, so use a real one here.
  std::string out = e.lib().Root + "/rolls/beside";
  // Seen from the roll's folder, the target path starts with "..", so insideRoll lets it pass
  // although it lies within the library.
  auto rec = e.call("POST", "/api/rolls/" + e.rollId + "/archive", R"({"dir":")" + out + R"("})");
  ASSERT_EQ(rec.Code(), 200) << rec.BodyText();
  std::string path = out + "/" + e.rollId + ".pelorin.tar";
  Job reply = parseJob(rec);
  EXPECT_EQ(reply.kind, "archive");
  EXPECT_EQ(reply.title, "Archive Summer → " + path);
  // The reply is copied before the task starts, so it still has the total of 0 given at the
  // announcement; progress sets the real one later.
  EXPECT_EQ(reply.total, 0);
  Job j = e.jobs->waitKind("archive");
  ASSERT_EQ(j.error, "");
  // The path, the overall sizes and at least one codec line.
  ASSERT_GE(j.output.size(), 3u);
  EXPECT_EQ(j.output[0], path);
  EXPECT_NE(j.output[1].find(" → "), std::string::npos);
  EXPECT_EQ(j.output[1].back(), ')');
  // A roll of one ".dat" file and roll.json/frame records: zstd only, no
  // TIFF or JPEG lines.
  for (size_t i = 2; i < j.output.size(); ++i) {
    EXPECT_EQ(j.output[i].rfind("  ", 0), 0u) << j.output[i];
    EXPECT_EQ(j.output[i].find("tiff-px"), std::string::npos);
    EXPECT_EQ(j.output[i].find("jxl-jpeg"), std::string::npos);
  }
  EXPECT_GT(j.done, 0);
  // The last progress call reports the full count, and finishing the job leaves both numbers as
  // they are.
  EXPECT_EQ(j.done, j.total);

  // The list: one record, present and in the library.
  auto list = e.call("GET", "/api/archives");
  ASSERT_EQ(list.Code(), 200);
  std::string arr = list.BodyText();
  EXPECT_NE(arr.find("\"rollId\":\"" + e.rollId + "\""), std::string::npos);
  // The closing brace in the pattern shows that the two added keys come last, after the record's
  // own.
  EXPECT_NE(arr.find("\"removed\":false,\"present\":true,\"inLibrary\":true}"), std::string::npos) << arr;

  // Outside tools read it.
  if (testutil::haveTool("tar")) {
    EXPECT_EQ(testutil::run("tar -tvf '" + path + "' >/dev/null"), 0);
    EXPECT_NE(testutil::output("tar -tf '" + path + "'").find("files/raw/"), std::string::npos);
  }
  if (testutil::haveTool("par2")) {
    EXPECT_EQ(testutil::run("par2 verify -q '" + path + ".par2' >/dev/null 2>&1"), 0);
  }

  // A second archive into the same folder is refused before any job.
  auto again = e.call("POST", "/api/rolls/" + e.rollId + "/archive", R"({"dir":")" + out + R"("})");
  EXPECT_EQ(again.Code(), 409);
  EXPECT_EQ(e.jobs->snapshot().size(), 1u);

  // Inspect: the manifest's summary.
  auto ins = e.call("GET", "/api/archives/inspect?path=" + path);
  ASSERT_EQ(ins.Code(), 200) << ins.BodyText();
  std::string body = ins.BodyText();
  // The brace after "roll" shows that the manifest's roll goes into the reply as a JSON object and
  // not as a quoted string.
  EXPECT_EQ(body.rfind("{\"rollId\":\"" + e.rollId + "\",\"roll\":{", 0), 0u) << body;
  EXPECT_NE(body.find("\"exists\":true}"), std::string::npos) << body;
  EXPECT_NE(body.find("\"files\":"), std::string::npos);
}

TEST(ArchiveRoll, RemoveThenImportRestoresUnderItsOwnId) {
  Env e;
  std::string out = e.dir("arch");
  auto rec = e.call("POST", "/api/rolls/" + e.rollId + "/archive", R"({"dir":")" + out + R"(","remove":true})");
  ASSERT_EQ(rec.Code(), 200);
  std::string path = out + "/" + e.rollId + ".pelorin.tar";
  EXPECT_EQ(parseJob(rec).title, "Archive and remove Summer → " + path);
  Job j = e.jobs->waitKind("archive");
  ASSERT_EQ(j.error, "");
  // The task deletes the roll before it finishes the job, so waiting for the job is enough here.
  EXPECT_FALSE(e.lib().Roll(e.rollId));
  std::string list = e.call("GET", "/api/archives").BodyText();
  EXPECT_NE(list.find("\"removed\":true,\"present\":true,\"inLibrary\":false}"), std::string::npos) << list;
  auto usage = e.lib().DiskUsage();
  EXPECT_EQ(usage.archived, e.lib().Archives()[0].archive);

  auto imp = e.call("POST", "/api/archives/import", R"({"path":")" + path + R"("})");
  ASSERT_EQ(imp.Code(), 200) << imp.BodyText();
  Job ij = parseJob(imp);
  EXPECT_EQ(ij.kind, "import");
  EXPECT_EQ(ij.title, "Import archive " + e.rollId + ".pelorin.tar");
  // Unlike an archive job, an import knows its total from the start: the number of files in the
  // manifest.
  EXPECT_GT(ij.total, 0);
  ij = e.jobs->waitKind("import");
  ASSERT_EQ(ij.error, "");
  ASSERT_EQ(ij.output.size(), 1u);
  EXPECT_EQ(ij.output[0], "Summer: 1 frames restored and verified");
  ASSERT_TRUE(e.lib().Roll(e.rollId));
  EXPECT_EQ(e.lib().Roll(e.rollId)->name, "Summer");
  // The import finds the record by its archive path, clears the flag and adds the record again.
  EXPECT_FALSE(e.lib().Archives()[0].removed) << "the record no longer says removed";
  EXPECT_EQ(testutil::readFile(e.lib().RawPath(*e.lib().Frame(e.frameId), e.lib().Frame(e.frameId)->files[0].name)),
            std::string(5000, 'x'));
}

// The first archive is made without "remove", so the id in the manifest is still taken when the
// import runs. The copy has to get an id and a name of its own and leave the existing roll alone.
TEST(ImportArchive, RollStillPresentGetsSuffixAndImportedName) {
  Env e;
  std::string out = e.dir("arch");
  ASSERT_EQ(e.call("POST", "/api/rolls/" + e.rollId + "/archive", R"({"dir":")" + out + R"("})").Code(), 200);
  ASSERT_EQ(e.jobs->waitKind("archive").error, "");
  std::string path = out + "/" + e.rollId + ".pelorin.tar";
  ASSERT_EQ(e.call("POST", "/api/archives/import", R"({"path":")" + path + R"("})").Code(), 200);
  Job ij = e.jobs->waitKind("import");
  ASSERT_EQ(ij.error, "");
  auto copy = e.lib().Roll(e.rollId + "-2");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->name, "Summer (imported)");
  EXPECT_EQ(ij.output[0], "Summer (imported): 1 frames restored and verified");
}

TEST(ImportArchive, RefusalsAndHostileArchives) {
  Env e;
  std::string missing = e.dir("nothing.pelorin.tar");
  struct Case {
    std::string body;
    int code;
    std::string error;
  } cases[] = {
      {"", 400, "path required"},
      {"not json", 400, "path required"},
      {R"({"path":""})", 400, "path required"},
      {R"({"path":7})", 400, "path required"},
  };
  for (const auto& c : cases) {
    auto rec = e.call("POST", "/api/archives/import", c.body);
    EXPECT_EQ(rec.Code(), c.code) << c.body;
    EXPECT_EQ(errorOf(rec), c.error) << c.body;
  }
  auto rec = e.call("POST", "/api/archives/import", R"({"path":")" + missing + R"("})");
  EXPECT_EQ(rec.Code(), 400);
  EXPECT_EQ(errorOf(rec).rfind(missing + ": ", 0), 0u) << errorOf(rec);

  // A truncated archive: the manifest reads, the restore fails, nothing is
  // added.
  std::string out = e.dir("arch");
  ASSERT_EQ(e.call("POST", "/api/rolls/" + e.rollId + "/archive", R"({"dir":")" + out + R"("})").Code(), 200);
  ASSERT_EQ(e.jobs->waitKind("archive").error, "");
  std::string path = out + "/" + e.rollId + ".pelorin.tar";
  std::string cut = e.dir("cut.pelorin.tar");
  std::string bytes = testutil::readFile(path);
  auto at = bytes.find("files/raw/");
  ASSERT_NE(at, std::string::npos);
  // Cuts the file 600 bytes after the first raw file name appears. The manifest comes before that
  // point, so the request is accepted and only the job meets the missing data.
  testutil::writeFile(cut, bytes.substr(0, at + 600));
  size_t before = e.lib().Rolls().size();
  auto imp = e.call("POST", "/api/archives/import", R"({"path":")" + cut + R"("})");
  // The request succeeds even though the import will fail; the failure shows up only in the job's
  // error.
  ASSERT_EQ(imp.Code(), 200) << imp.BodyText();
  Job ij = e.jobs->waitKind("import");
  EXPECT_NE(ij.error, "");
  EXPECT_EQ(e.lib().Rolls().size(), before);
  // The "-2" is there because the original roll still holds the plain id. importTask removes the
  // folder itself only when Adopt fails, so after a failed Restore this depends on Restore leaving
  // nothing behind.
  EXPECT_FALSE(fs::exists(e.lib().RollDir(e.rollId + "-2")));
  EXPECT_FALSE(fs::exists(e.lib().RollDir(e.rollId + "-2") + ".restoring"));
}

// Looking at an archive never rewrites it, even with a recovery file that
// could repair it.
TEST(InspectArchive, ReadsWithoutRepairing) {
  Env e;
  std::string out = e.dir("arch");
  ASSERT_EQ(e.call("POST", "/api/rolls/" + e.rollId + "/archive", R"({"dir":")" + out + R"("})").Code(), 200);
  ASSERT_EQ(e.jobs->waitKind("archive").error, "");
  std::string path = out + "/" + e.rollId + ".pelorin.tar";
  // Without the recovery file the repair at the end of the test could not happen, and the
  // unchanged bytes before it would prove nothing.
  ASSERT_TRUE(fs::exists(path + ".par2"));
  std::string bytes = testutil::readFile(path);
  auto at = bytes.find(std::string("\"format\": \"") + archive::kFormat);
  ASSERT_NE(at, std::string::npos);
  // The text "format": " with its quotes, colon and space is 11 characters long, so this hits the
  // first letter of the format name. Replacing one byte keeps the file's length and layout.
  bytes[at + 11] = 'X';  // the manifest's format name no longer matches
  testutil::writeFile(path, bytes);

  // Both routes call readManifest, which makes a single attempt at reading; ReadManifest, used at
  // the end, is the one that repairs.
  auto ins = e.call("GET", "/api/archives/inspect?path=" + path);
  EXPECT_EQ(ins.Code(), 400);
  auto imp = e.call("POST", "/api/archives/import", R"({"path":")" + path + R"("})");
  EXPECT_EQ(imp.Code(), 400);
  EXPECT_TRUE(testutil::readFile(path) == bytes) << "a request repaired the archive";
  // The explicit archive work still repairs it.
  EXPECT_NO_THROW(archive::ReadManifest(path));
  EXPECT_FALSE(testutil::readFile(path) == bytes);
}

TEST(Archives, EmptyListForgetStorageAndTrash) {
  Env e;
  auto list = e.call("GET", "/api/archives");
  EXPECT_EQ(list.Code(), 200);
  // The route ends its reply with a newline after the list.
  EXPECT_EQ(list.BodyText(), "[]\n");
  auto del = e.call("DELETE", "/api/archives?path=/no/such.pelorin.tar");
  EXPECT_EQ(del.Code(), 404);
  EXPECT_EQ(errorOf(del), "no such archive");
  EXPECT_EQ(e.call("GET", "/api/archives/inspect").Code(), 400) << "an empty path fails like any unreadable file";

  // A record whose file is gone: present false; forgetting it works once.
  library::ArchiveRecord r;
  // No roll has this id and no file is at the path, so both added keys must be false.
  r.rollId = "zz";
  r.path = e.dir("gone.pelorin.tar");
  e.lib().AddArchive(r);
  std::string body = e.call("GET", "/api/archives").BodyText();
  EXPECT_NE(body.find("\"present\":false,\"inLibrary\":false}"), std::string::npos) << body;
  EXPECT_EQ(e.call("DELETE", "/api/archives?path=" + r.path).BodyText(), "{\"ok\":true}\n");
  EXPECT_EQ(e.call("GET", "/api/archives").BodyText(), "[]\n");

  {
    // The lock has to be released before the request below, because the storage route takes cfgMu
    // itself and would wait for it.
    std::lock_guard lock(e.env->app().cfgMu);
    e.env->app().Cfg.Compression.Mode = "auto";
    e.env->app().Cfg.Compression.Days = 12;
  }
  auto st = e.call("GET", "/api/storage");
  ASSERT_EQ(st.Code(), 200);
  std::string s = st.BodyText();
  EXPECT_EQ(s.rfind("{\"usage\":{\"rolls\":", 0), 0u) << s;
  // No archive folder is configured, so the default inside the library is reported. The value of
  // "jxl" is left out because it depends on whether the tool is found on the machine.
  EXPECT_NE(s.find("\"archiveDir\":\"" + e.lib().Root + "/archives\",\"jxl\":"), std::string::npos) << s;
  EXPECT_NE(s.find("\"compression\":{\"mode\":\"auto\",\"days\":12}}"), std::string::npos) << s;

  // Emptying the trash frees what the deleted roll took.
  e.lib().DeleteRoll(e.rollId);
  // Measured before the trash is emptied, to compare with the number of bytes the route says it
  // freed.
  int64_t trash = e.lib().DiskUsage().trash;
  ASSERT_GT(trash, 5000);
  auto t = e.call("POST", "/api/storage/empty-trash");
  EXPECT_EQ(t.Code(), 200);
  EXPECT_EQ(t.BodyText(), "{\"freed\":" + std::to_string(trash) + "}\n");
}

}  // namespace
}  // namespace pelorin::server
