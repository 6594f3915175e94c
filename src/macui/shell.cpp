/*
 * Holds the process-wide state of the desktop shell and joins it to the tray module and to child
 * processes. Run stores the menu in the registry, loads the module, writes the icon and then
 * blocks inside the module's loop; a click comes back through onSelect to MenuSelected, which
 * starts the action on a fresh thread. The mode and the module's entry points are each set under a
 * once flag and read without a lock, so Decide must come before the mode is read. Alert is built
 * from LookPath, HaveDisplay and StartProcess.
 */
#include "macui/shell.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/error.h"
#include "base/file.h"
#include "base/log.h"
#include "macui/tray/tray_module.h"

extern char** environ;

namespace pelorin::macui {
namespace {

const unsigned char kIcon[] = {
#include "macui/icon_png.inc"
};

std::once_flag decideOnce;
std::string bundlePath;
bool desktop = false;

// The registry of the running shell, read by the module's callbacks.
std::mutex registryMu;
// Guarded by registryMu, like the two callbacks below; an item's position here is its menu tag.
std::vector<MenuItem> registryItems;
std::function<void()> registryReopen;
std::function<void()> registryQuit;

struct Tray {
  void* handle = nullptr;
  pelorin_tray_run_fn run = nullptr;
  pelorin_tray_stop_fn stop = nullptr;
  std::string why;
};
std::once_flag trayOnce;
Tray tray;

std::string exeDir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  // readlink adds no terminator, so the length comes from n. "/opt/app/bin" then yields
  // "/opt/app".
  std::string p(buf, static_cast<size_t>(n));
  return p.substr(0, p.rfind('/'));
}

void loadTray() {
  std::string path = exeDir() + "/libpelorin_tray.so";
  // RTLD_NOW makes an unresolved function fail here, where the reason can be kept, and not at a
  // later call.
  tray.handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (tray.handle == nullptr) {
    const char* e = ::dlerror();
    tray.why = e != nullptr ? e : path + ": cannot be loaded";
    return;
  }
  tray.run = reinterpret_cast<pelorin_tray_run_fn>(::dlsym(tray.handle, "pelorin_tray_run"));
  tray.stop = reinterpret_cast<pelorin_tray_stop_fn>(::dlsym(tray.handle, "pelorin_tray_stop"));
  // Both pointers are cleared together, so LoadTray's test of run alone also vouches for stop.
  if (tray.run == nullptr || tray.stop == nullptr) {
    tray.why = path + ": entry points missing";
    tray.run = nullptr;
    tray.stop = nullptr;
  }
}

void onSelect(int tag) { MenuSelected(tag); }

bool nonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

}  // namespace

Mode DecideFrom(const char* appimage, const char* desktopFlag) {
  Mode m;
  struct stat st{};
  if (appimage != nullptr && *appimage != '\0' && ::stat(appimage, &st) == 0 && S_ISREG(st.st_mode))
    m.bundlePath = appimage;
  // A missing AppImage with the flag "1" still gives desktop mode, with an empty bundlePath.
  m.desktop = !m.bundlePath.empty() || (desktopFlag != nullptr && std::string_view(desktopFlag) == "1");
  return m;
}

void Decide() {
  std::call_once(decideOnce, [] {
    Mode m = DecideFrom(std::getenv("APPIMAGE"), std::getenv("PELORIN_DESKTOP"));
    bundlePath = m.bundlePath;
    desktop = m.desktop;
  });
}

const std::string& BundlePath() { return bundlePath; }
bool DesktopMode() { return desktop; }

bool HaveDisplay() { return nonEmptyEnv("DISPLAY") || nonEmptyEnv("WAYLAND_DISPLAY"); }

bool LoadTray(std::string* why) {
  std::call_once(trayOnce, loadTray);
  if (why != nullptr) *why = tray.why;
  return tray.run != nullptr;
}

std::span<const unsigned char> IconPNG() { return {kIcon, sizeof kIcon}; }

std::string WriteIcon() {
  std::string dir;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    dir = std::string(runtime) + "/pelorin-ai";
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw base::PathError("mkdir", dir, errno);
    struct stat st{};
    // The folder must be ours and private: another user's folder of that
    // name would let them swap the picture.
    if (::lstat(dir.c_str(), &st) != 0) throw base::PathError("lstat", dir, errno);
    // lstat does not follow a symbolic link, so a link of this name fails the directory test even
    // when it points to a folder of ours.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) throw base::PathError("open", dir, EPERM);
    if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) throw base::PathError("chmod", dir, errno);
  } else {
    std::string tmpl = "/tmp/pelorin-ai-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw base::PathError("mkdtemp", tmpl, errno);
    dir = tmpl;
  }
  std::string path = dir + "/pelorin-tray.png";
  std::string_view want(reinterpret_cast<const char*>(kIcon), sizeof kIcon);
  bool same = false;
  try {
    // A file that is missing or cannot be read throws, which leaves same false and leads to a
    // write.
    same = base::ReadFile(path) == want;
  } catch (const base::Error&) {
  }
  if (!same) base::WriteFileAtomic(path, want, 0600);
  return path;
}

bool Run(std::string_view title, std::function<void()> reopen, std::function<void()> quit,
         std::vector<MenuItem> items) {
  std::vector<std::string> labels;
  // The labels are copied before items is moved into the registry, and they must outlive the
  // blocking call to tray.run.
  for (const auto& it : items) labels.push_back(it.Label);
  {
    std::lock_guard<std::mutex> lock(registryMu);
    registryItems = std::move(items);
    registryReopen = std::move(reopen);
    registryQuit = std::move(quit);
  }
  if (!LoadTray()) return false;
  std::string icon;
  try {
    icon = WriteIcon();
  } catch (const base::Error& e) {
    base::Logf("status icon: %v", e);
    return false;
  }
  // Pointers are taken only once labels has stopped growing, since growth may move the strings.
  // The title is copied because a string_view need not end in a null byte.
  std::vector<const char*> ptrs;
  for (const auto& l : labels) ptrs.push_back(l.c_str());
  std::string t(title);
  return tray.run(icon.c_str(), t.c_str(), ptrs.data(), static_cast<int>(ptrs.size()), onSelect) == 0;
}

void Stop() {
  if (LoadTray()) tray.stop();
}

bool MenuSelected(int index) {
  std::function<void()> action;
  {
    std::lock_guard<std::mutex> lock(registryMu);
    if (index == -1) {
      action = registryQuit;
    } else if (index >= 0 && static_cast<size_t>(index) < registryItems.size()) {
      // The action is copied under the lock and started after it is released, so an action may
      // itself call MenuSelected or Run without deadlock.
      action = registryItems[static_cast<size_t>(index)].Action;
    }
  }
  if (!action) return false;
  // The thread owns its copy of the action, so replacing the registry cannot pull it away. An
  // exception leaving the thread would end the process, hence the catch.
  std::thread([action = std::move(action)] {
    try {
      action();
    } catch (const std::exception& e) {
      base::internalError(e);
    }
  }).detach();
  return true;
}

std::string LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  std::string_view rest(path);
  for (;;) {
    size_t colon = rest.find(':');
    // An empty PATH element means the current folder: with "/a::/b" and the name "x" the
    // candidates are "/a/x", "./x" and "/b/x".
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + name;
    struct stat st{};
    // Folders usually pass the X_OK test too, so the regular-file test is needed to keep them out.
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0) return cand;
    if (colon == std::string_view::npos) return {};
    rest.remove_prefix(colon + 1);
  }
}

int StartProcess(const std::string& path, const std::vector<std::string>& args, bool newSession,
                 bool nullStdin) {
  // posix_spawn takes non-const char pointers, so argv points into this copy, which must live
  // until the call is done.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t fa;
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_init(&fa);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // A signal the parent ignores would stay ignored across exec; listing it here resets it in the
  // child.
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, s);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (newSession) flags |= POSIX_SPAWN_SETSID;
  ::posix_spawnattr_setflags(&attr, flags);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  if (nullStdin) ::posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  // posix_spawn does not search PATH and returns its error number directly, so rc is tested and
  // errno is not.
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&fa);
  ::posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

bool Alert(const std::string& title, const std::string& message) {
  std::string zenity = LookPath("zenity");
  if (zenity.empty() || !HaveDisplay()) return false;
  int pid = StartProcess(zenity, {"zenity", "--error", "--no-markup", "--title", title, "--text", message},
                         false, true);
  if (pid < 0) return false;
  int status;
  // A signal may interrupt the wait before the child has ended, so only EINTR repeats it.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

}  // namespace pelorin::macui
