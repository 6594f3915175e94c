// Network inference on a real OpenCL device (pocl in CI): the GPU output
// equals ForwardCPU for every architecture, the tiled convolution equals
// the plain one, and the buffer and budget rules hold. CTest points the
// loader at pocl alone with PELORIN_OPENCL_CPU=1; without a device the
// tests skip.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "cl/opencl_bridge.h"
#include "nn/gpu.h"
#include "nn/models.h"
#include "nn/testing/builtin.h"
#include "nn/testing/kvnn.h"
#include "nn/testing/nets.h"
#include "nn/testing/oracle.h"

namespace pelorin::nn {
namespace {

using testing::LogCapture;

using testing::expectClose;

// A private device with the network kernels, made the process's GPU.
class PrivateGPU : public ::testing::Test {
 protected:
  void open(const std::vector<variant>& variants = {{8, 1}, {16, 2}}) {
    cl::DeviceInfo info;
    bridge_ = cl::OpenOpenCL(&info);
    if (!bridge_) GTEST_SKIP() << "no OpenCL device";
    dev_ = cl::OpenBridge(bridge_, info);
    st_ = newGPU(dev_.get(), variants);
    ASSERT_NE(st_, nullptr);
    scoped_ = std::make_unique<ScopedGPU>(st_.get());
  }
  void TearDown() override { scoped_.reset(); }
  std::shared_ptr<cl::OpenCLBridge> bridge_;
  std::unique_ptr<cl::Device> dev_;
  std::unique_ptr<gpuState> st_;
  std::unique_ptr<ScopedGPU> scoped_;
};

// Through the shared device exactly as the program runs it.
TEST(SharedGPU, EveryArchitectureMatchesCPU) {
  LogCapture log;
  if (Device() == nullptr) GTEST_SKIP() << "no OpenCL device";
  EXPECT_FALSE(GPUName().empty());
  EXPECT_EQ(log.Count(" via OpenCL\n"), 1) << log.Text();
  unsigned seed = 1;
  for (const auto& spec : testing::allNets()) {
    auto m = testing::build(spec, seed++);
    auto in = testing::randomInput(size_t(spec.w) * spec.h * m->Cin, seed++);
    auto gpu = m->Infer(in, spec.w, spec.h);
    EXPECT_NE(m->g, nullptr) << spec.name;
    EXPECT_FALSE(m->bad) << spec.name;
    expectClose(gpu, m->ForwardCPU(in, spec.w, spec.h), 1e-4, spec.name);
  }
  EXPECT_EQ(log.Count("inference failed"), 0) << log.Text();
}

// The model files of this build on the device against PyTorch's output
// recorded from the same files (tools/train/roundtrip.py); the processor
// path is held to 1e-5 by nn_builtin_test.
TEST(SharedGPU, BuiltInFilesMatchPyTorch) {
  if (Device() == nullptr) GTEST_SKIP() << "no OpenCL device";
  const std::string dir = std::string(PELORIN_SOURCE_DIR) + "/testdata/nn/shipped";
  const auto records = testing::roundTrips(dir);
  for (const builtinModel& b : builtinModels()) {
    const std::string stem = testing::stemOf(b.name);
    const auto r = std::find_if(records.begin(), records.end(), [&](const auto& x) { return x.stem == stem; });
    ASSERT_NE(r, records.end()) << "no round-trip record for " << stem;
    auto m = Load(b.bytes);
    const auto in = testing::readFloats(dir + "/" + stem + ".in");
    const auto got = m->Infer(in, r->w, r->h);
    EXPECT_NE(m->g, nullptr) << stem << " did not run on the device";
    expectClose(got, testing::readFloats(dir + "/" + stem + ".out"), 1e-4, stem);
  }
}

// Grids rounded up to whole groups: every kernel must guard its items.
TEST_F(PrivateGPU, RoundedUpGridsMatchCPU) {
  open();
  bridge_->SetRoundUp(true);
  for (bool tiled : {true, false}) {
    if (!tiled) st_->conv3t.clear();
    unsigned seed = 11;
    for (const auto& spec : testing::allNets()) {
      if (spec.name == "orient" || spec.name == "frame") continue;  // the slow ones run above
      auto m = testing::build(spec, seed++);
      auto in = testing::randomInput(size_t(spec.w) * spec.h * m->Cin, seed++);
      std::vector<float> out;
      ASSERT_TRUE(m->inferGPUWith(in, spec.w, spec.h, nullptr, nullptr, &out)) << spec.name;
      expectClose(out, m->ForwardCPU(in, spec.w, spec.h), 1e-4, spec.name + (tiled ? " tiled" : " plain"));
    }
  }
}

// Each tiled variant equals the plain convolution on odd sizes and counts.
TEST_F(PrivateGPU, Conv3tEqualsConv3) {
  open();
  testing::netSpec spec{"c", "", 0, 0, 0};
  spec.header = testing::seqHeader("c", 5, {-11}, &spec.floats);
  auto m = testing::build(spec, 5);
  const conv& c = m->convs[0];
  for (auto [W, H] : {std::pair{37, 19}, std::pair{16, 16}, std::pair{1, 1}, std::pair{70, 33}}) {
    auto in = testing::randomInput(size_t(5) * W * H, 9);
    auto want = conv3(in, *m, c, W, H, true);
    dev_->Lock();
    auto bin = dev_->NewBufferFrom(in);
    auto wt = dev_->NewBufferFrom(m->packed);
    auto out = dev_->NewBuffer(int64_t(11) * W * H);
    std::vector<std::pair<std::string, std::vector<float>>> results;
    gpuState plain;
    plain.dev = dev_.get();
    plain.conv3.emplace(dev_->Build(
#include "nn.cl.inc"
                                    )
                            ->Kernel("conv3"));
    runConv(plain, *bin, *out, *wt, c, W, H, 1);
    std::vector<float> got(want.size());
    out->Read(*dev_, got);
    results.emplace_back("conv3", got);
    for (variant v : {variant{8, 1}, variant{16, 2}}) {
      ASSERT_TRUE(st_->conv3t.count(v));
      st_->use = v;
      out->Write(*dev_, std::vector<float>(want.size(), -99.0f));
      runConv(*st_, *bin, *out, *wt, c, W, H, 1);
      out->Read(*dev_, got);
      results.emplace_back("conv3t " + std::to_string(v.OCB) + "," + std::to_string(v.PX), got);
    }
    dev_->Unlock();
    for (const auto& [name, r] : results) expectClose(r, want, 1e-5, name + " " + std::to_string(W) + "x" + std::to_string(H));
  }
}

TEST_F(PrivateGPU, BuffersAllocateOncePerSize) {
  open();
  testing::netSpec spec{"u", "", 0, 0, 0};
  spec.header = testing::unetHeader("u", 3, 1, {4, 6, 8}, &spec.floats);
  auto m = testing::build(spec, 3);
  auto in320 = testing::randomInput(3 * 320 * 320, 4);
  std::vector<float> out;
  ASSERT_TRUE(m->inferGPUWith(in320, 320, 320, nullptr, nullptr, &out));
  const int64_t live = cl::LiveBytes();
  const auto* first = m->g->bufs[0].get();
  ASSERT_TRUE(m->inferGPUWith(in320, 320, 320, nullptr, nullptr, &out));
  EXPECT_EQ(cl::LiveBytes(), live);
  EXPECT_EQ(m->g->bufs[0].get(), first);
  expectClose(out, m->ForwardCPU(in320, 320, 320), 1e-4, "320");
  auto in256 = testing::randomInput(3 * 256 * 256, 5);
  ASSERT_TRUE(m->inferGPUWith(in256, 256, 256, nullptr, nullptr, &out));
  const int64_t weights = 4 * int64_t(m->packed.size());
  EXPECT_EQ((cl::LiveBytes() - weights) * 320 * 320, (live - weights) * 256 * 256);
  expectClose(out, m->ForwardCPU(in256, 256, 256), 1e-4, "256");
}

// A small simulated GPU: the budget refusal falls back silently, and the
// next, smaller inference runs on the GPU.
TEST_F(PrivateGPU, SmallSimulatedMemory) {
  ::setenv("PELORIN_GPU_MEM_GB", "0.004", 1);  // about 4 MiB
  open();
  ::unsetenv("PELORIN_GPU_MEM_GB");
  testing::netSpec spec{"u", "", 0, 0, 0};
  spec.header = testing::unetHeader("small", 3, 2, {4, 6}, &spec.floats);
  auto m = testing::build(spec, 6);
  LogCapture log;
  auto big = testing::randomInput(3 * 256 * 256, 7);
  std::vector<float> out;
  EXPECT_FALSE(m->inferGPUWith(big, 256, 256, nullptr, nullptr, &out));
  EXPECT_EQ(m->Infer(big, 256, 256), m->ForwardCPU(big, 256, 256));
  EXPECT_FALSE(m->bad);
  auto small = testing::randomInput(3 * 32 * 32, 8);
  ASSERT_TRUE(m->inferGPUWith(small, 32, 32, nullptr, nullptr, &out));
  expectClose(out, m->ForwardCPU(small, 32, 32), 1e-4, "after refusal");
  EXPECT_EQ(log.Text(), "");
}

// The tiled programs fail to build (an impossible variant): inference uses
// "conv3" and still succeeds.
TEST_F(PrivateGPU, Conv3tBuildFailureFallsBack) {
  open({{-1, 1}});
  EXPECT_TRUE(st_->conv3t.empty());
  auto spec = testing::allNets()[0];
  auto m = testing::build(spec, 9);
  auto in = testing::randomInput(size_t(spec.w) * spec.h * 3, 10);
  std::vector<float> out;
  ASSERT_TRUE(m->inferGPUWith(in, spec.w, spec.h, nullptr, nullptr, &out));
  expectClose(out, m->ForwardCPU(in, spec.w, spec.h), 1e-4, spec.name);
}

// Input and output kept on the device through fill and sink.
TEST_F(PrivateGPU, InferOnDevice) {
  open();
  auto spec = testing::allNets()[2];
  auto m = testing::build(spec, 12);
  auto in = testing::randomInput(size_t(spec.w) * spec.h * 3, 13);
  std::vector<float> got;
  FillFn fill = [&](cl::Device& d, cl::Buffer& b) { b.Write(d, in); };
  SinkFn sink = [&](cl::Device& d, cl::Buffer& b) {
    got.resize(size_t(spec.w) * spec.h * m->Cout);
    b.Read(d, got);
  };
  ASSERT_TRUE(m->InferOnDevice(spec.w, spec.h, fill, sink));
  expectClose(got, m->ForwardCPU(in, spec.w, spec.h), 1e-4, "on device");
}

}  // namespace
}  // namespace pelorin::nn
