// The lens database's reading and interpolation rules, for its own files and
// tests. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lensdb/lensdb.h"

namespace pelorin::lensdb {

// A decimal number of a Lensfun text: white space trimmed, an optional sign
// ("+" too), digits with an optional point and exponent, read the same in
// every locale. Anything else, NaN and infinities give def.
double num(std::string_view text, double def);

// A frame's long-to-short ratio from Lensfun's aspect-ratio text: "3:2"
// (or "2:3") as larger over smaller, else a plain number of at least 1;
// anything else gives 1.5.
double aspectOf(std::string_view text);

// One language variant of a multilingual element.
struct variant {
  std::string lang;  // empty when absent
  std::string text;
};

// The variant without a language (an empty one counts as none), else the
// "en" one, else the first; trimmed. Empty when there is none.
std::string pick(const std::vector<variant>& variants);

// The shortest and longest focal length written in a model name ("24-70mm"
// gives 24 and 70, "50 mm" 50 and 50); zeros without a focal length.
std::pair<double, double> focalsFromName(std::string_view model);

// Offered by Facets and Find: not a compact-camera or action-camera file,
// rectilinear (or no type), with at least one kind of calibration.
bool usable(const Lens& l);

// Where x falls in an ascending list of at least one value: (lo, hi, t)
// with x = values[lo] + (values[hi] - values[lo]) * t; the ends hold
// outside the list.
struct bracketed {
  size_t lo = 0;
  size_t hi = 0;
  double t = 0;
  bool operator==(const bracketed&) const = default;
};
bracketed bracket(const std::vector<double>& values, double x);

// A distortion row in the ptlens form when it is poly3 (b = k1, the same
// curve); other rows unchanged.
distRow asPTLens(const distRow& r);

// The shortest decimal of x that reads back exactly, without exponent
// ("1.5", "1", "0.0001").
std::string shortestDecimal(double x);

}  // namespace pelorin::lensdb
