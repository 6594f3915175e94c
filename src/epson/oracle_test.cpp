// The simulator's picture against an independent Python model
// (testdata/sim_oracle.py, numpy and scipy).
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <sstream>

#include "base/testing/testutil.h"
#include "epson/sim.h"

namespace pelorin::epson {
namespace {

// Seventeen significant digits bring a double back unchanged when the text is read, so a
// difference in the comparison comes from the two models and not from the files.
std::string num(double v) {
  char b[40];
  std::snprintf(b, sizeof b, "%.17g", v);
  return b;
}

TEST(EpsonSimOracle, NoiseSceneRenderAndBlur) {
  if (!testutil::haveTool("/usr/bin/python3") ||
      testutil::run("/usr/bin/python3 -c 'import numpy, scipy' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3-numpy or python3-scipy not installed";
  }
  testutil::TempDir dir;
  auto sim = Sim::NewSim("V850");
  sim->Realistic = true;
  sim->Offset = {0.3, -0.2};
  const Holder& h = Holders().at("v700-35mm");

  std::string noise;
  // The inputs take in both signs and values past 2^20 and 2^32. Each is far below 2^53, so num's
  // conversion to double is exact.
  for (int64_t a : {0LL, 1LL, -1LL, 12345LL, 1048576LL + 77, 4294967295LL, 9000000000LL}) {
    for (int64_t b : {0LL, 2LL, -7LL, 98765LL, 1048576LL + 5}) noise += num(a) + " " + num(b) + " " + num(simNoise(a, b)) + "\n";
  }
  testutil::writeFile(dir.path() + "/noise.txt", noise);

  // Points across frames 1, 2 and 7, their borders, tick marks and the gaps.
  std::string scene;
  for (double ym = 5; ym < 100; ym += 0.37) {
    for (double xm = 3; xm < 75; xm += 1.13) {
      // Millimetres become pixels at 4800 dpi: 25.4 mm is 4800.
      double x = xm / 25.4 * 4800, y = ym / 25.4 * 4800;
      auto c = sim->scene(h, x, y);
      scene += num(x) + " " + num(y) + " " + num(c[0]) + " " + num(c[1]) + " " + num(c[2]) + "\n";
    }
  }
  testutil::writeFile(dir.path() + "/scene.txt", scene);

  // 600 dpi in focus: the 6 um floor alone stays under the blur threshold.
  scanParams p;
  p.ResMain = p.ResSub = 600;
  p.X = 130;
  p.Y = 200;
  p.W = 64;
  p.H = 48;
  p.ColorMode = 0x13;
  p.Bits = 8;
  p.Option = 1;
  ASSERT_LT(sim->blurSigma(p), 0.3);
  auto img = sim->render(false, p);
  testutil::writeFile(dir.path() + "/render.bin", std::string(img.begin(), img.end()));
  // These figures repeat ResMain, X, Y, W and H of p by hand, so a change above has to be made
  // here too.
  testutil::writeFile(dir.path() + "/render.txt", "600 130 200 64 48\n");

  // The fixed seed gives the same grid on each run.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<double> grid(23 * 17 * 3);
  for (double& v : grid) v = u(rng);
  auto dump = [](const std::vector<double>& g) {
    std::string s;
    for (double v : g) s += num(v) + "\n";
    return s;
  };
  testutil::writeFile(dir.path() + "/blur_in.txt", dump(grid));
  // Sigma stays a string because it also names the output file; std::to_string(1.0) would give
  // 1.000000.
  for (const char* s : {"1.0", "1.5", "2.5"}) {
    std::vector<double> g = grid;
    gaussBlur(g, 23, 17, 3, std::stod(s));
    testutil::writeFile(dir.path() + "/blur_" + s + ".txt", dump(g));
  }

  std::string out = testutil::output("/usr/bin/python3 " + std::string(PELORIN_SOURCE_DIR) +
                                     "/src/epson/testdata/sim_oracle.py " + dir.path());
  std::map<std::string, double> diff;
  std::istringstream in(out);
  std::string name;
  double v;
  while (in >> name >> v) diff[name] = v;
  // Noise, scene, render and three blurs make six. The count is asserted first because diff[]
  // creates a missing name with 0, which would pass each limit below.
  ASSERT_EQ(diff.size(), 6u) << out;
  EXPECT_LT(diff["noise"], 1e-12);
  EXPECT_LT(diff["scene"], 1.0 / 255);  // within 1 LSB of 8 bits
  EXPECT_LE(diff["render"], 1);
  for (const char* s : {"blur1.0", "blur1.5", "blur2.5"}) EXPECT_LT(diff[s], 1e-12) << s;
}

}  // namespace
}  // namespace pelorin::epson
