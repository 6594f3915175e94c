// Sizing an export for a print: the page in pixels, the long edge to render
// at, and the placement of the render on the page (filled and cropped, or
// fitted inside white margins).
//
// Pages are limited to sides of 1..65535 pixels and 2^28 pixels in all (a
// 40 x 60 inch print at 300 dpi fits); other sizes, and aspects that are not
// finite and positive, are refused with a base::Error before anything is
// allocated: "print: page of %dx%d pixels is out of range" or
// "print: picture aspect %v is out of range".
#pragma once

#include <utility>

#include "imgproc/image.h"

namespace pelorin::imgproc {

// The page of a print with sides a and b (in the unit of dpi) oriented like
// the picture: portrait when aspect (width / height) < 1, else landscape.
// Sides round halves away from zero; the order of a and b does not matter.
std::pair<int, int> PrintPixels(double a, double b, double dpi, double aspect);

// The long edge at which a picture of the given aspect must be rendered to
// cover a pw x ph page: filled pages need the overflowing side, fitted
// pages the matching one. The larger side rounded up, plus 2. A render whose
// side would pass 65535 pixels is refused as an aspect out of range.
int RenderEdgeForPrint(int pw, int ph, bool fill, double aspect);

// A new pw x ph picture: with fill the centre crop of p at the page's aspect
// resized to the page, else p resized to fit and centred on a white (1.0)
// page. No infrared plane.
RGBPtr PrintLayout(const RGB& p, int pw, int ph, bool fill);

}  // namespace pelorin::imgproc
