/*
 * Builds a .npy image in memory: the text header is padded and prefixed with its length, then the
 * floats are appended straight after it as bytes.
 */
#include "npy.h"

#include <bit>
#include <cassert>
#include <stdexcept>

namespace pelorin::nnprep {

std::string npyHeader(const std::vector<int64_t>& shape) {
  std::string dict = "{'descr': '<f4', 'fortran_order': False, 'shape': (";
  for (size_t i = 0; i < shape.size(); ++i) {
    assert(shape[i] >= 0);
    if (i > 0) dict += ", ";
    dict += std::to_string(shape[i]);
  }
  // A one-element tuple needs its comma.
  if (shape.size() == 1) dict += ",";
  dict += "), }";
  // Magic (6), version (2) and length (2) come first; the newline ends the
  // header.
  constexpr size_t kLead = 10;
  // Rounds the total up to a multiple of 64, counting the newline. Shape {3} gives a 57-byte dict:
  // 10 + 57 + 1 = 68 becomes 128, so 60 spaces follow.
  const size_t padded = (kLead + dict.size() + 1 + 63) / 64 * 64;
  dict.append(padded - kLead - dict.size() - 1, ' ');
  dict += '\n';
  if (dict.size() > 0xffff) throw std::length_error("npy: header too long");
  std::string out = "\x93NUMPY";
  out += '\x01';
  // Added as a char because a string literal would end at the zero byte.
  out += '\x00';
  out += static_cast<char>(dict.size() & 0xff);
  out += static_cast<char>(dict.size() >> 8);
  return out + dict;
}

void appendFloats(std::string& out, std::span<const float> values) {
  const size_t at = out.size();
  out.resize(at + 4 * values.size());
  // Taken after the resize, which may move the buffer.
  char* p = out.data() + at;
  for (float v : values) {
    // Shifting the bits puts the low byte first whatever the host's byte order.
    const auto u = std::bit_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) *p++ = static_cast<char>((u >> (8 * i)) & 0xff);
  }
}

std::string npyFile(const std::vector<int64_t>& shape, std::span<const float> values) {
  // Starting at 1 makes an empty shape expect one value.
  [[maybe_unused]] int64_t n = 1;
  for (int64_t d : shape) n *= d;
  assert(uint64_t(n) == values.size());
  std::string out = npyHeader(shape);
  appendFloats(out, values);
  return out;
}

}  // namespace pelorin::nnprep
