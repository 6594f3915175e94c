// The per-frame conversion recipe (Params), its taking-lens correction
// record (Lens) and the built-in film-stock table (Stocks).
//
// A recipe is a plain value, copied freely. Its optional parts (Quad, Lens,
// Calib, ScanProfile, Look, Style) are std::shared_ptr<const T> shared
// between copies; an operation that changes one builds a new object and
// replaces the reference (see TurnCW), so a copy never sees another copy's
// edits. The stock table is built once and read without locking.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "imgproc/dust.h"
#include "imgproc/image.h"
#include "neg/calib.h"

namespace pelorin::neg {

// The taking-lens correction of one recipe. JSON keys in field order; a
// zero number, false switch, empty text or absent optional is left out,
// except "zoom", "dist" and "frameMM", which are always written. A present
// "tca", "vig" or "vigAmount" is written even when it holds zeros: absent
// means "the calibration has no such data", which differs from zeros.
struct Lens {
  std::string Maker;
  std::string Model;
  double Focal = 0;                          // mm at which the profile was interpolated; 0 = not set
  double Aperture = 0;                       // f-number for vignetting; 0 = not set
  std::array<double, 2> Zoom{};              // shortest and longest focal length, mm; zeros = prime
  std::string FocalNote;                     // where Focal came from (informative)
  std::string DistModel;                     // "poly3", "poly5", "ptlens"; "" = no distortion data
  std::array<double, 3> Dist{};              // k1 (poly3), k1 k2 (poly5), a b c (ptlens)
  std::optional<std::array<double, 6>> TCA;  // red const, lin, square; blue const, lin, square
  std::optional<std::array<double, 3>> Vig;  // k1 k2 k3 of 1 + k1 r² + k2 r⁴ + k3 r⁶
  double CalCrop = 0;                        // crop factor of the calibration camera; 0 = not set
  double CalAspect = 0;                      // long/short side of that frame; <= 0 counts as 1.5
  std::array<double, 2> FrameMM{};           // film frame width and height, mm; zeros = not set
  bool Off = false;                          // all lens correction off
  bool NoDist = false;                       // distortion off (profile and manual)
  bool NoTCA = false;                        // colour fringe off
  bool NoVig = false;                        // vignetting off (profile and manual)
  std::optional<double> VigAmount;           // factor on the vignetting exponent; absent = 1
  double ManualDist = 0;                     // manual distortion amount; 0 = none
  double ManualVig = 0;                      // manual vignetting amount; 0 = none

  // Whether any correction applies: not Off, and distortion (not NoDist,
  // with DistModel or ManualDist), colour fringe (not NoTCA, with TCA) or
  // vignetting (not NoVig, with Vig or ManualVig).
  bool Active() const;

  bool operator==(const Lens&) const = default;
  static const base::json::Record<Lens>& JSONRecord();
};

// Active for a record that may be absent (false when absent).
bool Active(const std::shared_ptr<const Lens>& lens);

// One film stock. The JSON keys are the field names ("Key", "Name", ...).
struct Stock {
  std::string Key;
  std::string Name;  // display name
  std::string Mode;  // "c41", "bw", "e6" or "pos"
  double Gamma = 0;  // film gamma
  double Saturation = 0;
  double Contrast = 0;
  double Temp = 0;  // stops
  double Tint = 0;  // stops

  bool operator==(const Stock&) const = default;
  static const base::json::Record<Stock>& JSONRecord();
};

// The built-in table of 26 stocks in their fixed order; row 0 ("c41") is
// the fallback. Built on first use, immutable afterwards.
const std::vector<Stock>& Stocks();

// The first row whose key equals key exactly (case matters), else row 0.
const Stock& StockByKey(std::string_view key);

// Keystone corners top-left, top-right, bottom-right, bottom-left, each
// (x, y), normalised to the turned picture.
using QuadCorners = std::array<std::array<double, 2>, 4>;
// The neural look's 18 outputs; the converter reads the last three.
using LookValues = std::array<float, 18>;

// The conversion recipe. Fields in declaration order, which is also the JSON
// key order. Rectangles are normalised; the zero rectangle is the whole
// picture. Densities are base-10 optical densities above the film base;
// exposure, balance and tone shifts are in stops.
struct Params {
  std::string Mode;                          // "mode": "c41", "bw", "e6", "pos"
  std::string Stock;                         // "stock": a key of Stocks()
  std::array<float, 3> Base{};               // "base": film base, linear light; 0 = not measured
  std::array<float, 3> DLo{};                // "dlo": density rendered black (slides: minimum density)
  std::array<float, 3> DHi{};                // "dhi": density rendered white (slides: maximum density)
  bool LevelsLocked = false;                 // "levelsLocked"
  std::array<float, 3> LightRef{};           // never written: light-source reference for slide analysis
  std::string Camera;                        // never written: camera model of a raw source
  bool SlideAuto = false;                    // "slideAuto"
  bool Restore = false;                      // "restore", left out when false
  std::array<float, 3> Flare{};              // "flare": veiling glare, linear light
  int Rotate90 = 0;                          // "rotate90": quarter turns clockwise, 0..3
  bool FlipH = false;                        // "flipH"
  double Angle = 0;                          // "angle": fine rotation, degrees
  imgproc::Rect Crop;                        // "crop"
  imgproc::Rect Gate;                        // "gate"
  std::shared_ptr<const QuadCorners> Quad;   // "quad", left out when absent
  std::string Border;                        // "border": "", "film", "full"; left out when empty
  imgproc::Rect FilmArea;                    // "filmArea"
  std::shared_ptr<const neg::Lens> Lens;     // "lens", left out when absent
  double FilmGamma = 0;                      // "filmGamma": <= 0 means 0.6
  double Exposure = 0;                       // "exposure": stops
  double AutoEV = 0;                         // "autoEv": stops
  std::shared_ptr<const Calibration> Calib;  // "calib", left out when absent
  std::shared_ptr<const neg::ScanProfile> ScanProfile;  // "scanProfile", left out when absent
  double Contrast = 0;                                  // "contrast": <= 0 means 1
  double WhitePoint = 0;                                // "whitePoint": units of 1.5 stops
  double Black = 0;                                     // "black": units of 0.04 of the output range
  double AutoBlack = 0;                                 // "autoBlack": output units
  std::shared_ptr<const LookValues> Look;               // "look", left out when absent
  std::shared_ptr<const neg::Style> Style;              // "style", left out when absent
  std::string Balance;                                  // "balance": "lab" percentile levels, else neural
  double Temp = 0;                                      // "temp": stops
  double Tint = 0;                                      // "tint": stops
  std::array<float, 3> WB{};                            // "wb": stops per channel
  double Saturation = 0;                                // "saturation"
  bool Colorimetric = false;                            // "colorimetric": apply the camera matrix
  double Sharpen = 0;                                   // "sharpen"
  imgproc::DustOptions Dust;                            // "dust"
  double Grain = 0;                                     // "grain", left out when 0

  // Replaces this recipe with Defaults(StockByKey(key)), keeping Base, DLo,
  // DHi, LevelsLocked, Rotate90, FlipH, Angle, Crop, Gate, Quad, Border,
  // FilmArea, Lens, Dust, Grain, Balance, Look, ScanProfile, and Calib only
  // when it is the neural look's ("auto-look"). DLo and DHi become zero when
  // exactly one of the old and new modes is "bw".
  void ApplyStock(std::string_view key);
  // Adds k clockwise quarter turns (any sign) to the rotation and turns
  // Crop, FilmArea, Gate (when not full) and Quad with it.
  void TurnCW(int k);
  // The picture turned by Rotate90 and mirrored when FlipH; the input
  // itself when there is nothing to do. pic must not be null.
  imgproc::RGBPtr Orient(const imgproc::RGBPtr& pic) const;
  // The area the output shows: the film area plus a 0.015 margin clamped to
  // the unit square for Border "film", the whole picture (zero rectangle)
  // for "full" or a film area without size, else Crop.
  imgproc::Rect OutputCrop() const;
  // DHi green above DLo green, and Base green above 0.
  bool HasLevels() const;
  // Removes Look, and Calib when it is the neural look's ("auto-look").
  void DropLook();
  // "percentile" when Balance is "lab", else "ai".
  std::string levelMethod() const;
  // The exponent that turns the lens's light falloff into a gain: -1.5 for
  // "e6", -1 for "pos", else the calibration gamma (mode exactly "c41", gamma
  // above 0) or FilmGamma, with 0.6 for a result <= 0.
  double vigExponent() const;

  static const base::json::Record<Params>& JSONRecord();
};

// The template (all zero but a dust sensitivity of 0.5) filled from the
// stock row: Mode, Stock, FilmGamma, Contrast, Saturation, Temp, Tint, and
// Colorimetric exactly when the row's mode is "e6".
Params Defaults(const Stock& s);

// Reads recipe JSON text (exactly one value) over p: keys present replace
// their fields, absent keys keep them (the patch rule of the JSON layer).
// All or nothing: the text is decoded into a copy, and p takes the copy only
// when the whole text decoded; on a syntax error, a value of the wrong type
// or a number out of range the JSON layer's error is thrown and p is left
// exactly as it was.
void MergeParams(std::string_view text, Params& p);

}  // namespace pelorin::neg
