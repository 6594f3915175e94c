// CR3/CRX decoding speed: a 24 MP crafted CR3 (6000 x 4000, two tile
// columns, three wavelet levels; a real CR3 from ../shared/samples/raw/ when
// one exists), decoded by ours at 1, 2, 4 and all processors and by LibRaw's
// unpack() on the same bytes, both into a 16-bit mosaic. LibRaw (as Debian
// builds it, with OpenMP) decodes the colour planes in parallel, so it uses
// at most four processors; under `taskset -c N` both use one. Reports
// megapixels per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/cpu.h"
#include "raw/cr3.h"
#include "raw/testing/crxenc.h"
#include "raw/testing/fixtures.h"

#ifdef PELORIN_HAVE_LIBRAW
#include <libraw.h>
#endif

using namespace pelorin;

namespace {

const std::string& file() {
  static const std::string f = [] {
    const std::filesystem::path dir = std::filesystem::path(PELORIN_SHARED_DIR) / "samples" / "raw";
    if (std::filesystem::is_directory(dir)) {
      for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::string ext = e.path().extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
        if (ext != ".cr3") continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
      }
    }
    raw::testing::CRXOptions o;
    o.w = 6000;
    o.h = 4000;
    o.tileW = 3000;
    o.tileH = 4000;
    o.levels = 3;
    o.randomBands = true;
    const auto pic = raw::testing::EncodeCRX(o, std::vector<uint16_t>(static_cast<size_t>(o.w) * o.h));
    return raw::testing::MakeCR3(pic);
  }();
  return f;
}

std::span<const uint8_t> bytes() {
  return {reinterpret_cast<const uint8_t*>(file().data()), file().size()};
}

void BM_Ours(benchmark::State& state) {
  const int procs = state.range(0) == 0 ? base::ProcessorCount() : static_cast<int>(state.range(0));
  base::ScopedProcessorCount pin(procs);
  int64_t px = 0;
  for (auto _ : state) {
    const raw::Image img = raw::decodeCR3(bytes());
    px = img.Width * img.Height;
    benchmark::DoNotOptimize(img.Data.data());
  }
  state.counters["MP/s"] = benchmark::Counter(static_cast<double>(px) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["procs"] = procs;
}
BENCHMARK(BM_Ours)->Arg(1)->Arg(2)->Arg(4)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef PELORIN_HAVE_LIBRAW
void BM_LibRawUnpack(benchmark::State& state) {
  int64_t px = 0;
  for (auto _ : state) {
    LibRaw lr;
    if (lr.open_buffer(const_cast<char*>(file().data()), file().size()) != LIBRAW_SUCCESS || lr.unpack() != LIBRAW_SUCCESS) {
      state.SkipWithError("LibRaw cannot unpack the file");
      return;
    }
    px = static_cast<int64_t>(lr.imgdata.sizes.raw_width) * lr.imgdata.sizes.raw_height;
    benchmark::DoNotOptimize(lr.imgdata.rawdata.raw_image);
  }
  state.counters["MP/s"] = benchmark::Counter(static_cast<double>(px) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LibRawUnpack)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace

int main(int argc, char** argv) {
  (void)file();  // build the crafted file before timing
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
