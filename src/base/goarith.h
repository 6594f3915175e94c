// Integer arithmetic with Go's defined results.
//
// C++20 leaves signed overflow of + - * undefined, and shifts by the operand
// width or more undefined for every integer type. Go defines all of them:
// 32-bit signed arithmetic wraps modulo 2^32, x<<32 is 0, a logical >>32 is 0
// and an arithmetic >>40 fills with the sign bit. Ported decoders and image
// kernels rely on those results, so they go through these helpers instead of
// the bare operators. A negative shift count is a run-time panic in Go; here
// it throws Fault, which the caller's guard() turns into an error.
//
// Float-to-integer conversion of an out-of-range value or NaN is undefined
// in C++ too; SafeInt32/SafeInt64 give a defined, saturated result.
#pragma once

#include <cstdint>

namespace pelorin::base {

// Two's-complement wrapping arithmetic (Go's int32 + - *).
int32_t AddWrap32(int32_t a, int32_t b);
int32_t SubWrap32(int32_t a, int32_t b);
int32_t MulWrap32(int32_t a, int32_t b);

// Left shift: bits shifted past bit 31 are lost, n >= 32 gives 0.
int32_t shl32(int32_t x, int64_t n);
uint32_t shl32(uint32_t x, int64_t n);
// Logical right shift: n >= 32 gives 0.
uint32_t shr32(uint32_t x, int64_t n);
// Arithmetic right shift: n >= 32 gives 0 or -1 (the sign filled in).
int32_t sar32(int32_t x, int64_t n);

// Truncation toward zero (as Go's int32(f) for in-range f); NaN gives 0 and
// values beyond the range, infinities included, give the nearest limit.
int32_t SafeInt32(double v);
int64_t SafeInt64(double v);

// Rounds half away from zero (Go's math.Round): 2.5 -> 3, -2.5 -> -3, and
// 0.49999999999999994 -> 0 (no "add 0.5 and floor" error). NaN and
// infinities are returned unchanged.
double RoundHalfAway(double v);

}  // namespace pelorin::base
