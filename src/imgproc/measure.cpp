/*
 * Measures a picture of interleaved RGB float samples: its tilt angle, base colour, frame
 * rectangle, density levels and a focus score. The first four work on a WorkCopy limited to a
 * given long edge, while FocusScore reads the picture at full size. DetectFrame and DensityLevels
 * take a base colour of the type DetectBase returns, so a base has to be known before they run.
 * Parallel loops write only to slots of their own index, and the results are combined afterwards
 * in a fixed order.
 */
#include "imgproc/measure.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/goarith.h"

namespace pelorin::imgproc {

namespace detail {

// When no side exceeds edge, pic_ points at the caller's picture, which must then outlive this
// object. Otherwise hold_ keeps the reduced picture alive and pic_ points into it.
WorkCopy::WorkCopy(const RGB& img, int edge) : pic_(&img) {
  if (img.W > edge || img.H > edge) {
    // FitLongEdge only reads the picture when it resizes; the non-const
    // member is called for its size rule, not to change anything.
    hold_ = const_cast<RGB&>(img).FitLongEdge(edge);
    pic_ = hold_.get();
  }
}

}  // namespace detail

namespace {

using detail::lessNaNFirst;
using detail::WorkCopy;

constexpr double kDeg = std::numbers::pi / 180;

using detail::density;

// A pixel of edge strength inside DetectAngle.
struct pt {
  // x and y are offsets from the picture centre in working pixels; w is the gradient size, capped
  // in DetectAngle.
  float x, y, w;
  // True when the gradient is near vertical, meaning the edge itself runs roughly horizontally.
  bool horiz;
};

// Sum of squared bins of the two projections of the edge points at angle
// theta (degrees); hist is cleared and reused.
double angleScore(const std::vector<pt>& pts, double theta, int c, std::vector<double>& hist) {
  const float cs = static_cast<float>(std::cos(theta * kDeg));
  const float sn = static_cast<float>(std::sin(theta * kDeg));
  double total = 0;
  // Horizontal and vertical edges get separate passes over a cleared histogram, so they never add
  // up in a shared bin. Squaring rewards alignment: weight 10 in one bin scores 100, but split 5
  // and 5 over two bins it scores 50.
  for (int pass = 0; pass < 2; ++pass) {
    std::fill(hist.begin(), hist.end(), 0.0);
    const bool horiz = pass == 0;
    for (const pt& p : pts) {
      if (p.horiz != horiz) continue;
      // 32-bit products, truncated toward zero like an integer conversion.
      const float v = horiz ? p.x * sn + p.y * cs : p.x * cs - p.y * sn;
      // The offset keeps the index inside the 2 * c + 8 bins, because v is at most half the
      // diagonal in size. For a 300 by 400 picture c is 500, v stays within 250 of zero, and the
      // bins used lie between 254 and 754 of 1008.
      const int bin = static_cast<int>(v) + c + 4;
      hist[static_cast<size_t>(bin)] += p.w;
    }
    for (double h : hist) total += h * h;
  }
  return total;
}

}  // namespace

std::vector<float> luminanceLog(const RGB& img) {
  const size_t n = static_cast<size_t>(img.W) * static_cast<size_t>(img.H);
  std::vector<float> out(n);
  const float* p = img.Pix.data();
  for (size_t i = 0; i < n; ++i, p += 3) {
    // The weights sum to 1, so a grey pixel keeps its value. After the logarithm, differences
    // between pixels measure brightness ratios, and a common exposure factor cancels out above the
    // floor.
    const double l = 0.25 * p[0] + 0.5 * p[1] + 0.25 * p[2];
    // A NaN sample stays NaN: its gradients fail every threshold.
    out[i] = static_cast<float>(std::log(std::isnan(l) ? l : std::max(l, 0.00001)));
  }
  return out;
}

// Collects strong, nearly axis-aligned edge points, then looks for the angle at which their
// projections bunch up most, first in coarse steps and then in fine ones. An empty result means
// that the picture was too small or had too few usable edges.
AngleResult DetectAngle(const RGB& img, double maxAngle) {
  // A negative or non-finite limit leaves no candidate angle to try.
  if (!std::isfinite(maxAngle) || maxAngle < 0) return {};
  WorkCopy wc(img, kAngleEdge);
  const int W = wc->W, H = wc->H;
  if (W < 3 || H < 3) return {};
  const std::vector<float> L = luminanceLog(*wc);
  auto at = [&](int x, int y) { return L[static_cast<size_t>(y) * W + x]; };

  struct Grad {
    float gx, gy;
    double m;
  };
  std::vector<Grad> g;
  g.reserve(static_cast<size_t>(W - 2) * (H - 2));
  for (int y = 1; y <= H - 2; ++y) {
    for (int x = 1; x <= W - 2; ++x) {
      const float gx = at(x + 1, y) - at(x - 1, y);
      const float gy = at(x, y + 1) - at(x, y - 1);
      const double m = std::sqrt(static_cast<double>(gx) * gx + static_cast<double>(gy) * gy);
      g.push_back({gx, gy, m});
    }
  }
  std::vector<double> mags(g.size());
  for (size_t i = 0; i < g.size(); ++i) mags[i] = g[i].m;
  // Index of the 92nd percentile: with 1000 gradients it is 920, so roughly the strongest 8 per
  // cent pass. The size is at least 1 here, which keeps the index below it.
  const size_t ti = static_cast<size_t>(0.92 * static_cast<double>(mags.size()));
  std::nth_element(mags.begin(), mags.begin() + static_cast<std::ptrdiff_t>(ti), mags.end(), lessNaNFirst);
  double t = mags[ti];
  // The negated comparison also replaces a NaN threshold. The minimum stops faint noise in a
  // nearly flat picture from counting as edges.
  if (!(t >= 0.05)) t = 0.05;

  const float cx = static_cast<float>(W) / 2, cy = static_cast<float>(H) / 2;
  std::vector<pt> pts;
  // i must advance for every interior pixel, skipped ones included, because g was filled in this
  // same row order.
  size_t i = 0;
  for (int y = 1; y <= H - 2; ++y) {
    for (int x = 1; x <= W - 2; ++x, ++i) {
      const Grad& q = g[i];
      if (!(q.m >= t)) continue;
      // Taking the absolute value folds opposite gradient directions together, giving 0 to 180
      // degrees. So 80 counts as a horizontal edge, 5 or 170 as a vertical one, and 45 is dropped.
      const double a = std::fabs(std::atan2(static_cast<double>(q.gy), static_cast<double>(q.gx))) / kDeg;
      bool horiz;
      if (std::fabs(a - 90) < 15) {
        horiz = true;
      } else if (a < 15 || a > 165) {
        horiz = false;
      } else {
        continue;
      }
      // The cap keeps a few very strong edges from deciding the angle alone: with t at 0.05, a
      // gradient of 0.9 weighs only 0.2.
      pts.push_back({static_cast<float>(x) - cx, static_cast<float>(y) - cy, static_cast<float>(std::min(q.m, 4 * t)),
                     horiz});
    }
  }
  if (pts.size() < 50) return {};

  const int c = static_cast<int>(std::floor(std::sqrt(static_cast<double>(W) * W + static_cast<double>(H) * H)));
  const size_t bins = static_cast<size_t>(2 * c + 8);
  // The coarse angles by repeated addition; their scores are independent,
  // so they are computed in parallel (one histogram per band) and compared
  // in order afterwards, which keeps the answer the same on any number of
  // threads.
  std::vector<double> thetas;
  // The small tolerance keeps rounding from losing the last angle. A limit of 5 gives 41 angles,
  // from -5 to 5.
  for (double th = -maxAngle; th <= maxAngle + 0.000000001; th += 0.25) thetas.push_back(th);
  if (thetas.empty()) return {};
  std::vector<double> coarse(thetas.size());
  ParallelRows(static_cast<int>(thetas.size()), [&](int a, int b) {
    std::vector<double> h(bins);
    for (int j = a; j < b; ++j) coarse[static_cast<size_t>(j)] = angleScore(pts, thetas[static_cast<size_t>(j)], c, h);
  });
  // A sum of squares cannot be below -1, so a real score replaces this start value. The strict
  // comparison keeps the smallest angle among equal scores.
  double best = -1, bestAngle = 0;
  for (size_t j = 0; j < thetas.size(); ++j) {
    if (coarse[j] > best) {
      best = coarse[j];
      bestAngle = thetas[j];
    }
  }
  std::vector<double> hist(bins);
  // The fine search's end follows the best angle, so it may run past the
  // coarse range while the score keeps rising.
  for (double th = bestAngle - 0.3; th <= bestAngle + 0.3; th += 0.02) {
    const double s = angleScore(pts, th, c, hist);
    if (s > best) {
      best = s;
      bestAngle = th;
    }
  }
  const size_t k = coarse.size();
  // This reorders coarse, so its entries no longer match thetas; it has to stay after the search
  // for the best angle.
  std::nth_element(coarse.begin(), coarse.begin() + static_cast<std::ptrdiff_t>(k / 2), coarse.end(), lessNaNFirst);
  const double med = coarse[k / 2];
  double conf = 0;
  // Confidence says how far the peak stands above the median coarse score: 200 against 150 gives
  // 0.5, and a peak of twice the median or more gives 1.
  if (best > 0) conf = std::clamp(2 * (best - med) / best, 0.0, 1.0);
  return {bestAngle, conf};
}

// Takes the brightest unclipped pixels by green, optionally narrows them to the redder group, and
// returns the median of each channel over the brighter half of what remains. With no usable pixel
// the answer is 1, 1, 1.
BaseColor DetectBase(const RGB& img, bool colour) {
  WorkCopy wc(img, kMeasureEdge);
  struct px {
    double g, rb;
    size_t i;
  };
  std::vector<px> cands;
  const size_t n = static_cast<size_t>(wc->W) * static_cast<size_t>(wc->H);
  const float* p = wc->Pix.data();
  cands.reserve(n);
  // NaN fails both comparisons. The lower bound also keeps the red to blue ratio below finite and
  // positive.
  auto inside = [](float v) { return v > 0.00001f && v < 0.98f; };
  for (size_t i = 0; i < n; ++i) {
    const float* s = p + 3 * i;
    if (inside(s[0]) && inside(s[1]) && inside(s[2])) {
      cands.push_back({s[1], std::log(static_cast<double>(s[0]) / s[2]), i});
    }
  }
  if (cands.empty()) return {1, 1, 1};
  // Only the brightest 5 per cent are ordered; equal greens keep their
  // pixel order, so the answer is reproducible.
  const size_t k = std::max<size_t>(5 * cands.size() / 100, 1);
  std::partial_sort(cands.begin(), cands.begin() + static_cast<std::ptrdiff_t>(k), cands.end(),
                    [](const px& a, const px& b) { return a.g > b.g || (a.g == b.g && a.i < b.i); });
  cands.resize(k);
  if (colour) {
    std::vector<double> rb(k);
    for (size_t j = 0; j < k; ++j) rb[j] = cands[j].rb;
    std::sort(rb.begin(), rb.end(), lessNaNFirst);
    // Near the 5th and 95th percentiles: entries 5 and 95 of 100. With k at 1 both indices are 0,
    // so the spread is zero and no split follows.
    const double lo = rb[k / 20], hi = rb[19 * k / 20];
    // A spread of 0.45 in the logarithm means red to blue ratios differing by a factor of about
    // 1.57, which is taken as two groups of colour.
    if (hi - lo > 0.45) {
      const double mid = (lo + hi) / 2;
      std::vector<px> red;
      for (const px& q : cands) {
        if (q.rb > mid) red.push_back(q);
      }
      // Too small a red group is ignored. The copy kept the order by falling green, which the
      // choice of the first m entries below relies on.
      if (red.size() >= 11) cands = std::move(red);
    }
  }
  const size_t kk = cands.size();
  const size_t m = kk < 4 ? 1 : kk / 2;
  BaseColor out{};
  std::vector<double> v(m);
  for (int c = 0; c < 3; ++c) {
    // Channels are handled separately, so the resulting colour need not occur in any single pixel.
    for (size_t j = 0; j < m; ++j) v[j] = p[3 * cands[j].i + static_cast<size_t>(c)];
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(m / 2), v.end(), lessNaNFirst);
    out[static_cast<size_t>(c)] = static_cast<float>(v[m / 2]);
  }
  return out;
}

// Moves both ends inward until n entries in a row reach t, and returns a half-open range. With n =
// 2 and t = 0.5, the profile 0 1 0 1 1 1 0 gives 3 and 6: the lone 1 is passed over. If nothing
// qualifies, both values are the profile's size. Windows are clipped at the ends, so a shorter run
// touching the far end still counts.
std::pair<int, int> trimEdges(const std::vector<double>& p, int n, double t) {
  const int np = static_cast<int>(p.size());
  auto solid = [&](int from, int to) {  // every entry of [from, to) at or above t
    for (int j = from; j < to; ++j) {
      if (!(p[static_cast<size_t>(j)] >= t)) return false;
    }
    return true;
  };
  int first = np;
  for (int i = 0; i < np; ++i) {
    if (solid(i, std::min(i + n, np))) {
      first = i;
      break;
    }
  }
  int end = np;
  while (end - 1 > first && !solid(std::max(end - n, 0), end)) --end;
  return {first, end};
}

namespace {

// The frame's extent along one axis of a profile: trimmed by trimEdges, then
// the longest run at or above t when it covers at least 3/5 of the range.
// Returns [start, length).
std::pair<int, int> frameSpan(const std::vector<double>& prof, int band, double trimT, double runT) {
  // trimEdges answers with an end position, whereas this function's second value is a length.
  const auto [lo, hi] = trimEdges(prof, band, trimT);
  int bestStart = lo, bestLen = 0;
  for (int i = lo; i < hi;) {
    if (!(prof[static_cast<size_t>(i)] >= runT)) {
      ++i;
      continue;
    }
    int j = i;
    while (j < hi && prof[static_cast<size_t>(j)] >= runT) ++j;
    if (j - i > bestLen) {
      bestLen = j - i;
      bestStart = i;
    }
    i = j;
  }
  // A short longest run suggests a profile broken up by gaps, so the whole trimmed range is used:
  // a run of 55 in a range of 100 is below 60 and gives way to all 100.
  if (bestLen < 3 * (hi - lo) / 5) return {lo, std::max(hi - lo, 0)};
  return {bestStart, bestLen};
}

}  // namespace

// Marks the exposed pixels, finds the band of rows holding the frame, then finds its columns
// within that band. Either extent falling below 2/5 of its side gives an empty result.
FrameResult DetectFrame(const RGB& img, const BaseColor& base) {
  WorkCopy wc(img, kMeasureEdge);
  const int W = wc->W, H = wc->H;
  if (W <= 0 || H <= 0) return {};
  double b[3];
  for (int c = 0; c < 3; ++c) b[c] = std::max(static_cast<double>(base[static_cast<size_t>(c)]), 0.000001);
  // One byte per pixel lets threads write neighbouring entries independently, which the packed
  // bits of std::vector<bool> would not allow.
  std::vector<uint8_t> exposed(static_cast<size_t>(W) * H);
  ParallelRows(H, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      for (int x = 0; x < W; ++x) {
        const size_t i = static_cast<size_t>(y) * W + x;
        const float* s = wc->Pix.data() + 3 * i;
        const double d0 = density(s[0], b[0]), d1 = density(s[1], b[1]), d2 = density(s[2], b[2]);
        const double hi = std::max({d0, d1, d2}), lo = std::min({d0, d1, d2});
        // A pixel is left out when its three densities are all near zero, all below -0.08, or
        // above 2.3 on average. Densities of 0.3, 0.5 and 0.7 count as exposed.
        const bool bare = std::max(std::fabs(hi), std::fabs(lo)) < 0.05;
        const bool noFilm = hi < -0.08;
        const bool opaque = (d0 + d1 + d2) / 3 > 2.3;
        exposed[i] = !(bare || noFilm || opaque);
      }
    }
  });
  std::vector<double> r(static_cast<size_t>(H));
  for (int y = 0; y < H; ++y) {
    int n = 0;
    for (int x = 0; x < W; ++x) n += exposed[static_cast<size_t>(y) * W + x];
    r[static_cast<size_t>(y)] = static_cast<double>(n) / W;
  }
  const auto [y0, h] = frameSpan(r, std::max(H / 50, 2), 0.45, 0.45);
  // At least one row, so that the column profile below has a divisor.
  if (h < std::max(2 * H / 5, 1)) return {};
  std::vector<double> col(static_cast<size_t>(W));
  for (int x = 0; x < W; ++x) {
    int n = 0;
    // Only the rows already found are counted, so the surroundings above and below do not dilute
    // the column shares.
    for (int y = y0; y < y0 + h; ++y) n += exposed[static_cast<size_t>(y) * W + x];
    col[static_cast<size_t>(x)] = static_cast<double>(n) / h;
  }
  const auto [x0, w] = frameSpan(col, std::max(W / 50, 2), 0.5, 0.5);
  if (w < std::max(2 * W / 5, 1)) return {};
  const double Wd = W, Hd = H;
  // The rectangle is in fractions of the picture, drawn in by the same pixel distance on every
  // side. At 600 by 400 that is 4.8 pixels: 0.008 of the width and 0.012 of the height. Width and
  // height lose it twice.
  return {true, Rect{x0 / Wd + 0.008, y0 / Hd + 0.008 * Wd / Hd, w / Wd - 0.016, h / Hd - 0.016 * Wd / Hd}};
}

LevelsResult DensityLevels(const RGB& img, const BaseColor& base, double lowFrac, double highFrac) {
  WorkCopy wc(img, kLevelsEdge);
  const size_t n = static_cast<size_t>(wc->W) * static_cast<size_t>(wc->H);
  LevelsResult out;
  if (n == 0) return out;
  auto index = [&](double f) {
    // Clamping keeps any fraction in range: with 1001 pixels 0.5 picks entry 500, and 1.5 picks
    // the last, 1000.
    const int64_t i = base::SafeInt64(static_cast<double>(n - 1) * f);
    return static_cast<size_t>(std::clamp<int64_t>(i, 0, static_cast<int64_t>(n - 1)));
  };
  const size_t il = index(lowFrac), ih = index(highFrac);
  std::vector<float> d(n);
  auto lessF = [](float a, float b) { return lessNaNFirst(a, b); };
  for (int c = 0; c < 3; ++c) {
    const double b = std::max(static_cast<double>(base[static_cast<size_t>(c)]), 0.000001);
    const float* p = wc->Pix.data() + c;
    for (size_t i = 0; i < n; ++i) d[i] = static_cast<float>(density(p[3 * i], b));
    std::nth_element(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(il), d.end(), lessF);
    out.low[static_cast<size_t>(c)] = d[il];
    // The first selection only permuted d, so a second one on the same values is still correct,
    // whichever index is larger.
    std::nth_element(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(ih), d.end(), lessF);
    out.high[static_cast<size_t>(c)] = d[ih];
  }
  return out;
}

// Variance of a four-neighbour Laplacian of green over the region, divided by the squared mean
// green. A full region is replaced by the central 40 per cent of each side, and an empty one
// scores 0.
double FocusScore(const RGB& img, const Rect& region) {
  const Rect r = region.Full() ? Rect{0.3, 0.3, 0.4, 0.4} : region;
  const int Wp = img.W, Hp = img.H;
  // Limiting the range to interior pixels guarantees that the four neighbours read below exist.
  const int x0 = std::max(base::SafeInt32(r.X * Wp), 1);
  const int y0 = std::max(base::SafeInt32(r.Y * Hp), 1);
  const int x1 = std::min(base::SafeInt32((r.X + r.W) * Wp), Wp - 1);
  const int y1 = std::min(base::SafeInt32((r.Y + r.H) * Hp), Hp - 1);
  if (x1 <= x0 || y1 <= y0) return 0;
  // Per-row sums, added in row order afterwards: the same answer on any
  // number of threads.
  const int rows = y1 - y0;
  std::vector<std::array<double, 3>> sums(static_cast<size_t>(rows));
  const float* pix = img.Pix.data();
  auto G = [&](int x, int y) { return static_cast<double>(pix[3 * (static_cast<size_t>(y) * Wp + x) + 1]); };
  ParallelRows(rows, [&](int a, int b) {
    for (int j = a; j < b; ++j) {
      const int y = y0 + j;
      double s = 0, s2 = 0, sg = 0;
      for (int x = x0; x < x1; ++x) {
        const double g = G(x, y);
        const double l = 4 * g - G(x - 1, y) - G(x + 1, y) - G(x, y - 1) - G(x, y + 1);
        s += l;
        s2 += l * l;
        sg += g;
      }
      sums[static_cast<size_t>(j)] = {s, s2, sg};
    }
  });
  double s = 0, s2 = 0, sg = 0;
  for (const auto& v : sums) {
    s += v[0];
    s2 += v[1];
    sg += v[2];
  }
  const double n = static_cast<double>(x1 - x0) * rows;
  const double mean = s / n, g = sg / n;
  // Dividing by the squared mean cancels exposure: doubling the samples multiplies both terms by
  // 4. The minimum takes over when mean green is below 0.01, so a black region does not divide by
  // zero.
  return 1000 * (s2 / n - mean * mean) / std::max(g * g, 0.0001);
}

}  // namespace pelorin::imgproc
