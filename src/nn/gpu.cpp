/*
 * Runs a model's layers as OpenCL kernels on one shared device, and returns false when the caller
 * has to use the processors. newGPU builds the kernels, and sharedState hands out either that
 * result or the one a ScopedGPU has put in place. inferGPUWith takes both locks, uploads the
 * weights on first use, then walks the ops list or the U-Net, each step reading the previous
 * buffer and writing the next one from bufferList. For a given input size the walk asks for the
 * same sizes in the same order, which is what lets buffers be reused by position.
 */
#include "nn/gpu.h"

#include <mutex>

#include "base/format.h"
#include "base/log.h"

namespace pelorin::nn {

namespace {

constexpr std::string_view kNetSource =
#include "nn.cl.inc"
    ;
constexpr std::string_view kConv3tSource =
#include "conv3t.cl.inc"
    ;

// The variants built by Device(), in order.
const std::vector<variant>& kVariants() {
  static const std::vector<variant> v = {{8, 1}, {16, 2}};
  return v;
}

std::mutex overrideMu;
// Kept apart from the pointer because an override with nullptr has a meaning of its own: the
// process then behaves as if it had no GPU.
bool overridden = false;
gpuState* overrideState = nullptr;

gpuState* sharedState() {
  {
    std::lock_guard lock(overrideMu);
    if (overridden) return overrideState;
  }
  // The language runs this initializer once even when several threads arrive together. A nullptr
  // result is kept too, so a failed set-up is neither repeated nor logged again.
  static gpuState* st = newGPU(cl::Shared(), kVariants()).release();  // kept for the process
  return st;
}

int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

// The buffers of one inference, taken in evaluation order.
class bufferList {
 public:
  bufferList(cl::Device& d, gpuModel& g) : d_(d), g_(g) {}
  // n counts only when the list grows; a kept buffer is returned by position with no size check.
  // The list must therefore be emptied on a size change. Returned references survive growth
  // because the vector holds pointers, not the buffers themselves.
  cl::Buffer& next(int64_t n) {
    if (i_ < g_.bufs.size()) return *g_.bufs[i_++];
    g_.bufs.push_back(d_.NewBuffer(n));
    ++i_;
    return *g_.bufs.back();
  }

 private:
  cl::Device& d_;
  gpuModel& g_;
  size_t i_ = 0;
};

// Waits for the device's queued work before buffers are released: a
// dispatch still queued may write into a buffer's memory, which must not be
// freed under it. Its error is not this step's concern.
void drain(cl::Device& d) {
  try {
    d.Finish();
  } catch (const base::Error&) {
  }
}

// Sizes w*c*h in int64.
int64_t sz(int64_t w, int64_t c, int64_t h) { return w * c * h; }

}  // namespace

std::unique_ptr<gpuState> newGPU(cl::Device* d, const std::vector<variant>& variants) {
  if (d == nullptr) return nullptr;  // cl::Shared has logged why
  auto st = std::make_unique<gpuState>();
  st->dev = d;
  try {
    auto prog = d->Build(kNetSource);
    st->conv3.emplace(prog->Kernel("conv3"));
    for (const variant& v : variants) {
      try {
        std::string src = base::Sprintf("#define OCB %d\n#define PX %d\n", v.OCB, v.PX);
        src += kConv3tSource;
        auto tp = d->Build(src);
        st->conv3t.emplace(v, tp->Kernel("conv3t"));
      } catch (const base::Error&) {
        // A variant that does not build is simply not used.
      }
    }
    st->pool2.emplace(prog->Kernel("pool2"));
    st->upcat.emplace(prog->Kernel("upcat"));
  } catch (const base::Error& e) {
    // The shared device stays open for the compute layer's other users;
    // only the networks go without it.
    base::Logf("gpu: not used (%v)", e);
    return nullptr;
  }
  base::Logf("gpu: %s (%d MB) via %s", d->Name(), d->Mem() >> 20, "OpenCL");
  return st;
}

ScopedGPU::ScopedGPU(gpuState* st) {
  std::lock_guard lock(overrideMu);
  previous_ = overrideState;
  hadPrevious_ = overridden;
  overrideState = st;
  overridden = true;
}

ScopedGPU::~ScopedGPU() {
  std::lock_guard lock(overrideMu);
  overrideState = previous_;
  overridden = hadPrevious_;
}

cl::Device* Device() {
  gpuState* st = sharedState();
  return st != nullptr ? st->dev : nullptr;
}

std::string GPUName() {
  cl::Device* d = Device();
  return d != nullptr ? d->Name() : std::string();
}

// Since w and h stay, a later run at the same size skips the resize step and simply fills the
// empty list again from position 0.
void gpuModel::free() {
  for (auto& b : bufs) b->Release();
  bufs.clear();
}

Model::Model() = default;
Model::~Model() = default;

void runConv(const gpuState& st, cl::Buffer& in, cl::Buffer& out, cl::Buffer& wt, const conv& c, int W, int H,
             int relu) {
  const std::initializer_list<cl::KernelArg> args = {in,     out,          wt,           c.woff, c.boff,
                                                     int32_t{c.ci}, int32_t{c.co}, int32_t{W}, int32_t{H},
                                                     int32_t{relu}};
  auto t = st.conv3t.find(st.use);
  if (t != st.conv3t.end()) {
    const int64_t px = st.use.PX, ocb = st.use.OCB;
    // The first two ranges are rounded up to whole groups of 16. With W 40, H 24 and co 11, {8, 1}
    // gives 48, 32, 2 and {16, 2} gives 32, 32, 1.
    t->second.RunLocal(*st.dev, {ceilDiv(W, 16 * px) * 16, ceilDiv(H, 16) * 16, ceilDiv(c.co, ocb)},
                       std::vector<int64_t>{16, 16, 1}, args);
    return;
  }
  st.conv3->Run(*st.dev, {W, H, c.co}, args);
}

std::vector<float> Model::inferSeqGPU(cl::Device& d, gpuModel& gm, std::span<const float> input, int w, int h) {
  const gpuState& st = *sharedState();
  if (w != gm.w || h != gm.h) {
    if (!gm.bufs.empty()) drain(d);
    gm.free();
    gm.w = w;
    gm.h = h;
  }
  bufferList bl(d, gm);
  cl::Buffer* cur = &bl.next(sz(w, Cin, h));
  cur->Write(d, input);
  int c = Cin;
  for (const seqOp& op : ops) {
    if (op.pool) {
      cl::Buffer& nb = bl.next(sz(w / 2, c, h / 2));
      st.pool2->Run(d, {w / 2, h / 2, c}, {*cur, nb, int32_t{c}, int32_t{w}, int32_t{h}});
      cur = &nb;
      w /= 2;
      h /= 2;
    } else {
      const conv& cv = convs[static_cast<size_t>(op.conv)];
      cl::Buffer& nb = bl.next(sz(w, cv.co, h));
      runConv(st, *cur, nb, *gm.wt, cv, w, h, op.relu ? 1 : 0);
      cur = &nb;
      c = cv.co;
    }
  }
  // w, h and c now describe the last layer's output, since each pool halved w and h and each
  // convolution replaced c.
  std::vector<float> out(static_cast<size_t>(sz(w, c, h)));
  cur->Read(d, out);
  return out;
}

bool Model::inferGPUWith(std::span<const float> input, int w, int h, const FillFn* fill, const SinkFn* sink,
                         std::vector<float>* out) {
  gpuState* st = sharedState();
  if (st == nullptr) return false;
  cl::Device& d = *st->dev;
  std::lock_guard mlock(gmu);
  if (bad) return false;
  // The device lock, released before gmu.
  struct deviceLock {
    cl::Device& d;
    explicit deviceLock(cl::Device& dev) : d(dev) { d.Lock(); }
    ~deviceLock() { d.Unlock(); }
  } dlock(d);
  try {
    if (!g) {
      auto gm = std::make_unique<gpuModel>();
      // g is set only after the upload succeeds, so a budget refusal here leaves it null and the
      // next call uploads again.
      gm->wt = d.NewBufferFrom(packed);
      g = std::move(gm);
    }
    if (Arch == "seq") {
      *out = inferSeqGPU(d, *g, input, w, h);
      return true;
    }
    if (w != g->w || h != g->h) {
      if (!g->bufs.empty()) drain(d);
      g->free();
      g->w = w;
      g->h = h;
    }
    bufferList bl(d, *g);
    cl::Buffer* cur = &bl.next(sz(w, Cin, h));
    if (fill != nullptr) {
      (*fill)(d, *cur);
    } else {
      cur->Write(d, input);
    }
    const size_t n = Ch.size();
    // Runs through convs across the whole walk: two per encoder level, two per decoder level, then
    // the output one. With three levels that is 0 to 5, 6 to 9, and 10.
    size_t k = 0;
    struct skipRef {
      cl::Buffer* b;
      int w, h;
    };
    std::vector<skipRef> skips;
    int cw = w, ch = h;
    for (size_t j = 0; j < n; ++j) {
      if (j > 0) {
        const int c = Ch[j - 1];
        cl::Buffer& nb = bl.next(sz(cw / 2, c, ch / 2));
        st->pool2->Run(d, {cw / 2, ch / 2, c}, {*cur, nb, int32_t{c}, int32_t{cw}, int32_t{ch}});
        cur = &nb;
        cw /= 2;
        ch /= 2;
      }
      for (int t = 0; t < 2; ++t, ++k) {
        cl::Buffer& nb = bl.next(sz(cw, convs[k].co, ch));
        runConv(*st, *cur, nb, *g->wt, convs[k], cw, ch, 1);
        cur = &nb;
      }
      // The deepest level goes straight into the decoder, so n levels leave n - 1 skips.
      if (j + 1 < n) skips.push_back({cur, cw, ch});
    }
    // Goes from the second deepest level up to 0; with n = 3, i is 1 and then 0. With a single
    // level the body does not run.
    for (size_t i = n - 1; i-- > 0;) {
      const skipRef& s = skips[i];
      const int ca = Ch[i + 1], cb = Ch[i];
      cl::Buffer& nb = bl.next(sz(s.w, ca + cb, s.h));
      // The output takes the skip's recorded size and the channels of both inputs: a 16x8 skip
      // with ca 6 and cb 4 gives a range of 16, 8, 10.
      st->upcat->Run(d, {s.w, s.h, ca + cb}, {*cur, *s.b, nb, int32_t{ca}, int32_t{cb}, int32_t{s.w}, int32_t{s.h}});
      cur = &nb;
      cw = s.w;
      ch = s.h;
      for (int t = 0; t < 2; ++t, ++k) {
        cl::Buffer& cb2 = bl.next(sz(cw, convs[k].co, ch));
        runConv(*st, *cur, cb2, *g->wt, convs[k], cw, ch, 1);
        cur = &cb2;
      }
    }
    cl::Buffer& ob = bl.next(sz(w, convs[k].co, h));
    runConv(*st, *cur, ob, *g->wt, convs[k], w, h, 0);
    if (sink != nullptr) {
      (*sink)(d, ob);
      return true;
    }
    out->assign(static_cast<size_t>(sz(w, Cout, h)), 0.0f);
    ob.Read(d, *out);
    return true;
  } catch (const base::Error& e) {
    // Must come before both branches below, as each releases buffers that queued kernels may still
    // use.
    drain(d);
    if (base::Is(e, cl::ErrBudget)) {
      if (g) g->free();
      return false;
    }
    base::Logf("gpu: %s inference failed, using CPU: %v", Name, e);
    bad = true;
    if (g) {
      g->free();
      g->wt->Release();
      g.reset();
    }
    return false;
  }
}

bool Model::InferOnDevice(int w, int h, const FillFn& fill, const SinkFn& sink) {
  // The seq walk takes its input from a span and returns a vector, so it has no place to call fill
  // or sink.
  if (Arch == "seq" || !fill || !sink) return false;
  std::vector<float> unused;
  return inferGPUWith({}, w, h, &fill, &sink, &unused);
}

}  // namespace pelorin::nn
