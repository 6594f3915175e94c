#include "imgproc/planes.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace pelorin::imgproc {

namespace {

bool fits(const Plane& p, int W, int H) {
  return W > 0 && H > 0 && p.size() == static_cast<size_t>(W) * static_cast<size_t>(H);
}

inline size_t at(int x, int y, int W) { return static_cast<size_t>(y) * static_cast<size_t>(W) + static_cast<size_t>(x); }

// A separable pass pair: fn(in, out, y0, y1) writes rows y0..y1-1 of out.
// The horizontal pass writes a temporary plane, the vertical pass the
// answer; both in row bands.
template <class Rows, class Cols>
Plane separable(const Plane& in, int H, Rows rows, Cols cols) {
  Plane tmp(in.size()), out(in.size());
  ParallelRows(H, [&](int y0, int y1) { rows(in, tmp, y0, y1); });
  ParallelRows(H, [&](int y0, int y1) { cols(tmp, out, y0, y1); });
  return out;
}

// Extremes that carry NaN: a NaN on either side gives NaN, so the answer
// does not depend on the order the window is scanned in.
inline float maxN(float a, float b) { return (a > b || a != a) ? a : b; }
inline float minN(float a, float b) { return (a < b || a != a) ? a : b; }

// The extreme over every window of b = 2r+1 samples of a line already
// padded with r edge samples on both sides (n + 2r samples in line): out[i]
// covers line[i .. i+2r]. Forward and backward running extremes over
// blocks of b (van Herk / Gil-Werman), three comparisons per sample
// whatever r.
template <bool Max>
void windowExtremes(const float* line, size_t n, int r, float* out, std::vector<float>& F, std::vector<float>& G) {
  const size_t b = static_cast<size_t>(2 * r + 1);
  const size_t len = n + 2 * static_cast<size_t>(r);
  F.resize(len);
  G.resize(len);
  auto ext = [](float a, float c) { return Max ? maxN(a, c) : minN(a, c); };
  for (size_t i = 0; i < len; ++i) F[i] = i % b == 0 ? line[i] : ext(F[i - 1], line[i]);
  for (size_t i = len; i-- > 0;) G[i] = (i == len - 1 || (i + 1) % b == 0) ? line[i] : ext(G[i + 1], line[i]);
  for (size_t i = 0; i < n; ++i) out[i] = ext(G[i], F[i + b - 1]);
}

// A running sum over a sliding window. Non-finite samples are counted
// apart: adding and taking away an infinity or a NaN would leave the sum NaN
// for the rest of the line. A window that holds one is summed afresh
// (rare), which gives the NaN or infinity it should.
struct Running {
  double sum = 0;
  int nonFinite = 0;
  void add(double v) {
    if (std::isfinite(v)) {
      sum += v;
    } else {
      ++nonFinite;
    }
  }
  void remove(double v) {
    if (std::isfinite(v)) {
      sum -= v;
    } else {
      --nonFinite;
    }
  }
  template <class Direct>
  float mean(double inv, Direct direct) const {
    return static_cast<float>((nonFinite == 0 ? sum : direct()) * inv);
  }
};

}  // namespace

Plane binomial3(const Plane& plane, int W, int H) {
  if (!fits(plane, W, H)) return plane;
  return separable(
      plane, H,
      [W](const Plane& in, Plane& out, int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
          const float* s = in.data() + at(0, y, W);
          float* d = out.data() + at(0, y, W);
          for (int x = 0; x < W; ++x) {
            const float l = s[std::max(x - 1, 0)], c = s[x], r = s[std::min(x + 1, W - 1)];
            d[x] = 0.25f * l + 0.5f * c + 0.25f * r;
          }
        }
      },
      [W, H](const Plane& in, Plane& out, int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
          const float* u = in.data() + at(0, std::max(y - 1, 0), W);
          const float* c = in.data() + at(0, y, W);
          const float* l = in.data() + at(0, std::min(y + 1, H - 1), W);
          float* d = out.data() + at(0, y, W);
          for (int x = 0; x < W; ++x) d[x] = 0.25f * u[x] + 0.5f * c[x] + 0.25f * l[x];
        }
      });
}

Plane boxBlurF(const Plane& plane, int W, int H, int r) {
  if (!fits(plane, W, H)) return plane;
  if (r <= 0) return plane;
  const double inv = 1.0 / (2.0 * r + 1.0);
  return separable(
      plane, H,
      [W, r, inv](const Plane& in, Plane& out, int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
          const float* s = in.data() + at(0, y, W);
          float* d = out.data() + at(0, y, W);
          auto px = [&](int x) { return static_cast<double>(s[std::clamp(x, 0, W - 1)]); };
          Running sum;
          for (int k = -r; k <= r; ++k) sum.add(px(k));
          for (int x = 0; x < W; ++x) {
            d[x] = sum.mean(inv, [&] {
              double t = 0;
              for (int k = -r; k <= r; ++k) t += px(x + k);
              return t;
            });
            sum.add(px(x + r + 1));
            sum.remove(px(x - r));
          }
        }
      },
      [W, H, r, inv](const Plane& in, Plane& out, int y0, int y1) {
        // One running sum per column, started at the band's first row.
        std::vector<Running> sum(static_cast<size_t>(W));
        auto row = [&](int y) { return in.data() + at(0, std::clamp(y, 0, H - 1), W); };
        for (int k = -r; k <= r; ++k) {
          const float* s = row(y0 + k);
          for (int x = 0; x < W; ++x) sum[static_cast<size_t>(x)].add(s[x]);
        }
        for (int y = y0; y < y1; ++y) {
          float* d = out.data() + at(0, y, W);
          for (int x = 0; x < W; ++x) {
            d[x] = sum[static_cast<size_t>(x)].mean(inv, [&] {
              double t = 0;
              for (int k = -r; k <= r; ++k) t += row(y + k)[x];
              return t;
            });
          }
          if (y + 1 == y1) break;
          const float* add = row(y + r + 1);
          const float* sub = row(y - r);
          for (int x = 0; x < W; ++x) {
            sum[static_cast<size_t>(x)].add(add[x]);
            sum[static_cast<size_t>(x)].remove(sub[x]);
          }
        }
      });
}

float bilinearF(const Plane& plane, int W, int H, double x, double y, float fill) {
  if (!fits(plane, W, H) || !(std::isfinite(x) && std::isfinite(y))) return fill;
  const double fx0 = std::floor(x), fy0 = std::floor(y);
  if (fx0 < 0 || fy0 < 0 || fx0 + 1 >= W || fy0 + 1 >= H) return fill;
  const int x0 = static_cast<int>(fx0), y0 = static_cast<int>(fy0);
  const float fx = static_cast<float>(x - fx0), fy = static_cast<float>(y - fy0);
  const float* t = plane.data() + at(x0, y0, W);
  const float* b = t + W;
  const float top = t[0] + (t[1] - t[0]) * fx;
  const float bottom = b[0] + (b[1] - b[0]) * fx;
  return top + (bottom - top) * fy;
}

Plane gaussPlane(const Plane& plane, int W, int H, double sigma) {
  if (!fits(plane, W, H)) return plane;
  if (!(sigma > 0) || !std::isfinite(sigma)) return plane;
  const int r = static_cast<int>(std::ceil(3 * sigma));
  std::vector<float> taps(static_cast<size_t>(2 * r + 1));
  float total = 0;
  for (int i = 0; i <= 2 * r; ++i) {
    const double d = i - r;
    taps[static_cast<size_t>(i)] = static_cast<float>(std::exp(-d * d / (2 * sigma * sigma)));
    total += taps[static_cast<size_t>(i)];
  }
  for (float& t : taps) t /= total;
  return separable(
      plane, H,
      [W, r, &taps](const Plane& in, Plane& out, int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
          const float* s = in.data() + at(0, y, W);
          float* d = out.data() + at(0, y, W);
          for (int x = 0; x < W; ++x) {
            float sum = 0;
            for (int k = -r; k <= r; ++k) sum += taps[static_cast<size_t>(k + r)] * s[std::clamp(x + k, 0, W - 1)];
            d[x] = sum;
          }
        }
      },
      [W, H, r, &taps](const Plane& in, Plane& out, int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
          float* d = out.data() + at(0, y, W);
          std::fill(d, d + W, 0.0f);
          for (int k = -r; k <= r; ++k) {
            const float t = taps[static_cast<size_t>(k + r)];
            const float* s = in.data() + at(0, std::clamp(y + k, 0, H - 1), W);
            for (int x = 0; x < W; ++x) d[x] += t * s[x];
          }
        }
      });
}

Plane minMaxPlane(const Plane& plane, int W, int H, int r, bool maximum) {
  if (!fits(plane, W, H)) return plane;
  if (r <= 0) return plane;
  // A window clipped to the line has the same extreme as the full window
  // over the line padded with copies of its edge samples.
  const int rr = static_cast<int>(std::min<int64_t>(r, std::max(W, H)));
  auto run = [rr, maximum](const float* line, size_t n, float* out, std::vector<float>& pad, std::vector<float>& F,
                           std::vector<float>& G) {
    pad.resize(n + 2 * static_cast<size_t>(rr));
    std::fill(pad.begin(), pad.begin() + rr, line[0]);
    std::copy(line, line + n, pad.begin() + rr);
    std::fill(pad.begin() + rr + static_cast<std::ptrdiff_t>(n), pad.end(), line[n - 1]);
    if (maximum) {
      windowExtremes<true>(pad.data(), n, rr, out, F, G);
    } else {
      windowExtremes<false>(pad.data(), n, rr, out, F, G);
    }
  };
  Plane tmp(plane.size()), out(plane.size());
  ParallelRows(H, [&](int y0, int y1) {
    std::vector<float> pad, F, G;
    for (int y = y0; y < y1; ++y) run(plane.data() + at(0, y, W), static_cast<size_t>(W), tmp.data() + at(0, y, W), pad, F, G);
  });
  // Columns: each worker takes a range of whole columns, gathers each into
  // a line, filters it and scatters it back (distinct samples per worker).
  ParallelRows(W, [&](int x0, int x1) {
    std::vector<float> col(static_cast<size_t>(H)), res(static_cast<size_t>(H)), pad, F, G;
    for (int x = x0; x < x1; ++x) {
      for (int y = 0; y < H; ++y) col[static_cast<size_t>(y)] = tmp[at(x, y, W)];
      run(col.data(), static_cast<size_t>(H), res.data(), pad, F, G);
      for (int y = 0; y < H; ++y) out[at(x, y, W)] = res[static_cast<size_t>(y)];
    }
  });
  return out;
}

}  // namespace pelorin::imgproc
