// Lossless JPEG (ITU T.81 process 14, SOF3, Huffman coded), as Canon CR2
// files and the lossless tiles of DNG and Sony ARW files carry it.
//
// parseLJPEG accepts or refuses the header; decode then never fails: damaged
// entropy data decodes into wrong samples. A Huffman table that cannot be
// built (codes that overrun the code space, missing values) is a fault
// (base::Fault) that the caller's guard turns into an error.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "raw/bits.h"

namespace pelorin::raw {

struct ljpegHuff {
  // (code length << 8) | value for every code of at most 9 bits, indexed by
  // the next 9 bits of the stream; 0 where no short code begins.
  std::array<uint16_t, 512> lut{};
  // The same for the next kFastBits bits, with the difference folded in:
  // kind 0 (bits 8-15) holds the bits to drop (low byte) and the difference
  // (high 16 bits, signed) of a code whose extra bits fit too; kind s (1..15)
  // a code of that length whose s extra bits must still be read; 0 where the
  // long path above decides (longer codes, categories above 16, values
  // missing from a short table).
  static constexpr int kFastBits = 12;
  std::array<uint32_t, 1u << kFastBits> fast{};
  std::array<int32_t, 18> maxcode{};
  std::array<int32_t, 17> valptr{};
  std::array<int32_t, 17> mincode{};
  std::vector<uint8_t> vals;
  bool ok = false;

  // counts[L-1] codes of length L (L = 1..16), values in code order.
  void build(std::span<const uint8_t> counts, std::span<const uint8_t> values);

 private:
  void buildFast(std::span<const uint8_t> counts);
};

// The bit reader of one decode over the entropy-coded data (which it views,
// not owns). Stuffed bytes (0xFF 0x00) read as 0xFF; the first other 0xFF,
// or a 0xFF as the last byte, is a marker and ends the data. Past it, and
// past the end, the stream reads as zero bits.
struct ljpegBits {
  std::span<const uint8_t> data;
  size_t pos = 0;
  uint64_t buf = 0;  // valid bits at the most significant end
  int nbits = 0;
  bool marker = false;

  // Fills the cache to more than 56 bits.
  void refill() {
    if (!marker && pos + 8 <= data.size()) {
      // Eight bytes without a 0xFF need no unstuffing: take whole bytes of
      // them at once (the same bytes refillSlow would take one by one).
      const uint64_t w = loadBE64(data.data() + pos);
      if (!anyFF(w)) {
        pos += static_cast<size_t>(topUpBE(buf, nbits, w));
        return;
      }
    }
    refillSlow();
  }
  uint32_t peek(int n) { return static_cast<uint32_t>(buf >> (64 - n)); }  // n in 1..32, n bits buffered
  void consume(int n) {
    buf <<= n;
    nbits -= n;
  }
  // The next difference coded with table h.
  int32_t diff(const ljpegHuff& h) {
    if (nbits < 32) refill();
    const uint32_t f = h.fast[peek(ljpegHuff::kFastBits)];
    if (f == 0) return diffSlow(h);
    consume(static_cast<int>(f & 0xFF));
    const int extra = static_cast<int>((f >> 8) & 0xFF);
    if (extra == 0) return static_cast<int16_t>(f >> 16);
    const int32_t v = static_cast<int32_t>(peek(extra));
    consume(extra);
    return (v & (1 << (extra - 1))) != 0 ? v : v - (1 << extra) + 1;
  }
  void refillSlow();
  int32_t diffSlow(const ljpegHuff& h);
  // Drops buffered bits and moves past the next RSTn marker.
  void restart();
};

struct ljpeg {
  int bits = 0;     // sample precision P
  int high = 0;     // lines Y
  int wide = 0;     // samples per line X, per component
  int clrs = 0;     // components Nf
  int psv = 0;      // predictor selection
  int pt = 0;       // point transform (recorded, not applied)
  int restart = 0;  // restart interval in MCUs, 0 = none
  int sraw = 0;     // ((H*V) - 1) & 3 of the first component
  std::array<std::shared_ptr<const ljpegHuff>, 4> huff;
  // Entropy-coded data: everything after the scan header. Views the bytes
  // given to parseLJPEG, which must outlive this stream.
  std::span<const uint8_t> data;

  // Decodes all rows; row i is handed over as wide*clrs component-interleaved
  // samples in a buffer that is reused after the callback returns.
  void decode(const std::function<void(int row, std::span<const uint16_t> samples)>& onRow) const;
  // Decodes only the first min(rows, high) rows. A stream may declare far
  // more lines than the frame it fills can hold (a few hundred bytes can ask
  // for a gigasample of zero bits), so callers stop where nothing more lands.
  void decode(const std::function<void(int row, std::span<const uint16_t> samples)>& onRow, int64_t rows) const;
  // Stream rows that hold the first n samples (rounded up), at most high.
  int64_t rowsFor(int64_t n) const;
};

// Throws ErrBadLJPEG for any header defect.
ljpeg parseLJPEG(std::span<const uint8_t> b);

}  // namespace pelorin::raw
