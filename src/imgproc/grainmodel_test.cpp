// The grain network named by KV_GRAIN_MODEL, end to end through the real
// loader and runtime. The loader reads the variable once per process, so
// this binary sets it before anything asks for the network.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "base/testing/testutil.h"
#include "imgproc/grain.h"
#include "imgproc/inpaint.h"
#include "imgproc/testing/models.h"

namespace pelorin::imgproc {
namespace {

namespace tu = pelorin::testutil;

class GrainModelFile : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<tu::TempDir>();
    tu::writeFile(*dir_ / "grain.kvnn", testing::PassThroughGrainFile());
    ::setenv("KV_GRAIN_MODEL", (*dir_ / "grain.kvnn").c_str(), 1);
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::unique_ptr<tu::TempDir> dir_;
};
const auto* const env = ::testing::AddGlobalTestEnvironment(new GrainModelFile);

RGB picture(int W, int H) {
  RGB p;
  p.W = W;
  p.H = H;
  p.Pix.resize(size_t(3) * W * H);
  normalSource z(17);
  for (size_t i = 0; i < p.Pix.size(); ++i) p.Pix[i] = float(std::exp(-1.2 + 0.3 * z.Next() + (i % 3) * 0.2));
  return p;
}

// A network that answers its input gives G = log2(v) less the tile's mean,
// so at strength s every sample becomes v^(1-s) * 2^(s * mean): at full
// strength each channel is one flat value, at half strength v' ^ 2 / v is.
TEST(GrainModel, PassThroughFileWorksEndToEnd) {
  ASSERT_TRUE(GrainAIAvailable());
  const RGB src = picture(300, 200);
  RGB full = src;
  ASSERT_TRUE(ReduceGrain(full, 1));
  RGB half = src;
  ASSERT_TRUE(ReduceGrain(half, 0.5));
  for (int c = 0; c < 3; ++c) {
    const float flat = full.Pix[size_t(c)];
    const double ratio = double(half.Pix[size_t(c)]) * half.Pix[size_t(c)] / src.Pix[size_t(c)];
    for (size_t i = size_t(c); i < src.Pix.size(); i += 3) {
      ASSERT_NEAR(full.Pix[i], flat, 2e-5 * flat) << "channel " << c << " sample " << i;
      ASSERT_NEAR(double(half.Pix[i]) * half.Pix[i] / src.Pix[i], ratio, 2e-5 * ratio) << "channel " << c << " sample " << i;
    }
  }
  EXPECT_NE(full.Pix[0], full.Pix[1]) << "the channels keep their own levels";
}

// The loaded network behind the seam answers like the runtime does.
TEST(GrainModel, LoadedNetworkThroughTheSeam) {
  Model* m = Grain();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m, Grain()) << "loaded once";
  EXPECT_EQ(m->Name(), "grain");
  EXPECT_EQ(m->Cin(), 3);
  EXPECT_EQ(m->Cout(), 3);
  EXPECT_EQ(m->Align(), 2);
  EXPECT_EQ(m->OutSize(64), 64);
  const std::vector<float> in(3 * 3 * 4, 1.0f);
  EXPECT_EQ(tu::errorText([&] { Infer(*m, in, 3, 4); }), "nn: bad input 3x4 (len 36, align 2)");
  const std::vector<float> ok(3 * 4 * 4, 0.5f);
  EXPECT_EQ(Infer(*m, ok, 4, 4), ok);
  EXPECT_FALSE(m->InferOnDevice(4, 4, nullptr, nullptr)) << "no fill function: not run on a device";
}

}  // namespace
}  // namespace pelorin::imgproc
