// Fuzz target: arbitrary bytes in every text field of a FileMeta. The XMP
// packet must be valid UTF-8 and well-formed XML, the EXIF block must walk
// cleanly with every ASCII value NUL-terminated and counted, the JPEG
// segments must match both, and clean must keep its promises.
//
// Input: two bytes (rating as a signed byte, date precision), then
// length-prefixed texts (16-bit little-endian length, clipped to what is
// left) for Title, Description, Artist, Copyright, Email, URL, Make, Model,
// Software, Label, Film, LensMake, LensModel, then keywords until the end.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/format.h"
#include "imgproc/meta.h"
#include "imgproc/meta_check.h"

using pelorin::imgproc::FileMeta;
namespace metacheck = pelorin::imgproc::metacheck;

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "meta_fuzz: %s\n", what.c_str());
  std::abort();
}

std::string_view take(std::string_view& in) {
  if (in.size() < 2) {
    const std::string_view rest = in;
    in = {};
    return rest;
  }
  const size_t n = std::min<size_t>(static_cast<uint8_t>(in[0]) | (static_cast<uint8_t>(in[1]) << 8), in.size() - 2);
  const std::string_view t = in.substr(2, n);
  in.remove_prefix(2 + n);
  return t;
}

// What clean promises: valid UTF-8 without control characters, DEL, U+FFFE
// or U+FFFF, no white space at the ends, and at most max bytes plus "…".
void checkClean(std::string_view text, int max) {
  const std::string c = pelorin::imgproc::clean(text, max);
  if (!c.empty() && pelorin::base::TrimSpace(c).size() != c.size()) fail("clean left white space at an end");
  if (c.size() > static_cast<size_t>(max) + 3) fail("clean result too long");
  for (std::string_view s = c; !s.empty();) {
    const auto d = pelorin::base::DecodeRune(s);
    if (d.rune == 0xFFFD && d.width == 1) fail("clean left invalid UTF-8");
    if (d.rune < 32 || d.rune == 127 || d.rune == 0xFFFE || d.rune == 0xFFFF) fail("clean left a control character");
    s.remove_prefix(d.width);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  FileMeta m;
  if (in.size() >= 2) {
    m.Rating = static_cast<int8_t>(in[0]);
    m.OriginalPrecision = static_cast<uint8_t>(in[1]) % 5;
    in.remove_prefix(2);
  }
  std::string* texts[] = {&m.Title, &m.Description, &m.Artist,   &m.Copyright, &m.Email,
                          &m.URL,   &m.Make,        &m.Model,    &m.Software,  &m.Label,
                          &m.Film,  &m.LensMake,    &m.LensModel};
  for (std::string* t : texts) *t = std::string(take(in));
  while (!in.empty()) m.Keywords.emplace_back(take(in));
  m.Original = pelorin::base::Time::Date(1984, 2, 29, 23, 59, 59, 0, -9 * 3600, "");
  m.Digitized = pelorin::base::Time::Date(2026, 12, 16, 8, 0, 0, 0, 19800, "");
  m.Modified = pelorin::base::Time::Date(2026, 12, 16, 8, 30, 0, 0);
  m.FNumber = 2.8;
  m.FocalLength = 50;

  for (std::string* t : texts) {
    checkClean(*t, 512);
    checkClean(*t, 7);
  }

  const std::string xmp = m.XMP();
  if (std::string p = metacheck::CheckXML(xmp); !p.empty()) fail("XMP: " + p);

  const std::string exif = m.EXIF();
  if (std::string p = metacheck::WalkEXIF(exif, nullptr); !p.empty()) fail("EXIF: " + p);
  for (const auto& tags : {m.ifd0Tags(), m.exifTags()}) {
    for (const auto& t : tags) {
      if (t.typ != 2) continue;
      if (t.data.empty() || t.count != t.data.size() || t.data.back() != '\0' ||
          t.data.find('\0') != t.data.size() - 1) {
        fail(pelorin::base::Sprintf("ASCII tag %d miscounted or not NUL-terminated", t.tag));
      }
    }
  }

  // The segments carry exactly these two blocks, each when it fits.
  const std::string seg = m.jpegSegments();
  std::string want;
  if (exif.size() + 8 <= 65535) want += std::string("\xFF\xE1", 2) + char((exif.size() + 8) >> 8) +
                                        char((exif.size() + 8) & 0xFF) + std::string("Exif\0\0", 6) + exif;
  if (xmp.size() + 31 <= 65535) want += std::string("\xFF\xE1", 2) + char((xmp.size() + 31) >> 8) +
                                       char((xmp.size() + 31) & 0xFF) +
                                       std::string("http://ns.adobe.com/xap/1.0/\0", 29) + xmp;
  if (seg != want) fail("JPEG segments do not hold the EXIF and XMP blocks");
  return 0;
}
