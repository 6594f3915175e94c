// The resident picture's mask kernels on a real OpenCL device (pocl here),
// each against the processors' arithmetic it repeats: the area-average
// shrink of RGB::Resize, the bilinear resizePlane joined by maximum, the
// thresholds, the spot disc and the square dilation of dilate. Without a
// device the tests skip.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "imgproc/compute.h"
#include "imgproc/dustmask.h"
#include "imgproc/dustnet.h"
#include "imgproc/gpuimage.h"
#include "imgproc/testutil.h"
#include "nn/testing/oracle.h"

namespace pelorin::imgproc {
namespace {

// Builds a new set of image kernels for each test on the device that Device() hands out. When
// SetUp skips or fails, gtest does not run the test body, so the tests use d_ and k_ without
// checking them. The helpers take no lock themselves; each test holds a DeviceLock before it calls
// them.
class ImageKernelsPocl : public ::testing::Test {
 protected:
  void SetUp() override {
    d_ = Device();
    if (d_ == nullptr) GTEST_SKIP() << "no OpenCL device";
    k_ = detail::buildImageKernels(*d_);
    ASSERT_NE(k_, nullptr);
  }
  const cl::Kernel& k(const std::string& name) const { return k_->at(name); }

  std::unique_ptr<cl::Buffer> floats(const std::vector<float>& v) { return d_->NewBufferFrom(v); }
  std::vector<float> read(const cl::Buffer& b, size_t n) {
    std::vector<float> out(n);
    b.Read(*d_, out);
    return out;
  }
  // A byte mask packed four to a word.
  std::unique_ptr<cl::Buffer> mask(const std::vector<uint8_t>& bytes) {
    // The floats only carry bytes here. Starting from zero keeps the padding defined: 9 mask bytes
    // take 3 words, and the last 3 bytes stay 0.
    std::vector<float> words((bytes.size() + 3) / 4, 0.0f);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    return d_->NewBufferFrom(words);
  }
  std::vector<uint8_t> bytes(const cl::Buffer& b, size_t n) {
    std::vector<float> words((n + 3) / 4);
    b.Read(*d_, words);
    std::vector<uint8_t> out(n);
    std::memcpy(out.data(), words.data(), n);
    return out;
  }

  cl::Device* d_ = nullptr;
  std::unique_ptr<detail::ImageKernels> k_;
};

TEST_F(ImageKernelsPocl, ShrinkIsResizesAreaAverage) {
  const RGBPtr pic = testutil::Random(23, 17, 3);
  DeviceLock lock(*d_);
  // Besides fractional ratios on both axes, the sizes keep one axis at full length (23 x 4, 11 x
  // 17) and average the whole plane into one pixel (1 x 1).
  for (const auto& [w, h] : {std::pair{7, 5}, std::pair{23, 4}, std::pair{1, 1}, std::pair{11, 17}, std::pair{6, 16}}) {
    const RGBPtr want = pic->Resize(w, h);
    for (int c = 0; c < 3; ++c) {
      std::vector<float> plane(23 * 17);
      // The kernel works on a single plane while Pix interleaves three channels, so both the input
      // and the reference are split by channel.
      for (size_t i = 0; i < plane.size(); ++i) plane[i] = pic->Pix[3 * i + size_t(c)];
      auto src = floats(plane);
      auto dst = d_->NewBuffer(int64_t(w) * h);
      k("shrink").Run(*d_, {w, h}, {*src, *dst, 23, 17, w, h});
      std::vector<float> ref(size_t(w) * size_t(h));
      for (size_t i = 0; i < ref.size(); ++i) ref[i] = want->Pix[3 * i + size_t(c)];
      nn::testing::expectClose(read(*dst, ref.size()), ref, 1e-5,
                               "shrink " + std::to_string(w) + "x" + std::to_string(h));
    }
  }
}

TEST_F(ImageKernelsPocl, UpmaxIsResizePlaneByMaximum) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-3, 3);
  std::vector<float> small(5 * 3), big(13 * 8);
  for (float& v : small) v = u(rng);
  for (float& v : big) v = u(rng);
  Plane want = resizePlane(Plane(small.begin(), small.end()), 5, 3, 13, 8);
  // The kernel joins into dst, which goes in holding big, so the reference needs the same maximum.
  for (size_t i = 0; i < want.size(); ++i) want[i] = std::max(want[i], big[i]);
  DeviceLock lock(*d_);
  auto src = floats(small);
  auto dst = floats(big);
  k("upmax").Run(*d_, {13, 8}, {*src, *dst, 5, 3, 13, 8});
  nn::testing::expectClose(read(*dst, want.size()), std::vector<float>(want.begin(), want.end()), 1e-6, "upmax");
}

TEST_F(ImageKernelsPocl, ThresholdsFillAndCoreMax) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> logits = {-1e30f, -2, -1, -0.5f, 0.5f, 0.6f, 3, nan, 1e30f};
  const size_t n = logits.size();
  DeviceLock lock(*d_);
  auto L = floats(logits);
  // 9 is a value neither threshold kernel should write, so a byte left untouched shows up in the
  // comparison.
  auto K = mask(std::vector<uint8_t>(n, 9));
  // Both limits are inclusive: 0.5 gives 2 and -1 gives 1, while -2 and NaN give 0.
  k("threshold2").Run(*d_, {int64_t(n)}, {*L, *K, 0.5f, -1.0f, int64_t(n)});
  EXPECT_EQ(bytes(*K, n), (std::vector<uint8_t>{0, 0, 1, 1, 2, 2, 2, 0, 2}));
  // K still holds the 1s and 2s of the step before, so bytes below the limit must be cleared, not
  // just skipped.
  k("threshold").Run(*d_, {int64_t(n)}, {*L, *K, 1e30f, int64_t(n)});
  EXPECT_EQ(bytes(*K, n), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 1}));

  k("fill").Run(*d_, {int64_t(n)}, {*L, -1e30f, int64_t(n)});
  EXPECT_EQ(read(*L, n), std::vector<float>(n, -1e30f));

  // A 4 x 4 tile with a margin of 1: its 2 x 2 core into a 3 x 3 plane at
  // (1, 1), by maximum.
  std::vector<float> tile(16);
  for (size_t i = 0; i < 16; ++i) tile[i] = float(i);
  auto T = floats(tile);
  auto P = floats({0, 0, 0, 0, 99, 0, 0, 0, 0});
  // The core is 5, 6, 9, 10. The 99 already in the plane beats the 5, and the other three replace
  // zeros; the tile's margin values must not appear.
  k("coremax").Run(*d_, {2, 2}, {*T, *P, 1, 1, 1, 4, 2, 2, 3});
  EXPECT_EQ(read(*P, 9), (std::vector<float>{0, 0, 0, 0, 99, 6, 0, 9, 10}));
}

// The disc holds the whole pixel positions within r of the centre, and
// only inside the box it is given.
TEST_F(ImageKernelsPocl, SpotPaintsTheDiscInItsBox) {
  const int W = 20, H = 10;
  const float cx = 4.6f, cy = 3.2f, r = 2.5f;
  const int x0 = 2, y0 = 0, x1 = 7, y1 = 5;  // trunc(c -+ r), clamped
  std::vector<uint8_t> want(W * H, 0);
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      // r * r is 6.25. In row 3, x = 7 has a squared distance of about 5.8 and is painted; x = 2
      // has about 6.8 and stays clear although the box includes it.
      if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) want[size_t(y * W + x)] = 1;
    }
  }
  DeviceLock lock(*d_);
  auto K = mask(std::vector<uint8_t>(W * H, 0));
  k("spot").Run(*d_, {x1 - x0 + 1, y1 - y0 + 1}, {*K, cx, cy, r, x0, y0, x1 - x0 + 1, y1 - y0 + 1, W});
  EXPECT_EQ(bytes(*K, W * H), want);
}

TEST_F(ImageKernelsPocl, RowsThenColumnsAreDilate) {
  const int W = 31, H = 19;
  std::mt19937 rng(8);
  std::vector<uint8_t> m(W * H);
  for (auto& b : m) b = rng() % 23 == 0 ? uint8_t(1 + rng() % 2) : 0;
  DeviceLock lock(*d_);
  // 40 exceeds both sides of the picture, and with the largest int32 a plain x + r would overflow.
  for (const int r : {1, 2, 5, 40, std::numeric_limits<int32_t>::max()}) {
    auto K = mask(m);
    // The row pass must write zeros too, or the column pass would spread the 7s left in T.
    auto T = mask(std::vector<uint8_t>(W * H, 7));
    // The order of buffers matters: rows go from K to T, then columns from T back to K. A set
    // pixel first becomes a run of up to 2r + 1 pixels, and the second pass stretches that run
    // into a square.
    k("dilrow").Run(*d_, {H}, {*K, *T, W, H, r});
    k("dilcol").Run(*d_, {W}, {*T, *K, W, H, r});
    EXPECT_EQ(bytes(*K, W * H), dilate(m, W, H, r)) << r;
  }
}

}  // namespace
}  // namespace pelorin::imgproc
