// The seven built-in networks at the sizes their callers feed them, and
// the two network stages of a frame on the processors.
//
// Each net's model is the built-in one when its loader answers (label
// "built-in", counter builtin 1); while no file is built in, a model of the
// same architecture with seeded weights (nn/testing/nets.h; label "seeded",
// builtin 0), which costs the same. Leave KV_DUST_MODEL, KV_WB_MODEL and
// KV_GRAIN_MODEL unset: the peer is given the built-in file's bytes.
//
//   BM_Infer/<net>_<w>x<h>  Model::Infer on a seeded normal input of the
//                           caller's size: dust and dust v4b on 2048-px
//                           tiles, frame on the 256 x 176 grid, wb on
//                           128 x 128, grain on 1024-px tiles (margins
//                           included), look on 256 x 256 and 128 x 128,
//                           orient on 224 x 224. Beside it, the
//                           peer: PyTorch on the same weights, size and
//                           thread count (torchnets.py --time), the best of
//                           its passes. Both take one untimed pass first.
//                           Counters: torch_s (the peer's best pass),
//                           ratio (our best pass / the peer's; below 1 is
//                           faster than the peer), threads.
//   BM_DustAI24MP           the network defect engine, through its caller,
//                           on a 6000 x 4000 colour negative at sensitivity
//                           0.5: the dust net at every scale (5000, 2500 and
//                           full size; the full-size pass on the processors,
//                           as no GPU is taken here), then
//                           thresholds, shape verification and the hair
//                           stages.
//   BM_Grain24MP            grain reduction at strength 1 of the same frame
//                           through its caller (1024-px tiles on a 960 grid).
// The 24 MP rows report wall_s and cpu_s (user + system time of the whole
// process over the call, getrusage), marked, the share of the frame the
// mask holds (dust), and take no GPU: run without PELORIN_OPENCL_CPU
// (counter gpu: 1 when a GPU device was there to take Infer's work). Pin the process to the
// cores to compare (taskset); the peer inherits the pinning. One run:
//   taskset -c 2,3 build/default/bench/nn_models_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/cpu.h"
#include "base/error.h"
#include "imgproc/candidate.h"
#include "imgproc/dust.h"
#include "imgproc/dustnet.h"
#include "imgproc/grain.h"
#include "negative.h"
#include "nn/gpu.h"
#include "nn/models.h"
#include "nn/nn.h"
#include "nn/testing/nets.h"
#include "nn_peer.h"

namespace {

using namespace pelorin;

constexpr int kFrameW = 6000, kFrameH = 4000;

// A net as the benchmark runs it.
struct net {
  nn::Model* model = nullptr;
  std::unique_ptr<nn::Model> seeded;  // owns model when not built in
  std::string file;                   // the KVNN bytes the peer reads
  bool builtin = false;
};

// The net the loader gives, else arch with weights from seed. builtinName
// is the name of its built-in file.
net makeNet(const std::function<nn::Model*()>& loader, const std::string& builtinName, const std::string& arch,
            unsigned seed) {
  net n;
  try {
    n.model = loader();
    auto bytes = nn::builtinFile(builtinName);
    n.file.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    n.builtin = true;
    return n;
  } catch (const base::Error&) {
  }
  auto s = bench::netSpecNamed(arch);
  n.seeded = nn::testing::build(s, seed);
  n.model = n.seeded.get();
  n.file = nn::testing::kvnnFile(s.header, n.model->packed);
  n.builtin = false;
  return n;
}

// The nets by the names of their built-in files, each made once.
net& netNamed(const std::string& name) {
  static net dust = makeNet([] { return nn::Dust(); }, "dust", "dust", 1);
  static net v4b = makeNet([] { return nn::DustModel("v4b"); }, "dust v4b", "dust", 2);
  static net frame = makeNet([] { return nn::Frame(); }, "frame", "frame", 3);
  static net wb = makeNet([] { return nn::WB(); }, "wb", "wb", 4);
  static net grain = makeNet([] { return nn::Grain(); }, "grain", "grain", 5);
  static net look = makeNet([] { return nn::Look(); }, "look", "look", 6);
  static net orient = makeNet([] { return nn::Orient(); }, "orient", "orient", 7);
  if (name == "dust") return dust;
  if (name == "dust v4b") return v4b;
  if (name == "frame") return frame;
  if (name == "wb") return wb;
  if (name == "grain") return grain;
  if (name == "look") return look;
  if (name == "orient") return orient;
  std::abort();
}

void label(benchmark::State& state, const net& n) {
  state.SetLabel(n.builtin ? "built-in" : "seeded");
  state.counters["builtin"] = n.builtin ? 1 : 0;
  state.counters["threads"] = base::ProcessorCount();
  state.counters["gpu"] = nn::Device() != nullptr ? 1 : 0;
}

void BM_Infer(benchmark::State& state, const std::string& name, int w, int h) {
  net& n = netNamed(name);
  auto in = nn::testing::randomInput(size_t(w) * h * size_t(n.model->Cin), 2);
  // One untimed pass first, as the peer takes: it makes the plan of this
  // shape, a once-per-shape cost.
  benchmark::DoNotOptimize(n.model->Infer(in, w, h));
  double best = 1e300;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(n.model->Infer(in, w, h));
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  label(state, n);
  const double peer = bench::torchSeconds(n.file, w, h, base::ProcessorCount(), int64_t(w) * h >= 1024 * 1024 ? 2 : 5);
  if (peer > 0) {
    state.counters["torch_s"] = peer;
    state.counters["ratio"] = best / peer;
  }
}

const imgproc::RGB& frame() {
  static imgproc::RGBPtr pic = bench::filmNegative(kFrameW, kFrameH);
  return *pic;
}

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Runs prepare, then times f, once per iteration; reports the last
// iteration's wall and CPU seconds of f.
void timeCalls(benchmark::State& state, const std::function<void()>& prepare, const std::function<void()>& f) {
  double wall = 0, cpu = 0;
  for (auto _ : state) {
    prepare();
    const double c0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    f();
    wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu = cpuSeconds() - c0;
    state.SetIterationTime(wall);
  }
  state.counters["wall_s"] = wall;
  state.counters["cpu_s"] = cpu;
}

void BM_DustAI24MP(benchmark::State& state) {
  const imgproc::RGB& pic = frame();
  net& dust = netNamed("dust");
  net& v4b = netNamed("dust v4b");
  auto dustModel = imgproc::WrapModel(*dust.model);
  auto v4bModel = imgproc::WrapModel(*v4b.model);
  // The runtime's naming: "v4b" is the newer net, any other the default.
  imgproc::DustLoader load = [&](std::string_view name) {
    return name == "v4b" ? v4bModel.get() : dustModel.get();
  };
  imgproc::DustOptions options;
  options.Auto = true;
  options.Engine = "ai";
  double marked = -1;
  timeCalls(state, [] {}, [&] {
    marked = -1;
    auto mask = imgproc::detail::dustMaskAI(pic, options.EffectiveSensitivity(), options, load);
    if (!mask) return;
    marked = double(std::count_if(mask->begin(), mask->end(), [](uint8_t v) { return v != 0; })) /
             (double(pic.W) * pic.H);
  });
  if (marked < 0) {
    state.SkipWithError("the network engine gave no mask");
    return;
  }
  label(state, dust);
  state.counters["marked"] = marked;
}
BENCHMARK(BM_DustAI24MP)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_Grain24MP(benchmark::State& state) {
  net& grain = netNamed("grain");
  auto model = imgproc::WrapModel(*grain.model);
  imgproc::RGBPtr work;
  bool ok = true;
  timeCalls(state, [&] { work = frame().Clone(); },
            [&] { ok = imgproc::reduceGrainWith(*work, 1.0, [&] { return model.get(); }) && ok; });
  if (!ok) {
    state.SkipWithError("grain reduction failed");
    return;
  }
  label(state, grain);
}
BENCHMARK(BM_Grain24MP)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The callers' sizes. Dust tiles take one pass per iteration.
#define PELORIN_NET_AT(tag, name, w, h, iters)           \
  BENCHMARK_CAPTURE(BM_Infer, tag, std::string(name), w, h) \
      ->Unit(benchmark::kMillisecond)                        \
      ->UseRealTime()                                        \
      ->Iterations(iters)
PELORIN_NET_AT(dust_2048x2048, "dust", 2048, 2048, 2);
PELORIN_NET_AT(dust_v4b_2048x2048, "dust v4b", 2048, 2048, 2);
PELORIN_NET_AT(frame_256x176, "frame", 256, 176, 20);
PELORIN_NET_AT(wb_128x128, "wb", 128, 128, 50);
PELORIN_NET_AT(grain_1024x1024, "grain", 1024, 1024, 3);
PELORIN_NET_AT(look_256x256, "look", 256, 256, 20);
PELORIN_NET_AT(look_128x128, "look", 128, 128, 50);
PELORIN_NET_AT(orient_224x224, "orient", 224, 224, 10);

}  // namespace

BENCHMARK_MAIN();
