/*
 * Checks the flat field from building to use: grid size, normalisation, blur, division, and both
 * files on disk. Expected values are worked out by hand or recomputed from Resize and boxBlur3,
 * and mostly compared exactly, so a change in rounding or in the order of steps shows up. The file
 * tests write into a temporary folder, read back through the loaders and also feed them damaged
 * input. One test has numpy read the saved grid, which pins the byte layout independently of the
 * C++ reader.
 */
#include "imgproc/flat.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/file.h"
#include "imgproc/testutil.h"

namespace pelorin::imgproc {
namespace {

using testutil::TempDir;

RGBPtr Even(int w, int h, float v) {
  auto p = NewRGB(w, h);
  std::fill(p->Pix.begin(), p->Pix.end(), v);
  return p;
}

// Returns an empty string when nothing is thrown, which matches no expected message. Exceptions
// other than base::Error pass through to the test framework.
std::string ErrorText(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const base::Error& e) {
    return e.what();
  }
  return "";
}

TEST(Flat, GridSizes) {
  struct Case {
    int w, h, gh;
  };
  // The heights follow 96 * h / w: 6000 x 100 gives 1.6, which rounds to 2, while 300 x 2 gives
  // 0.64, which rounds to 1 and is raised to the minimum of 2.
  for (const Case& c : std::vector<Case>{{6000, 4000, 64}, {6000, 1000, 16}, {6000, 100, 2}, {100, 6000, 5760}, {300, 2, 2}}) {
    auto f = BuildFlat(*Even(c.w, c.h, 0.5f));
    EXPECT_EQ(f->GW, 96);
    EXPECT_EQ(f->GH, c.gh) << c.w << "x" << c.h;
    EXPECT_EQ(f->Gain.size(), 96u * c.gh * 3);
  }
}

TEST(Flat, EvenLight) {
  struct Case {
    float level;
    float gain;
    std::array<float, 3> light;
  };
  // For -0.2 the percentile is not positive, so the divisor becomes 1 and the gain of -0.2 is
  // lifted to 0.05.
  const std::vector<Case> cases = {
      {0.5f, 1.0f, {0.5f, 0.5f, 0.5f}},
      {0.98f, 1.0f, {0, 0, 0}},     // near clipping: no light level
      {0.0f, 0.05f, {0, 0, 0}},     // all black: p99 becomes 1, gains floored
      {-0.2f, 0.05f, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto f = BuildFlat(*Even(600, 400, c.level));
    EXPECT_EQ(f->Light, c.light) << c.level;
    for (float g : f->Gain) ASSERT_EQ(g, c.gain) << c.level;
  }
}

// Rebuilds the expected grid step by step and compares every cell, so the number of blurs, the
// percentile index and the floor are all pinned.
TEST(Flat, PercentileAndFloor) {
  // A picture that darkens to the right; blue is much dimmer, so part of
  // its normalised grid is floored.
  auto p = NewRGB(960, 320);
  for (int y = 0; y < p->H; ++y)
    for (int x = 0; x < p->W; ++x) {
      float* s = p->Pix.data() + (static_cast<size_t>(y) * p->W + x) * 3;
      const float t = static_cast<float>(x) / p->W;
      // Red falls from 0.8 to about 0.3 across the width, and green rises from 0.4 to about 0.72
      // down the height.
      s[0] = 0.8f - 0.5f * t;
      s[1] = 0.4f + 0.001f * y;
      // Blue's left half is about 0.01 / 0.9 = 0.011 after normalising, well under the floor.
      s[2] = t < 0.5f ? 0.01f : 0.9f;
    }
  auto f = BuildFlat(*p);
  ASSERT_EQ(f->GH, 32);
  // Must repeat BuildFlat's own steps, one resize and three blurs, for the exact comparisons below
  // to hold.
  auto g = boxBlur3(*boxBlur3(*boxBlur3(*p->Resize(96, 32))));
  const size_t k = 96 * 32;
  for (int c = 0; c < 3; ++c) {
    std::vector<double> v;
    for (size_t i = 0; i < k; ++i) v.push_back(g->Pix[i * 3 + c]);
    // A plain sort is enough here because the picture holds no NaN.
    std::sort(v.begin(), v.end());
    // For 96 x 32 = 3072 cells this is index 3041.
    const double p99 = v[k * 99 / 100];
    EXPECT_EQ(f->Light[c], p99 < 0.97 ? static_cast<float>(p99) : 0.0f) << c;
    for (size_t i = 0; i < k; ++i) {
      // The percentile is narrowed to float before dividing, as in BuildFlat; dividing in double
      // could round differently and break the equality.
      const float want = std::max(0.05f, g->Pix[i * 3 + c] / static_cast<float>(p99));
      ASSERT_EQ(f->Gain[i * 3 + c], want) << c << " " << i;
    }
  }
  // Shows that the floor was really reached, so the max above was put to use.
  EXPECT_EQ(*std::min_element(f->Gain.begin(), f->Gain.end()), 0.05f);
}

TEST(Flat, BoxBlur3) {
  // 3 x 2, one channel varying: red = x + 10*y.
  auto p = NewRGB(3, 2);
  // Only red is set. Green and blue stay 0, so a blur that mixed channels would be caught below.
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) p->Pix[static_cast<size_t>(y * 3 + x) * 3] = static_cast<float>(x + 10 * y);
  auto b = boxBlur3(*p);
  ASSERT_EQ(b->W, 3);
  ASSERT_EQ(b->H, 2);
  // Pixel (0, 0): rows 0, 0, 1 and columns 0, 0, 1 (edges repeated).
  EXPECT_EQ(b->At(0, 0)[0], (0 + 0 + 1 + 0 + 0 + 1 + 10 + 10 + 11) / 9.0f);
  // The bottom row is repeated, so rows 0, 1, 1 are summed: (3 + 33 + 33) / 9.
  EXPECT_EQ(b->At(1, 1)[0], (0 + 1 + 2 + 10 + 11 + 12 + 10 + 11 + 12) / 9.0f);
  // Right and bottom edges both repeat: rows 0, 1, 1 and columns 1, 2, 2 give (5 + 35 + 35) / 9.
  EXPECT_EQ(b->At(2, 1)[0], (1 + 2 + 2 + 11 + 12 + 12 + 11 + 12 + 12) / 9.0f);
  EXPECT_EQ(b->At(2, 1)[1], 0.0f);
  // Sums are taken in float, row by row from the top.
  auto q = NewRGB(1, 1);
  // In a 1 x 1 picture all nine reads hit the same sample, so the expected value is nine float
  // additions, each with its own rounding, and then one division.
  q->Pix = {0.1f, 0, 0};
  float s = 0;
  for (int i = 0; i < 9; ++i) s += 0.1f;
  EXPECT_EQ(boxBlur3(*q)->Pix[0], s / 9);
}

TEST(Flat, Apply) {
  Flat f;
  f.GW = 2;
  f.GH = 1;
  // Two cells side by side: gains 1, 1, 1 on the left and 2, 4, 0.5 on the right, so each channel
  // has its own slope.
  f.Gain = {1, 1, 1, 2, 4, 0.5f};
  auto p = Even(4, 1, 1.0f);
  p->IR = {3, 3, 3, 3};
  f.Apply(*p);
  // The grid is sampled at ((x + 0.5) * GW / W, (y + 0.5) * GH / H).
  const float t[4] = {0, 0.25f, 0.75f, 1};
  // The sample positions are 0.25, 0.75, 1.25 and 1.75 and the cell centres 0.5 and 1.5, so the
  // outer pixels take the end cells unblended. At x = 1 the green gain is 1 + 3 * 0.25 = 1.75.
  for (int x = 0; x < 4; ++x) {
    EXPECT_EQ(p->At(x, 0)[0], 1.0f / (1 + 1 * t[x])) << x;
    EXPECT_EQ(p->At(x, 0)[1], 1.0f / (1 + 3 * t[x])) << x;
    EXPECT_EQ(p->At(x, 0)[2], 1.0f / (1 - 0.5f * t[x])) << x;
  }
  EXPECT_EQ(p->IR, (Samples{3, 3, 3, 3}));

  // A missing flat field does nothing.
  auto q = testutil::Random(5, 4, 9);
  const auto before = q->Pix;
  Apply(nullptr, *q);
  EXPECT_EQ(q->Pix, before);

  // A flat field built from the light source itself evens it out.
  auto light = NewRGB(480, 320);
  // A ramp from 0.3 at the left to about 0.54 at the right, the same on every row.
  for (int y = 0; y < 320; ++y)
    for (int x = 0; x < 480; ++x)
      for (int c = 0; c < 3; ++c) light->Pix[(static_cast<size_t>(y) * 480 + x) * 3 + c] = 0.3f + 0.0005f * x;
  auto built = BuildFlat(*light);
  Apply(built.get(), *light);
  // Columns 40 to 390 are compared with the middle one. The outermost columns are left out because
  // repeated edges flatten the ramp there.
  for (int x = 40; x < 440; x += 50) EXPECT_NEAR(light->At(x, 160)[0], light->At(240, 160)[0], 0.01) << x;
}

TEST(Flat, SaveAndLoad) {
  TempDir dir;
  auto f = BuildFlat(*testutil::Random(200, 100, 5, 0.2f, 0.6f));
  // The test does not create the "flat" folder itself, so Save has to succeed without it being
  // made first.
  const std::string path = dir / "flat/gain.bin";
  f->Save(path);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The capture's 2:1 shape gives 48 rows, so the file is 8 + 12 * 4608 = 55304 bytes.
  EXPECT_EQ(st.st_size, 8 + 12 * 96 * 48);
  auto g = LoadFlat(path);
  EXPECT_EQ(g->GW, 96);
  EXPECT_EQ(g->GH, 48);
  EXPECT_EQ(g->Gain, f->Gain);
  EXPECT_EQ(g->Light, (std::array<float, 3>{0, 0, 0}));  // not stored in the file

  // Saving again replaces the file whole; nothing else is left behind.
  f->Gain[0] = 7;
  f->Save(path);
  // 7 is above the floor, so loading returns it unaltered.
  EXPECT_EQ(LoadFlat(path)->Gain[0], 7.0f);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "flat"), {}), 1);

  // numpy reads the file as two u32 and the float32 gains.
  const std::string script = R"PY(
import sys, numpy as np
a = np.fromfile(sys.argv[1] + '/flat/gain.bin', dtype='<u4', count=2)
g = np.fromfile(sys.argv[1] + '/flat/gain.bin', dtype='<f4', offset=8)
assert g.size == a[0] * a[1] * 3, (a, g.size)
print(int(a[0]), int(a[1]), repr(float(g[0])), repr(float(g[-1])))
)PY";
  std::string out;
  ASSERT_EQ(testutil::RunPython(dir.path(), script, &out), 0) << out;
  double a0, a1, g0, g1;
  // Python's repr gives digits that parse back to the same double, so the gains can be compared
  // exactly.
  ASSERT_EQ(std::sscanf(out.c_str(), "%lf %lf %lf %lf", &a0, &a1, &g0, &g1), 4) << out;
  EXPECT_EQ(a0, 96);
  EXPECT_EQ(a1, 48);
  EXPECT_EQ(g0, 7.0);
  EXPECT_EQ(static_cast<float>(g1), f->Gain.back());
}

// Writes the layout of Flat::Save but takes the sides and gains independently, so a test can make
// them disagree or include gains below the floor.
std::string GainFile(uint32_t gw, uint32_t gh, const std::vector<float>& gains) {
  std::string b;
  base::PutLE32(b, gw);
  base::PutLE32(b, gh);
  for (float g : gains) base::PutLE32(b, std::bit_cast<uint32_t>(g));
  return b;
}

TEST(Flat, LoadErrors) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    const char* err;
  };
  // The size cases sit one float off: 96 x 64 needs 18432 gains and gets 18431, 2 x 2 needs 12 and
  // gets 13. In the last case 12 * 0x40000000 * 4 is a multiple of 2^32, so 32-bit arithmetic
  // would see 0 and accept the bare header.
  const std::vector<Case> cases = {
      {"7 bytes", std::string(7, '\x01'), "flat: short file"},
      {"empty", "", "flat: short file"},
      {"one float short", GainFile(96, 64, std::vector<float>(96 * 64 * 3 - 1, 1)), "flat: size mismatch"},
      {"one float long", GainFile(2, 2, std::vector<float>(13, 1)), "flat: size mismatch"},
      {"zero width", GainFile(0, 64, {}), "flat: size mismatch"},
      {"zero height", GainFile(96, 0, {}), "flat: size mismatch"},
      {"12*GW*GH wraps 64 bits", GainFile(0xFFFFFFFF, 0xFFFFFFFF, {}), "flat: size mismatch"},
      {"12*GW*GH wraps 32 bits", GainFile(0x40000000, 4, {}), "flat: size mismatch"},
  };
  for (const auto& c : cases) {
    const std::string path = dir / "gain.bin";
    base::WriteFileDirect(path, c.bytes);
    EXPECT_EQ(ErrorText([&] { LoadFlat(path); }), c.err) << c.name;
  }
  // A read error comes back unchanged.
  try {
    LoadFlat(dir / "missing.bin");
    FAIL();
  } catch (const base::Error& e) {
    // The error is caught as base::Error, yet the missing-file cause and the PathError must still
    // be found through it.
    EXPECT_TRUE(base::Is(e, base::ErrNotExist)) << e.what();
    EXPECT_NE(base::As<base::PathError>(e), nullptr);
  }
}

TEST(Flat, LoadFloorsBadGains) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Exactly 0.05 is kept and 0.049 is raised. Positive infinity also becomes 0.05, while 1e30
  // stays because there is no upper limit on finite gains.
  auto f = parseFlat(GainFile(2, 2, {1, 0.05f, 0.049f, 0, -1, nan, inf, -inf, 2, 1e-30f, 0.5f, 1e30f}));
  EXPECT_EQ(f->GW, 2);
  EXPECT_EQ(f->GH, 2);
  EXPECT_EQ(f->Gain, (Samples{1, 0.05f, 0.05f, 0.05f, 0.05f, 0.05f, 0.05f, 0.05f, 2, 0.05f, 0.5f, 1e30f}));
}

TEST(Flat, LightFile) {
  TempDir dir;
  const std::string path = dir / "flat/light.json";
  LightInfo li;
  li.Light = {0.9f, 0.5f, 0.25f};
  li.Exposure = 0.0625;
  li.Raw = true;
  li.Save(path);
  // Comparing the whole text pins key order and spacing, and requires the float 0.9 to print as
  // 0.9 rather than as its longer double value.
  EXPECT_EQ(base::ReadFile(path), R"({"light":[0.9,0.5,0.25],"exposure":0.0625,"raw":true})");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto [got, err] = LoadLight(path);
  EXPECT_FALSE(err.has_value());
  EXPECT_EQ(got.Light, li.Light);
  EXPECT_EQ(got.Exposure, 0.0625);
  EXPECT_TRUE(got.Raw);

  LightInfo zero;
  zero.Save(path);
  // Zero and false fields are written out, not dropped.
  EXPECT_EQ(base::ReadFile(path), R"({"light":[0,0,0],"exposure":0,"raw":false})");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "flat"), {}), 1);
}

TEST(Flat, LightFileErrors) {
  TempDir dir;
  const std::string path = dir / "light.json";
  {
    auto [li, err] = LoadLight(dir / "missing.json");
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(base::Is(*err, base::ErrNotExist)) << err->what();
    EXPECT_EQ(li.Light, (std::array<float, 3>{0, 0, 0}));
  }
  {
    // A value of the wrong type: the error comes back with what was read.
    base::WriteFileDirect(path, R"({"light":[0.5,0.6,0.7],"exposure":"x","raw":true})");
    // "raw" stands after the bad "exposure" yet must be read, so a wrong type may not stop the
    // parse. The bad field itself keeps its zero.
    auto [li, err] = LoadLight(path);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(li.Light, (std::array<float, 3>{0.5f, 0.6f, 0.7f}));
    EXPECT_TRUE(li.Raw);
    EXPECT_EQ(li.Exposure, 0);
  }
  {
    // Cut text: a syntax error and a zeroed record.
    base::WriteFileDirect(path, R"({"light":[0.5,0.6)");
    // Unlike a wrong type, broken syntax must leave even the complete number 0.5 out of the
    // record.
    auto [li, err] = LoadLight(path);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(li.Light, (std::array<float, 3>{0, 0, 0}));
  }
}

TEST(Flat, RelExposure) {
  struct Case {
    int iso;
    double t, n, want;
  };
  // Zero, negative and NaN inputs must all give 0. ISO 400 at 0.5 s and f-number 2 gives 400 * 0.5
  // / 4 = 50.
  const std::vector<Case> cases = {
      {100, 0.01, 4, 0.0625}, {0, 0.01, 4, 0},  {100, 0, 4, 0},  {100, -1, 4, 0},
      {100, 0.01, 0, 0},      {100, 0.01, -2, 0}, {400, 0.5, 2, 50},
      {100, std::nan(""), 4, 0}, {100, 0.01, std::nan(""), 0},
  };
  for (const auto& c : cases) {
    Meta m;
    m.ISO = c.iso;
    m.ExposureSec = c.t;
    m.FNumber = c.n;
    EXPECT_EQ(RelExposure(&m), c.want) << c.iso << " " << c.t << " " << c.n;
  }
  EXPECT_EQ(RelExposure(nullptr), 0);
}

}  // namespace
}  // namespace pelorin::imgproc
