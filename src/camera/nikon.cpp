/*
 * Drives a Nikon camera through PTP operations over USB. Polling turns re-read a list of
 * properties into a cache and, while live view is on, put frames into a box that LiveFrame reads;
 * Status answers from the cache without asking the camera. A capture releases the shutter, waits
 * until the camera is ready, then collects the pictures it announces. io_ keeps polling turns,
 * live view switching, autofocus, captures and closing apart, while mu_ guards the cached fields.
 * newNikon opens the session, fills the cache, settles which shutter property to use and starts
 * the polling thread last.
 */
#include "camera/nikon.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>

#include "base/format.h"
#include "base/log.h"
#include "base/lower.h"
#include "imgproc/jpegdec.h"
#include "ptp/sony.h"

namespace pelorin::camera {

using namespace std::chrono_literals;

namespace {

// Properties.
constexpr uint16_t kBattery = 0x5001;
constexpr uint16_t kFNumber = 0x5007;        // "av"
constexpr uint16_t kFocusMode = 0x500A;      // 1 = manual focus
constexpr uint16_t kExposureTime = 0x500D;   // units of 1/10,000 s
constexpr uint16_t kProgram = 0x500E;        // 1 = M
constexpr uint16_t kISO = 0x500F;            // "iso"
constexpr uint16_t kNikonShutter = 0xD100;   // numerator << 16 | denominator
constexpr uint16_t kLiveViewPrep = 0xD10B;   // written 1 (u8) before live view
constexpr uint16_t kNikonFocusMode = 0xD161; // 3 and 4 = manual focus
constexpr uint16_t kLiveViewState = 0xD1A2;  // 1 = running
constexpr uint16_t kLiveViewZoom = 0xD1A3;   // magnification ratio
// Bits that tell why live view can't start; startLiveView turns a nonzero value into its refusal
// text.
constexpr uint16_t kLiveViewProhibit = 0xD1A4;
constexpr uint16_t kSilent = 0xD315;         // 1 electronic shutter, 0 mechanical

// What the polling thread re-reads, in this order.
constexpr uint16_t kRefreshList[] = {kISO,      kFNumber,        kNikonShutter,  kExposureTime,
                                     kBattery,  kFocusMode,      kProgram,       kNikonFocusMode,
                                     kLiveViewState, kLiveViewZoom, kSilent};

// Operations.
constexpr uint16_t kOpReleaseOld = 0x90C0;
constexpr uint16_t kOpAutoFocus = 0x90C1;
constexpr uint16_t kOpFreeBuffer = 0x90C3;
constexpr uint16_t kOpStartLiveView = 0x9201;
constexpr uint16_t kOpEndLiveView = 0x9202;
constexpr uint16_t kOpFocusDrive = 0x9204;
constexpr uint16_t kOpAFArea = 0x9205;
constexpr uint16_t kOpRelease = 0x9207;

// Responses.
constexpr uint16_t kRespParameterNotSupported = 0x2006;
constexpr uint16_t kRespStoreFull = 0x200C;
constexpr uint16_t kRespAccessDenied = 0x200F;
constexpr uint16_t kRespDeviceBusy = 0x2019;
constexpr uint16_t kRespInvalidParameter = 0x201D;
constexpr uint16_t kRespOutOfFocus = 0xA002;
constexpr uint16_t kRespInvalidStatus = 0xA004;
constexpr uint16_t kRespSetPropertyNotSupported = 0xA005;
constexpr uint16_t kRespShutterSpeedBulb = 0xA008;
constexpr uint16_t kRespNotAdjustFNumber = 0xA00A;
constexpr uint16_t kRespNotLiveView = 0xA00B;
constexpr uint16_t kRespMfDriveStepEnd = 0xA00C;
constexpr uint16_t kRespMfDriveStepInsufficiency = 0xA00E;
constexpr uint16_t kRespStoreError = 0xA021;
constexpr uint16_t kRespStoreUnformatted = 0xA022;
// waitReady takes this answer as ready, unlike the other busy answers.
constexpr uint16_t kRespSilentReleaseBusy = 0xA201;

// Events.
constexpr uint16_t kEvObjectAdded = 0x4002;
constexpr uint16_t kEvCaptureComplete = 0x400D;
constexpr uint16_t kEvNikonObjectAdded = 0xC101;
constexpr uint16_t kEvNikonCaptureComplete = 0xC102;

// The picture in the camera's buffer when the camera reports no events.
constexpr uint32_t kBufferHandle = 0xFFFF0001;
// The PTP format of a folder. Its handle can be announced like a picture's, so fetch skips it.
constexpr uint16_t kFormatAssociation = 0x3001;

constexpr auto kRefreshInterval = 500ms;
constexpr auto kLiveFramePace = 34ms;  // at most about 29 frames a second
constexpr auto kSettleTimeout = 2s;
// With 20 ms between attempts the release is tried for about 2 s, plus the time of the
// transactions.
constexpr int kReleaseAttempts = 100;
// Limits one drain, so that a camera with a steady flow of events can't hold up the caller.
constexpr int kIdleEventReads = 8;

const base::Error ErrNikonNothing = base::Error::Sentinel(
    "the Nikon didn't deliver a picture \u2014 check: USB mode MTP/PTP, mode dial on M, lens in MF or able "
    "to focus, no menu open on the camera");

// The two properties code time differently: 1/60 s is 1 << 16 | 60 = 65596 in the Nikon one, and
// about 167 in units of 1/10,000 s in the other. A value must be read with the property it came
// from.
double tvSeconds(uint16_t tv, uint32_t v) {
  return tv == kNikonShutter ? ptp::NikonShutterSeconds(v) : ptp::ExposureTimeSeconds(v);
}

std::string nikonISOLabel(uint32_t v) { return base::Sprintf("%d", v); }

// Both answers are treated as passing states: the release tries again and live view skips a frame.
bool isBusyOrInvalid(const base::Error& e) {
  return ptp::IsCode(e, kRespDeviceBusy) || ptp::IsCode(e, kRespInvalidStatus);
}

}  // namespace

// Finds the allowed value closest to current * 2^stop, measured in stops so that short and long
// times weigh the same. From 1/60 s, stop +2 aims at 1/15 s. If the longest allowed value is 1/30
// s, it is a full stop away and the step throws.
uint32_t nikonShutterStep(uint16_t tv, uint32_t current, const std::vector<int64_t>& values, double stop) {
  const double target = tvSeconds(tv, current) * std::pow(2.0, stop);
  bool found = false;
  uint32_t best = 0;
  double bestDist = 0;
  for (int64_t a : values) {
    const auto v = static_cast<uint32_t>(a);
    const double t = tvSeconds(tv, v);
    // A value without a positive time has no logarithm to compare, so it can't be a bracket step.
    if (t <= 0) continue;
    const double dist = std::abs(std::log2(t / target));
    if (!found || dist < bestDist) {
      found = true;
      best = v;
      bestDist = dist;
    }
  }
  // Written as a negated comparison so that a distance that isn't a number also fails. Scales in
  // half or third stops always have a value within 0.4 stop inside their range, so failing here
  // means the target is beyond its ends.
  if (!found || !(bestDist <= 0.4)) {
    throw base::Errorf("HDR step %+gEV (%.4gs) is outside the shutter range the camera allows now", stop,
                       target);
  }
  return best;
}

// The camera's own name wins. Without one the extension comes from the format code, then from the
// first bytes, and is .NEF when neither tells.
std::string nikonFileName(const std::string& name, uint16_t format, uint32_t handle,
                          const std::vector<uint8_t>& data) {
  std::string n(base::TrimSpace(name));
  if (!n.empty()) return n;
  std::string ext = ".NEF";
  if (format == 0x3801) {
    ext = ".JPG";
  } else if (data.size() < 3) {
    ext = ".NEF";
  } else if (data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) {
    ext = ".JPG";
  } else if (data.size() > 11 && data[4] == 'f' && data[5] == 't' && data[6] == 'y' && data[7] == 'p') {
    ext = ".HIF";
  }
  // The low 16 bits of the handle become four hex digits: 0xFFFF0001 with raw data gives
  // DSC_0001.NEF.
  return base::Sprintf("DSC_%04X%s", handle & 0xFFFF, ext);
}

// Gives advice for the responses it knows and nothing for others, so that a caller can rethrow the
// original error unchanged.
std::optional<base::Error> nikonSetErrOpt(const std::string& name, const base::Error& err) {
  if (ptp::IsCode(err, kRespNotAdjustFNumber)) {
    return base::Errorf(
        "the camera can't set the aperture now \u2014 set the lens aperture ring to its minimum (or use an "
        "E/G/Z lens) and the mode dial to M: %w",
        err);
  }
  if (ptp::IsCode(err, kRespSetPropertyNotSupported) || ptp::IsCode(err, kRespAccessDenied)) {
    return base::Errorf("the camera won't change %s now (check the mode dial is on M): %w", name, err);
  }
  if (ptp::IsCode(err, kRespInvalidParameter) || ptp::IsCode(err, kRespInvalidStatus)) {
    return base::Errorf("the camera doesn't allow that %s value now: %w", name, err);
  }
  return std::nullopt;
}

// For callers that need an error in any case: one without advice is wrapped as it is.
base::Error nikonSetErr(const std::string& name, const base::Error& err) {
  if (auto t = nikonSetErrOpt(name, err)) return *t;
  return base::Errorf("%w", err);
}

// Turns a failed release into advice the user can act on, with the camera's error wrapped inside.
// A response without advice keeps its own text behind "release:".
base::Error captureErr(const base::Error& err) {
  if (isBusyOrInvalid(err)) {
    return base::Errorf(
        "the camera stayed busy and didn't release \u2014 check it isn't showing a menu or playing back "
        "pictures: %w",
        err);
  }
  if (ptp::IsCode(err, kRespStoreFull)) {
    return base::Errorf("the camera's buffer or card is full \u2014 free some space and try again: %w", err);
  }
  if (ptp::IsCode(err, kRespStoreError) || ptp::IsCode(err, kRespStoreUnformatted)) {
    return base::Errorf("the camera reports a card problem (missing, locked or unformatted): %w", err);
  }
  if (ptp::IsCode(err, kRespShutterSpeedBulb)) {
    return base::Errorf("the shutter is on Bulb/Time \u2014 choose a shutter speed: %w", err);
  }
  if (ptp::IsCode(err, kRespOutOfFocus)) {
    return base::Errorf(
        "the camera refused to release without focus \u2014 set the lens to MF or the release priority to "
        "Release: %w",
        err);
  }
  return base::Errorf("release: %w", err);
}

Nikon::Nikon(std::unique_ptr<ptp::Nikon> s, std::string name, const NikonOptions& opt)
    : s_(std::move(s)), transport_("USB " + name), model_(name), clock_(*opt.clock) {
  if (const auto& info = s_->session().Info()) {
    // The name from the USB list stays as the model when the camera gives none or names canon as
    // its maker. The serial number is taken either way.
    if (!info->Model.empty() && base::ToLower(info->Manufacturer) != "canon") model_ = info->Model;
    serial_ = info->SerialNumber;
  }
}

// A destructor must not throw, so a failed close is dropped here. The join stands here and not in
// Close, because the polling thread calls Close itself when the connection is lost, and a thread
// can't join itself.
Nikon::~Nikon() {
  try {
    Close();
  } catch (const base::Error&) {
  }
  if (thread_.joinable()) thread_.join();
}

// Must come after the setup in newNikon, which writes tvCode_ without a lock.
void Nikon::startPolling() {
  thread_ = std::thread([this] { loop(); });
}

void Nikon::setLastErr(const std::string& text) {
  std::lock_guard lock(mu_);
  lastErr_ = text;
}

// Unlike setLastErr this also leaves a stamped line in the debug ring, for messages that should
// survive the next error.
void Nikon::warnf(const std::string& text) {
  std::lock_guard lock(mu_);
  dbg_.add(Stamp(clock_) + text);
  lastErr_ = text;
}

// A sleep cut short by closing throws, which gets the loops of waitProp, waitReady and release out
// instead of spinning without a pause.
void Nikon::sleep(base::Duration d) {
  if (!clock_.Sleep(core_.ClosedContext(), d)) {
    if (const base::Error* err = core_.ClosedContext().Err()) throw *err;
  }
}

// For the polling thread, which needs no error: its next turn sees that the driver is closed and
// ends.
void Nikon::idle(base::Duration d) { clock_.Sleep(core_.ClosedContext(), d); }

// Reads into a local map first, so that mu_ isn't held during transactions and Status never waits
// for the camera. A refused property keeps its earlier cached value. An error other than
// ptp::Error, such as a broken link, leaves the function and is counted by pollTurn.
void Nikon::refresh() {
  std::map<uint16_t, ptp::PropDesc> got;
  for (uint16_t code : kRefreshList) {
    if (!s_->HasProp(code)) continue;
    try {
      got[code] = s_->session().PropDesc(code);
    } catch (const ptp::Error&) {
      // The camera refused this property: the others still count.
    }
  }
  std::lock_guard lock(mu_);
  for (auto& [code, p] : got) props_[code] = std::move(p);
}

// Hands out a copy, so the caller can use it after the lock is gone. False means the property has
// never been read.
bool Nikon::prop(uint16_t code, ptp::PropDesc& out) {
  std::lock_guard lock(mu_);
  auto it = props_.find(code);
  if (it == props_.end()) return false;
  out = it->second;
  return true;
}

void Nikon::drainEvents() {
  if (!s_->Has(ptp::kOpNikonEvents)) return;
  // Besides logging, this empties the queue before a release: an old object event left in it would
  // be taken for a picture of the new shot. An empty answer or an error ends the drain early.
  for (int i = 0; i < kIdleEventReads; i++) {
    std::vector<ptp::NikonEvent> evs;
    try {
      evs = s_->Events();
    } catch (const base::Error&) {
      return;
    }
    if (evs.empty()) return;
    for (const auto& e : evs) dbg_.add(base::Sprintf("%sevent %#04x %#x (idle)", Stamp(clock_), e.Code, e.Param));
  }
}

Setting Nikon::setting(uint16_t code, std::string (*label)(uint32_t)) {
  // Called with mu_ held.
  auto it = props_.find(code);
  if (it == props_.end()) return Setting{};
  const auto v = static_cast<uint32_t>(it->second.Current);
  Setting s{v, label(v), {}};
  // Form 2 is an enumeration in PTP. Other forms carry no list, so the setting then shows its
  // value without options.
  if (it->second.Form == 2) {
    for (int64_t o : it->second.Values) s.Options.push_back({static_cast<uint32_t>(o), label(static_cast<uint32_t>(o))});
  }
  return s;
}

std::string Nikon::tvLabel(uint32_t v) const {
  return tvCode_ == kNikonShutter ? ptp::NikonShutterLabel(v) : ptp::ExposureTimeLabel(v);
}

double Nikon::TvSeconds(uint32_t code) { return tvSeconds(tvCode_, code); }

// One round of the polling thread: refresh when due, then one live frame or a short pause. False
// ends the thread, either because the driver was closed or because the connection is given up.
bool Nikon::pollTurn() {
  if (core_.Closed()) return false;
  bool live, busy;
  {
    std::lock_guard lock(mu_);
    live = live_;
    busy = busy_;
  }
  // Tries the lock instead of waiting for it, so that a long exposure holding io_ doesn't block
  // the turn. busy_ is looked at as well, since Capture sets it before it takes io_.
  std::unique_lock io(io_, std::try_to_lock);
  if (busy || !io.owns_lock()) {
    if (io.owns_lock()) io.unlock();
    idle(40ms);
    return true;
  }
  if (!refreshed_ || clock_.Since(lastRefresh_) > kRefreshInterval) {
    refreshed_ = true;
    // Noted before the refresh, so a failed one also waits more than 500 ms for its successor and
    // a dead link isn't asked without pause.
    lastRefresh_ = clock_.Now();
    try {
      refresh();
      drainEvents();
      failures_ = 0;
    } catch (const base::Error& e) {
      // Close below locks io_ itself, and this mutex can't be taken twice by one thread, so it has
      // to be free by then.
      io.unlock();
      setLastErr(e.Text());
      failures_++;
      // Only failures in a row count, because a good refresh sets the number back to 0. The first
      // one above kMaxPollFailures closes the driver.
      if (failures_ <= kMaxPollFailures) {
        idle(200ms);
        return true;
      }
      base::Logf("camera: Nikon connection lost (%v) \u2014 will reconnect", e.Text());
      try {
        Close();
      } catch (const base::Error&) {
      }
      return false;
    }
  }
  if (!live) {
    io.unlock();
    idle(40ms);
    return true;
  }
  const base::Time start = clock_.Now();
  liveTurn();
  io.unlock();
  const base::Duration spent = clock_.Since(start);
  // The frame's own time counts toward the pace: after 20 ms of work 14 ms remain, and after 34 ms
  // or more the next turn starts at once.
  if (spent < kLiveFramePace) idle(kLiveFramePace - spent);
  return true;
}

void Nikon::liveTurn() {
  // Called with io_ held.
  try {
    auto jpeg = s_->LiveViewJPEG();
    bool unzoomed;
    {
      std::lock_guard lock(mu_);
      // Only unmagnified frames set the size, because SetZoom scales its fractions by the full
      // picture. The header must be read before the bytes are moved into the frame box.
      unzoomed = zoom_ == 1;
    }
    if (unzoomed) {
      try {
        const imgproc::JPEGHeader h = imgproc::ReadJPEGHeader(jpeg);
        std::lock_guard lock(mu_);
        lvW_ = h.W;
        lvH_ = h.H;
      } catch (const base::Error&) {
        // An unreadable header leaves the last size.
      }
    }
    frames_.put(std::make_shared<const std::vector<uint8_t>>(std::move(jpeg)));
  } catch (const base::Error& e) {
    // No frame is ready yet, which is ordinary, so no error is shown.
    if (isBusyOrInvalid(e)) {
      idle(30ms);
    } else if (ptp::IsCode(e, kRespNotLiveView) && (!restarted_ || clock_.Since(lastRestart_) > 1s)) {
      restarted_ = true;
      lastRestart_ = clock_.Now();
      try {
        startLiveView();
      } catch (const base::Error& re) {
        warnf(base::Sprintf("live view stopped: %v", re.Text()));
      }
    } else {
      setLastErr(e.Text());
      idle(100ms);
    }
  }
}

void Nikon::loop() {
  while (pollTurn()) {
  }
}

camera::Status Nikon::Status() {
  std::lock_guard lock(mu_);
  camera::Status st;
  st.Connected = !core_.Closed();
  st.Lost = core_.Closed();
  st.Model = model_;
  st.Serial = serial_;
  st.Transport = transport_;
  st.LiveView = live_;
  st.Zoom = zoom_;
  st.Busy = busy_;
  st.Error = lastErr_;
  st.Battery = -1;
  // The unsigned cast checks both ends at once: a negative value becomes huge and fails the test
  // like 255 does, leaving -1 for unknown.
  if (auto it = props_.find(kBattery); it != props_.end() && static_cast<uint64_t>(it->second.Current) <= 100) {
    st.Battery = static_cast<int>(it->second.Current);
  }
  st.CanShutterMode = props_.contains(kSilent);
  st.Settings["iso"] = setting(kISO, nikonISOLabel);
  st.Settings["tv"] = setting(tvCode_, tvCode_ == kNikonShutter ? ptp::NikonShutterLabel : ptp::ExposureTimeLabel);
  st.Settings["av"] = setting(kFNumber, ptp::SonyFLabel);
  return st;
}

// Checks the cached description first, so a read-only property is refused without a write. It
// returns once the camera reports the new value, so Status shows it right afterwards.
void Nikon::SetSetting(const std::string& name, uint32_t value) {
  uint16_t code;
  if (name == "iso") {
    code = kISO;
  } else if (name == "tv") {
    code = tvCode_;
  } else if (name == "av") {
    code = kFNumber;
  } else {
    throw base::Errorf("unknown setting %q", name);
  }
  ptp::PropDesc p;
  if (!prop(code, p)) throw base::Errorf("this camera doesn't report %s", name);
  if (!p.Writable) throw base::Errorf("the camera won't change %s now (check the mode dial is on M)", name);
  try {
    // The type from the description is passed along, because the value must be sent in the
    // property's own width.
    s_->session().SetPropValue(code, p.Type, value);
  } catch (const base::Error& e) {
    if (auto t = nikonSetErrOpt(name, e)) throw *t;
    throw;
  }
  waitProp(code, value, kSettleTimeout);
}

// Reads the property every 100 ms until it shows the value, and stores each answer in the cache. A
// failed read counts as not yet there. With a limit of 2 s that is at most 20 reads before it
// throws.
void Nikon::waitProp(uint16_t code, int64_t value, base::Duration limit) {
  const base::Time start = clock_.Now();
  while (clock_.Since(start) < limit) {
    try {
      ptp::PropDesc p = s_->session().PropDesc(code);
      const int64_t cur = p.Current;
      {
        std::lock_guard lock(mu_);
        props_[code] = std::move(p);
      }
      if (cur == value) return;
    } catch (const base::Error&) {
    }
    // Outside the try, so that the error of a closed driver gets out instead of being swallowed
    // with the failed reads.
    sleep(100ms);
  }
  throw base::Errorf("the camera didn't take the new value for %#04x", code);
}

// Asks until the camera is no longer busy. The limit is tested after a busy answer, so the camera
// is asked at least once; errors that don't mean busy pass through at once.
void Nikon::waitReady(base::Duration poll, base::Duration limit) {
  const base::Time start = clock_.Now();
  for (;;) {
    try {
      s_->DeviceReady();
      return;
    } catch (const base::Error& e) {
      if (ptp::IsCode(e, kRespSilentReleaseBusy)) return;
      if (!ptp::IsNikonBusy(e)) throw;
      if (clock_.Since(start) >= limit) throw base::Errorf("the camera stayed busy: %w", e);
    }
    sleep(poll);
  }
}

void Nikon::startLiveView() {
  try {
    // Makes the call harmless while live view runs, which matters after every shot. If the state
    // can't be read, the start goes ahead.
    if (s_->session().PropDesc(kLiveViewState).Current == 1) return;
  } catch (const base::Error&) {
  }
  if (s_->HasProp(kLiveViewPrep)) {
    try {
      s_->session().SetPropValue(kLiveViewPrep, ptp::kTypeUINT8, 1);
    } catch (const base::Error&) {
    }
  }
  if (s_->HasProp(kLiveViewProhibit)) {
    std::string reason;
    try {
      const auto bits = static_cast<uint32_t>(s_->session().PropDesc(kLiveViewProhibit).Current);
      if (bits != 0) reason = ptp::NikonLiveViewProhibitReason(bits);
    } catch (const base::Error&) {
    }
    // Thrown after the try block, since the catch above would swallow it along with failed reads.
    if (!reason.empty()) throw base::Errorf("the camera won't start live view: %s", reason);
  }
  try {
    s_->session().Do(kOpStartLiveView);
  } catch (const base::Error& e) {
    // Busy is accepted here because waitReady follows and waits up to 2 s for the start to finish.
    if (!ptp::IsCode(e, kRespDeviceBusy)) throw base::Errorf("start live view: %w", e);
  }
  waitReady(20ms, 2s);
}

void Nikon::SetLiveView(bool on) {
  const auto& info = s_->session().Info();
  // An empty operation list says nothing about support, so the command is tried then.
  if (info && !info->Operations.empty() && !s_->session().Supports(kOpStartLiveView)) {
    if (!on) return;
    throw base::Error("this Nikon doesn't offer live view over USB");
  }
  std::lock_guard io(io_);
  if (on) {
    // If this throws, live_ keeps its old value and the polling turns go on as before.
    startLiveView();
  } else {
    try {
      s_->session().Do(kOpEndLiveView);
    } catch (const base::Error& e) {
      // A failed stop is only logged: live_ still turns off below, so the polling turns ask for no
      // more frames.
      if (!ptp::IsCode(e, kRespNotLiveView)) dbg_.add("end live view: " + e.Text());
    }
  }
  std::lock_guard lock(mu_);
  live_ = on;
  if (!on) zoom_ = 1;
}

void Nikon::SetZoom(int level, double fx, double fy) {
  ptp::PropDesc p;
  // One ratio alone leaves nothing to switch to. Asking for level 1 is then already fulfilled and
  // no error.
  if (!prop(kLiveViewZoom, p) || p.Values.size() < 2) {
    if (level <= 1) return;
    throw base::Error(
        "this Nikon doesn't offer live-view magnification over USB \u2014 use the camera's zoom button");
  }
  std::vector<int64_t> vals = p.Values;
  std::sort(vals.begin(), vals.end());
  int64_t value;
  if (level >= 10) {
    value = vals.back();
  } else if (level >= 2) {
    // Takes the second largest ratio but never the smallest: of four sorted values the one at
    // index 2, of two the one at index 1, which is also the largest.
    value = vals[std::max<size_t>(vals.size() - 2, 1)];
  } else {
    value = vals.front();
  }
  int w, h;
  {
    std::lock_guard lock(mu_);
    w = lvW_;
    h = lvH_;
  }
  // Until a frame has been seen the size is unknown and the AF area stays where it is. With a
  // width of 640, fx = 0.5 gives x = 320. A refused move is only logged, and the magnification
  // still follows.
  if (level > 1 && w > 0 && h > 0) {
    const long x = std::lround(fx * w), y = std::lround(fy * h);
    try {
      s_->session().Do(kOpAFArea, {static_cast<uint32_t>(x), static_cast<uint32_t>(y)});
    } catch (const base::Error& e) {
      dbg_.add(base::Sprintf("change AF area %d,%d: %v", x, y, e.Text()));
    }
  }
  try {
    s_->session().SetPropValue(kLiveViewZoom, p.Type, static_cast<uint64_t>(value));
  } catch (const base::Error& e) {
    if (ptp::IsCode(e, kRespNotLiveView)) throw base::Error("turn live view on first");
    throw;
  }
  std::lock_guard lock(mu_);
  // Keeps the level asked for, not the camera's ratio. The value 1 also lets liveTurn record frame
  // sizes again.
  zoom_ = level < 2 ? 1 : level;
}

void Nikon::Focus(int step) {
  if (step == 0) return;
  // Widened before abs, because the smallest int has no positive counterpart. A step of -7 becomes
  // size 3 with direction 1.
  const int size = static_cast<int>(std::clamp<int64_t>(std::abs(int64_t(step)), 1, 3));
  const uint32_t amount = kNikonFocusSteps.at(size);
  const uint32_t dir = step < 0 ? 1 : 2;
  // The error is kept past the handler, so that the outcome is logged before it is turned into
  // advice. Failures of the drive command and of the wait after it take the same way.
  std::shared_ptr<const base::Error> err;
  try {
    s_->session().Do(kOpFocusDrive, {dir, amount});
    waitReady(20ms, 2s);
  } catch (const base::Error& e) {
    err = e.Clone();
  }
  dbg_.add(base::Sprintf("%smf drive dir %d x%d -> %v", Stamp(clock_), dir, amount, Outcome(err.get())));
  if (!err) return;
  if (ptp::IsCode(*err, kRespNotLiveView)) {
    throw base::Error("Nikon focus steps work only in live view \u2014 turn live view on");
  }
  if (ptp::IsCode(*err, kRespMfDriveStepEnd)) throw base::Error("the lens is at the end of its focus range");
  if (ptp::IsCode(*err, kRespMfDriveStepInsufficiency)) {
    throw base::Error("that focus step is too small for this lens \u2014 use a larger step");
  }
  if (ptp::IsCode(*err, kRespInvalidStatus)) {
    throw base::Error(
        "the camera won't drive focus now \u2014 set the lens/body to AF (the camera drives the motor) and turn "
        "live view on");
  }
  throw base::Errorf("%w", *err);
}

// Answers from the cache, where either property is enough to mean manual focus.
bool Nikon::manualFocus() {
  std::lock_guard lock(mu_);
  if (auto it = props_.find(kFocusMode); it != props_.end() && it->second.Current == 1) return true;
  if (auto it = props_.find(kNikonFocusMode);
      it != props_.end() && (it->second.Current == 3 || it->second.Current == 4)) {
    return true;
  }
  return false;
}

void Nikon::AutoFocus() {
  if (manualFocus()) throw ErrManualFocus;
  std::lock_guard io(io_);
  std::shared_ptr<const base::Error> err;
  try {
    s_->session().Do(kOpAutoFocus);
    waitReady(10ms, 5s);
  } catch (const base::Error& e) {
    err = e.Clone();
  }
  dbg_.add(base::Sprintf("%saf drive -> %v", Stamp(clock_), Outcome(err.get())));
  if (!err) return;
  // Out of focus and busy both mean that no lock was reached, so the caller gets one error for
  // them.
  if (ptp::IsCode(*err, kRespOutOfFocus) || ptp::IsNikonBusy(*err)) throw ErrNoAFLock;
  throw base::Errorf("%w", *err);
}

void Nikon::Close() {
  std::shared_ptr<const base::Error> err;
  core_.CloseOnce([&] {
    // Fired before io_ is taken: it wakes sleeps that wait on the closed context, so a thread
    // holding io_ gets out early instead of keeping Close waiting.
    core_.Fire();
    std::lock_guard io(io_);
    if (s_->session().Supports(ptp::kOpNikonStartup)) {
      try {
        s_->session().Do(ptp::kOpNikonStartup, {0});
      } catch (const base::Error&) {
      }
    }
    try {
      s_->session().Close();
    } catch (const base::Error& e) {
      err = e.Clone();
    }
  });
  if (err) throw base::Errorf("%w", *err);
}

std::vector<std::string> Nikon::DebugEvents() { return dbg_.all(); }

LiveImage Nikon::LiveFrame(const base::Context& ctx, uint64_t after) { return frames_.get(ctx, after); }

// Modes other than "elec" and "mech" leave the camera as it is, as does a camera without the
// property or one already set. Otherwise it waits for the new value, so the release can't come
// before the switch.
void Nikon::applyShutter(const std::string& mode) {
  int64_t v;
  if (mode == "elec") {
    v = 1;
  } else if (mode == "mech") {
    v = 0;
  } else {
    return;
  }
  ptp::PropDesc p;
  if (!prop(kSilent, p) || p.Current == v) return;
  try {
    s_->session().SetPropValue(kSilent, p.Type, static_cast<uint64_t>(v));
  } catch (const base::Error& e) {
    throw base::Errorf("silent photography: %w", e);
  }
  waitProp(kSilent, v, kSettleTimeout);
}

void Nikon::release() {
  std::shared_ptr<const base::Error> last;
  for (int i = 0; i < kReleaseAttempts; i++) {
    try {
      // Cameras with the newer operation get two arguments first. If one is refused as
      // unsupported, oneArg_ remembers it for later shots and the loop goes round at once without
      // the pause. Cameras without it use the old operation.
      if (s_->Has(kOpRelease) && !oneArg_) {
        try {
          s_->session().Do(kOpRelease, {0xFFFFFFFF, 1});
        } catch (const base::Error& e) {
          if (ptp::IsCode(e, kRespParameterNotSupported)) {
            oneArg_ = true;
            last = e.Clone();
            continue;
          }
          throw;
        }
      } else if (s_->Has(kOpRelease)) {
        s_->session().Do(kOpRelease, {0xFFFFFFFF});
      } else {
        s_->session().Do(kOpReleaseOld, {0xFFFFFFFF});
      }
      return;
    } catch (const base::Error& e) {
      last = e.Clone();
      // Other failures won't pass by waiting, so they end the loop at the first attempt.
      if (!isBusyOrInvalid(e)) throw captureErr(e);
    }
    if (i + 1 < kReleaseAttempts) sleep(20ms);
  }
  // last is set here, because a round that doesn't return or throw has stored its error.
  throw captureErr(*last);
}

// Downloads one object and names it. A folder sets skipped and returns an empty file, which the
// caller must not keep.
File Nikon::fetch(uint32_t handle, double ev, bool& skipped) {
  skipped = false;
  ptp::NikonObjectInfo info;
  try {
    info = s_->ObjectInfo(handle);
  } catch (const base::Error& e) {
    throw base::Errorf("object info %#x: %w", handle, e);
  }
  if (info.Format == kFormatAssociation) {
    skipped = true;
    return {};
  }
  File f;
  try {
    f.Data = s_->Object(handle);
  } catch (const base::Error& e) {
    throw base::Errorf("download %#x: %w", handle, e);
  }
  // Deleting comes after the complete download, since it removes the camera's copy. Objects with a
  // parent stay on the card. If neither way of freeing works, that is only logged, because the
  // picture is already here.
  if (info.Parent == 0) {
    // A picture in the camera's buffer: it is ours now, free the space.
    try {
      s_->session().Do(ptp::kOpDeleteObject, {handle, 0});
    } catch (const base::Error& e1) {
      try {
        s_->session().Do(kOpFreeBuffer, {handle});
      } catch (const base::Error& e2) {
        dbg_.add(base::Sprintf("couldn't free SDRAM object %#x: %v / %v", handle, e1.Text(), e2.Text()));
      }
    }
  }
  f.Name = nikonFileName(info.Filename, info.Format, handle, f.Data);
  f.EV = ev;
  return f;
}

// Takes one exposure and appends each picture to out as it arrives, so that Capture still has the
// earlier ones if a later step throws. secs = 0 means the exposure time is taken from the cached
// shutter value.
void Nikon::shoot(const base::Context& ctx, double ev, double secs, std::vector<File>& out) {
  if (secs == 0) {
    ptp::PropDesc p;
    if (prop(tvCode_, p)) secs = tvSeconds(tvCode_, static_cast<uint32_t>(p.Current));
  }
  release();
  const base::Time released = clock_.Now();
  dbg_.add(Stamp(clock_) + "released");
  // The exposure plus 30 s for the camera to finish: a 30 s exposure may take 60 s. The same limit
  // starts afresh for the downloads once the camera is ready.
  const base::Duration limit = seconds(secs) + 30s;
  try {
    waitReady(50ms, limit);
  } catch (const base::Error& e) {
    throw captureErr(e);
  }
  const base::Time deadline = clock_.Now().Add(limit);
  const bool events = s_->Has(ptp::kOpNikonEvents);
  std::vector<uint32_t> pending;
  // Without event support nothing will announce the picture, so the buffer handle is queued up
  // front and the shot counts as complete.
  bool complete = !events;
  if (!events) pending.push_back(kBufferHandle);
  int got = 0;
  base::Time lastDownload;
  for (;;) {
    ctx.Check();
    if (events) {
      std::vector<ptp::NikonEvent> evs;
      try {
        evs = s_->Events();
      } catch (const base::Error& e) {
        // Busy means no events this time, and the loop asks again after its pause.
        if (!ptp::IsNikonBusy(e)) throw;
      }
      for (const auto& e : evs) {
        if (e.Code == kEvObjectAdded || e.Code == kEvNikonObjectAdded) {
          // An event without a handle refers to the picture in the buffer.
          pending.push_back(e.Param == 0 ? kBufferHandle : e.Param);
        } else if (e.Code == kEvCaptureComplete || e.Code == kEvNikonCaptureComplete) {
          complete = true;
        } else {
          dbg_.add(base::Sprintf("%sevent %#04x %#x", Stamp(clock_), e.Code, e.Param));
        }
      }
    }
    std::vector<uint32_t> now;
    now.swap(pending);
    for (uint32_t h : now) {
      bool skipped;
      File f = fetch(h, ev, skipped);
      if (skipped) continue;
      const auto after = std::chrono::round<std::chrono::milliseconds>(clock_.Since(released));
      dbg_.add(base::Sprintf("%sdownloaded %s (%d bytes, %v after release)", Stamp(clock_), f.Name, f.Data.size(),
                             base::Duration(after)));
      out.push_back(std::move(f));
      got++;
      lastDownload = clock_.Now();
    }
    // A shot can give several files, so the loop goes on after the first until things stay quiet:
    // 400 ms once the camera has reported completion, 1500 ms if it hasn't. Each download starts
    // that time again.
    if (got > 0 && clock_.Since(lastDownload) > (complete ? base::Duration(400ms) : base::Duration(1500ms))) break;
    if (clock_.Now().After(deadline)) {
      // At the deadline pictures already received are kept as the result; an error comes only if
      // there are none.
      if (got > 0) break;
      throw ErrNikonNothing;
    }
    clock_.Sleep(ctx, 50ms);
  }
  bool live;
  {
    std::lock_guard lock(mu_);
    live = live_;
  }
  if (live) {
    try {
      // The exposure may have ended live view. startLiveView returns at once if it still runs, and
      // a failure is only logged because the pictures are already here.
      startLiveView();
    } catch (const base::Error& e) {
      dbg_.add("restart live view: " + e.Text());
    }
  }
}

std::vector<File> Nikon::Capture(const base::Context& ctx, const CaptureRequest& req) {
  {
    std::lock_guard lock(mu_);
    // Testing and setting busy_ under one lock means that of two callers one gets the camera and
    // the other an error instead of a place in a queue.
    if (busy_) throw base::Error("camera busy");
    busy_ = true;
  }
  Finally idle{[this] {
    std::lock_guard lock(mu_);
    busy_ = false;
  }};
  const std::string mode = CaptureMode(req.Mode);
  if (mode == "highres" || req.HighRes) {
    throw base::Error(
        "Pixel Shift isn't supported for Nikon cameras in Pelorin AI yet \u2014 use Single, Average or HDR");
  }
  // Held for the whole capture, so that no polling turn reads events or frames between the steps;
  // an event read there would be missing in shoot.
  std::lock_guard io(io_);
  std::vector<File> files;
  try {
    applyShutter(req.Shutter);
    drainEvents();
    if (mode == "hdr") {
      std::vector<double> stops = req.HDRStops.empty() ? std::vector<double>{-2, 0, 2} : req.HDRStops;
      std::sort(stops.begin(), stops.end());
      ptp::PropDesc tv;
      // Steps are multiples of the present time, so without a positive one there is nothing to
      // multiply.
      if (!prop(tvCode_, tv) || !(tvSeconds(tvCode_, static_cast<uint32_t>(tv.Current)) > 0)) {
        throw base::Error("HDR needs a set shutter speed (not Bulb or Time) in M mode");
      }
      const auto start = static_cast<uint32_t>(tv.Current);
      // The starting speed goes back on every way out, before a failure is
      // handed on.
      Finally restore{[this, start, type = tv.Type] { s_->session().SetPropValue(tvCode_, type, start); }};
      for (double stop : stops) {
        // Every step is worked out from the starting speed and not from the step before, so
        // rounding to allowed values doesn't add up.
        const uint32_t v = nikonShutterStep(tvCode_, start, tv.Values, stop);
        try {
          s_->session().SetPropValue(tvCode_, tv.Type, v);
        } catch (const base::Error& e) {
          if (auto t = nikonSetErrOpt("shutter speed", e)) throw *t;
          throw;
        }
        waitProp(tvCode_, v, kSettleTimeout);
        // The step's own time is passed on so that the wait in shoot fits this exposure. Waiting
        // for the property first keeps the release from using the old speed.
        shoot(ctx, stop, tvSeconds(tvCode_, v), files);
      }
    } else if (mode == "average") {
      // Averaging needs at least two frames, so 0 or 1 turns into the default of 4.
      const int n = req.Frames < 2 ? 4 : req.Frames;
      for (int i = 0; i < n; i++) shoot(ctx, 0, 0, files);
    } else {
      shoot(ctx, 0, 0, files);
    }
  } catch (const base::Error& e) {
    // Downloaded pictures exist nowhere else (buffer pictures are already
    // freed): they go with the failure.
    if (files.empty()) throw;
    throw CaptureError(e, std::move(files));
  }
  return files;
}

std::shared_ptr<Nikon> newNikon(std::shared_ptr<ptp::Transport> t, const std::string& name, const NikonOptions& opt) {
  std::unique_ptr<ptp::Session> session;
  try {
    session = ptp::Session::NewSession(t);
  } catch (const base::Error&) {
    // No session has been made that could end the transport, so it is closed here.
    t->Close();
    throw;
  }
  auto d = std::make_shared<Nikon>(std::make_unique<ptp::Nikon>(std::move(session)), name, opt);
  // On failure the session is closed, nothing else sent.
  const auto giveUp = [&d] {
    // Using up CloseOnce here keeps the later Close in the destructor from sending its own
    // requests to a camera that was turned down.
    d->core_.CloseOnce([&d] {
      d->core_.Fire();
      try {
        d->s_->session().Close();
      } catch (const base::Error&) {
      }
    });
  };
  ptp::Session& s = d->s_->session();
  // Refuses only when a list was given and names neither release operation; without a list the
  // camera gets the benefit of the doubt.
  if (s.Info() && !s.Info()->Operations.empty() && !s.Supports(kOpReleaseOld) && !s.Supports(kOpRelease)) {
    giveUp();
    throw base::Error("this camera doesn't offer Nikon remote capture over USB (set its USB mode to MTP/PTP)");
  }
  d->s_->NikonInit();
  d->tvCode_ = d->s_->HasProp(kNikonShutter) ? kNikonShutter : kExposureTime;
  try {
    d->refresh();
  } catch (const base::Error&) {
    giveUp();
    throw;
  }
  ptp::PropDesc p;
  // A property can be listed and still refuse to be read. It is then missing from the cache, and
  // the standard exposure time takes its place before anything uses tvCode_.
  if (d->tvCode_ == kNikonShutter && !d->prop(kNikonShutter, p)) d->tvCode_ = kExposureTime;
  // Only a warning, because pictures can still be taken in other modes.
  if (d->prop(kProgram, p) && p.Current != 1) {
    d->warnf(
        "the camera isn't in M \u2014 Pelorin AI can't set shutter speed or aperture until the mode dial is on "
        "M");
  }
  d->drainEvents();
  d->dbg_.add(base::Sprintf("connected to %s, shutter via %#04x", d->model_, d->tvCode_));
  // Last, so that the thread finds the setup finished and shares no half-made state.
  if (opt.poll) d->startPolling();
  return d;
}

std::shared_ptr<Camera> connectNikon(const std::string& spec, ptp::USBCameras& usb, const NikonOptions& opt) {
  std::string id = spec;
  // Accepts "usb:ID", "ID", "usb" and an empty spec: "usb:7" leaves "7", while "usb" leaves
  // nothing and starts the search below.
  if (id.starts_with("usb")) id.erase(0, 3);
  if (id.starts_with(":")) id.erase(0, 1);
  std::string name = "Nikon";
  if (id.empty()) {
    bool found = false;
    for (const auto& dev : usb.ListUSB()) {
      // The vendor number or the word nikon in maker or name is enough, and the first match is
      // taken. A given ID skips this test, and the name then stays "Nikon" until the camera
      // reports its model.
      if (dev.VendorID == 0x04B0 || base::ToLower(dev.Manufacturer + dev.Name).find("nikon") != std::string::npos) {
        id = dev.ID;
        name = dev.Name;
        found = true;
        break;
      }
    }
    if (!found) throw ErrNoCamera;
  }
  return newNikon(usb.OpenUSB(id), name, opt);
}

std::shared_ptr<Camera> ConnectNikon(const std::string& spec) {
  return connectNikon(spec, ptp::SystemUSBCameras());
}

}  // namespace pelorin::camera
