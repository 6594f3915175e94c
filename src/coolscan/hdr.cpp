// HDR bracketing: a second scan with every colour exposure lengthened by a
// number of stops, merged with the first into one 16-bit image. The long
// exposure's cleaner samples are used where they are well below saturation,
// brought back to the normal scale by the exposure ratio measured in the
// pixels; near saturation the normal exposure takes over, with a linear
// blend between 80 % and 95 % of the long scan's full scale.

#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "base/goarith.h"
#include "coolscan/combine.h"
#include "coolscan/sampling.h"

namespace pelorin::coolscan {

namespace {

constexpr double kMaxStops = 4;
constexpr double kMinRatio = 1.05;     // a channel is merged only from this ratio on
constexpr int kMinRatioSamples = 100;  // pixels needed to measure a ratio
constexpr int64_t kRatioPixels = 200000;

double fullScale(int bits) { return std::ldexp(1.0, bits) - 1; }

// v * scale + 0.5 limited to 0..65535, truncated.
uint16_t to16(double v) { return static_cast<uint16_t>(std::clamp(v + 0.5, 0.0, 65535.0)); }

}  // namespace

double exposureRatio(const Image& base, const Image& lng, int c, double dx, double dy) {
  const auto ci = static_cast<size_t>(c);
  const double fallback =
      lng.Exposure[ci] != 0 && base.Exposure[ci] != 0 ? static_cast<double>(lng.Exposure[ci]) / base.Exposure[ci] : 1.0;
  const double Mb = fullScale(base.Bits), Ml = fullScale(lng.Bits);
  const double lo = 0.04 * Mb, hi = 0.6 * Mb, sat = 0.8 * Ml;
  const int64_t N = int64_t{base.W} * base.H;
  const int64_t step = std::max<int64_t>(1, N / kRatioPixels);
  std::vector<double> ratios;
  for (int64_t p = 0; p < N; p += step) {
    const int64_t x = p % base.W, y = p / base.W;
    const double b = base.Pix[3 * static_cast<size_t>(p) + ci];
    if (b < lo || b > hi) continue;
    const double l =
        bilinear(lng.Pix.data(), lng.W, lng.H, 3, c, static_cast<double>(x) + dx, static_cast<double>(y) + dy);
    if (l <= sat) ratios.push_back((l / Ml) / (b / Mb));
  }
  if (static_cast<int>(ratios.size()) < kMinRatioSamples) return fallback;
  std::sort(ratios.begin(), ratios.end());
  return std::max(1.0, ratios[ratios.size() / 2]);
}

Image MergeExposures(const Image& base, const Image& lng) {
  if (base.W != lng.W || base.H != lng.H) {
    throw pelorin::base::Errorf("merge exposures: %dx%d and %dx%d", base.W, base.H, lng.W, lng.H);
  }
  const Shift sh = Register(base, lng, 8);
  const double Mb = fullScale(base.Bits), Ml = fullScale(lng.Bits);
  const double scale = 65535 / Mb;
  Image out = base;
  out.Bits = 16;
  out.IR.clear();
  for (uint16_t v : base.IR) out.IR.push_back(to16(v * scale));
  const size_t W = static_cast<size_t>(base.W), H = static_cast<size_t>(base.H);
  const std::vector<axisTap> cols = columnTaps(lng.W, sh.DX);
  for (int c = 0; c < 3; ++c) {
    const auto ci = static_cast<size_t>(c);
    const double r = exposureRatio(base, lng, c, sh.DX, sh.DY);
    if (r < kMinRatio) {
      for (size_t p = 0; p < W * H; ++p) out.Pix[3 * p + ci] = to16(base.Pix[3 * p + ci] * scale);
      continue;
    }
    for (size_t y = 0; y < H; ++y) {
      const axisTap ay = tapAt(static_cast<double>(y) + sh.DY, lng.H);
      const uint16_t* r0 = rowOf(lng.Pix.data(), lng.W, 3, ay.i0);
      const uint16_t* r1 = rowOf(lng.Pix.data(), lng.W, 3, ay.i1);
      for (size_t x = 0; x < W; ++x) {
        const size_t k = 3 * (x + W * y) + ci;
        const double b = base.Pix[k];
        const double l = lerp2(r0, r1, cols[x], ay.t, 3, ci);
        const double e = l * Mb / Ml / r;
        const double w = std::min(std::max((0.95 - l / Ml) / 0.15, 0.0), 1.0);
        out.Pix[k] = to16((w * e + (1 - w) * b) * scale);
      }
    }
  }
  return out;
}

Image Bracket(const ScanFunc& scan, double stops, const Request& request) {
  // The stops come from the request: a NaN would pass the clamp and make the
  // exposure arithmetic meaningless, so a non-finite value means none.
  if (!std::isfinite(stops)) stops = 0;
  stops = std::min(std::max(stops, 0.0), kMaxStops);
  Request first = request;
  if (request.Progress) first.Progress = [&request](double f) { request.Progress(f / 2); };
  Image img = scan(first);
  if (stops == 0) return img;
  Request second = request;
  second.IR = false;
  if (request.Progress) second.Progress = [&request](double f) { request.Progress(0.5 + f / 2); };
  bool lengthened = false;
  for (size_t c = 0; c < 3; ++c) {
    int64_t b = img.Exposure[c];
    if (b == 0) b = request.Exposure[c];
    if (b == 0) b = kDefaultExposure[c];
    // Clamped before the conversion, so the integer is always in range.
    const double want = std::min(static_cast<double>(b) * std::exp2(stops), double{kMaxExposure});
    const uint32_t lng = clampExp(static_cast<uint32_t>(base::SafeInt64(want)));
    second.Exposure[c] = lng;
    if (int64_t{lng} > b + b / 20) lengthened = true;
  }
  if (!lengthened) return img;
  Image longImg;
  try {
    longImg = scan(second);
  } catch (const base::Error& e) {
    throw base::Errorf("long exposure: %w", e);
  }
  return MergeExposures(img, longImg);
}

}  // namespace pelorin::coolscan
