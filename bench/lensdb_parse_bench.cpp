// The lens database and the focal estimate, in one run:
// - ParseTarBz2 of the whole Debian Lensfun database (liblensfun-data-v1,
//   its folder packed here by GNU tar with bzip2) - the load-time goal is
//   well under a second - beside Lensfun's own loader on the same XML
//   folder (lf_db_load_directory), our reading of the loose files of that
//   folder (like for like with Lensfun), and `bzip2 -dc` of the archive to
//   /dev/null as the floor (that one includes starting the process, about
//   a millisecond);
// - Find per query over all lenses (eight queries per iteration, the time
//   divided by eight);
// - EstimateFocal for a 24-70 zoom (Canon EF 24-70mm f/2.8L USM, 38
//   candidates at 1.03x steps) on a 1600 x 1067 picture of straight edges.
// - the lens service: loading the cache file (this archive) as the base
//   and merging three user lens files into it, as the first search after
//   start does, and one Find("24-105") through the service (base check,
//   user-lens signature, search) - to be read as ratios to the bare parse
//   and the bare Find;
// Run with --benchmark_enable_random_interleaving=true and repetitions,
// and quote medians.
#include <benchmark/benchmark.h>
#include <lensfun/lensfun.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lensdb/lensdb.h"
#include "lensdb/testing/realdb.h"
#include "neg/focal.h"
#include "server/app.h"
#include "server/config.h"
#include "server/lensapi.h"
#include "workdir.h"

namespace {

using namespace pelorin;

const std::string& Folder() {
  static const std::string f = lensdb::testing::DebianFolder();
  return f;
}

// The folder packed as GNU tar makes it: version_1/ and its files.
const std::string& ArchivePath() {
  static const std::string path = [] {
    const std::string& dir = bench::workDir("lensdb-bench");
    const std::string out = dir + "/version_1.tar.bz2";
    const std::string cmd =
        "cp -r " + Folder() + " " + dir + "/version_1 && tar -C " + dir + " -cjf " + out + " version_1";
    if (Folder().empty() || std::system(cmd.c_str()) != 0) return std::string();
    return out;
  }();
  return path;
}

const std::string& Archive() {
  static const std::string bytes = ArchivePath().empty() ? "" : lensdb::testing::ReadAll(ArchivePath());
  return bytes;
}

void BM_ParseTarBz2(benchmark::State& state) {
  if (Archive().empty()) return state.SkipWithError("liblensfun-data-v1 not installed");
  const auto* p = reinterpret_cast<const uint8_t*>(Archive().data());
  size_t lenses = 0;
  for (auto _ : state) {
    const lensdb::DB db = lensdb::ParseTarBz2({p, Archive().size()});
    lenses = db.Lenses.size();
    benchmark::DoNotOptimize(lenses);
  }
  state.counters["lenses"] = double(lenses);
}
BENCHMARK(BM_ParseTarBz2)->Unit(benchmark::kMillisecond);

// The same files read loose from the folder, as Lensfun reads them.
void BM_ParseLooseXML(benchmark::State& state) {
  const auto files = lensdb::testing::DebianFiles();
  if (files.empty()) return state.SkipWithError("liblensfun-data-v1 not installed");
  size_t lenses = 0;
  for (auto _ : state) {
    const lensdb::DB db = lensdb::testing::LoadFiles(files);
    lenses = db.Lenses.size();
    benchmark::DoNotOptimize(lenses);
  }
  state.counters["lenses"] = double(lenses);
}
BENCHMARK(BM_ParseLooseXML)->Unit(benchmark::kMillisecond);

void BM_LensfunLoadDirectory(benchmark::State& state) {
  if (Folder().empty()) return state.SkipWithError("liblensfun-data-v1 not installed");
  size_t lenses = 0;
  for (auto _ : state) {
    lfDatabase* db = lf_db_new();
    lf_db_load_directory(db, Folder().c_str());
    const lfLens* const* all = db->GetLenses();
    lenses = 0;
    while (all != nullptr && all[lenses] != nullptr) ++lenses;
    lf_db_destroy(db);
  }
  state.counters["lenses"] = double(lenses);
}
BENCHMARK(BM_LensfunLoadDirectory)->Unit(benchmark::kMillisecond);

void BM_Bzip2Floor(benchmark::State& state) {
  if (ArchivePath().empty()) return state.SkipWithError("liblensfun-data-v1 not installed");
  const std::string cmd = "bzip2 -dc " + ArchivePath() + " > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("bzip2 failed");
  }
}
BENCHMARK(BM_Bzip2Floor)->Unit(benchmark::kMillisecond);

const lensdb::DB& Loose() {
  static const lensdb::DB db = lensdb::testing::LoadFiles(lensdb::testing::DebianFiles());
  return db;
}

void BM_Find(benchmark::State& state) {
  if (Loose().Lenses.empty()) return state.SkipWithError("liblensfun-data-v1 not installed");
  const char* queries[] = {"canon 50", "sigma", "24-70", "nikkor 18-140mm", "f/2.8", "zeiss planar", "", "xyz"};
  for (auto _ : state) {
    for (const char* q : queries) benchmark::DoNotOptimize(Loose().Find(q, "", "", 40));
  }
  state.SetItemsProcessed(state.iterations() * 8);
  state.counters["per_query_us"] =
      benchmark::Counter(double(state.iterations()) * 8, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Find)->Unit(benchmark::kMicrosecond);

// Straight dark bars at many places, as a frame with architecture would
// have them.
imgproc::RGBPtr EdgePicture(int w, int h) {
  auto p = imgproc::NewRGB(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int bx = (x * 12) / w, by = (y * 9) / h;
      const bool bar = (bx % 3 == 1 && y > h / 5 && y < 4 * h / 5) || (by % 4 == 1 && x > w / 5 && x < 4 * w / 5);
      const float v = bar ? 0.04f : 0.6f;
      for (int c = 0; c < 3; ++c) p->Pix[(size_t(y) * w + x) * 3 + c] = v;
    }
  }
  return p;
}

void BM_EstimateFocal(benchmark::State& state) {
  const lensdb::LensPtr l = Loose().ByID("Canon|Canon EF 24-70mm f/2.8L USM|1");
  if (l == nullptr) return state.SkipWithError("liblensfun-data-v1 not installed");
  std::vector<neg::FocalCandidate> cands;
  for (double f = l->FocalMin;; f *= 1.03) {
    const double at = std::min(f, l->FocalMax);
    cands.push_back({at, l->Profile(at, 0)});
    if (at >= l->FocalMax) break;
  }
  const auto pic = EdgePicture(1600, 1067);
  int lines = 0;
  for (auto _ : state) {
    const auto [e, ok] = neg::EstimateFocal(pic, cands, neg::Params{});
    lines = e.Lines;
    benchmark::DoNotOptimize(e);
  }
  state.counters["candidates"] = double(cands.size());
  state.counters["lines"] = lines;
}
BENCHMARK(BM_EstimateFocal)->Unit(benchmark::kMillisecond);

// An application over an empty library with three user lens files, its
// cache folder holding the archive. The archive address is one nobody
// answers: nothing is downloaded (the file is fresh).
struct ServiceFixture {
  std::unique_ptr<server::App> app;
  bool ok = false;
  ServiceFixture() {
    if (ArchivePath().empty()) return;
    const std::string& dir = bench::workDir("lensdb-bench-service");
    const std::string cache = dir + "/cache/Pelorin";
    if (std::system(("mkdir -p " + cache + " && cp " + ArchivePath() + " " + cache +
                     "/lensfun-version_2.tar.bz2 && mkdir -p " + dir + "/lib/lenses")
                        .c_str()) != 0) {
      return;
    }
    setenv("XDG_CACHE_HOME", (dir + "/cache").c_str(), 1);
    const std::vector<std::string> files = lensdb::testing::DebianFiles();
    for (size_t i = 0; i < 3 && i < files.size(); ++i) {
      if (std::system(("cp " + files[i * 7] + " " + dir + "/lib/lenses/").c_str()) != 0) return;
    }
    server::Config cfg = server::Config::Defaults();
    cfg.Library = dir + "/lib";
    auto seams = server::Seams{};
    auto opt = std::make_shared<server::LensOptions>();
    opt->archive = "https://127.0.0.1:1/version_2.tar.bz2";
    seams.lens = opt;
    app = server::New(base::Background(), cfg, std::move(seams));
    ok = true;
  }
};

ServiceFixture& Service() {
  static ServiceFixture f;
  return f;
}

void BM_ServiceLoadAndMerge(benchmark::State& state) {
  if (!Service().ok) return state.SkipWithError("liblensfun-data-v1 not installed");
  size_t lenses = 0;
  for (auto _ : state) {
    server::LensService svc(*Service().app, Service().app->lensOptions());
    lenses = svc.lenses().db->Lenses.size();
    benchmark::DoNotOptimize(lenses);
  }
  state.counters["lenses"] = double(lenses);
}
BENCHMARK(BM_ServiceLoadAndMerge)->Unit(benchmark::kMillisecond);

void BM_ServiceFind(benchmark::State& state) {
  if (!Service().ok) return state.SkipWithError("liblensfun-data-v1 not installed");
  static server::LensService svc(*Service().app, Service().app->lensOptions());
  (void)svc.lenses();
  for (auto _ : state) benchmark::DoNotOptimize(svc.lenses().db->Find("24-105", "", "", 40));
}
BENCHMARK(BM_ServiceFind)->Unit(benchmark::kMicrosecond);

void BM_Find24105(benchmark::State& state) {
  if (Loose().Lenses.empty()) return state.SkipWithError("liblensfun-data-v1 not installed");
  for (auto _ : state) benchmark::DoNotOptimize(Loose().Find("24-105", "", "", 40));
}
BENCHMARK(BM_Find24105)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
