// Test helpers shared by neg's density-plane and levels tests: small
// pictures, random film-like samples and the numpy oracle
// (testdata/neg/levels_oracle.py, run under /usr/bin/python3) that reads and
// writes plain little-endian binary files in a scratch folder. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/testing/testutil.h"
#include "imgproc/image.h"

namespace pelorin::neg::testing_ {

inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
inline constexpr float kInf = std::numeric_limits<float>::infinity();

inline imgproc::RGBPtr picture(int w, int h, const std::vector<float>& pix) {
  auto p = imgproc::NewRGB(w, h);
  p->Pix.assign(pix.begin(), pix.end());
  return p;
}

struct Oracle {
  testutil::TempDir dir;
  std::string script = std::string(PELORIN_SOURCE_DIR) + "/testdata/neg/levels_oracle.py";

  static bool available() { return testutil::run("/usr/bin/python3 -c 'import numpy' >/dev/null 2>&1") == 0; }
  template <class T, class A>
  void put(const std::string& name, const std::vector<T, A>& v) {
    std::string bytes(v.size() * sizeof(T), '\0');
    if (!v.empty()) std::memcpy(bytes.data(), v.data(), bytes.size());
    testutil::writeFile(dir / name, bytes);
  }
  template <class T>
  std::vector<T> get(const std::string& name) {
    const std::string bytes = testutil::readFile(dir / name);
    std::vector<T> v(bytes.size() / sizeof(T));
    if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * sizeof(T));
    return v;
  }
  void run(const std::string& mode) {
    ASSERT_EQ(testutil::run("/usr/bin/python3 " + script + " " + mode + " " + dir.path()), 0);
  }
};

// A random picture of film: mostly plausible transmission, with NaN and
// infinite pixels, clipped and too-dense samples, negatives and exact range
// limits sprinkled in.
inline std::vector<float> randomPix(std::mt19937& rng, size_t n, double oddShare) {
  std::uniform_real_distribution<double> u(0, 1);
  const float odd[] = {kNaN, kInf, -kInf, 0.98f, 0.0025f, 0.f, -0.1f, 1.5f, 0.999f, 0.001f, 0.97999f};
  std::vector<float> pix(3 * n);
  for (float& v : pix) {
    if (u(rng) < oddShare) {
      v = odd[rng() % std::size(odd)];
    } else {
      v = static_cast<float>(std::pow(10.0, -2.8 * u(rng)));
    }
  }
  return pix;
}

}  // namespace pelorin::neg::testing_
