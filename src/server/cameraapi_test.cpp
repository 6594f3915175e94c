// The camera routes and the capture into a roll, in process through the
// whole route table, with scripted fake cameras and fake drivers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/testing/testutil.h"
#include "camera/camera.h"
#include "camera/fake.h"
#include "http/request.h"
#include "library/library.h"
#include "server/app.h"
#include "server/testing/apitest.h"
#include "server/testing/fakedrivers.h"

namespace pelorin::server {
namespace {

using namespace std::chrono_literals;
using apitest::errorBody;
using apitest::errorOf;
using apitest::FakeEnv;
using testing::FakeDrivers;
namespace json = base::json;
using NJ = nlohmann::json;
namespace fs = std::filesystem;

// Copies the characters one for one and adds no terminator, so "jpeg7" becomes five bytes and the
// sizes a test expects equal the length of its text.
std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// A JSON list of n zeros.
std::string zeros(int n) {
  // The first zero stands before the loop, which adds the other n - 1 with their commas: zeros(3)
  // gives "[0,0,0]". Callers pass n of 1 or more.
  std::string s = "[0";
  for (int i = 1; i < n; ++i) s += ",0";
  return s + "]";
}

// Builds one picture as the fake camera will hand it over. A stray is one that was already waiting
// in the camera: it must end up among the unsaved captures and not in the new frame. ev is the
// exposure offset that the library stores beside the file.
camera::File file(const std::string& name, const std::string& data, bool stray = false, double ev = 0) {
  camera::File f;
  f.Name = name;
  f.Data = bytes(data);
  f.EV = ev;
  f.Stray = stray;
  return f;
}

// An App with a fake Canon connected (none when withCamera is false) and
// one roll, "Roll".
struct Env {
  // Shared with the app, so a test can script failures and read the recorded calls while requests
  // run. It stays null when the Env is made without a camera.
  std::shared_ptr<camera::FakeCanon> cam;
  // Declared before env, so it is destroyed after the app that was given its seam.
  FakeDrivers drivers;
  std::unique_ptr<FakeEnv> env;

  // The camera, the drivers and the clock enter through Seams before the app is built. A test that
  // passes a clock declares it ahead of the Env, because the app holds only the pointer and the
  // clock must outlive it.
  explicit Env(bool withCamera = true, base::Clock* clock = nullptr) {
    if (withCamera) cam = std::make_shared<camera::FakeCanon>();
    Seams seams;
    seams.camera = cam;
    seams.drivers = drivers.seam();
    seams.clock = clock;
    env = std::make_unique<FakeEnv>("Roll", std::move(seams));
  }
  App& app() { return env->app(); }
  apitest::Fixture& fx() { return *env->fx; }
  const std::string& rollId() const { return env->rollId; }
  // Runs the whole request on the calling thread and returns when the handler is done. A test that
  // has to act while a request waits therefore calls this from a thread of its own.
  http::Recorder call(const std::string& method, const std::string& target, std::string body = {}) {
    return fx().call(method, target, std::move(body));
  }
  http::Recorder capture(const std::string& body) { return call("POST", "/api/camera/capture", body); }
};

// The payloads of the "capture" events a subscriber has received.
std::vector<std::string> captureEvents(const hub::Queue& q) {
  // Reading drains the queue, so a second call returns only the events that came since the first.
  // Events of other kinds are taken out as well and dropped.
  std::vector<std::string> out;
  while (auto f = q->tryPop()) {
    const std::string head = "event: capture\ndata: ";
    // Cuts the head and the two line ends that close an event. The head has 21 characters, so a
    // message of 30 characters yields 30 - 21 - 2 = 7, just the JSON.
    if (f->starts_with(head)) out.push_back(f->substr(head.size(), f->size() - head.size() - 2));
  }
  return out;
}

// The files of a folder by name, with their bytes.
std::map<std::string, std::string> folderFiles(const std::string& dir) {
  // The result is compared as a whole map, so an unexpected extra file fails a test just as a
  // missing or changed one does.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename()] = testutil::readFile(e.path());
  return out;
}

// The one folder under <library>/unsaved-captures.
std::string keptFolder(App& a) {
  // A missing parent folder gives an empty string, which callers check before they use the path.
  // More than one folder is reported as a failure here, but the first one found is still returned
  // so that the test can go on.
  std::vector<std::string> dirs;
  const std::string parent = a.Lib->Root + "/unsaved-captures";
  if (!fs::exists(parent)) return {};
  for (const auto& e : fs::directory_iterator(parent)) dirs.push_back(e.path());
  EXPECT_EQ(dirs.size(), 1u);
  return dirs.empty() ? std::string() : dirs.front();
}

// ----- Routes without a camera -----

TEST(CameraAPI, RoutesThatNeedACameraAnswer409) {
  // Most of these handlers get their 409 from needCam. The capture handler does not call it: its
  // 409 comes back as the status of CaptureFrame, after the body "{}" has been decoded.
  Env e(false);
  const std::pair<const char*, const char*> needing[] = {
      {"POST", "/api/camera/liveview"}, {"GET", "/api/camera/live"}, {"GET", "/api/camera/live.mjpg"},
      {"POST", "/api/camera/zoom"},     {"POST", "/api/camera/setting"}, {"POST", "/api/camera/focus"},
      {"POST", "/api/camera/af"},       {"GET", "/api/camera/debug"},    {"POST", "/api/camera/capture"},
  };
  for (auto [m, p] : needing) {
    SCOPED_TRACE(std::string(m) + " " + p);
    auto rec = e.call(m, p, "{}");
    EXPECT_EQ(rec.Code(), 409);
    EXPECT_EQ(rec.BodyText(), errorBody("camera not connected"));
  }
  // These work without a camera.
  EXPECT_EQ(e.call("GET", "/api/camera/devices").Code(), 200);
  // The focus region is kept in the app and not in the camera, so this handler never asks for one.
  EXPECT_EQ(e.call("POST", "/api/camera/roi", "{}").Code(), 200);
  EXPECT_EQ(e.call("POST", "/api/camera/connect", R"({"spec":"none"})").Code(), 200);
}

TEST(CameraAPI, Devices) {
  Env e(false);
  camera::USBDevice d;
  d.ID = "1-4";
  d.Name = "Canon Digital Camera";
  d.Manufacturer = "Canon Inc.";
  // The reply carries the ids in decimal: 0x04a9 is 4 * 256 + 169 = 1193, and 0x32f4 is 50 * 256 +
  // 244 = 13044.
  d.VendorID = 0x04a9;
  d.ProductID = 0x32f4;
  e.drivers.setDevices({d});
  auto rec = e.call("GET", "/api/camera/devices");
  EXPECT_EQ(rec.Code(), 200);
  EXPECT_EQ(rec.BodyText(),
            R"([{"ID":"1-4","Name":"Canon Digital Camera","Manufacturer":"Canon Inc.","VendorID":1193,"ProductID":13044}])"
            "\n");
  // An empty list must reach the client as [] and not as null, which is why the handler marshals
  // with NeverNull.
  e.drivers.setDevices({});
  EXPECT_EQ(e.call("GET", "/api/camera/devices").BodyText(), "[]\n");
  // A failed listing answers 500, unlike the 502 of a failed camera operation, since no camera is
  // involved yet.
  e.drivers.setDevices({}, base::Error("libusb: no access"));
  rec = e.call("GET", "/api/camera/devices");
  EXPECT_EQ(rec.Code(), 500);
  EXPECT_EQ(rec.BodyText(), errorBody("libusb: no access"));
}

// The handler keeps a connect error aside, stores and saves the spec, and only then answers. A
// body that is empty or does not decode leaves the spec empty, which becomes "auto". The "SPEC"
// case shows that keys match whatever their letter case.
TEST(CameraAPI, ConnectStoresTheSpecWhateverTheOutcome) {
  struct Case {
    std::string name, body, stored;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"empty body", "", "auto", 502, "fuji: camera not connected"},
      {"empty spec", R"({"spec":""})", "auto", 502, "fuji: camera not connected"},
      {"broken body", R"({"spec":)", "auto", 502, "fuji: camera not connected"},
      {"wrong type", R"({"spec":5})", "auto", 502, "fuji: camera not connected"},
      {"sony", R"({"SPEC":"sony"})", "sony", 502, "sony: camera not connected"},
      {"sim", R"({"spec":"sim"})", "sim", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new app for each case, so a spec stored by the case before cannot make this one pass.
    Env e(false);
    // Only "sim" is given a camera here; the other specs end in the error text of the table.
    e.drivers.answer("sim", [](const std::string&) { return testing::fakeCamera<camera::FakeSim>("Simulator"); });
    auto rec = e.call("POST", "/api/camera/connect", c.body);
    EXPECT_EQ(rec.Code(), c.status);
    if (c.status == 200) {
      EXPECT_NE(rec.BodyText().find("\"model\":\"Simulator\""), std::string::npos) << rec.BodyText();
    } else {
      EXPECT_EQ(errorOf(rec), c.error);
    }
    {
      // Cfg is shared with the handlers and guarded by cfgMu, so the test takes the same lock to
      // read it.
      std::lock_guard lock(e.app().cfgMu);
      EXPECT_EQ(e.app().Cfg.CameraSpec, c.stored);
    }
    // The file can be read at once, because the handler saves before it writes its reply.
    NJ saved = NJ::parse(testutil::readFile(e.fx().configPath()));
    EXPECT_EQ(saved["cameraSpec"].get<std::string>(), c.stored);
  }
}

TEST(CameraAPI, LiveViewSwitchesAndIsRememberedOnlyOnSuccess) {
  Env e;
  auto rec = e.call("POST", "/api/camera/liveview", R"({"on":true})");
  EXPECT_EQ(rec.Code(), 200);
  EXPECT_NE(rec.BodyText().find("\"liveView\":true"), std::string::npos) << rec.BodyText();
  // Fails just the next SetLiveView. The refused call is still recorded, so the list at the end
  // holds three calls, the middle one being the refusal.
  e.cam->FailNext("SetLiveView", base::Error("live view: PTP 0x2019"));
  rec = e.call("POST", "/api/camera/liveview", R"({"on":false})");
  EXPECT_EQ(rec.Code(), 502);
  EXPECT_EQ(rec.BodyText(), errorBody("live view: PTP 0x2019"));
  // A body that does not decode switches off.
  EXPECT_EQ(e.call("POST", "/api/camera/liveview", R"({"on":"yes"})").Code(), 200);
  EXPECT_EQ(e.cam->Calls(),
            (std::vector<std::string>{"SetLiveView true", "SetLiveView false", "SetLiveView false"}));
}

// wantLive follows the last successful request: a camera connected later
// gets live view switched on only while it is set.
TEST(CameraAPI, WantLiveFollowsTheLastSuccess) {
  Env e;
  auto next = std::make_shared<camera::FakeCamera>();
  // The lambda holds next by reference, and the test keeps its own pointer to read the second
  // camera's calls after the connect.
  e.drivers.answer("eos", [&](const std::string&) { return next; });
  EXPECT_EQ(e.call("POST", "/api/camera/liveview", R"({"on":true})").Code(), 200);
  e.cam->FailNext("SetLiveView", base::Error("refused"));
  EXPECT_EQ(e.call("POST", "/api/camera/liveview", R"({"on":false})").Code(), 502);
  EXPECT_EQ(e.call("POST", "/api/camera/connect", R"({"spec":"usb"})").Code(), 200);
  // The handler calls setWantLive only after SetLiveView has returned. The refused switch-off
  // therefore left the wish at true, and the new camera is switched on. Were the wish stored
  // before the call, this list would be empty.
  EXPECT_EQ(next->Calls(), (std::vector<std::string>{"SetLiveView true"}));
}

// ----- Long poll -----

TEST(CameraAPI, LiveFrameAnswersNewerFramesAtOnce) {
  Env e;
  // The frames get the sequence numbers 1 to 7. A request gets the newest one and not the next in
  // line, so after=5 is answered with frame 7 and never sees frame 6.
  for (int i = 1; i <= 7; ++i) e.cam->PushLiveFrame(bytes("jpeg" + std::to_string(i)));
  struct Case {
    std::string query;
    std::string seq;
  };
  // Every malformed, signed or overflowing "after" counts as 0.
  const Case cases[] = {
      {"?after=5", "7"},  {"", "7"},          {"?after=", "7"},   {"?after=-1", "7"},
      {"?after=+5", "7"}, {"?after=5x", "7"}, {"?after=0x9", "7"}, {"?after=18446744073709551616", "7"},
      {"?after=6", "7"},  {"?after=%205", "7"},
  };
  // Reading a bad value as 0 is what makes these requests answer at once. If "-1" wrapped round,
  // or 18446744073709551616 (2^64, one more than fits) were cut to the largest value, frame 7
  // would not count as newer and the request would wait.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto rec = e.call("GET", "/api/camera/live" + c.query);
    EXPECT_EQ(rec.Code(), 200);
    EXPECT_EQ(rec.BodyText(), "jpeg7");
    EXPECT_EQ(rec.SentHeader().Get("Content-Type"), "image/jpeg");
    EXPECT_EQ(rec.SentHeader().Get("Cache-Control"), "no-store");
    EXPECT_EQ(rec.SentHeader().Get("X-Seq"), c.seq);
  }
  // The Viewer of each request must have counted itself down again by the time the reply is back.
  EXPECT_EQ(e.app().liveState().viewers, 0);
}

TEST(CameraAPI, LiveFrameWaitsThenAnswers204) {
  // Time moves only when the test advances it, so the three-second wait takes no real time and its
  // end can be checked to the millisecond.
  base::FakeClock clock;
  Env e(true, &clock);
  e.cam->PushLiveFrame(bytes("one"));
  // The largest "after" still waits: it is parsed, not cut.
  for (const std::string after : {"1", "18446744073709551615"}) {
    SCOPED_TRACE(after);
    http::Recorder rec;
    // The request blocks until the clock is advanced, so it needs a thread; rec is read only after
    // the join.
    std::thread t([&] { rec = e.call("GET", "/api/camera/live?after=" + after); });
    ASSERT_TRUE(testutil::eventually([&] { return e.app().liveState().viewers == 1; }));
    // The handler sets its deadline before it calls LiveFrame, so a recorded call proves that the
    // deadline exists. Advancing the clock earlier could start the three seconds from the later
    // time, and the request would never end. The comparison is exact, so the call of the first
    // round is not taken for that of the second.
    ASSERT_TRUE(testutil::eventually([&] {
      for (const auto& c : e.cam->Calls()) {
        if (c == "LiveFrame " + after) return true;
      }
      return false;
    }));
    clock.Advance(2999ms);
    EXPECT_EQ(e.app().liveState().viewers, 1) << "still waiting";
    // 2999 ms + 1 ms is exactly the 3 s limit: the request must still be open just before it and
    // finished on it.
    clock.Advance(1ms);
    t.join();
    EXPECT_EQ(rec.Code(), 204);
    EXPECT_EQ(rec.BodyText(), "");
    // The image headers are set only once there is a JPEG, so a 204 carries none of them.
    EXPECT_EQ(rec.SentHeader().Get("Content-Type"), "");
    EXPECT_EQ(e.app().liveState().viewers, 0);
  }
  // A frame that comes while the request waits is answered.
  http::Recorder rec;
  std::thread t([&] { rec = e.call("GET", "/api/camera/live?after=1"); });
  // The loop above left two recorded calls, so the third is this request. The frame pushed next
  // gets number 2, which is newer than the 1 asked for.
  ASSERT_TRUE(testutil::eventually([&] { return e.cam->Calls().size() == 3; }));
  e.cam->PushLiveFrame(bytes("two"));
  t.join();
  EXPECT_EQ(rec.Code(), 200);
  EXPECT_EQ(rec.BodyText(), "two");
  EXPECT_EQ(rec.SentHeader().Get("X-Seq"), "2");
}

// ----- MJPEG -----

// A streaming reply: keeps what was written, counts flushes, and can hold
// the writer inside a write of the JPEG bytes.
class StreamReply final : public http::Reply {
 public:
  http::Headers& Header() override { return header_; }
  // The first status wins; a later one is ignored.
  void WriteHeader(int status) override {
    std::lock_guard lock(mu_);
    if (!status_) status_ = status;
  }
  // Counts the write before it may block, so waitHeld can see that the n-th write has been reached
  // while none of its bytes are in the body yet. A write without an earlier status sets 200.
  bool Write(std::string_view b) override {
    std::unique_lock lock(mu_);
    if (!status_) status_ = 200;
    ++writes_;
    cv_.notify_all();
    // The wait gives up the lock, so the test thread can still push frames, read the body and call
    // release. With holdAt_ at 0 it passes straight through.
    cv_.wait(lock, [&] { return !holdAt_ || writes_ != holdAt_; });
    // From the n-th write on each one fails and adds nothing to the body, as with a connection
    // that stays closed.
    if (failAt_ && writes_ >= failAt_) return false;
    body_.append(b);
    return true;
  }
  bool Flushable() const override { return true; }
  // The stream flushes once after each complete part, so the number of flushes is the number of
  // whole parts sent.
  bool Flush() override {
    std::lock_guard lock(mu_);
    ++flushes_;
    cv_.notify_all();
    return true;
  }
  bool HeadersSent() const override { return status_ != 0; }
  int Status() const override { return status_; }

  // Holds the n-th write until release; waits until it is reached.
  void holdAt(int n) {
    std::lock_guard lock(mu_);
    holdAt_ = n;
  }
  void waitHeld() {
    std::unique_lock lock(mu_);
    // Testing for equality is enough: the writer is blocked at that count and cannot run past it
    // before release.
    cv_.wait(lock, [&] { return writes_ == holdAt_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    holdAt_ = 0;
    cv_.notify_all();
  }
  void failAt(int n) {
    std::lock_guard lock(mu_);
    failAt_ = n;
  }
  void waitFlushes(int n) {
    std::unique_lock lock(mu_);
    // Uses "at least", since the stream may have sent another part before this thread wakes.
    cv_.wait(lock, [&] { return flushes_ >= n; });
  }
  std::string body() {
    std::lock_guard lock(mu_);
    return body_;
  }
  int flushes() {
    std::lock_guard lock(mu_);
    return flushes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  http::Headers header_;
  int status_ = 0;
  // Writes are numbered from 1, and 0 turns holdAt_ and failAt_ off. The stream makes three writes
  // for a part, namely the part header, the JPEG and the closing line end, so write 2 is the first
  // JPEG and write 5 the second.
  int writes_ = 0, flushes_ = 0, holdAt_ = 0, failAt_ = 0;
  std::string body_;
};

std::string part(const std::string& jpeg) {
  // Content-Length counts only the JPEG, not the line end after it: part("first") says 5.
  return "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg.size()) + "\r\n\r\n" +
         jpeg + "\r\n";
}

// Runs GET /api/camera/live.mjpg through the route table on a thread of
// its own until cancel. setup prepares the reply before the stream starts.
struct Stream {
  // The reply and the request are members because the thread uses them in place for as long as the
  // stream runs. A Stream is declared after its Env, so it is stopped before the app goes away.
  StreamReply w;
  http::Request req;
  base::CancelFunc cancel;
  std::thread t;
  explicit Stream(Env& e, const std::function<void(StreamReply&)>& setup = {}) {
    // Must run before the thread starts, or the stream could pass the write that is to be held or
    // to fail.
    if (setup) setup(w);
    req.method = "GET";
    http::SetTarget(req, "/api/camera/live.mjpg");
    req.host = "127.0.0.1:8642";
    req.header.Set("Host", req.host);
    // The handler passes this context to LiveFrame, so cancelling it is what ends a stream that is
    // waiting for a frame.
    auto [ctx, c] = base::WithCancel(base::Background());
    req.ctx = ctx;
    cancel = c;
    t = std::thread([&e, this] { e.fx().h(w, req); });
  }
  ~Stream() {
    // Cancel comes before the join, since the stream has no end of its own and the join would wait
    // for ever. A test may have joined already, hence the check.
    cancel();
    if (t.joinable()) t.join();
  }
};

TEST(CameraAPI, MJPEGSendsOnlyTheNewestFrame) {
  Env e;
  e.cam->PushLiveFrame(bytes("first"));
  Stream s(e, [](StreamReply& w) { w.holdAt(2); });  // the first part's JPEG bytes
  // From here on the stream has taken frame 1 and is stuck in writing it. The three pushes below
  // become frames 2 to 4, and the next LiveFrame asks for anything after 1 and gets 4.
  s.w.waitHeld();
  EXPECT_EQ(e.app().liveState().viewers, 1);
  // Frames made while a part is being written are skipped.
  e.cam->PushLiveFrame(bytes("second"));
  e.cam->PushLiveFrame(bytes("third"));
  e.cam->PushLiveFrame(bytes("fourth"));
  s.w.release();
  // The second flush comes after the last write of the second part, so the body is complete when
  // it is compared.
  s.w.waitFlushes(2);
  EXPECT_EQ(s.w.body(), part("first") + part("fourth"));
  EXPECT_EQ(s.w.Status(), 200);
  EXPECT_EQ(s.w.Header().Get("Content-Type"), "multipart/x-mixed-replace; boundary=frame");
  e.cam->PushLiveFrame(bytes("fifth"));
  s.w.waitFlushes(3);
  EXPECT_EQ(s.w.body(), part("first") + part("fourth") + part("fifth"));
  s.cancel();
  // The join must come before the check below, because the viewer is counted down only when the
  // handler returns.
  s.t.join();
  EXPECT_EQ(e.app().liveState().viewers, 0);
}

TEST(CameraAPI, MJPEGEndsWhenTheClientIsGone) {
  Env e;
  e.cam->PushLiveFrame(bytes("a"));
  Stream s(e, [](StreamReply& w) { w.failAt(2); });  // the JPEG cannot be written
  // Joins without cancelling: the failed write alone has to end the handler.
  s.t.join();
  // The part header was written, but the handler returned at the JPEG and never reached its flush.
  EXPECT_EQ(s.w.flushes(), 0);
  EXPECT_EQ(e.app().liveState().viewers, 0);
}

// ----- Zoom, settings, focus, autofocus, focus region, debug -----

TEST(CameraAPI, ZoomResetsThePeakOnlyOnSuccess) {
  Env e;
  // Any value other than 0 will do; it shows whether the peak was reset.
  e.app().setFocusPeak(7);
  e.cam->FailNext("SetZoom", base::Error("zoom refused"));
  auto rec = e.call("POST", "/api/camera/zoom", R"({"level":5,"x":0.25,"y":0.75})");
  EXPECT_EQ(rec.Code(), 502);
  EXPECT_EQ(rec.BodyText(), errorBody("zoom refused"));
  // SetZoom and the reset run in one operation, in that order, so the error thrown by the first
  // skips the second.
  EXPECT_EQ(e.app().liveState().peak, 7);
  rec = e.call("POST", "/api/camera/zoom", R"({"level":5,"x":0.25,"y":0.75})");
  EXPECT_EQ(rec.BodyText(), "{\"ok\":true}\n");
  EXPECT_EQ(e.app().liveState().peak, 0);
  // One field of the wrong type discards the whole body. The valid x of 0.5 is lost too, and the
  // camera is asked for "0 0 0".
  e.call("POST", "/api/camera/zoom", R"({"level":"ten","x":0.5})");
  EXPECT_EQ(e.cam->Calls(), (std::vector<std::string>{"SetZoom 5 0.25 0.75", "SetZoom 5 0.25 0.75", "SetZoom 0 0 0"}));
}

TEST(CameraAPI, SettingAndFocusPassThrough) {
  Env e;
  // 4294967295 is the largest value a uint32_t holds, so it must arrive without being cut or
  // turned negative.
  EXPECT_EQ(e.call("POST", "/api/camera/setting", R"({"name":"tv","value":4294967295})").Code(), 200);
  EXPECT_EQ(e.call("POST", "/api/camera/focus", R"({"steps":-3})").Code(), 200);
  e.call("POST", "/api/camera/setting", R"({"name":"iso","value":-1})");  // wrong type: zeros
  e.call("POST", "/api/camera/focus", "");
  // The -1 does not fit the unsigned field, so the name "iso" is dropped with it; the two spaces
  // in "SetSetting  0" stand round an empty name.
  EXPECT_EQ(e.cam->Calls(),
            (std::vector<std::string>{"SetSetting tv 4294967295", "Focus -3", "SetSetting  0", "Focus 0"}));
  e.cam->FailNext("SetSetting", base::Error("unknown setting \"x\""));
  auto rec = e.call("POST", "/api/camera/setting", R"({"name":"x","value":1})");
  EXPECT_EQ(rec.Code(), 502);
  EXPECT_EQ(rec.BodyText(), errorBody("unknown setting \"x\""));
  e.cam->FailNext("Focus", base::Error("focus: busy"));
  EXPECT_EQ(e.call("POST", "/api/camera/focus", R"({"steps":1})").Code(), 502);
}

TEST(CameraAPI, AutofocusErrorsThatAskTheUserToActAre409) {
  struct Case {
    std::string name;
    std::optional<base::Error> err;
    int status;
  };
  // The handler tells the errors apart by identity and not by text. A wrapped ErrNoAFLock still
  // matches and gives 409, while a new error with the very words of ErrManualFocus gives 502.
  const Case cases[] = {
      {"locked", std::nullopt, 200},
      {"manual focus", camera::ErrManualFocus, 409},
      {"no lock, wrapped", base::Errorf("af: %w", camera::ErrNoAFLock), 409},
      {"manual focus text only", base::Error(camera::ErrManualFocus.what()), 502},
      {"transport", base::Error("ptp: transaction timed out"), 502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    if (c.err) e.cam->FailNext("AutoFocus", *c.err);
    auto rec = e.call("POST", "/api/camera/af");
    EXPECT_EQ(rec.Code(), c.status);
    EXPECT_EQ(rec.BodyText(), c.err ? errorBody(c.err->what()) : "{\"ok\":true}\n");
  }
}

TEST(CameraAPI, FocusRegionWorksWithoutACamera) {
  Env e(false);
  // A new region makes the old peak meaningless, so setting one must bring this back to 0.
  e.app().setFocusPeak(3);
  EXPECT_EQ(e.call("POST", "/api/camera/roi", R"({"x":0.1,"Y":0.2,"w":0.3,"H":0.4})").Code(), 200);
  EXPECT_EQ(e.app().liveState().roi, (imgproc::Rect{0.1, 0.2, 0.3, 0.4}));
  EXPECT_EQ(e.app().liveState().peak, 0);
  for (const std::string body : {"", "{}", R"({"x":"left","w":0.5})"}) {
    SCOPED_TRACE(body);
    // Each round first sets a real region. Without this the region could be empty from the round
    // before, and the check would prove nothing.
    e.call("POST", "/api/camera/roi", R"({"x":0.1,"Y":0.2,"w":0.3,"H":0.4})");
    EXPECT_EQ(e.call("POST", "/api/camera/roi", body).Code(), 200);
    EXPECT_EQ(e.app().liveState().roi, imgproc::Rect{}) << "the whole picture";
  }
}

TEST(CameraAPI, DebugLines) {
  Env e;
  EXPECT_EQ(e.call("GET", "/api/camera/debug").BodyText(), "[]\n");
  // The byte 0xff is not valid UTF-8 and cannot stand in JSON, so it has to come out as the
  // replacement character U+FFFD while the rest of the line is kept.
  e.cam->SetDebugEvents({"OpenSession OK", "bad \xff byte"});
  EXPECT_EQ(e.call("GET", "/api/camera/debug").BodyText(), "[\"OpenSession OK\",\"bad \\ufffd byte\"]\n");
}

// ----- Capture -----

// The checks run in order: camera, exposures, roll.
TEST(Capture, RefusalsInOrder) {
  struct Case {
    std::string name;
    bool camera;
    std::string body;
    int status;
    std::string error;
  };
  // The expected text is taken from the decoder itself, so the test checks that the message is
  // passed on and does not fix its wording.
  std::string decodeError;
  {
    camera::CaptureRequest r;
    decodeError = testutil::errorText([&] { json::Unmarshal(R"({"frames":"many"})", r); });
  }
  // This body is wrong in two ways, with 40 exposures and an unknown roll. The error that comes
  // back shows which check ran first, and without a camera it must be neither of the two.
  const std::string many = R"({"mode":"single","frames":40,"rollId":"nope"})";
  const Case cases[] = {
      {"no camera first", false, many, 409, "camera not connected"},
      {"too many frames before the roll", true, many, 400, "at most 32 exposures per frame"},
      {"33 stops before the roll", true, R"({"mode":"single","hdrStops":)" + zeros(33) + R"(,"rollId":"nope"})", 400,
       "at most 32 exposures per frame"},
      {"unknown roll", true, R"({"mode":"single","frames":32,"rollId":"nope"})", 400, "choose or create a roll first"},
      {"empty roll id", true, R"({"mode":"single"})", 400, "choose or create a roll first"},
      {"wrong type", true, R"({"frames":"many"})", 400, decodeError},
      {"not an object", true, "[1]", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env e(c.camera);
    // Subscribed before the request, so an event sent by a refused capture could not be missed.
    auto q = e.app().Hub().subscribe();
    auto rec = e.capture(c.body);
    EXPECT_EQ(rec.Code(), c.status);
    // An empty error in the table means that only the status is checked.
    if (!c.error.empty()) {
      EXPECT_EQ(errorOf(rec), c.error);
    }
    EXPECT_TRUE(captureEvents(q).empty()) << "no event";
    if (e.cam) {
      EXPECT_TRUE(e.cam->Calls().empty()) << "nothing exposed";
    }
    e.app().Hub().unsubscribe(q);
  }
}

TEST(Capture, ExposureLimits) {
  const std::string stops33 = zeros(33), stops32 = zeros(32);
  // A million stops within the 8 MiB body are refused by the count.
  const std::string million = zeros(1'000'000);
  struct Case {
    std::string name, fields;
    int status;
  };
  // The limit of 32 is inclusive and covers both the frame count and the list of stops. The list
  // is counted in single and average mode as well, not only in hdr.
  const Case cases[] = {
      {"32 frames", R"("mode":"average","frames":32)", 200},
      {"33 frames", R"("mode":"average","frames":33)", 400},
      {"32 stops", R"("mode":"hdr","hdrStops":)" + stops32, 200},
      {"33 stops in hdr", R"("mode":"hdr","hdrStops":)" + stops33, 400},
      {"33 stops in single", R"("mode":"single","hdrStops":)" + stops33, 400},
      {"33 stops in average", R"("mode":"average","hdrStops":)" + stops33, 400},
      {"a million stops", R"("mode":"hdr","hdrStops":)" + million, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    // The accepted cases need a picture to save; a capture that returns no file would answer 502.
    e.cam->SetFiles({file("IMG_1.CR3", "raw")});
    auto rec = e.capture("{" + c.fields + ",\"rollId\":\"" + e.rollId() + "\"}");
    EXPECT_EQ(rec.Code(), c.status) << rec.BodyText();
    if (c.status == 400) {
      EXPECT_EQ(errorOf(rec), "at most 32 exposures per frame");
    }
  }
}

struct HighResCase {
  std::string name;
  std::string mode;
  bool highRes;
  std::vector<std::string> names;
  // The mode expected in the reply and in the library, which can differ from the mode asked for.
  std::string label;
  bool warns;
};

// High-Res counts as asked for in mode "highres", or in "hdr" with the flag; "single" and
// "average" ignore the flag. One file with the extension cr3, in either letter case, is the sign
// of a normal shot, as with A.CR3 beside B.JPG. The label then falls back to "single" or "hdr" and
// the warning is added.
TEST(Capture, HighResCheckAndModeLabel) {
  const std::string warning =
      "High-Res didn't engage — the camera took a normal 45 MP shot (High-Res is refused in Bulb, with bracketing, "
      "multi-shot NR, HDR mode or HDR PQ).";
  const HighResCase cases[] = {
      {"highres answered with a normal shot", "highres", false, {"IMG_1.CR3", "IMG_1.JPG"}, "single", true},
      {"highres engaged", "highres", false, {"IMG_1.JPG"}, "highres", false},
      {"lower-case cr3", "highres", false, {"img_1.cr3"}, "single", true},
      {"a slash after the dot is no extension", "highres", false, {"DCIM.cr3/IMG_1"}, "highres", false},
      {"hdr with highRes engaged", "hdr", true, {"A.JPG", "B.JPG"}, "hdr-highres", false},
      {"hdr with highRes, normal shot", "hdr", true, {"A.CR3", "B.JPG"}, "hdr", true},
      {"hdr without highRes", "hdr", false, {"A.CR3"}, "hdr", false},
      {"average ignores highRes", "average", true, {"A.CR3"}, "average", false},
      {"single with highRes", "single", true, {"A.CR3"}, "single", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    std::vector<camera::File> files;
    for (const auto& n : c.names) files.push_back(file(n, "data of " + n));
    e.cam->SetFiles(files);
    auto rec = e.capture(R"({"mode":")" + c.mode + R"(","highRes":)" + (c.highRes ? "true" : "false") +
                         R"(,"rollId":")" + e.rollId() + "\"}");
    ASSERT_EQ(rec.Code(), 200) << rec.BodyText();
    NJ v = NJ::parse(rec.BodyText());
    EXPECT_EQ(v["mode"].get<std::string>(), c.label);
    // The stored frame must carry the corrected label too, not only the reply.
    EXPECT_EQ(e.app().Lib->Frame(v["id"].get<std::string>())->mode, c.label);
    if (c.warns) {
      EXPECT_EQ(v["warning"].get<std::string>(), warning);
    } else {
      EXPECT_FALSE(v.contains("warning")) << rec.BodyText();
    }
  }
}

TEST(Capture, WarningsJoinedAndReplyShape) {
  Env e;
  e.cam->SetFiles({file("IMG_1.CR3", "raw bytes", false, -2), file("IMG_2.CR3", "raw two", false, 2)});
  e.cam->SetWarnings({"a", "b"});
  auto rec = e.capture(R"({"mode":"hdr","hdrStops":[-2,2],"rollId":")" + e.rollId() + "\"}");
  ASSERT_EQ(rec.Code(), 200) << rec.BodyText();
  // The roll was empty before, so the first frame is the one just taken. It is copied out while
  // the returned list still exists.
  auto frame = *e.app().Lib->Frames(e.rollId(), false, 0, "", "").begin();
  // The frame's own keys at the top level, then "warning".
  std::string want = json::Marshal(frame);
  // Takes off the closing brace, as captureReply does, so that the warning can be added inside the
  // object. The two warnings "a" and "b" come out joined by a space.
  want.pop_back();
  EXPECT_EQ(rec.BodyText(), want + ",\"warning\":\"a b\"}\n");
  ASSERT_EQ(frame.files.size(), 2u);
  EXPECT_EQ(frame.files[0].ev, -2);
  EXPECT_EQ(frame.files[1].ev, 2);
  EXPECT_EQ(testutil::readFile(e.app().Lib->RollDir(e.rollId()) + "/raw/" + frame.files[0].name), "raw bytes");
  // Taken: the next capture has none.
  rec = e.capture(R"({"mode":"single","rollId":")" + e.rollId() + "\"}");
  EXPECT_EQ(rec.BodyText().find("warning"), std::string::npos);
}

TEST(Capture, EventsOfSuccessAndOfACameraFailure) {
  Env e;
  e.cam->SetFiles({file("IMG_1.JPG", "jpeg")});
  auto q = e.app().Hub().subscribe();
  auto rec = e.capture(R"({"mode":"average","rollId":")" + e.rollId() + "\"}");
  ASSERT_EQ(rec.Code(), 200);
  const std::string id = NJ::parse(rec.BodyText())["id"].get<std::string>();
  EXPECT_EQ(captureEvents(q), (std::vector<std::string>{R"({"state":"exposing","mode":"average"})",
                                                         R"({"state":"saved","id":")" + id + "\"}"}));
  // The event queue was emptied by the check above, so the next list shows only what this failing
  // capture sends.
  e.cam->FailNext("Capture", base::Error("camera busy"));
  rec = e.capture(R"({"mode":"hdr","rollId":")" + e.rollId() + "\"}");
  EXPECT_EQ(rec.Code(), 502);
  EXPECT_EQ(rec.BodyText(), errorBody("camera busy"));
  EXPECT_EQ(captureEvents(q), (std::vector<std::string>{R"({"state":"exposing","mode":"hdr"})",
                                                         R"({"state":"error","error":"camera busy"})"}));
  // Still the one frame of the first capture: the failure added none.
  EXPECT_EQ(e.app().Lib->Frames(e.rollId(), false, 0, "", "").size(), 1u);
  e.app().Hub().unsubscribe(q);
}

// Two captures at once: the second exposes only after the first was saved.
TEST(Capture, CapturesAreSerialised) {
  Env e;
  e.cam->SetFiles({file("IMG_1.JPG", "jpeg")});
  auto q = e.app().Hub().subscribe();
  // Makes Capture block inside the fake camera, so the first request keeps the capture lock for as
  // long as the test needs.
  e.cam->HoldCaptures();
  http::Recorder r1, r2;
  const std::string body = R"({"mode":"single","rollId":")" + e.rollId() + "\"}";
  std::thread t1([&] { r1 = e.capture(body); });
  ASSERT_TRUE(testutil::eventually([&] { return e.cam->Waiting() == 1; }));
  std::thread t2([&] { r2 = e.capture(body); });
  // The second one waits for the lock, not for the camera.
  std::this_thread::sleep_for(100ms);
  // If both requests could reach the camera together, two captures would be waiting here.
  EXPECT_EQ(e.cam->Waiting(), 1);
  e.cam->ReleaseCaptures();
  t1.join();
  t2.join();
  EXPECT_EQ(r1.Code(), 200);
  EXPECT_EQ(r2.Code(), 200);
  auto ev = captureEvents(q);
  // The order matters as well as the number: overlapping captures would send "exposing" twice
  // before the first "saved".
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_NE(ev[0].find("exposing"), std::string::npos);
  EXPECT_NE(ev[1].find("saved"), std::string::npos);
  EXPECT_NE(ev[2].find("exposing"), std::string::npos);
  EXPECT_NE(ev[3].find("saved"), std::string::npos);
  e.app().Hub().unsubscribe(q);
}

// A roll deleted while a capture waited for the lock: nothing is exposed.
TEST(Capture, RollGoneWhileWaitingMeansNoExposure) {
  Env e;
  e.cam->SetFiles({file("IMG_1.JPG", "jpeg")});
  library::Roll other;
  other.name = "Other";
  // The returned roll replaces the local one, because its id is needed for the second request.
  other = e.app().Lib->CreateRoll(other);
  e.cam->HoldCaptures();
  http::Recorder r1, r2;
  std::thread t1([&] { r1 = e.capture(R"({"mode":"single","rollId":")" + e.rollId() + "\"}"); });
  ASSERT_TRUE(testutil::eventually([&] { return e.cam->Waiting() == 1; }));
  std::thread t2([&] { r2 = e.capture(R"({"mode":"single","rollId":")" + other.id + "\"}"); });
  std::this_thread::sleep_for(100ms);  // let the second request reach the lock
  // The second request may have found its roll before it began to wait, so the roll has to be
  // looked up again once the lock is held.
  e.app().Lib->DeleteRoll(other.id);
  e.cam->ReleaseCaptures();
  t1.join();
  t2.join();
  EXPECT_EQ(r1.Code(), 200);
  EXPECT_EQ(r2.Code(), 400);
  EXPECT_EQ(errorOf(r2), "choose or create a roll first");
  // Only the first request reached the camera.
  EXPECT_EQ(e.cam->Calls(), (std::vector<std::string>{"Capture single"}));
}

// ----- Pictures that cannot join a frame are kept -----

// Sets the library's AddFrame to fail while alive.
struct FailingAddFrame {
  explicit FailingAddFrame(const std::string& text) {
    // The hook is global to the library and outlives the constructor's argument, so the text is
    // captured by value.
    library::beforeAddFrame = [text](const std::string&) { throw base::Error(text); };
  }
  // Without the reset, AddFrame would go on failing in every later test of the same process.
  ~FailingAddFrame() { library::beforeAddFrame = nullptr; }
};

TEST(UnsavedCaptures, LibraryFailureKeepsThePictures) {
  base::FakeClock clock;
  Env e(true, &clock);
  e.cam->SetFiles({file("IMG_0001.CR3", "first raw"), file("IMG_0002.CR3", "second raw")});
  auto q = e.app().Hub().subscribe();
  http::Recorder rec;
  {
    // The block limits the fault to this one capture; the hook is gone before the library is read
    // again.
    FailingAddFrame fault("write rolls/x/raw/0001.cr3: no space left on device");
    rec = e.capture(R"({"mode":"hdr","rollId":")" + e.rollId() + "\"}");
  }
  const std::string dir = keptFolder(e.app());
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(fs::path(dir).filename().string(), "20060102-150405") << "named by the injected clock";
  EXPECT_EQ(rec.Code(), 500);
  const std::string text = "write rolls/x/raw/0001.cr3: no space left on device; the pictures were kept in " + dir;
  EXPECT_EQ(rec.BodyText(), errorBody(text));
  EXPECT_EQ(folderFiles(dir), (std::map<std::string, std::string>{{"IMG_0001.CR3", "first raw"},
                                                                    {"IMG_0002.CR3", "second raw"}}));
  // The event carries the same text as the reply. It is marshalled here so that the characters
  // JSON must escape compare equal.
  EXPECT_EQ(captureEvents(q).back(), R"({"state":"error","error":)" + json::Marshal(text) + "}");
  EXPECT_TRUE(e.app().Lib->Frames(e.rollId(), false, 0, "", "").empty());
  e.app().Hub().unsubscribe(q);
}

TEST(UnsavedCaptures, PartialCaptureKeepsWhatWasTaken) {
  Env e;
  // The camera fails on the third of three stops and hands over the two pictures it already has
  // along with the error.
  e.cam->FailCaptureWith(base::Error("PTP 0x2019 device busy"),
                         {file("IMG_0001.CR3", "minus two"), file("IMG_0002.CR3", "zero")});
  auto q = e.app().Hub().subscribe();
  auto rec = e.capture(R"({"mode":"hdr","hdrStops":[-2,0,2],"rollId":")" + e.rollId() + "\"}");
  const std::string dir = keptFolder(e.app());
  ASSERT_FALSE(dir.empty());
  // A camera failure answers 502 and speaks of pictures "already taken", while a library failure
  // after a full capture answers 500.
  const std::string text = "PTP 0x2019 device busy; the pictures already taken were kept in " + dir;
  EXPECT_EQ(rec.Code(), 502);
  EXPECT_EQ(rec.BodyText(), errorBody(text));
  EXPECT_EQ(folderFiles(dir),
            (std::map<std::string, std::string>{{"IMG_0001.CR3", "minus two"}, {"IMG_0002.CR3", "zero"}}));
  auto ev = captureEvents(q);
  ASSERT_EQ(ev.size(), 2u) << "exposing, error";
  EXPECT_EQ(ev[1], R"({"state":"error","error":)" + json::Marshal(text) + "}");
  EXPECT_TRUE(e.app().Lib->Frames(e.rollId(), false, 0, "", "").empty());
  e.app().Hub().unsubscribe(q);

  // A failure with no pictures answers the camera's text unchanged.
  e.cam->FailCaptureWith(base::Error("PTP 0x2019 device busy"), {});
  rec = e.capture(R"({"mode":"hdr","rollId":")" + e.rollId() + "\"}");
  EXPECT_EQ(rec.BodyText(), errorBody("PTP 0x2019 device busy"));
}

TEST(UnsavedCaptures, StraysAreKeptApartFromTheFrame) {
  Env e;
  // The strays come first, so the capture has to go by their mark and not by position to find its
  // own picture.
  e.cam->SetFiles({file("DSC00001.ARW", "stray one", true), file("DSC00002.ARW", "stray two", true),
                   file("DSC00003.ARW", "own")});
  auto rec = e.capture(R"({"mode":"single","rollId":")" + e.rollId() + "\"}");
  ASSERT_EQ(rec.Code(), 200) << rec.BodyText();
  const std::string dir = keptFolder(e.app());
  NJ v = NJ::parse(rec.BodyText());
  // Strays do not make the capture fail: the reply is still 200, and the warning tells the user
  // where they went.
  EXPECT_EQ(v["warning"].get<std::string>(), "2 picture(s) found waiting in the camera were kept in " + dir);
  EXPECT_EQ(folderFiles(dir), (std::map<std::string, std::string>{{"DSC00001.ARW", "stray one"},
                                                                    {"DSC00002.ARW", "stray two"}}));
  auto frame = e.app().Lib->Frame(v["id"].get<std::string>());
  ASSERT_EQ(frame->files.size(), 1u);
  EXPECT_EQ(testutil::readFile(e.app().Lib->RollDir(e.rollId()) + "/raw/" + frame->files[0].name), "own");
}

TEST(UnsavedCaptures, NoOwnPictureMakesNoFrame) {
  struct Case {
    const char* name;
    std::vector<camera::File> files;
    bool kept;
  };
  const Case cases[] = {
      {"nothing at all", {}, false},
      {"strays only", {file("DSC00001.ARW", "stray one", true), file("DSC00002.ARW", "stray two", true)}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    e.cam->SetFiles(c.files);
    auto q = e.app().Hub().subscribe();
    auto rec = e.capture(R"({"mode":"single","rollId":")" + e.rollId() + "\"}");
    EXPECT_EQ(rec.Code(), 502);
    // The error when no picture belongs to the capture. If strays were kept, their message follows
    // after "; ", so one text tells of both.
    std::string text = "the camera returned no file";
    if (c.kept) {
      const std::string dir = keptFolder(e.app());
      ASSERT_FALSE(dir.empty());
      text += "; 2 picture(s) found waiting in the camera were kept in " + dir;
      EXPECT_EQ(folderFiles(dir), (std::map<std::string, std::string>{{"DSC00001.ARW", "stray one"},
                                                                        {"DSC00002.ARW", "stray two"}}));
    }
    EXPECT_EQ(rec.BodyText(), errorBody(text));
    EXPECT_EQ(captureEvents(q).back(), R"({"state":"error","error":)" + json::Marshal(text) + "}");
    EXPECT_TRUE(e.app().Lib->Frames(e.rollId(), false, 0, "", "").empty());
    e.app().Hub().unsubscribe(q);
  }
}

TEST(UnsavedCaptures, SameNamesNeverOverwrite) {
  Env e;
  // The folder part of the stray's name is dropped, so all three files want to be IMG_0001.CR3.
  // The first keeps the name and the others get -2 and -3 before the extension.
  e.cam->SetFiles({file("DCIM/100/IMG_0001.CR3", "the stray", true), file("IMG_0001.CR3", "the new one"),
                   file("IMG_0001.CR3", "a third")});
  http::Recorder rec;
  {
    // With AddFrame failing, the capture's own pictures go to the same folder as the stray, which
    // is what makes the names collide.
    FailingAddFrame fault("disk full");
    rec = e.capture(R"({"mode":"single","rollId":")" + e.rollId() + "\"}");
  }
  const std::string dir = keptFolder(e.app());
  EXPECT_EQ(rec.BodyText(), errorBody("disk full; the pictures were kept in " + dir));
  EXPECT_EQ(folderFiles(dir), (std::map<std::string, std::string>{{"IMG_0001.CR3", "the stray"},
                                                                    {"IMG_0001-2.CR3", "the new one"},
                                                                    {"IMG_0001-3.CR3", "a third"}}));
}

TEST(UnsavedCaptures, CameraNamesNeverChooseAPath) {
  struct Case {
    std::string cameraName, kept;
  };
  // Only the part after the last slash or backslash counts; leading dots and unsuitable characters
  // are removed, so "a b\tc*?.JPG" becomes "abc.JPG". If nothing is left, the name is "file-" and
  // the position counted from 1: ".." is second and becomes "file-2", the two invalid bytes are
  // seventh and become "file-7".
  const Case cases[] = {
      {"../../etc/passwd", "passwd"}, {"..", "file-2"},           {"", "file-3"},
      {".hidden", "hidden"},          {"a b\tc*?.JPG", "abc.JPG"}, {"C:\\DCIM\\IMG_1.JPG", "IMG_1.JPG"},
      {"\xff\xfe", "file-7"},         {"...cr3", "cr3"},           {"photo", "photo"},
      {"photo", "photo-2"},
  };
  std::vector<camera::File> files;
  // The contents carry the index, so each kept file can be traced to the camera name it came from.
  for (size_t i = 0; i < std::size(cases); ++i) files.push_back(file(cases[i].cameraName, "n" + std::to_string(i)));
  Env e;
  const std::string dir = e.app().keepUnsaved(files);
  EXPECT_EQ(fs::path(dir).parent_path(), fs::path(e.app().Lib->Root) / "unsaved-captures");
  auto got = folderFiles(dir);
  // As many files as were passed in, so none was lost, overwritten or written elsewhere.
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].cameraName);
    // A missing name gives an empty string from the map, which fails the comparison instead of
    // stopping the test.
    EXPECT_EQ(got[cases[i].kept], "n" + std::to_string(i));
  }
  // Another failure in the same second gets a folder of its own.
  EXPECT_EQ(e.app().keepUnsaved(files), dir + "-2");
}

}  // namespace
}  // namespace pelorin::server
