// Recovery files against par2cmdline, the reference tool, in the same run:
//   Create of 1 GB at 5 % and 20 % vs "par2 create -s<S> -r<p> -n1 -t2";
//   Verify and Repair (50 bad slices) vs "par2 verify" and "par2 repair".
// The work of Create is bounded by memory bandwidth: about 2 x g x L bytes
// move through the recovery buffers (g recovery slices, L file bytes).
// PELORIN_BENCH_MB sets the file size in MB (default 1000).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "par2/par2.h"
#include "workdir.h"

namespace {

namespace fs = std::filesystem;
using pelorin::par2::Create;
using pelorin::par2::Open;

int64_t fileBytes() {
  const char* mb = std::getenv("PELORIN_BENCH_MB");
  return (mb != nullptr ? std::atoll(mb) : 1000) * 1000 * 1000;
}

const std::string& workDir() { return pelorin::bench::workDir("pelorin-par2-bench"); }

// The protected file: pseudo-random bytes (xorshift), written once.
const std::string& dataFile() {
  static const std::string path = [] {
    const std::string p = workDir() + "/roll.tar";
    std::ofstream f(p, std::ios::binary);
    uint64_t x = 88172645463325252ull;
    std::string block(1 << 20, '\0');
    for (int64_t left = fileBytes(); left > 0; left -= static_cast<int64_t>(block.size())) {
      for (size_t i = 0; i < block.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(block.data() + i, &x, 8);
      }
      f.write(block.data(), static_cast<std::streamsize>(std::min<int64_t>(left, static_cast<int64_t>(block.size()))));
    }
    return p;
  }();
  return path;
}

int64_t sliceSize(int64_t L) {
  int64_t S = (L + 999) / 1000;
  S = (S + 3) / 4 * 4;
  return std::max<int64_t>(S, 4096);
}

void run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
}

void BM_Create(benchmark::State& state) {
  const double share = static_cast<double>(state.range(0)) / 100;
  const std::string in = dataFile();
  for (auto _ : state) Create(in, in + ".par2", nullptr, share);
  const int64_t L = fileBytes();
  const int64_t g = pelorin::par2::RecoveryCount((L + sliceSize(L) - 1) / sliceSize(L), share);
  state.SetBytesProcessed(state.iterations() * L);
  state.counters["moved_GB"] = 2.0 * static_cast<double>(g) * static_cast<double>(L) / 1e9;
}

// par2cmdline's files are "peer.par2" and "peer.vol*.par2" beside the file.
void removePeerFiles() {
  for (const auto& e : fs::directory_iterator(workDir())) {
    if (e.path().filename().string().rfind("peer", 0) == 0) fs::remove(e.path());
  }
}

std::string peerCreate(int percent) {
  return "cd " + workDir() + " && par2 create -q -q -s" + std::to_string(sliceSize(fileBytes())) + " -r" +
         std::to_string(percent) + " -n1 -t2 peer.par2 roll.tar >/dev/null";
}

void BM_Create_par2cmdline(benchmark::State& state) {
  dataFile();
  for (auto _ : state) {
    state.PauseTiming();
    removePeerFiles();
    state.ResumeTiming();
    run(peerCreate(static_cast<int>(state.range(0))));
  }
  state.SetBytesProcessed(state.iterations() * fileBytes());
}

// Recovery files for Verify and Repair: ours beside the file, par2cmdline's
// in the peer folder, both at 5 %.
void prepareVerify() {
  static bool done = false;
  if (done) return;
  done = true;
  const std::string in = dataFile();
  Create(in, in + ".par2", nullptr, 0.05);
  removePeerFiles();
  run(peerCreate(5));
}

void BM_Verify(benchmark::State& state) {
  prepareVerify();
  const std::string in = dataFile();
  const auto set = Open(in + ".par2");
  for (auto _ : state) benchmark::DoNotOptimize(set.Verify(in));
  state.SetBytesProcessed(state.iterations() * fileBytes());
}

void BM_Verify_par2cmdline(benchmark::State& state) {
  prepareVerify();
  for (auto _ : state) run("par2 verify -q -q " + workDir() + "/peer.par2 >/dev/null");
  state.SetBytesProcessed(state.iterations() * fileBytes());
}

// A copy of the file with one byte changed in each of 50 slices.
std::string damagedCopy() {
  const std::string in = dataFile();
  const std::string out = workDir() + "/damaged.tar";
  fs::copy_file(in, out, fs::copy_options::overwrite_existing);
  std::fstream f(out, std::ios::binary | std::ios::in | std::ios::out);
  const int64_t S = sliceSize(fileBytes());
  for (int k = 0; k < 50; ++k) {
    f.seekp(static_cast<std::streamoff>((k * 19 % 1000) * S + 7));
    f.put('\x5a');
  }
  return out;
}

void BM_Repair50(benchmark::State& state) {
  prepareVerify();
  const auto set = Open(dataFile() + ".par2");
  for (auto _ : state) {
    state.PauseTiming();
    const std::string bad = damagedCopy();
    state.ResumeTiming();
    // The set names roll.tar; Repair works on any path.
    benchmark::DoNotOptimize(set.Repair(bad));
  }
  state.SetBytesProcessed(state.iterations() * fileBytes());
}

void BM_Repair50_par2cmdline(benchmark::State& state) {
  prepareVerify();
  const std::string target = workDir() + "/roll.tar";
  for (auto _ : state) {
    state.PauseTiming();
    const std::string bad = damagedCopy();
    const std::string backup = target + ".orig";
    fs::rename(target, backup);
    fs::rename(bad, target);
    state.ResumeTiming();
    run("par2 repair -q -q " + workDir() + "/peer.par2 >/dev/null");
    state.PauseTiming();
    fs::remove(target + ".1");
    fs::remove(target);
    fs::rename(backup, target);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * fileBytes());
}

BENCHMARK(BM_Create)->Arg(5)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Create_par2cmdline)->Arg(5)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Verify)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Verify_par2cmdline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Repair50)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Repair50_par2cmdline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
