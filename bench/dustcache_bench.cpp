// The dust-mask cache on a 100 MP mask (12240 x 8160, one byte a pixel,
// sparse dust specks and a few hairs as real masks have):
//   BM_saveDust / BM_readDust: the whole cache file written (raw DEFLATE
//     level 1, unique temporary, fsync, rename) and read back and checked;
//   BM_pigz1 / BM_pigz1_d and BM_libdeflate1 / BM_libdeflate1_d: the peers
//     compressing the same bytes at level 1 (gzip framing) and
//     decompressing them, run as command-line tools on the same file;
//   BM_scaleDown / BM_fullDustAt: the mask scaled to a 2000-px long edge,
//     alone and with the file read.
// Real time throughout: the peers run in child processes (pigz on all
// processors, the rest on one).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "library/library.h"
#include "server/dustcache.h"
#include "workdir.h"

namespace {

using pelorin::server::DustCache;

constexpr uint32_t kW = 12240;
constexpr uint32_t kH = 8160;

const std::string& dir() { return pelorin::bench::workDir("pelorin-dustcache-bench"); }

const std::vector<uint8_t>& mask() {
  static const std::vector<uint8_t> m = [] {
    std::vector<uint8_t> out(uint64_t{kW} * kH, 0);
    uint32_t s = 12345;
    auto next = [&s] {
      s = s * 1664525u + 1013904223u;
      return s;
    };
    // 20000 specks of radius 1-6.
    for (int i = 0; i < 20000; i++) {
      const int64_t cx = next() % kW, cy = next() % kH, r = 1 + next() % 6;
      for (int64_t y = std::max<int64_t>(0, cy - r); y <= std::min<int64_t>(kH - 1, cy + r); y++) {
        for (int64_t x = std::max<int64_t>(0, cx - r); x <= std::min<int64_t>(kW - 1, cx + r); x++) {
          if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) out[static_cast<size_t>(y * kW + x)] = 1;
        }
      }
    }
    // 40 hairs: slanted lines 2 px wide, 400-2000 px long.
    for (int i = 0; i < 40; i++) {
      const double x0 = next() % kW, y0 = next() % kH, len = 400 + next() % 1600;
      const double dx = (static_cast<double>(next() % 2001) - 1000) / 1000.0, dy = 1.0;
      for (int t = 0; t < len; t++) {
        const int64_t x = static_cast<int64_t>(x0 + dx * t), y = static_cast<int64_t>(y0 + dy * t);
        for (int w = 0; w < 2; w++) {
          if (x + w >= 0 && x + w < kW && y >= 0 && y < kH) out[static_cast<size_t>(y * kW + x + w)] = 1;
        }
      }
    }
    return out;
  }();
  return m;
}

struct Fixture {
  std::unique_ptr<pelorin::library::Library> lib;
  pelorin::library::Frame frame;
  std::unique_ptr<DustCache> cache;
};

Fixture& fixture() {
  static Fixture f = [] {
    Fixture x;
    x.lib = pelorin::library::Library::Open(dir() + "/lib");
    pelorin::library::Roll r;
    r.name = "Bench";
    const std::string roll = x.lib->CreateRoll(r).id;
    pelorin::library::NamedData nd;
    nd.Name = "scan.tif";
    nd.Data = "x";
    x.frame = x.lib->AddFrame(roll, "import", {nd});
    x.frame.params.Dust.Auto = true;
    pelorin::server::DustServices svc;
    svc.sourceFiles = [](const pelorin::library::Frame& f) { return f.files; };
    x.cache = std::make_unique<DustCache>(*x.lib, svc);
    return x;
  }();
  return f;
}

const std::string& rawFile() {
  static const std::string path = [] {
    const std::string p = dir() + "/mask.raw";
    pelorin::base::WriteFileDirect(p, std::string_view(reinterpret_cast<const char*>(mask().data()), mask().size()));
    return p;
  }();
  return path;
}

void setBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(mask().size()));
}

void BM_saveDust(benchmark::State& state) {
  auto& f = fixture();
  const auto& m = mask();
  for (auto _ : state) f.cache->saveDust(kW, kH, m, f.frame, f.frame.params);
  setBytes(state);
}

void BM_readDust(benchmark::State& state) {
  auto& f = fixture();
  f.cache->saveDust(kW, kH, mask(), f.frame, f.frame.params);
  for (auto _ : state) {
    auto got = f.cache->readDust(f.frame, f.frame.params);
    if (!got) state.SkipWithError("no mask read back");
    benchmark::DoNotOptimize(got);
  }
  setBytes(state);
}

void runTool(benchmark::State& state, const std::string& cmd) {
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError(("failed: " + cmd).c_str());
      break;
    }
  }
  setBytes(state);
}

void BM_pigz1(benchmark::State& state) {
  runTool(state, "pigz -1 -c " + rawFile() + " > " + dir() + "/mask.pigz.gz");
}
void BM_pigz1_d(benchmark::State& state) {
  if (std::system(("pigz -1 -c " + rawFile() + " > " + dir() + "/mask.pigz.gz").c_str()) != 0) {
    state.SkipWithError("pigz missing");
    return;
  }
  runTool(state, "pigz -d -c " + dir() + "/mask.pigz.gz > /dev/null");
}
void BM_libdeflate1(benchmark::State& state) {
  runTool(state, "libdeflate-gzip -1 -c " + rawFile() + " > " + dir() + "/mask.ld.gz");
}
void BM_libdeflate1_d(benchmark::State& state) {
  if (std::system(("libdeflate-gzip -1 -c " + rawFile() + " > " + dir() + "/mask.ld.gz").c_str()) != 0) {
    state.SkipWithError("libdeflate-gzip missing");
    return;
  }
  runTool(state, "libdeflate-gunzip -c " + dir() + "/mask.ld.gz > /dev/null");
}

// 12240 x 8160 to a 2000-px long edge.
constexpr int64_t kOutW = 2000;
constexpr int64_t kOutH = 1333;

void BM_scaleDown(benchmark::State& state) {
  const auto& m = mask();
  for (auto _ : state) {
    auto out = pelorin::server::scaleDustDown(m, kW, kH, kOutW, kOutH);
    benchmark::DoNotOptimize(out);
  }
  setBytes(state);
}

void BM_fullDustAt(benchmark::State& state) {
  auto& f = fixture();
  f.cache->saveDust(kW, kH, mask(), f.frame, f.frame.params);
  for (auto _ : state) {
    auto out = f.cache->fullDustAt(kOutW, kOutH, f.frame, f.frame.params);
    if (!out) state.SkipWithError("no mask");
    benchmark::DoNotOptimize(out);
  }
  setBytes(state);
}

BENCHMARK(BM_saveDust)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_pigz1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_libdeflate1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_readDust)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_pigz1_d)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_libdeflate1_d)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_scaleDown)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_fullDustAt)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
