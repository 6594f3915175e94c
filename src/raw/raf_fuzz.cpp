// Fuzz target: parseRAF and decode (Fujifilm RAF header, directory, CFA
// block, preview EXIF and maker note, compressed header, crop, samples).
#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "base/guard.h"
#include "raw/raf.h"

using namespace pelorin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    base::guard([&] { (void)raw::parseRAF({data, size}).decode(); }, raw::kDamagedFile);
  } catch (const base::Error&) {
  }
  return 0;
}
