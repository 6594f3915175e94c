// The memory floor of a picture-to-picture pass: one read-and-write sweep
// over every sample, in to out, spread over ParallelRows. Any per-pixel
// operation on the same pictures costs at least this much, so benchmarks
// report it beside their own numbers.
#pragma once

#include <cstddef>

#include "imgproc/image.h"

namespace pelorin::bench {

// out must have in's size; out's samples become half of in's.
inline void FloorReadWrite(const imgproc::RGB& in, imgproc::RGB& out) {
  const size_t row = static_cast<size_t>(in.W) * 3;
  imgproc::ParallelRows(in.H, [&](int y0, int y1) {
    const float* s = in.Pix.data() + static_cast<size_t>(y0) * row;
    float* d = out.Pix.data() + static_cast<size_t>(y0) * row;
    for (size_t i = 0, n = static_cast<size_t>(y1 - y0) * row; i < n; ++i) d[i] = s[i] * 0.5f;
  });
}

}  // namespace pelorin::bench
