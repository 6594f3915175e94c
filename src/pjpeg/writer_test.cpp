/*
 * Checks the encoder from four sides: by the marker segments of its streams, by decoding them with
 * djpeg, by comparing tables and PSNR with cjpeg's, and by byte-exact comparison. The helpers turn
 * a synthetic PNM picture into a view, encode it into a string, and leave testutil::Walk or Djpeg
 * to take the result apart. Tests that need the command-line tools skip themselves when these are
 * not installed. Where the number of processors could change the expected bytes, the test pins it
 * first, and the last test also forces one instruction set after another.
 */
#include "pjpeg/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "base/cpu.h"
#include "base/error.h"
#include "base/testing/simd.h"
#include "pjpeg/kernels.h"
#include "pjpeg/testutil.h"

namespace pelorin::pjpeg {
namespace {

using testutil::PNM;
using testutil::Segment;

// The RGBA form of an RGB test picture (alpha 255).
std::vector<uint8_t> ToRGBA(const PNM& p) {
  // The cast comes first so that the whole product is computed in size_t; int arithmetic could
  // overflow on a large picture.
  std::vector<uint8_t> out(static_cast<size_t>(p.W) * p.H * 4);
  for (size_t i = 0; i < static_cast<size_t>(p.W) * p.H; ++i) {
    for (int c = 0; c < 3; ++c) out[4 * i + c] = p.Pix[3 * i + c];
    out[4 * i + 3] = 255;
  }
  return out;
}

// The rows are tight, so the stride is 4 * W. Only the size is taken from p, so rgba must be the
// ToRGBA form of the same picture. A missing q goes through as nullopt, which makes Encode use its
// own default of 75.
std::string EncodeRGBA(const PNM& p, const std::vector<uint8_t>& rgba, std::optional<int> q = std::nullopt) {
  std::string out;
  base::StringSink s(out);
  Encode(s, RGBAView{p.W, p.H, 4 * p.W, rgba}, q);
  return out;
}

// The same picture through the generic 16-bit accessor: always serial.
std::string EncodeGeneric(const PNM& p, std::optional<int> q = std::nullopt) {
  std::string out;
  base::StringSink s(out);
  // The accessor holds p by reference, which is enough because Encode calls it only while it runs.
  GenericView g{p.W, p.H, [&p](int x, int y) {
                  const uint8_t* px = &p.Pix[(static_cast<size_t>(y) * p.W + x) * 3];
                  // The low byte must be dropped, so fill it with noise.
                  return std::array<uint16_t, 3>{uint16_t(px[0] * 256 + 0x7f), uint16_t(px[1] * 256 + 0xff),
                                                 uint16_t(px[2] * 256)};
                }};
  Encode(s, g, q);
  return out;
}

// Keeps stream order and duplicates. SOI is entry 0, so in the tests segs[1] is DQT and segs[2] is
// SOF0, and RST markers inside the scan appear as entries of their own.
std::vector<uint8_t> Markers(const std::vector<Segment>& segs) {
  std::vector<uint8_t> m;
  for (const auto& s : segs) m.push_back(s.Marker);
  return m;
}

// Asks for both programs, so a test that only decodes is skipped as well when cjpeg is absent.
bool HaveTools() { return testutil::haveTool("djpeg") && testutil::haveTool("cjpeg"); }

// Decodes with djpeg; the exit status must be 0 (djpeg gives 2 on any
// warning, such as a misplaced restart marker).
PNM Djpeg(testutil::TempDir& dir, const std::string& jpeg, const std::string& name) {
  // The files are named after name, so a second call with the same name and directory replaces the
  // first picture; callers that loop rely on the parsed copy they get back.
  testutil::writeFile(dir / (name + ".jpg"), jpeg);
  // The / operator binds tighter than +, so each path is complete before it is joined into the
  // command.
  const int st = testutil::run("djpeg -outfile " + dir / (name + ".pnm") + " " + dir / (name + ".jpg"));
  if (st != 0) throw std::runtime_error("djpeg exit status " + std::to_string(st) + " for " + name);
  return testutil::ParsePNM(testutil::readFile(dir / (name + ".pnm")));
}

// A 20x10 picture is below 64 on both sides, so the stream is serial and the marker list has no
// DRI or RST.
TEST(Encode, StreamLayoutColour) {
  const PNM p = testutil::TestPicture(20, 10);
  const auto rgba = ToRGBA(p);
  const std::string s = EncodeRGBA(p, rgba);
  const auto segs = testutil::Walk(s);
  EXPECT_EQ(Markers(segs), (std::vector<uint8_t>{0xd8, 0xdb, 0xc0, 0xc4, 0xda, 0xd9}));
  // Payload leaves out the two length bytes, hence the + 2. One segment carries both tables, each
  // an id byte and 64 entries: 2 + 2 * 65 = 132.
  EXPECT_EQ(segs[1].Payload.size() + 2, 132u);
  // Precision 8, height 10, width 20, then three components of id, sampling and quantisation
  // table: Y is 2x2 with table 0, Cb and Cr are 1x1 with table 1. The explicit length 15 is needed
  // because the literal contains zero bytes.
  EXPECT_EQ(segs[2].Payload, std::string("\x08\x00\x0a\x00\x14\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 15));
  // A table is a class byte, 16 counts and its symbols: 29 bytes for DC with 12 symbols, 179 for
  // AC with 162. Two of each make 416, and the length field brings it to 418.
  EXPECT_EQ(segs[3].Payload.size() + 2, 418u);
  // Y uses DC and AC table 0 (0x00), both chroma components use table 1 (0x11). The last three
  // bytes are the spectral range 0..63 and zero successive approximation, as baseline requires.
  EXPECT_EQ(segs[4].Payload, std::string("\x03\x01\x00\x02\x11\x03\x11\x00\x3f\x00", 10));
  EXPECT_EQ(s.substr(s.size() - 2), "\xff\xd9");
}

TEST(Encode, StreamLayoutGray) {
  std::vector<uint8_t> pix(9 * 7, 100);
  std::string s;
  base::StringSink sink(s);
  Encode(sink, GrayView{9, 7, 9, pix});
  const auto segs = testutil::Walk(s);
  EXPECT_EQ(Markers(segs), (std::vector<uint8_t>{0xd8, 0xdb, 0xc0, 0xc4, 0xda, 0xd9}));
  EXPECT_EQ(segs[1].Payload.size() + 2, 132u);  // both tables even for grey
  EXPECT_EQ(segs[2].Payload, std::string("\x08\x00\x07\x00\x09\x01\x01\x11\x00", 9));
  // Grey needs only the luminance pair of Huffman tables: 2 + 29 + 179 = 210.
  EXPECT_EQ(segs[3].Payload.size() + 2, 210u);
  EXPECT_EQ(segs[4].Payload, std::string("\x01\x01\x00\x00\x3f\x00", 6));
}

TEST(Encode, QualityClamp) {
  struct Case {
    std::optional<int> q;
    int want;
  };
  const PNM p = testutil::TestPicture(8, 8);
  const auto rgba = ToRGBA(p);
  for (const Case c : {Case{0, 1}, Case{-3, 1}, Case{std::nullopt, 75}, Case{150, 100}, Case{88, 88}}) {
    const auto segs = testutil::Walk(EncodeRGBA(p, rgba, c.q));
    // The payload is laid out as id 0 at offset 0, its 64 entries at 1..64, id 1 at offset 65 and
    // its entries at 66..129.
    const std::string& dqt = segs[1].Payload;
    const auto l = QuantTable(c.want, 0), ch = QuantTable(c.want, 1);
    EXPECT_EQ(dqt.substr(1, 64), std::string(l.begin(), l.end()));
    EXPECT_EQ(dqt.substr(66, 64), std::string(ch.begin(), ch.end()));
    EXPECT_EQ(dqt[0], 0);
    EXPECT_EQ(dqt[65], 1);
  }
  // In libjpeg's scaling, which TablesMatchCjpeg holds these tables to, quality 100 gives a factor
  // of 0 percent and entries are raised to 1. Quality 50 gives 100 percent. Quality 1 gives 5000
  // percent, so even an entry of 17 becomes 850 and is cut to 255, the largest 8-bit value.
  for (uint8_t v : QuantTable(100, 0)) EXPECT_EQ(v, 1);
  for (uint8_t v : QuantTable(100, 1)) EXPECT_EQ(v, 1);
  EXPECT_EQ(QuantTable(50, 0)[0], 16);  // Annex K unchanged
  // The first and last entries have the same index in zig-zag and in row order, so they can be
  // compared with the printed table directly.
  EXPECT_EQ(QuantTable(50, 0)[63], 99);
  EXPECT_EQ(QuantTable(50, 1)[0], 17);
  for (uint8_t v : QuantTable(1, 1)) EXPECT_EQ(v, 255);
}

// Table contents equal libjpeg's at the same quality (cjpeg writes one DQT
// segment per table) and the Huffman tables equal libjpeg's standard ones.
TEST(Encode, TablesMatchCjpeg) {
  if (!HaveTools()) GTEST_SKIP() << "needs libjpeg-turbo-progs";
  testutil::TempDir dir;
  const PNM p = testutil::TestPicture(32, 32);
  testutil::writeFile(dir / "in.ppm", testutil::EncodePNM(p));
  const auto rgba = ToRGBA(p);
  for (int q : {1, 10, 25, 50, 75, 88, 95, 100}) {
    // At low qualities the scaled entries pass 255; -baseline makes cjpeg limit them, where it
    // would otherwise write 16-bit tables that could not match.
    ASSERT_EQ(testutil::run("cjpeg -quality " + std::to_string(q) + " -baseline -outfile " + dir / "ref.jpg" + " " +
                            dir / "in.ppm"),
              0);
    std::string refTables, refHuff;
    for (const auto& s : testutil::Walk(testutil::readFile(dir / "ref.jpg"))) {
      // Each table starts with its own id byte, so joining cjpeg's separate payloads gives the
      // same bytes as one segment holding both tables.
      if (s.Marker == 0xdb) refTables += s.Payload;
      if (s.Marker == 0xc4) refHuff += s.Payload;
    }
    std::string ours, ourHuff;
    for (const auto& s : testutil::Walk(EncodeRGBA(p, rgba, q))) {
      if (s.Marker == 0xdb) ours += s.Payload;
      if (s.Marker == 0xc4) ourHuff += s.Payload;
    }
    EXPECT_EQ(ours, refTables) << "quality " << q;
    // cjpeg writes the tables in the order DC0, AC0, DC1, AC1 as one or
    // several segments; compare the concatenated contents.
    std::string ordered;
    // Returns the whole table whose class and id byte equals cls, or an empty string. It steps
    // from table to table: the 16 counts after the class byte add up to n symbols, so the next
    // table starts 17 + n bytes on, which is 29 for a DC table with 12 symbols.
    auto table = [&](const std::string& all, uint8_t cls) {
      size_t i = 0;
      while (i < all.size()) {
        size_t n = 0;
        // The cast matters for bytes of 0x80 and above, which a signed char would turn into
        // negative counts.
        for (int k = 0; k < 16; ++k) n += static_cast<uint8_t>(all[i + 1 + k]);
        if (static_cast<uint8_t>(all[i]) == cls) return all.substr(i, 17 + n);
        i += 17 + n;
      }
      return std::string();
    };
    for (uint8_t cls : {0x00, 0x10, 0x01, 0x11}) {
      EXPECT_EQ(table(ourHuff, cls), table(refHuff, cls)) << "class " << int(cls);
      // Without this check a table absent from both streams would compare equal as two empty
      // strings.
      EXPECT_FALSE(table(ourHuff, cls).empty());
    }
  }
}

TEST(Encode, DjpegDecodesEverySize) {
  if (!HaveTools()) GTEST_SKIP() << "needs libjpeg-turbo-progs";
  testutil::TempDir dir;
  struct Size {
    int w, h;
  };
  // 63 and 64 lie on either side of the limit for restart intervals, 7x9 leaves partial blocks on
  // both edges, and 65500 is the longest side djpeg accepts.
  for (const Size sz : {Size{1, 1}, Size{7, 9}, Size{63, 1000}, Size{1000, 63}, Size{64, 64}, Size{2000, 1500},
                        Size{65500, 1}}) {
    const PNM p = testutil::TestPicture(sz.w, sz.h);
    const auto rgba = ToRGBA(p);
    const std::string name = std::to_string(sz.w) + "x" + std::to_string(sz.h);
    const std::string s = EncodeRGBA(p, rgba);
    const PNM got = Djpeg(dir, s, name);
    EXPECT_EQ(got.W, sz.w);
    EXPECT_EQ(got.H, sz.h);
    if (testutil::haveTool("jpeginfo")) {
      EXPECT_EQ(testutil::run("jpeginfo -c " + dir / (name + ".jpg") + " >/dev/null"), 0) << name;
    }
    // Pictures below 64 on a side are serial: no DRI.
    const auto m = Markers(testutil::Walk(s));
    // The processor count is not pinned here, so whether DRI is present must depend on the size
    // alone. 63x1000 and 65500x1 stay serial because one short side is enough.
    const bool dri = std::find(m.begin(), m.end(), 0xdd) != m.end();
    EXPECT_EQ(dri, sz.w >= 64 && sz.h >= 64) << name;
  }
}

// libjpeg refuses sides above 65500 (its JPEG_MAX_DIMENSION), so the widest
// stream we may write is checked by structure: it is accepted, and its SOF0
// and scan are whole.
TEST(Encode, WidestPictureIsAccepted) {
  // 65535 is the largest side the 16-bit size fields of SOF0 can hold.
  const PNM p = testutil::TestPicture(65535, 1);
  const auto rgba = ToRGBA(p);
  const auto segs = testutil::Walk(EncodeRGBA(p, rgba));
  EXPECT_EQ(Markers(segs), (std::vector<uint8_t>{0xd8, 0xdb, 0xc0, 0xc4, 0xda, 0xd9}));
  EXPECT_EQ(segs[2].Payload.substr(0, 5), std::string("\x08\x00\x01\xff\xff", 5));
}

TEST(Encode, GrayAndYCbCrDecode) {
  if (!HaveTools()) GTEST_SKIP() << "needs libjpeg-turbo-progs";
  testutil::TempDir dir;
  const int w = 70, h = 67;
  std::vector<uint8_t> grey(static_cast<size_t>(w) * h);
  // The product wraps modulo 256 into a sawtooth. Only the decoded component count is checked for
  // this picture.
  for (size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<uint8_t>(i * 7);
  std::string g;
  base::StringSink gs(g);
  Encode(gs, GrayView{w, h, w, grey}, 100);
  const PNM gd = Djpeg(dir, g, "grey");
  EXPECT_EQ(gd.C, 1);

  // A YCbCr picture made of flat grey-ish planes decodes near its colour.
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  // The chroma sides are rounded up: 70x67 needs planes of 35x34, so the odd last row still has
  // its chroma sample.
  std::vector<uint8_t> Y(static_cast<size_t>(w) * h, 150), Cb(static_cast<size_t>(cw) * ch, 100),
      Cr(static_cast<size_t>(cw) * ch, 160);
  std::string c;
  base::StringSink cs(c);
  Encode(cs, YCbCrView{w, h, Subsample::k420, w, cw, Y, Cb, Cr}, 95);
  const PNM cd = Djpeg(dir, c, "ycc");
  // The planes are flat, so the first pixel stands for the picture. The formulas below give about
  // 194.9, 136.8 and 100.4, all well inside 0..255, and the tolerance of 2 covers quantisation and
  // rounding.
  ASSERT_EQ(cd.C, 3);
  // R = Y + 1.402 (Cr - 128), G = Y - 0.344 (Cb-128) - 0.714 (Cr-128), B = Y + 1.772 (Cb-128)
  EXPECT_NEAR(cd.Pix[0], 150 + 1.402 * 32, 2);
  EXPECT_NEAR(cd.Pix[1], 150 - 0.344136 * -28 - 0.714136 * 32, 2);
  EXPECT_NEAR(cd.Pix[2], 150 + 1.772 * -28, 2);
}

TEST(Encode, ParallelAndSerialDecodeIdentically) {
  if (!HaveTools()) GTEST_SKIP() << "needs libjpeg-turbo-progs";
  testutil::TempDir dir;
  base::ScopedProcessorCount pin(3);
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{64, 64}, {301, 257}, {1000, 700}}) {
    const PNM p = testutil::TestPicture(w, h, 5);
    const auto rgba = ToRGBA(p);
    const std::string par = EncodeRGBA(p, rgba, 90), ser = EncodeGeneric(p, 90);
    EXPECT_NE(par, ser);  // one has restart markers
    const PNM a = Djpeg(dir, par, "par"), b = Djpeg(dir, ser, "ser");
    // A restart resets the DC prediction and aligns the bits, but leaves the quantised
    // coefficients alone. The two streams therefore differ in bytes and must still decode to the
    // same pixels.
    EXPECT_EQ(a.Pix, b.Pix) << w << "x" << h;
  }
}

TEST(Encode, RestartMarkersOnFourProcessors) {
  base::ScopedProcessorCount pin(4);
  const PNM p = testutil::TestPicture(2000, 1500);
  const auto rgba = ToRGBA(p);
  const auto segs = testutil::Walk(EncodeRGBA(p, rgba));
  std::vector<uint8_t> rst;
  int dri = -1;
  for (const auto& s : segs) {
    if (s.Marker == 0xdd) dri = (static_cast<uint8_t>(s.Payload[0]) << 8) | static_cast<uint8_t>(s.Payload[1]);
    if (s.Marker >= 0xd0 && s.Marker <= 0xd7) rst.push_back(s.Marker);
  }
  // With 16x16 MCUs the picture is 125 MCUs wide and 94 high. An interval of 625 is five MCU rows,
  // and 94 rows in groups of five make 19 chunks, the last with four rows. Markers stand only
  // between chunks, hence 18.
  EXPECT_EQ(dri, 625);
  ASSERT_EQ(rst.size(), 18u);  // 19 chunks
  // The marker number cycles through 0xd0..0xd7, so the ninth marker is 0xd0 again.
  for (size_t k = 0; k < rst.size(); ++k) EXPECT_EQ(rst[k], 0xd0 + k % 8);
  // DRI comes right before SOS.
  const auto m = Markers(segs);
  EXPECT_EQ(std::vector<uint8_t>(m.begin(), m.begin() + 6), (std::vector<uint8_t>{0xd8, 0xdb, 0xc0, 0xc4, 0xdd, 0xda}));
}

// Peak signal-to-noise ratio in decibels, with the mean squared error taken over all samples of
// all channels. b must have at least as many samples as a; identical pictures divide by zero and
// give infinity.
double PSNR(const PNM& a, const PNM& b) {
  double se = 0;
  for (size_t i = 0; i < a.Pix.size(); ++i) {
    const double d = double(a.Pix[i]) - double(b.Pix[i]);
    se += d * d;
  }
  return 10 * std::log10(255.0 * 255.0 / (se / a.Pix.size()));
}

TEST(Encode, PSNRMatchesLibjpeg) {
  if (!HaveTools()) GTEST_SKIP() << "needs libjpeg-turbo-progs";
  testutil::TempDir dir;
  const PNM p = testutil::TestPicture(640, 480, 9);
  testutil::writeFile(dir / "in.ppm", testutil::EncodePNM(p));
  const auto rgba = ToRGBA(p);
  for (int q : {50, 75, 90}) {
    // The 2x2 sampling and the integer DCT bring cjpeg close to this encoder's 4:2:0 output, so
    // the remaining difference is down to the encoders and not to the settings.
    ASSERT_EQ(testutil::run("cjpeg -quality " + std::to_string(q) + " -dct int -sample 2x2 -baseline -outfile " +
                            dir / "ref.jpg" + " " + dir / "in.ppm"),
              0);
    const PNM ref = testutil::ParsePNM(testutil::readFile(dir / "ref.jpg").empty() ? "" : [&] {
      // EXPECT is used because ASSERT returns from the enclosing function without a value, which
      // does not compile in a lambda that returns a string.
      EXPECT_EQ(testutil::run("djpeg -outfile " + dir / "ref.ppm" + " " + dir / "ref.jpg"), 0);
      return testutil::readFile(dir / "ref.ppm");
    }());
    const PNM ours = Djpeg(dir, EncodeRGBA(p, rgba, q), "ours");
    // The limit works both ways: a result more than 0.1 dB better than libjpeg's fails too.
    EXPECT_NEAR(PSNR(p, ours), PSNR(p, ref), 0.1) << "quality " << q;
  }
}

TEST(Encode, TooLargeWritesNothing) {
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{65536, 1}, {1, 65536}}) {
    std::string out;
    base::StringSink s(out);
    try {
      // A generic view needs no pixel storage, so the oversized picture costs no memory.
      Encode(s, GenericView{w, h, [](int, int) { return std::array<uint16_t, 3>{}; }});
      // FAIL returns from the test and throws nothing by default, so the handler below does not
      // catch it.
      FAIL() << "no error";
    } catch (const base::Error& e) {
      EXPECT_STREQ(e.what(), "jpeg: image is too large to encode");
    }
    // The size must be checked before the SOI goes out, or the caller would be left with the start
    // of a broken stream.
    EXPECT_TRUE(out.empty());
  }
}

TEST(Encode, SinkErrorIsReturned) {
  class Broken : public base::Sink {
   public:
    void Write(std::string_view) override {
      // Counted before the throw, so that the failing call is included.
      ++calls;
      throw base::Error("broken pipe");
    }
    int calls = 0;
  };
  Broken b;
  const PNM p = testutil::TestPicture(100, 100);
  const auto rgba = ToRGBA(p);
  try {
    Encode(b, RGBAView{p.W, p.H, 4 * p.W, rgba});
    FAIL() << "no error";
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "broken pipe");
  }
  // A further write after the failure, for instance from the flush at the end, would raise the
  // count to 2.
  EXPECT_EQ(b.calls, 1);  // the first error sticks
}

// A BufferedSink of 4096 bytes or more is written directly: nothing reaches
// its destination before the caller's buffer fills or Encode flushes it.
TEST(Encode, ReusesLargeBuffer) {
  std::string out;
  base::StringSink s(out);
  base::BufferedSink big(s, 1 << 20);
  const PNM p = testutil::TestPicture(16, 16);
  const auto rgba = ToRGBA(p);
  Encode(big, RGBAView{p.W, p.H, 4 * p.W, rgba});
  // The buffer is far larger than the stream, so it is the flush in Encode that brings the bytes
  // to out; the test never flushes big itself.
  EXPECT_EQ(big.Buffered(), 0u);
  EXPECT_EQ(out, EncodeRGBA(p, rgba));
}


// --- Every picture kind, for byte-exact checks ------------------------------

enum class Kind { kRGBA, kGray, kYCC444, kYCC422, kYCC420, kYCC440, kYCC411, kYCC410, kGeneric };
enum class Content { kGradient, kNoise, kFlat };

// Indexed by the enumerator's value, so the names must stay in the order of Kind. EncodeAs also
// needs the YCC kinds to stay together in the order of its ratio table.
const char* KindName(Kind k) {
  static const char* const names[] = {"RGBA", "Gray", "YCC444", "YCC422", "YCC420",
                                      "YCC440", "YCC411", "YCC410", "Generic"};
  return names[static_cast<int>(k)];
}

const char* ContentName(Content c) {
  static const char* const names[] = {"Gradient", "Noise", "Flat"};
  return names[static_cast<int>(c)];
}

PNM MakeContent(Content c, int w, int h) {
  if (c == Content::kGradient) return testutil::TestPicture(w, h, 3);
  PNM p{w, h, 3, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3)};
  // The C++ standard fixes the output of mt19937 for a given seed, so the noise is the same on
  // every platform and the recorded digests hold.
  std::mt19937 rng(11);
  for (size_t i = 0; i < p.Pix.size(); ++i) {
    // The flat picture repeats three bytes, which makes every pixel R 200, G 30, B 90.
    p.Pix[i] = c == Content::kNoise ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>("\xc8\x1e\x5a"[i % 3]);
  }
  return p;
}

// Encodes the picture as a view of the given kind. Rows are padded past
// their width so strides are exercised; YCbCr planes take R as Y and G and B
// at the first pixel of each chroma cell.
std::string EncodeAs(Kind kind, const PNM& p, int q, const detail::Kernels& kernels = detail::SimdKernels()) {
  const int w = p.W, h = p.H;
  auto px = [&](int x, int y, int c) { return p.Pix[(static_cast<size_t>(y) * w + x) * 3 + c]; };
  std::string out;
  base::StringSink s(out);
  switch (kind) {
    case Kind::kRGBA: {
      const int stride = 4 * w + 12;
      // The fill stays in the alpha bytes and in the 12 bytes behind each row. An encoder that
      // read either as colour would change the stream.
      std::vector<uint8_t> rgba(static_cast<size_t>(stride) * h, 0xee);
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          for (int c = 0; c < 3; ++c) rgba[static_cast<size_t>(y) * stride + 4 * x + c] = px(x, y, c);
        }
      }
      detail::EncodeWith(kernels, s, RGBAView{w, h, stride, rgba}, q);
      break;
    }
    case Kind::kGray: {
      const int stride = w + 5;
      std::vector<uint8_t> g(static_cast<size_t>(stride) * h, 0xee);
      for (int y = 0; y < h; ++y) {
        // Grey takes the green channel.
        for (int x = 0; x < w; ++x) g[static_cast<size_t>(y) * stride + x] = px(x, y, 1);
      }
      detail::EncodeWith(kernels, s, GrayView{w, h, stride, g}, q);
      break;
    }
    case Kind::kGeneric:
      detail::EncodeWith(kernels, s,
             GenericView{w, h,
                         [&](int x, int y) {
                           // All three forms keep the sample in the high byte and vary the low
                           // one: 200 * 257 is 0xc8c8, and its high byte is 200 again.
                           return std::array<uint16_t, 3>{uint16_t(px(x, y, 0) * 257), uint16_t(px(x, y, 1) * 256 + 0x80),
                                                          uint16_t(px(x, y, 2) * 256)};
                         }},
             q);
      break;
    default: {
      static constexpr Subsample kRatio[] = {Subsample::k444, Subsample::k422, Subsample::k420,
                                             Subsample::k440, Subsample::k411, Subsample::k410};
      // Horizontal and vertical factors in the order of kRatio; r is the distance of kind from
      // kYCC444 and indexes all three tables.
      static constexpr int kH[] = {1, 2, 2, 1, 4, 4}, kV[] = {1, 1, 2, 2, 1, 2};
      const int r = static_cast<int>(kind) - static_cast<int>(Kind::kYCC444);
      // Rounds up so that a partial cell at the edge gets a sample: a width of 7 with factor 4
      // gives (7 + 3) / 4 = 2.
      const int cw = (w + kH[r] - 1) / kH[r], ch = (h + kV[r] - 1) / kV[r];
      // The paddings differ, so that using the luma stride for chroma shows even for 4:4:4, where
      // the planes have the same width.
      const int ys = w + 3, cs = cw + 2;
      std::vector<uint8_t> Y(static_cast<size_t>(ys) * h, 0xee), Cb(static_cast<size_t>(cs) * ch, 0xee),
          Cr(static_cast<size_t>(cs) * ch, 0xee);
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) Y[static_cast<size_t>(y) * ys + x] = px(x, y, 0);
      }
      for (int y = 0; y < ch; ++y) {
        for (int x = 0; x < cw; ++x) {
          // x * kH[r] stays inside the row because cw is rounded up from w: for width 7 and factor
          // 4 the last x is 1, which reads column 4.
          Cb[static_cast<size_t>(y) * cs + x] = px(x * kH[r], y * kV[r], 1);
          Cr[static_cast<size_t>(y) * cs + x] = px(x * kH[r], y * kV[r], 2);
        }
      }
      detail::EncodeWith(kernels, s, YCbCrView{w, h, kRatio[r], ys, cs, Y, Cb, Cr}, q);
      break;
    }
  }
  return out;
}

// 64-bit FNV-1a: XOR the byte in, then multiply, with the product wrapping modulo 2^64. Reading
// the bytes as unsigned char keeps values from 0x80 up from being sign-extended into the upper
// bits.
uint64_t FNV1a(const std::string& s) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

// The streams of every picture kind are pinned to digests recorded from the
// encoder before its kernels were vectorised: any changed byte shows here.
TEST(Encode, BytesMatchRecordedDigests) {
  struct Case {
    Kind kind;
    Content content;
    int w, h, q, procs;
    uint64_t fnv;
  };
  // Where both sides are below 64, a kGeneric case repeats the digest of the kRGBA case with the
  // same content and quality, since both are serial. At 70x67 they differ, because only the RGBA
  // stream has restart intervals.
  const std::vector<Case> cases = {
      {Kind::kRGBA, Content::kGradient, 7, 9, 50, 1, 0x8ab476d789f244bfull},
      {Kind::kRGBA, Content::kGradient, 7, 9, 95, 1, 0x068eb4849ad632a2ull},
      {Kind::kRGBA, Content::kGradient, 70, 67, 50, 1, 0x18959f8adeec9453ull},
      {Kind::kRGBA, Content::kGradient, 70, 67, 95, 1, 0x4e277f60898466acull},
      {Kind::kGray, Content::kGradient, 7, 9, 50, 1, 0xc8d3e34bcbb01ddaull},
      {Kind::kGray, Content::kGradient, 7, 9, 95, 1, 0x811843e51ecd36bfull},
      {Kind::kGray, Content::kGradient, 70, 67, 50, 1, 0x7f78a9ee6fb5877aull},
      {Kind::kGray, Content::kGradient, 70, 67, 95, 1, 0x0d57cda5b6c0f88eull},
      {Kind::kYCC444, Content::kGradient, 7, 9, 50, 1, 0xb6b52044388d2b6cull},
      {Kind::kYCC444, Content::kGradient, 7, 9, 95, 1, 0x90bda3488eb315f2ull},
      {Kind::kYCC444, Content::kGradient, 70, 67, 50, 1, 0xfb6c8eab75300620ull},
      {Kind::kYCC444, Content::kGradient, 70, 67, 95, 1, 0x814d3e8a7d71608cull},
      {Kind::kYCC422, Content::kGradient, 7, 9, 50, 1, 0x8a07e9b0ac10e485ull},
      {Kind::kYCC422, Content::kGradient, 7, 9, 95, 1, 0x4ea433913029bbd9ull},
      {Kind::kYCC422, Content::kGradient, 70, 67, 50, 1, 0xcbd6555c0b0cb0e0ull},
      {Kind::kYCC422, Content::kGradient, 70, 67, 95, 1, 0x16a1cc9127acee27ull},
      {Kind::kYCC420, Content::kGradient, 7, 9, 50, 1, 0x2e89a4fced00a1bcull},
      {Kind::kYCC420, Content::kGradient, 7, 9, 95, 1, 0x223a487294374a84ull},
      {Kind::kYCC420, Content::kGradient, 70, 67, 50, 1, 0x4583c8e1f6b70e01ull},
      {Kind::kYCC420, Content::kGradient, 70, 67, 95, 1, 0x4103486539c3e3d9ull},
      {Kind::kYCC440, Content::kGradient, 7, 9, 50, 1, 0xf7b88e03605cced4ull},
      {Kind::kYCC440, Content::kGradient, 7, 9, 95, 1, 0x067faabb0dea7428ull},
      {Kind::kYCC440, Content::kGradient, 70, 67, 50, 1, 0x97a76ff00a24b111ull},
      {Kind::kYCC440, Content::kGradient, 70, 67, 95, 1, 0xd58ab1b1db7f4510ull},
      {Kind::kYCC411, Content::kGradient, 7, 9, 50, 1, 0x8c209e5507ceae15ull},
      {Kind::kYCC411, Content::kGradient, 7, 9, 95, 1, 0x97575b07f35ae7dfull},
      {Kind::kYCC411, Content::kGradient, 70, 67, 50, 1, 0x44ab406e9cfade92ull},
      {Kind::kYCC411, Content::kGradient, 70, 67, 95, 1, 0x070c9208dd493da6ull},
      {Kind::kYCC410, Content::kGradient, 7, 9, 50, 1, 0x60c9346e6f896c73ull},
      {Kind::kYCC410, Content::kGradient, 7, 9, 95, 1, 0xb24f84d6d4882a19ull},
      {Kind::kYCC410, Content::kGradient, 70, 67, 50, 1, 0xee4bf28020e82cbdull},
      {Kind::kYCC410, Content::kGradient, 70, 67, 95, 1, 0xd82d59bcb9a62e2eull},
      {Kind::kGeneric, Content::kGradient, 7, 9, 50, 1, 0x8ab476d789f244bfull},
      {Kind::kGeneric, Content::kGradient, 7, 9, 95, 1, 0x068eb4849ad632a2ull},
      {Kind::kGeneric, Content::kGradient, 70, 67, 50, 1, 0xcc5fa9d2a1cbeff9ull},
      {Kind::kGeneric, Content::kGradient, 70, 67, 95, 1, 0x57bab1d4619eae83ull},
      {Kind::kRGBA, Content::kNoise, 33, 17, 88, 1, 0xa71e07de9cd762aeull},
      {Kind::kRGBA, Content::kFlat, 17, 33, 100, 1, 0xbc8448f1c6496d09ull},
      {Kind::kRGBA, Content::kGradient, 40, 24, 1, 1, 0xb9afc25e9f6b0b6full},
      {Kind::kGray, Content::kNoise, 33, 17, 88, 1, 0xf0bda298ff445336ull},
      {Kind::kGray, Content::kFlat, 17, 33, 100, 1, 0xd963a05b0698414bull},
      {Kind::kGray, Content::kGradient, 40, 24, 1, 1, 0x46d637871b2c2c16ull},
      {Kind::kYCC420, Content::kNoise, 33, 17, 88, 1, 0xad9908924b6729afull},
      {Kind::kYCC420, Content::kFlat, 17, 33, 100, 1, 0x3642c8937fc0332dull},
      {Kind::kYCC420, Content::kGradient, 40, 24, 1, 1, 0x1344aec32b78f033ull},
      {Kind::kGeneric, Content::kNoise, 33, 17, 88, 1, 0xa71e07de9cd762aeull},
      {Kind::kGeneric, Content::kFlat, 17, 33, 100, 1, 0xbc8448f1c6496d09ull},
      {Kind::kGeneric, Content::kGradient, 40, 24, 1, 1, 0xb9afc25e9f6b0b6full},
      {Kind::kRGBA, Content::kGradient, 301, 257, 88, 3, 0x5585440a3d953eb3ull},
      {Kind::kRGBA, Content::kGradient, 301, 257, 75, 1, 0x5a6512270dde65c0ull},
      {Kind::kRGBA, Content::kGradient, 64, 64, 100, 2, 0x5b02abf04215ab53ull},
      {Kind::kRGBA, Content::kGradient, 1000, 130, 95, 8, 0xd596ab1385d383f3ull},
      {Kind::kRGBA, Content::kGradient, 129, 1000, 88, 4, 0xe2e7881b848cc810ull},
      {Kind::kRGBA, Content::kNoise, 200, 150, 88, 3, 0x4dd961a262c9a439ull},
      {Kind::kRGBA, Content::kFlat, 111, 99, 50, 3, 0xea89722ed8c711d3ull},
  };
  for (const Case& c : cases) {
    // Pinned for each case, so that the split into restart intervals cannot follow the processor
    // count of the machine running the test.
    base::ScopedProcessorCount pin(c.procs);
    const uint64_t got = FNV1a(EncodeAs(c.kind, MakeContent(c.content, c.w, c.h), c.q));
    EXPECT_EQ(got, c.fnv) << KindName(c.kind) << " " << ContentName(c.content) << " " << c.w << "x" << c.h << " q"
                          << c.q << " on " << c.procs;
  }
}

// Every instruction set this build compiled and the processor runs gives the
// plain C++ form's stream, byte for byte: every picture kind, odd sizes
// (partial blocks and MCUs, vector tails), serial and parallel (restart
// intervals), qualities from coarse to all ones.
TEST(Encode, EveryTargetGivesThePlainBytes) {
  struct Size {
    int w, h;
  };
  base::ScopedProcessorCount pin(3);
  for (const Content content : {Content::kGradient, Content::kNoise, Content::kFlat}) {
    // Of these sizes only 67x65 and 203x97 reach 64 on both sides and so take the restart-interval
    // path for RGBA.
    for (const Size sz : {Size{1, 1}, Size{13, 7}, Size{67, 65}, Size{203, 97}}) {
      const PNM p = MakeContent(content, sz.w, sz.h);
      for (const int q : {50, 88, 95, 100}) {
        // Relies on kGeneric being the last enumerator; a kind added behind it would not be
        // tested.
        for (int k = 0; k <= static_cast<int>(Kind::kGeneric); ++k) {
          const Kind kind = static_cast<Kind>(k);
          const std::string want = EncodeAs(kind, p, q, detail::PlainKernels());
          for (const auto& target : base::testing::SimdTargets()) {
            base::testing::ForceSimdTarget force(target.bits);
            // The default argument SimdKernels() is evaluated anew at each call, here while force
            // is in place. Building force after this line would test the wrong target.
            const std::string got = EncodeAs(kind, p, q);
            // The four-iterator form stops at the end of the shorter stream, so if one is a prefix
            // of the other, diff is the shorter length.
            const size_t diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
            // Comparing inside ASSERT_TRUE keeps a failure from printing two whole binary streams;
            // the message gives the sizes and the first differing offset.
            ASSERT_TRUE(got == want) << target.name << " " << KindName(kind) << " " << ContentName(content) << " "
                                     << sz.w << "x" << sz.h << " q" << q << ": " << got.size() << " bytes for "
                                     << want.size() << ", first difference at " << diff;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace pelorin::pjpeg
