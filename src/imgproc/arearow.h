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

// One output pixel by the plain loop: source rows 0..nrows-1 (weights wy)
// and within each the columns of sp left to right (weights wx from
// sp.w0), one running double sum per channel and one for the weights, then
// each channel sum over the weight sum (0 when the weights sum to 0).
// sample(r, c, k) is channel k of column c of source row r.
template <class Sample>
inline void AreaPixel(int nrows, const double* wy, const AreaSpan& sp, const double* wx, const Sample& sample,
                      float* o) {
  double s0 = 0, s1 = 0, s2 = 0, ws = 0;
  for (int r = 0; r < nrows; ++r) {
    const double* wp = wx + sp.w0;
    for (int c = sp.c0; c < sp.c1; ++c, ++wp) {
      const double wt = *wp * wy[r];
      s0 += wt * static_cast<double>(sample(r, c, 0));
      s1 += wt * static_cast<double>(sample(r, c, 1));
      s2 += wt * static_cast<double>(sample(r, c, 2));
      ws += wt;
    }
  }
  if (ws > 0) {
    o[0] = static_cast<float>(s0 / ws);
    o[1] = static_cast<float>(s1 / ws);
    o[2] = static_cast<float>(s2 / ws);
  } else {
    // No source pixel under this one (an empty source).
    o[0] = o[1] = o[2] = 0;
  }
}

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
