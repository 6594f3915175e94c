#include "imgproc/bayer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/cpu.h"
#include "imgproc/demosaictest.h"
#include "imgproc/testutil.h"
#include "imgproc/xtrans.h"
#include "raw/decode.h"
#include "raw/testing/fixtures.h"

namespace pelorin::imgproc {
namespace {

using demosaictest::AllFinite;
using demosaictest::Bayer;
using demosaictest::RandomData;

const std::vector<std::string> kPatterns = {"RGGB", "BGGR", "GRBG", "GBRG"};

std::vector<uint16_t> Fill(int w, int h, uint16_t v) { return std::vector<uint16_t>(static_cast<size_t>(w) * h, v); }

TEST(FromBayer, OutputSizes) {
  struct Case {
    int w, h;
    bool full;
    int wantW, wantH;
  };
  const Case cases[] = {
      {4001, 3001, false, 2000, 1500}, {5, 5, false, 2, 2}, {5, 5, true, 5, 5}, {6, 4, false, 3, 2},
      {1, 1, false, 0, 0},             {1, 1, true, 1, 1},  {3, 2, false, 1, 1}, {0, 0, true, 0, 0},
  };
  for (const auto& c : cases) {
    const auto pic = FromBayer(Bayer(c.w, c.h, "RGGB", Fill(c.w, c.h, 100)), c.full);
    EXPECT_EQ(pic->W, c.wantW) << c.w << "x" << c.h << " full=" << c.full;
    EXPECT_EQ(pic->H, c.wantH) << c.w << "x" << c.h << " full=" << c.full;
    EXPECT_EQ(pic->Pix.size(), static_cast<size_t>(c.wantW) * c.wantH * 3);
    EXPECT_TRUE(pic->IR.empty());
  }
}

TEST(FromBayer, BlackGivesZeroAndWhiteGivesOne) {
  // Per-site black levels: each site must lose its own.
  for (const auto& pat : kPatterns) {
    for (bool full : {true, false}) {
      for (int level : {0, 1}) {
        auto img = Bayer(10, 8, pat, {});
        img.Black = {510, 512, 514, 516};
        img.White = 16383;
        img.Data.resize(80);
        for (int y = 0; y < 8; ++y) {
          for (int x = 0; x < 10; ++x) {
            img.Data[static_cast<size_t>(y) * 10 + x] =
                level ? 16383 : static_cast<uint16_t>(img.Black[static_cast<size_t>((y % 2) * 2 + x % 2)]);
          }
        }
        const auto pic = FromBayer(img, full);
        // Black is exactly 0; white is (White - Black) times the float
        // reciprocal, 1 to within a float's rounding.
        for (float v : pic->Pix) {
          if (level == 0) {
            ASSERT_EQ(v, 0.0f) << pat << " full=" << full;
          } else {
            ASSERT_NEAR(v, 1.0f, 1.2e-7f) << pat << " full=" << full;
          }
        }
      }
    }
  }
}

TEST(FromBayer, ScaleIsFloatReciprocalAndNegativesAreKept) {
  auto img = Bayer(4, 4, "RGGB", Fill(4, 4, 2000));
  img.Black = {600, 601, 602, 603};
  img.White = 4001;
  img.Data[0] = 100;   // red below its black
  img.Data[1] = 3000;  // green of row 0
  img.Data[4] = 2500;  // green of row 1
  img.Data[5] = 4001;  // blue at white
  std::array<float, 4> scale{};
  for (int i = 0; i < 4; ++i) scale[static_cast<size_t>(i)] = 1.0f / (img.White - img.Black[static_cast<size_t>(i)]);
  const float red = (100.0f - 600) * scale[0];
  ASSERT_LT(red, 0);

  const auto full = FromBayer(img, true);
  EXPECT_EQ(full->At(0, 0)[0], red);
  EXPECT_EQ(full->At(1, 0)[1], (3000.0f - 601) * scale[1]);
  EXPECT_EQ(full->At(1, 1)[2], (4001.0f - 603) * scale[3]);

  const auto half = FromBayer(img, false);
  const auto cell = half->At(0, 0);
  EXPECT_EQ(cell[0], red);
  EXPECT_EQ(cell[1], 0.5f * ((3000.0f - 601) * scale[1] + (2500.0f - 602) * scale[2]));
  EXPECT_EQ(cell[2], (4001.0f - 603) * scale[3]);
}

TEST(FromBayer, HalfSizeSumsEachCellByChannel) {
  // One 2x2 cell of four distinct samples under each pattern: red and blue
  // are their sample, green the mean of the two greens.
  const uint16_t v[4] = {400, 1200, 2000, 3600};
  for (const auto& pat : kPatterns) {
    const auto pic = FromBayer(Bayer(2, 2, pat, {v[0], v[1], v[2], v[3]}, 0, 4000), false);
    ASSERT_EQ(pic->W, 1);
    float want[3] = {0, 0, 0};
    for (int i = 0; i < 4; ++i) want[detail::cfaChannel(static_cast<uint8_t>(pat[static_cast<size_t>(i)]))] += v[i] * (1.0f / 4000);
    want[1] *= 0.5f;
    EXPECT_EQ(pic->At(0, 0)[0], want[0]) << pat;
    EXPECT_EQ(pic->At(0, 0)[1], want[1]) << pat;
    EXPECT_EQ(pic->At(0, 0)[2], want[2]) << pat;
  }
}

TEST(FromBayer, HalfSizeDropsLastOddRowAndColumn) {
  // 5 x 3: the last column and row carry far brighter samples that must not
  // reach the 2 x 1 picture.
  auto data = Fill(5, 3, 65535);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) data[static_cast<size_t>(y) * 5 + x] = static_cast<uint16_t>(100 * (y * 4 + x + 1));
  }
  const auto pic = FromBayer(Bayer(5, 3, "RGGB", data, 0, 1000), false);
  ASSERT_EQ(pic->W, 2);
  ASSERT_EQ(pic->H, 1);
  // Cell 0: R 100, G 200 and 500, B 600; cell 1: R 300, G 400 and 700, B 800.
  EXPECT_FLOAT_EQ(pic->At(0, 0)[0], 0.1f);
  EXPECT_FLOAT_EQ(pic->At(0, 0)[1], 0.35f);
  EXPECT_FLOAT_EQ(pic->At(0, 0)[2], 0.6f);
  EXPECT_FLOAT_EQ(pic->At(1, 0)[0], 0.3f);
  EXPECT_FLOAT_EQ(pic->At(1, 0)[1], 0.55f);
  EXPECT_FLOAT_EQ(pic->At(1, 0)[2], 0.8f);
}

// demosaicHA written again with numpy on whole planes: np.pad's "reflect"
// is the mirror without edge repeat. Every expression keeps the order of
// operations in float32, so the result must agree to the bit.
const char* kHAOracle = R"PY(
import sys, numpy as np
d = sys.argv[1]
W, H, c0, c1, c2, c3 = map(int, open(d + '/params.txt').read().split())
f = np.float32
m = np.fromfile(d + '/m.f32', np.float32).reshape(H, W)
yy, xx = np.mgrid[0:H, 0:W]
cmap = np.array([c0, c1, c2, c3])
col = cmap[(yy % 2) * 2 + (xx % 2)]
colL = cmap[(yy % 2) * 2 + ((xx - 1) % 2)]
mp = np.pad(m, 2, mode='reflect')
M = lambda dx, dy: mp[2 + dy:2 + dy + H, 2 + dx:2 + dx + W]
l, r, u, dn = M(-1, 0), M(1, 0), M(0, -1), M(0, 1)
c2x = f(2) * m
lapH = c2x - M(-2, 0) - M(2, 0)
lapV = c2x - M(0, -2) - M(0, 2)
gH = np.abs(l - r) + np.abs(lapH)
gV = np.abs(u - dn) + np.abs(lapV)
eH = (l + r) * f(0.5) + lapH * f(0.25)
eV = (u + dn) * f(0.5) + lapV * f(0.25)
est = np.where(gH < gV, eH, np.where(gH > gV, eV, (eH + eV) * f(0.5)))
lo = np.minimum(np.minimum(l, r), np.minimum(u, dn))
hi = np.maximum(np.maximum(l, r), np.maximum(u, dn))
G = np.where(col == 1, m, np.minimum(np.maximum(est, lo), hi)).astype(np.float32)
gp = np.pad(G, 2, mode='reflect')
Gs = lambda dx, dy: gp[2 + dy:2 + dy + H, 2 + dx:2 + dx + W]
out = np.zeros((H, W, 3), np.float32)
out[:, :, 1] = G
for t in (0, 2):
    rowv = G + f(0.5) * ((M(-1, 0) - Gs(-1, 0)) + (M(1, 0) - Gs(1, 0)))
    colv = G + f(0.5) * ((M(0, -1) - Gs(0, -1)) + (M(0, 1) - Gs(0, 1)))
    dA = np.abs(M(-1, -1) - M(1, 1))
    dB = np.abs(M(1, -1) - M(-1, 1))
    eA = f(0.5) * ((M(-1, -1) - Gs(-1, -1)) + (M(1, 1) - Gs(1, 1)))
    eB = f(0.5) * ((M(1, -1) - Gs(1, -1)) + (M(-1, 1) - Gs(-1, 1)))
    diag = np.where(dA < dB, G + eA, np.where(dA > dB, G + eB, G + (eA + eB) * f(0.5)))
    out[:, :, t] = np.where(col == t, m, np.where(col == 1, np.where(colL == t, rowv, colv), diag))
out.tofile(d + '/want.f32')
)PY";

TEST(DemosaicHA, MatchesNumpyOracle) {
  struct Case {
    std::string pattern;
    int w, h;
  };
  // "RYYB": letters other than R and B count as green.
  const Case cases[] = {{"RGGB", 13, 11}, {"BGGR", 8, 6}, {"GRBG", 3, 3}, {"GBRG", 10, 7}, {"RYYB", 6, 5}};
  uint32_t seed = 1;
  for (const auto& c : cases) {
    testutil::TempDir dir;
    std::array<int, 4> cmap{};
    for (int i = 0; i < 4; ++i) cmap[static_cast<size_t>(i)] = detail::cfaChannel(static_cast<uint8_t>(c.pattern[static_cast<size_t>(i)]));
    // Random values with negatives and a few equal neighbours, so every
    // branch (ties included) is taken somewhere.
    std::mt19937 rng(seed++);
    std::vector<float> m(static_cast<size_t>(c.w) * c.h);
    for (auto& v : m) v = static_cast<float>(static_cast<int>(rng() % 9) - 1) / 7.0f + (rng() % 4 == 0 ? 0.013f * static_cast<float>(rng() % 50) : 0.0f);
    testutil::WriteRaw(dir / "m.f32", m);
    pelorin::testutil::writeFile(dir / "params.txt", std::to_string(c.w) + " " + std::to_string(c.h) + " " +
                                                         std::to_string(cmap[0]) + " " + std::to_string(cmap[1]) + " " +
                                                         std::to_string(cmap[2]) + " " + std::to_string(cmap[3]));
    std::string out;
    ASSERT_EQ(testutil::RunPython(dir.path(), kHAOracle, &out), 0) << out;
    const auto want = testutil::ReadRaw<float>(dir / "want.f32");
    const auto got = demosaicHA(m, c.w, c.h, cmap);
    ASSERT_EQ(want.size(), got->Pix.size());
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(got->Pix[i], want[i]) << c.pattern << " " << c.w << "x" << c.h << " pixel (" << (i / 3) % c.w << ","
                                      << (i / 3) / c.w << ") channel " << i % 3;
    }
  }
}

TEST(DemosaicHA, VerticalLineKeepsItsWidth) {
  // A uniform field with a one-pixel bright line in column 6: across the
  // line gradH is large, the vertical estimate is taken, and the columns
  // beside it stay at the field's level.
  const int w = 14, h = 10;
  std::vector<float> m(static_cast<size_t>(w) * h, 0.25f);
  for (int y = 0; y < h; ++y) m[static_cast<size_t>(y) * w + 6] = 0.75f;
  for (const auto& pat : kPatterns) {
    std::array<int, 4> cmap{};
    for (int i = 0; i < 4; ++i) cmap[static_cast<size_t>(i)] = detail::cfaChannel(static_cast<uint8_t>(pat[static_cast<size_t>(i)]));
    const auto pic = demosaicHA(m, w, h, cmap);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        ASSERT_EQ(pic->At(x, y)[1], x == 6 ? 0.75f : 0.25f) << pat << " (" << x << "," << y << ")";
      }
    }
  }
}

TEST(FromBayer, TinyMosaicsStayInsideThePicture) {
  // Mosaics smaller than 3x3 reach past the mirror; the reads are clamped
  // into the picture. A uniform mosaic stays uniform, and a single sample
  // becomes a grey pixel of its value.
  const std::pair<int, int> sizes[] = {{1, 1}, {2, 1}, {1, 2}, {2, 2}, {3, 1}, {1, 3}, {2, 3}, {3, 2}};
  for (const auto& [w, h] : sizes) {
    for (const auto& pat : kPatterns) {
      const auto uniform = FromBayer(Bayer(w, h, pat, Fill(w, h, 1000), 0, 4000), true);
      ASSERT_EQ(uniform->W, w);
      ASSERT_EQ(uniform->H, h);
      for (float v : uniform->Pix) ASSERT_EQ(v, 0.25f) << w << "x" << h << " " << pat;
      const auto rnd = FromBayer(Bayer(w, h, pat, RandomData(w, h, static_cast<uint32_t>(w * 10 + h)), 0, 4000), true);
      EXPECT_TRUE(AllFinite(*rnd)) << w << "x" << h << " " << pat;
    }
  }
}

TEST(FromBayer, CraftedTinyDNGsStayInsideThePicture) {
  // The same through the raw decoder: a 1x1 (and 2x2, 2x1) DNG reaches the
  // demosaic's mirror, which must read inside the picture.
  for (const auto& [w, h] : {std::pair{1, 1}, std::pair{2, 2}, std::pair{2, 1}}) {
    raw::testing::DNGOptions o;
    o.w = w;
    o.h = h;
    o.whiteLevel = 4095;
    o.frame = std::vector<uint16_t>(static_cast<size_t>(w) * h, 2048);
    const std::string bytes = raw::testing::MakeDNG(o).bytes;
    const raw::Image img = raw::Decode(raw::BytesReader(pelorin::testutil::bytesOf(bytes)), static_cast<int64_t>(bytes.size()));
    ASSERT_EQ(img.Width, w);
    ASSERT_EQ(img.Height, h);
    const auto pic = FromBayer(img, true);
    ASSERT_EQ(pic->W, w);
    for (float v : pic->Pix) EXPECT_NEAR(v, 2048.0f / 4095, 1e-6f) << w << "x" << h;
    EXPECT_EQ(FromBayer(img, false)->W, w / 2);
  }
}

TEST(FromBayer, RandomMosaicsGiveNoNaN) {
  const std::pair<int, int> sizes[] = {{64, 48}, {7, 5}, {3, 3}, {33, 2}};
  uint32_t seed = 7;
  for (const auto& [w, h] : sizes) {
    for (const auto& pat : kPatterns) {
      // Samples across the whole 16-bit range: below black and above white.
      auto img = Bayer(w, h, pat, RandomData(w, h, seed++), 1024, 16383);
      for (bool full : {true, false}) EXPECT_TRUE(AllFinite(*FromBayer(img, full))) << w << "x" << h << " " << pat;
    }
  }
}

TEST(FromBayer, SameResultOnAnyNumberOfWorkers) {
  const auto img = Bayer(97, 61, "GBRG", RandomData(97, 61, 3, 0, 4095));
  RGBPtr one, many;
  {
    base::ScopedProcessorCount n(1);
    one = FromBayer(img, true);
  }
  {
    base::ScopedProcessorCount n(6);
    many = FromBayer(img, true);
  }
  EXPECT_EQ(one->Pix, many->Pix);
}

TEST(FromBayer, XTransGoesToTheXTransPaths) {
  auto img = demosaictest::XTrans(18, 12, RandomData(18, 12, 5, 0, 4095));
  img.AsShotWB = {2, 1, 1.5f};
  EXPECT_EQ(FromBayer(img, true)->Pix, xtransFull(img)->Pix);
  const auto draft = FromBayer(img, false);
  EXPECT_EQ(draft->W, 9);
  EXPECT_EQ(draft->Pix, xtransDraft(img)->Pix);
}

TEST(FromBayer, RecordWithWrongSampleCountFaults) {
  auto img = Bayer(4, 4, "RGGB", Fill(4, 3, 0));
  EXPECT_THROW(FromBayer(img, true), base::Fault);
  img.Width = -4;
  EXPECT_THROW(FromBayer(img, false), base::Fault);
}

// PSNR floor of our full-resolution demosaic on the photographs, in dB of
// linear light (see demosaictest.h); measured at 33.3 (astronaut) to 37.9
// dB (rocket), where dcraw_emu -q 0 gives 24.2 to 34.2 dB.
constexpr double kBayerFloor = 32.0;

TEST(FromBayer, PhotographsReachFloorAndBeatLibRaw) {
  if (!pelorin::testutil::haveTool("dcraw_emu")) GTEST_SKIP() << "dcraw_emu (libraw-bin) not installed";
  std::string log;
  const auto scores = demosaictest::ComparePhotos(kPatterns, &log);
  ASSERT_EQ(scores.size(), 16u) << log;
  for (const auto& [key, s] : scores) {
    EXPECT_GE(s.ours, kBayerFloor) << key;
    EXPECT_GT(s.ours, s.libraw) << key;
    std::printf("%-16s ours %.2f dB  dcraw_emu -q 0 %.2f dB\n", key.c_str(), s.ours, s.libraw);
  }
}

}  // namespace
}  // namespace pelorin::imgproc
