// Internal to the Coolscan driver: bilinear sampling of an interleaved
// 16-bit plane with edges repeated, one point at a time and a whole shifted
// plane at once (the same arithmetic, so both give identical values).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pelorin::coolscan {

// floor(f) limited to 0..n-1; NaN gives 0, so no index ever leaves the plane.
inline int64_t clampIndex(double f, int64_t n) {
  if (!(f > 0)) return 0;
  if (f >= static_cast<double>(n - 1)) return n - 1;
  return static_cast<int64_t>(f);
}

// One axis of a bilinear sample at position p: the two neighbours and the
// weight of the second.
struct axisTap {
  int64_t i0 = 0, i1 = 0;
  double t = 0;
};
inline axisTap tapAt(double p, int64_t n) {
  const double f = std::floor(p);
  return {clampIndex(f, n), clampIndex(f + 1, n), p - f};
}

// Channel c of the plane (sample of (u, v) at stride*(u + W*v) + c) at
// (px, py): (1-ty)((1-tx)p00 + tx p10) + ty((1-tx)p01 + tx p11), where p10 is
// the next column and p01 the next row.
inline double bilinear(const uint16_t* s, int W, int H, int stride, int c, double px, double py) {
  const axisTap ax = tapAt(px, W), ay = tapAt(py, H);
  const auto at = [&](int64_t u, int64_t v) {
    return static_cast<double>(s[static_cast<size_t>(stride) * static_cast<size_t>(u + int64_t{W} * v) + static_cast<size_t>(c)]);
  };
  return (1 - ay.t) * ((1 - ax.t) * at(ax.i0, ay.i0) + ax.t * at(ax.i1, ay.i0)) +
         ay.t * ((1 - ax.t) * at(ax.i0, ay.i1) + ax.t * at(ax.i1, ay.i1));
}

// Adds every sample of the plane src (W*H pixels of stride channels),
// sampled at (x + dx, y + dy), to acc at (x, y).
inline void addShifted(double* acc, const uint16_t* src, int W, int H, int stride, double dx, double dy) {
  std::vector<axisTap> cols(static_cast<size_t>(W));
  for (int x = 0; x < W; ++x) cols[static_cast<size_t>(x)] = tapAt(x + dx, W);
  const size_t rowLen = static_cast<size_t>(W) * static_cast<size_t>(stride);
  for (int y = 0; y < H; ++y) {
    const axisTap ay = tapAt(y + dy, H);
    const uint16_t* r0 = src + rowLen * static_cast<size_t>(ay.i0);
    const uint16_t* r1 = src + rowLen * static_cast<size_t>(ay.i1);
    double* out = acc + rowLen * static_cast<size_t>(y);
    for (int x = 0; x < W; ++x) {
      const axisTap& ax = cols[static_cast<size_t>(x)];
      const size_t a = static_cast<size_t>(ax.i0) * static_cast<size_t>(stride);
      const size_t b = static_cast<size_t>(ax.i1) * static_cast<size_t>(stride);
      for (int c = 0; c < stride; ++c) {
        out[static_cast<size_t>(x) * static_cast<size_t>(stride) + static_cast<size_t>(c)] +=
            (1 - ay.t) * ((1 - ax.t) * r0[a + c] + ax.t * r0[b + c]) +
            ay.t * ((1 - ax.t) * r1[a + c] + ax.t * r1[b + c]);
      }
    }
  }
}

}  // namespace pelorin::coolscan
