// Feeds arbitrary bytes to the thumbnail frame-header reader of the contact
// sheet: it must answer a size or none, never crash or read past the end.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/contact.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto s = pelorin::server::jpegSize(bytes)) {
    if (s->first <= 0 || s->second <= 0) __builtin_trap();
  }
  return 0;
}
