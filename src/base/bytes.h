// The one bounds-checked byte reader that every parser of outside bytes uses.
//
// A ByteReader views bytes it does not own: the caller keeps them alive for
// as long as the reader (and any sub-reader or span taken from it) is used.
// Every read past the end throws Fault with the offset and sizes, so a short
// or damaged file becomes an error, never a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelorin::base {

enum class Endian { Little, Big };

class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(std::span<const uint8_t> data, Endian endian = Endian::Little)
      : data_(data), endian_(endian) {}
  ByteReader(const void* data, size_t size, Endian endian = Endian::Little)
      : data_(static_cast<const uint8_t*>(data), size), endian_(endian) {}

  size_t Size() const noexcept { return data_.size(); }
  size_t Pos() const noexcept { return pos_; }
  size_t Remaining() const noexcept { return data_.size() - pos_; }
  bool AtEnd() const noexcept { return pos_ >= data_.size(); }
  std::span<const uint8_t> Data() const noexcept { return data_; }
  Endian ByteOrder() const noexcept { return endian_; }
  void SetByteOrder(Endian e) noexcept { endian_ = e; }

  // Cursor moves; Seek to Size() is allowed (the end).
  void Seek(size_t pos);
  void Skip(size_t n);

  // Sequential reads in the reader's byte order; they advance the cursor.
  uint8_t U8();
  uint16_t U16();
  uint32_t U24();
  uint32_t U32();
  uint64_t U64();
  int8_t I8() { return static_cast<int8_t>(U8()); }
  int16_t I16() { return static_cast<int16_t>(U16()); }
  int32_t I32() { return static_cast<int32_t>(U32()); }
  int64_t I64() { return static_cast<int64_t>(U64()); }
  float F32();
  double F64();
  std::span<const uint8_t> Bytes(size_t n);
  std::string_view Text(size_t n);

  // Reads at an absolute offset; the cursor stays where it is.
  uint8_t U8At(size_t off) const;
  uint16_t U16At(size_t off) const;
  uint32_t U32At(size_t off) const;
  uint64_t U64At(size_t off) const;
  std::span<const uint8_t> BytesAt(size_t off, size_t n) const;

  // A reader over [off, off+n) with the same byte order, cursor at 0.
  ByteReader Sub(size_t off, size_t n) const;

 private:
  // Throws Fault unless [off, off+n) lies inside the data.
  void Check(size_t off, size_t n) const;
  uint64_t Load(size_t off, size_t n) const;

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  Endian endian_ = Endian::Little;
};

// Single checked loads from a span at an offset.
uint16_t LE16(std::span<const uint8_t> b, size_t off);
uint32_t LE32(std::span<const uint8_t> b, size_t off);
uint64_t LE64(std::span<const uint8_t> b, size_t off);
uint16_t BE16(std::span<const uint8_t> b, size_t off);
uint32_t BE32(std::span<const uint8_t> b, size_t off);
uint64_t BE64(std::span<const uint8_t> b, size_t off);

// Appending stores for writers (little- and big-endian).
void PutLE16(std::string& out, uint16_t v);
void PutLE32(std::string& out, uint32_t v);
void PutLE64(std::string& out, uint64_t v);
void PutBE16(std::string& out, uint16_t v);
void PutBE32(std::string& out, uint32_t v);
void PutBE64(std::string& out, uint64_t v);

}  // namespace pelorin::base
