// Test helpers: network outputs compared with a reference output.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace pelorin::nn::testing {

// Equal within rel of the reference's largest magnitude: float32 sums in
// another order differ by a few units of the terms, not of a result that
// cancels to near 0. A reference of zeros proves nothing and fails.
inline void expectClose(const std::vector<float>& got, const std::vector<float>& want, double rel,
                        const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  double scale = 0;
  for (float v : want) scale = std::max(scale, double(std::fabs(v)));
  ASSERT_GT(scale, 0) << what;
  int bad = 0;
  for (size_t i = 0; i < got.size() && bad < 5; ++i) {
    if (!(std::fabs(double(got[i]) - want[i]) <= rel * scale)) {
      ADD_FAILURE() << what << " at " << i << ": " << got[i] << " vs " << want[i];
      ++bad;
    }
  }
}

}  // namespace pelorin::nn::testing
