/*
 * Checks the wrapping, shifting, saturating and rounding helpers against tables of worked results,
 * chosen mostly at the edges of their ranges. The wrapping functions are also compared with exact
 * 64-bit arithmetic on pseudo-random pairs, through Reduce, which brings the exact result back
 * into 32 bits. Each table loop names its inputs in a SCOPED_TRACE, so a failing row can be told
 * from the others. The tests share only constants and do not depend on their order.
 */
#include "base/goarith.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "base/error.h"

namespace pelorin::base {
namespace {

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

TEST(GoArith, WrappingAddSubMul) {
  struct Case {
    int32_t a, b, add, sub, mul;
  };
  const Case cases[] = {
      {1, 2, 3, -1, 2},
      {kMax, 1, kMin, kMax - 1, kMax},
      {kMin, -1, kMax, kMin + 1, kMin},  // MinInt32 * -1 wraps to itself
      {kMin, kMin, 0, 0, 0},
      {kMax, kMax, -2, 0, 1},
      {65536, 65536, 131072, 0, 0},       // 2^32 wraps to 0
      {46341, 46341, 92682, 0, -2147479015},  // just past sqrt(2^31)
      {-7, 3, -4, -10, -21},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a << " op " << c.b);
    EXPECT_EQ(AddWrap32(c.a, c.b), c.add);
    EXPECT_EQ(SubWrap32(c.a, c.b), c.sub);
    EXPECT_EQ(MulWrap32(c.a, c.b), c.mul);
  }
}

// Reference: the exact result in 64 bits, reduced modulo 2^32 into the
// signed range by hand (no reliance on the code under test's casts).
int32_t Reduce(int64_t v) {
  // The % operator keeps the sign of v, so m starts between -2^32 and 2^32, both excluded. The
  // first correction lifts it into [0, 2^32) and the second moves the upper half below zero. For
  // kMin - 1, m is -2147483649 and becomes 2147483647, which is kMax; for kMax + 1, m is
  // 2147483648 and becomes kMin.
  int64_t m = v % 4294967296LL;
  if (m < 0) m += 4294967296LL;
  if (m >= 2147483648LL) m -= 4294967296LL;
  return static_cast<int32_t>(m);
}

TEST(GoArith, WrappingMatchesExactArithmeticModulo2To32) {
  // The fixed seed makes a failing pair come back on the next run with the same standard library.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int32_t> dist(kMin, kMax);
  for (int i = 0; i < 10000; ++i) {
    int32_t a = dist(rng), b = dist(rng);
    // Widening a first makes the whole operation 64-bit. Even kMin * kMin is only 2^62, so the
    // reference value cannot overflow.
    ASSERT_EQ(AddWrap32(a, b), Reduce(int64_t{a} + b)) << a << " + " << b;
    ASSERT_EQ(SubWrap32(a, b), Reduce(int64_t{a} - b)) << a << " - " << b;
    ASSERT_EQ(MulWrap32(a, b), Reduce(int64_t{a} * b)) << a << " * " << b;
  }
}

TEST(GoArith, ShiftsFollowGo) {
  struct Case {
    int32_t x;
    // The count is 64 bits wide so that 2^40 arrives intact; cut to 32 bits it would be 0 and
    // leave x unchanged.
    int64_t n;
    int32_t shl, sar;
    uint32_t shlU, shrU;  // the same bits as uint32
  };
  const Case cases[] = {
      {1, 0, 1, 1, 1u, 1u},
      {1, 31, kMin, 0, 0x80000000u, 0u},
      {1, 32, 0, 0, 0u, 0u},
      {3, 31, kMin, 0, 0x80000000u, 0u},  // the high bit falls off
      {-1, 1, -2, -1, 0xFFFFFFFEu, 0x7FFFFFFFu},
      {-8, 2, -32, -2, 0xFFFFFFE0u, 0x3FFFFFFEu},
      {kMin, 31, 0, -1, 0u, 1u},
      {kMin, 32, 0, -1, 0u, 0u},
      {kMin, 40, 0, -1, 0u, 0u},   // signed >>40 fills with the sign
      {kMax, 40, 0, 0, 0u, 0u},
      {-5, int64_t{1} << 40, 0, -1, 0u, 0u},  // counts far beyond 64
      {0x12345678, 4, 0x23456780, 0x01234567, 0x23456780u, 0x01234567u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << " by " << c.n);
    // shl32 is overloaded on signedness: c.x picks the signed form here, and the cast below picks
    // the unsigned one. For -8 by 2 the right shifts differ, sar32 giving -2 and shr32 giving
    // 0x3FFFFFFE.
    EXPECT_EQ(shl32(c.x, c.n), c.shl);
    EXPECT_EQ(sar32(c.x, c.n), c.sar);
    EXPECT_EQ(shl32(static_cast<uint32_t>(c.x), c.n), c.shlU);
    EXPECT_EQ(shr32(static_cast<uint32_t>(c.x), c.n), c.shrU);
  }
}

TEST(GoArith, NegativeShiftCountIsAFault) {
  EXPECT_THROW(shl32(int32_t{1}, -1), Fault);
  EXPECT_THROW(shl32(uint32_t{1}, -1), Fault);
  EXPECT_THROW(shr32(1u, -1), Fault);
  // A negative count is also below 32, so without the check made first it would reach the bare >>,
  // where it is undefined.
  EXPECT_THROW(sar32(-1, std::numeric_limits<int64_t>::min()), Fault);
}

TEST(GoArith, SafeFloatToInt) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    int32_t i32;
    int64_t i64;
  };
  // The two result columns part once v leaves the 32-bit range: 2147483648.0 saturates to kMax in
  // i32 but is exact in i64.
  const Case cases[] = {
      {0.0, 0, 0},
      {-0.0, 0, 0},
      {nan, 0, 0},
      {-nan, 0, 0},
      {1.9, 1, 1},          // truncation toward zero
      {-1.9, -1, -1},
      {2147483647.0, kMax, 2147483647},
      {2147483647.9, kMax, 2147483647},
      {2147483648.0, kMax, 2147483648LL},
      {-2147483648.0, kMin, -2147483648LL},
      {-2147483648.9, kMin, -2147483648LL},
      {-2147483649.0, kMin, -2147483649LL},
      {1e300, kMax, std::numeric_limits<int64_t>::max()},
      {-1e300, kMin, std::numeric_limits<int64_t>::min()},
      {inf, kMax, std::numeric_limits<int64_t>::max()},
      {-inf, kMin, std::numeric_limits<int64_t>::min()},
      {0x1p63, kMax, std::numeric_limits<int64_t>::max()},
      {-0x1p63, kMin, std::numeric_limits<int64_t>::min()},
      {0x1p62, kMax, int64_t{1} << 62},
      {9223372036854774784.0, kMax, 9223372036854774784LL},  // largest double below 2^63
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.v);
    EXPECT_EQ(SafeInt32(c.v), c.i32);
    EXPECT_EQ(SafeInt64(c.v), c.i64);
  }
}

TEST(GoArith, RoundHalfAwayFromZero) {
  struct Case {
    double v, want;
  };
  const Case cases[] = {
      {2.5, 3.0},
      {-2.5, -3.0},
      {0.5, 1.0},
      {-0.5, -1.0},
      {1.5, 2.0},          // not banker's rounding
      {0.49999999999999994, 0.0},  // x + 0.5 would round up to 1
      {-0.49999999999999994, -0.0},
      {2.4999999999999996, 2.0},
      {4503599627370495.5, 4503599627370496.0},  // 2^52 - 0.5
      {4503599627370497.0, 4503599627370497.0},  // beyond 2^52 every double is whole
      {1e300, 1e300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.v);
    EXPECT_EQ(RoundHalfAway(c.v), c.want);
    // -0.0 compares equal to 0.0, so the sign needs its own check; -0.49999999999999994 must give
    // -0.0.
    EXPECT_EQ(std::signbit(RoundHalfAway(c.v)), std::signbit(c.want));
  }
  // NaN is unequal even to itself, so it cannot be a row of the table.
  EXPECT_TRUE(std::isnan(RoundHalfAway(std::nan(""))));
  EXPECT_EQ(RoundHalfAway(-std::numeric_limits<double>::infinity()), -std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace pelorin::base
