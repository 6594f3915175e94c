// The driver for Sony cameras on USB in their PC-remote mode. It speaks
// Sony's vendor extension (ptp/sony.h): there is no event stream, so a
// polling thread reads every property each 300 ms, and every wait for the
// camera (a setting taking effect, focus, a picture appearing) reads them
// again. Captured pictures are taken one at a time from the camera's buffer
// object 0xFFFFC001; reading it removes the picture from the camera.
//
// The driver relies on the user having set the mode dial to M and the camera
// to PC remote; its messages say so.
//
// Ownership: the driver owns the Sony operations, their session and through
// it the transport; Close (or the destructor) ends them. The clock of
// SonyOptions is borrowed and must outlive the driver.
//
// Thread-safe. Lock order: mu_ before the frame box's or the ring's mutex.
// The session serialises transactions of the polling thread, request
// threads and a capture.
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
#include "ptp/sony.h"
#include "ptp/usb.h"

namespace pelorin::camera {

// How a Sony driver is made; the defaults are the program's.
struct SonyOptions {
  base::Clock* clock = &base::SystemClock();  // outlives the driver
  bool poll = true;  // start the polling thread (tests drive the camera by hand without it)
};

class Sony : public Camera {
 public:
  // Use newSony.
  Sony(std::unique_ptr<ptp::Sony> s, std::string name, const SonyOptions& opt);
  // Closes the camera when still open and joins the polling thread.
  ~Sony() override;
  Sony(const Sony&) = delete;
  Sony& operator=(const Sony&) = delete;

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
  // Reads every property; entries the answer leaves out stay.
  void refresh();
  // A copy of the property and whether it is known.
  bool prop(uint16_t code, ptp::SonyProp& out);
  // Reads the properties until `code` has `value`, every 100 ms within
  // timeout.
  void waitProp(uint16_t code, int64_t value, base::Duration timeout);
  // "elec" or "mech" onto 0xD0DF; anything else does nothing.
  void applyShutter(const std::string& mode);
  // Pictures waiting in the camera's buffer.
  int pending();
  // Takes up to 8 pictures left in the buffer into out, marked Stray.
  void drain(std::vector<File>& out);
  // One release (S1, S2 down, 200 ms, up) and the pictures it gives,
  // appended to out as they are downloaded (so that a later failure keeps
  // them).
  void shoot(const base::Context& ctx, uint32_t speed, double ev, std::vector<File>& out);
  void startPolling();

 private:
  void warnf(const std::string& text);
  void setLastErr(const std::string& text);
  Setting setting(uint16_t code, std::string (*label)(uint32_t));
  void liveTurn();
  void loop();
  // Sleeps d unless the driver closes first (then throws the closed
  // context's error).
  void sleep(base::Duration d);

  friend std::shared_ptr<Sony> newSony(std::shared_ptr<ptp::Transport> t, const std::string& name,
                                       const SonyOptions& opt);

  std::unique_ptr<ptp::Sony> s_;
  std::string transport_;
  std::string model_;
  std::string serial_;
  base::Clock& clock_;
  FrameBox frames_;
  Ring dbg_;
  DriverCore core_;

  std::mutex mu_;  // guards the fields below
  std::map<uint16_t, ptp::SonyProp> props_;
  bool live_ = false;
  bool busy_ = false;
  std::string lastErr_;

  std::thread thread_;
};

// The HDR step's shutter value: the allowed value nearest in stops to the
// time of `speed` × 2^stop (the first of equally near ones), when it lies
// within 0.4 stop; else "HDR step %+gEV (%.4gs) is outside the shutter range
// the camera allows now".
uint32_t sonyShutterStep(uint32_t speed, const std::vector<int64_t>& allowed, double stop);

// The driver on an opened transport; name is the USB device's name. Closes
// the transport when the session cannot be made, and the session when the
// handshake or the first property read fails.
std::shared_ptr<Sony> newSony(std::shared_ptr<ptp::Transport> t, const std::string& name,
                              const SonyOptions& opt = {});
// ConnectSony on the given camera list (USB façade).
std::shared_ptr<Camera> connectSony(const std::string& spec, ptp::USBCameras& usb,
                                    const SonyOptions& opt = {});

}  // namespace pelorin::camera
