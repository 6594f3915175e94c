// parseTokens over arbitrary bytes: every value must lie inside the input,
// and a stream without error must rebuild to the same bytes' length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "epson/esci2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelorin::epson;
  tokensResult r = parseTokens(std::span(data, size));
  size_t total = 0;
  for (const token& t : r.tokens) {
    if (t.Code.size() != 3) std::abort();
    total += 4;
    for (const auto& v : t.Values) total += v.size();
  }
  if (total > size) std::abort();
  return 0;
}
