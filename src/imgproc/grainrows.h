// The grain curve's per-row steps (grain.cpp), vectorised (grainrows.cpp):
// the residuals of many 5 x 5 measuring windows from approximate logarithms,
// each with a bound on its distance from the exact residual, and the marking
// of row pieces that hold infinite or NaN samples.
//
// Runs on the calling thread; nothing is kept between calls.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelorin::imgproc::detail {

// Lanes the residual kernel may work on at once: its outputs hold
// ResidualStride(count) entries.
inline constexpr size_t kResidualLanes = 16;
inline constexpr size_t ResidualStride(size_t count) { return (count + kResidualLanes - 1) / kResidualLanes * kResidualLanes; }

// Approximate residuals of the 5 x 5 windows centred on row y of a picture
// whose rows are rowFloats floats apart (3 interleaved samples per pixel,
// pix at the first): window q < count is centred on column xs[q] (in
// ascending order, every window inside the picture), its sample k = 15*j +
// 3*i + c being pixel (xs[q] - 2 + i, y - 2 + j) channel c. The kernel takes
// natural logs floored at 1e-6 by a float approximation, along the rows (a
// vector lane per sample), and writes for every q < ResidualStride(count)
// (padding too; their answers mean nothing) into arrays of that many:
//   d[c] (c < 3): |ln centre - mean of the window's 25 lns| of channel c,
//   d[3]: |the mean of the three channels' signed residuals|,
//   bound: a number no smaller than the distance of each d from the value
//          the exact floored logarithm (flooredLog, logs.h) and the float
//          sums in window order give,
//   wide: 1 where the window holds a sample the approximation does not
//         cover (NaN, infinite or above 2^60): its d and bound mean nothing,
//         the exact residuals must be worked out; else 0.
// scratch holds 10 * ResidualStride(count) floats of the caller's, written
// and read here.
// The bound rests on the approximation being within 2^-22 of its own size
// of flooredLog (measured: 2^-23 on every target over every float from 4e-7
// to 1.8e19), taken twice over, and on a rounding error of at most 2^-24 of
// the result per float operation of the exact path, and is then doubled;
// the approximate sums may add in any order, their rounding being bounded
// by the same 24 additions.
void WindowResiduals(const float* pix, size_t rowFloats, int y, const int* xs, size_t count, float* const d[4],
                     float* bound, uint8_t* wide, float* scratch);

// Marks the pieces of a row of W pixels (3*W samples) that hold an infinite
// or NaN sample (exponent field all ones): out[b] = 1 for piece b (pixels
// [b*piece, min(W, (b+1)*piece))), 0 otherwise. piece must be a positive
// multiple of 32.
void MarkNonFinitePieces(const float* row, int W, int piece, uint8_t* out);

}  // namespace pelorin::imgproc::detail
