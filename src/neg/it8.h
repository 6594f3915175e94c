// IT8.7/1 colour targets: their reference files, sampling a picture of one
// and fitting a scanner profile from the samples.
//
// A reference file is CGATS text from the target's maker listing the
// measured colour of every patch of a batch. The IT8.7/1 layout has a grid
// of 12 rows (letters A..L) by 22 columns (numbers 1..22), ids "A1".."L22";
// other rows of a file (a grey scale GS0..GS23, for example) keep their own
// ids.
//
// Sample colours are linear RGB normalised by the caller so that clear film
// base reads 1; reference colours are CIE Lab under D50. Errors are
// CIEDE2000.
//
// Everything here is a pure function of its arguments; FitScanProfile runs
// its held-out folds on the process-wide worker pool and waits for them.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imgproc/image.h"
#include "neg/calib.h"

namespace pelorin::neg {

// A parsed reference: a one-line description from the header (may be empty,
// kept as the file's bytes) and the Lab (D50) of every patch under its
// normalised id.
struct IT8Ref {
  std::string Desc;
  std::map<std::string, Vec3> Lab;
};

// A point in normalised picture coordinates: x across the width, y down the
// height, both 0..1 over the picture.
using NormPoint = std::array<double, 2>;

// Reads a CGATS reference text. Throws base::Error with "not a CGATS
// reference file (no BEGIN_DATA_FORMAT)" when no field names were declared,
// or "the reference file has N of the 264 IT8.7/1 grid patches (A1-L22)
// with Lab or XYZ values" when fewer than 100 grid patches have a colour.
// Time is linear in the text's length; a line of 1 MiB or more ends reading
// (what came before it counts).
IT8Ref ParseIT8(std::string_view text);

// An id as a file writes it, normalised: surrounding double quotes removed,
// upper case, and a letter followed by an integer rewritten without leading
// zeros ("a01" -> "A1"); anything else only upper-cased ("Dmin" -> "DMIN").
std::string normIT8ID(std::string_view id);

// The grid id of row r (0..11) and column c (0..21): "A1" for (0, 0),
// "L22" for (11, 21).
std::string IT8ID(int r, int c);

// The per-channel median colour of a 12 x 22 grid of patches whose centres
// the four corners give (patches A1, A22, L22 and L1 in that order, in
// normalised coordinates), under the 264 grid ids. Each patch is read over a
// square window of half-size h = trunc(smaller pitch / 6) pixels, clipped to
// the picture; the value is the upper median. Throws base::Error when h < 1,
// when a corner is not a finite number or when a patch window lies wholly
// outside the picture.
std::map<std::string, Vec3> SampleIT8(const imgproc::RGB& img, const std::array<NormPoint, 4>& corners);

// Fits a scanner profile: shaper, matrix into linear sRGB and its errors,
// from samples under reference ids. Fills every field but Model and
// FromFrame. Throws base::Error "only N patches match the reference" for
// fewer than 24 usable matching ids (a sample that is not finite is not
// usable), or "the profile fit failed (non-finite result)".
ScanProfile FitScanProfile(const std::map<std::string, Vec3>& samples, const IT8Ref& ref);

// The stages of the fit, for its tests.

// Per channel: max((v - black) / (1 - black), 1e-6) ^ gamma.
Vec3 shapeRGB(const Vec3& v, const Vec3& black, const Vec3& gamma);

// The exposure scale s that best brings the luminance of M·rgb(i) to the
// references' Y, weighted toward the dark patches; 1 when it cannot be
// worked out. Runs over all patches.
double bestScale(const std::vector<Vec3>& rgb, const std::vector<Vec3>& lab, const Mat3& M);

// A matrix (rows summing to 1) and scale fitted by minimising the summed
// CIEDE2000 over the patches the predicate does not leave out. Without a
// start the search starts from a weighted least-squares matrix.
struct ScanMatrix {
  Mat3 M{};
  double S = 1;
};
ScanMatrix fitScanMatrixOut(const std::vector<Vec3>& rgb, const std::vector<Vec3>& lab,
                            const std::function<bool(size_t)>& leaveOut, const std::optional<Mat3>& start);
// The same leaving out index skip (-1 for none).
ScanMatrix fitScanMatrix(const std::vector<Vec3>& rgb, const std::vector<Vec3>& lab, int skip,
                         const std::optional<Mat3>& start);

// The shaper search: Black and Gamma per channel, the refitted matrix and
// scale, the shaped samples, and whether the shaper is kept (it must lower
// the mean error by at least 0.2; otherwise the inputs come back).
struct Shaper {
  std::vector<Vec3> Shaped;
  Vec3 Black{};
  Vec3 Gamma{1, 1, 1};
  Mat3 M{};
  double S = 1;
  bool Kept = false;
};
Shaper fitShaper(const std::vector<Vec3>& rgb, const std::vector<Vec3>& lab, double s, const Mat3& M);
// Whether the shaper search may try this black and gamma at all: black in
// [-0.06, 0.1] and gamma in [0.6, 1.6] in every channel.
bool shaperTrialAllowed(const Vec3& black, const Vec3& gamma);

// Nelder-Mead minimisation of f from x0 with the given initial step, for at
// most `iterations` rounds. Points whose value is NaN count as worse than
// any number.
std::vector<double> nelderMead(const std::function<double(const std::vector<double>&)>& f, std::vector<double> x0,
                               int iterations, double step);

}  // namespace pelorin::neg
