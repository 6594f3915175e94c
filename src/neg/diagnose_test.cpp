// Capture advice: golden texts byte for byte (the dash checked with xxd),
// the thresholds at their edges, the order of the texts, the work picture's
// turn and crop, printing under a foreign locale, and bad pictures and crops.
#include "neg/diagnose.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/testing/testutil.h"

namespace pelorin::neg {
namespace {

using Texts = std::vector<std::string>;

const std::string kBaseText =
    "The film base is at the clipping point, so its colour can't be measured and the colour balance will be off. "
    "Reduce exposure about 1/2 stop (press E \xe2\x80\x94 it exposes for the base).";
const std::string kNegPlace = "the densest parts of the negative, i.e. scene highlights";

std::string glare(const std::string& pct) {
  return "Veiling glare is " + pct +
         "% of the clear-film level (measured on the holder and subtracted). Masking the light panel down to the "
         "frame would cut it further.";
}
std::string noise(const std::string& ch, const std::string& pct, const std::string& place) {
  return ch + " channel is at the sensor noise floor in " + pct + "% of the frame, in " + place +
         ", so those areas will be noisy and off-colour. Give more exposure, or use HDR mode.";
}
std::string clip(const std::string& pct) {
  return pct + "% of the frame is clipped in the capture (detail there is lost). Reduce exposure, or use HDR mode.";
}

// The source picture is 1000 x 800 and the recipe's crop is chosen so that
// the work picture (crop drawn in by 3 %, 600 pixels wide) is exactly the
// source pixels (20..619, 20..519): 300000 pixels whose counts the tests set.
constexpr int kSrcW = 1000, kSrcH = 800, kOff = 20, kWorkW = 600, kWorkH = 500;

imgproc::Rect exactCrop() {
  const double cw = kWorkW / 0.94, ch = kWorkH / 0.94;
  return {(kOff - 0.03 * cw) / kSrcW, (kOff - 0.03 * ch) / kSrcH, cw / kSrcW, ch / kSrcH};
}

// A mid-grey capture whose work pixels paint(x, y, rgb) may change.
using Paint = std::function<void(int x, int y, float* rgb)>;
imgproc::RGBPtr capture(const Paint& paint) {
  auto p = imgproc::NewRGB(kSrcW, kSrcH);
  std::fill(p->Pix.begin(), p->Pix.end(), 0.5f);
  if (paint) {
    for (int y = 0; y < kWorkH; ++y) {
      for (int x = 0; x < kWorkW; ++x) paint(x, y, p->Pix.data() + 3 * ((y + kOff) * kSrcW + x + kOff));
    }
  }
  return p;
}

// The first n work pixels in row order (x + 600 y < n).
bool first(int x, int y, int n) { return x + kWorkW * y < n; }

Params recipe(const std::string& mode, std::array<float, 3> base, float flareG = 0) {
  Params p;
  p.Mode = mode;
  p.Base = base;
  p.Flare = {0, flareG, 0};
  p.Crop = exactCrop();
  return p;
}

struct Case {
  std::string name;
  Params p;
  Paint paint;
  Texts want;
};

TEST(Diagnose, Cases) {
  const std::array<float, 3> neg{0.8f, 0.5f, 0.3f};
  // Paints: noise-floor rows (one row is 0.2 % of the frame) and clipped
  // pixels.
  auto lowRows = [](int ch, int y0, int rows) {
    return [=](int, int y, float* s) {
      if (y >= y0 && y < y0 + rows) s[ch] = 0.001f;
    };
  };
  auto both = [](Paint a, Paint b) {
    return [=](int x, int y, float* s) {
      a(x, y, s);
      b(x, y, s);
    };
  };
  auto clipped = [](int n, float v) {
    return [=](int x, int y, float* s) {
      if (first(x, y, n)) s[1] = v;
    };
  };
  const std::vector<Case> cases = {
      {"nothing to say", recipe("c41", neg), nullptr, {}},
      // Film base.
      {"slide light 0.96", recipe("e6", {0.96f, 0.96f, 0.96f}), nullptr, {}},
      {"positive scan", recipe("pos", {1, 1, 1}), nullptr, {}},
      {"negative base 0.96", recipe("c41", {0.96f, 0.5f, 0.3f}), nullptr, {kBaseText}},
      {"bw base exactly 0.95", recipe("bw", {0.95f, 0.95f, 0.95f}), nullptr, {kBaseText}},
      {"base 0.9499", recipe("bw", {0.9499f, 0.9499f, 0.9499f}), nullptr, {}},
      // Glare, judged and printed in 32-bit floats.
      {"flare exactly 0.4 %", recipe("c41", {0.8f, 0.5f, 0.3f}, 0.002f), nullptr, {}},
      {"flare 2.15 % in float32", recipe("c41", {0.8f, 0.3f, 0.3f}, 0.00645f), nullptr, {glare("2.2")}},
      {"slide glare", recipe("e6", {0.9f, 0.9f, 0.9f}, 0.018f), nullptr, {glare("2.0")}},
      {"positive zero flare", recipe("pos", {1, 1, 1}, 0), nullptr, {}},
      {"no base, no glare", recipe("c41", {0, 0, 0}, 0.01f), nullptr, {}},
      // Noise floor: 25 rows are 5 %, 20 rows 4 %, 15 rows exactly 3 %.
      {"red 5 % blue 4 %", recipe("c41", neg), both(lowRows(0, 0, 25), lowRows(2, 100, 20)),
       {noise("Red", "5", kNegPlace)}},
      {"blue 5 % red 4 %", recipe("c41", neg), both(lowRows(0, 0, 20), lowRows(2, 100, 25)),
       {noise("Blue", "5", kNegPlace)}},
      {"slide shadows", recipe("e6", {0.9f, 0.9f, 0.9f}), lowRows(1, 0, 40), {noise("Green", "8", "the shadows")}},
      {"positive shadows", recipe("pos", {1, 1, 1}), lowRows(2, 0, 40), {noise("Blue", "8", "the shadows")}},
      {"tie red blue", recipe("c41", neg), both(lowRows(0, 0, 25), lowRows(2, 100, 25)),
       {noise("Red", "5", kNegPlace)}},
      {"tie green blue", recipe("c41", neg), both(lowRows(1, 0, 25), lowRows(2, 100, 25)),
       {noise("Green", "5", kNegPlace)}},
      {"exactly 3 %", recipe("c41", neg), lowRows(0, 0, 15), {}},
      {"3.2 %", recipe("c41", neg), lowRows(0, 0, 16), {noise("Red", "3", kNegPlace)}},
      {"0.0025 is not noise", recipe("c41", neg),
       [](int, int y, float* s) {
         if (y < 100) s[0] = 0.0025f;
       },
       {}},
      // Clipping: 1500 pixels are 0.5 %, 1800 are 0.6 %.
      {"0.5 % clipped", recipe("c41", neg), clipped(1500, 1.0f), {}},
      {"0.6 % clipped", recipe("c41", neg), clipped(1800, 1.0f), {clip("0.6")}},
      {"0.98 counts as clipped", recipe("c41", neg), clipped(1800, 0.98f), {clip("0.6")}},
      {"0.97999 does not", recipe("c41", neg), clipped(1800, 0.97999f), {}},
      {"12.5 %", recipe("c41", neg), clipped(37500, 2.0f), {clip("12.5")}},
      // All four, in their fixed order.
      {"all four", recipe("c41", {0.97f, 0.5f, 0.3f}, 0.01f), both(lowRows(2, 0, 30), clipped(300000 - 3000, 1.0f)),
       {kBaseText, glare("2.0"), noise("Blue", "6", kNegPlace), clip("99.0")}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Diagnose(capture(c.paint), c.p), c.want) << c.name;
  }
}

// The dash of the film-base text is U+2014, as xxd shows it.
TEST(Diagnose, DashBytes) {
  if (!testutil::haveTool("xxd")) GTEST_SKIP() << "xxd not installed";
  const Texts got = Diagnose(capture(nullptr), recipe("c41", {0.99f, 0.6f, 0.4f}));
  ASSERT_EQ(got.size(), 1u);
  testutil::TempDir dir;
  testutil::writeFile(dir / "t", got[0]);
  const std::string hex = testutil::output("xxd -g1 -c 256 " + dir.path() + "/t");
  EXPECT_NE(hex.find("e2 80 94"), std::string::npos) << hex;
  EXPECT_EQ(got[0], kBaseText);
}

// The counted picture follows the recipe's mirror and crop: clipped pixels
// in the left half of the capture are inside a right-half crop only after a
// mirror.
TEST(Diagnose, CountsTheTurnedCrop) {
  auto pic = imgproc::NewRGB(400, 300);
  for (int y = 0; y < 300; ++y) {
    for (int x = 0; x < 400; ++x) {
      float* s = pic->Pix.data() + 3 * (y * 400 + x);
      s[0] = s[1] = s[2] = x < 200 ? 1.0f : 0.5f;
    }
  }
  Params p = recipe("c41", {0.8f, 0.5f, 0.3f});
  p.Crop = {0.6, 0.1, 0.35, 0.8};
  EXPECT_EQ(Diagnose(pic, p), Texts{});
  p.FlipH = true;
  EXPECT_EQ(Diagnose(pic, p), Texts{clip("100.0")});
  // A quarter turn puts the left half at the top.
  p.FlipH = false;
  p.Rotate90 = 1;
  p.Crop = {0.1, 0.6, 0.8, 0.35};
  EXPECT_EQ(Diagnose(pic, p), Texts{});
  p.Crop = {0.1, 0.05, 0.8, 0.35};
  EXPECT_EQ(Diagnose(pic, p), Texts{clip("100.0")});
}

// Numbers are printed with a '.' even when the process runs under a locale
// whose decimal separator is a comma.
TEST(Diagnose, LocaleIndependent) {
  Texts got;
  {
    testutil::CommaDecimalLocale comma;
    if (!comma.ok()) GTEST_SKIP() << "no German locale available";
    got = Diagnose(capture(nullptr), recipe("c41", {0.8f, 0.3f, 0.3f}, 0.00645f));
  }
  EXPECT_EQ(got, Texts{glare("2.2")});
}

// Bad pictures and crops give the recipe-based texts or plain counts and
// never fail. A crop of almost no width is measured as the whole picture
// instead of being scaled into a picture millions of rows tall.
TEST(Diagnose, BadInput) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const Params base = recipe("c41", {0.97f, 0.5f, 0.3f});
  EXPECT_EQ(Diagnose(nullptr, base), Texts{kBaseText});
  EXPECT_EQ(Diagnose(imgproc::NewRGB(0, 0), base), Texts{kBaseText});

  auto one = imgproc::NewRGB(1, 1);
  one->Pix = {1.5f, 0.5f, 0.5f};
  EXPECT_EQ(Diagnose(one, recipe("c41", {0.8f, 0.5f, 0.3f})), Texts{clip("100.0")});

  auto nanPic = imgproc::NewRGB(300, 200);
  std::fill(nanPic->Pix.begin(), nanPic->Pix.end(), nan);
  EXPECT_EQ(Diagnose(nanPic, recipe("c41", {0.8f, 0.5f, 0.3f})), Texts{});
  auto infPic = imgproc::NewRGB(300, 200);
  std::fill(infPic->Pix.begin(), infPic->Pix.end(), inf);
  // Resampling infinities gives NaN between them; whatever is counted, the
  // call answers at most the clipping text.
  const Texts infTexts = Diagnose(infPic, recipe("c41", {0.8f, 0.5f, 0.3f}));
  EXPECT_LE(infTexts.size(), 1u);

  // Clipped left quarter of the work area; a sliver, a non-finite crop and a
  // crop outside the picture all count the whole picture.
  const auto pic = capture([](int x, int, float* s) {
    if (x < 150) s[0] = 1.0f;
  });
  Params whole = recipe("c41", {0.8f, 0.5f, 0.3f});
  whole.Crop = {};
  const Texts want = Diagnose(pic, whole);
  ASSERT_EQ(want.size(), 1u);
  for (const imgproc::Rect& crop : {imgproc::Rect{0.5, 0, 1e-9, 1}, imgproc::Rect{0.2, 0.1, 0.0004, 0.8},
                                    imgproc::Rect{std::nan(""), 0, 0.5, 0.5}, imgproc::Rect{2, 2, 0.5, 0.5}}) {
    Params p = whole;
    p.Crop = crop;
    EXPECT_EQ(Diagnose(pic, p), want) << crop.X << " " << crop.W;
  }
  Params turned = recipe("c41", {0.8f, 0.5f, 0.3f});
  turned.Angle = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(Diagnose(capture(nullptr), turned), Texts{});
}

}  // namespace
}  // namespace pelorin::neg
