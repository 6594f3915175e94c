// Test-only checks of the export metadata carriers, shared by the unit tests
// and the fuzz target: a strict walker of an EXIF block and a UTF-8 and XML
// well-formedness check of an XMP packet (libxml2). Nothing here is linked
// into the program.
#pragma once

#include <libxml/parser.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/format.h"

namespace pelorin::imgproc::metacheck {

// One entry as found in a laid-out IFD.
struct Entry {
  uint16_t typ = 0;
  uint32_t count = 0;
  std::string value;    // the value bytes (count * type size)
  uint32_t offset = 0;  // where the value sits, 0 when inline
};
using IFD = std::map<uint16_t, Entry>;

struct EXIFBlock {
  IFD ifd0, exif;
};

namespace detail {

inline uint32_t typeSize(uint16_t typ) {
  switch (typ) {
    case 1: case 2: case 7: return 1;  // BYTE, ASCII, UNDEFINED
    case 3: return 2;                  // SHORT
    case 4: return 4;                  // LONG
    case 5: return 8;                  // RATIONAL
    default: return 0;
  }
}

// Byte ranges taken by IFDs and out-of-line values; none may overlap.
using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// Reads the IFD at off of r into out; "" or the problem found.
inline std::string readIFD(const base::ByteReader& r, uint32_t off, IFD& out, Ranges& used) {
  if (off % 2) return base::Sprintf("IFD at odd offset %d", off);
  const uint16_t n = r.U16At(off);
  const uint64_t areaStart = uint64_t{off} + 2 + 12 * uint64_t{n} + 4;
  if (areaStart > r.Size()) return base::Sprintf("IFD at %d runs past the end", off);
  used.emplace_back(off, areaStart);
  int prev = -1;
  for (uint16_t i = 0; i < n; ++i) {
    const size_t e = off + 2 + 12 * size_t{i};
    const uint16_t tag = r.U16At(e);
    if (static_cast<int>(tag) <= prev) return base::Sprintf("tag %d out of order", tag);
    prev = tag;
    Entry en;
    en.typ = r.U16At(e + 2);
    en.count = r.U32At(e + 4);
    const uint32_t size = detail::typeSize(en.typ);
    if (size == 0) return base::Sprintf("tag %d has unknown type %d", tag, en.typ);
    const uint64_t len = uint64_t{size} * en.count;
    if (len <= 4) {
      const auto field = r.BytesAt(e + 8, 4);
      en.value.assign(reinterpret_cast<const char*>(field.data()), len);
      for (size_t k = len; k < 4; ++k) {
        if (field[k] != 0) return base::Sprintf("tag %d: inline value not zero-filled", tag);
      }
    } else {
      en.offset = r.U32At(e + 8);
      if (en.offset % 2) return base::Sprintf("tag %d: value at odd offset %d", tag, en.offset);
      if (en.offset < areaStart) return base::Sprintf("tag %d: value inside its IFD", tag);
      const auto bytes = r.BytesAt(en.offset, len);
      en.value.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      used.emplace_back(en.offset, en.offset + len);
    }
    if (en.typ == 2) {
      if (en.value.size() < 2) return base::Sprintf("tag %d: empty ASCII value", tag);
      if (en.value.back() != '\0') return base::Sprintf("tag %d: ASCII value not NUL-terminated", tag);
      if (en.value.find('\0') != en.value.size() - 1) return base::Sprintf("tag %d: NUL inside ASCII value", tag);
    }
    out[tag] = std::move(en);
  }
  if (r.U32At(off + 2 + 12 * size_t{n}) != 0) return base::Sprintf("IFD at %d has a next IFD", off);
  return {};
}

}  // namespace detail

// Walks an EXIF block strictly: the little-endian header with IFD0 at 8,
// sorted tags of known types, inline values left-justified and zero-filled,
// out-of-line values at even offsets inside the block without overlaps,
// ASCII values NUL-terminated with count = length + 1 and no inner NUL, a
// LONG Exif IFD pointer, zero next-IFD offsets. Returns "" and fills *out,
// or describes the first problem.
inline std::string WalkEXIF(std::string_view exif, EXIFBlock* out) {
  try {
    base::ByteReader r(exif.data(), exif.size());
    if (exif.substr(0, 4) != std::string_view("II*\0", 4)) return "bad header";
    if (r.U32At(4) != 8) return "IFD0 not at 8";
    detail::Ranges used{{0, 8}};
    EXIFBlock b;
    if (std::string p = detail::readIFD(r, 8, b.ifd0, used); !p.empty()) return "IFD0: " + p;
    const auto ptr = b.ifd0.find(34665);
    if (ptr == b.ifd0.end()) return "no Exif IFD pointer";
    if (ptr->second.typ != 4 || ptr->second.count != 1) return "Exif IFD pointer is not one LONG";
    const uint32_t exifOff = base::LE32(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(ptr->second.value.data()), 4), 0);
    if (std::string p = detail::readIFD(r, exifOff, b.exif, used); !p.empty()) return "Exif IFD: " + p;
    std::sort(used.begin(), used.end());
    for (size_t i = 1; i < used.size(); ++i) {
      if (used[i].first < used[i - 1].second) return base::Sprintf("overlap at offset %d", used[i].first);
    }
    if (out) *out = std::move(b);
    return {};
  } catch (const base::Fault& f) {
    return std::string("truncated: ") + f.what();
  }
}

// "" when text is valid UTF-8 holding only XML characters and parses with
// libxml2 as well-formed, namespace-well-formed XML; else the problem.
inline std::string CheckXML(std::string_view text) {
  for (std::string_view s = text; !s.empty();) {
    const base::DecodedRune d = base::DecodeRune(s);
    if (d.rune == 0xFFFD && d.width == 1) {
      return base::Sprintf("invalid UTF-8 at byte %d", text.size() - s.size());
    }
    const char32_t c = d.rune;
    const bool xmlChar = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
                         (c >= 0xE000 && c <= 0xFFFD) || c >= 0x10000;
    if (!xmlChar) return base::Sprintf("character U+%04X is not allowed in XML", static_cast<uint32_t>(c));
    s.remove_prefix(d.width);
  }
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (!ctxt) return "libxml2: no parser context";
  xmlDocPtr doc = xmlCtxtReadMemory(ctxt, text.data(), static_cast<int>(text.size()), "packet.xmp", "UTF-8",
                                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  std::string problem;
  if (!doc || !ctxt->wellFormed || !ctxt->nsWellFormed) {
    const xmlError* e = xmlCtxtGetLastError(ctxt);
    problem = std::string("not well-formed: ") + (e && e->message ? e->message : "?");
  }
  if (doc) xmlFreeDoc(doc);
  xmlFreeParserCtxt(ctxt);
  return problem;
}

}  // namespace pelorin::imgproc::metacheck
