// How far the renderer's converter (Pixel::ConvertFloat, ConvertPixels) may
// stray from Convert, shared by the converter's and the renderer's tests:
// |got - want| <= kFloatRel |want| + kFloatAbs per channel (neg/convert.h
// says why that is sound for a picture; Prepare's choice of the float
// density is made against it).
#pragma once

#include <cmath>

#include "neg/convert.h"

namespace pelorin::neg::testing {

using neg::kFloatAbs;
using neg::kFloatRel;

// |got - want| as a fraction of the bound: above 1 fails. NaN against NaN is
// 0, NaN against a number is far above 1.
inline double floatError(float got, float want) {
  if (std::isnan(got) || std::isnan(want)) return std::isnan(got) && std::isnan(want) ? 0 : 1e9;
  return std::abs(static_cast<double>(got) - want) / (kFloatRel * std::abs(static_cast<double>(want)) + kFloatAbs);
}

}  // namespace pelorin::neg::testing
