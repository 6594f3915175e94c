// Fuzz target: the proxy decoder on arbitrary bytes. Any input either
// decodes to a picture whose size matches the bytes, or is refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "imgproc/half.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelorin::imgproc;
  auto [p, ok] = DecodeHalf(std::string_view(reinterpret_cast<const char*>(data), size));
  if (ok) {
    if (p == nullptr || p->Pix.size() * 2 + 12 != size ||
        static_cast<size_t>(p->W) * static_cast<size_t>(p->H) * 3 != p->Pix.size()) {
      std::abort();
    }
    // What decodes re-encodes to the same bytes, except for infinities and
    // NaN, which the encoder saturates to the largest finite value.
    const std::string again = EncodeHalf(*p);
    if (again.size() != size || std::memcmp(again.data(), data, 12) != 0) std::abort();
    for (size_t i = 12; i + 1 < size; i += 2) {
      const bool special = (data[i + 1] & 0x7C) == 0x7C;
      const bool same = again[i] == static_cast<char>(data[i]) && again[i + 1] == static_cast<char>(data[i + 1]);
      if (!special && !same) std::abort();
    }
  } else if (p != nullptr) {
    std::abort();
  }
  return 0;
}
