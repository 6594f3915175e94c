/*
 * Models a register-level link controller: register writes from the firmware move a packet memory
 * pointer, run commands and acknowledge events, and results surface as one current event plus an
 * interrupt line. Commands queue their completion codes in pend, and tick() makes the front one
 * current only after the firmware has cleared both ev and bit 2 of 0x9E. update() derives the line
 * level from the status and enable bits.
 */
#include "coolemu/fw1394.h"

#include "coolemu/asic40.h"
#include "coolemu/board.h"

namespace pelorin::coolemu {

uint8_t FW1394::read(uint32_t a) {
  const uint32_t o = (a - kBase) & 0xFF;
  uint8_t v;
  if (o == 0xBC) {
    v = ev ? ev : 0x83;
  } else if (o == 0xFE) {
    v = mem[addr++];
  } else {
    b.note("fw1394 read %02x (pc %06x)", o, b.pc());
    v = r[o];
  }
  if (Trace) Trace(User, false, o, v);
  return v;
}

void FW1394::write(uint32_t a, uint8_t v) {
  const uint32_t o = (a - kBase) & 0xFF;
  if (Trace) Trace(User, true, o, v);
  switch (o) {
    case 0x9D:
      r[o] = v;
      update();
      return;
    case 0x9E:
      // Writing a 1 clears that status bit, but bit 0 is put back: status 0x05 written with 0x05
      // ends as 0x01, with ev back to 0 so that tick() can present the next event.
      r[o] &= uint8_t(~v);
      if (v & 0x04) ev = 0;
      if (v & 0x01) r[o] |= 0x01;
      update();
      return;
    case 0x9F:
      r[o] = v;
      command(v);
      return;
    case 0xFC:
      r[o] = v;
      addr = uint16_t(v << 8 | (addr & 0xFF));
      return;
    case 0xFD:
      r[o] = v;
      addr = uint16_t((addr & 0xFF00) | v);
      return;
    case 0xFE:
      mem[addr++] = v;
      return;
    default:
      b.note("fw1394 write %02x = %02x (pc %06x)", o, v, b.pc());
      r[o] = v;
      return;
  }
}

void FW1394::command(uint8_t v) {
  b.note("fw1394 command %02x (pc %06x)", v, b.pc());
  Cmds.push_back(v);
  r[0x9E] |= 0x01;
  switch (v) {
    case 0x03:
      if (r[0xBE] & 0x01) {
        r[0x9E] |= 0x03;
        line = false;
        update();
      }
      break;
    case 0x20:
      Status.push_back({mem[0xBF3C], mem[0xBF3D], mem[0xBF3E]});
      queue(0x82);
      break;
    case 0x21:
      Status.push_back({0});
      queue(0x82);
      break;
    case 0xA2:
      if (b.ASIC40) {
        const auto d = b.ASIC40->fwSend(xferLen());
        In.insert(In.end(), d.begin(), d.end());
      }
      queue(0x90);
      break;
    case 0xAA:
      if (b.ASIC40) b.ASIC40->fwReceive(Out, xferLen());
      Out.clear();
      queue(0x92);
      break;
    default:
      break;
  }
}

void FW1394::tick() {
  if (pend.empty() || ev != 0 || (r[0x9E] & 0x04)) return;
  ev = pend.front();
  pend.pop_front();
  r[0x9E] |= 0x04;
  // update() pulses the line only when this flag is down, so it is dropped to give the new event
  // its own edge.
  line = false;
  update();
}

void FW1394::Event(uint8_t code) {
  if (ev != 0 || !pend.empty()) return;
  ev = code;
  r[0x9E] |= 0x04;
  line = false;
  update();
}

void FW1394::PutCDB(const std::vector<uint8_t>& cdb) {
  for (size_t i = 0; i < 12; i++) mem[0xBF24 + i] = i < cdb.size() ? cdb[i] : 0;
}

uint32_t FW1394::xferLen() const {
  return uint32_t(mem[0xBF08]) << 24 | uint32_t(mem[0xBF09]) << 16 | uint32_t(mem[0xBF0A]) << 8 | mem[0xBF0B];
}

void FW1394::update() {
  if (!irq) return;
  const uint8_t st = r[0x9E], en = r[0x9D];
  // With no enable bits set at all, bit 2 still interrupts while bit 1 does not.
  const bool cond = ((st & 0x04) && ((en & 0x04) || en == 0)) || ((st & 0x02) && (en & 0x02));
  if (cond && !line) {
    irq(User, false);
    irq(User, true);
  } else if (!cond) {
    irq(User, false);
  }
  line = cond;
}

}  // namespace pelorin::coolemu
