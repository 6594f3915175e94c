// Separable filters over float planes, shared by the defect finders (the
// hair and line detectors, the infrared residual, the defect triage).
//
// A plane is W*H 32-bit floats, index y*W + x (imgproc::Plane). Every filter
// answers a new plane and only reads its input; a plane whose length is not
// W*H (or a non-positive W or H) is answered as it is, so callers need no
// guard of their own. Samples outside the picture take the nearest edge
// sample ("clamped" or "nearest" edges). NaN samples propagate to every
// output whose window holds them.
//
// The passes run on ParallelRows, each output row written by one worker;
// nothing is shared between calls.
#pragma once

#include "imgproc/dustmask.h"

namespace pelorin::imgproc {

// The 1-2-1 smoothing: weights 1/4, 1/2, 1/4 along rows, then along columns.
Plane binomial3(const Plane& plane, int W, int H);

// The mean of 2r+1 samples along rows, then of 2r+1 samples along columns
// (running sums, kept in double so that long rows do not drift). r <= 0
// answers a copy.
Plane boxBlurF(const Plane& plane, int W, int H, int r);

// The bilinear sample at (x, y), x right and y down, pixel centres at whole
// numbers: fill when the 2x2 cell from (floor x, floor y) is not wholly
// inside the picture; otherwise the top pair mixed by fx = x - floor x, the
// bottom pair likewise, the two mixed by fy, in 32-bit float.
float bilinearF(const Plane& plane, int W, int H, double x, double y, float fill);

// Separable Gaussian blur: radius ceil(3 sigma), taps exp(-(i-r)^2 /
// (2 sigma^2)) as floats divided by their float sum, rows then columns,
// sums in float. sigma <= 0 (or NaN) answers a copy.
Plane gaussPlane(const Plane& plane, int W, int H, double sigma);

// Square maximum (maximum true) or minimum filter of side 2r+1: each output
// is the extreme over [i-r, i+r] clipped to the picture, rows then columns.
// r <= 0 answers a copy.
Plane minMaxPlane(const Plane& plane, int W, int H, int r, bool maximum);

}  // namespace pelorin::imgproc
