#include "imgproc/image.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "base/cpu.h"
#include "base/goarith.h"
#include "base/json.h"
#include "base/pool.h"
#include "base/memory.h"
#include "imgproc/budget.h"

namespace pelorin::imgproc {

namespace {

// Index of sample 0 of pixel (x, y) in an interleaved 3-channel plane.
inline size_t at3(int x, int y, int w) {
  return (static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 3;
}

// A position already shifted to pixel-centre space (v - 0.5), brought into
// [-1, n]. Outside that range both neighbours of a sample clamp to the same
// edge pixel, so the result is that pixel whatever the offset; clamping here
// keeps the arithmetic finite and the integer conversion defined for
// infinite, NaN (taken as position 0) and huge positions.
inline double edgeClamp(double v, int n) {
  if (std::isnan(v)) return -0.5;
  return std::clamp(v, -1.0, static_cast<double>(n));
}

}  // namespace

namespace detail {

Lerp bilinearAxis(double v, int n) {
  const double f = edgeClamp(v - 0.5, n);
  const int64_t i0 = base::SafeInt64(std::floor(f));
  Lerp l;
  l.t = static_cast<float>(f - static_cast<double>(i0));
  l.a = static_cast<int>(std::clamp<int64_t>(i0, 0, n - 1));
  l.b = static_cast<int>(std::clamp<int64_t>(i0 + 1, 0, n - 1));
  return l;
}

std::array<float, 3> bilinear3(const float* pix, int w, int h, double x, double y) {
  if (w < 1 || h < 1) return {0, 0, 0};
  const Lerp lx = bilinearAxis(x, w);
  const Lerp ly = bilinearAxis(y, h);
  return blend3(pix + at3(lx.a, ly.a, w), pix + at3(lx.b, ly.a, w), pix + at3(lx.a, ly.b, w),
                pix + at3(lx.b, ly.b, w), lx.t, ly.t);
}

}  // namespace detail

std::array<double, 2> Homography::Apply(double x, double y) const {
  const double d = M[6] * x + M[7] * y + M[8];
  return {(M[0] * x + M[1] * y + M[2]) / d, (M[3] * x + M[4] * y + M[5]) / d};
}

// The JSON keys of Rect and Meta are the field names themselves: recipes
// store crops as {"X":…,"Y":…,"W":…,"H":…} and the frame reply sends Meta
// as it is.
const base::json::Record<Rect>& Rect::JSONRecord() {
  namespace json = base::json;
  static const json::Record<Rect> r("Rect", {
      json::Field("X", &Rect::X),
      json::Field("Y", &Rect::Y),
      json::Field("W", &Rect::W),
      json::Field("H", &Rect::H),
  });
  return r;
}

const base::json::Record<Meta>& Meta::JSONRecord() {
  namespace json = base::json;
  static const json::Record<Meta> r("Meta", {
      json::Field("FullW", &Meta::FullW),
      json::Field("FullH", &Meta::FullH),
      json::Field("Make", &Meta::Make),
      json::Field("Model", &Meta::Model),
      json::Field("Lens", &Meta::Lens),
      json::Field("ISO", &Meta::ISO),
      json::Field("ExposureSec", &Meta::ExposureSec),
      json::Field("FNumber", &Meta::FNumber),
      json::Field("Time", &Meta::Time),
      json::Field("CamToSRGB", &Meta::CamToSRGB),
      json::Field("Raw", &Meta::Raw),
      json::Field("Scanned", &Meta::Scanned),
      json::Field("Linear", &Meta::Linear),
  });
  return r;
}

bool Rect::Full() const {
  return W <= 0 || H <= 0 || (X <= 0 && Y <= 0 && W >= 1 && H >= 1);
}

void detail::adviseHugePages(void* p, size_t bytes) { base::AdviseHugePages(p, bytes); }

namespace {
// Set while NewRGBOverwritten allocates: only its buffer may be a kept one.
thread_local bool tlsOverwritten = false;
}  // namespace

void* detail::takeKeptSamples(size_t bytes) { return tlsOverwritten ? base::TakeKeptBlock(bytes) : nullptr; }

bool detail::keepSamples(void* p, size_t bytes) noexcept { return base::KeepBlock(p, bytes); }

namespace {

// overwritten: see NewRGBOverwritten.
RGBPtr newRGB(int w, int h, bool overwritten) {
  if (w < 0 || h < 0) throw std::invalid_argument("imgproc: negative picture size");
  auto p = std::make_shared<RGB>();
  p->W = w;
  p->H = h;
  // A kept block is counted in the decode budget, which sets keeping up on
  // first use: a process that renders before it ever decodes keeps too.
  if (overwritten) (void)DecodeBudget();
  tlsOverwritten = overwritten;
  try {
    p->Pix.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
  } catch (...) {
    tlsOverwritten = false;
    throw;
  }
  tlsOverwritten = false;
  return p;
}

}  // namespace

RGBPtr NewRGBUninit(int w, int h) { return newRGB(w, h, false); }

RGBPtr NewRGBOverwritten(int w, int h) { return newRGB(w, h, true); }

RGBPtr NewRGB(int w, int h) {
  auto p = NewRGBUninit(w, h);
  const size_t row = static_cast<size_t>(w) * 3;
  ParallelRows(h, [&](int y0, int y1) {
    std::fill(p->Pix.begin() + static_cast<ptrdiff_t>(row * static_cast<size_t>(y0)),
              p->Pix.begin() + static_cast<ptrdiff_t>(row * static_cast<size_t>(y1)), 0.0f);
  });
  return p;
}

std::array<float, 3> RGB::At(int x, int y) const {
  const float* s = Pix.data() + at3(x, y, W);
  return {s[0], s[1], s[2]};
}

RGBPtr RGB::Clone() const {
  auto p = std::make_shared<RGB>();
  p->W = W;
  p->H = H;
  p->Pix = Pix;
  p->IR = IR;
  return p;
}

std::array<float, 3> RGB::Bilinear(double x, double y) const {
  return detail::bilinear3(Pix.data(), W, H, x, y);
}

void ParallelRows(int n, const std::function<void(int, int)>& fn) {
  const int workers = std::min(n, base::ProcessorCount());
  if (workers <= 1) {
    fn(0, n);
    return;
  }
  // In 64 bits: n may be close to the int limit (a proxy of 0 x 2^31-1
  // pixels is a valid file).
  const int64_t n64 = n;
  const int64_t band = std::max<int64_t>(1, (n64 + 4 * workers - 1) / (4 * workers));
  const auto bands = static_cast<size_t>((n64 + band - 1) / band);
  base::RunOnPool(bands, workers, base::PoolCaller::kWaitsWhenServed, [&](size_t i) {
    const int64_t s = static_cast<int64_t>(i) * band;
    fn(static_cast<int>(s), static_cast<int>(std::min(n64, s + band)));
  });
}

namespace {

// Resamples the 3-channel plane of src into dst (already sized).
void resizeInto(const RGB& src, RGB& dst) {
  const int w = dst.W;
  const int h = dst.H;
  const double sx = static_cast<double>(src.W) / static_cast<double>(w);
  const double sy = static_cast<double>(src.H) / static_cast<double>(h);
  if (sx <= 1 && sy <= 1) {
    ParallelRows(h, [&](int y0, int y1) {
      for (int y = y0; y < y1; ++y) {
        float* o = dst.Pix.data() + at3(0, y, w);
        for (int x = 0; x < w; ++x, o += 3) {
          const auto v = src.Bilinear(sx * (x + 0.5), sy * (y + 0.5));
          o[0] = v[0];
          o[1] = v[1];
          o[2] = v[2];
        }
      }
    });
    return;
  }
  // Area average.
  const detail::AreaResample area(src.W, src.H, w, h);
  ParallelRows(h, [&](int y0, int y1) {
    area.Rows(y0, y1, src.Pix.data(), 0, static_cast<size_t>(src.W) * 3, dst.Pix.data() + at3(0, y0, w));
  });
}

}  // namespace

RGBPtr RGB::Resize(int w, int h) const {
  auto out = NewRGBUninit(w, h);
  resizeInto(*this, *out);
  const size_t n = static_cast<size_t>(W) * static_cast<size_t>(H);
  if (!IR.empty() && IR.size() == n) {
    // The infrared plane goes through the same filter as the red channel of
    // a picture of its own.
    RGB ir;
    ir.W = W;
    ir.H = H;
    ir.Pix.resize(n * 3);
    for (size_t i = 0; i < n; ++i) {
      ir.Pix[i * 3] = IR[i];
      ir.Pix[i * 3 + 1] = 0;
      ir.Pix[i * 3 + 2] = 0;
    }
    RGB small;
    small.W = w;
    small.H = h;
    small.Pix.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
    resizeInto(ir, small);
    const size_t m = static_cast<size_t>(w) * static_cast<size_t>(h);
    out->IR.resize(m);
    for (size_t i = 0; i < m; ++i) out->IR[i] = small.Pix[i * 3];
  }
  return out;
}

RGBPtr RGB::FitLongEdge(int m) {
  if (W <= m && H <= m) return shared_from_this();
  const auto [w, h] = detail::FitLongEdgeSize(W, H, m);
  return Resize(w, h);
}

namespace detail {

std::pair<int, int> FitLongEdgeSize(int w, int h, int m) {
  if (w <= m && h <= m) return {w, h};
  if (h > w) {
    const int fw = base::SafeInt32(base::RoundHalfAway(static_cast<double>(w) * m / h));
    return {std::max(1, fw), m};
  }
  const int fh = base::SafeInt32(base::RoundHalfAway(static_cast<double>(h) * m / w));
  return {m, std::max(1, fh)};
}

// The column spans and weights depend only on x, so they are worked out
// once; the arithmetic per weight is the same as in the direct double loop
// over source rows and then columns.
AreaResample::AreaResample(int srcW, int srcH, int dstW, int dstH)
    : srcW_(srcW),
      srcH_(srcH),
      dstW_(dstW),
      sy_(static_cast<double>(srcH) / static_cast<double>(dstH)),
      spans_(static_cast<size_t>(dstW)) {
  const double sx = static_cast<double>(srcW) / static_cast<double>(dstW);
  for (int x = 0; x < dstW; ++x) {
    const double a = sx * x;
    const double b = sx * (x + 1);
    const double cb = std::ceil(b);
    Span& sp = spans_[static_cast<size_t>(x)];
    sp.c0 = base::SafeInt32(a);
    sp.w0 = wx_.size();
    int c = sp.c0;
    for (; static_cast<double>(c) < cb && c < srcW; ++c) {
      wx_.push_back(std::min(b, static_cast<double>(c) + 1) - std::max(a, static_cast<double>(c)));
    }
    sp.c1 = std::max(c, sp.c0);
    taps_ = std::max(taps_, sp.c1 - sp.c0);
  }
  c0_.resize(static_cast<size_t>(dstW));
  wxT_.assign(static_cast<size_t>(dstW) * static_cast<size_t>(taps_), 0.0);
  for (int x = 0; x < dstW; ++x) {
    const Span& sp = spans_[static_cast<size_t>(x)];
    c0_[static_cast<size_t>(x)] = sp.c0;
    for (int t = 0; t < sp.c1 - sp.c0; ++t) {
      wxT_[static_cast<size_t>(t) * dstW + static_cast<size_t>(x)] = wx_[sp.w0 + static_cast<size_t>(t)];
    }
  }
}

int AreaResample::FirstRow(int y) const { return base::SafeInt32(sy_ * y); }

int AreaResample::LastRow(int y) const {
  const double cb = std::ceil(sy_ * (y + 1));
  int r = FirstRow(y);
  while (static_cast<double>(r) < cb && r < srcH_) ++r;
  return std::max(r, FirstRow(y));
}

int AreaResample::rowWeights(int y, double* wy) const {
  const double a = sy_ * y;
  const double b = sy_ * (y + 1);
  const int r0 = FirstRow(y), rows = LastRow(y) - r0;
  for (int i = 0; i < rows; ++i) {
    const double r = static_cast<double>(r0 + i);
    wy[i] = std::min(b, r + 1) - std::max(a, r);
  }
  return rows;
}

void AreaResample::Row(int y, const float* src, int srcRow0, size_t stride, float* o) const {
  const int r0 = FirstRow(y);
  constexpr int kRowsOnStack = 64;
  double wyStack[kRowsOnStack];
  std::vector<double> wyHeap;
  double* wy = wyStack;
  if (LastRow(y) - r0 > kRowsOnStack) {
    wyHeap.resize(static_cast<size_t>(LastRow(y) - r0));
    wy = wyHeap.data();
  }
  const int rows = rowWeights(y, wy);
  const float* first = rows > 0 ? src + static_cast<size_t>(r0 - srcRow0) * stride : src;
  for (int x = 0; x < dstW_; ++x, o += 3) {
    AreaPixel(rows, wy, spans_[static_cast<size_t>(x)], wx_.data(),
              [&](int r, int c, int k) { return first[static_cast<size_t>(r) * stride + static_cast<size_t>(c) * 3 + k]; },
              o);
  }
}

void AreaResample::Rows(int y0, int y1, const float* src, int srcRow0, size_t stride, float* out) const {
  // Source rows are split into planes once, into a ring of as many rows as
  // one output row reads: an output row's rows are consecutive, so they
  // sit in distinct slots, and a row split for it replaces one that no
  // later output row reads. Steep reductions (many rows per output row)
  // would need a large ring and go row by row instead, and so do rows with
  // samples that are not finite (a zero weight times those is no zero).
  constexpr int kMaxRing = 8;
  constexpr size_t kPad = 16;  // zeros after each plane row (AreaRowPlanar)
  int ring = 1;
  for (int y = y0; y < y1; ++y) ring = std::max(ring, LastRow(y) - FirstRow(y));
  const size_t outStride = static_cast<size_t>(dstW_) * 3;
  if (ring > kMaxRing) {
    for (int y = y0; y < y1; ++y) Row(y, src, srcRow0, stride, out + static_cast<size_t>(y - y0) * outStride);
    return;
  }
  const size_t planeRow = static_cast<size_t>(srcW_) + kPad;
  std::vector<float> planes(static_cast<size_t>(ring) * 3 * planeRow, 0.0f);
  bool finite[kMaxRing] = {};  // of the row in each slot
  double wy[kMaxRing];
  const float* rows[3 * kMaxRing];
  int next = y0 < y1 ? FirstRow(y0) : 0;  // the next source row to split
  for (int y = y0; y < y1; ++y) {
    const int r0 = FirstRow(y);
    const int n = rowWeights(y, wy);
    next = std::max(next, r0);
    for (; next < r0 + n; ++next) {
      float* p = planes.data() + static_cast<size_t>(next % ring) * 3 * planeRow;
      finite[next % ring] =
          SplitRow(src + static_cast<size_t>(next - srcRow0) * stride, srcW_, p, p + planeRow, p + 2 * planeRow);
    }
    bool allFinite = true;
    for (int i = 0; i < n; ++i) {
      const float* p = planes.data() + static_cast<size_t>((r0 + i) % ring) * 3 * planeRow;
      for (int k = 0; k < 3; ++k) rows[3 * i + k] = p + static_cast<size_t>(k) * planeRow;
      allFinite = allFinite && finite[(r0 + i) % ring];
    }
    float* o = out + static_cast<size_t>(y - y0) * outStride;
    if (allFinite) {
      AreaRowPlanar(rows, n, wy, c0_.data(), wxT_.data(), taps_, spans_.data(), wx_.data(), dstW_, o);
    } else {
      Row(y, src, srcRow0, stride, o);
    }
  }
}

}  // namespace detail

RGBPtr RGB::Rotate90(int k, bool mirror) {
  const int q = ((k % 4) + 4) % 4;
  if (q == 0 && !mirror) return shared_from_this();
  const int ow = (q % 2 == 1) ? H : W;
  const int oh = (q % 2 == 1) ? W : H;
  auto out = NewRGBUninit(ow, oh);
  ParallelRows(oh, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      float* o = out->Pix.data() + at3(0, y, ow);
      for (int x = 0; x < ow; ++x, o += 3) {
        int sx = x, sy = y;
        switch (q) {
          case 1: sx = y; sy = H - 1 - x; break;
          case 2: sx = W - 1 - x; sy = H - 1 - y; break;
          case 3: sx = W - 1 - y; sy = x; break;
          default: break;
        }
        if (mirror) sx = W - 1 - sx;
        const float* s = Pix.data() + at3(sx, sy, W);
        o[0] = s[0];
        o[1] = s[1];
        o[2] = s[2];
      }
    }
  });
  return out;
}

double SRGBToLinear(double v) {
  if (v <= 0.04045) return v / 12.92;
  return std::pow((v + 0.055) / 1.055, 2.4);
}

double LinearToSRGB(double v) {
  if (v <= 0.0031308) return v * 12.92;
  return 1.055 * std::pow(v, 1 / 2.4) - 0.055;
}

std::array<double, 9> invert3(const std::array<double, 9>& m) {
  const double a = m[0], b = m[1], c = m[2];
  const double d = m[3], e = m[4], f = m[5];
  const double g = m[6], h = m[7], i = m[8];
  const double c00 = e * i - f * h;
  const double c01 = f * g - d * i;
  const double c02 = d * h - e * g;
  const double det = a * c00 + b * c01 + c * c02;
  if (std::abs(det) < 1e-12) return {1, 0, 0, 0, 1, 0, 0, 0, 1};
  return {c00 / det, (c * h - b * i) / det, (b * f - c * e) / det,
          c01 / det, (a * i - c * g) / det, (c * d - a * f) / det,
          c02 / det, (b * g - a * h) / det, (a * e - b * d) / det};
}

}  // namespace pelorin::imgproc
