// The "tiff-px" codec: lossless packing of striped 8- and 16-bit TIFF files.
//
// A file is split into its pixel samples and everything else ("the rest":
// header, IFD, tag data, gaps, and the tails of uncompressed strips). Every
// sample is predicted from its neighbours (JPEG-LS median edge detector),
// the residuals are zigzagged into byte planes, and both parts are packed
// with Zstandard. Decoding rebuilds the identical file, deflate strips
// included, by compressing the pixels again at the zlib level that
// reproduced them when the file was packed; the encoder refuses every file
// it cannot reproduce byte for byte.
//
// The member:
//   "KVPX2" | u32 LE n | n bytes of compact JSON (tiffPxHeader) |
//   restLen bytes: one Zstandard frame of the rest |
//   planesLen bytes: one Zstandard frame of the residual planes
//
// Deflate strips come back only from a deflate that writes the same stream,
// so this codec links zlib statically and records its version ("Deflate")
// in the header of deflate files.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace pelorin::archive {

// The layout of a qualifying TIFF, also the JSON header of the member.
struct tiffLayout {
  int64_t W = 0;             // image width, tag 256
  int64_t H = 0;             // image length, tag 257
  int64_t SPP = 0;           // samples per pixel, tag 277
  int64_t BPS = 0;           // bits per sample, tag 258: 8 or 16
  bool LittleEndian = false;  // "II" rather than "MM"
  int64_t Compression = 0;   // 1 none, 8 deflate (zlib framing)
  int64_t Predictor = 0;     // 1 none, 2 horizontal differencing
  int64_t RowsPerStrip = 0;  // min(H, tag 278)
  std::vector<int64_t> Offs;  // strip offsets, in strip order
  std::vector<int64_t> Lens;  // strip byte counts, in strip order
  int64_t Level = 0;         // zlib level that reproduces the strips; 0 when uncompressed

  // W x SPP x BPS / 8.
  int64_t rowBytes() const;
  // Rows of strip i: min(RowsPerStrip, H - i x RowsPerStrip).
  int64_t stripRows(size_t i) const;
  // Pixel bytes of strip i.
  int64_t stripBytes(size_t i) const;

  // The pixel rows of all strips of file, in strip order, inflated and with
  // the predictor undone.
  std::string pixels(std::string_view file) const;
  // Rebuilds every strip from pixels (in strip order): differencing applied
  // when Predictor is 2, deflated at Level when Compression is 8, else with
  // the strip's tail appended when tails is given.
  std::vector<std::string> strips(std::string_view pixels, const std::vector<std::string>* tails) const;
  // Strip indices by increasing offset (stable).
  std::vector<size_t> order() const;
};

// The member's JSON header: the layout plus the two section lengths, and the
// deflate implementation for deflate files.
struct tiffPxHeader : tiffLayout {
  int64_t restLen = 0;
  int64_t planesLen = 0;
  std::string Deflate;  // "zlib 1.2.13"; left out for uncompressed files
  static const base::json::Record<tiffPxHeader>& JSONRecord();
};

// Reads the layout of file; throws an Error naming the reason for a refusal.
tiffLayout parseTIFF(std::string_view file);

// Applies (apply = true) or undoes horizontal differencing on whole rows.
void hdiff(std::span<uint8_t> rows, const tiffLayout& l, bool apply);

// Samples (in the file's byte order) <-> residual planes.
std::string predictPlanes(std::string_view pixels, const tiffLayout& l);
void unpredictPlanes(std::string_view planes, std::span<uint8_t> pixels, const tiffLayout& l);

// encodeTIFFPx returns the member, ErrCodecNotApplicable for every file it
// cannot reproduce exactly, or the compressor's error.
std::string encodeTIFFPx(std::string_view file);

// decodeTIFFPx rebuilds the file; size is the file size from the manifest.
std::string decodeTIFFPx(std::string_view member, int64_t size);

// The deflate implementation linked into this build, e.g. "zlib 1.2.13".
std::string deflateName();

}  // namespace pelorin::archive
