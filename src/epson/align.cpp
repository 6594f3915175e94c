/*
 * Finds the displacement between two planes by correlating their gradient images, then resamples
 * the second plane onto the first. alignIR drives it: gradient prepares both planes, and a first
 * searcher run over the whole frame yields the shift that centres the tile searches. Tile shifts
 * that agree with it feed a weighted least-squares fit solved through inv3x3 and mulv, and the
 * fitted coefficients steer the bilinear resampling. When a stage finds too little evidence, the
 * result falls back to the global shift or to the untouched input. Row work is split over threads
 * by ParallelRowsEpson.
 */
#include "epson/align.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "base/cpu.h"
#include "base/goarith.h"

namespace pelorin::epson {

namespace {

constexpr int kMinSize = 64;
constexpr double kLogOffset = 64;        // f(s) = ln(s + 64) tames bright/dark contrast
constexpr double kSampleBudget = 1.5e6;  // sampled pixels per global score
constexpr int kGlobalR = 8;
// At the global radius of 8 the margin is 18, at the tile radius 12. The global result rounds to
// at most 8 px, so a tile search reaches 8 + 2 = 10 px and stays inside the plane.
constexpr int kMarginExtra = 10;  // margin = radius + 10
constexpr int kMinWindow = 16;
constexpr double kGlobalScore = 0.2;
constexpr int kTiles = 4;
constexpr int kTileR = 2;
constexpr double kTileScore = 0.3;
constexpr double kTileNear = 2.5;
// Each axis has three unknowns, so six tiles leave the fit some redundancy for judging residuals.
constexpr size_t kMinPoints = 6;
constexpr int kPasses = 2;
constexpr double kSlopeLimit = 3;
constexpr double kResidualLimit = 0.6;
constexpr double kSkipLimit = 0.1;

// A tile centre, the shift measured there, and its weight in the fit, the squared score.
struct pt {
  double x, y, dx, dy, wt;
};

// The default score of 0 means no usable shift and fails both score thresholds.
struct found {
  double dx = 0, dy = 0, score = 0;
};

// Gradient magnitudes (L1 of central differences) of f(sample); the border
// rows and columns stay 0.
std::vector<float> gradient(const uint16_t* s, size_t stride, int w, int h) {
  std::vector<float> g(static_cast<size_t>(w) * h, 0.0f);
  auto f = [&](int x, int y) { return std::log(double(s[(size_t(y) * w + x) * stride]) + kLogOffset); };
  ParallelRowsEpson(h, [&](int y0, int y1) {
    for (int y = std::max(y0, 1); y < std::min(y1, h - 1); ++y) {
      for (int x = 1; x <= w - 2; ++x) {
        g[size_t(y) * w + x] = static_cast<float>(std::abs(f(x + 1, y) - f(x - 1, y)) + std::abs(f(x, y + 1) - f(x, y - 1)));
      }
    }
  });
  return g;
}

// Holds references to both gradient images, so they must outlive the searcher.
class searcher {
 public:
  searcher(const std::vector<float>& a, const std::vector<float>& b, int w, int h) : A(a), B(b), W(w), H(h) {}

  // Means are not subtracted: the gradients are non-negative already.
  double ncc(int x0, int y0, int x1, int y1, int ox, int oy, int step) const {
    // Offsets apply to B, so a positive ox means the picture in B lies to the right. The caller
    // keeps the window plus offset inside the plane; nothing is checked here.
    double ab = 0, aa = 0, bb = 0;
    for (int y = y0; y < y1; y += step) {
      const float* ar = &A[size_t(y) * W];
      const float* br = &B[size_t(y + oy) * W + ox];
      for (int x = x0; x < x1; x += step) {
        double a = ar[x], b = br[x];
        ab += a * b;
        aa += a * a;
        bb += b * b;
      }
    }
    // A window without gradients would divide by zero; 0 ranks it as no match.
    if (aa == 0 || bb == 0) return 0;
    return ab / std::sqrt(aa * bb);
  }

  // Scores every whole-pixel offset within R of (cx, cy), then refines the best one to a fraction
  // of a pixel.
  found search(int x0, int y0, int x1, int y1, int cx, int cy, int R, int step) const {
    int m = R + kMarginExtra;
    x0 = std::max(x0, m);
    y0 = std::max(y0, m);
    x1 = std::min(x1, W - m);
    y1 = std::min(y1, H - m);
    if (x1 - x0 < kMinWindow || y1 - y0 < kMinWindow) return {};
    int n = 2 * R + 1;
    std::vector<double> grid(size_t(n) * n, 0.0);
    std::vector<bool> scored(size_t(n) * n, false);
    auto at = [&](int ox, int oy) { return size_t(oy + R) * n + (ox + R); };
    int bx = 0, by = 0;
    for (int oy = -R; oy <= R; ++oy) {
      for (int ox = -R; ox <= R; ++ox) {
        double s = ncc(x0, y0, x1, y1, cx + ox, cy + oy, step);
        grid[at(ox, oy)] = s;
        scored[at(ox, oy)] = true;
        // Until the centre offset has been scored or a better one found, the bar is 0. With the
        // strict comparison, the first of equal scores wins.
        double best = scored[at(bx, by)] ? grid[at(bx, by)] : 0;
        if (s > best) {
          bx = ox;
          by = oy;
        }
      }
    }
    // A peak on the rim may belong to a larger shift outside the grid, and refine would lack a
    // neighbour, so the score is zeroed. With R = 8, a best offset of 8 is refused.
    if (std::abs(bx) == R || std::abs(by) == R) return {double(cx + bx), double(cy + by), 0};
    double c = grid[at(bx, by)];
    // Vertex of the parabola through three neighbouring scores: 0.8, 1.0, 0.9 give d = -0.3 and an
    // offset of +0.17. Without a downward curve the whole pixel stands.
    auto refine = [](double l, double c, double r) {
      double d = l - 2 * c + r;
      if (d < 0) return std::clamp((l - r) * 0.5 / d, -0.5, 0.5);
      return 0.0;
    };
    double fx = refine(grid[at(bx - 1, by)], c, grid[at(bx + 1, by)]);
    double fy = refine(grid[at(bx, by - 1)], c, grid[at(bx, by + 1)]);
    return {cx + bx + fx, cy + by + fy, c};
  }

 private:
  const std::vector<float>& A;
  const std::vector<float>& B;
  int W, H;
};

}  // namespace

void ParallelRowsEpson(int n, const std::function<void(int, int)>& fn) {
  if (n <= 0) return;
  int k = std::min(base::ProcessorCount(), std::max(1, n / 64));
  if (k <= 1) {
    fn(0, n);
    return;
  }
  std::vector<std::thread> workers;
  workers.reserve(size_t(k));
  for (int i = 0; i < k; ++i) {
    // Neighbouring bands share a boundary, so no row is skipped or done twice: 200 rows in 3 bands
    // give 0-66, 66-133 and 133-200.
    int y0 = int(int64_t(i) * n / k), y1 = int(int64_t(i + 1) * n / k);
    workers.emplace_back([&fn, y0, y1] { fn(y0, y1); });
  }
  for (auto& t : workers) t.join();
}

// out must not be the same matrix as m, which is still read while out is filled. On false, out is
// left unchanged.
bool inv3x3(const mat3& m, mat3& out) {
  double c00 = m[1][1] * m[2][2] - m[1][2] * m[2][1];
  double c01 = m[1][2] * m[2][0] - m[1][0] * m[2][2];
  double c02 = m[1][0] * m[2][1] - m[1][1] * m[2][0];
  double det = m[0][0] * c00 + m[0][1] * c01 + m[0][2] * c02;
  if (std::abs(det) < 1e-12) return false;
  double id = 1 / det;
  out[0][0] = c00 * id;
  out[1][0] = c01 * id;
  out[2][0] = c02 * id;
  out[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) * id;
  out[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) * id;
  out[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) * id;
  out[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) * id;
  out[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) * id;
  out[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) * id;
  return true;
}

vec3 mulv(const mat3& m, const vec3& v) {
  vec3 r{};
  for (int i = 0; i < 3; ++i) r[i] = m[i][0] * v[0] + m[i][1] * v[1] + m[i][2] * v[2];
  return r;
}

alignResult alignIR(const std::vector<uint16_t>& pix, std::shared_ptr<const std::vector<uint16_t>> ir, int w,
                    int h) {
  if (w < 0 || h < 0 || !ir) throw std::invalid_argument("alignIR: bad size");
  size_t n = size_t(w) * size_t(h);
  if (pix.size() / 3 < n || ir->size() != n) throw std::invalid_argument("alignIR: planes do not match the size");
  if (w < kMinSize || h < kMinSize) return {ir, 0, 0};

  std::vector<float> A = gradient(pix.data(), 3, w, h);
  std::vector<float> B = gradient(ir->data(), 1, w, h);
  searcher s(A, B, w, h);

  // Larger frames are sampled more coarsely: 2000 x 3000 is four times the budget, so every second
  // pixel is taken on each axis.
  int step = std::max(1, int(std::floor(std::sqrt(double(w) * h / kSampleBudget))));
  found g = s.search(0, 0, w, h, 0, 0, kGlobalR, step);
  if (g.score < kGlobalScore) return {ir, 0, 0};
  int cx = int(base::RoundHalfAway(g.dx)), cy = int(base::RoundHalfAway(g.dy));

  std::vector<pt> pts;
  int tstep = std::max(1, step / 2);
  for (int j = 0; j < kTiles; ++j) {
    for (int i = 0; i < kTiles; ++i) {
      int x0 = int(int64_t(i) * w / kTiles), x1 = int(int64_t(i + 1) * w / kTiles);
      int y0 = int(int64_t(j) * h / kTiles), y1 = int(int64_t(j + 1) * h / kTiles);
      found t = s.search(x0, y0, x1, y1, cx, cy, kTileR, tstep);
      // Weak tiles and those far from the global shift are left out, since one false match could
      // tilt the whole field.
      if (t.score > kTileScore && std::abs(t.dx - g.dx) < kTileNear && std::abs(t.dy - g.dy) < kTileNear) {
        pts.push_back({(x0 + x1) / 2.0, (y0 + y1) / 2.0, t.dx, t.dy, t.score * t.score});
      }
    }
  }

  // U and V run from about -0.5 to 0.5, so coefficient 0 is the shift at the frame centre and the
  // other two are the change in pixels across the full width and height.
  auto U = [w](double x) { return (x - w / 2.0) / w; };
  auto V = [h](double y) { return (y - h / 2.0) / h; };
  // Starting from the global shift means that a break in the first pass leaves it in force.
  vec3 ax{g.dx, 0, 0}, ay{g.dy, 0, 0};
  for (int pass = 0; pass < kPasses && pts.size() >= kMinPoints; ++pass) {
    // Normal equations of the weighted fit; both axes share the matrix M and differ in the
    // right-hand side.
    mat3 M{};
    vec3 bx{}, by{};
    for (const pt& p : pts) {
      vec3 b{1, U(p.x), V(p.y)};
      for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) M[r][c] += p.wt * b[r] * b[c];
        bx[r] += p.wt * b[r] * p.dx;
        by[r] += p.wt * b[r] * p.dy;
      }
    }
    mat3 Mi;
    if (!inv3x3(M, Mi)) break;
    vec3 nx = mulv(Mi, bx), ny = mulv(Mi, by);
    if (std::abs(nx[1]) + std::abs(nx[2]) > kSlopeLimit || std::abs(ny[1]) + std::abs(ny[2]) > kSlopeLimit) break;
    ax = nx;
    ay = ny;
    std::vector<pt> kept;
    for (const pt& p : pts) {
      double u = U(p.x), v = V(p.y);
      double rx = p.dx - (ax[0] + ax[1] * u + ax[2] * v), ry = p.dy - (ay[0] + ay[1] * u + ay[2] * v);
      if (std::hypot(rx, ry) < kResidualLimit) kept.push_back(p);
    }
    // Tiles far from the fit are dropped and the second pass refits without them; if none was
    // dropped, a refit would change nothing.
    bool dropped = kept.size() != pts.size();
    pts = std::move(kept);
    if (!dropped) break;
  }
  if (pts.size() < kMinPoints) {
    ax = {g.dx, 0, 0};
    ay = {g.dy, 0, 0};
  }
  double total = 0;
  for (int i = 0; i < 3; ++i) total += std::abs(ax[i]) + std::abs(ay[i]);
  // Less than 0.1 px over all six coefficients is not worth the blur of interpolation; the small
  // shift is still reported.
  if (total < kSkipLimit) return {ir, ax[0], ay[0]};

  auto out = std::make_shared<std::vector<uint16_t>>(n);
  const uint16_t* S = ir->data();
  uint16_t* O = out->data();
  ParallelRowsEpson(h, [&](int r0, int r1) {
    auto at = [&](int64_t x, int64_t y) {
      x = std::clamp<int64_t>(x, 0, w - 1);
      y = std::clamp<int64_t>(y, 0, h - 1);
      return double(S[size_t(y) * w + size_t(x)]);
    };
    for (int y = r0; y < r1; ++y) {
      double v = V(y);
      for (int x = 0; x < w; ++x) {
        double u = U(x);
        // The field points from a colour pixel to its match in the infrared, so it is added: with
        // a shift of (2, -1), pixel (10, 10) reads from (12, 9).
        double xs = x + ax[0] + ax[1] * u + ax[2] * v, ys = y + ay[0] + ay[1] * u + ay[2] * v;
        // floor keeps the fraction in range left of the frame too: -0.25 becomes -1 plus 0.75.
        double fx0 = std::floor(xs), fy0 = std::floor(ys);
        double fx = xs - fx0, fy = ys - fy0;
        // Far-off coordinates are clamped before the integer conversion.
        int64_t x0 = int64_t(std::clamp(fx0, -1.0, double(w))), y0 = int64_t(std::clamp(fy0, -1.0, double(h)));
        double val = (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x0 + 1, y0)) +
                     fy * ((1 - fx) * at(x0, y0 + 1) + fx * at(x0 + 1, y0 + 1));
        O[size_t(y) * w + x] = static_cast<uint16_t>(std::min(val + 0.5, 65535.0));
      }
    }
  });
  return {out, ax[0], ay[0]};
}

}  // namespace pelorin::epson
