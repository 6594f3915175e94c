/*
 * Finds the owner of each bus address by linear search and carries the byte to or from the first
 * match. Accesses that nothing claims end in noteText, which counts every repeat but logs only the
 * first. usb picks whichever USB controller is fitted.
 */
#include "coolemu/board.h"

#include "coolemu/asic.h"
#include "coolemu/asic40.h"
#include "coolemu/fw1394.h"
#include "coolemu/isp1581.h"
#include "coolemu/usb40.h"
#include "coolemu/fsc.h"

namespace pelorin::coolemu {

// Defined here, where the controller headers are included, because the unique_ptr members need
// complete types to destroy.
Board::Board() = default;
Board::~Board() = default;

uint32_t Board::pc() const { return Chip ? Chip->CPU.PC : 0; }

uint8_t Board::Read8(uint32_t a) {
  if (ReadWatch) ReadWatch(User, a);
  if (a < Flash.size()) return Flash.read(a);
  for (auto& r : rams) {
    // Checking the start first keeps the unsigned subtraction from wrapping below the block.
    if (a >= r.start && a - r.start < r.mem.size()) return r.mem[a - r.start];
  }
  for (auto& d : devs) {
    if (d.start <= a && a <= d.end) return d.read ? d.read(d.ctx, a) : 0xFF;
  }
  note("read unmapped %06x (pc %06x)", a, pc());
  return 0xFF;
}

void Board::Write8(uint32_t a, uint8_t v) {
  if (a < Flash.size()) {
    Flash.write(a, v);
    return;
  }
  if (Watch) Watch(User, a, v);
  for (auto& r : rams) {
    if (a >= r.start && a - r.start < r.mem.size()) {
      r.mem[a - r.start] = v;
      return;
    }
  }
  for (auto& d : devs) {
    if (d.start <= a && a <= d.end) {
      if (d.write) d.write(d.ctx, a, v);
      return;
    }
  }
  note("write unmapped %06x = %02x (pc %06x)", a, v, pc());
}

uint16_t Board::read16(uint32_t a) {
  const uint16_t h = Read8(a);
  // The high byte is read in its own statement, so the lower address is always accessed first.
  return uint16_t(h << 8 | Read8(a + 1));
}

void Board::noteText(std::string text) {
  bool first;
  {
    std::lock_guard<std::mutex> lock(seenMu);
    first = ++seen[text] == 1;
  }
  if (first && Log) Log(User, text);
}

void Board::addRAM(size_t size, uint32_t start) { rams.push_back(region{start, std::vector<uint8_t>(size, 0)}); }

void Board::addDev(device d) { devs.push_back(std::move(d)); }

usbPort* Board::usb() {
  if (ISP) return ISP.get();
  if (USB) return USB.get();
  return nullptr;
}

}  // namespace pelorin::coolemu
