// The streamed GPU renderer without a GPU: its parameter array, output
// frame, source bands and resident-fit rule, and its failure handling on
// the compute layer's fake bridge (which runs no kernels; the pictures are
// checked on pocl in pocl/gpurender_pocl_test.cpp).
#include "neg/gpurender.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "cl/device.h"
#include "cl/testing/fake_bridge.h"
#include "imgproc/compute.h"
#include "neg/render.h"
#include "neg/testing/renderinputs.h"
#include "nn/testing/nets.h"

namespace pelorin::neg {
namespace {

using cl::testing::FakeBridge;
using imgproc::Rect;
using pelorin::neg::testing::negativeRecipe;
using pelorin::neg::testing::poly3Lens;
using imgproc::RGB;
using nn::testing::LogCapture;

constexpr std::array<float, 9> kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// ---- Parameters ----

TEST(RenderParams, Indices) {
  // The nine matrix entries are sent in order from index 55, so the entry 0.01 (M[6]) must land at
  // 61 and 0.02 at 62. Index 64 reads 1 with a keystone, and the loop further down expects 55 to
  // 66 to be zero without one.
  Params p = negativeRecipe();
  p.Exposure = 0.7;
  const Pixel px = Prepare(p, kIdentity);
  keystone ks;
  ks.Map.M = {10, 1, 2, 3, 20, 4, 0.01, 0.02, 1};
  ks.W = 40;
  ks.H = 25;
  const double theta = -1.3 * std::numbers::pi / 180;
  const RenderParams P =
      renderParams(px, 96, 64, ks, 0.5, std::cos(theta), std::sin(theta), 48, 32, 3.5, 4.25, 0.5);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_FLOAT_EQ(P[i], px.invBase[i]);
    // The offsets are held as powers of two in Pixel but sent as plain factors, so an offset of 1
    // would arrive as 2.
    EXPECT_FLOAT_EQ(P[13 + i], static_cast<float>(std::exp2(px.offs[i]))) << "2^offs " << i;
    EXPECT_FLOAT_EQ(P[52 + i], 1) << "no fade";
  }
  EXPECT_FLOAT_EQ(P[12], px.stops);
  EXPECT_FLOAT_EQ(P[17], static_cast<float>(px.W));
  EXPECT_EQ(P[18], 0);
  EXPECT_FLOAT_EQ(P[42], static_cast<float>(std::cos(theta)));
  EXPECT_LT(P[43], 0) << "theta is minus the angle";
  EXPECT_FLOAT_EQ(P[43], static_cast<float>(std::sin(theta)));
  EXPECT_EQ(P[44], 48);
  EXPECT_EQ(P[45], 32);
  EXPECT_EQ(P[46], 3.5);
  EXPECT_EQ(P[47], 4.25);
  // A scale of 0.5 output pixels per source pixel is sent as its reciprocal, 2 source pixels per
  // output pixel.
  EXPECT_EQ(P[48], 2) << "1 / scale";
  EXPECT_EQ(P[49], 96);
  EXPECT_EQ(P[50], 64);
  EXPECT_FLOAT_EQ(P[51], 0.75f) << "1.5 x Sharpen";
  EXPECT_EQ(P[55], 10);
  EXPECT_FLOAT_EQ(P[61], 0.01f);
  EXPECT_FLOAT_EQ(P[62], 0.02f);
  EXPECT_EQ(P[64], 1);
  // The keystone's output size also goes in as reciprocals, here 1/40 and 1/25.
  EXPECT_FLOAT_EQ(P[65], 1.0f / 40);
  EXPECT_FLOAT_EQ(P[66], 1.0f / 25);
  // This range belongs to lensParams. If renderParams wrote into it, a render without a lens map
  // would no longer send index 70 as 0.
  for (size_t i = 70; i < kRenderParams; ++i) EXPECT_EQ(P[i], 0) << i;

  // No keystone, no sharpening (a negative amount is none too); the modes.
  for (double sharpen : {0.0, -1.0}) {
    const RenderParams Q = renderParams(px, 96, 64, std::nullopt, sharpen, 1, 0, 48, 32, 0, 0, 1);
    EXPECT_EQ(Q[51], 0) << sharpen;
    for (size_t i = 55; i <= 66; ++i) EXPECT_EQ(Q[i], 0) << i;
  }
  // The codes run 0, 1, 2 and 4 and are compared with exact equality, so a reordering of the modes
  // on the C++ side shows up here.
  for (const auto& [mode, code] : std::vector<std::pair<std::string, float>>{
           {"c41", 0}, {"bw", 1}, {"e6", 2}, {"pos", 4}}) {
    Params q = negativeRecipe();
    q.Mode = mode;
    EXPECT_EQ(renderParams(Prepare(q, kIdentity), 8, 8, std::nullopt, 0, 1, 0, 4, 4, 0, 0, 1)[18], code) << mode;
  }
}

TEST(LensParams, GateAndManualScale) {
  RenderParams P{};
  lensParams(P, nullptr, 40, 30);
  EXPECT_EQ(P, RenderParams{}) << "no map leaves P as it is";

  imgproc::LensMap m;
  m.HW = 1.5;
  m.HH = 1;
  m.Model = imgproc::LensPTLens;
  m.A = 0.01;
  m.B = -0.02;
  m.C = 0.03;
  m.M = -0.05;
  m.UseVig = true;
  m.Vig = {-0.3, 0.05, -0.01};
  m.VigRatio = 0.6;
  m.VigExp = -1;
  struct Case {
    double CU, CV, SU, SV, MS;
    std::array<float, 5> want;  // 94..98
  };
  // The second row has SU 0, which replaces the whole gate, centre included, by 0.5, 0.5, 2, 2,
  // and MS 0, which becomes 1. The third shows that SV 0 alone resets the gate in the same way,
  // while a set MS of 0.7 is kept.
  const Case cases[] = {
      {0.4, 0.6, 3, 2.5, 0.7, {0.4f, 0.6f, 3, 2.5f, 0.7f}},
      {0.4, 0.6, 0, 2.5, 0, {0.5f, 0.5f, 2, 2, 1}},
      {0.4, 0.6, 3, 0, 0.7, {0.5f, 0.5f, 2, 2, 0.7f}},
  };
  for (const Case& c : cases) {
    m.CU = c.CU;
    m.CV = c.CV;
    m.SU = c.SU;
    m.SV = c.SV;
    m.MS = c.MS;
    RenderParams Q{};
    lensParams(Q, &m, 40, 30);
    // Index 70 marks that a map is present. It is the one difference a reader of the array can
    // rely on, since the call without a map leaves the array untouched.
    EXPECT_EQ(Q[70], 1);
    EXPECT_EQ(Q[71], 40);
    EXPECT_EQ(Q[72], 30);
    EXPECT_EQ(Q[73], 3);
    // A, B and C follow the model code at 73, so C sits at 76 and M at 77. The distinct values and
    // signs make a shifted or swapped entry fail.
    EXPECT_FLOAT_EQ(Q[76], 0.03f);
    EXPECT_FLOAT_EQ(Q[77], -0.05f);
    EXPECT_EQ(Q[78], 1.5);
    EXPECT_EQ(Q[80], 1);
    EXPECT_EQ(Q[81], 0);
    EXPECT_EQ(Q[88], 1);
    EXPECT_FLOAT_EQ(Q[89], -0.3f);
    EXPECT_FLOAT_EQ(Q[92], 0.6f);
    EXPECT_EQ(Q[93], -1);
    for (size_t i = 0; i < 5; ++i) EXPECT_FLOAT_EQ(Q[94 + i], c.want[i]) << c.SU << " " << c.SV << " " << i;
  }
}

// ---- Output frame and bands ----

// The GPU frame has the size of the CPU renderer's output for the same
// steps (render's crop, output width, keystone and lens function), even for
// a recipe patched to ask for a crop far outside the picture.
TEST(GPUFrame, SizeOfTheCPURender) {
  struct Case {
    const char* name;
    Rect crop;
    double angle;
    int limit;
    bool lens, quad;
  };
  const Case cases[] = {
      {"whole pixels", {0.1, 0.2, 0.5, 0.37}, 0, 0, false, false},
      {"turned", {0.1, 0.2, 0.5, 0.37}, 1.3, 0, false, false},
      {"limited", {0.1, 0.2, 0.5, 0.37}, 0, 30, false, false},
      {"lens", {0.1, 0.2, 0.5, 0.37}, 0, 0, true, false},
      {"keystone", {}, 0, 0, false, true},
      {"keystone and limit", {}, 1.3, 40, true, true},
      {"patched crop", {-1000, -2000, 1e6, 5e6}, 0, 0, false, false},
      {"patched crop, turned", {-1000, -2000, 1e6, 5e6}, 2, 0, true, false},
  };
  const auto pic = imgproc::NewRGB(96, 64);
  for (const Case& c : cases) {
    Params p = negativeRecipe();
    p.Crop = c.crop;
    p.Angle = c.angle;
    if (c.lens) p.Lens = poly3Lens();
    if (c.quad) {
      p.Quad = std::make_shared<QuadCorners>(QuadCorners{{{0.1, 0.08}, {0.92, 0.05}, {0.95, 0.9}, {0.06, 0.95}}});
    }
    const RGB& in = *pic;
    // The order matters: the crop is settled first, the output width is worked out from that crop,
    // and the keystone is made with the same limit. The frame can only match Render's size if it
    // is given these same values.
    const Rect crop = renderCrop(p, in.W, in.H);
    const int outW = outputWidth(in.W, in.H, crop, c.limit);
    const auto ks = keystoneFor(p, in.W, in.H, c.limit);
    // The lens function is made from a copy of the recipe that carries the settled crop. With the
    // patched crop of a million picture widths left in, it would describe another frame than the
    // one passed to gpuFrameFor.
    Params cropped = p;
    cropped.Crop = crop;
    const gpuFrame f = gpuFrameFor(in.W, in.H, outW, ks, lensFor(cropped), p.Angle, crop);
    const auto want = Render(pic, nullptr, {}, c.limit, false, p);
    EXPECT_EQ(f.W, want->W) << c.name;
    EXPECT_EQ(f.H, want->H) << c.name;
    // These two bounds matter most for the patched crops: an output sized from 1e6 x 96 pixels
    // could not be allocated.
    EXPECT_LE(f.W, in.W) << c.name;
    EXPECT_LE(f.H, in.H) << c.name;
    EXPECT_EQ(f.Lens.has_value(), c.lens) << c.name;
  }
}

TEST(GPUFrame, WholePixelCrop) {
  const gpuFrame f = gpuFrameFor(96, 64, 0, std::nullopt, {}, 0.00005, {0.105, 0.2, 0.5, 0.37});
  EXPECT_EQ(f.W, 48);
  EXPECT_EQ(f.H, 23);
  EXPECT_EQ(f.OX, 10);
  EXPECT_EQ(f.OY, 12);
  EXPECT_EQ(f.Scale, 1);
  EXPECT_EQ(f.Theta, 0);
  const gpuFrame g = gpuFrameFor(96, 64, 0, std::nullopt, {}, 0.0002, {0.105, 0.2, 0.5, 0.37});
  EXPECT_EQ(g.W, 48);
  EXPECT_EQ(g.H, 24) << "rounded, not truncated";
  EXPECT_DOUBLE_EQ(g.OX, 0.105 * 96);
  EXPECT_DOUBLE_EQ(g.Theta, -0.0002 * std::numbers::pi / 180);
}

// Every source row a band's pixels and their sharpening neighbours read
// (both bilinear rows of every channel) lies in the band's source rows.
TEST(SourceRows, CoverEveryRowRead) {
  struct Case {
    const char* name;
    double angle;
    bool lens, quad;
  };
  // The steep turn of -25 degrees makes a band cut across many source rows, so its corners alone
  // set the range. The lens rows need the points along the edges as well, since a curved edge can
  // reach beyond its corners.
  const Case cases[] = {
      {"plain", 0, false, false},  {"turned", 1.3, false, false}, {"steep", -25, false, false},
      {"lens", 1.3, true, false}, {"keystone", 0, false, true},  {"keystone and lens", 0, true, true},
  };
  const int W = 96, H = 64;
  for (const Case& c : cases) {
    Params p = negativeRecipe();
    p.Angle = c.angle;
    p.Crop = {0.1, 0.05, 0.8, 0.85};
    if (c.lens) p.Lens = poly3Lens();
    if (c.quad) {
      p.Quad = std::make_shared<QuadCorners>(QuadCorners{{{0.1, 0.08}, {0.92, 0.05}, {0.95, 0.9}, {0.06, 0.95}}});
    }
    const Rect crop = renderCrop(p, W, H);
    const auto ks = keystoneFor(p, W, H, 0);
    Params cropped = p;
    cropped.Crop = crop;
    const gpuFrame f = gpuFrameFor(W, H, 0, ks, lensFor(cropped), p.Angle, crop);
    RenderParams P = renderParams(Prepare(p, kIdentity), W, H, ks, 0.5, std::cos(f.Theta), std::sin(f.Theta),
                                  W / 2.0, H / 2.0, f.OX, f.OY, f.Scale);
    const imgproc::LensMap* m = f.Lens ? &*f.Lens : nullptr;
    lensParams(P, m, f.W, f.H);
    // The oriented y of each channel of output pixel (x, y).
    const auto rowsRead = [&](int x, int y) {
      std::vector<double> ys;
      // Maps an output position to a source row without using the code under test. A keystone
      // takes the position as a fraction of the output. Otherwise the scale is undone, the crop
      // origin added, and the point turned about the picture's centre; only y is kept, because
      // bands are made of rows.
      const auto turn = [&](double fx, double fy) {
        if (ks) return ks->Map.Apply(fx / f.W, fy / f.H)[1];
        const double px = fx / f.Scale + f.OX - W / 2.0;
        const double py = fy / f.Scale + f.OY - H / 2.0;
        return px * std::sin(f.Theta) + py * std::cos(f.Theta) + H / 2.0;
      };
      // With a lens map each channel has its own source position, so one pixel can read different
      // rows for its different channels, and all of them must be covered.
      if (m != nullptr) {
        const auto s = m->Map((x + 0.5) / f.W, (y + 0.5) / f.H);
        for (const auto& q : s.Pos) ys.push_back(turn(q.X * f.W, q.Y * f.H));
      } else {
        ys.push_back(turn(x + 0.5, y + 0.5));
      }
      return ys;
    };
    // One row is the smallest band possible, 5 does not need to divide the height and so leaves a
    // short last band, and f.H is the whole output in one go.
    for (int rows : {1, 5, 16, f.H}) {
      for (int a = 0; a < f.H; a += rows) {
        const int b = std::min(f.H, a + rows);
        const auto [first, last] = sourceRows(P, m, f.W, f.H, a, b, H);
        ASSERT_LT(first, last) << c.name;
        int lowest = H, highest = -1;
        // Sharpening reads one output row above and below the band, so the band's source rows must
        // serve those too. At the top and bottom of the output there is no such neighbour.
        for (int y = std::max(0, a - 1); y < std::min(f.H, b + 1); ++y) {
          for (int x = 0; x < f.W; ++x) {
            for (double sy : rowsRead(x, y)) {
              // Pixel centres lie at half positions, so a row position of 10.2 becomes 9.7 and
              // blends rows 9 and 10. The clamp keeps far-off positions within a range that can be
              // cast to int, and the second clamp below repeats the edge row for reads outside the
              // picture.
              const double fl = std::floor(std::clamp(sy - 0.5, -1.0, static_cast<double>(H)));
              for (double r : {fl, fl + 1}) {
                const int row = static_cast<int>(std::clamp(r, 0.0, H - 1.0));
                lowest = std::min(lowest, row);
                highest = std::max(highest, row);
                EXPECT_TRUE(row >= first && row < last)
                    << c.name << " band " << a << ".." << b << " pixel " << x << "," << y << " row " << row
                    << " not in " << first << ".." << last;
              }
            }
          }
        }
        // And not many more: the margins are a few rows.
        EXPECT_GE(first, lowest - 5) << c.name << " band " << a << ".." << b;
        EXPECT_LE(last, highest + 7) << c.name << " band " << a << ".." << b;
      }
    }
  }
}

TEST(PlanBands, HalvesUntilBothBuffersFit) {
  const int W = 96, H = 640;
  Params p = negativeRecipe();
  const Pixel px = Prepare(p, kIdentity);
  // Scale 1, no turn and an origin of 0 make output row y read source row y, so the counts in the
  // table follow from the margins alone. A band [a, b) asks for a - 3 to b + 5, which is 8 rows
  // more than its height unless an edge cuts it short.
  const RenderParams P = renderParams(px, W, H, std::nullopt, 0, 1, 0, W / 2.0, H / 2.0, 0, 0, 1);
  const int64_t row = W * 3 * 4;
  struct Case {
    int64_t limit;
    int rows;
  };
  const Case cases[] = {
      {int64_t{1} << 30, 640},  // everything fits
      {row * 640, 640},         // one band reads the whole picture
      {row * 639, 320},         // bands of 320 read 325 and 323 rows
      {row * 100, 80},          // 160 rows read up to 168; 80 read up to 88
      {row * 30, 20},           // 40 read up to 48; 20 read up to 28
      {row * 10, 10},           // 20 do not fit; 10 is at most 16: stop there, fit or not
  };
  for (const Case& c : cases) {
    const bandPlan b = planBands(P, nullptr, W, H, W, H, c.limit);
    EXPECT_EQ(b.Rows, c.rows) << c.limit;
    // The count is rounded up so that a short last band still has its entry; at 80 rows there are
    // 640 / 80 = 8 bands.
    EXPECT_EQ(b.Source.size(), static_cast<size_t>((H + b.Rows - 1) / b.Rows)) << c.limit;
  }
}

// ---- Resident fit ----

TEST(ResidentFits, Rule) {
  constexpr uint64_t GiB = uint64_t{1} << 30;
  constexpr uint64_t MiB = uint64_t{1} << 20;
  const int w = 4000, h = 4000;  // 432,000,000 bytes
  // 4000 x 4000 pixels at 27 bytes each.
  const uint64_t need = 432'000'000;
  struct Case {
    const char* name;
    uint64_t mem, free;
    int64_t live;
    int w, h;
    bool want;
  };
  // Both limits are inclusive: 468,000,000 live plus 432,000,000 needed is exactly 0.9 of
  // 1,000,000,000 and fits, and one byte less free memory than need plus 512 MiB does not. In the
  // last row the free memory is below the reserve itself, where an unsigned subtraction would wrap
  // round to a huge number and answer yes.
  const Case cases[] = {
      {"no memory reported", 0, 0, 0, w, h, false},
      {"empty picture", 8 * GiB, 0, 0, 0, h, false},
      {"fits the budget, no free figure", 8 * GiB, 0, 0, w, h, true},
      {"budget: live plus need above 0.9 mem", 1 * GiB, 0, 600'000'000, w, h, false},
      {"budget: exactly 0.9 mem", 1'000'000'000, 0, 900'000'000 - static_cast<int64_t>(need), w, h, true},
      {"free less the reserve holds it", 8 * GiB, need + 512 * MiB, 0, w, h, true},
      {"one byte short of the reserve", 8 * GiB, need + 512 * MiB - 1, 0, w, h, false},
      {"free below the reserve", 8 * GiB, 100 * MiB, 0, w, h, false},
  };
  for (const Case& c : cases) EXPECT_EQ(residentFitsOn(c.mem, c.free, c.live, c.w, c.h), c.want) << c.name;
}

// ---- Failures on the fake bridge ----

class FakeRender : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_ = std::make_shared<FakeBridge>();
    dev_ = cl::OpenBridge(bridge_, cl::DeviceInfo{"Fake GPU", mem_, mem_});
    k_ = buildRenderKernels(*dev_);
    pic_ = imgproc::NewRGB(96, 64);
    std::fill(pic_->Pix.begin(), pic_->Pix.end(), 0.4f);
  }
  // The default turn of 1.3 degrees is above the 1e-4 limit, so the render resamples instead of
  // copying whole pixels.
  imgproc::RGBPtr run(double angle = 1.3) {
    const Params p = negativeRecipe();
    return renderGPUOn(*dev_, *k_, *pic_, 0, std::nullopt, Prepare(p, kIdentity), {}, angle, {0, 0, 1, 1}, 0.5);
  }
  uint64_t mem_ = uint64_t{1} << 30;
  std::shared_ptr<FakeBridge> bridge_;
  std::unique_ptr<cl::Device> dev_;
  std::unique_ptr<renderKernels> k_;
  imgproc::RGBPtr pic_;
};

TEST_F(FakeRender, RunsBandsAndReleasesEverything) {
  // The count is compared with its value before the render and not with zero, because it is not
  // tied to this test's own device.
  const int64_t live = cl::LiveBytes();
  ASSERT_NE(k_->render, nullptr);
  EXPECT_NE(k_->renderp, nullptr);
  LogCapture log;
  const auto out = run();
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->W, 96);
  EXPECT_EQ(out->H, 64);
  EXPECT_EQ(cl::LiveBytes(), live);
  EXPECT_EQ(bridge_->LiveBuffers(), 0u);
  EXPECT_EQ(log.Text(), "");
  EXPECT_FALSE(imgproc::holdsDeviceLock());
}

TEST_F(FakeRender, FailuresFallBackAndLog) {
  struct Case {
    const char* name;
    std::function<void(FakeBridge&)> inject;
    std::string line;
  };
  const Case cases[] = {
      {"buffer", [](FakeBridge& b) { b.failBuffer = true; },
       "gpu render failed, using CPU: cl: Metal buffer allocation failed\n"},
      {"dispatch", [](FakeBridge& b) { b.failDispatch = true; },
       "gpu render failed, using CPU: cl: Metal dispatch failed\n"},
      {"run", [](FakeBridge& b) { b.runFailures = {"lost device"}; },
       "gpu render failed, using CPU: lost device\n"},
  };
  for (const Case& c : cases) {
    // A new bridge for each case keeps one injected failure from reaching the next.
    SetUp();
    c.inject(*bridge_);
    const int64_t live = cl::LiveBytes();
    LogCapture log;
    EXPECT_EQ(run(), nullptr) << c.name;
    EXPECT_EQ(log.Count(c.line), 1) << c.name << ": " << log.Text();
    // Counting line ends shows that the expected line is the only one logged, which the check
    // above does not.
    EXPECT_EQ(log.Count("\n"), 1) << c.name << ": " << log.Text();
    EXPECT_EQ(cl::LiveBytes(), live) << c.name;
    EXPECT_EQ(bridge_->LiveBuffers(), 0u) << c.name;
    EXPECT_FALSE(imgproc::holdsDeviceLock()) << c.name;
  }
}

TEST_F(FakeRender, BudgetRefusalFallsBack) {
  // A device of 100 kB: 90 kB of buffers at most; the tone table, the
  // 96 x 64 picture's band and its output need more.
  mem_ = 100'000;
  // The fixture has already opened a device with 1 GiB, so it must be opened again for the smaller
  // size to count. At full height the source and the output take 96 x 64 x 12 = 73,728 bytes each,
  // and the budget holds just one of them.
  SetUp();
  const int64_t live = cl::LiveBytes();
  LogCapture log;
  EXPECT_EQ(run(), nullptr);
  EXPECT_EQ(log.Count("gpu render failed, using CPU: cl: GPU memory budget exceeded"), 1) << log.Text();
  EXPECT_EQ(cl::LiveBytes(), live);
}

TEST_F(FakeRender, EmptyPictureIsNotDone) {
  LogCapture log;
  const Pixel px = Prepare(negativeRecipe(), kIdentity);
  for (const auto& pic : {imgproc::NewRGB(0, 0), imgproc::NewRGB(0, 5), imgproc::NewRGB(5, 0)}) {
    EXPECT_EQ(renderGPUOn(*dev_, *k_, *pic, 0, std::nullopt, px, {}, 0, {}, 0), nullptr);
  }
  // The sides are valid here, but the data has 47 floats instead of 4 x 4 x 3 = 48, and uploading
  // by the sides would read past its end.
  auto shortPic = imgproc::NewRGB(4, 4);
  shortPic->Pix.pop_back();
  EXPECT_EQ(renderGPUOn(*dev_, *k_, *shortPic, 0, std::nullopt, px, {}, 0, {}, 0), nullptr);
  // The one build is the fixture's own; refusing a picture neither builds again nor logs.
  EXPECT_EQ(bridge_->builds, 1);
  EXPECT_EQ(log.Text(), "");
}

TEST(RenderProgram, BuildFailureLoggedOnce) {
  auto bridge = std::make_shared<FakeBridge>();
  bridge->failBuild = true;
  bridge->buildErr = "bad source";
  auto dev = cl::OpenBridge(bridge, cl::DeviceInfo{"Fake GPU", 1 << 30, 1 << 30});
  renderProgram program;
  LogCapture log;
  // The first call tries the build and logs; the second must answer from the remembered failure,
  // which the build count of 1 confirms.
  EXPECT_EQ(program.get(*dev), nullptr);
  EXPECT_EQ(program.get(*dev), nullptr);
  EXPECT_EQ(bridge->builds, 1);
  EXPECT_EQ(log.Count("gpu render: not used ("), 1) << log.Text();
}

TEST(RenderProgram, MissingKernelIsABuildFailure) {
  auto bridge = std::make_shared<FakeBridge>();
  // Here the program builds and the failure comes when the kernel is made. The name in brackets at
  // the end of the logged line tells which kernel it was.
  bridge->failPipeline = true;
  bridge->pipelineErr = "metal: no such kernel: failed";
  auto dev = cl::OpenBridge(bridge, cl::DeviceInfo{"Fake GPU", 1 << 30, 1 << 30});
  renderProgram program;
  LogCapture log;
  EXPECT_EQ(program.get(*dev), nullptr);
  EXPECT_EQ(log.Count("gpu render: not used (metal: no such kernel: failed (render))\n"), 1) << log.Text();
}

// A bridge whose "renderp" pipeline fails: the streamed path keeps its
// kernel, the resident path has none, and nothing is logged.
class NoPlanarBridge : public FakeBridge {
 public:
  cl::Handle Pipeline(cl::Handle lib, const std::string& name, int32_t* mt, int32_t* w, std::string* err) override {
    if (name == "renderp") {
      *err = "metal: no such kernel: failed";
      return nullptr;
    }
    return FakeBridge::Pipeline(lib, name, mt, w, err);
  }
};

TEST(RenderProgram, MissingPlanarKernelLeavesTheStreamedPath) {
  auto bridge = std::make_shared<NoPlanarBridge>();
  auto dev = cl::OpenBridge(bridge, cl::DeviceInfo{"Fake GPU", 1 << 30, 1 << 30});
  renderProgram program;
  LogCapture log;
  const renderKernels* k = program.get(*dev);
  ASSERT_NE(k, nullptr);
  EXPECT_NE(k->render, nullptr);
  EXPECT_EQ(k->renderp, nullptr);
  auto pic = imgproc::NewRGB(16, 8);
  // A null renderp must not stop this path, which needs only render.
  EXPECT_NE(renderGPUOn(*dev, *k, *pic, 0, std::nullopt, Prepare(negativeRecipe(), kIdentity), {}, 0, {}, 0),
            nullptr);
  EXPECT_EQ(log.Text(), "");
}

}  // namespace
}  // namespace pelorin::neg
