// The GPU-resident picture on the in-memory bridge: its refusals, the
// kernel table, buffer bookkeeping with a failure injected at every step,
// and the mask size rule. Contents are checked on pocl
// (pocl/gpuimage_pocl_test.cpp).
#include "imgproc/gpuimage.h"

#include <gtest/gtest.h>

#include <cmath>

#include "cl/testing/failing_bridge.h"
#include "cl/testing/fake_bridge.h"
#include "imgproc/compute.h"
#include "imgproc/gpuplanes.h"
#include "imgproc/testutil.h"
#include "nn/testing/nets.h"

namespace pelorin::imgproc {
namespace {

using cl::testing::FailingBridge;
using cl::testing::FakeBridge;

// A fake device behind a bridge that can fail any step, with the image
// program built on it.
struct FakeGPU : cl::testing::FailingFakeDevice {
  explicit FakeGPU(uint64_t maxAlloc = uint64_t(1) << 30)
      : FailingFakeDevice(maxAlloc), kernels(detail::buildImageKernels(*dev)) {}
  std::unique_ptr<detail::ImageKernels> kernels;
};

std::string errorOf(const std::function<void()>& fn) { return pelorin::testutil::errorText(fn); }

TEST(GPUImage, KernelTableInOrder) {
  FakeGPU g;
  ASSERT_NE(g.kernels, nullptr);
  EXPECT_EQ(g.kernels->size(), 17u);
  EXPECT_EQ(detail::imageKernelNames().size(), 17u);
  EXPECT_EQ(g.fail->pipelines, 17);
  nn::testing::LogCapture log;
  for (const int at : {1, 5, 17}) {
    g.fail->Reset();
    g.fail->failPipelineAt = at;
    EXPECT_EQ(detail::buildImageKernels(*g.dev), nullptr) << at;
    EXPECT_EQ(g.fail->pipelines, at) << "stops at the first failure";
    const std::string want =
        "gpu image: kernel " + detail::imageKernelNames()[size_t(at - 1)] + ": metal: no such kernel: failed";
    EXPECT_EQ(log.Count(want), 1) << log.Text();
  }

  auto broken = std::make_shared<FakeBridge>();
  broken->failBuild = true;
  broken->buildErr = "metal: compile: broken";
  const auto dev = cl::OpenBridge(broken, {"fake", uint64_t(1) << 30, uint64_t(1) << 28});
  BuildOnce<detail::ImageKernels> once;
  EXPECT_EQ(once.Get(*dev, detail::buildImageKernels), nullptr);
  EXPECT_EQ(once.Get(*dev, detail::buildImageKernels), nullptr);
  EXPECT_EQ(broken->builds, 1);
  EXPECT_EQ(log.Count("gpu image: not used (metal: compile: broken)"), 1) << log.Text();
}

// Empty and malformed pictures, and planes beyond the largest buffer, are
// refused before anything is allocated (and before any division by the
// width).
TEST(GPUImage, RefusesBeforeAllocating) {
  FakeGPU g(uint64_t(4) * 100 * 50 - 1);
  RGB zeroWide;
  zeroWide.H = 4;
  RGB zeroHigh;
  zeroHigh.W = 4;
  RGB negative;
  negative.W = -2;
  negative.H = -3;
  negative.Pix.assign(18, 0.5f);
  RGB shortPix;
  shortPix.W = 4;
  shortPix.H = 4;
  shortPix.Pix.assign(3 * 16 - 1, 0.5f);
  const RGBPtr tooBig = testutil::Random(100, 50, 1);
  for (const RGB* p : {&zeroWide, &zeroHigh, &negative, &shortPix, tooBig.get()}) {
    g.fail->Reset();
    EXPECT_EQ(GPUImage::upload(*p, *g.dev, *g.kernels), nullptr) << p->W << "x" << p->H;
    EXPECT_EQ(g.fail->buffers, 0);
    EXPECT_EQ(g.fail->dispatches, 0);
  }
  EXPECT_NE(GPUImage::upload(*testutil::Random(100, 49, 1), *g.dev, *g.kernels), nullptr);
}

// A failed allocation, staging write or dispatch at any step answers
// nullptr and leaves nothing charged.
TEST(GPUImage, InjectedUploadFailuresLeaveNothingAllocated) {
  FakeGPU g;
  const RGBPtr pic = testutil::Random(7, 5, 2);
  struct Step {
    const char* what;
    std::atomic<int> FailingBridge::*at;
    int steps;  // 3 planes and the staging buffer; one band
  };
  const Step steps[] = {{"buffer", &FailingBridge::failBufferAt, 4},
                        {"dispatch", &FailingBridge::failDispatchAt, 1},
                        {"write", &FailingBridge::failFinishAt, 1}};
  const int64_t live = LiveBytes();
  for (const Step& s : steps) {
    for (int n = 1; n <= s.steps; ++n) {
      g.fail->Reset();
      (*g.fail).*s.at = n;
      EXPECT_EQ(GPUImage::upload(*pic, *g.dev, *g.kernels), nullptr) << s.what << " " << n;
      EXPECT_EQ(LiveBytes(), live) << s.what << " " << n;
      EXPECT_EQ(g.fake->LiveBuffers(), 0u) << s.what << " " << n;
    }
  }
  g.fail->Reset();
  auto img = GPUImage::upload(*pic, *g.dev, *g.kernels);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(g.fail->buffers, 4);
  EXPECT_EQ(g.fake->lastLength, uint64_t(4 * 3 * 7 * 5)) << "staging for the picture's rows only";
  EXPECT_EQ(img->BufferCount(), 3u) << "the staging buffer is freed";
  EXPECT_EQ(LiveBytes(), live + 3 * 4 * 35);
  img->Release();
  img->Release();
  EXPECT_EQ(img->BufferCount(), 0u);
  EXPECT_EQ(LiveBytes(), live);
}

TEST(GPUImage, UploadMaskSizeAndFailures) {
  FakeGPU g;
  const RGBPtr pic = testutil::Random(5, 3, 3);
  auto img = GPUImage::upload(*pic, *g.dev, *g.kernels);
  ASSERT_NE(img, nullptr);
  const int64_t live = LiveBytes();
  g.fail->Reset();
  for (const size_t n : {size_t(14), size_t(16), size_t(0)}) {
    const std::vector<uint8_t> bytes(n, 1);
    EXPECT_EQ(errorOf([&] { img->UploadMask(bytes); }), "gpu image: mask size mismatch") << n;
  }
  EXPECT_EQ(g.fail->buffers, 0);
  EXPECT_EQ(img->BufferCount(), 3u);
  // A new error each time, not a fixed value.
  base::Error first(""), second("");
  try {
    img->UploadMask(std::vector<uint8_t>(14));
  } catch (const base::Error& e) {
    first = e;
  }
  try {
    img->UploadMask(std::vector<uint8_t>(14));
  } catch (const base::Error& e) {
    second = e;
  }
  EXPECT_FALSE(first.SameIdentity(second));

  const std::vector<uint8_t> good(15, 1);
  g.fail->failBufferAt = 1;
  EXPECT_TRUE(pelorin::testutil::isError([&] { img->UploadMask(good); }, ErrGPUImageUnavailable));
  g.fail->Reset();
  g.fail->failFinishAt = 1;
  EXPECT_EQ(errorOf([&] { img->UploadMask(good); }), "metal: run: injected failure");
  EXPECT_EQ(LiveBytes(), live);
  EXPECT_EQ(img->BufferCount(), 3u);

  g.fail->Reset();
  cl::Buffer& m = img->UploadMask(good);
  EXPECT_EQ(m.Len(), 4);  // (15 + 3) / 4 words
  EXPECT_EQ(img->BufferCount(), 4u);
  img->Release();
  EXPECT_EQ(LiveBytes(), live - 3 * 4 * 15);
}

// Read failures pass through Download and MaskBytes unchanged, and the
// picture stays usable.
TEST(GPUImage, ReadFailuresPassThrough) {
  FakeGPU g;
  const RGBPtr pic = testutil::Random(5, 3, 3);
  auto img = GPUImage::upload(*pic, *g.dev, *g.kernels);
  ASSERT_NE(img, nullptr);
  cl::Buffer& m = img->UploadMask(std::vector<uint8_t>(15, 1));
  const int64_t live = LiveBytes();
  for (const int at : {1, 2, 3}) {
    g.fail->Reset();
    g.fail->failFinishAt = at;
    EXPECT_EQ(errorOf([&] { img->Download(); }), "metal: run: injected failure") << at;
  }
  g.fail->Reset();
  g.fail->failFinishAt = 1;
  EXPECT_EQ(errorOf([&] { img->MaskBytes(m); }), "metal: run: injected failure");
  EXPECT_EQ(LiveBytes(), live);
  g.fail->Reset();
  EXPECT_EQ(img->MaskBytes(m), std::vector<uint8_t>(15, 1));
  EXPECT_EQ(img->Download()->W, 5);
  img->Release();
  EXPECT_EQ(errorOf([&] { img->Download(); }), "gpu image: unavailable") << "released";
}

// A picture dropped without Release gives its buffers back.
TEST(GPUImage, DestructorReleases) {
  FakeGPU g;
  const int64_t live = LiveBytes();
  {
    const RGBPtr pic = testutil::Random(5, 3, 3);
    auto img = GPUImage::upload(*pic, *g.dev, *g.kernels);
    ASSERT_NE(img, nullptr);
    img->UploadMask(std::vector<uint8_t>(15));
    EXPECT_GT(LiveBytes(), live);
  }
  EXPECT_EQ(LiveBytes(), live);
  EXPECT_EQ(g.fake->LiveBuffers(), 0u);
}

// The sizes the defect mask runs the network at.
TEST(GPUImage, MaskScales) {
  using S = detail::MaskScale;
  const struct {
    int W, H;
    std::vector<S> want;
  } rows[] = {
      {1000, 700, {{1000, 700, false}}},
      {1200, 900, {{1200, 900, false}, {600, 450, false}}},
      {900, 1200, {{900, 1200, false}, {450, 600, false}}},
      {6000, 4000, {{5000, 3333, false}, {2500, 1667, false}, {6000, 4000, true}}},
      {5000, 3, {{5000, 3, false}, {2500, 2, false}}},
      {8000, 1, {{5000, 1, false}, {2500, 1, false}, {8000, 1, true}}},
      {1, 1, {{1, 1, false}}},
  };
  for (const auto& r : rows) EXPECT_EQ(detail::maskScales(r.W, r.H), r.want) << r.W << "x" << r.H;
}

// Stored sensitivity to the confidence p behind the high threshold
// ln(p / (1 - p)); <= 0 and NaN count as 0.5.
TEST(GPUImage, MaskThresholds) {
  const auto logit = [](double p) { return float(std::log(p / (1 - p))); };
  const struct {
    double s;
    double p;
  } rows[] = {{0, 0.65}, {-2, 0.65}, {std::nan(""), 0.65}, {0.5, 0.65}, {1.31, 0.01}, {5, 0.01},
              {0.075, 0.99}, {0.01, 0.99}, {1, 0.25}};
  for (const auto& r : rows) {
    const detail::DustThresholds t = detail::maskThresholds(r.s);
    EXPECT_FLOAT_EQ(t.high, logit(r.p)) << r.s;
    EXPECT_FLOAT_EQ(t.low, hysteresisLow(r.p)) << r.s;
  }
}

// The heal's texture level by pyramid depth (a 2 x 1 picture has one level).
TEST(GPUImage, TextureLevel) {
  const struct {
    size_t n, j;
    int k;
  } rows[] = {{1, 0, 2}, {2, 1, 4}, {3, 2, 8}, {12, 2, 8}};
  for (const auto& r : rows) {
    const detail::TextureLevel t = detail::textureLevel(r.n);
    EXPECT_EQ(t.j, r.j) << r.n;
    EXPECT_EQ(t.k, r.k) << r.n;
  }
}

}  // namespace
}  // namespace pelorin::imgproc
