// The neutral axis a colour negative's levels encode, for the tools that
// judge the white-balance net through the levels (pelorin-nneval, the
// shipped-net checks).
#pragma once

#include <array>
#include <cmath>

#include "imgproc/measure.h"

namespace pelorin::nnprep {

// ln S_red, O_red, ln S_blue, O_blue of the line a colour negative's levels
// encode: each channel's levels less the 0.01 widening, red and blue
// against green's.
inline std::array<double, 4> lineOf(const imgproc::LevelsResult& lv) {
  constexpr float kWiden = 0.01f;
  const double gLo = double(lv.low[1] + kWiden), gHi = double(lv.high[1] - kWiden);
  std::array<double, 4> out{};
  for (int k : {0, 1}) {
    const int c = 2 * k;
    const double lo = double(lv.low[c] + kWiden), hi = double(lv.high[c] - kWiden);
    const double s = (hi - lo) / (gHi - gLo);
    out[2 * k] = std::log(s);
    out[2 * k + 1] = lo - s * gLo;
  }
  return out;
}

}  // namespace pelorin::nnprep
