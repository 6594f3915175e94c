// Builds PTP datasets for tests and the test camera: little-endian
// integers, arrays with a u32 count and strings with a u8 unit count that
// includes the terminator. Test code only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelorin::ptptest {

struct Builder {
  std::vector<uint8_t> bytes;

  Builder& U8(uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  Builder& U16(uint16_t v) {
    for (int i = 0; i < 2; i++) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Builder& U32(uint32_t v) {
    for (int i = 0; i < 4; i++) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Builder& U64(uint64_t v) {
    for (int i = 0; i < 8; i++) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Builder& U16Array(const std::vector<uint16_t>& v) {
    U32(static_cast<uint32_t>(v.size()));
    for (uint16_t x : v) U16(x);
    return *this;
  }
  Builder& U32Array(const std::vector<uint32_t>& v) {
    U32(static_cast<uint32_t>(v.size()));
    for (uint32_t x : v) U32(x);
    return *this;
  }
  // An ASCII text as a PTP string ("" is the single count byte 0).
  Builder& Str(const std::string& s) {
    if (s.empty()) return U8(0);
    U8(static_cast<uint8_t>(s.size() + 1));
    for (unsigned char c : s) U16(c);
    return U16(0);
  }
  Builder& Raw(const std::vector<uint8_t>& v) {
    bytes.insert(bytes.end(), v.begin(), v.end());
    return *this;
  }
  // A value of PTP data type `type` (1..8 by width, 0xFFFF as text).
  Builder& Typed(uint16_t type, uint64_t v, const std::string& text = "") {
    switch (type) {
      case 1: case 2: return U8(static_cast<uint8_t>(v));
      case 3: case 4: return U16(static_cast<uint16_t>(v));
      case 5: case 6: return U32(static_cast<uint32_t>(v));
      case 7: case 8: return U64(v);
      default: return Str(text);
    }
  }
};

}  // namespace pelorin::ptptest
