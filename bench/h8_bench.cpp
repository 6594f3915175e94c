// Emulated cycles per wall second of the H8 chips, nothing paced, on three
// loads: a tight ALU loop (H8/3003), firmware with an ITU timer counting
// every cycle and interrupting (H8/3003), and the H8S/2633 layout with the
// TPU and the DTC active. The "realtime" counter is the factor over the
// chip's own clock (16, 20 or 25 MHz); it should be at least 3.
//
// `h8_bench --fixed N [LOAD]` instead runs each load (or only load 0, 1 or
// 2) for N slices of 20,000 steps and prints the emulated cycles, for
// instruction counts under valgrind --tool=callgrind (repeatable, unlike
// wall time).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "h8/chip.h"
#include "h8/flatbus.h"

namespace {

using pelorin::h8::Chip;
using pelorin::h8::FlatBus;

constexpr int kSlice = 20000;  // steps per Run, as the emulation thread does

// INC.B R0L; ADD.W #1,R1; MOV.L ER0,ER2; NOT.W R2; XOR.W R1,R2; SHLL.L ER2; BRA
const std::vector<uint8_t> kALULoop = {0x0A, 0x08, 0x79, 0x11, 0x00, 0x01, 0x0F, 0x82,
                                       0x17, 0x12, 0x65, 0x12, 0x10, 0x32, 0x40, 0xF0};

struct Load {
  FlatBus board;
  std::unique_ptr<Chip> chip;
};

std::unique_ptr<Load> MakeALU() {
  auto l = std::make_unique<Load>();
  l->board.Put32(0, 0x1000);
  l->board.Load(0x1000, kALULoop);
  l->chip = pelorin::h8::NewChip(&l->board);
  l->chip->Reset();
  return l;
}

std::unique_ptr<Load> MakeITU() {
  auto l = MakeALU();
  // Vector 24 (IMIA0): BCLR #0,@0xFFFF67 (IMFA); RTE.
  l->board.Put32(24 * 4, 0x2000);
  l->board.Load(0x2000, std::vector<uint8_t>{0x7F, 0x67, 0x72, 0x00, 0x56, 0x70});
  Chip& c = *l->chip;
  c.Write8(0xFFFF64, 0x20);  // CCLR 01, every cycle
  c.Write8(0xFFFF66, 0x01);  // IMIEA
  c.Write8(0xFFFF6A, 0x04);
  c.Write8(0xFFFF6B, 0x00);  // GRA 0x0400
  c.Write8(0xFFFF60, 0x01);
  c.CPU.ER[7] = 0xFFFF00;
  c.CPU.CCR = 0;
  return l;
}

std::unique_ptr<Load> MakeTPUDTC() {
  auto l = std::make_unique<Load>();
  l->board.Put32(0, 0x1000);
  l->board.Load(0x1000, kALULoop);
  l->chip = pelorin::h8::NewChipS(&l->board, pelorin::h8::H8S2633);
  Chip& c = *l->chip;
  c.Reset();
  // DTC record for vector 32 at 0xFFEC00: repeat mode, source increments,
  // 16 bytes from 0x2000 to 0xFFEE00, again and again.
  l->board.Put16(0x400 + 2 * 32, 0xEC00);
  const uint8_t rec[12] = {0x84, 0x00, 0x20, 0x00, 0x00, 0xFF, 0xEE, 0x00, 0x10, 0x10, 0x00, 0x00};
  for (int i = 0; i < 12; i++) c.Write8(0xFFEC00u + uint32_t(i), rec[i]);
  c.Write8(0xFFFE17, 0x20);  // DTCE for vector 32
  c.Write8(0xFFFF18, 0x01);
  c.Write8(0xFFFF19, 0x00);  // TGRA0 0x0100
  c.Write8(0xFFFF10, 0x20);  // CCLR 1, every cycle
  c.Write8(0xFFFF14, 0x01);  // TGIEA
  c.Write8(0xFFFEB0, 0x01);  // TSTR
  c.CPU.ER[7] = 0xFFEF00;
  c.CPU.CCR = 0;
  return l;
}

void RunLoad(benchmark::State& state, std::unique_ptr<Load> (*make)()) {
  auto l = make();
  uint64_t start = l->chip->CPU.Cycles;
  for (auto _ : state) l->chip->Run(kSlice);
  double cycles = double(l->chip->CPU.Cycles - start);
  state.counters["cycles_per_s"] = benchmark::Counter(cycles, benchmark::Counter::kIsRate);
  state.counters["realtime"] = benchmark::Counter(cycles / double(l->chip->ClockHz), benchmark::Counter::kIsRate);
}

void BM_ALULoop(benchmark::State& s) { RunLoad(s, MakeALU); }
void BM_ITUTimer(benchmark::State& s) { RunLoad(s, MakeITU); }
void BM_H8S2633TPUDTC(benchmark::State& s) { RunLoad(s, MakeTPUDTC); }
BENCHMARK(BM_ALULoop);
BENCHMARK(BM_ITUTimer);
BENCHMARK(BM_H8S2633TPUDTC);

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "--fixed") == 0) {
    int n = std::atoi(argv[2]);
    int only = argc == 4 ? std::atoi(argv[3]) : -1;
    int index = 0;
    for (auto make : {MakeALU, MakeITU, MakeTPUDTC}) {
      if (only >= 0 && index++ != only) continue;
      auto l = make();
      uint64_t start = l->chip->CPU.Cycles;
      for (int i = 0; i < n; i++) l->chip->Run(kSlice);
      std::printf("%llu\n", static_cast<unsigned long long>(l->chip->CPU.Cycles - start));
    }
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
