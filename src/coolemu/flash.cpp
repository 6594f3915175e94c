/*
 * Feeds bus writes into an unlock-and-command state machine that changes the byte array only by
 * programming or erasing it. In word16 mode write first joins an even and an odd byte into one
 * word; otherwise it hands each byte straight to command. The state carries a sequence from one
 * write to the next, and a byte that does not fit the sequence returns it to 0.
 */
#include "coolemu/flash.h"

#include <algorithm>

#include "base/format.h"

namespace pelorin::coolemu {

// pristine is declared after mem, so it copies the array once the image has been moved in; the
// declaration order matters.
Flash::Flash(std::vector<uint8_t> image, std::vector<uint32_t> sectorStarts)
    : mem(std::move(image)), sectors(std::move(sectorStarts)), pristine(mem) {}

// The last start not above a wins and the end is inclusive: with starts 0, 0x4000 and 0x6000,
// address 0x4123 gives 0x4000 to 0x5FFF.
std::pair<uint32_t, uint32_t> Flash::sector(uint32_t a) const {
  uint32_t first = 0;
  uint32_t end = size();
  for (size_t i = 0; i < sectors.size(); i++) {
    if (sectors[i] <= a) {
      first = sectors[i];
      end = i + 1 < sectors.size() ? sectors[i + 1] : size();
    }
  }
  end = std::min(end, size());
  return {first, end == 0 ? 0 : end - 1};
}

void Flash::program(uint32_t a, uint8_t v) {
  // Programming can only clear bits, so 0x0F over 0xF0 leaves 0x00; setting them again takes an
  // erase.
  if (a < mem.size()) mem[a] &= v;
}

void Flash::write(uint32_t a, uint8_t v) {
  if (unlockA == 0) {
    unlockA = 0x5555;
    unlockB = 0x2AAA;
  }
  if (word16) {
    if ((a & 1) == 0) {
      hi = v;
      hiAt = a;
      hiOK = true;
      return;
    }
    // An odd byte counts only directly after its own even byte; any other is dropped and leaves
    // the state alone.
    if (!hiOK || hiAt != a - 1) return;
    hiOK = false;
    if (state == 3) {
      program(a - 1, hi);
      program(a, v);
      Writes++;
      state = 0;
      return;
    }
    command(a - 1, v);
    return;
  }
  command(a, v);
}

void Flash::command(uint32_t a, uint8_t v) {
  const uint16_t lo = uint16_t(a);
  switch (state) {
    case 0:
      if (v == 0xF0) return;
      state = lo == unlockA && v == 0xAA ? 1 : 0;
      return;
    case 1:
      state = lo == unlockB && v == 0x55 ? 2 : 0;
      return;
    case 2:
      if (lo == unlockA && v == 0xA0) {
        state = 3;
      } else if (lo == unlockA && v == 0x80) {
        state = 4;
      } else {
        state = 0;
      }
      return;
    case 3:
      program(a, v);
      Writes++;
      state = 0;
      return;
    case 4:
      state = lo == unlockA && v == 0xAA ? 5 : 0;
      return;
    case 5:
      state = lo == unlockB && v == 0x55 ? 6 : 0;
      return;
    case 6:
      state = 0;
      if (v == 0x30) {
        auto [first, last] = sector(a);
        if (first <= last && last < mem.size()) std::fill(mem.begin() + first, mem.begin() + last + 1, uint8_t(0xFF));
        Erases++;
        if (Log) Log(LogUser, base::Sprintf("flash: erase sector %06x-%06x", first, last));
      } else if (lo == unlockA && v == 0x10) {
        std::fill(mem.begin(), mem.end(), uint8_t(0xFF));
        Erases++;
      }
      return;
    default:
      state = 0;
  }
}

}  // namespace pelorin::coolemu
