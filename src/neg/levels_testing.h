// Test helpers shared by neg's density-plane and levels tests: small
// pictures, random film-like samples and the numpy oracle
// (testdata/neg/levels_oracle.py, run under /usr/bin/python3) that reads and
// writes plain little-endian binary files in a scratch folder. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/testing/testutil.h"
#include "imgproc/image.h"
#include "neg/densstats.h"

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

// A colour negative over the base whose grey objects follow red = oR + sR *
// green and blue = oB + sB * green in density, with Gaussian noise and a share of
// coloured (off-axis) objects. Each block x block square is one object, so
// resampling keeps most values.
struct Negative {
  int w = 160, h = 120, block = 1;
  std::array<float, 3> base{0.7f, 0.45f, 0.25f};
  double sR = 0.85, sB = 1.25;
  double oR = 0, oB = 0;
  double noise = 0.01;
  double offAxis = 0.1;
  double gMax = 1.5;
  uint32_t seed = 1;

  imgproc::RGBPtr make() const {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0, 1);
    std::normal_distribution<double> n(0, noise);
    auto p = imgproc::NewRGB(w, h);
    const int bw = (w + block - 1) / block, bh = (h + block - 1) / block;
    std::vector<std::array<float, 3>> obj(static_cast<size_t>(bw) * bh);
    for (auto& o : obj) {
      const double g = 0.05 + (gMax - 0.05) * u(rng);
      double d[3] = {oR + sR * g + n(rng), g + n(rng), oB + sB * g + n(rng)};
      if (u(rng) < offAxis) {
        d[0] += 0.8 * u(rng) - 0.4;
        d[2] += 0.8 * u(rng) - 0.4;
      }
      for (int c = 0; c < 3; ++c) o[c] = static_cast<float>(base[c] * std::pow(10.0, -d[c]));
    }
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const auto& o = obj[static_cast<size_t>(y / block) * bw + x / block];
        std::copy(o.begin(), o.end(), p->Pix.begin() + 3 * (static_cast<size_t>(y) * w + x));
      }
    }
    return p;
  }
};

// The valid pixels' green percentile at q, as the levels take it.
inline double greenAt(const imgproc::RGB& pic, const std::array<float, 3>& base, double q) {
  std::vector<double> g;
  for (const Dens3& d : newDensPlane(pic, base).presentSet().D) g.push_back(d[1]);
  std::sort(g.begin(), g.end());
  return g[percentileIndex(g.size(), q)];
}

}  // namespace pelorin::neg::testing_
