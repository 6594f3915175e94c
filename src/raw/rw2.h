// Panasonic RW2: a TIFF-like file (magic 0x55) whose IFD0 holds Panasonic's
// numbered tags for sizes, pattern, levels and layout. Raw format 7 (the
// pixel-shift high-resolution modes: 16-byte blocks of 9 fourteen-bit or 10
// twelve-bit samples) is decoded; every other format is refused by number.
//
// An rw2File views the file bytes given to parseRW2; they must outlive it.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "raw/raw.h"
#include "raw/tiffraw.h"

namespace pelorin::raw {

class rw2File : public tiffRaw {
 public:
  cr3File meta;
  tiffFile t;
  int64_t rawW = 0, rawH = 0;
  int64_t width = 0, height = 0;
  int64_t leftMargin = 0, topMargin = 0;
  // Panasonic's pattern number 1..4 while parsing, then the pattern byte
  // (two bits per site, "RGBG" letters) at the visible origin.
  int64_t filters = 0;
  int64_t bps = 0;
  int64_t encoding = 0;
  std::array<int64_t, 3> black{};      // red, green, blue
  std::array<int64_t, 3> linearMax{};  // red, green, blue
  std::array<float, 3> wb{};           // red, green, blue levels
  int64_t off = 0, size = 0;
  Previews previews;

  Image image() const override;
  Previews previewList() const override { return previews; }
  // Decodes raw format 7 into raw (rawW x rawH samples).
  void decodeFrame(std::span<const uint8_t> b, std::span<uint16_t> raw) const;
};

rw2File parseRW2(std::span<const uint8_t> b);
Image decodeRW2(std::span<const uint8_t> b);

}  // namespace pelorin::raw
