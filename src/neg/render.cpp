#include "neg/render.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "base/goarith.h"
#include "base/memory.h"
#include "imgproc/gpuimage.h"
#include "imgproc/inpaint.h"
#include "imgproc/warp.h"
#include "neg/gpurender.h"
#include "neg/sharpenrows.h"
#include "neg/style.h"

namespace pelorin::neg {

using imgproc::RGB;
using imgproc::RGBPtr;

namespace {

constexpr std::array<float, 9> kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// max(1, round(v)), halves away from zero; NaN and huge values saturate.
int roundedSide(double v) { return std::max(1, base::SafeInt32(base::RoundHalfAway(v))); }

int64_t pixelsOf(const RGB& pic) { return static_cast<int64_t>(pic.W) * pic.H; }

bool hasSamples(const RGB& pic) {
  return pic.W > 0 && pic.H > 0 && pic.Pix.size() == 3 * static_cast<size_t>(pic.W) * static_cast<size_t>(pic.H);
}

// Sharpen's unsharp mask on one row of W pixels at p, whose luminance is
// mid; up and dn are the luminance rows above and below, null outside the
// picture. a is 1.5 times the amount.
void sharpenRow(float* p, const float* up, const float* mid, const float* dn, int W, float a) {
  const float* rows[3] = {up, mid, dn};
  // The weighted 3x3 mean over the neighbours inside the picture.
  const auto edgeMean = [&](int x) {
    float sum = 0, wsum = 0;
    for (int dy = -1; dy <= 1; ++dy) {
      const float* r = rows[dy + 1];
      if (r == nullptr) continue;
      for (int dx = -1; dx <= 1; ++dx) {
        const int xx = x + dx;
        if (xx < 0 || xx >= W) continue;
        const float wt = dx == 0 && dy == 0 ? 2.0f : (dx == 0 || dy == 0 ? 1.0f : 0.5f);
        sum += wt * r[xx];
        wsum += wt;
      }
    }
    return sum / wsum;
  };
  const bool innerRow = up != nullptr && dn != nullptr;
  const auto one = [&](int x) {
    const float v = mid[x];
    if (!(v > 1e-6f)) return;
    float m;
    if (innerRow && x > 0 && x < W - 1) {
      // The weights sum to 8: * 0.125 is that division, exactly.
      m = (2.0f * v + (up[x] + dn[x] + mid[x - 1] + mid[x + 1]) +
           0.5f * (up[x - 1] + up[x + 1] + dn[x - 1] + dn[x + 1])) *
          0.125f;
    } else {
      m = edgeMean(x);
    }
    float f = (v + (v - m) * a) / v;
    if (f < 0.5f) f = 0.5f;
    if (f > 2.0f) f = 2.0f;
    float* q = p + static_cast<size_t>(x) * 3;
    q[0] *= f;
    q[1] *= f;
    q[2] *= f;
  };
  int x = 0;
  if (innerRow && W > 2) {
    one(0);
    x = static_cast<int>(SharpenInterior(p, up, mid, dn, 1, static_cast<size_t>(W - 1), a));
  }
  for (; x < W; ++x) one(x);
}

}  // namespace

bool healWanted(bool heal, const imgproc::DustOptions& d) { return heal && (d.Auto || !d.Spots.empty()); }

bool residentWanted(int64_t pixels, bool owned, bool heal, const Params& p) {
  const bool positiveHeal = p.Mode == "pos" && healWanted(heal, p.Dust);
  return (owned || pixels >= kGPUMinPixels) && p.Dust.Engine != "classic" && !positiveHeal;
}

bool cleanDustOnGPU(const Params& p) { return p.Mode != "pos" && p.Dust.Engine != "classic"; }

imgproc::Rect renderCrop(const Params& p, int w, int h) {
  const imgproc::Rect r = clippedCrop(p);
  // A keystone takes the place of the turned crop (and guards itself).
  if (p.Border.empty() && keystoneFor(p, w, h, 0)) return r;
  return cropInside(p, r, w, h);
}

imgproc::Rect clippedCrop(const Params& p) {
  const imgproc::Rect whole{0, 0, 1, 1};
  const imgproc::Rect c = p.OutputCrop();
  if (c.Full()) return whole;
  if (!std::isfinite(c.X) || !std::isfinite(c.Y) || !std::isfinite(c.W) || !std::isfinite(c.H)) return whole;
  // Only the sides that stick out move, so a crop inside keeps its bits.
  const auto clip = [](double& at, double& size) {
    if (at < 0) {
      size += at;
      at = 0;
    }
    if (at + size > 1) size = 1 - at;
  };
  imgproc::Rect r = c;
  clip(r.X, r.W);
  clip(r.Y, r.H);
  if (!(r.W > 0) || !(r.H > 0)) return whole;
  return r;
}

int outputWidth(int w, int h, const imgproc::Rect& crop, int limit) {
  if (limit <= 0) return 0;
  const double larger = std::max(w * crop.W, h * crop.H);
  if (!(larger > limit)) return 0;
  return base::SafeInt32(base::RoundHalfAway(limit * (w * crop.W) / larger));
}

std::pair<int, int> rotCropSize(int w, int h, int outW, imgproc::Rect crop) {
  if (crop.Full()) crop = imgproc::Rect{0, 0, 1, 1};
  const double s = outW >= 1 ? outW / (crop.W * w) : 1;
  return {roundedSide((crop.W * w) * s), roundedSide((crop.H * h) * s)};
}

LensFn lensFor(const Params& p) {
  if (!Active(p.Lens) || !p.Border.empty()) return {};
  return [p](int w, int h) { return LensMapFor(p, w, h); };
}

void healPicture(RGB& target, std::span<const uint8_t> cached, const imgproc::DustOptions& d, bool positive) {
  const size_t n = static_cast<size_t>(std::max(target.W, 0)) * static_cast<size_t>(std::max(target.H, 0));
  imgproc::DefectMask mask;
  if (cached.size() == n) {
    mask.assign(cached.begin(), cached.end());
  } else if (positive) {
    // The engines look for what blocks light in film transmission; a
    // positive shows the same defects the other way round.
    RGBPtr inverted = target.Clone();
    for (float& v : inverted->Pix) v = std::max(1 - v, 0.0f);
    mask = imgproc::DustMask(*inverted, d);
  } else {
    mask = imgproc::DustMask(target, d);
  }
  imgproc::Inpaint(target, mask);
}

renderInputs renderInputsFor(const Params& p, int w, int h, int limit, const std::array<float, 9>& camToSRGB) {
  renderInputs in;
  in.crop = renderCrop(p, w, h);
  in.outW = outputWidth(w, h, in.crop, limit);
  in.px = Prepare(p, camToSRGB);
  in.ks = p.Border.empty() ? keystoneFor(p, w, h, limit) : std::nullopt;
  // The lens map places the output relative to the gate through the crop,
  // so it gets the crop the output really shows.
  Params cropped = p;
  cropped.Crop = in.crop;
  in.lens = lensFor(cropped);
  return in;
}

RGBPtr renderCPU(const RGB& oriented, int outW, const std::optional<keystone>& ks, const Pixel& px, const LensFn& lens,
                 double angle, const imgproc::Rect& crop, double sharpen) {
  // One pass over the output: each row is resampled, converted and
  // sharpened while it is in cache.
  std::optional<imgproc::LensMap> m;
  imgproc::RowSampler rows;
  if (ks) {
    if (lens) m = lens(ks->W, ks->H);
    rows = imgproc::WarpHomographyLensRows(oriented, ks->W, ks->H, m ? &*m : nullptr, ks->Map);
  } else if (lens) {
    const auto [ow, oh] = rotCropSize(oriented.W, oriented.H, outW, crop);
    m = lens(ow, oh);
    rows = imgproc::RotateCropLensRows(oriented, outW, m ? &*m : nullptr, angle, crop.X, crop.Y, crop.W, crop.H);
  } else {
    rows = imgproc::RotateCropRows(oriented, crop, angle, outW);
  }
  return renderRows(rows, px, sharpen);
}

RGBPtr render(RenderSource& src, int limit, bool heal, bool owned, const Params& p) {
  if (!src.Img) src.Img = imgproc::NewRGB(0, 0);
  const RGB& in = *src.Img;

  // GPU-resident path first: it heals and renders without the CPU copies.
  if (residentWanted(pixelsOf(in), owned, heal, p) && residentFits(in.W, in.H)) {
    if (RGBPtr out = renderResident(src.Img, src.Meta, limit, heal, src.Dust, p)) {
      if (owned) src.Img.reset();
      return out;
    }
  }

  // Healing: in place when owned, else on a copy (infrared plane included).
  RGBPtr work = src.Img;
  if (healWanted(heal, p.Dust)) {
    if (!owned) work = work->Clone();
    healPicture(*work, src.Dust, p.Dust, p.Mode == "pos");
  }

  RGBPtr oriented = p.Orient(work);
  work.reset();
  const renderInputs inputs =
      renderInputsFor(p, oriented->W, oriented->H, limit, src.Meta != nullptr ? src.Meta->CamToSRGB : kIdentity);

  if (owned || pixelsOf(*oriented) >= kGPUMinPixels) {
    if (RGBPtr out =
            renderGPU(*oriented, inputs.outW, inputs.ks, inputs.px, inputs.lens, p.Angle, inputs.crop, p.Sharpen)) {
      if (owned) src.Img.reset();
      return out;
    }
  }

  RGBPtr out = renderCPU(*oriented, inputs.outW, inputs.ks, inputs.px, inputs.lens, p.Angle, inputs.crop, p.Sharpen);

  oriented.reset();
  if (owned) {
    src.Img.reset();
    // A full-resolution export should not hold on to the source's hundreds
    // of megabytes while it encodes.
    base::ReturnFreedMemory();
  }
  return out;
}

void renderBand(const imgproc::RowSampler& s, const Pixel& px, double sharpen, RGB& out, int y0, int y1) {
  const int W = s.W;
  const int H = s.H;
  const size_t w = static_cast<size_t>(W);
  const auto rowOf = [&](int y) { return out.Pix.data() + static_cast<size_t>(y) * w * 3; };
  if (!(sharpen > 0)) {
    for (int y = y0; y < y1; ++y) {
      s.Row(y, rowOf(y));
      ConvertPixels(px, rowOf(y), w);
    }
    return;
  }
  // Luminance of three consecutive rows, row y in slot y % 3. A row just
  // outside the band belongs to another band: it is sampled and converted
  // again into scratch, only for its luminance.
  std::vector<float> luma(3 * w);
  std::vector<float> scratch(3 * w);
  const auto lumaOf = [&](int y) { return luma.data() + static_cast<size_t>(y % 3) * w; };
  const auto produce = [&](int y, float* dst) {
    s.Row(y, dst);
    ConvertPixels(px, dst, w, lumaOf(y));
  };
  const float a = static_cast<float>(sharpen * 1.5);
  if (y0 > 0) produce(y0 - 1, scratch.data());
  if (y0 < y1) produce(y0, rowOf(y0));
  for (int y = y0; y < y1; ++y) {
    if (y + 1 < H) produce(y + 1, y + 1 < y1 ? rowOf(y + 1) : scratch.data());
    sharpenRow(rowOf(y), y > 0 ? lumaOf(y - 1) : nullptr, lumaOf(y), y + 1 < H ? lumaOf(y + 1) : nullptr, W, a);
  }
}

RGBPtr renderRows(const imgproc::RowSampler& s, const Pixel& px, double sharpen) {
  // Every sample is written and a failure drops the picture, so the memory
  // of the last picture of this size freed may be reused (no first touch).
  RGBPtr out = imgproc::NewRGBOverwritten(s.W, s.H);
  imgproc::ParallelRows(s.H, [&](int y0, int y1) { renderBand(s, px, sharpen, *out, y0, y1); });
  return out;
}

RGBPtr Render(const RGBPtr& pic, const imgproc::Meta* meta, std::span<const uint8_t> mask, int limit, bool heal,
              Params p) {
  const std::shared_ptr<const Style> style = std::move(p.Style);
  p.Style.reset();
  RenderSource src{pic, meta, mask};
  return ApplyStyle(render(src, limit, heal, false, p), style.get());
}

RGBPtr RenderOwned(RenderSource& src, int limit, bool heal, Params p) {
  struct Release {
    RenderSource& src;
    ~Release() { src.Img.reset(); }
  } release{src};
  const std::shared_ptr<const Style> style = std::move(p.Style);
  p.Style.reset();
  return ApplyStyle(render(src, limit, heal, true, p), style.get());
}

RGBPtr CleanDust(RenderSource& src, const Params& p) {
  RGBPtr pic = std::move(src.Img);
  src.Img.reset();
  if (!pic) return imgproc::NewRGB(0, 0);
  if (cleanDustOnGPU(p) && residentFits(pic->W, pic->H)) {
    if (RGBPtr out = cleanDustGPU(*pic, p.Dust)) return out;
  }
  healPicture(*pic, {}, p.Dust, p.Mode == "pos");
  return pic;
}

std::optional<std::vector<uint8_t>> DetectDust(const RGB& pic, const Params& p) {
  const imgproc::DustOptions& d = p.Dust;
  if (!healWanted(true, d) || p.Mode == "pos" || d.Engine == "classic") return std::nullopt;
  if (!residentFits(pic.W, pic.H)) return std::nullopt;
  return detectDustGPUWith(imgproc::UploadGPU, pic, d);
}

void Sharpen(RGB& pic, double amount) {
  if (!hasSamples(pic)) return;
  const int W = pic.W;
  const int H = pic.H;
  const size_t w = static_cast<size_t>(W);
  // Left uninitialised: the bands below write every entry, in parallel,
  // instead of one thread clearing the whole plane first.
  const std::unique_ptr<float[]> plane(new float[w * static_cast<size_t>(H)]);
  float* const Y = plane.get();
  imgproc::ParallelRows(H, [&](int y0, int y1) {
    LumaPixels(pic.Pix.data() + static_cast<size_t>(y0) * w * 3, Y + static_cast<size_t>(y0) * w,
               static_cast<size_t>(y1 - y0) * w);
  });
  const float a = static_cast<float>(amount * 1.5);
  imgproc::ParallelRows(H, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      const float* r0 = Y + static_cast<size_t>(y) * w;
      sharpenRow(pic.Pix.data() + static_cast<size_t>(y) * w * 3, y > 0 ? r0 - w : nullptr, r0,
                 y < H - 1 ? r0 + w : nullptr, W, a);
    }
  });
}

}  // namespace pelorin::neg
