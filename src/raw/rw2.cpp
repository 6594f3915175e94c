/*
 * Decodes a Panasonic RW2 file in two stages. parseRW2 reads the root tags into an rw2File and
 * checks sizes, crop, format number and data range, throwing before a frame is allocated.
 * rw2File::image turns those fields into an Image without samples, and decodeRW2 then unpacks the
 * sensor frame with decodeFrame and copies the visible window into Data. decodeFrame makes no
 * checks of its own, so it relies on the offset, size and block count that parseRW2 has accepted.
 * image and decodeRW2 both round odd margins up to even and must stay in step.
 */
#include "raw/rw2.h"

#include <algorithm>

#include "base/format.h"
#include "raw/adobecoeff.h"

namespace pelorin::raw {

namespace {

// Bounds the frame that a file may declare: 30000x30000 samples need at least 14,062,500 bytes of
// file, so a tiny file can't ask for a huge buffer.
constexpr int64_t kMaxSamplesPerByte = 64;

// Raw size -> margins and visible-size adjustments; every matching row applies.
struct rw2Geometry {
  int rawW, rawH, left, top, dw, dh;
};
constexpr rw2Geometry kRW2Geometry[] = {
    {3130, 1743, 4, 0, -6, 0},     {3130, 2055, 4, 0, -6, 0},     {3130, 2319, 4, 0, -6, 0},
    {3170, 2103, 18, 0, -42, 20},  {3170, 2367, 18, 13, -42, -21}, {3177, 2367, 0, 0, -1, 0},
    {3304, 2458, 0, 0, -1, 0},     {3330, 2463, 9, 0, -5, 0},     {3330, 2479, 9, 0, -17, 4},
    {3370, 1899, 15, 0, -44, 20},  {3370, 2235, 15, 0, -44, 20},  {3370, 2511, 15, 10, -44, -21},
    {3690, 2751, 3, 0, -8, -3},    {3710, 2751, 0, 0, -3, 0},     {3724, 2450, 0, 0, 0, -2},
    {3770, 2487, 17, 0, -44, 19},  {3770, 2799, 17, 15, -44, -19}, {3880, 2170, 6, 0, -6, 0},
    {4060, 3018, 0, 0, 0, -2},     {4290, 2391, 3, 0, -8, -1},    {4330, 2439, 17, 15, -44, -19},
    {4508, 2962, 0, 0, -3, -4},    {4508, 3330, 0, 0, -3, -6},    {10480, 7794, 0, 0, -2, 0},
    {11560, 8680, 8, 8, -16, -16},
};

// Pattern bytes of Panasonic's CFA patterns 1..4 (R G/G B, G R/B G, G B/R G, B G/G R).
constexpr uint8_t kRW2Patterns[4] = {0x94, 0x61, 0x49, 0x16};

int64_t linear(int64_t v) { return v == 16383 ? 16319 : v == 4095 ? 4079 : v; }

// Samples in a 16-byte block: 9 x 14 = 126 or 10 x 12 = 120 of its 128 bits. Any depth other than
// 14 is unpacked as 12.
int64_t blockPixels(int64_t bps) { return bps == 14 ? 9 : 10; }

}  // namespace

rw2File parseRW2(std::span<const uint8_t> b) {
  const auto tf = newTIFF(b);
  if (!tf) throw ErrNotCR3;
  rw2File f;
  f.t = *tf;
  const tiffFile& t = f.t;
  f.filters = 1;
  f.meta.parseIFD0(t);
  int64_t pattern = 0;
  double redGain = 0, blueGain = 0;
  for (const tiffEntry& e : t.root()) {
    const int64_t v = t.uint(e);
    switch (e.tag) {
      case 2: f.rawW = v; break;
      case 3: f.rawH = v; break;
      case 5: f.width = v; break;
      case 6: f.height = v; break;
      // Tag 7 adds to the width while tag 5 assigns it, so it counts only when it comes after tag
      // 5.
      case 7: f.width += v; break;
      case 9:
        if (v != 0) pattern = v;
        break;
      case 10: f.bps = std::clamp<int64_t>(v, 8, 16); break;
      case 14: f.linearMax[0] = linear(v); break;
      case 15: f.linearMax[1] = linear(v); break;
      case 16: f.linearMax[2] = linear(v); break;
      case 17:
        if (e.typ == 3 && e.count == 1) redGain = static_cast<double>(v) / 256;
        break;
      case 18:
        if (e.typ == 3 && e.count == 1) blueGain = static_cast<double>(v) / 256;
        break;
      case 23:
        if (e.typ == 3 && f.meta.iso == 0) f.meta.iso = static_cast<int>(v);
        break;
      case 28: f.black[0] = v; break;
      case 29: f.black[1] = v; break;
      case 30: f.black[2] = v; break;
      case 36: f.wb[0] = static_cast<float>(v); break;
      case 37: f.wb[1] = static_cast<float>(v); break;
      case 38: f.wb[2] = static_cast<float>(v); break;
      case 45: f.encoding = v; break;
      case 46:
        if (e.data.size() > 2 && e.data[0] == 0xFF && e.data[1] == 0xD8) {
          f.previews.emplace_back(e.dataOff, static_cast<int64_t>(e.data.size()));
        }
        break;
      case 279:
        f.size = 0;
        for (int64_t s : t.entryInts(e)) f.size += s;
        break;
      case 280: f.off = t.bo == base::Endian::Big ? base::BE32(e.data, 0) : base::LE32(e.data, 0); break;
      case 34665: {
        const int isoBefore = f.meta.iso;
        // Clearing the value first shows whether EXIF supplies an ISO; if it doesn't, the one
        // found earlier, such as tag 23's, comes back.
        f.meta.iso = 0;
        f.meta.parseExifEntries(t, t.ifd(v));
        if (f.meta.iso == 0) f.meta.iso = isoBefore;
        break;
      }
      default: break;
    }
  }
  // The gains step in only when tag 36 gave no positive red level; green is then 1.
  if (f.wb[0] <= 0 && redGain > 0 && blueGain > 0) {
    f.wb = {static_cast<float>(redGain), 1, static_cast<float>(blueGain)};
  }
  if (pattern != 0) f.filters = pattern;
  if (f.rawW < 1 || f.rawW > 30000 || f.rawH < 1 || f.rawH > 30000 ||
      kMaxSamplesPerByte * static_cast<int64_t>(b.size()) < f.rawW * f.rawH) {
    throw base::Errorf("raw: bad RW2 size %dx%d", f.rawW, f.rawH);
  }
  f.height = std::min(f.height + 12, f.rawH);
  for (const rw2Geometry& g : kRW2Geometry) {
    if (g.rawW == f.rawW && g.rawH == f.rawH) {
      f.leftMargin = g.left;
      f.topMargin = g.top;
      f.width += g.dw;
      f.height += g.dh;
    }
  }
  // Until here filters is a number from 1 to 4. An odd left margin flips bit 0 of the index and
  // swaps columns, an odd top margin flips bit 1 and swaps rows: pattern 1 with left 9 and top 0
  // gives index 1, 0x61.
  f.filters = kRW2Patterns[((f.filters - 1) ^ (f.leftMargin & 1) ^ (f.topMargin * 2)) & 3];
  if (f.width <= 0 || f.height <= 0 || f.leftMargin + f.width > f.rawW || f.topMargin + f.height > f.rawH) {
    throw base::Error("raw: bad RW2 crop");
  }
  if (f.encoding != 7) {
    throw base::Errorf("raw: Panasonic RW2 raw format %d is not supported yet (only pixel-shift high-res, format 7)",
                       f.encoding);
  }
  const int64_t px = blockPixels(f.bps);
  // Rows must be whole blocks: 3330 twelve-bit samples are 333 blocks, 5328 bytes a row.
  if (f.rawW % px != 0 || f.size != f.rawH * (f.rawW / px) * 16) throw base::Error("raw: RW2 data size mismatch");
  if (f.off <= 0 || f.off + f.size > static_cast<int64_t>(b.size())) throw ErrTruncated;
  return f;
}

Image rw2File::image() const {
  Image img;
  const int64_t l1 = leftMargin & 1, t1 = topMargin & 1;
  img.Width = width - l1;
  // Only whole groups of 16 rows are decoded, so the height ends there: 2463 raw rows give 2448.
  // An odd top margin costs one more row.
  img.Height = std::min(rawH / 16 * 16 - topMargin - t1, height - t1);
  for (int i = 0; i < 2; i++) {
    for (int j = 0; j < 2; j++) {
      // Two bits per site, index 2*row+column; t1 and l1 step past the dropped row or column. With
      // 0x61 and an odd left margin, CFA[0][0] reads site 1, 'R'.
      const uint8_t c = "RGBG"[(filters >> (2 * (2 * ((i + t1) & 1) + ((j + l1) & 1)))) & 3];
      img.CFA[i][j] = c;
      img.Black[i * 2 + j] = static_cast<float>(c == 'R' ? black[0] : c == 'B' ? black[2] : black[1]);
    }
  }
  img.White = static_cast<float>(*std::max_element(linearMax.begin(), linearMax.end()));
  img.AsShotWB = {1, 1, 1};
  if (wb[0] > 0 && wb[1] > 0 && wb[2] > 0) img.AsShotWB = {wb[0] / wb[1], 1, wb[2] / wb[1]};
  if (const adobeCoeff* row = lookupAdobeCoeff(meta.make_, meta.model)) img.ColorMatrix = coeffMatrix(*row);
  img.Make = std::string(base::TrimSpace(meta.make_));
  img.Model = meta.model;
  meta.captureInto(img);
  img.Time = meta.captureTime();
  return img;
}

void rw2File::decodeFrame(std::span<const uint8_t> b, std::span<uint16_t> raw) const {
  const int64_t px = blockPixels(bps), bits = bps == 14 ? 14 : 12;
  const int64_t rowBytes = rawW / px * 16;
  const uint64_t mask = (uint64_t{1} << bits) - 1;
  for (int64_t y = 0; y < rawH / 16 * 16; y++) {
    for (int64_t k = 0; k < rawW / px; k++) {
      const size_t at = static_cast<size_t>(off + y * rowBytes + 16 * k);
      const uint64_t lo = base::LE64(b, at), hi = base::LE64(b, at + 8);
      for (int64_t j = 0; j < px; j++) {
        // Samples are packed from the lowest bit up. At 14 bits, sample 4 starts at bit 56 and
        // takes 8 bits from lo and 6 from hi, while sample 5 starts at bit 70, in hi alone. The
        // branch for s >= 64 is needed because shifting a 64-bit value by 64 or more is undefined.
        const int64_t s = bits * j;
        uint64_t v;
        if (s >= 64) {
          v = hi >> (s - 64);
        } else if (s + bits <= 64) {
          v = lo >> s;
        } else {
          v = lo >> s | hi << (64 - s);
        }
        raw[static_cast<size_t>(y * rawW + k * px + j)] = static_cast<uint16_t>(v & mask);
      }
    }
  }
}

Image decodeRW2(std::span<const uint8_t> b) {
  const rw2File f = parseRW2(b);
  Image img = f.image();
  std::vector<uint16_t> raw = newFrame(static_cast<size_t>(f.rawW * f.rawH));
  f.decodeFrame(b, raw);
  const int64_t y0 = f.topMargin + (f.topMargin & 1), x0 = f.leftMargin + (f.leftMargin & 1);
  const int64_t w = std::max<int64_t>(0, std::min(img.Width, f.rawW - x0));
  const int64_t h = std::max<int64_t>(0, std::min(img.Height, f.rawH - y0));
  img.Data.assign(static_cast<size_t>(img.Width * std::max<int64_t>(0, img.Height)), 0);
  for (int64_t r = 0; r < h; r++) {
    std::copy_n(raw.begin() + static_cast<ptrdiff_t>((y0 + r) * f.rawW + x0), w,
                img.Data.begin() + static_cast<ptrdiff_t>(r * img.Width));
  }
  return img;
}

}  // namespace pelorin::raw
