/*
 * Builds one label plane from two detectors, cuts it into connected pieces and turns the pieces
 * worth showing into ranked candidates. The defect-mask search labels its pixels first, and the
 * faint-hair result then fills in only where that search found nothing. Each piece is measured,
 * tested for size, shape and existing mask cover, and given its spots by compSpots, which leaves
 * out what the mask already covers. Sizes are checked before anything is indexed, so mismatched
 * input ends in an empty list.
 */
#include "imgproc/haircand.h"

#include <algorithm>
#include <cmath>

#include "base/goarith.h"
#include "base/json.h"

namespace pelorin::imgproc {

namespace json = base::json;

const json::Record<HairCandidate>& HairCandidate::JSONRecord() {
  static const json::Record<HairCandidate> r("HairCandidate", {
                                                                  json::Field("spots", &HairCandidate::spots),
                                                                  json::Field("box", &HairCandidate::box),
                                                                  json::Field("length", &HairCandidate::length),
                                                                  json::Field("pixels", &HairCandidate::pixels),
                                                                  json::Field("hair", &HairCandidate::hair),
                                                                  json::Field("likely", &HairCandidate::likely),
                                                              });
  return r;
}

namespace {

constexpr uint8_t kFound = 2;  // marked by the defect-mask search
constexpr uint8_t kFaint = 1;  // marked by the faint-hair detector only
constexpr double kSpotRadiusPx = 1.6;
constexpr double kMaxShare = 0.002;  // of the picture's pixels: larger pieces are not defects

// Widens both factors before multiplying, so the product is not formed in int. A width or height
// of zero or less gives 0, which the callers treat as an empty picture.
size_t pixelCount(int W, int H) {
  if (W <= 0 || H <= 0) return 0;
  return static_cast<size_t>(W) * static_cast<size_t>(H);
}

// The count must be positive as well, or an empty mask would match an empty picture.
bool hasMask(std::span<const uint8_t> mask, int W, int H) {
  return pixelCount(W, H) > 0 && mask.size() == pixelCount(W, H);
}

}  // namespace

std::vector<Spot> compSpots(std::span<const size_t> pixels, int W, int H, int minX, int minY, int maxX, int maxY,
                            std::span<const uint8_t> mask) {
  std::vector<Spot> spots;
  if (pixelCount(W, H) == 0 || pixels.empty()) return spots;
  const bool covers = hasMask(mask, W, H);
  // The extra pixel on each side gives the dilation room to spread; at the picture's edge the box
  // is clamped instead.
  const int x0 = std::max(minX - 1, 0), y0 = std::max(minY - 1, 0);
  const int x1 = std::min(maxX + 1, W - 1), y1 = std::min(maxY + 1, H - 1);
  if (x1 < x0 || y1 < y0) return spots;
  const int bw = x1 - x0 + 1, bh = y1 - y0 + 1;
  DefectMask grid(static_cast<size_t>(bw) * bh, 0);
  const size_t w = static_cast<size_t>(W);
  for (size_t i : pixels) {
    const int x = static_cast<int>(i % w) - x0, y = static_cast<int>(i / w) - y0;
    // Pixels outside the given box are dropped here, as they would index outside the grid.
    if (x >= 0 && x < bw && y >= 0 && y < bh) grid[static_cast<size_t>(y) * bw + x] = 1;
  }
  grid = dilate(std::move(grid), bw, bh, 1);
  const double longEdge = std::max(W, H);
  // Cells are counted from the box's corner, not the picture's. With an odd width or height the
  // last cell reaches past the grid, which the bounds test below skips.
  for (int y = 0; y < bh; y += 2) {
    for (int x = 0; x < bw; x += 2) {
      bool take = false;
      for (int dy = 0; dy < 2 && !take; ++dy) {
        for (int dx = 0; dx < 2 && !take; ++dx) {
          const int gx = x + dx, gy = y + dy;
          if (gx >= bw || gy >= bh || grid[static_cast<size_t>(gy) * bw + gx] == 0) continue;
          // The grid is indexed within the box but the mask over the whole picture, hence x0 and
          // y0 are added back.
          take = !covers || mask[static_cast<size_t>(y0 + gy) * w + static_cast<size_t>(x0 + gx)] == 0;
        }
      }
      if (take) {
        // The centre is the corner the cell's four pixels share. Their outer corners lie about
        // 1.41 pixels away, so a radius of 1.6 covers the whole cell. The radius is stored as a
        // fraction of the long edge: 1.6 / 5000 = 0.00032.
        spots.push_back(
            Spot{static_cast<double>(x0 + x + 1) / W, static_cast<double>(y0 + y + 1) / H, kSpotRadiusPx / longEdge});
      }
    }
  }
  return spots;
}

namespace detail {

DustOptions candidateOptions(const DustOptions& options) {
  DustOptions o = options;
  o.Auto = true;
  o.Spots.clear();
  if (o.Hair.empty()) o.Hair = "faint";
  // An unset sensitivity of 0 thus becomes 0.7, while 0.8 stops at 0.9.
  const double s = o.Sensitivity <= 0 ? 0.5 : o.Sensitivity;
  o.Sensitivity = std::min(s + 0.2, 0.9);
  return o;
}

std::vector<HairCandidate> candidatesFromLabels(const std::vector<uint8_t>& labels, int W, int H,
                                                std::span<const uint8_t> mask) {
  std::vector<HairCandidate> out;
  const size_t n = pixelCount(W, H);
  if (n == 0 || labels.size() != n) return out;
  const bool covers = hasMask(mask, W, H);
  const int longEdge = std::max(W, H);
  // The scale of the picture: sizes are stated for a long edge of 5000.
  const auto k = std::max<int64_t>(1, base::SafeInt64(base::RoundHalfAway(longEdge / 5000.0)));
  // A picture of 5000 x 4000 admits pieces of up to 40000 pixels.
  const auto largest = base::SafeInt64(std::floor(kMaxShare * static_cast<double>(W) * static_cast<double>(H)));
  const size_t w = static_cast<size_t>(W);
  imgproc::forEachComponent(labels, W, H, true, [&](const std::vector<size_t>& comp) {
    const auto count = static_cast<int64_t>(comp.size());
    // The lower limit grows with the area scale: a long edge of 7500 gives k = 2 and a minimum of
    // 24 pixels. Pictures under 3000 pixels yield nothing, their upper limit being below 6.
    if (count < 6 * k * k || count > largest) return;
    int64_t found = 0, covered = 0;
    size_t minX = w, maxX = 0, minY = n, maxY = 0;
    for (size_t i : comp) {
      if (labels[i] == kFound) ++found;
      if (covers && mask[i] != 0) ++covered;
      const size_t x = i % w, y = i / w;
      minX = std::min(minX, x);
      maxX = std::max(maxX, x);
      minY = std::min(minY, y);
      maxY = std::max(maxY, y);
    }
    const double bw = static_cast<double>(maxX - minX + 1), bh = static_cast<double>(maxY - minY + 1);
    const double length = std::hypot(bw, bh);
    // With k = 1, a piece in a 60 x 80 box has length 100 and counts as a hair with at most 1500
    // pixels.
    const bool hair = length >= 40.0 * static_cast<double>(k) && 0.15 * length * length >= static_cast<double>(count);
    const bool likely = 2 * found >= count;
    // Exactly half covered is already enough to drop a piece. A piece found mostly by the faint
    // detector must also have a hair's shape to stay.
    if (static_cast<double>(covered) >= 0.5 * static_cast<double>(count) || !(likely || hair)) return;
    HairCandidate c;
    c.spots = compSpots(comp, W, H, static_cast<int>(minX), static_cast<int>(minY), static_cast<int>(maxX),
                        static_cast<int>(maxY), mask);
    if (c.spots.empty()) return;
    c.box = Rect{static_cast<double>(minX) / W, static_cast<double>(minY) / H, bw / W, bh / H};
    c.length = length;
    c.pixels = count;
    c.hair = hair;
    c.likely = likely;
    out.push_back(std::move(c));
  });
  // Stable, so pieces equal in all three keys keep the order in which they were visited. Cutting
  // the list only afterwards drops the lowest ranked.
  std::stable_sort(out.begin(), out.end(), [](const HairCandidate& a, const HairCandidate& b) {
    if (a.likely != b.likely) return a.likely;
    if (a.hair != b.hair) return a.hair;
    return a.length > b.length;
  });
  if (out.size() > kMaxHairCandidates) out.resize(kMaxHairCandidates);
  return out;
}

std::vector<HairCandidate> hairCandidates(const RGB& picture, std::span<const uint8_t> mask, const DustOptions& options,
                                          const CandidateDetectors& detectors) {
  const int W = picture.W, H = picture.H;
  const size_t n = pixelCount(W, H);
  if (n == 0 || picture.Pix.size() != 3 * n) return {};
  const DustOptions search = candidateOptions(options);
  std::vector<uint8_t> labels = detectors.dustMask(picture, search);
  // A search result of the wrong size counts as nothing found, and the faint detector can still
  // contribute.
  if (labels.size() != n) labels.assign(n, 0);
  for (uint8_t& l : labels) l = l != 0 ? kFound : 0;
  if (std::optional<DefectMask> faint = detectors.faint(picture, true); faint && faint->size() == n) {
    // Only what the search left unlabelled, and only pieces that pass the
    // strict shape test: the candidate mode is permissive on purpose.
    for (size_t i = 0; i < n; ++i) (*faint)[i] = ((*faint)[i] != 0 && labels[i] == 0) ? 1 : 0;
    // This works on the faint mask in place, so the labels must be written after it.
    detectors.verify(picture, *faint);
    for (size_t i = 0; i < n; ++i) {
      if ((*faint)[i] != 0) labels[i] = kFaint;
    }
  }
  return candidatesFromLabels(labels, W, H, mask);
}

}  // namespace detail

std::vector<HairCandidate> HairCandidates(const RGB& picture, std::span<const uint8_t> mask,
                                          const DustOptions& options) {
  return detail::hairCandidates(picture, mask, options, detail::CandidateDetectors{});
}

}  // namespace pelorin::imgproc
