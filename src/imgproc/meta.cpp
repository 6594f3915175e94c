// Export metadata: the EXIF block, the XMP packet and their JPEG segments.
//
// EXIF layout (little-endian TIFF structure, offsets from the block's first
// byte): "II", 42, 8 | IFD0 at 8 (texts, Exif IFD pointer) | its value area,
// in which the Exif IFD sits (ExifVersion, dates, FNumber, FocalLength,
// lens). The XMP packet is one rdf:Description with simple properties as
// attributes and the arrays (creator, rights, title, description, subject,
// contact) as elements, padded so editors can grow it in place.
#include "imgproc/meta.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/bytes.h"
#include "base/error.h"
#include "base/format.h"
#include "base/goarith.h"

namespace pelorin::imgproc {

const base::Error ErrTIFFTooLarge = base::Error::Sentinel("tiff: image too large to write");

namespace {

// TIFF field types.
constexpr uint16_t kASCII = 2, kLong = 4, kRational = 5, kUndefined = 7;

// Unicode simple lower-case mapping (UnicodeData.txt field 13, Unicode
// 14.0.0, the version of the base library's tables), as runs
// {first, last, stride, delta}: every stride-th code point from first to last
// maps to itself + delta. Generated from Python's unicodedata (one-character
// str.lower() results, plus U+0130 -> U+0069). Runs may interleave.
struct LowerRun {
  char32_t first, last;
  int stride, delta;
};
constexpr LowerRun kLowerRuns[] = {
    {0x0041, 0x005a, 1, 32}, {0x00c0, 0x00d6, 1, 32}, {0x00d8, 0x00de, 1, 32},
    {0x0100, 0x012e, 2, 1}, {0x0130, 0x0130, 1, -199}, {0x0132, 0x0136, 2, 1},
    {0x0139, 0x0147, 2, 1}, {0x014a, 0x0176, 2, 1}, {0x0178, 0x0178, 1, -121},
    {0x0179, 0x017d, 2, 1}, {0x0181, 0x0181, 1, 210}, {0x0182, 0x0184, 2, 1},
    {0x0186, 0x0186, 1, 206}, {0x0187, 0x0187, 1, 1}, {0x0189, 0x018a, 1, 205},
    {0x018b, 0x018b, 1, 1}, {0x018e, 0x018e, 1, 79}, {0x018f, 0x018f, 1, 202},
    {0x0190, 0x0190, 1, 203}, {0x0191, 0x0191, 1, 1}, {0x0193, 0x0193, 1, 205},
    {0x0194, 0x0194, 1, 207}, {0x0196, 0x0196, 1, 211}, {0x0197, 0x0197, 1, 209},
    {0x0198, 0x0198, 1, 1}, {0x019c, 0x019c, 1, 211}, {0x019d, 0x019d, 1, 213},
    {0x019f, 0x019f, 1, 214}, {0x01a0, 0x01a4, 2, 1}, {0x01a6, 0x01a6, 1, 218},
    {0x01a7, 0x01a7, 1, 1}, {0x01a9, 0x01a9, 1, 218}, {0x01ac, 0x01ac, 1, 1},
    {0x01ae, 0x01ae, 1, 218}, {0x01af, 0x01af, 1, 1}, {0x01b1, 0x01b2, 1, 217},
    {0x01b3, 0x01b5, 2, 1}, {0x01b7, 0x01b7, 1, 219}, {0x01b8, 0x01b8, 1, 1},
    {0x01bc, 0x01bc, 1, 1}, {0x01c4, 0x01c4, 1, 2}, {0x01c5, 0x01c5, 1, 1},
    {0x01c7, 0x01c7, 1, 2}, {0x01c8, 0x01c8, 1, 1}, {0x01ca, 0x01ca, 1, 2},
    {0x01cb, 0x01db, 2, 1}, {0x01de, 0x01ee, 2, 1}, {0x01f1, 0x01f1, 1, 2},
    {0x01f2, 0x01f4, 2, 1}, {0x01f6, 0x01f6, 1, -97}, {0x01f7, 0x01f7, 1, -56},
    {0x01f8, 0x021e, 2, 1}, {0x0220, 0x0220, 1, -130}, {0x0222, 0x0232, 2, 1},
    {0x023a, 0x023a, 1, 10795}, {0x023b, 0x023b, 1, 1},
    {0x023d, 0x023d, 1, -163}, {0x023e, 0x023e, 1, 10792},
    {0x0241, 0x0241, 1, 1}, {0x0243, 0x0243, 1, -195}, {0x0244, 0x0244, 1, 69},
    {0x0245, 0x0245, 1, 71}, {0x0246, 0x024e, 2, 1}, {0x0370, 0x0372, 2, 1},
    {0x0376, 0x0376, 1, 1}, {0x037f, 0x037f, 1, 116}, {0x0386, 0x0386, 1, 38},
    {0x0388, 0x038a, 1, 37}, {0x038c, 0x038c, 1, 64}, {0x038e, 0x038f, 1, 63},
    {0x0391, 0x03a1, 1, 32}, {0x03a3, 0x03ab, 1, 32}, {0x03cf, 0x03cf, 1, 8},
    {0x03d8, 0x03ee, 2, 1}, {0x03f4, 0x03f4, 1, -60}, {0x03f7, 0x03f7, 1, 1},
    {0x03f9, 0x03f9, 1, -7}, {0x03fa, 0x03fa, 1, 1}, {0x03fd, 0x03ff, 1, -130},
    {0x0400, 0x040f, 1, 80}, {0x0410, 0x042f, 1, 32}, {0x0460, 0x0480, 2, 1},
    {0x048a, 0x04be, 2, 1}, {0x04c0, 0x04c0, 1, 15}, {0x04c1, 0x04cd, 2, 1},
    {0x04d0, 0x052e, 2, 1}, {0x0531, 0x0556, 1, 48}, {0x10a0, 0x10c5, 1, 7264},
    {0x10c7, 0x10c7, 1, 7264}, {0x10cd, 0x10cd, 1, 7264},
    {0x13a0, 0x13ef, 1, 38864}, {0x13f0, 0x13f5, 1, 8},
    {0x1c90, 0x1cba, 1, -3008}, {0x1cbd, 0x1cbf, 1, -3008},
    {0x1e00, 0x1e94, 2, 1}, {0x1e9e, 0x1e9e, 1, -7615}, {0x1ea0, 0x1efe, 2, 1},
    {0x1f08, 0x1f0f, 1, -8}, {0x1f18, 0x1f1d, 1, -8}, {0x1f28, 0x1f2f, 1, -8},
    {0x1f38, 0x1f3f, 1, -8}, {0x1f48, 0x1f4d, 1, -8}, {0x1f59, 0x1f5f, 2, -8},
    {0x1f68, 0x1f6f, 1, -8}, {0x1f88, 0x1f8f, 1, -8}, {0x1f98, 0x1f9f, 1, -8},
    {0x1fa8, 0x1faf, 1, -8}, {0x1fb8, 0x1fb9, 1, -8}, {0x1fba, 0x1fbb, 1, -74},
    {0x1fbc, 0x1fbc, 1, -9}, {0x1fc8, 0x1fcb, 1, -86}, {0x1fcc, 0x1fcc, 1, -9},
    {0x1fd8, 0x1fd9, 1, -8}, {0x1fda, 0x1fdb, 1, -100}, {0x1fe8, 0x1fe9, 1, -8},
    {0x1fea, 0x1feb, 1, -112}, {0x1fec, 0x1fec, 1, -7},
    {0x1ff8, 0x1ff9, 1, -128}, {0x1ffa, 0x1ffb, 1, -126},
    {0x1ffc, 0x1ffc, 1, -9}, {0x2126, 0x2126, 1, -7517},
    {0x212a, 0x212a, 1, -8383}, {0x212b, 0x212b, 1, -8262},
    {0x2132, 0x2132, 1, 28}, {0x2160, 0x216f, 1, 16}, {0x2183, 0x2183, 1, 1},
    {0x24b6, 0x24cf, 1, 26}, {0x2c00, 0x2c2f, 1, 48}, {0x2c60, 0x2c60, 1, 1},
    {0x2c62, 0x2c62, 1, -10743}, {0x2c63, 0x2c63, 1, -3814},
    {0x2c64, 0x2c64, 1, -10727}, {0x2c67, 0x2c6b, 2, 1},
    {0x2c6d, 0x2c6d, 1, -10780}, {0x2c6e, 0x2c6e, 1, -10749},
    {0x2c6f, 0x2c6f, 1, -10783}, {0x2c70, 0x2c70, 1, -10782},
    {0x2c72, 0x2c72, 1, 1}, {0x2c75, 0x2c75, 1, 1}, {0x2c7e, 0x2c7f, 1, -10815},
    {0x2c80, 0x2ce2, 2, 1}, {0x2ceb, 0x2ced, 2, 1}, {0x2cf2, 0x2cf2, 1, 1},
    {0xa640, 0xa66c, 2, 1}, {0xa680, 0xa69a, 2, 1}, {0xa722, 0xa72e, 2, 1},
    {0xa732, 0xa76e, 2, 1}, {0xa779, 0xa77b, 2, 1}, {0xa77d, 0xa77d, 1, -35332},
    {0xa77e, 0xa786, 2, 1}, {0xa78b, 0xa78b, 1, 1}, {0xa78d, 0xa78d, 1, -42280},
    {0xa790, 0xa792, 2, 1}, {0xa796, 0xa7a8, 2, 1}, {0xa7aa, 0xa7aa, 1, -42308},
    {0xa7ab, 0xa7ab, 1, -42319}, {0xa7ac, 0xa7ac, 1, -42315},
    {0xa7ad, 0xa7ad, 1, -42305}, {0xa7ae, 0xa7ae, 1, -42308},
    {0xa7b0, 0xa7b0, 1, -42258}, {0xa7b1, 0xa7b1, 1, -42282},
    {0xa7b2, 0xa7b2, 1, -42261}, {0xa7b3, 0xa7b3, 1, 928},
    {0xa7b4, 0xa7c2, 2, 1}, {0xa7c4, 0xa7c4, 1, -48},
    {0xa7c5, 0xa7c5, 1, -42307}, {0xa7c6, 0xa7c6, 1, -35384},
    {0xa7c7, 0xa7c9, 2, 1}, {0xa7d0, 0xa7d0, 1, 1}, {0xa7d6, 0xa7d8, 2, 1},
    {0xa7f5, 0xa7f5, 1, 1}, {0xff21, 0xff3a, 1, 32}, {0x10400, 0x10427, 1, 40},
    {0x104b0, 0x104d3, 1, 40}, {0x10570, 0x10594, 2, 39},
    {0x10571, 0x1057a, 1, 39}, {0x1057d, 0x1058a, 1, 39},
    {0x1058d, 0x10592, 1, 39}, {0x10595, 0x10595, 1, 39},
    {0x10c80, 0x10cb2, 1, 64}, {0x118a0, 0x118bf, 1, 32},
    {0x16e40, 0x16e5f, 1, 32}, {0x1e900, 0x1e921, 1, 34},
};

char32_t toLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  for (const LowerRun& run : kLowerRuns) {
    if (r >= run.first && r <= run.last && (r - run.first) % static_cast<char32_t>(run.stride) == 0) {
      return static_cast<char32_t>(static_cast<int64_t>(r) + run.delta);
    }
  }
  return r;
}

// Lower-cases every character; a byte that is not valid UTF-8 becomes
// U+FFFD, so two texts compare as the same characters would.
std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const base::DecodedRune d = base::DecodeRune(s);
    base::AppendRune(out, toLowerRune(d.rune));
    s.remove_prefix(d.width);
  }
  return out;
}

// Trailing white space (as TrimSpace) removed.
std::string_view trimRight(std::string_view s) {
  const std::string_view t = base::TrimSpace(s);
  if (t.empty()) return t;
  return s.substr(0, static_cast<size_t>(t.data() - s.data()) + t.size());
}

// The five XML escapes: &amp; &#39; &lt; &gt; &#34;. Applied to cleaned text,
// which holds no characters that XML forbids.
std::string escapeXML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

// A value as it goes into XMP: cleaned, then escaped.
std::string xmlText(std::string_view s, int max) { return escapeXML(clean(s, max)); }

// round(v*100), halves away from zero, as an unsigned 32-bit number; values
// past its range saturate (a plain conversion of such a double is undefined).
uint32_t hundredths(double v) {
  const int64_t n = base::SafeInt64(base::RoundHalfAway(v * 100));
  return static_cast<uint32_t>(std::clamp<int64_t>(n, 0, std::numeric_limits<uint32_t>::max()));
}

// An ASCII entry: the bytes and one NUL, count = length + 1. Only for
// non-empty text.
void addASCII(std::vector<tiffTag>& tags, uint16_t tag, const std::string& text) {
  if (text.empty()) return;
  tiffTag t;
  t.tag = tag;
  t.typ = kASCII;
  t.count = static_cast<uint32_t>(text.size() + 1);
  t.data = text;
  t.data.push_back('\0');
  tags.push_back(std::move(t));
}

// "2006-01-02T15:04:05" and "Z" or "+hh:mm" in the time's own zone.
std::string rfc3339(const base::Time& t) { return t.FormatRFC3339(); }

// The XMP signature that opens an APP1 XMP segment: the XMP basic schema's
// namespace URI and a NUL (29 bytes).
constexpr std::string_view kXMPSignature{"http://ns.adobe.com/xap/1.0/\0", 29};

}  // namespace

std::string clean(std::string_view text, int max) {
  std::string s;
  s.reserve(text.size());
  while (!text.empty()) {
    const base::DecodedRune d = base::DecodeRune(text);
    const std::string_view seq = text.substr(0, d.width);
    text.remove_prefix(d.width);
    if (d.rune == 0xFFFD && d.width == 1) continue;  // not valid UTF-8
    const char32_t r = d.rune;
    if (r == '\t' || r == '\n' || r == '\r') {
      s += ' ';
    } else if (r < 32 || r == 127 || r == 0xFFFE || r == 0xFFFF) {
      continue;
    } else {
      s += seq;
    }
  }
  std::string_view t = base::TrimSpace(s);
  if (max < 1 || t.size() <= static_cast<size_t>(max)) return std::string(t);
  // Cut at the start of the character that holds byte max.
  size_t p = static_cast<size_t>(max);
  while (p > 0 && (static_cast<uint8_t>(t[p]) & 0xC0) == 0x80) --p;
  std::string out(trimRight(t.substr(0, p)));
  out += "\u2026";
  return out;
}

std::string exifText(std::string_view text, int max) {
  const std::string s = clean(text, max);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 2, "\u00a9") == 0) {
      out += "(c)";
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

tiffTag rationalTag(uint16_t tag, double value) {
  tiffTag t;
  t.tag = tag;
  t.typ = kRational;
  t.count = 1;
  base::PutLE32(t.data, hundredths(value));
  base::PutLE32(t.data, 100);
  return t;
}

std::string xmpDate(const base::Time& t, DatePrecision precision) {
  switch (precision) {
    case 1: return base::Sprintf("%04d-%02d-%02d", t.Year(), t.Month(), t.Day());
    case 2: return base::Sprintf("%04d-%02d", t.Year(), t.Month());
    case 3: return base::Sprintf("%04d", t.Year());
    default:
      return base::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", t.Year(), t.Month(), t.Day(), t.Hour(),
                           t.Minute(), t.Second());
  }
}

std::string layoutIFD(std::vector<tiffTag> entries, uint32_t base) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const tiffTag& a, const tiffTag& b) { return a.tag < b.tag; });
  const uint64_t areaStart = uint64_t{base} + 2 + 12 * uint64_t{entries.size()} + 4;
  // Offsets are 32-bit: every value must start below 4 GiB and the block
  // must end by it.
  constexpr uint64_t kLimit = uint64_t{1} << 32;
  std::string ifd, area;
  const auto offsetOf = [&]() -> uint32_t {
    const uint64_t off = areaStart + area.size();
    if (off >= kLimit) throw ErrTIFFTooLarge;
    return static_cast<uint32_t>(off);
  };
  const auto checkEnd = [&] {
    if (areaStart + area.size() > kLimit) throw ErrTIFFTooLarge;
  };
  if (entries.size() > 0xFFFF) throw ErrTIFFTooLarge;
  checkEnd();
  ifd.reserve(2 + 12 * entries.size() + 4);
  base::PutLE16(ifd, static_cast<uint16_t>(entries.size()));
  for (const tiffTag& e : entries) {
    base::PutLE16(ifd, e.tag);
    if (e.sub) {
      if (area.size() % 2 == 1) area.push_back('\0');
      const uint32_t off = offsetOf();
      area += e.sub(off);
      checkEnd();
      base::PutLE16(ifd, kLong);
      base::PutLE32(ifd, 1);
      base::PutLE32(ifd, off);
    } else if (e.data.size() > 4) {
      if (area.size() % 2 == 1) area.push_back('\0');
      const uint32_t off = offsetOf();
      area += e.data;
      checkEnd();
      base::PutLE16(ifd, e.typ);
      base::PutLE32(ifd, e.count);
      base::PutLE32(ifd, off);
    } else {
      // Inline: left-justified, filled with zero bytes.
      base::PutLE16(ifd, e.typ);
      base::PutLE32(ifd, e.count);
      ifd += e.data;
      ifd.append(4 - e.data.size(), '\0');
    }
  }
  base::PutLE32(ifd, 0);  // no next IFD
  ifd += area;
  return ifd;
}

std::vector<tiffTag> FileMeta::exifTags() const {
  std::vector<tiffTag> tags;
  tags.push_back(tiffTag{36864, kUndefined, 4, "0232", {}});  // ExifVersion 2.32
  if (!Original.IsZero() && (OriginalPrecision == 0 || OriginalPrecision == 1)) {
    addASCII(tags, 36867, Original.FormatEXIF());  // DateTimeOriginal
  }
  if (!Digitized.IsZero()) addASCII(tags, 36868, Digitized.FormatEXIF());  // DateTimeDigitized
  if (FNumber > 0) tags.push_back(rationalTag(33437, FNumber));
  if (FocalLength > 0) tags.push_back(rationalTag(37386, FocalLength));
  addASCII(tags, 42035, exifText(LensMake, 512));
  addASCII(tags, 42036, exifText(LensModel, 512));
  return tags;
}

std::vector<tiffTag> FileMeta::ifd0Tags() const {
  std::vector<tiffTag> tags;
  addASCII(tags, 270, exifText(Description, 4000));  // ImageDescription
  addASCII(tags, 271, exifText(Make, 512));
  addASCII(tags, 272, exifText(Model, 512));
  addASCII(tags, 305, exifText(Software, 512));
  if (!Modified.IsZero()) addASCII(tags, 306, exifText(Modified.FormatEXIF(), 512));  // DateTime
  addASCII(tags, 315, exifText(Artist, 512));
  addASCII(tags, 33432, exifText(Copyright, 512));
  // The Exif IFD pointer. The entries are built now and owned by the
  // function, so the tag list does not depend on this FileMeta's lifetime.
  std::vector<tiffTag> exif = exifTags();
  if (!exif.empty()) {
    tiffTag t;
    t.tag = 34665;
    t.typ = kLong;
    t.count = 1;
    t.sub = [exif = std::move(exif)](uint32_t offset) { return layoutIFD(exif, offset); };
    tags.push_back(std::move(t));
  }
  return tags;
}

std::string FileMeta::EXIF() const {
  std::string out = "II";
  base::PutLE16(out, 42);
  base::PutLE32(out, 8);
  out += layoutIFD(ifd0Tags(), 8);
  return out;
}

std::string FileMeta::XMP() const {
  std::string x;
  x += "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n";
  x += "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">"
       "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n";
  x += "<rdf:Description rdf:about=\"\"";
  static constexpr std::pair<std::string_view, std::string_view> kNamespaces[] = {
      {"dc", "http://purl.org/dc/elements/1.1/"},
      {"xmp", "http://ns.adobe.com/xap/1.0/"},
      {"xmpRights", "http://ns.adobe.com/xap/1.0/rights/"},
      {"photoshop", "http://ns.adobe.com/photoshop/1.0/"},
      {"exif", "http://ns.adobe.com/exif/1.0/"},
      {"tiff", "http://ns.adobe.com/tiff/1.0/"},
      {"Iptc4xmpCore", "http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/"},
      {"exifEX", "http://cipa.jp/exif/1.0/"},
      {"aux", "http://ns.adobe.com/exif/1.0/aux/"},
  };
  for (const auto& [prefix, uri] : kNamespaces) {
    x += "\n xmlns:";
    x += prefix;
    x += "=\"";
    x += uri;
    x += '"';
  }

  // Simple properties: one attribute per line, only when not empty.
  const auto attr = [&x](std::string_view name, std::string_view value) {
    const std::string v = xmlText(value, 512);
    if (v.empty()) return;
    x += "\n ";
    x += name;
    x += "=\"";
    x += v;
    x += '"';
  };
  attr("xmp:CreatorTool", Software);
  if (!Modified.IsZero()) {
    const std::string d = rfc3339(Modified);
    attr("xmp:ModifyDate", d);
    attr("xmp:MetadataDate", d);
  }
  if (!Original.IsZero()) {
    const std::string d = xmpDate(Original, OriginalPrecision);
    attr("xmp:CreateDate", d);
    attr("photoshop:DateCreated", d);
    attr("exif:DateTimeOriginal", d);
  }
  if (!Digitized.IsZero()) attr("exif:DateTimeDigitized", rfc3339(Digitized));
  if (Rating > 0) attr("xmp:Rating", std::to_string(std::min(Rating, 5)));
  attr("xmp:Label", Label);
  attr("tiff:Make", Make);
  attr("tiff:Model", Model);
  attr("photoshop:Credit", Artist);
  attr("exifEX:LensMake", LensMake);
  attr("exifEX:LensModel", LensModel);
  {
    // The lens name as most tools show it: the model alone when it already
    // begins with the make, else make and model.
    const std::string_view make = base::TrimSpace(LensMake);
    std::string lens(base::TrimSpace(LensModel));
    if (!make.empty() && toLower(lens).rfind(toLower(make), 0) != 0) {
      lens = std::string(base::TrimSpace(std::string(make) + " " + lens));
    }
    attr("aux:Lens", lens);
  }
  if (FocalLength > 0) attr("exif:FocalLength", base::Sprintf("%d/100", hundredths(FocalLength)));
  if (FNumber > 0) attr("exif:FNumber", base::Sprintf("%d/100", hundredths(FNumber)));
  if (!xmlText(Copyright, 512).empty()) attr("xmpRights:Marked", "True");
  x += ">\n";

  // Element properties.
  const auto alt = [&x](std::string_view name, std::string_view value, int max) {
    const std::string v = xmlText(value, max);
    if (v.empty()) return;
    x += base::Sprintf("<%s><rdf:Alt><rdf:li xml:lang=\"x-default\">%s</rdf:li></rdf:Alt></%s>\n", name, v,
                       name);
  };
  if (const std::string v = xmlText(Artist, 512); !v.empty()) {
    x += "<dc:creator><rdf:Seq><rdf:li>" + v + "</rdf:li></rdf:Seq></dc:creator>\n";
  }
  alt("dc:rights", Copyright, 512);
  alt("dc:title", Title, 512);
  alt("dc:description", Description, 4000);

  // Keywords, then the film as one more: de-duplicated ignoring letter case
  // (the first spelling wins), at most 100.
  std::vector<std::string> kept, keptLower;
  const auto keyword = [&](std::string_view k) {
    if (kept.size() >= 100) return;
    std::string c = clean(k, 512);
    if (c.empty()) return;
    std::string lower = toLower(c);
    if (std::find(keptLower.begin(), keptLower.end(), lower) != keptLower.end()) return;
    kept.push_back(std::move(c));
    keptLower.push_back(std::move(lower));
  };
  for (const std::string& k : Keywords) keyword(k);
  keyword(Film);
  if (!kept.empty()) {
    x += "<dc:subject><rdf:Bag>";
    for (const std::string& k : kept) x += "<rdf:li>" + escapeXML(k) + "</rdf:li>";
    x += "</rdf:Bag></dc:subject>\n";
  }

  // Contact details, present whenever either was given (an element whose
  // value cleans to nothing is still written).
  if (!Email.empty() || !URL.empty()) {
    x += "<Iptc4xmpCore:CreatorContactInfo rdf:parseType=\"Resource\">";
    if (!Email.empty()) x += "<Iptc4xmpCore:CiEmailWork>" + xmlText(Email, 512) + "</Iptc4xmpCore:CiEmailWork>";
    if (!URL.empty()) x += "<Iptc4xmpCore:CiUrlWork>" + xmlText(URL, 512) + "</Iptc4xmpCore:CiUrlWork>";
    x += "</Iptc4xmpCore:CreatorContactInfo>\n";
  }

  x += "</rdf:Description>\n</rdf:RDF></x:xmpmeta>\n";
  // Room for editors to grow the packet in place.
  if (x.size() < 60000) {
    for (int i = 0; i < 20; ++i) {
      x.append(99, ' ');
      x += '\n';
    }
  }
  x += "<?xpacket end=\"w\"?>";
  return x;
}

std::string FileMeta::jpegSegments() const {
  std::string out;
  const std::string e = EXIF();
  if (e.size() + 8 <= 65535) {
    out += "\xFF\xE1";
    base::PutBE16(out, static_cast<uint16_t>(e.size() + 8));
    out.append("Exif\0\0", 6);
    out += e;
  }
  const std::string x = XMP();
  if (x.size() + 31 <= 65535) {
    out += "\xFF\xE1";
    base::PutBE16(out, static_cast<uint16_t>(x.size() + 31));
    out += kXMPSignature;
    out += x;
  }
  return out;
}

}  // namespace pelorin::imgproc
