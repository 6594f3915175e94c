// Network inference on the one shared GPU device of the process.
//
// Device() sets the device up once: the compute layer's shared device
// (cl::Shared), the program with "conv3", "pool2" and "upcat", and the tiled
// "conv3t" variants {OCB 8, PX 1} and {16, 2} (a variant that fails to build
// is left out silently). It logs "gpu: %s (%d MB) via OpenCL" when the
// device is usable and "gpu: not used (%v)" once when it is not.
//
// Per model (Model::g): the packed weights go to the device once; the
// feature buffers of one inference are kept for the input size and reused
// in evaluation order, and a size change releases them. A memory-budget
// refusal frees the per-size buffers without a message (the next inference
// tries again); any other failure logs "gpu: %s inference failed, using
// CPU: %v" once, marks the model bad and releases everything, and from then
// on that model runs on the processors.
//
// Lock order: the model's gmu, then the device lock, both held for a whole
// inference. Fill and sink functions run under both and never take the
// device lock.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cl/device.h"
#include "nn/nn.h"

namespace pelorin::nn {

// The shared device, or nullptr when the process has no usable GPU. The
// first call sets it up; the device lives for the life of the process.
cl::Device* Device();
// The shared device's name, or "".
std::string GPUName();

// A tiled-convolution variant: OCB output channels per group, PX pixels per
// item.
struct variant {
  int OCB = 8;
  int PX = 1;
  auto operator<=>(const variant&) const = default;
};

// The device with its network kernels, as Device() sets it up. Lives as
// long as the process (or the test that made one with newGPU).
struct gpuState {
  cl::Device* dev = nullptr;
  std::optional<cl::Kernel> conv3;
  std::optional<cl::Kernel> pool2;
  std::optional<cl::Kernel> upcat;
  std::map<variant, cl::Kernel> conv3t;
  variant use{};  // the dispatch variant; {8, 1}
};

// Builds the network kernels on d following Device()'s steps, with the
// given variants. nullptr (after logging "gpu: not used (%v)") when a base
// kernel fails. For tests on fake and private devices.
std::unique_ptr<gpuState> newGPU(cl::Device* d, const std::vector<variant>& variants);

// Makes st the process's GPU state until the returned guard dies (tests).
class ScopedGPU {
 public:
  explicit ScopedGPU(gpuState* st);
  ~ScopedGPU();
  ScopedGPU(const ScopedGPU&) = delete;
  ScopedGPU& operator=(const ScopedGPU&) = delete;

 private:
  gpuState* previous_;
  bool hadPrevious_;
};

// The model's GPU copy (Model::g).
struct gpuModel {
  std::unique_ptr<cl::Buffer> wt;
  int w = 0;
  int h = 0;
  std::vector<std::unique_ptr<cl::Buffer>> bufs;
  // Releases the per-size buffers; wt, w and h stay.
  void free();
};

// One 3x3 convolution: "conv3t" of the dispatch variant when it built, else
// "conv3". Hold the device lock.
void runConv(const gpuState& st, cl::Buffer& in, cl::Buffer& out, cl::Buffer& wt, const conv& c, int W, int H,
             int relu);

}  // namespace pelorin::nn
