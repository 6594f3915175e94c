// Backup costs: what every state request pays for the pending count (a walk
// of the library and the plan against the manifest), against find listing
// the same files; and copying a library to a folder or a drive folder,
// against rsync -a (with --fsync for the drive, whose copies are flushed).
//
// Run with --benchmark_enable_random_interleaving=true; peers run in the
// same program on the same files.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "backup/backup.h"
#include "backup/copy.h"
#include "backup/remote.h"
#include "base/format.h"

namespace {

namespace fs = std::filesystem;
using pelorin::backup::Backup;
using pelorin::backup::Config;

// The benchmark's scratch folder, removed at exit. Kept on the heap so that
// it outlives the exit handler that removes it.
std::string scratch() {
  static const std::string* dir = [] {
    auto* t = new std::string((fs::temp_directory_path() / "pelorin-backup-bench-XXXXXX").string());
    if (::mkdtemp(t->data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(scratch(), ec);
    });
    return t;
  }();
  return *dir;
}

void writeFile(const std::string& path, size_t size, char fill) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  std::string chunk(std::min<size_t>(size, 1 << 20), fill);
  for (size_t left = size; left > 0;) {
    const size_t n = std::min(left, chunk.size());
    std::fwrite(chunk.data(), 1, n, f);
    left -= n;
  }
  std::fclose(f);
}

// 100,000 small files: 1,000 rolls of 40 originals, 40 thumbnails and 20
// records.
const std::string& smallLibrary() {
  static const std::string root = [] {
    const std::string r = scratch() + "/small";
    for (int roll = 0; roll < 1000; ++roll) {
      const std::string dir = pelorin::base::Sprintf("%s/rolls/r%04d", r, roll);
      fs::create_directories(dir + "/raw");
      fs::create_directories(dir + "/thumbs");
      fs::create_directories(dir + "/frames");
      for (int i = 0; i < 40; ++i) writeFile(pelorin::base::Sprintf("%s/raw/%03d.CR3", dir, i), 64, 'r');
      for (int i = 0; i < 40; ++i) writeFile(pelorin::base::Sprintf("%s/thumbs/%03d.jpg", dir, i), 32, 't');
      for (int i = 0; i < 20; ++i) writeFile(pelorin::base::Sprintf("%s/frames/%03d.json", dir, i), 16, 'j');
    }
    fs::create_directories(r + "/cache");
    return r;
  }();
  return root;
}

// 2 GB in 500 files of 4 MiB.
const std::string& bigLibrary() {
  static const std::string root = [] {
    const std::string r = scratch() + "/big";
    for (int i = 0; i < 500; ++i) {
      const std::string dir = pelorin::base::Sprintf("%s/rolls/r%02d/raw", r, i / 50);
      fs::create_directories(dir);
      writeFile(pelorin::base::Sprintf("%s/%03d.CR3", dir, i), 4 << 20, static_cast<char>('a' + i % 26));
    }
    return r;
  }();
  return root;
}

int shell(const std::string& cmd) { return std::system(cmd.c_str()); }

void BM_PendingWalkAndPlan(benchmark::State& state) {
  Config cfg;
  cfg.Mode = "path";
  cfg.TargetPath = scratch() + "/unused";
  Backup b(smallLibrary(), "backup", cfg);
  for (auto _ : state) benchmark::DoNotOptimize(b.Pending());
  state.counters["files"] = 100000;
}
BENCHMARK(BM_PendingWalkAndPlan)->Unit(benchmark::kMillisecond);

void BM_PendingPeerFind(benchmark::State& state) {
  const std::string cmd = "find " + smallLibrary() + " -type f -printf '%s %T@\\n' | wc -l >/dev/null";
  for (auto _ : state) benchmark::DoNotOptimize(shell(cmd));
}
BENCHMARK(BM_PendingPeerFind)->Unit(benchmark::kMillisecond);

void BM_CopyToFolder(benchmark::State& state) {
  const std::string target = scratch() + "/to-folder";
  Config cfg;
  cfg.Mode = "path";
  cfg.TargetPath = target;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(target);
    shell("sync");
    Backup b(bigLibrary(), "backup", cfg);  // no cache folder: no manifest kept
    state.ResumeTiming();
    b.Run(pelorin::base::Background());
  }
  state.SetBytesProcessed(state.iterations() * 500LL * (4 << 20));
}
BENCHMARK(BM_CopyToFolder)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_CopyToFolderPeerRsync(benchmark::State& state) {
  const std::string target = scratch() + "/to-folder-rsync";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(target);
    shell("sync");
    state.ResumeTiming();
    shell("rsync -a " + bigLibrary() + "/ " + target + "/");
  }
  state.SetBytesProcessed(state.iterations() * 500LL * (4 << 20));
}
BENCHMARK(BM_CopyToFolderPeerRsync)->Unit(benchmark::kMillisecond)->Iterations(1);

// The drive's copy: every file flushed, then its time set, as a drive run
// does (the drive rules themselves need a mounted drive).
void BM_CopyToDriveFolder(benchmark::State& state) {
  const std::string target = scratch() + "/to-drive";
  std::vector<std::pair<std::string, pelorin::backup::entry>> files;
  pelorin::backup::walk(bigLibrary(), [&](const std::string& rel, const pelorin::backup::entry& e) {
    files.emplace_back(rel, e);
  });
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(target);
    shell("sync");
    state.ResumeTiming();
    pelorin::backup::osRemote r(target, true);
    std::string made;
    for (const auto& [rel, e] : files) {
      const std::string parent = rel.substr(0, rel.rfind('/'));
      if (parent != made) {
        r.MkdirAll(parent);
        made = parent;
      }
      pelorin::backup::upload(r, bigLibrary() + "/" + rel, rel);
      const struct ::timespec ts[2] = {{e.MTime / 1000000000, e.MTime % 1000000000},
                                       {e.MTime / 1000000000, e.MTime % 1000000000}};
      ::utimensat(AT_FDCWD, (target + "/" + rel).c_str(), ts, 0);
    }
  }
  state.SetBytesProcessed(state.iterations() * 500LL * (4 << 20));
}
BENCHMARK(BM_CopyToDriveFolder)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_CopyToDriveFolderPeerRsyncFsync(benchmark::State& state) {
  const std::string target = scratch() + "/to-drive-rsync";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(target);
    shell("sync");
    state.ResumeTiming();
    shell("rsync -a --fsync " + bigLibrary() + "/ " + target + "/");
  }
  state.SetBytesProcessed(state.iterations() * 500LL * (4 << 20));
}
BENCHMARK(BM_CopyToDriveFolderPeerRsyncFsync)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
