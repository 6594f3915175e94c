// The USB 2.0 device controller of the LS-50 and LS-5000 boards, modelled
// on the ISP1581 as far as the firmware uses it: 16-bit registers at
// 0x600000 (the byte at the even offset is the word's high half; a
// register's action runs on its odd byte), a data port whose 16-bit read
// returns the first FIFO byte in the low half, 512-byte bulk packets, and a
// generic DMA engine fed by the board's ASIC40.
//
// Interrupt bits (0x18/0x1A): 0 bus reset, 5 high-speed status, 6 DMA,
// 8 endpoint 0 setup, 11 endpoint 0 IN done, 12 endpoint 1 OUT packet
// ready, 15 bulk IN packet done. Offsets 0x18-0x1B and 0x50/0x51 are
// write-1-to-clear. The chip ID reads 0x8210 / 0x0015.
//
// The controller does not own its board, which must outlive it. Used only
// under the emulated device's lock.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "coolemu/board.h"
#include "coolemu/usbqueue.h"

namespace pelorin::coolemu {

class ISP1581 final : public usbPort {
 public:
  explicit ISP1581(Board& board) : b(board) {}
  static constexpr uint32_t kBase = 0x600000;
  static constexpr size_t kPacket = 512;

  Board& b;
  std::array<uint16_t, 128> w{};
  void (*irq)(void* user, bool level) = nullptr;
  uint8_t rlatch = 0, wlatch = 0;
  std::vector<uint8_t> setup, ep0tx, ep0host;
  bool ep0done = false;
  bool stalled = false;
  std::vector<uint8_t> rx;
  bool rxLoaded = false;  // a current OUT packet exists (it may be empty)
  packetQueue outQ;
  std::vector<uint8_t> tx;
  packetQueue inQ;
  packetQueue dmaQ;
  std::array<int, 16> txLen{};
  void (*onDMADone)(void* user) = nullptr;
  int dmaCmd = -1;
  int64_t dmaLeft = 0;
  bool Connected = false;
  uint32_t lastAct = 0;
  uint64_t hsAt = 0;
  bool hsPending = false;
  void (*OnDMA)(void* user, int command, int64_t count) = nullptr;
  void (*Trace)(void* user, bool write, uint32_t off, uint8_t v) = nullptr;
  void* User = nullptr;

  uint8_t read(uint32_t a);
  void write(uint32_t a, uint8_t v);

  std::pair<std::vector<uint8_t>, bool> HostIn(size_t maximum) override;
  void HostOut(std::vector<uint8_t> bytes) override;
  std::string String() override;
  void dmaIn(std::vector<uint8_t> bytes) override;
  std::vector<uint8_t> dmaOut(size_t maximum) override;
  bool dmaOutArmed() override { return dmaCmd == 1; }

  void HostSetup(const std::vector<uint8_t>& bytes);
  void BusReset();
  void tick();
  void update();

  uint32_t interrupts() const { return uint32_t(w[0x1A / 2]) << 16 | w[0x18 / 2]; }

 private:
  uint16_t& reg(uint32_t off) { return w[off / 2]; }
  uint16_t word(uint32_t off);
  void act(uint32_t off);
  void setInt(int bit) {
    if (bit < 16) reg(0x18) |= uint16_t(1u << bit); else reg(0x1A) |= uint16_t(1u << (bit - 16));
  }
  bool ownedByDMA() const;
  int epNum() const { return (w[0x2C / 2] >> 1) & 0x0F; }
  bool epIn() const { return w[0x2C / 2] & 1; }
  bool setupSel() const { return w[0x2C / 2] & 0x20; }
  bool loadRx();
  uint8_t pop();
  void push(uint8_t a, uint8_t c);
  void commit(int n);
  void deliver();
  void startDMA(uint8_t cmd);
  void dmaFinished();
  uint64_t cycles() const;
};

}  // namespace pelorin::coolemu
