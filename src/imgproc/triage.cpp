/*
 * Turns a marked place on a picture into a list of round spots. The mark, a box or a clamped path,
 * becomes a pixel rectangle, and a crop with context around it goes to the detectors. They OR
 * their findings into one crop-sized mask D; S then keeps what lies inside the mark, and S becomes
 * discs, after discs along the path itself if a traced line was mostly missed. The path helpers
 * share one convention: points are fractions of W and H, and distances are in pixels.
 * triageRefusal is a separate check that Triage does not call, so callers run it first.
 */
#include "imgproc/triage.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/goarith.h"
#include "base/json.h"
#include "imgproc/planes.h"

namespace pelorin::imgproc {

namespace json = base::json;

const json::Record<TriageRequest>& TriageRequest::JSONRecord() {
  static const json::Record<TriageRequest> r("TriageRequest",
                                             {
                                                 json::Field("box", &TriageRequest::box, json::OmitEmpty),
                                                 json::Field("path", &TriageRequest::path, json::OmitEmpty),
                                                 json::Field("width", &TriageRequest::width),
                                             });
  return r;
}

const json::Record<TriageResult>& TriageResult::JSONRecord() {
  static const json::Record<TriageResult> r("TriageResult", {
                                                                json::Field("spots", &TriageResult::spots),
                                                                json::Field("pixels", &TriageResult::pixels),
                                                                json::Field("traced", &TriageResult::traced),
                                                            });
  return r;
}

namespace {

constexpr double kMinBrush = 3;      // pixels: the smallest brush radius
constexpr int64_t kMinRegion = 4;    // pixels: a smaller marked region is no mark
constexpr int64_t kMinMargin = 256;  // pixels of context around the mark
// A disc sits on the shared corner of a 2 x 2 cell, whose far corners are sqrt(2) = 1.41 pixels
// away, so a radius of 1.6 covers the whole cell.
constexpr double kSpotRadiusPx = 1.6;
constexpr int kFaintMinSide = 64;  // the faint-hair detector's smallest input
constexpr int kFaintOffset = 24;   // second phase, per scale step
constexpr double kTraceStep = 2;   // pixels between checked points of a path
constexpr int kTraceWindow = 2;    // a point is covered within +-2 pixels
// The coordinate bounds of a request: a mark may reach a picture's width
// beyond either side, nothing more.
constexpr double kCoordLo = -1, kCoordHi = 2, kSizeHi = 3;

// A copy of the picture's samples in [x0, x0 + w) x [y0, y0 + h), no IR.
RGBPtr cropOf(const RGB& p, int x0, int y0, int w, int h) {
  // The samples start uninitialised, so the loop has to write every row in full. The rectangle
  // must lie inside p, as nothing here checks it.
  RGBPtr out = NewRGBUninit(w, h);
  for (int y = 0; y < h; ++y) {
    const float* src = p.Pix.data() + (static_cast<size_t>(y0 + y) * p.W + x0) * 3;
    std::copy(src, src + static_cast<size_t>(w) * 3, out->Pix.data() + static_cast<size_t>(y) * w * 3);
  }
  return out;
}

// The part of p from (o, o) to its end, reduced k times by block means:
// floor((W - o) / k) x floor((H - o) / k).
RGBPtr reducedFrom(const RGB& p, int o, int k) {
  k = std::max(k, 1);
  // Columns and rows that do not fill a last block are dropped, and an offset beyond the picture
  // gives size 0 instead of a negative one. For W = 200, o = 48 and k = 2 the width is 152 / 2 =
  // 76.
  const int w = std::max(0, (p.W - o) / k), h = std::max(0, (p.H - o) / k);
  RGBPtr out = NewRGBUninit(w, h);
  const float inv = 1.0f / static_cast<float>(k * k);
  // Each output row is written by one worker and the source is only read, so the rows need no
  // locking.
  ParallelRows(h, [&](int r0, int r1) {
    for (int y = r0; y < r1; ++y) {
      for (int x = 0; x < w; ++x) {
        float sum[3] = {0, 0, 0};
        for (int dy = 0; dy < k; ++dy) {
          const float* row = p.Pix.data() + (static_cast<size_t>(o + k * y + dy) * p.W + o + k * x) * 3;
          for (int dx = 0; dx < k; ++dx) {
            sum[0] += row[3 * dx];
            sum[1] += row[3 * dx + 1];
            sum[2] += row[3 * dx + 2];
          }
        }
        float* dst = out->Pix.data() + (static_cast<size_t>(y) * w + x) * 3;
        for (int c = 0; c < 3; ++c) dst[c] = sum[c] * inv;
      }
    }
  });
  return out;
}

// Projects the point onto the segment and clamps the position t to its ends. For (10, 10)-(50, 10)
// and the point (53, 14), t = 43 * 40 / 1600 = 1.075 becomes 1, and the distance to (50, 10) is 5.
double segmentDist(double ax, double ay, double bx, double by, double x, double y) {
  const double dx = bx - ax, dy = by - ay;
  const double len2 = dx * dx + dy * dy;
  // Repeated points give a segment without length, which would divide by zero below.
  if (len2 == 0) return std::hypot(x - ax, y - ay);
  const double t = std::clamp(((x - ax) * dx + (y - ay) * dy) / len2, 0.0, 1.0);
  return std::hypot(x - (ax + t * dx), y - (ay + t * dy));
}

// Whether distToPath(path, W, H, x, y) <= r, stopping at the first piece of
// the path that is close enough.
bool nearPath(std::span<const PathPoint> path, int W, int H, double x, double y, double r) {
  if (path.empty()) return false;
  double ax = path[0][0] * W, ay = path[0][1] * H;
  // Checked apart from the segments, so that a path of one point still acts as a disc of radius r.
  if (std::hypot(x - ax, y - ay) <= r) return true;
  for (size_t i = 1; i < path.size(); ++i) {
    const double bx = path[i][0] * W, by = path[i][1] * H;
    if (segmentDist(ax, ay, bx, by, x, y) <= r) return true;
    ax = bx;
    ay = by;
  }
  return false;
}

std::vector<PathPoint> clampedPath(std::span<const PathPoint> path) {
  std::vector<PathPoint> out(path.begin(), path.end());
  for (PathPoint& p : out) {
    p[0] = detail::clampCoord(p[0], kCoordLo, kCoordHi);
    p[1] = detail::clampCoord(p[1], kCoordLo, kCoordHi);
  }
  return out;
}

double pathLength(std::span<const PathPoint> path, int W, int H) {
  double len = 0;
  for (size_t i = 1; i < path.size(); ++i) {
    len += std::hypot((path[i][0] - path[i - 1][0]) * W, (path[i][1] - path[i - 1][1]) * H);
  }
  return len;
}

}  // namespace

namespace detail {

double clampCoord(double v, double lo, double hi) {
  // std::clamp passes NaN through because its comparisons are false, and a NaN must not reach the
  // conversions to integers.
  if (std::isnan(v)) v = 0;
  return std::clamp(v, lo, hi);
}

}  // namespace detail

std::string triageRefusal(const TriageRequest& request, int W, int H) {
  if (!request.box && request.path.size() < 2) return "draw a box or trace a line";
  // This applies to a request with a box too, and it comes before the length check so that the
  // copy made there stays bounded.
  if (request.path.size() > kMaxTriagePoints) return "path has too many points";
  if (W > 0 && H > 0) {
    const std::vector<PathPoint> path = clampedPath(request.path);
    // Exactly the limit passes. On 600 x 400 the limit is 60000 pixels: 100 segments of a full
    // width are accepted, 101 are refused.
    if (pathLength(path, W, H) > kMaxTriagePathEdges * std::max(W, H)) return "path is too long";
  }
  return "";
}

void densePath(std::span<const PathPoint> path, int W, int H, double step,
               const std::function<bool(double x, double y)>& fn) {
  if (path.empty()) return;
  double ax = path[0][0] * W, ay = path[0][1] * H;
  if (!fn(ax, ay)) return;
  for (size_t i = 1; i < path.size(); ++i) {
    const double px = path[i][0] * W, py = path[i][1] * H;
    const double dx = px - ax, dy = py - ay;
    const double len = std::hypot(dx, dy);
    if (step > 0 && len > 0) {
      for (int64_t k = 1;; ++k) {
        // Multiplied out from k instead of summed, so rounding errors do not build up along a long
        // segment.
        const double t = static_cast<double>(k) * step;
        if (!(t <= len)) break;
        if (!fn(ax + t * dx / len, ay + t * dy / len)) return;
      }
    }
    // The end point is given even when a step has just landed on it: 4 pixels at step 2 give 0, 2,
    // 4, 4. Stepping then starts afresh from this point, so callers must accept repeated and
    // unevenly spaced points.
    if (!fn(px, py)) return;
    ax = px;
    ay = py;
  }
}

double distToPath(std::span<const PathPoint> path, int W, int H, double x, double y) {
  if (path.empty()) return std::numeric_limits<double>::infinity();
  double ax = path[0][0] * W, ay = path[0][1] * H;
  double best = std::hypot(x - ax, y - ay);
  for (size_t i = 1; i < path.size(); ++i) {
    const double bx = path[i][0] * W, by = path[i][1] * H;
    best = std::min(best, segmentDist(ax, ay, bx, by, x, y));
    ax = bx;
    ay = by;
  }
  return best;
}

RGBPtr shrinkBox(const RGB& picture, int k) { return reducedFrom(picture, 0, k); }

namespace detail {

TriageResult triage(const RGB& picture, const std::optional<Rect>& boxIn, std::span<const PathPoint> pathIn,
                    std::string_view hair, double widthIn, const TriageDetectors& detectors) {
  TriageResult res;
  const int W = picture.W, H = picture.H;
  // The sample count is checked here because the crop below computes addresses from W and H alone.
  if (W <= 0 || H <= 0 || picture.Pix.size() != 3 * static_cast<size_t>(W) * H) return res;
  const int longEdge = std::max(W, H);
  const double width = clampCoord(widthIn, 0, 1);
  const double Rb = std::max(kMinBrush, width * longEdge);

  // The marked region [x0, x1) x [y0, y1) in pixels.
  std::optional<Rect> box;
  if (boxIn) {
    box = Rect{clampCoord(boxIn->X, kCoordLo, kCoordHi), clampCoord(boxIn->Y, kCoordLo, kCoordHi),
               clampCoord(boxIn->W, 0, kSizeHi), clampCoord(boxIn->H, 0, kSizeHi)};
  }
  // With a box the path is dropped at once; from here on, an absent box is what marks a traced
  // line.
  const std::vector<PathPoint> path = box ? std::vector<PathPoint>{} : clampedPath(pathIn);
  int64_t x0, y0, x1, y1;
  if (box) {
    x0 = base::SafeInt64(box->X * W);
    y0 = base::SafeInt64(box->Y * H);
    x1 = base::SafeInt64((box->X + box->W) * W);
    y1 = base::SafeInt64((box->Y + box->H) * H);
  } else {
    if (path.empty()) return res;
    // The bounds start inverted so that the points can widen them. For a path wholly left of the
    // picture x1 stays 0, and the padding then leaves a narrow strip at the edge instead of an
    // empty region.
    x0 = W;
    y0 = H;
    x1 = 0;
    y1 = 0;
    for (const PathPoint& p : path) {
      const int64_t px = base::SafeInt64(p[0] * W), py = base::SafeInt64(p[1] * H);
      x0 = std::min(x0, px);
      y0 = std::min(y0, py);
      x1 = std::max(x1, px);
      y1 = std::max(y1, py);
    }
    // The 2 extra pixels make up for the fractions lost in converting the points and the radius,
    // so the rectangle does not cut off pixels the brush reaches.
    const int64_t pad = base::SafeInt64(Rb) + 2;
    x0 -= pad;
    y0 -= pad;
    x1 += pad;
    y1 += pad;
  }
  x0 = std::max<int64_t>(x0, 0);
  y0 = std::max<int64_t>(y0, 0);
  x1 = std::min<int64_t>(x1, W);
  y1 = std::min<int64_t>(y1, H);
  if (x1 - x0 < kMinRegion || y1 - y0 < kMinRegion) return res;

  // The context crop.
  const int64_t m = std::max(kMinMargin, std::max(x1 - x0, y1 - y0) / 2);
  const int cx0 = static_cast<int>(std::max<int64_t>(x0 - m, 0)), cy0 = static_cast<int>(std::max<int64_t>(y0 - m, 0));
  const int cx1 = static_cast<int>(std::min<int64_t>(x1 + m, W)), cy1 = static_cast<int>(std::min<int64_t>(y1 + m, H));
  const int cw = cx1 - cx0, ch = cy1 - cy0;
  const RGBPtr crop = cropOf(picture, cx0, cy0, cw, ch);
  const size_t n = static_cast<size_t>(cw) * ch;
  DefectMask D(n, 0);

  // The dust networks at low thresholds: seeds at probability 0.3, growth
  // down to 0.12.
  std::vector<std::string> nets{""};
  if (hair == "experimental") nets.emplace_back("v4b");
  // The network answers in logits, so the thresholds are converted once instead of each pixel:
  // ln(0.3 / 0.7) is about -0.85 and ln(0.12 / 0.88) about -1.99.
  const auto seedLogit = static_cast<float>(std::log(0.3 / 0.7));
  const auto growLogit = static_cast<float>(std::log(0.12 / 0.88));
  for (const std::string& name : nets) {
    const std::optional<Plane> logits = dustProbCrop(*crop, name, longEdge, detectors.load);
    // A network without an answer of the crop's size is passed over, and the other detectors still
    // run.
    if (!logits || logits->size() != n) continue;
    std::vector<uint8_t> seeds(n);
    for (size_t i = 0; i < n; ++i) {
      const float l = (*logits)[i];
      // 2 is a seed, 1 a pixel that counts only if hysteresis keeps it, 0 nothing. D may take the
      // result only after hysteresis, or lone weak pixels would get in.
      seeds[i] = l >= seedLogit ? 2 : l >= growLogit ? 1 : 0;
    }
    hysteresis(seeds, cw, ch);
    for (size_t i = 0; i < n; ++i) D[i] |= seeds[i] != 0 ? 1 : 0;
  }

  // Faint hairs at scales 1 to 3, each at two offsets, normal then
  // candidate mode.
  for (int b = 1; b <= 3; ++b) {
    for (const int o : {0, kFaintOffset * b}) {
      // A 200 x 200 crop runs scale 3 at offset 0 (66 pixels a side) but not at offset 72, where
      // 128 / 3 leaves only 42.
      if ((cw - o) / b < kFaintMinSide || (ch - o) / b < kFaintMinSide) continue;
      const RGBPtr small = reducedFrom(*crop, o, b);
      const int rw = small->W, rh = small->H;
      for (const bool candidate : {false, true}) {
        const std::optional<DefectMask> fm = detectors.faint(*small, candidate);
        if (!fm || fm->size() != static_cast<size_t>(rw) * rh) continue;
        for (int ry = 0; ry < rh; ++ry) {
          for (int rx = 0; rx < rw; ++rx) {
            if ((*fm)[static_cast<size_t>(ry) * rw + rx] == 0) continue;
            for (int dy = 0; dy < b; ++dy) {
              // Undoes the reduction: at scale 2 and offset 0 the reduced pixel (50, 40) fills
              // crop columns 100 to 101 and rows 80 to 81. The floor in reducedFrom keeps these
              // blocks inside the crop.
              uint8_t* row = D.data() + static_cast<size_t>(o + b * ry + dy) * cw + o + b * rx;
              std::fill(row, row + b, uint8_t{1});
            }
          }
        }
      }
    }
  }

  // A traced line: anything clearly darker than its neighbourhood.
  if (!box) {
    Plane s(n), sq(n);
    for (size_t i = 0; i < n; ++i) {
      s[i] = crop->Pix[3 * i] + crop->Pix[3 * i + 1] + crop->Pix[3 * i + 2];
      sq[i] = s[i] * s[i];
    }
    const int r = static_cast<int>(std::max<int64_t>(4, base::SafeInt64(2 * Rb)));
    const Plane mean = boxBlurF(s, cw, ch, r);
    const Plane meanSq = boxBlurF(sq, cw, ch, r);
    const Plane smooth = binomial3(s, cw, ch);
    for (size_t i = 0; i < n; ++i) {
      // The variance is the mean of the squares less the square of the mean. Rounding can push it
      // slightly below 0 on even film, hence the max before the root.
      const float sd = std::sqrt(std::max(0.0f, meanSq[i] - mean[i] * mean[i]));
      // Both tests must hold. With a mean of 1.5 and sd 0.1 the first decides, at 1.36; with sd
      // 0.02 the 5 % drop does, at 1.425, which keeps tiny dips on even film out. Comparisons with
      // NaN are false, so such samples mark nothing.
      if (smooth[i] < mean[i] - 3.5f * sd * 0.4f && smooth[i] < 0.95f * mean[i]) D[i] = 1;
    }
  }

  // What lies in the mark (and under the brush).
  DefectMask S(n, 0);
  for (int y = 0; y < ch; ++y) {
    const int py = cy0 + y;
    if (py < y0 || py >= y1) continue;
    for (int x = 0; x < cw; ++x) {
      const size_t i = static_cast<size_t>(y) * cw + x;
      const int px = cx0 + x;
      if (D[i] == 0 || px < x0 || px >= x1) continue;
      // Measured from the pixel's centre. The walk along the path comes last because it is the
      // costly test, and D has already ruled out unmarked pixels.
      if (!box && !nearPath(path, W, H, px + 0.5, py + 0.5, Rb)) continue;
      S[i] = 1;
      ++res.pixels;
    }
  }
  // Growth comes after the count, so pixels holds only what was detected, while the coverage test
  // and the cells below see the grown mask.
  S = dilate(std::move(S), cw, ch, 1);

  // A traced line the detectors mostly missed is covered along itself.
  if (!box) {
    int64_t points = 0, covered = 0;
    densePath(path, W, H, kTraceStep, [&](double px, double py) {
      ++points;
      // Path points may lie outside the crop. Their window is then empty or cut short, and those
      // that find nothing still count as uncovered points.
      const int64_t ix = base::SafeInt64(px) - cx0, iy = base::SafeInt64(py) - cy0;
      bool hit = false;
      for (int64_t y = std::max<int64_t>(iy - kTraceWindow, 0);
           y <= std::min<int64_t>(iy + kTraceWindow, ch - 1) && !hit; ++y) {
        for (int64_t x = std::max<int64_t>(ix - kTraceWindow, 0); x <= std::min<int64_t>(ix + kTraceWindow, cw - 1);
             ++x) {
          if (S[static_cast<size_t>(y) * cw + static_cast<size_t>(x)] != 0) {
            hit = true;
            break;
          }
        }
      }
      if (hit) ++covered;
      return true;
    });
    // Exactly half is enough to avoid tracing: of 100 points, 50 covered leave the path alone and
    // 49 do not.
    if (points > 0 && 2 * covered < points) {
      res.traced = true;
      // Half the brush, held within 2 to 4 pixels: a brush of 3 gives 2, one of 6 gives 3, one of
      // 30 gives 4. The spacing of 0.8 rr is below the radius, so neighbouring discs overlap.
      const double rr = std::max(2.0, std::min(0.5 * Rb, 4.0));
      densePath(path, W, H, 0.8 * rr, [&](double px, double py) {
        res.spots.push_back(Spot{px / W, py / H, rr / longEdge});
        return res.spots.size() < kMaxTriageSpots;
      });
    }
  }

  // Cell spots: one disc of 1.6 px on the shared corner of every 2 x 2 cell
  // that holds a kept pixel.
  for (int y = 0; y < ch && res.spots.size() < kMaxTriageSpots; y += 2) {
    for (int x = 0; x < cw && res.spots.size() < kMaxTriageSpots; x += 2) {
      bool set = S[static_cast<size_t>(y) * cw + x] != 0;
      // In a crop of odd width or height the last cells are only partly there, so the neighbours
      // need these bounds checks.
      if (x + 1 < cw) set = set || S[static_cast<size_t>(y) * cw + x + 1] != 0;
      if (y + 1 < ch) {
        set = set || S[static_cast<size_t>(y + 1) * cw + x] != 0;
        if (x + 1 < cw) set = set || S[static_cast<size_t>(y + 1) * cw + x + 1] != 0;
      }
      if (set) {
        // The cell at crop (98, 78) has its shared corner at (99, 79). Adding cx0 and cy0 returns
        // it to picture pixels before x is divided by the width, y by the height and the radius by
        // the long edge.
        res.spots.push_back(
            Spot{static_cast<double>(cx0 + x + 1) / W, static_cast<double>(cy0 + y + 1) / H, kSpotRadiusPx / longEdge});
      }
    }
  }
  return res;
}

}  // namespace detail

TriageResult Triage(const RGB& picture, const std::optional<Rect>& box, std::span<const PathPoint> path,
                    std::string_view hair, double width) {
  return detail::triage(picture, box, path, hair, width, detail::TriageDetectors{});
}

}  // namespace pelorin::imgproc
