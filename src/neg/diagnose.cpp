#include "neg/diagnose.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include <fmt/format.h>

#include "neg/workcrop.h"

namespace pelorin::neg {

namespace {

constexpr int kFitEdge = 1200;   // long edge the capture is reduced to
constexpr int kWorkWidth = 600;  // width of the counted work picture
constexpr double kInset = 0.03;
constexpr float kNoiseFloor = 0.0025f;  // below this a sample is sensor noise
constexpr float kClipped = 0.98f;       // at or above this a sample is clipped
constexpr double kNoiseShare = 0.03;
constexpr double kClipShare = 0.005;

constexpr const char* kBaseClipped =
    "The film base is at the clipping point, so its colour can't be measured and the colour balance will be "
    "off. Reduce exposure about 1/2 stop (press E \u2014 it exposes for the base).";
// Numbers go through libfmt, which prints them exactly rounded (halves to
// even, as the decimal value of the binary number decides) with a '.' under
// every locale; printf-style formatting would follow LC_NUMERIC.
constexpr const char* kGlare =
    "Veiling glare is {:.1f}% of the clear-film level (measured on the holder and subtracted). Masking the light "
    "panel down to the frame would cut it further.";
constexpr const char* kNoise =
    "{} channel is at the sensor noise floor in {:.0f}% of the frame, in {}, so those areas will be noisy and "
    "off-colour. Give more exposure, or use HDR mode.";
constexpr const char* kClip =
    "{:.1f}% of the frame is clipped in the capture (detail there is lost). Reduce exposure, or use HDR mode.";
constexpr const char* kChannelNames[3] = {"Red", "Green", "Blue"};

}  // namespace

std::vector<std::string> Diagnose(const imgproc::RGBPtr& pic, const Params& p) {
  std::vector<std::string> out;
  const bool positive = p.Mode == "e6" || p.Mode == "pos";
  if (!positive && std::max({p.Base[0], p.Base[1], p.Base[2]}) >= 0.95f) out.emplace_back(kBaseClipped);
  // Glare is judged and printed in 32-bit arithmetic: a flare of exactly
  // 0.4 % of the base must not be reported.
  if (p.Base[1] > 0 && p.Flare[1] > 0.004f * p.Base[1]) {
    const float pct = 100 * p.Flare[1] / p.Base[1];
    out.push_back(fmt::format(kGlare, pct));
  }
  if (!pic) return out;

  imgproc::RGBPtr fit = pic->FitLongEdge(kFitEdge);
  fit = p.Orient(fit);
  const imgproc::RGBPtr work = cropWork(*fit, p.Crop, p.Angle, kInset, kWorkWidth);
  const size_t n = static_cast<size_t>(work->W) * static_cast<size_t>(work->H);
  if (n == 0) return out;

  std::array<size_t, 3> low{};
  size_t clipped = 0;
  for (size_t i = 0; i < n; ++i) {
    const float* s = work->Pix.data() + 3 * i;
    bool clip = false;
    for (int c = 0; c < 3; ++c) {
      if (s[c] < kNoiseFloor) ++low[c];
      if (s[c] >= kClipped) clip = true;
    }
    if (clip) ++clipped;
  }
  const double count = static_cast<double>(n);
  int worst = -1;
  double worstShare = 0;
  for (int c = 0; c < 3; ++c) {
    const double share = static_cast<double>(low[c]) / count;
    if (share > kNoiseShare && (worst < 0 || share > worstShare)) {
      worst = c;
      worstShare = share;
    }
  }
  if (worst >= 0) {
    const char* place = positive ? "the shadows" : "the densest parts of the negative, i.e. scene highlights";
    out.push_back(fmt::format(kNoise, kChannelNames[worst], 100 * worstShare, place));
  }
  const double clipShare = static_cast<double>(clipped) / count;
  if (clipShare > kClipShare) out.push_back(fmt::format(kClip, 100 * clipShare));
  return out;
}

}  // namespace pelorin::neg
