// Fuzz target: DecodeJPEG on arbitrary bytes, under a 64 MB libjpeg memory
// limit. It either throws base::Error or returns a picture whose planes
// cover every pixel that the accessors reach.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/error.h"
#include "imgproc/jpegdec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelorin::imgproc;
  const std::span<const uint8_t> in(data, size);
  try {
    // Keep the fuzzer away from pictures that are merely big.
    const JPEGHeader h = ReadJPEGHeader(in);
    if (static_cast<long long>(h.W) * h.H > 4'000'000) return 0;
    const JPEGImage img = DecodeJPEG(in, JPEGOptions{64 << 20});
    if (img.W() != h.W || img.H() != h.H) std::abort();
    const int W = img.W(), H = img.H();
    if (W < 1 || H < 1) std::abort();
    switch (img.Kind) {
      case JPEGKind::YCbCr:
        if (img.YOffset(W - 1, H - 1) >= img.Y.size() || img.COffset(W - 1, H - 1) >= img.Cb.size() ||
            img.COffset(W - 1, H - 1) >= img.Cr.size()) {
          std::abort();
        }
        (void)img.RGBAt(W - 1, H - 1);
        break;
      case JPEGKind::Gray:
        if (img.YOffset(W - 1, H - 1) >= img.Y.size()) std::abort();
        break;
      case JPEGKind::RGB:
      case JPEGKind::CMYK: {
        const size_t n = img.Kind == JPEGKind::RGB ? 3 : 4;
        if (img.Pix.size() != static_cast<size_t>(img.Stride) * H || static_cast<size_t>(img.Stride) != n * W) {
          std::abort();
        }
        break;
      }
    }
  } catch (const pelorin::base::Error&) {
  }
  return 0;
}
