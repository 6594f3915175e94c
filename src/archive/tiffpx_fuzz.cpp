// Fuzzes the tiff-px decoder: the first 3 bytes are the file size from the
// manifest (up to 16 MiB), the rest the member.
#include <cstdint>
#include <string_view>

#include "archive/codec.h"
#include "archive/tiffpx.h"
#include "base/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int64_t fileSize = data[0] | data[1] << 8 | data[2] << 16;
  const std::string_view member(reinterpret_cast<const char*>(data + 3), size - 3);
  try {
    (void)pelorin::archive::decode("tiff-px", member, fileSize);
  } catch (const pelorin::base::Error&) {
  }
  return 0;
}
