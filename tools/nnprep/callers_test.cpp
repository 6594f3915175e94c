// The shipped grain and white-balance nets through their real callers, on
// the two held-out python3-skimage photographs made into film by the
// training generators (tools/train/callers_set.py, seeded):
//   grain: ReduceGrain at strength 1, with the process's own grain net,
//     takes at least 30 % off the grain's sigma (the RMS of log2 light
//     against the same scan without grain), and moves a crop of the
//     grain-free scan by less than 0.01 stop (RMS of the log2 change);
//   wb: the levels' "ai" method with the process's own white-balance net
//     (axisLevels through aiNeutralWith) keeps the net's line, and its ln
//     S_red and ln S_blue are within 0.05 of the grey ramp's.
// A net that is not built in is not checked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/file.h"
#include "evalset.h"
#include "imgproc/compute.h"
#include "imgproc/grain.h"
#include "imgproc/load.h"
#include "levelsline.h"
#include "neg/levels.h"
#include "nn/testing/builtin.h"

namespace pelorin::nnprep {
namespace {

namespace fs = std::filesystem;

// The callers' pictures, made once per process into a fresh folder; ""
// when they cannot be made (the reason is in the log).
std::string callersSet() {
  static const std::string dir = [] {
    const fs::path d = fs::temp_directory_path() / ("nn_callers_" + std::to_string(::getpid()));
    const std::string cmd = "/usr/bin/python3 " + std::string(PELORIN_SOURCE_DIR) + "/tools/train/callers_set.py '" +
                            d.string() + "'";
    if (std::system(cmd.c_str()) != 0) return std::string();
    return d.string();
  }();
  return dir;
}

imgproc::RGBPtr load(const std::string& path) { return imgproc::Load(path, true).Picture; }

constexpr double kFloor = 1e-4;  // the grain net's floor of light

double log2At(const imgproc::RGB& p, size_t i) { return std::log2(std::max(double(p.Pix[i]), kFloor)); }

// RMS over all samples of log2 a - log2 b (floored), pictures of one size.
double rmsLog2(const imgproc::RGB& a, const imgproc::RGB& b) {
  double sum = 0;
  for (size_t i = 0; i < a.Pix.size(); ++i) {
    const double d = log2At(a, i) - log2At(b, i);
    sum += d * d;
  }
  return std::sqrt(sum / double(a.Pix.size()));
}

imgproc::RGB crop(const imgproc::RGB& p, int x0, int y0, int w, int h) {
  imgproc::RGB out;
  out.W = w;
  out.H = h;
  out.Pix.resize(size_t(3) * w * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        out.Pix[(size_t(y) * w + x) * 3 + c] = p.Pix[(size_t(y + y0) * p.W + x + x0) * 3 + c];
      }
    }
  }
  return out;
}

TEST(ShippedCallers, GrainReduction) {
  if (!nn::testing::builtIn("grain")) GTEST_SKIP() << "no grain net is built in";
  ::unsetenv("KV_GRAIN_MODEL");
  const std::string dir = callersSet();
  ASSERT_FALSE(dir.empty()) << "tools/train/callers_set.py failed";
  const GrainSet set = ParseGrainIndex(base::ReadFile(dir + "/grain/index.json"));
  ASSERT_EQ(set.Items.size(), 2u);
  for (const GrainItem& it : set.Items) {
    SCOPED_TRACE(it.Picture);
    const auto grainy = load(dir + "/grain/" + it.Picture);
    const auto clean = load(dir + "/grain/" + it.Clean);
    ASSERT_EQ(grainy->Pix.size(), clean->Pix.size());
    imgproc::RGB reduced = *grainy;
    ASSERT_TRUE(imgproc::ReduceGrain(reduced, 1));
    const double before = rmsLog2(*grainy, *clean), after = rmsLog2(reduced, *clean);
    EXPECT_GT(before, 0.02) << "the scan is meant to be plainly grainy";
    EXPECT_LE(after, 0.7 * before) << "grain sigma " << before << " -> " << after;

    const imgproc::RGB free = crop(*clean, clean->W / 4, clean->H / 4, clean->W / 2, clean->H / 2);
    imgproc::RGB freeReduced = free;
    ASSERT_TRUE(imgproc::ReduceGrain(freeReduced, 1));
    EXPECT_LT(rmsLog2(freeReduced, free), 0.01) << "a grain-free crop moved";
  }
}

TEST(ShippedCallers, NeutralAxis) {
  if (!nn::testing::builtIn("wb")) GTEST_SKIP() << "no white-balance net is built in";
  ::unsetenv("KV_WB_MODEL");
  const std::string dir = callersSet();
  ASSERT_FALSE(dir.empty()) << "tools/train/callers_set.py failed";
  const WBSet set = ParseWBIndex(base::ReadFile(dir + "/wb/index.json"));
  ASSERT_EQ(set.Items.size(), 2u);
  for (const WBItem& it : set.Items) {
    SCOPED_TRACE(it.Picture);
    const auto pic = load(dir + "/wb/" + it.Picture);
    const std::array<float, 3> base = {float(it.Base[0]), float(it.Base[1]), float(it.Base[2])};
    neg::NeutralAxis answer;
    int asked = 0;
    const neg::NeutralFunc neutral = [&](const imgproc::RGB& p, const std::array<float, 3>& b) {
      ++asked;
      answer = neg::aiNeutralWith(p, b, [] { return imgproc::WB(); });
      return answer;
    };
    const imgproc::LevelsResult ai = neg::axisLevels(*pic, "ai", "", "", base, neutral);
    const imgproc::LevelsResult anchor = neg::axisLevels(*pic, "anchor", "", "", base);
    ASSERT_EQ(asked, 1);
    EXPECT_TRUE(answer.Ok) << "the net's line is out of range";
    EXPECT_FALSE(ai.low == anchor.low && ai.high == anchor.high) << "the levels gave the net's line up";
    const auto line = lineOf(ai);
    EXPECT_NEAR(line[0], it.Target[0], 0.05) << "ln S red";
    EXPECT_NEAR(line[2], it.Target[2], 0.05) << "ln S blue";
  }
}

}  // namespace
}  // namespace pelorin::nnprep
