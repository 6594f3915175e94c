#include "neg/style.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "base/error.h"
#include "base/goarith.h"
#include "neg/convert.h"

namespace pelorin::neg {

using imgproc::RGB;
using imgproc::RGBPtr;

namespace {

const char kNotCrop[] = "the edit is not a crop of this frame";
const char kNoMatch[] = "the edit doesn't match this frame (pick the edit of this picture)";
const char kTooLittle[] = "too little of the edit overlaps the frame";

// Alignment search sizes: long edges of the coarse and fine passes, the
// smallest template side, and the weakest accepted score.
constexpr int kCoarseEdge = 120;
constexpr int kFineEdge = 480;
constexpr int kMinTemplate = 16;
constexpr double kMinMatch = 0.35;
// Learning samples an edit of at most this long edge.
constexpr int kSampleEdge = 600;
// A curve bin needs this many values to become a knot.
constexpr size_t kMinBin = 30;

bool empty(const RGBPtr& p) { return !p || p->W < 1 || p->H < 1; }

// One candidate of the alignment search, in the pixels of the pass.
struct candidate {
  bool mirror = false;
  double s = 0;
  double x = 0;  // whole pixels except after the fine pass's fallback
  double y = 0;
  double c = -2;
};

// Scores every position of tmpl (w x h) over map (mw x mh) with x in
// x0..x1 and y in y0..y1 (inclusive, rows outer), keeping the strictly
// greater score in best.
void scan(const std::vector<float>& map, int mw, const std::vector<float>& tmpl, int w, int h, int x0, int x1,
          int y0, int y1, bool mirror, double s, candidate& best) {
  for (int y = y0; y <= y1; ++y) {
    for (int x = x0; x <= x1; ++x) {
      const double c = ncc(map, mw, tmpl, w, h, x, y);
      if (c > best.c) best = candidate{mirror, s, static_cast<double>(x), static_cast<double>(y), c};
    }
  }
}

// The edit resized to w x h, or the edit itself when it has that size.
RGBPtr sized(const RGBPtr& edit, int w, int h) {
  if (edit->W == w && edit->H == h) return edit;
  return edit->Resize(w, h);
}

// Sorting order for bin values that keeps NaN (from a damaged edit) at the
// end instead of breaking the sort.
bool lessNaNLast(float a, float b) { return a < b || (!std::isnan(a) && std::isnan(b)); }

// The running maximum, in place: each value becomes at least the one before.
template <class T>
void nonDecreasing(T& v) {
  for (size_t i = 1; i < v.size(); ++i) v[i] = std::max(v[i], v[i - 1]);
}


// One pass of the box mean along lines of n samples (stride apart, channel
// samples interleaved by 3) from src into dst: a running float sum over
// 2r+1 samples with the ends replicated.
void boxLine(const float* src, float* dst, int n, size_t stride, int r) {
  const float width = static_cast<float>(2 * r + 1);
  auto at = [&](int i) { return src[static_cast<size_t>(std::clamp(i, 0, n - 1)) * stride]; };
  float sum = 0;
  for (int o = -r; o <= r; ++o) sum += at(o);
  for (int i = 0; i < n; ++i) {
    dst[static_cast<size_t>(i) * stride] = sum / width;
    sum += at(i + r + 1);
    sum -= at(i - r);
  }
}

// The box mean along one row of W interleaved pixels, each channel apart.
void boxRow(const float* src, float* dst, int W, int r) {
  for (size_t c = 0; c < 3; ++c) boxLine(src + c, dst + c, W, 3, r);
}

// The box mean down the columns of a W x H interleaved picture: boxLine's
// running sums, one per column of a band of columns (bands in parallel),
// advanced a row at a time so that every read is a run of consecutive
// samples. Each column sees boxLine's operations in its order, so the
// means are the same to the bit. sink(y, x0, mean, n) receives the n means
// of row y from sample x0 on; calls for different bands come from
// different threads.
template <class Sink>
void boxColumns(const float* src, int W, int H, int r, const Sink& sink) {
  const size_t stride = static_cast<size_t>(W) * 3;
  const float width = static_cast<float>(2 * r + 1);
  imgproc::ParallelRows(static_cast<int>(stride), [&](int x0, int x1) {
    const size_t a = static_cast<size_t>(x0), n = static_cast<size_t>(x1 - x0);
    const auto rowAt = [&](int i) { return src + static_cast<size_t>(std::clamp(i, 0, H - 1)) * stride + a; };
    std::vector<float> sum(n, 0.0f), mean(n);
    for (int o = -r; o <= r; ++o) {
      const float* s = rowAt(o);
      for (size_t x = 0; x < n; ++x) sum[x] += s[x];
    }
    for (int i = 0; i < H; ++i) {
      const float* add = rowAt(i + r + 1);
      const float* sub = rowAt(i - r);
      for (size_t x = 0; x < n; ++x) {
        mean[x] = sum[x] / width;
        sum[x] += add[x];
        sum[x] -= sub[x];
      }
      sink(i, a, mean.data(), n);
    }
  });
}

}  // namespace

std::optional<std::array<float, 99>> table(const Style* style) {
  if (style == nullptr || !(style->Strength > 0)) return std::nullopt;
  const float t = static_cast<float>(std::min(1.0, style->Strength));
  std::array<float, 99> out{};
  for (size_t c = 0; c < 3; ++c) {
    for (size_t i = 0; i < 33; ++i) {
      const float x = static_cast<float>(i) / 32;
      out[c * 33 + i] = x + (style->Curves[c][i] - x) * t;
    }
  }
  return out;
}

int styleRadius(int w, int h) {
  const double r = base::RoundHalfAway(static_cast<double>(std::max(w, h)) / 1000);
  return std::max(1, base::SafeInt32(r));
}

RGBPtr ApplyStyle(RGBPtr pic, const Style* style) {
  const auto T = table(style);
  if (!pic || !T) return pic;
  const int W = pic->W, H = pic->H;
  if (W < 1 || H < 1) return pic;
  const auto& lut = srgbEncLUT();
  const size_t row = static_cast<size_t>(W) * 3;
  const int r = styleRadius(W, H);

  // Display-encode through the 4097-entry table. A pure function of the
  // sample, so the last pass computes it again instead of keeping a
  // picture of it.
  const auto encode = [&lut](float v) {
    if (v <= 0) return 0.0f;
    if (v >= 1) return 1.0f;
    const float a = v * 4096;
    const int k = std::min(base::SafeInt32(a), 4095);
    const float f = a - static_cast<float>(k);
    return (1 - f) * lut[static_cast<size_t>(k)] + f * lut[static_cast<size_t>(k) + 1];
  };

  // The base: blurRGB of the encoded picture, made by its two passes. The
  // rows are encoded into a scratch row and box-summed along; the column
  // sums hand each finished run of base samples straight to the curve.
  RGBPtr across = imgproc::NewRGBUninit(W, H);
  imgproc::ParallelRows(H, [&](int y0, int y1) {
    std::vector<float> enc(row);
    for (int y = y0; y < y1; ++y) {
      const size_t o = static_cast<size_t>(y) * row;
      for (size_t i = 0; i < row; ++i) enc[i] = encode(pic->Pix[o + i]);
      boxRow(enc.data(), across->Pix.data() + o, W, r);
    }
  });

  // The curve on the local mean, the detail scaled by the curve's slope on
  // that segment; each run linearised while it is in cache.
  boxColumns(across->Pix.data(), W, H, r, [&](int y, size_t x0, const float* mean, size_t n) {
    float* p = pic->Pix.data() + static_cast<size_t>(y) * row + x0;
    for (size_t j = 0; j < n; ++j) {
      const size_t c = (x0 + j) % 3;
      const float b = std::clamp(mean[j], 0.0f, 1.0f);
      const float g = 32 * b;
      const int k = std::clamp(base::SafeInt32(g), 0, 31);
      const float lo = (*T)[c * 33 + static_cast<size_t>(k)];
      const float step = (*T)[c * 33 + static_cast<size_t>(k) + 1] - lo;
      const float out = lo + (g - static_cast<float>(k)) * step + 32 * step * (encode(p[j]) - b);
      p[j] = std::clamp(out, 0.0f, 1.0f);
    }
    SRGBToLinearFloats(p, n);
  });
  return pic;
}

std::vector<float> edges(const RGB& pic, bool mirror) {
  const int W = pic.W, H = pic.H;
  const size_t n = static_cast<size_t>(std::max(W, 0)) * static_cast<size_t>(std::max(H, 0));
  std::vector<float> out(n, 0.0f);
  if (n == 0) return out;
  std::vector<float> L(n);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      const int sx = mirror ? W - 1 - x : x;
      const float* p = pic.Pix.data() + (static_cast<size_t>(y) * W + sx) * 3;
      const float sum = p[0] + p[1] + p[2] + 0.01f;
      L[static_cast<size_t>(y) * W + x] = static_cast<float>(std::log(static_cast<double>(sum)));
    }
  }
  for (int y = 1; y + 1 < H; ++y) {
    for (int x = 1; x + 1 < W; ++x) {
      const size_t i = static_cast<size_t>(y) * W + x;
      const double dx = static_cast<double>(L[i + 1]) - L[i - 1];
      const double dy = static_cast<double>(L[i + W]) - L[i - W];
      out[i] = static_cast<float>(std::sqrt(dx * dx + dy * dy));
    }
  }
  double sum = 0;
  for (float g : out) sum += g;
  const double mean = sum / static_cast<double>(n);
  for (float& g : out) g = static_cast<float>(g - mean);
  return out;
}

double ncc(const std::vector<float>& map, int mapWidth, const std::vector<float>& tmpl, int w, int h, int x,
           int y) {
  double sa = 0, saa = 0, stt = 0, sat = 0;
  for (int i = 0; i < h; ++i) {
    const float* a = map.data() + static_cast<size_t>(y + i) * mapWidth + x;
    const float* t = tmpl.data() + static_cast<size_t>(i) * w;
    for (int j = 0; j < w; ++j) {
      const double av = a[j], tv = t[j];
      sa += av;
      saa += av * av;
      stt += tv * tv;
      sat += av * tv;
    }
  }
  const double vaa = saa - sa * sa / (static_cast<double>(w) * h);
  if (!(vaa > 0) || !(stt > 0)) return -1;
  return sat / std::sqrt(vaa * stt);
}

std::array<float, 3> sampleRGB(const RGB& pic, double x, double y) {
  const double fx0 = std::floor(x - 0.5), fy0 = std::floor(y - 0.5);
  const float fx = static_cast<float>((x - 0.5) - fx0);
  const float fy = static_cast<float>((y - 0.5) - fy0);
  const int x0 = base::SafeInt32(fx0), y0 = base::SafeInt32(fy0);
  auto cx = [&](int v) { return std::clamp(v, 0, pic.W - 1); };
  auto cy = [&](int v) { return std::clamp(v, 0, pic.H - 1); };
  auto px = [&](int xi, int yi) {
    return pic.Pix.data() + (static_cast<size_t>(cy(yi)) * pic.W + cx(xi)) * 3;
  };
  const float* p00 = px(x0, y0);
  const float* p10 = px(x0 + 1, y0);
  const float* p01 = px(x0, y0 + 1);
  const float* p11 = px(x0 + 1, y0 + 1);
  std::array<float, 3> out{};
  for (int c = 0; c < 3; ++c) {
    const float top = p00[c] + (p10[c] - p00[c]) * fx;
    const float bottom = p01[c] + (p11[c] - p01[c]) * fx;
    out[static_cast<size_t>(c)] = top + (bottom - top) * fy;
  }
  return out;
}

RGBPtr blurRGB(const RGBPtr& pic, int r) {
  if (r < 1 || !pic) return pic;
  const int W = pic->W, H = pic->H;
  RGBPtr tmp = imgproc::NewRGBUninit(W, H);
  RGBPtr out = imgproc::NewRGBUninit(W, H);
  if (W < 1 || H < 1) return out;
  const size_t row = static_cast<size_t>(W) * 3;
  imgproc::ParallelRows(H, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      const size_t o = static_cast<size_t>(y) * row;
      boxRow(pic->Pix.data() + o, tmp->Pix.data() + o, W, r);
    }
  });
  boxColumns(tmp->Pix.data(), W, H, r, [&](int y, size_t x0, const float* mean, size_t n) {
    std::copy(mean, mean + n, out->Pix.data() + static_cast<size_t>(y) * row + x0);
  });
  return out;
}

double interpExtrap(const std::vector<double>& xs, const std::vector<double>& ys, double x) {
  const size_t n = xs.size();
  if (x <= xs[0]) {
    const double slope = std::clamp((ys[1] - ys[0]) / (xs[1] - xs[0]), 0.0, 3.0);
    return ys[0] - slope * (xs[0] - x);
  }
  if (x >= xs[n - 1]) {
    const double slope = std::clamp((ys[n - 1] - ys[n - 2]) / (xs[n - 1] - xs[n - 2]), 0.0, 3.0);
    return ys[n - 1] + slope * (x - xs[n - 1]);
  }
  const size_t j = static_cast<size_t>(std::lower_bound(xs.begin(), xs.end(), x) - xs.begin());
  const double t = (x - xs[j - 1]) / (xs[j] - xs[j - 1]);
  return ys[j - 1] + (ys[j] - ys[j - 1]) * t;
}

std::array<std::array<float, 33>, 3> fitCurves(const std::vector<std::array<float, 3>>& ours,
                                               const std::vector<std::array<float, 3>>& edit,
                                               const std::vector<bool>& mask) {
  std::array<std::array<float, 33>, 3> curves{};
  const size_t n = std::min({ours.size(), edit.size(), mask.size()});
  for (size_t c = 0; c < 3; ++c) {
    std::array<std::vector<float>, 32> bins;
    for (size_t i = 0; i < n; ++i) {
      if (!mask[i]) continue;
      const float a = ours[i][c] * 32;
      const int k = std::clamp(base::SafeInt32(a), 0, 31);
      bins[static_cast<size_t>(k)].push_back(edit[i][c]);
    }
    std::vector<double> xs, ys;
    for (size_t k = 0; k < 32; ++k) {
      auto& bin = bins[k];
      if (bin.size() < kMinBin) continue;
      std::sort(bin.begin(), bin.end(), lessNaNLast);
      xs.push_back((static_cast<double>(k) + 0.5) / 32);
      ys.push_back(bin[bin.size() / 2]);
    }
    auto& curve = curves[c];
    if (xs.size() < 2) {
      for (size_t i = 0; i < 33; ++i) curve[i] = static_cast<float>(i) / 32;
      continue;
    }
    nonDecreasing(ys);
    const size_t m = ys.size();
    std::vector<double> s(m);
    for (size_t j = 0; j < m; ++j) {
      const double prev = ys[j == 0 ? 0 : j - 1];
      const double next = ys[std::min(j + 1, m - 1)];
      s[j] = (2 * ys[j] + prev + next) / 4;
    }
    for (size_t i = 0; i < 33; ++i) {
      const double v = interpExtrap(xs, s, static_cast<double>(i) / 32);
      curve[i] = static_cast<float>(std::clamp(v, 0.0, 1.0));
    }
    nonDecreasing(curve);
  }
  return curves;
}

std::array<double, 3> labOfSRGB(double r, double g, double b) {
  const double R = imgproc::SRGBToLinear(r), G = imgproc::SRGBToLinear(g), B = imgproc::SRGBToLinear(b);
  const double X = (0.4124 * R + 0.3576 * G + 0.1805 * B) / 0.95047;
  const double Y = 0.2126 * R + 0.7152 * G + 0.0722 * B;
  const double Z = (0.0193 * R + 0.1192 * G + 0.9505 * B) / 1.08883;
  auto f = [](double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116; };
  const double fx = f(X), fy = f(Y), fz = f(Z);
  return {116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)};
}

double meanDE(const std::vector<std::array<float, 3>>& ours, const std::vector<std::array<float, 3>>& edit,
              const std::vector<bool>& mask, const std::array<std::array<float, 33>, 3>* curves) {
  const size_t n = std::min({ours.size(), edit.size(), mask.size()});
  double sum = 0;
  size_t count = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!mask[i]) continue;
    std::array<double, 3> o{ours[i][0], ours[i][1], ours[i][2]};
    if (curves != nullptr) {
      for (size_t c = 0; c < 3; ++c) {
        const double a = 32 * o[c];
        const int k = std::clamp(base::SafeInt32(a), 0, 31);
        const double f = a - k;
        const auto& C = (*curves)[c];
        o[c] = (1 - f) * C[static_cast<size_t>(k)] + f * C[static_cast<size_t>(k) + 1];
      }
    }
    const auto lo = labOfSRGB(o[0], o[1], o[2]);
    const auto le = labOfSRGB(edit[i][0], edit[i][1], edit[i][2]);
    const double dl = lo[0] - le[0], da = lo[1] - le[1], db = lo[2] - le[2];
    sum += std::sqrt(dl * dl + da * da + db * db);
    ++count;
  }
  return sum / static_cast<double>(count < 2 ? 1 : count);
}

alignment alignRef(const RGBPtr& ours, const RGBPtr& edit) {
  if (empty(ours) || empty(edit)) throw base::Error(kNotCrop);
  const int EW = edit->W, EH = edit->H;

  // Coarse: every scale from half the fitting scale up to it, both mirrors,
  // every position.
  const RGBPtr o1 = ours->FitLongEdge(kCoarseEdge);
  const std::vector<float> m1 = edges(*o1, false);
  candidate best;
  std::array<RGBPtr, 24> resized;  // the two mirror passes share the sizes
  for (bool mirror : {false, true}) {
    const double f = std::min(static_cast<double>(o1->W) / EW, static_cast<double>(o1->H) / EH);
    for (size_t k = 0; k < 24; ++k) {
      const double s = (static_cast<double>(k) * 0.5 / 23 + 0.5) * f;
      const int w = base::SafeInt32(s * EW), h = base::SafeInt32(s * EH);
      if (w < kMinTemplate || h < kMinTemplate || w > o1->W || h > o1->H) continue;
      if (!resized[k]) resized[k] = sized(edit, w, h);
      const std::vector<float> t = edges(*resized[k], mirror);
      scan(m1, o1->W, t, w, h, 0, o1->W - w, 0, o1->H - h, mirror, s, best);
    }
  }
  if (!(best.c > -2)) throw base::Error(kNotCrop);

  // Fine: 13 scales in 1% steps around the coarse one, positions within 6
  // pixels of it.
  const RGBPtr o4 = ours->FitLongEdge(kFineEdge);
  const std::vector<float> m4 = edges(*o4, false);
  const double q = static_cast<double>(o4->W) / o1->W;
  candidate fine;
  for (int i = -6; i <= 6; ++i) {
    const double s = q * best.s * (1 + 0.01 * i);
    const int w = base::SafeInt32(s * EW), h = base::SafeInt32(s * EH);
    if (w > o4->W || h > o4->H || w < 1 || h < 1) continue;
    const std::vector<float> t = edges(*sized(edit, w, h), best.mirror);
    const int xc = base::SafeInt32(q * best.x), yc = base::SafeInt32(q * best.y);
    scan(m4, o4->W, t, w, h, std::max(xc - 6, 0), std::min(xc + 6, o4->W - w), std::max(yc - 6, 0),
         std::min(yc + 6, o4->H - h), best.mirror, s, fine);
  }
  if (fine.c < -1) {
    fine = candidate{best.mirror, best.s * q, best.x * q, best.y * q, best.c};
  }
  if (!(fine.c >= kMinMatch)) throw base::Error(kNoMatch);

  const double p = static_cast<double>(ours->W) / o4->W;
  alignment a;
  a.Flipped = fine.mirror;
  a.Scale = p * fine.s;
  a.X = p * fine.x;
  a.Y = p * fine.y;
  a.Match = fine.c;
  a.Cover = (EW * a.Scale) * EH * a.Scale / (static_cast<double>(ours->W) * ours->H);
  return a;
}

styleSamples sampleStyle(const RGBPtr& ours, const RGBPtr& edit, const alignment& a) {
  styleSamples out;
  if (empty(ours) || empty(edit)) return out;
  const RGBPtr s = edit->FitLongEdge(kSampleEdge);
  const double d = static_cast<double>(edit->W) / s->W;
  const int r = std::max(1, base::SafeInt32(a.Scale * d * 0.5));
  const RGBPtr B = blurRGB(ours, r);
  const RGBPtr E = blurRGB(s, 1);
  const int sw = s->W, sh = s->H;
  const int mx = sw / 50, my = sh / 50;
  for (int y = my + 2; y < sh - my - 2; ++y) {
    for (int x = mx + 2; x < sw - mx - 2; ++x) {
      double ex = (x + 0.5) * d;
      if (a.Flipped) ex = edit->W - ex;
      const double ox = ex * a.Scale + a.X;
      const double oy = (y + 0.5) * d * a.Scale + a.Y;
      if (!(ox >= 1 && ox < ours->W - 1 && oy >= 1 && oy < ours->H - 1)) continue;
      const auto lin = sampleRGB(*B, ox, oy);
      std::array<float, 3> o{};
      for (size_t c = 0; c < 3; ++c) {
        o[c] = static_cast<float>(imgproc::LinearToSRGB(std::clamp(static_cast<double>(lin[c]), 0.0, 1.0)));
      }
      const float* e = E->Pix.data() + (static_cast<size_t>(y) * sw + x) * 3;
      // A damaged upload (or render) may hold NaN or infinities; such a pair
      // says nothing about the curve and would leave NaN in the style.
      if (!std::isfinite(o[0] + o[1] + o[2]) || !std::isfinite(e[0] + e[1] + e[2])) continue;
      out.Ours.push_back(o);
      out.Edit.push_back({e[0], e[1], e[2]});
      out.Left.push_back(x < sw / 2);
    }
  }
  return out;
}

Style fitStyle(const styleSamples& s, const alignment& a) {
  if (s.Ours.size() < kMinStyleSamples) throw base::Error(kTooLittle);
  const std::vector<bool> all(s.Ours.size(), true);
  std::vector<bool> right(s.Left.size());
  for (size_t i = 0; i < right.size(); ++i) right[i] = !s.Left[i];

  Style st;
  st.Strength = 1;
  st.Curves = fitCurves(s.Ours, s.Edit, all);
  StyleFit fit;
  fit.Flipped = a.Flipped;
  fit.Cover = a.Cover;
  fit.Match = a.Match;
  fit.Before = meanDE(s.Ours, s.Edit, all, nullptr);
  fit.After = meanDE(s.Ours, s.Edit, all, &st.Curves);
  const auto cl = fitCurves(s.Ours, s.Edit, s.Left);
  const auto cr = fitCurves(s.Ours, s.Edit, right);
  fit.HeldOut = (meanDE(s.Ours, s.Edit, right, &cl) + meanDE(s.Ours, s.Edit, s.Left, &cr)) / 2;
  st.Fit = fit;
  return st;
}

Style LearnStyle(const RGBPtr& ours, const RGBPtr& edit) {
  const alignment a = alignRef(ours, edit);
  return fitStyle(sampleStyle(ours, edit, a), a);
}

}  // namespace pelorin::neg
