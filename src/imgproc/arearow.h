// One output row of the area average (AreaResample::Rows, image.h): the
// loop every fitted load and every shrinking Resize runs on each output
// pixel.
#pragma once

#include <cstddef>

namespace pelorin::imgproc::detail {

// The source columns c0..c1-1 of one output column, and the index of the
// first of their weights in the column weight list.
struct AreaSpan {
  int c0 = 0, c1 = 0;
  size_t w0 = 0;
};

// Output pixels 0..n-1 of one row of the area average into out (3n
// floats). Pixel x sums, in this order, source rows 0..nrows-1 (weight
// wy[i]) and within each row the columns spans[x].c0..c1-1 left to right
// (weights wx from spans[x].w0): each term's weight is wx*wy in double,
// and R, G, B and the weight are summed in double, one running sum each.
// The pixel is each sum over the weight sum as a float, or 0 when the
// weights sum to 0.
//
// planes[3*i + k] is channel k (R, G, B) of source row i: srcW floats, all
// finite, then 16 zeros. c0[x] is pixel x's first
// column and wxT[t*n + x] the weight of its column c0[x] + t, 0 past its
// own columns (and past the row). Pixels are made in groups as wide as the
// vectors of this processor from a window of the row loaded once; a group
// whose columns do not fit one window, and the pixels after the last
// group, go one by one (spans and wx as in AreaRow). A zero weight adds a
// zero to each sum, which leaves a sum that started at +0 as it is, so the
// padding keeps AreaRow's bits exactly.
void AreaRowPlanar(const float* const* planes, int nrows, const double* wy, const int* c0, const double* wxT, int taps,
                   const AreaSpan* spans, const double* wx, int n, float* out);

// Splits n R, G, B pixels into three planes; false when any sample is
// infinite or NaN.
bool SplitRow(const float* src, int n, float* r, float* g, float* b);

}  // namespace pelorin::imgproc::detail
