// Feeds arbitrary text to the roll "shot" date reader: it must never crash
// or recurse, and whatever it finds must be a real date with a known
// precision in the years it reads.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/exportmeta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto d = pelorin::server::shotDate(text);
  if (d.found) {
    const int y = d.date.Year();
    if (y < 1900 || y > 2099) __builtin_trap();
    if (d.precision < pelorin::server::kPrecisionDay || d.precision > pelorin::server::kPrecisionYear) __builtin_trap();
    if (d.precision == pelorin::server::kPrecisionYear && (d.date.Month() != 1 || d.date.Day() != 1)) __builtin_trap();
  }
  return 0;
}
