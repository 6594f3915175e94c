// Fuzzes ParseSonyProps with arbitrary device bytes: every property it keeps
// must have been read whole from the bytes present.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ptp/sony.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    auto props = pelorin::ptp::ParseSonyProps({data, size});
    // Each property takes at least 9 bytes (code, type, two flag bytes,
    // form) after the 8-byte count.
    if (props.size() * 9 + 8 > size) std::abort();
  } catch (const pelorin::base::Error&) {
  }
  return 0;
}
