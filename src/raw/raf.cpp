/*
 * Reads a Fujifilm X-Trans raw file. parseRAF takes block offsets from the fixed header and runs
 * the three block parsers, which fill shared fields: the big-endian directory first, then the CFA
 * TIFF, whose sizes and white balance replace the directory's, then the Exif data of the embedded
 * JPEG. derive() turns the collected sizes and crop mode into the visible window, so it has to run
 * after all of them. decode() takes its description from image() and fills in the samples, either
 * through fujiDecode or by copying 16-bit values.
 */
#include "raw/raf.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "base/format.h"
#include "raw/camtable.h"

namespace pelorin::raw {

namespace {

constexpr int64_t kMaxSamplesPerByte = 64;

base::Error layoutError(std::string_view detail) { return base::Errorf("%w: %s", ErrRAFLayout, detail); }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Raises v to the next multiple of 6 and shrinks the extent by as much.
void alignTo6(int64_t& v, int64_t& extent) {
  // The second modulo keeps the remainder non-negative for negative v. For v = 8 the remainder is
  // 2, so v becomes 12 and the extent loses 4, which leaves the far edge in place.
  const int64_t r = ((v % 6) + 6) % 6;
  if (r != 0) {
    extent -= 6 - r;
    v += 6 - r;
  }
}

}  // namespace

// Sets rafGen from the first bytes of the block and returns where its size table starts. A
// non-zero first word followed by a zero word means generation 1 below 10000 and 2 above it. A
// zero first word means 4 if "WRTS" follows at byte 4, otherwise 3. Other blocks leave rafGen as
// it was.
int64_t rafFile::guessRAFDataGeneration(std::span<const uint8_t> v) {
  if (v.size() < 8) return 0;
  const uint16_t a = base::LE16(v, 0), c = base::LE16(v, 2);
  if (a != 0 && c == 0 && a < 10000) {
    rafGen = 1;
    return 0;
  }
  if (a > 10000 && c == 0) {
    rafGen = 2;
    return 4;
  }
  if (a != 0) return 0;
  if (std::memcmp(v.data() + 4, "WRTS", 4) == 0) {
    rafGen = 4;
    return 8;
  }
  rafGen = 3;
  return 4;
}

// Walks records of a 16-bit tag, a 16-bit size and the value. A record that runs past the file
// ends the walk and keeps what was read; a count above 255 ignores the directory altogether.
void rafFile::parseFujiDir(int64_t off) {
  const int64_t n = static_cast<int64_t>(b.size());
  if (off < 1 || off + 4 > n) throw base::Error("raw: RAF directory out of range");
  const uint32_t count = base::BE32(b, static_cast<size_t>(off));
  if (count > 255) return;
  int64_t pos = off + 4;
  for (uint32_t i = 0; i < count; i++) {
    if (pos + 4 > n) break;
    const uint16_t tag = base::BE16(b, static_cast<size_t>(pos));
    const uint16_t size = base::BE16(b, static_cast<size_t>(pos + 2));
    pos += 4;
    if (pos + size > n) break;
    const std::span<const uint8_t> v = b.subspan(static_cast<size_t>(pos), size);
    pos += size;
    const int64_t u0 = size >= 2 ? base::BE16(v, 0) : 0;
    const int64_t u1 = size >= 4 ? base::BE16(v, 2) : 0;
    // Four levels stored green, red, green, blue, averaged with the next
    // four when the value holds both groups; returned red, green, blue, green.
    auto four = [&](bool average) {
      // Needs 8 bytes of value, or 16 when averaging; both callers test size first.
      std::array<int64_t, 4> g;
      for (int k = 0; k < 4; k++) {
        g[k] = base::BE16(v, 2 * static_cast<size_t>(k));
        if (average) g[k] = (g[k] + base::BE16(v, 8 + 2 * static_cast<size_t>(k))) / 2;
      }
      return std::array<int64_t, 4>{g[1], g[0], g[3], g[2]};
    };
    switch (tag) {
      case 0x0100:
        rawH = u0;
        rawW = u1;
        insetPresent = true;
        break;
      case 0x0110:
        // The inset tags count only if the raw size tag came before them.
        if (insetPresent) {
          insetTop = u0;
          insetLeft = u1;
        }
        break;
      case 0x0111:
        if (insetPresent) {
          insetH = u0;
          insetW = u1;
        }
        break;
      case 0x0121:
        height = u0;
        width = u1 == 4284 ? 4287 : u1;
        break;
      case 0x0130:
        if (size >= 2) {
          fujiLayout = v[0] >> 7;
          fujiWide = (v[1] & 0x08) == 0 ? 1 : 0;
        }
        break;
      case 0x0131:
        if (size >= 36) {
          isXTrans = true;
          // The pattern is stored backwards: v[0] lands in [5][5] and v[35] in [0][0]. Clamping to
          // 2 keeps each entry a valid index into "RGB" and the colour levels.
          for (int k = 0; k < 36; k++) xtransAbs[(35 - k) / 6][(35 - k) % 6] = std::min<uint8_t>(v[k], 2);
        }
        break;
      case 0x2FF0:
        if (size >= 8) {
          const auto l = four(size == 16);
          camMul = {static_cast<double>(l[0]), static_cast<double>(l[1]), static_cast<double>(l[2]),
                    static_cast<double>(l[3])};
        }
        break;
      case 0x4000:
        if (size == 8 || size == 16) {
          cblack = four(size == 16);
          hasCBlack = true;
        }
        break;
      case 0xC000:
        if (size > 20000) {
          const int64_t p = guessRAFDataGeneration(v);
          // Unlike the directory around it, this table is little-endian.
          if (p + 8 <= size) sizeTable = {base::LE32(v, static_cast<size_t>(p)), base::LE32(v, static_cast<size_t>(p + 4))};
        } else if (size == 4096) {
          rafGen = 4096;
        }
        break;
      default: break;
    }
  }
  // Without a known generation, a set layout bit means that height is stored halved and width
  // doubled: 1000x800 becomes 500x1600.
  if (rafGen == 0) {
    height <<= fujiLayout;
    width >>= fujiLayout;
  }
}

// Offsets inside this TIFF count from its own start, so off is added to make dataOff a position in
// the file.
void rafFile::parseCFAIFD(int64_t off) {
  if (off <= 0 || off >= static_cast<int64_t>(b.size())) throw base::Error("raw: RAF CFA block out of range");
  const auto t = newTIFF(b.subspan(static_cast<size_t>(off)));
  if (!t) throw base::Error("raw: RAF CFA block is not a TIFF");
  auto walk = [&](auto&& self, const std::vector<tiffEntry>& entries, int depth) -> void {
    for (const tiffEntry& e : entries) {
      if (e.tag < 0xF000 || e.tag > 0xF00E) continue;
      switch (e.tag) {
        case 0xF000:
          // The depth limit stops a directory that points back to itself from recursing forever.
          if (depth <= 1 && e.data.size() >= 4) {
            const uint32_t sub = t->bo == base::Endian::Big ? base::BE32(e.data, 0) : base::LE32(e.data, 0);
            self(self, t->ifd(sub), depth + 1);
          }
          break;
        case 0xF001: rawW = t->uint(e); break;
        case 0xF002: rawH = t->uint(e); break;
        case 0xF003: bps = t->uint(e); break;
        // Uses the bps read so far, so it relies on 0xF003 coming before 0xF006, as in a TIFF
        // directory sorted by tag.
        case 0xF006: packedFlag = bps <= 12; break;
        case 0xF007: dataOff = off + t->uint(e); break;
        case 0xF008: dataLen = t->uint(e); break;
        case 0xF00A: black36 = t->entryInts(e); break;
        case 0xF00E: {
          const std::vector<int64_t> v = t->entryInts(e);
          if (v.size() >= 3) {
            // Stored as green, red, blue; camMul holds red, green, blue.
            camMul[0] = static_cast<double>(v[1]);
            camMul[1] = static_cast<double>(v[0]);
            camMul[2] = static_cast<double>(v[2]);
          }
          break;
        }
        default: break;
      }
    }
  };
  walk(walk, t->root(), 0);
}

// The note is read as little-endian whatever the byte order of the Exif around it, and its offsets
// count from the start of the note.
void rafFile::parseMakernote(std::span<const uint8_t> note) {
  if (note.size() < 12 || std::memcmp(note.data(), "FUJIFILM", 8) != 0) return;
  const tiffFile t{note, base::Endian::Little};
  for (const tiffEntry& e : t.ifd(base::LE32(note, 8))) {
    if (e.tag == 0x104D) cropMode = t.uint(e);
  }
}

// The Exif signature follows the JPEG start marker, the APP1 marker and the segment length, 6
// bytes in all, and the TIFF begins 6 bytes later. A missing or unreadable block is not an error:
// parseRAF then falls back to the header's model name.
void rafFile::parseJPEGExif() {
  const int64_t n = static_cast<int64_t>(b.size());
  if (jpegOff < 1 || n < jpegOff + 12) return;
  if (std::memcmp(b.data() + jpegOff + 6, "Exif\0\0", 6) != 0) return;
  const int64_t start = jpegOff + 12;
  int64_t end = jpegOff + jpegLen;
  if (end > n || end <= start) end = n;
  const auto t = newTIFF(b.subspan(static_cast<size_t>(start), static_cast<size_t>(end - start)));
  if (!t) return;
  // decode() also reads uncompressed samples in this byte order.
  pixelOrder = t->bo;
  meta.parseIFD0(*t);
  for (const tiffEntry& e : t->root()) {
    if (e.tag != 34665) continue;
    const std::vector<tiffEntry> exif = t->ifd(t->uint(e));
    meta.parseExifEntries(*t, exif);
    for (const tiffEntry& x : exif) {
      if (x.tag == 37500) parseMakernote(x.data);
    }
  }
}

// Picks the window in steps: size by crop mode, a centred position, fixed values for certain raw
// widths, then alignment. The raw size is first raised to at least the visible size, so the
// margins are not negative.
void rafFile::derive() {
  const bool known = rafGen != 0 && rafGen != 4096;
  if (cropMode == 0 && known) {
    width = sizeTable[0];
    height = sizeTable[1];
  } else if (cropMode == 1) {
    width = rawW;
    height = rawH;
  } else if (cropMode == 4) {
    height = rawH;
  }
  rawH = std::max(rawH, height);
  rawW = std::max(rawW, width);
  // Half the margin, rounded down to an even number: a margin of 10 gives 10 >> 2 = 2, doubled to
  // 4.
  top = ((rawH - height) >> 2) * 2;
  left = ((rawW - width) >> 2) * 2;
  // Takes over the directory's inset only when its size is positive and within maxW and rawH;
  // otherwise the centred window stays.
  auto inset = [&](int64_t maxW) {
    if (insetW >= 1 && insetW <= maxW && insetH > 0 && insetH <= rawH) {
      top = insetTop;
      left = insetLeft;
      width = insetW;
      height = insetH;
    }
  };
  if (known) {
    switch (rawW) {
      case 4096:
      case 5120:
      case 6048:
      case 6160: left = 0; break;
      case 4992: left = 4; break;
      case 6336:
        if (cropMode == 0) {
          top = 6;
          left = 0;
          height = 4176;
          width = equalsIgnoringCase(meta.model, "X-S20") ? 6252 : 6264;
        } else if (cropMode == 2 || cropMode == 4) {
          left = 630;
          top = 0;
          height = 3348;
          width = 5004;
        } else {
          inset(6336);
        }
        break;
      case 6384:
        top = 0;
        if (cropMode == 0) {
          left = 0;
          top = 6;
          width = 6246;
          height = 4170;
        } else if (cropMode == 2) {
          left = 624;
          width = 5004;
          height = rawH;
        } else if (cropMode == 4) {
          left = 624;
          width = 5004;
        }
        break;
      case 6912:
      case 9216:
        top = 0;
        left = 0;
        break;
      case 7872:
        if (cropMode == 0) {
          top = 6;
          left = 0;
          width = 7752;
          height = 5178;
        } else {
          inset(7872);
        }
        break;
      case 8472:
        top = 0;
        left = 0;
        width = 8280;
        break;
      case 9696:
      case 11808:
        left = 0;
        top = 2;
        width = rawW - 146;
        height = rawH - 8;
        break;
      default: break;
    }
  }
  // Starts the window on a corner of the 6x6 pattern. For raw width 11808, top goes from 2 to 6
  // and height from rawH - 8 to rawH - 12.
  alignTo6(top, height);
  alignTo6(left, width);
}

// The 36 per-position levels win over the per-colour ones, so one of s and c is always zero and
// adding them picks the other. black4 can't express 36 levels and gets their minimum: values from
// 1022 to 1024 give 1022 four times.
rafFile::blackLevels rafFile::levels() const {
  std::array<int64_t, 36> s{};
  std::array<int64_t, 4> c{};
  if (black36.size() >= 36) {
    std::copy_n(black36.begin(), 36, s.begin());
  } else if (hasCBlack) {
    c = cblack;
  }
  blackLevels out{};
  for (int r = 0; r < 6; r++) {
    for (int k = 0; k < 6; k++) out.black6[r][k] = static_cast<float>(s[6 * r + k] + c[xtransAbs[r][k]]);
  }
  const int64_t m = *std::min_element(s.begin(), s.end());
  for (int i = 0; i < 4; i++) out.black4[i] = static_cast<float>(c[i] + m);
  return out;
}

Image rafFile::image() const {
  Image img;
  img.Width = width;
  img.Height = height;
  img.Make = meta.make_;
  img.Model = meta.model;
  meta.captureInto(img);
  img.XTrans = true;
  const blackLevels lv = levels();
  for (int i = 0; i < 6; i++) {
    for (int j = 0; j < 6; j++) {
      // The pattern is stored for the whole sensor, so it is shifted by the window's origin to
      // describe the first visible pixel.
      const int r = static_cast<int>((i + top) % 6), k = static_cast<int>((j + left) % 6);
      img.CFA6[i][j] = "RGB"[xtransAbs[r][k]];
      img.Black6[i][j] = lv.black6[r][k];
    }
  }
  for (int i = 0; i < 2; i++) {
    for (int j = 0; j < 2; j++) img.CFA[i][j] = img.CFA6[i][j];
  }
  img.Black = lv.black4;
  // The compressed header's bit depth takes precedence, and 12 is assumed if none is known. 14
  // bits give a white level of 16383.
  int64_t n = comp ? comp->bits : bps;
  if (n <= 0) n = 12;
  img.White = n < 63 ? static_cast<float>((int64_t{1} << n) - 1) : static_cast<float>(INT64_MAX);
  img.AsShotWB = {1, 1, 1};
  if (camMul[0] > 0 && camMul[1] > 0 && camMul[2] > 0) {
    // Scaled so that green is 1: levels 604, 302, 453 become 2, 1, 1.5.
    img.AsShotWB = {static_cast<float>(camMul[0] / camMul[1]), 1, static_cast<float>(camMul[2] / camMul[1])};
  }
  img.ColorMatrix = lookupFujiMatrix(meta.model);
  img.Time = meta.captureTime();
  return img;
}

Previews rafFile::previewList() const {
  Previews p;
  if (jpegOff > 0 && jpegLen > 0) p.emplace_back(jpegOff, jpegLen);
  return p;
}

rafFile parseRAF(std::span<const uint8_t> b) {
  if (b.size() < 128 || std::memcmp(b.data(), "FUJIFILM", 8) != 0) throw base::Error("raw: not a Fujifilm RAF");
  rafFile f;
  f.b = b;
  const std::span<const uint8_t> name = b.subspan(28, 32);
  const size_t nul = std::find(name.begin(), name.end(), 0) - name.begin();
  f.model = std::string(base::TrimSpace(std::string_view(reinterpret_cast<const char*>(name.data()), nul)));
  f.jpegOff = base::BE32(b, 84);
  f.jpegLen = base::BE32(b, 88);
  f.parseFujiDir(base::BE32(b, 92));
  f.parseCFAIFD(base::BE32(b, 100));
  f.parseJPEGExif();
  if (f.meta.model.empty()) f.meta.model = f.model;
  if (f.meta.make_.empty()) f.meta.make_ = "FUJIFILM";
  if (f.fujiWide != 0) throw layoutError("SuperCCD (rotated) sensor");
  if (!f.isXTrans) throw layoutError("only X-Trans RAFs are supported");
  if (f.packedFlag) throw layoutError("bit-packed raw data");
  if (f.rawW <= 0 || f.rawH <= 0 || f.dataOff <= 0 || f.dataOff >= static_cast<int64_t>(b.size())) {
    throw base::Error("raw: RAF without raw data");
  }
  // The data length tells the layouts apart. For 24,000,000 samples, 48,000,000 bytes means plain
  // 16-bit values and 42,000,000 means packed 14-bit ones; any other length is read as compressed.
  // The compressed header's frame size must be in place before derive() uses it.
  if (f.dataLen != 2 * f.rawW * f.rawH) {
    if (f.dataLen == f.rawW * f.rawH * 7 / 4) throw layoutError("14-bit packed raw data");
    const fujiHeader h = parseFujiHeader(b, f.dataOff);
    if (h.rawType != 16) throw layoutError("compressed Bayer RAF");
    f.comp = h;
    f.rawW = h.rawWidth;
    f.rawH = h.rawHeight;
  }
  f.derive();
  if (f.width <= 0 || f.height <= 0 || f.rawH < f.height + f.top || f.rawW < f.width + f.left) {
    throw base::Errorf("raw: bad RAF geometry %dx%d+%d+%d in %dx%d", f.width, f.height, f.left, f.top, f.rawW,
                       f.rawH);
  }
  return f;
}

Image rafFile::decode() const {
  const int64_t n = static_cast<int64_t>(b.size());
  if (rawW <= 0 || rawW > 65535 || rawH <= 0 || rawH > 65535 || kMaxSamplesPerByte * n < rawW * rawH ||
      width <= 0 || height <= 0 || left < 0 || top < 0 || rawW < width + left || rawH < height + top) {
    throw base::Errorf("raw: implausible RAF frame %dx%d in %dx%d", width, height, rawW, rawH);
  }
  Image img = image();
  if (comp) {
    img.Data = newFrame(static_cast<size_t>(width * height));
    // Writes only the visible window, so img.Data has no margins to crop.
    fujiDecode(b, dataOff, *comp, img.Data, rawW, xtransAbs, fujiWindow{left, top, width, height});
    return img;
  }
  // Checking the whole raw frame once covers the reads below, since the window lies inside it.
  if (n < dataOff + 2 * rawW * rawH) throw ErrTruncated;
  img.Data.resize(static_cast<size_t>(width * height));
  for (int64_t r = 0; r < height; r++) {
    for (int64_t x = 0; x < width; x++) {
      const size_t at = static_cast<size_t>(dataOff + 2 * ((r + top) * rawW + left + x));
      img.Data[static_cast<size_t>(r * width + x)] =
          pixelOrder == base::Endian::Big ? base::BE16(b, at) : base::LE16(b, at);
    }
  }
  return img;
}

std::array<float, 9> lookupFujiMatrix(std::string_view model) {
  const cameraRow* row = lookupCameraRow(rafCameraTable(), base::TrimSpace(model));
  // An unknown model gives an all-zero matrix, not an error.
  return row == nullptr ? std::array<float, 9>{} : cameraRowMatrix(*row);
}

}  // namespace pelorin::raw
