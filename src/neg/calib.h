// The colour records a recipe can carry: a negative stock's chart
// calibration (Calibration), a scanner profile for slides and positives
// (ScanProfile, with its per-patch errors PatchDE) and a learned tone style
// (Style, with its fit measures StyleFit).
//
// All four are plain values with a JSON form (keys in declaration order). A
// recipe holds them as std::shared_ptr<const T> shared between its copies:
// code that wants a changed record builds a new one and replaces the
// reference, it never edits one in place.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/json_fwd.h"
#include "base/time.h"

namespace pelorin::neg {

using Mat3 = std::array<std::array<double, 3>, 3>;  // row-major, [row][column]
using Vec3 = std::array<double, 3>;

// The chart calibration of a negative film stock (on a device). JSON keys
// "stock", "k", "o", "gamma", "c", "b", "n", "space", "deLOO", "deLOOMax",
// "deBefore", "deAfter", "deMax", "patchDE", "created", "fromFrame" and
// "neutral"; only a false "neutral" is left out.
struct Calibration {
  std::string Stock;                 // film-stock key of the recipe the fit came from
  Vec3 K{};                          // per channel: density slope against green (green 1)
  Vec3 O{};                          // per channel: density offset against green (green 0)
  double Gamma = 0;                  // measured film gamma; 0 = not measured
  Mat3 C{};                          // log-domain colour matrix (stops), rows sum to 1
  Vec3 B{};                          // log-domain offsets, stops
  Mat3 N{};                          // linear matrix into linear Rec.2020; all zero = none
  std::string Space;                 // "rec2020" when N ends in linear Rec.2020
  double DELOO = 0;                  // mean leave-one-out CIEDE2000
  double DELOOMax = 0;               // largest leave-one-out CIEDE2000
  double DEBefore = 0;               // mean CIEDE2000 before calibration
  double DEAfter = 0;                // mean of PatchDE
  double DEMax = 0;                  // largest of PatchDE
  std::array<double, 24> PatchDE{};  // per chart patch, chart order
  base::Time Created;                // when the fit was made
  std::string FromFrame;             // frame id of the chart; "auto-look" for the neural look's own
  bool Neutral = false;              // made by the grey-scale fit

  // C·L + B row by row, for a log-domain colour L in stops. Defined with the
  // converter (convert.cpp).
  Vec3 ApplyLog(const Vec3& L) const;
  // (linear Rec.2020 to linear sRGB) × N in double precision, narrowed to
  // float, row-major; N all zero counts as the identity. Defined with the
  // converter (convert.cpp).
  std::array<float, 9> OutputMatrix() const;

  bool operator==(const Calibration&) const = default;
  static const base::json::Record<Calibration>& JSONRecord();
};

// One patch's error after a scanner-profile fit. JSON "id", "de".
struct PatchDE {
  std::string ID;
  double DE = 0;

  bool operator==(const PatchDE&) const = default;
  static const base::json::Record<PatchDE>& JSONRecord();
};

// A scanner profile for slides and positives: a per-channel shaper (Black,
// Gamma) and a colour matrix into linear sRGB. JSON keys "model", "target",
// "m", "black", "gamma", "patches", "deBefore", "deAfter", "deMax", "deLOO",
// "worst" (null when empty), "created", "fromFrame"; nothing is left out.
struct ScanProfile {
  std::string Model;             // device the profile is for
  std::string Target;            // description of the reference target
  std::array<float, 9> M{};      // row-major matrix, shaped scanner RGB -> linear sRGB
  std::array<float, 3> Black{};  // shaper black per channel; 0 = none
  std::array<float, 3> Gamma{};  // shaper exponent per channel; <= 0 = none
  int Patches = 0;               // patches the fit used
  double DEBefore = 0;
  double DEAfter = 0;
  double DEMax = 0;
  double DELOO = 0;
  std::vector<PatchDE> Worst;  // at most 8, largest error first
  base::Time Created;
  std::string FromFrame;

  bool operator==(const ScanProfile&) const = default;
  static const base::json::Record<ScanProfile>& JSONRecord();
};

// How well a learned style explains its example. JSON "before", "after",
// "heldOut", "flipped", "cover", "match".
struct StyleFit {
  double Before = 0;
  double After = 0;
  double HeldOut = 0;
  bool Flipped = false;
  double Cover = 0;
  double Match = 0;

  bool operator==(const StyleFit&) const = default;
  static const base::json::Record<StyleFit>& JSONRecord();
};

// A learned tone style: three curves of 33 knots on the display-encoded
// scale, mixed with the identity by Strength. JSON "id" (left out when
// empty), "name", "curves", "strength", "fit" (left out when absent).
struct Style {
  std::string ID;
  std::string Name;
  std::array<std::array<float, 33>, 3> Curves{};  // red, green, blue; knot i at i/32
  double Strength = 0;                            // <= 0 off, >= 1 full
  std::optional<StyleFit> Fit;

  bool operator==(const Style&) const = default;
  static const base::json::Record<Style>& JSONRecord();
};

}  // namespace pelorin::neg
