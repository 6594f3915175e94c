// Fuzz target: decodeHEIF on arbitrary bytes, with and without the box
// reduction. It either throws base::Error or returns a picture of the
// reported size (reduced) whose samples are finite and not negative.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/error.h"
#include "imgproc/heif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelorin::imgproc;
  const std::span<const uint8_t> in(data, size);
  for (int limit : {0, 8}) {
    try {
      const DecodedHEIF d = decodeHEIF(in, limit);
      const int f = detail::heifBoxFactor(d.FullW, d.FullH, limit);
      if (!d.Picture || d.Picture->W != d.FullW / f || d.Picture->H != d.FullH / f) std::abort();
      for (float v : d.Picture->Pix) {
        if (!std::isfinite(v) || v < 0) std::abort();
      }
    } catch (const pelorin::base::Error&) {
    }
  }
  return 0;
}
