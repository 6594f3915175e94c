/*
 * Checks the registration against planes displaced by a known amount. texture makes a synthetic
 * red plane, moved or shifted displaces it to stand in for the infrared, and asRed wraps the
 * original as the colour input; the tests then compare the reported shift and the resampled plane
 * with what was applied. A further test lets ImageMagick do the displacing, so that the expected
 * result does not rest on the helpers here alone.
 */
#include "epson/align.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "base/cpu.h"
#include "base/format.h"
#include "epson/sim.h"

namespace pelorin::epson {
namespace {

using Plane = std::vector<uint16_t>;
using PlaneP = std::shared_ptr<const Plane>;

// A smooth random texture in 0..65535 (blurred noise).
Plane texture(int w, int h, double sigma = 2, int seed = 1) {
  // The seed moves the noise window 7919 columns along, so different seeds read different
  // stretches of the same noise function.
  std::vector<double> g(size_t(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) g[size_t(y) * w + x] = simNoise(x + 7919 * seed, y);
  }
  gaussBlur(g, w, h, 1, sigma);
  // Blurring narrows the spread of values, so the result is stretched until its minimum is 0 and
  // its maximum 65535.
  double lo = *std::min_element(g.begin(), g.end()), hi = *std::max_element(g.begin(), g.end());
  Plane out(g.size());
  for (size_t i = 0; i < g.size(); ++i) out[i] = uint16_t((g[i] - lo) / (hi - lo) * 65535 + 0.5);
  return out;
}

// The colour samples with red = plane.
Plane asRed(const Plane& p) {
  // Green and blue stay at a constant 100 and carry no structure that could be matched.
  Plane out(p.size() * 3, 100);
  for (size_t i = 0; i < p.size(); ++i) out[3 * i] = p[i];
  return out;
}

// out(x, y) = in(x - fx(x, y), y - fy(x, y)) bilinear, edges repeated: the
// picture moved by the field.
Plane moved(const Plane& in, int w, int h, const std::function<std::pair<double, double>(int, int)>& f) {
  // Each output pixel looks up where its content came from, hence the minus sign: with dx = 2, the
  // output at x = 10 takes the input at x = 8, and the picture moves right.
  Plane out(in.size());
  auto at = [&](int x, int y) { return double(in[size_t(std::clamp(y, 0, h - 1)) * w + std::clamp(x, 0, w - 1)]); };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      auto [dx, dy] = f(x, y);
      double xs = x - dx, ys = y - dy;
      int x0 = int(std::floor(xs)), y0 = int(std::floor(ys));
      double fx = xs - x0, fy = ys - y0;
      double v = (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x0 + 1, y0)) +
                 fy * ((1 - fx) * at(x0, y0 + 1) + fx * at(x0 + 1, y0 + 1));
      out[size_t(y) * w + x] = uint16_t(v + 0.5);
    }
  }
  return out;
}
Plane shifted(const Plane& in, int w, int h, double dx, double dy) {
  return moved(in, w, h, [&](int, int) { return std::pair(dx, dy); });
}

// Mean absolute difference, leaving out a frame of border pixels on every side, where repeated
// edges have replaced real content. The border must leave at least one pixel.
double meanAbs(const Plane& a, const Plane& b, int w, int h, int border) {
  double s = 0;
  int64_t n = 0;
  for (int y = border; y < h - border; ++y) {
    for (int x = border; x < w - border; ++x) {
      s += std::abs(double(a[size_t(y) * w + x]) - b[size_t(y) * w + x]);
      ++n;
    }
  }
  return s / double(n);
}

// Each case states whether the input buffer must come back and which centre shift is reported.
// Cases that give up early expect exactly 0, hence their tolerance of 0.
TEST(EpsonAlign, EdgeCases) {
  struct Case {
    std::string name;
    int w, h;
    std::function<Plane(const Plane&, int, int)> ir;  // from the red texture
    bool flat;
    bool same;           // the input buffer comes back
    double dx, dy, tol;  // the reported shift
  } cases[] = {
      {"63 px wide", 63, 200, [](const Plane& t, int w, int h) { return shifted(t, w, h, 2, 1); }, false, true, 0, 0, 0},
      {"63 px high", 200, 63, [](const Plane& t, int w, int h) { return shifted(t, w, h, 2, 1); }, false, true, 0, 0, 0},
      {"flat", 200, 200, [](const Plane& t, int, int) { return t; }, true, true, 0, 0, 0},
      {"8 px: on the edge", 256, 256, [](const Plane& t, int w, int h) { return shifted(t, w, h, 8, 0); }, false, true,
       0, 0, 0},
      {"-8 px down", 256, 256, [](const Plane& t, int w, int h) { return shifted(t, w, h, 0, -8); }, false, true, 0,
       0, 0},
      {"2, -1", 256, 256, [](const Plane& t, int w, int h) { return shifted(t, w, h, 2, -1); }, false, false, 2, -1,
       0.05},
      {"below 112 px: few tiles", 100, 100, [](const Plane& t, int w, int h) { return shifted(t, w, h, 1, 1); },
       false, false, 1, 1, 0.1},
      {"unmoved", 256, 256, [](const Plane& t, int, int) { return t; }, false, true, 0, 0, 0.05},
      // Slopes of 4 px per axis are refused: the (zero) global shift stays.
      {"slope 4 refused", 256, 256,
       [](const Plane& t, int w, int h) {
         // The shift runs from -2 px at the left edge to almost +2 px at the right, a slope of 4
         // against the limit of 3.
         return moved(t, w, h, [&](int x, int) { return std::pair(4.0 * (x - w / 2.0) / w, 0.0); });
       },
       false, true, 0, 0, 0.1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A flat plane has no gradients, so every score is 0 and the global search is rejected.
    Plane red = c.flat ? Plane(size_t(c.w) * c.h, 3000) : texture(c.w, c.h);
    auto ir = std::make_shared<const Plane>(c.ir(red, c.w, c.h));
    alignResult r = alignIR(asRed(red), ir, c.w, c.h);
    // Compares pointers, not samples: a new buffer with equal content would not count as the same.
    EXPECT_EQ(r.plane == ir, c.same);
    EXPECT_NEAR(r.dx, c.dx, c.tol);
    EXPECT_NEAR(r.dy, c.dy, c.tol);
  }
}

TEST(EpsonAlign, IntegerShiftMovedBack) {
  int w = 256, h = 256;
  Plane red = texture(w, h);
  auto ir = std::make_shared<const Plane>(shifted(red, w, h, 2, -1));
  alignResult r = alignIR(asRed(red), ir, w, h);
  // The result at (x, y) is the infrared at (x + 2, y - 1), edges repeated.
  Plane back = shifted(*ir, w, h, -2, 1);
  // The shift is a whole number of pixels, so little interpolation blur is expected and even the
  // repeated edges are compared.
  EXPECT_LT(meanAbs(*r.plane, back, w, h, 0), 0.01 * 65535);
  // Against the original red plane, the outer 3 px are skipped because the 2 px shift pushed real
  // content out of the frame there.
  EXPECT_LT(meanAbs(*r.plane, red, w, h, 3), 0.01 * 65535);
}

// The slopes are 1.5 px across the width for dx and 1.0 px down the height for dy, both under the
// limit of 3. The reported shift is the value at the centre, so 0 and 0.5.
TEST(EpsonAlign, FieldWithinSlopeLimit) {
  int w = 256, h = 256;
  Plane red = texture(w, h);
  auto ir = std::make_shared<const Plane>(
      moved(red, w, h, [&](int x, int y) { return std::pair(1.5 * (x - w / 2.0) / w, 0.5 + 1.0 * (y - h / 2.0) / h); }));
  alignResult r = alignIR(asRed(red), ir, w, h);
  EXPECT_NE(r.plane, ir);
  EXPECT_NEAR(r.dx, 0, 0.15);
  EXPECT_NEAR(r.dy, 0.5, 0.15);
  // Registration must at least halve the error; the border of 12 keeps edge effects out of both
  // averages.
  EXPECT_LT(meanAbs(*r.plane, red, w, h, 12), meanAbs(*ir, red, w, h, 12) / 2);
}

TEST(EpsonAlign, SaturatedSamplesStayInRange) {
  int w = 200, h = 200;
  Plane red = texture(w, h);
  Plane sat = red;
  for (auto& v : sat) v = uint16_t(std::min(65535.0, v * 2.0));  // half the picture at 65535
  auto ir = std::make_shared<const Plane>(shifted(sat, w, h, 1.5, 0.5));
  alignResult r = alignIR(asRed(sat), ir, w, h);
  // Without a resampled plane the loop below would only look at the input again.
  ASSERT_NE(r.plane, ir);
  // A mix of 65535s stays 65535 (no wrap to 0).
  for (size_t i = 0; i < ir->size(); ++i) {
    if (sat[i] == 65535 && (*ir)[i] == 65535) {
      int x = int(i % w), y = int(i / w);
      // The 60000 floor leaves room for neighbours below full scale mixing in, while a wrapped
      // value would fall far under it.
      if (x > 3 && y > 3 && x < w - 3 && y < h - 3 && (*r.plane)[i] < 60000) ADD_FAILURE() << x << "," << y;
    }
  }
}

// The worker count changes only how the rows are divided, so samples and shifts must match
// exactly, without a tolerance. At 700 rows up to 10 bands are allowed, so a setting of 8 really
// gives 8.
TEST(EpsonAlign, SameForAnyWorkerCount) {
  int w = 300, h = 700;
  Plane red = texture(w, h);
  auto ir = std::make_shared<const Plane>(
      moved(red, w, h, [&](int x, int y) { return std::pair(1.2 + 0.5 * x / w, -0.7 + 0.3 * y / h); }));
  Plane pix = asRed(red);
  std::vector<alignResult> rs;
  for (int n : {1, 2, 8}) {
    // The pin lasts for one loop pass, so each run sees its own count.
    base::ScopedProcessorCount pin(n);
    rs.push_back(alignIR(pix, ir, w, h));
  }
  for (size_t i = 1; i < rs.size(); ++i) {
    EXPECT_EQ(*rs[i].plane, *rs[0].plane);
    EXPECT_EQ(rs[i].dx, rs[0].dx);
    EXPECT_EQ(rs[i].dy, rs[0].dy);
  }
}

TEST(EpsonAlign, BadSizesAndMatrices) {
  auto ir = std::make_shared<const Plane>(100);
  // 299 samples hold only 99 whole RGB pixels where 100 are needed. The next call asks for 110
  // pixels from planes of 100, and the one after passes no infrared plane.
  EXPECT_THROW(alignIR(Plane(299), ir, 10, 10), std::invalid_argument);
  EXPECT_THROW(alignIR(Plane(300), ir, 10, 11), std::invalid_argument);
  EXPECT_THROW(alignIR(Plane(300), nullptr, 10, 10), std::invalid_argument);
  // The sizes agree here, but 10 px is below the 64 px minimum, so the input buffer itself comes
  // back.
  EXPECT_EQ(alignIR(Plane(300), ir, 10, 10).plane, ir);

  // The determinant is 2 * 3 - 3 = 3, so the inverse exists, and multiplying by the matrix and
  // then by its inverse must restore 1, 2, 3.
  mat3 m{{{2, 0, 1}, {0, 3, 0}, {1, 0, 1}}}, inv;
  ASSERT_TRUE(inv3x3(m, inv));
  vec3 v = mulv(inv, mulv(m, {1, 2, 3}));
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(v[i], i + 1, 1e-12);
  // The second row is twice the first, which makes the determinant 0.
  EXPECT_FALSE(inv3x3(mat3{{{1, 2, 3}, {2, 4, 6}, {0, 0, 1}}}, inv));
  EXPECT_FALSE(inv3x3(mat3{{{1e-5, 0, 0}, {0, 1e-5, 0}, {0, 0, 1e-3}}}, inv));  // |det| 1e-13
}

// Reads a binary 16-bit PGM (big-endian samples).
Plane readPGM(const std::string& path, int& w, int& h) {
  std::ifstream f(path, std::ios::binary);
  std::string magic;
  int maxv = 0;
  f >> magic >> w >> h >> maxv;
  // Exactly one whitespace byte separates the header from the samples. Skipping more could swallow
  // sample bytes that happen to look like spaces.
  f.get();
  if (magic != "P5" || maxv != 65535) throw std::runtime_error("not a 16-bit PGM: " + path);
  std::vector<unsigned char> b(size_t(w) * h * 2);
  f.read(reinterpret_cast<char*>(b.data()), std::streamsize(b.size()));
  Plane out(size_t(w) * h);
  // The high byte comes first: 0x12, 0x34 becomes 0x1234.
  for (size_t i = 0; i < out.size(); ++i) out[i] = uint16_t(b[2 * i] << 8 | b[2 * i + 1]);
  return out;
}

// The plasma texture (made once), or it moved by ImageMagick's distort.
Plane magick(const std::string& distort, int& w, int& h) {
  // Each distorted picture overwrites the same output file, so it is read back before the next
  // call.
  std::string base = testing::TempDir() + "/epson_plasma.pgm", out = testing::TempDir() + "/epson_moved.pgm";
  auto run = [](const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("convert failed: " + cmd);
  };
  static bool made = false;
  if (!made) {
    // The fixed seed and size make the texture repeatable between runs.
    run("/usr/bin/convert -size 2000x3000 -seed 7 plasma: -colorspace gray -depth 16 pgm:" + base);
    made = true;
  }
  if (distort.empty()) return readPGM(base, w, h);
  run("/usr/bin/convert " + base + " -virtual-pixel edge " + distort + " -depth 16 pgm:" + out);
  return readPGM(out, w, h);
}

TEST(EpsonAlign, ImageMagickShiftsAndField) {
  if (!std::filesystem::exists("/usr/bin/convert")) GTEST_SKIP() << "imagemagick is not installed";
  int w = 0, h = 0;
  Plane red = magick("", w, h);
  Plane pix = asRed(red);
  // Error limits are scaled to the range the plasma really covers, which may be less than the full
  // 16 bits.
  uint16_t lo = *std::min_element(red.begin(), red.end()), hi = *std::max_element(red.begin(), red.end());
  double range = hi - lo;
  struct Case {
    std::string distort;
    double dx, dy, tol;
    // Set for whole-pixel shifts, where moving the input back needs no interpolation; the
    // half-pixel case checks just the reported shift, with a wider tolerance.
    bool exact;  // compare with the input moved back
  } cases[] = {
      {"-filter point -distort SRT '0,0 1 0 3,-2'", 3, -2, 0.05, true},
      {"-filter point -distort SRT '0,0 1 0 -1,4'", -1, 4, 0.05, true},
      {"-filter point -interpolate bilinear -distort SRT '0,0 1 0 2.5,-1.5'", 2.5, -1.5, 0.25, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.distort);
    int w2, h2;
    auto ir = std::make_shared<const Plane>(magick(c.distort, w2, h2));
    ASSERT_EQ(w2, w);
    alignResult r = alignIR(pix, ir, w, h);
    EXPECT_NEAR(r.dx, c.dx, c.tol);
    EXPECT_NEAR(r.dy, c.dy, c.tol);
    std::printf("%s: shift %.4f, %.4f (error %.4f, %.4f)\n", c.distort.c_str(), r.dx, r.dy, r.dx - c.dx, r.dy - c.dy);
    if (c.exact) {
      Plane back = shifted(*ir, w, h, -c.dx, -c.dy);
      EXPECT_LT(meanAbs(*r.plane, back, w, h, 0), 0.01 * range);
    }
  }
  // 0.05 % scale and 0.01 degree rotation about the centre.
  int w2, h2;
  // The scale moves the top and bottom edges by 1500 * 0.0005 = 0.75 px, and the rotation shifts
  // them sideways by about 0.26 px. The centre stays put, so a global shift alone could not
  // correct this.
  auto ir = std::make_shared<const Plane>(
      magick("-filter point -interpolate bilinear -distort SRT '1.0005 0.01'", w2, h2));
  alignResult r = alignIR(pix, ir, w, h);
  double before = meanAbs(*ir, red, w, h, 20), after = meanAbs(*r.plane, red, w, h, 20);
  std::printf("affine field: mean absolute residual %.2f unregistered, %.2f registered\n", before, after);
  EXPECT_LT(after, before);
}

}  // namespace
}  // namespace pelorin::epson
