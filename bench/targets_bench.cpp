// Colour-target finding and the scanner-profile fit against outside tools
// doing the same work on the same data:
//   BM_FindTargets/{clean,grain}: FindTargets on a 1000 x 667 frame with a
//     ColorChecker, plain or heavily grained (thousands of flat specks, so
//     thousands of blobs for the neighbour search);
//   BM_mcc/{clean,grain}: OpenCV's mcc detector (process) on the 8-bit sRGB
//     copy of the same frame;
//   BM_scanin/{clean,grain}: ArgyllCMS scanin -o with ColorChecker.cht on a
//     16-bit TIFF of it (a whole program run, its start included);
//     both peers are timed by bench/targets_peer.py (python3-opencv,
//     python3-tifffile, argyll, argyll-ref), which the benchmark starts;
//   BM_FitScanProfile: the profile fit on 264 synthetic patches (a known
//     matrix, scale and mild shaper, 0.5 % noise); counters deAfter, deLOO;
//   BM_colprof: colprof -a s (shaper + matrix) on the same data as a .ti3,
//     timed by the peer script; counter profcheck, the mean CIEDE2000 of
//     profcheck -k, against our deAfter.
// FindTargets runs on the calling thread; the profile fit runs its folds
// on the worker pool.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "neg/colour.h"
#include "neg/it8.h"
#include "neg/targets.h"
#include "neg/targets_testing.h"
#include "workdir.h"

#ifndef PELORIN_SOURCE_DIR
#define PELORIN_SOURCE_DIR "."
#endif

namespace {

using namespace pelorin;
using neg::Vec3;

const std::string& dir() { return bench::workDir("pelorin-targets-bench"); }

// The frame: a ColorChecker turned 6 degrees on a plain background; the
// grained one has clumps of grain over everything.
const imgproc::RGB& frame(bool grain) {
  static const auto make = [](bool g) {
    neg::testing::Scene s(1000, 667);
    neg::testing::View v;
    v.blur = 0.7;
    v.noise = 0.005;
    const auto& c = neg::CheckerLinearSRGB();
    neg::testing::renderGrid(s, neg::testing::Affine::chart(500, 333, 90, 6, 6, 4), 0, 6, 4, {c.begin(), c.end()}, 0.42,
                             v);
    if (g) {
      // Heavy grain as clumps: the frame cut into cells of 14 x 14 pixels,
      // each darkened or lightened by up to 30 %, so each cell's inside is
      // flat and thousands of speck blobs reach the lattice search.
      std::mt19937 rng(11);
      std::uniform_real_distribution<float> u(0.7f, 1.3f);
      const int cw = (s.W + 13) / 14, ch = (s.H + 13) / 14;
      std::vector<float> cell(static_cast<size_t>(cw) * ch);
      for (float& c : cell) c = u(rng);
      for (int y = 0; y < s.H; ++y) {
        for (int x = 0; x < s.W; ++x) {
          float* p = s.px(x, y);
          const float m = cell[static_cast<size_t>(y / 14) * cw + x / 14];
          for (int k = 0; k < 3; ++k) p[k] *= m;
        }
      }
    }
    return s.img;
  };
  static const imgproc::RGBPtr clean = make(false), grained = make(true);
  return grain ? *grained : *clean;
}

void BM_FindTargets(benchmark::State& state) {
  const imgproc::RGB& f = frame(state.range(0) != 0);
  size_t found = 0;
  for (auto _ : state) {
    auto t = neg::FindTargets(f);
    found = t.size();
    benchmark::DoNotOptimize(t);
  }
  const auto mask = neg::flatMask(f);
  state.counters["blobs"] = static_cast<double>(neg::components(mask, f.W, f.H).size());
  state.counters["targets"] = static_cast<double>(found);
}

// Runs the find peer once for RUNS runs; returns its mcc and scanin times.
struct PeerTimes {
  std::vector<double> mcc, scanin;
  double charts = 0, ok = 0;
};
PeerTimes findPeer(bool grain, int64_t runs) {
  const imgproc::RGB& f = frame(grain);
  const std::string raw = dir() + (grain ? "/grain.f32" : "/clean.f32");
  std::ofstream(raw, std::ios::binary)
      .write(reinterpret_cast<const char*>(f.Pix.data()), static_cast<std::streamsize>(f.Pix.size() * 4));
  const std::string cmd = "/usr/bin/python3 " PELORIN_SOURCE_DIR "/bench/targets_peer.py find " + raw + " " +
                          std::to_string(f.W) + " " + std::to_string(f.H) + " " + std::to_string(runs);
  PeerTimes out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char what[16];
  double t = 0, n = 0;
  while (std::fscanf(p, "%15s %lf %lf", what, &t, &n) == 3) {
    if (std::string(what) == "mcc") {
      out.mcc.push_back(t);
      out.charts = n;
    } else {
      out.scanin.push_back(t);
      out.ok = n;
    }
  }
  pclose(p);
  return out;
}

void BM_mcc(benchmark::State& state) {
  const PeerTimes pt = findPeer(state.range(0) != 0, state.max_iterations);
  if (static_cast<int64_t>(pt.mcc.size()) != state.max_iterations) {
    state.SkipWithError("the peer did not run (python3-opencv or python3-tifffile missing?)");
    return;
  }
  size_t i = 0;
  for (auto _ : state) state.SetIterationTime(pt.mcc[i++]);
  state.counters["targets"] = pt.charts;
}

void BM_scanin(benchmark::State& state) {
  const PeerTimes pt = findPeer(state.range(0) != 0, state.max_iterations);
  if (static_cast<int64_t>(pt.scanin.size()) != state.max_iterations) {
    state.SkipWithError("the peer did not run (argyll or argyll-ref missing?)");
    return;
  }
  size_t i = 0;
  for (auto _ : state) state.SetIterationTime(pt.scanin[i++]);
  state.counters["recognised"] = pt.ok;
}

// 264 patches: the reference, and samples made from it through a known
// matrix, scale and shaper with 0.5 % noise.
struct ProfileData {
  neg::IT8Ref ref;
  std::map<std::string, Vec3> samples;
};
const ProfileData& profileData() {
  static const ProfileData d = [] {
    ProfileData out;
    out.ref.Desc = "benchmark";
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(0.12, 1.0);
    std::normal_distribution<double> n(0, 0.005);
    const neg::Mat3 Mk = {{{1.12, -0.08, -0.04}, {-0.05, 1.09, -0.04}, {0.02, -0.1, 1.08}}};
    const auto inv = neg::inv3(Mk).first;
    const Vec3 gamma = {0.9, 1.0, 1.1};
    for (int r = 0; r < 12; ++r) {
      for (int c = 0; c < 22; ++c) {
        const Vec3 lin = {0.9 * std::pow(u(rng), 2.2), 0.9 * std::pow(u(rng), 2.2), 0.9 * std::pow(u(rng), 2.2)};
        const std::string id = neg::IT8ID(r, c);
        out.ref.Lab[id] = neg::LinearSRGBToLab(lin);
        const Vec3 x = neg::mul3(inv, lin);
        Vec3 s{};
        for (int k = 0; k < 3; ++k) {
          s[k] = (0.02 + 0.98 * std::pow(std::max(x[k], 1e-4) / 1.3, 1 / gamma[k])) * (1 + n(rng));
        }
        out.samples[id] = s;
      }
    }
    return out;
  }();
  return d;
}

void BM_FitScanProfile(benchmark::State& state) {
  const ProfileData& d = profileData();
  neg::ScanProfile p;
  for (auto _ : state) {
    p = neg::FitScanProfile(d.samples, d.ref);
    benchmark::DoNotOptimize(p);
  }
  state.counters["deAfter"] = p.DEAfter;
  state.counters["deLOO"] = p.DELOO;
  state.counters["deMax"] = p.DEMax;
}

void BM_colprof(benchmark::State& state) {
  const ProfileData& d = profileData();
  const std::string data = dir() + "/scan.txt";
  {
    std::ofstream out(data);
    for (const auto& [id, s] : d.samples) {
      const Vec3& lab = d.ref.Lab.at(id);
      out << id << ' ' << s[0] << ' ' << s[1] << ' ' << s[2] << ' ' << lab[0] << ' ' << lab[1] << ' ' << lab[2] << '\n';
    }
  }
  const std::string cmd = "/usr/bin/python3 " PELORIN_SOURCE_DIR "/bench/targets_peer.py profile " + data + " " +
                          std::to_string(state.max_iterations);
  std::vector<double> times;
  double mean = -1, max = -1;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char what[32];
    double a = 0;
    while (std::fscanf(p, "%31s %lf", what, &a) == 2) {
      if (std::string(what) == "colprof") {
        times.push_back(a);
      } else if (std::string(what) == "profcheck") {
        mean = a;
        if (std::fscanf(p, "%lf", &max) != 1) max = -1;
      }
    }
    pclose(p);
  }
  if (static_cast<int64_t>(times.size()) != state.max_iterations) {
    state.SkipWithError("the peer did not run (argyll missing?)");
    return;
  }
  size_t i = 0;
  for (auto _ : state) state.SetIterationTime(times[i++]);
  state.counters["profcheck"] = mean;
  state.counters["profcheckMax"] = max;
}

BENCHMARK(BM_FindTargets)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_mcc)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_scanin)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
BENCHMARK(BM_FitScanProfile)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_colprof)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
