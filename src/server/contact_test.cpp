// The contact sheet: the hand-written PDF's bytes and structure, checked by
// our own reading and by outside PDF readers (qpdf, poppler, mupdf), and
// the route's answers.
#include "server/contact.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "base/testing/regex.h"
#include "base/testing/testutil.h"
#include "http/request.h"
#include "server/testing/apitest.h"
#include "server/testing/pictures.h"

namespace pelorin::server {
namespace {

using testutil::haveTool;
using testutil::output;
using testutil::run;

TEST(PdfText, Table) {
  // The literal for the multiplication sign is split before its 7, because a hex escape takes all
  // hex digits that follow and would swallow the digit.
  const std::pair<std::string, std::string> cases[] = {
      {"plain text ~ 123", "plain text ~ 123"},
      {"a(b)\xC3\xA9", "a\\(b\\)?"},  // é is one character, one "?"
      {"back\\slash", "back\\\\slash"},
      {"A \xC2\xB7 B \xE2\x80\x93 C \xE2\x80\x94 D", "A - B - C - D"},
      {"6\xC3\x97" "7", "6x7"},
      {"tab\there", "tab?here"},
      {"\xF0\x9F\x98\x80!", "?!"},       // a four-byte character
      {"\xE2\x80", "??"},                // a broken sequence: byte by byte
      {"\xFF", "?"},
  };
  for (const auto& [in, want] : cases) { EXPECT_EQ(pdfText(in), want) << in; }
}

// Size 10 makes the half size 5, so the tip is at 200 - 0.9 * 5 = 195.50 and the outer left
// control point at 100 - 1.6 * 5 = 92.00. The second curve mirrors the first about x = 100.
TEST(HeartPath, Exact) {
  EXPECT_EQ(heartPath(100, 200, 10),
            "100.00 195.50 m 92.00 200.50 97.00 207.00 100.00 202.50 c "
            "103.00 207.00 108.00 200.50 100.00 195.50 c f\n");
}

// Builds one JPEG frame header segment by hand, so a case can pick a marker, size and component
// count that an ordinary encoder would not write.
std::string sof(uint8_t marker, int w, int h, int comps) {
  std::string s = "\xFF";
  s += static_cast<char>(marker);
  // The 8 covers the length field itself (2), precision (1), height (2), width (2) and component
  // count (1); each component adds 3. Three components give 17, and the whole segment is 19 bytes
  // with its marker.
  const int len = 8 + 3 * comps;
  s += static_cast<char>(len >> 8);
  s += static_cast<char>(len & 0xFF);
  s += '\x08';
  // Height goes before width, as the format has it. The cases with unequal sides would catch a
  // reader that swaps the two.
  s += static_cast<char>(h >> 8);
  s += static_cast<char>(h & 0xFF);
  s += static_cast<char>(w >> 8);
  s += static_cast<char>(w & 0xFF);
  s += static_cast<char>(comps);
  // The explicit count of 3 keeps the trailing zero byte, which a plain literal would lose. The
  // ids may repeat, since jpegSize stops reading after the component count.
  for (int i = 0; i < comps; ++i) s += std::string("\x01\x11\x00", 3);
  return s;
}

TEST(JpegSize, Table) {
  const std::string soi = "\xFF\xD8";
  // A segment of length 4 carries two data bytes, so jpegSize has to skip exactly those to land on
  // the next marker.
  const std::string app0 = std::string("\xFF\xE0\x00\x04\x00\x00", 6);
  struct Case {
    std::string what, bytes;
    std::optional<std::pair<int, int>> want;
  };
  // The truncated header keeps 7 bytes, which end after the height, so the reader runs out at the
  // width. The length 0xFFFF asks for a skip of 65533 bytes that are not there. Both must come
  // back as none and not as an exception.
  const Case cases[] = {
      {"baseline", soi + app0 + sof(0xC0, 480, 320, 3), std::pair{480, 320}},
      {"extended", soi + sof(0xC1, 7, 5, 3), std::pair{7, 5}},
      {"progressive", soi + sof(0xC2, 320, 480, 3), std::pair{320, 480}},
      {"fill bytes and a restart marker", soi + "\xFF\xFF\xFF\xD0" + sof(0xC0, 9, 9, 3), std::pair{9, 9}},
      {"grey", soi + sof(0xC0, 16, 16, 1), std::nullopt},
      {"CMYK", soi + sof(0xC0, 16, 16, 4), std::nullopt},
      {"lossless", soi + sof(0xC3, 16, 16, 3), std::nullopt},
      {"arithmetic", soi + sof(0xC9, 16, 16, 3), std::nullopt},
      {"zero width", soi + sof(0xC0, 0, 16, 3), std::nullopt},
      {"zero height", soi + sof(0xC0, 16, 0, 3), std::nullopt},
      {"scan before the frame header", soi + "\xFF\xDA\x00\x02", std::nullopt},
      {"truncated frame header", soi + sof(0xC0, 16, 16, 3).substr(0, 7), std::nullopt},
      {"segment length past the end", soi + std::string("\xFF\xE1\xFF\xFF", 4), std::nullopt},
      {"segment length below 2", soi + std::string("\xFF\xE1\x00\x01", 4), std::nullopt},
      {"not a JPEG", "GIF89a", std::nullopt},
      {"empty", "", std::nullopt},
      {"a real encoder's file", testing::jpegBytes(33, 21), std::pair{33, 21}},
  };
  for (const auto& c : cases) { EXPECT_EQ(jpegSize(c.bytes), c.want) << c.what; }
}

// 25 frames: every third without a thumbnail header we accept, hearts and
// ratings on some, frame 7 an import with 3 stars.
struct Sheet {
  library::Roll roll;
  std::vector<library::Frame> frames;
  // Keyed by frame id. The callback reads it while the constructor runs, so it must be filled
  // before contactSheet is called.
  std::map<std::string, std::string> thumbs;
  std::string pdf;

  // The default of 25 is one more than a page holds, so the sheet gets a second page with a single
  // cell.
  explicit Sheet(int n = 25) {
    roll.id = "r1";
    roll.name = "Summer (Lisbon) \xC3\xA9t\xC3\xA9";
    roll.stock = "nosuchstock";  // shows the first row's name
    roll.format = "135";
    for (int i = 1; i <= n; ++i) {
      library::Frame f;
      f.id = "f" + std::to_string(i);
      f.index = i;
      // Even frames are "single", which the caption leaves out; odd ones show "import".
      f.mode = i % 2 == 0 ? "single" : "import";
      f.rating = i == 7 ? 3 : 0;
      // Frames 5, 10, 15, 20 and 25 are hearted, the 5 that the summary line must report.
      f.heart = i % 5 == 0;
      frames.push_back(f);
      // Even frames are landscape, 48 x 32, and odd ones portrait, 36 x 40, so both the width and
      // the height of the image box get to limit the scale.
      thumbs[f.id] = testing::jpegBytes(i % 2 == 0 ? 48 : 36, i % 2 == 0 ? 32 : 40);
    }
    // The date is fixed, which keeps the summary line and so the whole file the same from run to
    // run.
    pdf = contactSheet(
        roll, frames,
        [this](const library::Frame& f) -> std::optional<std::string> { return thumbs.at(f.id); },
        base::Time::Date(2026, 3, 4, 10, 0, 0, 0));
  }
};

TEST(ContactSheet, FileStructure) {
  Sheet s;
  const std::string& pdf = s.pdf;
  ASSERT_GE(pdf.size(), 15u);
  // The 15 bytes are the 9 of the version line and 6 of a comment line whose four bytes above 0x7F
  // mark the file as binary.
  EXPECT_EQ(pdf.substr(0, 15), std::string("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n", 15));
  EXPECT_TRUE(pdf.ends_with("%%EOF\n"));
  EXPECT_NE(pdf.find("3 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"),
            std::string::npos);
  EXPECT_NE(pdf.find("4 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding "
                     "/WinAnsiEncoding >>"),
            std::string::npos);
  EXPECT_NE(pdf.find("1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>"), std::string::npos);

  // The cross-reference table: every entry is 20 bytes and points at its
  // object's header line.
  const size_t sx = pdf.rfind("startxref\n");
  ASSERT_NE(sx, std::string::npos);
  // Ten is the length of "startxref" and its newline; the number after it is the byte offset of
  // the table.
  const size_t xref = std::stoul(pdf.substr(sx + 10));
  ASSERT_EQ(pdf.compare(xref, 5, "xref\n"), 0);
  const size_t countAt = xref + 7;  // "xref\n0 "
  const int size = std::stoi(pdf.substr(countAt));
  const size_t entries = pdf.find('\n', countAt) + 1;
  EXPECT_EQ(pdf.compare(entries, 20, "0000000000 65535 f \n"), 0);
  // Starts at 1 because entry 0 is the free-list head checked above. Fixed 20-byte entries let
  // entry k be found by multiplication alone.
  for (int k = 1; k < size; ++k) {
    const std::string e = pdf.substr(entries + 20 * static_cast<size_t>(k), 20);
    ASSERT_TRUE(std::regex_match(e, std::regex("\\d{10} 00000 n \n"))) << e;
    const size_t off = std::stoul(e.substr(0, 10));
    // The 7 is the length of " 0 obj" with its newline, so the comparison covers the whole header
    // line and object 1 cannot match object 11.
    EXPECT_EQ(pdf.compare(off, std::to_string(k).size() + 7, std::to_string(k) + " 0 obj\n"), 0) << k;
  }
  EXPECT_NE(pdf.find("trailer\n<< /Size " + std::to_string(size) + " /Root 1 0 R >>"), std::string::npos);
  // 4 fixed objects, 25 images, 2 contents and 2 pages: /Size is one more.
  EXPECT_EQ(size, 4 + 25 + 2 + 2 + 1);
}

TEST(ContactSheet, Content) {
  Sheet s;
  const std::string& pdf = s.pdf;
  // An empty dict leaves two spaces before the length, which is how a page's content stream
  // begins.
  EXPECT_NE(pdf.find("<<  /Length "), std::string::npos);
  EXPECT_NE(pdf.find("BT /F2 16 Tf 36.0 790.0 Td (Summer \\(Lisbon\\) ?t?) Tj ET\n"), std::string::npos);
  // The unknown stock shows the first row's name; page numbers and date.
  const std::string first = neg::Stocks().front().Name;
  EXPECT_NE(pdf.find("BT /F1 9 Tf 0.35 g 36.0 774.0 Td (" + first +
                     "  -  135  -  25 frames, 5 hearted  -  page 2/2  -  2026-03-04) Tj ET 0 g\n"),
            std::string::npos);
  EXPECT_NE(pdf.find("(#7  ***  import) Tj"), std::string::npos);
  EXPECT_NE(pdf.find("(#8) Tj"), std::string::npos);  // "single" and no rating
  // Page 2's only cell: top left, cell y 647.67.
  EXPECT_NE(pdf.find("BT /F1 8 Tf 36.0 650.7 Td (#25  import) Tj ET\n"), std::string::npos);
  EXPECT_NE(pdf.find("/Im24 Do Q\n"), std::string::npos);  // numbered in the whole list
  // The bottom-right cell of page 1: cell y 36.
  EXPECT_NE(pdf.find("BT /F1 8 Tf 435.8 39.0 Td (#24) Tj ET\n"), std::string::npos);
  // Frame 5 is hearted: a white heart under a pink one at the image's top
  // right corner. Its thumbnail is 36 x 40: s = 98.33/40, drawn 88.50 x 98.33
  // in cell 4 (x 36, row 1).
  const double sc = 98.33333333333333 / 40;
  // The height limits the scale: dw is 88.50 and dh fills the box at 98.33. That puts x0 at 53.375
  // and y0 at 539.33. The sums follow the order of operations in contactSheet, so rounding to two
  // decimals agrees.
  const double dw = 36 * sc, dh = 40 * sc;
  const double x0 = 36 + (123.25 - dw) / 2;
  const double y0 = 760 - 2 * 112.33333333333333 - 10 + 14 + (98.33333333333333 - dh) / 2;
  // heartPath ends in a newline, so the second colour starts a new line. The heart's centre lies 9
  // points in from the image's top and right edges.
  const std::string heart = "q 1 1 1 rg " + heartPath(x0 + dw - 9, y0 + dh - 9, 11) + " 0.89 0.20 0.36 rg " +
                            heartPath(x0 + dw - 9, y0 + dh - 9, 9) + " Q\n";
  EXPECT_NE(pdf.find(heart), std::string::npos);
  // Image names count from 0 over the whole list, so frame 5 is Im4.
  EXPECT_NE(pdf.find(base::Sprintf("q %.2f 0 0 %.2f %.2f %.2f cm /Im4 Do Q\n", dw, dh, x0, y0)), std::string::npos);
}

// Covers both ways to have no picture: frame a's callback throws, and frame b's bytes open like a
// JPEG but have a space where the next marker should be.
TEST(ContactSheet, MissingThumbnailShowsTheCaptionOnly) {
  library::Roll roll;
  roll.name = "R";
  library::Frame a, b;
  a.id = "a";
  a.index = 1;
  b.id = "b";
  b.index = 2;
  const std::string pdf = contactSheet(
      roll, {a, b},
      [](const library::Frame& f) -> std::optional<std::string> {
        if (f.id == "a") throw base::Error("no thumbnail");
        return std::string("\xFF\xD8 not really", 13);
      },
      base::Time::Date(2026, 1, 2, 0, 0, 0, 0));
  EXPECT_EQ(pdf.find("/Subtype /Image"), std::string::npos);
  EXPECT_NE(pdf.find("(#1) Tj"), std::string::npos);
  EXPECT_NE(pdf.find("(#2) Tj"), std::string::npos);
  // With no images the page still writes its XObject dictionary, empty.
  EXPECT_NE(pdf.find("/XObject << >> >>"), std::string::npos);
}

// Numbers are written the same under a locale with a decimal comma.
TEST(ContactSheet, LocaleIndependent) {
  // The reference sheet must be made before the locale object below exists, so that it is
  // formatted under the ordinary locale.
  const std::string before = Sheet(3).pdf;
  testutil::CommaDecimalLocale de;
  if (!de.ok()) GTEST_SKIP() << "no comma locale";
  EXPECT_EQ(Sheet(3).pdf, before);
}

// Unlike the temporary directory of the test below, this one has a fixed name and nothing here
// deletes it, so the rendered pages can be looked at after a run.
std::string artefacts() {
  const std::string dir = std::filesystem::temp_directory_path().string() + "/pelorin-contact-artefacts";
  std::filesystem::create_directories(dir);
  return dir;
}

// Each tool's checks run only where that tool is installed, so a pass on a machine without them
// says less.
TEST(ContactSheetTools, OutsideReadersAgree) {
  Sheet s;
  testutil::TempDir dir;
  const std::string path = dir / "sheet.pdf";
  testutil::writeFile(path, s.pdf);

  if (haveTool("qpdf")) {
    // The echoed exit status travels in the captured text, where it can be checked together with
    // the messages.
    const std::string out = output("qpdf --check " + path + " 2>&1; echo rc=$?");
    EXPECT_NE(out.find("rc=0"), std::string::npos) << out;
    EXPECT_NE(out.find("No syntax or stream encoding errors found"), std::string::npos) << out;
    EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
    const std::string qdf = dir / "qdf.pdf";
    // qpdf writes the file anew from what it parsed, so finding the captions and coordinates in
    // the copy shows that it read the content streams as intended.
    ASSERT_EQ(run("qpdf --qdf --object-streams=disable " + path + " " + qdf), 0);
    const std::string q = testutil::readFile(qdf);
    EXPECT_NE(q.find("(#7  ***  import) Tj"), std::string::npos);
    EXPECT_NE(q.find("36.0 650.7 Td"), std::string::npos);
    EXPECT_NE(q.find("(Summer \\(Lisbon\\) ?t?) Tj"), std::string::npos);
  }
  if (haveTool("pdfinfo")) {
    const std::string out = output("pdfinfo " + path);
    EXPECT_TRUE(std::regex_search(out, std::regex("\nPages: +2\n"))) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("\nPage size: +595 x 842 pts \\(A4\\)\n"))) << out;
  }
  if (haveTool("pdfimages")) {
    const std::string out = output("pdfimages -list " + path);
    int jpegs = 0, sized = 0;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream f(line);
      std::string page, num, type, width, height, color, comp, bpc, enc;
      f >> page >> num >> type >> width >> height >> color >> comp >> bpc >> enc;
      // Skips the heading and ruler lines of the listing, whose third column is not "image". An
      // encoding of "jpeg" shows that the thumbnail's own data was embedded.
      if (type != "image" || enc != "jpeg") continue;
      ++jpegs;
      const int idx = jpegs;  // listed in page order, as the frames
      const bool even = idx % 2 == 0;
      if (width == (even ? "48" : "36") && height == (even ? "32" : "40") && color == "rgb" && comp == "3") ++sized;
    }
    EXPECT_EQ(jpegs, 25) << out;
    EXPECT_EQ(sized, 25) << out;
  }
  if (haveTool("mutool")) {
    const std::string out = output("mutool show " + path + " xref 2>&1");
    EXPECT_NE(out.find("xref"), std::string::npos) << out;
    EXPECT_EQ(out.find("error"), std::string::npos) << out;
    EXPECT_EQ(out.find("warning"), std::string::npos) << out;
  }
  {
    // Every xref offset points at "k 0 obj", read by Python.
    const std::string script = dir / "xref.py";
    // Repeats the offset check of FileStructure with separate code. The expected 34 is the table
    // size: 33 objects and the free-list entry.
    testutil::writeFile(script,
                        "import re,sys\n"
                        "d=open(sys.argv[1],'rb').read()\n"
                        "x=int(d[d.rindex(b'startxref\\n')+10:].split(b'\\n')[0])\n"
                        "n=int(d[x:].split(b'\\n')[1].split()[1])\n"
                        "body=d[x:].split(b'\\n',2)[2]\n"
                        "bad=0\n"
                        "for k in range(1,n):\n"
                        "  e=body[20*k:20*k+20]\n"
                        "  assert len(e)==20 and e.endswith(b' 00000 n \\n'),e\n"
                        "  off=int(e[:10])\n"
                        "  if not d[off:].startswith(b'%d 0 obj\\n'%k): bad+=1\n"
                        "print('ok' if bad==0 else 'bad %d'%bad, n)\n");
    if (haveTool("/usr/bin/python3")) {
      EXPECT_EQ(output("/usr/bin/python3 " + script + " " + path), "ok 34\n");
    }
  }
  if (haveTool("pdftoppm")) {
    const std::string keep = artefacts();
    // A low resolution of 40 dpi is enough here, as the test asks only that both pages render to a
    // file.
    EXPECT_EQ(run("pdftoppm -r 40 -png " + path + " " + keep + "/contact"), 0);
    EXPECT_TRUE(std::filesystem::exists(keep + "/contact-1.png"));
    EXPECT_TRUE(std::filesystem::exists(keep + "/contact-2.png"));
  }
}

// The route over a real application: missing roll, empty roll, a sheet.
TEST(ContactRoute, Answers) {
  apitest::Fixture fx;
  std::map<std::string, http::Handler> routes;
  // Stands in for the router by storing each handler under its pattern, so the handler can be
  // called directly. It refers to the fixture's App, which therefore has to stay alive for the
  // whole test.
  contactRoutes(*fx.app, [&](const std::string& pattern, http::Handler h) { routes[pattern] = std::move(h); });
  ASSERT_EQ(routes.size(), 1u);
  auto& h = routes.at("GET /api/rolls/{id}/contact.pdf");

  auto get = [&](const std::string& id) {
    http::Request r;
    r.method = "GET";
    // With no router to match the pattern, the id has to be put in the request by hand.
    r.SetPathValue("id", id);
    auto rec = std::make_unique<http::Recorder>();
    h(*rec, r);
    return rec;
  };
  {
    auto rec = get("nosuch");
    EXPECT_EQ(rec->Status(), 404);
    EXPECT_NE(rec->BodyText().find("no such roll"), std::string::npos);
  }
  // A roll that exists but has no frames must answer 409, apart from the 404 for an unknown id.
  const auto roll = fx.roll("Empty");
  {
    auto rec = get(roll.id);
    EXPECT_EQ(rec->Status(), 409);
    EXPECT_NE(rec->BodyText().find("this roll has no frames yet"), std::string::npos);
  }
  fx.frame(roll.id, "b.jpg", testing::jpegBytes(64, 48));
  fx.frame(roll.id, "a.jpg", "not a JPEG");  // no thumbnail: caption only
  auto rec = get(roll.id);
  EXPECT_EQ(rec->Status(), 200);
  EXPECT_EQ(rec->SentHeader().Get("Content-Type"), "application/pdf");
  EXPECT_EQ(rec->SentHeader().Get("Content-Disposition"), "inline; filename=\"" + roll.id + "-contact.pdf\"");
  const std::string pdf = rec->BodyText();
  EXPECT_TRUE(pdf.starts_with("%PDF-1.4\n"));
  EXPECT_EQ(std::count(pdf.begin(), pdf.end(), '\n') > 10, true);
  // The real JPEG gives the image object, while the two captions below show that the unreadable
  // frame still has its cell.
  EXPECT_NE(pdf.find("/Subtype /Image"), std::string::npos);
  EXPECT_NE(pdf.find("(#1  import) Tj"), std::string::npos);
  EXPECT_NE(pdf.find("(#2  import) Tj"), std::string::npos);
}

}  // namespace
}  // namespace pelorin::server
