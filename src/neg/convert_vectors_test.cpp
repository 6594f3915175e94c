// The converter's test vectors for the browser's own converter
// (testdata/neg/convert-vectors.json): recipes as the API sends them, the
// fields Prepare derives, and the converted values of a shared list of
// samples. The browser differs from the server in two places; the cases that
// meet them say so.
//
// The file is generated here and must match what the code produces now;
// PELORIN_UPDATE_GOLDEN=1 rewrites it.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/testing/testutil.h"
#include "neg/convert.h"
#include "neg/recipe.h"
#include "neg/testing/convertvectors.h"

namespace pelorin::neg {
namespace {

namespace json = base::json;
namespace tu = pelorin::testutil;
using F3 = std::array<float, 3>;
using M9 = std::array<float, 9>;

// Row-major, like every 3x3 matrix in this test. Cases that pass no camera matrix get this one,
// and it is still written to the file as camMatrix.
constexpr M9 kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
// Built from the source directory, so an update run rewrites the checked-in file and the tests do
// not depend on the working directory.
const std::string kPath = std::string(PELORIN_SOURCE_DIR) + "/testdata/neg/convert-vectors.json";

// The ids of the two places where the browser's converter differs.
constexpr const char* kSlideAnchor = "slideAnchor";
// Both ids go into the JSON twice, in the browserDifferences list and in the cases they mark, so
// changing the text changes the file and whatever matches on it.
constexpr const char* kCalibMode = "calibMode";
// The browser's anchor for an unlisted slide stock without levels.
constexpr double kBrowserSlideAnchor = 0.13;

// One vector: recipe and cam are the two inputs of Prepare. An empty browserDifference leaves the
// key out of the JSON, which means both converters should agree on the case.
struct Case {
  std::string name;
  std::string note;
  Params recipe;
  M9 cam = kIdentity;
  std::string browserDifference;  // "", kSlideAnchor or kCalibMode
};

// The samples every case converts: dense to thin negative densities over a
// typical base, colours, slide and positive light, and values out of range.
std::vector<F3> samples() {
  // Edge values first: exact zero, a negative channel beside one above 1, a nearly black grey, and
  // light above 1 in all but one channel.
  std::vector<F3> s = {{0, 0, 0}, {-0.01f, 0.2f, 1.5f}, {1e-7f, 1e-7f, 1e-7f}, {4, 2, 1}};
  const F3 base = {0.8f, 0.55f, 0.35f};
  // A neutral ramp by density above the base, since light is base x 10^-d. For d = 2, t is 0.01
  // and green becomes 0.55 x 0.01 = 0.0055.
  for (double d : {3.0, 2.5, 2.0, 1.6, 1.2, 0.9, 0.6, 0.4, 0.2, 0.05}) {
    const float t = static_cast<float>(std::pow(10.0, -d));
    s.push_back({base[0] * t, base[1] * t, base[2] * t});
  }
  // Here each channel has its own density, which gives colour. The first entry is about 0.08,
  // 0.110 and 0.0175 after the base is applied.
  const double colours[][3] = {{1.0, 0.7, 1.3}, {0.5, 1.1, 0.9}, {1.4, 1.2, 0.4}, {0.3, 0.35, 0.9}};
  for (const auto& c : colours) {
    F3 v;
    for (int i = 0; i < 3; ++i) v[i] = static_cast<float>(base[i] * std::pow(10.0, -c[i]));
    s.push_back(v);
  }
  // Slightly warm greys that do not depend on the film base, for the slide and positive cases: 0.1
  // gives 0.1, 0.09, 0.075.
  for (float v : {0.002f, 0.02f, 0.1f, 0.3f, 0.6f, 0.9f}) s.push_back({v, v * 0.9f, v * 0.75f});
  s.push_back({0.7f, 0.3f, 0.05f});
  s.push_back({0.05f, 0.25f, 0.6f});
  return s;
}

// The flag changes only N and Space, so the two colorimetric cases using this differ in nothing
// but the output matrix. The rows of C and of N each sum to 1, so equal channels stay equal
// through either matrix and any cast comes from the offsets.
std::shared_ptr<const Calibration> calibration(bool rec2020) {
  auto c = std::make_shared<Calibration>();
  c->Stock = "portra400";
  c->K = {1.04, 1, 0.93};
  c->O = {0.02, 0, -0.03};
  c->Gamma = 0.58;
  c->C = {{{0.92, 0.12, -0.04}, {0.04, 0.93, 0.03}, {-0.05, 0.09, 0.96}}};
  c->B = {0.08, 0, -0.1};
  if (rec2020) {
    c->N = {{{0.63, 0.33, 0.04}, {0.07, 0.92, 0.01}, {0.02, 0.09, 0.89}}};
    c->Space = "rec2020";
  }
  c->FromFrame = "f0001";
  return c;
}

// Starts from the stock's defaults and then overrides the measured fields, so the order matters.
// Base equals the one in samples(), which makes that ramp's densities exact above this base.
// AutoBlack 0.01 enters the black sum of each case built on this.
Params negative(const std::string& stock) {
  Params p = Defaults(StockByKey(stock));
  p.Base = {0.8f, 0.55f, 0.35f};
  p.DLo = {0.18f, 0.22f, 0.27f};
  p.DHi = {1.45f, 1.55f, 1.7f};
  p.AutoEV = 0.3;
  p.AutoBlack = 0.01;
  return p;
}

// DLo green is 0.18 on purpose for the anchor cases: it differs from the 0.14 that velvia has in
// the table, so the output shows which of the two was used.
Params slide(const std::string& stock) {
  Params p = Defaults(StockByKey(stock));
  p.Base = {0.92f, 0.9f, 0.85f};
  p.DLo = {0.2f, 0.18f, 0.22f};
  p.DHi = {2.9f, 3.0f, 2.8f};
  return p;
}

// The order here is the order in the file, and a later test compares the counts, so adding a case
// means regenerating. A case added with a browser difference also changes the number of marked
// cases that test expects.
std::vector<Case> cases() {
  std::vector<Case> v;
  // The defaults suit the common case: identity camera matrix and no browser difference. Each
  // block below builds its own p, so no setting leaks from one case into the next.
  auto add = [&](std::string name, std::string note, Params p, M9 cam = kIdentity, std::string diff = "") {
    v.push_back({std::move(name), std::move(note), std::move(p), cam, std::move(diff)});
  };
  const M9 cam = {1.25f, -0.18f, -0.07f, -0.1f, 1.18f, -0.08f, 0.02f, -0.3f, 1.28f};

  add("c41", "generic colour negative with levels, automatic exposure and black", negative("c41"));
  {
    Params p = negative("portra400");
    p.Exposure = -0.4;
    p.Temp = 0.2;
    p.Tint = -0.15;
    p.WB = {0.05f, 0, -0.08f};
    p.Saturation = 1.2;
    // Zero-initialised, so only the three entries set below have an effect. look[15] = 0.3 adds
    // 0.05 x 0.3 = 0.015 to the black.
    LookValues look{};
    look[15] = 0.3f;
    look[16] = -0.5f;
    look[17] = 0.8f;
    p.Look = std::make_shared<const LookValues>(look);
    add("c41-look-balance", "exposure, temperature, tint, white balance and the look's last three values", p);
  }
  {
    Params p = negative("ektar100");
    p.Colorimetric = true;
    add("c41-colorimetric", "the camera matrix applied", p, cam);
  }
  {
    Params p = negative("portra400");
    p.Colorimetric = true;
    p.Calib = calibration(true);
    add("c41-calib-rec2020", "calibration: gamma replaces the film gamma, C L + B, OutputMatrix replaces the camera matrix",
        p, cam);
  }
  {
    Params p = negative("portra400");
    p.Colorimetric = true;
    p.Calib = calibration(false);
    add("c41-calib-plain", "calibration without a space: the camera matrix is off although colorimetric is set", p,
        cam);
  }
  {
    Params p = negative("c41");
    // The stock stays the known "c41"; only the mode text, with its hyphen, is one the converter
    // does not list.
    p.Mode = "c-41";
    p.Calib = calibration(true);
    add("unknown-mode-calib",
        "an unknown mode text converts as c41 but the server does not use the calibration's gamma; the browser "
        "also takes the calibration's gamma as the film gamma",
        p, kIdentity, kCalibMode);
  }
  {
    Params p = negative("hp5");
    p.Base = {0.75f, 0.7f, 0.68f};
    add("bw", "black and white: densities averaged, saturation 0", p);
  }
  {
    Params p = negative("hp5");
    p.Calib = calibration(false);
    add("bw-calib", "black and white with a calibration: the server applies its log transform, the browser does not",
        p, kIdentity, kCalibMode);
  }
  {
    Params p = slide("velvia");
    add("e6-velvia", "slide anchored at the table's 0.14 whatever its levels", p, cam);
  }
  {
    Params p = slide("velvia");
    // The only change from the case above. The anchor moves from 0.14 to 0.18, a shift of 0.04 /
    // log10(2), about 0.13 stops.
    p.SlideAuto = true;
    add("e6-velvia-slideauto", "slide anchored at its measured DLo green", p, cam);
  }
  {
    Params p = slide("e6");
    add("e6-unlisted-levels", "unlisted slide stock with levels: anchored at DLo green", p, cam);
  }
  {
    Params p = slide("e6");
    // Equal values count as no levels, because the test is dhi green <= dlo green. With neither a
    // table entry nor levels, the anchor has nothing to come from.
    p.DLo = {0, 0, 0};
    p.DHi = {0, 0, 0};
    add("e6-unlisted-nolevels",
        "unlisted slide stock without levels: the server anchors at 0 (offset -0.15 stops), the browser at 0.13", p,
        cam, kSlideAnchor);
  }
  {
    Params p = slide("provia");
    p.Restore = true;
    // The widths are 1.8, 2.72 and 3.05, so red has to be stretched to reach green's range and
    // blue compressed.
    p.DLo = {0.3f, 0.18f, 0.25f};
    p.DHi = {2.1f, 2.9f, 3.3f};
    add("e6-restore", "faded-colour restoration maps each channel's range onto green's", p, cam);
  }
  {
    Params p = slide("ektachrome");
    auto sp = std::make_shared<ScanProfile>();
    sp->Model = "scanner";
    sp->M = {1.12f, -0.08f, -0.04f, -0.05f, 1.09f, -0.04f, 0.01f, -0.12f, 1.11f};
    sp->Black = {0.012f, 0.008f, 0.015f};
    sp->Gamma = {1.05f, 0, 0.97f};
    p.ScanProfile = sp;
    add("e6-scanprofile", "scanner profile: its matrix, per-channel black and exponent", p, cam);
  }
  {
    Params p = slide("velvia100");
    p.Calib = calibration(true);
    add("e6-calib-ignored", "a calibration on a slide is ignored", p, cam);
  }
  {
    Params p = Defaults(StockByKey("positive"));
    p.Base = {1, 1, 1};
    add("pos-identity", "positive with base 1: the identity", p);
  }
  {
    Params p = Defaults(StockByKey("positive"));
    p.Base = {1, 1, 1};
    // Contributes 0.04 x 1.5 = 0.06 to the black. Contrast and WhitePoint are set to visible
    // values so that a converter which wrongly used them would give different numbers.
    p.Black = 1.5;
    p.Contrast = 2;
    p.WhitePoint = 1;
    auto sp = std::make_shared<ScanProfile>();
    sp->M = {1.05f, -0.03f, -0.02f, -0.02f, 1.04f, -0.02f, 0, -0.05f, 1.05f};
    sp->Black = {0.01f, 0.01f, 0.01f};
    sp->Gamma = {1.1f, 1.1f, 1.1f};
    p.ScanProfile = sp;
    add("pos-scanprofile-black",
        "positive: linear (x - black) / (1 - black), no roll-off, contrast and white point unused", p);
  }
  {
    Params p = negative("c41");
    p.Base = {0, 0, 0};
    add("c41-zero-base", "base 0: the transmission is taken as relative to the base", p);
  }
  {
    Params p = negative("c41");
    p.Flare = {0.004f, 0.003f, 0.002f};
    add("c41-flare", "flare subtracted from every sample and from the base", p);
  }
  {
    Params p = negative("c41");
    // The widths are 0.02, 0.03 and 0.01, so all three channels meet the 0.05 minimum.
    p.DLo = {0.3f, 0.3f, 0.3f};
    p.DHi = {0.32f, 0.33f, 0.31f};
    add("c41-narrow-levels", "levels closer than 0.05 act as 0.05 apart; the range is 4 stops", p);
  }
  {
    Params p = negative("c41");
    // The width of 3.1 in density is about 10.3 stops by itself; it takes the film gamma to carry
    // it past 14.
    p.DLo = {0.1f, 0.1f, 0.1f};
    p.DHi = {3.2f, 3.2f, 3.2f};
    add("c41-wide-levels", "green levels wider than 14 stops at the film gamma give 14", p);
  }
  {
    Params p = negative("c41");
    p.Contrast = 1;
    // W = 1.6 x 2^(1.5 x -0.5), about 0.95, just under the limit of 1 where the curve turns
    // linear.
    p.WhitePoint = -0.5;
    add("c41-linear-curve", "contrast 1 and white point -0.5 (W <= 1): the linear curve x / W", p);
  }
  {
    Params p = negative("c41");
    p.Contrast = 5;
    p.WhitePoint = 0.8;
    add("c41-contrast-clamp", "contrast above 3 is held at 3", p);
  }
  {
    Params p = negative("c41");
    // The sum is 1.21, which unheld would make the curve's divisor 1 - black negative.
    p.Black = 30;
    add("clamp-black", "black 0.04 x 30 + 0.01 is held at 0.95", p);
  }
  {
    Params p = negative("c41");
    // Held at 8, W is 1.6 x 2^12 = 6553.6; the opposite case below ends near 0.0004.
    p.WhitePoint = 40;
    add("clamp-whitepoint-high", "white point 40 is held at 8", p);
  }
  {
    Params p = negative("c41");
    p.WhitePoint = -40;
    add("clamp-whitepoint-low", "white point -40 is held at -8", p);
  }
  {
    Params p = negative("c41");
    // The width of 0.1 is above the 0.05 minimum, so this case reaches the limit on stops and not
    // the one on level width.
    p.DLo = {0.1f, 0.1f, 0.1f};
    p.DHi = {0.2f, 0.2f, 0.2f};
    p.Colorimetric = true;
    add("clamp-log-stops", "narrow levels put dense samples beyond 100 stops; they end at the top of the table", p,
        cam);
  }
  return v;
}

using testing::writeFloats;
// Fixes the length at 3 for triples. The matrices call writeFloats directly and let the array type
// give the length.
const auto writeF3 = writeFloats<3>;

// Writes one triple per sample, in sample order. It takes the Pixel as an argument so that the
// server's values and the adjusted browser ones go through the same conversion.
void writeOutputs(json::Encoder& e, const Pixel& px, const std::vector<F3>& in) {
  e.BeginArray();
  for (const F3& s : in) writeF3(e, px.Convert(s[0], s[1], s[2]));
  e.EndArray();
}

// The result is compared with the file as a whole string, so key order and number formatting are
// part of it, and it must come out the same on every run.
std::string generate() {
  const std::vector<F3> in = samples();
  json::Encoder e(true);
  e.BeginObject();
  e.Key("about");
  e.String(
      "Pixel converter vectors for the browser's converter. Each case holds a recipe as the API sends it, the camera "
      "matrix (row-major, camera RGB to linear sRGB), the fields the converter derives from them, and the converted "
      "value of every entry of samples (linear light in, linear output out, float32). Regenerate with "
      "PELORIN_UPDATE_GOLDEN=1 on the neg_convert_vectors_test binary.");
  // Meant for readers that do their own arithmetic. The C++ test that reads the file back compares
  // exactly and does not use it.
  e.Key("tolerance");
  e.BeginObject();
  e.Key("abs");
  e.Float64(2e-4);
  e.Key("rel");
  e.Float64(2e-4);
  e.EndObject();

  e.Key("browserDifferences");
  e.BeginArray();
  e.BeginObject();
  e.Key("id");
  e.String(kSlideAnchor);
  e.Key("text");
  e.String(
      "A slide (mode e6) whose stock has no minimum-density entry and that has no levels (dhi green <= dlo green) is "
      "anchored at a density of 0.13 in the browser; the server anchors it at 0. Such cases carry browserExpected.");
  e.EndObject();
  e.BeginObject();
  e.Key("id");
  e.String(kCalibMode);
  e.Key("text");
  e.String(
      "The browser applies a calibration (its log-domain transform C L + B, and its gamma as the film gamma) only to "
      "recipes that convert as colour negatives (mode \"c41\" and unknown mode texts); the server applies the "
      "transform in every mode but e6 (so also to bw) and its gamma only for \"c41\". expected holds the server's "
      "values; testdata/neg/prepare-vectors.json holds the browser's.");
  e.EndObject();
  e.EndArray();

  e.Key("clamps");
  e.BeginArray();
  struct Clamp {
    const char* field;
    const char* text;
  };
  // These texts are written by hand and not derived from the converter, so a changed limit there
  // must be changed here too. The hold at 100 stops leaves room because float overflows only at
  // 2^128.
  const Clamp clamps[] = {
      {"black", "black = 0.04 x black + autoBlack + 0.05 x look[15], then at most 0.95 (the curve divides by 1 - black)"},
      {"whitePoint", "held in [-8, 8] before W = 1.6 x 2^(1.5 x whitePoint)"},
      {"logStops",
       "c41/bw: the log-domain value L (after the calibration transform) is held at 100 stops before 2^L, so float "
       "never overflows"},
      {"toneNaN", "the tone-table lookup gives 0 for NaN, as for values <= 0"},
  };
  for (const Clamp& c : clamps) {
    e.BeginObject();
    e.Key("field");
    e.String(c.field);
    e.Key("text");
    e.String(c.text);
    e.EndObject();
  }
  e.EndArray();

  e.Key("samples");
  e.BeginArray();
  for (const F3& s : in) writeF3(e, s);
  e.EndArray();

  e.Key("cases");
  e.BeginArray();
  for (const Case& c : cases()) {
    const Pixel px = Prepare(c.recipe, c.cam);
    e.BeginObject();
    e.Key("name");
    e.String(c.name);
    e.Key("note");
    e.String(c.note);
    if (!c.browserDifference.empty()) {
      e.Key("browserDifference");
      e.String(c.browserDifference);
    }
    e.Key("recipe");
    // Embedded as a JSON object and not as a quoted string, so a reader can hand it straight to
    // its own recipe parser.
    e.Raw(json::Marshal(c.recipe));
    e.Key("camMatrix");
    writeFloats(e, c.cam);
    // The node check works from these fields, so a new field that influences Convert has to be
    // written here as well. gain is left out because it follows from offs as 2^offs.
    e.Key("pixel");
    e.BeginObject();
    e.Key("mode");
    e.Int(px.mode);
    e.Key("invBase");
    writeF3(e, px.invBase);
    e.Key("lo");
    writeF3(e, px.lo);
    e.Key("scale");
    writeF3(e, px.scale);
    e.Key("stops");
    e.Float32(px.stops);
    e.Key("offs");
    writeF3(e, px.offs);
    e.Key("sat");
    e.Float32(px.sat);
    e.Key("mat");
    writeFloats(e, px.mat);
    e.Key("useMat");
    e.Bool(px.useMat);
    e.Key("useCalib");
    e.Bool(px.useCalib);
    e.Key("flare");
    writeF3(e, px.flare);
    e.Key("fadeA");
    writeF3(e, px.fadeA);
    e.Key("shBlack");
    writeF3(e, px.shBlack);
    e.Key("c");
    e.Float64(px.c);
    e.Key("A");
    e.Float64(px.A);
    e.Key("K");
    e.Float64(px.K);
    e.Key("W");
    e.Float64(px.W);
    e.Key("black");
    e.Float64(px.black);
    e.EndObject();
    e.Key("expected");
    writeOutputs(e, px, in);
    // Only the anchor difference can be imitated by adjusting a prepared Pixel. Calibration-mode
    // cases carry just the server's values, and their text above says where the browser's are.
    if (c.browserDifference == kSlideAnchor) {
      Pixel browser = px;
      for (size_t i = 0; i < 3; ++i) {
        // The server's anchor is 0 in these cases, so adding the whole browser anchor is enough.
        // 0.13 / log10(2) is about 0.43 stops, which takes an offset of -0.15 to about 0.28.
        browser.offs[i] = static_cast<float>(px.offs[i] + kBrowserSlideAnchor / std::log10(2.0));
        // gain holds 2^offs, so it must be recomputed with the offset; otherwise the two would
        // disagree in the copy.
        browser.gain[i] = static_cast<float>(std::exp2(static_cast<double>(browser.offs[i])));
      }
      e.Key("browserExpected");
      writeOutputs(e, browser, in);
    }
    e.EndObject();
  }
  e.EndArray();
  e.EndObject();
  return e.Take() + "\n";
}

TEST(Vectors, FileIsCurrent) {
  const std::string got = generate();
  const std::string want = tu::golden(kPath, got);
  // Compares inside EXPECT_TRUE so that a mismatch prints this short message and not two copies of
  // the whole file.
  EXPECT_TRUE(got == want) << kPath
                           << " is stale: regenerate it with PELORIN_UPDATE_GOLDEN=1 neg_convert_vectors_test and "
                              "check the browser converter against it";
}

// What the browser reads back: the recipe JSON alone (plus the camera
// matrix) reproduces every expected value.
using FileCase = testing::VectorCase;
using File = testing::VectorFile;

// Reads the file from disk, not the output of generate(). In an update run the test above comes
// first in definition order and has already rewritten it.
TEST(Vectors, RecipeJSONReproducesExpected) {
  File f;
  json::UnmarshalAll(tu::readFile(kPath), f);
  // Stops here when the file holds a different number of cases, since that means it is stale and
  // further failures would only add noise.
  ASSERT_EQ(f.cases.size(), cases().size());
  int marked = 0;
  for (const FileCase& c : f.cases) {
    Params p;
    json::UnmarshalAll(c.recipe.text, p);
    const Pixel px = Prepare(p, c.camMatrix);
    // Must be fatal: the loop below uses one index for both lists and would read past the end of a
    // shorter one.
    ASSERT_EQ(c.expected.size(), f.samples.size()) << c.name;
    for (size_t i = 0; i < f.samples.size(); ++i) {
      const F3& s = f.samples[i];
      // Exact equality on floats, so the JSON must keep enough digits for every recipe and matrix
      // value to read back to the same bits.
      EXPECT_EQ(px.Convert(s[0], s[1], s[2]), c.expected[i]) << c.name << " sample " << i;
      // The equality above would accept an infinity present on both sides, so finiteness is
      // checked separately.
      for (float v : c.expected[i]) EXPECT_TRUE(std::isfinite(v)) << c.name << " sample " << i;
    }
    if (!c.browserDifference.empty()) ++marked;
  }
  EXPECT_EQ(marked, 3);  // one slide anchor case, two calibration-mode cases
}

// An outside check: node recomputes every expected value from the derived
// fields in float64, without our code.
TEST(Vectors, NodeRecomputesExpected) {
  if (!tu::haveTool("node")) GTEST_SKIP() << "node is not installed";
  const std::string script = std::string(PELORIN_SOURCE_DIR) + "/src/neg/testing/convert_vectors_check.js";
  // The shell's own status would be that of echo, so node's exit code is printed into the text
  // instead. The check below wants the summary line directly followed by exit 0; stderr is merged
  // so a script error shows in the failure message.
  const std::string out = tu::output("node '" + script + "' '" + kPath + "' 2>&1; echo \"exit $?\"");
  EXPECT_NE(out.find("0 outside the tolerance\nexit 0"), std::string::npos) << out;
}

}  // namespace
}  // namespace pelorin::neg
