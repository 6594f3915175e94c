#include "imgproc/nettiles.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/memory.h"
#include "base/tasks.h"
#include "imgproc/logs.h"

namespace pelorin::imgproc {

namespace {

// A tile buffer, every float written by buildTile before it is read.
using Buffer = std::unique_ptr<float[]>;

// Tile buffers handed back after inference, reused by the next builds.
class bufferPool {
 public:
  explicit bufferPool(size_t floats) : floats_(floats) {}
  size_t Floats() const { return floats_; }
  Buffer Take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        Buffer b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    // Left unwritten (buildTile writes it all) and backed by huge pages
    // where the kernel agrees: faulting in 48 MiB in 4 KiB pages costs as
    // much as building the tile.
    Buffer b = std::make_unique_for_overwrite<float[]>(floats_);
    base::AdviseHugePages(b.get(), floats_ * sizeof(float));
    return b;
  }
  void Give(Buffer b) {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(b));
  }

 private:
  size_t floats_;
  std::mutex mu_;
  std::vector<Buffer> free_;
};

// A built tile on its way to the network.
struct job {
  int tx = 0, ty = 0;
  Buffer tile;
};

// A hand-over queue of built tiles with a bounded depth: builders wait
// while it is full, the consumer while it is empty and open.
class tileQueue {
 public:
  explicit tileQueue(size_t depth) : depth_(depth) {}
  void Push(job j) {
    std::unique_lock lock(mu_);
    space_.wait(lock, [&] { return q_.size() < depth_; });
    q_.push_back(std::move(j));
    ready_.notify_one();
  }
  std::optional<job> Pop() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return std::nullopt;
    job j = std::move(q_.front());
    q_.pop_front();
    space_.notify_one();
    return j;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    ready_.notify_all();
  }

 private:
  size_t depth_;
  std::mutex mu_;
  std::condition_variable ready_, space_;
  std::deque<job> q_;
  bool closed_ = false;
};

}  // namespace

int64_t refl(int64_t i, int64_t n) {
  const int64_t p = 2 * n;
  i %= p;
  if (i < 0) i += p;
  return i < n ? i : p - 1 - i;
}

void buildTile(const RGB& p, const TileGeometry& g, int tx, int ty, std::span<float> out) {
  const int T = g.tile;
  const size_t plane = size_t(T) * size_t(T);
  assert(out.size() == 3 * plane && p.W > 0 && p.H > 0 && p.Pix.size() == 3 * size_t(p.W) * size_t(p.H));
  std::vector<int64_t> cols(static_cast<size_t>(T)), rows(static_cast<size_t>(T));
  for (int i = 0; i < T; ++i) {
    cols[size_t(i)] = refl(int64_t{tx} - g.margin + i, p.W);
    rows[size_t(i)] = refl(int64_t{ty} - g.margin + i, p.H);
  }
  // Each channel summed in row order, one sample after the other, in
  // double: the mean does not depend on how the work is cut.
  std::array<double, 3> sum{0, 0, 0};
  for (int y = 0; y < T; ++y) {
    const float* row = p.Pix.data() + size_t(rows[size_t(y)]) * size_t(p.W) * 3;
    std::array<float*, 3> dst;
    for (size_t c = 0; c < 3; ++c) dst[c] = out.data() + c * plane + size_t(y) * size_t(T);
    for (int x = 0; x < T; ++x) {
      const float* s = row + cols[size_t(x)] * 3;
      dst[0][x] = s[0];
      dst[1][x] = s[1];
      dst[2][x] = s[2];
    }
    for (size_t c = 0; c < 3; ++c) {
      const std::span<float> line(dst[c], size_t(T));
      FlooredLog2s(line, line, kTileLog2Floor);
    }
    // Three chains of additions side by side, each in its own order.
    double s0 = sum[0], s1 = sum[1], s2 = sum[2];
    for (int x = 0; x < T; ++x) {
      s0 += dst[0][x];
      s1 += dst[1][x];
      s2 += dst[2][x];
    }
    sum = {s0, s1, s2};
  }
  for (size_t c = 0; c < 3; ++c) {
    const auto mean = static_cast<float>(sum[c] / double(plane));
    float* d = out.data() + c * plane;
    for (size_t i = 0; i < plane; ++i) d[i] -= mean;
  }
}

bool runTiles(const RGB& p, const TileRun& run,
              const std::function<void(int tx, int ty, std::span<const float> input)>& infer) {
  const TileGeometry& g = run.geometry;
  assert(g.tile > 0 && g.core > 0 && g.tile == g.core + 2 * g.margin && run.queueDepth >= 1);
  assert(p.W >= 0 && p.H >= 0 && p.Pix.size() == 3 * size_t(p.W) * size_t(p.H));
  // All origins are listed before work starts.
  std::vector<std::array<int, 2>> origins;
  for (int ty = 0; ty < p.H; ty += g.core) {
    for (int tx = 0; tx < p.W; tx += g.core) origins.push_back({tx, ty});
  }
  if (origins.empty()) return true;

  bufferPool pool(3 * size_t(g.tile) * size_t(g.tile));
  tileQueue queue(run.queueDepth);
  std::atomic<bool> stop{false};
  std::exception_ptr buildFailure;
  // The builders run under one feeder thread, which closes the queue when
  // they have all ended, however they ended.
  std::thread feeder([&] {
    try {
      base::RunTasks(origins.size(), std::max(run.builders, 1), [&](size_t i) {
        if (stop.load()) return;
        Buffer b = pool.Take();
        buildTile(p, g, origins[i][0], origins[i][1], std::span(b.get(), pool.Floats()));
        queue.Push({origins[i][0], origins[i][1], std::move(b)});
      });
    } catch (...) {
      buildFailure = std::current_exception();
    }
    queue.Close();
  });

  bool failed = false;
  std::exception_ptr internal;
  while (auto j = queue.Pop()) {
    // After a failure the queue is still drained, so that no builder stays
    // blocked on it.
    if (!failed) {
      try {
        infer(j->tx, j->ty, std::span<const float>(j->tile.get(), pool.Floats()));
      } catch (const base::Error&) {
        failed = true;
      } catch (...) {
        failed = true;
        internal = std::current_exception();
      }
      if (failed) stop.store(true);
    }
    pool.Give(std::move(j->tile));
  }
  feeder.join();
  if (internal) std::rethrow_exception(internal);
  if (buildFailure) std::rethrow_exception(buildFailure);
  return !failed;
}

}  // namespace pelorin::imgproc
