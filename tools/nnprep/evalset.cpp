/*
 * Reads the JSON indexes of three kinds of evaluation set and computes the scores of a net's
 * answers. The JSONRecord methods tie JSON names to struct fields; the three Parse functions share
 * parseSet, which decodes a text and then runs a check on each item, so a returned set has at
 * least one item and no item that failed its check. MaskScores and Calibration are running sums:
 * Add may be called for picture after picture, and the result methods work on the pooled totals,
 * so larger pictures weigh more. Quantile stands apart and keeps no state.
 */
#include "evalset.h"

#include <algorithm>
#include <cassert>
#include <cmath>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"

namespace pelorin::nnprep {

namespace json = base::json;

const json::Record<EvalItem>& EvalItem::JSONRecord() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid. The other records work the same way.
  static const json::Record<EvalItem> r("evalItem", {
                                                        json::Field("picture", &EvalItem::Picture),
                                                        json::Field("label", &EvalItem::Label),
                                                        json::Field("sensitivity", &EvalItem::Sensitivity),
                                                        json::Field("kind", &EvalItem::Kind),
                                                    });
  return r;
}

const json::Record<EvalSet>& EvalSet::JSONRecord() {
  static const json::Record<EvalSet> r("evalSet", {json::Field("items", &EvalSet::Items)});
  return r;
}

const json::Record<GrainFilm>& GrainFilm::JSONRecord() {
  static const json::Record<GrainFilm> r("grainFilm", {
                                                          json::Field("kind", &GrainFilm::Kind),
                                                          json::Field("base", &GrainFilm::Base),
                                                      });
  return r;
}

const json::Record<GrainItem>& GrainItem::JSONRecord() {
  static const json::Record<GrainItem> r("grainItem", {
                                                          json::Field("picture", &GrainItem::Picture),
                                                          json::Field("clean", &GrainItem::Clean),
                                                          json::Field("strength", &GrainItem::Strength),
                                                          json::Field("kind", &GrainItem::Kind),
                                                          json::Field("film", &GrainItem::Film),
                                                      });
  return r;
}

const json::Record<GrainSet>& GrainSet::JSONRecord() {
  static const json::Record<GrainSet> r("grainSet", {json::Field("items", &GrainSet::Items)});
  return r;
}

const json::Record<WBItem>& WBItem::JSONRecord() {
  static const json::Record<WBItem> r("wbItem", {
                                                    json::Field("picture", &WBItem::Picture),
                                                    json::Field("base", &WBItem::Base),
                                                    json::Field("target", &WBItem::Target),
                                                    json::Field("kind", &WBItem::Kind),
                                                });
  return r;
}

const json::Record<WBSet>& WBSet::JSONRecord() {
  static const json::Record<WBSet> r("wbSet", {json::Field("items", &WBSet::Items)});
  return r;
}

namespace {

// Decodes an index into set and checks each item with check(item), which
// answers "" for a good item or why it is not.
template <class Set, class Check>
Set parseSet(std::string_view text, const Check& check) {
  Set set;
  try {
    json::UnmarshalAll(text, set);
  } catch (const base::Error& e) {
    // Puts "index:" before the decoder's message, so decoding faults read like the checks below.
    throw base::Errorf("index: %v", e);
  }
  if (set.Items.empty()) throw base::Error("index: no items");
  // The first bad item ends the parse. Its number counts from 0, so a fault in the second item is
  // reported as item 1.
  for (size_t i = 0; i < set.Items.size(); ++i) {
    const std::string why = check(set.Items[i]);
    if (!why.empty()) throw base::Errorf("index: item %d: %s", i, why);
  }
  return set;
}

// The size is tested first, so an empty base fails although all_of accepts an empty range. NaN
// fails v > 0; infinity passes that and needs isfinite.
bool positiveBase(const std::vector<double>& b) {
  return b.size() == 3 && std::all_of(b.begin(), b.end(), [](double v) { return v > 0 && std::isfinite(v); });
}

}  // namespace

EvalSet ParseIndex(std::string_view text) {
  return parseSet<EvalSet>(text, [](const EvalItem& it) -> std::string {
    if (it.Picture.empty()) return "no picture";
    if (it.Label.empty()) return "no label";
    // Written as a negated range so that NaN, which fails every comparison, is refused too. The
    // strength check below does the same.
    if (!(it.Sensitivity >= 0 && it.Sensitivity <= 1)) return "sensitivity outside 0..1";
    if (it.Kind != "speck" && it.Kind != "hair" && it.Kind != "scene-line") {
      return base::Sprintf("unknown kind %q", it.Kind);
    }
    return "";
  });
}

GrainSet ParseGrainIndex(std::string_view text) {
  return parseSet<GrainSet>(text, [](const GrainItem& it) -> std::string {
    if (it.Picture.empty()) return "no picture";
    if (it.Clean.empty()) return "no clean picture";
    if (!(it.Strength > 0 && it.Strength <= 1)) return "strength outside (0, 1]";
    if (it.Kind != "grain" && it.Kind != "grain-free") return base::Sprintf("unknown kind %q", it.Kind);
    if (it.Film.Kind != "c41" && it.Film.Kind != "bw" && it.Film.Kind != "e6") {
      return base::Sprintf("unknown film kind %q", it.Film.Kind);
    }
    // Only e6 film may leave the base out. An e6 base that is given must still pass, so one with
    // two values is refused.
    if (!positiveBase(it.Film.Base) && !(it.Film.Kind == "e6" && it.Film.Base.empty())) {
      return "film base must be three values above 0";
    }
    return "";
  });
}

WBSet ParseWBIndex(std::string_view text) {
  return parseSet<WBSet>(text, [](const WBItem& it) -> std::string {
    if (it.Picture.empty()) return "no picture";
    if (!positiveBase(it.Base)) return "base must be three values above 0";
    // Unlike the base, target values may be zero or negative; they only have to be finite.
    if (it.Target.size() != 4 ||
        !std::all_of(it.Target.begin(), it.Target.end(), [](double v) { return std::isfinite(v); })) {
      return "target must be four numbers";
    }
    if (it.Kind != "scene" && it.Kind != "one-colour") return base::Sprintf("unknown kind %q", it.Kind);
    return "";
  });
}

// Takes v by value because it sorts its own copy. No values give NaN.
double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return std::nan("");
  // Puts NaN after all numbers: 3, NaN, 1 becomes 1, 3, NaN. A plain < would not be a valid order
  // for std::sort with NaN present.
  std::sort(v.begin(), v.end(), [](double a, double b) { return !std::isnan(a) && (std::isnan(b) || a < b); });
  // A fractional position among the sorted values: for 10, 20, 30, 40 and q = 0.25 it is 0.75,
  // which gives 10 + 10 * 0.75 = 17.5.
  const double at = double(v.size() - 1) * q;
  // Must hold before the casts below: a q outside the range would give an index outside v.
  assert(q >= 0 && q <= 1);
  const auto lo = size_t(std::floor(at)), hi = size_t(std::ceil(at));
  if (v[lo] == v[hi]) return v[lo];  // also two equal infinities
  const double f = at - double(lo);
  return v[lo] + (v[hi] - v[lo]) * f;
}

void MaskScores::Add(std::span<const uint8_t> mask, std::span<const uint8_t> label) {
  assert(mask.size() == label.size());
  for (size_t i = 0; i < mask.size(); ++i) {
    const bool m = mask[i] != 0, l = label[i] != 0;
    // Any non-zero byte counts as set, so masks of 0/1 and 0/255 score alike. Pixels clear in both
    // enter only the total.
    tp += m && l;
    fp += m && !l;
    fn += !m && l;
  }
  pixels += int64_t(mask.size());
}

double MaskScores::F1() const {
  const int64_t d = 2 * tp + fp + fn;
  // With tp 6, fp 2 and fn 4 this is 12 / 18, about 0.67. Nothing marked and nothing labelled
  // counts as a perfect 1 and avoids 0 / 0.
  return d == 0 ? 1.0 : 2.0 * double(tp) / double(d);
}

// The share is of all pixels seen, not just of those labelled clear.
double MaskScores::FalseArea() const { return pixels == 0 ? 0.0 : double(fp) / double(pixels); }

void Calibration::Add(std::span<const float> logits, std::span<const uint8_t> label) {
  assert(logits.size() == label.size());
  for (size_t i = 0; i < logits.size(); ++i) {
    double p = 1 / (1 + std::exp(-double(logits[i])));
    // NaN cannot be turned into a bin number, so it counts as an undecided 0.5 and lands in bin 5.
    if (std::isnan(p)) p = 0.5;
    // Ten bins of width 0.1; p = 1 would give 10 and is put into the last bin, 9.
    const auto b = std::min<size_t>(size_t(p * 10), 9);
    sumP[b] += p;
    ++count[b];
    positives[b] += label[i] != 0;
  }
}

// The mean gap between predicted and actual share of positives, weighted by bin size. Say 30
// pixels average 0.8 with 18 positive, and 10 average 0.1 with 1 positive: 0.75 * 0.2 + 0.25 * 0 =
// 0.15.
double Calibration::Error() const {
  int64_t n = 0;
  for (int64_t c : count) n += c;
  if (n == 0) return 0;
  double e = 0;
  for (size_t b = 0; b < count.size(); ++b) {
    // An empty bin has no mean, and its 0 / 0 would turn the whole sum into NaN.
    if (count[b] == 0) continue;
    const double c = double(count[b]);
    e += c / double(n) * std::abs(sumP[b] / c - double(positives[b]) / c);
  }
  return e;
}

}  // namespace pelorin::nnprep
