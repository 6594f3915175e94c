// A 24 MP frame (6000 x 4000) with 500 dust specks of 1 to 6 pixels across
// and one hair about 2000 pixels long, for the healing benchmarks. The
// frame is a smooth scene with film grain; a speck is an opaque core whose
// shadow fades over the next two pixels, and the mask is the core. It does
// not depend on the number of cores.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "imgproc/image.h"
#include "imgproc/inpaint.h"

namespace pelorin::bench {

inline constexpr int kSpeckedW = 6000, kSpeckedH = 4000;

inline float toLinear(uint8_t b) {
  const double v = b / 255.0;
  return float(v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
}

inline uint8_t toByte(float l) {
  const double v = std::clamp(double(l), 0.0, 1.0);
  const double s = v <= 0.0031308 ? v * 12.92 : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
  return static_cast<uint8_t>(std::clamp(std::lround(s * 255), 0l, 255l));
}

struct SpeckedFrame {
  std::vector<uint8_t> clean, specked;  // 8-bit sRGB-coded, interleaved
  std::vector<uint8_t> mask;            // W*H, 1 = defect
  imgproc::RGB picture;                 // linear light from specked

  SpeckedFrame() {
    // The scene: soft gradients and waves with grain in the natural log.
    std::vector<float> lin(size_t(3) * kSpeckedW * kSpeckedH);
    // One noise seed per row, so the frame is the same on any number of
    // cores (the one-core runs measure the same picture).
    imgproc::ParallelRows(kSpeckedH, [&](int y0, int y1) {
      for (int y = y0; y < y1; ++y) {
        imgproc::normalSource z(y);
        for (int x = 0; x < kSpeckedW; ++x) {
          const double u = double(x) / kSpeckedW, v = double(y) / kSpeckedH;
          const double base = -2.2 + 1.4 * u + 0.5 * std::sin(9 * u + 4 * v) * std::cos(5 * v);
          const double shared = 0.03 * z.Next();
          for (int c = 0; c < 3; ++c) {
            const double tint = 0.15 * c * std::sin(3 * v + c);
            lin[(size_t(y) * kSpeckedW + x) * 3 + c] = float(std::exp(base + tint + shared + 0.02 * z.Next()));
          }
        }
      }
    });
    clean.resize(lin.size());
    for (size_t i = 0; i < lin.size(); ++i) clean[i] = toByte(lin[i]);
    for (size_t i = 0; i < lin.size(); ++i) lin[i] = toLinear(clean[i]);
    mask.assign(size_t(kSpeckedW) * kSpeckedH, 0);

    // A defect: core radius r (opaque, marked), shadow fading over two more
    // pixels (unmarked).
    auto speck = [&](double cx, double cy, double r) {
      for (int y = int(cy - r - 3); y <= int(cy + r + 3); ++y) {
        for (int x = int(cx - r - 3); x <= int(cx + r + 3); ++x) {
          if (x < 0 || y < 0 || x >= kSpeckedW || y >= kSpeckedH) continue;
          const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
          if (d > r + 2) continue;
          const double t = d <= r ? 0.08 : 1 - 0.92 * std::exp(-1.5 * (d - r) * (d - r));
          if (d <= r) mask[size_t(y) * kSpeckedW + x] = 1;
          for (int c = 0; c < 3; ++c) {
            float& s = lin[(size_t(y) * kSpeckedW + x) * 3 + c];
            s = std::min(s, float(toLinear(clean[(size_t(y) * kSpeckedW + x) * 3 + c]) * t));
          }
        }
      }
    };
    imgproc::normalSource place(2024);
    for (int i = 0; i < 500; ++i) {
      const double cx = 20 + std::fmod(std::fabs(place.Next()) * 104729, 1.0) * (kSpeckedW - 40);
      const double cy = 20 + std::fmod(std::fabs(place.Next()) * 104729, 1.0) * (kSpeckedH - 40);
      speck(cx, cy, 0.5 * (1 + i % 6));  // 1 to 6 pixels across
    }
    // The hair: a gentle curve about 2000 pixels long, 2 pixels across.
    for (int k = 0; k < 4000; ++k) {
      const double t = k / 4000.0;
      speck(1500 + 1800 * t, 2200 + 300 * std::sin(6 * t), 1.0);
    }
    specked.resize(lin.size());
    for (size_t i = 0; i < lin.size(); ++i) specked[i] = toByte(lin[i]);
    picture.W = kSpeckedW;
    picture.H = kSpeckedH;
    picture.Pix.resize(lin.size());
    for (size_t i = 0; i < lin.size(); ++i) picture.Pix[i] = toLinear(specked[i]);
  }

  double psnr(const imgproc::RGB& healed) const {
    double se = 0;
    for (size_t i = 0; i < clean.size(); ++i) {
      const double d = double(toByte(healed.Pix[i])) - clean[i];
      se += d * d;
    }
    return 10 * std::log10(255.0 * 255.0 / (se / double(clean.size())));
  }

  void write(const std::string& dir) const {
    std::filesystem::create_directories(dir);
    auto pnm = [&](const std::string& name, const char* magic, int ch, const std::vector<uint8_t>& bytes) {
      std::ofstream o(dir + "/" + name, std::ios::binary);
      o << magic << "\n" << kSpeckedW << " " << kSpeckedH << "\n255\n";
      o.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(size_t(ch) * kSpeckedW * kSpeckedH));
    };
    pnm("clean.ppm", "P6", 3, clean);
    pnm("specked.ppm", "P6", 3, specked);
    std::vector<uint8_t> m255(mask.size());
    for (size_t i = 0; i < mask.size(); ++i) m255[i] = mask[i] ? 255 : 0;
    pnm("mask.pgm", "P5", 1, m255);
  }
};

}  // namespace pelorin::bench
