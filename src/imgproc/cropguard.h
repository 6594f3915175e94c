// The crop guard and the edge trims that the automatic analysis applies, in
// this order, to a proposed frame crop: GuardCrop widens it where exposed
// picture continues inside the film area and chooses between the proposed,
// the widened and the film-area crop by frame aspect ratio; TrimBare cuts
// thin bands where light shines past the film; TrimMargin cuts a thin margin
// of plain base ending in a clear density step; TrimShadow cuts thin bands
// darker or brighter than the picture inside (the holder edge's shadow or
// glare).
//
// All stages work on a 600-pixel working copy, return a normalised Rect and
// answer their input unchanged when there is nothing to do. Pure functions:
// the picture is only read, safe on any number of threads at once.
#pragma once

#include "imgproc/image.h"
#include "imgproc/measure.h"

namespace pelorin::imgproc {

// The frame aspect ratios, long side over short side. A rectangle has a frame
// format when its aspectOf lies within 3 per cent of one of them.
inline constexpr double frameAspects[] = {1.0, 1.22, 1.33, 1.5, 2.7};

Rect GuardCrop(const RGB& img, const Rect& crop, const Rect& filmArea, const BaseColor& base);
Rect TrimBare(const RGB& img, const Rect& crop, const BaseColor& base);
Rect TrimMargin(const RGB& img, const Rect& crop, const BaseColor& base);
Rect TrimShadow(const RGB& img, const Rect& crop);

// Long side over short side, in pixels of a w x h picture, of rectangle r;
// the short side counts at least 1.
double aspectOf(int w, int h, const Rect& r);

// Each side of the crop lying within 0.08 of the film area's edge stays; the
// others go out to the film area.
Rect keepThinSides(const Rect& crop, const Rect& filmArea);

// guarded when it has a frame format; else keepThinSides(proposed, filmArea)
// when the film area has one; else guarded.
Rect fullIfFormat(int w, int h, const Rect& guarded, const Rect& proposed, const Rect& filmArea);

}  // namespace pelorin::imgproc
