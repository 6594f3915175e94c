/*
 * Looks for photographed colour charts by their geometry first and their colours second. Pixels
 * with little local contrast become a mask, connected mask areas become blobs, and blobs that
 * repeat at regular steps are grown into lattices. The lattice shape then decides which test runs:
 * a large grid, a 6 by 4 checker, or a single row that may be a gray scale or a colour bar.
 * Positions stay in work-copy pixels until norm divides them by the image size. Cell extents must
 * be set before trimming, and trimming must come before fitting, because each step relies on the
 * one before.
 */
#include "neg/targets.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/error.h"
#include "base/goarith.h"
#include "imgproc/dustmask.h"
#include "imgproc/measure.h"
#include "neg/colour.h"
#include "neg/graycard.h"

namespace pelorin::neg {

// Fixed choices where several answers would do:
// - Neighbour candidates at equal distance keep blob order; clusters of
//   equal size keep the order they were created in; windows of equal cell
//   count keep the order they were generated in; chart orientations of
//   equal sse keep the order of `orientations`.
// - Of several blobs that land on one grid position the largest keeps it;
//   of equally large ones the one accepted first into the group.
// - The cells of a lattice are ordered by row j, then column i.

namespace {

double len(Vec2 a) { return std::sqrt(a.x * a.x + a.y * a.y); }

// The bounds are reciprocals (1 / 2.5 = 0.4) and both are strict, so the answer does not depend on
// which blob is examined. Areas 40 and 100 fail either way round. The second area must not be
// zero.
bool likeSize(int64_t examined, int64_t other) {
  const double r = static_cast<double>(examined) / static_cast<double>(other);
  return r > 0.4 && r < 2.5;
}

NormPoint norm(Vec2 p, int W, int H) { return {p.x / W, p.y / H}; }

// Ascending with NaN after every number (a strict weak order).
bool lessNaNLast(double a, double b) { return a < b || (a == a && b != b); }

}  // namespace

// The flips act on the chart indices before the axes are swapped. With nr = 6, nc = 4 and flipA,
// chart position (0, 1) becomes (5, 1), which lands on lattice offset (5, 1), or on (1, 5) when
// swap is set.
std::pair<double, double> GridMap::operator()(int a, int b) const {
  const int a2 = flipA ? nr - 1 - a : a;
  const int b2 = flipB ? nc - 1 - b : b;
  if (!swap) return {static_cast<double>(i0 + a2), static_cast<double>(j0 + b2)};
  return {static_cast<double>(i0 + b2), static_cast<double>(j0 + a2)};
}

std::optional<Vec3> patchMedian(const imgproc::RGB& img, int r, double x, double y) {
  // The 64-bit type keeps cx + r and cy - r from overflowing when the centre is near the limits of
  // a 32-bit integer.
  const int64_t cx = base::SafeInt32(x), cy = base::SafeInt32(y);
  const int64_t x0 = std::max<int64_t>(cx - r, 0), x1 = std::min<int64_t>(cx + r, int64_t{img.W} - 1);
  const int64_t y0 = std::max<int64_t>(cy - r, 0), y1 = std::min<int64_t>(cy + r, int64_t{img.H} - 1);
  // The window is clipped to the image, so it only counts as missing when no part of it overlaps.
  if (x0 > x1 || y0 > y1) return std::nullopt;
  const size_t n = static_cast<size_t>((x1 - x0 + 1) * (y1 - y0 + 1));
  Vec3 out{};
  std::vector<float> v;
  v.reserve(n);
  for (int c = 0; c < 3; ++c) {
    v.clear();
    for (int64_t yy = y0; yy <= y1; ++yy) {
      const float* row = img.Pix.data() + static_cast<size_t>(yy) * img.W * 3;
      for (int64_t xx = x0; xx <= x1; ++xx) v.push_back(row[xx * 3 + c]);
    }
    // Clipping can leave an even count, and then the upper of the two middle values is taken:
    // index 2 of 4. Each channel has its own median, so the resulting colour need not occur in any
    // single pixel.
    auto mid = v.begin() + static_cast<ptrdiff_t>(n / 2);
    std::nth_element(v.begin(), mid, v.end(), imgproc::detail::lessNaNFirst);
    out[c] = *mid;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Flat mask and blobs

std::vector<float> boxBlur3(const std::vector<float>& pix, int W, int H) {
  std::vector<float> out(pix.size());
  for (int y = 0; y < H; ++y) {
    const int ya = std::max(y - 1, 0), yb = std::min(y + 1, H - 1);
    for (int x = 0; x < W; ++x) {
      const int xa = std::max(x - 1, 0), xb = std::min(x + 1, W - 1);
      // At the edges the window shrinks, and the divisor with it: 9 samples inside, 6 along an
      // edge, 4 in a corner. A fixed 9 would darken the rim and create false gradients there.
      const float count = static_cast<float>((yb - ya + 1) * (xb - xa + 1));
      for (int c = 0; c < 3; ++c) {
        float s = 0;
        for (int yy = ya; yy <= yb; ++yy) {
          for (int xx = xa; xx <= xb; ++xx) s += pix[(static_cast<size_t>(yy) * W + xx) * 3 + c];
        }
        out[(static_cast<size_t>(y) * W + x) * 3 + c] = s / count;
      }
    }
  }
  return out;
}

// Gradients are taken on logarithms, so a step counts by its ratio and a dark patch is judged like
// a bright one. The two blurs keep grain from breaking up flat patches.
std::vector<uint8_t> flatMask(const imgproc::RGB& work) {
  const int W = work.W, H = work.H;
  const size_t N = static_cast<size_t>(W) * H;
  std::vector<float> L(N * 3);
  // The floor keeps the logarithm finite for zero and negative samples. NaN passes through
  // std::max in this argument order.
  for (size_t k = 0; k < N * 3; ++k) L[k] = std::log(std::max(work.Pix[k], 0.0001f));
  L = boxBlur3(boxBlur3(L, W, H), W, H);

  // The outermost pixels have no central difference and keep gradient 0, though they still count
  // towards the percentile.
  std::vector<float> G(N, 0.0f);
  for (int y = 1; y < H - 1; ++y) {
    for (int x = 1; x < W - 1; ++x) {
      const size_t p = static_cast<size_t>(y) * W + x;
      float g = 0;
      for (int c = 0; c < 3; ++c) {
        g += std::abs(L[(p + 1) * 3 + c] - L[(p - 1) * 3 + c]) + std::abs(L[(p + W) * 3 + c] - L[(p - W) * 3 + c]);
      }
      G[p] = g;
    }
  }
  // The 30th percentile of all gradients; NaN (from NaN or infinite
  // samples) sorts first and is never below the threshold.
  std::vector<float> sorted = G;
  auto at = sorted.begin() + static_cast<ptrdiff_t>(3 * N / 10);
  std::nth_element(sorted.begin(), at, sorted.end(), imgproc::detail::lessNaNFirst);
  // The threshold follows the image but not below 0.08: a percentile of 0.05 gives 0.1, while 0.01
  // gives 0.08. If the percentile itself is NaN, so is T, and the mask stays empty.
  const float T = std::max(2 * *at, 0.08f);

  std::vector<uint8_t> mask(N, 0);
  for (int y = 2; y < H - 2; ++y) {
    for (int x = 2; x < W - 2; ++x) {
      const size_t p = static_cast<size_t>(y) * W + x;
      // Requiring the four neighbours as well shaves a pixel off each area, which cuts thin
      // bridges between adjacent patches. The loop starts at 2 so that the neighbours read here
      // have computed gradients.
      mask[p] = G[p] < T && G[p - 1] < T && G[p + 1] < T && G[p - W] < T && G[p + W] < T;
    }
  }
  return mask;
}

std::vector<FlatRegion> flatRegions(const std::vector<uint8_t>& mask, int W, int H) {
  std::vector<FlatRegion> out;
  imgproc::forEachComponent(mask, W, H, false, [&](const std::vector<size_t>& comp) {
    FlatRegion r;
    // The first pixel seeds the bounding box, so a component must hold at least one pixel. Indices
    // are row-major: p % W is the column and p / W the row.
    r.minX = r.maxX = static_cast<int>(comp[0] % W);
    r.minY = r.maxY = static_cast<int>(comp[0] / W);
    for (size_t p : comp) {
      const int x = static_cast<int>(p % W), y = static_cast<int>(p / W);
      ++r.n;
      r.sx += x;
      r.sy += y;
      r.minX = std::min(r.minX, x);
      r.maxX = std::max(r.maxX, x);
      r.minY = std::min(r.minY, y);
      r.maxY = std::max(r.maxY, y);
      // flatMask leaves the outer two pixels unset, so an area cut off by the frame reaches column
      // 2 or W - 3 at most. The margin has to be three to catch it.
      if (x < 3 || y < 3 || x >= W - 3 || y >= H - 3) r.border = true;
    }
    out.push_back(r);
  });
  return out;
}

std::vector<Blob> components(const std::vector<uint8_t>& mask, int W, int H) {
  std::vector<Blob> out;
  // A patch may cover at most 6 percent of the image, which is 42000 pixels at 1000 by 700. This
  // drops plain backgrounds.
  const int64_t maxArea = static_cast<int64_t>(std::floor(0.06 * static_cast<double>(int64_t{W} * H)));
  for (const FlatRegion& r : flatRegions(mask, W, H)) {
    Blob b;
    // The half moves from pixel indices to pixel centres: columns 10 to 12 average 11 and have
    // their middle at 11.5.
    b.x = static_cast<double>(r.sx) / static_cast<double>(r.n) + 0.5;
    b.y = static_cast<double>(r.sy) / static_cast<double>(r.n) + 0.5;
    b.area = r.n;
    b.bw = r.maxX - r.minX + 1;
    b.bh = r.maxY - r.minY + 1;
    if (r.border || r.n < 20 || r.n > maxArea) continue;
    // Rings, diagonal streaks and ragged shapes fill less than half of their bounding box. A 10 by
    // 10 box needs 50 pixels.
    if (static_cast<double>(r.n) / (static_cast<double>(b.bw) * b.bh) < 0.5) continue;
    if (static_cast<double>(std::max(b.bw, b.bh)) / std::max(1, std::min(b.bw, b.bh)) > 4.5) continue;
    out.push_back(b);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Lattices

namespace {

// Sets i0, j0, ni, nj from the cells.
void extents(Lattice& l) {
  // With no cells the origin is left as it was and only the counts become zero.
  if (l.cells.empty()) {
    l.ni = l.nj = 0;
    return;
  }
  int imin = l.cells[0].i, imax = imin, jmin = l.cells[0].j, jmax = jmin;
  for (const Cell& c : l.cells) {
    imin = std::min(imin, c.i);
    imax = std::max(imax, c.i);
    jmin = std::min(jmin, c.j);
    jmax = std::max(jmax, c.j);
  }
  l.i0 = imin;
  l.j0 = jmin;
  l.ni = imax - imin + 1;
  l.nj = jmax - jmin + 1;
}

}  // namespace

// Finds the two commonest neighbour steps u and v, then flood-fills from blob to blob, giving each
// an integer position (i, j) in that basis. One basis serves all groups in the image, so charts at
// a clearly different angle or pitch do not fit it.
std::vector<Lattice> lattices(const std::vector<Blob>& blobs) {
  const size_t n = blobs.size();
  if (n < 6) return {};

  // The four nearest like-sized neighbours of every blob, as vectors in
  // one half-plane.
  std::vector<Vec2> vecs;
  vecs.reserve(n * 4);
  for (size_t a = 0; a < n; ++a) {
    std::array<std::pair<double, size_t>, 4> best{};
    size_t have = 0;
    for (size_t b = 0; b < n; ++b) {
      if (b == a || !likeSize(blobs[a].area, blobs[b].area)) continue;
      const double dx = blobs[b].x - blobs[a].x, dy = blobs[b].y - blobs[a].y;
      const double d = std::sqrt(dx * dx + dy * dy);
      // A sorted insertion into four slots. The strict comparisons leave an earlier blob in front
      // of a later one at the same distance.
      if (have == 4 && !(d < best[3].first)) continue;
      size_t k = have < 4 ? have++ : 3;
      while (k > 0 && d < best[k - 1].first) {
        best[k] = best[k - 1];
        --k;
      }
      best[k] = {d, b};
    }
    for (size_t k = 0; k < have; ++k) {
      const size_t b = best[k].second;
      Vec2 w{blobs[b].x - blobs[a].x, blobs[b].y - blobs[a].y};
      // Two neighbours see each other in opposite directions. Folding (-10, 0) onto (10, 0) lets
      // both votes fall into the same cluster.
      if (w.x < 0 || (w.x == 0 && w.y < 0)) w = {-w.x, -w.y};
      vecs.push_back(w);
    }
  }

  // Clusters by running mean.
  struct Clu {
    double sx = 0, sy = 0;
    int n = 0;
    Vec2 mean() const { return {sx / n, sy / n}; }
  };
  std::vector<Clu> clus;
  for (const Vec2& w : vecs) {
    bool joined = false;
    for (Clu& c : clus) {
      const Vec2 m = c.mean();
      // The tolerance scales with the step: around a mean of length 40 a vector joins when it is
      // less than 6 away. The first matching cluster takes it, and its mean shifts with every
      // member.
      if (len({w.x - m.x, w.y - m.y}) < 0.15 * len(m)) {
        c.sx += w.x;
        c.sy += w.y;
        ++c.n;
        joined = true;
        break;
      }
    }
    if (!joined) clus.push_back({w.x, w.y, 1});
  }
  std::stable_sort(clus.begin(), clus.end(), [](const Clu& a, const Clu& b) { return a.n > b.n; });
  if (clus.size() < 2) return {};

  const Vec2 u = clus[0].mean();
  // A quarter turn of u stands in when no second direction qualifies. A single row of patches
  // needs this, because its neighbour steps are all multiples of one direction.
  Vec2 v{-u.y, u.x};
  for (size_t k = 1; k < clus.size(); ++k) {
    const Vec2 m = clus[k].mean();
    const double lu = len(u), lm = len(m);
    // The second axis must be at least about 70 degrees away from u, have between half and twice
    // its length, and be backed by four or more votes. Otherwise a diagonal or a double step could
    // be taken for it.
    if (std::abs(u.x * m.x + u.y * m.y) / (lu * lm) < 0.35 && lm / lu > 0.5 && lm / lu < 2 && clus[k].n >= 4) {
      v = m;
      break;
    }
  }
  const double det = u.x * v.y - v.x * u.y;
  // Written as a negation so that a NaN determinant is turned away too; the growth step divides by
  // it.
  if (!(std::abs(det) >= 1e-9)) return {};

  // Growth from each unused blob in turn.
  std::vector<uint8_t> used(n, 0);
  std::vector<int> gi(n, 0), gj(n, 0);
  std::vector<Lattice> out;
  std::vector<size_t> stack, group;
  for (size_t s = 0; s < n; ++s) {
    if (used[s]) continue;
    used[s] = 1;
    // Positions are relative to the starting blob, so they can be negative.
    gi[s] = gj[s] = 0;
    group.assign(1, s);
    stack.assign(1, s);
    while (!stack.empty()) {
      const size_t f = stack.back();
      stack.pop_back();
      for (size_t b = 0; b < n; ++b) {
        if (used[b] || !likeSize(blobs[f].area, blobs[b].area)) continue;
        const double dx = blobs[b].x - blobs[f].x, dy = blobs[b].y - blobs[f].y;
        // Cramer's rule for d = a * u + bb * v. With u = (10, 0), v = (0, 12) and d = (21, -12),
        // det is 120, a is 2.1 and bb is -1, so the blob sits 2 steps along i and -1 along j.
        const double a = (dx * v.y - dy * v.x) / det;
        const double bb = (dy * u.x - dx * u.y) / det;
        const double ra = base::RoundHalfAway(a), rb = base::RoundHalfAway(bb);
        // Steps of up to five bridge patches that gave no blob. The error is measured from the
        // blob just visited and not from the start, so slight perspective or bending does not add
        // up across the chart.
        if (!(std::abs(ra) <= 5 && std::abs(rb) <= 5 && std::abs(a - ra) <= 0.22 && std::abs(bb - rb) <= 0.22))
          continue;
        gi[b] = gi[f] + static_cast<int>(ra);
        gj[b] = gj[f] + static_cast<int>(rb);
        used[b] = 1;
        stack.push_back(b);
        group.push_back(b);
      }
    }
    // Blobs of a group that is too small stay marked as used and do not start or join another one.
    if (group.size() < 6) continue;

    // One cell per grid position: the largest blob keeps it.
    std::map<std::pair<int, int>, size_t> at;  // (j, i) -> blob
    for (size_t b : group) {
      auto [it, fresh] = at.try_emplace({gj[b], gi[b]}, b);
      if (!fresh && blobs[b].area > blobs[it->second].area) it->second = b;
    }
    Lattice l;
    for (const auto& [ji, b] : at) l.cells.push_back({blobs[b], ji.second, ji.first});
    extents(l);
    trim(l);
    if (l.cells.size() < 6) continue;
    // With a single row or column the plane fit has a singular matrix, so a line fit takes over.
    const bool ok = (l.ni == 1 || l.nj == 1) ? fit1D(l) : fit(l);
    if (ok) out.push_back(std::move(l));
  }
  return out;
}

void trim(Lattice& l) {
  // Peels off end rows and columns that are under 40 percent full, such as stray blobs beside the
  // chart. With ni = 10 an end row of 3 cells goes and one of 4 stays. Only one edge goes per
  // pass, because each removal changes the counts and limits for the others. The extents must be
  // correct on entry and are kept up to date here.
  while (l.ni > 1 || l.nj > 1) {
    auto countI = [&](int i) {
      return std::count_if(l.cells.begin(), l.cells.end(), [i](const Cell& c) { return c.i == i; });
    };
    auto countJ = [&](int j) {
      return std::count_if(l.cells.begin(), l.cells.end(), [j](const Cell& c) { return c.j == j; });
    };
    auto dropI = [&](int i) { std::erase_if(l.cells, [i](const Cell& c) { return c.i == i; }); };
    auto dropJ = [&](int j) { std::erase_if(l.cells, [j](const Cell& c) { return c.j == j; }); };
    if (l.nj > 1 && static_cast<double>(countJ(l.j0)) < 0.4 * l.ni) {
      dropJ(l.j0);
      ++l.j0;
      --l.nj;
    } else if (l.nj > 1 && static_cast<double>(countJ(l.j0 + l.nj - 1)) < 0.4 * l.ni) {
      dropJ(l.j0 + l.nj - 1);
      --l.nj;
    } else if (l.ni > 1 && static_cast<double>(countI(l.i0)) < 0.4 * l.nj) {
      dropI(l.i0);
      ++l.i0;
      --l.ni;
    } else if (l.ni > 1 && static_cast<double>(countI(l.i0 + l.ni - 1)) < 0.4 * l.nj) {
      dropI(l.i0 + l.ni - 1);
      --l.ni;
    } else {
      break;
    }
  }
}

// Least squares for position = o + i * u + j * v over the cells present, so places without a blob
// can be computed as well. Returns false if the cells do not span both axes or the pitch is 3
// pixels or less.
bool fit(Lattice& l) {
  Mat3 A{};
  Vec3 bx{}, by{};
  for (const Cell& c : l.cells) {
    const double r[3] = {1, static_cast<double>(c.i), static_cast<double>(c.j)};
    for (int p = 0; p < 3; ++p) {
      for (int q = 0; q < 3; ++q) A[p][q] += r[p] * r[q];
      bx[p] += r[p] * c.b.x;
      by[p] += r[p] * c.b.y;
    }
  }
  // The matrix depends only on the grid indices, so one inverse serves both x and y.
  const auto [inv, ok] = inv3(A);
  if (!ok) return false;
  const Vec3 cx = mul3(inv, bx), cy = mul3(inv, by);
  l.o = {cx[0], cy[0]};
  l.u = {cx[1], cy[1]};
  l.v = {cx[2], cy[2]};
  l.pitchMin = std::min(len(l.u), len(l.v));
  return l.pitchMin > 3;
}

bool fit1D(Lattice& l) {
  const bool alongI = l.nj == 1;
  double st = 0, stt = 0, sx = 0, sy = 0, stx = 0, sty = 0, sizes = 0;
  for (const Cell& c : l.cells) {
    const double t = alongI ? c.i : c.j;
    st += t;
    stt += t * t;
    sx += c.b.x;
    sy += c.b.y;
    stx += t * c.b.x;
    sty += t * c.b.y;
    sizes += std::min(c.b.bw, c.b.bh);
  }
  const double n = static_cast<double>(l.cells.size());
  const double den = n * stt - st * st;
  // Zero when the cells share one index, since a slope cannot be found then.
  if (!(den > 0)) return false;
  const double dx = (n * stx - st * sx) / den, dy = (n * sty - st * sy) / den;
  const double fx = (sx - st * dx) / n, fy = (sy - st * dy) / n;
  if (!alongI) {  // along j
    l.v = {dx, dy};
    // The missing axis is the fitted one turned by a quarter, with the same handedness as the
    // branch below. The origin is then shifted so that index i0 lies exactly on the fitted line.
    l.u = {dy, -dx};
    l.o = {fx - l.i0 * l.u.x, fy - l.i0 * l.u.y};
  } else {
    l.u = {dx, dy};
    l.v = {-dy, dx};
    l.o = {fx - l.j0 * l.v.x, fy - l.j0 * l.v.y};
  }
  // Nothing measures the pitch across the strip, so the mean short side of the blobs limits it.
  // Sampling radii derive from this value and would otherwise reach past narrow patches.
  l.pitchMin = std::min(len({dx, dy}), sizes / n);
  return l.pitchMin > 3;
}

// Slides a window of wi by wj, and of wj by wi, over the lattice and refits each on the cells
// inside. The window keeps its full size even where its edge rows are empty, so a chart with
// undetected outer patches can still match.
std::vector<Lattice> windows(const Lattice& l, int wi, int wj) {
  std::vector<Lattice> out;
  for (const auto& [a, b] : {std::pair{wi, wj}, std::pair{wj, wi}}) {
    // The min and max cover lattices both larger and smaller than the window, with two extra steps
    // each side. With i0 = 0 and a = 22, ni = 24 gives offsets -2 to 4, and ni = 20 gives -4 to 2.
    const int oiLo = std::min(l.i0, l.i0 + l.ni - a) - 2, oiHi = std::max(l.i0, l.i0 + l.ni - a) + 2;
    const int ojLo = std::min(l.j0, l.j0 + l.nj - b) - 2, ojHi = std::max(l.j0, l.j0 + l.nj - b) + 2;
    for (int oi = oiLo; oi <= oiHi; ++oi) {
      for (int oj = ojLo; oj <= ojHi; ++oj) {
        Lattice w;
        for (const Cell& c : l.cells) {
          if (c.i >= oi && c.i < oi + a && c.j >= oj && c.j < oj + b) w.cells.push_back(c);
        }
        w.i0 = oi;
        w.j0 = oj;
        w.ni = a;
        w.nj = b;
        if (w.cells.size() >= 6 && fit(w)) out.push_back(std::move(w));
      }
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Lattice& x, const Lattice& y) { return x.cells.size() > y.cells.size(); });
  if (!out.empty()) {
    // Windows with under three quarters of the fullest one's cells are dropped: with 200 cells at
    // best, 150 is the least that stays.
    const double keep = 0.75 * static_cast<double>(out[0].cells.size());
    std::erase_if(out, [keep](const Lattice& x) { return static_cast<double>(x.cells.size()) < keep; });
  }
  return out;
}

std::array<GridMap, 4> orientations(const Lattice& l, int nr, int nc) {
  // The axes are swapped unless the lattice already has the chart's shape. Flipping both axes is a
  // half turn, while flipping one mirrors the chart.
  const bool swap = !(l.ni == nr && l.nj == nc);
  std::array<GridMap, 4> out{};
  const bool flips[4][2] = {{false, false}, {true, true}, {true, false}, {false, true}};
  for (int k = 0; k < 4; ++k) out[k] = {nr, nc, flips[k][0], flips[k][1], swap, l.i0, l.j0};
  return out;
}

std::optional<Target> classify(const imgproc::RGB& work, const Lattice& l) {
  const int W = work.W, H = work.H;
  auto isIT8Shape = [](const Lattice& x) { return (x.ni == 22 && x.nj == 12) || (x.ni == 12 && x.nj == 22); };
  std::vector<Lattice> cands;
  if (isIT8Shape(l)) {
    cands.push_back(l);
  } else if (((l.ni > 7 && l.nj > 14) || (l.nj > 7 && l.ni > 14)) && l.cells.size() >= 100) {
    cands = windows(l, 22, 12);
    if (cands.empty()) cands.push_back(l);
  } else {
    cands.push_back(l);
  }
  // The windows are sorted by cell count, so the first is the fullest and decides the kind for
  // all.
  const Lattice& first = cands[0];
  if (first.ni == 1 || first.nj == 1) return classifyStrip(work, first);
  if (((first.ni == 6 && first.nj == 4) || (first.ni == 4 && first.nj == 6)) && first.cells.size() >= 14) {
    return classifyChecker(work, first);
  }
  if (!isIT8Shape(first) || first.cells.size() < 100) return std::nullopt;

  Target t;
  t.Kind = "it8";
  t.Cells = static_cast<int>(first.cells.size());
  // Colours are not consulted here: each candidate adds all four orientations, and the choice is
  // left open in Alts. These corners are the centres of the corner patches, unlike the checker's,
  // which lie half a pitch further out.
  for (const Lattice& c : cands) {
    for (const GridMap& m : orientations(c, 22, 12)) {
      auto p = [&](int a, int b) {
        const auto [i, j] = m(a, b);
        return norm(c.at(i, j), W, H);
      };
      t.Alts.push_back({p(0, 0), p(21, 0), p(21, 11), p(0, 11)});
    }
  }
  t.Corners = t.Alts.front();
  return t;
}

// ---------------------------------------------------------------------------
// Candidate tests

std::pair<double, double> affineFitSSE(const std::vector<std::array<double, 4>>& X, const std::vector<Vec3>& Y) {
  // Predicts each channel of Y as a weighted sum of the columns of X, where callers put 1 in the
  // fourth column as the offset. Returns the squared error and the spread about the mean, both
  // summed over the channels. X and Y must be equally long and not empty.
  const size_t n = X.size();
  std::vector<std::vector<double>> A(4, std::vector<double>(4, 0.0));
  for (const auto& x : X) {
    for (int p = 0; p < 4; ++p) {
      for (int q = 0; q < 4; ++q) A[p][q] += x[p] * x[q];
    }
  }
  // A tiny diagonal term keeps the system solvable when the samples do not vary independently, as
  // with a row of equal colours.
  for (int p = 0; p < 4; ++p) A[p][p] += 1e-9;
  double sse = 0, sst = 0;
  for (int c = 0; c < 3; ++c) {
    std::vector<double> rhs(4, 0.0);
    double mean = 0;
    for (size_t k = 0; k < n; ++k) {
      for (int p = 0; p < 4; ++p) rhs[p] += X[k][p] * Y[k][c];
      mean += Y[k][c];
    }
    mean /= static_cast<double>(n);
    const std::vector<double> m = solve(A, rhs);
    for (size_t k = 0; k < n; ++k) {
      const double pred = X[k][0] * m[0] + X[k][1] * m[1] + X[k][2] * m[2] + X[k][3] * m[3];
      sse += (Y[k][c] - pred) * (Y[k][c] - pred);
      sst += (Y[k][c] - mean) * (Y[k][c] - mean);
    }
  }
  return {sse, sst};
}

namespace {

Vec3 logSample(const Vec3& s) {
  return {std::log(std::max(s[0], 0.00001)), std::log(std::max(s[1], 0.00001)), std::log(std::max(s[2], 0.00001))};
}

}  // namespace

// Reads all 24 patch positions from the fitted lattice, including those without a blob, and
// compares them in each orientation with the reference colours. The fit on logarithms absorbs
// exposure, colour cast and contrast, so only the pattern of colours has to agree.
std::optional<Target> classifyChecker(const imgproc::RGB& work, const Lattice& l) {
  const int W = work.W, H = work.H;
  std::vector<Vec3> Y(24);
  const auto& ref = CheckerLinearSRGB();
  for (int k = 0; k < 24; ++k) {
    for (int c = 0; c < 3; ++c) Y[k][c] = std::log(std::max(ref[k][c], 0.0001));
  }
  // At a pitch of 40 the radius is 8, a window 17 pixels wide that stays well inside the patch.
  const int r = std::max(1, static_cast<int>(std::floor(0.22 * l.pitchMin)));
  const std::array<GridMap, 4> maps = orientations(l, 6, 4);
  std::vector<ChartFit> res;
  for (int k = 0; k < 4; ++k) {
    const GridMap& m = maps[k];
    std::vector<std::array<double, 4>> X(24);
    bool ok = true;
    for (int e = 0; e < 4 && ok; ++e) {
      for (int c = 0; c < 6 && ok; ++c) {
        const auto [i, j] = m(c, e);
        const Vec2 p = l.at(i, j);
        const auto s = patchMedian(work, r, p.x, p.y);
        if (!s) {
          ok = false;
          break;
        }
        const Vec3 lg = logSample(*s);
        X[e * 6 + c] = {lg[0], lg[1], lg[2], 1};
      }
    }
    if (!ok) continue;
    const auto [sse, sst] = affineFitSSE(X, Y);
    // The index k is stored because failed orientations are skipped, so a place in res need not
    // match one in maps. The spread comes from the reference alone, so ranking by sse is also
    // ranking by r2.
    res.push_back({sse, 1 - sse / sst, k});
  }
  const std::optional<ChartFit> best = chooseChartFit(std::move(res));
  if (!best) return std::nullopt;

  const GridMap& m = maps[best->orientation];
  auto p = [&](int a, int b) {
    const auto [i, j] = m(a, b);
    return l.at(i, j);
  };
  const Vec2 p00 = p(0, 0), p50 = p(5, 0), p53 = p(5, 3), p03 = p(0, 3);
  const Vec2 du{p(1, 0).x - p00.x, p(1, 0).y - p00.y};
  const Vec2 dv{p(0, 1).x - p00.x, p(0, 1).y - p00.y};
  Target t;
  t.Kind = "colorchecker";
  // Lattice points are patch centres, so each corner moves half a step outward along both axes.
  // With du = (40, 0), dv = (0, 40) and p00 = (100, 100) the first corner is (80, 80).
  t.Corners = {norm({p00.x - du.x / 2 - dv.x / 2, p00.y - du.y / 2 - dv.y / 2}, W, H),
               norm({p50.x + du.x / 2 - dv.x / 2, p50.y + du.y / 2 - dv.y / 2}, W, H),
               norm({p53.x + du.x / 2 + dv.x / 2, p53.y + du.y / 2 + dv.y / 2}, W, H),
               norm({p03.x - du.x / 2 + dv.x / 2, p03.y - du.y / 2 + dv.y / 2}, W, H)};
  t.Fit = best->r2;
  t.Cells = static_cast<int>(l.cells.size());
  return t;
}

std::optional<ChartFit> chooseChartFit(std::vector<ChartFit> fits) {
  if (fits.empty()) return std::nullopt;
  std::stable_sort(fits.begin(), fits.end(),
                   [](const ChartFit& a, const ChartFit& b) { return lessNaNLast(a.sse, b.sse); });
  // A NaN R² (from samples that are not numbers) is no fit.
  if (!(fits[0].r2 >= 0.8)) return std::nullopt;
  // The winner must be clearly better than the runner-up, or the orientation is ambiguous. An
  // error of 1.0 against 1.3 is refused (limit 0.91), against 1.5 it is accepted (limit 1.05).
  if (fits.size() >= 2 && fits[0].sse > 0.7 * fits[1].sse) return std::nullopt;
  return fits[0];
}

// Walks the strip in index order and samples gaps too. One unreadable patch gives up the whole
// strip, so both lists have n entries that match by index.
std::optional<StripSamples> stripSamples(const imgproc::RGB& work, const Lattice& l) {
  const int n = std::max(l.ni, l.nj);
  const int r = std::max(1, static_cast<int>(std::floor(0.25 * l.pitchMin)));
  StripSamples out;
  for (int t = 0; t < n; ++t) {
    const int i = l.nj == 1 ? l.i0 + t : l.i0;
    const int j = l.nj == 1 ? l.j0 : l.j0 + t;
    const Vec2 p = l.at(i, j);
    const auto s = patchMedian(work, r, p.x, p.y);
    if (!s) return std::nullopt;
    out.colours.push_back(*s);
    out.positions.push_back(norm(p, work.W, work.H));
  }
  return out;
}

// Averages the squared correlation of red and of blue with green. The result is 1 when both follow
// green linearly in the logarithm, so a gray scale passes even with a colour cast or different
// contrast per channel. A channel without variation gives 0 instead of a division by zero.
double neutralFit(const std::vector<Vec3>& logSteps) {
  const double n = static_cast<double>(logSteps.size());
  double sg = 0, sgg = 0;
  for (const Vec3& s : logSteps) {
    sg += s[1];
    sgg += s[1] * s[1];
  }
  const double Sgg = sgg - sg * sg / n;
  double total = 0;
  for (int c : {0, 2}) {
    double sc = 0, scc = 0, sgc = 0;
    for (const Vec3& s : logSteps) {
      sc += s[c];
      scc += s[c] * s[c];
      sgc += s[1] * s[c];
    }
    const double Scc = scc - sc * sc / n;
    const double Sgc = sgc - sg * sc / n;
    if (Sgg <= 0 || Scc <= 0) return 0;
    total += Sgc * Sgc / (Scc * Sgg);
  }
  return total / 2;
}

namespace {

// The colour bar in bar order, linear light: blue, cyan, green, yellow,
// red, magenta, white, grey, black.
constexpr std::array<Vec3, 9> kColourBar = {{
    {0.035, 0.08, 0.4},
    {0.03, 0.3, 0.5},
    {0.05, 0.3, 0.1},
    {0.75, 0.65, 0.04},
    {0.5, 0.05, 0.05},
    {0.45, 0.05, 0.25},
    {0.8, 0.8, 0.78},
    {0.12, 0.12, 0.12},
    {0.02, 0.02, 0.02},
}};

}  // namespace

std::optional<Target> classifyStrip(const imgproc::RGB& work, const Lattice& l) {
  const int n = std::max(l.ni, l.nj);
  // Integer division: a strip of 9 needs 7 detected cells, one of 6 needs 4.
  if (static_cast<int>(l.cells.size()) < (4 * n) / 5 || n < 6) return std::nullopt;
  auto samples = stripSamples(work, l);
  if (!samples) return std::nullopt;
  std::vector<Vec3> logs;
  for (const Vec3& s : samples->colours) logs.push_back(logSample(s));

  int rises = 0, falls = 0;
  for (int t = 1; t < n; ++t) {
    if (logs[t][1] > logs[t - 1][1]) ++rises;
    if (logs[t][1] < logs[t - 1][1]) ++falls;
  }
  Target t;
  t.Cells = static_cast<int>(l.cells.size());
  // One step against the trend is tolerated. The ends must differ by more than 1 in natural
  // logarithm, a factor of about 2.7, so a nearly even row does not pass.
  if (std::min(rises, falls) <= 1 && std::abs(logs[n - 1][1] - logs[0][1]) > 1.0 && neutralFit(logs) > 0.97) {
    // Steps are stored from the highest green value to the lowest. Colours and positions have to
    // be turned together to stay matched.
    if (logs[n - 1][1] > logs[0][1]) {
      std::reverse(samples->colours.begin(), samples->colours.end());
      std::reverse(samples->positions.begin(), samples->positions.end());
    }
    t.Kind = "grayscale";
    // A strip has only two ends, so the other two corners are zero. They must be read before the
    // positions are moved out below.
    t.Corners = {samples->positions.front(), samples->positions.back(), NormPoint{0, 0}, NormPoint{0, 0}};
    t.Steps = std::move(samples->colours);
    t.Positions = std::move(samples->positions);
    t.Fit = 0;
    return t;
  }
  if (n != 9) return std::nullopt;

  std::vector<Vec3> Y(24);
  for (int k = 0; k < 24; ++k) {
    // Nine colours fill 24 rows by repetition, so the first six count three times and the last
    // three twice. X below repeats in the same way.
    for (int c = 0; c < 3; ++c) Y[k][c] = std::log(kColourBar[k % 9][c]);
  }
  double bestSSE = 0, bestSST = 0;
  bool backwards = false;
  for (int dir = 0; dir < 2; ++dir) {
    std::vector<std::array<double, 4>> X(24);
    for (int k = 0; k < 24; ++k) {
      // The second pass reads the strip from its far end: row 0 takes patch 8. On a tie the
      // forward reading stays.
      const int s = dir == 0 ? k % 9 : 8 - k % 9;
      X[k] = {logs[s][0], logs[s][1], logs[s][2], 1};
    }
    const auto [sse, sst] = affineFitSSE(X, Y);
    if (dir == 0 || sse < bestSSE) {
      bestSSE = sse;
      bestSST = sst;
      backwards = dir == 1;
    }
  }
  const double r2 = 1 - bestSSE / bestSST;
  if (!(r2 > 0.85)) return std::nullopt;
  if (backwards) {
    std::reverse(samples->colours.begin(), samples->colours.end());
    std::reverse(samples->positions.begin(), samples->positions.end());
  }
  t.Kind = "colorbar";
  t.Corners = {samples->positions[0], samples->positions[8], NormPoint{0, 0}, NormPoint{0, 0}};
  t.Fit = r2;
  t.Steps = std::move(samples->colours);
  t.Positions = std::move(samples->positions);
  return t;
}

// Samples the chart once per possible corner set. A set whose sampling throws base::Error is left
// out of both lists, so equal indices belong together and the result may be empty.
std::pair<std::vector<std::map<std::string, Vec3>>, std::vector<std::array<NormPoint, 4>>> SampleIT8Alts(
    const imgproc::RGB& img, const Target& t) {
  std::pair<std::vector<std::map<std::string, Vec3>>, std::vector<std::array<NormPoint, 4>>> out;
  const std::vector<std::array<NormPoint, 4>> sets = t.Alts.empty() ? std::vector{t.Corners} : t.Alts;
  for (const auto& c : sets) {
    try {
      out.first.push_back(SampleIT8(img, c));
      out.second.push_back(c);
    } catch (const base::Error&) {
    }
  }
  return out;
}

// Fits a 3 by 3 matrix without offset from the samples to the reference colours in linear RGB and
// returns the mean squared error per patch. Lower is better, which makes it usable for comparing
// corner sets.
double quickFit(const std::map<std::string, Vec3>& samples, const IT8Ref& ref) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  std::vector<Vec3> S, R;
  for (const auto& [id, lab] : ref.Lab) {
    auto it = samples.find(id);
    if (it == samples.end()) continue;
    const Vec3& s = it->second;
    // A single NaN or infinite value would spoil the sums for all patches.
    if (!std::isfinite(s[0]) || !std::isfinite(s[1]) || !std::isfinite(s[2])) continue;
    S.push_back(s);
    R.push_back(mul3(kXYZD50ToSRGB, labToXYZ(lab[0], lab[1], lab[2])));
  }
  Mat3 ss{};
  std::array<Vec3, 3> rs{};
  for (size_t k = 0; k < S.size(); ++k) {
    for (int p = 0; p < 3; ++p) {
      for (int q = 0; q < 3; ++q) ss[p][q] += S[k][p] * S[k][q];
      for (int c = 0; c < 3; ++c) rs[c][p] += R[k][c] * S[k][p];
    }
  }
  const auto [inv, ok] = inv3(ss);
  // With under ten usable patches a matrix of nine coefficients could fit almost anything, so
  // infinity makes such a set lose against any finite result.
  if (!ok || S.size() < 10) return kInf;
  std::array<Vec3, 3> coef{};
  for (int c = 0; c < 3; ++c) coef[c] = mul3(inv, rs[c]);
  double sum = 0;
  for (size_t k = 0; k < S.size(); ++k) {
    for (int c = 0; c < 3; ++c) {
      const double d = R[k][c] - (S[k][0] * coef[c][0] + S[k][1] * coef[c][1] + S[k][2] * coef[c][2]);
      sum += d * d;
    }
  }
  return sum / static_cast<double>(S.size());
}

// ---------------------------------------------------------------------------
// The search

std::vector<Target> FindTargets(const imgproc::RGB& img) {
  // The limits on area, border and pitch in the earlier steps are in pixels of this reduced copy.
  // Results are fractions of its width and height, so they carry over to the full image.
  const imgproc::detail::WorkCopy work(img, 1000);
  const int W = work->W, H = work->H;
  if (W < 60 || H < 60) return {};
  const std::vector<uint8_t> mask = flatMask(*work);
  std::vector<Target> out;
  for (const Lattice& l : lattices(components(mask, W, H))) {
    if (auto t = classify(*work, l)) out.push_back(std::move(*t));
  }
  // The mask is reused to look for a plain gray card, but only when no lattice was recognised as a
  // chart.
  if (out.empty()) {
    if (auto card = findGrayCard(*work, mask, W, H)) out.push_back(std::move(*card));
  }
  return out;
}

}  // namespace pelorin::neg
