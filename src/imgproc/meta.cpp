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
#include "base/lower.h"
#include "base/goarith.h"

namespace pelorin::imgproc {

const base::Error ErrTIFFTooLarge = base::Error::Sentinel("tiff: image too large to write");

namespace {

// TIFF field types.
constexpr uint16_t kASCII = 2, kLong = 4, kRational = 5, kUndefined = 7;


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
    if (!make.empty() && base::ToLower(lens).rfind(base::ToLower(make), 0) != 0) {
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
    std::string lower = base::ToLower(c);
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
