/*
 * Turns camera requests into property writes, button controls and buffer downloads over a PTP
 * session. connectSony picks the USB device; newSony makes the session, shakes hands, reads the
 * properties once and starts the polling thread last. What the camera reports lands in props_
 * through refresh(): Status and the checks before a write use that copy, while waitProp, AutoFocus
 * and pending() refresh it first. Capture claims busy_, empties the camera buffer, then calls
 * shoot for each release and hands on what was downloaded even when a later step fails. Close ends
 * the session, and the destructor joins the thread.
 */
#include "camera/sony.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>

#include "base/format.h"
#include "base/log.h"
#include "base/lower.h"

namespace pelorin::camera {

using namespace std::chrono_literals;

namespace {

// Properties (data types are PTP type codes).
constexpr uint16_t kFNumber = 0x5007;        // "av", written as type 4
constexpr uint16_t kFocusMode = 0x500A;      // 1 = manual focus
constexpr uint16_t kShutterType = 0xD0DF;    // 2 mechanical, 3 electronic; type 2
constexpr uint16_t kShutter = 0xD20D;        // "tv", type 6; 0 = Bulb
constexpr uint16_t kFocusIndication = 0xD213;  // 2/6 in focus, 3/7 failed
constexpr uint16_t kBufferCount = 0xD215;    // bit 0x8000: the low 15 bits count pictures
constexpr uint16_t kBattery = 0xD218;        // percent
constexpr uint16_t kISO = 0xD21E;            // "iso", type 6
constexpr uint16_t kLiveViewState = 0xD221;  // 2 = no live view over USB
constexpr uint16_t kSaveDest = 0xD222;       // bit 0 clear = card only
constexpr uint16_t kFocusDrive = 0xD235;     // 1 = focus drive accepted now
constexpr uint16_t kRemoteOn = 0xD25A;       // 1 at connect, 0 at close; type 2
constexpr uint16_t kRemoteOn2 = 0xD268;      // 1 at connect; type 2

// Controls.
constexpr uint16_t kS1 = 0xD2C1;  // half press, type 4: 2 down, 1 up
constexpr uint16_t kS2 = 0xD2C2;  // full press, type 4
constexpr uint16_t kFocusStep = 0xD2D1;  // signed step, type 3

// liveTurn takes the first two as "no frame yet", and shoot takes DeviceBusy as "no picture yet";
// other codes count as failures there.
constexpr uint16_t kRespInvalidObjectHandle = 0x2009;
constexpr uint16_t kRespAccessDenied = 0x200F;
constexpr uint16_t kRespDeviceBusy = 0x2019;

constexpr auto kPollInterval = 300ms;
constexpr auto kLiveFramePace = 34ms;  // at most about 29 frames a second
constexpr auto kSettleTimeout = 2s;
// Bounds the drain, so a buffer that keeps reporting pictures can't hold a capture up for ever.
constexpr int kDrainMax = 8;

const base::Error ErrShootNothing = base::Error::Sentinel(
    "the Sony didn't deliver a picture \u2014 check: PC Remote mode, Still Img. Save Dest. includes "
    "PC, mode dial on M, lens in MF or able to focus");

// Used when the camera gives no file name. An unlisted format gives an empty extension, so the
// name is then just DSC00000.
std::string extension(uint16_t format) {
  switch (format) {
    case 0xB101: return ".ARW";
    case 0x3801: return ".JPG";
    case 0xB110: return ".HIF";
    default: return "";
  }
}

}  // namespace

uint32_t sonyShutterStep(uint32_t speed, const std::vector<int64_t>& allowed, double stop) {
  // 1/60 s at +2 gives 0.0667 s, which 1/15 meets exactly; at -2 the target is 1/240 s and 1/250
  // lies 0.06 stop away.
  const double target = ptp::SonyShutterSeconds(speed) * std::pow(2.0, stop);
  bool found = false;
  uint32_t best = 0;
  double bestDist = 0;
  for (int64_t a : allowed) {
    const auto v = static_cast<uint32_t>(a);
    const double t = ptp::SonyShutterSeconds(v);
    // An entry without a positive time, such as Bulb, has no logarithm and can't be a candidate.
    if (t <= 0) continue;
    const double dist = std::abs(std::log2(t / target));
    if (!found || dist < bestDist) {
      found = true;
      best = v;
      bestDist = dist;
    }
  }
  // Written as a negated <= so that a NaN distance is refused too; a plain > would let it through.
  if (!found || !(bestDist <= 0.4)) {
    throw base::Errorf("HDR step %+gEV (%.4gs) is outside the shutter range the camera allows now", stop,
                       target);
  }
  return best;
}

// The model starts as the USB name and gives way to the reported one, unless that is empty or the
// maker is Canon. opt.clock is dereferenced here, so it must not be null.
Sony::Sony(std::unique_ptr<ptp::Sony> s, std::string name, const SonyOptions& opt)
    : s_(std::move(s)), transport_("USB " + name), model_(name), clock_(*opt.clock) {
  if (const auto& info = s_->session().Info()) {
    if (!info->Model.empty() && base::ToLower(info->Manufacturer) != "canon") model_ = info->Model;
    serial_ = info->SerialNumber;
  }
}

// The join sits here and not in Close because the polling thread calls Close itself when the
// connection is lost, and a thread can't join itself. An error leaving a destructor would end the
// program, so it is swallowed.
Sony::~Sony() {
  try {
    Close();
  } catch (const base::Error&) {
  }
  if (thread_.joinable()) thread_.join();
}

void Sony::startPolling() {
  thread_ = std::thread([this] { loop(); });
}

// The text stays in Status until another replaces it; a later success doesn't clear it.
void Sony::setLastErr(const std::string& text) {
  std::lock_guard lock(mu_);
  lastErr_ = text;
}

void Sony::warnf(const std::string& text) {
  std::lock_guard lock(mu_);
  dbg_.add(Stamp(clock_) + text);
  lastErr_ = text;
}

void Sony::sleep(base::Duration d) {
  if (!clock_.Sleep(core_.ClosedContext(), d)) {
    if (const base::Error* err = core_.ClosedContext().Err()) throw *err;
  }
}

// The camera is read before mu_ is taken, so Status isn't held up by a USB transfer. When the read
// throws, props_ keeps its earlier values.
void Sony::refresh() {
  auto got = s_->AllProps();
  std::lock_guard lock(mu_);
  for (auto& [code, p] : got) props_[code] = std::move(p);
}

// Copies under the lock, so the caller can use the value while the polling thread replaces the
// entry. out stays as it was when the code is unknown.
bool Sony::prop(uint16_t code, ptp::SonyProp& out) {
  std::lock_guard lock(mu_);
  auto it = props_.find(code);
  if (it == props_.end()) return false;
  out = it->second;
  return true;
}

Setting Sony::setting(uint16_t code, std::string (*label)(uint32_t)) {
  // Called with mu_ held.
  auto it = props_.find(code);
  // The map is searched directly because prop() would lock mu_ a second time, and std::mutex isn't
  // recursive.
  if (it == props_.end()) return Setting{};
  const auto v = static_cast<uint32_t>(it->second.Current);
  Setting s{v, label(v), {}};
  for (int64_t o : it->second.Values) {
    s.Options.push_back({static_cast<uint32_t>(o), label(static_cast<uint32_t>(o))});
  }
  return s;
}

// The first read comes before any sleep, so a value already in effect returns at once. Closing the
// driver ends the wait early through sleep().
void Sony::waitProp(uint16_t code, int64_t value, base::Duration timeout) {
  const base::Time start = clock_.Now();
  while (clock_.Since(start) < timeout) {
    bool ok = true;
    try {
      refresh();
    } catch (const base::Error&) {
      // After a failed read the stored value is old, so it isn't compared; the next round reads
      // again.
      ok = false;
    }
    ptp::SonyProp p;
    if (ok && prop(code, p) && p.Current == value) return;
    sleep(100ms);
  }
  throw base::Errorf("the camera didn't take the new value for %#04x", code);
}

void Sony::loop() {
  PollPlan plan{kPollInterval, true};
  PollHooks hooks;
  hooks.flags = [this](bool& live, bool& busy) {
    std::lock_guard lock(mu_);
    live = live_;
    busy = busy_;
  };
  hooks.poll = [this] { refresh(); };
  hooks.failed = [this](const base::Error& e) { setLastErr(e.Text()); };
  hooks.live = [this] { liveTurn(); };
  hooks.lost = [this] {
    std::string err;
    {
      // Copied in its own scope so that mu_ is free again before logging and closing.
      std::lock_guard lock(mu_);
      err = lastErr_;
    }
    base::Logf("camera: Sony connection lost (%v) \u2014 will reconnect", err);
    try {
      Close();
    } catch (const base::Error&) {
    }
  };
  RunPolling(clock_, core_.ClosedContext(), plan, hooks);
}

void Sony::liveTurn() {
  const base::Time start = clock_.Now();
  try {
    auto jpeg = s_->LiveViewJPEG();
    frames_.put(std::make_shared<const std::vector<uint8_t>>(std::move(jpeg)));
  } catch (const base::Error& e) {
    // No frame ready yet: the camera refuses the object for a moment.
    if (ptp::IsCode(e, kRespAccessDenied) || ptp::IsCode(e, kRespInvalidObjectHandle)) {
      clock_.Sleep(core_.ClosedContext(), 50ms);
    } else {
      setLastErr(e.Text());
      clock_.Sleep(core_.ClosedContext(), 100ms);
    }
  }
  // A frame read in 10 ms is followed by 24 ms of sleep. After a refusal the 50 or 100 ms already
  // slept exceed the pace, so nothing is added.
  const base::Duration spent = clock_.Since(start);
  if (spent < kLiveFramePace) clock_.Sleep(core_.ClosedContext(), kLiveFramePace - spent);
}

camera::Status Sony::Status() {
  std::lock_guard lock(mu_);
  camera::Status st;
  // Both flags come from core_, so a deliberate Close shows as Lost just like a broken connection.
  st.Connected = !core_.Closed();
  st.Lost = core_.Closed();
  st.Model = model_;
  st.Serial = serial_;
  st.Transport = transport_;
  st.LiveView = live_;
  st.Busy = busy_;
  st.Error = lastErr_;
  st.Zoom = 1;
  // -1 means unknown: it stays when the property is missing or outside 0 to 100.
  st.Battery = -1;
  if (auto it = props_.find(kBattery); it != props_.end() && it->second.Current >= 0 &&
                                         it->second.Current <= 100) {
    st.Battery = static_cast<int>(it->second.Current);
  }
  st.Shots = 0;
  st.Settings["iso"] = setting(kISO, ptp::SonyISOLabel);
  st.Settings["tv"] = setting(kShutter, ptp::SonyShutterLabel);
  st.Settings["av"] = setting(kFNumber, ptp::SonyFLabel);
  st.CanShutterMode = props_.contains(kShutterType);
  return st;
}

// Only sets the flag that the polling thread reads through hooks.flags; nothing is sent from here.
// Turning off is accepted even where live view isn't offered.
void Sony::SetLiveView(bool on) {
  ptp::SonyProp p;
  if (on && prop(kLiveViewState, p) && p.Current == 2) {
    throw base::Error("this camera doesn't offer live view over USB");
  }
  std::lock_guard lock(mu_);
  live_ = on;
}

void Sony::SetZoom(int level, double, double) {
  if (level <= 1) return;
  throw base::Error(
      "live-view magnification isn't supported for Sony cameras yet \u2014 use the camera's focus "
      "magnifier");
}

void Sony::SetSetting(const std::string& name, uint32_t code) {
  auto it = kSonySettingCodes.find(name);
  if (it == kSonySettingCodes.end()) throw base::Errorf("unknown setting %q", name);
  const camera::SonyProp sp = it->second;
  ptp::SonyProp p;
  // Only a known property can be refused here. One the camera hasn't listed is written anyway, and
  // waitProp reports when it doesn't take.
  if (prop(sp.Code, p) && !(p.Settable && p.Enabled == 1)) {
    throw base::Errorf("the camera won't change %s now (check the mode dial is on M and Position Key is PC)",
                       name);
  }
  s_->SetProp(sp.Code, sp.Type, code);
  waitProp(sp.Code, code, kSettleTimeout);
}

void Sony::Focus(int steps) {
  ptp::SonyProp p;
  if (prop(kFocusDrive, p) && p.Current != 1) {
    throw base::Error("the camera won't drive focus now \u2014 set the lens/body to MF or DMF");
  }
  // Widening before abs keeps INT_MIN from overflowing. The clamp keeps the index in 1 to 3: steps
  // 0 sends 1, 2 sends 3 and -9 sends -7.
  const int64_t mag = std::clamp<int64_t>(std::abs(int64_t(steps)), 1, 3);
  static constexpr int64_t kAmounts[] = {0, 1, 3, 7};
  const int64_t amount = steps < 0 ? -kAmounts[mag] : kAmounts[mag];
  // Held back so that the debug ring gets its line for a failed step too.
  std::optional<base::Error> err;
  try {
    s_->Control(kFocusStep, ptp::kTypeINT16, static_cast<uint64_t>(amount));
  } catch (const base::Error& e) {
    err = e;
  }
  dbg_.add(base::Sprintf("%snear/far %+d -> %v", Stamp(clock_), amount, Outcome(err ? &*err : nullptr)));
  if (err) throw *err;
}

void Sony::AutoFocus() {
  ptp::SonyProp p;
  if (prop(kFocusMode, p) && p.Current == 1) throw ErrManualFocus;
  s_->Control(kS1, ptp::kTypeUINT16, 2);
  // Set up once the press has succeeded, so a refused press isn't released, while a lock, a
  // failure, a timeout or a closing driver lets go.
  Finally letGo{[this] { s_->Control(kS1, ptp::kTypeUINT16, 1); }};
  const base::Time start = clock_.Now();
  while (clock_.Since(start) < 4s) {
    // Sleeping first gives the camera time to replace an indication left from earlier focusing.
    sleep(80ms);
    try {
      refresh();
    } catch (const base::Error&) {
      continue;
    }
    if (prop(kFocusIndication, p)) {
      if (p.Current == 2 || p.Current == 6) return;
      if (p.Current == 3 || p.Current == 7) throw ErrNoAFLock;
    }
  }
  throw ErrNoAFLock;
}

// The body runs once. Remote mode is switched off while the session still exists, and a failure
// there doesn't keep the session from closing; only the session's own error is thrown.
void Sony::Close() {
  std::optional<base::Error> err;
  core_.CloseOnce([&] {
    core_.Fire();
    try {
      s_->SetProp(kRemoteOn, ptp::kTypeUINT8, 0);
    } catch (const base::Error&) {
    }
    try {
      s_->session().Close();
    } catch (const base::Error& e) {
      err = e;
    }
  });
  if (err) throw *err;
}

std::vector<std::string> Sony::DebugEvents() { return dbg_.all(); }

LiveImage Sony::LiveFrame(const base::Context& ctx, uint64_t after) { return frames_.get(ctx, after); }

void Sony::applyShutter(const std::string& mode) {
  int64_t v;
  if (mode == "elec") {
    v = 3;
  } else if (mode == "mech") {
    v = 2;
  } else {
    return;
  }
  ptp::SonyProp p;
  // A camera without this property keeps its shutter type and the capture goes on.
  if (!prop(kShutterType, p)) return;
  try {
    s_->SetProp(kShutterType, ptp::kTypeUINT8, static_cast<uint64_t>(v));
  } catch (const base::Error& e) {
    throw base::Errorf("shutter type: %w", e);
  }
  waitProp(kShutterType, v, kSettleTimeout);
}

// 0x8002 means 2 pictures; without the top bit, as in 0x0002, the answer is 0. A failed read
// throws: drain passes it on, while shoot waits when the camera is merely busy.
int Sony::pending() {
  refresh();
  ptp::SonyProp p;
  if (!prop(kBufferCount, p) || (p.Current & 0x8000) == 0) return 0;
  return static_cast<int>(p.Current & 0x7FFF);
}

void Sony::drain(std::vector<File>& out) {
  int n = 0;
  for (int i = 0; i < kDrainMax; i++) {
    if (pending() == 0) return;
    ptp::ObjectInfo info;
    try {
      // The info is read before the object, because reading the object takes this picture out of
      // the buffer.
      info = s_->ObjectInfo(ptp::kSonyBufferObject);
    } catch (const base::Error&) {
      // Only the name and the format come from here; the picture is still
      // downloaded.
    }
    File f;
    f.Data = s_->Object(ptp::kSonyBufferObject);
    f.Name = info.Filename.empty() ? base::Sprintf("DSC%05d%s", n, extension(info.Format)) : info.Filename;
    f.Stray = true;
    n++;
    // The picture is off the camera now: it is handed on, never dropped.
    dbg_.add(base::Sprintf("%skept a stale file from the camera buffer: %s (%d bytes)", Stamp(clock_), f.Name,
                           f.Data.size()));
    out.push_back(std::move(f));
  }
}

void Sony::shoot(const base::Context& ctx, uint32_t speed, double ev, std::vector<File>& out) {
  // speed isn't written to the camera here; it only sets how long to wait for the picture. 0
  // stands for the current speed.
  if (speed == 0) {
    ptp::SonyProp p;
    if (prop(kShutter, p)) speed = static_cast<uint32_t>(p.Current);
  }
  try {
    s_->Control(kS1, ptp::kTypeUINT16, 2);
  } catch (const base::Error& e) {
    throw base::Errorf("half press: %w", e);
  }
  try {
    s_->Control(kS2, ptp::kTypeUINT16, 2);
  } catch (const base::Error& e) {
    // S1 is still down after a refused full press, so it is let go before the error is thrown.
    try {
      s_->Control(kS1, ptp::kTypeUINT16, 1);
    } catch (const base::Error&) {
    }
    throw base::Errorf("full press: %w", e);
  }
  // An ended ctx only cuts the hold short: the buttons still go up below, and ctx.Check() throws
  // afterwards.
  clock_.Sleep(ctx, 200ms);
  // The reverse order of pressing. Each control has its own try, so a failure on S2 still lets S1
  // go.
  for (uint16_t c : {kS2, kS1}) {
    try {
      s_->Control(c, ptp::kTypeUINT16, 1);
    } catch (const base::Error&) {
    }
  }
  const base::Time release = clock_.Now();
  dbg_.add(Stamp(clock_) + "released (S1, S2 down/up)");
  // At 1/60 s the wait ends about 35.02 s after the release, at 30 s after 65 s.
  const base::Time deadline = release.Add(seconds(ptp::SonyShutterSeconds(speed))).Add(35s);
  int got = 0;
  for (;;) {
    ctx.Check();
    int count = 0;
    try {
      count = pending();
    } catch (const base::Error& e) {
      if (!ptp::IsCode(e, kRespDeviceBusy)) throw;
    }
    if (count == 0) {
      // Tested only while nothing is waiting, so a picture already in the buffer is fetched even
      // after the deadline.
      if (clock_.Now().After(deadline)) {
        if (got > 0) return;
        throw ErrShootNothing;
      }
      clock_.Sleep(ctx, 100ms);
      continue;
    }
    ptp::ObjectInfo info = s_->ObjectInfo(ptp::kSonyBufferObject);
    File f;
    f.Data = s_->Object(ptp::kSonyBufferObject);
    // got counts within this release: an unnamed RAW and JPEG pair becomes DSC00000.ARW and
    // DSC00001.JPG, and the next release starts at 0 again.
    f.Name = info.Filename.empty() ? base::Sprintf("DSC%05d%s", got, extension(info.Format)) : info.Filename;
    f.EV = ev;
    got++;
    const auto after = std::chrono::round<std::chrono::milliseconds>(clock_.Since(release));
    dbg_.add(base::Sprintf("%sdownloaded %s (%d bytes, %v after release)", Stamp(clock_), f.Name, f.Data.size(),
                           base::Duration(after)));
    out.push_back(std::move(f));
    // A count of 1 was the last one waiting, but a second file of the same release can still
    // appear, so one more read after 300 ms decides. If that read fails, the pictures are already
    // in out and the call succeeds.
    if (count == 1) {
      clock_.Sleep(ctx, 300ms);
      int more = 0;
      try {
        more = pending();
      } catch (const base::Error&) {
        return;
      }
      if (more == 0) return;
    }
  }
}

std::vector<File> Sony::Capture(const base::Context& ctx, const CaptureRequest& req) {
  {
    std::lock_guard lock(mu_);
    // Testing and setting under one lock lets in just one of two simultaneous calls. The reset is
    // set up after this block, so a refused call doesn't clear the running one's flag.
    if (busy_) throw base::Error("camera busy");
    busy_ = true;
  }
  Finally idle{[this] {
    std::lock_guard lock(mu_);
    busy_ = false;
  }};
  const std::string mode = CaptureMode(req.Mode);
  if (mode == "highres" || req.HighRes) {
    throw base::Error("Pixel Shift isn't supported for Sony cameras in Pelorin AI yet \u2014 use Single, Average or HDR");
  }
  // Strays first, then this capture's own pictures; both survive a failure.
  std::vector<File> strays, files;
  try {
    // The shutter type is settled before any picture is taken off the camera, and the buffer is
    // drained before the first release so that older pictures aren't taken for new ones.
    applyShutter(req.Shutter);
    drain(strays);
    if (mode == "hdr") {
      std::vector<double> stops = req.HDRStops.empty() ? std::vector<double>{-2, 0, 2} : req.HDRStops;
      std::sort(stops.begin(), stops.end());
      ptp::SonyProp tv;
      if (!prop(kShutter, tv) || tv.Current == 0) {
        throw base::Error("HDR needs a set shutter speed (not Bulb) in M mode");
      }
      const auto start = static_cast<uint32_t>(tv.Current);
      // The starting speed goes back on every way out, before a failure is
      // handed on.
      Finally restore{[this, start] { s_->SetProp(kShutter, ptp::kTypeUINT32, start); }};
      for (double stop : stops) {
        // Each step counts from the starting speed, not from the step before: 1/60 with -2, 0, 2
        // gives 1/250, 1/60, 1/15.
        const uint32_t speed = sonyShutterStep(start, tv.Values, stop);
        s_->SetProp(kShutter, ptp::kTypeUINT32, speed);
        waitProp(kShutter, speed, kSettleTimeout);
        shoot(ctx, speed, stop, files);
      }
    } else if (mode == "average") {
      const int n = req.Frames < 2 ? 4 : req.Frames;
      for (int i = 0; i < n; i++) shoot(ctx, 0, 0, files);
    } else {
      shoot(ctx, 0, 0, files);
    }
  } catch (const base::Error& e) {
    // Pictures read from the buffer object are gone from the camera: they
    // go with the failure.
    if (strays.empty() && files.empty()) throw;
    for (auto& f : files) strays.push_back(std::move(f));
    throw CaptureError(e, std::move(strays));
  }
  for (auto& f : files) strays.push_back(std::move(f));
  return strays;
}

std::shared_ptr<Sony> newSony(std::shared_ptr<ptp::Transport> t, const std::string& name, const SonyOptions& opt) {
  std::unique_ptr<ptp::Session> session;
  try {
    session = ptp::Session::NewSession(t);
  } catch (const base::Error&) {
    t->Close();
    throw;
  }
  auto d = std::make_shared<Sony>(std::make_unique<ptp::Sony>(std::move(session), *opt.clock), name, opt);
  // On failure the session is closed, nothing else sent.
  const auto giveUp = [&d] {
    // Uses up CloseOnce, so the Close in the destructor does nothing and no remote-off write goes
    // out.
    d->core_.CloseOnce([&d] {
      d->core_.Fire();
      try {
        d->s_->session().Close();
      } catch (const base::Error&) {
      }
    });
  };
  try {
    d->s_->SonyConnect(300);
  } catch (const base::Error& first) {
    d->dbg_.add("PTP 3 handshake failed (" + first.Text() + "), trying PTP 2");
    try {
      d->s_->SonyConnect(200);
    } catch (const base::Error&) {
      giveUp();
      throw first;
    }
  }
  d->dbg_.add(base::Sprintf("connected, protocol %#x", d->s_->Version));
  for (uint16_t code : {kRemoteOn, kRemoteOn2}) {
    try {
      d->s_->SetProp(code, ptp::kTypeUINT8, 1);
    } catch (const base::Error&) {
    }
  }
  try {
    // Unlike the two writes above, this read must succeed, since Status and the checks work from
    // props_.
    d->refresh();
  } catch (const base::Error&) {
    giveUp();
    throw;
  }
  ptp::SonyProp dest;
  if (d->prop(kSaveDest, dest) && (dest.Current & 1) == 0) {
    d->warnf(
        "the camera saves to its card only \u2014 set Still Img. Save Dest. to PC (or PC+Camera) in the "
        "camera's Remote Shoot Setting menu");
  }
  // Comes last, so the thread isn't running during the handshake or a give-up.
  if (opt.poll) d->startPolling();
  return d;
}

std::shared_ptr<Camera> connectSony(const std::string& spec, ptp::USBCameras& usb, const SonyOptions& opt) {
  // usb:9-9 becomes 9-9 and is opened without a search, under the name Sony; an empty string or
  // plain usb searches the list, where the first match is used.
  std::string id = spec;
  if (id.starts_with("usb")) id.erase(0, 3);
  if (id.starts_with(":")) id.erase(0, 1);
  std::string name = "Sony";
  if (id.empty()) {
    bool found = false;
    for (const auto& dev : usb.ListUSB()) {
      if (dev.VendorID == 0x054C || base::ToLower(dev.Manufacturer + dev.Name).find("sony") != std::string::npos) {
        id = dev.ID;
        name = dev.Name;
        found = true;
        break;
      }
    }
    if (!found) throw ErrNoCamera;
  }
  return newSony(usb.OpenUSB(id), name, opt);
}

std::shared_ptr<Camera> ConnectSony(const std::string& spec) {
  return connectSony(spec, ptp::SystemUSBCameras());
}

}  // namespace pelorin::camera
