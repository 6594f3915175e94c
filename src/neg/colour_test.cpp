// Lab, CIEDE2000, the chart reference and the small solvers, against the
// published CIEDE2000 test data (Sharma, Wu and Dalal 2005), Little CMS
// (cmsCIE2000DeltaE, cmsXYZ2Lab) and an independent numpy implementation of
// the formulas (testdata/neg/colour_oracle.py under /usr/bin/python3).
#include "neg/colour.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/testutil.h"
#include "neg/convert.h"

#ifdef PELORIN_HAVE_LCMS2
#include <lcms2.h>
#endif

namespace pelorin::neg {
namespace {

TEST(Lab, WhiteAndBlackAreExact) {
  const Vec3 w = LinearSRGBToLab(1, 1, 1);
  EXPECT_EQ(w[0], 100.0);
  EXPECT_EQ(w[1], 0.0);
  EXPECT_EQ(w[2], 0.0);
  const Vec3 k = LinearSRGBToLab(0, 0, 0);
  EXPECT_EQ(k[0], 0.0);
  EXPECT_EQ(k[1], 0.0);
  EXPECT_EQ(k[2], 0.0);
}

TEST(Lab, ConstantsAsDefined) {
  EXPECT_DOUBLE_EQ(kLabEpsilon, 0.008856451679035631);
  EXPECT_DOUBLE_EQ(kLabKappa, 903.2962962962963);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(kSRGBToXYZD50[i][0] + kSRGBToXYZD50[i][1] + kSRGBToXYZD50[i][2], kD50[i], 1e-15);
  }
}

// Round trips, bright, mid and below the knee (L < 8 and strongly
// chromatic colours whose X or Z falls under epsilon while Y does not).
TEST(Lab, RoundTrips) {
  const std::vector<Vec3> cases = {
      {0, 0, 0},       {0.5, 0, 0},    {3, 2, -1},      {7.9, -5, 5},    {8.0, 0, 0},   {20, 40, -80},
      {50, 0, 0},      {50, 80, -100}, {60, -120, 100}, {100, 0, 0},     {95.19, -1.03, 2.93},
      {10, 60, 0},     {10, 0, 60},    {1, -3, 4},      {30, 100, 100},
  };
  for (const Vec3& lab : cases) {
    const Vec3 xyz = labToXYZ(lab[0], lab[1], lab[2]);
    const Vec3 back = xyzToLab(xyz[0], xyz[1], xyz[2]);
    for (size_t c = 0; c < 3; ++c) EXPECT_NEAR(back[c], lab[c], 1e-10) << lab[0] << " " << lab[1] << " " << lab[2];
  }
}

// The knee applies to Y too: for L below 8 (fy^3 <= epsilon) Y is linear
// in L, (L)/kappa, not fy^3.
TEST(Lab, KneeAppliesToY) {
  const Vec3 xyz = labToXYZ(4, 0, 0);
  EXPECT_NEAR(xyz[1], 4 / kLabKappa, 1e-17);
  EXPECT_NE(xyz[1], std::pow(20.0 / 116, 3));
}

TEST(Checker, NamesAndValues) {
  EXPECT_EQ(CheckerPatchName(0), "dark skin");
  EXPECT_EQ(CheckerPatchName(17), "cyan");
  EXPECT_EQ(CheckerPatchName(18), "white");
  EXPECT_EQ(CheckerPatchName(23), "black");
  EXPECT_EQ(CheckerPatchName(-1), "");
  EXPECT_EQ(CheckerPatchName(24), "");
  const auto& srgb = CheckerLinearSRGB();
  EXPECT_NEAR(srgb[17][0], -0.0439, 5e-5);  // cyan: not clamped
  for (const Vec3& v : CheckerLinearRec2020()) {
    for (double c : v) EXPECT_GT(c, 0);
  }
  // Back through Lab: the reference itself.
  for (size_t i = 0; i < 24; ++i) {
    const Vec3 lab = LinearSRGBToLab(srgb[i]);
    for (size_t c = 0; c < 3; ++c) EXPECT_NEAR(lab[c], checkerLab()[i][c], 2e-5) << i;
  }
}

// The two Rec.2020 matrices are inverse only to about 1.5e-6, so the
// reference comes back to about 0.0003.
TEST(Checker, Rec2020LogRoundTrip) {
  const auto& rec = CheckerLinearRec2020();
  for (size_t i = 0; i < 24; ++i) {
    const Vec3 lab = rec2020ToLab(std::log2(rec[i][0]), std::log2(rec[i][1]), std::log2(rec[i][2]));
    for (size_t c = 0; c < 3; ++c) EXPECT_NEAR(lab[c], checkerLab()[i][c], 3e-4) << i << " " << c;
  }
}

// All 34 pairs of the published CIEDE2000 test data, to four decimals.
struct SharmaPair {
  Vec3 lab1, lab2;
  double de;
};
const SharmaPair kSharma[] = {
    {{50.0000, 2.6772, -79.7751}, {50.0000, 0.0000, -82.7485}, 2.0425},
    {{50.0000, 3.1571, -77.2803}, {50.0000, 0.0000, -82.7485}, 2.8615},
    {{50.0000, 2.8361, -74.0200}, {50.0000, 0.0000, -82.7485}, 3.4412},
    {{50.0000, -1.3802, -84.2814}, {50.0000, 0.0000, -82.7485}, 1.0000},
    {{50.0000, -1.1848, -84.8006}, {50.0000, 0.0000, -82.7485}, 1.0000},
    {{50.0000, -0.9009, -85.5211}, {50.0000, 0.0000, -82.7485}, 1.0000},
    {{50.0000, 0.0000, 0.0000}, {50.0000, -1.0000, 2.0000}, 2.3669},
    {{50.0000, -1.0000, 2.0000}, {50.0000, 0.0000, 0.0000}, 2.3669},
    {{50.0000, 2.4900, -0.0010}, {50.0000, -2.4900, 0.0009}, 7.1792},
    {{50.0000, 2.4900, -0.0010}, {50.0000, -2.4900, 0.0010}, 7.1792},
    {{50.0000, 2.4900, -0.0010}, {50.0000, -2.4900, 0.0011}, 7.2195},
    {{50.0000, 2.4900, -0.0010}, {50.0000, -2.4900, 0.0012}, 7.2195},
    {{50.0000, -0.0010, 2.4900}, {50.0000, 0.0009, -2.4900}, 4.8045},
    {{50.0000, -0.0010, 2.4900}, {50.0000, 0.0010, -2.4900}, 4.8045},
    {{50.0000, -0.0010, 2.4900}, {50.0000, 0.0011, -2.4900}, 4.7461},
    {{50.0000, 2.5000, 0.0000}, {50.0000, 0.0000, -2.5000}, 4.3065},
    {{50.0000, 2.5000, 0.0000}, {73.0000, 25.0000, -18.0000}, 27.1492},
    {{50.0000, 2.5000, 0.0000}, {61.0000, -5.0000, 29.0000}, 22.8977},
    {{50.0000, 2.5000, 0.0000}, {56.0000, -27.0000, -3.0000}, 31.9030},
    {{50.0000, 2.5000, 0.0000}, {58.0000, 24.0000, 15.0000}, 19.4535},
    {{50.0000, 2.5000, 0.0000}, {50.0000, 3.1736, 0.5854}, 1.0000},
    {{50.0000, 2.5000, 0.0000}, {50.0000, 3.2972, 0.0000}, 1.0000},
    {{50.0000, 2.5000, 0.0000}, {50.0000, 1.8634, 0.5757}, 1.0000},
    {{50.0000, 2.5000, 0.0000}, {50.0000, 3.2592, 0.3350}, 1.0000},
    {{60.2574, -34.0099, 36.2677}, {60.4626, -34.1751, 39.4387}, 1.2644},
    {{63.0109, -31.0961, -5.8663}, {62.8187, -29.7946, -4.0864}, 1.2630},
    {{61.2901, 3.7196, -5.3901}, {61.4292, 2.2480, -4.9620}, 1.8731},
    {{35.0831, -44.1164, 3.7933}, {35.0232, -40.0716, 1.5901}, 1.8645},
    {{22.7233, 20.0904, -46.6940}, {23.0331, 14.9730, -42.5619}, 2.0373},
    {{36.4612, 47.8580, 18.3852}, {36.2715, 50.5065, 21.2231}, 1.4146},
    {{90.8027, -2.0831, 1.4410}, {91.1528, -1.6435, 0.0447}, 1.4441},
    {{90.9257, -0.5406, -0.9208}, {88.6381, -0.8985, -0.7239}, 1.5381},
    {{6.7747, -0.2908, -2.4247}, {5.8714, -0.0985, -2.2286}, 0.6377},
    {{2.0776, 0.0795, -1.1350}, {0.9033, -0.0636, -0.5514}, 0.9082},
};

TEST(DE2000, SharmaTestData) {
  int pair = 1;
  for (const auto& s : kSharma) {
    EXPECT_NEAR(DE2000(s.lab1, s.lab2), s.de, 5e-5) << "pair " << pair;
    EXPECT_NEAR(DE2000(s.lab2, s.lab1), s.de, 5e-5) << "pair " << pair << " swapped";
    ++pair;
  }
}

TEST(DE2000, SelfIsZeroAndNeutralHue) {
  for (const auto& s : kSharma) EXPECT_EQ(DE2000(s.lab1, s.lab1), 0.0);
  // Two neutrals: hue 0 each, the difference is lightness only.
  const double d = DE2000(40, 0, 0, 60, 0, 0);
  const double sl = 1 + 0.015 * 0 / std::sqrt(20.0);
  EXPECT_NEAR(d, 20 / sl, 1e-12);
}

// Symmetry on random pairs (the hue conventions must not depend on order).
TEST(DE2000, Symmetric) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> L(0, 100), ab(-128, 128);
  for (int i = 0; i < 20000; ++i) {
    const Vec3 p = {L(rng), ab(rng), ab(rng)}, q = {L(rng), ab(rng), ab(rng)};
    EXPECT_NEAR(DE2000(p, q), DE2000(q, p), 1e-9);
  }
}

#ifdef PELORIN_HAVE_LCMS2
double lcmsDE(const Vec3& p, const Vec3& q) {
  cmsCIELab a{p[0], p[1], p[2]}, b{q[0], q[1], q[2]};
  return cmsCIE2000DeltaE(&a, &b, 1, 1, 1);
}

// The hue difference h'2 - h'1 of a pair, in degrees in (-360, 360).
double hueGap(const Vec3& p, const Vec3& q) {
  const double cbar = (std::hypot(p[1], p[2]) + std::hypot(q[1], q[2])) / 2;
  const double g = 0.5 * (1 - std::sqrt(std::pow(cbar, 7) / (std::pow(cbar, 7) + std::pow(25.0, 7))));
  auto hue = [&](const Vec3& c) {
    const double h = std::atan2(c[2], (1 + g) * c[1]) * 180 / M_PI;
    return h < 0 ? h + 360 : h;
  };
  return hue(q) - hue(p);
}

// Little CMS treats hue differences up to 180.000001 degrees as "within
// 180"; where the mean hue jumps by 180 the two differ, so pairs inside
// that 1e-6 degree window are left to the published data and the numpy
// oracle. Everything else, neutrals and near-opposite hues included, must
// agree to 1e-9.
TEST(DE2000, MatchesLittleCMS) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> L(0, 100), ab(-128, 128), small(-3, 3);
  int compared = 0;
  for (int i = 0; i < 100000; ++i) {
    Vec3 p = {L(rng), ab(rng), ab(rng)}, q = {L(rng), ab(rng), ab(rng)};
    switch (i % 6) {
      case 1:
        q = {p[0] + small(rng), p[1] + small(rng), p[2] + small(rng)};
        break;
      case 2:  // hues about 180 apart
        q = {L(rng), -p[1] + small(rng) * 0.01, -p[2] + small(rng) * 0.01};
        break;
      case 3:  // one neutral colour: zero chroma, hue 0
        q = {L(rng), 0, 0};
        break;
      case 4:  // a' = 0 with b != 0, and b = 0 with a != 0
        p[1] = 0;
        q[2] = 0;
        break;
      default:
        break;
    }
    if (std::abs(std::abs(hueGap(p, q)) - 180) < 2e-6) continue;
    ++compared;
    ASSERT_NEAR(DE2000(p, q), lcmsDE(p, q), 1e-9) << p[0] << " " << p[1] << " " << p[2] << " / " << q[0] << " "
                                                  << q[1] << " " << q[2];
  }
  EXPECT_GT(compared, 99000);
  for (const auto& s : kSharma) EXPECT_NEAR(DE2000(s.lab1, s.lab2), lcmsDE(s.lab1, s.lab2), 1e-9);
}

TEST(Lab, MatchesLittleCMS) {
  const cmsCIEXYZ white{kD50[0], kD50[1], kD50[2]};
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(0, 1.2), tiny(0, 0.02);
  for (int i = 0; i < 20000; ++i) {
    const double X = i % 2 ? u(rng) : tiny(rng), Y = i % 3 ? u(rng) : tiny(rng), Z = u(rng);
    cmsCIEXYZ xyz{X, Y, Z};
    cmsCIELab lab;
    cmsXYZ2Lab(&white, &lab, &xyz);
    const Vec3 ours = xyzToLab(X, Y, Z);
    ASSERT_NEAR(ours[0], lab.L, 1e-9);
    ASSERT_NEAR(ours[1], lab.a, 1e-9);
    ASSERT_NEAR(ours[2], lab.b, 1e-9);
  }
}
#endif

// Every conversion and DE2000 (also with neutral colours and hue
// differences about 180) against the numpy oracle.
TEST(Oracle, NumpyFormulas) {
  if (!testutil::haveTool("/usr/bin/python3") ||
      testutil::run("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no numpy under /usr/bin/python3";
  }
  testutil::TempDir dir;
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> L(0, 100), ab(-128, 128), lin(-0.1, 1.5), dark(0, 0.01), lg(-12, 1);
  std::ostringstream in;
  in.precision(17);
  struct Case {
    std::string kind;
    std::vector<double> args;
  };
  std::vector<Case> cases;
  for (int i = 0; i < 400; ++i) {
    cases.push_back({"lab2xyz", {L(rng) * (i % 2 ? 1 : 0.1), ab(rng), ab(rng)}});
    cases.push_back({"xyz2lab", {i % 2 ? lin(rng) : dark(rng), i % 3 ? lin(rng) : dark(rng), lin(rng)}});
    cases.push_back({"srgb2lab", {lin(rng), lin(rng), lin(rng)}});
    cases.push_back({"rec2lab", {lg(rng), lg(rng), lg(rng)}});
    Vec3 p = {L(rng), ab(rng), ab(rng)}, q = {L(rng), ab(rng), ab(rng)};
    if (i % 5 == 1) p = {L(rng), 0, 0};
    if (i % 5 == 2) q = {p[0], -p[1], -p[2] + 0.001};
    if (i % 5 == 3) q = {L(rng), 0, ab(rng)};
    cases.push_back({"de", {p[0], p[1], p[2], q[0], q[1], q[2]}});
  }
  for (const auto& c : cases) {
    in << c.kind;
    for (double v : c.args) in << ' ' << v;
    in << '\n';
  }
  in << "checker\n";
  testutil::writeFile(dir / "in.txt", in.str());
  const std::string cmd = "/usr/bin/python3 " + std::string(PELORIN_SOURCE_DIR) + "/testdata/neg/colour_oracle.py " +
                          (dir / "in.txt") + " " + (dir / "out.txt");
  ASSERT_EQ(testutil::run(cmd), 0);
  std::istringstream out(testutil::readFile(dir / "out.txt"));
  auto next = [&](size_t n) {
    std::vector<double> v(n);
    for (double& x : v) out >> x;
    return v;
  };
  for (const auto& c : cases) {
    const auto& a = c.args;
    std::vector<double> ours;
    if (c.kind == "lab2xyz") {
      const Vec3 v = labToXYZ(a[0], a[1], a[2]);
      ours.assign(v.begin(), v.end());
    } else if (c.kind == "xyz2lab") {
      const Vec3 v = xyzToLab(a[0], a[1], a[2]);
      ours.assign(v.begin(), v.end());
    } else if (c.kind == "srgb2lab") {
      const Vec3 v = LinearSRGBToLab(a[0], a[1], a[2]);
      ours.assign(v.begin(), v.end());
    } else if (c.kind == "rec2lab") {
      const Vec3 v = rec2020ToLab(a[0], a[1], a[2]);
      ours.assign(v.begin(), v.end());
    } else {
      ours = {DE2000(a[0], a[1], a[2], a[3], a[4], a[5])};
    }
    const auto want = next(ours.size());
    for (size_t k = 0; k < ours.size(); ++k) {
      ASSERT_NEAR(ours[k], want[k], 1e-9 * std::max(1.0, std::abs(want[k]))) << c.kind << " case " << a[0];
    }
  }
  for (const auto* table : {&CheckerLinearSRGB(), &CheckerLinearRec2020()}) {
    for (size_t i = 0; i < 24; ++i) {
      const auto want = next(3);
      for (size_t k = 0; k < 3; ++k) ASSERT_NEAR((*table)[i][k], want[k], 1e-12) << i;
    }
  }
}

TEST(LinearAlgebra, Mul3AndInv3) {
  const Mat3 m = {{{2, 1, 0}, {0, 3, 1}, {1, 0, 4}}};
  const Vec3 v = mul3(m, {1, 2, 3});
  EXPECT_EQ(v, (Vec3{4, 9, 13}));
  const auto [inv, ok] = inv3(m);
  ASSERT_TRUE(ok);
  const Vec3 back = mul3(inv, v);
  for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(back[i], static_cast<double>(i + 1), 1e-14);
  // The Rec.2020 pair are near inverses.
  const auto [r, ok2] = inv3(kSRGBToRec2020);
  ASSERT_TRUE(ok2);
  for (size_t i = 0; i < 3; ++i) {
    for (size_t j = 0; j < 3; ++j) EXPECT_NEAR(r[i][j], kRec2020ToSRGB[i * 3 + j], 2e-6);
  }
}

TEST(LinearAlgebra, Inv3RefusesNearSingular) {
  struct Case {
    Mat3 m;
    bool ok;
  };
  const Case cases[] = {
      {{{{1e-13, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, false},  // det 1e-13
      {{{{1e-12, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, true},   // det exactly at the limit
      {{{{1, 2, 3}, {2, 4, 6}, {0, 1, 1}}}, false},      // det 0
      {{{{NAN, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, false},    // not a number
  };
  for (const auto& c : cases) {
    const auto [r, ok] = inv3(c.m);
    EXPECT_EQ(ok, c.ok);
    if (!c.ok) {
      for (size_t i = 0; i < 3; ++i) {
        for (size_t j = 0; j < 3; ++j) {
          if (std::isnan(c.m[i][j])) {
            EXPECT_TRUE(std::isnan(r[i][j]));
          } else {
            EXPECT_EQ(r[i][j], c.m[i][j]);
          }
        }
      }
    }
  }
}

TEST(LinearAlgebra, Solve) {
  struct Case {
    std::vector<std::vector<double>> A;
    std::vector<double> b, want;
  };
  const Case cases[] = {
      {{{1, 1}, {1, 1}}, {2, 2}, {2, 0}},                              // singular: second pivot vanishes
      {{{2, 1, -1}, {-3, -1, 2}, {-2, 1, 2}}, {8, -11, -3}, {2, 3, -1}},  // needs pivoting
      {{{0, 1}, {1, 0}}, {5, 7}, {7, 5}},                              // zero leading entry
      {{{3}}, {6}, {2}},
  };
  for (size_t n = 0; n < std::size(cases); ++n) {
    const auto& c = cases[n];
    const auto A = c.A;
    const auto b = c.b;
    const auto x = solve(c.A, c.b);
    ASSERT_EQ(x.size(), c.want.size());
    for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], c.want[i], 1e-12) << n;
    EXPECT_EQ(A, c.A);  // inputs untouched
    EXPECT_EQ(b, c.b);
  }
  // A pivot below 1e-300 skips its column; the final division still uses the
  // (non-zero) diagonal, as documented.
  const auto x = solve({{1e-310, 0}, {0, 1}}, {0, 4});
  EXPECT_EQ(x[0], 0.0);
  EXPECT_EQ(x[1], 4.0);
  // Pivot ties: the first row wins. On this inconsistent system the winner
  // decides x0 (1 from the first row, -5 from the second).
  const auto t = solve({{1, 0}, {-1, 0}}, {1, 5});
  EXPECT_EQ(t[0], 1.0);
  EXPECT_EQ(t[1], 0.0);
}

}  // namespace
}  // namespace pelorin::neg
