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

namespace pelorin::raw {

struct ljpegHuff {
  // (code length << 8) | value for every code of at most 9 bits, indexed by
  // the next 9 bits of the stream; 0 where no short code begins.
  std::array<uint16_t, 512> lut{};
  std::array<int32_t, 18> maxcode{};
  std::array<int32_t, 17> valptr{};
  std::array<int32_t, 17> mincode{};
  std::vector<uint8_t> vals;
  bool ok = false;

  // counts[L-1] codes of length L (L = 1..16), values in code order.
  void build(std::span<const uint8_t> counts, std::span<const uint8_t> values);
};

// The bit reader of one decode over the entropy-coded data (which it views,
// not owns).
struct ljpegBits {
  std::span<const uint8_t> data;
  size_t pos = 0;
  uint64_t buf = 0;  // valid bits at the most significant end
  int nbits = 0;
  bool marker = false;

  void refill();
  uint32_t peek(int n);  // n in 1..16, at least n bits buffered
  void consume(int n);
  int32_t diff(const ljpegHuff& h);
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
};

// Throws ErrBadLJPEG for any header defect.
ljpeg parseLJPEG(std::span<const uint8_t> b);

}  // namespace pelorin::raw
