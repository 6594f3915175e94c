// The neural look: the recipe a scripted network's vector makes, when no look
// is made (and the old one still goes), the network's input, and the look
// through whole analyses, also beside another analysis on a second thread
// (listed under THREADS, so `make sanitize` runs it under ThreadSanitizer).
#include "neg/look.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "imgproc/testing/models.h"
#include "neg/analyze.h"
#include "neg/convert.h"
#include "neg/levels_testing.h"

namespace pelorin::neg {
namespace {

using imgproc::testing::FailingModel;
using imgproc::testing::ModelShape;
using imgproc::testing::ScriptedModel;
using testing_::kInf;
using testing_::kNaN;
using testing_::Negative;

constexpr std::array<float, 9> kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
constexpr size_t kPlane = size_t(kLookSize) * kLookSize;

const LookValues kVector = {0.3f, -0.2f,  0.5f, 1.0f,  -0.7f, 0.25f, 0.1f,  -0.3f, 0.2f,
                            0.4f, -0.15f, 0.05f, 0.6f, -0.4f, 0.2f,  0.5f, -1.0f, 0.8f};

// A look network double whose every output channel k is the constant
// vec[k]; cout channels.
std::shared_ptr<ScriptedModel> constantLook(const LookValues& vec, int cout = 18) {
  return std::make_shared<ScriptedModel>(
      [vec, cout](std::span<const float>, int w, int h, int) {
        const size_t n = size_t(w) * size_t(h);
        std::vector<float> out(size_t(cout) * n);
        for (int k = 0; k < cout; ++k) std::fill_n(out.begin() + ptrdiff_t(k * n), n, vec[size_t(k)]);
        return out;
      },
      ModelShape{"look", 3, cout, 32});
}

Networks withLook(const std::shared_ptr<imgproc::Model>& m) {
  Networks nets;
  nets.look = [m] { return m.get(); };
  return nets;
}

AnalysisSwitches lookOn() {
  AnalysisSwitches sw;
  sw.autoLookOn = true;
  return sw;
}

// A measured colour negative balanced "lab", so it may get a look.
Params labNegative() {
  Params p = Defaults(StockByKey("portra400"));
  p.Balance = "lab";
  p.Base = {0.7f, 0.45f, 0.25f};
  p.Flare = {0.002f, 0.001f, 0.0005f};
  p.DLo = {0.08f, 0.1f, 0.12f};
  p.DHi = {1.3f, 1.2f, 1.5f};
  p.AutoBlack = 0.01;
  p.Saturation = 1.1;
  return p;
}

// An old look to be dropped: its vector and its calibration.
void giveOldLook(Params& p) {
  LookValues old{};
  old.fill(0.9f);
  p.Look = std::make_shared<const LookValues>(old);
  p.Calib = std::make_shared<const Calibration>(lookCalibration(old, p.Stock));
}

bool isAutoLook(const Params& p) { return p.Calib && p.Calib->FromFrame == "auto-look"; }

TEST(Look, ScriptedVectorMakesTheRecipe) {
  const auto net = constantLook(kVector);
  const imgproc::RGBPtr pic = Negative{}.make();
  Params p = labNegative();
  giveOldLook(p);
  const Params before = labNegative();
  applyLook(pic, p, lookOn(), withLook(net));
  ASSERT_EQ(net->CallCount(), 1);
  EXPECT_EQ(net->Calls()[0].w, kLookSize);
  EXPECT_EQ(net->Calls()[0].h, kLookSize);

  ASSERT_TRUE(p.Look);
  EXPECT_EQ(*p.Look, kVector);
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(p.DLo[c], before.DLo[c] + 0.1f * kVector[c]) << c;
    EXPECT_EQ(p.DHi[c], before.DHi[c] + 0.1f * kVector[3 + c]) << c;
  }
  ASSERT_TRUE(p.Calib);
  const Calibration& cal = *p.Calib;
  EXPECT_EQ(cal.FromFrame, "auto-look");
  EXPECT_EQ(cal.Stock, "portra400");
  const double off[3][3] = {{0, 0.1 * kVector[6], 0.1 * kVector[7]},
                            {0.1 * kVector[8], 0, 0.1 * kVector[9]},
                            {0.1 * kVector[10], 0.1 * kVector[11], 0}};
  for (int r = 0; r < 3; ++r) {
    double sum = 0;
    for (int c = 0; c < 3; ++c) {
      if (c != r) {
        EXPECT_EQ(cal.C[r][c], off[r][c]) << r << "," << c;
      }
      sum += cal.C[r][c];
    }
    EXPECT_NEAR(sum, 1, 1e-15) << "row " << r;
    EXPECT_EQ(cal.C[r][r], 1 - (off[r][0] + off[r][1] + off[r][2] - off[r][r])) << r;
    EXPECT_EQ(cal.B[r], 0.5 * kVector[12 + r]) << r;
  }
  // Every other field is zero.
  Calibration rest = cal;
  rest.C = {};
  rest.B = {};
  rest.Stock.clear();
  rest.FromFrame.clear();
  EXPECT_EQ(rest, Calibration{});

  // The converter takes the look's tone and calibration.
  const Pixel px = Prepare(p, kIdentity);
  EXPECT_DOUBLE_EQ(px.black, 0.01 + 0.05 * kVector[15]);
  EXPECT_DOUBLE_EQ(px.c, std::clamp(p.Contrast * std::exp(0.2 * kVector[16]), 0.5, 3.0));
  EXPECT_EQ(px.sat, static_cast<float>(std::exp(0.2 * kVector[17]) * 1.1));
  EXPECT_TRUE(px.useCalib);
  EXPECT_EQ(px.calib, p.Calib);

  // The recipe still saves and reads back whole.
  Params back = Defaults(StockByKey("portra400"));
  MergeParams(base::json::Marshal(p), back);
  ASSERT_TRUE(back.Look && back.Calib);
  EXPECT_EQ(*back.Look, kVector);
  EXPECT_EQ(back.Calib->C, cal.C);
  EXPECT_EQ(back.DLo, p.DLo);
}

// Channels the answer does not hold stay 0; a grid of the network's own
// size is averaged whole.
TEST(Look, VectorOfShortAndSmallAnswers) {
  const auto net = constantLook(kVector, 16);
  Params p = labNegative();
  applyLook(Negative{}.make(), p, lookOn(), withLook(net));
  ASSERT_TRUE(p.Look);
  LookValues want = kVector;
  want[16] = want[17] = 0;
  EXPECT_EQ(*p.Look, want);

  // A 4 x 4 grid: channel k holds k + j / 16 at its j-th cell.
  std::vector<float> out(18 * 16);
  for (size_t k = 0; k < 18; ++k) {
    for (size_t j = 0; j < 16; ++j) out[k * 16 + j] = float(k) + float(j) / 16;
  }
  const LookValues v = lookVector(out, 4);
  for (size_t k = 0; k < 18; ++k) EXPECT_FLOAT_EQ(v[k], float(k) + 15.0f / 32) << k;
  EXPECT_EQ(lookVector(std::vector<float>(17 * 16, 1.0f), 4)[17], 0.0f);
  EXPECT_EQ(lookVector(out, 0), LookValues{});
}

// Each case starts from a recipe that holds an old look; the old look always
// goes, and no new one comes.
TEST(Look, NoLookTable) {
  const auto good = constantLook(kVector);
  LookValues nanVec = kVector;
  nanVec[7] = kNaN;
  LookValues infVec = kVector;
  infVec[1] = kInf;
  const auto failing = std::make_shared<FailingModel>(1, nullptr, ModelShape{"look", 3, 18, 32});
  // Answers the mean of its input in every channel: NaN for a NaN picture.
  const auto echo = std::make_shared<ScriptedModel>(
      [](std::span<const float> in, int w, int h, int) {
        double s = 0;
        for (float v : in) s += v;
        return std::vector<float>(18 * size_t(w) * size_t(h), float(s / double(in.size())));
      },
      ModelShape{"look", 3, 18, 32});
  const imgproc::RGBPtr pic = Negative{}.make();
  imgproc::RGBPtr nanPic = pic->Clone();
  nanPic->Pix[3 * 500 + 1] = kNaN;

  struct Case {
    std::string name;
    std::function<void(Params&)> edit;
    std::shared_ptr<imgproc::Model> net;
    imgproc::RGBPtr pic;
    bool on = true;
    bool networkAsked = false;
  };
  const std::vector<Case> cases = {
      {"switch off", [](Params&) {}, good, pic, false},
      {"bw", [](Params& p) { p.Mode = "bw"; }, good, pic},
      {"e6", [](Params& p) { p.Mode = "e6"; }, good, pic},
      {"pos", [](Params& p) { p.Mode = "pos"; }, good, pic},
      {"balance not lab", [](Params& p) { p.Balance = ""; }, good, pic},
      {"real calibration",
       [](Params& p) {
         Calibration real;
         real.Stock = "portra400";
         real.FromFrame = "frame-7";
         p.Calib = std::make_shared<const Calibration>(real);
       },
       good, pic},
      {"no levels", [](Params& p) { p.DHi[1] = p.DLo[1]; }, good, pic},
      {"zero base", [](Params& p) { p.Base = {0, 0, 0}; }, good, pic},
      {"load error", [](Params&) {}, nullptr, pic},
      {"inference error", [](Params&) {}, failing, pic, true, true},
      {"NaN in the vector", [](Params&) {}, constantLook(nanVec), pic, true, true},
      {"infinity in the vector", [](Params&) {}, constantLook(infVec), pic, true, true},
      {"NaN picture", [](Params&) {}, echo, nanPic, true, true},
      {"empty picture", [](Params&) {}, good, imgproc::NewRGB(0, 0)},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Params p = labNegative();
    if (tc.name != "real calibration") giveOldLook(p);
    if (tc.name == "real calibration") p.Look = std::make_shared<const LookValues>(kVector);
    tc.edit(p);
    Params want = p;
    want.DropLook();
    Networks nets;
    nets.look = tc.net ? std::function<imgproc::Model*()>([m = tc.net] { return m.get(); })
                       : std::function<imgproc::Model*()>([]() -> imgproc::Model* { throw base::Error("nn: no look"); });
    AnalysisSwitches sw;
    sw.autoLookOn = tc.on;
    const int callsBefore = tc.net ? dynamic_cast<ScriptedModel&>(*tc.net).CallCount() : 0;
    applyLook(tc.pic, p, sw, nets);
    EXPECT_FALSE(p.Look);
    EXPECT_FALSE(isAutoLook(p));
    EXPECT_EQ(base::json::Marshal(p), base::json::Marshal(want));
    if (tc.name == "real calibration") {
      EXPECT_EQ(p.Calib->FromFrame, "frame-7");
    }
    if (tc.net) {
      EXPECT_EQ(dynamic_cast<ScriptedModel&>(*tc.net).CallCount() - callsBefore, tc.networkAsked ? 1 : 0);
    }
  }
}

// A 1 x 1 picture is squeezed like any other and gets its look.
TEST(Look, OnePixelPicture) {
  const auto net = constantLook(kVector);
  auto pic = imgproc::NewRGB(1, 1);
  pic->Pix = {0.2f, 0.1f, 0.05f};
  Params p = labNegative();
  applyLook(pic, p, lookOn(), withLook(net));
  ASSERT_TRUE(p.Look);
  const std::vector<float> in = net->Calls()[0].input;
  ASSERT_EQ(in.size(), 3 * kPlane);
  EXPECT_FLOAT_EQ(in[0], in[kPlane - 1]);
}

// The input: the density between the levels of the oriented, turned and
// cropped picture, squeezed to 128 x 128.
TEST(Look, Input) {
  // 400 x 200: the left quarter denser (darker) than the rest.
  auto pic = imgproc::NewRGB(400, 200);
  const std::array<float, 3> light = {0.3f, 0.2f, 0.1f}, dark = {0.03f, 0.02f, 0.01f};
  for (int y = 0; y < 200; ++y) {
    for (int x = 0; x < 400; ++x) {
      const auto& v = x < 100 ? dark : light;
      std::copy(v.begin(), v.end(), pic->Pix.begin() + 3 * (size_t(y) * 400 + size_t(x)));
    }
  }
  Params p = labNegative();
  p.Base[0] = 0;  // red's base counts as 1e-6
  const auto value = [&](int c, float s) {
    const double b = std::max(double(p.Base[c]) - p.Flare[c], 1e-6);
    const double span = std::max(double(p.DHi[c]) - p.DLo[c], 0.05);
    const double t = std::max(std::max(double(s) - p.Flare[c], 1e-6) / b, 1e-5);
    return float(std::clamp((-std::log10(t) - p.DLo[c]) / span, -1.0, 2.0) - 0.5);
  };

  // Whole picture, no turn: the left quarter of every row is dark.
  std::vector<float> in = lookInput(pic, p);
  ASSERT_EQ(in.size(), 3 * kPlane);
  for (int c = 0; c < 3; ++c) {
    const float* plane = in.data() + size_t(c) * kPlane;
    EXPECT_NEAR(plane[5 * kLookSize + 2], value(c, dark[c]), 1e-5) << c;
    EXPECT_NEAR(plane[100 * kLookSize + 120], value(c, light[c]), 1e-5) << c;
  }
  EXPECT_EQ(in[0], -1.5f) << "red: a base of 0 counts as 1e-6, far below every sample: clamped at -1";

  // One quarter turn clockwise: the dark band is on top.
  p.Rotate90 = 1;
  in = lookInput(pic, p);
  EXPECT_NEAR(in[kPlane + 2 * kLookSize + 60], value(1, dark[1]), 1e-5);
  EXPECT_NEAR(in[kPlane + 120 * kLookSize + 60], value(1, light[1]), 1e-5);

  // A crop of the light part: every sample light.
  p.Rotate90 = 0;
  p.Crop = {0.5, 0.1, 0.4, 0.8};
  in = lookInput(pic, p);
  for (size_t i = 0; i < kPlane; i += 97) ASSERT_NEAR(in[kPlane + i], value(1, light[1]), 1e-5) << i;

  // The network gets exactly this.
  const auto net = constantLook(kVector);
  Params q = p;
  applyLook(pic, q, lookOn(), withLook(net));
  EXPECT_EQ(net->Calls()[0].input, lookInput(pic, p));
}

// Whole analyses: the look follows the levels just measured and never
// stacks; a relevel with the look off takes it away.
TEST(Look, ThroughTheAnalysis) {
  Negative neg;
  neg.w = 360;
  neg.h = 240;
  neg.block = 4;
  const imgproc::RGBPtr pic = neg.make();
  const auto net = constantLook(kVector);
  Params plain = labNegative();
  AnalyzeLab(pic, plain, false, false, false, false, withLook(net));
  ASSERT_TRUE(plain.HasLevels());
  EXPECT_FALSE(plain.Look);
  EXPECT_EQ(net->CallCount(), 0);

  Params looked = labNegative();
  AnalyzeLab(pic, looked, false, false, true, false, withLook(net));
  ASSERT_TRUE(looked.Look);
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(looked.DLo[c], plain.DLo[c] + 0.1f * kVector[c]) << c;
    EXPECT_EQ(looked.DHi[c], plain.DHi[c] + 0.1f * kVector[3 + c]) << c;
  }
  // A second analysis replaces the look instead of stacking it. (Its
  // automatic exposure and black point are measured while the old look's
  // tone is still in the recipe, so only the look's own fields are
  // compared.)
  Params again = looked;
  AnalyzeLab(pic, again, false, false, true, false, withLook(net));
  EXPECT_EQ(again.DLo, looked.DLo);
  EXPECT_EQ(again.DHi, looked.DHi);
  ASSERT_TRUE(again.Look && again.Calib);
  EXPECT_EQ(*again.Look, kVector);
  EXPECT_EQ(*again.Calib, *looked.Calib);

  // Relevel with the look off: the auto-look calibration and vector are gone.
  Params relevel = looked;
  RelevelLab(pic, relevel, false, false, false, false, withLook(net));
  EXPECT_FALSE(relevel.Look);
  EXPECT_FALSE(relevel.Calib);
  EXPECT_EQ(relevel.DLo, plain.DLo);
  EXPECT_EQ(relevel.DHi, plain.DHi);
}

// A lab analysis with the look on beside a plain one on another thread: the
// plain one analyses with the start switches and gets no look.
TEST(Look, LabAnalysisBesidePlainAnalyze) {
  const imgproc::RGBPtr pic = Negative{}.make();
  const auto net = constantLook(kVector);
  const Networks nets = withLook(net);
  std::atomic<int> bad{0};
  std::thread lab([&] {
    for (int i = 0; i < 3; ++i) {
      Params p = labNegative();
      AnalyzeWith(pic, p, false, false, false, false, true, false, nets);
      if (!p.Look || !isAutoLook(p)) ++bad;
    }
  });
  std::thread plain([&] {
    for (int i = 0; i < 3; ++i) {
      Params p = labNegative();
      Analyze(pic, p, false, false, nets);
      if (p.Look || p.Calib) ++bad;
    }
  });
  lab.join();
  plain.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace pelorin::neg
