#include "evalset.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/error.h"

namespace pelorin::nnprep {
namespace {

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
  const auto item = [](const std::string& fields) {
    return R"({"items":[{"picture":"a.tif","label":"l.png",)" + fields + "}]}";
  };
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
  EXPECT_NE(errorOf(item(R"("sensitivity":"0.5","kind":"speck")")).find("index: "), std::string::npos);
}

// Hand-counted: 6 pixels, the mask hits 2 of 3 defect pixels and marks one
// clean pixel.
TEST(EvalFigures, MaskScores) {
  MaskScores s;
  EXPECT_EQ(s.F1(), 1.0);
  EXPECT_EQ(s.FalseArea(), 0.0);
  const std::vector<uint8_t> mask = {1, 1, 0, 1, 0, 0};
  const std::vector<uint8_t> label = {1, 2, 1, 0, 0, 0};
  s.Add(mask, label);
  EXPECT_EQ(s.tp, 2);
  EXPECT_EQ(s.fp, 1);
  EXPECT_EQ(s.fn, 1);
  EXPECT_DOUBLE_EQ(s.F1(), 4.0 / 6.0);
  EXPECT_DOUBLE_EQ(s.FalseArea(), 1.0 / 6.0);
  // Counts add over items.
  s.Add(std::vector<uint8_t>{0, 0}, std::vector<uint8_t>{0, 0});
  EXPECT_DOUBLE_EQ(s.FalseArea(), 1.0 / 8.0);
}

// Logits of probability 0.9 (bin 9) on 2 pixels, one a defect; 0.15 (bin 1)
// on 2 clean pixels: |0.9 - 0.5| * 2/4 + |0.15 - 0| * 2/4. NaN counts as
// 0.5.
TEST(EvalFigures, CalibrationError) {
  const auto logit = [](double p) { return float(std::log(p / (1 - p))); };
  Calibration c;
  EXPECT_EQ(c.Error(), 0.0);
  c.Add(std::vector<float>{logit(0.9), logit(0.9), logit(0.15), logit(0.15)}, std::vector<uint8_t>{1, 0, 0, 0});
  EXPECT_NEAR(c.Error(), 0.4 * 0.5 + 0.15 * 0.5, 1e-7);
  Calibration n;
  n.Add(std::vector<float>{NAN, NAN}, std::vector<uint8_t>{1, 0});
  EXPECT_NEAR(n.Error(), 0.0, 1e-12);
  EXPECT_EQ(n.count[5], 2);
}

}  // namespace
}  // namespace pelorin::nnprep
