#include "imgproc/grain.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "base/cpu.h"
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

// The value a full sort of v would put at place k (k < v.size()), for
// finite values. Long lists are cut first by the top 16 bits of each
// value's order key (sign, exponent and 7 bits of mantissa): only the
// values sharing the wanted value's key are then selected among. v is
// left as it is.
float placeOf(const std::vector<float>& v, size_t k) {
  // Keys that order floats as numbers: negative ones have every bit
  // flipped, the others only the sign bit; -0 counts as 0.
  auto key = [](float f) {
    if (f == 0) f = 0.0f;
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return (b & 0x80000000u) != 0 ? ~b : b | 0x80000000u;
  };
  std::vector<float> sub;
  if (v.size() < 4096) {
    sub = v;
  } else {
    std::vector<uint32_t> count(size_t(1) << 16, 0);
    for (float f : v) ++count[key(f) >> 16];
    uint32_t bin = 0;
    for (; k >= count[bin]; ++bin) k -= count[bin];
    sub.reserve(count[bin]);
    for (float f : v) {
      if (key(f) >> 16 == bin) sub.push_back(f);
    }
  }
  std::nth_element(sub.begin(), sub.begin() + std::ptrdiff_t(k), sub.end());
  return sub[k];
}

// (shared, red, green, blue) sigmas from the medians of the red, green and
// blue residuals and of their mean.
std::array<float, 4> sigmasOf(const std::array<float, 4>& median) {
  float s[4];
  for (int j = 0; j < 4; ++j) s[j] = median[j] * kRobust;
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

GrainCurve GrainCurveOf(const RGB& picture, std::span<const uint8_t> mask) { return grainCurveOf(picture, mask, {}); }

GrainCurve grainCurveOf(const RGB& picture, std::span<const uint8_t> mask, std::span<uint8_t> nonFinite) {
  const int W = picture.W, H = picture.H;
  if (W <= 0 || H <= 0) return {};
  const int pieces = (W + kNonFinitePiece - 1) / kNonFinitePiece;
  if (nonFinite.size() != size_t(H) * size_t(pieces)) nonFinite = {};
  std::fill(nonFinite.begin(), nonFinite.end(), uint8_t{1});
  const size_t n = size_t(W) * size_t(H);
  if (picture.Pix.size() != 3 * n || (!mask.empty() && mask.size() != n)) return {};
  // Marks the pieces of rows [y0, y1) that hold an infinite or NaN sample:
  // those whose largest exponent field is all ones.
  auto markRows = [&](int y0, int y1) {
    for (int y = y0; y < y1 && !nonFinite.empty(); ++y) {
      const float* row = picture.Pix.data() + size_t(y) * W * 3;
      for (int b = 0; b < pieces; ++b) {
        const int len = 3 * (std::min(W, (b + 1) * kNonFinitePiece) - b * kNonFinitePiece);
        const float* s = row + size_t(b) * kNonFinitePiece * 3;
        uint32_t top = 0;
        for (int k = 0; k < len; ++k) {
          uint32_t bits;
          std::memcpy(&bits, s + k, 4);
          top = std::max(top, bits & 0x7f800000u);
        }
        nonFinite[size_t(y) * pieces + b] = uint8_t(top == 0x7f800000u);
      }
    }
  };

  const int g = std::max(2, static_cast<int>(std::sqrt(double(W) * double(H) / 5e5)));
  // Rows of positions y = 2, 2+g, ... measured in bands on worker threads,
  // each into its own list; the lists joined in row order give the same
  // samples in the same order as one pass would. The 5 x 5 windows of a row's
  // unmarked positions are packed sample by sample across the positions
  // (entry k = 15*j + 3*i + c of the window, pixel (i, j) channel c, of
  // position q at packed[k*count + q]) and their logarithms taken in one
  // call; each channel's sum then runs over the window in order, position by
  // position side by side.
  constexpr int kWin = 75;
  const int rows = H > 4 ? (H - 5) / g + 1 : 0;
  std::vector<std::vector<sample>> byRow(size_t(std::max(rows, 0)));
  ParallelRows(rows, [&](int r0, int r1) {
    std::vector<float> packed, sums;
    std::vector<int> xs;
    std::vector<uint8_t> near(mask.empty() ? 0 : size_t(W));
    for (int r = r0; r < r1; ++r) {
      const int y = 2 + r * g;
      // Rows r*g up to the next position row's first (the last one: to the
      // picture's end), while the window's are read anyway.
      markRows(r * g, r + 1 == rows ? H : (r + 1) * g);
      xs.clear();
      if (mask.empty()) {
        for (int x = 2; x < W - 2; x += g) xs.push_back(x);
      } else {
        // near[x]: a marked pixel in column x of the window's rows.
        const uint8_t* m = mask.data() + size_t(y - 2) * W;
        for (int x = 0; x < W; ++x) near[size_t(x)] = m[x];
        for (int yy = 1; yy < 5; ++yy) {
          const uint8_t* row = m + size_t(yy) * W;
          for (int x = 0; x < W; ++x) near[size_t(x)] |= row[x];
        }
        for (int x = 2; x < W - 2; x += g) {
          const uint8_t* c = near.data() + (x - 2);
          if ((c[0] | c[1] | c[2] | c[3] | c[4]) == 0) xs.push_back(x);
        }
      }
      const size_t count = xs.size();
      packed.resize(kWin * count);
      for (int j = 0; j < 5; ++j) {
        const float* from = picture.Pix.data() + size_t(y - 2 + j) * W * 3;
        for (int t = 0; t < 15; ++t) {
          float* to = packed.data() + size_t(15 * j + t) * count;
          for (size_t q = 0; q < count; ++q) to[q] = from[size_t(xs[q] - 2) * 3 + t];
        }
      }
      FlooredLogs(packed, packed, kLogFloor);
      // The three channels' sums, each in window order.
      sums.assign(3 * count, 0.0f);
      for (int k = 0; k < kWin; ++k) {
        float* S = sums.data() + size_t(k % 3) * count;
        const float* ln = packed.data() + size_t(k) * count;
        for (size_t q = 0; q < count; ++q) S[q] += ln[q];
      }
      std::vector<sample>& out = byRow[size_t(r)];
      for (size_t q = 0; q < count; ++q) {
        // ln of channel c of the window's centre.
        auto centre = [&](int c) { return packed[size_t(36 + c) * count + q]; };
        sample s{};
        float w = 0;
        bool finite = true;
        for (int c = 0; c < 3; ++c) {
          const float e = centre(c) - sums[size_t(c) * count + q] / 25;
          s.d[c] = std::fabs(e);
          w = w + e / 3;
          finite = finite && std::isfinite(e);
        }
        s.d[3] = std::fabs(w);
        s.lv = centre(1);
        // A position with an infinite or NaN sample measures nothing.
        if (finite && std::isfinite(s.lv)) out.push_back(s);
      }
    }
  });
  if (rows == 0) markRows(0, H);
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
  const float lo = placeOf(lvs, m / 100);
  float hi = placeOf(lvs, (99 * m) / 100);
  if (hi - lo < 0.001f) hi = lo + 0.001f;

  GrainCurve curve;
  curve.Lo = lo;
  curve.Step = (hi - lo) * 0.0625f;

  // The residuals of every sample (list 0) and of each band's (list 1 + b),
  // column by column; the medians of the 4 * 17 columns are found side by
  // side. A median is the value at the middle place, whatever the order of
  // the list.
  constexpr int kLists = GrainCurve::kBands + 1;
  std::array<std::vector<uint32_t>, GrainCurve::kBands> members;
  for (size_t i = 0; i < m; ++i) {
    const float t = (samples[i].lv - lo) / curve.Step;
    const int b = t < 1 ? 0 : (t >= GrainCurve::kBands - 1 ? GrainCurve::kBands - 1 : static_cast<int>(t));
    members[size_t(b)].push_back(uint32_t(i));
  }
  std::array<std::array<float, 4>, kLists> medians{};
  base::RunTasks(size_t(kLists) * 4, base::ProcessorCount(), [&](size_t task) {
    const size_t list = task / 4, j = task % 4;
    std::vector<float> col;
    if (list == 0) {
      col.resize(m);
      for (size_t i = 0; i < m; ++i) col[i] = samples[i].d[j];
    } else {
      const std::vector<uint32_t>& in = members[list - 1];
      if (in.size() < size_t(kMinBandSamples)) return;
      col.resize(in.size());
      for (size_t i = 0; i < in.size(); ++i) col[i] = samples[in[i]].d[j];
    }
    medians[list][j] = placeOf(col, col.size() / 2);
  });
  const std::array<float, 4> global = sigmasOf(medians[0]);
  std::array<bool, GrainCurve::kBands> own{};
  for (int b = 0; b < GrainCurve::kBands; ++b) {
    if (members[size_t(b)].size() >= size_t(kMinBandSamples)) {
      curve.Sig[b] = sigmasOf(medians[size_t(b) + 1]);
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
