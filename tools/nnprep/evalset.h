// Held-out sets for the dust networks and the figures taken over them.
//
// A set is a folder with "index.json":
//   {"items":[{"picture":"x.tif","label":"x-label.png","sensitivity":0.5,
//              "kind":"speck"}, …]}
// "picture" and "label" are paths relative to the folder (the picture any
// file the program loads; the label a picture of its size whose red sample
// above 0.5 marks a defect pixel), "sensitivity" the dust setting in [0, 1],
// "kind" what the item holds: "speck", "hair" or "scene-line" (thin dark
// lines of the scene, which are not defects).
//
// Figures are pixel counts over all items: F1 = 2 TP / (2 TP + FP + FN)
// (1 when nothing is marked and nothing is to be marked); false area = FP /
// pixels; calibration error = sum over ten equal bins of sigmoid(logit) of
// (pixels in bin / pixels) * |mean probability - share of defect pixels|.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"

namespace pelorin::nnprep {

struct EvalItem {
  std::string Picture;
  std::string Label;
  double Sensitivity = 0.5;
  std::string Kind;
  static const base::json::Record<EvalItem>& JSONRecord();
};

struct EvalSet {
  std::vector<EvalItem> Items;
  static const base::json::Record<EvalSet>& JSONRecord();
};

// Parses index.json. Throws base::Error: "index: %v" (the JSON error), or
// "index: item %d: %s" for an item without picture or label, with a
// sensitivity outside [0, 1] (or not a number) or an unknown kind; "index:
// no items" for an empty set.
EvalSet ParseIndex(std::string_view text);

// Pixel counts of masks against labels (any non-zero byte set).
struct MaskScores {
  int64_t tp = 0, fp = 0, fn = 0, pixels = 0;
  // Adds one mask; mask and label must have the same length.
  void Add(std::span<const uint8_t> mask, std::span<const uint8_t> label);
  double F1() const;
  double FalseArea() const;  // 0 without pixels
};

// Reliability of logits against labels, ten equal bins of the probability.
struct Calibration {
  std::array<double, 10> sumP{};
  std::array<int64_t, 10> count{}, positives{};
  // Adds one logit plane; logits and label must have the same length. NaN
  // logits count as probability 0.5.
  void Add(std::span<const float> logits, std::span<const uint8_t> label);
  double Error() const;  // 0 without pixels
};

}  // namespace pelorin::nnprep
