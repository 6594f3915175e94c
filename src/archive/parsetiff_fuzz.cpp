// Fuzzes parseTIFF and the pixel reader on arbitrary files.
#include <cstdint>
#include <string_view>

#include "archive/tiffpx.h"
#include "base/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  try {
    const pelorin::archive::tiffLayout l = pelorin::archive::parseTIFF(file);
    (void)l.pixels(file);
  } catch (const pelorin::base::Error&) {
  }
  return 0;
}
