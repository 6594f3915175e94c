// The roll-level fit: one slope of red density against green and one of
// blue against green, each fitted robustly over the sample pixels of all the
// analysed colour-negative frames of a roll together. Frames whose own slope
// is far from the roll's and that either move the roll fit or whose pixels
// lie off the roll's axis are set aside; every frame (set aside or not) gets
// density levels from its own green levels and the roll's slopes.
//
// Model of one channel: y = s*x + q*x^2 + o_i, with x a sample pixel's green
// density, y its density in the channel and o_i frame i's offset. With the
// curvature and offset switches off (how the roll-fit service calls it) it is
// y = s*x, a line through the film base, where all densities are zero.
//
// Units: densities are base-10 optical densities relative to the film base
// (densstats.h); levels are 32-bit floats in red, green, blue order; film
// bases are linear light.
//
// Everything here is computation on values the caller owns, on the caller's
// thread; nothing is kept between calls. A RollFrame holds its picture by
// shared reference and never changes it.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "imgproc/image.h"
#include "neg/recipe.h"

namespace pelorin::neg {

// The rejection reasons of a RollFrameResult.
inline constexpr std::string_view kRollTooLittle = "too little usable picture";
inline constexpr std::string_view kRollMovesFit =
    "odd frame: own slope far from the roll's and it moves the roll fit";
inline constexpr std::string_view kRollOffAxis =
    "odd frame: own slope far from the roll's and its pixels are off the roll's axis";

// One frame prepared for the fit.
struct RollFrame {
  // The frame's picture fitted within a 1200-pixel long edge, turned by the
  // recipe's quarter turns and mirror, with the recipe's flare taken out.
  imgproc::RGBPtr Img;
  // The frame's recipe with its base lowered by the flare and no flare.
  Params P;
};

// The working record of one frame.
struct rollFrame {
  double loG = 0;  // 0.2nd percentile of the frame's green density
  double hiG = 0;  // 99.8th percentile
  double g05 = 0;  // 5th percentile
  double g95 = 0;  // 95th percentile
  // Per channel (red and blue filled): the green densities (x) and the
  // channel's densities (y) of the frame's sample pixels, parallel lists.
  std::array<std::vector<double>, 3> x;
  std::array<std::vector<double>, 3> y;
  // The frame's own slopes against green from its own levels (green 1; 0
  // when not measured).
  std::array<double, 3> own{};
  bool ok = false;  // enough usable picture to take part in the fit
};

// The fit of one channel against green. The per-frame lists have one entry
// per frame of the roll; frames outside the fit hold zeros.
struct rollFit {
  double slope = 1;              // s, within [0.25, 3]
  double curve = 0;              // q; 0 unless the curvature switch is on
  std::vector<double> offsets;   // o_i; 0 unless the offset switch is on
  double score = 0;              // mean robust weight over the fit's sample pixels
  std::vector<double> shares;    // the frame's share of the fit's weighted sum of x^2
  // The frame's weighted sums from the last accumulation: w*x^2, w*x*y',
  // w*x^3, w*x^4 and w*x^2*y', with y' = y - o_i.
  std::vector<double> sxx, sxy, sx3, sx4, sx2y;
  bool curved = false;           // the curvature switch of the fit

  // The slope fitted from the sums of every frame but i (the curvature held
  // at curve); the fit's own slope when those sums are empty.
  double without(size_t i) const;
  // Frame i's levels line (offset, slope): with curvature, the least-squares
  // straight line through the fitted curve over the frame's sample greens.
  std::pair<double, double> frameLine(size_t i, const rollFrame& rec) const;
};

// One frame's result, in input order.
struct RollFrameResult {
  std::array<float, 3> Base{};        // the film-base light used
  std::array<float, 3> DLo{};         // low density levels
  std::array<float, 3> DHi{};         // high density levels
  std::array<double, 3> Own{};        // the frame's own slopes
  std::array<double, 3> Used{};       // the slopes of its levels (green 1)
  std::array<double, 3> Offset{};     // the offsets of its levels (green 0)
  double Share = 0;                   // its share in the blue fit
  std::array<double, 3> Influence{};  // roll slope minus the slope without it (green 0)
  bool Rejected = false;
  std::string Reason;  // one of the kRoll* texts when Rejected
};

struct RollSummary {
  std::array<double, 3> Slope{1, 1, 1};  // red, 1, blue
  std::array<double, 3> Curve{};         // red, 0, blue
  std::vector<RollFrameResult> Frames;
};

// A frame prepared for the fit from its decoded picture and its analysed
// recipe. pic is only read (a null picture counts as one without pixels).
RollFrame RollFrameFrom(const imgproc::RGBPtr& pic, const Params& p);

// The roll's slopes and every frame's levels. curved and offsets switch the
// curvature term and the per-frame offsets on; method is a level method of
// levels.h, empty meaning "anchor".
RollSummary RollLevels(const std::vector<RollFrame>& frames, bool curved, bool offsets, std::string_view method);

// ---- Internal steps, exposed for tests. ----

// One film base per frame: the per-channel medians when every frame's base
// is positive and within 10 per cent of them (and the green median is
// positive), else the frame's own; a base whose green is not above 0, or
// with a channel that is not finite, becomes (1, 1, 1).
std::vector<std::array<float, 3>> rollBases(const std::vector<RollFrame>& frames);

// The working record of a frame: its crop (sanitised as workcrop.h does)
// drawn in by 3 per cent, turned by its angle, 500 pixels wide, as a density
// plane against base. Not ok (and otherwise empty) with fewer than 500 valid
// pixels.
rollFrame prepareRollFrame(std::string_view method, const RollFrame& f, const std::array<float, 3>& base);

// rollFitFrom from every start in order; a later start replaces the best
// only when its score is higher by more than 0.002. No starts means 1.0.
rollFit bestRollFit(const std::vector<rollFrame>& recs, const std::vector<bool>& inFit, int c,
                    std::span<const double> starts, bool curved, bool offsets);

// The robust fit of channel c (0 red, 2 blue) against green over the frames
// with inFit set, from slope start. When weights is given it receives, per
// frame, the sample weights of the last accumulation (robust weight times
// the frame's factor; empty for frames outside the fit).
rollFit rollFitFrom(const std::vector<rollFrame>& recs, const std::vector<bool>& inFit, int c, double start,
                    bool curved, bool offsets, std::vector<std::vector<double>>* weights = nullptr);

// Slope and curvature from the weighted moments A = w*x^2, B = w*x*y,
// C = w*x^3, D = w*x^4, E = w*x^2*y (sums); the curvature is held within
// 0.45 * |s| / span and the slope within [0.25, 3].
std::pair<double, double> solveSQ(double A, double B, double C, double D, double E, bool curved, double span);

// Sets aside frames whose own slope is far from the roll's (more than
// 4.4478 x MAD, at least 0.01) and that move the fit by more than 0.02 or hold
// less than 0.25 / nOK of its weight; needs at least 4 frames in the fit.
// fits holds the red, green and blue fits (green unused). Updates inFit and
// results; returns whether any frame was newly set aside.
bool rejectOddFrames(const std::vector<rollFrame>& recs, std::vector<bool>& inFit,
                     std::vector<RollFrameResult>& results, const std::array<rollFit, 3>& fits);

// The median of v (the mean of the two middle values for an even count, 0
// for none); v is not changed. NaN orders before every number.
double median(std::span<const double> v);

}  // namespace pelorin::neg
