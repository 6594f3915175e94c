// Bit reading shared by the raw decoders whose streams are read most
// significant bit first (lossless JPEG, Nikon Huffman, ...).
//
// The cache is a 64-bit word whose valid bits sit at its most significant
// end; it is topped up a whole word at a time while at least eight bytes of
// input remain, and byte by byte (checked) in the last eight, so no read ever
// goes past the input. Readers view their bytes and do not own them.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

namespace pelorin::raw {

// The eight bytes at p as one word, the first byte most significant. The
// caller has checked that p[0..7] lie inside its input.
inline uint64_t loadBE64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

// The eight bytes at p as one word, the first byte least significant.
inline uint64_t loadLE64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// Whether any byte of w is 0xFF (JPEG's marker and stuffing prefix).
inline bool anyFF(uint64_t w) {
  const uint64_t v = ~w;
  return ((v - 0x0101010101010101u) & ~v & 0x8080808080808080u) != 0;
}

// Appends the leading whole bytes of w (the next eight stream bytes) below
// the nbits valid bits of buf, as many as fit in 64 bits; returns how many
// bytes were taken (1..8 when nbits <= 56). Bits below the new count stay
// zero.
inline int topUpBE(uint64_t& buf, int& nbits, uint64_t w) {
  const int take = (64 - nbits) >> 3;
  if (take < 8) w &= ~(~uint64_t{0} >> (8 * take));
  buf |= nbits < 64 ? w >> nbits : 0;
  nbits += 8 * take;
  return take;
}

// Most-significant-first bits of a byte stream without stuffing; past the end
// of the input it reads zero bits.
class msbBits {
 public:
  explicit msbBits(std::span<const uint8_t> src) : src_(src) {}

  // At least n (1..32) bits, the next n bits of the stream.
  uint32_t peek(int n) {
    if (n > nbits_) fill();
    return static_cast<uint32_t>(buf_ >> (64 - n));
  }
  // Drops n bits already made available by peek.
  void drop(int n) {
    buf_ <<= n;
    nbits_ -= n;
  }
  uint32_t get(int n) {
    if (n == 0) return 0;
    const uint32_t v = peek(n);
    drop(n);
    return v;
  }

 private:
  // Leaves more than 56 bits in the cache.
  void fill() {
    if (pos_ + 8 <= src_.size()) {
      pos_ += static_cast<size_t>(topUpBE(buf_, nbits_, loadBE64(src_.data() + pos_)));
      return;
    }
    while (nbits_ <= 56) {
      const uint64_t c = pos_ < src_.size() ? src_[pos_] : 0;
      pos_++;
      buf_ |= c << (56 - nbits_);
      nbits_ += 8;
    }
  }

  std::span<const uint8_t> src_;
  size_t pos_ = 0;
  uint64_t buf_ = 0;
  int nbits_ = 0;
};

}  // namespace pelorin::raw
