/*
 * Finds a grey card in a picture and fits a neutral calibration from measured grey steps. The
 * search goes through the flat regions of the mask and keeps the largest one that fills its box
 * and has even green. The fit turns steps into densities over the film base and lays red and blue
 * as straight lines over green. The search answers nullopt when nothing qualifies, while the fit
 * throws base::Error.
 */
#include "neg/graycard.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/error.h"
#include "base/format.h"
#include "base/time.h"
#include "imgproc/measure.h"
#include "neg/calibfit.h"

namespace pelorin::neg {

std::optional<Target> findGrayCard(const imgproc::RGB& work, const std::vector<uint8_t>& mask, int W, int H) {
  std::optional<Target> card;
  int64_t bestCount = 0;
  for (const FlatRegion& r : flatRegions(mask, W, H)) {
    // Unlike a patch, a card may reach the picture's edge.
    const int bw = r.maxX - r.minX + 1, bh = r.maxY - r.minY + 1;
    const double fill = static_cast<double>(r.n) / (static_cast<double>(bw) * bh);
    // In a 1000 x 800 picture a card needs at least 120,000 flat pixels. Of two equal regions the
    // first stays.
    if (r.n <= bestCount || static_cast<double>(r.n) < 0.15 * static_cast<double>(int64_t{W} * H) || fill < 0.88) {
      continue;
    }
    const int radius = std::max(2, std::min(bw, bh) / 4);
    const auto median = patchMedian(work, radius, (r.minX + r.maxX) / 2.0, (r.minY + r.maxY) / 2.0);
    if (!median) continue;

    // Uniformity: green read on a grid of about 40 x 40 points over the
    // box, at flat pixels only; the 5th to 95th percentile spread in
    // natural log must be at most 0.12.
    std::vector<double> g;
    const int sy = std::max(1, bh / 40), sx = std::max(1, bw / 40);
    for (int y = r.minY; y <= r.maxY; y += sy) {
      for (int x = r.minX; x <= r.maxX; x += sx) {
        const size_t p = static_cast<size_t>(y) * W + x;
        if (!mask[p]) continue;
        // The floor keeps the logarithm finite for zero or negative green.
        g.push_back(std::log(std::max(static_cast<double>(work.Pix[p * 3 + 1]), 0.00001)));
      }
    }
    const size_t m = g.size();
    if (m < 20) continue;
    // A NaN passes through std::max above, and plain < would then give std::sort an invalid order.
    std::sort(g.begin(), g.end(), imgproc::detail::lessNaNFirst);
    const double spread = g[95 * m / 100] - g[5 * m / 100];
    // Written as a negation so that a NaN spread is refused too.
    if (!(spread <= 0.12)) continue;

    Target t;
    t.Kind = "graycard";
    // The + 1 takes in the last pixel, so a region over the full width spans 0 to 1.
    const double x0 = static_cast<double>(r.minX) / W, x1 = static_cast<double>(r.maxX + 1) / W;
    const double y0 = static_cast<double>(r.minY) / H, y1 = static_cast<double>(r.maxY + 1) / H;
    t.Corners = {NormPoint{x0, y0}, NormPoint{x1, y0}, NormPoint{x1, y1}, NormPoint{x0, y1}};
    t.Steps = {*median};
    t.Fit = fill;
    t.Cells = 0;
    card = std::move(t);
    // Raised only after every test has passed, so a large region that fails does not shut out a
    // smaller card.
    bestCount = r.n;
  }
  return card;
}

Calibration FitNeutralCalibration(const std::vector<Vec3>& steps, const std::vector<double>& known, const Params& p) {
  Calibration cal;
  cal.K = {1, 1, 1};
  cal.O = {0, 0, 0};
  cal.Gamma = 0;
  cal.C = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  cal.N = cal.C;
  cal.Neutral = true;
  cal.Stock = p.Stock;
  cal.Created = base::Time::Now();

  if (p.Mode != "c41" && p.Mode != "bw") throw base::Error("the neutral calibration is for negatives");
  for (float b : p.Base) {
    if (!(b > 0)) throw base::Error("analyse the frame first (no film base)");
  }

  struct Step {
    Vec3 d;
    double ref;
  };
  std::vector<Step> used;
  for (size_t k = 0; k < steps.size(); ++k) {
    Step s{};
    bool ok = true;
    for (int c = 0; c < 3 && ok; ++c) {
      // The differences of the recipe's single-precision values.
      const double t = steps[k][c] - static_cast<double>(p.Flare[c]);
      const double b = static_cast<double>(p.Base[c] - p.Flare[c]);
      // One channel out of range drops the whole step. The bounds also keep the logarithm finite;
      // t = 0.1 b gives density 1.
      ok = t >= 0.0004 && t < 0.98 * b;
      if (ok) s.d[c] = -std::log10(t / b);
    }
    if (!ok) continue;
    // A step without a known density still serves the colour lines and is left out of the gamma
    // fit only.
    s.ref = k < known.size() ? known[k] : std::numeric_limits<double>::quiet_NaN();
    used.push_back(s);
  }
  const size_t n = used.size();
  if (n < 3) throw base::Error(base::Sprintf("only %d usable grey steps (need 3)", static_cast<int>(n)));

  std::vector<double> dg, dc;
  for (const Step& s : used) dg.push_back(s.d[1]);
  for (int c : {0, 2}) {
    dc.clear();
    for (const Step& s : used) dc.push_back(s.d[c]);
    if (!fitLine(dg, dc, cal.K[c], cal.O[c])) throw base::Error("the grey steps have no density spread");
  }

  // Film gamma: green density against the steps' known densities.
  std::vector<double> x, y;
  for (const Step& s : used) {
    if (std::isnan(s.ref)) continue;
    x.push_back(-s.ref);
    y.push_back(s.d[1]);
  }
  double slope = 0, off = 0;
  // Gamma stays 0 when the fit fails or its slope is implausible.
  if (x.size() >= 3 && fitLine(x, y, slope, off) && slope > 0.2 && slope < 3) cal.Gamma = slope;

  double S = 0;
  for (const Step& s : used) {
    for (int c : {0, 2}) {
      const double r = s.d[c] - (cal.K[c] * s.d[1] + cal.O[c]);
      S += r * r;
    }
  }
  // Root mean square over two residuals per step, red and blue.
  cal.DEAfter = std::sqrt(S / (2 * static_cast<double>(n)));
  return cal;
}

}  // namespace pelorin::neg
