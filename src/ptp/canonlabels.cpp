/*
 * Turns Canon exposure codes into display text in two steps: a power of two gives the exact
 * exposure, then a search snaps it to the closest entry of a fixed nominal table. The label
 * functions pick off their special codes before any arithmetic. No state is kept between calls.
 */
#include "ptp/canonlabels.h"

#include <cmath>
#include <limits>

#include "base/format.h"

namespace pelorin::ptp {

namespace {

// Nominal shutter times of 0.3 s and longer, in seconds.
constexpr double kLongTimes[] = {30, 25, 20, 15, 13, 10, 8, 6, 5, 4, 3.2, 3,
                                 2.5, 2, 1.6, 1.5, 1.3, 1, 0.8, 0.7, 0.6, 0.5, 0.4, 0.3};
// Nominal denominators of shorter times (1/x s).
constexpr double kDenominators[] = {4,    5,    6,    8,     10,    13,    15,    20,    25,    30,   40,
                                    45,   50,   60,   80,    90,    100,   125,   160,   180,   200,  250,
                                    320,  350,  400,  500,   640,   750,   800,   1000,  1250,  1500, 1600,
                                    2000, 2500, 3000, 3200,  4000,  5000,  6000,  6400,  8000,  10000, 12800,
                                    16000, 20000, 25600, 32000, 40000, 51200, 64000};
// Nominal f-numbers.
constexpr double kApertures[] = {1.0, 1.1, 1.2, 1.4, 1.6, 1.8, 2.0, 2.2, 2.5, 2.8, 3.2, 3.5, 4.0,
                                 4.5, 5.0, 5.6, 6.3, 7.1, 8.0, 9.0, 10,  11,  13,  14,  16,  18,
                                 20,  22,  25,  29,  32,  36,  40,  45,  51,  57,  64};
// Nominal ISO speeds.
constexpr double kISOs[] = {50,    64,    80,    100,   125,   160,   200,   250,   320,   400,   500,
                            640,   800,   1000,  1250,  1600,  2000,  2500,  3200,  4000,  5000,  6400,
                            8000,  10000, 12800, 16000, 20000, 25600, 32000, 40000, 51200, 102400};

// Pins the table lengths, so an entry lost or added in an edit stops the build.
static_assert(std::size(kLongTimes) == 24 && std::size(kDenominators) == 51 &&
              std::size(kApertures) == 37 && std::size(kISOs) == 32);

constexpr uint32_t kAllOnes = 0xFFFFFFFF;

}  // namespace

double TvSeconds(uint32_t code) {
  if (code < 16) return 0;
  // Code 48 gives 2 s and code 64 gives 0.5 s. The subtraction is done in double, so codes above
  // 56 go negative instead of wrapping.
  return std::exp2((56.0 - static_cast<double>(code)) / 8.0);
}

double nominal(std::span<const double> table, double x) {
  double best = table.front();
  double dist = std::numeric_limits<double>::infinity();
  for (double e : table) {
    // The logarithm compares ratios: for 0.35, the entry 0.4 (0.134 away) beats 0.3 (0.154 away),
    // although both differ by 0.05.
    const double d = std::fabs(std::log(e / x));
    if (d < dist) {  // NaN compares false: never chosen
      best = e;
      dist = d;
    }
  }
  return best;
}

std::string TvLabel(uint32_t code) {
  if (code == 12) return "Bulb";
  if (code == 0 || code == kAllOnes) return "Auto";
  const double t = TvSeconds(code);
  // Code 69 is 0.324 s and shows as 0.3 seconds; code 70 is 0.297 s and shows as 1/4.
  if (t >= 0.3) {
    // One decimal is printed, so trimming turns "30.0" into "30": the point stops the loop before
    // the zero of 30.
    std::string s = base::Sprintf("%.1f", nominal(kLongTimes, t));
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    return s + "\"";
  }
  // t is 0 for codes below 16: 1/t is infinite and the first denominator wins.
  return base::Sprintf("1/%g", nominal(kDenominators, 1 / t));
}

std::string AvLabel(uint32_t code) {
  if (code == 0 || code == kAllOnes) return "--";
  // Code 48 gives 2^2.5 = 5.657, which becomes f/5.6.
  return base::Sprintf("f/%g", nominal(kApertures, std::exp2((static_cast<double>(code) - 8) / 16)));
}

std::string ISOLabel(uint32_t code) {
  if (code == 0) return "Auto";
  // Code 75 gives 129.7, which becomes 125.
  return base::Sprintf("%g", nominal(kISOs, 100 * std::exp2((static_cast<double>(code) - 72) / 8)));
}

}  // namespace pelorin::ptp
