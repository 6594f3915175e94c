// Live-view measurement: the pictures and numbers the live analyser
// (App::livePass, live.cpp) makes from each live-view JPEG.
//
// Every function here is pure and thread-safe; the returned pictures are
// owned by the caller.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "base/json_fwd.h"
#include "imgproc/image.h"
#include "imgproc/jpegdec.h"

namespace pelorin::server {

// One live-view measurement: the "live" event and the "live" member of
// GET /api/state. Keys in declaration order.
struct LiveInfo {
  uint64_t seq = 0;                    // the measured frame's sequence number
  double angle = 0;                    // tilt in degrees, 2 decimals
  double angleConf = 0;                // the angle's confidence, 0..1
  double focus = 0;                    // focus score in roi, 1 decimal
  double focusPeak = 0;                // highest focus since the peak was cleared
  std::optional<imgproc::Rect> frame;  // the film frame (straightened picture), left out when none
  double fill = 0;                     // frame area in percent, 1 decimal
  double clipped = 0;                  // clipped pixels in percent, 2 decimals
  std::array<float, 3> base{};         // film-base colour, linear light
  double fps = 0;                      // camera live-view rate, 1 decimal
  double level = 0;                    // 99.5th percentile of 8-bit luma; 0 = not measured
  imgproc::Rect roi;                   // focus region; all zero: the whole picture
  static const base::json::Record<LiveInfo>& JSONRecord();
};

// The brightness of a live JPEG, on a grid of about 320 samples a row.
struct LumaStats {
  int level = 0;       // first 8-bit luma at which 99.5 % of the samples are reached
  double mean = 0;     // mean 8-bit luma
  double clipped = 0;  // share (0..1) of samples at 250 or more
};

// Live JPEGs larger than this are refused before decoding (they come from
// devices): more than 16384 pixels on a side or more than 64 megapixels.
inline constexpr int kLiveMaxSide = 16384;
inline constexpr int64_t kLiveMaxPixels = int64_t{64} << 20;

// Reads the header, refuses a picture over the limits above ("jpeg: live
// picture too large: WxH") and decodes. Throws base::Error.
imgproc::JPEGImage decodeLive(std::span<const uint8_t> jpeg);

// Full-range Y'CbCr to 8-bit RGB: the JPEG decoder's own conversion.
inline std::array<uint8_t, 3> ycc(uint8_t y, uint8_t cb, uint8_t cr) { return imgproc::color3(y, cb, cr); }

// Decodes the JPEG (decodeLive) and samples every s-th pixel of every s-th
// row from the top left, s = max(1, width / 320). Luma is Y for a Y'CbCr
// picture, else (299 R + 587 G + 114 B) / 1000 / 256 on 16-bit channel
// values. Throws the decoder's error, or "empty frame" without samples.
LumaStats lumaStats(std::span<const uint8_t> jpeg);

// The linear-light picture at most 640 pixels wide: step s is the smallest
// with width / s <= 640, output (width / s) x (height / s), each pixel the
// single source pixel at (s x, s y) through the sRGB decoding table.
imgproc::RGBPtr toLinear(const imgproc::JPEGImage& img);

// The share of pixels with a red, green or blue value above 0.97 in
// percent, rounded to 2 decimals (halves away from zero); 0 without pixels.
double clippedPercent(const imgproc::RGB& pic);

// Auto exposure's linear light of an 8-bit level: (max(v, 0.5) / 255)^2.2.
double lin(double v);

}  // namespace pelorin::server
