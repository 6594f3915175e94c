// Exporting ingested scans: 6000 x 4000 16-bit RGB TIFFs (written once with
// python3-tifffile) through the export pipeline of the application, the
// frames analysed beforehand so only the export is measured. One iteration
// exports every frame; PELORIN_EXPORT_BENCH_FRAMES sets their number (12).
//
//   BM_ExportJPEG     JPEG, sRGB, quality 95, full size
//   BM_ExportTIFF16   16-bit TIFF, Adobe RGB, full size
//   BM_ExportWeb      JPEG, sRGB, quality 95, 2048-pixel long edge
//   BM_Peer*          the same files, one after another, with
//                     vips copy / vips thumbnail (libvips-tools) and
//                     ImageMagick's convert
//   BM_ContactSheet   a 36-frame contact sheet from 480-pixel thumbnails
//   BM_PeerImg2pdf    img2pdf on the same 36 thumbnails (one page each)
//
// Counters: "frames_per_min", and for our exports the summed time of each
// stage ("load_s", "convert_s", "write_s") beside the wall time: with the
// stages overlapping, the wall time approaches N x the slowest stage rather
// than the sum.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "base/context.h"
#include "base/file.h"
#include "base/sink.h"
#include "imgproc/encode.h"
#include "server/app.h"
#include "server/contact.h"
#include "server/export.h"
#include "scan.h"
#include "workdir.h"

namespace {

namespace fs = std::filesystem;
using namespace pelorin;

int frames() {
  const char* n = std::getenv("PELORIN_EXPORT_BENCH_FRAMES");
  return n && std::atoi(n) > 0 ? std::atoi(n) : 12;
}

const std::string& dir() { return bench::workDir("pelorin-export-bench"); }

// The source scan, written once.
const std::string& scan() {
  static const std::string path = bench::writeScan(dir());
  return path;
}

// A job list that keeps nothing.
class quietList final : public server::JobList {
 public:
  std::shared_ptr<server::Job> add(const std::string&, const std::string&, int64_t total) override {
    auto j = std::make_shared<server::Job>();
    j->total = total;
    return j;
  }
  void update(const std::shared_ptr<server::Job>& job, const std::function<void(server::Job&)>& change) override {
    std::lock_guard l(mu_);
    change(*job);
  }
  std::vector<server::Job> snapshot() override { return {}; }

 private:
  std::mutex mu_;
};

// An application over a library with one roll of analysed frames of the
// scan.
struct Fixture {
  std::unique_ptr<server::App> app;
  std::vector<std::string> ids;

  Fixture() {
    server::Config cfg = server::Config::Defaults();
    cfg.Library = dir() + "/lib";
    app = server::New(base::Background(), cfg);
    library::Roll r;
    r.name = "Bench";
    r.stock = "portra400";
    r = app->Lib->CreateRoll(r);
    for (int i = 0; i < frames(); i++) {
      library::NamedData d;
      d.Name = "s.tif";
      d.Path = scan();
      auto f = app->Lib->AddFrame(r.id, "import", {d});
      app->Lib->UpdateFrame(f.id, [](library::Frame& fr) {
        fr.params = neg::Defaults(neg::StockByKey("portra400"));
        return false;
      });
      app->Cache().analyzeWith(f.id, false, false, std::nullopt);
      ids.push_back(f.id);
    }
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}


void exportAs(benchmark::State& state, const std::string& format, const std::string& space, int longEdge) {
  if (scan().empty()) {
    state.SkipWithError("needs /usr/bin/python3 with numpy and tifffile");
    return;
  }
  Fixture& fx = fixture();
  server::ExportRequest req;
  req.ids = fx.ids;
  req.format = format;
  req.colorSpace = space;
  req.longEdge = longEdge;
  req.quality = 95;
  req.sharpen = 0.25;
  req.dir = dir() + "/out-" + format + "-" + std::to_string(longEdge);
  std::atomic<int64_t> loadNs{0}, convertNs{0}, writeNs{0};
  std::chrono::steady_clock::duration wall{};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    server::ExportStages st = server::exportStages(*fx.app, req);
    const auto timed = [](std::atomic<int64_t>& total, auto&& fn) {
      const auto t0 = std::chrono::steady_clock::now();
      auto done = [&] { total += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count(); };
      try {
        if constexpr (std::is_void_v<decltype(fn())>) {
          fn();
          done();
        } else {
          auto r = fn();
          done();
          return r;
        }
      } catch (...) {
        done();
        throw;
      }
    };
    server::ExportStages wrapped;
    wrapped.load = [&](const std::string& id) { return timed(loadNs, [&] { return st.load(id); }); };
    wrapped.render = [&](server::exportPrep& p) { timed(convertNs, [&] { st.render(p); }); };
    wrapped.write = [&](server::exportPrep& p) { return timed(writeNs, [&] { return st.write(p); }); };
    wrapped.trim = st.trim;
    quietList list;
    auto job = list.add("export", "", static_cast<int64_t>(req.ids.size()));
    server::runExport(list, job, req.ids, wrapped);
    wall += std::chrono::steady_clock::now() - start;
    if (!job->error.empty()) {
      state.SkipWithError(job->error.c_str());
      return;
    }
  }
  const double it = static_cast<double>(state.iterations());
  bench::reportFramesPerMin(state, frames(), wall);
  state.counters["load_s"] = static_cast<double>(loadNs) / 1e9 / it;
  state.counters["convert_s"] = static_cast<double>(convertNs) / 1e9 / it;
  state.counters["write_s"] = static_cast<double>(writeNs) / 1e9 / it;
}

void BM_ExportJPEG(benchmark::State& state) { exportAs(state, "jpeg", "srgb", 0); }
void BM_ExportTIFF16(benchmark::State& state) { exportAs(state, "tiff16", "adobergb", 0); }
void BM_ExportWeb(benchmark::State& state) { exportAs(state, "jpeg", "srgb", 2048); }

// Runs a peer's command on every frame's copy of the scan, one after
// another ({} stands for the frame number).
void peer(benchmark::State& state, const std::string& tool, const std::string& step) {
  if (!bench::peerReady(state, scan(), tool)) return;
  const std::string work = dir() + "/peer";
  fs::create_directories(work);
  for (int i = 0; i < frames(); i++) {
    const std::string to = work + "/s" + std::to_string(i) + ".tif";
    if (!fs::exists(to)) fs::create_hard_link(scan(), to);
  }
  const std::string cmd = "cd '" + work + "' && for i in $(seq 0 " + std::to_string(frames() - 1) + "); do " +
                          step + " || exit 1; done";
  std::chrono::steady_clock::duration timed{};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError((tool + " failed").c_str());
      return;
    }
    timed += std::chrono::steady_clock::now() - start;
  }
  bench::reportFramesPerMin(state, frames(), timed);
}

void BM_PeerVipsJPEG(benchmark::State& s) { peer(s, "vips", "vips copy s$i.tif \"o$i.jpg[Q=95]\""); }
void BM_PeerVipsTIFF(benchmark::State& s) { peer(s, "vips", "vips copy s$i.tif o$i.tif"); }
void BM_PeerVipsWeb(benchmark::State& s) { peer(s, "vips", "vips thumbnail s$i.tif \"w$i.jpg[Q=95]\" 2048"); }
void BM_PeerConvertJPEG(benchmark::State& s) { peer(s, "convert", "convert s$i.tif -quality 95 o$i.jpg"); }
void BM_PeerConvertTIFF(benchmark::State& s) { peer(s, "convert", "convert s$i.tif o$i.tif"); }
void BM_PeerConvertWeb(benchmark::State& s) {
  peer(s, "convert", "convert s$i.tif -resize 2048x2048 -quality 95 w$i.jpg");
}

// 36 thumbnails of 480 x 320 pixels, as the thumbnail cache holds them.
const std::vector<std::string>& thumbs() {
  static const std::vector<std::string> t = [] {
    std::vector<std::string> out;
    imgproc::RGB p;
    p.W = 480;
    p.H = 320;
    p.Pix.resize(size_t{480} * 320 * 3);
    for (int i = 0; i < 36; i++) {
      for (size_t k = 0; k < p.Pix.size(); k++) p.Pix[k] = static_cast<float>((k * 7 + i * 13) % 997) / 997.0f;
      std::string jpg;
      base::StringSink sink(jpg);
      imgproc::ToOutput(p, imgproc::Spaces.at("srgb")).JPEG(sink, 88);
      base::WriteFileAtomic(dir() + "/thumbs/t" + std::to_string(100 + i) + ".jpg", jpg);
      out.push_back(std::move(jpg));
    }
    return out;
  }();
  return t;
}

void BM_ContactSheet(benchmark::State& state) {
  const auto& t = thumbs();
  library::Roll roll;
  roll.name = "Bench";
  std::vector<library::Frame> fs;
  for (int i = 0; i < 36; i++) {
    library::Frame f;
    f.index = i + 1;
    f.heart = i % 4 == 0;
    fs.push_back(f);
  }
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string pdf = server::contactSheet(
        roll, fs, [&](const library::Frame& f) -> std::optional<std::string> { return t[f.index - 1]; },
        base::Time::Date(2026, 1, 1, 0, 0, 0, 0));
    bytes = pdf.size();
    benchmark::DoNotOptimize(pdf.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_PeerImg2pdf(benchmark::State& state) {
  thumbs();
  if (std::system("command -v img2pdf >/dev/null 2>&1") != 0) {
    state.SkipWithError("img2pdf is not installed");
    return;
  }
  const std::string cmd = "img2pdf '" + dir() + "'/thumbs/t*.jpg -o '" + dir() + "/peer.pdf'";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("img2pdf failed");
      return;
    }
  }
}

BENCHMARK(BM_ExportJPEG)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_PeerVipsJPEG)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_PeerConvertJPEG)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ExportTIFF16)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_PeerVipsTIFF)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_PeerConvertTIFF)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ExportWeb)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_PeerVipsWeb)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_PeerConvertWeb)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ContactSheet)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PeerImg2pdf)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
