/*
 * Runs a segmentation model on a shrunken log-light copy of a capture and turns the class
 * probabilities into geometry and colour. SegmentFrame picks the grid, feeds the model and fills a
 * FrameSeg with probabilities, winning classes and the small picture. The other methods only read
 * that state: Picture finds the exposed rectangle, EdgeTilt starts from it to measure rotation,
 * RebateBase samples the film base, and GuardSlide checks a crop against a dark mount. Those that
 * return an optional give nullopt when the evidence is too thin, so callers must be ready to do
 * without an answer.
 */
#include "imgproc/frameseg.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/error.h"
#include "base/goarith.h"
#include "imgproc/dustmask.h"
#include "imgproc/measure.h"

namespace pelorin::imgproc {

namespace {

constexpr float kInputFloor = 1e-4f;  // light below this reads as this
constexpr int kMinRegionShare = 25;   // the picture region holds at least 1/25 of the grid
constexpr int kMinSpan = 8;           // grid pixels across the picture region
constexpr double kMinFill = 0.8;      // of the region's half-maximum box
constexpr double kInset = 0.003;      // fraction of the grid on every side
// Smallest accepted width and height of the picture, as a fraction of the grid.
constexpr double kMinSide = 0.1;
constexpr double kSlack = 0.01;  // how far outside the unit square a rectangle may reach
constexpr float kRebateConfidence = 0.85f;
constexpr int kMinRebate = 40;
constexpr int kMinStrip = 8;  // pixels of a mount strip worth judging
constexpr double kDarkShare = 0.7;
constexpr float kDarkDivisor = 12;
constexpr int kTiltScan = 6;      // rows or columns around an edge
constexpr double kMaxSpread = 1;  // degrees between the edge angles

// The element at index k of v sorted ascending, NaN first (v is reordered).
template <class T>
T element(std::vector<T>& v, size_t k) {
  // Partial ordering is enough to place one element, so the rest of v stays unsorted. k must be
  // below v.size(); the callers check their counts first.
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end(), detail::lessNaNFirst);
  return v[k];
}

}  // namespace

std::pair<int, int> segGrid(int w, int h, int64_t align) {
  const int64_t a = std::max<int64_t>(align, 1);
  const int longSide = std::max(w, h), shortSide = std::min(w, h);
  int64_t s = a;
  if (longSide > 0) {
    const double units =
        base::RoundHalfAway(static_cast<double>(shortSide) * kSegLong / longSide / static_cast<double>(a));
    s = std::max(a, a * base::SafeInt64(units));
  }
  // Capped while still 64 bits wide, so the narrowing to int cannot overflow.
  const int si = static_cast<int>(std::min<int64_t>(s, 1 << 20));
  if (w >= h) return {kSegLong, si};
  return {si, kSegLong};
}

// Reads 0 outside the grid. Edge searches rely on this: a picture touching the border still has a
// drop from high to low probability to find.
float FrameSeg::P(int c, int x, int y) const {
  if (x < 0 || y < 0 || x >= W || y >= H || c < 0 || c >= kSegClasses) return 0;
  const size_t plane = static_cast<size_t>(W) * H;
  const size_t i = static_cast<size_t>(c) * plane + static_cast<size_t>(y) * W + x;
  return i < Prob.size() ? Prob[i] : 0;
}

namespace detail {

// Softmax over planar data, where class c of pixel i sits at c * n + i. It works in place on the
// moved buffer, so each pixel's values are all read into e before one is overwritten.
void segFromLogits(FrameSeg& seg, std::vector<float> logits) {
  const size_t n = static_cast<size_t>(seg.W) * seg.H;
  seg.Prob = std::move(logits);
  seg.Class.assign(n, 0);
  // On a size mismatch the result is still well formed: zero probabilities of the right length and
  // class 0 throughout.
  if (seg.Prob.size() != kSegClasses * n) {
    seg.Prob.assign(kSegClasses * n, 0);
    return;
  }
  float* p = seg.Prob.data();
  for (size_t i = 0; i < n; ++i) {
    float top = p[i];
    for (int c = 1; c < kSegClasses; ++c) top = std::max(top, p[c * n + i]);
    double e[kSegClasses], sum = 0;
    for (int c = 0; c < kSegClasses; ++c) {
      // Subtracting the largest logit makes the biggest exponent 0, so exp cannot overflow and the
      // sum is at least 1.
      e[c] = std::exp(static_cast<double>(p[c * n + i]) - top);
      sum += e[c];
    }
    uint8_t best = 0;
    for (int c = 0; c < kSegClasses; ++c) {
      p[c * n + i] = static_cast<float>(e[c] / sum);
      // best is a class already converted in this loop, so probabilities are compared with
      // probabilities, not with raw logits. The strict comparison gives ties to the lower class.
      if (p[c * n + i] > p[best * n + i]) best = static_cast<uint8_t>(c);
    }
    seg.Class[i] = best;
  }
}

// Refines a border lying near cells p and p + 1 to a fraction of a cell: the median, over many
// lines, of where the probability crosses one half. Positions are in grid units, with the centre
// of cell j at j + 0.5.
double edgeSearch(int p, int from, int to, const std::function<float(int line, int pos)>& at) {
  // Leaves out a fifth of the lines at each end, where the corners would disturb the crossing.
  const int skip = (to - from) / 5;
  std::vector<double> crossings;
  for (int line = from + skip; line < to - skip; ++line) {
    for (int j = p - 4; j <= p + 3; ++j) {
      const float a = at(line, j), b = at(line, j + 1);
      const float da = a - 0.5f, db = b - 0.5f;
      const bool opposite = (da <= 0 && db >= 0) || (da >= 0 && db <= 0);
      // Two values of exactly 0.5 count as opposite, so a != b is needed to avoid dividing zero by
      // zero.
      if (opposite && a != b) {
        // With 0.2 in cell 10 and 0.8 in cell 11 this gives 10.5 + 0.3 / 0.6 = 11.0, the border
        // between them.
        crossings.push_back(j + 0.5 + (0.5 - a) / (static_cast<double>(b) - a));
        break;
      }
    }
  }
  // Too few crossings for a median to mean much, so the unrefined position is returned.
  if (crossings.size() < 3) return p;
  return element(crossings, crossings.size() / 2);
}

}  // namespace detail

std::optional<FrameSeg> SegmentFrame(const RGB& picture, Model& model) {
  const int W = picture.W, H = picture.H;
  if (W <= 0 || H <= 0 || picture.Pix.size() != 3 * static_cast<size_t>(W) * H) return std::nullopt;
  FrameSeg seg;
  std::tie(seg.W, seg.H) = segGrid(W, H, model.Align());
  seg.small = picture.Resize(seg.W, seg.H);
  const size_t n = static_cast<size_t>(seg.W) * seg.H;
  // Planar log2 light, scaled to about [0, 1.5] for film's range.
  std::vector<float> input(3 * n);
  // Turns the interleaved small picture into one plane per channel.
  for (size_t i = 0; i < n; ++i) {
    for (int c = 0; c < 3; ++c) {
      const float v = seg.small->Pix[3 * i + c];
      // Light 1 maps to 1.5 and 1/64 maps to -6 * 0.25 + 1.5 = 0. NaN is passed on rather than
      // raised to the floor, so it is not mistaken for black.
      input[c * n + i] = std::log2(v > kInputFloor || std::isnan(v) ? v : kInputFloor) * 0.25f + 1.5f;
    }
  }
  std::vector<float> out;
  try {
    out = Infer(model, input, seg.W, seg.H);
  } catch (const base::Error&) {
    // A failed inference counts as no segmentation; exceptions of other types still reach the
    // caller.
    return std::nullopt;
  }
  if (out.size() != kSegClasses * n) return std::nullopt;
  detail::segFromLogits(seg, std::move(out));
  return seg;
}

// Takes the largest connected patch of picture cells, boxes it, refines the four sides on the
// probabilities and returns the rectangle as fractions of the grid, slightly inset.
std::optional<Rect> FrameSeg::Picture() const {
  const size_t n = static_cast<size_t>(W) * H;
  if (n == 0 || Class.size() != n) return std::nullopt;
  DefectMask pic(n);
  for (size_t i = 0; i < n; ++i) pic[i] = Class[i] == kSegPicture ? 1 : 0;
  std::vector<size_t> best;
  imgproc::forEachComponent(pic, W, H, false, [&](const std::vector<size_t>& comp) {
    if (comp.size() > best.size()) best = comp;
  });
  if (best.empty() || best.size() < n / kMinRegionShare) return std::nullopt;
  std::vector<int64_t> cols(W, 0), rows(H, 0);
  for (size_t i : best) {
    ++cols[i % W];
    ++rows[i / W];
  }
  // First and last index whose count is at least half the largest. Counts 2, 40, 60, 58, 5 give 1
  // to 3, so thin spurs do not widen the box.
  auto span = [](const std::vector<int64_t>& counts) {
    const int64_t top = *std::max_element(counts.begin(), counts.end());
    int first = -1, last = -1;
    for (int i = 0; i < static_cast<int>(counts.size()); ++i) {
      if (2 * counts[i] >= top) {
        if (first < 0) first = i;
        last = i;
      }
    }
    return std::pair{first, last};
  };
  const auto [c0, c1] = span(cols);
  const auto [r0, r1] = span(rows);
  if (c1 - c0 + 1 < kMinSpan || r1 - r0 + 1 < kMinSpan) return std::nullopt;
  // Rejects shapes that are not roughly rectangular: a box of 100 x 60 cells needs at least 4800
  // picture cells.
  if (static_cast<double>(best.size()) < kMinFill * (c1 - c0 + 1) * (r1 - r0 + 1)) return std::nullopt;

  auto alongRow = [this](int row, int col) { return P(kSegPicture, col, row); };
  auto alongCol = [this](int col, int row) { return P(kSegPicture, col, row); };
  // The search expects the cell just before the border, hence c0 - 1 on the left but c1 on the
  // right; the same holds for rows. Where the picture fills the grid to the left, cell -1 reads 0
  // and cell 0 about 1, which puts the edge at about 0.
  const double left = detail::edgeSearch(c0 - 1, r0, r1 + 1, alongRow);
  const double right = detail::edgeSearch(c1, r0, r1 + 1, alongRow);
  const double top = detail::edgeSearch(r0 - 1, c0, c1 + 1, alongCol);
  const double bottom = detail::edgeSearch(r1, c0, c1 + 1, alongCol);

  Rect r{left / W + kInset, top / H + kInset, (right - left) / W - 2 * kInset, (bottom - top) / H - 2 * kInset};
  // Written as a negated conjunction so that NaN in a side is refused too.
  if (!(r.W >= kMinSide && r.H >= kMinSide && r.X >= -kSlack && r.Y >= -kSlack && r.X + r.W <= 1 + kSlack &&
        r.Y + r.H <= 1 + kSlack)) {
    return std::nullopt;
  }
  // X and Y are clipped first because the limits on W and H depend on them.
  r.X = std::max(r.X, 0.0);
  r.Y = std::max(r.Y, 0.0);
  r.W = std::min(r.W, 1 - r.X);
  r.H = std::min(r.H, 1 - r.Y);
  return r;
}

// Takes a colour from the small picture at cells confidently classed as rebate. Each channel is
// ranked by itself, so the three values need not come from one cell.
std::optional<std::array<float, 3>> FrameSeg::RebateBase() const {
  const size_t n = static_cast<size_t>(W) * H;
  if (n == 0 || Class.size() != n || !small || small->Pix.size() != 3 * n) return std::nullopt;
  std::array<std::vector<float>, 3> v;
  for (size_t i = 0; i < n; ++i) {
    if (Class[i] != kSegRebate || !(Prob[kSegRebate * n + i] >= kRebateConfidence)) continue;
    for (int c = 0; c < 3; ++c) v[c].push_back(small->Pix[3 * i + c]);
  }
  const size_t count = v[0].size();
  // Needs 40 cells or 1/400 of the grid, whichever is more; a grid of 40000 cells needs 100.
  if (count < std::max<size_t>(kMinRebate, n / 400)) return std::nullopt;
  std::array<float, 3> base{};
  // The 60th percentile: index 60 of 100 sorted values.
  for (int c = 0; c < 3; ++c) base[c] = element(v[c], count * 6 / 10);
  return base;
}

// Starts from the picture rectangle and lets a side move out to the crop's only where the strip
// beyond it is not dark mount. The result therefore never cuts into the picture, and equals it
// when every side is mount. Without a usable small picture the crop comes back unchanged.
Rect FrameSeg::GuardSlide(const Rect& picture, const Rect& crop) const {
  const size_t n = static_cast<size_t>(W) * H;
  if (n == 0 || !small || small->Pix.size() != 3 * n) return crop;
  // Converts a position to a cell bound held within 0 to hi, so lum below never reads outside the
  // small picture.
  auto clampTo = [](double v, int hi) {
    return static_cast<int>(std::clamp<int64_t>(base::SafeInt64(std::floor(v)), 0, hi));
  };
  const int x0 = clampTo(picture.X * W, W), x1 = clampTo((picture.X + picture.W) * W, W);
  const int y0 = clampTo(picture.Y * H, H), y1 = clampTo((picture.Y + picture.H) * H, H);
  auto lum = [this](int x, int y) {
    const float* p = small->Pix.data() + (static_cast<size_t>(y) * W + x) * 3;
    return 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2];
  };
  std::vector<float> inside;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) inside.push_back(lum(x, y));
  }
  if (inside.empty()) return crop;
  // The threshold follows the picture's own brightness: a median of 0.36 makes anything below 0.03
  // dark.
  const float dark = element(inside, inside.size() / 2) / kDarkDivisor;
  // Whether the strip [ax, bx) x [ay, by) is mount: too small to judge, or
  // mostly dark.
  auto mount = [&](int ax, int bx, int ay, int by) {
    int64_t count = 0, darkCount = 0;
    for (int y = ay; y < by; ++y) {
      for (int x = ax; x < bx; ++x) {
        ++count;
        if (lum(x, y) < dark) ++darkCount;
      }
    }
    // A strip under 8 cells counts as mount, so a side with almost nothing beyond it stays at the
    // picture's edge.
    return count < kMinStrip || static_cast<double>(darkCount) >= kDarkShare * static_cast<double>(count);
  };
  double left = picture.X, top = picture.Y;
  double right = picture.X + picture.W, bottom = picture.Y + picture.H;
  // Each strip runs from the picture to the grid's border and spans only the picture's extent on
  // the other axis, leaving out the corners.
  if (!mount(0, x0, y0, y1)) left = std::min(left, crop.X);
  if (!mount(x0, x1, 0, y0)) top = std::min(top, crop.Y);
  if (!mount(x1, W, y0, y1)) right = std::max(right, crop.X + crop.W);
  if (!mount(x0, x1, y1, H)) bottom = std::max(bottom, crop.Y + crop.H);
  return Rect{left, top, right - left, bottom - top};
}

// Traces the picture class along each side, fits an angle per side and returns their median with
// the lowest and highest. It needs two usable sides that agree within kMaxSpread.
std::optional<SegTilt> FrameSeg::EdgeTilt() const {
  const std::optional<Rect> r = Picture();
  if (!r) return std::nullopt;
  const int x0 = static_cast<int>(std::floor(r->X * W)), x1 = static_cast<int>(std::floor((r->X + r->W) * W));
  const int y0 = static_cast<int>(std::floor(r->Y * H)), y1 = static_cast<int>(std::floor((r->Y + r->H) * H));
  // Only the middle third of each side is traced, away from the corners.
  const int u = (x1 - x0) / 3, v = (y1 - y0) / 3;
  auto isPicture = [this](int x, int y) {
    return x >= 0 && y >= 0 && x < W && y < H && Class[static_cast<size_t>(y) * W + x] == kSegPicture;
  };
  using Pt = std::pair<int, int>;  // (x, y)
  std::vector<Pt> topPts, bottomPts, leftPts, rightPts;
  for (int x = x0 + u; x < x1 - u; ++x) {
    // Scans from outside inwards and stops at the first picture cell, so holes inside the picture
    // do not matter. A column with no hit within 6 cells of the edge adds no point.
    for (int y = y0 - kTiltScan; y <= y0 + kTiltScan; ++y) {
      if (isPicture(x, y)) {
        topPts.emplace_back(x, y);
        break;
      }
    }
    for (int y = y1 + kTiltScan; y >= y1 - kTiltScan; --y) {
      if (isPicture(x, y)) {
        bottomPts.emplace_back(x, y);
        break;
      }
    }
  }
  for (int y = y0 + v; y < y1 - v; ++y) {
    for (int x = x0 - kTiltScan; x <= x0 + kTiltScan; ++x) {
      if (isPicture(x, y)) {
        leftPts.emplace_back(x, y);
        break;
      }
    }
    for (int x = x1 + kTiltScan; x >= x1 - kTiltScan; --x) {
      if (isPicture(x, y)) {
        rightPts.emplace_back(x, y);
        break;
      }
    }
  }
  // Sides within 3 per cent of the grid's border are left out below: where the border cuts the
  // picture, the points would trace the border and report no tilt.
  const int mx = 3 * W / 100, my = 3 * H / 100;
  // The median pair slope of an edge in degrees; horizontal edges rise with
  // dy/dx, vertical ones with -dx/dy.
  auto angle = [](const std::vector<Pt>& pts, bool horizontal) -> std::optional<double> {
    const size_t count = pts.size();
    if (count <= 7) return std::nullopt;
    // Pairs at least a third of the points apart keep whole-cell steps from dominating: with 30
    // points the gap is 10, so a one-cell step changes a slope by at most 0.1.
    const size_t gap = count / 3;
    std::vector<double> slopes;
    for (size_t i = 0; i < count; ++i) {
      for (size_t j = i + gap; j < count; ++j) {
        const double dx = pts[j].first - pts[i].first, dy = pts[j].second - pts[i].second;
        const double along = horizontal ? dx : dy, across = horizontal ? dy : dx;
        if (along > 0) slopes.push_back(across / along);
      }
    }
    if (slopes.empty()) return std::nullopt;
    // The median slope ignores a minority of stray points, which a least-squares line would not.
    const double med = element(slopes, slopes.size() / 2);
    const double deg = std::atan(med) * 180 / std::numbers::pi;
    // Turning a rectangle gives its horizontal and vertical sides slopes of opposite sign, so one
    // is negated to make the angles comparable.
    return horizontal ? deg : -deg;
  };
  std::vector<double> angles;
  auto add = [&](bool counts, const std::vector<Pt>& pts, bool horizontal) {
    if (!counts) return;
    if (const auto a = angle(pts, horizontal)) angles.push_back(*a);
  };
  add(y0 > my, topPts, true);
  add(y1 < H - my, bottomPts, true);
  add(x0 > mx, leftPts, false);
  add(x1 < W - mx, rightPts, false);
  if (angles.size() < 2) return std::nullopt;
  std::sort(angles.begin(), angles.end());
  const double low = angles.front(), high = angles.back();
  if (!(high - low <= kMaxSpread)) return std::nullopt;
  const size_t k = angles.size();
  // Four angles 0.2, 0.4, 0.5 and 0.9 give a tilt of 0.45, the mean of the middle two; an odd
  // count takes the middle one.
  const double tilt = k % 2 == 1 ? angles[k / 2] : (angles[k / 2 - 1] + angles[k / 2]) / 2;
  return SegTilt{tilt, low, high};
}

}  // namespace pelorin::imgproc
