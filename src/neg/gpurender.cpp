/*
 * Renders a picture on the GPU by two routes, and turns device errors caught on the way into an
 * empty result so the caller can go on without it. The streamed route keeps the picture in host
 * memory and sends, for each output band, just the source rows that sourceRows finds. The resident
 * route uploads the whole picture once, can heal dust on that copy, and splits only the output
 * into bands. Both take their geometry from gpuFrameFor and pack it with renderParams, then
 * lensParams, into one float array whose slot numbers are a contract with the kernels.
 */
#include "neg/gpurender.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numbers>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "cl/device.h"
#include "imgproc/compute.h"
#include "imgproc/gpuimage.h"
#include "imgproc/grain.h"
#include "imgproc/warp.h"

namespace pelorin::neg {

using imgproc::RGB;
using imgproc::RGBPtr;

namespace {

// The included file must expand to string literals, since it is the initializer of this array.
constexpr char kRenderSource[] =
#include "render.cl.inc"
    ;

// Band buffers stay within this many bytes whatever the device allows.
constexpr int64_t kBandBytes = int64_t{1} << 30;
// Halving of the band height stops at this many rows, fit or not.
constexpr int kMinBandRows = 16;

constexpr std::array<float, 9> kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};

float f32(double v) { return static_cast<float>(v); }

// Atomic so that heals finishing on different threads are all counted; GPUHeals reads it.
std::atomic<int64_t> gpuHeals{0};

// One more finished GPU heal; logged for outside checks when asked.
void noteGPUHeal() {
  const int64_t n = gpuHeals.fetch_add(1) + 1;
  // The environment is read once, at the first finished heal; changing the variable later has no
  // effect in the same process.
  static const bool logged = [] {
    const char* v = std::getenv("PELORIN_TEST_COUNTERS");
    return v != nullptr && std::strcmp(v, "1") == 0;
  }();
  if (logged) base::Logf("test counter: gpu heals %d", n);
}

// The GPU defect mask of the dust settings d on img, a buffer img owns.
cl::Buffer& gpuDustMask(imgproc::GPUImage& img, const imgproc::DustOptions& d) {
  return img.DustMask(d.Auto, d.Spots, d.Engine, d.Hair, d.Sensitivity, d.MaxSize);
}

// Releases a resident picture on every way out of its user (Release takes
// the device lock: the user must not hold it then).
struct releaseOnExit {
  imgproc::GPUImage& img;
  ~releaseOnExit() { img.Release(); }
};

// An output position (fx, fy) in pixels to the oriented picture, as the
// kernel maps it (in double here: the bound is widened by two rows anyway).
std::array<double, 2> toOriented(const RenderParams& P, double fx, double fy) {
  if (P[64] != 0) {
    const double u = fx * P[65];
    const double v = fy * P[66];
    const double d = (P[62] * v + P[61] * u) + P[63];
    return {((P[56] * v + P[55] * u) + P[57]) / d, ((P[59] * v + P[58] * u) + P[60]) / d};
  }
  const double px = (fx * P[48] + P[46]) - P[44];
  const double py = (fy * P[48] + P[47]) - P[45];
  return {P[44] + (px * P[42] - py * P[43]), (py * P[42] + px * P[43]) + P[45]};
}

}  // namespace

// Constructor and destructor are defined here because destroying the unique_ptr members needs the
// complete kernel types.
renderKernels::renderKernels() = default;
renderKernels::~renderKernels() = default;

RenderParams renderParams(const Pixel& px, int srcW, int srcH, const std::optional<keystone>& ks, double sharpen,
                          double cosT, double sinT, double cx, double cy, double ox, double oy, double scale) {
  // Zero-filled first, so the switch slots 19, 32, 64 and 70 read as off until the matching block,
  // or lensParams, sets them.
  RenderParams P{};
  for (size_t i = 0; i < 3; ++i) {
    P[i] = px.invBase[i];
    P[3 + i] = px.flare[i];
    P[6 + i] = px.lo[i];
    P[9 + i] = px.scale[i];
    P[13 + i] = px.gain[i];
    P[52 + i] = px.fadeA[i];
    P[67 + i] = px.shBlack[i];
  }
  P[12] = px.stops;
  P[16] = px.sat;
  P[17] = f32(px.W);
  P[18] = static_cast<float>(px.mode);
  if (px.useCalib && px.calib) {
    P[19] = 1;
    for (size_t r = 0; r < 3; ++r) {
      for (size_t c = 0; c < 3; ++c) P[20 + 3 * r + c] = f32(px.calib->C[r][c]);
      P[29 + r] = f32(px.calib->B[r]);
    }
  }
  if (px.useMat) {
    P[32] = 1;
    for (size_t i = 0; i < 9; ++i) P[33 + i] = px.mat[i];
  }
  P[42] = f32(cosT);
  P[43] = f32(sinT);
  P[44] = f32(cx);
  P[45] = f32(cy);
  P[46] = f32(ox);
  P[47] = f32(oy);
  // Stored inverted because positions are mapped from output to source: a scale of 0.5 becomes a
  // step of 2 source pixels per output pixel.
  P[48] = f32(1 / scale);
  P[49] = static_cast<float>(srcW);
  P[50] = static_cast<float>(srcH);
  // Zero or negative strength gives 0; a strength of 0.4 gives 0.6.
  P[51] = sharpen > 0 ? f32(1.5 * sharpen) : 0;
  if (ks) {
    for (size_t i = 0; i < 9; ++i) P[55 + i] = f32(ks->Map.M[i]);
    P[64] = 1;
    // Positions are brought to the 0 to 1 range of the keystone's own output size before its
    // matrix is applied.
    P[65] = f32(1.0 / ks->W);
    P[66] = f32(1.0 / ks->H);
  }
  return P;
}

// Fills slots 70 to 98 of an array renderParams has already built. A null map leaves them
// untouched, so slot 70 stays 0. outW and outH must be the final frame size, the one the lens map
// was made for.
void lensParams(RenderParams& P, const imgproc::LensMap* m, int outW, int outH) {
  if (m == nullptr) return;
  P[70] = 1;
  P[71] = static_cast<float>(outW);
  P[72] = static_cast<float>(outH);
  // A model outside the range from LensPoly3 to LensPTLens is passed on as 0.
  P[73] = m->Model >= imgproc::LensPoly3 && m->Model <= imgproc::LensPTLens ? static_cast<float>(m->Model) : 0;
  P[74] = f32(m->A);
  P[75] = f32(m->B);
  P[76] = f32(m->C);
  P[77] = f32(m->M);
  P[78] = f32(m->HW);
  P[79] = f32(m->HH);
  P[80] = f32(m->S);
  if (m->UseTCA) {
    P[81] = 1;
    for (size_t i = 0; i < 6; ++i) P[82 + i] = f32(m->TCA[i]);
  }
  if (m->UseVig) {
    P[88] = 1;
    for (size_t i = 0; i < 3; ++i) P[89 + i] = f32(m->Vig[i]);
  }
  P[92] = f32(m->VigRatio);
  P[93] = f32(m->VigExp);
  const imgproc::LensGate g = m->Gate();
  P[94] = f32(g.CU);
  P[95] = f32(g.CV);
  P[96] = f32(g.SU);
  P[97] = f32(g.SV);
  // A stored 0 is replaced by the neutral factor 1.
  P[98] = m->MS != 0 ? f32(m->MS) : 1;
}

// A failed program build or a missing "render" kernel throws to the caller; only "renderp" is
// optional, so users of the resident path must test it for null.
std::unique_ptr<renderKernels> buildRenderKernels(cl::Device& d) {
  auto k = std::make_unique<renderKernels>();
  k->program = d.Build(kRenderSource);
  k->render = std::make_unique<cl::Kernel>(k->program->Kernel("render"));
  try {
    k->renderp = std::make_unique<cl::Kernel>(k->program->Kernel("renderp"));
  } catch (const base::Error&) {
    // The streamed path does not need it; the resident path stays off.
  }
  return k;
}

// Turns a failed build into a null result, which the render functions take as "no GPU path" rather
// than as an error.
const renderKernels* renderProgram::get(cl::Device& d) {
  return once_.Get(d, [](cl::Device& dev) -> std::unique_ptr<renderKernels> {
    try {
      return buildRenderKernels(dev);
    } catch (const base::Error& e) {
      base::Logf("gpu render: not used (%v)", e);
      return nullptr;
    }
  });
}

const renderKernels* renderKernel(cl::Device& d) {
  static renderProgram program;
  return program.get(d);
}

// Works out the output size, crop origin, scale and turn for a picture of w by h, which must
// already be the oriented size. An outW below 1 means no scaling.
gpuFrame gpuFrameFor(int w, int h, int outW, const std::optional<keystone>& ks, const LensFn& lens, double angle,
                     const imgproc::Rect& crop) {
  gpuFrame f;
  const imgproc::Rect c = crop.Full() ? imgproc::Rect{0, 0, 1, 1} : crop;
  f.Theta = -angle * std::numbers::pi / 180;
  f.OX = c.X * w;
  f.OY = c.Y * h;
  // With w 6000, a crop width of 0.5 and outW 1500, the crop is 3000 pixels wide and the scale is
  // 0.5.
  f.Scale = outW >= 1 ? outW / (c.W * w) : 1;
  if (ks) {
    f.W = ks->W;
    f.H = ks->H;
  } else {
    std::tie(f.W, f.H) = rotCropSize(w, h, outW, c);
  }
  // The lens map is built for the output size, so W and H must be settled before this call.
  if (lens) f.Lens = lens(f.W, f.H);
  // Needs outW to be 0: an explicit width keeps the general path even when it equals the crop
  // width. The fractional origin is replaced too, since an origin such as 10.4 would put every
  // sample between pixels.
  if (!ks && !f.Lens && std::abs(angle) < 1e-4 && outW == 0) {
    // Whole pixels: an unturned, unscaled crop samples exact pixel centres.
    const imgproc::PixelCrop pc = imgproc::CopiedCrop(w, h, c);
    f.W = pc.W;
    f.H = pc.H;
    f.OX = pc.X;
    f.OY = pc.Y;
    f.Scale = 1;
    f.Theta = 0;
  }
  return f;
}

// Returns the source rows, as first and one past last, that output rows a to b may sample. It maps
// the outline of a slightly larger box and takes the lowest and highest source row reached; for
// rows 100 to 200 the box runs from 99.5 to 201.5.
std::pair<int, int> sourceRows(const RenderParams& P, const imgproc::LensMap* m, int outW, int outH, int a, int b,
                               int srcH) {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  bool finite = true;
  const auto take = [&](double fx, double fy) {
    const auto p = toOriented(P, fx, fy);
    if (!std::isfinite(p[1])) finite = false;
    lo = std::min(lo, p[1]);
    hi = std::max(hi, p[1]);
  };
  const double x0 = -0.5, x1 = outW + 1.5, y0 = a - 0.5, y1 = b + 1.5;
  if (m == nullptr) {
    take(x0, y0);
    take(x1, y0);
    take(x0, y1);
    take(x1, y1);
  } else {
    // A lens bends straight edges, so the corners alone do not bound the band: 65 points are taken
    // along each side. Every position a sample yields is counted, as they can fall on different
    // rows.
    const auto lensTake = [&](double fx, double fy) {
      const imgproc::LensSample s = m->Map(fx / outW, fy / outH);
      for (const imgproc::LensPoint& q : s.Pos) take(q.X * outW, q.Y * outH);
    };
    for (int i = 0; i <= 64; ++i) {
      const double t = i / 64.0;
      lensTake(x0 + (x1 - x0) * t, y0);
      lensTake(x0 + (x1 - x0) * t, y1);
      lensTake(x0, y0 + (y1 - y0) * t);
      lensTake(x1, y0 + (y1 - y0) * t);
    }
  }
  // Without a usable bound the whole picture is sent.
  if (!finite) return {0, srcH};
  // The margin covers rows around the mapped positions: bounds of 10.3 and 20.6 give first 8 and
  // last 24, that is rows 8 to 23, before clamping to the picture.
  const double first = std::max(std::floor(lo) - 2, 0.0);
  const double last = std::min(std::ceil(hi) + 3, static_cast<double>(srcH));
  if (!(first < last)) {
    // The band lies wholly above or below the picture: its samples clamp
    // to the nearest edge row.
    const int edge = first >= srcH ? srcH - 1 : 0;
    return {edge, edge + 1};
  }
  return {static_cast<int>(first), static_cast<int>(last)};
}

// Starts with the whole output as one band and halves its height until both the source rows and
// the output rows of a band fit in limit bytes. Source ranges are recomputed after each halving,
// because a turned picture needs more source rows than its band has output rows.
bandPlan planBands(const RenderParams& P, const imgproc::LensMap* m, int outW, int outH, int srcW, int srcH,
                   int64_t limit) {
  const int64_t rowBytes = static_cast<int64_t>(srcW) * 3 * 4;
  const int64_t outRowBytes = static_cast<int64_t>(outW) * 3 * 4;
  const auto plan = [&](int rows) {
    bandPlan b;
    b.Rows = rows;
    for (int a = 0; a < outH; a += rows) {
      b.Source.push_back(sourceRows(P, m, outW, outH, a, std::min(outH, a + rows), srcH));
    }
    return b;
  };
  // At least 1, so that the loop in plan advances even for an empty output.
  bandPlan b = plan(std::max(outH, 1));
  // The last halving can end below the minimum: 1000 rows go 500, 250, 125, 62, 31 and then 15. A
  // caller can thus get bands over the limit, and the allocation then decides.
  while (b.Rows > kMinBandRows) {
    int most = 1;
    for (const auto& [first, last] : b.Source) most = std::max(most, last - first);
    if (most * rowBytes <= limit && b.Rows * outRowBytes <= limit) break;
    b = plan(b.Rows / 2);
  }
  return b;
}

RGBPtr renderGPUOn(cl::Device& d, const renderKernels& k, const RGB& oriented, int outW,
                   const std::optional<keystone>& ks, const Pixel& px, const LensFn& lens, double angle,
                   const imgproc::Rect& crop, double sharpen) {
  const int W = oriented.W;
  const int H = oriented.H;
  // The band writes index straight into Pix, so its length must match the dimensions exactly.
  if (W < 1 || H < 1 || oriented.Pix.size() != 3 * static_cast<size_t>(W) * static_cast<size_t>(H)) {
    return nullptr;
  }
  if (!k.render) return nullptr;

  const gpuFrame f = gpuFrameFor(W, H, outW, ks, lens, angle, crop);
  RenderParams P = renderParams(px, W, H, ks, sharpen, std::cos(f.Theta), std::sin(f.Theta), W / 2.0, H / 2.0,
                                f.OX, f.OY, f.Scale);
  const imgproc::LensMap* m = f.Lens ? &*f.Lens : nullptr;
  lensParams(P, m, f.W, f.H);
  const int ow = f.W;
  const int oh = f.H;
  const size_t rowFloats = static_cast<size_t>(W) * 3;
  const size_t outRowFloats = static_cast<size_t>(ow) * 3;

  const int64_t limit = static_cast<int64_t>(std::min<uint64_t>(d.MaxAlloc(), kBandBytes));
  const bandPlan plan = planBands(P, m, ow, oh, W, H, limit);
  const int rows = plan.Rows;
  const std::vector<std::pair<int, int>>& src = plan.Source;
  // One source buffer serves all bands, so it is sized for the tallest range.
  int srcRows = 1;
  for (const auto& [first, last] : src) srcRows = std::max(srcRows, last - first);

  RGBPtr out = imgproc::NewRGBOverwritten(ow, oh);
  try {
    imgproc::DeviceLock lock(d);
    // One owner for every buffer of the render: released on every way out.
    struct buffers {
      std::unique_ptr<cl::Buffer> P, lut, src, dst;
    } b;
    b.P = d.NewBufferFrom(P);
    b.lut = d.NewBufferFrom(px.lut);
    b.src = d.NewBuffer(static_cast<int64_t>(srcRows) * static_cast<int64_t>(rowFloats));
    b.dst = d.NewBuffer(static_cast<int64_t>(rows) * static_cast<int64_t>(outRowFloats));
    for (size_t i = 0; i < src.size(); ++i) {
      const int y0 = static_cast<int>(i) * rows;
      const int n = std::min(rows, oh - y0);
      const auto [first, last] = src[i];
      // The band's rows go to the start of the buffer; the kernel is given first and the row count
      // to translate picture rows into buffer rows.
      b.src->Write(d, std::span<const float>(oriented.Pix.data() + static_cast<size_t>(first) * rowFloats,
                                             static_cast<size_t>(last - first) * rowFloats));
      k.render->Run(d, {ow, n},
                    {b.src, b.dst, b.P, b.lut, int32_t{first}, int32_t{last - first}, int32_t{ow}, int32_t{oh},
                     int32_t{y0}, int32_t{n}});
      b.dst->Read(d, std::span<float>(out->Pix.data() + static_cast<size_t>(y0) * outRowFloats,
                                      static_cast<size_t>(n) * outRowFloats));
    }
  } catch (const base::Error& e) {
    base::Logf("gpu render failed, using CPU: %v", e);
    return nullptr;
  }
  return out;
}

// Decides whether a picture may stay on the device. 6000 by 4000 needs 648,000,000 bytes, which
// with the live bytes must stay within 90% of mem, and free memory must be at least 1,184,870,912
// bytes. An unknown mem of 0 refuses; a freeMem of 0 skips the second test. Doubles let free
// memory below the reserve go negative instead of wrapping.
bool residentFitsOn(uint64_t mem, uint64_t freeMem, int64_t live, int w, int h) {
  if (mem == 0 || w < 1 || h < 1) return false;
  const double need = static_cast<double>(w) * static_cast<double>(h) * 27;
  if (static_cast<double>(live) + need > 0.9 * static_cast<double>(mem)) return false;
  if (freeMem == 0) return true;
  constexpr double kReserve = 536870912;  // 512 MiB of the device's free memory kept untouched
  return need <= static_cast<double>(freeMem) - kReserve;
}

bool residentFits(int w, int h) {
  cl::Device* d = imgproc::Device();
  if (d == nullptr) return false;
  return residentFitsOn(d->Mem(), d->FreeMem(), imgproc::LiveBytes(), w, h);
}

RGBPtr renderGPU(const RGB& oriented, int outW, const std::optional<keystone>& ks, const Pixel& px,
                 const LensFn& lens, double angle, const imgproc::Rect& crop, double sharpen) {
  cl::Device* d = imgproc::Device();
  if (d == nullptr) return nullptr;
  const renderKernels* k = renderKernel(*d);
  if (k == nullptr) return nullptr;
  return renderGPUOn(*d, *k, oriented, outW, ks, px, lens, angle, crop, sharpen);
}

}  // namespace pelorin::neg

namespace pelorin::neg {

int64_t GPUHeals() { return gpuHeals.load(); }

// Output rows per band: at width 6000 a row takes 72,000 bytes, so the full 1 GiB holds 14913
// rows. The result is at least 1, which keeps the band loop moving.
int residentBandRows(uint64_t maxAlloc, int outW, int outH) {
  const int64_t limit = static_cast<int64_t>(std::min<uint64_t>(maxAlloc, kBandBytes));
  const int64_t rowBytes = static_cast<int64_t>(std::max(outW, 1)) * 3 * 4;
  return static_cast<int>(std::clamp<int64_t>(limit / rowBytes, 1, std::max(outH, 1)));
}

RGBPtr renderGPUResidentOn(const renderKernels& k, imgproc::GPUImage& img, int turns, bool mirror, int outW,
                           const std::optional<keystone>& ks, const Pixel& px, const LensFn& lens, double angle,
                           const imgproc::Rect& crop, double sharpen) {
  if (!k.render || !k.renderp) return nullptr;
  if (img.W < 1 || img.H < 1 || img.P[0] == nullptr || img.P[1] == nullptr || img.P[2] == nullptr) return nullptr;
  // Brings negative turns into 0 to 3 as well: -1 becomes 3.
  turns = ((turns % 4) + 4) % 4;
  // The oriented picture the recipe's crop, keystone and lens refer to.
  const int W = turns % 2 == 1 ? img.H : img.W;
  const int H = turns % 2 == 1 ? img.W : img.H;
  const gpuFrame f = gpuFrameFor(W, H, outW, ks, lens, angle, crop);
  // Gets the stored, unturned size of the planes, while the centre uses the turned W and H; the
  // kernel receives turns and mirror to get from one to the other.
  RenderParams P = renderParams(px, img.W, img.H, ks, sharpen, std::cos(f.Theta), std::sin(f.Theta), W / 2.0,
                                H / 2.0, f.OX, f.OY, f.Scale);
  const imgproc::LensMap* m = f.Lens ? &*f.Lens : nullptr;
  lensParams(P, m, f.W, f.H);
  const int ow = f.W;
  const int oh = f.H;
  const size_t outRowFloats = static_cast<size_t>(ow) * 3;
  cl::Device& d = img.Device();
  const int rows = residentBandRows(d.MaxAlloc(), ow, oh);

  RGBPtr out = imgproc::NewRGBOverwritten(ow, oh);
  try {
    imgproc::DeviceLock lock(d);
    // One owner for the render's own buffers: released on every way out.
    struct buffers {
      std::unique_ptr<cl::Buffer> P, lut, dst;
    } b;
    b.P = d.NewBufferFrom(P);
    b.lut = d.NewBufferFrom(px.lut);
    b.dst = d.NewBuffer(static_cast<int64_t>(rows) * static_cast<int64_t>(outRowFloats));
    for (int y0 = 0; y0 < oh; y0 += rows) {
      const int n = std::min(rows, oh - y0);
      // The source planes are already whole on the device, so unlike the streamed route no source
      // range is worked out per band.
      k.renderp->Run(d, {ow, n},
                     {img.P[0], img.P[1], img.P[2], b.dst, b.P, b.lut, int32_t{turns}, int32_t{mirror ? 1 : 0},
                      int32_t{ow}, int32_t{oh}, int32_t{y0}, int32_t{n}});
      b.dst->Read(d, std::span<float>(out->Pix.data() + static_cast<size_t>(y0) * outRowFloats,
                                      static_cast<size_t>(n) * outRowFloats));
    }
  } catch (const base::Error&) {
    return nullptr;  // the resident path is silent: the caller goes on
  }
  return out;
}

RGBPtr renderGPUResident(imgproc::GPUImage& img, int turns, bool mirror, int outW, const std::optional<keystone>& ks,
                         const Pixel& px, const LensFn& lens, double angle, const imgproc::Rect& crop,
                         double sharpen) {
  const renderKernels* k = renderKernel(img.Device());
  if (k == nullptr) return nullptr;
  return renderGPUResidentOn(*k, img, turns, mirror, outW, ks, px, lens, angle, crop, sharpen);
}

RGBPtr renderResidentOn(const renderKernels& k, const gpuUploader& upload, const RGB& pic, const imgproc::Meta* meta,
                        int limit, bool heal, std::span<const uint8_t> mask, const Params& p) {
  if (!k.render || !k.renderp) return nullptr;
  const bool healing = healWanted(heal, p.Dust);
  // The grain the heal restores is measured before anything is healed.
  imgproc::GrainCurve curve;
  if (healing) curve = imgproc::GrainCurveOf(pic);
  const std::unique_ptr<imgproc::GPUImage> img = upload(pic);
  if (!img) return nullptr;
  // Declared after img, so it is destroyed first, while the image still exists. The device lock is
  // taken inside renderGPUResidentOn and is gone by then.
  const releaseOnExit release{*img};
  if (healing) {
    try {
      const size_t n = static_cast<size_t>(img->W) * static_cast<size_t>(img->H);
      // A mask is used only if it has one byte per pixel of the unturned picture; any other
      // length, including an empty mask, means the defects are detected here.
      cl::Buffer& m = mask.size() == n ? img->UploadMask(mask) : gpuDustMask(*img, p.Dust);
      img->Heal(m, curve);
    } catch (const base::Error&) {
      return nullptr;
    }
    // Counted as soon as the heal succeeds, even if the render after it fails.
    noteGPUHeal();
  }
  const int turns = ((p.Rotate90 % 4) + 4) % 4;
  const int W = turns % 2 == 1 ? img->H : img->W;
  const int H = turns % 2 == 1 ? img->W : img->H;
  // The inputs are worked out for the turned size, and a picture without metadata gets the
  // identity colour matrix.
  const renderInputs in = renderInputsFor(p, W, H, limit, meta != nullptr ? meta->CamToSRGB : kIdentity);
  return renderGPUResidentOn(k, *img, turns, p.FlipH, in.outW, in.ks, in.px, in.lens, p.Angle, in.crop, p.Sharpen);
}

RGBPtr renderResident(const RGBPtr& pic, const imgproc::Meta* meta, int limit, bool heal,
                      std::span<const uint8_t> mask, const Params& p) {
  if (!pic) return nullptr;
  cl::Device* d = imgproc::Device();
  if (d == nullptr) return nullptr;
  const renderKernels* k = renderKernel(*d);
  if (k == nullptr) return nullptr;
  return renderResidentOn(*k, imgproc::UploadGPU, *pic, meta, limit, heal, mask, p);
}

// Heals a copy of pic on the device and downloads it; pic itself stays unchanged, so the grain
// curve can be measured after the mask is made. The mask buffer belongs to img and must not be
// used after the release.
RGBPtr cleanDustGPUWith(const gpuUploader& upload, const RGB& pic, const imgproc::DustOptions& d) {
  const std::unique_ptr<imgproc::GPUImage> img = upload(pic);
  if (!img) return nullptr;
  const releaseOnExit release{*img};
  RGBPtr out;
  try {
    cl::Buffer& m = gpuDustMask(*img, d);
    const imgproc::GrainCurve curve = imgproc::GrainCurveOf(pic);
    img->Heal(m, curve);
    out = img->Download();
  } catch (const base::Error&) {
    return nullptr;
  }
  // Reached only once the healed picture is back in host memory.
  noteGPUHeal();
  return out;
}

RGBPtr cleanDustGPU(const RGB& pic, const imgproc::DustOptions& d) {
  return cleanDustGPUWith(imgproc::UploadGPU, pic, d);
}

// An absent result means the upload or the detection failed, which is distinct from a mask that
// marks nothing. The bytes are copied out before the release runs, as the return value is built
// ahead of the destructors.
std::optional<std::vector<uint8_t>> detectDustGPUWith(const gpuUploader& upload, const RGB& pic,
                                                      const imgproc::DustOptions& d) {
  const std::unique_ptr<imgproc::GPUImage> img = upload(pic);
  if (!img) return std::nullopt;
  const releaseOnExit release{*img};
  try {
    return img->MaskBytes(gpuDustMask(*img, d));
  } catch (const base::Error&) {
    return std::nullopt;
  }
}

}  // namespace pelorin::neg
