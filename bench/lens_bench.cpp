// Lens-corrected turn-and-crop of a 24 MP picture, against its peer in the
// same run:
// - RotateCropLens: 6000 x 4000 source, 1.5 degree turn, whole-frame crop,
//   ptlens distortion, poly3 lateral colour and pa vignetting (zoom from
//   FitScale), one bilinear resampling per channel;
// - Lensfun + OpenCV, the usual way to build the same thing from those
//   libraries: Lensfun's devignetting on a copy of the source, Lensfun's
//   ApplySubpixelGeometryDistortion for the per-channel positions composed
//   with the same turn into cv::remap maps, cv::split, one cv::remap
//   (INTER_LINEAR, BORDER_REPLICATE) per channel and cv::merge.
// Both on all processors (arg 0) and on one (arg 1). The peer's remap
// interpolates with OpenCV's 1/32-pixel fixed-point weights; ours in float
// from double positions.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include <lensfun/lensfun.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "base/cpu.h"
#include "imgproc/image.h"
#include "imgproc/lens.h"

namespace {

using namespace pelorin::imgproc;

constexpr int kW = 6000;
constexpr int kH = 4000;
constexpr double kAngle = 1.5;

// A wide-angle zoom as the Lensfun database describes one (crop 1.5, 3:2).
constexpr float kA = 0.012f, kB = -0.041f, kC = 0.0f;
constexpr float kTCA[6] = {1.0003f, 0.9998f, 0.0002f, -0.0001f, -0.0001f, 0.00005f};  // vr vb cr cb br bb
constexpr float kVig[3] = {-0.35f, 0.08f, -0.02f};

RGBPtr RandomPicture(int w, int h) {
  auto p = NewRGB(w, h);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> d(0, 1);
  for (float& v : p->Pix) v = d(rng);
  return p;
}

const RGBPtr& Source() {
  static const RGBPtr p = RandomPicture(kW, kH);
  return p;
}

LensMap Map() {
  LensMap m;
  m.HW = 1.5;
  m.HH = 1;
  m.Model = LensPTLens;
  m.A = kA;
  m.B = kB;
  m.C = kC;
  m.UseTCA = true;
  m.TCA = {kTCA[0], kTCA[2], kTCA[4], kTCA[1], kTCA[3], kTCA[5]};
  m.UseVig = true;
  m.Vig = {kVig[0], kVig[1], kVig[2]};
  m.VigRatio = 1 / std::hypot(1.5, 1.0);
  m.VigExp = -1;
  m.FitScale();
  return m;
}

// Pins both sides' thread counts for one benchmark run.
struct Threads {
  explicit Threads(bool single) : pin(single ? 1 : pelorin::base::ProcessorCount()) {
    saved = cv::getNumThreads();
    cv::setNumThreads(single ? 1 : -1);
  }
  ~Threads() { cv::setNumThreads(saved); }
  pelorin::base::ScopedProcessorCount pin;
  int saved = 0;
};

void BM_RotateCropLens(benchmark::State& state) {
  const auto& src = Source();
  const LensMap m = Map();
  Threads threads(state.range(0) == 1);
  for (auto _ : state) benchmark::DoNotOptimize(RotateCropLens(*src, 0, &m, kAngle, 0, 0, 1, 1));
  state.counters["S"] = m.S;
}
BENCHMARK(BM_RotateCropLens)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// What every call above pays before its first sample: a fresh zeroed 24 MP
// output picture (the peer reuses its buffers).
void BM_NewRGB(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(NewRGB(kW, kH));
}
BENCHMARK(BM_NewRGB)->Unit(benchmark::kMillisecond)->UseRealTime();

// The Lensfun + OpenCV peer, set up once (lens, modifier, buffers).
struct Peer {
  lfLens lens;
  lfModifier* mod = nullptr;
  cv::Mat work, planes[3], mapX[3], mapY[3], outPlanes[3], out;

  explicit Peer(double zoom) {
    lens.CropFactor = 1.5f;
    lens.AspectRatio = 1.5f;
    lens.Type = LF_RECTILINEAR;
    lfLensCalibDistortion d{LF_DIST_MODEL_PTLENS, 24, {kA, kB, kC}};
    lens.AddCalibDistortion(&d);
    lfLensCalibTCA t{LF_TCA_MODEL_POLY3, 24, {kTCA[0], kTCA[1], kTCA[2], kTCA[3], kTCA[4], kTCA[5]}};
    lens.AddCalibTCA(&t);
    lfLensCalibVignetting v{LF_VIGNETTING_MODEL_PA, 24, 4, 1000, {kVig[0], kVig[1], kVig[2]}};
    lens.AddCalibVignetting(&v);
    // One pixel more each way: Lensfun spans the frame from the first to
    // the last pixel centre, so on (kW + 1) x (kH + 1) its coordinate p is
    // our fraction p / kW (see lens_test.cpp).
    mod = new lfModifier(&lens, 1.5f, kW + 1, kH + 1);
    mod->Initialize(&lens, LF_PF_F32, 24, 4, 1000, static_cast<float>(1 / zoom), LF_RECTILINEAR,
                    LF_MODIFY_DISTORTION | LF_MODIFY_TCA | LF_MODIFY_VIGNETTING | LF_MODIFY_SCALE, false);
    work.create(kH, kW, CV_32FC3);
    for (int j = 0; j < 3; ++j) {
      mapX[j].create(kH, kW, CV_32FC1);
      mapY[j].create(kH, kW, CV_32FC1);
    }
  }
  ~Peer() { delete mod; }

  void Run(const RGB& src) {
    // Devignetting works in place: a copy of the source, band by band.
    cv::parallel_for_(cv::Range(0, kH), [&](const cv::Range& r) {
      float* dst = work.ptr<float>(r.start);
      const float* s = src.Pix.data() + static_cast<size_t>(r.start) * kW * 3;
      std::copy(s, s + static_cast<size_t>(r.end - r.start) * kW * 3, dst);
      mod->ApplyColorModification(dst, 0.5f, static_cast<float>(r.start) + 0.5f, kW, r.end - r.start,
                                  LF_CR_3(RED, GREEN, BLUE), kW * 3 * static_cast<int>(sizeof(float)));
    });
    // Per-channel positions, then the same turn as RotateCrop's.
    const double theta = (kAngle * (-std::numbers::pi)) / 180;
    const double c = std::cos(theta), n = std::sin(theta);
    const double cx = 0.5 * kW, cy = 0.5 * kH;
    cv::parallel_for_(cv::Range(0, kH), [&](const cv::Range& r) {
      std::vector<float> res(static_cast<size_t>(kW) * 6);
      for (int y = r.start; y < r.end; ++y) {
        mod->ApplySubpixelGeometryDistortion(0.5f, static_cast<float>(y) + 0.5f, kW, 1, res.data());
        float* mx[3] = {mapX[0].ptr<float>(y), mapX[1].ptr<float>(y), mapX[2].ptr<float>(y)};
        float* my[3] = {mapY[0].ptr<float>(y), mapY[1].ptr<float>(y), mapY[2].ptr<float>(y)};
        for (int x = 0; x < kW; ++x) {
          for (int j = 0; j < 3; ++j) {
            // The turn, then OpenCV's pixel centres at integers.
            const double a = res[static_cast<size_t>(x) * 6 + 2 * j] - cx;
            const double b = res[static_cast<size_t>(x) * 6 + 2 * j + 1] - cy;
            mx[j][x] = static_cast<float>(cx + (a * c - b * n) - 0.5);
            my[j][x] = static_cast<float>((b * c + a * n) + cy - 0.5);
          }
        }
      }
    });
    cv::split(work, planes);
    for (int j = 0; j < 3; ++j) {
      cv::remap(planes[j], outPlanes[j], mapX[j], mapY[j], cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    }
    cv::merge(outPlanes, 3, out);
  }
};

void BM_RotateCropLens_LensfunOpenCV(benchmark::State& state) {
  const auto& src = Source();
  Peer peer(Map().S);
  Threads threads(state.range(0) == 1);
  // Its buffers are made once and reused: touch them before timing.
  peer.Run(*src);
  for (auto _ : state) {
    peer.Run(*src);
    benchmark::DoNotOptimize(peer.out.data);
  }
  // That both sides do the same job: the mean difference to our output
  // (same-geometry outputs differ only by interpolation rounding, a few
  // thousandths on this noise picture; a wrong geometry gives about 0.33).
  const LensMap m = Map();
  const auto ours = RotateCropLens(*src, 0, &m, kAngle, 0, 0, 1, 1);
  double sum = 0;
  const float* theirs = peer.out.ptr<float>(0);
  for (size_t i = 0; i < ours->Pix.size(); ++i) sum += std::abs(ours->Pix[i] - theirs[i]);
  state.counters["meanAbsDiff"] = sum / static_cast<double>(ours->Pix.size());
}
BENCHMARK(BM_RotateCropLens_LensfunOpenCV)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
