// Fuzzes the USB transport's reading of containers: the input is a stream
// of bulk reads (each a u16 little-endian length, then that many bytes) fed
// through the loopback pipe into one Transact. Length fields up to 4 GiB
// must never size an allocation (the run has a 128 MiB ceiling).
#include <cstddef>
#include <cstdint>

#include "ptp/testing/responder.h"
#include "ptp/usb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto pipe = std::make_unique<pelorin::ptptest::LoopbackPipe>(nullptr, 512);
  pipe->ScriptOnly = true;
  size_t i = 0;
  while (i + 2 <= size) {
    size_t n = data[i] | (data[i + 1] << 8);
    i += 2;
    n = std::min(n, size - i);
    pipe->Script.emplace_back(data + i, data + i + n);
    i += n;
  }
  pelorin::ptp::usbTransport t(std::move(pipe));
  try {
    t.Transact(0x1009, {1}, std::nullopt, true);
  } catch (const pelorin::base::Error&) {
  }
  return 0;
}
