// The emulated microcontroller: the CPU together with its on-chip RAM, I/O
// registers and the peripherals that scanner firmware uses. NewChip makes an
// H8/3003; NewChipS makes an H8S/2357 or H8S/2633 from a Layout.
//
// The chip is the CPU's Bus: it answers for its RAM and registers and hands
// every other address to the board's Bus. It owns time: Run steps the CPU,
// takes interrupts between instructions and advances the timers, the A/D
// converter and the DMA controllers by the cycles each step used. Registers
// are byte arrays with big-endian multi-byte values; peripheral work finishes
// inside the bus access that starts or completes it.
//
// Ownership: the chip does not own Board, which must outlive it; the chip
// must not move (its CPU points at it), so it lives behind a unique_ptr.
// Callbacks are plain function pointers, each given User first; they run on
// the thread that calls Run or the register access. Not thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "h8/cpu.h"

namespace pelorin::h8 {

// Register addresses that differ between the H8S parts (16-bit, the full
// address is 0xFF0000 plus the value).
struct Layout {
  struct Range {
    uint16_t lo, hi;  // inclusive
  };
  std::string_view Name;
  std::array<uint16_t, 6> TPU;  // TCR of channels 0-5
  uint16_t TSTR;
  uint16_t IPR;    // IPRA; IPRB-IPRK at +1..+10
  uint16_t ISCRH;  // ISCRL at +1
  uint16_t IER, ISR;
  uint16_t SYSCR;
  uint16_t DDR, DR, PORT;  // port k at offset k - 1
  uint16_t PPG;            // PCR, PMR, NDERH, NDERL, PODRH, PODRL, NDRH, NDRL, NDRH2, NDRL2
  uint16_t ADDRA;          // ADDRA-D, ADCSR at +8
  std::array<uint16_t, 3> SCI;  // SMR; SCR +2, TDR +3, SSR +4
  uint16_t WDT;
  uint16_t TMR;    // 0 when absent
  uint16_t DTCER;  // 0 when absent
  uint16_t DMACR;  // 0 when absent; DMABCRH +4, DMABCRL +5
  std::vector<Range> Known;
  uint32_t RAMBase, RAMEnd;  // full addresses, end exclusive
  uint64_t ClockHz;
};

extern const Layout H8S2357;
extern const Layout H8S2633;

struct SState;  // the H8S part of a chip (chip_s.cpp)

class Chip final : public Bus {
 public:
  h8::CPU CPU;
  Bus* Board = nullptr;  // not owned

  // Callbacks, each optional (null when unset); all receive User first.
  uint16_t (*ADC)(void* user, int channel) = nullptr;  // low 10 bits used
  uint8_t (*PortIn)(void* user, int port) = nullptr;
  void (*PortOut)(void* user, int port, uint8_t v) = nullptr;
  void (*SCIOut)(void* user, int channel, uint8_t v) = nullptr;
  void (*Unknown)(void* user, bool write, uint32_t addr, uint8_t v) = nullptr;
  uint64_t ClockHz = 0;
  void (*OnInterrupt)(void* user, int vector) = nullptr;
  void (*IOWrite)(void* user, uint32_t addr, uint8_t v) = nullptr;  // H8S only
  void (*OnDTC)(void* user, int vector) = nullptr;                  // H8S only
  void (*OnStep)(void* user, uint32_t pc) = nullptr;
  void (*IOTrace)(void* user, uint8_t reg, uint8_t v) = nullptr;
  void (*TPCStep)(void* user, int channel, int port, uint8_t v) = nullptr;
  void* User = nullptr;

  Chip(const Chip&) = delete;
  Chip& operator=(const Chip&) = delete;
  ~Chip();

  // Sets UE (H8/3003) or IntMode2 (H8S) from SYSCR, then resets the CPU.
  void Reset();
  // Runs up to n steps; throws the CPU's illegal-instruction error when it
  // has stopped (before or during these steps).
  void Run(int n);
  // Drives external interrupt line IRQ0-IRQ7 (asserted = active level).
  void SetIRQ(int line, bool asserted);
  uint8_t Read8(uint32_t addr) override;
  void Write8(uint32_t addr, uint8_t v) override;
  // The stored byte of a register (full address, or its low 16 bits), with
  // no side effect.
  uint8_t Reg(uint32_t addr) const;
  std::string String() const;

 private:
  friend std::unique_ptr<Chip> NewChip(Bus* board);
  friend std::unique_ptr<Chip> NewChipS(Bus* board, const Layout& layout);
  friend struct SState;
  Chip() = default;

  struct Timer {
    uint16_t tcnt = 0, gra = 0, grb = 0;
    uint64_t sub = 0;
  };

  // H8/3003
  uint8_t readReg(uint8_t r);
  void writeReg(uint8_t r, uint8_t v);
  void tick(uint64_t cycles);
  void adcComplete();
  void tpc(int ch);
  bool dmaWaits(int ch) const;
  void dmaCompare(int ch);
  void dmaShort(int sub);
  bool dmaFullUnit(int ch);
  void dmaAutoRequest(int ch);
  uint32_t mar(int sub) const;
  void setMar(int sub, uint32_t v);
  int pending(int& level);

  std::array<uint8_t, 512> ram{};
  std::array<uint8_t, 256> regs{};
  std::unique_ptr<SState> s;
  std::array<Timer, 5> itu{};
  std::array<uint32_t, 8> marInit{};
  uint8_t tstr = 0;
  uint8_t irq = 0;
  uint64_t adcAt = 0;
  bool dmaBusy = false;  // an auto-request transfer is running
};

std::unique_ptr<Chip> NewChip(Bus* board);
std::unique_ptr<Chip> NewChipS(Bus* board, const Layout& layout);

}  // namespace pelorin::h8
