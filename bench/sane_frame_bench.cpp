// SANE frame reading and subnet probing, each next to a peer doing the same
// work: our client against scanimage's net backend reading one 1200 dpi,
// 16-bit colour, 150 x 150 mm frame (about 300 MB) from saned's test
// backend; portScan of a /22 against nmap. Everything runs inside a network
// namespace this program creates (lo up, a veth pair on a /22), so no packet leaves
// it; without root the benchmark is skipped.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "sane/discover.h"
#include "sane/scanner.h"

using namespace pelorin;

namespace {

std::string g_dir;
constexpr double kMM = 150, kDPI = 1200;

void ScanOurs(benchmark::State& st) {
  for (auto _ : st) {
    auto s = sane::Scanner::Open(base::Background(), "127.0.0.1", "test:0");
    auto img = s->Scan(base::Background(), static_cast<int>(kDPI), "", 0, 0, kMM, kMM, nullptr);
    benchmark::DoNotOptimize(img.Pix.data());
    st.SetBytesProcessed(st.bytes_processed() + static_cast<int64_t>(img.Pix.size() * 2));
    s->Close();
  }
}

void ScanScanimage(benchmark::State& st) {
  const std::string cmd = "SANE_CONFIG_DIR=" + g_dir +
                          " scanimage -d net:127.0.0.1:test:0 --mode Color --depth 16 --resolution 1200 -l 0 -t 0 "
                          "-x 150 -y 150 --format=pnm 2>/dev/null | wc -c";
  for (auto _ : st) {
    FILE* p = popen(cmd.c_str(), "r");
    long long n = 0;
    if (fscanf(p, "%lld", &n) != 1) n = 0;
    pclose(p);
    if (n < 1000000) st.SkipWithError("scanimage read nothing");
    st.SetBytesProcessed(st.bytes_processed() + n);
  }
}

void PortScanOurs(benchmark::State& st) {
  auto env = sane::SystemEnv();
  for (auto _ : st) benchmark::DoNotOptimize(sane::portScan(base::Background(), 6566, env));
}

void PortScanNmap(benchmark::State& st) {
  for (auto _ : st) {
    int rc = system("nmap -n -Pn -p 6566 --open 10.98.0.0/22 > /dev/null 2>&1");
    if (rc != 0) st.SkipWithError("nmap failed");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0 || access("/usr/sbin/saned", X_OK) != 0) {
    std::printf("sane_frame_bench: skipped (needs root for a network namespace, and saned)\n");
    return 0;
  }
  // unshare moves only this thread; benchmarks run on it, and the commands
  // it starts inherit the namespace.
  if (unshare(CLONE_NEWNET) != 0) {
    std::printf("sane_frame_bench: skipped (unshare: %s)\n", std::strerror(errno));
    return 0;
  }
  // A veth pair with nothing behind its far end: probes of the /22 go
  // unanswered, like a quiet home network.
  if (system("ip link set lo up && ip link add sanebench0 type veth peer name sanebench1 && "
             "ip addr add 10.98.0.1/22 dev sanebench0 && ip link set sanebench0 up") != 0) {
    std::printf("sane_frame_bench: skipped (namespace set-up failed)\n");
    return 0;
  }
  char tmpl[] = "/tmp/sane-bench-XXXXXX";
  g_dir = mkdtemp(tmpl);
  const std::string daemonDir = g_dir + "/daemon";
  std::filesystem::create_directory(daemonDir);
  std::ofstream(daemonDir + "/dll.conf") << "test\n";
  std::filesystem::copy_file("/etc/sane.d/test.conf", daemonDir + "/test.conf");
  std::ofstream(daemonDir + "/saned.conf") << "";
  std::ofstream(g_dir + "/dll.conf") << "net\n";
  std::ofstream(g_dir + "/net.conf") << "127.0.0.1\n";
  pid_t pid = fork();
  if (pid == 0) {
    setenv("SANE_CONFIG_DIR", daemonDir.c_str(), 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    execl("/usr/sbin/saned", "saned", "-l", "-e", "-b", "127.0.0.1", "-p", "6566", nullptr);
    _exit(127);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  benchmark::RegisterBenchmark("sane/frame/ours", ScanOurs)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
  benchmark::RegisterBenchmark("sane/frame/scanimage", ScanScanimage)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
  benchmark::RegisterBenchmark("sane/portscan22/ours", PortScanOurs)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
  benchmark::RegisterBenchmark("sane/portscan22/nmap", PortScanNmap)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(g_dir);
  return 0;
}
