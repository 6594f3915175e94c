// The IEEE 1394 link controller of the LS-4000, LS-8000 and LS-9000 boards,
// at the level the firmware uses it: 256 byte registers at 0x600000-0x6000FF,
// a 64 KiB packet memory behind a pointer (0xFC high, 0xFD low) and a data
// port (0xFE), a command register (0x9F) and one current event with a queue
// behind it. No bus, packets or transactions are modelled.
//
// Packet memory with a fixed meaning: 0xBF08-0xBF0B the transfer length
// (32-bit big-endian), 0xBF24-0xBF2F the host's CDB, 0xBF3C-0xBF3E the
// status block that command 0x20 issues (first byte the SCSI status).
//
// Interrupt status 0x9E: bit 0 a command was accepted (cannot be cleared),
// bit 1 link up answered (command 0x03), bit 2 an event is current.
//
// The controller does not own its board, which must outlive it. Hooks get
// User first. Used only under the emulated device's lock.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <vector>

namespace pelorin::coolemu {

class Board;

class FW1394 {
 public:
  explicit FW1394(Board& board) : b(board) {}

  static constexpr uint32_t kBase = 0x600000;

  Board& b;
  std::array<uint8_t, 256> r{};
  std::vector<uint8_t> mem = std::vector<uint8_t>(65536, 0);
  uint16_t addr = 0;
  std::vector<uint8_t> Cmds;
  uint8_t ev = 0;
  std::deque<uint8_t> pend;
  std::vector<std::vector<uint8_t>> Status;
  void (*irq)(void* user, bool level) = nullptr;
  bool line = false;
  std::vector<uint8_t> In;
  std::vector<uint8_t> Out;
  void (*Trace)(void* user, bool write, uint32_t off, uint8_t v) = nullptr;
  void* User = nullptr;

  uint8_t read(uint32_t a);
  void write(uint32_t a, uint8_t v);
  // Once per emulation slice: presents the next queued event.
  void tick();
  // Raises an event when the link is idle (nothing current or queued).
  void Event(uint8_t code);
  // Writes the CDB at 0xBF24, zero-padded to 12 bytes.
  void PutCDB(const std::vector<uint8_t>& cdb);
  uint32_t xferLen() const;
  void update();

 private:
  void command(uint8_t v);
  void queue(uint8_t code) { pend.push_back(code); }
};

}  // namespace pelorin::coolemu
