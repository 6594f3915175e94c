#include "neg/convert.h"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace pelorin::neg {

namespace {

constexpr double kLog10Of2 = 0.30102999566398119521;

// Minimum densities of slide stocks, the exposure anchor of Prepare.
struct SlideDmin {
  std::string_view stock;
  double dmin;
};
constexpr SlideDmin kSlideDmin[] = {
    {"provia", 0.09},
    {"velvia", 0.14},
    {"velvia100", 0.13},
    {"ektachrome", 0.15},
};

std::array<float, kToneLUTSize> buildSRGBEnc() {
  std::array<float, kToneLUTSize> t{};
  for (int i = 0; i < kToneLUTSize; ++i) {
    const double x = static_cast<double>(i) / 4096;
    const double y = x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1 / 2.4) - 0.055;
    t[static_cast<size_t>(i)] = static_cast<float>(y);
  }
  return t;
}

// Whether ConvertFloat may take the density's log10 in float. That density
// is within one unit in the last place of Convert's float density, at most
// 2^-21 for densities below 8 (they reach 5 at the transmission clamp of
// 1e-5; samples 10^8 above the base end far below the tone table). A
// density error moves channel j's log-domain positive by the row sum
// sum_c |C[j][c]| stops scale[c] times it, in stops (C the calibration's
// log-domain matrix, the identity without one), so the linear positive by
// ln 2 times that, relative. A colour matrix without negative entries
// keeps a relative error relative; saturation 0 (black and white, or a
// recipe's own) makes every channel the luminance, a sum with positive
// weights, and leaves nothing for the roll-off to do. Colour is another
// matter: saturation above 1 or a matrix with negative entries subtract
// channels, and the roll-off pulls dark channels towards a bright one by a
// weight that changes fastest just past its knee, so a dark channel takes
// a bright one's error magnified many times; colour keeps the double
// density. The tone curve multiplies a relative error by at most its
// exponent (1 when linear), and the bound allows kFloatRel of the result in
// mid-tones but only kFloatAbs (1 - black) / black of it at the black
// point. The float density may take half of what is allowed; the other half
// is left to the rest of the float path.
bool floatDensityHolds(const Pixel& px) {
  if (px.sat != 0) return false;
  if (px.useMat) {
    for (float m : px.mat) {
      if (!(m >= 0)) return false;
    }
  }
  constexpr double kDensityUlp = 0x1p-21;
  double amp = 0;
  for (size_t j = 0; j < 3; ++j) {
    double row = 0;
    for (size_t c = 0; c < 3; ++c) {
      const double w = px.useCalib ? std::abs(px.calib->C[j][c]) : (j == c ? 1.0 : 0.0);
      row += w * static_cast<double>(px.stops) * static_cast<double>(px.scale[c]);
    }
    amp = std::max(amp, row);
  }
  const double slope = px.A != 0 ? px.c : 1;
  const double allowed = px.black > 0 ? std::min(kFloatRel, kFloatAbs * (1 - px.black) / px.black) : kFloatRel;
  return std::log(2.0) * amp * kDensityUlp * slope <= allowed / 2;
}

}  // namespace

int modeCode(std::string_view mode) {
  if (mode == "bw") return kModeBW;
  if (mode == "e6") return kModeE6;
  if (mode == "pos") return kModePos;
  return kModeC41;
}

std::optional<double> slideDmin(std::string_view stock) {
  for (const auto& row : kSlideDmin) {
    if (row.stock == stock) return row.dmin;
  }
  return std::nullopt;
}

const std::array<float, kToneLUTSize>& srgbEncLUT() {
  static const std::array<float, kToneLUTSize> table = buildSRGBEnc();
  return table;
}

Vec3 Calibration::ApplyLog(const Vec3& L) const {
  Vec3 out{};
  for (size_t j = 0; j < 3; ++j) {
    out[j] = C[j][0] * L[0] + C[j][1] * L[1] + C[j][2] * L[2] + B[j];
  }
  return out;
}

std::array<float, 9> Calibration::OutputMatrix() const {
  bool zero = true;
  for (const auto& row : N) {
    for (double v : row) zero = zero && v == 0;
  }
  Mat3 n = N;
  if (zero) n = Mat3{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  std::array<float, 9> out{};
  for (size_t i = 0; i < 3; ++i) {
    for (size_t j = 0; j < 3; ++j) {
      double s = 0;
      for (size_t k = 0; k < 3; ++k) s += kRec2020ToSRGB[i * 3 + k] * n[k][j];
      out[i * 3 + j] = static_cast<float>(s);
    }
  }
  return out;
}

void applyCalibLevels(const Calibration& cal, std::array<float, 3>& dlo, std::array<float, 3>& dhi) {
  for (size_t c : {size_t{0}, size_t{2}}) {
    dlo[c] = static_cast<float>(static_cast<double>(dlo[1]) * cal.K[c] + cal.O[c]);
    dhi[c] = static_cast<float>(static_cast<double>(dhi[1]) * cal.K[c] + cal.O[c]);
  }
}

LookTone lookTone(const Params& p) {
  if (!p.Look) return {};
  const LookValues& l = *p.Look;
  return {0.05 * l[15], std::exp(0.2 * l[16]), std::exp(0.2 * l[17])};
}

std::pair<Vec3, Vec3> restoreFade(const Params& p) {
  Vec3 a{1, 1, 1};
  Vec3 b{0, 0, 0};
  if (!p.Restore || p.Mode != "e6") return {a, b};
  const double gLo = p.DLo[1];
  const double gSpan = static_cast<double>(p.DHi[1]) - p.DLo[1];
  if (gSpan < 0.05) return {a, b};
  for (size_t i = 0; i < 3; ++i) {
    const double span = static_cast<double>(p.DHi[i]) - p.DLo[i];
    if (span < 0.05) continue;
    a[i] = std::clamp(gSpan / span, 0.4, 2.5);
    b[i] = gLo - a[i] * p.DLo[i];
  }
  return {a, b};
}

Pixel Prepare(const Params& p, const std::array<float, 9>& camMat) {
  Pixel px;
  // 1. Look adjustments, saturation, matrix, mode.
  const LookTone look = lookTone(p);
  px.sat = static_cast<float>(look.saturation * p.Saturation);
  px.mat = camMat;
  px.fadeA = {1, 1, 1};
  px.mode = modeCode(p.Mode);

  // 2. Base, flare and levels per channel.
  for (size_t i = 0; i < 3; ++i) {
    px.invBase[i] = p.Base[i] > 0 ? 1.0f / std::max(p.Base[i] - p.Flare[i], 0.000001f) : 1.0f;
    px.flare[i] = p.Flare[i];
    px.lo[i] = p.DLo[i];
    px.scale[i] = 1.0f / std::max(p.DHi[i] - p.DLo[i], 0.05f);
  }

  // 3-4. Film gamma and the range of the positive in stops.
  double g = p.FilmGamma;
  if (p.Calib && p.Calib->Gamma > 0 && p.Mode == "c41") g = p.Calib->Gamma;
  if (g <= 0) g = 0.6;
  const double span = static_cast<double>(p.DHi[1]) - p.DLo[1];
  px.stops = static_cast<float>(std::clamp(span / (g * kLog10Of2), 4.0, 14.0));

  // 5. Exposure, temperature, tint and white balance, in stops.
  const double E = p.Exposure + p.AutoEV;
  const double T = 0.6 * p.Temp;
  const double N = 0.4 * p.Tint;
  std::array<double, 3> offs = {E + T + 0.5 * N + p.WB[0], E - N + p.WB[1], E - T + 0.5 * N + p.WB[2]};

  // 6. Slides: exposure anchor on the minimum density, fade restoration.
  if (px.mode == kModeE6) {
    const std::optional<double> listed = slideDmin(p.Stock);
    double v = listed.value_or(0);
    if ((p.SlideAuto || !listed) && p.DHi[1] > p.DLo[1]) v = p.DLo[1];
    for (double& o : offs) o += v / kLog10Of2 - 0.15;
    const auto [a, b] = restoreFade(p);
    for (size_t i = 0; i < 3; ++i) {
      px.fadeA[i] = static_cast<float>(a[i]);
      offs[i] -= b[i] / kLog10Of2;
    }
  }
  for (size_t i = 0; i < 3; ++i) {
    px.offs[i] = static_cast<float>(offs[i]);
    px.gain[i] = static_cast<float>(std::exp2(static_cast<double>(px.offs[i])));
  }

  // 7-8. Colour matrix; a scanner profile for slides and positives.
  px.useMat = p.Colorimetric || px.mode == kModeE6;
  if ((px.mode == kModeE6 || px.mode == kModePos) && p.ScanProfile) {
    const neg::ScanProfile& sp = *p.ScanProfile;
    px.mat = sp.M;
    px.useMat = true;
    for (size_t i = 0; i < 3; ++i) {
      px.shBlack[i] = sp.Black[i];
      if (sp.Gamma[i] > 0) px.fadeA[i] *= sp.Gamma[i];
    }
  }

  // 9. A calibration replaces the matrix, except on slides.
  if (p.Calib && px.mode != kModeE6) {
    px.calib = p.Calib;
    px.useCalib = true;
    px.useMat = false;
    if (p.Calib->Space == "rec2020") {
      px.mat = p.Calib->OutputMatrix();
      px.useMat = true;
    }
  }

  // 10. Black and white is grey.
  if (px.mode == kModeBW) px.sat = 0;

  // 11. Contrast and white point.
  const double contrast = p.Contrast > 0 ? p.Contrast : 1;
  px.c = std::clamp(contrast * look.contrast, 0.5, 3.0);
  const double wp = std::clamp(p.WhitePoint, -kWhitePointLimit, kWhitePointLimit);
  px.W = 1.6 * std::exp2(1.5 * wp);

  // 12. Filmic curve through (0.18, 0.18) and (W, 1).
  const double gg = std::pow(0.18, px.c);
  const double ww = std::pow(px.W, px.c);
  const double den = 0.18 * ww - gg;
  if (den > 0.000000001) {
    px.K = 0.82 * gg * ww / den;
    px.A = (ww + px.K) / ww;
  } else {
    px.A = 0;
    px.K = 0;
  }

  // 13. Positives: linear.
  if (px.mode == kModePos) {
    px.A = 0;
    px.K = 0;
    px.W = 1;
    px.c = 1;
  }

  // 14. Black point, held below 1 so that the curve stays finite and rising.
  px.black = 0.04 * p.Black + p.AutoBlack + look.black;
  if (px.black > kMaxBlack) px.black = kMaxBlack;

  // 15. The tone table over 22 stops.
  for (int i = 0; i < kToneLUTSize; ++i) {
    px.lut[static_cast<size_t>(i)] = static_cast<float>(px.tone(std::exp2(i * 22.0 / 4096 - 16)));
  }

  // 16. The renderer's density in float where the recipe keeps its error
  // inside the bound.
  px.floatDensity = (px.mode == kModeC41 || px.mode == kModeBW) && floatDensityHolds(px);
  return px;
}

double Pixel::tone(double x) const {
  double y;
  if (A != 0) {
    const double xc = std::pow(x, c);
    y = A * xc / (xc + K);
  } else {
    y = x / W;
  }
  y = (y - black) / (1 - black);
  return std::max(y, 0.0);
}

float Pixel::toneLUT(float x) const {
  // !(x > 0) also sends NaN to 0: the index below must stay in range.
  if (!(x > 0)) return 0;
  const double p = (std::log2(static_cast<double>(x)) + 16) / 22 * 4096;
  if (p <= 0) return lut[0];
  if (p >= 4096) return lut[4096];
  const int i = static_cast<int>(p);
  const double f = p - i;
  const size_t u = static_cast<size_t>(i);
  return static_cast<float>((1 - f) * lut[u] + f * lut[u + 1]);
}

std::array<float, 3> Pixel::rolloff(std::array<float, 3> e) const {
  if (mode == kModeE6 || mode == kModePos || W <= 0) return e;
  const double m = std::max({e[0], e[1], e[2]});
  if (m <= 0.75 * W) return e;
  const double t = std::min((m - 0.75 * W) / (1.25 * W), 1.0);
  const double s = (3 - 2 * t) * t * t;
  for (float& v : e) v = static_cast<float>(v + (m - v) * s);
  return e;
}

Vec3 Pixel::logPositive(const Vec3& v) const {
  Vec3 out{};
  for (size_t c = 0; c < 3; ++c) {
    const double t = (v[c] - static_cast<double>(flare[c])) * static_cast<double>(invBase[c]);
    const double d = -std::log10(std::max(t, 0.00001));
    out[c] = static_cast<double>(stops) * (static_cast<double>(scale[c]) * (d - lo[c]) - 1);
  }
  return out;
}

std::array<float, 3> Pixel::Convert(float r, float g, float b) const {
  const float in[3] = {r, g, b};
  std::array<float, 3> e;
  if (mode == kModeE6 || mode == kModePos) {
    // Transmission, relative to the light source or the base.
    for (size_t i = 0; i < 3; ++i) {
      const float v = std::max(in[i] - flare[i], 0.000001f);
      float x = invBase[i] * v;
      if (shBlack[i] != 0) x = std::max((x - shBlack[i]) / (1 - shBlack[i]), 0.000001f);
      if (fadeA[i] != 1) x = static_cast<float>(std::pow(static_cast<double>(x), static_cast<double>(fadeA[i])));
      e[i] = x;
    }
  } else {
    // Density above the base, mapped from [DLo, DHi] onto [-stops, 0].
    float d[3];
    for (size_t i = 0; i < 3; ++i) {
      const float v = std::max(in[i] - flare[i], 0.000001f);
      // log2 scaled by log10(2): the same value to a unit in the last place
      // of the double, at a fraction of the cost of log10.
      d[i] = static_cast<float>(-std::log2(static_cast<double>(std::max(invBase[i] * v, 0.00001f))) * kLog10Of2);
    }
    if (mode == kModeBW) {
      const float m = (d[0] + d[1] + d[2]) / 3;
      d[0] = d[1] = d[2] = m;
    }
    float L[3];
    for (size_t i = 0; i < 3; ++i) L[i] = stops * ((d[i] - lo[i]) * scale[i] - 1);
    if (useCalib) {
      const Vec3 l = calib->ApplyLog({L[0], L[1], L[2]});
      for (size_t i = 0; i < 3; ++i) e[i] = static_cast<float>(std::exp2(std::min(l[i], kMaxLogStops)));
    } else {
      for (size_t i = 0; i < 3; ++i) {
        e[i] = static_cast<float>(std::exp2(std::min(static_cast<double>(L[i]), kMaxLogStops)));
      }
    }
  }
  for (size_t i = 0; i < 3; ++i) e[i] *= gain[i];
  if (useMat) {
    const std::array<float, 3> s = e;
    for (size_t i = 0; i < 3; ++i) e[i] = mat[i * 3] * s[0] + mat[i * 3 + 1] * s[1] + mat[i * 3 + 2] * s[2];
  }
  const float Y = 0.2126f * e[0] + 0.7152f * e[1] + 0.0722f * e[2];
  for (float& v : e) v = Y + (v - Y) * sat;
  e = rolloff(e);
  return {toneLUT(e[0]), toneLUT(e[1]), toneLUT(e[2])};
}

}  // namespace pelorin::neg
