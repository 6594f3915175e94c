/*
 * Gives the camera interface its shared pieces: the error values, the JSON tables of the records,
 * the reading of a mode text, and the error that carries files out of a failed capture. Each table
 * pairs a key with a member pointer, and keys are written in the order of the list. Connecting a
 * Canon camera and listing USB devices are passed straight on to the Canon driver and the PTP
 * layer.
 */
#include "camera/camera.h"

#include "base/json.h"
#include "camera/eos.h"

namespace pelorin::camera {

namespace json = base::json;

// An error newly built from the same words does not match, so code must throw or wrap this very
// object.
const base::Error ErrNoCamera = base::Error::Sentinel("camera not connected");
const base::Error ErrManualFocus = base::Error::Sentinel(
    "the lens is in manual focus (MF) \u2014 focus by hand or with the \u2039 \u203a buttons and "
    "peaking");
const base::Error ErrNoAFLock = base::Error::Sentinel(
    "autofocus couldn't lock \u2014 add contrast (film edge, grain) under the AF point, or focus "
    "manually with peaking");

// The table is a function-local static: it is built on the first call, once even with several
// threads, and the reference stays valid afterwards.
const json::Record<SettingOption>& SettingOption::JSONRecord() {
  static const json::Record<SettingOption> r("SettingOption", {
      json::Field("value", &SettingOption::Value),
      json::Field("label", &SettingOption::Label),
  });
  return r;
}

const json::Record<Setting>& Setting::JSONRecord() {
  static const json::Record<Setting> r("Setting", {
      json::Field("value", &Setting::Value),
      json::Field("label", &Setting::Label),
      json::Field("options", &Setting::Options),
  });
  return r;
}

// Keys without OmitEmpty are written even at zero, so a battery at 0 percent still appears.
const json::Record<Status>& Status::JSONRecord() {
  static const json::Record<Status> r("Status", {
      json::Field("connected", &Status::Connected),
      json::Field("model", &Status::Model),
      json::Field("serial", &Status::Serial),
      json::Field("transport", &Status::Transport),
      json::Field("battery", &Status::Battery),
      json::Field("shots", &Status::Shots),
      json::Field("liveView", &Status::LiveView),
      json::Field("zoom", &Status::Zoom),
      json::Field("settings", &Status::Settings),
      json::Field("busy", &Status::Busy),
      json::Field("error", &Status::Error, json::OmitEmpty),
      json::Field("simulated", &Status::Simulated),
      json::Field("lost", &Status::Lost, json::OmitEmpty),
      json::Field("canShutterMode", &Status::CanShutterMode, json::OmitEmpty),
      json::Field("canHighRes", &Status::CanHighRes, json::OmitEmpty),
  });
  return r;
}

const json::Record<CaptureRequest>& CaptureRequest::JSONRecord() {
  static const json::Record<CaptureRequest> r("CaptureRequest", {
      json::Field("mode", &CaptureRequest::Mode),
      json::Field("frames", &CaptureRequest::Frames),
      json::Field("hdrStops", &CaptureRequest::HDRStops),
      json::Field("shutter", &CaptureRequest::Shutter),
      json::Field("highRes", &CaptureRequest::HighRes),
  });
  return r;
}

const json::Record<File>& File::JSONRecord() {
  static const json::Record<File> r("File", {
      json::Field("Name", &File::Name),
      json::Field("Data", &File::Data),
      json::Field("EV", &File::EV),
      json::Field("Stray", &File::Stray, json::OmitEmpty),
  });
  return r;
}

// The record name is also visible outside: a bad number is reported as "EOSOptions.HighResOn", so
// renaming it changes error texts.
const json::Record<EOSOptions>& EOSOptions::JSONRecord() {
  static const json::Record<EOSOptions> r("EOSOptions", {
      json::Field("SaveToCard", &EOSOptions::SaveToCard),
      json::Field("HighResProp", &EOSOptions::HighResProp),
      json::Field("HighResOn", &EOSOptions::HighResOn),
      json::Field("HighResOff", &EOSOptions::HighResOff),
      json::Field("ShutterProp", &EOSOptions::ShutterProp),
      json::Field("ShutterMech", &EOSOptions::ShutterMech),
      json::Field("ShutterElec", &EOSOptions::ShutterElec),
      json::Field("ManageHDRPQ", &EOSOptions::ManageHDRPQ),
  });
  return r;
}

// The match is exact, with no trimming or case folding: "HDR" and "hdr " both give "single".
std::string CaptureMode(const std::string& mode) {
  if (mode == "hdr" || mode == "average" || mode == "highres") return mode;
  return "single";
}

// The cause serves twice, as the text, so no prefix is added, and as the wrapped error.
CaptureError::CaptureError(const base::Error& cause, std::vector<File> files)
    : base::Error(cause.Text(), cause), files_(std::move(files)) {}

// Copies the files too and keeps the dynamic type, so base::As still finds a CaptureError after
// wrapping. A class derived from this one needs its own override.
std::shared_ptr<const base::Error> CaptureError::Clone() const {
  return std::make_shared<CaptureError>(*this);
}

std::shared_ptr<Camera> ConnectEOS(const std::string& spec, const EOSOptions& opts) {
  return ConnectEOSWith(spec, opts, EOSLinks{});
}

std::vector<USBDevice> ListUSB() { return ptp::ListUSB(); }

}  // namespace pelorin::camera
