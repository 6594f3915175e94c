// Density levels: the neutral-axis fit on synthetic negatives of known
// slopes, the "ai" comparison with injected network answers, the fallbacks,
// the crop guard of Levels, bad pictures, and the modal-ratio histogram and
// out-of-range share against numpy (testdata/neg/levels_oracle.py).
#include "neg/levels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/cpu.h"
#include "base/error.h"
#include "imgproc/testing/models.h"
#include "neg/levels_testing.h"

namespace pelorin::neg {
namespace {

using testing_::kInf;
using testing_::greenAt;
using testing_::kNaN;
using testing_::Negative;
using testing_::Oracle;
using testing_::picture;
using testing_::randomPix;

using Base = std::array<float, 3>;

bool same(const LevelsResult& a, const LevelsResult& b) {
  return std::memcmp(a.low.data(), b.low.data(), sizeof a.low) == 0 &&
         std::memcmp(a.high.data(), b.high.data(), sizeof a.high) == 0;
}

std::string show(const LevelsResult& lv) {
  std::string s = "low";
  for (float v : lv.low) s += " " + std::to_string(v);
  s += " high";
  for (float v : lv.high) s += " " + std::to_string(v);
  return s;
}

// The slope of channel c against green that levels encode (both are s times
// green's percentiles, widened by 0.01).
double slopeOf(const LevelsResult& lv, int c) { return (lv.high[c] - 0.01f) / (lv.high[1] - 0.01f); }

TEST(AxisLevels, AnchorFindsKnownSlopes) {
  struct Case {
    const char* name;
    Base base;
    double sR, sB;
    uint32_t seed;
  };
  const Case cases[] = {
      {"orange mask", {0.7f, 0.45f, 0.25f}, 0.85, 1.25, 1},
      {"orange mask, other noise", {0.62f, 0.4f, 0.21f}, 0.85, 1.25, 2},
      {"unknown base", {1, 1, 1}, 0.85, 1.25, 3},
      {"steep red, flat blue", {0.7f, 0.45f, 0.25f}, 1.6, 0.7, 4},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Negative neg;
    neg.base = tc.base;
    neg.sR = tc.sR;
    neg.sB = tc.sB;
    neg.seed = tc.seed;
    const auto pic = neg.make();
    const LevelsResult lv = axisLevels(*pic, "anchor", "portra400", "", tc.base);
    EXPECT_NEAR(slopeOf(lv, 0), tc.sR, 0.01) << show(lv);
    EXPECT_NEAR(slopeOf(lv, 2), tc.sB, 0.01) << show(lv);
    // Green's levels are its own 0.2 % and 99.8 % percentiles, widened.
    EXPECT_EQ(lv.low[1], static_cast<float>(greenAt(*pic, tc.base, 0.002)) - 0.01f);
    EXPECT_EQ(lv.high[1], static_cast<float>(greenAt(*pic, tc.base, 0.998)) + 0.01f);
    // Red and blue sit on the axis at green's percentiles.
    EXPECT_NEAR(lv.low[0] + 0.01f, slopeOf(lv, 0) * (lv.low[1] + 0.01f), 1e-3);
    // Stock and camera are not used.
    EXPECT_TRUE(same(lv, axisLevels(*pic, "anchor", "", "Nikon D850", tc.base)));
  }
}

// Without a white-balance network (none built in, KV_WB_MODEL unset) "ai"
// is "anchor" bit for bit, through the default and through aiNeutral.
TEST(AxisLevels, NoNetworkGivesAnchor) {
  ::unsetenv("KV_WB_MODEL");
  try {
    imgproc::WB();
    GTEST_SKIP() << "a white-balance network is built in";
  } catch (const base::Error&) {
  }
  for (uint32_t seed : {5u, 6u, 7u}) {
    Negative neg;
    neg.seed = seed;
    neg.noise = 0.005 * seed;
    const auto pic = neg.make();
    const LevelsResult anchor = axisLevels(*pic, "anchor", "", "", neg.base);
    EXPECT_TRUE(same(axisLevels(*pic, "ai", "", "", neg.base), anchor)) << seed;
    EXPECT_TRUE(same(axisLevels(*pic, "ai", "", "", neg.base, aiNeutral), anchor)) << seed;
    const NeutralAxis na = aiNeutral(*pic, neg.base);
    EXPECT_FALSE(na.Ok);
    EXPECT_EQ(na.Slopes, (std::array<double, 3>{0, 0, 0}));
    EXPECT_EQ(na.Offsets, (std::array<double, 3>{0, 0, 0}));
  }
}

// A white-balance double answering five planes from plane(k, j), the value
// of plane k at pixel j.
std::unique_ptr<imgproc::testing::ScriptedModel> wbNet(std::function<float(int, size_t)> plane, int cout = 5) {
  imgproc::testing::ModelShape shape;
  shape.name = "wb";
  shape.cout = cout;
  return std::make_unique<imgproc::testing::ScriptedModel>(
      [plane, cout](std::span<const float>, int w, int h, int) {
        const size_t n = size_t(w) * size_t(h);
        std::vector<float> out(size_t(cout) * n);
        for (int k = 0; k < cout; ++k) {
          for (size_t j = 0; j < n; ++j) out[size_t(k) * n + j] = plane(k, j);
        }
        return out;
      },
      shape);
}

// The pooled line: softmax weights of plane 4, the slopes' logarithms
// turned back, the plausible range of the slopes, and failures as zeros.
TEST(AiNeutral, Pooling) {
  constexpr size_t kHalf = size_t(kWBSize) * kWBSize / 2;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const double kE2 = std::exp(2.0) / (1 + std::exp(2.0));
  struct Case {
    std::string name;
    std::function<float(int, size_t)> plane;
    std::array<double, 3> slopes, offsets;
    bool ok;
  };
  const std::vector<Case> cases = {
      // Equal logits: plain means; plane k holds k/10 on the first half of
      // the pixels and k/10 + 0.2 on the other.
      {"equal logits", [](int k, size_t j) { return k == 4 ? 7.0f : float(k) / 10 + (j < kHalf ? 0.0f : 0.2f); },
       {std::exp(0.1), 1, std::exp(0.3)}, {0.2, 0, 0.4}, true},
      // Logits 2 apart, far beyond exp's range: weights 1 and e^2.
      {"weights", [](int k, size_t j) {
         if (k == 4) return j < kHalf ? 800.0f : 802.0f;
         return j < kHalf ? 0.0f : 0.4f;
       },
       {std::exp(0.4 * kE2), 1, std::exp(0.4 * kE2)}, {0.4 * kE2, 0, 0.4 * kE2}, true},
      {"red slope 5", [](int k, size_t) { return k == 0 ? float(std::log(5.0)) : 0.0f; }, {5, 1, 1}, {0, 0, 0}, false},
      {"blue slope 0.14", [](int k, size_t) { return k == 2 ? float(std::log(0.14)) : 0.0f; }, {1, 1, 0.14}, {0, 0, 0},
       false},
      {"slopes 0.16 and 3.9",
       [](int k, size_t) { return k == 0 ? float(std::log(0.16)) : k == 2 ? float(std::log(3.9)) : 0.0f; },
       {0.16, 1, 3.9}, {0, 0, 0}, true},
      {"NaN offset", [nan](int k, size_t j) { return k == 3 && j == 5 ? nan : 0.0f; }, {1, 1, 1}, {0, 0, nan}, false},
      // An infinite offset would give infinite levels.
      {"infinite offset", [inf](int k, size_t j) { return k == 1 && j == 5 ? inf : 0.0f; }, {1, 1, 1}, {inf, 0, 0},
       false},
      // Constant planes p0..p4: slopes e^p0, e^p2, offsets p1, p3.
      {"constant planes", [](int k, size_t) { return std::array<float, 5>{-0.2f, 0.05f, 0.3f, -0.1f, 1.5f}[k]; },
       {std::exp(double(-0.2f)), 1, std::exp(double(0.3f))}, {double(0.05f), 0, double(-0.1f)}, true},
  };
  const auto pic = Negative{}.make();
  for (const Case& c : cases) {
    auto net = wbNet(c.plane);
    const NeutralAxis na = aiNeutralWith(*pic, Negative{}.base, [&] { return net.get(); });
    EXPECT_EQ(na.Ok, c.ok) << c.name;
    for (int ch = 0; ch < 3; ++ch) {
      EXPECT_NEAR(na.Slopes[ch], c.slopes[ch], 1e-6 * c.slopes[ch]) << c.name << " slope " << ch;
      if (!std::isfinite(c.offsets[ch])) {
        EXPECT_EQ(std::isnan(na.Offsets[ch]), std::isnan(c.offsets[ch])) << c.name;
        EXPECT_EQ(std::isinf(na.Offsets[ch]), std::isinf(c.offsets[ch])) << c.name;
      } else {
        EXPECT_NEAR(na.Offsets[ch], c.offsets[ch], 1e-6) << c.name << " offset " << ch;
      }
    }
    ASSERT_EQ(net->CallCount(), 1) << c.name;
    EXPECT_EQ(net->Calls()[0].w, kWBSize);
    EXPECT_EQ(net->Calls()[0].h, kWBSize);
  }
}

TEST(AiNeutral, FailuresGiveZeros) {
  const auto pic = Negative{}.make();
  const auto one = [](int, size_t) { return 1.0f; };
  auto short4 = wbNet(one, 4);
  auto failing = std::make_unique<imgproc::testing::FailingModel>(1);
  const std::vector<std::pair<std::string, std::function<imgproc::Model*()>>> loads = {
      {"load error", []() -> imgproc::Model* { throw base::Error("nn: no wb model"); }},
      {"no model", []() -> imgproc::Model* { return nullptr; }},
      {"four planes", [&] { return short4.get(); }},
      {"inference error", [&] { return failing.get(); }},
  };
  for (const auto& [name, load] : loads) {
    const NeutralAxis na = aiNeutralWith(*pic, Negative{}.base, load);
    EXPECT_FALSE(na.Ok) << name;
    EXPECT_EQ(na.Slopes, (std::array<double, 3>{0, 0, 0})) << name;
    EXPECT_EQ(na.Offsets, (std::array<double, 3>{0, 0, 0})) << name;
  }
}

// The network sees wbInput of the picture: any aspect ratio squeezed to
// 128 x 128, a film base of 0 taken as 0.000001.
TEST(AiNeutral, InputIsTheSqueezedDensity) {
  auto pic = imgproc::NewRGB(300, 40);
  for (size_t i = 0; i < pic->Pix.size(); ++i) pic->Pix[i] = 0.02f + 0.5f * float(i % 97) / 97;
  const Base base{0, 0.5f, 0.25f};
  auto net = wbNet([](int, size_t) { return 0.0f; });
  aiNeutralWith(*pic, base, [&] { return net.get(); });
  const std::vector<imgproc::testing::ModelCall> calls = net->Calls();
  ASSERT_EQ(calls.size(), 1u);
  const std::vector<float>& in = calls[0].input;
  EXPECT_EQ(in, wbInput(*pic, base));
  const auto small = pic->Resize(kWBSize, kWBSize);
  constexpr size_t kPlane = size_t(kWBSize) * kWBSize;
  for (size_t i : {size_t(0), size_t(5000), kPlane - 1}) {
    EXPECT_EQ(in[i], float(-std::log10(std::max(double(small->Pix[3 * i]) / 1e-6, 1e-5)))) << i;
    EXPECT_EQ(in[2 * kPlane + i], float(-std::log10(std::max(double(small->Pix[3 * i + 2]) / 0.25f, 1e-5)))) << i;
  }
}

// Injected network answers on both sides of the 0.04 rule: the network's
// line is kept unless it leaves more than 4 per cent more of the points
// outside the levels than the anchor fit, in red or in blue.
TEST(AxisLevels, AiComparison) {
  Negative neg;
  neg.seed = 11;
  neg.offAxis = 0;
  const auto pic = neg.make();
  const LevelsResult A = axisLevels(*pic, "anchor", "", "", neg.base);
  const std::vector<Dens3> V = newDensPlane(*pic, neg.base).presentSet().D;
  const double loG = greenAt(*pic, neg.base, 0.002), hiG = greenAt(*pic, neg.base, 0.998);

  int keptN = 0, keptA = 0, keptWorseN = 0;
  for (int step = -30; step <= 30; ++step) {
    const double offR = 0.01 * step;
    const double sB = step % 2 ? 1.25 : 1.2;
    int calls = 0;
    const NeutralFunc fake = [&](const imgproc::RGB& p, const Base& b) {
      ++calls;
      EXPECT_EQ(&p, pic.get());
      EXPECT_EQ(b, neg.base);
      return NeutralAxis{{0.85, 1, sB}, {offR, 0, 0.0}, true};
    };
    const LevelsResult got = axisLevels(*pic, "ai", "", "", neg.base, fake);
    EXPECT_EQ(calls, 1) << "the anchor pass does not ask the network";

    LevelsResult N;
    N.low[1] = static_cast<float>(loG) - 0.01f;
    N.high[1] = static_cast<float>(hiG) + 0.01f;
    N.low[0] = static_cast<float>(0.85 * loG + offR) - 0.01f;
    N.high[0] = static_cast<float>(0.85 * hiG + offR) + 0.01f;
    N.low[2] = static_cast<float>(sB * loG + 0.0) - 0.01f;
    N.high[2] = static_cast<float>(sB * hiG + 0.0) + 0.01f;
    bool giveWay = false, worse = false;
    for (int c : {0, 2}) {
      const double uN = outOfRange(V, c, N.low[c], N.high[c], N.low[1], N.high[1]);
      const double uA = outOfRange(V, c, A.low[c], A.high[c], A.low[1], A.high[1]);
      giveWay |= uN > uA + 0.04;
      worse |= uN > uA;
    }
    SCOPED_TRACE(testing::Message() << "red offset " << offR << " blue slope " << sB);
    if (giveWay) {
      ++keptA;
      EXPECT_TRUE(same(got, A)) << show(got) << " vs " << show(A);
    } else {
      ++keptN;
      keptWorseN += worse ? 1 : 0;
      EXPECT_TRUE(same(got, N)) << show(got) << " vs " << show(N);
    }
  }
  EXPECT_GT(keptA, 0);
  EXPECT_GT(keptN, 0);
  EXPECT_GT(keptWorseN, 0) << "no answer landed between u_A and u_A + 0.04";

  // A not-ok answer falls back to anchor whatever its numbers.
  const NeutralFunc notOk = [](const imgproc::RGB&, const Base&) {
    return NeutralAxis{{0.85, 1, 1.25}, {0, 0, 0}, false};
  };
  EXPECT_TRUE(same(axisLevels(*pic, "ai", "", "", neg.base, notOk), A));
  // "anchor" never asks.
  int asked = 0;
  const NeutralFunc counting = [&](const imgproc::RGB&, const Base&) {
    ++asked;
    return NeutralAxis{};
  };
  axisLevels(*pic, "anchor", "", "", neg.base, counting);
  EXPECT_EQ(asked, 0);
}

// "percentile" keeps its censored percentiles on a contrasty, clean frame and
// hands a flat or clipped one to "ai".
TEST(AxisLevels, PercentileFallsToAi) {
  struct Case {
    const char* name;
    double gMax;
    float clipShare;  // share of pixels pushed above 0.98 in green
    bool kept;
  };
  const Case cases[] = {
      {"contrasty and clean", 1.5, 0, true},
      {"narrow green spread", 0.12, 0, false},
      {"9 per cent clipped", 1.5, 0.09f, true},
      {"12 per cent clipped", 1.5, 0.12f, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Negative neg;
    neg.gMax = tc.gMax;
    neg.noise = 0.003;
    neg.offAxis = 0;
    neg.seed = 21;
    const auto pic = neg.make();
    const size_t n = static_cast<size_t>(pic->W) * pic->H;
    for (size_t i = 0; i < static_cast<size_t>(tc.clipShare * n); ++i) pic->Pix[3 * i + 1] = 0.99f;
    const densPlane plane = newDensPlane(*pic, neg.base);
    const LevelsResult pct = axisLevels(*pic, "percentile", "", "", neg.base);
    if (tc.kept) {
      EXPECT_TRUE(same(pct, plane.censoredPercentiles(0.002, 0.998))) << show(pct);
    } else {
      EXPECT_TRUE(same(pct, axisLevels(*pic, "ai", "", "", neg.base))) << show(pct);
    }
  }
}

// A base of 0.95 or more skips the ratio restart and holds the slope within
// 0.5 to 2; other bases keep what the fit finds (fitAxisW's own limits are
// 0.25 and 3). The greens stay low so that the fit from 1 reaches far slopes.
TEST(AxisLevels, SlopeLimits) {
  struct Case {
    Base base;
    double sR, sB;
    double wantR, wantB;
  };
  const Case cases[] = {
      {{1, 1, 1}, 2.5, 0.35, 2, 0.5},
      {{0.95f, 1, 0.95f}, 2.5, 0.35, 2, 0.5},
      {{0.94f, 1, 0.94f}, 2.5, 0.35, 2.5, 0.35},
      {{0.7f, 0.45f, 0.25f}, 2.5, 0.35, 2.5, 0.35},
      {{1, 1, 1}, 1.8, 0.6, 1.8, 0.6},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.base[0] << " " << tc.sR << " " << tc.sB);
    Negative neg;
    neg.base = tc.base;
    neg.sR = tc.sR;
    neg.sB = tc.sB;
    neg.gMax = 0.1;
    neg.noise = 0.002;
    neg.offAxis = 0;
    const auto pic = neg.make();
    const LevelsResult lv = axisLevels(*pic, "anchor", "", "", tc.base);
    EXPECT_NEAR(slopeOf(lv, 0), tc.wantR, 0.02) << show(lv);
    EXPECT_NEAR(slopeOf(lv, 2), tc.wantB, 0.02) << show(lv);
  }
}

// Fewer than 100 valid pixels: plain percentiles, not widened.
TEST(AxisLevels, TooFewValid) {
  // 99 valid pixels among NaNs: densityPercentiles of the valid ones.
  std::mt19937 rng(3);
  auto pic = picture(20, 20, randomPix(rng, 400, 0));
  for (size_t i = 99; i < 400; ++i) pic->Pix[3 * i + 2] = kNaN;
  const Base base{0.7f, 0.5f, 0.3f};
  const LevelsResult lv = axisLevels(*pic, "anchor", "", "", base);
  EXPECT_TRUE(same(lv, densityPercentiles(newDensPlane(*pic, base).presentSet().D, 0.002, 0.998))) << show(lv);
  // Every pixel valid but fewer than 100: the picture's density levels.
  auto small = picture(9, 11, randomPix(rng, 99, 0));
  for (const char* m : {"anchor", "ai", "percentile"}) {
    EXPECT_TRUE(same(axisLevels(*small, m, "", "", base), imgproc::DensityLevels(*small, base, 0.002, 0.998))) << m;
  }
  // One pixel.
  const LevelsResult one = axisLevels(*picture(1, 1, {0.5f, 0.25f, 0.1f}), "ai", "", "", {1, 1, 1});
  EXPECT_EQ(one.low, one.high);
  EXPECT_FLOAT_EQ(one.low[1], static_cast<float>(-std::log10(0.25)));
}

TEST(FitAxisW, Table) {
  auto line = [](double s, double g0, double g1, int n) {
    std::vector<Dens3> pts;
    for (int i = 0; i < n; ++i) {
      const double g = g0 + (g1 - g0) * i / (n - 1);
      pts.push_back({s * g, g, s * g});
    }
    return pts;
  };
  struct Case {
    const char* name;
    std::vector<Dens3> pts;
    double gLo, gHi, start, want;
  };
  std::vector<Dens3> mixed = line(0.85, 0.1, 1.2, 300);
  // Points outside the green range count for nothing.
  for (const Dens3& p : line(2.5, 1.3, 2.0, 300)) mixed.push_back(p);
  const Case cases[] = {
      {"exact line from 1", line(0.85, 0.1, 1.2, 200), 0.1, 1.2, 1, 0.85},
      {"exact line from its slope", line(1.25, 0.1, 1.2, 200), 0.1, 1.2, 1.25, 1.25},
      {"outside the green range ignored", mixed, 0.1, 1.2, 1, 0.85},
      {"too steep clamps to 3", line(5, 0.01, 0.2, 200), 0.01, 0.2, 4.5, 3},
      {"too flat clamps to 0.25", line(0.1, 0.01, 0.2, 200), 0.01, 0.2, 0.12, 0.25},
      {"no point in range keeps the start", line(0.85, 0.1, 1.2, 200), 2, 3, 1.7, 1.7},
      {"no point keeps the start, clamped", {}, 0, 1, 7, 3},
      {"weights under 1 stop at once", line(0.85, 0.1, 1.2, 200), 0.1, 1.2, 2.5, 2.5},
  };
  for (const Case& tc : cases) {
    EXPECT_NEAR(fitAxisW(tc.pts, 0, tc.gLo, tc.gHi, tc.start), tc.want, 1e-9) << tc.name;
  }
}

TEST(RatioMode, Table) {
  // n points of ratio r at green 0.5.
  auto at = [](double r, int n) { return std::vector<Dens3>(static_cast<size_t>(n), Dens3{r * 0.5, 0.5, 0}); };
  EXPECT_EQ(ratioMode(at(0.8, 199), 0, 0, 2), 1) << "fewer than 200 counted points";
  EXPECT_NEAR(ratioMode(at(0.8, 200), 0, 0, 2), 0.8, 0.03);
  // Green below 0.08 (or below green low) and non-positive densities are not
  // counted.
  std::vector<Dens3> pts = at(0.8, 150);
  for (int i = 0; i < 100; ++i) pts.push_back({0.05, 0.07, 0});
  for (int i = 0; i < 100; ++i) pts.push_back({-0.1, 0.5, 0});
  EXPECT_EQ(detail::ratioHistogram(pts, 0, 0, 2).Count, 150);
  EXPECT_EQ(ratioMode(pts, 0, 0, 2), 1);
  EXPECT_EQ(detail::ratioHistogram(at(0.8, 10), 0, 0.6, 2).Count, 0) << "green low raises the floor";
  // The integer part toward zero: a ratio a little under 2^-2 still lands in
  // bin 0; one under 2^-2.05 does not.
  EXPECT_EQ(detail::ratioHistogram(at(std::exp2(-2.04), 1), 0, 0, 2).Bins[0], 1);
  EXPECT_EQ(detail::ratioHistogram(at(std::exp2(-2.06), 1), 0, 0, 2).Count, 0);
  EXPECT_EQ(detail::ratioHistogram(at(std::exp2(1.61), 1), 0, 0, 2).Count, 0);
  // Two equal peaks: the first wins.
  std::vector<Dens3> two = at(std::exp2(-1.0 + 0.025), 150);
  for (const Dens3& p : at(std::exp2(0.5 + 0.025), 150)) two.push_back(p);
  EXPECT_NEAR(std::log2(ratioMode(two, 0, 0, 2)), -1.0 + 0.025, 1e-12);
}

TEST(OutOfRange, Table) {
  const std::vector<Dens3> pts = {
      {0.5, 0.5, 0},    // inside
      {1.2, 0.5, 0},    // above its high while green is inside: out
      {1.2, 1.25, 0},   // above, but green is as far above: in
      {-0.2, 0.5, 0},   // below while green is inside: out
      {-0.2, -0.2, 0},  // below with green below too: in
      {1.03, 0.5, 0},   // within 4 % of the span: in
  };
  EXPECT_DOUBLE_EQ(outOfRange(pts, 0, 0, 1, 0, 1), 2.0 / 6);
  EXPECT_EQ(outOfRange(pts, 0, 0, 0.049, 0, 1), 1) << "narrow channel span";
  EXPECT_EQ(outOfRange(pts, 0, 0, 1, 0.5, 0.549), 1) << "narrow green span";
  EXPECT_EQ(outOfRange({}, 0, 0, 1, 0, 1), 0);
}

// Random point sets (with NaN, negative densities from a zero base, clipped
// pixels) against numpy: the modal-ratio histogram exactly, the ratio to the
// last bits, the out-of-range share exactly.
TEST(RatioMode, AgainstNumpy) {
  if (!Oracle::available()) GTEST_SKIP() << "numpy is not installed for /usr/bin/python3";
  std::mt19937 rng(150);
  struct Set {
    Base base;
    double odd;
    bool axis;
  };
  const Set sets[] = {
      {{0.7f, 0.45f, 0.25f}, 0.02, true},
      {{0, 0.45f, 0.25f}, 0.1, false},
      {{1, 1, 1}, 0.3, false},
      {{0.7f, 0.45f, 0.25f}, 0.0, true},
  };
  for (const Set& s : sets) {
    std::vector<Dens3> pts;
    if (s.axis) {
      Negative neg;
      neg.base = s.base;
      neg.seed = static_cast<uint32_t>(rng());
      pts = newDensPlane(*neg.make(), s.base).presentSet().D;
    } else {
      pts = newDensPlane(*picture(90, 70, randomPix(rng, 90 * 70, s.odd)), s.base).D;  // NaN rows included
    }
    std::vector<double> cases;
    std::uniform_real_distribution<double> u(0, 1);
    for (int c : {0, 2}) {
      for (int k = 0; k < 6; ++k) {
        const double lo = -0.3 + 0.5 * u(rng), hi = lo + (k == 0 ? 0.04 : 2 * u(rng));
        const double glo = k == 1 ? 0 : -0.2 + 0.5 * u(rng), ghi = glo + (k == 2 ? 0.03 : 2 * u(rng));
        cases.insert(cases.end(), {double(c), lo, hi, glo, ghi});
      }
    }
    Oracle o;
    o.put("pts.f64", std::vector<double>(pts.front().data(), pts.front().data() + 3 * pts.size()));
    o.put("cases.f64", cases);
    o.run("points");
    const auto hist = o.get<int64_t>("hist.i64");
    const auto ratio = o.get<double>("ratio.f64");
    const auto oor = o.get<double>("oor.f64");
    const size_t m = cases.size() / 5;
    ASSERT_EQ(hist.size(), 73 * m);
    ASSERT_EQ(ratio.size(), m);
    ASSERT_EQ(oor.size(), m);
    int modal = 0;
    for (size_t k = 0; k < m; ++k) {
      const double* a = &cases[5 * k];
      const int c = static_cast<int>(a[0]);
      SCOPED_TRACE(testing::Message() << "case " << k << " c " << c << " " << a[1] << " " << a[2] << " " << a[3] << " "
                                      << a[4]);
      const detail::RatioHist h = detail::ratioHistogram(pts, c, a[3], a[4]);
      for (int b = 0; b < 72; ++b) ASSERT_EQ(h.Bins[b], hist[73 * k + b]) << "bin " << b;
      ASSERT_EQ(h.Count, hist[73 * k + 72]);
      const double r = ratioMode(pts, c, a[3], a[4]);
      EXPECT_NEAR(r, ratio[k], 4e-16 * r);
      modal += r != 1 ? 1 : 0;
      EXPECT_EQ(outOfRange(pts, c, a[1], a[2], a[3], a[4]), oor[k]);
    }
    EXPECT_GT(modal, 0) << "no case reached 200 counted points";
  }
}

// Levels: the work picture, the modes, and the crop guard.
struct Frame {
  imgproc::RGBPtr pic;
  Params r;
};

Frame frame(const std::string& mode, uint32_t seed = 31) {
  Negative neg;
  neg.w = 300;
  neg.h = 200;
  neg.block = 6;
  neg.seed = seed;
  Frame f{neg.make(), Defaults(StockByKey("c41"))};
  f.r.Mode = mode;
  f.r.Base = neg.base;
  f.r.Angle = 1.5;
  f.r.Crop = {0.1, 0.05, 0.8, 0.9};
  return f;
}

imgproc::Rect inset(const imgproc::Rect& r) { return {r.X + 0.03 * r.W, r.Y + 0.03 * r.H, 0.94 * r.W, 0.94 * r.H}; }

TEST(Levels, Modes) {
  for (const char* mode : {"c41", "bw", "e6", "pos"}) {
    SCOPED_TRACE(mode);
    Frame f = frame(mode);
    const auto work = f.pic->RotateCrop(inset(f.r.Crop), f.r.Angle, 700);
    ASSERT_EQ(work->W, 700);
    const LevelsResult got = Levels(*f.pic, f.r);
    if (std::string(mode) == "c41") {
      EXPECT_TRUE(same(got, axisLevels(*work, "ai", "", "", f.r.Base)));
      f.r.Balance = "lab";
      EXPECT_TRUE(same(Levels(*f.pic, f.r), axisLevels(*work, "percentile", "", "", f.r.Base)));
      continue;
    }
    LevelsResult want = imgproc::DensityLevels(*work, f.r.Base, 0.002, 0.998);
    if (std::string(mode) == "bw") {
      const float lo = (want.low[0] + want.low[1] + want.low[2]) / 3;
      const float hi = (want.high[0] + want.high[1] + want.high[2]) / 3;
      want = {{lo, lo, lo}, {hi, hi, hi}};
      EXPECT_EQ(got.low[0], got.low[2]);
      EXPECT_EQ(got.high[0], got.high[1]);
    }
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(got.low[c], want.low[c] - 0.01f) << c;
      EXPECT_EQ(got.high[c], want.high[c] + 0.01f) << c;
    }
  }
}

TEST(Levels, BaseRule) {
  Frame f = frame("e6");
  Params unknown = f.r;
  unknown.Base = {1, 1, 1};
  for (Base b : {Base{0.7f, 0, 0.3f}, Base{0.7f, -1, 0.3f}, Base{0, 0, 0}, Base{0.7f, kNaN, 0.3f}}) {
    f.r.Base = b;
    EXPECT_TRUE(same(Levels(*f.pic, f.r), Levels(*f.pic, unknown))) << b[1];
  }
  // A base with green above 0 is used as it is, even with red at 0.
  f.r.Base = {0, 0.45f, 0.25f};
  const LevelsResult lv = Levels(*f.pic, f.r);
  EXPECT_LT(lv.low[0], -4) << "red against a base of 1e-6";
}

// Crops that are not frames stand for the whole picture; a crop reaching
// outside the picture is cut to it.
TEST(Levels, CropGuard) {
  const double nan = std::nan("");
  const imgproc::Rect whole{0, 0, 1, 1};
  struct Case {
    const char* name;
    imgproc::Rect crop;
    imgproc::Rect want;
  };
  // On a 300 x 200 picture.
  const Case cases[] = {
      {"zero rectangle", {}, whole},
      {"the unit square", {0, 0, 1, 1}, whole},
      {"a frame", {0.1, 0.05, 0.8, 0.9}, {0.1, 0.05, 0.8, 0.9}},
      {"a millionth wide", {0.5, 0, 1e-6, 1}, whole},
      {"a millionth high", {0, 0.5, 1, 1e-6}, whole},
      {"under a pixel wide", {0.5, 0, 0.99 / 300, 0.01}, whole},
      {"a little over one pixel", {0.5, 0.5, 1.01 / 300, 1.01 / 200}, {0.5, 0.5, 1.01 / 300, 1.01 / 200}},
      {"exactly 20 times taller", {0.5, 0, 6.0 / 300, 0.6}, {0.5, 0, 6.0 / 300, 0.6}},
      {"more than 20 times taller", {0.5, 0, 5.9 / 300, 0.6}, whole},
      {"very wide is fine", {0, 0.5, 1, 1.0 / 200}, {0, 0.5, 1, 1.0 / 200}},
      {"not a number", {nan, 0, 0.5, 0.5}, whole},
      {"infinite", {0, 0, INFINITY, 0.5}, whole},
      {"entirely outside", {2, 2, 0.5, 0.5}, whole},
      {"overhanging right and bottom", {0.5, 0.4, 1, 1}, {0.5, 0.4, 0.5, 0.6}},
      {"overhanging left and top", {-0.2, -0.1, 0.7, 0.6}, {0, 0, 0.5, 0.5}},
      {"covering everything", {-5, -5, 20, 20}, whole},
  };
  for (const Case& tc : cases) {
    const imgproc::Rect got = detail::levelsCrop(tc.crop, 300, 200);
    EXPECT_NEAR(got.X, tc.want.X, 1e-15) << tc.name;
    EXPECT_NEAR(got.Y, tc.want.Y, 1e-15) << tc.name;
    EXPECT_NEAR(got.W, tc.want.W, 1e-15) << tc.name;
    EXPECT_NEAR(got.H, tc.want.H, 1e-15) << tc.name;
  }

  // Through Levels: the recipe that once asked for millions of rows, and a
  // cut crop.
  Frame f = frame("c41");
  Params whole0 = f.r;
  whole0.Crop = {};
  f.r.Crop = {0.5, 0, 1e-6, 1};
  EXPECT_TRUE(same(Levels(*f.pic, f.r), Levels(*f.pic, whole0)));
  f.r.Crop = {0.5, 0.4, 1, 1};
  const LevelsResult over = Levels(*f.pic, f.r);
  f.r.Crop = {0.5, 0.4, 0.5, 0.6};
  EXPECT_TRUE(same(over, Levels(*f.pic, f.r)));
}

// A whole picture more than 20 times taller than wide gets a narrower work
// picture instead of one 700 pixels wide and 35000 rows high.
TEST(Levels, TallPicture) {
  Negative neg;
  neg.w = 4;
  neg.h = 200;
  const auto pic = neg.make();
  Params r = Defaults(StockByKey("e6"));
  r.Base = neg.base;
  const LevelsResult got = Levels(*pic, r);
  const auto work = pic->RotateCrop(inset({0, 0, 1, 1}), 0, 280);
  EXPECT_EQ(work->H, 14000);
  const LevelsResult want = imgproc::DensityLevels(*work, neg.base, 0.002, 0.998);
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(got.low[c], want.low[c] - 0.01f);
    EXPECT_EQ(got.high[c], want.high[c] + 0.01f);
  }
}

// Bad pictures and recipes give finite levels and never crash. Pictures are
// wide so that the 700-pixel work pictures stay small.
TEST(Levels, BadInput) {
  std::mt19937 rng(99);
  struct Pic {
    const char* name;
    imgproc::RGBPtr pic;
  };
  const std::vector<Pic> pics = {
      {"empty", imgproc::NewRGB(0, 0)},
      {"one pixel", picture(1, 1, {0.4f, 0.3f, 0.2f})},
      {"one NaN pixel", picture(1, 1, {kNaN, 0.3f, 0.2f})},
      {"uniform", picture(40, 10, std::vector<float>(1200, 0.3f))},
      {"all clipped", picture(40, 10, std::vector<float>(1200, 1.2f))},
      {"all black", picture(40, 10, std::vector<float>(1200, 0.f))},
      {"all negative", picture(40, 10, std::vector<float>(1200, -0.5f))},
      {"all NaN", picture(40, 10, std::vector<float>(1200, kNaN))},
      {"all infinite", picture(40, 10, std::vector<float>(1200, kInf))},
      {"random with odd samples", picture(97, 21, randomPix(rng, 97 * 21, 0.3))},
      {"mostly odd samples", picture(64, 16, randomPix(rng, 64 * 16, 0.9))},
      {"one column", picture(1, 300, randomPix(rng, 300, 0.1))},
      {"one row", picture(300, 1, randomPix(rng, 300, 0.1))},
  };
  struct Mode {
    const char* mode;
    const char* balance;
  };
  const Mode modes[] = {{"c41", ""}, {"c41", "lab"}, {"bw", ""}, {"e6", ""}};
  const Base bases[] = {{0.7f, 0.45f, 0.25f}, {0, 0, 0}, {-1, -1, -1}, {0, 0.5f, 0}};
  const imgproc::Rect crops[] = {{}, {0.5, 0.5, 1e-9, 1}, {-5, -5, 20, 20}, {0.2, 0.1, 0.5, 0.8}};
  for (const Pic& p : pics) {
    // Six combinations per picture: every mode, every base and every crop
    // at least once, in shifting pairs.
    for (size_t k = 0; k < 6; ++k) {
      const Mode& m = modes[k % std::size(modes)];
      Params r = Defaults(StockByKey("c41"));
      r.Mode = m.mode;
      r.Balance = m.balance;
      r.Base = bases[(k + k / 4) % std::size(bases)];
      r.Crop = crops[(k + 1) % std::size(crops)];
      r.Angle = p.pic->W > 10 ? 3 : 0;
      const LevelsResult lv = Levels(*p.pic, r);
      for (int c = 0; c < 3; ++c) {
        EXPECT_TRUE(std::isfinite(lv.low[c]) && std::isfinite(lv.high[c]))
            << p.name << " " << m.mode << " " << m.balance << " case " << k << " " << show(lv);
      }
    }
    for (const char* m : {"anchor", "ai", "percentile"}) {
      for (const Base& b : bases) {
        const LevelsResult lv = axisLevels(*p.pic, m, "", "", b);
        for (int c = 0; c < 3; ++c) EXPECT_TRUE(std::isfinite(lv.low[c]) && std::isfinite(lv.high[c])) << p.name;
      }
    }
  }
  // Without pixels there is nothing to measure.
  EXPECT_TRUE(same(Levels(*imgproc::NewRGB(0, 0), Defaults(StockByKey("c41"))), LevelsResult{}));
}

// Non-finite samples are left out of the plain percentiles: a frame with a
// NaN and an infinite block gives the levels of its finite pixels.
TEST(Levels, NonFiniteSamplesLeftOut) {
  for (const char* mode : {"e6", "bw"}) {
    Frame f = frame(mode);
    f.r.Angle = 0;
    for (int i = 0; i < 500; ++i) f.pic->Pix[3 * i + i % 3] = i % 2 ? kNaN : kInf;
    const LevelsResult got = Levels(*f.pic, f.r);
    const auto work = f.pic->RotateCrop(inset(f.r.Crop), 0, 700);
    LevelsResult want = densityPercentiles(newDensPlane(*work, f.r.Base).presentSet().D, 0.002, 0.998);
    if (std::string(mode) == "bw") {
      const float lo = (want.low[0] + want.low[1] + want.low[2]) / 3;
      const float hi = (want.high[0] + want.high[1] + want.high[2]) / 3;
      want = {{lo, lo, lo}, {hi, hi, hi}};
    }
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(got.low[c], want.low[c] - 0.01f) << mode << c;
      EXPECT_EQ(got.high[c], want.high[c] + 0.01f) << mode << c;
    }
  }
}

// The same inputs give the same bits, whatever the number of processors.
TEST(Levels, Deterministic) {
  Frame f = frame("c41", 77);
  LevelsResult first;
  {
    base::ScopedProcessorCount one(1);
    first = Levels(*f.pic, f.r);
  }
  for (int n : {2, 4, 7}) {
    base::ScopedProcessorCount cpus(n);
    EXPECT_TRUE(same(Levels(*f.pic, f.r), first)) << n;
  }
  EXPECT_TRUE(same(Levels(*f.pic, f.r), first));
}

}  // namespace
}  // namespace pelorin::neg
