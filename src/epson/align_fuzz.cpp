// alignIR on planes from the input: two size bytes (0..300 px each), then
// samples for red and infrared (repeated when the input is short). The
// result must be a plane of the right size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "epson/align.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  int w = (data[0] | (data[1] & 1) << 8) % 301, h = (data[2] | (data[3] & 1) << 8) % 301;
  data += 4;
  size -= 4;
  size_t n = size_t(w) * h;
  std::vector<uint16_t> pix(3 * n), ir(n);
  for (size_t i = 0; i < n && size > 0; ++i) {
    pix[3 * i] = uint16_t(data[(2 * i) % size] * 257);
    ir[i] = uint16_t(data[(2 * i + 1) % size] * 257);
  }
  auto irp = std::make_shared<const std::vector<uint16_t>>(std::move(ir));
  auto r = pelorin::epson::alignIR(pix, irp, w, h);
  if (!r.plane || r.plane->size() != n) std::abort();
  return 0;
}
