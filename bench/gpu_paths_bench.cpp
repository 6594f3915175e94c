// The GPU paths beside their processor twins, on the same input. Run with a
// GPU, or with pocl opted in (PELORIN_OPENCL_CPU=1; figures on pocl are
// CPU-OpenCL figures, not a GPU's); without a device the GPU rows report
// an error and the twins still run.
//
//   BM_DustLogits/gpu  probAtGPU: the dust network's full-size pass over an
//                      8000 x 5336 picture of light (15 tiles of 2048 px),
//                      the picture uploaded once and each tile's input cut
//                      on the device.
//   BM_DustLogits/cpu  its twin probAt on the same picture, the network on
//                      the processors.
// The network is a tiny dust-shaped U-Net of two levels (3 -> 4, 4 -> 1
// channels) with seeded weights, so the rows measure the tiling, upload and
// read-back around it more than the network. One run:
//   PELORIN_OPENCL_CPU=1 taskset -c 2-7 build/default/bench/gpu_paths_bench
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "imgproc/candidate.h"
#include "imgproc/compute.h"
#include "imgproc/dustgpu.h"
#include "imgproc/dustnet.h"
#include "nn/nn.h"
#include "nn/testing/nets.h"

namespace {

using namespace pelorin;

constexpr int kW = 8000, kH = 5336;

// The seeded network: Infer on the processors (the twin), InferOnDevice
// through the runtime.
class tinyDust : public imgproc::Model {
 public:
  tinyDust() {
    nn::testing::netSpec spec{"dust", "", 0, 0, 0};
    spec.header = nn::testing::unetHeader("dust", 3, 1, {4, 4}, &spec.floats);
    m_ = nn::testing::build(spec, 17);
    wrapped_ = imgproc::WrapModel(*m_);
  }
  std::string Name() const override { return m_->Name; }
  int Cin() const override { return m_->Cin; }
  int Cout() const override { return m_->Cout; }
  int64_t Align() const override { return m_->Align(); }
  int64_t OutSize(int64_t n) const override { return m_->OutSize(n); }
  std::vector<float> Infer(std::span<const float> input, int w, int h) override { return m_->ForwardCPU(input, w, h); }
  bool InferOnDevice(int w, int h, const imgproc::DeviceFill& fill, const imgproc::DeviceConsume& consume) override {
    return wrapped_->InferOnDevice(w, h, fill, consume);
  }

 private:
  std::unique_ptr<nn::Model> m_;
  std::unique_ptr<imgproc::Model> wrapped_;
};

tinyDust& net() {
  static tinyDust n;
  return n;
}

const imgproc::RGB& picture() {
  static const imgproc::RGBPtr p = [] {
    auto out = imgproc::NewRGB(kW, kH);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(0.02f, 0.9f);
    for (float& v : out->Pix) v = u(rng);
    return out;
  }();
  return *p;
}

void BM_DustLogits(benchmark::State& state) {
  const bool gpu = state.range(0) == 1;
  if (gpu && imgproc::Device() == nullptr) {
    state.SkipWithError("no GPU device (PELORIN_OPENCL_CPU=1 opts pocl in)");
    return;
  }
  state.SetLabel(gpu ? "gpu" : "cpu");
  for (auto _ : state) {
    const auto L = gpu ? imgproc::probAtGPU(net(), picture()) : imgproc::probAt(net(), picture());
    if (!L) {
      state.SkipWithError("the pass answered none");
      return;
    }
    benchmark::DoNotOptimize(L->data());
  }
}
BENCHMARK(BM_DustLogits)->Arg(1)->Arg(0)->ArgNames({"gpu"})->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
