// Frame segmentation: the frame network labels every pixel of a small copy
// of a picture of film as dark, light, rebate (the unexposed film edge),
// picture or neighbour (the next frame). The automatic analysis reads the
// picture's rectangle, the film-base colour of the rebate, a guard for slide
// crops against the dark mount, and the tilt of the picture's edges.
//
// The grid: the long side is 256 pixels, the short side the proportional
// length rounded to a multiple of the network's alignment. Positions are in
// grid pixels; rectangles are fractions of the grid and so of the
// segmented picture.
//
// Nothing reports an error: a missing network, a failed inference or a
// result that fails its tests is "no result" (std::nullopt), and callers
// fall back to their other detectors. A FrameSeg is a plain value; its
// readers are const and may run on any number of threads at once.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "imgproc/compute.h"
#include "imgproc/image.h"

namespace pelorin::imgproc {

// The classes, in the order of the network's output planes.
enum SegClass : uint8_t { kSegDark = 0, kSegLight = 1, kSegRebate = 2, kSegPicture = 3, kSegNeighbour = 4 };
inline constexpr int kSegClasses = 5;
inline constexpr int kSegLong = 256;  // grid pixels along the long side

struct SegTilt {
  double tilt = 0;  // degrees
  double low = 0;   // the smallest edge angle that went into it
  double high = 0;  // the largest
};

struct FrameSeg {
  int W = 0, H = 0;            // the grid
  std::vector<float> Prob;     // 5 planes of W*H softmax probabilities, class after class
  std::vector<uint8_t> Class;  // W*H: the most probable class, the lowest on ties
  RGBPtr small;                // the W x H linear picture the network saw

  // The picture's rectangle: the largest 4-connected "picture" region (the
  // first in row order on ties) of at least W*H/25 pixels, its half-maximum
  // column and row spans (at least 8 each, filled to 80 %), edges refined to
  // the 0.5 crossings of the picture probability, inset by 0.003 and
  // clamped to the unit square. None when a test fails.
  std::optional<Rect> Picture() const;
  // The film base: per channel the 60th percentile (index count * 6 / 10)
  // of the small picture over the rebate pixels of probability >= 0.85;
  // none with fewer than max(40, W*H/400) of them.
  std::optional<std::array<float, 3>> RebateBase() const;
  // A slide crop guarded against the dark mount: each side keeps the
  // picture rectangle's edge when the strip of grid outside it has fewer
  // than 8 pixels or is at least 70 % darker than 1/12 of the median Rec.709
  // luminance inside the picture; otherwise it moves out to the crop's edge
  // when that lies further out. The crop unchanged when no grid pixel lies
  // inside the picture rectangle.
  Rect GuardSlide(const Rect& picture, const Rect& crop) const;
  // The tilt of the picture's edges: the middle third of each edge not
  // within 3 % of the grid's border, more than 7 points each, the median
  // slope of point pairs at least a third of the count apart; none unless
  // two edges agree within 1 degree.
  std::optional<SegTilt> EdgeTilt() const;

  // The probability of class c at grid pixel (x, y); 0 outside the grid.
  float P(int c, int x, int y) const;
};

// The grid for a w x h picture and a network alignment a (values below 1
// count as 1): the long side 256, the short side a * round(short * 256 /
// long / a) (halves away from zero), at least a. Width 256 when w >= h.
std::pair<int, int> segGrid(int w, int h, int64_t align);

// Segments picture (film transmission, any size) with model, which must
// take 3 planes and answer 5 at the grid size. None when the picture has no
// pixels, Pix does not hold 3*W*H samples, or the inference fails or
// answers the wrong length.
std::optional<FrameSeg> SegmentFrame(const RGB& picture, Model& model);

namespace detail {

// The probabilities and classes from the network's output planes (5 * W*H
// logits), the softmax taken in place.
void segFromLogits(FrameSeg& seg, std::vector<float> logits);

// The edge search of Picture on a probability plane: lines from + L/5 to
// to - L/5 (L = to - from, whole-number division), on each the first 0.5
// crossing between positions j and j + 1 for j from p - 4 to p + 3; p with
// fewer than 3 crossings, else the median crossing. at(line, pos) reads the
// plane (0 outside the grid).
double edgeSearch(int p, int from, int to, const std::function<float(int line, int pos)>& at);

}  // namespace detail

}  // namespace pelorin::imgproc
