// Roll archives against the tools a person would use instead, in the same
// run on the same synthetic roll (bench/roll_archive_roll.py: 16-bit TIFFs,
// random ".CR3" files and JPEGs):
//   WriteFiles                  vs  tar -cf - roll | zstd -T2 -19
//   Verify (decode + SHA-256)   vs  tar -xOf roll.tar | sha256sum
// Counters: MB/s of original bytes and, for the writes, the size ratio
// (archive / original) in total and per codec.
// PELORIN_BENCH_SCALE shrinks every file (default 1: 12 x 120 MB TIFF,
// 12 x 30 MB CR3, 12 x 8 MB JPEG).
// Run with --benchmark_repetitions=N --benchmark_enable_random_interleaving=true.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "archive/rollarchive.h"
#include "workdir.h"

namespace {

namespace fs = std::filesystem;
using namespace pelorin;

const std::string& work() { return bench::workDir("pelorin-roll-archive-bench"); }

int64_t dirBytes(const std::string& dir) {
  int64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) n += static_cast<int64_t>(e.file_size());
  }
  return n;
}

void run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) std::abort();
}

// The roll folder, made once.
const std::string& roll() {
  static const std::string dir = [] {
    std::string d = work() + "/roll";
    const char* s = std::getenv("PELORIN_BENCH_SCALE");
    run("/usr/bin/python3 " + std::string(PELORIN_SOURCE_DIR) + "/bench/roll_archive_roll.py " + d + " " + (s ? s : "1"));
    // The peer's plain tar for its verification.
    run("cd " + work() + " && tar -cf roll.tar roll");
    return d;
  }();
  return dir;
}

const std::string& ourArchive() {
  static const std::string a = [] {
    std::string p = work() + "/ours.pelorin.tar";
    archive::WriteFiles(roll(), "20240501-a", p, nullptr, nullptr);
    return p;
  }();
  return a;
}

void BM_WriteFiles(benchmark::State& state) {
  const int64_t bytes = dirBytes(roll());
  archive::Stats st;
  for (auto _ : state) st = archive::WriteFiles(roll(), "20240501-a", work() + "/w.pelorin.tar", nullptr, nullptr);
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["ratio"] = static_cast<double>(st.Archive) / static_cast<double>(bytes);
  for (const auto& [codec, pair] : st.ByCodec) {
    state.counters["ratio_" + codec] = static_cast<double>(pair[1]) / static_cast<double>(pair[0]);
  }
}

void BM_TarZstd19(benchmark::State& state) {
  const int64_t bytes = dirBytes(roll());
  const std::string out = work() + "/peer.tar.zst";
  for (auto _ : state) run("cd " + work() + " && tar -cf - roll | zstd -q -f -T2 -19 -o " + out);
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["ratio"] = static_cast<double>(fs::file_size(out)) / static_cast<double>(bytes);
}

void BM_Verify(benchmark::State& state) {
  const int64_t bytes = dirBytes(roll());
  const std::string a = ourArchive();
  for (auto _ : state) benchmark::DoNotOptimize(archive::Verify(a, nullptr));
  state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_TarSha256(benchmark::State& state) {
  const int64_t bytes = dirBytes(roll());
  for (auto _ : state) run("cd " + work() + " && tar -xOf roll.tar | sha256sum > /dev/null");
  state.SetBytesProcessed(state.iterations() * bytes);
}

BENCHMARK(BM_WriteFiles)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_TarZstd19)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Verify)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_TarSha256)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
