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
// UploadGPU, Download, MaskBytes, UploadMask and Release take it themselves
// (DeviceLock, not recursive): never call them with it held. A picture is
// used by one thread at a time; other threads may use the device between
// its operations.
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

  const RGB* src_;
  cl::Device* d_;
  const detail::ImageKernels* k_;
  std::vector<std::unique_ptr<cl::Buffer>> bufs_;
};

}  // namespace pelorin::imgproc
