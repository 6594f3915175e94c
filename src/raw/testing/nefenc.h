// Test-only writer of small Nikon NEF files in every layout the reader
// takes: Nikon-compressed (Huffman trees with a linearisation curve and a
// split row), bit-packed (flags 0, 1, 80, 81), unpacked 14/16-bit and
// 14-bit packed. Used by the NEF tests, the LibRaw comparison, the fuzz
// seed corpus and the benchmark.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "raw/testing/fixtures.h"
#include "raw/testing/tiffbuilder.h"

namespace pelorin::raw::testing {

// Turns a frame of samples into the bytes of a small NEF and hands both back, so that a test can
// compare what a reader decodes with what was stored. MakeNEF takes the samples from its options
// or generates them, then the chosen layout decides the coded data and the compression value. The
// helpers in nefenc only code samples; the TIFF structure around them is built in MakeNEF. The
// Huffman layout also depends on the maker note, which carries the same starting predictors and
// split row that the encoder used.
enum class NEFLayout { Huffman, Packed, Unpacked, Packed14 };

struct NEFOptions {
  int w = 96, h = 64;  // raw frame
  NEFLayout layout = NEFLayout::Huffman;
  int bps = 12;
  // Packed: 0, 1, 80 or 81 (the compression and model must lead the reader
  // to the same flags). Unpacked: 0 (compression 1) or 4 (compression 34713).
  int flags = 0;
  // Also orders the samples of the Unpacked layout unless flags is 4; the other layouts fix their
  // own bit order.
  bool bigEndian = false;  // the file's byte order
  std::string make = "NIKON CORPORATION", model = "NIKON D750";
  std::vector<uint8_t> cfaPattern = {0, 1, 1, 2};
  // Maker note.
  bool makerNote = true;
  bool makerNoteBigEndian = true;
  std::vector<uint32_t> blackLevel;            // 0x003D, empty = absent
  std::vector<std::pair<int64_t, int64_t>> wb;  // 0x000C rationals, empty = absent
  int nefCompression = -1;                      // 0x0093, -1 = absent
  // Huffman: version bytes, curve points (empty = none), split row (0 = none).
  uint8_t linV = 0x44, linW = 0x20;
  // Only written to the maker note, never applied to the samples.
  std::vector<uint16_t> curve;
  int splitRow = 0;
  // Starting predictors: the first two serve columns 0 and 1 of even rows, the last two those of
  // odd rows.
  std::array<int16_t, 4> vpred = {0, 0, 0, 0};
  int linTag = 0x0096;
  // Values to store, w x h; empty = a test pattern in range.
  std::vector<uint16_t> frame;
};

struct NEFFixture {
  std::string bytes;
  std::vector<uint16_t> frame;  // stored samples (before the curve)
};

namespace nefenc {

// Canonical code of each symbol of a Nikon tree (same tables as the reader).
struct Code {
  uint32_t bits = 0;
  // Stays -1 for a symbol the tree lacks, which Huffman checks before writing.
  int len = -1;
};

// Each row of kTree holds 16 counts, one per code length, and then the symbols in code order.
// Codes count upwards within a length and double on moving to the next: with counts 0, 1, 5 the
// single 2-bit code is 00 and the 3-bit codes run from 010 to 110.
inline std::array<Code, 256> TreeCodes(int tree) {
  static constexpr uint8_t kTree[6][32] = {
      {0, 1, 5, 1, 1, 1, 1, 1, 1, 2, 0, 0, 0, 0, 0, 0, 5, 4, 3, 6, 2, 7, 1, 0, 8, 9, 11, 10, 12, 0, 0, 0},
      {0, 1, 5, 1, 1, 1, 1, 1, 1, 2, 0, 0, 0, 0, 0, 0, 57, 90, 56, 39, 22, 5, 4, 3, 2, 1, 0, 11, 12, 12, 0, 0},
      {0, 1, 4, 2, 3, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 4, 6, 3, 7, 2, 8, 1, 9, 0, 10, 11, 12, 0, 0, 0},
      {0, 1, 4, 3, 1, 1, 1, 1, 1, 2, 0, 0, 0, 0, 0, 0, 5, 6, 4, 7, 8, 3, 9, 2, 1, 0, 10, 11, 12, 13, 14, 0},
      {0, 1, 5, 1, 1, 1, 1, 1, 1, 1, 2, 0, 0, 0, 0, 0, 8, 92, 75, 58, 41, 7, 6, 5, 4, 3, 2, 1, 0, 13, 14, 0},
      {0, 1, 4, 2, 2, 3, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 7, 6, 8, 5, 9, 4, 10, 3, 11, 12, 2, 0, 1, 13, 14, 0},
  };
  std::array<Code, 256> out{};
  uint32_t code = 0;
  int sym = 16;
  for (int k = 1; k <= 16; k++) {
    for (int c = 0; c < kTree[tree][k - 1]; c++, sym++) {
      // A symbol may be listed twice. The first code is kept, but code still advances, or all
      // later codes would be off by one.
      if (out[kTree[tree][sym]].len < 0) out[kTree[tree][sym]] = Code{code, k};
      code++;
    }
    code <<= 1;
  }
  return out;
}

// Packs bits most significant first. Finish fills the last byte with zero bits, so it belongs
// after the last Put.
class BitWriter {
 public:
  void Put(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; i--) {
      acc_ = static_cast<uint8_t>(acc_ << 1 | (v >> i & 1));
      if (++n_ == 8) {
        out_ += static_cast<char>(acc_);
        acc_ = 0;
        n_ = 0;
      }
    }
  }
  std::string Finish() {
    if (n_ > 0) Put(0, 8 - n_);
    return out_;
  }

 private:
  std::string out_;
  uint8_t acc_ = 0;
  int n_ = 0;
};

inline int BitLength(uint32_t v) {
  int n = 0;
  while (v != 0) {
    n++;
    v >>= 1;
  }
  return n;
}

// Lossless Huffman data for rows 0..h-1 with the reader's predictors; only
// the symbols without a shift are used, so every difference must have a
// length that the current tree codes without one.
inline std::string Huffman(const std::vector<uint16_t>& f, int w, int h, int tree, int splitRow,
                           std::array<int16_t, 4> vp) {
  BitWriter bw;
  std::array<Code, 256> codes = TreeCodes(tree);
  int32_t vpred[2][2] = {{vp[0], vp[1]}, {vp[2], vp[3]}};
  int32_t hpred[2] = {0, 0};
  for (int r = 0; r < h; r++) {
    // Only the codes change here; the predictors carry on across the split. The second tree is the
    // next row of kTree, so tree + 1 must be a valid row.
    if (splitRow > 0 && r == splitRow) codes = TreeCodes(tree + 1);
    for (int x = 0; x < w; x++) {
      const int32_t v = f[static_cast<size_t>(r) * w + x];
      int32_t diff;
      // The first two columns predict from the same column two rows up, the others from two
      // samples to the left, so each prediction stays within one colour of the 2x2 pattern.
      if (x < 2) {
        diff = v - vpred[r & 1][x];
        vpred[r & 1][x] = v;
        hpred[x] = v;
      } else {
        diff = v - hpred[x & 1];
        hpred[x & 1] = v;
      }
      const int len = BitLength(static_cast<uint32_t>(diff < 0 ? -diff : diff));
      const Code c = codes[static_cast<size_t>(len)];
      if (c.len < 0) throw std::logic_error("nefenc: no code for a difference of length " + std::to_string(len));
      bw.Put(c.bits, c.len);
      // A negative difference is stored as diff + 2^len - 1, which leaves its top bit 0, while a
      // positive one has it set. With len 3, 5 becomes 101 and -5 becomes 010. A zero difference
      // has no extra bits.
      if (len > 0) bw.Put(static_cast<uint32_t>(diff < 0 ? diff + (1 << len) - 1 : diff), len);
    }
  }
  return bw.Finish();
}

// Bit-packed rows as the packed loader reads them (see NEFOptions::flags).
inline std::string Packed(const std::vector<uint16_t>& f, int w, int h, int bps, int flags) {
  int64_t bwide = static_cast<int64_t>(w) * bps / 8;
  if ((flags & 0x80) != 0 && (bwide & 1) != 0) bwide++;
  const int64_t rbits = 8 * bwide - static_cast<int64_t>(w) * bps;
  // The flag values are decimal, the masks hexadecimal: 80 is 0x50, which gives 24-bit words and
  // swapped sample pairs, and 81 adds the filler byte after every tenth sample. Flags 0 and 1 give
  // 8-bit words.
  const int word = 8 + (flags & 0x18);
  std::string out;
  uint64_t acc = 0;
  int held = 0;
  auto push = [&](uint64_t v, int n) {
    acc = (acc << n) | (v & ((uint64_t{1} << n) - 1));
    held += n;
    while (held >= word) {
      // Bits already written stay in acc above this word; the byte mask below discards them.
      const uint64_t wv = acc >> (held - word);
      // Words are filled from the top bit but written low byte first, so a 24-bit word comes out
      // with its bytes reversed.
      for (int i = 0; i < word; i += 8) out += static_cast<char>(wv >> i & 0xFF);
      held -= word;
    }
  };
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      const int src = (flags & 0x40) != 0 ? (x ^ 1) : x;
      // In an odd width the swap points one past the last column, where a zero is stored instead.
      push(src < w ? f[static_cast<size_t>(y) * w + src] : 0, bps);
      // At 12 bits, ten samples fill 15 bytes, and this one makes 16.
      if ((flags & 1) != 0 && x % 10 == 9) out += '\0';
    }
    if (rbits > 0) push(0, static_cast<int>(rbits));
  }
  if (held > 0) push(0, word - held);
  return out;
}

inline std::string Packed14(const std::vector<uint16_t>& f, int w, int h) {
  // Rows are padded to a multiple of 16 bytes: 96 samples take 168 bytes, stored in 176.
  const int rowLen = (w * 7 / 4 + 15) / 16 * 16;
  std::string out(static_cast<size_t>(rowLen) * h, '\0');
  for (int y = 0; y < h; y++) {
    uint8_t* b = reinterpret_cast<uint8_t*>(&out[static_cast<size_t>(y) * rowLen]);
    // Four samples fill seven bytes, lowest bits first. Values must fit 14 bits, or their high
    // bits would run into the next sample.
    for (int k = 0; k + 3 < w; k += 4, b += 7) {
      const uint16_t* s = &f[static_cast<size_t>(y) * w + k];
      b[0] = static_cast<uint8_t>(s[0]);
      b[1] = static_cast<uint8_t>(s[0] >> 8 | s[1] << 6);
      b[2] = static_cast<uint8_t>(s[1] >> 2);
      b[3] = static_cast<uint8_t>(s[1] >> 10 | s[2] << 4);
      b[4] = static_cast<uint8_t>(s[2] >> 4);
      b[5] = static_cast<uint8_t>(s[2] >> 12 | s[3] << 2);
      b[6] = static_cast<uint8_t>(s[3] >> 6);
    }
  }
  return out;
}

}  // namespace nefenc

inline NEFFixture MakeNEF(const NEFOptions& o) {
  NEFFixture fx;
  const int maxv = (1 << std::min(o.bps, 16)) - 1;
  // The Huffman test pattern is capped at 4095 even for 14 bits, which keeps differences between
  // samples within 12 bits.
  fx.frame = o.frame.empty() ? TestFrame(o.w, o.h, o.layout == NEFLayout::Huffman ? std::min(maxv, 4095) : maxv)
                             : o.frame;
  const auto order = o.bigEndian ? base::Endian::Big : base::Endian::Little;
  std::string data;
  int compression = 1;
  switch (o.layout) {
    case NEFLayout::Huffman: {
      compression = 34713;
      // Rows 0 and 3 are the ones whose next row serves as the tree after a split.
      const int tree = (o.linV == 0x46 ? 2 : 0) + (o.bps == 14 ? 3 : 0);
      data = nefenc::Huffman(fx.frame, o.w, o.h, tree, o.splitRow, o.vpred);
      break;
    }
    case NEFLayout::Packed:
      compression = o.flags == 0 || o.flags == 81 ? 1 : 34713;
      data = nefenc::Packed(fx.frame, o.w, o.h, o.bps, o.flags);
      break;
    case NEFLayout::Unpacked:
      compression = o.flags == 4 ? 34713 : 1;
      for (uint16_t v : fx.frame) {
        // Here flags doubles as the shift: with 4, a 12-bit 0x0ABC is stored as 0xABC0, high byte
        // first.
        const uint16_t s = static_cast<uint16_t>(v << o.flags);
        const bool be = o.flags == 4 || o.bigEndian;
        be ? base::PutBE16(data, s) : base::PutLE16(data, s);
      }
      break;
    case NEFLayout::Packed14:
      compression = 34713;
      data = nefenc::Packed14(fx.frame, o.w, o.h);
      break;
  }

  TiffBuilder tb(order);
  const int ifd0 = tb.AddIFD();
  tb.Long(ifd0, 254, {1});
  tb.Long(ifd0, 256, {16});
  tb.Long(ifd0, 257, {16});
  tb.Short(ifd0, 258, {8, 8, 8});
  tb.Short(ifd0, 259, {1});
  tb.Short(ifd0, 262, {2});
  tb.Ascii(ifd0, 271, o.make);
  tb.Ascii(ifd0, 272, o.model);
  const int thumb = tb.AddBlob(std::string(16 * 16 * 3, '\x40'));
  tb.Offsets(ifd0, 273, {thumb});
  tb.Short(ifd0, 274, {1});
  tb.Short(ifd0, 277, {3});
  tb.Long(ifd0, 278, {16});
  tb.Long(ifd0, 279, {16 * 16 * 3});
  tb.Ascii(ifd0, 306, "2023:04:05 06:07:08");
  const int raw = tb.AddIFD();
  const int preview = tb.AddIFD();
  // The preview is listed before the raw IFD, so a reader can't simply take the first one.
  tb.Offsets(ifd0, 330, {preview, raw});
  const int jpeg = tb.AddBlob(std::string("\xFF\xD8\xFF\xD9", 4));
  tb.Long(preview, 254, {1});
  tb.Short(preview, 259, {6});
  tb.Offsets(preview, 513, {jpeg});
  tb.Long(preview, 514, {4});

  const int exif = tb.AddIFD();
  tb.Offsets(ifd0, 34665, {exif});
  tb.Rational(exif, 33434, {{1, 250}});
  tb.Rational(exif, 33437, {{71, 10}});
  tb.Short(exif, 34855, {400});
  tb.Ascii(exif, 36867, "2023:04:05 06:07:08");
  if (o.makerNote) {
    // A builder of its own gives the note a separate byte order and offsets that count from its
    // own TIFF header.
    TiffBuilder mb(o.makerNoteBigEndian ? base::Endian::Big : base::Endian::Little);
    const int mn = mb.AddIFD();
    mb.Bytes(mn, 0x0001, {'0', '2', '1', '0'}, 7);
    mb.Short(mn, 0x0002, {0, 400});
    if (!o.wb.empty()) mb.Rational(mn, 0x000C, o.wb);
    if (!o.blackLevel.empty()) mb.Short(mn, 0x003D, o.blackLevel);
    if (o.nefCompression >= 0) mb.Short(mn, 0x0093, {static_cast<uint32_t>(o.nefCompression)});
    if (o.layout == NEFLayout::Huffman) {
      std::string lin;
      lin += static_cast<char>(o.linV);
      lin += static_cast<char>(o.linW);
      // Where the predictors start. With 2 they directly follow the version bytes, the point count
      // is at 10 and the curve at 12.
      const size_t p = o.linV == 0x49 || o.linW == 0x58 ? 2112 : 2;
      lin.resize(p, '\0');
      for (int16_t v : o.vpred) mb.Put16(lin, static_cast<uint16_t>(v));
      mb.Put16(lin, static_cast<uint16_t>(o.curve.size()));
      for (uint16_t v : o.curve) mb.Put16(lin, v);
      if (o.splitRow > 0) {
        // The split row sits at the fixed offset 562, so short data is extended to reach it. With
        // the curve at 12, there is room for 275 points before it.
        if (lin.size() < 564) lin.resize(564, '\0');
        std::string s;
        mb.Put16(s, static_cast<uint16_t>(o.splitRow));
        lin.replace(562, 2, s);
      }
      mb.Raw(mn, static_cast<uint16_t>(o.linTag), 7, static_cast<uint32_t>(lin.size()), lin);
    }
    // The explicit length keeps the embedded zero bytes; the note's TIFF header then starts at
    // offset 10.
    std::string note("Nikon\0\2\x10\0\0", 10);
    note += mb.Build(mn);
    tb.Raw(exif, 37500, 7, static_cast<uint32_t>(note.size()), note);
  }

  tb.Long(raw, 254, {0});
  tb.Long(raw, 256, {static_cast<uint32_t>(o.w)});
  tb.Long(raw, 257, {static_cast<uint32_t>(o.h)});
  tb.Short(raw, 258, {static_cast<uint32_t>(o.bps)});
  tb.Short(raw, 259, {static_cast<uint32_t>(compression)});
  tb.Short(raw, 262, {32803});
  const int px = tb.AddBlob(data);
  tb.Offsets(raw, 273, {px});
  tb.Short(raw, 277, {1});
  tb.Long(raw, 278, {static_cast<uint32_t>(o.h)});
  tb.Long(raw, 279, {static_cast<uint32_t>(data.size())});
  // A 2x2 pattern, so cfaPattern needs four entries.
  tb.Short(raw, 33421, {2, 2});
  tb.Bytes(raw, 33422, o.cfaPattern);
  fx.bytes = tb.Build(ifd0);
  return fx;
}

}  // namespace pelorin::raw::testing
