// Any bytes through the flash operations log decoder: it must never read
// past its input, and the JSON of every record it returns must encode.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/json.h"
#include "coolscan/scanner.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelorin;
  const auto recs = coolscan::DecodeFlashLog(std::span<const uint8_t>(data, size));
  (void)base::json::Marshal(recs);
  for (size_t i = 1; i < recs.size(); ++i) {
    if (recs[i - 1].Seq > recs[i].Seq) __builtin_trap();
  }
  return 0;
}
