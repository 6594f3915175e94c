// Grain: how strong a picture's grain is at each brightness (GrainCurve,
// measured by GrainCurveOf on clean pixels), and grain reduction with the
// grain network (ReduceGrain).
//
// Units: the curve works in natural logarithms of light, floor 1e-6; the
// network sees log2 of light, floor 1e-4.
//
// Threads: GrainCurveOf measures bands of rows, and counts its long lists,
// on worker threads that end before it returns; GrainCurve::At runs on the calling thread, and a curve
// is a plain value that any number of threads may read. ReduceGrain
// builds network tiles on worker threads that end before it returns and
// infers on the calling thread. Only Pix of a picture is ever written; IR is
// left as it is.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>

#include "imgproc/compute.h"
#include "imgproc/image.h"
#include "imgproc/nettiles.h"

namespace pelorin::imgproc {

// Grain sigma by band of natural-log green light. Band b covers
// [Lo + b*Step, Lo + (b+1)*Step); each band holds the sigma shared by the
// three channels, then the red, green and blue sigmas of each channel
// alone, in natural-log units. The all-zero curve (Step 0) means no grain.
struct GrainCurve {
  static constexpr int kBands = 16;

  float Lo = 0;
  float Step = 0;
  std::array<std::array<float, 4>, kBands> Sig{};

  // (shared, red, green, blue) at natural-log green level x, interpolated
  // between band centres Lo + (b + 0.5)*Step and held flat beyond the first
  // and last centre. Step <= 0 or a NaN x answers band 0.
  std::array<float, 4> At(float x) const;

  bool operator==(const GrainCurve&) const = default;
};

// Measures the grain of picture on a sparse grid of 5x5 windows. mask (W*H
// bytes, non-zero = marked) may be empty, meaning none; positions whose
// window touches a marked pixel, or holds a non-finite sample, are not
// measured. Too few measured positions (under 100), a picture whose Pix is
// not 3*W*H samples or a mask of another non-zero length give the all-zero
// curve. Never fails.
GrainCurve GrainCurveOf(const RGB& picture, std::span<const uint8_t> mask = {});

// Removes grain from picture in place with the grain network, scaled by
// strength (limited to 1): every sample v becomes max(v, 1e-4) *
// 2^(-s * G), G being the network's answer for that sample. Answers true
// when done, and at once when strength <= 0 (nothing loaded, nothing
// touched). Answers false, with the picture bit for bit unchanged, when the
// network cannot be loaded, an inference fails, or Pix is not 3*W*H
// samples.
bool ReduceGrain(RGB& picture, double strength);

// Whether the grain network loads (the built-in one, or the file named by
// KV_GRAIN_MODEL).
bool GrainAIAvailable();

// ReduceGrain with the network taken from load, which answers a model or
// throws base::Error; it is called only when strength > 0.
bool reduceGrainWith(RGB& picture, double strength, const std::function<Model*()>& load);

// GrainCurveOf that also marks, in nonFinite (H * ceil(W/32) bytes, row by
// row), which 32-pixel pieces of each row hold an infinite or NaN sample (1)
// or not (0): healing needs both, and both read the whole picture, so they
// share one pass. Every byte is 1 when the picture or mask is not as
// GrainCurveOf wants it; nonFinite of another length is left alone.
GrainCurve grainCurveOf(const RGB& picture, std::span<const uint8_t> mask, std::span<uint8_t> nonFinite);
inline constexpr int kNonFinitePiece = 32;

// The value a full sort of v would put at place k (k < v.size()), for
// finite values (-0 counting as 0); v is left as it is. The grain curve's
// percentiles and medians.
float placeOf(std::span<const float> v, size_t k);

// Network tile geometry (imgproc/nettiles.h): 1024-pixel tiles on a 960
// grid with a 32-pixel margin read by mirroring.
inline constexpr int kGrainTile = 1024;
inline constexpr int kGrainCore = 960;
inline constexpr int kGrainMargin = 32;
inline constexpr TileGeometry kGrainTiles{kGrainTile, kGrainCore, kGrainMargin};

}  // namespace pelorin::imgproc
