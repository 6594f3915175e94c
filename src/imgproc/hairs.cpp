#include "imgproc/hairs.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "imgproc/measure.h"
#include "imgproc/planes.h"

namespace pelorin::imgproc {

namespace {

bool holdsPixels(const RGB& p) {
  return p.W > 0 && p.H > 0 && p.Pix.size() == static_cast<size_t>(p.W) * static_cast<size_t>(p.H) * 3;
}

}  // namespace

Plane lineResponse(const RGB& picture) {
  if (!holdsPixels(picture)) return {};
  const int W = picture.W, H = picture.H;
  const size_t n = static_cast<size_t>(W) * static_cast<size_t>(H);
  // Log luminance with weights 1/4, 1/2, 1/4: the sum in float, the log in
  // double.
  Plane L(n);
  ParallelRows(H, [&](int y0, int y1) {
    for (size_t i = static_cast<size_t>(y0) * W; i < static_cast<size_t>(y1) * W; ++i) {
      const float* s = picture.Pix.data() + 3 * i;
      const float v = 0.25f * s[0] + 0.5f * s[1] + 0.25f * s[2];
      L[i] = static_cast<float>(std::log(static_cast<double>(std::max(v, 1e-5f))));
    }
  });
  const Plane blurred = gaussPlane(L, W, H, 2);
  const Plane closed = minMaxPlane(minMaxPlane(L, W, H, 4, true), W, H, 4, false);
  Plane R(n);
  ParallelRows(H, [&](int y0, int y1) {
    for (size_t i = static_cast<size_t>(y0) * W; i < static_cast<size_t>(y1) * W; ++i) R[i] = closed[i] - blurred[i];
  });
  // Scale by the 75th percentile of one value in 16.
  std::vector<float> sample;
  sample.reserve(n / 16 + 1);
  for (size_t i = 0; i < n; i += 16) sample.push_back(R[i]);
  std::sort(sample.begin(), sample.end(), detail::lessNaNFirst);
  float scale = sample[sample.size() * 3 / 4];
  if (!(scale > 0)) scale = 1e-6f;
  ParallelRows(H, [&](int y0, int y1) {
    for (size_t i = static_cast<size_t>(y0) * W; i < static_cast<size_t>(y1) * W; ++i) R[i] /= scale;
  });
  return R;
}

int ExtendHairs(const RGB& picture, DefectMask& mask) {
  const int W = picture.W, H = picture.H;
  if (W < 32 || H < 32 || !holdsPixels(picture)) return 0;
  const size_t n = static_cast<size_t>(W) * static_cast<size_t>(H);
  // Pixel indices are 32-bit (a picture of 2^32 pixels is far past any
  // decode budget).
  if (mask.size() != n || n > UINT32_MAX) return 0;
  const Plane R = lineResponse(picture);
  std::vector<uint8_t> visited(n, 0);
  std::vector<uint32_t> stack, comp, grown;
  int added = 0;
  for (size_t seed = 0; seed < n; ++seed) {
    if (mask[seed] == 0 || visited[seed] != 0) continue;
    // Depth-first over the 8 neighbours: marked pixels and strong response.
    comp.clear();
    stack.assign(1, static_cast<uint32_t>(seed));
    visited[seed] = 1;
    int minX = W, maxX = -1, minY = H, maxY = -1;
    while (!stack.empty()) {
      const uint32_t p = stack.back();
      stack.pop_back();
      comp.push_back(p);
      const int x = static_cast<int>(p % static_cast<uint32_t>(W)), y = static_cast<int>(p / static_cast<uint32_t>(W));
      minX = std::min(minX, x);
      maxX = std::max(maxX, x);
      minY = std::min(minY, y);
      maxY = std::max(maxY, y);
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          const int xx = x + dx, yy = y + dy;
          if ((dx == 0 && dy == 0) || xx < 0 || yy < 0 || xx >= W || yy >= H) continue;
          const size_t q = static_cast<size_t>(yy) * W + xx;
          if (visited[q] != 0 || (mask[q] == 0 && !(R[q] >= 2))) continue;
          visited[q] = 1;
          stack.push_back(static_cast<uint32_t>(q));
        }
      }
    }
    // Thin: at most ten pixels per pixel of extent (plus ten).
    const int64_t count = static_cast<int64_t>(comp.size());
    const int64_t extent = std::max(maxX - minX, maxY - minY);
    if (count > 10 * extent + 10) continue;
    // Supported: the marks cover at least 12 % of what was grown.
    int64_t marked = 0;
    for (uint32_t p : comp) marked += mask[p] != 0;
    if (static_cast<double>(count) * 0.12 > static_cast<double>(marked)) continue;
    for (uint32_t p : comp) {
      if (mask[p] != 0) continue;
      mask[p] = 1;
      grown.push_back(p);
      ++added;
    }
  }
  // A one-pixel ring around what was grown.
  for (uint32_t p : grown) {
    const int x = static_cast<int>(p % static_cast<uint32_t>(W)), y = static_cast<int>(p / static_cast<uint32_t>(W));
    for (int yy = std::max(y - 1, 0); yy <= std::min(y + 1, H - 1); ++yy) {
      for (int xx = std::max(x - 1, 0); xx <= std::min(x + 1, W - 1); ++xx) {
        uint8_t& m = mask[static_cast<size_t>(yy) * W + xx];
        if (m != 0) continue;
        m = 1;
        ++added;
      }
    }
  }
  return added;
}

}  // namespace pelorin::imgproc
