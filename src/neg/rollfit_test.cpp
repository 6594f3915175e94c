// The roll-level fit: the robust fit and its frame weighting on hand-made
// sample lists, the fitted slope against statsmodels' weighted least squares
// (testdata/neg/rollfit_wls.py), start slopes, odd-frame rejection, the base
// agreement, and whole rolls of synthetic negatives with known slopes,
// including a deviant frame, clear bases, bad pictures and bad recipes.
#include "neg/rollfit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/testutil.h"
#include "neg/densstats.h"
#include "neg/levels_testing.h"
#include "neg/workcrop.h"

namespace pelorin::neg {
namespace {

using Base = std::array<float, 3>;
using testing_::kInf;
using testing_::kNaN;

constexpr int R = 0, G = 1, B = 2;

// ---- Synthetic negatives ----

// A colour negative whose grey axis is known: green density g, red density
// sR*g, blue sB*g (plus Gaussian density noise per channel), as light over
// base. g runs smoothly over the picture from gLo to gHi; with blocks the
// left and right 15 % are flat at gLo and gHi and g ramps across in between.
struct Neg {
  Base base{0.7f, 0.45f, 0.25f};
  double sR = 1.2, sB = 1.0;
  double qR = 0;  // curvature of red: sR*g + qR*g^2
  double gLo = 0.15, gHi = 1.4;
  double noise = 0;
  uint32_t seed = 1;
  int w = 532, h = 360;
  bool blocks = false;
};

imgproc::RGBPtr negative(const Neg& n) {
  auto p = imgproc::NewRGB(n.w, n.h);
  std::mt19937 rng(n.seed);
  std::normal_distribution<double> gauss(0, n.noise > 0 ? n.noise : 1);
  for (int y = 0; y < n.h; ++y) {
    for (int x = 0; x < n.w; ++x) {
      const double fx = static_cast<double>(x) / (n.w - 1), fy = static_cast<double>(y) / (n.h - 1);
      const double u = n.blocks ? std::clamp((fx - 0.15) / 0.7, 0.0, 1.0) : 0.5 * fx + 0.5 * fy;
      const double g = n.gLo + (n.gHi - n.gLo) * u;
      const double d[3] = {n.sR * g + n.qR * g * g, g, n.sB * g};
      float* s = p->Pix.data() + 3 * (static_cast<size_t>(y) * n.w + x);
      for (int c = 0; c < 3; ++c) {
        const double e = n.noise > 0 ? gauss(rng) : 0;
        s[c] = static_cast<float>(n.base[c] * std::pow(10.0, -(d[c] + e)));
      }
    }
  }
  return p;
}

Params negRecipe(const Base& base) {
  Params p;
  p.Mode = "c41";
  p.Stock = "c41";
  p.Base = base;
  return p;
}

RollFrame frame(const Neg& n) { return RollFrame{negative(n), negRecipe(n.base)}; }

// ---- Hand-made working records ----

// A record whose red and blue samples lie on y = s*x + q*x^2 + o at n
// greens evenly spread over [xLo, xHi].
rollFrame line(double s, int n, double xLo = 0.2, double xHi = 1.2, double o = 0, double q = 0) {
  rollFrame r;
  for (int k = 0; k < n; ++k) {
    const double x = xLo + (xHi - xLo) * k / std::max(n - 1, 1);
    for (int c : {R, B}) {
      r.x[c].push_back(x);
      r.y[c].push_back(s * x + q * x * x + o);
    }
  }
  r.g05 = xLo;
  r.g95 = xHi;
  r.own = {s, 1, s};
  r.ok = true;
  return r;
}

std::vector<bool> all(size_t n) { return std::vector<bool>(n, true); }

double sum(const std::vector<double>& v) {
  double t = 0;
  for (double x : v) t += x;
  return t;
}

// ---- median, solveSQ, rollBases ----

TEST(RollFit, Median) {
  struct Row {
    std::vector<double> v;
    double want;
  };
  const std::vector<Row> rows = {
      {{}, 0}, {{3}, 3}, {{1, 3}, 2}, {{3, 1, 2}, 2}, {{4, 1, 3, 2}, 2.5}, {{1.1, 1.2}, 1.15}, {{5, -1, 5, 7}, 5},
  };
  for (const Row& r : rows) {
    const std::vector<double> before = r.v;
    EXPECT_DOUBLE_EQ(median(r.v), r.want);
    EXPECT_EQ(r.v, before);
  }
  // A NaN does not upset the sort.
  const std::vector<double> withNaN = {std::nan(""), 1, 2};
  EXPECT_EQ(median(withNaN), 1);
}

TEST(RollFit, SolveSQ) {
  // Moments of y = s x + q x^2 at x = 0.2 .. 1.6 with unit weights.
  auto moments = [](double s, double q) {
    std::array<double, 5> m{};
    for (int k = 0; k <= 14; ++k) {
      const double x = 0.2 + 0.1 * k, y = s * x + q * x * x;
      m[0] += x * x;
      m[1] += x * y;
      m[2] += x * x * x;
      m[3] += x * x * x * x;
      m[4] += x * x * y;
    }
    return m;
  };
  struct Row {
    std::string name;
    std::array<double, 5> m;
    bool curved;
    double span, wantS, wantQ;
  };
  const auto m = moments(1.1, 0.2);
  const auto steep = moments(1.1, 0.6);
  // With the curvature held at 0.45 * 1.1 / 1: s = (B - C q) / A.
  const double qLim = 0.45 * 1.1 / 1.0;
  const double sLim = (steep[1] - steep[2] * qLim) / steep[0];
  const std::vector<Row> rows = {
      {"line", {2, 2.4, 0, 0, 0}, false, 1, 1.2, 0},
      {"line clamped high", {1, 5, 0, 0, 0}, false, 1, 3, 0},
      {"line clamped low", {1, 0.1, 0, 0, 0}, false, 1, 0.25, 0},
      {"curve ignored when off", m, false, 1, m[1] / m[0], 0},
      {"curve", m, true, 1, 1.1, 0.2},
      {"curve held at its limit", steep, true, 1, sLim, qLim},
      {"single green: no curvature", {2, 2.4, 2, 2, 2.4}, true, 1, 1.2, 0},
  };
  for (const Row& r : rows) {
    const auto [s, q] = solveSQ(r.m[0], r.m[1], r.m[2], r.m[3], r.m[4], r.curved, r.span);
    EXPECT_NEAR(s, r.wantS, 1e-9) << r.name;
    EXPECT_NEAR(q, r.wantQ, 1e-9) << r.name;
  }
  // A negative curvature beyond the limit keeps its sign.
  const auto neg = moments(1.1, -0.6);
  EXPECT_NEAR(solveSQ(neg[0], neg[1], neg[2], neg[3], neg[4], true, 1).second, -qLim, 1e-12);
}

TEST(RollFit, RollBases) {
  auto frames = [](std::vector<Base> bases) {
    std::vector<RollFrame> f;
    for (const Base& b : bases) f.push_back(RollFrame{imgproc::NewRGB(0, 0), negRecipe(b)});
    return f;
  };
  struct Row {
    std::string name;
    std::vector<Base> in, want;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Row> rows = {
      {"agree: medians", {{0.7f, 0.45f, 0.25f}, {0.72f, 0.46f, 0.26f}, {0.68f, 0.44f, 0.24f}},
       {{0.7f, 0.45f, 0.25f}, {0.7f, 0.45f, 0.25f}, {0.7f, 0.45f, 0.25f}}},
      {"even count: mean of the middle two", {{0.7f, 0.4f, 0.2f}, {0.72f, 0.42f, 0.22f}},
       {{static_cast<float>((double(0.7f) + double(0.72f)) / 2), static_cast<float>((double(0.4f) + double(0.42f)) / 2),
         static_cast<float>((double(0.2f) + double(0.22f)) / 2)}}},
      {"9 % off agrees", {{0.7f, 0.45f, 0.25f}, {0.7f, 0.45f, 0.25f}, {0.7f, 0.45f, 0.2725f}},
       {{0.7f, 0.45f, 0.25f}, {0.7f, 0.45f, 0.25f}, {0.7f, 0.45f, 0.25f}}},
      {"11 % off keeps own", {{0.7f, 0.45f, 0.25f}, {0.7f, 0.45f, 0.25f}, {0.7f, 0.45f, 0.2775f}},
       {{0.7f, 0.45f, 0.25f}, {0.7f, 0.45f, 0.25f}, {0.7f, 0.45f, 0.2775f}}},
      {"a zero base keeps own, unmeasured becomes unknown",
       {{0.7f, 0.45f, 0.25f}, {0.7f, 0.45f, 0.25f}, {0, 0, 0}},
       {{0.7f, 0.45f, 0.25f}, {0.7f, 0.45f, 0.25f}, {1, 1, 1}}},
      {"zero red only", {{0.7f, 0.45f, 0.25f}, {0, 0.45f, 0.25f}, {0.7f, 0.45f, 0.25f}},
       {{0.7f, 0.45f, 0.25f}, {0, 0.45f, 0.25f}, {0.7f, 0.45f, 0.25f}}},
      {"all zero", {{0, 0, 0}, {0, 0, 0}}, {{1, 1, 1}, {1, 1, 1}}},
      {"not a number", {{0.7f, 0.45f, 0.25f}, {0.7f, nan, 0.25f}, {0.7f, 0.45f, nan}},
       {{0.7f, 0.45f, 0.25f}, {1, 1, 1}, {1, 1, 1}}},
      {"none", {}, {}},
  };
  for (const Row& r : rows) {
    const auto got = rollBases(frames(r.in));
    ASSERT_EQ(got.size(), r.want.size() == 1 ? r.in.size() : r.want.size()) << r.name;
    for (size_t i = 0; i < got.size(); ++i) {
      const Base& want = r.want.size() == 1 ? r.want[0] : r.want[i];
      EXPECT_EQ(got[i], want) << r.name << " frame " << i;
    }
  }
}

// ---- prepareRollFrame ----

TEST(RollFit, PrepareRollFrame) {
  Neg n;
  n.noise = 0.004;
  const RollFrame f = frame(n);
  const rollFrame rec = prepareRollFrame("anchor", f, n.base);
  ASSERT_TRUE(rec.ok);
  EXPECT_NEAR(rec.own[R], 1.2, 0.02);
  EXPECT_EQ(rec.own[G], 1);
  EXPECT_NEAR(rec.own[B], 1.0, 0.02);
  EXPECT_LE(rec.loG, rec.g05);
  EXPECT_LT(rec.g05, rec.g95);
  EXPECT_LE(rec.g95, rec.hiG);

  // The samples: the pixels usable in the channel with green within
  // [g05, g95], in pixel order, every k-th kept once there are 40000.
  const auto work = cropWork(*f.Img, f.P.Crop, f.P.Angle, 0.03, 500);
  EXPECT_EQ(work->W, 500);
  const densPlane plane = newDensPlane(*work, n.base);
  std::vector<double> greens;
  for (const Dens3& d : plane.presentSet().D) greens.push_back(d[G]);
  std::sort(greens.begin(), greens.end());
  const size_t t = greens.size() - 1;
  EXPECT_EQ(rec.loG, greens[static_cast<size_t>(0.002 * t)]);
  EXPECT_EQ(rec.hiG, greens[static_cast<size_t>(0.998 * t)]);
  EXPECT_EQ(rec.g05, greens[static_cast<size_t>(0.05 * t)]);
  EXPECT_EQ(rec.g95, greens[static_cast<size_t>(0.95 * t)]);
  for (int c : {R, B}) {
    std::vector<double> xs, ys;
    for (const Dens3& d : plane.fitSet(c).D) {
      if (d[G] >= rec.g05 && d[G] <= rec.g95) {
        xs.push_back(d[G]);
        ys.push_back(d[c]);
      }
    }
    ASSERT_GE(xs.size(), 40000u);
    const size_t k = xs.size() / 40000 + 1;
    std::vector<double> wantX, wantY;
    for (size_t i = 0; i < xs.size(); i += k) {
      wantX.push_back(xs[i]);
      wantY.push_back(ys[i]);
    }
    EXPECT_EQ(rec.x[c], wantX) << c;
    EXPECT_EQ(rec.y[c], wantY) << c;
    EXPECT_LE(rec.x[c].size(), 40000u);
  }
  EXPECT_TRUE(rec.x[G].empty());

  // Under 40000 samples nothing is dropped: a strip 500 x 60 of work picture.
  RollFrame strip = f;
  strip.P.Crop = {0, 0.4, 1, 60 / (0.94 * n.h)};
  const rollFrame small = prepareRollFrame("", strip, n.base);
  ASSERT_TRUE(small.ok);
  const auto sw = cropWork(*strip.Img, strip.P.Crop, 0, 0.03, 500);
  const densPlane sp = newDensPlane(*sw, n.base);
  size_t want = 0;
  for (const Dens3& d : sp.fitSet(R).D) want += d[G] >= small.g05 && d[G] <= small.g95;
  EXPECT_LT(want, 40000u);
  EXPECT_EQ(small.x[R].size(), want);
}

TEST(RollFit, PrepareRollFrameFallbacks) {
  const Base base{0.7f, 0.45f, 0.25f};
  auto uniform = [](float v) {
    auto p = imgproc::NewRGB(64, 48);
    std::fill(p->Pix.begin(), p->Pix.end(), v);
    return p;
  };
  // No picture, or no valid pixel: an empty record.
  for (const imgproc::RGBPtr& pic : {imgproc::RGBPtr{}, imgproc::NewRGB(0, 0), uniform(kNaN), uniform(kInf)}) {
    const rollFrame rec = prepareRollFrame("anchor", RollFrame{pic, negRecipe(base)}, base);
    EXPECT_FALSE(rec.ok);
    EXPECT_EQ(rec.own, (std::array<double, 3>{0, 0, 0}));
    EXPECT_EQ(rec.loG, 0);
    EXPECT_EQ(rec.hiG, 0);
    EXPECT_TRUE(rec.x[R].empty());
  }
  // Clipped everywhere: valid, but nothing usable to fit.
  const rollFrame clipped = prepareRollFrame("anchor", RollFrame{uniform(0.99f), negRecipe(base)}, base);
  EXPECT_FALSE(clipped.ok);
  EXPECT_TRUE(clipped.x[R].empty());
  // A flat frame has no own slopes (the green span is under 0.05) but takes
  // part in the fit.
  const rollFrame flat = prepareRollFrame("anchor", RollFrame{uniform(0.1f), negRecipe(base)}, base);
  EXPECT_TRUE(flat.ok);
  EXPECT_EQ(flat.own, (std::array<double, 3>{0, 1, 0}));
}

// ---- rollFitFrom, bestRollFit, without, frameLine ----

TEST(RollFit, RollFitFromNoFrames) {
  const std::vector<rollFrame> recs = {line(1.2, 600), line(1.2, 600)};
  const rollFit f = rollFitFrom(recs, {false, false}, R, 1.3, false, false);
  EXPECT_EQ(f.slope, 1.3);
  EXPECT_EQ(f.curve, 0);
  EXPECT_EQ(f.score, 0);
  EXPECT_EQ(f.shares, (std::vector<double>{0, 0}));
  EXPECT_EQ(f.sxx, (std::vector<double>{0, 0}));
  EXPECT_EQ(f.offsets, (std::vector<double>{0, 0}));
}

TEST(RollFit, RollFitFromLines) {
  // Clean data: the slope, full weights, shares in proportion to Σx².
  {
    const std::vector<rollFrame> recs = {line(1.2, 600), line(1.2, 900, 0.4, 1.6), line(1.2, 600)};
    const rollFit f = rollFitFrom(recs, {true, false, true}, B, 1.0, false, false);
    EXPECT_NEAR(f.slope, 1.2, 1e-9);
    EXPECT_NEAR(f.score, 1, 1e-9);
    EXPECT_EQ(f.shares[1], 0);
    EXPECT_EQ(f.sxx[1], 0);
    EXPECT_NEAR(f.shares[0], 0.5, 1e-12);
    EXPECT_NEAR(f.shares[0] + f.shares[2], 1, 1e-12);
  }
  // Offsets on: each frame's own offset is found.
  {
    const double o[4] = {0, 0.05, -0.03, 0.1};
    std::vector<rollFrame> recs;
    for (double v : o) recs.push_back(line(1.2, 700, 0.2, 1.2, v));
    const rollFit on = rollFitFrom(recs, all(4), R, 1.2, false, true);
    EXPECT_NEAR(on.slope, 1.2, 1e-6);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(on.offsets[static_cast<size_t>(i)], o[i], 1e-6) << i;
    const rollFit off = rollFitFrom(recs, all(4), R, 1.2, false, false);
    EXPECT_EQ(off.offsets, std::vector<double>(4, 0));
  }
  // Curvature on: slope and curvature of a bent axis.
  {
    const std::vector<rollFrame> recs = {line(1.1, 800, 0.1, 1.5, 0, 0.2), line(1.1, 800, 0.3, 1.5, 0, 0.2)};
    const rollFit f = rollFitFrom(recs, all(2), R, 1.1, true, false);
    EXPECT_TRUE(f.curved);
    EXPECT_NEAR(f.slope, 1.1, 1e-6);
    EXPECT_NEAR(f.curve, 0.2, 1e-6);
  }
}

// Every frame counts alike whatever its sample count, and no frame takes more
// than cap = max(1/nOK, 0.25) of the weight, after three capping rounds.
TEST(RollFit, FrameWeights) {
  std::vector<std::vector<double>> w;
  {
    const std::vector<rollFrame> recs = {line(1.2, 500), line(1.2, 2000)};
    rollFitFrom(recs, all(2), R, 1.2, false, false, &w);
    EXPECT_NEAR(sum(w[0]), sum(w[1]), 1e-12);
    EXPECT_NEAR(sum(w[0]), 1, 1e-12);
  }
  // Frame 0 lies on the axis (mean weight 1); frames 1 to 4 have only 10 %
  // of their samples on it (mean weight 0.1). Frame 0's part 1/1.4 is cut
  // to 0.25 of the total three times: 0.35, then 0.1875, then 0.146875.
  std::vector<rollFrame> recs = {line(1.2, 1000)};
  for (int i = 1; i < 5; ++i) {
    rollFrame r = line(1.2, 1000);
    for (int c : {R, B}) {
      for (size_t k = 0; k < r.y[c].size(); ++k) {
        if (k % 10 != 0) r.y[c][k] += 1.0;
      }
    }
    recs.push_back(r);
  }
  const rollFit f = rollFitFrom(recs, all(5), R, 1.2, false, false, &w);
  EXPECT_NEAR(f.slope, 1.2, 1e-12);
  EXPECT_NEAR(sum(w[0]), 0.146875, 1e-12);
  for (int i = 1; i < 5; ++i) EXPECT_NEAR(sum(w[static_cast<size_t>(i)]), 0.1, 1e-12) << i;
  EXPECT_NEAR(f.score, (1000 + 4 * 100) / 5000.0, 1e-12);
}

// A later start replaces the first only when its score is higher by more
// than 0.002. The samples hold two axes, 1.15 and 1.0; each start settles on
// its own, with the share of samples on it as its score.
TEST(RollFit, BestRollFitStarts) {
  auto twoAxes = [](int nA, int nB) {
    rollFrame r;
    for (int k = 0; k < nA + nB; ++k) {
      const bool a = k < nA;
      const double x = 0.8 + (a ? k : k - nA) / double(a ? nA : nB);
      r.x[R].push_back(x);
      r.y[R].push_back((a ? 1.15 : 1.0) * x);
    }
    r.x[B] = r.x[R];
    r.y[B] = r.y[R];
    r.g95 = 1.8;
    r.ok = true;
    return std::vector<rollFrame>{r};
  };
  struct Row {
    std::string name;
    int nA, nB;
    std::vector<double> starts;
    double want;
  };
  const std::vector<Row> rows = {
      {"second better by 0.0005: first kept", 1000, 1001, {1.15, 1.0}, 1.15},
      {"second better by 0.005: second wins", 1000, 1010, {1.15, 1.0}, 1.0},
      {"order decides a near tie", 1000, 1001, {1.0, 1.15}, 1.0},
      {"first better", 1010, 1000, {1.0, 1.15}, 1.15},
      {"no starts means 1.0", 1010, 1000, {}, 1.0},
  };
  for (const Row& r : rows) {
    const rollFit f = bestRollFit(twoAxes(r.nA, r.nB), {true}, R, r.starts, false, false);
    EXPECT_NEAR(f.slope, r.want, 1e-6) << r.name;
  }
}

TEST(RollFit, WithoutAndFrameLine) {
  rollFit f;
  f.slope = 1.36;
  f.curve = 0.1;
  f.sxx = {1, 1, 1, 1, 1};
  f.sxy = {1.2, 1.2, 1.2, 1.2, 2.0};
  f.sx3 = {1, 1, 1, 1, 3};
  f.sx4 = f.sx2y = std::vector<double>(5, 0);
  f.offsets = {0, 0.02};
  EXPECT_DOUBLE_EQ(f.without(4), 1.2);
  EXPECT_DOUBLE_EQ(f.without(0), (3.6 + 2.0) / 4);
  f.curved = true;
  EXPECT_DOUBLE_EQ(f.without(4), (4.8 - 0.1 * 4) / 4);
  EXPECT_DOUBLE_EQ(f.without(0), (5.6 - 0.1 * 6) / 4);
  rollFit empty;
  empty.slope = 1.7;
  empty.sxx = {1e-13, 0};
  empty.sxy = empty.sx3 = {1, 0};
  EXPECT_EQ(empty.without(1), 1.7);

  // frameLine: the offset and slope; with curvature the straight line
  // through s x + q x^2 over x = 0, 1, 2 is b = s + 2q, a = -q/3.
  rollFrame rec;
  rec.x[R] = {0, 1, 2};
  rollFit c;
  c.slope = 1.2;
  c.curve = 0.3;
  c.curved = true;
  c.offsets = {0.05};
  auto [a, b] = c.frameLine(0, rec);
  EXPECT_NEAR(a, 0.05 - 0.1, 1e-12);
  EXPECT_NEAR(b, 1.8, 1e-12);
  rollFrame blueOnly;
  blueOnly.x[B] = {0, 1, 2};
  std::tie(a, b) = c.frameLine(3, blueOnly);  // no offset entry: 0
  EXPECT_NEAR(a, -0.1, 1e-12);
  EXPECT_NEAR(b, 1.8, 1e-12);
  rollFrame one;
  one.x[R] = {1};
  EXPECT_EQ(c.frameLine(0, one), (std::pair<double, double>{0.05, 1.2}));
  c.curved = false;
  EXPECT_EQ(c.frameLine(0, rec), (std::pair<double, double>{0.05, 1.2}));
  c.curved = true;
  c.curve = 0;
  EXPECT_EQ(c.frameLine(0, rec), (std::pair<double, double>{0.05, 1.2}));
}

// ---- rejectOddFrames ----

rollFit handFit(double slope, std::vector<double> sxy, std::vector<double> shares) {
  rollFit f;
  f.slope = slope;
  f.sxx.assign(sxy.size(), 1);
  f.sxy = std::move(sxy);
  f.sx3 = f.sx4 = f.sx2y = f.offsets = std::vector<double>(f.sxx.size(), 0);
  f.shares = std::move(shares);
  return f;
}

TEST(RollFit, RejectOddFrames) {
  const std::string moves(kRollMovesFit), offAxis(kRollOffAxis);
  struct Row {
    std::string name;
    std::vector<double> ownR, ownB;
    std::vector<bool> inFit;
    rollFit red, blue;
    bool wantAny;
    std::vector<std::string> wantReasons;  // "" = kept
    std::vector<bool> wantInFit;
  };
  const std::vector<double> flat5 = {1.2, 1.2, 1.2, 1.2, 1.2};
  const std::vector<double> even5 = {0.2, 0.2, 0.2, 0.2, 0.2};
  const rollFit steady5 = handFit(1.2, flat5, even5);
  const rollFit blue5 = handFit(1.0, {1, 1, 1, 1, 1}, even5);
  const std::vector<double> ones5 = {1, 1, 1, 1, 1};
  const std::vector<Row> rows = {
      {"moves the fit", {1.2, 1.2, 1.21, 1.19, 1.6}, ones5, all(5),
       handFit(1.36, {1.2, 1.2, 1.2, 1.2, 2.0}, even5), blue5, true,
       {"", "", "", "", moves}, {true, true, true, true, false}},
      {"off the axis", {1.2, 1.2, 1.21, 1.19, 1.6}, ones5, all(5),
       handFit(1.2, flat5, {0.24, 0.24, 0.24, 0.24, 0.04}), blue5, true,
       {"", "", "", "", offAxis}, {true, true, true, true, false}},
      {"far but holding its share", {1.2, 1.2, 1.21, 1.19, 1.6}, ones5, all(5),
       handFit(1.2, flat5, {0.235, 0.235, 0.235, 0.235, 0.06}), blue5, false, {"", "", "", "", ""}, all(5)},
      {"within 4.4478 x 0.01", {1.2, 1.2, 1.2, 1.2, 1.244}, ones5, all(5),
       handFit(1.2, flat5, {0.24, 0.24, 0.24, 0.24, 0.04}), blue5, false, {"", "", "", "", ""}, all(5)},
      {"beyond 4.4478 x 0.01", {1.2, 1.2, 1.2, 1.2, 1.245}, ones5, all(5),
       handFit(1.2, flat5, {0.24, 0.24, 0.24, 0.24, 0.04}), blue5, true, {"", "", "", "", offAxis},
       {true, true, true, true, false}},
      {"blue", ones5, {1.0, 1.0, 1.0, 1.0, 0.7}, all(5), steady5,
       handFit(1.0, {1, 1, 1, 1, 1}, {0.24, 0.24, 0.24, 0.24, 0.04}), true, {"", "", "", "", offAxis},
       {true, true, true, true, false}},
      {"red first: not examined again for blue", {1.2, 1.2, 1.21, 1.19, 1.6}, {1.0, 1.0, 1.0, 1.0, 0.7}, all(5),
       handFit(1.36, {1.2, 1.2, 1.2, 1.2, 2.0}, even5),
       handFit(1.0, {1, 1, 1, 1, 1}, {0.24, 0.24, 0.24, 0.24, 0.04}), true, {"", "", "", "", moves},
       {true, true, true, true, false}},
      {"fewer than 4 in the fit", {1.2, 1.2, 1.21, 1.19, 1.6}, ones5, {false, false, true, true, true},
       handFit(1.36, {1.2, 1.2, 1.2, 1.2, 2.0}, {0, 0, 0.5, 0.45, 0.05}), blue5, false, {"", "", "", "", ""},
       {false, false, true, true, true}},
      {"frames outside the fit are not examined", {1.2, 1.2, 1.2, 1.2, 1.2, 1.6}, {1, 1, 1, 1, 1, 1},
       {true, true, true, true, true, false}, handFit(1.2, {1.2, 1.2, 1.2, 1.2, 1.2, 1.2}, {.2, .2, .2, .2, .2, 0}),
       handFit(1.0, {1, 1, 1, 1, 1, 1}, {.2, .2, .2, .2, .2, 0}), false, {"", "", "", "", "", ""},
       {true, true, true, true, true, false}},
      // Own slopes of 0 (not measured) stay out of the median: with them it
      // would be 0.6 with a spread that hides frame 5.
      {"unmeasured own slopes", {0, 0, 0, 1.2, 1.2, 1.6}, {1, 1, 1, 1, 1, 1}, all(6),
       handFit(1.2, {1.2, 1.2, 1.2, 1.2, 1.2, 1.2}, {.19, .19, .19, .19, .19, .03}),
       handFit(1.0, {1, 1, 1, 1, 1, 1}, {.2, .2, .2, .2, .2, 0}), true, {"", "", "", "", "", offAxis},
       {true, true, true, true, true, false}},
      // Frame 4 leaves for red; blue's median still counts it (the in-fit
      // list is frozen until the end), so blue's spread keeps 3 and 5.
      {"frozen in-fit list", {1.2, 1.2, 1.2, 1.2, 1.6, 1.2}, {1.0, 1.0, 1.0, 1.3, 1.3, 1.3}, all(6),
       handFit(1.28, {1.2, 1.2, 1.2, 1.2, 1.6, 1.2}, {.18, .18, .18, .18, .1, .18}),
       handFit(1.0, {1, 1, 1, 1, 1, 1}, {.3, .3, .3, .01, .08, .01}), true, {"", "", "", "", moves, ""},
       {true, true, true, true, false, true}},
  };
  for (const Row& r : rows) {
    const size_t n = r.ownR.size();
    std::vector<rollFrame> recs(n);
    for (size_t i = 0; i < n; ++i) recs[i].own = {r.ownR[i], 1, r.ownB[i]};
    std::vector<bool> inFit = r.inFit;
    std::vector<RollFrameResult> results(n);
    const bool any = rejectOddFrames(recs, inFit, results, {r.red, rollFit{}, r.blue});
    EXPECT_EQ(any, r.wantAny) << r.name;
    EXPECT_EQ(inFit, r.wantInFit) << r.name;
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(results[i].Reason, r.wantReasons[i]) << r.name << " frame " << i;
      EXPECT_EQ(results[i].Rejected, !r.wantReasons[i].empty()) << r.name << " frame " << i;
    }
  }
}

// ---- The fitted slope against statsmodels ----

// Weighted samples handed to testdata/neg/rollfit_wls.py, which answers the
// statsmodels WLS coefficients of every data set in one run.
struct WLSOracle {
  testutil::TempDir dir;
  std::string jobs;
  static bool available() {
    return testutil::run("/usr/bin/python3 -c 'import statsmodels, numpy' >/dev/null 2>&1") == 0;
  }
  void put(const std::string& path, const std::vector<double>& v) {
    std::string bytes(v.size() * sizeof(double), '\0');
    if (!v.empty()) std::memcpy(bytes.data(), v.data(), bytes.size());
    testutil::writeFile(path, bytes);
  }
  // Adds data set name: the samples of channel c with their final weights,
  // fitted on x (mode "line") or on x and x^2 ("curve").
  void add(const std::string& name, const std::string& mode, const std::vector<rollFrame>& recs, int c,
           const std::vector<std::vector<double>>& w) {
    std::vector<double> xs, ys, ws;
    for (size_t i = 0; i < recs.size(); ++i) {
      for (size_t k = 0; k < w[i].size(); ++k) {
        xs.push_back(recs[i].x[c][k]);
        ys.push_back(recs[i].y[c][k]);
        ws.push_back(w[i][k]);
      }
    }
    put(dir / (name + ".x"), xs);
    put(dir / (name + ".y"), ys);
    put(dir / (name + ".w"), ws);
    jobs += " " + name + ":" + mode;
  }
  // Coefficients by data set name.
  std::map<std::string, std::vector<double>> run() {
    const std::string out = testutil::output("/usr/bin/python3 " + std::string(PELORIN_SOURCE_DIR) +
                                             "/testdata/neg/rollfit_wls.py " + dir.path() + jobs);
    std::map<std::string, std::vector<double>> got;
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);) {
      std::istringstream in(l);
      std::string name;
      in >> name;
      for (double v; in >> v;) got[name].push_back(v);
    }
    return got;
  }
};

TEST(RollFit, SlopeMatchesStatsmodelsWLS) {
  if (!WLSOracle::available()) GTEST_SKIP() << "python3-statsmodels not installed";
  WLSOracle oracle;
  // A clean roll of four noisy frames, prepared from their pictures.
  std::vector<rollFrame> recs;
  for (uint32_t i = 0; i < 4; ++i) {
    Neg n;
    n.noise = 0.02;
    n.seed = 10 + i;
    n.gHi = 1.2 + 0.1 * i;
    recs.push_back(prepareRollFrame("anchor", frame(n), n.base));
    ASSERT_TRUE(recs.back().ok);
  }
  std::vector<std::vector<double>> w;
  const rollFit red = rollFitFrom(recs, all(4), R, 1.0, false, false, &w);
  oracle.add("red", "line", recs, R, w);
  const rollFit blue = rollFitFrom(recs, all(4), B, 1.0, false, false, &w);
  oracle.add("blue", "line", recs, B, w);
  // With curvature: slope and curvature are the WLS fit on x and x^2.
  std::vector<rollFrame> bent;
  std::mt19937 rng(7);
  std::normal_distribution<double> e(0, 0.01);
  for (int i = 0; i < 3; ++i) {
    rollFrame r = line(1.1, 3000, 0.1, 1.5, 0, 0.15);
    for (double& y : r.y[R]) y += e(rng);
    bent.push_back(r);
  }
  const rollFit curved = rollFitFrom(bent, all(3), R, 1.1, true, false, &w);
  oracle.add("curve", "curve", bent, R, w);

  auto got = oracle.run();
  ASSERT_EQ(got["red"].size(), 1u);
  ASSERT_EQ(got["blue"].size(), 1u);
  ASSERT_EQ(got["curve"].size(), 2u);
  EXPECT_NEAR(red.slope, got["red"][0], 1e-9);
  EXPECT_NEAR(blue.slope, got["blue"][0], 1e-9);
  EXPECT_NEAR(red.slope, 1.2, 0.02);
  EXPECT_NEAR(blue.slope, 1.0, 0.02);
  EXPECT_NEAR(curved.slope, got["curve"][0], 1e-9);
  EXPECT_NEAR(curved.curve, got["curve"][1], 1e-9);
  EXPECT_NEAR(curved.curve, 0.15, 0.02);
}

// ---- Whole rolls ----

TEST(RollFit, RollFrameFrom) {
  auto pic = imgproc::NewRGB(2400, 1000);
  std::fill(pic->Pix.begin(), pic->Pix.end(), 0.3f);
  Params p = negRecipe({0.7f, 0.45f, 0.25f});
  p.Flare = {0.01f, 0.02f, 0.03f};
  p.Rotate90 = 1;
  const RollFrame f = RollFrameFrom(pic, p);
  ASSERT_TRUE(f.Img);
  EXPECT_EQ(f.Img->W, 500);
  EXPECT_EQ(f.Img->H, 1200);
  EXPECT_EQ(f.P.Flare, (Base{0, 0, 0}));
  EXPECT_EQ(f.P.Base, (Base{0.7f - 0.01f, 0.45f - 0.02f, 0.25f - 0.03f}));
  EXPECT_EQ(f.Img->At(10, 10), (Base{0.3f - 0.01f, 0.3f - 0.02f, 0.3f - 0.03f}));
  EXPECT_EQ(pic->Pix[0], 0.3f);

  // Small, unturned and without flare: the picture itself.
  auto small = imgproc::NewRGB(300, 200);
  const RollFrame same = RollFrameFrom(small, negRecipe({0.7f, 0.45f, 0.25f}));
  EXPECT_EQ(same.Img.get(), small.get());
  const RollFrame none = RollFrameFrom(nullptr, negRecipe({0.7f, 0.45f, 0.25f}));
  ASSERT_TRUE(none.Img);
  EXPECT_EQ(none.Img->W * none.Img->H, 0);
}

TEST(RollFit, NoFrames) {
  const RollSummary s = RollLevels({}, false, false, "");
  EXPECT_EQ(s.Slope, (std::array<double, 3>{1, 1, 1}));
  EXPECT_EQ(s.Curve, (std::array<double, 3>{0, 0, 0}));
  EXPECT_TRUE(s.Frames.empty());
}

std::vector<RollFrame> roll(const std::vector<double>& redSlopes, double noise = 0.004) {
  std::vector<RollFrame> frames;
  for (size_t i = 0; i < redSlopes.size(); ++i) {
    Neg n;
    n.sR = redSlopes[i];
    n.noise = noise;
    n.seed = static_cast<uint32_t>(100 + i);
    n.gHi = 1.3 + 0.05 * static_cast<double>(i % 3);
    frames.push_back(frame(n));
  }
  return frames;
}

TEST(RollFit, DeviantFrameSetAside) {
  const RollSummary s = RollLevels(roll({1.2, 1.2, 1.2, 1.6, 1.2, 1.2}), false, false, "");
  ASSERT_EQ(s.Frames.size(), 6u);
  EXPECT_NEAR(s.Slope[R], 1.2, 0.01);
  EXPECT_NEAR(s.Slope[B], 1.0, 0.01);
  for (size_t i = 0; i < 6; ++i) {
    const RollFrameResult& r = s.Frames[i];
    if (i == 3) {
      EXPECT_TRUE(r.Rejected);
      EXPECT_EQ(r.Reason, "odd frame: own slope far from the roll's and its pixels are off the roll's axis");
      EXPECT_NEAR(r.Own[R], 1.6, 0.03);
      // Set aside, it still gets levels from the roll's slope; out of the
      // fit it holds no share and has no influence.
      EXPECT_EQ(r.Used[R], s.Slope[R]);
      EXPECT_EQ(r.Share, 0);
      EXPECT_EQ(r.Influence[R], 0);
    } else {
      EXPECT_FALSE(r.Rejected) << i;
      EXPECT_EQ(r.Reason, "") << i;
      EXPECT_NEAR(r.Own[R], 1.2, 0.02) << i;
      EXPECT_GT(r.Share, 0.1) << i;
      EXPECT_LT(std::abs(r.Influence[R]), 0.01) << i;
    }
    EXPECT_EQ(r.Own[G], 1);
    EXPECT_EQ(r.Used[G], 1);
    EXPECT_EQ(r.Offset, (std::array<double, 3>{0, 0, 0}));
    EXPECT_EQ(r.Influence[G], 0);
    EXPECT_EQ(r.Base, (Base{0.7f, 0.45f, 0.25f}));
  }
}

TEST(RollFit, ThreeFramesNeverOdd) {
  const RollSummary s = RollLevels(roll({1.2, 1.6, 1.2}), false, false, "");
  for (const RollFrameResult& r : s.Frames) {
    EXPECT_FALSE(r.Rejected);
    EXPECT_EQ(r.Reason, "");
  }
}

// Two frames with own red slopes near 1.1 and 1.2 start the red fit from
// their median, about 1.15, and from 1.0.
TEST(RollFit, StartSlopes) {
  const std::vector<RollFrame> frames = roll({1.1, 1.2}, 0.03);
  const RollSummary s = RollLevels(frames, false, false, "");
  std::vector<rollFrame> recs;
  for (const RollFrame& f : frames) recs.push_back(prepareRollFrame("anchor", f, f.P.Base));
  const std::vector<double> own = {recs[0].own[R], recs[1].own[R]};
  EXPECT_NEAR(median(own), 1.15, 0.02);
  const std::vector<double> starts = {median(own), 1.0};
  EXPECT_EQ(s.Slope[R], bestRollFit(recs, all(2), R, starts, false, false).slope);
  EXPECT_EQ(s.Frames[0].Own, recs[0].own);
}

// Levels are the frame's green percentiles and the roll's slope, widened by
// 0.01 in 32-bit arithmetic: loG 0.1, hiG 1.6 and slope 1.2 give red 0.11
// and 1.93.
TEST(RollFit, LevelsFromGreenAndSlope) {
  Neg n;
  n.blocks = true;
  n.gLo = 0.1;
  n.gHi = 1.6;
  n.sR = 1.2;
  const std::vector<RollFrame> frames = {frame(n)};
  const RollSummary s = RollLevels(frames, false, false, "");
  const rollFrame rec = prepareRollFrame("anchor", frames[0], n.base);
  EXPECT_NEAR(rec.loG, 0.1, 1e-6);
  EXPECT_NEAR(rec.hiG, 1.6, 1e-6);
  const RollFrameResult& r = s.Frames[0];
  EXPECT_NEAR(s.Slope[R], 1.2, 1e-4);
  EXPECT_NEAR(r.DLo[R], 0.11, 2e-4);
  EXPECT_NEAR(r.DHi[R], 1.93, 2e-4);
  EXPECT_NEAR(r.DLo[G], 0.09, 1e-6);
  EXPECT_NEAR(r.DHi[G], 1.61, 1e-6);
  EXPECT_EQ(r.DLo[R], static_cast<float>(r.Offset[R] + r.Used[R] * rec.loG) - 0.01f);
  EXPECT_EQ(r.DHi[R], static_cast<float>(r.Offset[R] + r.Used[R] * rec.hiG) + 0.01f);
  EXPECT_EQ(r.DLo[G], static_cast<float>(rec.loG) - 0.01f);
  EXPECT_EQ(r.DHi[G], static_cast<float>(rec.hiG) + 0.01f);
  EXPECT_EQ(r.Used[R], s.Slope[R]);
}

// A frame whose blue base light is 0.97 keeps its blue slope within [0.5, 2]
// even when the roll's is 2.4.
TEST(RollFit, ClearBaseClampsSlope) {
  std::vector<RollFrame> frames;
  for (int i = 0; i < 4; ++i) {
    Neg n;
    n.sB = 2.4;
    n.gLo = 0.05;
    n.gHi = 0.7;
    n.seed = static_cast<uint32_t>(i + 1);
    n.noise = 0.004;
    if (i == 3) n.base = {0.7f, 0.45f, 0.97f};
    frames.push_back(frame(n));
  }
  const RollSummary s = RollLevels(frames, false, false, "");
  EXPECT_NEAR(s.Slope[B], 2.4, 0.02);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.Frames[static_cast<size_t>(i)].Used[B], s.Slope[B]) << i;
  EXPECT_EQ(s.Frames[3].Base[B], 0.97f);
  EXPECT_EQ(s.Frames[3].Used[B], 2.0);
  EXPECT_EQ(s.Frames[3].Used[R], s.Slope[R]);
}

// With the curvature switch the roll's red axis bends; each frame's levels
// follow the straight line through the bend over its own greens, which lies
// close to the bent axis at the frame's green levels.
TEST(RollFit, CurvedRoll) {
  std::vector<RollFrame> frames;
  for (uint32_t i = 0; i < 3; ++i) {
    Neg n;
    n.sR = 1.1;
    n.qR = 0.15;
    n.gLo = 0.1;
    n.gHi = 1.2 + 0.1 * i;
    n.noise = 0.004;
    n.seed = 40 + i;
    frames.push_back(frame(n));
  }
  const RollSummary s = RollLevels(frames, true, false, "");
  EXPECT_NEAR(s.Curve[R], 0.15, 0.03);
  EXPECT_NEAR(s.Slope[R], 1.1, 0.03);
  EXPECT_NEAR(s.Curve[B], 0, 0.02);
  EXPECT_EQ(s.Curve[G], 0);
  for (const RollFrameResult& r : s.Frames) {
    EXPECT_GT(r.Used[R], s.Slope[R] + 0.1);
    const double lo = r.DLo[G] + 0.01, hi = r.DHi[G] - 0.01;
    EXPECT_NEAR(r.DLo[R] + 0.01, 1.1 * lo + 0.15 * lo * lo, 0.05);
    EXPECT_NEAR(r.DHi[R] - 0.01, 1.1 * hi + 0.15 * hi * hi, 0.05);
  }
}

// A frame with too little picture takes no part, is marked, and still gets
// levels from its (zero) green percentiles and the roll's slopes.
TEST(RollFit, TooLittlePicture) {
  std::vector<RollFrame> frames = roll({1.2, 1.2});
  auto nan = imgproc::NewRGB(200, 100);
  std::fill(nan->Pix.begin(), nan->Pix.end(), kNaN);
  frames.insert(frames.begin() + 1, RollFrame{nan, negRecipe({0.7f, 0.45f, 0.25f})});
  const RollSummary s = RollLevels(frames, false, false, "");
  const RollFrameResult& r = s.Frames[1];
  EXPECT_TRUE(r.Rejected);
  EXPECT_EQ(r.Reason, "too little usable picture");
  EXPECT_EQ(r.Own, (std::array<double, 3>{0, 0, 0}));
  EXPECT_EQ(r.DLo, (Base{-0.01f, -0.01f, -0.01f}));
  EXPECT_EQ(r.DHi, (Base{0.01f, 0.01f, 0.01f}));
  EXPECT_EQ(r.Used[R], s.Slope[R]);
  EXPECT_NEAR(s.Slope[R], 1.2, 0.01);
  EXPECT_FALSE(s.Frames[0].Rejected);
  EXPECT_FALSE(s.Frames[2].Rejected);
}

bool finiteResult(const RollSummary& s) {
  for (int c = 0; c < 3; ++c) {
    if (!std::isfinite(s.Slope[c]) || !std::isfinite(s.Curve[c])) return false;
  }
  for (const RollFrameResult& r : s.Frames) {
    for (int c = 0; c < 3; ++c) {
      if (!std::isfinite(r.DLo[c]) || !std::isfinite(r.DHi[c]) || !std::isfinite(r.Used[c]) ||
          !std::isfinite(r.Offset[c]) || !std::isfinite(r.Influence[c])) {
        return false;
      }
    }
    if (!std::isfinite(r.Share)) return false;
  }
  return true;
}

// Bad pictures and recipes give finite results and the fallbacks, under
// every switch and method.
TEST(RollFit, BadInput) {
  auto filled = [](int w, int h, float v) {
    auto p = imgproc::NewRGB(w, h);
    std::fill(p->Pix.begin(), p->Pix.end(), v);
    return p;
  };
  const Base base{0.7f, 0.45f, 0.25f};
  std::vector<RollFrame> frames = roll({1.2, 1.25, 1.2, 1.15});
  frames.push_back(RollFrame{nullptr, negRecipe(base)});
  frames.push_back(RollFrame{imgproc::NewRGB(0, 0), negRecipe(base)});
  frames.push_back(RollFrame{filled(1, 1, 0.2f), negRecipe(base)});
  frames.push_back(RollFrame{filled(50, 40, kInf), negRecipe(base)});
  frames.push_back(RollFrame{filled(50, 40, 1.0f), negRecipe(base)});
  std::mt19937 rng(3);
  auto noisy = imgproc::NewRGB(120, 80);
  const auto noisyPix = testing_::randomPix(rng, 120 * 80, 0.2);
  noisy->Pix.assign(noisyPix.begin(), noisyPix.end());
  frames.push_back(RollFrame{noisy, negRecipe(base)});
  Params odd = negRecipe({0, 0, 0});
  odd.Angle = std::numeric_limits<double>::quiet_NaN();
  odd.Crop = {std::nan(""), 0.2, 0.5, 0.5};
  odd.DLo = {kNaN, 5, -3};
  odd.DHi = {kInf, -1, 0};
  frames.push_back(RollFrame{negative(Neg{}), odd});
  Params sliver = negRecipe({kNaN, 0.45f, kInf});
  sliver.Crop = {0.3, 0.1, 1e-9, 0.8};
  sliver.Angle = 1e300;
  frames.push_back(RollFrame{negative(Neg{}), sliver});
  struct Run {
    const char* method;
    bool curved, offsets;
  };
  for (const Run& run : {Run{"", false, false}, Run{"ai", false, false}, Run{"percentile", true, false},
                         Run{"nonsense", false, true}, Run{"anchor", true, true}}) {
    const RollSummary s = RollLevels(frames, run.curved, run.offsets, run.method);
    const std::string name = std::string(run.method) + (run.curved ? " curved" : "") + (run.offsets ? " offsets" : "");
    ASSERT_EQ(s.Frames.size(), frames.size());
    EXPECT_TRUE(finiteResult(s)) << name;
    for (size_t i : {4, 5, 7, 8}) EXPECT_EQ(s.Frames[i].Reason, "too little usable picture") << name << " " << i;
    // One pixel scaled up is uniform but usable; with no own slope and its
    // pixels off the roll's axis it is set aside as odd.
    EXPECT_EQ(s.Frames[6].Reason, kRollOffAxis) << name;
    EXPECT_EQ(s.Frames[10].Base, (Base{1, 1, 1})) << name;
    EXPECT_EQ(s.Frames[11].Base, (Base{1, 1, 1})) << name;
  }
  // A roll of nothing but bad frames: slopes 1 and levels from them.
  const std::vector<RollFrame> bad = {frames[4], frames[5], frames[7], frames[8]};
  const RollSummary s = RollLevels(bad, false, false, "");
  EXPECT_EQ(s.Slope, (std::array<double, 3>{1, 1, 1}));
  for (const RollFrameResult& r : s.Frames) EXPECT_TRUE(r.Rejected);
}

}  // namespace
}  // namespace pelorin::neg
