/*
 * Runs tshark as a child process on the loopback interface and turns its capture file into rows of
 * PTP-IP fields. The constructor forks the child and polls its stderr log until capturing starts;
 * Stop() interrupts it and runs a second tshark over the saved file. A positive pid_ means a child
 * still to be reaped, by Stop() or else by the destructor.
 */
#include "ptp/testing/capture.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/format.h"

namespace pelorin::ptptest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TsharkCapture::TsharkCapture(int port) : port_(port) {
  if (!fs::exists("/usr/bin/tshark")) {
    skip_ = "tshark is not installed (scripts/install-deps.sh installs it)";
    return;
  }
  if (geteuid() != 0) {
    skip_ = "capturing on lo needs root";
    return;
  }
  static int seq = 0;
  dir_ = (fs::temp_directory_path() / base::Sprintf("ptp-tshark-%d-%d", getpid(), ++seq)).string();
  fs::create_directories(dir_);
  cap_ = dir_ + "/cap.pcapng";
  const std::string errf = dir_ + "/tshark.err";
  pid_ = fork();
  if (pid_ < 0) {
    skip_ = "fork failed";
    return;
  }
  if (pid_ == 0) {
    // The redirected descriptor survives execl, so tshark's status text lands in the log that the
    // parent polls below.
    FILE* e = freopen(errf.c_str(), "w", stderr);
    (void)e;
    const std::string filter = base::Sprintf("tcp port %d", port_);
    execl("/usr/bin/tshark", "tshark", "-i", "lo", "-f", filter.c_str(), "-w", cap_.c_str(), nullptr);
    // Reached only when execl fails; _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  // tshark says "Capturing on" once it listens.
  bool ready = false;
  for (int i = 0; i < 300 && !ready; i++) {
    std::this_thread::sleep_for(50ms);
    std::ifstream f(errf);
    std::stringstream ss;
    ss << f.rdbuf();
    ready = ss.str().find("Capturing on") != std::string::npos;
    // The child has exited and is reaped here, so pid_ is cleared to keep Stop() and the
    // destructor from signalling a reused process id.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
  }
  // "Capturing on" comes a moment before the filter takes packets.
  std::this_thread::sleep_for(1s);
  if (!ready) skip_ = "tshark could not capture on lo";
}

TsharkCapture::~TsharkCapture() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

std::vector<std::vector<std::string>> TsharkCapture::Stop(std::string* raw) {
  std::vector<std::vector<std::string>> rows;
  if (pid_ <= 0) return rows;
  std::this_thread::sleep_for(500ms);  // let the capture flush
  kill(pid_, SIGINT);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  const std::string cmd = base::Sprintf(
      "tshark -r %s -d tcp.port==%d,ptpip -Y ptpip -T fields -e ptpip.pktType -e ptpip.name -e ptpip.guid "
      "-e ptpip.opcode -e ptpip.transactionID 2>&1",
      cap_, port_);
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  if (raw != nullptr) *raw = out;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ls(line);
    std::string x;
    while (std::getline(ls, x, '\t')) f.push_back(x);
    // getline yields nothing after a final tab, so a line whose last field is empty gives only 4
    // fields; padding keeps indexes 0 to 4 valid.
    f.resize(5);
    rows.push_back(std::move(f));
  }
  return rows;
}

bool IsPacketType(const std::string& field, int type) {
  return field == base::Sprintf("0x%08x", type) || field == std::to_string(type);
}

}  // namespace pelorin::ptptest
