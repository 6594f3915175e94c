// Decodes fuzzed bytes as a picture file and lays it out as a film frame.
// Every input must give a frame whose pixels all exist, or a base::Error.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "coolemu/film.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const auto f = pelorin::coolemu::LoadFrameBytes(std::span<const uint8_t>(data, size), "fuzz", 65, 24);
    if (f.W < 1 || f.H < 1 || f.Lin.size() != size_t(f.W * f.H * 3)) __builtin_trap();
    // Corners and beyond them read inside the picture.
    volatile double s = f.sample(0, -5, -5) + f.sample(2, double(f.W) + 5, double(f.H) + 5);
    (void)s;
  } catch (const pelorin::base::Error&) {
  }
  return 0;
}
