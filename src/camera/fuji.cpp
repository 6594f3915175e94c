/*
 * Drives a Fujifilm camera tethered over USB. newFuji checks for tether mode, takes PC control,
 * fills the property cache and, if asked, starts a polling thread that refreshes the cache and
 * fetches live frames. Status reads only that cache, under mu_; settings and focus check it, write
 * to the camera and update it. gen_ lets refresh drop values that a write has overtaken, busy_
 * makes new poll turns leave the camera alone during a capture, and lvMu_ orders the starting and
 * stopping of live view. Once the driver is closed, the poll loop ends.
 */
#include "camera/fuji.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <set>

#include "base/format.h"
#include "base/log.h"
#include "base/lower.h"

namespace pelorin::camera {

using namespace std::chrono_literals;

namespace {

// Properties.
constexpr uint16_t kBattery = 0x5001;
constexpr uint16_t kFNumber = 0x5007;       // "av"
constexpr uint16_t kFocusMode = 0x500A;     // 1 = manual
constexpr uint16_t kShutter = 0x500D;       // "tv", Fujifilm encoding
constexpr uint16_t kISO = 0x500F;           // "iso"
constexpr uint16_t kUSBPriority = 0xD207;   // 2 while tethered, 1 after
constexpr uint16_t kAFState = 0xD209;       // 1 focusing, 2 focused, 3 failed
constexpr uint16_t kShots = 0xD20E;
constexpr uint16_t kFocusPosition = 0xD171;
constexpr uint16_t kPCMode = 0xD38C;

// What refresh reads into props_. Apart from what waitProp reads back, a property outside this
// list never reaches the cache, and prop() reports it as not offered.
constexpr uint16_t kRefreshList[] = {kISO, kShutter, kFNumber, kFocusMode, kBattery, kShots, kUSBPriority, kFocusPosition};

// Action codes.
constexpr uint16_t kActAF = 0x9300;
// AutoFocus sends these in pairs: 0x9300 is ended by 0x0005, and in manual focus 0xA000 is ended
// by 0x0006.
constexpr uint16_t kActAFManual = 0xA000;
constexpr uint16_t kActAFEnd = 0x0005;
constexpr uint16_t kActAFManualEnd = 0x0006;
constexpr uint16_t kActHalfPress = 0x0200;
constexpr uint16_t kActRelease = 0x0304;
constexpr uint16_t kActFocusFailed = 0x0004;

constexpr uint16_t kRespOperationNotSupported = 0x2005;
constexpr uint16_t kRespInvalidObjectHandle = 0x2009;
constexpr uint16_t kRespAccessDenied = 0x200F;
constexpr uint16_t kRespDeviceBusy = 0x2019;

constexpr uint16_t kFormatAssociation = 0x3001;
constexpr uint16_t kFormatRAF = 0xB103;
constexpr uint16_t kFormatJPEG = 0x3801;

constexpr auto kRefreshInterval = 300ms;
// Shortest time from one live frame to the next, which caps the rate at about 29 frames a second.
constexpr auto kLiveFramePace = 34ms;
constexpr auto kSettleTimeout = 2s;
constexpr int kLiveStartAttempts = 5;

const base::Error ErrNotTethered = base::Error::Sentinel(
    "the Fujifilm camera isn't in USB tether mode \u2014 on the camera set CONNECTION SETTING > PC CONNECTION "
    "MODE to USB TETHER SHOOTING AUTO (or FIXED), then reconnect the cable");
const base::Error ErrFujiNothing = base::Error::Sentinel(
    "the Fujifilm didn't deliver a picture \u2014 check: PC CONNECTION MODE is USB TETHER SHOOTING, a memory "
    "card or tether destination is set, and the lens is in MF or can focus");

std::string extension(uint16_t format) {
  if (format == kFormatRAF) return ".RAF";
  if (format == kFormatJPEG) return ".JPG";
  return "";
}

}  // namespace

uint32_t fujiShutterStep(uint32_t current, const std::vector<int64_t>& values, double stop) {
  const double target = ptp::FujiShutterSeconds(current) * std::pow(2.0, stop);
  bool found = false;
  uint32_t best = 0;
  double bestDist = 0;
  for (int64_t a : values) {
    const auto v = static_cast<uint32_t>(a);
    const double t = ptp::FujiShutterSeconds(v);
    if (t <= 0) continue;
    const double dist = std::abs(std::log2(t / target));
    if (!found || dist < bestDist) {
      found = true;
      best = v;
      bestDist = dist;
    }
  }
  // The negated comparison also refuses a NaN distance. Code 0 is refused because shoot reads a tv
  // of 0 as "use the cached speed".
  if (!found || best == 0 || !(bestDist <= 0.4)) {
    throw base::Errorf("HDR step %+gEV (%.4gs) is outside the shutter range the camera allows now", stop,
                       target);
  }
  return best;
}

// opt.clock is dereferenced here, so it must not be null. Device info without operations counts as
// absent: the model then stays the USB name and no serial is taken.
Fuji::Fuji(std::unique_ptr<ptp::Fuji> f, std::string name, const FujiOptions& opt)
    : f_(std::move(f)), transport_("USB " + name), model_(name), clock_(*opt.clock) {
  const auto& info = f_->session().Info();
  if (info && !info->Operations.empty()) {
    if (!info->Model.empty()) model_ = info->Model;
    serial_ = info->SerialNumber;
  }
}

// Close comes first because it ends the poll loop; join would otherwise wait forever. The join is
// needed even after the poll thread closed the driver itself, as destroying a joinable std::thread
// ends the program. An exception leaving a destructor would do the same, hence the catch.
Fuji::~Fuji() {
  try {
    Close();
  } catch (const base::Error&) {
  }
  if (thread_.joinable()) thread_.join();
}

// The thread uses a plain this and keeps no ownership, so the destructor has to join it before the
// members go.
void Fuji::startPolling() {
  thread_ = std::thread([this] {
    while (pollTurn()) {
    }
  });
}

void Fuji::setLastErr(const std::string& text) {
  std::lock_guard lock(mu_);
  lastErr_ = text;
}

void Fuji::warnf(const std::string& text) {
  std::lock_guard lock(mu_);
  dbg_.add(Stamp(clock_) + text);
  lastErr_ = text;
}

// Throws if the driver is closed during the pause, which gets waitProp, waitAF and startLive out
// of their loops.
void Fuji::sleep(base::Duration d) {
  if (!clock_.Sleep(core_.ClosedContext(), d)) {
    if (const base::Error* err = core_.ClosedContext().Err()) throw *err;
  }
}

// The same pause without the exception, for the poll thread: pollTurn checks for closing at the
// start of its next turn.
void Fuji::idle(base::Duration d) { clock_.Sleep(core_.ClosedContext(), d); }

// Two signs show a missing tether mode: the camera lists its operations without InitiateCapture,
// or it refuses to describe the action property. An empty operation list proves nothing and leaves
// the decision to the second probe. Other errors, such as a failed transfer, pass through
// unchanged.
void Fuji::checkTether() {
  const auto& info = f_->session().Info();
  if (info && !info->Operations.empty() && !f_->session().Supports(ptp::kOpInitiateCapture)) throw ErrNotTethered;
  try {
    f_->PropDesc(ptp::kFujiPropAction);
  } catch (const ptp::Error&) {
    throw ErrNotTethered;
  }
}

// Events feed only the debug log and never the cache, so failing to read them is no reason to fail
// the caller.
void Fuji::drainEvents() {
  std::vector<ptp::FujiEvent> evs;
  try {
    evs = f_->Events();
  } catch (const base::Error&) {
    return;
  }
  for (const auto& e : evs) dbg_.add(base::Sprintf("%sPropValueChanged %#04x = %#x", Stamp(clock_), e.Prop, e.Value));
}

// Reads the properties without holding mu_, so Status doesn't wait for USB. If gen_ went from 7 to
// 8 meanwhile, the whole batch is dropped and a later refresh brings current values. A refused
// property keeps its earlier cached entry; any other error leaves the cache as it was and reaches
// the caller.
void Fuji::refresh() {
  uint64_t gen;
  {
    std::lock_guard lock(mu_);
    gen = gen_;
  }
  std::map<uint16_t, ptp::PropDesc> got;
  for (uint16_t code : kRefreshList) {
    try {
      got[code] = f_->PropDesc(code);
    } catch (const ptp::Error&) {
      // The camera refused this property: the others still count.
    }
  }
  drainEvents();
  std::lock_guard lock(mu_);
  if (gen_ != gen) return;  // a write raced this read: its values are older
  for (auto& [code, p] : got) props_[code] = std::move(p);
}

// Copies the entry, so the caller can use it without the lock. On false, out is left untouched.
bool Fuji::prop(uint16_t code, ptp::PropDesc& out) {
  std::lock_guard lock(mu_);
  auto it = props_.find(code);
  if (it == props_.end()) return false;
  out = it->second;
  return true;
}

// One round of the poll thread: end unwanted live view, refresh the cache when due, then fetch one
// frame. False ends the thread. The flags are copied and mu_ released first, because startLive and
// stopLive take it themselves.
bool Fuji::pollTurn() {
  if (core_.Closed()) return false;
  bool live, busy, open;
  {
    std::lock_guard lock(mu_);
    live = live_;
    busy = busy_;
    open = lvOpen_;
  }
  // SetLiveView(false) only clears live_; telling the camera happens here.
  if (!busy && !live && open) stopLive();
  if (!busy && (!refreshed_ || clock_.Since(lastRefresh_) > kRefreshInterval)) {
    refreshed_ = true;
    // Set before the read, so a failed refresh also waits out the interval before it is tried
    // again.
    lastRefresh_ = clock_.Now();
    try {
      refresh();
      failures_ = 0;
    } catch (const base::Error& e) {
      setLastErr(e.Text());
      // Counts failures in a row, since a good refresh sets it back to 0. Past the limit the
      // driver closes itself from this thread, and joining is left to the destructor.
      failures_++;
      if (failures_ <= kMaxPollFailures) {
        idle(200ms);
        return true;
      }
      base::Logf("camera: Fujifilm connection lost (%v) \u2014 will reconnect", e.Text());
      try {
        Close();
      } catch (const base::Error&) {
      }
      return false;
    }
  }
  if (!live || busy) {
    idle(40ms);
    return true;
  }
  {
    std::lock_guard lock(mu_);
    open = lvOpen_;
  }
  // lvOpen_ was read again because the refresh takes time, in which another thread may have opened
  // or closed live view.
  if (!open) {
    try {
      startLive();
    } catch (const base::Error& e) {
      warnf(base::Sprintf("live view: %v", e.Text()));
      idle(500ms);
      return true;
    }
  }
  const base::Time start = clock_.Now();
  try {
    auto jpeg = f_->LiveViewJPEG();
    frames_.put(std::make_shared<const std::vector<uint8_t>>(std::move(jpeg)));
  } catch (const base::Error& e) {
    // These answers are treated as "no frame just now": a short pause, and nothing in Status.
    // Other errors are shown there, but they don't count towards a lost connection; only failed
    // refreshes do.
    if (ptp::IsCode(e, kRespInvalidObjectHandle) || ptp::IsCode(e, kRespDeviceBusy) ||
        ptp::IsCode(e, kRespAccessDenied)) {
      idle(10ms);
    } else {
      setLastErr(e.Text());
      idle(100ms);
    }
  }
  const base::Duration spent = clock_.Since(start);
  // A fetch of 10 ms is followed by a pause of 24 ms, one of 50 ms by none.
  if (spent < kLiveFramePace) idle(kLiveFramePace - spent);
  return true;
}

// lvMu_ is held through all attempts, so SetLiveView and the poll thread can't both open live
// view, while mu_ is taken only briefly to keep Status responsive. The order is always lvMu_
// before mu_. Returns quietly if live view is open or a capture is running.
void Fuji::startLive() {
  std::lock_guard lv(lvMu_);
  {
    std::lock_guard lock(mu_);
    if (lvOpen_ || busy_) return;
  }
  std::shared_ptr<const base::Error> last;
  for (int i = 0; i < kLiveStartAttempts; i++) {
    if (i > 0) sleep(50ms);
    ptp::TID tid;
    try {
      f_->StartLiveView(tid);
    } catch (const base::Error& e) {
      if (ptp::IsCode(e, kRespOperationNotSupported)) {
        throw base::Error("this camera doesn't offer live view over USB (it may need newer firmware)");
      }
      last = e.Clone();
      continue;
    }
    if (!tid.Known) dbg_.add("live view: transport doesn't report transaction IDs; TerminateOpenCapture will name 0");
    std::lock_guard lock(mu_);
    lvOpen_ = true;
    lvTID_ = tid.ID;
    return;
  }
  // last is set here: the loop runs out only after each attempt has stored its error.
  throw base::Errorf("%w", *last);
}

// Marks live view closed before telling the camera, so a refused stop is only logged and not
// repeated. It needs the transaction ID that startLive saved. Does nothing if live view isn't
// open.
void Fuji::stopLive() {
  std::lock_guard lv(lvMu_);
  uint32_t tid;
  bool open;
  {
    std::lock_guard lock(mu_);
    tid = lvTID_;
    open = lvOpen_;
    lvOpen_ = false;
  }
  if (!open) return;
  try {
    f_->StopLiveView(tid);
  } catch (const base::Error& e) {
    dbg_.add("TerminateOpenCapture: " + e.Text());
  }
}

// A property missing from the cache gives an empty Setting. Only form 2, a list of values, yields
// options to choose from.
Setting Fuji::setting(uint16_t code, std::string (*label)(uint32_t)) {
  // Called with mu_ held.
  auto it = props_.find(code);
  if (it == props_.end()) return Setting{};
  const auto v = static_cast<uint32_t>(it->second.Current);
  Setting s{v, label(v), {}};
  if (it->second.Form == 2) {
    for (int64_t o : it->second.Values) s.Options.push_back({static_cast<uint32_t>(o), label(static_cast<uint32_t>(o))});
  }
  return s;
}

camera::Status Fuji::Status() {
  std::lock_guard lock(mu_);
  camera::Status st;
  st.Connected = !core_.Closed();
  st.Lost = core_.Closed();
  st.Model = model_;
  st.Serial = serial_;
  st.Transport = transport_;
  st.LiveView = live_;
  st.Zoom = 1;
  st.Busy = busy_;
  st.Error = lastErr_;
  st.Battery = -1;
  // The cast turns a negative reading into a huge number, so one comparison refuses both -1 and
  // 101 and leaves the battery at -1.
  if (auto it = props_.find(kBattery); it != props_.end() && static_cast<uint64_t>(it->second.Current) <= 100) {
    st.Battery = static_cast<int>(it->second.Current);
  }
  if (auto it = props_.find(kShots); it != props_.end()) st.Shots = static_cast<int>(it->second.Current);
  st.Settings["iso"] = setting(kISO, ptp::FujiISOLabel);
  st.Settings["tv"] = setting(kShutter, ptp::FujiShutterLabel);
  st.Settings["av"] = setting(kFNumber, ptp::FujiFLabel);
  return st;
}

// Switching on starts live view in the caller's thread, so a failure reaches the caller and live_
// stays unchanged. During a capture startLive does nothing, and the poll thread opens live view
// afterwards because live_ is set.
void Fuji::SetLiveView(bool on) {
  if (on) startLive();
  std::lock_guard lock(mu_);
  live_ = on;
}

void Fuji::SetZoom(int level, double, double) {
  if (level <= 1) return;
  throw base::Error(
      "live-view magnification isn't supported for Fujifilm cameras \u2014 use the camera's focus check (press "
      "the rear command dial)");
}

void Fuji::SetSetting(const std::string& name, uint32_t value) {
  uint16_t code;
  if (name == "iso") {
    code = kISO;
  } else if (name == "tv") {
    code = kShutter;
  } else if (name == "av") {
    code = kFNumber;
  } else {
    throw base::Errorf("unknown setting %q", name);
  }
  ptp::PropDesc p;
  if (!prop(code, p)) throw base::Errorf("the camera doesn't offer %s over USB", name);
  if (!p.Writable) {
    throw base::Errorf(
        "the camera won't change %s now \u2014 set its dial to A/T (ISO A, shutter T, aperture ring A) and the "
        "mode to M",
        name);
  }
  f_->SetProp(code, p.Type, value);
  // Besides confirming the write, this stores the value read back, so Status shows it without
  // waiting for a refresh.
  waitProp(code, value, kSettleTimeout);
}

// Reads the property every 100 ms until it holds value. Each successful read is cached and raises
// gen_, so a refresh already under way can't put an older value back. A failed read counts as "not
// yet". Both sides are compared as 32 bits, so a Current of -1 matches 0xffffffff.
void Fuji::waitProp(uint16_t code, int64_t value, base::Duration limit) {
  const base::Time start = clock_.Now();
  while (clock_.Since(start) < limit) {
    try {
      ptp::PropDesc p = f_->PropDesc(code);
      const auto cur = static_cast<uint32_t>(p.Current);
      {
        std::lock_guard lock(mu_);
        props_[code] = std::move(p);
        gen_++;
      }
      if (cur == static_cast<uint32_t>(value)) return;
    } catch (const base::Error&) {
    }
    sleep(100ms);
  }
  throw base::Errorf("the camera didn't take the new value for %#04x", code);
}

// The sign of step gives the direction and its size, limited to 1 to 3, the length. For a range of
// 0 to 5000 the lengths are 10, 50 and 200, so step -2 from position 30 aims at -20 and stops at
// 0. Without a range a span of 1000 is assumed, giving 2, 10 and 40.
void Fuji::Focus(int step) {
  ptp::PropDesc p;
  if (!prop(kFocusPosition, p) || !p.Writable) {
    throw base::Error("this camera doesn't offer focus drive over USB \u2014 focus with the lens ring and peaking");
  }
  const bool ranged = p.Form == 1 && p.Min < p.Max;
  const int64_t span = ranged ? p.Max - p.Min : 1000;
  const int64_t lengths[] = {0, std::max<int64_t>(1, span / 500), std::max<int64_t>(3, span / 100),
                             std::max<int64_t>(10, span / 25)};
  const int size = static_cast<int>(std::clamp<int64_t>(std::abs(int64_t(step)), 1, 3));
  const int64_t old = p.Current;
  int64_t pos = step < 0 ? old - lengths[size] : old + lengths[size];
  if (ranged) pos = std::clamp(pos, p.Min, p.Max);
  // The error is kept for a moment so that the debug line is written for failures too.
  std::shared_ptr<const base::Error> err;
  try {
    f_->SetProp(kFocusPosition, p.Type, static_cast<uint64_t>(pos));
  } catch (const base::Error& e) {
    err = e.Clone();
  }
  dbg_.add(base::Sprintf("%sfocus %d -> %d: %v", Stamp(clock_), old, pos, Outcome(err.get())));
  if (err) throw base::Errorf("%w", *err);
  std::lock_guard lock(mu_);
  // The next Focus counts from the cached position, so it is updated now; raising gen_ keeps a
  // running refresh from undoing that.
  props_[kFocusPosition].Current = pos;
  gen_++;
}

// Returns the last state read, which is still 1 when the limit passes. Callers judge it
// differently: AutoFocus accepts only 2, while shoot stops only on 3.
uint16_t Fuji::waitAF(base::Duration limit) {
  const base::Time start = clock_.Now();
  for (;;) {
    const uint16_t v = f_->PropU16(kAFState);
    if (v != 1 || clock_.Since(start) >= limit) return v;
    sleep(30ms);
  }
}

void Fuji::AutoFocus() {
  ptp::PropDesc p;
  const bool manual = prop(kFocusMode, p) && p.Current == 1;
  const uint16_t startAct = manual ? kActAFManual : kActAF;
  const uint16_t endAct = manual ? kActAFManualEnd : kActAFEnd;
  f_->Action(startAct);
  std::shared_ptr<const base::Error> err;
  uint16_t v = 0;
  try {
    v = waitAF(4s);
  } catch (const base::Error& e) {
    err = e.Clone();
  }
  // The end action is sent even if waiting failed, so the started focus run isn't left open. The
  // first error is the one reported.
  try {
    f_->Action(endAct);
  } catch (const base::Error& e) {
    if (!err) err = e.Clone();
  }
  if (err) throw base::Errorf("%w", *err);
  if (v != 2) throw ErrNoAFLock;
}

// Live view and the USB priority are dealt with before the session closes, because both need it.
// Their failures are swallowed; only a failure to close the session is thrown, after the closing
// steps are through.
void Fuji::Close() {
  std::shared_ptr<const base::Error> err;
  core_.CloseOnce([&] {
    core_.Fire();
    stopLive();
    try {
      f_->SetProp(kUSBPriority, ptp::kTypeUINT16, 1);
    } catch (const base::Error&) {
    }
    try {
      f_->session().Close();
    } catch (const base::Error& e) {
      err = e.Clone();
    }
  });
  if (err) throw base::Errorf("%w", *err);
}

std::vector<std::string> Fuji::DebugEvents() { return dbg_.all(); }

LiveImage Fuji::LiveFrame(const base::Context& ctx, uint64_t after) { return frames_.get(ctx, after); }

// Takes one picture and appends its files to out as they arrive, so a later failure leaves the
// earlier ones with the caller. tv serves only to work out the deadline.
void Fuji::shoot(const base::Context& ctx, uint32_t tv, double ev, std::vector<File>& out) {
  if (tv == 0) {
    ptp::PropDesc p;
    if (prop(kShutter, p)) tv = static_cast<uint32_t>(p.Current);
  }
  // Objects already on the camera before the release don't belong to this picture.
  std::set<uint32_t> seen;
  try {
    for (uint32_t h : f_->ObjectHandles()) seen.insert(h);
  } catch (const base::Error& e) {
    throw base::Errorf("list objects: %w", e);
  }
  try {
    f_->Action(kActHalfPress);
  } catch (const base::Error& e) {
    throw base::Errorf("half press: %w", e);
  }
  if (waitAF(5s) == 3) {
    try {
      f_->Action(kActFocusFailed);
    } catch (const base::Error&) {
    }
    throw base::Error(
        "the Fujifilm couldn't focus, so it won't release \u2014 set the focus mode switch to M (manual) and focus "
        "with peaking, or add contrast under the AF point");
  }
  try {
    f_->Action(kActRelease);
  } catch (const base::Error& e) {
    throw base::Errorf("release: %w", e);
  }
  const base::Time released = clock_.Now();
  dbg_.add(Stamp(clock_) + "released (S1, S2-to-S0)");
  // Twice the exposure plus 35 s: a 30 s exposure gets 95 s.
  const base::Time deadline = released.Add(seconds(2 * ptp::FujiShutterSeconds(tv))).Add(35s);
  int kept = 0;
  bool raf = false, jpeg = false;
  base::Time lastDownload;
  for (;;) {
    ctx.Check();
    drainEvents();
    std::vector<uint32_t> handles;
    try {
      handles = f_->ObjectHandles();
    } catch (const base::Error& e) {
      // A busy camera is simply asked again in the next round.
      if (!ptp::IsCode(e, kRespDeviceBusy)) throw;
    }
    for (uint32_t h : handles) {
      // A handle is marked before its download, so each object, folders included, is looked at
      // only once.
      if (!seen.insert(h).second) continue;
      const ptp::ObjectInfo info = f_->ObjectInfo(h);
      if (info.Format == kFormatAssociation) continue;
      File f;
      f.Data = f_->Object(h);
      f.Name = info.Filename.empty() ? base::Sprintf("DSCF%04d%s", kept, extension(info.Format)) : info.Filename;
      f.EV = ev;
      raf = raf || info.Format == kFormatRAF;
      jpeg = jpeg || info.Format == kFormatJPEG;
      const auto after = std::chrono::round<std::chrono::milliseconds>(clock_.Since(released));
      dbg_.add(base::Sprintf("%sdownloaded %s (%d bytes, %v after release)", Stamp(clock_), f.Name, f.Data.size(),
                             base::Duration(after)));
      out.push_back(std::move(f));
      kept++;
      lastDownload = clock_.Now();
    }
    // A RAF with its JPEG completes the picture at once. If only one kind arrives, 1.5 s without a
    // new file ends the wait. The deadline is an error only when nothing came.
    if (raf && jpeg) return;
    if (kept > 0 && clock_.Since(lastDownload) > base::Duration(1500ms)) return;
    if (clock_.Now().After(deadline)) {
      if (kept > 0) return;
      throw ErrFujiNothing;
    }
    // Waits on the caller's context, so a cancellation cuts the pause short and Check throws at
    // the top of the loop.
    clock_.Sleep(ctx, 100ms);
  }
}

void Fuji::bracket(const base::Context& ctx, std::vector<double> stops, std::vector<File>& out) {
  if (stops.empty()) stops = {-2, 0, 2};
  std::sort(stops.begin(), stops.end());
  ptp::PropDesc tv;
  if (!prop(kShutter, tv) || ptp::FujiShutterSeconds(static_cast<uint32_t>(tv.Current)) == 0) {
    throw base::Error("HDR needs a set shutter speed (not Bulb): shutter dial on T, mode M");
  }
  if (!tv.Writable) throw base::Error("HDR needs the shutter speed under PC control \u2014 set the shutter dial to T");
  // Every step is reckoned from this speed and not from the step before: from 1/100 s, the default
  // stops aim at 1/400, 1/100 and 1/25 s.
  const auto start = static_cast<uint32_t>(tv.Current);
  // The starting speed goes back on every way out, before a failure is
  // handed on.
  Finally restore{[this, start, type = tv.Type] { f_->SetProp(kShutter, type, start); }};
  for (double stop : stops) {
    const uint32_t v = fujiShutterStep(start, tv.Values, stop);
    f_->SetProp(kShutter, tv.Type, v);
    // The camera must report the new speed before the release, or the picture could be taken with
    // the previous one.
    waitProp(kShutter, v, kSettleTimeout);
    shoot(ctx, v, stop, out);
  }
}

std::vector<File> Fuji::Capture(const base::Context& ctx, const CaptureRequest& req) {
  {
    std::lock_guard lock(mu_);
    if (busy_) throw base::Error("camera busy");
    busy_ = true;
  }
  // Created only after busy_ was claimed, so a call refused as busy doesn't clear the flag of the
  // running capture.
  Finally idle{[this] {
    std::lock_guard lock(mu_);
    busy_ = false;
  }};
  const std::string mode = CaptureMode(req.Mode);
  if (mode == "highres" || req.HighRes) {
    throw base::Error(
        "Pixel Shift Multi-Shot isn't supported for Fujifilm cameras in Pelorin AI \u2014 use Single, Average or "
        "HDR");
  }
  if (!req.Shutter.empty()) {
    dbg_.add("shutter type request ignored: no documented Fujifilm property; set MS/ES on the camera");
  }
  // With busy_ set, startLive no longer opens live view, so it stays down through the capture.
  // live_ is left alone, and the poll thread opens it again afterwards.
  stopLive();
  try {
    f_->SetProp(kUSBPriority, ptp::kTypeUINT16, 2);
  } catch (const base::Error&) {
  }
  std::vector<File> files;
  try {
    if (mode == "hdr") {
      bracket(ctx, req.HDRStops, files);
    } else if (mode == "average") {
      // Fewer than 2 frames, including an unset 0, means 4.
      const int n = req.Frames < 2 ? 4 : req.Frames;
      for (int i = 0; i < n; i++) shoot(ctx, 0, 0, files);
    } else {
      shoot(ctx, 0, 0, files);
    }
  } catch (const base::Error& e) {
    // Pictures already downloaded go with the failure, as every driver does.
    if (files.empty()) throw;
    throw CaptureError(e, std::move(files));
  }
  return files;
}

// Builds the driver in the order the camera needs: session, tether check, PC control, first
// refresh, polling. A transport whose session can't be opened is closed here; later failures close
// the session through giveUp.
std::shared_ptr<Fuji> newFuji(std::shared_ptr<ptp::Transport> t, const std::string& name, const FujiOptions& opt) {
  std::unique_ptr<ptp::Session> session;
  try {
    session = ptp::Session::NewSession(t);
  } catch (const base::Error&) {
    t->Close();
    throw;
  }
  auto d = std::make_shared<Fuji>(std::make_unique<ptp::Fuji>(std::move(session)), name, opt);
  const auto giveUp = [&d] {
    d->core_.CloseOnce([&d] {
      d->core_.Fire();
      try {
        d->f_->session().Close();
      } catch (const base::Error&) {
      }
    });
  };
  try {
    d->checkTether();
  } catch (const base::Error&) {
    giveUp();
    throw;
  }
  // PC mode and USB priority may be refused without ending the connection; the debug log notes it.
  try {
    d->f_->SetProp(kPCMode, ptp::kTypeUINT16, 1);
  } catch (const base::Error& e) {
    d->dbg_.add("PC mode (D38C) not set: " + e.Text());
  }
  try {
    d->f_->SetProp(kUSBPriority, ptp::kTypeUINT16, 2);
  } catch (const base::Error& e) {
    d->dbg_.add("USB priority (D207) not set: " + e.Text());
  }
  // The first refresh must not fail, because Focus and SetSetting rely on the cache to know what
  // the camera offers.
  try {
    d->refresh();
  } catch (const base::Error&) {
    giveUp();
    throw;
  }
  ptp::PropDesc p;
  if (d->prop(kShutter, p) && !p.Writable) {
    d->warnf("the camera won't take a shutter speed from the PC \u2014 set the shutter dial to T (or A) and the mode to M");
  }
  d->dbg_.add("connected: " + d->model_);
  // The thread starts last, so nothing above has to reckon with a concurrent poll turn.
  if (opt.poll) d->startPolling();
  return d;
}

// "usb:X" and "X" both open device X, while "usb" or an empty spec takes the first device that
// matches by vendor ID or by "fujifilm" in its names, in any case. With a given ID the name stays
// "Fujifilm" unless the camera reports its model.
std::shared_ptr<Camera> connectFuji(const std::string& spec, ptp::USBCameras& usb, const FujiOptions& opt) {
  std::string id = spec;
  if (id.starts_with("usb")) id.erase(0, 3);
  if (id.starts_with(":")) id.erase(0, 1);
  std::string name = "Fujifilm";
  if (id.empty()) {
    bool found = false;
    for (const auto& dev : usb.ListUSB()) {
      if (dev.VendorID == 0x04CB || base::ToLower(dev.Manufacturer + dev.Name).find("fujifilm") != std::string::npos) {
        id = dev.ID;
        name = dev.Name;
        found = true;
        break;
      }
    }
    if (!found) throw ErrNoCamera;
  }
  return newFuji(usb.OpenUSB(id), name, opt);
}

std::shared_ptr<Camera> ConnectFuji(const std::string& spec) { return connectFuji(spec, ptp::SystemUSBCameras()); }

}  // namespace pelorin::camera
