// HDR bracketing and the exposure merge: the second request, the merge's
// arithmetic against a numpy transcription, and a bracketed scan of the
// simulated LS-40.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <sstream>

#include "base/testing/testutil.h"
#include "coolscan/combine.h"
#include "coolscan/commands.h"
#include "coolscan/sim.h"
#include "coolscan/simpipe.h"
#include "coolscan/testing/images.h"

namespace pelorin::coolscan {
namespace {

using testing::Textured;

const base::Context bg = base::Background();

// A scan function that records the requests and returns a textured image
// with the request's exposures (or those given).
struct FakeScans {
  // Grows by one on each call. Its size is the number of the current scan, which decides below
  // whether to fail, which exposures to report and whether to brighten.
  std::vector<Request> requests;
  // A recorded 0 makes Bracket fall back to the request's exposure for that channel, then to the
  // default.
  std::optional<std::array<uint32_t, 3>> recorded;  // the first image's exposures
  // Counted from 1. The default 0 matches no call, because the request is stored before the
  // comparison.
  int failAt = 0;
  // The returned function holds a pointer to this object, so the FakeScans must stay alive and in
  // place while Bracket runs.
  ScanFunc fn() {
    return [this](const Request& r) {
      requests.push_back(r);
      if (int(requests.size()) == failAt) throw base::Error("lamp failed");
      if (r.Progress) {
        r.Progress(0.5);
        r.Progress(1);
      }
      // Both calls give 40x30 pixels, since MergeExposures throws when the two sizes differ. The
      // infrared plane follows the request.
      Image img = Textured(40, 30, 14, 9, r.IR);
      img.Exposure = requests.size() == 1 && recorded ? *recorded : r.Exposure;
      if (requests.size() > 1) {
        // The product is an int, so it is limited before it is narrowed: 5000 becomes 20000 and is
        // stored as 16383, the 14-bit full scale.
        for (auto& v : img.Pix) v = uint16_t(std::min(16383, v * 4));
      }
      return img;
    };
  }
};

// Builds an interleaved image from f(x, y, c) and leaves Exposure and IR untouched. With W = 200,
// the sample x = 5, y = 1, c = 2 lands at 3 * 205 + 2 = 617.
Image filled(int W, int H, int bits, const std::function<uint16_t(int, int, int)>& f) {
  Image img;
  img.W = W;
  img.H = H;
  img.Bits = bits;
  img.Pix.resize(3 * size_t(W) * size_t(H));
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      for (int c = 0; c < 3; ++c) img.Pix[3 * (size_t(x) + size_t(W) * y) + c] = f(x, y, c);
  return img;
}

TEST(Bracket, ExposuresOfTheSecondScan) {
  using E = std::array<uint32_t, 3>;
  struct Case {
    const char* name;
    double stops;
    // What the first image reports and what the caller asked for. Bracket prefers the image's
    // value, channel by channel.
    E image, request;
    int scans;
    // Compared only when two scans are expected, so the one-scan cases leave it empty.
    E second;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Each channel is multiplied by 2^stops and then limited: 6 stops act as 4 and give 100000 * 16
  // = 1600000, while 150000 * 16 = 2400000 is cut to 2000000. A second scan needs at least one
  // channel more than 5 % longer; 0.05 stops give about 103526, short of the 105000 required. In
  // the fallback case red comes from the request (200000 * 4), green from the default (120000 * 4)
  // and blue from the image (130000 * 4).
  const std::vector<Case> cases{
      {"stops 0", 0, {100000, 100000, 100000}, {}, 1, {}},
      {"negative stops", -2, {100000, 100000, 100000}, {}, 1, {}},
      {"NaN stops", nan, {100000, 100000, 100000}, {}, 1, {}},
      {"infinite stops", inf, {100000, 100000, 100000}, {}, 1, {}},
      {"6 stops are 4", 6, {100000, 100000, 100000}, {}, 2, {1600000, 1600000, 1600000}},
      {"capped at 2,000,000", 4, {150000, 150000, 150000}, {}, 2, {2000000, 2000000, 2000000}},
      {"already at the limit", 4, {2000000, 2000000, 2000000}, {}, 1, {}},
      {"one channel lengthened", 1, {2000000, 1000000, 2000000}, {}, 2, {2000000, 2000000, 2000000}},
      {"the request's, then the default", 2, {0, 0, 130000}, {200000, 0, 0}, 2, {800000, 480000, 520000}},
      {"tiny base clamped up", 1, {1000, 1000, 1000}, {}, 2, {5000, 5000, 5000}},
      {"5 % is not enough", 0.05, {100000, 100000, 100000}, {}, 1, {}},
  };
  for (const auto& c : cases) {
    FakeScans f;
    f.recorded = c.image;
    Request r;
    r.IR = true;
    r.Exposure = c.request;
    const Image out = Bracket(f.fn(), c.stops, r);
    // Must stop the test on a mismatch, because requests[1] is read further down.
    ASSERT_EQ(int(f.requests.size()), c.scans) << c.name;
    if (c.scans == 1) {
      EXPECT_EQ(out.Bits, 14) << c.name;  // the first image unchanged
      EXPECT_EQ(out.Exposure, c.image) << c.name;
      continue;
    }
    EXPECT_EQ(f.requests[1].Exposure, c.second) << c.name;
    EXPECT_FALSE(f.requests[1].IR) << c.name;
    EXPECT_TRUE(f.requests[0].IR) << c.name;
    EXPECT_EQ(out.Bits, 16) << c.name;
    // The merged image keeps the first scan's exposures, not the lengthened ones.
    EXPECT_EQ(out.Exposure, c.image) << c.name;
    EXPECT_EQ(out.IR.size(), 40u * 30u) << c.name;
  }
}

TEST(Bracket, ProgressAndFailures) {
  FakeScans f;
  Request r;
  std::vector<double> progress;
  r.Progress = [&](double v) { progress.push_back(v); };
  Bracket(f.fn(), 2, r);
  // The fake reports 0.5 and 1 in each scan. Bracket maps the first scan to f / 2 and the second
  // to 0.5 + f / 2, so the caller sees one rising sequence.
  EXPECT_EQ(progress, (std::vector<double>{0.25, 0.5, 0.75, 1}));

  FakeScans first;
  first.failAt = 1;
  // An error in the first scan passes through unchanged; only the second scan's error gets a
  // prefix.
  EXPECT_EQ(testutil::errorText([&] { Bracket(first.fn(), 2, Request{}); }), "lamp failed");
  FakeScans second;
  second.failAt = 2;
  EXPECT_EQ(testutil::errorText([&] { Bracket(second.fn(), 2, Request{}); }), "long exposure: lamp failed");
}

TEST(MergeExposures, FourTimesBrighterAndSaturated) {
  const double scale = 65535.0 / 16383;
  // A smooth picture: registration of the two leaves a few thousandths of a
  // pixel, which must not show.
  Image base = filled(300, 200, 14, [](int x, int y, int c) {
    return uint16_t(std::lround(3000 + 10 * x + 300 * std::sin(x / 13.0 + c) * std::cos(y / 11.0)));
  });
  base.IR.assign(300 * 200, 0);
  for (size_t p = 0; p < base.IR.size(); ++p) base.IR[p] = uint16_t(p % 9000);
  base.Exposure = {100000, 100000, 100000};
  Image lng = base;
  lng.IR.clear();
  lng.Exposure = {400000, 400000, 400000};
  for (auto& v : lng.Pix) v = uint16_t(4 * v);  // at most 0.6 * 4 * 16383 / 4: unsaturated
  Image out = MergeExposures(base, lng);
  EXPECT_EQ(out.Bits, 16);
  EXPECT_EQ(out.Exposure, base.Exposure);
  // Rounding to an integer can take half a count, which leaves the other half for the
  // interpolation at a fractional shift.
  for (size_t k = 0; k < out.Pix.size(); ++k) ASSERT_NEAR(out.Pix[k], base.Pix[k] * scale, 1) << k;
  // Infrared is only rescaled, with no registration or ratio involved, so it must match exactly.
  for (size_t p = 0; p < out.IR.size(); ++p) ASSERT_EQ(out.IR[p], uint16_t(base.IR[p] * scale + 0.5)) << p;
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(exposureRatio(base, lng, c, 0, 0), 4, 0.01);

  // A bright corner saturates the long scan: there the base value is taken.
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 12; ++x)
      for (int c = 0; c < 3; ++c) {
        // 15000 lies above 60 % of full scale (about 9830), so these pixels stay out of the ratio
        // measurement. The long value at full scale gives w = (0.95 - 1) / 0.15, limited to 0.
        base.Pix[3 * (size_t(x) + 300 * y) + c] = 15000;
        lng.Pix[3 * (size_t(x) + 300 * y) + c] = 16383;
      }
  out = MergeExposures(base, lng);
  // Two pixels less than the corner on each side: at its edge, interpolation may mix saturated
  // samples with darker neighbours.
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x)
      for (int c = 0; c < 3; ++c) ASSERT_EQ(out.Pix[3 * (size_t(x) + 300 * y) + c], uint16_t(15000 * scale + 0.5));
}

TEST(MergeExposures, BlendNearSaturationUnmergedChannelAndTinyImages) {
  // Green of the long scan sits at 90 % of full scale: w = (0.95 - 0.9)/0.15.
  // Red is not lengthened (ratio 1); blue's long value is above 95 %.
  Image base = filled(200, 100, 12, [](int x, int, int c) { return uint16_t(c == 0 ? 1000 + x : 1000); });
  base.Exposure = {100000, 100000, 100000};
  Image lng = filled(200, 100, 12, [](int x, int, int c) {
    // Green is 3686 and blue 4000, about 97.7 % of 4095. Both planes are constant, so
    // interpolation gives the same value whatever shift the registration finds.
    return uint16_t(c == 0 ? 1000 + x : c == 1 ? std::lround(0.9 * 4095) : 4000);
  });
  lng.Exposure = {100000, 400000, 400000};
  // Green and blue ratios cannot be measured (the long values are above
  // 80 %), so the recorded ratio 4 is used.
  EXPECT_EQ(exposureRatio(base, lng, 1, 0, 0), 4);
  // Red is identical in both images, so the measured ratio is 1. That is below 1.05, and the merge
  // just rescales the base.
  EXPECT_EQ(exposureRatio(base, lng, 0, 0, 0), 1);
  const Image out = MergeExposures(base, lng);
  const double scale = 65535.0 / 4095;
  const double l = std::lround(0.9 * 4095);
  const double w = (0.95 - l / 4095) / 0.15;
  // With l = 3686, w is about 0.3325 and the long value on the base scale is 921.5. The blend is
  // then about 973.9, before scaling to 16 bits.
  const uint16_t green = uint16_t((w * (l / 4) + (1 - w) * 1000) * scale + 0.5);
  for (int x = 0; x < 200; x += 37) {
    EXPECT_EQ(out.Pix[3 * size_t(x)], uint16_t((1000 + x) * scale + 0.5)) << x;
    EXPECT_EQ(out.Pix[3 * size_t(x) + 1], green) << x;
    EXPECT_EQ(out.Pix[3 * size_t(x) + 2], uint16_t(1000 * scale + 0.5)) << x;
  }
  // Fewer than 100 usable pixels: the recorded ratio, or 1 when unknown.
  Image small = filled(9, 9, 12, [](int, int, int) { return uint16_t(1000); });
  Image smallLong = filled(9, 9, 12, [](int, int, int) { return uint16_t(3000); });
  EXPECT_EQ(exposureRatio(small, smallLong, 0, 0, 0), 1);
  small.Exposure = {100000, 100000, 100000};
  smallLong.Exposure = {200000, 200000, 200000};
  EXPECT_EQ(exposureRatio(small, smallLong, 2, 0, 0), 2);

  EXPECT_EQ(testutil::errorText([&] { MergeExposures(base, small); }), "merge exposures: 200x100 and 9x9");
}

TEST(MergeExposures, AgreesWithNumpyTranscription) {
  if (testutil::run("/usr/bin/python3 -c 'import numpy' 2>/dev/null") != 0) GTEST_SKIP() << "numpy not installed";
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> noise(-60, 60);
  Image base = Textured(180, 140, 12, 31, true);
  base.Exposure = {120000, 120000, 100000};
  Image lng = Textured(180, 140, 12, 31);
  lng.Exposure = {480000, 480000, 400000};
  // Computed as int, so negative noise cannot wrap: 10 becomes 35 - 60 = -25 and is stored as 0.
  // The pixels are about 3.5 times brighter while the recorded exposures say 4, so using the wrong
  // source for the ratio would show.
  for (auto& v : lng.Pix) v = uint16_t(std::clamp(int(v) * 7 / 2 + noise(rng), 0, 4095));
  testutil::TempDir dir;
  testutil::writeFile(dir / "base.ppm", testing::PPM(base));
  testutil::writeFile(dir / "long.ppm", testing::PPM(lng));
  std::string ir;
  for (uint16_t v : base.IR) ir += std::to_string(v) + "\n";
  testutil::writeFile(dir / "ir.txt", ir);
  // Takes the two images, the infrared list and two output paths, in that order. The merged
  // samples are written row by row with the colours interleaved, the order of Image::Pix.
  testutil::writeFile(dir / "merge.py", R"(
import sys, numpy as np
def ppm(p):
    b = open(p, 'rb').read()
    parts = b.split(maxsplit=4)
    w, h = int(parts[1]), int(parts[2])
    return np.frombuffer(parts[4][:w*h*6], dtype='>u2').astype(np.float64).reshape(h, w, 3)
base, lng = ppm(sys.argv[1]), ppm(sys.argv[2])
ir = np.loadtxt(sys.argv[3])
H, W, _ = base.shape
def profile(img, across):
    g = np.log(img[:, :, 1] + 1)
    s = g.sum(axis=0) if across else g.sum(axis=1)
    out = np.zeros(len(s))
    out[1:-1] = s[2:] - s[:-2]
    return out
def pshift(a, b, r):
    n = min(len(a), len(b))
    if n < 4 * r or r < 1: return 0.0
    sc = []
    for s in range(-r, r + 1):
        j = np.arange(r + 1, n - r - 1)
        aa, bb, ab = (a[j]**2).sum(), (b[j + s]**2).sum(), (a[j] * b[j + s]).sum()
        sc.append(ab / np.sqrt(aa * bb) if aa > 0 and bb > 0 else 0.0)
    k = int(np.argmax(sc))
    v = float(k - r)
    if 0 < k < 2 * r:
        c, p, d = sc[k - 1], sc[k], sc[k + 1]
        e = c - 2 * p + d
        if e < 0: v += 0.5 * (c - d) / e
    return v
dx = pshift(profile(base, True), profile(lng, True), 8)
dy = pshift(profile(base, False), profile(lng, False), 8)
def sample(img, c, x, y):
    X, Y = x + dx, y + dy
    fx, fy = np.floor(X), np.floor(Y)
    tx, ty = X - fx, Y - fy
    x0 = np.clip(fx, 0, W - 1).astype(int); x1 = np.clip(fx + 1, 0, W - 1).astype(int)
    y0 = np.clip(fy, 0, H - 1).astype(int); y1 = np.clip(fy + 1, 0, H - 1).astype(int)
    p = img[:, :, c]
    return (1 - ty) * ((1 - tx) * p[y0, x0] + tx * p[y0, x1]) + ty * ((1 - tx) * p[y1, x0] + tx * p[y1, x1])
Mb = Ml = 4095.0
scale = 65535 / Mb
out = np.zeros((H, W, 3))
ys, xs = np.mgrid[0:H, 0:W].astype(np.float64)
exps = [(120000, 480000), (120000, 480000), (100000, 400000)]
for c in range(3):
    step = max(1, (W * H) // 200000)
    vals = []
    for p in range(0, W * H, step):
        x, y = p % W, p // W
        b = base[y, x, c]
        if 0.04 * Mb <= b <= 0.6 * Mb:
            l = sample(lng, c, np.float64(x), np.float64(y))
            if l <= 0.8 * Ml: vals.append((l / Ml) / (b / Mb))
    r = max(1.0, sorted(vals)[len(vals) // 2]) if len(vals) >= 100 else exps[c][1] / exps[c][0]
    b = base[:, :, c]
    if r < 1.05:
        out[:, :, c] = np.minimum(b * scale + 0.5, 65535)
        continue
    l = sample(lng, c, xs, ys)
    e = l * Mb / Ml / r
    w = np.clip((0.95 - l / Ml) / 0.15, 0, 1)
    out[:, :, c] = np.clip((w * e + (1 - w) * b) * scale + 0.5, 0, 65535)
np.savetxt(sys.argv[4], np.floor(out).reshape(-1), fmt='%d')
np.savetxt(sys.argv[5], np.floor(np.minimum(ir * scale + 0.5, 65535)), fmt='%d')
)");
  ASSERT_EQ(
      testutil::run("/usr/bin/python3 " + (dir / "merge.py") + " " + (dir / "base.ppm") + " " + (dir / "long.ppm") +
                    " " + (dir / "ir.txt") + " " + (dir / "out.txt") + " " + (dir / "outir.txt")),
      0);
  const Image out = MergeExposures(base, lng);
  std::istringstream want(testutil::readFile(dir / "out.txt"));
  for (size_t k = 0; k < out.Pix.size(); ++k) {
    // Stays -1 once the file has run out, so a missing number shows up as a mismatch for samples
    // above 0.
    int v = -1;
    want >> v;
    // Both sides truncate, so a tiny floating-point difference near a whole number can move the
    // result by one.
    ASSERT_NEAR(out.Pix[k], v, 1) << k;
  }
  std::istringstream wantIR(testutil::readFile(dir / "outir.txt"));
  for (size_t p = 0; p < out.IR.size(); ++p) {
    int v = -1;
    wantIR >> v;
    ASSERT_NEAR(out.IR[p], v, 1) << p;
  }
}

// ---- A bracketed scan of the simulated LS-40 ----

TEST(Bracket, TwoStopsOnTheSimulator) {
  auto sim = NewSim(2);
  std::unique_ptr<Device> dev = NewSimulatedScanner(sim);
  Scanner s = Scanner::Open(dev);
  std::vector<Image> scans;
  std::map<uint8_t, int> before;
  const ScanFunc scan = [&](const Request& r) {
    // Taken at the start of every scan, so after Bracket it holds the counts just before the
    // second one, and the difference below covers that scan alone.
    before = sim->Commands();
    scans.push_back(s.Scan(bg, r));
    return scans.back();
  };
  Request r;
  r.DPI = 2900;
  r.Window = {400, 2600, 600, 500};  // the film base beside the first frame and a part of it
  r.IR = true;
  const Image out = Bracket(scan, 2, r);
  ASSERT_EQ(scans.size(), 2u);
  EXPECT_EQ(sim->Commands()[opSetWindow] - before[opSetWindow], 3);  // no infrared window
  // Two stops multiply by 4, here from 120000, 120000 and 100000.
  EXPECT_EQ(scans[1].Exposure, (std::array<uint32_t, 3>{480000, 480000, 400000}));
  EXPECT_TRUE(scans[1].IR.empty());
  EXPECT_EQ(out.Bits, 16);
  ASSERT_EQ(out.IR.size(), scans[0].IR.size());
  const double Mb = std::ldexp(1.0, scans[0].Bits) - 1, Ml = std::ldexp(1.0, scans[1].Bits) - 1;
  const double scale = 65535 / Mb;
  EXPECT_EQ(out.IR[100], uint16_t(scans[0].IR[100] * scale + 0.5));
  int saturated = 0;
  for (int c = 0; c < 3; ++c) {
    const double ratio = exposureRatio(scans[0], scans[1], c, 0, 0);
    EXPECT_NEAR(ratio, 4, 0.08) << c;
    for (size_t p = 0; p < size_t(out.W) * size_t(out.H); ++p) {
      // Slightly above the 95 % at which the long scan's weight reaches 0, leaving room for small
      // interpolation differences.
      if (scans[1].Pix[3 * p + c] >= 0.96 * Ml) {
        ++saturated;
        ASSERT_NEAR(out.Pix[3 * p + c], scans[0].Pix[3 * p + c] * scale, 1) << p;
      }
    }
  }
  // Counts samples, not pixels. Without it the comparison above could pass by never being reached.
  EXPECT_GT(saturated, 1000) << "the film base saturates the long scan";
}

}  // namespace
}  // namespace pelorin::coolscan
