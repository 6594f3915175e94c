// The live analyser: while somebody watches the camera's live view, each
// new live-view picture is measured (brightness, tilt, focus, film frame,
// fill, clipping, film base, frame rate) and published as "live".
#include "server/live.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/error.h"
#include "base/goarith.h"
#include "base/json.h"
#include "base/log.h"
#include "imgproc/measure.h"
#include "server/app.h"

namespace pelorin::server {

namespace json = base::json;
using namespace std::chrono_literals;

namespace {
// The analyser's waits: idle passes, the wait for a frame, and the pause
// after a measured frame (at most about nine measurements a second).
constexpr base::Duration kLiveIdleWait = 300ms;
constexpr base::Duration kLiveFrameWait = 2s;
constexpr base::Duration kLiveMeasuredWait = 110ms;
}  // namespace

// "frame" is the one field left out when empty, which is the case when measureLive found no film
// frame.
const json::Record<LiveInfo>& LiveInfo::JSONRecord() {
  static const json::Record<LiveInfo> r("LiveInfo", {
      json::Field("seq", &LiveInfo::seq),
      json::Field("angle", &LiveInfo::angle),
      json::Field("angleConf", &LiveInfo::angleConf),
      json::Field("focus", &LiveInfo::focus),
      json::Field("focusPeak", &LiveInfo::focusPeak),
      json::Field("frame", &LiveInfo::frame, json::OmitEmpty),
      json::Field("fill", &LiveInfo::fill),
      json::Field("clipped", &LiveInfo::clipped),
      json::Field("base", &LiveInfo::base),
      json::Field("fps", &LiveInfo::fps),
      json::Field("level", &LiveInfo::level),
      json::Field("roi", &LiveInfo::roi),
  });
  return r;
}

// The header is read first, so an oversized picture is refused before its pixels are decoded. The
// product is widened to 64 bits before multiplying. Failure is reported by throwing, and livePass
// then skips the frame.
imgproc::JPEGImage decodeLive(std::span<const uint8_t> jpeg) {
  const imgproc::JPEGHeader h = imgproc::ReadJPEGHeader(jpeg);
  if (h.W > kLiveMaxSide || h.H > kLiveMaxSide || int64_t{h.W} * h.H > kLiveMaxPixels) {
    throw base::Error(base::Sprintf("jpeg: live picture too large: %dx%d", h.W, h.H));
  }
  return imgproc::DecodeJPEG(jpeg);
}

namespace {

// 16-bit R, G, B (v * 0x101 for 8-bit v) of pixel (x, y) of a picture that
// is not Y'CbCr. CMYK (0 = no ink) converts as (1 - C)(1 - K) per channel.
std::array<uint32_t, 3> rgb16(const imgproc::JPEGImage& img, int x, int y) {
  switch (img.Kind) {
    case imgproc::JPEGKind::Gray: {
      const uint32_t v = img.Y[img.YOffset(x, y)] * 0x101u;
      return {v, v, v};
    }
    case imgproc::JPEGKind::RGB: {
      const uint8_t* p = &img.Pix[static_cast<size_t>(y) * img.Stride + static_cast<size_t>(x) * 3];
      return {p[0] * 0x101u, p[1] * 0x101u, p[2] * 0x101u};
    }
    case imgproc::JPEGKind::CMYK: {
      const uint8_t* p = &img.Pix[static_cast<size_t>(y) * img.Stride + static_cast<size_t>(x) * 4];
      // The white left after black ink scales each channel: with C = 0 and K = 128, w is 65535 -
      // 32896 = 32639, and red is 65535 * 32639 / 65535 = 32639. The largest product, 65535 *
      // 65535, still fits in 32 unsigned bits.
      const uint32_t w = 0xffff - p[3] * 0x101u;
      return {(0xffff - p[0] * 0x101u) * w / 0xffff, (0xffff - p[1] * 0x101u) * w / 0xffff,
              (0xffff - p[2] * 0x101u) * w / 0xffff};
    }
    case imgproc::JPEGKind::YCbCr:
      break;
  }
  const auto c = img.RGBAt(x, y);
  return {c[0] * 0x101u, c[1] * 0x101u, c[2] * 0x101u};
}

// 8-bit sRGB code to linear light.
const std::array<float, 256>& srgbTable() {
  // Built once, on the first call. Codes 0 to 10 fall on the straight part of the curve; code 128
  // becomes about 0.216.
  static const std::array<float, 256> t = [] {
    std::array<float, 256> a{};
    for (int i = 0; i < 256; ++i) {
      const double v = i / 255.0;
      a[static_cast<size_t>(i)] =
          static_cast<float>(v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
    }
    return a;
  }();
  return t;
}

double round1(double v) { return base::RoundHalfAway(v * 10) / 10; }
double round2(double v) { return base::RoundHalfAway(v * 100) / 100; }

// The focus region clipped to the unit square. A region that stands for the
// whole picture is kept; one with nothing inside the picture comes back
// with W or H 0 and empty set.
imgproc::Rect clipRegion(const imgproc::Rect& r, bool& empty) {
  // The caller must look at empty, not just at the rectangle: non-finite input also returns {},
  // but with empty false, so measureLive still runs the focus detector. As a clipping example, X
  // 0.8 with W 0.5 ends at 1 and keeps a width of 0.2.
  empty = false;
  if (!(std::isfinite(r.X) && std::isfinite(r.Y) && std::isfinite(r.W) && std::isfinite(r.H))) return {};
  if (r.Full()) return r;
  auto c = [](double v) { return std::clamp(v, 0.0, 1.0); };
  const double x0 = c(r.X), y0 = c(r.Y), x1 = c(r.X + r.W), y1 = c(r.Y + r.H);
  if (x1 <= x0 || y1 <= y0) {
    empty = true;
    return {};
  }
  return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

LumaStats lumaStats(std::span<const uint8_t> jpeg) {
  const imgproc::JPEGImage img = decodeLive(jpeg);
  const int w = img.W(), h = img.H();
  // Samples a grid rather than every pixel: a width of 1280 gives step 4 and 320 columns. Below
  // 320 the division gives 0, and the minimum of 1 keeps the loops advancing.
  const int s = std::max(1, w / 320);
  std::array<uint64_t, 256> hist{};
  uint64_t n = 0;
  for (int y = 0; y < h; y += s) {
    for (int x = 0; x < w; x += s) {
      int l;
      if (img.Kind == imgproc::JPEGKind::YCbCr) {
        l = img.Y[img.YOffset(x, y)];
      } else {
        const auto c = rgb16(img, x, y);
        // The weights add up to 1000, so white gives 65535 / 256 = 255 and the index stays inside
        // the histogram. The sum, at most 65535000, fits in 32 bits.
        l = static_cast<int>((299 * c[0] + 587 * c[1] + 114 * c[2]) / 1000 / 256);
      }
      ++hist[static_cast<size_t>(l)];
      ++n;
    }
  }
  if (n == 0) throw base::Error("empty frame");
  LumaStats st;
  // The level is the lowest code with at least 99.5% of the samples at or below it. With 1000
  // samples, the first bin that brings the running count to 995 sets it, so a few bright specks do
  // not.
  const double target = 0.995 * static_cast<double>(n);
  uint64_t run = 0, sum = 0, clip = 0;
  st.level = -1;
  for (int b = 0; b < 256; ++b) {
    run += hist[static_cast<size_t>(b)];
    sum += static_cast<uint64_t>(b) * hist[static_cast<size_t>(b)];
    if (b >= 250) clip += hist[static_cast<size_t>(b)];
    if (st.level < 0 && static_cast<double>(run) >= target) st.level = b;
  }
  if (st.level < 0) st.level = 255;
  st.mean = static_cast<double>(sum) / static_cast<double>(n);
  st.clipped = static_cast<double>(clip) / static_cast<double>(n);
  return st;
}

imgproc::RGBPtr toLinear(const imgproc::JPEGImage& img) {
  const int w = img.W(), h = img.H();
  // Finds the smallest whole step that brings the width to 640 or less: 1920 gives 3 and 640
  // columns, 1300 gives 3 and 433. Rounding the output size down keeps every sampled position
  // inside the picture.
  int s = 1;
  while (w / s > 640) ++s;
  const int ow = w / s, oh = h / s;
  // The buffer starts uninitialised, so the loops below must write all three floats of every
  // output pixel, in row order.
  auto out = imgproc::NewRGBUninit(ow, oh);
  const auto& lin = srgbTable();
  float* p = out->Pix.data();
  for (int y = 0; y < oh; ++y) {
    for (int x = 0; x < ow; ++x) {
      const int sx = img.Rect.MinX + s * x, sy = img.Rect.MinY + s * y;
      std::array<uint8_t, 3> c;
      if (img.Kind == imgproc::JPEGKind::YCbCr) {
        const size_t co = img.COffset(sx, sy);
        c = ycc(img.Y[img.YOffset(sx, sy)], img.Cb[co], img.Cr[co]);
      } else {
        const auto c16 = rgb16(img, sx, sy);
        // Taking the high byte undoes the multiplication by 0x101, giving back the 8-bit code that
        // indexes the table.
        c = {static_cast<uint8_t>(c16[0] >> 8), static_cast<uint8_t>(c16[1] >> 8), static_cast<uint8_t>(c16[2] >> 8)};
      }
      *p++ = lin[c[0]];
      *p++ = lin[c[1]];
      *p++ = lin[c[2]];
    }
  }
  return out;
}

// A pixel counts once however many of its channels exceed the limit. In pictures from toLinear,
// 0.97 in linear light means codes 252 and up. The result is a percentage with two decimals: 1
// pixel of 3 gives 33.33.
double clippedPercent(const imgproc::RGB& pic) {
  size_t clipped = 0;
  const size_t n = static_cast<size_t>(pic.W) * pic.H;
  if (n == 0) return 0;
  for (size_t i = 0; i < n; ++i) {
    if (pic.Pix[3 * i] > 0.97f || pic.Pix[3 * i + 1] > 0.97f || pic.Pix[3 * i + 2] > 0.97f) ++clipped;
  }
  return base::RoundHalfAway(static_cast<double>(clipped) / static_cast<double>(n) * 10000) / 100;
}

// ----- The worker -----

LiveInfo App::measureLive(std::span<const uint8_t> jpeg, const imgproc::JPEGImage& img, const imgproc::Rect& roi,
                          imgproc::RGBPtr& picture) {
  // The caller receives the linear picture through this parameter, so livePass can hand it to
  // autoFeed without converting again.
  picture = toLinear(img);
  const imgproc::RGB& pic = *picture;
  LiveInfo info;
  info.roi = roi;
  try {
    // This decodes the JPEG a second time, since the level comes from the encoded picture and not
    // the linear one. A failure costs only this value; the other measurements go on.
    info.level = lumaStats(jpeg).level;
  } catch (const base::Error&) {
    info.level = 0;
  }
  bool bad = false;
  // JSON has no notation for NaN or infinity, so such a value becomes 0 and is remembered for the
  // log line below.
  auto finite = [&](double v) {
    if (std::isfinite(v)) return v;
    bad = true;
    return 0.0;
  };
  const imgproc::AngleResult ang = detectors_.angle(pic, 8);
  info.angle = finite(round2(ang.angle));
  info.angleConf = finite(ang.confidence);
  bool emptyRegion = false;
  const imgproc::Rect region = clipRegion(roi, emptyRegion);
  info.focus = emptyRegion ? 0 : finite(round1(detectors_.focus(pic, region)));
  imgproc::BaseColor base = detectors_.base(pic, true);
  for (float& b : base) b = static_cast<float>(finite(b));
  info.base = base;
  // The frame is searched for in a picture turned by the rounded angle that is published, so the
  // rectangle belongs to the straightened picture, not the original.
  const imgproc::RGBPtr straight = pic.RotateCrop(imgproc::Rect{}, info.angle, 0);
  const imgproc::FrameResult fr = detectors_.frame(*straight, base);
  if (fr.found) {
    info.frame = fr.rect;
    // Fill is the frame's share of the area in percent, to one decimal: 0.8 by 0.9 gives 720 / 10
    // = 72.
    info.fill = base::RoundHalfAway(fr.rect.W * fr.rect.H * 1000) / 10;
  }
  info.clipped = clippedPercent(pic);
  // Logged only when a run of bad frames begins; a frame with finite values ends the run and arms
  // the message again.
  if (bad && !live_w_.badRun) base::Logf("live: a detector gave a non-finite value; published as 0");
  live_w_.badRun = bad;
  return info;
}

// Does one pass and leaves in live_w_.next how long to wait before the following one. liveMu is
// held only for short copies, never during the frame wait or the measuring; live_w_ is used here
// without that lock.
void App::livePass() {
  imgproc::Rect roi;
  int viewers;
  {
    std::lock_guard lock(liveMu);
    roi = live_.roi;
    viewers = live_.viewers;
  }
  auto cam = Camera();
  live_w_.next = kLiveIdleWait;
  if (!cam || viewers <= 0 || !cam->Status().LiveView) return;

  // Step 3: wait at most 2 s for a newer frame.
  camera::LiveImage frame;
  // From here an early return asks for no further pause, because LiveFrame itself does the
  // waiting.
  live_w_.next = 0s;
  {
    auto [ctx, cancel] = base::WithTimeout(ctx_, kLiveFrameWait, *clock_);
    try {
      frame = cam->LiveFrame(ctx, live_w_.lastSeq);
    } catch (const base::Error&) {
      cancel();
      return;
    }
    cancel();
  }
  if (!frame.JPEG) return;

  // Step 4: the camera's frame rate.
  const base::Time now = clock_->Now();
  // The first frame has no earlier arrival to compare with, and requiring a higher number keeps
  // the difference positive. The rate is smoothed: at 10 fps, two new frames in 0.1 s give 0.7 *
  // 10 + 0.3 * 20 = 13.
  if (live_w_.lastArrival && frame.Seq > live_w_.lastSeq) {
    const double e = std::chrono::duration<double>(now.Sub(*live_w_.lastArrival)).count();
    if (e > 0) live_w_.fps = 0.7 * live_w_.fps + 0.3 * static_cast<double>(frame.Seq - live_w_.lastSeq) / e;
  }
  live_w_.lastArrival = now;

  const std::span<const uint8_t> bytes(*frame.JPEG);
  imgproc::JPEGImage img;
  try {
    img = decodeLive(bytes);
  } catch (const base::Error&) {
    // Marks the undecodable frame as seen, so the next pass asks for a newer one.
    live_w_.lastSeq = frame.Seq;
    return;
  }
  imgproc::RGBPtr picture;
  LiveInfo info = measureLive(bytes, img, roi, picture);
  info.seq = frame.Seq;
  info.fps = round1(live_w_.fps);

  {
    // Viewers may have moved the region or reset the peak while the frame was measured, so both
    // are taken from the shared state now. Sending happens after the lock is released, from the
    // local copy.
    std::lock_guard lock(liveMu);
    if (info.focus > live_.peak) live_.peak = info.focus;
    info.focusPeak = live_.peak;
    info.roi = live_.roi;
    live_.info = info;
  }
  Hub().send("live", info);
  autoFeed(*picture, info);
  live_w_.lastSeq = frame.Seq;
  live_w_.next = kLiveMeasuredWait;
}

// Meaningful after livePass, which sets it: 300 ms when idle, 0 after a missed or undecodable
// frame, 110 ms after a measured one.
base::Duration App::liveInterval() { return live_w_.next; }

// The region and peak can change between passes, so the current ones replace those stored with the
// last measurement.
LiveInfo App::liveInfo() {
  std::lock_guard lock(liveMu);
  LiveInfo info = live_.info;
  info.roi = live_.roi;
  info.focusPeak = live_.peak;
  return info;
}

void App::addViewer(int delta) {
  std::lock_guard lock(liveMu);
  live_.viewers += delta;
}

// The peak restarts because focus values from different regions cannot be compared.
void App::SetLiveROI(const imgproc::Rect& roi) {
  std::lock_guard lock(liveMu);
  live_.roi = roi;
  live_.peak = 0;
}

void App::ResetFocusPeak() {
  std::lock_guard lock(liveMu);
  live_.peak = 0;
}

// Returns a copy made under the lock, so the caller sees one consistent state.
LiveState App::liveState() {
  std::lock_guard lock(liveMu);
  return live_;
}

// Unlike livePass, which only raises the peak, this can also lower it.
void App::setFocusPeak(double peak) {
  std::lock_guard lock(liveMu);
  live_.peak = peak;
}

}  // namespace pelorin::server
