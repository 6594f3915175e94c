#include "imgproc/encode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "imgproc/testutil.h"
#include "imgproc/tiff.h"
#include "imgproc/tifftest.h"

#ifdef PELORIN_HAVE_LCMS2
#include <lcms2.h>
#endif

namespace pelorin::imgproc {
namespace {

uint32_t BE32(const std::string& s, size_t off) {
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) v = (v << 8) | static_cast<uint8_t>(s[off + k]);
  return v;
}

const ColorSpace& Space(const char* key) { return Spaces.at(key); }

TEST(ColorSpaces, Table) {
  EXPECT_EQ(Spaces.size(), 5u);
  for (const auto& [key, cs] : Spaces) {
    EXPECT_TRUE(cs.Name.ends_with(" (Pelorin AI)")) << key;
  }
  EXPECT_EQ(Space("srgb").Name, "sRGB IEC61966-2.1 (Pelorin AI)");
  EXPECT_EQ(Space("adobergb").Gamma, 2.19921875);
  EXPECT_EQ(Space("prophoto").Gamma, 1.8);
  EXPECT_EQ(Space("p3").Gamma, 0);
  // sRGB's D50 matrix columns, and FromSRGB is the identity for srgb and
  // linear.
  const auto& m = Space("srgb").ToXYZD50;
  const std::array<double, 9> want = {0.436005, 0.385074, 0.143115, 0.222469, 0.716895,
                                      0.060631, 0.013930, 0.097107, 0.714345};
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(m[i], want[i], 2e-6) << i;
  for (const char* k : {"srgb", "linear"}) {
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(Space(k).FromSRGB[i], i % 4 == 0 ? 1 : 0, 1e-12) << k << i;
  }
  // ProPhoto is native D50: its matrix is not adapted.
  const auto pp = detail::rgbToXYZ({0.7347, 0.2653, 0.1596, 0.8404, 0.0366, 0.0001, 0.3457, 0.3585});
  EXPECT_EQ(Space("prophoto").ToXYZD50, pp);
  EXPECT_NE(Space("p3").ToXYZD50, detail::rgbToXYZ({0.68, 0.32, 0.265, 0.69, 0.15, 0.06, 0.3127, 0.329}));
}

TEST(ColorSpaces, ToOutputEdges) {
  auto p = NewRGB(4, 1);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  p->Pix = {0, -1, nan, 1, 2, 0.5f, 0.25f, 0.5f, 0.75f, 1e-6f, 0.999f, 0.5f};
  const auto& lin = Space("linear");
  const Output o = ToOutput(*p, lin);
  EXPECT_EQ(o.W, 4);
  EXPECT_EQ(o.H, 1);
  EXPECT_EQ(o.DPI, 0);
  EXPECT_EQ(o.Meta, nullptr);
  EXPECT_EQ(o.Pix[0], 0);
  EXPECT_EQ(o.Pix[1], 0);
  EXPECT_EQ(o.Pix[2], 0);
  EXPECT_EQ(o.Pix[3], 1);
  EXPECT_EQ(o.Pix[4], 1);
  for (size_t i = 5; i < 12; ++i) EXPECT_NEAR(o.Pix[i], p->Pix[i], 1e-6) << i;
  EXPECT_EQ(p->Pix[2] != p->Pix[2], true);  // input unchanged
  // srgb of sRGB: at 0.5 exactly, T[2048].
  auto q = NewRGB(1, 1);
  q->Pix = {0.5f, 0.25f, 1.0f};
  const Output s = ToOutput(*q, Space("srgb"));
  EXPECT_EQ(s.Pix[0], static_cast<float>(LinearToSRGB(0.5)));
  EXPECT_EQ(s.Pix[1], static_cast<float>(LinearToSRGB(0.25)));
  EXPECT_EQ(s.Pix[2], 1.0f);
  // In place: the same values, the picture's own buffer.
  const float* buf = q->Pix.data();
  const Output ip = ToOutputInPlace(*q, Space("srgb"));
  EXPECT_EQ(ip.Pix, s.Pix);
  EXPECT_EQ(ip.Pix.data(), buf);
  EXPECT_TRUE(q->Pix.empty());
}

// In place must read all three samples of a pixel before writing: a space
// that mixes channels shows it.
TEST(ColorSpaces, InPlaceMatchesCopy) {
  auto p = testutil::Random(37, 23, 5, -0.1f, 1.2f);
  for (const char* k : {"p3", "adobergb", "prophoto"}) {
    auto c = p->Clone();
    const Output a = ToOutput(*p, Space(k));
    const Output b = ToOutputInPlace(*c, Space(k));
    EXPECT_EQ(a.Pix, b.Pix) << k;
  }
}

TEST(ICC, GoldenLayout) {
  struct Case {
    const char* key;
    size_t size;
    uint16_t curve;  // the single u8Fixed8 entry, or 0 for the sampled curve
  };
  for (const Case c : {Case{"srgb", 2540, 0}, Case{"p3", 2532, 0}, Case{"adobergb", 502, 0x0233},
                       Case{"linear", 498, 0x0100}, Case{"prophoto", 498, 0x01cd}}) {
    const ColorSpace& cs = Space(c.key);
    const std::string p = cs.ICC();
    ASSERT_EQ(p.size(), c.size) << c.key;
    EXPECT_EQ(BE32(p, 0), c.size);
    EXPECT_EQ(p.substr(4, 4), "none");
    EXPECT_EQ(p.substr(8, 4), std::string("\x02\x10\x00\x00", 4));
    EXPECT_EQ(p.substr(12, 12), "mntrRGB XYZ ");
    EXPECT_EQ(p.substr(24, 12), std::string("\x07\xea\x00\x01\x00\x01\x00\x00\x00\x00\x00\x00", 12));
    EXPECT_EQ(p.substr(36, 4), "acsp");
    EXPECT_EQ(p.substr(40, 28), std::string(28, '\0'));
    EXPECT_EQ(BE32(p, 68), 0xF6D6u);
    EXPECT_EQ(BE32(p, 72), 0x10000u);
    EXPECT_EQ(BE32(p, 76), 0xD32Du);
    EXPECT_EQ(p.substr(80, 48), std::string(48, '\0'));
    EXPECT_EQ(BE32(p, 128), 9u);
    const char* sigs[9] = {"desc", "cprt", "wtpt", "rXYZ", "gXYZ", "bXYZ", "rTRC", "gTRC", "bTRC"};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(p.substr(132 + 12 * i, 4), sigs[i]);
    // desc first at 240; the three curves share one element, the last.
    EXPECT_EQ(BE32(p, 136), 240u);
    EXPECT_EQ(BE32(p, 140), cs.Name.size() + 91);
    const uint32_t curveOff = BE32(p, 132 + 12 * 6 + 4);
    for (int i = 7; i < 9; ++i) EXPECT_EQ(BE32(p, 132 + 12 * i + 4), curveOff);
    EXPECT_EQ(curveOff + BE32(p, 132 + 12 * 6 + 8), c.size);
    EXPECT_EQ(p.substr(curveOff, 4), "curv");
    if (c.curve != 0) {
      EXPECT_EQ(BE32(p, curveOff + 8), 1u);
      EXPECT_EQ((static_cast<uint8_t>(p[curveOff + 12]) << 8) | static_cast<uint8_t>(p[curveOff + 13]), c.curve);
    } else {
      EXPECT_EQ(BE32(p, curveOff + 8), 1024u);
    }
    // Offsets of new elements are multiples of 4.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(BE32(p, 132 + 12 * i + 4) % 4, 0u);
    EXPECT_EQ(cs.ICC(), p);  // rebuilt identically
  }
  const std::string s = Space("srgb").ICC();
  EXPECT_EQ(BE32(s, 136), 240u);
  EXPECT_EQ(BE32(s, 140), 121u);
  EXPECT_EQ(BE32(s, 148), 364u);
  EXPECT_EQ(BE32(s, 152), 33u);
  EXPECT_EQ(s.substr(364, 33), std::string("text\0\0\0\0No copyright, use freely\0", 33));
  for (int i = 6; i < 9; ++i) {
    EXPECT_EQ(BE32(s, 132 + 12 * i + 4), 480u);
    EXPECT_EQ(BE32(s, 132 + 12 * i + 8), 2060u);
  }
  // An empty name still writes a 91-byte desc with the count 1.
  ColorSpace empty = Space("linear");
  empty.Name.clear();
  const std::string e = empty.ICC();
  EXPECT_EQ(BE32(e, 140), 91u);
  EXPECT_EQ(BE32(e, 240 + 8), 1u);
  // ProPhoto's rXYZ is its own matrix column.
  const std::string pp = Space("prophoto").ICC();
  const uint32_t r = BE32(pp, 132 + 12 * 3 + 4);
  EXPECT_EQ(static_cast<int32_t>(BE32(pp, r + 8)), std::lround(Space("prophoto").ToXYZD50[0] * 65536));
}

// Our profiles read back by our own TIFF reader: only linear is linear.
TEST(ICC, TIFFReaderLinearDecision) {
  for (const auto& [key, cs] : Spaces) {
    const std::string icc = cs.ICC();
    const std::string f = tifftest::Simple(1, 1, 3, 16, 2, std::string(6, '\0'), {tifftest::Undef(34675, icc)});
    const auto d = DecodeTIFF({reinterpret_cast<const uint8_t*>(f.data()), f.size()});
    EXPECT_EQ(d.Info.Linear, key == "linear") << key;
  }
}

int Sh(const std::string& cmd) {
  const int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(ICC, ToolsParseProfiles) {
  const bool iccdump = Sh("command -v iccdump >/dev/null") == 0, exiftool = Sh("command -v exiftool >/dev/null") == 0;
  if (!iccdump && !exiftool) GTEST_SKIP() << "needs argyll and exiftool";
  testutil::TempDir dir;
  for (const auto& [key, cs] : Spaces) {
    const std::string path = dir / (key + ".icc");
    const std::string p = cs.ICC();
    std::ofstream(path, std::ios::binary).write(p.data(), static_cast<std::streamsize>(p.size()));
    if (iccdump) {
      EXPECT_EQ(Sh("iccdump -v 3 " + path + " > " + dir / "dump.txt" + " 2>&1"), 0) << key;
      std::ifstream f(dir / "dump.txt");
      const std::string dump((std::istreambuf_iterator<char>(f)), {});
      EXPECT_EQ(dump.find("rror"), std::string::npos) << key << dump.substr(0, 2000);
      EXPECT_NE(dump.find(cs.Name), std::string::npos) << key;
    }
    if (exiftool) {
      ASSERT_EQ(Sh("exiftool -s -ProfileDescription -ProfileVersion " + path + " > " + dir / "exif.txt"), 0);
      std::ifstream f(dir / "exif.txt");
      const std::string out((std::istreambuf_iterator<char>(f)), {});
      EXPECT_NE(out.find("ProfileDescription              : " + cs.Name), std::string::npos) << out;
      EXPECT_NE(out.find("ProfileVersion                  : 2.1.0"), std::string::npos) << out;
    }
  }
}

#ifdef PELORIN_HAVE_LCMS2

TEST(ICC, LittleCMSReadsMatrixShaper) {
  for (const auto& [key, cs] : Spaces) {
    const std::string p = cs.ICC();
    cmsHPROFILE h = cmsOpenProfileFromMem(p.data(), static_cast<cmsUInt32Number>(p.size()));
    ASSERT_NE(h, nullptr) << key;
    EXPECT_TRUE(cmsIsMatrixShaper(h)) << key;
    EXPECT_EQ(cmsGetEncodedICCversion(h), 0x02100000u);
    const cmsTagSignature sig[3] = {cmsSigRedColorantTag, cmsSigGreenColorantTag, cmsSigBlueColorantTag};
    for (int c = 0; c < 3; ++c) {
      const auto* xyz = static_cast<const cmsCIEXYZ*>(cmsReadTag(h, sig[c]));
      ASSERT_NE(xyz, nullptr);
      EXPECT_NEAR(xyz->X, cs.ToXYZD50[c], 1.0 / 65536) << key << c;
      EXPECT_NEAR(xyz->Y, cs.ToXYZD50[3 + c], 1.0 / 65536) << key << c;
      EXPECT_NEAR(xyz->Z, cs.ToXYZD50[6 + c], 1.0 / 65536) << key << c;
    }
    cmsCloseProfile(h);
  }
}

// LittleCMS's transform from linear sRGB into each of our profiles agrees
// with ToOutput on random colours. The source is our own "linear" profile:
// a profile that LittleCMS builds itself adapts D65 to D50 with its own
// Bradford arithmetic, which differs from the fixed matrix by about 3e-4 in
// Z near white.
//
// Channels whose linear value lies below 0.004 are left out for the
// power-curve spaces (Adobe RGB, ProPhoto): there the curve's slope passes
// 10 and amplifies both the profile's s15Fixed16 rounding of the colorants
// (on the LittleCMS side) and the 4097-entry table's coarse interpolation
// near 0 (on ours, by design: a few 8-bit codes at 1/8192).
TEST(ICC, LittleCMSTransformMatchesToOutput) {
  const std::string linearICC = Space("linear").ICC();
  cmsHPROFILE src = cmsOpenProfileFromMem(linearICC.data(), static_cast<cmsUInt32Number>(linearICC.size()));
  ASSERT_NE(src, nullptr);
  constexpr int n = 100000;
  auto pic = NewRGB(n, 1);
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> d(0, 1);
  for (float& v : pic->Pix) v = d(rng);
  for (const auto& [key, cs] : Spaces) {
    const std::string p = cs.ICC();
    cmsHPROFILE dst = cmsOpenProfileFromMem(p.data(), static_cast<cmsUInt32Number>(p.size()));
    cmsHTRANSFORM t = cmsCreateTransform(src, TYPE_RGB_DBL, dst, TYPE_RGB_DBL, INTENT_RELATIVE_COLORIMETRIC,
                                         cmsFLAGS_NOCACHE | cmsFLAGS_NOOPTIMIZE);
    ASSERT_NE(t, nullptr) << key;
    std::vector<double> in(pic->Pix.begin(), pic->Pix.end()), out(in.size());
    cmsDoTransform(t, in.data(), out.data(), n);
    const Output o = ToOutput(*pic, cs);
    double worst = 0;
    int codes = 0;
    int skipped = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      const size_t px = i / 3, ch = i % 3;
      const double linv = cs.FromSRGB[3 * ch] * in[3 * px] + cs.FromSRGB[3 * ch + 1] * in[3 * px + 1] +
                          cs.FromSRGB[3 * ch + 2] * in[3 * px + 2];
      if (cs.Gamma > 1 && linv < 0.004) {
        ++skipped;
        continue;
      }
      const double want = std::clamp(out[i], 0.0, 1.0);
      worst = std::max(worst, std::abs(want - o.Pix[i]));
      if (std::abs(std::lround(want * 255) - std::lround(o.Pix[i] * 255.0)) > 1) ++codes;
    }
    // The sampled sRGB curve reaches LittleCMS as the profile's 1024 points,
    // which it inverts by its own interpolation: a few 1e-5 more there.
    EXPECT_LT(worst, cs.Gamma == 0 ? 3.5e-4 : 3e-4) << key;
    EXPECT_LT(skipped, 3 * n / 100) << key;
    EXPECT_EQ(codes, 0) << key;
    cmsDeleteTransform(t);
    cmsCloseProfile(dst);
  }
  cmsCloseProfile(src);
}

#endif  // PELORIN_HAVE_LCMS2

}  // namespace
}  // namespace pelorin::imgproc
