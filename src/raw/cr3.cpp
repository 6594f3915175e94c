/*
 * Walks the box tree of a CR3 file, gathers the Canon metadata and the tracks, and turns the
 * chosen raw track into an Image. parseCR3 finds the moov box, fills one cr3Track per trak through
 * parseTrak, then applies the TIFF blocks, the CTMD records and finally the geometry.
 * readCR3Metadata and decodeCR3 both start from that container and its image(), and decodeCR3 goes
 * on to run the CRX codec over the track's media bytes. Damage in the box structure throws, while
 * a CTMD sample that lies outside the file is passed over.
 */
#include "raw/cr3.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include "base/bytes.h"
#include "base/format.h"

namespace pelorin::raw {

namespace {

struct matrixRow {
  const char* name;
  std::array<int, 9> m;
};

// lookupColorMatrix takes the first row whose name begins the model, so a longer name must stand
// before its own prefix: "EOS R5 Mark II" before "EOS R5". Entries are in units of 1/10000.
constexpr matrixRow kMatrices[] = {
#include "raw/cr3_matrix.inc"
};

// Identifier of Canon's metadata "uuid" box.
constexpr uint8_t kCanonUUID[16] = {0x85, 0xc0, 0xb6, 0x87, 0x82, 0x0f, 0x11, 0xe0,
                                    0x81, 0x11, 0xf4, 0xce, 0x46, 0x2b, 0x6a, 0x48};

// Limit on the whole moov box, header included; a box of exactly this size still passes.
constexpr int64_t kMaxMoov = 0x4000000;

// The casts to unsigned char matter: std::tolower is undefined for negative values, which a signed
// char above 127 would give.
bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// Does no range check; callers must have shown that at + 4 lies inside b.
std::string text4(std::span<const uint8_t> b, int64_t at) {
  return std::string(reinterpret_cast<const char*>(b.data() + at), 4);
}

// Calls visit(type, payload, end) for each box between start and end; stops
// quietly when fewer than 8 bytes remain; a bad box throws ErrTruncated.
template <class F>
void children(std::span<const uint8_t> b, int64_t start, int64_t end, F&& visit) {
  int64_t p = start;
  while (end - p >= 8) {
    // readBoxHdr guarantees box.end >= p + 8, so the walk moves forward on every turn and must
    // end.
    const cr3Box box = readBoxHdr(b, p, end);
    visit(box.type, box.payload, box.end);
    p = box.end;
  }
}

// Fills t from one trak box. The order of the boxes counts: the CRAW entry is looked into only
// when t.handler is already "vide", so hdlr has to come before minf inside mdia.
void parseTrak(std::span<const uint8_t> b, int64_t start, int64_t end, cr3Track& t) {
  base::ByteReader r(b, base::Endian::Big);
  auto stbl = [&](const std::string& type, int64_t p, int64_t e) {
    const int64_t n = e - p;
    if (type == "stsd") {
      // The payload starts with 4 bytes of version and flags and a 4-byte entry count; the first
      // entry's size is then at p + 8 and its type at p + 12, hence the 16 bytes.
      if (n < 16) return;
      t.format = text4(b, p + 12);
      children(b, p + 8, e, [&](const std::string& et, int64_t ep, int64_t ee) {
        // The child boxes of a CRAW entry follow 82 bytes of fixed fields, so a shorter entry has
        // no room for CMP1.
        if (et != "CRAW" || t.handler != "vide" || ee - ep <= 81) return;
        children(b, ep + 82, ee, [&](const std::string& st, int64_t sp, int64_t se) {
          if (st != "CMP1" || se - sp < 40) return;
          // 85 bytes reach the last field parseCMP1 reads, at index 84.
          const int64_t len = std::min<int64_t>(se - sp, 85);
          auto [hdr, ok] = parseCMP1(b.subspan(static_cast<size_t>(sp), static_cast<size_t>(len)));
          if (ok) {
            t.hdr = hdr;
            t.isRaw = true;
          }
        });
      });
    } else if (type == "stsz") {
      if (n < 12) return;
      // A nonzero common size holds for all samples and no size list follows; otherwise the first
      // entry of the list, at p + 12, is the size of the first sample.
      const uint32_t common = r.U32At(static_cast<size_t>(p + 4));
      if (common != 0) {
        t.mediaSize = common;
      } else if (r.U32At(static_cast<size_t>(p + 8)) != 0 && n >= 16) {
        t.mediaSize = r.U32At(static_cast<size_t>(p + 12));
      }
    } else if (type == "co64") {
      if (n >= 16 && r.U32At(static_cast<size_t>(p + 4)) != 0) {
        // An offset with its top bit set turns negative here, and the users of mediaOffset refuse
        // negative values.
        t.mediaOffset = static_cast<int64_t>(r.U64At(static_cast<size_t>(p + 8)));
      }
    } else if (type == "stco") {
      if (n >= 12 && r.U32At(static_cast<size_t>(p + 4)) != 0) t.mediaOffset = r.U32At(static_cast<size_t>(p + 8));
    }
  };
  children(b, start, end, [&](const std::string& type, int64_t p, int64_t e) {
    if (type != "mdia") return;
    children(b, p, e, [&](const std::string& mt, int64_t mp, int64_t me) {
      if (mt == "hdlr") {
        if (me - mp >= 12) t.handler = text4(b, mp + 8);
      } else if (mt == "minf") {
        children(b, mp, me, [&](const std::string& it, int64_t ip, int64_t ie) {
          if (it == "stbl") children(b, ip, ie, stbl);
        });
      }
    });
  });
}

}  // namespace

cr3Box readBoxHdr(std::span<const uint8_t> b, int64_t offset, int64_t limit) {
  // The box header must lie within both the limit and the bytes at hand, so the smaller of the two
  // counts.
  const int64_t avail = std::min<int64_t>(limit, static_cast<int64_t>(b.size())) - offset;
  if (offset < 0 || avail < 8) throw ErrTruncated;
  base::ByteReader r(b, base::Endian::Big);
  cr3Box box;
  const uint64_t size32 = r.U32At(static_cast<size_t>(offset));
  box.type = text4(b, offset + 4);
  box.start = offset;
  int64_t size = static_cast<int64_t>(size32);
  int64_t hdr = 8;
  if (size32 == 1) {
    if (avail < 16) throw ErrTruncated;
    const uint64_t s64 = r.U64At(static_cast<size_t>(offset + 8));
    // Such a size would turn negative as an int64_t.
    if ((s64 >> 63) != 0) throw ErrTruncated;
    size = static_cast<int64_t>(s64);
    hdr = 16;
  } else if (size32 == 0) {
    size = limit - offset;
  }
  // The size counts the header itself. A 64-bit size of 0 is refused here too, since 0 < 16; only
  // the 32-bit field gives 0 the meaning "up to the limit".
  if (size < hdr || size > limit - offset) throw ErrTruncated;
  box.payload = offset + hdr;
  box.end = offset + size;
  return box;
}

// Each record is a 4-byte size that includes its header, a 2-byte type and 6 more bytes, with the
// entries from byte 12. A record size of 0 or one past the end stops the whole parse quietly and
// keeps what was read before.
void cr3Container::parseCTMD(std::span<const uint8_t> data) {
  const int64_t n = static_cast<int64_t>(data.size());
  int64_t p = 0;
  while (n - p >= 7) {
    const int64_t size = base::LE32(data, static_cast<size_t>(p));
    if (size == 0 || p + size > n) return;
    const uint16_t type = p + 6 <= n ? base::LE16(data, static_cast<size_t>(p + 4)) : 0;
    const int64_t end = p + size;
    if (type == 7 || type == 8 || type == 9) {
      int64_t e = p + 12;
      // An entry has to have at least one byte after its 8-byte header to be looked at.
      while (e + 8 < end) {
        const int64_t es = base::LE32(data, static_cast<size_t>(e));
        const uint32_t tag = base::LE32(data, static_cast<size_t>(e + 4));
        // A bad entry ends the parse of the whole sample, not just of this record.
        if (es < 8 || e + es > end) return;
        // Type 9 entries are stepped over without being applied, yet a bad size among them still
        // stops the parse.
        if (tag == 0x927C && type != 9) {
          if (auto t = newTIFF(data.subspan(static_cast<size_t>(e + 8), static_cast<size_t>(es - 8)))) {
            parseCanonMakernote(*t);
          }
        }
        e += es;
      }
    }
    p = end;
  }
}

// The result points into tracks and is valid only while that vector is left unchanged.
const cr3Track* cr3Container::rawTrack() const {
  const cr3Track* best = nullptr;
  int64_t bestP = 0;
  for (const cr3Track& t : tracks) {
    if (!t.isRaw) continue;
    const int64_t prod = t.hdr.nBits * t.hdr.fWidth * t.hdr.fHeight;
    if (best == nullptr || prod > bestP) {
      best = &t;
      bestP = prod;
    }
  }
  return best;
}

void cr3Container::derive() {
  if (const cr3Track* t = rawTrack()) deriveSize(static_cast<int>(t->hdr.fWidth), static_cast<int>(t->hdr.fHeight));
}

namespace {

// Pattern letters and colour indices of the 2x2 cell by cfaLayout.
struct cfaCell {
  std::array<std::array<uint8_t, 2>, 2> letters;
  std::array<std::array<int, 2>, 2> idx;
};

// The indices follow the role of the colour and not its place: 0 is red, 1 the green in the red
// row, 2 blue, 3 the green in the blue row. Values other than 1 to 3 give the RGGB cell.
cfaCell cellOf(int64_t layout) {
  switch (layout) {
    case 1:
      return {{{{'G', 'R'}, {'B', 'G'}}}, {{{1, 0}, {2, 3}}}};
    case 2:
      return {{{{'G', 'B'}, {'R', 'G'}}}, {{{3, 2}, {0, 1}}}};
    case 3:
      return {{{{'B', 'G'}, {'G', 'R'}}}, {{{2, 3}, {1, 0}}}};
    default:
      return {{{{'R', 'G'}, {'G', 'B'}}}, {{{0, 1}, {3, 2}}}};
  }
}

}  // namespace

Image cr3Container::image() const {
  Image img;
  img.Width = width;
  img.Height = height;
  img.Make = make_;
  img.Model = model;
  captureInto(img);
  if (lens.empty()) img.Lens = mn.lens;
  if (const cr3Track* t = rawTrack()) {
    const cfaCell cell = cellOf(t->hdr.cfaLayout);
    for (int i = 0; i < 2; i++) {
      for (int j = 0; j < 2; j++) {
        // An odd margin moves the visible origin to the other row or column of the cell. With
        // RGGB, topMargin 1 and leftMargin 0, the visible cell is G B over R G.
        const int pi = (i + topMargin) & 1, pj = (j + leftMargin) & 1;
        img.CFA[i][j] = cell.letters[pi][pj];
        if (mn.averageBlack != 0) img.Black[2 * i + j] = static_cast<float>(mn.channelBlack[cell.idx[pi][pj]]);
      }
    }
    // 14 bits give 16383; the clamp keeps the shift count defined for any nBits.
    img.White = static_cast<float>((int64_t{1} << std::clamp<int64_t>(t->hdr.nBits, 0, 62)) - 1);
  }
  const auto& m = mn.camMul;
  img.AsShotWB = {1, 1, 1};
  // Scaled so that green is 1: multipliers 2048, 1024, 1536 give 2, 1, 1.5. Unless all three are
  // positive the neutral balance stays, which also keeps the division away from zero.
  if (m[0] > 0 && m[1] > 0 && m[2] > 0) img.AsShotWB = {m[0] / m[1], 1, m[2] / m[1]};
  img.ColorMatrix = lookupColorMatrix(img.Make, img.Model);
  img.Time = captureTime();
  return img;
}

std::array<float, 9> lookupColorMatrix(std::string_view make, std::string_view model) {
  make = base::TrimSpace(make);
  model = base::TrimSpace(model);
  // The make is cut off only when something follows it, so "Canon EOS R5" is looked up as "EOS
  // R5".
  if (!make.empty() && make.size() < model.size() && hasPrefixFold(model, make)) {
    model = base::TrimSpace(model.substr(make.size()));
  }
  std::array<float, 9> out{};
  for (const matrixRow& row : kMatrices) {
    if (!hasPrefixFold(model, row.name)) continue;
    for (size_t i = 0; i < 9; i++) out[i] = static_cast<float>(row.m[i]) / 10000.0f;
    break;
  }
  return out;
}

cr3Container parseCR3(std::span<const uint8_t> b) {
  const int64_t size = static_cast<int64_t>(b.size());
  cr3Container f;
  int64_t p = 0;
  bool first = true;
  cr3Box moov;
  bool found = false;
  while (size - p >= 8) {
    cr3Box box;
    try {
      box = readBoxHdr(b, p, size);
    } catch (const base::Error&) {
      // A bad box at the top level before moov means "not a CR3", unlike a bad box inside moov,
      // which keeps its own error.
      throw ErrNotCR3;
    }
    if (first) {
      if (box.type != "ftyp" || box.end - box.payload < 4 || text4(b, box.payload) != "crx ") throw ErrNotCR3;
      first = false;
    } else if (box.type == "moov") {
      moov = box;
      found = true;
      // Nothing behind moov is walked, so a cut-off media box does not disturb reading the
      // metadata.
      break;
    }
    p = box.end;
  }
  if (!found) throw ErrNotCR3;
  if (moov.end - moov.start > kMaxMoov) throw base::Errorf("raw: moov box too large");
  std::span<const uint8_t> tiff0, exif, mnote;
  try {
    children(b, moov.payload, moov.end, [&](const std::string& type, int64_t pp, int64_t e) {
      if (type == "trak") {
        f.tracks.emplace_back();
        parseTrak(b, pp, e, f.tracks.back());
      } else if (type == "uuid" && e - pp >= 16 && std::memcmp(b.data() + pp, kCanonUUID, 16) == 0) {
        children(b, pp + 16, e, [&](const std::string& ct, int64_t cp, int64_t ce) {
          const auto payload = b.subspan(static_cast<size_t>(cp), static_cast<size_t>(ce - cp));
          // These spans view b and are parsed after the walk; when a block occurs twice, the later
          // one wins.
          if (ct == "CMT1") tiff0 = payload;
          if (ct == "CMT2") exif = payload;
          if (ct == "CMT3") mnote = payload;
        });
      }
    });
  } catch (const base::Error& e) {
    throw base::Errorf("raw: bad CR3 moov: %w", e);
  }
  if (auto t = newTIFF(tiff0)) f.parseIFD0(*t);
  if (auto t = newTIFF(exif)) f.parseExif(*t);
  if (auto t = newTIFF(mnote)) f.parseCanonMakernote(*t);
  for (const cr3Track& t : f.tracks) {
    if (t.handler != "meta" || t.format != "CTMD") continue;
    if (t.mediaSize > 0 && t.mediaSize <= 0xFFFFFF && t.mediaOffset >= 0 && t.mediaOffset + t.mediaSize <= size) {
      f.parseCTMD(b.subspan(static_cast<size_t>(t.mediaOffset), static_cast<size_t>(t.mediaSize)));
    }
  }
  f.derive();
  return f;
}

Image readCR3Metadata(std::span<const uint8_t> b) {
  const cr3Container f = parseCR3(b);
  if (f.rawTrack() == nullptr) throw ErrNoRawTrack;
  return f.image();
}

Image decodeCR3(std::span<const uint8_t> b) {
  const cr3Container f = parseCR3(b);
  Image img = f.image();
  const cr3Track* t = f.rawTrack();
  if (t == nullptr) throw ErrNoRawTrack;
  const int64_t size = static_cast<int64_t>(b.size());
  if (t->mediaOffset < 0 || t->mediaSize <= 0 || t->mediaOffset + t->mediaSize > size) {
    throw base::Errorf("raw: raw track data out of range");
  }
  const auto media = b.subspan(static_cast<size_t>(t->mediaOffset), static_cast<size_t>(t->mediaSize));
  const int64_t rawW = f.rawW, rawH = f.rawH;
  // At most 64 pixels per media byte are believed, which ties the memory requested below to the
  // size of the file: 6000x4000 needs at least 375000 bytes of media.
  const int64_t cap = 64 * t->mediaSize;
  if (rawW < 1 || rawW > 65535 || rawH < 1 || rawH > 65535 || cap < rawW * rawH || img.Width < 1 ||
      img.Width > 65535 || img.Height < 1 || img.Height > 65535 || cap < img.Width * img.Height ||
      img.Width > rawW || img.Height > rawH) {
    throw base::Errorf("raw: implausible frame size %dx%d", rawW, rawH);
  }
  // Without need for the masked border the codec writes just the visible window straight into
  // img.Data. Otherwise the full frame is decoded, its border measured and the frame cropped last,
  // because cropFrame takes the frame over.
  if (!f.needMaskedPixels()) {
    img.Data = newFrame(static_cast<size_t>(img.Width * img.Height));
    crxOutput out;
    out.pix = img.Data.data();
    out.left = f.leftMargin;
    out.top = f.topMargin;
    out.w = img.Width;
    out.h = img.Height;
    crxDecode(media, out, t->hdr);
    return img;
  }
  std::vector<uint16_t> frame = newFrame(static_cast<size_t>(rawW * rawH));
  crxOutput out;
  out.pix = frame.data();
  out.w = rawW;
  out.h = rawH;
  crxDecode(media, out, t->hdr);
  const cfaCell cell = cellOf(t->hdr.cfaLayout);
  // The measured levels are ordered by colour index and go back to visible cell positions with the
  // same margin shift as in image().
  if (auto black = f.maskedBlack(frame, cell.idx)) {
    for (int i = 0; i < 2; i++) {
      for (int j = 0; j < 2; j++) {
        img.Black[2 * i + j] =
            static_cast<float>((*black)[cell.idx[(i + f.topMargin) & 1][(j + f.leftMargin) & 1]]);
      }
    }
  } else if (f.fromTable) {
    img.Black = {};
  }
  img.Data = cropFrame(std::move(frame), rawW, f.leftMargin, f.topMargin, img.Width, img.Height);
  return img;
}

}  // namespace pelorin::raw
