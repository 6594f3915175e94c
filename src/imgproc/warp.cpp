/*
 * Cuts, turns and warps pictures by working out, for each output pixel, where in the source it
 * comes from. RotateCropRows and WarpHomographyRows compute no pixels up front: they return a
 * RowSampler, an output size plus a function that fills one requested row. SampleRows runs a
 * sampler over its rows in parallel, and the RGB methods simply join the two. A sampler keeps a
 * pointer to the source, not a copy, so the picture must outlive it.
 */
#include "imgproc/warp.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/goarith.h"
#include "imgproc/warprows.h"

namespace pelorin::imgproc {

namespace {

// Widened before multiplying, so large pictures don't overflow int.
inline size_t at3(int x, int y, int w) {
  return (static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 3;
}

// max(1, round(v)) with halves away from zero; NaN and out-of-range values
// saturate instead of being undefined.
int roundedSide(double v) { return std::max(1, base::SafeInt32(base::RoundHalfAway(v))); }

}  // namespace

RGBPtr SampleRows(const RowSampler& s) {
  // The buffer starts uninitialised, so Row must write all 3 * W samples of its row.
  auto out = NewRGBUninit(s.W, s.H);
  ParallelRows(s.H, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) s.Row(y, out->Pix.data() + at3(0, y, s.W));
  });
  return out;
}

PixelCrop CopiedCrop(int w, int h, Rect crop) {
  if (crop.Full()) crop = Rect{0, 0, 1, 1};
  // The start is clamped into the picture as well as the size (at least
  // 1 x 1).
  const int64_t x0 = std::clamp<int64_t>(base::SafeInt64(crop.X * w), 0, std::max(0, w - 1));
  const int64_t y0 = std::clamp<int64_t>(base::SafeInt64(crop.Y * h), 0, std::max(0, h - 1));
  PixelCrop pc;
  pc.X = static_cast<int>(x0);
  pc.Y = static_cast<int>(y0);
  // The size is limited by what is left after the clamped start: with w = 100, X = 0.5 and W =
  // 0.75, x0 is 50 and the width 50, not 75.
  pc.W = static_cast<int>(std::max<int64_t>(1, std::min(base::SafeInt64(crop.W * w), w - x0)));
  pc.H = static_cast<int>(std::max<int64_t>(1, std::min(base::SafeInt64(crop.H * h), h - y0)));
  return pc;
}

RowSampler RotateCropRows(const RGB& src, Rect crop, double angle, int outW) {
  if (crop.Full()) crop = Rect{0, 0, 1, 1};
  const int W = src.W;
  const int H = src.H;
  // Without a turn or a resize the samples are copied exactly; an explicit outW takes the
  // resampling path even at angle 0.
  if (std::abs(angle) < 1e-4 && outW == 0) {
    const PixelCrop pc = CopiedCrop(W, H, crop);
    const int64_t x0 = pc.X;
    const int64_t y0 = pc.Y;
    const int cw = pc.W;
    const int ch = pc.H;
    const RGB* in = &src;
    return {cw, ch, [in, x0, y0, cw](int y, float* o) {
              const size_t n = static_cast<size_t>(cw) * 3;
              // A picture without pixels gives zeros.
              if (in->W < 1 || in->H < 1) {
                std::fill(o, o + n, 0.0f);
                return;
              }
              const float* s = in->Pix.data() + at3(static_cast<int>(x0), static_cast<int>(y0) + y, in->W);
              std::copy(s, s + n, o);
            }};
  }
  const double cw = crop.W * W;
  const double ch = crop.H * H;
  detail::TurnedCrop g;
  // One scale serves both sides, keeping the aspect: a 200 x 150 crop with outW 100 gives S = 0.5
  // and 100 x 75.
  g.S = outW > 0 ? outW / cw : 1;
  g.OutW = roundedSide(cw * g.S);
  const int oh = roundedSide(ch * g.S);
  const double theta = -angle * std::numbers::pi / 180;
  g.C = std::cos(theta);
  g.N = std::sin(theta);
  g.HW = W / 2.0;
  g.HH = H / 2.0;
  g.OX = crop.X * W;
  g.OY = crop.Y * H;
  const RGB* in = &src;
  return {g.OutW, oh, [in, g](int y, float* o) { g.Row(*in, y, o); }};
}

RGBPtr RGB::RotateCrop(Rect crop, double angle, int outW) const {
  return SampleRows(RotateCropRows(*this, crop, angle, outW));
}

// Maps (0,0), (1,0), (1,1), (0,1) to points 0 to 3 in that order; the matrix is usable only when
// the bool is true.
std::pair<Homography, bool> SquareToQuad(double x0, double y0, double x1, double y1, double x2,
                                         double y2, double x3, double y3) {
  const double sx = x0 - x1 + x2 - x3;
  const double sy = y0 - y1 + y2 - y3;
  Homography m;
  // Both sums vanish for a parallelogram, where the map is affine; it fails if the area is nearly
  // zero.
  if (std::abs(sx) < 1e-12 && std::abs(sy) < 1e-12) {
    m.M = {x1 - x0, x3 - x0, x0, y1 - y0, y3 - y0, y0, 0, 0, 1};
    const bool ok = std::abs((x1 - x0) * (y3 - y0) - (x3 - x0) * (y1 - y0)) > 1e-12;
    return {m, ok};
  }
  const double dx1 = x1 - x2, dx2 = x3 - x2, dy1 = y1 - y2, dy2 = y3 - y2;
  const double det = dx1 * dy2 - dx2 * dy1;
  if (std::abs(det) < 1e-12) return {m, false};
  const double g = (sx * dy2 - dx2 * sy) / det;
  const double h = (dx1 * sy - dy1 * sx) / det;
  // For (0,0), (2,0), (1,1), (0,1): sx = -1, det = -1, g = 0, h = 1, and (1,1) lands on (2/2,
  // 2/2).
  m.M = {x1 - x0 + g * x1, x3 - x0 + h * x3, x0, y1 - y0 + g * y1, y3 - y0 + h * y3, y0, g, h, 1};
  return {m, true};
}

RowSampler WarpHomographyRows(const RGB& src, int w, int h, const Homography& m) {
  const RGB* in = &src;
  return {w, h, [in, w, h, m](int y, float* o) {
            // Pixel centres are mapped, hence the half: w = 4 samples u at 0.125, 0.375, 0.625 and
            // 0.875.
            const double v = (y + 0.5) / h;
            for (int x = 0; x < w; ++x, o += 3) {
              const auto p = m.Apply((x + 0.5) / w, v);
              const auto s = in->Bilinear(p[0], p[1]);
              o[0] = s[0];
              o[1] = s[1];
              o[2] = s[2];
            }
          }};
}

RGBPtr RGB::WarpHomography(int w, int h, const Homography& m) const {
  return SampleRows(WarpHomographyRows(*this, w, h, m));
}

}  // namespace pelorin::imgproc
