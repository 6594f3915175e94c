#include "neg/levels.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "neg/workcrop.h"

namespace pelorin::neg {

namespace {

// Widths of the Gaussian weights of the successive fit passes, in density.
constexpr double kFitSigmas[] = {0.07, 0.05, 0.035, 0.03, 0.025, 0.025};

// The work picture of Levels: 700 pixels across, the crop inset by 3 per
// cent on every side.
constexpr int kWorkWidth = 700;
constexpr double kInset = 0.03;
constexpr double kInsetSize = 0.94;

constexpr double kLowFrac = 0.002;
constexpr double kHighFrac = 0.998;
// The modal ratio's histogram covers log2 ratios from kRatioFrom over
// kRatioSpan stops.
constexpr double kRatioFrom = -2;
constexpr double kRatioSpan = 3.6;

// Widening of the final levels, in density.
constexpr float kWiden = 0.01f;

void widen(LevelsResult& lv) {
  for (int c = 0; c < 3; ++c) {
    lv.low[c] -= kWiden;
    lv.high[c] += kWiden;
  }
}

double sq(double x) { return x * x; }

bool allFinite(const imgproc::RGB& pic) {
  return std::all_of(pic.Pix.begin(), pic.Pix.end(), [](float v) { return std::isfinite(v); });
}

}  // namespace

NeutralAxis aiNeutral(const imgproc::RGB& pic, const std::array<float, 3>& base) {
  return aiNeutralWith(pic, base, [] { return imgproc::WB(); });
}

imgproc::RGBPtr levelsWork(const imgproc::RGB& pic, const Params& recipe) {
  const imgproc::Rect rect = detail::levelsCrop(recipe.Crop, pic.W, pic.H);
  const imgproc::Rect inset{rect.X + kInset * rect.W, rect.Y + kInset * rect.H, kInsetSize * rect.W,
                            kInsetSize * rect.H};
  // Only the whole picture can still be more than 20 times taller than wide;
  // then the work picture gets narrower so that it stays within 20 x 700 rows.
  const int outW = workWidth(rect, pic.W, pic.H, kWorkWidth);
  return pic.RotateCrop(inset, recipe.Angle, outW);
}

std::array<float, 3> levelsBase(const Params& recipe) {
  if (recipe.Base[1] > 0) return recipe.Base;
  return {1, 1, 1};
}

std::vector<float> wbInput(const imgproc::RGB& work, const std::array<float, 3>& base) {
  const imgproc::RGBPtr small = work.Resize(kWBSize, kWBSize);
  constexpr size_t kPlane = size_t(kWBSize) * kWBSize;
  std::vector<float> out(3 * kPlane);
  for (size_t i = 0; i < kPlane; ++i) {
    for (size_t c = 0; c < 3; ++c) out[c * kPlane + i] = static_cast<float>(density(small->Pix[3 * i + c], base[c]));
  }
  return out;
}

NeutralAxis aiNeutralWith(const imgproc::RGB& pic, const std::array<float, 3>& base,
                          const std::function<imgproc::Model*()>& load) {
  std::vector<float> out;
  try {
    imgproc::Model* model = load();
    if (model == nullptr) return {};
    out = imgproc::Infer(*model, wbInput(pic, base), kWBSize, kWBSize);
  } catch (const base::Error&) {
    return {};
  }
  constexpr size_t kPlane = size_t(kWBSize) * kWBSize;
  if (out.size() < 5 * kPlane) return {};
  const float* logit = out.data() + 4 * kPlane;
  float m = -std::numeric_limits<float>::infinity();
  for (size_t j = 0; j < kPlane; ++j) m = std::max(m, logit[j]);
  double sumE = 0;
  std::array<double, 4> sum{};
  for (size_t j = 0; j < kPlane; ++j) {
    const double e = std::exp(double(logit[j] - m));
    sumE += e;
    for (size_t k = 0; k < 4; ++k) sum[k] += e * double(out[k * kPlane + j]);
  }
  NeutralAxis na;
  na.Slopes = {std::exp(sum[0] / sumE), 1, std::exp(sum[2] / sumE)};
  na.Offsets = {sum[1] / sumE, 0, sum[3] / sumE};
  na.Ok = true;
  // An infinite offset is as unusable as a NaN one: it would become an
  // infinite level, which no recipe can carry.
  for (int c : {0, 2}) {
    const double s = na.Slopes[c];
    if (!std::isfinite(s) || !std::isfinite(na.Offsets[c]) || !(s >= 0.15 && s <= 4)) na.Ok = false;
  }
  return na;
}

LevelsResult Levels(const imgproc::RGB& pic, const Params& recipe, const NeutralFunc& neutral) {
  // Without pixels there is nothing to measure: the too-few-pixels answer,
  // all zero and not widened.
  if (pic.W < 1 || pic.H < 1) return {};
  const imgproc::RGBPtr work = levelsWork(pic, recipe);
  const std::array<float, 3> base = levelsBase(recipe);

  if (recipe.Mode == "c41") {
    return axisLevels(*work, recipe.levelMethod(), recipe.Stock, recipe.Camera, base, neutral);
  }
  // A NaN or infinite sample (a damaged proxy, a flare estimate gone wrong)
  // would become a NaN or infinite level, which no recipe can carry. Such
  // pixels are left out as the colour path leaves them out: the same
  // percentile rule over the work picture's finite pixels.
  LevelsResult lv;
  if (allFinite(*work)) {
    lv = imgproc::DensityLevels(*work, base, kLowFrac, kHighFrac);
  } else {
    lv = densityPercentiles(newDensPlane(*work, base).presentSet().D, kLowFrac, kHighFrac);
  }
  if (recipe.Mode == "bw") {
    const float lo = (lv.low[0] + lv.low[1] + lv.low[2]) / 3;
    const float hi = (lv.high[0] + lv.high[1] + lv.high[2]) / 3;
    lv.low = {lo, lo, lo};
    lv.high = {hi, hi, hi};
  }
  widen(lv);
  return lv;
}

LevelsResult axisLevels(const imgproc::RGB& pic, std::string_view method, std::string_view stock,
                        std::string_view camera, const std::array<float, 3>& base, const NeutralFunc& neutral) {
  const densPlane plane = newDensPlane(pic, base);
  const densSet present = plane.presentSet();
  const std::vector<Dens3>& V = present.D;
  const size_t n = V.size();

  // Too few valid pixels for a fit: plain percentiles, not widened.
  if (n < 100) {
    if (n < plane.V.size()) return densityPercentiles(V, kLowFrac, kHighFrac);
    return imgproc::DensityLevels(pic, base, kLowFrac, kHighFrac);
  }

  std::string m(method);
  if (m == "percentile") {
    const LevelsResult lv = plane.censoredPercentiles(kLowFrac, kHighFrac);
    float spread = lv.high[0] - lv.low[0];
    for (int c = 1; c < 3; ++c) spread = std::min(spread, lv.high[c] - lv.low[c]);
    // A low-contrast or heavily clipped frame is better served by the axis.
    if (spread >= 0.1f && plane.maxCensoredFrac() <= 0.1) return lv;
    m = "ai";
  }

  // Green statistics, from one sort of the valid pixels' green densities.
  std::vector<double> g(n);
  for (size_t i = 0; i < n; ++i) g[i] = V[i][1];
  std::sort(g.begin(), g.end(), imgproc::detail::lessNaNFirst);
  const double loG = g[percentileIndex(n, kLowFrac)];
  const double hiG = g[percentileIndex(n, kHighFrac)];
  const double g05 = g[percentileIndex(n, 0.05)];
  const double g95 = g[percentileIndex(n, 0.95)];

  if (m == "ai") {
    const NeutralAxis na = neutral ? neutral(pic, base) : aiNeutral(pic, base);
    if (na.Ok) {
      const LevelsResult A = axisLevels(pic, "anchor", stock, camera, base, neutral);
      LevelsResult N;
      N.low[1] = static_cast<float>(loG) - kWiden;
      N.high[1] = static_cast<float>(hiG) + kWiden;
      for (int c : {0, 2}) {
        N.low[c] = static_cast<float>(na.Slopes[c] * loG + na.Offsets[c]) - kWiden;
        N.high[c] = static_cast<float>(na.Slopes[c] * hiG + na.Offsets[c]) + kWiden;
      }
      // The network's line gives way when it leaves clearly more of the
      // picture outside the levels than the statistical fit does.
      for (int c : {0, 2}) {
        const double uN = outOfRange(V, c, N.low[c], N.high[c], N.low[1], N.high[1]);
        const double uA = outOfRange(V, c, A.low[c], A.high[c], A.low[1], A.high[1]);
        if (uN > uA + 0.04) return A;
      }
      return N;
    }
  }

  // "anchor": each of red and blue against green through the film base.
  LevelsResult out;
  out.low[1] = static_cast<float>(loG);
  out.high[1] = static_cast<float>(hiG);
  const float loG32 = static_cast<float>(loG), hiG32 = static_cast<float>(hiG);
  for (int c : {0, 2}) {
    const densSet fit = plane.fitSet(c);
    const std::span<const Dens3> P = fit.D.size() < 100 ? std::span<const Dens3>(V) : std::span<const Dens3>(fit.D);
    double s = fitAxisW(P, c, g05, g95, 1);
    if (base[c] < 0.95f) {
      // The modal ratio gives a second start; its fit is taken when it
      // clearly differs and leaves hardly more points outside the levels.
      const double r = ratioMode(P, c, g05, g95);
      if (std::abs(std::log2(r)) > 0.15) {
        const double s2 = fitAxisW(P, c, g05, g95, r);
        if (std::abs(s2 - s) > 0.05) {
          const double u2 = outOfRange(P, c, static_cast<float>(s2 * loG), static_cast<float>(s2 * hiG), loG32, hiG32);
          const double u1 = outOfRange(P, c, static_cast<float>(s * loG), static_cast<float>(s * hiG), loG32, hiG32);
          if (u2 <= u1 + 0.005) s = s2;
        }
      }
    } else if (base[c] >= 0.95f) {
      // An unknown or near-clear base gives no anchor worth trusting far.
      s = std::clamp(s, 0.5, 2.0);
    }
    out.low[c] = static_cast<float>(s * loG);
    out.high[c] = static_cast<float>(s * hiG);
  }
  widen(out);
  return out;
}

double fitAxisW(std::span<const Dens3> pts, int c, double gLo, double gHi, double start) {
  double s = start;
  for (double sigma : kFitSigmas) {
    double Sw = 0, Sxx = 0, Sxy = 0;
    for (const Dens3& p : pts) {
      const double g = p[1];
      if (!(gLo <= g && g <= gHi)) continue;
      const double w = std::exp(-sq((p[c] - s * g) / sigma));
      Sw += w;
      Sxx += w * g * g;
      Sxy += w * g * p[c];
    }
    if (Sw < 1) break;
    if (Sxx > 1e-12) s = Sxy / Sxx;
  }
  return std::clamp(s, 0.25, 3.0);
}

namespace detail {

// The recipe's crop as Levels uses it: the rule every crop-sized work
// picture shares (workcrop.h).
imgproc::Rect levelsCrop(const imgproc::Rect& crop, int W, int H) { return workCrop(crop, W, H); }

RatioHist ratioHistogram(std::span<const Dens3> pts, int c, double gLo, double gHi) {
  constexpr int kBins = static_cast<int>(std::tuple_size_v<decltype(RatioHist::Bins)>);
  RatioHist h;
  const double from = std::max(gLo, 0.08);
  for (const Dens3& p : pts) {
    const double G = p[1];
    if (!(G >= from && G <= gHi) || !(p[c] > 0)) continue;
    // The bin is the integer part toward zero; checking the real value
    // first keeps the conversion defined and NaN out.
    const double at = (std::log2(p[c] / G) - kRatioFrom) / kRatioSpan * kBins;
    if (!(at > -1 && at < kBins)) continue;
    ++h.Bins[static_cast<size_t>(at)];
    ++h.Count;
  }
  return h;
}

}  // namespace detail

double ratioMode(std::span<const Dens3> pts, int c, double gLo, double gHi) {
  const detail::RatioHist h = detail::ratioHistogram(pts, c, gLo, gHi);
  if (h.Count < 200) return 1;
  constexpr int kBins = static_cast<int>(std::tuple_size_v<decltype(h.Bins)>);
  // Smoothed with 1 2 3 2 1 inside the histogram; the first peak wins.
  constexpr int kKernel[5] = {1, 2, 3, 2, 1};
  int best = 0;
  long bestVal = -1;
  for (int i = 0; i < kBins; ++i) {
    long v = 0;
    for (int k = -2; k <= 2; ++k) {
      if (i + k >= 0 && i + k < kBins) v += static_cast<long>(kKernel[k + 2]) * h.Bins[static_cast<size_t>(i + k)];
    }
    if (v > bestVal) {
      bestVal = v;
      best = i;
    }
  }
  // Centroid of the raw counts over the peak and two bins on each side.
  double sum = 0, wsum = 0;
  for (int i = std::max(best - 2, 0); i <= std::min(best + 2, kBins - 1); ++i) {
    const double n = h.Bins[static_cast<size_t>(i)];
    sum += n * ((i + 0.5) * kRatioSpan / kBins + kRatioFrom);
    wsum += n;
  }
  return std::exp2(sum / wsum);
}

double outOfRange(std::span<const Dens3> pts, int c, double lo, double hi, double gLo, double gHi) {
  const double spanC = hi - lo, spanG = gHi - gLo;
  if (spanC < 0.05 || spanG < 0.05) return 1;
  size_t count = 0;
  for (const Dens3& p : pts) {
    const double u = (p[c] - lo) / spanC;
    const double v = (p[1] - gLo) / spanG;
    if ((u > 1.04 && u - std::max(v, 1.0) > 0.04) || (u < -0.04 && std::min(v, 0.0) - u > 0.04)) ++count;
  }
  return static_cast<double>(count) / static_cast<double>(pts.empty() ? 1 : pts.size());
}

}  // namespace pelorin::neg
