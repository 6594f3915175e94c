#include "base/goarith.h"

#include <cmath>
#include <limits>

#include "base/error.h"

namespace pelorin::base {

// Unsigned arithmetic is modular in C++; converting the result back to
// int32_t is modular too since C++20, so this is exactly Go's wrapping.
int32_t AddWrap32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
int32_t SubWrap32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
int32_t MulWrap32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

namespace {
void CheckCount(int64_t n) {
  if (n < 0) throw Fault("negative shift amount");
}
}  // namespace

uint32_t shl32(uint32_t x, int64_t n) {
  CheckCount(n);
  return n >= 32 ? 0 : x << n;
}

int32_t shl32(int32_t x, int64_t n) { return static_cast<int32_t>(shl32(static_cast<uint32_t>(x), n)); }

uint32_t shr32(uint32_t x, int64_t n) {
  CheckCount(n);
  return n >= 32 ? 0 : x >> n;
}

int32_t sar32(int32_t x, int64_t n) {
  CheckCount(n);
  // C++20 defines >> of a negative value as arithmetic.
  if (n >= 32) return x < 0 ? -1 : 0;
  return x >> n;
}

int32_t SafeInt32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

int64_t SafeInt64(double v) {
  if (std::isnan(v)) return 0;
  // 2^63 is the first double above the range; -2^63 is exactly representable.
  if (v >= 0x1p63) return std::numeric_limits<int64_t>::max();
  if (v <= -0x1p63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// std::round rounds half away from zero and is exact (no x + 0.5 step).
double RoundHalfAway(double v) { return std::round(v); }

}  // namespace pelorin::base
