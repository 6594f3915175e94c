/*
 * Scripted in-memory camera that drives no device: setup calls load its status, files, frames and
 * failures, and the camera operations play them back. Operations that go through enter are logged
 * and can be made to throw before they change any other state. Capture and LiveFrame may block on
 * cv_ until another thread changes the state or the context ends. The Canon, Nikon and simulator
 * variants keep their own values under the same mutex.
 */
#include "camera/fake.h"

#include <algorithm>
#include <utility>

#include "base/format.h"

namespace pelorin::camera {

FakeCamera::FakeCamera() {
  st_.Connected = true;
  st_.Model = "Fake";
  st_.Serial = "0001";
  st_.Transport = "usb";
  st_.Battery = 100;
  for (const char* name : {"iso", "tv", "av"}) st_.Settings[name] = Setting{};
}

void FakeCamera::SetStatus(camera::Status st) {
  std::lock_guard lock(mu_);
  st_ = std::move(st);
}

void FakeCamera::SetFiles(std::vector<File> files) {
  std::lock_guard lock(mu_);
  files_ = std::move(files);
}

void FakeCamera::FailCaptureWith(const base::Error& err, std::vector<File> files) {
  std::lock_guard lock(mu_);
  captureFail_.emplace(err, std::move(files));
}

// Holds one pending error per op, so a second call for the same op replaces the first. The key
// must equal the op given to enter, such as "Capture", or the error stays unused.
void FakeCamera::FailNext(const std::string& op, const base::Error& err) {
  std::lock_guard lock(mu_);
  fail_.insert_or_assign(op, err);
}

void FakeCamera::HoldCaptures() {
  std::lock_guard lock(mu_);
  hold_ = true;
}

void FakeCamera::ReleaseCaptures() {
  {
    std::lock_guard lock(mu_);
    hold_ = false;
  }
  cv_.notify_all();
}

void FakeCamera::PushLiveFrame(std::vector<uint8_t> jpeg) {
  {
    std::lock_guard lock(mu_);
    frames_.push_back(
        LiveImage{std::make_shared<const std::vector<uint8_t>>(std::move(jpeg)), ++seq_});
  }
  // Captures and frame readers share cv_, so waking a single thread could pick one whose condition
  // is still false.
  cv_.notify_all();
}

void FakeCamera::SetDebugEvents(std::vector<std::string> lines) {
  std::lock_guard lock(mu_);
  events_ = std::move(lines);
}

std::vector<std::string> FakeCamera::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

bool FakeCamera::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

int FakeCamera::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

// Wakes the waiters of one camera when ctx ends, for as long as it lives.
// It is made before the camera's lock is taken (a context that has already
// ended runs the callback at once, and the callback takes the lock) and
// stops the callback after the lock is released.
FakeCamera::WakeOnEnd::WakeOnEnd(FakeCamera* cam, const base::Context& ctx)
    : stop_(base::AfterFunc(ctx, [cam] {
        { std::lock_guard l(cam->mu_); }
        cam->cv_.notify_all();
      })) {}

FakeCamera::WakeOnEnd::~WakeOnEnd() { stop_(); }

// Needs mu_ held. The call is logged before the failure lookup, so failed calls show in Calls too.
// A failure is used once: after FailNext("Focus", e) the first Focus throws and the second goes
// through.
void FakeCamera::enter(const std::string& op, const std::string& call) {
  calls_.push_back(call);
  auto it = fail_.find(op);
  if (it == fail_.end()) return;
  // Copied out because erase destroys the stored error.
  base::Error err = it->second;
  fail_.erase(it);
  throw err;
}

void FakeCamera::AutoFocus() {
  std::lock_guard lock(mu_);
  enter("AutoFocus", "AutoFocus");
}

std::vector<File> FakeCamera::Capture(const base::Context& ctx, const CaptureRequest& req) {
  WakeOnEnd wake(this, ctx);  // released after the lock below
  std::unique_lock lock(mu_);
  enter("Capture", "Capture " + req.Mode);
  if (capturing_) throw base::Error("camera busy");
  capturing_ = true;
  st_.Busy = true;
  // Declared after the lock, so it is destroyed first and clears both flags with mu_ still held,
  // on return and on throw alike.
  struct Done {
    FakeCamera* c;
    ~Done() {
      c->capturing_ = false;
      c->st_.Busy = false;
    }
  } done{this};
  ++waiting_;
  cv_.wait(lock, [&] { return !hold_ || ctx.Done(); });
  --waiting_;
  // An ended context wins over a release, and the shot is not counted.
  if (const base::Error* err = ctx.Err()) throw *err;
  ++st_.Shots;
  // This failure comes after the count: Shots goes from 4 to 5 although Capture throws.
  if (captureFail_) {
    CaptureError err = std::move(*captureFail_);
    captureFail_.reset();
    throw err;
  }
  return files_;
}

void FakeCamera::Close() {
  std::lock_guard lock(mu_);
  enter("Close", "Close");
  closed_ = true;
  st_.Connected = false;
  st_.Lost = true;
}

std::vector<std::string> FakeCamera::DebugEvents() {
  std::lock_guard lock(mu_);
  return events_;
}

void FakeCamera::Focus(int steps) {
  std::lock_guard lock(mu_);
  enter("Focus", base::Sprintf("Focus %d", steps));
}

LiveImage FakeCamera::LiveFrame(const base::Context& ctx, uint64_t after) {
  WakeOnEnd wake(this, ctx);  // released after the lock below
  std::unique_lock lock(mu_);
  enter("LiveFrame", base::Sprintf("LiveFrame %d", after));
  // Looks at the newest frame alone: with Seq 3, 4 and 5 stored, after = 3 yields 5 and skips 4.
  auto newer = [&] { return !frames_.empty() && frames_.back().Seq > after; };
  cv_.wait(lock, [&] { return newer() || ctx.Done(); });
  // A newer frame is returned even if the context has ended as well.
  if (!newer()) throw *ctx.Err();
  return frames_.back();
}

void FakeCamera::SetLiveView(bool on) {
  std::lock_guard lock(mu_);
  enter("SetLiveView", base::Sprintf("SetLiveView %v", on));
  st_.LiveView = on;
}

void FakeCamera::SetSetting(const std::string& name, uint32_t code) {
  std::lock_guard lock(mu_);
  enter("SetSetting", base::Sprintf("SetSetting %s %d", name, code));
  // Checked after enter, so a rejected name is still logged.
  if (name != "iso" && name != "tv" && name != "av") {
    throw base::Errorf("unknown setting %q", name);
  }
  st_.Settings[name].Value = code;
}

void FakeCamera::SetZoom(int level, double x, double y) {
  std::lock_guard lock(mu_);
  enter("SetZoom", base::Sprintf("SetZoom %d %v %v", level, x, y));
  st_.Zoom = level;
}

camera::Status FakeCamera::Status() {
  std::lock_guard lock(mu_);
  return st_;
}

void FakeCanon::SetProps(std::map<uint32_t, uint32_t> props) {
  std::lock_guard lock(mu_);
  props_ = std::move(props);
}

void FakeCanon::SetWarnings(std::vector<std::string> warnings) {
  std::lock_guard lock(mu_);
  warnings_ = std::move(warnings);
}

std::optional<EOSOptions> FakeCanon::Options() const {
  std::lock_guard lock(mu_);
  return opts_;
}

void FakeCanon::SetOptions(const EOSOptions& opts) {
  std::lock_guard lock(mu_);
  opts_ = opts;
}

std::map<uint32_t, uint32_t> FakeCanon::Props() {
  std::lock_guard lock(mu_);
  return props_;
}

std::vector<std::string> FakeCanon::TakeWarnings() {
  std::lock_guard lock(mu_);
  return std::exchange(warnings_, {});
}

void FakeNikon::SetTvSeconds(std::map<uint32_t, double> table) {
  std::lock_guard lock(mu_);
  tv_ = std::move(table);
}

// Returns 0 for a code that has no entry in the table.
double FakeNikon::TvSeconds(uint32_t code) {
  std::lock_guard lock(mu_);
  auto it = tv_.find(code);
  return it == tv_.end() ? 0 : it->second;
}

FakeSim::FakeSim() {
  // Starting from the base status keeps its battery level and settings.
  camera::Status st = Status();
  st.Model = "Simulator";
  st.Transport = "sim";
  st.Simulated = true;
  SetStatus(std::move(st));
}

void FakeSim::Advance() {
  std::lock_guard lock(mu_);
  ++advanced_;
}

int FakeSim::Advanced() const {
  std::lock_guard lock(mu_);
  return advanced_;
}

}  // namespace pelorin::camera
