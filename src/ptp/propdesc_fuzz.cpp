// Fuzzes ParsePropDesc with arbitrary device bytes; an enumeration count
// larger than the dataset must not allocate ahead of the values.
#include <cstddef>
#include <cstdint>

#include "ptp/ptp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pelorin::ptp::PropDesc p;
  try {
    pelorin::ptp::ParsePropDesc({data, size}, p);
  } catch (const pelorin::base::Error&) {
  }
  return 0;
}
