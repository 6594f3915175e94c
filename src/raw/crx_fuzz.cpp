// Fuzz target: parseCMP1 on the input's first bytes, and crxDecode with one
// of a few fixed valid headers (chosen by the first byte) over the rest of
// the input as media.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/error.h"
#include "base/guard.h"
#include "raw/crx.h"
#include "raw/raw.h"

using namespace pelorin;

namespace {

// 96 x 64 frames of four planes, 14 bits; levels, version, encType and
// tiles vary.
raw::crxHeader fixedHeader(uint8_t sel) {
  raw::crxHeader h;
  h.version = (sel & 4) != 0 ? 0x200 : 0x100;
  h.fWidth = 96;
  h.fHeight = 64;
  h.tileWidth = (sel & 8) != 0 ? 48 : 96;
  h.tileHeight = 64;
  h.nBits = 14;
  h.nPlanes = 4;
  h.cfaLayout = (sel >> 6) & 3;
  h.imageLevels = sel & 3;
  static constexpr std::array<int, 4> kEnc = {0, 1, 3, 0};
  h.encType = kEnc[(sel >> 4) & 3];
  h.medianBits = 14;
  h.mdatHdrSize = 0;  // set from the media
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)raw::parseCMP1({data, size < 85 ? size : 85});
  if (size < 3) return 0;
  raw::crxHeader h = fixedHeader(data[0]);
  // Bytes 1-2: the header-area length.
  h.mdatHdrSize = (static_cast<int64_t>(data[1]) << 8 | data[2]);
  std::vector<uint16_t> pix(96 * 64);
  raw::crxOutput out;
  out.pix = pix.data();
  out.w = 96;
  out.h = 64;
  try {
    base::guard([&] { raw::crxDecode({data + 3, size - 3}, out, h); }, raw::kDamagedFile);
  } catch (const base::Error&) {
  }
  return 0;
}
