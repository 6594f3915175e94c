// Keystone detection: the four film-frame edges near the sides of the crop
// the analysis has chosen are measured on a log-luminance plane, a straight
// line is fitted to each, and when opposite edges clearly converge the
// quadrilateral through them becomes the recipe's Quad (corners top-left,
// top-right, bottom-right, bottom-left, normalised to the picture).
//
// Positions are pixel positions in the picture with pixel centres at +0.5.
// Pure functions: the picture and recipe are only read; nothing is shared.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "imgproc/image.h"
#include "neg/recipe.h"

namespace pelorin::neg {

using Point2 = std::array<double, 2>;

// The quad of the converging frame edges around recipe p's Crop (turned by
// its Angle) on pic, the picture as the analysis turned it; none when there
// is no crop, an edge cannot be measured, or the edges are parallel within
// 0.75 degree on both pairs.
std::optional<QuadCorners> detectKeystone(const imgproc::RGB& pic, const Params& p);

// The corners top-left, top-right, bottom-right, bottom-left of rect on a
// W x H picture turned by angle degrees about its centre, in pixels. A full
// rect counts as (0, 0, 1, 1).
std::array<Point2, 4> rectCorners(int W, int H, const imgproc::Rect& rect, double angle);

// A line a x + b y = c with (a, b) a unit normal.
struct Line {
  double a = 0;
  double b = 0;
  double c = 0;
};

// The robust total-least-squares line through points: up to four passes
// that drop points farther than max(1, 3 x the median residual). Ok with at
// least 0.6 n points left and an rms residual of at most 1 pixel. Kept lists
// the indexes of the points the final line was fitted on.
struct LineFit {
  bool ok = false;
  Line line;
  std::vector<size_t> kept;
};
LineFit fitLine(std::span<const Point2> points);

}  // namespace pelorin::neg
