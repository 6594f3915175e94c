// Fuzz target: ReadMetadata, the raw entry's metadata-only read (format
// detection by content, then every format's parser without pixels).
#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "raw/decode.h"

using namespace pelorin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    (void)raw::ReadMetadata(raw::BytesReader({data, size}), static_cast<int64_t>(size));
  } catch (const base::Error&) {
  }
  return 0;
}
