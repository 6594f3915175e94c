#include "imgproc/inpaint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <span>

#include "base/testing/testutil.h"

namespace pelorin::imgproc {
namespace {

namespace tu = pelorin::testutil;

using Mask = std::vector<uint8_t>;

RGB grainy(int W, int H, std::array<double, 4> sig, int64_t seed, double base = -1.5) {
  RGB p;
  p.W = W;
  p.H = H;
  p.Pix.resize(size_t(3) * W * H);
  normalSource z(seed);
  for (size_t i = 0; i < size_t(W) * H; ++i) {
    const double shared = sig[0] * z.Next();
    for (int c = 0; c < 3; ++c) p.Pix[3 * i + c] = float(std::exp(base + shared + sig[1 + c] * z.Next()));
  }
  return p;
}

bool sameBits(std::span<const float> a, std::span<const float> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The samples of a and b that differ, as pixel indices.
std::vector<size_t> changedPixels(const RGB& a, const RGB& b) {
  std::vector<size_t> out;
  for (size_t i = 0; i < size_t(a.W) * a.H; ++i) {
    if (std::memcmp(&a.Pix[3 * i], &b.Pix[3 * i], 3 * sizeof(float)) != 0) out.push_back(i);
  }
  return out;
}

Mask box(int W, int H, int x0, int y0, int x1, int y1, Mask m = {}) {
  if (m.empty()) m.assign(size_t(W) * H, 0);
  for (int y = std::max(0, y0); y < std::min(H, y1); ++y) {
    for (int x = std::max(0, x0); x < std::min(W, x1); ++x) m[size_t(y) * W + x] = 1;
  }
  return m;
}

// What Inpaint must write into the masked pixels of the tile at (x0, y0),
// rebuilt from the documented steps: the context region, the 5x5 dilated
// mask (done here the slow way), pushPull, the curve of the undilated mask
// and four deviates a healed pixel, shared first, from the 64-bit seed.
struct healed {
  size_t pixel;
  std::array<float, 3> fill;  // natural-log fill
  std::array<float, 3> want;
  std::array<float, 4> sig;
};
std::vector<healed> expectedTile(const RGB& p, const Mask& mask, int x0, int y0) {
  const int W = p.W, H = p.H;
  const int rx0 = std::max(0, x0 - 96), ry0 = std::max(0, y0 - 96);
  const int rx1 = std::min(W, x0 + 352), ry1 = std::min(H, y0 + 352);
  const int w = rx1 - rx0, h = ry1 - ry0;
  std::vector<float> values(size_t(3) * w * h), weights(size_t(w) * h);
  for (int y = ry0; y < ry1; ++y) {
    for (int x = rx0; x < rx1; ++x) {
      bool near = false;
      for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
          const int xx = x + dx, yy = y + dy;
          near = near || (xx >= 0 && yy >= 0 && xx < W && yy < H && mask[size_t(yy) * W + xx]);
        }
      }
      const size_t r = size_t(y - ry0) * w + (x - rx0);
      weights[r] = near ? 0.0f : 1.0f;
      for (int c = 0; c < 3; ++c) {
        values[3 * r + c] = float(std::log(std::max(double(p.Pix[(size_t(y) * W + x) * 3 + c]), 1e-6)));
      }
    }
  }
  const std::vector<float> filled = pushPull(values, weights, w, h);
  const GrainCurve curve = GrainCurveOf(p, mask);
  normalSource z(int64_t{y0} * 1000003 + x0);
  std::vector<healed> out;
  for (int y = y0; y < std::min(H, y0 + 256); ++y) {
    for (int x = x0; x < std::min(W, x0 + 256); ++x) {
      if (!mask[size_t(y) * W + x]) continue;
      const size_t r = size_t(y - ry0) * w + (x - rx0);
      healed e{size_t(y) * W + x, {filled[3 * r], filled[3 * r + 1], filled[3 * r + 2]}, {}, curve.At(filled[3 * r + 1])};
      const double shared = z.Next() * double(e.sig[0]);
      for (int c = 0; c < 3; ++c) {
        const double zc = z.Next();
        e.want[c] = float(std::exp(double(e.fill[c]) + shared + double(e.sig[1 + c]) * zc));
      }
      out.push_back(e);
    }
  }
  return out;
}

// Checks every masked pixel of the listed tiles against expectedTile.
void expectHealedAsDocumented(const RGB& before, const Mask& mask, const RGB& after,
                              std::vector<std::array<int, 2>> tiles, const char* name) {
  size_t checked = 0, bad = 0;
  for (auto [x0, y0] : tiles) {
    for (const healed& e : expectedTile(before, mask, x0, y0)) {
      ++checked;
      for (int c = 0; c < 3; ++c) bad += std::memcmp(&after.Pix[3 * e.pixel + c], &e.want[c], sizeof(float)) != 0;
    }
  }
  EXPECT_GT(checked, 0u) << name;
  EXPECT_EQ(bad, 0u) << name;
}

// ---- pushPull ---------------------------------------------------------

TEST(PushPull, Levels) {
  struct Case {
    const char* name;
    int w, h;
    std::vector<float> values;   // one channel, copied to all three (scaled by c+1)
    std::vector<float> weights;
    std::vector<float> want;     // channel 0
  };
  const Case cases[] = {
      {"coarsest: weighted mean everywhere, known pixels too", 2, 2, {1, 5, 3, 100}, {1, 0, 0.5, 0},
       {float((1 + 1.5) / 1.5), float((1 + 1.5) / 1.5), float((1 + 1.5) / 1.5), float((1 + 1.5) / 1.5)}},
      {"coarsest without any weight: zeros", 2, 1, {4, 7}, {0, 0}, {0, 0}},
      {"a 1x5 column is coarsest", 1, 5, {1, 2, 3, 4, 5}, {1, 1, 0, 0, 1}, {float(8.0 / 3), float(8.0 / 3), float(8.0 / 3), float(8.0 / 3), float(8.0 / 3)}},
      {"all known: unchanged", 3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 1, 1, 1, 1, 1, 1, 1, 1}, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"only the centre known: its value everywhere", 3, 3, {0, 0, 0, 0, 2, 0, 0, 0, 0}, {0, 0, 0, 0, 1, 0, 0, 0, 0},
       {2, 2, 2, 2, 2, 2, 2, 2, 2}},
      // Cell (0,0) holds four known 1s (weight 4, capped to 1) and cell
      // (1,1) one known 3: the coarse mean is (1 + 3) / 2, not (4 + 3) / 5.
      {"pulled weights are capped at 1", 4, 4, {1, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3},
       {1, 1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, {1, 1, 2, 2, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 3}},
      {"no weight at any level: zeros", 5, 4, std::vector<float>(20, 7), std::vector<float>(20, 0), std::vector<float>(20, 0)},
  };
  for (const Case& k : cases) {
    std::vector<float> v(3 * k.values.size());
    for (size_t i = 0; i < k.values.size(); ++i) {
      for (int c = 0; c < 3; ++c) v[3 * i + c] = k.values[i] * float(c + 1);
    }
    const auto vBefore = v;
    const auto wBefore = k.weights;
    const std::vector<float> got = pushPull(v, k.weights, k.w, k.h);
    ASSERT_EQ(got.size(), v.size()) << k.name;
    for (size_t i = 0; i < k.want.size(); ++i) {
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[3 * i + c], k.want[i] * float(c + 1), 1e-5) << k.name << " at " << i << "." << c;
    }
    EXPECT_EQ(v, vBefore) << k.name << ": values changed";
    EXPECT_EQ(k.weights, wBefore) << k.name;
  }
  EXPECT_TRUE(pushPull({}, {}, 0, 0).empty());
  EXPECT_EQ(pushPull(std::vector<float>(5), std::vector<float>(3), 2, 2), std::vector<float>(12, 0.0f))
      << "wrong lengths give the empty fill";
}

TEST(PushPull, FillsAHoleSmoothlyFromItsSurroundings) {
  // A tilted plane with a hole: the fill stays between the values around
  // the hole and known samples keep their bits.
  const int w = 40, h = 30;
  std::vector<float> v(size_t(3) * w * h), wt(size_t(w) * h, 1);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) v[(size_t(y) * w + x) * 3 + c] = 0.1f * x + 0.05f * y + c;
      if (x >= 15 && x < 25 && y >= 10 && y < 20) wt[size_t(y) * w + x] = 0;
    }
  }
  const auto got = pushPull(v, wt, w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t i = size_t(y) * w + x;
      for (int c = 0; c < 3; ++c) {
        if (wt[i] == 1) {
          EXPECT_EQ(got[3 * i + c], v[3 * i + c]);
        } else {
          EXPECT_GE(got[3 * i + c], 0.1f * 14 + 0.05f * 9 + c - 1e-5f);
          EXPECT_LE(got[3 * i + c], 0.1f * 25 + 0.05f * 20 + c + 1e-5f);
          EXPECT_NEAR(got[3 * i + c], v[3 * i + c], 0.6);
        }
      }
    }
  }
}

// ---- the noise source -------------------------------------------------

TEST(NormalSource, IsRepeatableAndStandardNormal) {
  normalSource a(int64_t{2304} * 1000003 + 256), b(int64_t{2304} * 1000003 + 256);
  // int32 arithmetic would wrap 2304 * 1000003 onto a small seed.
  normalSource wrapped(int64_t(int32_t(uint32_t(2304u * 1000003u + 256u))));
  double sum = 0, sq = 0, quart = 0;
  bool differ = false;
  const int n = 200000;
  for (int i = 0; i < n; ++i) {
    const double x = a.Next();
    ASSERT_EQ(x, b.Next());
    differ = differ || x != wrapped.Next();
    sum += x;
    sq += x * x;
    quart += x * x * x * x;
  }
  EXPECT_TRUE(differ);
  EXPECT_NEAR(sum / n, 0, 0.01);
  EXPECT_NEAR(sq / n, 1, 0.015);
  EXPECT_NEAR(quart / n, 3, 0.1);
}

// ---- tiles ------------------------------------------------------------

TEST(Inpaint, TilesCountOnlyTheirOwnArea) {
  struct Case {
    const char* name;
    int W, H;
    std::vector<std::array<int, 2>> marked;
    std::vector<std::array<int, 2>> want;
  };
  const Case cases[] = {
      {"no marks", 600, 600, {}, {}},
      {"a mark on the last pixel of tile 0 lists only tile 0", 600, 600, {{255, 255}}, {{0, 0}}},
      {"first pixel of the next tile", 600, 600, {{256, 0}}, {{256, 0}}},
      {"cut tiles at the edges", 600, 300, {{599, 299}}, {{512, 256}}},
      {"rows of tiles outer, columns inner", 600, 600, {{520, 10}, {10, 300}, {300, 300}, {3, 3}},
       {{0, 0}, {512, 0}, {0, 256}, {256, 256}}},
  };
  for (const Case& k : cases) {
    Mask m(size_t(k.W) * k.H, 0);
    for (auto [x, y] : k.marked) m[size_t(y) * k.W + x] = 1;
    EXPECT_EQ(inpaintTiles(m, k.W, k.H), k.want) << k.name;
  }
}

// ---- Inpaint ----------------------------------------------------------

TEST(Inpaint, EdgeCases) {
  const RGB grain = grainy(300, 280, {0.03, 0.04, 0.04, 0.04}, 1);
  struct Case {
    const char* name;
    RGB picture;
    Mask mask;
    // Pixels that must keep their bits: all unmasked ones, and the masked
    // ones too when keepsMasked.
    bool keepsMasked;
  };
  std::vector<Case> cases;
  cases.push_back({"an all-false mask changes nothing", grain, Mask(300 * 280, 0), true});
  cases.push_back({"one marked pixel heals only that pixel", grain, box(300, 280, 100, 100, 101, 101), false});
  cases.push_back({"a defect across a tile border", grain, box(300, 280, 250, 100, 262, 104), false});
  cases.push_back({"a tile whose whole context is masked keeps its pixels", grain, Mask(300 * 280, 1), true});
  {
    RGB z = grain;
    std::fill(z.Pix.begin(), z.Pix.end(), 0.0f);
    cases.push_back({"zeros fill as ln 1e-6", z, box(300, 280, 50, 50, 53, 53), false});
  }
  for (const Case& k : cases) {
    RGB p = k.picture;
    p.IR.assign(size_t(p.W) * p.H, 0.5f);
    Inpaint(p, k.mask);
    for (size_t i : changedPixels(k.picture, p)) {
      EXPECT_TRUE(k.mask[i] && !k.keepsMasked) << k.name << ": pixel " << i % p.W << "," << i / p.W << " changed";
      if (::testing::Test::HasFailure()) break;
    }
    EXPECT_EQ(p.IR, Samples(size_t(p.W) * p.H, 0.5f)) << k.name;
  }
  // The healed pixels themselves.
  {
    const Mask m = box(300, 280, 100, 100, 101, 101);
    RGB p = grain;
    Inpaint(p, m);
    expectHealedAsDocumented(grain, m, p, {{0, 0}}, "one pixel");
  }
  {
    const Mask m = box(300, 280, 250, 100, 262, 104);
    RGB p = grain;
    Inpaint(p, m);
    expectHealedAsDocumented(grain, m, p, {{0, 0}, {256, 0}}, "across the border, each tile from its own region");
  }
  {
    RGB z = grain;
    std::fill(z.Pix.begin(), z.Pix.end(), 0.0f);
    Inpaint(z, box(300, 280, 50, 50, 53, 53));
    EXPECT_NEAR(z.Pix[3 * (51 * 300 + 51)], 1e-6, 1e-11) << "a black picture heals black";
  }
}

// Healing works near the defects only, yet every healed pixel is the one
// the whole context region of its tile defines, whatever lies near it:
// specks that touch heal as their union, near ones share their cells, far
// ones heal as if each were alone, and specks at the picture's edges and
// corners, a long hair, a blotch too wide for a small window and a region
// holding an infinite sample all come out as documented. The picture is not
// a whole number of tiles.
TEST(Inpaint, EveryDefectHealsAsItsWholeRegionDefinesIt) {
  const int W = 600, H = 530;
  const RGB src = grainy(W, H, {0.03, 0.04, 0.04, 0.04}, 11);
  struct Case {
    const char* name;
    Mask mask;
    std::vector<std::array<int, 2>> infinite;  // pixels whose green is +inf
  };
  std::vector<Case> cases;
  {
    Mask m = box(W, H, 100, 100, 104, 103);
    m = box(W, H, 104, 98, 112, 108, m);  // shares a side with the first
    cases.push_back({"two touching specks", m, {}});
  }
  {
    Mask m = box(W, H, 100, 100, 103, 103);
    m = box(W, H, 109, 102, 111, 104, m);  // 6 pixels apart: their cells overlap
    cases.push_back({"two near specks", m, {}});
  }
  cases.push_back({"corner (0, 0)", box(W, H, 0, 0, 3, 2), {}});
  cases.push_back({"far corner", box(W, H, W - 4, H - 3, W, H), {}});
  cases.push_back({"left edge", box(W, H, 0, 300, 2, 305), {}});
  cases.push_back({"bottom edge across a tile border", box(W, H, 250, H - 2, 262, H), {}});
  {
    Mask m(size_t(W) * H, 0);
    for (int x = 20; x < 580; ++x) {
      const int y = 200 + int(60 * std::sin(x * 0.02));
      m = box(W, H, x, y, x + 1, y + 2, m);
    }
    cases.push_back({"a hair across four tiles", m, {}});
  }
  cases.push_back({"a blotch wider than any small window", box(W, H, 150, 150, 290, 280), {}});
  cases.push_back({"an infinite sample in the region", box(W, H, 300, 300, 303, 303), {{{340, 320}}}});
  for (const Case& k : cases) {
    RGB before = src;
    for (auto [x, y] : k.infinite) before.Pix[(size_t(y) * W + x) * 3 + 1] = INFINITY;
    RGB p = before;
    Inpaint(p, k.mask);
    for (size_t i : changedPixels(before, p)) {
      EXPECT_TRUE(k.mask[i]) << k.name << ": pixel " << i % W << "," << i / W << " changed";
      if (::testing::Test::HasFailure()) break;
    }
    expectHealedAsDocumented(before, k.mask, p, inpaintTiles(k.mask, W, H), k.name);
  }

  // Far apart, in different tiles and outside each other's regions: each
  // takes the fill it takes alone (the grain differs, as the curve is
  // measured around all marked pixels), and Inpaint heals both as
  // documented.
  const Mask a = box(W, H, 40, 40, 44, 43), b = box(W, H, 520, 450, 523, 455);
  Mask both = a;
  for (size_t i = 0; i < both.size(); ++i) both[i] |= b[i];
  RGB p = src;
  Inpaint(p, both);
  expectHealedAsDocumented(src, both, p, {{0, 0}, {512, 256}}, "far apart");
  for (auto [alone, tile] : {std::pair{&a, std::array<int, 2>{0, 0}}, std::pair{&b, std::array<int, 2>{512, 256}}}) {
    const auto one = expectedTile(src, *alone, tile[0], tile[1]);
    const auto two = expectedTile(src, both, tile[0], tile[1]);
    ASSERT_EQ(one.size(), two.size());
    for (size_t k = 0; k < one.size(); ++k) EXPECT_EQ(one[k].fill, two[k].fill) << "far apart, pixel " << one[k].pixel;
  }

  // The touching pair does not heal as each speck alone would: alone, the
  // first takes the other's dark pixels for clean surroundings.
  {
    const Mask& m = cases[0].mask;
    const Mask first = box(W, H, 100, 100, 104, 103);
    RGB dark = src;
    for (size_t i = 0; i < m.size(); ++i) {
      if (m[i]) std::fill_n(&dark.Pix[3 * i], 3, 0.002f);
    }
    RGB together = dark, alone = dark;
    Inpaint(together, m);
    Inpaint(alone, first);
    double sumTogether = 0, sumAlone = 0;
    for (size_t i = 0; i < first.size(); ++i) {
      if (!first[i]) continue;
      sumTogether += together.Pix[3 * i + 1];
      sumAlone += alone.Pix[3 * i + 1];
    }
    EXPECT_GT(sumTogether, 1.5 * sumAlone) << "alone, the first speck heals from the dark one beside it";
  }
}

// A healed pixel whose curve sigmas are 0 still draws its four deviates:
// the grainy pixel healed after it in the same tile gets the deviates that
// follow them.
TEST(Inpaint, GrainlessPixelsStillDrawTheirDeviates) {
  RGB p = grainy(300, 280, {0.03, 0.04, 0.04, 0.04}, 8);
  for (int y = 0; y < p.H; ++y) {
    for (int x = 0; x < 150; ++x) {
      for (int c = 0; c < 3; ++c) p.Pix[(size_t(y) * p.W + x) * 3 + c] = 1.0f;  // ln 1 = 0: residuals exactly 0
    }
  }
  Mask m = box(300, 280, 60, 50, 61, 51);    // flat: no grain
  m = box(300, 280, 200, 50, 201, 51, m);    // grainy, later in the same row
  const auto expected = expectedTile(p, m, 0, 0);
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(expected[0].sig, (std::array<float, 4>{})) << "the flat pixel has no grain";
  EXPECT_GT(expected[1].sig[1], 0.01f);
  RGB healed = p;
  Inpaint(healed, m);
  expectHealedAsDocumented(p, m, healed, {{0, 0}}, "four deviates per healed pixel");
}

TEST(Inpaint, IsRepeatable) {
  const RGB src = grainy(700, 600, {0.03, 0.04, 0.04, 0.04}, 2);
  Mask m = box(700, 600, 10, 10, 14, 13);
  m = box(700, 600, 250, 500, 270, 520, m);
  m = box(700, 600, 690, 590, 700, 600, m);
  RGB a = src, b = src;
  Inpaint(a, m);
  Inpaint(b, m);
  EXPECT_TRUE(sameBits(a.Pix, b.Pix));
  EXPECT_FALSE(sameBits(a.Pix, src.Pix));
}

// Tiles far down the picture seed with y0 * 1000003 + x0 in 64 bits.
TEST(Inpaint, FarTilesUseTheWideSeed) {
  const RGB src = grainy(300, 2600, {0.03, 0.04, 0.04, 0.04}, 3);
  Mask m = box(300, 2600, 260, 2310, 263, 2312);
  RGB p = src;
  Inpaint(p, m);
  expectHealedAsDocumented(src, m, p, {{256, 2304}}, "tile at y0 2304");
}

TEST(Inpaint, TooLittleGrainToMeasureHealsWithoutGrain) {
  // 20 x 20: 64 positions, no curve; the fill alone comes through.
  const RGB src = grainy(20, 20, {0.03, 0.04, 0.04, 0.04}, 4);
  const Mask m = box(20, 20, 8, 8, 11, 10);
  RGB p = src;
  Inpaint(p, m);
  for (const healed& e : expectedTile(src, m, 0, 0)) {
    EXPECT_EQ(e.sig, (std::array<float, 4>{}));
    for (int c = 0; c < 3; ++c) EXPECT_EQ(p.Pix[3 * e.pixel + c], float(std::exp(double(e.fill[c])))) << e.pixel;
  }
}

TEST(Inpaint, BadInputNeverCrashes) {
  RGB empty;
  Inpaint(empty, {});
  RGB one = grainy(1, 1, {0, 0, 0, 0}, 1);
  const auto oneBefore = one.Pix;
  Inpaint(one, Mask{1});
  EXPECT_TRUE(sameBits(one.Pix, oneBefore)) << "nothing to fill from";
  RGB p = grainy(40, 30, {0.03, 0.04, 0.04, 0.04}, 5);
  const RGB src = p;
  Inpaint(p, Mask(7, 1));
  EXPECT_TRUE(sameBits(p.Pix, src.Pix)) << "mask of the wrong length";
  RGB shortPix = src;
  shortPix.Pix.pop_back();
  const auto shortBefore = shortPix.Pix;
  Inpaint(shortPix, box(40, 30, 5, 5, 8, 8));
  EXPECT_TRUE(sameBits(shortPix.Pix, shortBefore));
  // NaN and infinite samples, inside and outside the mask.
  RGB odd = src;
  odd.Pix[3 * (6 * 40 + 6)] = std::nanf("");
  odd.Pix[3 * (20 * 40 + 20) + 1] = INFINITY;
  odd.Pix[3 * (21 * 40 + 30) + 2] = -INFINITY;
  const RGB oddBefore = odd;
  const Mask m = box(40, 30, 5, 5, 8, 8);
  Inpaint(odd, m);
  for (size_t i : changedPixels(oddBefore, odd)) EXPECT_TRUE(m[i]) << i;
}

// Healed pixels carry the curve's grain: in natural logs each is its fill
// plus shared + channel deviates with the curve's sigmas. The χ² statistics
// of the scaled residuals are judged by scipy.
TEST(Inpaint, HealedGrainMatchesTheCurve) {
  const std::array<double, 4> sig = {0.04, 0.03, 0.05, 0.02};
  const RGB src = grainy(512, 512, sig, 6);
  Mask m(512 * 512, 0);
  normalSource place(99);
  for (int i = 0; i < 600; ++i) {
    const int x = 3 + int((place.Next() * 0.25 + 0.5) * 500) % 500, y = 3 + int((place.Next() * 0.25 + 0.5) * 500) % 500;
    m = box(512, 512, x, y, x + 3, y + 2, m);
  }
  RGB p = src;
  Inpaint(p, m);
  double chi[4] = {0, 0, 0, 0};
  double cross = 0, sharedVar = 0;
  size_t n = 0;
  for (auto t : inpaintTiles(m, 512, 512)) {
    for (const healed& e : expectedTile(src, m, t[0], t[1])) {
      double r[3];
      for (int c = 0; c < 3; ++c) {
        r[c] = std::log(double(p.Pix[3 * e.pixel + c])) - double(e.fill[c]);
        const double s2 = double(e.sig[0]) * e.sig[0] + double(e.sig[1 + c]) * e.sig[1 + c];
        chi[c] += r[c] * r[c] / s2;
      }
      // The shared part: the mean of the three residuals has variance
      // σs² + (σr² + σg² + σb²) / 9.
      const double mean = (r[0] + r[1] + r[2]) / 3;
      const double ms2 = double(e.sig[0]) * e.sig[0] +
                         (double(e.sig[1]) * e.sig[1] + double(e.sig[2]) * e.sig[2] + double(e.sig[3]) * e.sig[3]) / 9;
      chi[3] += mean * mean / ms2;
      cross += r[0] * r[2];
      sharedVar += double(e.sig[0]) * e.sig[0];
      ++n;
    }
  }
  ASSERT_GT(n, 3000u);
  // Red and blue share the shared part of the grain.
  EXPECT_NEAR(cross / sharedVar, 1, 0.35);
  std::ostringstream cmd;
  cmd << "/usr/bin/python3 -c \"from scipy.stats import chi2; n=" << n << "; print(' '.join('%.6f' % chi2.sf(x, n) for x in ["
      << chi[0] << "," << chi[1] << "," << chi[2] << "," << chi[3] << "]))\"";
  const std::string out = tu::output(cmd.str());
  std::istringstream in(out);
  for (int k = 0; k < 4; ++k) {
    double pv = -1;
    in >> pv;
    EXPECT_GT(pv, 0.001) << "statistic " << k << " too large: " << out;
    EXPECT_LT(pv, 0.999) << "statistic " << k << " too small: " << out;
  }
}

// Specks on ImageMagick's rose: healed at least as well as OpenCV's
// cv2.inpaint with the Telea method, by PSNR against the clean picture.
TEST(Inpaint, RoseSpecksAtLeastAsGoodAsTelea) {
  if (!tu::haveTool("convert")) GTEST_SKIP() << "ImageMagick not installed";
  if (tu::run("/usr/bin/python3 -c 'import cv2, numpy' 2>/dev/null") != 0) GTEST_SKIP() << "python3-opencv not installed";
  tu::TempDir dir;
  ASSERT_EQ(tu::run("convert rose: -filter Lanczos -resize 400% -depth 8 " + dir / "rose.ppm"), 0);
  // Read the binary PPM.
  std::ifstream f(dir / "rose.ppm", std::ios::binary);
  std::string magic;
  int W = 0, H = 0, maxv = 0;
  f >> magic >> W >> H >> maxv;
  f.get();
  ASSERT_EQ(magic, "P6");
  ASSERT_EQ(maxv, 255);
  std::vector<uint8_t> clean(size_t(3) * W * H);
  f.read(reinterpret_cast<char*>(clean.data()), std::streamsize(clean.size()));
  ASSERT_TRUE(f);

  // Dust specks as a scan shows them: an opaque core of radius 1 to 3 whose
  // shadow fades over the next two pixels (in linear light). The mask is the
  // core, as a detector marks it; the fading ring stays unmarked.
  auto toLinear = [](uint8_t b) {
    const double v = b / 255.0;
    return float(v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
  };
  auto toByte = [](float l) {
    const double v = std::clamp(double(l), 0.0, 1.0);
    const double s = v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
    return static_cast<uint8_t>(std::clamp(std::lround(s * 255), 0l, 255l));
  };
  std::vector<float> lin(clean.size());
  for (size_t i = 0; i < clean.size(); ++i) lin[i] = toLinear(clean[i]);
  Mask m(size_t(W) * H, 0);
  normalSource place(5);
  for (int s = 0; s < 40; ++s) {
    const double u = std::fmod(std::fabs(place.Next()) * 7919, 1.0), v = std::fmod(std::fabs(place.Next()) * 7919, 1.0);
    const int cx = 6 + int(u * (W - 12)), cy = 6 + int(v * (H - 12)), r = 1 + s % 3;
    for (int y = cy - r - 2; y <= cy + r + 2; ++y) {
      for (int x = cx - r - 2; x <= cx + r + 2; ++x) {
        const double d = std::hypot(x - cx, y - cy);
        if (d > r + 2) continue;
        const double t = d <= r ? 0.08 : 1 - 0.92 * std::exp(-1.5 * (d - r) * (d - r));
        if (d <= r) m[size_t(y) * W + x] = 1;
        for (int c = 0; c < 3; ++c) lin[(size_t(y) * W + x) * 3 + c] *= float(t);
      }
    }
  }
  std::vector<uint8_t> specked(clean.size());
  for (size_t i = 0; i < clean.size(); ++i) specked[i] = toByte(lin[i]);
  auto writePnm = [&](const std::string& path, const char* magic, int ch, const std::vector<uint8_t>& bytes) {
    std::ofstream o(path, std::ios::binary);
    o << magic << "\n" << W << " " << H << "\n255\n";
    o.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(size_t(ch) * W * H));
  };
  std::vector<uint8_t> mask255(m.size());
  for (size_t i = 0; i < m.size(); ++i) mask255[i] = m[i] ? 255 : 0;
  writePnm(dir / "specked.ppm", "P6", 3, specked);
  writePnm(dir / "mask.pgm", "P5", 1, mask255);
  const std::string script =
      "import cv2, numpy as np, sys\n"
      "d = sys.argv[1]\n"
      "img = cv2.imread(d + '/specked.ppm', cv2.IMREAD_COLOR)\n"
      "mask = cv2.imread(d + '/mask.pgm', cv2.IMREAD_GRAYSCALE)\n"
      "clean = cv2.imread(d + '/rose.ppm', cv2.IMREAD_COLOR).astype(np.float64)\n"
      "out = cv2.inpaint(img, mask, 3, cv2.INPAINT_TELEA).astype(np.float64)\n"
      "print(10 * np.log10(255.0 ** 2 / np.mean((out - clean) ** 2)))\n";
  tu::writeFile(dir / "telea.py", script);
  const double telea = std::stod(tu::output("/usr/bin/python3 " + dir / "telea.py" + " " + dir.path()));

  // Ours, in linear light, written back as 8-bit sRGB-coded values.
  RGB p;
  p.W = W;
  p.H = H;
  p.Pix.resize(specked.size());
  for (size_t i = 0; i < specked.size(); ++i) p.Pix[i] = toLinear(specked[i]);
  Inpaint(p, m);
  double se = 0;
  for (size_t i = 0; i < specked.size(); ++i) {
    const double d = double(toByte(p.Pix[i])) - clean[i];
    se += d * d;
  }
  const double ours = 10 * std::log10(255.0 * 255.0 / (se / double(specked.size())));
  RecordProperty("psnr_ours", std::to_string(ours));
  RecordProperty("psnr_telea", std::to_string(telea));
  EXPECT_GE(ours, telea) << "ours " << ours << " dB, Telea " << telea << " dB";
}

}  // namespace
}  // namespace pelorin::imgproc
