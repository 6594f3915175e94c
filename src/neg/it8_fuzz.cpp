// Reads any bytes as an IT8 reference text: parsing must end in a reference
// or an error, never a crash; a reference holds at least 100 grid patches
// and only finite Lab values.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/error.h"
#include "neg/it8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelorin;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  try {
    const neg::IT8Ref ref = neg::ParseIT8(in);
    int grid = 0;
    for (int r = 0; r < 12; ++r) {
      for (int c = 0; c < 22; ++c) grid += ref.Lab.contains(neg::IT8ID(r, c)) ? 1 : 0;
    }
    if (grid < 100) std::abort();
    for (const auto& [id, lab] : ref.Lab) {
      if (id != neg::normIT8ID(id)) std::abort();
      for (double v : lab) {
        if (!std::isfinite(v)) std::abort();
      }
    }
  } catch (const base::Error&) {
  }
  return 0;
}
