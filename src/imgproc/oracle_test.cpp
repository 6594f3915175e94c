// OpenCV (python3-opencv under /usr/bin/python3) as the reference for the
// resampling operations: INTER_AREA and INTER_LINEAR resizes, the
// perspective transform of four points, and warpPerspective / warpAffine
// with replicated borders.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "imgproc/image.h"
#include "imgproc/testutil.h"
#include "imgproc/warp.h"

namespace pelorin::imgproc {
namespace {

using testutil::TempDir;

// One OpenCV call per case, all in one Python run (importing cv2 is the
// slow part). Case k binds `P` to params[k] and `src` to pictures[k]
// (H x W x 3 float32); body sets `out`. Returns each case's out, flattened.
std::vector<std::vector<float>> RunCV(const std::vector<const RGB*>& pictures,
                                      const std::vector<std::string>& params, const std::string& body) {
  TempDir dir;
  std::ostringstream s;
  s << "import sys, math, numpy as np, cv2\n"
    << "d = sys.argv[1]\n"
    << "cases = [\n";
  // The file number k ties everything together: picture k goes to in<k>.f32, its tuple is entry k
  // of the Python list, and its result comes back from out<k>.f32. params[k] is pasted unquoted,
  // so it must be a valid Python expression; pictures and params must have the same length.
  for (size_t k = 0; k < pictures.size(); ++k) {
    testutil::WriteRaw(dir / ("in" + std::to_string(k) + ".f32"), pictures[k]->Pix);
    s << "  (" << pictures[k]->H << ", " << pictures[k]->W << ", " << params[k] << "),\n";
  }
  s << "]\n"
    << "def run(src, P):\n";
  // Each body line gets four more spaces to sit inside run(); its own relative indentation
  // survives, so a body may span several lines but must start at column 0.
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) s << "    " << line << "\n";
  // The conversion to float32 on writing also covers results OpenCV computes in double, such as a
  // perspective matrix, so every output file can be read back as floats.
  s << "    return out\n"
    << "for k, (h, w, P) in enumerate(cases):\n"
    << "    src = np.fromfile(d + '/in%d.f32' % k, dtype=np.float32).reshape(h, w, 3)\n"
    << "    np.ascontiguousarray(run(src, P), dtype=np.float32).tofile(d + '/out%d.f32' % k)\n";
  std::string out;
  const int rc = testutil::RunPython(dir.path(), s.str(), &out);
  // EXPECT rather than ASSERT, because ASSERT can only be used in a function returning void.
  // Callers therefore check the size of each result before indexing it.
  EXPECT_EQ(rc, 0) << "python3-opencv is needed for this test (make setup)\n" << out;
  std::vector<std::vector<float>> res;
  for (size_t k = 0; k < pictures.size(); ++k) res.push_back(testutil::ReadRaw<float>(dir / ("out" + std::to_string(k) + ".f32")));
  return res;
}

// Samples in [0, 1) that are multiples of 1/256, so that block sums are
// exact in float and double alike.
RGBPtr Dyadic(int w, int h, uint32_t seed) {
  auto p = testutil::Random(w, h, seed);
  // Rounds down to the 1/256 grid: 0.7 * 256 = 179.2 becomes 179 / 256 = 0.69921875.
  for (float& v : p->Pix) v = std::floor(v * 256) / 256;
  return p;
}

// A smooth picture (slopes below 0.003 per pixel): OpenCV's warps quantise
// positions to 1/32 pixel, which then costs less than 1e-4, while a
// half-pixel mistake would cost ten times more.
RGBPtr Smooth(int w, int h) {
  // The slopes are at most 0.08 / 31 across and 0.08 / 29 down. Rounding to the nearest 1/32 pixel
  // is off by at most 1/64 on each axis, so the error stays near 0.0053 / 64 = 8.3e-5, under the
  // 1e-4 the warp tests allow. The phase shift by c makes the channels differ, so swapped channels
  // would show.
  auto p = NewRGB(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        p->Pix[(static_cast<size_t>(y) * w + x) * 3 + c] =
            static_cast<float>(0.5 + 0.08 * std::sin(x / 31.0 + c) + 0.08 * std::cos(y / 29.0 - c));
  return p;
}

TEST(Oracle, AreaShrinkIntegerFactorsExact) {
  const std::vector<std::tuple<int, int, int>> cases = {{64, 48, 2}, {64, 48, 4}, {60, 45, 3}};
  std::vector<RGBPtr> in;
  std::vector<const RGB*> pics;
  std::vector<std::string> params;
  for (auto [w, h, f] : cases) {
    // Growing this vector moves the owning pointers, not the pictures, so the raw pointers
    // gathered in pics stay valid; in must outlive the RunCV call.
    in.push_back(Dyadic(w, h, static_cast<uint32_t>(f)));
    pics.push_back(in.back().get());
    // OpenCV takes sizes as (width, height), while the array shape RunCV builds is (height,
    // width).
    params.push_back("(" + std::to_string(w / f) + ", " + std::to_string(h / f) + ")");
  }
  const auto cv = RunCV(pics, params, "out = cv2.resize(src, P, interpolation=cv2.INTER_AREA)");
  for (size_t k = 0; k < cases.size(); ++k) {
    auto [w, h, f] = cases[k];
    auto r = in[k]->Resize(w / f, h / f);
    ASSERT_EQ(cv[k].size(), r->Pix.size());
    for (size_t i = 0; i < r->Pix.size(); ++i) {
      // For factors 2 and 4 the mean divides by 4 or 16, which is exact in binary, and a sum of 16
      // samples needs only 12 bits, so equality can be demanded. A ninth is not exact in binary,
      // hence the tolerance of one float step for factor 3.
      if (f == 3) {
        // OpenCV multiplies the exact block sum by a rounded 1/9, which may
        // land one unit in the last place away from the true mean.
        ASSERT_LE(std::abs(r->Pix[i] - cv[k][i]), std::nextafter(r->Pix[i], 2.0f) - r->Pix[i]) << i;
      } else {
        ASSERT_EQ(r->Pix[i], cv[k][i]) << "factor " << f << " at " << i;
      }
    }
  }
}

struct ResizeCase {
  int w, h, ow, oh;
};

// Resize against cv2.resize with the given interpolation, within 1e-5.
void CompareResize(const std::vector<ResizeCase>& cases, const std::string& interpolation, float lo, float hi) {
  std::vector<RGBPtr> in;
  std::vector<const RGB*> pics;
  std::vector<std::string> params;
  for (const auto& c : cases) {
    // The seed comes from the output size, so every run sees the same picture for a case: 37 x 29
    // gives 37 * 31 + 29 = 1176.
    in.push_back(testutil::Random(c.w, c.h, static_cast<uint32_t>(c.ow * 31 + c.oh), lo, hi));
    pics.push_back(in.back().get());
    params.push_back("(" + std::to_string(c.ow) + ", " + std::to_string(c.oh) + ")");
  }
  const auto cv = RunCV(pics, params, "out = cv2.resize(src, P, interpolation=cv2." + interpolation + ")");
  for (size_t k = 0; k < cases.size(); ++k) {
    const auto& c = cases[k];
    // Resize is given no filter; the caller names the OpenCV mode expected to match it, area for
    // the shrinking cases and linear for the enlarging ones.
    auto r = in[k]->Resize(c.ow, c.oh);
    ASSERT_EQ(cv[k].size(), r->Pix.size());
    for (size_t i = 0; i < r->Pix.size(); ++i)
      ASSERT_NEAR(r->Pix[i], cv[k][i], 1e-5) << c.w << "x" << c.h << " -> " << c.ow << "x" << c.oh << " at " << i;
  }
}

TEST(Oracle, AreaShrinkAnyFactor) {
  CompareResize({{100, 70, 37, 29}, {97, 61, 96, 60}, {50, 50, 7, 13}, {300, 200, 299, 3}}, "INTER_AREA", -0.5f, 2);
}

TEST(Oracle, LinearEnlarge) {
  // No axis shrinks here, but some keep their length (7 to 7, 5 to 5), which covers enlarging
  // along one axis alone.
  CompareResize({{20, 15, 53, 41}, {7, 9, 7, 30}, {16, 16, 64, 64}, {33, 5, 34, 5}}, "INTER_LINEAR", 0, 1);
}

std::string PyList(const double* v, size_t n) {
  std::ostringstream s;
  // Seventeen significant digits bring a double back unchanged when Python parses it. Values must
  // be finite, since inf and nan are not Python literals; the trailing comma is legal in a list.
  s.precision(17);
  s << "[";
  for (size_t i = 0; i < n; ++i) s << v[i] << ",";
  s << "]";
  return s.str();
}

TEST(Oracle, PerspectiveTransform) {
  // Corners are x, y pairs in the order of sq in the Python body: (0,0), (1,0), (1,1), (0,1). The
  // second quad is the unit square itself, whose matrix is the identity up to scale.
  const std::vector<std::array<double, 8>> quads = {
      {10, 20, 300, 5, 280, 250, 30, 200},
      {0, 0, 1, 0, 1, 1, 0, 1},
      {0, 0, 4, 1, 5, 4, 1, 3},  // a parallelogram
      {100.5, 80.25, 900, 120, 1000, 700, 50, 760},
  };
  // RunCV needs one picture per case, but this body never reads src, so a single pixel serves them
  // all.
  auto dummy = NewRGB(1, 1);
  std::vector<const RGB*> pics;
  std::vector<std::string> params;
  for (const auto& q : quads) {
    pics.push_back(dummy.get());
    params.push_back(PyList(q.data(), 8));
  }
  const auto cv = RunCV(pics, params, R"PY(sq = np.float32([[0, 0], [1, 0], [1, 1], [0, 1]])
dst = np.float32(np.array(P).reshape(4, 2))
out = cv2.getPerspectiveTransform(sq, dst).reshape(9))PY");
  for (size_t k = 0; k < quads.size(); ++k) {
    const auto& q = quads[k];
    auto [m, ok] = SquareToQuad(q[0], q[1], q[2], q[3], q[4], q[5], q[6], q[7]);
    ASSERT_TRUE(ok);
    ASSERT_EQ(cv[k].size(), 9u);
    // Equal up to scale (OpenCV also normalises h8 to 1).
    const double s = m[8] / cv[k][8];
    // The tolerance grows with the entry: about 0.03 for an entry of 300, and 1e-4 for one near
    // zero.
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(m[i], s * cv[k][i], 1e-4 * (1 + std::abs(m[i]))) << k << " " << i;
  }
}

TEST(Oracle, WarpPerspective) {
  auto p = Smooth(160, 120);
  struct Case {
    int w, h;
    std::array<double, 8> q;
  };
  const std::vector<Case> cases = {
      {100, 80, {20, 10, 150, 25, 140, 110, 15, 100}},
      {64, 64, {0, 0, 160, 0, 160, 120, 0, 120}},
      {90, 50, {-10, 5, 170, 20, 150, 130, 5, 90}},  // partly outside
  };
  std::vector<Homography> ms;
  std::vector<const RGB*> pics;
  std::vector<std::string> params;
  for (const auto& c : cases) {
    auto [m, ok] = SquareToQuad(c.q[0], c.q[1], c.q[2], c.q[3], c.q[4], c.q[5], c.q[6], c.q[7]);
    ASSERT_TRUE(ok);
    ms.push_back(m);
    pics.push_back(p.get());
    // In Python, A takes an output index to the unit square, m takes that to picture coordinates,
    // and B subtracts the half pixel to give a source index. For the second case, x = 0 becomes
    // 0.5 / 64, then 1.25, then index 0.75. The product already runs from output to source, hence
    // WARP_INVERSE_MAP.
    params.push_back("{'m': " + PyList(m.M.data(), 9) + ", 'w': " + std::to_string(c.w) + ", 'h': " + std::to_string(c.h) + "}");
  }
  // Output pixel index -> source index: pixel centres on both sides.
  const auto cv = RunCV(pics, params, R"PY(m = np.array(P['m']).reshape(3, 3)
w, h = P['w'], P['h']
A = np.array([[1 / w, 0, 0.5 / w], [0, 1 / h, 0.5 / h], [0, 0, 1]])
B = np.array([[1, 0, -0.5], [0, 1, -0.5], [0, 0, 1]])
out = cv2.warpPerspective(src, B @ m @ A, (w, h), flags=cv2.INTER_LINEAR | cv2.WARP_INVERSE_MAP,
                          borderMode=cv2.BORDER_REPLICATE))PY");
  for (size_t k = 0; k < cases.size(); ++k) {
    const auto& c = cases[k];
    auto r = p->WarpHomography(c.w, c.h, ms[k]);
    ASSERT_EQ(cv[k].size(), r->Pix.size());
    int compared = 0;
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        const auto s2 = ms[k].Apply((x + 0.5) / c.w, (y + 0.5) / c.h);
        // Kept positions have a source index between 0 and W - 1 (0 to 159 here) and likewise
        // down, so samples beyond the edge carry no weight. How the border is filled is not
        // compared.
        if (s2[0] < 0.5 || s2[0] > p->W - 0.5 || s2[1] < 0.5 || s2[1] > p->H - 0.5) continue;
        ++compared;
        for (int j = 0; j < 3; ++j) {
          const size_t i = (static_cast<size_t>(y) * c.w + x) * 3 + j;
          ASSERT_NEAR(r->Pix[i], cv[k][i], 1e-4) << k << " at " << x << "," << y;
        }
      }
    // Guards against the skip above leaving almost nothing to check: the 100 x 80 case must
    // compare more than 4000 pixels.
    EXPECT_GT(compared, c.w * c.h / 2) << k;
  }
}

TEST(Oracle, RotateCropAffine) {
  auto p = Smooth(200, 150);
  struct Case {
    Rect crop;
    double angle;
    int outW;
  };
  // The crop is in fractions of the picture and the angle in degrees; an outW of 0 keeps the scale
  // at 1.
  const std::vector<Case> cases = {
      {{0.1, 0.2, 0.7, 0.6}, 7.5, 0},
      {{0.1, 0.2, 0.7, 0.6}, -12, 90},
      {{0, 0, 1, 1}, 0, 333},
      {{0.25, 0.25, 0.5, 0.5}, 90, 0},
      {{0.3, 0.1, 0.4, 0.8}, 181, 55},
  };
  std::vector<RGBPtr> outs;
  std::vector<const RGB*> pics;
  std::vector<std::string> params;
  for (const auto& c : cases) {
    // RotateCrop runs before OpenCV because the script needs its output size as ow and oh. The
    // size is thus taken from the result, not verified independently.
    outs.push_back(p->RotateCrop(c.crop, c.angle, c.outW));
    pics.push_back(p.get());
    std::ostringstream s;
    s.precision(17);
    s << "{'W': " << p->W << ", 'H': " << p->H << ", 'crop': [" << c.crop.X << "," << c.crop.Y << ","
      << c.crop.W << "," << c.crop.H << "], 'angle': " << c.angle << ", 'outW': " << c.outW
      << ", 'ow': " << outs.back()->W << ", 'oh': " << outs.back()->H << "}";
    params.push_back(s.str());
  }
  const auto cv = RunCV(pics, params, R"PY(W, H = P['W'], P['H']
X, Y, CW, CH = P['crop']
s = P['outW'] / (CW * W) if P['outW'] > 0 else 1.0
t = -P['angle'] * math.pi / 180
c, n = math.cos(t), math.sin(t)
ox, oy = X * W - W / 2 + 0.5 / s, Y * H - H / 2 + 0.5 / s
M = np.array([[c / s, -n / s, W / 2 - 0.5 + c * ox - n * oy],
              [n / s, c / s, H / 2 - 0.5 + n * ox + c * oy]])
out = cv2.warpAffine(src, M, (P['ow'], P['oh']), flags=cv2.INTER_LINEAR | cv2.WARP_INVERSE_MAP,
                     borderMode=cv2.BORDER_REPLICATE))PY");
  for (size_t k = 0; k < cases.size(); ++k) {
    const auto& c = cases[k];
    const auto& r = outs[k];
    ASSERT_EQ(cv[k].size(), r->Pix.size());
    const double th = -c.angle * std::numbers::pi / 180;
    const double s0 = c.outW > 0 ? c.outW / (c.crop.W * p->W) : 1;
    int compared = 0;
    for (int y = 0; y < r->H; ++y)
      for (int x = 0; x < r->W; ++x) {
        // Repeats the script's mapping, with pixel centres instead of indices: undo the scale, add
        // the crop's corner, then turn about the picture's centre. For the 90 degree case, pixel
        // (0, 0) gives dx = -49.5 and dy = -37, so the source is (63, 124.5). A change to the
        // geometry must be made in both places.
        const double dx = (x + 0.5) / s0 + c.crop.X * p->W - p->W / 2.0;
        const double dy = (y + 0.5) / s0 + c.crop.Y * p->H - p->H / 2.0;
        const double sx = p->W / 2.0 + dx * std::cos(th) - dy * std::sin(th);
        const double sy = p->H / 2.0 + dx * std::sin(th) + dy * std::cos(th);
        // With outW 333 the scale is 1.665, so column 0 reads from 0.5 / 1.665 = 0.30 and is
        // skipped.
        if (sx < 0.5 || sx > p->W - 0.5 || sy < 0.5 || sy > p->H - 0.5) continue;
        ++compared;
        for (int j = 0; j < 3; ++j) {
          const size_t i = (static_cast<size_t>(y) * r->W + x) * 3 + j;
          ASSERT_NEAR(r->Pix[i], cv[k][i], 1e-4) << c.angle << " at " << x << "," << y;
        }
      }
    EXPECT_GT(compared, r->W * r->H / 2) << c.angle;
  }
}

}  // namespace
}  // namespace pelorin::imgproc
