// Healing on a 24 MP frame (6000 x 4000) with 500 dust specks of 1 to 6
// pixels across and one hair about 2000 pixels long, one run each:
//   BM_Inpaint          Inpaint with the exact defect mask; reports the
//                       PSNR of the healed frame against the clean one
//                       (8-bit sRGB-coded, whole frame) and a hash of the
//                       healed samples' bits.
//   BM_GrainCurveOf     the grain curve of the frame under the same mask.
//   BM_DustMaskClassic  DustMask with the classic engine.
// The frame is a smooth scene with film grain; a speck is an opaque core
// whose shadow fades over the next two pixels, and the mask is the core.
//
// The peer is bench/inpaint_peer.py (python3-opencv): it reads the frames
// this benchmark writes to $INPAINT_BENCH_DIR (default
// /tmp/inpaint_bench) and times cv2.inpaint Telea and Navier-Stokes per
// defect region and on the whole frame, with the same PSNR:
//   build/default/bench/inpaint_bench && /usr/bin/python3 bench/inpaint_peer.py
// cv2.inpaint runs on one thread; BM_Inpaint (including its grain curve of
// the whole frame, which the peer has no counterpart of) on all cores it is
// given. The frame does not depend on the number of cores.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "imgproc/dust.h"
#include "imgproc/dustmask.h"
#include "imgproc/grain.h"
#include "imgproc/image.h"
#include "imgproc/inpaint.h"
#include "specked.h"

namespace {

using namespace pelorin;

using bench::kSpeckedH;
using bench::kSpeckedW;
using Frame = bench::SpeckedFrame;

Frame& frame() {
  static Frame f;
  return f;
}

void BM_Inpaint(benchmark::State& state) {
  Frame& f = frame();
  imgproc::RGB p;
  for (auto _ : state) {
    state.PauseTiming();
    p = f.picture;
    state.ResumeTiming();
    imgproc::Inpaint(p, f.mask);
  }
  state.counters["psnr_dB"] = f.psnr(p);
  state.counters["psnr_unhealed_dB"] = f.psnr(f.picture);
  state.counters["defect_px"] = double(std::count(f.mask.begin(), f.mask.end(), 1));
  // FNV-1a of the healed samples' bits: equal across builds when healing
  // gives the same picture bit for bit.
  uint32_t h = 2166136261u;
  for (float v : p.Pix) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    h = (h ^ b) * 16777619u;
  }
  state.counters["healed_fnv32"] = double(h);
}
BENCHMARK(BM_Inpaint)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_GrainCurveOf(benchmark::State& state) {
  Frame& f = frame();
  for (auto _ : state) {
    const imgproc::GrainCurve c = imgproc::GrainCurveOf(f.picture, f.mask);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_GrainCurveOf)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_DustMaskClassic(benchmark::State& state) {
  Frame& f = frame();
  imgproc::DustOptions o;
  o.Auto = true;
  o.Engine = "classic";
  size_t marked = 0;
  for (auto _ : state) {
    const auto m = imgproc::DustMask(f.picture, o);
    marked = size_t(std::count(m.begin(), m.end(), 1));
  }
  state.counters["marked_px"] = double(marked);
}
BENCHMARK(BM_DustMaskClassic)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* dir = std::getenv("INPAINT_BENCH_DIR");
  frame().write(dir != nullptr && *dir != '\0' ? dir : "/tmp/inpaint_bench");
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
