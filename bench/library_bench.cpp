// Opening a library of 500 rolls × 40 frames (20,000 frame records), side by
// side with jq reading and re-printing the same record files (`jq -c .`),
// and listing frames with a search query over that index.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/time.h"
#include "library/library.h"
#include "library/records.h"

namespace {

using namespace pelorin;

constexpr int kRolls = 500;
constexpr int kFrames = 40;

// A generated library folder, made once per run and removed at exit.
class Fixture {
 public:
  Fixture() {
    char tmpl[] = "/tmp/pelorin-library-bench-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    for (int r = 0; r < kRolls; ++r) {
      library::Roll roll;
      // The moduli keep every date valid: the day never passes 28, so it exists in any month. Roll
      // 30 gets year 2020, month 7, day 3.
      roll.created = base::Time::Date(2020 + r % 5, 1 + r % 12, 1 + r % 28, 12, 0, 0, 0);
      // Rolls 0, 7, ... 497 are the Lisbon ones, 72 of 500, so the word searched for in
      // BM_FramesQuery appears in a minority of roll names. The number keeps names distinct.
      roll.name = "Roll " + std::to_string(r) + (r % 7 == 0 ? " Lisbon" : " Porto");
      roll.id = library::RollIDBase(roll.name, roll.created);
      roll.stock = "portra400";
      roll.shot = "summer trip";
      roll.defaults = neg::Defaults(neg::StockByKey(roll.stock));
      const std::string dir = root_ + "/rolls/" + roll.id;
      // Creates the roll's own folder as a parent too; this must come before both writes, since
      // ofstream makes no directories.
      std::filesystem::create_directories(dir + "/frames");
      write(dir + "/roll.json", library::recordText(roll));
      for (int i = 1; i <= kFrames; ++i) {
        library::Frame f;
        f.index = i;
        f.rollId = roll.id;
        f.id = library::FrameID(roll.id, i);
        // Only the record mentions this 25 MB original; no such file is written, so the folder
        // holds nothing but JSON.
        f.files = {{library::OriginalName(i, 1, 1, "x.cr3"), 25000000, 0}};
        f.mode = "single";
        f.captured = roll.created;
        f.tags = {"tag" + std::to_string(i % 5)};
        f.notes = i % 3 == 0 ? "tram on the hill" : "";
        f.rating = i % 6;
        f.params = roll.defaults;
        write(dir + "/frames/" + f.id + ".json", library::recordText(f));
      }
    }
  }
  ~Fixture() {
    // With an error_code, a failed removal is reported there instead of being thrown out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::string& root() const { return root_; }

 private:
  static void write(const std::string& path, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the record is flushed before the
    // next one is made.
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string root_;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_LibraryOpen(benchmark::State& state) {
  // Builds the folder, if no earlier benchmark has, before the timed loop starts.
  const std::string root = fixture().root();
  for (auto _ : state) {
    // The library is destroyed at the end of each pass, so closing it is timed along with opening.
    auto lib = library::Library::Open(root);
    benchmark::DoNotOptimize(lib.get());
  }
  // One roll.json plus 40 frame records per roll: 500 * 41 = 20,500.
  state.counters["records"] = kRolls * (kFrames + 1);
}
BENCHMARK(BM_LibraryOpen)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The peer: jq parses and prints every record file of the same library.
void BM_JqCompactSameRecords(benchmark::State& state) {
  // At 5000 paths a run, 20,500 files take at least five jq processes, whose start-up is timed.
  const std::string cmd = "find " + fixture().root() +
                          "/rolls -name '*.json' -print0 | xargs -0 -n 5000 jq -c . > /dev/null";
  if (std::system("command -v jq >/dev/null 2>&1") != 0) {
    state.SkipWithError("jq not installed");
    return;
  }
  for (auto _ : state) {
    // The pipeline's status is that of xargs, which is non-zero when a jq run fails.
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("jq failed");
  }
  state.counters["records"] = kRolls * (kFrames + 1);
}
// Wall time is needed because the work happens in child processes.
BENCHMARK(BM_JqCompactSameRecords)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_FramesQuery(benchmark::State& state) {
  // Opened once, outside the timing. The fixture is completed first, so at exit this library is
  // destroyed before its folder is removed.
  static auto lib = library::Library::Open(fixture().root());
  for (auto _ : state) {
    auto frames = lib->Frames("", false, 1, "  Lisbon ", "");
    benchmark::DoNotOptimize(frames.data());
  }
}
BENCHMARK(BM_FramesQuery)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
