// Test-only helpers of the measurement tests: flat pictures with painted
// rectangles and pictures drawn by ImageMagick.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

#include "base/testing/testutil.h"
#include "imgproc/image.h"
#include "imgproc/testutil.h"

namespace pelorin::imgproc::testutil {

// A w x h picture filled with colour v.
inline RGBPtr Flat(int w, int h, std::array<float, 3> v) {
  auto p = NewRGB(w, h);
  for (size_t i = 0; i < p->Pix.size(); ++i) p->Pix[i] = v[i % 3];
  return p;
}

// Paints the pixels [x0, x1) x [y0, y1) with colour v.
inline void Fill(RGB& p, int x0, int y0, int x1, int y1, std::array<float, 3> v) {
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      for (int c = 0; c < 3; ++c) p.Pix[3 * (static_cast<size_t>(y) * p.W + x) + c] = v[static_cast<size_t>(c)];
    }
  }
}

// Runs ImageMagick's convert with args (everything before the output) and
// reads the w x h result as floats in 0..1, taken as linear light. Null when
// ImageMagick is missing or fails.
inline RGBPtr Magick(const TempDir& dir, const std::string& args, int w, int h) {
  if (!pelorin::testutil::haveTool("convert")) return nullptr;
  const std::string out = dir / "magick.raw";
  const std::string cmd =
      "convert " + args + " -depth 32 -define quantum:format=floating-point rgb:'" + out + "' 2>&1";
  if (pelorin::testutil::run(cmd) != 0) return nullptr;
  auto v = ReadRaw<float>(out);
  if (v.size() != static_cast<size_t>(w) * h * 3) return nullptr;
  auto p = NewRGB(w, h);
  p->Pix.assign(v.begin(), v.end());
  return p;
}

// Intersection over union of two normalised rectangles.
inline double IoU(const Rect& a, const Rect& b) {
  const double ix = std::max(0.0, std::min(a.X + a.W, b.X + b.W) - std::max(a.X, b.X));
  const double iy = std::max(0.0, std::min(a.Y + a.H, b.Y + b.H) - std::max(a.Y, b.Y));
  const double i = ix * iy;
  return i / (a.W * a.H + b.W * b.H - i);
}

// Pictures that must never make a measurement crash: tiny, uniform,
// clipped, NaN, infinite, zero and negative samples, random noise.
inline std::vector<std::pair<std::string, RGBPtr>> BadPictures() {
  std::vector<std::pair<std::string, RGBPtr>> v;
  v.emplace_back("empty", NewRGB(0, 0));
  v.emplace_back("1x1", Flat(1, 1, {0.5f, 0.4f, 0.3f}));
  v.emplace_back("1x700", Flat(1, 700, {0.5f, 0.4f, 0.3f}));
  v.emplace_back("900x2", Flat(900, 2, {0.5f, 0.4f, 0.3f}));
  v.emplace_back("uniform", Flat(300, 200, {0.5f, 0.5f, 0.5f}));
  v.emplace_back("clipped", Flat(300, 200, {1, 1, 1}));
  v.emplace_back("zero", Flat(300, 200, {0, 0, 0}));
  v.emplace_back("negative", Flat(300, 200, {-1, -0.5f, -2}));
  auto nan = Random(300, 200, 7);
  for (size_t i = 0; i < nan.get()->Pix.size(); i += 5) nan->Pix[i] = std::numeric_limits<float>::quiet_NaN();
  v.emplace_back("nan", nan);
  auto allNaN = Flat(120, 80, {std::numeric_limits<float>::quiet_NaN(), 0, 0});
  v.emplace_back("allnan", allNaN);
  auto inf = Random(300, 200, 8, -1, 2);
  for (size_t i = 0; i < inf->Pix.size(); i += 7) inf->Pix[i] = (i % 2) ? std::numeric_limits<float>::infinity()
                                                                        : -std::numeric_limits<float>::infinity();
  v.emplace_back("inf", inf);
  v.emplace_back("random", Random(700, 500, 9, -0.1f, 1.2f));
  v.emplace_back("big", Random(1300, 900, 10));
  return v;
}

}  // namespace pelorin::imgproc::testutil
