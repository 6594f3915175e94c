// CPU inference on oneDNN primitives.
//
// For each input shape and thread count a model gets a plan: the list of
// primitives of its forward pass (convolutions with the rectifier fused,
// max poolings, nearest enlargement, channel concatenation, and the reorders
// between the layouts they choose), and the arena layout of its activations.
// The activations stay in oneDNN's blocked layouts (channels in groups of 8
// or 16 per pixel) from the first layer to the last; only the input and the
// output are planar. Each convolution's weights are reordered into the
// layout its primitive wants once per model and kept.
//
// Threads: Debian's oneDNN runs its loops on OpenMP (libgomp). The team
// size is set per calling thread (omp_set_num_threads) around each step of
// a plan: ProcessorCount() for large steps, fewer for steps too small to
// pay for waking them (deep layers of small inputs, small reorders). oneDNN
// fixes a primitive's split of work at creation, hence ProcessorCount() in
// the plan's key.
#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/cpu.h"
#include "nn/cpu.h"
#include "nn/nn.h"

// libgomp, the OpenMP runtime oneDNN was built with (declared here rather
// than through <omp.h>, which under clang would name another runtime).
extern "C" {
void omp_set_num_threads(int n);
int omp_get_max_threads();
}

namespace pelorin::nn {

namespace {

using dnnl::memory;
using tag = memory::format_tag;
constexpr auto f32 = memory::data_type::f32;

// Plans kept per model (shapes in use at once: tiles, proxies, previews).
constexpr size_t kMaxPlans = 8;
// Arenas up to this size are kept for the next call, so tiles and proxies
// do not pay their page faults again (a 320x320 dust pass takes 74 MB);
// larger ones are returned to the system.
constexpr size_t kKeepArenaBytes = size_t(256) << 20;
// At most this many idle arenas per plan (concurrent callers).
constexpr size_t kMaxIdle = 2;
// Work per thread of a step: multiply-adds x 2 of a convolution, values
// written by the other steps.
constexpr double kFlopsPerThread = 8e6;
constexpr double kValuesPerThread = 256e3;

// Never destroyed: the models of the built-in loaders hold primitives and
// memories of this engine until the process ends.
dnnl::engine& cpuEngine() {
  static auto* e = new dnnl::engine(dnnl::engine::kind::cpu, 0);
  return *e;
}

// Restores the calling thread's OpenMP team size on destruction.
class ompThreads {
 public:
  ompThreads() : previous_(omp_get_max_threads()) {}
  ~ompThreads() { omp_set_num_threads(previous_); }
  ompThreads(const ompThreads&) = delete;
  ompThreads& operator=(const ompThreads&) = delete;

 private:
  int previous_;
};

dnnl::primitive_attr userScratchpad() {
  dnnl::primitive_attr a;
  a.set_scratchpad_mode(dnnl::scratchpad_mode::user);
  a.set_fpmath_mode(dnnl::fpmath_mode::strict);
  return a;
}

size_t roundUp(size_t n) { return (n + 63) & ~size_t(63); }

// Tensor ids of a plan: arena tensors are 0, 1, ...; the caller's input and
// output have their own.
constexpr int kInput = -1;
constexpr int kOutput = -2;

struct tensor {
  memory::desc md;
  size_t offset = 0;  // in the arena
  int lastUse = -1;   // index of the last step reading it
};

struct step {
  int threads = 1;  // its OpenMP team
  dnnl::primitive prim;
  std::vector<std::pair<int, int>> args;       // oneDNN argument -> tensor id
  std::unordered_map<int, memory> fixed;       // weights and biases
  memory::desc scratch;                        // its scratchpad
};

// One caller's buffers for a plan: the arena of activations and the
// scratchpad, with a memory object per tensor and per step.
struct workspace {
  std::unique_ptr<char, decltype(&std::free)> arena{nullptr, &std::free};
  std::unique_ptr<char, decltype(&std::free)> scratch{nullptr, &std::free};
  std::vector<memory> tensors;
  std::vector<memory> scratches;
};

struct plan {
  std::vector<tensor> tensors;
  std::vector<step> steps;
  memory::desc inMd, outMd;
  size_t arenaBytes = 0;
  size_t scratchBytes = 0;
  size_t outLen = 0;

  std::mutex mu;
  std::vector<std::unique_ptr<workspace>> idle;

  std::unique_ptr<workspace> take();
  void give(std::unique_ptr<workspace> ws);
};

void* alignedAlloc(size_t n) {
  void* p = std::aligned_alloc(64, std::max<size_t>(roundUp(n), 64));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

std::unique_ptr<workspace> plan::take() {
  {
    std::lock_guard lock(mu);
    if (!idle.empty()) {
      auto ws = std::move(idle.back());
      idle.pop_back();
      return ws;
    }
  }
  auto ws = std::make_unique<workspace>();
  ws->arena.reset(static_cast<char*>(alignedAlloc(arenaBytes)));
  ws->scratch.reset(static_cast<char*>(alignedAlloc(scratchBytes)));
  auto& eng = cpuEngine();
  for (const tensor& t : tensors) ws->tensors.emplace_back(t.md, eng, ws->arena.get() + t.offset);
  for (const step& s : steps) ws->scratches.emplace_back(s.scratch, eng, ws->scratch.get());
  return ws;
}

void plan::give(std::unique_ptr<workspace> ws) {
  if (arenaBytes + scratchBytes > kKeepArenaBytes) return;
  std::lock_guard lock(mu);
  if (idle.size() < kMaxIdle) idle.push_back(std::move(ws));
}

struct planKey {
  int w, h, threads;
  bool operator==(const planKey&) const = default;
};

}  // namespace

struct cpuPlans {
  std::mutex mu;  // guards everything below (Model::cmu guards the pointer)
  // Most recently used first; nullptr: oneDNN refused the shape.
  std::list<std::pair<planKey, std::shared_ptr<plan>>> plans;
  // Per conv, its weights in each layout a primitive asked for.
  std::vector<std::vector<std::pair<memory::desc, memory>>> weights;
};

void cpuPlansDelete::operator()(cpuPlans* p) const { delete p; }

namespace {

// Builds one plan step by step, tracking which tensors each step reads.
class builder {
 public:
  builder(const Model& m, cpuPlans& c, plan& p, int threads) : m_(m), c_(c), p_(p), threads_(threads) {}

  // The caller's planar input of Cin x w x h.
  int input(int w, int h) {
    p_.inMd = memory::desc({1, m_.Cin, h, w}, f32, tag::nchw);
    return kInput;
  }

  // A 3x3 convolution, padding 1, with the rectifier when relu.
  int convolve(int src, const conv& c, int w, int h, bool relu) {
    const memory::dims sd{1, c.ci, h, w}, wd{c.co, c.ci, 3, 3}, bd{c.co}, dd{1, c.co, h, w};
    // A first layer of few input channels reads the planar input directly
    // (oneDNN has kernels for it; a reorder would pad the channels).
    const memory::desc srcMd = src == kInput && c.ci < 8 ? md(src) : memory::desc(sd, f32, tag::any);
    const dnnl::convolution_forward::desc d(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                            srcMd, memory::desc(wd, f32, tag::any), memory::desc(bd, f32, tag::x),
                                            memory::desc(dd, f32, tag::any), {1, 1}, {1, 1}, {1, 1});
    dnnl::primitive_attr attr = userScratchpad();
    if (relu) {
      dnnl::post_ops po;
      po.append_eltwise(1.0f, dnnl::algorithm::eltwise_relu, 0.0f, 0.0f);
      attr.set_post_ops(po);
    }
    const int threads = team(2.0 * c.ci * c.co * 9 * double(w) * double(h) / kFlopsPerThread);
    const dnnl::convolution_forward::primitive_desc pd(d, attr, cpuEngine());
    const size_t idx = size_t(&c - m_.convs.data());
    std::unordered_map<int, memory> fixed;
    fixed.emplace(DNNL_ARG_WEIGHTS, weights(idx, pd.weights_desc()));
    fixed.emplace(DNNL_ARG_BIAS, memory(memory::desc(bd, f32, tag::x), cpuEngine(),
                                        const_cast<float*>(m_.packed.data() + c.boff)));
    const int in = as(src, pd.src_desc());
    const int out = add(pd.dst_desc());
    push(threads, dnnl::convolution_forward(pd), pd.scratchpad_desc(), {{DNNL_ARG_SRC, in}, {DNNL_ARG_DST, out}},
         std::move(fixed));
    return out;
  }

  // 2x2 max pooling of C planes of w x h.
  int pool(int src, int C, int w, int h) {
    const memory::desc dst({1, C, h / 2, w / 2}, f32, tag::any);
    const dnnl::pooling_forward::desc d(dnnl::prop_kind::forward_inference, dnnl::algorithm::pooling_max, md(src), dst,
                                        {2, 2}, {2, 2}, {0, 0}, {0, 0});
    const int threads = team(double(dst.get_size()) / 4 / kValuesPerThread);
    const dnnl::pooling_forward::primitive_desc pd(d, userScratchpad(), cpuEngine());
    const int out = add(pd.dst_desc());
    push(threads, dnnl::pooling_forward(pd), pd.scratchpad_desc(), {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, out}});
    return out;
  }

  // The Ca deep planes of w x h enlarged 2x by nearest neighbour, then the
  // skip planes of 2w x 2h, as one map.
  int upcat(int deep, int Ca, int w, int h, int skip) {
    const memory::desc big({1, Ca, 2 * h, 2 * w}, f32, tag::any);
    const dnnl::resampling_forward::desc rd(dnnl::prop_kind::forward_inference, dnnl::algorithm::resampling_nearest,
                                            md(deep), big);
    int threads = team(4.0 * Ca * w * h / kValuesPerThread);
    const dnnl::resampling_forward::primitive_desc rpd(rd, userScratchpad(), cpuEngine());
    const int up = add(rpd.dst_desc());
    push(threads, dnnl::resampling_forward(rpd), rpd.scratchpad_desc(), {{DNNL_ARG_SRC, deep}, {DNNL_ARG_DST, up}});
    threads = team(double(rpd.dst_desc().get_size() + md(skip).get_size()) / 4 / kValuesPerThread);
    const dnnl::concat::primitive_desc cpd(1, {rpd.dst_desc(), md(skip)}, cpuEngine(), userScratchpad());
    const int out = add(cpd.dst_desc());
    push(threads, dnnl::concat(cpd), cpd.scratchpad_desc(),
         {{DNNL_ARG_MULTIPLE_SRC, up}, {DNNL_ARG_MULTIPLE_SRC + 1, skip}, {DNNL_ARG_DST, out}});
    return out;
  }

  // The result, planar, into the caller's output.
  void output(int src, int C, int w, int h) {
    p_.outMd = memory::desc({1, C, h, w}, f32, tag::nchw);
    p_.outLen = size_t(C) * size_t(w) * size_t(h);
    reorder(src, p_.outMd, kOutput);
  }

  // Places the tensors in the arena: a tensor takes a slot freed by one no
  // longer read (the smallest that fits) or a new one.
  void layout() {
    struct slot {
      size_t offset, size;
    };
    std::vector<slot> free;
    std::vector<std::vector<int>> dies(p_.steps.size());
    for (size_t t = 0; t < p_.tensors.size(); ++t) {
      if (p_.tensors[t].lastUse >= 0) dies[size_t(p_.tensors[t].lastUse)].push_back(int(t));
    }
    size_t end = 0;
    for (size_t s = 0; s < p_.steps.size(); ++s) {
      for (const auto& [arg, id] : p_.steps[s].args) {
        if (arg != DNNL_ARG_DST || id < 0) continue;
        const size_t need = roundUp(p_.tensors[size_t(id)].md.get_size());
        auto best = free.end();
        for (auto it = free.begin(); it != free.end(); ++it) {
          if (it->size >= need && (best == free.end() || it->size < best->size)) best = it;
        }
        if (best != free.end()) {
          p_.tensors[size_t(id)].offset = best->offset;
          free.erase(best);
        } else {
          p_.tensors[size_t(id)].offset = end;
          end += need;
        }
        // A tensor nobody reads still needs its place for this step.
        if (p_.tensors[size_t(id)].lastUse < 0) dies[s].push_back(id);
      }
      for (int t : dies[s]) free.push_back({p_.tensors[size_t(t)].offset, roundUp(p_.tensors[size_t(t)].md.get_size())});
    }
    p_.arenaBytes = end;
    for (const step& s : p_.steps) p_.scratchBytes = std::max(p_.scratchBytes, s.scratch.get_size());
  }

 private:
  memory::desc md(int id) const {
    if (id == kInput) return p_.inMd;
    return p_.tensors[size_t(id)].md;
  }

  int add(const memory::desc& d) {
    p_.tensors.push_back(tensor{d, 0, -1});
    return int(p_.tensors.size()) - 1;
  }

  // The team for a step of `units` threads' worth of work, set on this
  // thread for the primitive made next.
  int team(double units) {
    const int n = static_cast<int>(std::clamp(std::ceil(units), 1.0, double(threads_)));
    omp_set_num_threads(n);
    return n;
  }

  void push(int threads, dnnl::primitive prim, const memory::desc& scratch, std::vector<std::pair<int, int>> args,
            std::unordered_map<int, memory> fixed = {}) {
    const int at = int(p_.steps.size());
    for (const auto& [arg, id] : args) {
      if (arg != DNNL_ARG_DST && id >= 0) p_.tensors[size_t(id)].lastUse = at;
    }
    p_.steps.push_back(step{threads, std::move(prim), std::move(args), std::move(fixed), scratch});
  }

  void reorder(int src, const memory::desc& to, int dst) {
    const int threads = team(double(to.get_size()) / 4 / kValuesPerThread);
    const dnnl::reorder::primitive_desc pd(cpuEngine(), md(src), cpuEngine(), to, userScratchpad());
    push(threads, dnnl::reorder(pd), pd.scratchpad_desc(), {{DNNL_ARG_FROM, src}, {DNNL_ARG_TO, dst}});
  }

  // id in layout d: itself, or a reordered copy.
  int as(int id, const memory::desc& d) {
    if (md(id) == d) return id;
    const int out = add(d);
    reorder(id, d, out);
    return out;
  }

  // Conv idx's weights in layout d, reordered from packed on first request.
  memory weights(size_t idx, const memory::desc& d) {
    if (c_.weights.size() < m_.convs.size()) c_.weights.resize(m_.convs.size());
    for (const auto& [have, mem] : c_.weights[idx]) {
      if (have == d) return mem;
    }
    const conv& c = m_.convs[idx];
    const memory::desc plain({c.co, c.ci, 3, 3}, f32, tag::oihw);
    memory from(plain, cpuEngine(), const_cast<float*>(m_.packed.data() + c.woff));
    memory to(d, cpuEngine());
    dnnl::stream s(cpuEngine());
    dnnl::reorder(from, to).execute(s, from, to);
    s.wait();
    c_.weights[idx].emplace_back(d, to);
    return to;
  }

  const Model& m_;
  cpuPlans& c_;
  plan& p_;
  int threads_;  // ProcessorCount()
};

std::shared_ptr<plan> build(const Model& m, cpuPlans& c, int w, int h, int threads) {
  auto p = std::make_shared<plan>();
  builder b(m, c, *p, threads);
  int x = b.input(w, h);
  if (m.Arch == "seq") {
    int ch = m.Cin;
    for (const seqOp& op : m.ops) {
      if (op.pool) {
        x = b.pool(x, ch, w, h);
        w /= 2;
        h /= 2;
      } else {
        const conv& cv = m.convs[size_t(op.conv)];
        x = b.convolve(x, cv, w, h, op.relu);
        ch = cv.co;
      }
    }
    b.output(x, ch, w, h);
  } else {
    const size_t n = m.Ch.size();
    size_t k = 0;
    std::vector<int> skips;
    for (size_t j = 0; j < n; ++j) {
      if (j > 0) {
        x = b.pool(x, m.Ch[j - 1], w, h);
        w /= 2;
        h /= 2;
      }
      x = b.convolve(x, m.convs[k], w, h, true);
      x = b.convolve(x, m.convs[k + 1], w, h, true);
      k += 2;
      if (j + 1 < n) skips.push_back(x);
    }
    for (size_t i = n - 1; i-- > 0;) {
      x = b.upcat(x, m.Ch[i + 1], w, h, skips[i]);
      w *= 2;
      h *= 2;
      x = b.convolve(x, m.convs[k], w, h, true);
      x = b.convolve(x, m.convs[k + 1], w, h, true);
      k += 2;
    }
    x = b.convolve(x, m.convs[k], w, h, false);
    b.output(x, m.Cout, w, h);
  }
  b.layout();
  return p;
}

// The plan for key, made on first request; nullptr when oneDNN refuses it.
std::shared_ptr<plan> planFor(const Model& m, const planKey& key) {
  cpuPlans* c;
  {
    std::lock_guard lock(m.cmu);
    if (!m.cpu) m.cpu.reset(new cpuPlans);
    c = m.cpu.get();
  }
  std::lock_guard lock(c->mu);
  for (auto it = c->plans.begin(); it != c->plans.end(); ++it) {
    if (it->first == key) {
      c->plans.splice(c->plans.begin(), c->plans, it);
      return it->second;
    }
  }
  std::shared_ptr<plan> p;
  try {
    p = build(m, *c, key.w, key.h, key.threads);
  } catch (const dnnl::error&) {
    // Left to the exact path.
  }
  c->plans.emplace_front(key, p);
  if (c->plans.size() > kMaxPlans) c->plans.pop_back();
  return p;
}

}  // namespace

std::optional<std::vector<float>> forwardPlanned(const Model& m, std::span<const float> input, int w, int h) {
  if (w == 0 || h == 0) return std::nullopt;
  const planKey key{w, h, base::ProcessorCount()};
  const ompThreads team;
  const std::shared_ptr<plan> p = planFor(m, key);
  if (!p) return std::nullopt;
  std::vector<float> out(p->outLen);
  std::unique_ptr<workspace> ws = p->take();
  auto& eng = cpuEngine();
  const memory in(p->inMd, eng, const_cast<float*>(input.data()));
  const memory res(p->outMd, eng, out.data());
  dnnl::stream s(eng);
  std::unordered_map<int, memory> args;
  for (size_t i = 0; i < p->steps.size(); ++i) {
    const step& st = p->steps[i];
    args = st.fixed;
    for (const auto& [arg, id] : st.args) {
      args.emplace(arg, id == kInput ? in : id == kOutput ? res : ws->tensors[size_t(id)]);
    }
    if (st.scratch.get_size() > 0) args.emplace(DNNL_ARG_SCRATCHPAD, ws->scratches[i]);
    omp_set_num_threads(st.threads);
    st.prim.execute(s, args);
  }
  s.wait();
  p->give(std::move(ws));
  return out;
}

}  // namespace pelorin::nn
