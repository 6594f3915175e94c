// Y'CbCr rows of a colour JPEG to linear RGB floats, the conversion the
// JPEG loader runs on every pixel.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelorin::imgproc::detail {

// n pixels: Y from y, Cb and Cr from cb and cr (pixel i's chroma is sample
// i / step: step 1 for full-width chroma, 2 or 4 for a row of subsampled
// chroma starting at pixel 0), through color3 (see jpegdec.h) and then lin
// (256 floats indexed by the 8-bit R, G or B) into out as R, G, B triples
// (3n floats). Reads no chroma past sample (n - 1) / step. Runs on the best
// instruction set of this processor; every set gives the same bits as the
// plain loop.
void YCbCrToLinear(const uint8_t* y, const uint8_t* cb, const uint8_t* cr, size_t n, int step, const float* lin,
                   float* out);

}  // namespace pelorin::imgproc::detail
