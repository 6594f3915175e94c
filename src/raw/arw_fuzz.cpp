// Fuzz target: decodeARW (Sony ARW and DNG: strips, packed bits, lossless
// JPEG tiles on worker threads, curve compression, crop and trim).
#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "base/guard.h"
#include "raw/arw.h"

using namespace pelorin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    base::guard([&] { (void)raw::decodeARW({data, size}); }, raw::kDamagedFile);
  } catch (const base::Error&) {
  }
  return 0;
}
