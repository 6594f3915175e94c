// The firmware flash of an emulated Coolscan board: an AMD-style command
// machine (unlock, program, sector and chip erase) over a byte array mapped
// at address 0. Programming and erasing finish at once, so reads always see
// the array. On a 16-bit bus (word16) the even byte of each word is latched
// and the odd byte completes the word.
//
// Not thread-safe: used by one thread at a time through the board.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pelorin::coolemu {

class Flash {
 public:
  // image: the flash contents (its length is the flash size); sectors: the
  // start address of each erase sector, ascending, the first 0 (empty means
  // one sector for the whole flash). The image is also kept as pristine.
  Flash() = default;
  Flash(std::vector<uint8_t> image, std::vector<uint32_t> sectorStarts);

  std::vector<uint8_t> mem;
  std::vector<uint32_t> sectors;
  int state = 0;   // command state 0..6
  int Writes = 0;  // bytes or words programmed
  int Erases = 0;  // sector and chip erases
  std::vector<uint8_t> pristine;
  uint16_t unlockA = 0;  // 0 = unset: 0x5555 and 0x2AAA apply
  uint16_t unlockB = 0;
  bool word16 = false;
  uint8_t hi = 0;
  uint32_t hiAt = 0;
  bool hiOK = false;
  // Erase messages, optional; LogUser is passed first.
  void (*Log)(void* user, const std::string& text) = nullptr;
  void* LogUser = nullptr;

  // The live contents (the array itself).
  std::vector<uint8_t>& Bytes() { return mem; }
  uint32_t size() const { return uint32_t(mem.size()); }
  uint8_t read(uint32_t a) const { return a < mem.size() ? mem[a] : 0xFF; }
  // The command machine; a must be below size().
  void write(uint32_t a, uint8_t v);
  // First and last address of the sector holding a.
  std::pair<uint32_t, uint32_t> sector(uint32_t a) const;

 private:
  void command(uint32_t a, uint8_t v);
  void program(uint32_t a, uint8_t v);
};

}  // namespace pelorin::coolemu
