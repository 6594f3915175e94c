/*
 * Pins the JSON form of the calibration, scan profile and style records. Each test fills a record,
 * marshals it and compares literal text, so key order, number formatting and the keys left out
 * when empty are all fixed here. Two tests also read their text back and compare whole records,
 * and the last one covers reading arrays of the wrong length or type. The tests do not depend on
 * one another.
 */
#include "neg/calib.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/testing/testutil.h"
#include "base/time.h"

namespace pelorin::neg {
namespace {

namespace json = base::json;

const std::string kZeros24 = "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]";

TEST(CalibrationJSON, OnlyAFalseNeutralIsLeftOut) {
  Calibration c;
  EXPECT_EQ(json::Marshal(c),
            R"({"stock":"","k":[0,0,0],"o":[0,0,0],"gamma":0,"c":[[0,0,0],[0,0,0],[0,0,0]],"b":[0,0,0],)"
            R"("n":[[0,0,0],[0,0,0],[0,0,0]],"space":"","deLOO":0,"deLOOMax":0,"deBefore":0,"deAfter":0,)"
            R"("deMax":0,"patchDE":)" +
                kZeros24 + R"(,"created":"0001-01-01T00:00:00Z","fromFrame":""})");
  c.Neutral = true;
  const std::string text = json::Marshal(c);
  // The text before this tail is already fixed by the full comparison above, so checking the end
  // is enough to show that the new key comes last.
  const std::string tail = R"("created":"0001-01-01T00:00:00Z","fromFrame":"","neutral":true})";
  EXPECT_TRUE(text.ends_with(tail)) << text;
}

TEST(CalibrationJSON, ValuesRoundTrip) {
  Calibration c;
  c.Stock = "portra400";
  c.K = {1.02, 1, 0.97};
  c.O = {0.05, 0, -0.03};
  c.Gamma = 0.58;
  c.C = {{{1.1, -0.05, -0.05}, {0, 1, 0}, {-0.02, -0.08, 1.1}}};
  c.B = {0.1, 0, -0.1};
  c.N = {{{0.627404, 0.329282, 0.0433136}, {0.069097, 0.91954, 0.0113612}, {0.0163916, 0.0880132, 0.895595}}};
  c.Space = "rec2020";
  c.DELOO = 2.41;
  c.PatchDE[23] = 1.25;
  // Both the microseconds and the +01:00 offset must survive; converting to UTC would break the
  // text check below.
  c.Created = base::Time::ParseRFC3339("2026-12-16T10:11:12.345678+01:00");
  c.FromFrame = "f-0007";
  const std::string text = json::Marshal(c);
  EXPECT_NE(text.find(R"("c":[[1.1,-0.05,-0.05],[0,1,0],[-0.02,-0.08,1.1]])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("created":"2026-12-16T10:11:12.345678+01:00")"), std::string::npos) << text;
  Calibration back;
  json::UnmarshalAll(text, back);
  EXPECT_EQ(back, c);
}

TEST(ScanProfileJSON, KeysFloat32AndNullWorst) {
  ScanProfile s;
  s.Model = "LS-5000";
  // Widened to double, 1.1f is about 1.10000002, so the expected 1.1 holds only if the writer
  // picks digits for a float.
  s.M = {1.1f, -0.1f, 0, 0, 1, 0, 0.1f, 0, 0.9f};
  s.Gamma = {1.1f, 1, 0.9f};
  EXPECT_EQ(json::Marshal(s),
            R"({"model":"LS-5000","target":"","m":[1.1,-0.1,0,0,1,0,0.1,0,0.9],"black":[0,0,0],)"
            R"("gamma":[1.1,1,0.9],"patches":0,"deBefore":0,"deAfter":0,"deMax":0,"deLOO":0,"worst":null,)"
            R"("created":"0001-01-01T00:00:00Z","fromFrame":""})");
  s.Worst = {{"A1", 3.5}, {"L22", 1.25}};
  EXPECT_NE(json::Marshal(s).find(R"("worst":[{"id":"A1","de":3.5},{"id":"L22","de":1.25}])"),
            std::string::npos);
}

TEST(StyleJSON, IdAndFitLeftOutWhenEmpty) {
  Style s;
  s.Name = "warm";
  s.Strength = 1;
  for (int c = 0; c < 3; ++c) {
    // Steps of 1/32 are exact in a float: i = 1 gives 0.03125 and i = 32 gives 1, so the text has
    // no rounding digits.
    for (int i = 0; i < 33; ++i) s.Curves[c][i] = static_cast<float>(i) / 32.0f;
  }
  std::string text = json::Marshal(s);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test; it also shows that no id key precedes the name.
  EXPECT_EQ(text.rfind(R"({"name":"warm","curves":[[0,0.03125,)", 0), 0u) << text;
  EXPECT_EQ(text.find("\"fit\""), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"(1]],"strength":1})")) << text;

  s.ID = "st-1";
  s.Fit = StyleFit{2.5, 0.8, 1.1, true, 0.95, 0.6};
  text = json::Marshal(s);
  EXPECT_EQ(text.rfind(R"({"id":"st-1","name":"warm")", 0), 0u);
  EXPECT_EQ(
      text.substr(text.find(R"("strength")")),
      R"("strength":1,"fit":{"before":2.5,"after":0.8,"heldOut":1.1,"flipped":true,"cover":0.95,"match":0.6}})");
  Style back;
  json::UnmarshalAll(text, back);
  EXPECT_EQ(back, s);
}

TEST(StyleJSON, CurvesReadAsGoArrays) {
  Style s;
  // The first curve gives one value, the second three and the third is absent; what is not given
  // reads as zero.
  json::UnmarshalAll(R"({"curves":[[0.5],[1,2,3]]})", s);
  EXPECT_EQ(s.Curves[0][0], 0.5f);
  EXPECT_EQ(s.Curves[0][32], 0);
  EXPECT_EQ(s.Curves[1][2], 3);
  EXPECT_EQ(s.Curves[2][0], 0);
  EXPECT_THROW(json::UnmarshalAll(R"({"curves":[["x"]]})", s), base::Error);
}

}  // namespace
}  // namespace pelorin::neg
