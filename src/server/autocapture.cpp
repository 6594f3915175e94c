// Hands-free capture: watches the analysed live view, waits until the film
// frame stands still, is bright enough, fills the view and is straight,
// counts down and captures; then waits for the film to be advanced.
#include "server/autocapture.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/format.h"
#include "server/app.h"

namespace pelorin::server {

using namespace std::chrono_literals;

namespace {

// Signatures hold natural logs, so this is a relative change: a uniform brightening by about 3.6 %
// already counts as movement, since ln(1.036) is about 0.035.
constexpr double kMotionLimit = 0.035;   // difference to the previous frame: movement from here on
constexpr double kDarkLevel = 40;        // levels above 0 and below this are too dark
constexpr double kLeastFill = 15;        // percent
constexpr double kMaxTilt = 1.5;         // degrees
constexpr double kTiltConf = 0.15;       // least confidence for the tilt to count
constexpr base::Duration kSteady = 1s;   // steady time before the countdown
constexpr double kCountdownSec = 1.5;    // countdown
// Also in natural logs: an even change of brightness must exceed a factor of about 1.22 to pass
// it.
constexpr double kAdvanceLimit = 0.2;    // difference to the last shot above this: film advanced
constexpr base::Duration kShotLimit = 300s;

constexpr const char* kMsgStarted = "Waiting for the frame to settle…";
constexpr const char* kMsgMoving = "Waiting for the frame to stop moving…";
constexpr const char* kMsgDark = "Too dark — press E for auto exposure";
constexpr const char* kMsgNoFrame = "No film frame detected in view";
constexpr const char* kMsgSteady = "Steady…";
constexpr const char* kMsgCapturing = "Capturing…";
constexpr const char* kMsgAdvanced = "Film advanced — waiting for it to settle…";

double seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

std::vector<float> thumbLogLum(const imgproc::RGB& pic) {
  std::vector<float> out(static_cast<size_t>(kSigCols) * kSigRows);
  const int W = pic.W, H = pic.H;
  for (int r = 0; r < kSigRows; ++r) {
    // Adjacent cells share a bound, so no pixel is skipped or counted twice. With H = 2 the only
    // rows of cells that hold pixels are 15 (0 up to 1) and 31 (1 up to 2); the others have y0 ==
    // y1 and stay empty.
    const int y0 = r * H / kSigRows, y1 = (r + 1) * H / kSigRows;
    for (int c = 0; c < kSigCols; ++c) {
      const int x0 = c * W / kSigCols, x1 = (c + 1) * W / kSigCols;
      double sum = 0;
      int n = 0;
      for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
          const float* p = &pic.Pix[3 * (static_cast<size_t>(y) * W + x)];
          sum += 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
          ++n;
        }
      }
      const double mean = n > 0 ? sum / n : 0;
      // The offset keeps the logarithm finite for a black or empty cell, which becomes about -6.9.
      out[static_cast<size_t>(r) * kSigCols + c] = static_cast<float>(std::log(mean + 0.001));
    }
  }
  return out;
}

double sigDiff(const std::vector<float>& a, const std::vector<float>& b) {
  // autoFeed relies on infinity here: with no earlier signature to compare, the picture counts as
  // moving.
  if (a.empty() || b.empty() || a.size() != b.size()) return std::numeric_limits<double>::infinity();
  double s = 0;
  for (size_t i = 0; i < a.size(); ++i) s += std::fabs(static_cast<double>(a[i]) - b[i]);
  return s / static_cast<double>(a.size());
}

// Both checks throw before auto_ is touched, so a refused start leaves the current state as it was
// and sends no event.
void App::StartAuto(const std::string& rollId, const camera::CaptureRequest& req) {
  if (!Lib->Roll(rollId)) throw base::Error("choose or create a roll first");
  auto cam = Camera();
  if (!cam || !cam->Status().LiveView) throw base::Error("start live view first");
  AutoState st;
  {
    std::lock_guard lock(autoMu_);
    auto_.st = AutoState{};
    auto_.st.on = true;
    auto_.st.phase = "settling";
    auto_.st.message = kMsgStarted;
    auto_.st.rollId = rollId;
    auto_.req = req;
    auto_.ref.clear();
    // With no previous signature the first frame of the run counts as movement, so the steady time
    // can begin with the second frame at the earliest.
    auto_.prev.clear();
    auto_.stillFrom.reset();
    auto_.countFrom.reset();
    // A shot of an earlier run that is still under way belongs to that run.
    ++auto_.gen;
    st = auto_.st;
  }
  hub_->send("autocapture", st);
}

void App::StopAuto(const std::string& message) {
  AutoState st;
  {
    std::lock_guard lock(autoMu_);
    auto_.st.on = false;
    // A shot under way is not cancelled. The phase stays "capturing" until autoShoot ends it, and
    // because gen is unchanged the shot still counts for this run.
    if (auto_.st.phase != "capturing") auto_.st.phase = "stopped";
    if (!message.empty()) auto_.st.message = message;
    st = auto_.st;
  }
  hub_->send("autocapture", st);
}

AutoState App::autoState() {
  std::lock_guard lock(autoMu_);
  return auto_.st;
}

// Takes one step of the state machine per analysed frame. Time is looked at only here, so a phase
// changes on the first frame at or after its limit, not on a timer.
void App::autoFeed(const imgproc::RGB& picture, const LiveInfo& info) {
  AutoState before, after;
  bool shoot = false;
  std::vector<float> sig;
  camera::CaptureRequest req;
  uint64_t gen = 0;
  {
    std::lock_guard lock(autoMu_);
    AutoCapture& a = auto_;
    if (!a.st.on || a.st.phase == "capturing") return;
    sig = thumbLogLum(picture);
    const double motion = sigDiff(sig, a.prev);
    // Stored in each phase that gets this far, so motion compares successive fed frames. Frames
    // during a capture return above and leave it alone.
    a.prev = sig;
    const base::Time now = clock_->Now();
    before = a.st;

    // The first match wins, so movement hides darkness, and darkness hides a missing frame. Empty
    // means that nothing stands in the way.
    std::string hindrance;
    if (motion >= kMotionLimit) {
      hindrance = kMsgMoving;
    } else if (info.level > 0 && info.level < kDarkLevel) {
      hindrance = kMsgDark;
    } else if (!info.frame || info.fill < kLeastFill) {
      hindrance = kMsgNoFrame;
    } else if (std::fabs(info.angle) > kMaxTilt && info.angleConf >= kTiltConf) {
      hindrance = base::Sprintf("Frame is tilted %.2f° — straighten the film", std::fabs(info.angle));
    }

    if (a.st.phase == "waiting") {
      // Compares with the signature of the last shot, not with the previous frame, so a slow
      // advance adds up until it is noticed. Hindrances play no part in this phase.
      if (sigDiff(sig, a.ref) > kAdvanceLimit) {
        a.st.phase = "settling";
        a.st.message = kMsgAdvanced;
        // stillFrom still holds the time from before the shot; kept, it would let the first clear
        // frame start the countdown at once.
        a.stillFrom.reset();
      }
    } else if (a.st.phase == "settling") {
      if (!hindrance.empty()) {
        a.st.message = hindrance;
        a.stillFrom.reset();
      } else {
        // The first clear frame only marks the start. Steady from 0.1 s, the countdown begins with
        // the first frame at 1.1 s or later.
        if (!a.stillFrom) a.stillFrom = now;
        a.st.message = kMsgSteady;
        if (now.Sub(*a.stillFrom) >= kSteady) {
          a.st.phase = "countdown";
          a.countFrom = now;
        }
      }
    } else if (a.st.phase == "countdown") {
      if (!hindrance.empty()) {
        a.st.phase = "settling";
        a.st.message = hindrance;
        a.st.progress = 0;
        a.stillFrom.reset();
      } else {
        // A late frame can make this negative, hence the limits on progress and on the time shown.
        // After 0.5 s, 1.0 s is left and progress is 1/3.
        const double left = kCountdownSec - seconds(now.Sub(*a.countFrom));
        a.st.progress = std::min(1.0, 1 - left / kCountdownSec);
        a.st.message = base::Sprintf("Capturing in %.1f s", std::max(0.0, left));
        if (left <= 0) {
          // Set under the lock before the shot is spawned, so the next frame returns at the top
          // and can't start a second one.
          a.st.phase = "capturing";
          a.st.message = kMsgCapturing;
          a.st.progress = 1;
          shoot = true;
          req = a.req;
          gen = a.gen;
        }
      }
    }
    after = a.st;
  }
  // Steady frames that change nothing in the state send no event.
  if (!(after == before)) hub_->send("autocapture", after);
  if (shoot) {
    spawn([this, rollId = after.rollId, sig = std::move(sig), req, gen] { autoShoot(rollId, sig, req, gen); });
  }
}

void App::autoShoot(const std::string& rollId, const std::vector<float>& sig, const camera::CaptureRequest& req,
                    uint64_t gen) {
  auto [ctx, cancel] = base::WithTimeout(ctx_, kShotLimit, *clock_);
  // shoot_, when set, takes the place of the real capture. It runs without autoMu_, so frames,
  // stops and restarts go on during a long shot.
  const CaptureOutcome out = shoot_ ? shoot_(ctx, rollId, req) : CaptureFrame(ctx, rollId, req);
  cancel();
  AutoState st;
  {
    std::lock_guard lock(autoMu_);
    AutoCapture& a = auto_;
    // A restart while this shot was under way began a new run: the shot
    // is not that run's.
    if (gen == a.gen) {
      if (out.status != 0) {
        a.st.on = false;
        a.st.phase = "stopped";
        a.st.error = out.error;
        a.st.message = "Stopped: " + out.error;
      } else {
        ++a.st.shots;
        // The reference is the frame that ended the countdown, not one taken after the shot, so
        // film moved during the capture is noticed on the next frame.
        a.ref = sig;
        a.st.error.clear();
        // StopAuto may have cleared on during the shot; the saved frame is counted, but the run
        // doesn't go on to wait for the next.
        a.st.phase = a.st.on ? "waiting" : "stopped";
        a.st.message = base::Sprintf("Saved #%d — advance the film to the next frame", out.frame.index);
        if (!out.warning.empty()) a.st.message += " (" + out.warning + ")";
      }
    }
    // Copied for an outdated shot too, whose event then carries the state of the new run.
    st = a.st;
  }
  hub_->send("autocapture", st);
}

}  // namespace pelorin::server
