// The infrared dust engine. A film scanner's infrared plane sees through the
// dyes of the film but not through dust and hairs, so local dips of the
// infrared are defects. Part of the infrared follows the red channel (the
// cyan dye is not quite transparent in the infrared); that dependence is
// measured as a slope in logarithms and removed before dips are sought.
//
// The infrared plane is RGB::IR: W*H floats, row by row. A plane that is
// missing or of another length, with too few clear samples, or that follows
// red too strongly is unusable, and the other engines take over.
//
// All functions only read the picture, which must not be written by others
// during a call; nothing is kept between calls. Per-pixel passes run on
// ParallelRows. Samples may be NaN or Inf (pictures come from files): every
// sort orders NaN first, and the region growing always ends.
#pragma once

#include <cstdint>
#include <optional>

#include "imgproc/dustmask.h"
#include "imgproc/image.h"

namespace pelorin::imgproc {

// The infrared level of clear film: the 99th percentile (index (99m) div
// 100 of the m sorted samples) of every (n div 100000)-th infrared sample,
// n the infrared plane's length (at least every sample). 0 for an empty
// plane.
double irClearLevel(const RGB& picture);

// The infrared's dependence on red: the slope k of ln(infrared) against
// ln(red), fitted by least squares over every (n div 200000)-th pixel with
// both samples above 1e-4 and infrared at least 0.3 of the clear level,
// keeping the pairs from the 3rd percentile of ln(infrared) upwards.
// Unusable without an infrared plane of W*H samples (or without W*H
// pixels), with fewer than 100 pairs, or when k > 0.45. A flat red
// (variance below 1e-6) gives slope 0, usable; negative slopes count as 0.
struct IRCrosstalk {
  double k = 0;
  bool usable = false;
};
IRCrosstalk irCrosstalk(const RGB& picture);

// The infrared with the red-following part removed, in natural logarithms:
// ln(max(ir, 1e-4)) - k * ln(max(red, 1e-4)) per pixel. From k = 0.02
// upwards the red term may be blurred instead (Gaussian sigma 0.8, 1.2, 1.8,
// 2.5, tried in that order), each kept when it lowers the median deviation
// from a 5x5 box mean below 0.97 of the best so far: the red and infrared
// samples of a scanner are not always equally sharp. An empty plane when
// the picture has no W*H pixels with an infrared plane of the same length.
Plane irResidual(const RGB& picture, double k);

// The infrared engine's defect mask, or std::nullopt when the infrared plane
// is unusable. sensitivity and maxSize are the dust settings as stored; the
// effective defaults (0.5 and 0.004 of the long edge) are applied here and
// maxSize is clamped to at most 1, as in the classic engine. Dips deeper
// than max(-ln(0.75 + 0.17 min(s, 1)), 6 x the median dip) seed regions
// that grow over 8-connected dips of half that depth; areas where the
// infrared is blocked (below 0.3 of clear) over more than 16 r^2 pixels, r
// the closing radius, and the band of r pixels around them are never
// defects (frame borders, holders). The answer is dilated by
// max(1, round(long / 2000)).
std::optional<DefectMask> irDustMask(const RGB& picture, double sensitivity, double maxSize);

// A new mask holding only the 8-connected components of mask with more than
// A pixels; mask is not changed. A mask whose length is not W*H gives an
// all-clear mask of W*H bytes.
DefectMask keepLarge(const DefectMask& mask, int W, int H, int64_t A);

}  // namespace pelorin::imgproc
