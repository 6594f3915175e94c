#include "pjpeg/writer.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/cpu.h"
#include "base/error.h"
#include "pjpeg/testutil.h"

namespace pelorin::pjpeg {
namespace {

using testutil::PNM;
using testutil::Segment;

// The RGBA form of an RGB test picture (alpha 255).
std::vector<uint8_t> ToRGBA(const PNM& p) {
  std::vector<uint8_t> out(static_cast<size_t>(p.W) * p.H * 4);
  for (size_t i = 0; i < static_cast<size_t>(p.W) * p.H; ++i) {
    for (int c = 0; c < 3; ++c) out[4 * i + c] = p.Pix[3 * i + c];
    out[4 * i + 3] = 255;
  }
  return out;
}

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
  GenericView g{p.W, p.H, [&p](int x, int y) {
                  const uint8_t* px = &p.Pix[(static_cast<size_t>(y) * p.W + x) * 3];
                  // The low byte must be dropped, so fill it with noise.
                  return std::array<uint16_t, 3>{uint16_t(px[0] * 256 + 0x7f), uint16_t(px[1] * 256 + 0xff),
                                                 uint16_t(px[2] * 256)};
                }};
  Encode(s, g, q);
  return out;
}

std::vector<uint8_t> Markers(const std::vector<Segment>& segs) {
  std::vector<uint8_t> m;
  for (const auto& s : segs) m.push_back(s.Marker);
  return m;
}

bool HaveTools() { return testutil::haveTool("djpeg") && testutil::haveTool("cjpeg"); }

// Decodes with djpeg; the exit status must be 0 (djpeg gives 2 on any
// warning, such as a misplaced restart marker).
PNM Djpeg(testutil::TempDir& dir, const std::string& jpeg, const std::string& name) {
  testutil::writeFile(dir / (name + ".jpg"), jpeg);
  const int st = testutil::run("djpeg -outfile " + dir / (name + ".pnm") + " " + dir / (name + ".jpg"));
  if (st != 0) throw std::runtime_error("djpeg exit status " + std::to_string(st) + " for " + name);
  return testutil::ParsePNM(testutil::readFile(dir / (name + ".pnm")));
}

TEST(Encode, StreamLayoutColour) {
  const PNM p = testutil::TestPicture(20, 10);
  const auto rgba = ToRGBA(p);
  const std::string s = EncodeRGBA(p, rgba);
  const auto segs = testutil::Walk(s);
  EXPECT_EQ(Markers(segs), (std::vector<uint8_t>{0xd8, 0xdb, 0xc0, 0xc4, 0xda, 0xd9}));
  EXPECT_EQ(segs[1].Payload.size() + 2, 132u);
  EXPECT_EQ(segs[2].Payload, std::string("\x08\x00\x0a\x00\x14\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 15));
  EXPECT_EQ(segs[3].Payload.size() + 2, 418u);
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
    const std::string& dqt = segs[1].Payload;
    const auto l = QuantTable(c.want, 0), ch = QuantTable(c.want, 1);
    EXPECT_EQ(dqt.substr(1, 64), std::string(l.begin(), l.end()));
    EXPECT_EQ(dqt.substr(66, 64), std::string(ch.begin(), ch.end()));
    EXPECT_EQ(dqt[0], 0);
    EXPECT_EQ(dqt[65], 1);
  }
  for (uint8_t v : QuantTable(100, 0)) EXPECT_EQ(v, 1);
  for (uint8_t v : QuantTable(100, 1)) EXPECT_EQ(v, 1);
  EXPECT_EQ(QuantTable(50, 0)[0], 16);  // Annex K unchanged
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
    ASSERT_EQ(testutil::run("cjpeg -quality " + std::to_string(q) + " -baseline -outfile " + dir / "ref.jpg" + " " +
                            dir / "in.ppm"),
              0);
    std::string refTables, refHuff;
    for (const auto& s : testutil::Walk(testutil::readFile(dir / "ref.jpg"))) {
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
    auto table = [&](const std::string& all, uint8_t cls) {
      size_t i = 0;
      while (i < all.size()) {
        size_t n = 0;
        for (int k = 0; k < 16; ++k) n += static_cast<uint8_t>(all[i + 1 + k]);
        if (static_cast<uint8_t>(all[i]) == cls) return all.substr(i, 17 + n);
        i += 17 + n;
      }
      return std::string();
    };
    for (uint8_t cls : {0x00, 0x10, 0x01, 0x11}) {
      EXPECT_EQ(table(ourHuff, cls), table(refHuff, cls)) << "class " << int(cls);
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
    const bool dri = std::find(m.begin(), m.end(), 0xdd) != m.end();
    EXPECT_EQ(dri, sz.w >= 64 && sz.h >= 64) << name;
  }
}

// libjpeg refuses sides above 65500 (its JPEG_MAX_DIMENSION), so the widest
// stream we may write is checked by structure: it is accepted, and its SOF0
// and scan are whole.
TEST(Encode, WidestPictureIsAccepted) {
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
  for (size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<uint8_t>(i * 7);
  std::string g;
  base::StringSink gs(g);
  Encode(gs, GrayView{w, h, w, grey}, 100);
  const PNM gd = Djpeg(dir, g, "grey");
  EXPECT_EQ(gd.C, 1);

  // A YCbCr picture made of flat grey-ish planes decodes near its colour.
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  std::vector<uint8_t> Y(static_cast<size_t>(w) * h, 150), Cb(static_cast<size_t>(cw) * ch, 100),
      Cr(static_cast<size_t>(cw) * ch, 160);
  std::string c;
  base::StringSink cs(c);
  Encode(cs, YCbCrView{w, h, Subsample::k420, w, cw, Y, Cb, Cr}, 95);
  const PNM cd = Djpeg(dir, c, "ycc");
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
  EXPECT_EQ(dri, 625);
  ASSERT_EQ(rst.size(), 18u);  // 19 chunks
  for (size_t k = 0; k < rst.size(); ++k) EXPECT_EQ(rst[k], 0xd0 + k % 8);
  // DRI comes right before SOS.
  const auto m = Markers(segs);
  EXPECT_EQ(std::vector<uint8_t>(m.begin(), m.begin() + 6), (std::vector<uint8_t>{0xd8, 0xdb, 0xc0, 0xc4, 0xdd, 0xda}));
}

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
    ASSERT_EQ(testutil::run("cjpeg -quality " + std::to_string(q) + " -dct int -sample 2x2 -baseline -outfile " +
                            dir / "ref.jpg" + " " + dir / "in.ppm"),
              0);
    const PNM ref = testutil::ParsePNM(testutil::readFile(dir / "ref.jpg").empty() ? "" : [&] {
      EXPECT_EQ(testutil::run("djpeg -outfile " + dir / "ref.ppm" + " " + dir / "ref.jpg"), 0);
      return testutil::readFile(dir / "ref.ppm");
    }());
    const PNM ours = Djpeg(dir, EncodeRGBA(p, rgba, q), "ours");
    EXPECT_NEAR(PSNR(p, ours), PSNR(p, ref), 0.1) << "quality " << q;
  }
}

TEST(Encode, TooLargeWritesNothing) {
  for (const auto& [w, h] : std::vector<std::pair<int, int>>{{65536, 1}, {1, 65536}}) {
    std::string out;
    base::StringSink s(out);
    try {
      Encode(s, GenericView{w, h, [](int, int) { return std::array<uint16_t, 3>{}; }});
      FAIL() << "no error";
    } catch (const base::Error& e) {
      EXPECT_STREQ(e.what(), "jpeg: image is too large to encode");
    }
    EXPECT_TRUE(out.empty());
  }
}

TEST(Encode, SinkErrorIsReturned) {
  class Broken : public base::Sink {
   public:
    void Write(std::string_view) override {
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
  EXPECT_EQ(big.Buffered(), 0u);
  EXPECT_EQ(out, EncodeRGBA(p, rgba));
}

}  // namespace
}  // namespace pelorin::pjpeg
