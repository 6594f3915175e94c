#include "cmd/pelorin/startup.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "base/version.h"
#include "http/server.h"
#include "http/static.h"
#include "http/url.h"
#include "macui/shell.h"
#include "mcp/server.h"
#include "server/app.h"
#include "server/config.h"
#include "server/guard.h"
#include "server/listen.h"

extern char** environ;

namespace pelorin::cmd {

using base::kProductName;
using base::kVersion;

namespace {

constexpr auto kBrowserDelay = std::chrono::milliseconds(300);
constexpr auto kExitDelay = std::chrono::milliseconds(300);
constexpr auto kShutdownBound = std::chrono::seconds(3);

const char kCameraHelp[] =
    "camera: auto (Canon, Sony, Nikon or Fujifilm on USB) | sim | usb:<id> | sony | nikon | fuji | ip:<host> (Canon "
    "Wi-Fi)";
const char kScannerHelp[] =
    "film scanner: auto (Nikon Coolscan LS-30/40/50/2000/4000/5000/8000/9000, else an Epson Perfection "
    "V500/V550/V600/V700/V750/V800/V850, else on Windows a film scanner's TWAIN driver) | epson (the first Epson "
    "V-series) | epson:sim:<V600|V700|V750|V800|V850> (simulated Epson) | sim | emu:<LS-2000 flash dump> (Nikon's "
    "firmware, emulated, SA-20 strip; emu:mount:<dump> slide mount; emu:xpan:<dump> / emu:690:<dump> panoramic "
    "strips, pictures from $PELORIN_PANO_DIR) | emu:ls40:<LS-40 update file>;<LS-50 flash dump> (Nikon's LS-40 "
    "firmware, emulated, slide in the MA-21; emu:ls40:strip:... SA-21 strip; emu:ls40:xpan:... / emu:ls40:690:... "
    "panoramic strips; ':' between the paths outside Windows) | emu:ls50:<LS-50 flash dump> | emu:ls5000:<LS-5000 "
    "flash dump> | emu:ls4000:<LS-4000 flash dump> (Nikon's firmware, emulated, slide) | emu:ls8000:<dump> / "
    "emu:ls9000:<dump> (emulated, 35 mm holder) | sane:<host[:port]>[|<device>] (any SANE scanner through saned; "
    "sane:sim simulated) | twain[|<data source>] (Windows: a scanner's 64-bit TWAIN driver - Plustek OpticFilm, "
    "Pacific Image PrimeFilm, Reflecta, Minolta DiMAGE Scan, Canon FS4000...; twain:sim simulated) | none";

std::string product() { return std::string(kProductName); }

// Ends the process at once with status, after what it printed has left.
[[noreturn]] void exitNow(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// Logs the message as one line, shows it as an alert in desktop mode, and
// ends the process with status 1.
[[noreturn]] void fatal(const std::string& msg) {
  base::LogLine(msg);
  if (macui::DesktopMode()) macui::Alert(product(), msg);
  exitNow(1);
}

// The signals that end the program. They are blocked in every thread from
// the start (threads inherit the mask) and taken by one sigwait thread.
sigset_t stopSignals(bool all) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  if (all) {
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
  }
  return set;
}

// Cancels with cancel on the first of the signals in set; later ones are
// taken and dropped (cancelling is idempotent).
void watchSignals(sigset_t set, base::CancelFunc cancel) {
  std::thread([set, cancel = std::move(cancel)] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) cancel();
    }
  }).detach();
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

bool fileExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Sends the log, standard output and standard error to "pelorin.log" in
// the configuration folder (desktop mode). On failure all stay as they are.
void logToFile(const std::string& configPath) {
  std::string dir = base::DirOf(configPath);
  std::string path = dir + "/pelorin.log";
  try {
    base::MkdirAll(dir, 0700);
    base::SetLogFile(path);  // folders 0700, file created 0600
  } catch (const base::Error& e) {
    base::Logf("log file: %v", e);
    return;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;  // the log itself goes to the file already
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(fd, 1);
  ::dup2(fd, 2);
  ::close(fd);
  base::SetLogOutput(2);
}

// The start-up failure for a listen address that cannot work here: where
// it came from (the -listen option or the "listen" setting of the
// configuration file) and what to do about it.
std::string listenAdvice(const base::Error& err, const base::Error& why, const Options& o) {
  if (!o.listen.empty()) {
    return base::Sprintf("%s couldn't start: %v.\n\nThe address given with -listen can't be used: %v.", product(), err,
                         why);
  }
  return base::Sprintf("%s couldn't start: %v.\n\nIts address comes from the setting \"listen\" in %s: %v. Change "
                       "that setting, or start with -listen 127.0.0.1:8642.",
                       product(), err, o.config, why);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> EnvironmentCopies(const std::vector<std::string>& env) {
  std::map<std::string, std::string, std::less<>> now;
  for (const auto& e : env) {
    size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    now.emplace(e.substr(0, eq), e.substr(eq + 1));  // the first of duplicates is the one getenv sees
  }
  std::vector<std::pair<std::string, std::string>> copies;
  for (const auto& e : env) {
    size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    std::string_view name(e.data(), eq);
    std::string value = e.substr(eq + 1);
    for (std::string_view prefix : kEarlierPrefixes) {
      if (name.substr(0, prefix.size()) != prefix) continue;
      std::string target = std::string(kPrefix) + std::string(name.substr(prefix.size()));
      auto it = now.find(target);
      if (it != now.end() && !it->second.empty()) continue;
      now[target] = value;
      copies.emplace_back(target, value);
    }
  }
  return copies;
}

void CopyEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : EnvironmentCopies(env)) ::setenv(name.c_str(), value.c_str(), 1);
}

void DefineOptions(FlagSet& fs, Options& o, const std::string& configDefault) {
  fs.String("config", &o.config, configDefault, "config file");
  fs.String("listen", &o.listen, "",
            "listen address (default from config, 127.0.0.1:8642; use 0.0.0.0:8642 for LAN access)");
  fs.String("library", &o.library, "", "library folder (overrides config)");
  fs.String("camera", &o.camera, "", kCameraHelp);
  fs.String("scanner", &o.scanner, "", kScannerHelp);
  fs.Bool("no-browser", &o.noBrowser, false, "do not open a browser");
  fs.Bool("version", &o.version, false, "print the version and exit");
}

void DefineMCPOptions(FlagSet& fs, MCPOptions& o, const std::string& configDefault) {
  fs.String("config", &o.config, configDefault, "config file (for the app's address)");
  fs.String("app", &o.app, "", "the running app's address (default from config, http://127.0.0.1:8642)");
}

std::string localURL(std::string_view listen) {
  std::string host, port;
  if (!http::SplitHostPort(listen, host, port)) return "http://" + std::string(listen);
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + port;
}

std::string interfaceURL(std::string_view bound) {
  std::string host, port;
  if (http::SplitHostPort(bound, host, port) && (host == "0.0.0.0" || host == "::"))
    return "http://localhost:" + port;
  return "http://" + std::string(bound);
}

bool running(const std::string& listen) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> c(curl_easy_init(), curl_easy_cleanup);
  if (!c) return false;
  std::string url = localURL(listen) + "/api/state";
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT_MS, 2000L);
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.get(), CURLOPT_NOPROXY, "*");  // a local probe never goes through a proxy
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, discard);
  if (curl_easy_perform(c.get()) != CURLE_OK) return false;
  long code = 0;
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &code);
  return code == 200;
}

bool openBrowser(const std::string& url) {
  std::this_thread::sleep_for(kBrowserDelay);
  if (!macui::HaveDisplay()) return false;
  std::string prog = macui::LookPath("xdg-open");
  if (prog.empty()) return false;
  int pid = macui::StartProcess(prog, {"xdg-open", url}, true, true);
  if (pid < 0) return false;
  std::thread([pid] {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

int mcpMain(const std::vector<std::string>& args) {
  // Standard output carries the protocol; only an interrupt ends the
  // bridge early, the other signals keep their default action.
  sigset_t others = stopSignals(true);
  sigdelset(&others, SIGINT);
  pthread_sigmask(SIG_UNBLOCK, &others, nullptr);

  MCPOptions o;
  FlagSet fs("mcp");
  DefineMCPOptions(fs, o, server::ConfigPath());
  std::string diag;
  auto outcome = fs.Parse(args, diag);
  if (outcome != FlagSet::Outcome::kOK) {
    std::fputs(diag.c_str(), stderr);
    return ExitStatus(outcome);
  }
  std::string app = o.app;
  if (app.empty()) app = localURL(server::LoadConfig(o.config).Listen);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  watchSignals(stopSignals(false), cancel);
  mcp::Server s;
  s.Base = app;
  s.Version = std::string(kVersion);
  try {
    s.Serve(ctx, 0, 1);
  } catch (const base::Error& e) {
    base::LogLine(e.Text());
    exitNow(1);
  }
  return 0;
}

int Main(int argc, char** argv) {
  // Before anything reads the environment or starts a thread.
  CopyEnvironment();
  macui::Decide();
  sigset_t stops = stopSignals(true);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!args.empty() && args[0] == "mcp") {
    return mcpMain(std::vector<std::string>(args.begin() + 1, args.end()));
  }

  Options o;
  FlagSet fs(argc > 0 ? argv[0] : "pelorin");
  DefineOptions(fs, o, server::ConfigPath());
  std::string diag;
  auto outcome = fs.Parse(args, diag);
  if (outcome != FlagSet::Outcome::kOK) {
    std::fputs(diag.c_str(), stderr);
    return ExitStatus(outcome);
  }
  if (o.version) {
    std::printf("%s %s\n", product().c_str(), std::string(kVersion).c_str());
    return 0;
  }
  if (macui::DesktopMode()) logToFile(o.config);
  base::Logf("%s %s starting", product(), kVersion);

  server::Config cfg = server::LoadConfig(o.config);
  if (!o.listen.empty()) cfg.Listen = o.listen;
  if (!o.library.empty()) cfg.Library = o.library;
  if (!o.scanner.empty()) cfg.ScannerSpec = o.scanner;
  if (!o.camera.empty()) cfg.CameraSpec = o.camera;
  if (!fileExists(o.config)) {
    try {
      cfg.Save();
    } catch (const base::Error&) {
      // Start-up goes on with the defaults in memory.
    }
  }

  std::unique_ptr<http::Listener> listener;
  try {
    listener = http::Listener::Listen(cfg.Listen);
  } catch (const base::Error& e) {
    if (running(cfg.Listen)) {
      if (!o.noBrowser) openBrowser(localURL(cfg.Listen));
      exitNow(0);
    }
    // An address that cannot work on this computer at all (rather than one
    // that is taken): the message names what to change, since the settings
    // page that could change it is out of reach.
    try {
      server::CheckListenUsable(cfg.Listen);
    } catch (const base::Error& bad) {
      fatal(listenAdvice(e, bad, o));
    }
    fatal(base::Sprintf("%s couldn't start: %v.\n\nAnother program may be using its address %s.", product(), e,
                        cfg.Listen));
  }

  auto [ctx, cancel] = base::WithCancel(base::Background());
  watchSignals(stops, cancel);

  std::unique_ptr<server::App> app;
  try {
    app = server::New(ctx, cfg);
  } catch (const base::Error& e) {
    fatal(base::Sprintf("%s couldn't start: %v", product(), e));
  }
  app->Quit = cancel;
  http::Handler routes = app->Handler(http::ServeStatic);
  http::ServerOptions sopt;
  sopt.headerTimeout = std::chrono::seconds(10);
  // The main listener lets other computers in only through the phone
  // remote's pairing gate, and only while the remote is on.
  auto srv = std::make_shared<http::Server>(server::lanGate(routes, app->lanPeerGate()), sopt);

  std::string url = interfaceURL(listener->Addr());
  std::string libraryDir;
  {
    std::lock_guard<std::mutex> lock(app->cfgMu);
    libraryDir = app->Cfg.Library;
  }
  std::printf("%s %s running at %s\nlibrary: %s\nconfig:  %s\n", product().c_str(), std::string(kVersion).c_str(),
              url.c_str(), libraryDir.c_str(), o.config.c_str());
  std::fflush(stdout);

  std::thread([ctx = ctx, srv] {
    ctx.Wait();
    srv->Shutdown(kShutdownBound);
  }).detach();
  if (!o.noBrowser) std::thread([url] { openBrowser(url); }).detach();

  auto serve = [srv, &listener] {
    try {
      srv->Serve(*listener);
    } catch (const base::Error& e) {
      fatal(base::Sprintf("%s stopped: %v", product(), e));
    }
  };

  bool tray = false;
  if (macui::DesktopMode()) {
    std::string why;
    if (!macui::HaveDisplay()) {
      base::LogLine("no display (DISPLAY and WAYLAND_DISPLAY unset): running without the status icon");
    } else if (!macui::LoadTray(&why)) {
      base::Logf("status icon unavailable: %s", why);
    } else {
      tray = true;
    }
  }
  if (tray) {
    std::mutex doneMu;
    std::condition_variable doneCv;
    bool served = false;
    std::thread serving([&] {
      serve();
      std::this_thread::sleep_for(kExitDelay);
      {
        std::lock_guard<std::mutex> lock(doneMu);
        served = true;
      }
      doneCv.notify_all();
      macui::Stop();
    });
    std::vector<macui::MenuItem> items = {
        {"Open " + product(), [url] { openBrowser(url); }},
        {"", nullptr},
        {"Quit " + product(), cancel},
    };
    if (!macui::Run(product(), [url] { openBrowser(url); }, cancel, std::move(items))) {
      base::LogLine("status icon unavailable: the display cannot be opened");
    }
    // The loop also ends when the display goes away: serving goes on until
    // the root context is cancelled.
    std::unique_lock<std::mutex> lock(doneMu);
    doneCv.wait(lock, [&] { return served; });
    lock.unlock();
    serving.detach();
  } else {
    serve();
  }
  std::this_thread::sleep_for(kExitDelay);
  cancel();
  exitNow(0);
}

}  // namespace pelorin::cmd
