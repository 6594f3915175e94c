// Fuzz target: parseRAF and decode (Fujifilm RAF header, directory, CFA
// block, preview EXIF and maker note, compressed header, crop, samples, and
// the compressed codec's strips). Inputs that begin with the compressed
// header's "IS" go straight to fujiDecode, so that mutations of the codec's
// bits need not keep a RAF around them.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/error.h"
#include "base/guard.h"
#include "raw/fuji.h"
#include "raw/raf.h"

using namespace pelorin;

namespace {

// A common X-Trans pattern at the raw origin (0 red, 1 green, 2 blue).
constexpr raw::xtransPattern kPattern = {{
    {1, 1, 0, 1, 1, 2},
    {1, 1, 2, 1, 1, 0},
    {2, 0, 1, 0, 2, 1},
    {1, 1, 2, 1, 1, 0},
    {1, 1, 0, 1, 1, 2},
    {0, 2, 1, 2, 0, 1},
}};

void decodeCompressed(std::span<const uint8_t> b) {
  const raw::fujiHeader h = raw::parseFujiHeader(b, 0);
  const int64_t samples = int64_t{h.rawWidth} * h.rawHeight;
  // The decoder's own plausibility bound for RAFs: 64 samples per byte.
  if (samples > 64 * static_cast<int64_t>(b.size())) return;
  std::vector<uint16_t> out(static_cast<size_t>(samples));
  raw::fujiDecode(b, 0, h, out, h.rawWidth, kPattern);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> b(data, size);
  try {
    if (size >= 2 && std::memcmp(data, "IS", 2) == 0) {
      base::guard([&] { decodeCompressed(b); }, raw::kDamagedFile);
    } else {
      base::guard([&] { (void)raw::parseRAF(b).decode(); }, raw::kDamagedFile);
    }
  } catch (const base::Error&) {
  }
  return 0;
}
