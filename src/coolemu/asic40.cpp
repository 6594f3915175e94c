/*
 * Models a scan chip whose captures are started by register writes and finished by polling. An
 * armed capture command sets a busy bit and a finish time; the first status read from then on runs
 * the capture, either raw into capture RAM or as a corrected scan line. Scan lines wait in
 * pending, or in stream on boards with an ISP, and deliverLine bins them into buffer RAM for the
 * DMA paths to USB, the ISP or the link. Transfers that cannot finish keep their state for a later
 * call. A capture uses the register values present when it runs, not when it was commanded.
 */
#include "coolemu/asic40.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "coolemu/board.h"
#include "coolemu/fw1394.h"
#include "coolemu/isp1581.h"
#include "coolemu/noise.h"

namespace pelorin::coolemu {

namespace {

// Round half away from zero (std::round's rule), as the firmware expects.
// Below 2^52 the integer part converts exactly and the fraction v - t is
// exact, so this gives std::round's value without its library call (it is
// called for every sample); larger values and NaN go to std::round.
inline double roundAway(double v) {
  if (std::fabs(v) < 4503599627370496.0) {
    const double t = double(int64_t(v));
    const double f = v - t;
    // Without branches: the rounding direction of noisy samples is random.
    return t + double(f >= 0.5) - double(f <= -0.5);
  }
  return std::round(v);
}

// One digitised sample from its parts: the exposure E, the light, the
// pixel's response pr, the dark level dk and the full scale F.
inline uint16_t digitise(double E, double light, double pr, double F, double dk, double n) {
  // At exposure 1000, light 1, response 1 and full scale 4095 the signal is 35 counts and sigma
  // about 0.6.
  const double signal = E * light * 0.035 * pr * F / 4095;
  // Noise grows with the square root of the signal from a 0.3-count floor.
  const double sigma = std::sqrt(std::max(signal, 0.0)) * 0.05 + 0.3;
  const double v = roundAway(signal + dk + sigma * n);
  if (!(v > 0)) return 0;
  return uint16_t(std::min(v, F));
}

}  // namespace

uint64_t ASIC40::cycles() const { return b.Chip ? b.Chip->CPU.Cycles : 0; }

bool ASIC40::hasISP() const { return b.ISP != nullptr; }

bool ASIC40::hasLink() const { return b.FW != nullptr; }

uint8_t ASIC40::read(uint32_t a) {
  const uint32_t o = (a - kBase) % r.size();
  // The busy bit is cleared after the capture but before the value is returned, so the read that
  // completes a capture already shows it done.
  if (o == 0x02 && (r[2] & 0x20) && cycles() >= capDone) {
    capture();
    r[2] &= uint8_t(~0x20);
  }
  if (Trace) Trace(User, false, o, r[o]);
  return r[o];
}

void ASIC40::write(uint32_t a, uint8_t v) {
  const uint32_t o = (a - kBase) % r.size();
  if (Trace) Trace(User, true, o, v);
  r[o] = v;
  switch (o) {
    case 0x01:
      command(v);
      break;
    case 0xC2:
      // Bit 7 loads the transfer address: bit 0 takes a page, so page 2 gives 0x802000, and bit 1
      // takes the line address. With neither an ISP nor a link, the oldest line is binned there at
      // once, ready for the DMA command that follows.
      if (v & 0x80) {
        if (v & 0x01) {
          dmaAddr = kBuffer + uint32_t(r[0xC6]) * 4096;
        } else if (v & 0x02) {
          dmaAddr = kBuffer + r24(0x147);
          if (!hasISP() && !hasLink()) deliverLine();
        }
      }
      r[2] &= uint8_t(~(0x01 | 0x40));
      break;
    case 0x1C1:
      armed = (v & 0x80) != 0;
      r[2] &= uint8_t(~0x02);
      break;
    default:
      break;
  }
}

void ASIC40::command(uint8_t v) {
  switch (v) {
    case 0x02:
      if (hasLink()) r[2] &= uint8_t(~0x08);
      break;
    case 0x20:
      if (hasLink() && (r[0xC2] & 0x80)) {
        r[2] |= 0x08;  // the link moves the data
      } else if (hasLink() && !b.usb()) {
        // No USB controller could take a board-to-host transfer: nothing
        // moves and no completion bit is set.
        b.note("asic40: board-to-host DMA with no USB controller");
      } else {
        runDMA();
      }
      break;
    case 0x80:
      if (hasLink() && !pending.empty()) storeLine();
      break;
    case 0xC0:
      if (armed) {
        // A second start before the capture has run only moves the finish time, so the two yield
        // one capture.
        r[2] |= 0x20;
        capDone = cycles() + captureCycles;
      }
      break;
    default:
      break;
  }
}

double ASIC40::full() const {
  const uint8_t v = r[0x181];
  // A register value of 13 gives 2^14 - 1 = 16383; values outside 11 to 15 count as 4095.
  if (v >= 11 && v <= 15) return double((1u << (v + 1)) - 1);
  return 4095;
}

uint32_t ASIC40::exposure(int ch) const {
  const uint32_t o = 0x468 + 8 * uint32_t(ch);
  return uint32_t(r[o]) << 24 | r24(o + 1);
}

double ASIC40::scene(int ch, double x, double y, double blur) const {
  if (!Scene) return 1.0;
  return defocus(Scene, User, ch, x, y, blur);
}

double ASIC40::dark(int ch) const {
  const double c = r[0x214 + 8 * ch];
  const double f = r[0x215 + 8 * ch];
  // Coarse 1 and fine 10 form word 266; with a step of -16 and a base of 3000 the level is 10 *
  // -16 + 3000 = 2840.
  if (OffsetWord != 0) {
    const double w = double((r[0x214 + 8 * ch] & 1) * 256 + r[0x215 + 8 * ch]);
    return std::max(0.0, (w - 256) * OffsetWord + OffsetBase);
  }
  const double s = full() / 4095;
  const double step = FineStep > 0 ? FineStep : 0.18 * s;
  // At full scale 4095 and the default step, coarse 140 and fine 30 give 94 - 1.8 = 92.2: raising
  // coarse lifts the level, raising fine lowers it.
  return std::max(0.0, s * ((c - 130) * 9 + 4) - (f - 20) * step);
}

uint16_t ASIC40::sample(int ch, double x, double light, double E) const {
  const int64_t xi = int64_t(x);
  return digitise(E, light, prnu(ch, xi), full(), dark(ch), noise(Lines, int64_t(ch) * 97 + xi));
}

void ASIC40::capture() {
  const uint8_t mode = r[0x1CA];
  if (mode & 0x08) {
    scanLine();
    return;
  }
  pending.clear();
  if (hasISP()) {
    stream.clear();
    streamSig.clear();
  }
  const int ch = (mode >> 4) & 3;
  const int64_t n = std::min<int64_t>(int64_t(r16(0x1C6)) + 1, std::max<int64_t>(CaptureMax, 4096));
  double E = exposure(ch);
  if (ExpScale > 0) E *= ExpScale;
  const int64_t first = r16(0x1C8);
  const double y = b.scanPos * 0.25;
  const double bl = blur();
  const uint32_t dest = kCapture + uint32_t(r[0x14E]) * 1024;
  double sum = 0;
  for (int64_t i = 0; i < n; i++) {
    const double x = double(first + i);
    const double light = (mode & 0x80) ? scene(ch, x, y, bl) : 0;
    const uint16_t v = sample(ch, x, light, E);
    sum += v;
    b.Write8(dest + uint32_t(2 * i), uint8_t(v >> 8));
    b.Write8(dest + uint32_t(2 * i + 1), uint8_t(v));
  }
  Lines++;
  if (OnCapture) {
    OnCapture(User, base::Sprintf("capture %d: ch %d exp %d first %d n %d y %.0f mean %.0f", Lines, ch,
                                  int64_t(E), first, n, y, sum / double(n)));
  }
}

void ASIC40::scanLine() {
  const uint8_t mode = r[0x1CA];
  const int count = std::min((r[0x1C0] & 7) + 1, 4);
  const int64_t n = std::min<int64_t>(int64_t(r16(0x1C6)) + 1, 16384);
  const int64_t first = r16(0x1C8);
  const double y = b.scanPos * 0.25;
  const double bl = blur();
  const int c0 = (mode >> 4) & 3;
  std::vector<int> chans;
  for (int i = 0; i < count; i++) chans.push_back((c0 + i) % 4);
  if (hasISP() && b.Model != "LS-5000" && (mode & 0x01) && chans.size() < 4) chans.push_back(3);
  // Two channels starting at 3 wrap to 3 and 0; sorting makes that 0 and 3, the order in which
  // later steps lay them out.
  std::sort(chans.begin(), chans.end());

  std::vector<std::vector<double>> line;
  for (int c : chans) {
    double E = exposure(c);
    if (ExpScale > 0) E *= ExpScale * ScanGain;
    const double dk = dark(c);
    const double F = full();
    std::vector<double> out(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; i++) {
      const int64_t xi = first + i;
      const double x = double(xi);
      const double pr = prnu(c, xi);
      const uint16_t v = digitise(E, scene(c, x, y, bl), pr, F, dk, noise(Lines, int64_t(c) * 97 + xi));
      // Dark level and response are removed after digitising, so noise and clipping remain in the
      // value. A small response can lift it above full scale, which deliverLine and storeLine
      // clamp.
      out[size_t(i)] = std::max(0.0, double(v) - dk) / pr;
    }
    // Counted per channel, so each channel of a line passes a new Lines value to noise.
    Lines++;
    line.push_back(std::move(out));
  }

  if (hasISP()) {
    std::string key = base::Sprintf("%v %d %d %d %d", chans, first, n, r[0x14C], r[0x14D]);
    // Bytes of different geometry must not mix in the stream, so a change in any part of the key
    // drops the unsent ones.
    if (key != streamSig) {
      streamSig = std::move(key);
      stream.clear();
    }
    // Here pending is a one-line slot: deliverLine takes the front entry, so older ones must go
    // first.
    pending.clear();
    pending.push_back(std::move(line));
    dmaAddr = kBuffer;
    const uint32_t end = deliverLine();
    const size_t bytes = (size_t(end - kBuffer) + kPacket - 1) / kPacket * kPacket;
    // Like pending lines, the stream holds at most 64 lines: later ones are
    // dropped until the controller's DMA takes some.
    if (stream.size() + bytes <= kMaxPending * bytes) {
      const size_t before = stream.size();
      for (uint32_t a = kBuffer; a < end; a++) stream.push_back(b.Read8(a));
      stream.resize(before + bytes, 0);
    }
    flushISP();
  } else if (pending.size() < kMaxPending) {
    pending.push_back(std::move(line));
  }
  if (OnCapture) {
    OnCapture(User, base::Sprintf("scan line %d: channels %v first %d n %d y %.0f", Lines, chans, first, n, y));
  }
}

// With nothing pending the result is dmaAddr itself, which callers see as an empty range. dmaAddr
// does not move, so a following runDMA sends from the start of the line.
uint32_t ASIC40::deliverLine() {
  if (pending.empty()) return dmaAddr;
  auto line = std::move(pending.front());
  pending.erase(pending.begin());
  const uint32_t n14 = uint32_t(r[0x14C] & 0x3F) << 8 | r[0x14D];
  const size_t outN = size_t(std::max<uint32_t>(r16(0x148), n14)) + 1;
  const double F = full();
  uint32_t a = dmaAddr;
  for (const auto& ch : line) {
    const size_t L = ch.size();
    // Ten samples for three outputs give bins of 3 and leave the tenth unused; 4000 samples for
    // 5000 outputs give bins of 1 and zeros past the end.
    const size_t bin = std::max<size_t>(L / outN, 1);
    for (size_t j = 0; j < outN; j++) {
      const size_t lo = j * bin, hi = std::min((j + 1) * bin, L);
      double v = 0;
      if (lo < hi) {
        double sum = 0;
        for (size_t k = lo; k < hi; k++) sum += ch[k];
        v = std::min(roundAway(sum / double(hi - lo)), F);
      }
      const uint16_t w = uint16_t(std::max(v, 0.0));
      b.Write8(a, uint8_t(w >> 8));
      b.Write8(a + 1, uint8_t(w));
      a += 2;
    }
  }
  return a;
}

void ASIC40::storeLine() {
  if (pending.empty()) return;
  const auto& line = pending.back();
  // Channels start 20480 bytes apart, so with page 0 channel 1 lies at 0xC05000.
  const uint32_t base = kCapture + uint32_t(r[0x14E]) * 1024;
  const double F = full();
  for (size_t k = 0; k < line.size(); k++) {
    for (size_t i = 0; i < line[k].size(); i++) {
      const uint16_t w = uint16_t(std::min(F, roundAway(line[k][i])));
      const uint32_t a = base + uint32_t(k * 20480 + 2 * i);
      b.Write8(a, uint8_t(w >> 8));
      b.Write8(a + 1, uint8_t(w));
    }
  }
}

void ASIC40::runDMA() {
  const uint32_t length = uint32_t(r16(0xC4)) + 1;
  const uint8_t ctl = r[0xC2];
  usbPort* port = b.usb();
  if (ctl & 0x01) {
    outLeft = length;
    pullOut();
  } else if (ctl & 0x02) {
    if (hasISP()) {
      // Either flag outlives this call if the controller is not ready, and a later call of
      // sendStaged or flushISP then completes the request.
      if (r[0x142] & 0x20) {
        ispStaged = true;
        sendStaged();
      } else {
        ispSend = true;
        flushISP();
      }
    } else if (port) {
      std::vector<uint8_t> data(length);
      for (uint32_t i = 0; i < length; i++) data[i] = b.Read8(dmaAddr + i);
      // Moving the address on lets a second command, without a new write of 0xC2, continue where
      // this one ended.
      dmaAddr += length;
      port->dmaIn(std::move(data));
      r[2] |= 0x40;
    }
  }
}

void ASIC40::pullOut() {
  usbPort* port = b.usb();
  // The host may deliver in parts: with 4 bytes wanted and 3 present, one stays in outLeft,
  // dmaAddr keeps its place and the done bit waits for a later call.
  if (outLeft <= 0 || !port || !port->dmaOutArmed()) return;
  const auto data = port->dmaOut(size_t(outLeft));
  for (uint8_t v : data) b.Write8(dmaAddr++, v);
  outLeft -= int64_t(data.size());
  if (outLeft <= 0) {
    outLeft = 0;
    r[2] |= 0x01;
  }
}

void ASIC40::sendStaged() {
  ISP1581* isp = b.ISP.get();
  if (!ispStaged || !isp || isp->dmaCmd != 0 || isp->dmaLeft <= 0) return;
  ispStaged = false;
  const uint32_t base = kBuffer + uint32_t(r[0xC7]) * 4096;
  // The count is the firmware's; reads stop at the end of the 24-bit bus.
  const size_t n = std::min<size_t>(size_t(isp->dmaLeft), 0x1000000 - base);
  std::vector<uint8_t> data(n);
  for (size_t i = 0; i < data.size(); i++) data[i] = b.Read8(base + uint32_t(i));
  isp->dmaIn(std::move(data));
  r[2] |= 0x40;
}

void ASIC40::flushISP() {
  ISP1581* isp = b.ISP.get();
  if (!ispSend || !isp || isp->dmaCmd != 0 || stream.empty()) return;
  size_t k = stream.size();
  if (isp->dmaLeft > 0 && size_t(isp->dmaLeft) < stream.size()) k = size_t(isp->dmaLeft);
  std::vector<uint8_t> data(stream.begin(), stream.begin() + long(k));
  stream.erase(stream.begin(), stream.begin() + long(k));
  isp->dmaIn(std::move(data));
  // The request stays open until the transfer has its full count, so further scan lines keep
  // feeding it.
  if (isp->dmaLeft <= 0) {
    ispSend = false;
    r[2] |= 0x40;
  }
}

std::vector<uint8_t> ASIC40::fwSend(uint32_t count) {
  std::vector<uint8_t> out;
  out.reserve(count);
  if ((r[0xC2] & 0x02) && !(r[0x142] & 0x20)) {
    const uint32_t base = kBuffer + r24(0x147);
    while (out.size() < count && !pending.empty()) {
      // Successive lines are binned over one another at the same address. A line cut short by
      // count loses its rest, because deliverLine has already taken it off pending; too few lines
      // give a short result.
      dmaAddr = base;
      const uint32_t end = deliverLine();
      for (uint32_t a = base; a < end && out.size() < count; a++) out.push_back(b.Read8(a));
    }
  } else {
    const uint32_t base = kBuffer + uint32_t(r[0xC7]) * 4096;
    for (uint32_t i = 0; i < count; i++) out.push_back(b.Read8(base + i));
  }
  return out;
}

void ASIC40::fwReceive(const std::vector<uint8_t>& data, uint32_t count) {
  const uint32_t base = kBuffer + uint32_t(r[0xC6]) * 4096;
  // A short packet writes just the bytes it has, and neither dmaAddr nor the status bits change
  // here.
  const size_t k = std::min<size_t>(count, data.size());
  for (size_t i = 0; i < k; i++) b.Write8(base + uint32_t(i), data[i]);
}

}  // namespace pelorin::coolemu
