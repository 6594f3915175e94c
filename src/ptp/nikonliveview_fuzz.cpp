// Fuzzes NikonLiveViewJPEG with arbitrary device bytes: a frame it returns
// lies inside the object and starts with FF D8 FF.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ptp/nikon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    auto jpeg = pelorin::ptp::NikonLiveViewJPEG({data, size});
    if (jpeg.data() < data || jpeg.data() + jpeg.size() > data + size) std::abort();
    if (jpeg.size() < 3 || jpeg[0] != 0xFF || jpeg[1] != 0xD8 || jpeg[2] != 0xFF) std::abort();
  } catch (const pelorin::base::Error&) {
  }
  return 0;
}
