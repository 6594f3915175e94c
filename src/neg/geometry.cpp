#include "neg/geometry.h"

#include <algorithm>
#include <cmath>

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

  const auto [map, ok] =
      imgproc::SquareToQuad(c[0][0], c[0][1], c[1][0], c[1][1], c[2][0], c[2][1], c[3][0], c[3][1]);
  if (!ok) return std::nullopt;

  double w = std::max(dist(0, 1), dist(3, 2));
  double h = std::max(dist(0, 3), dist(1, 2));
  if (w < 1 || h < 1) return std::nullopt;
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

  // The output shows the crop; the lens axis sits at the gate's centre and
  // the gate is what spans the film frame. A keystone's quad replaces the
  // gate by the crop.
  imgproc::Rect crop = p.Crop;
  if (crop.Full()) crop = imgproc::Rect{0, 0, 1, 1};
  const imgproc::Rect gate = (p.Quad || p.Gate.W <= 0 || p.Gate.H <= 0) ? crop : p.Gate;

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
  m.CU = (gate.X + gate.W / 2 - crop.X) / crop.W;
  m.CV = (gate.Y + gate.H / 2 - crop.Y) / crop.H;
  m.SU = 2 * crop.W / gate.W;
  m.SV = 2 * crop.H / gate.H;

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

}  // namespace pelorin::neg
