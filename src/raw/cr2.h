// Canon CR2: a TIFF whose fourth IFD points at one lossless JPEG stream that
// holds the whole sensor frame, often cut into vertical slices.
//
// A cr2File views the file bytes given to parseCR2; they must outlive it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "raw/ljpeg.h"
#include "raw/raw.h"
#include "raw/tiffraw.h"

namespace pelorin::raw {

class cr2File : public tiffRaw {
 public:
  cr3File c;
  tiffFile t;
  int64_t rawOff = 0;
  int64_t rawLen = 0;
  // Slice count s0, slice width s1, last slice width s2; empty when unsliced.
  std::vector<int64_t> slices;
  Previews previews;
  ljpeg jpeg;

  Image image() const override;
  Previews previewList() const override { return previews; }
  // CFA letters at the raw origin and the colour index of each raw site.
  std::pair<std::array<std::array<uint8_t, 2>, 2>, std::array<std::array<int, 2>, 2>> frameCFA() const;
  // Decodes the stream into raw (rawW x rawH samples).
  void decodeFrame(std::span<uint16_t> raw) const;
};

// Throws the package's refusals (ErrNotCR3, ErrBadLJPEG, ErrCanonSRAW, ...).
cr2File parseCR2(std::span<const uint8_t> b);
Image decodeCR2(std::span<const uint8_t> b);

}  // namespace pelorin::raw
