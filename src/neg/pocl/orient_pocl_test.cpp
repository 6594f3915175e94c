// Turning frames upright with a scripted orientation network while the
// runtime's device exists (pocl in CI, opted in with PELORIN_OPENCL_CPU=1):
// the confidence threshold, what the network sees, and whole analyses.
// Without a device the tests skip.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "imgproc/compute.h"
#include "imgproc/measuretest.h"
#include "imgproc/testing/models.h"
#include "neg/analyze.h"
#include "neg/orient.h"
#include "neg/render.h"

namespace pelorin::neg {
namespace {

using imgproc::testing::FailingModel;
using imgproc::testing::ModelShape;
using imgproc::testing::ScriptedModel;

constexpr int kSize = 64;
const imgproc::OrientMeta kMeta{kSize, "imagenet", {0.485f, 0.456f, 0.406f}, {0.229f, 0.224f, 0.225f}};

// A network answering four parts of the constant scores s.
std::shared_ptr<ScriptedModel> scores(std::array<float, 4> s) {
  return std::make_shared<ScriptedModel>(
      [s](std::span<const float>, int w, int h, int) {
        const size_t part = size_t(w / 32) * size_t(h / 32);
        std::vector<float> out;
        for (float v : s) out.insert(out.end(), part, v);
        return out;
      },
      ModelShape{"orient", 3, 4, 32});
}

OrientLoader loaderOf(const std::shared_ptr<imgproc::Model>& m) {
  return [m](imgproc::OrientMeta& meta) {
    meta = kMeta;
    return m.get();
  };
}

Networks withOrient(const std::shared_ptr<imgproc::Model>& m) {
  Networks nets;
  nets.orient = loaderOf(m);
  return nets;
}

imgproc::RGBPtr textured(int w, int h) {
  auto pic = imgproc::NewRGB(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      float* s = pic->Pix.data() + 3 * (size_t(y) * size_t(w) + size_t(x));
      s[0] = 0.05f + 0.5f * float(x) / float(w);
      s[1] = 0.03f + 0.3f * float(y) / float(h);
      s[2] = 0.02f + 0.1f * float((x / 7 + y / 5) % 3);
    }
  }
  return pic;
}

Params measured() {
  Params p = Defaults(StockByKey("portra400"));
  p.Base = {0.7f, 0.45f, 0.25f};
  p.DLo = {0.1f, 0.1f, 0.1f};
  p.DHi = {1.4f, 1.3f, 1.5f};
  p.Crop = {0.1, 0.2, 0.7, 0.6};
  p.FilmArea = {0.05, 0.05, 0.9, 0.9};
  p.Gate = p.Crop;
  p.Quad = std::make_shared<const QuadCorners>(QuadCorners{{{0.12, 0.2}, {0.8, 0.22}, {0.79, 0.8}, {0.1, 0.79}}});
  return p;
}

// The score of class 2 whose confidence is the least float value at or
// above c, beside classes scoring 0.
float scoreFor(double c) {
  const auto conf = [](float x) { return orientClasses(std::vector<float>{0, 0, x, 0}).confidence; };
  float x = static_cast<float>(-std::log((1 / c - 1) / 3));
  while (conf(x) < c) x = std::nextafter(x, std::numeric_limits<float>::infinity());
  while (conf(std::nextafter(x, -std::numeric_limits<float>::infinity())) >= c) {
    x = std::nextafter(x, -std::numeric_limits<float>::infinity());
  }
  return x;
}

class OrientDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    if (imgproc::Device() == nullptr || imgproc::DeviceName().empty()) GTEST_SKIP() << "no OpenCL device";
  }
};

TEST_F(OrientDevice, TurnTable) {
  const float at85 = scoreFor(0.85);
  const float below85 = std::nextafter(at85, -std::numeric_limits<float>::infinity());
  const float at84 = scoreFor(0.84);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::string name;
    std::shared_ptr<imgproc::Model> net;
    int turns;
    AnalysisSwitches sw = {};
    bool levels = true;
  };
  AnalysisSwitches off;
  off.autoOrientOn = false;
  const std::vector<Case> cases = {
      {"cw180 at 0.84", scores({0, 0, at84, 0}), 0},
      {"cw180 just below 0.85", scores({0, 0, below85, 0}), 0},
      {"cw180 at 0.85", scores({0, 0, at85, 0}), 2},
      {"confident upright", scores({9, 0, 0, 0}), 0},
      {"confident cw90", scores({0, 9, 0, 0}), 1},
      {"confident cw270", scores({0, 0, 0, 9}), 3},
      {"NaN score", scores({0, nan, 0, 9}), 0},
      {"switch off", scores({0, 9, 0, 0}), 0, off},
      {"no levels", scores({0, 9, 0, 0}), 0, {}, false},
      {"inference error", std::make_shared<FailingModel>(1, nullptr, ModelShape{"orient", 3, 4, 32}), 0},
  };
  const imgproc::RGBPtr pic = textured(160, 100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Params p = measured();
    if (!c.levels) p.Base = {0, 0, 0};
    Params want = p;
    if (c.turns != 0) want.TurnCW(c.turns);
    autoOrient(pic, p, c.sw, withOrient(c.net));
    EXPECT_EQ(p.Rotate90, c.turns);
    EXPECT_EQ(base::json::Marshal(p), base::json::Marshal(want));
  }
  const OrientPrediction o = predictOrientation(pic, measured(), loaderOf(scores({0, 0, at85, 0})));
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(o.turns, 2);
  EXPECT_GE(o.confidence, 0.85);
  EXPECT_LT(o.confidence, 0.85 + 1e-6);
}

// The network sees the recipe's render (no quad when autoOrient asks),
// squeezed to its size, as orientInput makes it.
TEST_F(OrientDevice, InputIsTheRender) {
  const imgproc::RGBPtr pic = textured(300, 120);
  const Params p = measured();
  Params noQuad = p;
  noQuad.Quad.reset();
  const auto inputOf = [&](const Params& r) {
    return orientInput(*Render(pic, nullptr, {}, 2 * kSize, false, r)->Resize(kSize, kSize), kMeta);
  };

  const auto net = scores({1, 0, 0, 0});
  predictOrientation(pic, p, loaderOf(net));
  Params q = p;
  autoOrient(pic, q, AnalysisSwitches{}, withOrient(net));
  const std::vector<imgproc::testing::ModelCall> calls = net->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].w, kSize);
  EXPECT_EQ(calls[0].h, kSize);
  EXPECT_EQ(calls[0].input, inputOf(p));
  EXPECT_EQ(calls[1].input, inputOf(noQuad));
  EXPECT_NE(calls[0].input, calls[1].input) << "the quad shows in the render";
}

// Odd pictures give the fallbacks, never a crash.
TEST_F(OrientDevice, OddPictures) {
  // Answers the mean of its input as every score of class 1 and 0 elsewhere.
  const auto echo = std::make_shared<ScriptedModel>(
      [](std::span<const float> in, int w, int h, int) {
        double s = 0;
        for (float v : in) s += v;
        const size_t part = size_t(w / 32) * size_t(h / 32);
        std::vector<float> out(4 * part, 0.0f);
        std::fill_n(out.begin() + ptrdiff_t(part), part, float(9 + s / double(in.size())));
        return out;
      },
      ModelShape{"orient", 3, 4, 32});
  auto one = imgproc::NewRGB(1, 1);
  one->Pix = {0.2f, 0.1f, 0.05f};
  imgproc::RGBPtr nanPic = textured(80, 60);
  nanPic->Pix[100] = std::numeric_limits<float>::quiet_NaN();
  nanPic->Pix[101] = std::numeric_limits<float>::infinity();
  EXPECT_TRUE(predictOrientation(one, measured(), loaderOf(echo)).ok) << "1 x 1";
  EXPECT_FALSE(predictOrientation(imgproc::NewRGB(0, 0), measured(), loaderOf(echo)).ok) << "no pixels";
  Params p = measured();
  const OrientPrediction o = predictOrientation(nanPic, p, loaderOf(echo));
  if (o.ok) {
    // The render may map the odd samples to numbers; then it is an answer
    // like any other.
    EXPECT_TRUE(std::isfinite(o.confidence));
  }
  autoOrient(nanPic, p, AnalysisSwitches{}, withOrient(echo));
  EXPECT_NO_THROW(base::json::Marshal(p));
  // A size the network cannot take is an inference error: not ok.
  const OrientLoader badSize = [echo](imgproc::OrientMeta& m) {
    m = kMeta;
    m.Size = 50;
    return echo.get();
  };
  EXPECT_FALSE(predictOrientation(one, measured(), badSize).ok);
}

// Whole analyses: a network favouring "cw90" turns the recipe once, exactly
// as TurnCW turns what the analysis measured; with the geometry kept nothing
// turns and the network is not asked.
TEST_F(OrientDevice, ThroughTheAnalysis) {
  imgproc::testutil::TempDir dir;
  const imgproc::RGBPtr pic = imgproc::testutil::Magick(
      dir,
      "-size 1200x800 xc:'rgb(2,2,2)' -fill 'rgb(230,150,90)' -draw 'rectangle 200,150 999,649' "
      "-fill 'rgb(120,60,30)' -draw 'rectangle 300,250 700,549' "
      "-virtual-pixel edge -distort Perspective "
      "'200,150 190,140  1000,150 1010,162  1000,650 992,640  200,650 208,662' -resize 600x400",
      600, 400);
  if (!pic) GTEST_SKIP() << "ImageMagick not available";
  const auto net = scores({0, 9, 0, 0});
  const Networks nets = withOrient(net);

  Params still = Defaults(StockByKey("portra400"));
  AnalyzeWith(pic, still, false, false, true, false, false, true, nets);
  EXPECT_EQ(net->CallCount(), 0);
  ASSERT_TRUE(still.HasLevels());
  ASSERT_TRUE(still.Quad) << "the scene is keystoned";
  ASSERT_FALSE(still.Crop.Full());
  ASSERT_GT(still.FilmArea.W, 0) << "the film area is found, so its turn shows";

  Params turned = Defaults(StockByKey("portra400"));
  Analyze(pic, turned, false, false, nets);
  EXPECT_EQ(net->CallCount(), 1);
  EXPECT_EQ(net->Calls()[0].w, kSize);
  Params want = still;
  want.TurnCW(1);
  want.Gate = want.Crop;
  EXPECT_EQ(turned.Rotate90, 1);
  EXPECT_EQ(base::json::Marshal(turned), base::json::Marshal(want));

  Params kept = still;
  Analyze(pic, kept, false, true, nets);
  EXPECT_EQ(net->CallCount(), 1) << "keepGeom: not asked";
  EXPECT_EQ(kept.Rotate90, 0);
  EXPECT_EQ(kept.Crop, still.Crop);
}

}  // namespace
}  // namespace pelorin::neg
