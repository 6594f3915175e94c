// The machinery every camera driver shares: the live-view frame box, the
// event ring with its time stamps, the fixed setting tables, and the driver
// core (closed signal, run-once Close, the polling pattern).
//
// Lock order: a driver takes its own state mutex before a box's or a ring's
// mutex, never after. Box and ring are leaves: nothing else is locked while
// their mutex is held.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "camera/camera.h"

namespace pelorin::camera {

// Hands live-view frames from a driver's thread to any number of readers.
// The box owns only the reference to the newest frame; frames are never
// changed after put, and every reader of a frame gets the same bytes.
// Thread-safe.
class FrameBox {
 public:
  // Makes frame the newest one (its number is one more than the last) and
  // wakes every waiting reader.
  void put(std::shared_ptr<const std::vector<uint8_t>> frame);
  // The newest frame and its number once there is a frame numbered above
  // `after` (at once when there is; `after` 0 gives the newest). Otherwise
  // waits, without polling, for a put or for ctx to end; then throws the
  // context's error.
  LiveImage get(const base::Context& ctx, uint64_t after);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<const std::vector<uint8_t>> data_;
  uint64_t seq_ = 0;
};

// A driver's debug log: the newest 400 lines, oldest first. Thread-safe.
class Ring {
 public:
  static constexpr size_t kLines = 400;
  void add(std::string line);
  // A copy of the lines, oldest first (empty when none).
  std::vector<std::string> all() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> lines_;
};

// "HH:MM:SS.mmm " of the clock's current local time: the start of a
// time-stamped ring line.
std::string Stamp(base::Clock& clock);
// "OK" for success (nullptr), else the error's text: how ring lines give a
// transaction's outcome.
std::string Outcome(const base::Error* err);

// The fixed tables, built before any driver exists.
// Canon property codes of the settings ("iso" 0xD103, "tv" 0xD102, "av"
// 0xD101).
extern const std::map<std::string, uint16_t> kCanonSettingCodes;
// The standard PTP properties exposure index, exposure time and F-number.
extern const std::map<std::string, uint16_t> kStdSettingCodes;
// Nikon manual focus drive amounts by step magnitude.
extern const std::map<int, uint32_t> kNikonFocusSteps;
// Sony setting properties and their PTP data types.
struct SonyProp {
  uint16_t Code = 0;
  uint16_t Type = 0;  // 4: unsigned 16-bit, 6: unsigned 32-bit
  bool operator==(const SonyProp&) const = default;
};
extern const std::map<std::string, SonyProp> kSonySettingCodes;
// The 24 colour-checker patches in linear sRGB (red, green, blue), in the
// chart's reference order: copied from the colour science package at start.
extern const std::array<std::array<double, 3>, 24> kChart;

// What each driver record shares: the closed signal and the run-once latch
// of Close. Thread-safe.
class DriverCore {
 public:
  DriverCore();
  // Runs fn once over the life of the core; concurrent callers wait until
  // it has run. Returns true for the call that ran it. fn should fire the
  // closed signal (Fire).
  bool CloseOnce(const std::function<void()>& fn);
  // Fires the closed signal (idempotent).
  void Fire();
  bool Closed() const { return closed_.Done(); }
  // A context that ends when the closed signal fires: waits of the
  // driver's thread take it so that Close ends them.
  const base::Context& ClosedContext() const { return closed_; }

 private:
  base::Context closed_;
  base::CancelFunc fire_;
  std::once_flag once_;
};

// The turn-by-turn steps of a driver's polling thread.
struct PollHooks {
  // Reads the live and busy flags under the driver mutex.
  std::function<void(bool& live, bool& busy)> flags;
  // Polls the camera for events or property changes; throws on failure.
  std::function<void()> poll;
  // Records a failed poll (its text becomes the last error).
  std::function<void(const base::Error&)> failed;
  // Fetches one live-view frame and puts it into the box, or notes the
  // failure.
  std::function<void()> live;
  // The connection is lost: log it and close the driver.
  std::function<void()> lost;
  // Optional: runs every turn after the poll step, also while a capture
  // runs (a keep-alive).
  std::function<void()> every;
};

struct PollPlan {
  base::Duration interval;  // between polls
  bool backoff = false;     // sleep 200 ms after a failed poll
};

// The polling pattern: at the top of each turn end when closed has ended;
// unless a capture runs, poll when the interval has passed since the last
// poll; more than 20 failed polls in a row call lost and end; when live view
// is off or a capture runs sleep 40 ms, otherwise fetch one live frame.
// Returns when the thread should end.
void RunPolling(base::Clock& clock, const base::Context& closed, const PollPlan& plan,
                const PollHooks& hooks);

// Consecutive failed polls after which a driver closes itself: more than
// this many.
inline constexpr int kMaxPollFailures = 20;

// A length of time given in seconds (exposure times), rounded toward zero
// to the clock's tick.
inline base::Duration seconds(double s) {
  return std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(s));
}

// Runs fn on every way out of a scope (restoring a camera setting after a
// capture); errors of fn are ignored, since the scope's own outcome is the
// one to report.
struct Finally {
  std::function<void()> fn;
  ~Finally() {
    try {
      fn();
    } catch (const base::Error&) {
    }
  }
};

}  // namespace pelorin::camera
