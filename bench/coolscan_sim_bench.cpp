// One LS-40 frame with infrared at 2900 dpi (2842 x 4351 pixels, four
// channels, 16 bits: 98.9 MB) scanned through the whole simulated USB path:
// the framing, the simulator pipe and the simulator, in image READs of 11
// lines (the driver's 256 KiB pieces). Beside it, in the same run:
//   - Memcpy: the same bytes copied in the same pieces (the framing's
//     ceiling: the pipe hands every byte over once);
//   - Arithmetic: a bare loop doing the picture's sin and pow10 work for the
//     same number of samples (the simulator's floor).
// Compare medians of interleaved repetitions:
//   coolscan_sim_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "coolscan/commands.h"
#include "coolscan/simpipe.h"

namespace {

using namespace pelorin::coolscan;

constexpr uint32_t kW = 2842, kH = 4351;
constexpr size_t kChannels = 4;
constexpr size_t kLine = kChannels * kW * 2;
constexpr size_t kLinesPerRead = 262144 / kLine;  // 11
constexpr size_t kFrameBytes = kLine * kH;

std::vector<uint8_t> windowBytes(uint8_t id, uint32_t exposure) {
  std::string d;
  d.push_back(static_cast<char>(id));
  d.push_back(0);
  pelorin::base::PutBE16(d, 2900);
  pelorin::base::PutBE16(d, 2900);
  pelorin::base::PutBE32(d, 0);
  pelorin::base::PutBE32(d, 0);
  pelorin::base::PutBE32(d, kW);
  pelorin::base::PutBE32(d, kH);
  d.resize(26);
  d.push_back(12);
  d.resize(41);
  d.push_back(1);
  d.resize(46);
  pelorin::base::PutBE32(d, exposure);
  std::string b(8, '\0');
  b[7] = 50;
  b += d;
  b.resize(58);
  return {b.begin(), b.end()};
}

void mustSucceed(const ExecResult& r, benchmark::State& state) {
  if (r.err || r.sense.Key != 0) state.SkipWithError("command failed");
}

void BM_ScanThroughUSB(benchmark::State& state) {
  auto dev = NewSimulatedScanner();
  std::string curve;
  for (uint32_t k = 0; k < 4096; ++k) pelorin::base::PutBE16(curve, static_cast<uint16_t>(k * 16));
  const std::vector<uint8_t> lut(curve.begin(), curve.end());
  for (uint8_t ch : {chRed, chGreen, chBlue}) mustSucceed(dev->Exec(cdbSend(dtToneCurve, ch, 8192), lut, {}), state);
  std::vector<uint8_t> buf(kLine * kLinesPerRead);
  const std::vector<uint8_t> ids{chRed, chGreen, chBlue, chInfrared};
  for (auto _ : state) {
    for (uint8_t id : ids) mustSucceed(dev->Exec(cdbSetWindow(58, 0x80), windowBytes(id, 200000), {}), state);
    mustSucceed(dev->Exec(cdbScan(4), ids, {}), state);
    for (size_t y = 0; y < kH; y += kLinesPerRead) {
      const size_t n = std::min(kLinesPerRead, kH - y) * kLine;
      const ExecResult r = dev->Exec(cdbRead(dtImage, 0, static_cast<uint32_t>(n), 0), {}, std::span(buf).first(n));
      mustSucceed(r, state);
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
}

void BM_Memcpy(benchmark::State& state) {
  std::vector<uint8_t> src(kFrameBytes, 0x5A), dst(kLine * kLinesPerRead);
  for (auto _ : state) {
    for (size_t off = 0; off < kFrameBytes; off += dst.size()) {
      const size_t n = std::min(dst.size(), kFrameBytes - off);
      std::memcpy(dst.data(), src.data() + off, n);
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
}

// The transcendental work of each sample: one pow10 for the density and one
// sine for the noise, over the same positions.
void BM_Arithmetic(benchmark::State& state) {
  const double mm = 25.4 / 2900;
  for (auto _ : state) {
    double acc = 0;
    for (uint32_t Y = 0; Y < kH; ++Y) {
      const double y = Y * mm;
      for (size_t c = 0; c < kChannels; ++c) {
        for (uint32_t X = 0; X < kW; ++X) {
          const double x = X * mm;
          acc += std::pow(10.0, -1.4 * (0.25 + 0.02 * x + 0.1 * c)) + 0.002 * std::sin(311.7 * y + 917.3 * x);
        }
      }
    }
    benchmark::DoNotOptimize(acc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
}

BENCHMARK(BM_ScanThroughUSB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Arithmetic)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
