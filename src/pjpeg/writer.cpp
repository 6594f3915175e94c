#include "pjpeg/writer.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/cpu.h"
#include "base/error.h"
#include "base/tasks.h"
#include "pjpeg/kernels.h"

namespace pelorin::pjpeg {

namespace {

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

Quant makeQuant(int quality) {
  const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
  Quant q{};
  for (int t = 0; t < 2; ++t) {
    for (int i = 0; i < 64; ++i) {
      int x = (scale * kBaseQuantNatural[t][detail::kUnzig[i]] + 50) / 100;
      q[t][i] = static_cast<uint8_t>(std::clamp(x, 1, 255));
    }
  }
  return q;
}

// Huffman-coded bits collected in a 64-bit word and written to a byte
// buffer a word at a time; every 0xFF byte is followed by a stuffed 0x00.
class BitWriter {
 public:
  // The longest block codes to 64 codes of at most 27 bits (under 220
  // bytes); stuffing at most doubles that, plus one word in the making.
  static constexpr size_t kBlockRoom = 512;

  // initial: the buffer's first size in bytes (it grows as needed).
  explicit BitWriter(size_t initial = 1 << 16)
      : cap_(std::max(initial, 2 * kBlockRoom)), buf_(new uint8_t[cap_]) {}

  // Makes room for the bytes of one more block.
  void reserveBlock() {
    if (cap_ - n_ >= kBlockRoom) return;
    std::unique_ptr<uint8_t[]> bigger(new uint8_t[2 * cap_]);
    std::memcpy(bigger.get(), buf_.get(), n_);
    buf_ = std::move(bigger);
    cap_ *= 2;
  }

  // Appends the low len bits of bits (len <= 32; bits has nothing above).
  void put(uint32_t bits, int len) {
    if (len < free_) {
      acc_ = (acc_ << len) | bits;
      free_ -= len;
      return;
    }
    const int over = len - free_;
    flushWord((acc_ << free_) | (bits >> over));
    // The bits already written stay above the new ones; they are shifted
    // out before the next word is written.
    acc_ = bits;
    free_ = 64 - over;
  }

  // Ends a scan or restart interval: 1-bits up to the next byte boundary,
  // then every waiting byte goes out.
  void padToByte() {
    int pending = 64 - free_;
    const int pad = -pending & 7;
    if (pad != 0) {
      acc_ = (acc_ << pad) | ((1u << pad) - 1);
      pending += pad;
    }
    for (int s = pending - 8; s >= 0; s -= 8) putByte(static_cast<uint8_t>(acc_ >> s));
    acc_ = 0;
    free_ = 64;
  }

  // The whole bytes written so far (the bits of a partial word wait).
  std::string_view bytes() const { return {reinterpret_cast<const char*>(buf_.get()), n_}; }
  // Forgets the bytes handed out by bytes(); waiting bits stay.
  void clearBytes() { n_ = 0; }

 private:
  void putByte(uint8_t b) {
    buf_[n_++] = b;
    if (b == 0xff) buf_[n_++] = 0x00;
  }

  void flushWord(uint64_t v) {
    // A byte may be 0xFF: the test flags every such word (and now and then
    // one without, which the byte loop writes just the same).
    if ((v & 0x8080808080808080ull & ~(v + 0x0101010101010101ull)) != 0) {
      for (int s = 56; s >= 0; s -= 8) putByte(static_cast<uint8_t>(v >> s));
      return;
    }
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    std::memcpy(buf_.get() + n_, &v, 8);
    n_ += 8;
  }

  size_t cap_;
  std::unique_ptr<uint8_t[]> buf_;  // not cleared: only bytes below n_ are read
  size_t n_ = 0;
  uint64_t acc_ = 0;
  int free_ = 64;  // bits of acc_ not yet holding code
};

// Codes one quantised block (zig-zag order, nonzero = its non-zero
// coefficients) with the DC and AC tables dc and ac; prevDC is the
// component's prediction, updated to this block's DC.
inline void codeBlock(BitWriter& w, const int16_t* zz, uint64_t nonzero, int32_t& prevDC, const HuffmanLUT& dc,
                      const HuffmanLUT& ac) {
  // The code of (run << 4 | category), then the value's low category bits
  // (of value - 1 when negative).
  auto code = [&w](const HuffmanLUT& lut, uint32_t run, int32_t v) {
    const uint32_t mag = static_cast<uint32_t>(v < 0 ? -v : v);
    const uint32_t n = static_cast<uint32_t>(std::bit_width(mag));
    assert(n <= 15);
    const uint32_t bits = static_cast<uint32_t>(v + (v >> 31)) & ((1u << n) - 1);
    const uint32_t x = lut[(run << 4) | n];
    w.put(((x & 0xffffff) << n) | bits, static_cast<int>((x >> 24) + n));
  };
  w.reserveBlock();
  code(dc, 0, zz[0] - prevDC);
  prevDC = zz[0];
  nonzero &= ~uint64_t{1};
  int last = 0;
  while (nonzero != 0) {
    const int i = std::countr_zero(nonzero);
    nonzero &= nonzero - 1;
    uint32_t run = static_cast<uint32_t>(i - last - 1);
    for (; run > 15; run -= 16) w.put(ac[0xf0] & 0xffffff, static_cast<int>(ac[0xf0] >> 24));
    code(ac, run, zz[i]);
    last = i;
  }
  if (last != 63) w.put(ac[0x00] & 0xffffff, static_cast<int>(ac[0x00] >> 24));
}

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

// Codes the scan of one picture, a band of MCU rows at a time. Each band's
// samples are first laid out as planes padded to whole MCUs (the last
// column and row repeated past the picture's edge): Y, and for colour the
// full-resolution chroma reduced to 2x2 averages (4:2:0).
//
// Holds the band's planes; one coder per thread. The picture, tables and
// kernels must outlive it.
class ScanCoder {
 public:
  ScanCoder(const Picture& pic, const std::array<detail::QuantDivisors, 2>& quant, const detail::Kernels& k)
      : pic_(pic), quant_(quant), k_(k) {
    w_ = std::visit([](const auto& v) { return v.W; }, pic);
    h_ = std::visit([](const auto& v) { return v.H; }, pic);
    gray_ = std::holds_alternative<GrayView>(pic);
    mcu_ = gray_ ? 8 : 16;
    pw_ = static_cast<size_t>((w_ + mcu_ - 1) / mcu_ * mcu_);
    // The transform reads blocks in pairs: one block's width of slack
    // where a row of blocks may be odd.
    y_.resize(mcu_ * pw_ + 8);
    if (!gray_) {
      cbFull_.resize(16 * pw_);
      crFull_.resize(16 * pw_);
      cb_.resize(8 * pw_ / 2 + 8);
      cr_.resize(8 * pw_ / 2 + 8);
    }
    // Coefficients of every block of a band: 2 rows of luma blocks and a
    // row of each chroma (or 1 row for grey).
    const size_t blocks = gray_ ? pw_ / 8 : pw_ / 8 * 2 + pw_ / 16 * 2;
    zz_.resize(64 * blocks);
    nz_.resize(blocks);
  }

  // Codes the MCUs of pixel rows y0..y1 (y0 on an MCU boundary), all
  // columns, with DC predictions starting at 0. After each MCU row the
  // whole bytes go to sink when one is given.
  void code(int y0, int y1, BitWriter& w, base::Sink* sink) {
    if (w_ <= 0 || h_ <= 0) return;
    int32_t prevY = 0, prevCb = 0, prevCr = 0;
    const HuffmanLUT &dcY = kHuffmanLUT[0], &acY = kHuffmanLUT[1];
    const HuffmanLUT &dcC = kHuffmanLUT[2], &acC = kHuffmanLUT[3];
    const size_t cols = pw_ / 8;  // blocks across a plane of luma
    for (int y = y0; y < y1; y += mcu_) {
      fill(y);
      if (gray_) {
        k_.FdctQuant(y_.data(), pw_, cols, quant_[0], zz_.data(), nz_.data());
        for (size_t b = 0; b < cols; ++b) codeBlock(w, &zz_[64 * b], nz_[b], prevY, dcY, acY);
      } else {
        // Blocks of the band: two rows of luma, then Cb, then Cr.
        const size_t cw = pw_ / 2, mcus = pw_ / 16;
        for (int j = 0; j < 8; ++j) {
          k_.Downsample2x2(&cbFull_[2 * j * pw_], &cbFull_[(2 * j + 1) * pw_], cw, &cb_[j * cw]);
          k_.Downsample2x2(&crFull_[2 * j * pw_], &crFull_[(2 * j + 1) * pw_], cw, &cr_[j * cw]);
        }
        k_.FdctQuant(y_.data(), pw_, cols, quant_[0], &zz_[0], &nz_[0]);
        k_.FdctQuant(y_.data() + 8 * pw_, pw_, cols, quant_[0], &zz_[64 * cols], &nz_[cols]);
        k_.FdctQuant(cb_.data(), cw, mcus, quant_[1], &zz_[128 * cols], &nz_[2 * cols]);
        k_.FdctQuant(cr_.data(), cw, mcus, quant_[1], &zz_[128 * cols + 64 * mcus], &nz_[2 * cols + mcus]);
        for (size_t m = 0; m < mcus; ++m) {
          for (size_t b : {2 * m, 2 * m + 1, cols + 2 * m, cols + 2 * m + 1}) {
            codeBlock(w, &zz_[64 * b], nz_[b], prevY, dcY, acY);
          }
          const size_t cb = 2 * cols + m, cr = 2 * cols + mcus + m;
          codeBlock(w, &zz_[64 * cb], nz_[cb], prevCb, dcC, acC);
          codeBlock(w, &zz_[64 * cr], nz_[cr], prevCr, dcC, acC);
        }
      }
      if (sink != nullptr) {
        sink->Write(w.bytes());
        w.clearBytes();
      }
    }
  }

 private:
  // The planes of the MCU row starting at pixel row y.
  void fill(int y) {
    for (int j = 0; j < mcu_; ++j) {
      const int sy = std::min(y + j, h_ - 1);
      uint8_t* yr = &y_[j * pw_];
      uint8_t* cbr = gray_ ? nullptr : &cbFull_[j * pw_];
      uint8_t* crr = gray_ ? nullptr : &crFull_[j * pw_];
      if (j > 0 && sy == y + j - 1) {
        // Past the bottom edge: the row above again.
        std::memcpy(yr, yr - pw_, pw_);
        if (!gray_) {
          std::memcpy(cbr, cbr - pw_, pw_);
          std::memcpy(crr, crr - pw_, pw_);
        }
        continue;
      }
      fillRow(sy, yr, cbr, crr);
      const size_t w = static_cast<size_t>(w_);
      std::memset(yr + w, yr[w - 1], pw_ - w);
      if (!gray_) {
        std::memset(cbr + w, cbr[w - 1], pw_ - w);
        std::memset(crr + w, crr[w - 1], pw_ - w);
      }
    }
  }

  // Pixels 0..W-1 of picture row sy.
  void fillRow(int sy, uint8_t* yr, uint8_t* cbr, uint8_t* crr) {
    if (const auto* m = std::get_if<RGBAView>(&pic_)) {
      k_.RGBAToYCbCr(m->Pix.data() + static_cast<size_t>(sy) * m->Stride, static_cast<size_t>(w_), yr, cbr, crr);
    } else if (const auto* g = std::get_if<GrayView>(&pic_)) {
      std::memcpy(yr, g->Pix.data() + static_cast<size_t>(sy) * g->Stride, static_cast<size_t>(w_));
    } else if (const auto* c = std::get_if<YCbCrView>(&pic_)) {
      const uint8_t* row = c->Y.data() + static_cast<size_t>(sy) * c->YStride;
      for (int x = 0; x < w_; ++x) {
        const size_t ci = chromaOffset(*c, x, sy);
        yr[x] = row[x];
        cbr[x] = c->Cb[ci];
        crr[x] = c->Cr[ci];
      }
    } else {
      const auto& gen = std::get<GenericView>(pic_);
      for (int x = 0; x < w_; ++x) {
        const auto rgb = gen.RGB16(x, sy);
        int32_t Y, Cb, Cr;
        detail::RGBToYCbCr(rgb[0] >> 8, rgb[1] >> 8, rgb[2] >> 8, Y, Cb, Cr);
        yr[x] = static_cast<uint8_t>(Y);
        cbr[x] = static_cast<uint8_t>(Cb);
        crr[x] = static_cast<uint8_t>(Cr);
      }
    }
  }

  const Picture& pic_;
  const std::array<detail::QuantDivisors, 2>& quant_;
  const detail::Kernels& k_;
  int w_ = 0, h_ = 0, mcu_ = 16;
  bool gray_ = false;
  size_t pw_ = 0;  // padded width: whole MCUs
  std::vector<uint8_t> y_, cbFull_, crFull_, cb_, cr_;
  std::vector<int16_t> zz_;   // 64 per block, zig-zag order
  std::vector<uint64_t> nz_;  // per block: its non-zero coefficients
};

void writeMarkerHeader(base::BufferedSink& w, uint8_t marker, int len) {
  const char hdr[4] = {'\xff', static_cast<char>(marker), static_cast<char>(len >> 8), static_cast<char>(len)};
  w.Write(std::string_view(hdr, 4));
}

void writeDQT(base::BufferedSink& w, const Quant& quant) {
  writeMarkerHeader(w, 0xdb, 2 + 2 * 65);
  for (int t = 0; t < 2; ++t) {
    w.WriteByte(static_cast<uint8_t>(t));
    w.Write(std::string_view(reinterpret_cast<const char*>(quant[t].data()), 64));
  }
}

void writeSOF0(base::BufferedSink& w, int width, int height, int nComp) {
  writeMarkerHeader(w, 0xc0, 8 + 3 * nComp);
  std::string b;
  b.push_back(8);
  b.push_back(static_cast<char>(height >> 8));
  b.push_back(static_cast<char>(height));
  b.push_back(static_cast<char>(width >> 8));
  b.push_back(static_cast<char>(width));
  b.push_back(static_cast<char>(nComp));
  if (nComp == 1) {
    b.append("\x01\x11\x00", 3);
  } else {
    b.append("\x01\x22\x00\x02\x11\x01\x03\x11\x01", 9);
  }
  w.Write(b);
}

void writeDHT(base::BufferedSink& w, int nComp) {
  static constexpr uint8_t kClass[4] = {0x00, 0x10, 0x01, 0x11};
  const int n = nComp == 1 ? 2 : 4;
  int len = 2;
  for (int i = 0; i < n; ++i) len += 17 + static_cast<int>(kHuffmanSpec[i].value.size());
  writeMarkerHeader(w, 0xc4, len);
  for (int i = 0; i < n; ++i) {
    w.WriteByte(kClass[i]);
    w.Write(std::string_view(reinterpret_cast<const char*>(kHuffmanSpec[i].count.data()), 16));
    w.Write(std::string_view(reinterpret_cast<const char*>(kHuffmanSpec[i].value.data()), kHuffmanSpec[i].value.size()));
  }
}

constexpr std::string_view kSOSGray("\xff\xda\x00\x08\x01\x01\x00\x00\x3f\x00", 10);
constexpr std::string_view kSOSColor("\xff\xda\x00\x0c\x03\x01\x00\x02\x11\x03\x11\x00\x3f\x00", 14);

// The scan cut into restart intervals of chunkRows MCU rows, coded on P
// workers and joined in order with RST0..RST7.
void writeSOSParallel(base::BufferedSink& w, const RGBAView& m, const std::array<detail::QuantDivisors, 2>& quant,
                      const detail::Kernels& kernels) {
  const int P = base::ProcessorCount();
  const int mcuRows = (m.H + 15) / 16, mcuCols = (m.W + 15) / 16;
  int chunkRows = std::max(1, mcuRows / (4 * P));
  while (chunkRows * mcuCols > 65535 && chunkRows > 1) --chunkRows;
  const int interval = chunkRows * mcuCols;
  writeMarkerHeader(w, 0xdd, 4);
  const char ri[2] = {static_cast<char>(interval >> 8), static_cast<char>(interval)};
  w.Write(std::string_view(ri, 2));
  w.Write(kSOSColor);

  const int nChunks = (mcuRows + chunkRows - 1) / chunkRows;
  // A chunk codes to about a seventh of a byte per pixel at usual
  // qualities; its writer starts at a quarter and grows when that is short.
  const size_t guess = static_cast<size_t>(chunkRows) * mcuCols * 256 / 4;
  std::vector<std::optional<BitWriter>> slots(static_cast<size_t>(nChunks));
  std::atomic<int> next{0};
  std::atomic<bool> stop{false};
  const Picture pic = m;
  // One task per worker, each with its own planes, taking chunks in turn.
  const int nWorkers = std::min(P, nChunks);
  base::RunTasks(static_cast<size_t>(nWorkers), nWorkers, [&](size_t) {
    ScanCoder coder(pic, quant, kernels);
    try {
      for (int k = next.fetch_add(1); k < nChunks && !stop.load(); k = next.fetch_add(1)) {
        const int y0 = 16 * k * chunkRows;
        const int y1 = std::min(16 * (k + 1) * chunkRows, m.H);
        BitWriter& bw = slots[static_cast<size_t>(k)].emplace(guess);
        coder.code(y0, y1, bw, nullptr);
        bw.padToByte();
      }
    } catch (...) {
      stop = true;
      throw;
    }
  });

  for (int k = 0; k < nChunks; ++k) {
    w.Write(slots[static_cast<size_t>(k)]->bytes());
    slots[static_cast<size_t>(k)].reset();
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
    checkView(static_cast<bool>(std::get<GenericView>(pic).RGB16) || std::get<GenericView>(pic).W <= 0 ||
              std::get<GenericView>(pic).H <= 0);
  }
}

}  // namespace

std::array<uint8_t, 64> QuantTable(int quality, int table) {
  return makeQuant(std::clamp(quality, 1, 100))[table & 1];
}

void Encode(base::Sink& sink, const Picture& pic, std::optional<int> quality) {
  detail::EncodeWith(detail::SimdKernels(), sink, pic, quality);
}

void detail::EncodeWith(const Kernels& kernels, base::Sink& sink, const Picture& pic, std::optional<int> quality) {
  const int w = std::visit([](const auto& v) { return v.W; }, pic);
  const int h = std::visit([](const auto& v) { return v.H; }, pic);
  if (w >= 65536 || h >= 65536) throw base::Error("jpeg: image is too large to encode");
  checkPicture(pic);

  const int q = std::clamp(quality.value_or(75), 1, 100);
  const Quant quant = makeQuant(q);
  const std::array<QuantDivisors, 2> divisors = {MakeDivisors(quant[0]), MakeDivisors(quant[1])};

  std::optional<base::BufferedSink> own;
  base::BufferedSink* w8 = dynamic_cast<base::BufferedSink*>(&sink);
  if (w8 == nullptr || w8->Size() < 4096) w8 = &own.emplace(sink, 4096);

  const bool gray = std::holds_alternative<GrayView>(pic);
  const int nComp = gray ? 1 : 3;
  w8->WriteByte(0xff);
  w8->WriteByte(0xd8);
  writeDQT(*w8, quant);
  writeSOF0(*w8, w, h, nComp);
  writeDHT(*w8, nComp);
  const auto* rgba = std::get_if<RGBAView>(&pic);
  if (rgba != nullptr && w >= 64 && h >= 64) {
    writeSOSParallel(*w8, *rgba, divisors, kernels);
  } else {
    w8->Write(gray ? kSOSGray : kSOSColor);
    ScanCoder coder(pic, divisors, kernels);
    BitWriter bw;
    coder.code(0, h, bw, w8);
    bw.padToByte();
    w8->Write(bw.bytes());
  }
  w8->WriteByte(0xff);
  w8->WriteByte(0xd9);
  w8->Flush();
}

}  // namespace pelorin::pjpeg
