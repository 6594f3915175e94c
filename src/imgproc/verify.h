// Shape verification of a defect mask: every 8-connected component of a
// candidate mask is judged against the picture, and the components that do
// not look like dirt on the film (edges, thin picture lines, texture, faint
// tonal steps) are cleared.
//
// The picture is one of film transmission (dirt darker than what surrounds
// it; see dustmask.h), and the mask was computed on it, in its pixel grid.
// Brightness is v = log2(R + G + B + 0.0001): the three samples added in
// float, the sum widened to double before 0.0001 is added. Contrasts are
// differences of v (0.04 is about 3 % less light, 0.35 about 22 %). No
// threshold scales with the picture size: distances are in pixels of the
// picture handed in.
//
// Everything runs on the calling thread; the caller owns the mask for the
// length of a call and the picture is only read. Nothing is kept between
// calls.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "imgproc/dustmask.h"

namespace pelorin::imgproc {

// v of the pixel with index y*W + x.
using Brightness = std::function<double(uint32_t)>;

// A component's pixel indices (y*W + x), in the order its flood fill took
// them.
using Component = std::span<const uint32_t>;

// How strictly a component is judged: kStrict runs every test; kLenient
// only "runs on" (a dark line continuing beyond a tip); kLenientAcross adds
// "straight across" (a long straight line across the film's travel).
enum VerifyMode : int { kStrict = 0, kLenient = 1, kLenientAcross = 2 };

// Verifies every component of mask (W*H bytes, non-zero set) and clears in
// place those that do not look like defects; it never sets a pixel. Answers
// the number of pixels cleared (callers only ask whether it is >= 1).
//
// Components are found by a stack flood over 8 neighbours and decided in
// the row order of their first pixel; a cleared component is clean picture
// for every later one. Not lenient: every component is kStrict. Lenient:
// kLenient, or kLenientAcross when `extended` (W*H bytes, non-zero where
// hair extension added the pixel) marks at least 40 of the component's
// pixels and at least 30 % of them. A mask or picture (Pix must hold 3*W*H
// samples) of the wrong size answers 0 and changes nothing; an extended
// mask of the wrong size counts as none.
int64_t verifyDustGrown(const RGB& picture, DefectMask& mask, bool lenient,
                        std::optional<std::span<const uint8_t>> extended = std::nullopt);

// Whether a component of mask (its pixels still set) should stay: false
// clears it. v gives the brightness of a pixel index; mask is read as it is
// now (zero = clean picture).
bool looksLikeDefect(const RGB& picture, const DefectMask& mask, Component comp, const Brightness& v, int mode);

// Whether the component is a long straight line across the film's travel
// (the long side of a clearly oblong W x H picture): length L >= 80 and
// L/w >= 6, sides differing by at least 10 % of the long one, the principal
// direction (ux, uy) at least 25 degrees away from the long side, and the
// pixels' root mean square distance from the axis through (mx, my) under
// 1.5 + 0.6 w.
bool acrossTravel(int W, int H, Component comp, double mx, double my, double ux, double uy, double L, double w);

// Whether a dark line runs on beyond a tip of the component: at either end,
// where the picture beside the tip is clearly brighter than the core
// (vCore), most of the pixels just beyond the tip are about as dark as the
// core. (mx, my), (ux, uy), L and w are the component's measures, cMed its
// median contrast. Mask pixels are not sampled.
bool runsOn(const RGB& picture, const DefectMask& mask, Component comp, const Brightness& v, double mx, double my,
            double ux, double uy, double L, double w, double cMed, double vCore);

namespace detail {

// The brightness of picture's pixels, log2(R + G + B + 0.0001) as above.
// The picture must outlive the function.
Brightness pictureBrightness(const RGB& picture);

// Calls fn(component) for every 8-connected component of the set pixels of
// mask (W*H bytes), in the row order of the first pixel. A component is
// collected by a stack flood and listed in the order pixels leave the stack.
// fn may clear pixels of the component it is given.
void forEachComponent(const DefectMask& mask, int W, int H, const std::function<void(Component)>& fn);

// The shape measures of a component in a picture W pixels wide.
struct Shape {
  int64_t n = 0;                            // pixels
  int minX = 0, maxX = 0, minY = 0, maxY = 0;  // bounding box, inclusive
  double mx = 0, my = 0;                    // mean position
  double sxx = 0, syy = 0, sxy = 0;         // central second moments / n
  double lambda1 = 0;                       // larger eigenvalue of [[sxx, sxy], [sxy, syy]]
  double ux = 1, uy = 0;                    // principal direction, unit length
  double L = 0;                             // length: max(4 sqrt(lambda1), bbox diagonal)
  double w = 1;                             // width: max(1, n / L)
  int margin = 3;                           // round(1.5 w) + 3 within [3, 12]
};
Shape shapeOf(int W, Component comp);

// A rectangle of pixels, bounds inclusive.
struct Window {
  int x0 = 0, y0 = 0, x1 = -1, y1 = -1;
};

// The surroundings of a pixel inside a window: the (2m+1)-square box
// centred on it, cut to the window.
struct BoxStats {
  int nb = 0;       // clean pixels in the box
  double mean = 0;  // mean v of those (0 when none)
  double sigma = 0; // texture: see measureWindow
};

// The measurement step of a component over its window (which must lie
// inside the picture). Clean pixels are those whose mask byte is 0. For
// every window pixel s is the mean v of the clean pixels of its 3x3
// neighbourhood cut to the window (0 when none). For each given pixel
// (which must lie inside the window) the box statistics: nb, the clean mean
// of v, and sigma, the smallest standard deviation of s over the clean
// pixels of the four 4x4 quadrants having the pixel as a corner (cut to the
// window) among those with at least 4 clean pixels, or over the whole box
// when none has. Every box sum comes from summed-area tables.
struct WindowStats {
  std::vector<double> v;        // window pixels, row by row
  std::vector<uint8_t> clean;   // 1 where the mask is clear
  std::vector<double> s;        // smoothed brightness
  std::vector<BoxStats> boxes;  // one per given pixel
};
WindowStats measureWindow(const DefectMask& mask, int W, const Brightness& v, Window win, int m,
                          std::span<const uint32_t> pixels);

// looksLikeDefect with its reason: the name of the test that clears the
// component ("faint", "texture", "one-sided", "straight across", "runs
// on"), or empty to keep it.
std::string_view rejection(const RGB& picture, const DefectMask& mask, Component comp, const Brightness& v, int mode);

}  // namespace detail

}  // namespace pelorin::imgproc
