/*
 * Checks the X-Trans demosaic: the half-size draft, the full-size picture, the search for the
 * draft's cell phase and the chroma median. Mosaics are built in memory, then sent through
 * FromBayer, which picks the path by its flag, or straight to the function under test. Expected
 * values come from arithmetic repeated in the test, from a Python script run on the same input, or
 * from a second decoder's scores on photographs. Many comparisons are exact, so a change that
 * merely reorders float operations in the demosaic can fail here.
 */
#include "imgproc/xtrans.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "base/cpu.h"
#include "imgproc/bayer.h"
#include "imgproc/demosaictest.h"
#include "imgproc/testutil.h"

namespace pelorin::imgproc {
namespace {

using demosaictest::AllFinite;
using demosaictest::RandomData;
using demosaictest::XTrans;

std::vector<uint16_t> Fill(int w, int h, uint16_t v) { return std::vector<uint16_t>(static_cast<size_t>(w) * h, v); }

// Sets CFA6 from six rows of letters.
void SetPattern(raw::Image& img, const std::array<const char*, 6>& rows) {
  // Each row must hold at least six letters. They are stored as character codes, and
  // detail::cfaChannel maps them to channel numbers 0 to 2 later.
  for (int r = 0; r < 6; ++r) {
    for (int c = 0; c < 6; ++c) img.CFA6[r][c] = static_cast<uint8_t>(rows[static_cast<size_t>(r)][c]);
  }
}

// The full path keeps the mosaic's size. The draft halves each side, rounding down but never below
// 1, so 5x5 gives 2x2 and 7x1 gives 3x1.
TEST(XTrans, OutputSizes) {
  struct Case {
    int w, h;
    bool full;
    int wantW, wantH;
  };
  const Case cases[] = {
      {5, 5, false, 2, 2}, {1, 1, false, 1, 1}, {2, 2, false, 1, 1}, {7, 1, false, 3, 1},
      {1, 1, true, 1, 1},  {2, 5, true, 2, 5},  {13, 7, true, 13, 7},
  };
  for (const auto& c : cases) {
    const auto pic = FromBayer(XTrans(c.w, c.h, Fill(c.w, c.h, 1000)), c.full);
    EXPECT_EQ(pic->W, c.wantW) << c.w << "x" << c.h << " full=" << c.full;
    EXPECT_EQ(pic->H, c.wantH) << c.w << "x" << c.h << " full=" << c.full;
  }
  // Without a whole 3x3 cell the draft is an all-zero picture.
  for (const auto& [w, h] : {std::pair{2, 2}, std::pair{7, 2}, std::pair{1, 9}}) {
    // One side below 3 is enough to leave no cell, as 7x2 and 1x9 show, yet the picture must still
    // have defined pixels.
    const auto pic = xtransDraft(XTrans(w, h, Fill(w, h, 1000)));
    for (float v : pic->Pix) ASSERT_EQ(v, 0.0f) << w << "x" << h;
  }
}

// With black 0 and white 4096 a sample of 2048 is exactly 0.5 in binary, so the test can demand
// equality. The 1333 cells cover rows 0 to 3998, which leaves the last mosaic row outside every
// cell.
TEST(XTrans, DraftOf6000x4000IsUniformFromTheCells) {
  // 2000 x 1333 cells at phase (0, 0) resized to 3000 x 2000: a uniform
  // mosaic stays uniform everywhere, the bottom row included.
  const auto pic = xtransDraft(XTrans(6000, 4000, Fill(6000, 4000, 2048), 0, 4096));
  ASSERT_EQ(pic->W, 3000);
  ASSERT_EQ(pic->H, 2000);
  for (float v : pic->Pix) ASSERT_EQ(v, 0.5f);
}

TEST(XTrans, DraftPhaseSearch) {
  struct Case {
    std::array<const char*, 6> rows;
    // Row and column of the first cell, each 0 to 2. A phase qualifies when the four 3x3 cells
    // that tile the repeating 6x6 pattern from there each hold red, green and blue.
    std::array<int, 2> want;
  };
  // In the third case phase (0, 0) fails because the cell at rows 0..2, columns 3..5 has no red.
  // When nothing qualifies the answer falls back to (0, 0), the same value as a hit at the first
  // phase.
  const Case cases[] = {
      // X-Trans itself, at any shift: every 3x3 window holds all colours.
      {{"GGRGGB", "GGBGGR", "BRGRBG", "GGBGGR", "GGRGGB", "RBGBRG"}, {0, 0}},
      {{"RGGGBG", "GGBGGG", "GBGGRR", "GGGGGG", "GBGRGG", "GGGGGG"}, {1, 2}},
      {{"GGRGGG", "GGGGGB", "BGGGGB", "GGGGGG", "BRRGRB", "GRBGGR"}, {2, 0}},
      // Good at (0, 2), (1, 0), (1, 2) and (2, 0): rows are searched first.
      {{"GGGRGB", "GRBGBG", "GGRGRG", "GGRGGB", "GBGGGG", "GRBGGG"}, {0, 2}},
      // No phase qualifies.
      {{"GGGBRG", "GBBGGG", "GGGGRG", "GGGGGG", "GGGRRG", "GGGGBG"}, {0, 0}},
  };
  for (const auto& c : cases) {
    // The samples can be zero because the search sees only the channel table, plane.ch.
    raw::Image img = XTrans(6, 6, Fill(6, 6, 0));
    SetPattern(img, c.rows);
    const auto plane = xtransNorm(img);
    EXPECT_EQ(detail::xtransDraftPhase(plane.ch), c.want) << c.rows[0];
  }
}

TEST(XTrans, DraftAveragesEachColourOfTheCells) {
  // Pattern good only from phase (1, 2): cells start at row 1, column 2.
  const int w = 14, h = 11;
  raw::Image img = XTrans(w, h, RandomData(w, h, 9, 100, 4000), 0, 4096);
  SetPattern(img, {"RGGGBG", "GGBGGG", "GBGGRR", "GGGGGG", "GBGRGG", "GGGGGG"});
  // One position gets its own black level, inside the first cell, so a draft that used a single
  // black for the whole mosaic would differ. There the scale is 1 / 4046 instead of 1 / 4096.
  img.Black6[2][3] = 50;
  // Columns 2 to 13 and rows 1 to 9 are used; row 10 is a remainder too short for another cell and
  // must not enter any mean.
  const int across = (w - 2) / 3, down = (h - 1) / 3;  // 4 x 3
  auto cells = NewRGB(across, down);
  for (int cy = 0; cy < down; ++cy) {
    for (int cx = 0; cx < across; ++cx) {
      float sum[3] = {0, 0, 0};
      int n[3] = {0, 0, 0};
      for (int y = 1 + 3 * cy; y < 4 + 3 * cy; ++y) {
        for (int x = 2 + 3 * cx; x < 5 + 3 * cx; ++x) {
          const int c = detail::cfaChannel(img.CFA6[y % 6][x % 6]);
          const float black = img.Black6[y % 6][x % 6];
          // Multiplying by the reciprocal can round differently from dividing, and so can another
          // order of summing. The pictures are compared exactly, so both must stay as they are.
          sum[c] += (static_cast<float>(img.Data[static_cast<size_t>(y) * w + x]) - black) * (1.0f / (4096 - black));
          ++n[c];
        }
      }
      for (int c = 0; c < 3; ++c) {
        cells->Pix[(static_cast<size_t>(cy) * across + cx) * 3 + c] = n[c] ? sum[c] / static_cast<float>(n[c]) : 0.0f;
      }
    }
  }
  // The 4 x 3 cell means are resampled to the draft's size, 14 / 2 by 11 / 2, which is 7 x 5.
  const auto want = cells->Resize(w / 2, h / 2);
  EXPECT_EQ(xtransDraft(img)->Pix, want->Pix);

  // A 3 x 3 mosaic is one cell and needs no resampling: each colour's mean.
  raw::Image one = XTrans(3, 3, {10, 20, 30, 40, 50, 60, 70, 80, 90}, 0, 100);
  const auto px = xtransDraft(one);
  ASSERT_EQ(px->W, 1);
  // kXTrans rows 0..2, columns 0..2: G G R / G G B / B R G.
  EXPECT_FLOAT_EQ(px->Pix[0], (0.3f + 0.8f) / 2);
  // Five greens sum to 2.1, so the mean is 0.42. Dividing by the count of each colour, not by 9,
  // is what keeps the channels on one scale.
  EXPECT_FLOAT_EQ(px->Pix[1], (0.1f + 0.2f + 0.4f + 0.5f + 0.9f) / 5);
  EXPECT_FLOAT_EQ(px->Pix[2], (0.6f + 0.7f) / 2);
}

TEST(XTrans, UniformSceneGivesItsValueOnBothPaths) {
  // Every site at the same camera value, with and without an as-shot
  // balance: colour differences are constant, so every channel returns v.
  for (const auto& wb : {std::array<float, 3>{1, 1, 1}, std::array<float, 3>{2.1f, 1, 1.45f}}) {
    for (const auto& [w, h] : {std::pair{24, 18}, std::pair{7, 5}, std::pair{2, 2}}) {
      // (1536 - 512) / (4608 - 512) = 1024 / 4096 = 0.25, the value expected below.
      auto img = XTrans(w, h, Fill(w, h, 1536), 512, 4608);
      img.AsShotWB = wb;
      // A 2x2 corner of the pattern is all green: red and blue then fall
      // back to the balanced green, which the final division leaves at v
      // only when the balance is 1.
      if (w == 2 && wb[0] != 1) continue;
      for (bool full : {true, false}) {
        if (!full && (w < 3 || h < 3)) continue;  // no whole cell: zero
        const auto pic = FromBayer(img, full);
        // The small tolerance leaves room for rounding when samples are multiplied by the balance,
        // interpolated and divided by it again.
        for (float v : pic->Pix) ASSERT_NEAR(v, 0.25f, 2e-7f) << w << "x" << h << " full=" << full << " wb " << wb[0];
      }
    }
  }
}

// A zero or negative factor in any one place must switch the whole balance off, giving the same
// bits as a balance of 1, 1, 1. Applying just the positive factors would fail, and a zero green
// would otherwise be a divisor.
TEST(XTrans, BalanceOnlyWhenAllThreeArePositive) {
  const auto data = RandomData(20, 14, 11, 0, 4095);
  auto plain = XTrans(20, 14, data);
  plain.AsShotWB = {1, 1, 1};
  const auto want = xtransFull(plain);
  for (const auto& wb : {std::array<float, 3>{0, 1, 2}, std::array<float, 3>{2, 0, 1.5f},
                         std::array<float, 3>{2, 1, -1}, std::array<float, 3>{0, 0, 0}}) {
    auto img = XTrans(20, 14, data);
    img.AsShotWB = wb;
    EXPECT_EQ(xtransFull(img)->Pix, want->Pix) << wb[0] << " " << wb[1] << " " << wb[2];
  }
  // The counter-check: a valid balance must change the picture, or the equalities above would also
  // hold for code that ignored the balance altogether.
  plain.AsShotWB = {2, 1, 1.5f};
  EXPECT_NE(xtransFull(plain)->Pix, want->Pix);
}

// xtransFull written again in plain Python over float32 scalars, pixel by
// pixel, from the mosaic, the pattern, the levels and the balance. Every
// expression keeps the order of operations, so the result must agree to
// the bit.
const char* kFullOracle = R"PY(
import sys, numpy as np
d = sys.argv[1]
f = np.float32
vals = open(d + '/params.txt').read().split()
W, H = int(vals[0]), int(vals[1])
white = f(float(vals[2]))
asw = [f(float(v)) for v in vals[3:6]]
ch = [[int(vals[6 + r * 6 + c]) for c in range(6)] for r in range(6)]
black = [[f(float(vals[42 + r * 6 + c])) for c in range(6)] for r in range(6)]
data = np.fromfile(d + '/data.u16', np.uint16).reshape(H, W)
C = lambda x, y: ch[y % 6][x % 6]
P = [[(f(data[y, x]) - black[y % 6][x % 6]) * (f(1) / (white - black[y % 6][x % 6])) for x in range(W)] for y in range(H)]
wb = [f(1), f(1), f(1)]
if asw[0] > 0 and asw[1] > 0 and asw[2] > 0:
    wb = [asw[0] / asw[1], f(1), asw[2] / asw[1]]
for y in range(H):
    for x in range(W):
        P[y][x] = P[y][x] * wb[C(x, y)]
inside = lambda x, y: 0 <= x < W and 0 <= y < H
# Per-phase lines and sites.
lines = {}
sites = {}
for r in range(6):
    for c in range(6):
        L = []
        if ch[r][c] != 1:
            for i, (uy, ux) in enumerate([(0, 1), (1, 0), (1, 1), (1, -1)]):
                a = next((l for l in (1, 2, 3) if ch[(r - uy * l) % 6][(c - ux * l) % 6] == 1), None)
                b = next((m for m in (1, 2, 3) if ch[(r + uy * m) % 6][(c + ux * m) % 6] == 1), None)
                if a is None or b is None or (i >= 2 and a + b > 3):
                    continue
                L.append((a, b, uy, ux))
        lines[r, c] = L
        for t in (0, 2):
            if t == ch[r][c]:
                continue
            for k in (2, 3):
                S = [(dy, dx, f(1) / f(dy * dy + dx * dx)) for dy in range(-k, k + 1) for dx in range(-k, k + 1)
                     if ch[(r + dy) % 6][(c + dx) % 6] == t]
                if len(S) >= 3:
                    break
            sites[r, c, t] = S
G1 = [[f(0)] * W for _ in range(H)]
for y in range(H):
    for x in range(W):
        if C(x, y) == 1:
            G1[y][x] = P[y][x]
            continue
        s, n = f(0), 0
        for dy in (-1, 0, 1):
            for dx in (-1, 0, 1):
                if (dx or dy) and inside(x + dx, y + dy) and C(x + dx, y + dy) == 1:
                    s = s + P[y + dy][x + dx]
                    n += 1
        G1[y][x] = s / f(n) if n else f(0)
g1 = lambda x, y: G1[min(max(y, 0), H - 1)][min(max(x, 0), W - 1)]
G2 = [[f(0)] * W for _ in range(H)]
for y in range(H):
    for x in range(W):
        if C(x, y) == 1:
            G2[y][x] = P[y][x]
            continue
        sw, se, used = f(0), f(0), False
        for (a, b, uy, ux) in lines[y % 6, x % 6]:
            xa, ya, xb, yb = x - ux * a, y - uy * a, x + ux * b, y + uy * b
            if not (inside(xa, ya) and inside(xb, yb)):
                continue
            used = True
            va, vb = P[ya][xa], P[yb][xb]
            na, nb = f(a), f(b)
            h = (abs(va - vb) + abs(g1(x, y) - g1(x - 2 * ux, y - 2 * uy)) + abs(g1(x + ux, y + uy) - g1(x - ux, y - uy))
                 + abs(g1(x + 2 * ux, y + 2 * uy) - g1(x, y)))
            h = h / (na + nb + f(3))
            wgt = f(1) / (f(1e-6) + h * h)
            est = (va * nb + vb * na) / (na + nb)
            sw = sw + wgt
            se = se + wgt * est
        G2[y][x] = se / sw if used else G1[y][x]
out = np.zeros((H, W, 3), np.float32)
for y in range(H):
    for x in range(W):
        g = G2[y][x]
        out[y, x, 1] = g
        for t in (0, 2):
            if C(x, y) == t:
                out[y, x, t] = P[y][x]
                continue
            sw, sv = f(0), f(0)
            for (dy, dx, w0) in sites[y % 6, x % 6, t]:
                if not inside(x + dx, y + dy):
                    continue
                gn = G2[y + dy][x + dx]
                wgt = w0 / (abs(gn - g) + f(0.05) * abs(g) + f(0.001))
                sw = sw + wgt
                sv = sv + (P[y + dy][x + dx] - gn) * wgt
            out[y, x, t] = g + sv / sw if sw > 0 else g
if W >= 3 and H >= 3:
    for t in (0, 2):
        D = out[:, :, t] - out[:, :, 1]
        Dp = np.pad(D, 1, mode='edge')
        for y in range(H):
            for x in range(W):
                out[y, x, t] = out[y, x, 1] + np.median(Dp[y:y + 3, x:x + 3])
out[:, :, 0] /= wb[0]
out[:, :, 2] /= wb[2]
out.astype(np.float32).tofile(d + '/want.f32')
)PY";

// Each case writes the levels, pattern and samples to a temporary directory, runs the script there
// and compares its picture with xtransFull's. A deliberate change to the arithmetic of xtransFull
// has to be made in the script too, in the same order of operations.
TEST(XTrans, FullMatchesPythonOracle) {
  struct Case {
    int w, h;
    int sy, sx;  // pattern shift
    std::array<float, 3> wb;
  };
  const Case cases[] = {
      {20, 14, 0, 0, {1.8f, 1, 1.4f}},  // interior and edges
      {7, 5, 1, 2, {2.2f, 1.1f, 1.3f}},  // every pixel near an edge
      {13, 9, 3, 5, {0, 1, 1}},          // no balance
      {2, 2, 0, 0, {1.5f, 1, 2}},        // below the median's 3 x 3
      {1, 6, 2, 1, {1, 1, 1}},           // one column: no line fits
  };
  // The seed advances with each case, so adding or moving a case changes the mosaics of those
  // after it.
  uint32_t seed = 21;
  for (const auto& c : cases) {
    testutil::TempDir dir;
    // Samples reach from below black to above the white level of 4095. The script does not clip,
    // so xtransFull must carry negative values and values over 1 through unchanged.
    auto img = XTrans(c.w, c.h, RandomData(c.w, c.h, seed++, 0, 4500), 0, 4095, c.sy, c.sx);
    img.AsShotWB = c.wb;
    for (int r = 0; r < 6; ++r) {
      // The levels run from 200 to 250 and differ at all 36 positions, so swapped rows and columns
      // show up. They are whole numbers, so the cast to int below loses nothing.
      for (int q = 0; q < 6; ++q) img.Black6[r][q] = static_cast<float>(200 + 7 * r + 3 * q);
    }
    // The script reads these by position: width, height, white, three balance factors, 36 channels
    // from index 6 and 36 black levels from index 42, 78 numbers in all.
    std::string params = std::to_string(c.w) + " " + std::to_string(c.h) + " 4095";
    // std::to_string writes six decimals, enough for these short factors to read back as the same
    // float. A factor with more digits could differ and break the exact match.
    for (float v : c.wb) params += " " + std::to_string(v);
    for (int r = 0; r < 6; ++r) {
      for (int q = 0; q < 6; ++q) params += " " + std::to_string(detail::cfaChannel(img.CFA6[r][q]));
    }
    for (int r = 0; r < 6; ++r) {
      for (int q = 0; q < 6; ++q) params += " " + std::to_string(static_cast<int>(img.Black6[r][q]));
    }
    pelorin::testutil::writeFile(dir / "params.txt", params);
    testutil::WriteRaw(dir / "data.u16", img.Data);
    std::string out;
    ASSERT_EQ(testutil::RunPython(dir.path(), kFullOracle, &out), 0) << out;
    const auto want = testutil::ReadRaw<float>(dir / "want.f32");
    const auto got = xtransFull(img);
    ASSERT_EQ(want.size(), got->Pix.size());
    // Pixels are R, G, B triples in row order. At width 20, i = 65 is channel 2 of pixel 21, which
    // is column 1 of row 1.
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(got->Pix[i], want[i]) << c.w << "x" << c.h << " pixel (" << (i / 3) % c.w << "," << (i / 3) / c.w
                                      << ") channel " << i % 3;
    }
  }
}

TEST(XTrans, ChromaMedianFiltersRedAndBlueDifferences) {
  const auto src = testutil::Random(6, 5, 4, -0.5f, 1.5f);
  // The filter works in place, so the untouched source is kept: each median must be taken over
  // unfiltered neighbours, not over ones already rewritten.
  auto pic = src->Clone();
  xtransChromaMedian(*pic);
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 6; ++x) {
      const auto s = src->At(x, y);
      const auto got = pic->At(x, y);
      EXPECT_EQ(got[1], s[1]);
      for (int c : {0, 2}) {
        std::vector<float> d;
        for (int dy = -1; dy <= 1; ++dy) {
          for (int dx = -1; dx <= 1; ++dx) {
            // Clamping repeats the edge pixels, so there are nine differences everywhere. At
            // corner (0, 0) the corner itself counts four times, its two side neighbours twice
            // each and the diagonal one once.
            const auto n = src->At(std::clamp(x + dx, 0, 5), std::clamp(y + dy, 0, 4));
            d.push_back(n[static_cast<size_t>(c)] - n[1]);
          }
        }
        // Index 4 of nine is the median, with four values on either side. The result is that
        // difference added back to the pixel's own green.
        std::nth_element(d.begin(), d.begin() + 4, d.end());
        EXPECT_EQ(got[static_cast<size_t>(c)], s[1] + d[4]) << x << "," << y << " c" << c;
      }
    }
  }
  // Narrower or lower than 3: unchanged.
  for (const auto& [w, h] : {std::pair{2, 9}, std::pair{9, 2}, std::pair{1, 1}}) {
    const auto small = testutil::Random(w, h, 5);
    auto copy = small->Clone();
    xtransChromaMedian(*copy);
    // Equality to the bit rules out subtracting green and adding it back, which can already alter
    // the last digits.
    EXPECT_EQ(copy->Pix, small->Pix);
  }
}

TEST(XTrans, RandomMosaicsGiveNoNaN) {
  // The small sizes leave some pixels without any neighbour of a needed colour, where a weighted
  // mean would be 0 / 0 without a fallback.
  const std::pair<int, int> sizes[] = {{30, 24}, {7, 5}, {3, 3}, {1, 1}, {2, 7}, {40, 1}};
  uint32_t seed = 40;
  for (const auto& [w, h] : sizes) {
    // Row shifts 0, 2 and 4 go with column shifts 1, 3 and 5, so the small mosaics see different
    // corners of the pattern.
    for (int shift = 0; shift < 6; shift += 2) {
      auto img = XTrans(w, h, RandomData(w, h, seed++), 1024, 16383, shift, shift + 1);
      img.AsShotWB = {1.9f, 1, 1.6f};
      for (bool full : {true, false}) EXPECT_TRUE(AllFinite(*FromBayer(img, full))) << w << "x" << h;
    }
  }
}

TEST(XTrans, SameResultOnAnyNumberOfWorkers) {
  // 47 rows do not divide evenly among six workers, so the shares are unequal and their borders
  // fall at odd places.
  auto img = XTrans(61, 47, RandomData(61, 47, 3, 0, 4095));
  img.AsShotWB = {2, 1, 1.5f};
  RGBPtr one, many, draftOne, draftMany;
  {
    // The block ends this object's life before the next processor count is set.
    base::ScopedProcessorCount n(1);
    one = xtransFull(img);
    draftOne = xtransDraft(img);
  }
  {
    base::ScopedProcessorCount n(6);
    many = xtransFull(img);
    draftMany = xtransDraft(img);
  }
  EXPECT_EQ(one->Pix, many->Pix);
  EXPECT_EQ(draftOne->Pix, draftMany->Pix);
}

// PSNR floor of xtransFull on the photographs, in dB of linear light (see
// demosaictest.h); measured at 30.2 (astronaut) to 36.4 dB (rocket), where
// dcraw_emu -q 0 gives 27.4 to 34.2 dB.
constexpr double kXTransFloor = 29.0;

TEST(XTrans, PhotographsReachFloorAndBeatLibRaw) {
  if (!pelorin::testutil::haveTool("dcraw_emu")) GTEST_SKIP() << "dcraw_emu (libraw-bin) not installed";
  std::string log;
  const auto scores = demosaictest::ComparePhotos({"XTRANS"}, &log);
  // Checked first, because a loop over no scores would pass without testing anything.
  ASSERT_EQ(scores.size(), 4u) << log;
  for (const auto& [key, s] : scores) {
    EXPECT_GE(s.ours, kXTransFloor) << key;
    // Both conditions hold per photograph: the floor catches a loss of quality even where
    // dcraw_emu scores low, and this one demands a strict lead where it scores above the floor.
    EXPECT_GT(s.ours, s.libraw) << key;
    std::printf("%-16s ours %.2f dB  dcraw_emu -q 0 %.2f dB\n", key.c_str(), s.ours, s.libraw);
  }
}

}  // namespace
}  // namespace pelorin::imgproc
