// The benchmarks' colour negative: film transmission of densities 0.2 to
// 2.4 above an orange base in soft shapes, with grain, as a scanner gives
// it (linear light, 0..1).
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <memory>
#include <random>

#include "imgproc/image.h"
#include "neg/recipe.h"

namespace pelorin::bench {

// The base's transmission per channel.
inline constexpr std::array<float, 3> kNegativeBase = {0.8f, 0.55f, 0.35f};

// A w x h negative; the same picture for the same size and thread count.
inline imgproc::RGBPtr filmNegative(int w, int h) {
  auto p = imgproc::NewRGB(w, h);
  imgproc::ParallelRows(h, [&](int y0, int y1) {
    std::mt19937 rng(static_cast<unsigned>(y0));
    std::normal_distribution<float> grain(0, 0.02f);
    for (int y = y0; y < y1; ++y) {
      float* s = p->Pix.data() + static_cast<size_t>(y) * w * 3;
      for (int x = 0; x < w; ++x) {
        const float d = 1.3f + 1.1f * std::sin(x * 0.0021f) * std::cos(y * 0.0017f);
        for (int c = 0; c < 3; ++c) s[x * 3 + c] = kNegativeBase[c] * std::pow(10.0f, -(d + 0.1f * c + grain(rng)));
      }
    }
  });
  return p;
}

// The render benchmarks' recipe for that negative: Portra 400 over its
// base, turned by kRenderAngle degrees, cropped to kRenderCrop and sharpened
// by kRenderSharpen; with lens, a poly3 lens with lateral colour and
// vignetting at f/4.
inline constexpr imgproc::Rect kRenderCrop = {0.04, 0.05, 0.92, 0.9};
inline constexpr double kRenderAngle = 0.7;
inline constexpr double kRenderSharpen = 0.5;

inline neg::Params renderRecipe(bool lens) {
  neg::Params p = neg::Defaults(neg::StockByKey("portra400"));
  p.Base = kNegativeBase;
  p.DLo = {0.15f, 0.2f, 0.25f};
  p.DHi = {2.4f, 2.5f, 2.6f};
  p.Angle = kRenderAngle;
  p.Crop = kRenderCrop;
  p.Sharpen = kRenderSharpen;
  if (lens) {
    auto l = std::make_shared<neg::Lens>();
    l->DistModel = "poly3";
    l->Dist = {0.02, 0, 0};
    l->TCA = std::array<double, 6>{1.0005, 0, 0, 0.9995, 0, 0};
    l->Vig = std::array<double, 3>{-0.3, 0.05, -0.01};
    l->CalCrop = 1;
    l->FrameMM = {36, 24};
    l->Aperture = 4;
    p.Lens = l;
  }
  return p;
}

}  // namespace pelorin::bench
