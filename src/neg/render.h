// The renderer: a linear picture of a frame (film transmission, or a
// positive for mode "pos") turned into the finished, display-referred
// positive its recipe describes. In order: defects healed, quarter turns and
// mirror, fine rotation and crop (or the keystone rectification), taking-lens
// correction, the pixel converter, sharpening and the learned style.
//
// It also offers the two dust operations exports use on their own: healing a
// source picture without converting it (CleanDust) and a defect mask from the
// GPU for the mask cache (DetectDust).
//
// GPU paths (gpurender.h): with a device, large or owned renders first try
// the GPU-resident path (upload, mask and heal on the device, conversion
// from the planes), then the streamed GPU render, then the processors.
// CleanDust heals on the device when it can, and DetectDust's mask comes
// only from the device. Whenever a GPU path answers "not done" the caller
// takes the next path with the same, untouched inputs.
//
// Ownership: Render never changes the picture it is given; it copies it only
// when it heals. RenderOwned and CleanDust take the picture over from the
// RenderSource (Img is cleared) and may heal it in place. Results are new
// pictures owned by the caller.
//
// Threads: no state is kept between calls, so any number of renders may run
// at once on different pictures. Conversion and sharpening spread over
// processors with ParallelRows; healing uses the defect engines' workers.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "imgproc/dustmask.h"
#include "imgproc/image.h"
#include "imgproc/lens.h"
#include "imgproc/warp.h"
#include "neg/convert.h"
#include "neg/geometry.h"
#include "neg/recipe.h"

namespace pelorin::neg {

// Pictures of at least this many pixels try the GPU paths even when the
// renderer does not own them; smaller ones (previews, network inputs) stay
// on the CPU.
inline constexpr int64_t kGPUMinPixels = 16'000'000;

// What a render consumes. Meta and Dust are views: what they point at must
// stay alive and unchanged for the duration of the call that gets the
// record.
struct RenderSource {
  // The linear picture, possibly with an infrared plane. A null picture
  // counts as an empty one.
  imgproc::RGBPtr Img;
  // Capture metadata, or null; only its camera-to-sRGB matrix is read.
  const imgproc::Meta* Meta = nullptr;
  // A cached defect mask, one byte per pixel of Img (non-zero = defect),
  // row by row. Any length other than W*H counts as no cached mask.
  std::span<const uint8_t> Dust;
};

// Renders pic under recipe p (taken by value: its Style is applied last with
// ApplyStyle). meta may be null; mask is a cached defect mask as in
// RenderSource::Dust. limit is the long-edge limit in pixels (0 = full
// size; never upscales). heal turns defect healing on (when the recipe's
// dust settings ask for work). pic is never changed.
imgproc::RGBPtr Render(const imgproc::RGBPtr& pic, const imgproc::Meta* meta, std::span<const uint8_t> mask, int limit,
                       bool heal, Params p);

// Render with ownership of src.Img: the picture may be healed in place and
// is released as soon as nothing reads it any more. src.Img is cleared on
// every path, an exception included.
imgproc::RGBPtr RenderOwned(RenderSource& src, int limit, bool heal, Params p);

// The shared renderer behind Render and RenderOwned: the rendered picture
// before the style. With owned set, src.Img is released (and freed memory
// returned to the system) right after resampling, or after a GPU render.
imgproc::RGBPtr render(RenderSource& src, int limit, bool heal, bool owned, const Params& p);

// Takes the picture out of src (src.Img is cleared) and returns it with its
// defects healed under p.Dust, unconverted. Always answers a picture (an
// empty one for a null source).
imgproc::RGBPtr CleanDust(RenderSource& src, const Params& p);

// A defect mask (0 or 1 per pixel, row by row) computed on the GPU, or none:
// none for dust settings that ask for no work, for mode "pos", for the
// "classic" engine, when residentFits refuses the picture, and whenever a
// step on the device fails. The GPU picture is released in every case.
std::optional<std::vector<uint8_t>> DetectDust(const imgproc::RGB& pic, const Params& p);

// A luminance unsharp mask, in place. Y = 0.2126 R + 0.7152 G + 0.0722 B;
// for every pixel with Y above 1e-6 the weighted 3x3 mean m of Y (weights 2
// centre, 1 edge, 0.5 corner, over the neighbours inside the picture only,
// divided by the weights taken) gives f = (Y + (Y - m) * 1.5 * amount) / Y,
// clamped to [0.5, 2], which scales R, G and B. Other pixels stay as they
// are. Samples of pic must not be read by others meanwhile.
void Sharpen(imgproc::RGB& pic, double amount);

// The output size of a rotate-and-crop of a w x h picture: the crop counts
// as the whole picture when Full; scale s = outW / (crop width * w) when outW
// is at least 1, else 1; each side is round(crop side * picture side * s),
// halves away from zero, at least 1. Matches RotateCrop and RotateCropLens.
std::pair<int, int> rotCropSize(int w, int h, int outW, imgproc::Rect crop);

// ---- Steps of render, exposed for tests. ----

// The lens correction as a function of the output size, or an empty function
// when the recipe's lens record is not Active or Border is set.
using LensFn = std::function<std::optional<imgproc::LensMap>(int w, int h)>;
LensFn lensFor(const Params& p);

// What render's step after orientation takes for an oriented w x h picture
// under p, long-edge limit limit and camera matrix camToSRGB: the crop the
// output shows, the output width, the converter, the keystone (none when
// the recipe has a border) and the lens map for that crop.
struct renderInputs {
  imgproc::Rect crop;
  int outW = 0;
  Pixel px;
  std::optional<keystone> ks;
  LensFn lens;
};
renderInputs renderInputsFor(const Params& p, int w, int h, int limit, const std::array<float, 9>& camToSRGB);

// render's CPU step, the twin of renderGPU with the same inputs: the
// oriented picture resampled (keystone, else turn and crop, through the
// lens map when there is one), converted by px and sharpened, in one pass
// over the output rows.
imgproc::RGBPtr renderCPU(const imgproc::RGB& oriented, int outW, const std::optional<keystone>& ks, const Pixel& px,
                          const LensFn& lens, double angle, const imgproc::Rect& crop, double sharpen);

// The crop render resamples on an oriented picture of w x h pixels:
// clippedCrop, then pulled in by the crop guard (cropInside, geometry.h) so
// that the turned and lens-corrected output shows nothing from outside the
// picture. Unguarded when a keystone applies: it replaces the turned crop
// and keystoneFor guards it.
imgproc::Rect renderCrop(const Params& p, int w, int h);

// The recipe's output crop, (0, 0, 1, 1) when Full, intersected with the
// unit square; an empty (or not finite) intersection counts as (0, 0, 1, 1).
// A patched recipe may carry any numbers, and a crop far outside the
// picture would otherwise ask for an output of millions of pixels.
imgproc::Rect clippedCrop(const Params& p);

// The output width for an oriented picture of w x h and the crop under
// long-edge limit: round(limit * w * crop width / larger side), halves away
// from zero, when limit is above 0 and the crop's larger side in pixels
// exceeds it; else 0 (the crop's own size).
int outputWidth(int w, int h, const imgproc::Rect& crop, int limit);

// Whether healing is asked for: the heal switch is on and the dust settings
// ask for work (Auto on, or at least one manual spot).
bool healWanted(bool heal, const imgproc::DustOptions& d);

// Whether render tries the GPU-resident path before anything else (the
// picture's fit on the GPU aside): owned or at least kGPUMinPixels, the
// engine is not "classic" and no positive healing is asked for.
bool residentWanted(int64_t pixels, bool owned, bool heal, const Params& p);

// Whether CleanDust tries its GPU path: not for mode "pos", and not for the
// "classic" engine, whose mask must match the CPU previews.
bool cleanDustOnGPU(const Params& p);

// Heals target in place under dust settings d: the mask is the cached one
// when it holds exactly W*H bytes, else DustMask of target or, for a
// positive, of a copy with every sample v replaced by max(1 - v, 0).
void healPicture(imgproc::RGB& target, std::span<const uint8_t> cached, const imgproc::DustOptions& d, bool positive);

// The converter and the unsharp mask over output rows y0..y1 of s, written
// to out (s.W x s.H): each row is sampled, converted and, with sharpen > 0,
// sharpened while it is still in cache. The rows just outside the band are
// sampled and converted once more into scratch for the mask's
// neighbourhood, so any cut of the picture into bands gives exactly the
// samples of SampleRows, px.Convert on every pixel and then Sharpen over the
// whole picture. Bands may run at once on several threads.
void renderBand(const imgproc::RowSampler& s, const Pixel& px, double sharpen, imgproc::RGB& out, int y0, int y1);

// A new s.W x s.H picture: renderBand over the bands of ParallelRows.
imgproc::RGBPtr renderRows(const imgproc::RowSampler& s, const Pixel& px, double sharpen);

// ---- GPU entry points. ----

// Whether a w x h picture may take the resident path: a shared device that
// reports its memory, 27 bytes a pixel within the process-wide budget
// (live bytes plus the need at most 0.9 of the memory) and, unless the
// device reports no free memory, at most its free memory less 512 MiB.
bool residentFits(int w, int h);

// The GPU-resident render of pic (never changed) on the shared device:
// when heal is on and p's dust settings ask for work, the grain curve is
// measured on the processors, the picture uploaded and healed there under
// the cached mask (exactly W*H bytes) or the GPU mask; then the planes are
// rendered with p's quarter turns and mirror folded into the sampling, the
// crop, output width, keystone and lens as render takes them for the
// oriented size. Null (not done), silently, on any failure; every device
// buffer is released on every way out.
imgproc::RGBPtr renderResident(const imgproc::RGBPtr& pic, const imgproc::Meta* meta, int limit, bool heal,
                               std::span<const uint8_t> mask, const Params& p);

// The streamed GPU render of the oriented picture on the shared device:
// resampled as render's CPU step does it (crop or keystone, lens map for
// the output size), converted by px and sharpened; null (not done) without
// a device or kernels, for a picture without samples, or when a buffer,
// write, dispatch or read fails (logged "gpu render failed, using CPU:
// %v").
imgproc::RGBPtr renderGPU(const imgproc::RGB& oriented, int outW, const std::optional<keystone>& ks, const Pixel& px,
                          const LensFn& lens, double angle, const imgproc::Rect& crop, double sharpen);

// CleanDust's GPU step on the shared device: upload, GPU mask of d, grain
// curve of the whole picture (processors), heal, download (no infrared
// plane). Null (not done) when any step fails; pic is never changed.
imgproc::RGBPtr cleanDustGPU(const imgproc::RGB& pic, const imgproc::DustOptions& d);

}  // namespace pelorin::neg
