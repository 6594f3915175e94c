// The GPU path on the compute layer's in-memory fake bridge: set-up, the
// dispatch shapes and argument orders, buffer reuse and the failure
// handling. The fake runs no kernels; results are checked on pocl.
#include "nn/gpu.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "cl/testing/fake_bridge.h"
#include "nn/testing/nets.h"

namespace pelorin::nn {
namespace {

using cl::testing::FakeBridge;
using testing::LogCapture;

class FakeGPU : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_ = std::make_shared<FakeBridge>();
    dev_ = cl::OpenBridge(bridge_, cl::DeviceInfo{"Fake GPU", mem_, mem_});
  }
  std::unique_ptr<gpuState> make() {
    return newGPU(dev_.get(), {{8, 1}, {16, 2}});
  }
  uint64_t mem_ = uint64_t{3} << 30;
  std::shared_ptr<FakeBridge> bridge_;
  std::unique_ptr<cl::Device> dev_;
};

TEST_F(FakeGPU, SetUpBuildsAndLogs) {
  LogCapture log;
  auto st = make();
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(bridge_->builds, 3);  // the base program and two variants
  EXPECT_EQ(st->conv3t.size(), 2u);
  EXPECT_TRUE(st->conv3t.count({8, 1}));
  EXPECT_TRUE(st->conv3t.count({16, 2}));
  EXPECT_EQ(log.Count("gpu: Fake GPU (3072 MB) via OpenCL\n"), 1) << log.Text();
  ScopedGPU scoped(st.get());
  EXPECT_EQ(Device(), dev_.get());
  EXPECT_EQ(GPUName(), "Fake GPU");
}

TEST_F(FakeGPU, BaseKernelFailureMeansNoGPU) {
  bridge_->failPipeline = true;
  bridge_->pipelineErr = "metal: no such kernel: failed";
  LogCapture log;
  EXPECT_EQ(make(), nullptr);
  EXPECT_EQ(log.Count("gpu: not used (metal: no such kernel: failed (conv3))\n"), 1) << log.Text();
  ScopedGPU scoped(nullptr);
  EXPECT_EQ(Device(), nullptr);
  EXPECT_EQ(GPUName(), "");
}

// runConv: conv3t over (ceil(W/16PX)*16, ceil(H/16)*16, ceil(co/OCB)) in
// groups of 16x16x1 with the arguments in, out, wt, woff, boff, ci, co, W,
// H, relu; conv3 over (W, H, co) without one when no variant built.
TEST_F(FakeGPU, ConvDispatchShapes) {
  auto st = make();
  ASSERT_NE(st, nullptr);
  auto in = dev_->NewBuffer(10), out = dev_->NewBuffer(10), wt = dev_->NewBuffer(10);
  conv c{5, 11, 7, 502};
  dev_->Lock();
  runConv(*st, *in, *out, *wt, c, 40, 24, 1);
  st->use = {16, 2};
  runConv(*st, *in, *out, *wt, c, 40, 24, 0);
  st->conv3t.clear();
  runConv(*st, *in, *out, *wt, c, 40, 24, 1);
  ASSERT_EQ(bridge_->dispatches.size(), 3u);
  const auto& a = bridge_->dispatches[0];
  EXPECT_EQ(a.global, (std::array<uint32_t, 3>{48, 32, 2}));
  EXPECT_TRUE(a.hasLocal);
  EXPECT_EQ(a.local, (std::array<uint32_t, 3>{16, 16, 1}));
  ASSERT_EQ(a.args.size(), 10u);
  EXPECT_EQ(a.args[0].buffer, in->handle());
  EXPECT_EQ(a.args[1].buffer, out->handle());
  EXPECT_EQ(a.args[2].buffer, wt->handle());
  std::vector<uint32_t> consts;
  for (size_t i = 3; i < 10; ++i) consts.push_back(a.args[i].value);
  EXPECT_EQ(consts, (std::vector<uint32_t>{7, 502, 5, 11, 40, 24, 1}));
  EXPECT_EQ(bridge_->dispatches[1].global, (std::array<uint32_t, 3>{32, 32, 1}));
  EXPECT_EQ(bridge_->dispatches[1].args[9].value, 0u);
  EXPECT_EQ(bridge_->dispatches[2].global, (std::array<uint32_t, 3>{40, 24, 11}));
  EXPECT_FALSE(bridge_->dispatches[2].hasLocal);
  dev_->Unlock();
}

// The whole U-Net walk: pool2 and upcat ranges and arguments, buffers
// taken in order and reused at the same size, released on a size change.
TEST_F(FakeGPU, UNetWalkAndBufferReuse) {
  auto st = make();
  ScopedGPU scoped(st.get());
  testing::netSpec spec{"u", "", 0, 0, 0};
  spec.header = testing::unetHeader("u", 3, 2, {4, 6, 8}, &spec.floats);
  auto m = testing::build(spec, 1);
  const int64_t before = cl::LiveBytes();
  std::vector<const cl::Buffer*> first;
  for (int run = 0; run < 2; ++run) {
    std::vector<float> out;
    ASSERT_TRUE(m->inferGPUWith(std::vector<float>(3 * 320 * 320), 320, 320, nullptr, nullptr, &out));
    EXPECT_EQ(out.size(), size_t(2 * 320 * 320));
    std::vector<const cl::Buffer*> bufs;
    for (auto& b : m->g->bufs) bufs.push_back(b.get());
    if (run == 0) first = bufs;
    EXPECT_EQ(bufs, first) << "run " << run;
  }
  // input, 2 per level (3), 2 pools, 2 upcats, 2 per decoder level (2), out
  ASSERT_EQ(m->g->bufs.size(), 1u + 6 + 2 + 2 + 4 + 1);
  const int64_t floats320 = 3 * 320 * 320 + 2 * 4 * 320 * 320 + 4 * 160 * 160 + 2 * 6 * 160 * 160 +
                            6 * 80 * 80 + 2 * 8 * 80 * 80 + 14 * 160 * 160 + 2 * 6 * 160 * 160 +
                            10 * 320 * 320 + 2 * 4 * 320 * 320 + 2 * 320 * 320;
  EXPECT_EQ(cl::LiveBytes() - before, 4 * (floats320 + int64_t(m->packed.size())));
  std::vector<float> out;
  ASSERT_TRUE(m->inferGPUWith(std::vector<float>(3 * 256 * 256), 256, 256, nullptr, nullptr, &out));
  EXPECT_EQ(cl::LiveBytes() - before, 4 * (floats320 * 256 * 256 / (320 * 320) + int64_t(m->packed.size())));
  EXPECT_EQ(m->g->w, 256);
  EXPECT_EQ(m->g->h, 256);
}

TEST_F(FakeGPU, PoolAndUpcatDispatches) {
  auto st = make();
  ScopedGPU scoped(st.get());
  st->conv3t.clear();  // conv3 dispatches are easy to tell apart
  testing::netSpec spec{"u", "", 0, 0, 0};
  spec.header = testing::unetHeader("u", 3, 2, {4, 6}, &spec.floats);
  auto m = testing::build(spec, 1);
  // The sink runs before anything finishes the queue, so it sees every
  // dispatch of the inference.
  bool seen = false;
  FillFn fill = [&](cl::Device&, cl::Buffer& b) { EXPECT_EQ(b.Len(), 3 * 16 * 8); };
  // 2+2 encoder convs, pool, upcat, 2 decoder convs, out conv = 9
  SinkFn sink = [&](cl::Device&, cl::Buffer& out) {
    const auto& d = bridge_->dispatches;
    ASSERT_EQ(d.size(), 9u);
    EXPECT_EQ(d[2].global, (std::array<uint32_t, 3>{8, 4, 4}));  // pool2 (w/2, h/2, Ch[0])
    std::vector<uint32_t> pa;
    for (size_t i = 2; i < 5; ++i) pa.push_back(d[2].args[i].value);
    EXPECT_EQ(pa, (std::vector<uint32_t>{4, 16, 8}));
    EXPECT_EQ(d[5].global, (std::array<uint32_t, 3>{16, 8, 10}));  // upcat at skip size
    EXPECT_EQ(d[5].args[1].buffer, m->g->bufs[2]->handle());       // skip 0
    std::vector<uint32_t> ua;
    for (size_t i = 3; i < 7; ++i) ua.push_back(d[5].args[i].value);
    EXPECT_EQ(ua, (std::vector<uint32_t>{6, 4, 16, 8}));
    EXPECT_EQ(out.Len(), 2 * 16 * 8);
    EXPECT_EQ(d[8].args[9].value, 0u);  // no rectifier on the output
    seen = true;
  };
  EXPECT_TRUE(m->InferOnDevice(16, 8, fill, sink));
  EXPECT_TRUE(seen);
}

TEST_F(FakeGPU, InferOnDeviceDeclines) {
  auto st = make();
  ScopedGPU scoped(st.get());
  int floats = 0;
  auto s = Load(testing::kvnnFile(testing::seqHeader("s", 3, {4}, &floats), std::vector<float>(112)));
  int calls = 0;
  FillFn fill = [&](cl::Device&, cl::Buffer&) { ++calls; };
  SinkFn sink = [&](cl::Device&, cl::Buffer&) { ++calls; };
  EXPECT_FALSE(s->InferOnDevice(8, 8, fill, sink));
  testing::netSpec spec{"u", "", 0, 0, 0};
  spec.header = testing::unetHeader("u", 3, 2, {4, 6}, &spec.floats);
  auto m = testing::build(spec, 1);
  EXPECT_FALSE(m->InferOnDevice(8, 8, fill, nullptr));
  EXPECT_FALSE(m->InferOnDevice(8, 8, nullptr, sink));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(m->g, nullptr);
  EXPECT_EQ(bridge_->dispatches.size(), 0u);
}

// Any failure but the budget: logged once, the model marked bad and its
// GPU copy released; later inferences run on the processors only.
TEST_F(FakeGPU, InjectedFailureLogsOnceThenCPU) {
  auto st = make();
  ScopedGPU scoped(st.get());
  testing::netSpec spec{"u", "", 0, 0, 0};
  spec.header = testing::unetHeader("net1", 3, 2, {4, 6}, &spec.floats);
  auto m = testing::build(spec, 1);
  auto in = testing::randomInput(3 * 16 * 8, 2);
  const size_t live = bridge_->LiveBuffers();
  LogCapture log;
  bridge_->runFailures = {"metal: run: injected"};
  const auto want = m->ForwardCPU(in, 16, 8);
  EXPECT_EQ(m->Infer(in, 16, 8), want);
  EXPECT_TRUE(m->bad);
  EXPECT_EQ(m->g, nullptr);
  EXPECT_EQ(bridge_->LiveBuffers(), live);
  const int finishes = bridge_->finishes;
  EXPECT_EQ(m->Infer(in, 16, 8), want);
  EXPECT_EQ(bridge_->finishes, finishes);  // the GPU was not tried again
  EXPECT_EQ(log.Count("gpu: net1 inference failed, using CPU: metal: run: injected\n"), 1) << log.Text();
  EXPECT_EQ(log.Count("gpu:"), 1) << log.Text();
}

TEST_F(FakeGPU, FillAndSinkErrorsAreFailures) {
  auto st = make();
  ScopedGPU scoped(st.get());
  testing::netSpec spec{"u", "", 0, 0, 0};
  spec.header = testing::unetHeader("net2", 3, 2, {4, 6}, &spec.floats);
  auto m = testing::build(spec, 1);
  LogCapture log;
  FillFn fill = [](cl::Device&, cl::Buffer&) { throw base::Error("fill broke"); };
  SinkFn sink = [](cl::Device&, cl::Buffer&) {};
  EXPECT_FALSE(m->InferOnDevice(16, 8, fill, sink));
  EXPECT_TRUE(m->bad);
  EXPECT_EQ(log.Count("gpu: net2 inference failed, using CPU: fill broke\n"), 1) << log.Text();
}

class SmallFakeGPU : public FakeGPU {
 protected:
  void SetUp() override {
    mem_ = 4 << 20;  // a 4 MB device: 3.6 MB of buffers
    FakeGPU::SetUp();
  }
};

// A budget refusal: no message, the per-size buffers freed, the weights
// kept, and the next inference tries the GPU again.
TEST_F(SmallFakeGPU, BudgetRefusalIsSilentAndRetried) {
  auto st = make();
  ScopedGPU scoped(st.get());
  testing::netSpec spec{"u", "", 0, 0, 0};
  spec.header = testing::unetHeader("net3", 3, 2, {4, 6}, &spec.floats);
  auto m = testing::build(spec, 1);
  LogCapture log;
  auto big = testing::randomInput(3 * 256 * 256, 3);
  EXPECT_EQ(m->Infer(big, 256, 256), m->ForwardCPU(big, 256, 256));
  EXPECT_FALSE(m->bad);
  ASSERT_NE(m->g, nullptr);
  EXPECT_TRUE(m->g->bufs.empty());
  EXPECT_FALSE(m->g->wt->Released());
  std::vector<float> out;
  EXPECT_TRUE(m->inferGPUWith(std::vector<float>(3 * 16 * 8), 16, 8, nullptr, nullptr, &out));
  EXPECT_EQ(log.Text(), "");
}

// Without any device: Device() says why once, GPUName is empty, and Infer
// gives the processor result.
TEST(NoDevice, ProcessorPath) {
  if (std::getenv("PELORIN_OPENCL_CPU") != nullptr) GTEST_SKIP() << "PELORIN_OPENCL_CPU is set";
  std::filesystem::create_directories("pocl-cache");
  ::setenv("POCL_CACHE_DIR", (std::filesystem::current_path() / "pocl-cache").c_str(), 0);
  LogCapture log;
  if (Device() != nullptr) GTEST_SKIP() << "a GPU is installed";
  EXPECT_EQ(Device(), nullptr);
  EXPECT_EQ(GPUName(), "");
  EXPECT_EQ(log.Count("gpu: not used ("), 1) << log.Text();
  testing::netSpec spec{"u", "", 0, 0, 0};
  spec.header = testing::unetHeader("u", 3, 2, {4, 6}, &spec.floats);
  auto m = testing::build(spec, 1);
  auto in = testing::randomInput(3 * 16 * 8, 2);
  EXPECT_EQ(m->Infer(in, 16, 8), m->ForwardCPU(in, 16, 8));
  EXPECT_EQ(m->g, nullptr);
}

}  // namespace
}  // namespace pelorin::nn
