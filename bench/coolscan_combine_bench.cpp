// Combining Coolscan scans at full-frame sizes, beside ImageMagick doing the
// same work on the same data (16-bit PPM files on tmpfs, /usr/bin/convert
// run as a subprocess, its start-up, reading and writing included):
//
//   BM_RegisterAverage      Register + AverageShifted of 4 passes of
//                           4000 x 6000 16-bit RGB with sub-pixel shifts
//   BM_ConvertMean          convert -evaluate-sequence mean of the 4 passes
//   BM_MergeExposures       the exposure merge at 4000 x 6000
//   BM_InterleaveAt         two 2000 x 3000 scans interleaved and widened
//   BM_ConvertCatromWiden   convert -filter Catrom -resize 200%x100% of the
//                           interleaved plane's size (2000 x 6000)
//
// All of this is single-threaded on our side; the physical limit is memory
// bandwidth (every pass reads 144 MB and the accumulator is 576 MB).
// Run with --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
// and compare medians.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "coolscan/combine.h"

namespace {

using pelorin::coolscan::Image;
using pelorin::coolscan::Shift;

// A smooth picture with fine detail, its content moved by (sx, sy) pixels,
// scaled by gain and limited to 14 bits.
Image picture(int W, int H, double sx, double sy, double gain = 1) {
  Image img;
  img.W = W;
  img.H = H;
  img.Bits = 14;
  img.DPI = 4000;
  img.Exposure = {120000, 120000, 100000};
  img.Pix.resize(3 * size_t(W) * size_t(H));
  for (int y = 0; y < H; ++y) {
    const double Y = y - sy;
    for (int x = 0; x < W; ++x) {
      const double X = x - sx;
      const double base = 3000 + 1200 * std::sin(X / 37.0) * std::cos(Y / 53.0) + 400 * std::sin((X + 2 * Y) / 7.0);
      for (int c = 0; c < 3; ++c) {
        img.Pix[3 * (size_t(x) + size_t(W) * y) + c] =
            uint16_t(std::min(16383.0, std::max(0.0, gain * (base + 300 * c))));
      }
    }
  }
  return img;
}

// The folder of the PPM files, removed at exit. The path is never
// destroyed, so the exit handler can still read it.
const std::string& dir() {
  static const std::string* d = [] {
    auto* p = new std::string((std::filesystem::exists("/dev/shm") ? std::string("/dev/shm") : std::string("/tmp")) +
                              "/pelorin-combine-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(*p);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir(), ec);
    });
    return p;
  }();
  return *d;
}

void writePPM(const std::string& path, const Image& img, int H = -1, const std::vector<uint16_t>* pix = nullptr) {
  if (H < 0) H = img.H;
  const std::vector<uint16_t>& p = pix ? *pix : img.Pix;
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fprintf(f, "P6\n%d %d\n65535\n", img.W, H);
  std::vector<uint8_t> b(p.size() * 2);
  for (size_t i = 0; i < p.size(); ++i) {
    b[2 * i] = uint8_t(p[i] >> 8);
    b[2 * i + 1] = uint8_t(p[i]);
  }
  std::fwrite(b.data(), 1, b.size(), f);
  std::fclose(f);
}

const std::vector<Image>& passes() {
  static const std::vector<Image> p = [] {
    std::vector<Image> v;
    const double sh[4][2] = {{0, 0}, {0.4, -0.3}, {-0.6, 0.25}, {1.3, 0.7}};
    for (auto& s : sh) v.push_back(picture(4000, 6000, s[0], s[1]));
    for (size_t i = 0; i < v.size(); ++i) writePPM(dir() + "/pass" + std::to_string(i) + ".ppm", v[i]);
    return v;
  }();
  return p;
}

void run(benchmark::State& state, const std::string& cmd) {
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError(("failed: " + cmd).c_str());
      break;
    }
  }
}

void BM_RegisterAverage(benchmark::State& state) {
  const auto& v = passes();
  for (auto _ : state) {
    std::vector<Shift> shifts(v.size());
    for (size_t i = 1; i < v.size(); ++i) shifts[i] = pelorin::coolscan::Register(v[0], v[i], 8);
    Image out = pelorin::coolscan::AverageShifted(v, shifts);
    benchmark::DoNotOptimize(out.Pix.data());
    state.counters["dx1"] = shifts[1].DX;
  }
  state.counters["cores"] = double(std::thread::hardware_concurrency());
}
BENCHMARK(BM_RegisterAverage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_ConvertMean(benchmark::State& state) {
  passes();
  const std::string d = dir();
  run(state, "/usr/bin/convert " + d + "/pass0.ppm " + d + "/pass1.ppm " + d + "/pass2.ppm " + d +
                 "/pass3.ppm -evaluate-sequence mean -depth 16 " + d + "/mean.ppm");
}
BENCHMARK(BM_ConvertMean)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_MergeExposures(benchmark::State& state) {
  static const Image base = passes()[0];
  static const Image lng = picture(4000, 6000, 0.2, 0.1, 4);
  for (auto _ : state) {
    Image out = pelorin::coolscan::MergeExposures(base, lng);
    benchmark::DoNotOptimize(out.Pix.data());
  }
}
BENCHMARK(BM_MergeExposures)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

const std::pair<Image, Image>& halfPair() {
  static const std::pair<Image, Image> p = [] {
    std::pair<Image, Image> q{picture(2000, 3000, 0, 0), picture(2000, 3000, 0.1, -0.5)};
    // The peer widens a plane of the interleaved size: 2000 x 6000.
    std::vector<uint16_t> tall(q.first.Pix);
    tall.insert(tall.end(), q.second.Pix.begin(), q.second.Pix.end());
    writePPM(dir() + "/tall.ppm", q.first, 6000, &tall);
    return q;
  }();
  return p;
}

void BM_InterleaveAt(benchmark::State& state) {
  const auto& [a, b] = halfPair();
  for (auto _ : state) {
    Image out = pelorin::coolscan::InterleaveAt(a, b, -0.5);
    benchmark::DoNotOptimize(out.Pix.data());
  }
}
BENCHMARK(BM_InterleaveAt)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_ConvertCatromWiden(benchmark::State& state) {
  halfPair();
  const std::string d = dir();
  run(state, "/usr/bin/convert " + d + "/tall.ppm -filter Catrom -resize 200%x100% -depth 16 " + d + "/wide.ppm");
}
BENCHMARK(BM_ConvertCatromWiden)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
