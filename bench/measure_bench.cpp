// The live-view measurement set on a 6000 x 4000 frame, against its 110 ms
// tick: DetectAngle(8), DetectBase, DetectFrame and FocusScore, each alone
// and together. Beside it, the floor (one read pass over the frame's 288 MB
// of samples) and the peer, OpenCV's INTER_AREA resize of the same frame to
// 720 pixels of long edge, since the working-copy reduction dominates.
#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <random>

#include "imgproc/image.h"
#include "imgproc/measure.h"

namespace {

using namespace pelorin::imgproc;

// A strip-like frame: orange base with a noisy exposed frame and a few
// straight edges, turned slightly by construction.
const RGBPtr& frame() {
  static const RGBPtr p = [] {
    const int w = 6000, h = 4000;
    auto img = NewRGB(w, h);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(0.05f, 0.4f);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        float* s = img->Pix.data() + 3 * (static_cast<size_t>(y) * w + x);
        const double yy = y - 0.03 * x;
        const bool inFrame = x > 500 && x < 5500 && yy > 300 && yy < 3600;
        const float k = inFrame ? d(rng) : 1.0f;
        s[0] = 0.8f * k;
        s[1] = 0.5f * k;
        s[2] = 0.3f * k;
      }
    }
    return img;
  }();
  return p;
}

void BM_LiveViewSet(benchmark::State& state) {
  const RGB& p = *frame();
  for (auto _ : state) {
    const AngleResult a = DetectAngle(p, 8);
    const BaseColor b = DetectBase(p, true);
    const FrameResult f = DetectFrame(p, b);
    const double s = FocusScore(p, Rect{});
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(f);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_LiveViewSet)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DetectAngle8(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(DetectAngle(*frame(), 8));
}
BENCHMARK(BM_DetectAngle8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DetectBase(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(DetectBase(*frame(), true));
}
BENCHMARK(BM_DetectBase)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DetectFrame(benchmark::State& state) {
  const BaseColor b{0.8f, 0.5f, 0.3f};
  for (auto _ : state) benchmark::DoNotOptimize(DetectFrame(*frame(), b));
}
BENCHMARK(BM_DetectFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FocusScore(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(FocusScore(*frame(), Rect{}));
}
BENCHMARK(BM_FocusScore)->Unit(benchmark::kMillisecond)->UseRealTime();

// Floor: one pass reading every sample of the frame.
void BM_FloorReadPass(benchmark::State& state) {
  const Samples& v = frame()->Pix;
  for (auto _ : state) {
    float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    for (size_t i = 0; i + 4 <= v.size(); i += 4) {
      s0 += v[i];
      s1 += v[i + 1];
      s2 += v[i + 2];
      s3 += v[i + 3];
    }
    benchmark::DoNotOptimize(s0 + s1 + s2 + s3);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(v.size() * sizeof(float)));
}
BENCHMARK(BM_FloorReadPass)->Unit(benchmark::kMillisecond)->UseRealTime();

// Peer: OpenCV's area resize of the same frame to 720 x 480.
void BM_PeerOpenCVResizeArea720(benchmark::State& state) {
  RGB& p = *frame();
  const cv::Mat src(p.H, p.W, CV_32FC3, p.Pix.data());
  cv::Mat dst;
  for (auto _ : state) {
    cv::resize(src, dst, cv::Size(720, 480), 0, 0, cv::INTER_AREA);
    benchmark::DoNotOptimize(dst.data);
  }
}
BENCHMARK(BM_PeerOpenCVResizeArea720)->Unit(benchmark::kMillisecond)->UseRealTime();

// Ours: the 720-pixel working copy alone.
void BM_FitLongEdge720(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(frame()->FitLongEdge(720));
}
BENCHMARK(BM_FitLongEdge720)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
