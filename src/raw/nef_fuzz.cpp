// Fuzz target: decodeNEF (Nikon NEF: maker note, loader choice, Huffman
// data with the linearisation curve, packed, unpacked and 14-bit packed).
#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "base/guard.h"
#include "raw/nef.h"

using namespace pelorin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    base::guard([&] { (void)raw::decodeNEF({data, size}); }, raw::kDamagedFile);
  } catch (const base::Error&) {
  }
  return 0;
}
