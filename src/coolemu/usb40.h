// The USB engine of the LS-40 board: 48 16-bit registers at 0x700000
// (offsets 0x00-0x2F; the byte at the even offset is the word's high half),
// byte FIFOs for endpoint 0 and bulk IN/OUT, and 64-byte bulk packets.
// A 16-bit FIFO read returns the first byte in the high half.
//
// Registers with meaning: 0x10 status (bit 2 endpoint 0 IN sent, bit 4 bulk
// OUT packet ready, bit 6 bulk IN sent), 0x14 endpoint 0 status (bit 3 set
// on connect), 0x1A loaded bulk OUT length, 0x20 connect (bit 0), 0x24 go
// (bit 1 send endpoint 0 IN, bit 2 arm bulk OUT, bit 3 send bulk IN, bit 7
// DMA OUT armed), 0x2C endpoint 0 IN length, 0x2E bulk IN length.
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

class USB40 final : public usbPort {
 public:
  explicit USB40(Board& board) : b(board) {}
  static constexpr uint32_t kBase = 0x700000;
  static constexpr size_t kPacket = 64;

  Board& b;
  std::array<uint16_t, 24> r{};
  std::vector<uint8_t> ep0rx, ep0tx, ep0host, rx;
  bool outFree = false;
  packetQueue outQ;
  std::vector<uint8_t> tx;
  packetQueue inQ;
  uint8_t rlatch = 0, wlatch = 0;
  std::vector<uint8_t> Descriptor;
  bool Connected = false;
  void (*irq)(void* user, bool level) = nullptr;
  void (*Trace)(void* user, bool write, uint32_t off, uint8_t v) = nullptr;
  void* User = nullptr;

  uint8_t read(uint32_t a);
  void write(uint32_t a, uint8_t v);

  std::pair<std::vector<uint8_t>, bool> HostIn(size_t maximum) override;
  void HostOut(std::vector<uint8_t> bytes) override;
  std::string String() override;
  void dmaIn(std::vector<uint8_t> bytes) override;
  std::vector<uint8_t> dmaOut(size_t maximum) override;
  bool dmaOutArmed() override { return (r[0x24 / 2] & 0x80) != 0; }

 private:
  uint16_t& reg(uint32_t off) { return r[off / 2]; }
  uint8_t take(std::vector<uint8_t>& fifo);
  void go();
  void loadOut();
};

}  // namespace pelorin::coolemu
