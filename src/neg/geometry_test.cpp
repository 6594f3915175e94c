#include "neg/geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "imgproc/testutil.h"
#include "imgproc/warp.h"

#ifdef PELORIN_HAVE_LENSFUN
#include <lensfun/lensfun.h>
#endif

namespace pelorin::neg {
namespace {

using imgproc::LensMap;
using imgproc::Rect;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Params WithQuad(const QuadCorners& q) {
  Params p;
  p.Quad = std::make_shared<const QuadCorners>(q);
  return p;
}

Params WithLens(const Lens& l, const std::string& mode = "c41") {
  Params p;
  p.Mode = mode;
  p.Lens = std::make_shared<const Lens>(l);
  return p;
}

// A record that is active through its vignetting profile only.
Lens VigOnly() {
  Lens l;
  l.Vig = std::array<double, 3>{-0.3, 0.05, -0.01};
  return l;
}

// ----- keystoneFor -----

TEST(Keystone, NoKeystone) {
  const QuadCorners square = {{{0.1, 0.1}, {0.9, 0.1}, {0.9, 0.9}, {0.1, 0.9}}};
  struct Case {
    std::string name;
    QuadCorners q;
  };
  std::vector<Case> cases;
  // Every pair of coincident corners: the projective map is singular.
  for (size_t i = 0; i < 4; ++i) {
    for (size_t j = i + 1; j < 4; ++j) {
      QuadCorners q = square;
      q[j] = q[i];
      cases.push_back({"corners " + std::to_string(i) + "=" + std::to_string(j), q});
    }
  }
  // All four corners inside one pixel of the 200 x 100 picture.
  cases.push_back({"inside one pixel", {{{0.5, 0.5}, {0.5035, 0.5}, {0.5035, 0.507}, {0.5, 0.507}}}});
  // A flat quad: all corners on one line, none coincident.
  cases.push_back({"collinear", {{{0.1, 0.5}, {0.3, 0.5}, {0.9, 0.5}, {0.7, 0.5}}}});
  // Corners more than half a picture outside, or not numbers.
  const std::vector<std::pair<std::string, double>> bad = {
      {"-0.5001", -0.5001}, {"1.5001", 1.5001}, {"-1e9", -1e9}, {"1e300", 1e300}, {"NaN", kNaN},
      {"inf", std::numeric_limits<double>::infinity()}};
  for (const auto& [name, v] : bad) {
    for (size_t k = 0; k < 2; ++k) {
      QuadCorners q = square;
      q[2][k] = v;
      cases.push_back({std::string(k == 0 ? "x " : "y ") + name, q});
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(keystoneFor(WithQuad(c.q), 200, 100, 0).has_value());
    EXPECT_FALSE(KeystoneFor(WithQuad(c.q), 200, 100, 0).has_value());
  }
  EXPECT_FALSE(keystoneFor(Params{}, 200, 100, 0).has_value());
}

TEST(Keystone, CornersAtTheLimitAreKept) {
  // Kept, and pulled into the picture: the inner half of this quad's square
  // is the picture itself.
  const QuadCorners q = {{{-0.5, -0.5}, {1.5, -0.5}, {1.5, 1.5}, {-0.5, 1.5}}};
  const auto k = keystoneFor(WithQuad(q), 200, 100, 0);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->W, 200);
  EXPECT_EQ(k->H, 100);
  const auto corner = k->Map.Apply(1, 1);
  EXPECT_NEAR(corner[0], 200, 1e-9);
  EXPECT_NEAR(corner[1], 100, 1e-9);
}

// A keystone whose quad reaches outside the picture shows only the part of
// it inside: the unit square is scaled about its centre until every corner's
// image lies in the picture, one of them on its edge; the output size
// shrinks with it. Quads that are not convex, or whose centre lies outside,
// give none.
TEST(Keystone, StaysInsideThePicture) {
  struct Case {
    std::string name;
    QuadCorners q;
    bool keystone;
  };
  const std::vector<Case> cases = {
      {"inside", {{{0.05, 0.08}, {0.93, 0.03}, {0.97, 0.95}, {0.02, 0.9}}}, true},
      {"one corner out", {{{-0.1, 0.05}, {0.95, 0.02}, {0.97, 0.95}, {0.02, 0.9}}}, true},
      {"all corners out", {{{-0.1, 0.05}, {0.95, -0.05}, {1.1, 0.9}, {0.02, 1.2}}}, true},
      {"strong perspective, out", {{{0.3, -0.2}, {0.7, -0.2}, {1.3, 1.1}, {-0.3, 1.1}}}, true},
      {"not convex", {{{0.1, 0.1}, {0.9, 0.1}, {0.3, 0.3}, {0.1, 0.9}}}, false},
      {"crossed", {{{0.1, 0.1}, {0.9, 0.1}, {0.1, 0.9}, {0.9, 0.9}}}, false},
      {"centre outside", {{{-0.45, -0.45}, {0.05, -0.45}, {0.05, 0.05}, {-0.45, 0.05}}}, false},
  };
  const int W = 1500, H = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto k = keystoneFor(WithQuad(c.q), W, H, 0);
    ASSERT_EQ(k.has_value(), c.keystone);
    if (!k) continue;
    // The output's whole border (not only its corners) maps inside.
    double margin = 1e300;
    for (int i = 0; i <= 400; ++i) {
      const double t = i / 400.0;
      for (const auto& [u, v] : {std::array<double, 2>{t, 0}, {t, 1}, {0, t}, {1, t}}) {
        const auto q = k->Map.Apply(u, v);
        margin = std::min({margin, q[0], W - q[0], q[1], H - q[1]});
      }
    }
    EXPECT_GE(margin, -1e-9);
    // The centre stays where the quad's own centre is.
    const auto full = imgproc::SquareToQuad(c.q[0][0] * W, c.q[0][1] * H, c.q[1][0] * W, c.q[1][1] * H,
                                            c.q[2][0] * W, c.q[2][1] * H, c.q[3][0] * W, c.q[3][1] * H);
    const auto centre = k->Map.Apply(0.5, 0.5);
    const auto want = full.first.Apply(0.5, 0.5);
    EXPECT_NEAR(centre[0], want[0], 1e-9);
    EXPECT_NEAR(centre[1], want[1], 1e-9);
    if (c.name == "inside") {
      EXPECT_EQ(k->Map, full.first);
      continue;
    }
    // Pulled in no further than needed: a corner touches the edge.
    EXPECT_LE(margin, 1e-6);
    // The output shrinks with the square: below the quad's own edges.
    const auto edge = [&](int i, int j) {
      return std::hypot((c.q[i][0] - c.q[j][0]) * W, (c.q[i][1] - c.q[j][1]) * H);
    };
    EXPECT_LT(k->W, std::max(edge(0, 1), edge(3, 2)) - 1);
    EXPECT_LT(k->H, std::max(edge(0, 3), edge(1, 2)) - 1);
  }
}

TEST(Keystone, Size) {
  struct Case {
    std::string name;
    QuadCorners q;
    int width, height, limit;
    int w, h;
  };
  const QuadCorners box = {{{0.1, 0.1}, {0.4, 0.1}, {0.4, 0.3}, {0.1, 0.3}}};  // 300 x 200
  const QuadCorners whole = {{{0, 0}, {1, 0}, {1, 1}, {0, 1}}};
  const std::vector<Case> cases = {
      {"no limit", box, 1000, 1000, 0, 300, 200},
      {"negative limit", box, 1000, 1000, -5, 300, 200},
      {"limit above", box, 1000, 1000, 301, 300, 200},
      {"limit equal", box, 1000, 1000, 300, 300, 200},
      {"limit keeps aspect", box, 1000, 1000, 150, 150, 100},
      {"limit on height", {{{0.1, 0.1}, {0.3, 0.1}, {0.3, 0.5}, {0.1, 0.5}}}, 1000, 1000, 100, 50, 100},
      {"whole picture", whole, 640, 480, 0, 640, 480},
      // 400 x 101 at limit 200: 50.5 rounds away from zero.
      {"half rounds up", whole, 400, 101, 200, 200, 51},
      // 1000 x 2 at limit 100: 0.2 becomes 1.
      {"at least one", whole, 1000, 2, 100, 100, 1},
      // The longer of top and bottom by the longer of left and right.
      // Top 300, bottom 500, both sides hypot(100, 300) = 316.2.
      {"bottom longer", {{{0.2, 0.1}, {0.5, 0.1}, {0.6, 0.4}, {0.1, 0.4}}}, 1000, 1000, 0, 500, 316},
      {"top longer", {{{0.1, 0.1}, {0.6, 0.1}, {0.5, 0.4}, {0.2, 0.4}}}, 1000, 1000, 0, 500, 316},
      // Top hypot(400, 50) = 403.1, bottom hypot(400, 150) = 427.2, left
      // 200, right 400.
      {"right longer", {{{0.1, 0.1}, {0.5, 0.05}, {0.5, 0.45}, {0.1, 0.3}}}, 1000, 1000, 0, 427, 400},
      {"right longer, limited", {{{0.1, 0.1}, {0.5, 0.05}, {0.5, 0.45}, {0.1, 0.3}}}, 1000, 1000, 200, 200, 187},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto k = keystoneFor(WithQuad(c.q), c.width, c.height, c.limit);
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(k->W, c.w);
    EXPECT_EQ(k->H, c.h);
  }
}

TEST(Keystone, MapSendsUnitSquareToCorners) {
  const QuadCorners q = {{{0.12, 0.08}, {0.91, 0.15}, {0.85, 0.93}, {0.05, 0.88}}};
  const auto k = keystoneFor(WithQuad(q), 3000, 2000, 0);
  ASSERT_TRUE(k.has_value());
  const double u[4] = {0, 1, 1, 0};
  const double v[4] = {0, 0, 1, 1};
  for (int i = 0; i < 4; ++i) {
    const auto p = k->Map.Apply(u[i], v[i]);
    EXPECT_NEAR(p[0], q[i][0] * 3000, 1e-9);
    EXPECT_NEAR(p[1], q[i][1] * 2000, 1e-9);
  }
}

// The map against OpenCV's getPerspectiveTransform (python3-opencv), which
// solves the 8 x 8 system for the same four correspondences. OpenCV takes
// float32 points, so the corners are multiples of 1/256 of pictures whose
// pixel positions are then exact in float32.
TEST(Keystone, MatchesOpenCV) {
  if (std::system("/usr/bin/python3 -c 'import cv2, numpy' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3-opencv is not installed";
  }
  std::mt19937 rng(12);
  std::uniform_int_distribution<int> jitter(-48, 48);
  const int sizes[][2] = {{4096, 3072}, {3000, 2000}, {1024, 1536}, {6000, 4000}};
  std::vector<double> pixels;
  std::vector<imgproc::Homography> ours;
  for (int n = 0; n < 200; ++n) {
    const int w = sizes[n % 4][0], h = sizes[n % 4][1];
    // Corners inside the picture, where the keystone is the quad's own map.
    const int base[4][2] = {{48, 48}, {208, 48}, {208, 208}, {48, 208}};
    QuadCorners q{};
    for (int i = 0; i < 4; ++i) {
      q[i] = {(base[i][0] + jitter(rng)) / 256.0, (base[i][1] + jitter(rng)) / 256.0};
      pixels.push_back(q[i][0] * w);
      pixels.push_back(q[i][1] * h);
    }
    const auto k = keystoneFor(WithQuad(q), w, h, 0);
    ASSERT_TRUE(k.has_value()) << n;
    ours.push_back(k->Map);
  }
  imgproc::testutil::TempDir dir;
  imgproc::testutil::WriteRaw(dir / "quads.f64", pixels);
  const std::string script = R"(
import sys
import numpy as np
import cv2
d = sys.argv[1]
quads = np.fromfile(d + '/quads.f64', dtype=np.float64).reshape(-1, 4, 2)
src = np.array([[0, 0], [1, 0], [1, 1], [0, 1]], np.float32)
out = []
for q in quads:
    dst = q.astype(np.float32)
    assert (dst.astype(np.float64) == q).all(), 'corner not exact in float32'
    out.append(cv2.getPerspectiveTransform(src, dst).reshape(9))
np.array(out, np.float64).tofile(d + '/maps.f64')
)";
  std::string out;
  ASSERT_EQ(imgproc::testutil::RunPython(dir.path(), script, &out), 0) << out;
  const auto want = imgproc::testutil::ReadRaw<double>(dir / "maps.f64");
  ASSERT_EQ(want.size(), ours.size() * 9);
  double worst = 0;
  for (size_t n = 0; n < ours.size(); ++n) {
    const double h8 = ours[n][8];
    for (size_t i = 0; i < 9; ++i) {
      const double got = ours[n][i] / h8;
      const double e = std::abs(got - want[n * 9 + i]);
      worst = std::max(worst, e);
      EXPECT_LE(e, 1e-9) << "quad " << n << " h" << i << ": ours " << got << " OpenCV " << want[n * 9 + i];
    }
  }
  std::printf("keystone vs OpenCV: %zu maps, worst difference %.3g\n", ours.size(), worst);
}

// ----- cropInside -----

// The worst distance (pixels, negative outside) between the picture's edge
// and the border of crop under p on a W x H picture: n points per edge,
// turned by p.Angle as RotateCrop turns them, both as they are and moved by
// the lens map the renderer makes for the crop at its own size (every
// channel).
double insideMargin(const Params& p, const Rect& crop, int W, int H, int n) {
  const double th = -p.Angle * std::numbers::pi / 180;
  Params at = p;
  at.Crop = crop;
  const auto m = LensMapFor(at, static_cast<int>(std::lround(crop.W * W)), static_cast<int>(std::lround(crop.H * H)));
  double margin = 1e300;
  for (int i = 0; i <= n; ++i) {
    const double t = static_cast<double>(i) / n;
    for (const auto& [u, v] : {std::array<double, 2>{t, 0}, {t, 1}, {0, t}, {1, t}}) {
      std::vector<imgproc::LensPoint> pts = {{u, v}};
      if (m) {
        const auto s = m->Map(u, v);
        pts.insert(pts.end(), s.Pos.begin(), s.Pos.end());
      }
      for (const auto& q : pts) {
        const double dx = (crop.X + q.X * crop.W) * W - W / 2.0;
        const double dy = (crop.Y + q.Y * crop.H) * H - H / 2.0;
        const double x = W / 2.0 + dx * std::cos(th) - dy * std::sin(th);
        const double y = H / 2.0 + dx * std::sin(th) + dy * std::cos(th);
        margin = std::min({margin, x, W - x, y, H - y});
      }
    }
  }
  return margin;
}

Rect scaledAboutCentre(const Rect& r, double s) {
  return {r.X + r.W * (1 - s) / 2, r.Y + r.H * (1 - s) / 2, r.W * s, r.H * s};
}

// Every straightening angle, with and without a lens profile: the guarded
// crop keeps its aspect ratio, stays inside the crop asked for, and shows
// nothing from outside the picture; it is pulled in no further than needed;
// a crop that already fits comes back unchanged.
TEST(CropInside, TurnedAndCorrectedCropStaysInside) {
  const int W = 1500, H = 1000;
  Lens pincushion;  // moves samples outwards, against a gate of the whole frame
  pincushion.DistModel = "poly3";
  pincushion.Dist = {-0.04, 0, 0};
  pincushion.TCA = std::array<double, 6>{1.002, 0, 0, 0.998, 0, 0};
  Lens barrel;
  barrel.DistModel = "poly5";
  barrel.Dist = {0.03, 0.005, 0};
  struct LensCase {
    std::string name;
    std::optional<Lens> lens;
    Rect gate;
  };
  const std::vector<LensCase> lenses = {
      {"no lens", std::nullopt, {}},
      {"pincushion, gate whole frame", pincushion, {0, 0, 1, 1}},
      {"pincushion, gate is the crop", pincushion, {}},
      {"barrel, off-centre gate", barrel, {0.02, 0.05, 0.9, 0.9}},
      {"manual distortion", [] { Lens l; l.ManualDist = 0.2; return l; }(), {0, 0, 1, 1}},
  };
  const std::vector<std::pair<std::string, Rect>> crops = {
      {"whole", {0, 0, 1, 1}},
      {"automatic crop", {0.02, 0.03, 0.95, 0.94}},
      {"right half", {0.5, 0, 0.5, 1}},
      {"small, centred", {0.4, 0.4, 0.2, 0.2}},
  };
  int pulled = 0;
  for (const double angle : {0.5, 1.5, 7.0, 44.0, -7.0, 0.0}) {
    for (const auto& l : lenses) {
      for (const auto& [cropName, crop] : crops) {
        SCOPED_TRACE(l.name + ", " + cropName + ", angle " + std::to_string(angle));
        Params p;
        p.Angle = angle;
        p.Gate = l.gate;
        if (l.lens) p.Lens = std::make_shared<const Lens>(*l.lens);
        const Rect g = cropInside(p, crop, W, H);
        ASSERT_GT(g.W, 0);
        ASSERT_GT(g.H, 0);
        EXPECT_NEAR(g.W / g.H, crop.W / crop.H, 1e-12);
        EXPECT_GE(g.X, crop.X - 1e-12);
        EXPECT_GE(g.Y, crop.Y - 1e-12);
        EXPECT_LE(g.X + g.W, crop.X + crop.W + 1e-12);
        EXPECT_LE(g.Y + g.H, crop.Y + crop.H + 1e-12);
        // Inside, with the lens within the fit's own tolerance (1e-4 of the
        // output) and between its 33 samples an edge.
        EXPECT_GE(insideMargin(p, g, W, H, 192), l.lens ? -0.2 : -1e-9);
        if (insideMargin(p, crop, W, H, 192) >= 0) {
          EXPECT_EQ(g, crop) << "a crop inside must stay as it is";
          continue;
        }
        ++pulled;
        // No further than needed: a little more and something is outside.
        EXPECT_LT(insideMargin(p, scaledAboutCentre(g, 1.001), W, H, 192), 0);
      }
    }
  }
  EXPECT_GT(pulled, 40);
}

// Crops whose centre lies outside the turned picture shrink about the
// picture's centre instead, and still get a size.
TEST(CropInside, CentreOutsideTheTurnedPicture) {
  const int W = 1500, H = 1000;
  Params p;
  p.Angle = 44;
  for (const Rect crop : {Rect{0, 0, 0.1, 0.1}, Rect{0.9, 0.85, 0.1, 0.15}}) {
    const Rect g = cropInside(p, crop, W, H);
    EXPECT_GT(g.W, 0);
    EXPECT_GT(g.H, 0);
    EXPECT_NEAR(g.W / g.H, crop.W / crop.H, 1e-12);
    EXPECT_GE(insideMargin(p, g, W, H, 64), -1e-9);
  }
  // A picture without pixels leaves the crop alone.
  EXPECT_EQ(cropInside(p, Rect{0, 0, 1, 1}, 0, 10), (Rect{0, 0, 1, 1}));
}

// ----- LensMapFor -----

TEST(LensMapFor, NoMap) {
  Lens tcaOnlyOff;
  tcaOnlyOff.TCA = std::array<double, 6>{1.001, 0, 0, 0.999, 0, 0};
  tcaOnlyOff.NoTCA = true;
  Lens off = VigOnly();
  off.DistModel = "poly3";
  off.ManualDist = 0.1;
  off.Off = true;
  Lens vigOnlyNoVig = VigOnly();
  vigOnlyNoVig.NoVig = true;
  struct Case {
    std::string name;
    Params p;
    int w, h;
  };
  Params film = WithLens(VigOnly());
  film.Border = "film";
  Params full = WithLens(VigOnly());
  full.Border = "full";
  const std::vector<Case> cases = {
      {"no record", Params{}, 300, 200},
      {"empty record", WithLens(Lens{}), 300, 200},
      {"TCA only, NoTCA", WithLens(tcaOnlyOff), 300, 200},
      {"Off", WithLens(off), 300, 200},
      {"vignetting only, NoVig", WithLens(vigOnlyNoVig), 300, 200},
      {"border film", film, 300, 200},
      {"border full", full, 300, 200},
      {"zero width", WithLens(VigOnly()), 0, 200},
      {"zero height", WithLens(VigOnly()), 300, 0},
      {"negative width", WithLens(VigOnly()), -3, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(LensMapFor(c.p, c.w, c.h).has_value());
  }
  ASSERT_TRUE(LensMapFor(WithLens(VigOnly()), 300, 200).has_value());
}

TEST(LensMapFor, Gate) {
  struct Case {
    std::string name;
    Rect crop, gate;
    bool quad;
    double cu, cv, su, sv, hw, hh;
  };
  // Output 600 x 500 pixels. Without a calibration crop the units are the
  // gate's own half short side, so HW : HH is the gate's aspect in output
  // pixels.
  const std::vector<Case> cases = {
      {"whole picture", {}, {}, false, 0.5, 0.5, 2, 2, 1.2, 1},
      {"gate falls back to the crop", {0.1, 0.2, 0.6, 0.5}, {0, 0, 0, 0.5}, false, 0.5, 0.5, 2, 2, 1.2, 1},
      {"quad ignores the gate", {0.1, 0.2, 0.6, 0.5}, {0.1, 0.2, 0.4, 0.25}, true, 0.5, 0.5, 2, 2, 1.2, 1},
      // gate 400 x 250 output pixels
      {"gate inside the crop", {0.1, 0.2, 0.6, 0.5}, {0.1, 0.2, 0.4, 0.25}, false, 1.0 / 3, 0.25, 3, 4, 1.6, 1},
      // full crop: gate 240 x 400 output pixels
      {"full crop", {0, 0, 1, 1}, {0.3, 0.1, 0.4, 0.8}, false, 0.5, 0.5, 5, 2.5, 1, 5.0 / 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Params p = WithLens(VigOnly());
    p.Crop = c.crop;
    p.Gate = c.gate;
    if (c.quad) p.Quad = std::make_shared<const QuadCorners>(QuadCorners{{{0, 0}, {1, 0}, {1, 1}, {0, 1}}});
    const auto m = LensMapFor(p, 600, 500);
    ASSERT_TRUE(m.has_value());
    EXPECT_NEAR(m->CU, c.cu, 1e-12);
    EXPECT_NEAR(m->CV, c.cv, 1e-12);
    EXPECT_NEAR(m->SU, c.su, 1e-12);
    EXPECT_NEAR(m->SV, c.sv, 1e-12);
    EXPECT_NEAR(m->HW, c.hw, 1e-12);
    EXPECT_NEAR(m->HH, c.hh, 1e-12);
    EXPECT_NEAR(m->VigRatio, 1 / std::hypot(c.hw, c.hh), 1e-12);
  }
}

TEST(LensMapFor, Units) {
  const double full = 43.266615305567875;
  Lens poly3;
  poly3.DistModel = "poly3";
  poly3.Dist = {0.01, 0, 0};
  struct Case {
    std::string name;
    Lens l;
    int w, h;
    double hw, hh, vigRatio;
  };
  std::vector<Case> cases;
  // No frame size and no calibration crop: the output frame's own units
  // (36 x 24 mm diagonal, which the ratios do not show).
  cases.push_back({"own units 3:2", poly3, 300, 200, 1.5, 1, 1 / std::hypot(1.5, 1)});
  cases.push_back({"own units 4:5", poly3, 400, 500, 1, 1.25, 1 / std::hypot(1, 1.25)});
  // Calibration crop 1, no frame size: the film frame is the calibration
  // frame's 43.27 mm diagonal, so a 3:2 output spans it exactly.
  Lens cal = poly3;
  cal.CalCrop = 1;
  cases.push_back({"calibration frame", cal, 300, 200, 1.5, 1, 1 / std::hypot(1.5, 1)});
  // The same 36 x 24 mm frame stated by FrameMM.
  Lens frame36 = cal;
  frame36.FrameMM = {36, 24};
  cases.push_back({"36x24 frame", frame36, 300, 200, 1.5, 1, 1 / std::hypot(1.5, 1)});
  // A 24 x 16 mm frame on a full-frame calibration: two thirds of the radius.
  Lens frame24 = cal;
  frame24.FrameMM = {24, 16};
  cases.push_back({"24x16 frame", frame24, 300, 200, 1, 2.0 / 3, 1 / std::hypot(1.5, 1)});
  // One frame number missing: the calibration crop's frame again.
  Lens halfFrame = cal;
  halfFrame.FrameMM = {24, 0};
  cases.push_back({"FrameMM with a zero", halfFrame, 300, 200, 1.5, 1, 1 / std::hypot(1.5, 1)});
  // Calibrated on a 4:3 crop-2 camera: short half side 21.63/2 * 3/5 mm.
  Lens fourThirds = poly3;
  fourThirds.CalCrop = 2;
  fourThirds.CalAspect = 4.0 / 3;
  {
    const double dc = full / 2, r = dc / std::hypot(4.0 / 3, 1) / 2;
    const double hx = dc / 2 * 3 / std::hypot(3, 2), hy = dc / 2 * 2 / std::hypot(3, 2);
    cases.push_back({"4:3 calibration", fourThirds, 300, 200, hx / r, hy / r, r / (dc / 2)});
  }
  // Calibration crop but no profile data: the output frame's units.
  Lens manualOnly;
  manualOnly.CalCrop = 1.5;
  manualOnly.FrameMM = {24, 16};
  manualOnly.ManualVig = 0.2;
  cases.push_back({"no profile data", manualOnly, 400, 500, 1, 1.25, 1 / std::hypot(1, 1.25)});
  // A TCA or vignetting profile counts as profile data too.
  Lens tca;
  tca.TCA = std::array<double, 6>{1, 0, 0, 1, 0, 0};
  tca.CalCrop = 1;
  tca.FrameMM = {24, 16};
  cases.push_back({"TCA profile", tca, 300, 200, 1, 2.0 / 3, 1 / std::hypot(1.5, 1)});
  Lens vig = VigOnly();
  vig.CalCrop = 1;
  vig.FrameMM = {24, 16};
  vig.CalAspect = -2;  // <= 0 counts as 1.5
  cases.push_back({"vignetting profile", vig, 300, 200, 1, 2.0 / 3, 1 / std::hypot(1.5, 1)});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = LensMapFor(WithLens(c.l), c.w, c.h);
    ASSERT_TRUE(m.has_value());
    EXPECT_NEAR(m->HW, c.hw, 1e-12);
    EXPECT_NEAR(m->HH, c.hh, 1e-12);
    EXPECT_NEAR(m->VigRatio, c.vigRatio, 1e-12);
  }
}

TEST(LensMapFor, Corrections) {
  Lens l;
  l.DistModel = "ptlens";
  l.Dist = {0.01, -0.02, 0.005};
  l.TCA = std::array<double, 6>{1.0002, 1e-4, -2e-5, 0.9998, -1e-4, 3e-5};
  l.Vig = std::array<double, 3>{-0.4, 0.1, -0.02};
  l.CalCrop = 1;
  l.FrameMM = {24, 16};  // HW = 1, HH = 2/3 in the calibration's units
  l.ManualDist = 0.05;
  l.ManualVig = 0.1;
  l.VigAmount = 0.5;
  Params p = WithLens(l);
  p.FilmGamma = 0.7;
  const auto m = LensMapFor(p, 300, 200);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Model, imgproc::LensPTLens);
  EXPECT_EQ(m->A, 0.01);
  EXPECT_EQ(m->B, -0.02);
  EXPECT_EQ(m->C, 0.005);
  EXPECT_EQ(m->M, -0.05);
  EXPECT_NEAR(m->MS, 2.25, 1e-12);  // 1 / (2/3)^2: stated at the short half side
  EXPECT_TRUE(m->UseTCA);
  EXPECT_EQ(m->TCA, *l.TCA);
  EXPECT_TRUE(m->UseVig);
  // Stated at the output frame's half diagonal: (21.63 / 14.42)^2 = 2.25.
  EXPECT_NEAR(m->Vig[0], -0.4 - 0.1 * 2.25, 1e-12);
  EXPECT_EQ(m->Vig[1], 0.1);
  EXPECT_EQ(m->Vig[2], -0.02);
  EXPECT_NEAR(m->VigExp, 0.35, 1e-15);

  struct Model {
    std::string name;
    int model;
    double a, b, c;
  };
  const std::vector<Model> models = {
      {"poly3", imgproc::LensPoly3, 0.01, 0, 0},
      {"poly5", imgproc::LensPoly5, 0.01, -0.02, 0},
      {"ptlens", imgproc::LensPTLens, 0.01, -0.02, 0.005},
      {"POLY3", imgproc::LensNone, 0, 0, 0},
      {"unknown", imgproc::LensNone, 0, 0, 0},
  };
  for (const auto& mm : models) {
    SCOPED_TRACE(mm.name);
    Lens k = l;
    k.DistModel = mm.name;
    const auto got = LensMapFor(WithLens(k), 300, 200);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Model, mm.model);
    EXPECT_EQ(got->A, mm.a);
    EXPECT_EQ(got->B, mm.b);
    EXPECT_EQ(got->C, mm.c);
  }

  // The switches turn off their own parts only.
  Lens noDist = l;
  noDist.NoDist = true;
  auto got = LensMapFor(WithLens(noDist), 300, 200);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Model, imgproc::LensNone);
  EXPECT_EQ(got->M, 0);
  EXPECT_EQ(got->MS, 0);
  EXPECT_TRUE(got->UseTCA);
  EXPECT_TRUE(got->UseVig);
  Lens noTCA = l;
  noTCA.NoTCA = true;
  got = LensMapFor(WithLens(noTCA), 300, 200);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->UseTCA);
  EXPECT_EQ(got->TCA, (std::array<double, 6>{}));
  EXPECT_EQ(got->Model, imgproc::LensPTLens);
  Lens noVig = l;
  noVig.NoVig = true;
  got = LensMapFor(WithLens(noVig), 300, 200);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->UseVig);
  EXPECT_EQ(got->Vig, (std::array<double, 3>{}));
  EXPECT_EQ(got->VigExp, 0);
}

// A record with nothing but a manual vignetting amount: active, and a map
// that moves no pixel and only brightens the corners.
TEST(LensMapFor, ManualVignettingOnly) {
  Lens l;
  l.ManualVig = 0.3;
  ASSERT_TRUE(l.Active());
  const auto m = LensMapFor(WithLens(l), 300, 200);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Model, imgproc::LensNone);
  EXPECT_EQ(m->M, 0);
  EXPECT_FALSE(m->UseTCA);
  EXPECT_TRUE(m->UseVig);
  EXPECT_NEAR(m->Vig[0], -0.3, 1e-15);  // the output's half diagonal is the unit
  EXPECT_EQ(m->Vig[1], 0);
  EXPECT_EQ(m->Vig[2], 0);
  EXPECT_EQ(m->S, 1);
  for (double u : {0.0, 0.3, 1.0}) {
    for (double v : {0.0, 0.5, 1.0}) {
      const auto s = m->Map(u, v);
      for (const auto& pos : s.Pos) {
        EXPECT_NEAR(pos.X, u, 1e-12);
        EXPECT_NEAR(pos.Y, v, 1e-12);
      }
    }
  }
  EXPECT_EQ(m->Map(0.5, 0.5).Gain, 1);
  // c41 at film gamma 0.6: (1 - 0.3)^0.6 at the corner.
  EXPECT_NEAR(m->Map(0, 0).Gain, std::pow(0.7, 0.6), 1e-12);
}

TEST(LensMapFor, VignettingExponent) {
  Calibration flat;  // gamma 0: not measured
  Calibration measured;
  measured.Gamma = 0.55;
  struct Case {
    std::string name;
    std::string mode;
    double filmGamma;
    const Calibration* calib;
    std::optional<double> amount;
    double want;
  };
  const std::vector<Case> cases = {
      {"c41 film gamma", "c41", 0.7, nullptr, std::nullopt, 0.7},
      {"c41 calibration gamma 0", "c41", 0.7, &flat, std::nullopt, 0.7},
      {"c41 calibration gamma", "c41", 0.7, &measured, std::nullopt, 0.55},
      {"bw ignores calibration gamma", "bw", 0.7, &measured, std::nullopt, 0.7},
      {"unknown mode ignores calibration gamma", "C41", 0.7, &measured, std::nullopt, 0.7},
      {"film gamma 0", "bw", 0, nullptr, std::nullopt, 0.6},
      {"negative film gamma", "c41", -1, nullptr, std::nullopt, 0.6},
      {"e6", "e6", 0.7, &measured, std::nullopt, -1.5},
      {"pos", "pos", 0.7, nullptr, std::nullopt, -1},
      {"amount half", "e6", 0, nullptr, 0.5, -0.75},
      {"amount 0 present", "c41", 0.7, nullptr, 0.0, 0},
      {"amount 2", "pos", 0, nullptr, 2.0, -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lens l = VigOnly();
    l.VigAmount = c.amount;
    Params p = WithLens(l, c.mode);
    p.FilmGamma = c.filmGamma;
    if (c.calib != nullptr) p.Calib = std::make_shared<const Calibration>(*c.calib);
    const auto m = LensMapFor(p, 300, 200);
    ASSERT_TRUE(m.has_value());
    EXPECT_NEAR(m->VigExp, c.want, 1e-15);
    if (c.amount == 0.0) {
      for (double u : {0.0, 0.25, 1.0}) EXPECT_EQ(m->Map(u, 1).Gain, 1) << u;
    } else {
      EXPECT_NE(m->Map(0, 0).Gain, 1);
    }
  }
}

TEST(LensMapFor, FoldGuard) {
  // Output 3:2 without a profile: HW = 1.5, HH = 1, MS = 1. The manual term
  // folds when its negative M bends the radius back inside 1.02 half
  // diagonals (1 - M + 3 M r^2 < 0), or when M > 1.
  struct Case {
    std::string name;
    double manual;
    std::string model;
    double a;
    bool reduced;
  };
  const std::vector<Case> cases = {
      {"moderate pincushion", 0.05, "", 0, false},
      {"moderate barrel", -0.3, "", 0, false},
      {"strong pincushion", 0.5, "", 0, true},
      {"strong barrel", -2, "", 0, true},
      {"strong, with profile", 0.5, "poly3", 0.02, true},
      {"moderate, with profile", 0.05, "poly3", 0.02, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lens l;
    l.ManualDist = c.manual;
    l.DistModel = c.model;
    l.Dist = {c.a, 0, 0};
    const auto m = LensMapFor(WithLens(l), 300, 200);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->A, c.a);  // a profile is never reduced
    EXPECT_FALSE(m->Folds());
    LensMap unguarded = *m;
    unguarded.M = -c.manual;
    EXPECT_EQ(unguarded.Folds(), c.reduced);
    if (!c.reduced) {
      EXPECT_EQ(m->M, -c.manual);
    } else {
      // The strongest factor on the 2^-30 grid that does not fold: one step
      // more folds.
      const double t = m->M / -c.manual;
      EXPECT_GT(t, 0);
      EXPECT_LT(t, 1);
      EXPECT_EQ(std::ldexp(t, 30), std::round(std::ldexp(t, 30)));
      LensMap stronger = *m;
      stronger.M = -c.manual * (t + std::ldexp(1.0, -30));
      EXPECT_TRUE(stronger.Folds());
    }
    // FitScale ran last, on the final manual term.
    LensMap refit = *m;
    refit.S = 1;
    refit.FitScale();
    EXPECT_EQ(refit.S, m->S);
  }
}

// A profile that folds by itself leaves nothing of the manual term, and the
// profile stays.
TEST(LensMapFor, FoldingProfileDropsManualTerm) {
  Lens l;
  l.DistModel = "poly3";
  l.Dist = {-0.5, 0, 0};
  l.ManualDist = 0.01;
  const auto m = LensMapFor(WithLens(l), 300, 200);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->A, -0.5);
  EXPECT_EQ(m->M, 0);
  EXPECT_TRUE(m->Folds());
}

TEST(LensMapFor, FitScaleHidesEmptyCorners) {
  Lens l;
  l.DistModel = "poly3";
  l.Dist = {0.05, 0, 0};
  const auto m = LensMapFor(WithLens(l), 300, 200);
  ASSERT_TRUE(m.has_value());
  EXPECT_LT(m->S, 1);
  EXPECT_GE(m->S, 0.5);
  for (int i = 0; i <= 32; ++i) {
    const double t = i / 32.0;
    for (const auto& s : {m->Map(t, 0), m->Map(t, 1), m->Map(0, t), m->Map(1, t)}) {
      for (const auto& pos : s.Pos) {
        EXPECT_GE(pos.X, -1e-4);
        EXPECT_LE(pos.X, 1 + 1e-4);
        EXPECT_GE(pos.Y, -1e-4);
        EXPECT_LE(pos.Y, 1 + 1e-4);
      }
    }
  }
}

#ifdef PELORIN_HAVE_LENSFUN

// Lensfun (liblensfun-dev) with its database (liblensfun-data-v1): for every
// centred prime lens, a recipe lens record filled from the lens's
// calibrations goes through LensMapFor, and the map's source positions at
// S = 1 must equal lfModifier's subpixel geometry (distortion and TCA) at
// scale 1 within 0.01 pixel.
//
// How the frames meet: lfModifier on an image of (w+1) x (h+1) pixels maps
// pixel p to p * NormScale - centre, with the half diagonal of w x h made
// hypot(AspectRatio, 1) times lens crop / camera crop. With the camera crop
// equal to the lens's, that is the calibration frame's diagonal, which is
// what LensMapFor takes for a record with CalCrop and no FrameMM: Lensfun
// pixel (w u, h v) is our output position (u, v).

const lfDatabase& Database() {
  static lfDatabase* db = [] {
    auto* d = new lfDatabase();
    d->Load();
    return d;
  }();
  return *db;
}

std::string DistModelOf(lfDistortionModel m) {
  switch (m) {
    case LF_DIST_MODEL_POLY3:
      return "poly3";
    case LF_DIST_MODEL_POLY5:
      return "poly5";
    case LF_DIST_MODEL_PTLENS:
      return "ptlens";
    default:
      return "";
  }
}

std::string Name(const lfLens& l) {
  return std::string(l.Maker != nullptr ? lf_mlstr_get(l.Maker) : "?") + " " +
         (l.Model != nullptr ? lf_mlstr_get(l.Model) : "?");
}

TEST(Lensfun, LensMapForMatchesModifier) {
  const lfLens* const* all = Database().GetLenses();
  if (all == nullptr || all[0] == nullptr) GTEST_SKIP() << "the Lensfun database (liblensfun-data-v1) is not installed";
  std::mt19937 rng(5112);
  size_t primes = 0, offCentre = 0, points = 0, tcaLenses = 0;
  std::map<std::string, size_t> byModel;
  double worst = 0;
  const int outputs[][2] = {{3000, 2000}, {2000, 2000}};
  for (int i = 0; all[i] != nullptr; ++i) {
    const lfLens& l = *all[i];
    if (l.MinFocal <= 0 || l.MinFocal != l.MaxFocal) continue;  // zooms and unknown focal lengths
    if (l.CenterX != 0 || l.CenterY != 0) {
      ++offCentre;  // LensMap has no optical-centre shift
      continue;
    }
    float focal = l.MinFocal;
    if (l.CalibDistortion != nullptr && l.CalibDistortion[0] != nullptr) {
      focal = l.CalibDistortion[0]->Focal;
    } else if (l.CalibTCA != nullptr && l.CalibTCA[0] != nullptr) {
      focal = l.CalibTCA[0]->Focal;
    }
    lfLensCalibDistortion d{};
    lfLensCalibTCA t{};
    const bool hasD = l.InterpolateDistortion(focal, d) && !DistModelOf(d.Model).empty();
    const bool hasT =
        l.InterpolateTCA(focal, t) && (t.Model == LF_TCA_MODEL_LINEAR || t.Model == LF_TCA_MODEL_POLY3);
    if (!hasD && !hasT) continue;
    ++primes;

    Lens rec;
    rec.Focal = focal;
    rec.CalCrop = l.CropFactor;
    rec.CalAspect = l.AspectRatio;
    if (hasD) {
      rec.DistModel = DistModelOf(d.Model);
      rec.Dist = {d.Terms[0], d.Terms[1], d.Terms[2]};
      ++byModel[rec.DistModel];
    }
    if (hasT) {
      ++tcaLenses;
      // Lensfun keeps kr, kb (linear) or vr, vb, cr, cb, br, bb (poly3).
      if (t.Model == LF_TCA_MODEL_LINEAR) {
        rec.TCA = std::array<double, 6>{t.Terms[0], 0, 0, t.Terms[1], 0, 0};
      } else {
        rec.TCA = std::array<double, 6>{t.Terms[0], t.Terms[2], t.Terms[4], t.Terms[1], t.Terms[3], t.Terms[5]};
      }
    }
    for (const auto& size : outputs) {
      const int w = size[0], h = size[1];
      auto m = LensMapFor(WithLens(rec), w, h);
      ASSERT_TRUE(m.has_value()) << Name(l);
      m->S = 1;

      lfModifier mod(&l, l.CropFactor, w + 1, h + 1);
      int flags = 0;
      if (hasD) flags |= LF_MODIFY_DISTORTION;
      if (hasT) flags |= LF_MODIFY_TCA;
      mod.Initialize(&l, LF_PF_F32, focal, 8, 1000, 1, l.Type, flags, false);

      std::uniform_real_distribution<double> ux(0, w), uy(0, h);
      for (int n = 0; n < 1000; ++n) {
        const float fx = static_cast<float>(ux(rng)), fy = static_cast<float>(uy(rng));
        alignas(16) float res[6];
        if (!mod.ApplySubpixelGeometryDistortion(fx, fy, 1, 1, res)) {
          for (int j = 0; j < 3; ++j) {
            res[2 * j] = fx;
            res[2 * j + 1] = fy;
          }
        }
        const auto s = m->Map(fx / double(w), fy / double(h));
        for (int j = 0; j < 3; ++j) {
          const double ex = std::abs(s.Pos[j].X * w - res[2 * j]);
          const double ey = std::abs(s.Pos[j].Y * h - res[2 * j + 1]);
          worst = std::max({worst, ex, ey});
          ASSERT_LE(std::max(ex, ey), 0.01)
              << Name(l) << " " << w << "x" << h << " channel " << j << " at " << fx << "," << fy << ": ours "
              << s.Pos[j].X * w << "," << s.Pos[j].Y * h << " Lensfun " << res[2 * j] << "," << res[2 * j + 1];
        }
        ++points;
      }
    }
  }
  std::printf("lensfun: %zu prime lenses (poly3 %zu, poly5 %zu, ptlens %zu, TCA %zu), %zu off-centre left out, "
              "%zu points, worst %.3g px\n",
              primes, byModel["poly3"], byModel["poly5"], byModel["ptlens"], tcaLenses, offCentre, points, worst);
  EXPECT_GT(byModel["poly3"], 0u);
  EXPECT_GT(byModel["ptlens"], 0u);
  EXPECT_GT(tcaLenses, 0u);
}

#else

TEST(Lensfun, LensMapForMatchesModifier) { GTEST_SKIP() << "Lensfun comparisons need liblensfun-dev; not built"; }

#endif  // PELORIN_HAVE_LENSFUN

}  // namespace
}  // namespace pelorin::neg
