// Scriptable cameras for tests of the code that drives a camera (camera
// link, capture, live view, hands-free capture). Test code scripts what the
// camera answers and reads back what was asked of it; nothing here touches a
// device.
//
// FakeCamera implements only `Camera`; FakeCanon adds the Canon driver's
// optional capabilities (OptionsSetter, PropLearner, WarningTaker),
// FakeNikon adds TvSeconder and FakeSim adds Advancer, so code that tests
// for a capability with dynamic_cast can be tried both ways.
//
// All members are thread-safe (one mutex per camera); a held capture or a
// live-frame wait blocks only its caller.
#pragma once

#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "camera/camera.h"

namespace pelorin::camera {

class FakeCamera : public Camera {
 public:
  // A connected camera: model "Fake", serial "0001", transport "usb",
  // battery 100, settings "iso", "tv" and "av" each with value 0.
  FakeCamera();

  // ----- Script -----
  // Replaces the whole status that Status() reports (LiveView, Zoom, Busy
  // and setting values keep following the calls made afterwards).
  void SetStatus(camera::Status st);
  // The files every Capture returns (a copy each time); files marked Stray
  // come out as they are, so a test can script a buffer left-over.
  void SetFiles(std::vector<File> files);
  // The next Capture fails with a CaptureError that wraps err and holds
  // files (the pictures downloaded before the failure).
  void FailCaptureWith(const base::Error& err, std::vector<File> files);
  // The next call of op throws err once. op is an operation's name:
  // "AutoFocus", "Capture", "Close", "Focus", "LiveFrame", "SetLiveView",
  // "SetSetting", "SetZoom".
  void FailNext(const std::string& op, const base::Error& err);
  // While held, Capture waits (busy) until ReleaseCaptures or until its
  // context ends.
  void HoldCaptures();
  void ReleaseCaptures();
  // Adds a live-view frame with the next sequence number (1, 2, ...) and
  // wakes LiveFrame waiters; every reader gets the same shared bytes.
  void PushLiveFrame(std::vector<uint8_t> jpeg);
  void SetDebugEvents(std::vector<std::string> lines);

  // ----- Observations -----
  // Every call in order, one text each: "AutoFocus", "Capture <mode>",
  // "Close", "Focus <steps>", "LiveFrame <after>", "SetLiveView true",
  // "SetSetting <name> <code>", "SetZoom <level> <x> <y>". Status and
  // DebugEvents are not recorded.
  std::vector<std::string> Calls() const;
  // Close was called (Status then reports Connected false, Lost true).
  bool Closed() const;
  // Captures waiting while held.
  int Waiting() const;

  // ----- Camera -----
  void AutoFocus() override;
  std::vector<File> Capture(const base::Context& ctx, const CaptureRequest& req) override;
  void Close() override;
  std::vector<std::string> DebugEvents() override;
  void Focus(int steps) override;
  LiveImage LiveFrame(const base::Context& ctx, uint64_t after) override;
  void SetLiveView(bool on) override;
  void SetSetting(const std::string& name, uint32_t code) override;
  void SetZoom(int level, double x, double y) override;
  camera::Status Status() override;

 protected:
  // Records the call and throws a scripted failure of op, under mu_.
  void enter(const std::string& op, const std::string& call);

  mutable std::mutex mu_;
  std::condition_variable cv_;

 private:
  class WakeOnEnd {
   public:
    WakeOnEnd(FakeCamera* cam, const base::Context& ctx);
    ~WakeOnEnd();
    WakeOnEnd(const WakeOnEnd&) = delete;
    WakeOnEnd& operator=(const WakeOnEnd&) = delete;

   private:
    std::function<bool()> stop_;
  };

  camera::Status st_;
  std::vector<File> files_;
  std::map<std::string, base::Error> fail_;
  std::optional<CaptureError> captureFail_;
  std::vector<std::string> calls_;
  std::vector<std::string> events_;
  std::vector<LiveImage> frames_;
  uint64_t seq_ = 0;
  bool closed_ = false;
  bool hold_ = false;
  bool capturing_ = false;
  int waiting_ = 0;
};

// A Canon camera: takes driver options, learns properties, collects
// capture warnings.
class FakeCanon : public FakeCamera, public PropLearner, public WarningTaker {
 public:
  void SetProps(std::map<uint32_t, uint32_t> props);
  void SetWarnings(std::vector<std::string> warnings);
  // The options last given to SetOptions, if any.
  std::optional<EOSOptions> Options() const;

  void SetOptions(const EOSOptions& opts) override;
  std::map<uint32_t, uint32_t> Props() override;
  std::vector<std::string> TakeWarnings() override;

 private:
  std::map<uint32_t, uint32_t> props_;
  std::vector<std::string> warnings_;
  std::optional<EOSOptions> opts_;
};

// A Nikon camera: knows shutter times of its codes.
class FakeNikon : public FakeCamera, public TvSeconder {
 public:
  void SetTvSeconds(std::map<uint32_t, double> table);
  double TvSeconds(uint32_t code) override;

 private:
  std::map<uint32_t, double> tv_;
};

// The simulator's shape: "simulated" is set and the film advances.
class FakeSim : public FakeCamera, public Advancer {
 public:
  FakeSim();
  void Advance() override;
  int Advanced() const;

 private:
  int advanced_ = 0;
};

}  // namespace pelorin::camera
