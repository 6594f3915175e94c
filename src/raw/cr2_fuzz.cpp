// Fuzz target: decodeCR2 (container, slices, masked black, crop).
#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "base/guard.h"
#include "raw/cr2.h"

using namespace pelorin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    base::guard([&] { (void)raw::decodeCR2({data, size}); }, raw::kDamagedFile);
  } catch (const base::Error&) {
  }
  return 0;
}
