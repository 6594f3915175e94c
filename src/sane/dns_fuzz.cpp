// Parses arbitrary datagrams as DNS answers and reads names at every offset
// of the records' data.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sane/dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view msg(reinterpret_cast<const char*>(data), size);
  try {
    for (const auto& rr : pelorin::sane::dnsParse(msg)) pelorin::sane::dnsName(msg, rr.dataOff);
  } catch (const pelorin::base::Error&) {
  }
  for (size_t off = 0; off < size && off < 64; ++off) pelorin::sane::dnsName(msg, off);
  return 0;
}
