#include "neg/workcrop.h"

#include <gtest/gtest.h>

#include <limits>

#include "imgproc/testutil.h"

namespace pelorin::neg {
namespace {

using imgproc::Rect;

TEST(WorkCrop, SizesTable) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    int W, H;
    Rect crop;
    double inset;
    int width;
    int wantW, wantH;
  };
  const Case cases[] = {
      // 0.9 x 0.5 x 1000 = 450 pixels scaled to 400; 0.9 x 0.6 x 500 = 270 -> 240.
      {"crop", 1000, 500, {0.1, 0.2, 0.5, 0.6}, 0.05, 400, 400, 240},
      {"full", 1000, 500, {}, 0.03, 600, 600, 300},
      // Slivers and crops outside the picture stand for the whole picture.
      {"sliver", 1000, 500, {0.5, 0, 1e-9, 1}, 0.05, 400, 400, 200},
      {"taller than 20 times its width", 1000, 500, {0.5, 0, 0.02, 1}, 0.05, 400, 400, 200},
      {"not finite", 1000, 500, {nan, 0, 0.5, 0.5}, 0.05, 400, 400, 200},
      {"outside", 1000, 500, {1.5, 0, 0.3, 1}, 0.05, 400, 400, 200},
      // Cut to the unit square: (0.8, 0) to (1, 1) is 200 x 500 pixels.
      {"reaching outside", 1000, 500, {0.8, -0.5, 0.6, 2}, 0, 100, 100, 250},
      // A whole picture 100 times taller than wide gets a narrower work
      // picture: at most 20 times the asked width in rows.
      {"tall picture", 10, 1000, {}, 0, 400, 80, 8000},
  };
  for (const Case& c : cases) {
    auto pic = imgproc::testutil::Random(c.W, c.H, 1);
    const auto w = cropWork(*pic, c.crop, 0, c.inset, c.width);
    EXPECT_EQ(w->W, c.wantW) << c.name;
    EXPECT_EQ(w->H, c.wantH) << c.name;
    EXPECT_LE(w->H, 20 * c.width) << c.name;
  }
  EXPECT_EQ(cropWork(*imgproc::NewRGB(0, 0), Rect{}, 0, 0.03, 400)->Pix.size(), 0u);
}

TEST(WorkCrop, SamplesTheInsetTurnedCrop) {
  auto pic = imgproc::testutil::Random(300, 200, 2);
  const Rect crop{0.2, 0.1, 0.6, 0.7};
  const auto got = cropWork(*pic, crop, 1.5, 0.05, 120);
  const auto want = pic->RotateCrop(Rect{0.2 + 0.03, 0.1 + 0.035, 0.54, 0.63}, 1.5, 120);
  ASSERT_EQ(got->W, want->W);
  ASSERT_EQ(got->H, want->H);
  for (size_t i = 0; i < got->Pix.size(); ++i) ASSERT_NEAR(got->Pix[i], want->Pix[i], 1e-6f) << i;
  // A non-finite angle turns nothing.
  const auto flat = cropWork(*pic, crop, std::numeric_limits<double>::infinity(), 0.05, 120);
  EXPECT_EQ(flat->Pix, cropWork(*pic, crop, 0, 0.05, 120)->Pix);
}

}  // namespace
}  // namespace pelorin::neg
