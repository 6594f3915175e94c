// Fuzzes ParseObjectHandles with arbitrary device bytes: a list it returns
// has exactly its count of handles, all inside the data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ptp/fuji.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    auto hs = pelorin::ptp::ParseObjectHandles({data, size});
    const uint32_t count = data[0] | data[1] << 8 | data[2] << 16 | uint32_t(data[3]) << 24;
    if (hs.size() != count || 4 + 4 * uint64_t(count) > size) std::abort();
  } catch (const pelorin::base::Error&) {
  }
  return 0;
}
