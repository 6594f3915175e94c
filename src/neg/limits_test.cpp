/*
 * Tests the recipe limits through JSON patches: a patch is merged into a recipe, the recipe is
 * checked, and the error text is compared with the expected one, an empty text meaning that
 * nothing was thrown. One test feeds small patches at, inside and past the ends of ranges and
 * compares whole messages, which pins path, range and printed value together. The other guards the
 * opposite side: stock defaults and a fully filled recipe must not be refused.
 */
#include "neg/limits.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "base/testing/testutil.h"

namespace pelorin::neg {
namespace {

// The recipe a patch sets, decoded over the zero recipe as the API checks
// it; "" when it is inside the limits, else the error.
std::string checked(const std::string& patch) {
  // MergeParams stays outside the errorText call, so an error thrown while decoding the patch is
  // not taken for a limits error.
  Params p;
  MergeParams(patch, p);
  return testutil::errorText([&] { CheckLimits(p, "params"); });
}

// Printed values come from the re-encoded recipe, not from the patch text: 1e9 is reported as
// 1000000000 and 1e308 as 1e+308.
TEST(Limits, RefusedValuesAreNamedWithTheirRange) {
  struct Case {
    std::string patch;
    std::string error;
  };
  // Where a patch breaks two ranges, the first value met in the encoded recipe is the one named: X
  // = -1e308 hides H = -5 in the first crop case, and the next case leaves X out to reach H.
  const Case cases[] = {
      {R"({})", ""},
      // The values of the reported fault.
      {R"({"crop": {"X": -1e308, "W": 0, "H": -5}})", "params.crop.X must be between -1 and 2 (got -1e+308)"},
      {R"({"crop": {"W": 0, "H": -5}})", "params.crop.H must be between -1 and 2 (got -5)"},
      {R"({"exposure": 1e308})", "params.exposure must be between -32 and 32 (got 1e+308)"},
      {R"({"dust": {"spots": [{"x": 0.5, "y": 0.5, "r": 0.004}, {"x": 0.1, "y": 0.2, "r": 1e308}]}})",
       "params.dust.spots[1].r must be between 0 and 1 (got 1e+308)"},
      {R"({"dust": {"spots": [{"x": 0.5, "y": 0.5, "r": -0.01}]}})",
       "params.dust.spots[0].r must be between 0 and 1 (got -0.01)"},
      {R"({"dust": {"spots": [{"x": 3, "y": 0.5, "r": 0.01}]}})",
       "params.dust.spots[0].x must be between -1 and 2 (got 3)"},
      // The Parts' own ranges, at and past their ends.
      {R"({"rotate90": 3, "grain": 1})", ""},
      {R"({"rotate90": 4})", "params.rotate90 must be between 0 and 3 (got 4)"},
      {R"({"rotate90": -1})", "params.rotate90 must be between 0 and 3 (got -1)"},
      {R"({"grain": 1.5})", "params.grain must be between 0 and 1 (got 1.5)"},
      // Nested records, lists of lists and the fallback for other numbers.
      {R"({"lens": {"focal": 50, "manualVig": 1e9}})",
       "params.lens.manualVig must be between -64 and 64 (got 1000000000)"},
      {R"({"calib": {"c": [[1, 0, 0], [0, 1e9, 0], [0, 0, 1]]}})",
       "params.calib.c[1][1] must be between -64 and 64 (got 1000000000)"},
      {R"({"calib": {"deBefore": 1e7}})", "params.calib.deBefore must be between -1000000 and 1000000 (got 10000000)"},
      {R"({"quad": [[0, 0], [1, 0], [1, 1], [0, 9]]})", "params.quad[3][1] must be between -1 and 2 (got 9)"},
      {R"({"whitePoint": 40})", "params.whitePoint must be between -32 and 32 (got 40)"},
      // Texts.
      {R"({"mode": ")" + std::string(4096, 'x') + R"("})", ""},
      {R"({"mode": ")" + std::string(4097, 'x') + R"("})", "params.mode is longer than 4096 bytes"},
      {R"({"lens": {"maker": ")" + std::string(5000, 'x') + R"("}})", "params.lens.maker is longer than 4096 bytes"},
  };
  // EXPECT_EQ lets the remaining cases run after a failure. The printed patch is cut to 120
  // characters because the text cases carry thousands of filler characters.
  for (const auto& c : cases) EXPECT_EQ(checked(c.patch), c.error) << c.patch.substr(0, 120);
}

// Every stock's defaults, and a recipe with every part set the way the
// analysis, the calibration and the lens service set them, pass.
TEST(Limits, RecipesTheProgramMakesPass) {
  // The stock's key is printed on failure, since the error text names the field but not the stock.
  for (const Stock& s : Stocks()) {
    EXPECT_EQ(testutil::errorText([&] { CheckLimits(Defaults(s), "defaults"); }), "") << s.Key;
  }
  // The patch below goes over a stock's defaults rather than the zero recipe. Its style.fit
  // numbers and the calib values starting with de have no table entry, so they are held to the
  // fallback range of -1000000 to 1000000, while lists such as lens.tca and calib.c are checked
  // element by element.
  Params p = Defaults(StockByKey("portra400"));
  MergeParams(R"({
    "base": [0.82, 0.51, 0.3], "dlo": [0.1, 0.2, 0.3], "dhi": [1.5, 1.6, 1.7], "levelsLocked": true,
    "flare": [0.003, 0.003, 0.004], "rotate90": 1, "flipH": true, "angle": -1.2,
    "crop": {"X": 0.05, "Y": 0.04, "W": 0.9, "H": 0.92}, "gate": {"X": 0.05, "Y": 0.04, "W": 0.9, "H": 0.92},
    "quad": [[0.01, 0.02], [0.98, 0.0], [1.0, 0.99], [0.0, 1.0]], "border": "film",
    "filmArea": {"X": 0.0, "Y": 0.01, "W": 1.0, "H": 0.98},
    "lens": {"maker": "Canon", "model": "EF 50mm f/1.8", "focal": 50, "aperture": 8, "zoom": [24, 105],
             "distModel": "ptlens", "dist": [0.01, -0.03, 0.02], "tca": [1.0002, 0, 0, 0.9998, 0, 0],
             "vig": [-0.3, 0.1, -0.02], "calCrop": 1, "calAspect": 1.5, "frameMM": [36, 24], "vigAmount": 0.8,
             "manualDist": -0.02, "manualVig": 0.1},
    "exposure": 0.3, "autoEv": 0.4, "contrast": 1.15, "whitePoint": -0.5, "black": 2, "autoBlack": 0.02,
    "calib": {"stock": "portra400", "k": [1.04, 1, 0.97], "o": [0.03, 0, -0.02], "gamma": 0.58,
              "c": [[0.96, 0.03, 0.01], [0.02, 0.97, 0.01], [0.0, 0.05, 0.95]], "b": [0.1, 0, -0.1],
              "deLOO": 2.1, "deLOOMax": 6.5, "deBefore": 14.2, "deAfter": 1.8, "deMax": 4.4, "fromFrame": "r-001"},
    "look": [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1, 1.1, 1.2, 1.3, 1.4, 1.5, 0.2, -0.3, 0.4],
    "style": {"name": "warm", "strength": 0.8, "fit": {"before": 9.1, "after": 2.3, "heldOut": 2.9}},
    "temp": 0.2, "tint": -0.1, "wb": [0.05, 0, -0.04], "saturation": 1.1, "sharpen": 0.25,
    "dust": {"auto": true, "sensitivity": 0.7, "maxSize": 0.004, "spots": [{"x": 0.31, "y": 0.62, "r": 0.004}],
             "engine": "ai", "hair": "faint"},
    "grain": 0.4
  })",
              p);
  EXPECT_EQ(testutil::errorText([&] { CheckLimits(p, "params"); }), "");
}

}  // namespace
}  // namespace pelorin::neg
