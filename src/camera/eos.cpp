/*
 * Drives a Canon EOS camera over PTP, by USB or Wi-Fi: settings, live view, focus and capture.
 * Connecting opens a session, runs init and, if asked, starts a thread that polls for events and
 * frames. Events from that thread and from a running capture go through handle, which stores
 * property values, allowed lists and objects to download under one mutex; the other methods read
 * this state instead of querying the camera. While a capture has the busy flag set, the thread's
 * turns skip polling and frames, so the capture reads the events it waits for itself. Closing runs
 * once, with the closed signal first.
 */
#include "camera/eos.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "base/goarith.h"
#include "base/log.h"
#include "ptp/ptpip.h"
#include "ptp/usb.h"

namespace pelorin::camera {

using namespace std::chrono_literals;
using ptp::EOSEvent;

namespace {

// Canon properties the driver reads or writes.
constexpr uint32_t kPropAv = 0xD101, kPropTv = 0xD102, kPropISO = 0xD103;
constexpr uint32_t kPropFocusMode = 0xD108;      // 3: manual focus
constexpr uint32_t kPropPictureStyle = 0xD110;
constexpr uint32_t kPropBattery = 0xD111;
constexpr uint32_t kPropShots = 0xD11B;
constexpr uint32_t kPropCaptureDest = 0xD11C;    // 2 card, 4 host
constexpr uint32_t kPropEVFOutput = 0xD1B0;      // 2 host (live view on), 1 camera
constexpr uint32_t kPropEVFPrepare = 0xD1B3;
constexpr uint32_t kPropLVFocus = 0xD1B7;        // 3 while focusing
constexpr uint32_t kPropFocusInfo = 0xD1D3;
constexpr uint32_t kPropHDRPQ = 0xD20C;
constexpr uint32_t kStyleHighRes = 0x84;
constexpr uint16_t kFormatFolder = 0x3001;
// Limit on objects waiting for download; handle drops further ones, so the thread that reads
// events never blocks.
constexpr size_t kObjectQueue = 16;

const char* const kNoPicture =
    "the camera didn't take a picture \u2014 check: mode dial on M, a card inserted (or 'Release shutter w/o "
    "card' enabled), lens in MF or AF able to lock, and see Settings \u2192 Property probe";

// Codes 0 to 4 are steps that don't rise in order (3 is full, 4 is 75), while 6 to 100 are taken
// as the percentage itself. So 2 gives 50 and 63 gives 63; a missing value, 5 and anything above
// 100 give -1, meaning unknown.
int battery(std::optional<uint32_t> v) {
  if (!v) return -1;
  switch (*v) {
    case 0: return 5;
    case 1: return 25;
    case 2: return 50;
    case 3: return 100;
    case 4: return 75;
    default: return (*v >= 6 && *v <= 100) ? static_cast<int>(*v) : -1;
  }
}

std::chrono::milliseconds ms(base::Duration d) { return std::chrono::round<std::chrono::milliseconds>(d); }


bool startsWith(std::span<const uint8_t> d, std::initializer_list<uint8_t> p) {
  // The size test must come first: equal reads as many bytes from d as p has.
  return d.size() >= p.size() && std::equal(p.begin(), p.end(), d.begin());
}

// Tells the file type from the leading bytes and returns an empty string when it knows none of
// them, which leaves the choice to fileName.
std::string contentExt(std::span<const uint8_t> d) {
  if (startsWith(d, {0xFF, 0xD8, 0xFF})) return ".JPG";
  // The brand occupies bytes 8 to 11, so at least 12 bytes must be there before either view is
  // read.
  if (d.size() > 11 && std::string_view(reinterpret_cast<const char*>(d.data()) + 4, 4) == "ftyp") {
    const std::string_view brand(reinterpret_cast<const char*>(d.data()) + 8, 4);
    if (brand == "crx ") return ".CR3";
    if (brand == "heic" || brand == "heix" || brand == "mif1" || brand == "msf1") return ".HIF";
    if (brand == "qt  ") return ".MOV";
  }
  // The TIFF signature in its two byte orders, little-endian and big-endian.
  if (startsWith(d, {0x49, 0x49, 0x2A, 0x00}) || startsWith(d, {0x4D, 0x4D, 0x00, 0x2A})) return ".CR2";
  return "";
}

}  // namespace

// The content decides the extension when it is recognised, otherwise the camera's name does, and
// .CR3 is the last resort. With JPEG data IMG_1.CR3 becomes IMG_1.JPG; an empty name with handle
// 0x1A and unknown data becomes IMG_0000001A.CR3.
std::string EOS::fileName(const std::string& name, uint32_t handle, std::span<const uint8_t> data) {
  const std::string ext = contentExt(data);
  const std::string n(base::TrimSpace(name));
  if (n.empty()) return base::Sprintf("IMG_%08X", handle) + (ext.empty() ? ".CR3" : ext);
  const size_t dot = n.rfind('.');
  // A dot in first place doesn't start an extension: .abc with JPEG data becomes .abc.JPG and
  // keeps its text.
  if (dot != std::string::npos && dot > 0) return ext.empty() ? n : n.substr(0, dot) + ext;
  return n + (ext.empty() ? ".CR3" : ext);
}

EOS::EOS(std::unique_ptr<ptp::EOS> s, EOSOptions opts, std::string transport, base::Clock& clock)
    : s_(std::move(s)), clock_(clock), transport_(std::move(transport)), opts_(opts) {}

// Close fires the signal that ends the loop, then the join waits for it, since the thread uses
// this object. The join can't move into Close: the lost hook calls Close on the polling thread,
// which would then wait for itself.
EOS::~EOS() {
  Close();
  if (thread_.joinable()) thread_.join();
}

EOSOptions EOS::options() {
  std::lock_guard l(mu_);
  return opts_;
}

// The value last reported by an event, without asking the camera; nullopt until the camera has
// reported the property.
std::optional<uint32_t> EOS::prop(uint32_t code) {
  std::lock_guard l(mu_);
  auto it = props_.find(code);
  if (it == props_.end()) return std::nullopt;
  return it->second;
}

double EOS::exposure() { return ptp::TvSeconds(prop(kPropTv).value_or(0)); }

// Sorts events into the shared state. It runs on the polling thread and on a capturing caller's
// thread, so each case takes the mutex for its own update; callers must not hold it.
void EOS::handle(const std::vector<EOSEvent>& events) {
  for (const auto& e : events) {
    dbg_.add(stamp() + e.String());
    switch (e.Type) {
      case ptp::kEvObjectAddedEx:
      case ptp::kEvObjectAddedEx64:
      case ptp::kEvRequestObjectTransfer:
      case ptp::kEvRequestObjectTransferEx: {
        std::lock_guard l(mu_);
        const bool card = e.Type == ptp::kEvObjectAddedEx || e.Type == ptp::kEvObjectAddedEx64;
        // The break leaves the switch only: this object is skipped and the remaining events are
        // still handled. Objects announced on the card count only when pictures are saved there.
        if (card && !opts_.SaveToCard) break;
        if (e.Format == kFormatFolder || objects_.size() >= kObjectQueue) break;  // never waits
        objects_.push_back(e);
        break;
      }
      case ptp::kEvPropValueChanged: {
        std::lock_guard l(mu_);
        props_[e.Prop] = e.Val;
        if (e.Prop == kPropFocusInfo) {
          // Trailing NUL bytes are cut off because AutoFocus compares the text with {} exactly.
          std::string t(e.Raw.begin(), e.Raw.end());
          while (!t.empty() && t.back() == '\0') t.pop_back();
          focusInfo_ = t;
        }
        break;
      }
      case ptp::kEvAvailListChanged: {
        std::lock_guard l(mu_);
        avail_[e.Prop] = e.List;
        break;
      }
      case ptp::kEvCameraStatusChanged: {
        std::lock_guard l(mu_);
        // Goes with statusSeen_, which marks the time as valid; shoot uses the pair to judge
        // whether the shutter fired.
        lastStatus_ = clock_.Now();
        statusSeen_ = true;
        break;
      }
      default: break;
    }
  }
}

// Takes in the backlog after connecting. It stops at the first empty batch or failure, and after
// ten batches at the latest, so a camera that keeps reporting can't hold up the connection.
void EOS::drainEvents() {
  for (int i = 0; i < 10; i++) {
    std::vector<EOSEvent> ev;
    try {
      ev = s_->GetEvents();
    } catch (const base::Error&) {
      return;
    }
    if (ev.empty()) return;
    handle(ev);
  }
}

// Reads one batch and ignores a failure; callers go by the stored state afterwards, not by the
// success of this call.
void EOS::readEvents() {
  try {
    handle(s_->GetEvents());
  } catch (const base::Error&) {
  }
}

// Prepares the camera before start, so no polling thread competes for the events yet. Only a
// failed EOSInit makes it throw; a camera that refuses the destination or capacity request still
// connects.
void EOS::init() {
  try {
    s_->EOSInit();
  } catch (const base::Error&) {
    // Only the session is closed: the camera never entered remote mode.
    core_.CloseOnce([this] {
      // Once this has run, the latch is used up, and the destructor's Close skips the steps for
      // leaving live view and remote mode.
      core_.Fire();
      s_->Close();
    });
    throw;
  }
  drainEvents();
  std::string model;
  if (s_->Info()) model = std::string(base::TrimSpace(s_->Info()->Model));
  const std::string r5 = "EOS R5";
  EOSOptions o = options();
  // Compares the end of the model name: a name ending in EOS R5 matches, while EOS R50 does not.
  if (model.size() >= r5.size() && model.compare(model.size() - r5.size(), r5.size(), r5) == 0) {
    // Zero stands for not set, so values given by the caller win over these defaults.
    if (o.ShutterProp == 0) o.ShutterProp = 0xD21A, o.ShutterMech = 0, o.ShutterElec = 3;
    if (o.HighResProp == 0) o.HighResProp = 0xD2A3, o.HighResOn = 1, o.HighResOff = 0;
    SetOptions(o);
  }
  try {
    if (o.SaveToCard) {
      s_->SetProp(kPropCaptureDest, 2);
    } else {
      s_->SetProp(kPropCaptureDest, 4);
    }
  } catch (const base::Error&) {
  }
  if (!o.SaveToCard) {
    try {
      s_->Do(ptp::kOpEOSPCHDDCapacity, {0x0FFFFFFF, 0x1000, 1});
    } catch (const base::Error&) {
    }
  }
}

// Runs after init, and only when polling is wanted. Without it thread_ never becomes joinable,
// which is why the destructor tests that.
void EOS::start() {
  thread_ = std::thread([this] { loop(); });
}

// The hooks hold references to this and to a local variable; both are good because RunPolling
// returns before this function does.
void EOS::loop() {
  base::Time lastKeepAlive = clock_.Now();
  PollHooks h;
  h.flags = [this](bool& live, bool& busy) {
    std::lock_guard l(mu_);
    live = live_;
    busy = busy_;
  };
  h.poll = [this] { handle(s_->GetEvents()); };
  h.failed = [this](const base::Error& e) {
    std::lock_guard l(mu_);
    lastErr_ = e.Text();
  };
  h.lost = [this] {
    std::string err;
    {
      std::lock_guard l(mu_);
      // Copied out so that the mutex is free during logging and during Close, which talks to the
      // camera.
      err = lastErr_;
    }
    base::Logf("camera: connection lost (%v) \u2014 will reconnect", err);
    Close();
  };
  h.every = [this, &lastKeepAlive] {
    if (clock_.Since(lastKeepAlive) > 30s) {
      // Moved on before the request, so a failing keep-alive is tried again after another 30 s and
      // not on the next turn.
      lastKeepAlive = clock_.Now();
      try {
        s_->Do(ptp::kOpEOSKeepAlive);
      } catch (const base::Error&) {
      }
    }
  };
  h.live = [this] { live(); };
  RunPolling(clock_, core_.ClosedContext(), PollPlan{120ms, true}, h);
}

// Fetches one frame. The loop itself doesn't sleep on live turns, so each way out without a frame
// pauses here to avoid spinning. Failures become the last error but don't count as failed polls,
// so they alone never close the driver.
void EOS::live() {
  try {
    auto v = s_->ViewfinderFrame();
    if (v.JPEG) {
      frames_.put(std::make_shared<const std::vector<uint8_t>>(std::move(*v.JPEG)));
    } else {
      sleep(15ms);
    }
  } catch (const base::Error& e) {
    // Not ready is a normal answer, so it leaves the last error untouched.
    if (ptp::IsCode(e, ptp::kRespEOSNotReady)) {
      sleep(15ms);
      return;
    }
    {
      std::lock_guard l(mu_);
      lastErr_ = e.Text();
    }
    sleep(100ms);
  }
}

// Fills the whole answer under one lock, so flags, values and allowed lists belong to the same
// moment.
camera::Status EOS::Status() {
  camera::Status st;
  std::lock_guard l(mu_);
  st.Connected = !core_.Closed();
  st.Lost = !st.Connected;
  if (s_->Info()) {
    st.Model = s_->Info()->Model;
    st.Serial = s_->Info()->SerialNumber;
  }
  st.Transport = transport_;
  // A lookup of its own, because prop would take the mutex that is already held here.
  auto get = [this](uint32_t c) -> std::optional<uint32_t> {
    auto it = props_.find(c);
    if (it == props_.end()) return std::nullopt;
    return it->second;
  };
  st.Battery = battery(get(kPropBattery));
  st.Shots = static_cast<int>(get(kPropShots).value_or(0));
  st.LiveView = live_;
  st.Zoom = zoom_;
  st.Busy = busy_;
  st.Error = lastErr_;
  const std::pair<const char*, std::pair<uint32_t, std::string (*)(uint32_t)>> settings[] = {
      {"iso", {kPropISO, ptp::ISOLabel}}, {"tv", {kPropTv, ptp::TvLabel}}, {"av", {kPropAv, ptp::AvLabel}}};
  for (const auto& [name, pl] : settings) {
    Setting s;
    // A setting not reported yet shows as value 0, and its option list stays empty until the
    // camera sends one.
    s.Value = get(pl.first).value_or(0);
    s.Label = pl.second(s.Value);
    auto a = avail_.find(pl.first);
    if (a != avail_.end()) {
      for (uint32_t v : a->second) s.Options.push_back(SettingOption{v, pl.second(v)});
    }
    st.Settings[name] = std::move(s);
  }
  st.CanShutterMode = opts_.ShutterProp != 0;
  st.CanHighRes = opts_.HighResProp != 0;
  st.Simulated = false;
  return st;
}

// A refused preparation is ignored, but a refused output switch throws before live_ changes, so
// the flag follows what the camera accepted.
void EOS::SetLiveView(bool on) {
  if (on) {
    try {
      s_->SetProp(kPropEVFPrepare, 1);
    } catch (const base::Error&) {
    }
  }
  s_->SetProp(kPropEVFOutput, on ? 2 : 1);
  std::lock_guard l(mu_);
  live_ = on;
}

// Levels other than 5 and 10 become 1, so 7 turns zoom off. Position is sent only when zoomed,
// scaled from fractions: x 0.5 and y 0.5 give 4096 and 2732. A refused position still leaves the
// new level in force.
void EOS::SetZoom(int level, double x, double y) {
  if (level != 5 && level != 10) level = 1;
  s_->Do(ptp::kOpEOSZoom, {static_cast<uint32_t>(level)});
  if (level > 1) {
    try {
      s_->Do(ptp::kOpEOSZoomPosition, {static_cast<uint32_t>(base::SafeInt32(8192 * x)),
                                       static_cast<uint32_t>(base::SafeInt32(5464 * y))});
    } catch (const base::Error&) {
    }
  }
  std::lock_guard l(mu_);
  zoom_ = level;
}

// An unknown name throws before anything is sent; the code itself goes to the camera unchecked.
void EOS::SetSetting(const std::string& name, uint32_t code) {
  auto it = kCanonSettingCodes.find(name);
  if (it == kCanonSettingCodes.end()) throw base::Errorf("unknown setting %q", name);
  s_->SetProp(it->second, code);
}

void EOS::Focus(int steps) {
  if (steps == 0) return;
  // Widened to 64 bits first, since the absolute value of the smallest int doesn't fit an int. The
  // size is capped at 3 and bit 0x8000 marks positive steps: 2 sends 0x8002, -5 sends 3.
  const int64_t mag = std::min<int64_t>(std::abs(static_cast<int64_t>(steps)), 3);
  s_->Do(ptp::kOpEOSDriveLens, {static_cast<uint32_t>(mag) | (steps > 0 ? 0x8000u : 0u)});
}

// Starts autofocus, follows the focus property until it settles, then cancels and judges by the
// focus info text. It reads no events itself: progress and result reach it through the polling
// thread.
void EOS::AutoFocus() {
  std::optional<uint32_t> mode;
  {
    std::lock_guard l(mu_);
    auto it = props_.find(kPropFocusMode);
    if (it != props_.end()) mode = it->second;
    // Cleared so that the text judged at the end can't come from an earlier run.
    focusInfo_.clear();
  }
  // A focus mode not reported yet doesn't block the attempt.
  if (mode && *mode == 3) throw ErrManualFocus;
  try {
    s_->Do(ptp::kOpEOSDoAf);
    dbg_.add(base::Sprintf("%s DoAf -> %v", ts(), Outcome(nullptr)));
  } catch (const base::Error& e) {
    dbg_.add(base::Sprintf("%s DoAf -> %v", ts(), Outcome(&e)));
    try {
      s_->Do(ptp::kOpEOSAfCancel);
    } catch (const base::Error&) {
    }
    throw;
  }
  const base::Time begin = clock_.Now();
  bool seen = false;
  while (clock_.Since(begin) < 4s) {
    sleep(60ms);
    std::optional<uint32_t> st = prop(kPropLVFocus);
    // The camera doesn't report focus progress, so a fixed wait takes the place of watching.
    if (!st) {
      sleep(1100ms);
      break;
    }
    if (*st == 3) {
      seen = true;
    } else if (seen || clock_.Since(begin) > 1500ms) {
      break;
    }
  }
  sleep(150ms);
  // Kept for the log line only; a failed cancel doesn't make the autofocus fail.
  std::optional<base::Error> cancelErr;
  try {
    s_->Do(ptp::kOpEOSAfCancel);
  } catch (const base::Error& e) {
    cancelErr = e;
  }
  std::string info;
  {
    std::lock_guard l(mu_);
    info = focusInfo_;
  }
  dbg_.add(base::Sprintf("%s AfCancel -> %v (focus info %q)", ts(), Outcome(cancelErr ? &*cancelErr : nullptr), info));
  // Only an explicit empty result counts as no lock; if no focus info arrived, the text is empty
  // and the call succeeds.
  if (info == "{}") throw ErrNoAFLock;
}

// The signal goes first, so the loop stops while the camera is being put back. Each step catches
// its own failure: a dead connection in one doesn't stop the next from being tried, and an error
// leaving the function would reopen the latch.
void EOS::Close() {
  core_.CloseOnce([this] {
    core_.Fire();
    try {
      s_->SetProp(kPropEVFOutput, 1);
    } catch (const base::Error&) {
    }
    try {
      s_->Do(ptp::kOpEOSSetRemoteMode, {0});
    } catch (const base::Error&) {
    }
    try {
      s_->Close();
    } catch (const base::Error&) {
    }
  });
}

std::vector<std::string> EOS::DebugEvents() { return dbg_.all(); }

LiveImage EOS::LiveFrame(const base::Context& ctx, uint64_t after) { return frames_.get(ctx, after); }

std::map<uint32_t, uint32_t> EOS::Props() {
  std::lock_guard l(mu_);
  return props_;
}

// A running capture restores High-Res from the copy it took at its start, so a change made
// meanwhile doesn't redirect that step.
void EOS::SetOptions(const EOSOptions& opts) {
  std::lock_guard l(mu_);
  opts_ = opts;
}

std::vector<std::string> EOS::TakeWarnings() {
  std::lock_guard l(mu_);
  // Swapped with an empty list, so each warning is handed out once.
  return std::exchange(warnings_, {});
}

// Callers must not hold the mutex. The ring's mutex is taken inside it, which is the permitted
// order.
void EOS::warn(const std::string& text) {
  std::lock_guard l(mu_);
  warnings_.push_back(text);
  dbg_.add(stamp() + "warning: " + text);
}

// Presses the shutter in two stages and lets go in reverse order. shoot passes af as 1 for a
// release without autofocus and 0 for one with it.
void EOS::release(uint32_t af) {
  // The failure is kept whole (exception_ptr) so that its response code
  // stays reachable for IsCode.
  std::exception_ptr err;
  std::string text = "OK";
  try {
    s_->Do(ptp::kOpEOSRemoteReleaseOn, {1, af});
  } catch (const base::Error& e) {
    err = std::current_exception();
    text = e.Text();
  }
  dbg_.add(base::Sprintf("%s half-press RemoteReleaseOn(1,%d) -> %v", ts(), af, text));
  // A refused half-press is let go and reported at once; the full press is never sent.
  if (err) {
    try {
      s_->Do(ptp::kOpEOSRemoteReleaseOff, {1});
    } catch (const base::Error&) {
    }
    std::rethrow_exception(err);
  }
  const base::Time begin = clock_.Now();
  // With autofocus the half-press is held longer, 500 ms against 150 ms, to give the lens time to
  // lock before the full press.
  const base::Duration hold = af == 0 ? base::Duration(500ms) : base::Duration(150ms);
  while (clock_.Since(begin) < hold) {
    readEvents();
    sleep(50ms);
  }
  try {
    s_->Do(ptp::kOpEOSRemoteReleaseOn, {2, af});
  } catch (const base::Error& e) {
    // Held back until both stages are let go; throwing here would leave the button pressed.
    err = std::current_exception();
    text = e.Text();
  }
  dbg_.add(base::Sprintf("%s full-press RemoteReleaseOn(2,%d) -> %v", ts(), af, text));
  try {
    s_->Do(ptp::kOpEOSRemoteReleaseOff, {2});
  } catch (const base::Error&) {
  }
  readEvents();
  try {
    s_->Do(ptp::kOpEOSRemoteReleaseOff, {1});
  } catch (const base::Error&) {
  }
  if (err) std::rethrow_exception(err);
}

// Brings the shutter mode to the wanted value before a shot. A mode the camera rules out or
// doesn't confirm gives a warning and the capture goes on; only a refused write throws.
void EOS::applyShutter(const std::string& mode) {
  EOSOptions o;
  std::optional<uint32_t> cur;
  std::vector<uint32_t> allowed;
  {
    std::lock_guard l(mu_);
    o = opts_;
    auto it = props_.find(o.ShutterProp);
    if (it != props_.end()) cur = it->second;
    auto a = avail_.find(o.ShutterProp);
    if (a != avail_.end()) allowed = a->second;
  }
  // An empty mode, or a camera without a known shutter property, means leave the setting alone.
  if (mode.empty() || o.ShutterProp == 0) return;
  uint32_t want = mode == "elec" ? o.ShutterElec : o.ShutterMech;
  auto has = [&allowed](uint32_t v) { return std::find(allowed.begin(), allowed.end(), v) != allowed.end(); };
  // An empty list means the camera has reported no limits, so the wanted value is tried anyway.
  if (!allowed.empty() && !has(want)) {
    if (mode == "elec" && has(o.ShutterMech)) {
      warn("Electronic shutter isn't available in the camera's current mode (it is disabled while HDR PQ is on) "
           "\u2014 used electronic 1st-curtain instead.");
      want = o.ShutterMech;
    } else {
      warn("The camera doesn't allow the requested shutter mode right now \u2014 shot with its current setting.");
      return;
    }
  }
  if (cur && *cur == want) return;
  try {
    s_->SetProp(o.ShutterProp, want);
  } catch (const base::Error& e) {
    throw base::Errorf("set shutter mode: %w", e);
  }
  dbg_.add(base::Sprintf("%s shutter mode -> %s (%04X=%#x)", ts(), mode, o.ShutterProp, want));
  const base::Time begin = clock_.Now();
  while (clock_.Since(begin) < 700ms) {
    // Read here because the polling thread skips its polls during a capture; without this the new
    // value would never show up.
    readEvents();
    if (prop(o.ShutterProp) == want) return;
    sleep(50ms);
  }
  warn("The camera didn't accept the shutter-mode change \u2014 check its Shutter mode menu.");
}

// Returns true only once the camera's reported value equals the wanted one. A property never
// reported gives false without a write or a warning; a refused or unconfirmed write gives false
// with a warning. It doesn't throw on refusal, so restore can use it.
bool EOS::setPropConfirmed(uint32_t p, uint32_t value, const std::string& what) {
  std::optional<uint32_t> cur = prop(p);
  if (!cur) return false;
  if (*cur == value) return true;
  try {
    s_->SetProp(p, value);
  } catch (const base::Error& e) {
    warn(base::Sprintf("Couldn't set %s: %v", what, e));
    return false;
  }
  dbg_.add(base::Sprintf("%s %s -> %d (%04X)", ts(), what, value, p));
  const base::Time begin = clock_.Now();
  while (clock_.Since(begin) < 1500ms) {
    readEvents();
    if (prop(p) == value) {
      // A short pause and one more read take in events that follow the change before the caller
      // goes on.
      sleep(150ms);
      readEvents();
      return true;
    }
    sleep(50ms);
  }
  warn(base::Sprintf("The camera didn't accept the %s change.", what));
  return false;
}

// Takes one shot and downloads what it produces. It returns 1.5 s after the last download, or at
// the deadline with the files it has; with none by then it throws. A wait of zero means exposure
// time plus 20 s.
std::vector<File> EOS::shoot(const base::Context& ctx, base::Duration wait, double ev) {
  const double expo = exposure();
  if (wait == base::Duration{}) wait = seconds(expo) + 20s;
  // Taken before the release, so a status event that arrives while the button is still held counts
  // for this shot.
  const base::Time press = clock_.Now();
  try {
    release(1);
  } catch (const base::Error& e) {
    dbg_.add(base::Sprintf("%s release(non-AF) failed: %v \u2014 trying AF release", ts(), e));
    try {
      release(0);
    } catch (const base::Error& e2) {
      throw base::Errorf("shutter release: %w", e2);
    }
  }
  // Counted from the end of the release. With a 2 s exposure and no wait given, the check falls at
  // 4.5 s and the deadline at 22 s.
  const base::Time fireCheck = clock_.Now().Add(seconds(expo) + 2500ms);
  const base::Time deadline = clock_.Now().Add(wait);
  std::vector<File> files;
  // Empty until the first download, then pushed to 1.5 s after each one, so a second file of the
  // same shot, such as a JPEG beside a raw file, is still collected.
  std::optional<base::Time> settle;
  bool retried = false;
  for (;;) {
    // Failures after the first download keep the files taken off the camera.
    if (const base::Error* e = ctx.Err()) {
      if (files.empty()) throw *e;
      throw CaptureError(*e, files);
    }
    const base::Time now = clock_.Now();
    if (settle && now.Sub(*settle) >= base::Duration{}) return files;
    if (!retried && files.empty() && now.Sub(fireCheck) >= base::Duration{}) {
      bool fired;
      {
        std::lock_guard l(mu_);
        // A status event since the press shows that the camera reacted, so a missing file is only
        // late and a second release would take another picture.
        fired = statusSeen_ && lastStatus_.Sub(press) >= base::Duration{};
      }
      if (!fired) {
        dbg_.add(stamp() + "shutter didn't fire on non-AF release \u2014 retrying with AF release");
        try {
          release(0);
        } catch (const base::Error& e) {
          dbg_.add(stamp() + "AF retry refused: " + e.Text());
        }
      }
      // Set whether or not a retry was needed, so the check is made once per shot.
      retried = true;
    }
    if (now.Sub(deadline) >= base::Duration{}) break;
    try {
      handle(s_->GetEvents());
    } catch (const base::Error& e) {
      // Busy is expected while the camera works on the picture; the loop carries on with the queue
      // and asks again.
      if (!ptp::IsCode(e, ptp::kRespDeviceBusy)) {
        if (files.empty()) throw;
        throw CaptureError(e, files);
      }
    }
    std::optional<EOSEvent> obj;
    {
      std::lock_guard l(mu_);
      if (!objects_.empty()) {
        // Taken out under the lock and downloaded without it, so a long transfer doesn't hold up
        // Status.
        obj = std::move(objects_.front());
        objects_.pop_front();
      }
    }
    if (!obj) {
      sleep(60ms);
      continue;
    }
    const auto after = ms(clock_.Since(press));
    dbg_.add(base::Sprintf("%s downloading %#x (%d bytes, %v after press)", ts(), obj->Handle, obj->Size, after));
    base::Logf("camera: downloading object %#x, %d bytes, %v after press", obj->Handle, obj->Size, after);
    const base::Time t0 = clock_.Now();
    std::vector<uint8_t> data;
    try {
      data = s_->GetObjectSized(obj->Handle, static_cast<int64_t>(obj->Size));
    } catch (const base::Error& e) {
      base::Logf("camera: download %#x done in %v (err %v)", obj->Handle, ms(clock_.Since(t0)), e);
      if (files.empty()) throw;
      throw CaptureError(e, files);
    }
    base::Logf("camera: download %#x done in %v (err %v)", obj->Handle, ms(clock_.Since(t0)), nullptr);
    try {
      // Sent after the data has arrived, so a failure here costs no picture and is ignored.
      s_->Do(ptp::kOpEOSTransferComplete, {obj->Handle});
    } catch (const base::Error&) {
    }
    File f;
    f.Name = fileName(obj->Filename, obj->Handle, data);
    f.Data = std::move(data);
    f.EV = ev;
    files.push_back(std::move(f));
    settle = clock_.Now().Add(1500ms);
  }
  if (!files.empty()) return files;
  throw base::Error(kNoPicture);
}

// Runs one capture from claim to restoration: it sets busy_, prepares the camera, shoots according
// to the mode and puts changed settings back. Files taken before a failure travel inside the
// error.
std::vector<File> EOS::Capture(const base::Context& ctx, const CaptureRequest& req) {
  uint32_t start = 0;
  EOSOptions o;
  {
    std::lock_guard l(mu_);
    // Test and claim happen under the same lock, so of two simultaneous calls one gets the camera
    // and the other throws without touching any setting.
    if (busy_) throw base::Error("camera busy");
    busy_ = true;
    auto it = props_.find(kPropTv);
    start = it == props_.end() ? 0 : it->second;
    // Objects left from before are dropped, or they would be returned as pictures of this capture.
    objects_.clear();
    warnings_.clear();
    o = opts_;
  }
  const std::string mode = CaptureMode(req.Mode);
  // What the restorations must undo, set as the capture goes; an "hdr"
  // capture writes the starting code back on every way out.
  const bool restoreTv = mode == "hdr";
  bool highResConfirmed = false, highResWritten = false;
  std::optional<uint32_t> oldStyle;
  std::vector<File> files;
  // Undoes what the flags record. Refusals are swallowed or become warnings, so they don't replace
  // the capture's own error. busy_ is cleared last, because the confirmed writes read events
  // themselves and need the polling thread to stay off.
  auto restore = [&] {
    if (restoreTv) {
      try {
        s_->SetProp(kPropTv, start);
      } catch (const base::Error&) {
      }
    }
    if (highResConfirmed) setPropConfirmed(o.HighResProp, o.HighResOff, "High-Res");
    if (oldStyle) setPropConfirmed(kPropPictureStyle, *oldStyle, "picture style");
    if (highResWritten) {
      try {
        s_->SetProp(o.HighResProp, o.HighResOff);
      } catch (const base::Error&) {
      }
    }
    std::lock_guard l(mu_);
    busy_ = false;
  };
  auto append = [&files](std::vector<File> got) {
    for (auto& f : got) files.push_back(std::move(f));
  };
  try {
    // Done before the shutter mode and High-Res, since HDR PQ can block both.
    if (o.ManageHDRPQ) setPropConfirmed(kPropHDRPQ, 0, "HDR PQ");
    const bool hr = mode == "highres" || (mode == "hdr" && req.HighRes);
    applyShutter(hr ? "" : req.Shutter);
    try {
      s_->Do(ptp::kOpEOSAfCancel);
    } catch (const base::Error&) {
    }
    readEvents();
    if (mode == "hdr") {
      std::vector<double> stops = req.HDRStops.empty() ? std::vector<double>{-2, 0, 2} : req.HDRStops;
      // Shots are taken, and files returned, from the lowest stop to the highest.
      std::sort(stops.begin(), stops.end());
      base::Duration wait{};
      if (req.HighRes) {
        if (o.HighResProp == 0) throw base::Error("High-Res isn't available for this camera");
        std::optional<uint32_t> style = prop(kPropPictureStyle);
        if (style && *style != kStyleHighRes && setPropConfirmed(kPropPictureStyle, kStyleHighRes, "picture style")) {
          // Recorded only after a confirmed change, so restore leaves the style alone if it was
          // already right or couldn't be set.
          oldStyle = style;
        }
        if (!setPropConfirmed(o.HighResProp, o.HighResOn, "High-Res")) {
          throw base::Error(
              "the camera refused High-Res (it is blocked by Bulb, bracketing, multi-shot NR, HDR mode or HDR PQ)");
        }
        highResConfirmed = true;
        wait = 90s;
      }
      std::vector<uint32_t> allowed;
      {
        std::lock_guard l(mu_);
        auto a = avail_.find(kPropTv);
        if (a != avail_.end()) allowed = a->second;
      }
      for (double stop : stops) {
        // In signed 64-bit: a huge or odd stop never wraps into the range.
        const double shift = std::trunc(8 * stop);
        const bool finite = std::isfinite(shift) && std::fabs(shift) < 1e15;
        // One stop is 8 code units and a higher code is a shorter time: from 96, stops -2, 0 and 2
        // give 112, 96 and 80. A stop that isn't a usable number becomes -1, which the range check
        // rejects.
        const int64_t code = finite ? static_cast<int64_t>(start) - static_cast<int64_t>(shift) : -1;
        const bool inList = allowed.empty() || std::find(allowed.begin(), allowed.end(), static_cast<uint32_t>(code)) != allowed.end();
        // Checked before the write. Stops are checked one by one, so an earlier one may already be
        // shot; its files go back with the error.
        if (code < 16 || code > 160 || !inList) {
          // The label of the code as a camera code (modulo 2^32).
          throw base::Errorf("HDR step %+gEV (%s) is outside the shutter range the camera allows now", stop,
                             ptp::TvLabel(static_cast<uint32_t>(code)));
        }
        s_->SetProp(kPropTv, static_cast<uint32_t>(code));
        sleep(150ms);
        append(shoot(ctx, wait, stop));
      }
    } else if (mode == "average") {
      // Anything below 2 means the default of 4 frames: 0 and 1 give 4, 3 gives 3.
      const int n = req.Frames < 2 ? 4 : req.Frames;
      for (int i = 0; i < n; i++) append(shoot(ctx, {}, 0));
    } else if (mode == "highres") {
      if (o.HighResProp != 0) {
        try {
          s_->SetProp(o.HighResProp, o.HighResOn);
        } catch (const base::Error& e) {
          throw base::Errorf("enable high-res: %w", e);
        }
        // Set only after the write succeeded, so restore switches High-Res off only if it was
        // switched on here.
        highResWritten = true;
      }
      append(shoot(ctx, 90s, 0));
    } else {
      append(shoot(ctx, {}, 0));
    }
  } catch (const base::Error& e) {
    restore();
    // Files already taken off the camera (and released with 0x9117) exist
    // nowhere else: they go back with the failure. A shot's own partial
    // files come inside its CaptureError.
    std::vector<File> kept = files;
    const base::Error* cause = &e;
    if (const auto* ce = base::As<CaptureError>(e)) {
      for (const auto& f : ce->Files()) kept.push_back(f);
      // Unwrapped so that the new error carries the real cause and not one CaptureError inside
      // another.
      cause = ce->Cause() != nullptr ? ce->Cause() : &e;
    }
    // With no files to save, the original exception goes on with its own type.
    if (kept.empty()) throw;
    throw CaptureError(*cause, std::move(kept));
  } catch (...) {
    // Other exceptions need the restoration too; otherwise busy_ would stay set and refuse every
    // later capture.
    restore();
    throw;
  }
  restore();
  return files;
}

// Opens a camera from a spec: ip: and a host for Wi-Fi, a device id with or without a leading
// usb:, or plain usb or nothing for the first Canon in the list. So usb:7 opens id 7. Entries set
// in links replace the system clock, dialling, listing and opening.
std::shared_ptr<Camera> ConnectEOSWith(const std::string& spec, const EOSOptions& opts, const EOSLinks& links) {
  base::Clock& clock = links.Clock != nullptr ? *links.Clock : base::SystemClock();
  std::shared_ptr<ptp::Transport> t;
  std::string label;
  if (spec.rfind("ip:", 0) == 0) {
    const std::string host = spec.substr(3);
    t = links.Dial ? links.Dial(host) : ptp::DialPTPIP(host, "Pelorin AI");
    label = "Wi-Fi " + host;
  } else {
    std::string id = spec;
    if (id.rfind("usb", 0) == 0) id = id.substr(3);
    if (id.rfind(":", 0) == 0) id = id.substr(1);
    if (id.empty()) {
      const auto devs = links.List ? links.List() : ptp::ListUSB();
      const USBDevice* found = nullptr;
      for (const auto& d : devs) {
        std::string mp = d.Manufacturer + d.Name;
        // Goes through unsigned char because tolower is undefined for negative char values.
        std::transform(mp.begin(), mp.end(), mp.begin(), [](unsigned char c) { return std::tolower(c); });
        if (d.VendorID == 0x04A9 || mp.find("canon") != std::string::npos) {
          found = &d;
          break;
        }
      }
      if (found == nullptr) throw ErrNoCamera;
      // found points into devs, which ends with this block, so id and label are copied out here.
      id = found->ID;
      label = "USB " + found->Name;
    } else {
      label = spec;
    }
    t = links.Open ? links.Open(id) : ptp::OpenUSB(id);
  }
  std::unique_ptr<ptp::Session> s;
  try {
    s = ptp::Session::NewSession(t);
  } catch (const base::Error&) {
    // No session owns the transport yet, so it is closed here before the error goes on.
    t->Close();
    throw;
  }
  auto cam = std::make_shared<EOS>(std::make_unique<ptp::EOS>(std::move(s)), opts, label, clock);
  // If this throws, the last reference goes and the object is destroyed; the thread has not been
  // started by then.
  cam->init();
  if (links.Poll) cam->start();
  return cam;
}

}  // namespace pelorin::camera
