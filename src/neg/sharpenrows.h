// The vectorised parts of the render's luminance unsharp mask (Sharpen and
// the fused render pass), compiled per Highway target in sharpenrows.cpp
// and dispatched at run time. Each gives the plain loop's bits: the same
// float operations in the same order.
#pragma once

#include <cstddef>

namespace pelorin::neg {

// The luminance of a linear output pixel (luma-inl.h is the same for
// vectors).
inline float LumaOf(float r, float g, float b) { return 0.2126f * r + 0.7152f * g + 0.0722f * b; }

// y[i] = LumaOf(R, G, B) of the n pixels at s (interleaved).
void LumaPixels(const float* s, float* y, size_t n);

// The mask on the interior pixels of a row whose rows above and below
// exist: for x from x0 while a whole vector fits before x1 (x0 >= 1, x1 <=
// W - 1), pixel x of row (at row + 3x) is scaled by the clamped factor of
// its luminance mid[x] against the weighted mean of mid, up and dn around
// x (see Sharpen in render.h). Returns the first x not done; the caller
// finishes the row.
size_t SharpenInterior(float* row, const float* up, const float* mid, const float* dn, size_t x0, size_t x1, float a);

}  // namespace pelorin::neg
