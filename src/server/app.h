// The application object: one per process, made by New at start and kept
// until the process ends. It owns the configuration, the library, the two
// backup runners, the event hub, the job list, the decoded-image cache and
// the long-lived workers, and every server-side subsystem hangs its state
// and its HTTP handlers on it.
//
// Ownership and lifetime: New returns the App behind a unique_ptr. The
// workers run on threads of their own and end when the root context given
// to New is cancelled (or when the App is destroyed, which cancels them and
// waits for them; then the work queues' workers stop, waiting for the unit
// each is running, before any object those units use goes). Library change
// notifications and pack progress reach the App from the library's own
// threads; the App must outlive its Library, which it owns, so they never
// outlive it.
//
// Locks: cfgMu guards every key of Cfg (readers copy what they need and
// unlock before working); camMu guards the camera link; the pack-job table
// has its own mutex, held only for lookup and insertion. None is held while
// an event is sent or a job is updated.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "archive/rollarchive.h"
#include "backup/backup.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "http/request.h"
#include "library/library.h"
#include "server/cache.h"
#include "server/config.h"
#include "server/dustcache.h"
#include "server/export.h"
#include "server/hub.h"
#include "server/jobs.h"
#include "server/services.h"
#include "server/standins.h"
#include "server/watch.h"
#include "server/updater.h"

namespace pelorin::camera {
class Camera;
struct Status;
struct CaptureRequest;
}  // namespace pelorin::camera

namespace pelorin::http {
class Server;
}

namespace pelorin::mcp {
class Server;
}

namespace pelorin::server {

// The payload of the "library" event.
struct LibraryEvent {
  std::string kind;  // "roll", "frame", "archives" or "trash"
  std::string id;
  static const base::json::Record<LibraryEvent>& JSONRecord();
};

// The long-lived workers in the order New starts them, then the watch
// folder, by the names the test hook below reports.
inline constexpr std::array<std::string_view, 8> kWorkerNames = {
    "integrity", "compression", "camera", "scanner", "live", "status", "update", "watch"};

// What New builds on besides the context and the configuration. Every
// member has a default for the running program; tests replace them.
struct Seams {
  // The clock of the workers' timers; SystemClock() when null. Must outlive
  // the App.
  base::Clock* clock = nullptr;
  // Makes a job list that replaces the one of the work queues (tests);
  // the queues' own list when empty.
  std::function<std::unique_ptr<JobList>(hub&)> jobs;
  // The picture services of the decoded-image cache; empty members take
  // the real functions.
  Services services;
  // Called on the worker's thread at every pass of a long-lived worker,
  // before its body, with the worker's name (kWorkerNames). For tests; a
  // throw here acts as a failing body.
  std::function<void(std::string_view worker)> onPass;
  // A camera connected from the start (tests; the camera link connects
  // cameras itself once it is built).
  std::shared_ptr<camera::Camera> camera;
  // The watch folder's view of the file system; RealWatchFS() when null.
  // Must outlive the App.
  WatchFS* watchFS = nullptr;
  // Tests a backup target (backup.h); backup::Test when empty.
  std::function<void(const std::string& libraryRoot, const backup::Config& target)> backupTest;
  // The phone remote's LAN address (tests); lanIP() when empty.
  std::function<std::string()> lanIP;
  // Scrubs a backup runner's copies for the integrity check (tests); the
  // runner's own check when empty.
  std::function<backup::CheckResult(backup::Backup& runner, const base::Context& ctx)> backupCheck;
  // The update site, keys and CA (tests); UpdateOptions::Build() when unset.
  std::optional<UpdateOptions> update;
};

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Cancels the root context; set by the start-up code after New returns.
  std::function<void()> Quit;

  // Guards every key of Cfg.
  std::mutex cfgMu;
  Config Cfg;

  std::unique_ptr<library::Library> Lib;
  std::unique_ptr<backup::Backup> Bak;    // the runner "backup"
  std::unique_ptr<backup::Backup> Drive;  // the runner "drive-backup"

  // The event hub; lives as long as the App.
  server::hub& Hub() { return *hub_; }
  // The job list shown by the interface.
  JobList& Jobs() { return listOverride_ ? *listOverride_ : *jobs_; }
  // The decoded-image cache and the dust-mask cache.
  server::Cache& Cache() { return *cache_; }
  server::DustCache& Dust() { return *dust_; }
  // The watch folder (watch.h).
  server::Watcher& Watch() { return *watch_; }
  // (Re)starts the watch folder from the "watch" key: replaces the running
  // watch worker, if any, by a new one when watching is on with a folder.
  void startWatch();

  // Queues a frame for ingestion (blocks while 1024 wait); see jobs.h.
  void Ingest(const std::string& frameId);
  // Queues a unit of export work (blocks while 64 wait); see jobs.h.
  void Export(std::function<void()> unit);
  // Starts an export (export.h): fills the request's defaults, adds the job
  // and queues the work; returns once the queue took it.
  std::shared_ptr<Job> Export(const ExportRequest& req);
  const base::Context& Ctx() const { return ctx_; }
  base::Clock& Clock() { return *clock_; }

  // Sets the process-wide share of recovery data from "integrity".
  // "recovery" (read under cfgMu), clamped to 0..100 and divided by 100.
  // Called by New and after every configuration update.
  void applyIntegrity();

  // Pack progress: files the roll's pack job of that kind (key
  // "<kind>:<roll id>") on the first call and updates its done and total.
  // The library's hook OnPack (set by New) also finishes the job when done
  // equals total; compressRoll and expandRoll finish theirs with
  // finishPackJob.
  void packProgress(const std::string& rollId, const std::string& kind, int64_t done, int64_t total);
  // Removes the roll's entry of that kind from the pack-job table and marks
  // its job finished, with the error as its error text or the output as a
  // line of its output. With no entry, a job titled "<kind> <roll id>" is
  // added (and finished) only when there is an error or an output to show.
  void finishPackJob(const std::string& kind, const std::string& rollId, const std::string& output,
                     const std::optional<base::Error>& err);

  // ----- Archives, import and storage (archive.cpp) -----

  // The archive folder: "archiveDir" when set, else "<library>/archives"
  // (read under cfgMu).
  std::string archiveDir();
  // Held by every archive-writing and import task for its whole run, and by
  // the integrity check around each archive check; never taken while
  // offlineMu is held.
  std::mutex archiveMu;

  // ----- Offline rolls, previews and bring-back (offline.cpp) -----

  // The offline folder: "offline"."dir", else archiveDir().
  std::string offlineDir();
  // Ready when dir is a folder; created (0755) when only its parent exists;
  // else "the archive folder %s isn't reachable (drive disconnected?)".
  void archiveReady(const std::string& dir);
  // Whether a path relative to the roll folder goes into an offline
  // archive: not under "thumbs", "cache" or ".expanding", not ending ".tmp".
  static bool inArchive(const std::string& rel);
  // Writes the kept previews "<frame>.jpg" and "<frame>-view.jpg" of every
  // frame not yet offline; progress(done, total).
  void makePreviews(const std::string& rollId, const std::function<void(int, int)>& progress);
  // Finds (verified) or writes the archive that holds the roll as it is.
  archive::Stats currentArchive(const std::string& rollId, const std::string& dir, const archive::Progress& progress);
  // The roll's offline archive path; throws when a local file is not in it.
  std::string currentArchiveCheckOnly(const std::string& rollId);
  // Moves a roll offline as a job (takes offlineMu).
  void moveOfflineTo(const std::string& rollId, const std::string& dir);
  // Brings offline frames back (all when frames is none) as a job;
  // bringBack takes offlineMu, bringBackLocked expects it held.
  void bringBack(const std::string& rollId, const std::optional<std::vector<std::string>>& frames);
  void bringBackLocked(const std::string& rollId, const std::optional<std::vector<std::string>>& frames);
  // Restores the chosen frames' sources from the roll's offline archive.
  void restoreFrames(const std::string& rollId, const library::OfflineInfo& info,
                     const std::vector<library::Frame>& frames, bool all, const std::function<void(int)>& progress);
  // One pass of automatic offline moves.
  void autoOffline();
  // Serialises moving rolls offline and bringing frames back.
  std::mutex offlineMu;
  // Test seam: called by moveOfflineTo with the roll id after the archive
  // is current and before anything is marked offline or deleted.
  std::function<void(const std::string& rollId)> beforeRemoveLocal;

  // ----- Packing (compress.cpp) -----

  // Before a frame's sources are read: records a use of the roll, brings
  // the frame back when it is offline, expands the roll when it is packed;
  // blocks the caller; throws the first failure.
  void needRaw(const library::Frame& frame);
  // Packs or expands a roll with a job; throws the failure.
  void compressRoll(const std::string& rollId);
  void expandRoll(const std::string& rollId);
  // One automatic packing pass.
  void autoCompress();

  // ----- Integrity check (integrity.cpp) -----

  // The stored report "<library>/cache/integrity.json", or none when it is
  // missing, does not decode or has a zero "at".
  std::optional<backup::IntegrityReport> lastIntegrity();
  // One whole check under integrityMu: every packed roll's pack file, every
  // recorded archive whose file exists (each under archiveMu), then the
  // enabled backup runners' scrubs; writes the report file. job may be
  // null (no progress).
  backup::IntegrityReport checkIntegrity(const std::shared_ptr<Job>& job);
  // The job's output lines for a report.
  static std::vector<std::string> integrityLines(const backup::IntegrityReport& report);
  // Adds the check job and runs the check on a thread of its own; sends
  // "integrity" with the report at the end.
  std::shared_ptr<Job> runIntegrityJob();
  // One look of the integrity worker: with "checkDays" above 0 and no
  // report, or one older than checkDays days, logs and starts a check job
  // without waiting for it.
  void integrityPass();
  // Serialises whole integrity checks; archiveMu is taken inside it.
  std::mutex integrityMu;
  // Scrubs one backup runner's copies (the integrity check's backup step);
  // from Seams, else the runner's own check.
  std::function<backup::CheckResult(backup::Backup& runner, const base::Context& ctx)> backupCheck;

  // ----- Camera link (the cameras come later) -----

  // The connected camera, or null. Read under camMu.
  std::shared_ptr<camera::Camera> Camera();
  // The connected camera's status; with none, "connected" false, "battery"
  // -1, "error" the last connection error and every other field empty.
  camera::Status cameraStatus();
  // Takes the camera out (spec "none"), closes it and sends "camera".
  void Disconnect();

  // ----- The route table (routes.cpp) -----

  // Builds the route table over the static file tree, wraps it in the
  // panic layer and the request guard, stores the result as handler and
  // returns it. When "remote"."enabled" is set it also enables the phone
  // remote (SetRemote(true, false)) on a thread of its own; a failure there
  // is logged. Call once, after New and before serving; the App keeps the
  // table, so the returned handler must not outlive the App.
  http::Handler Handler(http::Handler staticFiles);
  // The guarded table, empty before Handler.
  http::Handler handler;

  // The main listener serves lanGate(handler, lanPeerGate()) (guard.h):
  // other computers reach the table only as a paired phone, and only while
  // the phone remote is on.

  // The pattern that would serve a request, "" for none (tests and logs),
  // and every pattern registered, in registration order. Empty before
  // Handler.
  std::string routeFor(std::string_view method, std::string_view rawPath) const;
  std::vector<std::string> patterns() const;

  // ----- Stand-ins of later subsystems called by the inline handlers -----

  // Property learning: step a fails with "property learning isn't built
  // yet"; finishing learns nothing (saved false, no candidates).
  void LearnStart(const std::string& kind);
  LearnResult LearnFinish(const std::string& kind, const std::string& pick);
  // Hands-free capture: StartAuto fails with "hands-free capture isn't
  // built yet"; StopAuto keeps the text as the state's message.
  void StartAuto(const std::string& rollId, const camera::CaptureRequest& req);
  void StopAuto(const std::string& message);
  AutoState autoState();
  // Auto exposure: fails with "auto exposure isn't built yet".
  AEResult AutoExpose(const base::Context& ctx);

  // ----- Phone remote (remote.cpp) -----

  // Switches the phone remote on or off and, when asked, renews the pairing
  // token: under cfgMu sets "enabled", fills port 8643 when it is 0, makes a
  // token when there is none or newPairing is set, and saves (a failed save
  // is thrown and nothing changes); then under the remote lock shuts the
  // running listener down (2 s for open requests) and, when enabled, listens
  // on "0.0.0.0:<port>". A failure to listen is kept for remoteInfo and
  // thrown as "phone remote: <error>". Returns remoteInfo().
  RemoteInfo SetRemote(bool enabled, bool newPairing);
  // "enabled" is configured on and listening; "url" the pairing link when
  // there is a LAN address; "error" the last listen failure or the missing
  // LAN address.
  RemoteInfo remoteInfo();
  // The stored pairing token, read under cfgMu.
  std::string remoteToken();
  // The main listener's gate for peers that are not this machine (lanGate's
  // phoneGate): 403 "remote disabled" unless the remote is on, else the
  // pairing gate over handler. Call after Handler; keeps a reference to the
  // App.
  http::Handler lanPeerGate();

  // ----- Self-update (update.cpp) -----

  // "auto" read under cfgMu, then the rest under the update lock.
  UpdateStatus updateStatus();
  // Fetches the manifest and records the outcome ("checked", "error" or
  // the new latest release), then sends "update". Throws the failure; with
  // no site or a "dev" version "this build doesn't check for updates",
  // recording nothing and sending nothing.
  void CheckUpdate(const base::Context& ctx);
  // Refuses in this order: "on this system, download the new version from
  // <host>" (no installation step here), "no newer version is available",
  // "the update is already being installed".
  void InstallUpdate(const base::Context& ctx);
  // This build cannot replace itself.
  bool canInstallUpdates() const { return false; }
  const UpdateOptions& updateOptions() const { return updOpt_; }

  // Runs fn on a thread of its own that the destructor joins (fn must end
  // with the root context). A throw in fn is logged.
  void spawn(std::function<void()> fn);
  // Tests a backup target: the seam's function or backup::Test.
  std::function<void(const std::string& libraryRoot, const backup::Config& target)> backupTest;

  // Threads of workers still running (tests).
  size_t workersRunning() const;

 private:
  friend std::unique_ptr<App> New(const base::Context& ctx, Config cfg, Seams seams);
  App(const base::Context& ctx, Config cfg, Seams seams);

  // Runs a long-lived worker on a thread of its own: first pass after
  // first, then one after every period() (read after each pass), until the
  // context ends; the whole loop runs under survive, so a throwing body is
  // logged and ends that worker.
  // ctx, when given, ends this worker alone (it is a child of the App's).
  void startWorker(std::string_view name, base::Duration first, std::function<base::Duration()> period,
                   std::function<void()> body, std::optional<base::Context> ctx = std::nullopt);
  // The ingest steps over the library and the two caches.
  IngestSteps ingestSteps();

  // Worker bodies: the compression worker's pass (autoOffline, then
  // autoCompress) and stand-ins of later subsystems.
  void compressionPass();
  void cameraPass();
  void livePass();
  void statusPass();
  void updatePass();
  base::Duration liveInterval();

  base::Clock* clock_;
  base::Context ctx_;          // the App's own child of the root context
  base::CancelFunc cancel_;    // ends ctx_ (destructor)
  std::function<void(std::string_view)> onPass_;
  std::unique_ptr<server::hub> hub_;
  // Destroyed in this order by ~App, before the library: the queues' workers
  // use both caches, dust computations use the image cache.
  std::unique_ptr<server::Cache> cache_;
  std::unique_ptr<server::DustCache> dust_;
  std::unique_ptr<jobs> jobs_;
  std::unique_ptr<JobList> listOverride_;
  std::unique_ptr<server::Watcher> watch_;

  std::mutex camMu;  // guards the four fields below
  std::shared_ptr<camera::Camera> cam_;
  std::string camErr_;
  std::string camSpec_;
  bool wantLive_ = false;

  std::mutex autoMu_;
  AutoState auto_;

  // Pack-job table: "<kind>:<roll id>" to the job that shows it.
  std::mutex packMu_;
  std::map<std::string, std::shared_ptr<Job>> packJobs_;

  // The route table and the agent endpoint, built by Handler.
  struct Routes;
  std::shared_ptr<Routes> routes_;

  // Self-update: updMu_ guards the fields of upd_, never held with cfgMu
  // nor across a request.
  UpdateOptions updOpt_;
  std::mutex updMu_;
  struct {
    std::optional<update::Release> latest;
    std::optional<base::Time> checked;
    std::string err;
    bool installing = false;
    double progress = 0;
  } upd_;

  // The phone remote's listener. remoteMu_ guards the three fields after it
  // and is never held together with cfgMu; remoteOn_ mirrors "a listener
  // runs" for the gate of the main listener without waiting on remoteMu_.
  void stopRemote(base::Duration bound);
  std::function<std::string()> lanIP_;
  std::mutex remoteMu_;
  std::shared_ptr<http::Server> remoteSrv_;
  std::thread remoteServing_;
  std::string remoteErr_;
  std::atomic<bool> remoteOn_{false};

  mutable std::mutex threadsMu_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<bool> ended;  // set, under threadsMu_, as its last step
  };
  std::vector<Worker> threads_;
  size_t running_ = 0;
};

// Builds and starts the application: opens the library at cfg's "library"
// folder, creates the hub, the image cache with the dust-mask cache and the
// job list with its work queues (two ingest workers and the export runner,
// which start at once), wires library
// changes to "library" events, creates and starts the runners "backup" and
// "drive-backup" (status events "backup" and "backupDrive"), sets the pack
// hook, applies the integrity setting and starts the workers. The only
// failure is the library's: "open library %s: %w".
std::unique_ptr<App> New(const base::Context& ctx, Config cfg, Seams seams = {});

}  // namespace pelorin::server
