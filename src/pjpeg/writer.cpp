/*
 * Writes a picture as a baseline JPEG stream into a sink. Encode checks size and view, derives the
 * quantisation tables, writes the headers and then codes the scan, either in one run or, for RGBA
 * pictures of at least 64 by 64, in restart intervals coded by parallel tasks. Both ways go
 * through Encoder::scanRows, which has a block reader fill 8x8 blocks, averages chroma down to
 * half size and passes each block to writeBlock for transform, quantisation and Huffman coding.
 * The coded bits collect in the Encoder's small bit buffer, so padScan has to run before a marker
 * may follow scan data. Each DC value is coded as a difference from the previous block of its
 * component, which makes block order part of the format.
 */
#include "pjpeg/writer.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/cpu.h"
#include "base/error.h"
#include "base/tasks.h"
#include "pjpeg/dct.h"

namespace pelorin::pjpeg {

namespace {

// unzig[i] is the natural-order index of the i-th coefficient in zig-zag
// order (T.81 Figure A.6).
constexpr std::array<uint8_t, 64> kUnzig = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

// Tables K.1 (luminance) and K.2 (chrominance) of T.81, natural order.
constexpr std::array<std::array<uint8_t, 64>, 2> kBaseQuantNatural = {{
    {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
     14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
     18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
     49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99},
    {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
     99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
     99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99},
}};

// A Huffman table as a DHT segment holds it: the number of codes of each
// length 1..16 and the values in code order.
struct HuffmanSpec {
  // The counts must add up to value.size(), since buildLUTs advances through value by them and
  // writeDHT sends both as they stand.
  std::array<uint8_t, 16> count;
  std::vector<uint8_t> value;
};

// Tables K.3 (DC luminance), K.5 (AC luminance), K.4 (DC chrominance) and
// K.6 (AC chrominance), in the order of the table index 2*q + ac.
const std::array<HuffmanSpec, 4> kHuffmanSpec = {{
    {{0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
    {{0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 125},
     {0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07,
      0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0,
      0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28,
      0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49,
      0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69,
      0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89,
      0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
      0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5,
      0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
      0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8,
      0xf9, 0xfa}},
    {{0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
    {{0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 119},
     {0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71,
      0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0,
      0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26,
      0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48,
      0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68,
      0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87,
      0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5,
      0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
      0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
      0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8,
      0xf9, 0xfa}},
}};

// Per table, indexed by value: the code in the low 24 bits, its length in
// the top 8 (the canonical assignment of T.81 Annex C).
using HuffmanLUT = std::array<uint32_t, 256>;

// Codes are handed out in counting order within a length, and the counter doubles on moving to the
// next length. For the DC luminance table, value 0 gets 00, values 1 to 5 get 010 to 110, and
// value 6 gets 1110. Values that a table lacks keep the entry 0, a code of length 0.
std::array<HuffmanLUT, 4> buildLUTs() {
  std::array<HuffmanLUT, 4> luts{};
  for (size_t t = 0; t < 4; ++t) {
    const HuffmanSpec& s = kHuffmanSpec[t];
    uint32_t code = 0;
    size_t k = 0;
    for (uint32_t len = 1; len <= 16; ++len) {
      for (int i = 0; i < s.count[len - 1]; ++i) {
        luts[t][s.value[k++]] = (len << 24) | code;
        ++code;
      }
      code <<= 1;
    }
  }
  return luts;
}

// Built once at start-up; read-only afterwards.
const std::array<HuffmanLUT, 4> kHuffmanLUT = buildLUTs();

using Quant = std::array<std::array<uint8_t, 64>, 2>;  // zig-zag order

// The scale is a percentage of the base table: quality 50 gives 100, and quality 75 gives 50, so
// the entry 16 becomes (50 * 16 + 50) / 100 = 8. Quality must be at least 1 because it is a
// divisor; both callers clamp it to 1..100 first.
Quant makeQuant(int quality) {
  const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
  Quant q{};
  for (int t = 0; t < 2; ++t) {
    for (int i = 0; i < 64; ++i) {
      int x = (scale * kBaseQuantNatural[t][kUnzig[i]] + 50) / 100;
      // At quality 100 the scale is 0 and each entry would come out as 0, which cannot be a
      // divisor, hence the lower limit. At quality 1 the scale is 5000, and the upper limit keeps
      // entries within one byte.
      q[t][i] = static_cast<uint8_t>(std::clamp(x, 1, 255));
    }
  }
  return q;
}

// Division rounding halfway cases away from zero; d > 0.
inline int32_t div(int32_t a, int32_t d) {
  // C++ division truncates towards zero, so half the divisor is added to the magnitude and the
  // sign restored afterwards: a = -12, d = 8 gives -((12 + 4) / 8) = -2.
  if (a >= 0) return (a + (d >> 1)) / d;
  return -((-a + (d >> 1)) / d);
}

// Full-range YCbCr of JFIF in 16.16 fixed point; chroma limited to 0..255.
inline void rgbToYCbCr(int32_t r, int32_t g, int32_t b, int32_t& y, int32_t& cb, int32_t& cr) {
  // The three weights add up to 65536, so white gives exactly 255 and no clamp is needed.
  y = (19595 * r + 38470 * g + 7471 * b + 32768) >> 16;
  // The weights of each chroma line add up to 0, and 8421376 is 128 * 65536 plus one half for
  // rounding, so any grey gives exactly 128. The clamp matters for pure blue, where the sum is
  // 16777216 and the shift gives 256.
  cb = std::clamp((-11056 * r - 21712 * g + 32768 * b + 8421376) >> 16, 0, 255);
  cr = std::clamp((32768 * r - 27440 * g - 5328 * b + 8421376) >> 16, 0, 255);
}

// The block readers: the 8x8 block whose top-left pixel is (x, y), with the
// last column and row repeated past the picture's edge.
void rgbaToYCbCr(const RGBAView& m, int x, int y, Block& yb, Block& cb, Block& cr) {
  // Clamping the coordinates is what repeats the edge: with W = 10, the block at x = 8 reads
  // columns 8 and 9 and then column 9 six more times. A block that starts wholly past the edge, as
  // happens inside a 16x16 area, reads just the last column or row.
  const int xmax = m.W - 1, ymax = m.H - 1;
  for (int j = 0; j < 8; ++j) {
    const int sy = std::min(y + j, ymax);
    const uint8_t* row = m.Pix.data() + static_cast<size_t>(sy) * m.Stride;
    for (int i = 0; i < 8; ++i) {
      const uint8_t* p = row + 4 * std::min(x + i, xmax);
      int32_t Y, Cb, Cr;
      rgbToYCbCr(p[0], p[1], p[2], Y, Cb, Cr);
      yb[8 * j + i] = Y;
      cb[8 * j + i] = Cb;
      cr[8 * j + i] = Cr;
    }
  }
}

// Maps a luma position to the index of its chroma sample by dividing the coordinates by the
// subsampling steps. For k420 with CStride 8, the pixel (5, 3) gives 1 * 8 + 2 = 10. checkPicture
// uses the same mapping to find how far the planes must reach, so the two stay in step.
size_t chromaOffset(const YCbCrView& m, int x, int y) {
  const size_t cs = static_cast<size_t>(m.CStride);
  switch (m.Ratio) {
    case Subsample::k422: return y * cs + x / 2;
    case Subsample::k420: return (y / 2) * cs + x / 2;
    case Subsample::k440: return (y / 2) * cs + x;
    case Subsample::k411: return y * cs + x / 4;
    case Subsample::k410: return (y / 2) * cs + x / 4;
    case Subsample::k444: break;
  }
  return y * cs + x;
}

void yCbCrToYCbCr(const YCbCrView& m, int x, int y, Block& yb, Block& cb, Block& cr) {
  const int xmax = m.W - 1, ymax = m.H - 1;
  for (int j = 0; j < 8; ++j) {
    const int sy = std::min(y + j, ymax);
    for (int i = 0; i < 8; ++i) {
      const int sx = std::min(x + i, xmax);
      // The offset is taken from the clamped position, so chroma repeats at the edge together with
      // luma. Chroma is expanded here by repeating samples; for k420 input the later 2x2 average
      // then sees four equal values and returns the stored sample unchanged.
      const size_t ci = chromaOffset(m, sx, sy);
      yb[8 * j + i] = m.Y[static_cast<size_t>(sy) * m.YStride + sx];
      cb[8 * j + i] = m.Cb[ci];
      cr[8 * j + i] = m.Cr[ci];
    }
  }
}

void grayToY(const GrayView& m, int x, int y, Block& yb) {
  const int xmax = m.W - 1, ymax = m.H - 1;
  for (int j = 0; j < 8; ++j) {
    const uint8_t* row = m.Pix.data() + static_cast<size_t>(std::min(y + j, ymax)) * m.Stride;
    for (int i = 0; i < 8; ++i) yb[8 * j + i] = row[std::min(x + i, xmax)];
  }
}

void toYCbCr(const GenericView& m, int x, int y, Block& yb, Block& cb, Block& cr) {
  const int xmax = m.W - 1, ymax = m.H - 1;
  for (int j = 0; j < 8; ++j) {
    for (int i = 0; i < 8; ++i) {
      // The callback runs once per sample, and clamping keeps its coordinates inside the picture.
      // The shifts below reduce 16-bit channels to the 0..255 that rgbToYCbCr works in.
      const auto rgb = m.RGB16(std::min(x + i, xmax), std::min(y + j, ymax));
      int32_t Y, Cb, Cr;
      rgbToYCbCr(rgb[0] >> 8, rgb[1] >> 8, rgb[2] >> 8, Y, Cb, Cr);
      yb[8 * j + i] = Y;
      cb[8 * j + i] = Cb;
      cr[8 * j + i] = Cr;
    }
  }
}

// Reduces the four 8x8 chroma blocks of a 16x16 area (top-left, top-right,
// bottom-left, bottom-right) to one block of 2x2 averages.
void scale(Block& dst, const std::array<Block, 4>& src) {
  for (int i = 0; i < 4; ++i) {
    // Start of the quadrant that source block i fills in dst: 0, 4, 32 and 36 for i = 0 to 3.
    const int dstOff = ((i & 2) << 4) | ((i & 1) << 2);
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 4; ++x) {
        // Index of the top-left sample of a 2x2 group; j + 8 is the sample one row below it.
        const int j = 16 * y + 2 * x;
        const int32_t sum = src[i][j] + src[i][j + 1] + src[i][j + 8] + src[i][j + 9];
        dst[8 * y + x + dstOff] = (sum + 2) >> 2;
      }
    }
  }
}

// Turns blocks into the bit stream and holds the bits that do not yet fill a byte. It keeps
// references to the sink and the tables, so both must outlive it. Marker and header writes go
// straight to the sink, past the bit buffer, so they may not fall between coded blocks without
// padScan. One Encoder serves one unbroken run of coded data, because padScan can leave bits
// behind.
class Encoder {
 public:
  Encoder(base::BufferedSink& w, const Quant& quant) : w_(w), quant_(quant) {}

  void write(std::string_view b) { w_.Write(b); }

  // Appends the low nBits of bits below the bits already waiting; whole
  // bytes go out, each 0xFF followed by a stuffed 0x00.
  void emit(uint32_t bits, uint32_t nBits) {
    // Fewer than 8 bits are waiting on entry, so the codes and value bits used here, at most 16 at
    // a time, fit in the 32-bit word. The argument must have no bits set above nBits, or they
    // would corrupt the waiting ones. With 101 waiting, appending the five bits 00110 makes the
    // byte 0xa6 and leaves nothing.
    nBits += nBits_;
    bits <<= 32 - nBits;
    bits |= bits_;
    while (nBits >= 8) {
      const uint8_t b = static_cast<uint8_t>(bits >> 24);
      w_.WriteByte(b);
      if (b == 0xff) w_.WriteByte(0x00);
      bits <<= 8;
      nBits -= 8;
    }
    // What remains is left-aligned with zeros below it, which the OR in the next call depends on.
    bits_ = bits;
    nBits_ = nBits;
  }

  void emitHuff(int h, int32_t value) {
    const uint32_t x = kHuffmanLUT[h][static_cast<uint8_t>(value)];
    emit(x & 0xffffff, x >> 24);
  }

  // The code of (run << 4 | category), then the value's low bits (of
  // value - 1 when negative).
  void emitHuffRLE(int h, int32_t run, int32_t value) {
    // Negative values are sent as the low n bits of value - 1, so that the leading bit tells the
    // sign. For 5, n is 3 and the bits are 101; for -5, b is -6 and the bits are 010.
    uint32_t a = static_cast<uint32_t>(value), b = static_cast<uint32_t>(value);
    if (value < 0) {
      a = 0u - a;
      b = b - 1;
    }
    const uint32_t n = static_cast<uint32_t>(std::bit_width(a));
    // The category shares a byte with the run, so it must fit in four bits.
    assert(n <= 15);
    emitHuff(h, static_cast<int32_t>((run << 4) | n));
    // A zero value, which occurs as a DC difference, is complete with its category code. Calling
    // emit with no bits could also shift by 32, which C++ leaves undefined.
    if (n > 0) emit(b & ((1u << n) - 1), n);
  }

  // Transforms, quantises and codes one block with table set q; returns the
  // quantised DC, the component's next prediction.
  int32_t writeBlock(Block& b, int q, int32_t prevDC) {
    // The transform works in place and destroys the samples, so the caller has to refill b for
    // each block. Its output is 8 times the true coefficients, hence the factor 8 in both
    // divisors.
    fdct(b);
    const int32_t dc = div(b[0], 8 * static_cast<int32_t>(quant_[q][0]));
    emitHuffRLE(2 * q, 0, dc - prevDC);
    const int h = 2 * q + 1;
    int32_t run = 0;
    for (int zig = 1; zig < 64; ++zig) {
      const int32_t ac = div(b[kUnzig[zig]], 8 * static_cast<int32_t>(quant_[q][zig]));
      if (ac == 0) {
        ++run;
        continue;
      }
      // A run field holds at most 15, so longer runs are split with 0xf0, which stands for 16
      // zeros. A run of 35 becomes two of these and a run of 3. This waits until a non-zero
      // coefficient turns up, since trailing zeros need only the end code.
      while (run > 15) {
        emitHuff(h, 0xf0);
        run -= 16;
      }
      emitHuffRLE(h, run, ac);
      run = 0;
    }
    // The end-of-block code is sent just when zeros trail; a block whose last coefficient is
    // non-zero ends without it.
    if (run > 0) emitHuff(h, 0x00);
    return dc;
  }

  // Seven 1-bits complete the last byte; a partial remainder is dropped.
  void padScan() { emit(0x7f, 7); }

  // len counts its own two bytes but not the marker, so the caller must follow with exactly len -
  // 2 bytes.
  void writeMarkerHeader(uint8_t marker, int len) {
    const char hdr[4] = {'\xff', static_cast<char>(marker), static_cast<char>(len >> 8), static_cast<char>(len)};
    write(std::string_view(hdr, 4));
  }

  void writeDQT() {
    writeMarkerHeader(0xdb, 2 + 2 * 65);
    for (int t = 0; t < 2; ++t) {
      // The high four bits of this byte, here 0, declare 8-bit entries; the low four are the table
      // number that writeSOF0 refers to.
      w_.WriteByte(static_cast<uint8_t>(t));
      write(std::string_view(reinterpret_cast<const char*>(quant_[t].data()), 64));
    }
  }

  void writeSOF0(int w, int h, int nComp) {
    // The 8 covers the length itself, precision, height, width and component count; each component
    // adds 3 bytes, so colour gives 17.
    writeMarkerHeader(0xc0, 8 + 3 * nComp);
    std::string b;
    b.push_back(8);
    b.push_back(static_cast<char>(h >> 8));
    b.push_back(static_cast<char>(h));
    b.push_back(static_cast<char>(w >> 8));
    b.push_back(static_cast<char>(w));
    b.push_back(static_cast<char>(nComp));
    if (nComp == 1) {
      b.append("\x01\x11\x00", 3);
    } else {
      // Luma is declared with 2x2 sampling and table 0, both chroma components with 1x1 and table
      // 1. This must agree with the four luma blocks, one Cb and one Cr that scanRows codes per
      // MCU.
      b.append("\x01\x22\x00\x02\x11\x01\x03\x11\x01", 9);
    }
    write(b);
  }

  void writeDHT(int nComp) {
    // Class (0 for DC, 1 for AC) in the high four bits and table number in the low, in the order
    // of kHuffmanSpec. Grey pictures send just the first two tables.
    static constexpr uint8_t kClass[4] = {0x00, 0x10, 0x01, 0x11};
    const int n = nComp == 1 ? 2 : 4;
    int len = 2;
    for (int i = 0; i < n; ++i) len += 17 + static_cast<int>(kHuffmanSpec[i].value.size());
    writeMarkerHeader(0xc4, len);
    for (int i = 0; i < n; ++i) {
      w_.WriteByte(kClass[i]);
      write(std::string_view(reinterpret_cast<const char*>(kHuffmanSpec[i].count.data()), 16));
      write(std::string_view(reinterpret_cast<const char*>(kHuffmanSpec[i].value.data()),
                             kHuffmanSpec[i].value.size()));
    }
  }

  // Codes the MCUs of pixel rows y0..y1 (y0 on an MCU boundary), all
  // columns, with DC predictions starting at 0.
  void scanRows(const Picture& pic, int y0, int y1) {
    Block b{};
    if (const auto* g = std::get_if<GrayView>(&pic)) {
      int32_t prev = 0;
      for (int y = y0; y < y1; y += 8) {
        for (int x = 0; x < g->W; x += 8) {
          grayToY(*g, x, y, b);
          prev = writeBlock(b, 0, prev);
        }
      }
      return;
    }
    const int w = std::visit([](const auto& v) { return v.W; }, pic);
    std::array<Block, 4> cb{}, cr{};
    int32_t prevY = 0, prevCb = 0, prevCr = 0;
    for (int y = y0; y < y1; y += 16) {
      for (int x = 0; x < w; x += 16) {
        for (int i = 0; i < 4; ++i) {
          // Visits the luma blocks at (0, 0), (8, 0), (0, 8) and (8, 8), the order that both the
          // format and scale() expect.
          const int px = x + (i & 1) * 8, py = y + (i & 2) * 4;
          if (const auto* m = std::get_if<RGBAView>(&pic)) {
            rgbaToYCbCr(*m, px, py, b, cb[i], cr[i]);
          } else if (const auto* c = std::get_if<YCbCrView>(&pic)) {
            yCbCrToYCbCr(*c, px, py, b, cb[i], cr[i]);
          } else {
            toYCbCr(std::get<GenericView>(pic), px, py, b, cb[i], cr[i]);
          }
          prevY = writeBlock(b, 0, prevY);
        }
        // b can be reused for chroma because all four luma blocks are coded by now, while the
        // full-size chroma waits in cb and cr.
        scale(b, cb);
        prevCb = writeBlock(b, 1, prevCb);
        scale(b, cr);
        prevCr = writeBlock(b, 1, prevCr);
      }
    }
  }

 private:
  base::BufferedSink& w_;
  const Quant& quant_;
  // Waiting bits, aligned to the top of the word; nBits_ counts them and stays below 8 between
  // calls.
  uint32_t bits_ = 0;
  uint32_t nBits_ = 0;
};

// The explicit lengths are needed because the strings contain zero bytes, where a length found by
// scanning would stop.
constexpr std::string_view kSOSGray("\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00", 10);
constexpr std::string_view kSOSColor("\xff\xda\x00\x0c\x03\x01\x00\x02\x11\x03\x11\x00\x3f\x00", 14);

// The scan cut into restart intervals of chunkRows MCU rows, coded on P
// workers and joined in order with RST0..RST7.
void writeSOSParallel(Encoder& e, base::BufferedSink& w, const RGBAView& m, const Quant& quant) {
  const int P = base::ProcessorCount();
  const int mcuRows = (m.H + 15) / 16, mcuCols = (m.W + 15) / 16;
  // Aims at about four chunks per worker, to even out the load. With H = 1080 there are 68 MCU
  // rows, so 4 workers get chunks of 4 rows, 17 in all. The interval has to fit a 16-bit field; a
  // single row always does, as Encode limits the width to 65535, or 4096 MCUs. Since the processor
  // count sets the interval, the bytes of the stream vary with it, though the coded coefficients
  // do not.
  int chunkRows = std::max(1, mcuRows / (4 * P));
  while (chunkRows * mcuCols > 65535 && chunkRows > 1) --chunkRows;
  const int interval = chunkRows * mcuCols;
  e.writeMarkerHeader(0xdd, 4);
  const char ri[2] = {static_cast<char>(interval >> 8), static_cast<char>(interval)};
  w.Write(std::string_view(ri, 2));
  w.Write(kSOSColor);

  const int nChunks = (mcuRows + chunkRows - 1) / chunkRows;
  // One string per chunk, sized beforehand, so that each task writes only its own element and no
  // lock is needed.
  std::vector<std::string> slots(static_cast<size_t>(nChunks));
  const Picture pic = m;
  base::RunTasks(static_cast<size_t>(nChunks), P, [&](size_t i) {
    const int k = static_cast<int>(i);
    base::StringSink mem(slots[i]);
    base::BufferedSink buf(mem, 4096);
    // A fresh Encoder and the zeroed predictions in scanRows match a decoder, which resets both
    // bit position and DC prediction at a restart marker.
    Encoder ce(buf, quant);
    const int y0 = 16 * k * chunkRows;
    const int y1 = std::min(16 * (k + 1) * chunkRows, m.H);
    ce.scanRows(pic, y0, y1);
    // The last bits must reach buf before it is flushed into the slot.
    ce.padScan();
    buf.Flush();
  });

  for (int k = 0; k < nChunks; ++k) {
    w.Write(slots[static_cast<size_t>(k)]);
    // Swapping with an empty string releases the chunk's memory as soon as it is written; clear()
    // would usually keep the capacity.
    std::string().swap(slots[static_cast<size_t>(k)]);
    // Restart markers stand between intervals, so none follows the last. Their numbers cycle:
    // chunks 0 and 8 are both followed by 0xd0.
    if (k + 1 < nChunks) {
      w.WriteByte(0xff);
      w.WriteByte(static_cast<uint8_t>(0xd0 + (k % 8)));
    }
  }
}

void checkView(bool ok) {
  if (!ok) throw std::invalid_argument("pjpeg: picture view smaller than its size");
}

// Programming errors in the caller's view (too few samples for W, H and the
// strides) are refused before any sample is read.
void checkPicture(const Picture& pic) {
  auto need = [](int stride, int w, int h, int bpp) -> size_t {
    if (w <= 0 || h <= 0) return 0;
    // The last row needs just its pixels, not a full stride: 10 by 3 RGBA pixels with stride 48
    // need 48 * 2 + 40 = 136 bytes.
    return static_cast<size_t>(stride) * (h - 1) + static_cast<size_t>(w) * bpp;
  };
  if (const auto* m = std::get_if<RGBAView>(&pic)) {
    checkView(m->Stride >= 4 * m->W && m->Pix.size() >= need(m->Stride, m->W, m->H, 4));
  } else if (const auto* g = std::get_if<GrayView>(&pic)) {
    checkView(g->Stride >= g->W && g->Pix.size() >= need(g->Stride, g->W, g->H, 1));
  } else if (const auto* c = std::get_if<YCbCrView>(&pic)) {
    checkView(c->YStride >= c->W && c->Y.size() >= need(c->YStride, c->W, c->H, 1));
    if (c->W > 0 && c->H > 0) {
      const size_t last = chromaOffset(*c, c->W - 1, c->H - 1);
      checkView(c->Cb.size() > last && c->Cr.size() > last);
    }
  } else {
    // A callback is required only when there are pixels to ask it for.
    checkView(static_cast<bool>(std::get<GenericView>(pic).RGB16) || std::get<GenericView>(pic).W <= 0 ||
              std::get<GenericView>(pic).H <= 0);
  }
}

}  // namespace

// Gives the entries in zig-zag order, as MakeDivisors takes them. Only the lowest bit of table
// counts: 0 is luminance, 1 chrominance.
std::array<uint8_t, 64> QuantTable(int quality, int table) {
  return makeQuant(std::clamp(quality, 1, 100))[table & 1];
}

void Encode(base::Sink& sink, const Picture& pic, std::optional<int> quality) {
  const int w = std::visit([](const auto& v) { return v.W; }, pic);
  const int h = std::visit([](const auto& v) { return v.H; }, pic);
  // The frame header has 16 bits for each dimension. This and checkPicture come before the first
  // write, so a refused picture leaves the sink untouched.
  if (w >= 65536 || h >= 65536) throw base::Error("jpeg: image is too large to encode");
  checkPicture(pic);

  const int q = std::clamp(quality.value_or(75), 1, 100);
  const Quant quant = makeQuant(q);

  std::optional<base::BufferedSink> own;
  // A caller's buffered sink is used directly if its buffer is large enough, which avoids
  // buffering twice; otherwise a local one wraps the sink.
  base::BufferedSink* w8 = dynamic_cast<base::BufferedSink*>(&sink);
  if (w8 == nullptr || w8->Size() < 4096) w8 = &own.emplace(sink, 4096);
  Encoder e(*w8, quant);

  const bool gray = std::holds_alternative<GrayView>(pic);
  const int nComp = gray ? 1 : 3;
  w8->WriteByte(0xff);
  w8->WriteByte(0xd8);
  e.writeDQT();
  e.writeSOF0(w, h, nComp);
  e.writeDHT(nComp);
  const auto* rgba = std::get_if<RGBAView>(&pic);
  if (rgba != nullptr && w >= 64 && h >= 64) {
    writeSOSParallel(e, *w8, *rgba, quant);
  } else {
    e.write(gray ? kSOSGray : kSOSColor);
    e.scanRows(pic, 0, h);
    e.padScan();
  }
  w8->WriteByte(0xff);
  w8->WriteByte(0xd9);
  // Needed in both cases: a local buffer is about to go out of scope, and a caller's buffer may
  // still hold the end of the stream.
  w8->Flush();
}

}  // namespace pelorin::pjpeg
