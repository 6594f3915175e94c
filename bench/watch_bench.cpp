// One look of the watch folder over a folder of 10,000 pending pictures:
// the listing, the importable-name filter and one stat per file, beside
// find doing the same listing and stats (-maxdepth 1 -type f, printing size
// and modification time) in one process. The files are created after
// watching starts and the clock stands still, so every look examines all
// of them and none becomes ready.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/format.h"
#include "server/watch.h"

namespace {

using namespace pelorin;

constexpr int kFiles = 10000;

// A scratch folder, removed when the program ends.
struct Scratch {
  std::string path;
  Scratch() {
    path = (std::filesystem::temp_directory_path() / "watch-bench-XXXXXX").string();
    if (!mkdtemp(path.data())) std::abort();
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

const std::string& folder() {
  static const Scratch dir;
  return dir.path;
}

void fill() {
  static bool done = false;
  if (done) return;
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = base::Sprintf("%s/IMG_%05d.%s", folder(), i, i % 2 ? "JPG" : "CR3");
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, "x", 1) != 1) std::abort();
    close(fd);
  }
  done = true;
}

// The real file system, blind while watching starts, so that every file
// is pending rather than seen.
class Blindfold final : public server::WatchFS {
 public:
  bool blind = true;
  bool statDir(const std::string& d) override { return server::RealWatchFS().statDir(d); }
  std::vector<std::string> regularFiles(const std::string& d) override {
    return blind ? std::vector<std::string>{} : server::RealWatchFS().regularFiles(d);
  }
  std::optional<Stat> stat(const std::string& p) override { return server::RealWatchFS().stat(p); }
  bool canOpen(const std::string& p) override { return server::RealWatchFS().canOpen(p); }
};

void BM_watchTick(benchmark::State& state) {
  fill();
  base::FakeClock clock;
  Blindfold fs;
  server::Watcher w(
      clock, fs, [](const server::WatchConfig&, const std::string&) {}, [](const server::WatchStatus&) {});
  const server::WatchConfig cfg{folder(), true, "r"};
  auto stop = w.startWatch(cfg, base::Background());
  fs.blind = false;
  w.watchTick(cfg, *stop);  // first sight: every file becomes pending
  for (auto _ : state) w.watchTick(cfg, *stop);
  state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_find(benchmark::State& state) {
  fill();
  const std::string cmd = "find " + folder() + " -maxdepth 1 -type f -printf '%s %T@\\n' > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("find failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

}  // namespace

BENCHMARK(BM_watchTick)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_find)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
