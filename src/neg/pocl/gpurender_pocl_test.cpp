// The GPU renderers on a real OpenCL device (pocl in CI), streamed and
// resident: their pictures equal the CPU renderer's over modes, turns, lens
// corrections, keystones and sharpening; bands of any height give the same
// bits; a failure at any step answers "not done" with every buffer given
// back; and the renderer uses them when it owns the picture. CTest points
// the loader at pocl alone with PELORIN_OPENCL_CPU=1; without a device the
// tests skip.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>

#include "cl/device.h"
#include "cl/opencl_bridge.h"
#include "cl/testing/failing_bridge.h"
#include "imgproc/compute.h"
#include "imgproc/dustmask.h"
#include "imgproc/gpuimage.h"
#include "imgproc/grain.h"
#include "imgproc/lens.h"
#include "imgproc/warp.h"
#include "neg/gpurender.h"
#include "neg/render.h"
#include "neg/testing/renderinputs.h"
#include "nn/testing/kvnn.h"
#include "nn/testing/nets.h"

namespace pelorin::neg {
namespace {

using imgproc::Rect;
using imgproc::RGB;
using imgproc::RGBPtr;
using nn::testing::LogCapture;
using pelorin::neg::testing::textured;

constexpr std::array<float, 9> kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};

Params recipe(const std::string& mode) {
  Params p = Defaults(StockByKey(mode == "pos" ? "c41" : mode));
  p.Mode = mode;
  if (mode == "c41" || mode == "bw") {
    p.Base = {0.8f, 0.55f, 0.35f};
    p.DLo = {0.1f, 0.2f, 0.3f};
    p.DHi = {2.0f, 2.1f, 2.2f};
  }
  return p;
}

std::shared_ptr<Lens> lensRecord() {
  auto l = std::make_shared<Lens>();
  l->CalCrop = 1;
  l->FrameMM = {36, 24};
  return l;
}

// The lens cases of the table.
std::shared_ptr<const Lens> lensCase(int i) {
  switch (i) {
    case 1: {
      auto l = lensRecord();
      l->DistModel = "poly3";
      l->Dist = {0.03, 0, 0};
      l->TCA = std::array<double, 6>{1.002, 0.001, 0, 0.998, -0.001, 0};
      l->Vig = std::array<double, 3>{-0.3, 0.05, -0.01};
      return l;
    }
    case 2: {
      auto l = lensRecord();
      l->DistModel = "ptlens";
      l->Dist = {0.01, -0.03, 0.02};
      return l;
    }
    case 3: {
      auto l = lensRecord();
      l->ManualDist = 0.05;
      l->ManualVig = 0.3;
      return l;
    }
    default:
      return nullptr;
  }
}

const char* const kLensNames[] = {"no lens", "poly3+tca+vig", "ptlens", "manual"};

float maxDiff(const RGB& a, const RGB& b) {
  float m = 0;
  for (size_t i = 0; i < a.Pix.size(); ++i) m = std::max(m, std::abs(a.Pix[i] - b.Pix[i]));
  return m;
}

// The GPU defect mask loads the dust network even when only manual spots
// are painted, and none is built in: a dust-shaped U-Net with every weight
// 0, named through KV_DUST_MODEL before the first load (each test runs in
// a process of its own).
void useZeroDustNet() {
  int floats = 0;
  const std::string header = nn::testing::unetHeader("dust", 3, 1, {2, 2}, &floats);
  const std::string path = ::testing::TempDir() + "/zero-dust.kvnn";
  std::ofstream(path, std::ios::binary) << nn::testing::kvnnFile(header, std::vector<float>(size_t(floats), 0.0f));
  ::setenv("KV_DUST_MODEL", path.c_str(), 1);
}

// A W x H byte mask with the pixels of the box [x0, x1) x [y0, y1) set.
std::vector<uint8_t> boxMask(int W, int H, int x0, int y0, int x1, int y1) {
  std::vector<uint8_t> m(static_cast<size_t>(W) * H, 0);
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) m[static_cast<size_t>(y) * W + x] = 1;
  }
  return m;
}

// A private OpenCL device with the render kernels.
class PrivateGPU : public ::testing::Test {
 protected:
  void open(uint64_t maxAlloc = 0) {
    cl::DeviceInfo info;
    bridge_ = cl::OpenOpenCL(&info);
    if (!bridge_) GTEST_SKIP() << "no OpenCL device";
    if (maxAlloc > 0) info.maxAlloc = maxAlloc;
    dev_ = cl::OpenBridge(bridge_, info);
    k_ = buildRenderKernels(*dev_);
    ASSERT_NE(k_->render, nullptr);
    ASSERT_NE(k_->renderp, nullptr);
  }
  RGBPtr gpu(const RGB& o, const Params& p, int limit) {
    const renderInputs in = renderInputsFor(p, o.W, o.H, limit, kIdentity);
    return renderGPUOn(*dev_, *k_, o, in.outW, in.ks, in.px, in.lens, p.Angle, in.crop, p.Sharpen);
  }
  std::shared_ptr<cl::OpenCLBridge> bridge_;
  std::unique_ptr<cl::Device> dev_;
  std::unique_ptr<renderKernels> k_;
};

// 4 modes x angle 0 and 1.3 degrees x 4 lens cases x keystone off and on x
// sharpening 0 and 0.5: the GPU picture is the CPU render's within 2e-3.
TEST_F(PrivateGPU, EqualsCPURender) {
  open();
  const RGBPtr pic = textured(96, 64, 7);
  LogCapture log;
  int n = 0;
  for (const std::string mode : {"c41", "bw", "e6", "pos"}) {
    for (double angle : {0.0, 1.3}) {
      for (int lens = 0; lens < 4; ++lens) {
        for (bool quad : {false, true}) {
          for (double sharpen : {0.0, 0.5}) {
            Params p = recipe(mode);
            p.Angle = angle;
            p.Crop = {0.05, 0.08, 0.85, 0.8};
            p.Lens = lensCase(lens);
            p.Sharpen = sharpen;
            if (quad) {
              p.Quad =
                  std::make_shared<QuadCorners>(QuadCorners{{{0.1, 0.08}, {0.92, 0.05}, {0.95, 0.9}, {0.06, 0.95}}});
            }
            const std::string name = mode + " angle " + std::to_string(angle) + " " + kLensNames[lens] +
                                     (quad ? " keystone" : "") + " sharpen " + std::to_string(sharpen);
            const RGBPtr want = Render(pic, nullptr, {}, 0, false, p);
            const RGBPtr got = gpu(*pic, p, 0);
            ASSERT_NE(got, nullptr) << name;
            ASSERT_EQ(got->W, want->W) << name;
            ASSERT_EQ(got->H, want->H) << name;
            EXPECT_LE(maxDiff(*got, *want), 2e-3f) << name;
            ++n;
          }
        }
      }
    }
  }
  EXPECT_EQ(n, 128);
  EXPECT_EQ(log.Text(), "");
}

// Quarter turns, mirror and a long-edge limit reach the GPU as the oriented
// picture and the output width.
TEST_F(PrivateGPU, TurnsAndLimit) {
  open();
  const RGBPtr pic = textured(96, 64, 9);
  for (int turns : {1, 2, 3}) {
    for (bool mirror : {false, true}) {
      Params p = recipe("c41");
      p.Rotate90 = turns;
      p.FlipH = mirror;
      p.Angle = -2;
      p.Lens = lensCase(1);
      p.Sharpen = 0.3;
      const RGBPtr want = Render(pic, nullptr, {}, 40, false, p);
      const RGBPtr o = p.Orient(pic);
      const RGBPtr got = gpu(*o, p, 40);
      ASSERT_NE(got, nullptr);
      ASSERT_EQ(got->W, want->W);
      ASSERT_EQ(got->H, want->H);
      EXPECT_LE(maxDiff(*got, *want), 2e-3f) << turns << " " << mirror;
    }
  }
}

// A largest buffer of a few rows gives several bands and exactly the bits
// of one band, sharpening neighbours across band edges included.
TEST_F(PrivateGPU, BandsGiveTheSameBits) {
  open();
  const RGBPtr pic = textured(96, 120, 11);
  Params p = recipe("c41");
  p.Angle = 1.3;
  p.Lens = lensCase(1);
  p.Sharpen = 0.5;
  const RGBPtr one = gpu(*pic, p, 0);
  ASSERT_NE(one, nullptr);

  const uint64_t tiny = 96 * 3 * 4 * 20;  // 20 source rows
  open(tiny);
  const renderInputs in = renderInputsFor(p, pic->W, pic->H, 0, kIdentity);
  const gpuFrame f = gpuFrameFor(pic->W, pic->H, in.outW, in.ks, in.lens, p.Angle, in.crop);
  RenderParams P = renderParams(in.px, pic->W, pic->H, in.ks, p.Sharpen, std::cos(f.Theta), std::sin(f.Theta),
                                pic->W / 2.0, pic->H / 2.0, f.OX, f.OY, f.Scale);
  lensParams(P, f.Lens ? &*f.Lens : nullptr, f.W, f.H);
  const bandPlan plan = planBands(P, f.Lens ? &*f.Lens : nullptr, f.W, f.H, pic->W, pic->H, tiny);
  EXPECT_GE(plan.Source.size(), 4u) << plan.Rows;

  const int64_t live = cl::LiveBytes();
  const RGBPtr banded = gpu(*pic, p, 0);
  ASSERT_NE(banded, nullptr);
  EXPECT_EQ(banded->Pix, one->Pix);
  EXPECT_EQ(cl::LiveBytes(), live);

  // Grids rounded up to whole groups: the items past the band do nothing.
  bridge_->SetRoundUp(true);
  const RGBPtr rounded = gpu(*pic, p, 0);
  ASSERT_NE(rounded, nullptr);
  EXPECT_EQ(rounded->Pix, one->Pix);
}

// A device budget too small for the band buffers: not done, logged, every
// buffer given back.
TEST_F(PrivateGPU, BudgetFailureFallsBack) {
  cl::DeviceInfo info;
  bridge_ = cl::OpenOpenCL(&info);
  if (!bridge_) GTEST_SKIP() << "no OpenCL device";
  info.mem = 60'000;  // 54 kB of buffers: the tone table fits, the bands do not
  info.maxAlloc = info.mem;
  dev_ = cl::OpenBridge(bridge_, info);
  k_ = buildRenderKernels(*dev_);
  const RGBPtr pic = textured(96, 64, 5);
  const int64_t live = cl::LiveBytes();
  LogCapture log;
  EXPECT_EQ(gpu(*pic, recipe("c41"), 0), nullptr);
  EXPECT_EQ(log.Count("gpu render failed, using CPU: cl: GPU memory budget exceeded"), 1) << log.Text();
  EXPECT_EQ(cl::LiveBytes(), live);
}

// The planar kernel folds the quarter turns and the mirror into its
// sampling: from the unturned planes it gives the CPU render of the turned
// picture (turn, crop, lens, keystone, sharpening), for the resident path.
TEST_F(PrivateGPU, PlanarKernelTurnsAsTheCPU) {
  open();
  const RGBPtr pic = textured(96, 64, 13);
  const size_t n = static_cast<size_t>(pic->W) * pic->H;
  std::vector<float> planes[3];
  for (int c = 0; c < 3; ++c) {
    planes[c].resize(n);
    for (size_t i = 0; i < n; ++i) planes[c][i] = pic->Pix[i * 3 + c];
  }
  for (int turns = 0; turns < 4; ++turns) {
    for (bool mirror : {false, true}) {
      for (bool quad : {false, true}) {
        Params p = recipe("c41");
        p.Rotate90 = turns;
        p.FlipH = mirror;
        p.Angle = 1.3;
        p.Lens = lensCase(1);
        p.Sharpen = 0.5;
        if (quad) {
          p.Quad = std::make_shared<QuadCorners>(QuadCorners{{{0.1, 0.08}, {0.92, 0.05}, {0.95, 0.9}, {0.06, 0.95}}});
        }
        const std::string name = std::to_string(turns) + (mirror ? " mirrored" : "") + (quad ? " keystone" : "");
        const RGBPtr want = Render(pic, nullptr, {}, 0, false, p);
        const RGBPtr o = p.Orient(pic);
        const renderInputs in = renderInputsFor(p, o->W, o->H, 0, kIdentity);
        const gpuFrame f = gpuFrameFor(o->W, o->H, in.outW, in.ks, in.lens, p.Angle, in.crop);
        RenderParams P = renderParams(in.px, pic->W, pic->H, in.ks, p.Sharpen, std::cos(f.Theta), std::sin(f.Theta),
                                      o->W / 2.0, o->H / 2.0, f.OX, f.OY, f.Scale);
        lensParams(P, f.Lens ? &*f.Lens : nullptr, f.W, f.H);
        ASSERT_EQ(f.W, want->W) << name;
        ASSERT_EQ(f.H, want->H) << name;
        std::vector<float> got(static_cast<size_t>(f.W) * f.H * 3);
        {
          imgproc::DeviceLock lock(*dev_);
          auto r = dev_->NewBufferFrom(planes[0]);
          auto g = dev_->NewBufferFrom(planes[1]);
          auto b = dev_->NewBufferFrom(planes[2]);
          auto dst = dev_->NewBuffer(static_cast<int64_t>(got.size()));
          auto pb = dev_->NewBufferFrom(P);
          auto lut = dev_->NewBufferFrom(in.px.lut);
          k_->renderp->Run(*dev_, {f.W, f.H},
                           {r, g, b, dst, pb, lut, int32_t{turns}, int32_t{mirror ? 1 : 0}, int32_t{f.W}, int32_t{f.H},
                            int32_t{0}, int32_t{f.H}});
          dst->Read(*dev_, got);
        }
        float m = 0;
        for (size_t i = 0; i < got.size(); ++i) m = std::max(m, std::abs(got[i] - want->Pix[i]));
        EXPECT_LE(m, 2e-3f) << name;
      }
    }
  }
}

// A lens map whose gate has SU or SV 0 is the whole frame's gate, on the
// GPU as in the CPU's lens map.
TEST_F(PrivateGPU, ZeroGateIsTheWholeFrame) {
  open();
  const RGBPtr pic = textured(96, 64, 17);
  const Params p = recipe("c41");
  const Pixel px = Prepare(p, kIdentity);
  const Rect crop{0.05, 0.08, 0.85, 0.8};
  for (int zero = 0; zero < 2; ++zero) {
    imgproc::LensMap m;
    m.HW = 1.5;
    m.HH = 1;
    m.Model = imgproc::LensPoly3;
    m.A = 0.04;
    m.CU = 0.3;
    m.CV = 0.7;
    m.SU = zero == 0 ? 0 : 3;
    m.SV = zero == 1 ? 0 : 3;
    const LensFn lens = [m](int, int) { return std::optional<imgproc::LensMap>(m); };
    const RGBPtr got = renderGPUOn(*dev_, *k_, *pic, 0, std::nullopt, px, lens, 0, crop, 0);
    ASSERT_NE(got, nullptr);
    const auto rows = imgproc::RotateCropLensRows(*pic, 0, &m, 0, crop.X, crop.Y, crop.W, crop.H);
    const RGBPtr want = renderRows(rows, px, 0);
    ASSERT_EQ(got->W, want->W);
    ASSERT_EQ(got->H, want->H);
    EXPECT_LE(maxDiff(*got, *want), 2e-3f) << zero;
  }
}

// ---- The resident path ----

// A private OpenCL device behind a bridge that counts (and can fail) steps,
// with the render and image kernels built on it.
class ResidentGPU : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  void open(uint64_t maxAlloc = 0) {
    cl::DeviceInfo info;
    auto bridge = cl::OpenOpenCL(&info);
    if (!bridge) GTEST_SKIP() << "no OpenCL device";
    if (maxAlloc > 0) info.maxAlloc = maxAlloc;
    fail_ = std::make_shared<cl::testing::FailingBridge>(bridge);
    dev_ = cl::OpenBridge(fail_, info);
    rk_ = buildRenderKernels(*dev_);
    ik_ = imgproc::detail::buildImageKernels(*dev_);
    ASSERT_NE(rk_->renderp, nullptr);
    ASSERT_NE(ik_, nullptr);
  }
  gpuUploader upload() {
    return [this](const RGB& r) { return imgproc::GPUImage::upload(r, *dev_, *ik_); };
  }
  RGBPtr resident(const RGBPtr& pic, const Params& p, int limit, bool heal = false,
                  std::span<const uint8_t> mask = {}) {
    return renderResidentOn(*rk_, upload(), *pic, nullptr, limit, heal, mask, p);
  }
  std::shared_ptr<cl::testing::FailingBridge> fail_;
  std::unique_ptr<cl::Device> dev_;
  std::unique_ptr<renderKernels> rk_;
  std::unique_ptr<imgproc::detail::ImageKernels> ik_;
};

// The table of the streamed test, through the planes: 4 modes x angle 0
// and 1.3 degrees x 4 lens cases x keystone off and on x sharpening 0 and
// 0.5 equal the CPU render within 2e-3, silently, every buffer given back.
TEST_F(ResidentGPU, EqualsCPURender) {
  const RGBPtr pic = textured(96, 64, 7);
  const auto before = pic->Pix;
  const int64_t live = cl::LiveBytes();
  LogCapture log;
  int n = 0;
  for (const std::string mode : {"c41", "bw", "e6", "pos"}) {
    for (double angle : {0.0, 1.3}) {
      for (int lens = 0; lens < 4; ++lens) {
        for (bool quad : {false, true}) {
          for (double sharpen : {0.0, 0.5}) {
            Params p = recipe(mode);
            p.Angle = angle;
            p.Crop = {0.05, 0.08, 0.85, 0.8};
            p.Lens = lensCase(lens);
            p.Sharpen = sharpen;
            if (quad) {
              p.Quad =
                  std::make_shared<QuadCorners>(QuadCorners{{{0.1, 0.08}, {0.92, 0.05}, {0.95, 0.9}, {0.06, 0.95}}});
            }
            const std::string name = mode + " angle " + std::to_string(angle) + " " + kLensNames[lens] +
                                     (quad ? " keystone" : "") + " sharpen " + std::to_string(sharpen);
            const RGBPtr want = Render(pic, nullptr, {}, 0, false, p);
            const RGBPtr got = resident(pic, p, 0);
            ASSERT_NE(got, nullptr) << name;
            ASSERT_EQ(got->W, want->W) << name;
            ASSERT_EQ(got->H, want->H) << name;
            EXPECT_LE(maxDiff(*got, *want), 2e-3f) << name;
            ++n;
          }
        }
      }
    }
  }
  EXPECT_EQ(n, 128);
  EXPECT_EQ(pic->Pix, before);
  EXPECT_EQ(cl::LiveBytes(), live);
  EXPECT_EQ(log.Text(), "");
}

// The quarter turns and mirror are folded into the sampling: the output
// size swaps for odd turns, and a long-edge limit and the camera matrix
// reach the converter as on the CPU.
TEST_F(ResidentGPU, TurnsMirrorLimitAndMatrix) {
  const RGBPtr pic = textured(96, 64, 9);
  imgproc::Meta meta;
  meta.CamToSRGB = {1.2f, -0.1f, -0.1f, -0.05f, 1.1f, -0.05f, 0.0f, -0.2f, 1.2f};
  for (int turns = 0; turns < 4; ++turns) {
    for (bool mirror : {false, true}) {
      for (int limit : {0, 40}) {
        Params p = recipe("c41");
        p.Rotate90 = turns;
        p.FlipH = mirror;
        p.Angle = -2;
        p.Crop = {0.1, 0.05, 0.7, 0.85};
        p.Lens = lensCase(1);
        p.Sharpen = 0.3;
        const std::string name =
            std::to_string(turns) + (mirror ? " mirrored" : "") + " limit " + std::to_string(limit);
        const RGBPtr want = Render(pic, &meta, {}, limit, false, p);
        const RGBPtr got = renderResidentOn(*rk_, upload(), *pic, &meta, limit, false, {}, p);
        ASSERT_NE(got, nullptr) << name;
        ASSERT_EQ(got->W, want->W) << name;
        ASSERT_EQ(got->H, want->H) << name;
        EXPECT_LE(maxDiff(*got, *want), 2e-3f) << name;
      }
    }
  }
}

// With a border chosen the resident render shows the CPU render's framing:
// the border's output crop, with neither the keystone nor the lens record
// applied; and a patched crop far outside the picture gets the CPU's
// clipped size, not millions of pixels.
TEST_F(ResidentGPU, FramingAsTheCPU) {
  const RGBPtr pic = textured(96, 64, 19);
  struct Case {
    const char* name;
    std::string border;
    Rect crop;
    int turns;
  };
  const Case cases[] = {
      {"film border", "film", {0.1, 0.1, 0.5, 0.5}, 0},
      {"film border, turned", "film", {0.1, 0.1, 0.5, 0.5}, 1},
      {"full border", "full", {0.1, 0.1, 0.5, 0.5}, 3},
      {"crop far outside", "", {-40, -30, 5000, 4000}, 0},
      {"crop beyond the right edge", "", {0.6, 0.2, 30, 0.5}, 1},
  };
  for (const Case& c : cases) {
    Params p = recipe("c41");
    p.Border = c.border;
    p.FilmArea = {0.08, 0.12, 0.8, 0.7};
    p.Crop = c.crop;
    p.Rotate90 = c.turns;
    p.Angle = 0.8;
    p.Sharpen = 0.4;
    if (!c.border.empty()) {
      p.Lens = lensCase(1);
      p.Quad = std::make_shared<QuadCorners>(QuadCorners{{{0.1, 0.08}, {0.92, 0.05}, {0.95, 0.9}, {0.06, 0.95}}});
    }
    const RGBPtr want = Render(pic, nullptr, {}, 0, false, p);
    const RGBPtr got = resident(pic, p, 0);
    ASSERT_NE(got, nullptr) << c.name;
    ASSERT_EQ(got->W, want->W) << c.name;
    ASSERT_EQ(got->H, want->H) << c.name;
    EXPECT_LE(maxDiff(*got, *want), 2e-3f) << c.name;
  }
}

TEST(ResidentBandRows, Table) {
  struct Case {
    uint64_t maxAlloc;
    int outW, outH, want;
  };
  const Case cases[] = {
      {uint64_t{1} << 40, 6000, 4000, 4000},        // everything fits: one band
      {uint64_t{1} << 40, 100000, 100000, 894},     // held at 2^30 bytes
      {12 * 100 * 7 + 11, 100, 50, 7},              // whole rows only
      {5, 100, 50, 1},                              // not even one row: still 1
      {uint64_t{1} << 30, 1, 3, 3},                 // at most the output height
  };
  for (const Case& c : cases) {
    EXPECT_EQ(residentBandRows(c.maxAlloc, c.outW, c.outH), c.want) << c.maxAlloc << " " << c.outW;
  }
}

// A largest buffer of a few output rows gives several bands and exactly the
// bits of one band, sharpening neighbours across band edges included.
TEST_F(ResidentGPU, BandsGiveTheSameBits) {
  const RGBPtr pic = textured(96, 120, 11);
  Params p = recipe("c41");
  p.Rotate90 = 1;
  p.Angle = 1.3;
  p.Lens = lensCase(1);
  p.Sharpen = 0.5;
  const RGBPtr one = resident(pic, p, 0);
  ASSERT_NE(one, nullptr);
  // The smallest largest buffer that still takes a plane: the output's
  // three floats a pixel need several bands of it.
  const uint64_t tiny = static_cast<uint64_t>(pic->W) * pic->H * 4;
  const int rows = residentBandRows(tiny, one->W, one->H);
  ASSERT_LT(rows * 2, one->H);
  open(tiny);
  fail_->Reset();
  const RGBPtr banded = resident(pic, p, 0);
  ASSERT_NE(banded, nullptr);
  EXPECT_EQ(banded->Pix, one->Pix);
  // One dispatch for the upload's de-interleave and one for every band.
  EXPECT_EQ(fail_->dispatches.load(), 1 + (one->H + rows - 1) / rows);
}

// Healing on the device under a cached mask of exactly W*H bytes: the
// render is the CPU render of the planes healed by GPUImage::Heal under
// that mask with the grain curve of the unhealed picture; the picture
// itself is never changed, and the count of GPU heals rises by one.
TEST_F(ResidentGPU, HealsUnderTheCachedMask) {
  const RGBPtr pic = textured(96, 64, 23);
  for (int y = 21; y < 25; ++y) {
    for (int x = 31; x < 37; ++x) {
      float* v = pic->Pix.data() + (static_cast<size_t>(y) * 96 + x) * 3;
      v[0] = v[1] = v[2] = 0.02f;  // a speck the heal removes
    }
  }
  const auto before = pic->Pix;
  Params p = recipe("c41");
  p.Rotate90 = 1;
  p.Angle = 0.6;
  p.Sharpen = 0.3;
  p.Dust.Spots = {{0.9, 0.9, 0.01}};  // healing asked for; the cached mask wins
  const std::vector<uint8_t> mask = boxMask(96, 64, 30, 20, 38, 26);

  const int64_t heals = GPUHeals();
  const RGBPtr got = resident(pic, p, 0, true, mask);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(GPUHeals(), heals + 1);
  EXPECT_EQ(pic->Pix, before);

  auto img = imgproc::GPUImage::upload(*pic, *dev_, *ik_);
  ASSERT_NE(img, nullptr);
  img->Heal(img->UploadMask(mask), imgproc::GrainCurveOf(*pic));
  const RGBPtr healed = img->Download();
  img->Release();
  const RGBPtr want = Render(healed, nullptr, {}, 0, false, p);
  ASSERT_EQ(got->W, want->W);
  ASSERT_EQ(got->H, want->H);
  EXPECT_LE(maxDiff(*got, *want), 2e-3f);
  // And the heal did something the unhealed render does not show.
  EXPECT_GT(maxDiff(*got, *Render(pic, nullptr, {}, 0, false, p)), 1e-2f);
  // With the heal switch off the mask is not used.
  const RGBPtr off = resident(pic, p, 0, false, mask);
  ASSERT_NE(off, nullptr);
  EXPECT_LE(maxDiff(*off, *Render(pic, nullptr, {}, 0, false, p)), 2e-3f);
  EXPECT_EQ(GPUHeals(), heals + 1);
}

// A cached mask one byte short (or long) is no mask: the GPU mask of the
// dust settings (here the manual spot alone) is healed instead.
TEST_F(ResidentGPU, MaskOfAnotherLengthTakesTheGPUMask) {
  useZeroDustNet();
  const RGBPtr pic = textured(96, 64, 29);
  Params p = recipe("c41");
  p.Dust.Spots = {{0.25, 0.5, 0.04}};
  auto img = imgproc::GPUImage::upload(*pic, *dev_, *ik_);
  ASSERT_NE(img, nullptr);
  const imgproc::DustOptions& d = p.Dust;
  img->Heal(img->DustMask(d.Auto, d.Spots, d.Engine, d.Hair, d.Sensitivity, d.MaxSize), imgproc::GrainCurveOf(*pic));
  const RGBPtr want = Render(img->Download(), nullptr, {}, 0, false, p);
  img->Release();
  const size_t n = static_cast<size_t>(pic->W) * pic->H;
  for (size_t len : {n - 1, n + 1, size_t{0}}) {
    const std::vector<uint8_t> everything(len, 1);  // would heal the whole picture
    const RGBPtr got = resident(pic, p, 0, true, everything);
    ASSERT_NE(got, nullptr) << len;
    EXPECT_LE(maxDiff(*got, *want), 2e-3f) << len;
  }
}

// A failure injected at every buffer, dispatch and read of the resident
// render in turn: not done, no log line, every buffer given back.
TEST_F(ResidentGPU, EveryFailureIsNotDone) {
  const RGBPtr pic = textured(64, 48, 21);
  const auto before = pic->Pix;
  Params p = recipe("c41");
  p.Angle = 1.3;
  p.Sharpen = 0.5;
  p.Dust.Spots = {{0.5, 0.5, 0.05}};
  const std::vector<uint8_t> mask = boxMask(64, 48, 20, 20, 26, 25);
  for (bool heal : {false, true}) {
    fail_->Reset();
    ASSERT_NE(resident(pic, p, 0, heal, mask), nullptr) << heal;
    const int buffers = fail_->buffers, dispatches = fail_->dispatches, finishes = fail_->finishes;
    ASSERT_GE(buffers, heal ? 10 : 6);  // planes, staging, (mask, heal's), P, tone table, band
    ASSERT_GE(dispatches, 2);
    ASSERT_GE(finishes, 1);
    const int64_t live = cl::LiveBytes();
    LogCapture log;
    const auto each = [&](const char* what, std::atomic<int>& at, int steps) {
      for (int i = 1; i <= steps; ++i) {
        fail_->Reset();
        at = i;
        EXPECT_EQ(resident(pic, p, 0, heal, mask), nullptr) << what << " " << i << " heal " << heal;
        EXPECT_EQ(cl::LiveBytes(), live) << what << " " << i << " heal " << heal;
      }
    };
    each("buffer", fail_->failBufferAt, buffers);
    each("dispatch", fail_->failDispatchAt, dispatches);
    each("finish", fail_->failFinishAt, finishes);
    EXPECT_EQ(log.Text(), "");
  }
  EXPECT_EQ(pic->Pix, before);
}

// CleanDust's and DetectDust's GPU steps with a failure injected at every
// buffer, dispatch and read in turn: not done, every buffer given back.
TEST_F(ResidentGPU, DustStepsFailToNotDone) {
  useZeroDustNet();
  const RGBPtr pic = textured(64, 48, 31);
  imgproc::DustOptions d;
  d.Spots = {{0.5, 0.5, 0.05}, {0.1, 0.9, 0.02}};
  for (bool clean : {false, true}) {
    const auto run = [&] {
      return clean ? cleanDustGPUWith(upload(), *pic, d) != nullptr
                   : detectDustGPUWith(upload(), *pic, d).has_value();
    };
    fail_->Reset();
    ASSERT_TRUE(run()) << clean;
    const int buffers = fail_->buffers, dispatches = fail_->dispatches, finishes = fail_->finishes;
    const int64_t live = cl::LiveBytes();
    const auto each = [&](const char* what, std::atomic<int>& at, int steps) {
      for (int i = 1; i <= steps; ++i) {
        fail_->Reset();
        at = i;
        EXPECT_FALSE(run()) << what << " " << i << " clean " << clean;
        EXPECT_EQ(cl::LiveBytes(), live) << what << " " << i << " clean " << clean;
      }
    };
    each("buffer", fail_->failBufferAt, buffers);
    each("dispatch", fail_->failDispatchAt, dispatches);
    each("finish", fail_->failFinishAt, finishes);
  }
}

// Through the shared device as the program runs it: an owned render takes
// the resident path (the same bits as renderResident itself) and stays
// within the tolerance of the CPU render of the same picture.
TEST(SharedGPU, OwnedRenderUsesTheGPU) {
  LogCapture log;
  if (imgproc::Device() == nullptr) GTEST_SKIP() << "no OpenCL device";
  const RGBPtr pic = textured(96, 64, 3);
  Params p = recipe("c41");
  p.Rotate90 = 3;
  p.Angle = 1.3;
  p.Lens = lensCase(1);
  p.Sharpen = 0.5;
  ASSERT_TRUE(residentFits(pic->W, pic->H));
  const RGBPtr direct = renderResident(pic, nullptr, 50, false, {}, p);
  ASSERT_NE(direct, nullptr) << log.Text();

  RenderSource src{pic->Clone(), nullptr, {}};
  const RGBPtr owned = RenderOwned(src, 50, false, p);
  EXPECT_EQ(src.Img, nullptr);
  ASSERT_NE(owned, nullptr);
  EXPECT_EQ(owned->Pix, direct->Pix);
  const RGBPtr cpu = Render(pic, nullptr, {}, 50, false, p);
  ASSERT_EQ(cpu->W, owned->W);
  ASSERT_EQ(cpu->H, owned->H);
  EXPECT_LE(maxDiff(*owned, *cpu), 2e-3f);

  // The streamed path on the same device, as render takes it when the
  // resident one is not done.
  const RGBPtr o = p.Orient(pic);
  const renderInputs in = renderInputsFor(p, o->W, o->H, 50, kIdentity);
  const RGBPtr streamed = renderGPU(*o, in.outW, in.ks, in.px, in.lens, p.Angle, in.crop, p.Sharpen);
  ASSERT_NE(streamed, nullptr);
  EXPECT_LE(maxDiff(*streamed, *cpu), 2e-3f);
  EXPECT_EQ(log.Count("gpu render"), 0) << log.Text();
}

// An owned render that heals under its cached mask heals on the card (the
// resident path: the same bits as renderResident, one more GPU heal); a
// positive that heals keeps to the processors' heal.
TEST(SharedGPU, OwnedHealedRenderHealsOnTheCard) {
  if (imgproc::Device() == nullptr) GTEST_SKIP() << "no OpenCL device";
  const RGBPtr pic = textured(96, 64, 37);
  Params p = recipe("c41");
  p.Dust.Spots = {{0.5, 0.5, 0.02}};
  const std::vector<uint8_t> mask = boxMask(96, 64, 40, 30, 46, 35);
  const int64_t heals = GPUHeals();
  const RGBPtr direct = renderResident(pic, nullptr, 0, true, mask, p);
  ASSERT_NE(direct, nullptr);
  EXPECT_EQ(GPUHeals(), heals + 1);
  RenderSource src{pic->Clone(), nullptr, mask};
  const RGBPtr owned = RenderOwned(src, 0, true, p);
  ASSERT_NE(owned, nullptr);
  EXPECT_EQ(owned->Pix, direct->Pix);
  EXPECT_EQ(GPUHeals(), heals + 2);

  p.Mode = "pos";
  RenderSource pos{pic->Clone(), nullptr, mask};
  ASSERT_NE(RenderOwned(pos, 0, true, p), nullptr);
  EXPECT_EQ(GPUHeals(), heals + 2);
}

// A dark speck under a manual spot on a flat picture with an infrared
// plane.
RGBPtr speckled() {
  RGBPtr pic = imgproc::NewRGB(80, 60);
  for (size_t i = 0; i < pic->Pix.size(); ++i) pic->Pix[i] = 0.5f + 0.02f * static_cast<float>((i * 7919) % 5) / 4;
  for (int y = 28; y <= 32; ++y) {
    for (int x = 38; x <= 42; ++x) {
      float* s = pic->Pix.data() + (static_cast<size_t>(y) * 80 + x) * 3;
      s[0] = s[1] = s[2] = 0.02f;
    }
  }
  pic->IR.assign(80 * 60, 0.8f);
  return pic;
}

// CleanDust heals on the card: the picture comes back healed where the
// spot is, bit for bit elsewhere, without its infrared plane (the planes
// carry none), and the GPU heal count rises. The "classic" engine and
// positives keep to the processors.
TEST(SharedGPU, CleanDustHealsOnTheCard) {
  useZeroDustNet();
  if (imgproc::Device() == nullptr) GTEST_SKIP() << "no OpenCL device";
  const RGBPtr pic = speckled();
  Params p = recipe("c41");
  p.Dust.Spots = {{0.5, 0.5, 0.05}};  // radius 4 px round (40, 30)
  const imgproc::DefectMask mask = imgproc::DustMask(*pic, p.Dust);

  const int64_t heals = GPUHeals();
  RenderSource src{pic->Clone(), nullptr, {}};
  const RGBPtr out = CleanDust(src, p);
  EXPECT_EQ(src.Img, nullptr);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(GPUHeals(), heals + 1);
  EXPECT_TRUE(out->IR.empty());
  ASSERT_EQ(out->Pix.size(), pic->Pix.size());
  for (size_t i = 0; i < mask.size(); ++i) {
    for (size_t c = 0; c < 3; ++c) {
      if (mask[i] == 0) {
        ASSERT_EQ(out->Pix[3 * i + c], pic->Pix[3 * i + c]) << i;
      } else {
        EXPECT_NEAR(out->Pix[3 * i + c], 0.51f, 0.05f) << i;
      }
    }
  }

  for (const auto& [mode, engine] : {std::pair<std::string, std::string>{"c41", "classic"}, {"pos", ""}}) {
    Params q = p;
    q.Mode = mode;
    q.Dust.Engine = engine;
    RenderSource s2{pic->Clone(), nullptr, {}};
    const RGBPtr cpu = CleanDust(s2, q);
    EXPECT_EQ(GPUHeals(), heals + 1) << mode << " " << engine;
    EXPECT_FALSE(cpu->IR.empty()) << mode << " " << engine;  // the processors' path keeps it
  }
}

// DetectDust's mask comes from the device, the size of the picture, and
// equals the processors' mask of the same settings (the manual spots
// alone); the "classic" engine gets none.
TEST(SharedGPU, DetectDustMasksOnTheCard) {
  useZeroDustNet();
  if (imgproc::Device() == nullptr) GTEST_SKIP() << "no OpenCL device";
  const RGBPtr pic = speckled();
  Params p = recipe("c41");
  p.Dust.Spots = {{0.5, 0.5, 0.05}, {0.02, 0.98, 0.03}, {1.5, 0.5, 0.1}};
  const int64_t live = imgproc::LiveBytes();
  const auto got = DetectDust(*pic, p);
  ASSERT_TRUE(got.has_value());
  const imgproc::DefectMask want = imgproc::DustMask(*pic, p.Dust);
  ASSERT_EQ(got->size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ((*got)[i], want[i] != 0 ? 1 : 0) << i;
  EXPECT_EQ(imgproc::LiveBytes(), live);
  p.Dust.Engine = "classic";
  EXPECT_FALSE(DetectDust(*pic, p).has_value());
}

}  // namespace
}  // namespace pelorin::neg
