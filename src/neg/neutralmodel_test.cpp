// The "ai" levels with a white-balance network file named by KV_WB_MODEL,
// end to end through the real loader and runtime. The loader reads the
// variable once per process, so this binary sets it before anything asks
// for the network.
//
// The file (written with src/nn/testing/torchnets.py) is a small U-Net of
// the white-balance shape whose weights are all zero and whose last
// convolution's biases are p0..p4: it answers those constants everywhere,
// a neutral axis of slopes e^p0, e^p2 and offsets p1, p3.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/testing/testutil.h"
#include "imgproc/testutil.h"
#include "neg/levels.h"
#include "neg/levels_testing.h"

namespace pelorin::neg {
namespace {

namespace tu = pelorin::testutil;

// ln 0.85, 0.05, ln 1.25, -0.03 and a confidence logit, as float32 biases.
const float kP[5] = {float(std::log(0.85)), 0.05f, float(std::log(1.25)), -0.03f, 0.7f};

class WBModelFile : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<tu::TempDir>();
    // The biases travel as bit patterns, so the file holds exactly kP.
    const std::string script =
        "import sys, struct, torch\n"
        "sys.path.insert(0, '" PELORIN_SOURCE_DIR "/src/nn/testing')\n"
        "import torchnets\n"
        "net = torchnets.UNet(3, 5, [4, 8])\n"
        "with torch.no_grad():\n"
        "    for conv in torchnets.conv_layers(net):\n"
        "        conv.weight.zero_()\n"
        "        conv.bias.zero_()\n"
        "    bits = [" +
        bitsOf() +
        "]\n"
        "    last = torchnets.conv_layers(net)[-1]\n"
        "    last.bias.copy_(torch.tensor([struct.unpack('<f', struct.pack('<I', b))[0] for b in bits]))\n"
        "open(sys.argv[1] + '/wb.kvnn', 'wb').write(torchnets.kvnn(net.header('wb', 3, 5), net))\n";
    std::string out;
    if (imgproc::testutil::RunPython(dir_->path(), script, &out) != 0) {
      std::fprintf(stderr, "torchnets failed: %s\n", out.c_str());
      return;
    }
    ::setenv("KV_WB_MODEL", (*dir_ / "wb.kvnn").c_str(), 1);
  }
  void TearDown() override { dir_.reset(); }

 private:
  // The bit patterns of kP, comma separated.
  static std::string bitsOf() {
    std::string s;
    for (float p : kP) {
      uint32_t b;
      std::memcpy(&b, &p, 4);
      s += std::to_string(b) + ",";
    }
    return s;
  }
  std::unique_ptr<tu::TempDir> dir_;
};
const auto* const env = ::testing::AddGlobalTestEnvironment(new WBModelFile);

// A synthetic negative on that axis: the network's line is kept, and the red
// and blue levels sit on it at green's percentiles, widened by 0.01.
TEST(NeutralModel, FileNamedByTheVariableSetsTheAiLevels) {
  if (std::getenv("KV_WB_MODEL") == nullptr) GTEST_SKIP() << "PyTorch could not write the network file";
  testing_::Negative neg;
  neg.w = 240;
  neg.h = 160;
  neg.sR = 0.85;
  neg.sB = 1.25;
  neg.oR = 0.05;
  neg.oB = -0.03;
  neg.offAxis = 0;
  neg.noise = 0.005;
  const auto pic = neg.make();

  const NeutralAxis na = aiNeutral(*pic, neg.base);
  ASSERT_TRUE(na.Ok);
  const double S[3] = {std::exp(double(kP[0])), 1, std::exp(double(kP[2]))};
  const double O[3] = {double(kP[1]), 0, double(kP[3])};
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(na.Slopes[c], S[c]) << c;
    EXPECT_EQ(na.Offsets[c], O[c]) << c;
  }

  const LevelsResult ai = axisLevels(*pic, "ai", "", "", neg.base);
  const double loG = testing_::greenAt(*pic, neg.base, 0.002), hiG = testing_::greenAt(*pic, neg.base, 0.998);
  EXPECT_EQ(ai.low[1], float(loG) - 0.01f);
  EXPECT_EQ(ai.high[1], float(hiG) + 0.01f);
  for (int c : {0, 2}) {
    EXPECT_EQ(ai.low[c], float(S[c] * loG + O[c]) - 0.01f) << c;
    EXPECT_EQ(ai.high[c], float(S[c] * hiG + O[c]) + 0.01f) << c;
  }
  const LevelsResult anchor = axisLevels(*pic, "anchor", "", "", neg.base);
  EXPECT_NE(ai.low, anchor.low) << "the network's line, not the statistical fit";
}

// Odd pictures through the real network: the fallbacks, never a crash or a
// non-finite level.
TEST(NeutralModel, OddPictures) {
  if (std::getenv("KV_WB_MODEL") == nullptr) GTEST_SKIP() << "PyTorch could not write the network file";
  auto one = imgproc::NewRGB(1, 1);
  one->Pix = {0.2f, 0.1f, 0.05f};
  EXPECT_TRUE(aiNeutral(*one, {0.7f, 0.45f, 0.25f}).Ok) << "1 x 1 is squeezed to 128 x 128";
  auto bad = testing_::Negative{}.make();
  bad->Pix[10] = testing_::kNaN;
  bad->Pix[20] = testing_::kInf;
  // A zero-weight convolution of a NaN or infinite input is NaN there.
  const NeutralAxis na = aiNeutral(*bad, {0, 0, 0});
  EXPECT_FALSE(na.Ok && !(std::isfinite(na.Offsets[0]) && std::isfinite(na.Offsets[2])));
  const LevelsResult lv = axisLevels(*bad, "ai", "", "", {0.7f, 0.45f, 0.25f});
  for (int c = 0; c < 3; ++c) {
    EXPECT_TRUE(std::isfinite(lv.low[c]) && std::isfinite(lv.high[c])) << c;
  }
}

}  // namespace
}  // namespace pelorin::neg
