// Raw decoding speed: 24 MP crafted CR2 (sliced lossless JPEG), DNG with 384
// lossless JPEG tiles (read by the parser shared by ARW and DNG, the one
// DNG files take), Sony curve-compressed ARW and Nikon Huffman-coded
// 14-bit NEF, decoded by us and by
// LibRaw's unpack() from the same bytes in one run. Items are pixels, so
// items_per_second / 1e6 is MP/s; the ratio is ours over LibRaw's.
#include <benchmark/benchmark.h>

#include <thread>

#include "base/cpu.h"
#include "raw/arw.h"
#include "raw/cr2.h"
#include "raw/nef.h"
#include "raw/testing/fixtures.h"
#include "raw/testing/nefenc.h"

#ifdef PELORIN_HAVE_LIBRAW
#include <libraw.h>
#endif

namespace {

using namespace pelorin::raw;
using namespace pelorin::raw::testing;

// These sizes both shape the fixtures and set the item count, 6000 * 4000 = 24,000,000 per
// iteration, so a fixture of another size would report a wrong rate.
constexpr int kW = 6000, kH = 4000;

// Built on the first call and kept until exit, so our decoder and LibRaw read the same bytes and
// later calls cost nothing.
const std::string& cr2Bytes() {
  static const std::string b = [] {
    CR2Options o;
    o.w = kW;
    o.h = kH;
    // Two slices of 1968 and a last one of 2064 add up to kW (3936 + 2064 = 6000); change them
    // together with the width.
    o.slices = {2, 1968, 2064};
    return MakeCR2(o).bytes;
  }();
  return b;
}

const std::string& dngBytes() {
  static const std::string b = [] {
    DNGOptions o;
    o.w = kW;
    o.h = kH;
    o.layout = DNGLayout::TilesLJPEG;
    // 6000 / 256 rounds up to 24 columns and 4000 / 256 to 16 rows, giving the 384 tiles; the last
    // column and row reach past the image edge.
    o.tileW = 256;
    o.tileH = 256;
    return MakeDNG(o).bytes;
  }();
  return b;
}

const std::string& arwBytes() {
  static const std::string b = [] {
    ARWOptions o;
    o.w = kW;
    o.h = kH;
    o.layout = ARWLayout::Curve;
    return MakeARW(o).bytes;
  }();
  return b;
}

const std::string& nefBytes() {
  static const std::string b = [] {
    NEFOptions o;
    o.w = kW;
    o.h = kH;
    o.bps = 14;
    o.bigEndian = true;
    // The curve climbs by 40 per entry to 40 * 682 = 27280; the cap keeps a longer curve from
    // wrapping in the 16-bit cast.
    for (int i = 0; i < 683; i++) o.curve.push_back(static_cast<uint16_t>(std::min(65535, 40 * i)));
    // 16383 is 2^14 - 1, the largest sample that fits the 14 bits set above.
    o.frame = TestFrame(kW, kH, 16383);
    return MakeNEF(o).bytes;
  }();
  return b;
}

// A view without a copy: the string must outlive it, which the static fixtures do.
std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The fixture is fetched before the loop, so building it on first use stays out of the timing.
void Ours(benchmark::State& state, Image (*Decode)(std::span<const uint8_t>), const std::string& (*bytes)()) {
  const std::string& b = bytes();
  for (auto _ : state) {
    Image img = Decode(bytesOf(b));
    benchmark::DoNotOptimize(img.Data.data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t{kW} * kH);
  state.counters["cores"] = pelorin::base::ProcessorCount();
}

#ifdef PELORIN_HAVE_LIBRAW
void LibRawUnpack(benchmark::State& state, const std::string& (*bytes)()) {
  const std::string& b = bytes();
  for (auto _ : state) {
    LibRaw lr;
    // unpack() runs only after a successful open. SkipWithError does not leave the loop by itself,
    // hence the break.
    if (lr.open_buffer(const_cast<char*>(b.data()), b.size()) != LIBRAW_SUCCESS || lr.unpack() != LIBRAW_SUCCESS) {
      state.SkipWithError("LibRaw cannot read the fixture");
      break;
    }
    benchmark::DoNotOptimize(lr.imgdata.rawdata.raw_image);
  }
  state.SetItemsProcessed(state.iterations() * int64_t{kW} * kH);
}
#endif

}  // namespace

// Wall-clock time is reported because the main thread's CPU time would miss work done on other
// threads.
BENCHMARK_CAPTURE(Ours, cr2_sliced_ljpeg, decodeCR2, cr2Bytes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Ours, dng_ljpeg_tiles_arw_dng_parser, decodeARW, dngBytes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Ours, arw2_curve, decodeARW, arwBytes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Ours, nef_huffman14, decodeNEF, nefBytes)->Unit(benchmark::kMillisecond)->UseRealTime();
#ifdef PELORIN_HAVE_LIBRAW
// The case names repeat those of our runs, so the results pair up by name.
BENCHMARK_CAPTURE(LibRawUnpack, cr2_sliced_ljpeg, cr2Bytes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(LibRawUnpack, dng_ljpeg_tiles_arw_dng_parser, dngBytes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(LibRawUnpack, arw2_curve, arwBytes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(LibRawUnpack, nef_huffman14, nefBytes)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

BENCHMARK_MAIN();
