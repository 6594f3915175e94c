/*
 * Reads a TIFF-based camera raw file into a cropped mosaic image with its levels and colour data.
 * parseNEF collects the directories and the maker note into one nefFile and checks the geometry;
 * only then does it pick the loader, the visible area and the levels, which depend on the loader
 * and bit depth chosen. decodeNEF fills an Image from that record, runs the one chosen loader over
 * the raw data and crops the frame. Huffman data goes through prediction and a linearisation
 * curve, while the other loaders only unpack bits.
 */
#include "raw/nef.h"

#include <algorithm>
#include <cassert>

#include "base/format.h"
#include "raw/arw.h"
#include "raw/bits.h"

namespace pelorin::raw {

namespace {

constexpr uint32_t kPhotometricCFA = 32803;
// No real layout stores more samples per file byte than this; a frame that
// would need more is refused before its buffer is allocated.
constexpr int64_t kMaxSamplesPerByte = 64;

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII letters change, whatever the locale; every other byte passes through.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The six Nikon trees: counts of code lengths 1..16, then the symbols.
constexpr uint8_t kNikonTree[6][32] = {
    {0, 1, 5, 1, 1, 1, 1, 1, 1, 2, 0, 0, 0, 0, 0, 0, 5, 4, 3, 6, 2, 7, 1, 0, 8, 9, 11, 10, 12, 0, 0, 0},
    {0, 1, 5, 1, 1, 1, 1, 1, 1, 2, 0, 0, 0, 0, 0, 0, 57, 90, 56, 39, 22, 5, 4, 3, 2, 1, 0, 11, 12, 12, 0, 0},
    {0, 1, 4, 2, 3, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 4, 6, 3, 7, 2, 8, 1, 9, 0, 10, 11, 12, 0, 0, 0},
    {0, 1, 4, 3, 1, 1, 1, 1, 1, 2, 0, 0, 0, 0, 0, 0, 5, 6, 4, 7, 8, 3, 9, 2, 1, 0, 10, 11, 12, 13, 14, 0},
    {0, 1, 5, 1, 1, 1, 1, 1, 1, 1, 2, 0, 0, 0, 0, 0, 8, 92, 75, 58, 41, 7, 6, 5, 4, 3, 2, 1, 0, 13, 14, 0},
    {0, 1, 4, 2, 2, 3, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 7, 6, 8, 5, 9, 4, 10, 3, 11, 12, 2, 0, 1, 13, 14, 0},
};

// The difference a Nikon Huffman symbol stands for: len = sym & 15 bits of
// magnitude, of which the low shl = sym >> 4 are not stored; v holds the
// stored len - shl bits.
int32_t nikonDiff(int sym, int32_t v) {
  const int len = sym & 15, shl = (sym >> 4) & 15;
  // The appended 1 bit puts the result in the middle of the range that the dropped low bits span.
  // With len 9, shl 3 and v = 32 this gives (65 << 3) >> 1 = 260.
  int32_t diff = ((2 * v + 1) << shl) >> 1;
  // A clear top bit marks a negative difference. With len 4, shl 0, v = 3 becomes 3 - 15 = -12,
  // while v = 10 stays 10. With len 9, shl 3, v = 0 becomes 4 - 512 = -508.
  if (len > 0 && (diff & (1 << (len - 1))) == 0) diff -= (1 << len) - (shl == 0 ? 1 : 0);
  return diff;
}

// Bits stored after a symbol's code.
int nikonExtra(int sym) {
  const int len = sym & 15, shl = (sym >> 4) & 15;
  return len - shl > 0 ? len - shl : 0;
}

// For the next kNikonFast bits of the stream: code and stored bits together
// when they fit, as (difference << 8) | bits to drop | 0x80; 0 otherwise.
constexpr int kNikonFast = 12;

std::vector<uint32_t> nikonFastTable(const nikonHuffTable& h) {
  // A longer code would make the shift count below negative. The longest code in the six trees has
  // 11 bits.
  assert(h.maxBits <= kNikonFast);
  std::vector<uint32_t> fast(size_t{1} << kNikonFast, 0);
  for (uint32_t x = 0; x < fast.size(); x++) {
    const uint16_t e = h.table[x >> (kNikonFast - h.maxBits)];
    const int k = e >> 8, sym = e & 0xFF, extra = nikonExtra(sym);
    // The stored bits reach past the window, so the entry stays 0 and nikonLoadRaw takes its
    // two-step path.
    if (k + extra > kNikonFast) continue;
    const int32_t v = extra > 0 ? static_cast<int32_t>((x >> (kNikonFast - k - extra)) & ((1u << extra) - 1)) : 0;
    // 0x80 marks the entry as filled, even for a difference of 0; the reader masks it off to get
    // the bit count. In tree 0 the window 00 10110 xxxxx holds a 2-bit code for symbol 5 and v =
    // 22, giving 22 << 8 | 7 | 0x80 = 0x1687.
    fast[x] = static_cast<uint32_t>(nikonDiff(sym, v)) << 8 | static_cast<uint32_t>(k + extra) | 0x80;
  }
  return fast;
}

// A 16-bit value of the linearisation block, 0 where the block is too short.
uint16_t lin16(std::span<const uint8_t> lin, size_t off, base::Endian order) {
  if (off + 2 > lin.size()) return 0;
  return order == base::Endian::Big ? base::BE16(lin, off) : base::LE16(lin, off);
}

}  // namespace

// The scan can't stop at a matching make: a DNG converted from such a file may keep the make, and
// its version tag (50706) sorts after tag 271. That tag rejects the file at once.
bool isNikonTIFF(std::span<const uint8_t> b) {
  const auto t = newTIFF(b);
  if (!t) return false;
  bool nikon = false;
  for (const tiffEntry& e : t->root()) {
    if (e.tag == 271) nikon = upper(t->str(e)).starts_with("NIKON");
    if (e.tag == 50706) return false;
  }
  return nikon;
}

void nefFile::parseMakerNote(std::span<const uint8_t> note) {
  static constexpr uint8_t kMagic[] = {'N', 'i', 'k', 'o', 'n', 0, 2};
  // The magic is followed at offset 10 by a complete TIFF structure of its own, whose header takes
  // 8 bytes, hence the minimum of 18.
  if (note.size() < 18 || !std::equal(std::begin(kMagic), std::end(kMagic), note.begin())) return;
  const auto mt = newTIFF(note.subspan(10));
  if (!mt) return;
  // The note has its own byte order, which may differ from the file's. The linearisation block
  // must be read with this one.
  mnBO = mt->bo;
  for (const tiffEntry& e : mt->root()) {
    switch (e.tag) {
      case 0x0002:
        // parseNEF reads the Exif entries before the note, so this value only fills a gap.
        if (meta.iso == 0) meta.iso = static_cast<int>(mt->u16(e, 1));
        break;
      case 0x000C:
        if (e.typ == 5 && e.count == 4) {
          const std::vector<double> r = mt->entryFloats(e);
          // The two middle values trade places so that camMul runs red, green, blue, green, as
          // image() expects: {2, 1.5, 1, 1} becomes {2, 1, 1.5, 1}.
          if (r.size() == 4) camMul = {r[0], r[2], r[1], r[3]};
        }
        break;
      case 0x003D:
        if (e.data.size() >= 8) {
          // The last two levels are swapped into camMul's order, then split into a common minimum
          // and an excess for each position. Stored values 600, 600, 602, 601 give black = 600 and
          // cblack = {0, 0, 1, 2}.
          const std::array<int64_t, 4> w = {mt->u16(e, 0), mt->u16(e, 1), mt->u16(e, 3), mt->u16(e, 2)};
          const int64_t m = *std::min_element(w.begin(), w.end());
          black = m;
          for (int i = 0; i < 4; i++) cblack[i] = w[i] - m;
        }
        break;
      case 0x008C:
      // Both tags fill the same field, so the later entry in the directory wins.
      case 0x0096: lin = e.data; break;
      case 0x0093: nefComp = mt->u16(e, 0); break;
      default: break;
    }
  }
}

// Mostly tells layouts apart by comparing the byte count S with what n samples would need, so the
// order of the tests matters: the first match in the chain wins, and the model checks at the end
// may override it. The meaning of loadFlags depends on the loader: option bits for packed, a right
// shift for unpacked. Needs an offset inside b, which parseNEF checks first.
void nefFile::pickLoader(std::span<const uint8_t> b) {
  const int64_t n = rawW * rawH, S = size;
  const int64_t fileLen = static_cast<int64_t>(b.size());
  if (nefComp == 13 || nefComp == 14) throw ErrNikonHE;
  // The data itself is checked too, which catches files whose maker note gave no compression
  // value.
  if (fileLen >= offset + 4 && b[offset] == 0xFF && b[offset + 1] == 0x10 && b[offset + 2] == 0xFF &&
      b[offset + 3] == 0x50) {
    throw ErrNikonHE;
  }
  if (compression == 1) {
    // 1.6 bytes per sample: ten 12-bit samples take 15 bytes and a 16th pads them. 81 is 0x51:
    // 24-bit words, swapped sample pairs and the padding byte skipped.
    if (5 * S == 8 * n) {
      loadFlags = 81;
      bps = 12;
    }
    if (bps == 12) {
      load = nefLoader::packed;
    } else if (bps == 14 || bps == 16) {
      load = nefLoader::unpacked;
      loadFlags = 0;
      bigEndian = t.bo == base::Endian::Big;
    } else {
      throw base::Errorf("raw: unsupported %d-bit uncompressed NEF", bps);
    }
  } else if (compression == 34713) {
    if (S == rawH * ((rawW + 9) / 10) * 16) {
      load = nefLoader::packed;
      loadFlags = 1;
    } else if (2 * S == 3 * n) {
      // Exactly 1.5 bytes per sample, so 12 bits each with no padding.
      load = nefLoader::packed;
    } else if (S == 3 * n) {
      throw base::Error("raw: Nikon sRAW (YUV) NEF is not supported");
    } else if (S == 2 * n) {
      load = nefLoader::unpacked;
      // Two bytes per sample with the value in the upper 12 bits; the loader shifts each word
      // right by 4.
      loadFlags = 4;
      bigEndian = true;
    } else if (strips > 1 || S == rawH * ((rawW * 3 / 2 + 15) / 16) * 16) {
      throw base::Error("raw: unsupported NEF layout (striped/padded packed)");
    } else {
      load = nefLoader::huffman;
    }
  } else {
    throw base::Errorf("raw: unsupported NEF compression %d", compression);
  }
  // Rows of 14-bit samples, 7 bytes per four, rounded up to 16 bytes. This runs after the chain so
  // that it can replace the Huffman fallback, and it sets bps because levels() derives white from
  // it.
  if ((model.starts_with("Z") || model == "D6") && S == rawH * ((rawW * 7 / 4 + 15) / 16) * 16) {
    load = nefLoader::packed14;
    bps = 14;
  }
  if (load == nefLoader::packed && loadFlags == 0 && (model.starts_with("D810") || model == "D4S") && 2 * S == 3 * n) {
    // 80 is 0x50: 24-bit words and swapped pairs as above, but no padding bytes.
    loadFlags = 80;
  }
  // Twelve bytes cover the two leading bytes, four 16-bit predictors and the point count in the
  // short form of the block.
  if (load == nefLoader::huffman && lin.size() < 12) throw base::Error("raw: NEF linearization table missing");
}

// Exact names are tested before prefixes, because several longer model names begin with a shorter
// one that has other margins. Nothing is clamped here: a 22-column frame with a 42-column margin
// comes out as -20, which parseNEF refuses. Rows are only cut at the bottom.
nikonVisible nikonVisibleArea(std::string_view m, int64_t rawW, int64_t rawH) {
  auto is = [&](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), m) != names.end();
  };
  if (is({"D1X"})) return {0, rawW - 4, rawH};
  if (is({"D40X", "D60", "D80", "D3000"})) return {0, rawW - 4, rawH - 3};
  if (is({"D3", "D3S", "D700"})) return {2, rawW - 4, rawH};
  if (is({"D3100"})) return {6, rawW - 28, rawH};
  if (is({"D5000", "D90"})) return {0, rawW - 42, rawH};
  if (is({"D5100", "D7000", "COOLPIX A"})) return {0, rawW - 44, rawH};
  if (is({"D3200", "D600", "D610"}) || m.starts_with("D800")) return {0, rawW - 46, rawH};
  if (is({"D4", "Df"})) return {2, rawW - 52, rawH};
  if (is({"D500"})) return {0, rawW, rawH};
  if (m.starts_with("D40") || m.starts_with("D50") || m.starts_with("D70")) return {0, rawW - 1, rawH};
  if (is({"D200"})) return {1, rawW - 4, rawH};
  if (m.starts_with("D2H")) return {6, rawW - 14, rawH};
  if (m.starts_with("D2X")) return {0, rawW == 3264 ? 3232 : rawW - 8, rawH};
  if (m.starts_with("D300")) return {0, rawW - 32, rawH};
  if (m.starts_with("1 ")) return {0, rawW, rawH - 2};
  return {0, rawW, rawH};
}

const cameraRow* lookupNikonEntry(std::string_view model) { return lookupCameraRow(nefCameraTable(), model); }

// A model without a row borrows the matrix of one fixed row, so a matrix is returned for unlisted
// models too. That row must stay in the table, or the assertion fails.
std::array<float, 9> lookupNikonMatrix(std::string_view model) {
  const cameraRow* row = lookupNikonEntry(model);
  if (row == nullptr) row = lookupCameraRow(nefCameraTable(), "D750");
  assert(row != nullptr);
  return cameraRowMatrix(*row);
}

void nefFile::levels() {
  white = bps >= 0 && bps < 63 ? (int64_t{1} << bps) - 1 : -1;
  if (const cameraRow* row = lookupNikonEntry(model)) {
    if (row->maximum > 0) white = row->maximum;
    // A negative table value is a fallback, used with its sign flipped only when the maker note
    // left the average black level at 0.
    if (row->black < 0 && black + (cblack[0] + cblack[1] + cblack[2] + cblack[3]) / 4 == 0) {
      black = -row->black;
      cblack = {0, 0, 0, 0};
    }
  }
  // The black levels are on a 14-bit scale here, so 12-bit samples need them divided by 4: 600
  // becomes 150. This also replaces a white level taken from the table. It relies on pickLoader
  // having settled both load and bps.
  if (bps == 12 && load != nefLoader::unpacked && !model.starts_with("COOLPIX")) {
    white = 4095;
    black /= 4;
    for (int64_t& c : cblack) c /= 4;
  }
}

nefFile parseNEF(std::span<const uint8_t> b) {
  const auto tf = newTIFF(b);
  if (!tf) throw base::Error("raw: not a TIFF file");
  nefFile f;
  f.t = *tf;
  const tiffFile& t = f.t;
  f.mnBO = t.bo;
  const int64_t fileLen = static_cast<int64_t>(b.size());
  f.meta.parseIFD0(t);
  f.model = std::string(base::TrimSpace(f.meta.model));
  // The maker prefix is dropped because the model tables and the tests in pickLoader use the bare
  // name. Upper case serves only the comparison; the model keeps its own spelling.
  if (f.model.size() > 5 && upper(f.model).starts_with("NIKON ")) {
    f.model = std::string(base::TrimSpace(std::string_view(f.model).substr(6)));
  }

  std::vector<int64_t> subIFDs;
  for (const tiffEntry& e : t.root()) {
    if (e.tag == 330) {
      subIFDs = t.entryInts(e);
    } else if (e.tag == 34665) {
      const std::vector<tiffEntry> exif = t.ifd(t.uint(e));
      f.meta.parseExifEntries(t, exif);
      for (const tiffEntry& x : exif) {
        if (x.tag == 37500) f.parseMakerNote(x.data);
      }
    }
  }

  // Previews along the main IFD chain.
  int64_t off = t.u32At(4);
  // The limit of eight directories also ends a chain that links back to itself.
  for (int k = 0; k < 8 && off != 0 && off + 2 <= fileLen; k++) {
    f.previews = appendTIFFPreviews(t, std::move(f.previews), t.ifd(off));
    // The link to the next directory follows a 2-byte count and 12 bytes per entry: ten entries at
    // offset 8 put it at 130.
    const int64_t listEnd = off + 2 + 12 * static_cast<int64_t>(t.u16At(off));
    if (listEnd + 6 > fileLen) break;
    off = t.u32At(listEnd);
  }

  // The raw IFD: the CFA SubIFD with the most pixels, the first on ties.
  std::vector<tiffEntry> rawIFD;
  int64_t best = -1;
  for (size_t k = 0; k < subIFDs.size(); k++) {
    std::vector<tiffEntry> entries = t.ifd(subIFDs[k]);
    // Previews are taken from the first 16 SubIFDs only, but the search for the raw frame goes on
    // through all of them.
    if (k < 16) f.previews = appendTIFFPreviews(t, std::move(f.previews), entries);
    int64_t w = 0, h = 0;
    bool cfa = false;
    for (const tiffEntry& e : entries) {
      if (e.tag == 256) w = t.uint(e);
      if (e.tag == 257) h = t.uint(e);
      if (e.tag == 262 && t.uint(e) == kPhotometricCFA) cfa = true;
    }
    // Since best starts at -1, a CFA directory without dimensions is still chosen; it then fails
    // the size check below instead of being reported as having no CFA.
    if (cfa && w * h > best) {
      best = w * h;
      rawIFD = std::move(entries);
    }
  }
  if (best < 0) throw ErrNoCFA;

  std::vector<int64_t> patternDim;
  std::span<const uint8_t> pattern;
  for (const tiffEntry& e : rawIFD) {
    switch (e.tag) {
      case 256: f.rawW = t.uint(e); break;
      case 257: f.rawH = t.uint(e); break;
      case 258: f.bps = t.uint(e); break;
      case 259: f.compression = t.uint(e); break;
      case 273: {
        const std::vector<int64_t> v = t.entryInts(e);
        f.offset = v.empty() ? 0 : v[0];
        f.strips = static_cast<int64_t>(v.size());
        break;
      }
      case 279:
        // The size adds up all strips, while offset keeps only the first one's start.
        for (int64_t v : t.entryInts(e)) f.size += v;
        break;
      case 33421: patternDim = t.entryInts(e); break;
      case 33422: pattern = e.data; break;
      default: break;
    }
  }
  if (patternDim.size() == 2 && patternDim[0] == 2 && patternDim[1] == 2 && pattern.size() >= 4) {
    // Codes 0, 1 and 2 map to R, G and B, and larger ones count as B: {1, 2, 0, 1} reads as GBRG.
    // A pattern that isn't 2x2 leaves the default in place.
    for (int i = 0; i < 4; i++) f.cfa[i] = "RGB"[std::min<uint8_t>(pattern[i], 2)];
  }
  // These limits keep rawW * rawH at or below 400 million, so the 64-bit size products in
  // pickLoader have ample room.
  if (f.rawW < 22 || f.rawW > 20000 || f.rawH < 22 || f.rawH > 20000 ||
      kMaxSamplesPerByte * fileLen < f.rawW * f.rawH) {
    throw base::Errorf("raw: bad NEF size %dx%d", f.rawW, f.rawH);
  }
  // Must come before pickLoader, which reads b at this offset, and before decodeNEF cuts its span
  // there.
  if (f.offset <= 0 || f.offset >= fileLen) throw ErrTruncated;
  f.pickLoader(b);
  const nikonVisible v = nikonVisibleArea(f.model, f.rawW, f.rawH);
  f.left = v.left;
  f.width = v.width;
  f.height = v.height;
  // A model's fixed margins can exceed a tiny frame: nothing would be visible.
  if (f.width < 1 || f.height < 1) throw base::Errorf("raw: bad NEF size %dx%d", f.rawW, f.rawH);
  f.levels();
  return f;
}

Image nefFile::image() const {
  Image img;
  img.Width = width;
  img.Height = height;
  img.Make = "Nikon";
  img.Model = model;
  meta.captureInto(img);
  img.White = static_cast<float>(white);
  for (int i = 0; i < 2; i++) {
    for (int j = 0; j < 2; j++) {
      // An odd left margin shifts the pattern by one column: RGGB with left = 1 becomes GR over
      // BG. The crop starts at row 0, so rows need no shift.
      const uint8_t c = cfa[i * 2 + (j + left) % 2];
      const uint8_t next = cfa[i * 2 + (j + left + 1) % 2];
      img.CFA[i][j] = c;
      // Red uses cblack[0] and blue cblack[2]. The two greens are told apart by their row
      // neighbour: 3 beside blue, 1 beside red.
      const int idx = c == 'R' ? 0 : c == 'B' ? 2 : next == 'B' ? 3 : 1;
      img.Black[i * 2 + j] = static_cast<float>(black + cblack[idx]);
    }
  }
  img.AsShotWB = {1, 1, 1};
  // Green is scaled to 1. If a multiplier is missing or zero, the neutral balance stays and
  // nothing is divided by zero.
  if (camMul[0] > 0 && camMul[1] > 0 && camMul[2] > 0) {
    img.AsShotWB = {static_cast<float>(camMul[0] / camMul[1]), 1, static_cast<float>(camMul[2] / camMul[1])};
  }
  img.ColorMatrix = lookupNikonMatrix(model);
  img.Time = meta.captureTime();
  return img;
}

// Expands a tree into a direct look-up by the next maxBits bits, each entry holding code length <<
// 8 | symbol. A code of length k owns every index that begins with it, 2^(maxBits - k) in a row.
// In tree 0 (maxBits 10) the 2-bit code for symbol 5 fills entries 0 to 255 with 0x205, and each
// 3-bit code fills the next 128.
nikonHuffTable nikonHuff(int tree) {
  assert(tree >= 0 && tree < 6);
  const uint8_t* src = kNikonTree[tree];
  nikonHuffTable h;
  for (int k = 16; k >= 1; k--) {
    if (src[k - 1] != 0) {
      h.maxBits = k;
      break;
    }
  }
  h.table.assign(size_t{1} << h.maxBits, 0);
  size_t pos = 0;
  int sym = 16;
  for (int k = 1; k <= h.maxBits; k++) {
    for (int c = 0; c < src[k - 1]; c++, sym++) {
      for (size_t r = 0; r < (size_t{1} << (h.maxBits - k)) && pos < h.table.size(); r++) {
        h.table[pos++] = static_cast<uint16_t>(k << 8 | src[sym]);
      }
    }
  }
  return h;
}

// Builds the curve from lin, then decodes each sample as a Huffman-coded difference from the
// previous one of its colour. lin holds two leading bytes that select the variant, then at p four
// starting predictors, the point count c and the points, all in the given byte order.
void nikonLoadRaw(std::span<const uint8_t> src, std::span<uint16_t> dst, int64_t width, int64_t rows, int64_t bps,
                  std::span<const uint8_t> lin, base::Endian order) {
  assert(lin.size() >= 2 && width >= 0 && rows >= 0 && width * rows <= static_cast<int64_t>(dst.size()));
  const uint8_t V = lin[0], W = lin[1];
  const size_t p = V == 0x49 || W == 0x58 ? 2112 : 2;
  uint16_t vpred[2][2] = {{lin16(lin, p, order), lin16(lin, p + 2, order)},
                          {lin16(lin, p + 4, order), lin16(lin, p + 6, order)}};
  const int64_t c = lin.size() >= p + 10 ? lin16(lin, p + 8, order) : 0;
  auto point = [&](int64_t i) { return lin16(lin, p + 10 + 2 * static_cast<size_t>(i), order); };
  // From this row on the data is coded with the next tree; 0 means no change.
  const int64_t split = V == 0x44 && (W == 0x20 || W == 0x40) && lin.size() >= 564 ? lin16(lin, 562, order) : 0;

  // Starts as the identity, so codes that the stored points don't cover pass through unchanged.
  std::vector<uint16_t> curve(65536);
  for (size_t i = 0; i < curve.size(); i++) curve[i] = static_cast<uint16_t>(i);
  int64_t max = bps >= 0 && bps < 15 ? int64_t{1} << bps : 0;
  // The c points are spread evenly over the code range: 14 bits and 257 points give 16384 / 256 =
  // 64.
  int64_t step = c > 1 ? max / (c - 1) : max;
  // The step limits keep the divisor of the interpolation at 1 or more, also after the division by
  // 4.
  if (V == 0x44 && ((W == 0x20 && step > 0) || (W == 0x40 && step > 3))) {
    if (W == 0x40) {
      step /= 4;
      max /= 4;
    }
    for (int64_t i = 0; i < c && step * i < 65536; i++) curve[static_cast<size_t>(step * i)] = point(i);
    // Fills the gaps linearly and in place. Stored points have i % step = 0 and so keep their
    // value, which lets later codes read them. With step 64, code 70 is (curve[64] * 58 +
    // curve[128] * 6) / 64.
    for (int64_t i = 0; i < max; i++) {
      const int64_t lo = i - i % step;
      if (lo + step >= 65536) continue;
      curve[static_cast<size_t>(i)] = static_cast<uint16_t>(
          (curve[static_cast<size_t>(lo)] * (step - i % step) + curve[static_cast<size_t>(lo + step)] * (i % step)) /
          step);
    }
  } else if (V != 0x46 && c <= 16385) {
    for (int64_t i = 0; i < c; i++) curve[static_cast<size_t>(i)] = point(i);
  }

  // Trees 0 to 2 serve 12 bits and 3 to 5 serve 14; the third of each group goes with V = 0x46.
  int tree = (V == 0x46 ? 2 : 0) + (bps == 14 ? 3 : 0);
  nikonHuffTable huff = nikonHuff(tree);
  std::vector<uint32_t> fast = nikonFastTable(huff);
  msbBits bits(src);
  uint16_t hpred[2] = {0, 0};
  for (int64_t r = 0; r < rows; r++) {
    if (split > 0 && split == r && tree + 1 < 6) {
      huff = nikonHuff(++tree);
      fast = nikonFastTable(huff);
    }
    uint16_t* out = dst.data() + r * width;
    for (int64_t x = 0; x < width; x++) {
      int32_t diff;
      const uint32_t f = fast[bits.peek(kNikonFast)];
      if (f != 0) {
        bits.drop(static_cast<int>(f & 0x7F));
        // The arithmetic shift brings back the sign of the difference stored in the upper 24 bits.
        diff = static_cast<int32_t>(f) >> 8;
      } else {
        const uint16_t e = huff.table[bits.peek(huff.maxBits)];
        bits.drop(e >> 8);
        const int extra = nikonExtra(e & 0xFF);
        diff = nikonDiff(e & 0xFF, extra > 0 ? static_cast<int32_t>(bits.get(extra)) : 0);
      }
      if (x < 2) {
        // The first two columns predict from the same column two rows up, the nearest row with the
        // same colours, and restart hpred for this row. Later columns predict from two columns to
        // the left.
        vpred[r & 1][x] = static_cast<uint16_t>(vpred[r & 1][x] + diff);
        hpred[x] = vpred[r & 1][x];
      } else {
        hpred[x & 1] = static_cast<uint16_t>(hpred[x & 1] + diff);
      }
      // Predictors wrap at 16 bits, so a value below zero must be read as signed: 3 - 5 is stored
      // as 65534, read as -2 and clamped to 0. Only the output is clamped; hpred keeps the running
      // value.
      const int32_t h = std::clamp<int32_t>(static_cast<int16_t>(hpred[x & 1]), 0, 16383);
      out[x] = curve[static_cast<size_t>(h)];
    }
  }
}

void nikonPacked(std::span<const uint8_t> src, std::span<uint16_t> dst, int64_t width, int64_t height, int64_t bps,
                 int64_t flags) {
  assert(width >= 0 && height >= 0 && width * height <= static_cast<int64_t>(dst.size()));
  int64_t bwide = width * bps / 8;
  if ((flags & 0x80) != 0 && (bwide & 1) != 0) bwide++;
  // Padding bits at the end of a row. Six 12-bit samples take 9 bytes; flag 0x80 rounds them to 10
  // and leaves 8 bits, which are dropped after the row by lowering spare.
  const int64_t rbits = 8 * bwide - width * bps;
  const int64_t need = height * ((flags & 1) != 0 ? bwide * 16 / 15 : bwide);
  if (static_cast<int64_t>(src.size()) < need) throw ErrTruncated;
  const int word = 8 + static_cast<int>(flags & 0x18);
  const uint64_t mask = bps >= 64 ? ~uint64_t{0} : (uint64_t{1} << bps) - 1;
  uint64_t buf = 0;
  int64_t spare = 0;
  size_t pos = 0;
  for (int64_t y = 0; y < height; y++) {
    for (int64_t x = 0; x < width; x++) {
      for (spare -= bps; spare < 0; spare += word) {
        buf <<= word;
        for (int i = 0; i < word; i += 8, pos++) {
          // Bytes enter a word lowest first, while samples leave it from the top. A last word that
          // reaches past the data is filled up with zeros.
          if (pos < src.size()) buf |= static_cast<uint64_t>(src[pos]) << i;
        }
      }
      // spare stays below the word width (at most 32), so the shift is defined.
      const uint16_t v = static_cast<uint16_t>((buf >> spare) & mask);
      // With 24-bit words the upper 12 bits hold the second sample of a pair, hence the swap. At
      // an odd width the partner of the last column falls outside the row and is dropped.
      const int64_t col = (flags & 0x40) != 0 ? x ^ 1 : x;
      if (col < width) dst[static_cast<size_t>(y * width + col)] = v;
      if ((flags & 1) != 0 && x % 10 == 9 && pos < src.size()) pos++;
    }
    spare -= rbits;
  }
}

void nikonUnpacked(std::span<const uint8_t> src, std::span<uint16_t> dst, bool bigEndian, int shift) {
  // The whole frame must be present, two bytes per sample, before anything is written.
  if (src.size() / 2 < dst.size()) throw ErrTruncated;
  for (size_t i = 0; i < dst.size(); i++) {
    const uint16_t w = bigEndian ? base::BE16(src, 2 * i) : base::LE16(src, 2 * i);
    dst[i] = static_cast<uint16_t>(w >> shift);
  }
}

void nikonPacked14(std::span<const uint8_t> src, std::span<uint16_t> dst, int64_t width, int64_t height) {
  assert(width >= 0 && height >= 0 && width * height <= static_cast<int64_t>(dst.size()));
  // For example, 8 samples take 14 bytes and the row occupies 16.
  const int64_t rowLen = (width * 7 / 4 + 15) / 16 * 16;
  if (static_cast<int64_t>(src.size()) < height * rowLen) throw ErrTruncated;
  for (int64_t y = 0; y < height; y++) {
    const uint8_t* row = src.data() + y * rowLen;
    uint16_t* out = dst.data() + y * width;
    for (int64_t k = 0, j = 0; k < width - 3 && j < rowLen - 6; k += 4, j += 7) {
      const uint8_t* b = row + j;
      // Four samples lie in 7 bytes, lowest bits first. Each line joins 14 bits: 8 + 6, 2 + 8 + 4,
      // 4 + 8 + 2 and 6 + 8.
      out[k] = static_cast<uint16_t>(b[0] | (b[1] & 0x3F) << 8);
      out[k + 1] = static_cast<uint16_t>(b[1] >> 6 | b[2] << 2 | (b[3] & 0x0F) << 10);
      out[k + 2] = static_cast<uint16_t>(b[3] >> 4 | b[4] << 4 | (b[5] & 0x03) << 12);
      out[k + 3] = static_cast<uint16_t>(b[5] >> 2 | b[6] << 6);
    }
  }
}

Image decodeNEF(std::span<const uint8_t> b) {
  const nefFile f = parseNEF(b);
  Image img = f.image();
  const int64_t fileLen = static_cast<int64_t>(b.size());
  std::span<const uint8_t> src = b.subspan(static_cast<size_t>(f.offset));
  // A size that is missing or runs past the file is ignored, and the loader gets everything up to
  // the end.
  if (f.size >= 1 && f.offset + f.size <= fileLen) src = src.first(static_cast<size_t>(f.size));
  std::vector<uint16_t> raw = newFrame(static_cast<size_t>(f.rawW * f.rawH));
  switch (f.load) {
    case nefLoader::huffman:
      // Rows below the visible area are cropped anyway, so they aren't decoded.
      nikonLoadRaw(src, raw, f.rawW, std::min(f.height, f.rawH), f.bps, f.lin, f.mnBO);
      break;
    case nefLoader::packed: nikonPacked(src, raw, f.rawW, f.rawH, f.bps, f.loadFlags); break;
    case nefLoader::unpacked: nikonUnpacked(src, raw, f.bigEndian, static_cast<int>(f.loadFlags)); break;
    case nefLoader::packed14: nikonPacked14(src, raw, f.rawW, f.rawH); break;
  }
  img.Data = cropFrame(std::move(raw), f.rawW, f.left, 0, f.width, f.height);
  return img;
}

}  // namespace pelorin::raw
