// What the simulator's command files share: its senses, the channel index
// of a channel code and the copying of replies. Internal to the simulator.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "coolscan/sense.h"

namespace pelorin::coolscan::simshared {

// The senses the simulator answers with (Info and FRU 0).
inline constexpr Sense kGood{};
inline constexpr Sense kBecomingReady{2, 0x04, 0x01, 0, 0};
inline constexpr Sense kNoFilm{2, 0x3A, 0x00, 0, 0};
inline constexpr Sense kInvalidField{5, 0x24, 0x00, 0, 0};
inline constexpr Sense kInvalidOpcode{5, 0x20, 0x00, 0, 0};
inline constexpr Sense kSequenceError{5, 0x2C, 0x00, 0, 0};
inline constexpr Sense kReissue{9, 0x80, 0x06, 0, 0};

// The index of a channel code or window id in the per-channel arrays.
inline int channelIndex(uint8_t code) {
  switch (code) {
    case 1:
    case 4: return 0;
    case 3: return 2;
    case 9: return 3;
    default: return 1;
  }
}

// Big-endian numbers written into a reply.
inline void put16(std::vector<uint8_t>& b, size_t off, uint32_t v) {
  b[off] = static_cast<uint8_t>(v >> 8);
  b[off + 1] = static_cast<uint8_t>(v);
}
inline void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
  put16(b, off, v >> 16);
  put16(b, off + 2, v);
}
inline void put24(std::vector<uint8_t>& b, size_t off, uint32_t v) {
  b[off] = static_cast<uint8_t>(v >> 16);
  put16(b, off + 1, v);
}

// Copies a reply into the data-in buffer, cut to its length.
inline int deliver(std::span<uint8_t> in, const std::vector<uint8_t>& reply) {
  const size_t n = std::min(in.size(), reply.size());
  if (n > 0) std::memcpy(in.data(), reply.data(), n);
  return static_cast<int>(n);
}

}  // namespace pelorin::coolscan::simshared
