// Synthetic scan images for the tests of the combining code, and 16-bit
// netpbm files to hand them to ImageMagick and read its results back.
// Test code only.
#pragma once

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/testing/testutil.h"
#include "coolscan/scanner.h"

namespace pelorin::coolscan::testing {

// A W x H image of smooth random texture (overlapping soft blobs), channel
// values between about 5 % and 60 % of the bits' full scale; blobScale
// above 1 makes the texture coarser (smoother); shiftY moves the picture
// down by that many rows (exactly, before sampling).
inline Image Textured(int W, int H, int bits, uint32_t seed, bool ir = false, double blobScale = 1, double shiftY = 0) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0, 1);
  struct blob {
    double x, y, r, a[4];
  };
  std::vector<blob> blobs(static_cast<size_t>(std::max(8, W * H / 150)));
  for (auto& b : blobs) {
    b = {u(rng) * W,
         u(rng) * H + shiftY,
         (1.5 + u(rng) * 5) * blobScale,
         {u(rng) - 0.4, u(rng) - 0.4, u(rng) - 0.4, u(rng) - 0.4}};
  }
  const double top = std::ldexp(1.0, bits) - 1;
  Image img;
  img.W = W;
  img.H = H;
  img.Bits = bits;
  img.DPI = 2900;
  img.Exposure = {120000, 120000, 100000};
  img.Pix.assign(3 * size_t(W) * size_t(H), 0);
  if (ir) img.IR.assign(size_t(W) * size_t(H), 0);
  std::vector<double> acc(4 * size_t(W) * size_t(H), 0.0);
  for (const auto& b : blobs) {
    const int x0 = std::max(0, int(b.x - 3 * b.r)), x1 = std::min(W - 1, int(b.x + 3 * b.r));
    const int y0 = std::max(0, int(b.y - 3 * b.r)), y1 = std::min(H - 1, int(b.y + 3 * b.r));
    for (int y = y0; y <= y1; ++y) {
      for (int x = x0; x <= x1; ++x) {
        const double g = std::exp(-((x - b.x) * (x - b.x) + (y - b.y) * (y - b.y)) / (2 * b.r * b.r));
        for (int c = 0; c < 4; ++c) acc[4 * (size_t(x) + size_t(W) * y) + c] += b.a[c] * g;
      }
    }
  }
  for (size_t p = 0; p < size_t(W) * size_t(H); ++p) {
    for (int c = 0; c < 4; ++c) {
      const double v = std::clamp(0.3 + 0.25 * acc[4 * p + c], 0.05, 0.6) * top;
      if (c < 3) img.Pix[3 * p + c] = uint16_t(std::lround(v));
      if (c == 3 && ir) img.IR[p] = uint16_t(std::lround(v));
    }
  }
  return img;
}

// A 16-bit binary PPM (colour) of the image's samples as they are.
inline std::string PPM(const Image& img) {
  std::string s = "P6\n" + std::to_string(img.W) + " " + std::to_string(img.H) + "\n65535\n";
  for (uint16_t v : img.Pix) {
    s += char(v >> 8);
    s += char(v & 0xFF);
  }
  return s;
}

// A 16-bit binary PGM of one row of doubles (rounded).
inline std::string PGMRow(const std::vector<uint16_t>& row) {
  std::string s = "P5\n" + std::to_string(row.size()) + " 1\n65535\n";
  for (uint16_t v : row) {
    s += char(v >> 8);
    s += char(v & 0xFF);
  }
  return s;
}

// The samples of a 16-bit binary PPM or PGM (maxval 65535), with its size
// and channel count.
struct Netpbm {
  int W = 0, H = 0, channels = 0;
  std::vector<uint16_t> samples;
};
inline Netpbm ReadNetpbm(const std::string& bytes) {
  size_t at = 0;
  const auto token = [&]() {
    while (at < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[at]))) ++at;
    const size_t from = at;
    while (at < bytes.size() && !std::isspace(static_cast<unsigned char>(bytes[at]))) ++at;
    return bytes.substr(from, at - from);
  };
  Netpbm n;
  const std::string magic = token();
  if (magic != "P6" && magic != "P5") throw std::runtime_error("not a binary PPM/PGM: " + magic);
  n.channels = magic == "P6" ? 3 : 1;
  n.W = std::stoi(token());
  n.H = std::stoi(token());
  if (std::stoi(token()) != 65535) throw std::runtime_error("not 16-bit");
  ++at;
  const size_t count = size_t(n.W) * size_t(n.H) * size_t(n.channels);
  if (bytes.size() < at + 2 * count) throw std::runtime_error("short netpbm");
  n.samples.resize(count);
  for (size_t i = 0; i < count; ++i) {
    n.samples[i] = uint16_t(uint8_t(bytes[at + 2 * i]) << 8 | uint8_t(bytes[at + 2 * i + 1]));
  }
  return n;
}

// The image run through /usr/bin/convert with the given operators, read
// back at 16 bits (same bits, DPI and exposures as img).
inline Image Converted(const Image& img, const std::string& ops, const std::string& dir) {
  testutil::writeFile(dir + "/in.ppm", PPM(img));
  const std::string cmd = "/usr/bin/convert " + dir + "/in.ppm " + ops + " -depth 16 " + dir + "/out.ppm";
  if (testutil::run(cmd) != 0) throw std::runtime_error("convert failed: " + cmd);
  const Netpbm n = ReadNetpbm(testutil::readFile(dir + "/out.ppm"));
  Image out = img;
  out.W = n.W;
  out.H = n.H;
  out.Pix = n.samples;
  out.IR.clear();
  return out;
}

}  // namespace pelorin::coolscan::testing
