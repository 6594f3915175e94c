/*
 * Keeps one process-wide output descriptor behind a mutex and writes stamped lines to it.
 * SetLogFile and SetLogOutput both end in Switch, which swaps the descriptor under the same lock
 * that LogLine holds while writing, and closes the old one only if the logger opened it. Stack
 * does not touch that state: it turns the caller's backtrace into text, passing each symbol string
 * through Demangle.
 */
#include "base/log.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/error.h"
#include "base/file.h"
#include "base/time.h"

namespace pelorin::base {
namespace {

struct LogState {
  std::mutex mu;
  int fd = 2;
  bool owned = false;  // fd was opened by SetLogFile
};

LogState& State() {
  // Never destroyed, so that code running during exit can still log.
  static LogState* state = new LogState;
  return *state;
}

void Switch(int fd, bool owned) {
  LogState& s = State();
  int old = -1;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.owned) old = s.fd;
    s.fd = fd;
    s.owned = owned;
  }
  // Closed only after the swap: a writer holds the lock through its whole write, so none can still
  // be using the old descriptor.
  if (old >= 0) close(old);
}

// "2006/01/02 15:04:05 " in the local zone.
std::string Prefix() {
  const Time now = Time::Now();
  return Sprintf("%04d/%02d/%02d %02d:%02d:%02d ", now.Year(), now.Month(), now.Day(), now.Hour(),
                 now.Minute(), now.Second());
}

// "binary(_ZN3foo3barEv+0x12) [0x4005d0]" with the name demangled.
std::string Demangle(const char* frame) {
  std::string s = frame;
  const size_t open = s.find('(');
  const size_t plus = s.find('+', open == std::string::npos ? 0 : open);
  // Frames with no name between "(" and "+" stay as they are: in "app(+0x12)" open is 3 and plus
  // is 4, so there is nothing to demangle.
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return s;
  const std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  char* name = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || name == nullptr) {
    std::free(name);
    return s;
  }
  std::string out = s.substr(0, open + 1) + name + s.substr(plus);
  std::free(name);
  return out;
}

}  // namespace

void SetLogFile(const std::string& path) {
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) MkdirAll(dir.string(), 0700);
  // O_EXCL tells a file created here from one that was already there, so the chmod below touches
  // only a new file and an existing one keeps its mode.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    if (fchmod(fd, 0600) != 0) {
      const int err = errno;
      close(fd);
      throw PathError("chmod", path, err);
    }
  } else if (errno == EEXIST) {
    fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  }
  if (fd < 0) throw PathError("open", path, errno);
  Switch(fd, true);
}

void SetLogOutput(int fd) { Switch(fd, false); }

void LogLine(std::string_view text) {
  std::string line = Prefix();
  line.append(text);
  if (line.back() != '\n') line.push_back('\n');
  LogState& s = State();
  std::lock_guard<std::mutex> lock(s.mu);
  // One write normally takes the whole line; the loop only covers a short
  // write (a full pipe, a signal).
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = write(s.fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string Stack() {
  void* frames[128];
  const int n = backtrace(frames, 128);
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 1; i < n; ++i) {
    if (symbols != nullptr) {
      out += Demangle(symbols[i]);
    } else {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%p", frames[i]);
      out += buf;
    }
    out.push_back('\n');
  }
  // One free is enough: glibc returns the array and its strings as a single block.
  std::free(symbols);
  return out;
}

}  // namespace pelorin::base
