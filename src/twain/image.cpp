/*
 * Turns scanner data into a coolscan::Image by two routes. For strips, a builder is made from the
 * image information and checks the format, put() copies each strip to its place and grows the
 * picture as needed, and image() hands over the result. decodeDIB() converts one complete DIB
 * block instead. Both store three 16-bit values per pixel without scaling, so an 8-bit 255 stays
 * 255 and Bits tells the range.
 */
#include "twain/image.h"

#include <cstdlib>

#include "base/bytes.h"
#include "base/format.h"
#include "twain/constants.h"

namespace pelorin::twain {

builder::builder(const ImageInfo& info) {
  int bits = info.BitsPerSample[0];
  // Without a stated sample depth it is derived: 48 bits per pixel over 3 samples gives 16.
  if (bits == 0 && info.SamplesPerPixel > 0) bits = info.BitsPerPixel / info.SamplesPerPixel;
  bool rgb = info.PixelType == TWPT_RGB && info.SamplesPerPixel == 3;
  bool grey = info.PixelType == TWPT_GRAY && info.SamplesPerPixel == 1;
  if (!rgb && !grey) {
    throw base::Errorf("TWAIN: the source delivers pixel type %d with %d samples, not RGB",
                       info.PixelType, info.SamplesPerPixel);
  }
  if (bits != 8 && bits != 16) throw base::Errorf("TWAIN: %d bits per sample (8 or 16 wanted)", bits);
  if (info.Planar) throw base::Error("TWAIN: the source delivers planar data (chunky wanted)");
  if (info.Compression != 0) {
    throw base::Errorf("TWAIN: the source delivers compressed data (scheme %d)", info.Compression);
  }
  spp = info.SamplesPerPixel;
  bps = bits;
  // A negative size means not known yet and becomes 0; put() then fills it in from the strips.
  w = std::max<int64_t>(info.ImageWidth, 0);
  h = std::max<int64_t>(info.ImageLength, 0);
  checkPixels(w, h);
  pix.assign(size_t(w * h * 3), 0);
}

void builder::checkPixels(int64_t width, int64_t height) const {
  // width and height are at most 2^33 here, so the product fits 64 bits.
  if (width * height > int64_t(kMaxPixels)) {
    throw base::Errorf("TWAIN: image of %dx%d is too big", width, height);
  }
}

void builder::put(Bytes strip, uint32_t bytesPerRow, uint32_t columns, uint32_t nrows,
                  uint32_t xOffset, uint32_t yOffset) {
  // Must come first: nrows - 1 below would wrap around for 0.
  if (nrows == 0) return;
  // The first width comes from the strip; like every growth it is checked
  // against the pixel cap before any memory is taken.
  if (w == 0) {
    int64_t width = int64_t(columns) + xOffset;
    checkPixels(width, h);
    w = width;
    pix.assign(size_t(w * h * 3), 0);  // a known height now has its rows
  }
  uint64_t rowSize = uint64_t(columns) * uint64_t(spp) * uint64_t(bps) / 8;
  // The last row needs no padding: 10 rows of 600 bytes at 608 per row need 608 * 9 + 600 = 6072.
  uint64_t need = uint64_t(bytesPerRow) * (nrows - 1) + rowSize;
  if (columns == 0 || bytesPerRow < rowSize || strip.size() < need ||
      uint64_t(columns) + xOffset > uint64_t(w) || uint64_t(nrows) + yOffset > kMaxRows) {
    throw base::Errorf(
        "TWAIN: strip of %d rows x %d columns (%d bytes per row, %d written) at %d,%d doesn't fit "
        "a %d-wide image",
        nrows, columns, bytesPerRow, strip.size(), xOffset, yOffset, w);
  }
  int64_t bottom = int64_t(nrows) + yOffset;
  if (bottom > h) {
    checkPixels(w, bottom);
    // Rows are stored one after another at a fixed width, so growing downwards keeps existing
    // pixels in place; new rows start black.
    pix.resize(size_t(w * bottom * 3), 0);
    h = bottom;
  }
  base::ByteReader r(strip);
  for (uint32_t y = 0; y < nrows; y++) {
    size_t src = size_t(uint64_t(y) * bytesPerRow);
    uint16_t* dst = pix.data() + (size_t(yOffset + y) * size_t(w) + xOffset) * 3;
    for (uint32_t x = 0; x < columns; x++) {
      for (int c = 0; c < 3; c++) {
        // Grey has a single sample, which is repeated for all three channels.
        int sample = spp == 3 ? c : 0;
        size_t at = src + (size_t(x) * spp + sample) * (bps / 8);
        dst[size_t(x) * 3 + c] = bps == 8 ? r.U8At(at) : r.U16At(at);
      }
    }
  }
  rows += nrows;
}

// Call it last: the pixels are moved out, and the builder has no buffer left for further strips.
coolscan::Image builder::image() {
  coolscan::Image img;
  img.W = int(w);
  img.H = int(h);
  img.Bits = bps;
  img.Pix = std::move(pix);
  pix.clear();
  return img;
}

coolscan::Image decodeDIB(Bytes block) {
  base::ByteReader r(block);
  if (block.size() < 40) {
    throw base::Errorf("TWAIN: bad DIB header (size %d, %dx%d)", block.size(), 0, 0);
  }
  uint32_t biSize = r.U32At(0);
  int64_t width = int32_t(r.U32At(4));
  int64_t height = int32_t(r.U32At(8));
  int bitCount = r.U16At(14);
  uint32_t compression = r.U32At(16);
  uint32_t clrUsed = r.U32At(32);
  // Taken in 64 bits, so even a height of -2^31 has an absolute value.
  int64_t absH = std::llabs(height);
  if (biSize < 40 || width < 1 || absH < 1 || width * absH > int64_t(kMaxPixels)) {
    throw base::Errorf("TWAIN: bad DIB header (size %d, %dx%d)", biSize, width, absH);
  }
  if (compression != 0) throw base::Errorf("TWAIN: compressed DIB (%d)", compression);
  if (bitCount != 8 && bitCount != 24 && bitCount != 48) {
    throw base::Errorf("TWAIN: %d-bit DIB (24, 48 or 8 wanted)", bitCount);
  }
  uint64_t palette = 0;
  // A color count of 0 means the full palette: 256 entries of 4 bytes, 1024 in all.
  if (bitCount <= 8) palette = uint64_t(clrUsed != 0 ? clrUsed : 1u << bitCount) * 4;
  // Rows are padded to 4 bytes: 5 pixels of 24 bits are 15 bytes, stored as 16.
  uint64_t rowBytes = (uint64_t(bitCount) * uint64_t(width) + 31) / 32 * 4;
  uint64_t pixStart = uint64_t(biSize) + palette;
  uint64_t total = pixStart + rowBytes * uint64_t(absH);
  // The header, palette and every row must lie inside the block.
  if (total > block.size()) {
    throw base::Errorf("TWAIN: bad DIB header (size %d, %dx%d)", biSize, width, absH);
  }
  coolscan::Image img;
  img.W = int(width);
  img.H = int(absH);
  img.Bits = bitCount == 48 ? 16 : 8;
  img.Pix.resize(size_t(width * absH * 3));
  for (int64_t i = 0; i < absH; i++) {
    // A positive height means the bottom row is stored first: of 3 rows, output row 0 is stored
    // row 2.
    int64_t stored = height < 0 ? i : absH - 1 - i;
    size_t row = size_t(pixStart + uint64_t(stored) * rowBytes);
    uint16_t* dst = img.Pix.data() + size_t(i * width * 3);
    for (int64_t x = 0; x < width; x++, dst += 3) {
      switch (bitCount) {
        case 8: {
          uint64_t entry = uint64_t(r.U8At(row + size_t(x))) * 4;
          // The palette may be short: with 16 entries (64 bytes), index 15 passes and 16 is
          // refused.
          if (entry + 3 > palette) throw base::Error("TWAIN: DIB palette index out of range");
          size_t p = size_t(biSize + entry);
          dst[0] = r.U8At(p + 2);
          dst[1] = r.U8At(p + 1);
          dst[2] = r.U8At(p);
          break;
        }
        case 24: {
          // DIB samples are stored blue, green, red and are swapped here.
          size_t p = row + size_t(x) * 3;
          dst[0] = r.U8At(p + 2);
          dst[1] = r.U8At(p + 1);
          dst[2] = r.U8At(p);
          break;
        }
        default: {
          // The same blue-first order, with two bytes per sample.
          size_t p = row + size_t(x) * 6;
          dst[0] = r.U16At(p + 4);
          dst[1] = r.U16At(p + 2);
          dst[2] = r.U16At(p);
        }
      }
    }
  }
  return img;
}

}  // namespace pelorin::twain
