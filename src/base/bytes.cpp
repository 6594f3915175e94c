/*
 * Decodes integers, floats and byte ranges from a borrowed span, and appends integers to a string.
 * Reads are bounds-checked by Check, and multi-byte integers are then put together byte by byte in
 * Load, so neither alignment nor the host's byte order matters. Sequential reads work at pos_ and
 * then advance it, while the free load functions build a temporary reader for a single read.
 */
#include "base/bytes.h"

#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace pelorin::base {

void ByteReader::Check(size_t off, size_t n) const {
  // The first test proves off <= size, so the subtraction in the second cannot wrap, as off + n
  // could. With 3 bytes, offset 2 and n 2 fail because 2 > 1, while offset 3 and n 0 pass.
  if (off > data_.size() || n > data_.size() - off) {
    throw Fault(fmt::format("read of {} bytes at offset {} past the end of {} bytes", n, off, data_.size()));
  }
}

uint64_t ByteReader::Load(size_t off, size_t n) const {
  Check(off, n);
  uint64_t v = 0;
  const uint8_t* p = data_.data() + off;
  if (endian_ == Endian::Little) {
    // Starts at the last byte, the most significant one here: 01 02 becomes 0x02, then 0x0201.
    // Testing before the decrement ends the loop at zero although i is unsigned. More than 8 bytes
    // would shift the first ones out of v.
    for (size_t i = n; i-- > 0;) v = (v << 8) | p[i];
  } else {
    for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  }
  return v;
}

void ByteReader::Seek(size_t pos) {
  Check(pos, 0);
  pos_ = pos;
}

void ByteReader::Skip(size_t n) {
  Check(pos_, n);
  pos_ += n;
}

uint8_t ByteReader::U8() {
  Check(pos_, 1);
  return data_[pos_++];
}

uint16_t ByteReader::U16() {
  // Load throws before pos_ changes, so a failed read leaves the cursor where it was; the wider
  // reads keep the same order.
  auto v = static_cast<uint16_t>(Load(pos_, 2));
  pos_ += 2;
  return v;
}

uint32_t ByteReader::U24() {
  auto v = static_cast<uint32_t>(Load(pos_, 3));
  pos_ += 3;
  return v;
}

uint32_t ByteReader::U32() {
  auto v = static_cast<uint32_t>(Load(pos_, 4));
  pos_ += 4;
  return v;
}

uint64_t ByteReader::U64() {
  auto v = Load(pos_, 8);
  pos_ += 8;
  return v;
}

// The byte order is already settled by U32, so only the bit pattern is reinterpreted, with no
// numeric conversion.
float ByteReader::F32() { return std::bit_cast<float>(U32()); }
double ByteReader::F64() { return std::bit_cast<double>(U64()); }

std::span<const uint8_t> ByteReader::Bytes(size_t n) {
  Check(pos_, n);
  auto s = data_.subspan(pos_, n);
  pos_ += n;
  return s;
}

std::string_view ByteReader::Text(size_t n) {
  auto s = Bytes(n);
  return {reinterpret_cast<const char*>(s.data()), s.size()};
}

uint8_t ByteReader::U8At(size_t off) const {
  Check(off, 1);
  return data_[off];
}
uint16_t ByteReader::U16At(size_t off) const { return static_cast<uint16_t>(Load(off, 2)); }
uint32_t ByteReader::U32At(size_t off) const { return static_cast<uint32_t>(Load(off, 4)); }
uint64_t ByteReader::U64At(size_t off) const { return Load(off, 8); }

std::span<const uint8_t> ByteReader::BytesAt(size_t off, size_t n) const {
  Check(off, n);
  return data_.subspan(off, n);
}

ByteReader ByteReader::Sub(size_t off, size_t n) const { return ByteReader(BytesAt(off, n), endian_); }

uint16_t LE16(std::span<const uint8_t> b, size_t off) { return ByteReader(b, Endian::Little).U16At(off); }
uint32_t LE32(std::span<const uint8_t> b, size_t off) { return ByteReader(b, Endian::Little).U32At(off); }
uint64_t LE64(std::span<const uint8_t> b, size_t off) { return ByteReader(b, Endian::Little).U64At(off); }
uint16_t BE16(std::span<const uint8_t> b, size_t off) { return ByteReader(b, Endian::Big).U16At(off); }
uint32_t BE32(std::span<const uint8_t> b, size_t off) { return ByteReader(b, Endian::Big).U32At(off); }
uint64_t BE64(std::span<const uint8_t> b, size_t off) { return ByteReader(b, Endian::Big).U64At(off); }

namespace {
void PutLE(std::string& out, uint64_t v, int n) {
  // The cast keeps the low 8 bits of each shifted value: 0x0506 with n 2 appends 06, then 05.
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void PutBE(std::string& out, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}
}  // namespace

void PutLE16(std::string& out, uint16_t v) { PutLE(out, v, 2); }
void PutLE32(std::string& out, uint32_t v) { PutLE(out, v, 4); }
void PutLE64(std::string& out, uint64_t v) { PutLE(out, v, 8); }
void PutBE16(std::string& out, uint16_t v) { PutBE(out, v, 2); }
void PutBE32(std::string& out, uint32_t v) { PutBE(out, v, 4); }
void PutBE64(std::string& out, uint64_t v) { PutBE(out, v, 8); }

}  // namespace pelorin::base
