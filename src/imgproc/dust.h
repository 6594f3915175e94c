// A frame's dust-and-scratch settings and the manual defects the user marked.
//
// DustOptions is stored as the "dust" object of a conversion recipe and is
// handed by value to the defect-mask engines. It is a plain value: copies
// share nothing.
#pragma once

#include <string>
#include <vector>

#include "base/json_fwd.h"

namespace pelorin::imgproc {

// One manual defect. All three are fractions, so one spot list serves the
// proxy, the full-resolution source and any rendering size.
struct Spot {
  double X = 0;  // centre, fraction of the picture width
  double Y = 0;  // centre, fraction of the picture height
  double R = 0;  // radius, fraction of the picture's long edge

  bool operator==(const Spot&) const = default;
  // JSON keys "x", "y", "r".
  static const base::json::Record<Spot>& JSONRecord();
};

// JSON keys in order: "auto", "sensitivity", "maxSize", "spots" (always
// written; null when there are none), "engine" and "hair" (left out when
// empty). The record clamps nothing; the engines apply their own limits.
struct DustOptions {
  bool Auto = false;        // automatic detection; when off only Spots heal
  double Sensitivity = 0;   // 0..1 in the interface; <= 0 means 0.5
  double MaxSize = 0;       // largest defect, fraction of the long edge; <= 0 means 0.004
  std::vector<Spot> Spots;  // healed whatever Auto says, in list order
  std::string Engine;       // "" automatic, "ai" network, "classic" rule-based; others act as ""
  std::string Hair;         // "" standard, "faint", "experimental"; others act as ""

  // Sensitivity when above 0, else 0.5.
  double EffectiveSensitivity() const;
  // MaxSize when above 0, else 0.004 (of the picture's long edge).
  double EffectiveMaxSize() const;
  // The dust network's name for the network runtime: "v4b" when Hair is
  // exactly "experimental", else "" (the default network).
  std::string dustNet() const;
  // Whether the faint-hair pass runs: Hair "faint" or "experimental".
  bool faintPass() const;

  bool operator==(const DustOptions&) const = default;
  static const base::json::Record<DustOptions>& JSONRecord();
};

}  // namespace pelorin::imgproc
