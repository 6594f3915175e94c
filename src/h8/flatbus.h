// A flat 16 MiB memory behind the Bus interface, for tests, fuzzing and
// benchmarks: every address below 0x1000000 is plain RAM.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "h8/cpu.h"

namespace pelorin::h8 {

class FlatBus final : public Bus {
 public:
  FlatBus() : mem(0x1000000, 0) {}
  uint8_t Read8(uint32_t addr) override { return mem[addr & 0xFFFFFF]; }
  void Write8(uint32_t addr, uint8_t v) override { mem[addr & 0xFFFFFF] = v; }

  // Copies bytes to addr (wrapping at 16 MiB).
  void Load(uint32_t addr, std::span<const uint8_t> bytes) {
    for (size_t i = 0; i < bytes.size(); i++) mem[(addr + i) & 0xFFFFFF] = bytes[i];
  }
  void Put16(uint32_t addr, uint16_t v) {
    mem[addr & 0xFFFFFF] = uint8_t(v >> 8);
    mem[(addr + 1) & 0xFFFFFF] = uint8_t(v);
  }
  void Put32(uint32_t addr, uint32_t v) {
    Put16(addr, uint16_t(v >> 16));
    Put16(addr + 2, uint16_t(v));
  }
  uint16_t Get16(uint32_t addr) const {
    return uint16_t((mem[addr & 0xFFFFFF] << 8) | mem[(addr + 1) & 0xFFFFFF]);
  }
  uint32_t Get32(uint32_t addr) const { return (uint32_t(Get16(addr)) << 16) | Get16(addr + 2); }

  std::vector<uint8_t> mem;
};

}  // namespace pelorin::h8
