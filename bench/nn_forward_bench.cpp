// ForwardCPU of the built-in architectures (random weights) against PyTorch
// on the same weights, input size and thread count, run by this benchmark
// (/usr/bin/python3 with python3-torch; without it only our side runs). Both
// sides take one untimed pass first and report their best pass.
// Counters: GFLOP/s (2 per multiply-add of the convolutions), torch_s (the
// peer's best time per pass) and ratio (our time / the peer's).
//
// With PELORIN_OPENCL_CPU=1 and pocl, BM_InferGPU reports the GPU path on
// pocl, for overhead only.
#include <benchmark/benchmark.h>

#include <chrono>

#include "base/cpu.h"
#include "nn/gpu.h"
#include "nn/testing/nets.h"
#include "nn_peer.h"

namespace {

using namespace pelorin;

nn::testing::netSpec spec(const std::string& name) { return bench::netSpecNamed(name); }

// Multiply-adds x 2 of all convolutions at input w x h.
double flops(const nn::Model& m, int w, int h) {
  double total = 0;
  auto conv = [&](const nn::conv& c, int cw, int ch) { total += 2.0 * c.ci * c.co * 9 * double(cw) * ch; };
  if (m.Arch == "seq") {
    for (const auto& op : m.ops) {
      if (op.pool) {
        w /= 2;
        h /= 2;
      } else {
        conv(m.convs[size_t(op.conv)], w, h);
      }
    }
    return total;
  }
  size_t k = 0;
  const size_t n = m.Ch.size();
  for (size_t j = 0; j < n; ++j) {
    int cw = w >> j, ch = h >> j;
    conv(m.convs[k++], cw, ch);
    conv(m.convs[k++], cw, ch);
  }
  for (size_t i = n - 1; i-- > 0;) {
    int cw = w >> i, ch = h >> i;
    conv(m.convs[k++], cw, ch);
    conv(m.convs[k++], cw, ch);
  }
  conv(m.convs[k], w, h);
  return total;
}

// The peer's best time per pass, or a negative value without PyTorch.
double torchSeconds(const nn::testing::netSpec& s, const nn::Model& m, int w, int h, int reps) {
  return bench::torchSeconds(nn::testing::kvnnFile(s.header, m.packed), w, h, base::ProcessorCount(), reps);
}

void BM_ForwardCPU(benchmark::State& state, const std::string& name, int side) {
  auto s = spec(name);
  auto m = nn::testing::build(s, 1);
  auto in = nn::testing::randomInput(size_t(side) * side * m->Cin, 2);
  // One untimed pass first, as the peer takes: it makes the plan of this
  // shape (primitives, weights in their layout), a once-per-shape cost.
  benchmark::DoNotOptimize(m->ForwardCPU(in, side, side));
  double best = 1e300;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(m->ForwardCPU(in, side, side));
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  const double f = flops(*m, side, side);
  state.counters["GFLOP/s"] = f / best / 1e9;
  state.counters["threads"] = base::ProcessorCount();
  double peer = torchSeconds(s, *m, side, side, side >= 1024 ? 1 : 3);
  if (peer > 0) {
    state.counters["torch_s"] = peer;
    state.counters["torch_GFLOP/s"] = f / peer / 1e9;
    state.counters["ratio"] = best / peer;
  }
}

void BM_InferGPU(benchmark::State& state, const std::string& name, int side) {
  if (nn::Device() == nullptr) {
    state.SkipWithError("no GPU device (PELORIN_OPENCL_CPU=1 with pocl)");
    return;
  }
  auto m = nn::testing::build(spec(name), 1);
  auto in = nn::testing::randomInput(size_t(side) * side * m->Cin, 2);
  for (auto _ : state) benchmark::DoNotOptimize(m->Infer(in, side, side));
  // Printed as "GFLOP=<n>/s".
  state.counters["GFLOP"] =
      benchmark::Counter(flops(*m, side, side) / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK_CAPTURE(BM_ForwardCPU, dust_320, std::string("dust"), 320)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ForwardCPU, dust_2048, std::string("dust"), 2048)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_ForwardCPU, frame_256, std::string("frame"), 256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ForwardCPU, orient_224, std::string("orient"), 224)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_InferGPU, dust_320, std::string("dust"), 320)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
