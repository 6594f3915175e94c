// Auto exposure: sets the camera's shutter speed so that the highlights of
// the lit film land just below clipping in live view, in at most eight
// measure-and-change passes.
#include <algorithm>
#include <cmath>
#include <string>

#include "base/format.h"
#include "base/goarith.h"
#include "camera/camera.h"
#include "server/app.h"
#include "server/live.h"

namespace pelorin::server {

using namespace std::chrono_literals;

namespace {

constexpr double kTargetLevel = 232;
constexpr double kClippedLevel = 250;  // and above
constexpr double kDarkLevel = 3;       // and below: too dark to measure
constexpr double kOnTarget = 1.0 / 3;  // stops either way
constexpr double kMinStops = -4, kMaxStops = 6;
constexpr int kPasses = 8;
constexpr base::Duration kAfterLiveOn = 800ms;
constexpr base::Duration kBeforeMeasure = 450ms;
// One limit for the frame waits of all passes together, not for each pass.
constexpr base::Duration kFramesWithin = 25s;
constexpr int kSkip = 3;
constexpr double kUnitsPerStop = 8;

constexpr const char* kStallReason =
    "live view can't preview a longer exposure — raise ISO or brighten the light for a usable preview";
constexpr const char* kSlowest = "slowest shutter reached — raise ISO, open the aperture or brighten the light";
constexpr const char* kHalfSecond = " (the electronic shutter can't go longer than 0.5 s)";
constexpr const char* kFastest = "fastest shutter reached — stop down, lower ISO or dim the light";

// Sleeps d on the clock; a context that ends first ends auto exposure.
void wait(base::Clock& clock, const base::Context& ctx, base::Duration d) {
  if (!clock.Sleep(ctx, d)) throw *ctx.Err();
}

// The (skip + 1)-th new live-view frame after the newest one that exists
// now: the first wait only learns the newest sequence number.
std::shared_ptr<const std::vector<uint8_t>> freshFrame(const base::Context& ctx, camera::Camera& cam, int skip) {
  camera::LiveImage f = cam.LiveFrame(ctx, 0);
  for (int i = 0; i <= skip; ++i) f = cam.LiveFrame(ctx, f.Seq);
  return f.JPEG;
}

}  // namespace

// Turns a 0 to 255 level into approximately linear light with a 2.2 gamma, so that log2 of a ratio
// is in stops. The floor of 0.5 keeps that logarithm finite at level 0.
double lin(double v) { return std::pow(std::max(v, 0.5) / 255, 2.2); }

AEResult App::AutoExpose(const base::Context& ctx) {
  auto cam = Camera();
  if (!cam) throw base::Error("camera not connected");
  if (!cam->Status().LiveView) {
    cam->SetLiveView(true);
    wait(*clock_, ctx, kAfterLiveOn);
  }
  auto [frames, cancel] = base::WithTimeout(ctx, kFramesWithin, *clock_);
  // Releases the timeout on every way out, including the throws below.
  struct Cancel {
    base::CancelFunc f;
    ~Cancel() { f(); }
  } cancelAtEnd{cancel};

  // The shutter scale: a larger number is a shorter time.
  auto* secs = dynamic_cast<camera::TvSeconder*>(cam.get());
  // Either way 8 units are one stop. From seconds, 1 s gives 0, 0.5 s gives 8 and 0.25 s gives 16;
  // without them the camera's own code serves as the number, and codes below 16 are not valid
  // speeds.
  auto scale = [&](uint32_t code, bool& valid) {
    if (secs) {
      const double s = secs->TvSeconds(code);
      valid = s > 0;
      return valid ? -kUnitsPerStop * std::log2(s) : 0.0;
    }
    valid = code >= 16;
    return static_cast<double>(code);
  };

  AEResult res;
  // A previous level of -1 keeps the stall check below from running in the first pass.
  double prevLevel = -1, prevChange = 0;
  int stalls = 0;
  uint32_t beforeCode = 0;
  std::string beforeLabel;
  for (int pass = 1; pass <= kPasses; ++pass) {
    res.iter = pass;
    // Together with the skipped frames, this gives a speed set by the previous pass time to show
    // in the picture.
    wait(*clock_, ctx, kBeforeMeasure);
    std::shared_ptr<const std::vector<uint8_t>> jpeg;
    try {
      jpeg = freshFrame(frames, *cam, kSkip);
    } catch (const base::Error& e) {
      throw base::Errorf("live frame: %w", e);
    }
    const LumaStats st = lumaStats(jpeg ? std::span<const uint8_t>(*jpeg) : std::span<const uint8_t>());
    const double level = st.level;
    res.level = level;

    // Checks whether the last lengthening, of one stop or more, showed in live view. After a
    // change of 2 stops, a level going from 100 to 105 gains only about 0.15 stops, less than the
    // 0.5 required, and counts as a stall.
    if (prevLevel > kDarkLevel && level < kClippedLevel && prevChange >= 1) {
      const double gain = std::log2(lin(level) / lin(prevLevel));
      if (gain >= prevChange / 4) {
        stalls = 0;
      } else if (++stalls == 2) {
        try {
          // Takes back only the latest change, the second that brought too little gain.
          cam->SetSetting("tv", beforeCode);
        } catch (const base::Error&) {
        }
        res.tv = beforeLabel;
        res.limited = kStallReason;
        return res;
      }
    }

    const camera::Status status = cam->Status();
    const auto tv = status.Settings.find("tv");
    if (tv == status.Settings.end() || tv->second.Options.empty()) {
      throw base::Error("camera reports no shutter speeds (is the mode dial on M?)");
    }
    const camera::Setting& cur = tv->second;
    res.tv = cur.Label;

    double stops;
    if (level >= kClippedLevel) {
      // A clipped level doesn't tell how far over it is, so the clipped share sets the step: -1
      // stop near 0, -2.5 at a quarter, -4 from a half on.
      stops = -1 - 3 * std::min(2 * st.clipped, 1.0);
    } else if (level <= kDarkLevel) {
      stops = 5;
    } else {
      // Level 116, half the target, asks for 2.2 stops more. Levels from about 209 to just under
      // 250 are within a third of a stop and end the search below.
      stops = std::clamp(std::log2(lin(kTargetLevel) / lin(level)), kMinStops, kMaxStops);
    }
    res.stops = base::RoundHalfAway(stops * 100) / 100;
    if (level < kClippedLevel && std::fabs(stops) <= kOnTarget) {
      res.stops = 0;
      return res;
    }

    bool curValid;
    const double curNum = scale(cur.Value, curValid);
    // More exposure means a smaller number: from 56, two stops more aim at 40.
    const double target = curNum - kUnitsPerStop * stops;
    size_t chosen = 0;
    bool chosenValid;
    double chosenNum = scale(cur.Options[0].Value, chosenValid);
    for (size_t i = 0; i < cur.Options.size(); ++i) {
      bool valid;
      const double n = scale(cur.Options[i].Value, valid);
      // The first valid option replaces an invalid starting one whatever its distance; after that
      // only a strictly nearer one wins, so a tie keeps the earlier option.
      if (valid && (!chosenValid || std::fabs(n - target) < std::fabs(chosenNum - target))) {
        chosen = i;
        chosenNum = n;
        chosenValid = true;
      }
    }
    const camera::SettingOption& opt = cur.Options[chosen];
    // The nearest speed is the one already set, so another pass would have nothing to change.
    if (opt.Value == cur.Value) {
      if (stops > 0) {
        res.limited = kSlowest;
        if (cur.Label.size() >= 3 && cur.Label.starts_with("0.5")) res.limited += kHalfSecond;
      } else {
        res.limited = kFastest;
      }
      return res;
    }

    beforeCode = cur.Value;
    beforeLabel = cur.Label;
    cam->SetSetting("tv", opt.Value);
    // The stops really gained by the chosen option, not those asked for; positive means longer.
    // The next pass measures its gain against this.
    const double change = (curNum - chosenNum) / kUnitsPerStop;
    res.tv = opt.Label;
    ResetFocusPeak();
    prevLevel = level;
    prevChange = change;
  }
  // One more than kPasses tells that the passes ran out. The level is then the one measured before
  // the last change, while tv names the speed set by it.
  res.iter = kPasses + 1;
  return res;
}

}  // namespace pelorin::server
