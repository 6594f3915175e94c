// Hairs and scratches in a defect mask: long thin dark lines that the
// detectors often mark only in pieces. Growing them along the picture's
// dark line structure.
//
// The picture is one of film transmission (dust and hairs darker than what
// surrounds them; see dustmask.h). Masks are W*H bytes, non-zero marked.
// Nothing is shared between calls; the picture is only read.
#pragma once

#include "imgproc/dustmask.h"

namespace pelorin::imgproc {

// The normalised dark-line response of the picture: a 9x9 grey closing of
// its log luminance ln(max(R/4 + G/2 + B/4, 1e-5)) minus its Gaussian blur
// (sigma 2), divided by the 75th percentile of every 16th value (1e-6 when
// that is not above 0). 2 means twice as dark a thin structure as three
// quarters of the picture shows. A picture whose Pix does not hold 3*W*H
// samples answers an empty plane.
Plane lineResponse(const RGB& picture);

// Grows the thin, hair-like components of mask along the line response and
// answers how many pixels it marked (with 1). A component is grown
// depth-first from each marked pixel not yet visited, in index order, over
// 8-neighbours that are marked or whose response is at least 2 (each pixel
// joins at most one component); it is taken when it is thin (n <= 10 *
// longer bounding-box side + 10) and its marks are at least 12 % of it.
// The ring of 3x3 neighbours around every grown pixel is marked too. A
// mask whose length is not W*H, or a picture under 32 pixels either way,
// answers 0 and changes nothing.
int ExtendHairs(const RGB& picture, DefectMask& mask);

}  // namespace pelorin::imgproc
