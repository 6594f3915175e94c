#include "imgproc/hairs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace pelorin::imgproc
