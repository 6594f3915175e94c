/*
 * Runs a neural network over a picture at up to three sizes and turns its scores into a mask of
 * dust pixels. probAt scores one picture tile by tile; dustProbNet and dustProbCrop call it per
 * scale, resize each result back and keep the per-pixel maximum. Scores stay logits throughout, so
 * the thresholds are converted to logits too. dustMaskAI then classifies pixels, joins weak ones
 * to strong ones, verifies, dilates and extends hairs, in that order. An empty optional means no
 * usable result, and the model comes from a loader passed as a parameter.
 */
#include "imgproc/dustnet.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "base/cpu.h"
#include "base/error.h"
#include "base/goarith.h"
#include "imgproc/dustgpu.h"
#include "imgproc/hairs.h"
#include "imgproc/measure.h"
#include "imgproc/nettiles.h"
#include "imgproc/verify.h"

namespace pelorin::imgproc {

namespace {

// Floats in one tile of network output, the least probAt accepts before it copies from it.
constexpr size_t kTilePlane = size_t(kDustTile) * kDustTile;
// Built tiles waiting for the network: with the builders' and the one being
// inferred, this bounds the 48 MiB buffers in use whatever the picture size.
constexpr size_t kQueueDepth = 8;
// The long edge of the first scale, and the smallest half scale run.
constexpr int kFitEdge = 5000;
constexpr int kMinHalf = 600;
// Crop scales whose long edge falls below this are skipped.
constexpr int64_t kMinCropEdge = 64;

size_t pixelCount(int W, int H) {
  if (W <= 0 || H <= 0) return 0;
  return size_t(W) * size_t(H);
}

// The sides are tested first, so an empty picture is refused here, whereas probAt lets a
// zero-sided one with no samples through.
bool wellFormed(const RGB& p) { return p.W > 0 && p.H > 0 && p.Pix.size() == 3 * pixelCount(p.W, p.H); }

// model, or nullptr when it cannot be loaded.
Model* loadOrNull(const DustLoader& load, std::string_view name) {
  try {
    return load(name);
  } catch (const base::Error&) {
    // Only base::Error becomes a null model; any other exception still reaches the caller.
    return nullptr;
  }
}

Model* runtimeDust(std::string_view name) { return DustModel(name); }

}  // namespace

// Returns one logit per pixel, in row order at the picture's own size, or nothing when the buffer
// does not hold three samples per pixel or the tile run does not finish.
std::optional<Plane> probAt(Model& model, const RGB& picture) {
  if (picture.W < 0 || picture.H < 0 || picture.Pix.size() != 3 * pixelCount(picture.W, picture.H)) {
    return std::nullopt;
  }
  const int W = picture.W, H = picture.H;
  Plane L(pixelCount(W, H));
  // One processor is left out of the builder count, but at least one builder remains on a
  // single-core machine.
  const TileRun run{kDustTiles, std::max(base::ProcessorCount() - 1, 1), kQueueDepth};
  const bool done = runTiles(picture, run, [&](int tx, int ty, std::span<const float> input) {
    const std::vector<float> out = Infer(model, input, kDustTile, kDustTile);
    if (out.size() < kTilePlane) throw base::Error("dust: short network output");
    // Tiles at the right and bottom edges are cut to the picture, otherwise the copy below would
    // write past the row or the plane.
    const int rows = std::min(kDustCore, H - ty), cols = std::min(kDustCore, W - tx);
    for (int i = 0; i < rows; ++i) {
      // Only the core of the tile is kept: the source skips the margin on the top and left and
      // steps by the full tile width, while the target steps by W.
      const float* src = out.data() + size_t(i + kDustMargin) * kDustTile + kDustMargin;
      std::memcpy(L.data() + (size_t(ty) + size_t(i)) * size_t(W) + size_t(tx), src, size_t(cols) * sizeof(float));
    }
  });
  if (!done) return std::nullopt;
  return L;
}

// The fitted size comes first because dustProbNet treats it as the mandatory one. A long edge of
// 6000 gives 5000, 2500, 6000; one of 1000 gives only 1000, as its half is below 600.
std::vector<int> dustScales(int longEdge) {
  std::vector<int> out{std::min(longEdge, kFitEdge)};
  if (out[0] / 2 >= kMinHalf) out.push_back(out[0] / 2);
  if (longEdge > kFitEdge) out.push_back(longEdge);
  return out;
}

// Bilinear resize from w by h to W by H. A source whose length does not match its sides yields
// zeros at the target size, not a failure.
Plane resizePlane(const Plane& plane, int w, int h, int W, int H) {
  if (w == W && h == H) return plane;
  Plane out(pixelCount(W, H), 0.0f);
  if (out.empty() || w <= 0 || h <= 0 || plane.size() != pixelCount(w, h)) return out;
  // Source columns and fractions depend only on x.
  const auto cols = static_cast<size_t>(W);
  std::vector<int> x0s(cols), x1s(cols);
  std::vector<float> fxs(cols);
  for (int x = 0; x < W; ++x) {
    // Pixel centres are aligned, so the first position can be negative. From 2 to 4 columns, x = 0
    // gives -0.25: floor -1, fraction 0.75, and both clamped columns are 0, which repeats the edge
    // value.
    const double sx = (x + 0.5) * w / W - 0.5;
    const double x0 = std::floor(sx);
    fxs[size_t(x)] = static_cast<float>(sx - x0);
    x0s[size_t(x)] = static_cast<int>(std::clamp(x0, 0.0, double(w - 1)));
    x1s[size_t(x)] = static_cast<int>(std::clamp(x0 + 1, 0.0, double(w - 1)));
  }
  ParallelRows(H, [&](int r0, int r1) {
    for (int y = r0; y < r1; ++y) {
      const double sy = (y + 0.5) * h / H - 0.5;
      const double y0 = std::floor(sy);
      const auto fy = static_cast<float>(sy - y0);
      const float* top = plane.data() + size_t(std::clamp(y0, 0.0, double(h - 1))) * size_t(w);
      const float* bot = plane.data() + size_t(std::clamp(y0 + 1, 0.0, double(h - 1))) * size_t(w);
      float* dst = out.data() + size_t(y) * size_t(W);
      for (int x = 0; x < W; ++x) {
        const float fx = fxs[size_t(x)];
        const int a = x0s[size_t(x)], b = x1s[size_t(x)];
        dst[x] = (bot[a] * (1 - fx) + bot[b] * fx) * fy + (top[a] * (1 - fx) + top[b] * fx) * (1 - fy);
      }
    }
  });
  return out;
}

// Keeps the higher score of the two, so a mark found at one scale survives a miss at another.
// Planes of the wrong length leave a unchanged.
void maxInto(Plane& a, const Plane& b, int W, int H) {
  const size_t n = pixelCount(W, H);
  if (a.size() != n || b.size() != n) return;
  ParallelRows(H, [&](int y0, int y1) {
    for (size_t i = size_t(y0) * size_t(W); i < size_t(y1) * size_t(W); ++i) a[i] = std::max(a[i], b[i]);
  });
}

// Takes the high probability p and returns the low threshold as a logit: 0.35 of p, but no less
// than 0.05. For p = 0.65, q is 0.2275 and the result about -1.22.
float hysteresisLow(double p) {
  const double q = std::max(0.35 * p, 0.05);
  return static_cast<float>(std::log(q / (1 - q)));
}

// Expects 0, 1 or 2 per pixel and leaves 0 or 1. In a one-row picture 1 1 2 0 1 becomes 1 1 1 0 0:
// the last pixel touches no kept one.
void hysteresis(std::vector<uint8_t>& seeds, int W, int H) {
  const size_t n = pixelCount(W, H);
  if (n == 0 || seeds.size() != n || n > std::numeric_limits<uint32_t>::max()) return;
  // 3 marks a kept pixel; possible pixels (1) become 3 when reached from a
  // confident one (2) over 8 neighbours.
  std::vector<uint32_t> stack;
  for (size_t i = 0; i < n; ++i) {
    if (seeds[i] == 2) {
      seeds[i] = 3;
      stack.push_back(uint32_t(i));
    }
  }
  detail::grow8(stack, size_t(W), size_t(H), [&](size_t j) {
    // Refusing pixels already marked 3 keeps each one from being taken twice, which is what lets
    // the growth end.
    if (seeds[j] != 1) return false;
    seeds[j] = 3;
    return true;
  });
  ParallelRows(H, [&](int y0, int y1) {
    for (size_t i = size_t(y0) * size_t(W); i < size_t(y1) * size_t(W); ++i) seeds[i] = seeds[i] == 3 ? 1 : 0;
  });
}

namespace detail {

DustThresholds dustThresholds(double s) {
  // A higher s lowers p and so marks more pixels. The clamp keeps the logit finite: s = 0 would
  // give 1.05 and is held at 0.99, while s = 0.5 gives 0.65, a logit of about 0.62.
  const double p = std::min(std::max(1.05 - 0.8 * s, 0.01), 0.99);
  return {static_cast<float>(std::log(p / (1 - p))), hysteresisLow(p)};
}

// Grows with the picture and never drops below 1: a long edge of 3000 gives 0.9, rounded to 1, and
// 10000 gives 3.
int64_t dustDilation(int longEdge) {
  return std::max<int64_t>(1, base::SafeInt64(base::RoundHalfAway(double(longEdge) / 5000 * 1.5)));
}

std::optional<Plane> dustProbNet(const RGB& picture, std::string_view name, const DustLoader& load) {
  if (!wellFormed(picture)) return std::nullopt;
  Model* model = loadOrNull(load, name);
  if (model == nullptr) return std::nullopt;
  const int W = picture.W, H = picture.H, longEdge = std::max(W, H);

  const std::vector<int> scales = dustScales(longEdge);
  const WorkCopy small(picture, scales[0]);
  std::optional<Plane> L = probAt(*model, *small);
  // Without the first scale there is no result; the later scales only raise scores, so their
  // failure is ignored.
  if (!L) return std::nullopt;
  *L = resizePlane(*L, small->W, small->H, W, H);

  for (size_t i = 1; i < scales.size(); ++i) {
    if (scales[i] == longEdge) {
      // Full size (only above the fitted edge): the GPU first.
      std::optional<Plane> F = probAtGPU(*model, picture);
      if (!F) F = probAt(*model, picture);
      if (F) maxInto(*L, *F, W, H);
    } else {
      const WorkCopy mid(picture, scales[i]);
      if (const std::optional<Plane> M = probAt(*model, *mid)) maxInto(*L, resizePlane(*M, mid->W, mid->H, W, H), W, H);
    }
  }
  return L;
}

// Scales follow the long edge of the whole frame, not the crop, so dust is seen at the same
// magnification as in dustProbNet. With a frame of 6000, a crop of 120 is run at 100 and 120,
// while the half scale gives 50 and is skipped.
std::optional<Plane> dustProbCrop(const RGB& crop, std::string_view name, int frameLong, const DustLoader& load) {
  if (!wellFormed(crop)) return std::nullopt;
  Model* model = loadOrNull(load, name);
  if (model == nullptr || frameLong < 1) return std::nullopt;
  const int W = crop.W, H = crop.H, c = std::max(W, H);
  const double F = frameLong;
  std::vector<double> scales = {std::min(1.0, kFitEdge / F)};
  const int half = std::min(frameLong, kFitEdge) / 2;
  if (half >= kMinHalf) scales.push_back(half / F);
  if (frameLong > kFitEdge) scales.push_back(1);

  // Stays empty until a scale succeeds, so the first success is moved in and the result is empty
  // if all are skipped or fail.
  std::optional<Plane> acc;
  for (const double s : scales) {
    const int64_t t = base::SafeInt64(base::RoundHalfAway(c * s));
    if (t < kMinCropEdge) continue;
    const WorkCopy pic(crop, int(std::min<int64_t>(t, c)));
    std::optional<Plane> Q = probAt(*model, *pic);
    if (!Q) continue;
    Plane q = resizePlane(*Q, pic->W, pic->H, W, H);
    if (!acc) {
      acc = std::move(q);
    } else {
      maxInto(*acc, q, W, H);
    }
  }
  return acc;
}

std::optional<DefectMask> dustMaskAI(const RGB& picture, double s, const DustOptions& options,
                                     const DustLoader& load) {
  const int W = picture.W, H = picture.H;
  const size_t n = pixelCount(W, H);
  // Component and hysteresis indices are 32-bit.
  if (!wellFormed(picture) || n > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  const std::optional<Plane> L = dustProbNet(picture, options.dustNet(), load);
  if (!L) return std::nullopt;

  const DustThresholds t = dustThresholds(s);
  DefectMask B(n);
  ParallelRows(H, [&](int y0, int y1) {
    for (size_t i = size_t(y0) * size_t(W); i < size_t(y1) * size_t(W); ++i) {
      const float l = (*L)[i];
      // Classes as hysteresis expects them: 2 is confident, 1 is possible, 0 is background.
      B[i] = l >= t.high ? 2 : l >= t.low ? 1 : 0;
    }
  });
  hysteresis(B, W, H);
  verifyDustGrown(picture, B, false);

  // Dilated once, before the hair stages: what they add is not dilated.
  DefectMask M = dilate(std::move(B), W, H, dustDilation(std::max(W, H)));
  DefectMask G = M;
  int64_t grown = ExtendHairs(picture, G);
  DefectMask added(n);
  // Taken before the faint pass, so it marks only what ExtendHairs added to the dilated mask.
  for (size_t i = 0; i < n; ++i) added[i] = G[i] != 0 && M[i] == 0;
  if (options.faintPass()) grown += addFaintHairs(picture, G);
  if (verifyDustGrown(picture, G, true, std::span<const uint8_t>(added)) >= 1) ++grown;
  // G replaces the dilated mask only if a hair stage or the last verification reported a change;
  // the values are reduced to 0 and 1.
  if (grown >= 1) {
    for (size_t i = 0; i < n; ++i) M[i] = G[i] != 0 ? 1 : 0;
  }
  return M;
}

}  // namespace detail

std::optional<Plane> dustProbNet(const RGB& picture, std::string_view name) {
  return detail::dustProbNet(picture, name, runtimeDust);
}

std::optional<Plane> dustProbCrop(const RGB& crop, std::string_view name, int frameLong) {
  return detail::dustProbCrop(crop, name, frameLong, runtimeDust);
}

std::optional<DefectMask> dustMaskAIWith(const RGB& picture, double s, const DustOptions& options) {
  return detail::dustMaskAI(picture, s, options, runtimeDust);
}

// The device is tested before its name is asked for, and a model that does not load ends the check
// first.
bool DustAIAvailable() { return DustModelLoads("") && Device() != nullptr && !DeviceName().empty(); }

std::string DustModelIdentity(const DustOptions& options) {
  // The same choice as dustMaskWith (dustmask.cpp).
  const bool network = options.Auto && options.Engine != "classic" && (options.Engine == "ai" || DustAIAvailable());
  // A network that does not load answers no mask, and the classic engine
  // runs.
  if (!network || !DustModelLoads(options.dustNet())) return "classic";
  return DustModelSHA256(options.dustNet());
}

}  // namespace pelorin::imgproc
