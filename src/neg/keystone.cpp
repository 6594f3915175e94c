/*
 * Finds the four edges of a film frame around a chosen crop and returns the quadrilateral they
 * form when opposite edges converge. The picture becomes a log-luminance plane, and each crop side
 * is then searched on its own: brightness profiles across the side give step candidates, pairs of
 * candidates vote for a line, and the winner's supporters are refitted by least squares. Each
 * fitted line is turned to face outward and moved inward, and the corner intersections and
 * parallelism test rely on that shared orientation. A failure at one side ends the whole detection
 * with no result.
 */
#include "neg/keystone.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace pelorin::neg {

namespace {

// Samples across each side and their spread along it (fractions of the side).
constexpr int kSamples = 30;
constexpr double kSampleFrom = 0.1;
constexpr double kSampleSpan = 0.8;
// Offsets along the side, in pixels, of the five samples one profile value
// averages.
constexpr int kAlong[] = {-4, -2, 0, 2, 4};
constexpr int kMinPresent = 12;      // profile values a sample position needs
// In natural logs 0.08 is a brightness ratio of about 1.083, taken between two profile values four
// pixels apart.
constexpr double kMinStep = 0.08;    // smallest log-luminance step of an edge
constexpr int kPeaksPerSample = 3;
constexpr int kMinValid = 20;        // valid sample positions a side needs
constexpr int kMinCandidates = 8;
// Ten positions span 10 x 0.8 / 29, about 28 per cent of the side. A shorter base would let a
// pixel of error in either point swing the line widely.
constexpr int kMinApart = 10;        // sample positions between a hypothesis' two points
constexpr double kNear = 1.5;        // pixels: a candidate supports a line this close
constexpr double kMinSide = 20;      // pixels
constexpr double kParallelDeg = 0.75;
constexpr double kMaxCornerMove = 0.08;  // of the short side
constexpr double kMinInset = 0.006;      // of the short side

// One local extreme of a profile's gradient: j is the profile index and g the signed step there.
struct pk {
  int j = 0;
  double g = 0;
};

// An edge candidate in picture pixels. The sign is +1 where the picture brightens going outward
// from the crop and -1 where it darkens; k is the sample position along the side that it came
// from.
struct cand {
  Point2 p{};
  double sign = 0;
  int k = 0;
};

// A trial line lnx x + lny y = lc through two candidates, with its support n and its distance from
// the midpoint of the crop side.
struct hyp {
  int n = 0;
  double lnx = 0, lny = 0, lc = 0;
  double dist = 0;
  double sign = 0;
};

// Log luminance (Rec. 709) of every pixel, floored at 1e-4 light.
std::vector<float> logLuminance(const imgproc::RGB& pic) {
  std::vector<float> out(static_cast<size_t>(pic.W) * pic.H);
  imgproc::ParallelRows(pic.H, [&](int y0, int y1) {
    for (size_t i = static_cast<size_t>(y0) * pic.W; i < static_cast<size_t>(y1) * pic.W; ++i) {
      const float* s = pic.Pix.data() + 3 * i;
      const double y = 0.2126 * s[0] + 0.7152 * s[1] + 0.0722 * s[2];
      // NaN stays NaN (and later makes its profile value useless).
      out[i] = static_cast<float>(std::log(y < 0.0001 ? 0.0001 : y));
    }
  });
  return out;
}

// Bilinear sample of the plane at (x, y), pixel centres at +0.5; none when a
// neighbour lies outside.
std::optional<double> sampleAt(const std::vector<float>& plane, int W, int H, double x, double y) {
  const double fx = std::floor(x - 0.5), fy = std::floor(y - 0.5);
  // The test runs on doubles before the casts, so NaN and out-of-range coordinates never reach an
  // int. With W = 100, x = 0.5 reads columns 0 and 1, while x = 99.5 would need column 100 and
  // gives none.
  if (!(fx >= 0 && fx + 1 < W && fy >= 0 && fy + 1 < H)) return std::nullopt;
  const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
  const double tx = x - 0.5 - fx, ty = y - 0.5 - fy;
  const float* r0 = plane.data() + static_cast<size_t>(iy) * W + ix;
  const float* r1 = r0 + W;
  const double top = r0[0] + (r0[1] - r0[0]) * tx;
  const double bottom = r1[0] + (r1[1] - r1[0]) * tx;
  return top + (bottom - top) * ty;
}

// Total least squares: the line passes through the centroid along the main axis of the scatter, so
// vertical lines need no special case. idx must not be empty, because its size is a divisor.
Line tls(std::span<const Point2> pts, const std::vector<size_t>& idx) {
  double mx = 0, my = 0;
  for (size_t i : idx) {
    mx += pts[i][0];
    my += pts[i][1];
  }
  mx /= static_cast<double>(idx.size());
  my /= static_cast<double>(idx.size());
  double sxx = 0, syy = 0, sxy = 0;
  for (size_t i : idx) {
    const double dx = pts[i][0] - mx, dy = pts[i][1] - my;
    sxx += dx * dx;
    syy += dy * dy;
    sxy += dx * dy;
  }
  const double phi = std::atan2(2 * sxy, sxx - syy) / 2;
  Line l;
  l.a = -std::sin(phi);
  l.b = std::cos(phi);
  l.c = l.a * mx + l.b * my;
  return l;
}

double residual(const Line& l, const Point2& p) { return std::abs(l.a * p[0] + l.b * p[1] - l.c); }

// The fitted, outward-turned and inward-moved line of one crop side, or none.
std::optional<Line> sideLine(const std::vector<float>& plane, int W, int H, const Point2& P0, const Point2& P1,
                             const Point2& centre, double b, double S) {
  const double dx = P1[0] - P0[0], dy = P1[1] - P0[1];
  const double L = std::hypot(dx, dy);
  if (!(L >= kMinSide)) return std::nullopt;
  const double tx = dx / L, ty = dy / L;
  // The normal has to point outward, away from the centre. For a top side running right, t = (1,
  // 0) gives n = (0, -1), which is up because y grows downward; the check below flips it for
  // corners in the opposite order.
  double nx = ty, ny = -tx;
  const double midX = (P0[0] + P1[0]) / 2, midY = (P0[1] + P1[1]) / 2;
  if (nx * (centre[0] - midX) + ny * (centre[1] - midY) > 0) {
    nx = -nx;
    ny = -ny;
  }

  // Profile index i stands for offset i - b, so index 0 is the innermost. With b = 56 there are
  // 113 values from -56 to 56.
  const int A = static_cast<int>(std::floor(2 * b));
  std::vector<double> value(static_cast<size_t>(A) + 1);
  std::vector<char> present(static_cast<size_t>(A) + 1);
  std::vector<double> d(static_cast<size_t>(A) + 1);
  std::vector<cand> cands;
  int valid = 0;
  for (int k = 0; k < kSamples; ++k) {
    const double s = kSampleFrom + kSampleSpan * k / (kSamples - 1);
    const double bx = P0[0] + s * dx, by = P0[1] + s * dy;
    int count = 0;
    for (int i = 0; i <= A; ++i) {
      const double o = i - b;
      double sum = 0;
      bool ok = true;
      for (int j : kAlong) {
        const auto v = sampleAt(plane, W, H, bx + o * nx + j * tx, by + o * ny + j * ty);
        // One sample outside the picture voids the whole value, so an average never rests on fewer
        // points than its neighbours.
        if (!v) {
          ok = false;
          break;
        }
        sum += *v;
      }
      present[static_cast<size_t>(i)] = ok;
      value[static_cast<size_t>(i)] = ok ? sum / std::size(kAlong) : 0;
      count += ok;
    }
    if (count < kMinPresent) continue;
    ++valid;
    // The buffer is shared by all sample positions, and the loop below writes only where both ends
    // are present. Without the reset, gradients of the previous position would remain.
    std::fill(d.begin(), d.end(), 0);
    for (int i = 2; i <= A - 2; ++i) {
      const auto lo = static_cast<size_t>(i - 2), hi = static_cast<size_t>(i + 2);
      if (present[lo] && present[hi]) d[static_cast<size_t>(i)] = value[hi] - value[lo];
    }
    std::vector<pk> peaks;
    for (int i = 3; i <= A - 3; ++i) {
      const double a = std::abs(d[static_cast<size_t>(i)]);
      // The uneven comparisons (>= before, > after) let a plateau of equal gradients give one
      // peak, its last index. A NaN fails them, so the sort below never meets one.
      if (a >= kMinStep && a >= std::abs(d[static_cast<size_t>(i - 1)]) && a > std::abs(d[static_cast<size_t>(i + 1)])) {
        peaks.push_back({i, d[static_cast<size_t>(i)]});
      }
    }
    std::stable_sort(peaks.begin(), peaks.end(), [](const pk& x, const pk& y) { return std::abs(x.g) > std::abs(y.g); });
    // Several peaks are kept because the strongest step at a position may belong to something
    // other than the frame edge; the vote along the side decides.
    for (size_t q = 0; q < peaks.size() && q < kPeaksPerSample; ++q) {
      const double o = peaks[q].j - b;
      cands.push_back({{bx + o * nx, by + o * ny}, peaks[q].g < 0 ? -1.0 : 1.0, k});
    }
  }
  if (valid < kMinValid || static_cast<int>(cands.size()) < kMinCandidates) return std::nullopt;

  // Support of a line: distinct sample positions among the candidates of its
  // sign lying within kNear of it.
  auto support = [&](double lnx, double lny, double lc, double sign) {
    std::array<bool, kSamples> seen{};
    int n = 0;
    for (const cand& c : cands) {
      if (c.sign != sign || seen[static_cast<size_t>(c.k)]) continue;
      if (std::abs(lnx * c.p[0] + lny * c.p[1] - lc) <= kNear) {
        seen[static_cast<size_t>(c.k)] = true;
        ++n;
      }
    }
    return n;
  };
  std::vector<hyp> hyps;
  int best = 0;
  for (size_t i = 0; i < cands.size(); ++i) {
    for (size_t j = i + 1; j < cands.size(); ++j) {
      const cand &p = cands[i], &q = cands[j];
      // Both points must share a polarity, since a frame edge is brighter on the same side along
      // its length. At most 90 candidates make at most 4005 pairs.
      if (p.sign != q.sign || std::abs(p.k - q.k) < kMinApart) continue;
      const double ex = q.p[0] - p.p[0], ey = q.p[1] - p.p[1];
      const double len = std::hypot(ex, ey);
      if (!(len > 0)) continue;
      hyp h;
      h.lnx = -ey / len;
      h.lny = ex / len;
      h.lc = h.lnx * p.p[0] + h.lny * p.p[1];
      h.sign = p.sign;
      h.n = support(h.lnx, h.lny, h.lc, h.sign);
      h.dist = std::abs(h.lnx * midX + h.lny * midY - h.lc);
      best = std::max(best, h.n);
      hyps.push_back(h);
    }
  }
  if (best < 0.6 * valid) return std::nullopt;
  // Among well-supported lines the one nearest the crop side wins, not the one with most votes.
  // With 30 valid positions and a best of 30, a line needs 24; with a best of 20 it needs 18.
  const double need = std::max(0.6 * valid, 0.8 * best);
  const hyp* win = nullptr;
  for (const hyp& h : hyps) {
    if (h.n >= need && (win == nullptr || h.dist < win->dist)) win = &h;
  }
  if (win == nullptr) return std::nullopt;

  // One point per sample position: the candidate nearest the winning line.
  std::array<int, kSamples> pick;
  pick.fill(-1);
  std::array<double, kSamples> pickDist{};
  for (size_t i = 0; i < cands.size(); ++i) {
    const cand& c = cands[i];
    if (c.sign != win->sign) continue;
    const double r = std::abs(win->lnx * c.p[0] + win->lny * c.p[1] - win->lc);
    if (!(r <= kNear)) continue;
    const auto k = static_cast<size_t>(c.k);
    // A pick of -1 marks an empty position, so the zeros in pickDist are not read as distances.
    // Ties within 1e-9 go to the later candidate.
    if (pick[k] < 0 || r < pickDist[k] + 1e-9) {
      pick[k] = static_cast<int>(i);
      pickDist[k] = r;
    }
  }
  std::vector<Point2> pts;
  for (int i : pick) {
    if (i >= 0) pts.push_back(cands[static_cast<size_t>(i)].p);
  }
  const LineFit fit = fitLine(pts);
  if (!fit.ok) return std::nullopt;
  Line l = fit.line;
  // fitLine leaves the normal's sign open. Facing it outward makes d0 and d1 positive for crop
  // corners inside the line.
  if (l.a * nx + l.b * ny < 0) {
    l.a = -l.a;
    l.b = -l.b;
    l.c = -l.c;
  }
  const double d0 = l.c - l.a * P0[0] - l.b * P0[1];
  const double d1 = l.c - l.a * P1[0] - l.b * P1[1];
  // Lowering c moves the line inward to the nearer crop corner, or by 0.6 per cent of the short
  // side if that is more. At S = 800, distances 20 and 30 move it 20 pixels, while 2 and 30 move
  // it 4.8.
  l.c -= std::max(std::min(d0, d1), kMinInset * S);
  return l;
}

// Angle in degrees between two opposite sides. Their outward normals point opposite ways, so the
// dot product is negated: (0, -1) and (0, 1) give 0, not 180.
double angleBetween(const Line& p, const Line& q) {
  return std::abs(std::atan2(p.a * q.b - p.b * q.a, -(p.a * q.a + p.b * q.b))) * 180 / std::numbers::pi;
}

}  // namespace

std::array<Point2, 4> rectCorners(int W, int H, const imgproc::Rect& rect, double angle) {
  const imgproc::Rect r = rect.Full() ? imgproc::Rect{0, 0, 1, 1} : rect;
  const double th = -angle * std::numbers::pi / 180;
  const double c = std::cos(th), s = std::sin(th);
  constexpr double unit[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  std::array<Point2, 4> out{};
  for (int i = 0; i < 4; ++i) {
    // Turning happens in pixels about the centre; in normalised units a picture that is not square
    // would be sheared.
    const double gx = (unit[i][0] * r.W + r.X) * W - W / 2.0;
    const double gy = (unit[i][1] * r.H + r.Y) * H - H / 2.0;
    out[static_cast<size_t>(i)] = {gx * c - gy * s + W / 2.0, gx * s + gy * c + H / 2.0};
  }
  return out;
}

LineFit fitLine(std::span<const Point2> points) {
  LineFit out;
  const size_t n = points.size();
  if (n < 8) return out;
  std::vector<size_t> cur(n);
  for (size_t i = 0; i < n; ++i) cur[i] = i;
  Line l = tls(points, cur);
  for (int pass = 0; pass < 4; ++pass) {
    std::vector<double> res(cur.size());
    for (size_t i = 0; i < cur.size(); ++i) res[i] = residual(l, points[cur[i]]);
    std::vector<double> sorted = res;
    // NaN sorts before every number, which keeps the ordering valid for std::sort.
    std::sort(sorted.begin(), sorted.end(), [](double a, double b) { return a < b || (a != a && b == b); });
    const double thr = std::max(1.0, 3 * sorted[sorted.size() / 2]);
    std::vector<size_t> keep;
    for (size_t i = 0; i < cur.size(); ++i) {
      if (res[i] <= thr) keep.push_back(cur[i]);
    }
    // Stopping before cur is replaced keeps the line and its point set in step when too few points
    // would survive.
    if (keep.size() < 8 || keep.size() == cur.size()) break;
    cur = std::move(keep);
    l = tls(points, cur);
  }
  double ss = 0;
  for (size_t i : cur) ss += residual(l, points[i]) * residual(l, points[i]);
  const double rms = std::sqrt(ss / static_cast<double>(cur.size()));
  // The share is taken of the original n, not of the last pass: 20 kept of 23 passes, 11 of 20
  // does not.
  out.ok = static_cast<double>(cur.size()) >= 0.6 * static_cast<double>(n) && rms <= 1;
  out.line = l;
  out.kept = std::move(cur);
  return out;
}

std::optional<QuadCorners> detectKeystone(const imgproc::RGB& pic, const Params& p) {
  if (p.Crop.Full()) return std::nullopt;
  if (pic.W < 1 || pic.H < 1) return std::nullopt;
  const std::vector<float> plane = logLuminance(pic);
  const double S = std::min(pic.W, pic.H);
  const std::array<Point2, 4> corners = rectCorners(pic.W, pic.H, p.Crop, p.Angle);
  Point2 centre{};
  for (const Point2& c : corners) {
    centre[0] += c[0] / 4;
    centre[1] += c[1] / 4;
  }
  // The search reaches 7 per cent of the short side each way, at least 8 pixels: 56 at S = 800, 8
  // at S = 100.
  const double b = std::max(8.0, 0.07 * S);
  std::array<Line, 4> lines;
  for (size_t e = 0; e < 4; ++e) {
    const auto l = sideLine(plane, pic.W, pic.H, corners[e], corners[(e + 1) % 4], centre, b, S);
    if (!l) return std::nullopt;
    lines[e] = *l;
  }
  if (angleBetween(lines[0], lines[2]) < kParallelDeg && angleBetween(lines[1], lines[3]) < kParallelDeg) {
    return std::nullopt;
  }
  QuadCorners quad{};
  for (size_t e = 0; e < 4; ++e) {
    // Side e runs from corner e to corner e + 1, so corner e is where the previous side meets it:
    // corner 0 joins the left side (3) and the top (0).
    const Line& p1 = lines[(e + 3) % 4];
    const Line& p2 = lines[e];
    const double F = p1.a * p2.b - p1.b * p2.a;
    if (!(std::abs(F) >= 1e-9)) return std::nullopt;
    const double x = (p2.b * p1.c - p2.c * p1.b) / F;
    const double y = (p1.a * p2.c - p2.a * p1.c) / F;
    // A corner more than 8 per cent of the short side from its crop corner, 64 pixels at S = 800,
    // rejects the quad; the negated form rejects NaN too.
    if (!(std::hypot(x - corners[e][0], y - corners[e][1]) <= kMaxCornerMove * S)) return std::nullopt;
    quad[e] = {x / pic.W, y / pic.H};
  }
  return quad;
}

}  // namespace pelorin::neg
