// Two neutral references: a grey card that fills much of a frame, and a
// grey scale whose steps calibrate a negative stock's neutral axis.
//
// Units: step colours, film base and flare are linear light as the picture
// holds it (1.0 full light); a density is -log10 of a transmission ratio.
// Both functions are pure.
#pragma once

#include <optional>
#include <vector>

#include "imgproc/image.h"
#include "neg/calib.h"
#include "neg/recipe.h"
#include "neg/targets.h"

namespace pelorin::neg {

// The largest uniform flat region of a working copy that covers at least
// 15 % of it and fills at least 88 % of its bounding box, as a "graycard"
// Target (corners of the bounding box, its median colour, its fill ratio);
// none when no region qualifies. mask is the copy's flat mask (W*H flags).
std::optional<Target> findGrayCard(const imgproc::RGB& work, const std::vector<uint8_t>& mask, int W, int H);

// A neutral calibration of the recipe's negative stock from grey steps
// (linear colours, in any order): per channel a line giving red and blue
// density from green density, and the film gamma when at least three used
// steps have known densities (entry k of known for step k; the list may be
// shorter or empty). Reads Mode, Stock, Base and Flare of p. Throws
// base::Error with the text the user sees.
Calibration FitNeutralCalibration(const std::vector<Vec3>& steps, const std::vector<double>& known, const Params& p);

}  // namespace pelorin::neg
