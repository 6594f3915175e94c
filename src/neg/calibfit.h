// The chart calibration of a colour negative: from the 24 patches of a
// ColorChecker chart sampled in one frame, a Calibration record (grey-axis
// density slopes K and offsets O, film gamma, a log-domain matrix C with
// offsets B, a linear matrix N into linear Rec.2020) with its CIEDE2000
// error report.
//
// Units: patch and film-base values are the film's transmitted light in the
// scan (1.0 = full light); densities are -log10 of transmission ratios;
// log-domain colours are in stops.
//
// Everything here is a pure function: no state, no files, no threads; a fit
// runs on the calling thread.
#pragma once

#include <array>
#include <utility>
#include <vector>

#include "base/error.h"
#include "neg/calib.h"
#include "neg/recipe.h"

namespace pelorin::neg {

// Fixed refusals of FitCalibration (texts shown to users unchanged).
extern const base::Error ErrSlideChart;       // recipe mode "e6"
extern const base::Error ErrNoFilmBase;       // a film-base component <= 0 (or not finite)
extern const base::Error ErrNoDensitySpread;  // the usable grey patches share one green density

// The 24 colours of a chart, chart order (index 0 "dark skin" .. 23 "black").
using ChartColours = std::array<Vec3, 24>;

// Fits a calibration from the chart's 24 linear patch colours as sampled in
// the frame and the frame's analysed recipe p (its own calibration, if any,
// is ignored). Returns the record with everything but FromFrame and Neutral
// filled. Throws base::Error with the user-facing text when the recipe is a
// slide's, has no film base, when fewer than 4 grey patches are usable, when
// they show no density spread, or when fewer than 10 patches are usable for
// the colour fit. Non-finite patch components count as unusable; the record
// never holds NaN.
Calibration FitCalibration(const ChartColours& patches, const Params& p);

// The three fitted parts a calibration applies.
struct chain {
  Mat3 C{};  // log-domain colour matrix, rows sum to 1
  Vec3 B{};  // log-domain offsets, stops
  Mat3 N{};  // linear working space to linear Rec.2020

  // The linear Rec.2020 colour of log-domain colour L: N·2^(C·L + B). The
  // exponent is held at or below kMaxLogStops (as the converter does).
  Vec3 apply(const Vec3& L) const;
  // apply, then Rec.2020 to sRGB, then Lab (D50).
  Vec3 lab(const Vec3& L) const;
};

// The reweighted fit of C, B and N to the Rec.2020 reference ref from the
// log positives logp; raw are the flare-free patches that decide usability.
// skip is a patch to leave out, or -1. Returns the chain with the lowest mean
// CIEDE2000 seen; throws the first pass's fitLogMatrix error.
chain fitChain(int skip, const ChartColours& logp, const ChartColours& ref, const ChartColours& raw);

// Robust ridge regression of C (rows summing to 1) and B from logp onto
// log2 of the target colours tgt. Throws "only %d usable patches — ..." when
// fewer than 10 patches are usable.
std::pair<Mat3, Vec3> fitLogMatrix(int skip, const ChartColours& logp, const ChartColours& tgt,
                                   const ChartColours& raw);

// Weighted ridge regression of N (rows summing to 1, pulled toward prior)
// from the linear colours lin onto ref. A row without usable patches is
// (0, 1, 0).
Mat3 fitLinearRowSum1(int skip, const ChartColours& lin, const ChartColours& ref, const ChartColours& raw,
                      const Mat3& prior);

// Ordinary least-squares line y = k·x + o through the pairs (x[i], y[i]);
// false (k and o untouched) when the x values have no spread.
bool fitLine(const std::vector<double>& x, const std::vector<double>& y, double& k, double& o);

}  // namespace pelorin::neg
