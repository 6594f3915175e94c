// Service operations on the simulated LS-40, bound by the scanner in real
// use, timed here for reference:
//   - FullBackup: TakeBackup (full: calibration, parameters, pages, every
//     memory range, the flash pages) over the simulated USB path, then
//     WriteZip into memory;
//   - ColumnResidual: the column profile of a 2842 x 768 full-width band
//     (the streak measurement of flat-field refinement).
//   coolscan_service_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <string>

#include "coolscan/backup.h"
#include "coolscan/refine.h"
#include "coolscan/simpipe.h"

namespace {

using namespace pelorin;
using namespace pelorin::coolscan;

void FullBackup(benchmark::State& state) {
  std::unique_ptr<Device> dev = NewSimulatedScanner();
  Scanner s = Scanner::Open(dev);
  const base::Context ctx = base::Background();
  size_t bytes = 0;
  for (auto _ : state) {
    const Backup b = TakeBackup(s, ctx, true, "full");
    std::string z;
    b.WriteZip([&](std::span<const uint8_t> p) { z.append(reinterpret_cast<const char*>(p.data()), p.size()); });
    bytes = z.size();
    benchmark::DoNotOptimize(z.data());
  }
  state.counters["zip_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(FullBackup)->Unit(benchmark::kMillisecond);

void ColumnResidual(benchmark::State& state) {
  Image img;
  img.W = 2842;
  img.H = 768;
  img.Bits = 12;
  img.Pix.resize(static_cast<size_t>(3) * img.W * img.H);
  uint32_t x = 1;
  for (auto& v : img.Pix) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<uint16_t>(1500 + (x >> 22));  // 1500..2523
  }
  for (auto _ : state) {
    auto p = columnResidual(img, 1, 0.1);
    benchmark::DoNotOptimize(p.data());
  }
}
BENCHMARK(ColumnResidual)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
