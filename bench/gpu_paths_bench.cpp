// The GPU paths beside their CPU twins, on the same input. Here there is no
// GPU: the device is pocl (OpenCL on the processors), opened only with
// PELORIN_OPENCL_CPU=1, so the figures say how the kernels run on a CPU
// OpenCL device, not how they would run on a GPU. Without a device the GPU
// rows report an error and the twins still run.
//
//   BM_RenderStreamedGPU  the streamed GPU render (neg::renderGPUOn) of one
//                         6000 x 4000 colour-negative frame, turned by 0.7
//                         degrees, cropped and sharpened, lens correction
//                         off (lens:0) and on (lens:1): bands, uploads,
//                         kernels and read-backs.
//   BM_RenderResidentGPU  the resident GPU render (neg::renderResidentOn)
//                         of the same frame and recipe, healing off: the
//                         upload as three planes, the planar kernel in
//                         bands and the read-backs.
//   BM_RenderCPU          their twin: the renderer's CPU step (resampling,
//                         converter and unsharp mask in one pass over the
//                         rows) on the same frame and recipe.
// All report Mpix/s of the input frame.
//
//   BM_DustLogits/gpu     probAtGPU: the dust network's full-size pass over
//                         an 8000 x 5336 picture of light (15 tiles of
//                         2048 px), the picture uploaded once and each
//                         tile's input cut on the device.
//   BM_DustLogits/cpu     its twin probAt on the same picture, the network
//                         on the processors.
// The dust network is a tiny dust-shaped U-Net of two levels (3 -> 4,
// 4 -> 1 channels) with seeded weights, so those rows measure the tiling,
// upload and read-back around it more than the network.
//
//   BM_Heal/gpu           GPUImage::Heal of the 24 MP frame of specked.h
//                         (500 specks and one 2000-px hair), resident on
//                         the device with its mask, after the grain curve
//                         measured on the processors as the caller does.
//   BM_Heal/cpu           its twin Inpaint on a copy of the same frame and
//                         mask (its own grain curve included).
// Both report the PSNR of the healed frame against the clean one.
// One run:
//   PELORIN_OPENCL_CPU=1 taskset -c 2-7 build/default/bench/gpu_paths_bench
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "cl/device.h"
#include "cl/opencl_bridge.h"
#include "imgproc/candidate.h"
#include "imgproc/compute.h"
#include "imgproc/dustgpu.h"
#include "imgproc/dustnet.h"
#include "imgproc/gpuimage.h"
#include "imgproc/grain.h"
#include "imgproc/image.h"
#include "imgproc/inpaint.h"
#include "imgproc/lens.h"
#include "imgproc/warp.h"
#include "neg/gpurender.h"
#include "neg/recipe.h"
#include "neg/render.h"
#include "negative.h"
#include "nn/nn.h"
#include "nn/testing/nets.h"
#include "specked.h"

namespace {

using namespace pelorin;

constexpr int kW = 6000, kH = 4000;
constexpr std::array<float, 9> kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};

imgproc::RGBPtr& frame() {
  static imgproc::RGBPtr pic = bench::filmNegative(kW, kH);
  return pic;
}

void reportRate(benchmark::State& state) {
  state.counters["Mpix/s"] = benchmark::Counter(kW * static_cast<double>(kH) / 1e6, benchmark::Counter::kIsRate);
}

// A private device with the render and image kernels, opened once.
struct gpu {
  std::unique_ptr<cl::Device> dev;
  std::unique_ptr<neg::renderKernels> k;
  std::unique_ptr<imgproc::detail::ImageKernels> ik;
};
gpu* device() {
  static gpu* g = [] {
    cl::DeviceInfo info;
    auto bridge = cl::OpenOpenCL(&info);
    if (!bridge) return static_cast<gpu*>(nullptr);
    auto* out = new gpu;
    out->dev = cl::OpenBridge(bridge, info);
    out->k = neg::buildRenderKernels(*out->dev);
    out->ik = imgproc::detail::buildImageKernels(*out->dev);
    return out;
  }();
  return g;
}

void BM_RenderStreamedGPU(benchmark::State& state) {
  gpu* g = device();
  if (g == nullptr) {
    state.SkipWithError("no OpenCL device (set PELORIN_OPENCL_CPU=1 for pocl)");
    return;
  }
  const auto& pic = frame();
  const neg::Params p = bench::renderRecipe(state.range(0) != 0);
  const neg::renderInputs in = neg::renderInputsFor(p, pic->W, pic->H, 0, kIdentity);
  for (auto _ : state) {
    auto out = neg::renderGPUOn(*g->dev, *g->k, *pic, in.outW, in.ks, in.px, in.lens, p.Angle, in.crop, p.Sharpen);
    if (!out) {
      state.SkipWithError("the GPU render answered not done");
      return;
    }
    benchmark::DoNotOptimize(out->Pix.data());
  }
  reportRate(state);
}
BENCHMARK(BM_RenderStreamedGPU)
    ->ArgName("lens")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_RenderResidentGPU(benchmark::State& state) {
  gpu* g = device();
  if (g == nullptr || !g->ik) {
    state.SkipWithError("no OpenCL device (set PELORIN_OPENCL_CPU=1 for pocl)");
    return;
  }
  const auto& pic = frame();
  const neg::Params p = bench::renderRecipe(state.range(0) != 0);
  const neg::gpuUploader upload = [g](const imgproc::RGB& r) { return imgproc::GPUImage::upload(r, *g->dev, *g->ik); };
  for (auto _ : state) {
    auto out = neg::renderResidentOn(*g->k, upload, *pic, nullptr, 0, false, {}, p);
    if (!out) {
      state.SkipWithError("the resident render answered not done");
      return;
    }
    benchmark::DoNotOptimize(out->Pix.data());
  }
  reportRate(state);
}
BENCHMARK(BM_RenderResidentGPU)
    ->ArgName("lens")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_RenderCPU(benchmark::State& state) {
  const auto& pic = frame();
  const neg::Params p = bench::renderRecipe(state.range(0) != 0);
  const neg::renderInputs in = neg::renderInputsFor(p, pic->W, pic->H, 0, kIdentity);
  for (auto _ : state) {
    // The renderer's CPU step itself: neg::Render would take the GPU for a
    // frame this large when a device is open.
    auto out = neg::renderCPU(*pic, in.outW, in.ks, in.px, in.lens, p.Angle, in.crop, p.Sharpen);
    benchmark::DoNotOptimize(out->Pix.data());
  }
  reportRate(state);
}
BENCHMARK(BM_RenderCPU)->ArgName("lens")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

constexpr int kDustW = 8000, kDustH = 5336;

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
    auto out = imgproc::NewRGB(kDustW, kDustH);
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

bench::SpeckedFrame& specked() {
  static bench::SpeckedFrame f;
  return f;
}

void BM_Heal(benchmark::State& state) {
  const bool gpu = state.range(0) == 1;
  bench::SpeckedFrame& f = specked();
  state.SetLabel(gpu ? "gpu" : "cpu");
  if (!gpu) {
    imgproc::RGB p;
    for (auto _ : state) {
      state.PauseTiming();
      p = f.picture;
      state.ResumeTiming();
      imgproc::Inpaint(p, f.mask);
    }
    state.counters["psnr_dB"] = f.psnr(p);
    return;
  }
  if (imgproc::Device() == nullptr) {
    state.SkipWithError("no GPU device (PELORIN_OPENCL_CPU=1 opts pocl in)");
    return;
  }
  std::unique_ptr<imgproc::GPUImage> img;
  // Waits for the queued work, so that the timing holds the heal's kernels.
  const auto finish = [&] {
    imgproc::DeviceLock lock(img->Device());
    img->Device().Finish();
  };
  for (auto _ : state) {
    state.PauseTiming();
    if (img) img->Release();
    img = imgproc::UploadGPU(f.picture);
    if (!img) {
      state.SkipWithError("the upload answered not done");
      return;
    }
    cl::Buffer& mask = img->UploadMask(f.mask);
    finish();
    state.ResumeTiming();
    img->Heal(mask, imgproc::GrainCurveOf(f.picture, f.mask));
    finish();
  }
  state.counters["psnr_dB"] = f.psnr(*img->Download());
  img->Release();
}
BENCHMARK(BM_Heal)->Arg(1)->Arg(0)->ArgNames({"gpu"})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
