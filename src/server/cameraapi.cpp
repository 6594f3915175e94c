// The camera routes: devices, connecting, live view (one JPEG per long
// poll, or an endless MJPEG stream), zoom, settings, focus, the focus
// region, the driver's event log, and the capture into a roll.
//
// Every handler is a thin layer over the camera link and the Camera
// interface; a handler holds the camera only for the length of its
// request. Camera failures answer 502 with the driver's text, but for the
// two autofocus errors that ask the user to act (409).
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/format.h"
#include "base/json.h"
#include "camera/camera.h"
#include "server/api.h"
#include "server/app.h"
#include "server/routes.h"

namespace pelorin::server {

namespace json = base::json;

namespace {

// The longest a single-frame request waits for a new frame.
constexpr base::Duration kLiveWait = std::chrono::seconds(3);
// The longest a capture may take.
constexpr base::Duration kCaptureLimit = std::chrono::seconds(300);

struct ConnectBody {
  std::string spec;
  static const json::Record<ConnectBody>& JSONRecord() {
    static const json::Record<ConnectBody> r("ConnectBody", {json::Field("spec", &ConnectBody::spec)});
    return r;
  }
};
struct LiveViewBody {
  bool on = false;
  static const json::Record<LiveViewBody>& JSONRecord() {
    static const json::Record<LiveViewBody> r("LiveViewBody", {json::Field("on", &LiveViewBody::on)});
    return r;
  }
};
struct ZoomBody {
  int level = 0;
  double x = 0, y = 0;
  static const json::Record<ZoomBody>& JSONRecord() {
    static const json::Record<ZoomBody> r("ZoomBody", {
        json::Field("level", &ZoomBody::level),
        json::Field("x", &ZoomBody::x),
        json::Field("y", &ZoomBody::y),
    });
    return r;
  }
};
struct SettingBody {
  std::string name;
  uint32_t value = 0;
  static const json::Record<SettingBody>& JSONRecord() {
    static const json::Record<SettingBody> r("SettingBody", {
        json::Field("name", &SettingBody::name),
        json::Field("value", &SettingBody::value),
    });
    return r;
  }
};
struct FocusBody {
  int steps = 0;
  static const json::Record<FocusBody>& JSONRecord() {
    static const json::Record<FocusBody> r("FocusBody", {json::Field("steps", &FocusBody::steps)});
    return r;
  }
};
// The capture body: "rollId" beside the capture request's keys.
struct CaptureBody {
  std::string rollId;
  static const json::Record<CaptureBody>& JSONRecord() {
    static const json::Record<CaptureBody> r("CaptureBody", {json::Field("rollId", &CaptureBody::rollId)});
    return r;
  }
};

// Decodes the body into dst; a failure leaves false and zeros.
template <class T>
void decodeLoose(http::Request& r, T& dst) {
  try {
    readBody(r, dst);
  } catch (const base::Error&) {
    dst = T{};
  }
}

// "after" of a live request: a plain unsigned 64-bit decimal; anything
// else (empty, signed, malformed, too large) is 0.
uint64_t parseAfter(std::string_view text) {
  if (text.empty()) return 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
  }
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return v;
}

// Counts one open live request or stream for as long as it lives.
class Viewer {
 public:
  explicit Viewer(App& a) : a_(a) { a_.addViewer(1); }
  ~Viewer() { a_.addViewer(-1); }
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

 private:
  App& a_;
};

// Runs a camera operation: okReply, or 502 with the driver's text.
template <class F>
void okOr502(http::Reply& w, F&& op) {
  try {
    op();
  } catch (const std::exception& e) {
    fail(w, 502, e);
    return;
  }
  writeJSON(w, okReply);
}

void hDevices(App& a, http::Reply& w) {
  std::vector<camera::USBDevice> devs;
  try {
    devs = a.ListUSB();
  } catch (const std::exception& e) {
    fail(w, 500, e);
    return;
  }
  writeJSON(w, devs, json::NeverNull);
}

void hConnect(App& a, http::Reply& w, http::Request& r) {
  ConnectBody b;
  decodeLoose(r, b);
  if (b.spec.empty()) b.spec = "auto";
  std::optional<std::string> err;
  try {
    a.Connect(b.spec);
  } catch (const std::exception& e) {
    err = e.what();
  }
  {
    std::lock_guard lock(a.cfgMu);
    a.Cfg.CameraSpec = b.spec;
    try {
      a.Cfg.Save();
    } catch (const std::exception&) {
      // Not reported: the connection is what the user asked for.
    }
  }
  if (err) {
    fail(w, 502, *err);
    return;
  }
  writeJSON(w, a.cameraStatus());
}

void hLiveView(App& a, http::Reply& w, http::Request& r) {
  auto cam = needCam(a, w);
  if (!cam) return;
  LiveViewBody b;
  decodeLoose(r, b);
  try {
    cam->SetLiveView(b.on);
  } catch (const std::exception& e) {
    fail(w, 502, e);
    return;
  }
  a.setWantLive(b.on);
  writeJSON(w, cam->Status());
}

void hLiveFrame(App& a, http::Reply& w, http::Request& r) {
  auto cam = needCam(a, w);
  if (!cam) return;
  Viewer viewer(a);
  const uint64_t after = parseAfter(r.Query("after"));
  auto [ctx, cancel] = base::WithTimeout(r.ctx, kLiveWait, a.Clock());
  camera::LiveImage img;
  try {
    img = cam->LiveFrame(ctx, after);
  } catch (const std::exception&) {
    img = {};
  }
  cancel();
  if (!img.JPEG) {
    w.WriteHeader(204);
    return;
  }
  w.Header().Set("Content-Type", "image/jpeg");
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("X-Seq", std::to_string(img.Seq));
  w.WriteHeader(200);
  w.Write(std::string_view(reinterpret_cast<const char*>(img.JPEG->data()), img.JPEG->size()));
}

void hMJPEG(App& a, http::Reply& w, http::Request& r) {
  auto cam = needCam(a, w);
  if (!cam) return;
  Viewer viewer(a);
  w.Header().Set("Content-Type", "multipart/x-mixed-replace; boundary=frame");
  // Each turn sends the newest frame there is: frames made while a part
  // was being written are skipped, never queued.
  for (uint64_t last = 0;;) {
    camera::LiveImage img;
    try {
      img = cam->LiveFrame(r.ctx, last);
    } catch (const std::exception&) {
      return;
    }
    if (!img.JPEG) return;
    last = img.Seq;
    const auto& jpeg = *img.JPEG;
    if (!w.Write(base::Sprintf("--frame\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n", jpeg.size()))) {
      return;
    }
    if (!w.Write(std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()))) return;
    if (!w.Write("\r\n")) return;
    w.Flush();
  }
}

void hZoom(App& a, http::Reply& w, http::Request& r) {
  auto cam = needCam(a, w);
  if (!cam) return;
  ZoomBody b;
  decodeLoose(r, b);
  okOr502(w, [&] {
    cam->SetZoom(b.level, b.x, b.y);
    a.ResetFocusPeak();
  });
}

void hAF(App& a, http::Reply& w) {
  auto cam = needCam(a, w);
  if (!cam) return;
  try {
    cam->AutoFocus();
  } catch (const base::Error& e) {
    const bool userMustAct = base::Is(e, camera::ErrManualFocus) || base::Is(e, camera::ErrNoAFLock);
    fail(w, userMustAct ? 409 : 502, e);
    return;
  } catch (const std::exception& e) {
    fail(w, 502, e);
    return;
  }
  writeJSON(w, okReply);
}

// The capture reply: the frame's keys at the top level, then "warning"
// when there is one.
std::string captureReply(const library::Frame& f, const std::string& warning) {
  std::string text = json::Marshal(f);
  if (warning.empty()) return text;
  // Marshal of a record is one compact object: "{...}".
  text.pop_back();
  text += ",\"warning\":" + json::Marshal(warning) + "}";
  return text;
}

void hCapture(App& a, http::Reply& w, http::Request& r) {
  CaptureBody b;
  camera::CaptureRequest req;
  try {
    const std::string text = readBodyText(r);
    json::Unmarshal(text, b);
    json::Unmarshal(text, req);
  } catch (const base::Error& e) {
    fail(w, 400, e);
    return;
  }
  auto [ctx, cancel] = base::WithTimeout(r.ctx, kCaptureLimit, a.Clock());
  CaptureOutcome out = a.CaptureFrame(ctx, b.rollId, req);
  cancel();
  if (out.status != 0) {
    fail(w, out.status, out.error);
    return;
  }
  std::string text;
  try {
    text = captureReply(out.frame, out.warning);
  } catch (const base::Error& e) {
    fail(w, 500, e);
    return;
  }
  writeJSONText(w, text);
}

}  // namespace

void cameraRoutes(App& a, const Handle& handle) {
  handle("GET /api/camera/devices", [&a](http::Reply& w, http::Request&) { hDevices(a, w); });
  handle("POST /api/camera/connect", [&a](http::Reply& w, http::Request& r) { hConnect(a, w, r); });
  handle("POST /api/camera/liveview", [&a](http::Reply& w, http::Request& r) { hLiveView(a, w, r); });
  handle("GET /api/camera/live", [&a](http::Reply& w, http::Request& r) { hLiveFrame(a, w, r); });
  handle("GET /api/camera/live.mjpg", [&a](http::Reply& w, http::Request& r) { hMJPEG(a, w, r); });
  handle("POST /api/camera/zoom", [&a](http::Reply& w, http::Request& r) { hZoom(a, w, r); });
  handle("POST /api/camera/setting", [&a](http::Reply& w, http::Request& r) {
    auto cam = needCam(a, w);
    if (!cam) return;
    SettingBody b;
    decodeLoose(r, b);
    okOr502(w, [&] { cam->SetSetting(b.name, b.value); });
  });
  handle("POST /api/camera/focus", [&a](http::Reply& w, http::Request& r) {
    auto cam = needCam(a, w);
    if (!cam) return;
    FocusBody b;
    decodeLoose(r, b);
    okOr502(w, [&] { cam->Focus(b.steps); });
  });
  handle("POST /api/camera/af", [&a](http::Reply& w, http::Request&) { hAF(a, w); });
  handle("POST /api/camera/roi", [&a](http::Reply& w, http::Request& r) {
    imgproc::Rect roi;
    decodeLoose(r, roi);
    a.SetLiveROI(roi);
    writeJSON(w, okReply);
  });
  handle("GET /api/camera/debug", [&a](http::Reply& w, http::Request&) {
    auto cam = needCam(a, w);
    if (!cam) return;
    writeJSON(w, cam->DebugEvents(), json::NeverNull);
  });
  handle("POST /api/camera/capture", [&a](http::Reply& w, http::Request& r) { hCapture(a, w, r); });
}

}  // namespace pelorin::server
