// What the application uses of a tethered camera.
//
// Real here: the `Camera` interface and its optional capabilities (each a
// separate interface that a driver may also implement; callers test for one
// with dynamic_cast), the records `Status`, `Setting`, `CaptureRequest`,
// `File`, `USBDevice` (the PTP layer's record) and `EOSOptions` with their
// JSON, the three fixed errors, `CaptureError`, `ListUSB` (the PTP layer's
// camera list) and the simulated camera (`NewSim`, sim.h). The machinery the
// drivers share is in driver.h.
// The vendor drivers: Canon in eos.h, Sony in sony.h, Nikon in nikon.h,
// Fujifilm in fuji.h.
// `FakeCamera` (fake.h) is a scriptable camera for tests of the code that
// drives a camera.
//
// Cameras are shared: whoever connects one holds it in a
// std::shared_ptr<Camera>; handlers copy the pointer for the length of one
// request. Every operation may be called from any thread; a driver guards
// its own state.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "ptp/usb.h"

namespace pelorin::camera {

// "camera not connected": no camera of the wanted kind is present. Compare
// with base::Is; it stays recognisable through wrapping.
extern const base::Error ErrNoCamera;
// The lens is switched to manual focus; the user must act (answered 409).
extern const base::Error ErrManualFocus;
// Autofocus found nothing to lock on; the user must act (answered 409).
extern const base::Error ErrNoAFLock;

// One choice of a camera setting: the camera's 32-bit code and its label
// ("1/125", "f/8", "ISO 100").
struct SettingOption {
  uint32_t Value = 0;  // "value"
  std::string Label;   // "label"

  bool operator==(const SettingOption&) const = default;
  static const base::json::Record<SettingOption>& JSONRecord();
};

// The current value of a setting ("iso", "tv" or "av") and its choices.
struct Setting {
  uint32_t Value = 0;                  // "value": the camera's code
  std::string Label;                   // "label"
  std::vector<SettingOption> Options;  // "options"

  bool operator==(const Setting&) const = default;
  static const base::json::Record<Setting>& JSONRecord();
};

// The state of a camera as the browser shows it.
struct Status {
  bool Connected = false;                   // "connected"
  std::string Model;                        // "model"
  std::string Serial;                       // "serial"
  std::string Transport;                    // "transport"
  int Battery = 0;                          // "battery": percent, negative when unknown
  int Shots = 0;                            // "shots"
  bool LiveView = false;                    // "liveView"
  int Zoom = 0;                             // "zoom"
  std::map<std::string, Setting> Settings;  // "settings": "iso", "tv", "av"
  bool Busy = false;                        // "busy"
  std::string Error;                        // "error", left out when empty
  bool Simulated = false;                   // "simulated"
  bool Lost = false;                        // "lost", left out when false: the link is gone
  bool CanShutterMode = false;              // "canShutterMode", left out when false
  bool CanHighRes = false;                  // "canHighRes", left out when false

  bool operator==(const Status&) const = default;
  static const base::json::Record<Status>& JSONRecord();
};

// What one capture should do. Mode is kept as the text received; drivers
// read it through CaptureMode.
struct CaptureRequest {
  std::string Mode;               // "mode": "single", "hdr", "average" or "highres"
  int Frames = 0;                 // "frames"
  std::vector<double> HDRStops;   // "hdrStops": exposure offsets in stops
  std::string Shutter;            // "shutter": "mech", "elec" or empty
  bool HighRes = false;           // "highRes"

  bool operator==(const CaptureRequest&) const = default;
  static const base::json::Record<CaptureRequest>& JSONRecord();
};

// The capture mode a request's Mode text names: "single", "hdr", "average"
// or "highres"; any other text is "single".
std::string CaptureMode(const std::string& mode);

// One file a capture produced. Name is the camera's text: never use it as a
// path without checking it.
struct File {
  std::string Name;           // "Name": the camera's name with extension ("IMG_0001.CR3")
  std::vector<uint8_t> Data;  // "Data": the file's bytes (Base64 in JSON)
  double EV = 0;              // "EV": exposure offset of a bracket member, in stops
  // "Stray", left out when false: a picture taken off the camera that does
  // not belong to this capture (left over in the camera's buffer). It is
  // handed on rather than lost, ahead of the capture's own files.
  bool Stray = false;

  bool operator==(const File&) const = default;
  static const base::json::Record<File>& JSONRecord();
};

// A failed capture. The files already taken off the camera exist nowhere
// else, so the failure carries them (in order, strays first) instead of
// dropping them. It wraps the original error: the text is the original's
// and Is/As see through it. Find it with base::As<CaptureError>.
class CaptureError : public base::Error {
 public:
  CaptureError(const base::Error& cause, std::vector<File> files);
  const std::vector<File>& Files() const noexcept { return files_; }
  std::shared_ptr<const base::Error> Clone() const override;

 private:
  std::vector<File> files_;
};

// A USB device that offers a still-image interface with bulk endpoints; its
// ID is what a camera spec names ("usb:<ID>").
using USBDevice = ptp::USBDevice;

// The Canon driver's options, kept in the configuration under "eos" with
// the field names as JSON keys. Property codes of 0 mean "not configured".
// A value-initialised record is all zero; the configuration's default turns
// ManageHDRPQ on.
struct EOSOptions {
  bool SaveToCard = false;   // "SaveToCard": keep a copy on the camera's card
  uint32_t HighResProp = 0;  // "HighResProp": property that switches high-resolution mode
  uint32_t HighResOn = 0;    // "HighResOn"
  uint32_t HighResOff = 0;   // "HighResOff"
  uint32_t ShutterProp = 0;  // "ShutterProp": shutter-mode property
  uint32_t ShutterMech = 0;  // "ShutterMech": its mechanical value
  uint32_t ShutterElec = 0;  // "ShutterElec": its electronic value
  bool ManageHDRPQ = false;  // "ManageHDRPQ"

  bool operator==(const EOSOptions&) const = default;
  static const base::json::Record<EOSOptions>& JSONRecord();
};

// A live-view picture and its sequence number. The bytes are shared by every
// reader of the same frame and never change after the driver made them.
struct LiveImage {
  std::shared_ptr<const std::vector<uint8_t>> JPEG;  // null only with Seq 0
  uint64_t Seq = 0;
};

// Every connected camera. Failures are thrown as base::Error.
class Camera {
 public:
  virtual ~Camera() = default;

  // Focuses once. Throws ErrManualFocus or ErrNoAFLock (possibly wrapped)
  // when the user must act; other errors for communication failures.
  virtual void AutoFocus() = 0;
  // One capture; one at a time per camera ("camera busy" otherwise). Ends
  // with the context's error when ctx ends first. Files in the camera's
  // order. A capture that fails after files were downloaded throws a
  // CaptureError holding them.
  virtual std::vector<File> Capture(const base::Context& ctx, const CaptureRequest& req) = 0;
  virtual void Close() = 0;
  // A copy of the driver's last event lines (at most 400).
  virtual std::vector<std::string> DebugEvents() = 0;
  // Moves the focus: the sign is the direction, the size the step length.
  virtual void Focus(int steps) = 0;
  // A frame newer than `after` at once when there is one; otherwise waits
  // for the next frame or for the end of ctx (then throws its error).
  virtual LiveImage LiveFrame(const base::Context& ctx, uint64_t after) = 0;
  virtual void SetLiveView(bool on) = 0;
  // name is "iso", "tv" or "av" ("unknown setting %q" otherwise); code is
  // the camera's 32-bit code. Canon shutter codes grow as the time shortens,
  // 8 codes per stop; codes below 16 are not exposure times.
  virtual void SetSetting(const std::string& name, uint32_t code) = 0;
  // Zoom level and centre as fractions of the frame.
  virtual void SetZoom(int level, double x, double y) = 0;
  virtual camera::Status Status() = 0;
};

// Optional capability: takes new driver options (Canon).
class OptionsSetter {
 public:
  virtual ~OptionsSetter() = default;
  // Replaces the driver's options under its lock.
  virtual void SetOptions(const EOSOptions& opts) = 0;
};

// Optional capability: warnings gathered during the last capture (Canon).
class WarningTaker {
 public:
  virtual ~WarningTaker() = default;
  // Returns and clears them.
  virtual std::vector<std::string> TakeWarnings() = 0;
};

// Optional capability: property values learned from the camera's events
// (Canon); it also takes driver options.
class PropLearner : public virtual OptionsSetter {
 public:
  // A copy of the map from 32-bit property code to 32-bit value.
  virtual std::map<uint32_t, uint32_t> Props() = 0;
};

// Optional capability: shutter time of a shutter code (Nikon).
class TvSeconder {
 public:
  virtual ~TvSeconder() = default;
  // Seconds; 0 for bulb, time and unknown codes.
  virtual double TvSeconds(uint32_t code) = 0;
};

// Optional capability: advances the film by one frame (the simulator).
class Advancer {
 public:
  virtual ~Advancer() = default;
  virtual void Advance() = 0;
};

// Connect functions. ConnectEOS is the Canon driver (eos.h), ConnectSony
// the Sony driver (sony.h), ConnectNikon the Nikon driver (nikon.h),
// ConnectFuji the Fujifilm driver (fuji.h).
//
// A Canon camera (eos.h): spec "ip:<host>" (PTP-IP), or "usb", "usb:<id>",
// a bare id or empty (the first Canon on USB: ErrNoCamera when there is
// none). A named id is opened whatever its maker.
std::shared_ptr<Camera> ConnectEOS(const std::string& spec, const EOSOptions& opts);
// A Sony, Nikon or Fujifilm camera: spec empty or "usb" for the first one,
// else a USB device id with an optional "usb:" in front; ErrNoCamera when
// there is none.
std::shared_ptr<Camera> ConnectSony(const std::string& spec);
std::shared_ptr<Camera> ConnectNikon(const std::string& spec);
std::shared_ptr<Camera> ConnectFuji(const std::string& spec);
// The simulated camera (sim.h); cannot fail. Renders its plate before it
// returns and runs its live-view thread until Close.
std::shared_ptr<Camera> NewSim();
// USB devices with a still-image interface, in libusb's order (ptp::ListUSB;
// throws "libusb: ..." when libusb cannot list).
std::vector<USBDevice> ListUSB();

}  // namespace pelorin::camera
