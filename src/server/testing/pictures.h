// Small synthetic source pictures for the server's tests: a smooth gradient
// in linear light and its encodings as a camera's JPEG and a scanner's
// 16-bit TIFF. Header-only; test code only.
#pragma once

#include <optional>
#include <string>

#include "base/sink.h"
#include "imgproc/encode.h"
#include "imgproc/image.h"

namespace pelorin::server::testing {

// A w x h gradient; blue, when given, is the blue of every pixel instead of
// a third slope (tests that tell pictures apart by it).
inline imgproc::RGB gradient(int w, int h, std::optional<float> blue = {}) {
  imgproc::RGB p;
  p.W = w;
  p.H = h;
  p.Pix.resize(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      float* px = &p.Pix[(static_cast<size_t>(y) * w + x) * 3];
      px[0] = 0.05f + 0.6f * static_cast<float>(x) / static_cast<float>(w);
      px[1] = 0.08f + 0.5f * static_cast<float>(y) / static_cast<float>(h);
      px[2] = blue ? *blue : 0.12f + 0.2f * static_cast<float>(x + y) / static_cast<float>(w + h);
    }
  }
  return p;
}

// The gradient as an sRGB JPEG, the way a camera writes one.
inline std::string jpegBytes(int w, int h, int quality = 90) {
  std::string out;
  base::StringSink sink(out);
  imgproc::ToOutput(gradient(w, h), imgproc::Spaces.at("srgb")).JPEG(sink, quality);
  return out;
}

// The gradient as a 16-bit TIFF in space (a scanner's file).
inline std::string tiffBytes(int w, int h, const std::string& space = "srgb") {
  std::string out;
  base::StringSink sink(out);
  imgproc::ToOutput(gradient(w, h), imgproc::Spaces.at(space)).TIFF16(sink);
  return out;
}

}  // namespace pelorin::server::testing
