// The grey-card search and the neutral calibration from grey steps.
#include "neg/graycard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/error.h"
#include "neg/targets.h"

namespace pelorin::neg {
namespace {

// A W x H picture of one grey with a mask; rect() paints a flat rectangle.
struct Scene {
  int W, H;
  imgproc::RGBPtr img;
  std::vector<uint8_t> mask;

  Scene(int w, int h, float grey = 0.2f) : W(w), H(h), img(imgproc::NewRGB(w, h)), mask(size_t(w) * h, 0) {
    for (float& v : img->Pix) v = grey;
  }
  void rect(int x0, int y0, int w, int h, float green = 0.4f) {
    for (int y = y0; y < y0 + h; ++y) {
      for (int x = x0; x < x0 + w; ++x) {
        const size_t p = size_t(y) * W + x;
        mask[p] = 1;
        img->Pix[p * 3] = 0.3f;
        img->Pix[p * 3 + 1] = green;
        img->Pix[p * 3 + 2] = 0.35f;
      }
    }
  }
  void green(int x, int y, float g) { img->Pix[(size_t(y) * W + x) * 3 + 1] = g; }
};

TEST(GrayCard, UniformFrameIsOneCard) {
  // Every gradient is 0, the whole interior is flat, it reaches the border
  // band and gives no patch; the card search finds it.
  auto img = imgproc::NewRGB(100, 80);
  for (size_t i = 0; i < img->Pix.size(); ++i) img->Pix[i] = i % 3 == 1 ? 0.18f : 0.2f;
  const auto targets = FindTargets(*img);
  ASSERT_EQ(targets.size(), 1u);
  const Target& t = targets[0];
  EXPECT_EQ(t.Kind, "graycard");
  EXPECT_EQ(t.Cells, 0);
  EXPECT_DOUBLE_EQ(t.Fit, 1.0);
  ASSERT_EQ(t.Steps.size(), 1u);
  EXPECT_EQ(t.Steps[0], (Vec3{0.2f, 0.18f, 0.2f}));
  // Two pixels in from every edge (the mask's own margin).
  EXPECT_EQ(t.Corners[0], (NormPoint{0.02, 2.0 / 80}));
  EXPECT_EQ(t.Corners[1], (NormPoint{0.98, 2.0 / 80}));
  EXPECT_EQ(t.Corners[2], (NormPoint{0.98, 78.0 / 80}));
  EXPECT_EQ(t.Corners[3], (NormPoint{0.02, 78.0 / 80}));
  EXPECT_TRUE(t.Positions.empty());
  EXPECT_TRUE(t.Alts.empty());
}

TEST(GrayCard, CoverageThreshold) {
  struct Case {
    int w, h;
    bool found;
  };
  for (const Case& c : {Case{50, 28, false}, Case{50, 30, true}, Case{20, 75, true}}) {
    Scene s(100, 100);
    s.rect(10, 10, c.w, c.h);
    const auto card = findGrayCard(*s.img, s.mask, s.W, s.H);
    EXPECT_EQ(card.has_value(), c.found) << c.w << "x" << c.h;
  }
}

TEST(GrayCard, FillRatio) {
  // An L shape: 1500 pixels in a 50 x 40 box is a fill of 0.75.
  Scene s(100, 100);
  s.rect(10, 10, 50, 20);
  s.rect(10, 30, 25, 20);
  EXPECT_FALSE(findGrayCard(*s.img, s.mask, s.W, s.H).has_value());
  // A 50 x 40 box with a 10 x 20 notch: 1800 pixels, a fill of 0.9.
  Scene t(100, 100);
  t.rect(10, 10, 50, 40);
  for (int y = 30; y < 50; ++y) {
    for (int x = 50; x < 60; ++x) t.mask[size_t(y) * 100 + x] = 0;
  }
  const auto card = findGrayCard(*t.img, t.mask, t.W, t.H);
  ASSERT_TRUE(card.has_value());
  EXPECT_DOUBLE_EQ(card->Fit, 0.9);
  EXPECT_EQ(card->Steps[0], (Vec3{0.3f, 0.4f, 0.35f}));
}

TEST(GrayCard, LargestWinsAndEqualLaterDoesNotReplace) {
  Scene s(200, 100);
  s.rect(5, 5, 60, 60);   // 3600
  s.rect(80, 5, 60, 60);  // 3600, later: does not replace
  const auto card = findGrayCard(*s.img, s.mask, s.W, s.H);
  ASSERT_TRUE(card.has_value());
  EXPECT_EQ(card->Corners[0], (NormPoint{5.0 / 200, 5.0 / 100}));

  Scene t(200, 100);
  t.rect(5, 5, 60, 60);
  t.rect(80, 5, 61, 60);  // larger, later: replaces
  const auto larger = findGrayCard(*t.img, t.mask, t.W, t.H);
  ASSERT_TRUE(larger.has_value());
  EXPECT_EQ(larger->Corners[0], (NormPoint{80.0 / 200, 5.0 / 100}));
  EXPECT_EQ(larger->Corners[2], (NormPoint{141.0 / 200, 65.0 / 100}));
}

// The largest float whose natural log does not exceed d.
float logStep(double d) {
  float v = static_cast<float>(std::exp(d));
  while (std::log(static_cast<double>(v)) > d) v = std::nextafter(v, 0.0f);
  return v;
}

TEST(GrayCard, UniformitySpread) {
  struct Case {
    double spread;
    bool found;
  };
  for (const Case& c : {Case{0.12, true}, Case{0.13, false}}) {
    Scene s(100, 100);
    s.rect(10, 10, 60, 60, 1.0f);
    // The lower half of the card a little brighter: the 5th and 95th
    // percentiles fall on the two values.
    for (int y = 40; y < 70; ++y) {
      for (int x = 10; x < 70; ++x) s.green(x, y, logStep(c.spread));
    }
    EXPECT_EQ(findGrayCard(*s.img, s.mask, s.W, s.H).has_value(), c.found) << c.spread;
  }
}

TEST(GrayCard, ReadingGrid) {
  // 60 pixels wide: every pixel is read, so stripes one pixel wide show.
  Scene s(100, 100);
  s.rect(10, 10, 60, 60, 1.0f);
  for (int y = 10; y < 70; ++y) {
    for (int x = 11; x < 70; x += 2) s.green(x, y, 5.0f);
  }
  EXPECT_FALSE(findGrayCard(*s.img, s.mask, s.W, s.H).has_value());

  // 400 pixels wide: read every 10 pixels across (and every 2 down), so
  // the columns between are never seen.
  Scene w(500, 200);
  w.rect(20, 20, 400, 100, 1.0f);
  for (int y = 20; y < 120; ++y) {
    for (int x = 20; x < 420; ++x) {
      if ((x - 20) % 10 != 0) w.green(x, y, 5.0f);
    }
  }
  EXPECT_TRUE(findGrayCard(*w.img, w.mask, w.W, w.H).has_value());
  // The same stripe on six of the forty read columns is seen.
  for (int x = 120; x <= 170; x += 10) {
    for (int y = 20; y < 120; ++y) w.green(x, y, 5.0f);
  }
  EXPECT_FALSE(findGrayCard(*w.img, w.mask, w.W, w.H).has_value());
}

// ---------------------------------------------------------------------------
// Neutral calibration

Params negative(const std::string& mode = "c41") {
  Params p;
  p.Mode = mode;
  p.Stock = "portra400";
  p.Base = {0.8f, 0.6f, 0.4f};
  p.Flare = {0.0f, 0.0f, 0.0f};
  return p;
}

// A step whose densities above base are d (red, green, blue).
Vec3 stepAt(const Params& p, const Vec3& d) {
  Vec3 s{};
  for (int c = 0; c < 3; ++c) s[c] = p.Flare[c] + (p.Base[c] - p.Flare[c]) * std::pow(10.0, -d[c]);
  return s;
}

std::string neutralError(const std::vector<Vec3>& steps, const std::vector<double>& known, const Params& p) {
  try {
    FitNeutralCalibration(steps, known, p);
  } catch (const base::Error& e) {
    return e.Text();
  }
  return "";
}

TEST(Neutral, Refusals) {
  const Params p = negative();
  const std::vector<Vec3> good = {stepAt(p, {0.2, 0.2, 0.2}), stepAt(p, {0.8, 0.8, 0.8}), stepAt(p, {1.4, 1.4, 1.4})};
  Params e6 = negative("e6");
  e6.Base = {0, 0, 0};
  Params pos = negative("pos");
  Params noBase = negative("bw");
  noBase.Base[2] = 0;
  struct Case {
    const char* name;
    std::vector<Vec3> steps;
    Params p;
    std::string want;
  };
  // A step whose red light is 0.98 of the base's is unused.
  std::vector<Vec3> redHigh = good;
  redHigh[1][0] = 0.98 * static_cast<double>(0.8f);
  const std::vector<Case> cases = {
      {"e6 before the base", good, e6, "the neutral calibration is for negatives"},
      {"pos", good, pos, "the neutral calibration is for negatives"},
      {"no base", good, noBase, "analyse the frame first (no film base)"},
      {"two steps", {good[0], good[1]}, p, "only 2 usable grey steps (need 3)"},
      {"red at 0.98 of base", redHigh, p, "only 2 usable grey steps (need 3)"},
      {"too dark", {good[0], good[1], {0.0003, 0.0003, 0.0003}}, p, "only 2 usable grey steps (need 3)"},
      {"no spread",
       {stepAt(p, {0.2, 0.5, 0.3}), stepAt(p, {0.4, 0.5, 0.2}), stepAt(p, {0.3, 0.5, 0.1})},
       p,
       "the grey steps have no density spread"},
      {"fine", good, p, ""},
      {"fine, bw", good, negative("bw"), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(neutralError(c.steps, {}, c.p), c.want) << c.name;
  // Just under 0.98 of the base is usable.
  std::vector<Vec3> under = good;
  under[1][0] = 0.979 * static_cast<double>(0.8f);
  EXPECT_EQ(neutralError(under, {}, p), "");
}

TEST(Neutral, NeutralStepsGiveIdentity) {
  const Params p = negative();
  std::vector<Vec3> steps;
  for (double d : {0.1, 0.4, 0.7, 1.0, 1.3}) steps.push_back(stepAt(p, {d, d, d}));
  const Calibration c = FitNeutralCalibration(steps, {}, p);
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(c.K[k], 1, 1e-12);
    EXPECT_NEAR(c.O[k], 0, 1e-12);
  }
  EXPECT_NEAR(c.DEAfter, 0, 1e-12);
  EXPECT_TRUE(c.Neutral);
  EXPECT_EQ(c.Stock, "portra400");
  EXPECT_EQ(c.Gamma, 0);
  const Mat3 I = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  EXPECT_EQ(c.C, I);
  EXPECT_EQ(c.N, I);
  EXPECT_EQ(c.B, (Vec3{0, 0, 0}));
  EXPECT_TRUE(c.Space.empty());
  EXPECT_TRUE(c.FromFrame.empty());
  EXPECT_FALSE(c.Created.IsZero());
  EXPECT_EQ(c.DEBefore, 0);
  EXPECT_EQ(c.DELOO, 0);
}

TEST(Neutral, LinesAndResidual) {
  const Params p = negative();
  // Red = 1.2 * green + 0.05, blue = 0.9 * green - 0.02, one step off the
  // line in red by 0.03.
  std::vector<Vec3> steps;
  const std::vector<double> g = {0.2, 0.5, 0.8, 1.1};
  for (size_t k = 0; k < g.size(); ++k) {
    const double r = 1.2 * g[k] + 0.05 + (k == 2 ? 0.03 : 0.0);
    steps.push_back(stepAt(p, {r, g[k], 0.9 * g[k] - 0.02 + 0.05}));
  }
  const Calibration c = FitNeutralCalibration(steps, {}, p);
  EXPECT_NEAR(c.K[2], 0.9, 1e-9);
  EXPECT_NEAR(c.O[2], 0.03, 1e-9);
  EXPECT_EQ(c.K[1], 1);
  EXPECT_EQ(c.O[1], 0);
  // Red residuals of a least-squares line through (0.2, 0.29), (0.5, 0.65),
  // (0.8, 1.04), (1.1, 1.37): the RMS over 2n residuals.
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  std::vector<double> rr;
  for (size_t k = 0; k < g.size(); ++k) rr.push_back(1.2 * g[k] + 0.05 + (k == 2 ? 0.03 : 0.0));
  for (size_t k = 0; k < g.size(); ++k) {
    sx += g[k];
    sy += rr[k];
    sxx += g[k] * g[k];
    sxy += g[k] * rr[k];
  }
  const double K = (4 * sxy - sx * sy) / (4 * sxx - sx * sx), O = (sy - sx * K) / 4;
  double S = 0;
  for (size_t k = 0; k < g.size(); ++k) S += (rr[k] - (K * g[k] + O)) * (rr[k] - (K * g[k] + O));
  EXPECT_NEAR(c.K[0], K, 1e-9);
  EXPECT_NEAR(c.O[0], O, 1e-9);
  EXPECT_NEAR(c.DEAfter, std::sqrt(S / 8), 1e-9);
  EXPECT_GT(c.DEAfter, 0);
}

TEST(Neutral, Gamma) {
  const Params p = negative();
  auto steps = [&](double fallPerStep) {
    std::vector<Vec3> s;
    for (int k = 0; k < 5; ++k) {
      const double d = 2.5 - fallPerStep * k;
      s.push_back(stepAt(p, {d, d, d}));
    }
    return s;
  };
  const std::vector<double> known = {0.05, 0.20, 0.35, 0.50, 0.65};
  struct Case {
    const char* name;
    double fall;
    std::vector<double> known;
    double gamma;
  };
  const std::vector<Case> cases = {
      {"slope 4 is out of range", 0.6, known, 0},
      {"slope 0.6", 0.09, known, 0.6},
      {"known for only 2 steps", 0.09, {0.05, 0.20}, 0},
      {"known for 3 steps", 0.09, {0.05, 0.20, 0.35}, 0.6},
      {"no known list", 0.09, {}, 0},
      {"slope 3 is out of range", 0.45, known, 0},
  };
  for (const Case& c : cases) {
    const Calibration cal = FitNeutralCalibration(steps(c.fall), c.known, p);
    EXPECT_NEAR(cal.Gamma, c.gamma, 1e-9) << c.name;
  }
  // Unused steps do not take their known density with them: step 1 is too
  // bright, so its entry is skipped, not shifted onto step 2.
  std::vector<Vec3> s = steps(0.09);
  s[1] = {0.79, 0.59, 0.39};
  const Calibration cal = FitNeutralCalibration(s, known, p);
  EXPECT_NEAR(cal.Gamma, 0.6, 1e-9);
}

TEST(Neutral, FlareIsTakenOff) {
  Params p = negative();
  p.Flare = {0.01f, 0.02f, 0.03f};
  std::vector<Vec3> steps;
  for (double d : {0.3, 0.9, 1.5}) steps.push_back(stepAt(p, {d, d, d}));
  const Calibration c = FitNeutralCalibration(steps, {}, p);
  EXPECT_NEAR(c.K[0], 1, 1e-6);
  EXPECT_NEAR(c.O[2], 0, 1e-6);
  // Light at or below the flare is unusable.
  steps.push_back({0.01, 0.5, 0.2});
  EXPECT_NO_THROW(FitNeutralCalibration(steps, {}, p));
}

}  // namespace
}  // namespace pelorin::neg
