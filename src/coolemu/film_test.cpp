// Pictures as film frames (checked against djpeg and ImageMagick), the
// panorama strip's picture choice, and the strip feeder's sensors.
#include "coolemu/film.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/testutil.h"
#include "coolemu/strip.h"

namespace pelorin::coolemu {
namespace {

using testutil::TempDir;

// Adjacent literals join into one command, so PELORIN_SOURCE_DIR must be a string literal. The
// trailing space lets callers append arguments directly.
const std::string kRef = "/usr/bin/python3 " PELORIN_SOURCE_DIR "/testdata/coolemu/loadref.py ";

// Without these tools the comparisons are skipped instead of failing.
bool haveTools() {
  return testutil::haveTool("convert") && testutil::haveTool("djpeg") && testutil::haveTool("/usr/bin/python3");
}

// The reference picture, with lin in the same order as FilmFrame::Lin.
struct Ref {
  int64_t W = 0, H = 0;
  std::vector<double> lin;
};

// Expects the width, the height and then the values, separated by white space. Empty output leaves
// a 0 x 0 picture, which compare rejects by its size.
Ref parseRef(const std::string& text) {
  std::istringstream in(text);
  Ref r;
  in >> r.W >> r.H;
  double v;
  while (in >> v) r.lin.push_back(v);
  return r;
}

// Compares a frame with the reference: sizes exactly; values exactly where
// the decoders agree, within one 8-bit code (0.01 in linear light) where
// their colour conversions round differently.
void compare(const FilmFrame& f, const Ref& r, double exactShare) {
  ASSERT_EQ(f.W, r.W);
  ASSERT_EQ(f.H, r.H);
  // Checked before the loop, which indexes both arrays with the same i.
  ASSERT_EQ(f.Lin.size(), r.lin.size());
  size_t exact = 0;
  for (size_t i = 0; i < r.lin.size(); i++) {
    // A failed ASSERT leaves compare but not the calling test. The printed index gives pixel i / 3
    // and channel i % 3.
    ASSERT_NEAR(f.Lin[i], r.lin[i], 0.01) << i;
    exact += double(f.Lin[i]) == r.lin[i];
  }
  // For a 270x100 frame, a share of 0.75 requires at least 60750 of the 81000 values to match
  // exactly.
  EXPECT_GE(double(exact), exactShare * double(r.lin.size()));
}

TEST(LoadFrame, JPEGAgainstDjpeg) {
  if (!haveTools()) GTEST_SKIP() << "needs convert (imagemagick), djpeg (libjpeg-turbo-progs) and python3";
  TempDir d;
  struct Case {
    std::string name, make;
    double lengthMM, acrossMM;
    int64_t W, H;
  };
  // One picture too wide, one too tall and one that already fits. The last column pair is the
  // expected crop: int(100 * 65 / 24) = 270, int(100 * 24 / 65) = 36, and 75x100 whole.
  const Case cases[] = {
      {"land.jpg", "-size 300x100 gradient:red-blue \\( -size 100x300 gradient:black-lime -rotate 90 \\) -compose plus -composite",
       65, 24, 270, 100},
      {"port.jpg", "-size 100x300 gradient:yellow-navy \\( -size 300x100 gradient:white-black -rotate 90 \\) -compose multiply -composite",
       65, 24, 100, 36},
      {"exact.jpg", "-size 75x100 gradient:orange-teal", 18, 24, 75, 100},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = d / c.name;
    // Sampling 1x1 stores colour at full resolution, so the decoders cannot differ in how they
    // enlarge it.
    ASSERT_EQ(testutil::run("convert " + c.make + " -sampling-factor 1x1 -quality 92 '" + path + "'"), 0);
    ASSERT_EQ(testutil::run("djpeg -dct int -nosmooth -ppm -outfile '" + path + ".ppm' '" + path + "'"), 0);
    const Ref r = parseRef(testutil::output(kRef + "ppm '" + path + ".ppm' " + std::to_string(c.lengthMM) + " " +
                                            std::to_string(c.acrossMM)));
    const FilmFrame f = LoadFrame(path, c.lengthMM, c.acrossMM);
    // Fixed sizes check the crop independently of the reference script.
    EXPECT_EQ(f.W, c.W);
    EXPECT_EQ(f.H, c.H);
    EXPECT_EQ(f.Name, path);
    EXPECT_EQ(f.Start, 0);
    EXPECT_DOUBLE_EQ(f.Length, 2700 * c.lengthMM / 25.4);
    compare(f, r, 0.75);
  }
}

TEST(LoadFrame, SixteenBitPNGWithAlpha) {
  if (!haveTools()) GTEST_SKIP() << "needs convert (imagemagick), djpeg and python3";
  TempDir d;
  const std::string path = d / "a.png";
  // PNG64 forces 16-bit RGBA, which takes fromPNG through its 16-bit and alpha paths.
  ASSERT_EQ(testutil::run("convert -size 120x80 'gradient:rgba(255,40,0,1)-rgba(0,90,255,0.3)' -depth 16 'PNG64:" +
                          path + "'"),
            0);
  ASSERT_EQ(testutil::run("convert '" + path + "' -depth 16 -endian MSB 'rgba:" + path + ".raw'"), 0);
  // Raw samples have no header, so the size 120 80 is passed along with the frame's mm.
  const Ref r = parseRef(testutil::output(kRef + "rgba16 '" + path + ".raw' 120 80 84 36"));
  const FilmFrame f = LoadFrame(path, 84, 36);
  EXPECT_EQ(f.W, 120);
  // 120 * 36 / 84 is 51.4, cut down to 51 rows.
  EXPECT_EQ(f.H, 51);
  // Every value must match here: premultiplying is integer arithmetic, with no colour conversion
  // to round differently.
  compare(f, r, 1.0);
}

TEST(LoadFrame, NarrowPictureKeepsAPixel) {
  if (!testutil::haveTool("convert")) GTEST_SKIP() << "needs convert (imagemagick)";
  TempDir d;
  // 1 x 100 for a 65 x 24 mm frame crops to 1 x int(0.37): kept at 1 x 1.
  ASSERT_EQ(testutil::run("convert -size 1x100 xc:white '" + d / "n.png" + "'"), 0);
  const FilmFrame f = LoadFrame(d / "n.png", 65, 24);
  EXPECT_EQ(f.W, 1);
  EXPECT_EQ(f.H, 1);
  // White is code 255, which the sRGB table decodes to exactly 1.
  EXPECT_EQ(f.Lin, (std::vector<float>{1, 1, 1}));
  // Row 7 lies far outside the picture; sample clamps it to the single pixel.
  EXPECT_EQ(f.sample(0, 0.2, 7), 1.0);
}

TEST(LoadFrame, Errors) {
  TempDir d;
  // An open failure is the file system's error, unchanged.
  const std::string missing = d / "missing.jpg";
  const std::string openErr = testutil::errorText([&] { LoadFrame(missing, 65, 24); });
  EXPECT_NE(openErr, "");
  // A doubled path would show that the open error had also been given LoadFrameBytes's prefix.
  EXPECT_EQ(openErr.find(missing + ": " + missing), std::string::npos);
  // A broken picture: "path: decoder error".
  const std::string broken = d / "broken.jpg";
  // Starts like a JPEG and then turns to junk, so reading succeeds and decoding is what fails.
  testutil::writeFile(broken, std::string("\xFF\xD8\xFF\xE0", 4) + std::string(40, 'x'));
  const std::string e = testutil::errorText([&] { LoadFrame(broken, 65, 24); });
  EXPECT_EQ(e.rfind(broken + ": ", 0), 0u) << e;
  const std::string text = d / "text.png";
  // The loader judges by content, not by extension, and these five bytes are too short for its PNG
  // test.
  testutil::writeFile(text, "hello");
  EXPECT_EQ(testutil::errorText([&] { LoadFrame(text, 65, 24); }).rfind(text + ": ", 0), 0u);
  // A header promising far more pixels than the file holds.
  const std::string huge = PELORIN_SOURCE_DIR "/testdata/coolemu/huge.png";
  // The claimed 10^10 pixels must be refused from the header, before any picture memory is
  // reserved.
  EXPECT_EQ(testutil::errorText([&] { LoadFrame(huge, 65, 24); }),
            huge + ": picture of 100000x100000 in 69 bytes: too large or damaged");
}

TEST(PanoStrip, PicturesAndKinds) {
  EXPECT_EQ(testutil::errorText([] { PanoStrip("35mm", ""); }), "unknown strip \"35mm\" (xpan, 690, half)");
  struct Kind {
    std::string kind;
    size_t frames;
    double lengthMM, acrossMM, gapMM;
  };
  // Repeats PanoStrip's own table, so a change to a strip's measurements has to be made in both
  // places.
  for (const Kind& k : {Kind{"xpan", 3, 65, 24, 2.5}, Kind{"690", 2, 84, 36, 4}, Kind{"half", 10, 18, 24, 1.5}}) {
    // A missing folder must act like an empty one and give generated frames.
    const PanoFilm p = PanoStrip(k.kind, "/nonexistent/folder");
    ASSERT_EQ(p.Frames.size(), k.frames);
    EXPECT_EQ(p.Frames[0].Name, "synthetic-1");
    EXPECT_EQ(p.Frames[1].Name, "synthetic-2");
    EXPECT_EQ(p.Frames[0].AcrossMM, k.acrossMM);
    EXPECT_DOUBLE_EQ(p.Frames[1].Start, 700 + 2700 * k.lengthMM / 25.4 + k.gapMM * 2700 / 25.4);
  }
  // The checks above need no tools and have already run when this skips the rest.
  if (!testutil::haveTool("convert")) GTEST_SKIP() << "needs convert (imagemagick)";
  TempDir d;
  // Created out of order and with mixed-case extensions, to test both the sorting and the
  // extension match.
  for (auto n : {"b.JPG", "c.png", "a.jpeg"}) {
    ASSERT_EQ(testutil::run("convert -size 40x20 xc:gray '" + d / n + "'"), 0);
  }
  // Neither file is a valid picture, so choosing one by mistake would make the strip throw.
  testutil::writeFile(d / "d.tif", "not read");
  testutil::writeFile(d / "jpg", "not read");
  PanoFilm p = PanoStrip("690", d.path());
  ASSERT_EQ(p.Frames.size(), 2u);
  // "690" begins with the second of the sorted pictures, a.jpeg, b.JPG and c.png.
  EXPECT_EQ(p.Frames[0].Name, d / "b.JPG");
  EXPECT_EQ(p.Frames[1].Name, d / "c.png");
  p = PanoStrip("xpan", d.path());
  EXPECT_EQ(p.Frames[0].Name, d / "a.jpeg");
  EXPECT_EQ(p.Frames[2].Name, d / "c.png");
  TempDir one;
  ASSERT_EQ(testutil::run("convert -size 40x20 xc:gray '" + one / "only.jpg" + "'"), 0);
  p = PanoStrip("690", one.path());
  EXPECT_EQ(p.Frames[0].Name, one / "only.jpg");
  EXPECT_EQ(p.Frames[1].Name, one / "only.jpg");
  // A broken picture ends the strip with its error.
  testutil::writeFile(one / "z.png", "broken");
  // The first xpan frame loads only.jpg, so the error comes from the second frame.
  EXPECT_EQ(testutil::errorText([&] { PanoStrip("xpan", one.path()); }).rfind(one / "z.png: ", 0), 0u);
}

TEST(PanoFilm, GapsInfraredAndPositive) {
  const PanoFilm p = PanoStrip("xpan", "");
  // Ten units past the first frame, well inside a gap of about 266 units.
  const double gap = 700 + p.Frames[0].Length + 10;
  EXPECT_NEAR(p.At(0, 0, gap), 0.5495, 1e-4);
  EXPECT_NEAR(p.At(2, 0, gap), 0.1514, 1e-4);
  EXPECT_EQ(p.At(0, 0, gap), std::pow(10.0, -0.26));
  EXPECT_EQ(p.At(3, 0, gap), 0.9);
  // Whether a speck covers this point depends on the hash, so the test asks dust instead of fixing
  // a value.
  EXPECT_EQ(p.At(3, 0, 800), dust(p.Frames[0], 0, 800) ? 0.05 : 0.9);
  // Across beyond the frame is bare base too.
  EXPECT_EQ(p.At(1, 12.5, 800), std::pow(10.0, -0.52));
  // PanoStrip makes negatives, so a copy is switched to positive by hand.
  PanoFilm pos = p;
  pos.Slide = true;
  EXPECT_EQ(pos.At(0, 0, gap), 0.003);
  EXPECT_EQ(pos.At(0, 0, -10), 0.003);
}

TEST(Strip, SensorsAndPositions) {
  Strip s = NewStrip();
  EXPECT_EQ(s.ScanLine, 3000);
  // Equals six of StripScene's 4048-unit frame pitches plus 506.
  EXPECT_EQ(s.Length, 24794);
  EXPECT_FALSE(s.In);
  EXPECT_FALSE(s.Covered(100));
  EXPECT_TRUE(s.Perforation());
  EXPECT_EQ(s.AN4(), 1988);
  EXPECT_EQ(s.AN7(), 3600);
  // Set beforehand to show that Insert clears the direction.
  s.dir = 1;
  s.Insert();
  EXPECT_EQ(s.Lead, 150);
  EXPECT_EQ(s.dir, 0);
  // Both ends of the strip count as covered: the leading edge at 150 and the trailing edge 24794
  // behind it.
  EXPECT_TRUE(s.Covered(150));
  EXPECT_TRUE(s.Covered(150 - 24794));
  EXPECT_FALSE(s.Covered(150.5));
  s.Lead = 3500;
  EXPECT_EQ(s.FilmPos(920), -1);
  EXPECT_EQ(s.FilmPos(5416), -1);
  // The expected values fit Lead - (6168 - y): here 3500 - 3000 = 500.
  EXPECT_EQ(s.FilmPos(3168), 500);
  EXPECT_EQ(s.FilmPos(921), -1);  // 5247 is ahead of the leading edge
  s.Lead = 6000;
  EXPECT_EQ(s.FilmPos(921), 753);
  // Perforations: holes of 211 units every 506, the first 253 behind the
  // leading edge. The sensor sits at 2188; with no film over it, it sees
  // light.
  struct Case {
    double lead;
    bool hole;
  };
  // The film over the sensor is lead - 2188. Leads 2441 and 2651 give 253 and 463, the first and
  // last units of the first hole, and 2947 gives 759, the start of the second. The final case is
  // 100 units into a hole 40 pitches further on.
  for (auto c : {Case{2187, true}, Case{2188, false}, Case{2440, false}, Case{2441, true}, Case{2651, true},
                 Case{2652, false}, Case{2947, true}, Case{2441 + 506 * 40 + 100, true}}) {
    s.Lead = c.lead;
    EXPECT_EQ(s.Perforation(), c.hole) << c.lead;
  }
}

TEST(Strip, TickTables) {
  // Default table: a repeated pattern still moves once a direction is known.
  Strip s = NewStrip();
  s.Insert();
  s.Tick(0x09);
  // The first pattern has no predecessor, so it counts as no move.
  EXPECT_EQ(s.Moves, 0);
  s.Tick(0x0A);
  EXPECT_EQ(s.dir, 1);
  EXPECT_EQ(s.Lead, 155);
  s.Tick(0x0A);
  s.Tick(0x1A);
  // Two more moves of 5 units: the repeated pattern, and 0x1A, which has the same low four bits.
  EXPECT_EQ(s.Lead, 165);
  s.Tick(0x00);
  EXPECT_EQ(s.Lead, 165);
  // Eight-entry table: a repeated pattern does not move it.
  Strip t = NewStrip();
  t.Phases = {0x08, 0x0C, 0x04, 0x06, 0x02, 0x03, 0x01, 0x09};
  t.PhaseUnits = 3;
  t.Insert();
  t.Tick(0x08);
  t.Tick(0x0C);
  // One entry forward in this table takes PhaseUnits off Lead: 150 - 3 = 147.
  EXPECT_EQ(t.Lead, 147);
  t.Tick(0x0C);
  EXPECT_EQ(t.Lead, 147);
  t.Tick(0x06);  // two steps
  EXPECT_EQ(t.Lead, 141);
  t.Tick(0x0F);  // not in the table
  EXPECT_EQ(t.Lead, 141);
  // The jump of two entries counts as one move; the repeated and the unlisted pattern add none.
  EXPECT_EQ(t.Moves, 2);
  // Moves are counted while no strip is in.
  Strip u = NewStrip();
  u.Tick(0x09);
  // Gives a direction beforehand, so that the next pattern counts as a move.
  u.dir = -1;
  u.Tick(0x05);
  EXPECT_EQ(u.Moves, 1);
  EXPECT_EQ(u.Lead, 0);
}

}  // namespace
}  // namespace pelorin::coolemu
