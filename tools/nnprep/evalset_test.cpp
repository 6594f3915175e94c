/*
 * Pins down which index texts the parsers accept, the defaults they fill in and the wording of
 * their errors, and checks the figures against numbers worked by hand. The texts are inline JSON,
 * so no set folder or picture is needed. The refusal tests turn a thrown base::Error into its
 * message and compare it with a table; an accepted text gives the empty string. The figure tests
 * add small planes to fresh accumulators, whose counts carry over from one Add to the next.
 */
#include "evalset.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/error.h"

namespace pelorin::nnprep {
namespace {

// The message ParseIndex throws, or "" when it accepts the text. Another exception type passes
// through and fails the test.
std::string errorOf(const std::string& text) {
  try {
    ParseIndex(text);
  } catch (const base::Error& e) {
    return e.what();
  }
  return "";
}

TEST(EvalIndex, ReadsItems) {
  const EvalSet s =
      ParseIndex(R"({"items":[{"picture":"a.tif","label":"a-label.png","sensitivity":0.25,"kind":"hair"},)"
                 R"({"picture":"b.png","label":"b-label.png","kind":"scene-line","extra":1}]})");
  // ASSERT rather than EXPECT: the indexing below would run past the end of a shorter list.
  ASSERT_EQ(s.Items.size(), 2u);
  EXPECT_EQ(s.Items[0].Picture, "a.tif");
  EXPECT_EQ(s.Items[0].Label, "a-label.png");
  EXPECT_EQ(s.Items[0].Sensitivity, 0.25);
  EXPECT_EQ(s.Items[0].Kind, "hair");
  // Sensitivity left out: the program's default, 0.5.
  EXPECT_EQ(s.Items[1].Sensitivity, 0.5);
  EXPECT_EQ(s.Items[1].Kind, "scene-line");
}

TEST(EvalIndex, Refusals) {
  // Supplies a valid picture and label, so that the fields passed in are what decides the outcome.
  const auto item = [](const std::string& fields) {
    return R"({"items":[{"picture":"a.tif","label":"l.png",)" + fields + "}]}";
  };
  // Messages are compared whole, so rewording one in the parser means changing it here. The
  // unknown-kind cases leave sensitivity out and rely on its default of 0.5 being in range.
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"", "index: unexpected end of JSON input"},
      {R"({"items":[{"picture":"a.tif"})", "index: unexpected end of JSON input"},
      {R"({"items":[]})", "index: no items"},
      {R"({})", "index: no items"},
      {R"({"items":[{"label":"l.png","kind":"speck"}]})", "index: item 0: no picture"},
      {R"({"items":[{"picture":"a.tif","kind":"speck"}]})", "index: item 0: no label"},
      {item(R"("sensitivity":1.5,"kind":"speck")"), "index: item 0: sensitivity outside 0..1"},
      {item(R"("sensitivity":-0.1,"kind":"speck")"), "index: item 0: sensitivity outside 0..1"},
      {item(R"("kind":"dust")"), R"(index: item 0: unknown kind "dust")"},
      {item(R"("kind":"")"), R"(index: item 0: unknown kind "")"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.text), c.want) << c.text;
  // A string where a number belongs is refused by the JSON reader, whose wording is left open: the
  // message need only contain "index: ".
  EXPECT_NE(errorOf(item(R"("sensitivity":"0.5","kind":"speck")")).find("index: "), std::string::npos);
}

TEST(GrainIndex, ReadsItems) {
  // The keys "size", "seed" and "gamma" have no field in the records; they check that unknown keys
  // are passed over in the set, the item and the film alike.
  const GrainSet s = ParseGrainIndex(
      R"({"size":[8,8],"items":[{"picture":"a.png","clean":"a-clean.png","strength":1,"kind":"grain",)"
      R"("seed":[1,0],"film":{"kind":"c41","base":[0.7,0.45,0.2],"gamma":[0.6,0.6,0.6]}},)"
      R"({"picture":"b.png","clean":"b-clean.png","strength":0.5,"kind":"grain-free","film":{"kind":"e6"}}]})");
  ASSERT_EQ(s.Items.size(), 2u);
  EXPECT_EQ(s.Items[0].Picture, "a.png");
  EXPECT_EQ(s.Items[0].Clean, "a-clean.png");
  EXPECT_EQ(s.Items[0].Strength, 1);
  EXPECT_EQ(s.Items[0].Kind, "grain");
  EXPECT_EQ(s.Items[0].Film.Kind, "c41");
  EXPECT_EQ(s.Items[0].Film.Base, (std::vector<double>{0.7, 0.45, 0.2}));
  EXPECT_EQ(s.Items[1].Strength, 0.5);
  EXPECT_EQ(s.Items[1].Kind, "grain-free");
  // "e6" may leave its base out, which reads as an empty vector, not as three zeros.
  EXPECT_TRUE(s.Items[1].Film.Base.empty());
}

TEST(WBIndex, ReadsItems) {
  const WBSet s = ParseWBIndex(R"({"version":"1","items":[{"picture":"a.png","base":[0.7,0.45,0.2],)"
                               R"("target":[0.1,-0.02,0.3,0.05],"kind":"one-colour","film":{"gain":2}}]})");
  ASSERT_EQ(s.Items.size(), 1u);
  EXPECT_EQ(s.Items[0].Picture, "a.png");
  EXPECT_EQ(s.Items[0].Base, (std::vector<double>{0.7, 0.45, 0.2}));
  EXPECT_EQ(s.Items[0].Target, (std::vector<double>{0.1, -0.02, 0.3, 0.05}));
  EXPECT_EQ(s.Items[0].Kind, "one-colour");
}

// The grain and white-balance indexes' refusals, by parser.
TEST(GrainWBIndex, Refusals) {
  // The parser is a parameter, so one handler serves both indexes. The declared std::string return
  // type copies the message while the exception still exists; a deduced pointer would outlive it.
  const auto errorIn = [](auto parse, const std::string& text) -> std::string {
    try {
      parse(text);
    } catch (const base::Error& e) {
      return e.what();
    }
    return "";
  };
  const auto grain = [&](const std::string& text) { return errorIn(ParseGrainIndex, text); };
  const auto wb = [&](const std::string& text) { return errorIn(ParseWBIndex, text); };
  // The default film is valid and a strength left out counts as 1, so a case can vary one field
  // alone. A film passed in replaces the whole object.
  const auto gItem = [](const std::string& fields, const std::string& film = R"({"kind":"bw","base":[1,1,1]})") {
    return R"({"items":[{"picture":"a.png","clean":"c.png",)" + fields + R"(,"film":)" + film + "}]}";
  };
  const auto wItem = [](const std::string& fields) { return R"({"items":[{"picture":"a.png",)" + fields + "}]}"; };
  const std::string okBase = R"("base":[0.7,0.4,0.2])", okTarget = R"("target":[0,0,0,0])";
  // std::function lets the two different lambda types share one table column.
  const struct {
    std::function<std::string(const std::string&)> parse;
    std::string text;
    std::string want;
  } cases[] = {
      {grain, "[", "index: unexpected end of JSON input"},
      {grain, R"({"items":[]})", "index: no items"},
      {grain, R"({"items":[{"clean":"c.png","kind":"grain","film":{"kind":"e6"}}]})", "index: item 0: no picture"},
      {grain, R"({"items":[{"picture":"a.png","kind":"grain","film":{"kind":"e6"}}]})",
       "index: item 0: no clean picture"},
      {grain, gItem(R"("kind":"grain","strength":0)"), "index: item 0: strength outside (0, 1]"},
      {grain, gItem(R"("kind":"grain","strength":1.5)"), "index: item 0: strength outside (0, 1]"},
      {grain, gItem(R"("kind":"speck")"), R"(index: item 0: unknown kind "speck")"},
      {grain, gItem(R"("kind":"grain")", R"({"kind":"positive"})"), R"(index: item 0: unknown film kind "positive")"},
      {grain, gItem(R"("kind":"grain")", R"({"kind":"c41"})"), "index: item 0: film base must be three values above 0"},
      {grain, gItem(R"("kind":"grain")", R"({"kind":"bw","base":[1,0,1]})"),
       "index: item 0: film base must be three values above 0"},
      {grain, gItem(R"("kind":"grain")", R"({"kind":"bw","base":[1,1]})"),
       "index: item 0: film base must be three values above 0"},
      {wb, R"({})", "index: no items"},
      {wb, R"({"items":[{"base":[1,1,1],"target":[0,0,0,0],"kind":"scene"}]})", "index: item 0: no picture"},
      {wb, wItem(okTarget + R"(,"kind":"scene")"), "index: item 0: base must be three values above 0"},
      {wb, wItem(R"("base":[0.7,-0.4,0.2],)" + okTarget + R"(,"kind":"scene")"),
       "index: item 0: base must be three values above 0"},
      {wb, wItem(okBase + R"(,"target":[0,0,0],"kind":"scene")"), "index: item 0: target must be four numbers"},
      {wb, wItem(okBase + R"(,"target":[0,0,0,0,0],"kind":"scene")"), "index: item 0: target must be four numbers"},
      {wb, wItem(okBase + "," + okTarget + R"(,"kind":"grain")"), R"(index: item 0: unknown kind "grain")"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.parse(c.text), c.want) << c.text;
  // The counterpart of the refused "c41" film without a base: the same text with "e6" is accepted.
  EXPECT_EQ(grain(gItem(R"("kind":"grain")", R"({"kind":"e6"})")), "");
  // Shows that okBase and okTarget are accepted together, so the refusals above come from the
  // piece each case changes.
  EXPECT_EQ(wb(wItem(okBase + "," + okTarget + R"(,"kind":"scene")")), "");
}

// numpy.percentile's default (linear) on hand-made lists.
TEST(Quantile, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  // {4, 1, 3, 2} at 0.5 has place 3 * 0.5 = 1.5, halfway between the sorted 2 and 3, so 2.5; ten
  // values at 0.9 have place 8.1, so 9.1. {1, inf, inf} at 0.5 lands exactly on an infinity, where
  // interpolating through inf - inf would give NaN. Such lists do occur: nneval's psnr answers
  // infinity for equal pictures.
  const struct {
    std::vector<double> v;
    double q, want;
  } cases[] = {
      {{3, 1, 2}, 0.5, 2},           {{4, 1, 3, 2}, 0.5, 2.5},    {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0.9, 9.1},
      {{5}, 0.9, 5},                 {{2, 1}, 0, 1},              {{2, 1}, 1, 2},
      {{1, inf, inf}, 0.5, inf},     {{1, 2, inf}, 0.75, inf},
  };
  // Compares within a few units in the last place, as places such as 9 * 0.9 are not exact in
  // binary.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(Quantile(c.v, c.q), c.want) << c.q;
  EXPECT_TRUE(std::isnan(Quantile({}, 0.5)));
}

// Hand-counted: 6 pixels, the mask hits 2 of 3 defect pixels and marks one
// clean pixel.
TEST(EvalFigures, MaskScores) {
  MaskScores s;
  // With all counts zero the formula would be 0 / 0; F1 is defined as 1 there.
  EXPECT_EQ(s.F1(), 1.0);
  EXPECT_EQ(s.FalseArea(), 0.0);
  const std::vector<uint8_t> mask = {1, 1, 0, 1, 0, 0};
  // The 2 checks that any non-zero byte counts as set. By position: two hits, one miss, one false
  // mark, two clean pixels.
  const std::vector<uint8_t> label = {1, 2, 1, 0, 0, 0};
  s.Add(mask, label);
  EXPECT_EQ(s.tp, 2);
  EXPECT_EQ(s.fp, 1);
  EXPECT_EQ(s.fn, 1);
  // 2 * 2 / (2 * 2 + 1 + 1).
  EXPECT_DOUBLE_EQ(s.F1(), 4.0 / 6.0);
  EXPECT_DOUBLE_EQ(s.FalseArea(), 1.0 / 6.0);
  // Counts add over items.
  s.Add(std::vector<uint8_t>{0, 0}, std::vector<uint8_t>{0, 0});
  // The clean item raises pixels from 6 to 8 while fp stays 1, so the area is taken over the
  // summed counts, not averaged per item.
  EXPECT_DOUBLE_EQ(s.FalseArea(), 1.0 / 8.0);
}

// Logits of probability 0.9 (bin 9) on 2 pixels, one a defect; 0.15 (bin 1)
// on 2 clean pixels: |0.9 - 0.5| * 2/4 + |0.15 - 0| * 2/4. NaN counts as
// 0.5.
TEST(EvalFigures, CalibrationError) {
  // The inverse of the sigmoid: p = 0.9 gives ln 9, about 2.197. Rounding to float shifts the
  // probability slightly, hence the tolerance of 1e-7 below.
  const auto logit = [](double p) { return float(std::log(p / (1 - p))); };
  Calibration c;
  EXPECT_EQ(c.Error(), 0.0);
  c.Add(std::vector<float>{logit(0.9), logit(0.9), logit(0.15), logit(0.15)}, std::vector<uint8_t>{1, 0, 0, 0});
  // 0.2 + 0.075 = 0.275. The value 0.9 sits on a bin edge, but its two equal logits share a bin
  // whichever way rounding goes, so the sum does not depend on it.
  EXPECT_NEAR(c.Error(), 0.4 * 0.5 + 0.15 * 0.5, 1e-7);
  Calibration n;
  n.Add(std::vector<float>{NAN, NAN}, std::vector<uint8_t>{1, 0});
  // The mean probability 0.5 equals the defect share 1/2, so the bin adds nothing.
  EXPECT_NEAR(n.Error(), 0.0, 1e-12);
  // A zero error would also result if NaN pixels were dropped; the count proves that both were
  // kept, in bin 5.
  EXPECT_EQ(n.count[5], 2);
}

}  // namespace
}  // namespace pelorin::nnprep
