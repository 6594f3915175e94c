// Analyses running at once on several threads with different switches.
// Listed under THREADS, so `make sanitize` runs it under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/json.h"
#include "imgproc/measuretest.h"
#include "neg/analyze.h"

namespace pelorin::neg {
namespace {

TEST(Threads, LabAnalysesBesidePlainAnalyze) {
  imgproc::testutil::TempDir dir;
  // A keystoned frame (a 600 x 400 capture), so the keystone switch shows
  // in the result.
  const imgproc::RGBPtr pic = imgproc::testutil::Magick(
      dir,
      "-size 1200x800 xc:'rgb(2,2,2)' -fill 'rgb(230,150,90)' -draw 'rectangle 200,150 999,649' "
      "-virtual-pixel edge -distort Perspective "
      "'200,150 190,140  1000,150 1010,162  1000,650 992,640  200,650 208,662' -resize 600x400",
      600, 400);
  if (!pic) GTEST_SKIP() << "ImageMagick not available";
  Params want = Defaults(StockByKey("portra400"));
  Analyze(pic, want, false, false);
  ASSERT_TRUE(want.Quad);
  const std::string wantJSON = base::json::Marshal(want);
  // Two lab analyses with different switches beside a plain one: each sees
  // its own switches (the keystone switch shows), the plain one the start
  // values.
  std::atomic<int> bad{0};
  auto plain = [&] {
    Params p = Defaults(StockByKey("portra400"));
    Analyze(pic, p, false, false);
    if (base::json::Marshal(p) != wantJSON) ++bad;
  };
  auto lab = [&](bool keystone) {
    Params p = Defaults(StockByKey("portra400"));
    AnalyzeWith(pic, p, false, false, false, false, true, keystone);
    if (static_cast<bool>(p.Quad) != keystone) ++bad;
  };
  std::thread a(plain), b(lab, false), c(lab, true);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace pelorin::neg
