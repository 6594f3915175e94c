// Rendered test scenes for colour-target finding: a grid of patches
// (chart, strip, bar) placed by a turn, a scale and an optional perspective,
// a grey card, and the spoilers of real frames (blur, noise, film grain,
// film-edge clutter). Header-only, for the tests and the benchmark.
#pragma once

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "imgproc/image.h"
#include "neg/calib.h"
#include "neg/targets.h"

namespace pelorin::neg::testing {

// How a scene is spoiled after drawing.
struct View {
  const char* name = "";
  double angleDeg = 0;  // extra turn, clockwise as displayed
  bool flip180 = false;
  bool quarter = false;
  double persp = 0;  // perspective strength (see Affine::apply)
  double blur = 0;   // Gaussian sigma in pixels
  double noise = 0;  // relative noise per sample
  bool grain = false;
  bool clutter = false;
};

// A picture with a plain background.
struct Scene {
  int W, H;
  imgproc::RGBPtr img;
  Scene(int w, int h, float background = 0.35f) : W(w), H(h), img(imgproc::NewRGB(w, h)) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        float* p = img->Pix.data() + (size_t(y) * w + x) * 3;
        p[0] = background;
        p[1] = background * 0.95f;
        p[2] = background * 0.9f;
      }
    }
  }
  float* px(int x, int y) { return img->Pix.data() + (size_t(y) * W + x) * 3; }
  NormPoint norm(Vec2 p) const { return {p.x / W, p.y / H}; }
};

// Chart coordinates (c, r), patch (c, r) centred on (c, r), to pixels: a
// turn by angle about the chart's centre placed at (cx, cy), a pitch, and
// a perspective of strength k about that centre.
struct Affine {
  double cx = 0, cy = 0, pitch = 1, cosA = 1, sinA = 0, midC = 0, midR = 0;

  static Affine chart(double cx, double cy, double pitch, double angleDeg, int cols, int rows) {
    const double a = angleDeg * M_PI / 180;
    return {cx, cy, pitch, std::cos(a), std::sin(a), (cols - 1) / 2.0, (rows - 1) / 2.0};
  }
  Vec2 apply(double c, double r, double k) const {
    const double u = (c - midC) * pitch, v = (r - midR) * pitch;
    const double dx = cosA * u - sinA * v, dy = sinA * u + cosA * v;
    const double w = 1 + k * dx + 0.5 * k * dy;
    return {cx + dx / w, cy + dy / w};
  }
  // The chart coordinates of a pixel position.
  Vec2 invert(double x, double y, double k) const {
    const double qx = x - cx, qy = y - cy;
    const double w = 1 / (1 - k * qx - 0.5 * k * qy);
    const double dx = qx * w, dy = qy * w;
    const double u = cosA * dx + sinA * dy, v = -sinA * dx + cosA * dy;
    return {u / pitch + midC, v / pitch + midR};
  }
};

inline void gaussianBlur(Scene& s, double sigma) {
  const int r = static_cast<int>(std::ceil(3 * sigma));
  std::vector<double> k(2 * r + 1);
  double sum = 0;
  for (int i = -r; i <= r; ++i) sum += k[i + r] = std::exp(-0.5 * i * i / (sigma * sigma));
  for (double& v : k) v /= sum;
  auto pass = [&](bool horizontal) {
    const std::vector<float> src(s.img->Pix.begin(), s.img->Pix.end());
    for (int y = 0; y < s.H; ++y) {
      for (int x = 0; x < s.W; ++x) {
        for (int c = 0; c < 3; ++c) {
          double acc = 0;
          for (int i = -r; i <= r; ++i) {
            const int xx = horizontal ? std::clamp(x + i, 0, s.W - 1) : x;
            const int yy = horizontal ? y : std::clamp(y + i, 0, s.H - 1);
            acc += k[i + r] * src[(size_t(yy) * s.W + xx) * 3 + c];
          }
          s.img->Pix[(size_t(y) * s.W + x) * 3 + c] = static_cast<float>(acc);
        }
      }
    }
  };
  pass(true);
  pass(false);
}

// Blur, noise, grain and clutter of the view, on the whole scene.
inline void spoil(Scene& s, const View& v, unsigned seed = 1) {
  std::mt19937 rng(seed);
  if (v.clutter) {
    // A film edge along the top as a 35 mm frame 1000 pixels wide shows
    // it: dark rebate with bright sprocket holes of 2.8 x 2 mm every
    // 4.75 mm.
    for (int y = 0; y < std::min(s.H, 80); ++y) {
      for (int x = 0; x < s.W; ++x) {
        float* p = s.px(x, y);
        const bool hole = y >= 12 && y < 67 && (x % 132) >= 30 && (x % 132) < 108;
        p[0] = hole ? 0.92f : 0.015f;
        p[1] = hole ? 0.9f : 0.012f;
        p[2] = hole ? 0.85f : 0.01f;
      }
    }
  }
  if (v.blur > 0) gaussianBlur(s, v.blur);
  if (v.noise > 0) {
    std::normal_distribution<float> n(0, static_cast<float>(v.noise));
    for (float& x : s.img->Pix) x *= 1 + n(rng);
  }
  if (v.grain) {
    // Grain clumps: small dark or bright specks over 0.2 % of the pixels.
    std::uniform_int_distribution<int> px(0, s.W - 2), py(0, s.H - 2);
    std::uniform_real_distribution<float> f(0.7f, 1.3f);
    const int specks = s.W * s.H / 500;
    for (int k = 0; k < specks; ++k) {
      const int x = px(rng), y = py(rng);
      const float m = f(rng);
      for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
          float* p = s.px(x + dx, y + dy);
          for (int c = 0; c < 3; ++c) p[c] *= m;
        }
      }
    }
  }
}

// Draws cols x rows patches, colour[r * cols + c] at chart position (c, r),
// each a square of half-size `half` pitches, on a dark frame reaching 0.6
// pitch beyond the outer patch centres; 3 x 3 samples per pixel. Then
// spoils the scene as the view says.
inline void renderGrid(Scene& s, const Affine& a, double persp, int cols, int rows, const std::vector<Vec3>& colour,
                       double half, const View& v) {
  const double lo = -0.6, hiC = cols - 1 + 0.6, hiR = rows - 1 + 0.6;
  for (int y = 0; y < s.H; ++y) {
    for (int x = 0; x < s.W; ++x) {
      Vec3 acc{};
      int inside = 0;
      for (int sy = 0; sy < 3; ++sy) {
        for (int sx = 0; sx < 3; ++sx) {
          const Vec2 q = a.invert(x + (sx + 0.5) / 3, y + (sy + 0.5) / 3, persp);
          if (q.x < lo || q.x > hiC || q.y < lo || q.y > hiR) continue;
          ++inside;
          const double c = std::round(q.x), r = std::round(q.y);
          Vec3 col = {0.03, 0.03, 0.03};
          if (c >= 0 && c < cols && r >= 0 && r < rows && std::abs(q.x - c) <= half && std::abs(q.y - r) <= half) {
            col = colour[static_cast<size_t>(r) * cols + static_cast<size_t>(c)];
          }
          for (int k = 0; k < 3; ++k) acc[k] += col[k];
        }
      }
      if (inside == 0) continue;
      float* p = s.px(x, y);
      for (int k = 0; k < 3; ++k) p[k] = static_cast<float>((acc[k] + p[k] * (9 - inside)) / 9);
    }
  }
  spoil(s, v);
}

// A uniform card w x h centred at (cx, cy), turned by angleDeg.
inline void renderCard(Scene& s, double cx, double cy, double w, double h, double angleDeg, const Vec3& colour) {
  const double a = angleDeg * M_PI / 180, ca = std::cos(a), sa = std::sin(a);
  for (int y = 0; y < s.H; ++y) {
    for (int x = 0; x < s.W; ++x) {
      const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
      const double u = ca * dx + sa * dy, v = -sa * dx + ca * dy;
      if (std::abs(u) <= w / 2 && std::abs(v) <= h / 2) {
        float* p = s.px(x, y);
        for (int k = 0; k < 3; ++k) p[k] = static_cast<float>(colour[k]);
      }
    }
  }
}

}  // namespace pelorin::neg::testing
