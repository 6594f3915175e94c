// Fuzz target: the "gain.bin" parser on arbitrary bytes. It either throws
// base::Error or gives a grid whose size matches the bytes and whose gains
// are all finite and at least 0.05.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/error.h"
#include "imgproc/flat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelorin::imgproc;
  try {
    auto f = parseFlat(std::string_view(reinterpret_cast<const char*>(data), size));
    if (f->GW < 1 || f->GH < 1 ||
        f->Gain.size() != static_cast<size_t>(f->GW) * static_cast<size_t>(f->GH) * 3 ||
        8 + 4 * f->Gain.size() != size) {
      std::abort();
    }
    for (float g : f->Gain) {
      if (!std::isfinite(g) || g < 0.05f) std::abort();
    }
    // A parsed grid must be safe to apply to a small picture.
    auto p = NewRGB(3, 2);
    f->Apply(*p);
  } catch (const pelorin::base::Error&) {
  }
  return 0;
}
