// The driver for Nikon cameras on USB. It speaks Nikon's vendor extension
// (ptp/nikon.h): a polling thread re-reads the exposure properties every
// 500 ms and fetches live-view frames; captures release the shutter with
// 0x9207 (or 0x90C0), follow the camera's event list and download each
// picture, freeing those still in the camera's buffer (parent object 0).
//
// Ownership: the driver owns the Nikon operations, their session and through
// it the transport; Close (or the destructor) ends them. The clock of
// NikonOptions is borrowed and must outlive the driver.
//
// Thread-safe. Two mutexes: io_ is held for every sequence of camera
// transactions that must not interleave with the polling thread (which only
// try-locks it), mu_ guards the fields. Lock order: io_ before mu_, and mu_
// before the frame box's or the ring's mutex. mu_ is never held across a
// camera transaction or a sleep.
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
#include "ptp/nikon.h"
#include "ptp/usb.h"

namespace pelorin::camera {

// How a Nikon driver is made; the defaults are the program's.
struct NikonOptions {
  base::Clock* clock = &base::SystemClock();  // outlives the driver
  bool poll = true;  // start the polling thread (tests drive the turns by hand without it)
};

class Nikon : public Camera, public TvSeconder {
 public:
  // Use newNikon.
  Nikon(std::unique_ptr<ptp::Nikon> s, std::string name, const NikonOptions& opt);
  // Closes the camera when still open and joins the polling thread.
  ~Nikon() override;
  Nikon(const Nikon&) = delete;
  Nikon& operator=(const Nikon&) = delete;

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
  // Seconds of a shutter value under the driver's shutter property.
  double TvSeconds(uint32_t code) override;

  // Steps, open for tests.
  // Reads the descriptors of the refresh list; a refused code is skipped.
  void refresh();
  bool prop(uint16_t code, ptp::PropDesc& out);
  // Up to 8 reads of the event list, logged as idle events.
  void drainEvents();
  // One turn of the polling thread; false when the thread should end.
  bool pollTurn();
  void startPolling();
  // With io_ held.
  void startLiveView();
  void waitReady(base::Duration poll, base::Duration limit);
  void waitProp(uint16_t code, int64_t value, base::Duration limit);
  // The release request, up to 100 attempts while the camera is busy.
  void release();
  // One exposure and its pictures, appended to out as they are downloaded
  // (so that a later failure keeps them).
  void shoot(const base::Context& ctx, double ev, double seconds, std::vector<File>& out);
  uint16_t tvCode() const { return tvCode_; }
  bool oneArg() const { return oneArg_; }

 private:
  void warnf(const std::string& text);
  void setLastErr(const std::string& text);
  Setting setting(uint16_t code, std::string (*label)(uint32_t));
  std::string tvLabel(uint32_t v) const;
  bool manualFocus();
  void applyShutter(const std::string& mode);
  File fetch(uint32_t handle, double ev, bool& skipped);
  void liveTurn();
  void loop();
  // Sleeps d; throws the closed context's error when the driver closes
  // first (so that no wait of a closed driver spins).
  void sleep(base::Duration d);
  // Sleeps d or until the driver closes (the polling thread's waits).
  void idle(base::Duration d);

  friend std::shared_ptr<Nikon> newNikon(std::shared_ptr<ptp::Transport> t, const std::string& name,
                                         const NikonOptions& opt);

  std::unique_ptr<ptp::Nikon> s_;
  std::string transport_;
  std::string model_;
  std::string serial_;
  base::Clock& clock_;
  FrameBox frames_;
  Ring dbg_;
  DriverCore core_;
  uint16_t tvCode_ = 0;  // fixed at connect
  bool oneArg_ = false;  // written with io_ held

  std::mutex io_;  // camera sequences; before mu_
  std::mutex mu_;  // guards the fields below
  std::map<uint16_t, ptp::PropDesc> props_;
  bool live_ = false;
  int zoom_ = 1;
  int lvW_ = 0, lvH_ = 0;
  bool busy_ = false;
  std::string lastErr_;

  // Polling state, touched only by the polling turns.
  base::Time lastRefresh_;
  bool refreshed_ = false;
  base::Time lastRestart_;
  bool restarted_ = false;
  int failures_ = 0;

  std::thread thread_;
};

// The HDR step's shutter value under property code tv: the allowed value
// nearest in stops to current × 2^stop (the first of equally near ones),
// when it lies within 0.4 stop.
uint32_t nikonShutterStep(uint16_t tv, uint32_t current, const std::vector<int64_t>& values, double stop);
// The camera's name trimmed, else "DSC_%04X" of the handle's low 16 bits
// and an extension from the format or the data.
std::string nikonFileName(const std::string& name, uint16_t format, uint32_t handle,
                          const std::vector<uint8_t>& data);
// A settings error in the user's words (the original stays wrapped).
base::Error nikonSetErr(const std::string& name, const base::Error& err);
// A release error in the user's words.
base::Error captureErr(const base::Error& err);

// The driver on an opened transport; name is the USB device's name.
std::shared_ptr<Nikon> newNikon(std::shared_ptr<ptp::Transport> t, const std::string& name,
                                const NikonOptions& opt = {});
// ConnectNikon on the given camera list (USB façade).
std::shared_ptr<Camera> connectNikon(const std::string& spec, ptp::USBCameras& usb,
                                     const NikonOptions& opt = {});

}  // namespace pelorin::camera
