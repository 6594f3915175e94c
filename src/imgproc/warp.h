// The projective (keystone) mapping of the unit square, and the
// resamplings row by row. The whole-picture operations are members of RGB
// (image.h): RotateCrop and WarpHomography are defined in warp.cpp.
#pragma once

#include <functional>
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

// A resampling described row by row, so that a caller can process each
// output row while it is still in cache: Row(y, out) writes the W*3 samples
// of output row y (0 <= y < H) to out. Row may run on several threads at
// once for different rows. It refers to the source picture (and lens map)
// it was made from, which must outlive it.
struct RowSampler {
  int W = 0;
  int H = 0;
  std::function<void(int y, float* out)> Row;
};

// A new W x H picture filled by s, rows in parallel (ParallelRows).
RGBPtr SampleRows(const RowSampler& s);

// The whole pixels RotateCrop copies when it does not resample (|angle|
// below 1e-4 and no output width) from a w x h picture: the crop (the whole
// picture when Full) from column trunc(X*w), clamped into the picture,
// min(w - that column, trunc(W*w)) wide but at least 1, rows alike. Crops
// arrive from recipes patched over HTTP, so every number is clamped.
struct PixelCrop {
  int X = 0;
  int Y = 0;
  int W = 1;
  int H = 1;
};
PixelCrop CopiedCrop(int w, int h, Rect crop);

// The rows of src.RotateCrop(crop, angle, outW) and src.WarpHomography(w,
// h, m): SampleRows of these gives exactly those pictures.
RowSampler RotateCropRows(const RGB& src, Rect crop, double angle, int outW);
RowSampler WarpHomographyRows(const RGB& src, int w, int h, const Homography& m);

}  // namespace pelorin::imgproc
