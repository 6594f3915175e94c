// The projective (keystone) mapping of the unit square. The resampling
// operations themselves are members of RGB (image.h): RotateCrop and
// WarpHomography are defined in warp.cpp.
#pragma once

#include <utility>

#include "imgproc/image.h"

namespace pelorin::imgproc {

// The matrix that maps the unit square's corners (0,0), (1,0), (1,1), (0,1)
// onto (x0,y0), (x1,y1), (x2,y2), (x3,y3) in that order, and whether the
// quad is usable. A parallelogram gives the affine matrix, filled in even
// when its corners are collinear (flag false); any other quad with a
// vanishing determinant gives all zeros and false.
std::pair<Homography, bool> SquareToQuad(double x0, double y0, double x1, double y1, double x2,
                                         double y2, double x3, double y3);

}  // namespace pelorin::imgproc
