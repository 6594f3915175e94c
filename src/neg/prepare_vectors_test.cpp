// Recipe vectors for the browser renderer (testdata/neg/prepare-vectors.json):
// for a table of recipes as the API sends them, the converter fields Prepare
// derives (for the recipe as the browser reads it, see below), the style
// table, the output crop, the guarded crop the render shows with its lens
// map, the keystone and LensMapFor at a few output sizes. The browser's
// prepare(), outCropOf(), renderCropOf(), quadOf() and lensMapFor() must give
// the same numbers (tests/js/gl.test.mjs).
//
// It also holds, for the converter vectors whose browser behaviour differs in
// the calibration rule (convert-vectors.json, "calibMode"), what the browser
// shows: the browser applies a calibration only in mode 0 (then with its
// gamma), so the server's converter run on the equivalent recipe (calibration
// dropped outside mode 0; the film gamma set to the calibration's in mode 0)
// gives the browser's values.
//
// The file is generated here and must match what the code produces now;
// PELORIN_UPDATE_GOLDEN=1 rewrites it.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/testing/testutil.h"
#include "neg/convert.h"
#include "neg/geometry.h"
#include "neg/recipe.h"
#include "neg/render.h"
#include "neg/testing/convertvectors.h"
#include "neg/style.h"

namespace pelorin::neg {
namespace {

namespace json = base::json;
namespace tu = pelorin::testutil;
using F3 = std::array<float, 3>;
using M9 = std::array<float, 9>;

constexpr M9 kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
constexpr M9 kCam = {1.25f, -0.18f, -0.07f, -0.1f, 1.18f, -0.08f, 0.02f, -0.3f, 1.28f};
const std::string kPath = std::string(PELORIN_SOURCE_DIR) + "/testdata/neg/prepare-vectors.json";
const std::string kConvertPath = std::string(PELORIN_SOURCE_DIR) + "/testdata/neg/convert-vectors.json";

// The oriented picture the keystone and the lens maps are computed for, and
// the output sizes of the lens maps.
constexpr int kOrientedW = 1500;
constexpr int kOrientedH = 1000;
constexpr std::array<std::array<int, 2>, 3> kLensSizes = {{{1500, 1000}, {1000, 1500}, {640, 427}}};

struct Case {
  std::string name;
  std::string stock;  // Defaults row the recipe starts from
  std::string patch;  // recipe JSON merged over it
  M9 cam = kIdentity;
};

// Levels of a typical colour negative, a slide and a black-and-white film.
constexpr const char* kNeg =
    R"("base":[0.8,0.55,0.35],"dlo":[0.18,0.22,0.27],"dhi":[1.45,1.55,1.7],"autoEv":0.3,"autoBlack":0.01)";
constexpr const char* kSlide = R"("base":[0.92,0.9,0.85],"dlo":[0.2,0.18,0.22],"dhi":[2.9,3.0,2.8])";
constexpr const char* kCalib = R"({"stock":"portra400","k":[1.04,1,0.93],"o":[0.02,0,-0.03],"gamma":0.58,)"
                               R"("c":[[0.92,0.12,-0.04],[0.04,0.93,0.03],[-0.05,0.09,0.96]],"b":[0.08,0,-0.1],)"
                               R"("n":[[0.63,0.33,0.04],[0.07,0.92,0.01],[0.02,0.09,0.89]],"space":"rec2020"})";
constexpr const char* kCalibPlain =
    R"({"stock":"portra400","gamma":0.58,"c":[[0.92,0.12,-0.04],[0.04,0.93,0.03],[-0.05,0.09,0.96]],"b":[0.08,0,-0.1]})";

std::string neg(const std::string& more) { return std::string("{") + kNeg + (more.empty() ? "" : "," + more) + "}"; }
std::string slide(const std::string& more) {
  return std::string("{") + kSlide + (more.empty() ? "" : "," + more) + "}";
}

// Three style curves: a lifted red, an S-shaped green and a flat blue.
std::string styleJSON(double strength) {
  std::string r = "[", g = "[", b = "[";
  for (int i = 0; i <= 32; ++i) {
    const double x = i / 32.0;
    const char* sep = i ? "," : "";
    r += sep + std::to_string(0.1 + 0.85 * x);
    g += sep + std::to_string(x + 0.1 * std::sin(2 * std::numbers::pi * x));
    b += sep + std::string("0.4");
  }
  return R"("style":{"name":"test","curves":[)" + r + "]," + g + "]," + b +
         "]],\"strength\":" + std::to_string(strength) + "}";
}

std::vector<Case> cases() {
  const std::string quad = R"("quad":[[0.05,0.08],[0.93,0.03],[0.97,0.95],[0.02,0.9]])";
  std::vector<Case> out = {
      {"c41", "c41", neg("")},
      {"c41-colorimetric", "ektar100",
       neg(R"("colorimetric":true,"exposure":-0.4,"temp":0.2,"tint":-0.15,"wb":[0.05,0,-0.08])"), kCam},
      {"c41-look", "portra400", neg(R"("look":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0.3,-0.5,0.8],"saturation":1.2)")},
      {"c41-calib-rec2020", "portra400", neg(std::string(R"("colorimetric":true,"calib":)") + kCalib), kCam},
      {"c41-calib-plain", "portra400", neg(std::string(R"("colorimetric":true,"calib":)") + kCalibPlain), kCam},
      {"c41-flare", "c41", neg(R"("flare":[0.004,0.003,0.002])")},
      {"c41-zero-base", "c41", R"({"base":[0,0.5,0],"dlo":[0.1,0.2,0.3],"dhi":[1.1,1.5,1.6]})"},
      {"c41-equal-levels", "c41", R"({"base":[0.8,0.55,0.35],"dlo":[0.3,0.3,0.3],"dhi":[0.3,0.3,0.3]})"},
      {"c41-wide-levels", "c41", R"({"base":[0.8,0.55,0.35],"dlo":[0.1,0.1,0.1],"dhi":[3.2,3.2,3.2]})"},
      {"c41-tone-identity", "c41", neg(R"("contrast":1,"whitePoint":0,"autoBlack":0)")},
      {"c41-linear-curve", "c41", neg(R"("contrast":1,"whitePoint":-0.5)")},
      {"c41-clamps-high", "c41", neg(R"("contrast":5,"whitePoint":40,"black":30)")},
      {"c41-clamps-low", "c41", neg(R"("contrast":0.1,"whitePoint":-40,"black":-2)")},
      {"bw", "hp5", R"({"base":[0.75,0.7,0.68],"dlo":[0.18,0.22,0.27],"dhi":[1.45,1.55,1.7],"filmGamma":0.7})"},
      {"e6-velvia", "velvia", slide(""), kCam},
      {"e6-velvia-slideauto", "velvia", slide(R"("slideAuto":true)"), kCam},
      {"e6-unlisted-levels", "e6", slide(""), kCam},
      {"e6-velvia-nolevels", "velvia", R"({"base":[0.92,0.9,0.85],"slideAuto":true})", kCam},
      {"e6-restore", "provia", R"({"base":[0.92,0.9,0.85],"dlo":[0.3,0.18,0.25],"dhi":[2.1,2.9,3.3],"restore":true})",
       kCam},
      {"e6-restore-narrow-channel", "provia",
       R"({"base":[0.92,0.9,0.85],"dlo":[0.3,0.18,0.25],"dhi":[0.32,2.9,6.0],"restore":true})", kCam},
      {"e6-scanprofile", "ektachrome",
       slide(
           R"("scanProfile":{"m":[1.12,-0.08,-0.04,-0.05,1.09,-0.04,0.01,-0.12,1.11],"black":[0.012,0.008,0.015],"gamma":[1.05,0,0.97]})"),
       kCam},
      {"pos-scanprofile", "positive",
       R"({"base":[1,1,1],"black":1.5,"contrast":2,"whitePoint":1,"scanProfile":{"m":[1.05,-0.03,-0.02,-0.02,1.04,-0.02,0,-0.05,1.05],"black":[0.01,0.01,0.01],"gamma":[1.1,1.1,1.1]}})"},
      {"style-half", "c41", neg(styleJSON(0.5))},
      {"style-strength-2", "c41", neg(styleJSON(2))},
      {"style-strength-0", "c41", neg(styleJSON(0))},

      // Geometry and lens correction.
      {"crop-angle", "c41", neg(R"("crop":{"X":0.1,"Y":0.05,"W":0.8,"H":0.85},"angle":2.5,"rotate90":1,"flipH":true)")},
      {"border-film", "c41",
       neg(R"("border":"film","filmArea":{"X":0.01,"Y":0.2,"W":0.9,"H":0.6},"crop":{"X":0.1,"Y":0.2,"W":0.5,"H":0.5},"lens":{"distModel":"poly3","dist":[0.02,0,0]})")},
      {"border-film-no-area", "c41", neg(R"("border":"film","crop":{"X":0.1,"Y":0.2,"W":0.5,"H":0.5})")},
      {"border-full-quad", "c41", neg(std::string(R"("border":"full",)") + quad)},
      {"keystone", "c41", neg(quad)},
      {"keystone-lens", "c41",
       neg(quad +
           R"(,"crop":{"X":0.1,"Y":0.1,"W":0.8,"H":0.8},"gate":{"X":0,"Y":0,"W":1,"H":1},"lens":{"distModel":"poly5","dist":[-0.03,0.01,0]})")},
      {"keystone-affine", "c41", neg(R"("quad":[[0.1,0.1],[0.9,0.1],[0.9,0.9],[0.1,0.9]])")},
      {"keystone-corner-outside", "c41", neg(R"("quad":[[-0.6,0.1],[0.9,0.1],[0.9,0.9],[0.1,0.9]])")},
      {"keystone-corners-together", "c41", neg(R"("quad":[[0.1,0.1],[0.1003,0.1002],[0.9,0.9],[0.1,0.9]])")},
      {"keystone-collinear", "c41", neg(R"("quad":[[0.1,0.1],[0.5,0.5],[0.9,0.9],[0.3,0.3]])")},
      {"lens-poly3-calcrop", "c41",
       neg(R"("lens":{"maker":"M","model":"L","distModel":"poly3","dist":[0.015,0,0],"calCrop":1.5})")},
      {"lens-poly5-tca-vig", "c41",
       neg(R"("crop":{"X":0.05,"Y":0.1,"W":0.85,"H":0.8},"gate":{"X":0.02,"Y":0.05,"W":0.95,"H":0.9},"lens":{"distModel":"poly5","dist":[-0.04,0.012,0],"tca":[1.0003,0.0001,-0.0002,0.9996,0,0.0001],"vig":[-0.4,0.1,-0.05],"calCrop":1.0,"calAspect":1.333})")},
      {"lens-ptlens-framemm", "c41",
       neg(R"("lens":{"distModel":"ptlens","dist":[0.01,-0.03,0.02],"frameMM":[56,56],"calCrop":0.6,"vig":[-0.2,0,0],"vigAmount":0.5})")},
      {"lens-e6-vig", "velvia", slide(R"("lens":{"vig":[-0.3,0.05,0],"calCrop":1.5})"), kCam},
      {"lens-pos-manualvig", "positive", R"({"base":[1,1,1],"lens":{"manualVig":0.4}})"},
      {"lens-calib-gamma-vig", "portra400",
       neg(std::string(R"("calib":)") + kCalib + R"(,"lens":{"manualVig":-0.3,"vig":[-0.1,0,0]})")},
      {"lens-bw-calib-vig", "hp5",
       std::string(R"({"base":[0.75,0.7,0.68],"dlo":[0.18,0.22,0.27],"dhi":[1.45,1.55,1.7],"calib":)") + kCalib +
           R"(,"lens":{"vig":[-0.25,0,0]}})"},
      {"lens-calcrop-manualvig", "c41",
       neg(R"("lens":{"distModel":"poly3","dist":[-0.01,0,0],"vig":[-0.2,0.02,0],"manualVig":0.3,"calCrop":1.6})")},
      {"lens-manual-dist", "c41", neg(R"("lens":{"manualDist":0.1})")},
      {"lens-manual-dist-folds", "c41", neg(R"("lens":{"manualDist":-3})")},
      {"lens-manual-dist-folds-barrel", "c41",
       neg(R"("lens":{"distModel":"poly3","dist":[0.05,0,0],"manualDist":2.5})")},
      {"lens-switches-off", "c41",
       neg(R"("lens":{"distModel":"poly3","dist":[0.02,0,0],"tca":[1,0,0,1,0,0],"vig":[-0.3,0,0],"noDist":true,"noVig":true})")},
      {"lens-off", "c41", neg(R"("lens":{"distModel":"poly3","dist":[0.02,0,0],"off":true})")},
      {"lens-nothing-active", "c41", neg(R"("lens":{"maker":"M","model":"L","noTCA":true})")},
  };
  // The crop guard: an automatic crop straightened by each angle, with and
  // without a lens profile and a perspective quad that reaches outside.
  const std::string lens =
      R"("gate":{"X":0,"Y":0,"W":1,"H":1},"lens":{"distModel":"poly3","dist":[-0.04,0,0],"tca":[1.002,0,0,0.998,0,0]})";
  const std::string outside = R"("quad":[[-0.1,0.05],[0.95,-0.05],[1.1,0.9],[0.02,1.2]])";
  for (const char* angle : {"0.5", "1.5", "7", "44"}) {
    const std::string base = std::string(R"("crop":{"X":0.004,"Y":0.005,"W":0.99,"H":0.99},"angle":)") + angle;
    const std::string name = std::string("guard-") + angle;
    out.push_back({name, "c41", neg(base)});
    out.push_back({name + "-lens", "c41", neg(base + "," + lens)});
    out.push_back({name + "-quad", "c41", neg(base + "," + outside)});
    out.push_back({name + "-quad-lens", "c41", neg(base + "," + outside + "," + lens)});
  }
  out.push_back({"guard-whole-7", "c41", neg(R"("angle":7,"rotate90":1)")});
  out.push_back({"guard-border-full-7", "c41", neg(R"("angle":-7,"border":"full")")});
  out.push_back({"guard-quad-not-convex", "c41", neg(R"("angle":3,"quad":[[0.1,0.1],[0.9,0.1],[0.3,0.3],[0.1,0.9]])")});
  return out;
}

Params recipeOf(const Case& c) {
  Params p = Defaults(StockByKey(c.stock));
  MergeParams(c.patch, p);
  return p;
}

using testing::writeFloats;

template <size_t N>
void doubles(json::Encoder& e, const std::array<double, N>& v) {
  e.BeginArray();
  for (double x : v) e.Float64(x);
  e.EndArray();
}

void rect(json::Encoder& e, const imgproc::Rect& r) {
  e.BeginObject();
  e.Key("X");
  e.Float64(r.X);
  e.Key("Y");
  e.Float64(r.Y);
  e.Key("W");
  e.Float64(r.W);
  e.Key("H");
  e.Float64(r.H);
  e.EndObject();
}

void writePrepared(json::Encoder& e, const Pixel& px) {
  e.BeginObject();
  e.Key("mode");
  e.Int(px.mode);
  const std::pair<const char*, const std::array<float, 3>*> f3[] = {
      {"invBase", &px.invBase}, {"lo", &px.lo},       {"scale", &px.scale},     {"offs", &px.offs},
      {"flare", &px.flare},     {"fadeA", &px.fadeA}, {"shBlack", &px.shBlack},
  };
  for (const auto& [k, v] : f3) {
    e.Key(k);
    writeFloats(e, *v);
  }
  e.Key("stops");
  e.Float32(px.stops);
  e.Key("sat");
  e.Float32(px.sat);
  e.Key("mat");
  writeFloats(e, px.mat);
  e.Key("useMat");
  e.Bool(px.useMat);
  e.Key("useCal");
  e.Bool(px.useCalib);
  if (px.useCalib) {
    std::array<double, 9> c{};
    for (size_t i = 0; i < 9; ++i) c[i] = px.calib->C[i / 3][i % 3];
    e.Key("calC");
    doubles(e, c);
    e.Key("calB");
    doubles(e, px.calib->B);
  }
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
}

// The lens map in the browser's field names. ms is the manual term's scale
// as it acts (1 when the map has none).
void writeLens(json::Encoder& e, const imgproc::LensMap& m) {
  e.BeginObject();
  const std::pair<const char*, double> d[] = {
      {"cu", m.CU},
      {"cv", m.CV},
      {"su", m.SU},
      {"sv", m.SV},
      {"hw", m.HW},
      {"hh", m.HH},
      {"s", m.S},
      {"a", m.A},
      {"b", m.B},
      {"c", m.C},
      {"m", m.M},
      {"ms", m.MS != 0 ? m.MS : 1},
      {"vigRatio", m.VigRatio},
      {"vigExp", m.VigExp},
  };
  for (const auto& [k, v] : d) {
    e.Key(k);
    e.Float64(v);
  }
  e.Key("model");
  e.Int(m.Model);
  e.Key("tca");
  if (m.UseTCA) {
    doubles(e, m.TCA);
  } else {
    e.Null();
  }
  e.Key("vig");
  if (m.UseVig) {
    doubles(e, m.Vig);
  } else {
    e.Null();
  }
  e.EndObject();
}

// {"w", "h", "map"}: LensMapFor of p at w x h (null when none).
void writeLensAt(json::Encoder& e, const Params& p, int w, int h) {
  e.BeginObject();
  e.Key("w");
  e.Int(w);
  e.Key("h");
  e.Int(h);
  e.Key("map");
  if (const auto m = LensMapFor(p, w, h)) {
    writeLens(e, *m);
  } else {
    e.Null();
  }
  e.EndObject();
}

// ---- the calibration-rule cases of convert-vectors.json ----

using ConvertCase = testing::VectorCase;
using ConvertFile = testing::VectorFile;

// The server recipe that converts as the browser converts p: the browser
// uses a calibration only in mode 0, and there with its gamma.
Params browserEquivalent(Params p) {
  if (!p.Calib) return p;
  if (modeCode(p.Mode) == kModeC41) {
    if (p.Calib->Gamma > 0) p.FilmGamma = p.Calib->Gamma;
  } else {
    p.Calib.reset();
  }
  return p;
}

void writeCalibModeCases(json::Encoder& e) {
  ConvertFile f;
  json::UnmarshalAll(tu::readFile(kConvertPath), f);
  e.BeginArray();
  for (const ConvertCase& c : f.cases) {
    if (c.browserDifference != "calibMode") continue;
    Params p;
    json::UnmarshalAll(c.recipe.text, p);
    const Pixel px = Prepare(browserEquivalent(p), c.camMatrix);
    e.BeginObject();
    e.Key("name");
    e.String(c.name);
    e.Key("expected");
    e.BeginArray();
    for (const F3& s : f.samples) writeFloats(e, px.Convert(s[0], s[1], s[2]));
    e.EndArray();
    e.EndObject();
  }
  e.EndArray();
}

std::string generate() {
  json::Encoder e(true);
  e.BeginObject();
  e.Key("about");
  e.String(
      "Recipe vectors for the browser renderer: for each recipe (as the API sends it) and camera matrix, the "
      "converter fields Prepare derives (calC and calB only when useCal) for the recipe as the browser reads it (a "
      "calibration counts in mode 0 only, with its gamma), the style table (null when none), the "
      "output crop, the crop the render shows on a 1500 x 1000 oriented picture after the crop guard (renderCrop) "
      "with its lens map at its own size (renderLens), the keystone on that picture (m maps the unit square to pixels; W, H the "
      "rounded output size; null when none) and LensMapFor at three output sizes (null when none). calibMode holds "
      "the browser's converted samples for the convert-vectors cases marked calibMode. Regenerate with "
      "PELORIN_UPDATE_GOLDEN=1 on the neg_prepare_vectors_test binary.");
  e.Key("oriented");
  e.BeginArray();
  e.Int(kOrientedW);
  e.Int(kOrientedH);
  e.EndArray();
  e.Key("cases");
  e.BeginArray();
  for (const Case& c : cases()) {
    const Params p = recipeOf(c);
    e.BeginObject();
    e.Key("name");
    e.String(c.name);
    e.Key("recipe");
    e.Raw(json::Marshal(p));
    e.Key("camMatrix");
    writeFloats(e, c.cam);
    e.Key("prepared");
    writePrepared(e, Prepare(browserEquivalent(p), c.cam));
    e.Key("style");
    if (const auto t = table(p.Style.get())) {
      writeFloats(e, *t);
    } else {
      e.Null();
    }
    e.Key("outCrop");
    imgproc::Rect oc = p.OutputCrop();
    if (oc.Full()) oc = imgproc::Rect{0, 0, 1, 1};
    rect(e, oc);
    // The crop the render shows, guarded, and its lens map at its own size.
    const imgproc::Rect rc = renderCrop(p, kOrientedW, kOrientedH);
    e.Key("renderCrop");
    rect(e, rc);
    Params cropped = p;
    cropped.Crop = rc;
    const auto [rw, rh] = rotCropSize(kOrientedW, kOrientedH, 0, rc);
    e.Key("renderLens");
    writeLensAt(e, cropped, rw, rh);
    e.Key("keystone");
    const auto ks = p.Border.empty() ? keystoneFor(p, kOrientedW, kOrientedH, 0) : std::nullopt;
    if (ks) {
      e.BeginObject();
      e.Key("m");
      doubles(e, ks->Map.M);
      e.Key("W");
      e.Int(ks->W);
      e.Key("H");
      e.Int(ks->H);
      e.EndObject();
    } else {
      e.Null();
    }
    e.Key("lens");
    e.BeginArray();
    for (const auto& [w, h] : kLensSizes) writeLensAt(e, p, w, h);
    e.EndArray();
    e.EndObject();
  }
  e.EndArray();
  e.Key("calibMode");
  writeCalibModeCases(e);
  e.EndObject();
  return e.Take() + "\n";
}

TEST(PrepareVectors, FileIsCurrent) {
  const std::string got = generate();
  const std::string want = tu::golden(kPath, got);
  EXPECT_TRUE(got == want) << kPath
                           << " is stale: regenerate it with PELORIN_UPDATE_GOLDEN=1 neg_prepare_vectors_test and "
                              "check the browser renderer against it (node --test tests/js/gl.test.mjs)";
}

// The table reaches what it is meant to: a folding manual distortion that
// gets weakened, keystones that are refused, lens maps that are left out.
TEST(PrepareVectors, TableCoversTheEdges) {
  for (const Case& c : cases()) {
    const Params p = recipeOf(c);
    const auto m = LensMapFor(p, kLensSizes[0][0], kLensSizes[0][1]);
    const auto ks = keystoneFor(p, kOrientedW, kOrientedH, 0);
    if (c.name.starts_with("lens-manual-dist-folds")) {
      ASSERT_TRUE(m) << c.name;
      EXPECT_NE(m->M, -p.Lens->ManualDist) << c.name << ": expected the manual amount to be weakened";
      EXPECT_NE(m->M, 0) << c.name;
      EXPECT_FALSE(m->Folds()) << c.name;
    }
    if (c.name == "lens-manual-dist") {
      ASSERT_TRUE(m);
      EXPECT_EQ(m->M, -0.1);
    }
    if (c.name.starts_with("keystone-c")) {
      EXPECT_FALSE(ks) << c.name;
    }
    if (c.name == "keystone" || c.name == "keystone-affine" || c.name == "border-full-quad") {
      EXPECT_TRUE(ks) << c.name;
    }
    // The guard pulls every straightened crop in; a keystone replaces the
    // crop and guards itself.
    if (c.name.starts_with("guard-")) {
      const bool quad = c.name.find("-quad") != std::string::npos && c.name != "guard-quad-not-convex";
      EXPECT_EQ(ks.has_value(), quad) << c.name;
      const imgproc::Rect clipped = clippedCrop(p);
      if (quad) {
        EXPECT_EQ(renderCrop(p, kOrientedW, kOrientedH), clipped) << c.name;
        EXPECT_LT(ks->W, 1500) << c.name << ": the quad reaches outside and is pulled in";
      } else {
        EXPECT_LT(renderCrop(p, kOrientedW, kOrientedH).W, clipped.W) << c.name;
      }
    }
    if (c.name == "lens-off" || c.name == "lens-nothing-active" || c.name == "border-film") {
      EXPECT_FALSE(m) << c.name;
    }
    if (c.name.starts_with("lens-") && c.name != "lens-off" && c.name != "lens-nothing-active") {
      EXPECT_TRUE(m) << c.name;
    }
  }
}

// The equivalent recipes really change what the server converts (else the
// browser values would just repeat expected).
TEST(PrepareVectors, CalibModeCasesDiffer) {
  ConvertFile f;
  json::UnmarshalAll(tu::readFile(kConvertPath), f);
  int n = 0;
  for (const ConvertCase& c : f.cases) {
    if (c.browserDifference != "calibMode") continue;
    Params p;
    json::UnmarshalAll(c.recipe.text, p);
    const Pixel server = Prepare(p, c.camMatrix);
    const Pixel browser = Prepare(browserEquivalent(p), c.camMatrix);
    bool differs = false;
    for (const F3& s : f.samples)
      differs = differs || server.Convert(s[0], s[1], s[2]) != browser.Convert(s[0], s[1], s[2]);
    EXPECT_TRUE(differs) << c.name;
    ++n;
  }
  EXPECT_EQ(n, 2);
}

}  // namespace
}  // namespace pelorin::neg
