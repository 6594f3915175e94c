// The simulated Epson's picture: a V850 pass over frame 1 of the 35 mm strip
// holder at 2400 dpi (2456 x 3590 pixels, colour, 16 bits) with Realistic
// on and the film 1 mm out of focus (sigma about 2.3 output pixels).
//   - Render: the whole pass as FS G renders it (scene, blur, output, in
//     bands of rows);
//   - Scene: the scene alone at every pixel of the blur grid;
//   - Blur: gaussBlur alone over the whole grid, one thread;
//   - ConvertBlur: ImageMagick's `convert -gaussian-blur 0x<sigma>` on a
//     16-bit PPM of the same size, one thread (MAGICK_THREAD_LIMIT=1),
//     including its reading and writing of the files;
//   - RenderPeakMemory: one render in a child process; the counter peak_MB
//     is the child's peak resident size.
// Compare medians of interleaved repetitions:
//   epson_sim_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "epson/sim.h"

namespace {

using namespace pelorin::epson;

struct Pass {
  std::unique_ptr<Sim> sim;
  scanParams p;
  double sigma = 0;
  int64_t m = 0;
};

Pass makePass() {
  Pass s;
  s.sim = Sim::NewSim("V850");
  s.sim->Realistic = true;
  s.sim->FilmMM = 3.5;  // the focus stays at 2.5 mm
  const Rect& f = Holders().at("v700-35mm").Frames[0];
  const int res = 2400;
  s.p.ResMain = s.p.ResSub = res;
  s.p.X = static_cast<uint32_t>(f.X / 25.4 * res);
  s.p.Y = static_cast<uint32_t>(f.Y / 25.4 * res);
  s.p.W = static_cast<uint32_t>(f.W / 25.4 * res) / 8 * 8;
  s.p.H = static_cast<uint32_t>(f.H / 25.4 * res);
  s.p.ColorMode = 0x13;
  s.p.Bits = 16;
  s.p.Option = 1;
  s.sigma = s.sim->blurSigma(s.p);
  s.m = static_cast<int64_t>(std::ceil(3 * s.sigma));
  return s;
}

void BM_Render(benchmark::State& state) {
  Pass s = makePass();
  for (auto _ : state) benchmark::DoNotOptimize(s.sim->render(false, s.p));
  state.counters["sigma"] = s.sigma;
  state.SetItemsProcessed(state.iterations() * int64_t{s.p.W} * s.p.H);
}

void BM_Scene(benchmark::State& state) {
  Pass s = makePass();
  const Holder& h = Holders().at("v700-35mm");
  const double e = 4800.0 / s.p.ResMain;
  const int64_t gw = s.p.W + 2 * s.m, gh = s.p.H + 2 * s.m;
  std::vector<double> grid(static_cast<size_t>(gw * gh * 3));
  for (auto _ : state) {
    for (int64_t i = 0; i < gh; ++i) {
      const double y = e * (s.p.Y + i - s.m + 0.5);
      for (int64_t j = 0; j < gw; ++j) {
        auto c = s.sim->scene(h, e * (s.p.X + j - s.m + 0.5), y);
        std::copy(c.begin(), c.end(), grid.begin() + (i * gw + j) * 3);
      }
    }
    benchmark::DoNotOptimize(grid.data());
  }
  state.SetItemsProcessed(state.iterations() * gw * gh);
}

std::vector<double> sceneGrid(const Pass& s) {
  const Holder& h = Holders().at("v700-35mm");
  const double e = 4800.0 / s.p.ResMain;
  const int64_t gw = s.p.W + 2 * s.m, gh = s.p.H + 2 * s.m;
  std::vector<double> grid(static_cast<size_t>(gw * gh * 3));
  for (int64_t i = 0; i < gh; ++i) {
    for (int64_t j = 0; j < gw; ++j) {
      auto c = s.sim->scene(h, e * (s.p.X + j - s.m + 0.5), e * (s.p.Y + i - s.m + 0.5));
      std::copy(c.begin(), c.end(), grid.begin() + (i * gw + j) * 3);
    }
  }
  return grid;
}

void BM_Blur(benchmark::State& state) {
  Pass s = makePass();
  const std::vector<double> base = sceneGrid(s);
  const int gw = static_cast<int>(s.p.W + 2 * s.m), gh = static_cast<int>(s.p.H + 2 * s.m);
  std::vector<double> grid;
  for (auto _ : state) {
    state.PauseTiming();
    grid = base;
    state.ResumeTiming();
    gaussBlur(grid, gw, gh, 3, s.sigma);
    benchmark::DoNotOptimize(grid.data());
  }
  state.counters["sigma"] = s.sigma;
}

void BM_ConvertBlur(benchmark::State& state) {
  if (access("/usr/bin/convert", X_OK) != 0) {
    state.SkipWithError("/usr/bin/convert (imagemagick) not installed");
    return;
  }
  Pass s = makePass();
  const std::vector<double> grid = sceneGrid(s);
  const int64_t gw = s.p.W + 2 * s.m, gh = s.p.H + 2 * s.m;
  auto dir = std::filesystem::temp_directory_path() / ("epson-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string in = (dir / "in.ppm").string(), out = (dir / "out.ppm").string();
  {
    std::ofstream f(in, std::ios::binary);
    f << "P6\n" << gw << " " << gh << "\n65535\n";
    for (double v : grid) {
      auto q = static_cast<uint16_t>(std::floor(std::clamp(v, 0.0, 1.0) * 65535 + 0.5));
      f.put(static_cast<char>(q >> 8)).put(static_cast<char>(q & 0xFF));  // PPM samples are big-endian
    }
  }
  char sigma[32];
  std::snprintf(sigma, sizeof sigma, "%.4f", s.sigma);
  const std::string cmd =
      "MAGICK_THREAD_LIMIT=1 /usr/bin/convert " + in + " -gaussian-blur 0x" + sigma + " " + out;
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("convert failed");
      break;
    }
  }
  std::filesystem::remove_all(dir);
  state.counters["sigma"] = s.sigma;
}

void BM_RenderPeakMemory(benchmark::State& state) {
  for (auto _ : state) {
    pid_t pid = fork();
    if (pid == 0) {
      Pass s = makePass();
      auto img = s.sim->render(false, s.p);
      _exit(img.empty() ? 1 : 0);
    }
    int status = 0;
    struct rusage ru {};
    wait4(pid, &status, 0, &ru);
    state.counters["peak_MB"] = ru.ru_maxrss / 1024.0;
    Pass s = makePass();
    state.counters["output_MB"] = double(s.p.W) * s.p.H * 6 / (1 << 20);
  }
}

BENCHMARK(BM_Render)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Scene)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Blur)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertBlur)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RenderPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
