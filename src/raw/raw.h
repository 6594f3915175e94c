// The camera raw decoder's shared record, fixed errors and tables.
//
// Every camera format is decoded into one Image: the visible colour-filter
// mosaic in the sensor's raw units plus what the file says about black and
// white levels, white balance, colour and capture. An Image owns its samples
// and belongs to whoever received it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace pelorin::raw {

struct Image {
  // Visible area in pixels, after the format's crop.
  int64_t Width = 0;
  int64_t Height = 0;
  // The mosaic, row by row, Width x Height samples; empty for metadata reads.
  std::vector<uint16_t> Data;
  // Letters 'R', 'G', 'B' of the 2x2 pattern at the visible origin, row-major.
  std::array<std::array<uint8_t, 2>, 2> CFA{};
  // Black of each 2x2 site (index row*2+column), in raw units.
  std::array<float, 4> Black{};
  // Saturation level in raw units.
  float White = 0;
  // As-shot white-balance multipliers R, G, B with G = 1; (1,1,1) when unknown.
  std::array<float, 3> AsShotWB{};
  // CIE XYZ -> camera RGB, row-major, natural units; all zero when unknown.
  std::array<float, 9> ColorMatrix{};
  std::string Make;
  std::string Model;
  std::string Lens;
  int ISO = 0;
  double ExposureSec = 0;
  double FNumber = 0;
  // Capture time with its zone; the zero time when unknown.
  base::Time Time;
  // EXIF orientation 1..8; the samples are never rotated.
  int Orientation = 0;
  // 6x6 Fujifilm X-Trans mosaic.
  bool XTrans = false;
  std::array<std::array<uint8_t, 6>, 6> CFA6{};
  std::array<std::array<float, 6>, 6> Black6{};
};

// An embedded JPEG preview: file offset and length in bytes.
using Preview = std::pair<int64_t, int64_t>;
using Previews = std::vector<Preview>;

// What every TIFF-family parser offers: the Image without pixels, and the
// JPEG previews met while parsing.
class tiffRaw {
 public:
  virtual ~tiffRaw() = default;
  virtual Image image() const = 0;
  virtual Previews previewList() const = 0;
};

// Fixed error values of the package, compared with base::Is.
extern const base::Error ErrNoCFA;
extern const base::Error ErrNotCR3;
extern const base::Error ErrNoRawTrack;
extern const base::Error ErrTruncated;
extern const base::Error ErrBadLJPEG;
extern const base::Error ErrCanonSRAW;
extern const base::Error ErrEarlyARW;
extern const base::Error ErrCorruptCRX;
extern const base::Error ErrNikonHE;
extern const base::Error ErrORFLayout;
extern const base::Error ErrRAFLayout;
extern const base::Error ErrFujiTruncated;

// The wording of a fault caught inside the decoder (a read past the end, an
// impossible table): base::guard(fn, kDamagedFile) turns it into an Error.
inline constexpr const char* kDamagedFile = "raw: damaged file (%v)";

// The visible window (x0, y0, w, h) of a raw frame of rawW samples per row,
// cut in place: the frame's buffer becomes the window's, so a decode holds
// one full-size buffer, not two. The window must lie inside the frame.
std::vector<uint16_t> cropFrame(std::vector<uint16_t> frame, int64_t rawW, int64_t x0, int64_t y0, int64_t w,
                                int64_t h);

// A frame of n zero samples whose pages are given the huge-page advice
// before the zeros are written (see base::AdviseHugePages): decoders make
// their full-size outputs with it.
std::vector<uint16_t> newFrame(size_t n);

// bitLen[v] is the number of significant bits of v (bitLen[0] = 0,
// bitLen[65535] = 16). Built before main and only read afterwards.
extern const std::array<int32_t, 65536> bitLen;

}  // namespace pelorin::raw
