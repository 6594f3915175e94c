/*
 * Turns register writes into scan data. A start command latches light and exposure, and the
 * command that ends the exposure builds a corrected line, stores it in board RAM and appends it to
 * a line group. A stop closes the newest group, a release passes the newest closed one to the
 * averaging cell, and flushed cells feed the queue that Next drains. The unlatched registers are
 * read when the line is built, so they must hold that line's values when its exposure ends.
 */
#include "coolemu/asic.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "coolemu/board.h"
#include "coolemu/noise.h"

namespace pelorin::coolemu {

namespace {
constexpr uint32_t kBase = 0x200000;
constexpr uint32_t kTables = 0xA00000;
constexpr uint32_t kPortC = 0xFFFFD7;  // bit 1: analog gain
constexpr uint32_t kPort6 = 0xFFFFCB;  // bit 2: DAC write goes to the channel DAC
}  // namespace

uint32_t ASIC::r24(uint32_t off) const {
  return uint32_t(r[off & 0x1FF]) << 16 | uint32_t(r[(off + 1) & 0x1FF]) << 8 | r[(off + 2) & 0x1FF];
}

uint16_t ASIC::r16(uint32_t off) const { return uint16_t(r[off & 0x1FF] << 8 | r[(off + 1) & 0x1FF]); }

uint8_t ASIC::read(uint32_t a) const {
  const uint32_t off = (a - kBase) & 0x1FF;
  if (off == 0x72) return busy;
  return r[off];
}

void ASIC::write(uint32_t a, uint8_t v) {
  const uint32_t off = (a - kBase) & 0x1FF;
  if (Trace) Trace(User, off, v);
  r[off] = v;
  if (off == 0x70 && v == 0x80) {
    queue.clear();
    cell.clear();
  } else if (off == 0x71) {
    command(v);
  }
}

void ASIC::writeDAC(uint8_t v) {
  const bool ch = b.Chip && (b.Chip->Reg(kPort6) & 0x04);
  (ch ? daCh : daCom) = v;
}

void ASIC::command(uint8_t v) {
  switch (v) {
    case 0xC0:
      // The finished exposure is captured before the latches change, so its line still uses the
      // old LED mask and time, and back-to-back starts need no stop between them.
      if (running) captureBank();
      led = r[0x87];
      exp = r24(0x88);
      running = true;
      return;
    case 0x80:
      if (running) captureBank();
      running = false;
      if (!lines.empty()) lines.back().closed = true;
      return;
    case 0x02:
      // The search runs from the newest group. With two closed groups followed by an open one, it
      // releases the second, discards the first with it and keeps the open one.
      for (size_t i = lines.size(); i-- > 0;) {
        if (!lines[i].closed) continue;
        auto data = std::move(lines[i].data);
        const int64_t pos = lines[i].pos;
        lines.erase(lines.begin(), lines.begin() + ptrdiff_t(i) + 1);
        output(std::move(data), pos);
        return;
      }
      return;
    default:
      return;
  }
}

void ASIC::captureBank() {
  if (r[0x8B] & 0x40) {
    capture(0xB80000 + r24(0x91));
  } else {
    capture(0xB00000 + r24(0x8E));
  }
}

double ASIC::dark() const { return std::max(0.0, (daCom - 101.5) * 15.4 + (daCh - 235) * 0.68); }

double ASIC::sample(int c, double x, double y, double blur) const { return defocus(Scene, User, c, x, y, blur); }

void ASIC::capture(uint32_t dest) {
  // The divisor is at least 1: a span of 3000 with 2 stored gives 1000 pixels, three apart. A span
  // shorter than the step yields no line.
  const size_t step = size_t(r[0x86]) + 1;
  size_t n = r16(0x80) / step;
  if (n == 0) return;
  n = std::min(n, kMaxPixels);
  const int64_t first = r16(0x82);
  const double G = b.Chip && (b.Chip->Reg(kPortC) & 0x02) ? 2.0919 : 1.0;
  const double y = b.scanPos * 0.25;
  const double blur = Blur ? Blur(User) : 0;
  const uint8_t proc = r[0x84];
  const uint32_t Tb = kTables + uint32_t(r[0x94]) * 4096;
  const uint32_t Tg = kTables + uint32_t(r[0x95]) * 4096;
  const uint32_t To = kTables + uint32_t(r[0x96]) * 4096;
  const double dk = dark();

  std::vector<uint8_t> line(2 * n, 0);
  double sum = 0;
  for (size_t i = 0; i < n; i++) {
    const int64_t x = first + int64_t(i * step);
    // Table entries start at pixel 37, and pixels before it share entry 0; pixel 100 uses entry
    // 63, at byte offset 126.
    const uint32_t t = uint32_t(std::max<int64_t>(0, x - 37));
    double S = 0;
    for (int c = 0; c < 4; c++) {
      if (!(led & (0x10 << c))) continue;
      const double V = Scene ? sample(c, double(x), y, blur) : 1.0;
      S += V * exp * 0.0225 * G * prnu(c, x);
    }
    double X = S + dk + 3 * noise(Lines, x);
    // A set bit in proc switches its correction off. Black comes off before the gain, where entry
    // 0 leaves the value alone and 4095 doubles it.
    if (!(proc & 0x80)) X -= int16_t(b.read16(Tb + 2 * t));
    if (!(proc & 0x40)) X = X * (int16_t(b.read16(Tg + 2 * t)) + 4095) / 4095;
    const double rd = std::round(X);
    uint32_t v = rd > 0 ? (rd < 4095 ? uint32_t(rd) : 4095) : 0;  // NaN gives 0
    if (!(proc & 0x20)) v = b.read16(To + 2 * v) & 0x0FFF;
    line[2 * i] = uint8_t(v >> 8);
    line[2 * i + 1] = uint8_t(v);
    sum += v;
  }
  for (size_t k = 0; k < line.size(); k++) b.Write8(dest + uint32_t(k), line[k]);
  if (OnLine) {
    OnLine(User, base::Sprintf("line %d: leds %02x da %d/%d gain %.2f exp %d proc %02x pitch %d n %d mean %.1f dst %06x "
                               "black[100] %d flat[100] %d dark %.0f",
                               Lines, led, daCom, daCh, G, exp, proc, step, n, sum / double(n), dest,
                               int16_t(b.read16(Tb + 200)), int16_t(b.read16(Tg + 200)), dk));
  }
  const uint32_t bank = dest & 0xF80000;
  // A stop or a change of bank starts a new group; otherwise the line joins the last one. Past
  // four groups the oldest is lost.
  if (lines.empty() || lines.back().bank != bank || lines.back().closed) {
    lines.push_back(lineGroup{b.scanPos, bank, {}, false});
    if (lines.size() > 4) lines.erase(lines.begin(), lines.end() - 4);
  }
  auto& data = lines.back().data;
  data.insert(data.end(), line.begin(), line.end());
  Lines++;
}

void ASIC::output(std::vector<uint8_t> block, int64_t pos) {
  // With a pitch of 2, positions 8 to 15 give key 1 and share a cell; position 16 gives key 2 and
  // flushes it.
  const int64_t key = (pos / 4) / std::max<int64_t>(r[0x85], 1);
  if (!cell.empty() && key != cellKey) flushCell();
  cellKey = key;
  for (auto& cp : cell) {
    if (cp.pos == pos) {
      cp.lines.push_back(std::move(block));
      return;
    }
  }
  cell.push_back(cellPos{pos, {}});
  cell.back().lines.push_back(std::move(block));
}

void ASIC::flushCell() {
  size_t m = 0;
  for (auto& cp : cell) m = std::max(m, cp.lines.size());
  // Round k averages the k-th block of each position that has one, so repeated releases at one
  // position stay separate in the output. Words 10 and 13 give (23 + 1) / 2 = 12.
  for (size_t k = 0; k < m; k++) {
    std::vector<const std::vector<uint8_t>*> blocks;
    for (auto& cp : cell) {
      if (k < cp.lines.size()) blocks.push_back(&cp.lines[k]);
    }
    if (blocks.size() == 1) {
      queue.insert(queue.end(), blocks[0]->begin(), blocks[0]->end());
      continue;
    }
    // The output has the first block's length; each word is the rounded
    // mean over the blocks long enough to hold it.
    const size_t len = blocks[0]->size();
    std::vector<uint8_t> avg(len, 0);
    for (size_t o = 0; o + 1 < len; o += 2) {
      uint64_t s = 0, j = 0;
      for (auto* bl : blocks) {
        if (o + 1 >= bl->size()) continue;
        s += uint64_t((*bl)[o]) << 8 | (*bl)[o + 1];
        j++;
      }
      const uint64_t w = (s + j / 2) / j;  // j >= 1: the first block holds o
      avg[o] = uint8_t(w >> 8);
      avg[o + 1] = uint8_t(w);
    }
    queue.insert(queue.end(), avg.begin(), avg.end());
  }
  cell.clear();
}

std::pair<uint8_t, bool> ASIC::Next() {
  // An empty queue forces out the cell still being gathered, so the last cell needs no later
  // release. Reading before a cell's positions are all in splits its average.
  if (queue.empty() && !cell.empty()) flushCell();
  if (queue.empty()) return {0, false};
  const uint8_t v = queue.front();
  queue.pop_front();
  return {v, true};
}

}  // namespace pelorin::coolemu
