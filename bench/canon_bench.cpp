// Canon object downloads over PTP-IP from ptp-fixture (its standard
// personality answers GetPartialObject), a 64 MiB object each time, with
// connect, session and close around it:
//   GetObjectSized in parts of 1 MiB (what the Canon driver does);
//   one GetObject of the same object (the cost of parts is the ratio);
//   gphoto2 --get-file of the same object on the same fixture (the peer).
// Compare medians of interleaved repetitions:
//   canon_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <string>

#include "base/format.h"
#include "ptp/eos.h"
#include "ptp/ptpip.h"
#include "ptp_fixture.h"

namespace {

using namespace pelorin;

constexpr size_t kObject = 64u << 20;

PTPFixture& fixture() {
  static PTPFixture f(kObject);
  return f;
}

void download(benchmark::State& state, bool parts) {
  PTPFixture& f = fixture();
  if (f.port == 0) {
    state.SkipWithError("ptp-fixture did not start");
    return;
  }
  for (auto _ : state) {
    auto t = ptp::DialPTPIP(base::Sprintf("127.0.0.1:%d", f.port), "Pelorin AI");
    ptp::EOS eos(ptp::Session::NewSession(t));
    const std::vector<uint8_t> d = parts ? eos.GetObjectSized(1, kObject) : eos.GetObject(1);
    if (d.size() != kObject) state.SkipWithError("short object");
    eos.Close();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kObject));
}

void BM_GetObjectSized(benchmark::State& state) { download(state, true); }
BENCHMARK(BM_GetObjectSized)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetObjectWhole(benchmark::State& state) { download(state, false); }
BENCHMARK(BM_GetObjectWhole)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Gphoto2Peer(benchmark::State& state) {
  PTPFixture& f = fixture();
  if (f.port == 0) {
    state.SkipWithError("needs ptp-fixture");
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
