// Fuzzes the live-view answer walker and the JPEG search with arbitrary
// camera bytes: never fails, and a frame found always lies inside the data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ptp/eos.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = pelorin::ptp::ParseViewfinder({data, size});
  if (v.JPEG && v.JPEG->size() > size) std::abort();
  return 0;
}
