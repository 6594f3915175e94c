// Camera capture into a roll (CaptureFrame) and the keeping of pictures
// that could not join a frame (keepUnsaved).
//
// Every capture of the process, whoever asked for it, runs under one lock,
// captureMu_, from before the "exposing" event to the end: captures land in
// a roll in the order they took the lock. Events are sent without any other
// lock of the App held.
//
// Pictures that a camera has handed over exist nowhere else (the camera
// may not have kept a copy on its card), so none is dropped: a stray
// picture (left in the camera's buffer by an earlier shot), the pictures
// of a capture that failed half-way, and the pictures of a frame the
// library could not add are written to <library>/unsaved-captures/.
#include <cerrno>
#include <set>
#include <string_view>
#include <sys/stat.h>
#include <utility>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/lower.h"
#include "camera/camera.h"
#include "server/app.h"

namespace pelorin::server {

namespace json = base::json;

namespace {

// The most exposures one frame may ask for, as "frames" and as the count
// of "hdrStops".
constexpr int kMaxExposures = 32;

// Appended to the warning when a high-resolution request came back as an
// ordinary shot.
constexpr std::string_view kHighResWarning =
    " High-Res didn't engage — the camera took a normal 45 MP shot (High-Res is refused in Bulb, with "
    "bracketing, multi-shot NR, HDR mode or HDR PQ).";

// The payloads of the "capture" event.
struct Exposing {
  std::string state = "exposing";
  std::string mode;
  static const json::Record<Exposing>& JSONRecord() {
    static const json::Record<Exposing> r(
        "Exposing", {json::Field("state", &Exposing::state), json::Field("mode", &Exposing::mode)});
    return r;
  }
};
struct CaptureFailed {
  std::string state = "error";
  std::string error;
  static const json::Record<CaptureFailed>& JSONRecord() {
    static const json::Record<CaptureFailed> r(
        "CaptureFailed", {json::Field("state", &CaptureFailed::state), json::Field("error", &CaptureFailed::error)});
    return r;
  }
};
struct Saved {
  std::string state = "saved";
  std::string id;
  static const json::Record<Saved>& JSONRecord() {
    static const json::Record<Saved> r("Saved",
                                       {json::Field("state", &Saved::state), json::Field("id", &Saved::id)});
    return r;
  }
};

// The extension of a camera file name: from its last "."; none when a "/"
// comes after that dot.
std::string_view nameExt(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  if (name.find('/', dot) != std::string_view::npos) return {};
  return name.substr(dot);
}

// A stored name for a camera's file name: its last path element with only
// [A-Za-z0-9._-] kept and no leading dot; "file-<n>" (n from 1) when
// nothing is left.
std::string keptName(std::string_view cameraName, size_t n) {
  const size_t slash = cameraName.find_last_of("/\\");
  if (slash != std::string_view::npos) cameraName.remove_prefix(slash + 1);
  std::string out;
  for (char c : cameraName) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (ok) out.push_back(c);
  }
  const size_t first = out.find_first_not_of('.');
  out = first == std::string::npos ? std::string() : out.substr(first);
  if (out.empty()) out = base::Sprintf("file-%d", n);
  return out;
}

// name, or name with "-2", "-3" … before its extension, whichever is not
// yet in taken; the result is added to taken.
std::string distinctName(const std::string& name, std::set<std::string>& taken) {
  std::string out = name;
  const size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
  for (int i = 2; taken.contains(out); ++i) out = base::Sprintf("%s-%d%s", stem, i, ext);
  taken.insert(out);
  return out;
}

std::string_view bytesOf(const std::vector<uint8_t>& data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

}  // namespace

std::string App::keepUnsaved(const std::vector<camera::File>& files) {
  const std::string parent = Lib->Root + "/unsaved-captures";
  base::MkdirAll(parent);
  const base::Time now = clock_->Now();
  const std::string stamp = base::Sprintf("%04d%02d%02d-%02d%02d%02d", now.Year(), now.Month(), now.Day(),
                                          now.Hour(), now.Minute(), now.Second());
  // A new folder of its own: two failures within one second never share
  // one.
  std::string dir;
  for (int n = 1;; ++n) {
    dir = parent + "/" + stamp + (n == 1 ? std::string() : base::Sprintf("-%d", n));
    if (::mkdir(dir.c_str(), 0755) == 0) break;
    if (errno != EEXIST) throw base::PathError("mkdir", dir, errno);
  }
  std::set<std::string> taken;
  std::optional<base::Error> first;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string name = distinctName(keptName(files[i].Name, i + 1), taken);
    try {
      base::WriteFileAtomic(dir + "/" + name, bytesOf(files[i].Data));
    } catch (const base::Error& e) {
      if (!first) first = e;
    }
  }
  base::Logf("capture: %d picture(s) kept in %s", files.size(), dir);
  if (first) throw *first;
  return dir;
}

CaptureOutcome App::CaptureFrame(const base::Context& ctx, const std::string& rollId,
                                 const camera::CaptureRequest& req) {
  auto failed = [](int status, std::string text) {
    CaptureOutcome out;
    out.status = status;
    out.error = std::move(text);
    return out;
  };
  auto cam = Camera();
  if (!cam) return failed(409, "camera not connected");
  if (req.Frames > kMaxExposures || req.HDRStops.size() > size_t(kMaxExposures)) {
    return failed(400, base::Sprintf("at most %d exposures per frame", kMaxExposures));
  }
  if (rollId.empty() || !Lib->Roll(rollId)) return failed(400, "choose or create a roll first");

  std::lock_guard capture(captureMu_);
  // The roll may have gone while this capture waited for the lock: then
  // nothing is exposed.
  if (!Lib->Roll(rollId)) return failed(400, "choose or create a roll first");

  hub_->send("capture", Exposing{.mode = req.Mode});

  // Keeps pictures that cannot join the frame; "" when keeping failed
  // (logged), so that no text points at a folder that does not hold them.
  auto keep = [&](const std::vector<camera::File>& files) -> std::string {
    try {
      return keepUnsaved(files);
    } catch (const base::Error& e) {
      base::Logf("capture: keeping %d picture(s): %v", files.size(), e);
      return {};
    }
  };

  std::vector<camera::File> files;
  try {
    files = cam->Capture(ctx, req);
  } catch (const std::exception& e) {
    std::string text = e.what();
    if (const auto* ce = dynamic_cast<const camera::CaptureError*>(&e); ce && !ce->Files().empty()) {
      if (std::string dir = keep(ce->Files()); !dir.empty()) {
        text += base::Sprintf("; the pictures already taken were kept in %s", dir);
      }
    }
    base::Logf("capture (%s) failed: %s", req.Mode, text);
    hub_->send("capture", CaptureFailed{.error = text});
    return failed(502, text);
  }

  // The capture's own pictures join the frame; strays are kept apart.
  std::vector<camera::File> strays;
  std::vector<library::NamedData> named;
  for (auto& f : files) {
    if (f.Stray) {
      strays.push_back(f);
      continue;
    }
    library::NamedData d;
    d.Name = f.Name;
    d.Data.assign(bytesOf(f.Data));
    d.EV = f.EV;
    named.push_back(std::move(d));
  }

  // A capture that brought back none of its own pictures makes no frame (an
  // empty frame could never ingest); strays it found are still kept.
  if (named.empty()) {
    std::string text = "the camera returned no file";
    if (!strays.empty()) {
      if (std::string dir = keep(strays); !dir.empty()) {
        text += base::Sprintf("; %d picture(s) found waiting in the camera were kept in %s", strays.size(), dir);
      }
    }
    base::Logf("capture (%s) failed: %s", req.Mode, text);
    hub_->send("capture", CaptureFailed{.error = text});
    return failed(502, text);
  }

  // High-Res check: a ".cr3" among the pictures means the camera took an
  // ordinary shot.
  bool normalShot = false;
  const bool highResAsked = req.Mode == "highres" || (req.Mode == "hdr" && req.HighRes);
  if (highResAsked) {
    for (const auto& d : named) {
      if (base::ToLower(nameExt(d.Name)) == ".cr3") normalShot = true;
    }
  }
  std::string label = req.Mode;
  if (req.Mode == "hdr" && req.HighRes && !normalShot) label = "hdr-highres";
  if (req.Mode == "highres" && normalShot) label = "single";

  library::Frame frame;
  try {
    frame = Lib->AddFrame(rollId, label, named);
  } catch (const std::exception& e) {
    std::string text = e.what();
    if (std::string dir = keep(files); !dir.empty()) {
      text += base::Sprintf("; the pictures were kept in %s", dir);
    }
    base::Logf("capture (%s) failed: %s", req.Mode, text);
    hub_->send("capture", CaptureFailed{.error = text});
    return failed(500, text);
  }
  std::string strayNote;
  if (!strays.empty()) {
    if (std::string dir = keep(strays); !dir.empty()) {
      strayNote = base::Sprintf("%d picture(s) found waiting in the camera were kept in %s", strays.size(), dir);
    }
  }

  hub_->send("capture", Saved{.id = frame.id});
  Ingest(frame.id);
  Bak->CaptureHappened();
  Drive->CaptureHappened();

  std::string warning;
  if (auto* wt = dynamic_cast<camera::WarningTaker*>(cam.get())) {
    for (const auto& w : wt->TakeWarnings()) {
      if (!warning.empty()) warning += ' ';
      warning += w;
    }
  }
  if (normalShot) warning += kHighResWarning;
  if (!strayNote.empty()) warning += " " + strayNote;
  CaptureOutcome out;
  out.frame = std::move(frame);
  out.warning = std::string(base::TrimSpace(warning));
  return out;
}

}  // namespace pelorin::server
