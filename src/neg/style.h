// Learned tone styles: three tone curves (red, green, blue; 33 knots each on
// the display-encoded sRGB scale) learned from one example pair, and their
// application to a rendered picture.
//
// Learning takes our own linear-light render of a frame and a picture the
// user made from it in another editor (cropped, scaled, mirrored left to
// right and saved at any size; display-encoded values in [0, 1], not
// linearised). It aligns the two by normalised cross-correlation of edge maps
// (a coarse search at a 120-pixel long edge, a fine one at 480), samples
// colour pairs over the overlap, fits the curves by per-bin medians and
// reports how well they explain the edit in CIE 1976 delta E (D65 Lab of the
// display-encoded colours).
//
// Applying maps a linear picture through the curves on a blurred base and
// keeps the fine detail scaled by the curve's local slope, so flat areas get
// the plain curve and edges stay sharp.
//
// Everything here is a pure function of its arguments. LearnStyle runs on the
// calling thread; ApplyStyle spreads its per-sample passes and its blur over
// ParallelRows bands, and its result does not depend on the number of
// processors. No locks: any number of calls
// may run at once. Input pictures are never changed, except the picture
// ApplyStyle is given, which it overwrites.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "imgproc/image.h"
#include "neg/calib.h"

namespace pelorin::neg {

// Learns a style from ours (a linear-light render of the frame) and edit (the
// user's picture, display-encoded). The result has an empty ID and Name,
// Strength 1 and a Fit. Throws base::Error with one of three texts meant for
// the user: "the edit is not a crop of this frame", "the edit doesn't match
// this frame (pick the edit of this picture)" or "too little of the edit
// overlaps the frame". A null picture counts as an empty one. Both pictures
// must be owned by shared pointers (they are only read).
Style LearnStyle(const imgproc::RGBPtr& ours, const imgproc::RGBPtr& edit);

// Writes the styled picture into pic and returns pic. pic is returned
// untouched when it is null or the style has no effective table (style null
// or Strength <= 0). pic holds linear light; the result does too.
imgproc::RGBPtr ApplyStyle(imgproc::RGBPtr pic, const Style* style);

// The curves mixed with the identity by strength: 99 values (red, green,
// blue; knot i at i/32), value = x + (Curves[c][i] - x) * min(1, Strength)
// with x = i/32. None when style is null or Strength is not above 0.
std::optional<std::array<float, 99>> table(const Style* style);

// ---- Steps of learning and applying, exposed for tests. ----

// Where the edit lies in our render: an edit pixel position (ex, ey), after
// mirroring when Flipped, lands at (Scale*ex + X, Scale*ey + Y) in our
// pixels. Match is the alignment score; Cover the share of our area the edit
// covers.
struct alignment {
  bool Flipped = false;
  double Scale = 0;  // our pixels per edit pixel
  double X = 0;
  double Y = 0;
  double Match = 0;
  double Cover = 0;
};

// The colour pairs learning fits on, three lists of equal length filled
// together: our colour (display-encoded), the edit's colour (as stored in
// the edit) and whether the sample lies in the left half of the edit.
struct styleSamples {
  std::vector<std::array<float, 3>> Ours;
  std::vector<std::array<float, 3>> Edit;
  std::vector<bool> Left;
};

// Fewer samples than this refuse learning.
inline constexpr size_t kMinStyleSamples = 2000;

// The coarse-to-fine alignment search; throws the first two texts of
// LearnStyle.
alignment alignRef(const imgproc::RGBPtr& ours, const imgproc::RGBPtr& edit);

// The colour pairs of the overlap of ours and edit under a (steps 2 to 5 of
// learning: the edit reduced to 600 pixels, both sides box-blurred, a margin
// of 1/50 plus 2 pixels, rows then columns).
styleSamples sampleStyle(const imgproc::RGBPtr& ours, const imgproc::RGBPtr& edit, const alignment& a);

// The style from the samples: curves over all samples, Before/After, and the
// held-out error of curves fitted on one half and measured on the other.
// Throws "too little of the edit overlaps the frame" below kMinStyleSamples.
Style fitStyle(const styleSamples& s, const alignment& a);

// The centred log-gradient edge map of pic (W*H floats, row-major), of the
// picture mirrored left to right when mirror is set. The one-pixel border is
// 0 before the mean of all W*H entries is subtracted from every entry.
std::vector<float> edges(const imgproc::RGB& pic, bool mirror);

// Normalised cross-correlation of a zero-mean template (w x h) against the
// map (row length mapWidth) with the template's top left at (x, y). -1 when
// the map window or the template has no variance. The window must lie inside
// the map.
double ncc(const std::vector<float>& map, int mapWidth, const std::vector<float>& tmpl, int w, int h, int x,
           int y);

// Bilinear sample of pic at (x, y) in pixel units, pixel centres at
// half-integers, indices clamped to the picture (which must not be empty).
std::array<float, 3> sampleRGB(const imgproc::RGB& pic, double x, double y);

// A separable box mean of width 2r+1 with edge replication, as a new
// picture; pic itself when r < 1. pic is not changed.
imgproc::RGBPtr blurRGB(const imgproc::RGBPtr& pic, int r);

// Per-channel curves (33 knots each) from the samples whose mask entry is
// set: per-bin upper medians of the edit's value over 32 bins of ours
// (bins of fewer than 30 values ignored), made non-decreasing, smoothed
// 1-2-1, interpolated and extrapolated with end slopes in [0, 3], clamped to
// [0, 1] and made non-decreasing again. A channel with fewer than two knots
// gets the identity.
std::array<std::array<float, 33>, 3> fitCurves(const std::vector<std::array<float, 3>>& ours,
                                               const std::vector<std::array<float, 3>>& edit,
                                               const std::vector<bool>& mask);

// Piecewise-linear interpolation through (xs, ys) (at least two knots, xs
// ascending), continued beyond the ends with the end segment's slope clamped
// to [0, 3].
double interpExtrap(const std::vector<double>& xs, const std::vector<double>& ys, double x);

// Mean CIE 1976 delta E (labOfSRGB) between our colours, through curves when
// given, and the edit's, over the samples whose mask entry is set; the sum is
// divided by 1 when fewer than two samples count.
double meanDE(const std::vector<std::array<float, 3>>& ours, const std::vector<std::array<float, 3>>& edit,
              const std::vector<bool>& mask, const std::array<std::array<float, 33>, 3>* curves);

// CIE L*a*b* (D65 white) of a display-encoded sRGB colour.
std::array<double, 3> labOfSRGB(double r, double g, double b);

// The radius of ApplyStyle's base blur for a w x h picture: max(w, h)/1000
// rounded half away from zero, at least 1.
int styleRadius(int w, int h);

}  // namespace pelorin::neg
