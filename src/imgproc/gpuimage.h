// A picture kept on the shared GPU device as three float planes, so that a
// sequence of GPU steps (the defect mask and heal, the resident renderer)
// runs without moving the picture back and forth.
//
// UploadGPU makes one from an RGB; Download turns the planes back into an
// RGB (without an infrared plane); MaskBytes and UploadMask carry byte masks
// between the processors and the device; Release frees everything the
// picture holds. GPU work is never required: when UploadGPU answers nullptr
// the caller takes its processor path.
//
// Planes: P[c] holds W*H floats of channel c (red, green, blue), row by row,
// in the linear light of the source. Byte masks: one byte per pixel, row by
// row (0 clear, non-zero marked), packed four to a word into a buffer of
// (W*H + 3) / 4 floats; the bytes after the W*H-th are zero padding.
//
// Ownership: every buffer the picture allocates (planes, masks, the
// temporaries of a running step) is in its list until freed; Release (or
// the destructor) frees whatever is left. The source RGB is kept by
// reference, not copied: the caller keeps it alive and unchanged while the
// GPU picture lives.
//
// Locking: the device lock guards the device and the picture's buffer list.
// UploadGPU, Download, MaskBytes, UploadMask, Release, DustMask and Heal
// take it themselves (DeviceLock, not recursive): never call them with it
// held. A picture is used by one thread at a time; other threads may use
// the device between its operations.
//
// Errors: UploadGPU answers nullptr with nothing left allocated. The others
// throw base::Error: ErrGPUImageUnavailable when a buffer cannot be
// allocated, "gpu image: mask size mismatch", or the device layer's read
// and write errors unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "cl/device.h"
#include "imgproc/compute.h"
#include "imgproc/dust.h"
#include "imgproc/dustnet.h"
#include "imgproc/grain.h"
#include "imgproc/image.h"

namespace pelorin::imgproc {

// "gpu image: unavailable": a buffer the picture needs cannot be allocated.
extern const base::Error ErrGPUImageUnavailable;

namespace detail {

// The picture's kernel set by name: "deinterleave", "shrink", "extract",
// "tilesum", "submean", "coremax", "fill", "upmax", "threshold",
// "threshold2", "spot", "dilrow", "dilcol", "pull0", "pull", "push", "push0"
// (made in that order).
using ImageKernels = std::map<std::string, cl::Kernel>;

// The names above, in order.
const std::vector<std::string>& imageKernelNames();

// One size the defect mask runs the network at: w x h, and whether it is
// the picture's own planes (the full-size pass above a long edge of 5000)
// rather than a shrunk copy.
struct MaskScale {
  int w = 0;
  int h = 0;
  bool full = false;
  bool operator==(const MaskScale&) const = default;
};
// The sizes for a picture of W x H (W, H >= 1), in order: the picture
// fitted to a long edge of min(long, 5000), fitted to half of that when the
// half is at least 600, and the picture itself when its long edge exceeds
// 5000 (dustScales of dustnet.h).
std::vector<MaskScale> maskScales(int W, int H);

// The mask's logit thresholds for a stored sensitivity (<= 0 or NaN
// meaning 0.5): dustThresholds of dustnet.h.
DustThresholds maskThresholds(double sensitivity);

// The heal's texture level for a pyramid of n >= 1 levels: j = min(n - 1,
// 2), and k = 2^(j + 1), how many times smaller than the picture it is.
struct TextureLevel {
  size_t j = 0;
  int k = 0;
};
TextureLevel textureLevel(size_t n);

// Builds the set on d, or logs "gpu image: not used (%v)" (the program) or
// "gpu image: kernel %s: %v" (the first kernel that fails) and answers
// nullptr; a partial set is never answered.
std::unique_ptr<ImageKernels> buildImageKernels(cl::Device& d);

}  // namespace detail

class GPUImage;

// Whether the kernel set is ready on d: built by the first caller, once
// per process, and kept, usable or not.
bool gpuImgKernels(cl::Device& d);

// The picture on the shared device, or nullptr when there is no device,
// the kernel set is unusable, the picture is empty or malformed (Pix not
// 3*W*H samples), one plane (4*W*H bytes) exceeds the device's largest
// buffer, or an allocation, staging write or dispatch fails. rgb must
// outlive the answer.
std::unique_ptr<GPUImage> UploadGPU(const RGB& rgb);

class GPUImage {
 public:
  ~GPUImage();
  GPUImage(const GPUImage&) = delete;
  GPUImage& operator=(const GPUImage&) = delete;

  int W = 0;
  int H = 0;
  // The red, green and blue planes; owned by the picture.
  std::array<cl::Buffer*, 3> P{};

  // The device holding the planes.
  cl::Device& Device() const { return *d_; }
  // The picture it was uploaded from.
  const RGB& Source() const { return *src_; }

  // The planes as a new picture of W x H, without an infrared plane.
  RGBPtr Download();
  // The W*H bytes of a byte mask buffer (the padding dropped).
  std::vector<uint8_t> MaskBytes(const cl::Buffer& mask);
  // A new byte mask buffer holding bytes (exactly W*H of them), owned by
  // the picture. Nothing is allocated when the size is wrong, and nothing
  // is left allocated when the write fails.
  cl::Buffer& UploadMask(std::span<const uint8_t> bytes);
  // Frees every buffer the picture holds, in allocation order; a second
  // call does nothing. The picture must not be used afterwards.
  void Release();

  // The defect mask of the picture under a frame's dust settings (the
  // fields of DustOptions: Auto, Spots, Engine, Hair, Sensitivity,
  // MaxSize), as a new byte mask buffer owned by the picture (0 clear, 1
  // marked).
  //
  // With autoDetect, an infrared plane on the source, an engine other than
  // "classic" and "ai", and a usable infrared plane (irCrosstalk), the mask
  // is the processors' DustMask of the source, uploaded. Otherwise the dust
  // network ("v4b" for hair "experimental", else the default) runs on the
  // device at the scales of dustProbNet (the picture fitted to 5000, half of
  // that when at least 600, and full size above 5000), the logits are
  // thresholded with hysteresis from the sensitivity (<= 0 meaning 0.5),
  // shape-verified, dilated by max(1, round(long / 5000 * 1.5)), hairs are
  // extended (and faint hairs added for "faint" and "experimental") and
  // verified leniently, as dustMaskAIWith does on the processors; the
  // processor stages run only when the source holds 3*W*H samples. Without
  // autoDetect no network runs and the mask starts clear. The spots are
  // painted last, undilated, as paintSpots paints them.
  //
  // Throws ErrGPUImageUnavailable when a buffer cannot be allocated, a
  // scale cannot be shrunk or the network cannot run on the device; the
  // network loader's and the device layer's errors unchanged. Every
  // temporary is freed on every way out; only the answered mask stays in
  // the picture's list. Takes the device lock itself (and releases it
  // around the network runs).
  cl::Buffer& DustMask(bool autoDetect, std::span<const Spot> spots, const std::string& engine,
                       const std::string& hair, double sensitivity, double maxSize);
  // DustMask with the network from load instead of the runtime (tests).
  cl::Buffer& dustMaskWith(bool autoDetect, std::span<const Spot> spots, const std::string& engine,
                           const std::string& hair, double sensitivity, double maxSize, const DustLoader& load);

  // Heals the planes in place where mask (a byte mask of this picture) is
  // set: a push-pull fill in the natural log of light from the pixels
  // outside the mask grown by 2, plus the fine texture of a clean donor of
  // similar brightness on rings of 3 to 192 pixels, or grain noise of the
  // strength curve gives when no ring has a donor. Pixels outside the mask
  // keep their bits, and the same picture and mask heal the same way every
  // time. A 1 x 1 picture, and a picture with no clean pixel at all, are
  // left unchanged. A mask buffer not of this picture's size fails with
  // "gpu image: mask size mismatch" before anything runs. Throws
  // ErrGPUImageUnavailable when a buffer cannot be allocated and the device
  // layer's errors unchanged; the planes are then unchanged. Frees every buffer it made on every way out. Takes the
  // device lock for its whole run.
  void Heal(const cl::Buffer& mask, const GrainCurve& curve);

  // The buffers the picture holds now, in allocation order (tests).
  size_t BufferCount() const { return bufs_.size(); }

  // UploadGPU on a given device and kernel set (made on that device).
  static std::unique_ptr<GPUImage> upload(const RGB& rgb, cl::Device& d, const detail::ImageKernels& k);

 private:
  GPUImage(const RGB& src, cl::Device& d, const detail::ImageKernels& k);

  // With the device lock held: a buffer of n floats added to the list, or
  // nullptr (the error is dropped; callers report ErrGPUImageUnavailable).
  cl::Buffer* alloc(int64_t n);
  // With the device lock held: takes the buffer out of the list (its first
  // occurrence) and releases it, also when it was not in the list.
  void free(cl::Buffer* b);
  // With the device lock held: releases the whole list.
  void releaseAll();
  // The kernel of that name (one of the set).
  const cl::Kernel& kernel(const std::string& name) const;
  // Runs model over the planes p0..p2 (w x h) in 2048-pixel tiles on the
  // device and writes their logits into out (w x h) by maximum. Takes the
  // device lock itself for its own buffer; the network takes it for each
  // tile: call without it.
  void logits(Model& model, int w, int h, cl::Buffer& out, cl::Buffer& p0, cl::Buffer& p1, cl::Buffer& p2);
  // With the device lock held: the W*H bytes of a byte mask, and the bytes
  // written back into one.
  std::vector<uint8_t> readMask(const cl::Buffer& mask) const;
  void writeMask(cl::Buffer& mask, std::span<const uint8_t> bytes);

  // The temporaries of one step, freed on every way out (gpuimage.cpp).
  class Scratch;

  const RGB* src_;
  cl::Device* d_;
  const detail::ImageKernels* k_;
  std::vector<std::unique_ptr<cl::Buffer>> bufs_;
};

}  // namespace pelorin::imgproc
