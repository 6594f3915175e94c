// Hands-free capture's picture signature (the state machine itself is
// App::autoFeed and App::autoShoot, autocapture.cpp).
#pragma once

#include <vector>

#include "imgproc/image.h"

namespace pelorin::server {

// Columns and rows of the signature grid.
inline constexpr int kSigCols = 48, kSigRows = 32;

// 48 x 32 values, row by row: cell (r, c) covers pixel rows r*H/32 up to
// (r+1)*H/32 and columns c*W/48 up to (c+1)*W/48 (whole-number divisions);
// its value is ln(mean + 0.001) of the Rec. 709 luminance of its pixels,
// the mean being 0 for an empty cell.
std::vector<float> thumbLogLum(const imgproc::RGB& pic);

// The mean absolute difference of two signatures; infinite when either is
// empty or their lengths differ.
double sigDiff(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace pelorin::server
