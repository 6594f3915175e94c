// Feeds arbitrary bytes to the dust-mask file reader. The key the reader
// expects is the one the seeds carry, so inputs get past the header checks
// and reach the size checks and the inflater.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/dustcache.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  static constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
  if (auto m = pelorin::server::decodeDustFile(bytes, kKey)) {
    if (m->mask.size() != uint64_t{m->W} * m->H) __builtin_trap();
  }
  return 0;
}
