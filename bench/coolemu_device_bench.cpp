// The emulated scanners, nothing paced.
//
// BM_ScanLine: the later boards' front end, one scan line of 4 channels x
// 16384 pixels over the built-in slide, at blur 0 and 10 pixels. The
// counter is scan lines per wall second, to be compared with the
// firmware's line rate (one line per 20,000-cycle capture, 800-1250 lines
// per emulated second at 16-25 MHz).
//
// BM_ReadLoop: a whole emulated device running the synthetic test firmware
// (testdata/h8fw) while the host side loops one command through the
// driver's own path: a READ of 8192 bytes (one line of 4096 samples from
// the board's front end). The "realtime" counter is emulated seconds per wall
// second; it should be at least 3. No outside program runs an H8 board, so
// there is no peer: `coolemu_device_bench --fixed N` runs N commands on
// each board and prints the emulated cycles, for instruction counts under
// valgrind --tool=callgrind (repeatable, unlike wall time).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "coolemu/asic40.h"
#include "coolemu/device.h"
#include "coolemu/film.h"
#include "coolemu/fw1394.h"
#include "coolemu/setup.h"
#include "coolemu/testing/rig.h"

namespace {

using namespace pelorin::coolemu;

void BM_ScanLine(benchmark::State& st) {
  auto b = testing::ASIC40Rig("LS-4000");
  b->FW = std::make_unique<FW1394>(*b);
  ASIC40& a = *b->ASIC40;
  static double blur;
  blur = double(st.range(0));
  a.Scene = [](void*, int c, double x, double y) { return SlideScene(c, x, y); };
  a.Blur = [](void*) { return blur; };
  a.FineStep = 0.75;
  a.r[0x1C0] = 3;     // four channels
  a.r[0x1C6] = 0x3F;  // 16384 pixels
  a.r[0x1C7] = 0xFF;
  a.r[0x1CA] = 0x88;
  for (int c = 0; c < 4; c++) a.r[0x468 + 8 * c + 2] = 0x10;
  for (auto _ : st) {
    a.scanLine();
    a.pending.clear();
    benchmark::DoNotOptimize(a.Lines);
  }
  st.counters["lines_per_s"] = benchmark::Counter(double(st.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScanLine)->Arg(0)->Arg(10)->Unit(benchmark::kMillisecond);

constexpr size_t KiB = 1024;

std::vector<uint8_t> firmware(const char* name, size_t size) {
  std::ifstream in(std::string(H8_PROGRAM_DIR) + "/" + name + ".bin", std::ios::binary);
  std::vector<uint8_t> code{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<uint8_t> img(size, 0xFF);
  std::copy(code.begin(), code.end(), img.begin());
  return img;
}

const char* const kBoards[] = {"LS-2000", "LS-50", "LS-5000", "LS-8000"};

std::unique_ptr<Board> board(int i) {
  switch (i) {
    case 0: return NewLS2000(firmware("coolemu_fw_ls2000", 256 * KiB));
    case 1: return NewLS50(firmware("coolemu_fw_ls50", 512 * KiB));
    case 2: return NewLS50(firmware("coolemu_fw_ls5000", 512 * KiB));
    default: return NewLS8000(firmware("coolemu_fw_ls8000", 512 * KiB));
  }
}

// A running device of board i, its host handle and one command.
struct Rig {
  std::shared_ptr<Device> dev;
  std::unique_ptr<pelorin::coolscan::Device> host;
  std::vector<uint8_t> cdb;
  std::vector<uint8_t> in;

  explicit Rig(int i) : dev(NewDevice(board(i), false)), host(dev->Host()) {
    cdb = {0x28, 0, 0, 0, 0, 0, 0, 0x20, 0x00, 0};
    in.resize(8192);
  }
  ~Rig() { host->Close(); }
  bool command() {
    auto r = host->Exec(cdb, {}, in);
    return !r.err && r.count == int(in.size());
  }
  uint64_t cycles() {
    std::lock_guard<std::mutex> lk(dev->mu);
    return dev->B->Chip->CPU.Cycles;
  }
  double clock() const { return double(dev->B->Chip->ClockHz); }
};

void BM_ReadLoop(benchmark::State& st) {
  if (!H8_TOOLCHAIN) {
    st.SkipWithError("H8 cross toolchain missing");
    return;
  }
  const int i = int(st.range(0));
  st.SetLabel(kBoards[i]);
  Rig rig(i);
  const uint64_t start = rig.cycles();
  for (auto _ : st) {
    if (!rig.command()) {
      st.SkipWithError("command failed");
      return;
    }
  }
  const double emulated = double(rig.cycles() - start) / rig.clock();
  st.counters["realtime"] = benchmark::Counter(emulated, benchmark::Counter::kIsRate);
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(rig.in.size()));
}
BENCHMARK(BM_ReadLoop)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "--fixed") == 0) {
    const int n = std::atoi(argv[2]);
    const int only = argc == 4 ? std::atoi(argv[3]) : -1;
    for (int i = 0; i < 4; i++) {
      if (only >= 0 && i != only) continue;
      Rig rig(i);
      const uint64_t start = rig.cycles();
      int ok = 0;
      for (int k = 0; k < n; k++) ok += rig.command();
      std::printf("%s: %d of %d commands, %.3f emulated s\n", kBoards[i], ok, n,
                  double(rig.cycles() - start) / rig.clock());
    }
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
