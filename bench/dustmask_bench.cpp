// The dust-mask reply on a 24 MP mask (6000 x 4000, one byte a pixel,
// sparse specks and a few hairs as real masks have):
//   BM_packDustMask: the reply body (size header plus one bit a pixel,
//     least significant bit first) and its count of set pixels;
//   BM_numpyPackbits: the peer, numpy.packbits(m, bitorder='little') plus
//     numpy.count_nonzero(m) on the same bytes, timed inside the Python
//     script bench/dustmask_peer.py (python3-numpy), which the benchmark
//     starts once and whose per-run times it reports.
// Both run on one thread.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/file.h"
#include "server/dustapi.h"
#include "workdir.h"

#ifndef PELORIN_SOURCE_DIR
#define PELORIN_SOURCE_DIR "."
#endif

namespace {

constexpr uint32_t kW = 6000;
constexpr uint32_t kH = 4000;

const std::string& dir() { return pelorin::bench::workDir("pelorin-dustmask-bench"); }

const std::vector<uint8_t>& mask() {
  static const std::vector<uint8_t> m = [] {
    std::vector<uint8_t> out(uint64_t{kW} * kH, 0);
    uint32_t s = 4242;
    auto next = [&s] {
      s = s * 1664525u + 1013904223u;
      return s;
    };
    // 5000 specks of radius 1-6.
    for (int i = 0; i < 5000; i++) {
      const int64_t cx = next() % kW, cy = next() % kH, r = 1 + next() % 6;
      for (int64_t y = std::max<int64_t>(0, cy - r); y <= std::min<int64_t>(kH - 1, cy + r); y++) {
        for (int64_t x = std::max<int64_t>(0, cx - r); x <= std::min<int64_t>(kW - 1, cx + r); x++) {
          if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) out[static_cast<size_t>(y * kW + x)] = 1;
        }
      }
    }
    // 20 hairs: slanted lines 2 px wide, 300-1500 px long.
    for (int i = 0; i < 20; i++) {
      const double x0 = next() % kW, y0 = next() % kH, len = 300 + next() % 1200;
      const double dx = (static_cast<double>(next() % 2001) - 1000) / 1000.0;
      for (int t = 0; t < len; t++) {
        const int64_t x = static_cast<int64_t>(x0 + dx * t), y = static_cast<int64_t>(y0 + t);
        for (int w = 0; w < 2; w++) {
          if (x + w >= 0 && x + w < kW && y < kH) out[static_cast<size_t>(y * kW + x + w)] = 1;
        }
      }
    }
    return out;
  }();
  return m;
}

void setBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(mask().size()));
}

void BM_packDustMask(benchmark::State& state) {
  const auto& m = mask();
  uint64_t count = 0;
  for (auto _ : state) {
    auto p = pelorin::server::packDustMask(m, kW, kH);
    count = p.count;
    benchmark::DoNotOptimize(p);
  }
  state.counters["set"] = static_cast<double>(count);
  setBytes(state);
}

void BM_numpyPackbits(benchmark::State& state) {
  const std::string file = dir() + "/mask.u8";
  pelorin::base::WriteFileDirect(file, std::string_view(reinterpret_cast<const char*>(mask().data()), mask().size()));
  const int64_t runs = state.max_iterations;
  const std::string cmd =
      "/usr/bin/python3 " PELORIN_SOURCE_DIR "/bench/dustmask_peer.py " + file + " " + std::to_string(runs);
  FILE* p = popen(cmd.c_str(), "r");
  std::vector<double> times;
  double count = 0;
  if (p != nullptr) {
    double t = 0, bytes = 0;
    while (std::fscanf(p, "%lf %lf %lf", &t, &bytes, &count) == 3) times.push_back(t);
    pclose(p);
  }
  if (static_cast<int64_t>(times.size()) != runs) {
    state.SkipWithError("the peer did not run (python3-numpy missing?)");
    return;
  }
  size_t i = 0;
  for (auto _ : state) state.SetIterationTime(times[i++]);
  state.counters["set"] = count;
  setBytes(state);
}

BENCHMARK(BM_packDustMask)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_numpyPackbits)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
