// The raw scanner TIFF: every frame a film scanner delivers is kept as the
// scanner's linear 16-bit samples, untouched, with the infrared channel as a
// fourth sample when the scan has one, Deflate-compressed with the
// horizontal predictor. DecodeTIFF (tiff.h) reads these files back as linear
// pictures with their infrared plane.
//
// File layout (little-endian): the 8-byte header, one IFD at offset 8 with
// its value area at 12n + 14, the StripOffsets array after the area, then the
// strips of 64 rows, each followed by one zero byte when the next strip would
// otherwise start at an odd offset.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/sink.h"

namespace pelorin::imgproc {

// One scanner pass, as the drivers hand it over. A plain value owned by the
// caller; EncodeRawScan only reads it.
struct RawScan {
  int W = 0, H = 0;
  std::vector<uint16_t> Pix;  // W*H*3: red, green, blue interleaved, rows top to bottom
  std::vector<uint16_t> IR;   // empty (no infrared) or W*H values
  int DPI = 0;                // scan resolution; 0 or less is written as 1
  std::string Make, Model;    // the scanner; may be empty
  std::string Description;    // one line of scan settings; may be empty
};

// Writes the TIFF of scan to sink. The texts are written as given. Throws
// base::Error "tiff: sample count does not match WxH" when Pix or IR has the
// wrong length, "tiff: image too large to write" when an offset or byte
// count would reach 4 GiB (both before anything is written), and otherwise
// only the sink's first error.
//
// The strips are compressed on up to 8 threads at once before anything is
// written, so the whole compressed file is held in memory for a moment.
void EncodeRawScan(base::Sink& sink, const RawScan& scan);

namespace detail {
// Strip k of scan (rows 64k .. min(64k + 64, H)) before compression: per row
// the horizontal predictor (each sample minus its left neighbour's, modulo
// 65536; the first pixel as it is), stored as little-endian 16-bit values
// into out (its storage reused, contents replaced).
void rawScanStripBytes(const RawScan& scan, int k, std::string& out);

// Where the strips go: the file offset of each strip and whether a zero pad
// byte follows it, for strips of the given compressed lengths that start at
// start (even). Throws "tiff: image too large to write" when any byte of the
// file would lie at offset 2^32 or beyond.
struct StripPlan {
  std::vector<uint32_t> Offsets;
  std::vector<bool> Pad;
};
StripPlan planStrips(uint64_t start, std::span<const uint64_t> lengths);
}  // namespace detail

}  // namespace pelorin::imgproc
