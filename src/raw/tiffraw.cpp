/*
 * Reads TIFF structures with bounds checks and turns their tags into capture metadata, Canon
 * colour data and sensor geometry. newTIFF checks the header, ifd splits a directory into entries,
 * and the typed accessors decode an entry's bytes in the file's byte order. The cr3File parsers
 * store what they find in its fields, from which captureTime and captureInto later build their
 * results. The Canon maker note has to be parsed before deriveSize, which consults its black level
 * and crop. deriveSize in turn sets the mask rectangles that needMaskedPixels and maskedBlack
 * walk.
 */
#include "raw/tiffraw.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "base/format.h"

namespace pelorin::raw {

namespace {

// Value sizes of TIFF field types 0..18.
constexpr std::array<int64_t, 19> kTypeSize = {0, 1, 1, 2, 4, 8, 1, 1, 2, 4, 8, 4, 8, 4, 0, 0, 8, 8, 8};

// Offsets in this reader count from the start of the entry's value, not of the file.
base::ByteReader readerOf(const tiffFile& t, std::span<const uint8_t> d) { return base::ByteReader(d, t.bo); }

}  // namespace

// Types beyond the table, and those with size 0 in it (0, 14 and 15), count as one byte per value,
// so an entry of such a type still gets its count as its size.
int64_t tiffTypeSize(uint16_t typ) {
  if (typ >= kTypeSize.size() || kTypeSize[typ] == 0) return 1;
  return kTypeSize[typ];
}

// The full 8-byte header must be present. The byte order has to be settled before the magic is
// read, since u16At depends on it.
std::optional<tiffFile> newTIFF(std::span<const uint8_t> b) {
  if (b.size() <= 7) return std::nullopt;
  tiffFile t{b, base::Endian::Little};
  if (b[0] == 'I' && b[1] == 'I') {
    t.bo = base::Endian::Little;
  } else if (b[0] == 'M' && b[1] == 'M') {
    t.bo = base::Endian::Big;
  } else {
    return std::nullopt;
  }
  // Besides 42, this admits the variants seen in DetectionFiles: "IIU" gives 85, "IIRO" and "MMOR"
  // both give 20306 (0x4F52), and "IIRS" gives 21330 (0x5352).
  uint16_t magic = t.u16At(2);
  if (magic != 42 && magic != 85 && magic != 20306 && magic != 21330) return std::nullopt;
  return t;
}

// A read that does not fit in the file gives 0 instead of failing, so callers cannot tell a
// missing value from a stored zero. The signed 64-bit offset keeps off + 4 from wrapping for any
// 32-bit file offset.
uint32_t tiffFile::u32At(int64_t off) const {
  if (off < 0 || off + 4 > static_cast<int64_t>(b.size())) return 0;
  return base::ByteReader(b, bo).U32At(static_cast<size_t>(off));
}

uint16_t tiffFile::u16At(int64_t off) const {
  if (off < 0 || off + 2 > static_cast<int64_t>(b.size())) return 0;
  return base::ByteReader(b, bo).U16At(static_cast<size_t>(off));
}

// An offset outside the file or a count above 1000 gives an empty list. A directory cut off by the
// end of the file yields the entries that are still whole.
std::vector<tiffEntry> tiffFile::ifd(int64_t offset) const {
  std::vector<tiffEntry> out;
  const int64_t size = static_cast<int64_t>(b.size());
  if (offset < 0 || offset + 2 > size) return out;
  base::ByteReader r(b, bo);
  const uint16_t n = r.U16At(static_cast<size_t>(offset));
  if (n > 1000) return out;
  out.reserve(n);
  for (int64_t i = 0; i < n; i++) {
    const int64_t p = offset + 2 + 12 * i;
    if (p + 12 > size) break;
    tiffEntry e;
    e.tag = r.U16At(p);
    e.typ = r.U16At(p + 2);
    e.count = r.U32At(p + 4);
    // The product needs 64 bits, as a 32-bit count times 8 can exceed 32 bits. Values of up to 4
    // bytes sit in the entry itself: two SHORTs are inline, three (6 bytes) are stored at an
    // offset.
    const int64_t valueSize = static_cast<int64_t>(e.count) * tiffTypeSize(e.typ);
    if (valueSize > 4) {
      const int64_t at = r.U32At(p + 8);
      e.dataOff = at;
      // When the value runs past the end of the file, the entry is kept with its count and dataOff
      // but no data. That is why the accessors test data.size() and do not rely on count.
      if (at + valueSize <= size) e.data = r.BytesAt(static_cast<size_t>(at), static_cast<size_t>(valueSize));
    } else {
      e.dataOff = p + 8;
      e.data = r.BytesAt(static_cast<size_t>(p + 8), static_cast<size_t>(valueSize));
    }
    out.push_back(e);
  }
  return out;
}

// Bytes 4 to 7 of the header hold the offset of the first directory.
std::vector<tiffEntry> tiffFile::root() const { return ifd(u32At(4)); }

// Cuts at the first NUL before trimming, so padding or leftover bytes after the terminator do not
// reach the result.
std::string tiffFile::str(const tiffEntry& e) const {
  std::string_view s(reinterpret_cast<const char*>(e.data.data()), e.data.size());
  if (auto nul = s.find('\0'); nul != std::string_view::npos) s = s.substr(0, nul);
  return std::string(base::TrimSpace(s));
}

// The index counts 16-bit values whatever the entry's type; an index past the data gives 0.
uint32_t tiffFile::u16(const tiffEntry& e, size_t i) const {
  if (e.data.size() < 2 * i + 2) return 0;
  return readerOf(*this, e.data).U16At(2 * i);
}

// Only the first value is read, and signed types are not sign-extended: an SSHORT of -1 comes back
// as 65535. Types not listed, rationals included, give 0.
uint32_t tiffFile::uint(const tiffEntry& e) const {
  base::ByteReader r = readerOf(*this, e.data);
  switch (e.typ) {
    case 1:
    case 6:
    case 7:
      return e.data.size() >= 1 ? r.U8At(0) : 0;
    case 3:
    case 8:
      return e.data.size() >= 2 ? r.U16At(0) : 0;
    case 4:
    case 9:
      return e.data.size() >= 4 ? r.U32At(0) : 0;
    default:
      return 0;
  }
}

namespace {

// Numerator over denominator of the rational at byte off; a zero denominator
// gives 0.
double rationalAt(const base::ByteReader& r, size_t off, bool isSigned) {
  // The caller must make sure that 8 bytes are available at off.
  const uint32_t num = r.U32At(off);
  const uint32_t den = r.U32At(off + 4);
  if (den == 0) return 0;
  if (isSigned) {
    return static_cast<double>(static_cast<int32_t>(num)) / static_cast<double>(static_cast<int32_t>(den));
  }
  return static_cast<double>(num) / static_cast<double>(den);
}

}  // namespace

double tiffFile::rational(const tiffEntry& e) const {
  // Lets a camera's single SHORT or LONG stand in for a rational. A rational whose data is missing
  // also lands here and becomes 0.
  if (e.data.size() < 8) return uint(e);
  return rationalAt(readerOf(*this, e.data), 0, e.typ == 10);
}

std::vector<int64_t> tiffFile::entryInts(const tiffEntry& e) const {
  std::vector<int64_t> out;
  base::ByteReader r = readerOf(*this, e.data);
  if (e.typ == 3 || e.typ == 8) {
    // The smaller of the declared count and what the bytes can hold, so an entry without data
    // gives an empty list.
    const size_t n = std::min<size_t>(e.count, e.data.size() / 2);
    out.reserve(n);
    for (size_t i = 0; i < n; i++) {
      const uint16_t v = r.U16At(2 * i);
      out.push_back(e.typ == 8 ? static_cast<int64_t>(static_cast<int16_t>(v)) : static_cast<int64_t>(v));
    }
    return out;
  }
  const size_t n = std::min<size_t>(e.count, e.data.size() / 4);
  out.reserve(n);
  for (size_t i = 0; i < n; i++) out.push_back(static_cast<int64_t>(r.U32At(4 * i)));
  return out;
}

std::vector<double> tiffFile::entryFloats(const tiffEntry& e) const {
  std::vector<double> out;
  if (e.typ == 5 || e.typ == 10) {
    base::ByteReader r = readerOf(*this, e.data);
    const size_t n = std::min<size_t>(e.count, e.data.size() / 8);
    out.reserve(n);
    for (size_t i = 0; i < n; i++) out.push_back(rationalAt(r, 8 * i, e.typ == 10));
    return out;
  }
  // Integer types take the entryInts route, so callers can ask for numbers without knowing how the
  // tag was stored.
  for (int64_t v : entryInts(e)) out.push_back(static_cast<double>(v));
  return out;
}

// ---- capture metadata ----

void cr3File::parseIFD0(const tiffFile& t) {
  // If a tag occurs twice, the later entry wins.
  for (const tiffEntry& e : t.root()) {
    switch (e.tag) {
      case 271:
        make_ = t.str(e);
        break;
      case 272:
        model = t.str(e);
        break;
      case 274:
        orientation = static_cast<int>(t.uint(e));
        break;
      case 306:
        dateTime = t.str(e);
        break;
      default:
        break;
    }
  }
}

void cr3File::parseExif(const tiffFile& t) { parseExifEntries(t, t.root()); }

void cr3File::parseExifEntries(const tiffFile& t, const std::vector<tiffEntry>& entries) {
  // Held back until the loop ends because the choice needs both tags, whichever comes first. For
  // example, an iso of 65535 with a recommended value of 102400 ends as 102400.
  uint32_t recommended = 0;
  for (const tiffEntry& e : entries) {
    switch (e.tag) {
      case 33434:
        exposure = t.rational(e);
        break;
      case 33437:
        fnumber = t.rational(e);
        break;
      case 34855:
        iso = static_cast<int>(t.uint(e));
        break;
      case 34866:
        recommended = t.uint(e);
        break;
      case 36867:
        dateTimeOrig = t.str(e);
        break;
      case 36881:
        offsetTimeOrig = t.str(e);
        break;
      case 37521:
        subSecOrig = t.str(e);
        break;
      case 42036:
        lens = t.str(e);
        break;
      default:
        break;
    }
  }
  // Cameras past ISO 65535 write 65535 (or nothing) and put the real value
  // into RecommendedExposureIndex.
  if ((iso == 0 || iso == 65535) && recommended != 0) iso = static_cast<int>(recommended);
}

namespace {

// Accepts exactly n decimal digits from position at, with no sign or space. On failure out may
// hold a partial number, so use it only after true.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  out = 0;
  for (size_t i = at; i < at + n; i++) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }


}  // namespace

// A missing or malformed date gives a default Time instead of an error.
base::Time cr3File::captureTime() const {
  const bool fromOriginal = !dateTimeOrig.empty();
  // The choice depends on presence, not validity: a malformed dateTimeOrig does not fall back to
  // dateTime.
  const std::string& text = fromOriginal ? dateTimeOrig : dateTime;
  if (text.empty()) return {};

  // EXIF "2006:01:02 15:04:05": four-digit year, two digits elsewhere.
  int year, month, day, hour, minute, second;
  // The length test comes first, so the fixed positions after it are within the string.
  if (text.size() != 19 || text[4] != ':' || text[7] != ':' || text[10] != ' ' || text[13] != ':' ||
      text[16] != ':' || !digits(text, 0, 4, year) || !digits(text, 5, 2, month) || !digits(text, 8, 2, day) ||
      !digits(text, 11, 2, hour) || !digits(text, 14, 2, minute) || !digits(text, 17, 2, second)) {
    return {};
  }
  static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before the next line uses it as an index into kMonthDays. There,
  // 2023:02:29 is rejected and 2024:02:29 passes.
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) return {};
  if (day > kMonthDays[month - 1] + (month == 2 && isLeap(year) ? 1 : 0)) return {};

  // Sub-seconds: the leading digits of SubSecTimeOriginal as a decimal
  // fraction, truncated to whole nanoseconds.
  int64_t nanos = 0;
  if (fromOriginal && !subSecOrig.empty()) {
    // The first digit is worth 100,000,000 ns, so "25" becomes 200,000,000 + 50,000,000 =
    // 250,000,000 ns. After nine digits the scale reaches 0 and the rest is ignored.
    int64_t scale = 100000000;
    for (char c : subSecOrig) {
      if (c < '0' || c > '9') break;
      nanos += (c - '0') * scale;
      scale /= 10;
      if (scale == 0) break;
    }
  }

  // OffsetTimeOriginal "+hh:mm" names a fixed zone; otherwise the local zone.
  const std::string& off = offsetTimeOrig;
  int oh, om;
  if (off.size() == 6 && (off[0] == '+' || off[0] == '-') && off[3] == ':' && digits(off, 1, 2, oh) &&
      digits(off, 4, 2, om)) {
    // The sign covers hours and minutes together: "-03:30" gives -(10800 + 1800) = -12600 seconds.
    const int offset = (off[0] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    return base::Time::Date(year, month, day, hour, minute, second, static_cast<int>(nanos), offset, off);
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value makes mktime work out whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  const std::time_t local = std::mktime(&tm);
  return base::Time::FromUnix(static_cast<int64_t>(local), nanos).Local();
}

void cr3File::captureInto(Image& img) const {
  img.Lens = lens;
  img.ISO = iso;
  img.ExposureSec = exposure;
  img.FNumber = fnumber;
  img.Orientation = clampOrientation(orientation);
}

// The directory is read right after the 8-byte header, without following the offset stored in it.
void cr3File::parseCanonMakernote(const tiffFile& t) { parseCanonMakernoteIFD(t, t.ifd(8)); }

void cr3File::parseCanonMakernoteIFD(const tiffFile& t, const std::vector<tiffEntry>& entries) {
  for (const tiffEntry& e : entries) {
    switch (e.tag) {
      case 0x0095:
        // Unlike the other tags, the first non-empty lens name is kept.
        if (mn.lens.empty()) mn.lens = t.str(e);
        break;
      case 0x00E0:
        // Index 8 is the highest one read, so nine 16-bit values, or 18 bytes, are needed.
        if (e.data.size() >= 18) {
          mn.sensorWidth = static_cast<int>(t.u16(e, 1));
          mn.sensorHeight = static_cast<int>(t.u16(e, 2));
          mn.cropL = static_cast<int>(t.u16(e, 5));
          mn.cropT = static_cast<int>(t.u16(e, 6));
          mn.cropR = static_cast<int>(t.u16(e, 7));
          mn.cropB = static_cast<int>(t.u16(e, 8));
          mn.hasSensorInfo = true;
        }
        break;
      case 0x4001:
        parseColorData(t, e);
        break;
      case 0x4021:
        if (e.data.size() >= 8) {
          base::ByteReader r(e.data, t.bo);
          mn.multishot = {r.U32At(0), r.U32At(4)};
          // When both values are non-zero, equal multipliers replace the stored white balance.
          // Entries are handled in file order, so this overrides tag 0x4001 only if that tag came
          // earlier, as it does in a directory sorted by tag.
          if (mn.multishot[0] != 0 && mn.multishot[1] != 0) mn.camMul = {1024, 1024, 1024, 1024};
        }
        break;
      default:
        break;
    }
  }
}

// The number of values identifies the layout. An unlisted count returns before anything in mn is
// changed.
void cr3File::parseColorData(const tiffFile& t, const tiffEntry& e) {
  if (e.count <= 500 || e.data.empty()) return;
  // Offsets in 16-bit values of each ColorData layout version; -1 = absent.
  int wbOff = -1, blackOff = -1, whiteOff = -1, fallbackOff = -1;
  switch (e.count) {
    case 582:
      wbOff = 25;
      break;
    case 653:
      wbOff = 34;
      break;
    case 674: case 692: case 702: case 796: case 1227: case 1250: case 1251: case 1273: case 1275:
    case 1312: case 1313: case 1316: case 1337: case 1338: case 1346: case 1353: case 1506: case 1560:
    case 1592: case 1602:
      wbOff = 63;
      break;
    case 1770: case 2024: case 3656:
      wbOff = 85, blackOff = 806, whiteOff = 810, fallbackOff = 343;
      break;
    case 1816: case 1820: case 1824:
      wbOff = 71, blackOff = 792, whiteOff = 796, fallbackOff = 329;
      break;
    case 1890: case 4528:
      wbOff = 105, blackOff = 656, whiteOff = 660, fallbackOff = 383;
      break;
    case 3778: case 3973:
      // Two layouts share these counts, so the first 16-bit value tells them apart. They differ in
      // the black, white and fallback positions, not in the white balance.
      if (t.u16(e, 0) == 65 || t.u16(e, 0) == 66) {
        wbOff = 105, blackOff = 656, whiteOff = 660, fallbackOff = 383;
      } else {
        wbOff = 105, blackOff = 636, whiteOff = 640, fallbackOff = 363;
      }
      break;
    default:
      return;
  }
  // Reads four consecutive values and puts value k into slot canonIndex[k], so the result follows
  // the channel numbering and not the stored order.
  auto four = [&](int off) {
    std::array<int, 4> v{};
    for (int k = 0; k < 4; k++) v[canonIndex[k]] = static_cast<int>(t.u16(e, off + k));
    return v;
  };
  const std::array<int, 4> wb = four(wbOff);
  for (int c = 0; c < 4; c++) mn.camMul[c] = static_cast<float>(wb[c]);
  if (blackOff >= 0) {
    mn.channelBlack = four(blackOff);
    // Integer division rounds down: 511, 512, 512 and 512 average to 511.
    mn.averageBlack = (mn.channelBlack[0] + mn.channelBlack[1] + mn.channelBlack[2] + mn.channelBlack[3]) / 4;
  }
  if (whiteOff >= 0) {
    mn.normalWhite = static_cast<int>(t.u16(e, whiteOff));
    mn.specWhite = static_cast<int>(t.u16(e, whiteOff + 1));
  }
  // A zero average also arises when the black values lie past the end of the data, as u16 then
  // gives 0. The second position is tried in that case too.
  if (mn.averageBlack == 0 && fallbackOff >= 0) {
    mn.channelBlack = four(fallbackOff);
    mn.averageBlack = (mn.channelBlack[0] + mn.channelBlack[1] + mn.channelBlack[2] + mn.channelBlack[3]) / 4;
  }
}

// Canon sensor geometry by exact raw frame size: margins of the visible area,
// seeds of the masked-border strips and, for a few bodies, the CFA code.
const std::array<canonSensor, 58> canonSensors = {{
    {1944, 1416, 0, 0, 48, 0, 0, 0, 0, 0, 0},
    {2144, 1560, 4, 8, 52, 2, 0, 0, 0, 25, 0},
    {2224, 1456, 48, 6, 0, 2, 0, 0, 0, 0, 0},
    {2376, 1728, 12, 6, 52, 2, 0, 0, 0, 0, 0},
    {2672, 1968, 12, 6, 44, 2, 0, 0, 0, 0, 0},
    {3152, 2068, 64, 12, 0, 0, 16, 0, 0, 0, 0},
    {3160, 2344, 44, 12, 4, 4, 0, 0, 0, 0, 0},
    {3344, 2484, 4, 6, 52, 6, 0, 0, 0, 0, 0},
    {3516, 2328, 42, 14, 0, 0, 0, 0, 0, 0, 0},
    {3596, 2360, 74, 12, 0, 0, 0, 0, 0, 0, 0},
    {3744, 2784, 52, 12, 8, 12, 0, 0, 0, 0, 0},
    {3944, 2622, 30, 18, 6, 2, 0, 0, 0, 0, 0},
    {3948, 2622, 42, 18, 0, 2, 0, 0, 0, 0, 0},
    {3984, 2622, 76, 20, 0, 2, 14, 0, 0, 0, 0},
    {4032, 2656, 112, 44, 10, 0, 0, 0, 0, 0, 0},
    {4104, 3048, 48, 12, 24, 12, 0, 0, 0, 0, 0},
    {4116, 2178, 4, 2, 0, 0, 0, 0, 0, 0, 0},
    {4152, 2772, 192, 12, 0, 0, 0, 0, 0, 0, 0},
    {4160, 3124, 104, 11, 8, 65, 0, 0, 0, 0, 0},
    {4176, 3062, 96, 17, 8, 0, 0, 16, 0, 7, 0x49},
    {4192, 3062, 96, 17, 24, 0, 0, 16, 0, 0, 0x49},
    {4312, 2876, 22, 18, 0, 2, 0, 0, 0, 0, 0},
    {4352, 2850, 144, 46, 0, 0, 0, 0, 0, 0, 0},
    {4352, 2874, 62, 18, 0, 0, 0, 0, 0, 0, 0},
    {4476, 2954, 90, 34, 0, 0, 0, 0, 0, 0, 0},
    {4480, 3348, 12, 10, 36, 12, 0, 0, 0, 18, 0x49},
    {4480, 3366, 80, 50, 0, 0, 0, 0, 0, 0, 0},
    {4496, 3366, 80, 50, 12, 0, 0, 0, 0, 0, 0},
    {4768, 3516, 96, 16, 0, 0, 0, 16, 0, 0, 0},
    {4832, 3204, 62, 26, 0, 0, 0, 0, 0, 0, 0},
    {4832, 3228, 62, 51, 0, 0, 0, 0, 0, 0, 0},
    {5108, 3349, 98, 13, 0, 0, 0, 0, 0, 0, 0},
    {5120, 3318, 142, 45, 62, 0, 0, 0, 0, 0, 0},
    {5280, 3528, 72, 52, 0, 0, 0, 0, 0, 0, 0},
    {5344, 3516, 142, 51, 0, 0, 0, 0, 0, 0, 0},
    {5344, 3584, 126, 100, 0, 2, 0, 0, 0, 0, 0},
    {5344, 3950, 98, 18, 0, 0, 0, 24, 0, 0, 0},
    {5360, 3516, 158, 51, 0, 0, 0, 0, 0, 0, 0},
    {5568, 3708, 72, 38, 0, 0, 0, 0, 0, 0, 0},
    {5632, 3710, 96, 17, 0, 0, 0, 16, 0, 0, 0x49},
    {5712, 3774, 62, 20, 10, 2, 0, 0, 0, 0, 0},
    {5792, 3804, 158, 51, 0, 0, 0, 0, 0, 0, 0},
    {5920, 3950, 122, 80, 2, 0, 0, 0, 0, 0, 0},
    {6096, 4051, 76, 35, 0, 0, 0, 0, 0, 0, 0},
    {6096, 4056, 72, 34, 0, 0, 0, 0, 0, 0, 0},
    {6288, 4056, 264, 36, 0, 0, 0, 0, 0, 0, 0},
    {6384, 4224, 120, 44, 0, 0, 0, 0, 0, 0, 0},
    {6880, 4544, 136, 42, 0, 0, 0, 0, 0, 0, 0},
    {6888, 4546, 146, 48, 0, 0, 0, 0, 0, 0, 0},
    {7128, 4732, 144, 72, 0, 0, 0, 0, 0, 0, 0},
    {8896, 5920, 160, 64, 0, 0, 0, 0, 0, 0, 0},
    {6192, 4152, 160, 120, 0, 0, 0, 0, 0, 0, 0},
    {6192, 4060, 144, 40, 0, 0, 0, 0, 0, 0, 0},
    {6192, 4060, 168, 52, 24, 8, 16, 48, 32, 0, 0},
    {6188, 4120, 154, 96, 12, 0, 16, 48, 32, 0, 0},
    {3936, 2612, 154, 96, 0, 0, 0, 0, 0, 0, 0},
    {8480, 5650, 258, 162, 0, 0, 128, 2, 128, 0, 0},
    {5376, 3574, 258, 162, 0, 0, 128, 2, 128, 0, 0},
}};

// Works in stages: a table match, otherwise the maker note's crop, then a sanity check, and last
// the masked strips. Each mask rectangle is {top, left, bottom, right} with bottom and right
// exclusive.
void cr3File::deriveSize(int W, int H) {
  rawW = W;
  rawH = H;
  leftMargin = topMargin = 0;
  width = W;
  height = H;
  mask = {};
  // Later rows override earlier ones (two rows share 6192 x 4060).
  for (const canonSensor& s : canonSensors) {
    if (s.rawW != W || s.rawH != H) continue;
    leftMargin = s.left;
    topMargin = s.top;
    // The cuts are borders on the far sides. A 6192-wide frame with a left margin of 168 and a
    // right cut of 24 leaves 6000 visible columns.
    width = W - s.left - s.rightCut;
    height = H - s.top - s.bottomCut;
    mask[0][1] = s.m01;
    // Stored negated because this seed is an inset from a right edge that is added at the end of
    // the method.
    mask[0][3] = -s.m03;
    mask[1][1] = s.m11;
    mask[1][3] = -s.m13;
    filters = s.filters;
    fromTable = true;
  }
  if (!fromTable && mn.averageBlack != 0) {
    // An empty rectangle: the makernote's black level is used instead of a
    // measurement.
    mask[0][3] = 1;
    // The left edge now lies beyond the right edge. The positive mask[0][3] also makes the strip
    // setup below skip, so needMaskedPixels returns false.
    mask[0][1] = 2;
    // The maker note's crop is used only if it describes a sensor of exactly this frame size.
    if (mn.hasSensorInfo && mn.sensorWidth == W && mn.sensorHeight == H) {
      // Rounds an odd margin up to the next even number: 73 becomes 74, 72 stays.
      leftMargin = (mn.cropL + 1) & ~1;
      width = mn.cropR - leftMargin;
      topMargin = (mn.cropT + 1) & ~1;
      height = mn.cropB - topMargin;
    }
  }
  // If the visible area is empty or leaves the frame, the whole frame is used instead.
  if (width <= 0 || height <= 0 || leftMargin < 0 || topMargin < 0 || leftMargin + width > W ||
      topMargin + height > H) {
    leftMargin = topMargin = 0;
    width = W;
    height = H;
  }
  // Recorded before the margins are made even, so these keep the origin the table or maker note
  // gave.
  cfaTop = topMargin;
  cfaLeft = leftMargin;
  if (evenMargins) {
    // Moving the edge in by one while shrinking the size by one leaves the opposite edge where it
    // was.
    if (topMargin & 1) topMargin++, height--;
    if (leftMargin & 1) leftMargin++, width--;
  }
  // Turns the seeds into two strips beside the visible rows, pulled in by two columns next to the
  // image. With zero seeds and a left margin of 72, the left strip covers columns 2 to 69, and the
  // right one starts two columns past the visible area and runs to the frame's edge.
  if (mask[0][3] <= 0) {
    mask[1][1] += 2;
    mask[0][1] = mask[1][1];
    mask[0][3] -= 2;
    mask[0][0] = mask[1][0] = topMargin;
    mask[0][2] = mask[1][2] = topMargin + height;
    mask[0][3] += leftMargin;
    mask[1][1] += leftMargin + width;
    mask[1][3] += W;
  }
}

// Clips the rectangles just as maskedBlack does, so true means that maskedBlack has at least one
// pixel to visit.
bool cr3File::needMaskedPixels() const {
  for (const maskRect& m : mask) {
    const int top = std::max(m[0], 0), left = std::max(m[1], 0);
    const int bottom = std::min(m[2], rawH), right = std::min(m[3], rawW);
    if (bottom > top && right > left) return true;
  }
  return false;
}

// Averages the masked pixels per channel, rounding down, or gives nullopt when they are no usable
// measurement. deriveSize must have run first, and raw must cover the masked rows at rawW samples
// each.
std::optional<std::array<int, 4>> cr3File::maskedBlack(std::span<const uint16_t> raw,
                                                       const std::array<std::array<int, 2>, 2>& idx) const {
  std::array<uint32_t, 4> sum{}, count{};
  uint32_t zeros = 0;
  for (const maskRect& m : mask) {
    const int top = std::max(m[0], 0), left = std::max(m[1], 0);
    const int bottom = std::min(m[2], rawH), right = std::min(m[3], rawW);
    for (int y = top; y < bottom; y++) {
      for (int x = left; x < right; x++) {
        const size_t at = static_cast<size_t>(y) * static_cast<size_t>(rawW) + static_cast<size_t>(x);
        if (at >= raw.size()) throw base::Fault("raw: masked area outside the frame");
        const uint16_t v = raw[at];
        // The parity is that of raw frame coordinates, so idx has to describe the pattern at the
        // frame's origin, not at the visible area's.
        const int c = idx[y & 1][x & 1];
        sum[c] += v;
        count[c]++;
        if (v == 0) zeros++;
      }
    }
  }
  // Each channel needs a pixel; for channel 0 this follows from zeros < count[0]. The zeros are
  // counted over all channels, so with equal counts the measurement is dropped once a quarter of
  // the pixels are 0.
  if (!(zeros < count[0] && count[1] != 0 && count[2] != 0 && count[3] != 0)) return std::nullopt;
  std::array<int, 4> black{};
  for (int c = 0; c < 4; c++) black[c] = static_cast<int>(sum[c] / std::max<uint32_t>(1, count[c]));
  return black;
}

}  // namespace pelorin::raw
