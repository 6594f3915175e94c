/*
 * Finds which candidate lens record suits a picture by testing under which one its straight edges
 * come out straightest. EstimateFocal has focalPicture cut out the working frame, then has
 * lineChains trace edge chains in it once, so that the candidates are judged on the same points.
 * Each usable lens map undoes its distortion on those points, and extent reduces the result to a
 * thickness in a chain-by-candidate table. Rows that cannot tell candidates apart are dropped, the
 * rest are summed per candidate, and the lowest sum wins together with the neighbours that come
 * close to it.
 */
#include "neg/focal.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "base/format.h"
#include "neg/geometry.h"

namespace pelorin::neg {

using imgproc::RGB;
using imgproc::RGBPtr;

namespace {

// Working pictures are measured at a long edge of at most this.
constexpr int kWorkingEdge = 1600;
// Chains are thinned to about this many points, and at most this many
// chains are kept: each candidate costs at most 48,000 point mappings.
constexpr size_t kChainPoints = 600;
constexpr size_t kMaxChains = 80;
// Costs are thicknesses in units of the frame's half diagonal.
constexpr double kMaxBest = 0.0025;    // a chain straighter than this under some candidate
constexpr double kMinSpread = 0.0006;  // ... and that tells candidates apart by this much
// Must stay finite and above kMaxBest: it replaces the infinity of an unusable map in the sums,
// and keeps such a candidate dearer than a chain's best.
constexpr double kCostCap = 0.004;     // a worse cost (or an unusable lens map) counts as this

}  // namespace

std::string FocalEstimate::String() const {
  // The test uses the unrounded difference: 35 to 35.9 prints the single best value, 35 to 36
  // prints a range.
  const std::string focal = Hi - Lo >= 1 ? base::Sprintf("%.0f-%.0f mm", Lo, Hi) : base::Sprintf("%.0f mm", Focal);
  return base::Sprintf("%s (from %d straight line%s)", focal, Lines, Lines == 1 ? "" : "s");
}

std::vector<float> boxBlur(const std::vector<float>& plane, int w, int h) {
  std::vector<float> rows(plane.size()), out(plane.size());
  for (int y = 0; y < h; ++y) {
    const float* p = plane.data() + size_t(y) * w;
    float* o = rows.data() + size_t(y) * w;
    for (int x = 0; x < w; ++x) {
      float s = p[x];
      int n = 1;
      if (x > 0) s += p[x - 1], ++n;
      if (x + 1 < w) s += p[x + 1], ++n;
      o[x] = s / float(n);
    }
  }
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t i = size_t(y) * w + x;
      float s = rows[i];
      int n = 1;
      // Reads the finished row means, not out, so no column mean picks up an already averaged
      // neighbour.
      if (y > 0) s += rows[i - w], ++n;
      if (y + 1 < h) s += rows[i + w], ++n;
      out[i] = s / float(n);
    }
  }
  return out;
}

double bilinear1(const std::vector<float>& plane, int w, int h, double x, double y) {
  // Floor, unlike a cast, rounds negative positions down: x = -0.5 gives column -1 and weight 0.5,
  // so the weight stays in [0, 1).
  const double fx0 = std::floor(x), fy0 = std::floor(y);
  const double fx = x - fx0, fy = y - fy0;
  // Clamping happens before the cast, so a position far outside the plane cannot overflow the int.
  auto clampTo = [](double v, int n) { return static_cast<int>(std::clamp(v, 0.0, double(n - 1))); };
  const int x0 = clampTo(fx0, w), x1 = clampTo(fx0 + 1, w);
  const int y0 = clampTo(fy0, h), y1 = clampTo(fy0 + 1, h);
  auto at = [&](int xx, int yy) { return double(plane[size_t(yy) * w + xx]); };
  const double top = (1 - fx) * at(x0, y0) + fx * at(x1, y0);
  const double bottom = (1 - fx) * at(x0, y1) + fx * at(x1, y1);
  return (1 - fy) * top + fy * bottom;
}

// Solves the 2 x 2 scatter matrix in closed form: its eigenvalues are h + d along the principal
// line and h - d across it. For (0,0) and (1,0), sxx = 0.5 and h = d = 0.25, so the length is
// sqrt(12 * 0.5 / 2) = sqrt(3) and the thickness 0. The order of the points does not matter.
chainExtent extent(const Chain& points) {
  const double n = double(points.size());
  if (points.empty()) return {};
  double mx = 0, my = 0;
  for (const auto& p : points) mx += p[0], my += p[1];
  mx /= n, my /= n;
  double sxx = 0, syy = 0, sxy = 0;
  for (const auto& p : points) {
    const double dx = p[0] - mx, dy = p[1] - my;
    sxx += dx * dx, syy += dy * dy, sxy += dx * dy;
  }
  const double h = (sxx + syy) / 2;
  const double d = std::sqrt(std::max(0.0, (sxx - syy) * (sxx - syy) / 4 + sxy * sxy));
  // A uniform segment of length L has variance L²/12 along it.
  return {std::sqrt(12 * (h + d) / n), std::sqrt(std::max(0.0, (h - d) / n))};
}

// Works in stages: blurred log luminance, Sobel gradient, thinning to ridge pixels, flood fill
// into chains, then sub-pixel placement. Only chains that are long and nearly straight survive.
std::vector<Chain> lineChains(const RGB& pic) {
  const int W = pic.W, H = pic.H;
  if (W < 64 || H < 64) return {};
  const size_t np = size_t(W) * H;

  // Log luminance: edges of equal contrast weigh the same in light and
  // shadow; 0.01 keeps black from running off to -inf.
  std::vector<float> lum(np);
  for (size_t i = 0; i < np; ++i) {
    const float* p = pic.Pix.data() + 3 * i;
    const double y = 0.25 * double(p[0]) + 0.5 * double(p[1]) + 0.25 * double(p[2]);
    lum[i] = static_cast<float>(std::log(std::max(0.0, y) + 0.01));
  }
  // Two three-tap means weigh five pixels 1 2 3 2 1 away from the border, which calms grain before
  // the gradient is taken.
  lum = boxBlur(boxBlur(lum, W, H), W, H);

  std::vector<float> gx(np, 0), gy(np, 0), mag(np, 0);
  for (int y = 1; y + 1 < H; ++y) {
    for (int x = 1; x + 1 < W; ++x) {
      const size_t i = size_t(y) * W + x;
      auto L = [&](int dx, int dy) { return lum[i + dy * W + dx]; };
      const float sx = (L(1, -1) + 2 * L(1, 0) + L(1, 1)) - (L(-1, -1) + 2 * L(-1, 0) + L(-1, 1));
      const float sy = (L(-1, 1) + 2 * L(0, 1) + L(1, 1)) - (L(-1, -1) + 2 * L(0, -1) + L(1, -1));
      gx[i] = sx;
      gy[i] = sy;
      mag[i] = std::hypot(sx, sy);
    }
  }

  // Thin edges: a pixel that is a maximum across its gradient.
  const int mx = static_cast<int>(0.03 * W), my = static_cast<int>(0.03 * H);
  std::vector<uint8_t> edge(np, 0);
  std::vector<float> mags;
  // Skips 3% of each side plus two pixels, so at W = 1600 x runs from 50 to 1549. The frame's own
  // border then yields no edges, and the neighbour reads below stay in the plane.
  for (int y = my + 2; y <= H - my - 3; ++y) {
    for (int x = mx + 2; x <= W - mx - 3; ++x) {
      const size_t i = size_t(y) * W + x;
      const float m = mag[i];
      if (!(double(m) >= 0.02)) continue;
      const double ax = std::abs(double(gx[i])), ay = std::abs(double(gy[i]));
      size_t first, second;
      // 2.414 is about tan(67.5°), so the gradient direction falls into one of four 45° sectors,
      // each with its own pair of neighbours.
      if (ax > 2.414 * ay) {
        first = i - 1, second = i + 1;
      } else if (ay > 2.414 * ax) {
        first = i - W, second = i + W;
      } else if ((gx[i] > 0) != (gy[i] > 0)) {
        first = i - W + 1, second = i + W - 1;  // top-right, bottom-left
      } else {
        first = i - W - 1, second = i + W + 1;  // top-left, bottom-right
      }
      // The uneven comparisons break ties: of two equal neighbours across an edge only the later
      // one in scan order passes, so a flat ridge two pixels wide still gives a thin edge.
      if (mag[first] <= m && mag[second] < m) {
        edge[i] = 1;
        mags.push_back(m);
      }
    }
  }
  if (mags.empty()) return {};
  std::sort(mags.begin(), mags.end());
  // The 60th percentile of edge strengths: about the strongest 40% may start a chain, while weaker
  // pixels down to 0.6 of it may only extend one.
  const float seed = mags[mags.size() * 6 / 10];
  const double link = 0.6 * double(seed);

  const double D = std::hypot(double(W), double(H));
  const size_t minPixels = static_cast<size_t>(0.07 * D);
  std::vector<uint8_t> taken(np, 0);
  std::vector<Chain> chains;
  std::vector<size_t> stack, pixels;
  auto angle = [&](size_t i) { return std::atan2(double(gy[i]), double(gx[i])); };
  for (size_t s = 0; s < np; ++s) {
    if (!edge[s] || taken[s] || !(mag[s] >= seed)) continue;
    // Marked when pushed, not when popped, so a pixel enters the stack once even if several
    // neighbours reach it.
    taken[s] = 1;
    stack.assign(1, s);
    pixels.clear();
    while (!stack.empty()) {
      const size_t i = stack.back();
      stack.pop_back();
      pixels.push_back(i);
      const int x = int(i % W), y = int(i / W);
      const double a = angle(i);
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          if (dx == 0 && dy == 0) continue;
          const int xx = x + dx, yy = y + dy;
          if (xx < 0 || yy < 0 || xx >= W || yy >= H) continue;
          const size_t j = size_t(yy) * W + xx;
          if (!edge[j] || taken[j] || !(double(mag[j]) >= link)) continue;
          // Opposite polarities (a dark-to-light and a light-to-dark edge)
          // are pi apart and never link.
          double d = angle(j) - a;
          while (d > std::numbers::pi) d -= 2 * std::numbers::pi;
          while (d < -std::numbers::pi) d += 2 * std::numbers::pi;
          // The limit, about 14°, applies between adjacent pixels and not against the seed, so a
          // chain can follow the slow bend of a distorted line but stops at a corner.
          if (std::abs(d) > 0.25) continue;
          taken[j] = 1;
          stack.push_back(j);
        }
      }
    }
    // A short chain's pixels stay taken: they neither seed nor join others.
    if (pixels.size() < minPixels) continue;

    Chain c;
    c.reserve(pixels.size());
    for (const size_t i : pixels) {
      const double x = double(i % W), y = double(i / W);
      const double g = std::hypot(double(gx[i]), double(gy[i]));
      const double nx = gx[i] / g, ny = gy[i] / g;
      const double m0 = mag[i];
      const double mm = bilinear1(mag, W, H, x - nx, y - ny), mp = bilinear1(mag, W, H, x + nx, y + ny);
      const double curv = mp + mm - 2 * m0;
      double t = 0;
      // The vertex of the parabola through the three magnitudes puts the edge between pixels: mm =
      // 0.6, m0 = 1, mp = 0.8 gives curv = -0.6 and t = 1/6 towards mp. Without a downward curve
      // there is no peak, and the pixel centre is kept.
      if (curv < 0) t = std::clamp(0.5 * (mm - mp) / curv, -0.5, 0.5);
      c.push_back({x + 0.5 + t * nx, y + 0.5 + t * ny});
    }
    const chainExtent e = extent(c);
    // On a 1600 x 1200 picture D is 2000, so a chain must span 240 pixels and scatter at most 20
    // about its line; this leaves room for lens bending.
    if (e.length < 0.12 * D || e.thickness > 0.01 * D) continue;
    if (c.size() > kChainPoints) {
      Chain thin;
      // A fractional step spreads the picks over the whole chain: 1500 points give 2.5, taking
      // points 0, 2, 5, 7 and so on. Points lie in flood-fill order, not along the line, which
      // extent does not mind.
      const double step = double(c.size()) / double(kChainPoints);
      for (double pos = 0; static_cast<size_t>(pos) < c.size(); pos += step) {
        thin.push_back(c[static_cast<size_t>(pos)]);
      }
      c = std::move(thin);
    }
    chains.push_back(std::move(c));
  }
  // Ranks by point count after thinning; the stable sort keeps equal counts in scan order, so the
  // cut below is repeatable.
  std::stable_sort(chains.begin(), chains.end(), [](const Chain& a, const Chain& b) { return a.size() > b.size(); });
  if (chains.size() > kMaxChains) chains.resize(kMaxChains);
  return chains;
}

std::pair<RGBPtr, Params> focalPicture(const RGBPtr& picture, const Params& recipe) {
  const RGBPtr turned = recipe.Orient(picture);
  // A usable gate wins over the crop, because the lens axis sits at the centre of the gate.
  imgproc::Rect rect = recipe.Gate.W > 0 && recipe.Gate.H > 0 ? recipe.Gate : recipe.Crop;
  if (rect.Full()) rect = {0, 0, 1, 1};
  Params work = recipe;
  work.Crop = rect;
  work.Gate = rect;
  // LensMapFor gives no map for a recipe with a border, which would leave every candidate
  // unusable.
  work.Border.clear();

  // A refused quad gives no keystone, and the frame is then cut by the plain rotate and crop
  // below.
  if (const auto k = keystoneFor(recipe, turned->W, turned->H, kWorkingEdge)) {
    return {turned->WarpHomography(k->W, k->H, k->Map), std::move(work)};
  }
  const double cw = turned->W * rect.W, ch = turned->H * rect.H;
  int outW = 0;
  // Only the width is passed, scaled by the longer side: an 800 x 2400 cut gets round(800 * 1600 /
  // 2400) = 533.
  if (std::max(cw, ch) > kWorkingEdge) outW = static_cast<int>(std::round(cw * kWorkingEdge / std::max(cw, ch)));
  return {turned->RotateCrop(rect, recipe.Angle, outW), std::move(work)};
}

std::pair<FocalEstimate, bool> EstimateFocal(const RGBPtr& picture, const std::vector<FocalCandidate>& candidates,
                                             const Params& recipe) {
  FocalEstimate est;
  if (candidates.size() < 2) return {est, false};
  const auto [work, params] = focalPicture(picture, recipe);
  const int W = work->W, H = work->H;
  const std::vector<Chain> chains = lineChains(*work);

  // cost[chain][candidate]: the thickness of the chain once the candidate's
  // distortion is undone, in units of the frame's half diagonal.
  constexpr double inf = std::numeric_limits<double>::infinity();
  std::vector<std::vector<double>> cost(chains.size(), std::vector<double>(candidates.size(), inf));
  Chain mapped;
  for (size_t c = 0; c < candidates.size(); ++c) {
    // A private copy, so the switches below do not touch the caller's record. Distortion is forced
    // on and manual amounts are cleared, so that only the profile is measured.
    auto lens = std::make_shared<neg::Lens>(candidates[c].Lens);
    lens->Off = false;
    lens->NoDist = false;
    lens->NoTCA = true;
    lens->NoVig = true;
    lens->ManualDist = 0;
    lens->ManualVig = 0;
    // A record without a model competes as zero distortion, leaving the lines as they were found.
    if (lens->DistModel.empty()) {
      lens->DistModel = "poly3";
      lens->Dist = {0, 0, 0};
    }
    Params p = params;
    p.Lens = std::move(lens);
    const auto map = LensMapFor(p, W, H);
    // The candidate's column stays infinite, which the summing below turns into the capped cost.
    if (!map || map->Folds()) continue;
    // Profiles may use different radius units; dividing by the half diagonal in the same units
    // makes thicknesses comparable between candidates.
    const double R = std::hypot(map->HW, map->HH);
    for (size_t k = 0; k < chains.size(); ++k) {
      mapped.clear();
      for (const auto& pt : chains[k]) {
        const auto u = map->Undistort(pt[0] / W, pt[1] / H);
        mapped.push_back({u.X / R, u.Y / R});
      }
      cost[k][c] = extent(mapped).thickness;
    }
  }

  est.Costs.assign(candidates.size(), 0);
  double weight = 0;
  std::vector<double> bests;
  for (const auto& row : cost) {
    double b = inf, w = -inf;
    for (const double v : row) {
      // Unusable candidates must not count here, or one of them would make the spread infinite and
      // let any chain through.
      if (!std::isfinite(v)) continue;
      b = std::min(b, v);
      w = std::max(w, v);
    }
    if (!std::isfinite(b) || b > kMaxBest || w - b < kMinSpread) continue;
    // The row's offset in cost is its chain's index, so row has to stay a reference into cost.
    const double n = double(chains[&row - cost.data()].size());
    ++est.Lines;
    weight += n;
    bests.push_back(b);
    for (size_t c = 0; c < row.size(); ++c) {
      const double v = std::min(row[c], kCostCap);
      // Excess squared thickness over the chain's own best, weighted by its points: b = 0.001, v =
      // 0.003 and 500 points add (9e-6 - 1e-6) * 500 = 0.004. The chain's best candidate adds 0.
      est.Costs[c] += (v * v - b * b) * n;
    }
  }
  if (est.Lines < 2) return {est, false};

  size_t best = 0;
  for (size_t c = 1; c < est.Costs.size(); ++c) {
    // The strict comparison gives a tie to the earlier candidate, the shorter focal length.
    if (est.Costs[c] < est.Costs[best]) best = c;
  }
  std::sort(bests.begin(), bests.end());
  const double sigma = std::max(kMinSpread, bests[bests.size() / 2]);
  // The tolerance grows with the typical leftover thickness and the root of the point count: sigma
  // = 0.001 and 2500 points allow 4 * 1e-6 * 50 = 0.0002 above the best.
  const double bound = est.Costs[best] + 4 * sigma * sigma * std::sqrt(weight);
  // The range grows outwards and stops at the first candidate over the bound, so a separate dip
  // further off is not included.
  size_t lo = best, hi = best;
  while (lo > 0 && est.Costs[lo - 1] <= bound) --lo;
  while (hi + 1 < est.Costs.size() && est.Costs[hi + 1] <= bound) ++hi;
  est.Focal = candidates[best].Focal;
  est.Lo = candidates[lo].Focal;
  est.Hi = candidates[hi].Focal;
  return {est, true};
}

}  // namespace pelorin::neg
