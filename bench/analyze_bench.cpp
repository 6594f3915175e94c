// The automatic analysis on the ingest path: Analyze without networks on a
// 2000-pixel proxy of a colour-negative strip (black holder, orange base, a
// textured frame turned by one degree, veiling light), keepBase and
// keepGeom false. There is no outside peer. Beside it, the working copies
// one analysis makes (the 1200-pixel analysis picture, its turned copy, the
// measurements' reduced copies and the crop-sized work pictures) timed on
// their own, so their share of the analysis can be read off.
#include <benchmark/benchmark.h>

#include <cmath>

#include "imgproc/image.h"
#include "neg/analyze.h"
#include "neg/recipe.h"
#include "neg/workcrop.h"

namespace {

using namespace pelorin;

const imgproc::RGBPtr& proxy() {
  static const imgproc::RGBPtr p = [] {
    const int w = 2000, h = 1333;
    auto img = imgproc::NewRGB(w, h);
    const double th = 1.0 * 3.14159265358979 / 180, c = std::cos(th), s = std::sin(th);
    const float base[3] = {0.8f, 0.5f, 0.3f};
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // Position in the unturned strip.
        const double dx = x + 0.5 - w / 2.0, dy = y + 0.5 - h / 2.0;
        const double u = dx * c + dy * s + w / 2.0, v = -dx * s + dy * c + h / 2.0;
        float* o = img->Pix.data() + 3 * (static_cast<size_t>(y) * w + x);
        const bool film = u > 60 && u < w - 60 && v > 90 && v < h - 90;
        const bool frame = u > 160 && u < w - 160 && v > 180 && v < h - 180;
        for (int k = 0; k < 3; ++k) {
          double t = 0;
          if (frame) {
            const double d = 0.2 + 0.5 * (1 + std::sin(u / 37.0 + k) * std::cos(v / 53.0)) + 0.3 * ((int(u) / 90 + int(v) / 70) % 2);
            t = base[k] * std::pow(10.0, -d);
          } else if (film) {
            t = base[k];
          }
          o[k] = static_cast<float>(t + 0.003);
        }
      }
    }
    return img;
  }();
  return p;
}

void BM_Analyze(benchmark::State& state) {
  for (auto _ : state) {
    neg::Params p = neg::Defaults(neg::StockByKey("portra400"));
    neg::Analyze(proxy(), p, false, false);
    benchmark::DoNotOptimize(p.AutoEV);
  }
}
BENCHMARK(BM_Analyze)->Unit(benchmark::kMillisecond)->UseRealTime();

// The working copies of one analysis: the 1200-pixel picture (twice: the
// measurements and the orientation step), the picture turned by the fine
// angle, the flare-free clone, and on the 1200-pixel picture the reduced
// copies its measurements take (720 px once for the angle; 600 px for base,
// holder, frame, guard and three trims; 500 px for the film area three
// times), the 700-pixel levels crop and the two 400-pixel work pictures.
void BM_AnalysisWorkCopies(benchmark::State& state) {
  for (auto _ : state) {
    imgproc::RGBPtr p1 = proxy()->FitLongEdge(1200);
    benchmark::DoNotOptimize(proxy()->FitLongEdge(1200));
    benchmark::DoNotOptimize(p1->RotateCrop(imgproc::Rect{}, -1, 0));
    benchmark::DoNotOptimize(p1->Clone());
    benchmark::DoNotOptimize(p1->FitLongEdge(720));
    for (int i = 0; i < 8; ++i) benchmark::DoNotOptimize(p1->FitLongEdge(600));
    for (int i = 0; i < 3; ++i) benchmark::DoNotOptimize(p1->FitLongEdge(500));
    const imgproc::Rect crop{0.08, 0.14, 0.84, 0.72};
    benchmark::DoNotOptimize(neg::cropWork(*p1, crop, -1, 0.03, 700));
    benchmark::DoNotOptimize(neg::cropWork(*p1, crop, -1, 0.05, 400));
    benchmark::DoNotOptimize(neg::cropWork(*p1, crop, -1, 0.03, 400));
  }
}
BENCHMARK(BM_AnalysisWorkCopies)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// ---- Roll-level fit ----
// BM_RollLevels: RollLevels over a 36-frame roll of 1200 x 800 colour
// negatives (the size RollFrameFrom leaves), switches off and method
// "anchor", as the roll-fit service calls it. BM_RollWorkCopies: only the
// 36 work pictures (crop turned, drawn in, 500 pixels wide) that RollLevels
// cuts, for the share of the working-copy reductions.
#include <array>
#include <random>
#include <vector>

#include "neg/rollfit.h"

namespace {

std::vector<pelorin::neg::RollFrame>& rollOf36() {
  static std::vector<pelorin::neg::RollFrame> frames = [] {
    using namespace pelorin;
    std::vector<neg::RollFrame> out;
    const std::array<float, 3> base = {0.7f, 0.45f, 0.25f};
    for (int i = 0; i < 36; ++i) {
      auto pic = imgproc::NewRGB(1200, 800);
      std::mt19937 rng(static_cast<unsigned>(i));
      std::normal_distribution<double> e(0, 0.01);
      const double slope[3] = {1.15 + 0.002 * (i % 5), 1, 0.95 + 0.002 * (i % 7)};
      for (int y = 0; y < 800; ++y) {
        for (int x = 0; x < 1200; ++x) {
          const double g = 0.1 + 1.3 * (0.6 * x / 1199.0 + 0.4 * y / 799.0);
          float* s = pic->Pix.data() + 3 * (static_cast<size_t>(y) * 1200 + x);
          for (int c = 0; c < 3; ++c) s[c] = static_cast<float>(base[c] * std::pow(10.0, -(slope[c] * g + e(rng))));
        }
      }
      neg::Params p;
      p.Mode = "c41";
      p.Stock = "c41";
      p.Base = base;
      p.Angle = 0.4;
      p.Crop = {0.02, 0.03, 0.95, 0.94};
      out.push_back(neg::RollFrame{pic, p});
    }
    return out;
  }();
  return frames;
}

void BM_RollLevels(benchmark::State& state) {
  auto& frames = rollOf36();
  for (auto _ : state) {
    auto s = pelorin::neg::RollLevels(frames, false, false, "");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_RollLevels)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RollWorkCopies(benchmark::State& state) {
  auto& frames = rollOf36();
  for (auto _ : state) {
    for (const auto& f : frames) {
      auto w = pelorin::neg::cropWork(*f.Img, f.P.Crop, f.P.Angle, 0.03, 500);
      benchmark::DoNotOptimize(w);
    }
  }
}
BENCHMARK(BM_RollWorkCopies)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
