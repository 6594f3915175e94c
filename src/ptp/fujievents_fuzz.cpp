// Fuzzes ParseFujiEvents with arbitrary device bytes: entries come only when
// the list holds every entry its count promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ptp/fuji.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto ev = pelorin::ptp::ParseFujiEvents({data, size});
  if (!ev.empty() && 2 + 6 * ev.size() > size) std::abort();
  if (!ev.empty() && ev.size() != size_t(data[0] | data[1] << 8)) std::abort();
  return 0;
}
