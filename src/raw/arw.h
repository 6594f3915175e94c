// Sony ARW and DNG: the mosaic sits in the IFD whose PhotometricInterpretation
// is CFA (32803), uncompressed (16-bit or bit-packed), as lossless JPEG tiles
// or, for Sony, curve-compressed at one byte per pixel.
//
// An arwFile views the file bytes given to parseARW; they must outlive it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "raw/raw.h"
#include "raw/tiffraw.h"

namespace pelorin::raw {

class arwFile : public tiffRaw {
 public:
  tiffFile t;
  cr3File meta;
  std::vector<tiffEntry> rawIFD;
  Previews previews;
  int64_t compression = 0;
  int64_t bps = 0;
  int64_t rawW = 0, rawH = 0;
  int64_t tileW = 0, tileH = 0;
  std::vector<int64_t> offsets, counts;
  std::array<uint8_t, 4> cfa{};       // letters at the raw origin, row-major 2x2
  std::array<int64_t, 4> black{};     // Sony levels R, G, G, B
  int64_t white = 0;
  std::array<int64_t, 4> wb{};        // Sony white-balance levels R, G, G, B
  int64_t cropX = 0, cropY = 0, cropW = 0, cropH = 0;
  bool isDNG = false;
  std::vector<double> dngBlack;
  std::array<int64_t, 2> blackRep{};  // rows, columns
  int64_t activeX = 0, activeY = 0;
  std::vector<uint16_t> linTable;
  std::array<float, 9> dngMatrix{};
  bool hasMatrix = false;
  std::array<double, 3> neutral{};
  bool hasCrop = false;
  std::array<int, 6> sonyCurve = {0, 0, 0, 0, 0, 4095};
  bool hasSonyCurve = false;

  Image image() const override;
  Previews previewList() const override { return previews; }
  // Width and height after dropping dark junk columns and rows at the right
  // and bottom edge of the visible area.
  std::pair<int64_t, int64_t> trimJunk(std::span<const uint16_t> raw, const Image& img) const;
  // Decoders of the three layouts into raw (rawW x rawH samples); they throw
  // the package's refusals.
  void decodeTiles(std::span<const uint8_t> b, std::span<uint16_t> raw) const;
  void unpackBits(std::span<const uint8_t> b, std::span<uint16_t> raw) const;
  void decodeARW2(std::span<const uint8_t> data, std::span<uint16_t> raw) const;
};

arwFile parseARW(std::span<const uint8_t> b);
Image decodeARW(std::span<const uint8_t> b);
// Appends the JPEG previews that one IFD names.
Previews appendTIFFPreviews(const tiffFile& t, Previews previews, const std::vector<tiffEntry>& entries);
std::array<float, 9> lookupSonyMatrix(std::string_view model);

}  // namespace pelorin::raw
