#include "imgproc/bayer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "base/error.h"
#include "imgproc/xtrans.h"

namespace pelorin::imgproc {

void detail::checkMosaic(const raw::Image& img) {
  const int64_t lim = std::numeric_limits<int>::max();
  if (img.Width < 0 || img.Height < 0 || img.Width > lim || img.Height > lim ||
      img.Data.size() != static_cast<uint64_t>(img.Width) * static_cast<uint64_t>(img.Height)) {
    throw base::Fault("raw mosaic " + std::to_string(img.Width) + "x" + std::to_string(img.Height) + " holds " +
                      std::to_string(img.Data.size()) + " samples");
  }
}

namespace {

// Reflection about the edge sample: -x reads x and n-1+k reads n-1-k. For
// the two-sample reach of the interpolation this stays inside any axis of
// at least 3 samples; shorter axes (a crafted 1x1 or 2x2 mosaic) would step
// outside, so the result is clamped into 0..n-1 as well.
inline int mirror(int x, int n) {
  if (x < 0) x = -x;
  if (x >= n) x = 2 * n - 2 - x;
  return std::clamp(x, 0, n - 1);
}

// The green estimate at a red or blue site. m(dx, dy) reads the mosaic at
// the given offset from the site.
template <class M>
inline float greenAt(const M& m) {
  const float c = m(0, 0);
  const float l = m(-1, 0), r = m(1, 0), u = m(0, -1), d = m(0, 1);
  const float c2 = 2 * c;
  const float lapH = c2 - m(-2, 0) - m(2, 0);
  const float lapV = c2 - m(0, -2) - m(0, 2);
  const float gradH = std::fabs(l - r) + std::fabs(lapH);
  const float gradV = std::fabs(u - d) + std::fabs(lapV);
  const float estH = (l + r) * 0.5f + lapH * 0.25f;
  const float estV = (u + d) * 0.5f + lapV * 0.25f;
  float est;
  if (gradH < gradV) {
    est = estH;
  } else if (gradH > gradV) {
    est = estV;
  } else {
    est = (estH + estV) * 0.5f;
  }
  const float lo = std::min(std::min(l, r), std::min(u, d));
  const float hi = std::max(std::max(l, r), std::max(u, d));
  return std::min(std::max(est, lo), hi);
}

// Red or blue (target t) at a site of channel s. m and g read the mosaic and
// the green plane at an offset from the site; left is the channel of the
// site to the left.
template <class M, class G>
inline float chromaAt(const M& m, const G& g, int s, int left, int t) {
  if (s == t) return m(0, 0);
  const float g0 = g(0, 0);
  if (s == 1) {
    if (left == t) return g0 + 0.5f * ((m(-1, 0) - g(-1, 0)) + (m(1, 0) - g(1, 0)));
    return g0 + 0.5f * ((m(0, -1) - g(0, -1)) + (m(0, 1) - g(0, 1)));
  }
  const float dA = std::fabs(m(-1, -1) - m(1, 1));
  const float dB = std::fabs(m(1, -1) - m(-1, 1));
  const float eA = 0.5f * ((m(-1, -1) - g(-1, -1)) + (m(1, 1) - g(1, 1)));
  const float eB = 0.5f * ((m(1, -1) - g(1, -1)) + (m(-1, 1) - g(-1, 1)));
  if (dA < dB) return g0 + eA;
  if (dA > dB) return g0 + eB;
  return g0 + (eA + eB) * 0.5f;
}

}  // namespace

RGBPtr demosaicHA(std::span<const float> m, int w, int h, const std::array<int, 4>& colorMap) {
  auto out = NewRGBUninit(w, h);
  if (w == 0 || h == 0) return out;
  const ptrdiff_t W = w;
  // The green plane lives in the output's green channel: pass 1 writes it,
  // pass 2 only reads it there and writes red and blue.
  float* pix = out->Pix.data();

  // Pass 1: green everywhere. Rows and columns at least two samples away
  // from the edge read the mosaic directly; the others go through mirror().
  ParallelRows(h, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      const int* rowMap = colorMap.data() + (y & 1) * 2;
      const float* mr = m.data() + y * W;
      float* gr = pix + y * W * 3 + 1;
      const bool innerRow = y >= 2 && y + 2 < h;
      for (int x = 0; x < w; ++x) {
        if (rowMap[x & 1] == 1) {
          gr[3 * x] = mr[x];
        } else if (innerRow && x >= 2 && x + 2 < w) {
          const float* p = mr + x;
          gr[3 * x] = greenAt([p, W](int dx, int dy) { return p[dy * W + dx]; });
        } else {
          gr[3 * x] = greenAt([&](int dx, int dy) { return m[mirror(y + dy, h) * W + mirror(x + dx, w)]; });
        }
      }
    }
  });

  // Pass 2: red and blue from colour differences to green.
  ParallelRows(h, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      const int* rowMap = colorMap.data() + (y & 1) * 2;
      const bool innerRow = y >= 1 && y + 1 < h;
      float* o = pix + y * W * 3;
      for (int x = 0; x < w; ++x, o += 3) {
        const int s = rowMap[x & 1];
        const int left = rowMap[(x - 1) & 1];
        if (innerRow && x >= 1 && x + 1 < w) {
          const float* mp = m.data() + y * W + x;
          const float* gp = o + 1;
          auto mm = [mp, W](int dx, int dy) { return mp[dy * W + dx]; };
          auto gg = [gp, W](int dx, int dy) { return gp[(dy * W + dx) * 3]; };
          o[0] = chromaAt(mm, gg, s, left, 0);
          o[2] = chromaAt(mm, gg, s, left, 2);
        } else {
          auto mm = [&](int dx, int dy) { return m[mirror(y + dy, h) * W + mirror(x + dx, w)]; };
          auto gg = [&](int dx, int dy) { return pix[(mirror(y + dy, h) * W + mirror(x + dx, w)) * 3 + 1]; };
          o[0] = chromaAt(mm, gg, s, left, 0);
          o[2] = chromaAt(mm, gg, s, left, 2);
        }
      }
    }
  });
  return out;
}

RGBPtr FromBayer(const raw::Image& img, bool full) {
  detail::checkMosaic(img);
  if (img.XTrans) return full ? xtransFull(img) : xtransDraft(img);
  const int w = static_cast<int>(img.Width), h = static_cast<int>(img.Height);
  const size_t W = static_cast<size_t>(w);
  std::array<float, 4> scale{};
  std::array<int, 4> colorMap{};
  for (int i = 0; i < 4; ++i) {
    scale[i] = 1.0f / (img.White - img.Black[i]);
    colorMap[i] = detail::cfaChannel(img.CFA[i / 2][i % 2]);
  }
  const std::array<float, 4>& black = img.Black;
  const uint16_t* data = img.Data.data();

  if (full) {
    detail::Plane m(img.Data.size());
    ParallelRows(h, [&](int y0, int y1) {
      for (int y = y0; y < y1; ++y) {
        const int s = (y & 1) * 2;
        const uint16_t* in = data + y * W;
        float* o = m.data() + y * W;
        for (int x = 0; x < w; ++x) o[x] = (static_cast<float>(in[x]) - black[s + (x & 1)]) * scale[s + (x & 1)];
      }
    });
    return demosaicHA(m, w, h, colorMap);
  }

  const int ow = w / 2, oh = h / 2;
  auto out = NewRGBUninit(ow, oh);
  ParallelRows(oh, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      const uint16_t* r0 = data + (2 * static_cast<size_t>(y)) * W;
      const uint16_t* r1 = r0 + W;
      float* o = out->Pix.data() + static_cast<size_t>(y) * ow * 3;
      for (int x = 0; x < ow; ++x, o += 3) {
        float sum[3] = {0, 0, 0};
        const uint16_t v[4] = {r0[2 * x], r0[2 * x + 1], r1[2 * x], r1[2 * x + 1]};
        for (int i = 0; i < 4; ++i) sum[colorMap[i]] += (static_cast<float>(v[i]) - black[i]) * scale[i];
        o[0] = sum[0];
        o[1] = 0.5f * sum[1];
        o[2] = sum[2];
      }
    }
  });
  return out;
}

}  // namespace pelorin::imgproc
