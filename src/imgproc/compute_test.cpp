// What image code assumes of the network runtime and the GPU device, and
// that the test doubles behave like the runtime's networks.
#include "imgproc/compute.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "base/testing/testutil.h"
#include "cl/device.h"
#include "cl/testing/fake_bridge.h"
#include "imgproc/testing/models.h"
#include "nn/nn.h"
#include "nn/testing/builtin.h"

namespace pelorin::imgproc {
namespace {

using testing::FailingModel;
using testing::ModelShape;
using testing::PassThroughGrainFile;
using testing::ScriptedModel;
namespace tu = pelorin::testutil;

std::vector<float> ramp(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = float(int(i % 23) - 11) * 0.37f;
  return v;
}

TEST(Compute, LoaderOutcomeIsKeptForTheProcess) {
  ::unsetenv("KV_GRAIN_MODEL");
  Model* model = nullptr;
  const std::string first = tu::errorText([&] { model = Grain(); });
  EXPECT_EQ(first, nn::testing::missingNetError("grain"));
  // A replacement named after the first load is not looked at: the kept
  // error, or the built-in net, comes back.
  tu::TempDir dir;
  tu::writeFile(dir / "grain.kvnn", PassThroughGrainFile());
  ::setenv("KV_GRAIN_MODEL", (dir / "grain.kvnn").c_str(), 1);
  Model* again = nullptr;
  EXPECT_EQ(tu::errorText([&] { again = Grain(); }), first);
  EXPECT_EQ(again, model);
  ::unsetenv("KV_GRAIN_MODEL");
}

// The orientation network through the seam: the runtime's model with its
// preprocessing, or the runtime's kept load error with meta untouched.
TEST(Compute, OrientLoaderThroughTheSeam) {
  OrientMeta meta;
  meta.Size = 7;
  if (nn::testing::builtIn("orient")) {
    Model* m = Orient(&meta);
    EXPECT_EQ(m, Orient()) << "loaded once";
    EXPECT_EQ(m->Cin(), 3);
    EXPECT_EQ(m->Cout(), 4);
    EXPECT_EQ(meta.Size, 224);
    EXPECT_EQ(meta.Norm, "imagenet");
    EXPECT_EQ(meta.Mean, (std::vector<float>{0.485f, 0.456f, 0.406f}));
    EXPECT_EQ(meta.Std, (std::vector<float>{0.229f, 0.224f, 0.225f}));
  } else {
    EXPECT_EQ(tu::errorText([&] { Orient(&meta); }), nn::testing::missingNetError("orient"));
    EXPECT_EQ(tu::errorText([&] { Orient(); }), nn::testing::missingNetError("orient")) << "second call";
    EXPECT_EQ(meta.Size, 7);
  }
}

// The runtime and the doubles refuse the same inputs with the same text.
TEST(Compute, BadInputTextMatchesTheRuntime) {
  const std::string file = PassThroughGrainFile({6, 12});
  auto real = nn::Load(file);
  ASSERT_EQ(real->Align(), 2);
  ScriptedModel scripted(nullptr, ModelShape{"grain", 3, 3, 2});
  FailingModel failing(1, nullptr, ModelShape{"grain", 3, 3, 2});
  struct Case {
    int w, h;
    size_t len;
    const char* want;
  };
  const Case cases[] = {
      {5, 4, 60, "nn: bad input 5x4 (len 60, align 2)"},
      {4, 3, 36, "nn: bad input 4x3 (len 36, align 2)"},
      {4, 4, 47, "nn: bad input 4x4 (len 47, align 2)"},
      {-2, 4, 0, "nn: bad input -2x4 (len 0, align 2)"},
  };
  for (const Case& c : cases) {
    const std::vector<float> in(c.len, 0.5f);
    EXPECT_EQ(tu::errorText([&] { real->Infer(in, c.w, c.h); }), c.want);
    EXPECT_EQ(tu::errorText([&] { scripted.Infer(in, c.w, c.h); }), c.want);
    EXPECT_EQ(tu::errorText([&] { failing.Infer(in, c.w, c.h); }), c.want);
  }
  EXPECT_EQ(scripted.CallCount(), 0);
  EXPECT_EQ(failing.CallCount(), 0);  // refused calls are not counted, so call 1 is still ahead
}

TEST(Compute, PassThroughGrainFileLoadsAndPassesItsInput) {
  for (const std::vector<int>& ch : {std::vector<int>{6, 1}, std::vector<int>{24, 48, 96}}) {
    auto m = nn::Load(PassThroughGrainFile(ch));
    EXPECT_EQ(m->Name, "grain");
    EXPECT_EQ(m->Arch, "unet");
    EXPECT_EQ(m->Cin, 3);
    EXPECT_EQ(m->Cout, 3);
    EXPECT_EQ(m->Align(), int64_t{1} << (ch.size() - 1));
    const int w = 20, h = 12;
    const std::vector<float> in = ramp(size_t(3) * w * h);
    const std::vector<float> out = m->ForwardCPU(in, w, h);
    ASSERT_EQ(out.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i) ASSERT_FLOAT_EQ(out[i], in[i]) << "ch " << ch.size() << " at " << i;
  }
}

TEST(Compute, ScriptedModelRecordsCallsAndAnswersFromItsCallback) {
  ScriptedModel m([](std::span<const float> in, int w, int h, int call) {
    return std::vector<float>(size_t(w) * h, float(call) + in[0]);
  }, ModelShape{"dust", 3, 1, 4});
  EXPECT_EQ(m.Name(), "dust");
  EXPECT_EQ(m.Cout(), 1);
  EXPECT_EQ(m.OutSize(64), 64);
  const std::vector<float> a(3 * 8 * 4, 0.25f), b(3 * 4 * 8, 2.0f);
  EXPECT_EQ(Infer(m, a, 8, 4), std::vector<float>(32, 1.25f));
  EXPECT_EQ(Infer(m, b, 4, 8), std::vector<float>(32, 4.0f));
  const auto calls = m.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].index, 1);
  EXPECT_EQ(calls[0].w, 8);
  EXPECT_EQ(calls[0].h, 4);
  EXPECT_EQ(calls[0].input, a);
  EXPECT_EQ(calls[1].index, 2);
  EXPECT_EQ(calls[1].input, b);
  EXPECT_FALSE(m.InferOnDevice(8, 8, nullptr, nullptr));

  // Without a callback: the input back when the channel counts agree.
  ScriptedModel echo;
  const std::vector<float> in = ramp(12);
  EXPECT_EQ(echo.Infer(in, 2, 2), in);
}

TEST(Compute, FailingModelFailsOnItsCallOnly) {
  FailingModel m(3);
  const std::vector<float> in(3, 1.0f);
  for (int call = 1; call <= 5; ++call) {
    const std::string err = tu::errorText([&] { m.Infer(in, 1, 1); });
    EXPECT_EQ(err, call == 3 ? "nn: scripted failure" : "") << "call " << call;
  }
  EXPECT_EQ(m.CallCount(), 5);
}

TEST(Compute, DeviceLockIsNotRecursiveAndKeepsNetworksOut) {
  auto dev = cl::OpenBridge(std::make_shared<cl::testing::FakeBridge>(), cl::DeviceInfo{"fake", 1 << 30, 1 << 28});
  ScriptedModel m;
  const std::vector<float> in(3, 1.0f);
  {
    DeviceLock lock(*dev);
    EXPECT_TRUE(holdsDeviceLock());
    EXPECT_THROW(DeviceLock again(*dev), std::logic_error);
    EXPECT_THROW(Infer(m, in, 1, 1), std::logic_error);
    bool other = true;
    std::thread([&] { other = dev->TryLock(); }).join();
    EXPECT_FALSE(other) << "another thread got the held lock";
    // Released around a network run, then taken again.
    lock.Unlock();
    EXPECT_FALSE(holdsDeviceLock());
    EXPECT_EQ(Infer(m, in, 1, 1), in);
    lock.Lock();
    EXPECT_TRUE(lock.Held());
  }
  EXPECT_FALSE(holdsDeviceLock());
  EXPECT_TRUE(dev->TryLock()) << "the lock was not given back";
  dev->Unlock();
}

// Processor-only OpenCL devices are used only when asked for, so a machine
// whose only OpenCL driver is pocl has no device.
TEST(Compute, NoDeviceWithoutOptInOnProcessorOnlyMachines) {
  if (std::getenv("PELORIN_OPENCL_CPU") != nullptr) GTEST_SKIP() << "processor devices opted in";
  const std::string vendors = tu::output("ls /etc/OpenCL/vendors 2>/dev/null");
  if (vendors.find(".icd") != std::string::npos && vendors != "pocl.icd\n") GTEST_SKIP() << "other OpenCL drivers: " << vendors;
  EXPECT_EQ(Device(), nullptr);
  EXPECT_EQ(DeviceName(), "");
  EXPECT_EQ(LiveBytes(), 0);
}

}  // namespace
}  // namespace pelorin::imgproc
