// Demosaicing of Fujifilm X-Trans mosaics (a 6x6 colour pattern instead of
// the 2x2 Bayer cell). FromBayer (bayer.h) dispatches here when the raw
// Image has XTrans set. Both paths give camera RGB with black 0 and white 1
// per site, unclamped and not white-balanced.
//
// The pattern CFA6 and the levels Black6 are aligned to the picture's
// top-left pixel: pixel (x, y) has phase (y mod 6, x mod 6).
#pragma once

#include <array>
#include <vector>

#include "imgproc/bayer.h"
#include "imgproc/image.h"
#include "raw/raw.h"

namespace pelorin::imgproc {

// Channel (0 red, 1 green, 2 blue) of each pattern phase, [row][column].
using XTransColors = std::array<std::array<int, 6>, 6>;

// The mosaic normalised per phase: P(x, y) = (Data - Black6) / (White -
// Black6), single precision, row-major Width*Height.
struct XTransPlane {
  detail::Plane P;
  XTransColors ch{};
};
XTransPlane xtransNorm(const raw::Image& img);

// Half size through 3x3 cells: per-colour means of the cells at the first
// phase whose four pattern quarters each hold all three colours, resized to
// max(1, Width/2) x max(1, Height/2).
RGBPtr xtransDraft(const raw::Image& img);

namespace detail {
// The cell phase (row, column) of xtransDraft: the first of (0..2, 0..2),
// rows outer, whose four 3x3 quarters of the pattern each hold all three
// colours; (0, 0) when none does.
std::array<int, 2> xtransDraftPhase(const XTransColors& ch);
}  // namespace detail

// Full size: weighted directional green, colour-difference red and blue,
// interpolated under the as-shot white balance (taken out again at the end),
// followed by xtransChromaMedian.
RGBPtr xtransFull(const raw::Image& img);

// Replaces red and blue by green + the 3x3 median of (channel - green),
// edges clamped. Nothing happens for pictures narrower or lower than 3.
void xtransChromaMedian(RGB& pic);

}  // namespace pelorin::imgproc
