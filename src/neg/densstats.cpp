#include "neg/densstats.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pelorin::neg {

double density(float v, float b) {
  // std::max keeps a NaN base as NaN (its first argument), as the rest of
  // the arithmetic would.
  return imgproc::detail::density(v, std::max(static_cast<double>(b), 0.000001));
}

densPlane newDensPlane(const imgproc::RGB& pic, const std::array<float, 3>& base) {
  densPlane p;
  p.W = pic.W;
  p.H = pic.H;
  const size_t n = static_cast<size_t>(std::max(pic.W, 0)) * static_cast<size_t>(std::max(pic.H, 0));
  p.D.resize(n);
  p.V.resize(n);
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  for (size_t i = 0; i < n; ++i) {
    const float* s = pic.Pix.data() + 3 * i;
    if (!std::isfinite(s[0]) || !std::isfinite(s[1]) || !std::isfinite(s[2])) {
      p.D[i] = {nan, nan, nan};
      p.V[i] = 0;
      continue;
    }
    uint8_t f = kValid;
    for (int c = 0; c < 3; ++c) {
      p.D[i][c] = density(s[c], base[c]);
      if (s[c] >= 0.0025f && s[c] < 0.98f) f |= kInRange[c];
    }
    p.V[i] = f;
  }
  return p;
}

namespace {

// The pixels whose flag byte has all bits of want, in pixel order; the lists
// are counted first and allocated once.
densSet selectPixels(const densPlane& p, uint8_t want) {
  size_t n = 0;
  for (uint8_t f : p.V) n += (f & want) == want ? 1 : 0;
  densSet s;
  s.D.reserve(n);
  s.I.reserve(n);
  for (size_t i = 0; i < p.V.size(); ++i) {
    if ((p.V[i] & want) == want) {
      s.D.push_back(p.D[i]);
      s.I.push_back(i);
    }
  }
  return s;
}

}  // namespace

densSet densPlane::presentSet() const { return selectPixels(*this, kValid); }

densSet densPlane::fitSet(int c) const { return selectPixels(*this, kValid | kInRange[1] | kInRange[c]); }

size_t percentileIndex(size_t n, double q) {
  const double at = std::trunc(static_cast<double>(n - 1) * q);
  // A fraction outside 0..1 (or NaN) stays on the list's ends.
  if (at >= static_cast<double>(n - 1)) return n - 1;
  if (at > 0) return static_cast<size_t>(at);
  return 0;
}

float percentileOf(std::span<double> vals, double q) {
  if (vals.empty()) return 0;
  const size_t k = percentileIndex(vals.size(), q);
  std::nth_element(vals.begin(), vals.begin() + static_cast<std::ptrdiff_t>(k), vals.end(),
                   imgproc::detail::lessNaNFirst);
  return static_cast<float>(vals[k]);
}

LevelsResult densityPercentiles(std::span<const Dens3> pts, double lo, double hi) {
  LevelsResult out{};
  std::vector<double> vals(pts.size());
  for (int c = 0; c < 3; ++c) {
    for (size_t i = 0; i < pts.size(); ++i) vals[i] = pts[i][c];
    out.low[c] = percentileOf(vals, lo);
    out.high[c] = percentileOf(vals, hi);
  }
  return out;
}

LevelsResult densPlane::censoredPercentiles(double lo, double hi) const {
  LevelsResult out{};
  // One scratch list for all three channels: the uncensored values fill it
  // from the front, the censored ones from the back, so the uncensored list
  // is a prefix and the list of all values is the filled whole.
  size_t valid = 0;
  for (uint8_t f : V) valid += (f & kValid) ? 1 : 0;
  std::vector<double> scratch(valid);
  for (int c = 0; c < 3; ++c) {
    size_t front = 0, back = valid;
    for (size_t i = 0; i < V.size(); ++i) {
      if (!(V[i] & kValid)) continue;
      if (V[i] & kInRange[c]) {
        scratch[front++] = D[i][c];
      } else {
        scratch[--back] = D[i][c];
      }
    }
    const size_t uncensored = front;
    const std::span<double> chosen(scratch.data(), uncensored >= valid / 2 ? uncensored : valid);
    out.low[c] = percentileOf(chosen, lo);
    out.high[c] = percentileOf(chosen, hi);
  }
  return out;
}

double densPlane::maxCensoredFrac() const {
  size_t valid = 0;
  size_t censored[3] = {0, 0, 0};
  for (uint8_t f : V) {
    if (!(f & kValid)) continue;
    ++valid;
    for (int c = 0; c < 3; ++c) censored[c] += (f & kInRange[c]) ? 0 : 1;
  }
  if (valid == 0) return 0;
  double worst = 0;
  for (int c = 0; c < 3; ++c) worst = std::max(worst, static_cast<double>(censored[c]) / static_cast<double>(valid));
  return worst;
}

}  // namespace pelorin::neg
