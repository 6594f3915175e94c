// Fuzzes ParseNikonEvents with arbitrary device bytes: events come only when
// the list holds every record its count promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ptp/nikon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto ev = pelorin::ptp::ParseNikonEvents({data, size});
  if (!ev.empty() && 2 + 6 * ev.size() > size) std::abort();
  if (!ev.empty() && ev.size() != size_t(data[0] | data[1] << 8)) std::abort();
  return 0;
}
