/*
 * Turns an Olympus raw file into an Image. parseORF walks the TIFF root for frame size and strips
 * and goes through Exif into parseMakernote, which supplies black levels, white balance, previews
 * and the coder parameters in x6. decodeORF then lets image() fill in the descriptive fields and
 * decodeFrame() rebuild the samples from codes read through olyBits, and crops the result. Samples
 * are predicted from earlier ones, so a frame can only be decoded from its start, in raster order.
 */
#include "raw/orf.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "base/goarith.h"
#include "raw/adobecoeff.h"

namespace pelorin::raw {

namespace {

constexpr int64_t kMaxSamplesPerByte = 64;
// Bytes that may be requested past the end of the data before it counts as
// truncated.
constexpr int64_t kMaxOverrun = 16;

// Most-significant-first reader of the coded stream with Olympus's 32-bit
// window. Bytes past the end read as 0 and count as overrun; once the
// overrun passes the limit the stream is truncated, and reading stops at
// once rather than after the whole frame (coder parameters from the file
// could otherwise make every sample loop over huge bit counts).
class olyBits {
 public:
  explicit olyBits(std::span<const uint8_t> d) : d_(d) {}
  uint32_t get4() {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v = v << 8 | next();
    return v;
  }
  // The unread bits are the low `valid` bits of window. Anything above them is already consumed,
  // which is why getbits masks its result.
  void add() {
    window = window << 16 | static_cast<uint32_t>(next()) << 8 | next();
    valid += 16;
  }
  uint32_t getbits(int64_t n) {
    if (n <= 0) return 0;
    while (valid < n) add();
    const uint32_t v = base::shr32(window, valid - n) & (n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1);
    valid -= n;
    return v;
  }
  // Leaves the skipped bit at position `valid`, where code() tests it. An empty window is refilled
  // with four bytes, of which 31 bits remain unread.
  void skipBit() {
    if (valid > 0) {
      valid--;
    } else {
      window = get4();
      valid = 31;
    }
  }
  struct value {
    int32_t v, mag;
    uint32_t low0, low3;
  };
  // Reads the sign, a3 low bits, a0 low bits, a run of zero bits closed by a 1, then w bits. With
  // w = 3, a run of 2 and final bits 101 the magnitude is 5 | 2 << 3 = 21; a set sign makes it ~21
  // = -22.
  value code(int64_t w, int64_t a0, int64_t a3, int64_t esc) {
    if (valid == 0) {
      window = get4();
      valid = 32;
    }
    const uint32_t sign = base::shr32(window, valid - 1) & 1;
    valid--;
    const uint32_t low3 = a3 > 0 ? getbits(a3) : 0;
    const uint32_t low0 = a0 > 0 ? getbits(a0) : 0;
    int64_t run = 0;
    for (;;) {
      skipBit();
      if ((base::shr32(window, valid) & 1) != 0) break;
      if (++run == esc) {
        // After esc zeros the run length is read as a plain number of 15 - w bits, and the bit
        // that follows is dropped.
        run = w == 15 ? 0 : getbits(15 - w);
        skipBit();
        break;
      }
    }
    const uint32_t m = w > 0 ? getbits(w) : 0;
    const int32_t mag = static_cast<int32_t>(m | base::shl32(static_cast<uint32_t>(run), w));
    return {sign != 0 ? ~mag : mag, mag, low0, low3};
  }
  int64_t overrun = 0;
  uint32_t window = 0;
  int64_t valid = 0;

 private:
  uint8_t next() {
    if (pos_ < d_.size()) return d_[pos_++];
    if (++overrun > kMaxOverrun) throw ErrTruncated;
    return 0;
  }
  std::span<const uint8_t> d_;
  size_t pos_ = 0;
};

int32_t pow2(int32_t e) { return base::shl32(int32_t{1}, e); }

}  // namespace

// Accepts three note headers. The first two carry their own byte-order mark and count offsets from
// the start of the note, so base turns preview positions into file positions. The third shares the
// file's byte order and offsets, and base stays 0. Any other header leaves the fields at their
// defaults.
void orfFile::parseMakernote(int64_t pos) {
  const int64_t n = static_cast<int64_t>(t.b.size());
  if (pos < 0 || n - pos < 16) return;
  const std::span<const uint8_t> note = t.b.subspan(static_cast<size_t>(pos));
  tiffFile r;
  int64_t ifdOff = 0, base = 0;
  if (std::memcmp(note.data(), "OLYMPUS\0", 8) == 0 || std::memcmp(note.data(), "OM SYS", 6) == 0) {
    const bool om = note[0] == 'O' && note[1] == 'M';
    const size_t mark = om ? 12 : 8;
    r.b = note;
    r.bo = note[mark] == 'M' && note[mark + 1] == 'M' ? base::Endian::Big : base::Endian::Little;
    ifdOff = om ? 16 : 12;
    base = pos;
  } else if (std::memcmp(note.data(), "OLYMP\0", 6) == 0) {
    r = t;
    ifdOff = pos + 8;
  } else {
    return;
  }
  for (const tiffEntry& e : r.ifd(ifdOff)) {
    if (e.tag != 0x2020 && e.tag != 0x2040) continue;
    std::vector<tiffEntry> sub;
    if ((e.typ == 4 || e.typ == 13) && e.data.size() >= 4) {
      sub = r.ifd(r.bo == base::Endian::Big ? base::BE32(e.data, 0) : base::LE32(e.data, 0));
    } else if (e.typ == 7) {
      sub = r.ifd(e.dataOff);
    } else {
      continue;
    }
    if (e.tag == 0x2020) {
      int64_t start = 0, length = 0;
      for (const tiffEntry& s : sub) {
        if (s.tag == 0x0101) start = r.uint(s);
        if (s.tag == 0x0102) length = r.uint(s);
      }
      if (start != 0 && length != 0) previews.emplace_back(start + base, length);
      continue;
    }
    for (const tiffEntry& s : sub) {
      if (s.tag == 0x0100 && s.data.size() >= 4) {
        wb = {static_cast<float>(r.u16(s, 0)) / 256, static_cast<float>(r.u16(s, 1)) / 256};
      } else if (s.tag == 0x0600 && s.data.size() >= 8) {
        for (size_t i = 0; i < 4; i++) black[i] = r.u16(s, i);
      } else if (s.tag == 0x0611) {
        bps = r.uint(s);
      } else if (s.tag >= 0x0640 && s.tag <= 0x0653) {
        // 0x0653 maps to index 19, the last slot. A single tag sets hasCoder; parameters that are
        // absent stay 0.
        x6[s.tag - 0x0640] = static_cast<int32_t>(r.uint(s));
        hasCoder = true;
      }
    }
  }
}

orfFile parseORF(std::span<const uint8_t> b) {
  const auto tf = newTIFF(b);
  if (!tf) throw ErrNotCR3;
  orfFile f;
  f.t = *tf;
  const tiffFile& t = f.t;
  f.meta.parseIFD0(t);
  std::vector<int64_t> strips, counts;
  bool haveStrips = false, haveCounts = false;
  for (const tiffEntry& e : t.root()) {
    switch (e.tag) {
      case 256: f.rawW = t.uint(e); break;
      case 257: f.rawH = t.uint(e); break;
      case 273:
        strips = t.entryInts(e);
        haveStrips = true;
        break;
      case 279:
        counts = t.entryInts(e);
        haveCounts = true;
        break;
      case 34665: {
        const std::vector<tiffEntry> exif = t.ifd(t.uint(e));
        f.meta.parseExifEntries(t, exif);
        for (const tiffEntry& x : exif) {
          if (x.tag == 37500) f.parseMakernote(x.data.empty() ? -1 : x.dataOff);
          if (x.tag == 41730 && x.data.size() >= 8 && t.u16(x, 0) == 2 && t.u16(x, 1) == 2) {
            for (int i = 0; i < 4; i++) f.cfa[i] = "RGB"[std::min<uint8_t>(x.data[4 + i], 2)];
          }
        }
        break;
      }
      default: break;
    }
  }
  if (!haveStrips || !haveCounts || strips.empty() || counts.empty()) throw base::Error("raw: no ORF raw strip");
  f.off = strips[0];
  for (int64_t c : counts) f.size += c;
  const int64_t n = static_cast<int64_t>(b.size());
  if (f.rawW <= 0 || f.rawW > 20000 || f.rawH <= 0 || f.rawH > 20000 || f.off < 0 || f.off + f.size > n ||
      kMaxSamplesPerByte * n < f.rawW * f.rawH) {
    throw base::Errorf("raw: bad ORF size %dx%d", f.rawW, f.rawH);
  }
  // Refuses seven or more samples per coded byte: a 640x480 frame has 307200 samples and needs at
  // least 43886 bytes.
  if (!f.hasCoder || f.rawW * f.rawH >= 7 * f.size) throw ErrORFLayout;
  f.width = f.rawW;
  f.height = f.rawH & ~int64_t{1};
  // These raw widths include columns beyond the picture. Only width and height shrink, since
  // decodeFrame still needs the full rawW and rawH.
  switch (f.rawW) {
    case 4080: f.width = 4056; break;
    case 4100: f.width = 4096; break;
    case 8180:
    case 8200: f.width = 8170; break;
    case 9280:
      f.width = 9274;
      f.height -= 6;
      break;
    case 10400: f.width = 10388; break;
    default: break;
  }
  return f;
}

Image orfFile::image() const {
  Image img;
  img.Make = std::string(base::TrimSpace(meta.make_));
  img.Model = meta.model;
  meta.captureInto(img);
  img.Width = width;
  img.Height = height;
  for (int i = 0; i < 2; i++) {
    for (int j = 0; j < 2; j++) {
      const uint8_t c = cfa[i * 2 + j], other = cfa[i * 2 + (1 - j)];
      img.CFA[i][j] = c;
      // A green sample takes the level of the green that shares its row: for rows RG and GB the
      // positions get black[0] to black[3] in order.
      const int64_t v = c == 'B' ? black[3] : c == 'R' ? black[0] : other == 'R' ? black[1] : black[2];
      img.Black[i * 2 + j] = static_cast<float>(bps == 14 ? 4 * v : v);
    }
  }
  img.White = bps >= 0 && bps < 63 ? static_cast<float>((int64_t{1} << bps) - 1) : 0;
  img.AsShotWB = {1, 1, 1};
  if (wb[0] > 0 && wb[1] > 0) img.AsShotWB = {wb[0], 1, wb[1]};
  if (const adobeCoeff* row = lookupAdobeCoeff(meta.make_, meta.model)) {
    img.ColorMatrix = coeffMatrix(*row);
    if (row->maximum > 0) img.White = static_cast<float>(row->maximum);
    if (row->black > 0) img.Black.fill(static_cast<float>(row->black));
  }
  img.Time = meta.captureTime();
  return img;
}

void orfFile::decodeFrame(std::span<const uint8_t> data, std::span<uint16_t> out) const {
  const int32_t hdr = x6[19];
  if (hdr <= 0 || static_cast<int64_t>(data.size()) < int64_t{hdr} + 2) throw ErrORFLayout;
  // The header is hdr - 1 zero bytes, a 1 and two more zeros. For hdr = 5 that is 0 0 0 0 1 0 0,
  // and the codes start at byte 7.
  for (int32_t i = 0; i < hdr + 2; i++) {
    const uint8_t want = i == hdr - 1 ? 1 : 0;
    if (data[static_cast<size_t>(i)] != want) throw base::Error("raw: bad ORF data header");
  }
  olyBits bits(data.subspan(static_cast<size_t>(hdr) + 2));
  const int64_t W = rawW;
  // State per column, read back two columns to the left, where the same colour lies. Those entries
  // were already written in the current row, so rows need no reset.
  std::vector<int32_t> mag(static_cast<size_t>(W)), R(static_cast<size_t>(W)), H(static_cast<size_t>(W)),
      S(static_cast<size_t>(W));
  const int32_t small = pow2(x6[5]), edge = pow2(x6[1]);
  const int64_t esc = std::max<int32_t>(1, x6[18]);
  for (int64_t r = 0; r < rawH; r++) {
    for (int64_t c = 0; c < W; c++) {
      const size_t k = static_cast<size_t>(c);
      const bool left = c >= 2;
      R[k] = left && mag[k - 2] <= small ? R[k - 2] + 1 : 0;
      int64_t w;
      if (left) {
        const bool longRun = R[k] >= x6[6];
        const int64_t base = longRun ? x6[7] : x6[9], offset = longRun ? x6[8] : x6[16];
        // The width does not drop below base here: with base 3 and offset 4, a table value of 6
        // gives 3 + 2 + 1 = 6, and a value of 2 gives 3 - 1 + 1 = 3.
        w = base + std::max<int64_t>(-1, bitLen[static_cast<uint32_t>(mag[k - 2]) & 0xFFFF] - offset) + 1;
      } else {
        w = x6[9];
      }
      w = std::min<int64_t>(w, x6[17]);
      const olyBits::value v = bits.code(w, x6[0], x6[3], esc);
      mag[k] = v.mag;
      const int32_t hin = left && x6[4] != 15 ? base::sar32(H[k - 2], x6[4]) : 0;
      int32_t g;
      if (x6[3] == 0) {
        g = v.v;
        H[k] = 0;
      } else if (x6[3] == 1) {
        g = static_cast<int32_t>(int64_t{v.low3} + 2 * (int64_t{hin} + v.v));
        H[k] = static_cast<int32_t>(int64_t{hin} + (g >> 1));
      } else {
        // With hin = 1, v.v = 2 and low3 = 3, g is 3 + 4 * 3 = 15 and H becomes 1 + 6 + 3 = 10,
        // which feeds hin two columns on.
        g = static_cast<int32_t>(int64_t{v.low3} + 4 * (int64_t{hin} + v.v));
        H[k] = static_cast<int32_t>(int64_t{hin} + ((g >> 1) & ~1) + (g >> 2));
      }
      const int32_t K = left ? S[k - 2] : x6[2];
      // Samples from out lose their low x6[0] bits to match the scale of S; x6[2] stands in where
      // there is no neighbour.
      const int32_t I = r >= 2 ? base::sar32(out[static_cast<size_t>((r - 2) * W + c)], x6[0]) : x6[2];
      const int32_t L = r >= 2 && left ? base::sar32(out[static_cast<size_t>((r - 2) * W + c - 2)], x6[0]) : x6[2];
      int64_t p;
      // Predicts from above (I), left (K) and above-left (L). With I = 100 and K = 110, L = 120
      // gives 100, L = 90 gives 110, and L = 102 gives 108 if edge is below 8, otherwise the mean,
      // 105.
      if (L >= std::max(I, K)) {
        p = std::min(I, K);
      } else if (L <= std::min(I, K)) {
        p = std::max(I, K);
      } else if (std::abs(int64_t{I} - L) > edge || std::abs(int64_t{K} - L) > edge) {
        p = int64_t{I} + K - L;
      } else {
        p = (int64_t{I} + K) >> 1;
      }
      S[k] = static_cast<int32_t>(g + p);
      out[static_cast<size_t>(r * W + c)] =
          static_cast<uint16_t>(v.low0 + static_cast<uint32_t>(base::shl32(S[k], x6[0])));
    }
  }
  if (bits.overrun > kMaxOverrun) throw ErrTruncated;
}

Image decodeORF(std::span<const uint8_t> b) {
  const orfFile f = parseORF(b);
  Image img = f.image();
  std::vector<uint16_t> raw = newFrame(static_cast<size_t>(f.rawW * f.rawH));
  f.decodeFrame(b.subspan(static_cast<size_t>(f.off), static_cast<size_t>(f.size)), raw);
  // Cropping comes last because the codes run on from row to row, so columns outside the picture
  // must be decoded to reach the next row.
  img.Data = cropFrame(std::move(raw), f.rawW, 0, 0, f.width, f.height);
  return img;
}

}  // namespace pelorin::raw
