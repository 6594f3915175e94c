/*
 * Decodes Sony ARW files and DNG files into a cropped frame of sensor samples with its colour
 * data. parseARW reads the TIFF directories into an arwFile and checks size, crop and compression,
 * and image() derives the metadata, black levels, white balance and matrix from it. decodeARW runs
 * both, then fills one full-size frame through the unpacker that suits the compression. The
 * linearisation table, the trimming of dark edges and the crop follow in that order, since each
 * works on the result of the one before.
 */
#include "raw/arw.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include "base/cpu.h"
#include "base/format.h"
#include "base/goarith.h"
#include "base/guard.h"
#include "base/tasks.h"
#include "raw/adobecoeff.h"
#include "raw/bits.h"
#include "raw/ljpeg.h"

namespace pelorin::raw {

namespace {

// See cr2.cpp: no real layout stores more than this many samples per byte.
constexpr int64_t kMaxSamplesPerByte = 64;

constexpr uint32_t kPhotometricCFA = 32803;

// Works on ASCII letters only, independent of the locale.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Sony's tone-curve knots from tag 0x7010: 0, the first four values >> 2
// (12 bits), 4095.
bool sonyKnots(const tiffFile& t, const tiffEntry& e, std::array<int, 6>& knots) {
  const std::vector<int64_t> v = t.entryInts(e);
  // With fewer than four values the knots are left untouched and the caller does not mark the
  // curve as present.
  if (v.size() < 4) return false;
  knots[0] = 0;
  // A stored 8000 becomes the knot 2000. The mask keeps each knot within 0 to 4095.
  for (int i = 0; i < 4; i++) knots[i + 1] = static_cast<int>((v[i] >> 2) & 0xFFF);
  knots[5] = 4095;
  return true;
}

// Goes through SafeInt64 rather than a plain cast, because casting a NaN or an out-of-range double
// to an integer is undefined.
int64_t truncated(double v) { return base::SafeInt64(v); }

// The two Sony rows used for every non-DNG ARW (XYZ -> camera, x 10000).
struct sonyMatrix {
  // Must be in upper case, as it is compared with the upper-cased model.
  const char* prefix;
  std::array<int16_t, 9> m;
};
// The first row is also the fallback for models that match neither prefix.
constexpr std::array<sonyMatrix, 2> kSonyMatrices = {{
    {"ILCE-7RM5", {8200, -2976, -719, -4296, 12053, 2532, -429, 1282, 5774}},
    {"ILCE-7M2", {5271, -712, -347, -6153, 13653, 2763, -1601, 2366, 7242}},
}};

}  // namespace

// "ILCE-7M2" takes the second row, so its first entry is 5271 / 10000 = 0.5271; "ILCE-7M3" matches
// neither and gets the first row.
std::array<float, 9> lookupSonyMatrix(std::string_view model) {
  const std::string m = upper(base::TrimSpace(model));
  const sonyMatrix* row = &kSonyMatrices[0];
  for (const sonyMatrix& s : kSonyMatrices) {
    if (m.starts_with(s.prefix)) {
      row = &s;
      break;
    }
  }
  std::array<float, 9> out{};
  for (int i = 0; i < 9; i++) out[i] = static_cast<float>(row->m[i]) / 10000.0f;
  return out;
}

// Takes the list by value and returns it, so a caller can move its list in and out without
// copying.
Previews appendTIFFPreviews(const tiffFile& t, Previews previews, const std::vector<tiffEntry>& entries) {
  int64_t jpegOff = 0, jpegLen = 0, compression = 0, photometric = 0, stripLen = 0;
  std::vector<int64_t> strips;
  for (const tiffEntry& e : entries) {
    switch (e.tag) {
      case 513: jpegOff = t.uint(e); break;
      case 514: jpegLen = t.uint(e); break;
      case 259: compression = t.uint(e); break;
      case 262: photometric = t.uint(e); break;
      case 273: strips = t.entryInts(e); break;
      case 279: {
        const std::vector<int64_t> v = t.entryInts(e);
        stripLen = v.empty() ? 0 : v[0];
        break;
      }
      default: break;
    }
  }
  // Tags 513 and 514 give a JPEG's offset and length; zero in either means there is none.
  if (jpegOff != 0 && jpegLen != 0) previews.emplace_back(jpegOff, jpegLen);
  // A preview may also be stored as a single JPEG-compressed strip. The photometric test matters
  // because a DNG's raw data can have compression 7 too, and must not be taken for a preview.
  if ((compression == 6 || compression == 7) && photometric != kPhotometricCFA && strips.size() == 1 &&
      strips[0] != 0 && stripLen != 0) {
    previews.emplace_back(strips[0], stripLen);
  }
  return previews;
}

// The order matters: the root directory decides whether this is a DNG, that sets the default
// levels, and the tags of the raw directory then override them. The crop is worked out after all
// tags are read and checked after the frame size is.
arwFile parseARW(std::span<const uint8_t> b) {
  auto tf = newTIFF(b);
  if (!tf) throw ErrNotCR3;
  arwFile f;
  f.t = *tf;
  const tiffFile& t = f.t;
  const int64_t size = static_cast<int64_t>(b.size());
  f.meta.parseIFD0(t);

  const std::vector<tiffEntry> root = t.root();
  std::vector<int64_t> subIFDs;
  std::vector<double> cm1, cm2;
  uint32_t ill1 = 0, ill2 = 0;
  for (const tiffEntry& e : root) {
    switch (e.tag) {
      case 330: subIFDs = t.entryInts(e); break;
      case 34665: f.meta.parseExifEntries(t, t.ifd(t.uint(e))); break;
      case 50706: f.isDNG = true; break;
      case 50708:
        // A fallback for DNGs without a Model text; it needs parseIFD0 to have run already.
        if (f.meta.model.empty()) f.meta.model = t.str(e);
        break;
      case 50721: cm1 = t.entryFloats(e); break;
      case 50722: cm2 = t.entryFloats(e); break;
      case 50778: ill1 = t.uint(e); break;
      case 50779: ill2 = t.uint(e); break;
      case 50728: {
        const std::vector<double> v = t.entryFloats(e);
        if (v.size() == 3) f.neutral = {v[0], v[1], v[2]};
        break;
      }
      default: break;
    }
  }
  // Plain TIFF raws must come from Sony, because the levels, tags and matrices used for them below
  // are Sony's. A DNG is accepted from any maker.
  if (!f.isDNG && upper(base::TrimSpace(f.meta.make_)) != "SONY") {
    throw base::Errorf("raw: unsupported TIFF raw from %q", f.meta.make_);
  }

  // The DNG matrix for daylight: the D65 one (illuminant 21) when there is
  // one, else ColorMatrix1 when it was made for another daylight illuminant.
  constexpr uint32_t kD65 = 21;
  // These are EXIF light source codes: 1 daylight, 4 flash, 20 D55, 22 D75 and 23 D50.
  const bool daylight1 = ill1 == 1 || ill1 == 4 || ill1 == 20 || ill1 == 22 || ill1 == 23;
  // Examples as first and second illuminant: 21 and 17 take ColorMatrix1, 17 and 21 take
  // ColorMatrix2, and 23 with no second takes ColorMatrix1. Where neither is daylight,
  // ColorMatrix2 is used if it has nine values.
  const std::vector<double>* chosen;
  if (ill1 == kD65 && ill2 != kD65) {
    chosen = &cm1;
  } else if (ill1 != kD65 && ill2 != kD65 && cm1.size() == 9 && daylight1) {
    chosen = &cm1;
  } else {
    chosen = cm2.size() == 9 ? &cm2 : &cm1;
  }
  if (chosen->size() == 9) {
    for (int i = 0; i < 9; i++) f.dngMatrix[i] = static_cast<float>((*chosen)[i]);
    f.hasMatrix = true;
  }

  // Previews along the IFD chain.
  int64_t off = t.u32At(4);
  // The limit of eight directories ends a chain that loops back on itself. An offset of 0 marks
  // the end, and two bytes must be there for the entry count.
  for (int n = 0; n < 8 && off != 0 && off + 2 <= size; n++) {
    f.previews = appendTIFFPreviews(t, std::move(f.previews), t.ifd(off));
    // A directory is a 2-byte count, 12 bytes per entry and the offset of the next one. At offset
    // 8 with 10 entries, that link is at 8 + 2 + 120 = 130.
    const int64_t listEnd = off + 2 + 12 * static_cast<int64_t>(t.u16At(off));
    if (listEnd + 6 > size) break;
    off = t.u32At(listEnd);
  }

  // The CFA IFD: the last of the root IFD and the SubIFDs with photometric CFA.
  auto isCFA = [&](const std::vector<tiffEntry>& entries) {
    for (const tiffEntry& e : entries) {
      if (e.tag == 262 && t.uint(e) == kPhotometricCFA) return true;
    }
    return false;
  };
  bool found = false;
  // The root comes first and each later CFA directory replaces it, so that reduced CFA images
  // ahead of the last one are passed over.
  if (isCFA(root)) {
    f.rawIFD = root;
    found = true;
  }
  for (int64_t s : subIFDs) {
    std::vector<tiffEntry> entries = t.ifd(s);
    if (isCFA(entries)) {
      f.rawIFD = std::move(entries);
      found = true;
    }
  }
  if (!found) {
    if (f.isDNG) throw ErrNoCFA;
    throw base::Error("raw: no CFA image in ARW");
  }

  // Defaults for files without level tags; they must be set before the tag loop, which overwrites
  // them. 16383 is the largest 14-bit value.
  if (f.isDNG) {
    f.black = {0, 0, 0, 0};
    f.white = 65535;
  } else {
    f.black = {512, 512, 512, 512};
    f.white = 16383;
  }
  f.cfa = {'R', 'G', 'G', 'B'};
  std::vector<int64_t> patternDim;
  std::span<const uint8_t> pattern;
  std::vector<double> cropOrigin, cropSize;
  for (const tiffEntry& e : f.rawIFD) {
    switch (e.tag) {
      case 256: f.rawW = t.uint(e); break;
      case 257: f.rawH = t.uint(e); break;
      case 258: f.bps = t.uint(e); break;
      case 259: f.compression = t.uint(e); break;
      case 322: f.tileW = t.uint(e); break;
      case 323: f.tileH = t.uint(e); break;
      // Strips (273, 279) and tiles (324, 325) share the same two lists; decodeTiles later tells
      // them apart by the tile size.
      case 273:
      case 324: f.offsets = t.entryInts(e); break;
      case 279:
      case 325: f.counts = t.entryInts(e); break;
      case 0x7010:
        if (sonyKnots(t, e, f.sonyCurve)) f.hasSonyCurve = true;
        break;
      case 0x7310: {
        const std::vector<int64_t> v = t.entryInts(e);
        if (v.size() == 4) f.black = {v[0], v[1], v[2], v[3]};
        break;
      }
      case 0x7313: {
        const std::vector<int64_t> v = t.entryInts(e);
        if (v.size() == 4) f.wb = {v[0], v[1], v[2], v[3]};
        break;
      }
      case 33421: patternDim = t.entryInts(e); break;
      case 33422: pattern = e.data; break;
      case 50712:
        for (int64_t v : t.entryInts(e)) f.linTable.push_back(static_cast<uint16_t>(v));
        break;
      case 50713: {
        const std::vector<int64_t> v = t.entryInts(e);
        if (v.size() == 2) f.blackRep = {v[0], v[1]};
        break;
      }
      case 50714: f.dngBlack = t.entryFloats(e); break;
      case 50717: f.white = t.uint(e); break;
      case 50719: cropOrigin = t.entryFloats(e); break;
      case 50720: cropSize = t.entryFloats(e); break;
      case 50829: {
        const std::vector<int64_t> v = t.entryInts(e);
        // The active area is top, left, bottom, right; its top left corner is what the crop and
        // black pattern are measured from.
        if (v.size() == 4) {
          f.activeY = v[0];
          f.activeX = v[1];
        }
        break;
      }
      default: break;
    }
  }

  // The DNG crop origin is relative to the active area: an origin of 12 in an area starting at
  // column 32 gives column 44 of the frame.
  if (cropOrigin.size() == 2 && cropSize.size() == 2) {
    f.cropX = truncated(cropOrigin[0]) + f.activeX;
    f.cropY = truncated(cropOrigin[1]) + f.activeY;
    f.cropW = truncated(cropSize[0]);
    f.cropH = truncated(cropSize[1]);
    f.hasCrop = true;
  } else if (f.isDNG) {
    // Sets just the origin; a crop without a size is extended to the frame's edge further down.
    f.cropX = f.activeX;
    f.cropY = f.activeY;
  }
  // Pattern codes are 0 for red, 1 for green and 2 for blue; other codes count as green. Patterns
  // that are not 2x2 leave the RGGB default.
  if (patternDim.size() == 2 && patternDim[0] == 2 && patternDim[1] == 2 && pattern.size() >= 4) {
    for (int k = 0; k < 4; k++) f.cfa[k] = pattern[k] == 0 ? 'R' : pattern[k] == 2 ? 'B' : 'G';
  }
  // This must come before the crop is clamped, since std::clamp needs an upper bound of at least
  // 0. The limit also keeps rawW * rawH within 400 million samples.
  if (f.rawW < 1 || f.rawW > 20000 || f.rawH < 1 || f.rawH > 20000) {
    throw base::Errorf("raw: bad ARW size %dx%d", f.rawW, f.rawH);
  }
  // A crop that is empty or leaves the frame keeps its clamped origin and runs to the right and
  // bottom edges. In a 6048-wide frame, origin 12 with width 6048 becomes width 6036.
  if (f.cropW <= 0 || f.cropH <= 0 || f.cropX < 0 || f.cropY < 0 || f.cropX + f.cropW > f.rawW ||
      f.cropY + f.cropH > f.rawH) {
    f.cropX = std::clamp<int64_t>(f.cropX, 0, f.rawW - 1);
    f.cropY = std::clamp<int64_t>(f.cropY, 0, f.rawH - 1);
    f.cropW = f.rawW - f.cropX;
    f.cropH = f.rawH - f.cropY;
  }
  switch (f.compression) {
    case 32767:
      // A curve in the raw directory takes precedence; the root directory is searched when that
      // has none.
      if (!f.hasSonyCurve) {
        for (const tiffEntry& e : root) {
          if (e.tag == 0x7010 && sonyKnots(t, e, f.sonyCurve)) f.hasSonyCurve = true;
        }
      }
      break;
    case 1:
    case 7:
      break;
    case 34892:
      throw base::Error("raw: lossy DNG is not supported");
    default:
      throw base::Errorf("raw: unsupported ARW compression %d", f.compression);
  }
  return f;
}

// Works from the parsed tags alone, so it can run before the samples are decoded. Its width and
// height are the crop's and may still shrink in trimJunk.
Image arwFile::image() const {
  Image img;
  img.Width = cropW;
  img.Height = cropH;
  img.Model = meta.model;
  meta.captureInto(img);
  // A lens name made up of dashes and blanks stands for no lens and is emptied.
  if (img.Lens.find_first_not_of("- ") == std::string::npos) img.Lens.clear();
  img.White = static_cast<float>(white);
  img.Time = meta.captureTime();
  for (int i = 0; i < 2; i++) {
    // The colour pattern is shifted to the crop's corner: RGGB with an odd cropX and an even cropY
    // becomes GRBG.
    for (int j = 0; j < 2; j++) img.CFA[i][j] = cfa[((i + cropY) & 1) * 2 + ((j + cropX) & 1)];
  }
  img.AsShotWB = {1, 1, 1};
  if (isDNG) {
    // The 2x2 black pattern starts at the active area and not at the frame, hence the subtraction.
    // The & 1 gives the right parity for a negative difference too.
    if (dngBlack.size() >= 4 && blackRep[0] == 2 && blackRep[1] == 2) {
      for (int i = 0; i < 2; i++) {
        for (int j = 0; j < 2; j++) {
          img.Black[i * 2 + j] =
              static_cast<float>(dngBlack[((i + cropY - activeY) & 1) * 2 + ((j + cropX - activeX) & 1)]);
        }
      }
    } else if (!dngBlack.empty()) {
      // Other repeat sizes are not spread out; the first value serves all four positions.
      img.Black.fill(static_cast<float>(dngBlack[0]));
    }
    // The neutral is the camera's response to white, so the gains are its inverse relative to
    // green: {0.5, 1, 0.8} gives {2, 1, 1.25}. The test avoids division by zero and leaves gains
    // of 1.
    if (neutral[0] > 0 && neutral[1] > 0 && neutral[2] > 0) {
      img.AsShotWB = {static_cast<float>(neutral[1] / neutral[0]), 1, static_cast<float>(neutral[1] / neutral[2])};
    }
    // A row in the built-in table takes precedence over the matrix carried in the DNG.
    const adobeCoeff* row = lookupAdobeCoeff(meta.make_, meta.model);
    if (row != nullptr && row->matrix[0] != 0) {
      img.ColorMatrix = coeffMatrix(*row);
    } else if (hasMatrix) {
      img.ColorMatrix = dngMatrix;
    }
    img.Make = std::string(base::TrimSpace(meta.make_));
    if (img.Make.empty()) img.Make = "Sony";
  } else {
    img.Make = "Sony";
    bool greenSeen = false;
    // The tag's levels are in the order R, G, G, B, whatever the crop's phase. The first green met
    // in reading order takes black[1] and the second black[2], so a GRBG crop gets levels 1, 0, 3,
    // 2.
    for (int k = 0; k < 4; k++) {
      const uint8_t letter = img.CFA[k / 2][k % 2];
      int64_t v;
      if (letter == 'R') {
        v = black[0];
      } else if (letter == 'B') {
        v = black[3];
      } else {
        v = greenSeen ? black[2] : black[1];
        greenSeen = true;
      }
      img.Black[k] = static_cast<float>(v);
    }
    // The balance is also stored as R, G, G, B; {2048, 1024, 1024, 1536} gives gains of {2, 1,
    // 1.5}.
    if (wb[0] > 0 && wb[1] > 0 && wb[3] > 0) {
      img.AsShotWB = {static_cast<float>(wb[0]) / static_cast<float>(wb[1]), 1,
                      static_cast<float>(wb[3]) / static_cast<float>(wb[1])};
    }
    img.ColorMatrix = lookupSonyMatrix(meta.model);
  }
  return img;
}

// Expects as many counts as offsets and 8 to 16 bits per sample; decodeARW checks both before
// calling.
void arwFile::unpackBits(std::span<const uint8_t> b, std::span<uint16_t> raw) const {
  const base::ByteReader r(b);
  const int64_t size = static_cast<int64_t>(b.size());
  // Rounded up to whole bytes: 5 samples of 12 bits are 60 bits and take 8 bytes.
  const int64_t rowBytes = (rawW * bps + 7) / 8;
  int64_t rows = 0;
  for (size_t i = 0; i < offsets.size(); i++) {
    const int64_t off = offsets[i], cnt = counts[i];
    if (off < 0 || off + cnt > size) throw ErrTruncated;
    // The row counter runs on across strips. A strip adds whole rows only, and a partial row at
    // its end is skipped.
    for (int64_t p = off; p + rowBytes <= off + cnt && rows < rawH; p += rowBytes, rows++) {
      // Samples most significant bit first; each row starts on a byte.
      const std::span<const uint8_t> row = r.BytesAt(static_cast<size_t>(p), static_cast<size_t>(rowBytes));
      uint64_t acc = 0;
      int have = 0;
      size_t at = 0;
      uint16_t* out = raw.data() + rows * rawW;
      for (int64_t x = 0; x < rawW; x++) {
        while (have < bps) {
          acc = (acc << 8) | row[at++];
          have += 8;
        }
        // With 12-bit samples the bytes AB CD EF give ABC, with four bits kept back, and then DEF.
        // Older bits stay in the accumulator, so the mask is needed.
        have -= static_cast<int>(bps);
        out[x] = static_cast<uint16_t>((acc >> have) & ((uint64_t{1} << bps) - 1));
      }
    }
  }
  // Strips that hold fewer rows than the frame count as a truncated file.
  if (rows < rawH) throw ErrTruncated;
}

// Expects one byte per sample, so row y starts at byte y * rawW; the caller passes exactly rawW *
// rawH bytes.
void arwFile::decodeARW2(std::span<const uint8_t> data, std::span<uint16_t> raw) const {
  // Tone curve: slope doubles at each knot.
  std::vector<uint16_t> curve(65536);
  // Without a Sony curve the table is the identity. Lookups use twice the 11-bit level, so the
  // highest index is 2 * 2047 = 4094, inside the range covered by the knots.
  for (size_t v = 0; v < curve.size(); v++) curve[v] = static_cast<uint16_t>(v);
  if (hasSonyCurve) {
    // With knots at 0, 1000 and 2000, the first segment reaches 1000 in steps of 1 and the second
    // reaches 3000 in steps of 2. A segment whose end is not above its start adds nothing.
    for (int s = 0; s < 5; s++) {
      for (int64_t v = sonyCurve[s] + 1; v <= sonyCurve[s + 1] && v < 65536; v++) {
        curve[v] = static_cast<uint16_t>(curve[v - 1] + (1 << s));
      }
    }
  }
  const base::ByteReader r(data, base::Endian::Little);
  // Rows are independent: bands of rows run as parallel tasks, each writing
  // only its own rows of raw.
  auto decodeRow = [&](int64_t y) {
    // One checked read per row; the block loop stays inside it.
    const std::span<const uint8_t> row = r.BytesAt(static_cast<size_t>(y * rawW), static_cast<size_t>(rawW));
    uint16_t* out = raw.data() + y * rawW;
    int64_t c = 0;
    for (int64_t blk = 0; c < rawW - 30 && blk + 16 <= rawW; blk += 16) {
      // Block header: 11-bit maximum and minimum, 4-bit positions of each;
      // then 7-bit fields from bit 30 on, least significant bit first.
      // blk + 16 <= rawW: the block's 16 bytes lie inside the row.
      const uint8_t* b = row.data() + blk;
      const uint64_t lo = loadLE64(b), hi = loadLE64(b + 8);
      const uint32_t h = static_cast<uint32_t>(lo);
      const int32_t mx = h & 0x7FF, mn = (h >> 11) & 0x7FF;
      const int imax = (h >> 22) & 0xF, imin = (h >> 26) & 0xF;
      // Picks the smallest shift at which a 7-bit field spans the block's range. A range of 300
      // needs shift 2, as 128 and 256 are too small and 512 is enough; a shift of 4 covers the
      // largest range, 2047.
      int sh = 0;
      while (sh < 4 && mx - mn >= (128 << sh)) sh++;
      std::array<int32_t, 16> pix{};
      if (imax != imin) {
        // Fourteen fields at bits 30 + 7k, all inside the block's 128 bits:
        // fields 0-8 in bits 30-92, fields 9-13 in bits 93-127.
        const uint64_t f0 = lo >> 30 | hi << 34, f1 = hi >> 29;
        std::array<int32_t, 16> v{};  // v[14], v[15] only fill the two header slots
        auto level = [&](uint64_t field) {
          // The cap keeps the sum of minimum and scaled field within 11 bits, and with it the
          // curve index within bounds.
          return std::min<int32_t>((static_cast<int32_t>(field & 0x7F) << sh) + mn, 2047);
        };
#pragma GCC unroll 16
        for (int k = 0; k < 9; k++) v[k] = level(f0 >> (7 * k));
#pragma GCC unroll 16
        for (int k = 0; k < 5; k++) v[9 + k] = level(f1 >> (7 * k));
        // Position i takes field i less the header slots before it; the two
        // header slots are then set.
#pragma GCC unroll 16
        for (int i = 0; i < 16; i++) pix[i] = v[i - (i > imax) - (i > imin)];
        // With the maximum at position 3 and the minimum at 7, positions 0-2 take v[0]-v[2], 4-6
        // take v[3]-v[5] and 8-15 take v[6]-v[13].
        pix[imax] = mx;
        pix[imin] = mn;
      } else {
        // With a single header slot fifteen fields are needed, ending at bit 30 + 15 * 7 = 135,
        // past the block's 128.
        int bit = 30;
        for (int i = 0; i < 16; i++) {
          if (i == imax) {
            pix[i] = mx;
          } else {
            const int64_t at = blk + bit / 8;
            // Equal indices leave one more 7-bit field than the block holds;
            // it reads the next block's first byte, or 0 past the row.
            uint32_t v = at < rawW ? row[static_cast<size_t>(at)] : 0;
            if (at + 1 < rawW) v |= static_cast<uint32_t>(row[static_cast<size_t>(at + 1)]) << 8;
            pix[i] = std::min<int32_t>((static_cast<int32_t>((v >> (bit % 8)) & 0x7F) << sh) + mn, 2047);
            bit += 7;
          }
        }
      }
      // c < rawW - 30 on entry: all 16 columns c, c + 2, ..., c + 30 exist.
#pragma GCC unroll 16
      for (int i = 0; i < 16; i++) out[c + 2 * i] = curve[static_cast<size_t>(pix[i]) * 2];
      c += 32;
      // A block fills every second column, so two blocks make up 32 columns. After the even block
      // c goes 0, 32, 1, and after the odd one 1, 33, 32, where the next pair begins.
      c -= (c & 1) ? 1 : 31;
    }
  };
  constexpr int64_t kBand = 32;
  // The task count is rounded up: 4024 rows make 126 bands, and the last one ends at rawH.
  base::RunTasks(static_cast<size_t>((rawH + kBand - 1) / kBand), base::ProcessorCount(), [&](size_t t) {
    const int64_t y0 = static_cast<int64_t>(t) * kBand;
    for (int64_t y = y0; y < std::min(rawH, y0 + kBand); y++) decodeRow(y);
  });
}

// Decodes lossless JPEG tiles in parallel straight into the shared frame. The tasks need no lock
// for the samples because their rectangles do not overlap.
void arwFile::decodeTiles(std::span<const uint8_t> b, std::span<uint16_t> raw) const {
  if (offsets.empty() || counts.size() < offsets.size()) throw base::Error("raw: ARW tile table missing");
  int64_t tw = tileW, th = tileH;
  // Without a tile size the strips are treated as tiles of full width, with the rows divided
  // evenly and rounded up: 4000 rows in 3 strips give 1334 each.
  if (tw <= 0 || th <= 0) {
    tw = rawW;
    th = (rawH + static_cast<int64_t>(offsets.size()) - 1) / static_cast<int64_t>(offsets.size());
  }
  // Counts the partly filled last column as well: a width of 6048 with 512-wide tiles needs 12.
  const int64_t across = (rawW + tw - 1) / tw;
  const int64_t size = static_cast<int64_t>(b.size());

  // Every tile is tried; of several damaged ones the lowest-numbered tile's
  // error is reported, so the message does not depend on timing.
  std::mutex mu;
  std::optional<base::Error> firstErr;
  size_t firstTile = 0;
  auto record = [&](size_t k, const base::Error& e) {
    std::lock_guard<std::mutex> lock(mu);
    // Tasks finish in any order, so the lower tile number decides, not the time of arrival.
    if (!firstErr || k < firstTile) firstErr = e, firstTile = k;
  };
  auto decodeTile = [&](int64_t k) {
    const int64_t off = offsets[k], cnt = counts[k];
    if (off < 0 || cnt < 1 || off + cnt > size) throw ErrTruncated;
    // Tiles are numbered row by row: with 12 across, tile 13 is the second one in the second row.
    const int64_t ty = (k / across) * th, tx = (k % across) * tw;
    const ljpeg j = parseLJPEG(b.subspan(static_cast<size_t>(off), static_cast<size_t>(cnt)));
    auto put = [&](int64_t y, int64_t x, uint16_t v) {
      // Only inside this tile's own rectangle, so tasks never share samples.
      if (y < rawH && x < rawW && y < ty + th && x < tx + tw) raw[static_cast<size_t>(y * rawW + x)] = v;
    };
    // Tile rows that land in the frame; stream rows past them are not decoded.
    const int64_t tileRows = std::max<int64_t>(0, std::min(th, rawH - ty));
    // Here one stream row covers two mosaic rows, so half of tileRows, rounded up, is decoded.
    if (j.clrs == 4) {
      // Each stream sample of four components is a 2x2 block of the mosaic.
      j.decode([&](int a, std::span<const uint16_t> s) {
        const int64_t y = ty + 2 * static_cast<int64_t>(a);
        for (int64_t i = 0; i < j.wide; i++) {
          const int64_t x = tx + 2 * i;
          // Blocks that do not fit wholly inside the frame are dropped.
          if (y + 1 >= rawH || x + 1 >= rawW) continue;
          put(y, x, s[4 * i]);
          put(y, x + 1, s[4 * i + 1]);
          put(y + 1, x, s[4 * i + 2]);
          put(y + 1, x + 1, s[4 * i + 3]);
        }
      }, (tileRows + 1) / 2);
    } else {
      // Stream samples fill the tile row by row, min(tw, rawW) to a row;
      // each stream row is copied in runs that stay on one tile row, clipped
      // to the tile's own rectangle and the frame.
      const int64_t wrap = std::min(tw, rawW);
      const int64_t yEnd = std::min(rawH, ty + th), xEnd = std::min(rawW, tx + tw);
      // The position in the tile carries over from one stream row to the next, because their
      // lengths may differ: a stream row of 1024 samples fills two rows of a 512-wide tile.
      int64_t py = 0, px = 0;
      j.decode([&](int, std::span<const uint16_t> s) {
        const int64_t len = static_cast<int64_t>(s.size());
        for (int64_t n = 0; n < len;) {
          const int64_t run = std::min(len - n, wrap - px);
          const int64_t y = ty + py, x = tx + px;
          if (y < yEnd && x < xEnd) {
            // Just the visible part is copied, but the whole run is counted below, so the samples
            // after it stay in place.
            std::copy_n(s.data() + n, std::min(run, xEnd - x), raw.data() + y * rawW + x);
          }
          n += run;
          px += run;
          if (px == wrap) {
            px = 0;
            py++;
          }
        }
      }, j.rowsFor(tileRows * wrap));
    }
  };

  base::RunTasks(offsets.size(), base::ProcessorCount(), [&](size_t k) {
    // Errors are caught inside the task and stored, so one damaged tile does not keep the others
    // from being tried.
    try {
      base::guard([&] { decodeTile(static_cast<int64_t>(k)); }, kDamagedFile);
    } catch (const base::Error& e) {
      record(k, e);
    }
  });
  // Read without the lock, which relies on RunTasks returning after its tasks have ended.
  if (firstErr) throw *firstErr;
}

// Drops near-black columns from the right edge, then rows from the bottom, at most 64 of each and
// not below a size of 64. With black 512 and white 16383 the threshold is about 575.
std::pair<int64_t, int64_t> arwFile::trimJunk(std::span<const uint16_t> raw, const Image& img) const {
  const float threshold = img.Black[0] + 0.004f * (img.White - img.Black[0]);
  int64_t w = img.Width, h = img.Height;
  auto at = [&](int64_t y, int64_t x) -> double {
    // Turns crop coordinates into an index in the full frame, so this must run before the frame is
    // cropped.
    const int64_t i = (cropY + y) * rawW + cropX + x;
    if (i < 0 || i >= static_cast<int64_t>(raw.size())) throw base::Fault("raw: trim outside the frame");
    return raw[static_cast<size_t>(i)];
  };
  for (int step = 0; step < 64 && w > 64; step++) {
    double sum = 0;
    int64_t n = 0;
    // Every fourth sample is enough for the average of the edge column.
    for (int64_t y = 0; y < h; y += 4, n++) sum += at(y, w - 1);
    // Written as a negated "less than" so that a NaN average or threshold also ends the trimming.
    if (n == 0 || !(sum / static_cast<double>(n) < threshold)) break;
    w--;
  }
  for (int step = 0; step < 64 && h > 64; step++) {
    double sum = 0;
    int64_t n = 0;
    // Uses the width already trimmed, so the dropped columns do not pull the row's average down.
    for (int64_t x = 0; x < w; x += 4, n++) sum += at(h - 1, x);
    if (n == 0 || !(sum / static_cast<double>(n) < threshold)) break;
    h--;
  }
  return {w, h};
}

Image decodeARW(std::span<const uint8_t> b) {
  arwFile f = parseARW(b);
  Image img = f.image();
  const base::ByteReader r(b, f.t.bo);
  const int64_t size = static_cast<int64_t>(b.size());
  const int64_t n = f.rawW * f.rawH;
  // Checked before the frame is allocated, so a tiny file cannot ask for a huge one: 24 million
  // samples need at least 375,000 bytes.
  if (kMaxSamplesPerByte * size < n) throw base::Errorf("raw: bad ARW size %dx%d", f.rawW, f.rawH);
  std::vector<uint16_t> raw = newFrame(static_cast<size_t>(n));

  // 16-bit samples in the file's byte order from consecutive strips.
  auto fill16 = [&](int64_t off, int64_t bytes, int64_t& filled) {
    if (off < 0 || off + bytes > size) throw ErrTruncated;
    // Stops at the end of the frame and ignores an odd last byte. The caller's counter lets the
    // next strip carry on where this one ended.
    for (int64_t k = 0; k + 1 < bytes && filled < n; k += 2) {
      raw[static_cast<size_t>(filled++)] = r.U16At(static_cast<size_t>(off + k));
    }
  };
  int64_t total = 0;
  for (int64_t c : f.counts) total += c;
  switch (f.compression) {
    case 1: {
      if (f.offsets.empty() || f.counts.size() < f.offsets.size()) throw base::Error("raw: no strip table");
      int64_t stripTotal = 0;
      for (size_t i = 0; i < f.offsets.size(); i++) stripTotal += f.counts[i];
      // Less than two bytes per sample means packed bits. At 14 bits, 1000 samples take 1750
      // bytes: below 2000, and just enough for the test that follows.
      if (stripTotal < 2 * n) {
        if (f.bps < 8 || f.bps > 16 || stripTotal * 8 < n * f.bps) {
          throw base::Errorf("raw: unsupported uncompressed raw layout (%d-bit, %d bytes for %d samples)", f.bps,
                             stripTotal, n);
        }
        f.unpackBits(b, raw);
      } else {
        int64_t filled = 0;
        for (size_t i = 0; i < f.offsets.size(); i++) fill16(f.offsets[i], f.counts[i], filled);
      }
      break;
    }
    case 7:
      f.decodeTiles(b, raw);
      break;
    case 32767: {
      if (f.offsets.size() != 1) {
        throw base::Errorf("raw: Sony compressed ARW with %d strips", static_cast<int64_t>(f.offsets.size()));
      }
      const int64_t off = f.offsets[0];
      // The strip's size tells the two layouts apart: one byte per sample is the block-compressed
      // form, and two bytes are plain 16-bit samples under the same compression number.
      if (total == n) {
        if (off < 0 || off + n > size) throw ErrTruncated;
        f.decodeARW2(r.BytesAt(static_cast<size_t>(off), static_cast<size_t>(n)), raw);
      } else if (total == 2 * n) {
        int64_t filled = 0;
        fill16(off, 2 * n, filled);
      } else {
        throw ErrEarlyARW;
      }
      break;
    }
    default:
      throw base::Errorf("raw: unsupported ARW compression %d", f.compression);
  }

  if (!f.linTable.empty()) {
    const size_t last = f.linTable.size() - 1;
    // Samples beyond the table take its last entry.
    for (uint16_t& v : raw) v = f.linTable[std::min<size_t>(v, last)];
  }
  // Files that state a crop are taken at their word; the others are trimmed by content. This has
  // to follow the linearisation, as the threshold is in the scale of the final black and white
  // levels.
  if (!f.hasCrop) std::tie(img.Width, img.Height) = f.trimJunk(raw, img);

  // The crop always lies inside the frame (parseARW clamps it).
  img.Data = cropFrame(std::move(raw), f.rawW, f.cropX, f.cropY, img.Width, img.Height);
  return img;
}

}  // namespace pelorin::raw
