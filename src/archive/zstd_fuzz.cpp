// Fuzzes decode("zstd"): the first 4 bytes are the limit (a signed 32-bit
// little-endian value, so negative limits occur; positive ones are taken
// modulo 16 MiB to keep runs fast), the rest the member.
#include <cstdint>
#include <string_view>

#include "archive/codec.h"
#include "base/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const int32_t limit = static_cast<int32_t>(static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                                             static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24);
  const int64_t lim = limit > 0 ? limit % (1 << 24) : limit;
  const std::string_view member(reinterpret_cast<const char*>(data + 4), size - 4);
  try {
    const std::string out = pelorin::archive::decode("zstd", member, lim);
    if (static_cast<int64_t>(out.size()) > lim) __builtin_trap();
  } catch (const pelorin::base::Error&) {
  }
  return 0;
}
