// Finding colour targets in a picture of a frame: IT8.7/1 charts (22 x 12
// patches), 24-patch ColorChecker charts (6 x 4), grey scales, 9-patch
// colour bars and, when none of these is there, one large grey card.
//
// The search works on a copy of at most 1000 pixels on the long edge: it
// marks locally flat pixels, groups them into patch-sized blobs, finds the
// regular lattices the blobs form, and asks of each lattice which kind of
// target it is, by shape and then by colour.
//
// Geometry inside the search is in pixels of the working copy (pixel (x, y)
// covers [x, x+1) x [y, y+1)); everything that leaves it in a Target is
// normalised to the unit square (x / W, y / H), so it applies to the
// full-size picture as well. Colours are the picture's linear values.
//
// Every function here is pure and reports no errors: a failed test finds
// no target. The pictures passed in are only read.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "imgproc/image.h"
#include "neg/calib.h"
#include "neg/it8.h"

namespace pelorin::neg {

// A colour target found in a picture.
//
// Corners by kind: "it8": the centres of the patches the reference calls
// A1, A22, L22 and L1; "colorchecker": the chart's outer corners at the
// reference's patches (column, row) (0, 0), (5, 0), (5, 3), (0, 3);
// "grayscale": the centres of the first and last step, then (0, 0) twice;
// "colorbar": the centres of the first and ninth step, then (0, 0) twice;
// "graycard": the bounding box's top-left, top-right, bottom-right and
// bottom-left.
struct Target {
  std::string Kind;  // "it8", "colorchecker", "grayscale", "colorbar" or "graycard"
  std::array<NormPoint, 4> Corners{};
  std::vector<std::array<NormPoint, 4>> Alts;  // "it8": every candidate corner set, Corners first
  double Fit = 0;                              // chart and bar: R² of the colour fit; card: fill ratio
  int Cells = 0;                               // patches found in the lattice; 0 for a card
  std::vector<Vec3> Steps;                     // strips: every step's median colour; card: one colour
  std::vector<NormPoint> Positions;            // strips: every step's centre
};

// The targets of a linear picture, in the order of their lattices (the
// raster order of each lattice's first patch), or the one grey card, or
// nothing.
std::vector<Target> FindTargets(const imgproc::RGB& img);

// The per-channel upper median of the (2r + 1)² window centred on the pixel
// whose column and row are x and y truncated toward zero, clipped to the
// picture (NaN samples sort first). None when no pixel of the window lies
// in the picture.
std::optional<Vec3> patchMedian(const imgproc::RGB& img, int r, double x, double y);

// ---------------------------------------------------------------------------
// The stages, for their tests.

struct Vec2 {
  double x = 0, y = 0;
};

// One flat patch-sized region: centre (mean pixel + 0.5), pixel count and
// bounding-box size.
struct Blob {
  double x = 0, y = 0;
  int64_t area = 0;
  int bw = 0, bh = 0;
};

// A blob placed at lattice coordinates (i, j).
struct Cell {
  Blob b;
  int i = 0, j = 0;
};

// Cells on a regular grid: the centre of cell (i, j) is o + i·u + j·v.
// i0, j0 are the smallest coordinates, ni, nj the extents; pitchMin the
// shorter step in pixels.
struct Lattice {
  std::vector<Cell> cells;
  Vec2 o, u, v;
  int i0 = 0, j0 = 0, ni = 0, nj = 0;
  double pitchMin = 0;

  Vec2 at(double i, double j) const { return {o.x + i * u.x + j * v.x, o.y + i * u.y + j * v.y}; }
};

// One way a reference grid of nr x nc positions lies on a lattice of that
// shape: reference position (a, b) to lattice coordinates (i, j).
struct GridMap {
  int nr = 0, nc = 0;
  bool flipA = false, flipB = false;
  bool swap = false;  // the lattice is nc x nr: a runs along j
  int i0 = 0, j0 = 0;

  std::pair<double, double> operator()(int a, int b) const;
};

// The mean of each channel over the 3 x 3 neighbourhood inside the picture
// (4 neighbours at a corner, 6 along an edge, 9 inside). pix holds W*H*3
// samples.
std::vector<float> boxBlur3(const std::vector<float>& pix, int W, int H);

// The flat mask of a working copy (one flag per pixel, rows top to bottom):
// log picture, two blurs, gradient, threshold max(2 * 30th percentile,
// 0.08), and flat where the gradient is below it at the pixel and its four
// neighbours, 2 pixels in from every edge.
std::vector<uint8_t> flatMask(const imgproc::RGB& work);

// One 4-connected region of flat pixels: pixel count, coordinate sums,
// bounding box, and whether it reaches within 3 pixels of an edge.
struct FlatRegion {
  int64_t n = 0, sx = 0, sy = 0;
  int minX = 0, maxX = 0, minY = 0, maxY = 0;
  bool border = false;
};
// Every region in the raster order of its first pixel: the 4-connected
// components of the mask (neighbours left and right within the row, above
// and below).
std::vector<FlatRegion> flatRegions(const std::vector<uint8_t>& mask, int W, int H);

// 4-connected flat regions as blobs, those of patch size and shape only, in
// the raster order of each region's first pixel.
std::vector<Blob> components(const std::vector<uint8_t>& mask, int W, int H);

// The regular arrangements of blobs, trimmed and fitted, in the order their
// groups were started.
std::vector<Lattice> lattices(const std::vector<Blob>& blobs);

// Cuts mostly empty edge lines off a lattice.
void trim(Lattice& l);
// Least-squares plane fit of the cell centres (sets o, u, v, pitchMin);
// false when singular or the pitch is 3 pixels or less.
bool fit(Lattice& l);
// The same for a lattice of one line.
bool fit1D(Lattice& l);
// Every wi x wj and wj x wi sub-window with at least 6 cells and a good
// plane fit, most cells first, those under 0.75 of the best dropped.
std::vector<Lattice> windows(const Lattice& l, int wi, int wj);
// The four orientations of an nr x nc reference grid on the lattice, in the
// order (no flip, no flip), (flip, flip), (flip, no flip), (no flip, flip).
std::array<GridMap, 4> orientations(const Lattice& l, int nr, int nc);
// The target a lattice is, if any. W and H are the working copy's size.
std::optional<Target> classify(const imgproc::RGB& work, const Lattice& l);

// ---------------------------------------------------------------------------
// Candidate tests by colour.

// A 6 x 4 or 4 x 6 lattice as a ColorChecker chart.
std::optional<Target> classifyChecker(const imgproc::RGB& work, const Lattice& l);
// One tested chart orientation: the residual sum of squares of its colour
// fit, R², and the orientation's index in `orientations`.
struct ChartFit {
  double sse = 0, r2 = 0;
  int orientation = 0;
};
// The orientation that identifies a chart: the smallest sse (ties keep
// their order), when its R² is at least 0.8 and it is clearly better than
// the runner-up (sse at most 0.7 of the second's); none otherwise.
std::optional<ChartFit> chooseChartFit(std::vector<ChartFit> fits);
// A one-line lattice as a grey scale or a colour bar.
std::optional<Target> classifyStrip(const imgproc::RGB& work, const Lattice& l);
// The median colour and normalised centre of every position of a one-line
// lattice, found or not. None when a window falls outside the picture.
struct StripSamples {
  std::vector<Vec3> colours;
  std::vector<NormPoint> positions;
};
std::optional<StripSamples> stripSamples(const imgproc::RGB& work, const Lattice& l);
// Least squares Y ≈ X·M (X rows of 4, Y rows of 3, as many rows each) with
// 1e-9 on the normal matrix's diagonal: the residual and total sums of
// squares over all channels.
std::pair<double, double> affineFitSSE(const std::vector<std::array<double, 4>>& X, const std::vector<Vec3>& Y);
// How neutral a row of log colours is: the mean over red and blue of the
// squared correlation with green; 0 when a channel does not vary.
double neutralFit(const std::vector<Vec3>& logSteps);

// An "it8" target sampled at each of its corner sets (Corners alone when it
// has no Alts); the sets that sample without error with their samples, in
// order.
std::pair<std::vector<std::map<std::string, Vec3>>, std::vector<std::array<NormPoint, 4>>> SampleIT8Alts(
    const imgproc::RGB& img, const Target& t);
// The mean squared residual of a linear 3x3 fit from the samples to the
// reference in linear sRGB over the shared ids; +inf below 10 shared ids or
// for a singular fit. Lower is better. Samples that are not finite are not
// shared.
double quickFit(const std::map<std::string, Vec3>& samples, const IT8Ref& ref);
inline double QuickFitIT8(const std::map<std::string, Vec3>& samples, const IT8Ref& ref) {
  return quickFit(samples, ref);
}

}  // namespace pelorin::neg
