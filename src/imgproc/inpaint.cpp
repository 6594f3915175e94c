#include "imgproc/inpaint.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/cpu.h"
#include "base/tasks.h"
#include "imgproc/dustmask.h"

namespace pelorin::imgproc {

namespace {

// Dilation of the mask that marks the context pixels a fill must not use:
// the ring around a defect is often darkened by it.
constexpr int64_t kContextDilation = 2;
// Floor of the light before taking logarithms.
constexpr double kLogFloor = 1e-6;

uint64_t splitmix64(uint64_t& x) {
  uint64_t z = (x += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

// The healed core of one tile: 3*(x1-x0)*(y1-y0) samples.
std::vector<float> healTile(const RGB& p, std::span<const uint8_t> mask, const DefectMask& context,
                            const GrainCurve& curve, int x0, int y0) {
  const int W = p.W, H = p.H;
  const int x1 = std::min(x0 + kInpaintTile, W), y1 = std::min(y0 + kInpaintTile, H);
  const int rx0 = std::max(0, x0 - kInpaintMargin), ry0 = std::max(0, y0 - kInpaintMargin);
  const int rx1 = std::min(W, x0 + kInpaintTile + kInpaintMargin);
  const int ry1 = std::min(H, y0 + kInpaintTile + kInpaintMargin);
  const int w = rx1 - rx0, h = ry1 - ry0;

  std::vector<float> values(size_t(3) * w * h);
  std::vector<float> weights(size_t(w) * h);
  bool anyClean = false;
  for (int y = ry0; y < ry1; ++y) {
    for (int x = rx0; x < rx1; ++x) {
      const size_t src = size_t(y) * W + x;
      const size_t dst = size_t(y - ry0) * w + (x - rx0);
      for (int c = 0; c < 3; ++c) {
        values[dst * 3 + c] = static_cast<float>(std::log(std::max(double(p.Pix[src * 3 + c]), kLogFloor)));
      }
      const bool clean = context[src] == 0;
      weights[dst] = clean ? 1.0f : 0.0f;
      anyClean = anyClean || clean;
    }
  }

  std::vector<float> out(size_t(3) * (x1 - x0) * (y1 - y0));
  auto copyOwn = [&](int x, int y, size_t o) {
    const size_t src = (size_t(y) * W + x) * 3;
    for (int c = 0; c < 3; ++c) out[o + c] = p.Pix[src + c];
  };
  if (!anyClean) {
    // Nothing to fill from: a fill would be ln 1 everywhere, a full-light
    // blotch. The tile keeps its pixels.
    size_t o = 0;
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x, o += 3) copyOwn(x, y, o);
    }
    return out;
  }

  const std::vector<float> filled = pushPull(values, weights, w, h);
  normalSource noise(int64_t{y0} * 1000003 + x0);
  size_t o = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x, o += 3) {
      if (mask[size_t(y) * W + x] == 0) {
        copyOwn(x, y, o);
        continue;
      }
      const size_t f = (size_t(y - ry0) * w + (x - rx0)) * 3;
      const std::array<float, 4> sig = curve.At(filled[f + 1]);
      const double shared = noise.Next() * double(sig[0]);
      for (int c = 0; c < 3; ++c) {
        const double z = noise.Next();
        out[o + c] = static_cast<float>(std::exp(double(filled[f + c]) + shared + double(sig[1 + c]) * z));
      }
    }
  }
  return out;
}

}  // namespace

normalSource::normalSource(int64_t seed) {
  uint64_t x = static_cast<uint64_t>(seed);
  for (auto& s : s_) s = splitmix64(x);
}

// xoshiro256**.
uint64_t normalSource::next64() {
  const uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

// Box-Muller on two uniform deviates of 53 bits; the second normal of each
// pair is kept for the next call.
double normalSource::Next() {
  if (hasSpare_) {
    hasSpare_ = false;
    return spare_;
  }
  const double u1 = double((next64() >> 11) + 1) * 0x1p-53;  // (0, 1]
  const double u2 = double(next64() >> 11) * 0x1p-53;        // [0, 1)
  const double r = std::sqrt(-2.0 * std::log(u1));
  const double a = 2.0 * std::numbers::pi * u2;
  spare_ = r * std::sin(a);
  hasSpare_ = true;
  return r * std::cos(a);
}

std::vector<std::array<int, 2>> inpaintTiles(std::span<const uint8_t> mask, int W, int H) {
  std::vector<std::array<int, 2>> tiles;
  for (int y0 = 0; y0 < H; y0 += kInpaintTile) {
    const int y1 = std::min(y0 + kInpaintTile, H);
    for (int x0 = 0; x0 < W; x0 += kInpaintTile) {
      const int x1 = std::min(x0 + kInpaintTile, W);
      bool any = false;
      for (int y = y0; y < y1 && !any; ++y) {
        const uint8_t* row = mask.data() + size_t(y) * W;
        any = std::any_of(row + x0, row + x1, [](uint8_t b) { return b != 0; });
      }
      if (any) tiles.push_back({x0, y0});
    }
  }
  return tiles;
}

void Inpaint(RGB& picture, std::span<const uint8_t> mask) {
  const int W = picture.W, H = picture.H;
  if (W <= 0 || H <= 0) return;
  const size_t n = size_t(W) * size_t(H);
  if (mask.size() != n || picture.Pix.size() != 3 * n) return;
  const auto tiles = inpaintTiles(mask, W, H);
  if (tiles.empty()) return;

  const GrainCurve curve = GrainCurveOf(picture, mask);
  const DefectMask context = dilate(DefectMask(mask.begin(), mask.end()), W, H, kContextDilation);

  std::vector<std::vector<float>> results(tiles.size());
  base::RunTasks(tiles.size(), base::ProcessorCount(), [&](size_t i) {
    results[i] = healTile(picture, mask, context, curve, tiles[i][0], tiles[i][1]);
  });

  for (size_t i = 0; i < tiles.size(); ++i) {
    const int x0 = tiles[i][0], y0 = tiles[i][1];
    const int x1 = std::min(x0 + kInpaintTile, W), y1 = std::min(y0 + kInpaintTile, H);
    const size_t rowLen = size_t(3) * (x1 - x0);
    for (int y = y0; y < y1; ++y) {
      std::copy_n(results[i].begin() + std::ptrdiff_t(rowLen * (y - y0)), rowLen,
                  picture.Pix.begin() + std::ptrdiff_t((size_t(y) * W + x0) * 3));
    }
  }
}

std::vector<float> pushPull(std::span<const float> values, std::span<const float> weights, int w, int h) {
  if (w <= 0 || h <= 0) return {};
  const size_t n = size_t(w) * h;
  std::vector<float> out(3 * n);
  if (values.size() != 3 * n || weights.size() != n) return out;

  if (w < 3 || h < 3) {
    // The coarsest level: one weighted mean per channel.
    double sum[3] = {0, 0, 0}, sw = 0;
    for (size_t i = 0; i < n; ++i) {
      const double wt = weights[i];
      if (wt == 0) continue;  // an unknown sample adds nothing, whatever it holds
      sw += wt;
      for (int c = 0; c < 3; ++c) sum[c] += double(values[3 * i + c]) * wt;
    }
    if (sw > 0) {
      for (size_t i = 0; i < n; ++i) {
        for (int c = 0; c < 3; ++c) out[3 * i + c] = static_cast<float>(sum[c] / sw);
      }
    }
    return out;
  }

  // Pull: 2x2 cells, sums in 32 bits, weights capped at 1.
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  std::vector<float> cv(size_t(3) * cw * ch, 0.0f), cwt(size_t(cw) * ch, 0.0f);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t i = size_t(y) * w + x;
      const float wt = weights[i];
      if (wt == 0) continue;
      const size_t ci = size_t(y / 2) * cw + x / 2;
      cwt[ci] += wt;
      for (int c = 0; c < 3; ++c) cv[3 * ci + c] += values[3 * i + c] * wt;
    }
  }
  for (size_t ci = 0; ci < cwt.size(); ++ci) {
    if (cwt[ci] > 0) {
      for (int c = 0; c < 3; ++c) cv[3 * ci + c] /= cwt[ci];
      cwt[ci] = std::min(cwt[ci], 1.0f);
    }
  }

  RGB coarse;
  coarse.W = cw;
  coarse.H = ch;
  const std::vector<float> pulled = pushPull(cv, cwt, cw, ch);
  coarse.Pix.assign(pulled.begin(), pulled.end());

  // Push: blend the up-sampled coarse level under the known samples.
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t i = size_t(y) * w + x;
      const float wt = weights[i];
      const std::array<float, 3> c = coarse.Bilinear((x + 0.5) * 0.5, (y + 0.5) * 0.5);
      for (int k = 0; k < 3; ++k) {
        out[3 * i + k] = wt == 0 ? c[k] : c[k] * (1 - wt) + values[3 * i + k] * wt;
      }
    }
  }
  return out;
}

}  // namespace pelorin::imgproc
