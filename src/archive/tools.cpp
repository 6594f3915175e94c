// The JPEG XL codec: cjxl and djxl run as outside programs on files in a
// private temporary folder.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "archive/codec.h"
#include "base/file.h"
#include "base/format.h"

// Locates cjxl and djxl and runs them as functions from bytes to bytes. The encode and decode
// calls take the tool paths from findJXL, which searches once per process, and hand the data to
// runTool. That writes the input to a fresh folder, starts the tool, collects its messages through
// a pipe until it closes or time runs out, reaps the process and reads the output file. Failures
// come out as exceptions, with the tool's own messages as the text when it exits badly.
extern char** environ;

namespace pelorin::archive {

namespace {

bool isFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool isExecutable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Looks a program up on a search path as a shell would; relative folders
// (and empty entries, meaning the current folder) are skipped.
std::string lookPath(const std::string& name, const char* path) {
  // getenv gives null when PATH is not set.
  if (path == nullptr) return "";
  std::string_view rest = path;
  while (true) {
    const auto colon = rest.find(':');
    // Without another colon the position is npos, and substr then takes the whole remainder.
    // "/a:b:/c" tries /a, skips b and ends with /c.
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      const std::string candidate = std::string(dir) + "/" + name;
      if (isExecutable(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return "";
}

std::string baseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Removes the work folder with its contents on every way out.
struct TempFolder {
  std::string path;
  ~TempFolder() {
    // The error_code overload reports failure without throwing, which matters in a destructor that
    // may run while another exception is unwinding.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// A value of -1 means nothing is left to close. Code that closes the descriptor early must set it,
// or a reused number could be closed a second time.
struct FdCloser {
  int fd = -1;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Returns both paths or two empty ones. The given folder counts only if it holds both programs;
// otherwise the search path is used.
JXLTools lookupJXL(const char* jxlDir, const char* path) {
  if (jxlDir != nullptr && *jxlDir != '\0') {
    const std::string dir = jxlDir;
    if (isFile(dir + "/cjxl") && isFile(dir + "/djxl")) return {dir + "/cjxl", dir + "/djxl"};
  }
  JXLTools t{lookPath("cjxl", path), lookPath("djxl", path)};
  if (t.cjxl.empty() || t.djxl.empty()) return {};
  return t;
}

const JXLTools& findJXL() {
  static std::once_flag once;
  static JXLTools tools;
  // The result is kept even when nothing was found, so installing the tools or changing the
  // environment takes effect only after a restart.
  std::call_once(once, [] { tools = lookupJXL(std::getenv("PELORIN_JXL_DIR"), std::getenv("PATH")); });
  return tools;
}

std::string jxlEncodeJPEG(std::string_view jpeg) {
  const JXLTools& t = findJXL();
  if (t.cjxl.empty()) throw base::Error("cjxl not found");
  return runTool(t.cjxl, jpeg, ".jpg", ".jxl", {"--lossless_jpeg=1", "-e", "7", "--quiet"});
}

std::string jxlDecodeJPEG(std::string_view jxl) {
  const JXLTools& t = findJXL();
  if (t.djxl.empty()) {
    throw base::Error("this archive has JPEGs in JPEG XL: install libjxl (djxl) to restore them");
  }
  return runTool(t.djxl, jxl, ".jxl", ".jpg", {"--quiet"});
}

std::string runTool(const std::string& tool, std::string_view input, std::string_view inExt,
                    std::string_view outExt, const std::vector<std::string>& extra,
                    std::chrono::nanoseconds limit) {
  using namespace std::chrono;
  if (limit <= nanoseconds::zero()) {
    // Ten minutes, plus one for every 100 MB of input (600 ns a byte).
    limit = minutes(10) + nanoseconds(static_cast<int64_t>(input.size()) * 600);
  }
  const std::string name = baseName(tool);

  const char* tmpEnv = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmpEnv != nullptr && *tmpEnv != '\0' ? tmpEnv : "/tmp") + "/pelorin-jxl-XXXXXX";
  // mkdtemp replaces the X characters in place, so tmpl holds the real name afterwards. The folder
  // guard is created only once this has succeeded.
  if (::mkdtemp(tmpl.data()) == nullptr) throw base::PathError("mkdtemp", tmpl, errno);
  TempFolder folder{tmpl};
  const std::string inPath = folder.path + "/in" + std::string(inExt);
  const std::string outPath = folder.path + "/out" + std::string(outExt);
  base::WriteFileDirect(inPath, input, 0600, 0700);

  int fds[2];
  // Close-on-exec keeps programs started by other threads from inheriting the write end, which
  // would delay end of file here.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw base::Errorf("%s: %s", name, base::ErrnoError(errno));
  FdCloser readEnd{fds[0]};
  FdCloser writeEnd{fds[1]};

  // Standard output and error share one pipe; standard input is /dev/null;
  // no other descriptor reaches the tool. It leads a process group of its
  // own, so that a stuck run can be killed with everything it started.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  // File actions run in the order added. Closing from 3 upwards before the two dup2 calls could
  // close the pipe they copy.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t deflt;
  sigemptyset(&deflt);
  sigaddset(&deflt, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &deflt);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = {tool, inPath, outPath};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  // The pointers refer into args, which must not change until the spawn is done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, tool.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number rather than setting errno.
  if (rc != 0) throw base::Error(name + ": " + base::ErrnoError(rc).Text());
  ::close(writeEnd.fd);
  // The parent's copy had to go, because read reports end of file only when no write end is open.
  writeEnd.fd = -1;

  std::string output;
  const auto deadline = steady_clock::now() + limit;
  bool timedOut = false;
  char buf[4096];
  for (;;) {
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{readEnd.fd, POLLIN, 0};
    // Waiting at most a minute at a time keeps the value within an int for long limits.
    const int pr = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 60000)));
    if (pr < 0 && errno != EINTR) break;
    if (pr <= 0) continue;
    const ssize_t n = ::read(readEnd.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  // The negative number addresses the whole process group. Killing comes before waitpid, which
  // would otherwise block on a stuck tool.
  if (timedOut) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) throw base::Errorf("%s: timed out after %v", name, duration_cast<nanoseconds>(limit));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw base::Error(name + ": " + output);
  // The output is read before the folder guard deletes it on return.
  return base::ReadFile(outPath);
}

}  // namespace pelorin::archive
