// Feeds arbitrary bytes to the decoders of records that a source or manager
// hands back: a container (type from the first byte, length from its header,
// then decoded from exactly that many bytes when they are there), an image
// information record and a memory-transfer record. Damaged input may throw
// base::Fault; anything else (a crash, a read past the input) is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/error.h"
#include "twain/records.h"

using namespace pelorin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint16_t con = 3 + data[0] % 5;  // ARRAY..RANGE and one unknown type
  std::span<const uint8_t> rest(data + 1, size - 1);
  try {
    size_t head = twain::containerHeader(con);
    if (rest.size() >= head) {
      uint64_t n = twain::containerLen(con, rest.first(head));
      if (n != 0 && n <= rest.size()) {
        twain::container c = twain::decodeContainer(con, rest.first(size_t(n)));
        (void)c.has(300);
      }
    }
  } catch (const base::Fault&) {
  }
  try {
    (void)twain::decodeContainer(con, rest);  // input may be shorter than it claims
  } catch (const base::Fault&) {
  }
  try {
    (void)twain::decodeImageInfo(rest);
  } catch (const base::Fault&) {
  }
  try {
    (void)twain::decodeMemXfer(rest);
  } catch (const base::Fault&) {
  }
  try {
    (void)twain::decodeIdentity(rest);
  } catch (const base::Fault&) {
  }
  return 0;
}
