// The defect review tools on a 24 MP frame (6000 x 4000 grey film with
// grain, 3,000 dark specks and 40 faint curved hairs), one run each:
//   BM_Triage              a 2000-px traced path along a hair (brush radius
//                          12 px): the crop, the dust network (scripted: a
//                          model answering -6 everywhere, so only its
//                          tiling and thresholds cost), the faint-hair
//                          detector at three scales, two offsets and both
//                          modes, the darkness test and the trace.
//   BM_HairCandidates      the review list of the whole frame: the defect
//                          mask search (the rule-based engine; no dust
//                          weights ship), the faint-hair detector in
//                          candidate mode, verification, components and
//                          spots.
//   BM_candidateScan       the component scan of the review list alone on a
//                          24 MP label plane (the frame's specks and hairs
//                          as labels): 8-connected components with their
//                          counts and boxes, admission, spots and order.
//   BM_cvConnectedComponents  the peer: OpenCV's connectedComponentsWithStats
//                          (8-connected, 32-bit labels) on the same plane,
//                          the labelling and statistics part of that work,
//                          in the same program (libopencv-dev).
// Both scans run on one thread.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "imgproc/haircand.h"
#include "imgproc/testing/models.h"
#include "imgproc/triage.h"

#ifdef PELORIN_HAVE_OPENCV
#include <opencv2/imgproc.hpp>
#endif

namespace {

using namespace pelorin::imgproc;

constexpr int kW = 6000, kH = 4000;

struct Scene {
  RGBPtr film;
  std::vector<uint8_t> labels;  // 2 specks, 1 hairs
  std::vector<PathPoint> path;  // along the first hair, 2000 px
};

const Scene& scene() {
  static const Scene s = [] {
    Scene out;
    out.film = NewRGB(kW, kH);
    out.labels.assign(static_cast<size_t>(kW) * kH, 0);
    uint32_t r = 12345;
    auto next = [&r] {
      r = r * 1664525u + 1013904223u;
      return r;
    };
    auto& pix = out.film->Pix;
    for (size_t i = 0; i < static_cast<size_t>(kW) * kH; ++i) {
      const float g = 0.5f + 0.01f * (static_cast<float>(next() >> 16) / 65536.0f - 0.5f);
      pix[3 * i] = pix[3 * i + 1] = pix[3 * i + 2] = g;
    }
    auto darken = [&](int x, int y, float f, uint8_t label) {
      if (x < 0 || y < 0 || x >= kW || y >= kH) return;
      const size_t i = static_cast<size_t>(y) * kW + x;
      for (int c = 0; c < 3; ++c) pix[3 * i + c] *= f;
      out.labels[i] = label;
    };
    for (int k = 0; k < 3000; ++k) {
      const int cx = static_cast<int>(next() % kW), cy = static_cast<int>(next() % kH), rad = 1 + next() % 4;
      for (int y = cy - rad; y <= cy + rad; ++y) {
        for (int x = cx - rad; x <= cx + rad; ++x) {
          if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= rad * rad) darken(x, y, 0.3f, 2);
        }
      }
    }
    for (int h = 0; h < 40; ++h) {
      const double x0 = 200 + next() % (kW - 2600), y0 = 200 + next() % (kH - 400);
      const double len = 600 + (h == 0 ? 1400 : next() % 1400), bend = 40 + next() % 120;
      for (double t = 0; t <= len; t += 0.5) {
        const double x = x0 + t, y = y0 + bend * std::sin(t / len * 3.14159);
        darken(static_cast<int>(x), static_cast<int>(y), 0.9f, 1);
        if (h == 0 && std::fmod(t, 20) == 0) out.path.push_back({x / kW, y / kH});
      }
    }
    return out;
  }();
  return s;
}

void BM_Triage(benchmark::State& state) {
  const Scene& s = scene();
  testing::ScriptedModel net(
      [](std::span<const float>, int w, int h, int) { return std::vector<float>(static_cast<size_t>(w) * h, -6); },
      testing::ModelShape{"dust", 3, 1, 1}, false);
  detail::TriageDetectors d;
  d.load = [&](std::string_view) -> Model* { return &net; };
  int64_t spots = 0;
  for (auto _ : state) {
    const TriageResult r = detail::triage(*s.film, std::nullopt, s.path, "", 12.0 / kW, d);
    spots = static_cast<int64_t>(r.spots.size());
    benchmark::DoNotOptimize(r);
  }
  state.counters["spots"] = static_cast<double>(spots);
}
BENCHMARK(BM_Triage)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_HairCandidates(benchmark::State& state) {
  const Scene& s = scene();
  DustOptions o;
  o.Engine = "classic";
  size_t n = 0;
  for (auto _ : state) {
    const auto c = HairCandidates(*s.film, {}, o);
    n = c.size();
    benchmark::DoNotOptimize(c);
  }
  state.counters["candidates"] = static_cast<double>(n);
}
BENCHMARK(BM_HairCandidates)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_candidateScan(benchmark::State& state) {
  const Scene& s = scene();
  size_t n = 0;
  for (auto _ : state) {
    const auto c = detail::candidatesFromLabels(s.labels, kW, kH, {});
    n = c.size();
    benchmark::DoNotOptimize(c);
  }
  state.counters["candidates"] = static_cast<double>(n);
}
BENCHMARK(BM_candidateScan)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

#ifdef PELORIN_HAVE_OPENCV
void BM_cvConnectedComponents(benchmark::State& state) {
  const Scene& s = scene();
  cv::setNumThreads(1);
  const cv::Mat plane(kH, kW, CV_8U, const_cast<uint8_t*>(s.labels.data()));
  cv::Mat labels, stats, centroids;
  int n = 0;
  for (auto _ : state) {
    n = cv::connectedComponentsWithStats(plane, labels, stats, centroids, 8, CV_32S);
    benchmark::DoNotOptimize(n);
  }
  state.counters["components"] = n - 1;
}
BENCHMARK(BM_cvConnectedComponents)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
#endif

}  // namespace

BENCHMARK_MAIN();
