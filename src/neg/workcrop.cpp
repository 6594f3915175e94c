/*
 * cropWork rejects an empty picture first, then passes workCrop's rectangle to workWidth, so the
 * extents measured there are at least one pixel.
 */
#include "neg/workcrop.h"

#include <algorithm>
#include <cmath>

namespace pelorin::neg {

imgproc::Rect workCrop(const imgproc::Rect& crop, int W, int H) {
  const imgproc::Rect whole{0, 0, 1, 1};
  if (crop.Full()) return whole;
  // Tested before clipping, which would cut an infinite W to the edge and accept it.
  if (!std::isfinite(crop.X) || !std::isfinite(crop.Y) || !std::isfinite(crop.W) || !std::isfinite(crop.H)) {
    return whole;
  }
  const double x0 = std::max(crop.X, 0.0), y0 = std::max(crop.Y, 0.0);
  const double x1 = std::min(crop.X + crop.W, 1.0), y1 = std::min(crop.Y + crop.H, 1.0);
  const imgproc::Rect r{x0, y0, x1 - x0, y1 - y0};
  const double pw = r.W * W, ph = r.H * H;
  // A crop outside the picture ends here too: X 1.5, W 0.3 clips to width -0.5.
  if (!(pw >= 1) || !(ph >= 1) || ph > kMaxTallCrop * pw) return whole;
  return r;
}

int workWidth(const imgproc::Rect& rect, int W, int H, int width) {
  const double pw = rect.W * W, ph = rect.H * H;
  // For 10 x 1000 at width 400: 400 * 20 * 10 / 1000 = 80.
  if (ph > kMaxTallCrop * pw) return std::max(1, static_cast<int>(width * kMaxTallCrop * pw / ph));
  return width;
}

imgproc::RGBPtr cropWork(const imgproc::RGB& pic, const imgproc::Rect& crop, double angle, double inset, int width) {
  if (pic.W < 1 || pic.H < 1) return imgproc::NewRGB(0, 0);
  const imgproc::Rect r = workCrop(crop, pic.W, pic.H);
  const imgproc::Rect in{r.X + inset * r.W, r.Y + inset * r.H, (1 - 2 * inset) * r.W, (1 - 2 * inset) * r.H};
  // A non-finite angle would sample nothing but NaN positions; no turn then.
  const double a = std::isfinite(angle) ? angle : 0;
  // Measuring r suffices, since the inset scales both sides alike.
  return pic.RotateCrop(in, a, workWidth(r, pic.W, pic.H, width));
}

}  // namespace pelorin::neg
