// Registration, resampling and averaging of scan passes, checked against
// shifts that ImageMagick made, and multi-pass scans of the simulated LS-40.
#include <gtest/gtest.h>

#include <random>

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

Image flat(int W, int H, int bits, uint16_t v) {
  Image img;
  img.W = W;
  img.H = H;
  img.Bits = bits;
  img.Pix.assign(3 * size_t(W) * size_t(H), v);
  return img;
}

TEST(Profile, LogGreenCentralDifference) {
  // Columns of green 0, e - 1 and e^2 - 1: ln(G + 1) sums to 0, 2 and 4 over
  // two rows.
  Image img = flat(3, 2, 16, 0);
  const double e = std::exp(1.0);
  for (int y = 0; y < 2; ++y) {
    img.Pix[3 * (1 + 3 * y) + 1] = uint16_t(std::lround(e - 1));
    img.Pix[3 * (2 + 3 * y) + 1] = uint16_t(std::lround(e * e - 1));
    img.Pix[3 * (2 + 3 * y) + 0] = 60000;  // red is not looked at
  }
  const auto across = profile(img, true);
  ASSERT_EQ(across.size(), 3u);
  EXPECT_EQ(across[0], 0);
  EXPECT_EQ(across[2], 0);
  EXPECT_NEAR(across[1], 2 * (std::log(std::lround(e * e)) - 0), 1e-12);
  const auto along = profile(img, false);
  ASSERT_EQ(along.size(), 2u);
  EXPECT_EQ(along[0], 0);
  EXPECT_EQ(along[1], 0);
  EXPECT_TRUE(profile(Image{}, true).empty());
}

TEST(ProfileShift, EdgeCases) {
  std::mt19937 rng(7);
  std::normal_distribution<double> n(0, 1);
  std::vector<double> a(40);
  for (auto& v : a) v = n(rng);
  // b[j] = a[j - 3]: b sampled 3 further along shows a.
  std::vector<double> b(40, 0.0);
  for (size_t j = 3; j < 40; ++j) b[j] = a[j - 3];
  const std::vector<double> zeros(40, 0.0);
  const std::vector<double> ramp(40, 2.5);  // the profile of a steady gradient
  struct Case {
    const char* name;
    std::vector<double> a, b;
    int r;
    double want, tol;
  };
  const std::vector<Case> cases{
      {"identical", a, a, 8, 0, 0.01},
      {"shifted by 3", a, b, 8, 3, 0.05},
      {"range 0", a, b, 0, 0, 0},
      {"negative range", a, b, -2, 0, 0},
      {"too short for the range (40 < 44)", a, b, 11, 0, 0},
      {"flat", zeros, zeros, 8, 0, 0},
      {"other flat", a, zeros, 8, 0, 0},
      {"steady gradient", ramp, ramp, 8, 0, 0},
      {"other shorter", a, std::vector<double>(b.begin(), b.begin() + 33), 8, 3, 0.05},
      {"other too short", a, std::vector<double>(b.begin(), b.begin() + 31), 8, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(profileShift(c.a, c.b, c.r), c.want, c.tol) << c.name;
  }
}

TEST(ProfileShift, TiesGoToTheMostNegativeCandidate) {
  // A period-2 profile correlates equally at -2, 0 and 2 within range 2 (and
  // anti-correlates at odd shifts); -2 wins and sits at the search edge, so
  // no parabola is fitted.
  std::vector<double> a(16);
  for (size_t i = 0; i < a.size(); ++i) a[i] = i % 2 ? 1 : -1;
  EXPECT_EQ(profileShift(a, a, 2), -2);
}

TEST(SampleShift, BilinearWithRepeatedEdges) {
  // A 2 x 2 plane of one channel: p00 = 10, p10 (next column) = 20,
  // p01 (next row) = 30, p11 = 50.
  const std::vector<uint16_t> s{10, 20, 30, 50};
  struct Case {
    double x, y, dx, dy, want;
  };
  const std::vector<Case> cases{
      {0, 0, 0, 0, 10},     {0, 0, 0.25, 0, 12.5}, {0, 0, 0, 0.25, 15}, {0, 0, 0.5, 0.5, 27.5}, {1, 0, 5, 0, 20},
      {1, 1, 0.5, 0.5, 50}, {0, 0, -3, -3, 10},    {0, 1, 0.5, 7, 40},  {0.5, 0, 0, 0, 15},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(sampleShift(s, 2, 2, 1, 0, c.x, c.y, c.dx, c.dy), c.want)
        << c.x << "," << c.y << " + " << c.dx << "," << c.dy;
  }
  // Channel 1 of an interleaved plane of stride 2.
  const std::vector<uint16_t> two{1, 100, 2, 200};
  EXPECT_DOUBLE_EQ(sampleShift(two, 2, 1, 2, 1, 0, 0, 0.5, 0), 150);
}

TEST(Register, IdenticalAndNarrowImages) {
  const Image ref = Textured(120, 90, 14, 1);
  const Shift s = Register(ref, ref, 8);
  EXPECT_LT(std::abs(s.DX), 0.01);
  EXPECT_LT(std::abs(s.DY), 0.01);
  // 31 columns are fewer than 4 * 8: no search across.
  const Image narrow = Textured(31, 90, 14, 2);
  Image moved = narrow;
  for (int y = 0; y < 90; ++y)
    for (int x = 0; x < 31; ++x)
      for (int c = 0; c < 3; ++c) moved.Pix[3 * (x + 31 * y) + c] = narrow.Pix[3 * (std::max(0, x - 2) + 31 * y) + c];
  EXPECT_EQ(Register(narrow, moved, 8).DX, 0);
  // A blank frame holds nothing to register.
  const Image blank = flat(100, 80, 14, 3000);
  EXPECT_EQ(Register(blank, blank, 8), Shift{});
}

TEST(Register, ShiftsMadeByImageMagick) {
  if (!testutil::haveTool("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick not installed";
  testutil::TempDir dir;
  const Image ref = Textured(240, 160, 14, 3);
  struct Case {
    const char* srt;     // translation of the picture's content
    double dx, dy, tol;  // tol for a fractional shift; whole ones within 0.05
  };
  const std::vector<Case> cases{
      {"2.5,0", 2.5, 0, 0.2},
      {"3,0", 3, 0, 0.05},
      {"0,-4", 0, -4, 0.05},
      {"-1.5,2", -1.5, 2, 0.2},
  };
  for (const auto& c : cases) {
    const Image moved =
        testing::Converted(ref, std::string("-virtual-pixel edge -distort SRT '0,0 1 0 ") + c.srt + "'", dir.path());
    const Shift s = Register(ref, moved, 8);
    // A half-pixel shift lies strictly between its two whole neighbours.
    EXPECT_GT(s.DX, std::floor(c.dx) - (c.dx == std::floor(c.dx) ? 0.05 : 0)) << c.srt;
    EXPECT_LT(s.DX, std::floor(c.dx) + 1 + (c.dx == std::floor(c.dx) ? 0.05 : 0)) << c.srt;
    EXPECT_NEAR(s.DX, c.dx, c.dx == std::round(c.dx) ? 0.05 : c.tol) << c.srt;
    EXPECT_NEAR(s.DY, c.dy, c.dy == std::round(c.dy) ? 0.05 : c.tol) << c.srt;
  }
}

TEST(AverageShifted, RoundingCapAndSizes) {
  Image a = flat(4, 3, 14, 100), b = flat(4, 3, 14, 101);
  EXPECT_EQ(AverageShifted({a, b}, {{}, {}}).Pix, std::vector<uint16_t>(36, 101));  // 100.5 rounds up
  EXPECT_EQ(AverageShifted({a, a}, {{}, {}}).Pix, a.Pix);
  // Samples beyond the bits are capped.
  Image hi = flat(4, 3, 14, 16384);
  EXPECT_EQ(AverageShifted({hi, hi}, {{}, {}}).Pix, std::vector<uint16_t>(36, 16383));
  // An image of another size is left out, and so is its share of the divisor.
  Image other = flat(5, 3, 14, 9000);
  EXPECT_EQ(AverageShifted({a, other, b}, {{}, {}, {}}).Pix, std::vector<uint16_t>(36, 101));
  // A missing shift counts as zero.
  EXPECT_EQ(AverageShifted({a, b}, {}).Pix, std::vector<uint16_t>(36, 101));
  EXPECT_EQ(AverageShifted({}, {}).W, 0);
}

TEST(AverageShifted, ResamplesEveryPlaneAndKeepsTheRecord) {
  Image a = Textured(20, 10, 12, 4, true);
  a.Focus = 321;
  a.DPI = 1450;
  Image b = a;
  b.Exposure = {1, 2, 3};
  const Shift s{0.5, -0.25};
  const Image avg = AverageShifted({a, b}, {{}, s});
  EXPECT_EQ(avg.Focus, 321);
  EXPECT_EQ(avg.DPI, 1450);
  EXPECT_EQ(avg.Exposure, a.Exposure);
  ASSERT_EQ(avg.IR.size(), a.IR.size());
  for (int y = 0; y < 10; ++y) {
    for (int x = 0; x < 20; ++x) {
      const size_t p = size_t(x + 20 * y);
      for (int c = 0; c < 3; ++c) {
        const double want = (a.Pix[3 * p + c] + sampleShift(b.Pix, 20, 10, 3, c, x, y, s.DX, s.DY)) / 2 + 0.5;
        EXPECT_EQ(avg.Pix[3 * p + c], uint16_t(want)) << x << "," << y << "," << c;
      }
      const double wantIR = (a.IR[p] + sampleShift(b.IR, 20, 10, 1, 0, x, y, s.DX, s.DY)) / 2 + 0.5;
      EXPECT_EQ(avg.IR[p], uint16_t(wantIR)) << x << "," << y;
    }
  }
}

TEST(Average, RegistersAgainstTheFirst) {
  const Image a = Textured(300, 200, 14, 5);
  const auto [img, shifts] = Average({a, a, a});
  ASSERT_EQ(shifts.size(), 3u);
  EXPECT_EQ(shifts[0], Shift{});
  for (const auto& s : shifts) {
    EXPECT_LT(std::abs(s.DX), 0.01);
    EXPECT_LT(std::abs(s.DY), 0.01);
  }
  for (size_t k = 0; k < a.Pix.size(); ++k) ASSERT_NEAR(img.Pix[k], a.Pix[k], 1) << k;
}

// Random sizes, shifts and ranges never read outside an image (run under
// the address sanitizer to see it).
TEST(Combine, RandomSizesStayInBounds) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> size(1, 40), range(0, 12);
  std::uniform_real_distribution<double> shift(-20, 20);
  for (int i = 0; i < 200; ++i) {
    const bool ir = i % 2;
    const Image a = Textured(size(rng), size(rng), 12, uint32_t(i), ir);
    const Image b = Textured(size(rng), size(rng), 12, uint32_t(i + 1000), ir);
    const int r = range(rng);
    const Shift s = Register(a, b, r);
    EXPECT_TRUE(std::isfinite(s.DX) && std::isfinite(s.DY));
    EXPECT_LE(std::abs(s.DX), r + 1);
    const Image avg = AverageShifted({a, b, a}, {{}, {shift(rng), shift(rng)}, {shift(rng), shift(rng)}});
    EXPECT_EQ(avg.Pix.size(), a.Pix.size());
    for (int k = 0; k < 4; ++k) {
      const double v = sampleShift(a.Pix, a.W, a.H, 3, k % 3, size(rng), size(rng), shift(rng), shift(rng));
      EXPECT_TRUE(v >= 0 && v <= 4095);
    }
    const double o = lineOffset(a, b);
    EXPECT_TRUE(o >= -1 && o <= 1);
    if (a.W == b.W && a.H == b.H) {
      EXPECT_EQ(InterleaveAt(a, b, -shift(rng) / 20).W, 2 * a.W);
      EXPECT_EQ(MergeExposures(a, b).Bits, 16);
    } else {
      EXPECT_ANY_THROW(InterleaveAt(a, b, -0.5));
      EXPECT_ANY_THROW(MergeExposures(a, b));
    }
  }
}

// ---- Multi-pass scans of the simulated LS-40 ----

// A device that passes commands to another until the failAt-th SCAN, which
// fails as a transport failure.
class FailingScan : public Device {
 public:
  FailingScan(std::unique_ptr<Device> inner, int failAt) : inner_(std::move(inner)), failAt_(failAt) {}
  void Close() override { inner_->Close(); }
  ExecResult Exec(std::span<const uint8_t> cdb, std::span<const uint8_t> out, std::span<uint8_t> in) override {
    if (!cdb.empty() && cdb[0] == opScan && ++scans_ == failAt_) {
      ExecResult r;
      r.err = base::Error("cable pulled");
      return r;
    }
    return inner_->Exec(cdb, out, in);
  }
  std::string Transport() const override { return inner_->Transport(); }

 private:
  std::unique_ptr<Device> inner_;
  int failAt_;
  int scans_ = 0;
};

struct SimScanner {
  explicit SimScanner(int failAt = 0) : sim(NewSim(2)) {
    std::unique_ptr<Device> dev = NewSimulatedScanner(sim);
    if (failAt > 0) dev = std::make_unique<FailingScan>(std::move(dev), failAt);
    s = Scanner::Open(dev);
  }
  std::shared_ptr<Sim> sim;
  Scanner s;
};

Request smallWindow() {
  Request r;
  r.DPI = 2900;
  r.Window = {800, 3000, 300, 200};
  return r;
}

TEST(ScanPasses, ThreePassesOfTheSimulator) {
  SimScanner f;
  const Image single = f.s.Scan(bg, smallWindow());
  Request r = smallWindow();
  std::vector<double> progress;
  r.Progress = [&](double v) { progress.push_back(v); };
  const auto before = f.sim->Commands()[opScan];
  const auto [img, shifts] = f.s.ScanPasses(bg, 3, r);
  EXPECT_EQ(f.sim->Commands()[opScan] - before, 3);
  ASSERT_EQ(shifts.size(), 3u);
  for (const auto& s : shifts) {
    EXPECT_LT(std::abs(s.DX), 0.01);
    EXPECT_LT(std::abs(s.DY), 0.01);
  }
  ASSERT_EQ(img.Pix.size(), single.Pix.size());
  EXPECT_EQ(img.Bits, single.Bits);
  for (size_t k = 0; k < img.Pix.size(); ++k) ASSERT_NEAR(img.Pix[k], single.Pix[k], 1) << k;
  // Progress runs through the passes: (i + f) / 3, ending at 1.
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_NEAR(progress.back(), 1, 1e-12);
  EXPECT_TRUE(std::any_of(progress.begin(), progress.end(), [](double v) { return v > 0.34 && v < 0.66; }));
}

TEST(ScanPasses, ProgressOfTheSecondPassAtHalfWay) {
  SimScanner f;
  Request r = smallWindow();
  r.Window[3] = 66;  // line 33 of 66 is reported: the pass reports 0.5
  std::vector<double> progress;
  r.Progress = [&](double v) { progress.push_back(v); };
  f.s.Scan(bg, r);
  // The fractions one pass reports, mapped as the second of three.
  std::vector<double> want;
  for (double v : progress) want.push_back((1 + v) / 3);
  progress.clear();
  f.s.ScanPasses(bg, 3, r);
  ASSERT_EQ(progress.size(), 3 * want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_DOUBLE_EQ(progress[want.size() + i], want[i]);
  EXPECT_NE(std::find(want.begin(), want.end(), 0.5), want.end()) << "a pass reports its half-way point";
}

TEST(ScanPasses, OnePassIsOneScan) {
  SimScanner f;
  for (int n : {1, 0, -3}) {
    const auto before = f.sim->Commands()[opScan];
    const auto [img, shifts] = f.s.ScanPasses(bg, n, smallWindow());
    EXPECT_EQ(f.sim->Commands()[opScan] - before, 1);
    EXPECT_TRUE(shifts.empty());
    EXPECT_EQ(img.W, 300);
  }
}

TEST(ScanPasses, FailedPassEndsEverything) {
  SimScanner f(2);
  const std::string text = testutil::errorText([&] { f.s.ScanPasses(bg, 4, smallWindow()); });
  EXPECT_EQ(text.rfind("pass 2 of 4: ", 0), 0u) << text;
  EXPECT_NE(text.find("cable pulled"), std::string::npos) << text;
}

}  // namespace
}  // namespace pelorin::coolscan
