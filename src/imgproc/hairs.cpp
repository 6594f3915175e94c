/*
 * Finds thin dark hairs in an RGB picture and marks them in a defect mask of one byte per pixel.
 * There are two routes: one grows marks already in the mask along a line-response plane, the other
 * searches the picture without any marks. The search takes log brightness, sets the dark film
 * border aside, and merges the responses of 16 line directions into one plane of strengths and one
 * of directions. Strengths are then rescaled against their surroundings, classed as weak or strong
 * and grouped, and each group must pass a chain of shape tests. Its result can be merged into an
 * existing mask.
 */
#include "imgproc/hairs.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <optional>
#include <vector>

#include "imgproc/measure.h"
#include "imgproc/planes.h"

namespace pelorin::imgproc {

namespace {

// The loops below index three floats per pixel without bounds checks, so the sample count must
// match the dimensions exactly. Testing for positive dimensions first keeps the casts to size_t
// from wrapping.
bool holdsPixels(const RGB& p) {
  return p.W > 0 && p.H > 0 && p.Pix.size() == static_cast<size_t>(p.W) * static_cast<size_t>(p.H) * 3;
}

}  // namespace

// The result is high on thin dark lines: the closing fills them in, the blur does not, and the
// difference is what remains. Values are in units of the picture's own 75th percentile, so 2 means
// twice that level. A picture that fails the pixel check gives an empty plane.
Plane lineResponse(const RGB& picture) {
  if (!holdsPixels(picture)) return {};
  const int W = picture.W, H = picture.H;
  const size_t n = static_cast<size_t>(W) * static_cast<size_t>(H);
  // Log luminance with weights 1/4, 1/2, 1/4: the sum in float, the log in
  // double.
  Plane L(n);
  ParallelRows(H, [&](int y0, int y1) {
    for (size_t i = static_cast<size_t>(y0) * W; i < static_cast<size_t>(y1) * W; ++i) {
      const float* s = picture.Pix.data() + 3 * i;
      const float v = 0.25f * s[0] + 0.5f * s[1] + 0.25f * s[2];
      // The floor of 1e-5 keeps the logarithm finite on black or negative samples.
      L[i] = static_cast<float>(std::log(static_cast<double>(std::max(v, 1e-5f))));
    }
  });
  const Plane blurred = gaussPlane(L, W, H, 2);
  const Plane closed = minMaxPlane(minMaxPlane(L, W, H, 4, true), W, H, 4, false);
  Plane R(n);
  ParallelRows(H, [&](int y0, int y1) {
    for (size_t i = static_cast<size_t>(y0) * W; i < static_cast<size_t>(y1) * W; ++i) R[i] = closed[i] - blurred[i];
  });
  // Scale by the 75th percentile of one value in 16.
  std::vector<float> sample;
  sample.reserve(n / 16 + 1);
  for (size_t i = 0; i < n; i += 16) sample.push_back(R[i]);
  std::sort(sample.begin(), sample.end(), detail::lessNaNFirst);
  float scale = sample[sample.size() * 3 / 4];
  // Written as a negation so that NaN takes this branch as well as zero. A flat picture would
  // otherwise be divided by zero.
  if (!(scale > 0)) scale = 1e-6f;
  ParallelRows(H, [&](int y0, int y1) {
    for (size_t i = static_cast<size_t>(y0) * W; i < static_cast<size_t>(y1) * W; ++i) R[i] /= scale;
  });
  return R;
}

// Grows existing marks along strong line response and returns how many pixels were newly set.
// Marks are never cleared. A picture under 32 pixels on a side, or a mask of another length, is
// left as it is and gives 0.
int ExtendHairs(const RGB& picture, DefectMask& mask) {
  const int W = picture.W, H = picture.H;
  if (W < 32 || H < 32 || !holdsPixels(picture)) return 0;
  const size_t n = static_cast<size_t>(W) * static_cast<size_t>(H);
  // Pixel indices are 32-bit (a picture of 2^32 pixels is far past any
  // decode budget).
  if (mask.size() != n || n > UINT32_MAX) return 0;
  const Plane R = lineResponse(picture);
  std::vector<uint8_t> visited(n, 0);
  std::vector<uint32_t> stack, comp, grown;
  int added = 0;
  for (size_t seed = 0; seed < n; ++seed) {
    // Only marked pixels start a component, so a strong response that touches no mark is never
    // added. Pixels set further down are already visited and cannot start a second one.
    if (mask[seed] == 0 || visited[seed] != 0) continue;
    // Depth-first over the 8 neighbours: marked pixels and strong response.
    comp.clear();
    stack.assign(1, static_cast<uint32_t>(seed));
    visited[seed] = 1;
    int minX = W, maxX = -1, minY = H, maxY = -1;
    while (!stack.empty()) {
      const uint32_t p = stack.back();
      stack.pop_back();
      comp.push_back(p);
      const int x = static_cast<int>(p % static_cast<uint32_t>(W)), y = static_cast<int>(p / static_cast<uint32_t>(W));
      minX = std::min(minX, x);
      maxX = std::max(maxX, x);
      minY = std::min(minY, y);
      maxY = std::max(maxY, y);
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          const int xx = x + dx, yy = y + dy;
          if ((dx == 0 && dy == 0) || xx < 0 || yy < 0 || xx >= W || yy >= H) continue;
          const size_t q = static_cast<size_t>(yy) * W + xx;
          // Marked pixels join whatever their response, unmarked ones need at least 2. The negated
          // comparison also keeps NaN out.
          if (visited[q] != 0 || (mask[q] == 0 && !(R[q] >= 2))) continue;
          visited[q] = 1;
          stack.push_back(static_cast<uint32_t>(q));
        }
      }
    }
    // Thin: at most ten pixels per pixel of extent (plus ten).
    const int64_t count = static_cast<int64_t>(comp.size());
    const int64_t extent = std::max(maxX - minX, maxY - minY);
    if (count > 10 * extent + 10) continue;
    // Supported: the marks cover at least 12 % of what was grown.
    int64_t marked = 0;
    for (uint32_t p : comp) marked += mask[p] != 0;
    // This stops a few marks from spreading over a large textured area: a component of 200 pixels
    // with 23 marks is dropped, since 24 are needed.
    if (static_cast<double>(count) * 0.12 > static_cast<double>(marked)) continue;
    for (uint32_t p : comp) {
      if (mask[p] != 0) continue;
      mask[p] = 1;
      grown.push_back(p);
      ++added;
    }
  }
  // A one-pixel ring around what was grown.
  for (uint32_t p : grown) {
    const int x = static_cast<int>(p % static_cast<uint32_t>(W)), y = static_cast<int>(p / static_cast<uint32_t>(W));
    for (int yy = std::max(y - 1, 0); yy <= std::min(y + 1, H - 1); ++yy) {
      for (int xx = std::max(x - 1, 0); xx <= std::min(x + 1, W - 1); ++xx) {
        uint8_t& m = mask[static_cast<size_t>(yy) * W + xx];
        if (m != 0) continue;
        m = 1;
        ++added;
      }
    }
  }
  return added;
}


namespace detail {

namespace {

// Stands for "no data". Film border pixels are set to it, and the profile code skips whatever it
// reaches.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Row r of a W-wide plane as a flat index.
size_t at(int W, int x, int y) { return static_cast<size_t>(y) * static_cast<size_t>(W) + static_cast<size_t>(x); }

}  // namespace

// Measures dark lines along direction k, in steps of 11.25 degrees, and merges them into R and P.
// Both must hold W * H entries, with R starting at zero, because each call only raises R where its
// own response is larger and notes k in P there. When the direction has too few samples or no
// spread, R and P stay untouched. The scratch planes may be reused from one call to the next.
void lineResponseAt(const Plane& S, int W, int H, int k, Plane& R, std::vector<uint8_t>& P, LineScratch* scratch) {
  const double theta = k * std::numbers::pi / 16, c = std::cos(theta), s = std::sin(theta);
  // The canvas is the bounding box of the rotated picture plus a margin of 2. For 300 x 200 at k =
  // 4 both sides are 500 * 0.7071, rounded up to 354, plus 2, so 356.
  const int cw = static_cast<int>(std::ceil(std::abs(H * s) + std::abs(W * c))) + 2;
  const int ch = static_cast<int>(std::ceil(std::abs(H * c) + std::abs(W * s))) + 2;
  const double hw = W / 2.0, hh = H / 2.0, hcw = cw / 2.0, hch = ch / 2.0;
  // The picture rotated so that canvas rows run along the direction. Both
  // planes are written whole by the row passes below (no serial zeroing).
  LineScratch own;
  LineScratch& sc = scratch != nullptr ? *scratch : own;
  Plane& canvas = sc.canvas;
  Plane& Rc = sc.Rc;
  canvas.resize(static_cast<size_t>(cw) * static_cast<size_t>(ch));
  Rc.resize(canvas.size());
  ParallelRows(ch, [&](int j0, int j1) {
    for (int j = j0; j < j1; ++j) {
      for (int i = 0; i < cw; ++i) {
        const double x = hw + (i - hcw) * c - (j - hch) * s, y = hh + (i - hcw) * s + (j - hch) * c;
        canvas[at(cw, i, j)] = bilinearF(S, W, H, x, y, kNaN);
      }
    }
  });
  // Across-profile d, then its mean over 23 positions along the row.
  ParallelRows(ch, [&](int j0, int j1) {
    // Each band clears its own rows, since reused scratch still holds the previous direction and
    // the two outermost rows on either side are never computed.
    std::fill(Rc.begin() + static_cast<ptrdiff_t>(at(cw, 0, j0)), Rc.begin() + static_cast<ptrdiff_t>(at(cw, 0, j1)), 0.0f);
    std::vector<float> d(static_cast<size_t>(cw));
    for (int j = std::max(j0, 2); j < std::min(j1, ch - 2); ++j) {
      const float* up = canvas.data() + at(cw, 0, j - 2);
      const float* mid = canvas.data() + at(cw, 0, j);
      const float* down = canvas.data() + at(cw, 0, j + 2);
      // Positive when the row is darker than the mean of the rows two above and two below. An even
      // ramp across the line cancels out: 0, -0.5 and -1 give 0.
      for (int i = 0; i < cw; ++i) d[i] = (up[i] + down[i]) / 2 - mid[i];  // NaN when any is NaN
      double sum = 0;
      int count = 0;
      // Adds or removes one position of the running window. NaN is skipped in both directions, so
      // sum and count always describe the same positions.
      auto take = [&](int i, int sign) {
        if (i < 0 || i >= cw || std::isnan(d[i])) return;
        sum += sign * static_cast<double>(d[i]);
        count += sign;
      };
      // Loads positions 0 to 10. The loop then adds i + 11 and drops i - 12, which keeps the
      // window at i - 11 to i + 11; at i = 0 it holds 0 to 11.
      for (int i = 0; i < std::min(11, cw); ++i) take(i, 1);
      float* out = Rc.data() + at(cw, 0, j);
      for (int i = 0; i < cw; ++i) {
        take(i + 11, 1);
        take(i - 12, -1);
        // At least 11 valid positions are needed, so short scraps at the canvas edge do not
        // produce a response from a handful of values.
        if (count >= 11 && !std::isnan(d[i])) out[i] = static_cast<float>(sum / count);
      }
    }
  });
  // Scale by the spread p90 - p50 of every 11th non-zero value.
  std::vector<float> sample;
  for (size_t i = 0; i < Rc.size(); i += 11) {
    if (Rc[i] != 0) sample.push_back(Rc[i]);
  }
  if (sample.size() < 100) return;
  std::sort(sample.begin(), sample.end(), lessNaNFirst);
  // Dividing by each direction's own spread puts all directions on one scale, which the comparison
  // with R further down depends on.
  const float q = sample[sample.size() * 9 / 10] - sample[sample.size() / 2];
  if (!(q > 0)) return;
  // Back onto the picture, dividing each sample by q (the division commutes
  // with the bilinear mix only up to rounding, so the canvas is divided).
  ParallelRows(ch, [&](int j0, int j1) {
    for (size_t i = at(cw, 0, j0); i < at(cw, 0, j1); ++i) Rc[i] /= q;
  });
  ParallelRows(H, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      for (int x = 0; x < W; ++x) {
        // The inverse of the rotation used to fill the canvas; the two must change together.
        const double cx = (x - hw) * c + hcw + (y - hh) * s, cy = hch - (x - hw) * s + (y - hh) * c;
        const float v = bilinearF(Rc, cw, ch, cx, cy, 0);
        const size_t p = at(W, x, y);
        // The strict comparison leaves an earlier direction in place on a tie and, with R starting
        // at zero, never records a negative response.
        if (v > R[p]) {
          R[p] = v;
          P[p] = static_cast<uint8_t>(k);
        }
      }
    }
  });
}

// Rescales R against its neighbourhood: 0 is the local median and 1 the local 90th percentile.
// With a median of 0.5 and a percentile of 1.5, a response of 4 becomes 3.5. A busy area therefore
// needs a stronger line to stand out.
Plane localZ(const Plane& R, int W, int H, const DefectMask* border) {
  constexpr int kTile = 48;
  const int tw = (W + kTile - 1) / kTile, th = (H + kTile - 1) / kTile;
  std::vector<float> median(static_cast<size_t>(tw) * th, 0), spread(median.size(), 0);
  ParallelRows(th, [&](int r0, int r1) {
    std::vector<float> sample;
    for (int row = r0; row < r1; ++row) {
      for (int col = 0; col < tw; ++col) {
        // Statistics for a tile come from it and its eight neighbours, up to 144 x 144 pixels
        // taken every third row and column, so they change gradually between tiles.
        const int ya = std::max(0, kTile * row - kTile), yb = std::min(kTile * row + 2 * kTile, H);
        const int xa = std::max(0, kTile * col - kTile), xb = std::min(kTile * col + 2 * kTile, W);
        sample.clear();
        for (int y = ya; y < yb; y += 3) {
          for (int x = xa; x < xb; x += 3) {
            const size_t p = at(W, x, y);
            if (border != nullptr && (*border)[p] != 0) continue;
            sample.push_back(R[p]);
          }
        }
        // The spread stays 0 here, and the pass below then leaves the whole tile at 0, so nothing
        // in it can be classified.
        if (sample.size() < 20) continue;
        std::sort(sample.begin(), sample.end(), lessNaNFirst);
        const size_t t = static_cast<size_t>(row) * tw + col;
        median[t] = sample[sample.size() / 2];
        spread[t] = sample[sample.size() * 9 / 10] - median[t];
      }
    }
  });
  Plane Z(R.size(), 0);
  ParallelRows(H, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      for (int x = 0; x < W; ++x) {
        const size_t t = static_cast<size_t>(y / kTile) * tw + x / kTile;
        if (!(spread[t] > 0)) continue;
        const size_t p = at(W, x, y);
        Z[p] = static_cast<float>((static_cast<double>(R[p]) - median[t]) / spread[t]);
      }
    }
  });
  return Z;
}

// Marks pixels whose surroundings vary little: the local variance of a blurred plane must not
// exceed 12.25 times its 20th percentile over the picture. Border pixels are left out of that
// percentile but still get a value.
DefectMask smoothMask(const Plane& Bm, int W, int H, const DefectMask* border) {
  // The closing lifts thin dark lines and dots, so a hair does not make its
  // own surroundings look textured.
  const Plane C = closing(Bm, W, H, 3);
  const Plane S1 = boxBlurF(C, W, H, 4);
  Plane sq(S1.size());
  for (size_t i = 0; i < sq.size(); ++i) sq[i] = S1[i] * S1[i];
  const Plane mean = boxBlurF(S1, W, H, 12), meanSq = boxBlurF(sq, W, H, 12);
  Plane var(S1.size());
  // Rounding can push the difference slightly below zero in flat areas.
  for (size_t i = 0; i < var.size(); ++i) var[i] = std::max(0.0f, meanSq[i] - mean[i] * mean[i]);
  DefectMask smooth(var.size(), 0);
  std::vector<float> sample;
  for (size_t i = 0; i < var.size(); i += 17) {
    if (border == nullptr || (*border)[i] == 0) sample.push_back(var[i]);
  }
  if (sample.empty()) return smooth;
  std::sort(sample.begin(), sample.end(), lessNaNFirst);
  const float limit = 3.5f * (sample[sample.size() / 5] * 3.5f);
  // The comparison includes equality, so exactly flat pixels count as smooth even when the limit
  // is 0.
  for (size_t i = 0; i < var.size(); ++i) smooth[i] = var[i] <= limit ? 1 : 0;
  return smooth;
}

// Finds a very dark frame by flooding inwards from the picture's edges through 4-neighbours. Dark
// areas that do not connect to an edge are not border.
std::optional<DefectMask> filmBorder(const Plane& L, int W, int H) {
  std::vector<float> sample;
  for (size_t i = 0; i < L.size(); i += 13) sample.push_back(L[i]);
  if (sample.empty()) return std::nullopt;
  std::sort(sample.begin(), sample.end(), lessNaNFirst);
  // L is logarithmic, so adding log(0.015) sets the limit at 1.5 % of the 99th percentile
  // brightness.
  const float t = sample[sample.size() * 99 / 100] + static_cast<float>(std::log(0.015));
  DefectMask marked(L.size(), 0);
  std::vector<uint32_t> stack;
  // NaN is never below t, so the flood ends on NaN planes too; a pixel is
  // marked once, so a corner seeded twice counts once.
  auto seed = [&](int x, int y) {
    const size_t p = at(W, x, y);
    if (marked[p] != 0 || !(L[p] < t)) return;
    marked[p] = 1;
    stack.push_back(static_cast<uint32_t>(p));
  };
  for (int x = 0; x < W; ++x) {
    seed(x, 0);
    seed(x, H - 1);
  }
  for (int y = 0; y < H; ++y) {
    seed(0, y);
    seed(W - 1, y);
  }
  int64_t counted = 0;
  while (!stack.empty()) {
    const uint32_t p = stack.back();
    stack.pop_back();
    ++counted;
    const int x = static_cast<int>(p % static_cast<uint32_t>(W)), y = static_cast<int>(p / static_cast<uint32_t>(W));
    if (x > 0) seed(x - 1, y);
    if (x + 1 < W) seed(x + 1, y);
    if (y > 0) seed(x, y - 1);
    if (y + 1 < H) seed(x, y + 1);
  }
  // Under 1/200 of the picture is not taken for a border: with 1,000,000 pixels the flood must
  // reach 5,000.
  if (counted < static_cast<int64_t>(L.size() / 200)) return std::nullopt;
  return dilate(std::move(marked), W, H, 18);
}

namespace {

// Mean position and scatter of a pixel set. The s fields are sums, not averages; the callers use
// them for a ratio and an angle, where the common factor cancels. The set must not be empty, as
// the means divide by its size.
struct Moments {
  double mx = 0, my = 0, sxx = 0, syy = 0, sxy = 0;
};

Moments moments(const FaintCandidate& c) {
  Moments m;
  const double n = static_cast<double>(c.pixels.size());
  for (uint32_t p : c.pixels) {
    m.mx += p % static_cast<uint32_t>(c.W);
    m.my += p / static_cast<uint32_t>(c.W);
  }
  m.mx /= n;
  m.my /= n;
  for (uint32_t p : c.pixels) {
    const double dx = p % static_cast<uint32_t>(c.W) - m.mx, dy = p / static_cast<uint32_t>(c.W) - m.my;
    m.sxx += dx * dx;
    m.syy += dy * dy;
    m.sxy += dx * dy;
  }
  return m;
}

}  // namespace

// Share of pixels whose classified neighbours in a 5 x 5 window mostly run the same way. Pixels
// without such neighbours are not counted, and if none has any the answer is 0.
double coherence(const FaintCandidate& c) {
  const auto& cls = *c.cls;
  const auto& P = *c.P;
  int64_t counted = 0, coherent = 0;
  for (uint32_t p : c.pixels) {
    const int x = static_cast<int>(p % static_cast<uint32_t>(c.W)), y = static_cast<int>(p / static_cast<uint32_t>(c.W));
    int nn = 0, agree = 0;
    for (int yy = std::max(y - 2, 0); yy <= std::min(y + 2, c.H - 1); ++yy) {
      for (int xx = std::max(x - 2, 0); xx <= std::min(x + 2, c.W - 1); ++xx) {
        const size_t q = at(c.W, xx, yy);
        if (q == p || cls[q] == 0) continue;
        ++nn;
        int d = std::abs(P[q] - P[p]);
        // Directions wrap around after 16 steps: 15 and 0 differ by 15, which becomes 1, so they
        // agree.
        if (d > 8) d = 16 - d;
        agree += d <= 1;
      }
    }
    if (nn == 0) continue;
    ++counted;
    coherent += 2 * agree >= nn;
  }
  return counted == 0 ? 0 : static_cast<double>(coherent) / static_cast<double>(counted);
}

// Accepts a group that is elongated, or in candidate mode curled, and that is not made up of many
// tiny pieces.
bool hairShaped(const FaintCandidate& c, bool candidate) {
  const size_t n = c.pixels.size();
  if (n < 10) return false;
  const Moments m = moments(c);
  const double half = (m.sxx + m.syy) / 2;
  const double root = std::sqrt(std::max(0.0, half * half - (m.sxx * m.syy - m.sxy * m.sxy)));
  // Half plus and minus root are the scatter along the long and short axes. A filled 20 x 10 block
  // gives sqrt(399 / 99), about 2.0, and fails the 2.5 below. The floor covers a perfectly
  // straight line, whose short axis is 0.
  const double elongation = std::sqrt((half + root) / std::max(half - root, 1e-9));
  int minX = c.W, maxX = -1, minY = c.H, maxY = -1;
  for (uint32_t p : c.pixels) {
    const int x = static_cast<int>(p % static_cast<uint32_t>(c.W)), y = static_cast<int>(p / static_cast<uint32_t>(c.W));
    minX = std::min(minX, x);
    maxX = std::max(maxX, x);
    minY = std::min(minY, y);
    maxY = std::max(maxY, y);
  }
  if (elongation < 2.5) {
    if (!candidate) return false;
    // A curled hair: long enough, and filling little of its square.
    const double e = std::max(maxX - minX, maxY - minY) + 1;
    // With a side of 40 pixels, at most 192 may be set.
    if (e < 30 || static_cast<double>(n) > 0.12 * e * e) return false;
  }
  // 8-connected pieces among the pixels, on a grid of their bounding box.
  const int bw = maxX - minX + 1, bh = maxY - minY + 1;
  // Cells are 0 for empty, 1 for a pixel not yet reached and 2 for one already counted.
  std::vector<uint8_t> grid(static_cast<size_t>(bw) * bh, 0);
  for (uint32_t p : c.pixels) {
    grid[at(bw, static_cast<int>(p % static_cast<uint32_t>(c.W)) - minX, static_cast<int>(p / static_cast<uint32_t>(c.W)) - minY)] = 1;
  }
  int64_t pieces = 0;
  std::vector<size_t> stack;
  for (size_t s = 0; s < grid.size(); ++s) {
    if (grid[s] != 1) continue;
    ++pieces;
    grid[s] = 2;
    stack.assign(1, s);
    while (!stack.empty()) {
      const size_t q = stack.back();
      stack.pop_back();
      const int x = static_cast<int>(q % bw), y = static_cast<int>(q / bw);
      for (int yy = std::max(y - 1, 0); yy <= std::min(y + 1, bh - 1); ++yy) {
        for (int xx = std::max(x - 1, 0); xx <= std::min(x + 1, bw - 1); ++xx) {
          const size_t r = at(bw, xx, yy);
          if (grid[r] != 1) continue;
          grid[r] = 2;
          stack.push_back(r);
        }
      }
    }
  }
  // Grouping bridges gaps, so a row of dots can arrive as one group. 90 pixels in 6 pieces average
  // 15 and pass; in 7 pieces they fail.
  return static_cast<double>(n) / static_cast<double>(pieces) >= 15;
}

// Compares brightness 4 pixels to either side of the line, at right angles to each pixel's
// direction in P. A hair is darker than both sides, while the edge of an object has one side much
// like itself.
bool symmetric(const FaintCandidate& c, bool candidate) {
  const Plane& S = *c.S;
  std::vector<double> asym, depth, shallow;
  for (size_t idx = 0; idx < c.pixels.size(); idx += 3) {
    const uint32_t p = c.pixels[idx];
    const int x = static_cast<int>(p % static_cast<uint32_t>(c.W)), y = static_cast<int>(p / static_cast<uint32_t>(c.W));
    const double theta = (*c.P)[p] * std::numbers::pi / 16, sn = std::sin(theta), cs = std::cos(theta);
    const float a = bilinearF(S, c.W, c.H, x - 4 * sn, y + 4 * cs, kNaN);
    const float b = bilinearF(S, c.W, c.H, x + 4 * sn, y - 4 * cs, kNaN);
    if (std::isnan(a) || std::isnan(b)) continue;
    asym.push_back(std::abs(a - b));
    depth.push_back((a + b) / 2 - S[p]);
    shallow.push_back(std::min(a, b) - S[p]);
  }
  // Every third pixel is sampled, so a group needs at least 13 pixels to get past this.
  if (asym.size() < 5) return false;
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end(), lessNaNFirst);
    return v[v.size() / 2];
  };
  const double d = std::max(median(depth), 0.0001);
  const double a = median(asym);
  if (!candidate) return a < 2 * d;
  // Candidate mode asks for more. Sides 0.12 and 0.03 above the line give an asymmetry of 0.09 and
  // a depth of 0.075: under 2 * 0.075, but not under 0.075.
  return a < d && median(shallow) > 0.5 * d;
}

// True for long, nearly straight lines, which the search rejects. Groups with a diagonal under 80
// are never called straight.
bool straight(const FaintCandidate& c, double diag) {
  if (diag < 80) return false;
  const size_t n = c.pixels.size();
  if (n <= 9) return false;
  const Moments m = moments(c);
  const double phi = std::atan2(2 * m.sxy, m.sxx - m.syy) / 2, sn = std::sin(phi), cs = std::cos(phi);
  std::vector<double> dist;
  dist.reserve(n);
  for (uint32_t p : c.pixels) {
    const double x = p % static_cast<uint32_t>(c.W), y = p / static_cast<uint32_t>(c.W);
    dist.push_back(std::abs(-(x - m.mx) * sn + (y - m.my) * cs));
  }
  std::sort(dist.begin(), dist.end(), lessNaNFirst);
  // Distances are taken from the main axis through the mean position. At a diagonal of 200, nine
  // tenths of the pixels must lie within 6 pixels of it.
  return dist[n * 9 / 10] < 0.03 * diag;
}

}  // namespace detail

// Searches for hairs without any marks and returns a mask of the picture's size, or nullopt when
// the picture is too small or no group passes. Candidate mode lowers the strength and length
// limits and drops the smoothness condition.
std::optional<DefectMask> faintHairs(const RGB& picture, bool candidate) {
  if (picture.W < 64 || picture.H < 64 || !holdsPixels(picture)) return std::nullopt;
  // Pixel indices are 32-bit; the working copy holds at most 2500^2.
  const detail::WorkCopy work(picture, 2500);
  const int W = work->W, H = work->H;
  const size_t n = static_cast<size_t>(W) * static_cast<size_t>(H);
  // L: the sum in float, the log in double.
  Plane L(n);
  ParallelRows(H, [&](int y0, int y1) {
    for (size_t i = detail::at(W, 0, y0); i < detail::at(W, 0, y1); ++i) {
      const float* s = work->Pix.data() + 3 * i;
      const float v = s[0] + s[1] + s[2];
      L[i] = static_cast<float>(std::log(static_cast<double>(std::max(v, 1e-5f))));
    }
  });
  const std::optional<DefectMask> border = detail::filmBorder(L, W, H);
  const DefectMask* bp = border ? &*border : nullptr;
  // The border is blanked differently in each copy: NaN in A keeps its edge from responding as a
  // line, and the median in Bm keeps that edge from looking like texture.
  Plane A = L, Bm = L;
  if (border) {
    std::vector<float> sample;
    for (size_t i = 0; i < n; i += 7) {
      if ((*border)[i] == 0) sample.push_back(L[i]);
    }
    if (sample.empty()) return std::nullopt;
    std::sort(sample.begin(), sample.end(), detail::lessNaNFirst);
    const float m = sample[sample.size() / 2];
    for (size_t i = 0; i < n; ++i) {
      if ((*border)[i] == 0) continue;
      A[i] = detail::kNaN;
      Bm[i] = m;
    }
  }
  const Plane S = binomial3(A, W, H);
  Plane R(n, 0);
  std::vector<uint8_t> P(n, 0);
  detail::LineScratch scratch;
  for (int k = 0; k < 16; ++k) detail::lineResponseAt(S, W, H, k, R, P, &scratch);
  const Plane Z = detail::localZ(R, W, H, bp);
  const DefectMask smooth = candidate ? DefectMask(n, 1) : detail::smoothMask(Bm, W, H, bp);
  const float strong = candidate ? 2.8f : 3.3f, weak = candidate ? 1.9f : 2.2f;
  std::vector<uint8_t> cls(n, 0);
  DefectMask any(n, 0);
  for (size_t i = 0; i < n; ++i) {
    if (smooth[i] == 0) continue;
    // Weak pixels extend a line, but only strong ones count towards the support a group needs.
    cls[i] = Z[i] >= strong ? 2 : Z[i] >= weak ? 1 : 0;
    any[i] = cls[i] != 0;
  }
  // Group the classified pixels by a 9x9 dilation, 8-connected, seeded in
  // row order; each group is judged by its classified pixels only.
  DefectMask group = dilate(std::move(any), W, H, 4);
  const double shortest = candidate ? 25.0 : std::max(60.0, std::max(W, H) / 40.0);
  DefectMask result(n, 0);
  bool found = false;
  std::vector<uint32_t> stack, comp;
  for (size_t seed = 0; seed < n; ++seed) {
    if (group[seed] != 1) continue;
    group[seed] = 2;
    stack.assign(1, static_cast<uint32_t>(seed));
    comp.clear();
    int minX = W, maxX = -1, minY = H, maxY = -1;
    int64_t ns = 0;
    while (!stack.empty()) {
      const uint32_t p = stack.back();
      stack.pop_back();
      const int x = static_cast<int>(p % static_cast<uint32_t>(W)), y = static_cast<int>(p / static_cast<uint32_t>(W));
      if (cls[p] != 0) {
        comp.push_back(p);
        ns += cls[p] == 2;
        minX = std::min(minX, x);
        maxX = std::max(maxX, x);
        minY = std::min(minY, y);
        maxY = std::max(maxY, y);
      }
      for (int yy = std::max(y - 1, 0); yy <= std::min(y + 1, H - 1); ++yy) {
        for (int xx = std::max(x - 1, 0); xx <= std::min(x + 1, W - 1); ++xx) {
          const size_t q = detail::at(W, xx, yy);
          if (group[q] != 1) continue;
          group[q] = 2;
          stack.push_back(static_cast<uint32_t>(q));
        }
      }
    }
    if (comp.empty()) continue;
    const double diag = std::hypot(maxX - minX, maxY - minY);
    const detail::FaintCandidate c{comp, W, H, &cls, &P, &S};
    // A diagonal of 150 needs at least 10 strong pixels and allows at most 900 classified ones.
    // The cheap tests come first, so the costlier ones run only on groups that pass them.
    if (diag / 15 > static_cast<double>(ns) || diag < shortest ||
        static_cast<double>(comp.size()) > 6 * diag || detail::coherence(c) < 0.7 ||
        !detail::hairShaped(c, candidate) || !detail::symmetric(c, candidate) || detail::straight(c, diag)) {
      continue;
    }
    for (uint32_t p : comp) result[p] = 1;
    found = true;
  }
  if (!found) return std::nullopt;
  result = dilate(std::move(result), W, H, 2);
  // The same address means no smaller copy was made, so the mask already has the picture's size.
  if (&*work == &picture) return result;
  // Nearest sample up to the picture's size.
  const int FW = picture.W, FH = picture.H;
  DefectMask full(static_cast<size_t>(FW) * static_cast<size_t>(FH));
  ParallelRows(FH, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      // The product is formed in 64 bits so that it cannot overflow. With 2500 working rows for
      // 5000, row 4999 reads row 2499.
      const int sy = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(y) * H / FH, H - 1));
      for (int x = 0; x < FW; ++x) {
        const int sx = static_cast<int>(std::min<int64_t>(static_cast<int64_t>(x) * W / FW, W - 1));
        full[detail::at(FW, x, y)] = result[detail::at(W, sx, sy)];
      }
    }
  });
  return full;
}

// Merges the stricter, non-candidate search into the mask and returns how many pixels were newly
// set. Existing marks are kept and not counted; a mask of the wrong length is left alone and gives
// 0.
int addFaintHairs(const RGB& picture, DefectMask& mask) {
  if (!holdsPixels(picture) || mask.size() != static_cast<size_t>(picture.W) * static_cast<size_t>(picture.H)) return 0;
  const std::optional<DefectMask> found = faintHairs(picture, false);
  if (!found) return 0;
  int added = 0;
  for (size_t i = 0; i < mask.size(); ++i) {
    if ((*found)[i] == 0 || mask[i] != 0) continue;
    mask[i] = 1;
    ++added;
  }
  return added;
}

}  // namespace pelorin::imgproc
