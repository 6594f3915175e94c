// Nikon NEF: a TIFF whose largest CFA SubIFD holds the mosaic, either
// Nikon-compressed (Huffman-coded differences through a linearisation curve
// stored in the maker note), bit-packed, 14-bit packed (Z series, D6) or one
// 16-bit word per sample. High Efficiency, sRAW and striped/padded packed
// layouts are refused.
//
// A nefFile views the file bytes given to parseNEF (t.b and lin point into
// them); they must outlive it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "raw/camtable.h"
#include "raw/raw.h"
#include "raw/tiffraw.h"

namespace pelorin::raw {

// How the mosaic is stored.
enum class nefLoader {
  huffman = 0,   // nikonLoadRaw
  packed = 1,    // nikonPacked
  unpacked = 2,  // nikonUnpacked
  packed14 = 3,  // nikonPacked14
};

class nefFile : public tiffRaw {
 public:
  tiffFile t;
  cr3File meta;
  std::string model;  // without a leading "NIKON ", trimmed
  Previews previews;
  int64_t rawW = 0, rawH = 0;
  int64_t bps = 0;
  int64_t compression = 0;
  int64_t offset = 0;
  int64_t size = 0;  // sum of the strip byte counts
  int64_t strips = 0;
  std::array<uint8_t, 4> cfa = {'R', 'G', 'G', 'B'};  // letters at the raw origin, row-major
  int64_t left = 0, width = 0, height = 0;  // visible area; its top row is 0
  int64_t black = 0;
  // Excess over black per colour: 0 red, 1 green beside red, 2 blue, 3 green beside blue.
  std::array<int64_t, 4> cblack{};
  int64_t white = 0;
  std::array<double, 4> camMul{};
  int64_t nefComp = 0;
  std::span<const uint8_t> lin;  // maker-note tag 0x008C or 0x0096 value bytes
  base::Endian mnBO = base::Endian::Little;
  nefLoader load = nefLoader::huffman;
  int64_t loadFlags = 0;
  bool bigEndian = false;

  Image image() const override;
  Previews previewList() const override { return previews; }
  // Reads a Nikon maker note (EXIF tag 37500's value bytes); other notes
  // are ignored.
  void parseMakerNote(std::span<const uint8_t> note);
  // Chooses load, loadFlags, bigEndian and possibly bps; throws the refusals.
  void pickLoader(std::span<const uint8_t> b);
  void levels();
};

bool isNikonTIFF(std::span<const uint8_t> b);
nefFile parseNEF(std::span<const uint8_t> b);
Image decodeNEF(std::span<const uint8_t> b);

struct nikonVisible {
  int64_t left, width, height;
};
nikonVisible nikonVisibleArea(std::string_view model, int64_t rawW, int64_t rawH);

// The decoding table of Huffman tree 0..5: 2^maxBits entries of
// length << 8 | symbol, and maxBits.
struct nikonHuffTable {
  std::vector<uint16_t> table;
  int maxBits = 0;
};
nikonHuffTable nikonHuff(int tree);

// The loaders fill dst (rawW x rawH samples, row-major) from src, the raw
// data bytes. Only nikonLoadRaw never fails: it reads zero bits past the end.
void nikonLoadRaw(std::span<const uint8_t> src, std::span<uint16_t> dst, int64_t width, int64_t rows, int64_t bps,
                  std::span<const uint8_t> lin, base::Endian order);
void nikonPacked(std::span<const uint8_t> src, std::span<uint16_t> dst, int64_t width, int64_t height, int64_t bps,
                 int64_t flags);
void nikonUnpacked(std::span<const uint8_t> src, std::span<uint16_t> dst, bool bigEndian, int shift);
void nikonPacked14(std::span<const uint8_t> src, std::span<uint16_t> dst, int64_t width, int64_t height);

const cameraRow* lookupNikonEntry(std::string_view model);
// The model's row matrix, or the "D750" row's when no row matches.
std::array<float, 9> lookupNikonMatrix(std::string_view model);

}  // namespace pelorin::raw
