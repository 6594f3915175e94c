// Fuzz target: decodeRW2 (Panasonic RW2 tags, geometry table, raw format 7
// blocks, crop).
#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "base/guard.h"
#include "raw/rw2.h"

using namespace pelorin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    base::guard([&] { (void)raw::decodeRW2({data, size}); }, raw::kDamagedFile);
  } catch (const base::Error&) {
  }
  return 0;
}
