// Fuzz target: DecodeTIFF on arbitrary bytes. It either throws base::Error
// or returns a picture of the directory's size whose infrared plane, when
// present, matches it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/error.h"
#include "imgproc/tiff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelorin::imgproc;
  try {
    const DecodedTIFF d = DecodeTIFF(std::span<const uint8_t>(data, size));
    const RGB& p = *d.Picture;
    const size_t n = static_cast<size_t>(p.W) * static_cast<size_t>(p.H);
    if (p.W < 1 || p.H < 1 || p.Pix.size() != 3 * n) std::abort();
    if (d.Info.IR != !p.IR.empty() || (d.Info.IR && p.IR.size() != n)) std::abort();
    if (d.Info.Bits != 8 && d.Info.Bits != 16) std::abort();
  } catch (const pelorin::base::Error&) {
  }
  return 0;
}
