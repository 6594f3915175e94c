// The orientation network's input and the reading of its answer, checked
// against torchvision and scipy (testdata/neg/orient_oracle.py), and that
// nothing turns without a network or a device. The turning itself needs the
// runtime's device: pocl/orient_pocl_test.cpp.
#include "neg/orient.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/testing/testutil.h"
#include "imgproc/testing/models.h"
#include "neg/analyze.h"
#include "neg/render.h"

namespace pelorin::neg {
namespace {

namespace tu = pelorin::testutil;
using imgproc::testing::ModelShape;
using imgproc::testing::ScriptedModel;

// A quiet NaN passes through the pow and the subtraction in orientInput and through the part sums
// in orientClasses without trapping, so one sample is enough to test both.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
const std::string kOracle = std::string(PELORIN_SOURCE_DIR) + "/testdata/neg/orient_oracle.py";

// Imports each module the oracle script needs and looks only at the exit status, so the oracle
// tests skip instead of failing on a machine without them.
bool oracleAvailable() {
  return tu::run("/usr/bin/python3 -c 'import numpy, scipy.special, torch, torchvision' >/dev/null 2>&1") == 0;
}

// Writes the elements as raw bytes in the host's layout, with no header or count. The reader has
// to know the element type and derives the length from the file size.
template <class V>
void put(const tu::TempDir& dir, const std::string& name, const V& v) {
  std::string bytes(v.size() * sizeof(v[0]), '\0');
  std::memcpy(bytes.data(), v.data(), bytes.size());
  tu::writeFile(dir / name, bytes);
}

// The inverse of put: T must be the type that was written, because nothing in the file records it.
// Trailing bytes that do not fill a whole T are dropped, so callers check the size of the result.
template <class T>
std::vector<T> get(const tu::TempDir& dir, const std::string& name) {
  const std::string bytes = tu::readFile(dir / name);
  std::vector<T> v(bytes.size() / sizeof(T));
  std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
  return v;
}

// A four-part answer whose parts hold the constant scores s.
std::vector<float> answer(const std::array<float, 4>& s, size_t part = 7) {
  std::vector<float> out;
  for (float v : s) out.insert(out.end(), part, v);
  return out;
}

TEST(OrientClasses, Table) {
  const double e = std::exp(1.0);
  struct Case {
    std::string name;
    std::vector<float> out;
    OrientPrediction want;
  };
  // The expected confidences are the softmax written out by hand. For the tie 0, 1, 0, 1 the sum
  // relative to the winner is 2 + 2/e, whose inverse is e / (2e + 2). In the part-means case eight
  // values make parts of two with means 1, 1, 3, 0, which gives the terms exp(-2) twice, 1 and
  // exp(-3).
  const std::vector<Case> cases = {
      {"equal scores: upright, a quarter", answer({2, 2, 2, 2}), {0, true, 0.25}},
      {"ties go to the lower class", answer({0, 1, 0, 1}), {1, true, e / (2 * e + 2)}},
      {"cw270", answer({0, 0, 0, 1}), {3, true, e / (e + 3)}},
      {"scores are part means", {0, 2, 1, 1, 3, 3, 0, 0}, {2, true, 1 / (2 * std::exp(-2.0) + 1 + std::exp(-3.0))}},
      {"a spare value past four parts is not read", {0, 0, 5, 0, 9}, {2, true, std::exp(5.0) / (std::exp(5.0) + 3)}},
      {"NaN in a losing part", answer({0, 3, kNaN, 0}), {0, false, 0}},
      {"NaN in class 0", answer({kNaN, 0, 0, 0}), {0, false, 0}},
      {"fewer than four values", {1, 2, 3}, {0, false, 0}},
      {"no answer", {}, {0, false, 0}},
  };
  for (const Case& c : cases) {
    const OrientPrediction got = orientClasses(c.out);
    EXPECT_EQ(got.turns, c.want.turns) << c.name;
    EXPECT_EQ(got.ok, c.want.ok) << c.name;
    EXPECT_NEAR(got.confidence, c.want.confidence, 1e-15) << c.name;
  }
}

// The confidence is scipy's softmax of the class means, for random answers.
TEST(OrientClasses, ConfidenceIsScipySoftmax) {
  if (!oracleAvailable()) GTEST_SKIP() << "numpy, scipy, torch or torchvision missing";
  std::mt19937 rng(3);
  std::normal_distribution<float> n(0, 2);
  for (size_t part : {size_t(1), size_t(49), size_t(196)}) {
    std::vector<float> out(4 * part);
    for (size_t k = 0; k < 4; ++k) {
      // One shift per class keeps the class means apart. Without it the means of 196 samples with
      // deviation 2 would spread by only about 2 / 14 = 0.14, and each confidence would lie near a
      // quarter.
      const float shift = n(rng);
      for (size_t j = 0; j < part; ++j) out[k * part + j] = shift + n(rng);
    }
    tu::TempDir dir;
    put(dir, "out.f32", out);
    ASSERT_EQ(tu::run("/usr/bin/python3 " + kOracle + " softmax " + dir.path()), 0);
    const std::vector<double> prob = get<double>(dir, "prob.f64");
    ASSERT_EQ(prob.size(), 4u);
    const OrientPrediction got = orientClasses(out);
    ASSERT_TRUE(got.ok);
    // max_element returns the first maximum, which matches the lower class winning a tie in
    // orientClasses.
    const size_t best = size_t(std::max_element(prob.begin(), prob.end()) - prob.begin());
    EXPECT_EQ(size_t(got.turns), best) << part;
    EXPECT_NEAR(got.confidence, prob[best], 1e-12) << part;
  }
}

// A picture with samples below 0, above 1 and in between, rendered as the
// orientation step renders it.
imgproc::RGBPtr renderedSquare(int size) {
  auto pic = imgproc::NewRGB(300, 180);
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(0.002f, 0.8f);
  for (float& v : pic->Pix) v = u(rng);
  Params p = Defaults(StockByKey("portra400"));
  p.Base = {0.8f, 0.5f, 0.3f};
  p.DLo = {0.1f, 0.1f, 0.1f};
  p.DHi = {1.5f, 1.4f, 1.6f};
  // The same two steps as in predictOrientation: for size 32 a render with a long edge of 64, then
  // a squeeze to 32 x 32 that ignores the aspect.
  const imgproc::RGBPtr sq = Render(pic, nullptr, {}, 2 * size, false, p)->Resize(size, size);
  // Samples are interleaved, so these are the red of pixel 0 and the green of pixel 1. Setting
  // them after the render guarantees out-of-range input whatever Render returns.
  sq->Pix[0] = -0.25f;
  sq->Pix[4] = 1.75f;
  return sq;
}

// The input equals torchvision's Normalize of the clamped, gamma-encoded
// render; without the ImageNet statistics it is v - 0.5.
TEST(OrientInput, IsTorchvisionNormalize) {
  if (!oracleAvailable()) GTEST_SKIP() << "numpy, scipy, torch or torchvision missing";
  constexpr int kSize = 32;
  const imgproc::RGBPtr sq = renderedSquare(kSize);
  const imgproc::OrientMeta imagenet{kSize, "imagenet", {0.485f, 0.456f, 0.406f}, {0.229f, 0.224f, 0.225f}};
  const imgproc::OrientMeta plain{kSize, "none", {}, {}};
  struct Case {
    std::string name;
    imgproc::OrientMeta meta;
    std::vector<float> norm;  // what the oracle normalises with
  };
  // Each norm holds three means followed by three deviations. Mean 0.5 with deviation 1 is v -
  // 0.5, the fallback orientInput takes for another Norm and also when either list does not have
  // exactly three entries.
  const std::vector<Case> cases = {
      {"imagenet", imagenet, {0.485f, 0.456f, 0.406f, 0.229f, 0.224f, 0.225f}},
      {"other kind", plain, {0.5f, 0.5f, 0.5f, 1, 1, 1}},
      {"imagenet with two means", {kSize, "imagenet", {0.485f, 0.456f}, {0.229f, 0.224f, 0.225f}}, {0.5f, 0.5f, 0.5f, 1, 1, 1}},
      {"imagenet with four deviations", {kSize, "imagenet", {0.485f, 0.456f, 0.406f}, {0.2f, 0.2f, 0.2f, 0.2f}},
       {0.5f, 0.5f, 0.5f, 1, 1, 1}},
  };
  tu::TempDir dir;
  put(dir, "size.i64", std::vector<int64_t>{kSize, kSize});
  put(dir, "pix.f32", sq->Pix);
  std::vector<float> norm;
  // All cases go to the oracle in a single run; its answer holds one block of 3 * 32 * 32 = 3072
  // values per case, in this order.
  for (const Case& c : cases) norm.insert(norm.end(), c.norm.begin(), c.norm.end());
  put(dir, "norm.f32", norm);
  ASSERT_EQ(tu::run("/usr/bin/python3 " + kOracle + " input " + dir.path()), 0);
  const std::vector<float> want = get<float>(dir, "in.f32");
  const size_t n = 3 * size_t(kSize) * kSize;
  ASSERT_EQ(want.size(), cases.size() * n);
  for (size_t k = 0; k < cases.size(); ++k) {
    const std::vector<float> got = orientInput(*sq, cases[k].meta);
    ASSERT_EQ(got.size(), n) << cases[k].name;
    for (size_t i = 0; i < n; ++i) ASSERT_NEAR(got[i], want[k * n + i], 1e-6) << cases[k].name << " at " << i;
  }
  // Clamped below at 0 and above at 1; NaN stays NaN.
  auto odd = imgproc::NewRGB(2, 1);
  // Two pixels, (-3, 7, 0.25) and (NaN, 0, 1). The output is planar with two values per channel,
  // so red lands in 0 and 1, green in 2 and 3, blue in 4 and 5.
  odd->Pix = {-3, 7, 0.25f, kNaN, 0, 1};
  const std::vector<float> in = orientInput(*odd, plain);
  EXPECT_EQ(in[0], -0.5f);
  EXPECT_EQ(in[2], 0.5f);
  EXPECT_EQ(in[4], float(std::pow(0.25, 1 / 2.2)) - 0.5f);
  EXPECT_TRUE(std::isnan(in[1]));
}

// Without the network, or without the runtime's device, nothing is
// predicted and nothing turns; the network is not even run without a
// device.
TEST(PredictOrientation, NeedsNetworkAndDevice) {
  if (imgproc::Device() != nullptr) GTEST_SKIP() << "this machine has a device";
  // If it were run, this model would give class 2 a confidence of 1 / (1 + 3 exp(-9)), about
  // 0.9996. That is above kOrientConfidence, so a missing device check would show up as a turn.
  const auto net = std::make_shared<ScriptedModel>(
      [](std::span<const float>, int w, int h, int) {
        return answer({0, 0, 9, 0}, size_t(w / 32) * size_t(h / 32));
      },
      ModelShape{"orient", 3, 4, 32});
  auto pic = imgproc::NewRGB(64, 48);
  std::fill(pic->Pix.begin(), pic->Pix.end(), 0.3f);
  Params p = Defaults(StockByKey("portra400"));
  p.Base = {0.8f, 0.5f, 0.3f};
  p.DHi = {1, 1, 1};
  // The lambda's copy of net shares ownership, while predictOrientation gets just a raw pointer
  // that it does not free.
  const OrientLoader scripted = [net](imgproc::OrientMeta& m) {
    m = imgproc::OrientMeta{64, "imagenet", {0.485f, 0.456f, 0.406f}, {0.229f, 0.224f, 0.225f}};
    return net.get();
  };
  // base::Error is the one exception type predictOrientation turns into an empty prediction;
  // anything else would escape to the caller.
  const OrientLoader failing = [](imgproc::OrientMeta&) -> imgproc::Model* { throw base::Error("nn: no orient"); };
  for (const auto& [name, load] : std::vector<std::pair<std::string, OrientLoader>>{
           {"no device", scripted}, {"no network", failing}, {"the runtime's loader", OrientLoader{}}}) {
    const OrientPrediction o = predictOrientation(pic, p, load);
    EXPECT_FALSE(o.ok) << name;
    EXPECT_EQ(o.turns, 0) << name;
    // autoOrient edits the recipe in place, so each loader starts from a fresh copy.
    Params q = p;
    Networks nets;
    nets.orient = load;
    // autoOrient has early returns of its own, for the switch and for a recipe without levels, so
    // the direct call above checks the prediction independently of them.
    autoOrient(pic, q, AnalysisSwitches{}, nets);
    EXPECT_EQ(q.Rotate90, 0) << name;
  }
  // The scripted loader does hand out its model, so a count of zero shows that the device check
  // comes before Infer.
  EXPECT_EQ(net->CallCount(), 0);
}

}  // namespace
}  // namespace pelorin::neg
