// The export writers behind Output::JPEG and Output::TIFF16 (declared with
// Output in encode.h): the steps they are built from, exposed for tests and
// shared with the raw scanner TIFF writer.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/sink.h"
#include "imgproc/encode.h"
#include "imgproc/meta.h"

namespace pelorin::imgproc {

namespace detail {

// A picture-sized byte buffer from std::aligned_alloc.
struct FreeDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
};
using PixelBuffer = std::unique_ptr<uint8_t[], FreeDeleter>;

// Throws ErrTIFFTooLarge when a classic TIFF file ending at fileEnd (its
// size in bytes) would hold a byte at offset 2^32 or beyond.
void checkTIFFSize(uint64_t fileEnd);
// The same for the 16-bit TIFF of a w x h output whose first IFD block is
// ifdLen bytes long: header, IFD, pad byte and w*h*6 bytes of pixels.
void checkTIFF16Size(int64_t w, int64_t h, uint64_t ifdLen);

// IFD entry makers shared by the TIFF writers (little-endian data).
tiffTag tiffShorts(uint16_t tag, std::initializer_list<uint16_t> vals);
tiffTag tiffLongs(uint16_t tag, std::span<const uint32_t> vals);
tiffTag tiffLong(uint16_t tag, uint32_t v);
// A RATIONAL num/1.
tiffTag tiffRational(uint16_t tag, uint32_t num);
// ASCII: the bytes as given and a terminating zero; count = size + 1.
tiffTag tiffASCII(uint16_t tag, std::string_view s);
tiffTag tiffUndefined(uint16_t tag, std::string_view bytes);

// The resolution the export writers record: dpi when above 0, else 300.
int exportDPI(int dpi);

// The dithered 8-bit RGBA picture of out (alpha 255), W*H*4 bytes, rows
// top to bottom. Each band of ParallelRows restarts the generator at
// 12345 + y0 * 2654435761 (mod 2^32), so the pattern depends on the number
// of processors.
PixelBuffer ditherRGBA(const Output& out);

// The APP2 segment carrying icc, or "" when its 18 + len(icc) bytes would
// not fit in a JPEG segment (65535 or more).
std::string iccSegment(std::string_view icc);

// Output::JPEG with the ICC profile given instead of out.CS's.
void writeJPEG(base::Sink& sink, const Output& out, int quality, std::string_view icc);

// Output::TIFF16 with the ICC profile given instead of out.CS's.
void writeTIFF16(base::Sink& sink, const Output& out, std::string_view icc);

// The first IFD of the 16-bit TIFF: the 15 base entries, then (with meta)
// ifd0Tags and XMP as tag 700, for pixel data at offset pixelOffset.
std::vector<tiffTag> tiff16Tags(const Output& out, const FileMeta* meta, std::string_view icc, uint32_t pixelOffset);

// The 16-bit TIFF sample of an encoded value: clamped to 0..1 and
// trunc(v * 65535 + 0.5) in float; NaN gives 0.
inline uint16_t sample16(float v) {
  if (!(v > 0)) return 0;  // NaN too
  if (v >= 1) return 65535;
  return static_cast<uint16_t>(v * 65535.0f + 0.5f);
}

}  // namespace detail

}  // namespace pelorin::imgproc
