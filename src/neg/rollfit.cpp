/*
 * Fits one red-against-green and one blue-against-green density slope for a whole roll and turns
 * them into low and high density levels per frame. RollLevels drives the steps: it settles the
 * film bases, reduces each frame to a record of green percentiles, own slopes and sample pairs,
 * then alternates between fitting both channels and setting odd frames aside. Each fit is a
 * least-squares fit repeated with ever narrower robust weights, and it keeps per-frame sums so
 * that a frame's influence can be found without fitting again. Records, bases, fit flags and
 * results are parallel lists in input order, so an index means the same frame in all of them.
 */
#include "neg/rollfit.h"

#include <algorithm>
#include <cmath>

#include "imgproc/measure.h"
#include "neg/analyze.h"
#include "neg/densstats.h"
#include "neg/levels.h"
#include "neg/workcrop.h"

namespace pelorin::neg {

namespace {

constexpr int kFrameEdge = 1200;    // long edge of a RollFrame's picture
constexpr int kWorkWidth = 500;     // width of the fit's work picture
constexpr double kInset = 0.03;     // drawn in on every side of the crop
constexpr size_t kMinPixels = 500;  // valid pixels, and samples per channel
constexpr size_t kMaxSamples = 40000;
constexpr double kSlopeLo = 0.25, kSlopeHi = 3;
constexpr double kClearBase = 0.95;  // a base this bright keeps its slope within [0.5, 2]
constexpr double kTiny = 1e-12;
// Robust widths of the six reweighting passes, in density.
constexpr double kScales[6] = {0.07, 0.05, 0.035, 0.03, 0.025, 0.025};
constexpr int kRed = 0, kGreen = 1, kBlue = 2;
// Green is the reference axis, so its slope is fixed at 1. Blue stands last, and RollLevels relies
// on that for Share.
constexpr int kFitChannels[2] = {kRed, kBlue};

double clampSlope(double s) { return std::clamp(s, kSlopeLo, kSlopeHi); }

bool finite3(const std::array<float, 3>& v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

size_t countTrue(const std::vector<bool>& v) { return static_cast<size_t>(std::count(v.begin(), v.end(), true)); }

}  // namespace

// Sorts a copy with a comparator that gives NaN a fixed place, because plain less-than is no valid
// ordering for std::sort once a NaN is present.
double median(std::span<const double> v) {
  if (v.empty()) return 0;
  std::vector<double> s(v.begin(), v.end());
  std::sort(s.begin(), s.end(), imgproc::detail::lessNaNFirst);
  const size_t n = s.size();
  if (n % 2 == 1) return s[n / 2];
  return (s[n / 2 - 1] + s[n / 2]) / 2;
}

// The picture is shrunk before it is turned and cleared of flare, so the later steps handle fewer
// pixels.
RollFrame RollFrameFrom(const imgproc::RGBPtr& pic, const Params& p) {
  imgproc::RGBPtr img = pic ? pic : imgproc::NewRGB(0, 0);
  img = img->FitLongEdge(kFrameEdge);
  img = p.Orient(img);
  auto [clean, r] = deflare(img, p);
  return RollFrame{std::move(clean), std::move(r)};
}

std::vector<std::array<float, 3>> rollBases(const std::vector<RollFrame>& frames) {
  std::array<double, 3> med{};
  for (int c = 0; c < 3; ++c) {
    std::vector<double> v;
    v.reserve(frames.size());
    for (const RollFrame& f : frames) v.push_back(f.P.Base[c]);
    med[c] = median(v);
  }
  // Agreement is all or nothing. With greens 0.50, 0.52 and 0.60 the median is 0.52 and the last
  // is 15 per cent above it, so every frame keeps its own base. A zero or NaN median in red or
  // blue also fails the test below, so the division needs no guard.
  bool agree = med[kGreen] > 0;
  for (const RollFrame& f : frames) {
    for (int c = 0; c < 3 && agree; ++c) {
      const double b = f.P.Base[c];
      agree = b > 0 && std::abs(b / med[c] - 1) <= 0.1;
    }
  }
  std::vector<std::array<float, 3>> out;
  out.reserve(frames.size());
  for (const RollFrame& f : frames) {
    std::array<float, 3> b = f.P.Base;
    if (agree) b = {static_cast<float>(med[0]), static_cast<float>(med[1]), static_cast<float>(med[2])};
    // A base that was never measured (green 0) or is not a number would turn
    // every density of the frame into nonsense; such a frame is measured
    // against an unknown base instead.
    if (!(b[kGreen] > 0) || !finite3(b)) b = {1, 1, 1};
    out.push_back(b);
  }
  return out;
}

// Percentiles come from all valid pixels, the fit's samples only from pixels usable in the
// channel. An early return leaves ok false and the numbers at 0, which RollLevels can still turn
// into levels.
rollFrame prepareRollFrame(std::string_view method, const RollFrame& f, const std::array<float, 3>& base) {
  rollFrame rec;
  if (!f.Img) return rec;
  const imgproc::RGBPtr work = cropWork(*f.Img, f.P.Crop, f.P.Angle, kInset, kWorkWidth);
  const densPlane plane = newDensPlane(*work, base);
  // The plane's valid pixels (presentSet) and usable pixels (fitSet) are
  // read in place rather than copied out: one plane per frame of a roll.
  std::vector<double> greens;
  greens.reserve(plane.V.size());
  for (size_t i = 0; i < plane.V.size(); ++i) {
    if (plane.V[i] & kValid) greens.push_back(plane.D[i][kGreen]);
  }
  if (greens.size() < kMinPixels) return rec;
  // The elements of the sorted list at the four percentile indexes, each
  // placed by a partial sort of what lies above the one before.
  const size_t n = greens.size();
  const double q[4] = {0.002, 0.05, 0.95, 0.998};
  double at[4];
  auto from = greens.begin();
  // The quantiles must ascend: after each step nothing from that position on is smaller than the
  // element there, so the next search can start at it.
  for (int k = 0; k < 4; ++k) {
    const auto nth = greens.begin() + static_cast<std::ptrdiff_t>(percentileIndex(n, q[k]));
    std::nth_element(from, nth, greens.end(), imgproc::detail::lessNaNFirst);
    at[k] = *nth;
    from = nth;
  }
  rec.loG = at[0];
  rec.g05 = at[1];
  rec.g95 = at[2];
  rec.hiG = at[3];

  // The frame's own slopes from its own levels; the 0.02 takes out the two
  // 0.01 margins the levels carry.
  const LevelsResult lv = axisLevels(*work, method.empty() ? "anchor" : method, f.P.Stock, f.P.Camera, base);
  rec.own[kGreen] = 1;
  // For example, green levels 0.19 to 1.21 give J = 1.00 and red levels 0.10 to 0.92 give 0.80, so
  // the frame's own red slope is 0.8.
  const double J = (static_cast<double>(lv.high[kGreen]) - lv.low[kGreen]) - 0.02;
  // A frame with almost no green range would give a wild quotient, so its own slopes stay 0, which
  // later steps read as not measured.
  if (J > 0.05) {
    for (int c : kFitChannels) rec.own[c] = ((static_cast<double>(lv.high[c]) - lv.low[c]) - 0.02) / J;
  }

  for (int c : kFitChannels) {
    std::vector<double>& xs = rec.x[c];
    std::vector<double>& ys = rec.y[c];
    for (size_t i = 0; i < plane.V.size(); ++i) {
      // Usability is judged per channel, so the red and blue lists of one frame can differ in
      // length.
      if (!plane.usable(i, c)) continue;
      const Dens3& d = plane.D[i];
      if (d[kGreen] >= rec.g05 && d[kGreen] <= rec.g95) {
        xs.push_back(d[kGreen]);
        ys.push_back(d[c]);
      }
    }
    // Keeps every k-th pair, packed in place; m never passes i, so no unread pair is overwritten.
    // 100000 samples give k = 3 and leave 33334, while exactly 40000 give k = 2 and leave 20000.
    if (xs.size() >= kMaxSamples) {
      const size_t k = xs.size() / kMaxSamples + 1;
      size_t m = 0;
      for (size_t i = 0; i < xs.size(); i += k, ++m) {
        xs[m] = xs[i];
        ys[m] = ys[i];
      }
      xs.resize(m);
      ys.resize(m);
    }
  }
  rec.ok = rec.x[kRed].size() >= kMinPixels && rec.x[kBlue].size() >= kMinPixels;
  return rec;
}

// Solves the normal equations A*s + C*q = B and C*s + D*q = E. A must be above zero, which
// rollFitFrom checks before calling, and span must be positive.
std::pair<double, double> solveSQ(double A, double B, double C, double D, double E, bool curved, double span) {
  if (!curved) return {clampSlope(B / A), 0};
  const double det = D * A - C * C;
  // The determinant vanishes when the samples share nearly one x, where slope and curvature cannot
  // be told apart; the straight line is used then. The test is relative to A * D, so it does not
  // depend on the size of the weights.
  if (std::abs(det) < kTiny * A * D) return {clampSlope(B / A), 0};
  double s = (D * B - E * C) / det;
  double q = (E * A - C * B) / det;
  // At this limit the term 2*q*x changes the curve's gradient by 90 per cent of s at x = span.
  // With s = 1 and span = 1.5 the limit is 0.3, so q = -0.5 becomes -0.3 and s is solved again
  // from the first equation with q held.
  const double limit = 0.45 * std::abs(s) / span;
  if (std::abs(q) > limit) {
    q = std::copysign(limit, q);
    s = (B - C * q) / A;
  }
  return {clampSlope(s), q};
}

// Works from the stored sums with the weights as they stand, so nothing is fitted again. For a
// frame outside the fit the sums are zero and the result equals the fit's slope, up to rounding.
double rollFit::without(size_t i) const {
  double A = 0, B = 0, C = 0;
  for (size_t j = 0; j < sxx.size(); ++j) {
    if (j == i) continue;
    A += sxx[j];
    B += sxy[j];
    C += sx3[j];
  }
  if (A <= kTiny) return slope;
  if (!curved) return clampSlope(B / A);
  return clampSlope((B - curve * C) / A);
}

std::pair<double, double> rollFit::frameLine(size_t i, const rollFrame& rec) const {
  const double a0 = i < offsets.size() ? offsets[i] : 0;
  if (!curved || curve == 0) return {a0, slope};
  // Both channels use the red list's greens when there are any, so the line is fitted over the
  // same x values for red and blue.
  const std::vector<double>& xs = rec.x[kRed].empty() ? rec.x[kBlue] : rec.x[kRed];
  if (xs.size() < 2) return {a0, slope};
  const double n = static_cast<double>(xs.size());
  double sx = 0, sxx2 = 0, sm = 0, sxm = 0;
  for (double x : xs) {
    const double m = slope * x + curve * x * x;
    sx += x;
    sxx2 += x * x;
    sm += m;
    sxm += x * m;
  }
  const double det = n * sxx2 - sx * sx;
  if (det <= kTiny) return {a0, slope};
  // With slope 1, curve 0.1 and greens 0, 1, 2 the curve gives 0, 1.1, 2.4, so b = 1.2 and a =
  // -0.033. The frame's offset is left out of m and added on return.
  const double b = (n * sxm - sx * sm) / det;
  const double a = (sm - b * sx) / n;
  return {a0 + a, b};
}

// Each pass weighs the samples by their distance from the previous line, balances the frames,
// updates the offsets if asked, then solves for a new line. With no frame in the fit, start comes
// back as the slope with score 0.
rollFit rollFitFrom(const std::vector<rollFrame>& recs, const std::vector<bool>& inFit, int c, double start,
                    bool curved, bool offsets, std::vector<std::vector<double>>* weights) {
  const size_t n = recs.size();
  rollFit fit;
  fit.slope = start;
  fit.curved = curved;
  fit.offsets.assign(n, 0);
  fit.shares.assign(n, 0);
  fit.sxx.assign(n, 0);
  fit.sxy.assign(n, 0);
  fit.sx3.assign(n, 0);
  fit.sx4.assign(n, 0);
  fit.sx2y.assign(n, 0);
  if (weights) weights->assign(n, {});
  auto in = [&](size_t i) { return i < inFit.size() && inFit[i]; };
  size_t nOK = 0;
  std::vector<double> g95s;
  for (size_t i = 0; i < n; ++i) {
    if (!in(i)) continue;
    ++nOK;
    g95s.push_back(recs[i].g95);
  }
  if (nOK == 0) return fit;
  // The floor of 0.2 keeps the curvature limit in solveSQ from growing without bound on very thin
  // frames.
  const double span = std::max(median(g95s), 0.2);
  // With four frames or fewer the cap is an even share, such as 0.5 for two; with more it stays at
  // 0.25.
  const double cap = std::max(1.0 / static_cast<double>(nOK), 0.25);

  // Robust weights of every sample of the frames in the fit, and each
  // frame's per-sample factor.
  std::vector<std::vector<double>> w(n);
  std::vector<double> mean(n), factor(n);
  // The scales run from wide to narrow so that a rough start can still catch the samples before
  // outliers are shut out.
  for (double scale : kScales) {
    const double s = fit.slope, q = fit.curve;
    double sumMean = 0;
    for (size_t i = 0; i < n; ++i) {
      mean[i] = 0;
      if (!in(i)) continue;
      const std::vector<double>& xs = recs[i].x[c];
      const std::vector<double>& ys = recs[i].y[c];
      w[i].resize(xs.size());
      double sw = 0;
      for (size_t k = 0; k < xs.size(); ++k) {
        const double x = xs[k];
        const double r = (ys[k] - (s * x + fit.offsets[i] + q * x * x)) / scale;
        // A sample 0.07 off the line weighs 0.37 in the first pass but only about 0.0004 in the
        // last, where the scale is 0.025.
        w[i][k] = std::exp(-r * r);
        sw += w[i][k];
      }
      if (!xs.empty()) mean[i] = sw / static_cast<double>(xs.size());
      sumMean += mean[i];
    }
    // Written as a negation so that NaN also stops the fit. The slope and sums of the pass before
    // then stand.
    if (!(sumMean > 0)) break;

    // Every frame counts alike, and none takes more than cap of the whole.
    for (size_t i = 0; i < n; ++i) {
      // Dividing by the sample count makes a frame's total weight its mean robust weight, however
      // many samples it has.
      factor[i] = in(i) && !recs[i].x[c].empty() ? 1.0 / static_cast<double>(recs[i].x[c].size()) : 0;
    }
    // Cutting one frame also lowers the total, so its share rises again and the cut is repeated.
    // With means 0.9, 0.3, 0.3, 0.3 and cap 0.25, the first frame's weight goes to 0.45, then
    // 0.34, then 0.31.
    for (int round = 0; round < 3; ++round) {
      double T = 0;
      for (size_t i = 0; i < n; ++i) T += mean[i] * factor[i] * static_cast<double>(recs[i].x[c].size());
      if (!(T > 0)) break;
      for (size_t i = 0; i < n; ++i) {
        const double part = mean[i] * factor[i] * static_cast<double>(recs[i].x[c].size()) / T;
        if (part > cap) factor[i] *= cap / part;
      }
    }

    // The offset is the weighted mean residual from the previous line. The frame's factor would
    // cancel in the quotient, so only w is used. This must come before the sums, which subtract
    // the new offset.
    if (offsets) {
      for (size_t i = 0; i < n; ++i) {
        if (!in(i)) continue;
        const std::vector<double>& xs = recs[i].x[c];
        const std::vector<double>& ys = recs[i].y[c];
        double sw = 0, swr = 0;
        for (size_t k = 0; k < xs.size(); ++k) {
          const double x = xs[k];
          sw += w[i][k];
          swr += w[i][k] * (ys[k] - s * x - q * x * x);
        }
        if (sw != 0) fit.offsets[i] = swr / sw;
      }
    }

    double A = 0, B = 0, C = 0, D = 0, E = 0;
    for (size_t i = 0; i < n; ++i) {
      fit.sxx[i] = fit.sxy[i] = fit.sx3[i] = fit.sx4[i] = fit.sx2y[i] = 0;
      if (!in(i)) continue;
      const std::vector<double>& xs = recs[i].x[c];
      const std::vector<double>& ys = recs[i].y[c];
      double a = 0, b = 0, c3 = 0, d = 0, e = 0;
      for (size_t k = 0; k < xs.size(); ++k) {
        const double ww = w[i][k] * factor[i];
        const double x = xs[k], x2 = x * x;
        const double y = ys[k] - fit.offsets[i];
        a += ww * x2;
        b += ww * x * y;
        c3 += ww * x2 * x;
        d += ww * x2 * x2;
        e += ww * x2 * y;
      }
      fit.sxx[i] = a;
      fit.sxy[i] = b;
      fit.sx3[i] = c3;
      fit.sx4[i] = d;
      fit.sx2y[i] = e;
      A += a;
      B += b;
      C += c3;
      D += d;
      E += e;
    }
    if (weights) {
      for (size_t i = 0; i < n; ++i) {
        (*weights)[i].clear();
        if (!in(i)) continue;
        for (double v : w[i]) (*weights)[i].push_back(v * factor[i]);
      }
    }
    if (A <= kTiny) break;
    std::tie(fit.slope, fit.curve) = solveSQ(A, B, C, D, E, curved, span);
  }

  // The score leaves out the frame factors, so it measures how closely the samples lie to the
  // line. Its weights belong to the line that the last weighting began from, not to the slope
  // solved afterwards.
  double tw = 0, tn = 0, tsxx = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!in(i)) continue;
    for (double v : w[i]) tw += v;
    tn += static_cast<double>(w[i].size());
    tsxx += fit.sxx[i];
  }
  if (tn > 0) fit.score = tw / tn;
  if (tsxx > 0) {
    for (size_t i = 0; i < n; ++i) fit.shares[i] = fit.sxx[i] / tsxx;
  }
  return fit;
}

// Reweighting can settle on different lines from different starts, so the scores decide. The
// margin lets the earlier start win a near tie: 0.6115 does not replace 0.6100.
rollFit bestRollFit(const std::vector<rollFrame>& recs, const std::vector<bool>& inFit, int c,
                    std::span<const double> starts, bool curved, bool offsets) {
  if (starts.empty()) return rollFitFrom(recs, inFit, c, 1.0, curved, offsets);
  rollFit best = rollFitFrom(recs, inFit, c, starts[0], curved, offsets);
  for (size_t k = 1; k < starts.size(); ++k) {
    rollFit f = rollFitFrom(recs, inFit, c, starts[k], curved, offsets);
    if (f.score > best.score + 0.002) best = std::move(f);
  }
  return best;
}

// An odd own slope is not enough to set a frame aside; it must also move the fit or carry little
// of its weight.
bool rejectOddFrames(const std::vector<rollFrame>& recs, std::vector<bool>& inFit,
                     std::vector<RollFrameResult>& results, const std::array<rollFit, 3>& fits) {
  const size_t n = std::min({recs.size(), inFit.size(), results.size()});
  // The frames in the fit as the call began; those set aside here leave it
  // only at the end.
  const std::vector<bool> was(inFit.begin(), inFit.begin() + static_cast<std::ptrdiff_t>(n));
  const size_t nOK = countTrue(was);
  if (nOK < 4) return false;
  std::vector<bool> newly(n, false);
  for (int c : kFitChannels) {
    const rollFit& fit = fits[static_cast<size_t>(c)];
    std::vector<double> own;
    for (size_t i = 0; i < n; ++i) {
      // Unmeasured slopes of 0 stay out of the median and the spread, though such a frame is still
      // tested against them below.
      if (was[i] && recs[i].own[c] > 0) own.push_back(recs[i].own[c]);
    }
    const double med = median(own);
    for (double& v : own) v = std::abs(v - med);
    // At this point own holds distances from the median. Slopes 0.78, 0.80, 0.81, 0.82 and 1.10
    // have median 0.81 and median distance 0.01, so the threshold is 0.044 and only 1.10 is odd.
    const double threshold = 4.4478 * std::max(median(own), 0.01);
    for (size_t i = 0; i < n; ++i) {
      // A frame set aside for red is skipped for blue, so its first reason stays.
      if (!was[i] || results[i].Rejected) continue;
      if (!(std::abs(recs[i].own[c] - med) > threshold)) continue;
      // An even share would be 1 / nOK, so the bound below is a quarter of that: 0.025 with ten
      // frames in the fit.
      const double share = i < fit.shares.size() ? fit.shares[i] : 0;
      if (std::abs(fit.slope - fit.without(i)) > 0.02) {
        results[i].Reason = kRollMovesFit;
      } else if (share < 0.25 / static_cast<double>(nOK)) {
        results[i].Reason = kRollOffAxis;
      } else {
        continue;
      }
      results[i].Rejected = true;
      newly[i] = true;
    }
  }
  bool any = false;
  for (size_t i = 0; i < n; ++i) {
    if (newly[i]) {
      inFit[i] = false;
      any = true;
    }
  }
  return any;
}

RollSummary RollLevels(const std::vector<RollFrame>& frames, bool curved, bool offsets, std::string_view method) {
  RollSummary sum;
  const size_t n = frames.size();
  sum.Frames.resize(n);
  if (n == 0) return sum;
  if (method.empty()) method = "anchor";

  const std::vector<std::array<float, 3>> bases = rollBases(frames);
  std::vector<rollFrame> recs;
  recs.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    RollFrameResult& res = sum.Frames[i];
    res.Base = bases[i];
    recs.push_back(prepareRollFrame(method, frames[i], bases[i]));
    res.Own = recs[i].own;
    if (!recs[i].ok) {
      res.Rejected = true;
      res.Reason = kRollTooLittle;
    }
  }

  std::vector<bool> inFit(n);
  for (size_t i = 0; i < n; ++i) inFit[i] = recs[i].ok;
  std::array<rollFit, 3> fits;
  // At most three fits with two rounds of rejection between them. No rejection follows the last
  // fit, so the final slopes always match the final inFit.
  for (int pass = 0; pass < 3; ++pass) {
    for (int c : kFitChannels) {
      std::vector<double> own;
      for (size_t i = 0; i < n; ++i) {
        if (inFit[i] && recs[i].own[c] > 0) own.push_back(recs[i].own[c]);
      }
      // The median own slope comes first and so wins near ties; 1.0 is a fallback that also serves
      // when no frame has a measured slope.
      std::vector<double> starts;
      if (!own.empty()) starts.push_back(median(own));
      starts.push_back(1.0);
      fits[static_cast<size_t>(c)] = bestRollFit(recs, inFit, c, starts, curved, offsets);
    }
    if (pass == 2 || !rejectOddFrames(recs, inFit, sum.Frames, fits)) break;
  }

  for (int c : kFitChannels) {
    const rollFit& fit = fits[static_cast<size_t>(c)];
    sum.Slope[c] = fit.slope;
    sum.Curve[c] = fit.curve;
    for (size_t i = 0; i < n; ++i) {
      sum.Frames[i].Influence[c] = fit.slope - fit.without(i);
      // Written once per channel, so the value from blue, the last one, remains.
      sum.Frames[i].Share = i < fit.shares.size() ? fit.shares[i] : 0;
    }
  }

  // Frames that were set aside get levels too, from their own green percentiles and the roll's
  // slopes.
  for (size_t i = 0; i < n; ++i) {
    RollFrameResult& res = sum.Frames[i];
    const rollFrame& rec = recs[i];
    res.DLo[kGreen] = static_cast<float>(rec.loG);
    res.DHi[kGreen] = static_cast<float>(rec.hiG);
    res.Used[kGreen] = 1;
    for (int c : kFitChannels) {
      auto [a, s] = fits[static_cast<size_t>(c)].frameLine(i, rec);
      // Frames whose base was replaced by (1, 1, 1) fall under this tighter bound as well. Only
      // the slope is bounded; the offset stays as fitted.
      if (bases[i][c] >= kClearBase) s = std::clamp(s, 0.5, 2.0);
      res.Used[c] = s;
      res.Offset[c] = a;
      res.DLo[c] = static_cast<float>(a + s * rec.loG);
      res.DHi[c] = static_cast<float>(a + s * rec.hiG);
    }
    // Puts back the margins that prepareRollFrame took out of the level range. Slope 0.8 over
    // greens 0.10 to 1.20 with no offset gives 0.08 to 0.96, stored as 0.07 to 0.97.
    for (int c = 0; c < 3; ++c) {
      res.DLo[c] -= 0.01f;
      res.DHi[c] += 0.01f;
    }
  }
  return sum;
}

}  // namespace pelorin::neg
