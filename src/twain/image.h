// Turning what a TWAIN source hands over into the scan Image every scanner
// driver returns (interleaved RGB in 16-bit cells, samples not rescaled):
// strips of a buffered memory transfer (builder) and the device-independent
// bitmap of a native transfer (decodeDIB). Both check every size against the
// bytes they are given, in 64 bits, before reading.
#pragma once

#include <cstdint>
#include <vector>

#include "coolscan/scanner.h"
#include "twain/records.h"

namespace pelorin::twain {

// The most pixels an image may have.
inline constexpr uint64_t kMaxPixels = 1073741824;
// The most rows a strip may reach (for sources of unknown height).
inline constexpr uint64_t kMaxRows = 1048576;

class builder {
 public:
  // Throws base::Error for a pixel layout other than chunky, uncompressed
  // RGB/3 or GRAY/1 at 8 or 16 bits, and for an image above kMaxPixels.
  explicit builder(const ImageInfo& info);

  // Adds one strip; strip holds the bytes the source wrote. Throws base::Error
  // when the strip does not fit or the image would grow past kMaxPixels.
  void put(Bytes strip, uint32_t bytesPerRow, uint32_t columns, uint32_t rows, uint32_t xOffset,
           uint32_t yOffset);

  // Moves the samples out; the builder is empty afterwards.
  coolscan::Image image();

  int64_t w = 0, h = 0;
  int64_t rows = 0;
  int spp = 0, bps = 0;
  std::vector<uint16_t> pix;

 private:
  void checkPixels(int64_t width, int64_t height) const;
};

// Decodes a bitmap (BITMAPINFOHEADER, palette, rows) from the whole locked
// block. Throws base::Error with the bitmap's fault; never reads past block.
coolscan::Image decodeDIB(Bytes block);

}  // namespace pelorin::twain
