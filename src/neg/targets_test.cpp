// Colour-target finding: every stage on small hand-made inputs (masks, blob
// lists, lattices), then whole scenes rendered here: charts, strips and
// cards turned, flipped, in perspective, blurred and noisy.
#include "neg/targets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "neg/colour.h"
#include "neg/targets_testing.h"

namespace pelorin::neg {
namespace {

using testing::Affine;
using testing::renderGrid;
using testing::Scene;
using testing::View;

// ---------------------------------------------------------------------------
// Flat mask and blobs

TEST(TargetStages, BoxBlurDividesByNeighboursInside) {
  // 3 x 3 picture, red 0..8 row by row; green and blue 1.
  std::vector<float> pix(27, 1.0f);
  for (int k = 0; k < 9; ++k) pix[k * 3] = static_cast<float>(k);
  const auto out = boxBlur3(pix, 3, 3);
  EXPECT_FLOAT_EQ(out[0], (0 + 1 + 3 + 4) / 4.0f);              // corner: 4
  EXPECT_FLOAT_EQ(out[1 * 3], (0 + 1 + 2 + 3 + 4 + 5) / 6.0f);  // edge: 6
  EXPECT_FLOAT_EQ(out[4 * 3], 36 / 9.0f);                       // inside: 9
  EXPECT_FLOAT_EQ(out[4 * 3 + 1], 1.0f);
}

TEST(TargetStages, UniformPictureIsFlatInsideTheMargin) {
  auto img = imgproc::NewRGB(100, 80);
  for (float& v : img->Pix) v = 0.3f;
  const auto mask = flatMask(*img);
  size_t flat = 0;
  for (uint8_t m : mask) flat += m;
  EXPECT_EQ(flat, 96u * 76u);
  EXPECT_EQ(mask[2 * 100 + 2], 1);
  EXPECT_EQ(mask[1 * 100 + 2], 0);
  EXPECT_EQ(mask[2 * 100 + 97], 1);
  EXPECT_EQ(mask[2 * 100 + 98], 0);
  // The one region reaches the border band: no blob.
  EXPECT_TRUE(components(mask, 100, 80).empty());
}

// A mask with rectangles of flat pixels.
struct Mask {
  int W, H;
  std::vector<uint8_t> m;
  Mask(int w, int h) : W(w), H(h), m(size_t(w) * h, 0) {}
  Mask& rect(int x0, int y0, int w, int h) {
    for (int y = y0; y < y0 + h; ++y) {
      for (int x = x0; x < x0 + w; ++x) m[size_t(y) * W + x] = 1;
    }
    return *this;
  }
  Mask& px(int x, int y) {
    m[size_t(y) * W + x] = 1;
    return *this;
  }
};

TEST(TargetStages, ComponentRules) {
  struct Case {
    const char* name;
    Mask mask;
    size_t blobs;
  };
  const std::vector<Case> cases = {
      {"19 pixels", Mask(100, 100).rect(10, 10, 19, 1), 0},
      {"20 pixels", Mask(100, 100).rect(10, 10, 5, 4), 1},
      {"19 pixels in a box", Mask(100, 100).rect(10, 10, 5, 3).rect(10, 13, 4, 1), 0},
      {"6 % exactly", Mask(100, 100).rect(10, 10, 30, 20), 1},
      {"6 % and one", Mask(100, 100).rect(10, 10, 30, 20).px(40, 10), 0},
      {"aspect 4.5", Mask(100, 100).rect(10, 10, 45, 10), 1},
      {"aspect 4.6", Mask(100, 100).rect(10, 10, 46, 10), 0},
      {"fill under one half", Mask(100, 100).rect(10, 10, 20, 2).rect(10, 12, 2, 18), 0},
      {"fill one half", Mask(100, 100).rect(10, 10, 10, 5).rect(10, 15, 5, 5), 1},
      {"touches the band at x = 2", Mask(100, 100).rect(2, 10, 6, 6), 0},
      {"clear of it at x = 3", Mask(100, 100).rect(3, 10, 6, 6), 1},
      {"touches at y = H - 3", Mask(100, 100).rect(10, 92, 6, 6), 0},
      {"diagonal pixels are not neighbours", Mask(100, 100).rect(10, 10, 5, 4).rect(15, 14, 5, 4), 2},
  };
  for (const Case& c : cases) EXPECT_EQ(components(c.mask.m, c.mask.W, c.mask.H).size(), c.blobs) << c.name;

  // Centre, size and order.
  Mask m(100, 100);
  m.rect(50, 10, 6, 4).rect(10, 30, 5, 5);
  const auto blobs = components(m.m, 100, 100);
  ASSERT_EQ(blobs.size(), 2u);
  EXPECT_DOUBLE_EQ(blobs[0].x, 53.0);
  EXPECT_DOUBLE_EQ(blobs[0].y, 12.0);
  EXPECT_EQ(blobs[0].area, 24);
  EXPECT_EQ(blobs[0].bw, 6);
  EXPECT_EQ(blobs[0].bh, 4);
  EXPECT_DOUBLE_EQ(blobs[1].x, 12.5);
}

// ---------------------------------------------------------------------------
// Lattices

// Blobs of area 100 at o + i·u + j·v for the given (i, j).
std::vector<Blob> gridBlobs(Vec2 o, Vec2 u, Vec2 v, const std::vector<std::pair<int, int>>& at, int64_t area = 100) {
  std::vector<Blob> out;
  for (auto [i, j] : at) out.push_back({o.x + i * u.x + j * v.x, o.y + i * u.y + j * v.y, area, 10, 10});
  return out;
}

std::vector<std::pair<int, int>> full(int ni, int nj) {
  std::vector<std::pair<int, int>> out;
  for (int j = 0; j < nj; ++j) {
    for (int i = 0; i < ni; ++i) out.push_back({i, j});
  }
  return out;
}

TEST(TargetStages, LatticeFromBlobs) {
  const Vec2 o{100, 80}, u{20, 1}, v{-1, 20};
  EXPECT_TRUE(lattices(gridBlobs(o, u, v, {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}})).empty());

  const auto six = lattices(gridBlobs(o, u, v, full(3, 2)));
  ASSERT_EQ(six.size(), 1u);
  EXPECT_EQ(six[0].cells.size(), 6u);
  EXPECT_EQ(six[0].ni * six[0].nj, 6);
  auto img = imgproc::NewRGB(400, 300);
  EXPECT_FALSE(classify(*img, six[0]).has_value());

  // One patch missing: still one 6 x 4 lattice of 23 cells, and the plane
  // fit puts every cell on its blob.
  auto at = full(6, 4);
  at.erase(at.begin() + 9);
  const auto missing = lattices(gridBlobs(o, u, v, at));
  ASSERT_EQ(missing.size(), 1u);
  const Lattice& l = missing[0];
  EXPECT_EQ(l.cells.size(), 23u);
  EXPECT_EQ(l.ni * l.nj, 24);
  for (const Cell& c : l.cells) {
    const Vec2 p = l.at(c.i, c.j);
    EXPECT_NEAR(std::hypot(p.x - c.b.x, p.y - c.b.y), 0, 1e-9);
  }
  EXPECT_NEAR(l.pitchMin, std::hypot(20, 1), 1e-9);
}

TEST(TargetStages, GroupsReachFiveSteps) {
  const Vec2 o{50, 50}, u{20, 0}, v{0, 20};
  // A 4 x 3 block and a 3 x 3 block whose first column is 5 steps from
  // the first block's last: one group, with empty columns between.
  auto at = full(4, 3);
  for (auto [i, j] : full(3, 3)) at.push_back({i + 8, j});
  auto l = lattices(gridBlobs(o, u, v, at));
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].cells.size(), 21u);
  EXPECT_EQ(l[0].ni * l[0].nj, 33);
  // Six steps apart: two groups.
  for (size_t k = 12; k < at.size(); ++k) at[k].first += 1;
  l = lattices(gridBlobs(o, u, v, at));
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].cells.size(), 12u);
  EXPECT_EQ(l[1].cells.size(), 9u);

  // Two blocks far apart: two lattices in blob order.
  auto far = gridBlobs(o, u, v, full(3, 2));
  const auto second = gridBlobs({400, 50}, u, v, full(4, 2));
  far.insert(far.end(), second.begin(), second.end());
  l = lattices(far);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].cells.size(), 6u);
  EXPECT_EQ(l[1].cells.size(), 8u);

  // Blobs of unlike size do not join: areas 100 and 250 (ratio 2.5).
  auto mixed = gridBlobs(o, u, v, full(3, 2));
  for (auto& b : gridBlobs({50, 90}, u, v, full(3, 2), 250)) mixed.push_back(b);
  l = lattices(mixed);
  EXPECT_EQ(l.size(), 2u);
}

Lattice latticeOf(const std::vector<std::pair<int, int>>& at, Vec2 o = {100, 100}, Vec2 u = {20, 0}, Vec2 v = {0, 20}) {
  Lattice l;
  for (const Blob& b : gridBlobs(o, u, v, at)) l.cells.push_back({b, 0, 0});
  for (size_t k = 0; k < at.size(); ++k) {
    l.cells[k].i = at[k].first;
    l.cells[k].j = at[k].second;
  }
  int imin = 1 << 30, imax = -(1 << 30), jmin = 1 << 30, jmax = -(1 << 30);
  for (auto [i, j] : at) {
    imin = std::min(imin, i);
    imax = std::max(imax, i);
    jmin = std::min(jmin, j);
    jmax = std::max(jmax, j);
  }
  l.i0 = imin;
  l.j0 = jmin;
  l.ni = imax - imin + 1;
  l.nj = jmax - jmin + 1;
  return l;
}

TEST(TargetStages, Trim) {
  auto at = full(6, 4);
  at.push_back({6, 2});  // a seventh column with one cell (< 1.6)
  Lattice l = latticeOf(at);
  EXPECT_EQ(l.ni, 7);
  trim(l);
  EXPECT_EQ(l.ni, 6);
  EXPECT_EQ(l.nj, 4);
  EXPECT_EQ(l.cells.size(), 24u);

  at.push_back({6, 1});  // two cells (>= 1.6): kept
  l = latticeOf(at);
  trim(l);
  EXPECT_EQ(l.ni, 7);

  // A first row with one cell of six is cut and j0 moves on.
  auto top = full(6, 4);
  for (auto& p : top) p.second += 1;
  top.push_back({2, 0});
  l = latticeOf(top);
  trim(l);
  EXPECT_EQ(l.j0, 1);
  EXPECT_EQ(l.nj, 4);
}

TEST(TargetStages, Fits) {
  Lattice l = latticeOf(full(4, 3), {10, 20}, {7, 1}, {-1, 6});
  ASSERT_TRUE(fit(l));
  EXPECT_NEAR(l.o.x, 10, 1e-9);
  EXPECT_NEAR(l.u.x, 7, 1e-9);
  EXPECT_NEAR(l.v.y, 6, 1e-9);
  EXPECT_NEAR(l.pitchMin, std::hypot(1, 6), 1e-9);
  // A pitch of 3 pixels fails.
  Lattice small = latticeOf(full(4, 3), {10, 20}, {3, 0}, {0, 5});
  EXPECT_FALSE(fit(small));
  // All cells on one line: singular plane fit.
  Lattice line = latticeOf(full(6, 1));
  EXPECT_FALSE(fit(line));

  // Line fits along i and along j; pitchMin is also capped by blob size.
  Lattice alongI = latticeOf({{2, 5}, {3, 5}, {4, 5}, {5, 5}, {6, 5}, {7, 5}}, {0, 0}, {12, 0}, {0, 12});
  ASSERT_TRUE(fit1D(alongI));
  EXPECT_NEAR(alongI.u.x, 12, 1e-9);
  EXPECT_NEAR(alongI.v.y, 12, 1e-9);
  EXPECT_NEAR(alongI.at(4, 5).x, 48, 1e-9);
  EXPECT_NEAR(alongI.at(4, 5).y, 60, 1e-9);
  EXPECT_DOUBLE_EQ(alongI.pitchMin, 10);  // the blobs are 10 x 10
  Lattice alongJ = latticeOf({{3, 0}, {3, 1}, {3, 2}, {3, 3}, {3, 4}, {3, 5}}, {5, 5}, {15, 0}, {0, 15});
  ASSERT_TRUE(fit1D(alongJ));
  EXPECT_NEAR(alongJ.at(3, 2).x, 50, 1e-9);
  EXPECT_NEAR(alongJ.at(3, 2).y, 35, 1e-9);
}

TEST(TargetStages, WindowsOfALargeLattice) {
  const Lattice l = latticeOf(full(30, 14));
  const auto w = windows(l, 22, 12);
  ASSERT_EQ(w.size(), 91u);
  EXPECT_EQ(w.front().cells.size(), 264u);
  for (const Lattice& x : w) {
    EXPECT_EQ(x.ni, 22);
    EXPECT_EQ(x.nj, 12);
    EXPECT_GE(x.cells.size(), 198u);
  }
  EXPECT_EQ(w.back().cells.size(), 200u);

  auto img = imgproc::NewRGB(1000, 600);
  const auto t = classify(*img, l);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Kind, "it8");
  EXPECT_EQ(t->Cells, 264);
  EXPECT_EQ(t->Alts.size(), 364u);
  EXPECT_EQ(t->Corners, t->Alts.front());
}

TEST(TargetStages, OrientationsInOrder) {
  const Lattice l = latticeOf(full(6, 4));
  const auto m = orientations(l, 6, 4);
  using P = std::pair<double, double>;
  EXPECT_EQ(m[0](0, 0), (P{0, 0}));
  EXPECT_EQ(m[1](0, 0), (P{5, 3}));
  EXPECT_EQ(m[2](0, 0), (P{5, 0}));
  EXPECT_EQ(m[3](0, 0), (P{0, 3}));
  EXPECT_EQ(m[0](5, 1), (P{5, 1}));
  // The chart turned a quarter: 4 x 6, the axes swapped.
  const Lattice q = latticeOf(full(4, 6));
  const auto mq = orientations(q, 6, 4);
  EXPECT_EQ(mq[0](5, 1), (P{1, 5}));
  EXPECT_EQ(mq[1](5, 1), (P{2, 0}));
}

TEST(TargetStages, ClassifyByShape) {
  auto img = imgproc::NewRGB(1000, 600);
  // 22 x 12 with 99 cells: nothing; with 100: an IT8 with four corner sets.
  auto at = full(22, 12);
  at.resize(100);
  at.push_back({21, 11});  // keep the extent
  Lattice hundred = latticeOf(at);
  ASSERT_TRUE(fit(hundred));
  ASSERT_EQ(hundred.cells.size(), 101u);
  hundred.cells.erase(hundred.cells.begin() + 50);
  auto t = classify(*img, hundred);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Alts.size(), 4u);
  EXPECT_EQ(t->Cells, 100);
  // Corners: centres of (0, 0), (21, 0), (21, 11), (0, 11) over (W, H).
  EXPECT_NEAR(t->Corners[0][0], 100.0 / 1000, 1e-12);
  EXPECT_NEAR(t->Corners[1][0], 520.0 / 1000, 1e-12);
  EXPECT_NEAR(t->Corners[2][1], 320.0 / 600, 1e-12);
  EXPECT_NEAR(t->Alts[1][0][0], 520.0 / 1000, 1e-12);  // both axes flipped
  EXPECT_NEAR(t->Alts[1][0][1], 320.0 / 600, 1e-12);
  hundred.cells.erase(hundred.cells.begin() + 50);
  EXPECT_FALSE(classify(*img, hundred).has_value());

  // 6 x 4 with 13 cells: no target.
  auto thirteen = full(6, 4);
  thirteen.erase(thirteen.begin() + 1, thirteen.begin() + 12);
  Lattice l13 = latticeOf(thirteen);
  ASSERT_EQ(l13.ni * l13.nj, 24);
  ASSERT_TRUE(fit(l13));
  EXPECT_FALSE(classify(*img, l13).has_value());
}

// ---------------------------------------------------------------------------
// Candidate tests

TEST(TargetTests, ChooseChartFit) {
  struct Case {
    const char* name;
    std::vector<ChartFit> fits;
    int want;  // orientation, or -1 for none
  };
  const std::vector<Case> cases = {
      {"none", {}, -1},
      {"R² 0.79", {{1.0, 0.79, 0}, {10, 0.1, 1}}, -1},
      {"R² 0.8, runner-up 1/0.7 of it", {{0.7, 0.8, 2}, {1.0, 0.7, 0}}, 2},
      {"ambiguous", {{0.71, 0.99, 0}, {1.0, 0.98, 1}}, -1},
      {"one orientation", {{0.5, 0.9, 3}}, 3},
      {"sorted by sse", {{5, 0.2, 0}, {1, 0.95, 1}, {4, 0.3, 2}}, 1},
      {"NaN fit", {{std::nan(""), std::nan(""), 0}}, -1},
      {"NaN sorts last", {{std::nan(""), std::nan(""), 0}, {0.2, 0.95, 1}}, 1},
  };
  for (const Case& c : cases) {
    const auto got = chooseChartFit(c.fits);
    EXPECT_EQ(got ? got->orientation : -1, c.want) << c.name;
  }
}

TEST(TargetTests, AffineFitAndNeutrality) {
  std::vector<std::array<double, 4>> X;
  std::vector<Vec3> Y;
  std::mt19937 rng(1);
  std::normal_distribution<double> d;
  for (int k = 0; k < 24; ++k) {
    const double r = d(rng), g = d(rng), b = d(rng);
    X.push_back({r, g, b, 1});
    Y.push_back({0.5 * r + 0.1 * g + 2, -g + 0.3 * b, r + g + b - 1});
  }
  const auto [sse, sst] = affineFitSSE(X, Y);
  EXPECT_LT(sse, 1e-12);
  double want = 0;
  for (int c = 0; c < 3; ++c) {
    double mean = 0;
    for (const Vec3& y : Y) mean += y[c] / 24;
    for (const Vec3& y : Y) want += (y[c] - mean) * (y[c] - mean);
  }
  EXPECT_NEAR(sst, want, 1e-9);

  std::vector<Vec3> neutral, flatRed, tinted;
  for (int k = 0; k < 8; ++k) {
    neutral.push_back({-0.3 * k, -0.3 * k, -0.3 * k});
    flatRed.push_back({-1, -0.3 * k, -0.3 * k});
    tinted.push_back({-0.3 * k + (k % 2) * 0.5, -0.3 * k, -0.3 * k});
  }
  EXPECT_NEAR(neutralFit(neutral), 1, 1e-12);
  EXPECT_EQ(neutralFit(flatRed), 0);
  EXPECT_LT(neutralFit(tinted), 0.97);
}

TEST(TargetTests, QuickFit) {
  IT8Ref ref;
  std::map<std::string, Vec3> s;
  const Mat3 T = {{{0.8, 0.1, 0.05}, {0.2, 0.9, 0.0}, {0.0, 0.1, 1.1}}};
  const auto [Ti, ok] = inv3(T);
  ASSERT_TRUE(ok);
  std::mt19937 rng(2);
  std::uniform_real_distribution<double> d(0.05, 0.9);
  for (int k = 0; k < 10; ++k) {
    const Vec3 lin = {d(rng), d(rng), d(rng)};
    const std::string id = IT8ID(0, k);
    ref.Lab[id] = LinearSRGBToLab(lin);
    // The reference in linear sRGB as the score recomputes it, through T.
    s[id] = mul3(Ti, mul3(kXYZD50ToSRGB, labToXYZ(ref.Lab[id][0], ref.Lab[id][1], ref.Lab[id][2])));
  }
  s["Z9"] = {1, 1, 1};  // not in the reference
  EXPECT_NEAR(quickFit(s, ref), 0, 1e-20);
  EXPECT_EQ(QuickFitIT8(s, ref), quickFit(s, ref));
  s.erase(IT8ID(0, 3));
  EXPECT_EQ(quickFit(s, ref), std::numeric_limits<double>::infinity());
  // Ten shared ids but a singular matrix (all samples alike).
  std::map<std::string, Vec3> same;
  for (const auto& [id, lab] : ref.Lab) same[id] = {0.5, 0.5, 0.5};
  EXPECT_EQ(quickFit(same, ref), std::numeric_limits<double>::infinity());
}

TEST(TargetTests, SampleAltsWithoutAltsSamplesCornersOnce) {
  auto img = imgproc::NewRGB(300, 200);
  for (float& v : img->Pix) v = 0.5f;
  Target t;
  t.Kind = "it8";
  t.Corners = {NormPoint{0.1, 0.1}, NormPoint{0.9, 0.1}, NormPoint{0.9, 0.9}, NormPoint{0.1, 0.9}};
  auto [maps, sets] = SampleIT8Alts(*img, t);
  ASSERT_EQ(maps.size(), 1u);
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0], t.Corners);
  EXPECT_EQ(maps[0].size(), 264u);

  // Of three sets the one whose windows fall outside is left out.
  const std::array<NormPoint, 4> outside = {NormPoint{5, 5}, NormPoint{6, 5}, NormPoint{6, 6}, NormPoint{5, 6}};
  t.Alts = {t.Corners, outside, t.Corners};
  std::tie(maps, sets) = SampleIT8Alts(*img, t);
  EXPECT_EQ(maps.size(), 2u);
  EXPECT_EQ(sets.size(), 2u);
  t.Alts = {outside};
  std::tie(maps, sets) = SampleIT8Alts(*img, t);
  EXPECT_TRUE(maps.empty());
  EXPECT_TRUE(sets.empty());
}

TEST(TargetTests, PatchMedian) {
  auto img = imgproc::NewRGB(10, 10);
  for (int y = 0; y < 10; ++y) {
    for (int x = 0; x < 10; ++x) {
      float* p = img->Pix.data() + (y * 10 + x) * 3;
      p[0] = static_cast<float>(x);
      p[1] = static_cast<float>(y);
      p[2] = std::nanf("");
    }
  }
  // Window at (0.9, 0.2) truncates to pixel (0, 0); r = 1 clips to 2 x 2:
  // upper median of 0, 0, 1, 1 is 1.
  auto m = patchMedian(*img, 1, 0.9, 0.2);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)[0], 1);
  EXPECT_EQ((*m)[1], 1);
  EXPECT_TRUE(std::isnan((*m)[2]));
  EXPECT_FALSE(patchMedian(*img, 2, -3.5, 4).has_value());
  EXPECT_TRUE(patchMedian(*img, 2, -2.5, 4).has_value());  // truncates to -2
  EXPECT_FALSE(patchMedian(*img, 2, std::nan(""), 1e300).has_value());
  EXPECT_EQ((*patchMedian(*img, 1, 5, 5))[0], 5);
}

// ---------------------------------------------------------------------------
// Rendered scenes

// The chart's outer corners and patch centres in chart units: patch (c, r)
// is centred on (c, r).
struct Truth {
  std::string kind;
  std::array<NormPoint, 4> corners;
  double pitch;  // pixels
};

void expectNear(const std::array<NormPoint, 4>& got, const std::array<NormPoint, 4>& want, int W, int H, double tol,
                const std::string& name) {
  for (int k = 0; k < 4; ++k) {
    const double dx = (got[k][0] - want[k][0]) * W, dy = (got[k][1] - want[k][1]) * H;
    EXPECT_LT(std::hypot(dx, dy), tol) << name << " corner " << k << ": (" << got[k][0] * W << ", " << got[k][1] * H
                                       << ") want (" << want[k][0] * W << ", " << want[k][1] * H << ")";
  }
}

std::vector<Vec3> checkerColours() {
  const auto& c = CheckerLinearSRGB();
  return {c.begin(), c.end()};
}

const std::vector<View> kViews = {
    {"straight", 0, false, false, 0, 0, 0, false, false},
    {"turned +10", 10, false, false, 0, 0, 0, false, false},
    {"turned -10", -10, false, false, 0, 0, 0, false, false},
    {"upside down", 0, true, false, 0, 0, 0, false, false},
    {"quarter turn", 0, false, true, 0, 0, 0, false, false},
    {"perspective", 3, false, false, 0.00005, 0, 0, false, false},
    {"blurred", 0, false, false, 0, 1.5, 0, false, false},
    {"noisy", 5, false, false, 0, 0, 0.02, false, false},
    {"grain and clutter", -4, false, false, 0, 0.8, 0.01, true, true},
};

TEST(TargetScenes, ColorChecker) {
  for (const View& v : kViews) {
    Scene s(900, 640);
    const Affine a = Affine::chart(450, 320, 70, v.angleDeg + (v.flip180 ? 180 : 0) + (v.quarter ? 90 : 0), 6, 4);
    renderGrid(s, a, v.persp, 6, 4, checkerColours(), 0.42, v);
    const auto targets = FindTargets(*s.img);
    ASSERT_EQ(targets.size(), 1u) << v.name;
    const Target& t = targets[0];
    EXPECT_EQ(t.Kind, "colorchecker") << v.name;
    EXPECT_EQ(t.Cells, 24) << v.name;
    EXPECT_GT(t.Fit, 0.9) << v.name;
    const std::array<NormPoint, 4> want = {s.norm(a.apply(-0.5, -0.5, v.persp)), s.norm(a.apply(5.5, -0.5, v.persp)),
                                           s.norm(a.apply(5.5, 3.5, v.persp)), s.norm(a.apply(-0.5, 3.5, v.persp))};
    expectNear(t.Corners, want, s.W, s.H, 70 / 4.0, v.name);
  }
}

TEST(TargetScenes, IT8Chart) {
  std::vector<Vec3> colours;
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> d(0.02, 0.9);
  for (int k = 0; k < 264; ++k) colours.push_back({d(rng), d(rng), d(rng)});
  for (const View& v : kViews) {
    Scene s(1000, 700);
    const Affine a = Affine::chart(500, 350, 30, v.angleDeg + (v.flip180 ? 180 : 0) + (v.quarter ? 90 : 0), 22, 12);
    renderGrid(s, a, v.persp, 22, 12, colours, 0.4, v);
    const auto targets = FindTargets(*s.img);
    ASSERT_EQ(targets.size(), 1u) << v.name;
    const Target& t = targets[0];
    EXPECT_EQ(t.Kind, "it8") << v.name;
    EXPECT_GE(t.Cells, 250) << v.name;
    ASSERT_FALSE(t.Alts.empty());
    // One of the corner sets is the truth.
    const std::array<NormPoint, 4> want = {s.norm(a.apply(0, 0, v.persp)), s.norm(a.apply(21, 0, v.persp)),
                                           s.norm(a.apply(21, 11, v.persp)), s.norm(a.apply(0, 11, v.persp))};
    double bestErr = 1e9;
    for (const auto& set : t.Alts) {
      double e = 0;
      for (int k = 0; k < 4; ++k) {
        e = std::max(e, std::hypot((set[k][0] - want[k][0]) * s.W, (set[k][1] - want[k][1]) * s.H));
      }
      bestErr = std::min(bestErr, e);
    }
    EXPECT_LT(bestErr, 30 / 4.0) << v.name;
  }
}

std::vector<Vec3> greySteps(int n, bool darkFirst) {
  std::vector<Vec3> out;
  for (int k = 0; k < n; ++k) {
    const double g = 0.85 * std::exp(-0.2 * (darkFirst ? n - 1 - k : k));
    out.push_back({g, g, g});
  }
  return out;
}

TEST(TargetScenes, GreyScale) {
  for (const View& v : kViews) {
    Scene s(v.quarter ? 500 : 1000, v.quarter ? 1000 : 500);
    const Affine a =
        Affine::chart(s.W / 2.0, s.H / 2.0, 40, v.angleDeg + (v.flip180 ? 180 : 0) + (v.quarter ? 90 : 0), 21, 1);
    renderGrid(s, a, v.persp, 21, 1, greySteps(21, true), 0.4, v);
    const auto targets = FindTargets(*s.img);
    ASSERT_EQ(targets.size(), 1u) << v.name;
    const Target& t = targets[0];
    EXPECT_EQ(t.Kind, "grayscale") << v.name;
    ASSERT_EQ(t.Steps.size(), 21u) << v.name;
    ASSERT_EQ(t.Positions.size(), 21u);
    // Brightest first: the last drawn step (index 20) is the brightest.
    EXPECT_GT(t.Steps[0][1], t.Steps[20][1]);
    const NormPoint bright = s.norm(a.apply(20, 0, v.persp)), dark = s.norm(a.apply(0, 0, v.persp));
    expectNear({t.Corners[0], t.Corners[1], t.Positions[0], t.Positions[20]}, {bright, dark, bright, dark}, s.W, s.H,
               10, v.name);
    EXPECT_EQ(t.Corners[2], (NormPoint{0, 0}));
    EXPECT_EQ(t.Fit, 0);
  }
}

std::vector<Vec3> barColours(bool reversed) {
  std::vector<Vec3> c = {{0.035, 0.08, 0.4}, {0.03, 0.3, 0.5},   {0.05, 0.3, 0.1},
                         {0.75, 0.65, 0.04}, {0.5, 0.05, 0.05},  {0.45, 0.05, 0.25},
                         {0.8, 0.8, 0.78},   {0.12, 0.12, 0.12}, {0.02, 0.02, 0.02}};
  if (reversed) std::reverse(c.begin(), c.end());
  return c;
}

TEST(TargetScenes, ColourBar) {
  for (const View& v : kViews) {
    for (bool reversed : {false, true}) {
      Scene s(v.quarter ? 500 : 800, v.quarter ? 800 : 500);
      const Affine a =
          Affine::chart(s.W / 2.0, s.H / 2.0, 50, v.angleDeg + (v.flip180 ? 180 : 0) + (v.quarter ? 90 : 0), 9, 1);
      renderGrid(s, a, v.persp, 9, 1, barColours(reversed), 0.4, v);
      const auto targets = FindTargets(*s.img);
      ASSERT_EQ(targets.size(), 1u) << v.name;
      const Target& t = targets[0];
      EXPECT_EQ(t.Kind, "colorbar") << v.name << " reversed " << reversed;
      ASSERT_EQ(t.Steps.size(), 9u);
      EXPECT_GT(t.Fit, 0.85);
      // Steps in bar order: blue first, black last.
      EXPECT_GT(t.Steps[0][2], t.Steps[0][0]) << v.name;
      EXPECT_LT(t.Steps[8][1], 0.05) << v.name;
      const NormPoint first = s.norm(a.apply(reversed ? 8 : 0, 0, v.persp));
      const NormPoint ninth = s.norm(a.apply(reversed ? 0 : 8, 0, v.persp));
      expectNear({t.Corners[0], t.Corners[1], first, ninth}, {first, ninth, first, ninth}, s.W, s.H, 12.5, v.name);
    }
  }
}

TEST(TargetScenes, GreyCardAndTwoCharts) {
  // A card covering a third of the frame, turned slightly.
  View plain = kViews[0];
  Scene s(600, 400);
  testing::renderCard(s, 300, 200, 260, 200, 1.5, {0.18, 0.2, 0.19});
  auto targets = FindTargets(*s.img);
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].Kind, "graycard");
  EXPECT_NEAR(targets[0].Steps[0][1], 0.2, 1e-6);
  EXPECT_NEAR(targets[0].Corners[0][0] * 600, 300 - 130, 8);
  EXPECT_NEAR(targets[0].Corners[2][1] * 400, 200 + 100, 8);

  // Two charts far apart: two targets, in the raster order of their first
  // patches.
  Scene two(1000, 600);
  const Affine right = Affine::chart(720, 200, 50, 0, 6, 4);
  const Affine left = Affine::chart(250, 400, 50, 0, 6, 4);
  renderGrid(two, right, 0, 6, 4, checkerColours(), 0.42, plain);
  renderGrid(two, left, 0, 6, 4, checkerColours(), 0.42, plain);
  targets = FindTargets(*two.img);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_GT(targets[0].Corners[0][0], 0.5);
  EXPECT_LT(targets[1].Corners[0][0], 0.5);
}

TEST(TargetScenes, StripRules) {
  View plain = kViews[0];
  struct Case {
    const char* name;
    std::vector<Vec3> colours;
    std::string kind;  // "" for none
  };
  // Rises twice, falls twice: no grey scale.
  std::vector<Vec3> zigzag = greySteps(12, false);
  std::swap(zigzag[3], zigzag[4]);
  std::swap(zigzag[7], zigzag[8]);
  // One rise only: still a grey scale.
  std::vector<Vec3> oneRise = greySteps(12, false);
  std::swap(oneRise[3], oneRise[4]);
  // A neutral strip whose green range is exactly 1 (natural log).
  std::vector<Vec3> exact;
  for (int k = 0; k < 9; ++k) {
    const float g = k == 8 ? static_cast<float>(0.5 * std::exp(-1.0)) : static_cast<float>(0.5 * std::exp(-k / 8.0));
    exact.push_back({g, g, g});
  }
  const std::vector<Case> cases = {
      {"zigzag", zigzag, ""},
      {"one rise", oneRise, "grayscale"},
      {"range of exactly 1", exact, ""},
  };
  for (const Case& c : cases) {
    Scene s(900, 400);
    const int n = static_cast<int>(c.colours.size());
    renderGrid(s, Affine::chart(450, 200, 50, 0, n, 1), 0, n, 1, c.colours, 0.4, plain);
    // Without a strip target the plain background may be taken for a card.
    const auto t = FindTargets(*s.img);
    const std::string kind = t.empty() || t[0].Kind == "graycard" ? "" : t[0].Kind;
    EXPECT_EQ(kind, c.kind) << c.name;
  }
}

// A picture of n steps, 20 x 20 pixels every 50 pixels along a line, and
// the one-line lattice over them holding the cells `at` (step indices).
struct Strip {
  imgproc::RGBPtr img;
  Lattice l;
};
Strip stripOf(const std::vector<Vec3>& steps, const std::vector<int>& at) {
  const int n = static_cast<int>(steps.size());
  Strip s{imgproc::NewRGB(50 * n + 100, 200), {}};
  for (float& v : s.img->Pix) v = 0.05f;
  for (int k = 0; k < n; ++k) {
    for (int y = 90; y < 110; ++y) {
      for (int x = 40 + 50 * k; x < 60 + 50 * k; ++x) {
        for (int c = 0; c < 3; ++c) s.img->Pix[(size_t(y) * s.img->W + x) * 3 + c] = static_cast<float>(steps[k][c]);
      }
    }
  }
  std::vector<std::pair<int, int>> cells;
  for (int i : at) cells.push_back({i, 0});
  s.l = latticeOf(cells, {50, 100}, {50, 0}, {0, 50});
  EXPECT_TRUE(fit1D(s.l));
  return s;
}

TEST(TargetTests, StripNeedsFourFifthsOfItsCells) {
  // A line of 10 positions needs 8 cells: with 8 all 10 steps are sampled
  // (the empty positions too); with 7 it is rejected.
  const std::vector<Vec3> steps = greySteps(10, false);
  const Strip eight = stripOf(steps, {0, 1, 2, 3, 4, 5, 7, 9}), seven = stripOf(steps, {0, 1, 2, 3, 5, 7, 9});
  auto t = classifyStrip(*eight.img, eight.l);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Kind, "grayscale");
  EXPECT_EQ(t->Steps.size(), 10u);
  EXPECT_EQ(t->Cells, 8);
  EXPECT_NEAR(t->Steps[8][1], steps[8][1], 1e-6);  // an empty position, sampled all the same
  EXPECT_NEAR(t->Positions[8][0], (50 + 8 * 50) / static_cast<double>(eight.img->W), 1e-9);
  EXPECT_FALSE(classifyStrip(*seven.img, seven.l).has_value());
  // Fewer than 6 positions is no strip at all.
  const Strip five = stripOf(greySteps(5, false), {0, 1, 2, 3, 4});
  EXPECT_FALSE(classifyStrip(*five.img, five.l).has_value());
}

TEST(TargetTests, GreyScaleNeedsAGreenRangeAboveOne) {
  // Nine neutral steps from 1.0 down to x: a grey scale only when
  // -ln x > 1.0 strictly. The largest float at or under e^-1 in log is not
  // one (nor a colour bar); the next float down is.
  float x = static_cast<float>(std::exp(-1.0));
  while (-std::log(static_cast<double>(x)) > 1.0) x = std::nextafter(x, 1.0f);
  ASSERT_LE(-std::log(static_cast<double>(x)), 1.0);
  auto steps = [](float last) {
    std::vector<Vec3> s;
    for (int k = 0; k < 9; ++k) {
      const float v = k == 8 ? last : static_cast<float>(std::pow(static_cast<double>(last), k / 8.0)) * 1.001f;
      s.push_back({v, v, v});
    }
    s[0] = {1.0f, 1.0f, 1.0f};
    return s;
  };
  const std::vector<int> all = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  const Strip at = stripOf(steps(x), all);
  EXPECT_FALSE(classifyStrip(*at.img, at.l).has_value());
  const Strip over = stripOf(steps(std::nextafter(x, 0.0f)), all);
  const auto t = classifyStrip(*over.img, over.l);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Kind, "grayscale");
}

TEST(TargetScenes, OddPicturesNeverCrash) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> d(0, 1);
  std::vector<imgproc::RGBPtr> pics;
  for (auto [w, h] : std::vector<std::pair<int, int>>{{1, 1}, {59, 59}, {60, 60}, {59, 300}, {2000, 100}, {300, 200}}) {
    auto p = imgproc::NewRGB(w, h);
    for (float& v : p->Pix) v = d(rng);
    pics.push_back(p);
  }
  auto uniform = imgproc::NewRGB(900, 700);
  for (float& v : uniform->Pix) v = 0.4f;
  pics.push_back(uniform);
  auto nan = imgproc::NewRGB(200, 150);
  for (float& v : nan->Pix) v = std::nanf("");
  pics.push_back(nan);
  auto mixed = imgproc::NewRGB(300, 200);
  for (size_t i = 0; i < mixed->Pix.size(); ++i) {
    mixed->Pix[i] = i % 7 == 0 ? std::nanf("") : i % 11 == 0 ? HUGE_VALF : i % 13 == 0 ? -HUGE_VALF : d(rng);
  }
  pics.push_back(mixed);
  auto empty = imgproc::NewRGB(0, 0);
  pics.push_back(empty);
  for (const auto& p : pics) {
    const auto t = FindTargets(*p);
    for (const Target& x : t) EXPECT_FALSE(x.Kind.empty());
  }
  // Sizes: a 2000 x 100 uniform picture is searched at 1000 x 50 and gives
  // nothing (no card search); 900 x 700 is searched at its own size.
  auto wide = imgproc::NewRGB(2000, 100);
  for (float& v : wide->Pix) v = 0.4f;
  EXPECT_TRUE(FindTargets(*wide).empty());
  const auto own = FindTargets(*uniform);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].Corners[0], (NormPoint{2.0 / 900, 2.0 / 700}));
}

}  // namespace
}  // namespace pelorin::neg
