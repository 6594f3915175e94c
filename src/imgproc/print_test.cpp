/*
 * Tests the print functions in order of use: page pixels and render edge against worked numbers,
 * then layouts against pictures put together here from Resize and At, then refusals by their full
 * message. The layout checks compare floats exactly, so PrintLayout has to crop first and resize
 * once, with the same target size as the test. A sweep over small random sizes checks dimensions
 * alone, where rounding could leave a side of 0.
 */
#include "imgproc/print.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/error.h"
#include "imgproc/testutil.h"

namespace pelorin::imgproc {
namespace {

// Returns the message of the base::Error that fn throws, or an empty string when fn returns, so a
// call that is wrongly accepted fails the comparison. Other exception types pass through and fail
// the test.
std::string ErrorText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const base::Error& e) {
    return e.what();
  }
  return "";
}

TEST(Print, PrintPixels) {
  struct Case {
    double a, b, dpi, aspect;
    int w, h;
  };
  // Swapped sides must give the same page, and the aspect alone turns it. The last row has 18000 *
  // 12000 = 216,000,000 pixels, under the limit of 2^28 = 268,435,456.
  const std::vector<Case> cases = {
      {10, 8, 300, 1.5, 3000, 2400},
      {8, 10, 300, 1.5, 3000, 2400},
      {10, 8, 300, 0.667, 2400, 3000},
      {8, 10, 300, 0.667, 2400, 3000},
      {5, 5, 300, 1, 1500, 1500},
      {6, 4, 100.25, 1.2, 602, 401},  // 601.5 and 400.999...: halves away from zero
      {60, 40, 300, 1.5, 18000, 12000},  // 40 x 60 inches at 300 dpi still fits
  };
  for (const auto& c : cases) {
    const auto [w, h] = PrintPixels(c.a, c.b, c.dpi, c.aspect);
    EXPECT_EQ(w, c.w) << c.a << "x" << c.b << " aspect " << c.aspect;
    EXPECT_EQ(h, c.h) << c.a << "x" << c.b << " aspect " << c.aspect;
  }
}

TEST(Print, RenderEdge) {
  // On a 3000 x 2400 page a 1.5 picture fits at full width, 3000 / 1.5 = 2000 high. To fill, it
  // needs the full height, so its width grows to 2400 * 1.5 = 3600. The result is the longer side
  // plus 2.
  EXPECT_EQ(RenderEdgeForPrint(3000, 2400, false, 1.5), 3002);  // 3000 x 2000
  EXPECT_EQ(RenderEdgeForPrint(3000, 2400, true, 1.5), 3602);   // 3600 x 2400
  EXPECT_EQ(RenderEdgeForPrint(2400, 3000, false, 1.5), 2402);  // 2400 x 1600
  EXPECT_EQ(RenderEdgeForPrint(2400, 3000, true, 1.5), 4502);   // 4500 x 3000
  EXPECT_EQ(RenderEdgeForPrint(3000, 2400, true, 1.0), 3002);   // 3000 x 3000
  // A portrait picture on a landscape page is limited by the height, so here the long edge is the
  // height.
  EXPECT_EQ(RenderEdgeForPrint(3000, 2400, false, 0.5), 2402);  // 1200 x 2400
  // Rounding up comes before the 2 is added: 1000.1 becomes 1001, then 1003. Rounding to nearest
  // would give 1002.
  EXPECT_EQ(RenderEdgeForPrint(1000, 1000, true, 1.0001), 1003); // ceil(1000.1)
}

TEST(Print, FitBandsAndFillCrop) {
  // Fitted to 3000 columns, the height is 3000 * 2001 / 3002 = 1999.67, rounded to 2000. That
  // leaves (2400 - 2000) / 2 = 200 white rows above and below.
  auto p = testutil::Random(3002, 2001, 4);
  auto fit = PrintLayout(*p, 3000, 2400, false);
  ASSERT_EQ(fit->W, 3000);
  ASSERT_EQ(fit->H, 2400);
  auto r = p->Resize(3000, 2000);
  // Rows 199 and 2200 are the white rows that touch the picture, so a shift by one row shows.
  for (int y : {0, 100, 199, 2200, 2399})
    for (int x : {0, 1500, 2999}) EXPECT_EQ(fit->At(x, y), (std::array<float, 3>{1, 1, 1})) << x << "," << y;
  for (int y = 200; y < 2200; y += 37)
    for (int x = 0; x < 3000; x += 61) ASSERT_EQ(fit->At(x, y), r->At(x, y - 200)) << x << "," << y;
  EXPECT_TRUE(fit->IR.empty());

  auto fill = PrintLayout(*p, 3000, 2400, true);
  ASSERT_EQ(fill->W, 3000);
  ASSERT_EQ(fill->H, 2400);
  // The 2501 x 2001 block from column 250 (2001 * 1.25, rounded; (3002 -
  // 2501) / 2 truncated), resized to the page.
  auto block = NewRGB(2501, 2001);
  for (int y = 0; y < 2001; ++y)
    for (int x = 0; x < 2501; ++x)
      for (int c = 0; c < 3; ++c) block->Pix[(static_cast<size_t>(y) * 2501 + x) * 3 + c] = p->At(x + 250, y)[c];
  EXPECT_EQ(fill->Pix, block->Resize(3000, 2400)->Pix);
}

TEST(Print, SquareOnSquareIgnoresFill) {
  auto p = testutil::Random(300, 300, 8);
  // Gives the source an infrared plane, so that the empty IR of both results proves it was
  // dropped.
  p->IR.assign(300 * 300, 1);
  auto a = PrintLayout(*p, 200, 200, false);
  auto b = PrintLayout(*p, 200, 200, true);
  EXPECT_EQ(a->Pix, b->Pix);
  EXPECT_TRUE(a->IR.empty());
  EXPECT_TRUE(b->IR.empty());
}

// Whatever the picture, a valid page comes out at exactly its size.
TEST(Print, LayoutAlwaysGivesThePage) {
  std::mt19937 rng(99);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int i = 0; i < 300; ++i) {
    const int w = pick(1, 120), h = pick(1, 120);
    // Some pages are 1 to 3 pixels wide or high, and both when i is a multiple of 70. There a
    // fitted side or a crop can round to 0: a 120 x 1 picture on a page 3 wide would be 0.025
    // high.
    const int pw = i % 10 == 0 ? pick(1, 3) : pick(1, 250);
    const int ph = i % 7 == 0 ? pick(1, 3) : pick(1, 250);
    auto p = testutil::Random(w, h, static_cast<uint32_t>(i));
    for (bool fill : {false, true}) {
      auto out = PrintLayout(*p, pw, ph, fill);
      ASSERT_EQ(out->W, pw) << w << "x" << h << " on " << pw << "x" << ph << " fill " << fill;
      ASSERT_EQ(out->H, ph) << w << "x" << h << " on " << pw << "x" << ph << " fill " << fill;
      ASSERT_EQ(out->Pix.size(), static_cast<size_t>(pw) * ph * 3);
    }
  }
  // Extreme but valid pages.
  auto p = testutil::Random(7, 5, 1);
  // 65535 is the longest side allowed; the refusal cases below try 65536.
  for (auto [pw, ph] : {std::pair{65535, 1}, std::pair{1, 65535}, std::pair{1, 1}}) {
    for (bool fill : {false, true}) {
      auto out = PrintLayout(*p, pw, ph, fill);
      EXPECT_EQ(out->W, pw);
      EXPECT_EQ(out->H, ph);
    }
  }
  // A picture without pixels still gives the page.
  auto e = PrintLayout(*NewRGB(0, 0), 4, 3, true);
  EXPECT_EQ(e->Pix.size(), 36u);
}

TEST(Print, OutOfRangeIsRefused) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  auto p = testutil::Random(4, 4, 2);
  struct Case {
    const char* name;
    std::function<void()> fn;
    std::string err;
  };
  // Sides are checked after rounding: 0.001 * 300 = 0.3 gives 0, and a NaN is reported as 0. 18000
  // x 18000 passes the side limit but has 324,000,000 pixels. The negative page is landscape too,
  // and -2400 is its larger side. With aspect 1e9 the page is valid, but the render would be too
  // long, so the message names the aspect.
  const std::vector<Case> cases = {
      {"tiny print", [] { PrintPixels(0.001, 0.001, 300, 1.5); }, "print: page of 0x0 pixels is out of range"},
      {"one side 0", [] { PrintPixels(10, 0.001, 300, 1.5); }, "print: page of 3000x0 pixels is out of range"},
      {"side too long", [] { PrintPixels(300, 1, 300, 1.5); }, "print: page of 90000x300 pixels is out of range"},
      {"too many pixels", [] { PrintPixels(60, 60, 300, 1); }, "print: page of 18000x18000 pixels is out of range"},
      {"NaN dpi", [&] { PrintPixels(10, 8, nan, 1.5); }, "print: page of 0x0 pixels is out of range"},
      {"negative size", [] { PrintPixels(-10, -8, 300, 1.5); }, "print: page of -2400x-3000 pixels is out of range"},
      {"NaN aspect", [&] { PrintPixels(10, 8, 300, nan); }, "print: picture aspect NaN is out of range"},
      {"zero aspect", [] { PrintPixels(10, 8, 300, 0); }, "print: picture aspect 0 is out of range"},
      {"infinite aspect", [&] { PrintPixels(10, 8, 300, inf); }, "print: picture aspect +Inf is out of range"},
      {"edge of empty page", [] { RenderEdgeForPrint(0, 0, false, 1.5); }, "print: page of 0x0 pixels is out of range"},
      {"edge, negative aspect", [] { RenderEdgeForPrint(3000, 2400, true, -1.5); }, "print: picture aspect -1.5 is out of range"},
      {"edge too long to render", [] { RenderEdgeForPrint(3000, 2400, true, 1e9); }, "print: picture aspect 1e+09 is out of range"},
      {"layout on empty page", [&] { PrintLayout(*p, 0, 10, false); }, "print: page of 0x10 pixels is out of range"},
      {"layout on huge page", [&] { PrintLayout(*p, 20000, 20000, true); }, "print: page of 20000x20000 pixels is out of range"},
      {"layout on long page", [&] { PrintLayout(*p, 65536, 1, true); }, "print: page of 65536x1 pixels is out of range"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorText(c.fn), c.err) << c.name;
}

}  // namespace
}  // namespace pelorin::imgproc
