// The JPEG bracket merge: weights, the sample grid, the solver, the fit
// against a numpy build-and-solve of the same normal equations, error
// order, and whole brackets made with cjpeg from a scene through a known
// tone curve.
#include "imgproc/bracket.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cmath>
#include <cstdio>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/testing/testutil.h"
#include "imgproc/testutil.h"

namespace pelorin::imgproc {
namespace {

namespace tu = pelorin::testutil;
using detail::bracketImg;
using imgproc::testutil::ReadRaw;
using imgproc::testutil::RunPython;
using imgproc::testutil::TempDir;
using imgproc::testutil::WriteRaw;

constexpr float kCode230 = 0.79129791f;

bool haveCjpeg() { return tu::haveTool("cjpeg"); }

void writePPM(const std::string& path, int w, int h, const std::vector<uint8_t>& rgb) {
  std::string s = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  s.append(reinterpret_cast<const char*>(rgb.data()), rgb.size());
  tu::writeFile(path, s);
}

// A uniform colour JPEG (exact after decoding: only DC, quality 100).
std::string uniformJPEG(const TempDir& dir, const std::string& name, int w, int h, uint8_t v,
                        const std::string& args = "") {
  writePPM(dir / (name + ".ppm"), w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3, v));
  const std::string out = dir / (name + ".jpg");
  EXPECT_EQ(tu::run("cjpeg -quality 100 " + args + " -outfile '" + out + "' '" + (dir / (name + ".ppm")) + "'"), 0);
  return out;
}

TEST(BracketWeights, Table) {
  struct Case {
    int v;
    double hat, merge;
  } cases[] = {
      {0, 0.0001, 0.00001},       {2, 0.0001, 0.00001},      {3, 0.0001, 0.00001},
      {4, 0.0081301, -1},         {9, -1, 0.024390},         {15, -1, 0.096139},
      {16, 0.105691, 0.105691},     {126, 1.0, 1.0},           {127, 1.0, 1.0},
      {128, 0.99187, 0.99187},    {249, 0.0081301, 0.0081301}, {250, 0.0001, 0.0001},
      {255, 0.0001, 0.0001},
  };
  for (const auto& c : cases) {
    if (c.hat >= 0) {
      EXPECT_NEAR(detail::hatWeight(c.v), c.hat, 5e-7) << c.v;
    }
    if (c.merge >= 0) {
      EXPECT_NEAR(detail::mergeWeight(c.v), c.merge, 5e-7) << c.v;
    }
  }
  // Codes 4..15 rise smoothly to meet the hat at 16.
  for (int v = 4; v < 16; ++v) EXPECT_LT(detail::mergeWeight(v), detail::mergeWeight(v + 1)) << v;
}

TEST(BracketGrid, Points) {
  const auto g = detail::sampleGrid({0, 0, 6000, 4000});
  EXPECT_EQ(g.step, 9);
  ASSERT_EQ(g.xs.size(), 667u);
  ASSERT_EQ(g.ys.size(), 444u);
  EXPECT_EQ(g.xs.size() * g.ys.size(), 296148u);
  EXPECT_EQ(g.xs.front(), 4);
  EXPECT_EQ(g.ys.front(), 4);
  EXPECT_EQ(g.xs.back(), 4 + 666 * 9);
  // Small pictures: every pixel.
  const auto s = detail::sampleGrid({0, 0, 500, 500});
  EXPECT_EQ(s.step, 1);
  EXPECT_EQ(s.xs.size() * s.ys.size(), 250000u);
  EXPECT_EQ(s.xs.front(), 0);
}

TEST(BracketBox, Factor) {
  struct Case {
    int w, h, hint, k;
  } cases[] = {{12000, 8000, 4096, 3}, {8000, 6000, 4096, 1}, {12000, 8000, 0, 1}, {8193, 100, 4096, 3},
               {100, 8193, 4096, 3},   {12000, 8000, -1, 1}};
  for (const auto& c : cases) EXPECT_EQ(detail::bracketBoxFactor(c.w, c.h, c.hint), c.k) << c.w << "x" << c.h;
  EXPECT_EQ(12000 / 3, 4000);
  EXPECT_EQ(8000 / 3, 2666);
}

TEST(BracketSolve, PivotsAndSkippedColumns) {
  detail::Mat17 M{};
  detail::Vec17 q{};
  // A permuted diagonal system with a zero column 5 (its unknown comes out
  // 0) and a row that needs a swap.
  for (int i = 0; i < 17; ++i) {
    if (i == 5) continue;
    M[static_cast<size_t>(i)][static_cast<size_t>(i)] = i + 1.0;
    q[static_cast<size_t>(i)] = (i + 1.0) * (i - 8);
  }
  M[0][0] = 0, M[0][1] = 2, M[1][0] = 3, M[1][1] = 0;  // x0 = 1, x1 = -2
  q[0] = -4, q[1] = 3;
  const auto G = detail::solveSym(M, q);
  EXPECT_NEAR(G[0], 1, 1e-12);
  EXPECT_NEAR(G[1], -2, 1e-12);
  EXPECT_EQ(G[5], 0);
  for (int i = 2; i < 17; ++i) {
    if (i != 5) {
      EXPECT_NEAR(G[static_cast<size_t>(i)], i - 8, 1e-12) << i;
    }
  }
}

// The fit on codes from a known curve (gamma 1/2.2 with noise, three
// exposures) equals numpy's build of the same normal equations solved by
// numpy.linalg.solve.
TEST(BracketFit, MatchesNumpy) {
  TempDir dir;
  const int np = 20000;
  const double ts[3] = {0.5, 1, 2};
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> logL(std::log(0.002), std::log(1.5));
  std::normal_distribution<double> noise(0, 1.5);
  detail::SampleCodes codes(3);
  std::vector<bracketImg> exps(3);
  for (int e = 0; e < 3; ++e) {
    exps[static_cast<size_t>(e)].t = ts[e];
    for (auto& ch : codes[static_cast<size_t>(e)]) ch.resize(np);
  }
  for (int p = 0; p < np; ++p) {
    const double L = std::exp(logL(rng));
    for (int c = 0; c < 3; ++c) {
      const double Lc = L * (0.6 + 0.2 * c);
      for (int e = 0; e < 3; ++e) {
        const double v = 255 * std::pow(std::min(Lc * ts[e], 1.0), 1 / 2.2) + noise(rng);
        codes[static_cast<size_t>(e)][static_cast<size_t>(c)][static_cast<size_t>(p)] =
            static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
      }
    }
  }
  std::vector<uint8_t> flat;
  for (int e = 0; e < 3; ++e)
    for (int c = 0; c < 3; ++c) {
      const auto& v = codes[static_cast<size_t>(e)][static_cast<size_t>(c)];
      flat.insert(flat.end(), v.begin(), v.end());
    }
  WriteRaw(dir / "codes.u8", flat);
  const char* script = R"PY(
import sys, numpy as np
d = sys.argv[1]
ts = np.array([0.5, 1.0, 2.0])
codes = np.fromfile(d + '/codes.u8', dtype=np.uint8).reshape(3, 3, -1).astype(np.int64)
def hat(v):
    v = np.asarray(v)
    return np.where((v >= 4) & (v <= 249), np.minimum(v - 3, 250 - v) / 123.0, 0.0001)
def beta(v):
    u = v / 16.0
    n = np.floor(u).astype(np.int64)
    f = u - n
    B = np.zeros((len(v), 17))
    B[np.arange(len(v)), n] = 1 - f
    B[np.arange(len(v)), n + 1] += f
    return B
out = []
for c in range(3):
    M = np.zeros((17, 17)); q = np.zeros(17); S = 0.0
    for a in range(3):
        for b in range(a + 1, 3):
            va, vb = codes[a, c], codes[b, c]
            E = hat(va) * hat(vb)
            keep = E >= 0.02
            E = E[keep]
            r = beta(va[keep]) - beta(vb[keep])
            delta = np.log(ts[a]) - np.log(ts[b])
            M += (r * E[:, None]).T @ r
            q += (r * E[:, None]).sum(0) * delta
            S += E.sum()
    lam = 0.002 * S
    for j in range(1, 16):
        dd = np.zeros(17); dd[j - 1] = 1; dd[j] = -2; dd[j + 1] = 1
        M += lam * np.outer(dd, dd)
    M[8, 8] += S + 1
    q[8] += (S + 1) * np.log(((128 / 255 + 0.055) / 1.055) ** 2.4)
    G = np.linalg.solve(M, q)
    v = np.arange(256)
    g = beta(v) @ G
    g = np.maximum.accumulate(g)
    out.append(g)
np.array(out).astype('<f8').tofile(d + '/g.f64')
print('ok')
)PY";
  std::string out;
  ASSERT_EQ(RunPython(dir.path(), script, &out), 0) << out;
  const auto want = ReadRaw<double>(dir / "g.f64");
  ASSERT_EQ(want.size(), 3u * 256);
  for (int c = 0; c < 3; ++c) {
    const auto g = detail::fitLogResponse(codes, exps, c);
    double worst = 0;
    for (int v = 0; v < 256; ++v) worst = std::max(worst, std::fabs(g[static_cast<size_t>(v)] - want[c * 256 + v]));
    EXPECT_LT(worst, 1e-9) << "channel " << c;
    // And the curve is the one the codes came from: ln of (v/255)^2.2 up
    // to an offset, over the well-exposed codes.
    const double off = g[200] - 2.2 * std::log(200 / 255.0);
    for (int v = 40; v <= 240; v += 20) {
      EXPECT_NEAR(g[static_cast<size_t>(v)] - off, 2.2 * std::log(v / 255.0), 0.06) << "c " << c << " v " << v;
    }
  }
}

TEST(MergeJPEGBracket, SingleFileIsFlat) {
  if (!haveCjpeg()) GTEST_SKIP() << "cjpeg (libjpeg-turbo-progs) not installed";
  TempDir dir;
  const std::string f = uniformJPEG(dir, "a", 24, 16, 90);
  for (double ev : {0.0, 1.0}) {
    const MergedBracket m = MergeJPEGBracket({f}, {ev}, 0);
    for (int c = 0; c < 3; ++c)
      for (int v = 0; v < 256; ++v) ASSERT_EQ(m.Curve[static_cast<size_t>(c)][static_cast<size_t>(v)], kCode230);
    ASSERT_EQ(m.Picture->W, 24);
    ASSERT_EQ(m.Picture->H, 16);
    const float want = kCode230 / static_cast<float>(std::exp2(ev));
    for (float v : m.Picture->Pix) ASSERT_FLOAT_EQ(v, want);
    EXPECT_EQ(m.Info.FullW, 24);
    EXPECT_EQ(m.Info.FullH, 16);
    EXPECT_EQ(m.Info.CamToSRGB, (std::array<float, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
    EXPECT_FALSE(m.Info.Raw || m.Info.Scanned || m.Info.Linear);
  }
}

// Two exposures at offsets 0 and +1: a pixel at 128 then 255 weighs the
// first with 0.99187 (its merging weight times t = 1) and the second with
// 0.0002 (0.0001 times t = 2); a pixel reading the same code twice comes out
// as two thirds of the curve there.
TEST(MergeJPEGBracket, MergeWeights) {
  if (!haveCjpeg()) GTEST_SKIP() << "cjpeg (libjpeg-turbo-progs) not installed";
  TempDir dir;
  const std::string a = uniformJPEG(dir, "a", 16, 8, 128);
  const std::string b = uniformJPEG(dir, "b", 16, 8, 255);
  const MergedBracket m = MergeJPEGBracket({a, b}, {0, 1}, 0);
  EXPECT_NEAR(detail::mergeWeight(128) * 1, 0.99187, 5e-6);
  EXPECT_NEAR(detail::mergeWeight(255) * 2, 0.0002, 1e-12);
  for (int c = 0; c < 3; ++c) {
    const auto& r = m.Curve[static_cast<size_t>(c)];
    const float wa = 1.0f * static_cast<float>(detail::mergeWeight(128));
    const float wb = 2.0f * static_cast<float>(detail::mergeWeight(255));
    const float want = (r[128] * wa * 1.0f + r[255] * wb * 0.5f) / (wa + wb);
    EXPECT_FLOAT_EQ(m.Picture->Pix[static_cast<size_t>(c)], want);
  }
  const std::string c = uniformJPEG(dir, "c", 16, 8, 100);
  const std::string d = uniformJPEG(dir, "d", 16, 8, 100);
  const MergedBracket same = MergeJPEGBracket({c, d}, {0, 1}, 0);
  for (int ch = 0; ch < 3; ++ch) {
    EXPECT_FLOAT_EQ(same.Picture->Pix[static_cast<size_t>(ch)], same.Curve[static_cast<size_t>(ch)][100] * 2 / 3);
  }
}

// Errors: counts, then per file in index order: read errors, decoder
// errors, not Y'CbCr, and size mismatches against the first file.
TEST(MergeJPEGBracket, Errors) {
  if (!haveCjpeg()) GTEST_SKIP() << "cjpeg (libjpeg-turbo-progs) not installed";
  TempDir dir;
  const std::string ok = uniformJPEG(dir, "ok", 48, 32, 120);
  const std::string small = uniformJPEG(dir, "small", 40, 30, 120);
  const std::string grey = uniformJPEG(dir, "grey", 48, 32, 120, "-grayscale");
  const std::string rgb = uniformJPEG(dir, "rgb", 48, 32, 120, "-rgb");
  const std::string missing = dir / "missing.jpg";
  const std::string junk = dir / "junk.jpg";
  tu::writeFile(junk, "not a jpeg at all");
  // A small file whose frame header claims 8000 x 8000 pixels.
  const std::string huge = dir / "huge.jpg";
  {
    std::string b = tu::readFile(ok);
    const size_t sof = b.find("\xff\xc0");
    ASSERT_NE(sof, std::string::npos);
    for (size_t o : {sof + 5, sof + 7}) b[o] = static_cast<char>(8000 >> 8), b[o + 1] = static_cast<char>(8000 & 0xff);
    tu::writeFile(huge, b);
  }
  const std::string hugeSize = std::to_string(tu::readFile(huge).size());
  std::string cmyk;
  if (tu::haveTool("convert")) {
    cmyk = dir / "cmyk.jpg";
    ASSERT_EQ(tu::run("convert '" + (dir / "ok.ppm") + "' -colorspace CMYK '" + cmyk + "'"), 0);
  }
  struct Case {
    std::vector<std::string> paths;
    std::vector<double> evs;
    std::string want;
  } cases[] = {
      {{ok, ok}, {0}, "bracket: 2 files, 1 EVs"},
      {{}, {}, "bracket: 0 files, 0 EVs"},
      {{ok}, {0, 1}, "bracket: 1 files, 2 EVs"},
      {{ok, grey}, {0, 1}, grey + ": not a YCbCr JPEG"},
      {{ok, rgb}, {0, 1}, rgb + ": not a YCbCr JPEG"},
      {{ok, junk}, {0, 1}, junk + ": jpeg: Not a JPEG file: starts with 0x6e 0x6f"},
      {{ok, missing}, {0, 1}, "open " + missing + ": no such file or directory"},
      {{ok, small}, {0, 1}, small + ": size (0,0)-(40,30) differs from (0,0)-(48,32)"},
      {{ok, huge}, {0, 1}, huge + ": picture of 8000x8000 in " + hugeSize + " bytes: too large or damaged"},
      // The lowest index wins, whatever the kind of error.
      {{ok, small, missing}, {0, 1, 2}, small + ": size (0,0)-(40,30) differs from (0,0)-(48,32)"},
      {{ok, grey, missing}, {0, 1, 2}, grey + ": not a YCbCr JPEG"},
      {{missing, grey}, {0, 1}, "open " + missing + ": no such file or directory"},
      {{small, ok, junk}, {0, 1, 2}, ok + ": size (0,0)-(48,32) differs from (0,0)-(40,30)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tu::errorText([&] { MergeJPEGBracket(c.paths, c.evs, 0); }), c.want);
  }
  EXPECT_TRUE(tu::isError([&] { MergeJPEGBracket({ok, missing}, {0, 1}, 0); }, base::ErrNotExist));
  if (!cmyk.empty()) {
    EXPECT_EQ(tu::errorText([&] { MergeJPEGBracket({cmyk}, {0}, 0); }), cmyk + ": not a YCbCr JPEG");
  }
}

// ---- A synthetic scene through a known tone curve ------------------------

// The scene: linear radiance over a wide range, smooth so that JPEG keeps
// it, with colour. The camera: the tone curve f(x) = x^(1/2.2) of the
// exposed light, clipped at 1, encoded by cjpeg -quality 95.
const char* kScene = R"PY(
import sys, numpy as np
d = sys.argv[1]
W, H = 300, 200
y, x = np.mgrid[0:H, 0:W].astype(np.float64)
L = np.exp(np.log(0.004) + (np.log(1.6) - np.log(0.004)) * (x / (W - 1)))
L = L * (0.75 + 0.25 * np.sin(y / 9.0))
tint = np.dstack([1.0 + 0.15 * np.sin(y / 23.0), np.ones_like(L), 1.0 - 0.15 * np.cos(x / 31.0)])
rad = L[:, :, None] * tint
for name, ev in (('m1', -1), ('z0', 0), ('p1', 1)):
    v = np.minimum(rad * 2.0 ** ev, 1) ** (1 / 2.2)
    codes = np.clip(np.rint(v * 255), 0, 255).astype(np.uint8)
    with open(d + '/%s.ppm' % name, 'wb') as f:
        f.write(b'P6\n%d %d\n255\n' % (W, H))
        f.write(codes.tobytes())
rad.astype('<f4').tofile(d + '/radiance.f32')
print('ok')
)PY";

TEST(MergeJPEGBracket, RecoversToneCurve) {
  if (!haveCjpeg()) GTEST_SKIP() << "cjpeg (libjpeg-turbo-progs) not installed";
  TempDir dir;
  std::string out;
  ASSERT_EQ(RunPython(dir.path(), kScene, &out), 0) << out;
  std::vector<std::string> files;
  for (const char* n : {"m1", "z0", "p1"}) {
    files.push_back(dir / (std::string(n) + ".jpg"));
    ASSERT_EQ(tu::run("cjpeg -quality 95 -outfile '" + files.back() + "' '" + (dir / (std::string(n) + ".ppm")) + "'"),
              0);
  }
  const MergedBracket m = MergeJPEGBracket(files, {-1, 0, 1}, 0);
  // The true response of the camera, scaled like the fit: code 230 stands
  // for 0.79129791.
  for (int c = 0; c < 3; ++c) {
    const auto& r = m.Curve[static_cast<size_t>(c)];
    EXPECT_FLOAT_EQ(r[230], kCode230);
    for (int v = 1; v < 256; ++v) ASSERT_GE(r[static_cast<size_t>(v)], r[static_cast<size_t>(v - 1)]);
    const double scale = kCode230 / std::pow(230 / 255.0, 2.2);
    // Seventeen knots, linear in the code, bend least where the log curve
    // bends most: the dark codes get the wider tolerance.
    for (int v = 24; v <= 240; v += 8) {
      const double want = scale * std::pow(v / 255.0, 2.2);
      EXPECT_NEAR(r[static_cast<size_t>(v)] / want, 1.0, v < 64 ? 0.07 : 0.04) << "channel " << c << " code " << v;
    }
  }
  // The merged picture is the scene's radiance on the same scale.
  const auto rad = ReadRaw<float>(dir / "radiance.f32");
  const double scale = kCode230 / std::pow(230 / 255.0, 2.2);
  ASSERT_EQ(rad.size(), m.Picture->Pix.size());
  double sumErr = 0;
  int n = 0;
  for (size_t i = 0; i < rad.size(); ++i) {
    if (rad[i] < 0.01 || rad[i] > 1.5) continue;  // dark in every exposure, or clipped in all
    sumErr += std::fabs(m.Picture->Pix[i] / (scale * rad[i]) - 1);
    ++n;
  }
  EXPECT_LT(sumErr / n, 0.02);

  // Order invariance: the same files in any order give the same picture and
  // curve; Time comes from the first path given.
  struct utimbuf times = {1000000000, 1000000000};
  ASSERT_EQ(utime(files[2].c_str(), &times), 0);
  const MergedBracket shuffled = MergeJPEGBracket({files[2], files[0], files[1]}, {1, -1, 0}, 0);
  EXPECT_EQ(shuffled.Picture->Pix, m.Picture->Pix);
  EXPECT_EQ(shuffled.Curve, m.Curve);
  EXPECT_EQ(shuffled.Info.Time.FormatRFC3339(), "2001-09-09T01:46:40Z");
  EXPECT_NE(m.Info.Time.FormatRFC3339(), "2001-09-09T01:46:40Z");

  // With a hint the merge works on k x k boxes: 300 > 2*100, k = 3.
  const MergedBracket boxed = MergeJPEGBracket(files, {-1, 0, 1}, 100);
  ASSERT_EQ(boxed.Picture->W, 100);
  ASSERT_EQ(boxed.Picture->H, 66);
  EXPECT_EQ(boxed.Info.FullW, 300);
  EXPECT_EQ(boxed.Info.FullH, 200);
  for (auto [x, y] : {std::pair{0, 0}, {57, 31}, {99, 65}}) {
    for (int c = 0; c < 3; ++c) {
      float want = 0;
      for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i) want += m.Picture->At(3 * x + i, 3 * y + j)[static_cast<size_t>(c)];
      EXPECT_NEAR(boxed.Picture->At(x, y)[static_cast<size_t>(c)], want / 9, 1e-5 * want + 1e-7);
    }
  }
}

}  // namespace
}  // namespace pelorin::imgproc
