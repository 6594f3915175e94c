// Hands-free capture's state machine, fed directly with pictures and
// measurements on a fake clock, with a scripted shot in place of the
// capture.
#include "server/autocapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/testing/testutil.h"
#include "camera/fake.h"
#include "server/app.h"
#include "server/testing/apitest.h"
#include "server/testing/pictures.h"

namespace pelorin::server {
namespace {

using namespace std::chrono_literals;

// A flat w x h picture of linear value v.
imgproc::RGB flat(float v, int w = 96, int h = 64) {
  imgproc::RGB p;
  p.W = w;
  p.H = h;
  p.Pix.assign(static_cast<size_t>(w) * h * 3, v);
  return p;
}

// A measurement without any hindrance.
LiveInfo good() {
  LiveInfo i;
  i.level = 200;
  i.frame = imgproc::Rect{0.1, 0.1, 0.8, 0.8};
  i.fill = 64;
  return i;
}

TEST(HandsFreeSignature, GridAndDifference) {
  // Left half 0.5, right half 0.1: columns 0..23 and 24..47 of the grid.
  imgproc::RGB p = flat(0.1f, 96, 64);
  for (int y = 0; y < 64; ++y) {
    for (int x = 0; x < 48; ++x) {
      for (int c = 0; c < 3; ++c) p.Pix[3 * (static_cast<size_t>(y) * 96 + x) + c] = 0.5f;
    }
  }
  const auto s = thumbLogLum(p);
  ASSERT_EQ(s.size(), 1536u);
  EXPECT_FLOAT_EQ(s[0], std::log(0.501f));
  EXPECT_FLOAT_EQ(s[23], std::log(0.501f));
  EXPECT_FLOAT_EQ(s[24], std::log(0.101f));
  EXPECT_FLOAT_EQ(s[1535], std::log(0.101f));
  // A picture smaller than the grid: empty cells have mean 0.
  const auto tiny = thumbLogLum(flat(0.5f, 2, 2));
  EXPECT_FLOAT_EQ(tiny[0], std::log(0.001f));
  EXPECT_FLOAT_EQ(tiny[1535], std::log(0.501f));

  EXPECT_EQ(sigDiff(s, s), 0);
  EXPECT_TRUE(std::isinf(sigDiff(s, {})));
  EXPECT_TRUE(std::isinf(sigDiff({}, s)));
  EXPECT_TRUE(std::isinf(sigDiff(s, std::vector<float>(10, 0))));
  const auto t = thumbLogLum(flat(0.1f, 96, 64));
  EXPECT_NEAR(sigDiff(s, t), (std::log(0.501) - std::log(0.101)) / 2, 1e-6);
}

// An App with a fake camera in live view, one roll, a fake clock and a shot
// that a test can hold and script.
struct Hands {
  base::FakeClock clock;
  std::shared_ptr<camera::FakeCanon> cam = std::make_shared<camera::FakeCanon>();
  std::unique_ptr<apitest::FakeEnv> env;
  hub::Queue q;

  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  int shots = 0;
  CaptureOutcome outcome;

  Hands() {
    outcome.frame.index = 7;
    Seams seams;
    seams.clock = &clock;
    seams.camera = cam;
    seams.autoShot = [this](const base::Context&, const std::string&, const camera::CaptureRequest&) {
      std::unique_lock lock(mu);
      ++shots;
      cv.wait(lock, [&] { return !hold; });
      return outcome;
    };
    env = std::make_unique<apitest::FakeEnv>("Roll", std::move(seams));
    cam->SetLiveView(true);
    q = app().Hub().subscribe();
  }
  ~Hands() {
    release();
    env.reset();
  }
  App& app() { return env->app(); }
  void release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  void start() {
    app().StartAuto(env->rollId, camera::CaptureRequest{});
    events();
  }
  // Feeds a frame at the current time plus d.
  AutoState feed(base::Duration d, const imgproc::RGB& p, const LiveInfo& info = good()) {
    clock.Advance(d);
    app().autoFeed(p, info);
    return app().autoState();
  }
  // Waits until the shot has ended and its event has been sent; the
  // events counted on the way.
  int shotDone() {
    int n = 0;
    EXPECT_TRUE(testutil::eventually([&] {
      n += events();
      return app().autoState().phase != "capturing" && n > 0;
    }));
    return n + events();
  }
  int events() {
    int n = 0;
    while (auto f = q->tryPop()) n += f->starts_with("event: autocapture\n");
    return n;
  }
};

TEST(HandsFree, SteadyCountdownShotAdvance) {
  Hands h;
  h.start();
  const auto A = flat(0.3f), B = flat(0.6f);
  struct Step {
    base::Duration at;  // since the previous frame
    const imgproc::RGB* pic;
    std::string phase, message;
    double progress;
    int events;
  };
  const Step steps[] = {
      {0ms, &A, "settling", "Waiting for the frame to stop moving…", 0, 1},  // no previous signature
      {100ms, &A, "settling", "Steady…", 0, 1},                            // steady from 0.1 s
      {100ms, &A, "settling", "Steady…", 0, 0},                            // nothing changed
      {800ms, &A, "settling", "Steady…", 0, 0},                            // 0.9 s steady
      {100ms, &A, "countdown", "Steady…", 0, 1},                           // 1.0 s: the countdown begins
      {500ms, &A, "countdown", "Capturing in 1.0 s", 1.0 / 3, 1},
      {900ms, &A, "countdown", "Capturing in 0.1 s", 1 - 0.1 / 1.5, 1},
      {100ms, &A, "capturing", "Capturing…", 1, 1},
  };
  // The shot is held until the table is done, so that the last step sees
  // "capturing" however fast the shot's thread runs.
  {
    std::lock_guard lock(h.mu);
    h.hold = true;
  }
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    const AutoState st = h.feed(s.at, *s.pic);
    EXPECT_EQ(st.phase, s.phase);
    EXPECT_EQ(st.message, s.message);
    EXPECT_NEAR(st.progress, s.progress, 1e-9);
    EXPECT_EQ(h.events(), s.events);
  }
  h.release();
  EXPECT_EQ(h.shotDone(), 1);
  AutoState st = h.app().autoState();
  EXPECT_EQ(st.phase, "waiting");
  EXPECT_EQ(st.message, "Saved #7 — advance the film to the next frame");
  EXPECT_EQ(st.shots, 1);
  EXPECT_EQ(st.progress, 1) << "kept after the shot";
  // The same picture is no advance, and hindrances don't count while waiting.
  LiveInfo dark = good();
  dark.level = 10;
  st = h.feed(100ms, A, dark);
  EXPECT_EQ(st.phase, "waiting");
  EXPECT_EQ(h.events(), 0);
  st = h.feed(100ms, B);
  EXPECT_EQ(st.phase, "settling");
  EXPECT_EQ(st.message, "Film advanced — waiting for it to settle…");
  EXPECT_EQ(h.shots, 1);
}

TEST(HandsFree, Hindrances) {
  struct Case {
    std::string name;
    std::function<void(LiveInfo&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"level 39", [](LiveInfo& i) { i.level = 39; }, "Too dark — press E for auto exposure"},
      {"level 40", [](LiveInfo& i) { i.level = 40; }, "Steady…"},
      {"level 0 is unmeasured", [](LiveInfo& i) { i.level = 0; }, "Steady…"},
      {"fill 14.9", [](LiveInfo& i) { i.fill = 14.9; }, "No film frame detected in view"},
      {"fill 15", [](LiveInfo& i) { i.fill = 15; }, "Steady…"},
      {"no frame", [](LiveInfo& i) { i.frame.reset(); }, "No film frame detected in view"},
      {"tilted", [](LiveInfo& i) { i.angle = -2.0, i.angleConf = 0.15; },
       "Frame is tilted 2.00° — straighten the film"},
      {"tilt not trusted", [](LiveInfo& i) { i.angle = -2.0, i.angleConf = 0.149; }, "Steady…"},
      {"tilt 1.5", [](LiveInfo& i) { i.angle = 1.5, i.angleConf = 1; }, "Steady…"},
      {"dark before no frame", [](LiveInfo& i) { i.level = 20, i.frame.reset(); },
       "Too dark — press E for auto exposure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hands h;
    h.start();
    const auto A = flat(0.3f);
    h.feed(0ms, A);
    LiveInfo info = good();
    c.change(info);
    EXPECT_EQ(h.feed(100ms, A, info).message, c.message);
  }
}

// A hindrance during the countdown goes back to settling, with progress 0,
// and the steady second starts again.
TEST(HandsFree, HindranceDuringCountdown) {
  Hands h;
  h.start();
  const auto A = flat(0.3f);
  h.feed(0ms, A);
  h.feed(0ms, A);       // steady from 0
  h.feed(1000ms, A);    // countdown at 1 s
  AutoState st = h.feed(500ms, A);
  EXPECT_EQ(st.phase, "countdown");
  EXPECT_GT(st.progress, 0);
  LiveInfo dark = good();
  dark.level = 5;
  st = h.feed(500ms, A, dark);  // 2 s
  EXPECT_EQ(st.phase, "settling");
  EXPECT_EQ(st.progress, 0);
  EXPECT_EQ(st.message, "Too dark — press E for auto exposure");
  EXPECT_EQ(h.feed(100ms, A).phase, "settling");    // steady again from 2.1 s
  EXPECT_EQ(h.feed(900ms, A).phase, "settling");    // 0.9 s
  EXPECT_EQ(h.feed(100ms, A).phase, "countdown");   // 1.0 s
}

// Runs the machine to "capturing" and holds the shot.
void toCapture(Hands& h) {
  {
    std::lock_guard lock(h.mu);
    h.hold = true;
  }
  h.start();
  const auto A = flat(0.3f);
  h.feed(0ms, A);
  h.feed(0ms, A);
  h.feed(1000ms, A);
  ASSERT_EQ(h.feed(1500ms, A).phase, "capturing");
  ASSERT_TRUE(testutil::eventually([&] {
    std::lock_guard lock(h.mu);
    return h.shots == 1;
  }));
  h.events();
}

TEST(HandsFree, StopDuringCaptureKeepsCapturingUntilTheShotEnds) {
  Hands h;
  toCapture(h);
  h.app().StopAuto("Hands-free stopped");
  AutoState st = h.app().autoState();
  EXPECT_FALSE(st.on);
  EXPECT_EQ(st.phase, "capturing");
  EXPECT_EQ(st.message, "Hands-free stopped");
  // Frames while capturing are ignored.
  h.feed(100ms, flat(0.9f));
  EXPECT_EQ(h.events(), 1);
  {
    std::lock_guard lock(h.mu);
    h.outcome.warning = "High-Res off";
  }
  h.release();
  EXPECT_EQ(h.shotDone(), 1);
  st = h.app().autoState();
  EXPECT_EQ(st.phase, "stopped");
  EXPECT_EQ(st.message, "Saved #7 — advance the film to the next frame (High-Res off)");
  EXPECT_EQ(st.shots, 1);
}

TEST(HandsFree, FailedShotStops) {
  Hands h;
  h.outcome.status = 400;
  h.outcome.error = "choose or create a roll first";
  toCapture(h);
  h.release();
  h.shotDone();
  const AutoState st = h.app().autoState();
  EXPECT_FALSE(st.on);
  EXPECT_EQ(st.phase, "stopped");
  EXPECT_EQ(st.error, "choose or create a roll first");
  EXPECT_EQ(st.message, "Stopped: choose or create a roll first");
  EXPECT_EQ(st.shots, 0);
}

// A restart while an earlier shot is under way begins a new run: the old
// shot neither counts for it nor changes its phase.
TEST(HandsFree, RestartDuringCaptureIsANewRun) {
  Hands h;
  toCapture(h);
  h.app().StartAuto(h.env->rollId, camera::CaptureRequest{});
  EXPECT_EQ(h.app().autoState().phase, "settling");
  h.events();
  h.release();
  ASSERT_TRUE(testutil::eventually([&] { return h.events() == 1; })) << "the old shot still sends";
  const AutoState st = h.app().autoState();
  EXPECT_TRUE(st.on);
  EXPECT_EQ(st.phase, "settling");
  EXPECT_EQ(st.shots, 0);
  EXPECT_EQ(st.message, "Waiting for the frame to settle…");
}

TEST(HandsFree, StartRefusals) {
  Hands h;
  EXPECT_THROW(
      {
        try {
          h.app().StartAuto("nope", camera::CaptureRequest{});
        } catch (const base::Error& e) {
          EXPECT_STREQ(e.what(), "choose or create a roll first");
          throw;
        }
      },
      base::Error);
  h.cam->SetLiveView(false);
  try {
    h.app().StartAuto(h.env->rollId, camera::CaptureRequest{});
    ADD_FAILURE() << "started";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "start live view first");
  }
  EXPECT_EQ(h.app().autoState(), AutoState{});
  EXPECT_EQ(h.events(), 0);
}


// For the thread checker: the analyser measuring real frames (with its
// autoFeed), focus-region and zoom requests, and hands-free starting and
// stopping, all at once. Passes when nothing deadlocks or crashes and the
// analyser still publishes; under ThreadSanitizer, when no race is found.
TEST(HandsFree, AnalyserRequestsAndStartStopAtOnce) {
  Hands h;
  h.app().addViewer(1);
  const std::string s = testing::jpegBytes(96, 64);
  const std::vector<uint8_t> jpeg(s.begin(), s.end());
  std::atomic<bool> done{false};
  std::thread requests([&] {
    for (int i = 0; !done; ++i) {
      const double d = (i % 10) / 20.0;
      h.app().SetLiveROI(imgproc::Rect{d, d, 0.5 - d / 2, i % 7 == 0 ? -1.0 : 0.4});
      h.cam->SetZoom(1 + i % 3, d, 1 - d);
      h.app().ResetFocusPeak();
      (void)h.app().liveInfo();
    }
  });
  std::thread handsFree([&] {
    for (int i = 0; !done; ++i) {
      try {
        h.app().StartAuto(h.env->rollId, camera::CaptureRequest{});
      } catch (const base::Error&) {
      }
      (void)h.app().autoState();
      if (i % 2 == 0) h.app().StopAuto("");
    }
  });
  for (int i = 0; i < 40; ++i) {
    h.cam->PushLiveFrame(jpeg);
    h.clock.Advance(i % 2 ? 110ms : 300ms);
    h.clock.BlockUntilTimers(apitest::kIdleTimers);
  }
  done = true;
  requests.join();
  handsFree.join();
  EXPECT_TRUE(testutil::eventually([&] {
    h.cam->PushLiveFrame(jpeg);
    h.clock.Advance(300ms);
    return h.app().liveInfo().seq > 0;
  }));
  h.app().StopAuto("");
}

}  // namespace
}  // namespace pelorin::server
