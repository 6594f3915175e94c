/*
 * Passes live-view frames between threads, keeps a bounded log, holds the setting tables and runs
 * the turn loop of a driver's thread. A frame enters through put, which raises the frame number
 * and wakes the readers blocked in get. The loop knows no camera: it asks its hooks for the flags,
 * for a poll and for a frame. It ends when its closed context is done, or after too many failed
 * polls in a row, once the lost hook has run.
 */
#include "camera/driver.h"

#include <chrono>

#include "base/format.h"
#include "neg/colour.h"

namespace pelorin::camera {

using namespace std::chrono_literals;

void FrameBox::put(std::shared_ptr<const std::vector<uint8_t>> frame) {
  {
    std::lock_guard lock(mu_);
    data_ = std::move(frame);
    ++seq_;
  }
  cv_.notify_all();
}

LiveImage FrameBox::get(const base::Context& ctx, uint64_t after) {
  // Wakes this box's waiters when ctx ends. Made before the lock is taken:
  // an ended context runs the callback at once, and it takes the lock.
  auto stop = base::AfterFunc(ctx, [this] {
    { std::lock_guard l(mu_); }
    // The empty locked section above holds this wake-up back until a reader that has just checked
    // ctx is really waiting; without it that reader could miss the notify and sleep on.
    cv_.notify_all();
  });
  // Built before the lock below, so on return or throw the mutex is released first and the
  // callback is detached after it.
  struct Stop {
    std::function<bool()>& f;
    ~Stop() { f(); }
  } stopper{stop};
  std::unique_lock lock(mu_);
  for (;;) {
    // Tested before ctx, so a reader whose context has ended still gets a frame that is already
    // there.
    if (data_ && after < seq_) return LiveImage{data_, seq_};
    if (const base::Error* err = ctx.Err()) throw *err;
    cv_.wait(lock);
  }
}

void Ring::add(std::string line) {
  std::lock_guard lock(mu_);
  lines_.push_back(std::move(line));
  while (lines_.size() > kLines) lines_.pop_front();
}

std::vector<std::string> Ring::all() const {
  std::lock_guard lock(mu_);
  return {lines_.begin(), lines_.end()};
}

std::string Stamp(base::Clock& clock) {
  base::Time t = clock.Now().Local();
  return base::Sprintf("%02d:%02d:%02d.%03d ", t.Hour(), t.Minute(), t.Second(),
                       t.Nanosecond() / 1000000);
}

std::string Outcome(const base::Error* err) { return err == nullptr ? "OK" : err->Text(); }

const std::map<std::string, uint16_t> kCanonSettingCodes = {
    {"iso", 0xD103}, {"tv", 0xD102}, {"av", 0xD101}};
const std::map<std::string, uint16_t> kStdSettingCodes = {
    {"iso", 0x500F}, {"tv", 0x500D}, {"av", 0x5007}};
const std::map<int, uint32_t> kNikonFocusSteps = {{1, 30}, {2, 200}, {3, 1000}};
const std::map<std::string, SonyProp> kSonySettingCodes = {
    {"iso", {0xD21E, 6}}, {"tv", {0xD20D, 6}}, {"av", {0x5007, 4}}};

namespace {
std::array<std::array<double, 3>, 24> copyChart() {
  std::array<std::array<double, 3>, 24> out{};
  const auto& src = neg::CheckerLinearSRGB();
  for (size_t i = 0; i < out.size(); ++i) {
    for (size_t c = 0; c < 3; ++c) out[i][c] = src[i][c];
  }
  return out;
}
}  // namespace

const std::array<std::array<double, 3>, 24> kChart = copyChart();

DriverCore::DriverCore() { std::tie(closed_, fire_) = base::WithCancel(base::Background()); }

bool DriverCore::CloseOnce(const std::function<void()>& fn) {
  bool ran = false;
  // If fn throws, call_once leaves the latch open and the next caller runs its own fn.
  std::call_once(once_, [&] {
    ran = true;
    fn();
  });
  return ran;
}

void DriverCore::Fire() { fire_(); }

void RunPolling(base::Clock& clock, const base::Context& closed, const PollPlan& plan,
                const PollHooks& hooks) {
  int failures = 0;
  bool polled = false;
  base::Time last;
  while (!closed.Done()) {
    bool live = false, busy = false;
    hooks.flags(live, busy);
    if (!busy && (!polled || clock.Since(last) >= plan.interval)) {
      polled = true;
      // Taken before the poll, so the interval counts from start to start.
      last = clock.Now();
      bool ok = true;
      try {
        hooks.poll();
      } catch (const base::Error& e) {
        ok = false;
        hooks.failed(e);
        // Failures 1 to 20 go on; the 21st in a row calls lost.
        if (++failures > kMaxPollFailures) {
          hooks.lost();
          return;
        }
      }
      if (ok) {
        failures = 0;
      } else if (plan.backoff) {
        clock.Sleep(closed, 200ms);
        continue;
      }
    }
    if (hooks.every) hooks.every();
    if (!live || busy) {
      clock.Sleep(closed, 40ms);
    } else {
      hooks.live();
    }
  }
}

}  // namespace pelorin::camera
