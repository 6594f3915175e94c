/*
 * Converts colours between CIE Lab, XYZ, linear sRGB and log Rec.2020, measures colour
 * differences, and serves a 24-patch reference chart with the 3x3 and n x n algebra beside it.
 * Conversions to Lab form a chain: Rec.2020 stops become linear light, then linear sRGB, then XYZ,
 * and xyzToLab finishes. The chart runs the other way, from the Lab table through labToXYZ to sRGB
 * and on to Rec.2020, each table built from the one before. The only shared state is those lazily
 * built tables, so calls may come in any order.
 */
#include "neg/colour.h"

#include <cassert>
#include <cmath>
#include <numbers>
#include <utility>

#include "neg/convert.h"  // kRec2020ToSRGB

namespace pelorin::neg {

namespace {

// Lab's companding function f and its inverse, with the CIE knee.
double labF(double t) { return t > kLabEpsilon ? std::cbrt(t) : (kLabKappa * t + 16) / 116; }

// Tests the cube rather than t, so the branch matches the one labF took. For L = 4, t = 20/116
// cubes to about 0.0051, below epsilon, and the linear branch gives 4/kappa, about 0.0044.
// Negative t also lands on the linear branch.
double labFInv(double t) {
  const double t3 = t * t * t;
  return t3 > kLabEpsilon ? t3 : (116 * t - 16) / kLabKappa;
}

constexpr double kDeg = 180 / std::numbers::pi;
constexpr double kRad = std::numbers::pi / 180;

// Hue angle in degrees in [0, 360); 0 for the neutral a = b = 0.
double hueDeg(double b, double a) {
  // Needed for signed zeros as well: atan2(0, -0.0) is pi, which would give a neutral colour a hue
  // of 180.
  if (a == 0 && b == 0) return 0;
  double h = std::atan2(b, a) * kDeg;
  if (h < 0) h += 360;
  return h;
}

// The name views a string literal, so CheckerPatchName can hand it out without a lifetime concern.
struct Patch {
  std::string_view name;
  Vec3 lab;
};

// The chart maker's published D50 reference, chart order.
constexpr std::array<Patch, 24> kChecker = {{
    {"dark skin", {37.54, 14.37, 14.92}},
    {"light skin", {64.66, 19.27, 17.50}},
    {"blue sky", {49.32, -3.82, -22.54}},
    {"foliage", {43.46, -12.74, 22.72}},
    {"blue flower", {54.94, 9.61, -24.79}},
    {"bluish green", {70.48, -32.26, -0.37}},
    {"orange", {62.73, 35.83, 56.50}},
    {"purplish blue", {39.43, 10.75, -45.17}},
    {"moderate red", {50.57, 48.64, 16.67}},
    {"purple", {30.10, 22.54, -20.87}},
    {"yellow green", {71.77, -24.13, 58.19}},
    {"orange yellow", {71.51, 18.24, 67.37}},
    {"blue", {28.37, 15.42, -49.80}},
    {"green", {54.38, -39.72, 32.27}},
    {"red", {42.43, 51.05, 28.62}},
    {"yellow", {81.80, 2.67, 80.41}},
    {"magenta", {50.63, 51.28, -14.12}},
    {"cyan", {49.57, -29.71, -28.32}},
    {"white", {95.19, -1.03, 2.93}},
    {"neutral 8", {81.29, -0.57, 0.44}},
    {"neutral 6.5", {66.89, -0.75, -0.06}},
    {"neutral 5", {50.76, -0.13, 0.14}},
    {"neutral 3.5", {35.63, -0.46, -0.48}},
    {"black", {20.64, 0.07, -0.46}},
}};

}  // namespace

Vec3 labToXYZ(double L, double a, double b) {
  const double fy = (L + 16) / 116;
  const double fx = fy + a / 500;
  const double fz = fy - b / 200;
  return {labFInv(fx) * kD50[0], labFInv(fy) * kD50[1], labFInv(fz) * kD50[2]};
}

Vec3 xyzToLab(double X, double Y, double Z) {
  // Negative ratios, which out-of-gamut colours can produce, take labF's linear branch and stay
  // finite.
  const double fx = labF(X / kD50[0]);
  const double fy = labF(Y / kD50[1]);
  const double fz = labF(Z / kD50[2]);
  return {116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)};
}

Vec3 LinearSRGBToLab(double r, double g, double b) {
  const Vec3 xyz = mul3(kSRGBToXYZD50, {r, g, b});
  return xyzToLab(xyz[0], xyz[1], xyz[2]);
}

Vec3 rec2020ToLab(double lr, double lg, double lb) {
  // Stops to linear light: 0 becomes 1.0 and -1 becomes 0.5. The results are never negative,
  // though the sRGB values computed from them can be.
  const Vec3 lin = {std::exp2(lr), std::exp2(lg), std::exp2(lb)};
  // This matrix is a flat row-major array of nine, not a Mat3, so the product is written out
  // instead of calling mul3.
  const auto& m = kRec2020ToSRGB;
  return LinearSRGBToLab(m[0] * lin[0] + m[1] * lin[1] + m[2] * lin[2],
                         m[3] * lin[0] + m[4] * lin[1] + m[5] * lin[2],
                         m[6] * lin[0] + m[7] * lin[1] + m[8] * lin[2]);
}

const std::array<Vec3, 24>& checkerLab() {
  static const std::array<Vec3, 24> lab = [] {
    std::array<Vec3, 24> out{};
    for (size_t i = 0; i < out.size(); ++i) out[i] = kChecker[i].lab;
    return out;
  }();
  return lab;
}

const std::array<Vec3, 24>& CheckerLinearSRGB() {
  static const std::array<Vec3, 24> rgb = [] {
    std::array<Vec3, 24> out{};
    for (size_t i = 0; i < out.size(); ++i) {
      const Vec3& lab = kChecker[i].lab;
      out[i] = mul3(kXYZD50ToSRGB, labToXYZ(lab[0], lab[1], lab[2]));
    }
    return out;
  }();
  return rgb;
}

const std::array<Vec3, 24>& CheckerLinearRec2020() {
  static const std::array<Vec3, 24> rgb = [] {
    std::array<Vec3, 24> out{};
    // Runs the sRGB table's own one-time build first if nothing has asked for it yet. The
    // dependency must stay one-way, since a static initialiser that re-enters itself is undefined
    // behaviour.
    const auto& srgb = CheckerLinearSRGB();
    for (size_t i = 0; i < out.size(); ++i) out[i] = mul3(kSRGBToRec2020, srgb[i]);
    return out;
  }();
  return rgb;
}

std::string_view CheckerPatchName(int i) {
  // The range check comes before the cast because -1 would turn into a huge index.
  if (i < 0 || i >= static_cast<int>(kChecker.size())) return {};
  return kChecker[static_cast<size_t>(i)].name;
}

double DE2000(double L1, double a1, double b1, double L2, double a2, double b2) {
  const double C1 = std::hypot(a1, b1);
  const double C2 = std::hypot(a2, b2);
  const double Cbar = (C1 + C2) / 2;
  // C^7 / (C^7 + 25^7) written as 1 / (1 + (25/C)^7), which stays finite
  // for huge chromas and is 0 for C = 0.
  const double G = 0.5 * (1 - std::sqrt(1 / (1 + std::pow(25 / Cbar, 7))));
  // Both colours share the G of their mean chroma, which keeps the result symmetric. The stretch
  // of a is close to 1.5 near grey and fades to 1 at high chroma.
  const double a1p = (1 + G) * a1;
  const double a2p = (1 + G) * a2;
  const double C1p = std::hypot(a1p, b1);
  const double C2p = std::hypot(a2p, b2);
  const double h1p = hueDeg(b1, a1p);
  const double h2p = hueDeg(b2, a2p);

  const double dLp = L2 - L1;
  const double dCp = C2p - C1p;
  const double Cprod = C1p * C2p;
  double dhp = 0;
  if (Cprod != 0) {
    dhp = h2p - h1p;
    // Takes the short way round the circle: hues 350 and 10 differ by -340, which becomes 20.
    if (dhp > 180) {
      dhp -= 360;
    } else if (dhp < -180) {
      dhp += 360;
    }
  }
  // Keeps the sign of dhp, which the RT cross term below depends on.
  const double dHp = 2 * std::sqrt(Cprod) * std::sin(dhp / 2 * kRad);

  const double Lbarp = (L1 + L2) / 2;
  const double Cbarp = (C1p + C2p) / 2;
  // With a neutral colour, whose hue is 0, the plain sum is simply the other colour's hue.
  // Otherwise the mean must lie on the shorter arc: 10 and 300 sum to 310 and give 335, while 350
  // and 10 sum to 360 and give 0.
  double hbarp = h1p + h2p;
  if (Cprod != 0) {
    if (std::abs(h1p - h2p) <= 180) {
      hbarp = (h1p + h2p) / 2;
    } else if (h1p + h2p < 360) {
      hbarp = (h1p + h2p + 360) / 2;
    } else {
      hbarp = (h1p + h2p - 360) / 2;
    }
  }

  const double T = 1 - 0.17 * std::cos((hbarp - 30) * kRad) + 0.24 * std::cos(2 * hbarp * kRad) +
                   0.32 * std::cos((3 * hbarp + 6) * kRad) - 0.20 * std::cos((4 * hbarp - 63) * kRad);
  // A bump around hue 275 that peaks at 30 degrees, so RT matters mainly for blues and is
  // practically zero elsewhere.
  const double dTheta = 30 * std::exp(-std::pow((hbarp - 275) / 25, 2));
  const double RC = 2 * std::sqrt(1 / (1 + std::pow(25 / Cbarp, 7)));
  const double Lm50sq = (Lbarp - 50) * (Lbarp - 50);
  const double SL = 1 + 0.015 * Lm50sq / std::sqrt(20 + Lm50sq);
  const double SC = 1 + 0.045 * Cbarp;
  const double SH = 1 + 0.015 * Cbarp * T;
  const double RT = -std::sin(2 * dTheta * kRad) * RC;

  const double tL = dLp / SL;
  const double tC = dCp / SC;
  const double tH = dHp / SH;
  // The cross term can be negative, but 2 * dTheta is at most 60 degrees and RC at most 2, so |RT|
  // stays below 2 and the chroma and hue terms cannot sum below zero.
  return std::sqrt(tL * tL + tC * tC + tH * tH + RT * tC * tH);
}

Vec3 mul3(const Mat3& m, const Vec3& v) {
  return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2],
          m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
          m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

std::pair<Mat3, bool> inv3(const Mat3& m) {
  // Cofactors of the first row; the determinant is expanded along it.
  const double c00 = m[1][1] * m[2][2] - m[1][2] * m[2][1];
  const double c01 = m[1][2] * m[2][0] - m[1][0] * m[2][2];
  const double c02 = m[1][0] * m[2][1] - m[1][1] * m[2][0];
  const double det = m[0][0] * c00 + m[0][1] * c01 + m[0][2] * c02;
  // Written as a negated >= so that a NaN determinant is refused too.
  if (!(std::abs(det) >= 1e-12)) return {m, false};
  const double id = 1 / det;
  Mat3 r{};
  r[0][0] = c00 * id;
  // From here the cofactors go in transposed, as the adjugate requires: c01 belongs at r[1][0],
  // not r[0][1].
  r[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) * id;
  r[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) * id;
  r[1][0] = c01 * id;
  r[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) * id;
  r[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) * id;
  r[2][0] = c02 * id;
  r[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) * id;
  r[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) * id;
  return {r, true};
}

std::vector<double> solve(const std::vector<std::vector<double>>& A, const std::vector<double>& b) {
  const size_t n = b.size();
  // The shape checks vanish under NDEBUG, so callers must pass a square A that matches b.
  assert(A.size() == n);
  // The augmented matrix [A | b], n rows of n + 1.
  std::vector<std::vector<double>> a(n);
  for (size_t i = 0; i < n; ++i) {
    assert(A[i].size() == n);
    a[i].assign(A[i].begin(), A[i].end());
    a[i].push_back(b[i]);
  }
  for (size_t i = 0; i < n; ++i) {
    size_t piv = i;
    for (size_t j = i + 1; j < n; ++j) {
      // Strict comparison, so on a tie the earlier row stays the pivot.
      if (std::abs(a[j][i]) > std::abs(a[piv][i])) piv = j;
    }
    std::swap(a[i], a[piv]);
    // The negated test also skips a NaN pivot.
    if (!(std::abs(a[i][i]) >= 1e-300)) continue;
    for (size_t j = 0; j < n; ++j) {
      if (j == i) continue;
      // Taken before the inner loop, whose first step overwrites a[j][i]. Rows above the pivot are
      // cleared too, so no back substitution is needed.
      const double f = a[j][i] / a[i][i];
      for (size_t k = i; k <= n; ++k) a[j][k] -= f * a[i][k];
    }
  }
  std::vector<double> x(n, 0.0);
  for (size_t i = 0; i < n; ++i) {
    // Pivot rows were never scaled to 1, hence the division. For {{1, 1}, {1, 1}} and {2, 2} the
    // second row reduces to zeros, so x is {2, 0}.
    if (a[i][i] != 0) x[i] = a[i][n] / a[i][i];
  }
  return x;
}

}  // namespace pelorin::neg
