// The GPU dust pass on a real OpenCL device (pocl here): its logits against
// probAt on the processors with a random-weight dust-shaped network written
// by the runtime's PyTorch test nets, and dustProbNet's fallback when the
// device inference fails. CTest points the loader at pocl alone with
// PELORIN_OPENCL_CPU=1; without a device the tests skip.
#include <gtest/gtest.h>

#include <memory>

#include "base/error.h"
#include "imgproc/candidate.h"
#include "imgproc/dustgpu.h"
#include "imgproc/dustnet.h"
#include "imgproc/testing/models.h"
#include "imgproc/testutil.h"
#include "nn/nn.h"
#include "nn/testing/oracle.h"

namespace pelorin::imgproc {
namespace {

// A dust-shaped U-Net (three channels in, one out) with PyTorch's seeded
// He-uniform weights, as KVNN bytes; "" without PyTorch.
std::string torchDust() {
  static const std::string bytes = [] {
    pelorin::testutil::TempDir dir;
    std::string out;
    const std::string script = "import sys, torch\n"
                               "sys.path.insert(0, '" PELORIN_SOURCE_DIR "/src/nn/testing')\n"
                               "import torchnets\n"
                               "net = torchnets.UNet(3, 1, [4, 8])\n"
                               "torchnets.init(net, torch.Generator().manual_seed(7))\n"
                               "open(sys.argv[1] + '/dust.kvnn', 'wb').write(torchnets.kvnn(net.header('dust', 3, 1), net))\n";
    if (testutil::RunPython(dir.path(), script, &out) != 0) return std::string();
    return pelorin::testutil::readFile(dir / "dust.kvnn");
  }();
  return bytes;
}

// The network behind the image-code interface, with switches: Infer runs
// on the processors only (the reference), InferOnDevice runs on the device
// unless switched off, and its read step can be made to fail.
class DustNet : public Model {
 public:
  explicit DustNet(std::unique_ptr<nn::Model> m) : m_(std::move(m)), wrapped_(WrapModel(*m_)) {}
  bool deviceOff = false;
  bool failRead = false;
  int infers = 0;

  std::string Name() const override { return m_->Name; }
  int Cin() const override { return m_->Cin; }
  int Cout() const override { return m_->Cout; }
  int64_t Align() const override { return m_->Align(); }
  int64_t OutSize(int64_t n) const override { return m_->OutSize(n); }
  std::vector<float> Infer(std::span<const float> input, int w, int h) override {
    ++infers;
    return m_->ForwardCPU(input, w, h);
  }
  bool InferOnDevice(int w, int h, const DeviceFill& fill, const DeviceConsume& consume) override {
    if (deviceOff) return false;
    if (!failRead) return wrapped_->InferOnDevice(w, h, fill, consume);
    return wrapped_->InferOnDevice(w, h, fill, [](cl::Device&, cl::Buffer&) {
      throw base::Error("test: read failed");
    });
  }

 private:
  std::unique_ptr<nn::Model> m_;
  std::unique_ptr<Model> wrapped_;
};

std::unique_ptr<DustNet> loadDust() { return std::make_unique<DustNet>(nn::Load(torchDust())); }

// A picture of light with the samples the log floor and the mirroring must
// handle: zeros, negatives and values above full light.
RGBPtr filmPicture(int w, int h, uint32_t seed) {
  RGBPtr p = testutil::Random(w, h, seed, -0.05f, 1.3f);
  for (size_t i = 0; i < p->Pix.size(); i += 97) p->Pix[i] = 0;
  return p;
}

class DustGPUPocl : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Device() == nullptr) GTEST_SKIP() << "no OpenCL device";
  }
};

// Two tiles, the right one 80 pixels wide, both 30 rows deep: the real
// network's device inference gives probAt's logits.
TEST_F(DustGPUPocl, LogitsEqualProbAt) {
  if (torchDust().empty()) GTEST_SKIP() << "python3-torch not installed";
  const auto net = loadDust();
  const RGBPtr pic = filmPicture(2000, 30, 5);
  const std::optional<Plane> gpu = probAtGPU(*net, *pic);
  ASSERT_TRUE(gpu.has_value());
  EXPECT_EQ(net->infers, 0);
  EXPECT_TRUE(dustGPUKernels(*Device()));
  const std::optional<Plane> cpu = probAt(*net, *pic);
  ASSERT_TRUE(cpu.has_value());
  EXPECT_EQ(net->infers, 2);
  nn::testing::expectClose(*gpu, *cpu, 1e-4, "logits");
}

// The tile's input, its first plane as the logits.
std::vector<float> firstPlane(std::span<const float> in, int w, int h, int) {
  return std::vector<float>(in.begin(), in.begin() + int64_t(w) * h);
}

// A double network on the device whose logits are its input's red plane,
// with a fill or read step that can be made to fail: four tiles, the right
// and bottom ones partial, each core lands where the processors put it, and
// only there.
class RedNet : public testing::DeviceModel {
 public:
  RedNet() : DeviceModel(*Device(), firstPlane, testing::ModelShape{"dust", 3, 1, 1}) {}
  bool failFill = false;
  bool failRead = false;
  bool deviceOff = false;
  bool InferOnDevice(int w, int h, const DeviceFill& fill, const DeviceConsume& consume) override {
    if (deviceOff) return false;
    const auto fails = [](cl::Device&, cl::Buffer&) { throw base::Error("test: step failed"); };
    return DeviceModel::InferOnDevice(w, h, failFill ? DeviceFill(fails) : fill,
                                      failRead ? DeviceConsume(fails) : consume);
  }
};

TEST_F(DustGPUPocl, TilesLandWhereProbAtPutsThem) {
  RedNet net;
  const RGBPtr pic = filmPicture(1930, 1925, 6);
  const int64_t live = LiveBytes();
  const std::optional<Plane> gpu = probAtGPU(net, *pic);
  ASSERT_TRUE(gpu.has_value());
  EXPECT_EQ(net.DeviceRuns(), 4);
  EXPECT_EQ(LiveBytes(), live);
  EXPECT_EQ(net.CallCount(), 4);
  const std::optional<Plane> cpu = probAt(net, *pic);
  ASSERT_TRUE(cpu.has_value());
  // The red log plane less the tile mean: the means' float sums differ.
  nn::testing::expectClose(*gpu, *cpu, 1e-5, "red logits");
}

// A picture of long edge above 5000 runs its full-size scale on the
// device; when the device inference fails (in its fill or read step) or
// cannot run, the processors compute the same scale.
TEST_F(DustGPUPocl, FullSizeScaleFallsBackToProcessors) {
  const RGBPtr pic = filmPicture(5001, 4, 9);
  const auto run = [&](RedNet& net) {
    return detail::dustProbNet(*pic, "", [&](std::string_view) -> Model* { return &net; });
  };
  RedNet reference;
  reference.deviceOff = true;
  const std::optional<Plane> want = run(reference);
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(reference.CallCount(), 3 + 2 + 3);  // 5000, 2500 and 5001 wide

  for (const bool fill : {true, false}) {
    RedNet failing;
    (fill ? failing.failFill : failing.failRead) = true;
    const int64_t live = LiveBytes();
    const std::optional<Plane> got = run(failing);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, *want);
    EXPECT_EQ(failing.DeviceRuns(), 0);
    EXPECT_EQ(failing.CallCount(), 3 + 2 + 3 + (fill ? 0 : 1)) << "fill " << fill;
    EXPECT_EQ(LiveBytes(), live);
  }

  RedNet working;
  const std::optional<Plane> gpu = run(working);
  ASSERT_TRUE(gpu.has_value());
  EXPECT_EQ(working.DeviceRuns(), 3);
  EXPECT_EQ(working.CallCount(), 3 + 2 + 3);
  nn::testing::expectClose(*gpu, *want, 1e-5, "dustProbNet");
}

}  // namespace
}  // namespace pelorin::imgproc
