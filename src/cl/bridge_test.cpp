/*
 * Checks the threadgroup choice as plain arithmetic, with no device or bridge behind it.
 */
#include "cl/bridge.h"

#include <gtest/gtest.h>

namespace pelorin::cl {
namespace {

TEST(Threadgroups, Table) {
  using A = std::array<uint32_t, 3>;
  struct Case {
    const char* name;
    int dims;
    A global;
    bool hasLocal;
    A local;
    bool nonUniform;
    A threads, groups;
  };
  // Every row runs with a limit of 1024 threads and a width of 32. In the last one the shape is
  // min(32, 7) = 7 by min(1024 / 32, 70) = 32, and 70 over 32 rounds up to 3 groups; the third
  // size, 5, becomes the group count unchanged.
  const Case cases[] = {
      {"1000 threads", 1, {1000, 1, 1}, false, {}, false, {1000, 1, 1}, {1, 1, 1}},
      {"5000 threads", 1, {5000, 1, 1}, false, {}, false, {1024, 1, 1}, {5, 1, 1}},
      {"100x30 width 32", 2, {100, 30, 1}, false, {}, false, {32, 30, 1}, {4, 1, 1}},
      {"local 16x16x1 over 64x48x4", 3, {64, 48, 4}, true, {16, 16, 1}, false, {16, 16, 1}, {4, 3, 4}},
      {"local on a non-uniform device", 3, {64, 48, 4}, true, {16, 16, 1}, true, {16, 16, 1}, {4, 3, 4}},
      {"3-D without local", 3, {7, 70, 5}, false, {}, false, {7, 32, 1}, {1, 3, 5}},
  };
  for (const auto& c : cases) {
    Threadgroups t = ChooseThreadgroups(c.dims, c.global, c.hasLocal ? &c.local : nullptr, 1024, 32, c.nonUniform);
    EXPECT_EQ(t.threads, c.threads) << c.name;
    EXPECT_EQ(t.groups, c.groups) << c.name;
    // Given local sizes win over nonUniform, so the grid is exact only when both conditions hold.
    EXPECT_EQ(t.exactGrid, !c.hasLocal && c.nonUniform) << c.name;
  }
}

// The minima compare unsigned values: a width of 1 with 1024 threads gives
// groups of (1, 1024) in two dimensions.
TEST(Threadgroups, WidthOne) {
  Threadgroups t = ChooseThreadgroups(2, {5, 2000, 1}, nullptr, 1024, 1, true);
  EXPECT_EQ(t.threads, (std::array<uint32_t, 3>{1, 1024, 1}));
  EXPECT_TRUE(t.exactGrid);
}

}  // namespace
}  // namespace pelorin::cl
