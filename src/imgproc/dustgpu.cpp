/*
 * Computes the dust network's logits for a whole picture on the GPU, tile by tile. The picture is
 * uploaded once as three planes; then, for each tile, one callback fills the network's input from
 * those planes and another copies the tile's core back, and the cores are pasted side by side into
 * the result. The kernels are built once and shared by later calls. A refused picture, a failed
 * setup or a failed tile ends in an empty result, never a partly filled plane.
 */
#include "imgproc/dustgpu.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "imgproc/dustnet.h"
#include "imgproc/gpuplanes.h"

namespace pelorin::imgproc {

namespace {

constexpr std::string_view kDustSource =
#include "dust.cl.inc"
    ;

// Widened before multiplying, so the product is 64-bit: 2048 * 2048 = 4194304 floats per channel.
constexpr int64_t kTilePlane = int64_t(kDustTile) * kDustTile;
// tilesum's items per channel and group size: 64 partial sums a channel.
constexpr int64_t kSumItems = 16384;
constexpr int64_t kSumGroup = 256;
// 16384 / 256 = 64 groups, one partial sum each.
constexpr int64_t kSumGroups = kSumItems / kSumGroup;
// Ties the group count to the size of the part buffer, 3 * 64 = 192 floats; changing one without
// the other would make tilesum and the buffer disagree.
static_assert(3 * kSumGroups == detail::kTileSumFloats);

// The set the program uses, built on the first device that asks.
BuildOnce<detail::DustKernels>& processSet() {
  static BuildOnce<detail::DustKernels> set;
  return set;
}

}  // namespace

namespace detail {

// The braces fill DustKernels by position, so the names must follow the order of its members. A
// missing kernel fails the whole set, just as a failed build does; exceptions other than
// base::Error pass through.
std::unique_ptr<DustKernels> buildDustKernels(cl::Device& d) {
  try {
    const std::unique_ptr<cl::Program> prog = d.Build(kDustSource);
    return std::unique_ptr<DustKernels>(new DustKernels{prog->Kernel("logplanes"), prog->Kernel("extract"),
                                                        prog->Kernel("tilesum"), prog->Kernel("submean"),
                                                        prog->Kernel("core")});
  } catch (const base::Error& e) {
    base::Logf("gpu dust: not used (%v)", e);
    return nullptr;
  }
}

bool dustGPUFits(const RGB& picture, const cl::Device& d) {
  if (picture.W <= 0 || picture.H <= 0) return false;
  // Both sides are known to be positive here, so the unsigned casts below are sound. For 100 x 50,
  // n is 5000: Pix must hold 15000 samples and the device must allow a buffer of 20000 bytes.
  const int64_t n = int64_t(picture.W) * picture.H;
  // One plane must fit one device buffer, and the kernels index planes with
  // 32-bit integers.
  return picture.Pix.size() == size_t(3 * n) && uint64_t(4 * n) <= d.MaxAlloc() &&
         n <= std::numeric_limits<int32_t>::max();
}

// The order matters: tilesum reads the input that extract wrote, and submean reads the sums that
// tilesum left in part while changing that same input.
void fillNetTile(cl::Device& d, const cl::Kernel& extract, const cl::Kernel& tilesum, const cl::Kernel& submean,
                 cl::Buffer& p0, cl::Buffer& p1, cl::Buffer& p2, cl::Buffer& input, cl::Buffer& part, int tx, int ty,
                 int w, int h) {
  extract.Run(d, {kDustTile, kDustTile}, {p0, p1, p2, input, tx, ty, kDustMargin, kDustTile, w, h});
  tilesum.RunLocal(d, {kSumItems, 3}, std::vector<int64_t>{kSumGroup, 1}, {input, part, kTilePlane});
  submean.Run(d, {kTilePlane, 3}, {input, part, kSumGroups, kTilePlane});
}

std::optional<Plane> probAtGPU(Model& model, const RGB& picture, cl::Device& d, const DustKernels& k) {
  if (!dustGPUFits(picture, d)) return std::nullopt;
  const int W = picture.W, H = picture.H;
  const int64_t n = int64_t(W) * H;

  // Every buffer of the call; unique_ptr releases each once on every way out.
  std::unique_ptr<cl::Buffer> p0, p1, p2, part, coreBuf;
  try {
    // Held only to the end of this try block. The tile loop must run without it, because
    // InferOnDevice takes the lock itself.
    DeviceLock lock(d);
    p0 = d.NewBuffer(n);
    p1 = d.NewBuffer(n);
    p2 = d.NewBuffer(n);
    {
      // The staging buffer lives only in this block, so it is released before the next two buffers
      // are allocated.
      const int64_t rows = uploadBandRows(W);
      const std::unique_ptr<cl::Buffer> band = d.NewBuffer(stagingFloats(W, H));
      uploadPlanes(d, k.logplanes, picture, rows, *band, *p0, *p1, *p2);
    }
    part = d.NewBuffer(kTileSumFloats);
    coreBuf = d.NewBuffer(int64_t(kDustCore) * kDustCore);
  } catch (const base::Error&) {
    return std::nullopt;
  }

  Plane out(size_t(n), 0.0f);
  std::vector<float> scratch(size_t(kDustCore) * kDustCore);
  for (int ty = 0; ty < H; ty += kDustCore) {
    for (int tx = 0; tx < W; tx += kDustCore) {
      // Tiles at the right and bottom edges have smaller cores: with W = 2000 the second column
      // starts at 1920 and is 80 wide.
      const int cw = std::min(kDustCore, W - tx), ch = std::min(kDustCore, H - ty);
      const DeviceFill fill = [&](cl::Device& dev, cl::Buffer& input) {
        fillNetTile(dev, k.extract, k.tilesum, k.submean, *p0, *p1, *p2, input, *part, tx, ty, W, H);
      };
      const DeviceConsume read = [&](cl::Device& dev, cl::Buffer& output) {
        // The core is packed in rows of cw floats, so one read of cw * ch floats from the start of
        // coreBuf fetches all of it.
        k.core.Run(dev, {cw, ch}, {output, *coreBuf, kDustMargin, kDustTile, cw, ch});
        coreBuf->Read(dev, std::span<float>(scratch.data(), size_t(cw) * size_t(ch)));
      };
      if (!model.InferOnDevice(kDustTile, kDustTile, fill, read)) return std::nullopt;
      for (int i = 0; i < ch; ++i) {
        // Source rows are cw apart, destination rows W apart. With W = 2000, tx = 1920 and ty = 0,
        // row 1 goes from scratch offset 80 to plane offset 3920.
        std::memcpy(out.data() + (size_t(ty) + size_t(i)) * size_t(W) + size_t(tx), scratch.data() + size_t(i) * cw,
                    size_t(cw) * sizeof(float));
      }
    }
  }
  return out;
}

}  // namespace detail

bool dustGPUKernels(cl::Device& d) { return processSet().Get(d, detail::buildDustKernels) != nullptr; }

std::optional<Plane> probAtGPU(Model& model, const RGB& picture) {
  cl::Device* d = Device();
  // The size checks come first: a picture the device cannot hold does not
  // build the kernels.
  if (d == nullptr || !detail::dustGPUFits(picture, *d)) return std::nullopt;
  // The set stays owned by processSet; k only borrows it. A failed build is remembered as nullptr,
  // so later calls return here without building again.
  const detail::DustKernels* k = processSet().Get(*d, detail::buildDustKernels);
  if (k == nullptr) return std::nullopt;
  return detail::probAtGPU(model, picture, *d, *k);
}

}  // namespace pelorin::imgproc
