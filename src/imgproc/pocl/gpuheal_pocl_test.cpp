// The resident picture's defect mask and heal on a real OpenCL device (pocl
// here): the mask against the processors' engines it repeats (the network
// engine with a network whose logits depend only on the tile position, the
// infrared engine, the manual spots), the heal's reach, repeatability and
// grain, and a failure injected at every device step of both. Without a
// device the tests skip.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "base/error.h"
#include "cl/opencl_bridge.h"
#include "cl/testing/failing_bridge.h"
#include "imgproc/compute.h"
#include "imgproc/dustmask.h"
#include "imgproc/dustnet.h"
#include "imgproc/gpuimage.h"
#include "imgproc/irdust.h"
#include "imgproc/testing/models.h"
#include "imgproc/testutil.h"

namespace pelorin::imgproc {
namespace {

using cl::testing::FailingBridge;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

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

// Logits that depend only on the position (x, y) inside a 2048-pixel tile:
// three discs of radius 6 (+6, confident) inside rings out to 10 (-1,
// possible at the default sensitivity), a thin horizontal line of +6, and
// -8 elsewhere. The discs sit at picture pixels (236, 236), (436, 336) and
// (636, 536) of a full-size tile.
std::vector<float> positionLogits(std::span<const float>, int w, int h, int) {
  std::vector<float> out(size_t(w) * size_t(h), -8.0f);
  const int centres[][2] = {{300, 300}, {500, 400}, {700, 600}};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      float& v = out[size_t(y) * size_t(w) + size_t(x)];
      for (const auto& c : centres) {
        const int d2 = (x - c[0]) * (x - c[0]) + (y - c[1]) * (y - c[1]);
        if (d2 <= 36) v = 6.0f;
        else if (d2 <= 100) v = std::max(v, -1.0f);
      }
      if (y >= 800 && y < 802 && x >= 200 && x < 900) v = 6.0f;
    }
  }
  return out;
}

// Film light (0.55 .. 0.65) with dark discs and a dark line where the
// full-size logits mark them.
RGBPtr dustyPicture(int w, int h) {
  RGBPtr p = testutil::Random(w, h, 21, 0.55f, 0.65f);
  const int centres[][2] = {{236, 236}, {436, 336}, {636, 536}};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      bool dark = y >= 736 && y < 738 && x >= 136 && x < 836;
      for (const auto& c : centres) dark |= (x - c[0]) * (x - c[0]) + (y - c[1]) * (y - c[1]) <= 36;
      if (!dark) continue;
      for (int c = 0; c < 3; ++c) p->Pix[3 * (size_t(y) * size_t(w) + size_t(x)) + size_t(c)] = 0.08f;
    }
  }
  return p;
}

std::vector<uint8_t> ones(std::vector<uint8_t> m) {
  for (uint8_t& b : m) b = b != 0 ? 1 : 0;
  return m;
}

class GPUHealPocl : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Device() == nullptr) GTEST_SKIP() << "no OpenCL device";
  }
};

// The network engine: at the two scales of a 1200 x 900 picture the GPU mask
// is the processors' dustMaskAI mask, thresholds, hysteresis, verification,
// dilation and hair stages (faint hairs for "faint" and "experimental")
// included, and the network is the one the hair setting names. Pixels
// whose logit lies within 1e-5 of a threshold may go either way; the test
// names them if there are any.
TEST_F(GPUHealPocl, AutoMaskEqualsTheNetworkEngine) {
  const RGBPtr pic = dustyPicture(1200, 900);
  testing::DeviceModel net(*Device(), positionLogits, testing::ModelShape{"dust", 3, 1, 1});
  std::vector<std::string> names;
  const DustLoader load = [&](std::string_view name) -> Model* {
    names.emplace_back(name);
    return &net;
  };
  for (const auto& [sensitivity, hair, model] :
       {std::tuple{0.0, "", ""}, std::tuple{0.2, "faint", ""}, std::tuple{0.9, "experimental", "v4b"}}) {
    auto img = UploadGPU(*pic);
    ASSERT_NE(img, nullptr);
    const int runs = net.DeviceRuns();
    names.clear();
    cl::Buffer& m = img->dustMaskWith(true, {}, "", hair, sensitivity, 0, load);
    EXPECT_EQ(net.DeviceRuns() - runs, 2) << "1200 x 900 and 600 x 450, one tile each";
    EXPECT_EQ(names, std::vector<std::string>{model}) << hair;
    const std::vector<uint8_t> gpu = img->MaskBytes(m);
    img->Release();

    DustOptions o;
    o.Auto = true;
    o.Sensitivity = sensitivity;
    o.Hair = hair;
    const std::optional<DefectMask> cpu = detail::dustMaskAI(*pic, o.EffectiveSensitivity(), o, load);
    ASSERT_TRUE(cpu.has_value());
    const std::optional<Plane> L = detail::dustProbNet(*pic, "", load);
    ASSERT_TRUE(L.has_value());
    const detail::DustThresholds t = detail::maskThresholds(sensitivity);
    int near = 0;
    for (const float v : *L) near += std::fabs(v - t.high) < 1e-5f || std::fabs(v - t.low) < 1e-5f;
    int set = 0, differ = 0;
    for (size_t i = 0; i < gpu.size(); ++i) {
      set += gpu[i] != 0;
      differ += (gpu[i] != 0) != ((*cpu)[i] != 0);
    }
    EXPECT_GT(set, 100) << sensitivity;
    if (near == 0) EXPECT_EQ(differ, 0) << sensitivity;
    else EXPECT_LE(differ, 50 * near) << sensitivity << ": " << near << " pixels at a threshold";
  }
}

// Scales by the sizes the network sees: a 6000 x 4 picture runs 5000 x 3
// (three tiles), 2500 x 2 (two) and the full 6000 x 4 (four); long edge
// 1000 runs once.
TEST_F(GPUHealPocl, NetworkRunsAtEachScale) {
  for (const auto& [w, h, tiles] : {std::tuple{6000, 4, 9}, std::tuple{1000, 8, 1}, std::tuple{1200, 8, 2}}) {
    const RGBPtr pic = testutil::Random(w, h, 3, 0.2f, 0.8f);
    testing::DeviceModel net(*Device(), positionLogits, testing::ModelShape{"dust", 3, 1, 1});
    auto img = UploadGPU(*pic);
    ASSERT_NE(img, nullptr);
    img->dustMaskWith(true, {}, "", "", 0.5, 0, [&](std::string_view) -> Model* { return &net; });
    EXPECT_EQ(net.DeviceRuns(), tiles) << w << "x" << h;
  }
}

// Without auto no network runs and the mask holds exactly the spots,
// undilated, as paintSpots paints them: one inside, one partly outside,
// one wholly outside, one of radius 0, one with a NaN, infinite and huge
// centres; and, alone, an infinite radius, which covers the picture.
TEST_F(GPUHealPocl, WithoutAutoTheMaskIsTheSpots) {
  const RGBPtr pic = testutil::Random(61, 40, 4);
  const std::vector<std::vector<Spot>> lists = {
      {{0.5, 0.5, 0.05}, {-0.01, 0.2, 0.1}, {2.0, 2.0, 0.01}, {0.3, 0.7, 0.0}, {kNaN, 0.5, 0.1}, {kInf, 0.5, 0.01},
       {kInf, 0.5, kInf}, {1e300, 0.5, 0.01}, {0.2, -1e30, 0.01}, {0.99, 0.99, 0.02}},
      {{0.5, 0.5, kInf}}};
  testing::DeviceModel net(*Device(), positionLogits, testing::ModelShape{"dust", 3, 1, 1});
  for (const std::vector<Spot>& spots : lists) {
    const int64_t live = LiveBytes();
    auto img = UploadGPU(*pic);
    ASSERT_NE(img, nullptr);
    const std::vector<uint8_t> got = img->MaskBytes(
        img->dustMaskWith(false, spots, "", "", 0.5, 0, [&](std::string_view) -> Model* { return &net; }));
    EXPECT_EQ(img->BufferCount(), 4u) << "the planes and the mask";
    img->Release();
    EXPECT_EQ(LiveBytes(), live);
    DefectMask want(got.size(), 0);
    paintSpots(want, 61, 40, spots);
    EXPECT_EQ(got, want) << spots.size();
    int set = 0;
    for (const uint8_t b : want) set += b;
    EXPECT_GT(set, 30);
  }
  EXPECT_EQ(net.CallCount(), 0);
}

// An infrared plane that shows dust: with an empty engine, and with any
// engine other than "classic" and "ai", the mask is the processors'
// DustMask, uploaded, and no network is loaded. With "ai" the network is
// loaded, and its error comes back unchanged.
TEST_F(GPUHealPocl, InfraredBranchIsTheProcessorsMask) {
  const RGBPtr pic = testutil::Random(160, 120, 8, 0.3f, 0.9f);
  pic->IR.assign(size_t(160) * 120, 0.8f);
  for (int y = 40; y < 46; ++y) {
    for (int x = 50; x < 56; ++x) pic->IR[size_t(y) * 160 + size_t(x)] = 0.05f;
  }
  ASSERT_TRUE(irCrosstalk(*pic).usable);
  const std::vector<Spot> spots = {{0.9, 0.1, 0.02}};
  const DustLoader refuse = [](std::string_view) -> Model* { throw base::Error("test: no network"); };
  for (const std::string engine : {"", "experimental", "irdust"}) {
    DustOptions o;
    o.Auto = true;
    o.Sensitivity = 0.6;
    o.Spots = spots;
    o.Engine = engine;
    const DefectMask want = ones(DustMask(*pic, o));
    auto img = UploadGPU(*pic);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->MaskBytes(img->dustMaskWith(true, spots, engine, "", 0.6, 0, refuse)), want) << engine;
    int set = 0;
    for (const uint8_t b : want) set += b;
    EXPECT_GT(set, 36) << engine;
  }
  auto img = UploadGPU(*pic);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(pelorin::testutil::errorText([&] { img->dustMaskWith(true, spots, "ai", "", 0.6, 0, refuse); }),
            "test: no network");
}

// A uniform picture, masked but for a 4-pixel frame: pixels more than 192
// (and the jitter) from the frame have no donor and get grain noise whose
// sample sigma per channel is sqrt(shared^2 + own^2) of the curve.
TEST_F(GPUHealPocl, FarPixelsGetTheCurvesGrain) {
  const int S = 820;
  RGBPtr pic = NewRGB(S, S);
  std::fill(pic->Pix.begin(), pic->Pix.end(), 0.25f);
  std::vector<uint8_t> mask(size_t(S) * S, 0);
  for (int y = 4; y < S - 4; ++y) {
    for (int x = 4; x < S - 4; ++x) mask[size_t(y) * S + size_t(x)] = 1;
  }
  GrainCurve curve;
  curve.Lo = -5;
  curve.Step = 0.5f;
  for (auto& band : curve.Sig) band = {0.02f, 0.01f, 0.03f, 0.05f};

  auto img = UploadGPU(*pic);
  ASSERT_NE(img, nullptr);
  img->Heal(img->UploadMask(mask), curve);
  const RGBPtr out = img->Download();
  img->Release();

  double sum[3] = {}, sq[3] = {};
  int n = 0;
  const int far = 4 + 2 + 192 + 2;
  for (int y = far; y < S - far; ++y) {
    for (int x = far; x < S - far; ++x) {
      const size_t i = size_t(y) * S + size_t(x);
      for (int c = 0; c < 3; ++c) {
        const double d = std::log(double(out->Pix[3 * i + size_t(c)])) - std::log(0.25);
        sum[c] += d;
        sq[c] += d * d;
      }
      ++n;
    }
  }
  ASSERT_GE(n, 100000);
  for (int c = 0; c < 3; ++c) {
    const double mean = sum[c] / n;
    const double sigma = std::sqrt(sq[c] / n - mean * mean);
    const double want = std::hypot(0.02, curve.Sig[0][size_t(c) + 1]);
    EXPECT_NEAR(sigma, want, 0.05 * want) << c;
    EXPECT_NEAR(mean, 0.0, 0.05 * want) << c;
  }
  // Near the frame a donor exists: its detail is 0 on a flat picture.
  EXPECT_NEAR(out->Pix[3 * (size_t(10) * S + 10) + 1], 0.25f, 1e-4f);
}

// Only masked pixels change, bit for bit elsewhere; the same heal twice
// gives the same bits; an empty mask changes nothing.
TEST_F(GPUHealPocl, OnlyMaskedPixelsChangeAndRunsRepeat) {
  const RGBPtr pic = testutil::Random(300, 170, 9, 0.0f, 1.2f);
  pic->Pix[5] = 0;
  std::vector<uint8_t> mask(size_t(300) * 170, 0);
  for (int y = 20; y < 60; ++y) {
    for (int x = 30; x < 34; ++x) mask[size_t(y) * 300 + size_t(x)] = 1;  // a hair
  }
  for (int y = 100; y < 170; ++y) mask[size_t(y) * 300 + 299] = 1;  // along the edge
  mask[0] = mask[1] = 1;
  for (int y = 140; y < 150; ++y) {
    for (int x = 200; x < 210; ++x) mask[size_t(y) * 300 + size_t(x)] = 7;  // any non-zero byte
  }
  GrainCurve curve;
  curve.Lo = -3;
  curve.Step = 0.25f;
  for (int b = 0; b < GrainCurve::kBands; ++b) curve.Sig[size_t(b)] = {0.01f * b, 0.02f, 0.0f, 0.03f};

  const int64_t live = LiveBytes();
  std::vector<RGBPtr> outs;
  for (int run = 0; run < 2; ++run) {
    auto img = UploadGPU(*pic);
    ASSERT_NE(img, nullptr);
    img->Heal(img->UploadMask(mask), curve);
    EXPECT_EQ(img->BufferCount(), 4u) << "the heal's own buffers are freed";
    outs.push_back(img->Download());
    img->Release();
  }
  EXPECT_EQ(LiveBytes(), live);
  EXPECT_EQ(std::memcmp(outs[0]->Pix.data(), outs[1]->Pix.data(), pic->Pix.size() * sizeof(float)), 0);
  int changed = 0;
  for (size_t i = 0; i < mask.size(); ++i) {
    for (size_t c = 0; c < 3; ++c) {
      const float a = pic->Pix[3 * i + c], b = outs[0]->Pix[3 * i + c];
      if (mask[i] == 0) {
        ASSERT_EQ(std::memcmp(&a, &b, sizeof a), 0) << i;
      } else {
        changed += a != b;
        ASSERT_TRUE(std::isfinite(b) && b > 0) << i;
      }
    }
  }
  EXPECT_GT(changed, 400);

  auto img = UploadGPU(*pic);
  ASSERT_NE(img, nullptr);
  img->Heal(img->UploadMask(std::vector<uint8_t>(mask.size(), 0)), curve);
  EXPECT_EQ(img->Download()->Pix, pic->Pix);
}

// Pictures with nothing to fill from are left as they are: 1 x 1 (no
// pyramid level), 2 x 1 (its one clean pixel is in the context) and a
// fully masked picture.
TEST_F(GPUHealPocl, NothingToFillFromLeavesThePlanes) {
  GrainCurve curve;
  curve.Step = 1;
  for (auto& band : curve.Sig) band = {0.5f, 0.5f, 0.5f, 0.5f};
  for (const auto& [w, h, masked] : {std::tuple{1, 1, 1}, std::tuple{2, 1, 1}, std::tuple{40, 30, 1200}}) {
    const RGBPtr pic = testutil::Random(w, h, 12, 0.1f, 0.9f);
    std::vector<uint8_t> mask(size_t(w) * size_t(h), 0);
    std::fill(mask.begin(), mask.begin() + masked, 1);
    const int64_t live = LiveBytes();
    auto img = UploadGPU(*pic);
    ASSERT_NE(img, nullptr);
    img->Heal(img->UploadMask(mask), curve);
    EXPECT_EQ(img->Download()->Pix, pic->Pix) << w << "x" << h;
    img->Release();
    EXPECT_EQ(LiveBytes(), live);
  }
}

// A mask made for another picture is refused before anything runs.
TEST_F(GPUHealPocl, HealRefusesAnotherPicturesMask) {
  const RGBPtr pic = testutil::Random(20, 10, 2);
  const RGBPtr other = testutil::Random(19, 10, 2);
  auto img = UploadGPU(*pic);
  auto img2 = UploadGPU(*other);
  ASSERT_NE(img, nullptr);
  ASSERT_NE(img2, nullptr);
  cl::Buffer& m = img2->UploadMask(std::vector<uint8_t>(190, 1));
  EXPECT_EQ(pelorin::testutil::errorText([&] { img->Heal(m, GrainCurve{}); }), "gpu image: mask size mismatch");
  EXPECT_EQ(img->Download()->Pix, pic->Pix);
}

// One device step of each kind fails in turn (allocation, dispatch, write
// or read): the heal and the mask throw, the planes are unchanged and no
// buffer is left behind.
TEST_F(GPUHealPocl, InjectedFailuresLeaveNothingBehind) {
  PrivateGPU g;
  ASSERT_NE(g.kernels, nullptr);
  const RGBPtr pic = dustyPicture(300, 260);
  std::vector<uint8_t> bytes(size_t(300) * 260, 0);
  for (size_t i = 5000; i < 5400; ++i) bytes[i] = 1;
  GrainCurve curve;
  curve.Step = 1;
  testing::DeviceModel net(*g.dev, positionLogits, testing::ModelShape{"dust", 3, 1, 1});
  const DustLoader load = [&](std::string_view) -> Model* { return &net; };
  const std::vector<Spot> spots = {{0.5, 0.5, 0.02}};

  // Each run on a fresh picture holding its planes and a mask.
  std::unique_ptr<GPUImage> img;
  cl::Buffer* mask = nullptr;
  const auto fresh = [&] {
    img = GPUImage::upload(*pic, *g.dev, *g.kernels);
    ASSERT_NE(img, nullptr);
    mask = &img->UploadMask(bytes);
  };
  struct Step {
    const char* what;
    std::atomic<int> FailingBridge::*at;
    std::atomic<int> FailingBridge::*count;
  };
  const Step steps[] = {{"buffer", &FailingBridge::failBufferAt, &FailingBridge::buffers},
                        {"dispatch", &FailingBridge::failDispatchAt, &FailingBridge::dispatches},
                        {"finish", &FailingBridge::failFinishAt, &FailingBridge::finishes}};
  const std::pair<const char*, std::function<void()>> calls[] = {
      {"heal", [&] { img->Heal(*mask, curve); }},
      {"mask", [&] { img->dustMaskWith(true, spots, "", "", 0.5, 0, load); }},
      {"spots", [&] { img->dustMaskWith(false, spots, "", "", 0.5, 0, load); }}};
  for (const auto& [name, call] : calls) {
    for (const Step& s : steps) {
      // A clean run counts the steps.
      fresh();
      g.fail->Reset();
      call();
      const int total = (*g.fail).*s.count;
      g.fail->Reset();
      img->Release();
      // Spots alone read and write nothing.
      const bool none = std::string(name) == "spots" && s.count == &FailingBridge::finishes;
      EXPECT_EQ(total > 0, !none) << name << " " << s.what;
      for (int n = 1; n <= total; ++n) {
        fresh();
        const int64_t live = LiveBytes();
        const size_t before = img->BufferCount();
        g.fail->Reset();
        (*g.fail).*s.at = n;
        EXPECT_THROW(call(), base::Error) << name << " " << s.what << " " << n;
        g.fail->Reset();
        EXPECT_EQ(img->BufferCount(), before) << name << " " << s.what << " " << n;
        EXPECT_EQ(LiveBytes(), live) << name << " " << s.what << " " << n;
        EXPECT_EQ(img->Download()->Pix, pic->Pix) << name << " " << s.what << " " << n;
        img->Release();
      }
    }
  }
}

}  // namespace
}  // namespace pelorin::imgproc
