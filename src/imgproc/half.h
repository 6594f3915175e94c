// The half-float proxy file (".kvh"): a frame's working proxy as stored in
// the library cache and sent unchanged to the browser, which decodes it
// itself. Layout, little-endian:
//
//   offset 0   4 bytes      "KVH1"
//   offset 4   u32          width W
//   offset 8   u32          height H
//   offset 12  6*W*H bytes  IEEE 754 binary16 samples in Pix order (red,
//                           green, blue per pixel, rows top to bottom)
//
// Nothing else: no infrared plane, padding, checksum or trailer. A valid
// file is exactly 12 + 6*W*H bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "imgproc/image.h"

namespace pelorin::imgproc {

// The proxy bytes of p (IR ignored). Samples are converted row-parallel; the
// caller must not change p during the call.
std::string EncodeHalf(const RGB& p);

// The picture held by proxy bytes and true, or (nullptr, false) when the
// bytes are shorter than 12, lack the magic or have any length other than
// 12 + 6*W*H. Nothing is allocated before the length is known to match.
std::pair<RGBPtr, bool> DecodeHalf(std::string_view bytes);

// float32 -> binary16 bits. Rounds to nearest with halfway cases away from
// zero; magnitudes of 65520 and more, infinities and NaN become the largest
// finite value with the input's sign (0x7BFF | sign); below 2^-25 a signed
// zero.
uint16_t toHalf(float v);

// binary16 bits -> float32, exact; infinities and NaN payloads are kept.
float fromHalf(uint16_t h);

namespace detail {
// The conversion loops behind EncodeHalf and DecodeHalf, on the best
// instruction set of this processor: n floats to 2n bytes of little-endian
// binary16 and back. Same bits as toHalf / fromHalf on every element.
void EncodeHalfSpan(const float* in, uint8_t* out, size_t n);
void DecodeHalfSpan(const uint8_t* in, float* out, size_t n);
}  // namespace detail

}  // namespace pelorin::imgproc
