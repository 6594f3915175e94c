// The density levels of a frame: the recipe's DLo and DHi, the density of
// each channel that the converter renders black and white.
//
// Black-and-white negatives, slides and positives get plain percentiles.
// Colour negatives follow the film's neutral axis: in base-relative density
// the red and blue densities of grey objects rise as a multiple of green's,
// so red and blue are placed on that axis at green's own percentiles. Three
// methods find the axis: "percentile" (independent per-channel percentiles,
// for balance "lab"), "ai" (the neutral-axis network, checked against the
// statistical fit) and "anchor" (a robust fit of each channel against green
// through the film base).
//
// Units: densities as in densstats.h; levels are 32-bit floats in red,
// green, blue order.
//
// Everything here is a plain function of its arguments: no state, the
// picture is only read, any number of threads may call at once (as far as
// the neutral-axis function given allows).
#pragma once

#include <array>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "imgproc/compute.h"
#include "imgproc/image.h"
#include "imgproc/measure.h"
#include "neg/densstats.h"
#include "neg/recipe.h"

namespace pelorin::neg {

// The neutral grey axis of a colour negative as the neural network sees it:
// D_red = Offsets[0] + Slopes[0] * D_green, and likewise for blue (index 2).
// Green's slope is 1 and its offset 0. Ok is false when the answer is not
// usable (no network, failed inference or an implausible line).
struct NeutralAxis {
  std::array<double, 3> Slopes{};
  std::array<double, 3> Offsets{};
  bool Ok = false;
};

// The seam through which the "ai" method asks for the neutral axis of a
// picture (linear light) against its film-base light.
using NeutralFunc = std::function<NeutralAxis(const imgproc::RGB& pic, const std::array<float, 3>& base)>;

// The neutral axis the runtime's white-balance network (imgproc::WB, a
// file named by KV_WB_MODEL or the built-in one) finds: aiNeutralWith with
// that loader. Without a network it is not ok with zero slopes and offsets,
// so "ai" falls back to "anchor". An empty NeutralFunc means this function.
NeutralAxis aiNeutral(const imgproc::RGB& pic, const std::array<float, 3>& base);

// The work picture Levels measures (described below), a new picture; pic
// must have pixels.
imgproc::RGBPtr levelsWork(const imgproc::RGB& pic, const Params& recipe);
// The film-base light Levels measures against: the recipe's base when its
// green is above 0, else (1, 1, 1).
std::array<float, 3> levelsBase(const Params& recipe);

// The white-balance network's input for a picture (the NeutralFunc's pic)
// and its film-base light: the picture resized to exactly kWBSize x kWBSize
// (squeezed, never cropped; RGB::Resize, area averages when shrinking),
// then each sample's base-relative density (density, densstats.h) narrowed
// to float, as planes red, green, blue of kWBSize * kWBSize values row by
// row.
inline constexpr int kWBSize = 128;
std::vector<float> wbInput(const imgproc::RGB& pic, const std::array<float, 3>& base);

// The neutral axis the white-balance network finds in pic (a NeutralFunc's
// picture) against its film-base light, with the network from load (which
// answers a model or throws base::Error). The network runs on wbInput at
// kWBSize x kWBSize; planes 0 to 3 of its answer (ln S_red, O_red, ln
// S_blue, O_blue per pixel) are pooled with the softmax weights of plane 4
// (confidence logits): e_j = exp(logit_j - max logit), the difference in
// float and the exponential in double. Slopes (exp(pooled 0), 1, exp(pooled
// 2)), offsets (pooled 1, 0, pooled 3). Ok when red's and blue's slope and
// offset are finite and both slopes lie in [0.15, 4]; the pooled line is
// answered whatever Ok is. A network that cannot be loaded, an inference
// error or an answer shorter than five planes gives zeros and not ok.
NeutralAxis aiNeutralWith(const imgproc::RGB& pic, const std::array<float, 3>& base,
                          const std::function<imgproc::Model*()>& load);

// The levels of a frame under its recipe. pic is the analysis's flare-free
// picture, already turned by the recipe's quarter turns. The work picture is
// the recipe's crop (intersected with the unit square; one that is under one
// pixel across or whose pixel height exceeds 20 times its pixel width stands
// for the whole picture) turned by Angle, inset by 3 per cent on every side
// and scaled to 700 pixels wide (narrower when even the whole picture is more
// than 20 times taller than wide, so the work picture never exceeds 14000
// rows). The base is the recipe's when its green is above 0, else (1, 1, 1).
// Mode "c41" goes through axisLevels with the recipe's levelMethod; other
// modes take DensityLevels (0.2 and 99.8 per cent) of the work picture, over
// its finite pixels only when it holds a NaN or infinite sample; "bw"
// averages the three channels, and every low is lowered and every high
// raised by 0.01. A picture without pixels gives zeros.
LevelsResult Levels(const imgproc::RGB& pic, const Params& recipe, const NeutralFunc& neutral = {});

// The colour-negative levels of a prepared work picture by method
// ("percentile", "ai" or "anchor"; any other text behaves as "anchor"). stock
// and camera are accepted for the callers' sake and not used.
LevelsResult axisLevels(const imgproc::RGB& pic, std::string_view method, std::string_view stock,
                        std::string_view camera, const std::array<float, 3>& base, const NeutralFunc& neutral = {});

// Slope of channel c against green through the origin by iteratively
// reweighted least squares with Gaussian weights of widths 0.07 down to
// 0.025, over the points whose green lies in [gLo, gHi]; clamped to
// [0.25, 3].
double fitAxisW(std::span<const Dens3> pts, int c, double gLo, double gHi, double start);

// The most frequent ratio of channel c's density to green's: the centroid of
// the peak of a 72-bin histogram of log2 ratios (-2 to 1.6) over the points
// with green in [max(gLo, 0.08), gHi] and positive channel density; 1 with
// fewer than 200 such points.
double ratioMode(std::span<const Dens3> pts, int c, double gLo, double gHi);

// The share of points whose channel c lies outside [lo, hi] by more than
// 4 per cent of the span beyond where green lies in [gLo, gHi]; 1 when
// either span is below 0.05.
double outOfRange(std::span<const Dens3> pts, int c, double lo, double hi, double gLo, double gHi);

namespace detail {
// The histogram ratioMode takes its peak from: 72 bins of 0.05 stop of
// log2(d[c] / d[green]) from -2, over the points with green in
// [max(gLo, 0.08), gHi] and d[c] > 0 whose bin (the integer part toward zero)
// lies within the histogram; Count is the number of points counted.
struct RatioHist {
  std::array<int, 72> Bins{};
  int Count = 0;
};
RatioHist ratioHistogram(std::span<const Dens3> pts, int c, double gLo, double gHi);

// The crop Levels works on for a W x H picture: the recipe's crop cut to
// the unit square, or (0, 0, 1, 1) for a full crop, one that is not finite,
// one under one pixel across, or one whose pixel height exceeds 20 times its
// pixel width.
imgproc::Rect levelsCrop(const imgproc::Rect& crop, int W, int H);
}  // namespace detail

}  // namespace pelorin::neg
