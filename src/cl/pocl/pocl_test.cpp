// The compute layer on a real OpenCL device (pocl in CI). CTest points the
// loader at pocl alone and sets PELORIN_OPENCL_CPU=1; without a device the
// tests skip.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/testing/testutil.h"
#include "cl/device.h"
#include "cl/opencl_bridge.h"

namespace pelorin::cl {
namespace {

using pelorin::testutil::errorText;

constexpr std::string_view kProbe =
#include "probe.cl.inc"
    ;

class Pocl : public ::testing::Test {
 protected:
  void SetUp() override {
    DeviceInfo info;
    bridge_ = OpenOpenCL(&info);
    if (!bridge_) GTEST_SKIP() << "no OpenCL device";
    d_ = OpenBridge(bridge_, info);
    prog_ = d_->Build(kProbe);
    d_->Lock();
  }
  void TearDown() override {
    if (d_) d_->Unlock();
  }

  // out equals want within a relative tolerance (fast math on the device).
  static void expectNear(const std::vector<float>& out, const std::vector<float>& want, const std::string& what) {
    ASSERT_EQ(out.size(), want.size());
    for (size_t i = 0; i < out.size(); ++i) {
      ASSERT_NEAR(out[i], want[i], 1e-5f * std::max(1.0f, std::fabs(want[i]))) << what << " at " << i;
    }
  }

  std::shared_ptr<OpenCLBridge> bridge_;
  std::unique_ptr<Device> d_;
  std::unique_ptr<Program> prog_;
};

// One, two and three dimensions, with and without local sizes, and with the
// grid rounded up to whole groups, all equal the processor's result.
TEST_F(Pocl, DispatchMatchesReference) {
  auto fill1d = prog_->Kernel("fill1d");
  auto fill2d = prog_->Kernel("fill2d");
  auto fill3d = prog_->Kernel("fill3d");
  EXPECT_GE(fill1d.MaxThreads(), 1);
  EXPECT_GE(fill1d.Width(), 1);

  const int n = 1000;
  std::vector<float> want1(n);
  for (int x = 0; x < n; ++x) want1[x] = 0.5f * float(x) + 1.0f;
  const int w = 37, h = 23, dd = 5;
  std::vector<float> want2(w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) want2[y * w + x] = float(y * 1000 + x);
  std::vector<float> want3(w * h * dd);
  for (int z = 0; z < dd; ++z)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) want3[(z * h + y) * w + x] = float(z * 1000000 + y * 1000 + x);

  for (bool roundUp : {false, true}) {
    bridge_->SetRoundUp(roundUp);
    std::string mode = roundUp ? " rounded up" : "";
    auto b1 = d_->NewBuffer(n);
    auto b2 = d_->NewBuffer(w * h);
    auto b3 = d_->NewBuffer(w * h * dd);
    std::vector<float> out1(n), out2(w * h), out3(w * h * dd);

    fill1d.Run(*d_, {n}, {b1, int32_t{n}, 0.5f});
    b1->Read(*d_, out1);
    expectNear(out1, want1, "1-D" + mode);
    fill2d.Run(*d_, {w, h}, {b2, int32_t{w}, int32_t{h}});
    b2->Read(*d_, out2);
    expectNear(out2, want2, "2-D" + mode);
    fill3d.Run(*d_, {w, h, dd}, {b3, int32_t{w}, int32_t{h}, int64_t{dd}});
    b3->Read(*d_, out3);
    expectNear(out3, want3, "3-D" + mode);

    // Local sizes over ranges padded to whole groups.
    std::vector<float> zero1(n, 0.0f), zero2(w * h, 0.0f), zero3(w * h * dd, 0.0f);
    b1->Write(*d_, zero1);
    b2->Write(*d_, zero2);
    b3->Write(*d_, zero3);
    fill1d.RunLocal(*d_, {1000}, std::vector<int64_t>{8}, {b1, int32_t{n}, 0.5f});
    fill2d.RunLocal(*d_, {40, 24}, std::vector<int64_t>{8, 4}, {b2, int32_t{w}, int32_t{h}});
    fill3d.RunLocal(*d_, {40, 24, 5}, std::vector<int64_t>{4, 4, 1}, {b3, int32_t{w}, int32_t{h}, int32_t{dd}});
    b1->Read(*d_, out1);
    b2->Read(*d_, out2);
    b3->Read(*d_, out3);
    expectNear(out1, want1, "1-D local" + mode);
    expectNear(out2, want2, "2-D local" + mode);
    expectNear(out3, want3, "3-D local" + mode);
  }
}

// 256 dispatches make one committed batch; Finish commits the rest. The
// dispatches of a row see each other's writes.
TEST_F(Pocl, Batches) {
  auto add1 = prog_->Kernel("add1");
  auto b = d_->NewBufferFrom(std::vector<float>(16, 0.0f));
  int64_t commits = bridge_->Commits();
  for (int i = 0; i < 255; ++i) add1.Run(*d_, {16}, {b, int32_t{16}});
  EXPECT_EQ(bridge_->Commits(), commits);
  add1.Run(*d_, {16}, {b, int32_t{16}});
  EXPECT_EQ(bridge_->Commits(), commits + 1);
  d_->Finish();
  EXPECT_EQ(bridge_->LastWaited(), 1);
  for (int i = 0; i < 300; ++i) add1.Run(*d_, {16}, {b, int32_t{16}});
  d_->Finish();
  EXPECT_EQ(bridge_->LastWaited(), 2);
  d_->Finish();
  EXPECT_EQ(bridge_->LastWaited(), 0);
  std::vector<float> out(16);
  b->Read(*d_, out);
  EXPECT_EQ(out, std::vector<float>(16, 556.0f));
}

// A buffer released while dispatches on it are still queued keeps its
// storage until they have run: a new buffer never receives their writes.
TEST_F(Pocl, ReleaseWithQueuedWorkKeepsStorage) {
  auto add1 = prog_->Kernel("add1");
  for (int round = 0; round < 8; ++round) {
    auto a = d_->NewBufferFrom(std::vector<float>(4096, 0.0f));
    for (int i = 0; i < 200; ++i) add1.Run(*d_, {4096}, {a, int32_t{4096}});
    a->Release();
    auto b = d_->NewBufferFrom(std::vector<float>(4096, 0.0f));
    d_->Finish();
    std::vector<float> out(4096);
    b->Read(*d_, out);
    ASSERT_EQ(out, std::vector<float>(4096, 0.0f)) << "round " << round;
    b->Release();
  }
}

TEST_F(Pocl, ScalarsArriveIntact) {
  auto k = prog_->Kernel("scalars");
  auto b = d_->NewBuffer(4);
  // uchar and short are bound at their declared sizes.
  k.Run(*d_, {1}, {b, int32_t{200}, int32_t{-1234}, int64_t{-7}, 2.5f});
  std::vector<float> out(4);
  b->Read(*d_, out);
  EXPECT_EQ(out, (std::vector<float>{200, -1234, -7, 2.5f}));
}

TEST_F(Pocl, WorkGroupMemory) {
  auto k = prog_->Kernel("groupsum");
  std::vector<float> in(64);
  for (int i = 0; i < 64; ++i) in[i] = float(i);
  auto bin = d_->NewBufferFrom(in);
  auto bout = d_->NewBuffer(4);
  k.RunLocal(*d_, {64}, std::vector<int64_t>{16}, {bin, bout, int32_t{64}});
  std::vector<float> out(4);
  bout->Read(*d_, out);
  EXPECT_EQ(out, (std::vector<float>{120, 376, 632, 888}));
  k.Run(*d_, {0}, {bin, bout, int32_t{0}});  // an empty range runs nothing
  d_->Finish();
}

// Every kernel source of the tree builds on the device as it is.
TEST_F(Pocl, EverySourceBuilds) {
  namespace fs = std::filesystem;
  int count = 0;
  for (const auto& e : fs::recursive_directory_iterator(fs::path(PELORIN_SOURCE_DIR) / "src")) {
    if (!e.is_regular_file() || e.path().extension() != ".cl") continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string src((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(errorText([&] { d_->Build(src); }), "") << e.path();
    ++count;
  }
  EXPECT_GT(count, 0);
}

TEST_F(Pocl, Errors) {
  std::string err = errorText([&] { d_->Build("__kernel void k(__global float* a) { a[0] = undefined_fn(); }"); });
  EXPECT_EQ(err.rfind("metal: compile: ", 0), 0u) << err;
  EXPECT_GT(err.size(), std::string("metal: compile: ").size());
  EXPECT_EQ(errorText([&] { prog_->Kernel("nope"); }), "metal: no such kernel: failed (nope)");
  EXPECT_EQ(errorText([&] { d_->Build("__kernel void k(__global double* a) {}"); }),
            "cl: \"double\" has no Metal translation");
  // The device stays usable.
  auto k = prog_->Kernel("scalars");
  auto b = d_->NewBuffer(4);
  k.Run(*d_, {1}, {b, int32_t{1}, int32_t{2}, int32_t{3}, 4.0f});
  d_->Finish();
  EXPECT_NE(d_->Name(), "");
  EXPECT_GT(d_->Mem(), 0u);
  EXPECT_LE(d_->FreeMem(), d_->Mem());
}

}  // namespace
}  // namespace pelorin::cl
