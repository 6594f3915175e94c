// The live analyser: the picture conversions and brightness measure, and
// the worker on a fake camera and a fake clock, with scripted detectors.
#include "server/live.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/sink.h"
#include "base/testing/testutil.h"
#include "camera/fake.h"
#include "imgproc/encode.h"
#include "server/app.h"
#include "server/testing/apitest.h"
#include "server/testing/pictures.h"

namespace pelorin::server {
namespace {

using namespace std::chrono_literals;
using NJ = nlohmann::ordered_json;

std::vector<uint8_t> toBytes(const std::string& s) { return {s.begin(), s.end()}; }

// A flat w x h sRGB JPEG of linear value v in every channel.
std::vector<uint8_t> flatJPEG(int w, int h, float v) {
  imgproc::RGB p;
  p.W = w;
  p.H = h;
  p.Pix.assign(static_cast<size_t>(w) * h * 3, v);
  std::string out;
  base::StringSink sink(out);
  imgproc::ToOutput(p, imgproc::Spaces.at("srgb")).JPEG(sink, 95);
  return toBytes(out);
}

TEST(LivePicture, MeasuredWidthFollowsTheStep) {
  struct Case {
    int w, outW, outH;
  };
  for (const Case c : {Case{1920, 640, 5}, Case{1922, 640, 5}, Case{1923, 480, 4}, Case{640, 640, 16},
                       Case{641, 320, 8}}) {
    SCOPED_TRACE(c.w);
    const auto jpeg = toBytes(testing::jpegBytes(c.w, 16));
    const auto pic = toLinear(decodeLive(jpeg));
    EXPECT_EQ(pic->W, c.outW);
    EXPECT_EQ(pic->H, c.outH);
  }
}

TEST(LivePicture, WhiteAndBlackLevels) {
  const LumaStats white = lumaStats(flatJPEG(64, 32, 1.0f));
  EXPECT_EQ(white.level, 255);
  EXPECT_EQ(white.clipped, 1.0);
  EXPECT_EQ(white.mean, 255.0);
  const LumaStats black = lumaStats(flatJPEG(64, 32, 0.0f));
  EXPECT_EQ(black.level, 0);
  EXPECT_EQ(black.clipped, 0.0);
  EXPECT_EQ(black.mean, 0.0);
}

TEST(LivePicture, BadBytesAreRefused) {
  auto good = flatJPEG(64, 32, 0.5f);
  std::vector<uint8_t> truncated(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  // A header declaring 20000 x 8 pixels (SOF0 height and width fields).
  std::vector<uint8_t> huge = good;
  for (size_t i = 0; i + 8 < huge.size(); ++i) {
    if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
      huge[i + 7] = 20000 >> 8;
      huge[i + 8] = 20000 & 0xFF;
      break;
    }
  }
  for (const auto& b : {std::vector<uint8_t>{}, truncated, huge, toBytes("not a jpeg")}) {
    EXPECT_THROW(lumaStats(b), base::Error);
    EXPECT_THROW(decodeLive(b), base::Error);
  }
}

TEST(LivePicture, ClippedIsStrictlyAbove097) {
  struct Case {
    float g;
    double want;
  };
  for (const Case c : {Case{0.97f, 0}, Case{0.9701f, 25}, Case{1.0f, 25}}) {
    imgproc::RGB p;
    p.W = 2;
    p.H = 2;
    p.Pix.assign(12, 0.5f);
    p.Pix[4] = c.g;  // green of pixel (1, 0)
    EXPECT_EQ(clippedPercent(p), c.want) << c.g;
  }
}

// ----- The worker -----

constexpr size_t kWorkers = apitest::kIdleTimers;

struct Live {
  base::FakeClock clock;
  std::shared_ptr<camera::FakeCanon> cam = std::make_shared<camera::FakeCanon>();
  std::unique_ptr<apitest::FakeEnv> env;
  hub::Queue q;

  explicit Live(LiveDetectors det = {}) {
    Seams seams;
    seams.clock = &clock;
    seams.camera = cam;
    seams.detectors = std::move(det);
    env = std::make_unique<apitest::FakeEnv>("", std::move(seams));
    q = app().Hub().subscribe();
    settle();
  }
  ~Live() { env.reset(); }
  App& app() { return env->app(); }
  void settle() { clock.BlockUntilTimers(kWorkers); }
  void advance(base::Duration d) {
    clock.Advance(d);
    settle();
  }
  // The "live" payloads received so far.
  std::vector<NJ> events() {
    std::vector<NJ> out;
    while (auto f = q->tryPop()) {
      if (f->starts_with("event: live\n")) {
        const auto at = f->find("data: ");
        out.push_back(NJ::parse(f->substr(at + 6)));
      }
    }
    return out;
  }
  // Waits until frame seq has been measured and the worker sleeps again.
  void measured(uint64_t seq) {
    ASSERT_TRUE(testutil::eventually([&] { return app().liveInfo().seq == seq; }));
    settle();
  }
};

LiveDetectors fixed(double angle, double conf, double focus) {
  LiveDetectors d;
  d.angle = [=](const imgproc::RGB&, double) { return imgproc::AngleResult{angle, conf}; };
  d.focus = [=](const imgproc::RGB&, const imgproc::Rect&) { return focus; };
  d.base = [](const imgproc::RGB&, bool) { return imgproc::BaseColor{0.5f, 0.25f, 0.125f}; };
  d.frame = [](const imgproc::RGB&, const imgproc::BaseColor&) {
    return imgproc::FrameResult{true, imgproc::Rect{0.1, 0.125, 0.8, 0.75}};
  };
  return d;
}

TEST(LiveAnalyser, MeasuresOnlyWhileWatched) {
  Live l(fixed(0.1234, 0.5, 12.34));
  l.cam->SetLiveView(true);
  l.cam->PushLiveFrame(flatJPEG(96, 64, 0.3f));
  l.advance(300ms);
  l.advance(300ms);
  EXPECT_TRUE(l.events().empty()) << "nobody watches";
  l.app().addViewer(1);
  l.advance(300ms);
  l.measured(1);
  auto ev = l.events();
  ASSERT_EQ(ev.size(), 1u);
  const NJ& e = ev[0];
  std::vector<std::string> keys;
  for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"seq", "angle", "angleConf", "focus", "focusPeak", "frame", "fill",
                                            "clipped", "base", "fps", "level", "roi"}));
  EXPECT_EQ(e["seq"], 1);
  EXPECT_EQ(e["angle"], 0.12);
  EXPECT_EQ(e["angleConf"], 0.5);
  EXPECT_EQ(e["focus"], 12.3);
  EXPECT_EQ(e["focusPeak"], 12.3);
  EXPECT_EQ(e["fill"], 60);
  EXPECT_EQ(e["fps"], 0) << "the first frame";
  EXPECT_EQ(e["base"], NJ::parse("[0.5,0.25,0.125]"));
  EXPECT_EQ(e["roi"], NJ::parse(R"({"X":0,"Y":0,"W":0,"H":0})"));
  EXPECT_GT(e["level"].get<double>(), 100);
  EXPECT_EQ(e["clipped"], 0);

  // The next frame 110 ms later: the rate's average starts.
  l.advance(110ms);
  l.cam->PushLiveFrame(flatJPEG(96, 64, 0.3f));
  l.measured(2);
  l.advance(110ms);
  l.cam->PushLiveFrame(flatJPEG(96, 64, 0.3f));
  l.measured(3);
  ev = l.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["seq"], 2);
  EXPECT_EQ(ev[0]["fps"], 2.7);  // 0.3 x 1 / 0.11 s
  EXPECT_EQ(ev[1]["fps"], 4.6);  // 0.7 x 2.727 + 0.3 x 1 / 0.22 s
  // Live view off: idle again.
  l.cam->SetLiveView(false);
  l.advance(110ms);
  l.cam->PushLiveFrame(flatJPEG(96, 64, 0.3f));
  l.advance(300ms);
  EXPECT_TRUE(l.events().empty());
}

TEST(LiveAnalyser, BadFrameCostsOnePass) {
  Live l(fixed(0, 0, 1));
  l.cam->SetLiveView(true);
  l.app().addViewer(1);
  l.cam->PushLiveFrame(toBytes("garbage"));
  l.advance(300ms);
  l.settle();
  EXPECT_TRUE(l.events().empty());
  l.cam->PushLiveFrame(flatJPEG(96, 64, 0.3f));
  l.measured(2);
  auto ev = l.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["seq"], 2);
}

TEST(LiveAnalyser, RegionSetDuringAPassRestartsThePeak) {
  App* app = nullptr;
  std::atomic<int> pass{0};
  LiveDetectors d = fixed(0, 0, 0);
  d.focus = [&](const imgproc::RGB&, const imgproc::Rect&) {
    if (++pass == 2) app->SetLiveROI(imgproc::Rect{0.25, 0.25, 0.5, 0.5});
    return pass == 1 ? 9.0 : 5.0;
  };
  Live l(d);
  app = &l.app();
  l.cam->SetLiveView(true);
  l.app().addViewer(1);
  l.cam->PushLiveFrame(flatJPEG(96, 64, 0.3f));
  l.advance(300ms);
  l.measured(1);
  l.advance(110ms);
  l.cam->PushLiveFrame(flatJPEG(96, 64, 0.3f));
  l.measured(2);
  auto ev = l.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]["focusPeak"], 9);
  EXPECT_EQ(ev[1]["focusPeak"], 5) << "the peak restarted from 0";
  EXPECT_EQ(ev[1]["roi"], NJ::parse(R"({"X":0.25,"Y":0.25,"W":0.5,"H":0.5})"));
}

TEST(LiveAnalyser, NonFiniteDetectorValuesArePublishedAsZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  LiveDetectors d = fixed(nan, nan, std::numeric_limits<double>::infinity());
  d.base = [](const imgproc::RGB&, bool) {
    return imgproc::BaseColor{std::numeric_limits<float>::quiet_NaN(), 0.5f, 0.5f};
  };
  Live l(d);
  l.cam->SetLiveView(true);
  l.app().addViewer(1);
  l.cam->PushLiveFrame(flatJPEG(96, 64, 0.3f));
  l.advance(300ms);
  l.measured(1);
  auto ev = l.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["angle"], 0);
  EXPECT_EQ(ev[0]["angleConf"], 0);
  EXPECT_EQ(ev[0]["focus"], 0);
  EXPECT_EQ(ev[0]["base"], NJ::parse("[0,0.5,0.5]"));
  auto r = l.env->fx->call("GET", "/api/state");
  EXPECT_EQ(r.Code(), 200);
  EXPECT_EQ(NJ::parse(r.BodyText())["live"]["seq"], 1);
}

}  // namespace
}  // namespace pelorin::server
