// Fuzzes SonyLiveViewJPEG with arbitrary device bytes: a frame it returns
// lies inside the object and starts with a JPEG marker.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ptp/sony.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    auto jpeg = pelorin::ptp::SonyLiveViewJPEG({data, size});
    if (jpeg.data() < data || jpeg.data() + jpeg.size() > data + size) std::abort();
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) std::abort();
  } catch (const pelorin::base::Error&) {
  }
  return 0;
}
