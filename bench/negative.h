// The benchmarks' colour negative: film transmission of densities 0.2 to
// 2.4 above an orange base in soft shapes, with grain, as a scanner gives
// it (linear light, 0..1).
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <random>

#include "imgproc/image.h"

namespace pelorin::bench {

// The base's transmission per channel.
inline constexpr std::array<float, 3> kNegativeBase = {0.8f, 0.55f, 0.35f};

// A w x h negative; the same picture for the same size and thread count.
inline imgproc::RGBPtr filmNegative(int w, int h) {
  auto p = imgproc::NewRGB(w, h);
  imgproc::ParallelRows(h, [&](int y0, int y1) {
    std::mt19937 rng(static_cast<unsigned>(y0));
    std::normal_distribution<float> grain(0, 0.02f);
    for (int y = y0; y < y1; ++y) {
      float* s = p->Pix.data() + static_cast<size_t>(y) * w * 3;
      for (int x = 0; x < w; ++x) {
        const float d = 1.3f + 1.1f * std::sin(x * 0.0021f) * std::cos(y * 0.0017f);
        for (int c = 0; c < 3; ++c) s[x * 3 + c] = kNegativeBase[c] * std::pow(10.0f, -(d + 0.1f * c + grain(rng)));
      }
    }
  });
  return p;
}

}  // namespace pelorin::bench
