// The defect engines' stages, one run each:
//   BM_verifyDustGrown  strict shape verification of a 3000 x 2000 mask
//                       holding 10,000 components of 5 to 200 pixels (one
//                       per 30 x 20 cell: grown blobs, half of them
//                       stretched along a random direction), over a grainy
//                       picture in which each is darker than its
//                       surroundings by a random contrast; reports how many
//                       pixels it cleared.
//   BM_regionprops      the peer: scikit-image's label (8-connected) and
//                       regionprops with area, bounding box, centroid and
//                       second moments of every region, the measurement
//                       part of the same work, timed inside
//                       bench/dust_engines_peer.py (python3-skimage), which
//                       the benchmark starts once per repetition and whose
//                       run times it reports (label_s: label alone).
//   BM_faintHairs/0, /1 faint-hair detection (normal, candidate mode) on a
//                       2500 x 1650 grainy picture with 12 curved hairs and 4
//                       ruled lines, spread over the process's threads.
//   BM_sato             the peer: scikit-image's sato ridge filter (dark
//                       ridges, sigma 1: a one-pixel line, the width the
//                       detector looks for) on the same picture's log light
//                       ln(R + G + B), timed by the same peer script.
//   BM_irDustMask       the infrared engine on a 6000 x 4000 scan (24 MP):
//                       a smooth grainy red, an infrared plane following
//                       red^0.3 with 3,000 opaque specks and a blocked
//                       holder strip; default settings, so the closing
//                       radius is trunc(6000 * 0.004) = 24.
//   BM_morphologyEx     the peer: OpenCV's grey closing (cv2.morphologyEx,
//                       MORPH_CLOSE, a 49 x 49 rectangle: the same radius)
//                       of ln(infrared) as float32, timed inside
//                       bench/dust_engines_peer.py (python3-opencv). OpenCV
//                       uses the threads it is allowed; run the benchmark
//                       under taskset -c 0 and -c 0,1 for one and two cores.
//   BM_probAtTiles      the network engine's tile building: probAt on a
//                       3840 x 1920 picture (two 2048-px tiles, each three
//                       planes of log2 light with mirrored margins, less
//                       their means) with a network that answers zeros at
//                       once; bytes are those of the tiles built. Built by
//                       max(P - 1, 1) threads, P the processors allowed.
//   BM_numpyTiles       the peer: numpy.pad (mode 'symmetric') of the same
//                       picture, then per tile log2(max(v, 1e-4)) in
//                       float32, the channel means (in float64) subtracted
//                       and the planes laid out one after another, timed
//                       inside bench/dust_engines_peer.py, on one thread.
// Verification and its peer run on one thread (verification is not spread
// over threads); for the hairs and the infrared engine, pin the process
// (taskset) to the cores to compare. For the ratio, the median of
// interleaved repetitions:
//   build/default/bench/dust_engines_bench --benchmark_repetitions=5
//     --benchmark_enable_random_interleaving=true  (one line)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "base/file.h"
#include "imgproc/dustnet.h"
#include "imgproc/hairs.h"
#include "imgproc/image.h"
#include "imgproc/irdust.h"
#include "imgproc/verify.h"
#include "workdir.h"

#ifndef PELORIN_SOURCE_DIR
#define PELORIN_SOURCE_DIR "."
#endif

namespace {

using namespace pelorin;

constexpr int kW = 3000, kH = 2000, kCellW = 30, kCellH = 20;

struct Scene {
  imgproc::RGB picture;
  imgproc::DefectMask mask;
  int components = 0;

  Scene() {
    picture.W = kW;
    picture.H = kH;
    picture.Pix.resize(size_t(3) * kW * kH);
    mask.assign(size_t(kW) * kH, 0);
    std::mt19937 rng(2026);
    std::normal_distribution<double> grain(0, 0.02);
    std::uniform_real_distribution<double> u(0, 1);
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        const double v = -1 + 0.5 * std::sin(x / 300.0) * std::cos(y / 200.0) + grain(rng);
        float* p = picture.Pix.data() + 3 * (size_t(y) * kW + x);
        p[0] = p[1] = p[2] = float(std::exp2(v) / 3);
      }
    }
    // One component a cell, grown from the centre by adding random
    // neighbours of its pixels inside the cell (two pixels of gap to the
    // next cell); stretched ones prefer steps along their direction.
    std::vector<std::pair<int, int>> comp;
    for (int cy = 0; cy < kH / kCellH; ++cy) {
      for (int cx = 0; cx < kW / kCellW; ++cx) {
        const int target = 5 + int(u(rng) * 196);
        const bool stretched = u(rng) < 0.5;
        const double angle = u(rng) * M_PI, dx = std::cos(angle), dy = std::sin(angle);
        const int x0 = cx * kCellW + 1, y0 = cy * kCellH + 1, x1 = x0 + kCellW - 3, y1 = y0 + kCellH - 3;
        comp.assign(1, {(x0 + x1) / 2, (y0 + y1) / 2});
        mask[size_t(comp[0].second) * kW + comp[0].first] = 1;
        for (int tries = 0; int(comp.size()) < target && tries < 100000; ++tries) {
          const auto [px, py] = comp[size_t(u(rng) * double(comp.size()))];
          int sx = int(std::lround(2 * u(rng) - 1)), sy = int(std::lround(2 * u(rng) - 1));
          if (stretched && u(rng) < 0.7) {
            const double s = u(rng) < 0.5 ? -1 : 1;
            sx = int(std::lround(s * dx));
            sy = int(std::lround(s * dy));
          }
          const int nx = px + sx, ny = py + sy;
          if (nx < x0 || nx > x1 || ny < y0 || ny > y1) continue;
          uint8_t& m = mask[size_t(ny) * kW + nx];
          if (m != 0) continue;
          m = 1;
          comp.push_back({nx, ny});
        }
        const double contrast = 0.02 + u(rng);
        for (const auto& [x, y] : comp) {
          float* p = picture.Pix.data() + 3 * (size_t(y) * kW + x);
          for (int c = 0; c < 3; ++c) p[c] = float(p[c] * std::exp2(-contrast));
        }
        ++components;
      }
    }
  }
};

Scene& scene() {
  static Scene s;
  return s;
}

void BM_verifyDustGrown(benchmark::State& state) {
  Scene& s = scene();
  int64_t cleared = 0;
  imgproc::DefectMask m;
  for (auto _ : state) {
    state.PauseTiming();
    m = s.mask;
    state.ResumeTiming();
    cleared = imgproc::verifyDustGrown(s.picture, m, false);
  }
  state.counters["components"] = s.components;
  state.counters["cleared_px"] = double(cleared);
}
BENCHMARK(BM_verifyDustGrown)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Runs bench/dust_engines_peer.py with args and answers the numbers of each
// line it printed (one line a run, its seconds first); none when it did not
// run.
std::vector<std::vector<double>> runPeer(const std::string& args) {
  std::vector<std::vector<double>> rows;
  const std::string cmd = "/usr/bin/python3 " PELORIN_SOURCE_DIR "/bench/dust_engines_peer.py " + args;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return rows;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::vector<double> row;
    std::istringstream in(line);
    for (double v = 0; in >> v;) row.push_back(v);
    if (!row.empty()) rows.push_back(row);
  }
  pclose(p);
  return rows;
}

// The peer's run times as the iteration times; false (the benchmark skipped)
// when it printed fewer lines than runs.
bool timePeer(benchmark::State& state, const std::vector<std::vector<double>>& rows) {
  if (int64_t(rows.size()) != state.max_iterations) {
    state.SkipWithError("the peer did not run (python3-skimage or python3-opencv missing?)");
    return false;
  }
  size_t i = 0;
  for (auto _ : state) state.SetIterationTime(rows[i++].front());
  return true;
}

// The infrared scene, built once.
constexpr int kIRW = 6000, kIRH = 4000;
imgproc::RGB& irScene() {
  static imgproc::RGB p = [] {
    imgproc::RGB q;
    q.W = kIRW;
    q.H = kIRH;
    const size_t n = size_t(kIRW) * kIRH;
    q.Pix.resize(3 * n);
    q.IR.resize(n);
    std::mt19937 rng(38);
    std::uniform_real_distribution<float> grain(0.97f, 1.03f);
    for (int y = 0; y < kIRH; ++y) {
      for (int x = 0; x < kIRW; ++x) {
        const size_t i = size_t(y) * kIRW + x;
        const float red = float(0.45 + 0.3 * std::sin(x / 700.0) * std::cos(y / 500.0)) * grain(rng);
        q.Pix[3 * i] = red;
        q.Pix[3 * i + 1] = q.Pix[3 * i + 2] = 0.8f * red;
        q.IR[i] = x < 150 ? 0.003f : 0.9f * std::pow(red, 0.3f);
      }
    }
    std::uniform_int_distribution<int> px(200, kIRW - 10), py(10, kIRH - 10), rad(1, 4);
    for (int k = 0; k < 3000; ++k) {
      const int cx = px(rng), cy = py(rng), r = rad(rng);
      for (int y = cy - r; y <= cy + r; ++y) {
        for (int x = cx - r; x <= cx + r; ++x) {
          if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) q.IR[size_t(y) * kIRW + x] *= 0.15f;
        }
      }
    }
    return q;
  }();
  return p;
}

void BM_irDustMask(benchmark::State& state) {
  const imgproc::RGB& p = irScene();
  size_t marked = 0;
  for (auto _ : state) {
    const auto m = imgproc::irDustMask(p, 0.5, 0);
    marked = m ? size_t(std::count(m->begin(), m->end(), 1)) : 0;
  }
  state.counters["marked_px"] = double(marked);
}
BENCHMARK(BM_irDustMask)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_morphologyEx(benchmark::State& state) {
  const imgproc::RGB& p = irScene();
  const std::string file = bench::workDir("pelorin-dust-engines-bench") + "/ir.f32";
  base::WriteFileDirect(file, std::string_view(reinterpret_cast<const char*>(p.IR.data()), p.IR.size() * sizeof(float)));
  timePeer(state, runPeer("close " + file + " " + std::to_string(kIRW) + " " + std::to_string(kIRH) + " 24 " +
                          std::to_string(state.max_iterations)));
}
BENCHMARK(BM_morphologyEx)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_regionprops(benchmark::State& state) {
  Scene& s = scene();
  const std::string file = bench::workDir("pelorin-dust-engines-bench") + "/mask.u8";
  base::WriteFileDirect(file, std::string_view(reinterpret_cast<const char*>(s.mask.data()), s.mask.size()));
  const auto rows = runPeer(file + " " + std::to_string(kW) + " " + std::to_string(kH) + " " +
                            std::to_string(state.max_iterations));
  if (!timePeer(state, rows)) return;
  state.counters["components"] = rows.back().at(2);
  state.counters["label_s"] = rows.back().at(1);
}
BENCHMARK(BM_regionprops)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

constexpr int kHW = 2500, kHH = 1650;

// The faint-hair scene: grain of 1 %, curved hairs 4 % darker, straight lines.
imgproc::RGB& hairScene() {
  static imgproc::RGB p = [] {
    imgproc::RGB q;
    q.W = kHW;
    q.H = kHH;
    q.Pix.resize(size_t(3) * kHW * kHH);
    std::mt19937 rng(38);
    std::normal_distribution<float> grain(0, 0.01f);
    for (size_t i = 0; i < q.Pix.size(); i += 3) q.Pix[i] = q.Pix[i + 1] = q.Pix[i + 2] = 0.4f * (1 + grain(rng));
    std::uniform_real_distribution<double> u(0, 1);
    auto dim = [&](int x, int y) {
      if (x < 0 || y < 0 || x >= kHW || y >= kHH) return;
      float* s = q.Pix.data() + 3 * (size_t(y) * kHW + x);
      for (int c = 0; c < 3; ++c) s[c] *= 0.96f;
    };
    for (int h = 0; h < 12; ++h) {
      const double x0 = u(rng) * kHW, y0 = u(rng) * kHH, a = u(rng) * M_PI, bend = 0.002 + 0.01 * u(rng);
      double x = x0, y = y0, dir = a;
      for (int t = 0; t < 400; ++t, dir += bend) {
        x += std::cos(dir);
        y += std::sin(dir);
        dim(int(std::lround(x)), int(std::lround(y)));
      }
    }
    for (int l = 0; l < 4; ++l) {
      const int y = 200 + 400 * l;
      for (int x = 300; x < 700; ++x) dim(x, y + (x - 300) / 10);
    }
    return q;
  }();
  return p;
}

void BM_faintHairs(benchmark::State& state) {
  const imgproc::RGB& p = hairScene();
  int64_t found = 0;
  for (auto _ : state) {
    const auto m = imgproc::faintHairs(p, state.range(0) != 0);
    found = 0;
    if (m) {
      for (uint8_t b : *m) found += b;
    }
  }
  state.counters["mask_px"] = double(found);
}
BENCHMARK(BM_faintHairs)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_sato(benchmark::State& state) {
  const imgproc::RGB& p = hairScene();
  std::vector<float> L(size_t(kHW) * kHH);
  for (size_t i = 0; i < L.size(); ++i) {
    L[i] = float(std::log(std::max(p.Pix[3 * i] + p.Pix[3 * i + 1] + p.Pix[3 * i + 2], 1e-5f)));
  }
  const std::string file = bench::workDir("pelorin-dust-engines-bench") + "/light.f32";
  base::WriteFileDirect(file, std::string_view(reinterpret_cast<const char*>(L.data()), L.size() * sizeof(float)));
  const auto rows = runPeer("sato " + file + " " + std::to_string(kHW) + " " + std::to_string(kHH) + " " +
                            std::to_string(state.max_iterations));
  timePeer(state, rows);
}
BENCHMARK(BM_sato)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The tile scene: a smooth grainy picture of two tiles.
constexpr int kTW = 3840, kTH = 1920;
imgproc::RGB& tileScene() {
  static imgproc::RGB p = [] {
    imgproc::RGB q;
    q.W = kTW;
    q.H = kTH;
    q.Pix.resize(size_t(3) * kTW * kTH);
    std::mt19937 rng(113);
    std::uniform_real_distribution<float> grain(0.97f, 1.03f);
    for (int y = 0; y < kTH; ++y) {
      for (int x = 0; x < kTW; ++x) {
        float* s = q.Pix.data() + 3 * (size_t(y) * kTW + x);
        const float v = float(0.3 + 0.25 * std::sin(x / 400.0) * std::cos(y / 300.0));
        for (int c = 0; c < 3; ++c) s[c] = v * (0.8f + 0.1f * float(c)) * grain(rng);
      }
    }
    return q;
  }();
  return p;
}

// A dust network that answers zeros at once.
class zeroNet final : public imgproc::Model {
 public:
  std::string Name() const override { return "dust"; }
  int Cin() const override { return 3; }
  int Cout() const override { return 1; }
  int64_t Align() const override { return 1; }
  int64_t OutSize(int64_t n) const override { return n; }
  std::vector<float> Infer(std::span<const float>, int w, int h) override { return std::vector<float>(size_t(w) * h); }
  bool InferOnDevice(int, int, const imgproc::DeviceFill&, const imgproc::DeviceConsume&) override { return false; }
};

constexpr int64_t kTileBytes = int64_t{3} * imgproc::kDustTile * imgproc::kDustTile * 4;
constexpr int64_t kTiles = int64_t{(kTW + imgproc::kDustCore - 1) / imgproc::kDustCore} *
                           ((kTH + imgproc::kDustCore - 1) / imgproc::kDustCore);

void BM_probAtTiles(benchmark::State& state) {
  const imgproc::RGB& p = tileScene();
  zeroNet net;
  for (auto _ : state) {
    const auto L = imgproc::probAt(net, p);
    if (!L) state.SkipWithError("probAt failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kTiles * kTileBytes);
}
BENCHMARK(BM_probAtTiles)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_numpyTiles(benchmark::State& state) {
  const imgproc::RGB& p = tileScene();
  const std::string file = bench::workDir("pelorin-dust-engines-bench") + "/tiles.f32";
  base::WriteFileDirect(file, std::string_view(reinterpret_cast<const char*>(p.Pix.data()), p.Pix.size() * sizeof(float)));
  if (!timePeer(state, runPeer("tiles " + file + " " + std::to_string(kTW) + " " + std::to_string(kTH) + " " +
                               std::to_string(state.max_iterations)))) {
    return;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kTiles * kTileBytes);
}
BENCHMARK(BM_numpyTiles)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
