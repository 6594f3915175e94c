#include "neg/keystone.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <sstream>

#include "imgproc/measuretest.h"
#include "imgproc/testutil.h"

namespace pelorin::neg {
namespace {

using imgproc::Rect;
using imgproc::RGBPtr;
using imgproc::testutil::TempDir;

Params cropped(const Rect& crop, double angle = 0) {
  Params p = Defaults(StockByKey("portra400"));
  p.Crop = crop;
  p.Angle = angle;
  return p;
}

// A 1200 x 800 capture drawn by ImageMagick: the frame [200, 1000) x
// [150, 650) of light 0.5 on a holder of light 0.01, distorted so that the
// frame's corners land on quad (pixel corners, top-left first), then turned
// clockwise by turn degrees.
RGBPtr frameScene(const TempDir& dir, const std::array<Point2, 4>& quad, double turn = 0) {
  const double src[4][2] = {{200, 150}, {1000, 150}, {1000, 650}, {200, 650}};
  std::ostringstream a;
  a << "-size 1200x800 xc:'gray(1%)' -fill 'gray(50%)' -draw 'rectangle 200,150 999,649' "
    << "-virtual-pixel edge -distort Perspective '";
  for (int i = 0; i < 4; ++i) a << src[i][0] << "," << src[i][1] << " " << quad[i][0] << "," << quad[i][1] << " ";
  a << "'";
  if (turn != 0) a << " -distort SRT " << turn;
  return imgproc::testutil::Magick(dir, a.str(), 1200, 800);
}

// The line through p and q as a x + b y = c with a unit normal pointing away
// from inside (a point on the inner side).
Line lineThrough(const Point2& p, const Point2& q, const Point2& inside) {
  const double dx = q[0] - p[0], dy = q[1] - p[1], len = std::hypot(dx, dy);
  Line l{-dy / len, dx / len, 0};
  l.c = l.a * p[0] + l.b * p[1];
  if (l.a * inside[0] + l.b * inside[1] > l.c) l = {-l.a, -l.b, -l.c};
  return l;
}

Point2 meet(const Line& p, const Line& q) {
  const double F = p.a * q.b - p.b * q.a;
  return {(q.b * p.c - q.c * p.b) / F, (p.a * q.c - q.a * p.c) / F};
}

TEST(RectCorners, Table) {
  struct Case {
    std::string name;
    Rect rect;
    double angle;
    std::array<Point2, 4> want;
  };
  const double h = 1 / std::sqrt(2.0);
  const Case cases[] = {
      {"full", Rect{}, 0, {{{0, 0}, {200, 0}, {200, 100}, {0, 100}}}},
      {"unit square", Rect{0, 0, 1, 1}, 0, {{{0, 0}, {200, 0}, {200, 100}, {0, 100}}}},
      {"crop", Rect{0.25, 0.1, 0.5, 0.8}, 0, {{{50, 10}, {150, 10}, {150, 90}, {50, 90}}}},
      // Turned by 90 degrees about the centre (100, 50): (x, y) -> (100 + (y - 50), 50 - (x - 100)).
      {"quarter turn", Rect{}, 90, {{{50, 150}, {50, -50}, {150, -50}, {150, 150}}}},
      // 45 degrees: the top-left corner (-100, -50) from the centre turns to
      // ((-100 - 50) h, (100 - 50) h)... by theta = -45 degrees.
      {"eighth turn", Rect{}, 45, {{{100 + (-100 * h - 50 * h), 50 + (100 * h - 50 * h)},
                                   {100 + (100 * h - 50 * h), 50 + (-100 * h - 50 * h)},
                                   {100 + (100 * h + 50 * h), 50 + (-100 * h + 50 * h)},
                                   {100 + (-100 * h + 50 * h), 50 + (100 * h + 50 * h)}}}},
  };
  for (const Case& c : cases) {
    const auto got = rectCorners(200, 100, c.rect, c.angle);
    for (int i = 0; i < 4; ++i) {
      EXPECT_NEAR(got[i][0], c.want[i][0], 1e-9) << c.name << " corner " << i;
      EXPECT_NEAR(got[i][1], c.want[i][1], 1e-9) << c.name << " corner " << i;
    }
  }
}

TEST(FitLine, Table) {
  auto onLine = [](int n, double slope, double off) {
    std::vector<Point2> v;
    for (int i = 0; i < n; ++i) v.push_back({10.0 * i, slope * 10 * i + off});
    return v;
  };
  // Seven points are never enough.
  EXPECT_FALSE(fitLine(onLine(7, 0.5, 3)).ok);
  EXPECT_FALSE(fitLine({}).ok);
  // Eight collinear points give the exact line.
  {
    const LineFit f = fitLine(onLine(8, 0.5, 3));
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.kept.size(), 8u);
    for (const Point2& p : onLine(8, 0.5, 3)) EXPECT_NEAR(f.line.a * p[0] + f.line.b * p[1], f.line.c, 1e-9);
    EXPECT_NEAR(std::hypot(f.line.a, f.line.b), 1, 1e-12);
  }
  // A vertical line.
  {
    std::vector<Point2> v;
    for (int i = 0; i < 10; ++i) v.push_back({42, 3.0 * i});
    const LineFit f = fitLine(v);
    ASSERT_TRUE(f.ok);
    EXPECT_NEAR(std::abs(f.line.a), 1, 1e-12);
    EXPECT_NEAR(f.line.c / f.line.a, 42, 1e-9);
  }
  // Points scattered 1.5 pixels either side of the line (rms 1.5): refused.
  {
    std::vector<Point2> v;
    for (int i = 0; i < 20; ++i) v.push_back({10.0 * i, (i % 2 ? 1.5 : -1.5)});
    EXPECT_FALSE(fitLine(v).ok);
  }
  // Three wild points among twenty good ones are dropped.
  {
    std::vector<Point2> v = onLine(20, -0.2, 7);
    v.push_back({55, -11 + 25});
    v.push_back({75, -8 - 30});
    v.push_back({135, -20 + 40});
    const LineFit f = fitLine(v);
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.kept.size(), 20u);
    for (size_t i : f.kept) EXPECT_LT(i, 20u);
  }
  // Too many wild points: fewer than 60 per cent survive.
  {
    std::vector<Point2> v = onLine(10, 0, 0);
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> d(-300, 300);
    for (int i = 0; i < 10; ++i) v.push_back({d(rng), d(rng)});
    EXPECT_FALSE(fitLine(v).ok);
  }
}

TEST(FitLine, NumpyTotalLeastSquaresOnSurvivors) {
  TempDir dir;
  std::mt19937 rng(17);
  std::normal_distribution<double> noise(0, 0.4);
  std::uniform_real_distribution<double> wild(-40, 40);
  std::vector<double> pts;      // x, y of every point
  std::vector<int32_t> sets;    // start and count of each set's kept points
  std::vector<double> lines;    // our a, b, c per set
  std::vector<double> keptPts;  // the survivors, set after set
  for (int s = 0; s < 30; ++s) {
    const double phi = std::uniform_real_distribution<double>(0, std::numbers::pi)(rng);
    const int n = 12 + s;
    std::vector<Point2> v;
    for (int i = 0; i < n; ++i) {
      const double t = i * 7.0 - n * 3.5;
      Point2 p{300 + t * std::cos(phi) - std::sin(phi) * noise(rng), 200 + t * std::sin(phi) + std::cos(phi) * noise(rng)};
      if (i % 9 == 4) p[0] += wild(rng), p[1] += wild(rng);
      v.push_back(p);
    }
    const LineFit f = fitLine(v);
    sets.push_back(static_cast<int32_t>(keptPts.size() / 2));
    sets.push_back(static_cast<int32_t>(f.kept.size()));
    for (size_t i : f.kept) keptPts.insert(keptPts.end(), {v[i][0], v[i][1]});
    lines.insert(lines.end(), {f.line.a, f.line.b, f.line.c});
  }
  imgproc::testutil::WriteRaw(dir / "pts.f64", keptPts);
  imgproc::testutil::WriteRaw(dir / "sets.i32", sets);
  const std::string script = R"(import sys, numpy as np
d = sys.argv[1]
pts = np.fromfile(d + '/pts.f64').reshape(-1, 2)
sets = np.fromfile(d + '/sets.i32', dtype=np.int32).reshape(-1, 2)
out = []
for start, n in sets:
    p = pts[start:start + n]
    m = p.mean(axis=0)
    _, _, vt = np.linalg.svd(p - m)
    a, b = vt[-1]
    out += [a, b, a * m[0] + b * m[1]]
np.array(out).tofile(d + '/out.f64')
)";
  std::string log;
  ASSERT_EQ(imgproc::testutil::RunPython(dir.path(), script, &log), 0) << log;
  const auto want = imgproc::testutil::ReadRaw<double>(dir / "out.f64");
  ASSERT_EQ(want.size(), lines.size());
  for (size_t s = 0; s < lines.size() / 3; ++s) {
    // The normal's sign is free: align numpy's with ours.
    const double sign = (want[3 * s] * lines[3 * s] + want[3 * s + 1] * lines[3 * s + 1]) < 0 ? -1 : 1;
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(lines[3 * s + k], sign * want[3 * s + k], 1e-9) << "set " << s << " " << k;
  }
}

TEST(DetectKeystone, PerspectiveSceneGivesKnownCorners) {
  TempDir dir;
  const std::array<Point2, 4> quad{{{190, 140}, {1010, 162}, {992, 640}, {208, 662}}};
  const RGBPtr pic = frameScene(dir, quad);
  if (!pic) GTEST_SKIP() << "ImageMagick not available";
  const Rect crop{225 / 1200.0, 180 / 800.0, 760 / 1200.0, 440 / 800.0};
  const auto got = detectKeystone(*pic, cropped(crop));
  ASSERT_TRUE(got.has_value());

  // What the quad must be: each film edge moved inward until it passes the
  // crop corner nearer to it (at least 0.6 per cent of the short side).
  const auto cc = rectCorners(1200, 800, crop, 0);
  const Point2 centre{600, 400};
  std::array<Line, 4> lines;
  for (int e = 0; e < 4; ++e) {
    Line l = lineThrough(quad[e], quad[(e + 1) % 4], centre);
    const double d0 = l.c - l.a * cc[e][0] - l.b * cc[e][1];
    const double d1 = l.c - l.a * cc[(e + 1) % 4][0] - l.b * cc[(e + 1) % 4][1];
    l.c -= std::max(std::min(d0, d1), 0.006 * 800);
    lines[e] = l;
  }
  for (int e = 0; e < 4; ++e) {
    const Point2 want = meet(lines[(e + 3) % 4], lines[e]);
    EXPECT_NEAR((*got)[e][0] * 1200, want[0], 1.5) << "corner " << e;
    EXPECT_NEAR((*got)[e][1] * 800, want[1], 1.5) << "corner " << e;
  }
  // The quad encloses the crop: every crop corner lies inside every side.
  for (int e = 0; e < 4; ++e) {
    const Point2 a{(*got)[e][0] * 1200, (*got)[e][1] * 800};
    const Point2 b{(*got)[(e + 1) % 4][0] * 1200, (*got)[(e + 1) % 4][1] * 800};
    const Line side = lineThrough(a, b, centre);
    for (const Point2& c : cc) EXPECT_LE(side.a * c[0] + side.b * c[1], side.c + 1e-6) << "side " << e;
  }
}

TEST(DetectKeystone, FalseCases) {
  TempDir dir;
  const std::array<Point2, 4> square{{{200, 150}, {1000, 150}, {1000, 650}, {200, 650}}};
  const RGBPtr flat = frameScene(dir, square);
  if (!flat) GTEST_SKIP() << "ImageMagick not available";
  const RGBPtr turned = frameScene(dir, square, 2);
  const std::array<Point2, 4> keyed{{{190, 140}, {1010, 162}, {992, 640}, {208, 662}}};
  const RGBPtr pic = frameScene(dir, keyed);
  const Rect crop{225 / 1200.0, 180 / 800.0, 760 / 1200.0, 440 / 800.0};
  const Rect squareCrop{215 / 1200.0, 165 / 800.0, 770 / 1200.0, 470 / 800.0};

  // The same frame with the top edge's polarity alternating along it: at
  // every other of the 30 sample positions across the top side (columns
  // 225 + 760 (0.1 + 0.8 k / 29)) the holder above the frame is brighter
  // than the frame (light 0.5 -> 1, holder 0.01 -> 1) instead of darker.
  const RGBPtr twoSigns = pic->Clone();
  for (int y = 0; y < 300; ++y) {
    for (int x = 0; x < 1200; ++x) {
      const double k = std::round(((x + 0.5 - 225) / 760 - 0.1) * 29 / 0.8);
      if (static_cast<int>(k) % 2 != 0) continue;
      float* s = twoSigns->Pix.data() + 3 * (static_cast<size_t>(y) * 1200 + x);
      for (int c = 0; c < 3; ++c) {
        if (s[c] < 0.5f) s[c] = 1.0f - (s[c] - 0.01f) / 0.49f * 0.5f;
      }
    }
  }

  struct Case {
    std::string name;
    RGBPtr pic;
    Params p;
  };
  const Case cases[] = {
      {"no crop", pic, cropped(Rect{})},
      {"unit crop", pic, cropped(Rect{0, 0, 1, 1})},
      {"captured square", flat, cropped(squareCrop)},
      {"only rotated", turned, cropped(squareCrop, -2)},
      {"side under 20 pixels", pic, cropped(Rect{0.5, 0.3, 15 / 1200.0, 0.4})},
      {"crop at the border", pic, cropped(Rect{0, 180 / 800.0, 985 / 1200.0, 440 / 800.0})},
      {"two polarities", twoSigns, cropped(crop)},
      {"uniform", imgproc::testutil::Flat(1200, 800, {0.5f, 0.5f, 0.5f}), cropped(crop)},
      {"1x1", imgproc::testutil::Flat(1, 1, {0.5f, 0.5f, 0.5f}), cropped(crop)},
  };
  for (const Case& c : cases) EXPECT_FALSE(detectKeystone(*c.pic, c.p).has_value()) << c.name;
  // The keyed frame itself is found (the cases above fail for their own reason).
  EXPECT_TRUE(detectKeystone(*pic, cropped(crop)).has_value());
}

TEST(DetectKeystone, BadPicturesNeverCrash) {
  const Rect crop{0.2, 0.2, 0.6, 0.6};
  for (const auto& [name, pic] : imgproc::testutil::BadPictures()) {
    const auto q = detectKeystone(*pic, cropped(crop, 1.5));
    if (q) {
      for (const auto& c : *q) EXPECT_TRUE(std::isfinite(c[0]) && std::isfinite(c[1])) << name;
    }
  }
}

}  // namespace
}  // namespace pelorin::neg
