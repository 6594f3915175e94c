// Feeds arbitrary bytes to the held-out set's index parser: it answers a
// set whose every item passed the checks, or throws base::Error.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "evalset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto set = pelorin::nnprep::ParseIndex(text);
    if (set.Items.empty()) __builtin_trap();
    for (const auto& it : set.Items) {
      if (it.Picture.empty() || it.Label.empty() || !(it.Sensitivity >= 0 && it.Sensitivity <= 1)) __builtin_trap();
    }
  } catch (const pelorin::base::Error&) {
  }
  return 0;
}
