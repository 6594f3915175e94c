#include "imgproc/irdust.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "imgproc/measure.h"
#include "imgproc/planes.h"

namespace pelorin::imgproc {

namespace {

// Logarithms of samples are floored here: black and negative samples carry
// no slope information.
constexpr double kLogFloor = 1e-4;
// Infrared below this fraction of clear film is blocked (dust, holder).
constexpr double kClearFraction = 0.3;

size_t pixelCount(int W, int H) {
  if (W <= 0 || H <= 0) return 0;
  return static_cast<size_t>(W) * static_cast<size_t>(H);
}

// Whether the picture holds W*H pixels and an infrared sample for each.
bool hasInfrared(const RGB& picture) {
  const size_t n = pixelCount(picture.W, picture.H);
  return n > 0 && picture.Pix.size() == 3 * n && picture.IR.size() == n;
}

// The values at(0), at(step), at(2 step), ... below n, step = max(1, n div
// count), sorted with NaN first.
template <class F>
std::vector<double> stridedSorted(size_t n, size_t count, F at) {
  const size_t step = std::max<size_t>(1, n / count);
  std::vector<double> s;
  s.reserve(n / step + 1);
  for (size_t i = 0; i < n; i += step) s.push_back(static_cast<double>(at(i)));
  std::sort(s.begin(), s.end(), detail::lessNaNFirst);
  return s;
}

// The median absolute deviation of a plane from its 5x5 box mean, on every
// (n div 200000)-th sample: how much fine structure is left in it.
double roughness(const Plane& p, int W, int H) {
  const Plane box = boxBlurF(p, W, H, 2);
  const auto s = stridedSorted(p.size(), 200000, [&](size_t i) { return std::abs(p[i] - box[i]); });
  return s[s.size() / 2];
}

IRCrosstalk crosstalkWith(const RGB& picture, double clear) {
  if (!hasInfrared(picture)) return {};
  const size_t n = picture.IR.size();
  const size_t step = std::max<size_t>(1, n / 200000);
  const double floor = kClearFraction * clear;
  std::vector<std::pair<double, double>> pairs;
  pairs.reserve(n / step + 1);
  for (size_t i = 0; i < n; i += step) {
    const double ir = picture.IR[i], r = picture.Pix[3 * i];
    if (ir > kLogFloor && r > kLogFloor && ir >= floor) pairs.emplace_back(std::log(r), std::log(ir));
  }
  if (pairs.size() < 100) return {};
  std::vector<double> ys(pairs.size());
  std::transform(pairs.begin(), pairs.end(), ys.begin(), [](const auto& p) { return p.second; });
  std::sort(ys.begin(), ys.end(), detail::lessNaNFirst);
  // The darkest few per cent are dust and scratches, not crosstalk.
  const double t = ys[3 * ys.size() / 100];
  double N = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& [x, y] : pairs) {
    if (!(y >= t)) continue;
    N += 1;
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  const double mx = sx / N;
  const double v = sxx / N - mx * mx;
  if (v < 1e-6) return {0, true};
  const double k = (sxy / N - mx * sy / N) / v;
  if (k > 0.45) return {k, false};
  return {std::max(0.0, k), true};
}

}  // namespace

double irClearLevel(const RGB& picture) {
  const auto& ir = picture.IR;
  if (ir.empty()) return 0;
  const auto s = stridedSorted(ir.size(), 100000, [&](size_t i) { return ir[i]; });
  return s[99 * s.size() / 100];
}

IRCrosstalk irCrosstalk(const RGB& picture) { return crosstalkWith(picture, irClearLevel(picture)); }

Plane irResidual(const RGB& picture, double k) {
  if (!hasInfrared(picture)) return {};
  const int W = picture.W, H = picture.H;
  const size_t n = picture.IR.size();
  Plane lr(n), li(n);
  ParallelRows(H, [&](int y0, int y1) {
    for (size_t i = static_cast<size_t>(y0) * W; i < static_cast<size_t>(y1) * W; ++i) {
      lr[i] = static_cast<float>(std::log(std::max<double>(picture.Pix[3 * i], kLogFloor)));
      li[i] = static_cast<float>(std::log(std::max<double>(picture.IR[i], kLogFloor)));
    }
  });
  const auto kf = static_cast<float>(k);
  // li - k * red, written over red (each plane is used once; no new plane
  // to zero on this thread).
  const auto minus = [&](Plane red) {
    ParallelRows(H, [&](int y0, int y1) {
      for (size_t i = static_cast<size_t>(y0) * W; i < static_cast<size_t>(y1) * W; ++i) red[i] = li[i] - kf * red[i];
    });
    return red;
  };
  if (k < 0.02) return minus(std::move(lr));
  Plane best = minus(lr);
  double d = roughness(best, W, H);
  for (double sigma : {0.8, 1.2, 1.8, 2.5}) {
    Plane cand = minus(gaussPlane(lr, W, H, sigma));
    const double e = roughness(cand, W, H);
    if (e < 0.97 * d) {
      best = std::move(cand);
      d = e;
    }
  }
  return best;
}

DefectMask keepLarge(const DefectMask& mask, int W, int H, int64_t A) {
  DefectMask out(pixelCount(W, H), 0);
  forEachComponent(mask, W, H, true, [&](const std::vector<size_t>& component) {
    if (static_cast<int64_t>(component.size()) > A) {
      for (size_t i : component) out[i] = 1;
    }
  });
  return out;
}

std::optional<DefectMask> irDustMask(const RGB& picture, double sensitivity, double maxSize) {
  if (!hasInfrared(picture)) return std::nullopt;
  const int W = picture.W, H = picture.H;
  const size_t n = picture.IR.size();
  // The region stack holds 32-bit indices.
  if (n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  const double clear = irClearLevel(picture);
  const IRCrosstalk ct = crosstalkWith(picture, clear);
  if (!ct.usable) return std::nullopt;
  const Plane R = irResidual(picture, ct.k);

  // The classic engine's radius: the stored maximum size is clamped to the
  // whole long edge, so r stays finite and in range.
  const int64_t r = classicSizes(W, H, maxSize).r;
  const double longEdge = std::max(W, H);
  // D = closing - R: the depth of each local dip (in place of the closing).
  Plane D = closing(R, W, H, r);
  ParallelRows(H, [&](int y0, int y1) {
    for (size_t i = static_cast<size_t>(y0) * W; i < static_cast<size_t>(y1) * W; ++i) D[i] -= R[i];
  });

  const auto med = stridedSorted(n, 50000, [&](size_t i) { return D[i]; });
  DustOptions o;
  o.Sensitivity = sensitivity;
  const double s = o.EffectiveSensitivity();
  const auto high = static_cast<float>(std::max(-std::log(0.75 + 0.17 * std::min(s, 1.0)), 6 * med[med.size() / 2]));
  const float low = 0.5f * high;

  // Regions: a dip deeper than high grows over its 8-connected neighbours
  // deeper than low. Comparisons with NaN are false, so NaN pixels neither
  // seed nor join, and each pixel is pushed at most once.
  const size_t w = static_cast<size_t>(W), h = static_cast<size_t>(H);
  DefectMask mask(n, 0);
  std::vector<uint32_t> stack;
  for (size_t start = 0; start < n; ++start) {
    if (mask[start] != 0 || !(D[start] >= high)) continue;
    mask[start] = 1;
    stack.assign(1, static_cast<uint32_t>(start));
    detail::grow8(stack, w, h, [&](size_t j) {
      if (mask[j] != 0 || !(D[j] >= low)) return false;
      mask[j] = 1;
      return true;
    });
  }

  // Large areas where the infrared is blocked are frame borders and
  // holders, not dust; their edges dip too, so a band of r goes with them.
  // 16 r^2 in 64 bits; no component holds more than n pixels, so the cap
  // changes nothing and keeps the product in range.
  const int64_t A = r >= (int64_t{1} << 30) ? static_cast<int64_t>(n)
                                            : std::min<int64_t>(16 * r * r, static_cast<int64_t>(n));
  const double blocked = kClearFraction * clear;
  DefectMask O(n, 0);
  ParallelRows(H, [&](int y0, int y1) {
    for (size_t i = static_cast<size_t>(y0) * W; i < static_cast<size_t>(y1) * W; ++i) O[i] = static_cast<double>(picture.IR[i]) < blocked;
  });
  O = dilate(keepLarge(O, W, H, A), W, H, r);
  for (size_t i = 0; i < n; ++i) {
    if (O[i] != 0) mask[i] = 0;
  }
  const auto grow = static_cast<int64_t>(std::round(longEdge / 2000));
  return dilate(std::move(mask), W, H, std::max<int64_t>(1, grow));
}

}  // namespace pelorin::imgproc
