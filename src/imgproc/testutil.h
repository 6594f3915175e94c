// Test-only helpers of the imgproc tests: small pictures, raw float files and
// running a Python oracle (numpy, OpenCV) under /usr/bin/python3.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/testing/testutil.h"
#include "imgproc/budget.h"
#include "imgproc/image.h"

namespace pelorin::imgproc::testutil {

// A w x h picture whose sample i is i * step (exact in float for small i).
inline RGBPtr Ramp(int w, int h, float step = 0.25f) {
  auto p = NewRGB(w, h);
  for (size_t i = 0; i < p->Pix.size(); ++i) p->Pix[i] = static_cast<float>(i) * step;
  return p;
}

// A w x h picture of uniform random samples in [lo, hi).
inline RGBPtr Random(int w, int h, uint32_t seed, float lo = 0, float hi = 1) {
  auto p = NewRGB(w, h);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  for (float& v : p->Pix) v = d(rng);
  return p;
}

// How far channel c of p's bilinear sample at (x, y) (RGB::Bilinear's
// pixel units) may move when the position moves by at most e pixels on
// each axis and the blend is worked out again in float. Along one axis a
// bilinear sample changes by at most e times the largest difference of its
// neighbours, and a move of up to a pixel reaches one pixel further on each
// side, so the spread (largest minus smallest sample) of the 4 x 4 block
// around the position bounds both axes: 2 e spread. The float blend itself
// rounds three times per axis, each within half a unit in the last place of
// the block's largest magnitude M; 2^-20 M covers both blends' roundings
// with room to spare.
inline double BilinearMoveBound(const RGB& p, int c, double x, double y, double e) {
  const detail::Lerp lx = detail::bilinearAxis(x, p.W);
  const detail::Lerp ly = detail::bilinearAxis(y, p.H);
  float lo = std::numeric_limits<float>::infinity(), hi = -lo, big = 0;
  for (int yy = std::max(0, ly.a - 1); yy <= std::min(p.H - 1, ly.b + 1); ++yy) {
    for (int xx = std::max(0, lx.a - 1); xx <= std::min(p.W - 1, lx.b + 1); ++xx) {
      const float v = p.Pix[(static_cast<size_t>(yy) * p.W + xx) * 3 + c];
      lo = std::min(lo, v);
      hi = std::max(hi, v);
      big = std::max(big, std::abs(v));
    }
  }
  return 2 * e * (static_cast<double>(hi) - lo) + 0x1p-20 * big;
}

using pelorin::testutil::TempDir;

// Sets the process's decode budget (imgproc/budget.h) to limit bytes for its
// lifetime, then puts the former limit back.
class ScopedDecodeBudget {
 public:
  explicit ScopedDecodeBudget(uint64_t limit) : old_(DecodeBudget().Limit()) { DecodeBudget().SetLimit(limit); }
  ~ScopedDecodeBudget() { DecodeBudget().SetLimit(old_); }
  ScopedDecodeBudget(const ScopedDecodeBudget&) = delete;
  ScopedDecodeBudget& operator=(const ScopedDecodeBudget&) = delete;

 private:
  uint64_t old_;
};

template <class T, class A>
void WriteRaw(const std::string& path, const std::vector<T, A>& v) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(T)));
}

template <class T>
std::vector<T> ReadRaw(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<T> v(b.size() / sizeof(T));
  std::memcpy(v.data(), b.data(), v.size() * sizeof(T));
  return v;
}

// Writes script into dir and runs it as `/usr/bin/python3 script dir`;
// returns its exit status and puts its combined output into *out.
inline int RunPython(const std::string& dir, const std::string& script, std::string* out) {
  const std::string path = dir + "/oracle.py";
  {
    std::ofstream f(path);
    f << script;
  }
  const std::string cmd = "/usr/bin/python3 '" + path + "' '" + dir + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  char buf[4096];
  size_t n;
  out->clear();
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
  const int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace pelorin::imgproc::testutil
