// The neural look of colour negatives: a per-frame look stored in the
// recipe, so that every render (CPU, GPU and the browser's preview) shows
// it.
//
// The look network sees the frame's crop in density between its levels and
// answers 18 channels; their means over its output grid are the look
// vector (LookValues):
//   0-2    added to DLo per channel, times 0.1
//   3-5    added to DHi per channel, times 0.1
//   6-11   the look calibration's off-diagonal C[0][1], C[0][2], C[1][0],
//          C[1][2], C[2][0], C[2][1], times 0.1
//   12-14  the look calibration's offsets B, times 0.5
//   15-17  tone: black offset, contrast and saturation (lookTone,
//          convert.h, reads them from the stored vector)
// The look calibration is the recipe's Calib, made new for each look and
// marked FromFrame "auto-look": every new look and every drop removes it.
//
// The analysis gives the look (applyLook, analyze.h); everything here is a
// plain function of its arguments.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "imgproc/compute.h"
#include "imgproc/image.h"
#include "neg/calib.h"
#include "neg/recipe.h"

namespace pelorin::neg {

// A network loader: answers the model or throws base::Error. imgproc::Look
// is the built-in look network.
using ModelLoader = std::function<imgproc::Model*()>;

// The side of the look network's input, and the width of the crop it is
// reduced from (first to kLookMid, then to kLookSize, squeezed).
inline constexpr int kLookSize = 128;
inline constexpr int kLookMid = 256;
inline constexpr int kLookWork = 768;

// Whether recipe p may get a look (the switch aside): mode "c41", level
// method "percentile", no calibration (an auto-look one already dropped)
// and levels.
bool lookApplies(const Params& p);

// The network input for pic under recipe p: pic turned by p's Orient, cut
// to p's crop (the whole picture when Full; cropWork, workcrop.h) rotated by
// p's angle at a width of kLookWork, resized to kLookMid squared and then to
// kLookSize squared; planes red, green, blue, each row by row. Per channel
// c: b = max(Base - Flare, 1e-6), span = max(DHi - DLo, 0.05); per sample
// t = max(max(s - Flare, 1e-6) / b, 1e-5) and the value clamp((-log10 t -
// DLo) / span, -1, 2) - 0.5. pic must have pixels.
std::vector<float> lookInput(const imgproc::RGBPtr& pic, const Params& p);

// The look vector of a network answer whose grid is grid x grid: the mean
// of each channel k; channels the answer does not hold stay 0.
LookValues lookVector(std::span<const float> out, int64_t grid);

// The look calibration of a vector: Stock as given, FromFrame "auto-look",
// C with the off-diagonals above and each diagonal 1 minus its row's
// off-diagonals, B as above, every other field zero.
Calibration lookCalibration(const LookValues& look, const std::string& stock);

// Puts the look into p: DLo[c] += 0.1 look[c] and DHi[c] += 0.1 look[3 + c]
// in float, Calib = the look calibration, Look = the vector.
void setLook(Params& p, const LookValues& look);

}  // namespace pelorin::neg
