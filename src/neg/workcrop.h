// The crop-sized work pictures that analysis steps measure on: the picture
// turned by the recipe's fine angle, cut to the recipe's crop drawn in by a
// margin, and scaled to a fixed width.
//
// Crops arrive from recipes patched over HTTP, so the crop is sanitised
// first: it is cut to the unit square, and a crop that is full, not finite,
// under one pixel across, or whose pixel height exceeds kMaxTallCrop times
// its pixel width stands for the whole picture. Scaling such a sliver to a
// fixed width would otherwise ask for a picture millions of rows tall. Only
// the whole picture can still be that tall; its work width is then narrowed
// so the work picture stays within kMaxTallCrop times the asked width in
// rows.
//
// Pure functions; the picture is only read and the result is a new picture
// owned by the caller.
#pragma once

#include "imgproc/image.h"

namespace pelorin::neg {

// Largest pixel height-to-width ratio of a crop that is still measured as
// a crop.
inline constexpr double kMaxTallCrop = 20;

// The crop a work picture of a W x H picture covers: crop cut to the unit
// square, or (0, 0, 1, 1) for a full, non-finite, sub-pixel or too tall crop.
imgproc::Rect workCrop(const imgproc::Rect& crop, int W, int H);

// The output width for scaling rect (already from workCrop) of a W x H
// picture to width pixels: width, or less when the rectangle's pixel height
// exceeds kMaxTallCrop times its pixel width (at least 1).
int workWidth(const imgproc::Rect& rect, int W, int H, int width);

// The work picture: pic turned by angle degrees about its centre, cut to
// workCrop(crop) drawn in by inset (a fraction of the crop's width and
// height) on every side, scaled to workWidth(width). A picture without
// pixels gives a 0 x 0 picture.
imgproc::RGBPtr cropWork(const imgproc::RGB& pic, const imgproc::Rect& crop, double angle, double inset, int width);

}  // namespace pelorin::neg
