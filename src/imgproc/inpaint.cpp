#include "imgproc/inpaint.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <numbers>

#include "base/cpu.h"
#include "base/tasks.h"
#include "imgproc/logs.h"

namespace pelorin::imgproc {

namespace {

// Dilation of the mask that marks the context pixels a fill must not use:
// the ring around a defect is often darkened by it.
constexpr int64_t kContextDilation = 2;
// Floor of the light before taking logarithms.
constexpr double kLogFloor = 1e-6;

uint64_t splitmix64(uint64_t& x) {
  uint64_t z = (x += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// Whether any of the n mask bytes from m is set, 8 at a time: masks are
// mostly zeros.
bool anyMarked(const uint8_t* m, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, m + i, 8);
    if (w != 0) return true;
  }
  for (; i < n; ++i) {
    if (m[i] != 0) return true;
  }
  return false;
}

// One tile and its context region in the frame.
struct tileGeom {
  int x0, y0, x1, y1;      // the tile's own area
  int rx0, ry0, rx1, ry1;  // its context region
};

tileGeom geomOf(int W, int H, int x0, int y0) {
  return {x0,
          y0,
          std::min(x0 + kInpaintTile, W),
          std::min(y0 + kInpaintTile, H),
          std::max(0, x0 - kInpaintMargin),
          std::max(0, y0 - kInpaintMargin),
          std::min(W, x0 + kInpaintTile + kInpaintMargin),
          std::min(H, y0 + kInpaintTile + kInpaintMargin)};
}

// The context mask (the defect mask dilated by the (2r+1)-square, r =
// kContextDilation, cut at the frame's edges) over the frame rectangle
// [x0, x1) x [y0, y1): (x1-x0)*(y1-y0) bytes, 1 = a fill must not use the
// pixel.
std::vector<uint8_t> contextOf(std::span<const uint8_t> mask, int W, int H, int x0, int y0, int x1, int y1) {
  constexpr int r = int(kContextDilation);
  const int w = x1 - x0, h = y1 - y0;
  const int ey0 = std::max(0, y0 - r), ey1 = std::min(H, y1 + r);
  // Rows ey0..ey1-1 dilated along x.
  std::vector<uint8_t> rows(size_t(w) * (ey1 - ey0));
  for (int y = ey0; y < ey1; ++y) {
    const uint8_t* m = mask.data() + size_t(y) * W;
    uint8_t* o = rows.data() + size_t(y - ey0) * w;
    for (int x = x0; x < x1; ++x) {
      const int a = std::max(0, x - r), b = std::min(W - 1, x + r);
      uint8_t any = 0;
      for (int xx = a; xx <= b; ++xx) any |= m[xx] != 0;
      o[x - x0] = any;
    }
  }
  std::vector<uint8_t> out(size_t(w) * h);
  for (int y = y0; y < y1; ++y) {
    const int a = std::max(ey0, y - r), b = std::min(ey1 - 1, y + r);
    uint8_t* o = out.data() + size_t(y - y0) * w;
    for (int yy = a; yy <= b; ++yy) {
      const uint8_t* s = rows.data() + size_t(yy - ey0) * w;
      for (int x = 0; x < w; ++x) o[x] |= s[x];
    }
  }
  return out;
}

// The natural logs of the clean pixels (context 0) of the frame rectangle
// [x0, x0+w) x [y0, y0+h) into values (3 per pixel, row by row); the
// others' samples are left as they are and never read, since other tiles
// write marked pixels meanwhile. Answers whether any pixel is clean.
bool cleanLogs(const RGB& p, const std::vector<uint8_t>& context, int x0, int y0, int w, int h,
               std::vector<float>& values) {
  std::vector<float> row;
  bool any = false;
  for (int j = 0; j < h; ++j) {
    row.clear();
    const uint8_t* ctx = context.data() + size_t(j) * w;
    const float* src = p.Pix.data() + (size_t(y0 + j) * p.W + x0) * 3;
    for (int i = 0; i < w; ++i) {
      if (ctx[i] == 0) row.insert(row.end(), src + 3 * i, src + 3 * i + 3);
    }
    FlooredLogs(row, row, kLogFloor);
    float* out = values.data() + size_t(j) * w * 3;
    size_t k = 0;
    for (int i = 0; i < w; ++i) {
      if (ctx[i] != 0) continue;
      std::copy_n(row.begin() + std::ptrdiff_t(k), 3, out + 3 * i);
      k += 3;
    }
    any = any || k > 0;
  }
  return any;
}

// The marked pixels of a tile in raster order (frame indices) and their
// natural-log fills, 3 per pixel.
struct tileWork {
  std::vector<size_t> pixels;
  std::vector<float> fills;
};

// The fill of the whole context region by pushPull, as the definition of
// healing has it. Reads only the context region's clean pixels, which no
// other tile writes. Answers false when the region holds no clean pixel.
bool fillWhole(const RGB& p, std::span<const uint8_t> mask, const tileGeom& g, tileWork& t) {
  const int W = p.W;
  const int w = g.rx1 - g.rx0, h = g.ry1 - g.ry0;
  const std::vector<uint8_t> context = contextOf(mask, W, p.H, g.rx0, g.ry0, g.rx1, g.ry1);
  std::vector<float> values(size_t(3) * w * h, 0.0f);
  std::vector<float> weights(size_t(w) * h, 0.0f);
  const bool anyClean = cleanLogs(p, context, g.rx0, g.ry0, w, h, values);
  for (size_t k = 0; k < weights.size(); ++k) weights[k] = context[k] == 0 ? 1.0f : 0.0f;
  // Nothing to fill from: a fill would be ln 1 everywhere, a full-light
  // blotch. The tile keeps its pixels.
  if (!anyClean) return false;
  const std::vector<float> filled = pushPull(values, weights, w, h);
  for (size_t k = 0; k < t.pixels.size(); ++k) {
    const int x = int(t.pixels[k] % size_t(W)), y = int(t.pixels[k] / size_t(W));
    const size_t f = (size_t(y - g.ry0) * w + (x - g.rx0)) * 3;
    std::copy_n(filled.begin() + std::ptrdiff_t(f), 3, t.fills.begin() + std::ptrdiff_t(3 * k));
  }
  return true;
}

// pushPull of the whole context region, evaluated only on a window around
// some of the tile's marked pixels. The pyramid of the region has cells of
// 2^L pixels at level L, counted from the region's origin; a window whose
// origin lies on the level-K grid and whose end lies on it or on the
// region's end holds whole cells of every level up to K, the same cells the
// whole region has. Pulling inside the window gives those cells the same
// values and weights bit for bit. A known cell's fill is its own value (the
// coarser fill it is blended with has weight 0, and is finite when the region
// holds no infinite or NaN sample: the caller makes sure of that); an unknown
// cell's fill is the bilinear blend of four coarser fills, valid when all four
// lie in the window and are valid. When every wanted pixel's fill is valid it
// is the whole region's fill; otherwise the window was too small or the hole
// too wide for level K.
//
// Cells are worked out on demand, from the wanted pixels' fills down to the
// logarithms they rest on, each once per window: a speck's fill rests on a
// few cells around it, far fewer than the window holds. The logarithms are
// taken 4 x 4 pixels at a time (one cell of level 2).
class windowFill {
 public:
  windowFill(const RGB& p, std::span<const uint8_t> mask, const tileGeom& g) : p_(p), mask_(mask), g_(g) {
    // Level sizes as pushPull halves them; the coarsest level (under 3
    // cells across or down) takes one mean and is never evaluated here.
    int w = g.rx1 - g.rx0, h = g.ry1 - g.ry0;
    while (w >= 3 && h >= 3) {
      sizes_.push_back({w, h});
      w = (w + 1) / 2;
      h = (h + 1) / 2;
    }
  }

  // Fills the pixels at positions `which` of t (all inside the frame
  // rectangle [bx0, bx1) x [by0, by1)), trying ever larger windows. False
  // when even the largest try leaves one of them without a valid fill.
  // Holes 3 or more pixels across and down almost never fill from level 2
  // (measured on specks of 1 to 6 pixels: 6 in 400), so they start at level
  // 3; any level that fills gives the same bits.
  bool Fill(tileWork& t, const std::vector<size_t>& which, int bx0, int by0, int bx1, int by1) {
    const int first = std::min(bx1 - bx0, by1 - by0) >= 3 ? 3 : 2;
    for (int K = first; K < int(sizes_.size()); ++K) {
      if (tryLevel(t, which, bx0, by0, bx1, by1, K, 2 << K)) return true;
    }
    return false;
  }

 private:
  // The window's cells of one level: columns [c0, c0 + n) and rows [r0, r0
  // + m) of the region's grid at that level, from place `at` on in the
  // arrays below.
  struct level {
    int c0 = 0, r0 = 0;
    int n = 0, m = 0;
    size_t at = 0;
  };
  // A cell's pulled state, and its fill's.
  enum : uint8_t { kTodo = 0, kUnknown = 1, kKnown = 2 };
  enum : uint8_t { kInvalid = 1, kValid = 2 };

  bool tryLevel(tileWork& t, const std::vector<size_t>& which, int bx0, int by0, int bx1, int by1, int K, int margin) {
    const int W = p_.W;
    const int w0 = sizes_[0][0], h0 = sizes_[0][1];
    const int step = 1 << K;
    // The window in region coordinates.
    auto lo = [&](int v) { return std::max(0, (v - margin) / step * step); };
    auto hi = [&](int v, int n) { return std::min(n, (v + margin + step - 1) / step * step); };
    const int a0 = lo(bx0 - g_.rx0), b0 = lo(by0 - g_.ry0);
    const int a1 = hi(bx1 - g_.rx0, w0), b1 = hi(by1 - g_.ry0, h0);

    K_ = K;
    lv_.assign(size_t(K) + 1, level{});
    size_t cells = 0;
    for (int L = 0; L <= K; ++L) {
      level& l = lv_[size_t(L)];
      l.c0 = a0 >> L;
      l.r0 = b0 >> L;
      l.n = ((a1 + (1 << L) - 1) >> L) - l.c0;
      l.m = ((b1 + (1 << L) - 1) >> L) - l.r0;
      l.at = cells;
      cells += size_t(l.n) * l.m;
    }
    pulled_.assign(cells, kTodo);
    filled_.assign(cells, kTodo);
    if (pv_.size() < 3 * cells) {
      pv_.resize(3 * cells);
      out_.resize(3 * cells);
    }
    fx0_ = g_.rx0 + a0;
    fy0_ = g_.ry0 + b0;

    const level& l = lv_[0];
    for (size_t q : which) {
      const int x = int(t.pixels[q] % size_t(W)) - fx0_, y = int(t.pixels[q] / size_t(W)) - fy0_;
      if (fill(0, x, y) != kValid) return false;
    }
    for (size_t q : which) {
      const int x = int(t.pixels[q] % size_t(W)) - fx0_, y = int(t.pixels[q] / size_t(W)) - fy0_;
      std::copy_n(&out_[3 * (l.at + size_t(y) * l.n + x)], 3, &t.fills[3 * q]);
    }
    return true;
  }

  // Pulls cell (i, j) of level L (window cells): the same sums in the same
  // order as pushPull (children top to bottom, left to right), divided by
  // the weight, which is then capped at 1. Every weight is 0 or 1 at every
  // level. Answers kKnown or kUnknown.
  uint8_t pull(int L, int i, int j) {
    const level& l = lv_[size_t(L)];
    const size_t k = l.at + size_t(j) * l.n + i;
    if (pulled_[k] != kTodo) return pulled_[k];
    if (L == 0) {
      loadBlock(i, j);
      return pulled_[k];
    }
    const level& f = lv_[size_t(L) - 1];
    const int fi = 2 * (l.c0 + i) - f.c0, fj = 2 * (l.r0 + j) - f.r0;
    float wt = 0, v[3] = {0, 0, 0};
    for (int dj = 0; dj < 2; ++dj) {
      for (int di = 0; di < 2; ++di) {
        const int ci = fi + di, cj = fj + dj;
        if (ci >= f.n || cj >= f.m) continue;  // past the region's end
        if (pull(L - 1, ci, cj) != kKnown) continue;
        const float* c = &pv_[3 * (f.at + size_t(cj) * f.n + ci)];
        wt += 1.0f;
        for (int ch = 0; ch < 3; ++ch) v[ch] += c[ch] * 1.0f;
      }
    }
    if (wt > 0) {
      for (int ch = 0; ch < 3; ++ch) pv_[3 * k + ch] = v[ch] / wt;
    }
    return pulled_[k] = wt > 0 ? kKnown : kUnknown;
  }

  // The fill of cell (i, j) of level L: kValid with its value in out_, or
  // kInvalid when it rests on cells outside the window or past level K.
  uint8_t fill(int L, int i, int j) {
    const level& l = lv_[size_t(L)];
    const size_t k = l.at + size_t(j) * l.n + i;
    if (filled_[k] != kTodo) return filled_[k];
    uint8_t state = kInvalid;
    if (pull(L, i, j) == kKnown) {
      std::copy_n(&pv_[3 * k], 3, &out_[3 * k]);
      state = kValid;
    } else if (L < K_) {
      const level& c = lv_[size_t(L) + 1];
      const detail::Lerp ly = detail::bilinearAxis((l.r0 + j + 0.5) * 0.5, sizes_[size_t(L) + 1][1]);
      const detail::Lerp lx = detail::bilinearAxis((l.c0 + i + 0.5) * 0.5, sizes_[size_t(L) + 1][0]);
      const int xa = lx.a - c.c0, xb = lx.b - c.c0, ya = ly.a - c.r0, yb = ly.b - c.r0;
      if (xa >= 0 && ya >= 0 && xb < c.n && yb < c.m && fill(L + 1, xa, ya) == kValid &&
          fill(L + 1, xb, ya) == kValid && fill(L + 1, xa, yb) == kValid && fill(L + 1, xb, yb) == kValid) {
        auto at = [&](int x, int y) { return &out_[3 * (c.at + size_t(y) * c.n + x)]; };
        const std::array<float, 3> b = detail::blend3(at(xa, ya), at(xb, ya), at(xa, yb), at(xb, yb), lx.t, ly.t);
        std::copy_n(b.begin(), 3, &out_[3 * k]);
        state = kValid;
      }
    }
    return filled_[k] = state;
  }

  // Level 0 of the 4 x 4 pixels (cut at the window's end) holding window
  // pixel (i, j): the context mask, and the logs of the clean pixels. The
  // window's origin lies on the grid of 4.
  void loadBlock(int i, int j) {
    const int W = p_.W, H = p_.H;
    const level& l = lv_[0];
    const int bi = i & ~3, bj = j & ~3, bw = std::min(l.n, bi + 4) - bi, bh = std::min(l.m, bj + 4) - bj;
    const int x0 = fx0_ + bi, y0 = fy0_ + bj;
    constexpr int r = int(kContextDilation);
    // Marked pixels in columns x0-r .. x0+bw-1+r of each block row's 2r+1
    // rows, then across 2r+1 columns.
    uint8_t dirty[4][4];
    for (int y = 0; y < bh; ++y) {
      uint8_t col[4 + 2 * r] = {};
      for (int yy = std::max(0, y0 + y - r); yy <= std::min(H - 1, y0 + y + r); ++yy) {
        const uint8_t* m = mask_.data() + size_t(yy) * W;
        for (int x = std::max(0, x0 - r); x < std::min(W, x0 + bw + r); ++x) col[x - (x0 - r)] |= m[x];
      }
      for (int x = 0; x < bw; ++x) {
        uint8_t any = 0;
        for (int d = 0; d <= 2 * r; ++d) any |= col[x + d];
        dirty[y][x] = any;
      }
    }
    float logs[48];
    int n = 0;
    for (int y = 0; y < bh; ++y) {
      const float* src = p_.Pix.data() + (size_t(y0 + y) * W + x0) * 3;
      for (int x = 0; x < bw; ++x) {
        if (dirty[y][x] == 0) {
          std::copy_n(src + 3 * x, 3, logs + n);
          n += 3;
        }
      }
    }
    FlooredLogs(std::span(logs, size_t(n)), std::span(logs, size_t(n)), kLogFloor);
    n = 0;
    for (int y = 0; y < bh; ++y) {
      for (int x = 0; x < bw; ++x) {
        const size_t k = l.at + size_t(bj + y) * l.n + (bi + x);
        if (dirty[y][x] != 0) {
          pulled_[k] = kUnknown;
          continue;
        }
        std::copy_n(logs + n, 3, &pv_[3 * k]);
        n += 3;
        pulled_[k] = kKnown;
      }
    }
  }

  const RGB& p_;
  std::span<const uint8_t> mask_;
  tileGeom g_;
  std::vector<std::array<int, 2>> sizes_;  // cells across and down of every level but the coarsest
  // The current window: its levels, the frame position of its level 0, and
  // per cell of every level the states and values (3 per cell), reused
  // from window to window of the tile.
  int K_ = 0;
  std::vector<level> lv_;
  int fx0_ = 0, fy0_ = 0;
  std::vector<uint8_t> pulled_, filled_;
  std::vector<float> pv_, out_;
};

// Groups of a tile's marked pixels healed on one window: 8-connected
// pieces of the tile's mask, joined while their boxes, grown by kJoin
// pixels, overlap (so that near defects share one window instead of
// evaluating the same cells twice).
struct group {
  int x0, y0, x1, y1;  // box of the members, frame coordinates
  std::vector<size_t> members;  // positions in tileWork::pixels
};

std::vector<group> groupsOf(const tileWork& t, const tileGeom& g, int W) {
  constexpr int kJoin = 8;
  // The box of the tile's marked pixels.
  int ox = g.x1, oy = g.y1, ex = g.x0, ey = g.y0;
  for (size_t q : t.pixels) {
    const int x = int(q % size_t(W)), y = int(q / size_t(W));
    ox = std::min(ox, x);
    oy = std::min(oy, y);
    ex = std::max(ex, x + 1);
    ey = std::max(ey, y + 1);
  }
  const int tw = ex - ox, th = ey - oy;
  // Position in t.pixels + 1 of every marked pixel in the box, 0 elsewhere.
  std::vector<uint32_t> at(size_t(tw) * th, 0);
  for (size_t k = 0; k < t.pixels.size(); ++k) {
    const int x = int(t.pixels[k] % size_t(W)) - ox, y = int(t.pixels[k] / size_t(W)) - oy;
    at[size_t(y) * tw + x] = uint32_t(k + 1);
  }
  std::vector<uint8_t> seen(t.pixels.size(), 0);
  std::vector<group> groups;
  std::vector<size_t> stack;
  for (size_t k = 0; k < t.pixels.size(); ++k) {
    if (seen[k] != 0) continue;
    group gr{W, INT32_MAX, -1, -1, {}};
    seen[k] = 1;
    stack.push_back(k);
    while (!stack.empty()) {
      const size_t q = stack.back();
      stack.pop_back();
      gr.members.push_back(q);
      const int x = int(t.pixels[q] % size_t(W)), y = int(t.pixels[q] / size_t(W));
      gr.x0 = std::min(gr.x0, x);
      gr.y0 = std::min(gr.y0, y);
      gr.x1 = std::max(gr.x1, x + 1);
      gr.y1 = std::max(gr.y1, y + 1);
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          const int xx = x - ox + dx, yy = y - oy + dy;
          if (xx < 0 || yy < 0 || xx >= tw || yy >= th) continue;
          const uint32_t n = at[size_t(yy) * tw + xx];
          if (n == 0 || seen[n - 1] != 0) continue;
          seen[n - 1] = 1;
          stack.push_back(n - 1);
        }
      }
    }
    groups.push_back(std::move(gr));
  }
  // Join each group with the later ones whose grown boxes overlap it, until
  // none does. An earlier group may still overlap a grown one: joining only
  // saves work, both windows give the same fills.
  auto near = [](const group& A, const group& B) {
    return A.x0 - kJoin < B.x1 && B.x0 - kJoin < A.x1 && A.y0 - kJoin < B.y1 && B.y0 - kJoin < A.y1;
  };
  for (size_t a = 0; a < groups.size(); ++a) {
    for (bool joined = true; joined;) {
      joined = false;
      for (size_t b = a + 1; b < groups.size();) {
        if (!near(groups[a], groups[b])) {
          ++b;
          continue;
        }
        group& A = groups[a];
        group& B = groups[b];
        A.x0 = std::min(A.x0, B.x0);
        A.y0 = std::min(A.y0, B.y0);
        A.x1 = std::max(A.x1, B.x1);
        A.y1 = std::max(A.y1, B.y1);
        A.members.insert(A.members.end(), B.members.begin(), B.members.end());
        if (b + 1 < groups.size()) groups[b] = std::move(groups.back());
        groups.pop_back();
        joined = true;
      }
    }
  }
  return groups;
}

// A tile with marked pixels: its origin and its marked pixels in raster
// order (frame indices).
struct markedTile {
  int x0, y0;
  std::vector<size_t> pixels;
};

// The tiles whose own area holds a marked pixel, row of tiles by row of
// tiles, from one pass over the mask: rows of tiles on worker threads,
// joined in order.
std::vector<markedTile> markedTiles(std::span<const uint8_t> mask, int W, int H) {
  const int rows = (H + kInpaintTile - 1) / kInpaintTile;
  const int cols = (W + kInpaintTile - 1) / kInpaintTile;
  std::vector<std::vector<markedTile>> byRow(size_t(std::max(rows, 0)));
  ParallelRows(rows, [&](int r0, int r1) {
    std::vector<std::vector<size_t>> found(static_cast<size_t>(cols));
    for (int r = r0; r < r1; ++r) {
      const int y0 = r * kInpaintTile, y1 = std::min(y0 + kInpaintTile, H);
      for (int y = y0; y < y1; ++y) {
        const uint8_t* row = mask.data() + size_t(y) * W;
        for (int x = 0; x < W; x += 8) {
          const int e = std::min(x + 8, W);
          if (!anyMarked(row + x, size_t(e - x))) continue;
          for (int xx = x; xx < e; ++xx) {
            if (row[xx] != 0) found[size_t(xx / kInpaintTile)].push_back(size_t(y) * W + xx);
          }
        }
      }
      for (int c = 0; c < cols; ++c) {
        if (found[size_t(c)].empty()) continue;
        byRow[size_t(r)].push_back({c * kInpaintTile, y0, std::move(found[size_t(c)])});
        found[size_t(c)] = {};
      }
    }
  });
  std::vector<markedTile> tiles;
  for (auto& r : byRow) std::move(r.begin(), r.end(), std::back_inserter(tiles));
  return tiles;
}

// Heals the marked pixels of one tile in place. Reads only clean pixels
// (never marked ones, which other tiles write meanwhile) and writes only
// the tile's marked pixels. nonFinite: the context region may hold an
// infinite or NaN sample, which spreads through the pyramid's coarsest
// mean; such a tile is filled from its whole region.
void healTile(RGB& p, std::span<const uint8_t> mask, const GrainCurve& curve, const tileGeom& g, bool nonFinite,
              std::vector<size_t> pixels) {
  const int W = p.W;
  tileWork t;
  t.pixels = std::move(pixels);
  if (t.pixels.empty()) return;
  t.fills.resize(3 * t.pixels.size());

  bool filled = false;
  if (!nonFinite) {
    windowFill wf(p, mask, g);
    filled = true;
    for (const group& gr : groupsOf(t, g, W)) {
      if (!wf.Fill(t, gr.members, gr.x0, gr.y0, gr.x1, gr.y1)) {
        filled = false;
        break;
      }
    }
  }
  if (!filled && !fillWhole(p, mask, g, t)) return;

  // The grain, drawn in raster order from the tile's own seed.
  normalSource noise(int64_t{g.y0} * 1000003 + g.x0);
  for (size_t k = 0; k < t.pixels.size(); ++k) {
    const float* f = &t.fills[3 * k];
    const std::array<float, 4> sig = curve.At(f[1]);
    const double shared = noise.Next() * double(sig[0]);
    for (int c = 0; c < 3; ++c) {
      const double z = noise.Next();
      p.Pix[3 * t.pixels[k] + c] = static_cast<float>(std::exp(double(f[c]) + shared + double(sig[1 + c]) * z));
    }
  }
}

// Which 32 x 32 blocks of the picture hold an infinite or NaN sample. The
// context regions' edges lie on this grid (tile origins are multiples of
// 256, the margin 96) or on the picture's edge.
constexpr int kBlock = kNonFinitePiece;
static_assert(kInpaintTile % kBlock == 0 && kInpaintMargin % kBlock == 0);

}  // namespace

normalSource::normalSource(int64_t seed) {
  uint64_t x = static_cast<uint64_t>(seed);
  for (auto& s : s_) s = splitmix64(x);
}

// xoshiro256**.
uint64_t normalSource::next64() {
  const uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

// Box-Muller on two uniform deviates of 53 bits; the second normal of each
// pair is kept for the next call.
double normalSource::Next() {
  if (hasSpare_) {
    hasSpare_ = false;
    return spare_;
  }
  const double u1 = double((next64() >> 11) + 1) * 0x1p-53;  // (0, 1]
  const double u2 = double(next64() >> 11) * 0x1p-53;        // [0, 1)
  const double r = std::sqrt(-2.0 * std::log(u1));
  const double a = 2.0 * std::numbers::pi * u2;
  spare_ = r * std::sin(a);
  hasSpare_ = true;
  return r * std::cos(a);
}

std::vector<std::array<int, 2>> inpaintTiles(std::span<const uint8_t> mask, int W, int H) {
  std::vector<std::array<int, 2>> tiles;
  for (const markedTile& t : markedTiles(mask, W, H)) tiles.push_back({t.x0, t.y0});
  return tiles;
}

void Inpaint(RGB& picture, std::span<const uint8_t> mask) {
  const int W = picture.W, H = picture.H;
  if (W <= 0 || H <= 0) return;
  const size_t n = size_t(W) * size_t(H);
  if (mask.size() != n || picture.Pix.size() != 3 * n) return;
  std::vector<markedTile> tiles = markedTiles(mask, W, H);
  if (tiles.empty()) return;

  // The curve, and which pieces of which rows hold a non-finite sample,
  // from one pass over the picture; the pieces joined into blocks.
  const int bw = (W + kBlock - 1) / kBlock, bh = (H + kBlock - 1) / kBlock;
  std::vector<uint8_t> pieces(size_t(H) * bw);
  const GrainCurve curve = grainCurveOf(picture, mask, pieces);
  std::vector<uint8_t> blocks(size_t(bh) * bw, 0);
  for (int y = 0; y < H; ++y) {
    uint8_t* b = blocks.data() + size_t(y / kBlock) * bw;
    const uint8_t* r = pieces.data() + size_t(y) * bw;
    for (int i = 0; i < bw; ++i) b[i] |= r[i];
  }

  base::RunTasks(tiles.size(), base::ProcessorCount(), [&](size_t i) {
    const tileGeom g = geomOf(W, H, tiles[i].x0, tiles[i].y0);
    bool nonFinite = false;
    for (int j = g.ry0 / kBlock; j * kBlock < g.ry1; ++j) {
      for (int k = g.rx0 / kBlock; k * kBlock < g.rx1; ++k) nonFinite = nonFinite || blocks[size_t(j) * bw + k] != 0;
    }
    healTile(picture, mask, curve, g, nonFinite, std::move(tiles[i].pixels));
  });
}

std::vector<float> pushPull(std::span<const float> values, std::span<const float> weights, int w, int h) {
  if (w <= 0 || h <= 0) return {};
  const size_t n = size_t(w) * h;
  std::vector<float> out(3 * n);
  if (values.size() != 3 * n || weights.size() != n) return out;

  if (w < 3 || h < 3) {
    // The coarsest level: one weighted mean per channel.
    double sum[3] = {0, 0, 0}, sw = 0;
    for (size_t i = 0; i < n; ++i) {
      const double wt = weights[i];
      if (wt == 0) continue;  // an unknown sample adds nothing, whatever it holds
      sw += wt;
      for (int c = 0; c < 3; ++c) sum[c] += double(values[3 * i + c]) * wt;
    }
    if (sw > 0) {
      for (size_t i = 0; i < n; ++i) {
        for (int c = 0; c < 3; ++c) out[3 * i + c] = static_cast<float>(sum[c] / sw);
      }
    }
    return out;
  }

  // Pull: 2x2 cells, sums in 32 bits, weights capped at 1.
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  std::vector<float> cv(size_t(3) * cw * ch, 0.0f), cwt(size_t(cw) * ch, 0.0f);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t i = size_t(y) * w + x;
      const float wt = weights[i];
      if (wt == 0) continue;
      const size_t ci = size_t(y / 2) * cw + x / 2;
      cwt[ci] += wt;
      for (int c = 0; c < 3; ++c) cv[3 * ci + c] += values[3 * i + c] * wt;
    }
  }
  for (size_t ci = 0; ci < cwt.size(); ++ci) {
    if (cwt[ci] > 0) {
      for (int c = 0; c < 3; ++c) cv[3 * ci + c] /= cwt[ci];
      cwt[ci] = std::min(cwt[ci], 1.0f);
    }
  }

  RGB coarse;
  coarse.W = cw;
  coarse.H = ch;
  const std::vector<float> pulled = pushPull(cv, cwt, cw, ch);
  coarse.Pix.assign(pulled.begin(), pulled.end());

  // Push: blend the up-sampled coarse level under the known samples.
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t i = size_t(y) * w + x;
      const float wt = weights[i];
      const std::array<float, 3> c = coarse.Bilinear((x + 0.5) * 0.5, (y + 0.5) * 0.5);
      for (int k = 0; k < 3; ++k) {
        out[3 * i + k] = wt == 0 ? c[k] : c[k] * (1 - wt) + values[3 * i + k] * wt;
      }
    }
  }
  return out;
}

}  // namespace pelorin::imgproc
