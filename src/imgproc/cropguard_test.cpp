#include "imgproc/cropguard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "base/cpu.h"
#include "imgproc/measuretest.h"

namespace pelorin::imgproc {
namespace {

using testutil::Fill;
using testutil::Flat;

constexpr float kBase = 0.5f;
const BaseColor kGrey{kBase, kBase, kBase};
constexpr float kDense = 0.1f;   // 0.7 denser than the base
constexpr float kBright = 0.9f;  // lighter than the base

// Pixel rectangle [x0, x1) x [y0, y1) of a W x H picture as a Rect.
Rect px(int x0, int y0, int x1, int y1, int W, int H) {
  return Rect{static_cast<double>(x0) / W, static_cast<double>(y0) / H, static_cast<double>(x1 - x0) / W,
              static_cast<double>(y1 - y0) / H};
}

void expectRect(const Rect& got, const Rect& want, const std::string& name) {
  EXPECT_NEAR(got.X, want.X, 1e-9) << name;
  EXPECT_NEAR(got.Y, want.Y, 1e-9) << name;
  EXPECT_NEAR(got.W, want.W, 1e-9) << name;
  EXPECT_NEAR(got.H, want.H, 1e-9) << name;
}

// A 600 x 400 grey base with a frame of content in columns [150, 450) from
// row contentTop to 300, and (with denseBelow) more content in rows
// [310, 400), which keeps the surroundings from counting as plain base.
RGBPtr guardScene(int contentTop, bool denseBelow) {
  auto p = Flat(600, 400, {kBase, kBase, kBase});
  Fill(*p, 150, contentTop, 450, 300, {kDense, kDense, kDense});
  if (denseBelow) Fill(*p, 150, 310, 450, 400, {kDense, kDense, kDense});
  return p;
}

TEST(GuardCrop, Table) {
  const int W = 600, H = 400;
  const Rect crop = px(150, 120, 450, 300, W, H);   // 300 x 180: no frame format
  const Rect crop15 = px(150, 100, 450, 300, W, H);  // 300 x 200: 1.5
  const Rect fa = px(150, 0, 450, 400, W, H);
  auto brightEnd = guardScene(100, true);
  Fill(*brightEnd, 150, 97, 450, 98, {kBright, kBright, kBright});
  auto contentAbove = guardScene(80, true);
  struct Case {
    std::string name;
    RGBPtr pic;
    Rect crop, film;
    Rect want;
  };
  const Case cases[] = {
      // Content continues 20 rows (5 per cent) above the crop, then plain
      // base up to the picture's edge: the top goes to the last content row
      // minus max(trunc(0.006 * 400), 2) = 2, and the widened 300 x 202 crop
      // has the 1.5 format.
      {"walk past content", guardScene(100, true), crop, fa, px(150, 98, 450, 300, W, H)},
      // The content ends at a row lighter than the base, 3 rows beyond the
      // last content row: that row is the answer.
      {"walk stops at light", brightEnd, crop, fa, px(150, 97, 450, 300, W, H)},
      // Content only 8 rows (2 per cent) beyond the crop: nothing moves.
      {"moved too little", guardScene(112, true), crop, fa, crop},
      // A crop of frame format 1.5 stays although content continues.
      {"frame format kept", contentAbove, crop15, fa, crop15},
      // Plain base all around within the whole film area: every side lies
      // more than 0.08 from the film area's edge and goes out to it.
      {"plain surroundings", guardScene(120, false), crop, Rect{0, 0, 1, 1}, Rect{0, 0, 1, 1}},
      // A full or invalid film area counts as the whole picture.
      {"full film area", guardScene(120, false), crop, Rect{}, Rect{0, 0, 1, 1}},
      {"full crop", guardScene(100, true), Rect{0, 0, 1, 1}, fa, Rect{0, 0, 1, 1}},
      {"zero crop", guardScene(100, true), Rect{}, fa, Rect{}},
      {"invalid crop", guardScene(100, true), Rect{0.3, 0.2, 0, 0.5}, fa, Rect{0.3, 0.2, 0, 0.5}},
      {"tiny picture", Flat(39, 300, {kDense, kDense, kDense}), crop, fa, crop},
      {"crop under 10 px", guardScene(100, true), px(150, 120, 155, 300, W, H), fa, px(150, 120, 155, 300, W, H)},
      {"crop off the picture", guardScene(100, true), Rect{-0.5, -0.5, 0.9, 0.9}, Rect{-0.2, -0.1, 0.5, 0.5},
       Rect{-0.5, -0.5, 0.9, 0.9}},
  };
  for (const Case& c : cases) {
    const Rect got = GuardCrop(*c.pic, c.crop, c.film, kGrey);
    if (c.name == "crop off the picture") continue;  // must only not crash
    expectRect(got, c.want, c.name);
  }
}

TEST(TrimBare, Table) {
  // Bare light in the top two rows; the second is 1.8 times as bright as
  // the row three further in.
  auto two = Flat(200, 200, {kBase, kBase, kBase});
  Fill(*two, 0, 0, 200, 2, {kBright, kBright, kBright});
  // Bare light in the first max(trunc(0.04 * 200), 3) + 1 = 9 rows.
  auto deep = Flat(200, 200, {kBase, kBase, kBase});
  Fill(*deep, 0, 0, 200, 9, {kBright, kBright, kBright});
  // Bare rows barely brighter than the picture further in.
  auto faint = Flat(200, 200, {0.6f, 0.6f, 0.6f});
  Fill(*faint, 0, 0, 200, 2, {0.7f, 0.7f, 0.7f});
  // Bare light on the right, inside a smaller crop.
  auto right = Flat(300, 200, {kBase, kBase, kBase});
  Fill(*right, 248, 0, 250, 200, {kBright, kBright, kBright});
  struct Case {
    std::string name;
    RGBPtr pic;
    Rect crop, want;
  };
  const Case cases[] = {
      {"two bare rows", two, Rect{}, px(0, 3, 200, 200, 200, 200)},
      {"too deep", deep, Rect{0, 0, 1, 1}, Rect{0, 0, 1, 1}},
      {"not brighter", faint, Rect{0, 0, 1, 1}, Rect{0, 0, 1, 1}},
      {"right side", right, px(50, 0, 250, 200, 300, 200), px(50, 0, 247, 200, 300, 200)},
      {"plain", Flat(200, 200, {kBase, kBase, kBase}), px(10, 10, 190, 190, 200, 200), px(10, 10, 190, 190, 200, 200)},
      {"invalid crop", two, Rect{0.1, 0.1, -1, 0.5}, px(0, 3, 200, 200, 200, 200)},
      {"crop under 40", two, px(0, 0, 39, 200, 200, 200), px(0, 0, 39, 200, 200, 200)},
      {"tiny picture", Flat(39, 39, {kBright, kBright, kBright}), Rect{}, Rect{0, 0, 1, 1}},
  };
  for (const Case& c : cases) expectRect(TrimBare(*c.pic, c.crop, kGrey), c.want, c.name);
}

TEST(TrimMargin, Table) {
  const float denser = kBase * static_cast<float>(std::pow(10.0, -0.1));
  // 100 rows: the bottom three are plain base, the rows above 0.1 denser.
  auto margin = Flat(200, 100, {denser, denser, denser});
  Fill(*margin, 0, 97, 200, 100, {kBase, kBase, kBase});
  // The same margin with a red channel 0.07 off the base.
  auto off = Flat(200, 100, {denser, denser, denser});
  const float offRed = kBase * static_cast<float>(std::pow(10.0, -0.07));
  Fill(*off, 0, 97, 200, 100, {offRed, kBase, kBase});
  // A crop of 66 rows never trims (trunc(0.06 * 66) = 3 leaves no m).
  auto short66 = Flat(200, 66, {denser, denser, denser});
  Fill(*short66, 0, 63, 200, 66, {kBase, kBase, kBase});
  struct Case {
    std::string name;
    RGBPtr pic;
    Rect want;
  };
  const Case cases[] = {
      {"plain margin", margin, px(0, 0, 200, 96, 200, 100)},
      {"margin off the base", off, Rect{0, 0, 1, 1}},
      {"66 rows", short66, Rect{0, 0, 1, 1}},
      {"uniform base", Flat(200, 100, {kBase, kBase, kBase}), Rect{0, 0, 1, 1}},
  };
  for (const Case& c : cases) expectRect(TrimMargin(*c.pic, Rect{}, kGrey), c.want, c.name);
}

TEST(TrimShadow, Table) {
  // Two rows at the top darker than 0.8 x the inner 0.5th percentile.
  auto two = Flat(200, 200, {kBase, kBase, kBase});
  Fill(*two, 0, 0, 200, 2, {0.1f, 0.1f, 0.1f});
  // A dark band reaching the depth limit D = max(trunc(0.03 * 200), 3) = 6.
  auto deep = Flat(200, 200, {kBase, kBase, kBase});
  Fill(*deep, 0, 0, 200, 7, {0.1f, 0.1f, 0.1f});
  // Glare: the rightmost column brighter than 1.1 x the inner top.
  auto glare = Flat(200, 200, {kBase, kBase, kBase});
  Fill(*glare, 199, 0, 200, 200, {0.9f, 0.9f, 0.9f});
  // A dark band starting one row in, after a normal first row.
  auto inset = Flat(200, 200, {kBase, kBase, kBase});
  Fill(*inset, 0, 196, 200, 199, {0.1f, 0.1f, 0.1f});
  struct Case {
    std::string name;
    RGBPtr pic;
    Rect crop, want;
  };
  const Case cases[] = {
      {"two dark rows", two, Rect{}, px(0, 3, 200, 200, 200, 200)},
      {"reaches the limit", deep, Rect{0, 0, 1, 1}, Rect{0, 0, 1, 1}},
      {"glare column", glare, Rect{0, 0, 1, 1}, px(0, 0, 198, 200, 200, 200)},  // last kept 197
      {"band one row in", inset, Rect{0, 0, 1, 1}, px(0, 0, 200, 195, 200, 200)},
      {"black picture", Flat(200, 200, {0, 0, 0}), Rect{0, 0, 1, 1}, Rect{0, 0, 1, 1}},
      {"crop under 40", two, px(0, 0, 200, 39, 200, 200), px(0, 0, 200, 39, 200, 200)},
      {"invalid crop", Flat(200, 200, {kBase, kBase, kBase}), Rect{0, 0, 0.5, -1}, Rect{0, 0, 1, 1}},
  };
  for (const Case& c : cases) expectRect(TrimShadow(*c.pic, c.crop), c.want, c.name);
}

TEST(CropRects, AspectThinSidesAndFormat) {
  EXPECT_DOUBLE_EQ(aspectOf(600, 400, Rect{0, 0, 1, 1}), 1.5);
  EXPECT_DOUBLE_EQ(aspectOf(600, 400, Rect{0, 0, 0.5, 1}), 400.0 / 300);
  EXPECT_DOUBLE_EQ(aspectOf(600, 400, Rect{0, 0, 0.001, 0.001}), 0.6);  // short side counts 1
  EXPECT_DOUBLE_EQ(aspectOf(600, 400, Rect{}), 0);

  struct Thin {
    Rect crop, fa, want;
  };
  const Thin thin[] = {
      {{0.05, 0.05, 0.9, 0.9}, {0, 0, 1, 1}, {0.05, 0.05, 0.9, 0.9}},   // all sides close: kept
      {{0.2, 0.05, 0.75, 0.9}, {0, 0, 1, 1}, {0, 0.05, 0.95, 0.9}},     // left wide: goes out
      {{0.3, 0.3, 0.4, 0.4}, {0.1, 0.1, 0.8, 0.8}, {0.1, 0.1, 0.8, 0.8}},  // all wide
      {{0.17, 0.1, 0.8, 0.8}, {0.1, 0.1, 0.8, 0.8}, {0.17, 0.1, 0.8, 0.8}},  // 0.07 in, past on the right: kept
      {{0.25, 0.1, 0.65, 0.8}, {0.1, 0.1, 0.8, 0.8}, {0.1, 0.1, 0.8, 0.8}},  // 0.15 in: goes out
  };
  for (const Thin& t : thin) expectRect(keepThinSides(t.crop, t.fa), t.want, "keepThinSides");

  // 600 x 400: g of 1.5 wins; else the film area's format brings
  // keepThinSides; else g.
  const Rect g15{0.1, 0.1, 0.5, 0.5};        // 300 x 200
  const Rect gOdd{0.1, 0.1, 0.5, 0.3};       // 300 x 120: 2.5
  const Rect c{0.3, 0.3, 0.3, 0.3};
  const Rect fa13{0.1, 0, 0.6, 0.9};         // 360 x 360: 1.0
  const Rect faOdd{0, 0, 1, 0.3};            // 600 x 120: 5
  expectRect(fullIfFormat(600, 400, g15, c, fa13), g15, "g has format");
  expectRect(fullIfFormat(600, 400, gOdd, c, fa13), keepThinSides(c, fa13), "film area has format");
  expectRect(fullIfFormat(600, 400, gOdd, c, faOdd), gOdd, "neither");
  // Within 3 per cent of 2.7, not at 3 per cent.
  expectRect(fullIfFormat(600, 400, Rect{0, 0, 2.7 * 1.029 / 6, 0.25}, c, fa13), Rect{0, 0, 2.7 * 1.029 / 6, 0.25},
             "2.7 + 2.9%");
  expectRect(fullIfFormat(600, 400, Rect{0, 0, 2.7 * 1.031 / 6, 0.25}, c, fa13), keepThinSides(c, fa13), "2.7 + 3.1%");
}

TEST(CropGuard, SameAnswerOnAnyNumberOfThreadsAndBadPictures) {
  auto p = guardScene(100, true);
  const Rect crop{0.25, 0.3, 0.5, 0.45}, fa{0.25, 0, 0.5, 1};
  auto run = [&] {
    std::ostringstream o;
    o.precision(17);
    for (const Rect& r : {GuardCrop(*p, crop, fa, kGrey), TrimBare(*p, crop, kGrey), TrimMargin(*p, crop, kGrey),
                          TrimShadow(*p, crop)}) {
      o << r.X << ' ' << r.Y << ' ' << r.W << ' ' << r.H << ';';
    }
    return o.str();
  };
  std::string one;
  {
    base::ScopedProcessorCount n(1);
    one = run();
  }
  {
    base::ScopedProcessorCount n(5);
    EXPECT_EQ(run(), one);
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Rect crops[] = {Rect{}, Rect{0.1, 0.1, 0.8, 0.8}, Rect{-1, -1, 0.5, 0.5}, Rect{0.9, 0.9, 0.5, 0.5},
                        Rect{std::nan(""), 0.1, 0.5, 0.5}, Rect{0.1, 0.1, 1e300, 1e-300}};
  const BaseColor bases[] = {kGrey, BaseColor{0, 0, 0}, BaseColor{-1, -1, -1}, BaseColor{nan, 1, 1}};
  for (const auto& [name, pic] : testutil::BadPictures()) {
    SCOPED_TRACE(name);
    for (const Rect& c : crops) {
      for (const BaseColor& b : bases) {
        GuardCrop(*pic, c, crops[static_cast<size_t>(&b - bases) % 6], b);
        TrimBare(*pic, c, b);
        TrimMargin(*pic, c, b);
      }
      TrimShadow(*pic, c);
    }
  }
}

}  // namespace
}  // namespace pelorin::imgproc
