// Learned styles: the curve table, the blend of curve and detail, the edge
// maps and their correlation, sampling, blurring, curve fitting and the whole
// learning from a synthetic render and edits of it. Outside checks: numpy and
// scipy for the box blur, OpenCV's matchTemplate for the correlation,
// scikit-image for Lab, and ImageMagick for making the edits.
#include "neg/style.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <span>
#include <string>
#include <vector>

#include "base/cpu.h"
#include "base/error.h"
#include "base/testing/testutil.h"
#include "imgproc/image.h"
#include "imgproc/load.h"
#include "neg/convert.h"

namespace pelorin::neg {
namespace {

using imgproc::NewRGB;
using imgproc::RGB;
using imgproc::RGBPtr;

// Checks the learned tone styles from the curve table up to whole learning runs, mostly by
// computing the expected result a second way and comparing. Synthetic linear renders come from a
// seeded generator; encoding, cropping and mirroring them gives edits whose true alignment and
// curve are known beforehand. Where an outside tool serves as the reference, data goes through raw
// float or picture files in a temporary directory, and the test is skipped when the tool is
// absent. Some comparisons are exact, so the order of float operations in those references
// matters.
const std::string kNotCrop = "the edit is not a crop of this frame";
// The refusal tests compare the whole message with these strings, so a change of one character in
// the thrown text has to be made here as well.
const std::string kNoMatch = "the edit doesn't match this frame (pick the edit of this picture)";
const std::string kTooLittle = "too little of the edit overlaps the frame";

using Curves = std::array<std::array<float, 33>, 3>;

// Each knot i/32 is exact in a float, so a fitted curve set can be compared with this one by ==
// when the identity fallback is expected.
Curves identityCurves() {
  Curves c{};
  for (auto& ch : c) {
    for (size_t i = 0; i < 33; ++i) ch[i] = static_cast<float>(i) / 32;
  }
  return c;
}

// Sets just the two members that applying a style depends on here; the rest keep whatever Style
// gives them by default.
Style styleOf(const Curves& c, double strength) {
  Style s;
  s.Curves = c;
  s.Strength = strength;
  return s;
}

// A linear-light render with a smooth background and many flat rectangles of
// random display-encoded colours, so every tone range holds data and the
// picture has unambiguous edges.
RGBPtr makeRender(int W, int H, uint32_t seed, int soft = 3) {
  // Within one build the same seed yields the same picture. Tests that need a fresh but equal
  // input for a second run rely on this and call makeRender again. Adding or reordering draws
  // below changes the picture behind each seed.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  auto pic = NewRGB(W, H);
  std::vector<float> enc(static_cast<size_t>(W) * H * 3);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      const double fx = static_cast<double>(x) / W, fy = static_cast<double>(y) / H;
      float* e = enc.data() + (static_cast<size_t>(y) * W + x) * 3;
      // The background is set in display-encoded terms: red climbs from 0.05 towards 0.95 across,
      // green does the same downwards, and blue swings between 0.1 and 0.9 along a diagonal wave.
      // No background channel reaches 0 or 1.
      e[0] = static_cast<float>(0.05 + 0.9 * fx);
      e[1] = static_cast<float>(0.05 + 0.9 * fy);
      e[2] = static_cast<float>(0.5 + 0.4 * std::sin(6 * fx + 4 * fy));
    }
  }
  const int n = 160;
  for (int r = 0; r < n; ++r) {
    // Sides run from 4 pixels to about 4 plus an eighth of the picture: at W = 1200 the width is 4
    // to 153. The corner is drawn from what is left, W - w, which keeps the rectangle inside. This
    // needs W and H of at least 4, because nothing clips the fill loops below.
    const int w = 4 + static_cast<int>(u(rng) * W / 8), h = 4 + static_cast<int>(u(rng) * H / 8);
    const int x0 = static_cast<int>(u(rng) * (W - w)), y0 = static_cast<int>(u(rng) * (H - h));
    // Later rectangles paint over earlier ones. Initialisers in braces are evaluated left to
    // right, so the three draws go to red, green and blue in that order.
    const float c[3] = {static_cast<float>(0.01 + 0.98 * u(rng)), static_cast<float>(0.01 + 0.98 * u(rng)),
                        static_cast<float>(0.01 + 0.98 * u(rng))};
    for (int y = y0; y < y0 + h; ++y) {
      for (int x = x0; x < x0 + w; ++x) {
        float* e = enc.data() + (static_cast<size_t>(y) * W + x) * 3;
        for (int k = 0; k < 3; ++k) e[k] = c[k];
      }
    }
  }
  // Soft edges, as a photograph has: learning compares box means of both
  // sides, which differ most across hard steps.
  auto e = NewRGB(W, H);
  e->Pix.assign(enc.begin(), enc.end());
  e = blurRGB(e, soft);
  // The blur ran on encoded values; the conversion to linear light comes last because LearnStyle
  // and ApplyStyle both take linear pictures.
  for (size_t i = 0; i < enc.size(); ++i) pic->Pix[i] = static_cast<float>(imgproc::SRGBToLinear(e->Pix[i]));
  return pic;
}

// The display-encoded copy of a linear picture.
RGBPtr encoded(const RGB& pic) {
  auto out = NewRGB(pic.W, pic.H);
  for (size_t i = 0; i < pic.Pix.size(); ++i) {
    // Clamping before the curve keeps the result in [0, 1], the range an edit is defined on: a
    // linear 1.5 encodes to 1 and -0.2 to 0.
    out->Pix[i] =
        static_cast<float>(imgproc::LinearToSRGB(std::clamp(static_cast<double>(pic.Pix[i]), 0.0, 1.0)));
  }
  return out;
}

// Column x is read from column W - 1 - x, so in a picture 600 wide column 0 comes from column 599.
// The three channels of a pixel keep their order, and mirroring twice gives the original back.
RGBPtr mirrored(const RGB& pic) {
  auto out = NewRGB(pic.W, pic.H);
  for (int y = 0; y < pic.H; ++y) {
    for (int x = 0; x < pic.W; ++x) {
      for (int c = 0; c < 3; ++c) {
        out->Pix[(static_cast<size_t>(y) * pic.W + x) * 3 + c] =
            pic.Pix[(static_cast<size_t>(y) * pic.W + (pic.W - 1 - x)) * 3 + c];
      }
    }
  }
  return out;
}

// The rectangle must lie wholly inside pic, as nothing is checked. One memcpy per row is enough
// because the samples are packed row by row with three floats to a pixel.
RGBPtr cropped(const RGB& pic, int x0, int y0, int w, int h) {
  auto out = NewRGB(w, h);
  for (int y = 0; y < h; ++y) {
    std::memcpy(out->Pix.data() + static_cast<size_t>(y) * w * 3,
                pic.Pix.data() + (static_cast<size_t>(y + y0) * pic.W + x0) * 3, sizeof(float) * w * 3);
  }
  return out;
}

// Either side may be 0, which gives a picture with no samples; the edge map test uses that.
RGBPtr uniform(int w, int h, float v) {
  auto out = NewRGB(w, h);
  std::fill(out->Pix.begin(), out->Pix.end(), v);
  return out;
}

// The learned style is dropped, since the callers compare the message alone.
std::string learnError(const RGBPtr& ours, const RGBPtr& edit) {
  return testutil::errorText([&] { LearnStyle(ours, edit); });
}

// ---- Python oracles ----

void writeFloats(const std::string& path, std::span<const float> v) {
  // The file is the bare float32 samples in the machine's byte order, with no header. Each Python
  // script therefore has to repeat the shape in its reshape call.
  testutil::writeFile(path, std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float)));
}

// The count follows from the file length, so callers check it against the size they expect before
// indexing. Copying the bytes avoids reading floats through a char pointer.
std::vector<float> readFloats(const std::string& path) {
  const std::string b = testutil::readFile(path);
  std::vector<float> v(b.size() / sizeof(float));
  std::memcpy(v.data(), b.data(), v.size() * sizeof(float));
  return v;
}

// Tries the import with the same interpreter that later runs the scripts, so a module installed
// for another Python does not count. The list is pasted between single quotes in a shell command
// and must not contain one.
bool havePython(const std::string& modules) {
  return testutil::run("/usr/bin/python3 -c 'import " + modules + "' >/dev/null 2>&1") == 0;
}

// ---- table and ApplyStyle ----

TEST(Style, TableMixesWithTheIdentityByStrength) {
  Curves c{};
  for (size_t k = 0; k < 3; ++k) {
    // The exponents are 0.5, 1 and 1.5 for red, green and blue. With a different curve in each
    // channel, a table that mixed up the channel order would fail.
    for (size_t i = 0; i < 33; ++i) c[k][i] = std::pow(static_cast<float>(i) / 32, 0.5f + 0.5f * k);
  }
  EXPECT_FALSE(table(nullptr));
  // A NaN strength is not above 0 and so gives no table, just like zero and a tiny negative value.
  for (double s : {0.0, -1.0, -1e-9, std::nan("")}) {
    const Style st = styleOf(c, s);
    EXPECT_FALSE(table(&st)) << s;
  }
  const Style one = styleOf(c, 1), two = styleOf(c, 2), half = styleOf(c, 0.5);
  const auto t1 = table(&one), t2 = table(&two), th = table(&half);
  ASSERT_TRUE(t1 && t2 && th);
  // Strength is capped at 1, so 2 has to give the very same floats as 1 and not push past the
  // learned curve.
  EXPECT_EQ(*t1, *t2);
  for (size_t k = 0; k < 3; ++k) {
    for (size_t i = 0; i < 33; ++i) {
      const float x = static_cast<float>(i) / 32;
      EXPECT_FLOAT_EQ((*t1)[k * 33 + i], c[k][i]);
      // Half strength is the mean of identity and curve. Red knot 8 has x = 0.25 and a curve value
      // of 0.5, so the table holds 0.375.
      EXPECT_NEAR((*th)[k * 33 + i], (x + c[k][i]) / 2, 1e-7);
    }
  }
}

TEST(Style, RadiusFollowsTheLongEdge) {
  // The cases sit on the rounding edges: 1499 gives 1, while 1500 gives 2 and 2500 gives 3, as
  // halves round away from zero (rounding to even would make 2500 a 2). The 0x0 case checks the
  // minimum of 1.
  struct {
    int w, h, want;
  } cases[] = {{4000, 10, 4}, {10, 4000, 4}, {1200, 800, 1}, {1500, 1000, 2}, {1499, 10, 1},
               {2500, 10, 3}, {10, 10, 1},   {0, 0, 1},      {6000, 4000, 6}};
  for (const auto& c : cases) EXPECT_EQ(styleRadius(c.w, c.h), c.want) << c.w << "x" << c.h;
}

TEST(Style, ApplyLeavesThePictureAloneWithoutATable) {
  EXPECT_EQ(ApplyStyle(nullptr, nullptr), nullptr);
  Curves c = identityCurves();
  // One knot is moved off the identity so that a style applied by mistake would alter the picture.
  c[0][16] = 0.9f;
  const Style on = styleOf(c, 1);
  EXPECT_EQ(ApplyStyle(nullptr, &on), nullptr);
  auto pic = makeRender(64, 48, 1);
  // A copy is needed because ApplyStyle writes into the picture it is given; comparing pointers
  // alone would not show a changed sample.
  const auto before = pic->Pix;
  for (double s : {0.0, -0.5}) {
    const Style off = styleOf(c, s);
    EXPECT_EQ(ApplyStyle(pic, &off), pic);
    EXPECT_EQ(pic->Pix, before);
  }
  EXPECT_EQ(ApplyStyle(pic, nullptr), pic);
  EXPECT_EQ(pic->Pix, before);
}

// With a straight-line curve the blurred base cancels out: the detail is
// carried with the line's slope, so every sample gets exactly the curve of
// its own encoded value, edges and noise included.
TEST(Style, ApplyCarriesDetailWithTheCurvesSlope) {
  Curves c{};
  // Offset plus slope reaches 0.7, 1.0 and 0.85 at white, so no expected value leaves [0, 1].
  // Clamping of the output would otherwise break the straight-line relation this test rests on.
  const float off[3] = {0.2f, 0.0f, 0.1f}, slope[3] = {0.5f, 1.0f, 0.75f};
  for (size_t k = 0; k < 3; ++k) {
    for (size_t i = 0; i < 33; ++i) c[k][i] = off[k] + slope[k] * static_cast<float>(i) / 32;
  }
  const Style st = styleOf(c, 1);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(0, 1);
  auto pic = NewRGB(1500, 40);  // radius 2
  // The product of two draws stays in [0, 1] but leans towards dark values, where the sRGB curve
  // is steepest. Neighbouring samples are independent, so the detail term is large nearly
  // everywhere.
  for (auto& v : pic->Pix) v = u(rng) * u(rng);
  const auto in = pic->Pix;
  const auto out = ApplyStyle(pic, &st);
  ASSERT_EQ(out, pic);
  double worst = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const size_t k = i % 3;
    const double want = off[k] + slope[k] * imgproc::LinearToSRGB(in[i]);
    worst = std::max(worst, std::abs(imgproc::LinearToSRGB(out->Pix[i]) - want));
  }
  // The allowance covers the interpolated float encoding table that ApplyStyle uses, against the
  // exact sRGB curve used for the expected value.
  EXPECT_LT(worst, 5e-5);
}

TEST(Style, ApplyOnAFlatAreaIsThePlainCurve) {
  Curves c{};
  for (size_t k = 0; k < 3; ++k) {
    for (size_t i = 0; i < 33; ++i) c[k][i] = std::pow(static_cast<float>(i) / 32, 1.0f + k);
  }
  // Encoded 0.5 sits on knot 16: red 0.5, green 0.25, blue 0.125.
  auto pic = uniform(1200, 30, static_cast<float>(imgproc::SRGBToLinear(0.5)));
  const Style st = styleOf(c, 1);
  ApplyStyle(pic, &st);
  // In a flat picture the blurred base equals the encoded sample, so the detail term vanishes and
  // the curve value is left. Rounding may put the base just below knot 16; interpolating from knot
  // 15 then gives almost the same number, hence a tolerance and not equality.
  const double want[3] = {0.5, 0.25, 0.125};
  for (size_t i = 0; i < pic->Pix.size(); ++i) {
    ASSERT_NEAR(imgproc::LinearToSRGB(pic->Pix[i]), want[i % 3], 2e-5) << i;
  }
  // Half strength: halfway to the identity.
  auto half = uniform(40, 30, static_cast<float>(imgproc::SRGBToLinear(0.5)));
  const Style hs = styleOf(c, 0.5);
  ApplyStyle(half, &hs);
  // Sample 1 is green of the first pixel: identity 0.5 and curve 0.25 mix to 0.375 at half
  // strength.
  EXPECT_NEAR(imgproc::LinearToSRGB(half->Pix[1]), 0.375, 2e-5);
}

TEST(Style, ApplyIdentityKeepsThePicture) {
  auto pic = makeRender(300, 200, 3);
  for (size_t i = 0; i < pic->Pix.size(); i += 97) pic->Pix[i] = 1.5f;  // above white clamps to 1
  const auto in = pic->Pix;
  const Style st = styleOf(identityCurves(), 1);
  ApplyStyle(pic, &st);
  for (size_t i = 0; i < in.size(); ++i) {
    // The expected side is cut at 1 as well, because the encoding step holds samples above white
    // at 1 and the identity curve cannot bring the excess back.
    ASSERT_NEAR(imgproc::LinearToSRGB(pic->Pix[i]), imgproc::LinearToSRGB(std::min(in[i], 1.0f)), 5e-5) << i;
  }
}

// ApplyStyle fuses its passes and recomputes the encoding instead of
// keeping it; sample for sample it must still be the three steps one after
// the other: encode through the table, blurRGB, the curve with the detail,
// then the double sRGB curve. Sizes with a short last band of columns and
// rows, samples below 0 and above 1 included.
TEST(Style, ApplyIsTheCurveOnTheBlurredEncodingToTheBit) {
  Curves cv{};
  for (size_t k = 0; k < 3; ++k) {
    for (size_t i = 0; i < 33; ++i) cv[k][i] = std::pow(static_cast<float>(i) / 32, 0.7f + 0.3f * k);
  }
  const Style st = styleOf(cv, 0.9);
  const auto T = table(&st);
  ASSERT_TRUE(T);
  const auto& lut = srgbEncLUT();
  // The first size has blur radius 2 (1503/1000 rounds up) and the second the minimum of 1, so
  // both a wider and the narrowest base are compared.
  for (const auto& [w, h] : {std::pair{1503, 37}, std::pair{7, 5}}) {
    auto pic = makeRender(w, h, 11);
    // 53 is not a multiple of 3, so the out-of-range samples fall on all channels in the larger
    // picture. Odd indices go below 0 and even ones above 1; the 7x5 picture gets one of each, at
    // samples 53 and 0.
    for (size_t i = 0; i < pic->Pix.size(); i += 53) pic->Pix[i] = i % 2 != 0 ? -0.25f : 1.75f;
    auto enc = NewRGB(w, h);
    for (size_t i = 0; i < enc->Pix.size(); ++i) {
      const float v = pic->Pix[i];
      // Leaves the sample at 0, which relies on NewRGB handing out a zeroed picture.
      if (v <= 0) continue;
      if (v >= 1) {
        enc->Pix[i] = 1;
        continue;
      }
      // Linear interpolation in the encoding table over 4096 steps: v = 0.3 gives a = 1228.8, so k
      // = 1228, f is about 0.8, and the result is 0.2 of entry 1228 plus 0.8 of entry 1229. The
      // cap at 4095 keeps k + 1 on the table's last entry, 4096.
      const float a = v * 4096;
      const int k = std::min(static_cast<int>(a), 4095);
      const float f = a - static_cast<float>(k);
      enc->Pix[i] = (1 - f) * lut[static_cast<size_t>(k)] + f * lut[static_cast<size_t>(k) + 1];
    }
    const auto base = blurRGB(enc, styleRadius(w, h));
    imgproc::Samples want(pic->Pix.size());
    for (size_t i = 0; i < want.size(); ++i) {
      const size_t c = i % 3;
      // The base is a float running sum that can drift slightly past the ends, so it is clamped
      // before it picks a knot.
      const float b = std::clamp(base->Pix[i], 0.0f, 1.0f);
      const float g = 32 * b;
      // A base of exactly 1 gives g = 32; capping k at 31 makes the fraction 1, which lands on the
      // last knot without reading past it.
      const int k = std::clamp(static_cast<int>(g), 0, 31);
      const float lo = (*T)[c * 33 + static_cast<size_t>(k)];
      const float step = (*T)[c * 33 + static_cast<size_t>(k) + 1] - lo;
      // Curve value at the base plus the detail times the local slope. One knot spans 1/32, so the
      // slope is 32 * step: a step of 0.04 means 1.28, and a sample 0.1 above its base is lifted
      // by 0.128. Regrouping these float operations can change the last bit and fail the exact
      // comparison below.
      const float out = lo + (g - static_cast<float>(k)) * step + 32 * step * (enc->Pix[i] - b);
      want[i] = static_cast<float>(imgproc::SRGBToLinear(std::clamp(out, 0.0f, 1.0f)));
    }
    ApplyStyle(pic, &st);
    EXPECT_EQ(pic->Pix, want) << w << "x" << h;
  }
}

TEST(Style, ApplyIsTheSameOnAnyNumberOfProcessors) {
  Curves c{};
  for (size_t k = 0; k < 3; ++k) {
    for (size_t i = 0; i < 33; ++i) c[k][i] = std::pow(static_cast<float>(i) / 32, 0.6f + 0.4f * k);
  }
  const Style st = styleOf(c, 0.8);
  imgproc::Samples results[2];
  int counts[2] = {1, 4};
  for (int j = 0; j < 2; ++j) {
    // The picture is made inside the loop because ApplyStyle overwrites its argument, so each run
    // needs its own input. The blur in makeRender then runs under the pinned count too, which
    // makes the comparison cover it as well.
    base::ScopedProcessorCount pin(counts[j]);
    auto pic = makeRender(2100, 150, 5);
    ApplyStyle(pic, &st);
    results[j] = pic->Pix;
  }
  EXPECT_EQ(results[0], results[1]);
}

// ---- Lab ----

TEST(Style, LabOfSRGBKnownColours) {
  struct {
    double r, g, b, L, A, B;
  } cases[] = {
      {0, 0, 0, 0, 0, 0},
      {1, 1, 1, 100, 0, 0},
      {1, 0, 0, 53.24, 80.09, 67.20},
      {0, 1, 0, 87.73, -86.18, 83.18},
      {0, 0, 1, 32.30, 79.19, -107.86},
      {0.5, 0.5, 0.5, 53.39, 0, 0},
  };
  // The reference numbers are rounded to two decimals, so the tolerances absorb that rounding.
  // Greys must have a and b near 0, which checks that the white point fits the matrix.
  for (const auto& c : cases) {
    const auto lab = labOfSRGB(c.r, c.g, c.b);
    EXPECT_NEAR(lab[0], c.L, 0.02) << c.r << "," << c.g << "," << c.b;
    EXPECT_NEAR(lab[1], c.A, 0.05) << c.r << "," << c.g << "," << c.b;
    EXPECT_NEAR(lab[2], c.B, 0.05) << c.r << "," << c.g << "," << c.b;
  }
  // Black has to come out as exact zeros, not merely close to them.
  EXPECT_EQ(labOfSRGB(0, 0, 0), (std::array<double, 3>{0, 0, 0}));
}

TEST(Style, LabOfSRGBAgreesWithScikitImage) {
  if (!havePython("numpy, skimage")) GTEST_SKIP() << "numpy/scikit-image not available";
  testutil::TempDir dir;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(0, 1);
  std::vector<float> rgb(3 * 2000);
  for (auto& v : rgb) v = u(rng);
  writeFloats(dir / "rgb.f32", rgb);
  // The script widens the floats to double before converting, so the reference itself adds little
  // rounding. The shape is one row of 2000 pixels, and D65 is the white that labOfSRGB uses.
  const std::string py =
      "import sys, numpy as np\n"
      "from skimage.color import rgb2lab\n"
      "a = np.fromfile(sys.argv[1], dtype=np.float32).astype(np.float64).reshape(1, -1, 3)\n"
      "rgb2lab(a, illuminant='D65').astype(np.float32).tofile(sys.argv[2])\n";
  testutil::writeFile(dir / "lab.py", py);
  // The / binds tighter than +, so each path is joined before the command text is put together. A
  // failed script stops the test here, before its missing output would be read.
  ASSERT_EQ(
      testutil::run("/usr/bin/python3 " + dir / "lab.py" + " " + dir / "rgb.f32" + " " + dir / "lab.f32"), 0);
  const auto want = readFloats(dir / "lab.f32");
  ASSERT_EQ(want.size(), rgb.size());
  double worst = 0;
  for (size_t i = 0; i < rgb.size(); i += 3) {
    const auto lab = labOfSRGB(rgb[i], rgb[i + 1], rgb[i + 2]);
    for (size_t k = 0; k < 3; ++k) worst = std::max(worst, std::abs(lab[k] - want[i + k]));
  }
  // scikit-image uses more digits of the sRGB matrix; the rest is the same.
  EXPECT_LT(worst, 0.05);
}

// ---- sampling, blurring, edges, correlation ----

TEST(Style, SampleRGBIsBilinearBetweenPixelCentres) {
  auto pic = NewRGB(3, 2);
  for (size_t i = 0; i < pic->Pix.size(); ++i) pic->Pix[i] = static_cast<float>(i);
  // Red of pixel (x, y) is 9y + 3x.
  struct {
    double x, y;
    float red;
  } cases[] = {
      {0.5, 0.5, 0},     {1.5, 0.5, 3}, {2.5, 1.5, 15}, {1.0, 0.5, 1.5}, {0.5, 1.0, 4.5}, {1.0, 1.0, 6},
      {1.25, 0.75, 4.5}, {0, 0, 0},     {-5, -5, 0},    {3.0, 2.0, 15},  {9, 0.5, 6},     {0.5, 9, 9},
  };
  // Worked case (1.25, 0.75): it lies 0.75 of the way from column centre 0.5 to 1.5 and 0.25 of
  // the way between the rows, so red is 0.75 * 3 + 0.25 * 9 = 4.5. Points outside clamp to the
  // border: (9, 0.5) reads column 2 of row 0, which is 6.
  for (const auto& c : cases) {
    const auto v = sampleRGB(*pic, c.x, c.y);
    EXPECT_NEAR(v[0], c.red, 1e-6) << c.x << "," << c.y;
    EXPECT_NEAR(v[1], c.red + 1, 1e-6) << c.x << "," << c.y;
    EXPECT_NEAR(v[2], c.red + 2, 1e-6) << c.x << "," << c.y;
  }
}

TEST(Style, BlurRGBBelowOneIsTheInput) {
  auto pic = makeRender(20, 10, 2);
  EXPECT_EQ(blurRGB(pic, 0), pic);
  EXPECT_EQ(blurRGB(pic, -3), pic);
  const auto in = pic->Pix;
  auto out = blurRGB(pic, 1);
  // From radius 1 on the result is a new picture and the input stays as it was; below that the two
  // share one object, so a caller that writes into the result would change its input.
  EXPECT_NE(out, pic);
  EXPECT_EQ(pic->Pix, in);
}

// The blur runs its column sums a band of columns at a time, in parallel;
// each column must still see the plain running sum's operations in order:
// rows first, then columns, one float sum per line with the ends
// replicated, so every sample equals this reference to the bit.
TEST(Style, BlurRGBIsTheRunningSumOnAnyNumberOfProcessors) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(0, 1);
  auto pic = NewRGB(29, 17);
  for (auto& v : pic->Pix) v = u(rng);
  // Box mean along one line, with indices beyond the ends read from the end sample. The stride
  // lets the same code walk a row (3) or a column (87). src and dst must be different buffers,
  // because the sum still subtracts samples that lie behind the position already written.
  const auto line = [](const float* src, float* dst, int n, size_t stride, int r) {
    float sum = 0;
    for (int o = -r; o <= r; ++o) sum += src[static_cast<size_t>(std::clamp(o, 0, n - 1)) * stride];
    for (int i = 0; i < n; ++i) {
      dst[static_cast<size_t>(i) * stride] = sum / static_cast<float>(2 * r + 1);
      // The entering sample is added before the leaving one is subtracted. Float sums depend on
      // that order, and so does equality with blurRGB.
      sum += src[static_cast<size_t>(std::clamp(i + r + 1, 0, n - 1)) * stride];
      sum -= src[static_cast<size_t>(std::clamp(i - r, 0, n - 1)) * stride];
    }
  };
  // Radius 20 makes a window of 41 samples, wider than both the 29 columns and the 17 rows, so
  // each window is then partly made of repeated end samples.
  for (int r : {1, 3, 20}) {
    imgproc::Samples tmp(pic->Pix.size()), want(pic->Pix.size());
    for (size_t y = 0; y < 17; ++y) {
      for (size_t c = 0; c < 3; ++c) line(pic->Pix.data() + y * 87 + c, tmp.data() + y * 87 + c, 29, 3, r);
    }
    // A picture row holds 29 * 3 = 87 floats, so each float column is one channel of one pixel
    // column and is blurred on its own.
    for (size_t x = 0; x < 87; ++x) line(tmp.data() + x, want.data() + x, 17, 87, r);
    for (int cpus : {1, 4}) {
      base::ScopedProcessorCount pin(cpus);
      EXPECT_EQ(blurRGB(pic, r)->Pix, want) << "r=" << r << ", " << cpus << " cpus";
    }
  }
}

TEST(Style, BlurRGBAgreesWithScipyUniformFilter) {
  if (!havePython("numpy, scipy.ndimage")) GTEST_SKIP() << "numpy/scipy not available";
  testutil::TempDir dir;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(0, 1);
  auto pic = NewRGB(37, 23);
  for (auto& v : pic->Pix) v = u(rng);
  writeFloats(dir / "in.f32", pic->Pix);
  // Mode nearest repeats the border sample, as blurRGB does, and the size of 1 on the last axis
  // keeps the channels from mixing. The reshape order is rows, columns, channels.
  const std::string py =
      "import sys, numpy as np\n"
      "from scipy.ndimage import uniform_filter\n"
      "a = np.fromfile(sys.argv[1], dtype=np.float32).astype(np.float64).reshape(23, 37, 3)\n"
      "r = int(sys.argv[3])\n"
      "uniform_filter(a, size=(2*r+1, 2*r+1, 1), mode='nearest').astype(np.float32).tofile(sys.argv[2])\n";
  testutil::writeFile(dir / "blur.py", py);
  for (int r : {1, 2, 5, 30}) {
    const std::string out = dir / ("out" + std::to_string(r) + ".f32");
    ASSERT_EQ(testutil::run("/usr/bin/python3 " + dir / "blur.py" + " " + dir / "in.f32" + " " + out + " " +
                            std::to_string(r)),
              0);
    const auto want = readFloats(out);
    const auto got = blurRGB(pic, r);
    ASSERT_EQ(want.size(), got->Pix.size());
    double worst = 0;
    // The tolerance is there because scipy works in double here while blurRGB keeps a running sum
    // in float.
    for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(double(want[i]) - got->Pix[i]));
    EXPECT_LT(worst, 1e-5) << "r=" << r;
  }
}

TEST(Style, EdgesAreCentredLogGradients) {
  auto pic = makeRender(9, 7, 4);
  const auto e = edges(*pic, false);
  ASSERT_EQ(e.size(), 63u);
  // The channels and the offset are added in float and only then widened. The offset of 0.01 keeps
  // the logarithm finite on black pixels.
  auto L = [&](int x, int y) {
    const float* p = pic->Pix.data() + (static_cast<size_t>(y) * 9 + x) * 3;
    return std::log(double(p[0] + p[1] + p[2] + 0.01f));
  };
  double sum = 0;
  for (int y = 1; y < 6; ++y) {
    for (int x = 1; x < 8; ++x) sum += std::hypot(L(x + 1, y) - L(x - 1, y), L(x, y + 1) - L(x, y - 1));
  }
  // The mean is taken over all 63 entries, including the 28 zeros of the border, and not over the
  // 35 inner ones. After the subtraction border entries are therefore -mean, not 0.
  const double mean = sum / 63;
  double total = 0;
  for (int y = 0; y < 7; ++y) {
    for (int x = 0; x < 9; ++x) {
      const bool border = x == 0 || y == 0 || x == 8 || y == 6;
      const double g = border ? 0 : std::hypot(L(x + 1, y) - L(x - 1, y), L(x, y + 1) - L(x, y - 1));
      EXPECT_NEAR(e[static_cast<size_t>(y) * 9 + x], g - mean, 1e-5) << x << "," << y;
      total += e[static_cast<size_t>(y) * 9 + x];
    }
  }
  EXPECT_NEAR(total, 0, 1e-4);
  // Mirroring while mapping equals mapping the mirrored picture.
  EXPECT_EQ(edges(*pic, true), edges(*mirrored(*pic), false));
  // Tiny and empty pictures are all border.
  for (auto [w, h] : {std::pair{0, 0}, {1, 1}, {2, 5}, {5, 2}}) {
    // With a side of 2 or less there is no inner pixel, so the gradients and their mean are 0 and
    // the map is exactly zero.
    const auto t = edges(*uniform(w, h, 0.3f), false);
    EXPECT_EQ(t, std::vector<float>(static_cast<size_t>(w) * h, 0.0f));
  }
}

TEST(Style, NccIsMinusOneWithoutVariance) {
  // A flat window or template has zero variance, so the correlation would be a division by zero;
  // the agreed answer is exactly -1, the lowest possible score.
  const std::vector<float> flat(100, 0.5f);
  std::vector<float> tmpl(25);
  for (size_t i = 0; i < tmpl.size(); ++i) tmpl[i] = (i % 2) ? 1.0f : -1.0f;
  EXPECT_EQ(ncc(flat, 10, tmpl, 5, 5, 2, 3), -1);  // flat window
  std::vector<float> map(100);
  for (size_t i = 0; i < map.size(); ++i) map[i] = static_cast<float>(i % 7);
  EXPECT_EQ(ncc(map, 10, std::vector<float>(25, 0.0f), 5, 5, 2, 3), -1);  // flat template
  // A window correlates perfectly with its own centred copy.
  std::vector<float> win(25);
  double m = 0;
  for (int y = 0; y < 5; ++y) {
    // The window starts at column 2, row 3, the same position that is passed to ncc below. The
    // mean has to be removed from the copy because ncc expects a template that is already centred.
    for (int x = 0; x < 5; ++x) m += map[static_cast<size_t>(y + 3) * 10 + x + 2];
  }
  m /= 25;
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 5; ++x)
      win[static_cast<size_t>(y) * 5 + x] = static_cast<float>(map[(y + 3) * 10 + x + 2] - m);
  }
  EXPECT_NEAR(ncc(map, 10, win, 5, 5, 2, 3), 1, 1e-6);
}

TEST(Style, NccAgreesWithOpenCVMatchTemplate) {
  if (!havePython("numpy, cv2")) GTEST_SKIP() << "numpy/OpenCV not available";
  testutil::TempDir dir;
  auto big = makeRender(80, 60, 9);
  const auto map = edges(*big, false);
  const int w = 23, h = 17;
  auto small = cropped(*big, 31, 22, w, h);
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0, 0.02f);
  // The noise makes the crop an imperfect match, so scores stay below 1. Cutting at 0 matters
  // because edges takes a logarithm, which a sum of -0.01 or less would break.
  for (auto& v : small->Pix) v = std::max(0.0f, v + noise(rng));
  // The map is computed from the crop itself, so its border is zeroed and its mean removed. That
  // gives the zero-mean template ncc needs, with a border that differs from the large map's.
  const auto tmpl = edges(*small, false);
  writeFloats(dir / "map.f32", map);
  writeFloats(dir / "tmpl.f32", tmpl);
  // TM_CCOEFF_NORMED removes the mean of window and template and divides by both norms, which is
  // the same score as ncc for a centred template. It has one entry for each place the template
  // fits: 44 rows of 58.
  const std::string py =
      "import sys, numpy as np, cv2\n"
      "m = np.fromfile(sys.argv[1], dtype=np.float32).reshape(60, 80)\n"
      "t = np.fromfile(sys.argv[2], dtype=np.float32).reshape(17, 23)\n"
      "cv2.matchTemplate(m, t, cv2.TM_CCOEFF_NORMED).astype(np.float32).tofile(sys.argv[3])\n";
  testutil::writeFile(dir / "ncc.py", py);
  ASSERT_EQ(testutil::run("/usr/bin/python3 " + dir / "ncc.py" + " " + dir / "map.f32" + " " +
                          dir / "tmpl.f32" + " " + dir / "out.f32"),
            0);
  const auto want = readFloats(dir / "out.f32");
  const int nx = 80 - w + 1, ny = 60 - h + 1;
  ASSERT_EQ(want.size(), static_cast<size_t>(nx * ny));
  double worst = 0, best = -2, bestCV = -2;
  int at = -1, atCV = -1;
  for (int y = 0; y < ny; ++y) {
    for (int x = 0; x < nx; ++x) {
      const double c = ncc(map, 80, tmpl, w, h, x, y);
      const double cv = want[static_cast<size_t>(y) * nx + x];
      worst = std::max(worst, std::abs(c - cv));
      // Strictly greater keeps the first of equal scores on both sides, so the two positions stay
      // comparable.
      if (c > best) best = c, at = y * nx + x;
      if (cv > bestCV) bestCV = cv, atCV = y * nx + x;
    }
  }
  EXPECT_LT(worst, 1e-6);
  EXPECT_EQ(at, atCV);
  // Agreement with OpenCV is not enough: the peak must also be where the crop was cut, column 31
  // of row 22.
  EXPECT_EQ(at, 22 * nx + 31);
}

// ---- curves ----

TEST(Style, InterpExtrapClampsTheEndSlopes) {
  struct {
    std::vector<double> xs, ys;
    double x, want;
  } cases[] = {
      {{0.25, 0.5, 0.75}, {0.2, 0.4, 0.9}, 0, 0},       // left: slope 0.8
      {{0.25, 0.5, 0.75}, {0.2, 0.4, 0.9}, 0.25, 0.2},  // on the first knot
      {{0.25, 0.5, 0.75}, {0.2, 0.4, 0.9}, 0.5, 0.4},   // on an inner knot
      {{0.25, 0.5, 0.75}, {0.2, 0.4, 0.9}, 0.6, 0.6},   // between
      {{0.25, 0.5, 0.75}, {0.2, 0.4, 0.9}, 1, 1.4},     // right: slope 2
      {{0, 0.1, 0.2}, {0, 0.1, 1.0}, 0.3, 1.3},         // right slope 9 clamped to 3
      {{0.4, 0.5}, {0.0, 0.9}, 0.3, -0.3},              // left slope 9 clamped to 3
      {{0.4, 0.6}, {0.5, 0.4}, 0.0, 0.5},               // falling ends clamped to 0
      {{0.4, 0.6}, {0.5, 0.4}, 1.0, 0.4},
  };
  // Traced: the last segment from (0.1, 0.1) to (0.2, 1.0) has slope 9, held at 3, so x = 0.3
  // gives 1.0 + 3 * 0.1 = 1.3. The result itself is not limited, as the expected 1.4 and -0.3
  // show; bringing values into [0, 1] is left to fitCurves.
  for (const auto& c : cases) EXPECT_NEAR(interpExtrap(c.xs, c.ys, c.x), c.want, 1e-12) << c.x;
}

// Builds input for fitCurves with the same value in all three channels, so the channels get equal
// curves. The three lists are filled together and must keep equal lengths.
struct Samples {
  std::vector<std::array<float, 3>> ours, edit;
  std::vector<bool> mask;
  void add(float o, float e, bool m = true) {
    ours.push_back({o, o, o});
    edit.push_back({e, e, e});
    mask.push_back(m);
  }
};

TEST(Style, FitCurvesNeedsThirtyValuesInABin) {
  // Bin 8 (0.25..0.28) and bin 24 (0.75..0.78); n values each.
  struct {
    // A bin of 29 is ignored, which leaves a single knot. One knot gives no slope to continue, so
    // the whole channel falls back to the identity, however many values that one bin holds.
    int n8, n24;
    bool identity;
  } cases[] = {{30, 30, false}, {30, 29, true}, {29, 30, true}, {0, 0, true}, {1000, 0, true}};
  for (const auto& c : cases) {
    Samples s;
    for (int i = 0; i < c.n8; ++i) s.add(0.26f, 0.6f);
    for (int i = 0; i < c.n24; ++i) s.add(0.76f, 0.9f);
    const auto curves = fitCurves(s.ours, s.edit, s.mask);
    EXPECT_EQ(curves == identityCurves(), c.identity) << c.n8 << "/" << c.n24;
  }
}

TEST(Style, FitCurvesTakesTheUpperMedianAndSmooths) {
  Samples s;
  // Both groups fall into bin 8 (0.26 * 32 = 8.32 and 0.27 * 32 = 8.64). Of the 30 sorted values
  // the upper median is the sixteenth, 0.6, where the lower median would be 0.2.
  for (int i = 0; i < 15; ++i) s.add(0.26f, 0.2f);
  for (int i = 0; i < 15; ++i) s.add(0.27f, 0.6f);
  for (int i = 0; i < 40; ++i) s.add(0.76f, 0.9f);
  // Were the mask ignored, these would add a knot of value 0 at bin 16 and bend the line between
  // the two real knots.
  for (int i = 0; i < 500; ++i) s.add(0.5f, 0.0f, false);  // masked out
  const auto c = fitCurves(s.ours, s.edit, s.mask);
  // Knots (8.5/32, 0.6) and (24.5/32, 0.9); 1-2-1 smoothing with clamped
  // ends gives 0.675 and 0.825, a slope of 0.3 between them.
  const double x0 = 8.5 / 32, x1 = 24.5 / 32;
  for (size_t i = 0; i < 33; ++i) {
    const double x = i / 32.0;
    // A clamped end counts its own value for the neighbour it lacks: (3 * 0.6 + 0.9) / 4 = 0.675
    // and (0.6 + 3 * 0.9) / 4 = 0.825. The knots are half a unit apart, so the slope is 0.15 / 0.5
    // = 0.3 and it also continues past both ends.
    const double want = 0.675 + 0.3 * (x - x0);
    EXPECT_NEAR(c[0][i], std::clamp(want, 0.0, 1.0), 1e-6) << i;
  }
  EXPECT_NEAR(c[1][16], 0.675 + 0.15 * (0.5 - x0) / (x1 - x0), 1e-6);
}

TEST(Style, FitCurvesRecoversAKnownCurve) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(0, 1);
  std::vector<std::array<float, 3>> ours, edit;
  const double p[3] = {0.7, 1.0, 1.4};
  // 40000 even draws put about 1250 in each of the 32 bins, far above the minimum of 30, so the
  // medians are steady.
  for (int i = 0; i < 40000; ++i) {
    std::array<float, 3> o{u(rng), u(rng), u(rng)}, e{};
    for (size_t k = 0; k < 3; ++k) e[k] = static_cast<float>(std::pow(o[k], p[k]));
    ours.push_back(o);
    edit.push_back(e);
  }
  const auto c = fitCurves(ours, edit, std::vector<bool>(ours.size(), true));
  for (size_t k = 0; k < 3; ++k) {
    // Knots 0 and 32 are left out because they lie beyond the outermost bin centres, 0.5/32 and
    // 31.5/32. They are extrapolated along a straight line and follow a power curve less closely.
    for (size_t i = 1; i < 32; ++i) EXPECT_NEAR(c[k][i], std::pow(i / 32.0, p[k]), 0.01) << k << " " << i;
  }
}

TEST(Style, FitCurvesAreMonotoneAndInRangeOnAnyData) {
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> u(-0.5f, 1.5f);
  const float oddValues[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(), 1e30f, -1e30f};
  for (int round = 0; round < 20; ++round) {
    std::vector<std::array<float, 3>> ours, edit;
    for (int i = 0; i < 3000; ++i) {
      ours.push_back({u(rng), u(rng), u(rng)});
      edit.push_back({u(rng), u(rng), u(rng)});
      // Odd rounds put 60 damaged values on our side. The channel cycles by 3 and the value by 5,
      // so each of the 15 pairings occurs. Such values must not be turned into a bin index
      // unchecked.
      if (round % 2 == 1 && i % 50 == 0) ours.back()[i % 3] = oddValues[(i / 50) % 5];
    }
    const std::vector<bool> mask(ours.size(), true);
    const auto c = fitCurves(ours, edit, mask);
    for (const auto& ch : c) {
      for (size_t i = 0; i < 33; ++i) {
        // A NaN knot fails here too, since comparisons with NaN are false.
        ASSERT_TRUE(ch[i] >= 0 && ch[i] <= 1) << ch[i];
        if (i > 0) {
          ASSERT_GE(ch[i], ch[i - 1]);
        }
      }
    }
    // The error must be finite in the even rounds, where the inputs are merely out of range. In
    // odd rounds NaN or infinite samples may reach the mean, so it is not judged.
    EXPECT_TRUE(std::isfinite(meanDE(ours, edit, mask, &c)) || round % 2 == 1);
  }
}

TEST(Style, MeanDEAveragesEuclideanLabDistances) {
  const std::vector<std::array<float, 3>> a = {{0.5f, 0.5f, 0.5f}, {1, 0, 0}, {0.2f, 0.3f, 0.4f}};
  const std::vector<std::array<float, 3>> b = {{0.5f, 0.5f, 0.5f}, {1, 1, 1}, {0.2f, 0.3f, 0.4f}};
  auto dist = [](std::array<float, 3> p, std::array<float, 3> q) {
    const auto l1 = labOfSRGB(p[0], p[1], p[2]), l2 = labOfSRGB(q[0], q[1], q[2]);
    return std::sqrt(std::pow(l1[0] - l2[0], 2) + std::pow(l1[1] - l2[1], 2) + std::pow(l1[2] - l2[2], 2));
  };
  const double d1 = dist(a[1], b[1]);
  // Two of the three pairs are equal, so the mean is a third of the one real distance.
  EXPECT_NEAR(meanDE(a, b, {true, true, true}, nullptr), d1 / 3, 1e-9);
  EXPECT_NEAR(meanDE(a, b, {false, true, false}, nullptr), d1, 1e-9);  // one sample: divided by 1
  EXPECT_EQ(meanDE(a, b, {false, false, false}, nullptr), 0);
  EXPECT_EQ(meanDE(a, a, {true, true, true}, nullptr), 0);
  // Curves act on our side: a curve to constant white turns (1,0,0) into
  // (1,1,1).
  Curves white{};
  for (auto& ch : white) ch.fill(1.0f);
  EXPECT_NEAR(meanDE(a, b, {false, true, false}, &white), 0, 1e-9);
  const Curves id = identityCurves();
  // The looser tolerance allows for the float interpolation that the colours go through when
  // curves are given.
  EXPECT_NEAR(meanDE(a, b, {true, true, true}, &id), d1 / 3, 1e-5);
}

// ---- learning ----

// n samples on an identity relation, every fourth on the left.
styleSamples manySamples(size_t n) {
  styleSamples s;
  for (size_t i = 0; i < n; ++i) {
    // The value repeats after 1000 samples, so 2000 samples run twice through all tones from 0 to
    // 0.999.
    const float v = static_cast<float>(i % 1000) / 1000;
    s.Ours.push_back({v, v, v});
    // Red is darkened by squaring, green is kept and blue is lifted by the square root. The error
    // before fitting is thus large, while curves per channel can explain the edit almost fully.
    s.Edit.push_back({v * v, v, std::sqrt(v)});
    // Even indices form the left half. At 2000 samples each half then has 30 or 32 values in a
    // bin, just enough for fitCurves to use every bin on either side of the held-out check.
    s.Left.push_back(i % 2 == 0);
  }
  return s;
}

TEST(Style, FitStyleNeedsTwoThousandSamples) {
  alignment a;
  a.Flipped = true;
  a.Cover = 0.4;
  a.Match = 0.8;
  EXPECT_EQ(testutil::errorText([&] { fitStyle(manySamples(1999), a); }), kTooLittle);
  EXPECT_EQ(testutil::errorText([&] { fitStyle(manySamples(0), a); }), kTooLittle);
  // Exactly 2000 samples are accepted, one more than the refused case above. Flipped, Cover and
  // Match come straight from the alignment, so the made-up values must reappear in Fit unchanged.
  const Style st = fitStyle(manySamples(2000), a);
  EXPECT_EQ(st.ID, "");
  EXPECT_EQ(st.Name, "");
  EXPECT_EQ(st.Strength, 1);
  ASSERT_TRUE(st.Fit);
  EXPECT_TRUE(st.Fit->Flipped);
  EXPECT_EQ(st.Fit->Cover, 0.4);
  EXPECT_EQ(st.Fit->Match, 0.8);
  EXPECT_GT(st.Fit->Before, 5);
  EXPECT_LT(st.Fit->After, 1);
  EXPECT_LT(st.Fit->HeldOut, 1);
  for (size_t i = 2; i < 31; ++i) EXPECT_NEAR(st.Curves[0][i], std::pow(i / 32.0, 2), 0.01) << i;
}

TEST(Style, LearnsItsOwnEncodedRenderAsTheIdentity) {
  auto ours = makeRender(1200, 800, 21, 10);
  auto edit = encoded(*ours);
  const Style st = LearnStyle(ours, edit);
  ASSERT_TRUE(st.Fit);
  EXPECT_FALSE(st.Fit->Flipped);
  EXPECT_NEAR(st.Fit->Cover, 1, 0.02);
  EXPECT_GT(st.Fit->Match, 0.8);
  // What is left is the different box means of the two sides across edges.
  EXPECT_LT(st.Fit->After, 0.6);
  EXPECT_LT(st.Fit->HeldOut, 0.8);
  for (size_t k = 0; k < 3; ++k) {
    for (size_t i = 2; i < 31; ++i) EXPECT_NEAR(st.Curves[k][i], i / 32.0, 0.02) << k << " " << i;
  }
  // An edit that fits in 600 pixels is sampled at its own size.
  auto small = encoded(*ours->Resize(600, 400));
  const Style s2 = LearnStyle(ours, small);
  EXPECT_NEAR(s2.Fit->Cover, 1, 0.02);
  EXPECT_LT(s2.Fit->After, 0.6);
}

TEST(Style, LearnsAMirroredCrop) {
  auto ours = makeRender(1200, 800, 22, 10);
  // 600x400 out of 1200x800 is a quarter of the area, hence the expected cover of 0.25. The same
  // crop is learned plain and mirrored, so the flag should be the main difference.
  auto crop = cropped(*encoded(*ours), 300, 200, 600, 400);
  const Style plain = LearnStyle(ours, crop);
  EXPECT_FALSE(plain.Fit->Flipped);
  EXPECT_NEAR(plain.Fit->Cover, 0.25, 0.02);
  const Style st = LearnStyle(ours, mirrored(*crop));
  ASSERT_TRUE(st.Fit);
  EXPECT_TRUE(st.Fit->Flipped);
  EXPECT_NEAR(st.Fit->Cover, 0.25, 0.02);
  EXPECT_LT(st.Fit->After, 0.6);
}

// A picture that repeats every 40 pixels across: a crop matches at two
// places with exactly the same score, and the first in search order (the
// left one) wins. Without the repeat the crop is found where it was cut.
TEST(Style, AlignmentKeepsTheFirstOfEqualScores) {
  for (bool periodic : {true, false}) {
    SCOPED_TRACE(periodic ? "periodic" : "plain");
    auto ours = NewRGB(120, 80);
    std::mt19937 rng(8);
    std::vector<float> blocks(30 * 20 * 3);
    for (auto& v : blocks) v = 0.02f + 0.9f * static_cast<float>(rng() % 1000) / 1000;
    for (int y = 0; y < 80; ++y) {
      for (int x = 0; x < 120; ++x) {
        const int px = periodic ? x % 40 : x;
        for (int c = 0; c < 3; ++c) {
          // Each block covers 4x4 pixels, 30 blocks to a row. In the periodic case px stays below
          // 40, so just the first ten blocks of each row are used, three times over.
          ours->Pix[(static_cast<size_t>(y) * 120 + x) * 3 + c] = blocks[((y / 4) * 30 + px / 4) * 3 + c];
        }
      }
    }
    // The crop is 60 wide and starts at column 41. With a period of 40 it also fits at column 1,
    // but not at 81, as 81 + 60 exceeds 120. The search must then report 1.
    const auto a = alignRef(ours, cropped(*encoded(*ours), 41, 20, 60, 40));
    EXPECT_FALSE(a.Flipped);
    EXPECT_EQ(a.Scale, 1);
    EXPECT_EQ(a.X, periodic ? 1 : 41);
    EXPECT_EQ(a.Y, 20);
    EXPECT_GT(a.Match, 0.8);
    EXPECT_NEAR(a.Cover, 0.25, 1e-12);
  }
}

TEST(Style, RefusesEditsThatDoNotFit) {
  auto ours = makeRender(600, 400, 23);
  // 60x40 gives 53x36 = 1908 samples, 62x42 gives 56x38 = 2128.
  const auto tiny = encoded(*ours->Resize(60, 40));
  // This edit lies just above the limit of 2000 samples and the 60x40 one just below, so together
  // they pin the limit through the whole of LearnStyle.
  EXPECT_NO_THROW(LearnStyle(ours, encoded(*ours->Resize(62, 42))));
  struct {
    const char* name;
    RGBPtr ours, edit;
    std::string want;
  } cases[] = {
      {"null edit", ours, nullptr, kNotCrop},
      {"null render", nullptr, encoded(*ours), kNotCrop},
      {"empty edit", ours, NewRGB(0, 0), kNotCrop},
      {"empty render", NewRGB(0, 0), encoded(*ours), kNotCrop},
      {"zero-height edit", ours, NewRGB(30, 0), kNotCrop},
      {"render too small for a template", ours->Resize(20, 10), encoded(*ours), kNotCrop},
      {"1x1 edit", ours, uniform(1, 1, 0.5f), kNoMatch},
      {"uniform edit", ours, uniform(500, 300, 0.4f), kNoMatch},
      {"black edit", ours, uniform(500, 300, 0.0f), kNoMatch},
      {"another picture", ours, encoded(*makeRender(600, 400, 99)), kNoMatch},
      {"tiny edit", ours, tiny, kTooLittle},
  };
  // The tiny edit expects the third text, which is raised after alignment. It therefore also shows
  // that such a small edit still aligns and is refused for its sample count alone.
  for (const auto& c : cases) EXPECT_EQ(learnError(c.ours, c.edit), c.want) << c.name;
}

TEST(Style, LearningIsTheSameOnAnyNumberOfProcessors) {
  auto ours = makeRender(900, 600, 24);
  auto edit = cropped(*encoded(*ours), 100, 50, 700, 500);
  // Squaring darkens the edit, so the two runs compare a real curve and not merely the identity.
  for (auto& v : edit->Pix) v = v * v;
  Style results[2];
  int counts[2] = {1, 4};
  for (int j = 0; j < 2; ++j) {
    base::ScopedProcessorCount pin(counts[j]);
    // The edit is scaled inside the pinned scope, so Resize is part of what must not depend on the
    // processor count.
    results[j] = LearnStyle(ours, edit->Resize(350, 250));
  }
  EXPECT_EQ(results[0], results[1]);
}

// Damaged uploads: random small sizes and values (NaN, infinities, huge).
TEST(Style, RandomSmallEditsGetAnAnswer) {
  auto ours = makeRender(300, 200, 25);
  std::mt19937 rng(77);
  const float oddValues[] = {std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(),
                             1e30f,
                             -1e30f,
                             0,
                             1};
  for (int round = 0; round < 16; ++round) {
    // Sides run from 0 to 69, so empty edits can come up as well as ones too small to be learned
    // from.
    const int w = static_cast<int>(rng() % 70), h = static_cast<int>(rng() % 70);
    auto edit = NewRGB(w, h);
    std::uniform_real_distribution<float> u(0, 1);
    for (auto& v : edit->Pix) v = (rng() % 8 == 0) ? oddValues[rng() % 7] : u(rng);
    if (round % 4 == 0 && w > 0 && h > 0) {
      // Mostly a true crop, so learning reaches the sampling.
      auto c = encoded(*ours->Resize(w * 3, h * 3));
      for (size_t i = 0; i < edit->Pix.size(); ++i) {
        if (rng() % 50 != 0) edit->Pix[i] = c->Pix[i];
      }
    }
    // Either outcome is accepted: a style with knots in [0, 1] and finite errors, or one of the
    // three user texts. An exception of another type is not caught and fails the test.
    try {
      const Style st = LearnStyle(ours, edit);
      for (const auto& ch : st.Curves) {
        for (float v : ch) ASSERT_TRUE(v >= 0 && v <= 1);
      }
      ASSERT_TRUE(std::isfinite(st.Fit->After) && std::isfinite(st.Fit->HeldOut));
    } catch (const base::Error& e) {
      const std::string t = e.what();
      EXPECT_TRUE(t == kNotCrop || t == kNoMatch || t == kTooLittle) << t;
    }
  }
  auto damaged = makeRender(200, 100, 26);
  for (size_t i = 0; i < damaged->Pix.size(); i += 7) damaged->Pix[i] = oddValues[i % 7];
  Curves c{};
  for (auto& ch : c) {
    for (size_t i = 0; i < 33; ++i) ch[i] = std::sqrt(static_cast<float>(i) / 32);
  }
  const Style st = styleOf(c, 1);
  // Only the returned pointer is checked: the call has to finish on the damaged samples and hand
  // back the same picture.
  EXPECT_EQ(ApplyStyle(damaged, &st), damaged);
}

// ---- edits made with ImageMagick ----

// Writes a picture's display-encoded values as a 16-bit binary PPM.
void writePPM16(const std::string& path, const RGB& enc) {
  // A maximum of 65535 tells readers that each sample takes two bytes.
  std::string b = "P6\n" + std::to_string(enc.W) + " " + std::to_string(enc.H) + "\n65535\n";
  for (float v : enc.Pix) {
    const int q = static_cast<int>(std::lround(std::clamp(v, 0.0f, 1.0f) * 65535));
    // The format stores the high byte first. A value of 0.5 becomes 32767.5, rounds to 32768 and
    // is written as 0x80, 0x00.
    b.push_back(static_cast<char>(q >> 8));
    b.push_back(static_cast<char>(q & 0xff));
  }
  testutil::writeFile(path, b);
}

// The edit as display-encoded values: 16-bit PNG samples are taken as they
// are stored; JPEG samples come back linear and are encoded again.
RGBPtr loadEdit(const std::string& path) {
  auto pic = imgproc::Load(path, true).Picture;
  // The file name decides, so a case below must give its output the extension of the format it
  // really writes.
  if (path.ends_with(".jpg")) return encoded(*pic);
  return pic;
}

TEST(Style, LearnsEditsMadeWithImageMagick) {
  if (!testutil::haveTool("convert")) GTEST_SKIP() << "ImageMagick not available";
  testutil::TempDir dir;
  auto ours = makeRender(1200, 800, 31);
  const std::string src = dir / "render.ppm";
  // The render is written display-encoded, so the power curves ImageMagick applies act on encoded
  // values, the same scale the learned curves use.
  writePPM16(src, *encoded(*ours));
  // The closing +channel restores the default channel set, so the resize that follows in the last
  // case works on all channels. Green is left alone, which matches the 1.0 in pw.
  const std::string curve = "-channel R -evaluate pow 0.7 -channel B -evaluate pow 1.4 +channel";
  const double pw[3] = {0.7, 1.0, 1.4};
  struct {
    const char* name;
    std::string args;
    std::string out;
    bool flipped;
    double cover;
    bool curved;
  } cases[] = {
      {"same", "", "same.png", false, 1, false},
      {"crop", "-crop 700x500+250+150 +repage", "crop.png", false, 700.0 * 500 / (1200 * 800), false},
      {"resize", "-resize 50%", "resize.png", false, 1, false},
      {"flop", "-flop", "flop.png", true, 1, false},
      {"curve", curve, "curve.png", false, 1, true},
      {"crop, flop, curve, JPEG 85",
       "-crop 900x600+200+100 +repage -flop " + curve + " -resize 1000x -quality 85", "all.jpg", true,
       900.0 * 600 / (1200 * 800), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir / c.out;
    // Asks for 16 bits just for PNG, so the curve comparison is not limited by 8-bit steps there.
    const std::string depth = c.out.ends_with(".png") ? " -depth 16" : "";
    ASSERT_EQ(testutil::run("convert " + src + " " + c.args + depth + " " + out), 0);
    const auto edit = loadEdit(out);
    // LearnStyle's own steps, so the samples can be counted below.
    const alignment a = alignRef(ours, edit);
    const auto samples = sampleStyle(ours, edit, a);
    const Style st = fitStyle(samples, a);
    ASSERT_TRUE(st.Fit);
    EXPECT_EQ(st.Fit->Flipped, c.flipped);
    EXPECT_NEAR(st.Fit->Cover, c.cover, 0.02);
    EXPECT_GE(st.Fit->Match, 0.35);
    if (c.curved) {
      EXPECT_GT(st.Fit->Before, 3);
      // Requiring half the original error, not a fixed bound, leaves room for the JPEG case with
      // its compression loss.
      EXPECT_LT(st.Fit->After, st.Fit->Before / 2);
    }
    // Knot i lies between the centres of bins i-1 and i; it is checked
    // where both hold enough samples to count.
    std::array<std::array<int, 32>, 3> count{};
    // An encoded value of exactly 1 would fall into bin 32, so it is counted in bin 31.
    for (const auto& o : samples.Ours) {
      for (size_t k = 0; k < 3; ++k)
        ++count[k][static_cast<size_t>(std::min(31, static_cast<int>(o[k] * 32)))];
    }
    int checked = 0;
    for (size_t k = 0; k < 3; ++k) {
      for (size_t i = 1; i < 32; ++i) {
        if (count[k][i - 1] < 30 || count[k][i] < 30) continue;
        ++checked;
        // The power is taken of the knot position directly, since both the edit and the curve live
        // on the encoded scale: red knot 16 should be near 0.5 to the power 0.7, about 0.616.
        const double want = c.curved ? std::pow(i / 32.0, pw[k]) : i / 32.0;
        EXPECT_NEAR(st.Curves[k][i], want, 0.02) << k << " " << i;
      }
    }
    // Of the 93 inner knots more than 60 must have been compared; otherwise the skipping above
    // could let a case pass while checking almost nothing.
    EXPECT_GT(checked, 60);
  }
  // A uniform edit has nothing to match.
  const std::string flat = dir / "flat.png";
  // One grey over the whole area gives an edge map without variance, so no position can score and
  // the alignment must be refused.
  ASSERT_EQ(testutil::run("convert -size 600x400 xc:gray50 -depth 16 " + flat), 0);
  EXPECT_EQ(learnError(ours, loadEdit(flat)), kNoMatch);
}

}  // namespace
}  // namespace pelorin::neg
