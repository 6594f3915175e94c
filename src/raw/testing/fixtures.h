// Test-only writers of small DNG, Sony ARW and Canon CR2 files with known
// mosaics, for the raw decoder's tests, the LibRaw comparison, the fuzz seed
// corpora and the benchmark.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "raw/testing/ljpegenc.h"
#include "raw/testing/tiffbuilder.h"

namespace pelorin::raw::testing {

// A deterministic test mosaic: smooth gradients plus a little pattern noise,
// within 0..maxv.
inline std::vector<uint16_t> TestFrame(int w, int h, int maxv, uint32_t seed = 1) {
  // The width is widened to size_t before the multiplication, so the product is not computed in
  // int.
  std::vector<uint16_t> v(static_cast<size_t>(w) * h);
  // Unsigned arithmetic wraps by definition, so one seed gives the same sequence, and the same
  // frame, on every platform.
  uint32_t x = seed * 2654435761u + 12345;
  for (int y = 0; y < h; y++) {
    for (int c = 0; c < w; c++) {
      x = x * 1664525u + 1013904223u;
      // The column ramp stays below maxv/2 and the row ramp below maxv/4; the 2x2 phase adds 0,
      // 97, 194 or 291 and the noise 0 to 255. With maxv 4095 in a 64x48 frame, the last sample is
      // 2015 + 1002 + 291 plus noise, at most 3563. The modulo matters for a small maxv, where the
      // sum wraps instead of leaving the range.
      const int64_t g = (static_cast<int64_t>(c) * maxv / (2 * std::max(1, w)) +
                         static_cast<int64_t>(y) * maxv / (4 * std::max(1, h)) + ((y & 1) * 2 + (c & 1)) * 97 +
                         (x >> 24)) %
                        (static_cast<int64_t>(maxv) + 1);
      // The cast keeps the value intact only while maxv is at most 65535.
      v[static_cast<size_t>(y) * w + c] = static_cast<uint16_t>(g);
    }
  }
  return v;
}

// The first two layouts store the frame as one strip, the other two as separately compressed
// tiles. They differ in how a tile's samples are dealt out to the components of the stream: pairs
// along a row, or whole 2x2 cells.
enum class DNGLayout { Uncompressed16, Packed, TilesLJPEG, TilesLJPEG2x2 };

// An empty vector leaves its tag out, which is how a test gets a file without that metadata.
// Nothing here is checked against the other fields, so sizes, pattern and frame must agree.
struct DNGOptions {
  int w = 64, h = 48;
  DNGLayout layout = DNGLayout::Uncompressed16;
  int bps = 16;            // 12 or 14 for Packed
  // Both tile layouts halve tileW, and TilesLJPEG2x2 halves tileH too, so those sides must be even
  // for the sample count to match what the encoder is told.
  int tileW = 32, tileH = 24;
  bool bigEndian = false;
  bool cfaInSubIFD = false;
  bool decoySubIFD = false;  // an earlier SubIFD with a reduced RGB image
  std::string make = "Canon", model = "EOS 5D Mark IV";
  std::vector<uint8_t> cfaPattern = {0, 1, 1, 2};
  uint32_t cfaRepeat = 2;              // CFARepeatPatternDim side: 2, or 6 with 36 pattern entries (X-Trans)
  // For Packed, each sample must fit in bps bits, because packing ORs it in without a mask.
  std::vector<uint16_t> frame;         // the mosaic to store (w*h samples); empty = TestFrame
  std::vector<uint32_t> blackRepeat;   // BlackLevelRepeatDim, empty = absent
  std::vector<std::pair<int64_t, int64_t>> blackLevel;  // rationals, empty = absent
  std::vector<uint32_t> activeArea;    // top, left, bottom, right
  std::vector<std::pair<int64_t, int64_t>> cropOrigin, cropSize;
  std::vector<uint32_t> linearization;
  // Negative means absent; 0 is a real value and gets written.
  int64_t whiteLevel = -1;
  // Each is written only when the matrix of the same number is present.
  int ill1 = 17, ill2 = 21;
  std::vector<std::pair<int64_t, int64_t>> matrix1, matrix2;  // signed rationals
  std::vector<std::pair<int64_t, int64_t>> neutral;
  int uniqueModel = 0;  // 1: put the model only in UniqueCameraModel
  int ljpegPsv = 1;
};

struct Fixture {
  std::string bytes;
  std::vector<uint16_t> frame;  // the stored raw frame (before linearisation)
};

inline Fixture MakeDNG(const DNGOptions& o) {
  const int maxv = o.layout == DNGLayout::Packed ? (1 << o.bps) - 1 : 4095;
  // With a linearization table the default frame deliberately runs past its end: 100 entries allow
  // samples up to 140, while the last index is 99. For Packed, the table size plus 40 must still
  // fit in bps bits.
  Fixture fx{{}, !o.frame.empty() ? o.frame
                                  : TestFrame(o.w, o.h, o.linearization.empty() ? maxv
                                                                                : static_cast<int>(o.linearization.size()) + 40)};
  TiffBuilder tb(o.bigEndian ? base::Endian::Big : base::Endian::Little);
  const int ifd0 = tb.AddIFD();
  tb.Ascii(ifd0, 271, o.make);
  if (o.uniqueModel != 1) tb.Ascii(ifd0, 272, o.model);
  tb.Short(ifd0, 274, {1});
  if (o.cfaInSubIFD) {
    // IFD0 is a small RGB thumbnail.
    tb.Long(ifd0, 254, {1});
    tb.Long(ifd0, 256, {16});
    tb.Long(ifd0, 257, {16});
    tb.Short(ifd0, 258, {8, 8, 8});
    tb.Short(ifd0, 259, {1});
    tb.Short(ifd0, 262, {2});
    const int thumb = tb.AddBlob(std::string(16 * 16 * 3, '\x40'));
    tb.Offsets(ifd0, 273, {thumb});
    tb.Short(ifd0, 277, {3});
    tb.Long(ifd0, 278, {16});
    tb.Long(ifd0, 279, {16 * 16 * 3});
  }
  // Handles stay at -1 when the IFD is not made, and the tests further down rely on that.
  int sub = -1, decoy = -1;
  std::vector<int> subs;
  // The decoy goes in first, so a reader that simply takes the first SubIFD lands on the RGB
  // image. Without cfaInSubIFD the decoy is the only SubIFD and the mosaic stays in IFD0.
  if (o.decoySubIFD) subs.push_back(decoy = tb.AddIFD());
  if (o.cfaInSubIFD) subs.push_back(sub = tb.AddIFD());
  if (!subs.empty()) tb.Offsets(ifd0, 330, subs);
  tb.Bytes(ifd0, 50706, {1, 4, 0, 0});
  if (o.uniqueModel == 1) tb.Ascii(ifd0, 50708, o.model);
  if (!o.matrix1.empty()) tb.Rational(ifd0, 50721, o.matrix1, 10);
  if (!o.matrix2.empty()) tb.Rational(ifd0, 50722, o.matrix2, 10);
  if (!o.neutral.empty()) tb.Rational(ifd0, 50728, o.neutral, 5);
  if (!o.matrix1.empty()) tb.Short(ifd0, 50778, {static_cast<uint32_t>(o.ill1)});
  if (!o.matrix2.empty()) tb.Short(ifd0, 50779, {static_cast<uint32_t>(o.ill2)});
  if (decoy >= 0) {
    tb.Long(decoy, 254, {1});
    tb.Long(decoy, 256, {8});
    tb.Long(decoy, 257, {8});
    tb.Short(decoy, 258, {8, 8, 8});
    tb.Short(decoy, 259, {1});
    tb.Short(decoy, 262, {2});
    const int px = tb.AddBlob(std::string(8 * 8 * 3, '\x20'));
    tb.Offsets(decoy, 273, {px});
    tb.Short(decoy, 277, {3});
    tb.Long(decoy, 278, {8});
    tb.Long(decoy, 279, {8 * 8 * 3});
  }
  // The mosaic's tags go to IFD0 only when no thumbnail was described there, so the two sets of
  // size and layout tags never meet in one directory.
  const int raw = sub >= 0 ? sub : ifd0;
  tb.Long(raw, 254, {0});
  tb.Long(raw, 256, {static_cast<uint32_t>(o.w)});
  tb.Long(raw, 257, {static_cast<uint32_t>(o.h)});
  const bool tiled = o.layout == DNGLayout::TilesLJPEG || o.layout == DNGLayout::TilesLJPEG2x2;
  tb.Short(raw, 258, {static_cast<uint32_t>(o.layout == DNGLayout::Packed ? o.bps : 16)});
  tb.Short(raw, 259, {tiled ? 7u : 1u});
  tb.Short(raw, 262, {32803});
  // Parallel lists with one entry per strip or tile, tiles in row-major order; the offset and
  // count tags below depend on that shared order.
  std::vector<int> dataNodes;
  std::vector<uint32_t> dataCounts;
  if (!tiled) {
    std::string px;
    if (o.layout == DNGLayout::Uncompressed16) {
      // Put16 goes through the builder so that the samples follow the byte order chosen for the
      // file.
      for (uint16_t v : fx.frame) tb.Put16(px, v);
    } else {
      // Samples are packed high bit first and each row starts on a new byte. With 12 bits, 0xABC
      // then 0x123 come out as AB, C1, 23: four bits of the first sample wait in acc for the
      // second.
      for (int y = 0; y < o.h; y++) {
        uint64_t acc = 0;
        int n = 0;
        for (int x = 0; x < o.w; x++) {
          // Only the low n bits of acc are still pending. Older bits are left to shift out at the
          // top, and the 0xFF mask hides them.
          acc = (acc << o.bps) | fx.frame[static_cast<size_t>(y) * o.w + x];
          n += o.bps;
          while (n >= 8) {
            n -= 8;
            px += static_cast<char>((acc >> n) & 0xFF);
          }
        }
        // The rest of a row is padded with zero bits on the right. A row of 63 samples of 12 bits
        // is 756 bits, so 4 bits remain and fill the high half of byte 95.
        if (n > 0) px += static_cast<char>((acc << (8 - n)) & 0xFF);
      }
    }
    // The size has to be taken before px is moved into the builder.
    dataCounts.push_back(static_cast<uint32_t>(px.size()));
    dataNodes.push_back(tb.AddBlob(std::move(px)));
  } else {
    // Rounded up, so a partial tile at the right or bottom still counts: width 100 with 32-wide
    // tiles gives 4 across.
    const int across = (o.w + o.tileW - 1) / o.tileW, down = (o.h + o.tileH - 1) / o.tileH;
    const bool blocks = o.layout == DNGLayout::TilesLJPEG2x2;
    for (int ty = 0; ty < down; ty++) {
      for (int tx = 0; tx < across; tx++) {
        // Tiles past the frame edge are padded by repeating the edge.
        auto at = [&](int y, int x) {
          y = std::min(ty * o.tileH + y, o.h - 1);
          x = std::min(tx * o.tileW + x, o.w - 1);
          return fx.frame[static_cast<size_t>(y) * o.w + x];
        };
        std::vector<uint16_t> s;
        std::string stream;
        LJPEGOptions lo;
        // The stream's precision matches the 16 bits declared for the tiled layouts, whatever the
        // frame's largest value is.
        lo.bits = 16;
        lo.psv = o.ljpegPsv;
        if (blocks) {
          // Each 2x2 cell becomes one position with four components, in the order top left, top
          // right, bottom left, bottom right. A 32x24 tile is thus coded as 16x12 with 4
          // components.
          for (int a = 0; a < o.tileH / 2; a++) {
            for (int i = 0; i < o.tileW / 2; i++) {
              s.push_back(at(2 * a, 2 * i));
              s.push_back(at(2 * a, 2 * i + 1));
              s.push_back(at(2 * a + 1, 2 * i));
              s.push_back(at(2 * a + 1, 2 * i + 1));
            }
          }
          stream = LJPEGEncoder::Encode(s, o.tileW / 2, o.tileH / 2, 4, lo);
        } else {
          // Two components of half the tile width, as DNG converters write.
          for (int y = 0; y < o.tileH; y++) {
            for (int x = 0; x < o.tileW; x++) s.push_back(at(y, x));
          }
          stream = LJPEGEncoder::Encode(s, o.tileW / 2, o.tileH, 2, lo);
        }
        dataCounts.push_back(static_cast<uint32_t>(stream.size()));
        dataNodes.push_back(tb.AddBlob(std::move(stream)));
      }
    }
  }
  tb.Short(raw, 277, {1});
  if (tiled) {
    tb.Long(raw, 322, {static_cast<uint32_t>(o.tileW)});
    tb.Long(raw, 323, {static_cast<uint32_t>(o.tileH)});
    tb.Offsets(raw, 324, dataNodes);
    tb.Long(raw, 325, dataCounts);
  } else {
    // One strip holds all rows, so the offset and count lists have a single entry.
    tb.Long(raw, 278, {static_cast<uint32_t>(o.h)});
    tb.Offsets(raw, 273, dataNodes);
    tb.Long(raw, 279, dataCounts);
  }
  // The repeat is square, so cfaPattern needs cfaRepeat squared entries.
  tb.Short(raw, 33421, {o.cfaRepeat, o.cfaRepeat});
  tb.Bytes(raw, 33422, o.cfaPattern);
  if (!o.linearization.empty()) tb.Short(raw, 50712, o.linearization);
  if (!o.blackRepeat.empty()) tb.Short(raw, 50713, o.blackRepeat);
  if (!o.blackLevel.empty()) tb.Rational(raw, 50714, o.blackLevel, 5);
  if (o.whiteLevel >= 0) tb.Long(raw, 50717, {static_cast<uint32_t>(o.whiteLevel)});
  if (!o.cropOrigin.empty()) tb.Rational(raw, 50719, o.cropOrigin, 5);
  if (!o.cropSize.empty()) tb.Rational(raw, 50720, o.cropSize, 5);
  if (!o.activeArea.empty()) tb.Long(raw, 50829, o.activeArea);
  fx.bytes = tb.Build(ifd0);
  return fx;
}

enum class ARWLayout { Uncompressed16, Curve };

// For Curve, w should be a multiple of 32: the row encoder works in whole groups of 32 columns,
// and leftover columns stay zero in the bytes.
struct ARWOptions {
  int w = 96, h = 64;
  ARWLayout layout = ARWLayout::Uncompressed16;
  std::string model = "ILCE-7M2";
  std::vector<uint32_t> black;  // 0x7310, empty = absent
  std::vector<uint32_t> wb;     // 0x7313
  std::vector<uint32_t> curve = {8000, 10400, 12700, 14900};  // 0x7010 raw values
  // With Curve, keep this a multiple of 32. Otherwise zeros share a block with values of 600 and
  // more, the span needs a shift, and the low bits of the deltas are dropped, so decoding no
  // longer gives the stored frame.
  int junkColumns = 0;          // dark columns at the right edge
};

// ARW2 blocks: each group of 32 columns is two 16-pixel blocks (even, odd
// columns). Values here are 11-bit block pixels; returns the encoded row.
inline std::string EncodeARW2Row(const std::vector<uint16_t>& pix11, int w) {
  // A block spends 16 bytes on 16 pixels: 11 + 11 + 4 + 4 header bits and 14 deltas of 7 bits make
  // 128. A row therefore takes one byte per pixel.
  std::string row(static_cast<size_t>(w), '\0');
  int c = 0;
  size_t blk = 0;
  while (c < w - 30 && blk + 16 <= static_cast<size_t>(w)) {
    std::array<int, 16> p{};
    for (int i = 0; i < 16; i++) p[i] = c + 2 * i < w ? pix11[static_cast<size_t>(c + 2 * i)] : 0;
    int imax = 0, imin = 0;
    for (int i = 1; i < 16; i++) {
      if (p[i] > p[imax]) imax = i;
      if (p[i] < p[imin]) imin = i;
    }
    // The two indices are equal only when all 16 pixels are. They must differ, because 15 deltas
    // instead of 14 would run past the block's 128 bits.
    if (imin == imax) imin = (imax + 1) % 16;
    const int mx = p[imax], mn = p[imin];
    // The smallest shift that brings the span into 7 bits: a span of 300 gives 2, so deltas reach
    // 75. Four is enough for 11-bit pixels, as 2047 >> 4 is 127.
    int sh = 0;
    while (sh < 4 && mx - mn >= (128 << sh)) sh++;
    uint8_t* b = reinterpret_cast<uint8_t*>(&row[blk]);
    const uint32_t h = static_cast<uint32_t>(mx) | static_cast<uint32_t>(mn) << 11 |
                       static_cast<uint32_t>(imax) << 22 | static_cast<uint32_t>(imin) << 26;
    for (int k = 0; k < 4; k++) b[k] = static_cast<uint8_t>(h >> (8 * k));
    // The deltas begin in the top two bits of the fourth header byte, hence the OR into b; they
    // are stored low bit first.
    int bit = 30;
    for (int i = 0; i < 16; i++) {
      if (i == imax || i == imin) continue;
      const uint32_t v = static_cast<uint32_t>(std::min(127, (p[i] - mn) >> sh));
      for (int k = 0; k < 7; k++, bit++) {
        if (v >> k & 1) b[bit / 8] |= static_cast<uint8_t>(1 << (bit % 8));
      }
    }
    // Steps from the even columns to the odd ones of the same group, then to the next group: c
    // runs 0, 1, 32, 33, 64, 65.
    c += 32;
    c -= (c & 1) ? 1 : 31;
    blk += 16;
  }
  return row;
}

inline Fixture MakeARW(const ARWOptions& o) {
  Fixture fx{{}, TestFrame(o.w, o.h, o.layout == ARWLayout::Curve ? 2047 : 12000)};
  if (o.layout == ARWLayout::Curve) {
    // Within each 16-pixel block the values span less than 128, so the
    // 7-bit deltas hold them exactly.
    for (int y = 0; y < o.h; y++) {
      for (int x = 0; x < o.w; x++) {
        // The modulo term spans at most 99 and x / 32 is constant within a block, so no shift is
        // needed.
        fx.frame[static_cast<size_t>(y) * o.w + x] = static_cast<uint16_t>(600 + (x / 32) * 10 + (x * 7 + y * 3) % 100);
      }
    }
  }
  // Done before encoding, so the file and the returned frame agree on the dark columns.
  for (int y = 0; y < o.h; y++) {
    for (int x = o.w - o.junkColumns; x < o.w; x++) fx.frame[static_cast<size_t>(y) * o.w + x] = 0;
  }
  TiffBuilder tb;
  const int ifd0 = tb.AddIFD();
  tb.Long(ifd0, 254, {0});
  tb.Ascii(ifd0, 271, "SONY");
  tb.Ascii(ifd0, 272, o.model);
  tb.Short(ifd0, 274, {1});
  const int exif = tb.AddIFD();
  tb.Offsets(ifd0, 34665, {exif});
  tb.Rational(exif, 33434, {{1, 125}});
  tb.Rational(exif, 33437, {{56, 10}});
  tb.Short(exif, 34855, {800});
  tb.Ascii(exif, 36867, "2024:03:09 10:11:12");
  const int raw = tb.AddIFD();
  tb.Offsets(ifd0, 330, {raw});
  tb.Long(raw, 254, {0});
  tb.Long(raw, 256, {static_cast<uint32_t>(o.w)});
  tb.Long(raw, 257, {static_cast<uint32_t>(o.h)});
  std::string px;
  if (o.layout == ARWLayout::Uncompressed16) {
    tb.Short(raw, 258, {16});
    tb.Short(raw, 259, {1});
    for (uint16_t v : fx.frame) base::PutLE16(px, v);
  } else {
    tb.Short(raw, 258, {8});
    tb.Short(raw, 259, {32767});
    for (int y = 0; y < o.h; y++) {
      std::vector<uint16_t> row(fx.frame.begin() + static_cast<ptrdiff_t>(y) * o.w,
                                fx.frame.begin() + static_cast<ptrdiff_t>(y + 1) * o.w);
      px += EncodeARW2Row(row, o.w);
    }
  }
  tb.Short(raw, 262, {32803});
  // px is copied here, not moved, because its size is still needed for the byte count.
  const int data = tb.AddBlob(px);
  tb.Offsets(raw, 273, {data});
  tb.Short(raw, 277, {1});
  tb.Long(raw, 278, {static_cast<uint32_t>(o.h)});
  tb.Long(raw, 279, {static_cast<uint32_t>(px.size())});
  tb.Short(raw, 33421, {2, 2});
  tb.Bytes(raw, 33422, {0, 1, 1, 2});
  if (o.layout == ARWLayout::Curve) tb.Short(raw, 0x7010, o.curve);
  if (!o.black.empty()) tb.Short(raw, 0x7310, o.black);
  if (!o.wb.empty()) tb.Short(raw, 0x7313, o.wb);
  fx.bytes = tb.Build(ifd0);
  return fx;
}

// clrs must divide w, since the stream is coded as w / clrs columns of clrs components.
struct CR2Options {
  int w = 120, h = 40;  // raw frame
  int clrs = 2;
  // Count of full slices, their width, and the width of the last one: 2 * 48 + 24 = 120, which
  // must equal w. A non-empty list needs all three entries.
  std::vector<uint32_t> slices = {2, 48, 24};  // empty = unsliced
  // Changes only the tag; the samples are still ordered by slices, so a test can make the two
  // disagree.
  std::vector<uint32_t> sliceTag;              // written instead of slices when set
  std::string model = "Canon EOS 5D Mark IV";
  std::vector<uint32_t> sensorInfo;  // 17 shorts, empty = absent
  std::vector<uint16_t> colorData;   // empty = absent
  int bits = 14;
  uint8_t firstHV = 0x11;
  // The result is stored as returned, so it must fit in bits.
  std::function<uint16_t(int y, int x, uint16_t v)> shape;  // optional edit of the frame
};

inline Fixture MakeCR2(const CR2Options& o) {
  Fixture fx{{}, TestFrame(o.w, o.h, (1 << o.bits) - 1)};
  if (o.shape) {
    for (int y = 0; y < o.h; y++) {
      for (int x = 0; x < o.w; x++) {
        uint16_t& v = fx.frame[static_cast<size_t>(y) * o.w + x];
        v = o.shape(y, x, v);
      }
    }
  }
  // Stream order: slice by slice, each slice row by row.
  std::vector<uint16_t> stream;
  stream.reserve(fx.frame.size());
  if (o.slices.empty()) {
    stream = fx.frame;
  } else {
    const int s0 = static_cast<int>(o.slices[0]), s1 = static_cast<int>(o.slices[1]),
              s2 = static_cast<int>(o.slices[2]);
    // The bound is inclusive because the last slice comes on top of the s0 full ones. The defaults
    // cover columns 0 to 47, 48 to 95 and 96 to 119.
    for (int s = 0; s <= s0; s++) {
      const int x0 = s * s1, sw = s < s0 ? s1 : s2;
      for (int y = 0; y < o.h; y++) {
        for (int x = x0; x < x0 + sw; x++) stream.push_back(fx.frame[static_cast<size_t>(y) * o.w + x]);
      }
    }
  }
  LJPEGOptions lo;
  lo.bits = o.bits;
  lo.firstHV = o.firstHV;
  // The coded rows keep the full frame width, so they do not line up with slice rows: one row of
  // 120 samples holds two and a half rows of a 48-wide slice.
  const std::string lj = LJPEGEncoder::Encode(stream, o.w / o.clrs, o.h, o.clrs, lo);

  TiffBuilder tb;
  const int ifd0 = tb.AddIFD();
  const int preview = tb.AddBlob(std::string("\xFF\xD8\xFF\xD9", 4));
  tb.Long(ifd0, 256, {8});
  tb.Long(ifd0, 257, {8});
  tb.Short(ifd0, 259, {6});
  tb.Ascii(ifd0, 271, "Canon");
  tb.Ascii(ifd0, 272, o.model);
  tb.Offsets(ifd0, 273, {preview});
  tb.Short(ifd0, 274, {1});
  tb.Long(ifd0, 279, {4});
  tb.Ascii(ifd0, 306, "2021:05:06 07:08:09");
  const int exif = tb.AddIFD();
  tb.Offsets(ifd0, 34665, {exif});
  tb.Rational(exif, 33434, {{1, 60}});
  tb.Rational(exif, 33437, {{8, 1}});
  tb.Short(exif, 34855, {200});
  tb.Ascii(exif, 36867, "2021:05:06 07:08:09");
  tb.Ascii(exif, 36881, "+02:00");
  tb.Ascii(exif, 37521, "27");
  const int mn = tb.AddIFD();
  tb.Ascii(mn, 0x0095, "EF50mm f/1.8 STM");
  if (!o.sensorInfo.empty()) tb.Short(mn, 0x00E0, o.sensorInfo);
  if (!o.colorData.empty()) {
    // Widened because the builder takes short values as uint32_t.
    std::vector<uint32_t> cd(o.colorData.begin(), o.colorData.end());
    tb.Short(mn, 0x4001, cd);
  }
  tb.Embedded(exif, 37500, mn);
  const int ifd1 = tb.AddIFD(), ifd2 = tb.AddIFD(), ifd3 = tb.AddIFD();
  // The chain puts the raw data in the fourth IFD; ifd2 carries a single tag and mainly holds the
  // third place.
  tb.SetNext(ifd0, ifd1);
  tb.SetNext(ifd1, ifd2);
  tb.SetNext(ifd2, ifd3);
  const int thumb = tb.AddBlob(std::string("\xFF\xD8\xFF\xD9", 4));
  tb.Offsets(ifd1, 513, {thumb});
  tb.Long(ifd1, 514, {4});
  tb.Short(ifd2, 259, {1});
  const int rawData = tb.AddBlob(lj);
  tb.Short(ifd3, 259, {6});
  tb.Offsets(ifd3, 273, {rawData});
  tb.Long(ifd3, 279, {static_cast<uint32_t>(lj.size())});
  // sliceTag wins over slices; with both empty the tag is left out and the stream is the frame in
  // plain row order.
  if (!o.sliceTag.empty()) {
    tb.Short(ifd3, 50752, o.sliceTag);
  } else if (!o.slices.empty()) {
    tb.Short(ifd3, 50752, o.slices);
  }
  fx.bytes = tb.Build(ifd0);
  return fx;
}

}  // namespace pelorin::raw::testing
