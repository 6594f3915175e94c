// Inputs shared by the renderer's tests, CPU and GPU: a film-like picture,
// a colour-negative recipe and a lens with distortion, lateral colour and
// vignetting. Header-only; every call builds fresh values.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>

#include "imgproc/image.h"
#include "neg/recipe.h"

namespace pelorin::neg::testing {

// A film-like textured picture: smooth gradients plus noise, samples in
// about 0.1..0.9; with ir, an infrared plane of 0.8.
inline imgproc::RGBPtr textured(int w, int h, uint32_t seed, bool ir = false) {
  auto p = imgproc::NewRGB(w, h);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-0.04f, 0.04f);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      float* s = p->Pix.data() + (static_cast<size_t>(y) * w + x) * 3;
      s[0] = 0.5f + 0.3f * std::sin(x * 0.2f) + u(rng);
      s[1] = 0.45f + 0.3f * std::cos(y * 0.15f) + u(rng);
      s[2] = 0.4f + 0.2f * std::sin((x + y) * 0.1f) + u(rng);
    }
  }
  if (ir) p->IR.assign(static_cast<size_t>(w) * h, 0.8f);
  return p;
}

// A colour-negative recipe with its film base and density range set.
inline Params negativeRecipe() {
  Params p = Defaults(StockByKey("c41"));
  p.Base = {0.8f, 0.55f, 0.35f};
  p.DLo = {0.1f, 0.2f, 0.3f};
  p.DHi = {2.0f, 2.1f, 2.2f};
  return p;
}

// A 35 mm lens: poly3 distortion, lateral colour and vignetting at f/4.
inline std::shared_ptr<const Lens> poly3Lens() {
  auto l = std::make_shared<Lens>();
  l->DistModel = "poly3";
  l->Dist = {0.03, 0, 0};
  l->TCA = std::array<double, 6>{1.001, 0, 0, 0.999, 0, 0};
  l->Vig = std::array<double, 3>{-0.3, 0.05, -0.01};
  l->CalCrop = 1;
  l->FrameMM = {36, 24};
  l->Aperture = 4;
  return l;
}

}  // namespace pelorin::neg::testing
