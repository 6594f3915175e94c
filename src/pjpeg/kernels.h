// The encoder's inner loops: colour conversion, chroma downsampling and the
// transform with quantisation of one block. Each has a plain C++ form and a
// vectorised form whose instruction set Highway picks at run time; all forms
// give the same bytes for every input, and the plain one is the reference the
// tests hold the others to.
//
// Internal to pjpeg (writer.cpp and its tests).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/sink.h"
#include "pjpeg/writer.h"

namespace pelorin::pjpeg::detail {

// Full-range YCbCr of JFIF in 16.16 fixed point; chroma limited to 0..255
// (luma cannot leave it).
inline void RGBToYCbCr(int32_t r, int32_t g, int32_t b, int32_t& y, int32_t& cb, int32_t& cr) {
  y = (19595 * r + 38470 * g + 7471 * b + 32768) >> 16;
  cb = std::clamp((-11056 * r - 21712 * g + 32768 * b + 8421376) >> 16, 0, 255);
  cr = std::clamp((32768 * r - 27440 * g - 5328 * b + 8421376) >> 16, 0, 255);
}

// The divisors of one quantisation table: 8 times the table entry (the
// transform yields 8 times the coefficients). Quantising rounds halfway
// cases away from zero: q = sign(a) * ((|a| + div / 2) / div).
//
// The vectorised form divides n = |a| + div / 2 by multiplying with the
// reciprocal rounded up to a float, r in [1/div, (1 + 2^-23)/div], and
// truncating. That is exact for n + div up to 2^22: the product is never
// below n/div, so an integer quotient stays whole (rounding is monotone),
// and it exceeds n/div by less than (n/div) * 2^-22, while a fractional n/div
// lies at least 1/div under the next integer. The transform of 8-bit
// samples keeps |a| under 2^15.
struct QuantDivisors {
  // Natural order, (u, v) at 8*v + u.
  std::array<int32_t, 64> Div{};
  // Half of each and its reciprocal rounded up, laid out as the vectorised
  // transform leaves the coefficients of two blocks: (u, v) at 16*u + v and
  // again at 16*u + v + 8.
  alignas(64) std::array<int32_t, 128> Half2{};
  alignas(64) std::array<float, 128> Recip2{};
};

// zigzagQuant: quantisation table entries in zig-zag order.
QuantDivisors MakeDivisors(const std::array<uint8_t, 64>& zigzagQuant);

// unzig[i] is the natural-order index of the i-th coefficient in zig-zag
// order (T.81 Figure A.6).
inline constexpr std::array<uint8_t, 64> kUnzig = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

struct Kernels {
  // n pixels of 8-bit RGBA (alpha ignored) to planes of Y, Cb and Cr.
  void (*RGBAToYCbCr)(const uint8_t* rgba, size_t n, uint8_t* y, uint8_t* cb, uint8_t* cr);
  // out[i] = (r0[2i] + r0[2i+1] + r1[2i] + r1[2i+1] + 2) >> 2 for i < n.
  void (*Downsample2x2)(const uint8_t* r0, const uint8_t* r1, size_t n, uint8_t* out);
  // nBlocks blocks of 8x8 samples side by side from src (rows `stride`
  // bytes apart): each transformed (pjpeg::fdct), quantised with q and
  // written to zz[64*n...] in zig-zag order, with masks[n] its non-zero
  // coefficients (bit i for zz[64*n + i]). When nBlocks is odd the samples
  // of one more block are read (and not used): the plane must hold them.
  void (*FdctQuant)(const uint8_t* src, size_t stride, size_t nBlocks, const QuantDivisors& q, int16_t* zz,
                    uint64_t* masks);
};

// The plain C++ forms.
const Kernels& PlainKernels();
// The vectorised forms, dispatched on every call to the best instruction
// set this processor runs (or the one a test forces).
const Kernels& SimdKernels();

// Encode with the given kernels (Encode uses SimdKernels()).
void EncodeWith(const Kernels& kernels, base::Sink& sink, const Picture& pic, std::optional<int> quality);

}  // namespace pelorin::pjpeg::detail
