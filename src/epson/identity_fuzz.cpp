// parseExtIdentity over arbitrary blocks: an error for short blocks, never a
// read past the end, and a model name of at most 16 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "epson/esci.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelorin::epson;
  identityResult r = parseExtIdentity(std::span(data, size));
  if (size < 62 && !r.err) std::abort();
  if (r.id.Model.size() > 16) std::abort();
  if (size >= 80) {
    // The scan-parameter parser takes the first 64 bytes the same way.
    scanParams p = parseScanParams(std::span(data, 64));
    auto b = p.bytes();
    if (parseScanParams(b) != p) std::abort();
  }
  return 0;
}
