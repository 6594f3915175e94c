// Shortest round-trip decimal digits of binary floats, the common ground of
// the JSON number text and the %v/%g formatting of Sprintf.
#pragma once

#include <string>

namespace pelorin::base {

// A finite float as sign, significant digits and decimal exponent:
// value = ±0.d1d2…dn × 10^Point (Point counts digits before the point).
// Zero is digits "0", Point 1.
struct ShortestDecimal {
  bool negative = false;
  std::string digits;
  int point = 0;
};

// The fewest digits that read back to exactly x (float64 / float32 rules).
// x must be finite.
ShortestDecimal Shortest(double x);
ShortestDecimal Shortest(float x);

// The same without allocating, for hot paths: writes the digits of |x| into
// buf (room for kMaxShortestDigits), sets point as above and returns the
// digit count. x must be finite.
inline constexpr int kMaxShortestDigits = 17;
int ShortestDigits(double x, char* buf, int& point);
int ShortestDigits(float x, char* buf, int& point);

}  // namespace pelorin::base
