#include "imgproc/filmarea.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "base/cpu.h"
#include "imgproc/measuretest.h"

namespace pelorin::imgproc {
namespace {

using testutil::Fill;
using testutil::Flat;
using testutil::IoU;

// A 1200 x 800 capture drawn by ImageMagick: a black holder of light
// holder/255, the orange-masked film [100, 1100) x [50, 750) and the rose:
// picture as the exposed frame [150, 1050) x [100, 700).
RGBPtr scene(const testutil::TempDir& dir, int holder) {
  std::ostringstream a;
  a << "-size 1200x800 xc:'rgb(" << holder << "," << holder << "," << holder
    << ")' -fill 'rgb(230,150,90)' -draw 'rectangle 100,50 1099,749' "
    << "\\( rose: -resize '900x600!' -evaluate multiply 0.7 \\) -geometry +150+100 -composite";
  return testutil::Magick(dir, a.str(), 1200, 800);
}

const Rect kFilm{100 / 1200.0, 50 / 800.0, 1000 / 1200.0, 700 / 800.0};
const Rect kFrame{150 / 1200.0, 100 / 800.0, 900 / 1200.0, 600 / 800.0};

TEST(StripScene, FilmAreaFrameAndHolder) {
  testutil::TempDir dir;
  auto p = scene(dir, 5);
  if (!p) GTEST_SKIP() << "ImageMagick not available";
  const FilmAreaResult fa = DetectFilmArea(*p);
  EXPECT_TRUE(fa.found);
  EXPECT_GE(IoU(fa.rect, kFilm), 0.95) << fa.rect.X << " " << fa.rect.Y << " " << fa.rect.W << " " << fa.rect.H;
  const FindFrameResult f = FindFrame(*p, true);
  EXPECT_TRUE(f.found);
  EXPECT_GE(IoU(f.rect, kFrame), 0.95) << f.rect.X << " " << f.rect.Y << " " << f.rect.W << " " << f.rect.H;
  EXPECT_NEAR(f.base[0], 230 / 255.0, 0.01);
  EXPECT_NEAR(f.base[1], 150 / 255.0, 0.01);
  EXPECT_NEAR(f.base[2], 90 / 255.0, 0.01);
  const HolderResult h = HolderLevel(*p);
  EXPECT_TRUE(h.found);
  for (float v : h.level) EXPECT_NEAR(v, 5 / 255.0, 0.05 * 5 / 255.0);
}

TEST(Otsu, NumpyOracle) {
  testutil::TempDir dir;
  std::mt19937 rng(11);
  std::vector<double> all;
  std::vector<std::vector<double>> hists;
  for (int k = 0; k < 40; ++k) {
    std::vector<double> h(256);
    // Two humps, a flat one, a sparse one and ties between equal halves.
    const int mode = k % 4;
    for (int b = 0; b < 256; ++b) {
      if (mode == 0) h[static_cast<size_t>(b)] = std::uniform_int_distribution<int>(0, 50)(rng);
      if (mode == 1) h[static_cast<size_t>(b)] = (b < 80 || b > 200) ? std::uniform_int_distribution<int>(0, 100)(rng) : 0;
      if (mode == 2) h[static_cast<size_t>(b)] = (rng() % 17 == 0) ? 5 : 0;
      if (mode == 3) h[static_cast<size_t>(b)] = (b == 10 || b == 20 || b == 30) ? 7 : 0;
    }
    hists.push_back(h);
    all.insert(all.end(), h.begin(), h.end());
  }
  hists.push_back(std::vector<double>(256));  // empty: bin 0
  all.insert(all.end(), 256, 0.0);
  std::vector<double> single(256);
  single[100] = 9;  // one class only: no score, bin 0
  hists.push_back(single);
  all.insert(all.end(), single.begin(), single.end());
  testutil::WriteRaw(dir / "h.f64", all);
  const std::string script = R"(import sys, numpy as np
d = sys.argv[1]
hs = np.fromfile(d + '/h.f64').reshape(-1, 256)
out = []
for h in hs:
    b = np.arange(256.0)
    N = h.sum(); S = (b * h).sum()
    w0 = np.cumsum(h); s0 = np.cumsum(b * h)
    ok = (w0 > 0) & (w0 < N)
    score = np.zeros(256)
    score[ok] = w0[ok] * (N - w0[ok]) * (s0[ok] / w0[ok] - (S - s0[ok]) / (N - w0[ok])) ** 2
    out.append(int(np.argmax(score)) if score.max() > 0 else 0)
np.array(out, dtype=np.int32).tofile(d + '/out.i32')
)";
  std::string log;
  ASSERT_EQ(testutil::RunPython(dir.path(), script, &log), 0) << log;
  const auto want = testutil::ReadRaw<int32_t>(dir / "out.i32");
  ASSERT_EQ(want.size(), hists.size());
  for (size_t i = 0; i < hists.size(); ++i) EXPECT_EQ(detail::otsuBin(hists[i]), want[i]) << i;
}

// A 500 x 400 capture: holder light `dark`, film light `light` in
// [x0, x1) x [y0, y1).
RGBPtr holder(float dark, float light, int x0, int y0, int x1, int y1) {
  auto p = Flat(500, 400, {dark, dark, dark});
  Fill(*p, x0, y0, x1, y1, {light, light, light});
  return p;
}

TEST(DetectFilmArea, Table) {
  struct Case {
    std::string name;
    RGBPtr pic;
    bool found;
    Rect film;  // before the 0.6 per cent inset
  };
  const Case cases[] = {
      {"framed", holder(0.01f, 0.6f, 50, 40, 450, 360), true, {0.1, 0.1, 0.8, 0.8}},
      // Open at both ends: columns span the whole width.
      {"open ends", holder(0.01f, 0.6f, 0, 100, 500, 300), true, {0, 0.25, 1, 0.5}},
      {"no border", Flat(500, 400, {0.5f, 0.5f, 0.5f}), false, {}},
      {"fills the capture", holder(0.01f, 0.6f, 0, 0, 500, 400), false, {}},
      {"under 3 stops", holder(0.1f, 0.6f, 50, 40, 450, 360), false, {}},
      {"film too narrow", holder(0.01f, 0.6f, 220, 40, 300, 360), false, {}},
  };
  for (const Case& c : cases) {
    const FilmAreaResult r = DetectFilmArea(*c.pic);
    EXPECT_EQ(r.found, c.found) << c.name;
    if (!c.found) {
      EXPECT_EQ(r.rect, (Rect{0, 0, 1, 1})) << c.name;
      continue;
    }
    const double a = 500.0 / 400.0;
    EXPECT_NEAR(r.rect.X, c.film.X + 0.006, 1e-9) << c.name;
    EXPECT_NEAR(r.rect.Y, c.film.Y + 0.006 * a, 1e-9) << c.name;
    EXPECT_NEAR(r.rect.W, c.film.W - 0.012, 1e-9) << c.name;
    EXPECT_NEAR(r.rect.H, c.film.H - 0.012 * a, 1e-9) << c.name;
  }
}

TEST(FindFrame, NoFrameShrinksFilmArea) {
  // Plain base inside the holder: the film area is found, the frame not.
  auto p = holder(0.01f, 0.6f, 50, 40, 450, 360);
  const FilmAreaResult fa = DetectFilmArea(*p);
  ASSERT_TRUE(fa.found);
  const FindFrameResult r = FindFrame(*p, true);
  EXPECT_FALSE(r.found);
  const Rect& a = fa.rect;
  EXPECT_EQ(r.rect, (Rect{a.X + 0.02 * a.W, a.Y + 0.02 * a.H, 0.96 * a.W, 0.96 * a.H}));
  EXPECT_NEAR(r.base[1], 0.6f, 1e-6);
  // No film area either: the whole picture shrunk.
  const FindFrameResult w = FindFrame(*Flat(300, 200, {0.6f, 0.6f, 0.6f}), false);
  EXPECT_FALSE(w.found);
  EXPECT_EQ(w.rect, (Rect{0.02, 0.02, 0.96, 0.96}));
}

TEST(HolderLevel, Table) {
  // Left and right strips dark and even, top and bottom as bright as the
  // centre: the level comes from the side strips only.
  auto sides = Flat(600, 400, {0.5f, 0.5f, 0.5f});
  Fill(*sides, 0, 0, 6, 400, {0.02f, 0.03f, 0.04f});
  Fill(*sides, 594, 0, 600, 400, {0.02f, 0.03f, 0.04f});
  // Dark but uneven strips (upper quartile above 3x the lower) do not count.
  auto uneven = Flat(600, 400, {0.5f, 0.5f, 0.5f});
  for (int x = 0; x < 600; x += 2) Fill(*uneven, x, 0, x + 1, 4, {0.001f, 0.001f, 0.001f});
  for (int x = 1; x < 600; x += 2) Fill(*uneven, x, 0, x + 1, 4, {0.05f, 0.05f, 0.05f});
  // Corner pixels count twice: top strip red 0.02, left strip red 0.04;
  // every strip dark.
  auto corners = Flat(600, 400, {0.5f, 0.5f, 0.5f});
  Fill(*corners, 0, 0, 600, 4, {0.02f, 0.02f, 0.02f});
  Fill(*corners, 0, 396, 600, 400, {0.02f, 0.02f, 0.02f});
  Fill(*corners, 0, 0, 6, 400, {0.04f, 0.04f, 0.04f});
  Fill(*corners, 594, 0, 600, 400, {0.04f, 0.04f, 0.04f});
  struct Case {
    std::string name;
    RGBPtr pic;
    bool found;
    std::array<float, 3> level;
  };
  const Case cases[] = {
      {"all bright", Flat(600, 400, {0.5f, 0.5f, 0.5f}), false, {}},
      {"sides only", sides, true, {0.02f, 0.03f, 0.04f}},
      {"uneven", uneven, false, {}},
      {"too small", Flat(49, 300, {0, 0, 0}), false, {}},
      {"black holder", holder(0, 0.6f, 50, 40, 450, 360), false, {}},
      // top/bottom strips hold 2 x 2400 pixels at 0.02, the sides 2 x 2400
      // at 0.04 (their corner pixels painted 0.04 and counted twice).
      {"corners", corners, true, {0.04f, 0.04f, 0.04f}},
  };
  for (const Case& c : cases) {
    const HolderResult r = HolderLevel(*c.pic);
    EXPECT_EQ(r.found, c.found) << c.name;
    EXPECT_EQ(r.level, c.level) << c.name;
  }
}

TEST(FilmArea, SameAnswerOnAnyNumberOfThreadsAndBadPictures) {
  auto p = holder(0.01f, 0.6f, 50, 40, 450, 360);
  Fill(*p, 150, 100, 350, 300, {0.1f, 0.1f, 0.1f});
  auto run = [&] {
    const FindFrameResult f = FindFrame(*p, true);
    const HolderResult h = HolderLevel(*p);
    std::ostringstream o;
    o.precision(17);
    o << f.found << f.rect.X << f.rect.Y << f.rect.W << f.rect.H << f.base[0] << h.level[0];
    return o.str();
  };
  std::string one;
  {
    base::ScopedProcessorCount n(1);
    one = run();
  }
  {
    base::ScopedProcessorCount n(6);
    EXPECT_EQ(run(), one);
  }
  for (const auto& [name, pic] : testutil::BadPictures()) {
    SCOPED_TRACE(name);
    const FilmAreaResult fa = DetectFilmArea(*pic);
    if (!fa.found) {
      EXPECT_EQ(fa.rect, (Rect{0, 0, 1, 1}));
    }
    if (pic->W > 0) FindFrame(*pic, true);
    const HolderResult h = HolderLevel(*pic);
    if (!h.found) {
      EXPECT_EQ(h.level, (std::array<float, 3>{}));
    }
  }
}

}  // namespace
}  // namespace pelorin::imgproc
