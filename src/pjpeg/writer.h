// A baseline sequential JPEG encoder (ITU-T T.81): 8-bit samples, Annex K
// quantisation tables scaled by a quality number, Annex K Huffman tables,
// YCbCr 4:2:0 (or one grey component). Large RGBA pictures are cut into
// restart intervals that are compressed on all processors at once and joined
// with RST markers into one scan.
//
// The stream runs from SOI to EOI (DQT, SOF0, DHT, optional DRI, SOS); no
// APPn segments are written, callers splice their own in behind the SOI.
//
// Pictures are views: they refer to samples owned by the caller, which must
// stay unchanged for the duration of Encode. The origin is (0, 0).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <variant>

#include "base/sink.h"

namespace pelorin::pjpeg {

// 8-bit RGBA, 4 bytes per pixel; row y starts at Pix[y * Stride]. Alpha is
// ignored.
struct RGBAView {
  int W = 0, H = 0;
  int Stride = 0;
  std::span<const uint8_t> Pix;
};

// 8-bit grey, one byte per pixel.
struct GrayView {
  int W = 0, H = 0;
  int Stride = 0;
  std::span<const uint8_t> Pix;
};

// Chroma subsampling of a YCbCr picture: horizontal x vertical factors.
enum class Subsample { k444, k422, k420, k440, k411, k410 };

// Full-range YCbCr planes, the layout JPEG decoders hand back: Y at
// Y[y * YStride + x], chroma at the position the ratio gives (for 4:2:0,
// Cb[(y / 2) * CStride + x / 2]).
struct YCbCrView {
  int W = 0, H = 0;
  Subsample Ratio = Subsample::k420;
  int YStride = 0, CStride = 0;
  std::span<const uint8_t> Y, Cb, Cr;
};

// Any other picture, read one pixel at a time as 16-bit R, G, B (the encoder
// keeps the high byte). Called from the encoding thread only.
struct GenericView {
  int W = 0, H = 0;
  std::function<std::array<uint16_t, 3>(int x, int y)> RGB16;
};

using Picture = std::variant<RGBAView, GrayView, YCbCrView, GenericView>;

// Writes the JPEG stream of pic to sink. quality: absent means 75, else it is
// limited to 1..100. A grey picture gives one component, every other kind
// three. A BufferedSink of at least 4096 bytes is written directly, any other
// sink through a 4096-byte buffer; the sink is flushed at the end.
// Throws Error "jpeg: image is too large to encode" (before writing anything)
// when a side is 65536 or more, and otherwise only the sink's first error.
void Encode(base::Sink& sink, const Picture& pic, std::optional<int> quality = std::nullopt);

// The quantisation table for quality (1..100) and table 0 (luminance) or 1
// (chrominance), in zig-zag order, as written in the DQT segment.
std::array<uint8_t, 64> QuantTable(int quality, int table);

}  // namespace pelorin::pjpeg
