/*
 * Turns a roll and its frames into a printable PDF and serves it over HTTP. The route handler
 * looks up the roll, sorts its frames and hands contactSheet a callback for thumbnails. For a
 * page, contactSheet gathers drawing operators in one string while images go straight into pdfDoc
 * as numbered objects; the content stream and page object follow. The catalog and page tree hold
 * the first two numbers as empty bodies until the page list is known. pdfDoc::bytes runs last,
 * since the table of offsets depends on the final bodies.
 */
#include "server/contact.h"

#include <algorithm>
#include <cmath>

#include "base/bytes.h"
#include "base/error.h"
#include "base/format.h"
#include "http/request.h"
#include "neg/recipe.h"
#include "server/app.h"
#include "server/routes.h"

namespace pelorin::server {

namespace {

// Page geometry in PDF points (origin bottom left), A4.
constexpr double kPageW = 595, kPageH = 842;
constexpr int kCols = 4, kPerPage = 24;
// The columns fill the page width evenly: 36 + 3 * 133.25 + 123.25 = 559, which leaves 36 points
// on the right as on the left.
constexpr double kLeft = 36, kColStep = 133.25;
// Six rows and five gaps take 6 * 112.33 + 5 * 10 = 724 points, so the last row's y is 36. The
// image box and kImageLift together fill one kRowStep: 98.33 + 14 = 112.33.
constexpr double kTop = 760, kRowStep = 112.33333333333333, kRowGap = 10;
constexpr double kBoxW = 123.25, kBoxH = 98.33333333333333;
constexpr double kImageLift = 14;  // image box bottom above the cell's y

}  // namespace

int pdfDoc::add(std::string body) {
  objs_.push_back(std::move(body));
  return static_cast<int>(objs_.size());
}

void pdfDoc::set(int k, std::string body) { objs_.at(static_cast<size_t>(k - 1)) = std::move(body); }

std::string pdfDoc::bytes(int root) const {
  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  offsets.reserve(objs_.size());
  for (size_t k = 0; k < objs_.size(); ++k) {
    // The offset is taken before the object's header line is written, since a cross-reference
    // entry must point at the object number itself.
    offsets.push_back(out.size());
    out += base::Sprintf("%d 0 obj\n", k + 1);
    out += objs_[k];
    out += "\nendobj\n";
  }
  const size_t xref = out.size();
  // Object 0 heads the free list and has its own entry, so 33 objects give a table of 34.
  out += base::Sprintf("xref\n0 %d\n0000000000 65535 f \n", objs_.size() + 1);
  for (size_t off : offsets) out += base::Sprintf("%010d 00000 n \n", off);
  out += base::Sprintf("trailer\n<< /Size %d /Root %d 0 R >>\nstartxref\n%d\n", objs_.size() + 1, root, xref);
  out += "%%EOF\n";
  return out;
}

std::string pdfStream(std::string_view dict, std::string_view data) {
  // The length counts the data alone; the newline before endstream is outside it. Readers rely on
  // the count to find the end of binary image data.
  std::string out = base::Sprintf("<< %s /Length %d >>\nstream\n", dict, data.size());
  out.append(data);
  out += "\nendstream";
  return out;
}

std::string pdfText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '(' || c == ')' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c >= ' ' && c <= '~') {
        out += static_cast<char>(c);
      } else {
        out += '?';
      }
      ++i;
      continue;
    }
    // One multi-byte UTF-8 sequence (or one stray byte) is one character.
    size_t n = c >= 0xF0 && c < 0xF8 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // The chain above gives 3 to bytes from 0xF8 up, which never begin a UTF-8 sequence, so they
    // are put back to a single byte.
    if (c >= 0xF8) n = 1;
    size_t k = 1;
    while (k < n && i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80) ++k;
    if (k < n) n = 1;  // broken sequence: the lead byte alone
    const std::string_view ch = s.substr(i, n);
    if (ch == "\xC2\xB7" || ch == "\xE2\x80\x93" || ch == "\xE2\x80\x94") {
      out += '-';
    } else if (ch == "\xC3\x97") {
      out += 'x';
    } else {
      out += '?';
    }
    i += n;
  }
  return out;
}

// Two mirrored Bezier curves run from the lower tip up the left side to the notch, then down the
// right. With size 10, c is 5: the tip lies 4.5 below y and the notch 2.5 above it.
std::string heartPath(double x, double y, double size) {
  const double c = size / 2;
  return base::Sprintf("%.2f %.2f m %.2f %.2f %.2f %.2f %.2f %.2f c %.2f %.2f %.2f %.2f %.2f %.2f c f\n", x,
                       y - 0.9 * c, x - 1.6 * c, y + 0.1 * c, x - 0.6 * c, y + 1.4 * c, x, y + 0.5 * c,
                       x + 0.6 * c, y + 1.4 * c, x + 1.6 * c, y + 0.1 * c, x, y - 0.9 * c);
}

std::optional<std::pair<int, int>> jpegSize(std::string_view jpeg) {
  try {
    base::ByteReader r(jpeg.data(), jpeg.size(), base::Endian::Big);
    if (r.U8() != 0xFF || r.U8() != 0xD8) return std::nullopt;
    for (;;) {
      if (r.U8() != 0xFF) return std::nullopt;
      uint8_t m = r.U8();
      while (m == 0xFF) m = r.U8();  // fill bytes
      if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;  // markers without a length
      if (m == 0xD9 || m == 0xDA) return std::nullopt;       // no frame header before the scan
      const uint16_t len = r.U16();
      // The length counts its own two bytes, so a value below 2 is damaged and would make the
      // unsigned subtraction in the skip below wrap to a huge number.
      if (len < 2) return std::nullopt;
      if (m == 0xC0 || m == 0xC1 || m == 0xC2) {
        r.U8();  // sample precision
        const int h = r.U16();
        const int w = r.U16();
        const int comps = r.U8();
        // contactSheet declares its images as DeviceRGB, so a grey or four-component JPEG must not
        // pass.
        if (w <= 0 || h <= 0 || comps != 3) return std::nullopt;
        return std::pair{w, h};
      }
      // Other frame types (lossless, hierarchical, arithmetic) are not
      // something a PDF reader must decode.
      if ((m >= 0xC3 && m <= 0xCF) && m != 0xC4 && m != 0xC8 && m != 0xCC) return std::nullopt;
      r.Skip(len - 2u);
    }
  } catch (const base::Fault&) {
    return std::nullopt;
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

namespace {

std::string caption(const library::Frame& f) {
  std::string c = base::Sprintf("#%d", f.index);
  if (f.rating > 0) c += "  " + std::string(static_cast<size_t>(std::min<int64_t>(f.rating, 1000)), '*');
  if (!f.mode.empty() && f.mode != "single") c += "  " + f.mode;
  return c;
}

std::string summary(const library::Roll& roll, size_t frames, int hearts, int page, int pages,
                    const base::Time& today) {
  const std::string parts[] = {
      neg::StockByKey(roll.stock).Name,
      roll.format,
      base::Sprintf("%d frames, %d hearted", frames, hearts),
      base::Sprintf("page %d/%d", page, pages),
      base::Sprintf("%04d-%02d-%02d", today.Year(), today.Month(), today.Day()),
  };
  std::string out;
  for (const auto& p : parts) {
    if (base::TrimSpace(p).empty()) continue;
    if (!out.empty()) out += "  -  ";
    out += p;
  }
  return out;
}

}  // namespace

std::string contactSheet(const library::Roll& roll, const std::vector<library::Frame>& frames,
                         const std::function<std::optional<std::string>(const library::Frame&)>& thumb,
                         const base::Time& today) {
  pdfDoc doc;
  // These four calls must come first and in this order: the numbers 1 to 4 are written as
  // constants in the bodies built below.
  doc.add("");  // catalog, filled last
  doc.add("");  // page tree, filled last
  doc.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  doc.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>");

  const int hearts = static_cast<int>(std::count_if(frames.begin(), frames.end(), [](const auto& f) { return f.heart; }));
  // Rounds up: 25 frames give (25 + 23) / 24 = 2 pages, and 24 frames give 1.
  const int pages = static_cast<int>((frames.size() + kPerPage - 1) / kPerPage);
  std::vector<std::string> kids;
  for (int p = 1; p <= pages; ++p) {
    std::string content;
    std::vector<std::pair<std::string, int>> images;
    content += base::Sprintf("BT /F2 16 Tf %.1f %.1f Td (%s) Tj ET\n", 36.0, 790.0, pdfText(roll.name));
    content += base::Sprintf("BT /F1 9 Tf 0.35 g %.1f %.1f Td (%s) Tj ET 0 g\n", 36.0, 774.0,
                             pdfText(summary(roll, frames.size(), hearts, p, pages, today)));
    const size_t first = static_cast<size_t>(p - 1) * kPerPage;
    const size_t last = std::min(frames.size(), first + kPerPage);
    for (size_t n = first; n < last; ++n) {
      const library::Frame& f = frames[n];
      const int m = static_cast<int>(n - first);
      const int c = m % kCols, r = m / kCols;
      const double cx = kLeft + kColStep * c;
      // PDF y grows upwards, so rows count down from kTop. The fifth cell, m = 4, is row 1, column
      // 0: 760 - 224.67 - 10 = 525.33.
      const double cy = kTop - (r + 1) * kRowStep - r * kRowGap;
      std::optional<std::string> jpeg;
      try {
        jpeg = thumb(f);
      } catch (const std::exception&) {
        jpeg.reset();  // the cell shows its caption only
      }
      const auto size = jpeg ? jpegSize(*jpeg) : std::nullopt;
      if (size) {
        const auto [w, h] = *size;
        const int obj = doc.add(pdfStream(
            base::Sprintf("/Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB "
                          "/BitsPerComponent 8 /Filter /DCTDecode",
                          w, h),
            *jpeg));
        const std::string name = base::Sprintf("Im%d", n);
        images.emplace_back(name, obj);
        // The smaller ratio fits both sides and keeps the shape; small pictures are enlarged too.
        // A 36 x 40 thumbnail gives min(3.42, 2.46) and is drawn 88.50 x 98.33.
        const double s = std::min(kBoxW / w, kBoxH / h);
        const double dw = w * s, dh = h * s;
        const double x0 = cx + (kBoxW - dw) / 2, y0 = cy + kImageLift + (kBoxH - dh) / 2;
        // A PDF image fills the unit square; cm stretches it to dw x dh, and q and Q keep that
        // matrix away from the operators that follow.
        content += base::Sprintf("q %.2f 0 0 %.2f %.2f %.2f cm /%s Do Q\n", dw, dh, x0, y0, name);
        if (f.heart) {
          const double hx = x0 + dw - 9, hy = y0 + dh - 9;
          // White is drawn first and larger, so it shows as a rim round the smaller coloured
          // heart.
          content += base::Sprintf("q 1 1 1 rg %s 0.89 0.20 0.36 rg %s Q\n", heartPath(hx, hy, 11),
                                   heartPath(hx, hy, 9));
        }
      }
      content += base::Sprintf("BT /F1 8 Tf %.1f %.1f Td (%s) Tj ET\n", cx, cy + 3, pdfText(caption(f)));
    }
    std::string resources = base::Sprintf("<< /Font << /F1 %d 0 R /F2 %d 0 R >> /XObject << ", 3, 4);
    for (const auto& [name, obj] : images) resources += base::Sprintf("/%s %d 0 R ", name, obj);
    resources += ">> >>";
    const int contentObj = doc.add(pdfStream("", content));
    const int pageObj = doc.add(base::Sprintf(
        "<< /Type /Page /Parent %d 0 R /MediaBox [0 0 %.0f %.0f] /Resources %s /Contents %d 0 R >>", 2, kPageW,
        kPageH, resources, contentObj));
    kids.push_back(base::Sprintf("%d 0 R", pageObj));
  }
  std::string joined;
  for (const auto& k : kids) {
    if (!joined.empty()) joined += ' ';
    joined += k;
  }
  doc.set(2, base::Sprintf("<< /Type /Pages /Kids [%s] /Count %d >>", joined, pages));
  doc.set(1, base::Sprintf("<< /Type /Catalog /Pages %d 0 R >>", 2));
  return doc.bytes(1);
}

namespace {

void hContactSheet(App& a, http::Reply& w, http::Request& r) {
  const std::string id = r.PathValue("id");
  const auto roll = a.Lib->Roll(id);
  if (!roll) {
    fail(w, 404, "no such roll");
    return;
  }
  std::vector<library::Frame> frames = a.Lib->Frames(id, false, 0, "", "");
  // contactSheet fills cells in the order given, so this sort decides the layout; equal indexes
  // keep the order Frames returned.
  std::stable_sort(frames.begin(), frames.end(), [](const auto& x, const auto& y) { return x.index < y.index; });
  if (frames.empty()) {
    fail(w, 409, "this roll has no frames yet");
    return;
  }
  const std::string pdf = contactSheet(
      *roll, frames, [&a](const library::Frame& f) -> std::optional<std::string> { return a.Cache().Thumb(f); },
      a.Clock().Now().Local());
  w.Header().Set("Content-Type", "application/pdf");
  w.Header().Set("Content-Disposition", base::Sprintf("inline; filename=\"%s-contact.pdf\"", id));
  w.Write(pdf);
}

}  // namespace

// The handler keeps a reference to the App, so the App must outlive the registered route.
void contactRoutes(App& a, const Handle& handle) {
  handle("GET /api/rolls/{id}/contact.pdf", [&a](http::Reply& w, http::Request& r) { hContactSheet(a, w, r); });
}

}  // namespace pelorin::server
