// The network runtime: the KVNN model file, the in-memory Model, and
// inference on the processors (ForwardCPU) or on the shared GPU device
// (gpu.h), with Infer choosing between them.
//
// Tensors are planar lists of 32-bit floats: a map of C channels, w wide and
// h high, holds channel c as the block of w*h values at c*w*h, row by row
// from the top.
//
// KVNN v1, all numbers little-endian:
//   0   4  "KVNN"
//   4   1  '1' (0x31), the version
//   5   3  not read
//   8   4  N, u32: header length
//   12  N  header, a JSON object: "name", "arch" ("unet", "seq" or empty),
//          "cin", "cout", "ch" (U-Net level widths), "convs" ([ci, co] pairs,
//          U-Net only), "ops" ({"t": "conv"|"pool", "ci", "co", "relu"}, seq
//          only); other keys are ignored
//   12+N   per convolution in order: ci*co*9 float32 weights ordered
//          [out][in][ky][kx], then co float32 biases; trailing bytes ignored
//
// Two shapes: "unet" (encoder of len(Ch) levels with 2x2 max pooling between
// them, decoder with nearest 2x up-sampling and [deep, skip] concatenation,
// a final 3x3 convolution to Cout; output the input's size) and "seq" (a
// plain walk of convolutions and poolings; output smaller by 2^pools).
//
// Threads: a Model is immutable after Load except for its GPU state and its
// CPU plans (cpu.cpp), which their own locks guard. ForwardCPU may run on one model from many threads at
// once; Infer and InferOnDevice too (GPU use is serialised inside). Neither
// Infer nor InferOnDevice may be called by a thread holding the device lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelorin::cl {
class Device;
class Buffer;
}  // namespace pelorin::cl

namespace pelorin::nn {

// One 3x3 convolution. Its ci*co*9 weights start at woff in Model::packed
// ([out][in][dy+1][dx+1]); its co biases follow at boff = woff + ci*co*9.
struct conv {
  int ci = 0;
  int co = 0;
  int64_t woff = 0;
  int64_t boff = 0;
};

// One step of a "seq" net: a 2x2 max pooling, or convolution convs[conv]
// followed by the rectifier when relu.
struct seqOp {
  bool pool = false;
  int conv = 0;
  bool relu = false;
};

// The GPU copy of a model (gpu.cpp).
struct gpuModel;

// The oneDNN plans of a model, one per input shape and thread count, and its
// weights in the layouts they take (cpu.cpp).
struct cpuPlans;
struct cpuPlansDelete {
  void operator()(cpuPlans* p) const;
};

// Called with the device lock held: fill writes the w*Cin*h input values
// into the input buffer; sink finds the Cout planes of w x h in the output
// buffer. Both may queue work but never take the device lock. Errors are
// thrown (base::Error).
using FillFn = std::function<void(cl::Device&, cl::Buffer&)>;
using SinkFn = std::function<void(cl::Device&, cl::Buffer&)>;

class Model {
 public:
  Model();
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  std::string Name;
  std::string Arch;  // "unet" or "seq"
  int Cin = 0;
  int Cout = 0;
  std::vector<int> Ch;  // U-Net level widths, shallowest first

  std::vector<conv> convs;    // in evaluation order
  std::vector<float> packed;  // every conv's weights then biases, in order
  std::vector<seqOp> ops;     // "seq" only
  int pools = 0;              // "seq" only

  // The side multiple inputs must have: 2^pools ("seq") or 2^(len(Ch)-1).
  int64_t Align() const;
  // The output side for an input side n: n >> pools ("seq"), n ("unet").
  int64_t OutSize(int64_t n) const;

  // Runs the net: on the GPU when it takes the work, else on the
  // processors. Throws "nn: bad input %dx%d (len %d, align %d)" when w or h
  // is negative or not a multiple of Align, or the input does not hold
  // exactly w*Cin*h values; nothing else is reported.
  std::vector<float> Infer(std::span<const float> input, int w, int h);
  // The processor path, on oneDNN convolutions (cpu.cpp): per input shape
  // and ProcessorCount() the primitives are built once and kept, with the
  // weights reordered into their layout on first use, so `packed` must not
  // change after the first call. Runs on up to ProcessorCount() threads
  // (oneDNN's OpenMP team, sized per layer). Shapes oneDNN refuses take
  // ForwardExact. Throws only the bad-input error above.
  std::vector<float> ForwardCPU(std::span<const float> input, int w, int h) const;
  // The plain loops below (conv3, pool2, upcat): float32 sums in a fixed
  // order, the same on any thread count. Same contract as ForwardCPU.
  std::vector<float> ForwardExact(std::span<const float> input, int w, int h) const;

  // GPU inference with input and output left on the device (gpu.cpp):
  // false at once for a "seq" model or a missing function, else whether the
  // inference ran on the GPU. Sides are not checked: give multiples of Align.
  bool InferOnDevice(int w, int h, const FillFn& fill, const SinkFn& sink);

  // The GPU path (gpu.cpp): the output (empty with a sink) and true, or
  // false when there is no device, the model is marked bad, or the GPU
  // failed (then logged or silently dropped as gpu.h says).
  bool inferGPUWith(std::span<const float> input, int w, int h, const FillFn* fill, const SinkFn* sink,
                    std::vector<float>* out);

  // GPU state, guarded by gmu (taken before the device lock).
  std::mutex gmu;
  std::unique_ptr<gpuModel> g;
  bool bad = false;

  // CPU plans, made on the first ForwardCPU; guarded by cmu.
  mutable std::mutex cmu;
  mutable std::unique_ptr<cpuPlans, cpuPlansDelete> cpu;

 private:
  std::vector<float> forwardSeqCPU(std::vector<float> x, int w, int h) const;
  std::vector<float> inferSeqGPU(cl::Device& d, gpuModel& gm, std::span<const float> input, int w, int h);
};

// Parses a whole KVNN file. Throws base::Error: "nn: not an KVNN model",
// "nn: truncated header", the header's JSON error unchanged, "nn: unknown
// arch %q", "nn: unexpected layer list", "nn: seq conv %d->%d after %d
// channels", "nn: unknown seq op %q", "nn: seq model must end in a conv to
// cout channels", "nn: truncated weights", or, for files whose numbers
// would take the runtime outside its buffers, "nn: channel count %d out of
// range" (counts outside 1..4096) and "nn: conv %d is %d->%d, want %d->%d"
// (a U-Net conv list that disagrees with "ch", "cin" and "cout"). Nothing
// is allocated beyond what the file's size supports.
std::unique_ptr<Model> Load(std::span<const uint8_t> data);
std::unique_ptr<Model> Load(std::string_view data);

// The layer operations of the processor path; each allocates its output.
// conv3: 3x3 cross-correlation with zero padding, output co planes w x h.
std::vector<float> conv3(std::span<const float> in, const Model& m, const conv& c, int w, int h, bool relu);
// pool2: 2x2 max pooling to C planes of w/2 x h/2 (odd edges dropped).
std::vector<float> pool2(std::span<const float> in, int C, int w, int h);
// upcat: Ca deep planes of w x h enlarged by nearest neighbour, then a copy
// of the Cb skip planes of 2w x 2h.
std::vector<float> upcat(std::span<const float> deep, int Ca, int w, int h, std::span<const float> skip, int Cb);
// Runs body(0..n-1) on at most min(n, ProcessorCount()) threads of the
// worker pool (base::RunTasks) and returns when all are done; the exception
// of the lowest failing index is rethrown.
void parallel(int n, const std::function<void(int)>& body);

// Largest channel count a model file may give.
inline constexpr int kMaxChannels = 4096;

}  // namespace pelorin::nn
