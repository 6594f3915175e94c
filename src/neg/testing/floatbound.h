// How far the renderer's converter (Pixel::ConvertFloat, ConvertPixels) may
// stray from Convert, shared by the converter's and the renderer's tests:
// |got - want| <= kFloatRel |want| + kFloatAbs per channel.
//
// Why this is sound for a picture: the browser's float32 renderer is held to
// 2e-4 of the same reference, and the finest output (16 bits) has steps of
// 1.5e-5, so a difference of 1e-5 relative never moves a 16-bit sample by
// more than one step. The measured worst over the converter's tables is
// about a sixth of the bound. Near the tone curve's black point,
// (y - black) / (1 - black) turns a small relative error of y into a large
// relative error of a small result, hence the absolute floor (a seventh of
// a 16-bit step).
#pragma once

#include <cmath>

namespace pelorin::neg::testing {

inline constexpr double kFloatRel = 1e-5;
inline constexpr double kFloatAbs = 2e-6;

// |got - want| as a fraction of the bound: above 1 fails. NaN against NaN is
// 0, NaN against a number is far above 1.
inline double floatError(float got, float want) {
  if (std::isnan(got) || std::isnan(want)) return std::isnan(got) && std::isnan(want) ? 0 : 1e9;
  return std::abs(static_cast<double>(got) - want) / (kFloatRel * std::abs(static_cast<double>(want)) + kFloatAbs);
}

}  // namespace pelorin::neg::testing
