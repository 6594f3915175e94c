#include "imgproc/grain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/cpu.h"
#include "base/error.h"
#include "base/testing/testutil.h"
#include "imgproc/inpaint.h"
#include "imgproc/testing/models.h"
#include "nn/embed.h"
#include "nn/models.h"
#include "nn/testing/builtin.h"

namespace pelorin::imgproc {
namespace {

using testing::FailingModel;
using testing::ScriptedModel;

// A picture whose natural-log samples are base(x, y) plus grain: one
// deviate shared by the three channels and one of each channel alone.
RGB grainy(int W, int H, std::array<double, 4> sig, uint64_t seed, double slope = 0) {
  RGB p;
  p.W = W;
  p.H = H;
  p.Pix.resize(size_t(3) * W * H);
  normalSource z{static_cast<int64_t>(seed)};
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      const double base = -1.5 + slope * x / W;
      const double shared = sig[0] * z.Next();
      for (int c = 0; c < 3; ++c) {
        p.Pix[(size_t(y) * W + x) * 3 + c] = float(std::exp(base + shared + sig[1 + c] * z.Next()));
      }
    }
  }
  return p;
}

bool sameBits(std::span<const float> a, std::span<const float> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// ---- GrainCurve::At ---------------------------------------------------

TEST(GrainCurve, AtInterpolatesBetweenBandCentres) {
  GrainCurve c;
  c.Lo = 1;
  c.Step = 0.5f;
  for (int b = 0; b < GrainCurve::kBands; ++b) c.Sig[b] = {float(b), 2.0f * b, 3.0f * b + 1, 0.25f};
  struct Case {
    const char* name;
    float x;
    std::array<float, 4> want;
  };
  const float centre3 = 1 + 3.5f * 0.5f, centre4 = 1 + 4.5f * 0.5f;
  const Case cases[] = {
      {"below band 0's centre answers band 0", 1.1f, c.Sig[0]},
      {"far below", -100, c.Sig[0]},
      {"at band 0's centre", 1.25f, c.Sig[0]},
      {"above band 15's centre answers band 15", 1 + 15.7f * 0.5f, c.Sig[15]},
      {"far above", 1e30f, c.Sig[15]},
      {"halfway between bands 3 and 4 is their average", (centre3 + centre4) / 2, {3.5f, 7, 11.5f, 0.25f}},
      {"a quarter of the way from band 3", centre3 + 0.125f, {3.25f, 6.5f, 10.75f, 0.25f}},
      {"NaN answers band 0", std::nanf(""), c.Sig[0]},
  };
  for (const Case& k : cases) {
    const auto got = c.At(k.x);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], k.want[i], 1e-5) << k.name << " [" << i << "]";
  }
  GrainCurve flat = c;
  flat.Step = 0;
  EXPECT_EQ(flat.At(3), c.Sig[0]) << "a curve without measurements answers band 0";
  EXPECT_EQ(GrainCurve{}.At(0.3f), (std::array<float, 4>{})) << "the all-zero curve answers zeros";
}

// ---- GrainCurveOf -----------------------------------------------------

TEST(GrainCurve, RecoversSharedAndChannelSigmas) {
  const std::array<double, 4> cases[] = {{0.03, 0.04, 0.05, 0.06}, {0.06, 0.05, 0.04, 0.045}};
  for (const auto& sig : cases) {
    // The brightness runs from -1.5 to 4.5 across the picture, so each band
    // is much wider than the grain that sorts samples into it.
    const RGB p = grainy(2000, 1500, sig, 7, 6.0);
    const GrainCurve c = GrainCurveOf(p);
    ASSERT_GT(c.Step, 0);
    EXPECT_NEAR(c.Lo, -1.5 + 0.06, 0.03);
    EXPECT_NEAR(c.Step * 16, 6 * 0.98, 0.1);
    // Each band holds some 47 000 positions, which pins a sigma to about
    // 2 %; the mean over the bands is held to 5 % and every band to 7.5 %.
    for (int k = 0; k < 4; ++k) {
      double mean = 0;
      for (int b = 0; b < GrainCurve::kBands; ++b) {
        EXPECT_NEAR(c.Sig[b][k], sig[k], 0.075 * sig[k]) << "band " << b << " sigma " << k;
        mean += c.Sig[b][k] / GrainCurve::kBands;
      }
      EXPECT_NEAR(mean, sig[k], 0.05 * sig[k]) << "sigma " << k;
    }
  }
}

TEST(GrainCurve, EvenGrainSharedByAllChannelsIsAllShared) {
  const RGB p = grainy(600, 600, {0.05, 0, 0, 0}, 3, 6.0);
  const GrainCurve c = GrainCurveOf(p);
  ASSERT_GT(c.Step, 0);
  for (int b = 0; b < GrainCurve::kBands; ++b) {
    EXPECT_NEAR(c.Sig[b][0], 0.05, 0.0025) << b;
    for (int k = 1; k < 4; ++k) EXPECT_LT(c.Sig[b][k], 0.002) << b << " " << k;
  }
}

// Positions lie on a grid of max(2, trunc(sqrt(W*H/5e5))) from (2, 2) up to
// W-3 and H-3; a position counts only when its 5x5 window is clean, and at
// least 100 must count. The rows leave a clear window of the mask so that
// the count lands on either side of 100.
TEST(GrainCurve, PositionsAndTheirWindows) {
  struct Case {
    const char* name;
    int W, H;
    int cx0, cy0, cx1, cy1;  // clear rectangle [cx0, cx1) x [cy0, cy1); -1: no mask
    std::vector<std::array<int, 2>> alsoMarked;
    bool curve;
  };
  const Case cases[] = {
      {"20x20: 8x8 = 64 positions, no curve", 20, 20, -1, 0, 0, 0, {}, false},
      {"100x100 unmasked: 48x48 positions", 100, 100, -1, 0, 0, 0, {}, true},
      {"spacing 2 from 2: a clear 24x24 corner holds 10x10", 100, 100, 0, 0, 24, 24, {}, true},
      {"a clear 22x22 corner holds 9x9", 100, 100, 0, 0, 22, 22, {}, false},
      {"the last position is W-4: 10x10 at the far corner", 100, 100, 76, 76, 100, 100, {}, true},
      {"the far corner from 78 holds 9x9", 100, 100, 78, 78, 100, 100, {}, false},
      {"one marked pixel drops the 9 windows it touches", 100, 100, 0, 0, 24, 24, {{12, 12}}, false},
      {"a marked pixel on the window's corner drops one more", 100, 100, 0, 0, 24, 24, {{0, 0}}, false},
      {"a marked pixel just outside every window drops none", 100, 100, 0, 0, 24, 24, {{23, 23}}, true},
      {"4000x3000 spacing 4: 999x749 positions", 4000, 3000, -1, 0, 0, 0, {}, true},
  };
  for (const Case& k : cases) {
    const RGB p = grainy(k.W, k.H, {0.02, 0.03, 0.03, 0.03}, 11);
    std::vector<uint8_t> mask;
    if (k.cx0 >= 0) {
      mask.assign(size_t(k.W) * k.H, 1);
      for (int y = k.cy0; y < k.cy1; ++y) {
        for (int x = k.cx0; x < k.cx1; ++x) mask[size_t(y) * k.W + x] = 0;
      }
      for (auto [x, y] : k.alsoMarked) mask[size_t(y) * k.W + x] = 1;
    }
    const GrainCurve c = GrainCurveOf(p, mask);
    EXPECT_EQ(c.Step > 0, k.curve) << k.name;
    if (!k.curve) {
      EXPECT_EQ(c, GrainCurve{}) << k.name;
    }
  }
}

TEST(GrainCurve, SparseBandsTakeTheGlobalSigmas) {
  // 10x10 positions of rising brightness: 100 samples, about 6 a band.
  const RGB p = grainy(24, 24, {0.02, 0.03, 0.03, 0.03}, 5, 3.0);
  const GrainCurve c = GrainCurveOf(p);
  ASSERT_GT(c.Step, 0);
  EXPECT_GT(c.Sig[0][1], 0);
  for (int b = 1; b < GrainCurve::kBands; ++b) EXPECT_EQ(c.Sig[b], c.Sig[0]) << b;
}

TEST(GrainCurve, BandsWithoutEnoughSamplesBorrowFromTheNearestLowerFirst) {
  // Three stripes of even light and fine grain: dark (band 0), middle (band
  // 8) and bright (band 15), each with its own grain; every other band is
  // empty and takes its nearest filled band, the lower one on a tie.
  const double gain[3] = {1, 3.05, 8};
  const double sig[3] = {0.003, 0.006, 0.012};
  RGB p;
  p.W = 420;
  p.H = 200;
  p.Pix.resize(size_t(3) * p.W * p.H);
  for (int s = 0; s < 3; ++s) {
    const RGB stripe = grainy(p.W, p.H, {0, sig[s], sig[s], sig[s]}, 20 + s);
    for (int y = 0; y < p.H; ++y) {
      for (int x = s * 140; x < (s + 1) * 140; ++x) {
        for (int c = 0; c < 3; ++c) {
          const size_t i = (size_t(y) * p.W + x) * 3 + c;
          p.Pix[i] = float(stripe.Pix[i] * gain[s]);
        }
      }
    }
  }
  const GrainCurve c = GrainCurveOf(p);
  ASSERT_GT(c.Step, 0);
  ASSERT_NEAR(c.Sig[0][1], 0.003, 0.0006);
  ASSERT_NEAR(c.Sig[8][1], 0.006, 0.0012);
  ASSERT_NEAR(c.Sig[15][1], 0.012, 0.0024);
  const int from[16] = {0, 0, 0, 0, 0, 8, 8, 8, 8, 8, 8, 8, 15, 15, 15, 15};
  for (int b = 0; b < GrainCurve::kBands; ++b) EXPECT_EQ(c.Sig[b], c.Sig[from[b]]) << "band " << b;
}

// The curve as documented, the slow way: every window's residuals from
// std::log, levels and medians from fully sorted lists.
GrainCurve sortedCurve(const RGB& p, const std::vector<uint8_t>& mask) {
  const int W = p.W, H = p.H;
  const int g = std::max(2, int(std::sqrt(double(W) * H / 5e5)));
  std::vector<float> lv;
  std::vector<std::array<float, 4>> d;
  for (int y = 2; y < H - 2; y += g) {
    for (int x = 2; x < W - 2; x += g) {
      bool marked = false;
      float S[3] = {0, 0, 0}, ln[5][5][3];
      for (int j = 0; j < 5; ++j) {
        for (int i = 0; i < 5; ++i) {
          const size_t at = size_t(y - 2 + j) * W + (x - 2 + i);
          marked = marked || (!mask.empty() && mask[at] != 0);
          for (int c = 0; c < 3; ++c) {
            ln[j][i][c] = float(std::log(std::max(double(p.Pix[3 * at + c]), 1e-6)));
            S[c] += ln[j][i][c];
          }
        }
      }
      if (marked) continue;
      std::array<float, 4> r{};
      float w = 0;
      bool finite = std::isfinite(ln[2][2][1]);
      for (int c = 0; c < 3; ++c) {
        const float e = ln[2][2][c] - S[c] / 25;
        r[c] = std::fabs(e);
        w = w + e / 3;
        finite = finite && std::isfinite(e);
      }
      r[3] = std::fabs(w);
      if (!finite) continue;
      lv.push_back(ln[2][2][1]);
      d.push_back(r);
    }
  }
  const size_t m = lv.size();
  if (m < 100) return {};
  std::vector<float> sorted = lv;
  std::sort(sorted.begin(), sorted.end());
  GrainCurve c;
  c.Lo = sorted[m / 100];
  float hi = sorted[99 * m / 100];
  if (hi - c.Lo < 0.001f) hi = c.Lo + 0.001f;
  c.Step = (hi - c.Lo) * 0.0625f;
  auto sigmas = [](const std::vector<size_t>& of, const std::vector<std::array<float, 4>>& d) {
    float s[4];
    for (int j = 0; j < 4; ++j) {
      std::vector<float> col;
      for (size_t k : of) col.push_back(d[k][j]);
      std::sort(col.begin(), col.end());
      s[j] = col[col.size() / 2] * (1.4826f / 0.98f);
    }
    const double r2 = double(s[0]) * s[0], g2 = double(s[1]) * s[1], b2 = double(s[2]) * s[2];
    const double V = std::max(0.0, std::min({1.5 * (double(s[3]) * s[3] - (r2 + g2 + b2) / 9), r2, g2, b2}));
    return std::array<float, 4>{float(std::sqrt(V)), float(std::sqrt(std::max(0.0, r2 - V))),
                                float(std::sqrt(std::max(0.0, g2 - V))), float(std::sqrt(std::max(0.0, b2 - V)))};
  };
  std::vector<size_t> all(m);
  std::vector<std::vector<size_t>> bands(GrainCurve::kBands);
  for (size_t k = 0; k < m; ++k) {
    all[k] = k;
    const float t = (lv[k] - c.Lo) / c.Step;
    bands[t < 1 ? 0 : std::min(GrainCurve::kBands - 1, int(t))].push_back(k);
  }
  std::vector<int> own;
  for (int b = 0; b < GrainCurve::kBands; ++b) {
    if (bands[size_t(b)].size() >= 40) own.push_back(b);
  }
  for (int b = 0; b < GrainCurve::kBands; ++b) {
    // The nearest band with its own sigmas, the lower one on a tie.
    int from = -1;
    for (int o : own) {
      if (from < 0 || std::abs(o - b) < std::abs(from - b)) from = o;
    }
    c.Sig[b] = from < 0 ? sigmas(all, d) : sigmas(bands[size_t(from)], d);
  }
  return c;
}

// Bit for bit the curve the slow way gives, on pictures whose samples repeat
// (8-bit levels: many equal residuals), go above 1 and below the floor, hold
// a NaN and an infinity, under masks or none, with bands from a few samples
// to many thousands, on one processor and on three.
TEST(GrainCurve, IsTheMedianOfTheSortedResiduals) {
  struct Case {
    const char* name;
    int W, H;
    double slope;
    bool masked;
  };
  const Case cases[] = {
      {"small, no mask", 60, 50, 3, false},
      {"small, specks", 60, 50, 3, true},
      {"600x500: bands of thousands", 600, 500, 4, false},
      {"600x500 with specks", 600, 500, 4, true},
      {"2400x1300: spacing 2, bright right half", 2400, 1300, 6, true},
  };
  for (const Case& k : cases) {
    RGB p = grainy(k.W, k.H, {0.02, 0.03, 0.02, 0.04}, 17, k.slope);
    for (float& v : p.Pix) v = std::round(v * 255) / 255;  // 8-bit levels; light above 1 on the right
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 10; ++x) std::fill_n(&p.Pix[(size_t(y) * k.W + x) * 3], 3, 0.0f);  // under the floor
    }
    p.Pix[3 * (size_t(k.H / 2) * k.W + 30)] = std::nanf("");
    p.Pix[3 * (size_t(k.H / 3) * k.W + 40) + 1] = INFINITY;
    std::vector<uint8_t> mask;
    if (k.masked) {
      mask.assign(size_t(k.W) * k.H, 0);
      normalSource z(5);
      for (size_t i = 0; i < mask.size() / 400; ++i) mask[size_t(std::fabs(z.Next()) * 1e6) % mask.size()] = 1;
    }
    const GrainCurve want = sortedCurve(p, mask);
    ASSERT_GT(want.Step, 0) << k.name;
    for (int cpus : {1, 3}) {
      base::ScopedProcessorCount pin(cpus);
      const GrainCurve got = GrainCurveOf(p, mask);
      EXPECT_EQ(got.Lo, want.Lo) << k.name;
      EXPECT_EQ(got.Step, want.Step) << k.name;
      for (int b = 0; b < GrainCurve::kBands; ++b) EXPECT_EQ(got.Sig[b], want.Sig[b]) << k.name << ", band " << b;
    }
  }
}

// The curve's residuals come from approximate logarithms with only the
// samples near each median worked out exactly: bit for bit the slow way's
// curve still where light lies far out of the approximation's reach (above
// 2^60, in windows of their own and scattered), around 1 (logarithms near
// 0), and where one band holds most samples and its neighbours a handful
// each, on one processor and on three.
TEST(GrainCurve, ApproximateResidualsGiveTheExactMedians) {
  RGB p = grainy(900, 700, {0.03, 0.02, 0.025, 0.01}, 23, 2);
  for (int y = 0; y < 700; ++y) {
    for (int x = 0; x < 900; ++x) {
      float* px = &p.Pix[(size_t(y) * 900 + x) * 3];
      if (x < 120) {
        for (int c = 0; c < 3; ++c) px[c] *= 0x1p64f;  // beyond the approximation
      } else if (x < 300) {
        for (int c = 0; c < 3; ++c) px[c] = 1.0f + (px[c] - 0.5f) * 0.001f;  // logarithms near 0
      }
    }
  }
  normalSource z(9);
  for (int i = 0; i < 300; ++i) p.Pix[size_t(std::fabs(z.Next()) * 1e6) % p.Pix.size()] = 0x1p62f;
  const GrainCurve want = sortedCurve(p, {});
  ASSERT_GT(want.Step, 0);
  for (int cpus : {1, 3}) {
    base::ScopedProcessorCount pin(cpus);
    const GrainCurve got = GrainCurveOf(p);
    EXPECT_EQ(got.Lo, want.Lo);
    EXPECT_EQ(got.Step, want.Step);
    for (int b = 0; b < GrainCurve::kBands; ++b) EXPECT_EQ(got.Sig[b], want.Sig[b]) << "band " << b;
  }
}

// The pass shared with healing marks exactly the 32-pixel pieces of rows
// holding an infinity or a NaN (a negative infinity too), on every row,
// whatever the spacing of the measuring positions, and gives the same curve.
TEST(GrainCurve, MarksTheNonFinitePiecesOfEveryRow) {
  struct Case {
    const char* name;
    int W, H;
    std::vector<std::array<int, 2>> at;  // pixels made non-finite, in turn +inf, NaN, -inf
  };
  const Case cases[] = {
      {"clean", 70, 40, {}},
      {"first and last pixel", 70, 40, {{0, 0}, {69, 39}}},
      {"rows between positions, the ragged last piece", 70, 41, {{33, 1}, {64, 37}, {5, 40}}},
      {"spacing 3", 3000, 1500, {{2047, 3}, {2048, 5}, {100, 1499}}},
      {"under 5 rows: no positions", 90, 4, {{40, 2}}},
  };
  for (const Case& k : cases) {
    RGB p = grainy(k.W, k.H, {0.02, 0.03, 0.03, 0.03}, 3);
    const float bad[3] = {INFINITY, std::nanf(""), -INFINITY};
    for (size_t i = 0; i < k.at.size(); ++i) p.Pix[(size_t(k.at[i][1]) * k.W + k.at[i][0]) * 3 + i % 3] = bad[i % 3];
    const int pieces = (k.W + 31) / 32;
    std::vector<uint8_t> want(size_t(k.H) * pieces, 0);
    for (auto [x, y] : k.at) want[size_t(y) * pieces + x / 32] = 1;
    for (int cpus : {1, 3}) {
      base::ScopedProcessorCount pin(cpus);
      std::vector<uint8_t> got(want.size(), 7);
      const GrainCurve c = grainCurveOf(p, {}, got);
      EXPECT_EQ(got, want) << k.name;
      EXPECT_EQ(c, GrainCurveOf(p)) << k.name;
    }
  }
  // Input the curve refuses marks every piece; a list of another length is
  // left alone.
  const RGB p = grainy(40, 30, {0.02, 0.03, 0.03, 0.03}, 3);
  std::vector<uint8_t> marks(60, 0);
  EXPECT_EQ(grainCurveOf(p, std::vector<uint8_t>(5, 0), marks), GrainCurve{});
  EXPECT_EQ(marks, std::vector<uint8_t>(60, 1));
  std::vector<uint8_t> other(59, 0);
  EXPECT_EQ(grainCurveOf(p, {}, other), GrainCurveOf(p));
  EXPECT_EQ(other, std::vector<uint8_t>(59, 0));
}

// placeOf answers what a full sort puts at the place, on short lists and
// long ones (counted by their top bits), in random order, sorted either
// way, with many ties, negative values and zeros of both signs, and with a
// few far values among many close ones, at the first, last and middle
// places and the grain curve's percentiles.
TEST(GrainCurve, PlaceOfIsTheSortedValue) {
  struct Case {
    std::string name;
    size_t n;
    std::function<float(size_t i, normalSource& z)> value;
    bool fewApart = false;  // every 25th value set to 5
  };
  const size_t big = 200000;
  const std::vector<Case> cases = {
      {"short random", 1000, [](size_t, normalSource& z) { return float(z.Next()); }},
      {"mid random", 30000, [](size_t, normalSource& z) { return float(0.02 * std::fabs(z.Next())); }},
      {"long random", big, [](size_t, normalSource& z) { return float(0.02 * std::fabs(z.Next())); }},
      {"ascending", big, [](size_t i, normalSource&) { return float(i) * 0.5f - 7000.0f; }},
      {"descending", big, [&](size_t i, normalSource&) { return float(big - i); }},
      {"ties and zeros", big, [](size_t i, normalSource&) { return i % 3 == 0 ? (i % 2 ? -0.0f : 0.0f) : float(i % 7); }},
      {"a few far values", big, [](size_t, normalSource& z) { return float(1 + 0.1 * z.Next()); }, true},
  };
  for (const Case& c : cases) {
    normalSource z(int64_t(c.n));
    std::vector<float> v(c.n);
    for (size_t i = 0; i < c.n; ++i) v[i] = c.value(i, z);
    for (size_t j = 0; c.fewApart && j < c.n; j += 25) v[j] = 5.0f;
    std::vector<float> sorted = v;
    std::sort(sorted.begin(), sorted.end());
    const std::vector<float> before = v;
    for (size_t k : {size_t{0}, c.n / 100, c.n / 2, (99 * c.n) / 100, c.n - 1}) {
      const float got = placeOf(v, k);
      EXPECT_EQ(got, sorted[k]) << c.name << ", place " << k;
    }
    EXPECT_EQ(v, before) << c.name << ": the list changed";
  }
}

TEST(GrainCurve, BadInputGivesTheZeroCurve) {
  RGB ok = grainy(64, 64, {0.02, 0.03, 0.03, 0.03}, 2);
  ASSERT_GT(GrainCurveOf(ok).Step, 0);
  RGB empty;
  RGB one = grainy(1, 1, {0.02, 0.03, 0.03, 0.03}, 2);
  RGB shortPix = ok;
  shortPix.Pix.resize(100);
  EXPECT_EQ(GrainCurveOf(empty), GrainCurve{});
  EXPECT_EQ(GrainCurveOf(one), GrainCurve{});
  EXPECT_EQ(GrainCurveOf(shortPix), GrainCurve{});
  EXPECT_EQ(GrainCurveOf(ok, std::vector<uint8_t>(7, 0)), GrainCurve{}) << "mask of the wrong length";
  // Non-finite samples are not measured; the rest still is.
  RGB odd = ok;
  odd.Pix[3 * (10 * 64 + 10)] = std::nanf("");
  odd.Pix[3 * (40 * 64 + 40) + 1] = INFINITY;
  odd.Pix[3 * (20 * 64 + 50) + 2] = -INFINITY;
  const GrainCurve c = GrainCurveOf(odd);
  EXPECT_GT(c.Step, 0);
  for (const auto& band : c.Sig) {
    for (float s : band) EXPECT_TRUE(std::isfinite(s));
  }
}

// ---- ReduceGrain ------------------------------------------------------

// refl as described: mirror with the edge repeated until inside.
int64_t mirror(int64_t i, int64_t n) {
  while (i < 0 || i >= n) i = i < 0 ? -i - 1 : 2 * n - 1 - i;
  return i;
}

TEST(ReduceGrain, ReflMirrorsWithTheEdgeRepeated) {
  struct Case {
    int64_t i, n, want;
  };
  const Case cases[] = {{-1, 5, 0}, {-2, 5, 1}, {5, 5, 4}, {6, 5, 3}, {-11, 5, 0}, {17, 5, 2},
                        {-33, 1, 0}, {1000, 1, 0}, {0, 1, 0}, {-32, 2, 0}, {1055, 1000, 944}};
  for (const Case& c : cases) {
    EXPECT_EQ(refl(c.i, c.n), c.want) << c.i << " in " << c.n;
    EXPECT_EQ(refl(c.i, c.n), mirror(c.i, c.n)) << c.i << " in " << c.n;
  }
}

// The network input of the tile at (tx, ty), built the slow way.
std::vector<float> tileInput(const RGB& p, int tx, int ty) {
  const size_t N = size_t(kGrainTile) * kGrainTile;
  std::vector<float> in(3 * N);
  for (int c = 0; c < 3; ++c) {
    double sum = 0;
    for (int y = 0; y < kGrainTile; ++y) {
      for (int x = 0; x < kGrainTile; ++x) {
        const int64_t sx = mirror(tx - 32 + x, p.W), sy = mirror(ty - 32 + y, p.H);
        const float v = p.Pix[(size_t(sy) * p.W + size_t(sx)) * 3 + c];
        const auto l = float(std::log2(std::max(double(v), 1e-4)));
        in[c * N + size_t(y) * kGrainTile + x] = l;
        sum += l;
      }
    }
    const auto mean = float(sum / double(N));
    for (size_t i = 0; i < N; ++i) in[c * N + i] -= mean;
  }
  return in;
}

float reduced(float v, double s, float g) {
  const float e = -float(s) * g;
  return float(std::max(double(v), 1e-4) * std::pow(2.0, double(e)));
}

// A model answering its input: G is the tile input at the pixel's place,
// so every sample must come out as max(v, 1e-4) * 2^(-s*G) exactly.
TEST(ReduceGrain, ScriptedAnswerIsAppliedExactly) {
  const RGB src = grainy(1000, 970, {0.1, 0.2, 0.15, 0.3}, 4, 1.5);
  for (double strength : {1.0, 0.4}) {
    RGB p = src;
    ScriptedModel model;
    ASSERT_TRUE(reduceGrainWith(p, strength, [&] { return &model; }));
    EXPECT_EQ(model.CallCount(), 4);
    std::map<std::pair<int, int>, std::vector<float>> inputs;
    for (int ty : {0, 960}) {
      for (int tx : {0, 960}) inputs[{tx, ty}] = tileInput(src, tx, ty);
    }
    for (const auto& call : model.Calls()) {
      EXPECT_EQ(call.w, 1024);
      EXPECT_EQ(call.h, 1024);
      bool known = false;
      for (const auto& [origin, in] : inputs) known = known || sameBits(call.input, in);
      EXPECT_TRUE(known) << "call " << call.index << " is not the input of any tile";
    }
    size_t bad = 0;
    for (int y = 0; y < src.H; ++y) {
      for (int x = 0; x < src.W; ++x) {
        const int tx = x / 960 * 960, ty = y / 960 * 960;
        const auto& in = inputs[{tx, ty}];
        for (int c = 0; c < 3; ++c) {
          const float g = in[c * 1048576 + size_t(y - ty + 32) * 1024 + (x - tx + 32)];
          const size_t i = (size_t(y) * src.W + x) * 3 + c;
          bad += p.Pix[i] != reduced(src.Pix[i], strength, g);
        }
      }
    }
    EXPECT_EQ(bad, 0u) << "strength " << strength;
    EXPECT_TRUE(p.IR.empty());
  }
}

// A model that answers its tile's origin everywhere shows which tile wrote
// each pixel: the one whose core holds it, exactly once.
TEST(ReduceGrain, EveryPixelIsWrittenByItsOwnTile) {
  const RGB src = grainy(2000, 1000, {0.1, 0.1, 0.1, 0.1}, 8);
  std::map<std::pair<int, int>, std::vector<float>> inputs;
  for (int ty : {0, 960}) {
    for (int tx : {0, 960, 1920}) inputs[{tx, ty}] = tileInput(src, tx, ty);
  }
  ScriptedModel model(
      [&](std::span<const float> in, int w, int h, int) {
        for (const auto& [origin, want] : inputs) {
          if (std::memcmp(in.data(), want.data(), want.size() * sizeof(float)) != 0) continue;
          std::vector<float> out(size_t(3) * w * h, 0.5f);
          std::fill_n(out.begin(), size_t(w) * h, float(origin.first / 960 + 1));
          std::fill_n(out.begin() + std::ptrdiff_t(w) * h, size_t(w) * h, float(origin.second / 960 + 1));
          return out;
        }
        return std::vector<float>(size_t(3) * w * h, 100.0f);  // an unknown tile
      },
      {}, false);
  RGB p = src;
  p.IR.assign(size_t(src.W) * src.H, 0.25f);
  ASSERT_TRUE(reduceGrainWith(p, 1, [&] { return &model; }));
  EXPECT_EQ(model.CallCount(), 6);
  size_t bad = 0;
  for (int y = 0; y < src.H; ++y) {
    for (int x = 0; x < src.W; ++x) {
      const float gs[3] = {float(x / 960 + 1), float(y / 960 + 1), 0.5f};
      for (int c = 0; c < 3; ++c) {
        const size_t i = (size_t(y) * src.W + x) * 3 + c;
        bad += p.Pix[i] != reduced(src.Pix[i], 1, gs[c]);
      }
    }
  }
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(p.IR, Samples(size_t(src.W) * src.H, 0.25f)) << "IR is left as it is";
}

TEST(ReduceGrain, AFailedInferenceLeavesThePictureAlone) {
  const RGB src = grainy(2000, 1000, {0.1, 0.1, 0.1, 0.1}, 12);
  RGB p = src;
  FailingModel model(3, nullptr, {});
  EXPECT_FALSE(reduceGrainWith(p, 0.7, [&] { return &model; }));
  EXPECT_EQ(model.CallCount(), 3) << "no tile is inferred after the failure";
  EXPECT_TRUE(sameBits(p.Pix, src.Pix));
}

TEST(ReduceGrain, StrengthAndLoading) {
  const RGB src = grainy(50, 40, {0.1, 0.1, 0.1, 0.1}, 13);
  struct Case {
    const char* name;
    double strength;
    bool loads;  // the loader succeeds
    bool want;
    bool touched;
  };
  const Case cases[] = {
      {"strength 0 answers true untouched", 0, true, true, false},
      {"negative strength", -2, true, true, false},
      {"NaN strength counts as none", std::nan(""), true, true, false},
      {"no network", 0.5, false, false, false},
      {"no network, strength 0", 0, false, true, false},
      {"strength 0.5", 0.5, true, true, true},
  };
  for (const Case& k : cases) {
    RGB p = src;
    ScriptedModel model;
    int loads = 0;
    const bool got = reduceGrainWith(p, k.strength, [&]() -> Model* {
      ++loads;
      if (!k.loads) throw base::Error("nn: no built-in model grain");
      return &model;
    });
    EXPECT_EQ(got, k.want) << k.name;
    EXPECT_EQ(!sameBits(p.Pix, src.Pix), k.touched) << k.name;
    if (!(k.strength > 0)) {
      EXPECT_EQ(loads, 0) << k.name << ": nothing may be loaded";
    }
  }
  // Strength above 1 acts as 1.
  RGB a = src, b = src;
  ScriptedModel m1, m2;
  ASSERT_TRUE(reduceGrainWith(a, 3, [&] { return &m1; }));
  ASSERT_TRUE(reduceGrainWith(b, 1, [&] { return &m2; }));
  EXPECT_TRUE(sameBits(a.Pix, b.Pix));
}

TEST(ReduceGrain, BadPicturesNeverCrash) {
  ScriptedModel model;
  auto load = [&] { return &model; };
  RGB empty;
  EXPECT_TRUE(reduceGrainWith(empty, 1, load));
  RGB one = grainy(1, 1, {0.1, 0.1, 0.1, 0.1}, 1);
  one.Pix = {0.5f, 0.00001f, 2.0f};
  ASSERT_TRUE(reduceGrainWith(one, 1, load)) << "a 1-pixel picture mirrors without looping";
  // Every sample of the tile is the same, so G is 0 and only the floor acts.
  EXPECT_EQ(one.Pix, (Samples{0.5f, float(1e-4), 2.0f}));
  RGB shortPix = grainy(10, 10, {0.1, 0.1, 0.1, 0.1}, 1);
  shortPix.Pix.pop_back();
  const auto before = shortPix.Pix;
  EXPECT_FALSE(reduceGrainWith(shortPix, 1, load));
  EXPECT_TRUE(sameBits(shortPix.Pix, before));
  RGB odd = grainy(40, 30, {0.1, 0.1, 0.1, 0.1}, 1);
  odd.Pix[5] = std::nanf("");
  odd.Pix[17] = INFINITY;
  EXPECT_TRUE(reduceGrainWith(odd, 1, load));
  // A network answering too little counts as a failed inference.
  ScriptedModel shortAnswer([](std::span<const float>, int, int, int) { return std::vector<float>(5); });
  RGB p = grainy(40, 30, {0.1, 0.1, 0.1, 0.1}, 1);
  const auto src = p.Pix;
  EXPECT_FALSE(reduceGrainWith(p, 1, [&] { return &shortAnswer; }));
  EXPECT_TRUE(sameBits(p.Pix, src));
}

// The process's own grain net, none being named in the environment: with
// no grain file in this build both answer false and the picture is left
// alone; with one, the grain is reduced.
TEST(ReduceGrain, TheBuiltInNetwork) {
  ::unsetenv("KV_GRAIN_MODEL");
  const bool builtIn = nn::testing::builtIn("grain");
  EXPECT_EQ(GrainAIAvailable(), builtIn);
  RGB p = grainy(30, 20, {0.1, 0.1, 0.1, 0.1}, 6);
  const auto src = p.Pix;
  EXPECT_EQ(ReduceGrain(p, 0.5), builtIn);
  EXPECT_EQ(!sameBits(p.Pix, src), builtIn);
  p.Pix = src;
  EXPECT_TRUE(ReduceGrain(p, 0));
  EXPECT_TRUE(sameBits(p.Pix, src));
}

}  // namespace
}  // namespace pelorin::imgproc

// The first half of a shipped model file (CMakeLists.txt), built in as the
// real files are.
PELORIN_NN_EMBED(truncated_model, PELORIN_TRUNCATED_MODEL)

namespace pelorin::imgproc {
namespace {

// A damaged model file is refused by the loader, which keeps its error, and
// the grain reduction then leaves the picture as it was.
TEST(ReduceGrain, ATruncatedModelFileLeavesThePictureAlone) {
  const auto bytes = PELORIN_NN_EMBEDDED(truncated_model);
  EXPECT_EQ(pelorin::testutil::errorText([&] { nn::Load(bytes); }), "nn: truncated weights");
  pelorin::testutil::TempDir dir;
  pelorin::testutil::writeFile(dir / "grain.kvnn", std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  ::setenv("KV_TRUNCATED_GRAIN", (dir / "grain.kvnn").c_str(), 1);
  const nn::loaded l = nn::loadModel("KV_TRUNCATED_GRAIN", "grain");
  ::unsetenv("KV_TRUNCATED_GRAIN");
  ASSERT_TRUE(l.err.has_value());
  EXPECT_EQ(std::string(l.err->what()), "nn: truncated weights");
  EXPECT_EQ(l.model, nullptr);
  RGB p = grainy(60, 40, {0.1, 0.1, 0.1, 0.1}, 8);
  const auto src = p.Pix;
  int loads = 0;
  EXPECT_FALSE(reduceGrainWith(p, 1, [&]() -> Model* {
    ++loads;
    throw *l.err;
  }));
  EXPECT_EQ(loads, 1);
  EXPECT_TRUE(sameBits(p.Pix, src));
}

}  // namespace
}  // namespace pelorin::imgproc
