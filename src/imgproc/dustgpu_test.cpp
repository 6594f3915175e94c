// The GPU dust pass on the in-memory bridge: its refusals, its buffer
// bookkeeping with a failure injected at every step, and the logged build
// failure. Its logits are checked against probAt on pocl
// (pocl/dustgpu_pocl_test.cpp).
#include "imgproc/dustgpu.h"

#include <gtest/gtest.h>

#include "cl/testing/failing_bridge.h"
#include "cl/testing/fake_bridge.h"
#include "imgproc/gpuplanes.h"
#include "imgproc/testutil.h"
#include "imgproc/testing/models.h"
#include "nn/testing/nets.h"

namespace pelorin::imgproc {
namespace {

using cl::testing::FailingBridge;
using cl::testing::FakeBridge;

// A fake device behind a bridge that can fail any step.
using FakeGPU = cl::testing::FailingFakeDevice;

// A dust-shaped double (three planes in, one out) on d whose logits are the
// tile's first input plane.
std::unique_ptr<testing::DeviceModel> dustDouble(cl::Device& d) {
  return std::make_unique<testing::DeviceModel>(
      d,
      [](std::span<const float> in, int w, int h, int) {
        return std::vector<float>(in.begin(), in.begin() + int64_t(w) * h);
      },
      testing::ModelShape{"dust", 3, 1, 1});
}

TEST(DustGPU, RefusesBeforeTouchingTheDevice) {
  FakeGPU g(uint64_t(4) * 100 * 50 - 1);  // one byte short of a 100 x 50 plane
  const auto model = dustDouble(*g.dev);
  const auto k = detail::buildDustKernels(*g.dev);
  ASSERT_NE(k, nullptr);
  RGB empty;
  RGB shortPix;
  shortPix.W = 4;
  shortPix.H = 4;
  shortPix.Pix.assign(3 * 16 - 1, 0.5f);
  const RGBPtr tooBig = testutil::Random(100, 50, 1);
  for (const RGB* p : {&empty, &shortPix, tooBig.get()}) {
    g.fail->Reset();
    EXPECT_FALSE(detail::probAtGPU(*model, *p, *g.dev, *k).has_value()) << p->W << "x" << p->H;
    EXPECT_EQ(g.fail->buffers, 0);
    EXPECT_EQ(g.fail->dispatches, 0);
  }
  EXPECT_FALSE(detail::dustGPUFits(*tooBig, *g.dev));
  EXPECT_TRUE(detail::dustGPUFits(*testutil::Random(100, 49, 1), *g.dev));
}

// A failed buffer, dispatch, write or read at any step (ours or the
// network's) answers none and leaves no buffer charged; the first run with
// no failure left to inject answers the plane.
TEST(DustGPU, InjectedFailuresLeaveNothingAllocated) {
  FakeGPU g;
  const auto k = detail::buildDustKernels(*g.dev);
  ASSERT_NE(k, nullptr);
  // One tile (each tile's steps are the same); the network's own steps
  // are the runtime's (nn/pocl).
  const RGBPtr pic = testutil::Random(100, 3, 2);
  struct Step {
    const char* what;
    std::atomic<int> FailingBridge::*at;
  };
  const Step steps[] = {{"buffer", &FailingBridge::failBufferAt},
                        {"dispatch", &FailingBridge::failDispatchAt},
                        {"finish", &FailingBridge::failFinishAt}};
  for (const Step& s : steps) {
    bool done = false;
    for (int n = 1; n < 500 && !done; ++n) {
      const auto model = dustDouble(*g.dev);
      const int64_t live = LiveBytes();
      g.fail->Reset();
      (*g.fail).*s.at = n;
      const std::optional<Plane> got = detail::probAtGPU(*model, *pic, *g.dev, *k);
      if (got) {
        EXPECT_EQ(got->size(), size_t(100 * 3)) << s.what << " " << n;
        EXPECT_GT(n, 2) << s.what;
        EXPECT_EQ(model->DeviceRuns(), 1);
        done = true;
      } else {
        EXPECT_EQ(LiveBytes(), live) << s.what << " failing at " << n;
      }
    }
    EXPECT_TRUE(done) << s.what;
  }
}

TEST(DustGPU, BuildFailureIsLoggedOnce) {
  auto fake = std::make_shared<FakeBridge>();
  fake->failBuild = true;
  fake->buildErr = "metal: compile: broken";
  const auto dev = cl::OpenBridge(fake, {"fake", uint64_t(1) << 30, uint64_t(1) << 28});
  nn::testing::LogCapture log;
  BuildOnce<detail::DustKernels> once;
  EXPECT_EQ(once.Get(*dev, detail::buildDustKernels), nullptr);
  EXPECT_EQ(once.Get(*dev, detail::buildDustKernels), nullptr);
  EXPECT_EQ(fake->builds, 1);
  EXPECT_EQ(log.Count("gpu dust: not used (metal: compile: broken)"), 1) << log.Text();

  // A missing kernel is a failure of the set too.
  auto noKernel = std::make_shared<FakeBridge>();
  noKernel->failPipeline = true;
  noKernel->pipelineErr = "metal: no such kernel: failed";
  const auto dev2 = cl::OpenBridge(noKernel, {"fake", uint64_t(1) << 30, uint64_t(1) << 28});
  EXPECT_EQ(detail::buildDustKernels(*dev2), nullptr);
  EXPECT_EQ(log.Count("gpu dust: not used ("), 2) << log.Text();
}

}  // namespace
}  // namespace pelorin::imgproc
