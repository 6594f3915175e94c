/*
 * Models the controller as synchronous register accesses: read and write reach the counter, the
 * FIFO and the plain registers, and a write to register 3 runs a command. Start loads a selection
 * into the FIFO, after which commands move bytes between the host buffers, the FIFO and the DMA
 * hook. Results are reported through interrupt, which stays pending until instat is read or
 * command 0x02 resets the chip. Command 0x44 must arm selection again before each Start.
 */
#include "coolemu/fsc.h"

#include "base/error.h"

namespace pelorin::coolemu {

namespace {
// A count of 0 stands for the largest, 2^24.
uint32_t count(uint32_t tc) { return (tc & 0xFFFFFF) == 0 ? 1u << 24 : tc & 0xFFFFFF; }
}  // namespace

uint8_t FSC::read(uint32_t a) {
  const uint32_t r = a & 0x0F;
  switch (r) {
    case 0x0:
      return bank1 ? regs[r] : uint8_t(tc);
    case 0x1:
      return bank1 ? regs[r] : uint8_t(tc >> 8);
    case 0xE:
      return bank1 ? regs[r] : uint8_t(tc >> 16);
    case 0x2: {
      if (fifo.empty()) return 0;
      const uint8_t v = fifo.front();
      fifo.erase(fifo.begin());
      return v;
    }
    case 0x4:
      return stat;
    case 0x5: {
      if (Trace) Trace(User, base::Sprintf("instat read %02x stat %02x seq %d", instat, stat, seq));
      const uint8_t v = instat;
      // Reading acknowledges the interrupt: instat empties, and the mask drops the pending and
      // count bits but keeps the phase, so 0x8A becomes 0x0A. seq keeps its value.
      if (stat & 0x80) {
        instat = 0;
        stat &= 0x0F;
      }
      updateIRQ();
      return v;
    }
    case 0x6:
      return uint8_t(0xC0 | (seq & 7));
    case 0x7:
      // The step sits above a five-bit byte count: seq 2 with 8 bytes queued reads 0x48.
      return bank1 ? regs[r] : uint8_t(seq << 5 | (fifo.size() & 0x1F));
    default:
      return regs[r];
  }
}

void FSC::write(uint32_t a, uint8_t v) {
  const uint32_t r = a & 0x0F;
  switch (r) {
    case 0x0:
    case 0x1:
    case 0xE:
      if (bank1) {
        regs[r] = v;
      } else {
        const int shift = r == 0x0 ? 0 : r == 0x1 ? 8 : 16;
        tc = (tc & ~(0xFFu << shift)) | uint32_t(v) << shift;
      }
      return;
    case 0x2:
      // A byte past the sixteenth is dropped. Start and command add to fifo directly, without this
      // limit.
      if (fifo.size() < kFIFOSize) fifo.push_back(v);
      return;
    case 0x3:
      command(v);
      return;
    case 0xD:
      bank1 = v & 0x08;
      regs[r] = v;
      return;
    default:
      regs[r] = v;
  }
}

void FSC::Start(const std::vector<uint8_t>& c, const std::vector<uint8_t>& dataOut, int initiatorID, int targetID) {
  if (!Ready()) throw base::Error("scsi: target not accepting selection");
  busy = true;
  done = false;
  gotStat = false;
  // A command that ends without a status phase must not report the status
  // of the command before it.
  status = 0;
  cdb = c;
  out = dataOut;
  in.clear();
  msgs.clear();
  enSel = false;
  fifo.clear();
  // One bit per bus ID: initiator 7 and target 0 give 0x81.
  fifo.push_back(uint8_t((1u << (initiatorID & 7)) | (1u << (targetID & 7))));
  fifo.push_back(0x80);  // IDENTIFY, LUN 0
  fifo.insert(fifo.end(), cdb.begin(), cdb.end());
  tc = 0;
  // interrupt keeps the upper five bits of stat, so this 0x08 survives and the selection reads as
  // 0x8A.
  stat = 0x08;
  interrupt(0x02, 2, 2);
}

void FSC::interrupt(uint8_t bits, uint8_t step, uint8_t phase) {
  // Bits add up until instat is read, while seq and the phase show only the latest event.
  instat |= bits;
  seq = step;
  stat = uint8_t((stat & 0xF8) | phase | 0x80);
  if (irq) irq(User, true);
}

void FSC::updateIRQ() {
  if (irq) irq(User, stat & 0x80);
}

void FSC::release() {
  busy = false;
  done = true;
}

std::vector<uint8_t> FSC::takeFIFO() {
  std::vector<uint8_t> f;
  f.swap(fifo);
  return f;
}

// Without DMA the whole FIFO is taken, whatever tc says. With DMA the FIFO is left alone and bytes
// come from the hook until the count is used up or it has none; a tc of 0 allows 2^24 bytes and
// wraps to 0xFFFFFF on the first.
std::vector<uint8_t> FSC::drain(bool dma) {
  if (!dma) return takeFIFO();
  std::vector<uint8_t> got;
  const uint32_t n = count(tc);
  for (uint32_t i = 0; i < n && DMA; i++) {
    auto [b, ok] = DMA(User, true);
    if (!ok) break;
    got.push_back(b);
    tc = (tc - 1) & 0xFFFFFF;
  }
  stat |= 0x10;
  return got;
}

void FSC::receiveData(bool dma) {
  if (!dma) {
    // Each command delivers one byte; once out is empty a 0 is queued, so the firmware still finds
    // a byte to read.
    if (!out.empty()) {
      fifo.push_back(out.front());
      out.erase(out.begin());
    } else {
      note("receive data with no data-out left");
      fifo.push_back(0);
    }
    return;
  }
  const uint32_t n = count(tc);
  for (uint32_t i = 0; i < n && !out.empty() && DMA; i++) {
    if (!DMA(User, false).second) break;
    tc = (tc - 1) & 0xFFFFFF;
  }
  stat |= 0x10;
}

void FSC::command(uint8_t v) {
  if (Trace) Trace(User, base::Sprintf("cmd %02x fifo % x tc %d", v, fifo, tc));
  // Bit 7 asks for DMA and the low seven bits pick the command, so 0xA2 is 0x22 by DMA.
  const bool dma = v & 0x80;
  const auto appendTo = [](std::vector<uint8_t>& to, const std::vector<uint8_t>& from) {
    to.insert(to.end(), from.begin(), from.end());
  };
  // The first byte is the status and the rest are messages. An empty FIFO changes nothing, which
  // keeps a status already sent with 0x21.
  const auto terminate = [&] {
    auto f = takeFIFO();
    if (!f.empty()) {
      status = f[0];
      gotStat = true;
      msgs.insert(msgs.end(), f.begin() + 1, f.end());
    }
  };
  switch (v & 0x7F) {
    case 0x00:
    case 0x04:
      return;
    case 0x01:
      fifo.clear();
      return;
    case 0x02:
      fifo.clear();
      // busy is left as it was, so a reset in the middle of a command does not make the target
      // selectable again.
      instat = seq = stat = 0;
      enSel = false;
      if (irq) irq(User, false);
      return;
    case 0x03:
      busy = false;
      if (!(regs[0x8] & 0x40)) interrupt(0x80, 0, 0);
      return;
    case 0x20:
      appendTo(msgs, drain(dma));
      interrupt(0x08, 0, 7);
      return;
    case 0x21: {
      auto d = drain(dma);
      if (!d.empty()) {
        status = d[0];
        gotStat = true;
      }
      interrupt(0x08, 0, 3);
      return;
    }
    case 0x22:
      appendTo(in, drain(dma));
      interrupt(0x08, 0, 1);
      return;
    case 0x23:
      appendTo(msgs, takeFIFO());
      // Released before the interrupt, because irq calls out at once and must find the command
      // done.
      release();
      interrupt(0x28, 2, 0);
      return;
    case 0x24:
      terminate();
      release();
      interrupt(0x28, 2, 0);
      return;
    case 0x25:
      terminate();
      interrupt(0x08, 2, 7);
      return;
    case 0x27:
      release();
      return;
    case 0x28:
      fifo.push_back(0x08);
      interrupt(0x08, 0, 6);
      return;
    case 0x29:
    case 0x2B:
      // Queues the CDB again for firmware that has emptied the FIFO since the selection.
      appendTo(fifo, cdb);
      interrupt(0x08, 2, 2);
      return;
    case 0x2A:
      receiveData(dma);
      interrupt(0x08, 0, 0);
      return;
    case 0x40:
      fifo.clear();
      interrupt(0x08, 4, 7);
      return;
    case 0x44:
      enSel = true;
      return;
    case 0x45:
      enSel = false;
      interrupt(0x08, 0, 0);
      return;
    default:
      note("unmodelled command %02x", v);
      // interrupt overwrites the phase bits, so the current ones are passed back in to keep them.
      interrupt(0x40, 0, stat & 7);
  }
}

}  // namespace pelorin::coolemu
