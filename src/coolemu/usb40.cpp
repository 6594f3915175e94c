/*
 * Carries bytes between the firmware's register accesses and the host's packet queues. Written
 * bytes collect in FIFOs until a go bit sends them, while host packets wait in outQ until loadOut
 * can place one in rx. The DMA calls work on the same queues without going through the data ports.
 * Port words must be accessed even byte first, since that access fills the latch the odd one
 * relies on.
 */
#include "coolemu/usb40.h"

#include <algorithm>

#include "base/format.h"
#include "coolemu/asic40.h"

namespace pelorin::coolemu {

uint8_t USB40::take(std::vector<uint8_t>& fifo) {
  if (fifo.empty()) return 0;
  const uint8_t v = fifo.front();
  fifo.erase(fifo.begin());
  return v;
}

uint8_t USB40::read(uint32_t a) {
  const uint32_t o = (a - kBase) & 0xFF;
  uint8_t v = 0;
  if (o == 0x00) {
    v = take(ep0rx);
    rlatch = take(ep0rx);
  } else if (o == 0x04) {
    v = take(rx);
    rlatch = take(rx);
  } else if (o == 0x01 || o == 0x05) {
    v = rlatch;
  } else if (o < 0x30) {
    const uint16_t w = r[o / 2];
    v = (o & 1) ? uint8_t(w) : uint8_t(w >> 8);
  }
  if (Trace) Trace(User, false, o, v);
  return v;
}

void USB40::write(uint32_t a, uint8_t v) {
  const uint32_t o = (a - kBase) & 0xFF;
  if (Trace) Trace(User, true, o, v);
  if (o >= 0x30) return;
  if (o == 0x02 || o == 0x06) {
    wlatch = v;
    return;
  }
  if (o == 0x03) {
    ep0tx.push_back(wlatch);
    ep0tx.push_back(v);
    return;
  }
  if (o == 0x07) {
    auto& dst = Connected ? tx : Descriptor;
    dst.push_back(wlatch);
    dst.push_back(v);
    return;
  }
  uint16_t& w = r[o / 2];
  if (!(o & 1)) {
    w = uint16_t((w & 0x00FF) | v << 8);
    return;
  }
  w = uint16_t((w & 0xFF00) | v);
  // Only the odd byte triggers actions, so a word written high half first is complete by the time
  // go reads it.
  if (o == 0x21) {
    const bool was = Connected;
    Connected = v & 1;
    if (Connected && !was) {
      reg(0x14) |= 0x08;
      outFree = true;
    }
  } else if (o == 0x25) {
    go();
    if ((v & 0x80) && b.ASIC40) b.ASIC40->pullOut();
  }
  if (irq) irq(User, (reg(0x10) & 0x0F) != 0);
}

void USB40::go() {
  uint16_t& g = reg(0x24);
  if (g & 0x08) {
    // The length register caps the packet and tx is then emptied, so surplus bytes are dropped.
    // Length 0 queues an empty packet, which ends a host read.
    const size_t n = std::min<size_t>(reg(0x2E), tx.size());
    inQ.emplace_back(tx.begin(), tx.begin() + long(n));
    tx.clear();
    g &= uint16_t(~0x08);
    reg(0x10) |= 0x40;
  }
  if (g & 0x02) {
    const size_t n = std::min<size_t>(reg(0x2C), ep0tx.size());
    ep0host.insert(ep0host.end(), ep0tx.begin(), ep0tx.begin() + long(n));
    ep0tx.clear();
    g &= uint16_t(~0x02);
    reg(0x10) |= 0x04;
  }
  if (g & 0x04) {
    g &= uint16_t(~0x04);
    outFree = true;
    loadOut();
  }
}

void USB40::loadOut() {
  // One packet is loaded per arming, so a later HostOut cannot overwrite bytes still unread in rx.
  if (!outFree || outQ.empty()) return;
  rx = std::move(outQ.front());
  outQ.pop_front();
  reg(0x1A) = uint16_t(rx.size());
  outFree = false;
  reg(0x10) |= 0x10;
}

std::pair<std::vector<uint8_t>, bool> USB40::HostIn(size_t maximum) { return takeIn(inQ, maximum, kPacket); }

void USB40::HostOut(std::vector<uint8_t> bytes) {
  splitPackets(outQ, bytes, kPacket);
  // While outLeft is above zero the packets stay in outQ for pullOut instead of one being loaded
  // into rx.
  if (b.ASIC40 && b.ASIC40->outLeft > 0) {
    b.ASIC40->pullOut();
  } else {
    loadOut();
  }
}

std::string USB40::String() {
  return base::Sprintf("usb status %04x ep0st %04x go %04x outQ %d inQ %d", reg(0x10), reg(0x14), reg(0x24),
                       outQ.size(), inQ.size());
}

void USB40::dmaIn(std::vector<uint8_t> bytes) {
  splitPackets(inQ, bytes, kPacket);
  reg(0x10) |= 0x40;
}

std::vector<uint8_t> USB40::dmaOut(size_t maximum) {
  bool lastShort = false;
  auto out = takeOut(rx, outQ, maximum, kPacket, &lastShort);
  outFree = false;
  if (lastShort) reg(0x10) |= 0x10;
  return out;
}

}  // namespace pelorin::coolemu
