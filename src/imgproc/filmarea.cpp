/*
 * Finds where film lies inside a dark holder, proposes a frame crop within it, and measures the
 * light of the holder itself. Film detection splits a reduced copy into dark and light pixels,
 * demands dark borders on opposite sides, then narrows the light area by rows and afterwards by
 * columns. The frame search cuts that area out, measures base and frame there, and maps the answer
 * back to the whole picture. Rectangles are fractions of the picture's size, so results from a
 * reduced copy apply to the original. The holder measurement is independent of the other two.
 */
#include "imgproc/filmarea.h"

#include <algorithm>
#include <cmath>

#include "base/goarith.h"

namespace pelorin::imgproc {

namespace {

using detail::lessNaNFirst;
using detail::WorkCopy;

// Rec. 709 luminance of linear samples.
inline double luminance709(const float* s) { return 0.2126 * s[0] + 0.7152 * s[1] + 0.0722 * s[2]; }

// The longest run of entries at or above t (the first of equally long ones):
// [start, length).
std::pair<int, int> longestRun(const std::vector<double>& p, double t) {
  // For {0.1, 0.5, 0.4, 0, 0.9} and t = 0.3 the result is {1, 2}. If no entry reaches t the length
  // is 0, which the callers reject through their minimum of one.
  int bestStart = 0, bestLen = 0;
  const int n = static_cast<int>(p.size());
  for (int i = 0; i < n;) {
    if (!(p[static_cast<size_t>(i)] >= t)) {
      ++i;
      continue;
    }
    int j = i;
    while (j < n && p[static_cast<size_t>(j)] >= t) ++j;
    if (j - i > bestLen) {
      bestLen = j - i;
      bestStart = i;
    }
    i = j;
  }
  return {bestStart, bestLen};
}

}  // namespace

namespace detail {

int otsuBin(const std::vector<double>& hist) {
  double N = 0, S = 0;
  for (size_t b = 0; b < hist.size(); ++b) {
    N += hist[b];
    S += static_cast<double>(b) * hist[b];
  }
  int best = 0;
  double bestScore = 0;
  double w0 = 0, s0 = 0;
  for (size_t b = 0; b < hist.size(); ++b) {
    w0 += hist[b];
    s0 += static_cast<double>(b) * hist[b];
    // With all the weight on one side, one of the means below would divide by zero.
    if (w0 == 0 || w0 == N) continue;
    const double d = s0 / w0 - (S - s0) / (N - w0);
    // The score is the product of both weights and the squared distance of their means. For {4, 0,
    // 0, 4}, bins 0 to 2 all score 4 * 4 * 9 = 144, and the strict comparison keeps bin 0.
    const double score = w0 * (N - w0) * d * d;
    if (score > bestScore) {
      bestScore = score;
      best = static_cast<int>(b);
    }
  }
  return best;
}

}  // namespace detail

FilmAreaResult DetectFilmArea(const RGB& img) {
  WorkCopy wc(img, kFilmAreaEdge);
  const int W = wc->W, H = wc->H;
  const size_t n = static_cast<size_t>(W) * static_cast<size_t>(H);
  if (n == 0) return {};
  std::vector<double> l(n);
  double lo = 0, hi = 0;
  for (size_t i = 0; i < n; ++i) {
    const double y = luminance709(wc->Pix.data() + 3 * i);
    // A NaN luminance fails the comparison and takes the floor.
    l[i] = std::log2(y > 0.00001 ? y : 0.00001);
    if (i == 0 || l[i] < lo) lo = l[i];
    if (i == 0 || l[i] > hi) hi = l[i];
  }
  // Less than one stop between darkest and lightest is too flat to split. The negated test also
  // rejects a NaN span, as when every pixel is infinite, and keeps the division by the span below
  // valid.
  if (!(hi - lo >= 1)) return {};
  std::vector<double> hist(256);
  for (size_t i = 0; i < n; ++i) {
    // Infinite light makes the span infinite; the bin is kept in range.
    const int b = std::clamp(base::SafeInt32((l[i] - lo) / (hi - lo) * 256), 0, 255);
    hist[static_cast<size_t>(b)] += 1;
  }
  const int b = detail::otsuBin(hist);
  // The threshold is the middle of the chosen bin, back in log2 units: with lo = -10, hi = -2 and
  // b = 127 it is about -6.02.
  const double t = lo + (hi - lo) * (b + 0.5) / 256;
  std::vector<uint8_t> dark(n);
  double sumDark = 0, sumLight = 0;
  size_t nDark = 0;
  for (size_t i = 0; i < n; ++i) {
    dark[i] = l[i] < t;
    if (dark[i]) {
      sumDark += l[i];
      ++nDark;
    } else {
      sumLight += l[i];
    }
  }
  const size_t nLight = n - nDark;
  if (nDark == 0 || nLight == 0) return {};
  // The mean levels must lie three stops apart, a factor of 8 in light; otherwise the split may
  // only separate tones within a picture.
  if (!(sumLight / static_cast<double>(nLight) - sumDark / static_cast<double>(nDark) >= 3)) return {};

  auto at = [&](int x, int y) { return dark[static_cast<size_t>(y) * W + x]; };
  auto rowDark = [&](int y) {
    int c = 0;
    for (int x = 0; x < W; ++x) c += at(x, y);
    return static_cast<double>(c) / W;
  };
  auto colDark = [&](int x) {
    int c = 0;
    for (int y = 0; y < H; ++y) c += at(x, y);
    return static_cast<double>(c) / H;
  };
  // One pair of opposite dark borders is enough, so a film strip may run out of the picture along
  // the other direction.
  const bool rowsClosed = rowDark(0) > 0.6 && rowDark(H - 1) > 0.6;
  const bool colsClosed = colDark(0) > 0.6 && colDark(W - 1) > 0.6;
  if (!rowsClosed && !colsClosed) return {};

  std::vector<double> rows(static_cast<size_t>(H));
  for (int y = 0; y < H; ++y) rows[static_cast<size_t>(y)] = 1 - rowDark(y);
  const auto [y0, h] = longestRun(rows, 0.3);
  // At least one row, so that the column profile has a divisor.
  if (h < std::max(H / 5, 1)) return {};
  std::vector<double> cols(static_cast<size_t>(W));
  for (int x = 0; x < W; ++x) {
    int c = 0;
    // Only the rows just found are counted, so the holder above and below does not dilute the
    // columns; this allows the stricter limit of 0.5.
    for (int y = y0; y < y0 + h; ++y) c += !at(x, y);
    cols[static_cast<size_t>(x)] = static_cast<double>(c) / h;
  }
  const auto [x0, w] = longestRun(cols, 0.5);
  if (w < std::max(W / 5, 1)) return {};
  const double Wd = W, Hd = H;
  // The margin is the same number of pixels on all sides. In a 500 by 250 copy it is 3 pixels,
  // which is 0.006 of the width but 0.012 of the height.
  return {true, Rect{x0 / Wd + 0.006, y0 / Hd + 0.006 * Wd / Hd, w / Wd - 0.012, h / Hd - 0.012 * Wd / Hd}};
}

FindFrameResult FindFrame(const RGB& img, bool colour) {
  const FilmAreaResult area = DetectFilmArea(img);
  const Rect fa = area.rect;
  // The whole-picture cut-out is the picture itself; no need to copy it.
  RGBPtr cut;
  const RGB* pic = &img;
  if (area.found && !fa.Full()) {
    cut = img.RotateCrop(fa, 0, 0);
    pic = cut.get();
  }
  FindFrameResult out;
  out.base = DetectBase(*pic, colour);
  // The frame search takes the base as input, so the base must be measured first, on the same
  // picture.
  const FrameResult f = DetectFrame(*pic, out.base);
  if (f.found) {
    out.found = true;
    // The frame is a fraction of the cut-out: with fa.X = 0.2, fa.W = 0.5 and f.rect.X = 0.1, the
    // left edge is 0.25 of the whole picture.
    out.rect = Rect{fa.X + f.rect.X * fa.W, fa.Y + f.rect.Y * fa.H, f.rect.W * fa.W, f.rect.H * fa.H};
  } else {
    out.rect = Rect{fa.X + 0.02 * fa.W, fa.Y + 0.02 * fa.H, 0.96 * fa.W, 0.96 * fa.H};
  }
  return out;
}

HolderResult HolderLevel(const RGB& img) {
  WorkCopy wc(img, kMeasureEdge);
  const int W = wc->W, H = wc->H;
  if (W < 50 || H < 50) return {};
  auto lum = [&](int x, int y) { return luminance709(wc->Pix.data() + 3 * (static_cast<size_t>(y) * W + x)); };
  // NaN breaks the ordering that std::sort requires of a plain less-than, hence the special
  // comparison.
  auto sortAsc = [](std::vector<double>& v) { std::sort(v.begin(), v.end(), lessNaNFirst); };

  std::vector<double> centre;
  for (int y = H / 4; y < 3 * H / 4; ++y) {
    for (int x = W / 4; x < 3 * W / 4; ++x) centre.push_back(lum(x, y));
  }
  sortAsc(centre);
  const double p10 = centre[centre.size() / 10];

  const int bh = std::max(H / 100, 2), bw = std::max(W / 100, 2);
  struct Strip {
    int x0, x1, y0, y1;
  };
  const Strip strips[4] = {{0, W, 0, bh}, {0, W, H - bh, H}, {0, bw, 0, H}, {W - bw, W, 0, H}};
  std::array<std::vector<double>, 3> lists;
  std::vector<double> v;
  for (const Strip& s : strips) {
    v.clear();
    for (int y = s.y0; y < s.y1; ++y) {
      for (int x = s.x0; x < s.x1; ++x) v.push_back(lum(x, y));
    }
    sortAsc(v);
    const size_t m = v.size();
    const double med = v[m / 2], lq = v[m / 4], uq = v[3 * m / 4];
    // A strip counts if its median is positive and below a third of the centre's tenth percentile,
    // and its upper quartile is at most three times the lower. With p10 = 0.3, a median of 0.05
    // and quartiles 0.04 and 0.1 pass; an upper quartile of 0.2 fails.
    if (!(med > 0 && med < p10 / 3 && uq <= 3 * std::max(lq, 0.000001))) continue;
    for (int y = s.y0; y < s.y1; ++y) {
      for (int x = s.x0; x < s.x1; ++x) {
        const float* p = wc->Pix.data() + 3 * (static_cast<size_t>(y) * W + x);
        for (int c = 0; c < 3; ++c) lists[static_cast<size_t>(c)].push_back(p[c]);
      }
    }
  }
  if (lists[0].empty()) return {};
  HolderResult out{true, {}};
  for (int c = 0; c < 3; ++c) {
    auto& l = lists[static_cast<size_t>(c)];
    sortAsc(l);
    // Each channel is sorted separately, so the three medians can come from different pixels.
    out.level[static_cast<size_t>(c)] = static_cast<float>(l[l.size() / 2]);
  }
  return out;
}

}  // namespace pelorin::imgproc
