// Fuzzes ParseNikonObjectInfo (ObjectInfo with its parent object) with
// arbitrary device bytes: a dataset it accepts is long enough to hold the
// parent, which is the u32 at offset 38.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ptp/nikon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    auto oi = pelorin::ptp::ParseNikonObjectInfo({data, size});
    if (size < 42) std::abort();
    const uint32_t parent = data[38] | data[39] << 8 | data[40] << 16 | uint32_t(data[41]) << 24;
    if (oi.Parent != parent) std::abort();
  } catch (const pelorin::base::Error&) {
  }
  return 0;
}
