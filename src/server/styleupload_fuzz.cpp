// Feeds arbitrary bytes to the decoding of an uploaded edit: the content
// sniffing and the JPEG, PNG and HEIF paths of rgbFromImage. Every input
// gives a picture or a base::Error, never a crash, and a picture never
// exceeds the upload limit's pixel count or leaves [0, 1].
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "server/styles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelorin;
  const std::span<const uint8_t> bytes(data, size);
  (void)server::sniffUpload(bytes);
  try {
    imgproc::RGBPtr pic = server::decodeUpload(bytes);
    if (!pic || pic->W <= 0 || pic->H <= 0) __builtin_trap();
    if (int64_t{pic->W} * pic->H > server::kMaxStylePixels) __builtin_trap();
    for (float v : pic->Pix) {
      if (!(v >= 0.0f && v <= 1.0f)) __builtin_trap();
    }
  } catch (const base::Error&) {
  }
  return 0;
}
