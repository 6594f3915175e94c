#include "neg/analyze.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <sstream>

#include "base/json.h"
#include "base/testing/testutil.h"
#include "imgproc/cropguard.h"
#include "imgproc/filmarea.h"
#include "imgproc/frameseg.h"
#include "imgproc/measure.h"
#include "imgproc/measuretest.h"
#include "imgproc/testing/models.h"
#include "neg/convert.h"
#include "neg/keystone.h"
#include "neg/limits.h"

namespace pelorin::neg {
namespace {

namespace json = base::json;
using imgproc::NewRGB;
using imgproc::Rect;
using imgproc::RGBPtr;
using imgproc::testutil::Fill;
using imgproc::testutil::Flat;
using imgproc::testutil::IoU;
using imgproc::testutil::TempDir;

// The film base of the strip scenes (orange mask), in 0..255 and as light.
constexpr int kBase255[3] = {230, 150, 90};
// Veiling light added over the whole strip scene.
constexpr double kVeil = 0.004;

// A 1200 x 800 capture of a colour-negative strip drawn by ImageMagick: a
// black holder, the orange-masked film [100, 1100) x [50, 750), the rose:
// picture as the exposed frame [150, 1050) x [100, 700), the whole turned
// clockwise by turn degrees, plus veil of veiling light everywhere.
RGBPtr stripScene(const TempDir& dir, double turn, double veil) {
  std::ostringstream a;
  a << "-size 1200x800 xc:black -fill 'rgb(" << kBase255[0] << "," << kBase255[1] << "," << kBase255[2]
    << ")' -draw 'rectangle 100,50 1099,749' "
    << "\\( rose: -resize '900x600!' -evaluate multiply 0.7 \\) -geometry +150+100 -composite "
    << "-virtual-pixel black -distort SRT " << turn << " -evaluate add " << veil * 100 << "%";
  return imgproc::testutil::Magick(dir, a.str(), 1200, 800);
}
const Rect kStripFrame{150 / 1200.0, 100 / 800.0, 900 / 1200.0, 600 / 800.0};
const Rect kStripFilm{100 / 1200.0, 50 / 800.0, 1000 / 1200.0, 700 / 800.0};

std::string rectText(const Rect& r) {
  std::ostringstream s;
  s << "(" << r.X << ", " << r.Y << ", " << r.W << ", " << r.H << ")";
  return s.str();
}

Params negative() { return Defaults(StockByKey("portra400")); }

TEST(StripScene, AngleCropBaseAndFlare) {
  TempDir dir;
  const RGBPtr pic = stripScene(dir, 1.2, kVeil);
  if (!pic) GTEST_SKIP() << "ImageMagick not available";
  Params p = negative();
  Analyze(pic, p, false, false);
  EXPECT_NEAR(p.Angle, -1.2, 0.05);
  EXPECT_DOUBLE_EQ(p.Angle, round2(p.Angle));
  EXPECT_GE(IoU(p.Crop, kStripFrame), 0.95) << rectText(p.Crop);
  for (int c = 0; c < 3; ++c) {
    const double want = kBase255[c] / 255.0 + kVeil;
    EXPECT_NEAR(p.Base[c], want, 0.02 * want) << c;
    EXPECT_NEAR(p.Flare[c], 0.75 * kVeil, 0.1 * 0.75 * kVeil) << c;
  }
  EXPECT_TRUE(p.HasLevels());
  EXPECT_GE(IoU(p.FilmArea, kStripFilm), 0.95) << rectText(p.FilmArea);
  EXPECT_EQ(p.Gate, p.Crop);
  // What the analysis makes is inside the limits the API holds recipes to.
  EXPECT_EQ(pelorin::testutil::errorText([&] { CheckLimits(p, "params"); }), "");
}

constexpr std::array<float, 9> kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// A 1200 x 800 slide capture: a dark mount of light 0.02 and the rose:
// picture, bright, in the opening [200, 1000) x [150, 650).
RGBPtr slideScene(const TempDir& dir) {
  return imgproc::testutil::Magick(
      dir,
      "-size 1200x800 xc:'gray(2%)' \\( rose: -resize '800x500!' -evaluate multiply 0.85 -evaluate add 10% \\) "
      "-geometry +200+150 -composite",
      1200, 800);
}
const Rect kSlideOpening{200 / 1200.0, 150 / 800.0, 800 / 1200.0, 500 / 800.0};

// A frame segmentation with scripted answers; GuardSlide records its
// arguments.
struct FakeSeg : Segmentation {
  std::optional<Rect> picture;
  std::optional<std::array<float, 3>> rebate;
  Rect guarded{0.3, 0.3, 0.4, 0.4};
  std::optional<Tilt> tilt;
  mutable std::mutex mu;
  mutable std::vector<std::pair<Rect, Rect>> guardCalls;

  std::optional<Rect> Picture() const override { return picture; }
  std::optional<std::array<float, 3>> RebateBase() const override { return rebate; }
  Rect GuardSlide(const Rect& pic, const Rect& crop) const override {
    std::lock_guard<std::mutex> l(mu);
    guardCalls.emplace_back(pic, crop);
    return guarded;
  }
  std::optional<Tilt> EdgeTilt() const override { return tilt; }
};

// Networks whose segmentation answers fake unless frameEngine is "classic",
// as the network does; every call's switches are recorded in seen.
Networks fakeNets(std::shared_ptr<const FakeSeg> fake, std::vector<AnalysisSwitches>* seen = nullptr) {
  auto mu = std::make_shared<std::mutex>();
  Networks n;
  n.segment = [fake, seen, mu](const imgproc::RGB&, const AnalysisSwitches& sw) -> std::shared_ptr<const Segmentation> {
    if (seen) {
      std::lock_guard<std::mutex> l(*mu);
      seen->push_back(sw);
    }
    if (sw.frameEngine == "classic") return nullptr;
    return fake;
  };
  return n;
}

bool finiteRecipe(const Params& p) {
  auto fin = [](const auto& a) {
    for (auto v : a) {
      if (!std::isfinite(v)) return false;
    }
    return true;
  };
  auto finRect = [](const Rect& r) {
    return std::isfinite(r.X) && std::isfinite(r.Y) && std::isfinite(r.W) && std::isfinite(r.H);
  };
  return fin(p.Base) && fin(p.DLo) && fin(p.DHi) && fin(p.Flare) && std::isfinite(p.Angle) && finRect(p.Crop) &&
         finRect(p.Gate) && finRect(p.FilmArea) && std::isfinite(p.AutoEV) && std::isfinite(p.AutoBlack);
}

std::shared_ptr<const Calibration> calibFrom(const std::string& fromFrame) {
  auto c = std::make_shared<Calibration>();
  c->Stock = "portra400";
  c->K = {1.2, 1, 0.8};
  c->O = {0.05, 0, -0.04};
  c->FromFrame = fromFrame;
  return c;
}

TEST(Round2, HalvesAwayFromZero) {
  const std::pair<double, double> cases[] = {
      {0.125, 0.13}, {-0.125, -0.13}, {0.375, 0.38}, {-1.1949, -1.19}, {2.0, 2.0}, {0, 0}, {-0.004, -0.0},
  };
  for (const auto& [in, want] : cases) EXPECT_DOUBLE_EQ(round2(in), want) << in;
}

TEST(Switches, StartValuesAndLabFlags) {
  const AnalysisSwitches start;
  EXPECT_EQ(start.frameEngine, "");
  EXPECT_TRUE(start.autoOrientOn);
  EXPECT_FALSE(start.autoLookOn);
  EXPECT_TRUE(start.autoKeystoneOn);
  struct Case {
    bool neural, orient, look, keystone;
    AnalysisSwitches want;
  };
  const Case cases[] = {
      {true, true, false, true, {"", true, false, true}},
      {false, false, true, false, {"classic", false, true, false}},
      {false, true, true, true, {"classic", true, true, true}},
  };
  for (const Case& c : cases) EXPECT_EQ(switchesFor(c.neural, c.orient, c.look, c.keystone), c.want);
}

TEST(Pos, Shortcut) {
  const RGBPtr pic = imgproc::testutil::Random(300, 200, 4);
  for (bool keepGeom : {false, true}) {
    Params p = Defaults(StockByKey("positive"));
    ASSERT_EQ(p.Mode, "pos");
    p.Base = {0.3f, 0.2f, 0.1f};
    p.Flare = {0.01f, 0.01f, 0.01f};
    p.AutoEV = 1;
    p.AutoBlack = 0.05;
    p.Angle = 1.5;
    p.Crop = {0.1, 0.1, 0.5, 0.5};
    p.Look = std::make_shared<const LookValues>();
    p.Calib = calibFrom("auto-look");
    Analyze(pic, p, false, keepGeom);
    EXPECT_EQ(p.Base, (std::array<float, 3>{1, 1, 1}));
    EXPECT_EQ(p.DLo, (std::array<float, 3>{0, 0, 0}));
    EXPECT_EQ(p.DHi, (std::array<float, 3>{1, 1, 1}));
    EXPECT_EQ(p.Flare, (std::array<float, 3>{0, 0, 0}));
    EXPECT_EQ(p.AutoEV, 0);
    EXPECT_EQ(p.AutoBlack, 0);
    EXPECT_EQ(p.Angle, keepGeom ? 1.5 : 0);
    EXPECT_EQ(p.Crop, (keepGeom ? Rect{0.1, 0.1, 0.5, 0.5} : Rect{}));
    // The orientation step's gate follows: a whole-frame crop is the unit square.
    if (!keepGeom) {
      EXPECT_EQ(p.Gate, (Rect{0, 0, 1, 1}));
    }
    // The neural look is dropped (a new one only ever comes for "c41").
    EXPECT_FALSE(p.Look);
    EXPECT_FALSE(p.Calib);
  }
}

TEST(SlideBase, Table) {
  TempDir dir;
  const RGBPtr pic = slideScene(dir);
  if (!pic) GTEST_SKIP() << "ImageMagick not available";
  const std::array<float, 3> measured = imgproc::DetectBase(*pic, false);
  const std::array<float, 3> light{0.9f, 0.85f, 0.8f};
  struct Case {
    std::string name;
    bool keepBase;
    std::array<float, 3> base;
    std::array<float, 3> lightRef;
    std::array<float, 3> want;
  };
  const Case cases[] = {
      {"light reference", false, {0.5f, 0.5f, 0.5f}, light, light},
      {"light reference with a zero", false, {0.5f, 0.5f, 0.5f}, {0.9f, 0, 0.8f}, measured},
      {"kept", true, {0.5f, 0.4f, 0.3f}, light, {0.5f, 0.4f, 0.3f}},
      {"unknown base measured again", true, {1, 1, 1}, light, light},
      {"unknown base without reference", true, {1, 1, 1}, {}, measured},
      {"green zero", true, {0.5f, 0, 0.5f}, light, light},
  };
  for (const Case& c : cases) {
    Params p = Defaults(StockByKey("provia"));
    ASSERT_EQ(p.Mode, "e6");
    p.Base = c.base;
    p.LightRef = c.lightRef;
    Analyze(pic, p, c.keepBase, false);
    EXPECT_EQ(p.Base, c.want) << c.name;
  }
}

TEST(NegativeBase, KeepBaseTable) {
  TempDir dir;
  const RGBPtr pic = stripScene(dir, 0, 0);
  if (!pic) GTEST_SKIP() << "ImageMagick not available";
  const std::array<float, 3> found = imgproc::FindFrame(*pic, true).base;
  struct Case {
    std::string name;
    bool keepBase;
    std::array<float, 3> base;
    std::array<float, 3> want;
  };
  const Case cases[] = {
      {"measured", false, {0.5f, 0.4f, 0.3f}, found},
      {"kept", true, {0.5f, 0.4f, 0.3f}, {0.5f, 0.4f, 0.3f}},
      {"green zero", true, {0.5f, 0, 0.3f}, found},
  };
  for (const Case& c : cases) {
    Params p = negative();
    p.Base = c.base;
    Analyze(pic, p, c.keepBase, false);
    EXPECT_EQ(p.Angle, 0) << c.name;
    EXPECT_EQ(p.Base, c.want) << c.name;
  }
}

TEST(KeepGeom, KeepsGeometryAndMeasuresMissingFilmArea) {
  TempDir dir;
  const RGBPtr pic = stripScene(dir, 1.2, kVeil);
  if (!pic) GTEST_SKIP() << "ImageMagick not available";
  const auto quad = std::make_shared<const QuadCorners>(QuadCorners{{{0.1, 0.1}, {0.9, 0.1}, {0.9, 0.9}, {0.1, 0.9}}});
  for (bool haveArea : {true, false}) {
    Params p = negative();
    p.Angle = 0.5;
    p.Crop = {0.2, 0.2, 0.6, 0.6};
    p.Gate = {0.25, 0.25, 0.5, 0.5};
    p.Quad = quad;
    p.FilmArea = haveArea ? Rect{0.05, 0.05, 0.9, 0.9} : Rect{};
    Analyze(pic, p, false, true);
    EXPECT_EQ(p.Angle, 0.5);
    EXPECT_EQ(p.Crop, (Rect{0.2, 0.2, 0.6, 0.6}));
    EXPECT_EQ(p.Gate, (Rect{0.25, 0.25, 0.5, 0.5}));
    EXPECT_EQ(p.Quad, quad);
    if (haveArea) {
      EXPECT_EQ(p.FilmArea, (Rect{0.05, 0.05, 0.9, 0.9}));
    } else {
      EXPECT_GE(IoU(p.FilmArea, kStripFilm), 0.9) << rectText(p.FilmArea);
    }
    EXPECT_TRUE(p.HasLevels());
  }
  // Without keepGeom an old quad goes (this frame has no keystone) and the
  // gate follows the crop.
  Params p = negative();
  p.Quad = quad;
  p.FilmArea = {0.05, 0.05, 0.9, 0.9};
  Analyze(pic, p, false, false);
  EXPECT_FALSE(p.Quad);
  EXPECT_EQ(p.Gate, p.Crop);
  EXPECT_GE(IoU(p.FilmArea, kStripFilm), 0.95) << rectText(p.FilmArea);
}

TEST(LockedLevels, KeepLevelsExposureBlackAndLook) {
  TempDir dir;
  const RGBPtr pic = stripScene(dir, 1.2, kVeil);
  if (!pic) GTEST_SKIP() << "ImageMagick not available";
  auto look = std::make_shared<const LookValues>(LookValues{0.5f});
  auto autoCal = calibFrom("auto-look");
  struct Case {
    std::string name;
    bool locked;
    std::array<float, 3> dlo, dhi;
    bool keeps;
    bool keepsLook;  // the look step is skipped once the levels are locked and present
  };
  const Case cases[] = {
      {"locked with levels", true, {0.1f, 0.2f, 0.3f}, {1.1f, 1.2f, 1.3f}, true, true},
      // Measured, then locked and present when the look step comes.
      {"locked without levels", true, {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}, false, true},
      {"not locked", false, {0.1f, 0.2f, 0.3f}, {1.1f, 1.2f, 1.3f}, false, false},
  };
  for (const Case& c : cases) {
    Params p = negative();
    p.Base = {0, 0, 0};  // measured first: the lock is checked after the base step
    p.LevelsLocked = c.locked;
    p.DLo = c.dlo;
    p.DHi = c.dhi;
    p.AutoEV = 0.77;
    p.AutoBlack = 0.033;
    p.Look = look;
    p.Calib = autoCal;
    Analyze(pic, p, false, false);
    // Base, flare and geometry are measured either way.
    EXPECT_GT(p.Base[1], 0.5f) << c.name;
    EXPECT_GT(p.Flare[1], 0) << c.name;
    EXPECT_NEAR(p.Angle, -1.2, 0.05) << c.name;
    EXPECT_EQ(p.DLo == c.dlo && p.DHi == c.dhi, c.keeps) << c.name;
    EXPECT_EQ(p.AutoEV == 0.77, c.keeps) << c.name;
    EXPECT_EQ(p.AutoBlack == 0.033, c.keeps) << c.name;
    EXPECT_EQ(p.Look == look, c.keepsLook) << c.name;
    EXPECT_EQ(p.Calib == autoCal, c.keeps) << c.name;
    EXPECT_TRUE(p.HasLevels()) << c.name;
  }
}

TEST(Calibration, RealCalibrationKeptAndAppliedToC41Levels) {
  TempDir dir;
  const RGBPtr pic = stripScene(dir, 0, 0);
  if (!pic) GTEST_SKIP() << "ImageMagick not available";
  const auto cal = calibFrom("frame-7");
  for (const std::string stock : {"portra400", "hp5"}) {
    Params p = Defaults(StockByKey(stock));
    p.Calib = cal;
    Analyze(pic, p, false, false);
    EXPECT_EQ(p.Calib, cal) << stock;
    if (p.Mode == "c41") {
      EXPECT_FLOAT_EQ(p.DLo[0], static_cast<float>(p.DLo[1] * 1.2 + 0.05));
      EXPECT_FLOAT_EQ(p.DHi[2], static_cast<float>(p.DHi[1] * 0.8 - 0.04));
    } else {
      EXPECT_EQ(p.Mode, "bw");
      EXPECT_EQ(p.DLo[0], p.DLo[1]);
      EXPECT_EQ(p.DHi[2], p.DHi[1]);
    }
  }
}

TEST(Flare, MeasureFlareTable) {
  // A 400 x 300 capture: holder light `holder` around film of light 0.6.
  auto capture = [](float holder) {
    auto p = Flat(400, 300, {holder, holder, holder});
    Fill(*p, 40, 30, 360, 270, {0.6f, 0.6f, 0.6f});
    return p;
  };
  const float base = imgproc::DetectBase(*capture(0.005f), false)[1];
  ASSERT_NEAR(base, 0.6f, 0.01f);
  struct Case {
    std::string name;
    RGBPtr pic;
    float want;
  };
  const Case cases[] = {
      {"holder within 1.5 per cent", capture(0.005f), 0.75f * 0.005f},
      {"holder at 1.4 per cent", capture(0.0084f), 0.75f * 0.0084f},
      {"holder above 1.5 per cent", capture(0.0095f), 0},
      {"no holder", Flat(400, 300, {0.5f, 0.5f, 0.5f}), 0},
  };
  for (const Case& c : cases) {
    const auto f = measureFlare(*c.pic);
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(f[ch], c.want, 1e-3f * c.want + 1e-7f) << c.name;
  }
}

TEST(Flare, Deflare) {
  auto pic = imgproc::testutil::Random(50, 40, 5, 0, 0.5f);
  pic->IR.assign(50 * 40, 0.25f);
  Params p = negative();
  p.Base = {0.8f, 0, 0.002f};
  // No flare: the very same picture and recipe.
  {
    const auto [q, r] = deflare(pic, p);
    EXPECT_EQ(q, pic);
    EXPECT_EQ(json::Marshal(r), json::Marshal(p));
  }
  p.Flare = {0.01f, 0.02f, 0.003f};
  const auto [q, r] = deflare(pic, p);
  ASSERT_NE(q, pic);
  ASSERT_EQ(q->Pix.size(), pic->Pix.size());
  for (size_t i = 0; i < pic->Pix.size(); ++i) {
    EXPECT_EQ(q->Pix[i], std::max(pic->Pix[i] - p.Flare[i % 3], 0.000001f)) << i;
  }
  EXPECT_EQ(q->IR, pic->IR);
  EXPECT_EQ(r.Base[0], 0.8f - 0.01f);
  EXPECT_EQ(r.Base[1], 0);            // not measured: stays
  EXPECT_EQ(r.Base[2], 0.000001f);    // floored
  EXPECT_EQ(r.Flare, (std::array<float, 3>{0, 0, 0}));
  // The picture given is untouched.
  EXPECT_EQ(pic->Pix, imgproc::testutil::Random(50, 40, 5, 0, 0.5f)->Pix);
}

TEST(SlideFrame, DetectTable) {
  TempDir dir;
  const RGBPtr pic = slideScene(dir);
  if (!pic) GTEST_SKIP() << "ImageMagick not available";
  // The frame finder draws its rectangle in by 0.8 per cent of the width.
  const double in = 0.008, inY = 0.008 * 1200 / 800;
  const Rect drawnIn{kSlideOpening.X + in, kSlideOpening.Y + inY, kSlideOpening.W - 2 * in, kSlideOpening.H - 2 * inY};
  EXPECT_GE(IoU(detectSlideFrame(*pic), drawnIn), 0.98) << rectText(detectSlideFrame(*pic));
  // Nothing but mount (the inverted copy is bare base), or no picture: the
  // fixed fallback.
  for (const auto& none : {Flat(400, 300, {0.02f, 0.02f, 0.02f}), NewRGB(0, 0)}) {
    EXPECT_EQ(detectSlideFrame(*none), (Rect{0.03, 0.03, 0.94, 0.94}));
  }
}

TEST(RefineAngle, Table) {
  const RGBPtr pic = Flat(100, 80, {0.5f, 0.5f, 0.5f});
  using Tilt = Segmentation::Tilt;
  struct Case {
    std::string name;
    double angle;
    std::optional<Tilt> tilt;
    bool segments;
    double want;
  };
  const Case cases[] = {
      {"outside the edge angles", 0, Tilt{1.205, 1.1, 1.3}, true, -1.21},
      {"rounded half away from zero", 0.4, Tilt{0.125, 0.1, 0.15}, true, -0.13},
      {"within 0.3 of the edge angles", -1.05, Tilt{1.2, 1.1, 1.3}, true, -1.05},
      {"at the margin", -1.6, Tilt{1.2, 1.1, 1.3}, true, -1.6},
      {"just past the margin", -1.61, Tilt{1.2, 1.1, 1.3}, true, -1.2},
      {"tilt of 6 degrees", 0, Tilt{-6, -6.2, -5.8}, true, 6},
      {"tilt above 6 degrees", 0, Tilt{6.01, 5.9, 6.1}, true, 0},
      {"no tilt", 0.3, std::nullopt, true, 0.3},
      {"no segmentation", 0.3, Tilt{2, 1.9, 2.1}, false, 0.3},
  };
  for (const Case& c : cases) {
    auto fake = std::make_shared<FakeSeg>();
    fake->tilt = c.tilt;
    AnalysisSwitches sw;
    if (!c.segments) sw.frameEngine = "classic";
    EXPECT_DOUBLE_EQ(refineAngle(*pic, c.angle, sw, fakeNets(fake)), c.want) << c.name;
    // The stand-in never refines.
    EXPECT_EQ(refineAngle(*pic, c.angle, AnalysisSwitches{}, Networks{}), c.angle) << c.name;
  }
}

TEST(Seam, RebateBaseRule) {
  TempDir dir;
  const RGBPtr pic = stripScene(dir, 0, 0);
  if (!pic) GTEST_SKIP() << "ImageMagick not available";
  Params classic = negative();
  Analyze(pic, classic, false, false);
  const std::array<float, 3> fb = classic.Base;
  auto times = [&](float r, float g, float b) { return std::array<float, 3>{fb[0] * r, fb[1] * g, fb[2] * b}; };
  struct Case {
    std::string name;
    std::array<float, 3> rebate;
    bool wins;
  };
  const Case cases[] = {
      {"slightly brighter", times(1.05f, 1.05f, 1.05f), true},
      {"darker", times(0.8f, 0.9f, 0.7f), true},
      {"exactly 1.1 times", {fb[0] * 1.1f, fb[1] * 1.1f, fb[2] * 1.1f}, true},
      {"one channel beyond 1.1", times(1.05f, 1.12f, 1.05f), false},
      {"far brighter", times(1.5f, 1.5f, 1.5f), false},
  };
  for (const Case& c : cases) {
    auto fake = std::make_shared<FakeSeg>();
    fake->rebate = c.rebate;
    Params p = negative();
    Analyze(pic, p, false, false, fakeNets(fake));
    EXPECT_EQ(p.Base, c.wins ? c.rebate : fb) << c.name;
  }
}

TEST(Seam, PictureBoxFeedsTheCropChain) {
  TempDir dir;
  const RGBPtr pic = stripScene(dir, 0, 0);
  if (!pic) GTEST_SKIP() << "ImageMagick not available";
  Params classic = negative();
  Analyze(pic, classic, false, false);
  ASSERT_EQ(classic.Angle, 0);
  auto fake = std::make_shared<FakeSeg>();
  fake->picture = Rect{0.2, 0.2, 0.6, 0.5};
  Params p = negative();
  Analyze(pic, p, false, false, fakeNets(fake));
  // Guard, bare, margin and shadow trims, in that order, from the box.
  Rect want = imgproc::GuardCrop(*pic, *fake->picture, imgproc::DetectFilmArea(*pic).rect, p.Base);
  want = imgproc::TrimBare(*pic, want, p.Base);
  want = imgproc::TrimMargin(*pic, want, p.Base);
  want = imgproc::TrimShadow(*pic, want);
  EXPECT_EQ(p.Crop, want) << rectText(p.Crop);
  EXPECT_NE(p.Crop, classic.Crop);
}

TEST(Seam, GuardSlide) {
  TempDir dir;
  const RGBPtr pic = slideScene(dir);
  if (!pic) GTEST_SKIP() << "ImageMagick not available";
  const Rect slide = detectSlideFrame(*pic);
  // With a picture box the slide crop is guarded.
  auto fake = std::make_shared<FakeSeg>();
  fake->picture = Rect{0.2, 0.22, 0.6, 0.55};
  Params p = Defaults(StockByKey("provia"));
  Analyze(pic, p, false, false, fakeNets(fake));
  ASSERT_EQ(p.Angle, 0);
  EXPECT_EQ(p.Crop, fake->guarded);
  ASSERT_EQ(fake->guardCalls.size(), 1u);
  EXPECT_EQ(fake->guardCalls[0].first, *fake->picture);
  EXPECT_EQ(fake->guardCalls[0].second, slide);
  // Without one, the slide frame as found.
  auto none = std::make_shared<FakeSeg>();
  Params q = Defaults(StockByKey("provia"));
  Analyze(pic, q, false, false, fakeNets(none));
  EXPECT_EQ(q.Crop, slide);
  EXPECT_TRUE(none->guardCalls.empty());
}

TEST(Seam, StandInEqualsClassicRunAndSwitchesTravel) {
  TempDir dir;
  const RGBPtr pic = stripScene(dir, 1.2, kVeil);
  if (!pic) GTEST_SKIP() << "ImageMagick not available";
  auto fake = std::make_shared<FakeSeg>();
  fake->picture = Rect{0.2, 0.2, 0.6, 0.5};
  fake->rebate = std::array<float, 3>{0.5f, 0.3f, 0.2f};
  fake->tilt = Segmentation::Tilt{3, 2.9, 3.1};

  Params standIn = negative();
  Analyze(pic, standIn, false, false);

  std::vector<AnalysisSwitches> seen;
  Params classic = negative();
  AnalyzeWith(pic, classic, false, false, false, true, false, true, fakeNets(fake, &seen));
  EXPECT_EQ(json::Marshal(classic), json::Marshal(standIn));
  ASSERT_FALSE(seen.empty());
  for (const auto& sw : seen) EXPECT_EQ(sw, (AnalysisSwitches{"classic", true, false, true}));

  // The lab's full analysis with the network on reaches the fake.
  seen.clear();
  Params lab = negative();
  AnalyzeLab(pic, lab, true, false, true, false, fakeNets(fake, &seen));
  for (const auto& sw : seen) EXPECT_EQ(sw, (AnalysisSwitches{"", false, true, false}));
  EXPECT_EQ(lab.Angle, -3);
  EXPECT_EQ(lab.Base, *fake->rebate);

  // Relevel keeps base and geometry and changes only the look switch.
  seen.clear();
  Params re = classic;
  RelevelLab(pic, re, false, false, true, false, fakeNets(fake, &seen));
  for (const auto& sw : seen) EXPECT_EQ(sw, (AnalysisSwitches{"", true, true, true}));
  EXPECT_EQ(re.Base, classic.Base);
  EXPECT_EQ(re.Angle, classic.Angle);
  EXPECT_EQ(re.Crop, classic.Crop);
}

// A scripted frame network whose logits label the strip scene's picture
// [150, 1050) x [100, 700), its rebate (the rest of the film [100, 1100) x
// [50, 750)) and the dark holder, one-hot at logit 8, on the grid it is
// asked for.
imgproc::testing::ScriptedModel stripFrameNet() {
  return imgproc::testing::ScriptedModel(
      [](std::span<const float>, int w, int h, int) {
        const size_t n = static_cast<size_t>(w) * h;
        std::vector<float> out(5 * n, 0);
        for (int y = 0; y < h; ++y) {
          for (int x = 0; x < w; ++x) {
            const double u = (x + 0.5) / w * 1200, v = (y + 0.5) / h * 800;
            const bool picture = u >= 150 && u < 1050 && v >= 100 && v < 700;
            const bool film = u >= 100 && u < 1100 && v >= 50 && v < 750;
            const int cls = picture ? imgproc::kSegPicture : film ? imgproc::kSegRebate : imgproc::kSegDark;
            out[cls * n + static_cast<size_t>(y) * w + x] = 8;
          }
        }
        return out;
      },
      imgproc::testing::ModelShape{"frame", 3, 5, 16});
}

// The analysis over the real segmentation of a scripted frame network: the
// crop chain starts from the segmented picture box, which is the drawn
// frame; "classic" runs no network at all.
TEST(Seam, FrameSegmentationOverScriptedNetwork) {
  TempDir dir;
  const RGBPtr pic = stripScene(dir, 0, 0);
  if (!pic) GTEST_SKIP() << "ImageMagick not available";
  auto model = stripFrameNet();
  int loads = 0;
  Networks nets;
  nets.segment = frameSegmenter([&]() -> imgproc::Model* {
    ++loads;
    return &model;
  });
  const auto seg = nets.segment(*pic, AnalysisSwitches{});
  ASSERT_TRUE(seg);
  const auto box = seg->Picture();
  ASSERT_TRUE(box);
  EXPECT_GT(IoU(*box, kStripFrame), 0.97) << rectText(*box);
  ASSERT_TRUE(seg->RebateBase());

  Params p = negative();
  Analyze(pic, p, false, false, nets);
  ASSERT_EQ(p.Angle, 0);
  Rect want = imgproc::GuardCrop(*pic, *box, imgproc::DetectFilmArea(*pic).rect, p.Base);
  want = imgproc::TrimBare(*pic, want, p.Base);
  want = imgproc::TrimMargin(*pic, want, p.Base);
  want = imgproc::TrimShadow(*pic, want);
  EXPECT_EQ(p.Crop, want) << rectText(p.Crop);
  EXPECT_GT(IoU(p.Crop, kStripFrame), 0.95) << rectText(p.Crop);

  // "classic": neither the loader nor the network is asked.
  loads = 0;
  const int calls = model.CallCount();
  Params c = negative();
  AnalyzeWith(pic, c, false, false, false, true, false, true, nets);
  EXPECT_EQ(loads, 0);
  EXPECT_EQ(model.CallCount(), calls);

  // A network that cannot be loaded, or fails, is no result.
  Networks broken;
  broken.segment = frameSegmenter([]() -> imgproc::Model* { throw base::Error("nn: frame: no model"); });
  EXPECT_FALSE(broken.segment(*pic, AnalysisSwitches{}));
  imgproc::testing::FailingModel failing(1, nullptr, imgproc::testing::ModelShape{"frame", 3, 5, 16});
  EXPECT_FALSE(frameSegmenter([&] { return &failing; })(*pic, AnalysisSwitches{}));
}

// A c41 recipe with known levels for measuring exposure and black point.
Params leveled() {
  Params p = negative();
  p.Base = {0.8f, 0.5f, 0.3f};
  p.DLo = {0.1f, 0.1f, 0.1f};
  p.DHi = {1.6f, 1.5f, 1.4f};
  return p;
}

// The green exposure (L green minus its offset) of a sample of light v in
// every channel under r, as the converter states it.
double greenStops(const Params& r, float v) {
  Params q = r;
  q.AutoEV = 0;
  const Pixel px = Prepare(q, kIdentity);
  return ((-std::log10(std::max(v / static_cast<double>(r.Base[1]), 0.00001)) - r.DLo[1]) * px.scale[1] - 1) *
         px.stops;
}

// The light whose green exposure under r is `stops` (solved by bisection).
float lightForStops(const Params& r, double stops) {
  float lo = 1e-5f, hi = 2;
  for (int i = 0; i < 100; ++i) {
    const float mid = (lo + hi) / 2;
    (greenStops(r, mid) > stops ? lo : hi) = mid;
  }
  return lo;
}

TEST(AutoExposure, Table) {
  const Params r = leveled();
  auto lightFor = [&](double stops) { return lightForStops(r, stops); };
  struct Case {
    std::string name;
    float light;
    double want;
  };
  const float dark = lightFor(-3.47);   // one stop below mid grey
  const float bright = lightFor(-2.07); // 0.4 stop above
  const Case cases[] = {
      {"one stop dark", dark, round2(0.6 * (-2.47 - greenStops(r, dark)))},
      {"very dark: at most +2", lightFor(-9), 2},
      {"a little bright", bright, round2(0.25 * (-2.47 - greenStops(r, bright)))},
      {"very bright: at most -0.5", lightFor(3), -0.5},
  };
  for (const Case& c : cases) {
    const double got = autoExposure(*Flat(300, 200, {c.light, c.light, c.light}), r);
    EXPECT_DOUBLE_EQ(got, c.want) << c.name << " light " << c.light;
    EXPECT_DOUBLE_EQ(got, round2(got)) << c.name;
  }
  // Slides take no automatic exposure; a picture without finite samples
  // has fewer than 100 pixels.
  Params e6 = r;
  e6.Mode = "e6";
  EXPECT_EQ(autoExposure(*Flat(300, 200, {dark, dark, dark}), e6), 0);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(autoExposure(*Flat(300, 200, {nan, nan, nan}), r), 0);
  EXPECT_EQ(autoExposure(*NewRGB(0, 0), r), 0);
}

TEST(AutoExposure, MedianIsTheElementAtHalfTheCount) {
  // A 500 x 500 picture, green exposure -2 above row 250 and -1 below. The
  // crop is chosen so that its 5 per cent inset is exactly 400 x 200 pixels
  // from (47.2, 150): the work picture holds as many pixels of each, and
  // the element at n / 2 of the sorted list is the brighter one.
  Params r = leveled();
  const float a = lightForStops(r, -2), b = lightForStops(r, -1);
  auto pic = Flat(500, 500, {a, a, a});
  Fill(*pic, 0, 250, 500, 500, {b, b, b});
  r.Crop = {0.05, (150 - 0.05 * 200 / 0.9) / 500, 400 / 450.0, 200 / 450.0};
  EXPECT_DOUBLE_EQ(autoExposure(*pic, r), round2(0.25 * (-2.47 - greenStops(r, b))));
  EXPECT_DOUBLE_EQ(autoExposure(*pic, r), -0.37);
}

TEST(AutoExposure, BrightHighlightsHoldTheLiftBack) {
  Params r = leveled();
  const Pixel px = Prepare(r, kIdentity);
  // A dark scene (thin film, much light) with a band of bright scene (dense
  // film, little light) across 10 per cent of its height, well inside the
  // 5 per cent inset, so the band holds the brightest one per cent.
  for (float bandLight : {0.002f, 0.03f, 0.08f}) {
    const float bodyLight = 0.4f;
    auto pic = Flat(400, 400, {bodyLight, bodyLight, bodyLight});
    Fill(*pic, 0, 100, 400, 140, {bandLight, bandLight, bandLight});
    const double ev = autoExposure(*pic, r);
    const double med = greenStops(r, bodyLight);
    ASSERT_LT(med, -2.47);
    double top = -1e9;
    for (int c = 0; c < 3; ++c) {
      const double L = ((-std::log10(bandLight / static_cast<double>(r.Base[c])) - r.DLo[c]) * px.scale[c] - 1) *
                           px.stops + px.offs[c];
      top = std::max(top, L);
    }
    const double unlimited = std::min(0.6 * (-2.47 - med), 2.0);
    // The band of 0.08 is too dim to hold the lift back; 0.03 holds it.
    if (bandLight == 0.08f) {
      EXPECT_EQ(ev, round2(unlimited));
    }
    if (bandLight == 0.03f) {
      EXPECT_LT(ev, unlimited - 0.1);
    }
    EXPECT_GE(ev, 0);
    EXPECT_LE(ev, unlimited);
    // After the lift the brightest one per cent stays at or below 0.97 of
    // the tone curve, and 0.05 stop more would pass it (unless the lift is
    // whole or gone).
    if (ev > 0) {
      EXPECT_LE(px.tone(std::exp2(ev - 0.0051 + top)), 0.97) << bandLight;
    }
    // So bright a band takes the whole lift back, and no further.
    if (bandLight == 0.002f) {
      EXPECT_EQ(ev, 0);
    }
    if (ev > 0 && ev < unlimited - 0.01) {
      EXPECT_GT(px.tone(std::exp2(ev + 0.0551 + top)), 0.97) << bandLight;
    }
  }
}

TEST(AutoBlackPoint, Table) {
  Params r = leveled();
  r.Black = 0.8;        // ignored: the black point is measured without it
  r.AutoBlack = 0.05;   // and without the old automatic one
  Params clean = r;
  clean.Black = 0;
  clean.AutoBlack = 0;
  const Pixel px = Prepare(clean, kIdentity);
  auto Y = [&](float v) {
    const auto o = px.Convert(v, v, v);
    return 0.2126 * o[0] + 0.7152 * o[1] + 0.0722 * o[2];
  };
  for (float v : {0.3f, 0.1f, 0.04f, 0.01f, 0.002f}) {
    const double want = 0.75 * std::clamp(Y(v) - 0.003, 0.0, 0.12);
    EXPECT_NEAR(autoBlackPoint(*Flat(300, 200, {v, v, v}), r), want, 1e-12) << v;
  }
  // Thin film throughout: the black point reaches its limit of 0.09.
  EXPECT_DOUBLE_EQ(autoBlackPoint(*Flat(300, 200, {0.002f, 0.002f, 0.002f}), r), 0.75 * 0.12);
  // The 0.5th percentile, not the minimum: a few black pixels (under 0.5
  // per cent of the work picture) do not count.
  auto pic = Flat(400, 400, {0.05f, 0.05f, 0.05f});
  Fill(*pic, 200, 200, 203, 203, {0.3f, 0.3f, 0.3f});
  EXPECT_NEAR(autoBlackPoint(*pic, r), 0.75 * std::clamp(Y(0.05f) - 0.003, 0.0, 0.12), 1e-12);
  Params e6 = r;
  e6.Mode = "e6";
  EXPECT_EQ(autoBlackPoint(*Flat(300, 200, {0.05f, 0.05f, 0.05f}), e6), 0);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(autoBlackPoint(*Flat(300, 200, {nan, 0.1f, 0.1f}), r), 0);
}

TEST(WorkPictures, SliverCropsCountAsTheWholePicture) {
  // A frame dense on the left, thin on the right.
  auto pic = Flat(1200, 800, {0.02f, 0.02f, 0.02f});
  Fill(*pic, 600, 0, 1200, 800, {0.2f, 0.2f, 0.2f});
  Params whole = leveled();
  const double ev = autoExposure(*pic, whole);
  const double black = autoBlackPoint(*pic, whole);
  for (const Rect& crop : {Rect{0.7, 0, 1e-9, 1}, Rect{0.7, 0, 0.01, 1}, Rect{0.7, 0.2, 0.0004, 0.5},
                           Rect{1.5, 0, 0.2, 1}}) {
    Params p = leveled();
    p.Crop = crop;
    EXPECT_EQ(autoExposure(*pic, p), ev) << rectText(crop);
    EXPECT_EQ(autoBlackPoint(*pic, p), black) << rectText(crop);
  }
  // A real crop on the thin half measures that half.
  Params right = leveled();
  right.Crop = {0.55, 0, 0.45, 1};
  EXPECT_NE(autoExposure(*pic, right), ev);
}

TEST(NeutralWB, Table) {
  Params c41 = leveled();
  Params bw = Defaults(StockByKey("hp5"));
  bw.Base = {0.7f, 0.7f, 0.7f};
  Params e6 = Defaults(StockByKey("provia"));
  e6.Base = {0.9f, 0.8f, 0.7f};
  Params pos = Defaults(StockByKey("positive"));
  Params zero = leveled();
  zero.Base = {0, 0, 0};
  const std::array<double, 3> patch{0.2, 0.1, 0.05};
  struct Case {
    std::string name;
    Params p;
  };
  const Case cases[] = {{"c41", c41}, {"bw", bw}, {"e6", e6}, {"pos", pos}, {"zero base", zero}};
  for (const Case& c : cases) {
    const auto wb = NeutralWB(c.p, patch);
    EXPECT_EQ(wb[1], 0) << c.name;
    const Pixel px = Prepare(c.p, kIdentity);
    Vec3 L{};
    if (c.p.Mode == "bw") {
      EXPECT_EQ(wb, (std::array<float, 3>{0, 0, 0}));
      continue;
    }
    if (c.p.Mode == "e6" || c.p.Mode == "pos") {
      for (int k = 0; k < 3; ++k) L[k] = std::log2(std::max(px.invBase[k] * patch[k], 1e-6));
    } else {
      L = px.logPositive(patch);
    }
    EXPECT_FLOAT_EQ(wb[0], static_cast<float>(L[1] - L[0])) << c.name;
    EXPECT_FLOAT_EQ(wb[2], static_cast<float>(L[1] - L[2])) << c.name;
    EXPECT_TRUE(std::isfinite(wb[0]) && std::isfinite(wb[2])) << c.name;
  }
}

TEST(NeutralWB, GreyPatchTurnsNeutralBySkimage) {
  TempDir dir;
  const RGBPtr pic = stripScene(dir, 1.2, kVeil);
  if (!pic) GTEST_SKIP() << "ImageMagick not available";
  // A grey card of the scene, as the orange-masked negative records it:
  // density 0.6 above the base in every channel over the flare.
  Params p = negative();
  Analyze(pic, p, false, false);
  std::vector<float> rgb;
  for (double dens : {0.3, 0.6, 0.9}) {
    std::array<double, 3> patch{};
    for (int c = 0; c < 3; ++c) patch[c] = (p.Base[c] - p.Flare[c]) * std::pow(10.0, -dens * (1 + 0.15 * c)) + p.Flare[c];
    Params q = p;
    const auto wb = NeutralWB(q, patch);
    q.WB = wb;
    const auto o = Prepare(q, kIdentity).Convert(static_cast<float>(patch[0]), static_cast<float>(patch[1]),
                                                 static_cast<float>(patch[2]));
    rgb.insert(rgb.end(), o.begin(), o.end());
  }
  imgproc::testutil::WriteRaw(dir / "rgb.f32", rgb);
  const std::string script = R"(import sys, numpy as np
from skimage.color import rgb2lab
d = sys.argv[1]
lin = np.clip(np.fromfile(d + '/rgb.f32', dtype=np.float32).astype(np.float64).reshape(-1, 1, 3), 0, 1)
srgb = np.where(lin <= 0.0031308, 12.92 * lin, 1.055 * lin ** (1 / 2.4) - 0.055)
lab = rgb2lab(srgb).reshape(-1, 3)
lab.tofile(d + '/lab.f64')
)";
  std::string log;
  ASSERT_EQ(imgproc::testutil::RunPython(dir.path(), script, &log), 0) << log;
  const auto lab = imgproc::testutil::ReadRaw<double>(dir / "lab.f64");
  ASSERT_EQ(lab.size(), 9u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_GT(lab[3 * i], 5) << i;  // a visible grey, not black
    EXPECT_LT(std::abs(lab[3 * i + 1]), 2) << "a* of patch " << i;
    EXPECT_LT(std::abs(lab[3 * i + 2]), 2) << "b* of patch " << i;
  }
}

TEST(MeasureFilmArea, OrientedAndTurned) {
  TempDir dir;
  const RGBPtr pic = stripScene(dir, 0, 0);
  if (!pic) GTEST_SKIP() << "ImageMagick not available";
  Params p = negative();
  EXPECT_GE(IoU(MeasureFilmArea(pic, p), kStripFilm), 0.95);
  // A quarter turn clockwise: the film's rectangle turns with the picture.
  p.Rotate90 = 1;
  const Rect turned{1 - kStripFilm.Y - kStripFilm.H, kStripFilm.X, kStripFilm.H, kStripFilm.W};
  EXPECT_GE(IoU(MeasureFilmArea(pic, p), turned), 0.95) << rectText(MeasureFilmArea(pic, p));
  EXPECT_EQ(MeasureFilmArea(Flat(300, 200, {0.5f, 0.5f, 0.5f}), negative()), Rect{});
}

TEST(Keystone, DetectedOnTheTurnedAnalysisPicture) {
  TempDir dir;
  // A keystoned frame (top and bottom converging by 1.4 degrees) turned
  // by 2 degrees: the quad is measured on P1
  // with the crop turned by the found angle.
  const char* quad = "200,150 195,145  1000,150 1005,155  1000,650 1005,645  200,650 195,655";
  const RGBPtr pic = imgproc::testutil::Magick(
      dir,
      std::string("-size 1200x800 xc:'rgb(2,2,2)' -fill 'rgb(230,150,90)' -draw 'rectangle 200,150 999,649' "
                  "-virtual-pixel edge -distort Perspective '") +
          quad + "' -distort SRT 2",
      1200, 800);
  if (!pic) GTEST_SKIP() << "ImageMagick not available";
  for (bool on : {true, false}) {
    Params p = negative();
    AnalyzeWith(pic, p, false, false, true, true, false, on);
    // A turn is found (the converging edges pull it off the 2 degrees), so
    // P1 and P2 differ.
    EXPECT_LT(p.Angle, -0.5);
    if (!on) {
      EXPECT_FALSE(p.Quad);
      continue;
    }
    ASSERT_TRUE(p.Quad) << rectText(p.Crop);
    const auto direct = detectKeystone(*pic, p);
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(*p.Quad, *direct);
    // The same crop looked for on the straightened picture would not be
    // the same quad.
    const auto onP2 = detectKeystone(*pic->RotateCrop(Rect{}, p.Angle, 0), p);
    if (onP2) {
      EXPECT_NE(*onP2, *direct);
    }
  }
}

TEST(BadInput, NeverCrashesAndStaysFinite) {
  // A turned and mirrored negative, a black-and-white one, a slide, a
  // positive, odd levels on zero bases, and a sliver crop with an angle that
  // is not a number.
  std::vector<Params> recipes;
  for (const char* stock : {"portra400", "hp5", "provia", "positive"}) recipes.push_back(Defaults(StockByKey(stock)));
  recipes[0].Rotate90 = 3;
  recipes[0].FlipH = true;
  Params odd = negative();
  odd.Base = {0, 0, 0};
  odd.DLo = {2, 2, 2};
  odd.DHi = {-1, std::numeric_limits<float>::quiet_NaN(), 0};
  odd.LevelsLocked = true;
  recipes.push_back(odd);
  Params sliver = negative();
  sliver.Crop = {0.5, 0, 1e-12, 1};
  sliver.Angle = std::numeric_limits<double>::quiet_NaN();
  recipes.push_back(sliver);
  for (const auto& [name, pic] : imgproc::testutil::BadPictures()) {
    // The large noise pictures are slow to analyse and hold no new shape
    // of bad input: a negative and a slide, geometry measured, suffice.
    const bool large = static_cast<size_t>(pic->W) * pic->H > 100000;
    for (size_t ri = 0; ri < recipes.size(); ++ri) {
      if (large && ri != 0 && ri != 2) continue;
      const Params& base = recipes[ri];
      // Keeping base and geometry only for the negative and the slide.
      for (int keep : {0, 3}) {
        if (keep && (large || (ri != 0 && ri != 2))) continue;
        Params p = base;
        Analyze(pic, p, keep & 1, keep & 2);
        if (!(keep & 2) && std::isfinite(base.Angle)) {
          EXPECT_TRUE(finiteRecipe(p)) << name << " " << base.Mode << " keep " << keep << " " << json::Marshal(p);
        }
        EXPECT_TRUE(std::isfinite(p.AutoEV) && std::isfinite(p.AutoBlack)) << name << " " << base.Mode;
        EXPECT_GE(p.AutoBlack, 0) << name;
        EXPECT_LE(p.AutoBlack, 0.09) << name;
      }
      (void)MeasureFilmArea(pic, base);
    }
  }
}

}  // namespace
}  // namespace pelorin::neg
