// Camera downloads, in one run:
//   GetObject of 256 MiB through the USB transport over the loopback pipe in
//   4 MiB reads, against memcpy of the same bytes (there is no USB peer
//   here; the ratio is copies per byte, target one: the pipe's device end
//   copies each byte once into the transport's buffer);
//   GetObject of 256 MiB over PTP-IP from ptp-fixture (connect, session,
//   download, close), against gphoto2 doing the same on the same fixture
//   ("--get-file 1 --stdout", counted by wc -c: gphoto2 exits 0 even when a
//   download fails), both spawned here.
// Compare medians of interleaved repetitions:
//   ptp_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/format.h"
#include "ptp/ptpip.h"
#include "ptp/testing/responder.h"
#include "ptp/usb.h"

namespace {

using namespace pelorin;

constexpr size_t kObject = 256u << 20;

std::vector<uint8_t> pattern() {
  std::vector<uint8_t> b(kObject);
  for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
  return b;
}

void BM_USBLoopbackGetObject(benchmark::State& state) {
  ptptest::Responder r;
  const uint32_t h = r.AddObject("BIG.BIN", pattern());
  auto pipe = std::make_unique<ptptest::LoopbackPipe>(&r, 512);
  ptp::usbTransport t(std::move(pipe));
  t.Transact(ptp::kOpOpenSession, {1}, std::nullopt, false);
  for (auto _ : state) {
    ptp::Reply rep = t.Transact(ptp::kOpGetObject, {h}, std::nullopt, true);
    if (!rep.Data || rep.Data->size() != kObject) state.SkipWithError("short object");
    benchmark::DoNotOptimize(rep.Data->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kObject));
}
BENCHMARK(BM_USBLoopbackGetObject)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemcpyPeer(benchmark::State& state) {
  const std::vector<uint8_t> src = pattern();
  for (auto _ : state) {
    std::vector<uint8_t> dst(kObject);  // a fresh buffer, as a download gets
    std::memcpy(dst.data(), src.data(), kObject);
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kObject));
}
BENCHMARK(BM_MemcpyPeer)->Unit(benchmark::kMillisecond)->UseRealTime();

// ptp-fixture serving one 256 MiB object, for the life of the process.
struct Fixture {
  pid_t pid = -1;
  int in = -1;
  int port = 0;
  Fixture() {
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      close(toChild[1]);
      close(fromChild[0]);
      const std::string bytes = std::to_string(kObject);
      execl(PTP_FIXTURE_PATH, "ptp-fixture", "--bytes", bytes.c_str(), nullptr);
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
  ~Fixture() {
    if (in >= 0) close(in);  // the fixture ends with its standard input
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_PTPIPGetObject(benchmark::State& state) {
  Fixture& f = fixture();
  if (f.port == 0) {
    state.SkipWithError("ptp-fixture did not start");
    return;
  }
  for (auto _ : state) {
    auto t = ptp::DialPTPIP(base::Sprintf("127.0.0.1:%d", f.port), "Pelorin AI");
    auto s = ptp::Session::NewSession(t);
    ptp::DoResult d = s->Do(ptp::kOpGetObject, {1}, std::nullopt, true);
    if (!d.Data || d.Data->size() != kObject) state.SkipWithError("short object");
    s->Close();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kObject));
}
BENCHMARK(BM_PTPIPGetObject)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Gphoto2Peer(benchmark::State& state) {
  Fixture& f = fixture();
  if (f.port == 0 || access("/usr/bin/gphoto2", X_OK) != 0) {
    state.SkipWithError("needs ptp-fixture and gphoto2");
    return;
  }
  const std::string cmd = base::Sprintf(
      "gphoto2 --camera \"PTP/IP Camera\" --port ptpip:127.0.0.1:%d:%d --get-file 1 --stdout 2>/dev/null | wc -c",
      f.port, f.port);
  for (auto _ : state) {
    // gphoto2 exits 0 even when a download fails: count what it wrote (the
    // count's pipe is part of the peer's cost, as /dev/null is not).
    FILE* p = popen(cmd.c_str(), "r");
    unsigned long long n = 0;
    if (p == nullptr || std::fscanf(p, "%llu", &n) != 1) n = 0;
    if (p != nullptr) pclose(p);
    if (n != kObject) state.SkipWithError("gphoto2 did not download the object");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kObject));
}
BENCHMARK(BM_Gphoto2Peer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
