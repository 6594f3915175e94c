#include "imgproc/lens.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/goarith.h"
#include "imgproc/warp.h"
#include "imgproc/warprows.h"

// Every expression below keeps the exact order of operations that the GPU
// renderer and the browser shader use (see lens.h). Written-out
// parenthesisation that looks redundant is deliberate.

namespace pelorin::imgproc {

namespace {

inline size_t at3(int x, int y, int w) {
  return (static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 3;
}

// max(1, round(v)) with halves away from zero; NaN and huge values saturate
// instead of being undefined.
int roundedSide(double v) { return std::max(1, base::SafeInt32(base::RoundHalfAway(v))); }

// The whole-frame gate.
constexpr LensGate kWholeFrame{0.5, 0.5, 2, 2};

// One output row y of the resampling shared by RemapLens and the two
// twins. Geometry is a template parameter so the twins' mappings inline
// into the loop. Writes pixels x0 .. w - 1, the first at o.
template <class Geometry>
void remapRow(const RGB& src, int w, int h, const Geometry& geometry, const LensMap& lens, int y, float* o,
              int x0 = 0) {
  const double v = (y + 0.5) / h;
  for (int x = x0; x < w; ++x, o += 3) {
    const LensSample s = lens.Map((x + 0.5) / w, v);
    for (int j = 0; j < 3; ++j) {
      const std::array<double, 2> p = geometry(s.Pos[j].X * w, s.Pos[j].Y * h);
      o[j] = static_cast<float>(static_cast<double>(bilinearC(src, j, p[0], p[1])) * s.Gain);
    }
  }
}

template <class Geometry>
RowSampler remapRows(const RGB& src, int w, int h, const Geometry& geometry, const LensMap& lens) {
  const RGB* in = &src;
  const LensMap* l = &lens;
  return {w, h, [in, w, h, geometry, l](int y, float* o) { remapRow(*in, w, h, geometry, *l, y, o); }};
}

}  // namespace

LensGate LensMap::Gate() const {
  if (SU == 0 || SV == 0) return kWholeFrame;
  return {CU, CV, SU, SV};
}

double LensMap::distRatio(double r) const {
  const double q = r * r;
  double k = 1;
  switch (Model) {
    case LensPoly3:
      k = A * q + (1 - A);
      break;
    case LensPoly5:
      k = (A * q + 1) + (B * q) * q;
      break;
    case LensPTLens:
      k = ((((C * r + ((A * q) * r + B * q)) + 1) - A) - B) - C;
      break;
    default:
      break;
  }
  if (M != 0) {
    const double m = MS != 0 ? MS : 1;
    k *= m * (M * q) + (1 - M);
  }
  return k;
}

double LensMap::vigRadius(double r) const {
  const double d = std::hypot(HW, HH);
  if (!(d > 0) || !(r > d)) return r;
  return d;
}

double LensRadius(double x, double y) {
  const double ax = std::abs(x);
  const double ay = std::abs(y);
  // Comparisons with NaN are false: NaN takes hypot.
  if (ax <= kLensRadiusMax && ay <= kLensRadiusMax && (ax >= kLensRadiusMin || ay >= kLensRadiusMin)) {
    return std::sqrt(x * x + y * y);
  }
  return std::hypot(x, y);
}

LensSample LensMap::Map(double u, double v) const {
  const LensGate g = Gate();
  const double x = (((u - g.CU) * g.SU) * HW) * S;
  const double y = (((v - g.CV) * g.SV) * HH) * S;
  const double r = LensRadius(x, y);
  const double k = distRatio(r);
  double kR = k, kB = k;
  const double rd = r * k;
  if (UseTCA) {
    kR = ((TCA[1] * rd + (TCA[2] * rd) * rd) + TCA[0]) * k;
    kB = ((TCA[4] * rd + (TCA[5] * rd) * rd) + TCA[3]) * k;
  }
  LensSample s;
  const double ku[3] = {kR, k, kB};
  for (int j = 0; j < 3; ++j) {
    s.Pos[j].X = g.CU + (x * ku[j]) / (HW * g.SU);
    s.Pos[j].Y = g.CV + (y * ku[j]) / (HH * g.SV);
  }
  if (UseVig) {
    const double t = vigRadius(rd) * VigRatio;
    const double t2 = t * t;
    const double p = (((Vig[2] * t2) * t2) * t2) + ((1 + Vig[0] * t2) + (Vig[1] * t2) * t2);
    if (p > 0.05) s.Gain = std::pow(p, VigExp);
  }
  return s;
}

bool LensMap::Folds() const {
  const double R = 1.02 * std::hypot(HW, HH);
  double previous = 0;
  for (int i = 1; i <= 200; ++i) {
    const double r = (R * i) / 200;
    const double d = distRatio(r) * r;
    // "Not above", so a NaN radius counts as folding too.
    if (!(d > previous)) return true;
    previous = d;
  }
  return false;
}

void LensMap::FitScale() {
  // The gate is put back however this ends.
  struct Restore {
    LensMap& m;
    double cu, cv, su, sv;
    ~Restore() {
      m.CU = cu;
      m.CV = cv;
      m.SU = su;
      m.SV = sv;
    }
  } restore{*this, CU, CV, SU, SV};
  CU = kWholeFrame.CU;
  CV = kWholeFrame.CV;
  SU = kWholeFrame.SU;
  SV = kWholeFrame.SV;
  S = 1;

  const auto inside = [](const LensSample& s) {
    for (const LensPoint& p : s.Pos) {
      if (p.X < -0.0001 || p.X > 1.0001 || p.Y < -0.0001 || p.Y > 1.0001) return false;
    }
    return true;
  };
  // Every border sample, in order: for each t, the top, bottom, left and
  // right edge.
  const auto borderInside = [&] {
    for (int i = 0; i <= 32; ++i) {
      const double t = i * 0.03125;
      if (!inside(Map(t, 0)) || !inside(Map(t, 1)) || !inside(Map(0, t)) || !inside(Map(1, t))) return false;
    }
    return true;
  };

  if (borderInside()) return;
  double lo = 0.5, hi = 1;
  for (int i = 0; i < 30; ++i) {
    S = (lo + hi) * 0.5;
    if (borderInside()) {
      lo = S;
    } else {
      hi = S;
    }
  }
  S = lo;
}

LensPoint LensMap::Undistort(double u, double v) const {
  const LensGate g = Gate();
  const double x = ((u - g.CU) * g.SU) * HW;
  const double y = ((v - g.CV) * g.SV) * HH;
  const double rd = std::hypot(x, y);
  if (rd < 1e-12) return {x, y};
  const auto f = [&](double r) { return r * distRatio(r) - rd; };

  // Bracket the root: [0, rd] when the distortion pulls inward there, else
  // walk outward in steps of 1 % of rd, at most to 4 rd.
  double a = 0, b = rd;
  if (!(f(rd) >= 0)) {
    bool found = false;
    double prev = rd;
    for (int i = 1; i <= 300; ++i) {
      const double ri = rd * (1 + 0.01 * i);
      if (f(ri) >= 0) {
        a = prev;
        b = ri;
        found = true;
        break;
      }
      prev = ri;
    }
    if (!found) return {x, y};
  }

  // False position with the Illinois rule: when the same end moves twice in
  // a row, the other end's value is halved.
  double fa = f(a), fb = f(b);
  double last = b;
  enum class Side { None, A, B } side = Side::None;
  for (int i = 0; i < 60 && b - a > 1e-12 * rd; ++i) {
    const double c = (a * fb - b * fa) / (fb - fa);
    const double fc = f(c);
    last = c;
    if (fc == 0) break;
    if (fc < 0) {
      a = c;
      fa = fc;
      if (side == Side::A) fb /= 2;
      side = Side::A;
    } else if (fc > 0) {
      b = c;
      fb = fc;
      if (side == Side::B) fa /= 2;
      side = Side::B;
    }
  }
  const double ru = last;
  return {(x * ru) / rd, (y * ru) / rd};
}

float bilinearC(const RGB& src, int c, double x, double y) {
  if (src.W < 1 || src.H < 1) return 0;
  // The axis helper brings infinite, NaN (as 0) and far-away positions onto
  // the edge before any integer conversion.
  const detail::Lerp lx = detail::bilinearAxis(x, src.W);
  const detail::Lerp ly = detail::bilinearAxis(y, src.H);
  const float* p = src.Pix.data() + c;
  const float p00 = p[at3(lx.a, ly.a, src.W)];
  const float p10 = p[at3(lx.b, ly.a, src.W)];
  const float p01 = p[at3(lx.a, ly.b, src.W)];
  const float p11 = p[at3(lx.b, ly.b, src.W)];
  const float top = p00 + (p10 - p00) * lx.t;
  const float bottom = p01 + (p11 - p01) * lx.t;
  return top + (bottom - top) * ly.t;
}

RGBPtr RemapLens(const RGB& src, int w, int h, const LensGeometry& geometry, const LensMap& lens) {
  return SampleRows(remapRows(src, w, h, geometry, lens));
}

RGBPtr RotateCropLens(const RGB& src, int outW, const LensMap* lens, double angle, double X, double Y,
                      double W, double H) {
  return SampleRows(RotateCropLensRows(src, outW, lens, angle, X, Y, W, H));
}

RGBPtr WarpHomographyLens(const RGB& src, int w, int h, const LensMap* lens, const Homography& m) {
  return SampleRows(WarpHomographyLensRows(src, w, h, lens, m));
}

RowSampler RotateCropLensRows(const RGB& src, int outW, const LensMap* lens, double angle, double X, double Y,
                              double W, double H) {
  if (lens == nullptr) return RotateCropRows(src, Rect{X, Y, W, H}, angle, outW);
  if (Rect{X, Y, W, H}.Full()) {
    X = 0;
    Y = 0;
    W = 1;
    H = 1;
  }
  const double ws = src.W;
  const double hs = src.H;
  const double f = outW <= 0 ? 1 : outW / (W * ws);
  const int ow = roundedSide((W * ws) * f);
  const int oh = roundedSide((H * hs) * f);
  const double theta = (angle * (-std::numbers::pi)) / 180;
  const double cosT = std::cos(theta);
  const double sinT = std::sin(theta);
  const double cx = 0.5 * ws;
  const double cy = 0.5 * hs;
  const double ox = X * ws;
  const double oy = Y * hs;
  const auto geometry = [=](double px, double py) {
    const double a = (px / f + ox) - cx;
    const double b = (py / f + oy) - cy;
    return std::array<double, 2>{cx + (a * cosT - b * sinT), (b * cosT + a * sinT) + cy};
  };
  // Vector lanes take whole vectors of each row (warprows.h: the same
  // map within a stated bound), the loop above the rest.
  const detail::LensTurnedCrop lanes{lens, f, ox, oy, cx, cy, cosT, sinT, ow, oh};
  const RGB* in = &src;
  return {ow, oh, [in, lens, lanes, geometry](int y, float* o) {
            const int done = lanes.Row(*in, y, o);
            remapRow(*in, lanes.OutW, lanes.OutH, geometry, *lens, y, o + static_cast<size_t>(done) * 3, done);
          }};
}

RowSampler WarpHomographyLensRows(const RGB& src, int w, int h, const LensMap* lens, const Homography& m) {
  if (lens == nullptr) return WarpHomographyRows(src, w, h, m);
  const auto geometry = [m, w, h](double px, double py) {
    const double x = px / w;
    const double y = py / h;
    const double d = (m[7] * y + m[6] * x) + m[8];
    return std::array<double, 2>{((m[1] * y + m[0] * x) + m[2]) / d, ((m[4] * y + m[3] * x) + m[5]) / d};
  };
  return remapRows(src, w, h, geometry, *lens);
}

}  // namespace pelorin::imgproc
