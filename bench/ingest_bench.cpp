// Ingesting 12 scans: 6000 x 4000 16-bit RGB TIFFs with film grain, written
// once with python3-tifffile, each frame starting cold (no proxy file, an
// empty memory cache). One iteration queues the 12 frames on the ingest
// queue (two workers) and ends when the 12th "ingested" arrives on the hub.
//
//   BM_IngestFull   the whole pipeline: decode, flat/fit, proxy file,
//                   automatic analysis, thumbnail
//   BM_IngestNoOp   the same with the analysis service replaced by nothing
//                   (also inside the thumbnail, which analyses a copy of a
//                   recipe without levels)
//   BM_PeerVips     vips thumbnail s.tif p.tif 2000, then p.tif to a
//                   480-pixel JPEG of quality 88, two frames at a time
//                   (xargs -P2), libvips-tools
//   BM_PeerConvert  the same two steps with ImageMagick's convert
//
// The counter "frames_per_min" (frames per minute of wall-clock time over
// the timed parts) is the figure to compare; the target is BM_IngestFull at
// or above BM_PeerVips. Our rows also give the summed time of each step over
// both workers ("proxy_s": decode, fit, proxy file; "analyze_s"; "thumb_s")
// per iteration, beside the wall time.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/file.h"
#include "library/library.h"
#include "server/cache.h"
#include "server/hub.h"
#include "server/jobs.h"
#include "server/services.h"
#include "scan.h"
#include "workdir.h"

namespace {

namespace fs = std::filesystem;
using namespace pelorin;

constexpr int kFrames = 12;

using Clock = std::chrono::steady_clock;


const std::string& dir() { return bench::workDir("pelorin-ingest-bench"); }

// The source scan, written once.
const std::string& scan() {
  static const std::string path = bench::writeScan(dir());
  return path;
}

// A library with one roll of 12 frames of the scan.
struct Fixture {
  std::unique_ptr<library::Library> lib;
  std::vector<std::string> ids;

  Fixture() {
    lib = library::Library::Open(dir() + "/lib");
    library::Roll r;
    r.name = "Bench";
    r.created = base::Time::Date(2024, 5, 1, 12, 0, 0, 0);
    r = lib->CreateRoll(r);
    for (int i = 0; i < kFrames; i++) {
      library::NamedData d;
      d.Name = "s.tif";
      d.Path = scan();
      auto f = lib->AddFrame(r.id, "import", {d});
      lib->UpdateFrame(f.id, [](library::Frame& fr) {
        fr.params.Mode = "c41";
        return false;
      });
      ids.push_back(f.id);
    }
  }

  // Cold: no proxy or thumbnail files, not analysed.
  void cool() {
    for (const auto& id : ids) {
      std::error_code ec;
      fs::remove_all(lib->CacheDir(id), ec);
      lib->UpdateFrame(id, [](library::Frame& fr) {
        fr.analyzed = false;
        return false;
      });
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void ingest(benchmark::State& state, bool analyse) {
  if (scan().empty()) {
    state.SkipWithError("needs /usr/bin/python3 with numpy and tifffile");
    return;
  }
  Fixture& fx = fixture();
  Clock::duration timed{};
  std::atomic<int64_t> proxyNs{0}, analyzeNs{0}, thumbNs{0};
  const auto step = [](std::atomic<int64_t>& total, auto&& fn) {
    const auto t0 = Clock::now();
    struct add {
      std::atomic<int64_t>& total;
      Clock::time_point t0;
      ~add() { total += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count(); }
    } a{total, t0};
    fn();
  };
  for (auto _ : state) {
    state.PauseTiming();
    fx.cool();
    server::hub h;
    auto events = h.subscribe();
    // The no-op run replaces the analysis itself, so that the thumbnail's
    // analysis of a recipe without levels is left out too.
    server::Services svc = server::RealServices();
    if (!analyse) svc.analyze = [](const imgproc::RGBPtr&, neg::Params&, bool, bool, const neg::AnalysisSwitches&) {};
    auto cache = std::make_unique<server::Cache>(*fx.lib, svc);
    server::IngestSteps steps;
    steps.frame = [&](const std::string& id) { return fx.lib->Frame(id); };
    steps.roll = [&](const std::string& id) { return fx.lib->Roll(id); };
    steps.proxy = [&](const library::Frame& f) { step(proxyNs, [&] { cache->Proxy(f); }); };
    steps.analyze = [&](const std::string& id, bool keepBase) {
      if (analyse) step(analyzeNs, [&] { cache->analyzeWith(id, keepBase, false, std::nullopt); });
    };
    steps.thumb = [&](const library::Frame& f) { step(thumbNs, [&] { cache->Thumb(f); }); };
    steps.findTargets = [](const std::string&) {};
    steps.precomputeDust = [](const std::string&) {};
    auto jobs = std::make_unique<server::jobs>(h, steps);
    state.ResumeTiming();
    const auto start = Clock::now();

    for (const auto& id : fx.ids) jobs->Ingest(id);
    int done = 0;
    while (done < kFrames) {
      auto ev = events->tryPop();
      if (!ev) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      if (ev->find("event: ingested") != std::string::npos) done++;
      if (ev->find("event: frameError") != std::string::npos) {
        state.SkipWithError(ev->c_str());
        return;
      }
    }

    timed += Clock::now() - start;
    state.PauseTiming();
    jobs.reset();
    cache.reset();
    state.ResumeTiming();
  }
  bench::reportFramesPerMin(state, kFrames, timed);
  const double it = static_cast<double>(state.iterations());
  state.counters["proxy_s"] = static_cast<double>(proxyNs) / 1e9 / it;
  state.counters["analyze_s"] = static_cast<double>(analyzeNs) / 1e9 / it;
  state.counters["thumb_s"] = static_cast<double>(thumbNs) / 1e9 / it;
}

void BM_IngestFull(benchmark::State& state) { ingest(state, true); }
void BM_IngestNoOp(benchmark::State& state) { ingest(state, false); }

// Runs the peer's two steps on 12 copies of the scan, two at a time.
void peer(benchmark::State& state, const std::string& tool, const std::string& steps) {
  if (!bench::peerReady(state, scan(), tool)) return;
  const std::string work = dir() + "/" + tool;
  fs::create_directories(work);
  for (int i = 0; i < kFrames; i++) {
    const std::string to = work + "/s" + std::to_string(i) + ".tif";
    if (!fs::exists(to)) fs::create_hard_link(scan(), to);
  }
  const std::string cmd = "cd '" + work + "' && seq 0 " + std::to_string(kFrames - 1) +
                          " | xargs -P2 -I{} sh -c '" + steps + "'";
  Clock::duration timed{};
  for (auto _ : state) {
    const auto start = Clock::now();
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError((tool + " failed").c_str());
      return;
    }
    timed += Clock::now() - start;
  }
  bench::reportFramesPerMin(state, kFrames, timed);
}

void BM_PeerVips(benchmark::State& state) {
  peer(state, "vips", "vips thumbnail s{}.tif p{}.tif 2000 && vips thumbnail p{}.tif \"t{}.jpg[Q=88]\" 480");
}

void BM_PeerConvert(benchmark::State& state) {
  peer(state, "convert",
       "convert s{}.tif -resize 2000x2000 p{}.tif && convert p{}.tif -resize 480x480 -quality 88 t{}.jpg");
}

BENCHMARK(BM_IngestFull)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_IngestNoOp)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_PeerVips)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_PeerConvert)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
