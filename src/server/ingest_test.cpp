// Ingestion end to end in one process: the real application object with the
// real picture services, served over a socket, watched with curl on the
// event stream.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/sink.h"
#include "base/testing/regex.h"
#include "base/testing/testutil.h"
#include "http/server.h"
#include "http/static.h"
#include "imgproc/budget.h"
#include "imgproc/encode.h"
#include "imgproc/testutil.h"
#include "imgproc/tifftest.h"
#include "server/app.h"
#include "server/guard.h"
#include "server/testing/pictures.h"

namespace pelorin::server {
namespace {

using namespace std::chrono_literals;
using testutil::eventually;
using testutil::TempDir;

struct Served {
  TempDir dir;
  std::unique_ptr<App> app;
  http::Handler h;
  std::unique_ptr<http::Server> server;
  std::unique_ptr<http::Listener> l;
  std::thread serving;
  std::string base;

  Served() {
    Config cfg = Config::Defaults();
    cfg.Library = dir / "lib";
    app = New(base::Background(), cfg);
    h = app->Handler(http::ServeStatic);
    server = std::make_unique<http::Server>(lanGate(h));
    l = http::Listener::Listen("127.0.0.1:0");
    base = "http://127.0.0.1:" + std::to_string(l->Port());
    serving = std::thread([this] { server->Serve(*l); });
  }
  ~Served() {
    server->Shutdown(1s);
    serving.join();
  }
};

TEST(IngestServed, QueuedFramesShowOnTheEventStream) {
  if (!testutil::haveTool("curl")) GTEST_SKIP() << "curl missing";
  Served s;
  const std::string outPath = s.dir / "events.txt";
  auto curl = std::async(std::launch::async, [&] {
    return testutil::run("curl -sN --max-time 60 -o " + outPath + " " + s.base + "/api/events");
  });
  ASSERT_TRUE(eventually([&] { return s.app->Hub().count() == 1; }));

  library::Roll r;
  r.name = "Ingested";
  auto roll = s.app->Lib->CreateRoll(r);
  auto good = s.app->Lib->AddFrame(roll.id, "import", {{"a.jpg", testing::jpegBytes(320, 240), "", 0, false}});
  auto bad = s.app->Lib->AddFrame(roll.id, "import", {{"b.jpg", "not a JPEG at all", "", 0, false}});
  s.app->Ingest(good.id);
  s.app->Ingest(bad.id);

  const std::regex ingested("event: ingested\ndata: \\{\"id\":\"" + good.id + "\",\"ms\":\\d+\\}\n\n");
  const std::string failed = "event: frameError\ndata: {\"id\":\"" + bad.id + "\",\"error\":\"";
  ASSERT_TRUE(eventually(
      [&] {
        const std::string got = testutil::readFile(outPath);
        return std::regex_search(got, ingested) && got.find(failed) != std::string::npos;
      },
      30s))
      << testutil::readFile(outPath);

  // The good frame was analysed and thumbnailed; the bad one is announced
  // once and never as ingested.
  auto f = s.app->Lib->Frame(good.id);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->analyzed);
  EXPECT_FALSE(s.app->Lib->Frame(bad.id)->analyzed);
  const std::string got = testutil::readFile(outPath);
  EXPECT_EQ(got.find(failed, got.find(failed) + 1), std::string::npos) << got;
  EXPECT_EQ(got.find("\"id\":\"" + bad.id + "\",\"ms\""), std::string::npos) << got;
  // Its text names the stored file that failed.
  ASSERT_EQ(bad.files.size(), 1u);
  const auto at = got.find(failed) + failed.size();
  EXPECT_EQ(got.substr(at, got.find('\n', at) - at).rfind(bad.files[0].name + ": ", 0), 0u) << got;

  s.server->Shutdown(0s);
  curl.wait();
}

// Everything the hub has sent to q so far, frames one after another.
std::string drained(hub::Queue& q, std::string& seen) {
  while (auto f = q->tryPop()) seen += *f;
  return seen;
}

// An ingest worker whose decode does not fit beside the others waits for
// the memory instead of failing; a source that could never fit is refused
// with its size.
TEST(IngestServed, WaitsForDecodeMemoryAndRefusesWhatNeverFits) {
  Served s;
  hub::Queue q = s.app->Hub().subscribe();
  std::string seen;
  library::Roll r;
  r.name = "Budget";
  auto roll = s.app->Lib->CreateRoll(r);

  imgproc::testutil::ScopedDecodeBudget budget(64 << 20);
  base::Reservation all = imgproc::DecodeBudget().Reserve(64 << 20);
  auto held = s.app->Lib->AddFrame(roll.id, "import", {{"a.jpg", testing::jpegBytes(320, 240), "", 0, false}});
  s.app->Ingest(held.id);
  ASSERT_TRUE(eventually([] { return imgproc::DecodeBudget().Waiting() == 1; }));
  const std::string ingested = "event: ingested\ndata: {\"id\":\"" + held.id + "\"";
  EXPECT_EQ(drained(q, seen).find(ingested), std::string::npos) << seen;
  EXPECT_EQ(seen.find("frameError"), std::string::npos) << seen;
  all.Release();
  ASSERT_TRUE(eventually([&] { return drained(q, seen).find(ingested) != std::string::npos; }, 30s)) << seen;
  EXPECT_EQ(seen.find("frameError"), std::string::npos) << seen;

  // A TIFF of a few kilobytes that claims 4000 x 4000 16-bit RGB pixels in
  // one Deflate strip: its decode needs some 400 MB.
  imgproc::tifftest::Builder b;
  const uint32_t strip = b.Add(std::string(24000, '\0'));
  b.SetFirst(b.IFD({imgproc::tifftest::Long(256, {4000}), imgproc::tifftest::Long(257, {4000}),
                    imgproc::tifftest::Short(258, {16, 16, 16}), imgproc::tifftest::Short(259, {8}),
                    imgproc::tifftest::Short(262, {2}), imgproc::tifftest::Long(273, {double(strip)}),
                    imgproc::tifftest::Short(277, {3}), imgproc::tifftest::Long(278, {4000}),
                    imgproc::tifftest::Long(279, {24000})}));
  auto bomb = s.app->Lib->AddFrame(roll.id, "import", {{"bomb.tif", b.Bytes(), "", 0, false}});
  s.app->Ingest(bomb.id);
  const std::string failed = "event: frameError\ndata: {\"id\":\"" + bomb.id + "\",\"error\":\"";
  ASSERT_TRUE(eventually([&] { return drained(q, seen).find(failed) != std::string::npos; }, 30s)) << seen;
  const auto at = seen.find(failed) + failed.size();
  const std::string text = seen.substr(at, seen.find('\n', at) - at);
  ASSERT_EQ(bomb.files.size(), 1u);
  EXPECT_EQ(text.rfind(bomb.files[0].name + ": tiff: picture of 4000x4000 needs ", 0), 0u) << text;
  EXPECT_NE(text.find(" MB to decode, more than the decoding budget of 64 MB\"}"), std::string::npos) << text;
  s.app->Hub().unsubscribe(q);
}

}  // namespace
}  // namespace pelorin::server
