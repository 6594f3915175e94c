// Encoding linear sRGB pixels into an output colour space (ToOutput,
// encode.h), the per-pixel step and its vectorised form (outputrows.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace pelorin::imgproc::detail {

// The output space's curve sampled at 4097 points, T[i] = Encode(i / 4096).
using OutputCurve = std::array<float, 4097>;

// Pixels src[0 .. 3n) (R, G, B interleaved, linear sRGB) into dst (may be
// src itself): each channel of the space's linear RGB (the row-major matrix
// F times the pixel, in double, left to right) is 0 at or below 0 and for
// NaN, 1 at or above 1, else interpolated in float between the two curve
// samples around it.
void EncodePixels(const float* src, float* dst, size_t n, const std::array<double, 9>& F, const OutputCurve& T);

// The same for the first pixels only, vectorised; every processor target
// gives EncodePixels's bits. Answers how many pixels it did (a multiple of
// the lane count); the caller encodes the rest with EncodePixels.
size_t EncodePixelsVectorised(const float* src, float* dst, size_t n, const std::array<double, 9>& F,
                              const OutputCurve& T);

// The JPEG writer's dither of encoded pixels (0..1) to 8 bits: n pixels of
// src (R, G, B floats) into rgba (R, G, B, 255). Every sample, in order,
// first advances the linear congruential state s (s * 1664525 + 1013904223,
// modulo 2^32), then takes the noise n = (s >> 8) * 2^-24 - 0.5 and
// v = n + sample * 255 in float: 255 above 255, int(v + 0.5) from 0, else 0
// (NaN too). s is left where the last sample put it.
void DitherPixels(const float* src, uint8_t* rgba, size_t n, uint32_t& s);

// The same for the first pixels only, vectorised; every processor target
// gives DitherPixels's bits and state. Answers how many pixels it did (a
// multiple of the lane count); the caller dithers the rest with
// DitherPixels.
size_t DitherPixelsVectorised(const float* src, uint8_t* rgba, size_t n, uint32_t& s);

// The 16-bit TIFF writer's samples: n encoded samples (0..1) into 2n bytes
// of little-endian 16-bit values, sample16 (writers.h) of each; the first
// ones only, vectorised, with sample16's bits on every processor target.
// Answers how many samples it did (a multiple of the lane count, 0 on a
// big-endian computer); the caller converts the rest itself.
size_t Samples16Vectorised(const float* src, uint8_t* out, size_t n);

}  // namespace pelorin::imgproc::detail
