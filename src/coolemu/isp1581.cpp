/*
 * Carries bytes between the firmware's register accesses and the host's queues. Host packets wait
 * in outQ until loadRx() makes one current for the data port, while bytes the firmware pushes
 * gather in a buffer until commit() hands them to the host side. While a DMA command runs, the
 * ASIC40 moves the bulk data instead, through dmaIn() and dmaOut(), and dmaLeft counts it down.
 * Completions are reported with setInt() and then update(), which works out the interrupt line.
 */
#include "coolemu/isp1581.h"

#include <algorithm>

#include "base/format.h"
#include "coolemu/asic40.h"

namespace pelorin::coolemu {

uint64_t ISP1581::cycles() const { return b.Chip ? b.Chip->CPU.Cycles : 0; }

// Compares endpoint number and direction together (the low five bits), so a DMA on endpoint 1 IN
// leaves the other endpoints usable through the data port.
bool ISP1581::ownedByDMA() const { return dmaCmd >= 0 && (w[0x58 / 2] & 0x1F) == (w[0x2C / 2] & 0x1F); }

// Makes the oldest queued OUT packet current when there is none (not while
// a GDMA write runs). True when a current packet exists afterwards.
bool ISP1581::loadRx() {
  if (!rxLoaded && dmaCmd != 1 && !outQ.empty()) {
    rx = std::move(outQ.front());
    outQ.pop_front();
    rxLoaded = true;
  }
  return rxLoaded;
}

uint8_t ISP1581::pop() {
  if (epIn()) return 0;
  if (setupSel()) {
    if (setup.empty()) return 0;
    const uint8_t v = setup.front();
    setup.erase(setup.begin());
    return v;
  }
  if (epNum() == 1) {
    // Reading does not retire a current zero-length packet; clearing the buffer through 0x28 does.
    if (!loadRx() || rx.empty()) return 0;
    const uint8_t v = rx.front();
    rx.erase(rx.begin());
    if (rx.empty()) {
      rxLoaded = false;
      deliver();
    }
    return v;
  }
  return 0;
}

void ISP1581::push(uint8_t a, uint8_t c) {
  if (!epIn() || ownedByDMA()) return;
  const int n = epNum();
  auto& buf = n == 0 ? ep0tx : tx;
  buf.push_back(a);
  buf.push_back(c);
  // Data arrives in pairs, so an odd length is trimmed: with txLen 3 the second pair makes 4
  // bytes, which are cut to 3 and committed. A txLen of 0 never triggers this.
  if (txLen[size_t(n)] > 0 && buf.size() >= size_t(txLen[size_t(n)])) {
    buf.resize(size_t(txLen[size_t(n)]));
    commit(n);
  }
}

void ISP1581::commit(int n) {
  const size_t len = size_t(std::max(txLen[size_t(n)], 0));
  if (n != 0) {
    const size_t k = std::min(len, tx.size());
    inQ.emplace_back(tx.begin(), tx.begin() + long(k));
    tx.clear();
    setInt(15);
  } else {
    const size_t k = std::min(len, ep0tx.size());
    ep0host.insert(ep0host.end(), ep0tx.begin(), ep0tx.begin() + long(k));
    ep0tx.clear();
    setInt(11);
  }
  update();
}

void ISP1581::deliver() {
  if (!rxLoaded && dmaCmd != 1 && !outQ.empty()) {
    loadRx();
    setInt(12);
  }
  update();
}

uint16_t ISP1581::word(uint32_t off) {
  switch (off) {
    case 0x1C:
      if (setupSel()) return uint16_t(setup.size());
      // Asking for the length can itself make the next queued packet current.
      if (!epIn() && epNum() == 1) return loadRx() ? uint16_t(rx.size()) : 0;
      if (!epIn() && epNum() == 0) return 0;
      return uint16_t(txLen[size_t(epNum())]);
    case 0x70:
      return 0x8210;
    case 0x72:
      return 0x0015;
    default:
      return w[off / 2];
  }
}

uint8_t ISP1581::read(uint32_t a) {
  const uint32_t o = (a - kBase) & 0xFFFF;
  uint8_t v = 0;
  if (o == 0x20) {
    // Both bytes are taken on the even offset: for the bytes 11 22 this returns 22, and the
    // following read of 0x21 gives 11, so the even offset must be read first.
    rlatch = pop();
    v = pop();
  } else if (o == 0x21) {
    v = rlatch;
  } else if (o < 0x100) {
    const uint16_t x = word(o & ~1u);
    v = (o & 1) ? uint8_t(x) : uint8_t(x >> 8);
  }
  if (Trace) Trace(User, false, o, v);
  return v;
}

void ISP1581::write(uint32_t a, uint8_t v) {
  const uint32_t o = (a - kBase) & 0xFFFF;
  if (Trace) Trace(User, true, o, v);
  if (o >= 0x100) return;
  if (o == 0x20) {
    wlatch = v;
    return;
  }
  if (o == 0x21) {
    push(v, wlatch);
    return;
  }
  if ((o >= 0x18 && o <= 0x1B) || o == 0x50 || o == 0x51) {
    uint16_t& x = w[o / 2];
    x &= (o & 1) ? uint16_t(~v) : uint16_t(~(v << 8));
    // The high-speed status follows a bus reset only once the firmware has acknowledged the reset,
    // ClockHz / 500 cycles later, which is 2 ms.
    if (o == 0x19 && (v & 1) && hsPending) {
      hsAt = cycles() + (b.Chip ? b.Chip->ClockHz : 0) / 500;
      hsPending = false;
    }
    update();
    return;
  }
  uint16_t& x = w[o / 2];
  // The high half is only stored; the action and the interrupt check wait for the low half, so the
  // high byte must be written first.
  if (!(o & 1)) {
    x = uint16_t((x & 0x00FF) | v << 8);
    return;
  }
  x = uint16_t((x & 0xFF00) | v);
  act(o & ~1u);
  update();
}

void ISP1581::act(uint32_t off) {
  uint16_t& x = w[off / 2];
  switch (off) {
    case 0x0C:
      if (x & 1) Connected = true;
      x &= uint16_t(~0x10);
      break;
    case 0x1C:
      if (epIn() && !ownedByDMA()) {
        txLen[size_t(epNum())] = x;
        // Length 0 commits at once, because no push would ever complete it; a bulk endpoint then
        // sends an empty packet.
        if (x == 0) commit(epNum());
      }
      break;
    case 0x28: {
      const int n = epNum();
      if ((x & 0x01) && !(x & 0x02) && n == 0) {
        ep0done = true;
        stalled = true;
      } else if (x & 0x02) {
        ep0done = true;
      } else if ((x & 0x08) && epIn() && !ownedByDMA()) {
        commit(n);
      } else if ((x & 0x10) && !epIn()) {
        if (setupSel()) {
          setup.clear();
        } else if (n == 1) {
          rx.clear();
          rxLoaded = false;
          deliver();
        }
      }
      x = 0;
      break;
    }
    case 0x30:
      startDMA(uint8_t(x));
      break;
    default:
      break;
  }
}

void ISP1581::startDMA(uint8_t cmd) {
  dmaLeft = int64_t(w[0x36 / 2]) << 16 | w[0x34 / 2];
  if (OnDMA) OnDMA(User, cmd, dmaLeft);
  if (cmd != 0 && cmd != 1) {
    dmaCmd = -1;
    return;
  }
  dmaCmd = cmd;
  if (dmaLeft == 0) {
    dmaFinished();
    return;
  }
  if (!b.ASIC40) return;
  if (cmd == 1) {
    b.ASIC40->pullOut();
  } else {
    b.ASIC40->sendStaged();
  }
}

void ISP1581::dmaFinished() {
  dmaCmd = -1;
  if (auto f = onDMADone) {
    // The hook fires once and is cleared before the call, so a successor that it installs
    // survives.
    onDMADone = nullptr;
    f(User);
  }
  reg(0x50) |= 0x0100;
  if (reg(0x54) & 0x0100) setInt(6);
  update();
}

void ISP1581::dmaIn(std::vector<uint8_t> bytes) {
  if (dmaCmd != 0) b.note("isp1581: DMA data with no GDMA read running");
  if (dmaLeft > 0 && int64_t(bytes.size()) > dmaLeft) bytes.resize(size_t(dmaLeft));
  // Only packets added by this call count against dmaLeft, not those already waiting for the host.
  const size_t before = inQ.size();
  splitPackets(inQ, bytes, kPacket);
  for (size_t i = before; i < inQ.size(); i++) dmaLeft -= int64_t(inQ[i].size());
  if (dmaCmd == 0 && dmaLeft <= 0) dmaFinished();
}

std::vector<uint8_t> ISP1581::dmaOut(size_t maximum) {
  if (dmaLeft > 0) maximum = std::min<size_t>(maximum, size_t(dmaLeft));
  auto out = takeOut(rx, outQ, maximum, kPacket, nullptr);
  if (rx.empty()) rxLoaded = false;
  dmaLeft -= int64_t(out.size());
  if (dmaLeft <= 0) dmaFinished();
  return out;
}

std::pair<std::vector<uint8_t>, bool> ISP1581::HostIn(size_t maximum) {
  if (inQ.empty() && !dmaQ.empty()) {
    inQ = std::move(dmaQ);
    dmaQ.clear();
    if (dmaCmd == 0 && dmaLeft <= 0) dmaFinished();
  }
  return takeIn(inQ, maximum, kPacket);
}

void ISP1581::HostOut(std::vector<uint8_t> bytes) {
  splitPackets(outQ, bytes, kPacket);
  if (dmaCmd == 1 && b.ASIC40) {
    b.ASIC40->pullOut();
  } else {
    deliver();
  }
}

void ISP1581::HostSetup(const std::vector<uint8_t>& bytes) {
  setup = bytes;
  ep0host.clear();
  ep0done = false;
  stalled = false;
  setInt(8);
  update();
}

void ISP1581::BusReset() {
  setInt(0);
  hsPending = true;
  update();
}

void ISP1581::tick() {
  if (hsAt != 0 && cycles() >= hsAt) {
    hsAt = 0;
    setInt(5);
    update();
  }
}

void ISP1581::update() {
  uint32_t active = 0;
  if (reg(0x0C) & 0x08) {
    active = (uint32_t(reg(0x1A) & reg(0x16)) << 16) | (reg(0x18) & reg(0x14));
  }
  if (!irq) {
    lastAct = active;
    return;
  }
  // A cause that joins others already active gets its own edge: going from 0x1000 to 0x9000 pulses
  // the line low before raising it. From 0 the line is already low.
  if ((active & ~lastAct) && lastAct != 0) irq(User, false);
  lastAct = active;
  irq(User, active != 0);
}

std::string ISP1581::String() {
  return base::Sprintf("isp1581 int %04x%04x en %04x%04x mode %04x idx %02x dma %d left %d outQ %d inQ %d rx %d",
                       reg(0x1A), reg(0x18), reg(0x16), reg(0x14), reg(0x0C), reg(0x2C), dmaCmd, dmaLeft,
                       outQ.size(), inQ.size(), rx.size());
}

}  // namespace pelorin::coolemu
