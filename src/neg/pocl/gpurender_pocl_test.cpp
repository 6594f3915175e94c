// The GPU renderers on a real OpenCL device (pocl in CI), streamed and
// resident: their pictures equal the CPU renderer's over modes, turns, lens
// corrections, keystones and sharpening; bands of any height give the same
// bits; a failure at any step answers "not done" with every buffer given
// back; and the renderer uses them when it owns the picture. CTest points
// the loader at pocl alone with PELORIN_OPENCL_CPU=1; without a device the
// tests skip.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "cl/device.h"
#include "cl/opencl_bridge.h"
#include "cl/testing/failing_bridge.h"
#include "imgproc/compute.h"
#include "imgproc/gpuimage.h"
#include "imgproc/lens.h"
#include "imgproc/warp.h"
#include "neg/gpurender.h"
#include "neg/render.h"
#include "neg/testing/renderinputs.h"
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

// A failure injected at every buffer, dispatch and read of the resident
// render in turn: not done, no log line, every buffer given back.
TEST_F(ResidentGPU, EveryFailureIsNotDone) {
  const RGBPtr pic = textured(64, 48, 21);
  Params p = recipe("c41");
  p.Angle = 1.3;
  p.Sharpen = 0.5;
  fail_->Reset();
  ASSERT_NE(resident(pic, p, 0), nullptr);
  const int buffers = fail_->buffers, dispatches = fail_->dispatches, finishes = fail_->finishes;
  ASSERT_GE(buffers, 6);  // three planes, staging, P, tone table, band
  ASSERT_GE(dispatches, 2);
  ASSERT_GE(finishes, 1);
  const int64_t live = cl::LiveBytes();
  LogCapture log;
  const auto each = [&](const char* what, std::atomic<int>& at, int steps) {
    for (int i = 1; i <= steps; ++i) {
      fail_->Reset();
      at = i;
      EXPECT_EQ(resident(pic, p, 0), nullptr) << what << " " << i;
      EXPECT_EQ(cl::LiveBytes(), live) << what << " " << i;
    }
  };
  each("buffer", fail_->failBufferAt, buffers);
  each("dispatch", fail_->failDispatchAt, dispatches);
  each("finish", fail_->failFinishAt, finishes);
  EXPECT_EQ(log.Text(), "");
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

}  // namespace
}  // namespace pelorin::neg
