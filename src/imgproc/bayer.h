// Demosaicing of camera raw mosaics into the picture model.
//
// FromBayer turns the decoded colour-filter mosaic of a camera raw file into
// camera RGB: each sample loses its site's black level and is divided by the
// distance from black to white, so black is 0 and white is 1. Neither white
// balance nor the colour matrix is applied, and nothing is clamped (samples
// below black stay negative). 6x6 X-Trans mosaics are handed to xtrans.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "imgproc/image.h"
#include "raw/raw.h"

namespace pelorin::imgproc {

// full: Width x Height through demosaicHA (X-Trans: xtransFull).
// Otherwise each 2x2 cell becomes one pixel of a (Width/2) x (Height/2)
// picture (X-Trans: xtransDraft, max(1, Width/2) x max(1, Height/2)); a last
// odd column or row is dropped. The image is only read; the returned picture
// belongs to the caller.
RGBPtr FromBayer(const raw::Image& img, bool full);

// Hamilton-Adams style demosaic of a normalised mosaic m (w*h floats,
// row-major, only read). colorMap gives the channel (0 red, 1 green, 2
// blue) of the 2x2 site (y%2)*2 + x%2. Neighbours outside the picture are
// read mirrored about the edge sample (column -x reads x, column w-1+k
// reads w-1-k), clamped into the picture for mosaics narrower or lower than
// 3 pixels.
RGBPtr demosaicHA(std::span<const float> m, int w, int h, const std::array<int, 4>& colorMap);

namespace detail {
// A single-precision working plane, row-major. New samples are left
// uninitialised (see DefaultInitAllocator): the demosaic planes are written
// in full by their first parallel pass.
using Plane = Samples;

// The channel of a CFA letter: 'R' 0, 'B' 2, any other letter 1 (green).
inline int cfaChannel(uint8_t letter) { return letter == 'B' ? 2 : letter == 'R' ? 0 : 1; }

// Asserts the decoder's promise that Data holds Width x Height samples and
// that both sides fit an int; throws base::Fault when it is broken, so no
// demosaic step reads outside Data.
void checkMosaic(const raw::Image& img);
}  // namespace detail

}  // namespace pelorin::imgproc
