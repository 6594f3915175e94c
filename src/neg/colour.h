// Colour arithmetic for chart calibration, scanner profiles, target finding
// and learned styles: CIE Lab and XYZ under the D50 white, linear sRGB and
// linear Rec.2020 to Lab, the CIEDE2000 difference, the 24-patch ColorChecker
// reference, and three small linear-algebra routines.
//
// Units: linear sRGB and linear Rec.2020 are linear light with 1.0 the
// diffuse white, never clamped (they may be negative or above 1). Log-domain
// colours are base-2 logarithms (stops). XYZ is relative to D50 with Y = 1
// for the white; Lab is CIE 1976 L*a*b* relative to D50 (L from 0 to 100).
//
// Everything here is a pure function over doubles. The chart tables are
// built once on first use (thread-safe) and live for the whole process; the
// references returned stay valid and are never written again.
#pragma once

#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "neg/calib.h"  // Mat3, Vec3

namespace pelorin::neg {

// The D50 white point (XYZ) and the CIE constants of the Lab knee.
inline constexpr Vec3 kD50 = {0.96422, 1.0, 0.82521};
inline constexpr double kLabEpsilon = 216.0 / 24389.0;  // 0.008856451679035631
inline constexpr double kLabKappa = 24389.0 / 27.0;     // 903.2962962962963

// Linear sRGB to XYZ (D50, Bradford-adapted). Rows sum to kD50, so sRGB
// (1, 1, 1) is exactly Lab (100, 0, 0).
inline constexpr Mat3 kSRGBToXYZD50 = {{
    {0.4360747, 0.3850649, 0.1430804},
    {0.2225045, 0.7168786, 0.0606169},
    {0.0139322, 0.0971045, 0.7141733},
}};
// XYZ (D50) to linear sRGB.
inline constexpr Mat3 kXYZD50ToSRGB = {{
    {3.1338561, -1.6168667, -0.4906146},
    {-0.9787684, 1.9161415, 0.0334540},
    {0.0719453, -0.2289914, 1.4052427},
}};
// Linear sRGB to linear Rec.2020 (BT.709 -> BT.2020 primaries). The reverse
// direction is kRec2020ToSRGB of the converter (convert.h); the pair are
// inverse to each other only to about 1.5e-6.
inline constexpr Mat3 kSRGBToRec2020 = {{
    {0.627404, 0.329282, 0.0433136},
    {0.069097, 0.91954, 0.0113612},
    {0.0163916, 0.0880132, 0.895595},
}};

// Lab (D50) to D50-relative XYZ. The cube/linear knee (t^3 > epsilon) applies
// to all three components, Y included.
Vec3 labToXYZ(double L, double a, double b);
// D50-relative XYZ to Lab.
Vec3 xyzToLab(double X, double Y, double Z);
// Linear sRGB to Lab (D50).
Vec3 LinearSRGBToLab(double r, double g, double b);
inline Vec3 LinearSRGBToLab(const Vec3& rgb) { return LinearSRGBToLab(rgb[0], rgb[1], rgb[2]); }
// Log-domain linear Rec.2020 (stops per channel) to Lab (D50): 2^x per
// channel, the Rec.2020-to-sRGB matrix, then LinearSRGBToLab.
Vec3 rec2020ToLab(double lr, double lg, double lb);
inline Vec3 rec2020ToLab(const Vec3& logRGB) { return rec2020ToLab(logRGB[0], logRGB[1], logRGB[2]); }

// The chart's published Lab (D50) reference, 24 patches in chart order (row
// by row from "dark skin" to "black"; 18..23 are the grey row).
const std::array<Vec3, 24>& checkerLab();
// The chart as linear sRGB: labToXYZ of each reference, then XYZ to sRGB.
// Unclamped ("cyan" has red about -0.0439). The one source of the chart's
// colours for every user of the chart.
const std::array<Vec3, 24>& CheckerLinearSRGB();
// CheckerLinearSRGB through kSRGBToRec2020 (all components positive).
const std::array<Vec3, 24>& CheckerLinearRec2020();
// The user-facing name of patch i (0..23), e.g. "white" for 18; "" outside.
std::string_view CheckerPatchName(int i);

// First and last index of the chart's grey row.
inline constexpr int kFirstGreyPatch = 18;
inline constexpr int kLastGreyPatch = 23;

// The CIEDE2000 difference (CIE 142-2001, kL = kC = kH = 1) between two Lab
// colours; symmetric and non-negative. Hue angles are in degrees in
// [0, 360), the hue of a colour with a' = b = 0 is 0, and when either chroma
// is 0 the hue difference is 0 and the mean hue is the plain sum.
double DE2000(double L1, double a1, double b1, double L2, double a2, double b2);
inline double DE2000(const Vec3& lab1, const Vec3& lab2) {
  return DE2000(lab1[0], lab1[1], lab1[2], lab2[0], lab2[1], lab2[2]);
}

// M·v.
Vec3 mul3(const Mat3& m, const Vec3& v);
// The inverse of m (adjugate over the determinant, expanded along the first
// row) and true; m itself and false when |det| < 1e-12.
std::pair<Mat3, bool> inv3(const Mat3& m);
// Solves A·x = b (A is n rows of n, b has n entries) by Gauss-Jordan
// elimination with partial pivoting on a copy. A column whose pivot is below
// 1e-300 in magnitude is skipped and its x stays 0; no error is reported.
std::vector<double> solve(const std::vector<std::vector<double>>& A, const std::vector<double>& b);

}  // namespace pelorin::neg
