/*
 * Turns a finite float or double into its shortest round-trip digits and the place of the decimal
 * point. One template does the work for both widths. The string form fills a stack buffer through
 * it and adds the sign; the buffer form leaves the sign to the caller.
 */
#include "base/floattext.h"

#include <cassert>
#include <charconv>
#include <cmath>

namespace pelorin::base {
namespace {

// std::to_chars in scientific form with no precision gives the shortest
// round-trip digits as "d.ddde±XX"; rearranged into digits and a point.
template <class F>
int DigitsOf(F x, char* out, int& point) {
  assert(std::isfinite(x));
  if (x == 0) {
    out[0] = '0';
    point = 1;
    return 1;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  assert(res.ec == std::errc());
  const char* p = buf;
  int n = 0;
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') out[n++] = *p;
  }
  assert(p < res.ptr);
  ++p;  // 'e'
  bool neg = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  int exp = 0;
  for (; p < res.ptr; ++p) exp = exp * 10 + (*p - '0');
  // Scientific form has one digit before the point, so 1234.5, printed as 1.2345e+03, gives digits
  // 12345 and point 4.
  point = (neg ? -exp : exp) + 1;
  return n;
}

template <class F>
ShortestDecimal Decimal(F x) {
  ShortestDecimal d;
  d.negative = std::signbit(x);
  char buf[kMaxShortestDigits];
  int n = DigitsOf(x, buf, d.point);
  d.digits.assign(buf, static_cast<size_t>(n));
  return d;
}

}  // namespace

ShortestDecimal Shortest(double x) { return Decimal(x); }
ShortestDecimal Shortest(float x) { return Decimal(x); }
int ShortestDigits(double x, char* buf, int& point) { return DigitsOf(x, buf, point); }
int ShortestDigits(float x, char* buf, int& point) { return DigitsOf(x, buf, point); }

}  // namespace pelorin::base
