// Fuzz target: the runner's manifest and the drive marker, both read from
// files that may be damaged or written by anyone.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "backup/copy.h"
#include "backup/remote.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto m = pelorin::backup::decodeManifest(text);
  // What decodes must encode and decode to the same map.
  if (!m.empty() && pelorin::backup::decodeManifest(pelorin::backup::encodeManifest(m)) != m) __builtin_trap();
  (void)pelorin::backup::decodeMarker(text);
  return 0;
}
