// Olympus / OM System ORF: a TIFF whose maker note carries the parameters of
// Olympus's predictive coder (ImageProcessing tags 0x0640..0x0653). Only
// such Olympus-compressed files are read; others are refused (ErrORFLayout).
//
// An orfFile views the file bytes given to parseORF; they must outlive it.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "raw/raw.h"
#include "raw/tiffraw.h"

namespace pelorin::raw {

class orfFile : public tiffRaw {
 public:
  cr3File meta;
  tiffFile t;
  int64_t rawW = 0, rawH = 0;
  int64_t width = 0, height = 0;
  int64_t off = 0, size = 0;
  int64_t bps = 12;
  std::array<int64_t, 4> black{};  // red, green beside red, green beside blue, blue
  std::array<float, 2> wb{};       // red, blue multipliers
  std::array<uint8_t, 4> cfa = {'R', 'G', 'G', 'B'};
  std::array<int32_t, 20> x6{};    // coder parameters, tag 0x0640 + k
  bool hasCoder = false;
  Previews previews;

  Image image() const override;
  Previews previewList() const override { return previews; }
  void parseMakernote(int64_t pos);
  // Decodes rawH rows of rawW samples into out (rawW x rawH samples).
  void decodeFrame(std::span<const uint8_t> data, std::span<uint16_t> out) const;
};

orfFile parseORF(std::span<const uint8_t> b);
Image decodeORF(std::span<const uint8_t> b);

}  // namespace pelorin::raw
