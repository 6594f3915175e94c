// The pictures the analysis's network steps make before a network runs:
// the orientation render (Render at a long edge of twice the network's
// 224-pixel side, squeezed to 224 x 224, as predictOrientation makes it) of
// a 24-MP frame and of the 1200-pixel copy the analysis hands it, and the
// look network's 128 x 128 input from a 2000-pixel proxy. The networks
// themselves are timed with the runtime. There is no outside peer: these
// figures are recorded, not compared.
#include <benchmark/benchmark.h>

#include "bench/negative.h"
#include "imgproc/compute.h"
#include "neg/look.h"
#include "neg/orient.h"
#include "neg/render.h"

namespace {

using namespace pelorin;

constexpr int kOrientSize = 224;

const imgproc::RGBPtr& frame24MP() {
  static const imgproc::RGBPtr p = bench::filmNegative(6000, 4000);
  return p;
}

const imgproc::RGBPtr& analysisCopy() {
  static const imgproc::RGBPtr p = frame24MP()->FitLongEdge(1200);
  return p;
}

const imgproc::RGBPtr& proxy() {
  static const imgproc::RGBPtr p = frame24MP()->FitLongEdge(2000);
  return p;
}

void orientRender(benchmark::State& state, const imgproc::RGBPtr& pic) {
  const neg::Params p = bench::renderRecipe(false);
  const imgproc::OrientMeta meta{kOrientSize, "imagenet", {0.485f, 0.456f, 0.406f}, {0.229f, 0.224f, 0.225f}};
  for (auto _ : state) {
    const imgproc::RGBPtr sq = neg::Render(pic, nullptr, {}, 2 * kOrientSize, false, p)->Resize(kOrientSize, kOrientSize);
    benchmark::DoNotOptimize(neg::orientInput(*sq, meta));
  }
}

void BM_OrientRender24MP(benchmark::State& state) { orientRender(state, frame24MP()); }
BENCHMARK(BM_OrientRender24MP)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OrientRenderAnalysisCopy(benchmark::State& state) { orientRender(state, analysisCopy()); }
BENCHMARK(BM_OrientRenderAnalysisCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LookInput(benchmark::State& state) {
  neg::Params p = bench::renderRecipe(false);
  p.Balance = "lab";
  for (auto _ : state) benchmark::DoNotOptimize(neg::lookInput(proxy(), p));
}
BENCHMARK(BM_LookInput)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
