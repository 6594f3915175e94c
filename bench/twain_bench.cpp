// The application side of a TWAIN transfer of a full film frame (4000 x 2667
// pixels, 16-bit RGB): buffered memory strips assembled by the builder, and
// a native bottom-up 48-bit bitmap read by decodeDIB. The bound is memcpy of
// the same byte count. No TWAIN implementation exists on Debian to compare
// with.
//
// The simulated manager's half: the default full scan (7200 dpi capped to
// 4000 x 2684, 16-bit) through the scanner, by memory strips and by native
// transfer, with the simulator's picture rendering timed on its own so that
// the application's share is the difference.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "twain/constants.h"
#include "twain/image.h"
#include "twain/scanner.h"
#include "twain/sim.h"

namespace {

using namespace pelorin;

constexpr int kW = 4000, kH = 2667, kStripRows = 10;  // 10 rows is a 240 KB strip
constexpr size_t kRow = size_t(kW) * 6;

const std::vector<uint8_t>& source() {
  static const std::vector<uint8_t> b = [] {
    std::vector<uint8_t> v(kRow * kH);
    uint32_t x = 1;
    for (auto& c : v) c = uint8_t((x = x * 1664525u + 1013904223u) >> 24);
    return v;
  }();
  return b;
}

const std::string& dib() {
  static const std::string d = [] {
    std::string b;
    base::PutLE32(b, 40);
    base::PutLE32(b, kW);
    base::PutLE32(b, kH);
    base::PutLE16(b, 1);
    base::PutLE16(b, 48);
    b.append(24, '\0');
    b.append(reinterpret_cast<const char*>(source().data()), source().size());
    return b;
  }();
  return d;
}

void BM_MemoryStrips(benchmark::State& st) {
  twain::ImageInfo info;
  info.PixelType = twain::TWPT_RGB;
  info.SamplesPerPixel = 3;
  info.BitsPerSample[0] = 16;
  info.ImageWidth = kW;
  info.ImageLength = kH;
  const auto& src = source();
  for (auto _ : st) {
    twain::builder b(info);
    for (int y = 0; y < kH; y += kStripRows) {
      int n = std::min(kStripRows, kH - y);
      b.put({src.data() + size_t(y) * kRow, size_t(n) * kRow}, kRow, kW, n, 0, y);
    }
    benchmark::DoNotOptimize(b.image());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_MemoryStrips)->Unit(benchmark::kMillisecond);

void BM_NativeDIB(benchmark::State& st) {
  const std::string& d = dib();
  for (auto _ : st) {
    benchmark::DoNotOptimize(
        twain::decodeDIB({reinterpret_cast<const uint8_t*>(d.data()), d.size()}));
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(source().size()));
}
BENCHMARK(BM_NativeDIB)->Unit(benchmark::kMillisecond);

void BM_MemcpyBound(benchmark::State& st) {
  const auto& src = source();
  for (auto _ : st) {
    std::vector<uint16_t> out(src.size() / 2);
    std::memcpy(out.data(), src.data(), src.size());
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_MemcpyBound)->Unit(benchmark::kMillisecond);

// Only the simulator's rendering of the default full scan: a session set up
// as the scanner would (colour, 16 bits, 7200 dpi, positive, gamma 1)
// enables the source, which renders, and takes it down again.
void BM_SimRender(benchmark::State& st) {
  auto sim = twain::SimSpec("");
  twain::session s(*sim, {});
  s.openDSM();
  twain::Identity id;
  id.ProductName = "Simulated film scanner";
  s.openDS(id);
  s.setCap(twain::CAP_XFERCOUNT, twain::TWTY_INT16, 1);
  s.setCap(twain::ICAP_PIXELTYPE, twain::TWTY_UINT16, twain::TWPT_RGB);
  s.setCap(twain::ICAP_BITDEPTH, twain::TWTY_UINT16, 16);
  s.setCap(twain::ICAP_XRESOLUTION, twain::TWTY_FIX32, 7200);
  s.setCap(twain::ICAP_YRESOLUTION, twain::TWTY_FIX32, 7200);
  s.setCap(twain::ICAP_FILMTYPE, twain::TWTY_UINT16, twain::TWFM_POSITIVE);
  s.setCap(twain::ICAP_GAMMA, twain::TWTY_FIX32, 1);
  for (auto _ : st) {
    s.enable(false);
    s.state = 6;
    s.down(4);
  }
  s.down(2);
  st.SetBytesProcessed(int64_t(st.iterations()) * 4000 * 2684 * 6);
}
BENCHMARK(BM_SimRender)->Unit(benchmark::kMillisecond);

void simScan(benchmark::State& st, const char* opts) {
  auto sc = twain::Scanner::OpenWith(twain::SimSpec(opts), "");
  for (auto _ : st) {
    benchmark::DoNotOptimize(sc->Scan(base::Background(), {}));
  }
  sc->Close();
  st.SetBytesProcessed(int64_t(st.iterations()) * 4000 * 2684 * 6);
}
void BM_SimScanMemory(benchmark::State& st) { simScan(st, ""); }
void BM_SimScanNative(benchmark::State& st) { simScan(st, "native"); }
BENCHMARK(BM_SimScanMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SimScanNative)->Unit(benchmark::kMillisecond);

// memcpy of the full scan's bytes, the bound of the simulated scans.
void BM_MemcpyScanBound(benchmark::State& st) {
  std::vector<uint8_t> src(size_t(4000) * 2684 * 6, 7);
  for (auto _ : st) {
    std::vector<uint16_t> out(src.size() / 2);
    std::memcpy(out.data(), src.data(), src.size());
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_MemcpyScanBound)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
