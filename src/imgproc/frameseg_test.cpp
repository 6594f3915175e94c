#include "imgproc/frameseg.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <random>
#include <sstream>

#include "base/error.h"
#include "imgproc/testing/models.h"
#include "imgproc/testutil.h"

namespace pelorin::imgproc {
namespace {

using testing::FailingModel;
using testing::ModelShape;
using testing::ScriptedModel;

const ModelShape kFrameShape{"frame", 3, 5, 16};

// A segmentation of W x H from a class map: probability 0.9 for the class,
// 0.025 for the others; small is grey unless given.
FrameSeg fromClasses(int W, int H, const std::function<uint8_t(int x, int y)>& cls) {
  FrameSeg s;
  s.W = W;
  s.H = H;
  const size_t n = static_cast<size_t>(W) * H;
  s.Class.resize(n);
  s.Prob.assign(kSegClasses * n, 0.025f);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      const size_t i = static_cast<size_t>(y) * W + x;
      s.Class[i] = cls(x, y);
      s.Prob[s.Class[i] * n + i] = 0.9f;
    }
  }
  s.small = NewRGB(W, H);
  std::fill(s.small->Pix.begin(), s.small->Pix.end(), 0.5f);
  return s;
}

// A rectangle of picture inside dark film, edges given in grid pixels
// (inclusive).
std::function<uint8_t(int, int)> rectClasses(int x0, int y0, int x1, int y1) {
  return [=](int x, int y) { return x >= x0 && x <= x1 && y >= y0 && y <= y1 ? kSegPicture : kSegDark; };
}

TEST(SegmentFrame, Grid) {
  struct Row {
    int w, h;
    int64_t align;
    int gw, gh;
  };
  for (const Row& r : {Row{6000, 4000, 16, 256, 176}, Row{4000, 6000, 16, 176, 256}, Row{5000, 100, 16, 256, 16},
                       Row{100, 5000, 16, 16, 256}, Row{3000, 3000, 16, 256, 256}, Row{10, 10, 16, 256, 256},
                       Row{6000, 4000, 1, 256, 171}, Row{6000, 4000, 0, 256, 171},
                       // 256 * 9 / 16 / 16 = 9 exactly; 1000 x 562 gives 8.99 -> 9.
                       Row{1600, 900, 16, 256, 144}, Row{1000, 562, 16, 256, 144}}) {
    SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h) + " align " + std::to_string(r.align));
    EXPECT_EQ(segGrid(r.w, r.h, r.align), (std::pair{r.gw, r.gh}));
  }
}

// The network sees planar log2 light, 0.25 per stop above 1.5, at the grid
// size; a failing or wrongly shaped network, or a picture without pixels,
// gives no result.
TEST(SegmentFrame, InputAndFailures) {
  auto pic = NewRGB(600, 400);
  for (size_t i = 0; i < pic->Pix.size(); i += 3) {
    pic->Pix[i] = 1;         // red: full light
    pic->Pix[i + 1] = 0.25;  // green: two stops down
    pic->Pix[i + 2] = 0;     // blue: the floor
  }
  ScriptedModel model(nullptr, kFrameShape);
  const auto seg = SegmentFrame(*pic, model);
  ASSERT_TRUE(seg.has_value());
  EXPECT_EQ(seg->W, 256);
  EXPECT_EQ(seg->H, 176);
  ASSERT_EQ(model.CallCount(), 1);
  const auto calls = model.Calls();
  const size_t n = 256 * 176;
  ASSERT_EQ(calls[0].input.size(), 3 * n);
  EXPECT_FLOAT_EQ(calls[0].input[0], 1.5f);
  EXPECT_FLOAT_EQ(calls[0].input[n], 1.0f);
  EXPECT_FLOAT_EQ(calls[0].input[2 * n + 77], std::log2(1e-4f) * 0.25f + 1.5f);
  // Zero logits: every class 0.2, class 0 on the tie.
  EXPECT_FLOAT_EQ(seg->Prob[4 * n + 5], 0.2f);
  EXPECT_EQ(seg->Class[5], kSegDark);
  EXPECT_EQ(seg->small->W, 256);

  FailingModel failing(1, nullptr, kFrameShape);
  EXPECT_FALSE(SegmentFrame(*pic, failing).has_value());
  ScriptedModel threeOut(nullptr, ModelShape{"frame", 3, 3, 16});
  EXPECT_FALSE(SegmentFrame(*pic, threeOut).has_value());
  ScriptedModel oneIn(nullptr, ModelShape{"frame", 1, 5, 16});
  EXPECT_FALSE(SegmentFrame(*pic, oneIn).has_value());
  ScriptedModel unused(nullptr, kFrameShape);
  EXPECT_FALSE(SegmentFrame(*NewRGB(0, 0), unused).has_value());
  EXPECT_EQ(unused.CallCount(), 0);
  // NaN film segments without failing; nothing is found in it.
  auto nan = NewRGB(300, 200);
  std::fill(nan->Pix.begin(), nan->Pix.end(), std::nanf(""));
  ScriptedModel echo(
      [](std::span<const float> in, int w, int h, int) {
        std::vector<float> out(5 * static_cast<size_t>(w) * h);
        for (size_t i = 0; i < out.size(); ++i) out[i] = in[i % in.size()];
        return out;
      },
      kFrameShape);
  const auto nanSeg = SegmentFrame(*nan, echo);
  ASSERT_TRUE(nanSeg.has_value());
  EXPECT_FALSE(nanSeg->Picture().has_value());
  EXPECT_FALSE(nanSeg->RebateBase().has_value());
  EXPECT_FALSE(nanSeg->EdgeTilt().has_value());
}

// The softmax against scipy.special.softmax, and argmax ties to the lower
// class.
TEST(SegmentFrame, SoftmaxMatchesScipy) {
  testutil::TempDir dir;
  FrameSeg s;
  s.W = 16;
  s.H = 8;
  const size_t n = 128;
  std::vector<float> logits(5 * n);
  std::mt19937 rng(3);
  std::normal_distribution<float> d(0, 6);
  for (float& v : logits) v = d(rng);
  testutil::WriteRaw(dir / "logits.raw", logits);
  detail::segFromLogits(s, logits);
  testutil::WriteRaw(dir / "prob.raw", s.Prob);
  std::string out;
  ASSERT_EQ(testutil::RunPython(dir.path(), R"(
import sys, numpy as np
from scipy.special import softmax
d = sys.argv[1]
l = np.fromfile(d + "/logits.raw", np.float32).reshape(5, -1).astype(np.float64)
p = np.fromfile(d + "/prob.raw", np.float32).reshape(5, -1)
err = np.abs(softmax(l, axis=0) - p).max()
assert err <= 1e-6, err
)",
                                &out),
            0)
      << out;
  for (size_t i = 0; i < n; ++i) {
    int best = 0;
    for (int c = 1; c < 5; ++c) {
      if (logits[c * n + i] > logits[best * n + i]) best = c;
    }
    EXPECT_EQ(s.Class[i], best) << i;
  }
  // Ties: equal logits give the lower class.
  FrameSeg t;
  t.W = 3;
  t.H = 1;
  detail::segFromLogits(t, {1, 0, 0, /**/ 1, 0, 0, /**/ 0, 2, 5, /**/ 0, 2, 5, /**/ 1, 0, 0});
  EXPECT_EQ(t.Class, (std::vector<uint8_t>{0, 2, 2}));
}

TEST(FrameSegPicture, RegionTests) {
  struct Row {
    const char* name;
    int W, H;
    std::function<uint8_t(int, int)> cls;
    bool ok;
  };
  const std::vector<Row> rows = {
      {"a plain rectangle", 100, 60, rectClasses(20, 10, 79, 49), true},
      // 100 x 60 / 25 = 240 pixels at least.
      {"239 pixels", 100, 60,
       [](int x, int y) {
         return x >= 10 && x < 49 && y >= 10 && y < 16 && !(x == 48 && y == 15) ? kSegPicture : kSegDark;
       },
       false},
      {"7 columns", 100, 60, rectClasses(10, 5, 16, 54), false},
      {"8 columns, too small", 100, 60, rectClasses(10, 5, 17, 54), false},  // 0.08 wide
      // A ring 5 px thick: its half-maximum box is the whole ring, filled
      // to 37.5 %.
      {"a ring", 100, 60,
       [](int x, int y) {
         const bool box = x >= 20 && x < 80 && y >= 10 && y < 50;
         const bool hole = x >= 25 && x < 75 && y >= 15 && y < 45;
         return box && !hole ? kSegPicture : kSegDark;
       },
       false},
      {"no picture", 100, 60, [](int, int) { return kSegRebate; }, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(fromClasses(r.W, r.H, r.cls).Picture().has_value(), r.ok);
  }
}

TEST(FrameSegPicture, EdgesAndInset) {
  // Columns 20..79 and rows 10..49: edges at 20, 80, 10 and 50 after the
  // crossing between 0.9 and 0.025, (0.5 - 0.025) / 0.875 past a pixel
  // centre.
  const FrameSeg s = fromClasses(100, 60, rectClasses(20, 10, 79, 49));
  const auto r = s.Picture();
  ASSERT_TRUE(r.has_value());
  const double f = (0.5 - 0.025) / 0.875 - 0.5;  // crossing past the boundary
  EXPECT_NEAR(r->X, (20 - 1 + 0.5 + 0.5 + f) / 100 + 0.003, 1e-6);
  EXPECT_NEAR(r->Y, (10 + f) / 60 + 0.003, 1e-6);
  EXPECT_NEAR(r->X + r->W, (80 - f) / 100 - 0.003, 1e-6);
  EXPECT_NEAR(r->Y + r->H, (50 - f) / 60 - 0.003, 1e-6);

  // A probability plane without crossings: every edge stays at its
  // histogram position, c0 - 1, c1, r0 - 1, r1.
  FrameSeg flat = s;
  std::fill(flat.Prob.begin() + 3 * 6000, flat.Prob.begin() + 4 * 6000, 0.4f);
  const auto h = flat.Picture();
  ASSERT_TRUE(h.has_value());
  EXPECT_NEAR(h->X, 19 / 100.0 + 0.003, 1e-12);
  EXPECT_NEAR(h->X + h->W, 79 / 100.0 - 0.003, 1e-12);
  EXPECT_NEAR(h->Y, 9 / 60.0 + 0.003, 1e-12);
  EXPECT_NEAR(h->Y + h->H, 49 / 60.0 - 0.003, 1e-12);

  // A picture filling the grid: clamped to the unit square.
  const auto full = fromClasses(50, 40, [](int, int) { return kSegPicture; }).Picture();
  ASSERT_TRUE(full.has_value());
  EXPECT_GE(full->X, 0);
  EXPECT_LE(full->X + full->W, 1 + 1e-12);
}

TEST(FrameSegPicture, EdgeSearchNeedsThreeCrossings) {
  // Lines 0..9, skip 2 at both ends: lines 2..7. Crossings on two lines
  // only: p.
  auto at = [](int crossingLines) {
    return [crossingLines](int line, int pos) -> float { return line < 2 + crossingLines && pos >= 12 ? 1.0f : 0.0f; };
  };
  EXPECT_EQ(detail::edgeSearch(10, 0, 10, at(2)), 10);
  EXPECT_DOUBLE_EQ(detail::edgeSearch(10, 0, 10, at(3)), 12);
  // Crossings outside j = p - 4 .. p + 3 are not seen.
  EXPECT_EQ(detail::edgeSearch(7, 0, 10, at(6)), 7);
  EXPECT_DOUBLE_EQ(detail::edgeSearch(8, 0, 10, at(6)), 12);
}

TEST(FrameSegRebate, CountRule) {
  struct Row {
    const char* name;
    int W, H, rebate;
    float prob;
    bool ok;
  };
  for (const Row& r :
       {Row{"39 on a small grid", 80, 50, 39, 0.9f, false}, Row{"40 on a small grid", 80, 50, 40, 0.9f, true},
        Row{"49 where W*H/400 is 50", 200, 100, 49, 0.9f, false},
        Row{"50 where W*H/400 is 50", 200, 100, 50, 0.9f, true}, Row{"under 0.85", 80, 50, 60, 0.84f, false},
        Row{"0.85", 80, 50, 60, 0.85f, true}}) {
    SCOPED_TRACE(r.name);
    FrameSeg s = fromClasses(r.W, r.H, [&](int x, int y) { return y * r.W + x < r.rebate ? kSegRebate : kSegDark; });
    const size_t n = static_cast<size_t>(r.W) * r.H;
    for (size_t i = 0; i < static_cast<size_t>(r.rebate); ++i) s.Prob[2 * n + i] = r.prob;
    EXPECT_EQ(s.RebateBase().has_value(), r.ok);
  }
}

// GuardSlide: each side keeps the picture's edge when its strip is mount
// (at least 70 % dark, or under 8 pixels), else moves out to the crop's.
TEST(FrameSegGuardSlide, Strips) {
  // Grid 40 x 40; bright (1.0) inside the picture rectangle, black mount
  // outside, except the left strip, which is film but for a share of dark
  // pixels.
  const Rect P{0.25, 0.25, 0.5, 0.5};  // columns and rows 10..29
  const Rect S{0, 0.15, 0.9, 0.7};
  struct Row {
    const char* name;
    double darkShare;
    Rect picture;
    Rect want;
  };
  const std::vector<Row> rows = {
      {"70 % dark: mount", 0.7, P, P},
      {"69.5 % dark: film", 0.695, P, Rect{0, 0.25, 0.75, 0.5}},
      {"all film", 0, P, Rect{0, 0.25, 0.75, 0.5}},
      {"20-px strip", 0, Rect{1 / 40.0, 0.25, 0.5, 0.5}, Rect{0, 0.25, 0.525, 0.5}},
      {"7-px strip", 0, Rect{1 / 40.0, 0.25, 0.5, 7 / 40.0}, Rect{1 / 40.0, 0.25, 0.5, 7 / 40.0}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    FrameSeg s = fromClasses(40, 40, [](int, int) { return kSegDark; });
    const int x0 = static_cast<int>(std::floor(r.picture.X * 40));
    const int x1 = static_cast<int>(std::floor((r.picture.X + r.picture.W) * 40));
    const int y0 = static_cast<int>(std::floor(r.picture.Y * 40));
    const int y1 = static_cast<int>(std::floor((r.picture.Y + r.picture.H) * 40));
    int dark = static_cast<int>(std::lround(r.darkShare * x0 * (y1 - y0)));
    for (int y = 0; y < 40; ++y) {
      for (int x = 0; x < 40; ++x) {
        float v = x >= x0 && x < x1 && y >= y0 && y < y1 ? 1 : 0;
        if (x < x0 && y >= y0 && y < y1) v = dark-- > 0 ? 0.01f : 1;
        float* p = s.small->Pix.data() + (static_cast<size_t>(y) * 40 + x) * 3;
        p[0] = p[1] = p[2] = v;
      }
    }
    const Rect got = s.GuardSlide(r.picture, S);
    EXPECT_NEAR(got.X, r.want.X, 1e-12);
    EXPECT_NEAR(got.Y, r.want.Y, 1e-12);
    EXPECT_NEAR(got.W, r.want.W, 1e-12);
    EXPECT_NEAR(got.H, r.want.H, 1e-12);
  }
  // No grid pixel inside the picture: the crop unchanged.
  FrameSeg s = fromClasses(40, 40, [](int, int) { return kSegDark; });
  EXPECT_EQ(s.GuardSlide(Rect{0.5, 0.5, 0, 0}, S), S);
}

// A quadrilateral picture region whose edges tilt by the given angles
// (degrees, y down; a top edge rising to the right by -a).
std::function<uint8_t(int, int)> tilted(double cx, double cy, double hw, double hh, double top, double bottom,
                                        double left, double right) {
  auto t = [](double deg) { return std::tan(deg * std::numbers::pi / 180); };
  return [=](int xi, int yi) {
    const double x = xi + 0.5 - cx, y = yi + 0.5 - cy;
    const bool in =
        y >= -hh + x * t(top) && y <= hh + x * t(bottom) && x >= -hw - y * t(left) && x <= hw - y * t(right);
    return in ? kSegPicture : kSegDark;
  };
}

TEST(FrameSegEdgeTilt, Table) {
  struct Row {
    const char* name;
    std::function<uint8_t(int, int)> cls;
    bool ok;
    double tilt = 0;
  };
  const std::vector<Row> rows = {
      {"all four edges at 3 degrees", tilted(128, 88, 80, 50, 3, 3, 3, 3), true, 3},
      {"square", tilted(128, 88, 80, 50, 0, 0, 0, 0), true, 0},
      {"two edges 1.5 degrees apart", tilted(128, 88, 80, 50, 3, 3, 1.5, 1.5), false},
      // Picture reaching the left and right borders and top within 3 %:
      // only the bottom edge counts.
      {"one edge away from the borders", tilted(128, 86, 140, 83, 2, 2, 2, 2), false},
      // Left and right within 3 % (7 columns) of the border: top and bottom
      // alone.
      {"top and bottom only", tilted(128, 88, 124, 50, 2, 2, 10, -10), true, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const FrameSeg s = fromClasses(256, 176, r.cls);
    const auto t = s.EdgeTilt();
    ASSERT_EQ(t.has_value(), r.ok);
    if (t) {
      // Edge points are whole grid pixels: a few tenths of a degree.
      EXPECT_NEAR(t->tilt, r.tilt, 0.2);
      EXPECT_LE(t->low, t->tilt);
      EXPECT_GE(t->high, t->tilt);
      EXPECT_LE(t->high - t->low, 1);
    }
  }
}

// Segmentation end to end over a scripted network whose logits come from
// label maps drawn by ImageMagick: a picture rectangle and a rebate band on
// dark film, turned by the given angle. Picture lies within a grid pixel
// of the drawn rectangle, the tilt follows the turn, and the rebate base is
// numpy's element at the index rule.
//
// Edge points are whole grid pixels, so a turn of 0.7 degrees (under one
// pixel over the middle third of an edge) reads as no tilt or as up to
// about 1.3 degrees; larger turns are measured to a tenth or two.
struct Turn {
  double angle;
  double tolerance;
};
class ScriptedSegmentation : public ::testing::TestWithParam<Turn> {};

TEST_P(ScriptedSegmentation, DrawnLabels) {
  const double angle = GetParam().angle;
  testutil::TempDir dir;
  const std::string d = dir.path();
  char rot[32];
  std::snprintf(rot, sizeof rot, "%.2f", angle);
  const std::string common = " -virtual-pixel black -distort SRT " + std::string(rot) + " -depth 8 gray:";
  const std::string cmd = "cd '" + d +
                          "' && convert -size 256x176 xc:black -fill white -draw 'rectangle 40,30 215,145'" + common +
                          "pic.raw && convert -size 256x176 xc:black -fill white " +
                          "-draw 'rectangle 0,8 255,20' -draw 'rectangle 0,156 255,168'" + common + "reb.raw";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const auto pic = testutil::ReadRaw<uint8_t>(dir / "pic.raw");
  const auto reb = testutil::ReadRaw<uint8_t>(dir / "reb.raw");
  const size_t n = 256 * 176;
  ASSERT_EQ(pic.size(), n);
  ScriptedModel model(
      [&](std::span<const float>, int w, int h, int) {
        EXPECT_EQ(w, 256);
        EXPECT_EQ(h, 176);
        std::vector<float> out(5 * n, 0);
        for (size_t i = 0; i < n; ++i) {
          const float p = pic[i] / 255.0f, r = reb[i] / 255.0f;
          out[3 * n + i] = 8 * p;
          out[2 * n + i] = 8 * r;
          out[0 * n + i] = 8 * std::max(0.0f, 1 - p - r);
        }
        return out;
      },
      kFrameShape);
  // The film: random colours, three times the grid.
  auto film = testutil::Random(768, 528, 11, 0.05f, 0.9f);
  const auto seg = SegmentFrame(*film, model);
  ASSERT_TRUE(seg.has_value());
  ASSERT_EQ(seg->W, 256);
  ASSERT_EQ(seg->H, 176);

  const auto r = seg->Picture();
  ASSERT_TRUE(r.has_value());
  EXPECT_NEAR(r->X * 256, 40 + 0.003 * 256, 1);
  EXPECT_NEAR((r->X + r->W) * 256, 216 - 0.003 * 256, 1);
  EXPECT_NEAR(r->Y * 176, 30 + 0.003 * 176, 1);
  EXPECT_NEAR((r->Y + r->H) * 176, 146 - 0.003 * 176, 1);

  const auto t = seg->EdgeTilt();
  ASSERT_TRUE(t.has_value());
  EXPECT_NEAR(t->tilt, angle, GetParam().tolerance);

  const auto base = seg->RebateBase();
  ASSERT_TRUE(base.has_value());
  testutil::WriteRaw(dir / "prob.raw", seg->Prob);
  testutil::WriteRaw(dir / "class.raw", seg->Class);
  testutil::WriteRaw(dir / "small.raw", seg->small->Pix);
  std::string out;
  ASSERT_EQ(testutil::RunPython(d, R"(
import sys, numpy as np
d = sys.argv[1]
n = 256 * 176
prob = np.fromfile(d + "/prob.raw", np.float32).reshape(5, n)
cls = np.fromfile(d + "/class.raw", np.uint8)
small = np.fromfile(d + "/small.raw", np.float32).reshape(n, 3)
sel = small[(cls == 2) & (prob[2] >= np.float32(0.85))]
k = len(sel) * 6 // 10
q = 100.0 * k / (len(sel) - 1)
print(" ".join("%.9g" % np.percentile(sel[:, c], q, method="lower") for c in range(3)))
)",
                                &out),
            0)
      << out;
  std::istringstream want(out);
  for (int c = 0; c < 3; ++c) {
    float v = 0;
    want >> v;
    EXPECT_FLOAT_EQ((*base)[c], v) << c;
  }
}

INSTANTIATE_TEST_SUITE_P(Turns, ScriptedSegmentation,
                         ::testing::Values(Turn{0.7, 0.7}, Turn{3, 0.15}, Turn{-2, 0.2}, Turn{0, 0.01}),
                         [](const ::testing::TestParamInfo<Turn>& info) {
                           const long tenths = std::lround(info.param.angle * 10);
                           return std::string(tenths < 0 ? "minus" : "") + std::to_string(std::labs(tenths) / 10) + "_" +
                                  std::to_string(std::labs(tenths) % 10) + "deg";
                         });

}  // namespace
}  // namespace pelorin::imgproc
