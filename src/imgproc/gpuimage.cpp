#include "imgproc/gpuimage.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "imgproc/compute.h"
#include "imgproc/gpuplanes.h"

namespace pelorin::imgproc {

const base::Error ErrGPUImageUnavailable = base::Error::Sentinel("gpu image: unavailable");

namespace {

constexpr std::string_view kImageSource =
#include "image.cl.inc"
    ;

BuildOnce<detail::ImageKernels>& processSet() {
  static BuildOnce<detail::ImageKernels> set;
  return set;
}

// Whether d can hold rgb's planes: W, H >= 1, 3*W*H samples, one plane of
// 4*W*H bytes within the largest buffer, and W*H below 2^31 (the kernels
// index planes with 32-bit integers). Tested before the band size divides
// by the width.
bool fits(const RGB& rgb, const cl::Device& d) {
  if (rgb.W <= 0 || rgb.H <= 0) return false;
  const int64_t n = int64_t(rgb.W) * rgb.H;
  return rgb.Pix.size() == size_t(3 * n) && uint64_t(4 * n) <= d.MaxAlloc() &&
         n <= std::numeric_limits<int32_t>::max();
}

// Words of a byte mask of n bytes.
int64_t maskWords(int64_t n) { return (n + 3) / 4; }

}  // namespace

namespace detail {

const std::vector<std::string>& imageKernelNames() {
  static const std::vector<std::string> names = {
      "deinterleave", "shrink",     "extract", "tilesum", "submean", "coremax", "fill", "upmax", "threshold",
      "threshold2",   "spot",       "dilrow",  "dilcol",  "pull0",   "pull",    "push", "push0"};
  return names;
}

std::unique_ptr<ImageKernels> buildImageKernels(cl::Device& d) {
  std::unique_ptr<cl::Program> prog;
  try {
    prog = d.Build(kImageSource);
  } catch (const base::Error& e) {
    base::Logf("gpu image: not used (%v)", e);
    return nullptr;
  }
  auto set = std::make_unique<ImageKernels>();
  for (const std::string& name : imageKernelNames()) {
    try {
      set->emplace(name, prog->Kernel(name));
    } catch (const base::Error& e) {
      base::Logf("gpu image: kernel %s: %v", name, e);
      return nullptr;
    }
  }
  return set;
}

}  // namespace detail

bool gpuImgKernels(cl::Device& d) { return processSet().Get(d, detail::buildImageKernels) != nullptr; }

std::unique_ptr<GPUImage> UploadGPU(const RGB& rgb) {
  cl::Device* d = Device();
  // The size checks come first: a picture the device cannot hold does not
  // build the kernels.
  if (d == nullptr || !fits(rgb, *d)) return nullptr;
  const detail::ImageKernels* k = processSet().Get(*d, detail::buildImageKernels);
  if (k == nullptr) return nullptr;
  return GPUImage::upload(rgb, *d, *k);
}

GPUImage::GPUImage(const RGB& src, cl::Device& d, const detail::ImageKernels& k)
    : W(src.W), H(src.H), src_(&src), d_(&d), k_(&k) {}

GPUImage::~GPUImage() {
  // Buffers may be released on any thread: no lock here, so that a picture
  // dropped by a thread holding the device lock does not take it twice.
  for (auto& b : bufs_) b->Release();
}

std::unique_ptr<GPUImage> GPUImage::upload(const RGB& rgb, cl::Device& d, const detail::ImageKernels& k) {
  if (!fits(rgb, d)) return nullptr;
  std::unique_ptr<GPUImage> img(new GPUImage(rgb, d, k));
  const int64_t n = int64_t(rgb.W) * rgb.H;
  DeviceLock lock(d);
  for (auto& p : img->P) {
    p = img->alloc(n);
    if (p == nullptr) {
      img->releaseAll();
      return nullptr;
    }
  }
  const int64_t rows = uploadBandRows(rgb.W);
  cl::Buffer* staging = img->alloc(stagingFloats(rgb.W, rgb.H));
  if (staging == nullptr) {
    img->releaseAll();
    return nullptr;
  }
  try {
    uploadPlanes(d, img->kernel("deinterleave"), rgb, rows, *staging, *img->P[0], *img->P[1], *img->P[2]);
  } catch (const base::Error&) {
    img->releaseAll();
    return nullptr;
  }
  img->free(staging);
  return img;
}

RGBPtr GPUImage::Download() {
  RGBPtr out = NewRGB(W, H);
  std::vector<float> host(size_t(W) * size_t(H));
  DeviceLock lock(*d_);
  for (int c = 0; c < 3; ++c) {
    if (P[size_t(c)] == nullptr) throw ErrGPUImageUnavailable;  // released
    P[size_t(c)]->Read(*d_, host);
    ParallelRows(H, [&](int y0, int y1) {
      for (size_t i = size_t(y0) * size_t(W); i < size_t(y1) * size_t(W); ++i) out->Pix[3 * i + size_t(c)] = host[i];
    });
  }
  return out;
}

std::vector<uint8_t> GPUImage::MaskBytes(const cl::Buffer& mask) {
  const int64_t n = int64_t(W) * H;
  std::vector<float> words(size_t(maskWords(n)));
  {
    DeviceLock lock(*d_);
    mask.Read(*d_, words);
  }
  std::vector<uint8_t> out(static_cast<size_t>(n));
  std::memcpy(out.data(), words.data(), out.size());
  return out;
}

cl::Buffer& GPUImage::UploadMask(std::span<const uint8_t> bytes) {
  const int64_t n = int64_t(W) * H;
  if (int64_t(bytes.size()) != n) throw base::Error("gpu image: mask size mismatch");
  std::vector<float> words(size_t(maskWords(n)), 0.0f);
  std::memcpy(words.data(), bytes.data(), bytes.size());
  DeviceLock lock(*d_);
  cl::Buffer* b = alloc(int64_t(words.size()));
  if (b == nullptr) throw ErrGPUImageUnavailable;
  try {
    b->Write(*d_, words);
  } catch (const base::Error&) {
    free(b);
    throw;
  }
  return *b;
}

void GPUImage::Release() {
  DeviceLock lock(*d_);
  releaseAll();
}

cl::Buffer* GPUImage::alloc(int64_t n) {
  try {
    bufs_.push_back(d_->NewBuffer(n));
  } catch (const base::Error&) {
    return nullptr;
  }
  return bufs_.back().get();
}

void GPUImage::free(cl::Buffer* b) {
  const auto it = std::find_if(bufs_.begin(), bufs_.end(), [b](const auto& p) { return p.get() == b; });
  if (it == bufs_.end()) {
    b->Release();
    return;
  }
  const std::unique_ptr<cl::Buffer> owned = std::move(*it);
  bufs_.erase(it);
  owned->Release();
}

void GPUImage::releaseAll() {
  for (auto& b : bufs_) b->Release();
  bufs_.clear();
  P = {};
}

const cl::Kernel& GPUImage::kernel(const std::string& name) const { return k_->at(name); }

}  // namespace pelorin::imgproc
