// The vectorised converter and sRGB linearisation against their plain
// counterparts, bit for bit, on every SIMD target this build runs here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/testing/simd.h"
#include "imgproc/image.h"
#include "neg/convert.h"

namespace pelorin::neg {
namespace {

constexpr std::array<float, 9> kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
// Read row by row, each row sums to 1, so a grey pixel stays grey, while the negative entries can
// push a saturated colour below zero: (0, 0, 1) gives (-0.15, -0.3, 1.45).
constexpr std::array<float, 9> kCamera = {1.6f, -0.45f, -0.15f, -0.2f, 1.5f, -0.3f, 0.05f, -0.5f, 1.45f};

// The converter applies C and B to log-domain positives as l = C L + B. Each row of C sums to 1,
// so equal L in the three channels comes out as L + B[j], while unequal values mix. With rec2020
// false, N and Space keep the defaults of Calibration.
std::shared_ptr<const Calibration> calibration(bool rec2020) {
  auto c = std::make_shared<Calibration>();
  c->K = {1.05, 1, 0.92};
  c->O = {0.03, 0, -0.02};
  c->Gamma = 0.55;
  c->C = {{{0.9, 0.15, -0.05}, {0.05, 0.92, 0.03}, {-0.04, 0.1, 0.94}}};
  c->B = {0.1, 0, -0.12};
  if (rec2020) {
    c->N = {{{0.627404, 0.329282, 0.0433136}, {0.069097, 0.91954, 0.0113612}, {0.0163916, 0.0880132, 0.895595}}};
    c->Space = "rec2020";
  }
  return c;
}

// The levels of each channel are 1.9 apart but start at different values, so an exchange of
// channels would change the result. It is returned by value, so a recipe can edit its copy freely.
Params negative() {
  Params p = Defaults(StockByKey("c41"));
  p.Base = {0.8f, 0.55f, 0.35f};
  p.DLo = {0.1f, 0.2f, 0.3f};
  p.DHi = {2.0f, 2.1f, 2.2f};
  return p;
}

struct Recipe {
  std::string name;
  Params p;
  std::array<float, 9> cam = kIdentity;
};

std::vector<Recipe> recipes() {
  std::vector<Recipe> out;
  out.push_back({"c41", negative()});
  Recipe r{"c41 colorimetric, flare, saturation", negative(), kCamera};
  r.p.Colorimetric = true;
  r.p.Flare = {0.004f, 0.003f, 0.002f};
  r.p.Saturation = 1.4;
  out.push_back(r);
  // Assigning from a braced list replaces the whole Recipe, so cam returns to kIdentity and no
  // setting of the recipe before carries over.
  r = {"bw", negative()};
  r.p.Mode = "bw";
  out.push_back(r);
  r = {"calibration", negative()};
  r.p.Calib = calibration(false);
  out.push_back(r);
  r = {"calibration rec2020", negative()};
  r.p.Calib = calibration(true);
  out.push_back(r);
  // Highlights past the roll-off's knee, a hard curve and a black point.
  r = {"roll-off, contrast, black", negative()};
  r.p.Exposure = 3;
  r.p.WhitePoint = -1.5;
  r.p.Contrast = 2.5;
  r.p.Black = 3;
  out.push_back(r);
  // Narrow levels: positives past kMaxLogStops and far below any float.
  r = {"narrow levels", negative()};
  r.p.DLo = {1.0f, 1.0f, 1.0f};
  r.p.DHi = {1.02f, 1.02f, 1.02f};
  out.push_back(r);
  r = {"no base, dark", negative()};
  r.p.Base = {0, 0, 0};
  r.p.Exposure = -6;
  out.push_back(r);
  // The scalar path: slides and positives.
  r = {"e6", negative()};
  r.p.Mode = "e6";
  out.push_back(r);
  r = {"pos", negative()};
  r.p.Mode = "pos";
  out.push_back(r);
  return out;
}

// Samples of every kind: a log-uniform spread over 12 decades, each sign,
// the recipe's own base and its neighbours in float, the clamps' edges,
// zeros, subnormals, huge values, infinities and NaN; 1001 pixels, so that
// no lane count divides them.
std::vector<float> samples(const Params& p) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // These 27 values make nine whole pixels. NaN and each infinity share a pixel with finite
  // samples, since one bad sample sends the whole pixel to Convert. Adding or removing a value
  // shifts the grouping of all that follow.
  std::vector<float> s = {1, 1, 1, 0, 0, 0, -0.0f, -1, 2, 1e-6f, 1e-5f, 1e-7f, 1e-40f, 3e38f, -3e38f,
                          kNaN, 0.5f, 0.5f, kInf, 0.2f, 0.3f, 0.1f, -kInf, 0.4f, 64, 65, 1e9f};
  // Each turn adds one pixel made of a single channel's base and its two neighbours. For a base of
  // 0 the lower neighbour is 0 again and the upper one is the smallest subnormal.
  for (size_t c = 0; c < 3; ++c) {
    const float b = p.Base[c];
    s.push_back(b);
    s.push_back(std::nextafter(b, 0.0f));
    s.push_back(std::nextafter(b, 2.0f));
  }
  // The fixed seed gives every call the same random sequence, so a failure can be repeated.
  std::mt19937 rng(36);
  std::uniform_real_distribution<float> decade(-10, 2);
  std::uniform_real_distribution<float> u(0, 1);
  while (s.size() < 3003) {
    const float v = std::pow(10.0f, decade(rng));
    s.push_back(u(rng) < 0.03f ? -v : v);
  }
  s.resize(3003);
  return s;
}

std::string bits(const std::vector<float>& v, size_t i) {
  uint32_t b;
  std::memcpy(&b, &v[i], 4);
  return std::to_string(v[i]) + " (0x" + std::to_string(b) + ")";
}

TEST(ConvertPixels, EqualsConvertOnEveryTarget) {
  const auto targets = base::testing::SimdTargets();
  // With an empty list the loops below would check nothing and the test would still pass.
  ASSERT_FALSE(targets.empty());
  for (const Recipe& r : recipes()) {
    const Pixel px = Prepare(r.p, r.cam);
    const std::vector<float> in = samples(r.p);
    std::vector<float> want = in;
    for (size_t i = 0; i < want.size(); i += 3) {
      const auto o = px.Convert(in[i], in[i + 1], in[i + 2]);
      std::copy(o.begin(), o.end(), want.begin() + static_cast<std::ptrdiff_t>(i));
    }
    for (const auto& t : targets) {
      base::testing::ForceSimdTarget force(t.bits);
      // Every start and length: the vector part and the tail both.
      for (size_t skip : {size_t{0}, size_t{1}, size_t{5}}) {
        std::vector<float> got(in.begin() + static_cast<std::ptrdiff_t>(3 * skip), in.end());
        ConvertPixels(px, got.data(), got.size() / 3);
        for (size_t i = 0; i < got.size(); ++i) {
          // Maps an index in the shortened run back to the full sample list, which in and want
          // still follow.
          const size_t at = i + 3 * skip;
          // Comparing bytes tells 0 from -0 and lets a NaN match one of the same bits, which ==
          // would not.
          const bool same = std::memcmp(&got[i], &want[at], 4) == 0;
          ASSERT_TRUE(same) << r.name << " on " << t.name << ", pixel " << at / 3 << " channel " << at % 3
                            << ": input " << in[at] << ", got " << bits(got, i) << ", want " << bits(want, at);
        }
      }
    }
  }
}

TEST(SRGBToLinearFloats, EqualsTheDoubleCurveOnEveryTarget) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // The large values take different routes: 1e15 gives about 1e36, still a float; 1e20 overflows
  // float after the power; 3e38 is past the kernel's limit of 1e30 on the base.
  std::vector<float> in = {0, -0.0f, 1, 0.04045f, std::nextafter(0.04045f, 1.0f), std::nextafter(0.04045f, 0.0f),
                           -0.5f, 2, 1e-30f, 1e-40f, 1e15f, 1e20f, 3e38f, kInf, -kInf, kNaN};
  std::mt19937 rng(24);
  std::uniform_real_distribution<float> u(0, 1);
  while (in.size() < 4001) in.push_back(u(rng));
  std::vector<float> want = in;
  for (float& v : want) v = static_cast<float>(imgproc::SRGBToLinear(v));
  for (const auto& t : base::testing::SimdTargets()) {
    base::testing::ForceSimdTarget force(t.bits);
    // The runs hold 4001 and 3998 values, so 4 double lanes leave tails of 1 and 2.
    for (size_t skip : {size_t{0}, size_t{3}}) {
      std::vector<float> got(in.begin() + static_cast<std::ptrdiff_t>(skip), in.end());
      SRGBToLinearFloats(got.data(), got.size());
      for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(std::memcmp(&got[i], &want[i + skip], 4), 0)
            << t.name << ": input " << in[i + skip] << ", got " << bits(got, i) << ", want " << bits(want, i + skip);
      }
    }
  }
}

}  // namespace
}  // namespace pelorin::neg
