#include "evalset.h"

#include <cassert>
#include <cmath>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"

namespace pelorin::nnprep {

namespace json = base::json;

const json::Record<EvalItem>& EvalItem::JSONRecord() {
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

EvalSet ParseIndex(std::string_view text) {
  EvalSet set;
  try {
    json::UnmarshalAll(text, set);
  } catch (const base::Error& e) {
    throw base::Errorf("index: %v", e);
  }
  if (set.Items.empty()) throw base::Error("index: no items");
  for (size_t i = 0; i < set.Items.size(); ++i) {
    const EvalItem& it = set.Items[i];
    const auto bad = [&](std::string_view why) { return base::Errorf("index: item %d: %s", i, why); };
    if (it.Picture.empty()) throw bad("no picture");
    if (it.Label.empty()) throw bad("no label");
    if (!(it.Sensitivity >= 0 && it.Sensitivity <= 1)) throw bad("sensitivity outside 0..1");
    if (it.Kind != "speck" && it.Kind != "hair" && it.Kind != "scene-line") {
      throw bad(base::Sprintf("unknown kind %q", it.Kind));
    }
  }
  return set;
}

void MaskScores::Add(std::span<const uint8_t> mask, std::span<const uint8_t> label) {
  assert(mask.size() == label.size());
  for (size_t i = 0; i < mask.size(); ++i) {
    const bool m = mask[i] != 0, l = label[i] != 0;
    tp += m && l;
    fp += m && !l;
    fn += !m && l;
  }
  pixels += int64_t(mask.size());
}

double MaskScores::F1() const {
  const int64_t d = 2 * tp + fp + fn;
  return d == 0 ? 1.0 : 2.0 * double(tp) / double(d);
}

double MaskScores::FalseArea() const { return pixels == 0 ? 0.0 : double(fp) / double(pixels); }

void Calibration::Add(std::span<const float> logits, std::span<const uint8_t> label) {
  assert(logits.size() == label.size());
  for (size_t i = 0; i < logits.size(); ++i) {
    double p = 1 / (1 + std::exp(-double(logits[i])));
    if (std::isnan(p)) p = 0.5;
    const auto b = std::min<size_t>(size_t(p * 10), 9);
    sumP[b] += p;
    ++count[b];
    positives[b] += label[i] != 0;
  }
}

double Calibration::Error() const {
  int64_t n = 0;
  for (int64_t c : count) n += c;
  if (n == 0) return 0;
  double e = 0;
  for (size_t b = 0; b < count.size(); ++b) {
    if (count[b] == 0) continue;
    const double c = double(count[b]);
    e += c / double(n) * std::abs(sumP[b] / c - double(positives[b]) / c);
  }
  return e;
}

}  // namespace pelorin::nnprep
