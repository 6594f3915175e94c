// Y'CbCr rows of a colour JPEG to linear RGB floats, the conversion the
// JPEG loader runs on every pixel.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelorin::imgproc::detail {

// n pixels: Y from y, Cb and Cr from cb and cr (one sample per pixel, the
// chroma already spread over the pixels it covers), through color3 (see
// jpegdec.h) and then lin (256 floats indexed by the 8-bit R, G or B) into
// out as R, G, B triples (3n floats). Runs on the best instruction set of
// this processor; every set gives the same bits as the plain loop.
void YCbCrToLinear(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, size_t n, const float* lin, float* out);

}  // namespace pelorin::imgproc::detail
