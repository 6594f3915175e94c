// The pixel converter on one 6000 x 4000 float picture (288 MB in, 288 MB
// out), one run each:
//   BM_Convert          Pixel::Convert on ParallelRows: c41, c41 with a
//                       calibration, e6 and bw.
//   BM_ConvertPixels    ConvertPixels (the vectorised converter the render
//                       runs) row by row on ParallelRows, the same recipes.
//   BM_ConvertNaive     the same formulas per sample with std::log10 and
//                       std::pow and the tone curve evaluated directly (no
//                       table), on one thread and on all threads.
//   BM_FloorReadWrite   one read-and-write pass over the same picture on
//                       ParallelRows: the memory floor of any converter.
// Every benchmark reports Mpix/s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

#include "base/cpu.h"
#include "floor.h"
#include "imgproc/image.h"
#include "neg/convert.h"
#include "neg/recipe.h"

namespace {

using namespace pelorin;
using F3 = std::array<float, 3>;

constexpr int kW = 6000, kH = 4000;
constexpr std::array<float, 9> kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// A negative-like picture: densities 0.1..2.6 above a typical base, with
// per-channel variation; and a picture of the same size for the output.
struct Pictures {
  imgproc::RGBPtr in = imgproc::NewRGB(kW, kH);
  imgproc::RGBPtr out = imgproc::NewRGB(kW, kH);
  Pictures() {
    const F3 base = {0.8f, 0.55f, 0.35f};
    imgproc::ParallelRows(kH, [&](int y0, int y1) {
      std::mt19937 rng(static_cast<unsigned>(y0));
      std::uniform_real_distribution<float> u(0, 1);
      for (int y = y0; y < y1; ++y) {
        float* p = in->Pix.data() + static_cast<size_t>(y) * kW * 3;
        for (int x = 0; x < kW; ++x) {
          const float d = 0.1f + 2.5f * (static_cast<float>(x) / kW);
          for (int c = 0; c < 3; ++c) p[x * 3 + c] = base[c] * std::pow(10.0f, -(d + 0.2f * u(rng)));
        }
      }
    });
  }
};

Pictures& pictures() {
  static Pictures p;
  return p;
}

neg::Params recipe(int variant) {
  using neg::Defaults;
  using neg::StockByKey;
  neg::Params p;
  switch (variant) {
    case 0:
    case 1:
      p = Defaults(StockByKey("portra400"));
      break;
    case 2:
      p = Defaults(StockByKey("velvia"));
      break;
    default:
      p = Defaults(StockByKey("hp5"));
      break;
  }
  p.Base = {0.8f, 0.55f, 0.35f};
  p.DLo = {0.15f, 0.2f, 0.25f};
  p.DHi = {2.4f, 2.5f, 2.6f};
  p.AutoEV = 0.2;
  p.AutoBlack = 0.01;
  if (variant == 1) {
    auto c = std::make_shared<neg::Calibration>();
    c->Gamma = 0.57;
    c->C = {{{0.92, 0.12, -0.04}, {0.04, 0.93, 0.03}, {-0.05, 0.09, 0.96}}};
    c->B = {0.08, 0, -0.1};
    c->N = {{{0.63, 0.33, 0.04}, {0.07, 0.92, 0.01}, {0.02, 0.09, 0.89}}};
    c->Space = "rec2020";
    p.Calib = c;
  }
  return p;
}

void reportRate(benchmark::State& state) {
  state.counters["Mpix/s"] = benchmark::Counter(kW * static_cast<double>(kH) / 1e6, benchmark::Counter::kIsRate);
}

void BM_Convert(benchmark::State& state) {
  Pictures& pic = pictures();
  const neg::Pixel px = neg::Prepare(recipe(static_cast<int>(state.range(0))), kIdentity);
  for (auto _ : state) {
    imgproc::ParallelRows(kH, [&](int y0, int y1) {
      const float* s = pic.in->Pix.data() + static_cast<size_t>(y0) * kW * 3;
      float* d = pic.out->Pix.data() + static_cast<size_t>(y0) * kW * 3;
      for (size_t i = 0, n = static_cast<size_t>(y1 - y0) * kW; i < n; ++i, s += 3, d += 3) {
        const F3 o = px.Convert(s[0], s[1], s[2]);
        d[0] = o[0];
        d[1] = o[1];
        d[2] = o[2];
      }
    });
    benchmark::DoNotOptimize(pic.out->Pix.data());
    benchmark::ClobberMemory();
  }
  reportRate(state);
}
// One run per recipe: 0 c41, 1 c41 with calibration, 2 e6, 3 bw.
void perRecipe(benchmark::internal::Benchmark* b) {
  b->ArgName("recipe")->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_Convert)->Apply(perRecipe);

void BM_ConvertPixels(benchmark::State& state) {
  Pictures& pic = pictures();
  const neg::Pixel px = neg::Prepare(recipe(static_cast<int>(state.range(0))), kIdentity);
  for (auto _ : state) {
    imgproc::ParallelRows(kH, [&](int y0, int y1) {
      for (int y = y0; y < y1; ++y) {
        const size_t at = static_cast<size_t>(y) * kW * 3;
        std::copy_n(pic.in->Pix.data() + at, kW * 3, pic.out->Pix.data() + at);
        neg::ConvertPixels(px, pic.out->Pix.data() + at, kW);
      }
    });
    benchmark::DoNotOptimize(pic.out->Pix.data());
    benchmark::ClobberMemory();
  }
  reportRate(state);
}
BENCHMARK(BM_ConvertPixels)->Apply(perRecipe);

// The converter's formulas for a colour negative as written, per sample:
// std::log10 for the density, std::pow for every power and the tone curve
// itself instead of the table.
F3 convertNaive(const neg::Pixel& px, float r, float g, float b) {
  const float in[3] = {r, g, b};
  F3 e;
  for (size_t i = 0; i < 3; ++i) {
    const float v = std::max(in[i] - px.flare[i], 0.000001f);
    const float d = static_cast<float>(-std::log10(static_cast<double>(std::max(px.invBase[i] * v, 0.00001f))));
    const float L = px.stops * ((d - px.lo[i]) * px.scale[i] - 1);
    e[i] = static_cast<float>(std::pow(2.0, static_cast<double>(L)));
    e[i] *= static_cast<float>(std::pow(2.0, static_cast<double>(px.offs[i])));
  }
  const float Y = 0.2126f * e[0] + 0.7152f * e[1] + 0.0722f * e[2];
  for (float& v : e) v = Y + (v - Y) * px.sat;
  e = px.rolloff(e);
  F3 out;
  for (size_t i = 0; i < 3; ++i) {
    double x = e[i];
    if (x <= 0) {
      out[i] = 0;
      continue;
    }
    x = std::min(std::max(x, std::pow(2.0, -16)), 64.0);
    double y = px.A != 0 ? px.A * std::pow(x, px.c) / (std::pow(x, px.c) + px.K) : x / px.W;
    y = (y - px.black) / (1 - px.black);
    out[i] = static_cast<float>(std::max(y, 0.0));
  }
  return out;
}

void BM_ConvertNaive(benchmark::State& state) {
  Pictures& pic = pictures();
  const neg::Pixel px = neg::Prepare(recipe(0), kIdentity);
  const int threads = state.range(0) == 0 ? base::ProcessorCount() : static_cast<int>(state.range(0));
  base::ScopedProcessorCount pin(threads);
  for (auto _ : state) {
    imgproc::ParallelRows(kH, [&](int y0, int y1) {
      const float* s = pic.in->Pix.data() + static_cast<size_t>(y0) * kW * 3;
      float* d = pic.out->Pix.data() + static_cast<size_t>(y0) * kW * 3;
      for (size_t i = 0, n = static_cast<size_t>(y1 - y0) * kW; i < n; ++i, s += 3, d += 3) {
        const F3 o = convertNaive(px, s[0], s[1], s[2]);
        d[0] = o[0];
        d[1] = o[1];
        d[2] = o[2];
      }
    });
    benchmark::DoNotOptimize(pic.out->Pix.data());
    benchmark::ClobberMemory();
  }
  state.counters["threads"] = threads;
  reportRate(state);
}
BENCHMARK(BM_ConvertNaive)
    ->ArgName("threads")  // 0 = all processors
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_FloorReadWrite(benchmark::State& state) {
  Pictures& pic = pictures();
  for (auto _ : state) {
    bench::FloorReadWrite(*pic.in, *pic.out);
    benchmark::DoNotOptimize(pic.out->Pix.data());
    benchmark::ClobberMemory();
  }
  reportRate(state);
}
BENCHMARK(BM_FloorReadWrite)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
