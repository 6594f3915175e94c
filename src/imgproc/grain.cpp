#include "imgproc/grain.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "base/error.h"
#include "base/tasks.h"
#include "imgproc/logs.h"

namespace pelorin::imgproc {

namespace {

constexpr double kLogFloor = 1e-6;      // natural-log floor of the curve
constexpr double kLog2Floor = 1e-4;     // log2 floor of the network input
constexpr int kMinSamples = 100;        // fewer: no curve
constexpr int kMinBandSamples = 40;     // fewer: a band borrows
constexpr float kRobust = 1.4826f / 0.98f;
constexpr size_t kTilePlane = size_t(kGrainTile) * kGrainTile;
constexpr size_t kQueueDepth = 4;
// Tiles built at once. A tile builds in a small fraction of its network run,
// so two keep the queue full; more would only hold workers of the shared
// pool blocked on a full queue while the network's layers want them.
constexpr int kBuilders = 2;

// One measuring position: the log green level and the absolute residuals of
// red, green, blue and of their mean.
struct sample {
  float lv;
  std::array<float, 4> d;
};

// (shared, red, green, blue) sigmas of a list of samples.
std::array<float, 4> sigmasOf(const std::vector<const sample*>& list) {
  const size_t m = list.size();
  std::vector<float> col(m);
  float s[4];
  for (int j = 0; j < 4; ++j) {
    for (size_t i = 0; i < m; ++i) col[i] = list[i]->d[j];
    std::nth_element(col.begin(), col.begin() + std::ptrdiff_t(m / 2), col.end());
    s[j] = col[m / 2] * kRobust;
  }
  const double sr2 = double(s[0]) * s[0], sg2 = double(s[1]) * s[1], sb2 = double(s[2]) * s[2];
  double V = 1.5 * (double(s[3]) * s[3] - (sr2 + sg2 + sb2) / 9);
  V = std::max(0.0, std::min({V, sr2, sg2, sb2}));
  return {static_cast<float>(std::sqrt(V)), static_cast<float>(std::sqrt(std::max(0.0, sr2 - V))),
          static_cast<float>(std::sqrt(std::max(0.0, sg2 - V))), static_cast<float>(std::sqrt(std::max(0.0, sb2 - V)))};
}

// A hand-over queue of built tiles with a bounded depth.
class tileQueue {
 public:
  struct tile {
    int tx, ty;
    std::vector<float> input;
  };
  void Push(tile t) {
    std::unique_lock lock(mu_);
    space_.wait(lock, [&] { return q_.size() < kQueueDepth; });
    q_.push_back(std::move(t));
    ready_.notify_one();
  }
  std::optional<tile> Pop() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return std::nullopt;
    tile t = std::move(q_.front());
    q_.pop_front();
    space_.notify_one();
    return t;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    ready_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_, space_;
  std::deque<tile> q_;
  bool closed_ = false;
};

// The network input of the tile at (tx, ty): three planes of log2 light
// read with mirrored edges, each less its own mean.
std::vector<float> buildTile(const RGB& p, int tx, int ty) {
  std::vector<int64_t> cols(kGrainTile), rows(kGrainTile);
  for (int i = 0; i < kGrainTile; ++i) {
    cols[i] = refl(int64_t{tx} - kGrainMargin + i, p.W);
    rows[i] = refl(int64_t{ty} - kGrainMargin + i, p.H);
  }
  std::vector<float> in(3 * kTilePlane);
  for (int c = 0; c < 3; ++c) {
    float* plane = in.data() + c * kTilePlane;
    double sum = 0;
    for (int y = 0; y < kGrainTile; ++y) {
      const float* row = p.Pix.data() + size_t(rows[y]) * p.W * 3 + c;
      float* dst = plane + size_t(y) * kGrainTile;
      for (int x = 0; x < kGrainTile; ++x) {
        dst[x] = static_cast<float>(std::log2(std::max(double(row[cols[x] * 3]), kLog2Floor)));
        sum += dst[x];
      }
    }
    const auto mean = static_cast<float>(sum / double(kTilePlane));
    for (size_t i = 0; i < kTilePlane; ++i) plane[i] -= mean;
  }
  return in;
}

}  // namespace

std::array<float, 4> GrainCurve::At(float x) const {
  if (!(Step > 0)) return Sig[0];
  const float a = (x - Lo) / Step - 0.5f;
  if (!(a >= 0)) return Sig[0];  // below the centre of band 0, or NaN
  if (a >= kBands - 1) return Sig[kBands - 1];
  const int b = static_cast<int>(std::floor(a));
  const float t = a - static_cast<float>(b);
  std::array<float, 4> out;
  for (int k = 0; k < 4; ++k) out[k] = Sig[b][k] * (1 - t) + Sig[b + 1][k] * t;
  return out;
}

GrainCurve GrainCurveOf(const RGB& picture, std::span<const uint8_t> mask) {
  const int W = picture.W, H = picture.H;
  if (W <= 0 || H <= 0) return {};
  const size_t n = size_t(W) * size_t(H);
  if (picture.Pix.size() != 3 * n || (!mask.empty() && mask.size() != n)) return {};

  const int g = std::max(2, static_cast<int>(std::sqrt(double(W) * double(H) / 5e5)));
  // Rows of positions y = 2, 2+g, ... measured in bands on worker threads,
  // each into its own list; the lists joined in row order give the same
  // samples in the same order as one pass would. The 5 x 5 windows of a row's
  // unmarked positions are packed (5 rows of 5 interleaved pixels each) and
  // their logarithms taken in one call.
  constexpr int kWin = 75;
  const int rows = H > 4 ? (H - 5) / g + 1 : 0;
  std::vector<std::vector<sample>> byRow(size_t(std::max(rows, 0)));
  ParallelRows(rows, [&](int r0, int r1) {
    std::vector<float> packed;
    std::vector<int> xs;
    for (int r = r0; r < r1; ++r) {
      const int y = 2 + r * g;
      packed.clear();
      xs.clear();
      for (int x = 2; x < W - 2; x += g) {
        if (!mask.empty()) {
          bool marked = false;
          for (int yy = y - 2; yy <= y + 2 && !marked; ++yy) {
            const uint8_t* row = mask.data() + size_t(yy) * W;
            for (int xx = x - 2; xx <= x + 2; ++xx) marked = marked || row[xx] != 0;
          }
          if (marked) continue;
        }
        xs.push_back(x);
        for (int yy = y - 2; yy <= y + 2; ++yy) {
          const float* from = picture.Pix.data() + (size_t(yy) * W + (x - 2)) * 3;
          packed.insert(packed.end(), from, from + 15);
        }
      }
      FlooredLogs(packed, packed, kLogFloor);
      std::vector<sample>& out = byRow[size_t(r)];
      for (size_t q = 0; q < xs.size(); ++q) {
        // ln of sample c of window pixel (i, j), j the row.
        const float* win = packed.data() + q * kWin;
        auto ln = [&](int i, int j, int c) { return win[j * 15 + i * 3 + c]; };
        sample s{};
        float w = 0;
        bool finite = true;
        // The three channels' sums side by side, each in window order.
        float S[3] = {0, 0, 0};
        for (int j = 0; j < 5; ++j) {
          for (int i = 0; i < 5; ++i) {
            for (int c = 0; c < 3; ++c) S[c] += ln(i, j, c);
          }
        }
        for (int c = 0; c < 3; ++c) {
          const float e = ln(2, 2, c) - S[c] / 25;
          s.d[c] = std::fabs(e);
          w = w + e / 3;
          finite = finite && std::isfinite(e);
        }
        s.d[3] = std::fabs(w);
        s.lv = ln(2, 2, 1);
        // A position with an infinite or NaN sample measures nothing.
        if (finite && std::isfinite(s.lv)) out.push_back(s);
      }
    }
  });
  std::vector<sample> samples;
  {
    size_t total = 0;
    for (const auto& r : byRow) total += r.size();
    samples.reserve(total);
    for (const auto& r : byRow) samples.insert(samples.end(), r.begin(), r.end());
  }
  const size_t m = samples.size();
  if (m < kMinSamples) return {};

  std::vector<float> lvs(m);
  for (size_t i = 0; i < m; ++i) lvs[i] = samples[i].lv;
  // The 1st and 99th percentile levels: the values a full sort would put
  // at those places.
  std::nth_element(lvs.begin(), lvs.begin() + std::ptrdiff_t(m / 100), lvs.end());
  const float lo = lvs[m / 100];
  std::nth_element(lvs.begin() + std::ptrdiff_t(m / 100), lvs.begin() + std::ptrdiff_t((99 * m) / 100), lvs.end());
  float hi = lvs[(99 * m) / 100];
  if (hi - lo < 0.001f) hi = lo + 0.001f;

  GrainCurve curve;
  curve.Lo = lo;
  curve.Step = (hi - lo) * 0.0625f;

  std::array<std::vector<const sample*>, GrainCurve::kBands> bands;
  std::vector<const sample*> all(m);
  for (size_t i = 0; i < m; ++i) {
    all[i] = &samples[i];
    const float t = (samples[i].lv - lo) / curve.Step;
    const int b = t < 1 ? 0 : (t >= GrainCurve::kBands - 1 ? GrainCurve::kBands - 1 : static_cast<int>(t));
    bands[b].push_back(&samples[i]);
  }
  const std::array<float, 4> global = sigmasOf(all);
  std::array<bool, GrainCurve::kBands> own{};
  for (int b = 0; b < GrainCurve::kBands; ++b) {
    if (bands[b].size() >= kMinBandSamples) {
      curve.Sig[b] = sigmasOf(bands[b]);
      own[b] = true;
    }
  }
  for (int b = 0; b < GrainCurve::kBands; ++b) {
    if (own[b]) continue;
    curve.Sig[b] = global;
    for (int d = 1; d < GrainCurve::kBands; ++d) {
      if (b - d >= 0 && own[b - d]) {
        curve.Sig[b] = curve.Sig[b - d];
        break;
      }
      if (b + d < GrainCurve::kBands && own[b + d]) {
        curve.Sig[b] = curve.Sig[b + d];
        break;
      }
    }
  }
  return curve;
}

int64_t refl(int64_t i, int64_t n) {
  const int64_t p = 2 * n;
  i %= p;
  if (i < 0) i += p;
  return i < n ? i : p - 1 - i;
}

bool GrainAIAvailable() {
  try {
    Grain();
    return true;
  } catch (const base::Error&) {
    return false;
  }
}

bool ReduceGrain(RGB& picture, double strength) {
  return reduceGrainWith(picture, strength, [] { return Grain(); });
}

bool reduceGrainWith(RGB& picture, double strength, const std::function<Model*()>& load) {
  if (!(strength > 0)) return true;
  Model* model = nullptr;
  try {
    model = load();
  } catch (const base::Error&) {
    return false;
  }
  if (model == nullptr) return false;
  const int W = picture.W, H = picture.H;
  if (W < 0 || H < 0 || picture.Pix.size() != size_t(3) * size_t(W) * size_t(H)) return false;
  if (W == 0 || H == 0) return true;
  const double s = std::min(strength, 1.0);

  std::vector<std::array<int, 2>> origins;
  for (int ty = 0; ty < H; ty += kGrainCore) {
    for (int tx = 0; tx < W; tx += kGrainCore) origins.push_back({tx, ty});
  }

  // Builders on their own threads; inference here, on the calling thread.
  tileQueue queue;
  std::atomic<bool> stop{false};
  std::exception_ptr buildFailure;
  std::thread feeder([&] {
    try {
      base::RunTasks(origins.size(), kBuilders, [&](size_t i) {
        if (stop.load()) return;
        queue.Push({origins[i][0], origins[i][1], buildTile(picture, origins[i][0], origins[i][1])});
      });
    } catch (...) {
      buildFailure = std::current_exception();
    }
    queue.Close();
  });

  std::vector<float> G(picture.Pix.size());
  bool failed = false;
  std::exception_ptr internal;
  while (auto t = queue.Pop()) {
    if (failed) continue;  // drain, so the builders can finish
    try {
      const std::vector<float> out = Infer(*model, t->input, kGrainTile, kGrainTile);
      if (out.size() < 3 * kTilePlane) throw base::Error("grain: short network output");
      for (int j = 0; j < kGrainCore && t->ty + j < H; ++j) {
        for (int c = 0; c < 3; ++c) {
          const float* src = out.data() + c * kTilePlane + size_t(j + kGrainMargin) * kGrainTile + kGrainMargin;
          for (int k = 0; k < kGrainCore && t->tx + k < W; ++k) {
            G[((size_t(t->ty) + j) * W + t->tx + k) * 3 + c] = src[k];
          }
        }
      }
    } catch (const base::Error&) {
      failed = true;
    } catch (...) {
      failed = true;
      internal = std::current_exception();
    }
    if (failed) stop.store(true);
  }
  feeder.join();
  if (internal) std::rethrow_exception(internal);
  if (buildFailure) std::rethrow_exception(buildFailure);
  if (failed) return false;

  const auto fs = static_cast<float>(s);
  ParallelRows(H, [&](int y0, int y1) {
    for (size_t i = size_t(y0) * W * 3; i < size_t(y1) * W * 3; ++i) {
      const float e = -fs * G[i];
      picture.Pix[i] = static_cast<float>(std::max(double(picture.Pix[i]), kLog2Floor) * std::pow(2.0, double(e)));
    }
  });
  return true;
}

}  // namespace pelorin::imgproc
