// The renderer: what Render, RenderOwned, CleanDust and DetectDust promise
// about their inputs, the order and sizing of the resampling steps, healing
// with cached and computed masks, and sharpening against an OpenCV oracle.
// The colour round trip renders ImageMagick's built-in pictures made into
// negatives by numpy and compares with scikit-image's CIEDE2000
// (testdata/neg/render_oracle.py under /usr/bin/python3).
#include "neg/render.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <set>

#include "base/clock.h"
#include "base/cpu.h"
#include "base/memory.h"
#include "base/testing/simd.h"
#include "base/testing/testutil.h"
#include "imgproc/budget.h"
#include "imgproc/lens.h"
#include "neg/levels_testing.h"
#include "neg/testing/floatbound.h"
#include "neg/testing/renderinputs.h"
#include "neg/style.h"

namespace pelorin::neg {
namespace {

using imgproc::NewRGB;
using imgproc::Rect;
using imgproc::RGB;
using imgproc::RGBPtr;
using imgproc::Spot;
using pelorin::neg::testing::textured;
using pelorin::neg::testing::negativeRecipe;
using pelorin::neg::testing::poly3Lens;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
// The camera matrix that changes nothing. Tests hand it to Prepare to rebuild by hand what Render
// does without metadata; MetadataMatrixReachesTheConverter checks that the two agree.
constexpr std::array<float, 9> kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// FNV-1a over the picture's size, samples and infrared plane.
uint64_t hashOf(const RGB& p) {
  uint64_t h = 1469598103934665603ull;
  // Both sides go in before the samples, so two pictures with the same samples but different
  // shapes hash apart. The bytes are hashed, not the values, so even a change from 0 to -0 or
  // between two NaNs shows.
  const auto mix = [&](const void* data, size_t n) {
    const auto* b = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  };
  mix(&p.W, sizeof p.W);
  mix(&p.H, sizeof p.H);
  mix(p.Pix.data(), p.Pix.size() * sizeof(float));
  mix(p.IR.data(), p.IR.size() * sizeof(float));
  return h;
}

RGBPtr uniform(int w, int h, float v) {
  auto p = NewRGB(w, h);
  std::fill(p->Pix.begin(), p->Pix.end(), v);
  return p;
}

// Fills the n by n square whose top left pixel is (x0, y0), in all three channels. Nothing is
// clipped, so the square must lie inside the picture. The infrared plane is left as it was.
void paint(RGB& p, int x0, int y0, int n, float v) {
  for (int y = y0; y < y0 + n; ++y)
    for (int x = x0; x < x0 + n; ++x)
      for (int c = 0; c < 3; ++c) p.Pix[(static_cast<size_t>(y) * p.W + x) * 3 + c] = v;
}

// Four corners as fractions of the picture's sides, clockwise from the top left. No two sides are
// parallel, so the keystone has a real perspective to undo.
std::shared_ptr<const QuadCorners> quad() {
  return std::make_shared<QuadCorners>(QuadCorners{{{0.1, 0.08}, {0.92, 0.05}, {0.95, 0.9}, {0.06, 0.95}}});
}

// Compares with float equality: 0 equals -0, and a picture holding a NaN is not even equal to
// itself. The tests with NaN samples compare bytes instead. The infrared plane is not looked at.
bool samePixels(const RGB& a, const RGB& b) { return a.W == b.W && a.H == b.H && a.Pix == b.Pix; }

// Pixels (as y*W + x) where two pictures of one size differ.
std::set<size_t> differing(const RGB& a, const RGB& b) {
  // Dividing the sample index by 3 gives the pixel, and the set counts a pixel once however many
  // of its channels differ. Both pictures must have the same size, as b is read up to the length
  // of a.
  std::set<size_t> d;
  for (size_t i = 0; i < a.Pix.size(); ++i)
    if (a.Pix[i] != b.Pix[i]) d.insert(i / 3);
  return d;
}

// ---- Sizing ----

TEST(RotCropSize, Table) {
  struct Case {
    const char* name;
    int w, h, outW;
    Rect crop;
    int wantW, wantH;
  };
  // A worked row: the crop 0.5 by 0.25 of 600x400 is 300x100, and an output width of 150 halves
  // both, giving 150x50. For 5x3 halved, 2.5 becomes 3 and 1.5 becomes 2. The tiny crop would be
  // 0.06 by 0.04 pixels and is raised to 1x1.
  const Case cases[] = {
      {"full crop, own size", 600, 400, 0, {}, 600, 400},
      {"zero rect counts as full", 600, 400, 0, {0, 0, 0, 0}, 600, 400},
      {"crop's own size", 600, 400, 0, {0.1, 0.2, 0.5, 0.25}, 300, 100},
      {"scaled to the output width", 600, 400, 150, {0.1, 0.2, 0.5, 0.25}, 150, 50},
      {"halves round away from zero", 5, 3, 0, {0.1, 0.1, 0.5, 0.5}, 3, 2},
      {"at least one pixel", 600, 400, 0, {0.5, 0.5, 0.0001, 0.0001}, 1, 1},
      {"output width 1 scales", 600, 400, 1, {}, 1, 1},
      {"output width below 1 is own size", 600, 400, -5, {}, 600, 400},
  };
  for (const Case& c : cases) {
    const auto [w, h] = rotCropSize(c.w, c.h, c.outW, c.crop);
    EXPECT_EQ(w, c.wantW) << c.name;
    EXPECT_EQ(h, c.wantH) << c.name;
  }
}

// The lens map has to be made before the resampling, from the size rotCropSize foretells. If that
// were off by a pixel from what either resampler makes, map and output would no longer fit each
// other.
TEST(RotCropSize, MatchesTheResamplers) {
  auto pic = textured(37, 23, 1);
  Params p = negativeRecipe();
  p.Lens = poly3Lens();
  for (const Rect crop : {Rect{}, Rect{0.1, 0.2, 0.5, 0.33}, Rect{0.3, 0, 0.7, 1}}) {
    // Width 60 is wider than the 37 pixel picture: rotCropSize and the resamplers do scale up when
    // told to. Keeping a render from growing is the work of outputWidth.
    for (int outW : {0, 5, 18, 60}) {
      const auto [w, h] = rotCropSize(pic->W, pic->H, outW, crop);
      const auto rc = pic->RotateCrop(crop, 1.5, outW);
      EXPECT_EQ(rc->W, w);
      EXPECT_EQ(rc->H, h);
      const auto m = LensMapFor(p, w, h);
      ASSERT_TRUE(m);
      // RotateCropLens takes the crop as four plain numbers, so the zero rect that stands for the
      // whole picture is written out first.
      const Rect c = crop.Full() ? Rect{0, 0, 1, 1} : crop;
      const auto rl = imgproc::RotateCropLens(*pic, outW, &*m, 0, c.X, c.Y, c.W, c.H);
      EXPECT_EQ(rl->W, w);
      EXPECT_EQ(rl->H, h);
    }
  }
}

// The limit applies to the longer side of the crop, but the result is a width, with 0 meaning the
// crop's own size. For 400x600 limited to 300 the scale is one half and the width 200. A
// quarter-wide crop of 600x400 is 150x400, so a limit of 200 gives 75.
TEST(OutputWidth, NeverUpscales) {
  struct Case {
    const char* name;
    int w, h;
    Rect crop;
    int limit, want;
  };
  const Case cases[] = {
      {"no limit is full size", 600, 400, {0, 0, 1, 1}, 0, 0},
      {"negative limit is full size", 600, 400, {0, 0, 1, 1}, -3, 0},
      {"limit above the larger side", 600, 400, {0, 0, 1, 1}, 1000, 0},
      {"limit equal to the larger side", 600, 400, {0, 0, 1, 1}, 600, 0},
      {"landscape scaled down", 600, 400, {0, 0, 1, 1}, 300, 300},
      {"portrait: the height is the larger side", 400, 600, {0, 0, 1, 1}, 300, 200},
      {"crop's larger side decides", 600, 400, {0, 0, 0.25, 1}, 200, 75},
      {"crop at the limit keeps its size", 600, 400, {0, 0, 0.5, 0.5}, 300, 0},
      {"rounded half away from zero", 5, 2, {0, 0, 1, 1}, 3, 3},
  };
  for (const Case& c : cases) EXPECT_EQ(outputWidth(c.w, c.h, c.crop, c.limit), c.want) << c.name;
}

TEST(RenderCrop, IntersectedWithThePicture) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    Rect crop;
    std::string border;
    Rect want;
  };
  // The origin and the far edge are clipped separately: {-0.5, -0.25, 1, 0.75} ends at 0.5 in both
  // directions, so {0, 0, 0.5, 0.5} is left. Where nothing of any area is left, or a number is not
  // finite, the whole picture is used, so a render never ends up with an empty crop.
  const Case cases[] = {
      {"zero rect is the whole picture", {}, "", {0, 0, 1, 1}},
      {"inside stays", {0.1, 0.2, 0.5, 0.6}, "", {0.1, 0.2, 0.5, 0.6}},
      {"huge width clipped at the right edge", {0.5, 0, 1e6, 1}, "", {0.5, 0, 0.5, 1}},
      {"negative origin clipped", {-0.5, -0.25, 1, 0.75}, "", {0, 0, 0.5, 0.5}},
      {"outside entirely counts as full", {2, 2, 0.5, 0.5}, "", {0, 0, 1, 1}},
      {"touching the edge only counts as full", {1, 0, 0.5, 1}, "", {0, 0, 1, 1}},
      {"not a number counts as full", {nan, 0.1, 0.5, 0.5}, "", {0, 0, 1, 1}},
      {"infinite size counts as full", {0.1, 0.1, std::numeric_limits<double>::infinity(), 0.5}, "", {0, 0, 1, 1}},
      {"border full ignores the crop", {0.1, 0.2, 0.5, 0.6}, "full", {0, 0, 1, 1}},
  };
  for (const Case& c : cases) {
    Params p = negativeRecipe();
    p.Crop = c.crop;
    p.Border = c.border;
    EXPECT_EQ(clippedCrop(p), c.want) << c.name;
  }
}

// A patched recipe's crop of a million widths renders the part of the
// picture it covers, not millions of pixels.
TEST(Render, CropOutsideThePictureIsClipped) {
  auto pic = textured(40, 30, 2);
  struct Case {
    Rect crop;
    double angle;
    int wantW, wantH;
  };
  // Expected sizes come from the part inside the 40x30 picture: from 0.5 to the right edge is 20
  // pixels, and a crop from -1e6 to 1e6 covers the full 30 rows. The first crop is tried with and
  // without an angle, so that the straight copy is clipped as well as the turned resampling.
  const Case cases[] = {
      {{0.5, 0, 1e6, 1}, 0.5, 20, 30},
      {{0.5, 0, 1e6, 1}, 0, 20, 30},
      {{0.25, -1e6, 0.5, 2e6}, 0.5, 20, 30},
      {{3, 3, 1, 1}, 0.5, 40, 30},
  };
  for (const Case& c : cases) {
    Params p = negativeRecipe();
    p.Crop = c.crop;
    p.Angle = c.angle;
    auto out = Render(pic, nullptr, {}, 0, false, p);
    EXPECT_EQ(out->W, c.wantW);
    EXPECT_EQ(out->H, c.wantH);
  }
}

TEST(Render, LongEdgeLimit) {
  auto pic = textured(60, 40, 3);
  struct Case {
    const char* name;
    int rotate;
    Rect crop;
    int limit, wantW, wantH;
  };
  // In the turned case 60x40 becomes 40x60 first; the left half is then 20x60, and a limit of 30
  // halves it to 10x30. Were the crop taken in the unturned frame, it would be 30x40 and give
  // another size.
  const Case cases[] = {
      {"0 is full size", 0, {}, 0, 60, 40},
      {"limit above: own size, no upscaling", 0, {}, 100, 60, 40},
      {"limit equal to the larger side", 0, {}, 60, 60, 40},
      {"scaled down to the limit", 0, {}, 30, 30, 20},
      {"turned picture: the crop in the turned frame", 1, {0, 0, 0.5, 1}, 30, 10, 30},
      {"crop below the limit keeps its size", 0, {0.25, 0.25, 0.5, 0.5}, 30, 30, 20},
  };
  for (const Case& c : cases) {
    Params p = negativeRecipe();
    p.Rotate90 = c.rotate;
    p.Crop = c.crop;
    auto out = Render(pic, nullptr, {}, c.limit, false, p);
    EXPECT_EQ(out->W, c.wantW) << c.name;
    EXPECT_EQ(out->H, c.wantH) << c.name;
  }
}

// The turn and mirror come before the crop: a marked pixel lands where the
// turned picture has it.
TEST(Render, TurnsBeforeCropping) {
  auto pic = uniform(6, 4, 0.2f);
  paint(*pic, 5, 0, 1, 0.9f);  // top right corner
  Params p = negativeRecipe();
  p.Rotate90 = 1;  // clockwise: the top right corner goes to the bottom right
  // The turned picture is 4x6, so this quarter is 2x3 and holds the marked pixel in its last
  // corner. The same quarter of the unturned picture would not hold the mark, so taking the crop
  // first would fail the comparison below.
  p.Crop = {0.5, 0.5, 0.5, 0.5};
  auto out = Render(pic, nullptr, {}, 0, false, p);
  ASSERT_EQ(out->W, 2);
  ASSERT_EQ(out->H, 3);
  const auto br = out->At(1, 2);
  const auto tl = out->At(0, 0);
  EXPECT_NE(br[1], tl[1]);
  p.FlipH = true;  // mirrored first: the marked corner ends bottom left, outside the crop
  out = Render(pic, nullptr, {}, 0, false, p);
  // With the mark outside the crop the whole output comes from the uniform ground, so the corner
  // equals the top left pixel exactly.
  EXPECT_EQ(out->At(1, 2)[1], out->At(0, 0)[1]);
}

// ---- Input and ownership ----

TEST(Render, LeavesItsInputUnchanged) {
  struct Case {
    const char* name;
    std::string mode;
    bool heal, autoDust, spots, ir;
  };
  const Case cases[] = {
      {"no healing", "c41", false, false, false, false},
      {"healing switch on but nothing asked", "c41", true, false, false, false},
      {"manual spots", "c41", true, false, true, true},
      {"classic engine and spots", "c41", true, true, true, true},
      {"positive with spots", "pos", true, false, true, false},
      {"positive with the classic engine", "pos", true, true, false, true},
  };
  for (const Case& c : cases) {
    auto pic = textured(50, 40, 4, c.ir);
    // A dark 2x2 defect gives the healing cases something to write. The first spot lies on it: 0.2
    // of 50 and 0.25 of 40 is pixel (10, 10), and the radius 0.04 of 50 is 2 pixels.
    paint(*pic, 10, 10, 2, 0.02f);
    const uint64_t before = hashOf(*pic);
    Params p = negativeRecipe();
    p.Mode = c.mode;
    p.Dust.Auto = c.autoDust;
    p.Dust.Engine = "classic";
    if (c.spots) p.Dust.Spots = {{0.2, 0.25, 0.04}, {0.7, 0.5, 0.02}};
    p.Angle = 0.8;
    p.Sharpen = 0.5;
    auto out = Render(pic, nullptr, {}, 30, c.heal, p);
    // The caller still holds the picture, so Render has to heal, turn and convert elsewhere. The
    // hash takes in the infrared plane too, which a comparison of samples alone would miss.
    EXPECT_EQ(hashOf(*pic), before) << c.name;
    EXPECT_NE(out.get(), pic.get()) << c.name;
  }
}

// RenderOwned takes the picture out of the source, whichever way the render goes, so that a caller
// cannot go on using samples that may have been overwritten.
TEST(RenderOwned, ClearsTheSourceOnEveryPath) {
  struct Case {
    const char* name;
    bool null, empty, heal;
    std::function<void(Params&)> edit;
  };
  const auto none = [](Params&) {};
  const Case cases[] = {
      {"plain", false, false, false, none},
      {"healing spots", false, false, true, [](Params& p) { p.Dust.Spots = {{0.5, 0.5, 0.05}}; }},
      {"positive healing", false, false, true,
       [](Params& p) {
         p.Mode = "pos";
         p.Dust.Auto = true;
       }},
      {"keystone", false, false, false, [](Params& p) { p.Quad = quad(); }},
      {"lens", false, false, false, [](Params& p) { p.Lens = poly3Lens(); }},
      {"turn, angle, sharpen", false, false, false,
       [](Params& p) {
         p.Rotate90 = 3;
         p.Angle = -2;
         p.Sharpen = 1;
       }},
      {"null picture", true, false, false, none},
      {"empty picture", false, true, true, [](Params& p) { p.Dust.Auto = true; }},
  };
  for (const Case& c : cases) {
    Params p = negativeRecipe();
    c.edit(p);
    RenderSource src;
    // Three inputs: no picture at all, a 0x0 picture and a real one. With the first two there is
    // nothing to render, yet the result must still be a picture at least one pixel wide.
    if (!c.null) src.Img = c.empty ? NewRGB(0, 0) : textured(32, 24, 5);
    auto out = RenderOwned(src, 20, c.heal, p);
    EXPECT_EQ(src.Img, nullptr) << c.name;
    ASSERT_NE(out, nullptr) << c.name;
    EXPECT_GE(out->W, 1) << c.name;
  }
}

// Owned and borrowed renders give the same picture.
TEST(RenderOwned, SameAsRender) {
  Params p = negativeRecipe();
  p.Dust.Spots = {{0.3, 0.3, 0.05}};
  p.Angle = 1.2;
  p.Crop = {0.1, 0.1, 0.8, 0.7};
  p.Sharpen = 0.4;
  auto pic = textured(48, 36, 6);
  auto want = Render(pic, nullptr, {}, 25, true, p);
  // The clone is made after the borrowed render and relies on that render leaving pic unchanged,
  // which LeavesItsInputUnchanged checks. RenderOwned then has its own copy to use up.
  RenderSource src{pic->Clone(), nullptr, {}};
  auto got = RenderOwned(src, 25, true, p);
  EXPECT_TRUE(samePixels(*got, *want));
}

// ---- Healing ----

// A cached mask of exactly W*H bytes replaces mask computation (the spots
// included); any other length is ignored and the mask is computed.
TEST(Render, CachedMaskOnlyAtExactLength) {
  const int W = 40, H = 30;
  auto pic = textured(W, H, 7);
  paint(*pic, 9, 14, 2, 0.02f);   // under the spot
  paint(*pic, 30, 10, 2, 0.02f);  // under the cached mask
  Params p = negativeRecipe();
  // The spot is centred on pixel (10, 15) with a radius of 2 pixels, so it covers the dark square
  // at 9 to 10 by 14 to 15 and stays well away from the square under the cached mask.
  p.Dust.Spots = {{10.0 / W, 15.0 / H, 2.0 / W}};
  std::vector<uint8_t> cached(W * H, 0);
  for (int y = 10; y < 12; ++y)
    for (int x = 30; x < 32; ++x) cached[static_cast<size_t>(y) * W + x] = 7;  // any non-zero byte

  // The same render without healing. Comparing against it leaves just the healed pixels, since the
  // conversion is the same in both.
  const auto plain = Render(pic, nullptr, {}, 0, false, p);
  const auto inCached = [&](size_t i) {
    const int x = static_cast<int>(i % W), y = static_cast<int>(i / W);
    return x >= 30 && x < 32 && y >= 10 && y < 12;
  };
  const auto inSpot = [&](size_t i) {
    const double dx = static_cast<double>(i % W) - 10, dy = static_cast<double>(i / W) - 15;
    return std::hypot(dx, dy) <= 2;
  };

  // The recipe still carries the spot here. Changes confined to the cached square show that the
  // cached mask took the spot's place and was not merged with it.
  const auto withCache = differing(*Render(pic, nullptr, cached, 0, true, p), *plain);
  EXPECT_FALSE(withCache.empty());
  for (size_t i : withCache) EXPECT_TRUE(inCached(i)) << "pixel " << i;

  // One byte short, one byte long and empty. The wrong masks are filled with ones, so using one by
  // mistake would touch pixels all over the picture and not just inside the spot.
  for (size_t len : {cached.size() - 1, cached.size() + 1, size_t{0}}) {
    std::vector<uint8_t> wrong(len, 1);
    const auto computed = differing(*Render(pic, nullptr, wrong, 0, true, p), *plain);
    EXPECT_FALSE(computed.empty()) << len;
    for (size_t i : computed) EXPECT_TRUE(inSpot(i)) << "length " << len << " pixel " << i;
  }
}

// Positives are searched on max(1 - v, 0) and healed on their own samples:
// a bright speck on a positive is healed to the surround, a dark one (which
// is no defect of film transmission once inverted) is kept.
TEST(Render, PositiveMaskOnInvertedCopy) {
  struct Case {
    const char* name;
    std::string mode;
    float ground, speck;
    bool healed;
  };
  // The search looks for specks darker than their surround. Inverted, a positive's 0.9 on 0.3
  // becomes 0.1 on 0.7 and is found, while 0.1 on 0.6 becomes 0.9 on 0.4 and is passed over.
  const Case cases[] = {
      {"negative, dark speck", "c41", 0.06f, 0.01f, true},
      {"negative, bright speck", "c41", 0.03f, 0.09f, false},
      {"positive, bright speck", "pos", 0.3f, 0.9f, true},
      {"positive, dark speck", "pos", 0.6f, 0.1f, false},
  };
  for (const Case& c : cases) {
    auto pic = uniform(64, 64, c.ground);
    paint(*pic, 30, 30, 2, c.speck);
    Params p = negativeRecipe();
    p.Mode = c.mode;
    p.Dust.Auto = true;
    p.Dust.Engine = "classic";
    const auto out = Render(pic, nullptr, {}, 0, true, p);
    const auto plain = Render(pic, nullptr, {}, 0, false, p);
    const float ground = plain->At(5, 5)[1];
    const float speck = plain->At(30, 30)[1];
    // Makes sure the unhealed speck stands out from the ground by more than a fifth after
    // conversion. Otherwise healed and unhealed would look alike and the checks below would prove
    // nothing.
    ASSERT_GT(std::abs(speck - ground), 0.2f * std::max(speck, ground)) << c.name;
    if (c.healed) {
      EXPECT_NEAR(out->At(30, 30)[1], ground, 1e-3 * ground) << c.name;
    } else {
      // Exact equality, since a speck that is not in the mask must go through the same conversion
      // as in the plain render and nothing else.
      EXPECT_EQ(out->At(30, 30)[1], speck) << c.name;
    }
  }
}

TEST(HealPicture, KeepsInfraredAndOnlyTouchesTheMask) {
  auto pic = textured(30, 20, 8, true);
  paint(*pic, 14, 9, 2, 0.01f);
  const auto before = pic->Clone();
  imgproc::DustOptions d;
  d.Spots = {{15.0 / 30, 10.0 / 20, 2.0 / 30}};
  // The empty mask makes healPicture compute one from the options; with only a spot given, the
  // mask is the disc of 2 pixels around (15, 10). The picture is changed in place, hence the clone
  // taken before.
  healPicture(*pic, {}, d, false);
  EXPECT_EQ(pic->IR, before->IR);
  int changed = 0;
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 30; ++x) {
      const bool in = std::hypot(x - 15.0, y - 10.0) <= 2;
      if (pic->At(x, y) != before->At(x, y)) {
        ++changed;
        EXPECT_TRUE(in) << x << "," << y;
      }
    }
  }
  // Without this the test would also pass if healPicture did nothing.
  EXPECT_GT(changed, 0);
}

TEST(Predicates, ResidentAndGPUChoices) {
  struct Case {
    const char* name;
    int64_t pixels;
    bool owned, heal;
    std::string mode, engine;
    bool autoDust, want;
  };
  // The size threshold is inclusive and counts for borrowed pictures only: an owned one of 10
  // pixels is accepted. The classic engine rules the choice out, and so does healing a positive,
  // but only when healing is both switched on and asked for by the recipe. The last three rows
  // separate those two conditions.
  const Case cases[] = {
      {"small borrowed picture stays on the CPU", 1000, false, false, "c41", "", false, false},
      {"large borrowed picture", kGPUMinPixels, false, false, "c41", "", false, true},
      {"just under the size", kGPUMinPixels - 1, false, false, "c41", "", false, false},
      {"owned", 10, true, false, "c41", "", false, true},
      {"classic engine", 10, true, false, "c41", "classic", false, false},
      {"positive healing", 10, true, true, "pos", "", true, false},
      {"positive without healing", 10, true, false, "pos", "", true, true},
      {"positive, heal switch on, nothing asked", 10, true, true, "pos", "", false, true},
      {"negative healing", 10, true, true, "c41", "", true, true},
  };
  for (const Case& c : cases) {
    Params p = negativeRecipe();
    p.Mode = c.mode;
    p.Dust.Engine = c.engine;
    p.Dust.Auto = c.autoDust;
    EXPECT_EQ(residentWanted(c.pixels, c.owned, c.heal, p), c.want) << c.name;
  }
  EXPECT_FALSE(residentFits(100, 100));
}

TEST(Predicates, CleanDustGPUSkipsClassicAndPositives) {
  struct Case {
    std::string mode, engine;
    bool want;
  };
  // An empty engine counts like "ai". Mode and engine must both allow it: a positive is refused
  // with the default engine, and a negative is refused with the classic one.
  const Case cases[] = {
      {"c41", "", true}, {"c41", "ai", true}, {"c41", "classic", false}, {"pos", "", false}, {"e6", "classic", false},
  };
  for (const Case& c : cases) {
    Params p = negativeRecipe();
    p.Mode = c.mode;
    p.Dust.Engine = c.engine;
    EXPECT_EQ(cleanDustOnGPU(p), c.want) << c.mode << " " << c.engine;
  }
}

TEST(CleanDust, HealsUnconvertedAndTakesThePicture) {
  auto pic = textured(30, 20, 9, true);
  paint(*pic, 9, 9, 2, 0.01f);
  const auto before = pic->Clone();
  Params p = negativeRecipe();
  p.Dust.Spots = {{10.0 / 30, 10.0 / 20, 2.0 / 30}};
  RenderSource src{pic, nullptr, {}};
  auto out = CleanDust(src, p);
  EXPECT_EQ(src.Img, nullptr);
  ASSERT_EQ(out->W, 30);
  ASSERT_EQ(out->H, 20);
  EXPECT_EQ(out->IR, before->IR);
  // The expected picture starts from the earlier clone, because CleanDust took the source's
  // picture and may have healed it in place. Equality with a bare healPicture shows that no
  // conversion, turn or crop was applied.
  auto want = before->Clone();
  healPicture(*want, {}, p.Dust, false);
  EXPECT_EQ(out->Pix, want->Pix);
  EXPECT_NE(out->Pix, before->Pix);

  // A source without a picture gives an empty picture, not null, so callers can read its size.
  // RenderOwned differs here: it returns at least one pixel.
  RenderSource none;
  auto empty = CleanDust(none, p);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->W, 0);
}

TEST(CleanDust, PositiveHealsOnItsOwnSamples) {
  auto pic = uniform(48, 48, 0.3f);
  paint(*pic, 20, 20, 2, 0.9f);
  Params p = negativeRecipe();
  p.Mode = "pos";
  p.Dust.Auto = true;
  p.Dust.Engine = "classic";
  RenderSource src{pic, nullptr, {}};
  auto out = CleanDust(src, p);
  // The healed speck must come back as 0.3. Had the healing been done on the inverted copy and
  // that been returned, it would be near 0.7.
  EXPECT_NEAR(out->At(20, 20)[0], 0.3f, 1e-4);
  // Exact, unlike the healed pixel: untouched samples must be the originals. Inverting them and
  // back could already change their last bits.
  EXPECT_EQ(out->At(5, 5)[0], 0.3f);
}

TEST(DetectDust, NoMask) {
  struct Case {
    const char* name;
    std::string mode, engine;
    bool autoDust, spots;
  };
  // Each row has its own reason for no mask. The positive row asks for both automatic search and a
  // spot, so it is the mode alone that refuses; the third row asks for nothing.
  const Case cases[] = {
      {"classic engine", "c41", "classic", true, false},
      {"positive", "pos", "", true, true},
      {"auto off, no spots", "c41", "", false, false},
      {"no GPU to make it", "c41", "", true, false},
  };
  auto pic = textured(20, 20, 10);
  for (const Case& c : cases) {
    Params p = negativeRecipe();
    p.Mode = c.mode;
    p.Dust.Engine = c.engine;
    p.Dust.Auto = c.autoDust;
    if (c.spots) p.Dust.Spots = {{0.5, 0.5, 0.1}};
    EXPECT_FALSE(DetectDust(*pic, p).has_value()) << c.name;
  }
}

// ---- Geometry ----

// With a border chosen, the keystone and the lens record are ignored and the
// output shows the border's crop.
TEST(Render, BorderDropsKeystoneAndLens) {
  auto pic = textured(60, 40, 11);
  for (const std::string border : {"film", "full"}) {
    Params p = negativeRecipe();
    p.Quad = quad();
    p.Lens = poly3Lens();
    p.Crop = {0.3, 0.3, 0.4, 0.4};
    p.FilmArea = {0.1, 0.1, 0.7, 0.6};
    p.Border = border;
    Params plain = p;
    plain.Quad = nullptr;
    plain.Lens = nullptr;
    plain.Border = "";
    // OutputCrop is asked of p, which still has its border, and not of plain, whose border has
    // just been cleared. The recipe's own crop of 0.4 by 0.4 thus plays no part in either render.
    plain.Crop = p.OutputCrop();
    EXPECT_FALSE(lensFor(p)) << border;
    auto got = Render(pic, nullptr, {}, 0, false, p);
    auto want = Render(pic, nullptr, {}, 0, false, plain);
    EXPECT_TRUE(samePixels(*got, *want)) << border;
  }
}

TEST(Render, KeystoneSetsTheOutput) {
  auto pic = textured(60, 40, 12);
  Params p = negativeRecipe();
  p.Quad = quad();
  p.Crop = {0.3, 0.3, 0.2, 0.2};  // the keystone replaces the crop
  // The expected size is taken from keystoneFor, not written as numbers. The recipe's crop would
  // be 12x8 pixels, so a renderer that still used it would be caught by the size.
  const auto ks = keystoneFor(p, 60, 40, 0);
  ASSERT_TRUE(ks);
  auto out = Render(pic, nullptr, {}, 0, false, p);
  EXPECT_EQ(out->W, ks->W);
  EXPECT_EQ(out->H, ks->H);
  const auto small = keystoneFor(p, 60, 40, 20);
  out = Render(pic, nullptr, {}, 20, false, p);
  EXPECT_EQ(out->W, small->W);
  EXPECT_EQ(out->H, small->H);
  EXPECT_LE(std::max(out->W, out->H), 20);
}

// The lens map is made for the output size and applied in the one
// resampling of the crop.
TEST(Render, LensMapForTheOutputSize) {
  auto pic = textured(60, 40, 13);
  Params p = negativeRecipe();
  p.Lens = poly3Lens();
  p.Crop = {0.1, 0.05, 0.8, 0.9};
  p.Angle = 0.7;
  const int limit = 30;
  EXPECT_TRUE(lensFor(p));
  auto got = Render(pic, nullptr, {}, limit, false, p);

  // From here the expected picture is built step by step: clip the crop, find the output width
  // under the limit, find the full output size, make the lens map for that size, then resample
  // once with angle, crop and lens together. The crop is 48x36 pixels, so the limit of 30 does
  // scale it. A map made for any other size would bend the picture by the wrong amount.
  const Rect crop = renderCrop(p, 60, 40);
  const int outW = outputWidth(60, 40, crop, limit);
  const auto [w, h] = rotCropSize(60, 40, outW, crop);
  const auto m = LensMapFor(p, w, h);
  ASSERT_TRUE(m);
  auto want = imgproc::RotateCropLens(*pic, outW, &*m, p.Angle, crop.X, crop.Y, crop.W, crop.H);
  const Pixel px = Prepare(p, kIdentity);
  for (size_t i = 0; i < want->Pix.size(); i += 3) {
    const auto o = px.Convert(want->Pix[i], want->Pix[i + 1], want->Pix[i + 2]);
    std::copy(o.begin(), o.end(), want->Pix.begin() + static_cast<std::ptrdiff_t>(i));
  }
  // The renderer converts in float (ConvertPixels): within the converter's
  // bound of Convert (neg/testing/floatbound.h), sample for sample.
  ASSERT_EQ(got->W, want->W);
  ASSERT_EQ(got->H, want->H);
  for (size_t i = 0; i < want->Pix.size(); ++i) {
    // floatError measures the difference in units of the allowed bound, so 1 is the largest value
    // that passes.
    ASSERT_LE(neg::testing::floatError(got->Pix[i], want->Pix[i]), 1)
        << "sample " << i << ": got " << got->Pix[i] << ", want " << want->Pix[i];
  }

  Params off = p;
  off.Lens = nullptr;
  EXPECT_FALSE(samePixels(*Render(pic, nullptr, {}, limit, false, off), *got));
  // A copy, so that switching the lens off does not alter the record that p still shares. A record
  // that is present but off must count as no lens.
  auto inactive = std::make_shared<Lens>(*p.Lens);
  inactive->Off = true;
  off.Lens = inactive;
  EXPECT_FALSE(lensFor(off));
}

TEST(Render, MetadataMatrixReachesTheConverter) {
  auto pic = textured(20, 10, 14);
  Params p = negativeRecipe();
  p.Colorimetric = true;
  imgproc::Meta meta;
  meta.CamToSRGB = {0.8f, 0.2f, 0, 0.1f, 0.9f, 0, 0, 0.3f, 0.7f};
  auto with = Render(pic, &meta, {}, 0, false, p);
  auto without = Render(pic, nullptr, {}, 0, false, p);
  // The same metadata object is used again once the first render is done. An identity matrix must
  // give exactly the picture made without metadata, so that a missing matrix needs no special
  // treatment by callers.
  meta.CamToSRGB = kIdentity;
  auto identity = Render(pic, &meta, {}, 0, false, p);
  EXPECT_FALSE(samePixels(*with, *without));
  EXPECT_TRUE(samePixels(*identity, *without));
}

TEST(Render, StyleAppliedLast) {
  auto pic = textured(30, 20, 15);
  Params p = negativeRecipe();
  auto style = std::make_shared<Style>();
  style->Strength = 1;
  // Each curve is a square root over steps of 1/32: point 8, at 0.25, holds 0.5. That is far
  // enough from a straight line for the styled picture to differ clearly from the plain one.
  for (auto& curve : style->Curves)
    for (size_t i = 0; i < curve.size(); ++i) curve[i] = static_cast<float>(std::sqrt(i / 32.0));
  Params styled = p;
  styled.Style = style;
  auto plain = Render(pic, nullptr, {}, 0, false, p);
  auto got = Render(pic, nullptr, {}, 0, false, styled);
  // The style is put on a finished render, on a clone because plain is compared again below.
  // Applying it before any other step in Render would give different values.
  auto want = ApplyStyle(plain->Clone(), style.get());
  EXPECT_TRUE(samePixels(*got, *want));
  EXPECT_FALSE(samePixels(*got, *plain));
}

// ---- Rows in bands ----

// The fused pass (sample, convert and sharpen a band of rows at a time)
// gives exactly the whole-frame steps one after the other, whatever the
// cut into bands: the rows next to a band's border see the same
// neighbourhood as in the whole picture. The sizes are no multiple of the
// band heights, so every cut ends in a short band. The whole-frame
// conversion is the renderer's converter, ConvertFloat, pixel by pixel.
TEST(RenderBand, AnyCutEqualsTheWholeFramePath) {
  auto pic = textured(41, 29, 21);
  const Params p = negativeRecipe();
  const Pixel px = Prepare(p, kIdentity);
  const imgproc::Homography skew{{0.9, 0.05, 0.03, -0.04, 0.95, 0.02, 0.01, -0.02, 1}};
  Params withLens = p;
  withLens.Lens = poly3Lens();
  // The crop of 0.9 by 0.8 of 41x29 is 36.9 by 23.2 pixels, which rounds to 37x23. If the picture
  // or the crop of the lens case changes, these numbers must change with it.
  const auto m = LensMapFor(withLens, 37, 23);  // the size of the lens case's output
  ASSERT_TRUE(m);
  struct Case {
    const char* name;
    imgproc::RowSampler rows;
    double sharpen;
  };
  const Case cases[] = {
      {"turn and crop", imgproc::RotateCropRows(*pic, {0.05, 0.1, 0.9, 0.8}, 0.7, 0), 0.8},
      {"copy crop", imgproc::RotateCropRows(*pic, {0.1, 0.1, 0.8, 0.8}, 0, 0), 1.5},
      {"scaled", imgproc::RotateCropRows(*pic, {0, 0, 1, 1}, -1.2, 33), 0.5},
      {"lens", imgproc::RotateCropLensRows(*pic, 0, &*m, 0.7, 0.05, 0.1, 0.9, 0.8), 0.8},
      {"keystone", imgproc::WarpHomographyRows(*pic, 35, 26, skew), 0.8},
      {"no sharpening", imgproc::RotateCropRows(*pic, {0.05, 0.1, 0.9, 0.8}, 0.7, 0), 0},
  };
  for (const Case& c : cases) {
    auto want = imgproc::SampleRows(c.rows);
    for (size_t i = 0; i < want->Pix.size(); i += 3) {
      // ConvertFloat and not Convert, because the comparison below is exact; Convert agrees with
      // the renderer only within a bound.
      const auto o = px.ConvertFloat(want->Pix[i], want->Pix[i + 1], want->Pix[i + 2]);
      std::copy(o.begin(), o.end(), want->Pix.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (c.sharpen > 0) Sharpen(*want, c.sharpen);
    // Bands of one row are the hardest cut, since every row above or below that sharpening needs
    // then belongs to another band. The last height, the full one, does the whole picture in one
    // call.
    for (int band : {1, 2, 4, 7, c.rows.H}) {
      auto got = NewRGB(c.rows.W, c.rows.H);
      // Each call writes only its own rows, from y up to but not including the end, so the calls
      // together must fill the picture. The end is cut to the height for the short last band.
      for (int y = 0; y < c.rows.H; y += band) renderBand(c.rows, px, c.sharpen, *got, y, std::min(y + band, c.rows.H));
      EXPECT_TRUE(samePixels(*got, *want)) << c.name << ", bands of " << band;
    }
    // renderRows chooses the bands itself, and the processor count may change the cut and how the
    // work is shared out. The result must not depend on either.
    for (int cpus : {1, 3}) {
      base::ScopedProcessorCount pin(cpus);
      EXPECT_TRUE(samePixels(*renderRows(c.rows, px, c.sharpen), *want)) << c.name << ", " << cpus << " cpus";
    }
  }
}

// A render may write into the memory of the last picture of its size freed:
// every sample is written, so the old picture's values never show.
TEST(RenderRows, IntoAFreedPictureGivesTheSameBits) {
  constexpr int w = 2400, h = 2400;  // large enough to be kept when freed
  auto pic = textured(w, h, 5);
  const auto rows = imgproc::RotateCropRows(*pic, {0, 0, 1, 1}, 0, 0);
  const Pixel px = Prepare(negativeRecipe(), kIdentity);
  Params other = negativeRecipe();
  other.Exposure = 1.5;
  const Pixel pxOther = Prepare(other, kIdentity);
  // A clock that stands still: the freed picture is kept however slowly
  // this runs (sanitizers).
  static base::FakeClock clock;
  base::SetKeepBudget(imgproc::DecodeBudget(), clock, std::chrono::seconds(1));
  // Drops whatever earlier tests left behind, so that the reference picture cannot itself be
  // written into old memory.
  base::ReturnFreedMemory();
  const RGBPtr fresh = renderRows(rows, px, 0.8);
  // The reference is copied into an ordinary vector. The picture fresh also lives to the end of
  // the test, so its memory is never freed here and cannot be the block that is handed out again.
  const std::vector<float> want(fresh->Pix.begin(), fresh->Pix.end());
  base::ReturnFreedMemory();
  const void* used = nullptr;
  {
    const RGBPtr brighter = renderRows(rows, pxOther, 0.8);
    used = brighter->Pix.data();
    ASSERT_NE(std::memcmp(brighter->Pix.data(), want.data(), want.size() * sizeof(float)), 0);
  }
  // Exactly one picture's memory is kept, 2400 x 2400 x 3 floats or 69,120,000 bytes. If nothing
  // were kept, the renders below would get new memory and test nothing.
  ASSERT_EQ(base::KeptBytes(), want.size() * sizeof(float));
  for (const int cpus : {1, 3}) {
    base::ScopedProcessorCount pin(cpus);
    const RGBPtr again = renderRows(rows, px, 0.8);
    // Proves that the memory really was used again. The picture is freed at the end of each round,
    // so the second round finds the same block.
    EXPECT_EQ(again->Pix.data(), used) << cpus;  // the freed picture's memory
    ASSERT_EQ(again->Pix.size(), want.size());
    EXPECT_EQ(std::memcmp(again->Pix.data(), want.data(), want.size() * sizeof(float)), 0) << cpus;
  }
  // Gives the large block back, so that later tests start without it.
  base::ReturnFreedMemory();
}

// ---- Sharpening ----

TEST(Sharpen, BlackPixelsAndFactorLimits) {
  struct Case {
    const char* name;
    float centre, around;
    double amount;
    float wantFactor;
  };
  // For grey pixels the luminance is the sample itself. With 0.5 on 0.01 the mean is (2 x 0.5 + 6
  // x 0.01) / 8 = 0.1325; amount 5 means a strength of 7.5, so the factor would be about 6.5 and
  // is cut to 2. With 0.05 on 0.9 the mean is 0.6875, the factor would be negative and is raised
  // to 0.5.
  const Case cases[] = {
      {"black stays black", 0, 0.8f, 3, 1},
      {"Y at 1e-6 is left alone", 1e-6f, 0.8f, 3, 1},
      {"bright point on dark: at most doubled", 0.5f, 0.01f, 5, 2},
      {"dark point on bright: at least halved", 0.05f, 0.9f, 5, 0.5f},
      {"flat area unchanged", 0.4f, 0.4f, 2, 1},
      {"amount 0 changes nothing", 0.5f, 0.01f, 0, 1},
  };
  for (const Case& c : cases) {
    auto pic = uniform(5, 5, c.around);
    paint(*pic, 2, 2, 1, c.centre);
    Sharpen(*pic, c.amount);
    EXPECT_FLOAT_EQ(pic->At(2, 2)[1], c.centre * c.wantFactor) << c.name;
  }
  // A black pixel beside a bright one does not darken its neighbour below
  // half.
  auto pic = uniform(3, 1, 0);
  pic->Pix[3] = pic->Pix[4] = pic->Pix[5] = 1;
  // The middle pixel's mean runs over the three pixels that exist: 2 x 1 over a weight of 4, or
  // 0.5. The factor would be 1 + 0.5 x 15 = 8.5 and is cut to 2. The black pixels are skipped, as
  // the factor divides by their luminance.
  Sharpen(*pic, 10);
  EXPECT_EQ(pic->At(0, 0)[0], 0);
  EXPECT_FLOAT_EQ(pic->At(1, 0)[0], 2);
}

TEST(Sharpen, AgainstOpenCV) {
  if (testutil::run("/usr/bin/python3 -c 'import numpy, cv2' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-opencv is not installed for /usr/bin/python3";
  }
  struct Case {
    int w, h;
    double amount;
  };
  // Besides two ordinary sizes there are single pixels, rows and columns and a 2x2 picture, where
  // most or all pixels lie on the border and the mean has to do without some neighbours.
  const Case cases[] = {{37, 23, 0.7}, {64, 48, 2.5}, {1, 1, 1}, {2, 1, 1}, {1, 5, 1}, {2, 2, 0.3}, {3, 7, 4}};
  std::mt19937 rng(16);
  testing_::Oracle o;
  o.script = std::string(PELORIN_SOURCE_DIR) + "/testdata/neg/render_oracle.py";
  std::vector<RGBPtr> pics;
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    auto pic = NewRGB(c.w, c.h);
    std::uniform_real_distribution<float> u(0, 1);
    // About one sample in twenty is set to 0. The channels are drawn separately, so this mostly
    // gives strong colours and only rarely a fully black pixel.
    for (float& v : pic->Pix) v = u(rng) < 0.05f ? 0 : u(rng);
    const std::string sub = "case" + std::to_string(k);
    std::filesystem::create_directory(o.dir / sub);
    o.put(sub + "/size.i64", std::vector<int64_t>{c.w, c.h});
    o.put(sub + "/pix.f32", pic->Pix);
    o.put(sub + "/amount.f64", std::vector<double>{c.amount});
    // The pictures are kept unsharpened until the script has run. One run handles all the cases,
    // so Python and its libraries are started only once.
    pics.push_back(pic);
  }
  o.run("sharpen");
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    const auto want = o.get<double>("case" + std::to_string(k) + "/out.f64");
    RGB& pic = *pics[k];
    Sharpen(pic, c.amount);
    ASSERT_EQ(want.size(), pic.Pix.size());
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_NEAR(pic.Pix[i], want[i], 1e-6) << c.w << "x" << c.h << " sample " << i;
    }
  }
}

// The mask written out plainly, pixel by pixel, in the float operations'
// order of the documented formula: the 3x3 weighted mean over the
// neighbours inside the picture, as one sum for the inner pixels.
void plainSharpen(RGB& pic, double amount) {
  const int W = pic.W, H = pic.H;
  // The luminance of the whole picture is taken before any pixel is changed. Sharpening works in
  // place, and reading neighbours already sharpened would make the result depend on the order of
  // the pixels.
  std::vector<float> Y(static_cast<size_t>(W) * H);
  for (size_t i = 0; i < Y.size(); ++i) {
    const float* s = &pic.Pix[3 * i];
    Y[i] = 0.2126f * s[0] + 0.7152f * s[1] + 0.0722f * s[2];
  }
  const auto y = [&](int x, int yy) { return Y[static_cast<size_t>(yy) * W + x]; };
  const float a = static_cast<float>(amount * 1.5);
  for (int yy = 0; yy < H; ++yy) {
    for (int x = 0; x < W; ++x) {
      const float v = y(x, yy);
      // Written as a negation so that a NaN luminance is skipped too, along with black and
      // negative ones; v <= 1e-6f would let the NaN through. It also keeps the division by v below
      // away from zero.
      if (!(v > 1e-6f)) continue;
      float m;
      if (x > 0 && x < W - 1 && yy > 0 && yy < H - 1) {
        // The grouping of the sums is part of the expected result: float addition rounds at each
        // step, so another order could change the last bit, and the comparison is bit for bit. The
        // weights add up to 2 + 4 x 1 + 4 x 0.5 = 8.
        m = (2.0f * v + (y(x, yy - 1) + y(x, yy + 1) + y(x - 1, yy) + y(x + 1, yy)) +
             0.5f * (y(x - 1, yy - 1) + y(x + 1, yy - 1) + y(x - 1, yy + 1) + y(x + 1, yy + 1))) /
            8.0f;
      } else {
        float sum = 0, wsum = 0;
        for (int dy = -1; dy <= 1; ++dy) {
          for (int dx = -1; dx <= 1; ++dx) {
            // Neighbours outside the picture are left out, and the sum is divided by the weights
            // actually used. In the corner of a larger picture these are 2 + 1 + 1 + 0.5 = 4.5, so
            // a flat area keeps its value up to the edge.
            if (x + dx < 0 || x + dx >= W || yy + dy < 0 || yy + dy >= H) continue;
            const float wt = dx == 0 && dy == 0 ? 2.0f : (dx == 0 || dy == 0 ? 1.0f : 0.5f);
            sum += wt * y(x + dx, yy + dy);
            wsum += wt;
          }
        }
        m = sum / wsum;
      }
      float f = (v + (v - m) * a) / v;
      // Both limits are plain comparisons, which are false for a NaN. A pixel next to a NaN
      // therefore gets a NaN factor and not one of the limits, and the vectorised code has to do
      // the same.
      if (f < 0.5f) f = 0.5f;
      if (f > 2.0f) f = 2.0f;
      for (int c = 0; c < 3; ++c) pic.Pix[(static_cast<size_t>(yy) * W + x) * 3 + c] *= f;
    }
  }
}

// The vectorised rows give the plain mask's bits on every instruction set,
// for widths below, at and past the vector lengths (the row's rest done
// plainly), with black pixels, values at the 1e-6 cut, a negative sample
// and a NaN among smooth and noisy ones; and in the fused render pass.
TEST(Sharpen, EveryTargetGivesThePlainMask) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<float> u(0, 1);
  std::vector<RGBPtr> pics;
  // With the narrow sizes a row has few inner pixels or none; the others leave rests of various
  // lengths after the last full vector.
  for (int w : {1, 2, 3, 4, 5, 9, 17, 18, 37, 70}) {
    for (int h : {1, 2, 3, 6}) {
      auto pic = NewRGB(w, h);
      for (size_t i = 0; i < pic->Pix.size(); ++i) {
        const float r = u(rng);
        pic->Pix[i] = r < 0.05f ? 0 : (r < 0.08f ? 1e-6f : 0.3f + 0.4f * u(rng));
      }
      // Sample 7 is the green one of the third pixel. With its weight of 0.7152 it makes that
      // pixel's luminance negative, as the other two samples are below 0.7. The size condition
      // leaves the smallest pictures without it.
      if (w * h > 20) pic->Pix[7] = -0.5f;
      // A NaN in the second row's third pixel.
      if (w * h > 20 && h >= 2 && w >= 3) pic->Pix[3 * (w + 2) + 1] = std::numeric_limits<float>::quiet_NaN();
      pics.push_back(pic);
    }
  }
  for (double amount : {0.7, 4.0}) {
    for (const auto& t : base::testing::SimdTargets()) {
      // Holds the instruction set for this round only. Each target and each amount starts from
      // fresh clones, because Sharpen overwrites its picture.
      base::testing::ForceSimdTarget force(t.bits);
      for (const RGBPtr& pic : pics) {
        auto want = pic->Clone();
        plainSharpen(*want, amount);
        auto got = pic->Clone();
        Sharpen(*got, amount);
        // Compared as bytes, since a NaN never equals itself and samePixels would fail on a
        // correct result. It is also stricter: zeros of different sign count as different.
        ASSERT_EQ(std::memcmp(got->Pix.data(), want->Pix.data(), 4 * want->Pix.size()), 0)
            << t.name << ", " << pic->W << "x" << pic->H << ", amount " << amount;
      }
    }
  }
}

// ---- Colour round trip ----

// ImageMagick's built-in pictures, made linear and exposed onto a negative
// of known base, gamma and levels, render back to the positive through the
// same tone curve.
TEST(Render, NegativeRoundTrip) {
  if (!testutil::haveTool("convert") ||
      testutil::run("/usr/bin/python3 -c 'import numpy, cv2, skimage' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs ImageMagick and python3-opencv, python3-skimage for /usr/bin/python3";
  }
  for (const std::string name : {"rose", "logo"}) {
    // Saturation, contrast, temperature and tint are put at neutral values, so that the render
    // only undoes the film and any colour shift is the converter's own.
    Params p = negativeRecipe();
    p.FilmGamma = 0.6;
    p.Saturation = 1;
    p.Contrast = 1;
    p.Temp = 0;
    p.Tint = 0;
    testing_::Oracle o;
    o.script = std::string(PELORIN_SOURCE_DIR) + "/testdata/neg/render_oracle.py";
    // The script gets the base, the levels and the gamma from the recipe itself, so the negative
    // is exposed with the same numbers that Render uses to invert it.
    o.put("film.f64", std::vector<double>{p.Base[0], p.Base[1], p.Base[2], p.DHi[0], p.DHi[1], p.DHi[2], p.FilmGamma});
    o.run("negative:" + name);
    const auto size = o.get<int64_t>("size.i64");
    ASSERT_EQ(size.size(), 2u);
    auto neg = NewRGB(static_cast<int>(size[0]), static_cast<int>(size[1]));
    const auto negPix = o.get<float>("neg.f32");
    neg->Pix.assign(negPix.begin(), negPix.end());
    ASSERT_EQ(neg->Pix.size(), static_cast<size_t>(size[0] * size[1] * 3));
    auto out = Render(neg, nullptr, {}, 0, false, p);
    ASSERT_EQ(out->W, neg->W);
    ASSERT_EQ(out->H, neg->H);
    o.put("out.f32", out->Pix);
    // Runs in the same oracle directory as the first step, so the script can compare the render
    // with what it made there before.
    o.run("deltae");
    const auto de = o.get<double>("de.f64");
    ASSERT_EQ(de.size(), 1u);
    // A CIEDE2000 difference of about 1 is commonly taken as the smallest the eye can notice.
    EXPECT_LT(de[0], 1.0) << name;
  }
}

// ---- Hostile pictures ----

TEST(Render, HostilePicturesNeverCrash) {
  std::vector<std::pair<const char*, RGBPtr>> pics;
  pics.emplace_back("0x0", NewRGB(0, 0));
  pics.emplace_back("1x1", uniform(1, 1, 0.5f));
  pics.emplace_back("1x7", textured(1, 7, 17));
  auto odd = textured(24, 16, 18, true);
  // As 7 and 3 have no common factor, the steps go through the channels in turn: sample 0 is a red
  // NaN, 7 a green Inf, 14 a blue -Inf, then again. Most pixels keep all their samples, so good
  // and bad ones are neighbours.
  for (size_t i = 0; i < odd->Pix.size(); i += 7) odd->Pix[i] = (i % 3 == 0) ? kNaN : (i % 3 == 1 ? kInf : -kInf);
  pics.emplace_back("NaN and Inf", odd);
  auto nanAll = uniform(8, 8, kNaN);
  pics.emplace_back("all NaN", nanAll);

  std::vector<std::pair<const char*, std::function<void(Params&)>>> recipes = {
      {"plain", [](Params&) {}},
      {"heal everything",
       [](Params& p) {
         p.Dust.Auto = true;
         p.Dust.Engine = "classic";
         // The second spot has its centre outside the picture and a radius large enough to cover
         // all of it, which leaves no clean surround to heal from.
         p.Dust.Spots = {{0.5, 0.5, 0.3}, {2, -1, 5}};
       }},
      {"positive heal",
       [](Params& p) {
         p.Mode = "pos";
         p.Dust.Auto = true;
       }},
      {"keystone and sharpen",
       [](Params& p) {
         p.Quad = quad();
         p.Sharpen = 2;
       }},
      {"lens, angle, crop",
       [](Params& p) {
         p.Lens = poly3Lens();
         p.Angle = 3;
         p.Crop = {0.2, 0.2, 0.5, 0.5};
       }},
  };
  for (const auto& [pname, pic] : pics) {
    for (const auto& [rname, edit] : recipes) {
      Params p = negativeRecipe();
      edit(p);
      for (int limit : {0, 1, 5}) {
        // No picture here has exactly three pixels, so the three-byte mask always has the wrong
        // length and must be passed over without being read as a full one.
        auto out = Render(pic, nullptr, std::vector<uint8_t>(3, 1), limit, true, p);
        ASSERT_NE(out, nullptr);
        EXPECT_GE(out->W, 1) << pname << " " << rname;
        EXPECT_GE(out->H, 1) << pname << " " << rname;
        EXPECT_EQ(out->Pix.size(), static_cast<size_t>(out->W) * out->H * 3);
        // Whatever goes in, the output has to be finite. Even the 0x0 picture gives at least one
        // pixel here, and it is held to the same rule.
        for (float v : out->Pix) ASSERT_TRUE(std::isfinite(v)) << pname << " " << rname << " limit " << limit;
      }
      // CleanDust gets a clone, as it takes the picture while pic is still needed for the next
      // recipe. Unlike Render it keeps the size, so the 0x0 picture stays empty.
      RenderSource src{pic->Clone(), nullptr, {}};
      auto healed = CleanDust(src, p);
      EXPECT_EQ(healed->W, pic->W);
    }
  }
  for (const auto& [pname, pic] : pics) {
    auto copy = pic->Clone();
    Sharpen(*copy, 1);  // no crash on any size
  }
}

}  // namespace
}  // namespace pelorin::neg
