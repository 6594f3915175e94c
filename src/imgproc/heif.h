// HEIF still pictures (.heic, .heif, .hif) on libheif, into linear sRGB.
//
// libheif decodes the primary picture to interleaved RGB (8 bits, or 16-bit
// containers for 10- and 12-bit files, which we widen to full 16-bit range).
// How the samples become linear light follows the file's NCLX colour
// description (ITU-T H.273 code points), read from the colr box or, failing
// that, from the decoded picture:
//   transfer 1, 6, 14, 15   BT.709 inverse OETF
//   transfer 8              linear
//   transfer 16             SMPTE ST 2084 (PQ); 1.0 = 203 cd/m² (HDR
//                           highlights stay above 1)
//   transfer 18             HLG inverse OETF, scaled so that 0.75 is 1.0
//   anything else, or no NCLX at all: the sRGB curve
// and primaries 9 (BT.2020) and 12 (P3-D65) are converted to sRGB's with a
// fixed matrix; any other primaries are taken as sRGB's. Negative results
// of the matrix are clamped to 0; nothing else is clamped.
//
// Very large pictures are box-reduced while converting (see decodeHEIF).
//
// Errors: "heif: %w" around libheif's own message, or around "picture of
// %dx%d in %d bytes: too large or damaged" when the picture's decode buffers
// would not fit in the share of memory one decode may use.
//
// Thread safety: no shared state; any number of decodes may run at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/budget.h"
#include "imgproc/image.h"

namespace pelorin::imgproc {

// The result of decodeHEIF: a new picture (no infrared plane) and the size
// of the decoded picture before any reduction.
struct DecodedHEIF {
  RGBPtr Picture;
  int FullW = 0;
  int FullH = 0;
  // The part of the decode budget still held for the picture, the file's
  // bytes and the caller's fit to limit; given back with this record.
  base::Reservation Memory;
};

// Decodes a whole HEIF file's bytes. limit is the long edge the caller will
// fit to (0 = none): when the long side exceeds 2*limit, the picture is
// reduced by f = ceil(long side / limit) into (W/f) x (H/f) pixels, each the
// mean of an f x f box of linearised samples (the leftover right columns
// and bottom rows are dropped). Before libheif decodes, the decode's memory
// (the file's bytes, libheif's planes and RGB picture, the float picture
// and the caller's fit to limit) is reserved from the decode budget
// (imgproc/budget.h); a picture that can never fit is refused with "heif:
// picture of %dx%d needs %d MB to decode, more than the decoding budget of
// %d MB". Throws base::Error ("heif: ...").
DecodedHEIF decodeHEIF(std::span<const uint8_t> data, int limit);

// The 65536-entry table of linear values for 16-bit coded samples of the
// given transfer characteristics: entry i = F(i / 65535) in double
// precision, stored as float (F as in the file comment).
std::vector<float> transferLUT(uint16_t code);

// SMPTE ST 2084 EOTF of a coded value, 1.0 = 203 cd/m² (coded 1.0 gives
// 10000/203).
double pqEOTF(double v);
// ITU-R BT.2100 HLG inverse OETF: scene-linear 0..1 for coded 0..1.
double hlgInverseOETF(double v);
// ITU-R BT.709 inverse OETF: v/4.5 below 0.081, else ((v+0.099)/1.099)^(1/0.45).
double bt709InverseOETF(double v);

namespace detail {
// libheif's own cap on a picture's width and on its height.
inline constexpr int kHEIFMaxSide = 32768;

// The box factor for a w x h picture fitted to limit (0 = none).
int heifBoxFactor(int w, int h, int limit);

// A decoded picture as libheif hands it over: interleaved R, G, B samples,
// one byte each when Bits is 8, else two bytes (little-endian, values up to
// 2^Bits - 1). Rows are Stride bytes apart. The memory is borrowed.
struct HEIFPixels {
  int W = 0;
  int H = 0;
  int Bits = 8;
  const uint8_t* Data = nullptr;
  size_t Stride = 0;
  uint16_t Primaries = 2;  // H.273 code points; 2 = unspecified
  uint16_t Transfer = 2;
};

// The decoding half of decodeHEIF: reads the file's primary picture, asks
// reserve (given its size and whether its samples are deeper than 8 bits)
// for the decode's memory before libheif decodes, then hands the decoded
// samples to use (valid only during the call) and returns the reservation.
// libheif refuses a side above kHEIFMaxSide. Throws "heif: ..." for the
// file's faults; what reserve and use throw passes unchanged.
base::Reservation decodeHEIFPixels(std::span<const uint8_t> data,
                                   const std::function<base::Reservation(int w, int h, bool wide)>& reserve,
                                   const std::function<void(const HEIFPixels&)>& use);

// The conversion half of decodeHEIF: linearise, box-reduce, convert the
// primaries.
RGBPtr convertHEIF(const HEIFPixels& px, int limit);
}  // namespace detail

}  // namespace pelorin::imgproc
