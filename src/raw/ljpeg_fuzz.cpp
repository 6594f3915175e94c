// Fuzz target: parseLJPEG and decode of a whole stream.
#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "base/guard.h"
#include "raw/ljpeg.h"
#include "raw/raw.h"

using namespace pelorin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    base::guard(
        [&] {
          const raw::ljpeg j = raw::parseLJPEG({data, size});
          // Bound the work, not the memory safety: big frames are legal.
          if (static_cast<int64_t>(j.wide) * j.high * j.clrs > (int64_t{1} << 22)) return;
          uint64_t sum = 0;
          j.decode([&](int, std::span<const uint16_t> s) {
            for (uint16_t v : s) sum += v;
          });
          (void)sum;
        },
        raw::kDamagedFile);
  } catch (const base::Error&) {
  }
  return 0;
}
