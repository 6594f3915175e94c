// The camera link over fake connect functions and fake cameras, on a fake
// clock: which driver a spec opens, what the status shows, the watcher's
// reconnecting and dropping, the status pusher, and the link's locking.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"
#include "base/testing/testutil.h"
#include "camera/camera.h"
#include "camera/fake.h"
#include "server/app.h"
#include "server/testing/apitest.h"
#include "server/testing/fakedrivers.h"

namespace pelorin::server {
namespace {

using namespace std::chrono_literals;
using testing::CameraPtr;
using testing::FakeDrivers;
using testing::fakeCamera;
using testutil::TempDir;

constexpr size_t kWorkers = apitest::kIdleTimers;

// Collects the log into a file while alive.
class LogFile {
 public:
  explicit LogFile(const TempDir& dir) : path_(dir / "log") {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    base::SetLogOutput(fd_);
  }
  ~LogFile() {
    base::SetLogOutput(2);
    ::close(fd_);
  }
  std::string text() const { return testutil::readFile(path_); }

 private:
  std::string path_;
  int fd_;
};

// An App on a fake clock over fake drivers, with the configured camera spec.
struct Link {
  TempDir dir;
  base::FakeClock clock;
  FakeDrivers drivers;
  std::atomic<int> livePasses{0};
  std::unique_ptr<App> app;

  explicit Link(const std::string& spec, const std::function<void(FakeDrivers&)>& script = {}) {
    if (script) script(drivers);
    Config cfg = Config::Defaults();
    cfg.Library = dir / "lib";
    cfg.CameraSpec = spec;
    Seams seams;
    seams.clock = &clock;
    seams.drivers = drivers.seam();
    seams.onPass = [this](std::string_view name) {
      if (name == "live") ++livePasses;
    };
    app = New(base::Background(), cfg, seams);
    settle();
  }
  ~Link() { app.reset(); }
  // Waits until every worker has finished its pass and sleeps again.
  void settle() { clock.BlockUntilTimers(kWorkers); }
  // One more watcher pass (3 s), the other workers' passes on the way.
  void watcherPass() {
    clock.Advance(3s);
    settle();
  }
};

// A driver that finds that camera.
FakeDrivers::Answer gives(CameraPtr cam) {
  return [cam](const std::string&) { return cam; };
}
// A driver that fails with that error.
FakeDrivers::Answer throws(base::Error err) {
  return [err](const std::string&) -> CameraPtr { throw err; };
}

struct SpecCase {
  std::string name;
  std::string spec;
  std::function<void(FakeDrivers&)> script;
  std::vector<std::string> calls;
  std::string model;  // the connected camera's, "" for none
  std::string error;  // the failure thrown and shown in the status
};

TEST(CameraLink, SpecsOpenTheRightDriver) {
  const auto nikon = [](FakeDrivers& d) { d.answer("nikon", gives(fakeCamera("Nikon Z"))); };
  const SpecCase cases[] = {
      {"usb with only a Nikon present", "usb", nikon, {"eos usb", "sony usb", "nikon usb"}, "Nikon Z", ""},
      {"auto is usb", "auto", nikon, {"eos usb", "sony usb", "nikon usb"}, "Nikon Z", ""},
      {"empty is usb", "", nikon, {"eos usb", "sony usb", "nikon usb"}, "Nikon Z", ""},
      {"usb with nothing present", "usb", {}, {"eos usb", "sony usb", "nikon usb", "fuji usb"}, "",
       "fuji: camera not connected"},
      {"a device id falls back with the whole spec", "usb:1-4",
       [](FakeDrivers& d) { d.answer("fuji", gives(fakeCamera("X-T5"))); },
       {"eos usb:1-4", "sony usb:1-4", "nikon usb:1-4", "fuji usb:1-4"}, "X-T5", ""},
      {"a Canon is found first", "usb", [](FakeDrivers& d) { d.answer("eos", gives(fakeCamera("EOS R5"))); },
       {"eos usb"}, "EOS R5", ""},
      {"ip: unreachable tries nothing else", "ip:10.0.0.9",
       [](FakeDrivers& d) { d.answer("eos", throws(base::Error("dial tcp 10.0.0.9:15740: connection refused"))); },
       {"eos ip:10.0.0.9"}, "", "dial tcp 10.0.0.9:15740: connection refused"},
      {"ip: finding none tries nothing else", "ip:cam", {}, {"eos ip:cam"}, "", "eos: camera not connected"},
      {"a permission error stops the fall-back", "usb",
       [](FakeDrivers& d) { d.answer("sony", throws(base::Error("libusb: access denied (insufficient permissions)"))); },
       {"eos usb", "sony usb"}, "", "libusb: access denied (insufficient permissions)"},
      {"the fall-back follows identity, not text", "usb",
       [](FakeDrivers& d) {
         d.answer("eos", throws(base::Error("camera not connected")));  // same text, not the error
       },
       {"eos usb"}, "", "camera not connected"},
      {"sony takes the rest", "sonyusb:2-1", {}, {"sony usb:2-1"}, "", "sony: camera not connected"},
      {"sony alone", "sony", {}, {"sony "}, "", "sony: camera not connected"},
      {"nikon takes the rest", "nikon:3-2", nikon, {"nikon :3-2"}, "Nikon Z", ""},
      {"fuji takes the rest", "fujiusb", {}, {"fuji usb"}, "", "fuji: camera not connected"},
      {"anything else goes to Canon whole, then falls back", "EOS-serial-42", {},
       {"eos EOS-serial-42", "sony EOS-serial-42", "nikon EOS-serial-42", "fuji EOS-serial-42"}, "",
       "fuji: camera not connected"},
      {"sim", "sim", [](FakeDrivers& d) { d.answer("sim", gives(fakeCamera<camera::FakeSim>("Simulator"))); },
       {"sim "}, "Simulator", ""},
      {"none opens nothing", "none", {}, {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link l("none", c.script);
    const std::string err = testutil::errorText([&] { l.app->Connect(c.spec); });
    EXPECT_EQ(err, c.error);
    EXPECT_EQ(l.drivers.calls(), c.calls);
    const camera::Status st = l.app->cameraStatus();
    if (c.model.empty()) {
      EXPECT_EQ(l.app->Camera(), nullptr);
      EXPECT_FALSE(st.Connected);
      EXPECT_EQ(st.Battery, -1);
      // ErrNoCamera is no error worth showing; any other failure is.
      const bool noCamera = c.error.ends_with(": camera not connected");
      EXPECT_EQ(st.Error, noCamera ? "" : c.error);
    } else {
      EXPECT_EQ(st.Model, c.model);
      EXPECT_EQ(st.Error, "");
    }
  }
}

// A successful connection clears an earlier error, and the event "camera"
// carries the new camera's status.
TEST(CameraLink, ConnectingClearsTheErrorAndTellsThePages) {
  Link l("none", [](FakeDrivers& d) { d.answer("eos", throws(base::Error("libusb: busy"))); });
  EXPECT_EQ(testutil::errorText([&] { l.app->Connect("usb"); }), "libusb: busy");
  EXPECT_EQ(l.app->cameraStatus().Error, "libusb: busy");
  auto q = l.app->Hub().subscribe();
  l.drivers.answer("eos", gives(fakeCamera("EOS R6")));
  l.app->Connect("usb");
  EXPECT_EQ(l.app->cameraStatus().Error, "");
  std::string events;
  while (auto f = q->tryPop()) events += *f;
  // Disconnect first (no camera), then the new camera.
  EXPECT_NE(events.find("event: camera\ndata: {\"connected\":false"), std::string::npos) << events;
  EXPECT_NE(events.find("\"model\":\"EOS R6\""), std::string::npos) << events;
  l.app->Hub().unsubscribe(q);
}

struct RetryCase {
  std::string spec;
  bool retried;
};

TEST(CameraLink, WatcherRetriesOnlySomeSpecs) {
  const RetryCase cases[] = {
      {"auto", true},  {"sim", true},   {"usb", true},   {"usb:1-4", true}, {"nikon", true},
      {"nikon:2", true}, {"ip:cam", true}, {"sony", false}, {"sonyusb", false}, {"fuji", false},
      {"none", false}, {"", false},      {"EOS-42", false}, {"Auto", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("spec \"" + c.spec + "\"");
    Link l(c.spec, [](FakeDrivers& d) { d.answer("sim", throws(base::Errorf("sim: %w", camera::ErrNoCamera))); });
    const size_t first = l.drivers.calls().size();
    EXPECT_EQ(first > 0, c.retried) << "the pass at start";
    l.watcherPass();
    const size_t second = l.drivers.calls().size();
    EXPECT_EQ(second > first, c.retried) << "the pass 3 s later";
  }
}

// A "sony" camera connected through the API and then lost is not
// reconnected by the watcher.
TEST(CameraLink, LostSonyIsNotReconnected) {
  auto a = fakeCamera("ILCE-7RM5");
  Link l("sony", [&](FakeDrivers& d) { d.answer("sony", gives(a)); });
  EXPECT_TRUE(l.drivers.calls().empty());
  l.app->Connect("sony");
  EXPECT_EQ(l.app->Camera(), a);
  camera::Status st = a->Status();
  st.Lost = true;
  a->SetStatus(st);
  l.watcherPass();
  EXPECT_EQ(l.app->Camera(), nullptr);
  EXPECT_TRUE(a->Closed());
  l.drivers.clearCalls();
  l.watcherPass();
  l.watcherPass();
  EXPECT_TRUE(l.drivers.calls().empty());
}

struct LostCase {
  std::string name;
  bool lost;
  std::string error;
  bool dropped;
};

TEST(CameraLink, LostCameraIsDroppedThenReconnected) {
  const LostCase cases[] = {
      {"lost flag", true, "", true},
      {"link closed", false, "read: use of closed connection", true},
      {"another error", false, "live view: timeout", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir logDir;
    LogFile log(logDir);
    auto a = fakeCamera("EOS A");
    auto b = fakeCamera("EOS B");
    std::vector<CameraPtr> next = {a, b};
    size_t i = 0;
    Link l("usb", [&](FakeDrivers& d) { d.answer("eos", [&](const std::string&) { return next.at(i++); }); });
    ASSERT_EQ(l.app->Camera(), a) << "connected by the first pass";
    camera::Status st = a->Status();
    st.Lost = c.lost;
    st.Error = c.error;
    a->SetStatus(st);
    l.watcherPass();
    if (!c.dropped) {
      EXPECT_EQ(l.app->Camera(), a);
      EXPECT_FALSE(a->Closed());
      continue;
    }
    EXPECT_EQ(l.app->Camera(), nullptr) << "dropped, not reconnected in the same pass";
    EXPECT_TRUE(a->Closed());
    EXPECT_NE(log.text().find("camera: lost — reconnecting\n"), std::string::npos) << log.text();
    l.watcherPass();
    EXPECT_EQ(l.app->Camera(), b) << "reconnected by the next pass";
    EXPECT_NE(log.text().find("camera connected: EOS B\n"), std::string::npos) << log.text();
  }
}

TEST(CameraLink, LiveViewIsRestoredAfterAReconnect) {
  TempDir logDir;
  LogFile log(logDir);
  auto a = fakeCamera("A");
  auto b = fakeCamera("B");
  auto c = fakeCamera("C");
  c->FailNext("SetLiveView", base::Error("live view refused"));
  std::vector<CameraPtr> next = {a, b, c};
  size_t i = 0;
  Link l("usb", [&](FakeDrivers& d) { d.answer("eos", [&](const std::string&) { return next.at(i++); }); });
  ASSERT_EQ(l.app->Camera(), a);
  EXPECT_TRUE(a->Calls().empty()) << "live view is not wanted yet";
  l.app->setWantLive(true);
  for (auto& cam : {a, b}) {
    camera::Status st = cam->Status();
    st.Lost = true;
    cam->SetStatus(st);
    l.watcherPass();
    l.watcherPass();
  }
  EXPECT_EQ(b->Calls(), (std::vector<std::string>{"SetLiveView true", "Close"}));
  EXPECT_EQ(l.app->Camera(), c) << "a failed restore keeps the camera";
  EXPECT_EQ(c->Calls(), (std::vector<std::string>{"SetLiveView true"}));
  EXPECT_NE(log.text().find("camera: restoring live view: live view refused\n"), std::string::npos) << log.text();
}

TEST(CameraLink, DisconnectStopsReconnecting) {
  auto a = fakeCamera("A");
  Link l("usb", [&](FakeDrivers& d) { d.answer("eos", gives(a)); });
  ASSERT_EQ(l.app->Camera(), a);
  auto q = l.app->Hub().subscribe();
  l.app->Disconnect();
  EXPECT_TRUE(a->Closed());
  auto f = q->tryPop();
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, "event: camera\ndata: {\"connected\":false,\"model\":\"\",\"serial\":\"\",\"transport\":\"\","
                "\"battery\":-1,\"shots\":0,\"liveView\":false,\"zoom\":0,\"settings\":null,\"busy\":false,"
                "\"simulated\":false}\n\n");
  l.app->Hub().unsubscribe(q);
  l.drivers.clearCalls();
  l.watcherPass();
  l.watcherPass();
  EXPECT_TRUE(l.drivers.calls().empty());
  EXPECT_EQ(l.app->Camera(), nullptr);
}

// The watcher closes the camera when the root context ends.
TEST(CameraLink, CameraClosedAtTheEnd) {
  auto a = fakeCamera("A");
  {
    Link l("usb", [&](FakeDrivers& d) { d.answer("eos", gives(a)); });
    ASSERT_EQ(l.app->Camera(), a);
    EXPECT_FALSE(a->Closed());
  }
  EXPECT_TRUE(a->Closed());
}

// The live analyser's worker idles, one pass every 300 ms, while no camera
// is in live view or nobody watches (its measuring passes: live_test.cpp).
TEST(CameraLink, LiveIntervalFollowsLiveViewAndViewers) {
  struct Case {
    std::string name;
    bool camera, liveView;
    int viewers;
  };
  const Case cases[] = {
      {"live view, nobody watching", true, true, 0},
      {"watched, live view off", true, false, 1},
      {"watched, no camera", false, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cam = fakeCamera("A");
    cam->SetLiveView(c.liveView);
    Link l(c.camera ? "usb" : "none", [&](FakeDrivers& d) { d.answer("eos", gives(cam)); });
    for (int i = 0; i < c.viewers; ++i) l.app->addViewer(1);
    l.clock.Advance(300ms);
    l.settle();
    const int before = l.livePasses;
    l.clock.Advance(110ms);
    l.settle();
    EXPECT_EQ(l.livePasses - before, 0);
    l.clock.Advance(190ms);
    l.settle();
    EXPECT_EQ(l.livePasses - before, 1);
  }
}

// The camera events a subscriber has received so far.
std::vector<std::string> cameraEvents(const hub::Queue& q) {
  std::vector<std::string> out;
  while (auto f = q->tryPop()) {
    if (f->starts_with("event: camera\n")) out.push_back(*f);
  }
  return out;
}

TEST(CameraLink, PusherSendsOnlyChangesAndOnlyToListeners) {
  auto a = fakeCamera("A");
  Link l("none", [&](FakeDrivers& d) { d.answer("eos", gives(a)); });
  l.app->Connect("usb");
  const auto pushes = [&](int n) {
    for (int k = 0; k < n; ++k) {
      l.clock.Advance(500ms);
      l.settle();
    }
  };
  pushes(4);  // nobody listens: nothing read, nothing remembered

  auto q = l.app->Hub().subscribe();
  pushes(1);
  auto got = cameraEvents(q);
  ASSERT_EQ(got.size(), 1u) << "the first listener gets the status once";
  EXPECT_NE(got[0].find("\"model\":\"A\""), std::string::npos);
  pushes(3);
  EXPECT_TRUE(cameraEvents(q).empty()) << "unchanged status";

  camera::Status st = a->Status();
  st.Battery = 40;
  a->SetStatus(st);
  pushes(1);
  got = cameraEvents(q);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("\"battery\":40"), std::string::npos);

  // With nobody listening, changes are not read: a status that went away
  // and came back is no change for the next listener.
  l.app->Hub().unsubscribe(q);
  st.Battery = 10;
  a->SetStatus(st);
  pushes(2);
  st.Battery = 40;
  a->SetStatus(st);
  auto q2 = l.app->Hub().subscribe();
  pushes(2);
  EXPECT_TRUE(cameraEvents(q2).empty());
  st.Battery = 39;
  a->SetStatus(st);
  pushes(1);
  EXPECT_EQ(cameraEvents(q2).size(), 1u);
  l.app->Hub().unsubscribe(q2);
}

// A connection that finishes after the link moved on (another camera
// connected, or a different spec in force) is closed, and the link keeps
// one camera.
TEST(CameraLink, LateConnectionIsClosed) {
  auto first = fakeCamera("first");
  auto late = fakeCamera("late");
  Link l("none");
  // The late camera opens while a request connects the first one.
  l.drivers.answer("eos", [&](const std::string&) -> CameraPtr {
    l.drivers.answer("eos", gives(first));
    l.app->Connect("usb");
    return late;
  });
  {
    // tryConnect with the spec in force ("usb" after the inner Connect).
    l.app->tryConnect("usb");
  }
  EXPECT_EQ(l.app->Camera(), first);
  EXPECT_TRUE(late->Closed());
  EXPECT_FALSE(first->Closed());

  // A spec changed meanwhile: the camera of the old spec is not kept.
  auto stale = fakeCamera("stale");
  l.app->Disconnect();
  l.drivers.answer("nikon", [&](const std::string&) -> CameraPtr {
    l.app->Disconnect();  // spec becomes "none"
    return stale;
  });
  EXPECT_EQ(testutil::errorText([&] { l.app->Connect("nikon"); }), "");
  EXPECT_EQ(l.app->Camera(), nullptr);
  EXPECT_TRUE(stale->Closed());
}

// Connect, Disconnect, the watcher, long polls and captures at once: no
// camera call runs under the camera lock (the checked fake fails the test
// otherwise), and the link ends with at most one camera, every other one
// closed. Run under ThreadSanitizer in the sanitizer build.
TEST(CameraLink, ParallelUseKeepsOneCameraAndNoCallUnderTheLock) {
  using Checked = testing::LockCheckedCamera<camera::FakeCamera>;
  std::mutex madeMu;
  std::vector<std::shared_ptr<Checked>> made;
  std::atomic<App*> appPtr{nullptr};
  Link l("none");
  l.drivers.answer("eos", [&](const std::string&) -> CameraPtr {
    auto cam = std::make_shared<Checked>();
    cam->app = appPtr.load();
    cam->PushLiveFrame({0xFF, 0xD8, 0xFF, 0xD9});
    std::lock_guard lock(madeMu);
    made.push_back(cam);
    return cam;
  });
  appPtr = l.app.get();
  auto roll = l.app->Lib->CreateRoll(library::Roll{});

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int k = 0; k < 30; ++k) {
      try {
        l.app->Connect("usb");
      } catch (const base::Error&) {
      }
    }
  });
  threads.emplace_back([&] {
    for (int k = 0; k < 30; ++k) l.app->Disconnect();
  });
  threads.emplace_back([&] {
    while (!stop) l.watcherPass();
  });
  for (int k = 0; k < 8; ++k) {
    threads.emplace_back([&] {
      for (int n = 0; n < 300 && !stop; ++n) {
        if (auto cam = l.app->Camera()) {
          auto [ctx, cancel] = base::WithCancel(base::Background());
          cancel();  // a poll that finds the newest frame or gives up at once
          try {
            cam->LiveFrame(ctx, 0);
          } catch (const base::Error&) {
          }
        }
        l.app->cameraStatus();
      }
    });
  }
  for (int k = 0; k < 2; ++k) {
    threads.emplace_back([&] {
      for (int n = 0; n < 10 && !stop; ++n) l.app->CaptureFrame(base::Background(), roll.id, camera::CaptureRequest{});
    });
  }
  threads[0].join();
  threads[1].join();
  stop = true;
  for (size_t k = 2; k < threads.size(); ++k) threads[k].join();

  auto kept = l.app->Camera();
  std::lock_guard lock(madeMu);
  for (auto& cam : made) {
    EXPECT_EQ(cam->underLock.load(), 0);
    if (cam != kept) {
      EXPECT_TRUE(cam->Closed()) << "a camera out of the link stays open";
    }
  }
}

}  // namespace
}  // namespace pelorin::server
