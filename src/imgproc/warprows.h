// The turned and scaled crop of RotateCropRows (warp.h), sampled a row at a
// time with vectorised kernels (warprows.cpp).
#pragma once

#include "imgproc/image.h"

namespace pelorin::imgproc::detail {

// Output pixel (x, y) of a crop starting at (OX, OY) source pixels, scaled
// by S and turned by the angle whose cosine and sine are C and N about the
// source centre (HW, HH), takes src.Bilinear at
//   dx = (x + 0.5) / S + OX - HW,  dy = (y + 0.5) / S + OY - HH,
//   (HW + dx * C - dy * N,  HH + dx * N + dy * C),
// each expression evaluated left to right in double.
struct TurnedCrop {
  double S = 1, OX = 0, OY = 0, HW = 0, HH = 0, C = 1, N = 0;
  int OutW = 0;

  // The OutW pixels (3 * OutW floats) of output row y of src into o.
  // Every processor target gives the bits of src.Bilinear per pixel.
  void Row(const RGB& src, int y, float* o) const;
};

}  // namespace pelorin::imgproc::detail
