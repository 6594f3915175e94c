// Fuzzes ParseDeviceInfo with arbitrary device bytes: it returns a DeviceInfo
// or throws base::Error, never reads out of bounds or allocates from an
// unchecked count.
#include <cstddef>
#include <cstdint>

#include "ptp/ptp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    pelorin::ptp::ParseDeviceInfo({data, size});
  } catch (const pelorin::base::Error&) {
  }
  return 0;
}
