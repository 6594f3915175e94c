// Feeds arbitrary bytes to the two picture decoders of a transfer: the first
// byte picks decodeDIB or a builder fed strips whose record (a 42-byte
// TW_IMAGEINFO, then 20-byte strip headers) comes from the input. Faults are
// base::Error; a crash, a read past the input or a huge allocation is a
// finding.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "twain/image.h"

using namespace pelorin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  try {
    if (data[0] & 1) {
      (void)twain::decodeDIB(in);
      return 0;
    }
    if (in.size() < twain::kImageInfoSize) return 0;
    twain::ImageInfo info = twain::decodeImageInfo(in.first(twain::kImageInfoSize));
    // Sizes are kept small enough that the fuzzer's memory limit is not what
    // stops it: the pixel cap itself is covered by the unit tests.
    constexpr uint64_t kLimit = 1u << 22;
    if (uint64_t(std::max(info.ImageWidth, 0)) * uint64_t(std::max(info.ImageLength, 0)) > kLimit) {
      return 0;
    }
    twain::builder b(info);
    in = in.subspan(twain::kImageInfoSize);
    for (int strips = 0; strips < 8 && in.size() >= 20; strips++) {
      uint32_t v[5];
      for (int i = 0; i < 5; i++) v[i] = base::LE32(in, size_t(i) * 4);
      in = in.subspan(20);
      uint64_t width = b.w != 0 ? uint64_t(b.w) : uint64_t(v[1]) + v[3];
      if (width * (uint64_t(v[2]) + v[4]) > kLimit) continue;
      b.put(in, v[0], v[1], v[2], v[3], v[4]);
    }
    (void)b.image();
  } catch (const base::Error&) {
  } catch (const base::Fault&) {
  }
  return 0;
}
