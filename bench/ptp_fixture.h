// ptp-fixture (the test camera on a loopback PTP-IP port) spawned by a
// benchmark, and gphoto2 downloading from it: the peer of our PTP-IP
// downloads. Benchmark code only; PTP_FIXTURE_PATH names the program.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/format.h"

// The fixture serving one generated object of `bytes` bytes (handle 1),
// for the life of the value. port is 0 when it did not start.
struct PTPFixture {
  pid_t pid = -1;
  int in = -1;
  int port = 0;
  explicit PTPFixture(size_t bytes) {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      close(toChild[1]);
      close(fromChild[0]);
      const std::string n = std::to_string(bytes);
      execl(PTP_FIXTURE_PATH, "ptp-fixture", "--bytes", n.c_str(), nullptr);
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    in = toChild[1];
    char buf[128] = {};
    size_t n = 0;
    while (n < sizeof buf - 1) {
      ssize_t k = read(fromChild[0], buf + n, 1);
      if (k <= 0 || buf[n] == '\n') break;
      n++;
    }
    close(fromChild[0]);
    const char* colon = std::strrchr(buf, ':');
    if (colon != nullptr) port = std::atoi(colon + 1);
  }
  ~PTPFixture() {
    if (in >= 0) close(in);  // the fixture ends with its standard input
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
  PTPFixture(const PTPFixture&) = delete;
  PTPFixture& operator=(const PTPFixture&) = delete;
};

// "gphoto2 --camera "PTP/IP Camera" --port ptpip:127.0.0.1:P:P --get-file 1
// --stdout": the number of bytes it wrote (gphoto2 exits 0 even when a
// download fails, so the count is the check; its pipe is part of the
// peer's cost), 0 when it could not run.
inline unsigned long long Gphoto2GetFile(int port) {
  if (access("/usr/bin/gphoto2", X_OK) != 0) return 0;
  const std::string cmd = pelorin::base::Sprintf(
      "gphoto2 --camera \"PTP/IP Camera\" --port ptpip:127.0.0.1:%d:%d --get-file 1 --stdout 2>/dev/null | wc -c",
      port, port);
  FILE* p = popen(cmd.c_str(), "r");
  unsigned long long n = 0;
  if (p == nullptr || std::fscanf(p, "%llu", &n) != 1) n = 0;
  if (p != nullptr) pclose(p);
  return n;
}
