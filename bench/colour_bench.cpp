// CIEDE2000: our DE2000 against Little CMS's cmsCIE2000DeltaE (peer,
// liblcms2-dev) on the same 10^6 random Lab pairs, reported in ns per pair.
// Learned styles: ApplyStyle on a 6000x4000 render beside the floor of one
// read-and-write pass over the same picture, and LearnStyle from a 1200-px
// render and a 600-px edit of it.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "imgproc/image.h"
#include "neg/colour.h"
#include "neg/style.h"

#ifdef PELORIN_HAVE_LCMS2
#include <lcms2.h>
#endif

namespace {

constexpr int kPairs = 1000000;

// Built on the first call and kept for the process, with a fixed seed, so both DE2000 benchmarks
// measure identical input. Callers fetch it before their timed loop, which keeps generation out of
// the result.
const std::vector<double>& pairs() {
  static const std::vector<double> v = [] {
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> L(0, 100), ab(-128, 128);
    std::vector<double> out(static_cast<size_t>(kPairs) * 6);
    // Each step writes one colour as L, a, b, and two colours in a row form a pair, hence the
    // stride of 6 in the loops that read this.
    for (size_t i = 0; i < out.size(); i += 3) {
      out[i] = L(rng);
      out[i + 1] = ab(rng);
      out[i + 2] = ab(rng);
    }
    return out;
  }();
  return v;
}

void BM_DE2000(benchmark::State& state) {
  const auto& p = pairs();
  for (auto _ : state) {
    double sum = 0;
    for (size_t i = 0; i < p.size(); i += 6) {
      sum += pelorin::neg::DE2000(p[i], p[i + 1], p[i + 2], p[i + 3], p[i + 4], p[i + 5]);
    }
    // Summing and then handing over the total keeps the compiler from dropping the calls as unused
    // work.
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kPairs);
  // kIsRate divides the pair count by the elapsed time and kInvert flips the quotient, giving
  // seconds per pair. For example, 10 iterations in 0.8 s are 10^7 pairs, so 8e-8 s, which the
  // console prints as 80n.
  state.counters["ns_per_pair"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kPairs,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DE2000)->Unit(benchmark::kMillisecond);

#ifdef PELORIN_HAVE_LCMS2
void BM_DE2000_LittleCMS(benchmark::State& state) {
  const auto& p = pairs();
  for (auto _ : state) {
    double sum = 0;
    for (size_t i = 0; i < p.size(); i += 6) {
      const cmsCIELab a{p[i], p[i + 1], p[i + 2]}, b{p[i + 3], p[i + 4], p[i + 5]};
      // The three ones are the lightness, chroma and hue weights, left neutral.
      sum += cmsCIE2000DeltaE(&a, &b, 1, 1, 1);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kPairs);
  state.counters["ns_per_pair"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kPairs,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DE2000_LittleCMS)->Unit(benchmark::kMillisecond);
#endif

// A smooth picture with some detail, encoded values 0..1.
pelorin::imgproc::RGBPtr scene(int w, int h) {
  auto p = pelorin::imgproc::NewRGB(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      float* o = p->Pix.data() + (static_cast<size_t>(y) * w + x) * 3;
      const double u = static_cast<double>(x) / w, v = static_cast<double>(y) / h;
      // The offset and amplitude hold every channel within 0.1 to 0.9, clear of both ends of the
      // range.
      o[0] = static_cast<float>(0.5 + 0.4 * std::sin(6 * u + 2 * v));
      o[1] = static_cast<float>(0.5 + 0.4 * std::sin(5 * v - 3 * u + 1) * std::cos(40 * u * v));
      o[2] = static_cast<float>(0.5 + 0.4 * std::cos(7 * u * v + 4 * v));
    }
  }
  return p;
}

// A style with gentle curves at full strength.
pelorin::neg::Style curvedStyle() {
  pelorin::neg::Style s;
  s.Name = "bench";
  s.Strength = 1;
  for (int c = 0; c < 3; ++c) {
    // There are 33 nodes, so i / 32 reaches both 0 and 1. The exponents are 0.8, 0.9 and 1.0: at i
    // = 8 the channels get about 0.330, 0.287 and 0.25, the last being the identity.
    for (int i = 0; i <= 32; ++i) {
      s.Curves[static_cast<size_t>(c)][static_cast<size_t>(i)] =
          static_cast<float>(std::pow(i / 32.0, 0.8 + 0.1 * c));
    }
  }
  return s;
}

void BM_ApplyStyle(benchmark::State& state) {
  const auto src = scene(6000, 4000);
  const pelorin::neg::Style style = curvedStyle();
  auto pic = src->Clone();
  for (auto _ : state) {
    state.PauseTiming();
    // Restores the input outside the timed span, so each iteration styles the same pixels whatever
    // the previous one left in pic.
    std::copy(src->Pix.begin(), src->Pix.end(), pic->Pix.begin());
    state.ResumeTiming();
    benchmark::DoNotOptimize(pelorin::neg::ApplyStyle(pic, &style));
  }
  state.SetItemsProcessed(state.iterations() * 6000 * 4000);
}
BENCHMARK(BM_ApplyStyle)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: one read-and-write pass over the same 288 MB.
void BM_StyleFloorReadWrite(benchmark::State& state) {
  const auto src = scene(6000, 4000);
  auto pic = src->Clone();
  for (auto _ : state) {
    float* p = pic->Pix.data();
    const size_t n = pic->Pix.size();
    // Passes run on their own output without a reset. The constants pull values towards 0.0001 /
    // 0.001 = 0.1, so they stay bounded however many iterations run.
    for (size_t i = 0; i < n; ++i) p[i] = p[i] * 0.999f + 0.0001f;
    benchmark::DoNotOptimize(p);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 6000 * 4000);
}
BENCHMARK(BM_StyleFloorReadWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LearnStyle(benchmark::State& state) {
  const auto ours = scene(1200, 800);
  const pelorin::neg::Style style = curvedStyle();
  // Styling a clone leaves ours untouched as the reference, and halving both sides keeps the 3:2
  // shape.
  auto edit = pelorin::neg::ApplyStyle(ours->Clone(), &style)->Resize(600, 400);
  for (auto _ : state) {
    benchmark::DoNotOptimize(pelorin::neg::LearnStyle(ours, edit));
  }
}
BENCHMARK(BM_LearnStyle)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
