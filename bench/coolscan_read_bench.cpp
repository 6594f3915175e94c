// The scan read: image data fetched in the largest blocks a 256 KiB READ
// allows, unpacked from big-endian and averaged over the hardware samples
// into the image, from a Device that answers READs from memory. Two
// layouts: W = 4000 with 4 channels and 1 sample (32,000-byte lines, 8 per
// READ) and W = 1000 with 4 channels and 16 samples (128,000-byte lines, 2
// per READ); both move 64,000,000 bytes. Beside each, in the same run, a
// plain big-endian-to-host copy of the same bytes (the ceiling).
// Also timed: one whole simulated LS-40 frame with infrared at 2900 dpi,
// opened and scanned through the USB framing, the simulator pipe and the
// simulator.
// Compare medians of interleaved repetitions:
//   coolscan_read_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "coolscan/scanner.h"
#include "coolscan/simpipe.h"

namespace {

using namespace pelorin::coolscan;

constexpr size_t kBytes = 64000000;

// Answers image READs with bytes from a block of memory, everything else
// with GOOD.
class MemoryDevice : public Device {
 public:
  explicit MemoryDevice(const std::vector<uint8_t>& src) : src_(src) {}
  void Close() override {}
  std::string Transport() const override { return "memory"; }
  ExecResult Exec(std::span<const uint8_t> cdb, std::span<const uint8_t>, std::span<uint8_t> in) override {
    if (cdb[0] == opRead && !in.empty()) {
      if (pos_ + in.size() > src_.size()) pos_ = 0;
      std::memcpy(in.data(), src_.data() + pos_, in.size());
      pos_ += in.size();
      return ExecResult{static_cast<int>(in.size()), {}, std::nullopt};
    }
    return ExecResult{};
  }

 private:
  const std::vector<uint8_t>& src_;
  size_t pos_ = 0;
};

const std::vector<uint8_t>& source() {
  static const std::vector<uint8_t> b = [] {
    std::vector<uint8_t> v(kBytes);
    uint32_t x = 12345;
    for (auto& c : v) {
      x = x * 1664525u + 1013904223u;
      c = static_cast<uint8_t>(x >> 24);
    }
    return v;
  }();
  return b;
}

void BM_Read(benchmark::State& state) {
  const int W = static_cast<int>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  const int k = 4;
  const int64_t D = int64_t{2} * k * W * n;
  const int H = static_cast<int>(static_cast<int64_t>(kBytes) / D);
  Scanner s;
  s.dev = std::make_unique<MemoryDevice>(source());
  s.Model = ModelLS40;
  // The image is made once: read writes every sample, and the first touch
  // of fresh pages is the allocation's cost, not the read's.
  Image img;
  img.W = W;
  img.H = H;
  img.Bits = 12;
  img.Pix.assign(static_cast<size_t>(3) * W * H, 0);
  img.IR.assign(static_cast<size_t>(W) * H, 0);
  for (auto _ : state) {
    s.read(pelorin::base::Background(), img, k, n, nullptr);
    benchmark::DoNotOptimize(img.Pix.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * D * H);
}
BENCHMARK(BM_Read)->Args({4000, 1})->Args({1000, 16})->Unit(benchmark::kMillisecond);

// The ceiling: the same bytes turned from big-endian into host 16-bit words.
void BM_SwapCopy(benchmark::State& state) {
  const auto& src = source();
  std::vector<uint16_t> out(kBytes / 2);
  for (auto _ : state) {
    const uint8_t* p = src.data();
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint16_t>(p[2 * i] << 8 | p[2 * i + 1]);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBytes));
}
BENCHMARK(BM_SwapCopy)->Unit(benchmark::kMillisecond);

// One simulated LS-40 frame with infrared at 2900 dpi, end to end.
void BM_SimulatedFrameWithIR(benchmark::State& state) {
  std::unique_ptr<Device> dev = NewSimulatedScanner();
  Scanner s = Scanner::Open(dev);
  Request r;
  r.Frame = 1;
  r.IR = true;
  for (auto _ : state) {
    Image img = s.Scan(pelorin::base::Background(), r);
    benchmark::DoNotOptimize(img.Pix.data());
  }
}
BENCHMARK(BM_SimulatedFrameWithIR)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
