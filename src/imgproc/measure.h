// Measurements of a linear picture of film (a strip or one frame): the skew
// angle of the frame edges, the colour of the clear film base, the exposed
// frame's rectangle, per-channel density percentiles against the base and a
// sharpness score.
//
// Every function here is a pure function of its arguments: it keeps no
// state, never changes the picture and may run on any number of threads at
// once. The picture is only read, so the caller keeps ownership; nothing
// returned refers to it. Measurements other than FocusScore work on a
// reduced working copy (FitLongEdge) and return rectangles normalised to the
// picture, so they hold for the full-size picture too.
//
// Base colour: three floats of linear transmission of the clear base, red,
// green, blue; (1, 1, 1) stands for an unknown base. The base-relative
// density of a sample v in channel c is
//   d = -log10(max(v / max(base_c, 1e-6), 1e-5)),
// 0 at the base and positive where the film passes less light.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "imgproc/image.h"

namespace pelorin::imgproc {

using BaseColor = std::array<float, 3>;

// Long edges of the working copies, in pixels.
inline constexpr int kAngleEdge = 720;
inline constexpr int kMeasureEdge = 600;  // base, frame, crop guard, holder level
inline constexpr int kFilmAreaEdge = 500;
inline constexpr int kLevelsEdge = 800;

struct AngleResult {
  double angle = 0;       // degrees; content turned clockwise by phi gives about -phi
  double confidence = 0;  // 0..1
};

// The skew of the picture's straight edges, searched within [-maxAngle,
// maxAngle] in 0.25 degree steps and refined in 0.02 degree steps. (0, 0)
// when the picture has too few edges (uniform, tiny) or maxAngle is negative
// or not finite.
AngleResult DetectAngle(const RGB& img, double maxAngle);

// The film base colour: the median of the brighter half of the brightest 5
// per cent of the pixels whose samples all lie strictly inside (1e-5, 0.98).
// With colour set, a clearly orange group among them is preferred (the mask
// of colour negative film). (1, 1, 1) when no pixel qualifies.
BaseColor DetectBase(const RGB& img, bool colour);

struct FrameResult {
  bool found = false;
  Rect rect;  // all zero when not found
};

// The rectangle of exposed film on a strip, drawn in by 0.8 per cent of the
// working copy's width on every side.
FrameResult DetectFrame(const RGB& img, const BaseColor& base);

struct LevelsResult {
  std::array<float, 3> low{};   // base-relative densities
  std::array<float, 3> high{};
};

// Per channel, the density at index trunc((N-1)*lowFrac) and
// trunc((N-1)*highFrac) of the N sorted densities of the 800-pixel working
// copy. Non-finite densities sort first. A picture without pixels gives
// zeros.
LevelsResult DensityLevels(const RGB& img, const BaseColor& base, double lowFrac, double highFrac);

// Sharpness of a region of the full picture: 1000 x the variance of the
// 4-neighbour Laplacian of green divided by max(mean green^2, 1e-4). A full
// region stands for the central square (0.3, 0.3, 0.4, 0.4). 0 when the
// region holds no pixel at least one pixel inside the border.
double FocusScore(const RGB& img, const Rect& region);

// ln(max(0.25 R + 0.5 G + 0.25 B, 1e-5)) of every pixel, row by row; NaN
// where a sample is NaN.
std::vector<float> luminanceLog(const RGB& img);

// The range [first, end) of profile p that starts and ends with a solid band
// of n entries at or above t (or runs to the profile's end). An all-above
// profile gives (0, size), an all-below one (size, size).
std::pair<int, int> trimEdges(const std::vector<double>& p, int n, double t);

namespace detail {

// Base-relative density -log10(v / base), the ratio floored at 1e-5; the
// base is floored (at 1e-6) by the caller.
inline double density(float v, double base) { return -std::log10(std::max(static_cast<double>(v) / base, 0.00001)); }
// The picture reduced by FitLongEdge(edge) when a side exceeds edge, else the
// picture itself (not copied). The result lives as long as this object and,
// when not resized, as long as the picture.
class WorkCopy {
 public:
  WorkCopy(const RGB& img, int edge);
  const RGB& operator*() const { return *pic_; }
  const RGB* operator->() const { return pic_; }

 private:
  RGBPtr hold_;
  const RGB* pic_;
};

// Order for sorting samples that may hold NaN: NaN first, then ascending. A
// strict weak order, so sorting never misbehaves on bad samples.
struct LessNaNFirst {
  bool operator()(double a, double b) const { return a < b || (a != a && b == b); }
};
inline constexpr LessNaNFirst lessNaNFirst{};
// Grows 8-connected regions of a w x h grid (index y * w + x) from the
// indices on stack: pops an index and pushes every neighbour inside the grid
// for which take(j) answers true; take marks what it takes, so no index is
// pushed twice. Returns when the stack is empty. Stack entries of type S
// must hold every index of the grid.
template <class S, class Take>
void grow8(std::vector<S>& stack, size_t w, size_t h, Take take) {
  while (!stack.empty()) {
    const size_t i = stack.back();
    stack.pop_back();
    const size_t x = i % w, y = i / w;
    for (size_t ny = y > 0 ? y - 1 : 0; ny <= std::min(y + 1, h - 1); ++ny) {
      for (size_t nx = x > 0 ? x - 1 : 0; nx <= std::min(x + 1, w - 1); ++nx) {
        const size_t j = ny * w + nx;
        if (take(j)) stack.push_back(static_cast<S>(j));
      }
    }
  }
}

}  // namespace detail

}  // namespace pelorin::imgproc
