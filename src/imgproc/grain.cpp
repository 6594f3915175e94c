#include "imgproc/grain.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <memory>

#include "base/cpu.h"
#include "base/error.h"
#include "base/memory.h"
#include "base/tasks.h"
#include "imgproc/grainrows.h"
#include "imgproc/logs.h"
#include "imgproc/nettiles.h"

namespace pelorin::imgproc {

namespace {

constexpr double kLogFloor = 1e-6;      // natural-log floor of the curve
constexpr int kMinSamples = 100;        // fewer: no curve
constexpr int kMinBandSamples = 40;     // fewer: a band borrows
constexpr float kRobust = 1.4826f / 0.98f;
constexpr size_t kTilePlane = size_t(kGrainTile) * kGrainTile;
constexpr size_t kQueueDepth = 4;
// Tiles built at once. A tile builds in a small fraction of its network run,
// so two keep the queue full; more would only hold workers of the shared
// pool blocked on a full queue while the network's layers want them.
constexpr int kBuilders = 2;

constexpr int kWin = 75;  // samples of a 5 x 5 window of three channels

// Arrays of 4-byte words, n each, in one allocation left unwritten until
// used, with the advice to back it with huge pages: the grain curve's
// arrays for a 24 MP picture come to some 30 MB, and faulting them in 4 KiB
// pages costs as much as the measuring itself.
class wordArrays {
 public:
  wordArrays(size_t arrays, size_t n) : n_(n), mem_(new uint32_t[arrays * n]) {
    base::AdviseHugePages(mem_.get(), arrays * n * 4);
  }
  float* F(size_t a) { return reinterpret_cast<float*>(mem_.get() + a * n_); }
  uint32_t* U(size_t a) { return mem_.get() + a * n_; }

 private:
  size_t n_;
  std::unique_ptr<uint32_t[]> mem_;
};

// The exact residuals of the window centred on (x, y), which lies inside
// the picture: its samples k = 15*j + 3*i + c (pixel (i, j) of the window,
// channel c) floored and logged, each channel's sum taken in that order.
// False when a residual or the level is not finite (the window holds an
// infinite or NaN sample).
bool exactResiduals(const RGB& p, int x, int y, float& lv, std::array<float, 4>& d) {
  std::array<float, kWin> ln;
  for (int j = 0; j < 5; ++j) {
    const float* from = p.Pix.data() + (size_t(y - 2 + j) * p.W + size_t(x - 2)) * 3;
    std::copy_n(from, 15, ln.begin() + 15 * j);
  }
  FlooredLogs(ln, ln, kLogFloor);
  float S[3] = {0, 0, 0};
  for (int k = 0; k < kWin; ++k) S[k % 3] += ln[size_t(k)];
  float w = 0;
  bool finite = true;
  for (int c = 0; c < 3; ++c) {
    const float e = ln[size_t(36 + c)] - S[c] / 25;
    d[size_t(c)] = std::fabs(e);
    w = w + e / 3;
    finite = finite && std::isfinite(e);
  }
  d[3] = std::fabs(w);
  lv = ln[37];
  return finite && std::isfinite(lv);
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

// Long lists are cut first by the top 12 bits of each value's order key
// (sign, exponent and 3 bits of mantissa), then by the next 12 among the
// values sharing the wanted value's top bits: only the values sharing 24
// bits with it are then selected among. The counts live on the stack: a
// fresh quarter megabyte per call, as one level of 16 bits would want,
// costs more in page faults than the counting. Lists of 2^17 values or more
// are counted in pieces of at least 2^16 on worker threads, at most one per
// processor, the pieces' counts then added up.
float placeOf(std::span<const float> v, size_t k) {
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
    sub.assign(v.begin(), v.end());
  } else {
    const size_t pieces = std::clamp<size_t>(v.size() >> 16, 1, size_t(std::max(1, base::ProcessorCount())));
    auto piece = [&](size_t i) {
      const size_t a = v.size() * i / pieces, b = v.size() * (i + 1) / pieces;
      return v.subspan(a, b - a);
    };
    auto eachPiece = [&](const std::function<void(size_t)>& fn) {
      if (pieces == 1) {
        fn(0);
      } else {
        base::RunTasks(pieces, int(pieces), fn);
      }
    };
    std::mutex mu;
    std::array<uint32_t, 4096> count{};
    // Counts, by bin(key), the values of each piece for which keep(key) holds.
    auto countBy = [&](auto keep, auto bin) {
      count.fill(0);
      eachPiece([&](size_t i) {
        std::array<uint32_t, 4096> own{};
        for (float f : piece(i)) {
          const uint32_t u = key(f);
          if (keep(u)) ++own[bin(u)];
        }
        std::lock_guard lock(mu);
        for (size_t b = 0; b < own.size(); ++b) count[b] += own[b];
      });
    };
    countBy([](uint32_t) { return true; }, [](uint32_t u) { return u >> 20; });
    uint32_t top = 0;
    for (; k >= count[top]; ++top) k -= count[top];
    countBy([&](uint32_t u) { return u >> 20 == top; }, [](uint32_t u) { return (u >> 8) & 0xfffu; });
    uint32_t next = 0;
    for (; k >= count[next]; ++next) k -= count[next];
    const uint32_t prefix = top << 12 | next;
    // The values sharing the prefix, piece by piece in the pieces' order.
    std::vector<std::vector<float>> found(pieces);
    eachPiece([&](size_t i) {
      for (float f : piece(i)) {
        if (key(f) >> 8 == prefix) found[i].push_back(f);
      }
    });
    sub.reserve(count[next]);
    for (const auto& f : found) sub.insert(sub.end(), f.begin(), f.end());
  }
  std::nth_element(sub.begin(), sub.begin() + std::ptrdiff_t(k), sub.end());
  return sub[k];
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
  // Marks the pieces of rows [y0, y1) that hold an infinite or NaN sample.
  auto markRows = [&](int y0, int y1) {
    for (int y = y0; y < y1 && !nonFinite.empty(); ++y) {
      detail::MarkNonFinitePieces(picture.Pix.data() + size_t(y) * W * 3, W, kNonFinitePiece,
                                  nonFinite.data() + size_t(y) * pieces);
    }
  };

  const int g = std::max(2, static_cast<int>(std::sqrt(double(W) * double(H) / 5e5)));
  // Rows of positions y = 2, 2+g, ... measured in bands on worker threads,
  // each into its own list. The residuals of a row's unmarked positions
  // come from approximate logarithms taken along the window's rows, each
  // with a bound, and the level (the centre's green) from the exact one.
  // Windows the approximation does not cover are worked out exactly.
  const int rows = H > 4 ? (H - 5) / g + 1 : 0;
  const size_t across = W > 4 ? size_t((W - 5) / g + 1) : 0;  // positions of a row
  // Per sample: the level (exact), the four residuals and their bound, the
  // window's centre column; row r's samples lie in the slots from r*across
  // on, as many as it found (its row is y = 2 + r*g). Then, band by band,
  // the four residuals and the slot they come from. Each worker writes the
  // slots and places of its own rows first, so the pages are first touched
  // by the threads that fill them.
  enum : size_t { kLv, kD0, kBound = kD0 + 4, kX, kCol0, kSampleAt = kCol0 + 4, kArrays };
  wordArrays arr(kArrays, std::max<size_t>(size_t(std::max(rows, 0)) * across, 1));
  std::vector<size_t> found(size_t(std::max(rows, 0)), 0);
  ParallelRows(rows, [&](int r0, int r1) {
    std::vector<float> centre, approx;
    std::vector<uint8_t> wide;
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
        // near[x]: a marked pixel in column x of the window's rows, 8
        // columns at a time.
        const size_t w = size_t(W);
        const uint8_t* m = mask.data() + (size_t(y) - 2) * w;
        uint8_t* const nr = near.data();
        std::memcpy(nr, m, w);
        for (size_t yy = 1; yy < 5; ++yy) {
          const uint8_t* row = m + yy * w;
          size_t x = 0;
          for (; x + 8 <= w; x += 8) {
            uint64_t a, b;
            std::memcpy(&a, nr + x, 8);
            std::memcpy(&b, row + x, 8);
            a |= b;
            std::memcpy(nr + x, &a, 8);
          }
          for (; x < w; ++x) nr[x] |= row[x];
        }
        for (int x = 2; x < W - 2; x += g) {
          const uint8_t* c = near.data() + (x - 2);
          if ((c[0] | c[1] | c[2] | c[3] | c[4]) == 0) xs.push_back(x);
        }
      }
      const size_t count = xs.size();
      if (count == 0) continue;
      const size_t stride = detail::ResidualStride(count);
      const size_t at = size_t(r) * across;
      float* const lv = arr.F(kLv) + at;
      centre.resize(count);
      for (size_t q = 0; q < count; ++q) centre[q] = picture.Pix[(size_t(y) * W + size_t(xs[q])) * 3 + 1];
      FlooredLogs(centre, std::span(lv, count), kLogFloor);
      approx.resize(15 * stride);  // the residuals and bound, then the kernel's scratch
      wide.resize(stride);
      float* const d[4] = {approx.data(), approx.data() + stride, approx.data() + 2 * stride, approx.data() + 3 * stride};
      detail::WindowResiduals(picture.Pix.data(), size_t(W) * 3, y, xs.data(), count, d, approx.data() + 4 * stride,
                              wide.data(), approx.data() + 5 * stride);
      size_t n = 0;
      for (size_t q = 0; q < count; ++q) {
        std::array<float, 4> e = {d[0][q], d[1][q], d[2][q], d[3][q]};
        float bound = approx[4 * stride + q], level = lv[q];
        // A position with an infinite or NaN sample measures nothing.
        if (wide[q] != 0) {
          bound = 0;
          if (!exactResiduals(picture, xs[q], y, level, e)) continue;
        }
        lv[n] = level;
        for (size_t j = 0; j < 4; ++j) arr.F(kD0 + j)[at + n] = e[j];
        arr.F(kBound)[at + n] = bound;
        arr.U(kX)[at + n] = uint32_t(xs[q]);
        ++n;
      }
      found[size_t(r)] = n;
    }
  });
  if (rows == 0) markRows(0, H);
  // Where each row's samples start in the order of rows.
  std::vector<size_t> rowStart(size_t(std::max(rows, 0)) + 1, 0);
  for (int r = 0; r < rows; ++r) rowStart[size_t(r) + 1] = rowStart[size_t(r)] + found[size_t(r)];
  const size_t m = rowStart.back();
  if (m < kMinSamples) return {};
  const float* const lvs = arr.F(kLv);
  const float* const bounds = arr.F(kBound);
  const std::array<float*, 4> cols = {arr.F(kCol0), arr.F(kCol0 + 1), arr.F(kCol0 + 2), arr.F(kCol0 + 3)};
  uint32_t* const sampleAt = arr.U(kSampleAt);  // the slot of the sample at each place of the columns

  // The 1st and 99th percentile levels: the values a full sort would put
  // at those places, taken from the levels gathered into the (not yet
  // used) first column.
  ParallelRows(rows, [&](int r0, int r1) {
    for (int r = r0; r < r1; ++r) std::copy_n(lvs + size_t(r) * across, found[size_t(r)], cols[0] + rowStart[size_t(r)]);
  });
  std::array<float, 2> pct;
  for (size_t i = 0; i < 2; ++i) pct[i] = placeOf(std::span(cols[0], m), i == 0 ? m / 100 : (99 * m) / 100);
  const float lo = pct[0];
  float hi = pct[1];
  if (hi - lo < 0.001f) hi = lo + 0.001f;

  GrainCurve curve;
  curve.Lo = lo;
  curve.Step = (hi - lo) * 0.0625f;
  auto bandOf = [&](float level) {
    const float t = (level - lo) / curve.Step;
    return t < 1 ? 0 : (t >= GrainCurve::kBands - 1 ? GrainCurve::kBands - 1 : static_cast<int>(t));
  };

  // The residuals of every sample (list 0) and of each band's (list 1 + b),
  // column by column; the medians of the 4 * 17 columns are found side by
  // side. A median is the value at the middle place, whatever the order of
  // the list: the columns hold the samples band by band, so that list 1 + b
  // is the run [start[b], start[b + 1]) and list 0 all of them. Within a
  // band, row r's samples follow those of the rows before it.
  constexpr int kLists = GrainCurve::kBands + 1;
  using perBand = std::array<size_t, GrainCurve::kBands>;
  std::vector<perBand> next(size_t(std::max(rows, 0)), perBand{});  // counts, then places
  std::vector<std::array<float, GrainCurve::kBands>> rowWidest(next.size(), std::array<float, GrainCurve::kBands>{});
  ParallelRows(rows, [&](int r0, int r1) {
    for (int r = r0; r < r1; ++r) {
      const size_t at = size_t(r) * across;
      for (size_t q = 0; q < found[size_t(r)]; ++q) {
        const auto b = size_t(bandOf(lvs[at + q]));
        ++next[size_t(r)][b];
        rowWidest[size_t(r)][b] = std::max(rowWidest[size_t(r)][b], bounds[at + q]);
      }
    }
  });
  std::array<size_t, GrainCurve::kBands + 1> start{};
  std::array<float, kLists> widest{};  // the largest bound of each list
  for (int b = 0; b < GrainCurve::kBands; ++b) {
    size_t place = start[size_t(b)];
    for (int r = 0; r < rows; ++r) {
      const size_t c = next[size_t(r)][size_t(b)];
      next[size_t(r)][size_t(b)] = place;
      place += c;
      widest[size_t(b) + 1] = std::max(widest[size_t(b) + 1], rowWidest[size_t(r)][size_t(b)]);
    }
    start[size_t(b) + 1] = place;
  }
  widest[0] = *std::max_element(widest.begin() + 1, widest.end());
  ParallelRows(rows, [&](int r0, int r1) {
    for (int r = r0; r < r1; ++r) {
      const size_t at = size_t(r) * across;
      perBand& place = next[size_t(r)];
      for (size_t q = 0; q < found[size_t(r)]; ++q) {
        const size_t p = place[size_t(bandOf(lvs[at + q]))]++;
        for (size_t j = 0; j < 4; ++j) cols[j][p] = arr.F(kD0 + j)[at + q];
        sampleAt[p] = uint32_t(at + q);
      }
    }
  });
  auto range = [&](size_t list) {
    return list == 0 ? std::array<size_t, 2>{0, m} : std::array<size_t, 2>{start[list - 1], start[list]};
  };
  auto used = [&](size_t list) {
    const auto [a, b] = range(list);
    return list == 0 || b - a >= size_t(kMinBandSamples);
  };
  // Each column's median from the approximate residuals. The exact value at
  // the middle place k lies within the list's largest bound w of the
  // approximate value there, mid; a sample whose approximation lies more
  // than 2w from mid has its exact value on the same side of that interval.
  // So only samples within 2w of mid are worked out exactly, and those more
  // than 2w below move the place down.
  struct pick {
    size_t place = 0;
    std::vector<uint32_t> candidates;  // places in the columns
  };
  std::array<pick, size_t(kLists) * 4> picks;
  base::RunTasks(size_t(kLists) * 4, base::ProcessorCount(), [&](size_t task) {
    const size_t list = task / 4, j = task % 4;
    if (!used(list)) return;
    const auto [a, b] = range(list);
    const std::span<const float> col(cols[j] + a, b - a);
    const size_t k = col.size() / 2;
    const double mid = placeOf(col, k), w2 = 2.0 * double(widest[list]);
    // Float edges rounded outwards of [mid - 2w, mid + 2w].
    float from = float(mid - w2), to = float(mid + w2);
    if (double(from) > mid - w2) from = std::nextafter(from, -INFINITY);
    if (double(to) < mid + w2) to = std::nextafter(to, INFINITY);
    pick& p = picks[task];
    // By blocks of 16 without a branch per value (the answers fall at
    // random), each block with a candidate then looked at again.
    size_t below = 0;  // at most k: each lies below the value at place k
    for (size_t i0 = 0; i0 < col.size(); i0 += 16) {
      const size_t e = std::min(col.size(), i0 + 16);
      int any = 0;
      for (size_t i = i0; i < e; ++i) {
        below += size_t(col[i] < from);
        any |= int(col[i] >= from) & int(col[i] <= to);
      }
      if (any == 0) continue;
      for (size_t i = i0; i < e; ++i) {
        if (col[i] >= from && col[i] <= to) p.candidates.push_back(uint32_t(a + i));
      }
    }
    p.place = k - below;
  });
  // The candidates' exact residuals, each worked out once.
  std::vector<uint32_t> exact;
  {
    std::vector<uint8_t> seen(m, 0);
    for (const pick& p : picks) {
      for (uint32_t at : p.candidates) {
        if (seen[at] == 0 && bounds[sampleAt[at]] > 0) exact.push_back(at);
        seen[at] = 1;
      }
    }
  }
  base::RunTasks(exact.size(), base::ProcessorCount(), [&](size_t k) {
    const uint32_t i = sampleAt[exact[k]];
    float lv;
    std::array<float, 4> d;
    const int y = 2 + int(i / across) * g;
    [[maybe_unused]] const bool finite = exactResiduals(picture, int(arr.U(kX)[i]), y, lv, d);
    assert(finite && lv == lvs[i]);
    for (size_t j = 0; j < 4; ++j) cols[j][exact[k]] = d[j];
  });
  std::array<std::array<float, 4>, kLists> medians{};
  base::RunTasks(size_t(kLists) * 4, base::ProcessorCount(), [&](size_t task) {
    const size_t list = task / 4, j = task % 4;
    if (!used(list)) return;
    const pick& p = picks[task];
    std::vector<float> col(p.candidates.size());
    for (size_t i = 0; i < col.size(); ++i) col[i] = cols[j][p.candidates[i]];
    assert(p.place < col.size());
    medians[list][j] = placeOf(col, p.place);
  });
  const std::array<float, 4> global = sigmasOf(medians[0]);
  std::array<bool, GrainCurve::kBands> own{};
  for (int b = 0; b < GrainCurve::kBands; ++b) {
    if (used(size_t(b) + 1)) {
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

  // Builders on worker threads; inference here, on the calling thread.
  std::vector<float> G(picture.Pix.size());
  const TileRun run{kGrainTiles, kBuilders, kQueueDepth};
  const bool done = runTiles(picture, run, [&](int tx, int ty, std::span<const float> input) {
    const std::vector<float> out = Infer(*model, input, kGrainTile, kGrainTile);
    if (out.size() < 3 * kTilePlane) throw base::Error("grain: short network output");
    for (int j = 0; j < kGrainCore && ty + j < H; ++j) {
      for (int c = 0; c < 3; ++c) {
        const float* src = out.data() + c * kTilePlane + size_t(j + kGrainMargin) * kGrainTile + kGrainMargin;
        for (int k = 0; k < kGrainCore && tx + k < W; ++k) {
          G[((size_t(ty) + j) * W + tx + k) * 3 + c] = src[k];
        }
      }
    }
  });
  if (!done) return false;

  const auto fs = static_cast<float>(s);
  ParallelRows(H, [&](int y0, int y1) {
    for (size_t i = size_t(y0) * W * 3; i < size_t(y1) * W * 3; ++i) {
      const float e = -fs * G[i];
      picture.Pix[i] = static_cast<float>(std::max(double(picture.Pix[i]), kTileLog2Floor) * std::pow(2.0, double(e)));
    }
  });
  return true;
}

}  // namespace pelorin::imgproc
