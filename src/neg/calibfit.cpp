/*
 * Turns 24 sampled patch colours into a calibration record and scores it. FitCalibration removes
 * flare, fits the density lines and film gamma on the grey patches, and uses them to set up the
 * converter that yields the log positives. fitChain then alternates between fitLogMatrix and
 * fitLinearRowSum1, keeping the chain with the lowest mean colour error. Two arrays run side by
 * side through these steps: raw only decides which patches are usable, while logp carries the
 * colours being fitted. The whole chain fit is repeated once per patch with that patch left out,
 * to estimate the error on colours it has not seen.
 */
#include "neg/calibfit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <vector>

#include "base/format.h"
#include "base/goarith.h"
#include "base/time.h"
#include "neg/colour.h"
#include "neg/convert.h"

namespace pelorin::neg {

const base::Error ErrSlideChart = base::Error::Sentinel(
    "chart calibration is for negatives; slides are already positive (use the camera colour matrix)");
const base::Error ErrNoFilmBase = base::Error::Sentinel("analyse the frame first (no film base)");
const base::Error ErrNoDensitySpread = base::Error::Sentinel("grey patches have no density spread");

namespace {

// Patches usable for the grey-axis fit: all components in [lo, hi).
constexpr double kGreyLo = 0.0004;
constexpr double kGreyHi = 0.98;
// Patches usable for the colour fits.
constexpr double kFitLo = 0.0002;
// The lower limit is under kGreyLo, so a patch at 0.0003 is refused for the grey axis but still
// takes part in the colour fits.
constexpr double kFitHi = 0.98;

// A NaN component fails x >= lo, so it makes the patch unusable without a separate test.
bool allIn(const Vec3& v, double lo, double hi) {
  return std::all_of(v.begin(), v.end(), [&](double x) { return x >= lo && x < hi; });
}

bool isGrey(int j) { return j >= kFirstGreyPatch; }

// Two decimals, halves away from zero.
double round2(double v) { return base::RoundHalfAway(v * 100) / 100; }

// The element at n/2 of the ascending order (the upper median); v is
// reordered.
double upperMedian(std::vector<double>& v) {
  // Four values give index 2, the third smallest; nothing is averaged. The vector must not be
  // empty, which callers ensure by refusing fewer than 4 greys or 10 rows first.
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

// 2^y per component, the exponent held at kMaxLogStops.
Vec3 exp2Capped(const Vec3& y) {
  return {std::exp2(std::min(y[0], kMaxLogStops)), std::exp2(std::min(y[1], kMaxLogStops)),
          std::exp2(std::min(y[2], kMaxLogStops))};
}

Vec3 add(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }

Mat3 rec2020ToSRGBMat() {
  const auto& m = kRec2020ToSRGB;
  return {{{m[0], m[1], m[2]}, {m[3], m[4], m[5]}, {m[6], m[7], m[8]}}};
}

// Mean CIEDE2000 of the chain over every patch but skip.
double meanError(const chain& ch, int skip, const ChartColours& logp) {
  // Patches too dark or too bright for the fits are still scored here, so the mean covers 24
  // patches, or 23 when one is skipped.
  const auto& ref = checkerLab();
  double sum = 0;
  int n = 0;
  for (int j = 0; j < 24; ++j) {
    if (j == skip) continue;
    sum += DE2000(ch.lab(logp[static_cast<size_t>(j)]), ref[static_cast<size_t>(j)]);
    ++n;
  }
  return sum / n;
}

}  // namespace

bool fitLine(const std::vector<double>& x, const std::vector<double>& y, double& k, double& o) {
  const double n = static_cast<double>(x.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    sx += x[i];
    sy += y[i];
    sxx += x[i] * x[i];
    sxy += x[i] * y[i];
  }
  // den is n squared times the variance of x. The negated comparison also refuses a NaN, and empty
  // input gives 0 and returns before the division by n. For x = {0, 1} and y = {1, 3}: den = 2 - 1
  // = 1, k = (6 - 4) / 1 = 2 and o = (4 - 2) / 2 = 1.
  const double den = n * sxx - sx * sx;
  if (!(std::abs(den) >= 1e-9)) return false;
  k = (n * sxy - sx * sy) / den;
  o = (sy - k * sx) / n;
  return true;
}

Vec3 chain::apply(const Vec3& L) const {
  return mul3(N, exp2Capped(add(mul3(C, L), B)));
}

Vec3 chain::lab(const Vec3& L) const {
  static const Mat3 toSRGB = rec2020ToSRGBMat();
  return LinearSRGBToLab(mul3(toSRGB, apply(L)));
}

std::pair<Mat3, Vec3> fitLogMatrix(int skip, const ChartColours& logp, const ChartColours& tgt,
                                   const ChartColours& raw) {
  struct row {
    double x1, x2, w;
    int j;
  };
  std::vector<row> rows;
  for (int j = 0; j < 24; ++j) {
    const auto& v = raw[static_cast<size_t>(j)];
    if (j == skip || !allIn(v, kFitLo, kFitHi)) continue;
    const auto& l = logp[static_cast<size_t>(j)];
    double w = std::numeric_limits<double>::infinity();
    // The weakest component sets the weight: 0.0008 gives 0.5 and 0.08 gives about 0.99, so nearly
    // black readings count for less.
    for (double c : v) w = std::min(w, c / (c + 0.0008));
    if (isGrey(j)) w *= 2;
    // With a row of C summing to 1, its green coefficient is 1 minus the other two. Subtracting
    // green from both sides leaves only the red and blue coefficients and the offset as unknowns,
    // and the row sum holds by construction.
    rows.push_back({l[0] - l[1], l[2] - l[1], w, j});
  }
  if (rows.size() < 10) throw base::Errorf("only %d usable patches — check corners and exposure", rows.size());

  // Red and blue coefficients of the identity matrix, one pair per output channel; the middle row
  // is {0, 0} because green is the remainder.
  constexpr double kPrior[3][2] = {{1, 0}, {0, 0}, {0, 1}};
  Mat3 C{};
  Vec3 B{};
  std::vector<double> y(rows.size()), g(rows.size()), e(rows.size()), sorted;
  for (size_t c = 0; c < 3; ++c) {
    for (size_t i = 0; i < rows.size(); ++i) {
      const auto j = static_cast<size_t>(rows[i].j);
      // The floor keeps log2 defined for targets that are zero or negative, as colours outside the
      // target space are.
      y[i] = std::log2(std::max(tgt[j][c], 0.002)) - logp[j][1];
    }
    std::fill(g.begin(), g.end(), 1.0);
    std::vector<double> sol(3, 0.0);
    for (int pass = 0; pass < 8; ++pass) {
      std::vector<std::vector<double>> A(3, std::vector<double>(3, 0.0));
      std::vector<double> r(3, 0.0);
      for (size_t i = 0; i < rows.size(); ++i) {
        const double u[3] = {rows[i].x1, rows[i].x2, 1};
        const double t = rows[i].w * g[i];
        for (size_t a = 0; a < 3; ++a) {
          for (size_t b = 0; b < 3; ++b) A[a][b] += t * u[a] * u[b];
          r[a] += t * y[i] * u[a];
        }
      }
      // Scaling lambda by the diagonal keeps the pull equally strong whatever the weights and
      // patch count. The offset, index 2, is not pulled, so overall shifts are fitted freely.
      const double lambda = 0.002 * (A[0][0] + A[1][1]);
      A[0][0] += lambda;
      A[1][1] += lambda;
      r[0] += lambda * kPrior[c][0];
      r[1] += lambda * kPrior[c][1];
      sol = solve(A, r);
      for (size_t i = 0; i < rows.size(); ++i) {
        e[i] = std::abs(y[i] - (sol[0] * rows[i].x1 + sol[1] * rows[i].x2 + sol[2]));
      }
      // upperMedian reorders its argument, and e must stay lined up with rows for the reweighting
      // below.
      sorted = e;
      // The spread comes from the median residual, so a few outliers barely move it, and the 0.03
      // floor avoids dividing by zero on an exact fit. A median of 0.04 gives sigma 0.06; a
      // residual of 0.12 then has q = 2 and weight 0.2 in the next pass.
      const double sigma = std::max(1.5 * upperMedian(sorted), 0.03);
      for (size_t i = 0; i < rows.size(); ++i) {
        const double q = e[i] / sigma;
        g[i] = 1 / (1 + q * q);
      }
    }
    C[c] = {sol[0], 1 - sol[0] - sol[1], sol[1]};
    B[c] = sol[2];
  }
  return {C, B};
}

Mat3 fitLinearRowSum1(int skip, const ChartColours& lin, const ChartColours& ref, const ChartColours& raw,
                      const Mat3& prior) {
  Mat3 N{};
  for (size_t i = 0; i < 3; ++i) {
    std::vector<std::vector<double>> A(2, std::vector<double>(2, 0.0));
    std::vector<double> r(2, 0.0);
    int used = 0;
    for (int j = 0; j < 24; ++j) {
      const auto ju = static_cast<size_t>(j);
      if (j == skip || !allIn(raw[ju], kFitLo, kFitHi)) continue;
      const Vec3& l = lin[ju];
      const Vec3& f = ref[ju];
      // The same elimination of green as in fitLogMatrix, here on linear light and without an
      // offset, so black stays black.
      const double d[2] = {l[0] - l[1], l[2] - l[1]};
      const double e = f[i] - l[1];
      const double Y = 0.2627 * f[0] + 0.678 * f[1] + 0.0593 * f[2] + 0.02;
      // Dividing by squared luminance makes the errors relative: luminance 0.18 gives Y = 0.2 and
      // weight 25, while 0.88 gives about 1.2. The added 0.02 stops black from dominating.
      double w = 1 / (Y * Y);
      if (isGrey(j)) w *= 2;
      for (size_t a = 0; a < 2; ++a) {
        for (size_t b = 0; b < 2; ++b) A[a][b] += w * d[a] * d[b];
        r[a] += w * e * d[a];
      }
      ++used;
    }
    // Without patches A and lambda are both zero and the system has no unique solution, so the row
    // just passes green through.
    if (used == 0) {
      N[i] = {0, 1, 0};
      continue;
    }
    const double lambda = 0.002 * (A[0][0] + A[1][1]);
    A[0][0] += lambda;
    A[1][1] += lambda;
    r[0] += lambda * prior[i][0];
    r[1] += lambda * prior[i][2];
    const std::vector<double> x = solve(A, r);
    N[i] = {x[0], 1 - x[0] - x[1], x[1]};
  }
  return N;
}

chain fitChain(int skip, const ChartColours& logp, const ChartColours& ref, const ChartColours& raw) {
  chain cur;
  cur.N = kSRGBToRec2020;
  chain best;
  double bestErr = std::numeric_limits<double>::infinity();
  for (int pass = 0; pass < 6; ++pass) {
    // The inverse of the current N carries the reference back to the space where C and B act, so
    // they can be fitted with N held fixed.
    const auto [inv, ok] = inv3(cur.N);
    if (!ok) break;
    ChartColours tgt{};
    for (size_t j = 0; j < 24; ++j) tgt[j] = mul3(inv, ref[j]);
    try {
      std::tie(cur.C, cur.B) = fitLogMatrix(skip, logp, tgt, raw);
    } catch (const base::Error&) {
      // In the first pass there is no earlier chain to return; later failures keep the best one so
      // far.
      if (pass == 0) throw;
      break;
    }
    // Neither half step minimises CIEDE2000 itself, so the error may rise between steps; hence the
    // check after each. The skipped patch has no say in which chain wins.
    if (const double err = meanError(cur, skip, logp); err < bestErr) {
      best = cur;
      bestErr = err;
    }
    ChartColours lin{};
    for (size_t j = 0; j < 24; ++j) lin[j] = exp2Capped(add(mul3(cur.C, logp[j]), cur.B));
    // The prior is the fixed starting matrix, not the previous N, so the pull does not drift from
    // pass to pass.
    cur.N = fitLinearRowSum1(skip, lin, ref, raw, kSRGBToRec2020);
    if (const double err = meanError(cur, skip, logp); err < bestErr) {
      best = cur;
      bestErr = err;
    }
  }
  return best;
}

Calibration FitCalibration(const ChartColours& patches, const Params& p) {
  Calibration cal;
  cal.Stock = p.Stock;
  cal.Created = base::Time::Now();
  cal.K = {1, 1, 1};

  // Flare. A component that is not a number (a damaged sample) becomes the
  // floor, which no fit accepts as usable.
  ChartColours raw{};
  for (size_t i = 0; i < 24; ++i) {
    for (size_t c = 0; c < 3; ++c) {
      // std::max returns its first argument when the comparison is false, so a NaN passes through
      // to the finite check below, which floors infinity as well.
      const double v = std::max(patches[i][c] - static_cast<double>(p.Flare[c]), 0.000001);
      raw[i][c] = std::isfinite(v) ? v : 0.000001;
    }
  }
  Params q = p;
  q.Calib.reset();
  for (size_t c = 0; c < 3; ++c) {
    // Flare comes off the base just as it did off the patches, and is zeroed afterwards so the
    // converter does not subtract it again. A base of zero or less is left as it is for the check
    // below to refuse.
    if (q.Base[c] > 0) q.Base[c] = std::max(q.Base[c] - q.Flare[c], 0.000001f);
  }
  q.Flare = {0, 0, 0};

  // Tested before the film base, so a slide without a base gets the slide message.
  if (p.Mode == "e6") throw ErrSlideChart;
  for (float b : q.Base) {
    if (!(b > 0) || !std::isfinite(b)) throw ErrNoFilmBase;
  }

  // The usable grey patches.
  std::vector<size_t> grey;
  for (size_t i = kFirstGreyPatch; i <= kLastGreyPatch; ++i) {
    if (allIn(raw[i], kGreyLo, kGreyHi)) grey.push_back(i);
  }
  if (grey.size() < 4) {
    throw base::Errorf("only %d usable grey patches (need 4) — check the corner clicks and exposure", grey.size());
  }

  // K and O: each channel's density against green's along the grey axis.
  auto density = [&](size_t i, size_t c) {
    return -std::log10(std::max(raw[i][c] / static_cast<double>(q.Base[c]), 0.000001));
  };
  std::vector<double> dg, dc;
  for (size_t i : grey) dg.push_back(density(i, 1));
  // Green is the reference axis and is not fitted; its slope stays at the 1 set above.
  for (size_t c : {size_t{0}, size_t{2}}) {
    dc.clear();
    for (size_t i : grey) dc.push_back(density(i, c));
    if (!fitLine(dg, dc, cal.K[c], cal.O[c])) throw ErrNoDensitySpread;
  }

  // Film gamma: green density against log10 of the reference's green.
  {
    std::vector<double> x;
    for (size_t i : grey) x.push_back(std::log10(CheckerLinearSRGB()[i][1]));
    double slope = 0, off = 0;
    // A slope outside the range leaves Gamma at zero, and the converter below then keeps the
    // recipe's own film gamma.
    if (fitLine(x, dg, slope, off) && slope > 0.2 && slope < 3) cal.Gamma = slope;
  }

  // The converter the fit measures through.
  applyCalibLevels(cal, q.DLo, q.DHi);
  if (cal.Gamma > 0) q.FilmGamma = cal.Gamma;
  const Pixel px = Prepare(q, {1, 0, 0, 0, 1, 0, 0, 0, 1});
  ChartColours logp{};
  for (size_t i = 0; i < 24; ++i) logp[i] = px.logPositive(raw[i]);

  // Exposure alignment on the grey patches (upper median).
  const auto& ref = CheckerLinearRec2020();
  {
    std::vector<double> d;
    for (size_t i : grey) d.push_back(std::log2(ref[i][1]) - logp[i][1]);
    // One shift, taken from green, moves all three channels, leaving colour casts for C and B to
    // correct. It is not stored in the record, since it belongs to this frame's exposure.
    const double S = upperMedian(d);
    for (auto& l : logp) {
      for (double& v : l) v += S;
    }
  }

  const auto& lab = checkerLab();
  double before = 0;
  for (size_t i = 0; i < 24; ++i) {
    // Held at the converter's ceiling, as a render would be.
    const Vec3& l = logp[i];
    const Vec3 capped = {std::min(l[0], kMaxLogStops), std::min(l[1], kMaxLogStops), std::min(l[2], kMaxLogStops)};
    before += DE2000(rec2020ToLab(capped), lab[i]);
  }

  const chain ch = fitChain(-1, logp, ref, raw);
  cal.C = ch.C;
  cal.B = ch.B;
  cal.N = ch.N;
  cal.Space = "rec2020";

  double after = 0, loo = 0, looMax = 0;
  int folds = 0;
  for (size_t i = 0; i < 24; ++i) {
    // Rounded before summing, so the reported mean and maximum agree with the stored patch values.
    const double e = round2(DE2000(ch.lab(logp[i]), lab[i]));
    cal.PatchDE[i] = e;
    cal.DEMax = std::max(cal.DEMax, e);
    after += e;
    try {
      // Refits the chain without patch i and then scores it on that patch alone. The grey lines,
      // gamma and exposure shift are not refitted.
      const chain out = fitChain(static_cast<int>(i), logp, ref, raw);
      const double el = DE2000(out.lab(logp[i]), lab[i]);
      loo += el;
      looMax = std::max(looMax, el);
      ++folds;
    } catch (const base::Error&) {
      // A fold that cannot be fitted says nothing about patch i.
    }
  }
  cal.DEBefore = round2(before / 24);
  cal.DEAfter = round2(after / 24);
  // Averaged over the folds that were fitted: a failed fold is no error of
  // zero.
  cal.DELOO = folds > 0 ? round2(loo / folds) : 0;
  cal.DELOOMax = round2(looMax);
  return cal;
}

}  // namespace pelorin::neg
