// The limits of a recipe that comes from outside (an API patch, a new
// roll's default recipe): every number within a sane range for what it
// measures, every text of a sane size. A recipe inside them renders with
// finite numbers throughout; one outside them is refused as a whole before
// it is stored.
//
// The ranges, by the recipe's JSON keys (a range covers every number under
// its key):
//   rotate90                       0 to 3 (quarter turns)
//   grain                          0 to 1 (strength)
//   crop gate filmArea quad        -1 to 2 (fractions of the picture, 0 to 1,
//   dust.spots (x, y)              with room to reach outside it)
//   dust.spots (r)                 0 to 1 (of the picture's long edge)
//   dust.maxSize                   -1 to 1 (of the long edge; <= 0: default)
//   angle                          -360 to 360 (degrees)
//   exposure autoEv whitePoint     -32 to 32 (stops, or units of 1.5 stops)
//   temp tint wb
//   base flare                     -64 to 64 (linear light, 1 = full light)
//   dlo dhi                        -16 to 16 (densities, base 10)
//   black autoBlack                -100 to 100 (output levels)
//   filmGamma contrast saturation  -16 to 16 (factors and exponents)
//   sharpen dust.sensitivity
//   look                           -64 to 64 (network outputs)
//   lens.focal lens.zoom           -10000 to 10000 (mm)
//   lens.aperture lens.frameMM     -1000 to 1000 (f-number, mm)
//   lens.calCrop lens.calAspect    -100 to 100
//   lens.dist tca vig manualDist   -64 to 64 (model coefficients)
//   lens.manualVig
//   lens.vigAmount                 -16 to 16
//   calib k o c b n, scanProfile   -64 to 64 (matrices, offsets, shapers)
//   m black, style.curves
//   calib.gamma scanProfile.gamma  -16 to 16
//   style.strength
//   any other number               -1000000 to 1000000 (colour errors,
//                                  counts and scores, shown only)
//   any text                       4096 bytes
// Zero lies in every range, so a partial recipe decoded over the zero
// recipe can be checked for exactly the values it sets.
#pragma once

#include <cstddef>
#include <string_view>

#include "neg/recipe.h"

namespace pelorin::neg {

// The largest text inside a recipe, in bytes.
inline constexpr size_t kMaxRecipeText = 4096;

// Throws base::Error for the first number or text of p outside the limits
// above, named by its path under name: "<name>.crop.X must be between -1
// and 2 (got -1e+308)", "<name>.dust.spots[3].r must be between 0 and 1
// (got 5)", "<name>.mode is longer than 4096 bytes".
void CheckLimits(const Params& p, std::string_view name);

}  // namespace pelorin::neg
