// Feeds arbitrary bytes to the held-out sets' index parsers (dust, grain,
// white balance): each answers a set whose every item passed the checks, or
// throws base::Error.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "evalset.h"

// Each parser gets the same bytes in its own try block, so a refusal by one still lets the next
// run. An exception of another type is not caught and ends the run, as a trap does.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const auto set = pelorin::nnprep::ParseIndex(text);
    if (set.Items.empty()) __builtin_trap();
    for (const auto& it : set.Items) {
      // The range test is negated so that a NaN sensitivity, which fails both comparisons, traps
      // too.
      if (it.Picture.empty() || it.Label.empty() || !(it.Sensitivity >= 0 && it.Sensitivity <= 1)) __builtin_trap();
    }
  } catch (const pelorin::base::Error&) {
  }
  try {
    const auto set = pelorin::nnprep::ParseGrainIndex(text);
    for (const auto& it : set.Items) {
      if (it.Picture.empty() || it.Clean.empty() || !(it.Strength > 0 && it.Strength <= 1)) __builtin_trap();
      // A base of another length than three passes only when it is empty and the film is "e6".
      if (it.Film.Base.size() != 3 && !(it.Film.Kind == "e6" && it.Film.Base.empty())) __builtin_trap();
    }
  } catch (const pelorin::base::Error&) {
  }
  try {
    const auto set = pelorin::nnprep::ParseWBIndex(text);
    for (const auto& it : set.Items) {
      if (it.Picture.empty() || it.Base.size() != 3 || it.Target.size() != 4) __builtin_trap();
      for (double t : it.Target) {
        if (!std::isfinite(t)) __builtin_trap();
      }
    }
  } catch (const pelorin::base::Error&) {
  }
  // A refused text is an expected outcome, so it also ends here.
  return 0;
}
