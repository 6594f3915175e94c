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
//
// The output never reaches outside the picture: for a quad that is not
// wholly inside, the map and the output size cover only the largest part
// of it, centred on the quad's own centre, that lies inside (the unit square
// scaled about (0.5, 0.5), the size scaled with it, before the limit). A
// quad that is not convex (its map would pass through infinity inside the
// output) and one whose centre lies outside the picture give none.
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

// The crop guard: crop (fractions of a width x height oriented picture,
// within the unit square) pulled in so that the output never shows anything
// from outside the picture once it is turned by p.Angle (as RotateCrop
// turns it) and, when LensMapFor gives a map for it, once the lens
// correction moves the samples of every channel. The crop keeps its aspect
// ratio and shrinks about its own centre, or about the picture's centre
// when its own centre lies outside the turned picture; a crop already
// inside is returned unchanged. With the lens, the largest scale that keeps
// every border sample (33 per edge, as LensMap::FitScale takes them) inside
// (within 1e-4 of the picture, the fit's own tolerance) is found by 30
// halvings; the map is the one made for the crop at its own size, placed
// for each candidate. Keystones are guarded by keystoneFor instead.
imgproc::Rect cropInside(const Params& p, const imgproc::Rect& crop, int width, int height);

}  // namespace pelorin::neg
