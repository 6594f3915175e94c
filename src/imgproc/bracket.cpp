#include "imgproc/bracket.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <optional>
#include <span>

#include "base/error.h"
#include "base/file.h"
#include "base/format.h"
#include "base/guard.h"
#include "base/tasks.h"
#include "imgproc/budget.h"
#include "imgproc/load.h"

namespace pelorin::imgproc {
namespace detail {

double hatWeight(int v) {
  if (v < 4 || v > 249) return 0.0001;
  return std::min(v - 3, 250 - v) / 123.0;
}

double mergeWeight(int v) {
  double w = hatWeight(v);
  if (v < 16) {
    const double u = std::max(0, v - 2) / 14.0;
    const double s = u * u * (3 - 2 * u);
    w = std::max(w, 0.0001) * s;
  }
  return std::max(w, 0.00001);
}

int bracketBoxFactor(int w, int h, int hint) {
  const int L = std::max(w, h);
  if (hint > 0 && L > 2 * hint) return (L + hint - 1) / hint;
  return 1;
}

Vec17 solveSym(Mat17 M, Vec17 q) {
  constexpr int n = 17;
  // The augmented matrix [M | q].
  std::array<std::array<double, n + 1>, n> A{};
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c) A[r][c] = M[r][c];
    A[r][n] = q[r];
  }
  for (int i = 0; i < n; ++i) {
    int p = i;
    for (int r = i + 1; r < n; ++r) {
      if (std::fabs(A[r][i]) > std::fabs(A[p][i])) p = r;
    }
    std::swap(A[i], A[p]);
    if (std::fabs(A[i][i]) < 1e-300) continue;
    for (int r = 0; r < n; ++r) {
      if (r == i) continue;
      const double m = A[r][i] / A[i][i];
      for (int c = i; c <= n; ++c) A[r][c] -= A[i][c] * m;
    }
  }
  Vec17 G{};
  for (int j = 0; j < n; ++j) G[j] = A[j][j] != 0 ? A[j][n] / A[j][j] : 0;
  return G;
}

namespace {

// The knot index n and fraction f of a code on the 17-knot grid.
struct Knot {
  int n;
  double f;
};
Knot knotOf(int v) {
  const double u = v / 16.0;
  int n = static_cast<int>(u);
  double f = u - n;
  if (n >= 16) n = 15, f = 1;
  return {n, f};
}

// ln of the sRGB decoding of code/255.
double logSRGB(int code) { return std::log(std::pow((code / 255.0 + 0.055) / 1.055, 2.4)); }

}  // namespace

std::array<double, 256> fitLogResponse(const SampleCodes& codes, const std::vector<bracketImg>& exposures, int c) {
  Mat17 M{};
  Vec17 q{};
  double S = 0;
  const size_t ne = exposures.size();
  std::array<double, 256> hat{};
  for (int v = 0; v < 256; ++v) hat[static_cast<size_t>(v)] = hatWeight(v);
  for (size_t a = 0; a < ne; ++a) {
    for (size_t b = a + 1; b < ne; ++b) {
      const double delta = std::log(exposures[a].t) - std::log(exposures[b].t);
      const auto& ca = codes[a][static_cast<size_t>(c)];
      const auto& cb = codes[b][static_cast<size_t>(c)];
      const size_t np = std::min(ca.size(), cb.size());
      for (size_t p = 0; p < np; ++p) {
        const int va = ca[p], vb = cb[p];
        const double E = hat[static_cast<size_t>(va)] * hat[static_cast<size_t>(vb)];
        if (E < 0.02) continue;
        // r = beta(va) - beta(vb): at most four entries.
        const Knot ka = knotOf(va), kb = knotOf(vb);
        int idx[4] = {ka.n, ka.n + 1, kb.n, kb.n + 1};
        double val[4] = {1 - ka.f, ka.f, -(1 - kb.f), -kb.f};
        for (int i = 0; i < 4; ++i) {
          for (int j = 0; j < 4; ++j) M[static_cast<size_t>(idx[i])][static_cast<size_t>(idx[j])] += E * val[i] * val[j];
          q[static_cast<size_t>(idx[i])] += E * val[i] * delta;
        }
        S += E;
      }
    }
  }
  // Smoothness: second differences of the inner knots.
  const double lambda = 0.002 * S;
  for (int j = 1; j <= 15; ++j) {
    const int idx[3] = {j - 1, j, j + 1};
    const double d[3] = {1, -2, 1};
    for (int i = 0; i < 3; ++i)
      for (int k = 0; k < 3; ++k) M[static_cast<size_t>(idx[i])][static_cast<size_t>(idx[k])] += lambda * d[i] * d[k];
  }
  // Anchor: knot 8 (code 128) at the log of its sRGB decoding; this only
  // fixes the free offset of the logarithm.
  M[8][8] += S + 1;
  q[8] += (S + 1) * logSRGB(128);

  const Vec17 G = solveSym(M, q);
  std::array<double, 256> g{};
  for (int v = 0; v < 256; ++v) {
    const Knot k = knotOf(v);
    g[static_cast<size_t>(v)] = (1 - k.f) * G[static_cast<size_t>(k.n)] + k.f * G[static_cast<size_t>(k.n + 1)];
  }
  for (size_t v = 1; v < 256; ++v) g[v] = std::max(g[v], g[v - 1]);
  return g;
}

SampleGrid sampleGrid(const Rectangle& r) {
  SampleGrid s;
  const double W = r.Dx(), H = r.Dy();
  s.step = static_cast<int>(std::max(1.0, std::sqrt(W * H / 250000.0)));
  for (int x = r.MinX + s.step / 2; x < r.MaxX; x += s.step) s.xs.push_back(x);
  for (int y = r.MinY + s.step / 2; y < r.MaxY; y += s.step) s.ys.push_back(y);
  return s;
}

ResponseCurve estimateResponse(const std::vector<bracketImg>& exposures) {
  ResponseCurve resp{};
  if (exposures.empty()) return resp;
  const SampleGrid grid = sampleGrid(exposures[0].yc->Rect);
  const size_t nx = grid.xs.size(), ny = grid.ys.size();
  SampleCodes codes(exposures.size());
  for (size_t e = 0; e < exposures.size(); ++e) {
    for (auto& ch : codes[e]) ch.assign(nx * ny, 0);
    const bracketImg& img = exposures[e];
    auto& out = codes[e];
    ParallelRows(static_cast<int>(ny), [&](int y0, int y1) {
      for (int j = y0; j < y1; ++j) {
        for (size_t i = 0; i < nx; ++i) {
          const auto px = img.rgb(grid.xs[i], grid.ys[static_cast<size_t>(j)]);
          const size_t p = static_cast<size_t>(j) * nx + i;
          out[0][p] = px[0];
          out[1][p] = px[1];
          out[2][p] = px[2];
        }
      }
    });
  }
  // Code 230 of every channel is tied to the sRGB decoding of 230/255.
  const float d = static_cast<float>(std::pow((230 / 255.0 + 0.055) / 1.055, 2.4));
  for (int c = 0; c < 3; ++c) {
    const auto g = fitLogResponse(codes, exposures, c);
    auto& row = resp[static_cast<size_t>(c)];
    for (size_t v = 0; v < 256; ++v) row[v] = static_cast<float>(std::exp(g[v]));
    const float m = d / row[230];
    for (float& x : row) x *= m;
  }
  return resp;
}

}  // namespace detail

namespace {

using detail::bracketImg;

std::span<const uint8_t> bytesOf(const std::string& data) {
  return {reinterpret_cast<const uint8_t*>(data.data()), data.size()};
}

// Decodes one file of the bracket from its bytes; throws the error to
// report.
bracketImg loadExposure(const std::string& path, const std::string& data, double ev) {
  const std::span<const uint8_t> bytes = bytesOf(data);
  std::shared_ptr<JPEGImage> img;
  try {
    // A damaged header may promise far more pixels than the file holds;
    // refuse it as the single-file loader does, before taking the memory.
    const JPEGHeader h = ReadJPEGHeader(bytes);
    detail::checkStdSize(h.W, h.H, data.size(), false);
    JPEGOptions opt;
    opt.MaxMemory = static_cast<long>(std::min<uint64_t>(JPEGWorkBytes(h), LONG_MAX));
    img = std::make_shared<JPEGImage>(DecodeJPEG(bytes, opt));
  } catch (const base::Error& e) {
    throw base::Errorf("%s: %w", path, e);
  }
  if (img->Kind != JPEGKind::YCbCr) throw base::Errorf("%s: not a YCbCr JPEG", path);
  bracketImg out;
  out.yc = std::move(img);
  out.t = std::exp2(ev);
  return out;
}

}  // namespace

MergedBracket MergeJPEGBracket(const std::vector<std::string>& paths, const std::vector<double>& evs, int hint) {
  if (paths.empty() || paths.size() != evs.size()) {
    throw base::Errorf("bracket: %d files, %d EVs", paths.size(), evs.size());
  }
  const size_t n = paths.size();
  std::vector<std::optional<bracketImg>> imgs(n);
  std::vector<std::optional<base::Error>> errs(n);
  // Every file is read first, and the memory of the whole merge reserved
  // before any of them is decoded: each file's bytes, planes and libjpeg's
  // working memory, and the merged picture (of the first file's size). A
  // file that cannot be read, or whose header is refused, adds nothing; its
  // error is reported below in file order.
  std::vector<std::string> data(n);
  uint64_t need = 0;
  int firstW = 0, firstH = 0;
  for (size_t i = 0; i < n; ++i) {
    try {
      data[i] = base::ReadFile(paths[i]);
    } catch (const base::Error& e) {
      errs[i] = e;
      continue;
    }
    need += data[i].size();
    try {
      const JPEGHeader h = ReadJPEGHeader(bytesOf(data[i]));
      detail::checkStdSize(h.W, h.H, data[i].size(), false);
      need += DecodedJPEGBytes(h) + JPEGWorkBytes(h);
      if (i == 0) firstW = h.W, firstH = h.H;
    } catch (const std::exception&) {
      // The decode below refuses the file with its own words.
    }
  }
  // Once merged, the picture is kept with the caller's fit to hint.
  uint64_t merged = 0, kept = 0;
  if (firstW > 0) {
    const int k = detail::bracketBoxFactor(firstW, firstH, hint);
    merged = static_cast<uint64_t>(firstW / k) * static_cast<uint64_t>(firstH / k) * 12;
    kept = merged + FitLongEdgeBytes(firstW / k, firstH / k, hint, false);
  }
  base::Reservation memory;
  try {
    memory = ReserveDecode(firstW, firstH, std::max(need + merged, kept));
  } catch (const base::Error& e) {
    throw base::Errorf("bracket: %w", e);
  }
  {
    // One task per file, all at once where the processors allow; each
    // writes only its own slots and catches everything at its boundary.
    base::RunTasks(n, static_cast<int>(std::min<size_t>(n, INT_MAX)), [&](size_t i) {
      if (errs[i]) return;
      try {
        imgs[i] = base::guard([&] { return loadExposure(paths[i], data[i], evs[i]); }, "%s: %v", paths[i]);
      } catch (const base::Error& e) {
        errs[i] = e;
      } catch (...) {
        errs[i] = base::Errorf("%s: %v", paths[i], "unknown failure");
      }
    });
  }
  for (size_t i = 0; i < n; ++i) {
    if (errs[i]) throw *errs[i];
    const Rectangle& r = imgs[i]->yc->Rect;
    const Rectangle& first = imgs[0]->yc->Rect;
    if (i > 0 && !(r == first)) throw base::Errorf("%s: size %v differs from %v", paths[i], r, first);
  }

  std::vector<bracketImg> exps;
  exps.reserve(n);
  for (auto& o : imgs) exps.push_back(std::move(*o));
  std::stable_sort(exps.begin(), exps.end(), [](const bracketImg& a, const bracketImg& b) { return a.t < b.t; });

  MergedBracket out;
  out.Curve = detail::estimateResponse(exps);

  const Rectangle rect = exps[0].yc->Rect;
  const int W = rect.Dx(), H = rect.Dy();
  const int k = detail::bracketBoxFactor(W, H, hint);
  const int ow = W / k, oh = H / k;
  std::array<float, 256> wt{};
  for (int v = 0; v < 256; ++v) wt[static_cast<size_t>(v)] = static_cast<float>(detail::mergeWeight(v));
  std::vector<float> tf(n), invT(n);
  for (size_t e = 0; e < n; ++e) {
    tf[e] = static_cast<float>(exps[e].t);
    invT[e] = static_cast<float>(1 / exps[e].t);
  }
  const ResponseCurve& resp = out.Curve;
  auto pic = NewRGBUninit(ow, oh);
  const float boxScale = 1.0f / static_cast<float>(k * k);
  ParallelRows(oh, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      float* o = pic->Pix.data() + static_cast<size_t>(y) * ow * 3;
      for (int x = 0; x < ow; ++x, o += 3) {
        float acc[3] = {0, 0, 0};
        for (int j = 0; j < k; ++j) {
          for (int i = 0; i < k; ++i) {
            const int sx = rect.MinX + k * x + i, sy = rect.MinY + k * y + j;
            float num[3] = {0, 0, 0}, den[3] = {0, 0, 0};
            for (size_t e = 0; e < n; ++e) {
              const auto px = exps[e].rgb(sx, sy);
              for (int c = 0; c < 3; ++c) {
                const uint8_t v = px[static_cast<size_t>(c)];
                const float a = tf[e] * wt[v];
                num[c] += (resp[static_cast<size_t>(c)][v] * a) * invT[e];
                den[c] += a;
              }
            }
            for (int c = 0; c < 3; ++c) acc[c] += num[c] / den[c];
          }
        }
        for (int c = 0; c < 3; ++c) o[c] = acc[c] * boxScale;
      }
    }
  });

  exps.clear();
  imgs.clear();
  data.clear();
  memory.ShrinkTo(kept);
  out.Memory = std::move(memory);
  out.Picture = pic;
  out.Info.FullW = W;
  out.Info.FullH = H;
  out.Info.CamToSRGB = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  out.Info.Time = detail::modTime(paths[0]);
  return out;
}

}  // namespace pelorin::imgproc
