// The compute layer against direct OpenCL calls on the same device (pocl
// when no GPU is installed): 10,000 small dispatches plus Finish, and a
// 64 MB Write/Read round trip. The ratio of each pair is the layer's
// overhead.
#define CL_TARGET_OPENCL_VERSION 300
#define CL_USE_DEPRECATED_OPENCL_1_2_APIS
#include <CL/cl.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "cl/device.h"

namespace {

using namespace pelorin;

// The include expands to the kernel source as a string literal. Layer and Direct both build from
// it, so they run the same kernel.
constexpr const char* kProbe =
#include "probe.cl.inc"
    ;

constexpr int kDispatches = 10000;
// So few elements per dispatch keep the kernel's own work small, which lets the cost of issuing it
// show.
constexpr int kSmall = 256;
constexpr size_t kBig = 16 << 20;  // floats: 64 MB

// Members are destroyed in reverse order, so the kernel and the program go before the device they
// came from.
struct Layer {
  std::unique_ptr<cl::Device> d;
  std::unique_ptr<cl::Program> prog;
  std::unique_ptr<cl::Kernel> add1;
};

// The first call opens the device and builds the program; later calls reuse them. If that throws,
// the static stays uninitialised and the next call tries again.
Layer& layer() {
  static Layer l = [] {
    Layer l;
    l.d = cl::Open();
    l.prog = l.d->Build(kProbe);
    l.add1 = std::make_unique<cl::Kernel>(l.prog->Kernel("add1"));
    return l;
  }();
  return l;
}

// Plain OpenCL handles, made once by direct() and kept until the process ends.
struct Direct {
  cl_device_id dev = nullptr;
  cl_context ctx = nullptr;
  cl_command_queue q = nullptr;
  cl_program prog = nullptr;
  cl_kernel add1 = nullptr;
};

// The same device the layer chose: the first GPU, accelerator or (opted in)
// processor device.
Direct& direct() {
  static Direct x = [] {
    Direct x;
    cl_platform_id plats[8];
    cl_uint n = 0;
    clGetPlatformIDs(8, plats, &n);
    // Stops at the first platform that yields a device, asking each for one at most. A platform
    // with no match reports none, and the pointer is reset so the search goes on.
    for (cl_uint i = 0; i < n && x.dev == nullptr; ++i) {
      cl_uint got = 0;
      clGetDeviceIDs(plats[i], CL_DEVICE_TYPE_GPU | CL_DEVICE_TYPE_ACCELERATOR | CL_DEVICE_TYPE_CPU, 1, &x.dev, &got);
      if (got == 0) x.dev = nullptr;
    }
    cl_int rc = 0;
    x.ctx = clCreateContext(nullptr, 1, &x.dev, nullptr, nullptr, &rc);
    x.q = clCreateCommandQueue(x.ctx, x.dev, 0, &rc);
    const char* src = kProbe;
    x.prog = clCreateProgramWithSource(x.ctx, 1, &src, nullptr, &rc);
    // With no callback given, the build blocks until it is done, so the kernel can be created
    // right after.
    clBuildProgram(x.prog, 1, &x.dev, "-cl-fast-relaxed-math", nullptr, nullptr);
    x.add1 = clCreateKernel(x.prog, "add1", &rc);
    return x;
  }();
  return x;
}

// Turns a failure to open or build into a skipped benchmark. As it calls layer(), that one-time
// setup also falls before the timing loop.
bool haveDevice(benchmark::State& state) {
  try {
    layer();
    return true;
  } catch (const base::Error& e) {
    state.SkipWithError(e.what());
    return false;
  }
}

void BM_LayerDispatch(benchmark::State& state) {
  if (!haveDevice(state)) return;
  Layer& l = layer();
  auto b = l.d->NewBufferFrom(std::vector<float>(kSmall, 0.0f));
  for (auto _ : state) {
    for (int i = 0; i < kDispatches; ++i) l.add1->Run(*l.d, {kSmall}, {b, int32_t{kSmall}});
    // Dispatches may return before the device has run them; waiting here makes the time cover all
    // 10,000.
    l.d->Finish();
  }
  state.SetItemsProcessed(state.iterations() * kDispatches);
}
BENCHMARK(BM_LayerDispatch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DirectDispatch(benchmark::State& state) {
  if (!haveDevice(state)) return;
  Direct& x = direct();
  std::vector<float> zeros(kSmall, 0.0f);
  cl_int rc = 0;
  cl_mem b = clCreateBuffer(x.ctx, CL_MEM_READ_WRITE | CL_MEM_COPY_HOST_PTR, sizeof(float) * kSmall, zeros.data(), &rc);
  int n = kSmall;
  size_t global = kSmall;
  for (auto _ : state) {
    // Both arguments are set again for every dispatch, though they never change, to match the
    // layer's Run, which is handed them at each call.
    for (int i = 0; i < kDispatches; ++i) {
      clSetKernelArg(x.add1, 0, sizeof b, &b);
      clSetKernelArg(x.add1, 1, sizeof n, &n);
      clEnqueueNDRangeKernel(x.q, x.add1, 1, nullptr, &global, nullptr, 0, nullptr, nullptr);
    }
    clFinish(x.q);
  }
  clReleaseMemObject(b);
  state.SetItemsProcessed(state.iterations() * kDispatches);
}
BENCHMARK(BM_DirectDispatch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LayerWriteRead64MB(benchmark::State& state) {
  if (!haveDevice(state)) return;
  Layer& l = layer();
  std::vector<float> in(kBig, 1.5f), out(kBig);
  auto b = l.d->NewBuffer(kBig);
  for (auto _ : state) {
    b->Write(*l.d, in);
    b->Read(*l.d, out);
  }
  b->Release();
  // Each pass moves the buffer both ways, hence the factor 2: 2 × 67,108,864 = 134,217,728 bytes.
  state.SetBytesProcessed(state.iterations() * 2 * int64_t(kBig * sizeof(float)));
}
BENCHMARK(BM_LayerWriteRead64MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DirectWriteRead64MB(benchmark::State& state) {
  if (!haveDevice(state)) return;
  Direct& x = direct();
  std::vector<float> in(kBig, 1.5f), out(kBig);
  cl_int rc = 0;
  cl_mem b = clCreateBuffer(x.ctx, CL_MEM_READ_WRITE, kBig * sizeof(float), nullptr, &rc);
  for (auto _ : state) {
    // CL_TRUE makes both transfers block until the data has been moved, so no clFinish is needed
    // inside the loop.
    clEnqueueWriteBuffer(x.q, b, CL_TRUE, 0, kBig * sizeof(float), in.data(), 0, nullptr, nullptr);
    clEnqueueReadBuffer(x.q, b, CL_TRUE, 0, kBig * sizeof(float), out.data(), 0, nullptr, nullptr);
  }
  clReleaseMemObject(b);
  state.SetBytesProcessed(state.iterations() * 2 * int64_t(kBig * sizeof(float)));
}
BENCHMARK(BM_DirectWriteRead64MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Replaces the library's stock main because the environment must be set before the first benchmark
// opens a device. The final 0 in each setenv keeps a value the user has already set.
int main(int argc, char** argv) {
  // Processor devices count here (the benchmark compares on whatever device
  // there is); pocl's compile cache stays beside the binary.
  setenv("PELORIN_OPENCL_CPU", "1", 0);
  std::filesystem::create_directories("pocl-cache");
  setenv("POCL_CACHE_DIR", (std::filesystem::current_path() / "pocl-cache").c_str(), 0);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
