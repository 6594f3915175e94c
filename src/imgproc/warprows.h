// The turned and scaled crop of RotateCropRows (warp.h), sampled a row at a
// time with vectorised kernels (warprows.cpp).
#pragma once

#include <memory>
#include <vector>

#include "imgproc/image.h"
#include "imgproc/lens.h"

namespace pelorin::imgproc::detail {

// Output pixel (x, y) of a crop starting at (OX, OY) source pixels, scaled
// by S and turned by the angle whose cosine and sine are C and N about the
// source centre (HW, HH), takes src.Bilinear at
//   dx = (x + 0.5) / S + OX - HW,  dy = (y + 0.5) / S + OY - HH,
//   (HW + dx * C - dy * N,  HH + dx * N + dy * C),
// each expression evaluated left to right in double.
struct TurnedCrop {
  double S = 1, OX = 0, OY = 0, HW = 0, HH = 0, C = 1, N = 0;
  int OutW = 0;

  // The OutW pixels (3 * OutW floats) of output row y of src into o. Every
  // processor target gives src.Bilinear at positions within 2^-23 pixels
  // of these (warprows.cpp), the exact ones where the steps along the row
  // are exact in float (no turn, whole-pixel offsets, scales of 2^k).
  void Row(const RGB& src, int y, float* o) const;
};

// The vignetting gain of a lens map whose exponent e is not -1, as one
// polynomial in s, the square of the vignetting radius t of LensMap::Map:
// pow(P(s), e) with P Map's vignetting polynomial, for every s in [0, SMax]
// (the squares of t up to the half-diagonal's). Chebyshev interpolation at
// the lowest even degree up to kMaxDegree whose error, checked against
// std::pow on 2049 evenly spread s and at the nodes, stays within 2^-27 of
// the gain; fitted only where P lies above 0.0501 and below 1e29 over the
// whole range (its extremes found from P's derivative) and |e ln P| below
// 80, so Map's cut-off at 0.05 and the float range are never near. The
// error of an interpolant of a function this smooth swings like a
// polynomial of about one degree more, and such a polynomial of degree 17
// cannot grow between check points 2^-10 apart (in x) past 1.17 times its
// largest checked value (Markov's inequality), so 2^-26 bounds it
// everywhere.
struct VignettingFit {
  static constexpr int kMaxDegree = 16;
  double SMax = 0;
  double Scale = 0;  // x = s * Scale - 1 runs over [-1, 1]
  int Degree = -1;   // -1: no polynomial, the gains go the general way
  double C[kMaxDegree + 1] = {};  // C[k] multiplies x^k

  // The polynomial at s by Horner's rule in double, as the lens rows take
  // it (they fuse each multiply and add where the processor can: double
  // roundings only, many orders below the fit's 2^-27).
  double At(double s) const;
};

// The fit for m; Degree -1 when m has no vignetting, its exponent is -1
// (whose gains are pow's own bits), no half-diagonal bounds t, or the
// conditions above fail.
VignettingFit FitVignetting(const LensMap& m);

// The lens-corrected turned crop of RotateCropLensRows (lens.h): output
// pixel (x, y) of OutW x OutH takes channel j from src.Bilinear at
// Turn(Pos[j].X * OutW, Pos[j].Y * OutH), Pos and the gain coming from
// Lens->Map((x + 0.5) / OutW, (y + 0.5) / OutH), where Turn(px, py) is
//   a = (px / F + OX) - CX,  b = (py / F + OY) - CY,
//   (CX + (a * Cos - b * Sin),  (b * Cos + a * Sin) + CY),
// and the channel is float(double(sample) * gain). Lens is borrowed.
struct LensTurnedCrop {
  LensTurnedCrop(const LensMap* lens, double f, double ox, double oy, double cx, double cy, double cosT,
                 double sinT, int outW, int outH);

  const LensMap* Lens;
  double F, OX, OY, CX, CY, Cos, Sin;
  int OutW, OutH;
  // The map's horizontal offset (model units) of each output column, the
  // same on every row: worked out once, shared by copies.
  std::shared_ptr<const std::vector<double>> Cols;
  // Turn's a of each output column's centre, (x + 0.5) / F + OX - CX: the
  // same on every row, worked out once, shared by copies.
  std::shared_ptr<const std::vector<double>> ColA;
  // The map's vignetting gain as a polynomial (FitVignetting), worked out
  // once, shared by copies.
  std::shared_ptr<const VignettingFit> Vig;

  // The first pixels of output row y into o on every processor target:
  // bilinearC at positions within 2^-20 pixels of LensMap::Map's through
  // Turn, times the gain in float (for e = -1 std::pow's double rounded;
  // else where Vig has a polynomial that polynomial's value rounded, within
  // 2^-26 + 2^-24 relative, and otherwise within 2^-22 (1 + |e| + 4 |log
  // gain|) relative); see warprows.cpp.
  // Answers how many (a multiple of the lane count; 0 when src has no
  // pixels or more samples than 32-bit offsets reach; fewer where the map
  // gives non-finite or far-away positions). The caller samples the rest
  // itself, exactly as described above.
  int Row(const RGB& src, int y, float* o) const;
};

// The vignetting gains LensMap::Map gives for polynomial values p[0..n-1]
// and exponent e (pow(p, e) where p > 0.05, else 1) into out, by the lane
// kernel the lens rows use for e = -1: the bits of std::pow on every
// target.
void VignettingGains(const double* p, double* out, size_t n, double e);

}  // namespace pelorin::imgproc::detail
