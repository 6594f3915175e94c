// The small TIFF reader that every TIFF-family raw parser shares, and the
// capture-metadata block that each of them embeds.
//
// A tiffFile views the whole file's bytes without copying: the caller keeps
// them alive as long as the tiffFile and every tiffEntry read from it. The
// reader never fails: data outside the file reads as empty entries or zeros.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/time.h"
#include "raw/raw.h"

namespace pelorin::raw {

// One IFD entry. data views the value bytes (empty when they lie outside the
// file); dataOff is their file offset.
struct tiffEntry {
  uint16_t tag = 0;
  uint16_t typ = 0;
  uint32_t count = 0;
  std::span<const uint8_t> data;
  int64_t dataOff = 0;
};

// Bytes of one value of a TIFF field type; unknown or zero-size types count 1.
int64_t tiffTypeSize(uint16_t typ);

struct tiffFile {
  std::span<const uint8_t> b;
  base::Endian bo = base::Endian::Little;

  // The IFD at offset; the next-IFD link is not followed.
  std::vector<tiffEntry> ifd(int64_t offset) const;
  // The IFD whose offset is stored at byte 4.
  std::vector<tiffEntry> root() const;
  // Bytes up to the first NUL, trimmed of white space.
  std::string str(const tiffEntry& e) const;
  // The i-th 16-bit value, 0 when data is too short.
  uint32_t u16(const tiffEntry& e, size_t i) const;
  // The first value as unsigned 32 bits (types 1,6,7 / 3,8 / 4,9), else 0.
  uint32_t uint(const tiffEntry& e) const;
  double rational(const tiffEntry& e) const;
  std::vector<int64_t> entryInts(const tiffEntry& e) const;
  std::vector<double> entryFloats(const tiffEntry& e) const;
  // The 32-bit value at an absolute offset in the file's byte order; 0 when
  // it does not fit.
  uint32_t u32At(int64_t off) const;
  uint16_t u16At(int64_t off) const;
};

// A TIFF when longer than 7 bytes, "II" or "MM", magic 42, 85, 20306 or 21330.
std::optional<tiffFile> newTIFF(std::span<const uint8_t> b);

// Colour indices of Canon metadata: 0 red, 1 green on red rows, 2 blue,
// 3 green on blue rows. Canon stores R,G,G,B; value k goes to canonIndex[k].
inline constexpr std::array<int, 4> canonIndex = {0, 1, 3, 2};

struct canonMeta {
  int sensorWidth = 0, sensorHeight = 0;
  int cropL = 0, cropT = 0, cropR = 0, cropB = 0;
  bool hasSensorInfo = false;
  std::array<int, 4> channelBlack{};
  int averageBlack = 0;
  int normalWhite = 0, specWhite = 0;
  std::array<float, 4> camMul{};
  std::string lens;
  std::array<uint32_t, 2> multishot{};
};

// A masked-border rectangle in raw coordinates: top, left, bottom, right
// (bottom and right exclusive).
using maskRect = std::array<int, 4>;

// The capture-metadata block every raw parser embeds (the CR3 container adds
// its track list in front of it).
struct cr3File {
  std::string make_;
  std::string model;
  std::string lens;
  int orientation = 0;
  int iso = 0;
  double exposure = 0;
  double fnumber = 0;
  std::string dateTime;
  std::string dateTimeOrig;
  std::string offsetTimeOrig;
  std::string subSecOrig;
  canonMeta mn;
  int rawW = 0, rawH = 0;
  int leftMargin = 0, topMargin = 0;
  int width = 0, height = 0;
  bool fromTable = false;
  int filters = 0;
  int cfaTop = 0, cfaLeft = 0;
  bool evenMargins = false;
  std::array<maskRect, 8> mask{};

  void parseIFD0(const tiffFile& t);
  void parseExif(const tiffFile& t);
  void parseExifEntries(const tiffFile& t, const std::vector<tiffEntry>& entries);
  base::Time captureTime() const;
  // Copies the exposure facts every format reports alike into img: lens,
  // ISO, exposure time, aperture and the orientation (clamped to 1..8).
  void captureInto(Image& img) const;
  void parseCanonMakernote(const tiffFile& t);
  void parseCanonMakernoteIFD(const tiffFile& t, const std::vector<tiffEntry>& entries);
  void parseColorData(const tiffFile& t, const tiffEntry& e);
  void deriveSize(int W, int H);
  bool needMaskedPixels() const;
  // Black per colour index measured on the masked rectangles of a raw frame
  // of rawW x rawH samples; idx gives the colour index of each raw site by
  // (row parity, column parity). Empty when the measurement is not usable.
  std::optional<std::array<int, 4>> maskedBlack(std::span<const uint16_t> raw,
                                                const std::array<std::array<int, 2>, 2>& idx) const;
};

// One row of the Canon sensor geometry table.
struct canonSensor {
  int rawW, rawH, left, top, rightCut, bottomCut, m01, m03, m11, m13, filters;
};
extern const std::array<canonSensor, 58> canonSensors;

// Orientation as the record keeps it: 1..8, anything else 1.
inline int clampOrientation(int o) { return o >= 1 && o <= 8 ? o : 1; }

}  // namespace pelorin::raw
