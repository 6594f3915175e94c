// The H8S part of a Chip (internal to the h8 library): the register file of
// 1 KiB at 0xFFFC00, the TPU, TMR, PPG, A/D converter, interrupt controller
// with levels and mode 2, DMAC and DTC. Every counter, compare register and
// flag lives in regs; the timer records hold only prescaler remainders.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "h8/chip.h"

namespace pelorin::h8 {

struct SState {
  Layout l;
  uint32_t ramBase = 0, ramEnd = 0;
  std::vector<uint8_t> ram;
  std::array<uint8_t, 1024> regs{};  // 0xFC00-0xFFFF
  struct TPU {
    uint16_t base = 0;
    uint64_t sub = 0;
  };
  std::array<TPU, 6> tpu{};
  std::array<uint64_t, 2> tmrSub{};
  struct DMAC {
    uint32_t mar0 = 0;
    bool run = false;
  };
  std::array<DMAC, 4> dmac{};
  uint8_t irq = 0;
  uint64_t adcAt = 0;
  std::array<bool, 1024> known{};  // in a Known range or a TPU block
  bool autoBusy = false;           // a full-address transfer is running
  uint8_t levelMask = 0xFF;        // IRQ lines with sense field 0
  // Indexes into regs of the registers that the interrupt scan reads first.
  struct {
    uint16_t ier, isr, adcsr, tmr, dmacr;
    std::array<uint16_t, 6> tier;
    std::array<uint16_t, 3> scr;
  } idx{};

  explicit SState(const Layout& layout);

  uint8_t& R(uint16_t a) { return regs[(a - 0xFC00u) & 0x3FF]; }
  uint8_t R(uint16_t a) const { return regs[(a - 0xFC00u) & 0x3FF]; }
  uint16_t R16(uint16_t a) const { return uint16_t((R(a) << 8) | R(uint16_t(a + 1))); }
  void SetR16(uint16_t a, uint16_t v) {
    R(a) = uint8_t(v >> 8);
    R(uint16_t(a + 1)) = uint8_t(v);
  }

  void reset(Chip& c);
  uint8_t reg(uint32_t addr) const;
  std::string string(const Chip& c) const;
  // Register file reads (addr >= 0xFFFC00); RAM and board are in Chip::Read8.
  uint8_t readReg(Chip& c, uint32_t addr);
  void write8(Chip& c, uint32_t addr, uint8_t v);
  void tick(Chip& c, uint64_t cycles);
  void setIRQ(Chip& c, int line, bool asserted);
  int pending(Chip& c, int& level);
  void taken(Chip& c, int vec);

  void adcComplete(Chip& c);
  void ppg(Chip& c, int ch);
  bool dmacRequest(Chip& c, unsigned source);
  void autoRequest(Chip& c);
  void levelRule();
  void updateLevelMask();
  unsigned sense(int line) const;
  bool dtce(int vec, uint16_t& addr, uint8_t& bit) const;
  struct Best {
    int vec = -1, level = -1;
  };
  void scan(Best& dtcBest, Best& cpuBest) const;
  void dtc(Chip& c, int vec);
};

}  // namespace pelorin::h8
