// The dust network's full-size pass on the GPU (dustProbNet's third scale,
// for pictures whose long edge exceeds 5000): the logits probAt computes,
// with the picture's log planes made once on the device and each tile's
// input cut from them there.
//
// The picture crosses to the device once, in bands (gpuplanes.h), and stays
// there as three log2 planes; each 2048-pixel tile's input is extracted,
// mirrored at the edges, and its channel means removed on the device (64
// partial sums per channel instead of reading the 48 MiB input back), and
// only its cw x ch core (at most 1920 x 1920) comes back.
//
// GPU work is never required: probAtGPU answers none whenever it cannot
// run, and the caller computes the same pass with probAt. Only a kernel
// build failure is logged ("gpu dust: not used (%v)", once per process).
//
// Locking: the device lock is held from the first buffer to the end of the
// log planes and released before the tiles, because the network runtime
// takes it itself for each inference and runs the fill and read steps
// under it. Every device buffer of a call is released on every way out.
#pragma once

#include <memory>
#include <optional>

#include "cl/device.h"
#include "imgproc/compute.h"
#include "imgproc/dustmask.h"
#include "imgproc/image.h"

namespace pelorin::imgproc {

// Whether the dust kernel set is usable on d: built the first time any
// caller asks, once per process, and kept, usable or not.
bool dustGPUKernels(cl::Device& d);

// The logit plane of picture (W*H floats, the logits of probAt up to
// float rounding of the channel means), or none when there is no device,
// the kernel set is unusable, one plane (4*W*H bytes) exceeds the device's
// largest buffer, the picture is empty or malformed, or any device step or
// the network's device inference fails.
std::optional<Plane> probAtGPU(Model& model, const RGB& picture);

namespace detail {

// The five kernels of the dust pass.
struct DustKernels {
  cl::Kernel logplanes;
  cl::Kernel extract;
  cl::Kernel tilesum;
  cl::Kernel submean;
  cl::Kernel core;
};

// Builds the kernel set on d, or logs "gpu dust: not used (%v)" and
// answers nullptr.
std::unique_ptr<DustKernels> buildDustKernels(cl::Device& d);

// Whether d can take picture: W, H >= 1, 3*W*H samples, one plane of
// 4*W*H bytes within d's largest buffer and W*H below 2^31.
bool dustGPUFits(const RGB& picture, const cl::Device& d);

// The partial sums one tile's channel means take: 64 per channel.
inline constexpr int64_t kTileSumFloats = 3 * 64;

// Fills a network input buffer with the tile whose core starts at (tx, ty)
// of the planes p0..p2 (w x h): extract (p0, p1, p2, input, tx, ty, margin,
// tile, w, h) over 2048 x 2048, then the channel means through part
// (kTileSumFloats floats) taken away by tilesum over (16384, 3) in groups of
// (256, 1) and submean over (2048^2, 3). Shared by the dust pass and the
// resident picture's mask, whose extract kernels differ in what planes they
// read. Hold the device lock (the network's fill step holds it).
void fillNetTile(cl::Device& d, const cl::Kernel& extract, const cl::Kernel& tilesum, const cl::Kernel& submean,
                 cl::Buffer& p0, cl::Buffer& p1, cl::Buffer& p2, cl::Buffer& input, cl::Buffer& part, int tx, int ty,
                 int w, int h);

// probAtGPU on a given device and kernel set (made on that device).
std::optional<Plane> probAtGPU(Model& model, const RGB& picture, cl::Device& d, const DustKernels& k);

}  // namespace detail

}  // namespace pelorin::imgproc
