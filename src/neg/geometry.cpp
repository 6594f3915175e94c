#include "neg/geometry.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "base/goarith.h"
#include "imgproc/warp.h"

namespace pelorin::neg {

namespace {

// Quad corners are fractions of the picture. Analysis never puts one far
// outside it, but a recipe patched over HTTP can, and the output size grows
// with the quad's edges: beyond half a picture outside, export would
// allocate an absurd picture, so such a quad (or a NaN corner) is refused.
constexpr double kQuadMin = -0.5;
constexpr double kQuadMax = 1.5;

// max(1, round(v)), halves away from zero; saturates instead of overflowing.
int roundedSide(double v) { return std::max(1, base::SafeInt32(base::RoundHalfAway(v))); }

// The output shows the crop; the lens axis sits at the gate's centre and
// the gate is what spans the film frame. A keystone's quad, or a recipe
// without a gate, makes the crop the gate.
imgproc::Rect gateOf(const Params& p, const imgproc::Rect& crop) {
  return (p.Quad || p.Gate.W <= 0 || p.Gate.H <= 0) ? crop : p.Gate;
}

// The lens map's placement of an output showing crop relative to gate.
void placeGate(imgproc::LensMap& m, const imgproc::Rect& crop, const imgproc::Rect& gate) {
  m.CU = (gate.X + gate.W / 2 - crop.X) / crop.W;
  m.CV = (gate.Y + gate.H / 2 - crop.Y) / crop.H;
  m.SU = 2 * crop.W / gate.W;
  m.SV = 2 * crop.H / gate.H;
}

// The largest s in (0, 1] for which f0 + s * f1 >= 0 holds with s, for
// constraints that hold at s = 0 (f0 >= 0): min(s, f0 / -f1) when f1 < 0.
void limitScale(double& s, double f0, double f1) {
  if (f1 < 0) s = std::min(s, f0 / -f1);
}

// How far the keystone's unit square may reach, scaled about its centre,
// with its image inside the width x height picture: 1 when all of it is
// inside, none when the quad is not convex or its centre lies outside.
//
// The map sends (u, v) to (X / D, Y / D), with X, Y and D affine in (u, v).
// D is 1 at (0, 0); D > 0 at all four corners means that it stays positive
// on the square, whose image is then the convex quad itself. Along a ray
// from the centre (u, v) = (0.5, 0.5) + s * (a, b), X, Y and D are affine in
// s, so 0 <= X / D <= width becomes X >= 0 and width * D - X >= 0: linear
// in s, each bounding s from above.
std::optional<double> keystoneScale(const imgproc::Homography& map, int width, int height) {
  const auto& m = map.M;
  const auto d = [&](double u, double v) { return m[6] * u + m[7] * v + m[8]; };
  if (!(d(0, 0) > 0 && d(1, 0) > 0 && d(0, 1) > 0 && d(1, 1) > 0)) return std::nullopt;
  const double x0 = m[0] * 0.5 + m[1] * 0.5 + m[2];
  const double y0 = m[3] * 0.5 + m[4] * 0.5 + m[5];
  const double d0 = d(0.5, 0.5);
  if (!(x0 > 0 && y0 > 0 && width * d0 - x0 > 0 && height * d0 - y0 > 0)) return std::nullopt;
  double s = 1;
  for (const double a : {-0.5, 0.5}) {
    for (const double b : {-0.5, 0.5}) {
      const double dx = m[0] * a + m[1] * b;
      const double dy = m[3] * a + m[4] * b;
      const double dd = m[6] * a + m[7] * b;
      limitScale(s, x0, dx);
      limitScale(s, y0, dy);
      limitScale(s, width * d0 - x0, width * dd - dx);
      limitScale(s, height * d0 - y0, height * dd - dy);
    }
  }
  return s;
}

}  // namespace

std::optional<keystone> keystoneFor(const Params& p, int width, int height, int limit) {
  if (!p.Quad) return std::nullopt;
  const QuadCorners& q = *p.Quad;
  for (const auto& corner : q) {
    for (double v : corner) {
      if (!(v >= kQuadMin && v <= kQuadMax)) return std::nullopt;
    }
  }

  // Corners in pixels: 0 top-left, 1 top-right, 2 bottom-right, 3
  // bottom-left, the images of (0,0), (1,0), (1,1), (0,1).
  std::array<std::array<double, 2>, 4> c{};
  for (size_t i = 0; i < 4; ++i) c[i] = {q[i][0] * width, q[i][1] * height};
  const auto dist = [&](size_t i, size_t j) { return std::hypot(c[i][0] - c[j][0], c[i][1] - c[j][1]); };

  // Two corners on one point make the projective map singular (the whole
  // output would sample a single point), and the closed form of
  // SquareToQuad only notices that when corner 2 is involved; so any two
  // corners closer than a pixel give no keystone, like a too short edge.
  for (size_t i = 0; i < 4; ++i) {
    for (size_t j = i + 1; j < 4; ++j) {
      if (dist(i, j) < 1) return std::nullopt;
    }
  }

  auto [map, ok] = imgproc::SquareToQuad(c[0][0], c[0][1], c[1][0], c[1][1], c[2][0], c[2][1], c[3][0], c[3][1]);
  if (!ok) return std::nullopt;

  double w = std::max(dist(0, 1), dist(3, 2));
  double h = std::max(dist(0, 3), dist(1, 2));
  if (w < 1 || h < 1) return std::nullopt;

  const std::optional<double> s = keystoneScale(map, width, height);
  if (!s) return std::nullopt;
  if (*s < 1) {
    // The map of the unit square scaled by s about its centre: m x A with
    // A = [s 0 t; 0 s t; 0 0 1], t = (1 - s) / 2.
    const double t = (1 - *s) / 2;
    std::array<double, 9>& m = map.M;
    for (int r = 0; r < 3; ++r) {
      const double a = m[3 * r], b = m[3 * r + 1];
      m[3 * r + 2] += (a + b) * t;
      m[3 * r] = a * *s;
      m[3 * r + 1] = b * *s;
    }
    w *= *s;
    h *= *s;
  }
  if (limit >= 1) {
    const double larger = std::max(w, h);
    if (larger > limit) {
      const double s = limit / larger;
      w *= s;
      h *= s;
    }
  }
  return keystone{map, roundedSide(w), roundedSide(h)};
}

std::optional<imgproc::LensMap> LensMapFor(const Params& p, int width, int height) {
  if (!Active(p.Lens) || !p.Border.empty() || width < 1 || height < 1) return std::nullopt;
  const Lens& lens = *p.Lens;

  // The calibration frame's long-to-short side ratio.
  const double aspect = lens.CalAspect > 0 ? lens.CalAspect : 1.5;

  // The film frame's diagonal in mm: the frame the lens exposed, else the
  // calibration camera's frame, else 36 x 24 mm.
  double diagonal = kFullFrameDiagonalMM;
  if (lens.FrameMM[0] > 0 && lens.FrameMM[1] > 0) {
    diagonal = std::hypot(lens.FrameMM[0], lens.FrameMM[1]);
  } else if (lens.CalCrop > 0) {
    diagonal = kFullFrameDiagonalMM / lens.CalCrop;
  }

  imgproc::Rect crop = p.Crop;
  if (crop.Full()) crop = imgproc::Rect{0, 0, 1, 1};
  const imgproc::Rect gate = gateOf(p, crop);

  // Gate size in output pixels, and half its sides in mm: the gate's
  // diagonal is the film frame's.
  const double gw = width * gate.W / crop.W;
  const double gh = height * gate.H / crop.H;
  const double gd = std::hypot(gw, gh);
  const double hx = (diagonal / 2) * gw / gd;
  const double hy = (diagonal / 2) * gh / gd;

  // Units, in mm. A profile is stated on its calibration frame: distortion
  // radius 1 at half its short side, vignetting radius 1 at half its
  // diagonal. Without one, the output frame's own half short side and half
  // diagonal.
  double r = 0;
  double v = 0;
  const bool profile = !lens.DistModel.empty() || lens.TCA.has_value() || lens.Vig.has_value();
  if (lens.CalCrop > 0 && profile) {
    const double dc = kFullFrameDiagonalMM / lens.CalCrop;
    r = dc / std::hypot(aspect, 1.0) / 2;
    v = dc / 2;
  } else {
    r = std::min(hx, hy);
    v = std::hypot(hx, hy);
  }

  imgproc::LensMap m;
  m.HW = hx / r;
  m.HH = hy / r;
  m.S = 1;
  m.VigRatio = r / v;
  placeGate(m, crop, gate);

  if (!lens.NoDist) {
    if (lens.DistModel == "poly3") {
      m.Model = imgproc::LensPoly3;
      m.A = lens.Dist[0];
    } else if (lens.DistModel == "poly5") {
      m.Model = imgproc::LensPoly5;
      m.A = lens.Dist[0];
      m.B = lens.Dist[1];
    } else if (lens.DistModel == "ptlens") {
      m.Model = imgproc::LensPTLens;
      m.A = lens.Dist[0];
      m.B = lens.Dist[1];
      m.C = lens.Dist[2];
    }
    // The manual amount is stated at the output frame's half short side.
    if (lens.ManualDist != 0) {
      m.M = -lens.ManualDist;
      const double shortHalf = std::min(m.HW, m.HH);
      m.MS = 1 / (shortHalf * shortHalf);
    }
  }

  if (!lens.NoTCA && lens.TCA) {
    m.UseTCA = true;
    m.TCA = *lens.TCA;
  }

  if (!lens.NoVig && (lens.Vig || lens.ManualVig != 0)) {
    m.UseVig = true;
    if (lens.Vig) m.Vig = *lens.Vig;
    // The manual amount is stated at the output frame's half diagonal.
    if (lens.ManualVig != 0) {
      const double k = v / std::hypot(hx, hy);
      m.Vig[0] -= lens.ManualVig * (k * k);
    }
    m.VigExp = p.vigExponent() * lens.VigAmount.value_or(1);
  }

  // A manual distortion strong enough to fold the picture over itself is
  // weakened to the strongest factor (30 halvings of [0, 1]) that does not
  // fold. The profile's own coefficients stay as they are.
  if (m.M != 0 && m.Folds()) {
    const double full = m.M;
    double lo = 0;
    double hi = 1;
    for (int i = 0; i < 30; ++i) {
      const double t = (lo + hi) / 2;
      m.M = full * t;
      if (m.Folds()) {
        hi = t;
      } else {
        lo = t;
      }
    }
    m.M = full * lo;
  }

  m.FitScale();
  return m;
}

imgproc::Rect cropInside(const Params& p, const imgproc::Rect& crop, int width, int height) {
  if (width < 1 || height < 1) return crop;
  const double W = width;
  const double H = height;

  // A point of the turned frame to the picture, in pixels: RotateCrop's
  // turn about the picture's centre.
  const double theta = -p.Angle * std::numbers::pi / 180;
  const double cs = std::cos(theta);
  const double sn = std::sin(theta);
  const double hw = W / 2;
  const double hh = H / 2;
  const auto toPicture = [&](double x, double y) {
    const double dx = x - hw;
    const double dy = y - hh;
    return std::array<double, 2>{hw + dx * cs - dy * sn, hh + dx * sn + dy * cs};
  };
  // The lens check allows what LensMap::FitScale allows: 1e-4 of the
  // picture (well within the edge pixels' own half), so that a fitted lens
  // over the whole picture leaves it whole.
  const double tx = 1e-4 * W;
  const double ty = 1e-4 * H;
  const auto inside = [&](const std::array<double, 2>& q) {
    return q[0] >= -tx && q[0] <= W + tx && q[1] >= -ty && q[1] <= H + ty;
  };

  const double x0 = crop.X * W;
  const double y0 = crop.Y * H;
  const double x1 = (crop.X + crop.W) * W;
  const double y1 = (crop.Y + crop.H) * H;
  // The fixed point of the scaling must lie strictly inside, so that some
  // scale above 0 fits.
  double fx = (x0 + x1) / 2;
  double fy = (y0 + y1) / 2;
  std::array<double, 2> f = toPicture(fx, fy);
  if (!(f[0] > 0 && f[0] < W && f[1] > 0 && f[1] < H)) {
    fx = hw;
    fy = hh;
    f = toPicture(fx, fy);
  }
  const auto scaled = [&](double s) {
    const double nx0 = fx + s * (x0 - fx);
    const double ny0 = fy + s * (y0 - fy);
    return imgproc::Rect{nx0 / W, ny0 / H, (s * (x1 - x0)) / W, (s * (y1 - y0)) / H};
  };

  // The turned crop is convex and so is the picture: its corners decide.
  // The turn is linear, so each corner moves along f + s * (corner - f).
  double s = 1;
  for (const double x : {x0, x1}) {
    for (const double y : {y0, y1}) {
      const std::array<double, 2> q = toPicture(x, y);
      const double dx = q[0] - f[0];
      const double dy = q[1] - f[1];
      limitScale(s, f[0], dx);
      limitScale(s, W - f[0], -dx);
      limitScale(s, f[1], dy);
      limitScale(s, H - f[1], -dy);
    }
  }

  // The lens moves the samples: the border samples of every channel must
  // stay inside too. Scaling keeps the crop's aspect ratio, so the lens map
  // made for the crop at its own size (as the renderer makes it) serves
  // every candidate with only its placement against the gate renewed. The
  // lens image of a smaller crop about the same point lies inside that of a
  // larger one, so halving finds the largest scale.
  Params atCrop = p;
  atCrop.Crop = crop;
  std::optional<imgproc::LensMap> lens = LensMapFor(atCrop, roundedSide(crop.W * W), roundedSide(crop.H * H));
  const auto lensInside = [&](double k) {
    const imgproc::Rect c = scaled(k);
    placeGate(*lens, c, gateOf(p, c));
    for (int i = 0; i <= 32; ++i) {
      const double t = i * 0.03125;
      for (const auto& [u, v] : {std::array<double, 2>{t, 0}, {t, 1}, {0, t}, {1, t}}) {
        for (const imgproc::LensPoint& at : lens->Map(u, v).Pos) {
          if (!inside(toPicture((c.X + at.X * c.W) * W, (c.Y + at.Y * c.H) * H))) return false;
        }
      }
    }
    return true;
  };
  if (lens && !lensInside(s)) {
    double lo = 0;
    double hi = s;
    for (int i = 0; i < 30; ++i) {
      const double mid = (lo + hi) / 2;
      if (lensInside(mid)) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    // When no scale keeps the lens samples inside, the turned crop itself
    // still is.
    if (lo > 0) s = lo;
  }

  if (s >= 1) return crop;
  return scaled(s);
}

}  // namespace pelorin::neg
