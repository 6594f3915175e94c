#include "imgproc/irdust.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/cpu.h"
#include "imgproc/planes.h"
#include "imgproc/testutil.h"

namespace pelorin::imgproc {
namespace {

// A w x h picture whose red and infrared samples come from the given
// functions of (x, y); green and blue equal red.
using Sample = std::function<float(int x, int y)>;
RGBPtr Scene(int w, int h, const Sample& red, const Sample& ir) {
  auto p = NewRGB(w, h);
  p->IR.resize(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(y) * w + x;
      p->Pix[3 * i] = p->Pix[3 * i + 1] = p->Pix[3 * i + 2] = red(x, y);
      p->IR[i] = ir(x, y);
    }
  }
  return p;
}

size_t count(const DefectMask& m) {
  size_t c = 0;
  for (uint8_t v : m) c += v != 0;
  return c;
}

bool at(const DefectMask& m, int W, int x, int y) { return m[static_cast<size_t>(y) * W + x] != 0; }

// A smooth red in about [0.1, 0.9], different in every direction.
float smoothRed(int x, int y) {
  return static_cast<float>(0.5 + 0.25 * std::sin(x / 17.0) * std::cos(y / 23.0) + 0.15 * std::sin((x + 2 * y) / 41.0));
}

// ---- Clear level and crosstalk --------------------------------------------------

TEST(IrClearLevel, NinetyNinthPercentileOfStridedSamples) {
  // Infrared sample i holds (i * 7919) mod n: a permutation of 0 .. n-1,
  // so the sort matters. 250000 samples are read at every 2nd index, which
  // holds the even values only.
  struct Row {
    int W, H;
    double want;
  };
  for (const Row& row : {Row{40, 25, 990}, Row{500, 500, 247500}, Row{1, 1, 0}}) {
    const size_t n = static_cast<size_t>(row.W) * row.H;
    auto p = Scene(row.W, row.H, [](int, int) { return 0.5f; },
                   [&](int x, int y) { return static_cast<float>((static_cast<size_t>(y) * row.W + x) * 7919 % n); });
    EXPECT_EQ(irClearLevel(*p), row.want) << row.W << "x" << row.H;
  }
  RGB empty;
  EXPECT_EQ(irClearLevel(empty), 0);
}

// numpy's own selection of the pairs and least-squares line.
constexpr const char* kPolyfitOracle = R"PY(
import sys, numpy as np
d = sys.argv[1]
ir = np.fromfile(d + "/ir.f32", dtype=np.float32).astype(np.float64)
red = np.fromfile(d + "/red.f32", dtype=np.float32).astype(np.float64)
n = ir.size
s = np.sort(ir[::max(1, n // 100000)])
clear = s[(99 * s.size) // 100]
i = np.arange(0, n, max(1, n // 200000))
a, b = ir[i], red[i]
keep = (a > 1e-4) & (b > 1e-4) & (a >= 0.3 * clear)
x, y = np.log(b[keep]), np.log(a[keep])
t = np.sort(y)[(3 * y.size) // 100]
k = np.polyfit(x[y >= t], y[y >= t], 1)[0]
print("%.17g" % k)
)PY";

TEST(IrCrosstalk, EqualsPolyfitOnTheSameStridedPairs) {
  // 700 x 600 pixels: pairs from every 2nd pixel, the clear level from
  // every 4th. The infrared follows red with the row's exponent, times a
  // noise; some pixels are below the clear floor, below 1e-4 or dark in
  // red, so every selection rule drops something.
  struct Row {
    double exponent;
    bool usable;
  };
  const int W = 700, H = 600;
  for (const Row& row : {Row{0.3, true}, Row{0.4, true}, Row{0.5, false}, Row{-0.2, true}}) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0, 1);
    std::vector<float> noise(static_cast<size_t>(W) * H);
    for (auto& v : noise) v = 0.9f + 0.2f * u(rng);
    std::vector<float> red(noise.size());
    for (size_t i = 0; i < red.size(); ++i) red[i] = 0.02f + 0.98f * u(rng);
    const auto irAt = [&](int x, int y) {
      const size_t i = static_cast<size_t>(y) * W + x;
      if (i % 97 == 0) return 0.05f;   // below 0.3 of clear
      if (i % 89 == 0) return 5e-5f;   // below the log floor
      return static_cast<float>(0.8 * std::pow(red[i], row.exponent) * noise[i]);
    };
    auto p = Scene(W, H, [&](int x, int y) { return (static_cast<size_t>(y) * W + x) % 83 == 0 ? 5e-5f : red[static_cast<size_t>(y) * W + x]; }, irAt);
    std::vector<float> r(red.size());
    for (size_t i = 0; i < r.size(); ++i) r[i] = p->Pix[3 * i];
    testutil::TempDir dir;
    testutil::WriteRaw(dir / "ir.f32", p->IR);
    testutil::WriteRaw(dir / "red.f32", r);
    std::string out;
    ASSERT_EQ(testutil::RunPython(dir.path(), kPolyfitOracle, &out), 0) << out;
    const double want = std::stod(out);
    const IRCrosstalk got = irCrosstalk(*p);
    EXPECT_EQ(got.usable, row.usable) << row.exponent;
    EXPECT_NEAR(got.k, row.usable ? std::max(0.0, want) : want, 1e-9) << row.exponent;
    EXPECT_NEAR(want, row.exponent, 0.05) << "the scene has the slope it was built with";
  }
}

TEST(IrCrosstalk, UnusableInfrared) {
  // Each row is a picture the infrared engine must hand on to the others.
  const int W = 64, H = 48;
  const size_t n = static_cast<size_t>(W) * H;
  struct Row {
    const char* name;
    std::function<void(RGB&)> spoil;
  };
  const std::vector<Row> rows = {
      {"no infrared plane", [](RGB& p) { p.IR.clear(); }},
      {"infrared one sample short", [](RGB& p) { p.IR.pop_back(); }},
      {"infrared one sample long", [](RGB& p) { p.IR.push_back(1); }},
      {"colour samples short", [](RGB& p) { p.Pix.pop_back(); }},
      {"infrared proportional to red squared", [&](RGB& p) {
         for (size_t i = 0; i < n; ++i) p.IR[i] = 0.9f * p.Pix[3 * i] * p.Pix[3 * i];
       }},
      {"every infrared sample below 1e-4", [&](RGB& p) { p.IR.assign(n, 5e-5f); }},
      {"99 pairs: red below 1e-4 elsewhere", [&](RGB& p) {
         for (size_t i = 99; i < n; ++i) p.Pix[3 * i] = 5e-5f;
       }},
  };
  for (const Row& row : rows) {
    auto p = Scene(W, H, smoothRed, [](int x, int y) { return 0.7f * std::pow(smoothRed(x, y), 0.1f); });
    ASSERT_TRUE(irCrosstalk(*p).usable) << "the unspoilt scene is usable";
    row.spoil(*p);
    const IRCrosstalk got = irCrosstalk(*p);
    EXPECT_FALSE(got.usable) << row.name;
    EXPECT_FALSE(irDustMask(*p, 0.5, 0).has_value()) << row.name;
    if (std::string(row.name) == "infrared proportional to red squared") {
      EXPECT_NEAR(got.k, 2, 1e-3);
    }
  }
}

TEST(IrCrosstalk, FlatRedOrIndependentInfraredGivesSlopeZero) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(0.4f, 1);
  std::vector<float> noise(64 * 64);
  for (auto& v : noise) v = u(rng);
  const auto independent = [&](int x, int y) { return noise[static_cast<size_t>(y) * 64 + x]; };
  const auto flat = Scene(64, 64, [](int, int) { return 0.3f; }, independent);
  EXPECT_EQ(irCrosstalk(*flat).k, 0);
  EXPECT_TRUE(irCrosstalk(*flat).usable);
  const auto textured = Scene(64, 64, smoothRed, independent);
  EXPECT_TRUE(irCrosstalk(*textured).usable);
  EXPECT_LT(irCrosstalk(*textured).k, 0.02);
}

// ---- Residual -------------------------------------------------------------------

TEST(IrResidual, BlurTrialsOnlyFromSlopeTwoHundredths) {
  // The infrared follows a blurred red: from k = 0.02 the trial with the
  // same blur removes it; below, the red term is never blurred.
  const int W = 96, H = 80;
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(0.05f, 1);
  std::vector<float> red(static_cast<size_t>(W) * H);
  for (auto& v : red) v = u(rng);
  Plane lr(red.size());
  for (size_t i = 0; i < red.size(); ++i) lr[i] = static_cast<float>(std::log(std::max<double>(red[i], 1e-4)));
  struct Row {
    double k;
    double sigma;      // of the red blur the infrared follows
    double wantSigma;  // of the red term in the answer, 0: unblurred
  };
  for (const Row& row : {Row{0, 1.2, 0}, Row{0.01, 1.2, 0}, Row{0.3, 1.2, 1.2}, Row{0.3, 2.5, 2.5}, Row{0.3, 0, 0}}) {
    const Plane g = row.sigma > 0 ? gaussPlane(lr, W, H, row.sigma) : lr;
    auto p = Scene(W, H, [&](int x, int y) { return red[static_cast<size_t>(y) * W + x]; },
                   [&](int x, int y) { return static_cast<float>(0.8 * std::exp(row.k * g[static_cast<size_t>(y) * W + x])); });
    const Plane want = row.wantSigma > 0 ? gaussPlane(lr, W, H, row.wantSigma) : lr;
    const Plane got = irResidual(*p, row.k);
    ASSERT_EQ(got.size(), red.size());
    const auto kf = static_cast<float>(row.k);
    for (size_t i = 0; i < got.size(); ++i) {
      const float li = static_cast<float>(std::log(std::max<double>(p->IR[i], 1e-4)));
      ASSERT_NEAR(got[i], li - kf * want[i], 1e-6) << "k " << row.k << " sigma " << row.sigma << " at " << i;
    }
  }
  RGB none;
  EXPECT_TRUE(irResidual(none, 0.3).empty());
}

// ---- Mask -----------------------------------------------------------------------

TEST(IrDustMask, ThresholdsAndFinalDilation) {
  // A flat scene (red constant: slope 0, infrared 1) with one pixel dipped
  // by depth d in natural logarithms, just above or below the row's
  // threshold. The mask is then the dip dilated by the row's amount, or
  // nothing. The textured row sets two of three pixels 0.1 deep, so the
  // median dip 0.1 raises the threshold to 0.6.
  struct Row {
    const char* name;
    int W, H;
    double sensitivity;
    bool textured;
    double threshold;  // to 3 decimals
    int dilation;
  };
  const std::vector<Row> rows = {
      {"sensitivity 0.5, long 1000", 1000, 24, 0.5, false, 0.180, 1},
      {"sensitivity 1, long 3000", 3000, 24, 1.0, false, 0.083, 2},
      {"sensitivity 0.1, long 5000", 24, 5000, 0.1, false, 0.265, 3},
      {"stored 0 means 0.5", 200, 120, 0, false, 0.180, 1},
      {"above 1 counts as 1", 200, 120, 7, false, 0.083, 1},
      {"six times the median dip", 200, 120, 0.5, true, 0.600, 1},
  };
  for (const Row& row : rows) {
    const int cx = row.W / 2, cy = row.H / 2;
    for (double delta : {-0.002, 0.002}) {
      const float dip = static_cast<float>(std::exp(-(row.threshold + delta)));
      auto p = Scene(row.W, row.H, [](int, int) { return 0.5f; }, [&](int x, int y) {
        if (x == cx && y == cy) return dip;
        return row.textured && (x + y) % 3 != 0 ? static_cast<float>(std::exp(-0.1)) : 1.0f;
      });
      const auto m = irDustMask(*p, row.sensitivity, 0);
      ASSERT_TRUE(m.has_value()) << row.name;
      ASSERT_EQ(m->size(), static_cast<size_t>(row.W) * row.H);
      if (delta < 0) {
        EXPECT_EQ(count(*m), 0u) << row.name << ": a dip just short of the threshold";
        continue;
      }
      const int d = row.dilation, side = 2 * d + 1;
      EXPECT_EQ(count(*m), static_cast<size_t>(side * side)) << row.name;
      EXPECT_TRUE(at(*m, row.W, cx - d, cy - d) && at(*m, row.W, cx + d, cy + d)) << row.name;
    }
  }
}

TEST(IrDustMask, RegionsGrowOverHalfTheThreshold) {
  // Threshold 0.180, so neighbours join from 0.090. Left: a seed with a
  // chain of two 0.1-deep pixels to its right; right: a seed whose right
  // neighbour is 0.08 deep and whose upper-left (diagonal) neighbour is 0.1
  // deep; a lone 0.1-deep pixel joins nothing.
  const int W = 200, H = 100;
  const auto depthAt = [](int x, int y) -> double {
    if (x == 149 && y == 49) return 0.1;
    if (y != 50) return 0;
    switch (x) {
      case 50: return 0.3;
      case 51: case 52: return 0.1;
      case 150: return 0.3;
      case 151: return 0.08;
      case 100: return 0.1;
      default: return 0;
    }
  };
  auto p = Scene(W, H, [](int, int) { return 0.5f; }, [&](int x, int y) { return static_cast<float>(std::exp(-depthAt(x, y))); });
  const auto m = irDustMask(*p, 0.5, 0);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(at(*m, W, 53, 50)) << "the chain joined (53 is 52 dilated)";
  EXPECT_FALSE(at(*m, W, 54, 50));
  EXPECT_TRUE(at(*m, W, 151, 50));
  EXPECT_FALSE(at(*m, W, 152, 50)) << "0.08 is below half the threshold";
  EXPECT_TRUE(at(*m, W, 148, 48)) << "the diagonal neighbour joined";
  EXPECT_FALSE(at(*m, W, 100, 50)) << "a shallow dip seeds nothing";
  EXPECT_EQ(count(*m), 3u * 5 + (9u + 9u - 4u));
}

TEST(IrDustMask, RecoversOpaqueDipsOverCrosstalk) {
  // Infrared = red^0.3 times opaque dips (discs of radius 1 to 3 passing a
  // fifth of the light) over a smooth red. The mask is compared with the
  // discs dilated by the engine's final dilation (1 here).
  const int W = 480, H = 320;
  std::mt19937 rng(5);
  std::vector<uint8_t> truth(static_cast<size_t>(W) * H, 0);
  for (int k = 0; k < 60; ++k) {
    const int x0 = 10 + static_cast<int>(rng() % (W - 20)), y0 = 10 + static_cast<int>(rng() % (H - 20));
    const int rad = 1 + static_cast<int>(rng() % 3);
    for (int y = y0 - rad; y <= y0 + rad; ++y) {
      for (int x = x0 - rad; x <= x0 + rad; ++x) {
        if ((x - x0) * (x - x0) + (y - y0) * (y - y0) <= rad * rad) truth[static_cast<size_t>(y) * W + x] = 1;
      }
    }
  }
  auto p = Scene(W, H, smoothRed, [&](int x, int y) {
    const float v = 0.9f * std::pow(smoothRed(x, y), 0.3f);
    return truth[static_cast<size_t>(y) * W + x] != 0 ? 0.2f * v : v;
  });
  const IRCrosstalk ct = irCrosstalk(*p);
  ASSERT_TRUE(ct.usable);
  EXPECT_NEAR(ct.k, 0.3, 0.01);
  const auto m = irDustMask(*p, 0.5, 0.02);  // r = 9: wider than every disc
  ASSERT_TRUE(m.has_value());
  const DefectMask grown = dilate(truth, W, H, 1);
  size_t hit = 0, found = 0, marked = 0, wanted = 0;
  for (size_t i = 0; i < truth.size(); ++i) {
    marked += (*m)[i] != 0;
    hit += (*m)[i] != 0 && grown[i] != 0;
    wanted += truth[i] != 0;
    found += (*m)[i] != 0 && truth[i] != 0;
  }
  ASSERT_GT(marked, 0u);
  EXPECT_GE(static_cast<double>(hit) / static_cast<double>(marked), 0.9) << "precision";
  EXPECT_GE(static_cast<double>(found) / static_cast<double>(wanted), 0.9) << "recall";
}

TEST(IrDustMask, BlockedBorderNeverEntersTheMask) {
  // A holder edge 14 px wide down the left side blocks the infrared (and
  // the light), with a 2 px tooth reaching 6 px further in (narrower than
  // the closing, so it dips); specks lie 1 to 8 px beyond the edge and far
  // from it, and a small opaque speck (9 px, below 16 r^2) lies inside.
  const int W = 240, H = 160, border = 14;
  const double maxSize = 0.02;  // r = trunc(240 * 0.02) = 4, 16 r^2 = 256
  const int r = 4;
  const auto holder = [&](int x, int y) { return x < border || ((y == 80 || y == 81) && x < border + 6); };
  const auto speck = [&](int x, int y) {
    if (y % 20 != 10) return false;
    if (x == border + (y / 20) + 1) return true;  // 1 .. 8 px beyond the border
    return x == 150 && y < 100;
  };
  const auto opaque = [&](int x, int y) { return x >= 100 && x < 103 && y >= 130 && y < 133; };
  auto p = Scene(W, H, [&](int x, int y) { return holder(x, y) ? 0.001f : 0.5f; }, [&](int x, int y) {
    if (holder(x, y) || opaque(x, y)) return 0.005f;
    return speck(x, y) ? 0.4f : 1.0f;
  });
  const auto m = irDustMask(*p, 0.5, maxSize);
  ASSERT_TRUE(m.has_value());
  // The final dilation (1) may carry a speck just beyond the band one
  // pixel into it; nothing comes nearer than r - 1.
  DefectMask near(static_cast<size_t>(W) * H, 0);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) near[static_cast<size_t>(y) * W + x] = holder(x, y);
  }
  near = dilate(near, W, H, r - 1);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      ASSERT_FALSE(at(*m, W, x, y) && at(near, W, x, y)) << "(" << x << ", " << y << ") on or beside the holder";
    }
  }
  for (int y = 10; y < 100; y += 20) EXPECT_TRUE(at(*m, W, 150, y)) << "speck at y " << y;
  EXPECT_TRUE(at(*m, W, 101, 131)) << "a small opaque speck is dust";
  // Specks more than r + 1 beyond the border are found (the band is r).
  EXPECT_TRUE(at(*m, W, border + 7, 130));
  EXPECT_TRUE(at(*m, W, border + 8, 150));
}

TEST(IrDustMask, MaxSizeClampedToTheLongEdge) {
  // A huge stored maximum size behaves as 1 (the whole long edge) rather
  // than overflowing the radius and the opaque-area limit. The dip is 9 px
  // wide, so a closing radius fallen to 2 would see only its rim.
  auto p = Scene(120, 90, smoothRed, [](int x, int y) {
    const float v = 0.9f * std::pow(smoothRed(x, y), 0.2f);
    return (x - 60) * (x - 60) + (y - 45) * (y - 45) <= 16 ? 0.5f * v : v;
  });
  const auto whole = irDustMask(*p, 0.5, 1.0);
  ASSERT_TRUE(whole.has_value());
  EXPECT_GT(count(*whole), 0u);
  for (double q : {2.0, 1e12, 1e300, std::numeric_limits<double>::infinity()}) {
    const auto got = irDustMask(*p, 0.5, q);
    ASSERT_TRUE(got.has_value()) << q;
    EXPECT_EQ(*got, *whole) << q;
  }
}

TEST(KeepLarge, EightConnectedComponentsAboveA) {
  // 7 x 4; a diagonal chain of 3 (one component only with corners), a pair,
  // a lone pixel:
  //   x . . . . x x
  //   . x . . . . .
  //   . . x . . . .
  //   . . . . x . .
  const int W = 7, H = 4;
  const DefectMask m = {1, 0, 0, 0, 0, 1, 1,  //
                        0, 1, 0, 0, 0, 0, 0,  //
                        0, 0, 1, 0, 0, 0, 0,  //
                        0, 0, 0, 0, 1, 0, 0};
  const DefectMask chain = {1, 0, 0, 0, 0, 0, 0,  //
                            0, 1, 0, 0, 0, 0, 0,  //
                            0, 0, 1, 0, 0, 0, 0,  //
                            0, 0, 0, 0, 0, 0, 0};
  DefectMask chainAndPair = chain;
  chainAndPair[5] = chainAndPair[6] = 1;
  struct Row {
    int64_t A;
    DefectMask want;
  };
  for (const Row& row : {Row{0, m}, Row{1, chainAndPair}, Row{2, chain}, Row{3, DefectMask(28, 0)}}) {
    EXPECT_EQ(keepLarge(m, W, H, row.A), row.want) << "A " << row.A;
  }
  EXPECT_EQ(keepLarge(DefectMask(27, 1), W, H, 0), DefectMask(28, 0)) << "wrong length";
}

// ---- Bad input ------------------------------------------------------------------

TEST(IrDustMaskBadInput, SmallAndNonFinitePictures) {
  // Many small pictures: two workers keep thread start-up from dominating.
  base::ScopedProcessorCount pin(2);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Row {
    const char* name;
    int W, H;
    float redBad, irBad;  // written into every 7th pixel (0: none)
    bool usable;
  };
  const std::vector<Row> rows = {
      {"1x1", 1, 1, 0, 0, false},
      {"31x31", 31, 31, 0, 0, true},
      {"63x63", 63, 63, 0, 0, true},
      {"NaN infrared", 64, 64, 0, nan, true},
      {"NaN red", 64, 64, nan, 0, true},
      {"infinite infrared", 64, 64, 0, inf, true},
      {"infinite red", 64, 64, inf, 0, true},
      {"negative infinite infrared", 64, 64, 0, -inf, true},
      {"NaN everywhere", 64, 64, nan, nan, false},
  };
  for (const Row& row : rows) {
    const bool all = std::string(row.name) == "NaN everywhere";
    auto p = Scene(row.W, row.H,
                   [&](int x, int y) { return row.redBad != 0 && (all || (x + y * row.W) % 7 == 0) ? row.redBad : smoothRed(x, y); },
                   [&](int x, int y) {
                     if (row.irBad != 0 && (all || (x + y * row.W) % 7 == 0)) return row.irBad;
                     return x == row.W / 2 && y == row.H / 2 ? 0.2f : 0.8f * std::pow(smoothRed(x, y), 0.2f);
                   });
    const auto m = irDustMask(*p, 0.5, 0);
    EXPECT_EQ(m.has_value(), row.usable) << row.name;
    if (m) {
      EXPECT_EQ(m->size(), static_cast<size_t>(row.W) * row.H) << row.name;
    }
    EXPECT_EQ(irResidual(*p, 0.3).size(), static_cast<size_t>(row.W) * row.H) << row.name;
  }
}

// ---- Engine choice --------------------------------------------------------------

TEST(IrDustMask, EngineTableThroughDustMaskWith) {
  // A picture with a usable infrared plane showing one dip at (30, 20) and
  // a visible speck at (60, 40) that only the classic engine sees; the
  // network engine is replaced by one marking (5, 5).
  const int W = 96, H = 64;
  auto p = Scene(W, H, [](int x, int y) { return x == 60 && y == 40 ? 0.1f : 0.5f; },
                 [](int x, int y) { return x == 30 && y == 20 ? 0.3f : 0.9f; });
  const DefectMask ir = *irDustMask(*p, 0.5, 0);
  const DefectMask classic = classicDustMask(*p, 0.5, 0);
  ASSERT_TRUE(at(ir, W, 30, 20) && !at(ir, W, 60, 40));
  ASSERT_TRUE(at(classic, W, 60, 40) && !at(classic, W, 30, 20));
  DefectMask ai(static_cast<size_t>(W) * H, 0);
  ai[5 * W + 5] = 1;
  struct Row {
    const char* engine;
    bool available;
    const DefectMask* want;
  };
  const std::vector<Row> rows = {
      {"classic", true, &classic}, {"ai", false, &ai},         {"", true, &ir},
      {"experimental", true, &ir}, {"", false, &ir},
  };
  for (const Row& row : rows) {
    DustEngines e;  // the real infrared engine
    e.aiAvailable = [&] { return row.available; };
    e.ai = [&](const RGB&, double, const DustOptions&) { return std::optional<DefectMask>(ai); };
    DustOptions o;
    o.Auto = true;
    o.Engine = row.engine;
    EXPECT_EQ(dustMaskWith(*p, o, e), *row.want) << "engine \"" << row.engine << "\"";
  }
  // DustMask's own engines start with the real infrared engine.
  DustOptions o;
  o.Auto = true;
  EXPECT_EQ(DustMask(*p, o), ir);
  // Without the plane the automatic choice passes over it.
  p->IR.clear();
  DustEngines e;
  e.aiAvailable = [] { return true; };
  e.ai = [&](const RGB&, double, const DustOptions&) { return std::optional<DefectMask>(ai); };
  EXPECT_EQ(dustMaskWith(*p, o, e), ai);
}

}  // namespace
}  // namespace pelorin::imgproc
