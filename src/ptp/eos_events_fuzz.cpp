// Fuzzes the Canon event parser with arbitrary camera bytes: it returns the
// records before the first bad one and never fails, and every record's debug
// line can be written.
#include <cstddef>
#include <cstdint>

#include "ptp/eos.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (const auto& e : pelorin::ptp::ParseEOSEvents({data, size})) (void)e.String();
  return 0;
}
