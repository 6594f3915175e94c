// Fuzzes ParseObjectInfo with arbitrary device bytes.
#include <cstddef>
#include <cstdint>

#include "ptp/ptp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pelorin::ptp::ObjectInfo o;
  try {
    pelorin::ptp::ParseObjectInfo({data, size}, o);
  } catch (const pelorin::base::Error&) {
  }
  return 0;
}
