#include "neg/focal.h"

#include <gtest/gtest.h>

#include <cmath>

#include "neg/geometry.h"

namespace pelorin::neg {
namespace {

using imgproc::RGBPtr;

TEST(FocalEstimate, String) {
  struct {
    double focal, lo, hi;
    int lines;
    const char* want;
  } cases[] = {
      {35.4, 35, 35.9, 5, "35 mm (from 5 straight lines)"},
      {35.4, 35, 36, 5, "35-36 mm (from 5 straight lines)"},
      {34, 33, 36, 5, "33-36 mm (from 5 straight lines)"},
      {50, 50, 50, 1, "50 mm (from 1 straight line)"},
      {0, 0, 0, 0, "0 mm (from 0 straight lines)"},
      {24.5, 24.5, 24.5, 2, "24 mm (from 2 straight lines)"},  // %.0f rounds half to even
  };
  for (const auto& c : cases) {
    FocalEstimate e;
    e.Focal = c.focal, e.Lo = c.lo, e.Hi = c.hi, e.Lines = c.lines;
    EXPECT_EQ(e.String(), c.want);
  }
}

TEST(Extent, Table) {
  struct {
    const char* name;
    Chain pts;
    double length, thickness;
  } cases[] = {
      {"two points", {{0, 0}, {1, 0}}, std::sqrt(3.0), 0},
      {"diagonal", {{0, 0}, {1, 1}, {2, 2}}, std::sqrt(12 * 4.0 / 3), 0},
      {"band of thickness 1", {{0, 1}, {0, -1}, {1, 1}, {1, -1}, {2, 1}, {2, -1}, {3, 1}, {3, -1}}, std::sqrt(15.0), 1},
      {"one point", {{3, 4}}, 0, 0},
  };
  for (const auto& c : cases) {
    const auto e = extent(c.pts);
    EXPECT_NEAR(e.length, c.length, 1e-12) << c.name;
    EXPECT_NEAR(e.thickness, c.thickness, 1e-12) << c.name;
  }
}

TEST(BoxBlur, EdgesTakeFewerTaps) {
  // 3 x 2: rows first, then columns.
  const std::vector<float> p{0, 3, 6, 9, 12, 15};
  // Rows: (0+3)/2, (0+3+6)/3, (3+6)/2 = 1.5 3 4.5; 10.5 12 13.5. Columns:
  // each of the two rows averages both.
  const auto b = boxBlur(p, 3, 2);
  const std::vector<float> want{6, 7.5, 9, 6, 7.5, 9};
  EXPECT_EQ(b, want);
}

TEST(Bilinear1, Table) {
  const std::vector<float> p{0, 1, 2, 10, 11, 12};  // 3 x 2
  struct {
    double x, y, want;
  } cases[] = {
      {0, 0, 0},       {1, 1, 11},   {0.5, 0, 0.5},
      {0.5, 0.5, 5.5}, {2.5, 0, 2},   // right tap clamped, weight kept: 0.5*2 + 0.5*2
      {-1, 0, 0},                     // both taps clamped to column 0
      {-0.5, 0, 0},    {1, 1.5, 11},  // lower row clamped
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(bilinear1(p, 3, 2, c.x, c.y), c.want) << c.x << "," << c.y;
}

// A w x h picture, grey 0.5, with a dark vertical band from x0 to x1.
RGBPtr band(int w, int h, int x0, int x1) {
  auto p = imgproc::NewRGB(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const float v = x >= x0 && x < x1 ? 0.05f : 0.5f;
      for (int c = 0; c < 3; ++c) p->Pix[(size_t(y) * w + x) * 3 + c] = v;
    }
  }
  return p;
}

RGBPtr flat(int w, int h) { return band(w, h, 0, 0); }

TEST(LineChains, SmallAndEdgelessPictures) {
  EXPECT_TRUE(lineChains(*flat(1, 1)).empty());
  EXPECT_TRUE(lineChains(*band(63, 500, 20, 40)).empty());
  EXPECT_TRUE(lineChains(*band(500, 63, 20, 40)).empty());
  EXPECT_TRUE(lineChains(*flat(300, 200)).empty());
}

// A dark band gives one chain per side, of opposite polarity, each on its
// edge to well under a pixel.
TEST(LineChains, StraightEdges) {
  const auto chains = lineChains(*band(300, 200, 100, 180));
  ASSERT_EQ(chains.size(), 2u);
  for (const auto& c : chains) {
    const double x0 = c.front()[0];
    EXPECT_TRUE(std::abs(x0 - 100) < 0.5 || std::abs(x0 - 180) < 0.5) << x0;
    for (const auto& p : c) EXPECT_NEAR(p[0], x0, 1e-6);
    const auto e = extent(c);
    EXPECT_GT(e.length, 150);
    EXPECT_LT(e.thickness, 1e-6);
  }
}

// A lens record calibrated on a 3:2 full frame with poly3 k1.
neg::Lens poly3(double k1) {
  neg::Lens l;
  l.DistModel = "poly3";
  l.Dist = {k1, 0, 0};
  l.CalCrop = 1;
  l.CalAspect = 1.5;
  return l;
}

std::vector<FocalCandidate> candidates(std::initializer_list<double> k1s) {
  std::vector<FocalCandidate> out;
  double f = 24;
  for (double k : k1s) {
    out.push_back({f, poly3(k)});
    f *= 1.03;
  }
  return out;
}

TEST(EstimateFocal, NoEstimate) {
  const auto two = candidates({-0.05, 0.05});
  struct {
    const char* name;
    RGBPtr pic;
    std::vector<FocalCandidate> cands;
    int lines;
    size_t costs;
  } cases[] = {
      {"no candidates", band(300, 200, 40, 120), {}, 0, 0},
      {"one candidate", band(300, 200, 40, 120), candidates({-0.05}), 0, 0},
      {"1 x 1", flat(1, 1), two, 0, 2},
      {"63 x 500", band(63, 500, 10, 30), two, 0, 2},
      {"edgeless", flat(300, 200), two, 0, 2},
      // Records without a distortion model all become the identity: every
      // candidate costs the same and no chain enters.
      {"identity lens", band(300, 200, 40, 120), {{24, neg::Lens{}}, {35, neg::Lens{}}}, 0, 2},
  };
  for (const auto& c : cases) {
    const auto [e, ok] = EstimateFocal(c.pic, c.cands, Params{});
    EXPECT_FALSE(ok) << c.name;
    EXPECT_EQ(e.Focal, 0) << c.name;
    EXPECT_EQ(e.Lo, 0) << c.name;
    EXPECT_EQ(e.Hi, 0) << c.name;
    EXPECT_EQ(e.Lines, c.lines) << c.name;
    EXPECT_EQ(e.Costs.size(), c.costs) << c.name;
  }
}

// One straight edge that the candidates bend apart enters alone: one line
// is not an estimate.
TEST(EstimateFocal, SingleEdge) {
  auto pic = flat(600, 400);
  for (int y = 0; y < 400; ++y) {
    for (int x = 0; x < 90; ++x) {
      for (int c = 0; c < 3; ++c) pic->Pix[(size_t(y) * 600 + x) * 3 + c] = 0.05f;
    }
  }
  const auto [e, ok] = EstimateFocal(pic, candidates({-0.08, -0.04, 0, 0.04, 0.08}), Params{});
  EXPECT_FALSE(ok);
  EXPECT_EQ(e.Lines, 1);
  ASSERT_EQ(e.Costs.size(), 5u);
  // The straight edge is straightest under the identity candidate.
  EXPECT_EQ(std::min_element(e.Costs.begin(), e.Costs.end()) - e.Costs.begin(), 2);
}

// Two straight edges near the centre barely bend under any candidate: the
// spread stays under the entry threshold.
TEST(EstimateFocal, EdgesThatDoNotTellApart) {
  const auto [e, ok] = EstimateFocal(band(600, 400, 296, 304), candidates({-0.01, 0, 0.01}), Params{});
  EXPECT_FALSE(ok);
  EXPECT_EQ(e.Lines, 0);
}

// Straight edges off the centre: the straight (identity) candidate wins and
// the range is the candidates around it that fit about as well.
TEST(EstimateFocal, StraightLinesPickTheStraightCandidate) {
  auto pic = flat(900, 600);
  auto dark = [&](int x0, int x1, int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        for (int c = 0; c < 3; ++c) pic->Pix[(size_t(y) * 900 + x) * 3 + c] = 0.05f;
      }
    }
  };
  dark(100, 130, 0, 600);
  dark(770, 800, 0, 600);
  dark(0, 900, 80, 100);
  dark(0, 900, 500, 520);
  const auto cands = candidates({-0.06, -0.04, -0.02, 0, 0.02, 0.04, 0.06});
  const auto [e, ok] = EstimateFocal(pic, cands, Params{});
  ASSERT_TRUE(ok);
  EXPECT_EQ(e.Focal, cands[3].Focal);
  EXPECT_LE(e.Lo, e.Focal);
  EXPECT_GE(e.Hi, e.Focal);
  EXPECT_GT(e.Lo, cands[0].Focal);
  EXPECT_LT(e.Hi, cands[6].Focal);
  EXPECT_GE(e.Lines, 4);
}

TEST(FocalPicture, Rectangles) {
  auto pic = flat(4000, 3000);
  struct {
    const char* name;
    imgproc::Rect crop, gate;
    int w, h;
    imgproc::Rect rect;
  } cases[] = {
      {"whole picture", {}, {}, 1600, 1200, {0, 0, 1, 1}},
      {"crop", {0.1, 0.1, 0.5, 0.5}, {}, 1600, 1200, {0.1, 0.1, 0.5, 0.5}},
      {"gate over crop", {0.1, 0.1, 0.5, 0.5}, {0.2, 0.2, 0.25, 0.5}, 1000, 1500, {0.2, 0.2, 0.25, 0.5}},
      {"tall gate scaled by its width", {}, {0.2, 0.1, 0.2, 0.8}, 533, 1599, {0.2, 0.1, 0.2, 0.8}},
      {"small crop keeps its size", {0.1, 0.1, 0.2, 0.2}, {}, 800, 600, {0.1, 0.1, 0.2, 0.2}},
      {"full gate", {0.1, 0.1, 0.2, 0.2}, {0, 0, 1, 1}, 1600, 1200, {0, 0, 1, 1}},
  };
  for (const auto& c : cases) {
    Params p;
    p.Crop = c.crop;
    p.Gate = c.gate;
    p.Border = "film";
    const auto [work, rp] = focalPicture(pic, p);
    EXPECT_EQ(work->W, c.w) << c.name;
    EXPECT_EQ(work->H, c.h) << c.name;
    EXPECT_EQ(rp.Crop, c.rect) << c.name;
    EXPECT_EQ(rp.Gate, c.rect) << c.name;
    EXPECT_EQ(rp.Border, "") << c.name;
  }
}

// A keystone quad measures on the warped picture, at most 1600 on its long
// side; the working recipe keeps the quad, so its lens map is centred.
TEST(FocalPicture, Keystone) {
  auto pic = flat(4000, 3000);
  Params p;
  p.Quad = std::make_shared<const QuadCorners>(QuadCorners{{{0.1, 0.1}, {0.9, 0.12}, {0.88, 0.9}, {0.12, 0.88}}});
  p.Border = "full";
  p.Lens = std::make_shared<const neg::Lens>(poly3(0.01));
  const auto [work, rp] = focalPicture(pic, p);
  const auto k = keystoneFor(p, 4000, 3000, 1600);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(work->W, k->W);
  EXPECT_EQ(work->H, k->H);
  EXPECT_EQ(std::max(work->W, work->H), 1600);
  // The border is cleared, so the lens map exists.
  const auto m = LensMapFor(rp, work->W, work->H);
  ASSERT_TRUE(m.has_value());
  EXPECT_DOUBLE_EQ(m->CU, 0.5);
  EXPECT_FALSE(LensMapFor(p, work->W, work->H).has_value());
}

}  // namespace
}  // namespace pelorin::neg
