#include "imgproc/gpuimage.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "imgproc/compute.h"
#include "imgproc/dustgpu.h"
#include "imgproc/dustmask.h"
#include "imgproc/gpuplanes.h"
#include "imgproc/hairs.h"
#include "imgproc/irdust.h"
#include "imgproc/verify.h"

namespace pelorin::imgproc {

const base::Error ErrGPUImageUnavailable = base::Error::Sentinel("gpu image: unavailable");

namespace {

constexpr std::string_view kImageSource =
#include "image.cl.inc"
    ;

BuildOnce<detail::ImageKernels>& processSet() {
  static BuildOnce<detail::ImageKernels> set;
  return set;
}

// Whether d can hold rgb's planes: W, H >= 1, 3*W*H samples, one plane of
// 4*W*H bytes within the largest buffer, and W*H below 2^31 (the kernels
// index planes with 32-bit integers). Tested before the band size divides
// by the width.
bool fits(const RGB& rgb, const cl::Device& d) {
  if (rgb.W <= 0 || rgb.H <= 0) return false;
  const int64_t n = int64_t(rgb.W) * rgb.H;
  return rgb.Pix.size() == size_t(3 * n) && uint64_t(4 * n) <= d.MaxAlloc() &&
         n <= std::numeric_limits<int32_t>::max();
}

// Words of a byte mask of n bytes.
int64_t maskWords(int64_t n) { return (n + 3) / 4; }

// Bytes packed four to a float word, the padding zero.
std::vector<float> packMask(std::span<const uint8_t> bytes) {
  std::vector<float> words(size_t(maskWords(int64_t(bytes.size()))), 0.0f);
  std::memcpy(words.data(), bytes.data(), bytes.size());
  return words;
}

// A logit with no evidence behind it.
constexpr float kNoEvidence = -1e30f;

// The long edge above which the network also runs at full size.
constexpr int kFullSizeAbove = 5000;

// The heal's context: the mask grown by 2 pixels each way, as Inpaint does.
constexpr int kHealContext = 2;
// The grain buffer: Lo, Step, then per band shared, red, green, blue.
constexpr int64_t kGrainFloats = 2 + 4 * GrainCurve::kBands;

}  // namespace

namespace detail {

const std::vector<std::string>& imageKernelNames() {
  static const std::vector<std::string> names = {
      "deinterleave", "shrink",     "extract", "tilesum", "submean", "coremax", "fill", "upmax", "threshold",
      "threshold2",   "spot",       "dilrow",  "dilcol",  "pull0",   "pull",    "push", "push0"};
  return names;
}

std::unique_ptr<ImageKernels> buildImageKernels(cl::Device& d) {
  std::unique_ptr<cl::Program> prog;
  try {
    prog = d.Build(kImageSource);
  } catch (const base::Error& e) {
    base::Logf("gpu image: not used (%v)", e);
    return nullptr;
  }
  auto set = std::make_unique<ImageKernels>();
  for (const std::string& name : imageKernelNames()) {
    try {
      set->emplace(name, prog->Kernel(name));
    } catch (const base::Error& e) {
      base::Logf("gpu image: kernel %s: %v", name, e);
      return nullptr;
    }
  }
  return set;
}

std::vector<MaskScale> maskScales(int W, int H) {
  std::vector<MaskScale> out;
  for (const int s : dustScales(std::max(W, H))) {
    if (s > kFullSizeAbove) {
      out.push_back({W, H, true});
      continue;
    }
    const auto [w, h] = FitLongEdgeSize(W, H, s);
    out.push_back({w, h, false});
  }
  return out;
}

DustThresholds maskThresholds(double sensitivity) {
  DustOptions o;
  o.Sensitivity = sensitivity;
  return dustThresholds(o.EffectiveSensitivity());
}

TextureLevel textureLevel(size_t n) {
  const size_t j = std::min<size_t>(n - 1, 2);
  return {j, 1 << (j + 1)};
}

}  // namespace detail

bool gpuImgKernels(cl::Device& d) { return processSet().Get(d, detail::buildImageKernels) != nullptr; }

std::unique_ptr<GPUImage> UploadGPU(const RGB& rgb) {
  cl::Device* d = Device();
  // The size checks come first: a picture the device cannot hold does not
  // build the kernels.
  if (d == nullptr || !fits(rgb, *d)) return nullptr;
  const detail::ImageKernels* k = processSet().Get(*d, detail::buildImageKernels);
  if (k == nullptr) return nullptr;
  return GPUImage::upload(rgb, *d, *k);
}

GPUImage::GPUImage(const RGB& src, cl::Device& d, const detail::ImageKernels& k)
    : W(src.W), H(src.H), src_(&src), d_(&d), k_(&k) {}

GPUImage::~GPUImage() {
  // Buffers may be released on any thread: no lock here, so that a picture
  // dropped by a thread holding the device lock does not take it twice.
  for (auto& b : bufs_) b->Release();
}

std::unique_ptr<GPUImage> GPUImage::upload(const RGB& rgb, cl::Device& d, const detail::ImageKernels& k) {
  if (!fits(rgb, d)) return nullptr;
  std::unique_ptr<GPUImage> img(new GPUImage(rgb, d, k));
  const int64_t n = int64_t(rgb.W) * rgb.H;
  DeviceLock lock(d);
  for (auto& p : img->P) {
    p = img->alloc(n);
    if (p == nullptr) {
      img->releaseAll();
      return nullptr;
    }
  }
  const int64_t rows = uploadBandRows(rgb.W);
  cl::Buffer* staging = img->alloc(stagingFloats(rgb.W, rgb.H));
  if (staging == nullptr) {
    img->releaseAll();
    return nullptr;
  }
  try {
    uploadPlanes(d, img->kernel("deinterleave"), rgb, rows, *staging, *img->P[0], *img->P[1], *img->P[2]);
  } catch (const base::Error&) {
    img->releaseAll();
    return nullptr;
  }
  img->free(staging);
  return img;
}

RGBPtr GPUImage::Download() {
  RGBPtr out = NewRGB(W, H);
  std::vector<float> host(size_t(W) * size_t(H));
  DeviceLock lock(*d_);
  for (int c = 0; c < 3; ++c) {
    if (P[size_t(c)] == nullptr) throw ErrGPUImageUnavailable;  // released
    P[size_t(c)]->Read(*d_, host);
    ParallelRows(H, [&](int y0, int y1) {
      for (size_t i = size_t(y0) * size_t(W); i < size_t(y1) * size_t(W); ++i) out->Pix[3 * i + size_t(c)] = host[i];
    });
  }
  return out;
}

std::vector<uint8_t> GPUImage::MaskBytes(const cl::Buffer& mask) {
  DeviceLock lock(*d_);
  return readMask(mask);
}

std::vector<uint8_t> GPUImage::readMask(const cl::Buffer& mask) const {
  const int64_t n = int64_t(W) * H;
  std::vector<float> words(size_t(maskWords(n)));
  mask.Read(*d_, words);
  std::vector<uint8_t> out(static_cast<size_t>(n));
  std::memcpy(out.data(), words.data(), out.size());
  return out;
}

void GPUImage::writeMask(cl::Buffer& mask, std::span<const uint8_t> bytes) { mask.Write(*d_, packMask(bytes)); }

cl::Buffer& GPUImage::UploadMask(std::span<const uint8_t> bytes) {
  const int64_t n = int64_t(W) * H;
  if (int64_t(bytes.size()) != n) throw base::Error("gpu image: mask size mismatch");
  const std::vector<float> words = packMask(bytes);
  DeviceLock lock(*d_);
  cl::Buffer* b = alloc(int64_t(words.size()));
  if (b == nullptr) throw ErrGPUImageUnavailable;
  try {
    b->Write(*d_, words);
  } catch (const base::Error&) {
    free(b);
    throw;
  }
  return *b;
}

void GPUImage::Release() {
  DeviceLock lock(*d_);
  releaseAll();
}

cl::Buffer* GPUImage::alloc(int64_t n) {
  try {
    bufs_.push_back(d_->NewBuffer(n));
  } catch (const base::Error&) {
    return nullptr;
  }
  return bufs_.back().get();
}

void GPUImage::free(cl::Buffer* b) {
  const auto it = std::find_if(bufs_.begin(), bufs_.end(), [b](const auto& p) { return p.get() == b; });
  if (it == bufs_.end()) {
    b->Release();
    return;
  }
  const std::unique_ptr<cl::Buffer> owned = std::move(*it);
  bufs_.erase(it);
  owned->Release();
}

void GPUImage::releaseAll() {
  for (auto& b : bufs_) b->Release();
  bufs_.clear();
  P = {};
}

const cl::Kernel& GPUImage::kernel(const std::string& name) const { return k_->at(name); }

// The temporaries of one step: buffers allocated through the picture (so in
// its list) and freed together when the step ends, on every way out, with
// the device lock held (taken here when the thread does not hold it). A
// buffer the step hands to its caller is kept out with Keep.
class GPUImage::Scratch {
 public:
  explicit Scratch(GPUImage& img) : img_(img) {}
  ~Scratch() {
    if (list_.empty()) return;
    if (holdsDeviceLock()) {
      freeAll();
      return;
    }
    DeviceLock lock(*img_.d_);
    freeAll();
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  // With the device lock held: a buffer of n floats, or
  // ErrGPUImageUnavailable.
  cl::Buffer& Alloc(int64_t n) {
    cl::Buffer* b = img_.alloc(n);
    if (b == nullptr) throw ErrGPUImageUnavailable;
    list_.push_back(b);
    return *b;
  }
  // With the device lock held: frees b now.
  void Free(cl::Buffer& b) {
    Keep(b);
    img_.free(&b);
  }
  // b stays with the picture when the step ends.
  void Keep(cl::Buffer& b) { std::erase(list_, &b); }

 private:
  void freeAll() {
    for (cl::Buffer* b : list_) img_.free(b);
    list_.clear();
  }
  GPUImage& img_;
  std::vector<cl::Buffer*> list_;
};

cl::Buffer& GPUImage::DustMask(bool autoDetect, std::span<const Spot> spots, const std::string& engine,
                               const std::string& hair, double sensitivity, double maxSize) {
  return dustMaskWith(autoDetect, spots, engine, hair, sensitivity, maxSize,
                      [](std::string_view name) { return DustModel(name); });
}

cl::Buffer& GPUImage::dustMaskWith(bool autoDetect, std::span<const Spot> spots, const std::string& engine,
                                   const std::string& hair, double sensitivity, double maxSize,
                                   const DustLoader& load) {
  DustOptions opts;
  opts.Auto = autoDetect;
  opts.Sensitivity = sensitivity;
  opts.MaxSize = maxSize;
  opts.Spots.assign(spots.begin(), spots.end());
  opts.Engine = engine;
  opts.Hair = hair;
  if (P[0] == nullptr) throw ErrGPUImageUnavailable;  // released
  const RGB& src = *src_;
  const int64_t n = int64_t(W) * H;
  const int longEdge = std::max(W, H);
  // The processor stages read the source's samples.
  const bool whole = src.Pix.size() == size_t(3 * n);

  // Infrared: any engine other than "classic" and "ai" acts as the
  // automatic choice, which tries the infrared plane first.
  if (autoDetect && !src.IR.empty() && engine != "classic" && engine != "ai" && irCrosstalk(src).usable) {
    DefectMask m = imgproc::DustMask(src, opts);
    for (uint8_t& b : m) b = b != 0 ? 1 : 0;
    return UploadMask(m);
  }

  Model* net = load(opts.dustNet());
  if (net == nullptr) throw ErrGPUImageUnavailable;
  Model& model = *net;
  Scratch scratch(*this);

  cl::Buffer* L = nullptr;
  {
    DeviceLock lock(*d_);
    L = &scratch.Alloc(n);
    kernel("fill").Run(*d_, {n}, {*L, kNoEvidence, n});
  }

  if (autoDetect) {
    for (const auto& [w, h, full] : detail::maskScales(W, H)) {
      if (full) {
        logits(model, W, H, *L, *P[0], *P[1], *P[2]);
        continue;
      }
      const int64_t m = int64_t(w) * h;
      std::array<cl::Buffer*, 3> q{};
      cl::Buffer* S = nullptr;
      {
        DeviceLock lock(*d_);
        try {
          for (size_t c = 0; c < 3; ++c) {
            q[c] = &scratch.Alloc(m);
            kernel("shrink").Run(*d_, {w, h}, {*P[c], *q[c], W, H, w, h});
          }
          S = &scratch.Alloc(m);
          kernel("fill").Run(*d_, {m}, {*S, kNoEvidence, m});
        } catch (const base::Error&) {
          throw ErrGPUImageUnavailable;
        }
      }
      logits(model, w, h, *S, *q[0], *q[1], *q[2]);
      DeviceLock lock(*d_);
      kernel("upmax").Run(*d_, {W, H}, {*S, *L, w, h, W, H});
      for (cl::Buffer* b : q) scratch.Free(*b);
      scratch.Free(*S);
    }
  }

  // From here on the processor stages work on the mask between device
  // steps, so the lock is held throughout.
  const detail::DustThresholds t = detail::maskThresholds(sensitivity);
  DeviceLock lock(*d_);
  cl::Buffer& K = scratch.Alloc(maskWords(n));
  cl::Buffer& T = scratch.Alloc(maskWords(n));
  if (autoDetect) {
    kernel("threshold2").Run(*d_, {n}, {*L, K, t.high, t.low, n});
    std::vector<uint8_t> seeds = readMask(K);
    hysteresis(seeds, W, H);
    if (whole) verifyDustGrown(src, seeds, false);
    writeMask(K, seeds);
  } else {
    kernel("threshold").Run(*d_, {n}, {*L, K, 1e30f, n});
  }
  scratch.Free(*L);

  if (autoDetect) {
    const int64_t r = detail::dustDilation(longEdge);
    kernel("dilrow").Run(*d_, {int64_t(H)}, {K, T, W, H, r});
    kernel("dilcol").Run(*d_, {int64_t(W)}, {T, K, W, H, r});
  }
  scratch.Free(T);

  if (autoDetect && whole) {
    DefectMask grown = readMask(K);
    const DefectMask before = grown;
    bool changed = ExtendHairs(src, grown) >= 1;
    DefectMask added(grown.size(), 0);
    for (size_t i = 0; i < grown.size(); ++i) added[i] = grown[i] != 0 && before[i] == 0 ? 1 : 0;
    if (opts.faintPass() && addFaintHairs(src, grown) >= 1) changed = true;
    if (verifyDustGrown(src, grown, true, std::span<const uint8_t>(added)) >= 1) changed = true;
    if (changed) {
      for (uint8_t& b : grown) b = b != 0 ? 1 : 0;
      writeMask(K, grown);
    }
  }

  // The spots, undilated, with the candidate boxes paintSpots uses.
  for (const Spot& sp : spots) {
    const std::optional<SpotBox> b = spotBox(W, H, sp);
    if (!b || b->x0 > b->x1 || b->y0 > b->y1) continue;
    const int64_t bw = b->x1 - b->x0 + 1, bh = b->y1 - b->y0 + 1;
    kernel("spot").Run(*d_, {bw, bh},
                       {K, float(b->cx), float(b->cy), float(b->rho), b->x0, b->y0, bw, bh, W});
  }
  scratch.Keep(K);
  return K;
}

void GPUImage::logits(Model& model, int w, int h, cl::Buffer& out, cl::Buffer& p0, cl::Buffer& p1, cl::Buffer& p2) {
  Scratch scratch(*this);
  cl::Buffer* part = nullptr;
  {
    DeviceLock lock(*d_);
    part = &scratch.Alloc(detail::kTileSumFloats);
  }
  for (int ty = 0; ty < h; ty += kDustCore) {
    for (int tx = 0; tx < w; tx += kDustCore) {
      const int cw = std::min(kDustCore, w - tx), ch = std::min(kDustCore, h - ty);
      const DeviceFill prepare = [&](cl::Device& dev, cl::Buffer& input) {
        detail::fillNetTile(dev, kernel("extract"), kernel("tilesum"), kernel("submean"), p0, p1, p2, input, *part, tx,
                            ty, w, h);
      };
      const DeviceConsume consume = [&](cl::Device& dev, cl::Buffer& output) {
        kernel("coremax").Run(dev, {cw, ch}, {output, out, tx, ty, kDustMargin, kDustTile, cw, ch, w});
      };
      if (!model.InferOnDevice(kDustTile, kDustTile, prepare, consume)) throw ErrGPUImageUnavailable;
    }
  }
}

void GPUImage::Heal(const cl::Buffer& mask, const GrainCurve& curve) {
  if (P[0] == nullptr) throw ErrGPUImageUnavailable;  // released
  const int64_t n = int64_t(W) * H;
  // A mask made for another picture would be read past its end.
  if (mask.Len() != maskWords(n)) throw base::Error("gpu image: mask size mismatch");
  DeviceLock lock(*d_);
  Scratch scratch(*this);  // freed before the lock is released

  // The context: pixels within 2 of the mask neither feed the fill nor
  // serve as donors.
  cl::Buffer& C = scratch.Alloc(maskWords(n));
  cl::Buffer& U = scratch.Alloc(maskWords(n));
  kernel("dilrow").Run(*d_, {int64_t(H)}, {mask, U, W, H, int64_t(kHealContext)});
  kernel("dilcol").Run(*d_, {int64_t(W)}, {U, C, W, H, int64_t(kHealContext)});

  // Pull: each level half the previous one, rounding up, down to 1 x 1.
  struct Level {
    int w, h;
    cl::Buffer* v;
    cl::Buffer* wt;
  };
  std::vector<Level> levels;
  for (int w = W, h = H; w > 1 || h > 1;) {
    const int w2 = (w + 1) / 2, h2 = (h + 1) / 2;
    const int64_t m = int64_t(w2) * h2;
    Level l{w2, h2, &scratch.Alloc(3 * m), nullptr};
    l.wt = &scratch.Alloc(m);
    if (levels.empty()) {
      kernel("pull0").Run(*d_, {w2, h2}, {*P[0], *P[1], *P[2], C, *l.v, *l.wt, W, H, w2, h2});
    } else {
      const Level& f = levels.back();
      kernel("pull").Run(*d_, {w2, h2}, {*f.v, *f.wt, *l.v, *l.wt, w, h, w2, h2});
    }
    levels.push_back(l);
    w = w2;
    h = h2;
  }
  // A 1 x 1 picture has no level to fill from.
  if (levels.empty()) return;
  // Without a clean pixel anywhere the coarsest level (1 x 1) has no weight
  // and there is nothing to fill from: the planes stay as they are.
  float top = 0;
  levels.back().wt->Read(*d_, std::span<float>(&top, 1));
  if (!(top > 0)) return;

  // Push: each level filled from the next coarser one.
  for (size_t i = levels.size() - 1; i-- > 0;) {
    const Level& l = levels[i];
    const Level& c = levels[i + 1];
    kernel("push").Run(*d_, {l.w, l.h}, {*l.v, *l.wt, *c.v, l.w, l.h, c.w, c.h});
  }

  std::vector<float> g;
  g.reserve(size_t(kGrainFloats));
  g.push_back(curve.Lo);
  g.push_back(curve.Step);
  for (const auto& band : curve.Sig) g.insert(g.end(), band.begin(), band.end());
  cl::Buffer& G = scratch.Alloc(kGrainFloats);
  G.Write(*d_, g);

  // The texture level: the second or third (or the only) one, k times
  // smaller than the picture.
  const auto [j, k] = detail::textureLevel(levels.size());
  const Level& l0 = levels[0];
  const Level& lj = levels[j];
  kernel("push0").Run(*d_, {W, H},
                      {*P[0], *P[1], *P[2], mask, *l0.v, W, H, l0.w, l0.h, G, C, *lj.v, lj.w, lj.h, k});
}

}  // namespace pelorin::imgproc
