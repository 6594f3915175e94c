// The emulated LS-2000 front end: one 4096-pixel line with all four LEDs lit
// over the built-in slide, without and with defocus, and the negative
// panorama film's At along an xpan strip. No outside peer does this work;
// the yardstick is the line rate the firmware needs to run in real time
// (see the counters: lines per second of the emulator against it).
#include <benchmark/benchmark.h>

#include "coolemu/film.h"
#include "coolemu/testing/rig.h"

namespace {

using namespace pelorin::coolemu;

void setupLine(Board& b) {
  auto w = [&](uint32_t off, uint8_t v) { b.Write8(0x200000 + off, v); };
  w(0x80, 0x10), w(0x81, 0x00);  // span 4096
  w(0x82, 0x00), w(0x83, 0x00);  // first pixel 0
  w(0x86, 0);                    // step 1
  w(0x87, 0xF0);                 // four LEDs
  w(0x88, 0x00), w(0x89, 0x10), w(0x8A, 0x00);
  w(0x84, 0x00);  // every correction on
  w(0x71, 0xC0);  // start the first exposure
}

void BM_Capture(benchmark::State& st) {
  auto b = testing::LS2000Rig();
  static double blur;
  blur = double(st.range(0));
  b->ASIC->Scene = [](void*, int c, double x, double y) { return SlideScene(c, x, y); };
  b->ASIC->Blur = [](void*) { return blur; };
  b->scanPos = 4 * 2000;
  setupLine(*b);
  for (auto _ : st) {
    b->ASIC->captureBank();
    if (b->ASIC->lines.size() >= 4) b->ASIC->lines.clear();
  }
  st.counters["lines/s"] = benchmark::Counter(double(st.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Capture)->Arg(0)->Arg(10)->Unit(benchmark::kMicrosecond);

void BM_PanoAt(benchmark::State& st) {
  const PanoFilm film = PanoStrip("xpan", "");
  // One sensor line across the strip: 4096 samples over 36 mm, 4 channels.
  double along = 800;
  for (auto _ : st) {
    double s = 0;
    for (int i = 0; i < 4096; i++) {
      for (int c = 0; c < 4; c++) s += film.At(c, -18 + i * (36.0 / 4096), along);
    }
    benchmark::DoNotOptimize(s);
    along += 1;
    if (along > 7000) along = 800;
  }
  st.counters["lines/s"] = benchmark::Counter(double(st.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PanoAt)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
