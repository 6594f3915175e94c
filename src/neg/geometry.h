// The recipe's geometry in the form the resamplers take: the keystone
// quadrilateral as a projective map of the output's unit square, and the
// lens record (with crop, gate and mode) as a taking-lens correction map.
//
// Both work on the oriented picture: the picture after the recipe's quarter
// turns and mirror (Params::Orient), the frame in which Crop, Gate and Quad
// are stated.
//
// Both are pure functions of their arguments; they read the recipe and may
// run on any number of threads at once. The results are plain values owned
// by the caller.
#pragma once

#include <optional>

#include "imgproc/image.h"
#include "imgproc/lens.h"
#include "neg/recipe.h"

namespace pelorin::neg {

// The diagonal of a 36 x 24 mm frame, in mm: the reference of crop factors.
inline constexpr double kFullFrameDiagonalMM = 43.266615305567875;

// A keystone correction: Map takes output unit-square coordinates (u, v) to
// oriented-picture pixel positions (projective division); W x H is the
// output size in pixels, each at least 1.
struct keystone {
  imgproc::Homography Map;
  int W = 1;
  int H = 1;
  bool operator==(const keystone&) const = default;
};

// The keystone of recipe p on an oriented picture of width x height pixels,
// or none when no keystone applies: no quad, a quad with a corner outside
// [-0.5, 1.5] of the picture (or not a number), two corners less than a
// pixel apart, a degenerate quad, or edges shorter than a pixel. The output
// size is the longer of the top and bottom edges by the longer of the left
// and right edges; a limit of 1 or more scales both down so that the larger
// is at most limit (aspect kept), below 1 means no limit. Sides are rounded
// half away from zero, at least 1.
std::optional<keystone> keystoneFor(const Params& p, int width, int height, int limit);

// keystoneFor, under the name the processing lab maps points through.
inline std::optional<keystone> KeystoneFor(const Params& p, int width, int height, int limit) {
  return keystoneFor(p, width, height, limit);
}

// The lens correction map of recipe p for an output of width x height
// pixels (the size after crop, turn, keystone and scaling), or none when no
// correction applies: no lens record or an inactive one, a Border other
// than "", or a side below 1. The manual distortion is weakened until the
// map no longer folds; S is set by FitScale.
std::optional<imgproc::LensMap> LensMapFor(const Params& p, int width, int height);

}  // namespace pelorin::neg
