#include "imgproc/tiff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "base/cpu.h"
#include "base/file.h"
#include "imgproc/encode.h"
#include "imgproc/load.h"
#include "imgproc/testutil.h"
#include "imgproc/tifftest.h"

#ifdef PELORIN_HAVE_LIBTIFF
#include <tiffio.h>
#endif

namespace pelorin::imgproc {
namespace {

using namespace tifftest;

std::span<const uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

DecodedTIFF Decode(const std::string& s) { return DecodeTIFF(Span(s)); }

std::string ErrorOf(const std::string& s) {
  try {
    Decode(s);
  } catch (const base::Error& e) {
    return e.what();
  }
  return "";
}

float SRGB(double x) { return static_cast<float>(x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4)); }

std::string Bytes8(std::initializer_list<int> v) {
  std::string s;
  for (int x : v) s.push_back(static_cast<char>(x));
  return s;
}

// An ICC profile holding only a tag table (enough for the gamma test).
std::string Profile(const std::vector<std::pair<std::string, std::string>>& tags) {
  std::string p(128, '\0');
  auto be32 = [](std::string& s, uint32_t v) {
    for (int k = 3; k >= 0; --k) s.push_back(static_cast<char>(v >> (8 * k)));
  };
  be32(p, static_cast<uint32_t>(tags.size()));
  uint32_t off = 132 + 12 * static_cast<uint32_t>(tags.size());
  std::string data;
  for (const auto& [sig, body] : tags) {
    p += sig;
    be32(p, off + static_cast<uint32_t>(data.size()));
    be32(p, static_cast<uint32_t>(body.size()));
    data += body;
    while (data.size() % 4) data.push_back('\0');
  }
  return p + data;
}

std::string Curv(std::vector<uint16_t> v) {
  std::string s = "curv" + std::string(4, '\0');
  const uint32_t n = static_cast<uint32_t>(v.size());
  for (int k = 3; k >= 0; --k) s.push_back(static_cast<char>(n >> (8 * k)));
  for (uint16_t x : v) {
    s.push_back(static_cast<char>(x >> 8));
    s.push_back(static_cast<char>(x));
  }
  return s;
}

std::string Para(uint16_t fn, int32_t g) {
  std::string s = "para" + std::string(4, '\0');
  s.push_back(static_cast<char>(fn >> 8));
  s.push_back(static_cast<char>(fn));
  s += std::string(2, '\0');
  for (int k = 3; k >= 0; --k) s.push_back(static_cast<char>(static_cast<uint32_t>(g) >> (8 * k)));
  return s;
}

TEST(TIFF, NotATIFF) {
  for (const std::string& s : {std::string("II\x2a\x00\x08\x00\x00", 7), std::string("II\x2b\x00\x08\x00\x00\x00", 8),
                               std::string("MM\x00\x2b\x00\x08\x00\x00", 8), std::string("MM\x2a\x00\x00\x00\x00\x08", 8),
                               std::string(100, 'x')}) {
    EXPECT_EQ(ErrorOf(s), "tiff: not a TIFF file");
  }
}

// The refusals in their order; each case breaks one rule of a good file.
TEST(TIFF, Refusals) {
  const std::string px = std::string(4 * 4 * 3 * 2, '\x10');
  struct Case {
    std::string name;
    std::vector<E> extra;
    std::string want;
    std::string data = std::string(4 * 4 * 3 * 2, '\x10');
  };
  const std::vector<Case> cases = {
      {"no offsets", {Long(273, {}), Short(324, {})}, "tiff: no image"},
      {"zero width", {Long(256, {0})}, "tiff: no image"},
      {"cfa", {Short(262, {32803})}, "tiff: CFA (raw mosaic) image"},
      {"ycbcr", {Short(262, {6})}, "tiff: unsupported photometric 6"},
      {"float", {Short(258, {32, 32, 32})}, "tiff: unsupported 32-bit samples"},
      {"signed", {Short(339, {3})}, "tiff: unsupported sample format 3"},
      {"rgb with 2", {Short(277, {2})}, "tiff: unsupported 2 samples per pixel"},
      {"9 samples", {Short(277, {9}), Short(262, {1})}, "tiff: unsupported 9 samples per pixel"},
      {"huge", {Long(256, {65536}), Long(257, {16385})}, "tiff: image too large"},
      {"short file", {Long(256, {100}), Long(257, {100})}, "tiff: 100x100 picture in a 222-byte file"},
      {"tile side", {Long(322, {65537}), Long(323, {16})}, "tiff: bad tile size"},
      {"tile area", {Long(322, {65536}), Long(323, {8192})}, "tiff: bad tile size"},
      {"strip table", {Long(273, {8, 8})}, "tiff: bad strip table"},
      {"strip out", {Long(273, {100000})}, "tiff: strip out of range"},
      {"strip size", {Short(259, {32773}), Long(279, {0}), Long(256, {4096}), Long(257, {4})},
       "tiff: strip size doesn't fit its data"},
      {"compression", {Short(259, {7})}, "tiff: unsupported compression 7"},
  };
  for (const Case& c : cases) {
    const std::string f = Simple(4, 4, 3, 16, 2, c.data, c.extra);
    std::string want = c.want;
    if (c.name == "short file") want = "tiff: 100x100 picture in a " + std::to_string(f.size()) + "-byte file";
    EXPECT_EQ(ErrorOf(f), want) << c.name;
  }
  EXPECT_TRUE(base::Is([&] {
    try {
      Decode(Simple(4, 4, 3, 16, 2, px, {Short(262, {32803})}));
    } catch (const base::Error& e) {
      return e;
    }
    return base::Error("none");
  }(), ErrTIFFCFA));
}

TEST(TIFF, FileTooShortForPicture) {
  // An uncompressed 100 x 100 16-bit RGB file of 50,000 bytes.
  std::string f = Simple(100, 100, 3, 16, 2, std::string(100, '\0'));
  f.resize(50000, '\0');
  EXPECT_EQ(ErrorOf(f), "tiff: 100x100 picture in a 50000-byte file");
  // The 1/4096 rule holds for compressed files too.
  std::string g = Simple(4096, 4096, 3, 16, 2, std::string(100, '\0'), {Short(259, {5})});
  EXPECT_EQ(ErrorOf(g), "tiff: 4096x4096 picture in a " + std::to_string(g.size()) + "-byte file");
}

TEST(TIFF, GreyAndRGBLevels) {
  // 8-bit WhiteIsZero: 0 is white, 255 black.
  auto d = Decode(Simple(2, 1, 1, 8, 0, Bytes8({0, 255})));
  EXPECT_EQ(d.Picture->Pix, (Samples{1, 1, 1, 0, 0, 0}));
  EXPECT_FALSE(d.Info.Linear);
  // 8-bit RGB without a profile goes through the sRGB curve.
  d = Decode(Simple(1, 2, 3, 8, 2, Bytes8({255, 128, 0, 1, 2, 3})));
  EXPECT_EQ(d.Picture->Pix[0], 1.0f);
  EXPECT_NEAR(d.Picture->Pix[1], 0.21586050f, 1e-7);
  EXPECT_EQ(d.Picture->Pix[1], SRGB(128 * 257 / 65535.0));
  EXPECT_EQ(d.Picture->Pix[2], 0.0f);
  EXPECT_EQ(d.Info.Bits, 8);
  EXPECT_EQ(d.Info.Photometric, 2);
  EXPECT_FALSE(d.Info.IR);
  EXPECT_TRUE(d.Picture->IR.empty());
  // A grey file with two samples (grey and alpha) is read from the first.
  d = Decode(Simple(1, 1, 2, 8, 1, Bytes8({51, 200})));
  EXPECT_EQ(d.Picture->Pix[0], SRGB(0.2));
}

TEST(TIFF, LinearRawBlackAndWhite) {
  const Builder probe;
  Builder b;
  const std::string data = b.U16s({0, 256, 300, 2175, 4095, 65535});
  auto d = Decode(Simple(2, 1, 3, 16, 34892, data,
                         {E{50714, 3, {256}, {}, 0}, E{50717, 3, {4095, 4095, 4095}, {}, 0}}));
  EXPECT_TRUE(d.Info.Linear);
  const std::vector<float> want = {0, 0, float((300 - 256) / 3839.0), float((2175 - 256) / 3839.0), 1, 1};
  ASSERT_EQ(d.Picture->Pix.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_FLOAT_EQ(d.Picture->Pix[i], want[i]) << i;
}

TEST(TIFF, EightBitWhiteLevelScalesBy256) {
  const std::string icc = Profile({{"rTRC", Curv({256})}});
  auto d = Decode(Simple(3, 1, 3, 8, 2, Bytes8({255, 254, 0, 255, 254, 0, 1, 1, 1}),
                         {Undef(34675, icc), E{50717, 3, {255}, {}, 0}}));
  EXPECT_TRUE(d.Info.Linear);
  EXPECT_EQ(d.Picture->Pix[0], 1.0f);
  EXPECT_NEAR(d.Picture->Pix[1], 0.99996936f, 1e-8);
  EXPECT_EQ(d.Picture->Pix[1], float(254 * 257 / 65280.0));
}

TEST(TIFF, ICCGamma) {
  struct Case {
    std::string name;
    std::string icc;
    bool found;
    double gamma;
  };
  std::vector<uint16_t> srgb(1024);
  for (size_t i = 0; i < srgb.size(); ++i) srgb[i] = static_cast<uint16_t>(std::lround(65535 * SRGB(i / 1023.0)));
  std::vector<uint16_t> g22(256);
  for (size_t i = 0; i < g22.size(); ++i) g22[i] = static_cast<uint16_t>(std::lround(65535 * std::pow(i / 255.0, 2.2)));
  const std::vector<Case> cases = {
      {"short", std::string(131, '\0'), false, 0},
      {"curv 0", Profile({{"rTRC", Curv({})}}), true, 1},
      {"curv 1 gamma 1", Profile({{"gTRC", Curv({256})}}), true, 1},
      {"curv 1 gamma 2.2", Profile({{"kTRC", Curv({563})}}), true, 563 / 256.0},
      {"curv 2 linear", Profile({{"rTRC", Curv({0, 65535})}}), true, 1},
      {"curv 2 other", Profile({{"rTRC", Curv({0, 60000})}}), false, 0},
      {"sampled 2.2", Profile({{"rTRC", Curv(g22)}}), true, std::log(g22[128] / 65535.0) / std::log(128 / 255.0)},
      {"sampled srgb", Profile({{"rTRC", Curv(srgb)}}), true,
       std::log(srgb[512] / 65535.0) / std::log(512 / 1023.0)},
      {"para 0", Profile({{"rTRC", Para(0, 1 << 16)}}), true, 1},
      {"para 0 gamma 1.8", Profile({{"rTRC", Para(0, 117965)}}), true, 117965 / 65536.0},
      {"para 3", Profile({{"rTRC", Para(3, 1 << 16)}}), false, 0},
      {"btrc only", Profile({{"bTRC", Curv({256})}}), false, 0},
      {"first passing decides", Profile({{"bTRC", Curv({256})}, {"gTRC", Curv({563})}, {"rTRC", Curv({256})}}), true,
       563 / 256.0},
      {"other type", Profile({{"rTRC", "sf32" + std::string(12, '\0')}, {"gTRC", Curv({256})}}), false, 0},
      {"tiny tag passed over", Profile({{"rTRC", "curv"}, {"gTRC", Curv({256})}}), true, 1},
  };
  for (const Case& c : cases) {
    const auto g = detail::iccGamma(Span(c.icc));
    EXPECT_EQ(g.Found, c.found) << c.name;
    if (c.found) {
      EXPECT_DOUBLE_EQ(g.Gamma, c.gamma) << c.name;
    }
  }
  // A tag whose data run past the profile is passed over; a count that
  // claims more entries than the profile holds ends the search.
  std::string p = Profile({{"rTRC", Curv({256})}});
  p[128 + 3] = 50;
  EXPECT_TRUE(detail::iccGamma(Span(p)).Found);
  p.resize(p.size() - 3);
  EXPECT_FALSE(detail::iccGamma(Span(p)).Found);
}

TEST(TIFF, LinearDecisionFromProfile) {
  struct Case {
    std::string icc;
    bool linear;
  };
  for (const Case& c : {Case{Profile({{"rTRC", Curv({256})}}), true}, Case{Profile({{"rTRC", Curv({563})}}), false},
                        Case{Profile({{"rTRC", Para(3, 1 << 16)}}), false},
                        Case{Profile({{"rTRC", Curv({268})}}), true},  // 1.047: within 0.05
                        Case{Profile({{"rTRC", Curv({0, 65535})}}), true}}) {
    auto d = Decode(Simple(1, 1, 3, 8, 2, Bytes8({128, 128, 128}), {Undef(34675, c.icc)}));
    EXPECT_EQ(d.Info.Linear, c.linear);
    EXPECT_EQ(d.Picture->Pix[0], c.linear ? float(128 / 255.0) : SRGB(128 / 255.0));
  }
}

TEST(TIFF, InfraredPlane) {
  Builder b;
  const std::string data = b.U16s({65535, 0, 32768, 13107});
  struct Case {
    std::vector<E> extra;
    int photo;
    bool ir;
  };
  for (const Case& c : {Case{{Short(338, {0})}, 2, true}, Case{{}, 2, false}, Case{{Short(338, {1})}, 2, false},
                        Case{{Short(338, {2})}, 2, false}, Case{{Short(338, {0})}, 34892, false}}) {
    auto d = Decode(Simple(1, 1, 4, 16, c.photo, data, c.extra));
    EXPECT_EQ(d.Info.IR, c.ir);
    if (c.ir) {
      ASSERT_EQ(d.Picture->IR.size(), 1u);
      EXPECT_EQ(d.Picture->IR[0], float(13107 / 65535.0));  // linear even when colour is not
      EXPECT_FALSE(d.Info.Linear);
    } else {
      EXPECT_TRUE(d.Picture->IR.empty());
    }
    EXPECT_EQ(d.Picture->Pix[0], 1.0f);
  }
}

TEST(TIFF, ChoosesLargestAndMakeFromLastDirectory) {
  Builder b;
  const uint32_t small = b.Add(std::string(2 * 2 * 3, '\x40'));
  const uint32_t big = b.Add(std::string(4 * 3 * 3, '\x80'));
  auto dir = [&](int w, int h, uint32_t strip, std::vector<E> extra) {
    std::vector<E> e = {Long(256, {double(w)}), Long(257, {double(h)}), Short(258, {8, 8, 8}), Short(262, {2}),
                        Long(273, {double(strip)}), Short(277, {3}), Long(279, {double(w * h * 3)})};
    for (auto& x : extra) e.push_back(std::move(x));
    return e;
  };
  // The DNG layout: a thumbnail in IFD0, the picture in its SubIFD, the
  // maker only in IFD0 (with trailing spaces and a NUL).
  const uint32_t sub = b.IFD(dir(4, 3, big, {}));
  const uint32_t ifd0 = b.IFD(dir(2, 2, small, {Ascii(271, "Maker   \0"), Ascii(272, " Cam 1\0junk"), Long(330, {double(sub)})}));
  b.SetFirst(ifd0);
  auto d = Decode(b.Bytes());
  EXPECT_EQ(d.Picture->W, 4);
  EXPECT_EQ(d.Picture->H, 3);
  EXPECT_EQ(d.Info.Make, "Maker");
  EXPECT_EQ(d.Info.Model, "Cam 1");

  // Equal areas: the first; Make and Model from the last directory whose
  // Make is not empty, even when it is not the chosen one.
  Builder c;
  const uint32_t s1 = c.Add(std::string(12, '\x10')), s2 = c.Add(std::string(12, '\xf0'));
  const uint32_t i1 = c.IFD(dir(2, 2, s2, {Ascii(271, "Second"), Ascii(272, "")}));
  const uint32_t i0 = c.IFD(dir(2, 2, s1, {Ascii(271, "First"), Ascii(272, "M0")}), i1);
  c.SetFirst(i0);
  d = Decode(c.Bytes());
  EXPECT_EQ(d.Picture->Pix[0], SRGB(0x10 * 257 / 65535.0));
  EXPECT_EQ(d.Info.Make, "Second");
  EXPECT_EQ(d.Info.Model, "");
}

TEST(TIFF, EntryRules) {
  // A later duplicate wins; a count above 64 for BYTE gives no values (so
  // BitsPerSample as 65 bytes counts as absent-valued: 0).
  auto d = Decode(Simple(1, 1, 3, 16, 2, std::string(6, '\0'), {Short(258, {8}), Short(258, {16})}));
  EXPECT_EQ(d.Info.Bits, 16);
  EXPECT_EQ(ErrorOf(Simple(1, 1, 3, 16, 2, std::string(6, '\0'), {E{258, 1, {}, std::string(65, '\x10'), 65}})),
            "tiff: unsupported 0-bit samples");
  // An entry whose data lie beyond the file yields nothing; the Make raw
  // bytes of a long ASCII entry are kept.
  E beyond{273, 4, {}, "xxxx", 1000};  // the "offset" xxxx lies far beyond
  EXPECT_EQ(ErrorOf(Simple(1, 1, 3, 16, 2, std::string(6, '\0'), {beyond})), "tiff: no image");
  const std::string longMake(100, 'A');
  d = Decode(Simple(1, 1, 3, 8, 2, std::string(3, '\0'), {Ascii(271, longMake)}));
  EXPECT_EQ(d.Info.Make, longMake);
  // More than 1000 entries: the IFD is not read.
  std::vector<E> many(1001, Short(700, {1}));
  EXPECT_EQ(ErrorOf(Simple(1, 1, 3, 8, 2, std::string(3, '\0'), many)), "tiff: no image");
}

TEST(TIFF, ChainStopsAt16) {
  Builder b;
  const uint32_t strip = b.Add(std::string(3, '\x20'));
  auto dir = [&](int w) {
    return std::vector<E>{Long(256, {double(w)}), Long(257, {1}), Short(258, {8}), Short(262, {2}),
                          Long(273, {double(strip)}), Short(277, {3}), Long(279, {3})};
  };
  // 17 IFDs, growing; the 17th is never reached.
  std::vector<uint32_t> offs;
  for (int i = 0; i < 17; ++i) offs.push_back(b.IFD(dir(i == 16 ? 1000 : 1)));
  for (int i = 0; i + 1 < 17; ++i) b.SetNext(offs[i], offs[i + 1]);
  b.SetFirst(offs[0]);
  auto d = Decode(b.Bytes());
  EXPECT_EQ(d.Picture->W, 1);
  // A chain that loops ends too.
  b.SetNext(offs[15], offs[0]);
  EXPECT_EQ(Decode(b.Bytes()).Picture->W, 1);
}

TEST(TIFF, SubIFDLoopEndsQuickly) {
  // Every directory names itself and its neighbour as SubIFDs 300 times.
  Builder b;
  const uint32_t strip = b.Add(std::string(3, '\x20'));
  std::vector<E> base = {Long(256, {1}), Long(257, {1}), Short(258, {8}), Short(262, {2}),
                         Long(273, {double(strip)}), Short(277, {3}), Long(279, {3})};
  auto withSubs = [&](uint32_t self) {
    std::vector<E> e = base;
    std::vector<double> subs;
    for (int i = 0; i < 600; ++i) subs.push_back(self);
    e.push_back(Long(330, subs));
    return e;
  };
  const uint32_t self = static_cast<uint32_t>(b.Bytes().size());
  const uint32_t off = b.IFD(withSubs(self));
  ASSERT_EQ(off, self);
  b.SetNext(off, off);
  b.SetFirst(off);
  // Without the visited set this reads 600^3 directories per chain link.
  auto d = Decode(b.Bytes());
  EXPECT_EQ(d.Picture->W, 1);
}

TEST(TIFF, HugeClaimInSmallFileIsRefused) {
  // 2^30 pixels of 8 16-bit samples from an LZW file of 4 MiB: the 1/4096
  // rule passes, the buffers (16 GiB of samples beside a 16 GiB strip) do
  // not fit the decode budget.
  testutil::ScopedDecodeBudget budget(uint64_t{1} << 30);
  std::string f = Simple(32768, 32768, 8, 16, 1, std::string(16, '\0'), {Short(259, {5})});
  f.resize(4 << 20, '\0');
  EXPECT_THAT(ErrorOf(f), ::testing::MatchesRegex("tiff: picture of 32768x32768 needs 3[0-9]{4} MB to decode, more than "
                                                  "the decoding budget of 1024 MB"));
}

TEST(TIFF, DerivedStripHeightAndPlanarExtras) {
  // No RowsPerStrip: three strips make the strip height ceil(5/3) = 2.
  Builder b;
  std::vector<double> offs;
  for (int s = 0; s < 3; ++s) offs.push_back(b.Add(std::string(2 * 3, static_cast<char>(10 * (s + 1)))));
  b.SetFirst(b.IFD({Long(256, {1}), Long(257, {5}), Short(258, {8}), Short(262, {2}), Long(273, offs),
                    Short(277, {3}), Long(279, {6, 6, 6})}));
  auto d = Decode(b.Bytes());
  const float v10 = SRGB(10 * 257 / 65535.0), v20 = SRGB(20 * 257 / 65535.0), v30 = SRGB(30 * 257 / 65535.0);
  for (int y = 0; y < 5; ++y) EXPECT_EQ(d.Picture->At(0, y)[0], y < 2 ? v10 : y < 4 ? v20 : v30) << y;

  // Planar: three planes of one strip each, plus two extra offsets that are
  // ignored (they point out of the file).
  Builder p;
  std::vector<double> po;
  for (int s = 0; s < 3; ++s) po.push_back(p.Add(std::string(4, static_cast<char>(10 * (s + 1)))));
  po.push_back(1e9);
  po.push_back(1e9);
  p.SetFirst(p.IFD({Long(256, {2}), Long(257, {2}), Short(258, {8}), Short(262, {2}), Long(273, po),
                    Short(277, {3}), Long(279, {4, 4, 4, 4, 4}), Short(284, {2})}));
  d = Decode(p.Bytes());
  EXPECT_EQ(d.Picture->At(1, 1), (std::array<float, 3>{v10, v20, v30}));
}

// Rows or planes the file does not hold come out black, also when the
// decoder's buffers reuse memory that held a bright picture just before.
TEST(TIFF, SamplesNotInTheFileAreBlack) {
  constexpr int kW = 40, kH = 30, kRows = 10;  // three strips of 10 rows
  const std::string row(3 * kW, static_cast<char>(200));
  const std::string strip = [&] {
    std::string s;
    for (int i = 0; i < kRows; ++i) s += row;
    return s;
  }();
  struct Case {
    const char* name;
    bool planar;
    std::vector<double> counts;  // one strip each; planar: one per plane
    int firstBlackRow;           // chunky: rows from here on are black
    int blackChannel;            // planar: this channel is black
  };
  const Case cases[] = {
      {"every strip", false, {1200, 1200, 1200}, kH, -1},
      {"two of three strips", false, {1200, 1200}, 2 * kRows, -1},
      {"last strip half as long", false, {1200, 1200, 600}, 2 * kRows + kRows / 2, -1},
      {"planar without blue", true, {1200, 1200}, kH, 2},
  };
  for (const Case& c : cases) {
    // Decoded first, so that the next decode may get this memory back.
    const auto bright = Decode(Simple(kW, kH, 3, 8, 2, std::string(3 * kW * kH, static_cast<char>(255))));
    ASSERT_EQ(bright.Picture->At(0, 0)[0], 1.0f);

    Builder b;
    std::vector<double> offs;
    for (size_t k = 0; k < c.counts.size(); ++k) {
      offs.push_back(b.Add(c.planar ? std::string(kW * kH, static_cast<char>(200)) : strip));
    }
    b.Add(std::string(3 * kW * kH, '\0'));  // the file is as long as the picture claims
    std::vector<E> e = {Long(256, {double(kW)}), Long(257, {double(kH)}),     Short(258, {8}),
                        Short(259, {1}),         Short(262, {2}),             Long(273, offs),
                        Short(277, {3}),         Long(278, {double(c.planar ? kH : kRows)}),
                        Long(279, c.counts)};
    if (c.planar) e.push_back(Short(284, {2}));
    b.SetFirst(b.IFD(e));
    const auto d = Decode(b.Bytes());
    const float lit = SRGB(200 * 257 / 65535.0);
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < kW; ++x) {
        const auto px = d.Picture->At(x, y);
        for (int ch = 0; ch < 3; ++ch) {
          const bool black = y >= c.firstBlackRow || ch == c.blackChannel;
          ASSERT_EQ(px[ch], black ? 0.0f : lit) << c.name << " at " << x << "," << y << " channel " << ch;
        }
      }
    }
  }
}

// LZW codes packed MSB first, 9 bits wide.
std::string Pack9(const std::vector<int>& codes) {
  std::string s;
  uint32_t acc = 0;
  int n = 0;
  for (int c : codes) {
    acc = (acc << 9) | c;
    n += 9;
    while (n >= 8) {
      s.push_back(static_cast<char>(acc >> (n - 8)));
      n -= 8;
    }
  }
  if (n > 0) s.push_back(static_cast<char>(acc << (8 - n)));
  return s;
}

// Strips are decoded on several processors at once: the picture is the same
// on any count, and of several damaged strips the first one's error is
// reported, as when they are read in order.
TEST(TIFF, StripsOnAnyProcessorCount) {
  constexpr int kW = 5, kH = 16, kRows = 2, kStrips = kH / kRows;
  auto stripBytes = [](int k) {
    std::vector<int> codes = {256};
    for (int i = 0; i < kW * kRows; ++i) codes.push_back(k * 20 + i);
    codes.push_back(257);
    return Pack9(codes);
  };
  struct Case {
    const char* name;
    int outOfRange;  // strip whose offset points past the file, or -1
    int badCode;     // strip holding an invalid first code, or -1
    const char* want;
  };
  const Case cases[] = {
      {"sound", -1, -1, ""},
      {"range error first", 2, 5, "tiff: strip out of range"},
      {"code error first", 5, 2, "tiff: bad LZW stream"},
      {"last strip", -1, kStrips - 1, "tiff: bad LZW stream"},
  };
  for (const Case& c : cases) {
    Builder b;
    std::vector<double> offs, counts;
    for (int k = 0; k < kStrips; ++k) {
      const std::string d = k == c.badCode ? Pack9({300, 257}) : stripBytes(k);
      offs.push_back(k == c.outOfRange ? 1e9 : b.Add(d));
      counts.push_back(static_cast<double>(d.size()));
    }
    b.SetFirst(b.IFD({Long(256, {double(kW)}), Long(257, {double(kH)}), Short(258, {8}), Short(259, {5}),
                      Short(262, {1}), Long(273, offs), Short(277, {1}), Long(278, {double(kRows)}),
                      Long(279, counts)}));
    for (int procs : {1, 3, 8}) {
      base::ScopedProcessorCount pin(procs);
      EXPECT_EQ(ErrorOf(b.Bytes()), c.want) << c.name << " on " << procs;
      if (*c.want != '\0') continue;
      const auto d = Decode(b.Bytes());
      for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
          const int v = (y / kRows) * 20 + (y % kRows) * kW + x;
          ASSERT_EQ(d.Picture->At(x, y)[1], SRGB(v * 257 / 65535.0)) << procs << " at " << x << "," << y;
        }
      }
    }
  }
}

// The whole and the fitted decode refuse a damaged strip file with the
// first failing strip's error, on any processor count, whether the strips
// are converted where they lie or decoded one by one.
TEST(TIFF, FittedDecodeGivesTheWholeDecodesErrors) {
  constexpr int kW = 9, kH = 40, kRows = 3, kStrips = (kH + kRows - 1) / kRows;
  struct Case {
    const char* name;
    int outOfRange;  // strip whose offset points past the file, or -1
    int badCode;     // strip holding an invalid first code, or -1
    int shortCount;  // strip whose count is 1 (an uncompressed one is padded), or -1
    int comp;
    const char* want;
  };
  const Case cases[] = {
      {"sound lzw", -1, -1, -1, 5, ""},
      {"range before code", 3, 9, -1, 5, "tiff: strip out of range"},
      {"code before range", 9, 3, -1, 5, "tiff: bad LZW stream"},
      {"first strip", 0, -1, -1, 5, "tiff: strip out of range"},
      {"last strip", -1, kStrips - 1, -1, 5, "tiff: bad LZW stream"},
      {"stored", -1, -1, -1, 1, ""},
      {"stored, short strip", -1, -1, 6, 1, ""},
      {"stored, range after short", 11, -1, 6, 1, "tiff: strip out of range"},
      {"stored, last strip out of range", kStrips - 1, -1, -1, 1, "tiff: strip out of range"},
  };
  for (const Case& c : cases) {
    Builder b;
    std::vector<double> offs, counts;
    for (int k = 0; k < kStrips; ++k) {
      const int rows = std::min(kRows, kH - k * kRows);
      std::string d;
      if (c.comp == 5) {
        std::vector<int> codes = {256};
        for (int i = 0; i < kW * rows * 3; ++i) codes.push_back((k * 37 + i) % 256);
        codes.push_back(257);
        d = k == c.badCode ? Pack9({300, 257}) : Pack9(codes);
      } else {
        for (int i = 0; i < kW * rows * 3; ++i) d.push_back(static_cast<char>(k * 37 + i));
      }
      offs.push_back(k == c.outOfRange ? 1e9 : b.Add(d));
      counts.push_back(k == c.shortCount ? 1 : static_cast<double>(d.size()));
    }
    b.SetFirst(b.IFD({Long(256, {double(kW)}), Long(257, {double(kH)}), Short(258, {8, 8, 8}),
                      Short(259, {double(c.comp)}), Short(262, {2}), Long(273, offs), Short(277, {3}),
                      Long(278, {double(kRows)}), Long(279, counts)}));
    const std::string want = c.want;
    testutil::TempDir dir;
    const std::string path = dir / "f.tif";
    std::ofstream(path, std::ios::binary) << b.Bytes();
    const base::FileAt file(path);
    for (int procs : {1, 3, 8}) {
      base::ScopedProcessorCount pin(procs);
      EXPECT_EQ(ErrorOf(b.Bytes()), want) << c.name << " whole on " << procs;
      std::string got;
      try {
        const DecodedTIFF d = DecodeTIFFFitted(Span(b.Bytes()), 7);
        EXPECT_EQ(d.Picture->H, 7) << c.name;
      } catch (const base::Error& e) {
        got = e.what();
      }
      EXPECT_EQ(got, want) << c.name << " on " << procs;
      // Read from the file by pieces, fitted once or twice.
      for (int then : {0, 3}) {
        got.clear();
        try {
          const DecodedTIFF d = DecodeTIFFFitted(TIFFFileSource(file), 7, then);
          EXPECT_EQ(d.Picture->H, then == 0 ? 7 : 3) << c.name;
        } catch (const base::Error& e) {
          got = e.what();
        }
        EXPECT_EQ(got, want) << c.name << " from the file, then " << then << ", on " << procs;
      }
    }
  }
}

// A working-size load, which fits while it decodes, answers what a full load
// fitted gives: the same picture bits and facts for scans that are fitted
// and scans that already fit, and the same errors for a missing and a
// damaged file.
TEST(TIFF, FittedLoadIsTheWorkingSizeLoad) {
  testutil::TempDir dir;
  struct Case {
    const char* name;
    int w, h, rows;
    bool big;
  };
  const Case cases[] = {{"wide, fitted", 4203, 13, 5, false}, {"tall, fitted, big-endian", 9, 4100, 64, true},
                        {"fits already", 300, 200, 7, false}};
  for (const Case& c : cases) {
    Builder b(c.big);
    std::vector<double> offs, counts;
    for (int y0 = 0; y0 < c.h; y0 += c.rows) {
      std::vector<uint16_t> px;
      for (int y = y0; y < std::min(c.h, y0 + c.rows); ++y) {
        for (int x = 0; x < c.w; ++x) {
          for (int s = 0; s < 3; ++s) px.push_back(static_cast<uint16_t>((x * 131 + y * 977 + s * 20000) % 65536));
        }
      }
      const std::string d = b.U16s(px);
      offs.push_back(b.Add(d));
      counts.push_back(static_cast<double>(d.size()));
    }
    b.SetFirst(b.IFD({Long(256, {double(c.w)}), Long(257, {double(c.h)}), Short(258, {16, 16, 16}),
                      Short(259, {1}), Short(262, {2}), Ascii(271, std::string("Scanner Co\0", 11)),
                      Ascii(272, std::string("Model 9\0", 8)), Long(273, offs), Short(277, {3}),
                      Long(278, {double(c.rows)}), Long(279, counts)}));
    const std::string path = dir / "scan.tif";
    std::ofstream(path, std::ios::binary) << b.Bytes();
    Loaded want = Load(path, true);
    want.Picture = want.Picture->FitLongEdge(4096);
    const Loaded got = Load(path, false);
    ASSERT_EQ(got.Picture->W, want.Picture->W) << c.name;
    ASSERT_EQ(got.Picture->H, want.Picture->H) << c.name;
    EXPECT_EQ(got.Picture->Pix, want.Picture->Pix) << c.name;
    EXPECT_EQ(got.Info.FullW, c.w) << c.name;
    EXPECT_EQ(got.Info.FullW, want.Info.FullW) << c.name;
    EXPECT_EQ(got.Info.FullH, want.Info.FullH) << c.name;
    EXPECT_EQ(got.Info.Make, want.Info.Make) << c.name;
    EXPECT_EQ(got.Info.Model, want.Info.Model) << c.name;
    EXPECT_TRUE(got.Info.Time.Equal(want.Info.Time)) << c.name;
    EXPECT_EQ(got.Info.CamToSRGB, want.Info.CamToSRGB) << c.name;
    EXPECT_EQ(got.Info.Scanned, want.Info.Scanned) << c.name;
    EXPECT_EQ(got.Info.Linear, want.Info.Linear) << c.name;
    EXPECT_EQ(got.Info.Raw, want.Info.Raw) << c.name;
    // Fitted once more, straight from the file: the working-size load
    // fitted, and its size.
    for (int edge : {2000, 100, 5000}) {
      const FittedLoad again = LoadFitted(path, edge);
      const RGBPtr wantAgain = got.Picture->FitLongEdge(edge);
      const std::string what = std::string(c.name) + " to " + std::to_string(edge);
      EXPECT_EQ(again.LoadW, got.Picture->W) << what;
      EXPECT_EQ(again.LoadH, got.Picture->H) << what;
      ASSERT_EQ(again.Load.Picture->W, wantAgain->W) << what;
      ASSERT_EQ(again.Load.Picture->H, wantAgain->H) << what;
      EXPECT_EQ(again.Load.Picture->Pix, wantAgain->Pix) << what;
      EXPECT_EQ(again.Load.Info.FullW, c.w) << what;
      EXPECT_EQ(again.Load.Info.FullH, c.h) << what;
      EXPECT_EQ(again.Load.Info.Make, got.Info.Make) << what;
      EXPECT_TRUE(again.Load.Info.Time.Equal(got.Info.Time)) << what;
      EXPECT_EQ(again.Load.Info.Scanned, got.Info.Scanned) << what;
      EXPECT_EQ(again.Load.Info.Linear, got.Info.Linear) << what;
    }
  }
  auto errorOf = [](auto&& load) {
    try {
      load();
    } catch (const base::Error& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  const std::string missing = dir / "missing.tif";
  const std::string damaged = dir / "damaged.tif";
  std::ofstream(damaged, std::ios::binary) << Simple(5000, 10, 3, 16, 2, std::string(64, '\0'));
  for (const std::string& path : {missing, damaged}) {
    const std::string want = errorOf([&] { Load(path, true); });
    EXPECT_NE(want, "") << path;
    EXPECT_EQ(errorOf([&] { Load(path, false); }), want) << path;
    EXPECT_EQ(errorOf([&] { LoadFitted(path, 2000); }), want) << path;
  }
}

// A file that shrinks after it was opened (its size taken) ends the decode
// with an error when a piece past the new end is read.
TEST(TIFF, FileThatShrankIsAnError) {
  testutil::TempDir dir;
  const std::string path = dir / "shrinks.tif";
  const std::string bytes = Simple(300, 200, 3, 16, 1, std::string(300 * 200 * 6, '\x40'));
  std::ofstream(path, std::ios::binary) << bytes;
  const base::FileAt file(path);
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(bytes.size() / 2)), 0);
  std::string got;
  try {
    DecodeTIFFFitted(TIFFFileSource(file), 100);
  } catch (const base::Error& e) {
    got = e.what();
  }
  EXPECT_EQ(got, "unexpected EOF");
}

TEST(TIFF, LZW) {
  const auto pack9 = Pack9;
  auto lzw = [](const std::string& s, size_t n) { return detail::tiffLZW(Span(s), n); };
  EXPECT_EQ(lzw(pack9({256, 65, 66, 258, 257}), 100), (std::vector<uint8_t>{65, 66, 65, 66}));
  // The code equal to the next free one: previous string + its first byte.
  EXPECT_EQ(lzw(pack9({256, 65, 258, 257}), 100), (std::vector<uint8_t>{65, 65, 65}));
  try {
    lzw(pack9({300}), 10);
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "tiff: bad LZW stream");
  }
  try {
    lzw(pack9({256, 65, 300}), 10);
    FAIL();
  } catch (const base::Error& e) {
    EXPECT_STREQ(e.what(), "tiff: bad LZW code");
  }
  // Codes naming the entry just being added, each string one byte longer:
  // "A", "AA", "AAA", "AAAA". The expected size may end inside any of them.
  const std::string grow = pack9({256, 65, 258, 259, 260, 257});
  for (size_t n : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 9u, 10u, 11u, 100u}) {
    EXPECT_EQ(lzw(grow, n), std::vector<uint8_t>(std::min<size_t>(n, 10), 65)) << n;
  }
  // Stops at the expected size: an endless stream of the same code.
  std::string endless = pack9(std::vector<int>(1000, 65));
  endless[0] = 0;  // first code 0..
  EXPECT_EQ(lzw(endless, 5).size(), 5u);
  // A strip that ends early is padded with zeros.
  auto d = Decode(Simple(2, 1, 3, 8, 2, pack9({256, 255, 255, 257}), {Short(259, {5})}));
  EXPECT_EQ(d.Picture->Pix, (Samples{1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(ErrorOf(Simple(2, 1, 3, 8, 2, pack9({300}), {Short(259, {5})})), "tiff: bad LZW stream");
}

TEST(TIFF, PackBits) {
  auto pb = [](std::initializer_list<int> v, size_t n) { return detail::packBits(Span(Bytes8(v)), n); };
  EXPECT_EQ(pb({2, 1, 2, 3, -2, 9, -128, 0, 7}, 100), (std::vector<uint8_t>{1, 2, 3, 9, 9, 9, 7}));
  EXPECT_EQ(pb({0, 5, -3}, 100), (std::vector<uint8_t>{5}));  // repeat header at the end
  EXPECT_EQ(pb({5, 1, 2}, 100), (std::vector<uint8_t>{1, 2}));  // literal cut short
  EXPECT_EQ(pb({-3, 4, 0, 6}, 2), (std::vector<uint8_t>{4, 4, 4, 4}));  // the last run carries past
}

TEST(TIFF, Deflate) {
  // "x\x9c" + stored block "abc" + adler.
  const std::string z = Bytes8({0x78, 0x9c, 0x4b, 0x4c, 0x4a, 0x06, 0x00, 0x02, 0x4d, 0x01, 0x27});
  EXPECT_EQ(detail::inflateZlib(Span(z), 3), (std::vector<uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(detail::inflateZlib(Span(z), 2), (std::vector<uint8_t>{'a', 'b'}));
  EXPECT_EQ(detail::inflateZlib(Span(z), 10).size(), 3u);  // clean end: short, no error
  EXPECT_THROW(detail::inflateZlib(Span(z.substr(0, 4)), 3), base::Error);
  EXPECT_EQ(detail::inflateZlib(Span(z.substr(0, 9)), 3).size(), 3u);  // enough came out
  EXPECT_THROW(detail::inflateZlib(Span(std::string("\x78\x9c\xff\xff\xff\xff", 6)), 3), base::Error);
  EXPECT_THROW(detail::inflateZlib(Span(std::string("abcdef")), 3), base::Error);
}

TEST(TIFF, Predictor) {
  // 8-bit, 3 samples per pixel, two rows of 2 pixels.
  std::vector<uint8_t> b = {10, 20, 30, 250, 1, 2, 5, 5, 5, 1, 1, 1};
  detail::tiffUnpredict(b, 6, 3, 1, base::Endian::Little);
  EXPECT_EQ(b, (std::vector<uint8_t>{10, 20, 30, 4, 21, 32, 5, 5, 5, 6, 6, 6}));
  // 16-bit big-endian, one sample: sums wrap modulo 65536.
  std::vector<uint8_t> c = {0xff, 0xf0, 0x00, 0x20, 0x00, 0x01};
  detail::tiffUnpredict(c, 6, 1, 2, base::Endian::Big);
  EXPECT_EQ(c, (std::vector<uint8_t>{0xff, 0xf0, 0x00, 0x10, 0x00, 0x11}));
  std::vector<uint8_t> l = {0xf0, 0xff, 0x20, 0x00};
  detail::tiffUnpredict(l, 4, 1, 2, base::Endian::Little);
  EXPECT_EQ(l, (std::vector<uint8_t>{0xf0, 0xff, 0x10, 0x00}));
}

TEST(TIFF, Tiles) {
  // 3 x 3 picture in 2 x 2 tiles, edge tiles stored whole.
  Builder b;
  std::vector<double> offs;
  for (int t = 0; t < 4; ++t) offs.push_back(b.Add(std::string(2 * 2, static_cast<char>(40 * (t + 1)))));
  b.SetFirst(b.IFD({Long(256, {3}), Long(257, {3}), Short(258, {8}), Short(262, {1}), Long(324, offs),
                    Short(277, {1}), Long(325, {4, 4, 4, 4}), Long(322, {2}), Long(323, {2})}));
  auto d = Decode(b.Bytes());
  auto v = [](int k) { return SRGB(40 * k * 257 / 65535.0); };
  EXPECT_EQ(d.Picture->At(0, 0)[0], v(1));
  EXPECT_EQ(d.Picture->At(2, 0)[0], v(2));
  EXPECT_EQ(d.Picture->At(1, 2)[0], v(3));
  EXPECT_EQ(d.Picture->At(2, 2)[0], v(4));
}

#ifdef PELORIN_HAVE_LIBTIFF

// Writes an uncompressed reference file with libtiff.
// With separate, the samples are written as planes (tiffcp cannot make
// 16-bit planes from chunky pixels).
void WriteReference(const std::string& path, int w, int h, int spp, int bits, int photo, bool separate = false) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(t, nullptr);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photo);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
  std::vector<std::vector<uint8_t>> planes(static_cast<size_t>(spp) * h);
  std::vector<uint8_t> row(static_cast<size_t>(w) * spp * bits / 8);
  std::mt19937 rng(3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int s = 0; s < spp; ++s) {
        // Smooth with noise, so that every codec has something to do.
        const uint32_t v = static_cast<uint32_t>((x * 65535 / w + y * 30 + s * 9000 + rng() % 512) & 0xffff);
        if (bits == 8) {
          row[static_cast<size_t>(x) * spp + s] = static_cast<uint8_t>(v >> 8);
        } else {
          uint16_t v16 = static_cast<uint16_t>(v);
          std::memcpy(&row[(static_cast<size_t>(x) * spp + s) * 2], &v16, 2);
        }
      }
    }
    if (!separate) {
      ASSERT_EQ(TIFFWriteScanline(t, row.data(), y, 0), 1);
      continue;
    }
    const int B = bits / 8;
    for (int s = 0; s < spp; ++s) {
      auto& pl = planes[static_cast<size_t>(s) * h + y];
      for (int x = 0; x < w; ++x) {
        for (int k = 0; k < B; ++k) pl.push_back(row[(static_cast<size_t>(x) * spp + s) * B + k]);
      }
    }
  }
  for (int s = 0; separate && s < spp; ++s) {
    for (int y = 0; y < h; ++y) {
      ASSERT_EQ(TIFFWriteScanline(t, planes[static_cast<size_t>(s) * h + y].data(), y, static_cast<uint16_t>(s)), 1);
    }
  }
  TIFFClose(t);
}

// The samples libtiff decodes, widened to 16 bits, interleaved.
std::vector<uint16_t> LibtiffSamples(const std::string& path, int& w, int& h, int& spp) {
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (t == nullptr) throw std::runtime_error("libtiff cannot open " + path);
  uint32_t W = 0, H = 0;
  uint16_t S = 1, bits = 8, planar = 1;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &W);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &H);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &S);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
  w = static_cast<int>(W);
  h = static_cast<int>(H);
  spp = S;
  std::vector<uint16_t> out(static_cast<size_t>(w) * h * spp);
  const int B = bits / 8;
  const int planes = planar == PLANARCONFIG_SEPARATE ? spp : 1;
  const int spb = planar == PLANARCONFIG_SEPARATE ? 1 : spp;
  auto sample = [&](const uint8_t* p) -> uint16_t {
    if (B == 1) return static_cast<uint16_t>(p[0] * 257);
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  };
  if (TIFFIsTiled(t)) {
    uint32_t tw = 0, th = 0;
    TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(t, TIFFTAG_TILELENGTH, &th);
    std::vector<uint8_t> buf(TIFFTileSize(t));
    for (int pl = 0; pl < planes; ++pl) {
      for (uint32_t ty = 0; ty < H; ty += th) {
        for (uint32_t tx = 0; tx < W; tx += tw) {
          if (TIFFReadTile(t, buf.data(), tx, ty, 0, static_cast<uint16_t>(pl)) < 0) throw std::runtime_error("tile");
          for (uint32_t i = 0; i < th && ty + i < H; ++i) {
            for (uint32_t j = 0; j < tw && tx + j < W; ++j) {
              for (int s = 0; s < spb; ++s) {
                out[((ty + i) * W + tx + j) * spp + pl + s] = sample(&buf[((i * tw + j) * spb + s) * B]);
              }
            }
          }
        }
      }
    }
  } else {
    std::vector<uint8_t> buf(TIFFScanlineSize(t));
    for (int pl = 0; pl < planes; ++pl) {
      for (uint32_t y = 0; y < H; ++y) {
        if (TIFFReadScanline(t, buf.data(), y, static_cast<uint16_t>(pl)) < 0) throw std::runtime_error("scanline");
        for (uint32_t x = 0; x < W; ++x) {
          for (int s = 0; s < spb; ++s) out[(y * W + x) * spp + pl + s] = sample(&buf[(x * spb + s) * B]);
        }
      }
    }
  }
  TIFFClose(t);
  return out;
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

int Sh(const std::string& cmd) {
  const int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// LZW strips from libtiff whose strings are long and overlap their own
// source: constant runs, short periods (1 to 12 bytes) and repeats of
// longer rows, which fill the code table and make libtiff start a new one.
TEST(TIFF, LZWLongStringsFromLibtiff) {
  testutil::TempDir dir;
  const int w = 3000, h = 40;
  std::vector<uint8_t> pix(static_cast<size_t>(w) * h);
  std::mt19937 rng(35);
  for (int y = 0; y < h; ++y) {
    uint8_t* row = pix.data() + static_cast<size_t>(y) * w;
    const int period = 1 + y % 12;
    for (int x = 0; x < w; ++x) {
      if (y % 4 == 3) {
        row[x] = static_cast<uint8_t>(rng());  // noise between the runs
      } else if (x < 1000) {
        row[x] = static_cast<uint8_t>(17 * (x % period) + y);
      } else if (x < 2000) {
        row[x] = static_cast<uint8_t>(y * 5);
      } else {
        row[x] = static_cast<uint8_t>((x * 7) / (1 + y % 5));
      }
    }
  }
  for (int rowsPerStrip : {1, 7, h}) {
    const std::string path = dir / ("runs" + std::to_string(rowsPerStrip) + ".tif");
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    for (int y = 0; y < h; ++y) ASSERT_EQ(TIFFWriteScanline(t, pix.data() + static_cast<size_t>(y) * w, y, 0), 1);
    TIFFClose(t);
    const auto d = Decode(ReadAll(path));
    ASSERT_EQ(d.Picture->W, w);
    ASSERT_EQ(d.Picture->H, h);
    for (size_t i = 0; i < pix.size(); ++i) {
      ASSERT_EQ(d.Picture->Pix[3 * i], SRGB(pix[i] * 257 / 65535.0)) << rowsPerStrip << " rows a strip, sample " << i;
    }
  }
}

// A reference picture that libtiff writes (WriteReference).
struct LibtiffRef {
  std::string name;
  int w, h, spp, bits, photo;
};

// Writes every reference into dir with libtiff, chunky and as planes, and
// calls check(reference, variant, path) for the copy tiffcp makes of it
// with each variant's options (the planes for "separate" variants).
template <class Check>
void ForEachTiffcpVariant(const testutil::TempDir& dir, const std::vector<LibtiffRef>& refs,
                          const std::vector<std::string>& variants, Check check) {
  for (const LibtiffRef& r : refs) {
    const std::string ref = dir / (r.name + ".tif");
    const std::string refPlanes = dir / (r.name + "-planes.tif");
    WriteReference(ref, r.w, r.h, r.spp, r.bits, r.photo);
    WriteReference(refPlanes, r.w, r.h, r.spp, r.bits, r.photo, true);
    for (size_t v = 0; v < variants.size(); ++v) {
      const std::string out = dir / (r.name + "-" + std::to_string(v) + ".tif");
      const bool sep = variants[v].find("separate") != std::string::npos;
      ASSERT_EQ(Sh("tiffcp " + variants[v] + " " + (sep ? refPlanes : ref) + " " + out), 0) << variants[v];
      check(r, variants[v], out);
    }
  }
}

TEST(TIFF, MatchesLibtiff) {
  if (Sh("command -v tiffcp >/dev/null") != 0) GTEST_SKIP() << "needs libtiff-tools";
  testutil::TempDir dir;
  const std::vector<LibtiffRef> refs = {{"rgb8", 1000, 700, 3, 8, 2},  {"rgb16", 1000, 700, 3, 16, 2},
                                        {"grey8", 301, 203, 1, 8, 1},  {"grey16", 301, 203, 1, 16, 1},
                                        {"white8", 301, 203, 1, 8, 0}, {"white16", 301, 203, 1, 16, 0}};
  const std::vector<std::string> variants = {"-c none", "-c lzw:2", "-c zip:2", "-c packbits", "-c lzw",
                                             "-c zip -t -w 256 -l 256", "-c none -t -w 256 -l 256",
                                             "-c lzw:2 -p separate", "-c none -p separate -t -w 128 -l 64",
                                             "-c zip:2 -B", "-c lzw:2 -B -p separate", "-c packbits -B -t -w 256 -l 256",
                                             "-c none -B -r 7", "-c none -r 100000", "-c none -B -r 100000"};
  int checked = 0;
  ForEachTiffcpVariant(dir, refs, variants, [&](const LibtiffRef& r, const std::string& variant, const std::string& out) {
    int w = 0, h = 0, spp = 0;
    const auto want = LibtiffSamples(out, w, h, spp);
    const auto d = Decode(ReadAll(out));
    ASSERT_EQ(d.Picture->W, w);
    ASSERT_EQ(d.Picture->H, h);
    EXPECT_FALSE(d.Info.Linear);
    EXPECT_EQ(d.Info.Bits, r.bits);
    // The expected float of every sample, through the same sRGB table.
    size_t bad = 0;
    for (size_t p = 0; p < static_cast<size_t>(w) * h && bad < 5; ++p) {
      for (int c = 0; c < 3; ++c) {
        uint16_t s = want[p * spp + (spp == 1 ? 0 : c)];
        if (r.photo == 0) s = static_cast<uint16_t>(65535 - s);
        const float e = SRGB(s / 65535.0);
        if (d.Picture->Pix[p * 3 + c] != e) {
          ADD_FAILURE() << r.name << " " << variant << " pixel " << p << " channel " << c;
          ++bad;
        }
      }
    }
    ++checked;
  });
  EXPECT_EQ(checked, static_cast<int>(refs.size() * variants.size()));
}

// The fitted decode of files libtiff wrote: the whole decode fitted, bit for
// bit, for strips of any height, every compression and predictor, either
// byte order, grey and colour, and the layouts that are decoded whole
// (tiles, planes); fits that shrink either side, a long edge just below
// the picture's, and fits the picture already meets.
TEST(TIFF, FittedDecodeIsTheWholeDecodeFitted) {
  if (Sh("command -v tiffcp >/dev/null") != 0) GTEST_SKIP() << "needs libtiff-tools";
  testutil::TempDir dir;
  const std::vector<LibtiffRef> refs = {{"rgb16", 601, 347, 3, 16, 2}, {"tall8", 211, 500, 3, 8, 2},
                                        {"grey16", 301, 203, 1, 16, 1}, {"white8", 301, 203, 1, 8, 0}};
  const std::vector<std::string> variants = {"-c none", "-c none -r 1", "-c none -r 7 -B", "-c lzw:2 -r 5",
                                             "-c zip -r 64", "-c packbits -B -r 3", "-c none -t -w 64 -l 64",
                                             "-c none -p separate -r 9"};
  ForEachTiffcpVariant(dir, refs, variants, [&](const LibtiffRef& r, const std::string& variant, const std::string& out) {
    const std::string bytes = ReadAll(out);
    const DecodedTIFF whole = DecodeTIFF(Span(bytes));
    for (int fit : {100, 346, std::max(r.w, r.h) - 1, std::max(r.w, r.h), 4096}) {
      const RGBPtr want = whole.Picture->FitLongEdge(fit);
      for (int procs : {1, 3}) {
        base::ScopedProcessorCount pin(procs);
        const DecodedTIFF got = DecodeTIFFFitted(Span(bytes), fit);
        const std::string what = r.name + " " + variant + " fit " + std::to_string(fit) + " on " +
                                 std::to_string(procs);
        EXPECT_EQ(got.FullW, r.w) << what;
        EXPECT_EQ(got.FullH, r.h) << what;
        EXPECT_EQ(got.Info.Linear, whole.Info.Linear) << what;
        EXPECT_EQ(got.Info.Bits, whole.Info.Bits) << what;
        ASSERT_EQ(got.Picture->W, want->W) << what;
        ASSERT_EQ(got.Picture->H, want->H) << what;
        EXPECT_TRUE(std::memcmp(got.Picture->Pix.data(), want->Pix.data(), want->Pix.size() * sizeof(float)) == 0)
            << what;
      }
    }
  });
}

// The fitted decode read from the file by pieces, and fitted a second time,
// of files libtiff wrote: the whole decode fitted once and again, bit for
// bit, in every layout (strips stored as they are, one row to a strip or
// many, compressed strips, tiles and planes, which are decoded whole), for
// second fits that shrink, that leave the first fit as it is, and first
// fits the picture already meets.
TEST(TIFF, FittedTwiceFromTheFileIsTheWholeDecodeFittedTwice) {
  if (Sh("command -v tiffcp >/dev/null") != 0) GTEST_SKIP() << "needs libtiff-tools";
  testutil::TempDir dir;
  const std::vector<LibtiffRef> refs = {{"rgb16", 601, 347, 3, 16, 2}, {"tall8", 211, 500, 3, 8, 2},
                                        {"grey16", 301, 203, 1, 16, 1}};
  const std::vector<std::string> variants = {"-c none", "-c none -r 1", "-c none -r 7 -B", "-c lzw:2 -r 5",
                                             "-c zip -r 64", "-c packbits -B -r 3", "-c none -t -w 64 -l 64",
                                             "-c none -p separate -r 9"};
  struct Fits {
    int fit, then;
  };
  const Fits fits[] = {{346, 100}, {400, 99}, {100, 7}, {4096, 150}, {150, 4096}, {150, 150}, {120, 0}};
  ForEachTiffcpVariant(dir, refs, variants, [&](const LibtiffRef& r, const std::string& variant, const std::string& out) {
    const std::string bytes = ReadAll(out);
    const DecodedTIFF whole = DecodeTIFF(Span(bytes));
    const base::FileAt file(out);
    for (const Fits& f : fits) {
      RGBPtr want = whole.Picture->FitLongEdge(f.fit);
      if (f.then > 0) want = want->FitLongEdge(f.then);
      for (int procs : {1, 3}) {
        base::ScopedProcessorCount pin(procs);
        const std::string what = r.name + " " + variant + " fit " + std::to_string(f.fit) + " then " +
                                 std::to_string(f.then) + " on " + std::to_string(procs);
        for (bool fromFile : {false, true}) {
          const DecodedTIFF got = fromFile ? DecodeTIFFFitted(TIFFFileSource(file), f.fit, f.then)
                                           : DecodeTIFFFitted(Span(bytes), f.fit, f.then);
          EXPECT_EQ(got.FullW, r.w) << what;
          EXPECT_EQ(got.FullH, r.h) << what;
          EXPECT_EQ(got.Info.Linear, whole.Info.Linear) << what;
          EXPECT_EQ(got.Info.Bits, whole.Info.Bits) << what;
          ASSERT_EQ(got.Picture->W, want->W) << what << (fromFile ? " from the file" : "");
          ASSERT_EQ(got.Picture->H, want->H) << what;
          EXPECT_TRUE(std::memcmp(got.Picture->Pix.data(), want->Pix.data(), want->Pix.size() * sizeof(float)) == 0)
              << what << (fromFile ? " from the file" : "");
        }
      }
    }
  });
}

// The whole file in memory, counting the reads that start at each offset.
class CountingSource final : public TIFFSource {
 public:
  explicit CountingSource(std::span<const uint8_t> data) : bytes_(data) {}
  uint64_t Size() const override { return bytes_.Size(); }
  std::span<const uint8_t> Read(uint64_t off, size_t n, std::vector<uint8_t>& scratch) const override {
    {
      std::lock_guard<std::mutex> l(mu_);
      ++reads_[off];
    }
    return bytes_.Read(off, n, scratch);
  }
  // Answers like a file read by pieces, so the decode takes that path.
  bool InMemory() const override { return false; }
  int MostReadsOfOneOffset() const {
    int most = 0;
    for (const auto& [off, n] : reads_) most = std::max(most, n);
    return most;
  }

 private:
  TIFFBytes bytes_;
  mutable std::mutex mu_;
  mutable std::map<uint64_t, int> reads_;
};

// A compressed strip is decoded whole wherever it is read, so a fitted
// decode reads each at most twice (strips under two tasks' rows), however
// tall the strips: a picture in one compressed strip is not decoded once
// per band of output rows (which also held a copy of the whole strip per
// processor). The answer stays the whole decode fitted.
TEST(TIFF, FittedDecodeReadsEachCompressedStripAtMostTwice) {
  if (Sh("command -v tiffcp >/dev/null") != 0) GTEST_SKIP() << "needs libtiff-tools";
  testutil::TempDir dir;
  const std::vector<LibtiffRef> refs = {{"rgb16", 601, 347, 3, 16, 2}, {"tall8", 211, 500, 3, 8, 2}};
  const std::vector<std::string> variants = {"-c zip -r 100000", "-c lzw:2 -r 200", "-c packbits -r 5",
                                             "-c zip:2 -r 64"};
  ForEachTiffcpVariant(dir, refs, variants, [&](const LibtiffRef& r, const std::string& variant, const std::string& out) {
    const std::string bytes = ReadAll(out);
    const DecodedTIFF whole = DecodeTIFF(Span(bytes));
    for (int fit : {300, 150}) {
      const RGBPtr want = whole.Picture->FitLongEdge(fit);
      for (int procs : {1, 3, 8}) {
        base::ScopedProcessorCount pin(procs);
        const std::string what = r.name + " " + variant + " fit " + std::to_string(fit) + " on " + std::to_string(procs);
        const CountingSource src(Span(bytes));
        const DecodedTIFF got = DecodeTIFFFitted(src, fit);
        EXPECT_LE(src.MostReadsOfOneOffset(), 2) << what;
        ASSERT_EQ(got.Picture->W, want->W) << what;
        ASSERT_EQ(got.Picture->H, want->H) << what;
        EXPECT_TRUE(std::memcmp(got.Picture->Pix.data(), want->Pix.data(), want->Pix.size() * sizeof(float)) == 0) << what;
      }
    }
  });
}

// ExtraSamples 0, 1 and 2 written by libtiff itself.
TEST(TIFF, ExtraSamplesFromLibtiff) {
  testutil::TempDir dir;
  for (int extra : {0, 1, 2}) {
    const std::string path = dir / ("e" + std::to_string(extra) + ".tif");
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 3);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 2);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    TIFFSetField(t, TIFFTAG_PREDICTOR, 2);
    uint16_t es = static_cast<uint16_t>(extra);
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &es);
    for (uint32_t y = 0; y < 2; ++y) {
      std::vector<uint16_t> row = {1000, 2000, 3000, 40000, 5, 6, 7, 8, 65535, 65535, 65535, 123};
      ASSERT_EQ(TIFFWriteScanline(t, row.data(), y, 0), 1);
    }
    TIFFClose(t);
    const auto d = Decode(ReadAll(path));
    EXPECT_EQ(d.Info.IR, extra == 0);
    if (extra == 0) {
      ASSERT_EQ(d.Picture->IR.size(), 6u);
      EXPECT_EQ(d.Picture->IR[0], float(40000 / 65535.0));
      EXPECT_EQ(d.Picture->IR[2], float(123 / 65535.0));
    } else {
      EXPECT_TRUE(d.Picture->IR.empty());
    }
    EXPECT_EQ(d.Picture->Pix[6], 1.0f);
  }
}

// Files written by libtiff with an embedded profile: ours, Argyll's
// reference profiles and hand-made curves decide the linear flag.
TEST(TIFF, ProfilesFromLibtiffDecideLinear) {
  testutil::TempDir dir;
  struct Case {
    std::string name;
    std::string icc;
    bool linear;
  };
  std::vector<Case> cases;
  for (const auto& [key, cs] : Spaces) cases.push_back({"ours " + key, cs.ICC(), key == "linear"});
  const std::string argyll = "/usr/share/color/argyll/ref/";
  for (const auto& [file, linear] : std::vector<std::pair<std::string, bool>>{
           {"sRGB.icm", false}, {"ProPhotoLin.icm", true}, {"ProPhoto.icm", false}, {"ClayRGB1998.icm", false},
           {"Rec709.icm", false}}) {
    if (std::filesystem::exists(argyll + file)) cases.push_back({file, ReadAll(argyll + file), linear});
  }
  cases.push_back({"curv count 0", Profile({{"rTRC", Curv({})}}), true});
  cases.push_back({"curv count 1 gamma 1", Profile({{"rTRC", Curv({256})}}), true});
  cases.push_back({"curv count 1 gamma 2.2", Profile({{"rTRC", Curv({563})}}), false});
  cases.push_back({"para type 3", Profile({{"rTRC", Para(3, 1 << 16)}}), false});
  for (const Case& c : cases) {
    const std::string path = dir / "icc.tif";
    TIFF* t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 2);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ICCPROFILE, static_cast<uint32_t>(c.icc.size()), c.icc.data());
    std::vector<uint16_t> row = {0, 16384, 65535, 32768, 100, 7};
    ASSERT_EQ(TIFFWriteScanline(t, row.data(), 0, 0), 1);
    TIFFClose(t);
    const auto d = Decode(ReadAll(path));
    EXPECT_EQ(d.Info.Linear, c.linear) << c.name;
    EXPECT_EQ(d.Picture->Pix[1], c.linear ? float(16384 / 65535.0) : SRGB(16384 / 65535.0)) << c.name;
  }
}

#endif  // PELORIN_HAVE_LIBTIFF

}  // namespace
}  // namespace pelorin::imgproc
