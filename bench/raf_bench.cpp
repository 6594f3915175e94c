// Fujifilm compressed RAF and Panasonic RW2 (format 7) decoding speed.
//
// RAF: a crafted 26 MP (6384 x 4182, nine strips) lossless 14-bit compressed
// X-Trans file, decoded by us with 1, 2, 4 and all usable processors, and by
// LibRaw's unpack() from the same bytes in one run. LibRaw (as Debian builds
// it) decodes the strips in parallel with OpenMP on every processor; run with
// OMP_NUM_THREADS=1 for its single-processor speed. RW2: a crafted 24 MP
// format-7 file; LibRaw 0.20.2 cannot read format 7, so its line reports the
// refusal and ours stands alone. Items are raw pixels, so
// items_per_second / 1e6 is MP/s.
#include <benchmark/benchmark.h>

#include "base/cpu.h"
#include "raw/raf.h"
#include "raw/rw2.h"
#include "raw/testing/fujienc.h"
#include "raw/testing/rw2enc.h"

#ifdef PELORIN_HAVE_LIBRAW
#include <libraw.h>
#endif

namespace {

using namespace pelorin;
using namespace pelorin::raw;
using namespace pelorin::raw::testing;

constexpr int kRafW = 6384, kRafH = 4182;
constexpr int kRw2W = 6048, kRw2H = 4032;

const std::string& rafBytes() {
  static const std::string b = [] {
    RAFOptions o;
    // LibRaw 0.20.2 puts its own sizes on an "X-T3"; the X-T2 keeps ours.
    o.headerModel = o.exifModel = "X-T2";
    o.rawW = kRafW;
    o.rawH = kRafH;
    o.width = 6240;
    o.height = 4160;
    FujiEncodeOptions e;
    e.bits = 14;
    return MakeCompressedRAF(o, e).bytes;
  }();
  return b;
}

const std::string& rw2Bytes() {
  static const std::string b = [] {
    RW2Options o;
    o.w = kRw2W;
    o.h = kRw2H;
    o.width = 6000;
    o.height = 4000;
    return MakeRW2(o).bytes;
  }();
  return b;
}

std::span<const uint8_t> bytesOf(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Argument: processors to use (0 = all usable).
void RAFOurs(benchmark::State& state) {
  const std::string& b = rafBytes();
  const int procs = state.range(0) > 0 ? static_cast<int>(state.range(0)) : base::ProcessorCount();
  base::ScopedProcessorCount pin(procs);
  for (auto _ : state) {
    Image img = parseRAF(bytesOf(b)).decode();
    benchmark::DoNotOptimize(img.Data.data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t{kRafW} * kRafH);
  state.counters["cores"] = procs;
}

void RW2Ours(benchmark::State& state) {
  const std::string& b = rw2Bytes();
  for (auto _ : state) {
    Image img = decodeRW2(bytesOf(b));
    benchmark::DoNotOptimize(img.Data.data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t{kRw2W} * kRw2H);
}

#ifdef PELORIN_HAVE_LIBRAW
void LibRawUnpack(benchmark::State& state, const std::string& (*bytes)(), int64_t pixels) {
  const std::string& b = bytes();
  for (auto _ : state) {
    LibRaw lr;
    if (lr.open_buffer(const_cast<char*>(b.data()), b.size()) != LIBRAW_SUCCESS || lr.unpack() != LIBRAW_SUCCESS) {
      state.SkipWithError("LibRaw cannot read the fixture");
      break;
    }
    benchmark::DoNotOptimize(lr.imgdata.rawdata.raw_image);
  }
  state.SetItemsProcessed(state.iterations() * pixels);
}
#endif

}  // namespace

BENCHMARK(RAFOurs)->Arg(1)->Arg(2)->Arg(4)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RW2Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
#ifdef PELORIN_HAVE_LIBRAW
BENCHMARK_CAPTURE(LibRawUnpack, raf_compressed, rafBytes, int64_t{kRafW} * kRafH)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(LibRawUnpack, rw2_format7, rw2Bytes, int64_t{kRw2W} * kRw2H)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
#endif

BENCHMARK_MAIN();
