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
#include <span>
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
#include "imgproc/image.h"
#include "imgproc/measure.h"
#include "library/library.h"
#include "server/cache.h"
#include "server/config.h"
#include "server/dustcache.h"
#include "server/export.h"
#include "server/hub.h"
#include "server/jobs.h"
#include "server/scanner.h"
#include "server/live.h"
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

namespace pelorin::coolscan {
class Device;
}

namespace pelorin::mcp {
class Server;
}

namespace pelorin::server {

struct ScannerDrivers;
struct LensOptions;  // lensapi.h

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

// The camera drivers' entry points as the camera link reaches them. Empty
// members take the camera package's functions (camera.h); tests put fakes
// in their place. Each connect function throws base::Error, ErrNoCamera
// (possibly wrapped) when no camera of its maker is present.
struct CameraDrivers {
  std::function<std::shared_ptr<camera::Camera>(const std::string& spec, const camera::EOSOptions& opts)> ConnectEOS;
  std::function<std::shared_ptr<camera::Camera>(const std::string& spec)> ConnectSony;
  std::function<std::shared_ptr<camera::Camera>(const std::string& spec)> ConnectNikon;
  std::function<std::shared_ptr<camera::Camera>(const std::string& spec)> ConnectFuji;
  std::function<std::shared_ptr<camera::Camera>()> NewSim;
  std::function<std::vector<camera::USBDevice>()> ListUSB;
};

// What one capture gave (CaptureFrame): on success the new frame, the
// warning text (may be empty) and status 0; on failure the HTTP status to
// answer with (400, 409, 500 or 502) and the error text.
struct CaptureOutcome {
  library::Frame frame;
  std::string warning;
  int status = 0;
  std::string error;
};

// The live-view state under liveMu: how many live requests and streams are
// open, the focus region, the focus peak and the last measurement (whose
// roi and focusPeak are replaced by the two fields here when read).
struct LiveState {
  int viewers = 0;
  imgproc::Rect roi;  // the zero rectangle: the whole picture
  double peak = 0;
  LiveInfo info;
};

// The film detectors the live analyser runs on each live picture; empty
// members take imgproc's (measure.h). A seam for tests.
struct LiveDetectors {
  std::function<imgproc::AngleResult(const imgproc::RGB&, double maxAngle)> angle;
  std::function<double(const imgproc::RGB&, const imgproc::Rect&)> focus;
  std::function<imgproc::BaseColor(const imgproc::RGB&, bool colour)> base;
  std::function<imgproc::FrameResult(const imgproc::RGB&, const imgproc::BaseColor&)> frame;
};

// A mutex that knows which thread holds it, so that tests can tell that no
// camera call runs under the camera link's lock.
class OwnedMutex {
 public:
  void lock() {
    mu_.lock();
    owner_.store(std::this_thread::get_id());
  }
  void unlock() {
    owner_.store(std::thread::id());
    mu_.unlock();
  }
  bool heldByMe() const { return owner_.load() == std::this_thread::get_id(); }

 private:
  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};
};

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
  // A camera connected from the start (tests).
  std::shared_ptr<camera::Camera> camera;
  // The live analyser's detectors.
  LiveDetectors detectors;
  // Hands-free capture's shot instead of CaptureFrame (tests).
  std::function<CaptureOutcome(const base::Context&, const std::string&, const camera::CaptureRequest&)> autoShot;
  // The camera drivers' connect functions and device list.
  CameraDrivers drivers;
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
  // The scanner drivers and the emulator's board factory (tests); empty
  // members take the real ones (scanner_drivers.h).
  std::shared_ptr<ScannerDrivers> scanner;
  // The lens database's address, CA and focal estimator (tests);
  // LensOptions::Build() when null.
  std::shared_ptr<const LensOptions> lens;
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

  // ----- Camera link (camlink.cpp) -----
  //
  // No camera operation runs under camMu, and cfgMu is released before
  // camMu is taken.

  // The connected camera, or null. Read under camMu.
  std::shared_ptr<camera::Camera> Camera();
  // The connected camera's status; with none, "connected" false, "battery"
  // -1, "error" the last connection error and every other field empty.
  camera::Status cameraStatus();
  // Takes the camera out (spec "none"), closes it and sends "camera".
  void Disconnect();
  // Disconnects, makes spec the spec in force and opens a camera by it
  // (tryConnect). Throws the connection failure.
  void Connect(const std::string& spec);
  // Opens a camera by spec: "none" nothing; "sim" the simulator; "auto" or
  // "" as "usb"; "sony…", "nikon…", "fuji…" that driver with the rest after
  // the word; anything else the Canon driver with the whole spec, falling
  // back to Sony, Nikon and Fujifilm while each reports ErrNoCamera (never
  // for "ip:"). A failure is recorded for the status (empty for
  // ErrNoCamera) and thrown. A new camera is kept only when no camera is
  // connected and spec is still the spec in force; else it is closed.
  void tryConnect(const std::string& spec);
  // One pass of the "camera" worker: reconnects by the spec in force when
  // it allows, drops a camera that reports itself lost.
  void cameraWatcher();
  // One pass of the "status" worker: sends "camera" when a page listens and
  // the status differs from the one it sent last.
  void statusPusher();
  // Sets wantLive under camMu: live view is switched on again after a
  // reconnect while it is set.
  void setWantLive(bool on);
  // Whether the calling thread holds camMu (tests).
  bool camLockHeld() const { return camMu.heldByMe(); }
  // The USB devices that offer a still-image interface.
  std::vector<camera::USBDevice> ListUSB();

  // ----- Capture (capture.cpp) -----

  // The one capture operation: checks, in order, the camera (409 "camera
  // not connected"), the number of exposures (400), the roll (400 "choose
  // or create a roll first"); then, under the process-wide capture lock,
  // exposes, stores the frame, sends "capture" events, queues the frame
  // for ingestion and tells both backup runners. Pictures that cannot join
  // a frame are kept in <library>/unsaved-captures (keepUnsaved). ctx bounds
  // the camera's work.
  CaptureOutcome CaptureFrame(const base::Context& ctx, const std::string& rollId, const camera::CaptureRequest& req);
  // Writes files into a new folder <library>/unsaved-captures/<YYYYMMDD-
  // HHMMSS>[-n] under safe, distinct names and returns the folder. Throws
  // the first failure after trying every file.
  std::string keepUnsaved(const std::vector<camera::File>& files);

  // ----- Live view (live.cpp) -----

  // Raises (+1) or lowers (-1) the number of open live requests and streams.
  void addViewer(int delta);
  // Sets the focus region (the zero rectangle: the whole picture) and
  // clears the focus peak.
  void SetLiveROI(const imgproc::Rect& roi);
  // Clears the focus peak.
  void ResetFocusPeak();
  // A copy of the live state.
  LiveState liveState();
  // Sets the focus peak as the analyser would (tests).
  void setFocusPeak(double peak);
  // The last measurement with the focus region and peak in force.
  LiveInfo liveInfo();

  // ----- Scanner session (scanner.cpp, scannerapi.cpp) -----

  // The session (scanner.h).
  scannerState scan;
  // The status, built under scan.mu.
  ScannerStatus scannerStatus();
  // Sends the status as the event "scanner". Never call with scan.mu held.
  void pushScanner();
  // Under scan.mu sets the frame and progress, then pushes.
  void setScanProgress(int frame, double progress);
  // Connects the spec's device (force: a user asked). Throws the failure;
  // the caller disconnects first. Serialised with every other connect.
  void scannerConnect(const std::string& spec, bool force);
  // Held around every connect path (the connect route with its disconnect,
  // the watcher, later the TWAIN source switch), so that two never open a
  // device at once. Taken before scan.op and scan.mu.
  std::mutex scanConnMu;
  // scannerConnect for a caller that holds scanConnMu.
  void scannerConnectLocked(const std::string& spec, bool force);
  // Closes whatever is connected and cancels a running operation.
  void scannerDisconnect();
  // Forgets and closes a Coolscan whose link is lost (when it is still the
  // session's) and pushes.
  void scannerDrop(const std::shared_ptr<CoolscanUnit>& s, const base::Error& err);
  // One pass of the scanner watcher (the worker "scanner").
  void scannerWatch();
  // A Coolscan operation: the context is cancelled by the cancel route and
  // by a disconnect. Its failure is an error it throws.
  using ScannerOpFn = std::function<void(const base::Context& ctx, CoolscanUnit& s)>;
  // Starts the operation on a thread of its own and returns; throws the
  // refusal ("scanner busy (%s)", "no scanner connected", ...).
  void scannerOp(const std::string& name, ScannerOpFn fn);
  // The attachable scanners (Coolscans, Epsons, SANE devices at saneAddr)
  // and the SANE listing's error text.
  std::pair<std::vector<ScannerDevice>, std::string> scannerDevices(const base::Context& ctx,
                                                                    const std::string& saneAddr);
  // Puts the saved profile of the Epson's model and holder into effect
  // (offset and focus), or clears them. spec decides the "sim:" prefix.
  // Takes cfgMu.
  void applyEpsonProfile(epson::Scanner& s, const std::string& spec);
  const ScannerDrivers& scannerDrivers() const { return *scanDrivers_; }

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

  // ----- Property learning (learn.cpp) -----

  // The connected camera as a PropLearner; throws "camera not connected"
  // or "this camera doesn't expose vendor properties".
  std::shared_ptr<camera::PropLearner> learner();
  // Step a: kind "shutter" or "highres" (else "unknown property kind
  // %q"); snapshots the camera's vendor properties.
  void LearnStart(const std::string& kind);
  // Step b: the changed properties as candidates; saves the picked, only
  // or default one into "eos" and hands the options to the camera. Throws
  // "do step 1 first", the learner's errors, or the configuration save's
  // error (the camera then has the options already).
  LearnResult LearnFinish(const std::string& kind, const std::string& pick);
  // ----- Hands-free capture (autocapture.cpp) -----

  // (Re)starts hands-free capture for the roll, repeating req. Throws
  // "choose or create a roll first" or "start live view first"; sends
  // "autocapture".
  void StartAuto(const std::string& rollId, const camera::CaptureRequest& req);
  // Stops it (a shot under way keeps "capturing" until it ends); a
  // non-empty message replaces the state's. Sends "autocapture".
  void StopAuto(const std::string& message);
  AutoState autoState();
  // Feeds one measured live picture to hands-free capture (the live
  // analyser's thread); starts autoShoot on a thread of its own when the
  // countdown ends.
  void autoFeed(const imgproc::RGB& picture, const LiveInfo& info);
  // One hands-free shot (CaptureFrame within 300 s of the root context);
  // applies its outcome only while run gen is current, always sends
  // "autocapture".
  void autoShoot(const std::string& rollId, const std::vector<float>& sig, const camera::CaptureRequest& req,
                 uint64_t gen);
  // ----- Auto exposure (autoexpose.cpp) -----

  // Sets the shutter speed from live-view highlights: at most eight passes
  // of wait 450 ms, fresh frame, measure, change. Throws "camera not
  // connected", "live frame: ...", the decoder's or camera's errors and
  // "camera reports no shutter speeds (is the mode dial on M?)". Frame
  // waits share one 25 s deadline within ctx; every wait is on the App's
  // clock.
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

  // ----- Lenses (lensapi.cpp) -----

  // The lens service's options: the seam's, else LensOptions::Build().
  LensOptions lensOptions() const;

  // Runs fn on a thread of its own that the destructor joins (fn must end
  // with the root context); threads that ended are joined at the next
  // spawn. A throw in fn is logged.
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
  // atEnd, when given, runs on the worker's thread once the loop is over.
  void startWorker(std::string_view name, base::Duration first, std::function<base::Duration()> period,
                   std::function<void()> body, std::optional<base::Context> ctx = std::nullopt,
                   std::function<void()> atEnd = nullptr);
  // The ingest steps over the library and the two caches.
  IngestSteps ingestSteps();

  // Worker bodies: the compression worker's pass (autoOffline, then
  // autoCompress) and stand-ins of later subsystems.
  void compressionPass();
  void updatePass();

  // The live analyser ("live" worker, live.cpp): one pass measures at most
  // one frame and sets live_w_.next, the wait before the next pass
  // (liveInterval): 300 ms idle, 0 after a failed wait or decode, 110 ms
  // after a published measurement.
  void livePass();
  base::Duration liveInterval();
  // Everything a pass measures from one decoded frame but seq, fps and
  // focusPeak; picture receives the linear live picture. Needs no lock.
  LiveInfo measureLive(std::span<const uint8_t> jpeg, const imgproc::JPEGImage& img, const imgproc::Rect& roi,
                       imgproc::RGBPtr& picture);
  // The worker's own state (its thread only).
  struct {
    uint64_t lastSeq = 0;
    std::optional<base::Time> lastArrival;
    double fps = 0;
    base::Duration next{};
    bool badRun = false;  // the last frame had a non-finite detector value
  } live_w_;
  LiveDetectors detectors_;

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

  mutable OwnedMutex camMu;  // guards the four fields below
  std::shared_ptr<camera::Camera> cam_;
  std::string camErr_;
  std::string camSpec_;
  bool wantLive_ = false;
  CameraDrivers drivers_;
  // Closes the connected camera when the root context ends.
  void closeCamera();
  // The bytes of the last "camera" event of statusPusher (its thread only).
  std::string lastStatus_;

  // Serialises every capture of the process (CaptureFrame only).
  std::mutex captureMu_;

  std::mutex liveMu;  // guards live_
  LiveState live_;

  // Hands-free capture, under autoMu_ (never held across a capture).
  struct AutoCapture {
    AutoState st;
    camera::CaptureRequest req;           // the request to repeat
    std::vector<float> ref;               // signature at the last shot
    std::vector<float> prev;              // signature of the previous frame
    std::optional<base::Time> stillFrom;  // when the view became steady
    std::optional<base::Time> countFrom;  // when the countdown began
    uint64_t gen = 0;                     // raised by every StartAuto
  };
  std::mutex autoMu_;
  AutoCapture auto_;

  // Property learning's step a, under learnMu_.
  std::mutex learnMu_;
  struct {
    std::string kind;
    std::optional<std::map<uint32_t, uint32_t>> a;  // none before the first step a
  } learn_;
  // The shot of hands-free capture; CaptureFrame when empty (a test seam).
  std::function<CaptureOutcome(const base::Context&, const std::string&, const camera::CaptureRequest&)> shoot_;

  // The scanner drivers (scanner_drivers.h).
  std::shared_ptr<const ScannerDrivers> scanDrivers_;

  // Pack-job table: "<kind>:<roll id>" to the job that shows it.
  std::mutex packMu_;
  std::map<std::string, std::shared_ptr<Job>> packJobs_;

  // The route table and the agent endpoint, built by Handler.
  struct Routes;
  std::shared_ptr<Routes> routes_;

  // Self-update: updMu_ guards the fields of upd_, never held with cfgMu
  // nor across a request.
  UpdateOptions updOpt_;
  std::shared_ptr<const LensOptions> lensOpt_;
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
