/*
 * Pins down the recipe's behaviour: the stock table, the JSON form in both directions, the lens
 * switches and the operations that change a recipe. Two helpers feed most of the tests: decode
 * reads text over an empty Params, and fullRecipe gives a recipe with its optional parts set, so
 * that a lost or misplaced field shows. Many checks compare pointers and not values, because
 * sharing or replacing an optional part is itself part of the contract. Larger groups of cases sit
 * in tables of lambdas that run one after another, each starting from its own recipe. The golden
 * files are read from the source tree, and one test needs the jq tool.
 */
#include "neg/recipe.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "base/json.h"
#include "base/testing/testutil.h"

namespace pelorin::neg {
namespace {

namespace json = base::json;
using imgproc::Rect;

// PELORIN_SOURCE_DIR must be a string literal supplied by the build; the golden files are found
// from there, whatever the working directory.
const std::string kTestdata = std::string(PELORIN_SOURCE_DIR) + "/testdata/neg";

// Reads over a bare Params, not a stock template, so fields the text does not name keep their
// plain initial values. A decoding error is thrown through to the caller.
Params decode(const std::string& text) {
  Params p;
  json::UnmarshalAll(text, p);
  return p;
}

// A recipe with every optional part present and no zero field, so that every
// key is written.
Params fullRecipe() {
  // The stock row supplies the mode, film gamma, contrast, saturation and temperature; the lines
  // below set what the template leaves at zero or absent.
  Params p = Defaults(StockByKey("portra400"));
  p.Base = {0.8f, 0.5f, 0.3f};
  p.DLo = {0.1f, 0.2f, 0.3f};
  p.DHi = {1.5f, 1.6f, 1.7f};
  p.LevelsLocked = true;
  // LightRef and Camera are set although they have no JSON key, so that a test can show they stay
  // out of the text and that ApplyStock resets them.
  p.LightRef = {1, 1, 1};
  p.Camera = "ILCE-7RM4";
  p.SlideAuto = true;
  p.Restore = true;
  p.Flare = {0.01f, 0.02f, 0.03f};
  p.Rotate90 = 1;
  p.FlipH = true;
  p.Angle = 0.25;
  p.Crop = {0.1, 0.1, 0.8, 0.7};
  p.Gate = {0.05, 0.05, 0.9, 0.9};
  p.Quad =
      std::make_shared<const QuadCorners>(QuadCorners{{{0.1, 0.1}, {0.9, 0.12}, {0.88, 0.9}, {0.12, 0.88}}});
  p.Border = "film";
  // Touches the left and right edges of the picture, so it is not a full rectangle and TurnCW has
  // to turn it.
  p.FilmArea = {0, 0.02, 1, 0.96};
  // Built through a pointer to a non-const Lens and then stored as a pointer to const; after that
  // the recipe offers no way to edit it in place.
  auto lens = std::make_shared<Lens>();
  lens->Maker = "Nikon";
  lens->ManualVig = 0.2;
  p.Lens = lens;
  p.Exposure = 0.3;
  p.AutoEV = -0.2;
  // FromFrame is not set, so this counts as a user's calibration: DropLook keeps it. Tests of the
  // neural look's calibration have to mark a copy with "auto-look".
  auto cal = std::make_shared<Calibration>();
  cal->Stock = "portra400";
  cal->Gamma = 0.55;
  p.Calib = cal;
  // A default object is enough here. What makes the key appear is that the pointer is set, not
  // what the object holds.
  p.ScanProfile = std::make_shared<const ScanProfile>();
  p.WhitePoint = 0.1;
  p.Black = 0.5;
  p.AutoBlack = 0.01;
  p.Look = std::make_shared<const LookValues>();
  p.Style = std::make_shared<const Style>();
  p.Balance = "lab";
  p.WB = {0.1f, 0, -0.1f};
  p.Sharpen = 0.4;
  p.Dust.Auto = true;
  p.Grain = 0.3;
  return p;
}

// ----- Stocks -----

TEST(Stocks, RowsInOrderWithExactNames) {
  const auto& s = Stocks();
  // ASSERT, not EXPECT, because the lines below index up to 25 and must not run on a shorter
  // table.
  ASSERT_EQ(s.size(), 26u);
  const char* keys[] = {
      "c41",      "portra160", "portra400",  "portra800",     "ektar100",     "gold200", "ultramax400",
      "pro400h",  "c200",      "superia400", "cinestill800t", "cinestill50d", "lomo800", "bw",
      "hp5",      "fp4",       "delta100",   "trix",          "tmax",         "acros",   "e6",
      "positive", "provia",    "velvia",     "velvia100",     "ektachrome"};
  for (size_t i = 0; i < 26; ++i) EXPECT_EQ(s[i].Key, keys[i]) << i;
  EXPECT_EQ(s[10].Name, "CineStill 800T (tungsten)");
  EXPECT_EQ(s[13].Name, "Generic black & white");
  EXPECT_EQ(s[21].Name, "Positive scan (already inverted)");
  EXPECT_EQ(s[21].Mode, "pos");
  // Exact comparison of doubles works here: the table and the test use the same literal, which
  // gives the same value.
  EXPECT_EQ(s[7].Temp, -0.03);
  EXPECT_EQ(s[7].Tint, -0.04);
}

TEST(Stocks, JSONKeysAreFieldNames) {
  // Tint and the other numbers must appear in their shortest decimal form, and the capitalised
  // keys differ from the lower-case ones used by Params and Lens.
  EXPECT_EQ(json::Marshal(StockByKey("pro400h")),
            R"({"Key":"pro400h","Name":"Fujifilm Pro 400H","Mode":"c41","Gamma":0.56,"Saturation":1.05,)"
            R"("Contrast":1.08,"Temp":-0.03,"Tint":-0.04})");
}

TEST(Stocks, LookupIsExactWithFirstRowFallback) {
  EXPECT_EQ(StockByKey("hp5").Name, "Ilford HP5 Plus");
  // Comparing addresses shows that the lookup hands out the table's own row and not an equal copy.
  EXPECT_EQ(&StockByKey("HP5"), &Stocks()[0]);  // case matters
  EXPECT_EQ(&StockByKey(""), &Stocks()[0]);
  EXPECT_EQ(&StockByKey("nope"), &Stocks()[0]);
  EXPECT_EQ(StockByKey("nope").Key, "c41");
}

// The golden files were written by Go's encoding/json from the same table
// (testdata/neg/oracle), so they check the table, the template and the
// writer at once.
TEST(Stocks, DefaultsMatchGoldenFiles) {
  // The comparison is on text, so key order, number format and indentation count as much as the
  // values. Changing a stock row, the template or the set of written keys means the golden files
  // must change with it.
  for (const auto& s : Stocks()) {
    const std::string want = testutil::readFile(kTestdata + "/defaults/" + s.Key + ".json");
    EXPECT_EQ(json::MarshalIndent(Defaults(s)), want) << s.Key;
  }
}

TEST(Stocks, DefaultsTemplate) {
  for (const auto& s : Stocks()) {
    const Params p = Defaults(s);
    // Checked over all rows, so the "pos" row is covered as well: it must not switch the camera
    // matrix on.
    EXPECT_EQ(p.Colorimetric, s.Mode == "e6") << s.Key;
    EXPECT_EQ(p.Dust.Sensitivity, 0.5);
    EXPECT_FALSE(p.Dust.Auto);
    EXPECT_EQ(p.Dust.MaxSize, 0);
    EXPECT_EQ(p.Mode, s.Mode);
    EXPECT_EQ(p.Stock, s.Key);
    EXPECT_EQ(p.FilmGamma, s.Gamma);
  }
}

// ----- JSON writing -----

const char* kAllKeys =
    R"(["mode","stock","base","dlo","dhi","levelsLocked","slideAuto","restore","flare","rotate90","flipH",)"
    R"("angle","crop","gate","quad","border","filmArea","lens","filmGamma","exposure","autoEv","calib",)"
    R"("scanProfile","contrast","whitePoint","black","autoBlack","look","style","balance","temp","tint","wb",)"
    R"("saturation","colorimetric","sharpen","dust","grain"])";

TEST(ParamsJSON, KeysInDeclarationOrderPerJq) {
  // Skips rather than fails on a machine without jq. The golden-file test still covers the key
  // order of the template there, but not the order of the optional keys.
  if (!testutil::haveTool("jq")) GTEST_SKIP() << "jq not installed";
  testutil::TempDir dir;
  testutil::writeFile(dir / "full.json", json::MarshalIndent(fullRecipe()));
  // keys_unsorted keeps the order of the text, whereas plain keys would sort it and hide a
  // misplaced field. In the argument, / binds tighter than +, so the path is joined first and then
  // appended to the command. The newline is the one jq prints after its result.
  EXPECT_EQ(testutil::output("jq -c keys_unsorted " + dir / "full.json"), std::string(kAllKeys) + "\n");

  // The template leaves out restore, quad, border, lens, calib, scanProfile,
  // look, style and grain.
  testutil::writeFile(dir / "defaults.json", json::Marshal(Defaults(StockByKey("c41"))));
  EXPECT_EQ(
      testutil::output("jq -c keys_unsorted " + dir / "defaults.json"),
      R"(["mode","stock","base","dlo","dhi","levelsLocked","slideAuto","flare","rotate90","flipH",)"
      R"("angle","crop","gate","filmArea","filmGamma","exposure","autoEv","contrast","whitePoint","black",)"
      R"("autoBlack","balance","temp","tint","wb","saturation","colorimetric","sharpen","dust"])"
      "\n");
}

TEST(ParamsJSON, MemoryOnlyFieldsAreNeverWritten) {
  Params p = fullRecipe();
  const std::string text = json::Marshal(p);
  // Searches for part of the camera's value, not just its key, so the name would be found even if
  // it were written under another key.
  EXPECT_EQ(text.find("ILCE"), std::string::npos);
  EXPECT_EQ(text.find("lightRef"), std::string::npos);
  EXPECT_EQ(text.find("camera"), std::string::npos);
  // Reading them back from a text that names them does nothing either.
  Params q = decode(R"({"LightRef":[1,1,1],"Camera":"x","lightRef":[1,2,3],"camera":"y"})");
  // Both spellings, capitalised and lower-case, are unknown keys to the record and are skipped
  // without an error.
  EXPECT_EQ(q.LightRef, (std::array<float, 3>{}));
  EXPECT_EQ(q.Camera, "");
}

TEST(ParamsJSON, Float32FieldsWriteShortestText) {
  Params p;
  // 16777217 is 2^24 + 1, which a float cannot hold; it rounds to 16777216, and that is what must
  // be written. One third must come out as 0.33333334, the shortest text that reads back as the
  // same float, and not with the longer digits of a double.
  p.Base = {0.1f, 1.0f / 3.0f, 16777217.0f};
  // Covers a small value that switches to exponent form and the largest finite float, whose
  // exponent is written with a plus sign.
  p.WB = {-0.2f, 1e-7f, 3.4028235e38f};
  const std::string text = json::Marshal(p);
  EXPECT_NE(text.find(R"("base":[0.1,0.33333334,16777216])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("wb":[-0.2,1e-7,3.4028235e+38])"), std::string::npos) << text;
  auto look = LookValues{};
  // Sets the last of the 18 values, so the expected text also proves that the full length is
  // written.
  look[17] = 0.3f;
  p.Look = std::make_shared<const LookValues>(look);
  EXPECT_NE(json::Marshal(p).find(R"("look":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0.3])"), std::string::npos);
}

TEST(ParamsJSON, NonFiniteValuesAreRefused) {
  struct Case {
    const char* name;
    std::function<void(Params&)> set;
    const char* text;
  };
  // JSON has no form for NaN or infinity, so writing must fail instead of producing text that no
  // reader accepts. The cases place the bad value in a plain number, a float array, behind a
  // shared pointer, in an optional and inside a list.
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"exposure NaN", [](Params& p) { p.Exposure = std::nan(""); }, "json: unsupported value: NaN"},
      {"base +Inf", [&](Params& p) { p.Base[0] = static_cast<float>(inf); }, "json: unsupported value: +Inf"},
      {"quad -Inf",
       [&](Params& p) {
         // The bad value sits in an object reached through a pointer, so the writer must check
         // there as well as in the recipe's own fields.
         p.Quad = std::make_shared<const QuadCorners>(QuadCorners{{{-inf, 0}, {1, 0}, {1, 1}, {0, 1}}});
       },
       "json: unsupported value: -Inf"},
      {"vigAmount NaN",
       [](Params& p) {
         auto l = std::make_shared<Lens>();
         l->VigAmount = std::nan("");
         p.Lens = l;
       },
       "json: unsupported value: NaN"},
      {"spot radius",
       [&](Params& p) {
         p.Dust.Spots = {{0.5, 0.5, inf}};
       },
       "json: unsupported value: +Inf"},
  };
  for (const auto& c : cases) {
    Params p = Defaults(StockByKey("c41"));
    c.set(p);
    // Both the compact and the indented writer are run, and the whole message is compared,
    // including the sign of the infinity.
    EXPECT_EQ(testutil::errorText([&] { (void)json::Marshal(p); }), c.text) << c.name;
    EXPECT_EQ(testutil::errorText([&] { (void)json::MarshalIndent(p); }), c.text) << c.name;
  }
}

// ----- JSON reading -----

TEST(ParamsJSON, FixedArraysReadAsGoArrays) {
  Params p = decode(R"({"base":[0.5],"dlo":[1,2,3,4,5],"look":[1,2],"quad":[[0.1],[0.2,0.3,9]],)"
                    R"("lens":{"tca":[1],"vig":[1,2,3,4],"zoom":[24]}})");
  // One value for three places: the rest become zero.
  EXPECT_EQ(p.Base, (std::array<float, 3>{0.5f, 0, 0}));
  // Five values for three places: the surplus is read past without an error.
  EXPECT_EQ(p.DLo, (std::array<float, 3>{1, 2, 3}));
  ASSERT_TRUE(p.Look);
  EXPECT_EQ((*p.Look)[0], 1);
  EXPECT_EQ((*p.Look)[1], 2);
  EXPECT_EQ((*p.Look)[17], 0);  // padded: the converter reads Look[15..17]
  ASSERT_TRUE(p.Quad);
  // The same rule holds at both levels. The outer list has two of four corners, so the last two
  // are zero; the first corner lacks its y, and the 9 in the second is dropped.
  EXPECT_EQ(*p.Quad, (QuadCorners{{{0.1, 0}, {0.2, 0.3}, {0, 0}, {0, 0}}}));
  ASSERT_TRUE(p.Lens);
  ASSERT_TRUE(p.Lens->TCA);
  // The rule also reaches arrays held in an optional: one number is enough to make TCA present,
  // with five zeros after it.
  EXPECT_EQ(*p.Lens->TCA, (std::array<double, 6>{1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(*p.Lens->Vig, (std::array<double, 3>{1, 2, 3}));
  EXPECT_EQ(p.Lens->Zoom, (std::array<double, 2>{24, 0}));

  // A short list replaces a stored one whole, zeros after it (Go's rule).
  MergeParams(R"({"dlo":[7]})", p);
  // DLo was {1, 2, 3}. The result is {7, 0, 0} and not {7, 2, 3}: a list is never merged element
  // by element with the stored one.
  EXPECT_EQ(p.DLo, (std::array<float, 3>{7, 0, 0}));
}

TEST(ParamsJSON, NullAndAbsentOptionalParts) {
  Params p = decode(R"({"quad":null,"lens":null,"calib":null,"scanProfile":null,"look":null,"style":null})");
  EXPECT_FALSE(p.Quad || p.Lens || p.Calib || p.ScanProfile || p.Look || p.Style);
  // A present null removes a stored part; a missing key keeps it.
  Params q = fullRecipe();
  // A patch that names one key must leave the optional parts in place; the next patch then removes
  // two of them by null.
  MergeParams(R"({"exposure":1})", q);
  EXPECT_TRUE(q.Lens && q.Calib && q.Quad && q.Look);
  MergeParams(R"({"lens":null,"look":null})", q);
  EXPECT_FALSE(q.Lens);
  EXPECT_FALSE(q.Look);
  // Calib was not named in either patch, so it is still there.
  EXPECT_TRUE(q.Calib);
}

TEST(ParamsJSON, PatchingAnOptionalPartReplacesItAndKeepsTheOther) {
  Params a = fullRecipe();
  Params b = a;  // shares the calibration
  const Calibration* shared = a.Calib.get();
  // Names one field inside the calibration. The reader has to work on a copy of the shared object,
  // since writing through the pointer would change a as well.
  MergeParams(R"({"calib":{"gamma":0.7}})", b);
  // b has a new object with only "gamma" changed; a's object is untouched.
  ASSERT_NE(b.Calib.get(), shared);
  EXPECT_EQ(b.Calib->Gamma, 0.7);
  // The new object began as a copy of the old one, so fields the patch leaves out keep their
  // values. This differs from a list, which is replaced whole.
  EXPECT_EQ(b.Calib->Stock, "portra400");
  EXPECT_EQ(a.Calib.get(), shared);
  EXPECT_EQ(a.Calib->Gamma, 0.55);
}

TEST(ParamsJSON, BadInputLeavesTheStoredRecipeAlone) {
  const char* cases[] = {
      "",                                      // empty
      R"({"mode":)",                           // cut
      R"({"mode":"c41"} x)",                   // trailing text
      R"({"mode":3})",                         // wrong type
      R"({"exposure":2,"mode":3})",            // a good key before a bad one
      R"({"rotate90":1.5})",                   // not an integer
      R"({"rotate90":1e30})",                  // huge integer
      R"({"rotate90":99999999999})",           // beyond int
      R"({"angle":1e999})",                    // beyond float64
      R"({"base":[1e39]})",                    // beyond float32
      R"({"look":[1,"x"]})",                   // wrong element type
      R"({"quad":"x"})",                       // wrong type for the optional part
      R"({"calib":{"created":"yesterday"}})",  // bad time
      R"({"dust":{"spots":[{"x":"a"}]}})",     // nested wrong type
      R"({"lens":{"vigAmount":true}})",        // wrong type for an optional number
      R"([1,2,3])",                            // not an object
  };
  // Each case starts from a fresh copy of this recipe, so damage done by one case could not hide
  // in the next.
  const Params original = fullRecipe();
  const std::string before = json::Marshal(original);
  for (const char* text : cases) {
    Params p = original;
    // The exception type is the base one, which covers syntax errors, wrong types and numbers out
    // of range alike.
    EXPECT_THROW(MergeParams(text, p), base::Error) << text;
    EXPECT_EQ(json::Marshal(p), before) << text;
    // Equal text would not reveal a part that had been replaced by an identical copy. The pointer
    // check shows that the failed merge did not touch the recipe at all.
    EXPECT_EQ(p.Calib.get(), original.Calib.get()) << text;
    EXPECT_EQ(p.Lens.get(), original.Lens.get()) << text;
  }
  // Deep nesting is an error, not a crash.
  std::string deep(20000, '[');
  Params p = original;
  // Twenty thousand open brackets would exhaust the stack in a recursive reader without a depth
  // limit; here they must end in an ordinary error.
  EXPECT_THROW(MergeParams(R"({"look":)" + deep, p), base::Error);
  EXPECT_EQ(json::Marshal(p), before);
}

TEST(ParamsJSON, ErrorsAreTheJSONLayers) {
  Params p;
  // MergeParams adds no text of its own. The message comes from the JSON layer and names the
  // record and the key, which depend on the strings given in Params::JSONRecord.
  EXPECT_EQ(testutil::errorText([&] { MergeParams(R"({"mode":3})", p); }),
            "json: cannot unmarshal number into Go struct field Params.mode of type string");
  EXPECT_EQ(testutil::errorText([&] { MergeParams("", p); }), "unexpected end of JSON input");
}

TEST(ParamsJSON, RoundTripIsStable) {
  const Params p = fullRecipe();
  const std::string once = json::MarshalIndent(p);
  Params q;
  json::UnmarshalAll(once, q);
  // Writing, reading and writing again must give the same text, so nothing is lost or rounded on
  // the way.
  EXPECT_EQ(json::MarshalIndent(q), once);
  // The pointers are dereferenced because == on two shared pointers compares addresses, and the
  // decoded recipe has objects of its own.
  EXPECT_EQ(*q.Quad, *p.Quad);
  EXPECT_EQ(*q.Lens, *p.Lens);
  EXPECT_EQ(*q.Calib, *p.Calib);
}

// ----- Lens -----

TEST(LensJSON, AllZeroRecordWritesThreeKeys) {
  EXPECT_EQ(json::Marshal(Lens{}), R"({"zoom":[0,0],"dist":[0,0,0],"frameMM":[0,0]})");
  Params p;
  p.Lens = std::make_shared<const Lens>();
  // The record must write the same three keys when it is nested in a recipe, and a lens that is
  // present but empty must still appear as "lens".
  EXPECT_NE(json::Marshal(p).find(R"("lens":{"zoom":[0,0],"dist":[0,0,0],"frameMM":[0,0]})"),
            std::string::npos);
}

TEST(LensJSON, PresentOptionalsAreWrittenEvenWhenZero) {
  Lens l;
  l.TCA = std::array<double, 6>{};
  l.Vig = std::array<double, 3>{};
  // Present with the value 0, which is not the same as absent: 0 turns the vignetting correction
  // down to nothing, absent leaves it at full strength.
  l.VigAmount = 0.0;
  EXPECT_EQ(
      json::Marshal(l),
      R"({"zoom":[0,0],"dist":[0,0,0],"tca":[0,0,0,0,0,0],"vig":[0,0,0],"frameMM":[0,0],"vigAmount":0})");
  Lens back;
  json::UnmarshalAll(json::Marshal(l), back);
  // Comparing optionals also compares presence, so this fails if a zero array came back as absent.
  EXPECT_EQ(back, l);
  ASSERT_TRUE(back.VigAmount);
  EXPECT_EQ(*back.VigAmount, 0);
}

TEST(LensJSON, EveryFieldInOrder) {
  Lens l;
  l.Maker = "Nikon";
  l.Model = "AF-S 50mm f/1.8G";
  l.Focal = 50;
  l.Aperture = 8;
  l.Zoom = {24, 70};
  l.FocalNote = "estimated from the frame: 50 mm";
  l.DistModel = "ptlens";
  l.Dist = {0.01, -0.02, 0.003};
  l.TCA = std::array<double, 6>{1.0002, 0, 0, 0.9998, 0, 0};
  l.Vig = std::array<double, 3>{-0.3, 0.1, -0.01};
  l.CalCrop = 1.5;
  l.CalAspect = 1.5;
  l.FrameMM = {36, 24};
  // Sets all four switches, since a false one would be left out and its place in the order would
  // go untested.
  l.Off = l.NoDist = l.NoTCA = l.NoVig = true;
  l.VigAmount = 0.5;
  l.ManualDist = 0.1;
  l.ManualVig = -0.2;
  EXPECT_EQ(json::Marshal(l),
            R"({"maker":"Nikon","model":"AF-S 50mm f/1.8G","focal":50,"aperture":8,"zoom":[24,70],)"
            R"("focalNote":"estimated from the frame: 50 mm","distModel":"ptlens","dist":[0.01,-0.02,0.003],)"
            R"("tca":[1.0002,0,0,0.9998,0,0],"vig":[-0.3,0.1,-0.01],"calCrop":1.5,"calAspect":1.5,)"
            R"("frameMM":[36,24],"off":true,"noDist":true,"noTCA":true,"noVig":true,"vigAmount":0.5,)"
            R"("manualDist":0.1,"manualVig":-0.2})");
}

TEST(Lens, Active) {
  struct Case {
    const char* name;
    std::function<void(Lens&)> set;
    bool want;
  };
  const Case cases[] = {
      {"zero record", [](Lens&) {}, false},
      {"maker only", [](Lens& l) { l.Maker = "Canon"; }, false},
      {"manual vignetting only", [](Lens& l) { l.ManualVig = 0.3; }, true},
      {"manual distortion only", [](Lens& l) { l.ManualDist = -0.1; }, true},
      {"profile distortion", [](Lens& l) { l.DistModel = "poly3"; }, true},
      {"distortion switched off",
       [](Lens& l) {
         // Gives both sources of distortion, profile and manual, to show that the one switch
         // silences them together.
         l.DistModel = "poly3";
         l.ManualDist = 1;
         l.NoDist = true;
       },
       false},
      {"TCA", [](Lens& l) { l.TCA = std::array<double, 6>{}; }, true},
      {"TCA switched off",
       [](Lens& l) {
         // Here the data would count if the switch were clear, so the result comes from NoTCA
         // alone.
         l.TCA = std::array<double, 6>{1, 0, 0, 1, 0, 0};
         l.NoTCA = true;
       },
       false},
      {"vignetting profile", [](Lens& l) { l.Vig = std::array<double, 3>{}; }, true},
      {"vignetting switched off",
       [](Lens& l) {
         // Like distortion, vignetting has one switch for the profile and the manual amount.
         l.Vig = std::array<double, 3>{-0.2, 0, 0};
         l.ManualVig = 1;
         l.NoVig = true;
       },
       false},
      {"off beats everything",
       [](Lens& l) {
         // All three corrections have data and none of their own switches is set, so the false
         // result can come only from Off.
         l.DistModel = "ptlens";
         l.TCA = std::array<double, 6>{};
         l.Vig = std::array<double, 3>{};
         l.ManualVig = 1;
         l.Off = true;
       },
       false},
      {"one of three left",
       [](Lens& l) {
         // Distortion is switched off, but a manual vignetting amount of 0.1 remains, and one live
         // correction is enough.
         l.DistModel = "poly5";
         l.NoDist = true;
         l.ManualVig = 0.1;
       },
       true},
  };
  for (const auto& c : cases) {
    Lens l;
    c.set(l);
    EXPECT_EQ(l.Active(), c.want) << c.name;
    // Runs the free function on the same record, so both forms must agree in each case.
    EXPECT_EQ(Active(std::make_shared<const Lens>(l)), c.want) << c.name;
  }
  // An absent lens must give false and not be dereferenced.
  EXPECT_FALSE(Active(nullptr));
}

TEST(Lens, VigExponent) {
  // Makes a calibration with the given gamma and returns it as a pointer to const, the type
  // Params::Calib holds.
  auto cal = [](double gamma) {
    auto c = std::make_shared<Calibration>();
    c->Gamma = gamma;
    return std::shared_ptr<const Calibration>(c);
  };
  struct Case {
    const char* mode;
    double filmGamma;
    std::shared_ptr<const Calibration> calib;
    double want;
  };
  const Case cases[] = {
      {"e6", 0.7, cal(0.9), -1.5}, {"pos", 0.7, cal(0.9), -1}, {"c41", 0.7, nullptr, 0.7},
      {"c41", 0.7, cal(0.9), 0.9}, {"c41", 0.7, cal(0), 0.7},   // calibration without gamma: FilmGamma
      {"c41", 0.7, cal(-1), 0.7},  {"bw", 0.7, cal(0.9), 0.7},  // bw never takes the calibration gamma
      {"C41", 0.7, cal(0.9), 0.7},                              // only the exact text "c41"
      {"", 0.7, cal(0.9), 0.7},    {"c41", 0, nullptr, 0.6},    // FilmGamma 0 gives 0.6
      {"bw", -2, nullptr, 0.6},    {"xyz", 0, cal(0.9), 0.6},
  };
  for (const auto& c : cases) {
    Params p;
    p.Mode = c.mode;
    p.FilmGamma = c.filmGamma;
    p.Calib = c.calib;
    // Exact comparison holds because the function returns one of its inputs or a literal and does
    // no arithmetic.
    EXPECT_EQ(p.vigExponent(), c.want) << c.mode << " " << c.filmGamma;
  }
}

// The lens record's edge cases at the record level (the map itself is built
// and tested with the recipe geometry).
TEST(Lens, EdgeCases) {
  struct Case {
    const char* name;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"only ManualVig set is active",
       [] {
         Lens l;
         l.ManualVig = 0.4;
         EXPECT_TRUE(l.Active());
       }},
      {"only TCA with NoTCA, or Off, is not active",
       [] {
         Lens l;
         l.TCA = std::array<double, 6>{1.001, 0, 0, 0.999, 0, 0};
         l.NoTCA = true;
         EXPECT_FALSE(l.Active());
         Lens off;
         off.DistModel = "poly3";
         off.Off = true;
         EXPECT_FALSE(off.Active());
       }},
      {"c41 with a gamma-0 calibration takes FilmGamma; bw never the calibration's; FilmGamma 0 gives 0.6",
       [] {
         // The test keeps its own non-const pointer to the object the recipe shares, so setting
         // Gamma further down changes what p sees without assigning Calib again.
         auto cal = std::make_shared<Calibration>();
         Params p;
         p.Mode = "c41";
         p.FilmGamma = 0.66;
         p.Calib = cal;
         EXPECT_EQ(p.vigExponent(), 0.66);
         cal->Gamma = 0.8;
         // The calibration now has a gamma of 0.8, yet "bw" must still give FilmGamma, 0.66.
         p.Mode = "bw";
         EXPECT_EQ(p.vigExponent(), 0.66);
         p.FilmGamma = 0;
         EXPECT_EQ(p.vigExponent(), 0.6);
       }},
      {"VigAmount 0 present stays present (exponent factor 0); absent means full strength",
       [] {
         Params p = decode(R"({"mode":"c41","filmGamma":0.6,"lens":{"vig":[-0.3,0,0],"vigAmount":0}})");
         // A failed ASSERT returns from this lambda only, so the remaining cases of the table
         // still run.
         ASSERT_TRUE(p.Lens && p.Lens->VigAmount);
         // The exponent is 0.6 and the factor 0, so the product is 0 and the falloff correction
         // becomes neutral.
         EXPECT_EQ(p.vigExponent() * *p.Lens->VigAmount, 0);
         Params q = decode(R"({"mode":"c41","filmGamma":0.6,"lens":{"vig":[-0.3,0,0]}})");
         EXPECT_FALSE(q.Lens->VigAmount);
         // With the factor absent, value_or(1) leaves the exponent at its full 0.6.
         EXPECT_EQ(q.vigExponent() * q.Lens->VigAmount.value_or(1), 0.6);
       }},
      {"every field zero writes exactly zoom, dist and frameMM",
       [] { EXPECT_EQ(json::Marshal(Lens{}), R"({"zoom":[0,0],"dist":[0,0,0],"frameMM":[0,0]})"); }},
  };
  for (const auto& c : cases) {
    // Adds the case's name to failures raised inside the lambda, which would otherwise show just a
    // line number.
    SCOPED_TRACE(c.name);
    c.check();
  }
}

// ----- Recipe operations -----

TEST(Params, ApplyStockCarriesTheListedFields) {
  Params p = fullRecipe();
  // The calibration in p is const, so the test copies it, marks the copy as the neural look's and
  // puts that in its place.
  auto look = std::make_shared<Calibration>(*p.Calib);
  look->FromFrame = "auto-look";
  p.Calib = look;
  // This copy shares the optional parts with p, which makes the pointer comparisons below
  // meaningful.
  const Params old = p;
  p.ApplyStock("ektar100");

  // Carried over, shared parts by reference.
  EXPECT_EQ(p.Base, old.Base);
  EXPECT_EQ(p.DLo, old.DLo);
  EXPECT_EQ(p.DHi, old.DHi);
  EXPECT_EQ(p.LevelsLocked, old.LevelsLocked);
  EXPECT_EQ(p.Rotate90, old.Rotate90);
  EXPECT_EQ(p.FlipH, old.FlipH);
  EXPECT_EQ(p.Angle, old.Angle);
  EXPECT_EQ(p.Crop, old.Crop);
  EXPECT_EQ(p.Gate, old.Gate);
  // Quad, Lens, Look, ScanProfile and Calib are shared pointers, so these checks compare
  // addresses: the parts must be handed on, not cloned.
  EXPECT_EQ(p.Quad, old.Quad);
  EXPECT_EQ(p.Border, old.Border);
  EXPECT_EQ(p.FilmArea, old.FilmArea);
  EXPECT_EQ(p.Lens, old.Lens);
  EXPECT_EQ(p.Dust, old.Dust);
  EXPECT_EQ(p.Grain, old.Grain);
  EXPECT_EQ(p.Balance, old.Balance);
  EXPECT_EQ(p.Look, old.Look);
  EXPECT_EQ(p.ScanProfile, old.ScanProfile);
  EXPECT_EQ(p.Calib, old.Calib);  // the neural look's own calibration

  // Everything else comes from the template and the row.
  const Params fresh = Defaults(StockByKey("ektar100"));
  EXPECT_EQ(p.Mode, "c41");
  EXPECT_EQ(p.Stock, "ektar100");
  EXPECT_EQ(p.FilmGamma, 0.55);
  EXPECT_EQ(p.Saturation, 1.25);
  EXPECT_EQ(p.Contrast, 1.18);
  EXPECT_EQ(p.Flare, fresh.Flare);
  // fullRecipe set LightRef to ones; the fresh template has zeros, so the light reference must not
  // outlive the change of stock.
  EXPECT_EQ(p.LightRef, fresh.LightRef);
  EXPECT_EQ(p.Camera, "");
  EXPECT_FALSE(p.SlideAuto);
  EXPECT_FALSE(p.Restore);
  EXPECT_EQ(p.Exposure, 0);
  EXPECT_EQ(p.AutoEV, 0);
  EXPECT_EQ(p.WhitePoint, 0);
  EXPECT_EQ(p.Black, 0);
  EXPECT_EQ(p.AutoBlack, 0);
  EXPECT_FALSE(p.Style);
  EXPECT_EQ(p.WB, fresh.WB);
  EXPECT_EQ(p.Sharpen, 0);
  // The old recipe had 0.03 from "portra400"; the new row's 0 must replace it.
  EXPECT_EQ(p.Temp, 0);
  EXPECT_EQ(p.Tint, 0);
}

TEST(Params, EdgeCases) {
  // Gives a recipe with a measured base and usable levels in all channels, so that clearing them
  // is visible.
  auto withLevels = [](const char* stock) {
    Params p = Defaults(StockByKey(stock));
    p.Base = {0.9f, 0.6f, 0.4f};
    p.DLo = {0.1f, 0.2f, 0.3f};
    p.DHi = {1.1f, 1.2f, 1.3f};
    return p;
  };
  const std::array<float, 3> zero{};
  struct Case {
    const char* name;
    std::function<void()> check;
  };
  const Case cases[] = {
      {"ApplyStock with an unknown key gives c41, not the key",
       [] {
         Params p = Defaults(StockByKey("hp5"));
         p.ApplyStock("kodachrome64");
         // The stored key is that of the fallback row, so the recipe never names a stock that the
         // table does not have.
         EXPECT_EQ(p.Stock, "c41");
         EXPECT_EQ(p.Mode, "c41");
         EXPECT_EQ(p.FilmGamma, 0.6);
       }},
      {"c41 to portra400 keeps the levels",
       [&] {
         Params p = withLevels("c41");
         p.ApplyStock("portra400");
         EXPECT_EQ(p.DLo, (std::array<float, 3>{0.1f, 0.2f, 0.3f}));
         EXPECT_EQ(p.DHi, (std::array<float, 3>{1.1f, 1.2f, 1.3f}));
       }},
      {"c41 to hp5 clears the levels, keeps the base",
       [&] {
         Params p = withLevels("c41");
         p.ApplyStock("hp5");
         EXPECT_EQ(p.DLo, zero);
         EXPECT_EQ(p.DHi, zero);
         // Clearing concerns the two densities; the measured film base stays, since it was carried
         // over before the mode check.
         EXPECT_EQ(p.Base, (std::array<float, 3>{0.9f, 0.6f, 0.4f}));
       }},
      {"hp5 to c41 clears the levels too",
       [&] {
         Params p = withLevels("hp5");
         p.ApplyStock("c41");
         EXPECT_EQ(p.DLo, zero);
       }},
      {"hp5 to trix keeps them (both bw)",
       [&] {
         Params p = withLevels("hp5");
         p.ApplyStock("trix");
         // Changing stock inside the same group leaves the levels alone; what counts is whether
         // exactly one side is "bw".
         EXPECT_EQ(p.DHi, (std::array<float, 3>{1.1f, 1.2f, 1.3f}));
       }},
      {"e6 to positive keeps the levels",
       [&] {
         Params p = withLevels("e6");
         p.ApplyStock("positive");
         EXPECT_EQ(p.DLo, (std::array<float, 3>{0.1f, 0.2f, 0.3f}));
         // The mode does change here, from "e6" to "pos", which shows that a change of mode by
         // itself does not clear the levels.
         EXPECT_EQ(p.Mode, "pos");
       }},
      {"ApplyStock to every e6 row sets Colorimetric, to others clears it",
       [] {
         for (const auto& s : Stocks()) {
           Params p = Defaults(StockByKey("c41"));
           // Starts from true so that a stock other than "e6" has something to clear.
           p.Colorimetric = true;
           p.ApplyStock(s.Key);
           EXPECT_EQ(p.Colorimetric, s.Mode == "e6") << s.Key;
         }
       }},
      {"ApplyStock drops a user calibration, keeps an auto-look one",
       [] {
         Params p = Defaults(StockByKey("c41"));
         auto user = std::make_shared<Calibration>();
         user->FromFrame = "frame-0001";
         p.Calib = user;
         p.ApplyStock("portra160");
         EXPECT_FALSE(p.Calib);
         auto look = std::make_shared<Calibration>();
         look->FromFrame = "auto-look";
         p.Calib = look;
         p.ApplyStock("portra160");
         // The second change of stock uses the same key as the first; the calibration must survive
         // as the same object, since it carries the "auto-look" mark.
         EXPECT_EQ(p.Calib.get(), look.get());
       }},
      {"TurnCW by -1 equals TurnCW by 3",
       [] {
         Params a = fullRecipe(), b = fullRecipe();
         // -1 % 4 is -1 in C++, and (-1 + 4) % 4 gives 3, so both recipes go through the same
         // three turns and their text matches exactly.
         a.TurnCW(-1);
         b.TurnCW(3);
         EXPECT_EQ(json::Marshal(a), json::Marshal(b));
       }},
      {"four quarter turns restore every field",
       [] {
         Params p = fullRecipe();
         const Params start = p;
         for (int i = 0; i < 4; ++i) p.TurnCW(1);
         EXPECT_EQ(p.Rotate90, start.Rotate90);
         for (auto [a, b] :
              {std::pair{p.Crop, start.Crop}, {p.FilmArea, start.FilmArea}, {p.Gate, start.Gate}}) {
           // A tolerance is needed because each turn computes 1 - Y - H, and the rounding of four
           // such steps need not cancel out.
           EXPECT_NEAR(a.X, b.X, 1e-12);
           EXPECT_NEAR(a.Y, b.Y, 1e-12);
           EXPECT_NEAR(a.W, b.W, 1e-12);
           EXPECT_NEAR(a.H, b.H, 1e-12);
         }
         for (int c = 0; c < 4; ++c) {
           EXPECT_NEAR((*p.Quad)[c][0], (*start.Quad)[c][0], 1e-12);
           EXPECT_NEAR((*p.Quad)[c][1], (*start.Quad)[c][1], 1e-12);
         }
       }},
      {"TurnCW leaves a full crop full and a zero film area zero",
       [] {
         Params p = Defaults(StockByKey("c41"));
         // A unit rectangle also counts as full, and it keeps this form instead of being changed
         // to the zero rectangle.
         p.Crop = {0, 0, 1, 1};
         p.TurnCW(1);
         EXPECT_EQ(p.Crop, (Rect{0, 0, 1, 1}));
         EXPECT_EQ(p.FilmArea, Rect{});
         EXPECT_EQ(p.Gate, Rect{});
         EXPECT_EQ(p.Rotate90, 1);
       }},
      {"OutputCrop with film shows the film area even with a crop",
       [] {
         Params p;
         p.Border = "film";
         p.Crop = {0.2, 0.2, 0.5, 0.5};
         p.FilmArea = {0.1, 0.2, 0.7, 0.6};
         const Rect r = p.OutputCrop();
         // The left edge is 0.1 - 0.015 = 0.085 and the right one 0.1 + 0.7 + 0.015 = 0.815, so
         // the width is 0.73. In the same way y runs from 0.185 to 0.815, a height of 0.63.
         EXPECT_NEAR(r.X, 0.085, 1e-12);
         EXPECT_NEAR(r.Y, 0.185, 1e-12);
         EXPECT_NEAR(r.W, 0.73, 1e-12);
         EXPECT_NEAR(r.H, 0.63, 1e-12);
       }},
      {"OutputCrop with an empty border returns the crop, zero included",
       [] {
         Params p;
         p.FilmArea = {0.1, 0.1, 0.8, 0.8};
         EXPECT_EQ(p.OutputCrop(), Rect{});
         p.Crop = {0.3, 0.1, 0.4, 0.2};
         EXPECT_EQ(p.OutputCrop(), (Rect{0.3, 0.1, 0.4, 0.2}));
         // An unknown border text is no error; it falls through to the crop like the empty one.
         p.Border = "something";
         EXPECT_EQ(p.OutputCrop(), (Rect{0.3, 0.1, 0.4, 0.2}));
       }},
      {"OutputCrop with full is the whole picture",
       [] {
         Params p;
         p.Border = "full";
         p.Crop = {0.3, 0.1, 0.4, 0.2};
         EXPECT_EQ(p.OutputCrop(), Rect{});
       }},
      {"HasLevels false for equal greens and for a zero base green",
       [&] {
         Params p = withLevels("c41");
         EXPECT_TRUE(p.HasLevels());
         Params eq = p;
         eq.DHi[1] = eq.DLo[1];
         EXPECT_FALSE(eq.HasLevels());
         Params nobase = p;
         nobase.Base[1] = 0;
         EXPECT_FALSE(nobase.HasLevels());
         Params redOnly = p;
         // Red and blue are measured and green is not: the green channel alone decides.
         redOnly.Base = {1, 0, 1};
         EXPECT_FALSE(redOnly.HasLevels());
       }},
      {"OutputCrop with film touching the edge is clamped; without a film area it is whole",
       [] {
         Params p;
         p.Border = "film";
         // The top edge would be 0.005 - 0.015 = -0.01 and the bottom 0.995 + 0.015 = 1.01; both
         // are clamped, so the result covers exactly 0 to 1.
         p.FilmArea = {0, 0.005, 1, 0.99};
         const Rect r = p.OutputCrop();
         EXPECT_EQ(r.X, 0);
         EXPECT_EQ(r.Y, 0);
         EXPECT_EQ(r.W, 1);
         EXPECT_EQ(r.H, 1);
         p.FilmArea = {};
         EXPECT_EQ(p.OutputCrop(), Rect{});
         // A width without a height is still no area, so the margin must not turn it into a thin
         // strip.
         p.FilmArea = {0.2, 0.2, 0.5, 0};
         EXPECT_EQ(p.OutputCrop(), Rect{});
       }},
      {"a recipe without a dust object finds no defects",
       [] {
         Params p = decode(R"({"mode":"c41"})");
         EXPECT_FALSE(p.Dust.Auto);
         EXPECT_TRUE(p.Dust.Spots.empty());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check();
  }
}

TEST(Params, TurnCWQuadCornersAndRectangles) {
  Params p;
  p.Crop = {0.1, 0.2, 0.3, 0.4};
  p.Quad = std::make_shared<const QuadCorners>(QuadCorners{{{0.1, 0.2}, {0.8, 0.1}, {0.9, 0.7}, {0.2, 0.9}}});
  const auto old = p.Quad;
  p.TurnCW(1);
  // (X, Y, W, H) -> (1 - Y - H, X, H, W)
  EXPECT_NEAR(p.Crop.X, 0.4, 1e-15);
  // Y, W and H are just moved from other fields and can be compared exactly. X is computed as 1 -
  // 0.2 - 0.4, so it gets a tolerance.
  EXPECT_EQ(p.Crop.Y, 0.1);
  EXPECT_EQ(p.Crop.W, 0.4);
  EXPECT_EQ(p.Crop.H, 0.3);
  // Each (x, y) -> (1 - y, x); new order old 4th, 1st, 2nd, 3rd.
  const QuadCorners want{{{1 - 0.9, 0.2}, {1 - 0.2, 0.1}, {1 - 0.1, 0.8}, {1 - 0.7, 0.9}}};
  // The expected corners are written as the same subtractions that TurnCW performs, so an exact
  // comparison holds despite rounding.
  EXPECT_EQ(*p.Quad, want);
  // A new object; the old one is untouched.
  EXPECT_NE(p.Quad.get(), old.get());
  EXPECT_EQ(*old, (QuadCorners{{{0.1, 0.2}, {0.8, 0.1}, {0.9, 0.7}, {0.2, 0.9}}}));

  // n = ((k % 4) + 4) % 4 for any k, including large negative ones.
  for (int k : {-9, -5, -4, -1, 0, 2, 5, 7, 1000001, -2147483647}) {
    // -9 and -5 both become 3, 1000001 becomes 1, and -2147483647, whose remainder is -3, also
    // becomes 1. Starting at Rotate90 = 1 makes the sum pass 3 in some cases, which tests the
    // second reduction too.
    Params a, b;
    a.Rotate90 = b.Rotate90 = 1;
    a.Crop = b.Crop = {0.1, 0.2, 0.3, 0.4};
    a.TurnCW(k);
    const int n = ((k % 4) + 4) % 4;
    for (int i = 0; i < n; ++i) b.TurnCW(1);
    EXPECT_EQ(a.Rotate90, b.Rotate90) << k;
    // Exact, because one call with n turns and n calls with one turn do the same arithmetic in the
    // same order.
    EXPECT_EQ(a.Crop, b.Crop) << k;
    EXPECT_GE(a.Rotate90, 0);
    EXPECT_LE(a.Rotate90, 3);
  }
  // k = 0 leaves the quad reference alone.
  Params z = p;
  // Four turns reduce to none, just like k = 0, so the corners must not even be copied.
  z.TurnCW(4);
  EXPECT_EQ(z.Quad.get(), p.Quad.get());
}

TEST(Params, DropLookAndLevelMethod) {
  Params p = fullRecipe();
  const auto user = p.Calib;
  p.DropLook();
  EXPECT_FALSE(p.Look);
  // The look goes, but this calibration lacks the "auto-look" mark; the same object must still be
  // there.
  EXPECT_EQ(p.Calib, user);  // a user calibration stays
  auto look = std::make_shared<Calibration>();
  look->FromFrame = "auto-look";
  p.Calib = look;
  p.DropLook();
  EXPECT_FALSE(p.Calib);

  // The match is exact, so "Lab" with a capital letter falls to "ai" like any other text.
  for (auto [balance, want] :
       {std::pair{"lab", "percentile"}, {"", "ai"}, {"neutral", "ai"}, {"Lab", "ai"}}) {
    Params q;
    q.Balance = balance;
    EXPECT_EQ(q.levelMethod(), want) << balance;
  }
}

TEST(Params, OrientTurnsAndMirrors) {
  auto pic = imgproc::NewRGB(3, 2);
  // Gives each sample a different value, so a pixel or channel that lands in the wrong place
  // changes the result.
  for (size_t i = 0; i < pic->Pix.size(); ++i) pic->Pix[i] = static_cast<float>(i);
  const auto before = pic->Pix;
  Params p;
  // Compares pointers: with no turn and no mirror, no new picture may be made. Callers can
  // therefore receive their own input back and must not treat the result as a private copy.
  EXPECT_EQ(p.Orient(pic), pic);  // nothing to do: the same picture
  p.Rotate90 = 1;
  auto turned = p.Orient(pic);
  // The picture is 3 wide and 2 high, and one quarter turn swaps the sides; a square would not
  // show this.
  EXPECT_EQ(turned->W, 2);
  EXPECT_EQ(turned->H, 3);
  EXPECT_EQ(pic->Pix, before);  // the input is left unchanged
  p.FlipH = true;
  auto same = pic->Rotate90(1, true);
  // Checks that both settings reach the picture's own method together; the pixel order itself is
  // not checked here.
  EXPECT_EQ(p.Orient(pic)->Pix, same->Pix);
}

}  // namespace
}  // namespace pelorin::neg
