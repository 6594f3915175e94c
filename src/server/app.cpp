#include "server/app.h"

#include "imgproc/measure.h"

#include <chrono>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "backup/calservices.h"
#include "base/log.h"
#include "camera/camera.h"
#include "imgproc/measure.h"
#include "http/server.h"
#include "server/routes.h"
#include "server/scanner_drivers.h"

namespace pelorin::server {

using namespace std::chrono_literals;
namespace json = base::json;

const json::Record<LibraryEvent>& LibraryEvent::JSONRecord() {
  static const json::Record<LibraryEvent> r("LibraryEvent", {
      json::Field("kind", &LibraryEvent::kind),
      json::Field("id", &LibraryEvent::id),
  });
  return r;
}

namespace {

// Worker timing: first pass and period.
constexpr base::Duration kIntegrityFirst = 10min, kIntegrityPeriod = 1h;
constexpr base::Duration kCompressionFirst = 3min, kCompressionPeriod = 15min;
constexpr base::Duration kCameraPeriod = 3s;
constexpr base::Duration kScannerPeriod = 4s;
constexpr base::Duration kStatusPeriod = 500ms;
constexpr base::Duration kUpdateFirst = 60s, kUpdatePeriod = 24h;
constexpr base::Duration kWatchPeriod = 1s;

std::function<base::Duration()> every(base::Duration d) {
  return [d] { return d; };
}

}  // namespace

App::App(const base::Context& ctx, Config cfg, Seams seams)
    : Cfg(std::move(cfg)),
      clock_(seams.clock ? seams.clock : &base::SystemClock()),
      onPass_(std::move(seams.onPass)),
      lanIP_(std::move(seams.lanIP)) {
  backupTest = seams.backupTest ? std::move(seams.backupTest) : backup::Test;
  // The integrity check's backup step: the runner's own scrub, whose error
  // (ErrNotConnected unwrapped) becomes the step's failure.
  backupCheck = seams.backupCheck ? std::move(seams.backupCheck)
                                  : [](backup::Backup& runner, const base::Context& ctx) -> backup::CheckResult {
                                      auto out = runner.Check(ctx);
                                      if (out.error) throw *out.error;
                                      if (!out.result) throw base::Error("backup check refused");
                                      return *out.result;
                                    };
  updOpt_ = seams.update ? std::move(*seams.update) : UpdateOptions::Build();
  lensOpt_ = std::move(seams.lens);
  auto [c, cancel] = base::WithCancel(ctx);
  ctx_ = c;
  cancel_ = cancel;
  scanDrivers_ = std::make_shared<const ScannerDrivers>(
      withRealDrivers(seams.scanner ? std::move(*seams.scanner) : ScannerDrivers{}));
  // The watcher's spec: the configuration's, "auto" when it holds none.
  scan.spec = Cfg.ScannerSpec.empty() ? "auto" : Cfg.ScannerSpec;
}

App::~App() {
  cancel_();
  {
    // The phone remote's requests use the whole App.
    std::lock_guard lock(remoteMu_);
    stopRemote(base::Duration::zero());
  }
  std::vector<Worker> threads;
  {
    std::lock_guard lock(threadsMu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.thread.join();
  // The scanner watcher has ended with the root context: close the scanner.
  scannerDisconnect();
  // The queued units reach the App through Jobs(), Cache(), Dust() and Lib
  // (an export calls Jobs() when it starts), so the queues' workers stop
  // while every one of them is still in place: resetting jobs_ first would
  // leave a unit that starts meanwhile a null job list.
  if (jobs_) jobs_->stop();
  // The queues' workers use both caches, dust computations the image
  // cache, and all three the library.
  jobs_.reset();
  dust_.reset();
  cache_.reset();
  // The library's notifications and pack hook use the hub and the job
  // list: the library goes first (it waits for running notifications).
  Lib.reset();
  listOverride_.reset();
  Bak.reset();
  Drive.reset();
}

std::unique_ptr<App> New(const base::Context& ctx, Config cfg, Seams seams) {
  // 1. The library.
  std::unique_ptr<library::Library> lib;
  try {
    lib = library::Library::Open(cfg.Library);
  } catch (const base::Error& e) {
    throw base::Errorf("open library %s: %w", cfg.Library, e);
  }

  // 2-3. The hub and the App.
  auto cam = std::move(seams.camera);
  CameraDrivers drivers = std::move(seams.drivers);
  if (!drivers.ConnectEOS) drivers.ConnectEOS = camera::ConnectEOS;
  if (!drivers.ConnectSony) drivers.ConnectSony = camera::ConnectSony;
  if (!drivers.ConnectNikon) drivers.ConnectNikon = camera::ConnectNikon;
  if (!drivers.ConnectFuji) drivers.ConnectFuji = camera::ConnectFuji;
  if (!drivers.NewSim) drivers.NewSim = camera::NewSim;
  if (!drivers.ListUSB) drivers.ListUSB = camera::ListUSB;
  LiveDetectors detectors = std::move(seams.detectors);
  auto autoShot = std::move(seams.autoShot);
  if (!detectors.angle) detectors.angle = imgproc::DetectAngle;
  if (!detectors.focus) detectors.focus = imgproc::FocusScore;
  if (!detectors.base) detectors.base = imgproc::DetectBase;
  if (!detectors.frame) detectors.frame = imgproc::DetectFrame;
  auto jobsFn = std::move(seams.jobs);
  auto services = std::move(seams.services);
  WatchFS* watchFS = seams.watchFS;
  std::unique_ptr<App> a(new App(ctx, std::move(cfg), std::move(seams)));
  a->Lib = std::move(lib);
  a->hub_ = std::make_unique<hub>(*a->clock_);
  {
    std::lock_guard lock(a->camMu);
    a->camSpec_ = a->Cfg.CameraSpec;
    a->cam_ = std::move(cam);
    a->drivers_ = std::move(drivers);
  }
  a->detectors_ = std::move(detectors);
  a->shoot_ = std::move(autoShot);

  // 4-5. The decoded-image cache with the dust-mask cache, and the job
  // list with the work queues.
  App* self = a.get();
  CacheHooks hooks;
  hooks.needRaw = [self](library::Library&, const library::Frame& f) { self->needRaw(f); };
  hooks.fullDustAt = [self](int64_t w, int64_t h, const library::Frame& f, const neg::Params& recipe) {
    return self->dust_->fullDustAt(w, h, f, recipe);
  };
  a->cache_ = std::make_unique<server::Cache>(*a->Lib, std::move(services), std::move(hooks));
  DustServices dust;
  dust.sourceFiles = [](const library::Frame& f) { return sourceFiles(f); };
  dust.loadFull = [self](const library::Frame& f) { return self->cache_->loadSource(true, f).Picture; };
  a->dust_ = std::make_unique<server::DustCache>(*a->Lib, std::move(dust), *a->clock_);
  a->jobs_ = std::make_unique<jobs>(*a->hub_, a->ingestSteps());
  a->watch_ = std::make_unique<Watcher>(
      *a->clock_, watchFS ? *watchFS : RealWatchFS(),
      [self](const WatchConfig& cfg, const std::string& path) { watchImport(*self, cfg, path); },
      [h = a->hub_.get()](const WatchStatus& st) { h->send("watch", st); });
  if (jobsFn) a->listOverride_ = jobsFn(*a->hub_);

  // 6. Library changes become "library" events.
  hub* h = a->hub_.get();
  a->Lib->OnChange = [h](const std::string& kind, const std::string& id) {
    h->send("library", LibraryEvent{kind, id});
  };

  // 7-8. The two backup runners.
  backup::Config bakCfg, driveCfg;
  {
    std::lock_guard lock(a->cfgMu);
    bakCfg = a->Cfg.Backup;
    driveCfg = a->Cfg.Drive;
  }
  a->Bak = std::make_unique<backup::Backup>(a->Lib->Root, "backup", bakCfg, a->Clock());
  a->Bak->OnStatus = [h](backup::Status st) { h->send("backup", st); };
  a->Bak->Start(a->ctx_);
  a->Drive = std::make_unique<backup::Backup>(a->Lib->Root, "drive-backup", driveCfg, a->Clock());
  a->Drive->OnStatus = [h](backup::Status st) { h->send("backupDrive", st); };
  a->Drive->Start(a->ctx_);

  // 9. Pack progress becomes pack jobs.
  // The library's own expansions (before a frame is added or deleted) end
  // with the report whose done equals its total.
  a->Lib->OnPack = [self](const std::string& rollId, const std::string& kind, int64_t done, int64_t total) {
    self->packProgress(rollId, kind, done, total);
    if (done == total) self->finishPackJob(kind, rollId, "", std::nullopt);
  };

  // 10. Recovery share.
  a->applyIntegrity();

  // 11. The long-lived workers, in this order.
  a->startWorker("integrity", kIntegrityFirst, every(kIntegrityPeriod), [self] { self->integrityPass(); });
  a->startWorker("compression", kCompressionFirst, every(kCompressionPeriod), [self] { self->compressionPass(); });
  a->startWorker(
      "camera", 0s, every(kCameraPeriod), [self] { self->cameraWatcher(); }, std::nullopt,
      [self] { self->closeCamera(); });
  a->startWorker("scanner", 0s, every(kScannerPeriod), [self] { self->scannerWatch(); });
  a->startWorker("live", 0s, [self] { return self->liveInterval(); }, [self] { self->livePass(); });
  a->startWorker("status", kStatusPeriod, every(kStatusPeriod), [self] { self->statusPusher(); });
  a->startWorker("update", kUpdateFirst, every(kUpdatePeriod), [self] { self->updatePass(); });

  // 12. The watch folder.
  a->startWatch();
  return a;
}

void App::startWorker(std::string_view name, base::Duration first, std::function<base::Duration()> period,
                      std::function<void()> body, std::optional<base::Context> ctx,
                      std::function<void()> atEnd) {
  std::lock_guard lock(threadsMu_);
  // Workers that ended (a replaced watch worker) are joined here, so that
  // restarting the watch folder again and again keeps no ended threads.
  std::erase_if(threads_, [](Worker& w) {
    if (!*w.ended) return false;
    w.thread.join();
    return true;
  });
  ++running_;
  auto ended = std::make_shared<bool>(false);
  std::thread t([this, name, first, period = std::move(period), body = std::move(body), ctx = ctx ? *ctx : ctx_,
                 atEnd = std::move(atEnd), ended] {
    survive([&] {
      for (base::Duration wait = first; clock_->Sleep(ctx, wait) && !ctx.Done(); wait = period()) {
        if (onPass_) onPass_(name);
        body();
      }
    });
    if (atEnd) survive(atEnd);
    std::lock_guard lock(threadsMu_);
    --running_;
    *ended = true;
  });
  threads_.push_back(Worker{std::move(t), std::move(ended)});
}

IngestSteps App::ingestSteps() {
  IngestSteps s;
  s.frame = [this](const std::string& id) { return Lib->Frame(id); };
  s.roll = [this](const std::string& id) { return Lib->Roll(id); };
  s.proxy = [this](const library::Frame& f) { cache_->Proxy(f); };
  s.analyze = [this](const std::string& id, bool keepBase) { cache_->analyzeWith(id, keepBase, false, std::nullopt); };
  s.thumb = [this](const library::Frame& f) { cache_->Thumb(f); };
  s.findTargets = [](const std::string& id) { backup::findTargets(id, false); };
  s.precomputeDust = [this](const std::string& id) { dust_->precomputeDust(id); };
  return s;
}

void App::Ingest(const std::string& frameId) { jobs_->Ingest(frameId); }

void App::Export(std::function<void()> unit) { jobs_->Export(std::move(unit)); }

void App::spawn(std::function<void()> fn) {
  std::lock_guard lock(threadsMu_);
  // Every scanner operation runs on a thread of its own: ended threads are
  // joined here, so that they do not pile up over a long session.
  std::erase_if(threads_, [](Worker& w) {
    if (!*w.ended) return false;
    w.thread.join();
    return true;
  });
  auto ended = std::make_shared<bool>(false);
  std::thread t([this, fn = std::move(fn), ended] {
    survive(fn);
    std::lock_guard lock(threadsMu_);
    *ended = true;
  });
  threads_.push_back(Worker{std::move(t), std::move(ended)});
}

size_t App::workersRunning() const {
  std::lock_guard lock(threadsMu_);
  return running_;
}

void App::startWatch() {
  WatchConfig w;
  {
    std::lock_guard lock(cfgMu);
    w = Cfg.Watch;
  }
  std::optional<WatchStop> stop = watch_->startWatch(w, ctx_);
  if (!stop) return;
  Watcher* watcher = watch_.get();
  startWorker(
      "watch", kWatchPeriod, every(kWatchPeriod), [watcher, w, s = *stop] { watcher->watchTick(w, s); }, stop->ctx);
  base::Logf("watching %s for new captures (roll %s)", w.Dir, w.Roll);
}

// Bodies of the workers whose subsystems come later: named stand-ins that
// do nothing until then.
void App::compressionPass() {
  autoOffline();
  autoCompress();
}

void App::applyIntegrity() {
  std::lock_guard lock(cfgMu);
  backup::applyIntegrity(Cfg.Integrity.Recovery);
}

namespace {

std::string packTitle(library::Library& lib, const std::string& kind, const std::string& rollId) {
  std::string name = rollId;
  if (auto r = lib.Roll(rollId)) name = r->name;
  return (kind == "expand" ? "Expand " : "Compress ") + name;
}

}  // namespace

void App::packProgress(const std::string& rollId, const std::string& kind, int64_t done, int64_t total) {
  const std::string key = kind + ":" + rollId;
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(packMu_);
    if (auto it = packJobs_.find(key); it != packJobs_.end()) job = it->second;
  }
  if (!job) {
    // The title reads the library, which is not done under packMu_.
    std::string title = packTitle(*Lib, kind, rollId);
    std::lock_guard lock(packMu_);
    auto& slot = packJobs_[key];
    if (!slot) slot = Jobs().add(kind, title, total);
    job = slot;
  }
  Jobs().update(job, [&](Job& j) {
    j.done = done;
    j.total = total;
  });
}

void App::finishPackJob(const std::string& kind, const std::string& rollId, const std::string& output,
                        const std::optional<base::Error>& err) {
  const std::string key = kind + ":" + rollId;
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(packMu_);
    if (auto it = packJobs_.find(key); it != packJobs_.end()) {
      job = it->second;
      packJobs_.erase(it);
    }
  }
  if (!job) {
    if (!err && output.empty()) return;
    // Nothing reported progress: titled with the phase and the roll id.
    job = Jobs().add(kind, kind + " " + rollId, 0);
  }
  Jobs().update(job, [&](Job& j) {
    j.finished = true;
    if (err) {
      j.error = err->what();
    } else if (!output.empty()) {
      j.output.push_back(output);
    }
  });
}

// ----- Camera link -----

std::shared_ptr<camera::Camera> App::Camera() {
  std::lock_guard lock(camMu);
  return cam_;
}

camera::Status App::cameraStatus() {
  std::shared_ptr<camera::Camera> cam;
  std::string err;
  {
    std::lock_guard lock(camMu);
    cam = cam_;
    err = camErr_;
  }
  if (cam) return cam->Status();
  camera::Status st;
  st.Battery = -1;
  st.Error = err;
  return st;
}

void App::Disconnect() {
  std::shared_ptr<camera::Camera> taken;
  {
    std::lock_guard lock(camMu);
    taken = std::move(cam_);
    cam_.reset();
    camSpec_ = "none";
  }
  if (taken) {
    try {
      taken->Close();
    } catch (const std::exception&) {
      // The camera is out of the link either way.
    }
  }
  hub_->send("camera", cameraStatus());
}

}  // namespace pelorin::server
