#include "imgproc/verify.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <string_view>
#include <vector>

#include "base/goarith.h"
#include "imgproc/measure.h"

namespace pelorin::imgproc {

namespace {

// The larger eigenvalue of [[sxx, sxy], [sxy, syy]] and its direction of
// unit length; fallback when |sxy| <= 1e-9 (the axes themselves are then
// the eigenvectors, and the caller says which one it wants).
struct Axis {
  double lambda1, ux, uy;
};
Axis principalAxis(double sxx, double syy, double sxy, double fx, double fy) {
  const double half = (sxx + syy) / 2;
  const double lambda1 = half + std::sqrt(std::max(0.0, half * half - (sxx * syy - sxy * sxy)));
  if (std::fabs(sxy) > 1e-9) {
    const double ex = lambda1 - syy, ey = sxy, len = std::hypot(ex, ey);
    return {lambda1, ex / len, ey / len};
  }
  return {lambda1, fx, fy};
}

// Summed-area table over a ww x wh window: T[(y + 1)(ww + 1) + x + 1] is the
// sum over columns 0..x and rows 0..y.
class SAT {
 public:
  SAT(int ww, int wh) : ww_(ww), wh_(wh), t_(static_cast<size_t>(ww + 1) * (wh + 1), 0.0) {}
  // Builds from value(x, y) of every window pixel.
  template <class F>
  void build(F value) {
    const size_t stride = static_cast<size_t>(ww_) + 1;
    for (int y = 0; y < wh_; ++y) {
      double row = 0;
      double* out = t_.data() + (static_cast<size_t>(y) + 1) * stride + 1;
      const double* above = out - stride;
      for (int x = 0; x < ww_; ++x) {
        row += value(x, y);
        out[x] = above[x] + row;
      }
    }
  }
  // The sum over columns xa..xb and rows ya..yb, cut to the window first.
  double sum(int xa, int ya, int xb, int yb) const {
    xa = std::max(xa, 0);
    ya = std::max(ya, 0);
    xb = std::min(xb, ww_ - 1);
    yb = std::min(yb, wh_ - 1);
    if (xa > xb || ya > yb) return 0;
    const size_t stride = static_cast<size_t>(ww_) + 1;
    const size_t top = static_cast<size_t>(ya) * stride, bottom = (static_cast<size_t>(yb) + 1) * stride;
    return t_[bottom + xb + 1] - t_[bottom + xa] - t_[top + xb + 1] + t_[top + xa];
  }

 private:
  int ww_, wh_;
  std::vector<double> t_;
};

// The measurement of one component pixel with enough clean surroundings.
struct Record {
  double c;      // local contrast: clean box mean of v minus v here
  double sigma;  // texture of the clean surroundings
  double v;      // brightness here
  uint32_t p;    // pixel index
};

// Element k of the ascending order (NaN first), k < values.size().
double nthAscending(std::vector<double>& values, size_t k) {
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end(),
                   detail::lessNaNFirst);
  return values[k];
}

// Two-sidedness: the strong pixels (records with contrast >= 0.5 cMed) and
// how many of them are local minima across some direction, darker by more
// than t than the nearest clean picture on both sides.
struct Sidedness {
  int64_t strong = 0, minima = 0;
};
Sidedness twoSided(const std::vector<Record>& records, const detail::WindowStats& st, const detail::Window& win,
                   int W, double cMed, double w) {
  const double t = std::max(0.02, 0.15 * cMed);
  const int reach = static_cast<int>(base::RoundHalfAway(2 * w)) + 6;
  const int ww = win.x1 - win.x0 + 1, wh = win.y1 - win.y0 + 1;
  auto cleanAt = [&](int x, int y) {
    return x >= 0 && y >= 0 && x < ww && y < wh && st.clean[static_cast<size_t>(y) * ww + x] != 0;
  };
  auto inside = [&](int x, int y) { return x >= 0 && y >= 0 && x < ww && y < wh; };
  // The clean picture along (dx, dy) from (x, y): the first clean pixel of
  // steps 1..reach, averaged with the step after it when that is clean too.
  auto side = [&](int x, int y, int dx, int dy, double* out) {
    for (int k = 1; k <= reach; ++k) {
      const int xx = x + k * dx, yy = y + k * dy;
      if (!inside(xx, yy)) return false;  // the window is convex: no later step comes back
      if (!cleanAt(xx, yy)) continue;
      double a = st.v[static_cast<size_t>(yy) * ww + xx];
      if (cleanAt(xx + dx, yy + dy)) a = (a + st.v[static_cast<size_t>(yy + dy) * ww + xx + dx]) / 2;
      *out = a;
      return true;
    }
    return false;
  };
  static constexpr int kDirs[4][2] = {{1, 0}, {0, 1}, {1, 1}, {1, -1}};
  Sidedness out;
  for (const Record& r : records) {
    if (!(r.c >= 0.5 * cMed)) continue;
    ++out.strong;
    const int x = static_cast<int>(r.p % static_cast<uint32_t>(W)) - win.x0;
    const int y = static_cast<int>(r.p / static_cast<uint32_t>(W)) - win.y0;
    for (const auto& d : kDirs) {
      double a = 0, b = 0;
      if (side(x, y, d[0], d[1], &a) && side(x, y, -d[0], -d[1], &b) && a - r.v > t && b - r.v > t) {
        ++out.minima;
        break;
      }
    }
  }
  return out;
}

}  // namespace

namespace detail {

Brightness pictureBrightness(const RGB& picture) {
  return [&picture](uint32_t i) {
    const float* s = picture.Pix.data() + 3 * static_cast<size_t>(i);
    const float sum = s[0] + s[1] + s[2];
    return std::log2(static_cast<double>(sum) + 0.0001);
  };
}

void forEachComponent(const DefectMask& mask, int W, int H, const std::function<void(Component)>& fn) {
  if (W <= 0 || H <= 0) return;
  const size_t n = static_cast<size_t>(W) * static_cast<size_t>(H);
  if (mask.size() != n || n > UINT32_MAX) return;
  std::vector<uint8_t> visited(n, 0);
  std::vector<uint32_t> stack, comp;
  for (size_t seed = 0; seed < n; ++seed) {
    // Masks are mostly clear: skip eight clear bytes at a time.
    while (seed + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, mask.data() + seed, 8);
      if (word != 0) break;
      seed += 8;
    }
    if (seed >= n) break;
    if (mask[seed] == 0 || visited[seed] != 0) continue;
    comp.clear();
    stack.assign(1, static_cast<uint32_t>(seed));
    visited[seed] = 1;
    while (!stack.empty()) {
      const uint32_t p = stack.back();
      stack.pop_back();
      comp.push_back(p);
      const int x = static_cast<int>(p % static_cast<uint32_t>(W)), y = static_cast<int>(p / static_cast<uint32_t>(W));
      for (int yy = std::max(y - 1, 0); yy <= std::min(y + 1, H - 1); ++yy) {
        for (int xx = std::max(x - 1, 0); xx <= std::min(x + 1, W - 1); ++xx) {
          const size_t q = static_cast<size_t>(yy) * W + xx;
          if (mask[q] == 0 || visited[q] != 0) continue;
          visited[q] = 1;
          stack.push_back(static_cast<uint32_t>(q));
        }
      }
    }
    fn(Component(comp));
  }
}

Shape shapeOf(int W, Component comp) {
  Shape s;
  s.n = static_cast<int64_t>(comp.size());
  if (comp.empty() || W <= 0) return s;
  const uint32_t uw = static_cast<uint32_t>(W);
  s.minX = s.minY = INT32_MAX;
  s.maxX = s.maxY = -1;
  double sx = 0, sy = 0;
  for (uint32_t p : comp) {
    const int x = static_cast<int>(p % uw), y = static_cast<int>(p / uw);
    s.minX = std::min(s.minX, x);
    s.maxX = std::max(s.maxX, x);
    s.minY = std::min(s.minY, y);
    s.maxY = std::max(s.maxY, y);
    sx += x;
    sy += y;
  }
  const double n = static_cast<double>(s.n);
  s.mx = sx / n;
  s.my = sy / n;
  double sxx = 0, syy = 0, sxy = 0;
  for (uint32_t p : comp) {
    const double dx = static_cast<double>(p % uw) - s.mx, dy = static_cast<double>(p / uw) - s.my;
    sxx += dx * dx;
    syy += dy * dy;
    sxy += dx * dy;
  }
  s.sxx = sxx / n;
  s.syy = syy / n;
  s.sxy = sxy / n;
  // Without a cross moment the longer of the two axes.
  const bool tall = s.syy > s.sxx;
  const Axis a = principalAxis(s.sxx, s.syy, s.sxy, tall ? 0 : 1, tall ? 1 : 0);
  s.lambda1 = a.lambda1;
  s.ux = a.ux;
  s.uy = a.uy;
  s.L = std::max(4 * std::sqrt(s.lambda1), std::hypot(s.maxX - s.minX + 1.0, s.maxY - s.minY + 1.0));
  s.w = std::max(1.0, n / s.L);
  s.margin = std::clamp(static_cast<int>(base::RoundHalfAway(1.5 * s.w)) + 3, 3, 12);
  return s;
}

WindowStats measureWindow(const DefectMask& mask, int W, const Brightness& v, Window win, int m,
                          std::span<const uint32_t> pixels) {
  WindowStats st;
  const int ww = win.x1 - win.x0 + 1, wh = win.y1 - win.y0 + 1;
  if (ww <= 0 || wh <= 0) return st;
  const size_t area = static_cast<size_t>(ww) * static_cast<size_t>(wh);
  st.v.assign(area, 0.0);
  st.clean.assign(area, 0);
  st.s.assign(area, 0.0);
  for (int y = 0; y < wh; ++y) {
    const size_t row = static_cast<size_t>(win.y0 + y) * W + win.x0;
    for (int x = 0; x < ww; ++x) {
      if (mask[row + x] != 0) continue;
      const size_t i = static_cast<size_t>(y) * ww + x;
      st.clean[i] = 1;
      st.v[i] = v(static_cast<uint32_t>(row + x));
    }
  }
  SAT count(ww, wh), sumV(ww, wh), sumS(ww, wh), sumS2(ww, wh);
  count.build([&](int x, int y) { return static_cast<double>(st.clean[static_cast<size_t>(y) * ww + x]); });
  sumV.build([&](int x, int y) { return st.v[static_cast<size_t>(y) * ww + x]; });  // 0 where not clean
  for (int y = 0; y < wh; ++y) {
    for (int x = 0; x < ww; ++x) {
      const double c = count.sum(x - 1, y - 1, x + 1, y + 1);
      if (c > 0) st.s[static_cast<size_t>(y) * ww + x] = sumV.sum(x - 1, y - 1, x + 1, y + 1) / c;
    }
  }
  auto cleanS = [&](int x, int y) {
    const size_t i = static_cast<size_t>(y) * ww + x;
    return st.clean[i] != 0 ? st.s[i] : 0.0;
  };
  sumS.build(cleanS);
  sumS2.build([&](int x, int y) {
    const double s = cleanS(x, y);
    return s * s;
  });
  // The standard deviation of s over the clean pixels of a rectangle with
  // cnt of them.
  auto deviation = [&](int xa, int ya, int xb, int yb, double cnt) {
    const double mean = sumS.sum(xa, ya, xb, yb) / cnt, mean2 = sumS2.sum(xa, ya, xb, yb) / cnt;
    return std::sqrt(std::max(0.0, mean2 - mean * mean));
  };
  st.boxes.reserve(pixels.size());
  const uint32_t uw = static_cast<uint32_t>(W);
  for (uint32_t p : pixels) {
    const int x = static_cast<int>(p % uw) - win.x0, y = static_cast<int>(p / uw) - win.y0;
    BoxStats b;
    const double nb = count.sum(x - m, y - m, x + m, y + m);
    b.nb = static_cast<int>(nb);
    if (b.nb > 0) b.mean = sumV.sum(x - m, y - m, x + m, y + m) / nb;
    // The four 4x4 quadrants with the pixel as a corner.
    const int quads[4][4] = {{x - 3, y - 3, x, y}, {x, y - 3, x + 3, y}, {x - 3, y, x, y + 3}, {x, y, x + 3, y + 3}};
    bool any = false;
    for (const auto& q : quads) {
      const double cq = count.sum(q[0], q[1], q[2], q[3]);
      if (cq < 4) continue;
      const double d = deviation(q[0], q[1], q[2], q[3], cq);
      // NaN never wins: the first finite quadrant does.
      if (!any || d < b.sigma || std::isnan(b.sigma)) b.sigma = d;
      any = true;
    }
    if (!any && b.nb > 0) b.sigma = deviation(x - m, y - m, x + m, y + m, nb);
    st.boxes.push_back(b);
  }
  return st;
}

std::string_view rejection(const RGB& picture, const DefectMask& mask, Component comp, const Brightness& v, int mode) {
  const int W = picture.W, H = picture.H;
  if (comp.empty() || W <= 0 || H <= 0) return {};
  const Shape sh = shapeOf(W, comp);
  const int m = sh.margin;
  const Window win{std::max(0, sh.minX - m), std::max(0, sh.minY - m), std::min(W - 1, sh.maxX + m),
                   std::min(H - 1, sh.maxY + m)};
  const WindowStats st = measureWindow(mask, W, v, win, m, comp);
  std::vector<Record> records;
  records.reserve(comp.size());
  for (size_t i = 0; i < comp.size(); ++i) {
    const BoxStats& b = st.boxes[i];
    if (b.nb < 6) continue;
    const double vp = v(comp[i]);
    records.push_back({b.mean - vp, b.sigma, vp, comp[i]});
  }
  if (records.size() < 3) return {};
  // The strongest 30 % by contrast (NaN last, so never among them when
  // finite contrasts exist).
  const size_t k = std::max<size_t>(1, 3 * records.size() / 10);
  std::vector<Record> top(records);
  std::nth_element(top.begin(), top.begin() + static_cast<std::ptrdiff_t>(k - 1), top.end(),
                   [](const Record& a, const Record& b) { return lessNaNFirst(b.c, a.c); });
  std::vector<double> cs(k), sigmas(k), vs(k);
  for (size_t i = 0; i < k; ++i) {
    cs[i] = top[i].c;
    sigmas[i] = top[i].sigma;
    vs[i] = top[i].v;
  }
  const double cMed = nthAscending(cs, k / 2), sigmaMed = nthAscending(sigmas, k / 2), vCore = nthAscending(vs, k / 2);

  if (mode == kStrict) {
    if (cMed < 0.04) return "faint";
    if (cMed < 1.6 * sigmaMed) return "texture";
    const Sidedness sd = twoSided(records, st, win, W, cMed, sh.w);
    if (sd.strong >= 1 && static_cast<double>(sd.minima) < 0.6 * static_cast<double>(sd.strong)) return "one-sided";
  }
  if ((mode == kStrict || mode == kLenientAcross) && acrossTravel(W, H, comp, sh.mx, sh.my, sh.ux, sh.uy, sh.L, sh.w)) {
    return "straight across";
  }
  if (sh.L / sh.w > 5 && cMed >= 0.35 && runsOn(picture, mask, comp, v, sh.mx, sh.my, sh.ux, sh.uy, sh.L, sh.w, cMed, vCore)) {
    return "runs on";
  }
  return {};
}

}  // namespace detail

bool looksLikeDefect(const RGB& picture, const DefectMask& mask, Component comp, const Brightness& v, int mode) {
  return detail::rejection(picture, mask, comp, v, mode).empty();
}

bool acrossTravel(int W, int H, Component comp, double mx, double my, double ux, double uy, double L, double w) {
  if (!(L >= 80 && L / w >= 6)) return false;
  // Only a clearly oblong picture has a direction of travel: its long side.
  const double longSide = std::max(W, H);
  if (!(std::fabs(static_cast<double>(W) - H) >= 0.1 * longSide)) return false;
  const double along = W >= H ? std::fabs(ux) : std::fabs(uy);
  if (!(along <= std::cos(25 * std::numbers::pi / 180))) return false;
  if (comp.empty() || W <= 0) return false;
  const uint32_t uw = static_cast<uint32_t>(W);
  double sum = 0;
  for (uint32_t p : comp) {
    const double d = (static_cast<double>(p % uw) - mx) * -uy + (static_cast<double>(p / uw) - my) * ux;
    sum += d * d;
  }
  return std::sqrt(sum / static_cast<double>(comp.size())) < 1.5 + 0.6 * w;
}

bool runsOn(const RGB& picture, const DefectMask& mask, Component comp, const Brightness& v, double mx, double my,
            double ux, double uy, double /*L*/, double w, double cMed, double vCore) {
  const int W = picture.W, H = picture.H;
  if (comp.empty() || W <= 0 || H <= 0) return false;
  const uint32_t uw = static_cast<uint32_t>(W);
  std::vector<double> t(comp.size());
  double tmin = INFINITY, tmax = -INFINITY;
  for (size_t i = 0; i < comp.size(); ++i) {
    t[i] = ux * (static_cast<double>(comp[i] % uw) - mx) + uy * (static_cast<double>(comp[i] / uw) - my);
    tmin = std::min(tmin, t[i]);
    tmax = std::max(tmax, t[i]);
  }
  const double a = std::max(2.0, w), b = std::max(3.0, 2 * w), tipLength = std::max(6.0, 0.12 * (tmax - tmin));
  std::vector<uint32_t> tip;
  std::vector<double> beside;
  const struct {
    double t0, sign;
  } tips[2] = {{tmin, -1}, {tmax, 1}};
  for (const auto& end : tips) {
    tip.clear();
    for (size_t i = 0; i < comp.size(); ++i) {
      if (end.sign * (end.t0 - t[i]) <= tipLength) tip.push_back(comp[i]);
    }
    if (tip.size() < 3) continue;
    // The tip's own direction, pointing out of the component.
    double tx = 0, ty = 0;
    for (uint32_t p : tip) {
      tx += p % uw;
      ty += p / uw;
    }
    tx /= static_cast<double>(tip.size());
    ty /= static_cast<double>(tip.size());
    double sxx = 0, syy = 0, sxy = 0;
    for (uint32_t p : tip) {
      const double dx = static_cast<double>(p % uw) - tx, dy = static_cast<double>(p / uw) - ty;
      sxx += dx * dx;
      syy += dy * dy;
      sxy += dx * dy;
    }
    const Axis d0 = principalAxis(sxx, syy, sxy, ux, uy);
    double dx = d0.ux, dy = d0.uy;
    if (end.sign * (dx * ux + dy * uy) < 0) {
      dx = -dx;
      dy = -dy;
    }
    double e = -INFINITY;
    for (uint32_t p : tip) e = std::max(e, dx * (static_cast<double>(p % uw) - tx) + dy * (static_cast<double>(p / uw) - ty));
    const double Px = tx + e * dx, Py = ty + e * dy;
    // v of the pixel nearest to P + along d + across (-dy, dx); false
    // outside the picture or on a mask pixel.
    auto sample = [&](double along, double across, double* out) {
      const double X = base::RoundHalfAway(Px + along * dx - across * dy);
      const double Y = base::RoundHalfAway(Py + along * dy + across * dx);
      if (!(X >= 0 && Y >= 0 && X <= W - 1 && Y <= H - 1)) return false;
      const size_t q = static_cast<size_t>(Y) * W + static_cast<size_t>(X);
      if (mask[q] != 0) return false;
      *out = v(static_cast<uint32_t>(q));
      return true;
    };
    // The picture beside the tip, reaching back into the component.
    beside.clear();
    const double across4[4] = {-(w + 4), -(w + 6), w + 4, w + 6};
    for (double along = 0; std::fabs(along) <= 2 * a; along -= 1) {
      for (double across : across4) {
        double s = 0;
        if (sample(along, across, &s)) beside.push_back(s);
      }
    }
    if (beside.size() < 6) continue;
    const double besideMed = nthAscending(beside, beside.size() / 2);
    if (!(besideMed - vCore >= 0.5 * cMed)) continue;
    const double T = std::min(besideMed - std::max(0.5 * cMed, 0.25), vCore + 0.25 * cMed);
    // Beyond the tip: how much of it is as dark as the line.
    int64_t N = 0, D = 0;
    for (double along = a; along <= 2 * a + 1; along += 1) {
      for (double across = -b; across <= b; across += 1) {
        double s = 0;
        if (!sample(along, across, &s)) continue;
        ++N;
        D += s <= T;
      }
    }
    if (N >= 1 && static_cast<double>(D) > 0.7 * static_cast<double>(N)) return true;
  }
  return false;
}

int64_t verifyDustGrown(const RGB& picture, DefectMask& mask, bool lenient,
                        std::optional<std::span<const uint8_t>> extended) {
  const int W = picture.W, H = picture.H;
  if (W <= 0 || H <= 0) return 0;
  const size_t n = static_cast<size_t>(W) * static_cast<size_t>(H);
  // Pixel indices are 32-bit (a picture of 2^32 pixels is far past any
  // decode budget).
  if (mask.size() != n || picture.Pix.size() != 3 * n || n > UINT32_MAX) return 0;
  if (extended && extended->size() != n) extended.reset();
  const Brightness v = detail::pictureBrightness(picture);
  int64_t cleared = 0;
  detail::forEachComponent(mask, W, H, [&](Component comp) {
    int mode = kStrict;
    if (lenient) {
      mode = kLenient;
      if (extended) {
        int64_t e = 0;
        for (uint32_t p : comp) e += (*extended)[p] != 0;
        if (e >= 40 && 10 * e >= 3 * static_cast<int64_t>(comp.size())) mode = kLenientAcross;
      }
    }
    if (looksLikeDefect(picture, mask, comp, v, mode)) return;
    for (uint32_t p : comp) mask[p] = 0;
    cleared += static_cast<int64_t>(comp.size());
  });
  return cleared;
}

}  // namespace pelorin::imgproc
