// Test-only writer of small Panasonic RW2 files in raw format 7 (16-byte
// little-endian blocks of 9 fourteen-bit or 10 twelve-bit samples).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "raw/testing/fixtures.h"
#include "raw/testing/tiffbuilder.h"

namespace pelorin::raw::testing {

// The default w of 90 suits both packings, being a multiple of 9 and of 10. linearMax and black
// need at least three values, and so does wb unless it is empty, because MakeRW2 reads indexes 0
// to 2.
struct RW2Options {
  int w = 90, h = 48;   // raw frame; w a multiple of 9 (14-bit) or 10 (12-bit)
  int bps = 14;
  int width = 86, height = 40;  // tags 5, 6 (the reader adds 12 to the height)
  int pattern = 1;
  int encoding = 7;
  std::string make = "Panasonic", model = "DC-S1R";
  std::vector<uint32_t> linearMax = {16383, 16383, 16383};
  std::vector<uint32_t> black = {512, 513, 514};
  std::vector<uint32_t> wb = {500, 256, 400};  // tags 36..38, empty = absent
  int redGain = 0, blueGain = 0;               // tags 17, 18 (x256), 0 = absent
  int tagISO = 0;                              // tag 23, 0 = absent
  int exifISO = 200;
  // Value written to tag 279 in place of the data length; a negative value keeps the real length.
  // The pixel bytes themselves stay the same.
  int64_t sizeOverride = -1;
};

// The frame holds the samples before packing, so a test can compare decoded pixels with it.
struct RW2Fixture {
  std::string bytes;
  std::vector<uint16_t> frame;
};

inline RW2Fixture MakeRW2(const RW2Options& o) {
  RW2Fixture fx;
  // Any bps other than 14 is packed as 12-bit samples, while tag 10 still records bps as given.
  const int bits = o.bps == 14 ? 14 : 12, t = o.bps == 14 ? 9 : 10;
  fx.frame = TestFrame(o.w, o.h, (1 << bits) - 1);
  std::string data;
  for (int y = 0; y < o.h; y++) {
    for (int k = 0; k < o.w / t; k++) {
      uint64_t lo = 0, hi = 0;
      for (int j = 0; j < t; j++) {
        const uint64_t v = fx.frame[static_cast<size_t>(y) * o.w + k * t + j];
        // Sample j starts at bit bits * j of the 128-bit block. With 14 bits, sample 4 starts at
        // bit 56: its low 8 bits end lo and its high 6 bits (v >> 8) begin hi. Nine samples fill
        // 126 bits, so the top two stay zero; ten 12-bit samples leave eight.
        const int s = bits * j;
        if (s >= 64) {
          hi |= v << (s - 64);
        } else {
          lo |= v << s;
          if (s + bits > 64) hi |= v >> (64 - s);
        }
      }
      base::PutLE64(data, lo);
      base::PutLE64(data, hi);
    }
  }
  // The magic 0x55 is 85, one of the values newTIFF accepts.
  TiffBuilder tb(base::Endian::Little, 0x55);
  const int ifd0 = tb.AddIFD();
  tb.Short(ifd0, 1, {0x0100});
  tb.Short(ifd0, 2, {static_cast<uint32_t>(o.w)});
  tb.Short(ifd0, 3, {static_cast<uint32_t>(o.h)});
  tb.Short(ifd0, 4, {0});
  tb.Short(ifd0, 5, {static_cast<uint32_t>(o.width)});
  tb.Short(ifd0, 6, {static_cast<uint32_t>(o.height)});
  tb.Short(ifd0, 7, {0});
  tb.Short(ifd0, 9, {static_cast<uint32_t>(o.pattern)});
  tb.Short(ifd0, 10, {static_cast<uint32_t>(o.bps)});
  tb.Short(ifd0, 11, {static_cast<uint32_t>(0x34)});
  for (int c = 0; c < 3; c++) tb.Short(ifd0, static_cast<uint16_t>(14 + c), {o.linearMax[static_cast<size_t>(c)]});
  if (o.redGain > 0) tb.Short(ifd0, 17, {static_cast<uint32_t>(o.redGain)});
  if (o.blueGain > 0) tb.Short(ifd0, 18, {static_cast<uint32_t>(o.blueGain)});
  if (o.tagISO > 0) tb.Short(ifd0, 23, {static_cast<uint32_t>(o.tagISO)});
  for (int c = 0; c < 3; c++) tb.Short(ifd0, static_cast<uint16_t>(28 + c), {o.black[static_cast<size_t>(c)]});
  if (!o.wb.empty()) {
    for (int c = 0; c < 3; c++) tb.Short(ifd0, static_cast<uint16_t>(36 + c), {o.wb[static_cast<size_t>(c)]});
  }
  tb.Short(ifd0, 45, {static_cast<uint32_t>(o.encoding)});
  tb.Raw(ifd0, 46, 7, 6, std::string("\xFF\xD8\xFF\xD9\0\0", 6));
  tb.Ascii(ifd0, 271, o.make);
  tb.Ascii(ifd0, 272, o.model);
  tb.Short(ifd0, 274, {1});
  const int exif = tb.AddIFD();
  tb.Offsets(ifd0, 34665, {exif});
  tb.Rational(exif, 33434, {{1, 100}});
  tb.Rational(exif, 33437, {{4, 1}});
  if (o.exifISO > 0) tb.Short(exif, 34855, {static_cast<uint32_t>(o.exifISO)});
  tb.Ascii(exif, 36867, "2021:01:02 03:04:05");
  // The pixel data last, so that cutting the file cuts the data.
  const int px = tb.AddBlob(data);
  // Tags 273 and 280 both refer to the same blob, so either one leads to the pixels.
  tb.Offsets(ifd0, 273, {px});
  tb.Long(ifd0, 279, {static_cast<uint32_t>(o.sizeOverride >= 0 ? o.sizeOverride : static_cast<int64_t>(data.size()))});
  tb.Offsets(ifd0, 280, {px});
  fx.bytes = tb.Build(ifd0);
  return fx;
}

}  // namespace pelorin::raw::testing
