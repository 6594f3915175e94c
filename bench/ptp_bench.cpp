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
#include "ptp_fixture.h"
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
PTPFixture& fixture() {
  static PTPFixture f(kObject);
  return f;
}

void BM_PTPIPGetObject(benchmark::State& state) {
  PTPFixture& f = fixture();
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
  PTPFixture& f = fixture();
  if (f.port == 0 || access("/usr/bin/gphoto2", X_OK) != 0) {
    state.SkipWithError("needs ptp-fixture and gphoto2");
    return;
  }
  for (auto _ : state) {
    if (Gphoto2GetFile(f.port) != kObject) state.SkipWithError("gphoto2 did not download the object");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kObject));
}
BENCHMARK(BM_Gphoto2Peer)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
