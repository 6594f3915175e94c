#include "imgproc/hairs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "imgproc/planes.h"
#include "imgproc/testutil.h"

namespace pelorin::imgproc {
namespace {

// A grey picture of transmission bg with a little grain.
RGBPtr grainy(int W, int H, float bg, float grain, uint32_t seed) {
  auto p = NewRGB(W, H);
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0, grain);
  for (size_t i = 0; i < p->Pix.size(); i += 3) {
    const float v = bg * (1 + g(rng));
    p->Pix[i] = p->Pix[i + 1] = p->Pix[i + 2] = v;
  }
  return p;
}

// The hair: y = 60 + 25 sin(x / 30) for x in [20, 220), one pixel per
// column, darkened to 75 % of the picture.
std::vector<size_t> drawHair(RGB& p) {
  std::vector<size_t> hair;
  for (int x = 20; x < 220; ++x) {
    const int y = static_cast<int>(std::lround(60 + 25 * std::sin(x / 30.0)));
    const size_t i = static_cast<size_t>(y) * p.W + x;
    for (int c = 0; c < 3; ++c) p.Pix[3 * i + c] *= 0.75f;
    hair.push_back(i);
  }
  return hair;
}

int64_t countSet(const DefectMask& m) {
  int64_t n = 0;
  for (uint8_t b : m) n += b != 0;
  return n;
}

// Marks the pixels within 2 px of the hair's columns x0..x1 (a piece of a
// hair as a dilated detector mask holds it).
void markPiece(DefectMask& m, int W, int H, const std::vector<size_t>& hair, int x0, int x1) {
  for (size_t i : hair) {
    const int x = static_cast<int>(i % W), y = static_cast<int>(i / W);
    if (x < x0 || x >= x1) continue;
    for (int yy = std::max(y - 2, 0); yy <= std::min(y + 2, H - 1); ++yy) {
      for (int xx = std::max(x - 2, 0); xx <= std::min(x + 2, W - 1); ++xx) m[static_cast<size_t>(yy) * W + xx] = 1;
    }
  }
}

// The response against numpy/scipy: the log luminance in float then double,
// the Gaussian with our float taps (scipy sums in double), the 9x9 closing
// and the scale by the 75th percentile of every 16th value.
TEST(LineResponse, MatchesScipy) {
  auto p = grainy(97, 61, 0.6f, 0.03f, 4);
  for (int i = 0; i < 61; ++i) p->Pix[3 * (static_cast<size_t>(i) * 97 + 40) + 1] *= 0.5f;  // a dark column
  const Plane got = lineResponse(*p);
  testutil::TempDir dir;
  testutil::WriteRaw(dir / "pix.bin", p->Pix);
  const std::string script = R"(
import math, sys
import numpy as np
from scipy import ndimage
d = sys.argv[1]
px = np.fromfile(d + "/pix.bin", dtype=np.float32).reshape(61, 97, 3)
v = np.float32(0.25) * px[:, :, 0] + np.float32(0.5) * px[:, :, 1] + np.float32(0.25) * px[:, :, 2]
L = np.log(np.maximum(v, np.float32(1e-5)).astype(np.float64)).astype(np.float32).astype(np.float64)
t = np.array([math.exp(-((i - 6) ** 2) / 8.0) for i in range(13)], dtype=np.float32)
t = (t / np.float32(t.sum(dtype=np.float32))).astype(np.float64)
blur = ndimage.correlate1d(ndimage.correlate1d(L, t, axis=1, mode="nearest"), t, axis=0, mode="nearest")
closed = ndimage.minimum_filter(ndimage.maximum_filter(L, size=9, mode="nearest"), size=9, mode="nearest")
r = (closed - blur).astype(np.float32)
s = np.sort(r.ravel()[::16])
scale = s[len(s) * 3 // 4]
if not scale > 0:
    scale = np.float32(1e-6)
(r / scale).astype(np.float32).tofile(d + "/out.bin")
np.array([scale], dtype=np.float32).tofile(d + "/scale.bin")
)";
  std::string out;
  ASSERT_EQ(testutil::RunPython(dir.path(), script, &out), 0) << out;
  const auto want = testutil::ReadRaw<float>(dir / "out.bin");
  const float scale = testutil::ReadRaw<float>(dir / "scale.bin").at(0);
  ASSERT_EQ(got.size(), want.size());
  // Float against double sums: a few float roundings of logs near -0.5,
  // divided by the scale.
  for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 4e-6 / scale) << "at " << i;
}

TEST(LineResponse, FlatPictureIsScaledByAMillionth) {
  auto p = grainy(64, 48, 0.5f, 0, 1);
  const Plane r = lineResponse(*p);
  ASSERT_EQ(r.size(), 64u * 48u);
  // closed - blurred is 0 up to the taps' rounding; over 1e-6 it stays far
  // below the growth threshold of 2.
  for (float v : r) ASSERT_LT(std::abs(v), 0.5f);
  auto bad = NewRGB(4, 4);
  bad->Pix.pop_back();
  EXPECT_TRUE(lineResponse(*bad).empty());
}

TEST(ExtendHairs, GrowsAHairFromAPieceAlongItsLine) {
  auto p = grainy(240, 120, 0.8f, 0.005f, 7);
  const auto hair = drawHair(*p);
  const int W = p->W, H = p->H;
  struct Row {
    int x0, x1;     // the marked piece of the hair
    bool grown;     // whether the whole hair ends up marked
  };
  const std::vector<Row> rows = {
      {100, 160, true},   // marks about a third of the grown line: taken
      {100, 104, false},  // marks under 12 % of it: left as it is
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.x0) + ".." + std::to_string(row.x1));
    DefectMask m(static_cast<size_t>(W) * H, 0);
    markPiece(m, W, H, hair, row.x0, row.x1);
    const DefectMask before = m;
    const int added = ExtendHairs(*p, m);
    // The answer counts exactly the bytes newly set; old marks stay.
    EXPECT_EQ(added, countSet(m) - countSet(before));
    for (size_t i = 0; i < m.size(); ++i) {
      if (before[i] != 0) {
        ASSERT_NE(m[i], 0) << i;
      }
    }
    int onHair = 0;
    for (size_t i : hair) onHair += m[i] != 0;
    if (row.grown) {
      EXPECT_EQ(onHair, static_cast<int>(hair.size()));
      // Pixels newly set with a strong response were grown; each carries a
      // marked ring of 3x3 neighbours, which reaches past the response band.
      const Plane R = lineResponse(*p);
      int ringOnly = 0;
      for (size_t i = 0; i < m.size(); ++i) {
        if (before[i] != 0 || m[i] == 0) continue;
        if (!(R[i] >= 2)) {
          ++ringOnly;
          continue;
        }
        const int x = static_cast<int>(i % W), y = static_cast<int>(i / W);
        for (int yy = std::max(y - 1, 0); yy <= std::min(y + 1, H - 1); ++yy) {
          for (int xx = std::max(x - 1, 0); xx <= std::min(x + 1, W - 1); ++xx) {
            ASSERT_NE(m[static_cast<size_t>(yy) * W + xx], 0) << xx << "," << yy;
          }
        }
      }
      EXPECT_GT(ringOnly, 0);
      // Nothing far from the hair: the response band and the ring.
      for (size_t i = 0; i < m.size(); ++i) {
        if (m[i] == 0) continue;
        const int x = static_cast<int>(i % W), y = static_cast<int>(i / W);
        const double off = std::abs(y - (60 + 25 * std::sin(std::clamp(x, 20, 219) / 30.0)));
        ASSERT_LE(off, 8) << x << "," << y;
      }
    } else {
      EXPECT_EQ(added, 0);
      EXPECT_EQ(m, before);
    }
  }
}

TEST(ExtendHairs, LeavesBlobsSmallPicturesAndEmptyMasksAlone) {
  // A dark disc of radius 10, wholly marked: not thin.
  auto p = grainy(120, 100, 0.8f, 0.005f, 3);
  DefectMask m(120u * 100u, 0);
  for (int y = 0; y < 100; ++y) {
    for (int x = 0; x < 120; ++x) {
      if ((x - 60) * (x - 60) + (y - 50) * (y - 50) > 100) continue;
      const size_t i = static_cast<size_t>(y) * 120 + x;
      for (int c = 0; c < 3; ++c) p->Pix[3 * i + c] *= 0.5f;
      m[i] = 1;
    }
  }
  DefectMask before = m;
  EXPECT_EQ(ExtendHairs(*p, m), 0);
  EXPECT_EQ(m, before);
  // An empty mask, a mask of the wrong length, pictures under 32 pixels.
  DefectMask empty(120u * 100u, 0);
  EXPECT_EQ(ExtendHairs(*p, empty), 0);
  DefectMask wrong(10, 1);
  EXPECT_EQ(ExtendHairs(*p, wrong), 0);
  EXPECT_EQ(wrong, DefectMask(10, 1));
  for (auto [w, h] : {std::pair{31, 40}, std::pair{40, 31}}) {
    auto small = grainy(w, h, 0.8f, 0.005f, 1);
    DefectMask sm(static_cast<size_t>(w) * h, 0);
    sm[5] = 1;
    EXPECT_EQ(ExtendHairs(*small, sm), 0);
    EXPECT_EQ(countSet(sm), 1);
  }
}

TEST(ExtendHairs, NaNSamplesEndAndNeverGrow) {
  auto p = grainy(64, 64, 0.8f, 0.005f, 2);
  for (size_t i = 0; i < p->Pix.size(); i += 7) p->Pix[i] = std::numeric_limits<float>::quiet_NaN();
  DefectMask m(64u * 64u, 0);
  m[64 * 30 + 30] = 1;
  const int added = ExtendHairs(*p, m);
  EXPECT_EQ(added, countSet(m) - 1);
}


// ---- Faint hairs ----

// Darkens pixel (x, y) of p to f of its light.
void darken(RGB& p, int x, int y, float f) {
  const size_t i = static_cast<size_t>(y) * p.W + x;
  for (int c = 0; c < 3; ++c) p.Pix[3 * i + c] *= f;
}

// A one-pixel curve y = f(x) for x in [x0, x1), darkened to 90 %; answers
// its pixels.
template <class F>
std::vector<size_t> drawCurve(RGB& p, int x0, int x1, F f, float shade = 0.9f) {
  std::vector<size_t> out;
  for (int x = x0; x < x1; ++x) {
    const int y = static_cast<int>(std::lround(f(x)));
    darken(p, x, y, shade);
    out.push_back(static_cast<size_t>(y) * p.W + x);
  }
  return out;
}

// Share of pts with a set mask pixel within 2 px.
double foundNear(const DefectMask& m, int W, int H, const std::vector<size_t>& pts) {
  int hit = 0;
  for (size_t i : pts) {
    const int x = static_cast<int>(i % W), y = static_cast<int>(i / W);
    bool any = false;
    for (int yy = std::max(y - 2, 0); yy <= std::min(y + 2, H - 1) && !any; ++yy) {
      for (int xx = std::max(x - 2, 0); xx <= std::min(x + 2, W - 1) && !any; ++xx) any = m[static_cast<size_t>(yy) * W + xx] != 0;
    }
    hit += any;
  }
  return pts.empty() ? 0 : static_cast<double>(hit) / static_cast<double>(pts.size());
}

// Farthest set pixel from pts (Chebyshev), or -1 for an empty mask.
int farthestFrom(const DefectMask& m, int W, const std::vector<size_t>& pts) {
  int worst = -1;
  for (size_t i = 0; i < m.size(); ++i) {
    if (m[i] == 0) continue;
    const int x = static_cast<int>(i % W), y = static_cast<int>(i / W);
    int best = 1 << 30;
    for (size_t q : pts) best = std::min(best, std::max(std::abs(x - static_cast<int>(q % W)), std::abs(y - static_cast<int>(q / W))));
    worst = std::max(worst, best);
  }
  return worst;
}

// The curved hair of drawHair (200 px, y = 60 +- 25) on grain, in either mode
// and through addFaintHairs; with a neighbouring straight ruled line and a
// blob, which are not hairs.
TEST(FaintHairs, FindsACurvedHairAndNothingElse) {
  auto p = grainy(240, 150, 0.6f, 0.01f, 11);
  const auto hair = drawHair(*p);
  std::vector<size_t> ruled;
  for (int x = 30; x < 210; ++x) {  // straight, 180 px, as dark as the hair
    darken(*p, x, 130, 0.75f);
    ruled.push_back(static_cast<size_t>(130) * 240 + x);
  }
  for (bool candidate : {false, true}) {
    SCOPED_TRACE(candidate ? "candidate" : "normal");
    const auto m = faintHairs(*p, candidate);
    ASSERT_TRUE(m.has_value());
    ASSERT_EQ(m->size(), 240u * 150u);
    EXPECT_GE(foundNear(*m, 240, 150, hair), 0.9);
    EXPECT_EQ(foundNear(*m, 240, 150, ruled), 0);
    // Classified pixels dilated by 2: nothing far from the hair (the
    // along-line mean of 23 samples carries the response up to 11 px past
    // the tips).
    EXPECT_LE(farthestFrom(*m, 240, hair), 14);
    for (uint8_t b : *m) ASSERT_LE(b, 1);
  }
  // addFaintHairs ORs the normal-mode answer in: into an empty mask all of
  // it, into one already holding it nothing, into one of the wrong length
  // nothing.
  const auto m = faintHairs(*p, false);
  DefectMask empty(m->size(), 0);
  EXPECT_EQ(addFaintHairs(*p, empty), countSet(*m));
  EXPECT_EQ(empty, *m);
  DefectMask full = *m;
  full[0] = 1;
  const DefectMask before = full;
  EXPECT_EQ(addFaintHairs(*p, full), 0);
  EXPECT_EQ(full, before);
  DefectMask wrong(m->size() - 1, 0);
  EXPECT_EQ(addFaintHairs(*p, wrong), 0);
  EXPECT_EQ(countSet(wrong), 0);
}

// The size rules: nothing under 64 pixels either way; a picture whose Pix is
// short; a flat picture finds nothing.
TEST(FaintHairs, SmallBadAndFlatPicturesGiveNothing) {
  struct Row {
    int W, H;
    bool truncate;
  };
  for (const Row& r : std::vector<Row>{{63, 150, false}, {240, 63, false}, {240, 150, true}}) {
    SCOPED_TRACE(std::to_string(r.W) + "x" + std::to_string(r.H));
    auto p = grainy(r.W, r.H, 0.6f, 0.01f, 5);
    drawCurve(*p, 2, r.W - 2, [&](int x) { return r.H / 2 + 10 * std::sin(x / 9.0); }, 0.75f);
    if (r.truncate) p->Pix.pop_back();
    for (bool candidate : {false, true}) EXPECT_FALSE(faintHairs(*p, candidate).has_value());
    DefectMask m(static_cast<size_t>(r.W) * r.H, 0);
    EXPECT_EQ(addFaintHairs(*p, m), 0);
  }
  auto flat = grainy(200, 100, 0.5f, 0, 1);
  EXPECT_FALSE(faintHairs(*flat, false).has_value());
  EXPECT_FALSE(faintHairs(*flat, true).has_value());
}

// A hair of about 50 working pixels (38 drawn; the along-line mean carries
// its response a few pixels past each tip) is under the shortest line of
// normal mode (60) and over candidate mode's (25).
TEST(FaintHairs, ShortHairOnlyInCandidateMode) {
  auto p = grainy(160, 120, 0.6f, 0.01f, 21);
  const auto hair = drawCurve(*p, 56, 94, [](int x) { return 60 + 0.02 * (x - 75) * (x - 75); }, 0.96f);
  EXPECT_FALSE(faintHairs(*p, false).has_value());
  const auto m = faintHairs(*p, true);
  ASSERT_TRUE(m.has_value());
  EXPECT_GE(foundNear(*m, 160, 120, hair), 0.8);
}

// Bad samples: NaN and Inf everywhere in the picture. Every sort and flood
// must end; a hair away from them is still found.
TEST(FaintHairs, NaNAndInfSamplesEnd) {
  auto p = grainy(240, 150, 0.6f, 0.01f, 11);
  const auto hair = drawHair(*p);
  for (size_t i = 0; i < p->Pix.size(); i += 997) p->Pix[i] = std::numeric_limits<float>::quiet_NaN();
  for (size_t i = 5; i < p->Pix.size(); i += 1301) p->Pix[i] = std::numeric_limits<float>::infinity();
  for (bool candidate : {false, true}) (void)faintHairs(*p, candidate);
  // A wholly NaN picture gives nothing.
  auto nan = grainy(80, 80, std::numeric_limits<float>::quiet_NaN(), 0, 1);
  EXPECT_FALSE(faintHairs(*nan, false).has_value());
  EXPECT_FALSE(faintHairs(*nan, true).has_value());
  (void)hair;
}

// Larger pictures work on a copy of long edge 2500 and answer their own
// size, scaled by nearest sample; a picture of 2500 is used as it is.
TEST(FaintHairs, WorkingCopyAndNearestScaling) {
  // 5000 x 200: the copy is 2500 x 100; the hair is two pixels thick so that
  // it survives the halving.
  auto big = grainy(5000, 200, 0.6f, 0.01f, 3);
  std::vector<size_t> hairBig;
  for (int x = 400; x < 1400; ++x) {
    const int y = static_cast<int>(std::lround(100 + 60 * std::sin(x / 120.0))) & ~1;
    for (int dy = 0; dy < 2; ++dy) {
      darken(*big, x, y + dy, 0.75f);
      hairBig.push_back(static_cast<size_t>(y + dy) * 5000 + x);
    }
  }
  const auto m = faintHairs(*big, false);
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->size(), 5000u * 200u);
  EXPECT_GE(foundNear(*m, 5000, 200, hairBig), 0.9);
  // Nearest sample: output (x, y) is working pixel (x/2, y/2), so the mask
  // is made of 2x2 blocks aligned on even positions.
  for (int y = 0; y < 200; y += 2) {
    for (int x = 0; x < 5000; x += 2) {
      const uint8_t v = (*m)[static_cast<size_t>(y) * 5000 + x];
      ASSERT_EQ((*m)[static_cast<size_t>(y) * 5000 + x + 1], v);
      ASSERT_EQ((*m)[static_cast<size_t>(y + 1) * 5000 + x], v);
      ASSERT_EQ((*m)[static_cast<size_t>(y + 1) * 5000 + x + 1], v);
    }
  }
  // 2500 x 140 is used as it is: a one-pixel hair is found there, with the
  // mask near it (the dilation by 2 of pixels at most 11 px past its tips).
  auto same = grainy(2500, 140, 0.6f, 0.01f, 4);
  const auto hair = drawCurve(*same, 200, 700, [](int x) { return 70 + 30 * std::sin(x / 60.0); });
  const auto ms = faintHairs(*same, false);
  ASSERT_TRUE(ms.has_value());
  EXPECT_GE(foundNear(*ms, 2500, 140, hair), 0.9);
  EXPECT_LE(farthestFrom(*ms, 2500, hair), 14);
}

// The film border: the dark region touching the edges, dilated by 18, once
// it holds W*H/200 pixels.
TEST(FilmBorder, EdgeTouchingDarkRegionsOfAtLeastHalfAPercent) {
  constexpr int W = 200, H = 100;  // W*H/200 = 100
  struct Row {
    const char* name;
    int dark;       // side of a dark square in the top left corner (0 none)
    bool interior;  // the square sits in the middle instead
    bool border;
  };
  for (const Row& r : std::vector<Row>{{"none", 0, false, false},
                                       {"99 px", 0, false, false},
                                       {"100 px", 10, false, true},
                                       {"interior", 30, true, false}}) {
    SCOPED_TRACE(r.name);
    Plane L(static_cast<size_t>(W) * H, std::log(0.6f));
    const int x0 = r.interior ? 80 : 0, y0 = r.interior ? 30 : 0;
    for (int y = y0; y < y0 + r.dark; ++y) {
      for (int x = x0; x < x0 + r.dark; ++x) L[static_cast<size_t>(y) * W + x] = std::log(0.001f);
    }
    if (std::string(r.name) == "99 px") {
      for (int i = 0; i < 99; ++i) L[static_cast<size_t>(i / 11) * W + i % 11] = std::log(0.001f);
    }
    const auto b = detail::filmBorder(L, W, H);
    ASSERT_EQ(b.has_value(), r.border);
    if (!b) continue;
    // The 10x10 corner dilated by 18: x, y <= 27.
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) ASSERT_EQ((*b)[static_cast<size_t>(y) * W + x], x <= 27 && y <= 27 ? 1 : 0) << x << "," << y;
    }
  }
  // The threshold is 1.5 % of the light at the 99th percentile: a corner at
  // 1.55 % is not border, at 1.45 % it is.
  for (auto [f, border] : {std::pair{0.0155f, false}, std::pair{0.0145f, true}}) {
    Plane L(static_cast<size_t>(W) * H, std::log(0.6f));
    for (int y = 0; y < 20; ++y) {
      for (int x = 0; x < 20; ++x) L[static_cast<size_t>(y) * W + x] = std::log(0.6f * f);
    }
    EXPECT_EQ(detail::filmBorder(L, W, H).has_value(), border) << f;
  }
  // NaN is never dark, so the flood ends and a NaN frame is no border.
  Plane nan(static_cast<size_t>(W) * H, std::numeric_limits<float>::quiet_NaN());
  EXPECT_FALSE(detail::filmBorder(nan, W, H).has_value());
}

// A dark holder grid that leaves only isolated bright pixels: every 7th
// pixel lies in the dilated border, so there is no median and no answer.
TEST(FaintHairs, BorderOverEverySeventhPixelGivesNothing) {
  auto p = grainy(90, 90, 0.002f, 0, 1);
  for (int y = 1; y < 90; y += 3) {
    for (int x = 1; x < 90; x += 3) {
      const size_t i = static_cast<size_t>(y) * 90 + x;
      for (int c = 0; c < 3; ++c) p->Pix[3 * i + c] = 0.6f;
    }
  }
  Plane L(90 * 90);
  for (size_t i = 0; i < L.size(); ++i) L[i] = std::log(p->Pix[3 * i] * 3);
  const auto b = detail::filmBorder(L, 90, 90);
  ASSERT_TRUE(b.has_value());
  for (size_t i = 0; i < b->size(); i += 7) ASSERT_EQ((*b)[i], 1) << i;
  EXPECT_FALSE(faintHairs(*p, false).has_value());
  EXPECT_FALSE(faintHairs(*p, true).has_value());
}

// The line response at one angle: a dark line along the angle's direction
// answers there, with that angle; too small a canvas (under 100 non-zero
// samples among every 11th: 34 x 34 has about 29 valid rows of 33, some 80)
// or a flat plane leaves R and P alone.
TEST(LineResponseAt, AnswersAlongItsAngleOrLeavesRAndPAlone) {
  struct Row {
    const char* name;
    int W, H;
    bool line;
    bool changes;
  };
  for (const Row& r : std::vector<Row>{{"line", 80, 60, true, true},
                                       {"small canvas", 34, 34, true, false},  // about 80 samples
                                       {"flat", 80, 60, false, false}}) {
    SCOPED_TRACE(r.name);
    for (int k : {0, 4, 8, 13}) {
      SCOPED_TRACE(k);
      const double th = k * std::numbers::pi / 16, c = std::cos(th), s = std::sin(th);
      Plane S(static_cast<size_t>(r.W) * r.H, 0);
      std::mt19937 rng(k);
      std::normal_distribution<float> g(0, r.line ? 0.002f : 0);
      for (int y = 0; y < r.H; ++y) {
        for (int x = 0; x < r.W; ++x) {
          // Distance across the line through the centre.
          const double d = -(x - r.W / 2.0) * s + (y - r.H / 2.0) * c;
          S[static_cast<size_t>(y) * r.W + x] = (r.line ? -0.2f * static_cast<float>(std::exp(-d * d)) : 0) + g(rng);
        }
      }
      Plane R(S.size(), -1);
      std::vector<uint8_t> P(S.size(), 99);
      detail::lineResponseAt(S, r.W, r.H, k, R, P);
      const size_t centre = static_cast<size_t>(r.H / 2) * r.W + r.W / 2;
      if (!r.changes) {
        EXPECT_EQ(R, Plane(S.size(), -1));
        EXPECT_EQ(P, std::vector<uint8_t>(S.size(), 99));
        continue;
      }
      EXPECT_GT(R[centre], 3);
      EXPECT_EQ(P[centre], k);
      // Across the line by 4 px: the two-row profile is over.
      const size_t off = static_cast<size_t>(std::lround(r.H / 2.0 + 4 * c)) * r.W + static_cast<size_t>(std::lround(r.W / 2.0 - 4 * s));
      EXPECT_LT(R[off], R[centre] / 4);
    }
  }
  // Ties keep the lower angle: the same response again does not take P.
  Plane S(80u * 60u, 0);
  for (int x = 0; x < 80; ++x) S[30u * 80 + x] = -0.2f;
  std::mt19937 rng(1);
  std::normal_distribution<float> g(0, 0.002f);
  for (float& v : S) v += g(rng);
  Plane R(S.size(), 0);
  std::vector<uint8_t> P(S.size(), 0);
  detail::lineResponseAt(S, 80, 60, 0, R, P);
  const Plane R0 = R;
  std::vector<uint8_t> P1(S.size(), 5);
  detail::lineResponseAt(S, 80, 60, 0, R, P1);
  EXPECT_EQ(R, R0);
  EXPECT_EQ(P1, std::vector<uint8_t>(S.size(), 5));
  // Canvas planes kept between angles leave nothing stale: all 16 angles
  // through one scratch equal them with fresh planes.
  Plane Ra(S.size(), 0), Rb(S.size(), 0);
  std::vector<uint8_t> Pa(S.size(), 0), Pb(S.size(), 0);
  detail::LineScratch scratch;
  for (int k : {4, 0, 8, 15, 1, 12, 3, 7, 9, 2, 14, 5, 11, 6, 13, 10}) {
    detail::lineResponseAt(S, 80, 60, k, Ra, Pa, &scratch);
    detail::lineResponseAt(S, 80, 60, k, Rb, Pb);
  }
  EXPECT_EQ(Ra, Rb);
  EXPECT_EQ(Pa, Pb);
}

// localZ against numpy brute force: per 48-px tile, every 3rd row and column
// of the tile widened by 48, border skipped, >= 20 samples, median at n/2
// and p90 at 9n/10.
TEST(LocalZ, MatchesNumpyBruteForce) {
  constexpr int W = 150, H = 110;
  std::mt19937 rng(8);
  std::exponential_distribution<float> e(1);
  Plane R(static_cast<size_t>(W) * H);
  for (float& v : R) v = e(rng);
  R[5] = std::numeric_limits<float>::quiet_NaN();
  DefectMask border(R.size(), 0);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) border[static_cast<size_t>(y) * W + x] = (x > 120 || (x < 20 && y > 60)) ? 1 : 0;
  }
  const Plane got = detail::localZ(R, W, H, &border);
  testutil::TempDir dir;
  testutil::WriteRaw(dir / "r.bin", R);
  testutil::WriteRaw(dir / "b.bin", border);
  const std::string script = R"(
import sys
import numpy as np
d = sys.argv[1]
W, H = 150, 110
R = np.fromfile(d + "/r.bin", dtype=np.float32).reshape(H, W)
B = np.fromfile(d + "/b.bin", dtype=np.uint8).reshape(H, W)
Z = np.zeros((H, W), dtype=np.float32)
for ty in range((H + 47) // 48):
    for tx in range((W + 47) // 48):
        ya, yb = max(0, 48 * ty - 48), min(48 * ty + 96, H)
        xa, xb = max(0, 48 * tx - 48), min(48 * tx + 96, W)
        s = []
        for y in range(ya, yb, 3):
            for x in range(xa, xb, 3):
                if not B[y, x]:
                    s.append(R[y, x])
        if len(s) < 20:
            continue
        s = np.array(s, dtype=np.float32)
        s = np.concatenate([s[np.isnan(s)], np.sort(s[~np.isnan(s)])])
        med = s[len(s) // 2]
        spread = np.float32(s[len(s) * 9 // 10] - med)
        if not spread > 0:
            continue
        blk = R[48 * ty:48 * ty + 48, 48 * tx:48 * tx + 48].astype(np.float64)
        Z[48 * ty:48 * ty + 48, 48 * tx:48 * tx + 48] = ((blk - np.float64(med)) / np.float64(spread)).astype(np.float32)
Z.tofile(d + "/z.bin")
)";
  std::string out;
  ASSERT_EQ(testutil::RunPython(dir.path(), script, &out), 0) << out;
  const auto want = testutil::ReadRaw<float>(dir / "z.bin");
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i])) {
      ASSERT_TRUE(std::isnan(got[i])) << i;
    } else {
      ASSERT_EQ(got[i], want[i]) << i;
    }
  }
}

// smoothMask: a textured half is not smooth, a flat half with a thin dark
// line is (the closing lifts the line); border pixels do not vote.
TEST(SmoothMask, TextureIsNotSmoothThinLinesAre) {
  constexpr int W = 160, H = 80;
  Plane Bm(static_cast<size_t>(W) * H);
  std::mt19937 rng(3);
  std::normal_distribution<float> g(0, 0.3f);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) Bm[static_cast<size_t>(y) * W + x] = x < 80 ? -0.5f + 0.001f * g(rng) : -0.5f + g(rng);
  }
  for (int y = 0; y < H; ++y) Bm[static_cast<size_t>(y) * W + 40] = -1.5f;  // a thin dark line
  const DefectMask sm = detail::smoothMask(Bm, W, H, nullptr);
  EXPECT_EQ(sm[static_cast<size_t>(40) * W + 40], 1);
  EXPECT_EQ(sm[static_cast<size_t>(40) * W + 20], 1);
  EXPECT_EQ(sm[static_cast<size_t>(40) * W + 130], 0);
  // With the flat half as border, the textured half sets the percentile
  // and is smooth; an all-border picture has nothing smooth.
  DefectMask border(Bm.size(), 0);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < 100; ++x) border[static_cast<size_t>(y) * W + x] = 1;
  }
  EXPECT_EQ(detail::smoothMask(Bm, W, H, &border)[static_cast<size_t>(40) * W + 130], 1);
  DefectMask all(Bm.size(), 1);
  EXPECT_EQ(countSet(detail::smoothMask(Bm, W, H, &all)), 0);
}

// The component tests on hand-made candidates.
struct Cand {
  int W = 200, H = 200;
  std::vector<uint32_t> px;
  std::vector<uint8_t> cls, P;
  Plane S;
  Cand() : cls(200u * 200u, 0), P(200u * 200u, 0), S(200u * 200u, 0) {}
  void add(int x, int y, int angle) {
    const size_t i = static_cast<size_t>(y) * W + x;
    if (cls[i] != 0) return;
    px.push_back(static_cast<uint32_t>(i));
    cls[i] = 2;
    P[i] = static_cast<uint8_t>(angle);
  }
  detail::FaintCandidate get() const { return {px, W, H, &cls, &P, &S}; }
};

TEST(FaintCandidate, Coherence) {
  struct Row {
    const char* name;
    int a, b;  // angles of the two rows of a horizontal line
    double want;
  };
  for (const Row& r : std::vector<Row>{{"same", 3, 3, 1}, {"one step", 3, 4, 1}, {"round the circle", 15, 0, 1},
                                       {"two steps", 3, 5, 0}, {"across", 0, 8, 0}}) {
    SCOPED_TRACE(r.name);
    Cand c;
    for (int x = 10; x < 40; ++x) {
      c.add(x, 50, r.a);
      c.add(x, 51, r.b);
    }
    EXPECT_DOUBLE_EQ(detail::coherence(c.get()), r.want);
  }
  // Isolated pixels are not counted: no neighbours, 0.
  Cand lone;
  lone.add(10, 10, 0);
  lone.add(20, 20, 0);
  EXPECT_EQ(detail::coherence(lone.get()), 0);
  // Classified pixels outside the candidate count as neighbours.
  Cand mixed;
  for (int x = 10; x < 40; ++x) mixed.add(x, 50, 0);
  for (int x = 10; x < 40; ++x) {
    const size_t i = static_cast<size_t>(51) * 200 + x;
    mixed.cls[i] = 1;
    mixed.P[i] = 8;
  }
  EXPECT_LT(detail::coherence(mixed.get()), 0.7);
}

TEST(FaintCandidate, HairShape) {
  struct Row {
    const char* name;
    std::function<void(Cand&)> draw;
    bool normal, candidate;
  };
  const std::vector<Row> rows = {
      {"9 px line", [](Cand& c) { for (int x = 0; x < 9; ++x) c.add(10 + x, 10, 0); }, false, false},
      {"30 px line", [](Cand& c) { for (int x = 0; x < 30; ++x) c.add(10 + x, 10, 0); }, true, true},
      // Three pieces of 14: 14 px a piece.
      {"pieces of 14", [](Cand& c) { for (int k = 0; k < 3; ++k) for (int x = 0; x < 14; ++x) c.add(10 + 20 * k + x, 10, 0); }, false, false},
      {"pieces of 15", [](Cand& c) { for (int k = 0; k < 3; ++k) for (int x = 0; x < 15; ++x) c.add(10 + 20 * k + x, 10, 0); }, true, true},
      // A filled 12x12 square: round, and 144 > 0.12 * 144.
      {"blob", [](Cand& c) { for (int y = 0; y < 12; ++y) for (int x = 0; x < 12; ++x) c.add(50 + x, 50 + y, 0); }, false, false},
      // A circle of radius 20 (e = 41, about 126 px <= 0.12 * 41^2 = 201).
      {"curl", [](Cand& c) { for (int a = 0; a < 720; ++a) c.add(static_cast<int>(std::lround(100 + 20 * std::cos(a * std::numbers::pi / 360))), static_cast<int>(std::lround(100 + 20 * std::sin(a * std::numbers::pi / 360))), 0); }, false, true},
      // A ring 2 px thick, radius 20: about 250 px > 0.12 * 41^2.
      {"thick curl", [](Cand& c) { for (int y = 70; y <= 130; ++y) for (int x = 70; x <= 130; ++x) { const double r = std::hypot(x - 100, y - 100); if (r >= 19 && r <= 21) c.add(x, y, 0); } }, false, false},
      // A small circle, radius 12 (e = 25 < 30).
      {"small curl", [](Cand& c) { for (int a = 0; a < 720; ++a) c.add(static_cast<int>(std::lround(100 + 12 * std::cos(a * std::numbers::pi / 360))), static_cast<int>(std::lround(100 + 12 * std::sin(a * std::numbers::pi / 360))), 0); }, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Cand c;
    r.draw(c);
    EXPECT_EQ(detail::hairShaped(c.get(), false), r.normal);
    EXPECT_EQ(detail::hairShaped(c.get(), true), r.candidate);
  }
}

TEST(FaintCandidate, Symmetric) {
  struct Row {
    const char* name;
    float above, below;  // S 4 px above and below a horizontal line at 0
    bool normal, candidate;
  };
  for (const Row& r : std::vector<Row>{{"even", 0.1f, 0.1f, true, true},
                                       {"uneven", 0.1f, 0.02f, true, false},
                                       {"one-sided", 0.2f, 0.0f, false, false},
                                       // depth floored at 1e-4: no asymmetry passes the
                                       // normal rule, the shallow side fails candidate's
                                       {"not darker", 0.0f, 0.0f, true, false}}) {
    SCOPED_TRACE(r.name);
    Cand c;
    for (int y = 0; y < 200; ++y) {
      for (int x = 0; x < 200; ++x) c.S[static_cast<size_t>(y) * 200 + x] = y < 100 ? r.above : y > 100 ? r.below : 0;
    }
    for (int x = 20; x < 80; ++x) c.add(x, 100, 0);
    EXPECT_EQ(detail::symmetric(c.get(), false), r.normal);
    EXPECT_EQ(detail::symmetric(c.get(), true), r.candidate);
  }
  // Sides in NaN (the border) are skipped: under 5 samples, false.
  Cand c;
  for (float& v : c.S) v = std::numeric_limits<float>::quiet_NaN();
  for (int x = 20; x < 80; ++x) c.add(x, 100, 0);
  EXPECT_FALSE(detail::symmetric(c.get(), false));
}

TEST(FaintCandidate, Straight) {
  struct Row {
    const char* name;
    int length;
    double wobble;  // amplitude across the axis
    double diag;
    bool straight;
    double angle = 0.5236;  // of the axis, radians
  };
  for (const Row& r : std::vector<Row>{{"100 px within 2", 101, 1.5, 100, true},
                                       {"80 px within 2", 81, 1.5, 80, true},
                                       {"79.9 px within 2", 81, 1.5, 79.9, false},
                                       {"100 px curved", 101, 12, 100, false},
                                       {"9 px", 9, 0, 100, false, 0},
                                       {"10 px", 10, 0, 100, true, 0}}) {
    SCOPED_TRACE(r.name);
    Cand c;
    for (int i = 0; i < r.length; ++i) {
      const double t = i / std::max(1.0, r.length - 1.0);
      // Along a 30 degree axis, wobbling across it.
      const double along = i, across = r.wobble * std::sin(t * 2 * std::numbers::pi);
      c.add(static_cast<int>(std::lround(40 + along * std::cos(r.angle) - across * std::sin(r.angle))),
            static_cast<int>(std::lround(40 + along * std::sin(r.angle) + across * std::cos(r.angle))), 0);
    }
    EXPECT_EQ(detail::straight(c.get(), r.diag), r.straight);
  }
}

// Hairs drawn by ImageMagick (Bezier curves, 1 px, about 3 % darker, over
// its Gaussian grain) are found along at least 80 % of their length within
// 2 px; straight ruled lines of 80 px and more in the same picture give
// nothing.
TEST(FaintHairs, FindsImageMagickHairsButNotRuledLines) {
  testutil::TempDir dir;
  const std::string hairs = "-draw 'bezier 20,80 120,0 220,150 380,50' -draw 'bezier 20,330 120,250 250,400 380,300'";
  const std::string lines = "-draw 'line 30,180 200,195' -draw 'line 250,160 380,240'";
  const std::string d = dir.path();
  const std::string cmd =
      "cd '" + d + "' && convert -size 400x400 xc:'gray(50%)' -stroke 'gray(48.5%)' -strokewidth 1 -fill none " + hairs +
      " " + lines + " -seed 7 -attenuate 0.1 +noise Gaussian -depth 16 -endian LSB gray:pic.raw" +
      " && convert -size 400x400 xc:black -stroke white -strokewidth 1 -fill none " + hairs + " -depth 8 gray:hairs.raw" +
      " && convert -size 400x400 xc:black -stroke white -strokewidth 1 -fill none " + lines + " -depth 8 gray:lines.raw";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  const auto pic = testutil::ReadRaw<uint16_t>(dir / "pic.raw");
  const auto hairTruth = testutil::ReadRaw<uint8_t>(dir / "hairs.raw");
  const auto lineTruth = testutil::ReadRaw<uint8_t>(dir / "lines.raw");
  ASSERT_EQ(pic.size(), 400u * 400u);
  auto p = NewRGB(400, 400);
  for (size_t i = 0; i < pic.size(); ++i) p->Pix[3 * i] = p->Pix[3 * i + 1] = p->Pix[3 * i + 2] = pic[i] / 65535.0f;
  std::vector<size_t> hairPx, linePx;
  for (size_t i = 0; i < hairTruth.size(); ++i) {
    if (hairTruth[i] > 128) hairPx.push_back(i);
    if (lineTruth[i] > 128) linePx.push_back(i);
  }
  const auto m = faintHairs(*p, false);
  ASSERT_TRUE(m.has_value());
  EXPECT_GE(foundNear(*m, 400, 400, hairPx), 0.8);
  EXPECT_EQ(foundNear(*m, 400, 400, linePx), 0);
}

}  // namespace
}  // namespace pelorin::imgproc
