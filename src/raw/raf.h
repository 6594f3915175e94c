// Fujifilm RAF: a fixed big-endian header pointing at a preview JPEG (whose
// EXIF carries the capture data), a Fujifilm directory of sizes, pattern and
// levels, and a small TIFF-like CFA block locating the raw data. Only X-Trans
// sensors are read; the data is plain 16-bit samples or Fujifilm compressed.
//
// A rafFile views the file bytes given to parseRAF; they must outlive it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "raw/fuji.h"
#include "raw/raw.h"
#include "raw/tiffraw.h"

namespace pelorin::raw {

class rafFile : public tiffRaw {
 public:
  std::span<const uint8_t> b;
  cr3File meta;
  std::string model;
  int64_t jpegOff = 0, jpegLen = 0;
  int64_t rawW = 0, rawH = 0;
  int64_t width = 0, height = 0;
  int64_t top = 0, left = 0;
  bool insetPresent = false;
  int64_t insetTop = 0, insetLeft = 0, insetH = 0, insetW = 0;
  int fujiLayout = 0;
  int fujiWide = 0;
  std::array<std::array<uint8_t, 6>, 6> xtransAbs{};  // 0 red, 1 green, 2 blue
  bool isXTrans = false;
  int64_t rafGen = 0;
  std::array<int64_t, 2> sizeTable{};
  int64_t cropMode = 0;
  int64_t bps = 0;
  bool packedFlag = false;
  int64_t dataOff = 0, dataLen = 0;
  base::Endian pixelOrder = base::Endian::Little;
  std::vector<int64_t> black36;
  std::array<int64_t, 4> cblack{};  // 0 red, 1 green, 2 blue, 3 second green
  bool hasCBlack = false;
  std::array<double, 4> camMul{};
  std::optional<fujiHeader> comp;

  Image image() const override;
  Previews previewList() const override;
  void parseFujiDir(int64_t off);
  void parseCFAIFD(int64_t off);
  void parseJPEGExif();
  void parseMakernote(std::span<const uint8_t> note);
  int64_t guessRAFDataGeneration(std::span<const uint8_t> v);
  void derive();
  struct blackLevels {
    std::array<std::array<float, 6>, 6> black6;
    std::array<float, 4> black4;
  };
  blackLevels levels() const;
  Image decode() const;
};

rafFile parseRAF(std::span<const uint8_t> b);
std::array<float, 9> lookupFujiMatrix(std::string_view model);

}  // namespace pelorin::raw
