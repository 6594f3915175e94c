// Feeds arbitrary bytes as a live-view JPEG to the brightness measure and
// the linear-picture conversion: each must measure or refuse with an error,
// never crash, and a measured picture must be at most 640 pixels wide.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "server/live.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  try {
    const auto st = pelorin::server::lumaStats(bytes);
    if (st.level < 0 || st.level > 255 || st.clipped < 0 || st.clipped > 1) __builtin_trap();
  } catch (const pelorin::base::Error&) {
  }
  try {
    const auto pic = pelorin::server::toLinear(pelorin::server::decodeLive(bytes));
    if (pic->W > 640) __builtin_trap();
  } catch (const pelorin::base::Error&) {
  }
  return 0;
}
