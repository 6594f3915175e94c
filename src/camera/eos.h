// The Canon EOS driver, over USB or over Wi-Fi (PTP-IP): connecting, the
// polling thread that reads the camera's event stream, keep-alives and live
// view, the property mirror built from the events, the Camera operations,
// and capture with its shutter-mode, HDR PQ, High-Res and bracket handling.
//
// Threads: one polling thread per driver, from ConnectEOS to Close. The
// driver mutex guards the fields marked below; no PTP transaction runs under
// it (the session serialises transactions). Lock order: the driver mutex
// before the frame box's or the ring's.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "camera/camera.h"
#include "camera/driver.h"
#include "ptp/eos.h"

namespace pelorin::camera {

// How ConnectEOS reaches cameras; every field has the system's default
// (ptp::ListUSB, ptp::OpenUSB, ptp::DialPTPIP under "Pelorin AI", the system
// clock). Tests replace them.
struct EOSLinks {
  std::function<std::vector<USBDevice>()> List;
  std::function<std::shared_ptr<ptp::Transport>(const std::string& id)> Open;
  std::function<std::shared_ptr<ptp::Transport>(const std::string& host)> Dial;
  base::Clock* Clock = nullptr;
  // Start the polling thread (tests of single steps leave it off).
  bool Poll = true;
};

// ConnectEOS with its links given.
std::shared_ptr<Camera> ConnectEOSWith(const std::string& spec, const EOSOptions& opts, const EOSLinks& links);

class EOS final : public Camera, public PropLearner, public WarningTaker {
 public:
  // Takes the Canon layer over an open session.
  EOS(std::unique_ptr<ptp::EOS> s, EOSOptions opts, std::string transport, base::Clock& clock);
  // Closes the driver and waits for its polling thread.
  ~EOS() override;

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
  std::map<uint32_t, uint32_t> Props() override;
  void SetOptions(const EOSOptions& opts) override;
  std::vector<std::string> TakeWarnings() override;

  // Connect steps after the session is open: EOSInit (thrown), drainEvents,
  // the R5 option filling and the capture destination.
  void init();
  // Starts the polling thread.
  void start();
  // The name of a downloaded object: the camera's name (trimmed) with the
  // extension that the content shows; "IMG_%08X" of the handle when empty.
  static std::string fileName(const std::string& name, uint32_t handle, std::span<const uint8_t> data);
  // The options in force.
  EOSOptions options();

 private:
  void drainEvents();
  void handle(const std::vector<ptp::EOSEvent>& events);
  void loop();
  void live();
  std::vector<File> shoot(const base::Context& ctx, base::Duration wait, double ev);
  void release(uint32_t af);
  void applyShutter(const std::string& mode);
  bool setPropConfirmed(uint32_t prop, uint32_t value, const std::string& what);
  void warn(const std::string& text);
  void readEvents();  // GetEvents and handle; failures ignored
  std::optional<uint32_t> prop(uint32_t code);
  double exposure();  // seconds of the reported shutter code
  // "HH:MM:SS.mmm " (with its space) before a ring line's text.
  std::string stamp() { return Stamp(clock_); }
  // The same without the space, for formats that begin "%s ".
  std::string ts() {
    std::string s = Stamp(clock_);
    s.pop_back();
    return s;
  }
  void sleep(base::Duration d) { clock_.Sleep(core_.ClosedContext(), d); }

  std::unique_ptr<ptp::EOS> s_;
  base::Clock& clock_;
  const std::string transport_;
  DriverCore core_;
  FrameBox frames_;
  Ring dbg_;

  std::mutex mu_;  // guards the fields below
  EOSOptions opts_;
  std::map<uint32_t, uint32_t> props_;
  std::map<uint32_t, std::vector<uint32_t>> avail_;
  bool live_ = false;
  int zoom_ = 1;
  bool busy_ = false;
  std::string lastErr_;
  base::Time lastStatus_;
  bool statusSeen_ = false;
  std::vector<std::string> warnings_;
  std::string focusInfo_;
  std::deque<ptp::EOSEvent> objects_;  // object events waiting for download, at most 16

  std::thread thread_;
};

}  // namespace pelorin::camera
