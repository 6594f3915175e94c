// Taking-lens correction: the lens map and the resampling through it.
//
// LensMap holds one lens's distortion, lateral colour (TCA) and vignetting
// coefficients, where the output picture sits relative to the lens axis (the
// gate) and a zoom S that hides empty corners. Map turns a point of the
// output picture into one source position per colour channel and a
// brightness gain; RemapLens resamples a picture through it, and
// RotateCropLens / WarpHomographyLens apply the lens correction together
// with RGB::RotateCrop's turn-and-crop or RGB::WarpHomography's keystone in
// a single resampling.
//
// Coordinates:
// - Output positions handed to Map and the positions it returns are
//   fractions of the output picture: 0 at the left/top edge, 1 at the
//   right/bottom edge (pixel x's centre is (x + 0.5) / W).
// - Model units are the units the coefficients were fitted in. The
//   distortion models and their coefficients are those of the public
//   Lensfun database; with a lens calibrated on a 3:2 frame of the same crop
//   factor, half the frame's short side is 1, so HW = 1.5 and HH = 1.
//
// Exactness: the GPU renderer and the browser's preview shader evaluate the
// same formulas, so every expression in lens.cpp keeps its order of
// operations and its parenthesisation on purpose. Do not "simplify" them
// (the build also turns off multiply-add contraction for this reason).
//
// Threads: a LensMap is plain data. Map, Folds, Undistort and the
// resampling operations only read it and may run on any number of threads
// at once; FitScale writes S and temporarily the gate, so nothing else may
// use the same map while it runs.
#pragma once

#include <array>
#include <functional>

#include "imgproc/image.h"
#include "imgproc/warp.h"

namespace pelorin::imgproc {

// Values of LensMap::Model: the distortion models of the Lensfun database.
// Any other value means no distortion.
enum LensModel : int {
  LensNone = 0,
  LensPoly3 = 1,   // rd = ru * (A*ru^2 + 1 - A)                (Lensfun poly3, k1 = A)
  LensPoly5 = 2,   // rd = ru * (1 + A*ru^2 + B*ru^4)           (Lensfun poly5, k1, k2)
  LensPTLens = 3,  // rd = ru * (A*ru^3 + B*ru^2 + C*ru + 1 - A - B - C)  (Lensfun ptlens a, b, c)
};

// A position in output fractions (Map) or in model units (Undistort).
struct LensPoint {
  double X = 0;
  double Y = 0;
  bool operator==(const LensPoint&) const = default;
};

// What Map gives for one output position: the source position of the red,
// green and blue channel (in that order, output fractions) and the
// brightness factor to apply to the sampled values.
struct LensSample {
  std::array<LensPoint, 3> Pos;
  double Gain = 1;
};

// The radius of a map position (x, y) in model units, as LensMap::Map and
// the vectorised remap take it: sqrt(x*x + y*y), the square root of the
// rounded sum of rounded squares, where the larger of |x| and |y| lies in
// [kLensRadiusMin, kLensRadiusMax]; std::hypot elsewhere (infinite or NaN
// coordinates, squares that could lose range). Within 2 ulp of the exact
// radius, as hypot is within 1; a square root instruction per lane instead
// of a library call per pixel.
inline constexpr double kLensRadiusMin = 0x1p-500;
inline constexpr double kLensRadiusMax = 0x1p500;
double LensRadius(double x, double y);

// The placement of the output picture relative to the lens axis.
struct LensGate {
  double CU = 0.5;  // axis position as a fraction of the output width
  double CV = 0.5;  // axis position as a fraction of the output height
  double SU = 2;    // an output offset (u - CU) of 1/SU reaches the frame's edge
  double SV = 2;    // the same for heights
  bool operator==(const LensGate&) const = default;
};

// One lens correction. Fields are public and set by the caller (the lens
// correction of the converter fills them from the lens database and the
// recipe); only FitScale writes to a map.
struct LensMap {
  double HW = 0;  // half the full frame's width, in model units
  double HH = 0;  // half the full frame's height, in model units

  // The gate. When SU or SV is 0 the output is the whole frame and
  // (0.5, 0.5, 2, 2) is used instead of all four.
  double CU = 0;
  double CV = 0;
  double SU = 0;
  double SV = 0;

  // Zoom: output offsets are multiplied by S before the distortion. 1 is
  // none; below 1 enlarges the picture (FitScale picks it).
  double S = 1;

  int Model = LensNone;  // a LensModel value
  double A = 0;          // poly3 k1, poly5 k1, ptlens a
  double B = 0;          // poly5 k2, ptlens b
  double C = 0;          // ptlens c

  // An extra distortion term set by hand: the distortion ratio is
  // multiplied by m*(M*r^2) + (1 - M) with m = MS, or 1 when MS is 0.
  // M = 0 turns it off.
  double M = 0;
  double MS = 0;

  // Lateral chromatic aberration relative to green, as a function of the
  // distorted radius rd: red ratio TCA[0] + TCA[1]*rd + TCA[2]*rd^2, blue
  // the same with TCA[3..5] (Lensfun's poly3 TCA is vr, cr, br; its linear
  // model is kr, 0, 0).
  bool UseTCA = false;
  std::array<double, 6> TCA{};

  // Vignetting: P = 1 + Vig[0]*t^2 + Vig[1]*t^4 + Vig[2]*t^6 with
  // t = (distorted radius, at most the half-diagonal) * VigRatio; the gain is
  // P^VigExp where P > 0.05, else 1. VigExp = -1 removes the vignetting
  // Lensfun's "pa" model describes; other values weaken or strengthen it.
  bool UseVig = false;
  std::array<double, 3> Vig{};
  double VigRatio = 0;  // model units -> vignetting-profile radius
  double VigExp = 0;

  // The gate in use: (CU, CV, SU, SV), or (0.5, 0.5, 2, 2) when SU or SV is
  // 0.
  LensGate Gate() const;

  // Ratio of distorted to undistorted radius at radius r (model units).
  double distRatio(double r) const;

  // r, limited to the half-diagonal hypot(HW, HH) when that is above 0.
  double vigRadius(double r) const;

  // The source positions of the three channels and the gain for output
  // position (u, v), all in output fractions.
  LensSample Map(double u, double v) const;

  // True when the distorted radius is not strictly increasing on 200 even
  // steps out to 1.02 times the half-diagonal: such coefficients fold the
  // picture over itself and must not be used.
  bool Folds() const;

  // Sets S to the largest zoom (between 0.5 and 1, found by 30 bisections)
  // at which every border sample of the whole frame, for every channel,
  // maps inside the frame within 0.0001; 1 when S = 1 already does, 0.5
  // when nothing does. The gate fields are left as they were.
  void FitScale();

  // The undistorted offset from the axis, in model units, of output
  // position (u, v) (S is not applied): the inverse of the distortion by
  // bracketing and false position (Illinois). When no radius up to 4 times
  // the distorted one inverts it, the distorted offset itself.
  LensPoint Undistort(double u, double v) const;
};

// Maps a position in output pixels to the matching position in source
// pixels.
using LensGeometry = std::function<std::array<double, 2>(double px, double py)>;

// One channel c (0 red, 1 green, 2 blue) of RGB::Bilinear at (x, y) in
// pixel units. Positions outside the picture take the edge; infinite and
// NaN positions (degenerate lens maps or homographies give them) land on
// the edge too, NaN counting as 0. A picture without pixels gives 0.
float bilinearC(const RGB& src, int c, double x, double y);

// A new w x h picture, without infrared plane, that takes each channel of
// output pixel (x, y) from src at geometry(Xj*w, Yj*h), (Xj, Yj) being that
// channel's position from lens.Map((x + 0.5)/w, (y + 0.5)/h), times the
// gain. Rows run in parallel (ParallelRows); geometry is called from
// several threads at once and must not keep state.
RGBPtr RemapLens(const RGB& src, int w, int h, const LensGeometry& geometry, const LensMap& lens);

// RGB::RotateCrop with lens correction, in one resampling. Without a lens
// (nullptr) it is exactly src.RotateCrop({X, Y, W, H}, angle, outW).
// Otherwise the crop (X, Y, W, H in fractions of the picture turned by
// angle degrees, clockwise as displayed) is scaled to outW pixels wide (0 =
// its own size) and every output pixel is resampled through the lens, even
// with no turn: unlike RotateCrop there is no copying shortcut. The
// samples are RemapLens's through the turned crop within a stated bound
// (positions within 2^-20 pixels, the gain in float: detail::LensTurnedCrop
// in warprows.h).
RGBPtr RotateCropLens(const RGB& src, int outW, const LensMap* lens, double angle, double X, double Y,
                      double W, double H);

// RGB::WarpHomography with lens correction, in one resampling. Without a
// lens (nullptr) it is exactly src.WarpHomography(w, h, m).
RGBPtr WarpHomographyLens(const RGB& src, int w, int h, const LensMap* lens, const Homography& m);

// The two above row by row (RowSampler, warp.h): SampleRows of these gives
// exactly their pictures. src and lens must outlive the sampler.
RowSampler RotateCropLensRows(const RGB& src, int outW, const LensMap* lens, double angle, double X, double Y,
                              double W, double H);
RowSampler WarpHomographyLensRows(const RGB& src, int w, int h, const LensMap* lens, const Homography& m);

}  // namespace pelorin::imgproc
