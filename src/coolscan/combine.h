// Combining several scans of one frame: sub-pixel registration of passes
// and their average, the merge of a normal and a long exposure into one
// 16-bit image, and the interleave of two scans half a line apart into an
// image of twice the resolution.
//
// Every function here is pure: it reads the images it is given and returns
// a new one; none keeps a reference. Safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "coolscan/scanner.h"

namespace pelorin::coolscan {

// The displacement of one image against a reference, in pixels: sampling
// the image at (x + DX, y + DY) gives what the reference shows at (x, y).
struct Shift {
  double DX = 0;  // across (columns)
  double DY = 0;  // along the strip (rows)
  bool operator==(const Shift&) const = default;
};

// A scan made by the caller (single or multi-pass); throws on failure.
using ScanFunc = std::function<Image(const Request&)>;

// ---- Registration and averaging ----

// The profile of log-green, ln(G + 1), summed per column (across) or per
// row, as its central difference; both end entries are 0.
std::vector<double> profile(const Image& img, bool across);
// The sub-pixel shift of profile b against profile a searched within ±r
// by normalised correlation, refined by a parabola through the best score
// and its neighbours. Profiles of different length are compared over the
// common length. 0 when the profile is shorter than 4r, r < 1 or no
// candidate correlates at all.
double profileShift(std::span<const double> a, std::span<const double> b, int r);
// Bilinear sample of channel c of an interleaved plane (sample of pixel
// (u, v) at stride*(u + W*v) + c) at (x + dx, y + dy), edges repeated.
double sampleShift(std::span<const uint16_t> samples, int W, int H, int stride, int c, double x, double y, double dx,
                   double dy);
// The shift of other against reference searched within ±range pixels.
Shift Register(const Image& reference, const Image& other, int range);
// The images resampled by their shifts and averaged. The first image fixes
// the size and bits; images of another size are left out (the divisor
// counts the images actually added); a missing shift counts as zero.
Image AverageShifted(const std::vector<Image>& images, const std::vector<Shift>& shifts);
// Registers every image against the first (range 8) and averages them.
std::pair<Image, std::vector<Shift>> Average(const std::vector<Image>& images);

// ---- HDR bracketing ----

// Scans with the request, then, when stops (clamped to 0..4, non-finite as
// 0) lengthen at least one exposure by more than 5 %, again without
// infrared and with the long exposures, and merges the two.
Image Bracket(const ScanFunc& scan, double stops, const Request& request);
// One 16-bit image of a normal and a long exposure of the same frame.
// Throws "merge exposures: %dx%d and %dx%d" for images of different size.
Image MergeExposures(const Image& base, const Image& lng);
// The ratio of the long to the base exposure of channel c, measured in the
// pixels (long sampled at the shift dx, dy); the recorded exposures' ratio
// (or 1) when fewer than 100 pixels are usable.
double exposureRatio(const Image& base, const Image& lng, int c, double dx, double dy);

// ---- Sub-line super-resolution ----

// RAM addresses of one model's scan motor state.
struct subLineRAMEntry {
  coolscan::Model Model;
  uint32_t coil = 0;  // the coil-pattern byte
  uint32_t pos = 0;   // the carriage position, 16-bit big-endian
  double off = 0;     // expected line offset of the offset scan, in lines
  bool rev = false;   // the motor turns the other way
};
// One entry per model with sub-line data.
extern const std::vector<subLineRAMEntry> subLineRAM;
// The entry of a model, or nullptr.
const subLineRAMEntry* subLineFor(Model m);
// The coil-pattern bytes of one electrical turn, in phase order.
extern const std::array<uint8_t, 16> coilPhases;

// Catmull-Rom interpolation of v at position t, indices clamped.
double catmullRom(std::span<const double> v, double t);
// A row widened to twice its length: sample j is the Catmull-Rom value at
// (j + 0.5) * 0.5 - 0.5, rounded (halves away from zero) and limited to
// 0..2^bits - 1. The horizontal step of InterleaveAt.
std::vector<uint16_t> widenRow(std::span<const double> row, int bits);
// The line offset of second against first (row y of second shows the
// first's row y + o), -1..1 in steps of 1/200.
double lineOffset(const Image& first, const Image& second);
// The two scans interleaved line by line (second placed by offset) and
// widened by cubic interpolation: twice the width, height and DPI. Throws
// "interleave: the scans differ in size".
Image InterleaveAt(const Image& first, const Image& second, double offset);

}  // namespace pelorin::coolscan
