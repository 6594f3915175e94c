// The pixel converter: a recipe compiled into a small immutable Pixel whose
// Convert turns one linear sample of a negative, slide or positive scan into
// a tone-mapped positive value. The CPU renderer calls it for every pixel,
// the GPU renderer copies its fields and table, and analysis, calibration
// fits and the processing lab measure through it.
//
// Units: samples are linear light (1.0 = full light). Negatives are converted
// in density (base-10, relative to the film base) mapped between the
// recipe's levels onto a range of stops (base 2); slides and positives stay in
// transmission. The tone curve is tabulated over 22 stops, 2^-16 to 2^6.
//
// Precision: in Convert, sample arithmetic is 32-bit; logarithms, powers and
// the tone curve are evaluated in 64-bit and stored back as 32-bit values.
// The renderer's ConvertFloat and ConvertPixels stay in 32-bit throughout.
//
// Ownership and threads: Prepare returns a plain value. It refers to the
// recipe's calibration through a shared reference (no copy) and keeps it
// alive. A Pixel is never written after Prepare, so any number of threads may
// call its const operations at once. The per-sample path allocates nothing.
// The stock tables here (slideDmin, srgbEncLUT) are built once and read-only.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "neg/calib.h"
#include "neg/recipe.h"

namespace pelorin::neg {

// Entries of the tone table and of the sRGB encoding table.
inline constexpr int kToneLUTSize = 4097;

// Linear Rec.2020 to linear sRGB (BT.2020 -> BT.709 primaries), row-major,
// applied to a column vector.
inline constexpr std::array<double, 9> kRec2020ToSRGB = {
    1.660491,   -0.5876411, -0.0728499,  //
    -0.1245505, 1.1328999,  -0.0083494,  //
    -0.0181508, -0.1005789, 1.1187297,
};

// Converter mode codes (Pixel::mode). 3 is not used.
inline constexpr int kModeC41 = 0;  // "c41" and any text not listed below
inline constexpr int kModeBW = 1;   // "bw"
inline constexpr int kModeE6 = 2;   // "e6"
inline constexpr int kModePos = 4;  // "pos"

// The mode code of a recipe's mode text.
int modeCode(std::string_view mode);

// Limits that keep the tone curve finite. The curve divides by (1 - black),
// so black is held at or below kMaxBlack; W = 1.6 * 2^(1.5 * WhitePoint)
// overflows or vanishes for extreme white points, so WhitePoint is held in
// [-kWhitePointLimit, kWhitePointLimit].
inline constexpr double kMaxBlack = 0.95;
inline constexpr double kWhitePointLimit = 8;
// A negative's log-domain positive is held at or below this many stops
// before 2^L is taken. A dense sample under narrow levels can otherwise pass
// 128 stops and overflow float to infinity, which the colour matrix and the
// roll-off turn into NaN (inf - inf). Anything above 6 stops ends at the top
// of the tone table anyway.
inline constexpr double kMaxLogStops = 100;

// How far the renderer's converter (ConvertFloat, ConvertPixels) may stray
// from Convert: |got - want| <= kFloatRel |want| + kFloatAbs per channel.
// The browser's float32 renderer is held to 2e-4 of the same reference and
// the finest output (16 bits) has steps of 1.5e-5, so 1e-5 relative never
// moves a 16-bit sample by more than one step. Near the tone curve's black
// point, (y - black) / (1 - black) turns a small relative error of y into a
// large relative error of a small result, hence the absolute floor (a
// seventh of a 16-bit step).
inline constexpr double kFloatRel = 1e-5;
inline constexpr double kFloatAbs = 2e-6;

// The converter compiled from one recipe. Fields are public so that the GPU
// renderer can copy them into its kernel parameters; treat them as read-only.
struct Pixel {
  int mode = kModeC41;
  std::array<float, 3> invBase{1, 1, 1};  // 1 / max(base - flare, 1e-6); 1 where base <= 0
  std::array<float, 3> lo{};              // the recipe's DLo
  std::array<float, 3> scale{};           // 1 / max(DHi - DLo, 0.05)
  float stops = 4;                        // range of the positive in stops, 4..14
  std::array<float, 3> offs{};            // per-channel exposure in stops
  float sat = 1;                          // saturation factor
  std::array<float, 9> mat{};             // 3x3 colour matrix, row-major
  bool useMat = false;                    // apply mat
  std::shared_ptr<const Calibration> calib;  // the recipe's calibration when useCalib
  std::array<float, 3> flare{};           // the recipe's Flare, linear light
  std::array<float, 3> fadeA{1, 1, 1};    // per-channel exponent (slides, positives); 1 = none
  std::array<float, 3> shBlack{};         // scanner-profile black per channel; 0 = none
  bool useCalib = false;                  // apply calib's log-domain transform
  double c = 1;                           // tone-curve exponent, 0.5..3
  double A = 0;                           // tone-curve gain; 0 selects the linear curve
  double K = 0;                           // tone-curve knee
  double W = 1;                           // white point, linear light
  double black = 0;                       // black point, output units (<= kMaxBlack)
  // 2^offs per channel as float32: the exposure gain of Convert, computed
  // once here instead of per sample.
  std::array<float, 3> gain{1, 1, 1};
  // ConvertFloat takes the density's log10 in float (within one unit in the
  // last place of Convert's float density) instead of in double. Prepare
  // sets it where the recipe's amplification of a density error (its
  // levels, the calibration's matrix, the tone curve's slope and black
  // point) keeps that inside half of the bound above; narrow levels keep
  // the double path.
  bool floatDensity = false;
  // tone(2^(i * 22/4096 - 16)) for i = 0..4096, as float32.
  std::array<float, kToneLUTSize> lut{};

  // One sample (r, g, b) of the source to linear output: 0 is black, 1 the
  // white of the tone curve; values above 1 are not clamped.
  std::array<float, 3> Convert(float r, float g, float b) const;

  // The renderer's converter, one pixel: Convert in single precision
  // throughout for negatives (modes c41 and bw), with polynomial logarithms
  // and powers; within 1e-5 relative (plus 2e-6 absolute near zero) of
  // Convert. Pixels with a sample that is not finite, or whose transmission
  // overflows float, and slides and positives are Convert's.
  std::array<float, 3> ConvertFloat(float r, float g, float b) const;

  // The tone curve: A x^c / (x^c + K) (or x / W when A is 0), then the black
  // point (y - black) / (1 - black), floored at 0.
  double tone(double x) const;

  // The tone curve through the table: 0 for x <= 0 (and for NaN), lut[0]
  // below 2^-16, lut[4096] above 64, linear interpolation in log2 x between.
  float toneLUT(float x) const;

  // Highlight roll-off: channels fade towards the largest one between 0.75 W
  // and 2 W. Unchanged for slides, positives and W <= 0.
  std::array<float, 3> rolloff(std::array<float, 3> e) const;

  // A linear colour as a log-domain positive in stops, per channel
  // stops * (scale * (-log10(max((v - flare) * invBase, 1e-5)) - lo) - 1), in
  // double precision from the single-precision fields.
  Vec3 logPositive(const Vec3& v) const;
};

// Pixel::ConvertFloat on n pixels at rgb (red, green, blue interleaved), in
// place, with exactly its results: negatives (modes c41 and bw) take a
// vectorised path (convertrows.cpp, the best instruction set at run time)
// that does ConvertFloat's operations in the same order, so any cut of a
// picture into runs gives the same bits. When luma is not null, its n
// floats receive the converted pixels' luminance, LumaPixels' bits (the
// unsharp mask's, made while each pixel is at hand).
void ConvertPixels(const Pixel& px, float* rgb, size_t n, float* luma = nullptr);

// Compiles recipe p and the source's camera matrix (row-major, camera RGB to
// linear sRGB; the identity for non-raw sources) into a converter.
Pixel Prepare(const Params& p, const std::array<float, 9>& camMat);

// The neural look's tone adjustments: black offset 0.05 * Look[15],
// contrast factor e^(0.2 * Look[16]), saturation factor e^(0.2 * Look[17]);
// (0, 1, 1) without a look.
struct LookTone {
  double black = 0;
  double contrast = 1;
  double saturation = 1;
};
LookTone lookTone(const Params& p);

// Faded-colour restoration of slides: per-channel exponents a and density
// offsets b that map each channel's density range onto green's. (1, 1, 1)
// and (0, 0, 0) unless Restore is set, the mode is "e6" and green's span is
// at least 0.05; channels with a span below 0.05 keep 1 and 0.
std::pair<Vec3, Vec3> restoreFade(const Params& p);

// The minimum density of a slide stock by key (provia, velvia, velvia100,
// ektachrome); none for any other key.
std::optional<double> slideDmin(std::string_view stock);

// The sRGB encoding table: entry i is the sRGB encoding of x = i / 4096
// (12.92 x up to 0.0031308, else 1.055 x^(1/2.4) - 0.055), as float32.
// Built on first use, read-only afterwards; shared with the style applier.
const std::array<float, kToneLUTSize>& srgbEncLUT();

// static_cast<float>(imgproc::SRGBToLinear(v)) on n floats in place, to the
// bit, vectorised (convertrows.cpp) with the exact call for any value the
// approximation leaves in doubt.
void SRGBToLinearFloats(float* v, size_t n);

// Sets the red and blue entries of the density levels from the green entry
// with the calibration's K and O: level[c] = level[green] * K[c] + O[c] in
// double precision, narrowed to float. Green is unchanged.
void applyCalibLevels(const Calibration& cal, std::array<float, 3>& dlo, std::array<float, 3>& dhi);

}  // namespace pelorin::neg
