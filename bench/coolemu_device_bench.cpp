// The later boards' front end: one scan line of 4 channels x 16384 pixels
// over the built-in slide, at blur 0 and 10 pixels. No outside program
// computes these lines; the counter is scan lines per wall second, to be
// compared with the firmware's line rate (one line per 20,000-cycle
// capture, 800-1250 lines per emulated second at 16-25 MHz).
#include <benchmark/benchmark.h>

#include "coolemu/asic40.h"
#include "coolemu/film.h"
#include "coolemu/fw1394.h"
#include "coolemu/testing/rig.h"

namespace {

using namespace pelorin::coolemu;

void BM_ScanLine(benchmark::State& st) {
  auto b = testing::ASIC40Rig("LS-4000");
  b->FW = std::make_unique<FW1394>(*b);
  ASIC40& a = *b->ASIC40;
  static double blur;
  blur = double(st.range(0));
  a.Scene = [](void*, int c, double x, double y) { return SlideScene(c, x, y); };
  a.Blur = [](void*) { return blur; };
  a.FineStep = 0.75;
  a.r[0x1C0] = 3;     // four channels
  a.r[0x1C6] = 0x3F;  // 16384 pixels
  a.r[0x1C7] = 0xFF;
  a.r[0x1CA] = 0x88;
  for (int c = 0; c < 4; c++) a.r[0x468 + 8 * c + 2] = 0x10;
  for (auto _ : st) {
    a.scanLine();
    a.pending.clear();
    benchmark::DoNotOptimize(a.Lines);
  }
  st.counters["lines_per_s"] = benchmark::Counter(double(st.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScanLine)->Arg(0)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
