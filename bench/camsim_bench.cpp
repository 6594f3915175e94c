// The simulated camera's costs against their peers, in one program:
//  - a live-view frame (17-tap sample of 960 × 640 plus JPEG q80), to hold
//    against the 40 ms cadence of the live-view ticker;
//  - its JPEG step alone, our encoder against TurboJPEG's tjCompress2 q80
//    (4:2:0, as ours) on the same 8-bit frame;
//  - a capture (sample of 3600 × 2400 plus 16-bit PNG at level 1) against
//    zlib level-1 deflate of the same sample bytes;
//  - rendering the plate once.
// Run with --benchmark_enable_random_interleaving=true (and under taskset
// -c 0,1 for two cores).
#include <benchmark/benchmark.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <cmath>
#include <string>

#include "base/sink.h"
#include "camera/png.h"
#include "camera/sim.h"
#include "pjpeg/writer.h"

namespace pc = pelorin::camera;

namespace {

pc::Sim& sim() {
  static pc::Sim* s = new pc::Sim();
  return *s;
}

// The live frame's 8-bit RGBA, as the live view makes it.
const std::vector<uint8_t>& liveRGBA() {
  static const std::vector<uint8_t> rgba = [] {
    auto px = pc::sample(*sim().plate(), 1, 960, 640, 0, 0, 3600, 2400, 7.5, 0.004, 1);
    std::vector<uint8_t> out(px.size());
    for (size_t i = 0; i < px.size(); i += 4) {
      for (size_t c = 0; c < 3; ++c) {
        out[i + c] = uint8_t(0.5 + 255 * std::pow(px[i + c] / 65535.0, 0.45454545454545453));
      }
      out[i + 3] = 255;
    }
    return out;
  }();
  return rgba;
}

const std::vector<uint16_t>& captureSample() {
  static const std::vector<uint16_t> px =
      pc::sample(*sim().plate(), 1, 3600, 2400, 0, 0, 3600, 2400, 7.5, 0.002, 1);
  return px;
}

void BM_LiveFrame(benchmark::State& st) {
  sim();  // focus 2.5: blur 7.5 plate pixels, 17 taps
  for (auto _ : st) benchmark::DoNotOptimize(sim().liveJPEG());
}
BENCHMARK(BM_LiveFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LiveJPEG_Ours(benchmark::State& st) {
  const auto& rgba = liveRGBA();
  for (auto _ : st) {
    std::string out;
    pelorin::base::StringSink sink(out);
    pelorin::pjpeg::Encode(sink, pelorin::pjpeg::RGBAView{960, 640, 960 * 4, rgba}, 80);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_LiveJPEG_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LiveJPEG_TurboJPEG(benchmark::State& st) {
  const auto& rgba = liveRGBA();
  tjhandle h = tjInitCompress();
  for (auto _ : st) {
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    if (tjCompress2(h, rgba.data(), 960, 960 * 4, 640, TJPF_RGBA, &buf, &size, TJSAMP_420, 80,
                    TJFLAG_FASTDCT) != 0) {
      st.SkipWithError("tjCompress2 failed");
    }
    benchmark::DoNotOptimize(size);
    tjFree(buf);
  }
  tjDestroy(h);
}
BENCHMARK(BM_LiveJPEG_TurboJPEG)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Capture(benchmark::State& st) {
  for (auto _ : st) {
    benchmark::DoNotOptimize(sim().Capture(pelorin::base::Background(), {}));
  }
}
BENCHMARK(BM_Capture)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CapturePNG_Ours(benchmark::State& st) {
  const auto& px = captureSample();
  for (auto _ : st) benchmark::DoNotOptimize(pc::EncodePNG16(3600, 2400, px));
}
BENCHMARK(BM_CapturePNG_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CapturePNG_ZlibLevel1(benchmark::State& st) {
  const auto& px = captureSample();
  const auto* src = reinterpret_cast<const Bytef*>(px.data());
  const uLong n = uLong(px.size() * 2);
  std::vector<Bytef> out(compressBound(n));
  for (auto _ : st) {
    uLongf len = uLongf(out.size());
    compress2(out.data(), &len, src, n, 1);
    benchmark::DoNotOptimize(len);
  }
}
BENCHMARK(BM_CapturePNG_ZlibLevel1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RenderNegative(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(pc::renderNegative(3600, 2400));
}
BENCHMARK(BM_RenderNegative)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
