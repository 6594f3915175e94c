// Hairs and scratches in a defect mask: long thin dark lines that the
// detectors often mark only in pieces. Growing them along the picture's
// dark line structure.
//
// The picture is one of film transmission (dust and hairs darker than what
// surrounds them; see dustmask.h). Masks are W*H bytes, non-zero marked.
// Nothing is shared between calls; the picture is only read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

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

// Thin, long, curved dark lines too faint for the other detectors, found on
// a working copy whose long edge is at most 2500 pixels (every length below
// is in its pixels): an oriented line response at 16 angles, scored against
// the statistics of 48-px tiles, kept in smooth areas, grouped, and accepted
// when long, coherent in direction, hair-shaped, darker than both sides
// alike and not straight. The answer is a byte mask (0 or 1) of the
// picture's own size, or none when nothing was found, the picture is under
// 64 pixels either way or its Pix does not hold 3*W*H samples.
//
// candidate relaxes the thresholds (for lists a person reviews): every
// pixel counts as smooth, z-scores of 2.8 / 1.9 instead of 3.3 / 2.2, lines
// from 25 pixels instead of max(60, long edge / 40), and curled hairs pass.
std::optional<DefectMask> faintHairs(const RGB& picture, bool candidate);

// ORs faintHairs(picture, false) into mask (setting bytes to 1) and answers
// how many bytes it newly set. A mask whose length is not W*H adds nothing.
int addFaintHairs(const RGB& picture, DefectMask& mask);

namespace detail {

// The stages of faintHairs, for tests. Planes are W*H in row order; a
// border is a W*H byte mask or none (nullptr, no border).

// Adds the line response at angle index k (direction theta = k*pi/16, along
// (cos, sin) with y down) to R and P: S is sampled onto a canvas whose rows
// run along the direction, d = mean(two rows 2 away) - centre, averaged over
// the 23 positions along the row (at least 11 not NaN), divided by the
// spread p90 - p50 of every 11th non-zero canvas value (at least 100 of
// them, else the angle adds nothing), and sampled back; where it is above R,
// R takes it and P takes k.
// scratch, when given, holds the canvas planes between calls so that the 16
// angles of one detection allocate them once.
struct LineScratch {
  Plane canvas, Rc;
};
void lineResponseAt(const Plane& S, int W, int H, int k, Plane& R, std::vector<uint8_t>& P,
                    LineScratch* scratch = nullptr);

// (R - tile median) / (tile p90 - median) per 48x48 tile, the statistics
// from every 3rd row and column of the tile widened by 48 on every side
// (border pixels skipped, at least 20 samples); 0 where the spread is not
// above 0.
Plane localZ(const Plane& R, int W, int H, const DefectMask* border);

// 1 where the local variance of the closed, blurred plane is at most 3.5^2
// times its 20th percentile (every 17th non-border pixel); all 0 when no
// sample is left.
DefectMask smoothMask(const Plane& Bm, int W, int H, const DefectMask* border);

// The dark region (under 1.5 % of the light of the 99th percentile of every
// 13th sample) 4-connected to the picture's edges, dilated by 18; none when
// it holds under W*H/200 pixels.
std::optional<DefectMask> filmBorder(const Plane& L, int W, int H);

// One candidate line: its classified pixels (indices y*W + x, in the order
// the grouping took them) and the planes they came from.
struct FaintCandidate {
  std::span<const uint32_t> pixels;
  int W = 0, H = 0;
  const std::vector<uint8_t>* cls = nullptr;  // 0 none, 1 weak, 2 strong
  const std::vector<uint8_t>* P = nullptr;    // angle index of the best response
  const Plane* S = nullptr;                   // smoothed log light, NaN on the border
};

// Share of the pixels with classified 5x5 neighbours whose angle is within
// one step (round the circle of 16) of at least half of them; 0 when none.
double coherence(const FaintCandidate& c);
// Elongated (or, in candidate mode, a curl filling little of its square),
// and at least 15 pixels per 8-connected piece.
bool hairShaped(const FaintCandidate& c, bool candidate);
// Darker than the sides 4 px across its direction, both sides alike.
bool symmetric(const FaintCandidate& c, bool candidate);
// diag >= 80 and the 90th percentile distance from the principal axis is
// under 0.03 diag.
bool straight(const FaintCandidate& c, double diag);

}  // namespace detail

}  // namespace pelorin::imgproc
