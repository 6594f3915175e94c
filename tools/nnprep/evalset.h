// Held-out sets for the networks (dust, grain, white balance) and the
// figures taken over them.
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

// A grain set: index.json
//   {"items":[{"picture":"x.png","clean":"x-clean.png","strength":1,
//              "kind":"grain","film":{"kind":"c41","base":[r,g,b]}}, …]}
// "picture" the grainy scan and "clean" the same scan without grain (paths
// relative to the folder), "strength" the reduction's strength in (0, 1],
// "kind" "grain" or "grain-free" (a control whose picture has no grain),
// "film" the film the scan shows: "kind" "c41", "bw" or "e6" and "base" its
// base light (three values above 0; absent or empty for "e6"). Other keys
// are ignored.
struct GrainFilm {
  std::string Kind;
  std::vector<double> Base;
  static const base::json::Record<GrainFilm>& JSONRecord();
};

struct GrainItem {
  std::string Picture;
  std::string Clean;
  double Strength = 1;
  std::string Kind;
  GrainFilm Film;
  static const base::json::Record<GrainItem>& JSONRecord();
};

struct GrainSet {
  std::vector<GrainItem> Items;
  static const base::json::Record<GrainSet>& JSONRecord();
};

// Parses a grain set's index.json. Throws base::Error as ParseIndex does:
// "index: %v", "index: no items", or "index: item %d: %s" for an item
// without picture or clean picture, a strength outside (0, 1], an unknown
// kind or film kind, or a base that is not three values above 0 (or absent
// for "e6").
GrainSet ParseGrainIndex(std::string_view text);

// A white-balance set: index.json
//   {"items":[{"picture":"x.png","base":[r,g,b],
//              "target":[lnSr,Or,lnSb,Ob],"kind":"scene"}, …]}
// "picture" the levels' work picture (linear light), "base" the film-base
// light the caller measures against (three values above 0), "target" the
// neutral axis it was made with (D_red = S_red D_green + O_red, blue
// likewise, in base-relative density): ln S_red, O_red, ln S_blue, O_blue;
// "kind" "scene" or "one-colour" (a frame dominated by one hue). Other keys
// are ignored.
struct WBItem {
  std::string Picture;
  std::vector<double> Base;
  std::vector<double> Target;
  std::string Kind;
  static const base::json::Record<WBItem>& JSONRecord();
};

struct WBSet {
  std::vector<WBItem> Items;
  static const base::json::Record<WBSet>& JSONRecord();
};

// Parses a white-balance set's index.json. Throws base::Error as
// ParseIndex does: "index: %v", "index: no items", or "index: item %d: %s"
// for an item without picture, a base that is not three values above 0, a
// target that is not four numbers or an unknown kind.
WBSet ParseWBIndex(std::string_view text);

// The q-quantile (0 <= q <= 1) of v by linear interpolation between the
// sorted values at the places (n - 1) q rounded down and up (numpy's
// default percentile); NaN for an empty v. NaN values sort last.
double Quantile(std::vector<double> v, double q);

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
