#include "raw/cr2.h"

#include <algorithm>

#include "base/format.h"
#include "raw/adobecoeff.h"

namespace pelorin::raw {

namespace {

// Frames larger than this many samples per file byte cannot come from a real
// stream (the shortest Huffman code is one bit per sample); refusing them
// keeps a few-kB file from demanding a huge buffer.
constexpr int64_t kMaxSamplesPerByte = 64;

}  // namespace

cr2File parseCR2(std::span<const uint8_t> b) {
  auto tf = newTIFF(b);
  if (!tf) throw ErrNotCR3;
  cr2File f;
  f.t = *tf;
  const tiffFile& t = f.t;
  const int64_t size = static_cast<int64_t>(b.size());
  f.c.parseIFD0(t);
  for (const tiffEntry& e : t.root()) {
    if (e.tag != 34665) continue;
    const std::vector<tiffEntry> exif = t.ifd(t.uint(e));
    f.c.parseExifEntries(t, exif);
    for (const tiffEntry& m : exif) {
      // Canon makernotes in CR2 use offsets relative to the file.
      if (m.tag == 37500 && !m.data.empty()) f.c.parseCanonMakernoteIFD(t, t.ifd(m.dataOff));
    }
  }

  std::vector<tiffEntry> rawIFD;
  bool haveRaw = false;
  int64_t off = t.u32At(4);
  for (int index = 0; index < 8 && off != 0 && off + 2 <= size; index++) {
    const std::vector<tiffEntry> entries = t.ifd(off);
    int64_t start = 0, length = 0;
    for (const tiffEntry& e : entries) {
      if (e.tag == 273 || e.tag == 513) start = t.uint(e);
      if (e.tag == 279 || e.tag == 514) length = t.uint(e);
    }
    if (start != 0 && length != 0 && start + length <= size) {
      if (index == 3) {
        f.rawOff = start;
        f.rawLen = length;
        rawIFD = entries;
        haveRaw = true;
      } else if (base::ByteReader(b).U8At(start) == 0xFF && start + 1 < size &&
                 base::ByteReader(b).U8At(start + 1) == 0xD8) {
        f.previews.emplace_back(start, length);
      }
    }
    const int64_t listEnd = off + 2 + 12 * static_cast<int64_t>(t.u16At(off));
    if (listEnd + 6 > size) break;
    off = t.u32At(listEnd);
  }
  if (!haveRaw) throw base::Error("raw: no raw image in CR2");

  for (const tiffEntry& e : rawIFD) {
    if (e.tag != 50752) continue;
    std::vector<int64_t> s = t.entryInts(e);
    if (s.size() == 3 && s[0] > 0 && s[1] > 0 && s[2] > 0) f.slices = s;
  }

  f.jpeg = parseLJPEG(b.subspan(static_cast<size_t>(f.rawOff), static_cast<size_t>(f.rawLen)));
  if (f.jpeg.sraw != 0 || f.jpeg.clrs % 2 != 0) throw ErrCanonSRAW;
  int64_t W = static_cast<int64_t>(f.jpeg.clrs) * f.jpeg.wide;
  int64_t H = f.jpeg.high;
  // Some bodies store two raw rows per stream row.
  if (4 * H < W) {
    H *= 2;
    W /= 2;
  }
  if (W < 1 || W > 20000 || H < 1 || H > 20000) throw base::Errorf("raw: bad CR2 size %dx%d", W, H);
  f.c.evenMargins = true;
  f.c.deriveSize(static_cast<int>(W), static_cast<int>(H));
  return f;
}

std::pair<std::array<std::array<uint8_t, 2>, 2>, std::array<std::array<int, 2>, 2>> cr2File::frameCFA() const {
  static constexpr char kLetters[] = "RGBG";
  const int code = c.filters != 0 ? c.filters : 0x94;
  std::array<std::array<uint8_t, 2>, 2> visible{}, raw{};
  for (int r = 0; r < 2; r++) {
    for (int col = 0; col < 2; col++) visible[r][col] = kLetters[(code >> (2 * (2 * r + col))) & 3];
  }
  for (int r = 0; r < 2; r++) {
    for (int col = 0; col < 2; col++) raw[r][col] = visible[(r - c.cfaTop) & 1][(col - c.cfaLeft) & 1];
  }
  std::array<std::array<int, 2>, 2> idx{};
  for (int r = 0; r < 2; r++) {
    for (int col = 0; col < 2; col++) {
      const uint8_t l = raw[r][col];
      idx[r][col] = l == 'R' ? 0 : l == 'B' ? 2 : raw[r][col ^ 1] == 'B' ? 3 : 1;
    }
  }
  return {raw, idx};
}

Image cr2File::image() const {
  Image img;
  img.Width = c.width;
  img.Height = c.height;
  img.Make = "Canon";
  img.Model = c.model;
  img.Lens = c.lens.empty() ? c.mn.lens : c.lens;
  img.ISO = c.iso;
  img.ExposureSec = c.exposure;
  img.FNumber = c.fnumber;
  img.Orientation = clampOrientation(c.orientation);
  img.Time = c.captureTime();
  const auto [raw, idx] = frameCFA();
  for (int i = 0; i < 2; i++) {
    for (int j = 0; j < 2; j++) img.CFA[i][j] = raw[(i + c.topMargin) & 1][(j + c.leftMargin) & 1];
  }
  img.White = static_cast<float>((1 << jpeg.bits) - 1);
  const adobeCoeff* row = lookupAdobeCoeff(c.make_, c.model);
  if (row != nullptr && row->maximum > 0) img.White = static_cast<float>(row->maximum);
  const auto& m = c.mn.camMul;
  img.AsShotWB = {1, 1, 1};
  if (m[0] > 0 && m[1] > 0 && m[2] > 0) img.AsShotWB = {m[0] / m[1], 1, m[2] / m[1]};
  if (row != nullptr) img.ColorMatrix = coeffMatrix(*row);
  return img;
}

void cr2File::decodeFrame(std::span<uint16_t> raw) const {
  const int64_t W = c.rawW, H = c.rawH;
  const int64_t perRow = static_cast<int64_t>(jpeg.wide) * jpeg.clrs;
  // Copies n stream samples to row r from column cc on; what falls outside
  // the frame is dropped.
  auto put = [&](const uint16_t* from, int64_t n, int64_t r, int64_t cc) {
    if (r >= H || cc >= W) return;
    std::copy_n(from, std::min(n, W - cc), raw.data() + r * W + cc);
  };
  if (slices.empty()) {
    // Row by row through the frame.
    jpeg.decode([&](int a, std::span<const uint16_t> samples) {
      int64_t f = a * perRow;
      for (int64_t n = 0; n < perRow;) {
        const int64_t col = f % W;
        const int64_t run = std::min(perRow - n, W - col);
        put(samples.data() + n, run, f / W, col);
        n += run;
        f += run;
      }
    }, jpeg.rowsFor(W * H));
    return;
  }
  // Stream sample f lies in slice min(f / e, s0) (e = H * s1 samples per
  // slice; the last slice, s2 wide, takes everything after s0 slices), row by
  // row inside its slice. Each stream row is copied in runs that stay on one
  // row of one slice.
  const int64_t s0 = slices[0], s1 = slices[1], s2 = slices[2];
  const int64_t e = H * s1;
  jpeg.decode([&](int a, std::span<const uint16_t> samples) {
    int64_t f = a * perRow;
    for (int64_t n = 0; n < perRow;) {
      const int64_t slice = std::min(f / e, s0);
      const int64_t w = slice < s0 ? s1 : s2;
      const int64_t o = f - e * slice;  // offset inside the slice
      const int64_t cl = o % w;
      const int64_t run = std::min(perRow - n, w - cl);
      put(samples.data() + n, run, o / w, cl + slice * s1);
      n += run;
      f += run;
    }
  }, jpeg.rowsFor(s0 * e + H * s2));
}

Image decodeCR2(std::span<const uint8_t> b) {
  cr2File f = parseCR2(b);
  Image img = f.image();
  const int64_t W = f.c.rawW, H = f.c.rawH;
  if (kMaxSamplesPerByte * static_cast<int64_t>(b.size()) < W * H) {
    throw base::Errorf("raw: bad CR2 size %dx%d", W, H);
  }
  std::vector<uint16_t> raw = newFrame(static_cast<size_t>(W * H));
  f.decodeFrame(raw);
  const auto [letters, idx] = f.frameCFA();
  if (auto black = f.c.maskedBlack(raw, idx)) {
    for (int i = 0; i < 2; i++) {
      for (int j = 0; j < 2; j++) {
        img.Black[i * 2 + j] = static_cast<float>((*black)[idx[(i + f.c.topMargin) & 1][(j + f.c.leftMargin) & 1]]);
      }
    }
  }
  img.Data = cropFrame(std::move(raw), W, f.c.leftMargin, f.c.topMargin, img.Width, img.Height);
  return img;
}

}  // namespace pelorin::raw
