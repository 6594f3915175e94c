// The driver for Fujifilm cameras on USB in their tether shooting mode. It
// speaks the Fujifilm layer (ptp/fuji.h): a polling thread re-reads the
// exposure properties every 300 ms and runs live view as an open capture
// whose transaction it ends explicitly; focus is a position property,
// autofocus and the release go through the action property; new pictures
// are found by listing object handles after the release.
//
// Ownership: the driver owns the Fujifilm operations, their session and
// through it the transport; Close (or the destructor) ends them. The clock
// of FujiOptions is borrowed and must outlive the driver.
//
// Thread-safe. lvMu_ is held for the whole of starting or ending the open
// capture; mu_ guards the fields and is never held across a transaction or
// a sleep. Lock order: lvMu_ before mu_, and mu_ before the frame box's or
// the ring's mutex.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "camera/camera.h"
#include "camera/driver.h"
#include "ptp/fuji.h"
#include "ptp/usb.h"

namespace pelorin::camera {

// How a Fujifilm driver is made; the defaults are the program's.
struct FujiOptions {
  base::Clock* clock = &base::SystemClock();  // outlives the driver
  bool poll = true;  // start the polling thread (tests drive the turns by hand without it)
};

class Fuji : public Camera {
 public:
  // Use newFuji.
  Fuji(std::unique_ptr<ptp::Fuji> f, std::string name, const FujiOptions& opt);
  // Closes the camera when still open and joins the polling thread.
  ~Fuji() override;
  Fuji(const Fuji&) = delete;
  Fuji& operator=(const Fuji&) = delete;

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

  // Steps, open for tests.
  void refresh();
  bool prop(uint16_t code, ptp::PropDesc& out);
  // One turn of the polling thread; false when the thread should end.
  bool pollTurn();
  void startPolling();
  void startLive();
  void stopLive();
  void waitProp(uint16_t code, int64_t value, base::Duration limit);
  // Reads 0xD209 every 30 ms while it is 1, up to limit; the last value.
  uint16_t waitAF(base::Duration limit);
  // One exposure; files appended to out as they are downloaded.
  void shoot(const base::Context& ctx, uint32_t tv, double ev, std::vector<File>& out);

 private:
  void warnf(const std::string& text);
  void setLastErr(const std::string& text);
  Setting setting(uint16_t code, std::string (*label)(uint32_t));
  void checkTether();
  void drainEvents();
  void bracket(const base::Context& ctx, std::vector<double> stops, std::vector<File>& out);
  // Sleeps d; throws the closed context's error when the driver closes
  // first (so that no wait of a closed driver spins).
  void sleep(base::Duration d);
  // Sleeps d or until the driver closes (the polling thread's waits).
  void idle(base::Duration d);

  friend std::shared_ptr<Fuji> newFuji(std::shared_ptr<ptp::Transport> t, const std::string& name,
                                       const FujiOptions& opt);

  std::unique_ptr<ptp::Fuji> f_;
  std::string transport_;
  std::string model_;
  std::string serial_;
  base::Clock& clock_;
  FrameBox frames_;
  Ring dbg_;
  DriverCore core_;

  std::mutex lvMu_;  // starting and ending the open capture; before mu_
  std::mutex mu_;    // guards the fields below
  std::map<uint16_t, ptp::PropDesc> props_;
  uint64_t gen_ = 0;
  bool live_ = false;
  bool lvOpen_ = false;
  uint32_t lvTID_ = 0;
  bool busy_ = false;
  std::string lastErr_;

  // Polling state, touched only by the polling turns.
  base::Time lastRefresh_;
  bool refreshed_ = false;
  int failures_ = 0;

  std::thread thread_;
};

// The HDR step's shutter value: the allowed value nearest in stops to the
// time of current × 2^stop, when it lies within 0.4 stop.
uint32_t fujiShutterStep(uint32_t current, const std::vector<int64_t>& values, double stop);

std::shared_ptr<Fuji> newFuji(std::shared_ptr<ptp::Transport> t, const std::string& name,
                              const FujiOptions& opt = {});
// ConnectFuji on the given camera list (USB façade).
std::shared_ptr<Camera> connectFuji(const std::string& spec, ptp::USBCameras& usb, const FujiOptions& opt = {});

}  // namespace pelorin::camera
