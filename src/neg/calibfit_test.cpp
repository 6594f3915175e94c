// The chart fit on synthetic negatives: patch transmissions are made by
// running a known calibration (chain, film gamma, density levels) backwards
// through the converter's own formulas, so the fit has a right answer.
#include "neg/calibfit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>

#include "base/testing/testutil.h"
#include "neg/colour.h"
#include "neg/convert.h"

namespace pelorin::neg {
namespace {

constexpr std::array<float, 9> kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// A calibration to be found again.
struct Truth {
  Mat3 C = {{{1.25, -0.18, -0.07}, {-0.1, 1.17, -0.07}, {-0.04, -0.18, 1.22}}};
  Vec3 B = {0.5, 0, -0.45};
  Mat3 N = kSRGBToRec2020;
  Vec3 K = {0.92, 1, 1.1};
  Vec3 O = {0.08, 0, -0.05};
  double gamma = 0.62;
  double exposure = -0.4;  // stops the frame was off by
};

// The analysed recipe of the synthetic frame.
Params recipe() {
  Params p = Defaults(StockByKey("portra400"));
  p.Base = {0.82f, 0.55f, 0.31f};
  p.Flare = {0.003f, 0.002f, 0.004f};
  p.DLo = {0.1f, 0.15f, 0.2f};
  p.DHi = {1.3f, 1.35f, 1.4f};
  p.FilmGamma = 0.5;
  return p;
}

// The 24 patches a frame of the chart shows under truth t, as sampled (with
// flare).
ChartColours synthesize(const Truth& t, const Params& p) {
  // The converter the truth renders with: its levels and gamma, no flare.
  Params q = p;
  Calibration cal;
  cal.K = t.K;
  cal.O = t.O;
  for (size_t c = 0; c < 3; ++c) q.Base[c] = std::max(q.Base[c] - q.Flare[c], 0.000001f);
  q.Flare = {0, 0, 0};
  applyCalibLevels(cal, q.DLo, q.DHi);
  q.FilmGamma = t.gamma;
  const Pixel px = Prepare(q, kIdentity);

  const auto [Ninv, okN] = inv3(t.N);
  const auto [Cinv, okC] = inv3(t.C);
  EXPECT_TRUE(okN && okC);
  ChartColours out{};
  for (size_t i = 0; i < 24; ++i) {
    const Vec3 lin = mul3(Ninv, CheckerLinearRec2020()[i]);
    Vec3 y;
    // "cyan" is outside sRGB (red about -0.044); like the fit's targets it
    // is floored at 0.002, so its own error stays in every fit.
    for (size_t c = 0; c < 3; ++c) y[c] = std::log2(std::max(lin[c], 0.002)) - t.B[c] - t.exposure;
    const Vec3 L = mul3(Cinv, y);
    for (size_t c = 0; c < 3; ++c) {
      // L = stops * (scale * (D - lo) - 1), D = -log10(v * invBase).
      const double D = (L[c] / px.stops + 1) / px.scale[c] + px.lo[c];
      out[i][c] = std::pow(10.0, -D) / px.invBase[c] + p.Flare[c];
    }
  }
  return out;
}

void expectRowsSumToOne(const Mat3& m) {
  for (const auto& row : m) EXPECT_NEAR(row[0] + row[1] + row[2], 1.0, 1e-9);
}

void expectFinite(const Calibration& c) {
  auto fin = [](double v) { return std::isfinite(v); };
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(fin(c.K[i]) && fin(c.O[i]) && fin(c.B[i]));
    for (size_t j = 0; j < 3; ++j) EXPECT_TRUE(fin(c.C[i][j]) && fin(c.N[i][j]));
  }
  EXPECT_TRUE(fin(c.Gamma) && fin(c.DELOO) && fin(c.DELOOMax) && fin(c.DEBefore) && fin(c.DEAfter) && fin(c.DEMax))
      << c.Gamma << " " << c.DELOO << " " << c.DELOOMax << " " << c.DEBefore << " " << c.DEAfter << " " << c.DEMax;
  for (double e : c.PatchDE) EXPECT_TRUE(fin(e));
}

TEST(FitCalibration, RecoversSyntheticNegative) {
  const Params p = recipe();
  const Truth t;
  const Calibration cal = FitCalibration(synthesize(t, p), p);
  EXPECT_EQ(cal.Stock, "portra400");
  EXPECT_EQ(cal.Space, "rec2020");
  EXPECT_FALSE(cal.Created.IsZero());
  EXPECT_EQ(cal.FromFrame, "");
  EXPECT_FALSE(cal.Neutral);
  EXPECT_LT(cal.DEAfter, 0.5);
  EXPECT_LT(cal.DELOO, 1);
  EXPECT_GT(cal.DEBefore, 3);
  EXPECT_GT(cal.DEBefore, 5 * cal.DEAfter);
  EXPECT_NEAR(cal.Gamma, t.gamma, 0.02);
  EXPECT_NEAR(cal.K[0], t.K[0], 0.02);
  EXPECT_NEAR(cal.K[2], t.K[2], 0.02);
  EXPECT_EQ(cal.K[1], 1.0);
  EXPECT_EQ(cal.O[1], 0.0);
  expectRowsSumToOne(cal.C);
  // N is a fitted matrix (rows sum to 1) or, when the first chain of the
  // first pass was already the best, the starting matrix itself (whose
  // published rows sum to 1 only to about 2e-6).
  if (cal.N != kSRGBToRec2020) expectRowsSumToOne(cal.N);
  expectFinite(cal);
}

// "patchDE" has two decimals; "deAfter" is the rounded mean of the rounded
// values and "deMax" their largest.
TEST(FitCalibration, TwoDecimals) {
  const Params p = recipe();
  Truth t;
  t.C = {{{1.4, -0.3, -0.1}, {-0.2, 1.3, -0.1}, {-0.1, -0.3, 1.4}}};  // harder, larger errors
  const Calibration cal = FitCalibration(synthesize(t, p), p);
  double sum = 0, mx = 0;
  for (double e : cal.PatchDE) {
    EXPECT_NEAR(e * 100, std::round(e * 100), 1e-9);
    sum += e;
    mx = std::max(mx, e);
  }
  EXPECT_EQ(cal.DEAfter, std::round(sum / 24 * 100) / 100);
  EXPECT_EQ(cal.DEMax, mx);
  for (double v : {cal.DEBefore, cal.DELOO, cal.DELOOMax}) EXPECT_NEAR(v * 100, std::round(v * 100), 1e-9);
}

// The steps the fit runs before the chain, repeated here from the public
// pieces, so that the leave-one-out bookkeeping can be checked fold by fold.
ChartColours logPositives(const ChartColours& patches, const Params& p, const Calibration& cal, ChartColours& raw) {
  Params q = p;
  for (size_t i = 0; i < 24; ++i) {
    for (size_t c = 0; c < 3; ++c) raw[i][c] = std::max(patches[i][c] - static_cast<double>(p.Flare[c]), 1e-6);
  }
  for (size_t c = 0; c < 3; ++c) q.Base[c] = std::max(q.Base[c] - q.Flare[c], 0.000001f);
  q.Flare = {0, 0, 0};
  applyCalibLevels(cal, q.DLo, q.DHi);
  if (cal.Gamma > 0) q.FilmGamma = cal.Gamma;
  const Pixel px = Prepare(q, kIdentity);
  ChartColours logp{};
  std::vector<double> d;
  for (size_t i = 0; i < 24; ++i) logp[i] = px.logPositive(raw[i]);
  for (size_t i = 18; i < 24; ++i) {
    bool ok = true;
    for (double v : raw[i]) ok = ok && v >= 0.0004 && v < 0.98;
    if (ok) d.push_back(std::log2(CheckerLinearRec2020()[i][1]) - logp[i][1]);
  }
  std::sort(d.begin(), d.end());
  for (auto& l : logp) {
    for (double& v : l) v += d[d.size() / 2];
  }
  return logp;
}

// With exactly ten usable patches, leaving out any of them leaves nine and
// that fold fails; "deLOO" averages the folds that were fitted (the other
// fourteen), so a failed fold does not count as a perfect prediction.
TEST(FitCalibration, LeaveOneOutAveragesFittedFoldsOnly) {
  const Params p = recipe();
  ChartColours patches = synthesize(Truth{}, p);
  // Clip fourteen patches (a burnt-out corner of the chart): 0..11 and two
  // greys, keeping four greys usable.
  std::vector<size_t> clipped = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 18, 23};
  for (size_t i : clipped) patches[i] = {0.99, 0.99, 0.99};
  const Calibration cal = FitCalibration(patches, p);

  ChartColours raw{};
  const ChartColours logp = logPositives(patches, p, cal, raw);
  const auto& ref = CheckerLinearRec2020();
  double sum = 0, mx = 0;
  int fitted = 0, failed = 0;
  for (int i = 0; i < 24; ++i) {
    try {
      const chain ch = fitChain(i, logp, ref, raw);
      const double e = DE2000(ch.lab(logp[static_cast<size_t>(i)]), checkerLab()[static_cast<size_t>(i)]);
      sum += e;
      mx = std::max(mx, e);
      ++fitted;
    } catch (const base::Error& e) {
      EXPECT_STREQ(e.what(), "only 9 usable patches — check corners and exposure");
      ++failed;
    }
  }
  EXPECT_EQ(fitted, 14);
  EXPECT_EQ(failed, 10);
  EXPECT_EQ(cal.DELOO, std::round(sum / fitted * 100) / 100);
  EXPECT_NE(cal.DELOO, std::round(sum / 24 * 100) / 100);
  EXPECT_EQ(cal.DELOOMax, std::round(mx * 100) / 100);
  // The full chain is the one the record holds.
  const chain full = fitChain(-1, logp, ref, raw);
  EXPECT_EQ(cal.C, full.C);
  EXPECT_EQ(cal.N, full.N);
  for (size_t i = 0; i < 24; ++i) {
    EXPECT_EQ(cal.PatchDE[i], std::round(DE2000(full.lab(logp[i]), checkerLab()[i]) * 100) / 100);
  }
}

// Greys whose green density rises 3.2 times as fast as the reference's
// log10 green: only four of them usable (white above 0.98, black below
// 0.0004). g = 2.9 is kept; 3.2 is not, and then the recipe's film gamma
// sets the converter (so deBefore depends on it).
ChartColours steepGreys(double g) {
  ChartColours patches = synthesize(Truth{}, recipe());
  const auto& srgb = CheckerLinearSRGB();
  // Darker greys are thinner on the negative: neutral 3.5 at 0.9.
  const double v19 = 0.9 * std::pow(10.0, g * (std::log10(srgb[22][1]) - std::log10(srgb[19][1])));
  for (size_t i = 19; i <= 22; ++i) {
    const double v = v19 * std::pow(10.0, -g * (std::log10(srgb[i][1]) - std::log10(srgb[19][1])));
    patches[i] = {v * 0.9, v, v * 0.8};
  }
  patches[18] = {0.99, 0.99, 0.99};
  patches[23] = {0.0003, 0.0003, 0.0003};
  return patches;
}

TEST(FitCalibration, GammaKeptOnlyInsideRange) {
  for (double g : {2.9, 3.2}) {
    Params p = recipe();
    p.Flare = {0, 0, 0};
    const ChartColours patches = steepGreys(g);
    p.FilmGamma = 0.5;
    const Calibration a = FitCalibration(patches, p);
    p.FilmGamma = 0.7;
    const Calibration b = FitCalibration(patches, p);
    if (g < 3) {
      EXPECT_NEAR(a.Gamma, g, 1e-9);
      EXPECT_EQ(a.DEBefore, b.DEBefore);
    } else {
      EXPECT_EQ(a.Gamma, 0.0);
      EXPECT_NE(a.DEBefore, b.DEBefore);
    }
    expectFinite(a);
  }
}

TEST(FitCalibration, Refusals) {
  struct Case {
    std::string name;
    std::function<void(Params&, ChartColours&)> change;
    std::string want;
  };
  const std::string slide =
      "chart calibration is for negatives; slides are already positive (use the camera colour matrix)";
  const std::string noBase = "analyse the frame first (no film base)";
  const Case cases[] = {
      {"slide", [](Params& p, ChartColours&) { p.Mode = "e6"; }, slide},
      {"slide without base", [](Params& p, ChartColours&) { p.Mode = "e6"; p.Base = {0, 0, 0}; }, slide},
      {"zero green base", [](Params& p, ChartColours&) { p.Base[1] = 0; }, noBase},
      {"negative blue base", [](Params& p, ChartColours&) { p.Base[2] = -0.1f; }, noBase},
      {"NaN base", [](Params& p, ChartColours&) { p.Base[0] = NAN; }, noBase},
      {"infinite base", [](Params& p, ChartColours&) { p.Base[0] = INFINITY; }, noBase},
      {"three usable greys",
       [](Params&, ChartColours& c) {
         c[18] = {0.99, 0.99, 0.99};
         c[23] = {0.0001, 0.0001, 0.0001};
         c[21][1] = 0.985;
       },
       "only 3 usable grey patches (need 4) — check the corner clicks and exposure"},
      {"NaN grey",
       [](Params&, ChartColours& c) {
         c[18] = {0.99, 0.99, 0.99};
         c[23] = {0.0001, 0.0001, 0.0001};
         c[20][2] = NAN;
       },
       "only 3 usable grey patches (need 4) — check the corner clicks and exposure"},
      {"no grey spread",
       [](Params&, ChartColours& c) {
         for (size_t i = 18; i < 24; ++i) c[i][1] = 0.3;
       },
       "grey patches have no density spread"},
      {"nine usable patches",
       [](Params&, ChartColours& c) {
         for (size_t i = 0; i < 15; ++i) c[i] = {0.99, 0.5, 0.5};
       },
       "only 9 usable patches — check corners and exposure"},
  };
  for (const auto& c : cases) {
    Params p = recipe();
    ChartColours patches = synthesize(Truth{}, p);
    c.change(p, patches);
    EXPECT_EQ(testutil::errorText([&] { FitCalibration(patches, p); }), c.want) << c.name;
  }
  Params p = recipe();
  p.Mode = "e6";
  EXPECT_TRUE(testutil::isError([&] { FitCalibration(synthesize(Truth{}, recipe()), p); }, ErrSlideChart));
}

// Four usable greys are enough: white clipped above 0.98 and black under
// 0.0004 after the flare is taken off.
TEST(FitCalibration, FourUsableGreysFit) {
  Params p = recipe();
  ChartColours patches = synthesize(Truth{}, p);
  patches[18] = {0.98 + p.Flare[0] + 1e-9, 0.5, 0.5};       // 0.98 after flare: not usable
  patches[23] = {0.0004 + p.Flare[0] - 1e-7, 0.01, 0.01};  // just under 0.0004 after flare
  const Calibration cal = FitCalibration(patches, p);
  for (size_t i = 0; i < 24; ++i) {
    if (i != 17 && i != 18 && i != 23) {  // cyan keeps its floor error
      EXPECT_LT(cal.PatchDE[i], 2) << i;
    }
  }
  expectFinite(cal);
}

// A calibration in the recipe does not take part in the fit.
TEST(FitCalibration, IgnoresRecipeCalibration) {
  Params p = recipe();
  const ChartColours patches = synthesize(Truth{}, p);
  const Calibration a = FitCalibration(patches, p);
  auto other = std::make_shared<Calibration>(a);
  other->Gamma = 2;
  other->K = {3, 1, 3};
  other->Space = "rec2020";
  p.Calib = other;
  const Calibration b = FitCalibration(patches, p);
  EXPECT_EQ(a.C, b.C);
  EXPECT_EQ(a.PatchDE, b.PatchDE);
  EXPECT_EQ(a.DEBefore, b.DEBefore);
}

TEST(FitLinearRowSum1, NoUsablePatchGivesGreenRows) {
  ChartColours lin{}, raw{};
  for (auto& v : raw) v = {0.99, 0.99, 0.99};
  const Mat3 N = fitLinearRowSum1(-1, lin, CheckerLinearRec2020(), raw, kSRGBToRec2020);
  for (const auto& row : N) EXPECT_EQ(row, (Vec3{0, 1, 0}));
}

// A linear map with rows summing to 1 is found again (the ridge pulls only
// slightly toward the prior).
TEST(FitLinearRowSum1, RecoversRowSum1Map) {
  const Mat3 truth = {{{0.7, 0.25, 0.05}, {0.05, 0.9, 0.05}, {0.0, 0.1, 0.9}}};
  ChartColours lin{}, ref{}, raw{};
  for (size_t j = 0; j < 24; ++j) {
    lin[j] = CheckerLinearSRGB()[j];
    for (double& v : lin[j]) v = std::max(v, 0.01);
    ref[j] = mul3(truth, lin[j]);
    raw[j] = {0.5, 0.5, 0.5};
  }
  const Mat3 N = fitLinearRowSum1(-1, lin, ref, raw, truth);
  for (size_t i = 0; i < 3; ++i) {
    for (size_t k = 0; k < 3; ++k) EXPECT_NEAR(N[i][k], truth[i][k], 1e-9);
  }
}

TEST(Chain, ApplyAndLab) {
  chain ch;
  ch.C = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  ch.N = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  ch.B = {1, 0, -1};
  const Vec3 v = ch.apply({0, 1, 2});
  EXPECT_EQ(v, (Vec3{2, 2, 2}));
  // The exponent is held at the converter's limit rather than overflowing.
  const Vec3 big = ch.apply({5000, 0, 0});
  EXPECT_EQ(big[0], std::exp2(kMaxLogStops));
  // lab: through Rec.2020 to sRGB; a Rec.2020 grey is an sRGB grey.
  const Vec3 lab = ch.lab({-1, 0, 1});
  EXPECT_NEAR(lab[0], 100, 2e-4);
  EXPECT_NEAR(lab[1], 0, 2e-4);
  EXPECT_NEAR(lab[2], 0, 2e-4);
}

// Converter hooks on fitted records (edge cases of the calibration record).
TEST(Calibration, OutputMatrixAndApplyLog) {
  Calibration zero;
  const auto m = zero.OutputMatrix();
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(m[i], static_cast<float>(kRec2020ToSRGB[i]));
  Calibration prior;
  prior.N = kSRGBToRec2020;
  const auto id = prior.OutputMatrix();
  for (size_t i = 0; i < 9; ++i) EXPECT_NEAR(id[i], i % 4 == 0 ? 1 : 0, 2e-6);
  Calibration ident;
  ident.C = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  EXPECT_EQ(ident.ApplyLog({0.5, -2, 3}), (Vec3{0.5, -2, 3}));
}

// Sampled patches are outside data: zeros, huge values and NaN give an
// error or a record without NaN, never a crash.
TEST(FitCalibration, RandomisedRobustness) {
  std::mt19937 rng(99);
  std::uniform_real_distribution<double> u(0, 1);
  const Params base = recipe();
  const ChartColours good = synthesize(Truth{}, base);
  int fitted = 0;
  for (int round = 0; round < 60; ++round) {
    ChartColours patches = good;
    const int spoil = 1 + static_cast<int>(u(rng) * 8);
    for (int s = 0; s < spoil; ++s) {
      const size_t i = static_cast<size_t>(u(rng) * 24) % 24, c = static_cast<size_t>(u(rng) * 3) % 3;
      const double specials[] = {0, 1e30, NAN, -1, INFINITY, -INFINITY, 1e-300, u(rng)};
      patches[i][c] = specials[static_cast<size_t>(u(rng) * 8) % 8];
    }
    Params p = base;
    if (round % 10 == 0) p.Flare[static_cast<size_t>(round / 10) % 3] = NAN;
    try {
      const Calibration cal = FitCalibration(patches, p);
      expectFinite(cal);
      ++fitted;
    } catch (const base::Error&) {
    }
  }
  EXPECT_GT(fitted, 10);
}

}  // namespace
}  // namespace pelorin::neg
