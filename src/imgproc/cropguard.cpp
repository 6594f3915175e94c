/*
 * Adjusts a proposed frame crop by testing single rows and columns of a reduced working copy.
 * GuardCrop walks outward from each side over the dense and bright masks, then picks a crop from a
 * census of the surroundings and the aspect ratios. The trims walk inward instead: TrimBare over
 * the bright mask, TrimMargin over line means of log density, TrimShadow over brightness compared
 * with the crop's own interior. Rectangles enter and leave as fractions of the picture, are turned
 * into pixel lines for the walks and turned back at the end. Nothing is kept between calls.
 */
#include "imgproc/cropguard.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "base/goarith.h"

namespace pelorin::imgproc {

namespace {

using detail::lessNaNFirst;
using detail::WorkCopy;

int truncI(double v) { return base::SafeInt32(v); }
int roundI(double v) { return base::SafeInt32(base::RoundHalfAway(v)); }
int ceilI(double v) { return base::SafeInt32(std::ceil(v)); }

// The comparisons are negated so that a NaN width or height counts as invalid too.
bool invalidRect(const Rect& r) { return !(r.W > 0) || !(r.H > 0); }

// The distance is relative and the limit exclusive: 300 x 202 gives 1.485, which is 1 per cent
// below 1.5 and so has a format.
bool hasFrameFormat(double a) {
  for (double r : frameAspects) {
    if (std::fabs(a / r - 1) < 0.03) return true;
  }
  return false;
}

// Log density against the base, each sample floored on its own:
// log10(max(base, 1e-6)) - log10(max(v, 1e-6)). A NaN sample stays NaN, and
// a pixel with one is neither dense nor bright.
struct LogDensity {
  // Log of the floored base per channel, taken once. Results are positive where the sample is
  // darker than the base: base 0.5 and sample 0.1 give 0.7.
  double lb[3];
  explicit LogDensity(const BaseColor& base) {
    for (int c = 0; c < 3; ++c) lb[c] = std::log10(std::max(static_cast<double>(base[static_cast<size_t>(c)]), 0.000001));
  }
  double operator()(const float* s, int c) const {
    // The sample has to be the first argument: std::max returns its first argument when the
    // comparison is false, so a NaN gets through. Swapped, it would become 0.000001 and look very
    // dense.
    return lb[c] - std::log10(std::max(static_cast<double>(s[c]), 0.000001));
  }
};

// The per-pixel masks of the working copy: dense (some channel denser than
// the base by more than 0.3) and bright (some channel lighter than the base
// by more than 0.06).
struct Masks {
  int W = 0, H = 0;
  // Bytes and not vector<bool>, whose packed bits could not be written from several threads at
  // once. dense stays empty when buildMasks is called without it, and isDense must not be used
  // then.
  std::vector<uint8_t> dense, bright;
  bool isDense(int x, int y) const { return dense[static_cast<size_t>(y) * W + x]; }
  bool isBright(int x, int y) const { return bright[static_cast<size_t>(y) * W + x]; }
};

Masks buildMasks(const RGB& p, const BaseColor& base, bool withDense) {
  Masks m;
  m.W = p.W;
  m.H = p.H;
  const size_t n = static_cast<size_t>(p.W) * static_cast<size_t>(p.H);
  m.bright.assign(n, 0);
  if (withDense) m.dense.assign(n, 0);
  const LogDensity ld(base);
  ParallelRows(p.H, [&](int y0, int y1) {
    for (size_t i = static_cast<size_t>(y0) * p.W; i < static_cast<size_t>(y1) * p.W; ++i) {
      const float* s = p.Pix.data() + 3 * i;
      const double d0 = ld(s, 0), d1 = ld(s, 1), d2 = ld(s, 2);
      if (std::isnan(d0) || std::isnan(d1) || std::isnan(d2)) continue;
      // For a base of 0.5 a channel is bright above about 0.574 and dense below about 0.251. A
      // pixel can be both, through different channels.
      m.bright[i] = d0 < -0.06 || d1 < -0.06 || d2 < -0.06;
      if (withDense) m.dense[i] = d0 > 0.3 || d1 > 0.3 || d2 > 0.3;
    }
  });
  return m;
}

// Pixel bounds of a crop for the trims: all four rounded, halves away from
// zero, clamped into the working copy.
struct Bounds {
  // x1 and y1 are exclusive.
  int x0, y0, x1, y1;
};
// Each bound is clamped on one side only, so a rectangle off the picture can give a small or
// negative extent. The callers' 40-pixel test turns those away, and bounds that pass it lie wholly
// inside the copy.
Bounds trimBounds(const Rect& c, int W, int H) {
  return {std::max(roundI(c.X * W), 0), std::max(roundI(c.Y * H), 0), std::min(roundI((c.X + c.W) * W), W),
          std::min(roundI((c.Y + c.H) * H), H)};
}

// The rectangle of inclusive pixel bounds on a W x H copy.
Rect fromEdges(int left, int top, int right, int bottom, int W, int H) {
  // The + 1 makes up for inclusive edges: rows 3 to 199 of 200 give Y 0.015 and H 0.985.
  return Rect{static_cast<double>(left) / W, static_cast<double>(top) / H, static_cast<double>(right - left + 1) / W,
              static_cast<double>(bottom - top + 1) / H};
}

// Runs the inward walk of a trim on all four sides and assembles the result.
template <class Walk>
Rect trimSides(const Rect& crop, const Bounds& b, int W, int H, Walk walk) {
  // walk takes the edge line, the inward step, the crop's extent in that direction and whether the
  // line is a row. It returns the outermost line to keep, or the edge line itself for no cut.
  const int top = walk(b.y0, +1, b.y1 - b.y0, true);
  const int bottom = walk(b.y1 - 1, -1, b.y1 - b.y0, true);
  const int left = walk(b.x0, +1, b.x1 - b.x0, false);
  const int right = walk(b.x1 - 1, -1, b.x1 - b.x0, false);
  // An untouched crop goes back as it came, not rounded to working pixels. As soon as one side
  // moves, all four are taken from the pixel grid.
  if (top == b.y0 && bottom == b.y1 - 1 && left == b.x0 && right == b.x1 - 1) return crop;
  return fromEdges(left, top, right, bottom, W, H);
}

}  // namespace

double aspectOf(int w, int h, const Rect& r) {
  const double a = r.W * w, b = r.H * h;
  return std::max(a, b) / std::max(1.0, std::min(a, b));
}

Rect keepThinSides(const Rect& c, const Rect& fa) {
  // The gaps are signed, so a side reaching past the film area has a negative gap and stays. Crop
  // {0.2, 0.05, 0.75, 0.9} in a full film area has a left gap of 0.2 and goes out to 0, while its
  // right gap of 0.05 keeps 0.95.
  const double left = c.X - fa.X < 0.08 ? c.X : fa.X;
  const double top = c.Y - fa.Y < 0.08 ? c.Y : fa.Y;
  const double right = (fa.X + fa.W) - (c.X + c.W) < 0.08 ? c.X + c.W : fa.X + fa.W;
  const double bottom = (fa.Y + fa.H) - (c.Y + c.H) < 0.08 ? c.Y + c.H : fa.Y + fa.H;
  return Rect{left, top, right - left, bottom - top};
}

Rect fullIfFormat(int w, int h, const Rect& g, const Rect& c, const Rect& fa) {
  if (hasFrameFormat(aspectOf(w, h, g))) return g;
  if (hasFrameFormat(aspectOf(w, h, fa))) return keepThinSides(c, fa);
  return g;
}

Rect GuardCrop(const RGB& img, const Rect& c, const Rect& filmArea, const BaseColor& base) {
  // An invalid crop is handed back as it is here, whereas the trims take it as the whole picture.
  if (invalidRect(c) || c.Full()) return c;
  const Rect fa = (invalidRect(filmArea) || filmArea.Full()) ? Rect{0, 0, 1, 1} : filmArea;
  WorkCopy wc(img, kMeasureEdge);
  const int W = wc->W, H = wc->H;
  if (W < 40 || H < 40) return c;
  const Masks m = buildMasks(*wc, base, true);

  // Left and top are clamped into the picture as well as right and bottom,
  // so that a film area or crop reaching outside it never probes outside.
  const int fl = std::clamp(truncI(fa.X * W), 0, W), ft = std::clamp(truncI(fa.Y * H), 0, H);
  const int fr = std::min(ceilI((fa.X + fa.W) * W), W), fb = std::min(ceilI((fa.Y + fa.H) * H), H);
  // The crop's lines are also held inside the film area, so the walks start within it.
  const int x0 = std::max(truncI(c.X * W), fl), y0 = std::max(truncI(c.Y * H), ft);
  const int x1 = std::min(roundI((c.X + c.W) * W), fr), y1 = std::min(roundI((c.Y + c.H) * H), fb);
  if (x1 - x0 < 10 || y1 - y0 < 10) return c;

  // Share of dense pixels on a line across the crop, or -1 when more than 5
  // per cent of its other pixels are lighter than the base.
  auto probe = [&](int line, bool row) {
    const int a = row ? x0 : y0, b = row ? x1 : y1;
    int dense = 0, bright = 0;
    for (int j = a; j < b; ++j) {
      const int x = row ? j : line, y = row ? line : j;
      // Dense is tested first, so a pixel that is both counts as dense and cannot help to end the
      // walk.
      if (m.isDense(x, y)) {
        ++dense;
      } else if (m.isBright(x, y)) {
        ++bright;
      }
    }
    const int len = b - a;
    if (bright > 0.05 * len) return -1.0;
    return static_cast<double>(dense) / std::max(len, 1);
  };
  struct Side {
    // The line reached, which may be the exclusive limit itself, one line outside the film area.
    int at;
    bool moved;
  };
  // Walks outward from line s toward limit b (exclusive) while exposed
  // picture continues.
  auto walk = [&](int s, int b, int step, int n, bool row) -> Side {
    // With less than 8 per cent of the picture's extent left before the limit, the side is not
    // walked at all.
    if (std::abs(b - s) < 0.08 * n) return {s, false};
    const int gap = std::max(truncI(0.012 * n), 3);
    int best = s, quiet = 0;
    for (int line = s; line != b; line += step) {
      const double p = probe(line, row);
      if (p < 0) {
        // The first light line becomes the new limit, so the snapping below works towards it and
        // not towards the film area's edge.
        b = line;
        break;
      }
      if (p > 0.03) {
        best = line;
        // Starting the count again bridges plain gaps shorter than gap lines, which is 4 at an
        // extent of 400.
        quiet = 0;
      } else if (++quiet >= gap) {
        break;
      }
    }
    // Three outcomes follow. At an extent of 400, content reaching under 12 lines out moves
    // nothing; content ending under 24 lines from the limit takes the side to the limit; otherwise
    // the side stops 2 lines past the last content, so content up to row 100 gives row 98.
    if (std::abs(best - s) < 0.03 * n) return {s, false};
    if (std::abs(b - best) < 0.06 * n) return {b, true};
    const int e = best + step * std::max(truncI(0.006 * n), 2);
    if (step < 0 ? b >= e : b <= e) return {b, true};
    return {e, true};
  };
  const Side top = walk(y0, ft - 1, -1, H, true);
  const Side bottom = walk(y1 - 1, fb, +1, H, true);
  const Side left = walk(x0, fl - 1, -1, W, false);
  const Side right = walk(x1 - 1, fr, +1, W, false);
  // Brings back a side that returned its exclusive limit. Bottom and right gain 1 because walk
  // gives inclusive lines and nb and nr are exclusive.
  const int nt = std::max(top.at, ft), nl = std::max(left.at, fl);
  const int nb = std::min(bottom.at + 1, fb), nr = std::min(right.at + 1, fr);

  // A side takes a pixel position only if it really went outward; otherwise it keeps the crop's
  // exact fraction.
  const double gt = nt < y0 ? static_cast<double>(nt) / H : c.Y;
  const double gl = nl < x0 ? static_cast<double>(nl) / W : c.X;
  const double gb = nb > y1 ? static_cast<double>(nb) / H : c.Y + c.H;
  const double gr = nr > x1 ? static_cast<double>(nr) / W : c.X + c.W;
  const Rect g{gl, gt, gr - gl, gb - gt};

  // Census of the film area outside g.
  const int gx0 = truncI(g.X * W), gx1 = truncI((g.X + g.W) * W);
  const int gy0 = truncI(g.Y * H), gy1 = truncI((g.Y + g.H) * H);
  long total = 0, bright = 0, marked = 0;
  for (int y = ft; y < fb; ++y) {
    for (int x = fl; x < fr; ++x) {
      if (x >= gx0 && x < gx1 && y >= gy0 && y < gy1) continue;
      ++total;
      const bool br = m.isBright(x, y);
      bright += br;
      marked += br || m.isDense(x, y);
    }
  }

  const double margins[4] = {g.X - fa.X, g.Y - fa.Y, (fa.X + fa.W) - (g.X + g.W), (fa.Y + fa.H) - (g.Y + g.H)};
  int wide = 0;
  for (double v : margins) wide += v >= 0.08;
  // Nearly plain base on at least two wide sides says little about where the frame ends, so the
  // proposed crop is opened to the film area. This comes before the format test, so it applies
  // even to a crop that has a frame format.
  if (wide >= 2 && total > 0 && marked < 0.1 * static_cast<double>(total)) return keepThinSides(c, fa);
  if (hasFrameFormat(aspectOf(W, H, c))) return c;
  if (!top.moved && !bottom.moved && !left.moved && !right.moved) return c;
  // With more than 2 per cent of light pixels around it, the widened crop is taken without regard
  // to its format.
  if (total > 0 && bright > 0.02 * static_cast<double>(total)) return g;
  return fullIfFormat(W, H, g, c, fa);
}

Rect TrimBare(const RGB& img, const Rect& cropIn, const BaseColor& base) {
  const Rect crop = (invalidRect(cropIn) || cropIn.Full()) ? Rect{0, 0, 1, 1} : cropIn;
  WorkCopy wc(img, kMeasureEdge);
  const int W = wc->W, H = wc->H;
  if (W < 40 || H < 40) return crop;
  const Bounds b = trimBounds(crop, W, H);
  if (b.x1 - b.x0 < 40 || b.y1 - b.y0 < 40) return crop;
  const Masks m = buildMasks(*wc, base, false);

  auto bare = [&](int line, bool row) {
    const int a = row ? b.x0 : b.y0, e = row ? b.x1 : b.y1;
    int n = 0;
    for (int j = a; j < e; ++j) n += row ? m.isBright(j, line) : m.isBright(line, j);
    return n > 0.08 * (e - a);
  };
  auto walk = [&](int s, int step, int n, bool row) {
    // The search runs to twice the permitted depth so that a band that is too deep is recognised
    // and refused, not cut at the limit. At an extent of 200, lim is 8, and nine bare rows reach k
    // = 8 and leave the side alone.
    const int lim = std::max(truncI(0.04 * n), 3);
    int last = -1, clear = 0;
    for (int k = 0; k < 2 * lim; ++k) {
      if (bare(s + step * k, row)) {
        if (k >= lim) return s;  // bare light too deep to be an edge band
        last = k;
        clear = 0;
      } else if (++clear >= 3 && last >= 0) {
        break;
      }
    }
    if (last < 0) return s;
    // Is the innermost bare line clearly brighter than the picture three
    // lines further in, over its bright pixels?
    const int A = s + step * last, C = s + step * (last + 3);
    const int a = row ? b.x0 : b.y0, e = row ? b.x1 : b.y1;
    double sa[3] = {0, 0, 0}, sc[3] = {0, 0, 0};
    bool any = false;
    for (int j = a; j < e; ++j) {
      const int ax = row ? j : A, ay = row ? A : j;
      // Both sums run over the same positions, those bright on line A, so light covering just part
      // of the edge is compared with the picture directly behind it.
      if (!m.isBright(ax, ay)) continue;
      any = true;
      const int cx = row ? j : C, cy = row ? C : j;
      const float* pa = wc->Pix.data() + 3 * (static_cast<size_t>(ay) * W + ax);
      const float* pc = wc->Pix.data() + 3 * (static_cast<size_t>(cy) * W + cx);
      for (int ch = 0; ch < 3; ++ch) {
        sa[ch] += pa[ch];
        sc[ch] += pc[ch];
      }
    }
    if (!any) return s;
    for (int ch = 0; ch < 3; ++ch) {
      // One channel is enough. The cut takes one line more than the band: bare rows 0 and 1 at 0.9
      // over 0.5 give a ratio of 1.8, and row 3 is the first kept. A NaN in the inner sum fails
      // the comparison for that channel.
      if (sa[ch] / std::max(sc[ch], 0.000000001) >= 1.3) return s + step * (last + 2);
    }
    return s;
  };
  return trimSides(crop, b, W, H, walk);
}

Rect TrimMargin(const RGB& img, const Rect& cropIn, const BaseColor& base) {
  const Rect crop = (invalidRect(cropIn) || cropIn.Full()) ? Rect{0, 0, 1, 1} : cropIn;
  WorkCopy wc(img, kMeasureEdge);
  const int W = wc->W, H = wc->H;
  if (W < 40 || H < 40) return crop;
  const Bounds b = trimBounds(crop, W, H);
  if (b.x1 - b.x0 < 40 || b.y1 - b.y0 < 40) return crop;
  const LogDensity ld(base);

  // Mean log density per channel of a line, its ends left out.
  auto profile = [&](int line, bool row, double out[3]) {
    const int a = row ? b.x0 : b.y0, e = row ? b.x1 : b.y1;
    // A tenth of the line is left out at each end.
    const int skip = (e - a) / 10;
    double s[3] = {0, 0, 0};
    int count = 0;
    for (int j = a + skip; j < e - skip; ++j) {
      const int x = row ? j : line, y = row ? line : j;
      const float* p = wc->Pix.data() + 3 * (static_cast<size_t>(y) * W + x);
      for (int c = 0; c < 3; ++c) s[c] += ld(p, c);
      ++count;
    }
    for (int c = 0; c < 3; ++c) out[c] = s[c] / std::max(count, 1);
  };
  auto walk = [&](int s, int step, int n, bool row) {
    // A margin may be about 2 to 6 per cent deep. Since mm = 2 yields no steps to compare with, an
    // extent of 66, where nMax is 3, is never trimmed.
    const int nMin = std::max(truncI(0.02 * n), 2), nMax = truncI(0.06 * n);
    if (nMin >= nMax) return s;
    std::vector<double> p(static_cast<size_t>(nMax + 2));
    std::vector<bool> near(static_cast<size_t>(nMax + 2));
    for (int k = 0; k <= nMax + 1; ++k) {
      double mc[3];
      profile(s + step * k, row, mc);
      p[static_cast<size_t>(k)] = (mc[0] + mc[1] + mc[2]) / 3;
      // Each channel has to be near the base by itself, as opposite colour shifts could cancel in
      // the mean. A NaN channel makes the line not near.
      near[static_cast<size_t>(k)] = std::fabs(mc[0]) < 0.06 && std::fabs(mc[1]) < 0.06 && std::fabs(mc[2]) < 0.06;
    }
    std::vector<double> steps;
    for (int mm = nMin; mm < nMax; ++mm) {
      for (int j = 0; j < mm; ++j) {
        if (!near[static_cast<size_t>(j)]) return s;  // the margin is not plain base
      }
      // The rise is measured across line mm, from the line before it to the line after, so an edge
      // spread over two lines counts in full.
      const double rise = p[static_cast<size_t>(mm + 1)] - p[static_cast<size_t>(mm - 1)];
      // Negated so that a NaN rise is passed over as well.
      if (!(rise >= 0.015)) continue;
      steps.clear();
      for (int j = 1; j <= mm - 2; ++j) steps.push_back(std::fabs(p[static_cast<size_t>(j + 1)] - p[static_cast<size_t>(j)]));
      if (steps.empty()) continue;
      std::sort(steps.begin(), steps.end(), lessNaNFirst);
      // The rise must be 5 times the median change within the margin, which matters once that
      // median exceeds 0.003. With three base rows at the bottom of 100 and 0.1 denser rows above,
      // mm = 3 matches and row 99 - 4 = 95 is the last kept.
      if (rise >= 5 * std::max(steps[steps.size() / 2], 0.0005)) return s + step * (mm + 1);
    }
    return s;
  };
  return trimSides(crop, b, W, H, walk);
}

Rect TrimShadow(const RGB& img, const Rect& cropIn) {
  const Rect crop = (invalidRect(cropIn) || cropIn.Full()) ? Rect{0, 0, 1, 1} : cropIn;
  WorkCopy wc(img, kMeasureEdge);
  const int W = wc->W, H = wc->H;
  const Bounds b = trimBounds(crop, W, H);
  const int w = b.x1 - b.x0, h = b.y1 - b.y0;
  if (w < 40 || h < 40) return crop;
  auto bright = [&](int x, int y) {
    const float* p = wc->Pix.data() + 3 * (static_cast<size_t>(y) * W + x);
    return (p[0] + p[1] + p[2]) / 3.0f;
  };

  std::vector<float> inner;
  // 8 per cent is left out on each side so that the bands being looked for hardly affect the
  // reference levels.
  for (int y = b.y0 + 8 * h / 100; y < b.y1 - 8 * h / 100; ++y) {
    for (int x = b.x0 + 8 * w / 100; x < b.x1 - 8 * w / 100; ++x) inner.push_back(bright(x, y));
  }
  const size_t n = inner.size();
  if (n < 100) return crop;
  // Plain < is no valid ordering for std::sort once NaN values are present.
  std::sort(inner.begin(), inner.end(), [](float a, float c) { return lessNaNFirst(a, c); });
  const size_t i = n / 200;
  // Dropping 0.5 per cent at either end keeps a few extreme pixels from setting the limits. A flat
  // interior of 0.5 gives 0.4 and 0.55.
  const float lo = 0.8f * inner[i], hi = 1.1f * inner[n - 1 - i];
  // Against a black interior no pixel could count as darker, so the crop is left alone.
  if (lo <= 0) return crop;

  auto shadow = [&](int line, bool row) {
    const int ext = row ? w : h;
    const int a = (row ? b.x0 : b.y0) + ext / 10, e = (row ? b.x1 : b.y1) - ext / 10;
    // Over 60 per cent of the line's middle must be out of range, dark and light counted together:
    // more than 96 of the 160 pixels inspected on a line of 200.
    const double T = 0.6 * (ext - 2 * (ext / 10));
    int out = 0;
    for (int j = a; j < e; ++j) {
      const float v = row ? bright(j, line) : bright(line, j);
      out += v < lo || v > hi;
    }
    return out > T;
  };
  // Depth of the shadow band from an edge: last shadow line, or -1 for none
  // (also when the band reaches the depth limit).
  auto scan = [&](int s, int step, int ext, bool row) {
    const int D = std::max(truncI(0.03 * ext), 3);
    int last = -1;
    for (int k = 0; k <= D; ++k) {
      if (shadow(s + step * k, row)) {
        if (k == D) return -1;
        last = k;
      } else if (last >= 0) {
        break;
      }
    }
    return last;
  };
  const int st = scan(b.y0, +1, h, true), sb = scan(b.y1 - 1, -1, h, true);
  const int sl = scan(b.x0, +1, w, false), sr = scan(b.x1 - 1, -1, w, false);
  if (st < 0 && sb < 0 && sl < 0 && sr < 0) return crop;
  // One line beyond the band goes too: with st = 1 row 3 is the first kept. The far sides mirror
  // this from an exclusive bound, so sr = 0 at a width of 200 keeps columns up to 197.
  const int top = st < 0 ? b.y0 : b.y0 + st + 2;
  const int bottom = sb < 0 ? b.y1 - 1 : b.y1 - sb - 3;
  const int left = sl < 0 ? b.x0 : b.x0 + sl + 2;
  const int right = sr < 0 ? b.x1 - 1 : b.x1 - sr - 3;
  return fromEdges(left, top, right, bottom, W, H);
}

}  // namespace pelorin::imgproc
