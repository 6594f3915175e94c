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

// The bilinear value between rows r0 and r1 (ty of the way to r1) at the
// column tap ax, channel c of stride interleaved channels:
// (1-ty)((1-tx)p00 + tx p10) + ty((1-tx)p01 + tx p11), where p10 is the next
// column and p01 the next row.
inline double lerp2(const uint16_t* r0, const uint16_t* r1, const axisTap& ax, double ty, size_t stride, size_t c) {
  const size_t a = static_cast<size_t>(ax.i0) * stride + c, b = static_cast<size_t>(ax.i1) * stride + c;
  return (1 - ty) * ((1 - ax.t) * r0[a] + ax.t * r0[b]) + ty * ((1 - ax.t) * r1[a] + ax.t * r1[b]);
}

// The column taps of x + dx for x = 0..W-1: the same for every row of a
// plane shifted by dx.
inline std::vector<axisTap> columnTaps(int W, double dx) {
  std::vector<axisTap> cols(static_cast<size_t>(W > 0 ? W : 0));
  for (int x = 0; x < W; ++x) cols[static_cast<size_t>(x)] = tapAt(x + dx, W);
  return cols;
}

// The start of row v of a plane of W pixels of stride channels.
inline const uint16_t* rowOf(const uint16_t* s, int W, int stride, int64_t v) {
  return s + static_cast<size_t>(W) * static_cast<size_t>(stride) * static_cast<size_t>(v);
}

// Channel c of the plane (sample of (u, v) at stride*(u + W*v) + c) at
// (px, py), edges repeated.
inline double bilinear(const uint16_t* s, int W, int H, int stride, int c, double px, double py) {
  const axisTap ax = tapAt(px, W), ay = tapAt(py, H);
  return lerp2(rowOf(s, W, stride, ay.i0), rowOf(s, W, stride, ay.i1), ax, ay.t, static_cast<size_t>(stride),
               static_cast<size_t>(c));
}

// Adds every sample of the plane src (W*H pixels of stride channels),
// sampled at (x + dx, y + dy), to acc at (x, y).
inline void addShifted(double* acc, const uint16_t* src, int W, int H, int stride, double dx, double dy) {
  const std::vector<axisTap> cols = columnTaps(W, dx);
  const size_t st = static_cast<size_t>(stride);
  const size_t rowLen = static_cast<size_t>(W) * st;
  for (int y = 0; y < H; ++y) {
    const axisTap ay = tapAt(y + dy, H);
    const uint16_t* r0 = rowOf(src, W, stride, ay.i0);
    const uint16_t* r1 = rowOf(src, W, stride, ay.i1);
    double* out = acc + rowLen * static_cast<size_t>(y);
    for (size_t x = 0; x < cols.size(); ++x) {
      for (size_t c = 0; c < st; ++c) out[x * st + c] += lerp2(r0, r1, cols[x], ay.t, st, c);
    }
  }
}

}  // namespace pelorin::coolscan
