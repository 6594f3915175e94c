/*
 * Checks fdct against exact values for flat blocks, on extreme inputs, and against scipy. The
 * scipy comparison passes its blocks to a Python script through text files in a scratch folder and
 * reads the results back in the same order.
 */
#include "pjpeg/dct.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "pjpeg/testutil.h"

namespace pelorin::pjpeg {
namespace {

TEST(FDCT, FlatBlocks) {
  struct Case {
    int32_t v;
    int32_t dc;
  };
  // The DC value is 64 * (v - 128): 64 * 127 = 8128 for 255.
  for (const Case c : {Case{255, 8128}, Case{0, -8192}, Case{128, 0}}) {
    Block b;
    b.fill(c.v);
    fdct(b);
    EXPECT_EQ(b[0], c.dc) << c.v;
    for (int i = 1; i < 64; ++i) EXPECT_EQ(b[i], 0) << c.v << " at " << i;
  }
}

// Any input is defined (the arithmetic wraps); this only must not trap.
TEST(FDCT, HugeInputsWrap) {
  Block b;
  // The parity of i is that of the column, so the first sums already overflow: INT32_MIN +
  // INT32_MIN wraps to 0.
  for (int i = 0; i < 64; ++i) b[i] = (i & 1) ? INT32_MAX : INT32_MIN;
  fdct(b);
  SUCCEED();
}

// 8 times the orthonormal 2-D DCT-II of scipy on the level-shifted samples.
TEST(FDCT, MatchesScipyWithinOne) {
  if (!testutil::haveTool("/usr/bin/python3") ||
      testutil::run("/usr/bin/python3 -c 'import scipy.fft' 2>/dev/null") != 0) {
    GTEST_SKIP() << "needs python3-scipy";
  }
  testutil::TempDir dir;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> d(0, 255);
  constexpr int n = 500;
  std::vector<Block> blocks(n);
  std::ostringstream in;
  for (int k = 0; k < n; ++k) {
    // Half of the blocks are smooth gradients, half pure noise.
    const int base = d(rng);
    for (int i = 0; i < 64; ++i) {
      // From base 250, the last sample is 250 + 63 - 49 = 264, clamped to 255.
      blocks[k][i] = k % 2 ? d(rng) : std::clamp(base + (i % 8) * 9 - (i / 8) * 7, 0, 255);
      in << blocks[k][i] << ' ';
    }
    in << '\n';
  }
  testutil::writeFile(dir / "in.txt", in.str());
  const std::string py =
      "import numpy as np, scipy.fft as f\n"
      "a = np.loadtxt('" + dir / "in.txt" + "').reshape(-1, 8, 8)\n"
      "o = np.array([8 * f.dctn(b - 128, norm='ortho') for b in a])\n"
      "np.savetxt('" + dir / "out.txt" + "', o.reshape(-1, 64), fmt='%.6f')\n";
  testutil::writeFile(dir / "dct.py", py);
  ASSERT_EQ(testutil::run("/usr/bin/python3 " + dir / "dct.py"), 0);
  std::istringstream out(testutil::readFile(dir / "out.txt"));
  for (int k = 0; k < n; ++k) {
    // A copy, since fdct works in place.
    Block b = blocks[k];
    fdct(b);
    for (int i = 0; i < 64; ++i) {
      double want;
      out >> want;
      ASSERT_NEAR(b[i], want, 1.0) << "block " << k << " coefficient " << i;
    }
  }
}

}  // namespace
}  // namespace pelorin::pjpeg
