/*
 * Sizes a printed page in pixels, works out the long edge at which to render a picture for it, and
 * lays the picture onto the page. The size from PrintPixels can go straight into the other two
 * functions, which should get the same fill flag: true crops the picture to cover the page, false
 * fits it whole with white around it. A page size out of range throws and is not clamped.
 */
#include "imgproc/print.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "base/format.h"
#include "base/goarith.h"

namespace pelorin::imgproc {

namespace {

constexpr double kMaxSide = 65535;
constexpr double kMaxPixels = 268435456;  // 2^28

// Throws unless a page of w x h pixels (still in double precision, so that
// NaN and huge values are caught before any conversion) is in range.
void checkPage(double w, double h) {
  // The condition is negated so that NaN, which fails every comparison, throws too. 16384 x 16384
  // is exactly 2^28 and passes; 65535 x 65535 has valid sides but too many pixels.
  if (!(w >= 1 && w <= kMaxSide && h >= 1 && h <= kMaxSide && w * h <= kMaxPixels)) {
    throw base::Errorf("print: page of %dx%d pixels is out of range", base::SafeInt64(w),
                       base::SafeInt64(h));
  }
}

void checkAspect(double aspect) {
  if (!(std::isfinite(aspect) && aspect > 0)) {
    throw base::Errorf("print: picture aspect %v is out of range", aspect);
  }
}

int roundSide(double v) { return base::SafeInt32(base::RoundHalfAway(v)); }

}  // namespace

std::pair<int, int> PrintPixels(double a, double b, double dpi, double aspect) {
  checkAspect(aspect);
  const double l = std::max(a, b);
  const double s = std::min(a, b);
  double w = base::RoundHalfAway(l * dpi);
  double h = base::RoundHalfAway(s * dpi);
  // w starts as the long side, so sides 4 and 6 at 300 dpi give 1800 x 1200 for aspect 1.5 and
  // 1200 x 1800 for 0.75. A square picture keeps the landscape page.
  if (aspect < 1) std::swap(w, h);
  checkPage(w, h);
  return {static_cast<int>(w), static_cast<int>(h)};
}

int RenderEdgeForPrint(int pw, int ph, bool fill, double aspect) {
  checkPage(pw, ph);
  checkAspect(aspect);
  const double page = static_cast<double>(pw) / ph;
  const bool wider = aspect > page;
  double rw = 0, rh = 0;
  // On an 1800 x 1200 page, aspect 2 needs 2400 x 1200 to fill and 1800 x 900 to fit, so the
  // results are 2402 and 1802.
  if (fill == wider) {
    rw = aspect * ph;
    rh = ph;
  } else {
    rw = pw;
    rh = pw / aspect;
  }
  const double edge = std::ceil(std::max(rw, rh));
  if (!(edge <= kMaxSide)) throw base::Errorf("print: picture aspect %v is out of range", aspect);
  return static_cast<int>(edge) + 2;
}

RGBPtr PrintLayout(const RGB& p, int pw, int ph, bool fill) {
  checkPage(pw, ph);
  if (fill) {
    const double page = static_cast<double>(pw) / ph;
    const double pic = static_cast<double>(p.W) / p.H;
    int cw = p.W, ch = p.H;
    // Only the side in excess is cropped, evenly about the centre: 3000 x 2000 on a square page
    // keeps 2000 x 2000 from x0 = 500.
    if (pic > page) {
      cw = roundSide(p.H * page);
    } else {
      ch = roundSide(p.W / page);
    }
    cw = std::clamp(cw, 0, p.W);
    ch = std::clamp(ch, 0, p.H);
    const int x0 = (p.W - cw) / 2;
    const int y0 = (p.H - ch) / 2;
    RGB block;
    block.W = cw;
    block.H = ch;
    block.Pix.resize(static_cast<size_t>(cw) * ch * 3);
    for (int y = 0; y < ch; ++y) {
      const float* s = p.Pix.data() + (static_cast<size_t>(y0 + y) * p.W + x0) * 3;
      std::copy(s, s + static_cast<size_t>(cw) * 3, block.Pix.data() + static_cast<size_t>(y) * cw * 3);
    }
    return block.Resize(pw, ph);
  }
  const double k = std::min(static_cast<double>(pw) / p.W, static_cast<double>(ph) / p.H);
  const int rw = std::max(1, roundSide(p.W * k));
  // A thin picture can round to nothing: 10000 x 1 on a 1000 x 1000 page has k = 0.1, so its
  // height is held at 1.
  const int rh = std::max(1, roundSide(p.H * k));
  auto r = p.Resize(rw, rh);
  auto out = NewRGBUninit(pw, ph);
  std::fill(out->Pix.begin(), out->Pix.end(), 1.0f);
  const int ox = (pw - rw) / 2;
  const int oy = (ph - rh) / 2;
  // The fitted picture lies inside the page; the clip only guards rounding.
  const int xa = std::max(0, ox), xb = std::min(pw, ox + rw);
  for (int y = std::max(0, oy); y < std::min(ph, oy + rh); ++y) {
    if (xb <= xa) break;
    const float* s = r->Pix.data() + (static_cast<size_t>(y - oy) * rw + (xa - ox)) * 3;
    std::copy(s, s + static_cast<size_t>(xb - xa) * 3, out->Pix.data() + (static_cast<size_t>(y) * pw + xa) * 3);
  }
  return out;
}

}  // namespace pelorin::imgproc
