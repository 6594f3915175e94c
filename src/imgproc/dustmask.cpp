#include "imgproc/dustmask.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <utility>

#include "base/cpu.h"
#include "base/tasks.h"

namespace pelorin::imgproc {

namespace {

// Closed values at or below this are too dark to divide by: such pixels are
// neither marked nor colour-tested.
constexpr float kDarkFloor = 1e-6f;

size_t pixelCount(int W, int H) {
  if (W <= 0 || H <= 0) return 0;
  return static_cast<size_t>(W) * static_cast<size_t>(H);
}

// The van Herk / Gil-Werman running extreme over one line of n samples,
// with caller-owned scratch lines F and G of n floats each. r is already
// clamped to [0, n].
template <bool Max>
void runLine(const float* src, float* dst, size_t n, size_t r, float* F, float* G) {
  const auto ext = [](float a, float b) {
    if constexpr (Max) {
      return std::max(a, b);
    } else {
      return std::min(a, b);
    }
  };
  // Blocks of b samples from sample 0 (the last one shorter): F runs
  // forward from each block's start, G backward from each block's end.
  const size_t b = 2 * r + 1;
  for (size_t start = 0; start < n; start += b) {
    const size_t end = std::min(n, start + b);
    F[start] = src[start];
    for (size_t i = start + 1; i < end; ++i) F[i] = ext(F[i - 1], src[i]);
    G[end - 1] = src[end - 1];
    for (size_t k = end - 1; k-- > start;) G[k] = ext(G[k + 1], src[k]);
  }
  for (size_t i = 0; i < n; ++i) {
    const size_t lo = i >= r ? i - r : 0;
    const size_t hi = std::min(i + r, n - 1);
    dst[i] = ext(G[lo], F[hi]);
  }
}

void runLineAny(const float* src, float* dst, size_t n, size_t r, bool maximum, float* F, float* G) {
  if (maximum) {
    runLine<true>(src, dst, n, r, F, G);
  } else {
    runLine<false>(src, dst, n, r, F, G);
  }
}

// Any radius at or beyond the line length gives the same answer as n - 1
// (the whole line's extreme), so radii are clamped to the line length,
// which keeps 2r + 1 from overflowing.
size_t clampRadius(int64_t r, size_t n) {
  if (r <= 0) return 0;
  return static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(r), n));
}

// Columns gathered per step of morph's column pass: 16 floats fill one
// cache line of every row read.
constexpr int kColumnBlock = 16;

}  // namespace

// ---- Morphology -------------------------------------------------------

void runMinMax(std::span<const float> src, std::span<float> dst, int64_t r, bool maximum) {
  const size_t n = src.size();
  if (n == 0 || dst.size() != n) return;
  std::vector<float> F(n), G(n);
  runLineAny(src.data(), dst.data(), n, clampRadius(r, n), maximum, F.data(), G.data());
}

namespace {

// morph of the W x H plane src into out, with tmp as the row pass's
// result; the three must be distinct planes of W*H floats.
void morphInto(const float* src, float* tmp, float* out, int W, int H, int64_t r, bool maximum) {
  const size_t w = static_cast<size_t>(W);
  const size_t h = static_cast<size_t>(H);

  const size_t rx = clampRadius(r, w);
  ParallelRows(H, [&](int y0, int y1) {
    std::vector<float> F(w), G(w);
    for (int y = y0; y < y1; ++y) {
      const size_t off = static_cast<size_t>(y) * w;
      runLineAny(src + off, tmp + off, w, rx, maximum, F.data(), G.data());
    }
  });

  // Columns are gathered a block at a time into column-major scratch, so
  // every row read touches one run of neighbouring samples.
  const size_t ry = clampRadius(r, h);
  ParallelRows(W, [&](int x0, int x1) {
    std::vector<float> in(h * kColumnBlock), res(h * kColumnBlock), F(h), G(h);
    for (int bx = x0; bx < x1; bx += kColumnBlock) {
      const size_t cols = static_cast<size_t>(std::min(kColumnBlock, x1 - bx));
      for (size_t y = 0; y < h; ++y) {
        const float* row = tmp + y * w + static_cast<size_t>(bx);
        for (size_t c = 0; c < cols; ++c) in[c * h + y] = row[c];
      }
      for (size_t c = 0; c < cols; ++c) runLineAny(in.data() + c * h, res.data() + c * h, h, ry, maximum, F.data(), G.data());
      for (size_t y = 0; y < h; ++y) {
        float* row = out + y * w + static_cast<size_t>(bx);
        for (size_t c = 0; c < cols; ++c) row[c] = res[c * h + y];
      }
    }
  });
}

// closing of src into out, with tmp and mid as scratch; all four distinct
// planes of W*H floats. The classic engine closes four planes of the same
// size and reuses the scratch, which saves allocating and faulting in a
// fresh full-size plane for every pass.
void closingInto(const float* src, float* out, float* tmp, float* mid, int W, int H, int64_t r) {
  morphInto(src, tmp, mid, W, H, r, true);
  morphInto(mid, tmp, out, W, H, r, false);
}

}  // namespace

Plane morph(const Plane& plane, int W, int H, int64_t r, bool maximum) {
  const size_t n = pixelCount(W, H);
  if (n == 0 || plane.size() != n) return plane;
  Plane tmp(n), out(n);
  morphInto(plane.data(), tmp.data(), out.data(), W, H, r, maximum);
  return out;
}

Plane closing(const Plane& plane, int W, int H, int64_t r) {
  const size_t n = pixelCount(W, H);
  if (n == 0 || plane.size() != n) return plane;
  Plane tmp(n), mid(n), out(n);
  closingInto(plane.data(), out.data(), tmp.data(), mid.data(), W, H, r);
  return out;
}

DefectMask dilate(DefectMask mask, int W, int H, int64_t r) {
  const size_t n = pixelCount(W, H);
  if (r <= 0 || n == 0 || mask.size() != n) return mask;
  const int64_t w = W;
  const int64_t h = H;
  // A radius beyond the picture covers it all; clamping keeps y + r and
  // x + r far from overflow.
  r = std::min<int64_t>(r, std::max(w, h));

  // Row pass: a running count of set pixels over [x - r, x + r].
  DefectMask rows(n);
  ParallelRows(H, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      const uint8_t* src = mask.data() + static_cast<size_t>(y) * static_cast<size_t>(w);
      uint8_t* dst = rows.data() + static_cast<size_t>(y) * static_cast<size_t>(w);
      int64_t count = 0;
      for (int64_t x = 0; x < std::min(r, w); ++x) count += src[x] != 0;
      for (int64_t x = 0; x < w; ++x) {
        if (x + r < w) count += src[x + r] != 0;
        if (x - r - 1 >= 0) count -= src[x - r - 1] != 0;
        dst[x] = count > 0;
      }
    }
  });

  // Column pass: one worker per band of ceil(W / P) columns, each sliding a
  // counter per column down the rows.
  DefectMask out(n);
  const int64_t P = std::max(1, base::ProcessorCount());
  const int64_t band = (w + P - 1) / P;
  const int64_t bands = (w + band - 1) / band;
  base::RunTasks(static_cast<size_t>(bands), static_cast<int>(bands), [&](size_t b) {
    const int64_t x0 = static_cast<int64_t>(b) * band;
    const int64_t x1 = std::min(w, x0 + band);
    const size_t bw = static_cast<size_t>(x1 - x0);
    std::vector<int32_t> count(bw, 0);
    const auto add = [&](int64_t y, int32_t d) {
      const uint8_t* row = rows.data() + static_cast<size_t>(y * w + x0);
      for (size_t c = 0; c < bw; ++c) count[c] += d * row[c];
    };
    for (int64_t y = 0; y < std::min(r, h); ++y) add(y, 1);
    for (int64_t y = 0; y < h; ++y) {
      if (y + r < h) add(y + r, 1);
      if (y - r - 1 >= 0) add(y - r - 1, -1);
      uint8_t* dst = out.data() + static_cast<size_t>(y * w + x0);
      for (size_t c = 0; c < bw; ++c) dst[c] = count[c] > 0;
    }
  });
  return out;
}

void forEachComponent(const DefectMask& mask, int W, int H, bool eight,
                      const std::function<void(const std::vector<size_t>&)>& fn) {
  const size_t n = pixelCount(W, H);
  if (n == 0 || mask.size() != n) return;
  const size_t w = static_cast<size_t>(W), h = static_cast<size_t>(H);
  std::vector<uint8_t> seen(n, 0);
  std::vector<size_t> stack, component;
  for (size_t start = 0; start < n; ++start) {
    if (mask[start] == 0 || seen[start] != 0) continue;
    seen[start] = 1;
    stack.assign(1, start);
    component.clear();
    while (!stack.empty()) {
      const size_t i = stack.back();
      stack.pop_back();
      component.push_back(i);
      const size_t x = i % w, y = i / w;
      for (size_t ny = y > 0 ? y - 1 : 0; ny <= std::min(y + 1, h - 1); ++ny) {
        for (size_t nx = x > 0 ? x - 1 : 0; nx <= std::min(x + 1, w - 1); ++nx) {
          if (!eight && nx != x && ny != y) continue;
          const size_t j = ny * w + nx;
          if (mask[j] != 0 && seen[j] == 0) {
            seen[j] = 1;
            stack.push_back(j);
          }
        }
      }
    }
    fn(component);
  }
}

void dropLarge(DefectMask& mask, int W, int H, int64_t A, int64_t r) {
  const size_t w = static_cast<size_t>(std::max(W, 1));
  const double thick = 0.6 * static_cast<double>(r);
  // Erasing a component only clears pixels the walk has already seen.
  forEachComponent(mask, W, H, false, [&](const std::vector<size_t>& component) {
    size_t xmin = component[0] % w, xmax = xmin, ymin = component[0] / w, ymax = ymin;
    for (size_t i : component) {
      xmin = std::min(xmin, i % w);
      xmax = std::max(xmax, i % w);
      ymin = std::min(ymin, i / w);
      ymax = std::max(ymax, i / w);
    }
    const auto N = static_cast<int64_t>(component.size());
    const auto E = static_cast<int64_t>(std::max(xmax - xmin, ymax - ymin) + 1);
    if (N > A && static_cast<double>(N) / static_cast<double>(E) > thick) {
      for (size_t i : component) mask[i] = 0;
    }
  });
}

// ---- Classic engine and spots ----------------------------------------

ClassicSizes classicSizes(int W, int H, double maxSize) {
  DustOptions o;
  o.MaxSize = maxSize;
  // Sizes beyond the whole long edge mean nothing more, and clamping keeps
  // every product below finite and in range.
  const double m = std::min(o.EffectiveMaxSize(), 1.0);
  const int64_t longEdge = std::max<int64_t>(std::max(W, H), 0);
  ClassicSizes s;
  s.r = std::max<int64_t>(2, static_cast<int64_t>(std::trunc(m * static_cast<double>(longEdge))));
  // No component holds more than the picture's pixels, so capping A there
  // changes no decision and keeps the value representable.
  const double side = 2.0 * static_cast<double>(s.r);
  const double a = std::trunc(1.5 * side * side);
  const auto pixels = static_cast<double>(pixelCount(W, H));
  s.A = a >= pixels ? static_cast<int64_t>(pixels) : static_cast<int64_t>(a);
  s.thickness = 0.6 * static_cast<double>(s.r);
  s.dilation = std::max<int64_t>(1, s.r / 6);
  return s;
}

DefectMask classicDustMask(const RGB& picture, double sensitivity, double maxSize) {
  const int W = picture.W, H = picture.H;
  const size_t n = pixelCount(W, H);
  DefectMask mask(n, 0);
  if (n == 0 || picture.Pix.size() != 3 * n) return mask;
  DustOptions o;
  o.Sensitivity = sensitivity;
  const double s = o.EffectiveSensitivity();
  const ClassicSizes sz = classicSizes(W, H, maxSize);
  const auto t1 = static_cast<float>(0.55 + 0.37 * s);
  const double t2 = 0.5 + 0.4 * (1 - s);
  const float* pix = picture.Pix.data();

  // Six full-size working planes, every sample written before it is read;
  // left uninitialised so that their pages are first touched by the
  // workers rather than zeroed on this thread.
  const auto plane = [n] { return std::make_unique_for_overwrite<float[]>(n); };
  const auto L = plane(), C = plane(), tmp = plane(), mid = plane(), P = plane(), Q = plane();
  ParallelRows(H, [&](int y0, int y1) {
    for (size_t i = static_cast<size_t>(y0) * W; i < static_cast<size_t>(y1) * W; ++i) {
      L[i] = pix[3 * i] + pix[3 * i + 1] + pix[3 * i + 2];
    }
  });
  closingInto(L.get(), C.get(), tmp.get(), mid.get(), W, H, sz.r);

  ParallelRows(H, [&](int y0, int y1) {
    for (size_t i = static_cast<size_t>(y0) * W; i < static_cast<size_t>(y1) * W; ++i) {
      mask[i] = C[i] > kDarkFloor && L[i] < C[i] * t1;
    }
  });

  // A defect blocks light of all colours alike; a dip in one channel that
  // the channel sum does not share is a coloured detail of the picture.
  for (int c = 0; c < 3; ++c) {
    ParallelRows(H, [&](int y0, int y1) {
      for (size_t i = static_cast<size_t>(y0) * W; i < static_cast<size_t>(y1) * W; ++i) P[i] = pix[3 * i + c];
    });
    closingInto(P.get(), Q.get(), tmp.get(), mid.get(), W, H, sz.r);
    ParallelRows(H, [&](int y0, int y1) {
      for (size_t i = static_cast<size_t>(y0) * W; i < static_cast<size_t>(y1) * W; ++i) {
        if (mask[i] == 0 || !(Q[i] > kDarkFloor)) continue;
        const float a = P[i] / Q[i];
        const float b = L[i] / C[i];
        if (a > 0 && b > 0 && std::abs(std::log(static_cast<double>(a)) - std::log(static_cast<double>(b))) > t2) {
          mask[i] = 0;
        }
      }
    });
  }

  dropLarge(mask, W, H, sz.A, sz.r);
  return dilate(std::move(mask), W, H, sz.dilation);
}

std::optional<SpotBox> spotBox(int W, int H, const Spot& sp) {
  if (std::isnan(sp.X) || std::isnan(sp.Y) || std::isnan(sp.R)) return std::nullopt;
  const double longEdge = std::max(W, H);
  const double maxX = W - 1, maxY = H - 1;
  SpotBox b;
  b.cx = W * sp.X;
  b.cy = H * sp.Y;
  b.rho = std::max(1.0, sp.R * longEdge);
  const double yl = b.cy - b.rho, yh = b.cy + b.rho, xl = b.cx - b.rho, xh = b.cx + b.rho;
  // Infinite centres with infinite radii give NaN bounds: no candidates.
  if (!(yl <= yh) || !(xl <= xh)) return std::nullopt;
  // Clamping in double first: the candidate ranges never exceed the
  // picture, and the conversions below are always in range.
  b.y0 = static_cast<int64_t>(std::trunc(std::clamp(yl, 0.0, maxY)));
  b.y1 = static_cast<int64_t>(std::trunc(std::clamp(yh, 0.0, maxY)));
  b.x0 = static_cast<int64_t>(std::trunc(std::clamp(xl, 0.0, maxX)));
  b.x1 = static_cast<int64_t>(std::trunc(std::clamp(xh, 0.0, maxX)));
  return b;
}

void paintSpots(DefectMask& mask, int W, int H, std::span<const Spot> spots) {
  if (mask.size() != pixelCount(W, H) || mask.empty()) return;
  for (const Spot& sp : spots) {
    const std::optional<SpotBox> b = spotBox(W, H, sp);
    if (!b) continue;
    const double rr = b->rho * b->rho;
    for (int64_t y = b->y0; y <= b->y1; ++y) {
      const double dy = static_cast<double>(y) - b->cy;
      uint8_t* row = mask.data() + static_cast<size_t>(y) * static_cast<size_t>(W);
      for (int64_t x = b->x0; x <= b->x1; ++x) {
        const double dx = static_cast<double>(x) - b->cx;
        if (dx * dx + dy * dy <= rr) row[x] = 1;
      }
    }
  }
}

// ---- Engines ------------------------------------------------------------

DefectMask dustMaskWith(const RGB& picture, const DustOptions& options, const DustEngines& engines) {
  const int W = picture.W, H = picture.H;
  const size_t n = pixelCount(W, H);
  DefectMask mask(n, 0);
  if (n == 0) return mask;

  if (options.Auto && picture.Pix.size() == 3 * n) {
    bool found = false;
    const auto take = [&](std::optional<DefectMask> got) {
      if (got && got->size() == n) {
        mask = std::move(*got);
        found = true;
      }
    };
    const bool classic = options.Engine == "classic";
    const bool ai = options.Engine == "ai";
    if (!picture.IR.empty() && !classic && !ai && engines.ir) {
      take(engines.ir(picture, options.Sensitivity, options.MaxSize));
    }
    if (!found && !classic && engines.ai && (ai || (engines.aiAvailable && engines.aiAvailable()))) {
      take(engines.ai(picture, options.EffectiveSensitivity(), options));
    }
    if (!found) mask = classicDustMask(picture, options.Sensitivity, options.MaxSize);
  }

  paintSpots(mask, W, H, options.Spots);
  return mask;
}

DefectMask DustMask(const RGB& picture, const DustOptions& options) {
  return dustMaskWith(picture, options, DustEngines{});
}

}  // namespace pelorin::imgproc
