// The GPU-resident picture on a real OpenCL device (pocl here): upload and
// download are exact, bands land where they belong, masks keep exactly
// their bytes, and a simulated small device refuses a large plane. Without
// a device the tests skip.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "cl/opencl_bridge.h"
#include "cl/testing/failing_bridge.h"
#include "imgproc/compute.h"
#include "imgproc/gpuimage.h"
#include "imgproc/gpuplanes.h"
#include "imgproc/testutil.h"

namespace pelorin::imgproc {
namespace {

using cl::testing::FailingBridge;

// A private pocl device behind a bridge that counts (and can fail) steps.
struct PrivateGPU {
  PrivateGPU() {
    cl::DeviceInfo info;
    auto bridge = cl::OpenOpenCL(&info);
    if (!bridge) return;
    fail = std::make_shared<FailingBridge>(bridge);
    dev = cl::OpenBridge(fail, info);
    kernels = detail::buildImageKernels(*dev);
  }
  std::shared_ptr<FailingBridge> fail;
  std::unique_ptr<cl::Device> dev;
  std::unique_ptr<detail::ImageKernels> kernels;
};

// A picture with the samples a copy could change: NaN, infinities,
// negative zero, subnormals, and an infrared plane.
RGBPtr oddPicture(int w, int h) {
  RGBPtr p = testutil::Random(w, h, 11, -1.0f, 4.0f);
  const float odd[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity(), -0.0f, std::numeric_limits<float>::denorm_min(),
                       1e-40f};
  for (size_t i = 0; i < std::size(odd) && i * 7 < p->Pix.size(); ++i) p->Pix[i * 7] = odd[i];
  p->IR.assign(size_t(w) * size_t(h), 0.25f);
  return p;
}

class GPUImagePocl : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Device() == nullptr) GTEST_SKIP() << "no OpenCL device";
  }
};

TEST_F(GPUImagePocl, DownloadIsBitIdenticalWithoutInfrared) {
  const RGBPtr pic = oddPicture(37, 23);
  const int64_t live = LiveBytes();
  auto img = UploadGPU(*pic);
  ASSERT_NE(img, nullptr);
  EXPECT_TRUE(gpuImgKernels(img->Device()));
  EXPECT_EQ(img->W, 37);
  EXPECT_EQ(img->H, 23);
  EXPECT_EQ(&img->Source(), pic.get());
  const RGBPtr back = img->Download();
  ASSERT_EQ(back->W, 37);
  ASSERT_EQ(back->H, 23);
  ASSERT_EQ(back->Pix.size(), pic->Pix.size());
  EXPECT_EQ(std::memcmp(back->Pix.data(), pic->Pix.data(), pic->Pix.size() * sizeof(float)), 0);
  EXPECT_TRUE(back->IR.empty());
  img->Release();
  EXPECT_EQ(LiveBytes(), live);
}

// Bands of 3 rows through a 3-row staging buffer: 7 rows take 3 bands
// (3, 3, 1), each spread into its own rows.
TEST_F(GPUImagePocl, BandsLandInTheirRows) {
  PrivateGPU g;
  ASSERT_NE(g.kernels, nullptr);
  const RGBPtr pic = oddPicture(10, 7);
  std::vector<std::vector<float>> planes(3, std::vector<float>(70));
  {
    DeviceLock lock(*g.dev);
    auto staging = g.dev->NewBuffer(3 * 10 * 3);
    auto p0 = g.dev->NewBuffer(70), p1 = g.dev->NewBuffer(70), p2 = g.dev->NewBuffer(70);
    g.fail->Reset();
    uploadPlanes(*g.dev, g.kernels->at("deinterleave"), *pic, 3, *staging, *p0, *p1, *p2);
    EXPECT_EQ(g.fail->dispatches, 3);
    p0->Read(*g.dev, planes[0]);
    p1->Read(*g.dev, planes[1]);
    p2->Read(*g.dev, planes[2]);
  }
  for (size_t i = 0; i < 70; ++i) {
    for (size_t c = 0; c < 3; ++c) {
      EXPECT_EQ(std::memcmp(&planes[c][i], &pic->Pix[3 * i + c], sizeof(float)), 0) << i << " " << c;
    }
  }
}

// 15 pixels: four words, the last byte padding. MaskBytes answers exactly
// the 15 bytes; the padding is zero.
TEST_F(GPUImagePocl, MasksKeepExactlyTheirBytes) {
  PrivateGPU g;
  ASSERT_NE(g.kernels, nullptr);
  const RGBPtr pic = oddPicture(5, 3);
  auto img = GPUImage::upload(*pic, *g.dev, *g.kernels);
  ASSERT_NE(img, nullptr);
  std::vector<uint8_t> bytes(15);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 37 + 1);
  cl::Buffer& m = img->UploadMask(bytes);
  ASSERT_EQ(m.Len(), 4);
  EXPECT_EQ(img->MaskBytes(m), bytes);
  std::vector<float> words(4);
  {
    DeviceLock lock(*g.dev);
    m.Read(*g.dev, words);
  }
  uint8_t raw[16];
  std::memcpy(raw, words.data(), 16);
  EXPECT_EQ(raw[15], 0);
  // A buffer too short for the mask: the device layer's error, unchanged.
  std::unique_ptr<cl::Buffer> small = g.dev->NewBuffer(3);
  EXPECT_EQ(pelorin::testutil::errorText([&] { img->MaskBytes(*small); }), "cl: read past buffer");
  small->Release();
  img->Release();
}

// PELORIN_GPU_MEM_GB makes a small device: a plane beyond its largest
// buffer is refused with nothing allocated; a smaller picture goes up.
TEST_F(GPUImagePocl, PlaneBeyondMaxAllocIsRefused) {
  ::setenv("PELORIN_GPU_MEM_GB", "0.004", 1);  // about 4 MiB, 1 MiB a buffer
  PrivateGPU g;
  ::unsetenv("PELORIN_GPU_MEM_GB");
  ASSERT_NE(g.kernels, nullptr);
  ASSERT_LE(g.dev->MaxAlloc(), uint64_t(4) << 20);
  const int64_t live = LiveBytes();
  const int side = int(std::sqrt(double(g.dev->MaxAlloc()) / 4)) + 1;
  const RGBPtr big = testutil::Random(side, side, 4);
  g.fail->Reset();
  EXPECT_EQ(GPUImage::upload(*big, *g.dev, *g.kernels), nullptr);
  EXPECT_EQ(g.fail->buffers, 0);
  EXPECT_EQ(LiveBytes(), live);
  const RGBPtr small = testutil::Random(60, 40, 5);
  auto img = GPUImage::upload(*small, *g.dev, *g.kernels);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img->Download()->Pix, small->Pix);
}

}  // namespace
}  // namespace pelorin::imgproc
