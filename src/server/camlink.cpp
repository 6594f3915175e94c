// The camera link: which driver a camera spec opens, reconnecting a lost
// camera, the "camera" status events, and the live-view state the camera
// routes keep.
//
// Camera specs: "none" (nothing), "sim" (the simulator), "auto" or ""
// (as "usb"), "usb" / "usb:<id>" (a Canon, else the first Sony, Nikon or
// Fujifilm camera), "ip:<host>" (a Canon over the network, no fall-back),
// "sony…", "nikon…", "fuji…" (that maker, the rest selecting the device);
// anything else goes to the Canon driver whole.
//
// camMu is held only to read or change cam_, camErr_, camSpec_ and
// wantLive_; opening, closing, Status and SetLiveView run outside it, and
// cfgMu is released before camMu is taken.
#include <exception>
#include <optional>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "camera/camera.h"
#include "server/app.h"

namespace pelorin::server {

namespace {

using CameraPtr = std::shared_ptr<camera::Camera>;

// Runs one connect function; a failure is kept in err (cam stays null).
template <class F>
void attempt(CameraPtr& cam, std::optional<base::Error>& err, F&& open) {
  try {
    cam = open();
    err.reset();
    if (!cam) err = base::Error("camera driver returned no camera");
  } catch (const base::Error& e) {
    err = e;
  } catch (const std::exception& e) {
    err = base::Error(e.what());
  }
}

// Closes a camera outside every lock of the link; a driver's failure to
// close a session it no longer needs changes nothing for the link.
void closeQuietly(const CameraPtr& cam) {
  if (!cam) return;
  try {
    cam->Close();
  } catch (const std::exception&) {
  }
}

// Specs the watcher reconnects by itself. "sony…", "fuji…", "none" and
// every other spec wait for the user.
bool watcherRetries(const std::string& spec) {
  return spec == "auto" || spec == "sim" || spec.starts_with("usb") || spec.starts_with("nikon") ||
         spec.starts_with("ip:");
}

}  // namespace

void App::Connect(const std::string& spec) {
  Disconnect();
  {
    std::lock_guard lock(camMu);
    camSpec_ = spec;
  }
  tryConnect(spec);
}

void App::tryConnect(const std::string& given) {
  if (given == "none") return;
  CameraPtr cam;
  std::optional<base::Error> err;
  if (given == "sim") {
    attempt(cam, err, [&] { return drivers_.NewSim(); });
  } else {
    const std::string spec = given.empty() || given == "auto" ? std::string("usb") : given;
    camera::EOSOptions opts;
    {
      std::lock_guard lock(cfgMu);
      opts = Cfg.EOS;
    }
    if (spec.starts_with("sony")) {
      attempt(cam, err, [&] { return drivers_.ConnectSony(spec.substr(4)); });
    } else if (spec.starts_with("nikon")) {
      attempt(cam, err, [&] { return drivers_.ConnectNikon(spec.substr(5)); });
    } else if (spec.starts_with("fuji")) {
      attempt(cam, err, [&] { return drivers_.ConnectFuji(spec.substr(4)); });
    } else {
      attempt(cam, err, [&] { return drivers_.ConnectEOS(spec, opts); });
      if (!spec.starts_with("ip:")) {
        // The other makers, each only while the previous one found none.
        for (auto* next : {&drivers_.ConnectSony, &drivers_.ConnectNikon, &drivers_.ConnectFuji}) {
          if (cam || !err || !base::Is(*err, camera::ErrNoCamera)) break;
          attempt(cam, err, [&] { return (*next)(spec); });
        }
      }
    }
  }

  // Keep the new camera only when nothing happened meanwhile: a Connect,
  // Disconnect or second connection that ran while this one opened wins.
  bool wantLive = false;
  bool keep = false;
  {
    std::lock_guard lock(camMu);
    if (!cam) {
      camErr_ = base::Is(*err, camera::ErrNoCamera) ? std::string() : std::string(err->what());
    } else if (!cam_ && camSpec_ == given) {
      cam_ = cam;
      camErr_.clear();
      wantLive = wantLive_;
      keep = true;
    }
  }
  if (!cam) throw *err;
  if (!keep) {
    closeQuietly(cam);
    return;
  }

  base::Logf("camera connected: %s", cam->Status().Model);
  if (wantLive) {
    try {
      cam->SetLiveView(true);
    } catch (const std::exception& e) {
      base::Logf("camera: restoring live view: %v", std::string_view(e.what()));
    }
  }
  hub_->send("camera", cam->Status());
}

void App::cameraWatcher() {
  CameraPtr cam;
  std::string spec;
  {
    std::lock_guard lock(camMu);
    cam = cam_;
    spec = camSpec_;
  }
  if (!cam) {
    if (!watcherRetries(spec)) return;
    try {
      tryConnect(spec);
    } catch (const std::exception&) {
      // Recorded in camErr_ for the status; the next pass tries again.
    }
    return;
  }
  const camera::Status st = cam->Status();
  if (!st.Lost && st.Error.find("closed") == std::string::npos) return;
  base::Logf("camera: lost — reconnecting");
  {
    std::lock_guard lock(camMu);
    // A camera connected by a request meanwhile is kept.
    if (cam_ == cam) cam_.reset();
  }
  closeQuietly(cam);
  // No event: the status pusher reports the change.
}

void App::closeCamera() {
  CameraPtr cam;
  {
    std::lock_guard lock(camMu);
    cam = std::move(cam_);
    cam_.reset();
  }
  closeQuietly(cam);
}

void App::statusPusher() {
  if (hub_->count() == 0) return;
  std::string bytes = base::json::Marshal(cameraStatus());
  if (bytes == lastStatus_) return;
  hub_->sendRaw("camera", bytes);
  lastStatus_ = std::move(bytes);
}

void App::setWantLive(bool on) {
  std::lock_guard lock(camMu);
  wantLive_ = on;
}

std::vector<camera::USBDevice> App::ListUSB() { return drivers_.ListUSB(); }

}  // namespace pelorin::server
