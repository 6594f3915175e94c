// Epson scanning costs.
//   - AlignIR: alignIR on a 6000 x 9000 pair: ImageMagick's plasma texture as
//     red and the same texture moved 1.3 px right with a 0.02 % scale and a
//     0.005 degree rotation about the centre (bilinear) as infrared.
//   - ECC: OpenCV's findTransformECC (MOTION_AFFINE, 50 iterations) on the
//     same planes as 32-bit floats, the peer doing the same registration
//     (field only; alignIR also resamples).
//   Counters: err_centre_px, the distance between the measured and the true
//   displacement at the frame centre; ECC also err_corner_px, the largest at
//   the four corners.
//   - ScanV850: a V850 frame scan (frame 1, 2400 dpi, 16 bits) through the
//     simulator; sim_s is the time spent inside the simulator (rendering),
//     driver_s the rest.
// Compare medians of interleaved repetitions:
//   epson_scan_bench --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>
#include <string>
#include <vector>

#include "epson/align.h"
#include "epson/scanner.h"
#include "epson/sim.h"

namespace {

using namespace pelorin;
using namespace pelorin::epson;
using Plane = std::vector<uint16_t>;

constexpr int kW = 6000, kH = 9000;
// Within the registration's slope limit of 3 px across the frame: 1.8 px in y.
constexpr double kShift = 1.3, kScale = 1.0002, kAngle = 0.005;

Plane readPGM(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string magic;
  int w = 0, h = 0, maxv = 0;
  f >> magic >> w >> h >> maxv;
  f.get();
  if (magic != "P5" || w != kW || h != kH || maxv != 65535) {
    std::fprintf(stderr, "unexpected PGM %s\n", path.c_str());
    std::exit(1);
  }
  std::vector<unsigned char> b(size_t(w) * h * 2);
  f.read(reinterpret_cast<char*>(b.data()), std::streamsize(b.size()));
  Plane out(size_t(w) * h);
  for (size_t i = 0; i < out.size(); ++i) out[i] = uint16_t(b[2 * i] << 8 | b[2 * i + 1]);
  return out;
}

void run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
}

struct Pair {
  Plane red, ir, pix;
};

// Where the infrared holds the content of colour pixel (x, y).
std::pair<double, double> truth(double x, double y) {
  double t = kAngle * M_PI / 180, cx = kW / 2.0, cy = kH / 2.0;
  double u = x - cx, v = y - cy;
  return {cx + kScale * (std::cos(t) * u - std::sin(t) * v) + kShift, cy + kScale * (std::sin(t) * u + std::cos(t) * v)};
}

const Pair& pair() {
  static Pair p = [] {
    auto dir = std::filesystem::temp_directory_path() / "epson_scan_bench";
    std::filesystem::create_directories(dir);
    std::string a = (dir / "red.pgm").string();
    if (!std::filesystem::exists(a)) {
      run("/usr/bin/convert -size 6000x9000 -seed 7 plasma: -colorspace gray -depth 16 pgm:" + a + ".tmp");
      std::filesystem::rename(a + ".tmp", a);
    }
    Pair r;
    r.red = readPGM(a);
    // The infrared: the texture moved by the true field (the red content of
    // pixel q shows at truth(q)), bilinear, edges repeated.
    r.ir.assign(r.red.size(), 0);
    double t = -kAngle * M_PI / 180, cx = kW / 2.0, cy = kH / 2.0;
    auto at = [&](int x, int y) {
      return double(r.red[size_t(std::clamp(y, 0, kH - 1)) * kW + size_t(std::clamp(x, 0, kW - 1))]);
    };
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        double u = (x - kShift - cx) / kScale, v = (y - cy) / kScale;
        double xs = cx + std::cos(t) * u - std::sin(t) * v, ys = cy + std::sin(t) * u + std::cos(t) * v;
        int x0 = int(std::floor(xs)), y0 = int(std::floor(ys));
        double fx = xs - x0, fy = ys - y0;
        double val = (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x0 + 1, y0)) +
                     fy * ((1 - fx) * at(x0, y0 + 1) + fx * at(x0 + 1, y0 + 1));
        r.ir[size_t(y) * kW + x] = uint16_t(val + 0.5);
      }
    }
    r.pix.assign(r.red.size() * 3, 0);
    for (size_t i = 0; i < r.red.size(); ++i) r.pix[3 * i] = r.red[i];
    return r;
  }();
  return p;
}

void BM_AlignIR(benchmark::State& state) {
  const Pair& p = pair();
  auto ir = std::make_shared<const Plane>(p.ir);
  alignResult r;
  for (auto _ : state) {
    r = alignIR(p.pix, ir, kW, kH);
    benchmark::DoNotOptimize(r.plane);
  }
  auto [tx, ty] = truth(kW / 2.0, kH / 2.0);
  state.counters["err_centre_px"] = std::hypot(kW / 2.0 + r.dx - tx, kH / 2.0 + r.dy - ty);
  state.counters["dx"] = r.dx;
  state.counters["dy"] = r.dy;
}

void BM_ECC(benchmark::State& state) {
  const Pair& p = pair();
  cv::Mat a(kH, kW, CV_32F), b(kH, kW, CV_32F);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      a.at<float>(y, x) = p.red[size_t(y) * kW + x] / 65535.0f;
      b.at<float>(y, x) = p.ir[size_t(y) * kW + x] / 65535.0f;
    }
  }
  cv::Mat warp;
  for (auto _ : state) {
    warp = cv::Mat::eye(2, 3, CV_32F);
    cv::findTransformECC(a, b, warp, cv::MOTION_AFFINE,
                         cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 50, 1e-6), cv::noArray(), 5);
  }
  auto err = [&](double x, double y) {
    double wx = warp.at<float>(0, 0) * x + warp.at<float>(0, 1) * y + warp.at<float>(0, 2);
    double wy = warp.at<float>(1, 0) * x + warp.at<float>(1, 1) * y + warp.at<float>(1, 2);
    auto [tx, ty] = truth(x, y);
    return std::hypot(wx - tx, wy - ty);
  };
  state.counters["err_centre_px"] = err(kW / 2.0, kH / 2.0);
  state.counters["err_corner_px"] =
      std::max({err(0, 0), err(kW - 1, 0), err(0, kH - 1), err(kW - 1, kH - 1)});
}

// Times what happens inside the simulator.
class TimedPipe : public Pipe {
 public:
  explicit TimedPipe(std::unique_ptr<Sim> s) : sim(std::move(s)) {}
  void Close() override { sim->Close(); }
  coolscan::PipeResult Write(std::span<const uint8_t> b) override {
    auto t0 = std::chrono::steady_clock::now();
    auto r = sim->Write(b);
    spent += std::chrono::steady_clock::now() - t0;
    return r;
  }
  coolscan::PipeResult Read(std::span<uint8_t> b) override {
    auto t0 = std::chrono::steady_clock::now();
    auto r = sim->Read(b);
    spent += std::chrono::steady_clock::now() - t0;
    return r;
  }
  std::unique_ptr<Sim> sim;
  std::chrono::duration<double> spent{};
};

void BM_ScanV850(benchmark::State& state) {
  double sim = 0, total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto tp = std::make_unique<TimedPipe>(Sim::NewSim("V850"));
    TimedPipe* t = tp.get();
    std::unique_ptr<Pipe> pipe = std::move(tp);
    auto s = Scanner::Open(pipe, epson::Protocol::ESCI);
    t->sim->WarmPolls = 0;
    t->spent = {};
    ScanRequest req;
    req.DPI = 2400;
    req.Frame = 1;
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    coolscan::Image img = s->Scan(base::Background(), req);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    sim += t->spent.count();
    benchmark::DoNotOptimize(img.Pix.data());
  }
  state.counters["sim_s"] = sim / double(state.iterations());
  state.counters["driver_s"] = (total - sim) / double(state.iterations());
}

BENCHMARK(BM_AlignIR)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ECC)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ScanV850)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
