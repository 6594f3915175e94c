// The contact sheet of a roll: GET /api/rolls/{id}/contact.pdf answers a
// printable PDF 1.4 written by hand, with no PDF library. A4 pages of up to
// 24 thumbnails (four columns, six rows) under a title and a summary line;
// each cell shows the frame's thumbnail JPEG passed through unchanged as a
// DCT image, a caption (frame number, rating stars, capture mode) and a
// heart on hearted frames. Text uses the standard Helvetica and
// Helvetica-Bold fonts with the WinAnsi encoding.
//
// Object numbers: 1 the catalog and 2 the page tree (filled in last), 3 and
// 4 the fonts "F1" and "F2", then page by page the page's images, its
// content stream and its page object. All numbers are formatted without the
// C locale, so the file is the same whatever the process locale.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"
#include "library/records.h"
#include "server/api.h"

namespace pelorin::server {

// The PDF document being built: object bodies numbered from 1 in list
// order.
class pdfDoc {
 public:
  // Appends a body and answers its object number.
  int add(std::string body);
  // Replaces the body of object k (1-based, already added).
  void set(int k, std::string body);
  int count() const { return static_cast<int>(objs_.size()); }
  // The whole file: header, objects, cross-reference table (20 bytes per
  // entry) and trailer naming root.
  std::string bytes(int root) const;

 private:
  std::vector<std::string> objs_;
};

// A stream object body: "<< dict /Length n >>\nstream\n", data, "\nendstream".
std::string pdfStream(std::string_view dict, std::string_view data);
// Text made safe inside a PDF string literal, per UTF-8 code point: "(", ")"
// and "\" escaped; space to "~" kept; "·", "–", "—" become "-", "×" "x";
// everything else (a broken byte included) "?".
std::string pdfText(std::string_view s);
// Content-stream operators filling a heart of that size whose lower tip is
// 0.45 size below (x, y).
std::string heartPath(double x, double y, double size);

// Width and height from a JPEG's frame header (SOF0, SOF1 or SOF2 with three
// components and both sides above 0), read with the checked byte reader;
// none for anything else, truncated or damaged input included.
std::optional<std::pair<int, int>> jpegSize(std::string_view jpeg);

// The sheet of roll with its frames (already sorted by index): thumb
// answers a frame's thumbnail JPEG or none; today is the date on the
// summary line. Frames must not be empty.
std::string contactSheet(const library::Roll& roll, const std::vector<library::Frame>& frames,
                         const std::function<std::optional<std::string>(const library::Frame&)>& thumb,
                         const base::Time& today);

// GET /api/rolls/{id}/contact.pdf is registered by contactRoutes (api.h).

}  // namespace pelorin::server
