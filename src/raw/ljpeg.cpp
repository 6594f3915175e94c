/*
 * Decodes lossless JPEG streams row by row. parseLJPEG walks the marker segments, builds the
 * Huffman tables and returns at the scan header with a view of the entropy-coded bytes. decode
 * then takes one difference per sample from a ljpegBits reader, adds it to a prediction from
 * neighbouring samples and hands each finished row to a callback. The bit position lives in a
 * reader local to that call, so decoding leaves the parsed object unchanged. A table has to be
 * built before any difference is read with it.
 */
#include "raw/ljpeg.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/error.h"
#include "base/format.h"
#include "base/goarith.h"
#include "raw/bits.h"
#include "raw/raw.h"

namespace pelorin::raw {

// Assigns canonical codes: those of one length are consecutive, and the next length starts at
// (code + count) * 2. Codes of up to 9 bits fill every lut slot that begins with them; longer ones
// go through mincode, maxcode and valptr. Two codes of length 2 are 00 and 01, filling slots 0-127
// and 128-255, and length 3 then starts at 4 (100).
void ljpegHuff::build(std::span<const uint8_t> counts, std::span<const uint8_t> values) {
  if (counts.size() < 16) throw base::Fault("raw: Huffman table without 16 counts");
  vals.assign(values.begin(), values.end());
  lut.fill(0);
  int32_t code = 0;
  int32_t k = 0;
  for (int L = 1; L <= 16; L++) {
    const int32_t c = counts[L - 1];
    valptr[L] = k;
    mincode[L] = code;
    // The -1 for a length without codes makes the search in diffSlow pass over it, since a peeked
    // code is not negative.
    maxcode[L] = c > 0 ? code + c - 1 : -1;
    if (L <= 9) {
      for (int32_t j = 0; j < c; j++) {
        const int64_t first = static_cast<int64_t>(code + j) << (9 - L);
        const int64_t span = int64_t{1} << (9 - L);
        if (first + span > static_cast<int64_t>(lut.size())) {
          throw base::Fault(base::Sprintf("raw: Huffman codes of length %d overrun the code space", L));
        }
        if (static_cast<size_t>(k + j) >= vals.size()) throw base::Fault("raw: Huffman table values run short");
        const uint16_t entry = static_cast<uint16_t>((L << 8) | vals[k + j]);
        for (int64_t x = first; x < first + span; x++) lut[x] = entry;
      }
    }
    code = (code + c) * 2;
    k += c;
  }
  maxcode[17] = 0x40000000;
  buildFast(counts);
  ok = true;
}

namespace {

// The difference that s extra bits v stand for (T.81 F.2.2.1): values with
// the top bit clear are negative.
int32_t extend(int32_t v, int s) { return (v & (1 << (s - 1))) != 0 ? v : v - (1 << s) + 1; }

}  // namespace

// Folds a code and its extra bits into one lookup. An entry's low byte is the number of bits to
// consume, the next byte the count of extra bits still to read, the upper 16 bits the finished
// difference. A 2-bit code of category 3 followed by 010 gives 5 bits and 2 - 8 + 1 = -5. Zero
// means no shortcut; stored entries differ from it because L is at least 1.
void ljpegHuff::buildFast(std::span<const uint8_t> counts) {
  constexpr int F = kFastBits;
  fast.fill(0);
  int32_t code = 0;
  size_t k = 0;
  for (int L = 1; L <= F; L++) {
    const int32_t c = counts[L - 1];
    for (int32_t j = 0; j < c; j++, k++) {
      const int64_t first = static_cast<int64_t>(code + j) << (F - L);
      const int64_t span = int64_t{1} << (F - L);
      // Codes past the code space or without a value stay with the long
      // path, which reports them as it always has.
      if (first + span > static_cast<int64_t>(fast.size()) || k >= vals.size()) continue;
      const int s = vals[k];
      if (s > 16) continue;
      for (int64_t x = first; x < first + span; x++) {
        uint32_t e;
        if (s == 0 || s == 16) {
          e = static_cast<uint32_t>(L) | static_cast<uint32_t>(s == 0 ? 0 : 0x8000) << 16;
        } else if (L + s <= F) {
          const int32_t v = static_cast<int32_t>((x >> (F - L - s)) & ((1 << s) - 1));
          e = static_cast<uint32_t>(L + s) | static_cast<uint32_t>(static_cast<uint16_t>(extend(v, s))) << 16;
        } else {
          e = static_cast<uint32_t>(L) | static_cast<uint32_t>(s) << 8;
        }
        fast[static_cast<size_t>(x)] = e;
      }
    }
    code = (code + c) * 2;
  }
}

void ljpegBits::refillSlow() {
  // data is a checked view of the entropy-coded bytes; every index below is
  // tested against its size first.
  const size_t size = data.size();
  const uint8_t* d = data.data();
  // buf is left-aligned, so a new byte goes right below the valid bits: with 8 held, it is shifted
  // by 48. The limit of 56 keeps that shift from going negative. pos stays on a marker, where
  // restart can find it.
  while (nbits <= 56) {
    uint8_t byte = 0;
    if (!marker && pos < size) {
      const uint8_t b = d[pos];
      if (b != 0xFF) {
        byte = b;
        pos++;
      } else if (pos + 1 < size && d[pos + 1] == 0x00) {
        byte = 0xFF;
        pos += 2;
      } else {
        marker = true;  // a marker ends the data; zeros follow
      }
    }
    buf |= static_cast<uint64_t>(byte) << (56 - nbits);
    nbits += 8;
  }
}

int32_t ljpegBits::diffSlow(const ljpegHuff& h) {
  int s;
  const uint16_t e = h.lut[peek(9)];
  if (e != 0) {
    consume(e >> 8);
    s = e & 0xFF;
  } else {
    int L = 10;
    int32_t code = 0;
    for (; L <= 16; L++) {
      code = static_cast<int32_t>(peek(L));
      if (h.maxcode[L] >= code) break;
    }
    // No code matches even at 16 bits: the bits are dropped and the difference counts as 0,
    // without a fault.
    if (L > 16) {
      consume(16);
      return 0;
    }
    // Offset within the length plus the index of its first value: mincode 1000, valptr 20 and code
    // 1003 give 23.
    const int64_t at = static_cast<int64_t>(code) - h.mincode[L] + h.valptr[L];
    if (at < 0 || at >= static_cast<int64_t>(h.vals.size())) {
      throw base::Fault(base::Sprintf("raw: Huffman code %d of length %d has no value", code, L));
    }
    consume(L);
    s = h.vals[static_cast<size_t>(at)];
  }
  if (s == 16) return -32768;
  if (s == 0) return 0;
  if (s > 16) throw base::Fault(base::Sprintf("raw: lossless JPEG difference category %d", s));
  if (nbits < s) refill();
  const int32_t v = static_cast<int32_t>(peek(s));
  consume(s);
  return extend(v, s);
}

// Drops the leftover bits of the old interval and continues after the next RST0 to RST7 marker,
// whose number is not checked for sequence. If there is none, pos goes to the last byte and the
// reader soon supplies zeros.
void ljpegBits::restart() {
  buf = 0;
  nbits = 0;
  marker = false;
  base::ByteReader r(data);
  for (size_t j = pos; j + 1 < data.size(); j++) {
    if (r.U8At(j) == 0xFF && r.U8At(j + 1) >= 0xD0 && r.U8At(j + 1) <= 0xD7) {
      pos = j + 2;
      return;
    }
  }
  pos = data.empty() ? 0 : data.size() - 1;
}

// Reads segments after SOI up to the first scan header and returns there; types without a case are
// skipped by their length. Reaching the end without a scan is an error. The result's data is a
// view into b, so those bytes must outlive it.
ljpeg parseLJPEG(std::span<const uint8_t> b) {
  base::ByteReader r(b, base::Endian::Big);
  if (b.size() <= 3 || r.U8At(0) != 0xFF || r.U8At(1) != 0xD8) throw ErrBadLJPEG;
  ljpeg j;
  std::array<std::shared_ptr<const ljpegHuff>, 4> slots;
  size_t pos = 2;
  while (pos + 4 <= b.size()) {
    if (r.U8At(pos) != 0xFF) throw ErrBadLJPEG;
    const uint8_t marker = r.U8At(pos + 1);
    if (marker == 0xFF) {
      pos++;
      continue;
    }
    const size_t L = r.U16At(pos + 2);
    const size_t end = pos + 2 + L;
    if (L < 2 || end > b.size()) throw ErrBadLJPEG;
    switch (marker) {
      case 0xC3: {
        if (L - 2 < 6) throw ErrBadLJPEG;
        j.bits = r.U8At(pos + 4);
        j.high = r.U16At(pos + 5);
        j.wide = r.U16At(pos + 7);
        j.clrs = r.U8At(pos + 9);
        if (j.clrs == 0 || j.clrs > 4 || L - 2 < static_cast<size_t>(3 * j.clrs + 6)) throw ErrBadLJPEG;
        const uint8_t hv = r.U8At(pos + 11);
        // 1x1 sampling gives 0, 2x1 gives 1 and 2x2 gives 3.
        j.sraw = (((hv >> 4) * (hv & 15)) - 1) & 3;
        break;
      }
      case 0xC4: {
        size_t p = pos + 4;
        // One segment may hold several tables, each a slot byte, 16 counts and the values. A later
        // table replaces an earlier one in its slot, and the scan takes what is there when it
        // starts.
        while (p + 17 <= end) {
          const uint8_t slot = r.U8At(p) & 3;
          std::span<const uint8_t> counts = r.BytesAt(p + 1, 16);
          size_t total = 0;
          for (uint8_t c : counts) total += c;
          if (p + 17 + total > end) throw ErrBadLJPEG;
          auto h = std::make_shared<ljpegHuff>();
          h->build(counts, r.BytesAt(p + 17, total));
          slots[slot] = std::move(h);
          p += 17 + total;
        }
        break;
      }
      case 0xDD:
        j.restart = r.U16At(pos + 4);
        break;
      case 0xDA: {
        const size_t ns = r.U8At(pos + 4);
        if (ns != static_cast<size_t>(j.clrs) || L - 2 < 2 * ns + 4) throw ErrBadLJPEG;
        // Components are matched by their order in the scan header, not by id; the high four bits
        // of the selector byte pick the table.
        for (size_t i = 0; i < ns; i++) j.huff[i] = slots[(r.U8At(pos + 6 + 2 * i) >> 4) & 3];
        j.psv = r.U8At(pos + 5 + 2 * ns);
        j.pt = r.U8At(pos + 7 + 2 * ns) & 15;
        for (size_t i = 0; i < ns; i++) {
          if (!j.huff[i] || !j.huff[i]->ok) throw ErrBadLJPEG;
        }
        if (j.high <= 0 || j.wide <= 0 || j.bits < 1 || j.bits > 16) throw ErrBadLJPEG;
        j.data = b.subspan(end);
        return j;
      }
      default:
        break;
    }
    pos = end;
  }
  throw ErrBadLJPEG;
}

namespace {

// The samples of columns 1.. of one line: cur[at] = predictor + difference,
// the predictor chosen by P (0: the left neighbour only, as on the first
// line of an interval; 1..7: T.81 table H.1). Samples are 16-bit, so the
// sums below cannot overflow; the result keeps its low 16 bits.
template <int P>
void predictLine(ljpegBits& br, const std::array<const ljpegHuff*, 4>& huff, int clrs, size_t rowLen,
                 uint16_t* cur, const uint16_t* prev) {
  for (size_t at = static_cast<size_t>(clrs); at < rowLen;) {
    for (int k = 0; k < clrs; k++, at++) {
      const int32_t d = br.diff(*huff[static_cast<size_t>(k)]);
      const int32_t left = cur[at - clrs];
      int32_t pred = left;
      if constexpr (P != 0 && P != 1) {
        const int32_t above = prev[at];
        const int32_t aboveLeft = prev[at - clrs];
        if constexpr (P == 2) pred = above;
        if constexpr (P == 3) pred = aboveLeft;
        if constexpr (P == 4) pred = left + above - aboveLeft;
        if constexpr (P == 5) pred = left + ((above - aboveLeft) >> 1);
        if constexpr (P == 6) pred = above + ((left - aboveLeft) >> 1);
        if constexpr (P == 7) pred = (left + above) >> 1;
      }
      // Unsigned addition wraps, so 65535 plus 1 is stored as 0.
      cur[at] = static_cast<uint16_t>(static_cast<uint32_t>(pred) + static_cast<uint32_t>(d));
    }
  }
}

}  // namespace

void ljpeg::decode(const std::function<void(int, std::span<const uint16_t>)>& onRow) const { decode(onRow, high); }

int64_t ljpeg::rowsFor(int64_t n) const {
  const int64_t perRow = static_cast<int64_t>(wide) * clrs;
  if (perRow < 1 || n < 1) return 0;
  // Rounds up without adding to n first, which could overflow: 450 samples at 200 a row give 2 + 1
  // = 3 rows, capped at high.
  return std::min<int64_t>(high, n / perRow + (n % perRow != 0));
}

// Rows outside 0..high are clamped. The span given to onRow holds its row during the call only,
// since the two row buffers are swapped and overwritten.
void ljpeg::decode(const std::function<void(int, std::span<const uint16_t>)>& onRow, int64_t rows) const {
  const int last = static_cast<int>(std::clamp<int64_t>(rows, 0, high));
  const size_t rowLen = static_cast<size_t>(wide) * static_cast<size_t>(clrs);
  std::vector<uint16_t> prev(rowLen), cur(rowLen);
  std::array<int32_t, 4> first{};
  std::array<const ljpegHuff*, 4> tables{};
  for (int k = 0; k < clrs; k++) tables[static_cast<size_t>(k)] = huff[static_cast<size_t>(k)].get();
  ljpegBits br;
  br.data = data;
  const int64_t interval = restart < 1 ? int64_t{1} << 30 : restart;
  for (int i = 0; i < last; i++) {
    // The first line of the scan and of every restart interval predicts
    // from the left only (T.81 H.1.2.1).
    bool firstLine = i == 0;
    // i * wide is the number of columns before this row: with wide 100 and an interval of 200,
    // rows 2, 4 and so on restart. Row 0 passes too and sets first, but has no RST marker before
    // it.
    if ((static_cast<int64_t>(i) * wide) % interval == 0) {
      first.fill(int32_t{1} << (bits - 1));
      if (i > 0) br.restart();
      firstLine = true;
    }
    // Column 0 predicts from the first column of the line above (or the
    // initial value), kept per component.
    for (int k = 0; k < clrs; k++) {
      const int32_t d = br.diff(*tables[static_cast<size_t>(k)]);
      cur[static_cast<size_t>(k)] = static_cast<uint16_t>(base::AddWrap32(first[k], d));
      first[k] = base::AddWrap32(first[k], d);
    }
    uint16_t* c = cur.data();
    const uint16_t* p = prev.data();
    // Predictor 1 and values outside 2 to 7 use the left neighbour, like the first line.
    switch (firstLine ? 0 : psv) {
      case 2: predictLine<2>(br, tables, clrs, rowLen, c, p); break;
      case 3: predictLine<3>(br, tables, clrs, rowLen, c, p); break;
      case 4: predictLine<4>(br, tables, clrs, rowLen, c, p); break;
      case 5: predictLine<5>(br, tables, clrs, rowLen, c, p); break;
      case 6: predictLine<6>(br, tables, clrs, rowLen, c, p); break;
      case 7: predictLine<7>(br, tables, clrs, rowLen, c, p); break;
      default: predictLine<0>(br, tables, clrs, rowLen, c, p); break;
    }
    onRow(i, cur);
    std::swap(prev, cur);
  }
}

}  // namespace pelorin::raw
