// The density plane and its percentile statistics: the flag and density
// rules on single pixels, the censoring choice, and random planes with NaN,
// clipping and zero bases against an independent numpy computation
// (testdata/neg/levels_oracle.py, run under /usr/bin/python3).
#include "neg/densstats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "neg/levels_testing.h"

namespace pelorin::neg {
namespace {

using testing_::kInf;
using testing_::kNaN;
using testing_::Oracle;
using testing_::picture;
using testing_::randomPix;

// One pixel at a time: flag byte and densities.
TEST(DensPlane, PixelRules) {
  struct Case {
    const char* name;
    std::array<float, 3> v;
    std::array<float, 3> base;
    uint8_t flags;
    std::array<double, 3> dens;  // NaN: expect NaN
  };
  const double nan = std::nan("");
  const Case cases[] = {
      {"all in range at the base", {0.5f, 0.4f, 0.3f}, {0.5f, 0.4f, 0.3f}, 15, {0, 0, 0}},
      {"blue NaN spoils the pixel", {0.5f, 0.4f, kNaN}, {1, 1, 1}, 0, {nan, nan, nan}},
      {"red infinite spoils the pixel", {kInf, 0.4f, 0.3f}, {1, 1, 1}, 0, {nan, nan, nan}},
      {"green -inf spoils the pixel", {0.5f, -kInf, 0.3f}, {1, 1, 1}, 0, {nan, nan, nan}},
      {"0.0025 is in range",
       {0.0025f, 0.5f, 0.5f},
       {1, 1, 1},
       15,
       {-std::log10(double(0.0025f)), -std::log10(0.5), -std::log10(0.5)}},
      {"just below 0.0025 is censored",
       {std::nextafter(0.0025f, 0.f), 0.5f, 0.5f},
       {1, 1, 1},
       14,
       {-std::log10(double(std::nextafter(0.0025f, 0.f))), -std::log10(0.5), -std::log10(0.5)}},
      {"0.98 is censored",
       {0.5f, 0.98f, 0.5f},
       {1, 1, 1},
       13,
       {-std::log10(0.5), -std::log10(double(0.98f)), -std::log10(0.5)}},
      {"just below 0.98 is in range",
       {0.5f, 0.5f, std::nextafter(0.98f, 0.f)},
       {1, 1, 1},
       15,
       {-std::log10(0.5), -std::log10(0.5), -std::log10(double(std::nextafter(0.98f, 0.f)))}},
      {"negative light is censored at density 5",
       {-0.2f, 0.5f, 0.5f},
       {1, 1, 1},
       14,
       {5, -std::log10(0.5), -std::log10(0.5)}},
      {"zero light is censored at density 5", {0.f, 0.f, 0.f}, {1, 1, 1}, 8, {5, 5, 5}},
      {"bright light over the base is negative", {2.f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}, 14, {-std::log10(4.0), 0, 0}},
      {"a zero base counts as 1e-6",
       {0.5f, 0.5f, 0.5f},
       {0, 1, 1},
       15,
       {-std::log10(0.5 / 1e-6), -std::log10(0.5), -std::log10(0.5)}},
      {"a negative base counts as 1e-6",
       {0.5f, 0.5f, 0.5f},
       {1, -3, 1},
       15,
       {-std::log10(0.5), -std::log10(0.5 / 1e-6), -std::log10(0.5)}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const densPlane p = newDensPlane(*picture(1, 1, {tc.v[0], tc.v[1], tc.v[2]}), tc.base);
    ASSERT_EQ(p.W, 1);
    ASSERT_EQ(p.H, 1);
    ASSERT_EQ(p.V.size(), 1u);
    EXPECT_EQ(int(p.V[0]), int(tc.flags));
    for (int c = 0; c < 3; ++c) {
      if (std::isnan(tc.dens[c])) {
        EXPECT_TRUE(std::isnan(p.D[0][c])) << c;
      } else {
        EXPECT_DOUBLE_EQ(p.D[0][c], tc.dens[c]) << c;
      }
    }
  }
  // The zero-base case of the edge list: about -5.7.
  EXPECT_NEAR(newDensPlane(*picture(1, 1, {0.5f, 0.5f, 0.5f}), {0, 0, 0}).D[0][1], -5.69897, 1e-5);
}

// A pixel in range in red but censored in green is not usable in red, yet
// counts as uncensored red for the percentiles and the censored share.
TEST(DensPlane, UsableNeedsGreen) {
  // Pixel 0: red in range, green clipped. Pixel 1: all in range. Pixel 2:
  // invalid. Pixel 3: blue censored.
  const auto pic = picture(4, 1, {0.5f, 0.99f, 0.5f, 0.2f, 0.2f, 0.2f, kNaN, 0.5f, 0.5f, 0.3f, 0.3f, 0.001f});
  const densPlane p = newDensPlane(*pic, {1, 1, 1});
  EXPECT_FALSE(p.usable(0, 0));
  EXPECT_FALSE(p.usable(0, 1));
  EXPECT_TRUE(p.usable(1, 0));
  EXPECT_TRUE(p.usable(1, 2));
  EXPECT_FALSE(p.usable(2, 1));
  EXPECT_TRUE(p.usable(3, 0));
  EXPECT_FALSE(p.usable(3, 2));

  const densSet present = p.presentSet();
  EXPECT_EQ(present.I, (std::vector<size_t>{0, 1, 3}));
  ASSERT_EQ(present.D.size(), 3u);
  EXPECT_EQ(present.D[2], p.D[3]);
  EXPECT_EQ(p.fitSet(0).I, (std::vector<size_t>{1, 3}));
  EXPECT_EQ(p.fitSet(1).I, (std::vector<size_t>{1, 3}));
  EXPECT_EQ(p.fitSet(2).I, (std::vector<size_t>{1}));
  EXPECT_EQ(p.fitSet(2).D[0], p.D[1]);

  // Red: all three valid values are uncensored, so red's share is 0; green
  // and blue have one censored value each out of three.
  EXPECT_DOUBLE_EQ(p.maxCensoredFrac(), 1.0 / 3);
  // Red uses all three valid values (pixel 0's included): lowest and highest
  // at 0.0 and 1.0.
  const LevelsResult lv = p.censoredPercentiles(0, 1);
  EXPECT_EQ(lv.low[0], static_cast<float>(-std::log10(0.5)));
  EXPECT_EQ(lv.high[0], static_cast<float>(-std::log10(double(0.2f))));
}

// The censoring choice: with 10 valid values, 5 uncensored are enough (5 >=
// 10/2) and 4 are not.
TEST(DensPlane, CensoredChoice) {
  for (int uncensored : {4, 5, 6}) {
    SCOPED_TRACE(uncensored);
    std::vector<float> pix;
    // Uncensored greens 0.5, 0.45, ...; censored greens are clipped at 0.99
    // and above, so they are the least dense values.
    for (int i = 0; i < 10; ++i) {
      const float g = i < uncensored ? 0.5f - 0.05f * i : 0.99f + 0.001f * i;
      pix.insert(pix.end(), {0.5f, g, 0.5f});
    }
    pix.insert(pix.end(), {kNaN, kNaN, kNaN});  // an invalid pixel counts nowhere
    const densPlane p = newDensPlane(*picture(11, 1, pix), {1, 1, 1});
    const LevelsResult lv = p.censoredPercentiles(0, 1);
    const float densest = static_cast<float>(-std::log10(double(0.5f - 0.05f * (uncensored - 1))));
    EXPECT_EQ(lv.high[1], densest);
    if (uncensored >= 5) {
      EXPECT_EQ(lv.low[1], static_cast<float>(-std::log10(0.5)));
    } else {
      EXPECT_EQ(lv.low[1], static_cast<float>(-std::log10(double(0.99f + 0.001f * 9))));
    }
    EXPECT_DOUBLE_EQ(p.maxCensoredFrac(), (10 - uncensored) / 10.0);
  }
}

TEST(DensPlane, NothingValid) {
  const densPlane p = newDensPlane(*picture(2, 1, {kNaN, 0.5f, 0.5f, 0.5f, kInf, 0.5f}), {1, 1, 1});
  EXPECT_EQ(p.maxCensoredFrac(), 0);
  const LevelsResult lv = p.censoredPercentiles(0.002, 0.998);
  EXPECT_EQ(lv.low, (std::array<float, 3>{0, 0, 0}));
  EXPECT_EQ(lv.high, (std::array<float, 3>{0, 0, 0}));
  EXPECT_TRUE(p.presentSet().D.empty());

  const densPlane empty = newDensPlane(*imgproc::NewRGB(0, 0), {1, 1, 1});
  EXPECT_EQ(empty.maxCensoredFrac(), 0);
  EXPECT_TRUE(empty.D.empty());

  const LevelsResult none = densityPercentiles({}, 0.002, 0.998);
  EXPECT_EQ(none.low, (std::array<float, 3>{0, 0, 0}));
  EXPECT_EQ(none.high, (std::array<float, 3>{0, 0, 0}));
}

// The index rule: trunc((n - 1) * q), so 0.998 of 1000 values is index 997.
TEST(Percentiles, IndexRule) {
  struct Case {
    size_t n;
    double q;
    size_t want;
  };
  const Case cases[] = {
      {1000, 0.998, 997}, {1000, 0.002, 1}, {1, 0.998, 0},  {2, 0.998, 0},  {501, 0.998, 499},      {1001, 0.998, 998},
      {10, 0.05, 0},      {100, 0.95, 94},  {100, 1.5, 99}, {100, -0.5, 0}, {100, std::nan(""), 0},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(percentileIndex(tc.n, tc.q), tc.want) << tc.n << " " << tc.q;
  }
  std::vector<Dens3> pts;
  for (int i = 999; i >= 0; --i) pts.push_back({double(i), double(2 * i), 0.1 * i});
  const LevelsResult lv = densityPercentiles(pts, 0.002, 0.998);
  EXPECT_EQ(lv.low, (std::array<float, 3>{1, 2, 0.1f}));
  EXPECT_EQ(lv.high, (std::array<float, 3>{997, 1994, static_cast<float>(0.1 * 997)}));
}

// Densities are narrowed to float only after the choice, and NaN (from a NaN
// base) orders first instead of upsetting the sort.
TEST(Percentiles, NaNOrdersFirst) {
  std::vector<Dens3> pts = {{std::nan(""), 1, 1}, {3, 2, 2}, {2, 3, 3}, {std::nan(""), 4, 4}, {1, 5, 5}};
  const LevelsResult lv = densityPercentiles(pts, 0, 1);
  EXPECT_TRUE(std::isnan(lv.low[0]));
  EXPECT_EQ(lv.high[0], 3);
  const densPlane p = newDensPlane(*picture(2, 1, {0.5f, 0.5f, 0.5f, 0.2f, 0.2f, 0.2f}), {kNaN, 1, 1});
  const LevelsResult c = p.censoredPercentiles(0.002, 0.998);
  EXPECT_TRUE(std::isnan(c.low[0]));
  EXPECT_EQ(c.low[1], static_cast<float>(-std::log10(0.5)));
}

TEST(DensPlane, AgainstNumpy) {
  if (!Oracle::available()) GTEST_SKIP() << "numpy is not installed for /usr/bin/python3";
  struct Case {
    int w, h;
    std::array<float, 3> base;
    double odd;
  };
  const Case cases[] = {
      {37, 23, {0.62f, 0.41f, 0.23f}, 0.05}, {64, 48, {1, 1, 1}, 0.3},          {50, 40, {0, 0.5f, -1}, 0.1},
      {1, 1, {0.5f, 0.5f, 0.5f}, 0},         {100, 1, {0.8f, 0.8f, 0.8f}, 0.6}, {120, 90, {0.3f, 0.3f, 0.3f}, 0.02},
      {9, 9, {0.5f, 0.5f, 0.5f}, 1.0},
  };
  std::mt19937 rng(15);
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.w << "x" << tc.h << " odd " << tc.odd);
    Oracle o;
    const size_t n = size_t(tc.w) * size_t(tc.h);
    const auto pic = picture(tc.w, tc.h, randomPix(rng, n, tc.odd));
    o.put("size.i64", std::vector<int64_t>{tc.w, tc.h});
    o.put("pix.f32", pic->Pix);
    o.put("base.f32", std::vector<float>(tc.base.begin(), tc.base.end()));
    const densPlane p = newDensPlane(*pic, tc.base);
    // Percentiles are picked from the same densities, so they must agree
    // exactly; the plane's densities go to numpy for that, as log10 may
    // differ in the last bit between libraries.
    o.put("ours.f64", std::vector<double>(p.D.front().data(), p.D.front().data() + 3 * n));
    o.run("plane");

    const auto flags = o.get<uint8_t>("flags.u8");
    const auto dens = o.get<double>("dens.f64");
    ASSERT_EQ(flags.size(), n);
    ASSERT_EQ(dens.size(), 3 * n);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(int(p.V[i]), int(flags[i])) << i;
      for (int c = 0; c < 3; ++c) {
        const double want = dens[3 * i + c];
        if (std::isnan(want)) {
          ASSERT_TRUE(std::isnan(p.D[i][c])) << i;
        } else {
          ASSERT_NEAR(p.D[i][c], want, 1e-13 * std::max(1.0, std::abs(want))) << i << " " << c;
        }
      }
    }
    for (int c = 0; c < 3; ++c) {
      const auto fit = o.get<int64_t>("fit" + std::to_string(c) + ".i64");
      EXPECT_EQ(p.fitSet(c).I, std::vector<size_t>(fit.begin(), fit.end())) << c;
    }
    const auto stats = o.get<float>("stats.f32");
    ASSERT_EQ(stats.size(), 12u);
    const LevelsResult cens = p.censoredPercentiles(0.002, 0.998);
    const LevelsResult pres = densityPercentiles(p.presentSet().D, 0.002, 0.998);
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(cens.low[c], stats[c]) << c;
      EXPECT_EQ(cens.high[c], stats[3 + c]) << c;
      EXPECT_EQ(pres.low[c], stats[6 + c]) << c;
      EXPECT_EQ(pres.high[c], stats[9 + c]) << c;
    }
    EXPECT_DOUBLE_EQ(p.maxCensoredFrac(), o.get<double>("frac.f64").at(0));
  }
}

}  // namespace
}  // namespace pelorin::neg
