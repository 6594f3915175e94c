// Fuzz target: Decode, the raw entry (format detection by content, then the
// full decoder of every format, worker threads included).
#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "raw/decode.h"

using namespace pelorin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    (void)raw::Decode(raw::BytesReader({data, size}), static_cast<int64_t>(size));
  } catch (const base::Error&) {
  }
  return 0;
}
