// The network engine of the defect mask. A dust network gives, for every
// pixel of a picture of film transmission (dirt darker than what surrounds
// it; see dustmask.h), a logit that the pixel belongs to dust, a hair or a
// scratch. dustProbNet runs it at up to three scales and keeps each pixel's
// largest logit; dustMaskAIWith (declared in dustmask.h, with
// DustAIAvailable) thresholds the logits with hysteresis from the frame's
// sensitivity, verifies the shapes (verify.h), dilates, extends hairs and
// adds faint ones (hairs.h), and verifies again.
//
// Logit planes are W*H floats, row by row: the network's raw output, not
// passed through a sigmoid, so thresholds are logits too. Seed planes are
// W*H bytes: 2 confident, 1 possible, 0 nothing; after hysteresis 1 marked,
// 0 not.
//
// The network sees tiles of 2048 x 2048 pixels whose central 1920 x 1920
// (the core) is kept, 64 pixels of margin read by mirroring at the picture's
// edges (nettiles.h). Tiles are built on worker threads that end before a
// call returns and inferred one at a time on the calling thread. The row
// passes run on ParallelRows. Nothing is kept between calls; the picture
// is only read and must not be written by others during a call. Samples
// may be NaN or Inf (pictures come from files): NaN logits are neither
// confident nor possible.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "imgproc/compute.h"
#include "imgproc/dust.h"
#include "imgproc/dustmask.h"
#include "imgproc/image.h"
#include "imgproc/nettiles.h"

namespace pelorin::imgproc {

inline constexpr int kDustTile = 2048;
inline constexpr int kDustCore = 1920;
inline constexpr int kDustMargin = 64;
inline constexpr TileGeometry kDustTiles{kDustTile, kDustCore, kDustMargin};

// The logit plane of picture (W*H floats) from model, tile by tile, or none
// when an inference fails (or answers fewer than 2048*2048 values) or Pix
// does not hold 3*W*H samples. max(P - 1, 1) threads build tiles, P being
// base::ProcessorCount(); at most 8 built tiles wait for the network.
std::optional<Plane> probAt(Model& model, const RGB& picture);

// The long edges dustProbNet runs a picture of long edge longEdge (>= 1)
// at, in order: f = min(longEdge, 5000) (the picture fitted to 5000), f / 2
// when that is at least 600, and longEdge itself when above 5000.
std::vector<int> dustScales(int longEdge);

// Hands out a dust network by name ("v4b" or any other, as DustModel), or
// throws base::Error when it cannot be loaded.
using DustLoader = std::function<Model*(std::string_view name)>;

// The largest logit of each pixel over the scales: the picture fitted to a
// long edge of 5000, fitted to half of min(long edge, 5000) when that half
// is at least 600, and the picture itself when its long edge exceeds 5000
// (GPU first, probAtGPU of dustgpu.h). None when the network named name
// cannot be loaded or the first scale fails; a failure at a later scale
// only drops that scale.
std::optional<Plane> dustProbNet(const RGB& picture, std::string_view name);

// The logits of a crop (W*H of the crop) at the scales of the whole frame it
// was cut from, whose long edge is frameLong: min(1, 5000 / F), then
// (min(F, 5000) div 2) / F when that half is at least 600, then 1 when
// F > 5000, each scale s run at t = round(c * s) (c the crop's long edge,
// halves away from zero) and skipped when t < 64 or its inference fails.
// No GPU pass. None when the network cannot be loaded, frameLong < 1 or
// every scale was skipped.
std::optional<Plane> dustProbCrop(const RGB& crop, std::string_view name, int frameLong);

// plane (w x h) resampled to W x H: the plane itself when the sizes agree,
// else bilinear with pixel centres at +0.5, indices clamped to the plane and
// fractions not. A plane whose length is not w*h, or a non-positive size,
// answers W*H zeros.
Plane resizePlane(const Plane& plane, int w, int h, int W, int H);

// a = max(a, b) sample by sample (W*H each; nothing when a length differs).
void maxInto(Plane& a, const Plane& b, int W, int H);

// The possible-pixel logit for confidence p: ln(q / (1 - q)) with
// q = max(0.35 p, 0.05), in double, answered as float.
float hysteresisLow(double p);

// Keeps the possible pixels (1) 8-connected to a confident one (2): seeds
// becomes 1 there and at the confident pixels, 0 elsewhere. A plane whose
// length is not W*H, or one of 2^32 pixels or more, is left alone.
void hysteresis(std::vector<uint8_t>& seeds, int W, int H);

namespace detail {

// The thresholds for effective sensitivity s: p = clamp(1.05 - 0.8 s, 0.01,
// 0.99), confident from high = ln(p / (1 - p)) (float), possible from
// low = hysteresisLow(p).
struct DustThresholds {
  float high = 0;
  float low = 0;
};
DustThresholds dustThresholds(double s);

// The radius the network mask is dilated by before the hair stages:
// max(1, round(long / 5000 * 1.5)), halves away from zero.
int64_t dustDilation(int longEdge);

// dustProbNet, dustProbCrop and dustMaskAIWith with the network from load
// instead of the runtime.
std::optional<Plane> dustProbNet(const RGB& picture, std::string_view name, const DustLoader& load);
std::optional<Plane> dustProbCrop(const RGB& crop, std::string_view name, int frameLong, const DustLoader& load);
std::optional<DefectMask> dustMaskAI(const RGB& picture, double s, const DustOptions& options,
                                     const DustLoader& load);

}  // namespace detail

}  // namespace pelorin::imgproc
