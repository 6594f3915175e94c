// Test-only helpers of the pjpeg tests: PPM/PGM files and a marker walk
// over a stream, beside the shared scratch folders and tool runs.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/testing/testutil.h"

namespace pelorin::pjpeg::testutil {

using pelorin::testutil::haveTool;
using pelorin::testutil::readFile;
using pelorin::testutil::run;
using pelorin::testutil::TempDir;
using pelorin::testutil::writeFile;

// A binary PPM (P6) or PGM (P5) with maxval 255.
struct PNM {
  int W = 0, H = 0, C = 0;
  std::vector<uint8_t> Pix;
};

inline std::string EncodePNM(const PNM& p) {
  std::string s = (p.C == 1 ? "P5\n" : "P6\n") + std::to_string(p.W) + " " + std::to_string(p.H) + "\n255\n";
  s.append(reinterpret_cast<const char*>(p.Pix.data()), p.Pix.size());
  return s;
}

inline PNM ParsePNM(const std::string& s) {
  PNM p;
  size_t i = 0;
  auto token = [&]() {
    while (i < s.size() && isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t st = i;
    while (i < s.size() && !isspace(static_cast<unsigned char>(s[i]))) ++i;
    return s.substr(st, i - st);
  };
  const std::string magic = token();
  p.C = magic == "P5" ? 1 : 3;
  p.W = std::stoi(token());
  p.H = std::stoi(token());
  token();  // maxval
  ++i;
  p.Pix.assign(s.begin() + static_cast<long>(i), s.end());
  if (p.Pix.size() != static_cast<size_t>(p.W) * p.H * p.C) throw std::runtime_error("bad PNM");
  return p;
}

// A smooth picture with edges and a little noise, RGB 8-bit.
inline PNM TestPicture(int w, int h, uint32_t seed = 1) {
  PNM p{w, h, 3, std::vector<uint8_t>(static_cast<size_t>(w) * h * 3)};
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> noise(-6, 6);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double fx = w > 1 ? double(x) / (w - 1) : 0, fy = h > 1 ? double(y) / (h - 1) : 0;
      const bool disc = (fx - 0.4) * (fx - 0.4) + (fy - 0.6) * (fy - 0.6) < 0.05;
      int c[3] = {int(255 * fx), int(255 * fy), disc ? 230 : int(128 + 100 * (fx - fy))};
      for (int k = 0; k < 3; ++k) {
        p.Pix[(static_cast<size_t>(y) * w + x) * 3 + k] = static_cast<uint8_t>(std::clamp(c[k] + noise(rng), 0, 255));
      }
    }
  }
  return p;
}

// One segment or marker of a JPEG stream: the marker byte and, for
// segments with a length, their payload (after the length).
struct Segment {
  uint8_t Marker = 0;
  std::string Payload;
};

// Walks the stream from SOI to EOI; inside the scan it lists RSTn markers
// (with empty payloads). Throws on a malformed layout.
inline std::vector<Segment> Walk(const std::string& s) {
  std::vector<Segment> out;
  size_t i = 0;
  auto u8 = [&](size_t k) { return static_cast<uint8_t>(s.at(k)); };
  bool inScan = false;
  while (i < s.size()) {
    if (inScan) {
      if (u8(i) != 0xff) { ++i; continue; }
      const uint8_t m = u8(i + 1);
      if (m == 0x00) { i += 2; continue; }
      inScan = m >= 0xd0 && m <= 0xd7;
      out.push_back({m, {}});
      i += 2;
      if (m == 0xd9) break;
      continue;
    }
    if (u8(i) != 0xff) throw std::runtime_error("expected marker");
    const uint8_t m = u8(i + 1);
    i += 2;
    if (m == 0xd8 || m == 0xd9) {
      out.push_back({m, {}});
      if (m == 0xd9) break;
      continue;
    }
    const size_t len = (size_t(u8(i)) << 8) | u8(i + 1);
    out.push_back({m, s.substr(i + 2, len - 2)});
    i += len;
    if (m == 0xda) inScan = true;
  }
  return out;
}

}  // namespace pelorin::pjpeg::testutil
